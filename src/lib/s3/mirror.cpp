// The mirrors: while one runs for a folder, every file written or removed
// there is written or removed in S3 at once (or, while a HeldCopies lives,
// in order at the end of its pass), on the folder's record until S3
// confirms it; a refusal stops the run before its next change.
#include <exception>
#include <utility>

#include "aws/run_changes.hpp"
#include "aws/sigv4.hpp"
#include "base/files.hpp"
#include "base/logging.hpp"
#include "core/Globals.hpp"
#include "lib/s3.hpp"
#include "lib/s3/internal.hpp"

namespace gatewarden::lib::s3 {

using namespace detail;

namespace {

std::map<std::string, Mirror>& mirrors() {
    static std::map<std::string, Mirror> active;
    return active;
}

// The path inside `folder` of a change at `path` that its mirror follows,
// with the mirror; nothing for a change no mirror follows.
std::optional<std::string> mirroredInside(const stdfs::path& folder, const std::string& path,
                                          Mirror*& mirror) {
    mirror = mirrorOf(folder);
    if (mirror == nullptr || core::Globals::dry_run) {
        return std::nullopt;
    }
    auto inside = insideFolder(path, folder);
    if (!inside || isLocalOnly(*inside)) {
        return std::nullopt;
    }
    return inside;
}

const std::string& pathOf(const std::string& path) {
    return path;
}
const std::string& pathOf(const files::WrittenFile& file) {
    return file.path;
}

// One side of a mirror: `step` applied to the path inside the folder and the
// key of each path changed in it; false for a path the mirror leaves alone.
// A failed step is logged as an error (the run then ends with an error
// status): the change and the folder's record of it are forced to disk, the
// next download stores it, and the run stops before its next change to AWS
// or the controller (aws/run_changes.hpp). A step S3 confirmed needs
// neither on disk: S3 holds the change, and the next download brings it.
template <typename Change>
std::function<bool(const Change&)> mirrorStep(
    const stdfs::path& folder, const std::string& prefix, const std::string& failure,
    std::function<void(Mirror& mirror, const std::string& inside, const std::string& key,
                       const Change& change)>
        step) {
    return [folder, prefix, failure, step = std::move(step)](const Change& change) {
        const std::string& path = pathOf(change);
        Mirror* mirror = nullptr;
        const auto inside = mirroredInside(folder, path, mirror);
        if (!inside) {
            return false;
        }
        const std::string key = prefix + *inside;
        try {
            step(*mirror, *inside, key, change);
        } catch (const std::exception& error) {
            try {
                auto& unsynced = mirror->unconfirmed.unsynced;
                for (auto it = unsynced.begin(); it != unsynced.end(); it = unsynced.erase(it)) {
                    files::sync_file((folder / it->first).string());
                }
                files::sync_folder_of(path);
                writeUnconfirmed(folder, mirror->unconfirmed);
            } catch (const std::exception& record_error) {
                logger(kModule).error("**Error** recording " + path +
                                      " as not stored in S3 failed: " + record_error.what());
            }
            logger(kModule).error("**Error** S3 " + failure + " of " + path + " as " + key +
                                  " failed: " + error.what());
            // A change made now could not be resumed from S3 on any other
            // host.
            aws::stop_changes("the S3 " + failure + " of " + path +
                              " failed; the folder keeps it on record, and the next run stores "
                              "it when it fetches the folder");
        }
        return true;
    };
}

}  // namespace

namespace detail {

Mirror* mirrorOf(const stdfs::path& folder) {
    const auto found = mirrors().find(folder.string());
    return found == mirrors().end() ? nullptr : &found->second;
}

void stopMirror(const stdfs::path& folder) {
    auto& active = mirrors();
    const auto found = active.find(folder.string());
    if (found != active.end()) {
        files::remove_observer(found->second.observer);
        closeJournal(found->second);
        active.erase(found);
    }
}

MirrorSteps startMirror(const std::shared_ptr<aws::S3Client>& client, const std::string& bucket,
                        const std::string& prefix, const stdfs::path& folder, Mirror mirror) {
    stopMirror(folder);
    auto removal =
        std::make_shared<const std::function<bool(const std::string&)>>(mirrorStep<std::string>(
            folder, prefix, "removal",
            [client, bucket, folder](Mirror& m, const std::string& inside, const std::string& key,
                                     const std::string&) {
                m.unconfirmed.forget(inside);
                m.confirmed.erase(inside);
                if (m.unconfirmed.removed.insert(inside).second) {
                    appendToJournal(folder, m, recordLine(kRemovedVerb, inside));
                }
                client->delete_object(bucket, key);
                m.unconfirmed.removed.erase(inside);
                confirmInJournal(folder, m, inside);
            }));
    // A new file's content, or a file's new content, is left to the page cache
    // while S3 is asked: once S3 confirms it, S3 holds it, and a file a crash
    // cut short is replaced by S3's copy at the next download. The record
    // names the write with the SHA-256 of its bytes meanwhile, so that a
    // download keeps the local file only whole. A refused write is forced to
    // disk (see mirrorStep). A file already on record is written to disk in
    // full as before: its earlier, refused change must not go with a cut one.
    auto keeps = [folder](const std::string& path) {
        Mirror* mirror = nullptr;
        const auto inside = mirroredInside(folder, path, mirror);
        return inside && !mirror->unconfirmed.written.contains(*inside) &&
               !mirror->unconfirmed.removed.contains(*inside);
    };
    auto copy = std::make_shared<const CopyStep>(mirrorStep<files::WrittenFile>(
        folder, prefix, "copy",
        [client, bucket, folder](Mirror& m, const std::string& inside, const std::string& key,
                                 const files::WrittenFile& file) {
            // The writer's own bytes: the file is not read back.
            std::string digest = aws::sha256_hex(file.content);
            const auto known = m.confirmed.find(inside);
            if (known != m.confirmed.end() && known->second.sha256 == digest &&
                !m.unconfirmed.written.contains(inside)) {
                // Rewritten as it was: S3 holds this content already.
                known->second.identity = file.identity;
                return;
            }
            m.unconfirmed.removed.erase(inside);
            m.confirmed.erase(inside);
            if (m.unconfirmed.written.insert(inside).second) {
                if (!file.synced) {
                    m.unconfirmed.unsynced[inside] = digest;
                }
                appendToJournal(folder, m,
                                file.synced ? recordLine(kWrittenVerb, inside)
                                            : recordLine(kUnsyncedVerb, inside, digest));
            }
            askS3UnlessItRefused();
            client->put_object_hashed(bucket, key, file.content, digest);
            m.confirmed[inside] = {std::move(digest), file.identity};
            m.unconfirmed.forget(inside);
            confirmInJournal(folder, m, inside);
        }));
    files::FileObserver observer{
        {},
        // A removal reaches S3 after the copies written before it.
        [removal](const std::string& path) {
            sendHeld();
            (*removal)(path);
        },
        [copy, folder](const files::WrittenFile& file) {
            if (held().scopes == 0) {
                return (*copy)(file);
            }
            Mirror* mirror = nullptr;
            if (!mirroredInside(folder, file.path, mirror)) {
                return false;
            }
            hold(copy, file);
            return true;
        },
        std::move(keeps),
    };
    mirror.observer = files::add_observer(std::move(observer));
    mirrors()[folder.string()] = std::move(mirror);
    return {std::move(copy), std::move(removal)};
}

}  // namespace detail

void stopMirrorsForTests() {
    for (auto& [folder, mirror] : mirrors()) {
        files::remove_observer(mirror.observer);
        closeJournal(mirror);
    }
    mirrors().clear();
    held().copies.clear();
    held().bytes = 0;
    held().refused = false;
}

}  // namespace gatewarden::lib::s3
