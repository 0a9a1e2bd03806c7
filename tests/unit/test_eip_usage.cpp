// Common::checkEipUsage: the Elastic IP quota check before spoke gateways.
#include <gtest/gtest.h>

#include "lib/utillib.hpp"
#include "support/fake_aws.hpp"
#include "support/log_capture.hpp"

using namespace gatewarden;
using gatewarden::testing::FakeServiceClient;
using gatewarden::testing::LogCapture;
using lib::utillib::Common;

namespace {

// Wraps one value in the nesting of a DescribeAccountAttributes reply. The value is a Json because
// the quota arrives as text, which the cases vary.
Json attributes(const Json& value) {
    return {{"AccountAttributes",
             {{{"AttributeName", "vpc-max-elastic-ips"},
               {"AttributeValues", {{{"AttributeValue", value}}}}}}}};
}

Json addresses(int count) {
    Json list = Json::array();
    for (int i = 0; i < count; ++i) {
        // Allocated and associated with nothing: still in use for the quota.
        list.push_back({{"PublicIp", "3.3.3." + std::to_string(i)}, {"Domain", "vpc"}});
    }
    return {{"Addresses", list}};
}

}  // namespace

// The rule is that limit minus in use must be at least what is required; otherwise one ERROR line
// is logged and SystemExit is raised with status 1.
TEST(CheckEipUsage, LimitInUseAndRequired) {
    struct Case {
        const char* name;
        Json reply;
        int in_use;
        std::int64_t required;
        std::string limit;
        std::optional<std::string> error;  // the ERROR line when the run ends
    };
    // With limit 5 and 3 in use, 2 are left: requiring 2 passes and requiring 3 fails. The
    // comparison holds below zero too, so limit 0 with 2 in use leaves -2 and fails even when 0
    // are required. A missing or unreadable limit counts as 0, while the text " 1_0 " is read as
    // 10 and leaves 1 with 9 in use.
    const std::vector<Case> cases{
        {"room left", attributes("5"), 3, 2, "5", std::nullopt},
        {"one short", attributes("5"), 3, 3, "5",
         "  **Error** only 2 EIP(s) left, require 3 EIP(s)"},
        {"no attributes, none needed",
         {{"AccountAttributes", Json::array()}},
         0,
         0,
         "0",
         std::nullopt},
        {"no attributes, one needed",
         {{"AccountAttributes", Json::array()}},
         0,
         1,
         "0",
         "  **Error** only 0 EIP(s) left, require 1 EIP(s)"},
        {"limit 0, two in use", attributes("0"), 2, 1, "0",
         "  **Error** only -2 EIP(s) left, require 1 EIP(s)"},
        {"limit 0, two in use, none needed", attributes("0"), 2, 0, "0",
         "  **Error** only -2 EIP(s) left, require 0 EIP(s)"},
        {"nothing required", attributes("2"), 2, 0, "2", std::nullopt},
        {"limit given as padded text", attributes(" 1_0 "), 9, 1, "10", std::nullopt},
        {"limit not a number", attributes("many"), 0, 1, "0",
         "  **Error** only 0 EIP(s) left, require 1 EIP(s)"},
        {"no values",
         {{"AccountAttributes", {{{"AttributeName", "x"}}}}},
         1,
         0,
         "0",
         "  **Error** only -1 EIP(s) left, require 0 EIP(s)"},
    };
    for (const auto& c : cases) {
        LogCapture log("gatewarden.lib.utillib");
        FakeServiceClient ec2;
        ec2.reply("DescribeAccountAttributes", c.reply);
        ec2.reply("DescribeAddresses", addresses(c.in_use));
        // Keeps -1 when checkEipUsage returns normally, so it can't be confused with an exit
        // status of 0.
        int status = -1;
        try {
            Common::checkEipUsage(ec2, c.required);
        } catch (const SystemExit& exit) {
            status = exit.status;
        }
        // The four INFO lines (level 20) come before the verdict, so the figures are in the log
        // even when the run ends with the ERROR line (level 40).
        std::vector<LogCapture::Entry> expected{
            {20, "- Check EIP usage"},
            {20, "  EIP limit:    " + c.limit},
            {20, "  EIP in use:   " + std::to_string(c.in_use)},
            {20, "  EIP required: " + std::to_string(c.required)}};
        if (c.error) {
            expected.push_back({40, *c.error});
        }
        EXPECT_EQ(log.entries(), expected) << c.name;
        EXPECT_EQ(status, c.error ? 1 : -1) << c.name;
        // Both calls are made in each case, even when nothing is required. The addresses are
        // requested without a filter, so unassociated ones count as well.
        ASSERT_EQ(ec2.calls().size(), 2u);
        EXPECT_EQ(ec2.calls()[0].params, Json({{"AttributeNames", {"vpc-max-elastic-ips"}}}));
        EXPECT_EQ(ec2.calls()[1].params, Json::object());
    }
}

// A failed call isn't treated like an empty reply with limit 0: the ClientError passes through,
// and no figures are logged.
TEST(CheckEipUsage, FailedCallReachesTheCaller) {
    LogCapture log("gatewarden.lib.utillib");
    FakeServiceClient ec2;
    ec2.fail("DescribeAccountAttributes", "UnauthorizedOperation", "denied", 403);
    EXPECT_THROW(Common::checkEipUsage(ec2, 1), aws::ClientError);
    EXPECT_EQ(log.messages(), std::vector<std::string>{"- Check EIP usage"});
}
