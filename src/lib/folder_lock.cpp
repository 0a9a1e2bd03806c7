#include "lib/folder_lock.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>

#include "base/clock.hpp"
#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/logging.hpp"
#include "core/Globals.hpp"

namespace gatewarden::lib::folder_lock {

namespace {

constexpr const char* kModule = "gatewarden.lib.folder_lock";

// Folder (normalised) → the open lock file; never closed before the end.
std::map<std::string, int>& held() {
    static std::map<std::string, int> locks;
    return locks;
}

std::string normalFolder(const std::string& folder) {
    std::filesystem::path path =
        std::filesystem::absolute(std::filesystem::path(folder)).lexically_normal();
    if (!path.has_filename()) {
        path = path.parent_path();
    }
    return path.string();
}

std::string lockPath(const std::string& folder) {
    return folder + "/" + kLockFile;
}

std::string thisHolder() {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) {
        std::strcpy(host, "an unknown host");
    }
    const std::time_t seconds = std::chrono::system_clock::to_time_t(clock::now());
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char started[32] = {};
    std::strftime(started, sizeof started, "%Y-%m-%d %H:%M:%S UTC", &utc);
    return "process " + std::to_string(::getpid()) + " on " + host + ", started " + started;
}

std::string readHolder(int fd) {
    char text[512] = {};
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    std::string holder(text, n > 0 ? static_cast<std::size_t>(n) : 0);
    while (!holder.empty() && (holder.back() == '\n' || holder.back() == '\0')) {
        holder.pop_back();
    }
    // Shown in a log line: one line of printable text only.
    for (char& c : holder) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            c = '?';
        }
    }
    return holder.empty() ? "an unknown run" : holder;
}

// Whether `holder` names a process that is alive: the lock's holder, once
// it wrote itself into the file. Just after it took the lock the file is
// empty, or still names the run before it.
bool namesLiveProcess(const std::string& holder) {
    constexpr std::string_view kPrefix = "process ";
    if (!holder.starts_with(kPrefix)) {
        return false;
    }
    const long pid = std::strtol(holder.c_str() + kPrefix.size(), nullptr, 10);
    return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

// The holder as its lock file names it, given a moment to write itself in.
std::string holderOf(int fd) {
    std::string holder = readHolder(fd);
    for (int tries = 0; tries < 50 && !namesLiveProcess(holder); ++tries) {
        clock::sleep_for(std::chrono::milliseconds(10));
        holder = readHolder(fd);
    }
    return namesLiveProcess(holder) ? holder : "an unknown run";
}

}  // namespace

void holdVpcFolder(const std::string& folder) {
    if (core::Globals::dry_run) {
        return;
    }
    const std::string root = normalFolder(folder);
    if (held().contains(root)) {
        return;
    }
    files::make_dirs(root);
    const std::string path = lockPath(root);
    // Never through a link: the lock would be taken on whatever it names.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        throw OSError("cannot open the lock file " + path + ": " + std::strerror(errno));
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        if (error != EWOULDBLOCK) {
            ::close(fd);
            throw OSError("cannot lock " + path + ": " + std::strerror(error));
        }
        const std::string holder = holderOf(fd);
        ::close(fd);
        logger(kModule).error("**Error** the backup folder " + root + " is in use by " + holder +
                              ": one run at a time per VPC; this one stops and changes nothing");
        throw SystemExit{1};
    }
    const std::string holder = thisHolder() + "\n";
    if (::ftruncate(fd, 0) != 0 ||
        ::pwrite(fd, holder.data(), holder.size(), 0) != static_cast<ssize_t>(holder.size())) {
        const int error = errno;
        ::close(fd);
        throw OSError("cannot write the lock file " + path + ": " + std::strerror(error));
    }
    held()[root] = fd;
}

void releaseAllForTests() {
    for (const auto& [folder, fd] : held()) {
        ::close(fd);
    }
    held().clear();
}

}  // namespace gatewarden::lib::folder_lock
