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

// Each entry takes the NAT gateway of its subnet on its own Elastic IP: two
// NAT gateways of one subnet stay two entries, and a NAT gateway on another
// address is not the recorded one.
TEST_F(WorkflowSupportTest, RecordedListTakesTheNatGatewaysOnItsAddressesInItsSubnets) {
    const auto s1 = ec2->addSubnet("vpc-1", "10.0.1.0/24", "us-east-1a");
    const auto s2 = ec2->addSubnet("vpc-1", "10.0.2.0/24", "us-east-1b");
    const auto s3 = ec2->addSubnet("vpc-1", "10.0.3.0/24", "us-east-1c");
    const auto a = ec2->addNatGateway(s1, ec2->addAddress("3.3.3.1"));
    const auto b = ec2->addNatGateway(s1, ec2->addAddress("3.3.3.2"));
    ec2->addNatGateway(s2, ec2->addAddress("3.3.3.5"));
    ec2->addNatGateway(s3, ec2->addAddress("3.3.3.3"), "pending");
    CommandHistory::init(dir, "vpc-1");
    const Json recorded = Json::array({
        {{"ngw_id", "nat-old1"}, {"subnet_id", s1}, {"eip", "3.3.3.2"}},
        {{"ngw_id", "nat-old2"}, {"subnet_id", s1}, {"eip", "3.3.3.1"}},
        {{"ngw_id", "nat-old3"}, {"subnet_id", s2}, {"eip", "9.9.9.8"}},
        {{"ngw_id", "nat-old4"}, {"subnet_id", s3}, {"eip", "3.3.3.3"}},
    });
    CommandHistory::log_discover_ngw_cmd(recorded);

    const Json refreshed = get_ngw_infos(*ec2, "vpc-1", kLog);
    ASSERT_EQ(refreshed.size(), 4u);
    EXPECT_EQ(refreshed[0]["ngw_id"], b);
    EXPECT_EQ(refreshed[1]["ngw_id"], a);
    EXPECT_EQ(refreshed[1]["eip"], "3.3.3.1");
    EXPECT_EQ(refreshed[2], recorded[2]) << "another address is another NAT gateway";
    EXPECT_EQ(refreshed[3], recorded[3]) << "only available ones count";
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "INFO   NAT gateway not found in vpc-1/" + s2 + " with 9.9.9.8",
                           "INFO   No Ngw found in vpc-1::" + s2,
                           "INFO   NAT gateway not found in vpc-1/" + s3 + " with 3.3.3.3",
                           "INFO   No Ngw found in vpc-1::" + s3}));
    EXPECT_EQ(ec2->calls("DescribeNatGateways").size(), 4u);
    // Nothing is written back.
    EXPECT_EQ(CommandHistory::get_discovered_ngws(), recorded);

    ec2->clearJournal();
    CommandHistory::log_discover_ngw_cmd(Json::array());
    EXPECT_EQ(get_ngw_infos(*ec2, "vpc-1", kLog), Json::array());
    EXPECT_TRUE(ec2->calls().empty());
}

// An entry without an Elastic IP takes its subnet's NAT gateway when there
// is one only; of several, the refresh cannot tell which, and says so.
TEST_F(WorkflowSupportTest, AnEntryWithoutAnAddressIsPlacedOnlyWhenItsSubnetHasOneNatGateway) {
    const auto s1 = ec2->addSubnet("vpc-1", "10.0.1.0/24", "us-east-1a");
    const auto s2 = ec2->addSubnet("vpc-1", "10.0.2.0/24", "us-east-1b");
    const auto only = ec2->addNatGateway(s1, ec2->addAddress("3.3.3.1"));
    ec2->addNatGateway(s2, ec2->addAddress("3.3.3.2"));
    ec2->addNatGateway(s2, ec2->addAddress("3.3.3.3"));
    const Json alone = {{"ngw_id", "nat-old1"}, {"subnet_id", s1}, {"eip", nullptr}};
    EXPECT_EQ(at(ngw_of_entry(*ec2, alone, "vpc-1", kLog), "NatGatewayId"), only);
    const Json two = {{"ngw_id", "nat-old2"}, {"subnet_id", s2}, {"eip", ""}};
    try {
        ngw_of_entry(*ec2, two, "vpc-1", kLog);
        FAIL() << "placed";
    } catch (const Error& error) {
        EXPECT_EQ(std::string(error.what()), "cannot tell which of the 2 NAT gateways of " + s2 +
                                                 " is nat-old2: its record holds no Elastic IP");
    }
}

}  // namespace
}  // namespace gatewarden::commands::workflow_support
