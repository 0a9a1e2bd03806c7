/*
 * Runs the route table discovery against an in-process EC2 and checks what it leaves behind: the
 * log lines, the RouteTbls collection and the requests the fake client recorded. A test first
 * shapes a VPC through the network fake, then calls DiscoveryLib, then reads the captured log and
 * the model. The fake client, the network built on it, the collection and the attachment list
 * travel together in one helper struct, which the fixture owns next to the log capture. Logging,
 * the Globals and the zone manager hold process-wide state, so they are reset around the tests
 * that touch them. Several tests count requests, so the order and number of reads is part of what
 * is pinned down here.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "aws/run_changes.hpp"
#include "base/errors.hpp"
#include "base/logging.hpp"
#include "core/Globals.hpp"
#include "lib/rtbl_az_affinity/RouteTblAzGroup.hpp"
#include "lib/rtbl_az_affinity/rtbl_discovery.hpp"
#include "support/fake_ec2_network.hpp"
#include "support/log_capture.hpp"

using gatewarden::Json;
using gatewarden::lib::rtbl_az_affinity::DiscoveryLib;
using gatewarden::lib::rtbl_az_affinity::KeptRoutes;
using gatewarden::lib::rtbl_az_affinity::RouteTbl;
using gatewarden::lib::rtbl_az_affinity::RouteTbls;
using gatewarden::testing::FakeEc2Network;
using gatewarden::testing::FakeServiceClient;
using gatewarden::testing::LogCapture;
namespace logging = gatewarden::logging;

namespace {

// The capture listens on this logger and the quiet-mode tests read its level, so the string has to
// equal the name the discovery logs under. With another name the expected lines would be missing.
constexpr const char* kLogger = "gatewarden.lib.rtbl_az_affinity.rtbl_discovery";

// Gives a tag list with a single Name tag. The value reappears in log lines in brackets after the
// table id, as in "rtb-ngw (app)".
Json nameTags(const std::string& name) {
    return Json::array({{{"Key", "Name"}, {"Value", name}}});
}

// Compares whole lines, not parts of them, so leading spaces and column padding in an expected
// line count.
bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// One VPC with its main table, behind an in-process EC2.
struct Vpc {
    // The last argument makes rtb-main the VPC's main table. It is added before the tables of a
    // test, so it comes first wherever a test expects the listing order.
    Vpc() {
        net.addVpc("vpc-1", "10.0.0.0/16");
        net.addRouteTable("rtb-main", "vpc-1", nameTags("main"), true);
    }

    // A subnet of the VPC, explicitly associated with `rtbId` unless empty.
    void subnet(const std::string& id, const std::string& az, const std::string& rtbId = "") {
        net.addSubnet(id, "vpc-1", "10.0." + std::to_string(++subnets) + ".0/24", az);
        // Without an association the subnet falls to the main table implicitly, which is what
        // several tests are about.
        if (!rtbId.empty()) {
            net.associate(rtbId, id);
        }
    }
    // Adds to `tables` as it stands and does not empty it. A test that wants to compare a second
    // full pass with the first assigns a new collection beforehand.
    void discover(bool quiet = false) {
        DiscoveryLib::discoverRouteTbls(ec2, "vpc-1", tables, attachments, quiet);
    }
    // Gives null for a table that the discovery did not select, so tests can use it to check for
    // absence as well.
    std::shared_ptr<RouteTbl> table(const std::string& id) const { return tables.get(id); }

    // The client has to be declared before the network: members are initialised in declaration
    // order, and `net` is built from `ec2`.
    FakeServiceClient ec2;
    FakeEc2Network net{ec2};
    RouteTbls tables{"vpc-1"};
    std::vector<std::string> attachments;
    // Number of subnets added so far; it supplies the third octet of the next subnet's block.
    int subnets = 0;
};

// Google Test builds a new fixture object for each test, so the VPC and the capture are not shared
// between tests. Process-wide state is, hence the resets in SetUp and TearDown.
class Discovery : public ::testing::Test {
  protected:
    // Logging is reset before the capture is made, so the capture starts on a logger without
    // levels left over from an earlier test. The Globals are cleared too, because the endpoint
    // test expects their map to be empty at first.
    void SetUp() override {
        logging::resetForTests();
        gatewarden::core::Globals::reset();
        log.emplace(kLogger);
    }
    // Reverse order of SetUp: the capture ends first, then logging is reset.
    void TearDown() override {
        log.reset();
        logging::resetForTests();
    }
    // A new VPC in place of the test's one.
    void fresh() {
        // Clearing the log along with the VPC keeps lines of the previous loop round out of the
        // next round's checks. The Globals are left as they are.
        vpc = std::make_unique<Vpc>();
        log->clear();
    }

    // Built with the fixture object, thus before SetUp runs.
    std::unique_ptr<Vpc> vpc = std::make_unique<Vpc>();
    // Optional because the capture must start after the logging reset in SetUp and end before the
    // one in TearDown, not with the fixture's own lifetime.
    std::optional<LogCapture> log;
};

// Puts one record at a time into the main table and checks four results separately: the listing
// line, the ERROR lines, the model entry and the text of what a copy would lack. They do not go
// hand in hand: a blackhole route is listed and counted as uncopied without an error, while an
// unknown target gives an error and no model entry.
TEST_F(Discovery, EachRouteRecordGivesAListingLineAModelEntryOrAnError) {
    // The last two fields have default initialisers so that a case can leave them out. A case
    // without a model entry that needs `uncopied` passes an empty `member` to reach it.
    struct Case {
        const char* what;
        Json record;
        std::string listing;  // empty: none
        Json modelDest;       // null: no model entry
        // Compared with the complete list of ERROR messages, so an empty list means that the case
        // must log no error at all.
        std::vector<std::string> errors;
        std::string member{};                 // the model entry's target member
        std::vector<std::string> uncopied{};  // what a copy of the table would lack
    };
    // IPv4 and prefix list routes are listed in padded columns with a translated origin:
    // CreateRouteTable becomes auto, CreateRoute manual, EnableVgwRoutePropagation VGW, and an
    // unknown origin is printed as it came. IPv6 routes are printed as origin, destination and
    // target with the raw origin. Records that name no Origin or State get CreateRoute and active
    // from the fake, as the unsupported route's error text shows. A destination wider than its
    // column runs straight into the next hop.
    const std::vector<Case> cases = {
        {"the VPC's local route",
         {{"DestinationCidrBlock", "10.0.0.0/16"},
          {"GatewayId", "local"},
          {"Origin", "CreateRouteTable"}},
         "  10.0.0.0/16              local                         auto",
         nullptr,
         {}},
        {"a gateway endpoint's prefix list",
         {{"DestinationPrefixListId", "pl-63a5400a"}, {"GatewayId", "vpce-1"}},
         "  pl-63a5400a              vpce-1                        manual",
         "pl-63a5400a",
         {},
         "GatewayId"},
        {"an IPv6 route to an internet gateway",
         {{"DestinationIpv6CidrBlock", "::/0"}, {"GatewayId", "igw-1"}},
         "  CreateRoute - ::/0 - igw-1",
         "::/0",
         {},
         "GatewayId"},
        {"an egress-only internet gateway",
         {{"DestinationIpv6CidrBlock", "2001:db8::/32"}, {"EgressOnlyInternetGatewayId", "eigw-1"}},
         "  CreateRoute - 2001:db8::/32 - eigw-1",
         "2001:db8::/32",
         {},
         "EgressOnlyInternetGatewayId"},
        {"a carrier gateway",
         {{"DestinationCidrBlock", "0.0.0.0/0"}, {"CarrierGatewayId", "cagw-1"}},
         "  0.0.0.0/0                cagw-1                        manual",
         "0.0.0.0/0",
         {},
         "CarrierGatewayId"},
        {"a local gateway",
         {{"DestinationCidrBlock", "192.168.0.0/16"}, {"LocalGatewayId", "lgw-1"}},
         "  192.168.0.0/16           lgw-1                         manual",
         "192.168.0.0/16",
         {},
         "LocalGatewayId"},
        {"a route without any target EC2 describes",
         {{"DestinationCidrBlock", "10.7.0.0/16"}, {"FutureGatewayId", "fgw-1"}},
         "",
         nullptr,
         {"**Error** unsupported {'DestinationCidrBlock': '10.7.0.0/16', 'FutureGatewayId': "
          "'fgw-1', 'Origin': 'CreateRoute', 'State': 'active'} - NOT copied"},
         "",
         {"10.7.0.0/16 to None"}},
        {"a route whose target is gone",
         {{"DestinationCidrBlock", "10.6.0.0/16"},
          {"NatGatewayId", "nat-gone"},
          {"State", "blackhole"}},
         "  10.6.0.0/16              nat-gone                      manual",
         nullptr,
         {},
         "",
         {"10.6.0.0/16 to nat-gone (blackhole)"}},
        {"an instance next hop",
         {{"DestinationCidrBlock", "10.9.0.0/16"}, {"NetworkInterfaceId", "i-0abc"}},
         "  10.9.0.0/16              i-0abc                        manual",
         nullptr,
         {"  **Error** Route 10.9.0.0/16 to i-0abc will NOT be copied during migration as the "
          "instance next-hop has been depreciated by AWS.",
          "            Please change the route to the instance ENI and run the discovery one "
          "more time"},
         "",
         {"10.9.0.0/16 to i-0abc"}},
        {"an IPv6 route to an instance names its own destination",
         {{"DestinationIpv6CidrBlock", "2001:db8::/32"}, {"NetworkInterfaceId", "i-0def"}},
         "  CreateRoute - 2001:db8::/32 - i-0def",
         nullptr,
         {"  **Error** Route 2001:db8::/32 to i-0def will NOT be copied during migration as the "
          "instance next-hop has been depreciated by AWS.",
          "            Please change the route to the instance ENI and run the discovery one "
          "more time"},
         "",
         {"2001:db8::/32 to i-0def"}},
        {"an origin outside the known ones",
         {{"DestinationCidrBlock", "10.8.0.0/16"},
          {"TransitGatewayId", "tgw-1"},
          {"Origin", "Mystery"}},
         "  10.8.0.0/16              tgw-1                         Mystery",
         "10.8.0.0/16",
         {},
         "TransitGatewayId"},
        {"a propagated route; an empty gateway id is passed over",
         {{"DestinationCidrBlock", "172.16.0.0/12"},
          {"GatewayId", ""},
          {"NatGatewayId", "nat-1"},
          {"Origin", "EnableVgwRoutePropagation"}},
         "  172.16.0.0/12            nat-1                         VGW",
         "172.16.0.0/12",
         {},
         "NatGatewayId"},
        {"a long destination is not cut",
         {{"DestinationCidrBlock", "2001:db8:aaaa:bbbb::/64-too-long"},
          {"VpcPeeringConnectionId", "pcx-1"}},
         "  2001:db8:aaaa:bbbb::/64-too-longpcx-1                         manual",
         "2001:db8:aaaa:bbbb::/64-too-long",
         {},
         "VpcPeeringConnectionId"},
    };
    for (const auto& c : cases) {
        // A new VPC leaves the main table with its local route alone, so the case's record is the
        // one further route and its model entry can be looked up by a fixed key.
        fresh();
        vpc->net.addRoute("rtb-main", c.record);
        vpc->discover();

        const auto lines = log->messages();
        const auto header =
            std::find(lines.begin(), lines.end(),
                      "  Prefix                   Next-hop                      Origin");
        // Has to stop the test on failure, since the next step computes an iterator three places
        // past the header.
        ASSERT_NE(header, lines.end()) << c.what;
        // The local route comes first; the case's route follows it.
        const auto routeLines = std::vector<std::string>(header + 3, lines.end());
        if (!c.listing.empty()) {
            EXPECT_TRUE(contains(routeLines, c.listing)) << c.what;
        }
        // The whole list is compared, including its order: the instance cases log the reason first
        // and the advice second.
        EXPECT_EQ(log->messages(logging::ERROR), c.errors) << c.what;
        const auto main = vpc->table("rtb-main");
        ASSERT_NE(main, nullptr);
        if (c.modelDest.is_null()) {
            EXPECT_TRUE(main->routes.empty()) << c.what;
        } else {
            // The size is asserted first because the lines below dereference the result of the
            // lookup. The key is route_1 although the local route precedes it in the table: the
            // local route takes no number.
            ASSERT_EQ(main->routes.size(), 1u) << c.what;
            EXPECT_EQ(main->routes.find("route_1")->get()->dest, c.modelDest) << c.what;
            EXPECT_EQ(main->routes.find("route_1")->get()->targetMember, c.member) << c.what;
        }
        // Checked for routes that do get copied as well; for them the list must stay empty.
        EXPECT_EQ(main->uncopiedRoutes, c.uncopied) << c.what;
    }
}

// Covers which tables enter the collection and which of those count as managed. A table without
// subnets or with attachment subnets alone is left out, but the main table stays even without
// associations. An active NAT route makes a table managed even beside an internet gateway. A
// transit gateway route does so alone, but not beside an internet gateway.
TEST_F(Discovery, SelectionRulesAndControllerManagement) {
    // Names the subnet that belongs to a transit gateway attachment; rtb-att is associated with
    // nothing else.
    vpc->attachments = {"subnet-att"};
    struct Table {
        const char* id;
        std::vector<const char*> targets;
        std::vector<const char*> subnets;
    };
    // Each row is a table id, the targets of its routes and its explicitly associated subnets. The
    // last row has no targets because its NAT route needs a State, which is added separately
    // below.
    const std::vector<Table> layout = {
        {"rtb-empty", {"nat-1"}, {}},
        {"rtb-att", {"nat-1"}, {"subnet-att"}},
        {"rtb-ngw-public", {"nat-1", "igw-1"}, {"subnet-a"}},
        {"rtb-public", {"igw-1"}, {"subnet-b"}},
        {"rtb-public-tgw", {"igw-1", "tgw-1"}, {"subnet-g"}},
        {"rtb-tgw", {"tgw-1"}, {"subnet-c"}},
        {"rtb-vgw", {"vgw-1"}, {"subnet-d"}},
        {"rtb-peering", {"pcx-1"}, {"subnet-e"}},
        {"rtb-inactive-nat", {}, {"subnet-f"}},
    };
    int n = 0;
    for (const auto& t : layout) {
        vpc->net.addRouteTable(t.id, "vpc-1");
        for (const auto* target : t.targets) {
            // A search with rfind limited to position 0 is a test for a prefix. Targets with
            // neither of the three prefixes, here igw- and vgw-, go under GatewayId, as EC2
            // reports both there.
            const std::string key = std::string(target).rfind("nat-", 0) == 0   ? "NatGatewayId"
                                    : std::string(target).rfind("tgw-", 0) == 0 ? "TransitGatewayId"
                                    : std::string(target).rfind("pcx-", 0) == 0
                                        ? "VpcPeeringConnectionId"
                                        : "GatewayId";
            vpc->net.addRoute(t.id,
                              {{"DestinationCidrBlock", "10.1" + std::to_string(++n) + ".0.0/16"},
                               {key, target}});
        }
        for (const auto* id : t.subnets) {
            vpc->subnet(id, "us-east-1a", t.id);
        }
    }
    // The table's one NAT route is a blackhole. It must not count as NAT access, so the table is
    // expected to be selected but not managed.
    vpc->net.addRoute(
        "rtb-inactive-nat",
        {{"DestinationCidrBlock", "0.0.0.0/0"}, {"NatGatewayId", "nat-9"}, {"State", "blackhole"}});
    vpc->discover();

    // The order is that of the VPC's listing, with rtb-empty and rtb-att missing from it.
    EXPECT_EQ(
        vpc->tables.rTables.keys(),
        (std::vector<std::string>{"rtb-main", "rtb-ngw-public", "rtb-public", "rtb-public-tgw",
                                  "rtb-tgw", "rtb-vgw", "rtb-peering", "rtb-inactive-nat"}));
    const std::vector<std::pair<const char*, bool>> managed = {
        {"rtb-main", false},       {"rtb-ngw-public", true},    {"rtb-public", false},
        {"rtb-public-tgw", false}, {"rtb-tgw", true},           {"rtb-vgw", true},
        {"rtb-peering", false},    {"rtb-inactive-nat", false},
    };
    for (const auto& [id, expected] : managed) {
        EXPECT_EQ(vpc->table(id)->ctrl_managed, expected) << id;
    }
    EXPECT_TRUE(vpc->table("rtb-main")->isMain());
    EXPECT_FALSE(vpc->table("rtb-tgw")->isMain());
    // The association map is filled even for tables that do not enter the collection, so a lookup
    // by subnet still finds the table's id.
    EXPECT_EQ(vpc->tables.getRtbIdFromAssociation("subnet-att"), "rtb-att")
        << "a skipped table's associations stay recorded";
    // Both skipped tables must say why, each with its own wording.
    const auto warnings = log->messages(logging::WARNING);
    EXPECT_TRUE(contains(warnings, "  **Alert** rtb-empty has no subnet associations (skipped)"));
    EXPECT_TRUE(contains(warnings,
                         "  **Alert** rtb-att associated ONLY to tgw VPC attachment subnet(s) "
                         "(skipped)"));
    EXPECT_TRUE(contains(log->messages(), "  subnet-att - tgw attachment subnet (skipped)"));
}

// A discovery that judges routes without keeping them sees the same tables,
// kinds, counts, subnets and routes a copy would lack, and logs the same
// lines, as one that keeps them; only its tables hold no routes. One that
// keeps the routes of the tables a split can copy holds those of the tables
// whose subnets lie in several zones, the same as one that keeps them all.
TEST_F(Discovery, JudgingRoutesWithoutKeepingThemGivesTheSameTablesAndLines) {
    vpc->attachments = {"subnet-att"};
    // The routes are chosen so that each table differs in kind. rtb-ngw has two routes that can be
    // kept and three that a copy would lack: a blackhole, an instance hop and an unknown target.
    // rtb-vgw has one propagated and one static route, and rtb-att is skipped because its subnet
    // is an attachment subnet.
    const std::vector<std::pair<const char*, std::vector<Json>>> layout = {
        {"rtb-ngw",
         {{{"DestinationCidrBlock", "0.0.0.0/0"}, {"NatGatewayId", "nat-1"}},
          {{"DestinationCidrBlock", "10.1.0.0/16"}, {"TransitGatewayId", "tgw-1"}},
          {{"DestinationCidrBlock", "10.9.0.0/16"},
           {"NatGatewayId", "nat-gone"},
           {"State", "blackhole"}},
          {{"DestinationCidrBlock", "10.2.0.0/16"}, {"InstanceId", "i-1"}},
          {{"DestinationCidrBlock", "10.3.0.0/16"}, {"FutureGatewayId", "fgw-1"}}}},
        {"rtb-public",
         {{{"DestinationCidrBlock", "0.0.0.0/0"}, {"GatewayId", "igw-1"}},
          {{"DestinationCidrBlock", "192.168.0.0/16"}, {"VpcPeeringConnectionId", "pcx-1"}},
          {{"DestinationPrefixListId", "pl-1"}, {"GatewayId", "vpce-1"}},
          {{"DestinationIpv6CidrBlock", "::/0"}, {"GatewayId", "igw-1"}}}},
        {"rtb-vgw",
         {{{"DestinationCidrBlock", "10.50.0.0/16"},
           {"GatewayId", "vgw-1"},
           {"Origin", "EnableVgwRoutePropagation"}},
          {{"DestinationCidrBlock", "172.16.0.0/12"}, {"GatewayId", "vgw-1"}}}},
        {"rtb-att", {{{"DestinationCidrBlock", "0.0.0.0/0"}, {"NatGatewayId", "nat-1"}}}},
    };
    for (const auto& [id, routes] : layout) {
        vpc->net.addRouteTable(id, "vpc-1");
        for (const auto& route : routes) {
            vpc->net.addRoute(id, route);
        }
    }
    // subnet-a and subnet-b put rtb-ngw into two zones, which makes it the one table a split
    // applies to. The other tables stay in one zone; subnet-implicit gives the main table a subnet
    // without an association.
    vpc->subnet("subnet-a", "us-east-1a", "rtb-ngw");
    vpc->subnet("subnet-b", "us-east-1b", "rtb-ngw");
    vpc->subnet("subnet-p", "us-east-1a", "rtb-public");
    vpc->subnet("subnet-v", "us-east-1c", "rtb-vgw");
    vpc->subnet("subnet-att", "us-east-1a", "rtb-att");
    vpc->subnet("subnet-implicit", "us-east-1b");

    // The three modes read the same fake VPC, so a difference in lines or model can come from
    // `keep` alone. The log is cleared first so that the returned lines belong to this one call.
    const auto discover = [&](bool quiet, KeptRoutes keep, RouteTbls& tables) {
        log->clear();
        DiscoveryLib::discoverRouteTbls(vpc->ec2, "vpc-1", tables, vpc->attachments, quiet, keep);
        return log->messages();
    };
    // Key, description and target member together, so equal lists mean the same routes under the
    // same numbers.
    const auto routes = [](const RouteTbl& table) {
        std::vector<std::string> out;
        for (const auto& [key, route] : table.routes) {
            out.push_back(key + " " + route->describe() + " " + route->targetMember);
        }
        return out;
    };
    // Turns the subnet records into text, because comparing the shared pointers would compare
    // identity and not content.
    const auto infos = [](const RouteTbl& table) {
        std::vector<std::string> out;
        for (const auto& info : *table.getSubnetZoneInfos()) {
            out.push_back(info->subnetId + " " + info->az + " " + info->cidr.dump());
        }
        return out;
    };
    // Quiet mode drops most lines, so the agreement between the modes is checked with the full log
    // and with the short one.
    for (const bool quiet : {false, true}) {
        RouteTbls kept{"vpc-1"};
        RouteTbls judged{"vpc-1"};
        RouteTbls splittable{"vpc-1"};
        const auto keptLines = discover(quiet, KeptRoutes::all, kept);
        const auto judgedLines = discover(quiet, KeptRoutes::none, judged);
        EXPECT_EQ(judgedLines, keptLines) << quiet;
        EXPECT_EQ(discover(quiet, KeptRoutes::splittable, splittable), keptLines) << quiet;
        // Asserted, not just expected: the loop below dereferences what the other two collections
        // hold under the same ids.
        ASSERT_EQ(judged.rTables.keys(), kept.rTables.keys()) << quiet;
        ASSERT_EQ(splittable.rTables.keys(), kept.rTables.keys()) << quiet;
        EXPECT_EQ(judged.getMainRouteTbl(), kept.getMainRouteTbl());
        for (const auto& [id, table] : kept.rTables) {
            const RouteTbl& other = *judged.get(id);
            // Reads as an equivalence: the list is empty for rtb-main and must not be empty for
            // the others, which shows that the comparison with the route-free tables has something
            // to compare.
            EXPECT_EQ(table->routes.empty(), id == "rtb-main") << id;  // local route only
            EXPECT_TRUE(other.routes.empty()) << id;
            // Only rtb-ngw has subnets in two zones.
            EXPECT_EQ(routes(*splittable.get(id)),
                      id == "rtb-ngw" ? routes(*table) : std::vector<std::string>{})
                << id;
            // The list of uncopied routes is kept in full even where the routes themselves are
            // dropped.
            EXPECT_EQ(splittable.get(id)->uncopiedRoutes, table->uncopiedRoutes) << id;
            // These answers must not be worked out from `routes`, which is empty in `other`. They
            // have to be settled while the records are being read.
            EXPECT_EQ(other.isPublic(), table->isPublic()) << id;
            EXPECT_EQ(other.isAccessNgw(), table->isAccessNgw()) << id;
            EXPECT_EQ(other.isAccessInternalNetwork(), table->isAccessInternalNetwork()) << id;
            EXPECT_EQ(other.hasRfc1918Route(), table->hasRfc1918Route()) << id;
            EXPECT_EQ(other.staticRouteCount, table->staticRouteCount) << id;
            EXPECT_EQ(other.ctrl_managed, table->ctrl_managed) << id;
            EXPECT_EQ(other.isMain(), table->isMain()) << id;
            EXPECT_EQ(other.uncopiedRoutes, table->uncopiedRoutes) << id;
            EXPECT_EQ(infos(other), infos(*table)) << id;
        }
    }
    // The cases above are the ones that matter: each kind and every way a
    // route is left out.
    RouteTbls tables{"vpc-1"};
    discover(true, KeptRoutes::none, tables);
    EXPECT_TRUE(tables.get("rtb-ngw")->isAccessNgw());
    EXPECT_TRUE(tables.get("rtb-public")->isPublic());
    EXPECT_TRUE(tables.get("rtb-vgw")->isAccessInternalNetwork());
    EXPECT_EQ(tables.get("rtb-vgw")->staticRouteCount, 1);
    // In the order of the table's routes. The state is added in brackets for the blackhole, and a
    // route without a known target shows None.
    EXPECT_EQ(tables.get("rtb-ngw")->uncopiedRoutes,
              (std::vector<std::string>{"10.9.0.0/16 to nat-gone (blackhole)", "10.2.0.0/16 to i-1",
                                        "10.3.0.0/16 to None"}));
}

// The main table has no associated subnet and a single propagated route. The VGW target makes it
// private and managed, while the static count stays 0.
TEST_F(Discovery, MainTableWithVgwStaysManaged) {
    vpc->net.addRoute("rtb-main", {{"DestinationCidrBlock", "10.50.0.0/16"},
                                   {"GatewayId", "vgw-1"},
                                   {"Origin", "EnableVgwRoutePropagation"}});
    vpc->discover();
    EXPECT_TRUE(vpc->table("rtb-main")->ctrl_managed);
    EXPECT_EQ(vpc->table("rtb-main")->staticRouteCount, 0);
    EXPECT_TRUE(contains(log->messages(), "  rtb-main (Private) has 0 static routes"));
    EXPECT_TRUE(contains(log->messages(), "- Discover Subnet Associations (rtb-main)"));
    EXPECT_TRUE(contains(log->messages(), "  main table"));
}

// The line with the number of tables turns from DEBUG to WARNING at 100, so the last quiet value
// and the first alerting one are both tried.
TEST_F(Discovery, TableCountBoundary) {
    for (int tables_in_vpc : {99, 100}) {
        fresh();
        // Starts at 1 because rtb-main is already there: for 99 tables the loop adds 98.
        for (int i = 1; i < tables_in_vpc; ++i) {
            vpc->net.addRouteTable("rtb-" + std::to_string(i), "vpc-1");
        }
        vpc->discover();
        if (tables_in_vpc == 99) {
            // The count is logged after as many entries as there are tables plus one, so it sits
            // at index 100 for 99 tables and at 101 for 100. A further line logged ahead of it
            // would shift the index and fail this check.
            EXPECT_EQ(log->entries()[tables_in_vpc + 1],
                      (LogCapture::Entry{logging::DEBUG, "  vpc-1 has 99 route table(s)"}));
        } else {
            EXPECT_EQ(
                log->entries()[tables_in_vpc + 1],
                (LogCapture::Entry{logging::WARNING, "  **Alert** vpc-1 has 100 route table(s)"}));
        }
        // Passing the threshold changes a log line and nothing else: the per-table heading must
        // still appear once for each table.
        const auto messages = log->messages();
        EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                                [](const std::string& line) {
                                    return line.rfind("- Discover route(s) for ", 0) == 0;
                                }),
                  tables_in_vpc)
            << "every table is still handled";
        EXPECT_EQ(vpc->ec2.calls("DescribeRouteTables").size(), 1u)
            << "the VPC's listing holds every table's routes";
    }
}

// 35 static routes are the highest number without an alert, 36 the first with one.
TEST_F(Discovery, StaticRouteBoundary) {
    for (int routes : {35, 36}) {
        fresh();
        for (int i = 0; i < routes; ++i) {
            vpc->net.addRoute("rtb-main",
                              {{"DestinationCidrBlock", "10.1." + std::to_string(i) + ".0/24"},
                               {"VpcPeeringConnectionId", "pcx-1"}});
        }
        // A propagated route on top must not be counted: in the first round the table holds 36
        // routes beside its local one and still reports 35.
        vpc->net.addRoute("rtb-main", {{"DestinationCidrBlock", "10.200.0.0/16"},
                                       {"GatewayId", "vgw-1"},
                                       {"Origin", "EnableVgwRoutePropagation"}});
        vpc->discover();
        if (routes == 35) {
            EXPECT_TRUE(contains(log->messages(), "  rtb-main (Private) has 35 static routes"));
        } else {
            EXPECT_TRUE(contains(log->messages(logging::WARNING),
                                 "  **Alert** rtb-main (Private) has 36 (> 35) static routes"));
        }
    }
}

TEST_F(Discovery, TableAlerts) {
    vpc->net.addRouteTable("rtb-bare", "vpc-1");
    // The subnet keeps the table from being skipped for lack of associations, which would hide the
    // alert under test.
    vpc->subnet("subnet-1", "us-east-1a", "rtb-bare");
    // The net's tables carry their local route; this one has none at all.
    vpc->ec2.on("DescribeRouteTables", [this](const Json&) -> Json {
        // The replacement ignores its parameters and answers any table request with the whole
        // list.
        Json all = Json::array();
        for (const auto& id : vpc->net.routeTableIds("vpc-1")) {
            all.push_back(vpc->net.routeTable(id));
            if (id == "rtb-bare") {
                // Changes the element just appended to the reply, not the network's own record.
                all.back()["Routes"] = Json::array();
            }
        }
        return {{"RouteTables", all}};
    });
    vpc->discover();
    EXPECT_TRUE(
        contains(log->messages(logging::WARNING), "  **Alert** empty route table rtb-bare"));
    EXPECT_NE(vpc->table("rtb-bare"), nullptr) << "an empty table is still selected";
}

// Explicit and implicit subnets of the main table must end up in one list. A subnet whose own
// lookup failed must not be lost: it comes back through the VPC's listing, but marked as implicit.
TEST_F(Discovery, MainTableGetsItsImplicitSubnetsInItsOwnList) {
    // This subnet has no association, so it would be implicit in the main table. As an attachment
    // subnet it has to be left out of that list.
    vpc->attachments = {"subnet-att"};
    vpc->net.addRouteTable("rtb-other", "vpc-1");
    vpc->net.addRoute("rtb-other",
                      {{"DestinationCidrBlock", "0.0.0.0/0"}, {"NatGatewayId", "nat-1"}});
    // Explicit and implicit subnets are added alternately, so the expected order below cannot come
    // about by the listing order alone.
    vpc->subnet("subnet-m1", "us-east-1a", "rtb-main");
    vpc->subnet("subnet-o1", "us-east-1a", "rtb-other");
    vpc->subnet("subnet-i1", "us-east-1b");
    vpc->subnet("subnet-att", "us-east-1a");
    vpc->subnet("subnet-m2", "us-east-1c", "rtb-main");
    vpc->subnet("subnet-i2", "us-east-1a");
    vpc->net.failSubnetLookup("subnet-m2");
    // The pass's first listing of the VPC's subnets fails: each subnet is
    // then looked up alone, and the failing lookup shows.
    auto subnets = vpc->ec2.handler("DescribeSubnets");
    // The saved handler is called for whatever is not meant to fail. The counter lives in the
    // closure, hence `mutable`, and goes up for requests with Filters only, because the second
    // condition is not evaluated for lookups by id. So just the first listing throws.
    vpc->ec2.on("DescribeSubnets", [subnets, listings = 0](const Json& params) mutable -> Json {
        if (params.contains("Filters") && ++listings == 1) {
            throw gatewarden::aws::ClientError("RequestLimitExceeded", "slow down",
                                               "DescribeSubnets", 503);
        }
        return subnets(params);
    });
    vpc->discover();

    const auto main = vpc->table("rtb-main");
    // Compares the two pointers: both getters must return the same list object, not two lists with
    // equal content.
    EXPECT_EQ(main->getSubnetZoneInfos(), main->getImplicitSubnetZoneInfos());
    std::vector<std::pair<std::string, bool>> records;
    for (const auto& info : *main->getSubnetZoneInfos()) {
        records.emplace_back(info->subnetId, info->explicit_association);
    }
    // subnet-m1 was found by its lookup and leads. The others follow in the order of the VPC's
    // listing, and subnet-m2 among them has lost its explicit mark.
    const std::vector<std::pair<std::string, bool>> expected = {
        {"subnet-m1", true}, {"subnet-i1", false}, {"subnet-m2", false}, {"subnet-i2", false}};
    EXPECT_EQ(records, expected)
        << "explicit first; a subnet whose lookup failed comes back implicitly";

    // One error for subnet-m2's lookup. The failed first listing is not logged as an error, since
    // the single lookups take its place.
    EXPECT_EQ(log->messages(logging::ERROR),
              (std::vector<std::string>{"**Error** An error occurred (InternalError) when calling "
                                        "the DescribeSubnets operation: lookup failed"}));
    EXPECT_TRUE(contains(log->messages(), "  subnet-m2")) << "it still counts as associated";

    // One route table listing; the failed subnet listing, one subnet read
    // per counted association, and the VPC's listing again for the main
    // table's implicit subnets.
    EXPECT_EQ(vpc->ec2.calls("DescribeRouteTables").size(), 1u);
    // One failed listing, three lookups for subnet-m1, subnet-m2 and subnet-o1, and one listing
    // for the implicit subnets make five.
    EXPECT_EQ(vpc->ec2.calls("DescribeSubnets").size(), 5u);
    // The last request is the listing, limited to this VPC by its filter.
    EXPECT_EQ(vpc->ec2.calls("DescribeSubnets").back().params.dump(),
              R"({"Filters":[{"Name":"vpc-id","Values":["vpc-1"]}]})");

    // A second pass over the same collection adds nothing.
    DiscoveryLib::dicoverSubnetAssociationWithMainRtb(vpc->ec2, "vpc-1", vpc->tables,
                                                      vpc->attachments);
    // Still one explicit and three implicit records; subnets already present must be recognised
    // and not appended again.
    EXPECT_EQ(main->getSubnetZoneInfos()->size(), 4u);
}

// A VPC of a few tables: a NAT-gateway table over two zones (one of its
// subnets is gone from EC2's listing and from a lookup by id), a public
// table, a table without subnets and the main table with an implicit subnet.
void fewTables(Vpc& v) {
    v.net.addRouteTable("rtb-ngw", "vpc-1", nameTags("app"));
    v.net.addRoute("rtb-ngw", {{"DestinationCidrBlock", "0.0.0.0/0"}, {"NatGatewayId", "nat-1"}});
    // An instance next hop, which gives the log two ERROR lines and the model one uncopied route
    // to compare.
    v.net.addRoute("rtb-ngw", {{"DestinationCidrBlock", "10.9.0.0/16"}, {"InstanceId", "i-1"}});
    v.net.addRouteTable("rtb-public", "vpc-1");
    v.net.addRoute("rtb-public", {{"DestinationCidrBlock", "0.0.0.0/0"}, {"GatewayId", "igw-1"}});
    // Stays without subnets, so it is skipped and its alert is part of the compared log.
    v.net.addRouteTable("rtb-bare", "vpc-1");
    v.subnet("subnet-a", "us-east-1a", "rtb-ngw");
    v.subnet("subnet-b", "us-east-1b", "rtb-ngw");
    v.subnet("subnet-gone", "us-east-1b", "rtb-ngw");
    v.subnet("subnet-p", "us-east-1a", "rtb-public");
    v.subnet("subnet-i", "us-east-1c");
    // Kept before the handler is replaced, because the replacement passes other requests on to it.
    auto subnets = v.ec2.handler("DescribeSubnets");
    v.ec2.on("DescribeSubnets", [subnets](const Json& params) -> Json {
        // The check for the key comes first, since the request may be a listing that has no
        // SubnetIds. Looking at the first id is enough here: the discovery asks for one subnet at
        // a time.
        if (params.contains("SubnetIds") && params["SubnetIds"][0] == "subnet-gone") {
            throw gatewarden::aws::ClientError("InvalidSubnetID.NotFound",
                                               "The subnet ID 'subnet-gone' does not exist",
                                               "DescribeSubnets", 400);
        }
        // A copy of the reply, so that entries can be removed from it without touching the
        // network's data.
        Json reply = subnets(params);
        Json& listed = reply["Subnets"];
        for (auto it = listed.begin(); it != listed.end();) {
            // erase returns the iterator after the removed element, so the loop moves on by itself
            // in that case and by next otherwise. Incrementing the erased iterator would be
            // invalid.
            it = (*it)["SubnetId"] == "subnet-gone" ? listed.erase(it) : std::next(it);
        }
        return reply;
    });
}

// What a discovery left in the collection, as text.
std::vector<std::string> modelOf(const RouteTbls& tables) {
    std::vector<std::string> out;
    for (const auto& [id, table] : tables.rTables) {
        std::string line = id + (table->ctrl_managed ? " managed" : " unmanaged");
        for (const auto& info : *table->getSubnetZoneInfos()) {
            line += " " + info->subnetId + "/" + info->az + (info->explicit_association ? "" : "*");
        }
        for (const auto& uncopied : table->uncopiedRoutes) {
            line += " [" + uncopied + "]";
        }
        line += table->isAccessNgw() ? " ngw" : "";
        out.push_back(line);
    }
    return out;
}

// Runs the same VPC through both ways of reading and expects equal log entries, levels included,
// and an equal model. Only the number of requests may differ.
TEST_F(Discovery, OnePassListsTheVpcOnceAndLogsAsTableByTableReads) {
    // The same VPC read table by table and subnet by subnet: its listing
    // carries no routes and its first subnet listing fails.
    Vpc byId;
    fewTables(byId);
    auto tables = byId.ec2.handler("DescribeRouteTables");
    byId.ec2.on("DescribeRouteTables", [tables](const Json& params) -> Json {
        Json reply = tables(params);
        // Only the VPC's listing loses its routes. A read of a single table keeps them, which
        // leaves the discovery that way to get at them.
        if (params.contains("Filters")) {
            for (auto& table : reply["RouteTables"]) {
                table.erase("Routes");
            }
        }
        return reply;
    });
    auto subnets = byId.ec2.handler("DescribeSubnets");
    // Wraps the handler that fewTables installed, so subnet-gone stays missing here too. Requests
    // by id do not advance the counter.
    byId.ec2.on("DescribeSubnets", [subnets, listings = 0](const Json& params) mutable -> Json {
        if (params.contains("Filters") && ++listings == 1) {
            throw gatewarden::aws::ClientError("InternalError", "try again", "DescribeSubnets",
                                               500);
        }
        return subnets(params);
    });
    byId.discover();
    // Taken before the log is cleared, since both runs write to the same capture.
    const auto expectedLog = log->entries();
    log->clear();

    fewTables(*vpc);
    vpc->discover();
    EXPECT_EQ(log->entries(), expectedLog);
    EXPECT_EQ(modelOf(vpc->tables), modelOf(byId.tables));
    // The failed subnet lookup is logged ahead of the route errors, which shows that a table's
    // associations are read before its routes are judged.
    EXPECT_EQ(log->messages(logging::ERROR),
              (std::vector<std::string>{
                  "**Error** An error occurred (InvalidSubnetID.NotFound) when calling the "
                  "DescribeSubnets operation: The subnet ID 'subnet-gone' does not exist",
                  "  **Error** Route 10.9.0.0/16 to i-1 will NOT be copied during migration as "
                  "the instance next-hop has been depreciated by AWS.",
                  "            Please change the route to the instance ENI and run the "
                  "discovery one more time"}));

    // Per operation: the table listing; the subnet listing, once for the
    // whole pass, and the subnet missing from it alone.
    EXPECT_EQ(vpc->ec2.calls("DescribeRouteTables").size(), 1u);
    // Asserted because the next line indexes the second request.
    ASSERT_EQ(vpc->ec2.calls("DescribeSubnets").size(), 2u);
    EXPECT_EQ(vpc->ec2.calls("DescribeSubnets")[1].params,
              (Json{{"SubnetIds", Json::array({"subnet-gone"})}}));
    // One table listing and two subnet requests are all there is, so no other operation was
    // called.
    EXPECT_EQ(vpc->ec2.calls().size(), 3u);
    // The listing and one read for each of the four tables.
    EXPECT_EQ(byId.ec2.calls("DescribeRouteTables").size(), 5u);
    // The failed listing, lookups for subnet-a, subnet-b, subnet-gone and subnet-p, and the
    // listing for the implicit subnets.
    EXPECT_EQ(byId.ec2.calls("DescribeSubnets").size(), 6u);
}

// What one discovery has read is reused by the next on the same client until a change is noted.
// Without that rule a discovery made after a route was moved would still show the old target.
TEST_F(Discovery, ALaterDiscoveryReusesTheReadsUntilThisRunChangesSomething) {
    fewTables(*vpc);
    vpc->discover();
    const auto firstLog = log->entries();
    const auto firstModel = modelOf(vpc->tables);

    // Nothing changed: the same lines and model, and no request but the
    // lookup of the subnet EC2 does not list (its failure is logged again).
    const auto again = [&] {
        // Log, request journal and collection start anew, but the client stays the same, since the
        // reused reads depend on it.
        log->clear();
        vpc->ec2.clearJournal();
        vpc->tables = RouteTbls("vpc-1");
        vpc->discover();
    };
    again();
    // The table and subnet listings are reused. The lookup of subnet-gone failed, so there is no
    // result to reuse and it is asked for again.
    ASSERT_EQ(vpc->ec2.calls().size(), 1u);
    EXPECT_EQ(vpc->ec2.calls()[0].params, (Json{{"SubnetIds", Json::array({"subnet-gone"})}}));
    EXPECT_EQ(log->entries(), firstLog);
    EXPECT_EQ(modelOf(vpc->tables), firstModel);

    // This run moves the NAT-gateway table's default route: the next
    // discovery reads EC2 again and sees it.
    vpc->ec2.call("ReplaceRoute", {{"RouteTableId", "rtb-ngw"},
                                   {"DestinationCidrBlock", "0.0.0.0/0"},
                                   {"GatewayId", "igw-1"}});
    // The lambda empties the journal, so the counts below cover this discovery alone.
    again();
    EXPECT_EQ(vpc->ec2.calls("DescribeRouteTables").size(), 1u);
    EXPECT_EQ(vpc->ec2.calls("DescribeSubnets").size(), 2u) << "the listing and the gone subnet";
    // The replaced default route was the table's only NAT route, so the table changes from NAT
    // access to public.
    EXPECT_FALSE(vpc->table("rtb-ngw")->isAccessNgw());
    EXPECT_TRUE(vpc->table("rtb-ngw")->isPublic());

    // A controller request may move routes too.
    gatewarden::aws::note_change();
    // note_change takes no client and sends no request, yet it must make the next discovery list
    // the tables again.
    again();
    EXPECT_EQ(vpc->ec2.calls("DescribeRouteTables").size(), 1u);

    // Reads of another client are its own.
    Vpc other;
    // Another client over an identical VPC. Its one table listing shows that it does not pick up
    // what the first client read.
    fewTables(other);
    other.discover();
    EXPECT_EQ(other.ec2.calls("DescribeRouteTables").size(), 1u);
}

// Calls the association step directly with hand-made table records, which allows shapes the
// network fake is not asked for elsewhere, such as an association that names neither a subnet nor
// a gateway.
TEST_F(Discovery, SubnetAssociationSummaries) {
    const std::vector<std::pair<Json, std::string>> cases = {
        {Json::array(), "no associations"},
        {Json::array({{{"Main", true}}}), "main without subnets"},
        {Json::array(
             {{{"Main", true}}, {{"SubnetId", "subnet-1"}, {"RouteTableAssociationId", "a-1"}}}),
         "main with a subnet"},
        {Json::array({{{"SubnetId", "subnet-att"}, {"RouteTableAssociationId", "a-2"}},
                      {{"SubnetId", "subnet-att2"}, {"RouteTableAssociationId", "a-3"}}}),
         "attachment subnets only"},
        {Json::array({{{"Main", false}, {"GatewayId", "igw-1"}}}), "an internet gateway's edge"},
        {Json::array({{{"Main", false}, {"GatewayId", "vgw-1"}},
                      {{"Main", false}, {"SubnetId", "subnet-1"}}}),
         "a VGW's edge beside a subnet"},
        {Json::array({{{"RouteTableAssociationId", "a-4"}}}), "an association that names nothing"},
    };
    // Two attachment subnets, so that one case can consist of nothing else.
    vpc->attachments = {"subnet-att", "subnet-att2"};
    // subnet-1 has to exist in the fake because the cases that count it also look it up.
    vpc->subnet("subnet-1", "us-east-1a");
    // `count` takes in all subnet associations, `counted` leaves out attachment subnets, and
    // `infos` is the number of subnet records obtained. The two attachment subnets give 2, 0 and
    // 0, and no subnet request, since they are not looked up.
    struct Expected {
        bool main;
        std::size_t count, counted, infos, subnetRequests;
        std::vector<std::string> lines;
        std::vector<std::string> edges{};
    };
    // Matched to `cases` by position, so a case added above needs its entry at the same place
    // here. A gateway's association adds a line and an edge but no subnet; with nothing beside it,
    // the table still reports that it has no associated subnet.
    const std::vector<Expected> expected = {
        {false,
         0,
         0,
         0,
         0,
         {"- Discover Subnet Associations (rtb-x)", "  rtb-x has no associated subnet"}},
        {true, 0, 0, 0, 0, {"- Discover Subnet Associations (rtb-x)", "  main table"}},
        {true,
         1,
         1,
         1,
         1,
         {"- Discover Subnet Associations (rtb-x)", "  main table", "  subnet-1"}},
        {false,
         2,
         0,
         0,
         0,
         {"- Discover Subnet Associations (rtb-x)",
          "  subnet-att - tgw attachment subnet (skipped)",
          "  subnet-att2 - tgw attachment subnet (skipped)"}},
        {false,
         0,
         0,
         0,
         0,
         {"- Discover Subnet Associations (rtb-x)", "  igw-1 - gateway (edge) association",
          "  rtb-x has no associated subnet"},
         {"igw-1"}},
        {false,
         1,
         1,
         1,
         1,
         {"- Discover Subnet Associations (rtb-x)", "  vgw-1 - gateway (edge) association",
          "  subnet-1"},
         {"vgw-1"}},
        {false,
         0,
         0,
         0,
         0,
         {"- Discover Subnet Associations (rtb-x)", "  rtb-x has no associated subnet"}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        log->clear();
        // Makes the request count below that of one case. subnet-1 appears in two cases and is
        // expected to be looked up in both.
        vpc->ec2.clearJournal();
        // A new collection for each case, so an association recorded by an earlier one cannot
        // satisfy the check at the end of the loop.
        RouteTbls collection("vpc-1");
        const Json record = {{"RouteTableId", "rtb-x"}, {"Associations", cases[i].first}};
        const auto summary = DiscoveryLib::discoverSubnetAssociations(vpc->ec2, collection, record,
                                                                      vpc->attachments);
        const auto& want = expected[i];
        EXPECT_EQ(summary.isMainRTB, want.main) << cases[i].second;
        EXPECT_EQ(summary.subnetCount, want.count) << cases[i].second;
        EXPECT_EQ(summary.countedSubnetCount, want.counted) << cases[i].second;
        EXPECT_EQ(summary.infos->size(), want.infos) << cases[i].second;
        EXPECT_EQ(vpc->ec2.calls("DescribeSubnets").size(), want.subnetRequests) << cases[i].second;
        EXPECT_EQ(log->messages(), want.lines) << cases[i].second;
        EXPECT_EQ(summary.edgeGateways, want.edges) << cases[i].second;
        for (const auto& association : cases[i].first) {
            if (association.contains("SubnetId")) {
                // Holds for attachment subnets too: they are left out of the count but still
                // recorded.
                EXPECT_EQ(collection.getRtbIdFromAssociation(association["SubnetId"]), "rtb-x");
            }
        }
    }
    // The record carries the requested id and is explicit.
    const auto info = DiscoveryLib::discoverSubnetZoneInfo(vpc->ec2, "subnet-1");
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->subnetId, "subnet-1");
    EXPECT_EQ(info->az, "us-east-1a");
    EXPECT_TRUE(info->explicit_association);
    // An empty answer is different from a failed request: the lookup returns null and logs
    // nothing.
    vpc->ec2.reply("DescribeSubnets", {{"Subnets", Json::array()}});
    log->clear();
    EXPECT_EQ(DiscoveryLib::discoverSubnetZoneInfo(vpc->ec2, "subnet-gone"), nullptr);
    EXPECT_TRUE(log->entries().empty());
}

// Quiet mode leaves the opening line, the errors and the zone report. rtb-public lies in two zones
// as well but has no NAT route, so it must not show up.
TEST_F(Discovery, QuietModeKeepsOpeningErrorsAndZoneSpanAndEndsAtInfo) {
    vpc->net.addRouteTable("rtb-ngw", "vpc-1", nameTags("app"));
    vpc->net.addRoute("rtb-ngw",
                      {{"DestinationCidrBlock", "0.0.0.0/0"}, {"NatGatewayId", "nat-1"}});
    // Its target is unknown, which gives quiet mode an error to let through.
    vpc->net.addRoute("rtb-ngw",
                      {{"DestinationIpv6CidrBlock", "::/0"}, {"FutureGatewayId", "fgw-1"}});
    // Zones a, b, a: three subnets but two zones, and the report keeps this order instead of
    // grouping by zone.
    vpc->subnet("subnet-a1", "us-east-1a", "rtb-ngw");
    vpc->subnet("subnet-b1", "us-east-1b", "rtb-ngw");
    vpc->subnet("subnet-a2", "us-east-1a", "rtb-ngw");
    vpc->net.addRouteTable("rtb-public", "vpc-1");
    vpc->net.addRoute("rtb-public",
                      {{"DestinationCidrBlock", "0.0.0.0/0"}, {"GatewayId", "igw-1"}});
    vpc->subnet("subnet-p1", "us-east-1a", "rtb-public");
    vpc->subnet("subnet-p2", "us-east-1b", "rtb-public");
    vpc->discover(true);

    const std::vector<std::string> expected = {
        "- Find route table (with Ngw route) associated to cross AZ subnets",
        "**Error** unsupported {'DestinationIpv6CidrBlock': '::/0', 'FutureGatewayId': "
        "'fgw-1', 'Origin': 'CreateRoute', 'State': 'active'} - NOT copied",
        "  rtb-ngw (app) is associated with subnets from 2 AZs",
        "    subnet-a1 us-east-1a",
        "    subnet-b1 us-east-1b",
        "    subnet-a2 us-east-1a",
    };
    EXPECT_EQ(log->messages(), expected);
    // The level is INFO after a quiet pass, whatever it was raised to meanwhile.
    EXPECT_EQ(logging::getLogger(kLogger).level(), logging::INFO);

    // Without quiet mode the threshold is left alone.
    logging::getLogger(kLogger).setLevel(logging::DEBUG);
    vpc->tables = RouteTbls("vpc-1");
    vpc->discover(false);
    EXPECT_EQ(logging::getLogger(kLogger).level(), logging::DEBUG);
}

// The threshold has to come back on the way out of an exception too. If it did not, the logger
// would stay muted for whatever runs next.
TEST_F(Discovery, QuietModeEndsAtInfoAfterAFailureToo) {
    vpc->net.addRouteTable("rtb-x", "vpc-1");
    // All subnet requests fail from here on, so nothing can stand in for the failed listing and
    // the error reaches the caller. It stays in force for the second call below.
    vpc->ec2.fail("DescribeSubnets", "RequestLimitExceeded", "slow down", 503);
    EXPECT_THROW(vpc->discover(true), gatewarden::aws::ClientError);
    EXPECT_EQ(logging::getLogger(kLogger).level(), logging::INFO);

    // The next quiet discovery's opening line is written.
    log->clear();
    // Throws again, but after the opening line, which would be missing if the first failure had
    // left the threshold raised.
    EXPECT_THROW(vpc->discover(true), gatewarden::aws::ClientError);
    EXPECT_EQ(log->messages().front(),
              "- Find route table (with Ngw route) associated to cross AZ subnets");
}

// Implicit subnets need a main table to go to. If there is none, the step must throw an
// AttributeError that names the id instead of using a null table.
TEST_F(Discovery, ImplicitSubnetsWithoutAMainTableAreAClearError) {
    vpc->subnet("subnet-i", "us-east-1a");
    // Two ways to lack it: no id was set, which the message shows as None, or an id was set that
    // the collection does not hold.
    for (const std::optional<std::string>& mainId :
         {std::optional<std::string>(), std::optional<std::string>("rtb-main")}) {
        RouteTbls collection("vpc-1");
        collection.setMainRouteTbl(mainId);
        try {
            DiscoveryLib::dicoverSubnetAssociationWithMainRtb(vpc->ec2, "vpc-1", collection, {});
            // Reached only if the call returns. The try block is used instead of EXPECT_THROW
            // because the message is checked as well.
            ADD_FAILURE() << "no error";
        } catch (const gatewarden::AttributeError& error) {
            EXPECT_EQ(std::string(error.what()), "the VPC's main route table " +
                                                     mainId.value_or("None") +
                                                     " is not in the collection");
        }
    }
}

// With two tables marked as main both keep the mark, but the collection remembers the one listed
// last, and the implicit subnet goes there alone.
TEST_F(Discovery, TwoMainTablesTheLastOneGetsTheImplicitSubnets) {
    vpc->net.addRouteTable("rtb-main2", "vpc-1", Json::array(), true);
    vpc->subnet("subnet-i", "us-east-1a");
    vpc->discover();
    EXPECT_TRUE(vpc->table("rtb-main")->isMain());
    EXPECT_TRUE(vpc->table("rtb-main2")->isMain());
    EXPECT_EQ(vpc->tables.getMainRouteTbl(), "rtb-main2");
    EXPECT_TRUE(vpc->table("rtb-main")->getSubnetZoneInfos()->empty());
    EXPECT_EQ(vpc->table("rtb-main2")->getSubnetZoneInfos()->size(), 1u);
}

TEST_F(Discovery, TablesWithEdgeAssociationsAreNeitherMainNorSplit) {
    // An ingress table of the internet gateway, listed after the main table,
    // sends its subnets' traffic through a NAT gateway too.
    vpc->net.addRoute("rtb-main",
                      {{"DestinationCidrBlock", "0.0.0.0/0"}, {"NatGatewayId", "nat-1"}});
    vpc->net.addRouteTable("rtb-ingress", "vpc-1", nameTags("ingress"));
    vpc->net.addRoute("rtb-ingress",
                      {{"DestinationCidrBlock", "0.0.0.0/0"}, {"NatGatewayId", "nat-1"}});
    vpc->net.associateGateway("rtb-ingress", "igw-1");
    // This table has a gateway association and no subnet, so it must not enter the collection.
    vpc->net.addRouteTable("rtb-vgw-edge", "vpc-1", nameTags("vgw-edge"));
    vpc->net.associateGateway("rtb-vgw-edge", "vgw-1");
    // With a NAT route and subnets in two zones rtb-ingress would qualify for a split; the edge
    // association is what rules it out.
    vpc->subnet("subnet-ea", "us-east-1a", "rtb-ingress");
    vpc->subnet("subnet-eb", "us-east-1b", "rtb-ingress");
    vpc->subnet("subnet-ia", "us-east-1a");
    vpc->subnet("subnet-ib", "us-east-1b");
    vpc->discover(true);

    // rtb-ingress is listed later, so if its edge association were taken for a main one, it would
    // replace rtb-main here.
    EXPECT_EQ(vpc->tables.getMainRouteTbl(), "rtb-main");
    EXPECT_FALSE(vpc->table("rtb-ingress")->isMain());
    EXPECT_EQ(vpc->table("rtb-ingress")->edgeGateways, (std::vector<std::string>{"igw-1"}));
    // The main table the VPC has gets its implicit subnets; the gateway-only
    // table takes no part.
    std::vector<std::string> implicitIds;
    for (const auto& info : *vpc->table("rtb-main")->getSubnetZoneInfos()) {
        implicitIds.push_back(info->subnetId);
    }
    EXPECT_EQ(implicitIds, (std::vector<std::string>{"subnet-ia", "subnet-ib"}));
    EXPECT_EQ(vpc->table("rtb-vgw-edge"), nullptr);
    // The discovery ran in quiet mode, so this also shows that the reason for not splitting is
    // logged there.
    EXPECT_TRUE(contains(log->messages(),
                         "  rtb-ingress (ingress) has an edge association with igw-1: it is not "
                         "split"));

    using gatewarden::lib::rtbl_az_affinity::RouteTblAzManager;
    // The manager's groups are static, so they are cleared before use and again at the end, which
    // keeps them out of other tests.
    RouteTblAzManager::clear();
    RouteTblAzManager::createRtbAzGroup(vpc->tables);
    EXPECT_TRUE(vpc->table("rtb-ingress")->rtb_clones.empty());
    // One clone per zone, named by zone and table id. Both zones come from implicit subnets, so
    // these count for a split like explicit ones.
    EXPECT_EQ(vpc->table("rtb-main")->rtb_clones,
              (std::vector<std::string>{"us-east-1a:rtb-main", "us-east-1b:rtb-main"}));
    RouteTblAzManager::clear();
}

// The report depends on the number of distinct zones, not of subnets: three subnets in one zone
// stay silent, and a fourth in another zone brings up all four.
TEST_F(Discovery, ZoneSpanReport) {
    using gatewarden::lib::rtbl_az_affinity::SubnetZoneInfo;
    using gatewarden::lib::rtbl_az_affinity::SubnetZoneInfoList;
    RouteTbl rtb("rtb-1", nameTags("app"), false);
    auto infos = std::make_shared<SubnetZoneInfoList>();
    DiscoveryLib::checkRouteTblAzAssociation(rtb, infos);
    for (const auto* id : {"s1", "s2", "s3"}) {
        infos->push_back(std::make_shared<SubnetZoneInfo>(id, "10.0.0.0/24", "us-east-1a"));
    }
    DiscoveryLib::checkRouteTblAzAssociation(rtb, infos);
    EXPECT_TRUE(log->entries().empty()) << "one zone or none: nothing";

    infos->push_back(std::make_shared<SubnetZoneInfo>("s4", "10.0.0.0/24", "us-east-1b"));
    DiscoveryLib::checkRouteTblAzAssociation(rtb, infos);
    EXPECT_EQ(log->messages(),
              (std::vector<std::string>{"  rtb-1 (app) is associated with subnets from 2 AZs",
                                        "    s1 us-east-1a", "    s2 us-east-1a",
                                        "    s3 us-east-1a", "    s4 us-east-1b"}));
    // An empty list is a normal case without output, while a null one is refused with a TypeError.
    EXPECT_THROW(DiscoveryLib::checkRouteTblAzAssociation(rtb, nullptr), gatewarden::TypeError);
}

// Endpoints are discovered without a VPC: the one in vpc-2 is listed like the one in vpc-1, and
// both types go into the shared map of the Globals.
TEST_F(Discovery, Endpoints) {
    DiscoveryLib::discoverEndpoint(vpc->ec2);
    EXPECT_EQ(log->messages(),
              (std::vector<std::string>{"- Discover Endpoint", "  no Endpoint found"}));
    // Nothing found leaves the map empty. The check relies on the reset in SetUp.
    EXPECT_TRUE(gatewarden::core::Globals::endPointTypeMap().empty());

    log->clear();
    vpc->net.addEndpoint({{"ServiceName", "com.amazonaws.us-east-1.s3"},
                          {"VpcEndpointId", "vpce-1"},
                          {"VpcEndpointType", "Gateway"},
                          {"VpcId", "vpc-1"}});
    vpc->net.addEndpoint({{"ServiceName", "com.amazonaws.us-east-1.ec2"},
                          {"VpcEndpointId", "vpce-2"},
                          {"VpcEndpointType", "Interface"},
                          {"VpcId", "vpc-2"}});
    DiscoveryLib::discoverEndpoint(vpc->ec2);
    EXPECT_EQ(log->messages(),
              (std::vector<std::string>{"- Discover Endpoint",
                                        "  vpce-1 (vpc-1/com.amazonaws.us-east-1.s3) Gateway",
                                        "  vpce-2 (vpc-2/com.amazonaws.us-east-1.ec2) Interface"}));
    const std::map<std::string, std::string> expected = {{"vpce-1", "Gateway"},
                                                         {"vpce-2", "Interface"}};
    EXPECT_EQ(gatewarden::core::Globals::endPointTypeMap(), expected);
    // The request carries no parameters, thus no filter by VPC.
    EXPECT_EQ(vpc->ec2.calls("DescribeVpcEndpoints").back().params, Json::object());
}

}  // namespace
