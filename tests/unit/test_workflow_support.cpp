// What the workflows share: spoke count, command-count stop and the refresh
// of a recorded NAT gateway list. The steps and their rollback are the step
// runner's (test_step_runner.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/errors.hpp"
#include "commands/history.hpp"
#include "commands/workflow_support.hpp"
#include "core/Globals.hpp"
#include "support/ngwrt_fixture.hpp"

namespace gatewarden::commands::workflow_support {
namespace {

constexpr const char* kLog = "gatewarden.commands.support_test";

class WorkflowSupportTest : public testing::LibraryTest {};

TEST_F(WorkflowSupportTest, SpokeCountAndCommandCount) {
    EXPECT_EQ(numOfSpoke(2, 6), 6);
    EXPECT_EQ(numOfSpoke(2.0, 6), 6);
    EXPECT_EQ(numOfSpoke(1, 6), core::Globals::HS_LIMIT);
    EXPECT_EQ(numOfSpoke(0, 1), 1);
    EXPECT_EQ(numOfSpoke("2", 6), core::Globals::HS_LIMIT);

    struct Case {
        std::int64_t cmdcnt;
        std::size_t index;
        bool stops;
    };
    for (const Case c : {Case{-1, 100, false}, Case{0, 0, true}, Case{2, 1, false},
                         Case{2, 2, true}, Case{2, 3, true}}) {
        clearLines();
        core::Globals::cmdcnt = c.cmdcnt;
        EXPECT_EQ(stopsAtCommandCount(c.index, kLog), c.stops) << c.cmdcnt << " " << c.index;
        EXPECT_EQ(lines(), c.stops
                               ? std::vector<std::string>{"INFO - Terminate with command count " +
                                                          std::to_string(c.cmdcnt)}
                               : std::vector<std::string>{});
    }
}

TEST_F(WorkflowSupportTest, RecordedListTakesTheNatGatewaysNowInItsSubnets) {
    const auto s1 = ec2->addSubnet("vpc-1", "10.0.1.0/24", "us-east-1a");
    const auto s2 = ec2->addSubnet("vpc-1", "10.0.2.0/24", "us-east-1b");
    const auto s3 = ec2->addSubnet("vpc-1", "10.0.3.0/24", "us-east-1c");
    const auto first = ec2->addNatGateway(s1, ec2->addAddress("3.3.3.1"));
    ec2->addNatGateway(s1, ec2->addAddress("3.3.3.2"));
    ec2->addNatGateway(s3, ec2->addAddress("3.3.3.3"), "pending");
    CommandHistory::init(dir, "vpc-1");
    const Json recorded = Json::array({
        {{"ngw_id", "nat-old1"}, {"subnet_id", s1}, {"eip", "9.9.9.9"}},
        {{"ngw_id", "nat-old2"}, {"subnet_id", s2}, {"eip", "9.9.9.8"}},
        {{"ngw_id", "nat-old3"}, {"subnet_id", s3}, {"eip", "9.9.9.7"}},
    });
    CommandHistory::log_discover_ngw_cmd(recorded);

    const Json refreshed = get_ngw_infos(*ec2, "vpc-1", kLog);
    ASSERT_EQ(refreshed.size(), 3u);
    EXPECT_EQ(refreshed[0]["ngw_id"], first);
    EXPECT_EQ(refreshed[0]["eip"], "9.9.9.9");
    EXPECT_EQ(refreshed[1], recorded[1]);
    EXPECT_EQ(refreshed[2], recorded[2]);
    EXPECT_EQ(lines(), (std::vector<std::string>{"INFO   No Ngw found in vpc-1::" + s2,
                                                 "INFO   No Ngw found in vpc-1::" + s3}));
    EXPECT_EQ(ec2->calls("DescribeNatGateways").size(), 3u);
    // Nothing is written back.
    EXPECT_EQ(CommandHistory::get_discovered_ngws(), recorded);

    ec2->clearJournal();
    CommandHistory::log_discover_ngw_cmd(Json::array());
    EXPECT_EQ(get_ngw_infos(*ec2, "vpc-1", kLog), Json::array());
    EXPECT_TRUE(ec2->calls().empty());
}

}  // namespace
}  // namespace gatewarden::commands::workflow_support
