// The NAT gateway library against the in-process EC2 fake.
#include <gtest/gtest.h>

#include "base/errors.hpp"
#include "lib/ngw.hpp"
#include "support/fake_aws.hpp"

namespace gatewarden::lib::ngw {
namespace {

using testing::FakeServiceClient;

Json description(const std::string& id, const std::string& subnet, const std::string& ip) {
    return Json{{"NatGatewayId", id},
                {"SubnetId", subnet},
                {"NatGatewayAddresses",
                 Json::array({Json{{"AllocationId", "eipalloc-" + id}, {"PublicIp", ip}}})},
                {"State", "available"}};
}

// ---------------------------------------------------------------------------
// NgwInfo

TEST(NgwInfo, FromEc2DescriptionHoldsTheSourceAndEmptyFields) {
    auto source = std::make_shared<Json>(description("nat-1", "subnet-1", "1.1.1.1"));
    NgwInfo info(source);
    EXPECT_EQ(info.ngw, source);  // the same object
    EXPECT_EQ(info.ngw_id, "nat-1");
    EXPECT_EQ(info.subnet_id, "subnet-1");
    EXPECT_EQ(info.addresses, at(*source, "NatGatewayAddresses"));
    for (const Json* field :
         {&info.subnet_cidr, &info.gw_sizing, &info.initial_gw_sizing, &info.az}) {
        EXPECT_TRUE(field->is_null());
    }
    EXPECT_TRUE(info.bps.is_number_float());
    EXPECT_EQ(info.bps.get<double>(), 0.0);
    EXPECT_EQ(info.target_spoke, nullptr);
    EXPECT_EQ(ngw_info_eip(info), "1.1.1.1");
}

TEST(NgwInfo, FromRebuiltEntryKeepsItsValuesAndIgnoresTargetSpoke) {
    Json entry = {{"ngw_id", "nat-2"}, {"subnet_id", "subnet-2"}, {"subnet_cidr", "10.0.2.0/24"},
                  {"eip", "2.2.2.2"},  {"size", "t3.small"},      {"initial_size", "t3.large"},
                  {"bps", 1234.5},     {"az", "us-east-1b"},      {"target_spoke", nullptr}};
    Json source = ngw_source_from_entry(entry);
    source["target_spoke"] = entry;  // never read by the record
    NgwInfo info(source);
    EXPECT_EQ(info.gw_sizing, "t3.small");
    EXPECT_EQ(info.initial_gw_sizing, "t3.large");
    EXPECT_EQ(info.bps, 1234.5);
    EXPECT_EQ(info.subnet_cidr, "10.0.2.0/24");
    EXPECT_EQ(info.az, "us-east-1b");
    EXPECT_EQ(info.target_spoke, nullptr);
    // And back to the same entry.
    EXPECT_EQ(ngw_info_to_entry(info), entry);
}

TEST(NgwInfo, MissingRequiredKeyNamesIt) {
    for (const char* key : {"NatGatewayId", "SubnetId", "NatGatewayAddresses"}) {
        Json source = description("nat-1", "subnet-1", "1.1.1.1");
        source.erase(key);
        try {
            NgwInfo info(source);
            ADD_FAILURE() << "no error for a missing " << key;
        } catch (const KeyError& error) {
            EXPECT_EQ(error.key(), key);
        }
    }
}

TEST(NgwInfo, EntryCarriesTheLinkedPlannedRecord) {
    auto real = std::make_shared<NgwInfo>(description("nat-3", "subnet-3", "3.3.3.3"));
    auto planned = std::make_shared<NgwInfo>(Json{{"NatGatewayId", "nat-virtual-1"},
                                                  {"SubnetId", "subnet-9"},
                                                  {"NatGatewayAddresses", Json::array()},
                                                  {"subnet_cidr", "10.0.9.0/24"},
                                                  {"gw_sizing", "t3.medium"},
                                                  {"initial_gw_sizing", "t3.medium"}});
    real->setTargetSpoke(planned);
    EXPECT_EQ(real->target_spoke, planned);
    const Json entry = ngw_info_to_entry(*real);
    EXPECT_EQ(at(entry, "eip"), "3.3.3.3");
    const Json& target = at(entry, "target_spoke");
    EXPECT_EQ(at(target, "ngw_id"), "nat-virtual-1");
    EXPECT_TRUE(at(target, "eip").is_null());  // no address
    EXPECT_EQ(at(target, "size"), "t3.medium");
    EXPECT_TRUE(at(target, "target_spoke").is_null());
}

TEST(NgwInfo, SourceFromEntryNamesAMissingKey) {
    Json entry = {{"ngw_id", "nat-2"}, {"subnet_id", "subnet-2"}};
    EXPECT_THROW(ngw_source_from_entry(entry), KeyError);
}

// ---------------------------------------------------------------------------
// extract_ngw_infos

struct SubnetFake : FakeServiceClient {
    SubnetFake() {
        on("DescribeSubnets", [](const Json& params) {
            Json subnets = Json::array();
            for (const auto& id : at(params, "SubnetIds")) {
                const std::string text = id.get<std::string>();
                subnets.push_back({{"SubnetId", text},
                                   {"CidrBlock", "10.0." + text.substr(7) + ".0/24"},
                                   {"AvailabilityZone", "zone-" + text.substr(7)}});
            }
            return Json{{"Subnets", subnets}};
        });
    }
};

TEST(ExtractNgwInfos, GroupsBySubnetInOneRequest) {
    SubnetFake ec2;
    Json ngws = Json::array({description("g1", "subnet-1", "1.1.1.1"),
                             description("g2", "subnet-2", "2.2.2.2"),
                             description("g3", "subnet-1", "3.3.3.3")});
    ngws[0]["az"] = "stale-zone";  // EC2's zone wins
    const Json before = ngws;

    NgwInfos infos = extract_ngw_infos(ec2, ngws);

    ASSERT_EQ(ec2.calls().size(), 1u);
    EXPECT_EQ(ec2.calls()[0].operation, "DescribeSubnets");
    EXPECT_EQ(ec2.calls()[0].params, (Json{{"SubnetIds", {"subnet-1", "subnet-2"}}}));
    ASSERT_EQ(infos.size(), 3u);
    EXPECT_EQ(infos[0]->ngw_id, "g1");
    EXPECT_EQ(infos[1]->ngw_id, "g3");
    EXPECT_EQ(infos[2]->ngw_id, "g2");
    EXPECT_EQ(infos[0]->subnet_cidr, "10.0.1.0/24");
    EXPECT_EQ(infos[1]->subnet_cidr, "10.0.1.0/24");
    EXPECT_EQ(infos[0]->az, "zone-1");
    EXPECT_EQ(infos[2]->az, "zone-2");
    EXPECT_EQ(ngws, before);  // the input list is not changed
}

TEST(ExtractNgwInfos, EmptyListMakesNoRequest) {
    SubnetFake ec2;
    EXPECT_TRUE(extract_ngw_infos(ec2, Json::array()).empty());
    EXPECT_TRUE(ec2.calls().empty());
}

TEST(ExtractNgwInfos, MissingSubnetFailsBeforeAnyRequest) {
    SubnetFake ec2;
    Json bad = description("g1", "subnet-1", "1.1.1.1");
    bad.erase("SubnetId");
    EXPECT_THROW(
        extract_ngw_infos(ec2, Json::array({description("g0", "subnet-0", "0.0.0.1"), bad})),
        KeyError);
    EXPECT_TRUE(ec2.calls().empty());
}

TEST(ExtractNgwInfos, SubnetErrorReachesTheCaller) {
    FakeServiceClient ec2;
    ec2.fail("DescribeSubnets", "InvalidSubnetID.NotFound",
             "The subnet ID 'subnet-1' does not exist");
    EXPECT_THROW(extract_ngw_infos(ec2, Json::array({description("g1", "subnet-1", "1.1.1.1")})),
                 aws::ClientError);
}

}  // namespace
}  // namespace gatewarden::lib::ngw
