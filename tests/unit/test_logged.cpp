// The logging wrapper of workflow actions: per-VPC log, banner, pass-through.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "base/errors.hpp"
#include "base/logging.hpp"
#include "commands/base_flow_handler.hpp"
#include "core/Globals.hpp"
#include "core/RunExitStatus.hpp"
#include "core/logsetup.hpp"
#include "lib/utillib.hpp"
#include "support/temp_folder.hpp"

namespace gatewarden::commands {
namespace {

namespace stdfs = std::filesystem;

// Its three actions do nothing because the tests hand logged() their own callable. Only
// modulePath() matters here: the expected banner is that path, then ".Manager." and the action
// name.
class NamedWorkflow : public BaseFlowHandler {
  public:
    explicit NamedWorkflow(std::string module) : module_(std::move(module)) {}
    void execute(const Json&) override {}
    void revert(const Json&) override {}
    void cleanup(const Json&) override {}
    std::string modulePath() const override { return module_; }

  private:
    std::string module_;
};

// The messages of a log file, without their time stamps.
std::vector<std::string> messages(const stdfs::path& file) {
    // A file that can't be opened gives an empty list rather than an error, so a missing log shows
    // up as a mismatch with the expected lines.
    std::ifstream in(file);
    std::vector<std::string> lines;
    // The trailing space belongs to the pattern, so a record with an empty message comes back as
    // "", which is what banner() expects for its blank lines.
    const std::regex stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} )");
    for (std::string line; std::getline(in, line);) {
        lines.push_back(std::regex_replace(line, stamp, ""));
    }
    return lines;
}

std::vector<std::string> banner(const std::string& text) {
    const std::string rule(45, '-');
    return {"", rule, "", text, "", rule, ""};
}

class LoggedTest : public ::testing::Test {
  protected:
    // The reset comes first so that a test doesn't inherit logging state, and base must be set
    // before startRunLogging(), because config() builds its paths from it.
    void SetUp() override {
        resetAll();
        base = testing_support::makeTempFolder("gw-logged");
        // Must match config(): backup_folder, ngw_backup_dir, aws_account_id and vpc_id, in that
        // order.
        vpc_folder = base / "ngw" / "111122223333" / "vpc-1";
        startRunLogging();
    }
    // As the entry point does before it dispatches an action.
    void startRunLogging() const { lib::utillib::Common::initLogLocation(config()); }
    void TearDown() override {
        resetAll();
        stdfs::remove_all(base);
    }
    // This state is process-wide and outlives a fixture object, so it is cleared both around each
    // test and between the rounds of a looped one.
    static void resetAll() {
        logging::resetForTests();
        core::logsetup::resetForTests();
        core::RunExitStatus::resetForTests();
        core::Globals::reset();
    }

    // The run log goes under base/run, apart from the per-VPC folder, so starting run logging
    // doesn't account for vpc_folder existing.
    Json config(const std::string& id = "keep_one_ngw_per_az") const {
        return {{"id", id},
                {"log_output_path", (base / "run").string()},
                {"workflow_account", nullptr},
                {"vpc", {{"vpc_id", "vpc-1"}, {"aws_account_id", "111122223333"}}},
                {"controller", {{"aws_account_name", "acct"}}},
                {"backup",
                 {{"backup_folder", base.string()},
                  {"s3_bucket", "backups"},
                  {"ngw_backup_dir", "ngw"}}},
                {"test", Json::object()}};
    }

    stdfs::path base;
    stdfs::path vpc_folder;
};

TEST_F(LoggedTest, TheBannerIsTheFirstRecordOfThePerVpcLog) {
    struct Case {
        std::string module;
        std::string action;
        std::string banner;
    };
    const std::vector<Case> cases = {
        {"gatewarden.commands.keep_one_ngw_per_az", "execute",
         "gatewarden.commands.keep_one_ngw_per_az.Manager.execute"},
        {"gatewarden.commands.replace_ngw_with_az_affinity", "revert",
         "gatewarden.commands.replace_ngw_with_az_affinity.Manager.revert"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.banner);
        // Both cases use the same account and VPC, hence the same log file. Without a reset and an
        // emptied folder, the second banner would no longer be the first record.
        resetAll();
        stdfs::remove_all(base);
        startRunLogging();
        const NamedWorkflow workflow(c.module);
        // Recorded inside the action, since a check after logged() returns could not tell whether
        // the folder was there before the action ran.
        bool folder_existed = false;
        logged(workflow, c.action, config(), [&] {
            folder_existed = stdfs::is_directory(vpc_folder);
            logger(c.module).warning("- the action's first line");
        });
        EXPECT_TRUE(folder_existed);
        std::vector<std::string> expected = banner(c.banner);
        expected.push_back("- the action's first line");
        // Comparing the whole file also rules out extra records: seven banner lines plus one from
        // the action make eight.
        EXPECT_EQ(messages(vpc_folder / "gatewarden.log"), expected);
    }
}

TEST_F(LoggedTest, ResultsAndArgumentsPassThroughUnchanged) {
    const NamedWorkflow workflow("gatewarden.commands.keep_one_ngw_per_az");
    const Json given = config();
    Json seen;
    const Json result = logged(workflow, "execute", given, [&] {
        seen = given;
        return Json{{"kept", {1, 2}}};
    });
    EXPECT_EQ(result, (Json{{"kept", {1, 2}}}));
    EXPECT_EQ(seen, config());

    // A reference stays a reference.
    int target = 0;
    // The explicit return type is needed: without it the lambda would return an int copy, and the
    // address check below would have nothing to prove.
    int& same = logged(workflow, "execute", given, [&]() -> int& { return target; });
    EXPECT_EQ(&same, &target);
}

TEST_F(LoggedTest, AnErrorOfTheActionReachesTheCallerAfterTheBanner) {
    const NamedWorkflow workflow("gatewarden.commands.prepare_ngw_az_affinity");
    EXPECT_THROW(logged(workflow, "execute", config("prepare_ngw_az_affinity"),
                        [] { throw CorvaneRollbackException("spoke gateway down"); }),
                 CorvaneRollbackException);
    EXPECT_TRUE(stdfs::is_directory(vpc_folder));
    // Exactly the seven banner lines: the exception itself adds no record to this file.
    EXPECT_EQ(messages(vpc_folder / "gatewarden.log"),
              banner("gatewarden.commands.prepare_ngw_az_affinity.Manager.execute"));
}

TEST_F(LoggedTest, WhenTheLogCannotBeOpenedTheActionDoesNotRun) {
    const NamedWorkflow workflow("gatewarden.commands.keep_one_ngw_per_az");
    // An unknown command id fails the shaping: nothing is logged or made.
    bool ran = false;
    EXPECT_ANY_THROW(logged(workflow, "execute", config("no_such_id"), [&] { ran = true; }));
    EXPECT_FALSE(ran);
    EXPECT_FALSE(stdfs::exists(vpc_folder));

    // A file where the folder should be.
    stdfs::create_directories(vpc_folder.parent_path());
    // The parent is created first because ofstream makes no directories. The temporary stream
    // closes at the end of this statement, so the file is in place before logged() runs.
    std::ofstream(vpc_folder) << "not a folder";
    // The same config succeeds in the other tests, so the blocked path is what makes this call
    // throw.
    EXPECT_ANY_THROW(logged(workflow, "execute", config(), [&] { ran = true; }));
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace gatewarden::commands
