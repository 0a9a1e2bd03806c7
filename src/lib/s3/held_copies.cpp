// The S3 copies held back while a HeldCopies lives: a pass that writes many
// backup files writes them one after another and sends their copies in the
// order written, instead of waiting for S3 between two of them.
#include <utility>
#include <vector>

#include "aws/run_changes.hpp"
#include "base/errors.hpp"
#include "lib/s3.hpp"
#include "lib/s3/internal.hpp"

namespace gatewarden::lib::s3 {

using namespace detail;

namespace {

// Past this many bytes of content, the held copies are sent at once: a pass
// over a very large VPC holds a bounded amount.
constexpr std::size_t kHeldBytes = 1 << 20;

}  // namespace

namespace detail {

Held& held() {
    static Held* h = new Held;  // never destroyed: copies may be sent at exit
    return *h;
}

// Sends the held copies in order. Sending writes the folders' records only,
// which are never held.
void sendHeld() {
    Held& h = held();
    while (!h.copies.empty()) {
        const std::vector<HeldCopy> copies = std::exchange(h.copies, {});
        h.bytes = 0;
        for (const HeldCopy& copy : copies) {
            h.refused = aws::changes_stopped();
            (*copy.copy)(files::WrittenFile{copy.path, copy.content, copy.identity, copy.synced});
        }
        h.refused = false;
    }
}

void hold(const std::shared_ptr<const CopyStep>& copy, const files::WrittenFile& file) {
    Held& h = held();
    h.copies.push_back({copy, file.path, std::string(file.content), file.identity, file.synced});
    h.bytes += file.content.size();
    if (h.bytes >= kHeldBytes) {
        sendHeld();
    }
}

// Once S3 refused a backup of this run, the held copies sent after it go on
// the record without asking S3 again: each would spend the whole retry
// budget, and the run stops before its next change all the same.
void askS3UnlessItRefused() {
    if (held().refused) {
        throw Error("not sent: S3 refused an earlier backup of this pass");
    }
}

}  // namespace detail

HeldCopies::HeldCopies() {
    ++held().scopes;
}

HeldCopies::~HeldCopies() {
    if (--held().scopes > 0) {
        return;
    }
    // Each copy's own failure is handled where it is sent; anything else
    // leaves the rest unsent, as a run stopped here would.
    try {
        sendHeld();
    } catch (...) {
        held().copies.clear();
        held().bytes = 0;
    }
}

void HeldCopies::send() {
    sendHeld();
}

}  // namespace gatewarden::lib::s3
