// The NAT gateway library against the in-process EC2 fake.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/pytext.hpp"
#include "commands/history.hpp"
#include "core/Globals.hpp"
#include "lib/ngw.hpp"
#include "support/fake_aws.hpp"
#include "support/ngwrt_fixture.hpp"

namespace gatewarden::lib::ngw {
namespace {

using core::Globals;
using testing::FakeServiceClient;
using testing::LibraryTest;
using Lines = std::vector<std::string>;

// Builds a gateway as EC2 describes it, with a single address whose allocation is derived from the
// id: "nat-1" gets "eipalloc-nat-1".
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
    // Passed as a shared pointer so that the identity check below can tell whether the record kept
    // this very object or a copy of it.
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
    // The type is checked apart from the value, since 0 and 0.0 compare equal: the field starts as
    // a float, not as null or an integer.
    EXPECT_TRUE(info.bps.is_number_float());
    EXPECT_EQ(info.bps.get<double>(), 0.0);
    EXPECT_EQ(info.target_spoke, nullptr);
    EXPECT_EQ(ngw_info_eip(info), "1.1.1.1");
}

TEST(NgwInfo, FromRebuiltEntryKeepsItsValuesAndIgnoresTargetSpoke) {
    Json entry = {{"ngw_id", "nat-2"}, {"subnet_id", "subnet-2"}, {"subnet_cidr", "10.0.2.0/24"},
                  {"eip", "2.2.2.2"},  {"size", "t3.small"},      {"initial_size", "t3.large"},
                  {"bps", 1234.5},     {"az", "us-east-1b"},      {"target_spoke", nullptr}};
    // The conversion renames fields on the way: "size" becomes gw_sizing and "initial_size"
    // becomes initial_gw_sizing. The comparison at the end shows that ngw_info_to_entry() reverses
    // this without loss.
    Json source = ngw_source_from_entry(entry);
    // Added after the conversion to prove that the constructor ignores the key. A link to a
    // planned record is made through setTargetSpoke() alone.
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
        // One key is removed at a time from an otherwise complete description, so the key named in
        // the error can only be the one taken away.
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
    // Links the existing gateway to the one planned in its place. The entry then nests the planned
    // record under "target_spoke", one level deep here because the planned record has no link
    // itself.
    real->setTargetSpoke(planned);
    EXPECT_EQ(real->target_spoke, planned);
    const Json entry = ngw_info_to_entry(*real);
    EXPECT_EQ(at(entry, "eip"), "3.3.3.3");
    const Json& target = at(entry, "target_spoke");
    EXPECT_EQ(at(target, "ngw_id"), "nat-virtual-1");
    // The planned gateway has an empty address list. Its address becomes null, where reading a
    // first element would fail.
    EXPECT_TRUE(at(target, "eip").is_null());  // no address
    EXPECT_EQ(at(target, "size"), "t3.medium");
    EXPECT_TRUE(at(target, "target_spoke").is_null());
}

TEST(NgwInfo, SourceFromEntryNamesAMissingKey) {
    // Holds the first two fields only; the conversion must raise for the rest and not fill them
    // with nulls.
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
    // Copied after the stale zone was planted, so the final comparison also shows that the zone is
    // corrected in the result and not in the caller's list.
    const Json before = ngws;

    NgwInfos infos = extract_ngw_infos(ec2, ngws);

    ASSERT_EQ(ec2.calls().size(), 1u);
    EXPECT_EQ(ec2.calls()[0].operation, "DescribeSubnets");
    // Three gateways lie in two subnets, and each subnet is asked for once, in order of first
    // appearance.
    EXPECT_EQ(ec2.calls()[0].params, (Json{{"SubnetIds", {"subnet-1", "subnet-2"}}}));
    ASSERT_EQ(infos.size(), 3u);
    // The result is ordered by subnet, not by input: g1 and g3 share subnet-1 and come first, then
    // g2 from subnet-2.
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
    // An empty id list must not be sent at all: for EC2, a describe call without ids means every
    // subnet.
    EXPECT_TRUE(ec2.calls().empty());
}

TEST(ExtractNgwInfos, MissingSubnetFailsBeforeAnyRequest) {
    SubnetFake ec2;
    // The faulty gateway is put second, behind a good one, so the empty journal shows that the
    // whole list is read before the one request goes out.
    Json bad = description("g1", "subnet-1", "1.1.1.1");
    bad.erase("SubnetId");
    EXPECT_THROW(
        extract_ngw_infos(ec2, Json::array({description("g0", "subnet-0", "0.0.0.1"), bad})),
        KeyError);
    EXPECT_TRUE(ec2.calls().empty());
}

TEST(ExtractNgwInfos, SubnetErrorReachesTheCaller) {
    FakeServiceClient ec2;
    // The refusal must come through as the ClientError it is. Swallowing it would yield records
    // without CIDR and zone.
    ec2.fail("DescribeSubnets", "InvalidSubnetID.NotFound",
             "The subnet ID 'subnet-1' does not exist");
    EXPECT_THROW(extract_ngw_infos(ec2, Json::array({description("g1", "subnet-1", "1.1.1.1")})),
                 aws::ClientError);
}

// ---------------------------------------------------------------------------
// Lookups

Json gateway(const std::string& id, Json addresses) {
    // Takes the address list as it is, so a test can build gateways with two addresses or none.
    return Json{{"NatGatewayId", id}, {"SubnetId", "subnet-1"}, {"NatGatewayAddresses", addresses}};
}

Json address(const std::string& ip) {
    return Json{{"PublicIp", ip}, {"PrivateIp", "10.0.0.9"}};
}

class Lookups : public LibraryTest {};

TEST_F(Lookups, GetNgwBySubnetMatchesTheFirstAddressOnly) {
    const Json a = gateway("nat-a", Json::array({address("1.1.1.1"), address("2.2.2.2")}));
    const Json b = gateway("nat-b", Json::array({address("2.2.2.2")}));
    const Json c = gateway("nat-c", Json::array({address("1.1.1.1")}));
    const Json blank = gateway("nat-blank", Json::array({address("")}));
    const Json bare = gateway("nat-bare", Json::array());
    struct Case {
        const char* name;
        Json reply;
        // Null asks for every gateway of the subnet, while any text, even an empty one, asks for
        // that address.
        Json eip;
        std::vector<std::string> expected;
        // The line is expected only when an address was asked for and nothing matched; an empty
        // subnet asked without an address logs nothing.
        bool not_found_line;
    };
    const std::vector<Case> cases = {
        {"no address given: every gateway",
         Json::array({a, b}),
         nullptr,
         {"nat-a", "nat-b"},
         false},
        {"no address given, none there", Json::array(), nullptr, {}, false},
        {"first address matches", Json::array({a, b}), "1.1.1.1", {"nat-a"}, false},
        {"second address does not count", Json::array({a}), "2.2.2.2", {}, true},
        {"second vs first address", Json::array({a, b}), "2.2.2.2", {"nat-b"}, false},
        {"two matches in reply order", Json::array({c, a}), "1.1.1.1", {"nat-c", "nat-a"}, false},
        {"empty text is an address like any other",
         Json::array({a, blank}),
         "",
         {"nat-blank"},
         false},
        {"empty text without such gateway", Json::array({a}), "", {}, true},
        {"empty address list stops the search", Json::array({a, bare, c}), "1.1.1.1", {}, true},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        FakeServiceClient client;
        // The fake returns the same reply whatever the filters, so the choice by address seen here
        // is made by the library.
        client.reply("DescribeNatGateways", Json{{"NatGateways", test.reply}});
        clearLines();
        const Json found = get_ngw_by_subnet(client, "subnet-1", "vpc-1", test.eip);
        std::vector<std::string> ids;
        for (const auto& ngw : found) {
            ids.push_back(ngw.at("NatGatewayId").get<std::string>());
        }
        EXPECT_EQ(ids, test.expected);
        ASSERT_EQ(client.calls().size(), 1u);
        // VPC, state and subnet are filtered by EC2. The address is absent from the request, even
        // when given, because it is compared afterwards in the reply.
        EXPECT_EQ(client.calls()[0].params,
                  (Json{{"Filter",
                         {{{"Name", "vpc-id"}, {"Values", {"vpc-1"}}},
                          {{"Name", "state"}, {"Values", {"available"}}},
                          {{"Name", "subnet-id"}, {"Values", {"subnet-1"}}}}}}));
        const Lines expected_lines =
            test.not_found_line
                ? Lines{"INFO   NAT gateway not found in vpc-1/subnet-1 with " + py_str(test.eip)}
                : Lines{};
        EXPECT_EQ(lines(), expected_lines);
    }
}

// A private NAT gateway has no Elastic IP and gives no internet egress: no
// lookup offers it, so no workflow moves routes to it, replaces or deletes it.
TEST_F(Lookups, PrivateGatewaysAreLeftOutOfEveryLookupWithAnAlert) {
    const std::string subnet = ec2->addSubnet("vpc-1", "10.0.1.0/24", "az-a");
    const std::string public_ngw = ec2->addNatGateway(subnet, ec2->addAddress("1.1.1.1"));
    const std::string private_ngw = ec2->addPrivateNatGateway(subnet);
    // Also one that says nothing of its kind but has no public address.
    const std::string unmarked = ec2->addPrivateNatGateway(subnet);
    // With the marker gone, only the missing public address can tell that this gateway is private.
    ec2->natGateway(unmarked).erase("ConnectivityType");

    EXPECT_EQ(ngw_ids_of(get_existing_ngws(*ec2, nullptr, "vpc-1")), Json::array({public_ngw}));
    // Both private gateways are named in a single alert, including the one recognised by its
    // missing address.
    EXPECT_EQ(lines(), Lines{"WARNING   **Alert** private NAT gateways left out (no Elastic IP, "
                             "no internet egress): ['" +
                             private_ngw + "', '" + unmarked + "']"});
    // Runs the subnet lookup both ways, as a private gateway could otherwise slip in when no
    // address narrows the result.
    for (const Json& eip : {Json(nullptr), Json("1.1.1.1")}) {
        SCOPED_TRACE(eip.dump());
        EXPECT_EQ(ngw_ids_of(get_ngw_by_subnet(*ec2, subnet, "vpc-1", eip)),
                  Json::array({public_ngw}));
    }
    const NgwInfos infos = get_ngw_infos(*ec2, "vpc-1");
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0]->ngw_id, public_ngw);
    EXPECT_TRUE(is_private_ngw(ec2->natGateway(private_ngw)));
    EXPECT_FALSE(is_private_ngw(ec2->natGateway(public_ngw)));
}

TEST_F(Lookups, GetExistingNgwsFiltersByTagWhenGiven) {
    const Json vpc_state = Json::array({{{"Name", "vpc-id"}, {"Values", {"vpc-1"}}},
                                        {{"Name", "state"}, {"Values", {"available"}}}});
    // Extends a copy of the basic filters, so the expected order is fixed too: VPC, state, then
    // the tag.
    Json with_tag = vpc_state;
    with_tag.push_back({{"Name", "tag:team"}, {"Values", {"net"}}});
    struct Case {
        Json tag;
        Json filters;
        Lines log;
    };
    // An empty object means the same as null: no tag filter and no log line. This matters for a
    // configuration that has the tag section but leaves it empty.
    const std::vector<Case> cases = {
        {nullptr, vpc_state, {}},
        {Json::object(), vpc_state, {}},
        {{{"key", "team"}, {"value", "net"}},
         with_tag,
         {"INFO   NAT gateway tag specified {'key': 'team', 'value': 'net'}"}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.tag.dump());
        FakeServiceClient client;
        client.reply("DescribeNatGateways", Json{{"NatGateways", Json::array()}});
        clearLines();
        EXPECT_EQ(get_existing_ngws(client, test.tag, "vpc-1"), Json::array());
        EXPECT_EQ(client.calls().at(0).params, (Json{{"Filter", test.filters}}));
        EXPECT_EQ(lines(), test.log);
    }
    // A tag without its value fails after the line, before the request.
    FakeServiceClient client;
    // A tag with a key alone is refused and not treated as "any value" or "no tag"; the latter
    // would widen the choice to every gateway of the VPC.
    EXPECT_THROW(get_existing_ngws(client, Json{{"key", "team"}}, "vpc-1"), KeyError);
    EXPECT_TRUE(client.calls().empty());
}

TEST_F(Lookups, ExistingAndSubnetLookupsSeeOnlyAvailableGateways) {
    const auto subnet = ec2->addSubnet("vpc-1", "10.0.1.0/24", "az-a");
    const auto other = ec2->addSubnet("vpc-2", "10.1.1.0/24", "az-a");
    const auto kept = ec2->addNatGateway(subnet, ec2->addAddress("1.1.1.1"));
    // These three each fail one condition: still pending, already deleted, or available in another
    // VPC.
    ec2->addNatGateway(subnet, ec2->addAddress("1.1.1.2"), "pending");
    ec2->addNatGateway(subnet, ec2->addAddress("1.1.1.3"), "deleted");
    ec2->addNatGateway(other, ec2->addAddress("1.1.1.4"));
    const Json existing = get_existing_ngws(*ec2, nullptr, "vpc-1");
    ASSERT_EQ(existing.size(), 1u);
    EXPECT_EQ(existing[0].at("NatGatewayId"), kept);
    EXPECT_EQ(get_ngw_by_subnet(*ec2, subnet, "vpc-1").size(), 1u);
}

TEST_F(Lookups, GetNgwInfosKeepsTheLaterGatewayOfASubnet) {
    const auto one = ec2->addSubnet("vpc-1", "10.0.1.0/24", "az-a");
    const auto two = ec2->addSubnet("vpc-1", "10.0.2.0/24", "az-b");
    ec2->addNatGateway(one, ec2->addAddress("1.1.1.1"));
    const auto only = ec2->addNatGateway(two, ec2->addAddress("2.2.2.2"));
    const auto later = ec2->addNatGateway(one, ec2->addAddress("3.3.3.3"));
    // Two gateways share subnet `one`, but the result has a single record per subnet, so the list
    // is shorter than the number of gateways.
    NgwInfos infos = get_ngw_infos(*ec2, "vpc-1");
    ASSERT_EQ(infos.size(), 2u);
    // The later gateway takes over the record of its subnet, and that subnet keeps its place ahead
    // of `two`.
    EXPECT_EQ(infos[0]->ngw_id, later);
    EXPECT_EQ(infos[0]->subnet_cidr, "10.0.1.0/24");
    // This lookup fills in the CIDR but leaves the zone null, unlike extract_ngw_infos(), which
    // sets both.
    EXPECT_TRUE(infos[0]->az.is_null());
    EXPECT_EQ(infos[1]->ngw_id, only);
}

TEST_F(Lookups, RefreshUpdatesEntriesInPlace) {
    const auto subnet_a = ec2->addSubnet("vpc-1", "10.0.1.0/24", "az-a");
    const auto subnet_b = ec2->addSubnet("vpc-1", "10.0.2.0/24", "az-b");
    const auto subnet_c = ec2->addSubnet("vpc-1", "10.0.3.0/24", "az-c");
    // The recorded gateway of subnet a was re-created on its address.
    const auto renewed = ec2->addNatGateway(subnet_a, ec2->addAddress("1.1.1.1"));
    ec2->addNatGateway(subnet_b, ec2->addAddress("9.9.9.9"));
    const auto any = ec2->addNatGateway(subnet_c, ec2->addAddress("3.3.3.3"));
    // Each row takes another path: a planned gateway that is passed over, a stale id on a known
    // address, an address that no gateway of the subnet holds, and a real id recorded without its
    // address.
    Json entries = Json::array({
        {{"ngw_id", "nat-virtual-1"}, {"subnet_id", subnet_b}, {"eip", nullptr}},
        {{"ngw_id", "nat-old"}, {"subnet_id", subnet_a}, {"eip", "1.1.1.1"}, {"size", "t3.small"}},
        {{"ngw_id", "nat-gone"}, {"subnet_id", subnet_b}, {"eip", "2.2.2.2"}},
        {{"ngw_id", "nat-any"}, {"subnet_id", subnet_c}, {"eip", nullptr}},
    });
    // Copied now because the refresh writes into `entries`; a reference would compare an entry
    // with itself.
    const Json planned = entries[0];
    const Json gone = entries[2];

    Json& result = NgwInfoManager().refresh_ngw_infos(*ec2, "vpc-1", entries);

    // The returned reference is the caller's own list, so keeping either of the two names works
    // the same.
    EXPECT_EQ(&result, &entries);
    EXPECT_EQ(entries[0], planned);
    // The address identifies the gateway and the id follows from it: "nat-old" is replaced by the
    // new id, "private_ip" is added, and "size", which EC2 knows nothing about, survives.
    EXPECT_EQ(
        entries[1],
        (Json{{"ngw_id", renewed},
              {"subnet_id", subnet_a},
              {"eip", "1.1.1.1"},
              {"size", "t3.small"},
              {"private_ip", ec2->natGateway(renewed)["NatGatewayAddresses"][0]["PrivateIp"]}}));
    // Without a match the entry keeps its old id and address; the log line is the only trace.
    EXPECT_EQ(entries[2], gone);
    EXPECT_EQ(entries[3].at("ngw_id"), any);
    EXPECT_EQ(entries[3].at("eip"), "3.3.3.3");
    EXPECT_EQ(lines(),
              Lines{"INFO   NAT gateway not found in vpc-1/" + subnet_b + " with 2.2.2.2"});
    // One lookup per real entry; none for the planned one.
    EXPECT_EQ(ec2->calls("DescribeNatGateways").size(), 3u);
}

TEST_F(Lookups, RefreshFailsOnAnEntryWithoutItsKeys) {
    // "eip" is missing here, which is not the same as the null used above: null means no address
    // is known, while a missing key is an error.
    Json entries = Json::array({{{"ngw_id", "nat-1"}, {"subnet_id", "subnet-1"}}});
    EXPECT_THROW(NgwInfoManager().refresh_ngw_infos(*ec2, "vpc-1", entries), KeyError);
}

// ---------------------------------------------------------------------------
// Creation, waits and deletion

class Changes : public LibraryTest {
  protected:
    // Starts from a subnet and an Elastic IP that no gateway uses yet. The base set-up has to run
    // first, as it provides `ec2`.
    void SetUp() override {
        LibraryTest::SetUp();
        subnet = ec2->addSubnet("vpc-1", "10.0.1.0/24", "az-a");
        allocation = ec2->addAddress("5.5.5.5");
    }
    std::string subnet;
    std::string allocation;
};

TEST_F(Changes, CreateSendsTagsOnlyWhenThereAreSome) {
    const Json two_tags =
        Json::array({{{"Key", "Name"}, {"Value", "egress"}}, {{"Key", "team"}, {"Value", "net"}}});
    for (const Json& tags : {Json::array(), two_tags}) {
        SCOPED_TRACE(tags.dump());
        // Journal and log lines add up over the loop, so both are emptied to let each pass count
        // its own single request.
        ec2->clearJournal();
        clearLines();
        const Json created = create_nat_gateway(*ec2, subnet, allocation, tags);
        const std::string id = created.at("NatGatewayId").get<std::string>();
        Json request = {{"SubnetId", subnet}, {"AllocationId", allocation}};
        // Without tags the tagging member is left out altogether; it is not sent with an empty
        // list.
        if (!tags.empty()) {
            request[aws::creation_tagging_member()] =
                Json::array({{{"ResourceType", "natgateway"}, {"Tags", tags}}});
        }
        ASSERT_EQ(ec2->calls("CreateNatGateway").size(), 1u);
        EXPECT_EQ(ec2->calls("CreateNatGateway")[0].params, request);
        ASSERT_EQ(ec2->waits().size(), 1u);
        EXPECT_EQ(ec2->waits()[0].waiter, "nat_gateway_available");
        EXPECT_EQ(ec2->waits()[0].params, (Json{{"NatGatewayIds", {id}}}));
        // The reply of the creation is handed back without a second lookup after the wait, so a
        // caller must not read the current state from it.
        EXPECT_EQ(created.at("State"), "pending");  // as the create call returned it
        EXPECT_EQ(lines(), (Lines{"INFO - Create NAT gateway", "INFO   Create NAT gateway " + id +
                                                                   " using " + allocation +
                                                                   " with IP 5.5.5.5"}));
        ec2->natGateway(id)["State"] = "deleted";  // frees the address for the next case
    }
}

TEST_F(Changes, CreateInADryRunOnlyLooksUpTheAddress) {
    Globals::dry_run = true;
    // There is no gateway to describe in a dry run, so the result is null and callers must not
    // read an id from it.
    EXPECT_TRUE(create_nat_gateway(*ec2, subnet, allocation, Json::array()).is_null());
    ASSERT_EQ(ec2->calls().size(), 1u);
    // The lookup only reads, so it is made in a dry run too, and a wrong allocation can show up
    // before the real run.
    EXPECT_EQ(ec2->calls()[0].operation, "DescribeAddresses");
    EXPECT_TRUE(ec2->waits().empty());
    EXPECT_EQ(lines(), Lines{"INFO - Create NAT gateway"});
}

TEST_F(Changes, CreateWithAnUnknownAllocationFailsWithoutALine) {
    EXPECT_THROW(create_nat_gateway(*ec2, subnet, "eipalloc-nope", Json::array()),
                 aws::ClientError);
    // The second line names the address, which comes from the lookup that failed, so only the
    // heading has been logged.
    EXPECT_EQ(lines(), Lines{"INFO - Create NAT gateway"});
}

TEST_F(Changes, AFailedWaitIsLoggedAndTheGatewayStillReturned) {
    ec2->failWaiter("nat_gateway_available",
                    "Waiter NatGatewayAvailable failed: Max attempts exceeded");
    ::testing::internal::CaptureStderr();
    // The failed wait does not throw. The gateway exists by then, and an exception would lose its
    // id for the caller.
    const Json created = create_nat_gateway(*ec2, subnet, allocation, Json::array());
    const std::string trace = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(created.at("SubnetId"), subnet);
    const Lines logged = lines();
    ASSERT_EQ(logged.size(), 3u);
    EXPECT_EQ(logged[2], "ERROR   Waiter NatGatewayAvailable failed: Max attempts exceeded");
    // The trace goes to standard error in addition to the ERROR line, which carries the message
    // alone.
    EXPECT_NE(trace.find("Max attempts exceeded"), std::string::npos) << trace;
}

TEST_F(Changes, DeleteNatGatewayWaitsUnlessInADryRun) {
    const auto id = ec2->addNatGateway(subnet, allocation);
    Globals::dry_run = true;
    delete_nat_gateway(*ec2, id, "5.5.5.5");
    // The guard looks up the routes in a dry run too; nothing is deleted.
    ASSERT_EQ(ec2->calls().size(), 1u);
    EXPECT_EQ(ec2->calls()[0].operation, "DescribeRouteTables");
    // Clears the recorded requests but not the log lines, which is why the heading is expected
    // twice at the end: once from the dry run, once from the real one.
    ec2->clearJournal();
    Globals::dry_run = false;
    delete_nat_gateway(*ec2, id, "5.5.5.5");
    EXPECT_EQ(ec2->natGateway(id)["State"], "deleted");
    ASSERT_EQ(ec2->waits().size(), 1u);
    EXPECT_EQ(ec2->waits()[0].waiter, "nat_gateway_deleted");
    EXPECT_EQ(lines(), (Lines{"INFO - Delete NAT gateway " + id + " with 5.5.5.5",
                              "INFO - Delete NAT gateway " + id + " with 5.5.5.5"}));
}

TEST_F(Changes, CleanupDeletesEveryAvailableGatewayOneAtATime) {
    std::vector<std::string> ids;
    for (const char* ip : {"1.0.0.1", "1.0.0.2", "1.0.0.3"}) {
        ids.push_back(ec2->addNatGateway(subnet, ec2->addAddress(ip)));
    }
    const auto pending = ec2->addNatGateway(subnet, ec2->addAddress("1.0.0.4"), "pending");
    CleanupNgwCmd cmd(ec2, nullptr, "vpc-1", "any-region");
    EXPECT_TRUE(cmd.execute().is_null());
    EXPECT_EQ(ec2->natGatewaysIn("deleted"), ids);
    // A pending gateway is not touched: the cleanup works from the lookup that returns available
    // gateways only.
    EXPECT_EQ(ec2->natGatewaysIn("pending"), std::vector<std::string>{pending});
    // Each deletion is awaited before the next one starts.
    std::vector<std::string> order;
    for (const auto& call : ec2->calls()) {
        if (call.operation == "DeleteNatGateway") {
            order.push_back(call.params.at("NatGatewayId").get<std::string>());
        }
    }
    // Requests are sent in the order of creation, and each has a wait of its own, so a failure
    // leaves the later gateways alone.
    EXPECT_EQ(order, ids);
    EXPECT_EQ(ec2->waits().size(), 3u);
    EXPECT_EQ(lines(),
              (Lines{"INFO - Delete NAT gateway " + ids[0], "INFO - Delete NAT gateway " + ids[1],
                     "INFO - Delete NAT gateway " + ids[2]}));
    // Undoing a cleanup creates nothing; it cannot be used to bring the gateways back.
    cmd.undo();
    EXPECT_EQ(ec2->calls("CreateNatGateway").size(), 0u);
}

TEST_F(Changes, DeleteAllStopsAtTheFailingGateway) {
    std::vector<std::string> ids;
    for (const char* ip : {"1.0.0.1", "1.0.0.2", "1.0.0.3"}) {
        ids.push_back(ec2->addNatGateway(subnet, ec2->addAddress(ip)));
    }
    // Replaces the fake's own deletion, so it has to set the state itself for the gateways that it
    // lets through.
    ec2->on("DeleteNatGateway", [&](const Json& params) -> Json {
        if (params.at("NatGatewayId") == ids[1]) {
            throw aws::ClientError("InternalError", "try again", "DeleteNatGateway", 500);
        }
        ec2->natGateway(params.at("NatGatewayId").get<std::string>())["State"] = "deleted";
        return Json::object();
    });
    EXPECT_THROW(delete_all_ngws(*ec2, nullptr, "vpc-1"), aws::ClientError);
    // The first deletion stands, the second failed, and the third was never requested: two
    // requests in all, the refused one included.
    EXPECT_EQ(ec2->natGatewaysIn("deleted"), std::vector<std::string>{ids[0]});
    EXPECT_EQ(ec2->natGatewaysIn("available"), (std::vector<std::string>{ids[1], ids[2]}));
    EXPECT_EQ(ec2->calls("DeleteNatGateway").size(), 2u);
}

TEST_F(Changes, DeleteAllInADryRunOnlyLogs) {
    const auto id = ec2->addNatGateway(subnet, allocation);
    Globals::dry_run = true;
    delete_all_ngws(*ec2, nullptr, "vpc-1");
    EXPECT_EQ(ec2->calls("DeleteNatGateway").size(), 0u);
    // The log names what a real run would delete, which is the purpose of the dry run here.
    EXPECT_EQ(lines(), Lines{"INFO - Delete NAT gateway " + id});
}

TEST_F(Changes, DeleteAllWithATagDeletesOnlyTaggedGateways) {
    const auto tagged = ec2->addNatGateway(subnet, allocation, "available",
                                           Json::array({{{"Key", "team"}, {"Value", "net"}}}));
    // Same key, other value: the filter has to compare both, or this gateway would be deleted as
    // well.
    ec2->addNatGateway(subnet, ec2->addAddress("1.0.0.9"), "available",
                       Json::array({{{"Key", "team"}, {"Value", "ops"}}}));
    delete_all_ngws(*ec2, Json{{"key", "team"}, {"value", "net"}}, "vpc-1");
    EXPECT_EQ(ec2->natGatewaysIn("deleted"), std::vector<std::string>{tagged});
}

// The guard before every deletion: a route to a deleted NAT gateway is a
// blackhole, so no NAT gateway goes while a table still sends traffic to it.
class Guard : public Changes {
  protected:
    // Sets up two gateways in one subnet, of which only `other` carries a route. `ngw` can
    // therefore be deleted until a test adds a route to it, and it comes first in the order of a
    // cleanup.
    void SetUp() override {
        Changes::SetUp();
        ngw = ec2->addNatGateway(subnet, allocation);
        other = ec2->addNatGateway(subnet, ec2->addAddress("6.6.6.6"));
        table = ec2->addRouteTable("vpc-1");
        ec2->addRoute(table, "0.0.0.0/0", other);  // to another gateway: no matter
    }
    std::string ngw;
    std::string other;
    std::string table;
};

TEST_F(Guard, ARouteOfAnyDestinationKindKeepsTheGateway) {
    // An IPv4 range, an IPv6 range and a prefix list: EC2 keeps these destinations in different
    // fields of a route, so a guard that read only one of them would miss the others.
    for (const char* destination : {"0.0.0.0/0", "64:ff9b::/96", "pl-0123456789abcdef0"}) {
        SCOPED_TRACE(destination);
        const std::string holder = ec2->addRouteTable("vpc-1");
        ec2->addRoute(holder, destination, ngw);
        ec2->clearJournal();
        clearLines();
        // The guard raises an error of its own type, so a caller can tell a gateway still in use
        // from a request that EC2 refused.
        EXPECT_THROW(delete_nat_gateway(*ec2, ngw, "5.5.5.5"), NgwStillRouted);
        EXPECT_EQ(ec2->natGateway(ngw)["State"], "available");
        EXPECT_TRUE(ec2->calls("DeleteNatGateway").empty());
        ASSERT_EQ(ec2->calls("DescribeRouteTables").size(), 1u);
        // EC2 is asked only for tables that have a route to this gateway, so the default route to
        // `other` plays no part.
        EXPECT_EQ(ec2->calls("DescribeRouteTables")[0].params,
                  (Json{{"Filters", {{{"Name", "route.nat-gateway-id"}, {"Values", {ngw}}}}}}));
        EXPECT_EQ(lines(),
                  (Lines{"INFO - Delete NAT gateway " + ngw + " with 5.5.5.5",
                         "ERROR   **Error** route " + std::string(destination) + " in " + holder +
                             " still goes to " + ngw + ": " + ngw + " is not deleted"}));
        // Removed so that the next pass finds only its own route, and so that the deletion after
        // the loop is allowed.
        ec2->removeRouteTable(holder);
    }
    // A re-run once the routes are gone deletes it.
    delete_nat_gateway(*ec2, ngw, "5.5.5.5");
    EXPECT_EQ(ec2->natGateway(ngw)["State"], "deleted");
}

TEST_F(Guard, ADryRunLooksUpNamesTheRoutesAndDeletesNothing) {
    ec2->addRoute(table, "10.7.0.0/16", ngw);
    Globals::dry_run = true;
    // The same finding that stops a real run is an INFO line here and does not throw, so a dry run
    // can go on and report the steps that follow.
    delete_nat_gateway(*ec2, ngw, "5.5.5.5");
    EXPECT_EQ(ec2->calls("DescribeRouteTables").size(), 1u);
    EXPECT_TRUE(ec2->calls("DeleteNatGateway").empty());
    EXPECT_EQ(lines(), (Lines{"INFO - Delete NAT gateway " + ngw + " with 5.5.5.5",
                              "INFO   route 10.7.0.0/16 in " + table + " still goes to " + ngw +
                                  " (dry run: nothing is deleted)"}));
}

TEST_F(Guard, ACleanupChecksEveryGatewayBeforeDeletingAny) {
    // The first gateway is free, the second still carries a route: none goes.
    CleanupNgwCmd(ec2, nullptr, "vpc-1", "any-region").execute();
    // Had the check been made gateway by gateway, `ngw` would be gone before the route to `other`
    // was found. The command logs the reason and returns without throwing.
    EXPECT_TRUE(ec2->calls("DeleteNatGateway").empty());
    EXPECT_EQ(ec2->natGatewaysIn("available"), (std::vector<std::string>{ngw, other}));
    EXPECT_EQ(lines(), (Lines{"ERROR   **Error** route 0.0.0.0/0 in " + table + " still goes to " +
                                  other + ": " + other + " is not deleted",
                              "ERROR   **Error** no NAT gateway is deleted: move the routes above "
                              "first"}));
}

TEST_F(Guard, TheDeleteCommandRecordsNothingForAGatewayThatStays) {
    ec2->addRoute(table, "10.7.0.0/16", ngw);
    NgwCmd cmd(ec2, "vpc-1", dir, "v2");
    const Json entry = {{"ngw_id", ngw}, {"subnet_id", subnet}, {"eip", "5.5.5.5"}};
    // The exception leaves the caller without a memento, so no undo is recorded for a gateway that
    // was never deleted.
    EXPECT_THROW(cmd.delete_(entry), NgwStillRouted);
    EXPECT_EQ(ec2->natGateway(ngw)["State"], "available");
    ec2->removeRoute(table, "10.7.0.0/16");
    // The same command object and entry work once the route is gone; the refused attempt left
    // nothing behind that blocks it.
    const auto memento = cmd.delete_(entry);
    ASSERT_NE(memento, nullptr);
    EXPECT_EQ(ec2->natGateway(ngw)["State"], "deleted");
}

// EC2 took the deletion but the wait for its end failed: the gateway is
// going, so the command's memento goes with the failure (for the step's
// record and the rollback); a deletion EC2 refused carries none.
TEST_F(Guard, ADeletionWhoseEndIsNotSeenCarriesItsMemento) {
    NgwCmd cmd(ec2, "vpc-1", dir, "v2");
    const Json entry = {{"ngw_id", ngw}, {"subnet_id", subnet}, {"eip", "5.5.5.5"}};
    // The fake's normal deletion is saved first, because fail() puts a refusal in its place; it is
    // put back below.
    const auto remove = ec2->handler("DeleteNatGateway");
    ec2->fail("DeleteNatGateway", "UnauthorizedOperation", "denied");
    try {
        cmd.delete_(entry);
        ADD_FAILURE() << "the deletion did not fail";
    } catch (const commands::ChangedBeforeFailure&) {
        ADD_FAILURE() << "a refused deletion changed nothing";
    } catch (const aws::ClientError& refusal) {
        EXPECT_EQ(refusal.code(), "UnauthorizedOperation");
    }
    EXPECT_EQ(ec2->natGateway(ngw)["State"], "available");

    ec2->on("DeleteNatGateway", remove);
    // Now the deletion goes through and only the wait fails, which is the case that has to carry
    // the undo.
    ec2->failWaiter("nat_gateway_deleted", "Waiter NatGatewayDeleted failed: denied");
    try {
        cmd.delete_(entry);
        ADD_FAILURE() << "the deletion did not fail";
    } catch (const commands::ChangedBeforeFailure& failure) {
        EXPECT_EQ(failure.undo->className(), "NgwDeleteMemento");
        EXPECT_EQ(failure.undo->toDict()["ngw_id"], ngw);
        // The wrapper reports the type of the original failure, and raiseCause() throws that
        // failure again, so a caller can still handle the real cause.
        EXPECT_STREQ(failure.type_name(), "WaiterError");
        EXPECT_THROW(failure.raiseCause(), aws::WaiterError);
    }
    EXPECT_EQ(ec2->natGateway(ngw)["State"], "deleted");
}

// ---------------------------------------------------------------------------
// NAT gateway backup files

class Backups : public LibraryTest {
  protected:
    // A gateway with text that must be escaped and times with and without
    // fractions of a second, as the AWS layer gives them.
    void SetUp() override {
        // Uses a fake with one fixed reply, so the text of the backup file can be compared in
        // full.
        LibraryTest::SetUp();
        client.reply(
            "DescribeNatGateways",
            Json{{"NatGateways",
                  {{{"CreateTime", "2024-03-05 14:07:09+00:00"},
                    {"DeleteTime", "2024-03-06 08:00:01.250000+00:00"},
                    {"NatGatewayAddresses",
                     {{{"AllocationId", "eipalloc-1"}, {"PublicIp", "5.5.5.5"}}}},
                    {"NatGatewayId", "nat-1"},
                    {"State", "available"},
                    {"SubnetId", "subnet-1"},
                    {"VpcId", "vpc-1"},
                    {"Tags",
                     {{{"Key", "Name"}, {"Value", "caf\u00e9 \"egress\" \xf0\x9f\x9a\x80"}}}}}}}});
    }
    FakeServiceClient client;
};

TEST_F(Backups, BackupIsOneLineOfAsciiJson) {
    // None of the three nested folders exists yet, so the backup has to create the parents too.
    const std::string folder = dir + "/a/b/nat";
    std::vector<std::string> written;
    // Counts the writes that pass through the file helpers. A file written directly would look the
    // same on disk but leave this list empty.
    const int observer =
        files::add_observer({[&](const std::string& path) { written.push_back(path); }, {}});
    backup_ngw("nat-1", folder, client);
    // Has to be removed within the test, since the callback refers to the local `written`.
    files::remove_observer(observer);

    const std::string path = folder + "/nat-1.txt";
    EXPECT_EQ(
        read(path),
        "{\"CreateTime\": \"2024-03-05 14:07:09+00:00\", "
        "\"DeleteTime\": \"2024-03-06 08:00:01.250000+00:00\", "
        "\"NatGatewayAddresses\": [{\"AllocationId\": \"eipalloc-1\", \"PublicIp\": \"5.5.5.5\"}], "
        "\"NatGatewayId\": \"nat-1\", \"State\": \"available\", \"SubnetId\": \"subnet-1\", "
        "\"VpcId\": \"vpc-1\", \"Tags\": [{\"Key\": \"Name\", "
        "\"Value\": \"caf\\u00e9 \\\"egress\\\" \\ud83d\\ude80\"}]}");
    // Written through the file helpers, so the S3 mirror follows it.
    EXPECT_EQ(written, std::vector<std::string>{path});
    EXPECT_EQ(lines(), (Lines{"INFO - Backup NAT gateway information for nat-1",
                              "INFO   Backup directory " + folder + " doesn't exist, creating.",
                              "INFO   save NAT gateway backup to " + path}));
    EXPECT_EQ(client.calls().at(0).params, (Json{{"NatGatewayIds", {"nat-1"}}}));
}

TEST_F(Backups, AnExistingBackupStaysUntouched) {
    files::make_dirs(dir + "/nat");
    files::write_atomic(dir + "/nat/nat-1.txt", "first backup");
    backup_ngw("nat-1", dir + "/nat/", client);  // a trailing "/" names the same file
    // The first backup wins. A second run may see the gateway in a later state, and overwriting
    // would lose the one from before any change.
    EXPECT_EQ(read(dir + "/nat/nat-1.txt"), "first backup");
    // The gateway is looked up even though the file exists, so an unknown id is noticed in this
    // case too.
    EXPECT_EQ(client.calls().size(), 1u);
    EXPECT_EQ(lines(),
              (Lines{"INFO - Backup NAT gateway information for nat-1",
                     "INFO   File " + dir + "/nat/nat-1.txt already exists. Skipping backup."}));
}

TEST_F(Backups, ADryRunLooksUpButWritesNothing) {
    Globals::dry_run = true;
    backup_ngw("nat-1", dir + "/nat", client);
    // Not even the folder is created, so a dry run leaves no trace on disk.
    EXPECT_FALSE(files::exists(dir + "/nat"));
    EXPECT_EQ(client.calls().size(), 1u);
    EXPECT_EQ(lines(), Lines{"INFO - Backup NAT gateway information for nat-1"});
}

TEST_F(Backups, AnUnknownGatewayFailsBeforeTheDiskIsTouched) {
    FakeServiceClient empty;
    empty.reply("DescribeNatGateways", Json{{"NatGateways", Json::array()}});
    // An empty reply is an error, not an empty backup: a later restore would otherwise find a file
    // that holds no gateway.
    EXPECT_THROW(backup_ngw("nat-1", dir + "/nat", empty), IndexError);
    EXPECT_FALSE(files::exists(dir + "/nat"));
}

TEST_F(Backups, AnIdThatIsNoFileNameIsRefused) {
    // The id becomes part of a file name, so both directions refuse one that leads out of the
    // folder. "../escape" below "nat" would land in the file whose absence is checked last.
    EXPECT_THROW(backup_ngw("../escape", dir + "/nat", client), ValueError);
    EXPECT_THROW(restore_ngw(client, "../../x", "vpc-1", dir + "/nat"), ValueError);
    EXPECT_FALSE(files::exists(dir + "/escape.txt"));
}

class Restores : public LibraryTest {
  protected:
    // Makes a real backup of an available gateway, then marks the gateway as deleted, which frees
    // its allocation. Requests and lines are cleared so that a test sees only those of the
    // restore.
    void SetUp() override {
        LibraryTest::SetUp();
        subnet = ec2->addSubnet("vpc-1", "10.0.1.0/24", "az-a");
        allocation = ec2->addAddress("5.5.5.5");
        original = ec2->addNatGateway(subnet, allocation, "available", tags);
        backup_ngw(original, dir + "/nat", *ec2);
        ec2->natGateway(original)["State"] = "deleted";
        ec2->clearJournal();
        clearLines();
    }
    // Probes the limits of the tag filter: only a key that begins with lower-case "aws:" is
    // dropped, since AWS reserves that prefix and refuses it on creation. Another case, or the
    // same text further inside the key, is kept.
    const Json tags = Json::array({{{"Key", "aws:cloudformation:stack-name"}, {"Value", "s"}},
                                   {{"Key", "Name"}, {"Value", "egress"}},
                                   {{"Key", "AWS:upper"}, {"Value", "kept"}},
                                   {{"Key", "my-aws:thing"}, {"Value", "kept"}}});
    std::string subnet;
    std::string allocation;
    std::string original;
};

TEST_F(Restores, RecreatesOnTheSameAllocationWithoutAwsTags) {
    const Json result = restore_ngw(*ec2, original, "vpc-1", dir + "/nat");
    const std::string id = result.at("NatGatewayId").get<std::string>();
    // EC2 cannot revive a deleted gateway, so a restore gives a new id; what stays the same is the
    // subnet, the allocation and the user's tags.
    EXPECT_NE(id, original);
    const Json& created = ec2->natGateway(id);
    EXPECT_EQ(created["SubnetId"], subnet);
    EXPECT_EQ(created["NatGatewayAddresses"][0]["AllocationId"], allocation);
    EXPECT_EQ(created["Tags"], Json::array({tags[1], tags[2], tags[3]}));
    // Asks for pending gateways besides available ones, unlike the plain subnet lookup, so that
    // one left over from an interrupted restore is found.
    EXPECT_EQ(ec2->calls("DescribeNatGateways").at(0).params,
              (Json{{"Filter",
                     {{{"Name", "vpc-id"}, {"Values", {"vpc-1"}}},
                      {{"Name", "state"}, {"Values", {"pending", "available"}}},
                      {{"Name", "subnet-id"}, {"Values", {subnet}}}}}}));
    // Looked up, then created, then awaited.
    std::vector<std::string> operations;
    for (const auto& call : ec2->calls()) {
        operations.push_back(call.operation);
    }
    EXPECT_EQ(operations, (std::vector<std::string>{"DescribeNatGateways", "DescribeAddresses",
                                                    "CreateNatGateway"}));
    ASSERT_EQ(ec2->waits().size(), 1u);
    EXPECT_EQ(ec2->waits()[0].params, (Json{{"NatGatewayIds", {id}}}));
    const Lines logged = lines();
    // Only the first two lines matter here, and the size check keeps the reads below within the
    // list.
    ASSERT_GE(logged.size(), 2u);
    EXPECT_EQ(logged[0], "INFO - Restore NAT gateway " + original);
    EXPECT_EQ(logged[1], "INFO   found backup " + dir + "/nat/" + original + ".txt");
}

TEST_F(Restores, OnlyAwsTagsMeansNoTagsOnCreation) {
    files::write_atomic(dir + "/nat/nat-only.txt",
                        dumps(Json{{"SubnetId", subnet},
                                   {"NatGatewayAddresses",
                                    {{{"AllocationId", allocation}, {"PublicIp", "5.5.5.5"}}}},
                                   {"Tags", {{{"Key", "aws:x"}, {"Value", "y"}}}}}));
    restore_ngw(*ec2, "nat-only", "vpc-1", dir + "/nat");
    // Once the reserved tag is dropped nothing remains, and the request has to look like one
    // without any tags.
    EXPECT_EQ(ec2->calls("CreateNatGateway").at(0).params,
              (Json{{"SubnetId", subnet}, {"AllocationId", allocation}}));
}

TEST_F(Restores, AnAvailableGatewayOnTheAddressIsKept) {
    const auto holder = ec2->addNatGateway(subnet, allocation);
    // When the address is already in use, the result is just the id of its holder and not a
    // description, unlike after a creation.
    EXPECT_EQ(restore_ngw(*ec2, original, "vpc-1", dir + "/nat"), holder);
    EXPECT_TRUE(ec2->calls("CreateNatGateway").empty());
    EXPECT_EQ(lines().back(),
              "INFO   Existing Ngw found - Ngw " + holder + " is already using 5.5.5.5");
}

// A restore stopped while its NAT gateway was pending leaves it on the
// allocation, with or without its public IP yet: the next restore waits for
// it and takes it, where a second creation on the allocation is refused.
TEST_F(Restores, APendingGatewayOnTheAddressIsAwaitedAndKept) {
    for (const bool with_ip : {true, false}) {
        SCOPED_TRACE(with_ip ? "with its public IP" : "without a public IP yet");
        const auto pending = ec2->addNatGateway(subnet, allocation, "pending");
        if (!with_ip) {
            // Leaves the allocation id as the only link between the gateway and the backup, so a
            // match by public address alone would miss it.
            ec2->natGateway(pending)["NatGatewayAddresses"][0].erase("PublicIp");
        }
        ec2->clearJournal();
        clearLines();

        EXPECT_EQ(restore_ngw(*ec2, original, "vpc-1", dir + "/nat"), pending);

        EXPECT_TRUE(ec2->calls("CreateNatGateway").empty());
        // The wait has to be for the gateway that was found; returning at once would hand out one
        // that cannot carry traffic yet.
        ASSERT_EQ(ec2->waits().size(), 1u);
        EXPECT_EQ(ec2->waits()[0].waiter, "nat_gateway_available");
        EXPECT_EQ(ec2->waits()[0].params, (Json{{"NatGatewayIds", {pending}}}));
        // The line names the public address when there is one and falls back to the allocation id
        // otherwise.
        EXPECT_EQ(lines().back(), "INFO   Pending Ngw found - Ngw " + pending + " is taking " +
                                      (with_ip ? "5.5.5.5" : allocation) +
                                      ", waiting until it is available");
        // Frees the allocation, as the second pass puts a new pending gateway on it.
        ec2->natGateway(pending)["State"] = "deleted";
    }
}

TEST_F(Restores, GatewaysThatDoNotMatchLeadToACreation) {
    const auto other_subnet = ec2->addSubnet("vpc-1", "10.0.2.0/24", "az-b");
    const auto other_vpc = ec2->addSubnet("vpc-2", "10.9.1.0/24", "az-a");
    struct Case {
        const char* name;
        std::function<void()> seed;
    };
    // Each row places a gateway close to a match: the address in second position, the wrong
    // subnet, or the wrong VPC. None of them may be taken for the restored gateway.
    const std::vector<Case> cases = {
        {"address held second",
         [&] {
             const auto id = ec2->addNatGateway(subnet, ec2->addAddress("6.6.6.6"));
             ec2->natGateway(id)["NatGatewayAddresses"].push_back(
                 {{"AllocationId", "eipalloc-x"}, {"PublicIp", "5.5.5.5"}});
         }},
        {"gateway in another subnet", [&] { ec2->addNatGateway(other_subnet, allocation); }},
        {"gateway in another VPC", [&] { ec2->addNatGateway(other_vpc, allocation); }},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        test.seed();
        // The fake fails a gateway on an allocation a live one holds; the
        // request is what counts here.
        ec2->on("CreateNatGateway", [](const Json&) {
            return Json{{"NatGateway", {{"NatGatewayId", "nat-new"}}}};
        });
        ec2->clearJournal();
        EXPECT_EQ(restore_ngw(*ec2, original, "vpc-1", dir + "/nat").at("NatGatewayId"), "nat-new");
        EXPECT_EQ(ec2->calls("CreateNatGateway").size(), 1u);
        // Clears what the row seeded, so the allocation is free for the next row and no leftover
        // can match.
        for (const auto& id : ec2->natGatewaysIn("available")) {
            ec2->natGateway(id)["State"] = "deleted";
        }
    }
}

TEST_F(Restores, WithoutBackupLogsAnErrorAndCallsNothing) {
    // A missing backup is reported and gives null, without an exception. The file is read first,
    // so EC2 is not asked at all.
    EXPECT_TRUE(restore_ngw(*ec2, "nat-unknown", "vpc-1", dir + "/nat").is_null());
    EXPECT_TRUE(ec2->calls().empty());
    EXPECT_EQ(lines(), (Lines{"INFO - Restore NAT gateway nat-unknown",
                              "ERROR   no backup found for nat-unknown"}));
}

TEST_F(Restores, ADryRunCreatesNothing) {
    Globals::dry_run = true;
    EXPECT_TRUE(restore_ngw(*ec2, original, "vpc-1", dir + "/nat").is_null());
    // Only the creation is ruled out; lookups may still be made in a dry run.
    EXPECT_TRUE(ec2->calls("CreateNatGateway").empty());
}

TEST_F(Restores, ABackupThatIsNotJsonFails) {
    files::write_atomic(dir + "/nat/nat-bad.txt", "{not json");
    // A damaged backup is treated differently from a missing one: it throws, before any request is
    // made.
    EXPECT_ANY_THROW(restore_ngw(*ec2, "nat-bad", "vpc-1", dir + "/nat"));
    EXPECT_TRUE(ec2->calls().empty());
}

TEST_F(Backups, ReadDeletedNgws) {
    // A missing file gives an empty list and an ERROR line, so callers can loop over the result
    // without a check.
    EXPECT_EQ(read_deleted_ngws(dir), Json::array());
    EXPECT_EQ(lines(), Lines{"ERROR   " + dir + "/nat/deleted_ngws.txt not found."});
    files::make_dirs(dir + "/nat");
    files::write_atomic(dir + "/nat/deleted_ngws.txt", "[\"nat-1\", {\"a\": 1}]");
    // The content is returned as it stands, with elements of different kinds and no check of their
    // form.
    EXPECT_EQ(read_deleted_ngws(dir), (Json{"nat-1", {{"a", 1}}}));
}

// ---------------------------------------------------------------------------
// The delete commands and their mementos

class DeleteCommands : public Changes {
  protected:
    // Adds a real gateway and the recorded entry that describes it. Tests change single fields of
    // `entry` to show which of them the commands rely on.
    void SetUp() override {
        Changes::SetUp();
        id = ec2->addNatGateway(subnet, allocation);
        entry = {{"ngw_id", id}, {"subnet_id", subnet}, {"eip", "5.5.5.5"}, {"az", "az-a"}};
    }
    std::string id;
    Json entry;
};

TEST_F(DeleteCommands, BackupFolderFollowsTheLayoutVersion) {
    // Only the exact text "v1" selects the layout with the VPC in the path. "V1" and an empty
    // version fall to the newer one, so a wrong spelling raises nothing but changes the folder.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"v1", "/vpc-1/nat"}, {"v2", "/nat"}, {"V1", "/nat"}, {"", "/nat"}};
    for (const auto& [version, suffix] : cases) {
        EXPECT_EQ(NgwCmd(ec2, "vpc-1", dir, version).natBackupDir(), dir + suffix) << version;
    }
    // Without a version the command uses the old layout, so callers of the newer one have to name
    // it.
    EXPECT_EQ(NgwCmd(ec2, "vpc-1", dir).version, "v1");
}

TEST_F(DeleteCommands, DeleteBacksUpThenDeletesAndTheMementoRecreates) {
    for (const std::string version : {"v1", "v2"}) {
        SCOPED_TRACE(version);
        NgwCmd cmd(ec2, "vpc-1", dir, version);
        auto memento = cmd.delete_(entry);
        // Built from the id before the deletion; the second pass uses the id of the gateway that
        // the first one re-created.
        const std::string backup = cmd.natBackupDir() + "/" + id + ".txt";
        EXPECT_EQ(Json::parse(read(backup)).at("NatGatewayId"), id);
        EXPECT_EQ(ec2->natGateway(id)["State"], "deleted");
        EXPECT_EQ(memento->className(), "NgwDeleteMemento");
        EXPECT_EQ(
            memento->toDict(),
            (Json{{"ngw_id", id}, {"vpc_id", "vpc-1"}, {"backupdir", dir}, {"version", version}}));

        // Stored and rebuilt by its class name, it re-creates the gateway.
        auto rebuilt = commands::Memento::rebuild("NgwDeleteMemento", memento->toDict());
        EXPECT_TRUE(rebuilt->restore().is_null());
        const auto recreated = ec2->natGatewaysIn("available");
        ASSERT_EQ(recreated.size(), 1u);
        EXPECT_EQ(ec2->natGateway(recreated[0])["SubnetId"], subnet);
        EXPECT_EQ(ec2->natGateway(recreated[0])["NatGatewayAddresses"][0]["AllocationId"],
                  allocation);
        // The re-created gateway has a new id, which the entry has to follow for the next pass.
        id = recreated[0];
        entry["ngw_id"] = id;
    }
    const Lines banners = lines(true);
    // At least two banners per pass, one for the command and one for the restore, make four over
    // the two versions.
    EXPECT_GE(std::count(banners.begin(), banners.end(), "WARNING NgwCmd"), 4);
}

// A deletion step that finds no NAT gateway on the entry's address deleted
// nothing, and its undo re-creates nothing. A re-creation EC2 refuses (the
// Elastic IP released by hand) is not undone, with an ERROR naming the
// address, and raises nothing: the revert goes on with the other steps.
TEST_F(DeleteCommands, AnUndoReCreatesOnlyWhatItsStepDeletedAndNamesWhatItCannot) {
    NgwCmd cmd(ec2, "vpc-1", dir, "v2");
    Json elsewhere = entry;
    // No gateway holds this address, so the step finds nothing to delete even though the recorded
    // id exists.
    elsewhere["eip"] = "9.9.9.9";
    const auto none = cmd.delete_(elsewhere);
    EXPECT_EQ(ec2->natGateway(id)["State"], "available");
    // The field is written only when nothing was deleted. After a real deletion it is absent, as
    // checked below, so a stored memento without it counts as a deletion.
    EXPECT_EQ(none->toDict()["deleted"], false);
    auto rebuilt = commands::Memento::rebuild("NgwDeleteMemento", none->toDict());
    rebuilt->restore();
    // Counts as undone without any request, so the record does not linger for later reverts.
    EXPECT_TRUE(rebuilt->undone());
    EXPECT_TRUE(ec2->calls("CreateNatGateway").empty());

    const auto deletion = cmd.delete_(entry);
    EXPECT_EQ(deletion->toDict().contains("deleted"), false);
    // Both the address lookup and the creation are refused, as they would be for an Elastic IP
    // that no longer exists.
    ec2->fail("DescribeAddresses", "InvalidAllocationID.NotFound", "no such allocation");
    ec2->fail("CreateNatGateway", "InvalidAllocationID.NotFound", "no such allocation");
    clearLines();
    auto again = commands::Memento::rebuild("NgwDeleteMemento", deletion->toDict());
    EXPECT_NO_THROW(again->restore());
    EXPECT_FALSE(again->undone());
    const Lines logged = lines();
    ASSERT_FALSE(logged.empty());
    // rfind() with position 0 can match only at the start, so this is a test for the prefix.
    EXPECT_EQ(logged.back().rfind("ERROR   **Error** NAT gateway " + id + " on 5.5.5.5", 0), 0u)
        << logged.back();
    EXPECT_NE(logged.back().find("InvalidAllocationID.NotFound"), std::string::npos)
        << logged.back();
}

TEST_F(DeleteCommands, TheBackupIsTakenBeforeTheDeletionAndAFailedOneStopsIt) {
    NgwCmd(ec2, "vpc-1", dir, "v2").delete_(entry);
    std::vector<std::string> operations;
    for (const auto& call : ec2->calls()) {
        operations.push_back(call.operation);
    }
    // The first lookup finds the gateway by subnet and address, the second reads it by id for the
    // backup. Then come the route guard and the deletion.
    EXPECT_EQ(operations, (std::vector<std::string>{"DescribeNatGateways", "DescribeNatGateways",
                                                    "DescribeRouteTables", "DeleteNatGateway"}));
    EXPECT_EQ(ec2->calls()[1].params, (Json{{"NatGatewayIds", {id}}}));
    // The file holds the gateway as it was before its deletion.
    EXPECT_EQ(Json::parse(read(dir + "/nat/" + id + ".txt")).at("State"), "available");

    // A backup that cannot be written leaves the gateway in place.
    files::write_atomic(dir + "/blocked", "a file where the folder should be");
    const auto second = ec2->addNatGateway(subnet, ec2->addAddress("6.6.6.6"));
    ec2->clearJournal();
    Json next = entry;
    next["ngw_id"] = second;
    next["eip"] = "6.6.6.6";
    EXPECT_ANY_THROW(NgwCmd(ec2, "vpc-1", dir + "/blocked", "v2").delete_(next));
    EXPECT_EQ(ec2->natGateway(second)["State"], "available");
    // Checked besides the state: without a backup there would be nothing to restore from, so the
    // deletion must not even be requested.
    EXPECT_TRUE(ec2->calls("DeleteNatGateway").empty());
}

TEST_F(DeleteCommands, DeleteFindsTheGatewayBySubnetAndAddress) {
    struct Case {
        const char* name;
        Json ngw_id;
        Json eip;
        bool deletes;
    };
    const std::vector<Case> cases = {
        {"stale recorded id", "nat-stale", "5.5.5.5", true},
        {"entry without address takes the first gateway", "nat-stale", nullptr, true},
        {"address held by no gateway", "nat-stale", "7.7.7.7", false},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // An earlier row may have deleted the gateway, so it is put back first.
        ec2->natGateway(id)["State"] = "available";
        ec2->clearJournal();
        Json stale = entry;
        stale["ngw_id"] = test.ngw_id;
        stale["eip"] = test.eip;
        auto memento = NgwCmd(ec2, "vpc-1", dir, "v2").delete_(stale);
        // The memento records the id that was really deleted, not the stale one from the entry. If
        // nothing was found, it keeps the entry's id.
        EXPECT_EQ(memento->toDict().at("ngw_id"), test.deletes ? Json(id) : test.ngw_id);
        EXPECT_EQ(ec2->calls("DeleteNatGateway").size(), test.deletes ? 1u : 0u);
        EXPECT_EQ(files::exists(dir + "/nat/" + id + ".txt"), test.deletes);
        // Otherwise the file from one row would make the check of the next one pass or fail for
        // the wrong reason.
        std::filesystem::remove_all(dir + "/nat");
    }
}

TEST_F(DeleteCommands, ADryRunDeletionReturnsTheSameMementoAndChangesNothing) {
    Globals::dry_run = true;
    auto memento = NgwCmd(ec2, "vpc-1", dir, "v2").delete_(entry);
    // The id comes from the lookup, which is made in a dry run too, so later steps get a memento
    // of the usual form.
    EXPECT_EQ(memento->toDict().at("ngw_id"), id);
    EXPECT_EQ(ec2->natGateway(id)["State"], "available");
    EXPECT_FALSE(files::exists(dir + "/nat"));
}

TEST_F(DeleteCommands, RestoreWithoutBackupLogsAndCreatesNothing) {
    NgwDeleteMemento memento("nat-lost", "vpc-1", dir, "v2");
    // A missing backup must not stop a revert: it is logged and the remaining steps can go on.
    EXPECT_NO_THROW(memento.restore());
    EXPECT_TRUE(ec2->calls("CreateNatGateway").empty());
    const Lines logged = lines();
    ASSERT_GE(logged.size(), 2u);
    // restore_ngw() logs the first of the two lines and the memento adds the second, which says
    // where it looked and that the record stays.
    EXPECT_EQ(logged[logged.size() - 2], "ERROR   no backup found for nat-lost");
    EXPECT_EQ(logged.back(),
              "ERROR   **Error** NAT gateway nat-lost is not restored: no backup of "
              "it in " +
                  dir + "/nat; its record stays for the next revert");
    EXPECT_FALSE(memento.undone());
    // Called directly, the command returns a record with a null id when nothing could be created,
    // so callers have to test the id.
    EXPECT_EQ(NgwCmd(ec2, "vpc-1", dir, "v2").create("nat-lost"),
              (Json{{"NatGatewayId", nullptr}}));
}

// A deletion is undone only once an available NAT gateway holds its Elastic
// IP in its subnet again; otherwise the record stays (ERROR line) and the
// next restore tries again, which succeeds once the cause is gone.
TEST_F(DeleteCommands, ARestoreIsUndoneOnlyWhenTheGatewayIsBack) {
    struct Case {
        const char* name;
        std::function<void()> cause;  // before the first restore
        std::function<void()> cure;   // before the second
        const char* error;            // the first restore's ERROR line, from its middle
        std::size_t creations;        // CreateNatGateway requests of the first restore
    };
    const std::string file = dir + "/nat/" + id + ".txt";
    // Holds the backup's text between the cause that removes the file and the cure that writes it
    // back.
    std::string kept_file;
    // A null error marks a row that must succeed at the first attempt. The number of creations
    // shows that an accepted request is not enough: two rows send one and still count as not
    // undone, as the gateway ends up failed or pending.
    const std::vector<Case> cases = {
        {"re-created", [] {}, [] {}, nullptr, 1},
        {"another gateway of the subnet holds the address already",
         [&] { ec2->addNatGateway(subnet, allocation); }, [] {}, nullptr, 0},
        {"the address is held elsewhere: the new gateway fails",
         [&] { ec2->holdAddressElsewhere(allocation, "eni-other"); },
         [&] { ec2->holdAddressElsewhere(allocation, ""); },
         "is failed: Resource.AlreadyAssociated Elastic IP address [", 1},
        {"the wait ends while the new gateway is still pending",
         [&] {
             // Wraps the fake's own creation: the gateway is made as usual and then set back to
             // pending, while the waiter fails, so it exists but is not ready when the restore
             // judges it.
             const auto create = ec2->handler("CreateNatGateway");
             ec2->on("CreateNatGateway", [this, create](const Json& params) {
                 Json reply = create(params);
                 ec2->natGateway(reply["NatGateway"]["NatGatewayId"])["State"] = "pending";
                 return reply;
             });
             ec2->failWaiter("nat_gateway_available", "Max attempts exceeded");
         },
         [&] { ec2->passWaiter("nat_gateway_available"); }, "is pending)", 1},
        {"the backup file is missing",
         [&] {
             kept_file = read(file);
             std::filesystem::remove(file);
         },
         [&] { files::write_atomic(file, kept_file); }, "no backup of it in", 0},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        // Leaves the recorded gateway as the only available one, so the deletion below finds it
        // and no gateway from an earlier row matches.
        for (const auto& standing : ec2->natGatewaysIn("available")) {
            ec2->natGateway(standing)["State"] = "deleted";
        }
        ec2->natGateway(id)["State"] = "available";
        auto deletion = NgwCmd(ec2, "vpc-1", dir, "v2").delete_(entry);
        auto memento = commands::Memento::rebuild("NgwDeleteMemento", deletion->toDict());
        // Applied only after the deletion, since the causes need the freed allocation or the
        // backup that the deletion wrote.
        each.cause();
        ec2->clearJournal();
        clearLines();

        memento->restore();
        // A failed restore does not throw. undone() is the way for the revert to learn whether the
        // record can be dropped.
        EXPECT_EQ(memento->undone(), each.error == nullptr);
        EXPECT_EQ(ec2->calls("CreateNatGateway").size(), each.creations);
        const Lines logged = lines();
        if (each.error == nullptr) {
            EXPECT_TRUE(std::none_of(logged.begin(), logged.end(),
                                     [](const auto& line) { return line.starts_with("ERROR"); }));
            EXPECT_EQ(ec2->natGatewaysIn("available").size(), 1u);
            // Nothing is left to cure in a row that succeeded, so its second restore is skipped.
            continue;
        }
        ASSERT_FALSE(logged.empty());
        EXPECT_TRUE(
            logged.back().starts_with("ERROR   **Error** NAT gateway " + id + " is not restored: "))
            << logged.back();
        EXPECT_NE(logged.back().find(each.error), std::string::npos) << logged.back();
        EXPECT_TRUE(logged.back().ends_with("; its record stays for the next revert"));

        // The next restore, once the cause is gone: the gateway that failed
        // is no obstacle, a pending one is awaited and taken.
        each.cure();
        // The same memento is used again, so a failed first attempt must leave it fit for another.
        memento->restore();
        EXPECT_TRUE(memento->undone());
        const auto back = ec2->natGatewaysIn("available");
        // Exactly one shows that the retry took the gateway already on its way or made a single
        // new one, never both.
        ASSERT_EQ(back.size(), 1u);
        EXPECT_EQ(ec2->natGateway(back[0])["NatGatewayAddresses"][0]["PublicIp"], "5.5.5.5");
        EXPECT_EQ(ec2->natGateway(back[0])["SubnetId"], subnet);
    }

    // A dry run asks EC2 for nothing and judges nothing.
    Globals::dry_run = true;
    NgwDeleteMemento dry(id, "vpc-1", dir, "v2");
    dry.restore();
    // Reported as undone although nothing was created, so a dry run of a revert can go through all
    // its steps.
    EXPECT_TRUE(dry.undone());
}

TEST_F(DeleteCommands, APlannedGatewayIsUndoneAtOnceARealOneOnlyWhenBack) {
    // The arguments after the VPC are subnet and zone, then folder and version. No backup exists
    // for this id, and none is needed, since a planned gateway was never created.
    NgwDeleteV2Memento planned("nat-virtual-1", "vpc-1", "subnet-9", "az-c", dir, "v2");
    planned.restore();
    EXPECT_TRUE(planned.undone());

    auto memento = NgwCmdV2(ec2, "vpc-1", dir, "v2").delete_(entry);
    // The allocation is taken by something else, so the new gateway fails and the deletion must
    // not count as undone.
    ec2->holdAddressElsewhere(allocation, "eni-other");
    memento->restore();
    EXPECT_FALSE(memento->undone());
    ec2->holdAddressElsewhere(allocation, "");
    // Succeeds on the same memento once the address is released again.
    memento->restore();
    EXPECT_TRUE(memento->undone());
}

TEST_F(DeleteCommands, RestoreNeedsThePublishedClientManager) {
    Globals::aws_client_manager.reset();
    EXPECT_ANY_THROW(NgwDeleteMemento("nat-1", "vpc-1", dir, "v2").restore());
    // Fails even for a planned gateway, which would need no request: the client is fetched before
    // the kind of gateway is looked at.
    EXPECT_ANY_THROW(NgwDeleteV2Memento("nat-virtual-1", "vpc-1", "s", "z", dir, "v2").restore());
    EXPECT_TRUE(ec2->calls().empty());
}

TEST_F(DeleteCommands, PlannedGatewaysArePassedOver) {
    NgwCmdV2 cmd(ec2, "vpc-1", dir, "v2");
    EXPECT_TRUE(cmd.subnet_id.is_null());
    // Has no "eip" key, so passing over a planned gateway must not depend on reading one.
    const Json planned = {{"ngw_id", "nat-virtual-3"}, {"subnet_id", "subnet-9"}, {"az", "az-c"}};
    auto memento = cmd.delete_(planned);
    EXPECT_EQ(memento->className(), "NgwDeleteV2Memento");
    EXPECT_EQ(memento->toDict(), (Json{{"ngw_id", "nat-virtual-3"},
                                       {"vpc_id", "vpc-1"},
                                       {"backupdir", dir},
                                       {"version", "v2"},
                                       {"subnet_id", "subnet-9"},
                                       {"az", "az-c"}}));
    // A planned gateway causes neither a lookup nor a deletion, yet a memento is returned, so the
    // undo has a matching record.
    EXPECT_TRUE(ec2->calls().empty());
    EXPECT_EQ(lines(), (Lines{"WARNING NgwCmdV2", "INFO - no Ngw in subnet-9 az-c"}));

    clearLines();
    commands::Memento::rebuild("NgwDeleteV2Memento", memento->toDict())->restore();
    EXPECT_TRUE(ec2->calls().empty());
    EXPECT_EQ(lines(),
              (Lines{"WARNING NgwCmdV2", "INFO   no need to create Ngw in subnet-9 az-c"}));
}

TEST_F(DeleteCommands, OnlyTheExactPrefixMakesAGatewayPlanned) {
    for (const char* id_text : {"NAT-VIRTUAL-1", "x-nat-virtual-1"}) {
        ec2->clearJournal();
        Json real = entry;
        real["ngw_id"] = id_text;
        // No gateway holds this address, so the lookup finds nothing to delete and the second pass
        // starts from the same state.
        real["eip"] = "7.7.7.7";
        NgwCmdV2(ec2, "vpc-1", dir, "v2").delete_(real);
        // One lookup proves that the id was taken for a real gateway: the prefix has to match in
        // lower case and at the very start.
        EXPECT_EQ(ec2->calls("DescribeNatGateways").size(), 1u) << id_text;
    }
}

TEST_F(DeleteCommands, V2DeletesARealGatewayAndRecreatesItFromItsBackup) {
    NgwCmdV2 cmd(ec2, "vpc-1", dir, "v2");
    auto memento = cmd.delete_(entry);
    EXPECT_EQ(memento->toDict(), (Json{{"ngw_id", id},
                                       {"vpc_id", "vpc-1"},
                                       {"backupdir", dir},
                                       {"version", "v2"},
                                       {"subnet_id", subnet},
                                       {"az", "az-a"}}));
    EXPECT_EQ(ec2->natGateway(id)["State"], "deleted");
    // The backup's subnet wins over the one the memento names.
    Json fields = memento->toDict();
    // Changes the stored subnet to one that does not exist in the fake; the restore succeeds
    // because it reads the subnet from the backup file.
    fields["subnet_id"] = "subnet-elsewhere";
    commands::Memento::rebuild("NgwDeleteV2Memento", fields)->restore();
    const auto recreated = ec2->natGatewaysIn("available");
    ASSERT_EQ(recreated.size(), 1u);
    EXPECT_EQ(ec2->natGateway(recreated[0])["SubnetId"], subnet);
}

TEST_F(DeleteCommands, AStoredFolderIsReRootedToItsMementoStack) {
    auto memento = NgwCmd(ec2, "vpc-1", dir, "v2").delete_(entry);
    // The stack lives in the backup folder; its stored path names another host's.
    commands::MementoHistory::init(dir);
    // Only the last part of the stored path is compared with the stack's folder, so a copied
    // folder works on another host if it keeps its name.
    const std::string name = std::filesystem::path(dir).filename().string();
    Json fields = memento->toDict();
    fields["backupdir"] = "/some/other/host/" + name;
    auto rebuilt = commands::Memento::rebuild("NgwDeleteMemento", fields);
    EXPECT_EQ(rebuilt->toDict(), fields);  // stored as it was
    // The other host's path does not exist here, so the backup can only have been found below the
    // stack's own folder.
    rebuilt->restore();
    EXPECT_EQ(ec2->natGatewaysIn("available").size(), 1u);

    // A folder of another name is refused before anything changes.
    ec2->clearJournal();
    // Its last part differs from the folder of the stack, so the path is neither used nor
    // replaced.
    fields["backupdir"] = "/etc";
    EXPECT_THROW(commands::Memento::rebuild("NgwDeleteMemento", fields)->restore(), ValueError);
    // The V2 memento needs these two fields as well. Without them the rebuild itself would fail,
    // and the folder check would not be reached.
    fields["az"] = "az-a";
    fields["subnet_id"] = subnet;
    EXPECT_THROW(commands::Memento::rebuild("NgwDeleteV2Memento", fields)->restore(), ValueError);
    EXPECT_TRUE(ec2->calls().empty());
}

TEST_F(DeleteCommands, AStoredIdThatIsNoFileNameIsRefused) {
    NgwDeleteMemento memento("../../../etc/passwd", "vpc-1", dir, "v2");
    // The constructor accepts the id; the check comes when restore() turns it into a file name.
    EXPECT_THROW(memento.restore(), ValueError);
    // In the "v1" layout the VPC id is part of the folder, so it needs the same check as the
    // gateway id.
    NgwDeleteMemento v1("nat-1", "../x", dir, "v1");
    EXPECT_THROW(v1.restore(), ValueError);
}

}  // namespace
}  // namespace gatewarden::lib::ngw
