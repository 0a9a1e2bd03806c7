#include "aws/run_changes.hpp"

#include <map>
#include <utility>

namespace gatewarden::aws {

namespace {

std::uint64_t& changes() {
    static std::uint64_t count = 0;
    return count;
}

struct KeptReads {
    std::uint64_t stamp = 0;
    std::map<std::pair<const ServiceClient*, std::string>, std::shared_ptr<const Json>> replies;
};

// Never destroyed: clients held in statics go at exit, after any static
// of this file, and each of them drops its reads here.
KeptReads& kept() {
    static auto* reads = new KeptReads;
    return *reads;
}

bool starts_with(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

}  // namespace

std::uint64_t run_changes() {
    return changes();
}

void note_change() {
    ++changes();
    // What is kept can serve nothing now: a large listing is not held on
    // through the changes until the next read.
    kept().replies.clear();
}

void note_call(const std::string& operation) {
    if (!is_read_operation(operation)) {
        note_change();
    }
}

bool is_read_operation(const std::string& operation) {
    for (const char* prefix : {"Describe", "Get", "List", "describe_", "get_", "list_"}) {
        if (starts_with(operation, prefix)) {
            return true;
        }
    }
    return false;
}

std::shared_ptr<const Json> reusable_read(ServiceClient& client, const std::string& operation,
                                          const Json& params) {
    if (!is_read_operation(operation)) {
        return std::make_shared<const Json>(client.call(operation, params));
    }
    KeptReads& reads = kept();
    if (reads.stamp != run_changes()) {
        reads.replies.clear();
        reads.stamp = run_changes();
    }
    auto key = std::make_pair(&client, operation + "\n" + params.dump());
    if (auto it = reads.replies.find(key); it != reads.replies.end()) {
        return it->second;
    }
    auto reply = std::make_shared<const Json>(client.call(operation, params));
    // The count is read again: a client that changed something while it
    // answered (it should not) leaves nothing to reuse.
    if (reads.stamp == run_changes()) {
        reads.replies.emplace(std::move(key), reply);
    }
    return reply;
}

void forget_reads(const ServiceClient* client) noexcept {
    auto& replies = kept().replies;
    for (auto it = replies.begin(); it != replies.end();) {
        it = it->first.first == client ? replies.erase(it) : std::next(it);
    }
}

}  // namespace gatewarden::aws
