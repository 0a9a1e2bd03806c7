// File helpers: atomic writes, safe path components, and the observers that
// let the S3 mirror follow every change in a backup folder.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace gatewarden::files {

namespace stdfs = std::filesystem;

bool exists(const std::string& path);
bool is_directory(const std::string& path);
// Creates the folder and its missing parents (process default permissions).
void make_dirs(const std::string& path);
// The file's bytes; OSError naming the path when it cannot be read.
std::string read_file(const std::string& path);
// Passes the file's bytes to `take` piece by piece, never holding it whole;
// OSError naming the path when it cannot be read.
void read_pieces(const std::string& path, const std::function<void(std::string_view)>& take);

// How much of a write is forced to disk before it returns. The content always
// is, so that a crash never leaves a file in place with lost bytes. The folder
// entry (the rename or link that puts the file in place) is as well, unless
// the caller can do without it: a file whose loss in a crash is harmless.
enum class Sync { Full, ContentOnly };

// Writes `content` to `path` atomically: a temporary file in the same folder,
// flushed, then renamed over the path. The parent folder must exist. An
// interrupted write leaves either the old file or none, never a partial one.
// Observers are told after the rename. With Sync::Full the new entry is on
// disk when it returns, unless an observer answered that it kept the content
// safely itself (see FileObserver::kept).
void write_atomic(const std::string& path, std::string_view content, Sync sync = Sync::Full);
// Whether `name` (a file name, no folder) is one of the temporary files that
// write_atomic and write_once make beside their target: a write cut off hard
// can leave one behind, and readers of a folder pass over it.
bool is_temporary_name(std::string_view name);
// Writes like write_atomic, but only when `path` does not exist yet; returns
// false (writing nothing) when it does. Backups are written once this way.
bool write_once(const std::string& path, std::string_view content);
// Forces the content of the file at `path` to disk; OSError when it cannot.
void sync_file(const std::string& path);
// Forces the entry of `path` in its folder (a rename, link or removal) to disk.
void sync_folder_of(const std::string& path);
// Removes a file (observers told); false when there was none.
bool remove_file(const std::string& path);
// Removes a folder and all it holds (observers told of each file removed).
// Refuses (ValueError) unless `path` lies strictly inside `root`.
void remove_tree_inside(const std::string& path, const std::string& root);

// A name that may be used as one component of a path built from outside
// data (ids, tags, zone names, S3 keys): not empty, no "/", no NUL, not "."
// or "..". Returns the name; ValueError otherwise.
const std::string& safe_component(const std::string& name);
bool is_safe_component(std::string_view name);
// True when `path`, made absolute and normalised lexically, lies inside
// `root` (or is `root` itself when `allow_equal`).
bool path_inside(const std::string& path, const std::string& root, bool allow_equal = false);

// What tells one state of a file from another without reading it: a write
// in place or a replacement changes the size, a time or the inode.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    bool operator==(const FileIdentity&) const = default;
};
// The identity of the regular file at `path` (links not followed); nothing
// when there is none.
std::optional<FileIdentity> identity_of(const std::string& path);

// A file a write has just put in place: its bytes, its identity as it stood
// once in place, and whether its content is forced to disk already (not when
// an observer said it keeps the file safe itself: see FileObserver::keeps).
struct WrittenFile {
    const std::string& path;
    std::string_view content;
    FileIdentity identity;
    bool synced = true;
};

// Observers of writes and removals made through these helpers. The S3 mirror
// registers one for a backup folder after downloading it.
struct FileObserver {
    std::function<void(const std::string& path)> written;
    std::function<void(const std::string& path)> removed;
    // Told of a write like `written`, and answers whether it took care of the
    // file's safety itself (a confirmed copy elsewhere, or the entry forced to
    // disk): the writer then leaves the folder entry to the page cache.
    std::function<bool(const WrittenFile& file)> kept = nullptr;
    // Asked before a write: whether the observer will keep the file safe
    // itself, content included (a confirmed copy elsewhere, or forcing it to
    // disk when that fails). The writer then leaves the content to the page
    // cache as well; `kept` must then answer true.
    std::function<bool(const std::string& path)> keeps = nullptr;
};
// The number of writes and removals made through these helpers so far in the
// process: the same count at two moments means none came between them.
std::uint64_t change_count();

// Returns an id for remove_observer.
int add_observer(FileObserver observer);
void remove_observer(int id);

// Tests: every forced write to disk, in order, as "content <path>" or
// "folder <path>"; an empty function stops recording.
void set_sync_probe(std::function<void(const std::string& event)> probe);

}  // namespace gatewarden::files
