// check_eips: every configured Elastic IP must exist and be free.
#include <gtest/gtest.h>

#include "lib/ip.hpp"
#include "support/fake_aws.hpp"
#include "support/log_capture.hpp"

using namespace gatewarden;
using gatewarden::testing::FakeServiceClient;
using gatewarden::testing::LogCapture;
using Entry = LogCapture::Entry;

namespace {

int run(FakeServiceClient& ec2, const std::vector<std::string>& eips) {
    try {
        lib::ip::check_eips(ec2, eips);
        return -1;  // returned
    } catch (const SystemExit& exit) {
        return exit.status;
    }
}

}  // namespace

TEST(CheckEips, ReportsEveryAddressInReplyOrder) {
    struct Case {
        const char* name;
        Json addresses;
        int status;
        std::vector<Entry> log;
    };
    const Json free1 = {{"PublicIp", "3.3.3.1"}, {"AllocationId", "eipalloc-1"}};
    const Json used = {{"PublicIp", "3.3.3.2"},
                       {"AllocationId", "eipalloc-2"},
                       {"AssociationId", "eipassoc-2"},
                       {"NetworkInterfaceId", "eni-2"}};
    // Association fields without an interface do not count.
    const Json free3 = {{"PublicIp", "3.3.3.3"}, {"AssociationId", "eipassoc-3"}};
    const std::vector<Case> cases{
        {"all free",
         {free1, free3},
         -1,
         {{20, "- Check EIP usage"},
          {20, "  3.3.3.1 is available."},
          {20, "  3.3.3.3 is available."},
          {20, "  Done"}}},
        {"second in use",
         {free1, used, free3},
         1,
         {{20, "- Check EIP usage"},
          {20, "  3.3.3.1 is available."},
          {40, "  **Error** 3.3.3.2 is used by eni-2"},
          {20, "  3.3.3.3 is available."}}},
    };
    for (const auto& c : cases) {
        LogCapture log("gatewarden.lib.ip");
        FakeServiceClient ec2;
        ec2.reply("DescribeAddresses", {{"Addresses", c.addresses}});
        EXPECT_EQ(run(ec2, {"3.3.3.1", "3.3.3.2", "3.3.3.3"}), c.status) << c.name;
        EXPECT_EQ(log.entries(), c.log) << c.name;
        ASSERT_EQ(ec2.calls().size(), 1u);
        EXPECT_EQ(ec2.calls()[0].params, Json({{"PublicIps", {"3.3.3.1", "3.3.3.2", "3.3.3.3"}}}));
    }
}

TEST(CheckEips, FailedLookupIsOneErrorLine) {
    LogCapture log("gatewarden.lib.ip");
    FakeServiceClient ec2;
    ec2.fail("DescribeAddresses", "InvalidAddress.NotFound", "Address '9.9.9.9' not found.");
    EXPECT_EQ(run(ec2, {"9.9.9.9"}), 1);
    EXPECT_EQ(log.entries(),
              (std::vector<Entry>{{20, "- Check EIP usage"},
                                  {40,
                                   "  **Error** An error occurred (InvalidAddress.NotFound) "
                                   "when calling the DescribeAddresses operation: Address "
                                   "'9.9.9.9' not found."}}));
}
