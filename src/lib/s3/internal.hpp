// What the source files of the S3 copy of a backup folder (lib/s3.hpp)
// share: the folder's files and checks, its record of the changes S3 has not
// confirmed, the mirrors and the copies they hold back. Not part of the
// module's surface.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "aws/client.hpp"
#include "base/files.hpp"

namespace gatewarden::lib::s3::detail {

namespace stdfs = std::filesystem;

constexpr const char* kModule = "gatewarden.lib.s3";
// Written by the log handler while the run goes on, never through the file
// helpers; download() keeps it.
constexpr const char* kPerVpcLog = "gatewarden.log";
// The folder's record of the changes S3 has not confirmed yet (see the
// header). It speaks of this host's folder only: never copied to S3.
constexpr const char* kUnconfirmed = "s3_unconfirmed.json";

// ---- the local folder (folder.cpp)

// The record above and the run lock speak of this host's folder: they never
// go to S3, and a stored object of either name is not fetched.
bool isLocalOnly(const std::string& inside);
// A file of the folder that belongs to the backup: neither the log nor a
// file of this host alone.
bool isRecord(const std::string& inside);
// The absolute, normal form of a folder's path, without a last "/".
stdfs::path normalFolder(const std::string& folder);
// The path of `path` inside `folder` ("rt/s1/rtb-1.txt"), or nothing when it
// lies elsewhere.
std::optional<std::string> insideFolder(const std::string& path, const stdfs::path& folder);

// The components of a key's path inside the folder; ValueError when one of
// them could lead out of it ("..", an absolute path, an empty component).
std::vector<std::string> safeComponents(const std::string& key, const std::string& inside);
// Refuses a path whose folders inside the backup folder include a link: a
// write through it would land outside.
void refuseLinks(const std::string& key, const stdfs::path& folder,
                 const std::vector<std::string>& components);
// The longest name and path the file system of `folder` (or of the nearest
// folder above it that exists) takes.
struct NameLimits {
    std::size_t name_max;
    std::size_t path_max;
};

NameLimits limitsOf(const stdfs::path& folder);
// Refuses a key whose path in the folder has a name or a length the file
// system does not allow.
void refuseLongNames(const std::string& key, const stdfs::path& folder,
                     const std::vector<std::string>& components, const NameLimits& limits);

struct LocalTree {
    std::vector<std::string> files;  // paths inside the folder, regular files and links
    std::vector<stdfs::path> folders;
};
LocalTree walk(const stdfs::path& folder);

// Keeps the local per-VPC log, which an open handler may be writing: the
// stored lines the local log lacks go first, the local lines after them.
void mergePerVpcLog(const stdfs::path& path, const std::string& stored);
// Removes the folders left empty, deepest first.
void pruneEmptyFolders(std::vector<stdfs::path> folders);

// ---- the record of what S3 has not confirmed (unconfirmed.cpp)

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

// A line of the record: `verb`, the SHA-256 when given, the path.
std::string recordLine(std::string_view verb, const std::string& inside,
                       const std::string& sha256 = "");
// A record that cannot be read stops the download before the folder
// changes: without it, nothing tells which local files S3 lacks.
Unconfirmed readUnconfirmed(const stdfs::path& folder);
// Settles the writes left to the page cache: the whole ones forced to disk,
// the ones a crash cut short off the record. The paths of those cut short.
std::set<std::string> settleUnsynced(const stdfs::path& root, Unconfirmed& record);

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

// Closes the mirror's open record, if any.
void closeJournal(Mirror& mirror);
// Replaces the record with `record` alone, forced to disk (no record at all
// when it is empty).
void writeUnconfirmed(const stdfs::path& folder, const Unconfirmed& record);
// Appends a line to the mirror's record, opened as needed; not forced to disk.
void appendToJournal(const stdfs::path& folder, Mirror& mirror, const std::string& line);
// S3 answered for `inside`: off the record, by a line.
void confirmInJournal(const stdfs::path& folder, Mirror& mirror, const std::string& inside);

// ---- the mirrors (mirror.cpp)

// The mirror of `folder`; nullptr when none runs.
Mirror* mirrorOf(const stdfs::path& folder);
void stopMirror(const stdfs::path& folder);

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

struct Held {
    int scopes = 0;
    std::vector<HeldCopy> copies;
    std::size_t bytes = 0;
    bool refused = false;  // while sending: S3 refused a backup of this run
};

Held& held();
// Sends the held copies in order.
void sendHeld();
void hold(const std::shared_ptr<const CopyStep>& copy, const files::WrittenFile& file);
// Once S3 refused a backup of this run, the held copies sent after it go on
// the record without asking S3 again.
void askS3UnlessItRefused();

// The two steps of a started mirror, for the changes a download hands it.
struct MirrorSteps {
    std::shared_ptr<const CopyStep> copy;
    std::shared_ptr<const std::function<bool(const std::string&)>> removal;
};

// Starts the mirror of `folder` (stopping any earlier one), with what the
// download found of it in `mirror`.
MirrorSteps startMirror(const std::shared_ptr<aws::S3Client>& client, const std::string& bucket,
                        const std::string& prefix, const stdfs::path& folder, Mirror mirror);

}  // namespace gatewarden::lib::s3::detail
