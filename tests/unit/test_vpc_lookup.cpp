// get_vpc: the VPC's description, or nothing after an error line.
#include <gtest/gtest.h>

#include "base/http.hpp"
#include "lib/aws.hpp"
#include "support/fake_aws.hpp"
#include "support/log_capture.hpp"

using namespace gatewarden;
using gatewarden::testing::FakeServiceClient;
using gatewarden::testing::LogCapture;
using Entry = LogCapture::Entry;

// Drives get_vpc through a table of scripted EC2 answers, one fresh fake client and log capture
// per case. Each case pins the returned value and the exact log entries together, so a failure
// must give both an empty result and its error line. The request itself is checked too: one call,
// filtered by the id passed in.
TEST(GetVpc, AnswersByStatusAndError) {
    const Json vpc = {{"VpcId", "vpc-1"},
                      {"CidrBlockAssociationSet", Json::array()},
                      {"Tags", {{{"Key", "Name"}, {"Value", "prod"}}}}};
    struct Case {
        const char* name;
        std::function<void(FakeServiceClient&)> setup;
        std::optional<Json> result;
        std::vector<Entry> log;
    };
    const std::vector<Case> cases{
        {"found",
         [&](auto& ec2) {
             // Two VPCs come back so that the case shows the first entry is returned, not the list
             // or the last one.
             ec2.reply("DescribeVpcs", {{"Vpcs", {vpc, {{"VpcId", "vpc-2"}}}},
                                        {"ResponseMetadata", {{"HTTPStatusCode", 200}}}});
         },
         vpc,
         {}},
        {"unknown id",
         [](auto& ec2) {
             ec2.fail("DescribeVpcs", "InvalidVpcID.NotFound", "The vpc ID 'vpc-1' does not exist");
         },
         std::nullopt,
         {{40,
           "**Error** An error occurred (InvalidVpcID.NotFound) when calling the DescribeVpcs "
           "operation: The vpc ID 'vpc-1' does not exist"}}},
        {"other success status",
         [&](auto& ec2) {
             // The reply holds a usable VPC, yet status 203 alone makes the result empty.
             ec2.reply("DescribeVpcs",
                       {{"Vpcs", {vpc}}, {"ResponseMetadata", {{"HTTPStatusCode", 203}}}});
         },
         std::nullopt,
         {{40, "**Error** 203"}}},
    };
    for (const auto& c : cases) {
        LogCapture log("gatewarden.lib.aws");
        FakeServiceClient ec2;
        c.setup(ec2);
        EXPECT_EQ(lib::aws::get_vpc(ec2, "vpc-1"), c.result) << c.name;
        EXPECT_EQ(log.entries(), c.log) << c.name;
        // Fatal, because the next line indexes the first call.
        ASSERT_EQ(ec2.calls().size(), 1u);
        EXPECT_EQ(ec2.calls()[0].params, Json({{"VpcIds", {"vpc-1"}}}));
    }
}

TEST(GetVpc, OtherFailuresReachTheCaller) {
    FakeServiceClient ec2;
    // The explicit return type is needed: a lambda that only throws would deduce void.
    ec2.on("DescribeVpcs", [](const Json&) -> Json {
        throw http::ConnectionError("Could not connect to the endpoint URL");
    });
    EXPECT_THROW(lib::aws::get_vpc(ec2, "vpc-1"), http::ConnectionError);
}
