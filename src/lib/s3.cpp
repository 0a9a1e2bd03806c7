#include "lib/s3.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "aws/sigv4.hpp"
#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/logging.hpp"
#include "base/value.hpp"
#include "core/Globals.hpp"

namespace gatewarden::lib::s3 {

namespace {

namespace stdfs = std::filesystem;

constexpr const char* kModule = "gatewarden.lib.s3";
// Written by the log handler while the run goes on, never through the file
// helpers; download() keeps it.
constexpr const char* kPerVpcLog = "gatewarden.log";
// The folder's record of the changes S3 has not confirmed yet (see the
// header). It speaks of this host's folder only: never copied to S3.
constexpr const char* kUnconfirmed = "s3_unconfirmed.json";

// The key prefix of a folder: its relative path and one "/", so that a
// listing never reaches a sibling whose name merely begins the same way.
std::string folderPrefix(const std::string& relative_path) {
    std::string prefix = relative_path;
    while (!prefix.empty() && prefix.back() == '/') {
        prefix.pop_back();
    }
    return prefix + "/";
}

stdfs::path normalFolder(const std::string& folder) {
    stdfs::path path = stdfs::absolute(stdfs::path(folder)).lexically_normal();
    if (!path.has_filename()) {
        path = path.parent_path();  // "a/b/" → "a/b"
    }
    return path;
}

// The path of `path` inside `folder` ("rt/s1/rtb-1.txt"), or nothing when it
// lies elsewhere.
std::optional<std::string> insideFolder(const std::string& path, const stdfs::path& folder) {
    if (!files::path_inside(path, folder.string())) {
        return std::nullopt;
    }
    const stdfs::path relative = normalFolder(path).lexically_relative(folder);
    if (relative.empty() || relative == ".") {
        return std::nullopt;
    }
    return relative.generic_string();
}

// The components of a key's path inside the folder; ValueError when one of
// them could lead out of it ("..", an absolute path, an empty component).
std::vector<std::string> safeComponents(const std::string& key, const std::string& inside) {
    std::vector<std::string> components;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = inside.find('/', start);
        const std::string component = inside.substr(start, slash - start);
        if (!files::is_safe_component(component)) {
            throw ValueError("refusing S3 object '" + key +
                             "': its name leads outside the backup folder");
        }
        components.push_back(component);
        if (slash == std::string::npos) {
            return components;
        }
        start = slash + 1;
    }
}

bool isLink(const stdfs::path& path) {
    std::error_code error;
    return stdfs::is_symlink(stdfs::symlink_status(path, error));
}

// Refuses a path whose folders inside the backup folder include a link: a
// write through it would land outside. The per-VPC log is written in place,
// so it must be no link either; any other file is replaced by a rename, which
// replaces a link instead of writing through it.
void refuseLinks(const std::string& key, const stdfs::path& folder,
                 const std::vector<std::string>& components) {
    const bool in_place = components.size() == 1 && components.front() == kPerVpcLog;
    const std::size_t checked = in_place ? 1 : components.size() - 1;
    stdfs::path path = folder;
    for (std::size_t i = 0; i < checked; ++i) {
        path /= components[i];
        if (isLink(path)) {
            throw ValueError("refusing S3 object '" + key + "': " + path.string() +
                             " is a link out of the backup folder");
        }
    }
}

struct LocalTree {
    std::vector<std::string> files;  // paths inside the folder, regular files and links
    std::vector<stdfs::path> folders;
};

LocalTree walk(const stdfs::path& folder) {
    LocalTree tree;
    std::error_code error;
    if (!stdfs::is_directory(stdfs::symlink_status(folder, error))) {
        return tree;
    }
    for (const auto& entry : stdfs::recursive_directory_iterator(folder)) {
        const auto type = entry.symlink_status().type();
        if (type == stdfs::file_type::directory) {
            tree.folders.push_back(entry.path());
        } else if (type == stdfs::file_type::regular || type == stdfs::file_type::symlink) {
            tree.files.push_back(entry.path().lexically_relative(folder).generic_string());
        }
    }
    return tree;
}

// Keeps the local per-VPC log, which an open handler may be writing: its
// content is only ever extended in place, never replaced or cut. The stored
// lines the local log lacks go first, the local lines after them.
void mergePerVpcLog(const stdfs::path& path, const std::string& stored) {
    if (!files::exists(path.string())) {
        files::write_atomic(path.string(), stored);
        return;
    }
    const std::string local = files::read_file(path.string());
    std::size_t common = 0;
    while (common < local.size() && common < stored.size() && local[common] == stored[common]) {
        ++common;
    }
    if (common == stored.size()) {
        return;  // the local log already continues the stored one
    }
    if (common < local.size()) {
        // Share whole lines only.
        const std::size_t line_end = local.rfind('\n', common == 0 ? 0 : common - 1);
        common = (line_end == std::string::npos || common == 0) ? 0 : line_end + 1;
    }
    const std::string merged = stored + local.substr(common);
    std::fstream out(path, std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(0);
    out.write(merged.data(), static_cast<std::streamsize>(merged.size()));
    out.flush();
    if (!out) {
        throw OSError("cannot write " + path.string());
    }
}

void pruneEmptyFolders(std::vector<stdfs::path> folders) {
    // Deepest first, so that a folder emptied by its children goes too.
    std::sort(folders.begin(), folders.end(), [](const stdfs::path& a, const stdfs::path& b) {
        return a.string().size() > b.string().size();
    });
    for (const auto& folder : folders) {
        std::error_code error;
        if (stdfs::is_empty(folder, error) && !error) {
            stdfs::remove(folder, error);
        }
    }
}

// What S3 has not confirmed of a folder's changes: files written here whose
// copy S3 has not stored, and files removed here whose object S3 has not
// deleted. A change goes on record before S3 is asked and leaves it once S3
// answered, so a run that dies at any point, or an S3 that refuses, leaves
// the change on record for the next download (which keeps it) and the next
// upload (which stores it).
struct Unconfirmed {
    std::set<std::string> written;
    std::set<std::string> removed;
};

std::string unconfirmedPath(const stdfs::path& folder) {
    return (folder / kUnconfirmed).string();
}

// A record that cannot be read stops the download before the folder
// changes: without it, nothing tells which local files S3 lacks.
Unconfirmed readUnconfirmed(const stdfs::path& folder) {
    Unconfirmed record;
    const std::string path = unconfirmedPath(folder);
    if (!files::exists(path)) {
        return record;
    }
    Json document;
    try {
        document = Json::parse(files::read_file(path));
    } catch (const Json::parse_error& error) {
        throw ValueError(path + " is not valid JSON: " + error.what());
    }
    for (const auto& [field, target] :
         {std::pair{"written", &record.written}, std::pair{"removed", &record.removed}}) {
        const auto list = get(document, field);
        if (!list) {
            continue;
        }
        if (!list->is_array()) {
            throw ValueError(path + ": \"" + field + "\" is not a list");
        }
        for (const auto& item : *list) {
            if (!item.is_string()) {
                throw ValueError(path + ": \"" + field + "\" holds a name that is no text");
            }
            target->insert(item.get<std::string>());
        }
    }
    return record;
}

// `sync` Full when the record must survive a crash: a change S3 refused.
// While S3 is being asked, the record only needs to outlive the process: if
// a crash loses it, the change it names had not been confirmed to the caller
// either, and the next download takes S3's copy as for a run stopped before
// the change. Its content is always forced to disk, so that a record in place
// is never an unreadable one.
void writeUnconfirmed(const stdfs::path& folder, const Unconfirmed& record,
                      files::Sync sync = files::Sync::Full) {
    const std::string path = unconfirmedPath(folder);
    if (record.written.empty() && record.removed.empty()) {
        files::remove_file(path);
        return;
    }
    const Json document{{"written", Json(record.written)}, {"removed", Json(record.removed)}};
    files::write_atomic(path, document.dump(2) + "\n", sync);
}

// A mirror started by a download: its observer, the record above, and the
// content S3 is known to hold for each path inside the folder (its SHA-256),
// so that an upload can pass over what S3 already has.
struct Mirror {
    int observer = -1;
    Unconfirmed unconfirmed;
    std::map<std::string, std::string> confirmed;
};

std::map<std::string, Mirror>& mirrors() {
    static std::map<std::string, Mirror> active;
    return active;
}

Mirror* mirrorOf(const stdfs::path& folder) {
    const auto found = mirrors().find(folder.string());
    return found == mirrors().end() ? nullptr : &found->second;
}

void stopMirror(const stdfs::path& folder) {
    auto& active = mirrors();
    const auto found = active.find(folder.string());
    if (found != active.end()) {
        files::remove_observer(found->second.observer);
        active.erase(found);
    }
}

// One side of a mirror: `step` applied to the path inside the folder and the
// key of each path changed in it; false for a path the mirror leaves alone.
// A failed step is logged as an error (the run then ends with an error
// status) and the run goes on: the change and the folder's record of it are
// forced to disk, and the next upload stores it. A step S3 confirmed needs
// neither on disk: S3 holds the change, and the next download brings it.
std::function<bool(const std::string&)> mirrorStep(
    const stdfs::path& folder, const std::string& prefix, const std::string& failure,
    std::function<void(Mirror& mirror, const std::string& inside, const std::string& key,
                       const std::string& path)>
        step) {
    return [folder, prefix, failure, step = std::move(step)](const std::string& path) {
        const auto inside = insideFolder(path, folder);
        Mirror* mirror = mirrorOf(folder);
        if (!inside || core::Globals::dry_run || *inside == kUnconfirmed || mirror == nullptr) {
            return false;
        }
        const std::string key = prefix + *inside;
        try {
            step(*mirror, *inside, key, path);
        } catch (const std::exception& error) {
            try {
                files::sync_folder_of(path);
                writeUnconfirmed(folder, mirror->unconfirmed);
            } catch (const std::exception& record_error) {
                logger(kModule).error("**Error** recording " + path +
                                      " as not stored in S3 failed: " + record_error.what());
            }
            logger(kModule).error("**Error** S3 " + failure + " of " + path + " as " + key +
                                  " failed: " + error.what());
        }
        return true;
    };
}

void startMirror(const std::shared_ptr<aws::S3Client>& client, const std::string& bucket,
                 const std::string& prefix, const stdfs::path& folder, Mirror mirror) {
    stopMirror(folder);
    constexpr auto kWhileAsking = files::Sync::ContentOnly;
    auto removal = mirrorStep(folder, prefix, "removal",
                              [client, bucket, folder](Mirror& m, const std::string& inside,
                                                       const std::string& key, const std::string&) {
                                  m.unconfirmed.written.erase(inside);
                                  m.confirmed.erase(inside);
                                  m.unconfirmed.removed.insert(inside);
                                  writeUnconfirmed(folder, m.unconfirmed, kWhileAsking);
                                  client->delete_object(bucket, key);
                                  m.unconfirmed.removed.erase(inside);
                                  writeUnconfirmed(folder, m.unconfirmed, kWhileAsking);
                              });
    files::FileObserver observer{
        {},
        [removal = std::move(removal)](const std::string& path) { removal(path); },
        mirrorStep(folder, prefix, "copy",
                   [client, bucket, folder](Mirror& m, const std::string& inside,
                                            const std::string& key, const std::string& path) {
                       const aws::FileDigest file = aws::digest_file(path);
                       const std::string& digest = file.sha256;
                       const auto known = m.confirmed.find(inside);
                       if (known != m.confirmed.end() && known->second == digest &&
                           !m.unconfirmed.written.contains(inside)) {
                           return;  // rewritten as it was: S3 holds this content already
                       }
                       m.unconfirmed.removed.erase(inside);
                       m.confirmed.erase(inside);
                       if (m.unconfirmed.written.insert(inside).second) {
                           writeUnconfirmed(folder, m.unconfirmed, kWhileAsking);
                       }
                       client->put_file(bucket, key, path, file);
                       m.confirmed[inside] = digest;
                       m.unconfirmed.written.erase(inside);
                       writeUnconfirmed(folder, m.unconfirmed, kWhileAsking);
                   }),
    };
    mirror.observer = files::add_observer(std::move(observer));
    mirrors()[folder.string()] = std::move(mirror);
}

}  // namespace

S3BackupCmdV2::S3BackupCmdV2(std::shared_ptr<aws::S3Client> s3_client,
                             const core::BackupLayout& backup_layout)
    : s3_client(std::move(s3_client)),
      bucket(backup_layout.getBucketName()),
      prefix(folderPrefix(backup_layout.getRelativePath())),
      folder(normalFolder(backup_layout.getAbsolutePath()).string()) {
    if (!this->s3_client) {
        throw ValueError("S3BackupCmdV2 needs an S3 client");
    }
}

void S3BackupCmdV2::download() {
    if (core::Globals::dry_run) {
        return;
    }
    const stdfs::path root(folder);
    stopMirror(root);

    // Fetch and check everything before the folder changes.
    std::map<std::string, std::string> stored;  // path inside → content
    for (const auto& object : s3_client->list_objects(bucket, prefix)) {
        if (!object.key.starts_with(prefix)) {
            continue;
        }
        const std::string inside = object.key.substr(prefix.size());
        if (inside.empty() || inside.back() == '/') {
            continue;  // a folder marker, not a file
        }
        refuseLinks(object.key, root, safeComponents(object.key, inside));
        stored[inside] = s3_client->get_object(bucket, object.key);
    }
    logger(kModule).debug("download s3://" + bucket + "/" + prefix + " into " + folder + ": " +
                          std::to_string(stored.size()) + " objects");

    // What this folder changed and S3 never confirmed wins over the copy:
    // a file written here stays, a file removed here stays removed.
    Mirror mirror;
    mirror.unconfirmed = readUnconfirmed(root);
    std::erase_if(mirror.unconfirmed.written, [&](const std::string& inside) {
        return !stdfs::is_regular_file(stdfs::symlink_status(root / inside));
    });

    files::make_dirs(folder);
    for (const auto& [inside, content] : stored) {
        const stdfs::path path = root / inside;
        if (inside == kPerVpcLog) {
            mergePerVpcLog(path, content);
            continue;
        }
        if (mirror.unconfirmed.written.contains(inside) ||
            mirror.unconfirmed.removed.contains(inside)) {
            continue;
        }
        files::make_dirs(path.parent_path().string());
        files::write_atomic(path.string(), content);
        mirror.confirmed[inside] = aws::sha256_hex(content);
    }
    const LocalTree local = walk(root);
    for (const auto& inside : local.files) {
        if (inside != kPerVpcLog && inside != kUnconfirmed && !stored.contains(inside) &&
            !mirror.unconfirmed.written.contains(inside)) {
            files::remove_file((root / inside).string());
        }
    }
    pruneEmptyFolders(local.folders);
    if (!mirror.unconfirmed.written.empty()) {
        std::string names;
        for (const auto& inside : mirror.unconfirmed.written) {
            names += (names.empty() ? "" : ", ") + inside;
        }
        logger(kModule).error("**Error** S3 never confirmed its copy of " + names + " in " +
                              folder + ": kept here, the next upload stores them");
    }
    writeUnconfirmed(root, mirror.unconfirmed);

    startMirror(s3_client, bucket, prefix, root, std::move(mirror));
}

void S3BackupCmdV2::upload() {
    if (core::Globals::dry_run) {
        return;
    }
    const stdfs::path root(folder);
    if (!files::is_directory(folder)) {
        // No folder here is no reason to empty the copy in S3.
        return;
    }
    const std::string log_key = prefix + kPerVpcLog;
    const auto listed = s3_client->list_objects(bucket, prefix);
    // The stored per-VPC log may hold lines this host lacks (a run elsewhere,
    // or a folder never fetched here): they are kept, before the local lines.
    const stdfs::path log = root / kPerVpcLog;
    const bool log_stored = std::any_of(listed.begin(), listed.end(),
                                        [&](const aws::S3Object& o) { return o.key == log_key; });
    if (log_stored && stdfs::is_regular_file(stdfs::symlink_status(log))) {
        mergePerVpcLog(log, s3_client->get_object(bucket, log_key));
    }

    Mirror* mirror = mirrorOf(root);
    Unconfirmed unconfirmed = mirror ? mirror->unconfirmed : readUnconfirmed(root);
    const LocalTree local = walk(root);
    std::set<std::string> keys;
    std::size_t current = 0;
    for (const auto& inside : local.files) {
        const stdfs::path path = root / inside;
        if (inside == kUnconfirmed || !stdfs::is_regular_file(stdfs::symlink_status(path))) {
            continue;  // the record speaks of this host; a link may point anywhere
        }
        const std::string key = prefix + inside;
        keys.insert(key);
        const aws::FileDigest file = aws::digest_file(path.string());
        const std::string& digest = file.sha256;
        if (mirror != nullptr && !unconfirmed.written.contains(inside)) {
            const auto known = mirror->confirmed.find(inside);
            if (known != mirror->confirmed.end() && known->second == digest) {
                ++current;  // stored by the mirror or fetched by the download
                continue;
            }
        }
        s3_client->put_file(bucket, key, path.string(), file);
        if (mirror != nullptr) {
            mirror->confirmed[inside] = digest;
        }
        unconfirmed.written.erase(inside);
    }
    logger(kModule).debug("upload " + folder + " to s3://" + bucket + "/" + prefix + ": " +
                          std::to_string(keys.size() - current) + " files stored, " +
                          std::to_string(current) + " already current");
    std::vector<std::string> stale;
    if (mirror != nullptr) {
        // The stored per-VPC log is never deleted, even when the local one is gone.
        for (const auto& object : listed) {
            if (!keys.contains(object.key) && object.key != log_key && object.key.back() != '/') {
                stale.push_back(object.key);
            }
        }
    } else {
        // A folder never fetched here may be stale: only its recorded
        // removals are carried out.
        for (const auto& inside : unconfirmed.removed) {
            if (!keys.contains(prefix + inside)) {
                stale.push_back(prefix + inside);
            }
        }
    }
    if (!stale.empty()) {
        s3_client->delete_objects(bucket, stale);
    }
    unconfirmed.removed.clear();
    if (mirror != nullptr) {
        mirror->unconfirmed = unconfirmed;
    }
    writeUnconfirmed(root, unconfirmed);
}

void deleteFolder(const std::shared_ptr<aws::S3Client>& s3_client, const std::string& bucket,
                  const std::string& prefix) {
    if (core::Globals::dry_run) {
        return;
    }
    if (!s3_client) {
        throw ValueError("deleteFolder needs an S3 client");
    }
    const std::string folder_prefix = folderPrefix(prefix);
    if (folder_prefix == "/") {
        return;  // an empty prefix names no folder, and "/" is no prefix of it
    }
    std::vector<std::string> keys;
    for (const auto& object : s3_client->list_objects(bucket, folder_prefix)) {
        keys.push_back(object.key);
    }
    if (!keys.empty()) {
        s3_client->delete_objects(bucket, keys);
    }
}

void stopMirrorsForTests() {
    for (const auto& [folder, mirror] : mirrors()) {
        files::remove_observer(mirror.observer);
    }
    mirrors().clear();
}

}  // namespace gatewarden::lib::s3
