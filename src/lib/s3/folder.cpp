// The local backup folder as its S3 copy sees it: paths inside it, the
// checks a stored object's key passes before anything is written there, the
// folder's tree, the per-VPC log merged with the stored one, empty folders
// pruned.
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <system_error>

#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/pytext.hpp"
#include "lib/folder_lock.hpp"
#include "lib/s3/internal.hpp"

namespace gatewarden::lib::s3 {

using namespace detail;

namespace {

bool isLink(const stdfs::path& path) {
    std::error_code error;
    return stdfs::is_symlink(stdfs::symlink_status(path, error));
}

// A file is first written under a temporary name this much longer than its
// own (base/files.hpp).
constexpr std::size_t kTemporaryNameExtra = 12;

}  // namespace

namespace detail {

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

}  // namespace detail

}  // namespace gatewarden::lib::s3
