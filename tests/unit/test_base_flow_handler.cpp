// The workflow registry and the two S3 actions every workflow inherits.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/errors.hpp"
#include "base/logging.hpp"
#include "commands/base_flow_handler.hpp"
#include "core/Globals.hpp"
#include "lib/s3.hpp"
#include "support/fake_aws.hpp"
#include "support/temp_folder.hpp"

namespace gatewarden::commands {
namespace {

namespace stdfs = std::filesystem;

// The smallest workflow that can be instantiated: execute, revert and cleanup do nothing, so
// whatever a test sees in the log, the bucket or the folder comes from the inherited code.
class ProbeFlow : public BaseFlowHandler {
  public:
    void execute(const Json&) override {}
    void revert(const Json&) override {}
    void cleanup(const Json&) override {}
    std::string modulePath() const override { return "gatewarden.commands.probe_flow"; }
};
// Placed at namespace scope, so the entry is in the registry before the first test body runs; the
// test below looks it up without registering it.
GATEWARDEN_REGISTER_WORKFLOW(ProbeFlow, "gatewarden.commands.probe_flow");

// A second type, for entries that tests register by hand.
class OtherFlow : public ProbeFlow {};

TEST(WorkflowRegistry, RegistersUnderTheLastComponentOfTheModule) {
    ASSERT_TRUE(BaseFlowHandler::map().contains("probe_flow"));
    // The cast gives null for an object of an unrelated type, so this proves what is stored under
    // the key and not just that the key exists.
    EXPECT_NE(dynamic_cast<ProbeFlow*>(BaseFlowHandler::map().at("probe_flow").get()), nullptr);
    EXPECT_FALSE(BaseFlowHandler::map().contains("base_flow_handler"));

    // The id is the text after the last dot. A name without a dot is its own id, and "a.b." ends
    // in a dot, which leaves the empty id.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"gatewarden.commands.keep_one_ngw_per_az", "keep_one_ngw_per_az"},
        {"flat_module", "flat_module"},
        {"a.b.", ""},
    };
    for (const auto& [module, id] : cases) {
        const auto flow = std::make_shared<OtherFlow>();
        BaseFlowHandler::register_workflow(module, flow);
        EXPECT_EQ(BaseFlowHandler::map().at(id), flow) << module;
        // The registry is shared by the whole process, so an entry left here would be visible to
        // later tests.
        BaseFlowHandler::map().erase(id);
    }
}

// Registering an id twice is no error: the second object takes the slot. The comparison is by
// pointer, so an equal but different object would fail.
TEST(WorkflowRegistry, ALaterRegistrationReplacesTheEarlier) {
    const auto first = std::make_shared<ProbeFlow>();
    const auto second = std::make_shared<OtherFlow>();
    BaseFlowHandler::register_workflow("gatewarden.commands.twice", first);
    BaseFlowHandler::register_workflow("gatewarden.commands.twice", second);
    EXPECT_EQ(BaseFlowHandler::map().at("twice"), second);
    BaseFlowHandler::map().erase("twice");
}

// Flattens each record to "logger LEVEL message", so a test can compare logger, level and text in
// one string.
class RecordingHandler : public logging::Handler {
  public:
    void emit(const logging::LogRecord& record) override {
        records.push_back(record.name + " " + record.levelname + " " + record.message);
    }
    std::vector<std::string> records;
};

// Runs the S3 actions against an in-memory client and a temporary folder. The logger, the globals
// and the client source are process-wide, so they are reset or put back around each test.
class S3ActionsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        logging::resetForTests();
        core::Globals::reset();
        base = testing_support::makeTempFolder("gw-flow");
        s3 = std::make_shared<testing::FakeS3Client>();
        // Has to come before the assignment below, or TearDown would restore the fake source.
        saved_source = BaseFlowHandler::s3ClientSource();
        // The lambda captures this fixture, so it must not outlive it; TearDown replaces it before
        // the fixture is destroyed.
        BaseFlowHandler::s3ClientSource() = [this](const Json&) {
            ++clients_made;
            return std::static_pointer_cast<aws::S3Client>(s3);
        };
        records = std::make_shared<RecordingHandler>();
        // Attached to the parent logger, which also receives what
        // "gatewarden.commands.base_flow_handler" logs.
        logging::getLogger("gatewarden").addHandler(records);
        logging::getLogger("gatewarden").setLevel(logging::INFO);
    }
    void TearDown() override {
        BaseFlowHandler::s3ClientSource() = saved_source;
        lib::s3::stopMirrorsForTests();
        logging::resetForTests();
        core::Globals::reset();
        stdfs::remove_all(base);
    }

    // The S3 prefix and the folder below backup_folder both come out as
    // ngw_backup_dir/aws_account_id/vpc_id, here ngw/111122223333/vpc-1. Only the id varies, so
    // that a test can pass one that is refused.
    Json config(const Json& id = "replace_ngw_retain_eip_no_tmp_ngw") const {
        return {{"id", id},
                {"workflow_account", nullptr},
                {"vpc",
                 {{"vpc_id", "vpc-1"},
                  {"aws_account_id", "111122223333"},
                  {"role_name", "migration"},
                  {"region", "us-east-1"}}},
                {"controller", {{"aws_account_name", nullptr}}},
                {"backup",
                 {{"backup_folder", base.string()},
                  {"s3_bucket", "backups"},
                  {"ngw_backup_dir", "ngw"}}},
                {"test", Json::object()}};
    }
    // A reference into the fake, for seeding and checking objects in place. The name must match
    // s3_bucket in config().
    std::map<std::string, std::string>& bucket() { return s3->buckets()["backups"]; }
    const std::vector<std::string>& lines() const { return records->records; }

    stdfs::path base;
    std::shared_ptr<testing::FakeS3Client> s3;
    BaseFlowHandler::S3ClientSource saved_source;
    // Counts requests for a client, which shows whether an action got that far.
    int clients_made = 0;
    std::shared_ptr<RecordingHandler> records;
    ProbeFlow flow;
};

TEST_F(S3ActionsTest, ClearS3LogsItsLineAndDeletesTheFolderOnly) {
    bucket()["ngw/111122223333/vpc-1/memento.json"] = "x";
    bucket()["ngw/111122223333/vpc-1/rt/s1/rtb-1.txt"] = "x";
    // "vpc-12" begins with "vpc-1", so a delete by bare prefix, without the closing slash, would
    // take this object too.
    bucket()["ngw/111122223333/vpc-12/memento.json"] = "sibling";
    flow.clear_s3(config());
    EXPECT_EQ(lines(), std::vector<std::string>{"gatewarden.commands.base_flow_handler INFO "
                                                "- Clear S3 backups/ngw/111122223333/vpc-1"});
    EXPECT_EQ(
        bucket(),
        (std::map<std::string, std::string>{{"ngw/111122223333/vpc-12/memento.json", "sibling"}}));
}

TEST_F(S3ActionsTest, ClearS3InADryRunLogsItsLineAndDeletesNothing) {
    core::Globals::dry_run = true;
    bucket()["ngw/111122223333/vpc-1/memento.json"] = "x";
    flow.clear_s3(config());
    EXPECT_EQ(lines().size(), 1u);
    EXPECT_EQ(bucket().size(), 1u);
    // The object count alone would miss a write that happens to change nothing.
    EXPECT_EQ(s3->writeCalls(), 0u);
}

TEST_F(S3ActionsTest, ClearS3FailuresBeforeTheClientLeaveNoClearLine) {
    // A refused configuration names what is refused, in the run log too.
    EXPECT_ANY_THROW(flow.clear_s3(config("no_such_id")));
    // The configuration is checked first, so a refused one never asks for a client.
    EXPECT_EQ(clients_made, 0);
    ASSERT_FALSE(lines().empty());
    EXPECT_TRUE(lines().front().starts_with(
        "gatewarden.commands.base_flow_handler ERROR **Error** Invalid config no_such_id"))
        << lines().front();
    // Drops the error line of the first case, so the last check sees only what the second call
    // logs.
    records->records.clear();
    BaseFlowHandler::s3ClientSource() = [](const Json&) -> std::shared_ptr<aws::S3Client> {
        throw aws::CredentialsError("no credentials");
    };
    EXPECT_THROW(flow.clear_s3(config()), aws::CredentialsError);
    // The "Clear S3" line appears only once a client exists; a log without it means that nothing
    // was attempted.
    EXPECT_TRUE(lines().empty());
}

TEST_F(S3ActionsTest, S3DownloadFetchesTheFolderAndLogsNothing) {
    bucket()["ngw/111122223333/vpc-1/history.json"] = "{}";
    bucket()["ngw/111122223333/vpc-1/rt/rtb-1.txt"] = "{}";
    flow.s3_download(config());
    // Keys keep their path below backup_folder, including the nested rt folder, which the download
    // has to create.
    const stdfs::path folder = base / "ngw" / "111122223333" / "vpc-1";
    EXPECT_TRUE(stdfs::is_regular_file(folder / "history.json"));
    EXPECT_TRUE(stdfs::is_regular_file(folder / "rt" / "rtb-1.txt"));
    EXPECT_TRUE(lines().empty());
    EXPECT_EQ(clients_made, 1);
}

}  // namespace
}  // namespace gatewarden::commands
