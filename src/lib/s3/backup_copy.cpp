// S3BackupCmdV2: the backup folder made equal to its copy in S3 (download,
// which then starts the folder's mirror) and the copy made equal to the
// folder (upload); deleteFolder clears a VPC's copy.
#include <algorithm>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "aws/sigv4.hpp"
#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/json_parse.hpp"
#include "base/logging.hpp"
#include "base/pytext.hpp"
#include "commands/history.hpp"
#include "core/Globals.hpp"
#include "lib/folder_lock.hpp"
#include "lib/s3.hpp"
#include "lib/s3/internal.hpp"

namespace gatewarden::lib::s3 {

using namespace detail;
using commands::BackupFile;

namespace {

// The key prefix of a folder: its relative path and one "/", so that a
// listing never reaches a sibling whose name merely begins the same way.
std::string folderPrefix(const std::string& relative_path) {
    std::string prefix = relative_path;
    while (!prefix.empty() && prefix.back() == '/') {
        prefix.pop_back();
    }
    return prefix + "/";
}

// Puts every record file of the folder on `record` as written here: the
// copy it came from is gone, so S3 holds none of them until an upload stores
// them, and until then no download may take the folder for one S3 emptied.
// Their content is forced to disk first, as the record says it is there.
void keepWholeFolder(const stdfs::path& root, const LocalTree& local, Unconfirmed& record,
                     const std::string& copy) {
    std::vector<std::string> kept;
    for (const auto& inside : local.files) {
        const stdfs::path path = root / inside;
        if (isRecord(inside) && !files::is_temporary_name(path.filename().string()) &&
            stdfs::is_regular_file(stdfs::symlink_status(path)) &&
            !record.written.contains(inside)) {
            kept.push_back(inside);
        }
    }
    if (kept.empty()) {
        return;
    }
    for (const auto& inside : kept) {
        files::sync_file((root / inside).string());
        record.removed.erase(inside);
        record.written.insert(inside);
    }
    files::sync_folder_of((root / kept.front()).string());
    logger(kModule).warning(copy + " holds no backup of " + root.string() +
                            ": the local folder is kept (" + std::to_string(kept.size()) +
                            " files), and the next upload stores it");
}

bool isJsonText(const std::string& text) {
    try {
        parse_json(text);
        return true;
    } catch (const Json::parse_error&) {
        return false;
    }
}

// The records of the folder whose local copy the download keeps over the
// stored one, which is not JSON where the local file is: a copy cut short
// or emptied never replaces a good backup.
std::set<std::string> keptOverDamagedCopies(const stdfs::path& root,
                                            const std::map<std::string, std::string>& stored,
                                            const Unconfirmed& record) {
    std::set<std::string> kept;
    for (const auto& [inside, content] : stored) {
        const stdfs::path path = root / inside;
        if (inside == kPerVpcLog || record.written.contains(inside) ||
            record.removed.contains(inside) ||
            !stdfs::is_regular_file(stdfs::symlink_status(path))) {
            continue;
        }
        const std::string local = files::read_file(path.string());
        if (local != content && isJsonText(local) && !isJsonText(content)) {
            kept.insert(inside);
        }
    }
    return kept;
}

// The backup files and folders that the memento stacks of the folder read
// once the download is done (the stored stacks, or the local ones that stay).
std::vector<BackupFile> backupsOfStacks(const stdfs::path& root,
                                        const std::map<std::string, std::string>& stored,
                                        const std::set<std::string>& local_wins) {
    std::vector<BackupFile> needed;
    std::set<std::string> stacks;
    for (const auto& [inside, content] : stored) {
        stacks.insert(inside);
    }
    stacks.insert(local_wins.begin(), local_wins.end());
    for (const auto& inside : stacks) {
        const stdfs::path path = root / inside;
        if (path.filename() != "memento.json") {
            continue;
        }
        const auto copy = stored.find(inside);
        const std::string text = local_wins.contains(inside) || copy == stored.end()
                                     ? files::read_file(path.string())
                                     : copy->second;
        for (auto& backup : commands::backupFilesOfStack(text, path.parent_path().string())) {
            needed.push_back(std::move(backup));
        }
    }
    return needed;
}

// Whether a stack reads the file at `path`: named, or in a folder it reads.
bool isNeeded(const stdfs::path& path, const std::vector<BackupFile>& needed) {
    const stdfs::path file = path.lexically_normal();
    for (const BackupFile& backup : needed) {
        const stdfs::path named = stdfs::path(backup.path + "/").lexically_normal();
        if (backup.folder ? file.parent_path() / "" == named
                          : file == stdfs::path(backup.path).lexically_normal()) {
            return true;
        }
    }
    return false;
}

// "a, b, c" of paths inside the folder.
std::string namesOf(const std::set<std::string>& insides) {
    std::string names;
    for (const auto& inside : insides) {
        names += (names.empty() ? "" : ", ") + inside;
    }
    return names;
}

// Hands the mirror what S3 never confirmed of an earlier run, before this
// run changes anything: a change made while S3 lacks a backup could not be
// resumed from any other host. A refusal stops the run before its first
// change, as during the run.
void storeUnconfirmed(const stdfs::path& root, const Unconfirmed& earlier,
                      const MirrorSteps& steps) {
    for (const auto& inside : earlier.written) {
        const std::string path = (root / inside).string();
        const auto identity = files::identity_of(path);
        if (inside == kPerVpcLog || !identity) {
            continue;
        }
        const std::string content = files::read_file(path);
        (*steps.copy)(files::WrittenFile{path, content, *identity, true});
    }
    for (const auto& inside : earlier.removed) {
        const std::string path = (root / inside).string();
        if (!files::exists(path)) {
            (*steps.removal)(path);
        }
    }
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
    // One run per folder, from before anything of it is read.
    folder_lock::holdVpcFolder(folder);
    sendHeld();
    const stdfs::path root(folder);
    stopMirror(root);

    // Fetch and check everything before the folder changes.
    std::map<std::string, std::string> stored;  // path inside → content
    const NameLimits limits = limitsOf(root);
    for (const auto& object : s3_client->list_objects(bucket, prefix)) {
        if (!object.key.starts_with(prefix)) {
            continue;
        }
        const std::string inside = object.key.substr(prefix.size());
        if (inside.empty() || inside.back() == '/' || isLocalOnly(inside)) {
            continue;  // a folder marker, not a file; or no file of the backup
        }
        const auto components = safeComponents(object.key, inside);
        refuseLinks(object.key, root, components);
        refuseLongNames(object.key, root, components, limits);
        stored[inside] = s3_client->get_object(bucket, object.key);
    }
    logger(kModule).debug("download s3://" + bucket + "/" + prefix + " into " + folder + ": " +
                          std::to_string(stored.size()) + " objects");

    // What this folder changed and S3 never confirmed wins over the copy:
    // a file written here stays, a file removed here stays removed.
    Mirror mirror;
    mirror.unconfirmed = readUnconfirmed(root);
    settleUnsynced(root, mirror.unconfirmed);
    std::erase_if(mirror.unconfirmed.written, [&](const std::string& inside) {
        return !stdfs::is_regular_file(stdfs::symlink_status(root / inside));
    });
    // A write whose answer never came (the process was stopped while S3 was
    // asked) may have reached S3 all the same: a copy of the same bytes
    // confirms it, and the folder takes that copy as any other.
    std::erase_if(mirror.unconfirmed.written, [&](const std::string& inside) {
        const auto copy = stored.find(inside);
        if (inside == kPerVpcLog || copy == stored.end()) {
            return false;
        }
        try {
            if (aws::digest_file((root / inside).string()).sha256 !=
                aws::sha256_hex(copy->second)) {
                return false;
            }
        } catch (const std::exception&) {
            return false;  // unreadable here: kept and named, as before
        }
        mirror.unconfirmed.unsynced.erase(inside);
        return true;
    });
    const Unconfirmed unstored = mirror.unconfirmed;

    // A copy that holds files lacks a local file it held before only where
    // another run removed it (what S3 never held from here is on the
    // record): such a file goes. A copy without any record of the backup
    // (cleared, expired, another bucket) knows nothing of the folder: every
    // local file stays, on the record, for the next upload to store.
    const LocalTree local = walk(root);
    const std::string copy = "s3://" + bucket + "/" + prefix;
    const bool copy_holds_records = std::any_of(
        stored.begin(), stored.end(), [](const auto& entry) { return isRecord(entry.first); });
    if (!copy_holds_records) {
        keepWholeFolder(root, local, mirror.unconfirmed, copy);
    }
    // Kept here and stored again: a good backup over a damaged copy, and a
    // backup a stored stack still reads that the copy lacks (its removal
    // would lose the way back of a step). A file another run removed is
    // needed by no stack that run left, and goes.
    Unconfirmed again;
    again.written = keptOverDamagedCopies(root, stored, mirror.unconfirmed);
    if (!again.written.empty()) {
        logger(kModule).warning("the copies of " + namesOf(again.written) + " in " + copy +
                                " are not valid JSON: the good local ones in " + folder +
                                " are kept, and stored again");
    }
    std::set<std::string> local_wins = again.written;
    local_wins.insert(mirror.unconfirmed.written.begin(), mirror.unconfirmed.written.end());
    const std::vector<BackupFile> needed = backupsOfStacks(root, stored, local_wins);
    std::set<std::string> lacking;
    for (const auto& inside : local.files) {
        if (isRecord(inside) && !stored.contains(inside) &&
            !mirror.unconfirmed.written.contains(inside) &&
            !files::is_temporary_name(stdfs::path(inside).filename().string()) &&
            isNeeded(root / inside, needed)) {
            lacking.insert(inside);
        }
    }
    if (!lacking.empty()) {
        logger(kModule).warning(copy + " lacks " + namesOf(lacking) +
                                ", which its memento stacks still read: the local files in " +
                                folder + " are kept, and stored again");
        again.written.insert(lacking.begin(), lacking.end());
    }
    mirror.unconfirmed.written.insert(again.written.begin(), again.written.end());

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
        mirror.confirmed[inside] = {aws::sha256_hex(content), files::identity_of(path.string())};
    }
    for (const auto& inside : local.files) {
        if (isRecord(inside) && !stored.contains(inside) &&
            !mirror.unconfirmed.written.contains(inside)) {
            files::remove_file((root / inside).string());
        }
    }
    pruneEmptyFolders(local.folders);
    if (!unstored.written.empty()) {
        std::string names;
        for (const auto& inside : unstored.written) {
            names += (names.empty() ? "" : ", ") + inside;
        }
        // Named, and stored before anything changes; a refusal is an error of
        // its own.
        logger(kModule).warning("S3 never confirmed its copy of " + names + " in " + folder +
                                ": kept here, and stored now");
    }
    writeUnconfirmed(root, mirror.unconfirmed);

    const MirrorSteps steps = startMirror(s3_client, bucket, prefix, root, std::move(mirror));
    storeUnconfirmed(root, unstored, steps);
    storeUnconfirmed(root, again, steps);
}

void S3BackupCmdV2::upload() {
    if (core::Globals::dry_run) {
        return;
    }
    sendHeld();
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
    const std::set<std::string> cut = settleUnsynced(root, unconfirmed);
    const LocalTree local = walk(root);
    std::set<std::string> keys;
    std::size_t current = 0;
    for (const auto& inside : local.files) {
        const stdfs::path path = root / inside;
        const auto identity = files::identity_of(path.string());
        if (isLocalOnly(inside) || !identity) {
            continue;  // the record and the lock speak of this host; a link may point anywhere
        }
        const std::string key = prefix + inside;
        keys.insert(key);
        if (cut.contains(inside)) {
            continue;  // never over a copy S3 may hold whole
        }
        Confirmed* known = nullptr;
        if (mirror != nullptr && !unconfirmed.written.contains(inside)) {
            const auto found = mirror->confirmed.find(inside);
            known = found == mirror->confirmed.end() ? nullptr : &found->second;
        }
        if (known != nullptr && known->identity == identity) {
            // The very file whose content S3 confirmed, unchanged since: not
            // read again.
            ++current;
            continue;
        }
        const aws::FileDigest file = aws::digest_file(path.string());
        if (known != nullptr && known->sha256 == file.sha256) {
            known->identity = identity;
            ++current;  // stored by the mirror or fetched by the download
            continue;
        }
        s3_client->put_file(bucket, key, path.string(), file);
        if (mirror != nullptr) {
            mirror->confirmed[inside] = {file.sha256, identity};
        }
        unconfirmed.forget(inside);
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
    // A VPC's folder is "<backup dir>/<account id>/<VPC id>": anything
    // shorter holds the folders of other VPCs or accounts.
    std::size_t parts = 0;
    for (std::size_t start = 0; start < prefix.size();) {
        const std::size_t slash = std::min(prefix.find('/', start), prefix.size());
        parts += slash > start ? 1 : 0;
        start = slash + 1;
    }
    if (parts < 3) {
        throw ValueError("refusing to clear " + py_repr_text(prefix) + " in the bucket " +
                         py_repr_text(bucket) +
                         ": a VPC's backup folder has three parts (backup folder, account id, "
                         "VPC id), and a shorter prefix holds the folders of other VPCs");
    }
    const std::string folder_prefix = folderPrefix(prefix);
    std::vector<std::string> keys;
    for (const auto& object : s3_client->list_objects(bucket, folder_prefix)) {
        keys.push_back(object.key);
    }
    if (!keys.empty()) {
        s3_client->delete_objects(bucket, keys);
    }
}

}  // namespace gatewarden::lib::s3
