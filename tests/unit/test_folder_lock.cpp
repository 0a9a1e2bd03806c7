// One run at a time per VPC backup folder: the lock on "gatewarden.lock".
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "base/clock.hpp"
#include "base/errors.hpp"
#include "base/logging.hpp"
#include "core/Globals.hpp"
#include "lib/folder_lock.hpp"
#include "support/log_capture.hpp"
#include "support/temp_folder.hpp"

namespace gatewarden::lib::folder_lock {
namespace {

namespace stdfs = std::filesystem;

// Runs `body` in a child process and returns its exit status. The child
// forgets the locks it inherited, as another process holds none of them.
int inChild(const std::function<int()>& body) {
    const pid_t child = ::fork();
    if (child == 0) {
        int status = 3;
        try {
            releaseAllForTests();
            status = body();
        } catch (const SystemExit& exit) {
            status = 100 + exit.status;
        } catch (...) {
            status = 4;
        }
        ::_exit(status);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class FolderLockTest : public ::testing::Test {
  protected:
    void SetUp() override {
        core::Globals::reset();
        base = testing_support::makeTempFolder("gw-lock");
        folder = (base / "ngw" / "111122223333" / "vpc-1").string();
    }
    void TearDown() override {
        releaseAllForTests();
        core::Globals::reset();
        stdfs::remove_all(base);
    }

    stdfs::path base;
    std::string folder;
};

TEST_F(FolderLockTest, ASecondRunRefusesAtOnceNamingTheHolder) {
    holdVpcFolder(folder);
    EXPECT_TRUE(stdfs::is_regular_file(folder + "/gatewarden.lock"));
    holdVpcFolder(folder);  // this process holds it already
    holdVpcFolder(folder + "/");

    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    const std::string holder = "process " + std::to_string(::getpid()) + " on " + host;
    const int status = inChild([&] {
        testing::LogCapture log("gatewarden.lib.folder_lock");
        try {
            holdVpcFolder(folder);
        } catch (const SystemExit& exit) {
            const auto errors = log.messages(logging::ERROR);
            const bool named = errors.size() == 1 && errors[0].find(folder) != std::string::npos &&
                               errors[0].find(holder + ", started ") != std::string::npos;
            return named && exit.status == 1 ? 0 : 2;
        }
        return 1;  // taken: no exclusion
    });
    EXPECT_EQ(status, 0) << "1: taken twice; 2: the refusal names no holder";
}

// A run that looks just after the holder took the lock, before it wrote
// itself in, finds the file empty or naming the run before it: it never
// names a run long gone. (That it waits for the holder's name, the
// end-to-end test of two runs started together shows.)
TEST_F(FolderLockTest, AHolderThatNeverWroteItselfInIsNamedUnknown) {
    stdfs::create_directories(folder);
    const std::string path = folder + "/gatewarden.lock";
    for (const std::string before : {"", "process 999999999 on elsewhere, started long ago\n"}) {
        SCOPED_TRACE(before);
        { std::ofstream(path, std::ios::trunc) << before; }
        const int fd = ::open(path.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
        EXPECT_EQ(inChild([&] {
                      clock::FakeClock clock;  // its waits take no time
                      testing::LogCapture log("gatewarden.lib.folder_lock");
                      try {
                          holdVpcFolder(folder);
                      } catch (const SystemExit&) {
                          const auto errors = log.messages(logging::ERROR);
                          return errors.size() == 1 &&
                                         errors[0].find("in use by an unknown run") !=
                                             std::string::npos &&
                                         !clock.sleeps().empty()
                                     ? 0
                                     : 2;
                      }
                      return 1;
                  }),
                  0);
        ::close(fd);
    }
}

TEST_F(FolderLockTest, TheLockGoesWithItsProcessHoweverItEnds) {
    EXPECT_EQ(inChild([&] {
                  holdVpcFolder(folder);
                  ::_exit(0);  // no clean-up of any kind
                  return 0;
              }),
              0);
    EXPECT_NO_THROW(holdVpcFolder(folder));
    // Another folder of the same account is another lock.
    EXPECT_EQ(inChild([&] {
                  holdVpcFolder((base / "ngw" / "111122223333" / "vpc-2").string());
                  return 0;
              }),
              0);
}

TEST_F(FolderLockTest, ADryRunTakesNoLockAndWritesNothing) {
    core::Globals::dry_run = true;
    holdVpcFolder(folder);
    EXPECT_FALSE(stdfs::exists(base / "ngw"));
    core::Globals::dry_run = false;
    EXPECT_EQ(inChild([&] {
                  holdVpcFolder(folder);
                  return 0;
              }),
              0)
        << "the dry run held nothing";
}

TEST_F(FolderLockTest, ALockFileThatIsALinkIsRefused) {
    stdfs::create_directories(folder);
    const stdfs::path elsewhere = base / "elsewhere";
    { std::ofstream(elsewhere) << "x"; }
    stdfs::create_symlink(elsewhere, folder + "/gatewarden.lock");
    EXPECT_THROW(holdVpcFolder(folder), OSError);
}

}  // namespace
}  // namespace gatewarden::lib::folder_lock
