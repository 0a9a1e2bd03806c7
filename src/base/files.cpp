#include "base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "base/errors.hpp"
#include "base/logging.hpp"
#include "base/pytext.hpp"

namespace gatewarden::files {

namespace {

[[noreturn]] void throwErrno(int err, const std::string& path) {
    throw OSError("[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": " +
                  py_repr_text(path));
}

struct Observers {
    int next_id = 1;
    // Shared, so that a call goes on safely when its observer is removed
    // meanwhile, and a snapshot of the list costs no copy of the functions.
    std::map<int, std::shared_ptr<const FileObserver>> by_id;
    std::uint64_t changes = 0;
};

Observers& observers() {
    static Observers* o = new Observers;
    return *o;
}

// The observers as they are now: an observer may register or remove
// observers while it is told.
std::vector<std::shared_ptr<const FileObserver>> currentObservers() {
    std::vector<std::shared_ptr<const FileObserver>> current;
    current.reserve(observers().by_id.size());
    for (const auto& [id, observer] : observers().by_id) {
        current.push_back(observer);
    }
    return current;
}

// True when an observer kept the written file safe itself.
bool notifyWritten(const WrittenFile& file) {
    ++observers().changes;
    bool kept = false;
    for (const auto& observer : currentObservers()) {
        if (observer->written) {
            observer->written(file.path);
        }
        if (observer->kept && observer->kept(file)) {
            kept = true;
        }
    }
    return kept;
}

// True when an observer will keep the file at `path` safe itself.
bool observerKeeps(const std::string& path) {
    for (const auto& observer : currentObservers()) {
        if (observer->keeps && observer->keeps(path)) {
            return true;
        }
    }
    return false;
}

std::function<void(const std::string&)>& syncProbe() {
    static auto* probe = new std::function<void(const std::string&)>;
    return *probe;
}

int syncContent(int fd, const std::string& path) {
    if (syncProbe()) {
        syncProbe()("content " + path);
    }
    return ::fsync(fd);
}

void notifyRemoved(const std::string& path) {
    ++observers().changes;
    for (const auto& observer : currentObservers()) {
        if (observer->removed) {
            observer->removed(path);
        }
    }
}

// Files get the permissions a plain open() would give them. The mask is
// read once: reading it means setting it, twice.
mode_t defaultFileMode() {
    static const mode_t mode = [] {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        return 0666 & ~mask;
    }();
    return mode;
}

std::string parentOf(const std::string& path) {
    const stdfs::path parent = stdfs::path(path).parent_path();
    return parent.empty() ? "." : parent.string();
}

// Temporary files are named "." + the target's name + kTemporaryMark + six
// random characters.
constexpr std::string_view kTemporaryMark = ".tmp-";

FileIdentity identityFrom(const struct stat& info) {
    return {info.st_dev, info.st_ino, static_cast<std::uint64_t>(info.st_size),
            static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec,
            static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1'000'000'000 + info.st_ctim.tv_nsec};
}

// A file being written, open until it is in place, so that its identity is
// read without a second lookup by name. `temp` names it while it has a
// name of its own (none for an unnamed file).
class NewFile {
  public:
    NewFile(int fd, std::string temp) : fd_(fd), temp_(std::move(temp)) {}
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;
    ~NewFile() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        if (!temp_.empty()) {
            ::unlink(temp_.c_str());
        }
    }
    int fd() const { return fd_; }
    const std::string& temp() const { return temp_; }

    // Writes `content`, flushed to disk when `sync`; `probe_name` names the
    // flushed file.
    void fill(std::string_view content, const std::string& probe_name, const std::string& path,
              bool sync) {
        const char* data = content.data();
        std::size_t left = content.size();
        while (left > 0) {
            const ssize_t n = ::write(fd_, data, left);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                throwErrno(errno, path);
            }
            data += n;
            left -= static_cast<std::size_t>(n);
        }
        if (sync) {
            flush(probe_name, path);
        }
    }
    void flush(const std::string& probe_name, const std::string& path) {
        if (syncContent(fd_, probe_name) != 0) {
            throwErrno(errno, path);
        }
    }
    // Renamed into place: the temporary name is gone with it.
    void renamed() { temp_.clear(); }
    // The file is in place under another name: its temporary name goes.
    void placed() {
        if (!temp_.empty()) {
            ::unlink(temp_.c_str());
            temp_.clear();
        }
    }
    // Its identity once in place (a link or rename changes its ctime).
    FileIdentity identity() const {
        struct stat info {};
        return ::fstat(fd_, &info) == 0 ? identityFrom(info) : FileIdentity{};
    }

  private:
    int fd_;
    std::string temp_;
};

// A new temporary file beside `path`, holding `content` (flushed to disk when
// `sync`).
std::unique_ptr<NewFile> writeTemporary(const std::string& path, std::string_view content,
                                        bool sync) {
    std::string temp = parentOf(path) + "/." + stdfs::path(path).filename().string() +
                       std::string(kTemporaryMark) + "XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        throwErrno(errno, path);
    }
    auto file = std::make_unique<NewFile>(fd, temp);
    if (::fchmod(fd, defaultFileMode()) != 0) {
        throwErrno(errno, path);
    }
    file->fill(content, temp, path, sync);
    return file;
}

// A file without a name in the folder of `path`, holding `content` (flushed
// to disk when `sync`), or nothing where the system has no such files. A crash before it is
// linked leaves nothing behind.
std::unique_ptr<NewFile> writeUnnamed(const std::string& path, std::string_view content,
                                      bool sync) {
    // The mode as a plain open() applies it: the process's mask takes its part.
    const int fd = ::open(parentOf(path).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) {
        return nullptr;
    }
    auto file = std::make_unique<NewFile>(fd, "");
    file->fill(content, path, path, sync);
    return file;
}

// Links an unnamed file at `path`, never replacing a file there. Returns the
// error (0 when linked).
int linkUnnamed(const NewFile& file, const std::string& path) {
    const std::string self = "/proc/self/fd/" + std::to_string(file.fd());
    return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0
                                                                                            : errno;
}

// Lexically normal absolute path without a trailing empty component.
stdfs::path normalised(const std::string& path) {
    stdfs::path p = stdfs::absolute(stdfs::path(path)).lexically_normal();
    if (!p.empty() && p.filename().empty() && p != p.root_path()) {
        p = p.parent_path();
    }
    return p;
}

bool inside(const stdfs::path& path, const stdfs::path& root, bool allow_equal) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (p == path.end() || *p != *r) {
            return false;
        }
    }
    return p != path.end() ? true : allow_equal;
}

}  // namespace

bool is_temporary_name(std::string_view name) {
    const auto mark = name.rfind(kTemporaryMark);
    return name.starts_with('.') && mark != std::string_view::npos && mark > 1 &&
           name.size() == mark + kTemporaryMark.size() + 6;
}

bool exists(const std::string& path) {
    std::error_code ec;
    return stdfs::exists(stdfs::symlink_status(path, ec));
}

bool is_directory(const std::string& path) {
    std::error_code ec;
    return stdfs::is_directory(path, ec);
}

std::optional<FileIdentity> identity_of(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return std::nullopt;
    }
    return identityFrom(info);
}

void make_dirs(const std::string& path) {
    std::error_code ec;
    stdfs::create_directories(path, ec);
    if (ec) {
        throwErrno(ec.value(), path);
    }
}

namespace {

// Reads the file in pieces; `sized` learns its size first when it is known.
// A file of known size is asked for one byte more than it holds, so that a
// short read tells its end without a further read (one that grew meanwhile
// is read on to its end).
void read_with(const std::string& path, const std::function<void(std::size_t)>& sized,
               const std::function<void(std::string_view)>& take) {
    logging::flush_logs();  // the file may be a log
    struct Open {
        int fd;
        ~Open() { ::close(fd); }
    };
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throwErrno(errno, path);
    }
    const Open open{fd};
    std::size_t expected = 0;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
        expected = static_cast<std::size_t>(info.st_size);
        sized(expected);
    }
    char buffer[65536];
    std::size_t total = 0;
    while (true) {
        const bool last = expected > total && expected - total < sizeof buffer;
        const std::size_t want = last ? expected - total + 1 : sizeof buffer;
        const ssize_t n = ::read(fd, buffer, want);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throwErrno(EIO, path);
        }
        if (n == 0) {
            return;
        }
        take(std::string_view(buffer, static_cast<std::size_t>(n)));
        total += static_cast<std::size_t>(n);
        if (last && static_cast<std::size_t>(n) + 1 == want) {
            return;  // all it held when asked, and no more
        }
    }
}

}  // namespace

std::string read_file(const std::string& path) {
    std::string out;
    // One buffer of the file's size: a growing one holds up to twice a large
    // log, plus the old copy while it grows.
    read_with(
        path, [&](std::size_t size) { out.reserve(size); },
        [&](std::string_view piece) { out.append(piece); });
    return out;
}

void read_pieces(const std::string& path, const std::function<void(std::string_view)>& take) {
    read_with(
        path, [](std::size_t) {}, take);
}

void sync_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throwErrno(errno, path);
    }
    const int status = syncContent(fd, path);
    const int err = errno;
    ::close(fd);
    if (status != 0) {
        throwErrno(err, path);
    }
}

void sync_folder_of(const std::string& path) {
    const std::string folder = parentOf(path);
    if (syncProbe()) {
        syncProbe()("folder " + folder);
    }
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

namespace {

// Tells the observers of a file just put in place, and forces to disk what
// none of them kept safe.
void placed(NewFile& file, const std::string& path, std::string_view content, bool synced,
            Sync sync) {
    file.placed();
    if (notifyWritten({path, content, file.identity(), synced})) {
        return;
    }
    if (!synced) {
        file.flush(path, path);
    }
    if (sync == Sync::Full) {
        sync_folder_of(path);
    }
}

}  // namespace

void write_atomic(const std::string& path, std::string_view content, Sync sync) {
    logging::flush_logs();
    const bool synced = !observerKeeps(path);
    const auto file = writeTemporary(path, content, synced);
    if (::rename(file->temp().c_str(), path.c_str()) != 0) {
        throwErrno(errno, path);
    }
    file->renamed();
    placed(*file, path, content, synced, sync);
}

bool write_once(const std::string& path, std::string_view content) {
    logging::flush_logs();
    const bool synced = !observerKeeps(path);
    // The link below never replaces a file, so the look first only spares the
    // forced write of bytes that would not be kept; unforced ones cost less
    // than the look (backups are looked for by their writers already).
    if (synced && exists(path)) {
        return false;
    }
    // A hard link never replaces an existing file, so a file that appeared
    // meanwhile is kept as well.
    auto file = writeUnnamed(path, content, synced);
    int err = file ? linkUnnamed(*file, path) : ENOENT;
    if (err != 0 && err != EEXIST) {
        // No unnamed files here (or no /proc to link one through): a named
        // temporary file instead.
        file = writeTemporary(path, content, synced);
        err = ::link(file->temp().c_str(), path.c_str()) == 0 ? 0 : errno;
    }
    if (err == EEXIST) {
        return false;
    }
    if (err != 0) {
        throwErrno(err, path);
    }
    placed(*file, path, content, synced, Sync::Full);
    return true;
}

bool remove_file(const std::string& path) {
    logging::flush_logs();
    if (::unlink(path.c_str()) != 0) {
        if (errno == ENOENT) {
            return false;
        }
        throwErrno(errno, path);
    }
    notifyRemoved(path);
    return true;
}

void remove_tree_inside(const std::string& path, const std::string& root) {
    if (!path_inside(path, root, false)) {
        throw ValueError("refusing to remove " + py_repr_text(path) + ": not inside " +
                         py_repr_text(root));
    }
    std::error_code ec;
    const auto status = stdfs::symlink_status(path, ec);
    if (!stdfs::exists(status)) {
        return;
    }
    // The folder's real place must lie inside the root's real place too, so a
    // linked folder on the way cannot lead the removal elsewhere.
    const auto real_path = stdfs::weakly_canonical(path, ec);
    const auto real_root = stdfs::weakly_canonical(root, ec);
    if (ec || !inside(real_path, real_root, false)) {
        throw ValueError("refusing to remove " + py_repr_text(path) + ": not inside " +
                         py_repr_text(root));
    }
    if (!stdfs::is_directory(status)) {
        remove_file(path);
        return;
    }
    // Files first (the observers hear of each), then the emptied folders.
    // Links are removed as links, never followed.
    std::vector<std::string> files;
    for (auto it = stdfs::recursive_directory_iterator(path);
         it != stdfs::recursive_directory_iterator(); ++it) {
        if (!it->is_directory(ec) || it->is_symlink(ec)) {
            files.push_back(it->path().string());
        }
    }
    for (const auto& file : files) {
        remove_file(file);
    }
    stdfs::remove_all(path, ec);
    if (ec) {
        throwErrno(ec.value(), path);
    }
}

bool is_safe_component(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

const std::string& safe_component(const std::string& name) {
    if (!is_safe_component(name)) {
        throw ValueError("unsafe path component: " + py_repr_text(name));
    }
    return name;
}

bool path_inside(const std::string& path, const std::string& root, bool allow_equal) {
    return inside(normalised(path), normalised(root), allow_equal);
}

std::uint64_t change_count() {
    return observers().changes;
}

int add_observer(FileObserver observer) {
    auto& o = observers();
    const int id = o.next_id++;
    o.by_id.emplace(id, std::make_shared<const FileObserver>(std::move(observer)));
    return id;
}

void remove_observer(int id) {
    observers().by_id.erase(id);
}

void set_sync_probe(std::function<void(const std::string& event)> probe) {
    syncProbe() = std::move(probe);
}

}  // namespace gatewarden::files
