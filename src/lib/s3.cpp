#include "lib/s3.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "aws/run_changes.hpp"
#include "aws/sigv4.hpp"
#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/json_parse.hpp"
#include "base/logging.hpp"
#include "base/pytext.hpp"
#include "base/value.hpp"
#include "core/Globals.hpp"
#include "lib/folder_lock.hpp"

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

// The record above and the run lock speak of this host's folder: they never
// go to S3, and a stored object of either name is not fetched.
bool isLocalOnly(const std::string& inside) {
    return inside == kUnconfirmed || inside == folder_lock::kLockFile;
}

// A file of the folder that belongs to the backup: neither the log nor a
// file of this host alone.
bool isRecord(const std::string& inside) {
    return inside != kPerVpcLog && !isLocalOnly(inside);
}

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
    // Most paths are the folder's own absolute path and a plain rest: told by
    // a scan, without building paths.
    const std::string& root = folder.native();
    if (path.size() > root.size() + 1 && path.starts_with(root) && path[root.size()] == '/') {
        const std::string_view rest = std::string_view(path).substr(root.size() + 1);
        bool plain = !rest.ends_with('/');
        for (std::size_t start = 0; plain && start <= rest.size();) {
            const std::size_t slash = std::min(rest.find('/', start), rest.size());
            const std::string_view part = rest.substr(start, slash - start);
            plain = !part.empty() && part != "." && part != "..";
            start = slash + 1;
        }
        if (plain) {
            return std::string(rest);
        }
    }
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

// A file is first written under a temporary name this much longer than its
// own (base/files.hpp).
constexpr std::size_t kTemporaryNameExtra = 12;

// The longest name and path the file system of `folder` (or of the nearest
// folder above it that exists) takes.
struct NameLimits {
    std::size_t name_max;
    std::size_t path_max;
};

NameLimits limitsOf(const stdfs::path& folder) {
    stdfs::path existing = folder;
    std::error_code error;
    while (existing.has_relative_path() && !stdfs::exists(existing, error)) {
        existing = existing.parent_path();
    }
    const auto limit = [&](int name, long fallback) {
        const long value = ::pathconf(existing.c_str(), name);
        return static_cast<std::size_t>(value > 0 ? value : fallback);
    };
    return {limit(_PC_NAME_MAX, 255), limit(_PC_PATH_MAX, 4096)};
}

// Refuses a key whose path in the folder has a name or a length the file
// system does not allow: checked with the other checks of the key, before
// anything local is rewritten, so that no file of the folder is written
// and then the download stops half-way.
void refuseLongNames(const std::string& key, const stdfs::path& folder,
                     const std::vector<std::string>& components, const NameLimits& limits) {
    std::size_t length = folder.native().size();
    for (std::size_t i = 0; i < components.size(); ++i) {
        const std::size_t extra = i + 1 == components.size() ? kTemporaryNameExtra : 0;
        length += 1 + components[i].size();
        if (components[i].size() + extra > limits.name_max) {
            throw ValueError("refusing S3 object '" + key + "': its name " +
                             py_repr_text(components[i]) + " is longer than the file system of " +
                             folder.string() + " allows (" + std::to_string(limits.name_max) +
                             " bytes)");
        }
    }
    if (length + kTemporaryNameExtra >= limits.path_max) {
        throw ValueError("refusing S3 object '" + key + "': its path in " + folder.string() +
                         " is longer than the file system allows (" +
                         std::to_string(limits.path_max) + " bytes)");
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
        // The type the listing gave, links not followed: no look per file
        // (a file system that gives none is asked).
        const bool link = entry.is_symlink();
        if (!link && entry.is_directory()) {
            tree.folders.push_back(entry.path());
        } else if (link || entry.is_regular_file()) {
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
    // Of the files written, those whose content is in the page cache only,
    // with the SHA-256 of the bytes written (see startMirror).
    std::map<std::string, std::string> unsynced;
    bool empty() const { return written.empty() && removed.empty(); }
    void forget(const std::string& inside) {
        written.erase(inside);
        removed.erase(inside);
        unsynced.erase(inside);
    }
};

std::string unconfirmedPath(const stdfs::path& folder) {
    return (folder / kUnconfirmed).string();
}

// The record is a journal of lines "<verb> <path inside the folder>", one
// per change, appended as the mirror goes: "written" and "removed" put a
// path on record (the later line wins), "confirmed" takes it off.
// "unsynced <SHA-256> <path>" is a write whose content was not forced to
// disk: on record only while the file holds those bytes. Paths are
// percent-encoded where a byte could break the line ("%", control bytes).
// Folders of earlier versions hold it as one JSON document, which is still
// read.
constexpr std::string_view kWrittenVerb = "written";
constexpr std::string_view kUnsyncedVerb = "unsynced";
constexpr std::string_view kRemovedVerb = "removed";
constexpr std::string_view kConfirmedVerb = "confirmed";

std::string recordLine(std::string_view verb, const std::string& inside,
                       const std::string& sha256 = "") {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string line(verb);
    line += ' ';
    if (!sha256.empty()) {
        line += sha256;
        line += ' ';
    }
    for (const char c : inside) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f || c == '%') {
            line += '%';
            line += kHex[byte >> 4];
            line += kHex[byte & 0xf];
        } else {
            line += c;
        }
    }
    line += '\n';
    return line;
}

std::optional<std::string> decodedPath(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            return std::nullopt;
        }
        out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
        i += 2;
    }
    if (out.empty()) {
        return std::nullopt;
    }
    return out;
}

Unconfirmed parseJsonRecord(const std::string& path, const std::string& text) {
    Unconfirmed record;
    Json document;
    try {
        document = parse_json(text);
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

// A last line without its end is a change cut off while it went on record:
// written while S3 was being asked, it was not on record yet, as for a run
// stopped a moment earlier. Any other line that cannot be read stops the
// reader: nothing would tell which local files S3 lacks.
Unconfirmed parseJournal(const std::string& path, const std::string& text) {
    Unconfirmed record;
    std::size_t start = 0;
    for (std::size_t number = 1;; ++number) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            return record;
        }
        const std::string_view line(text.data() + start, end - start);
        start = end + 1;
        if (line.empty()) {
            continue;
        }
        std::size_t space = line.find(' ');
        const std::string_view verb = line.substr(0, space);
        std::string sha256;
        if (verb == kUnsyncedVerb && space != std::string_view::npos) {
            const std::size_t next = line.find(' ', space + 1);
            sha256 = line.substr(space + 1, next - space - 1);
            space = sha256.size() == 64 &&
                            sha256.find_first_not_of("0123456789abcdef") == std::string::npos
                        ? next
                        : std::string_view::npos;
        }
        const auto inside =
            space == std::string_view::npos ? std::nullopt : decodedPath(line.substr(space + 1));
        if (!inside || (verb != kWrittenVerb && verb != kUnsyncedVerb && verb != kRemovedVerb &&
                        verb != kConfirmedVerb)) {
            throw ValueError(path + ": line " + std::to_string(number) +
                             " is no record of a change S3 has not confirmed");
        }
        record.forget(*inside);
        if (verb == kWrittenVerb) {
            record.written.insert(*inside);
        } else if (verb == kUnsyncedVerb) {
            record.written.insert(*inside);
            record.unsynced[*inside] = sha256;
        } else if (verb == kRemovedVerb) {
            record.removed.insert(*inside);
        }
    }
}

// A record that cannot be read stops the download before the folder
// changes: without it, nothing tells which local files S3 lacks.
Unconfirmed readUnconfirmed(const stdfs::path& folder) {
    const std::string path = unconfirmedPath(folder);
    if (!files::exists(path)) {
        return {};
    }
    const std::string text = files::read_file(path);
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first != std::string::npos && text[first] == '{') {
        return parseJsonRecord(path, text);
    }
    return parseJournal(path, text);
}

// A mirror started by a download: its observer, the record above, and what
// S3 is known to hold for each path inside the folder (the content's SHA-256,
// and the identity of the file that held it), so that an upload can pass
// over what S3 already has.
struct Confirmed {
    std::string sha256;
    std::optional<files::FileIdentity> identity;
};

struct Mirror {
    int observer = -1;
    Unconfirmed unconfirmed;
    std::map<std::string, Confirmed> confirmed;
    int journal = -1;                 // the record, open for appending while the mirror runs
    std::size_t journal_written = 0;  // bytes appended since it was opened or emptied
};

std::map<std::string, Mirror>& mirrors() {
    static std::map<std::string, Mirror> active;
    return active;
}

Mirror* mirrorOf(const stdfs::path& folder) {
    const auto found = mirrors().find(folder.string());
    return found == mirrors().end() ? nullptr : &found->second;
}

void closeJournal(Mirror& mirror) {
    if (mirror.journal >= 0) {
        ::close(mirror.journal);
        mirror.journal = -1;
    }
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

// Replaces the record with `record` alone, forced to disk (no record at all
// when it is empty). A mirror's open journal would then write to the
// replaced file: it is closed, and reopened by the next change.
void writeUnconfirmed(const stdfs::path& folder, const Unconfirmed& record) {
    if (Mirror* mirror = mirrorOf(folder)) {
        closeJournal(*mirror);
    }
    const std::string path = unconfirmedPath(folder);
    if (record.empty()) {
        files::remove_file(path);
        return;
    }
    std::string text;
    for (const auto& inside : record.written) {
        const auto unsynced = record.unsynced.find(inside);
        text += unsynced == record.unsynced.end()
                    ? recordLine(kWrittenVerb, inside)
                    : recordLine(kUnsyncedVerb, inside, unsynced->second);
    }
    for (const auto& inside : record.removed) {
        text += recordLine(kRemovedVerb, inside);
    }
    files::write_atomic(path, text);
}

// While S3 is being asked, the record only needs to outlive the process: one
// line appended to the page cache, no temporary file and nothing forced to
// disk. If a crash loses it, the change it names had not been confirmed to
// the caller either, and the next download takes S3's copy as for a run
// stopped before the change; a line cut short is read so. A change S3
// refused is forced to disk with the whole record (see mirrorStep).
void appendToJournal(const stdfs::path& folder, Mirror& mirror, const std::string& line) {
    const std::string path = unconfirmedPath(folder);
    if (mirror.journal < 0) {
        mirror.journal = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
        if (mirror.journal < 0) {
            throw OSError("cannot open " + path + ": " + std::strerror(errno));
        }
        mirror.journal_written = 0;
    }
    mirror.journal_written += line.size();
    std::string_view left = line;
    while (!left.empty()) {
        const ssize_t n = ::write(mirror.journal, left.data(), left.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            const int err = errno;
            closeJournal(mirror);
            throw OSError("cannot write " + path + ": " + std::strerror(err));
        }
        left.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Past this many bytes, a record that names nothing any more is emptied.
constexpr std::size_t kJournalCompaction = 256 << 10;

// S3 answered for `inside`: off the record, by a line. The record stays open
// for the next change: a backup costs two lines, not an open, a close and a
// removal of the file each time. Once it names nothing and has grown long,
// it is emptied in place (an empty record is no record; a truncation costs
// the file system several times a line).
void confirmInJournal(const stdfs::path& folder, Mirror& mirror, const std::string& inside) {
    if (mirror.unconfirmed.empty() && mirror.journal >= 0 &&
        mirror.journal_written >= kJournalCompaction) {
        if (::ftruncate(mirror.journal, 0) == 0) {
            mirror.journal_written = 0;
            return;
        }
        closeJournal(mirror);
        files::remove_file(unconfirmedPath(folder));
        return;
    }
    if (mirror.unconfirmed.empty() && mirror.journal < 0) {
        files::remove_file(unconfirmedPath(folder));
        return;
    }
    appendToJournal(folder, mirror, recordLine(kConfirmedVerb, inside));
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

// A write whose content was left to the page cache stays on record only
// whole: a crash may have cut the file short, and then it is as if the write
// never happened (S3 holds its copy if it confirmed one). The whole ones are
// forced to disk, as the record will name them without their bytes. Returns
// the paths of the files cut short, which are never stored in S3.
std::set<std::string> settleUnsynced(const stdfs::path& root, Unconfirmed& record) {
    std::set<std::string> cut;
    for (const auto& [inside, sha256] : record.unsynced) {
        const std::string path = (root / inside).string();
        bool whole = false;
        try {
            whole = files::identity_of(path) && aws::digest_file(path).sha256 == sha256;
        } catch (const std::exception&) {
            whole = false;
        }
        if (whole) {
            files::sync_file(path);
            continue;
        }
        record.written.erase(inside);
        cut.insert(inside);
        logger(kModule).warning("S3 never confirmed " + path +
                                " and a crash cut it short: the copy in S3, if any, is kept");
    }
    record.unsynced.clear();
    return cut;
}

// The copies held back while a HeldCopies lives, in the order their files
// were written, each with the copy step of its folder's mirror.
using CopyStep = std::function<bool(const files::WrittenFile&)>;

struct HeldCopy {
    std::shared_ptr<const CopyStep> copy;
    std::string path;
    std::string content;
    files::FileIdentity identity;
    bool synced = false;
};

// Past this many bytes of content, the held copies are sent at once: a pass
// over a very large VPC holds a bounded amount.
constexpr std::size_t kHeldBytes = 1 << 20;

struct Held {
    int scopes = 0;
    std::vector<HeldCopy> copies;
    std::size_t bytes = 0;
    bool refused = false;  // while sending: S3 refused a backup of this run
};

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

// The two steps of a started mirror, for the changes a download hands it.
struct MirrorSteps {
    std::shared_ptr<const CopyStep> copy;
    std::shared_ptr<const std::function<bool(const std::string&)>> removal;
};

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
    const bool copy_holds_records = std::any_of(
        stored.begin(), stored.end(), [](const auto& entry) { return isRecord(entry.first); });
    if (!copy_holds_records) {
        keepWholeFolder(root, local, mirror.unconfirmed, "s3://" + bucket + "/" + prefix);
    }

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
