/*
 * Runs the logging set-up against real files in a test directory and compares the console output
 * with the messages read back from those files. The log location has to be set first, since that
 * step defines the DETAIL level and opens the run log. The per-VPC log depends on that level and
 * can then be moved from folder to folder by further calls. Logging is state of the whole process,
 * so a test that sets it up a second time resets it in between.
 */
#include <gtest/gtest.h>

#include "base/errors.hpp"
#include "base/files.hpp"
#include "core/RunExitStatus.hpp"
#include "lib/utillib.hpp"
#include "test_logging_fixture.hpp"

using gatewarden::Json;
using gatewarden::lib::utillib::Common;
namespace logging = gatewarden::logging;

namespace {

class LogFilesTest : public gatewarden::testing_support::RunLoggingTest {
  protected:
    // The set-up itself adds "log/gatewarden.log" below the output path, which is why initRun
    // passes "out" and not the log folder.
    std::string runLog() const { return path("out/log/gatewarden.log"); }
    void initRun() { Common::initLogLocation(Json{{"log_output_path", path("out")}}); }
    static void info(const std::string& text) {
        logging::getLogger("gatewarden.lib.ngw").info(text);
    }
};

}  // namespace

TEST_F(LogFilesTest, DetailLevelExistsForEveryLoggerAfterTheLogLocation) {
    // Fetched before the set-up on purpose: the new level must reach loggers that already exist as
    // well as those made later.
    auto& made_before = logging::getLogger("gatewarden.lib.rtbl");
    initRun();
    EXPECT_EQ(logging::levelNumber("DETAIL"), 15);
    EXPECT_EQ(logging::getLevelName(15), "DETAIL");
    EXPECT_TRUE(made_before.hasMethod("detail"));
    EXPECT_TRUE(logging::getLogger("gatewarden.made.after").hasMethod("detail"));
    const std::string shown = console([&] {
        made_before.detail("detail record");
        made_before.debug("debug record");
        info("info record");
    });
    // At 15, DETAIL lies between DEBUG and INFO and is the lowest level that gets through, so the
    // debug record is absent here and in the file.
    EXPECT_EQ(shown, "detail record\ninfo record\n");
    EXPECT_EQ(messages(runLog()), (std::vector<std::string>{"detail record", "info record"}));
    EXPECT_EQ(gatewarden::core::RunExitStatus().getStatus(), 0);  // DETAIL is below ERROR
}

// Both the level name and the method name must be free, and the method is looked up in the
// facility as well as in the logger class. With no method given, the lower-cased level name is
// used, so LOG collides with "log" and CONFIG with "config".
TEST_F(LogFilesTest, AddLoggingLevelRefusesTakenNamesAndChangesNothing) {
    struct Case {
        std::string level;
        std::optional<std::string> method;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"INFO", std::nullopt, "INFO already defined in logging module"},
        {"NOTICE", std::string("warning"), "warning already defined in logging module"},
        {"NOTICE", std::string("basicConfig"), "basicConfig already defined in logging module"},
        {"NOTICE", std::string("findCaller"), "findCaller already defined in logger class"},
        {"NOTICE", std::string("setLevel"), "setLevel already defined in logger class"},
        {"LOG", std::nullopt, "log already defined in logging module"},
        // the facility's configuration modules are members too
        {"CONFIG", std::nullopt, "config already defined in logging module"},
        {"NOTICE", std::string("handlers"), "handlers already defined in logging module"},
    };
    for (const auto& c : cases) {
        try {
            Common::addLoggingLevel(c.level, 25, c.method);
            ADD_FAILURE() << c.message;
        } catch (const gatewarden::AttributeError& error) {
            EXPECT_EQ(error.what(), c.message);
        }
        // "Level 25" is the text for a number without a name, so a refused call must not have
        // registered the number before it threw.
        EXPECT_EQ(logging::getLevelName(25), "Level 25") << c.message;
    }
    EXPECT_FALSE(logging::facilityHasMember("NOTICE"));

    // An empty method name is the lower-cased level name, as an absent one.
    Common::addLoggingLevel("NOTICE", 25, std::string());
    EXPECT_EQ(logging::getLevelName(25), "NOTICE");
    EXPECT_TRUE(logging::getLogger("x").hasMethod("notice"));
    // NOTICE and its method are both taken by now: the level name is refused even with a new
    // number, and the method name even with a new level.
    EXPECT_THROW(Common::addLoggingLevel("NOTICE", 26), gatewarden::AttributeError);
    EXPECT_THROW(Common::addLoggingLevel("OTHER", 26, std::string("notice")),
                 gatewarden::AttributeError);
}

TEST_F(LogFilesTest, LogFolderCreatedOrContinued) {
    // Several missing levels are created.
    Common::initLogLocation(Json{{"log_output_path", path("a/b/c")}});
    EXPECT_TRUE(gatewarden::files::is_directory(path("a/b/c/log")));
    // An existing folder and run log are continued, never truncated.
    logging::resetForTests();
    // The set-up keeps state of its own besides the logging facility. Both are reset so that
    // initRun has to open the existing file as a new run would.
    gatewarden::core::logsetup::resetForTests();
    gatewarden::files::make_dirs(path("out/log"));
    // The line is given a time stamp in the form of the log, which messages() takes off again
    // before the comparison.
    gatewarden::files::write_atomic(runLog(), "2024-01-01 00:00:00,000 earlier run\n");
    initRun();
    (void)console([] { info("this run"); });
    EXPECT_EQ(messages(runLog()), (std::vector<std::string>{"earlier run", "this run"}));
    // A number as the output path is its digits.
    logging::resetForTests();
    // The output path "42" is relative, so the test moves into its own directory for the call and
    // then back, to keep the folder out of the place it was started from.
    const std::string cwd = std::filesystem::current_path().string();
    std::filesystem::current_path(dir_);
    Common::initLogLocation(Json{{"log_output_path", 42}});
    std::filesystem::current_path(cwd);
    EXPECT_TRUE(gatewarden::files::is_directory(path("42/log")));
    EXPECT_THROW(Common::initLogLocation(Json{{"log_output_path", nullptr}}),
                 gatewarden::TypeError);
}

// The second call with the same folder must not double the records: "first VPC" is expected once.
// The call for the other folder ends the output to the first, while the run log goes on receiving
// the records of both.
TEST_F(LogFilesTest, PerVpcLogGetsEachRecordOnceAndMoves) {
    initRun();
    const std::string vpc1 = path("backups/ngw/1/vpc-1");
    const std::string vpc2 = path("backups/ngw/1/vpc-2");
    const std::string shown = console([&] {
        info("before any VPC");
        Common::initLogPerVpc(vpc1);
        Common::initLogPerVpc(vpc1);
        info("first VPC");
        logging::getLogger("gatewarden.lib.rtbl").error("**Error** in first VPC");
        Common::initLogPerVpc(vpc2);
        info("second VPC");
    });
    EXPECT_EQ(shown, "before any VPC\nfirst VPC\n**Error** in first VPC\nsecond VPC\n");
    EXPECT_EQ(messages(vpc1 + "/gatewarden.log"),
              (std::vector<std::string>{"first VPC", "**Error** in first VPC"}));
    EXPECT_EQ(messages(vpc2 + "/gatewarden.log"), (std::vector<std::string>{"second VPC"}));
    EXPECT_EQ(messages(runLog()),
              (std::vector<std::string>{"before any VPC", "first VPC", "**Error** in first VPC",
                                        "second VPC"}));
    // The error before the later reconfigurations still fails the run.
    EXPECT_EQ(gatewarden::core::RunExitStatus().getStatus(), 40);
    const Json& handlers =
        gatewarden::core::logsetup::logging_config()["loggers"]["gatewarden"]["handlers"];
    // Three calls added three entries to the three there before. The handler itself exists once,
    // under "logPerVpc", and only its file name changes, so the repeated names do not repeat the
    // records.
    EXPECT_EQ(handlers.size(), 6u);  // the name is appended on every call
    EXPECT_EQ(gatewarden::core::logsetup::logging_config()["handlers"]["logPerVpc"]["filename"],
              vpc2 + "/gatewarden.log");
}

// Nothing has set the log location in this test, so the DETAIL level does not exist yet and the
// call throws.
TEST_F(LogFilesTest, PerVpcLogNeedsTheDetailLevel) {
    EXPECT_THROW(Common::initLogPerVpc(path("vpc")), gatewarden::AttributeError);
}

TEST_F(LogFilesTest, BannersReachTheConsoleTheRunLogAndThePerVpcLog) {
    initRun();
    const std::string vpc = path("backups/ngw/1/vpc-1");
    // The banner is logged after the per-VPC log is in place, so the same seven records have to
    // arrive in all three outputs.
    const std::string shown = console([&] {
        Common::initLogPerVpc(vpc);
        Common::logOperation("delete_ngws_release_eips.Manager.execute");
    });
    const std::string rule(45, '-');
    const std::vector<std::string> lines = {
        "", rule, "", "delete_ngws_release_eips.Manager.execute", "", rule, ""};
    std::string console_text;
    for (const auto& line : lines) {
        console_text += line + "\n";
    }
    EXPECT_EQ(shown, console_text);
    // In the files an empty record is a line holding the time stamp and a blank.
    EXPECT_EQ(messages(runLog()), lines);
    EXPECT_EQ(messages(vpc + "/gatewarden.log"), lines);
    const std::string text = read(runLog());
    // A stamp such as "2024-01-01 00:00:00,000" has 23 characters, and the blank after it makes
    // 24.
    EXPECT_EQ(text.substr(0, text.find('\n')).size(), 24u) << text;
}
