/*
 * Exercises RouteTbl through its whole life: construction from tags, classification and filtering
 * of offered routes, the two kinds of copy, rendering as HCL and dictionaries, and creation
 * through a fake EC2 client. Routes enter through add, which updates the counters and flags,
 * decides whether to keep the route and numbers it; the renderings and toRouteTbl then work from
 * the kept routes. Filter settings are therefore applied before add is called. Failure tests also
 * check what state or output is left behind, since several methods work item by item and keep what
 * was done before an error.
 */
#include <gtest/gtest.h>

#include "base/errors.hpp"
#include "base/logging.hpp"
#include "lib/rtbl_az_affinity/routetbl.hpp"
#include "lib/rtbl_az_affinity/routetbls.hpp"
#include "support/fake_aws.hpp"
#include "support/log_capture.hpp"

using gatewarden::IpNetwork;
using gatewarden::Json;
using gatewarden::lib::rtbl_az_affinity::LineSink;
using gatewarden::lib::rtbl_az_affinity::Route;
using gatewarden::lib::rtbl_az_affinity::RouteTbl;
using gatewarden::lib::rtbl_az_affinity::RouteTbls;
using gatewarden::lib::rtbl_az_affinity::SubnetZoneInfo;
using gatewarden::lib::rtbl_az_affinity::SubnetZoneInfoList;
namespace logging = gatewarden::logging;

namespace {

// The log captures below attach to this name, so it has to match the logger that the table code
// writes to, or the expected entries would not be seen.
constexpr const char* kLogger = "gatewarden.lib.rtbl_az_affinity.routetbl";

Json tag(const std::string& key, const std::string& value) {
    return {{"Key", key}, {"Value", value}};
}

// A route record as EC2 describes it, with the destination under the key
// its text calls for.
std::shared_ptr<Route> route(const std::string& dest, const std::string& target,
                             const std::string& origin = "CreateRoute",
                             const std::string& state = "active") {
    Json record = {{"Origin", origin}, {"State", state}};
    if (dest.rfind("pl-", 0) == 0) {
        record["DestinationPrefixListId"] = dest;
    } else if (dest.find(':') != std::string::npos) {
        record["DestinationIpv6CidrBlock"] = dest;
    } else {
        record["DestinationCidrBlock"] = dest;
    }
    return std::make_shared<Route>(record, target);
}

// Collects rendered output one write at a time, so a test can compare the joined text and also
// check where each write ended. The sink captures this object by pointer, so the object has to
// outlive the sink and stay in place while it is in use.
struct Lines {
    std::vector<std::string> lines;
    LineSink sink() {
        return [this](const std::string& line) { lines.push_back(line); };
    }
    std::string text() const {
        std::string out;
        for (const auto& line : lines) {
            out += line;
        }
        return out;
    }
};

// Name tags are reduced to Key and Value, so the extra member X disappears, while other tags pass
// through untouched. A Name tag holding the table id is appended only when none was given. With
// several Name tags, getName returns the first one.
TEST(RouteTbl, ConstructionRebuildsNameTagsAndAddsADefault) {
    struct Case {
        const char* what;
        Json tags;
        Json expectedTags;
        Json expectedKeys;
        Json name;
    };
    const std::vector<Case> cases = {
        {"no tags", Json::array(), Json::array({tag("Name", "rtb-1")}), Json::array({"Name"}),
         "rtb-1"},
        {"env then Name (with an extra member)",
         Json::array({tag("env", "prod"), {{"Key", "Name"}, {"Value", "app"}, {"X", 1}}}),
         Json::array({tag("env", "prod"), tag("Name", "app")}), Json::array({"env", "Name"}),
         "app"},
        {"two Name tags, no default", Json::array({tag("Name", "one"), tag("Name", "two")}),
         Json::array({tag("Name", "one"), tag("Name", "two")}), Json::array({"Name", "Name"}),
         "one"},
        {"other tags only: Name last", Json::array({{{"Key", "aws:x"}, {"Odd", true}}}),
         Json::array({{{"Key", "aws:x"}, {"Odd", true}}, tag("Name", "rtb-1")}),
         Json::array({"aws:x", "Name"}), "rtb-1"},
    };
    for (const auto& c : cases) {
        const RouteTbl table("rtb-1", c.tags);
        EXPECT_EQ(table.tags, c.expectedTags) << c.what;
        EXPECT_EQ(table.tagKeyList, c.expectedKeys) << c.what;
        EXPECT_EQ(table.getName(), c.name) << c.what;
    }
    // Tags have to be an array, not null. A tag without Key is refused, and so is a Name tag
    // without Value, because it is rebuilt from both members. The aws:x tag above has no Value and
    // is accepted, since it is copied as it stands.
    EXPECT_THROW(RouteTbl("rtb-1", nullptr), gatewarden::TypeError);
    EXPECT_THROW(RouteTbl("rtb-1", Json::array({{{"Value", "x"}}})), gatewarden::KeyError);
    EXPECT_THROW(RouteTbl("rtb-1", Json::array({{{"Key", "Name"}}})), gatewarden::KeyError);
}

TEST(RouteTbl, NewRecordDefaults) {
    const RouteTbl table("rtb-1", Json::array());
    EXPECT_FALSE(table.isMain());
    // The mark is held as the text True or False, which the renderings print, while isMain gives
    // the same state as a bool.
    EXPECT_EQ(table.main, "False");
    EXPECT_TRUE(table.ctrl_managed);
    EXPECT_TRUE(table.isFilter);
    EXPECT_EQ(table.isFilterVgwRoutes, true);
    EXPECT_EQ(table.isFilterTgwRoutes, true);
    EXPECT_FALSE(table.isSpokeRtb);
    EXPECT_FALSE(table.az.has_value());
    EXPECT_EQ(table.knownTgwId, "");
    EXPECT_EQ(table.rfcCidrs,
              (std::vector<std::string>{"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16"}));
    // An ASSERT, because the next line indexes the vector and would read past its end if the list
    // were shorter.
    ASSERT_EQ(table.rfcCidrNetworks.size(), 3u);
    EXPECT_EQ(table.rfcCidrNetworks[1].str(), "172.16.0.0/12");
    EXPECT_FALSE(table.isPublic() || table.isAccessNgw() || table.isAccessInternalNetwork() ||
                 table.hasRfc1918Route() || table.hasQuadZeroNonIgw());
    EXPECT_TRUE(table.getSubnetZoneInfos()->empty());
    EXPECT_TRUE(table.rtb_clones.empty());
}

// Setting the main mark appends main to the name only when the name is exactly corvane-, so
// corvane-app and corvane-main stay as they are. The env tag comes first to show that the rename
// touches the Name tag and not simply the first tag.
TEST(RouteTbl, MainMarkAndNameRules) {
    struct Case {
        const char* name;
        bool isMain;
        const char* expectedName;
        const char* expectedMain;
    };
    const std::vector<Case> cases = {
        {"corvane-", true, "corvane-main", "True"},
        {"corvane-app", true, "corvane-app", "True"},
        {"corvane-", false, "corvane-", "False"},
        {"corvane-main", true, "corvane-main", "True"},
    };
    for (const auto& c : cases) {
        RouteTbl table("rtb-1", Json::array({tag("env", "x"), tag("Name", c.name)}));
        table.setMain(c.isMain);
        EXPECT_EQ(table.getName(), c.expectedName) << c.name;
        EXPECT_EQ(table.main, c.expectedMain) << c.name;
        EXPECT_EQ(table.tags[0], tag("env", "x")) << c.name;
    }
    // Leaving the main mark never renames back.
    RouteTbl table("rtb-1", Json::array({tag("Name", "corvane-")}));
    table.setMain(true);
    table.setMain(false);
    EXPECT_EQ(table.getName(), "corvane-main");
    EXPECT_FALSE(table.isMain());
}

// A null name or zone is refused before anything is changed, so the earlier value survives the
// exception. Both Name tags get the new name while the tag between them keeps its value and
// position.
TEST(RouteTbl, SetNameChangesEveryNameTagAndRefusesNone) {
    RouteTbl table("rtb-1", Json::array({tag("Name", "one"), tag("k", "v"), tag("Name", "two")}));
    table.setName("new");
    EXPECT_EQ(table.tags, Json::array({tag("Name", "new"), tag("k", "v"), tag("Name", "new")}));

    EXPECT_THROW(table.setName(nullptr), gatewarden::TypeError);
    EXPECT_EQ(table.getName(), "new");
    table.setAz("us-east-1a");
    EXPECT_THROW(table.setAz(nullptr), gatewarden::TypeError);
    EXPECT_EQ(table.az, "us-east-1a");
}

// Builds a map from subnet id to association id. Records without SubnetId, such as the main or
// gateway association, are skipped before their association id is needed, which is why the bare
// Main record at the end of this test is accepted. Looking up an unknown subnet gives null.
TEST(RouteTbl, AssociationsBySubnet) {
    RouteTbl table("rtb-1", Json::array());
    table.setAssociations(Json::array({
        {{"Main", true}, {"RouteTableAssociationId", "rtbassoc-main"}},
        {{"SubnetId", "subnet-1"}, {"RouteTableAssociationId", "rtbassoc-1"}},
        {{"GatewayId", "igw-1"}, {"RouteTableAssociationId", "rtbassoc-gw"}},
        {{"SubnetId", "subnet-2"}, {"RouteTableAssociationId", "rtbassoc-2"}},
    }));
    EXPECT_EQ(table.associations.dump(), R"({"subnet-1":"rtbassoc-1","subnet-2":"rtbassoc-2"})");
    EXPECT_TRUE(table.getAssociation("subnet-3").is_null());

    // A second call merges into the map instead of replacing it: subnet-1 is overwritten, subnet-2
    // stays and subnet-4 is added. The record for subnet-5 has no association id and throws, so
    // subnet-6 is not reached.
    EXPECT_THROW(table.setAssociations(Json::array({
                     {{"SubnetId", "subnet-1"}, {"RouteTableAssociationId", "rtbassoc-1b"}},
                     {{"SubnetId", "subnet-4"}, {"RouteTableAssociationId", "rtbassoc-4"}},
                     {{"SubnetId", "subnet-5"}},
                     {{"SubnetId", "subnet-6"}, {"RouteTableAssociationId", "rtbassoc-6"}},
                 })),
                 gatewarden::KeyError);
    EXPECT_EQ(table.associations.dump(),
              R"({"subnet-1":"rtbassoc-1b","subnet-2":"rtbassoc-2","subnet-4":"rtbassoc-4"})")
        << "the failing record ends the call; earlier ones stay";

    RouteTbl mainOnly("rtb-2", Json::array());
    mainOnly.setAssociations(Json::array({{{"Main", true}}}));
    EXPECT_TRUE(mainOnly.associations.empty());
}

// One offer to `add` on a table of the given settings, and what it leaves.
struct Offer {
    const char* what;
    // Third constructor argument: whether the table drops routes by its filter rules at all.
    bool filter;
    bool egress;
    bool filterGateways;  // isFilterTgwRoutes and isFilterVgwRoutes
    std::shared_ptr<Route> route;
    bool kept;
    // Expected staticRouteCount after the offer. Dropped and inactive routes count as well; the
    // propagated route is the one case here that leaves it at 0.
    int counted;
    // Expected results of isPublic, isAccessInternalNetwork, isAccessNgw, hasRfc1918Route and
    // hasQuadZeroNonIgw, in that order.
    bool publicTable, internal, ngw, rfc1918, quadZero;
};

TEST(RouteTbl, AddCountsClassifiesAndFilters) {
    const std::vector<Offer> cases = {
        // Without filtering every active route is kept.
        {"inactive manual route", false, false, true,
         route("10.5.0.0/16", "nat-1", "CreateRoute", "blackhole"), false, 1, false, false, false,
         false, false},
        {"propagated VGW route", false, false, true,
         route("10.5.0.0/16", "vgw-1", "EnableVgwRoutePropagation"), true, 0, false, true, false,
         false, false},
        {"local route kept unfiltered", false, false, true,
         route("10.0.0.0/16", "local", "CreateRouteTable"), true, 1, false, false, false, false,
         false},
        {"IPv6 kept unfiltered", false, false, true, route("::/0", "igw-1"), true, 1, true, false,
         false, false, false},
        {"prefix list kept unfiltered", false, false, true, route("pl-1", "vpce-1"), true, 1, false,
         false, false, false, false},
        {"RFC 1918 block kept unfiltered", false, false, true, route("10.0.0.0/8", "tgw-1"), true,
         1, false, true, false, false, false},
        {"quad zero to NAT unfiltered", false, true, true, route("0.0.0.0/0", "nat-1"), true, 1,
         false, false, true, false, false},
        {"other target sets no flag", false, false, true, route("10.9.0.0/16", "pcx-1"), true, 1,
         false, false, false, false, false},
        // Filtering with the default settings.
        {"RFC 1918 block to TGW", true, false, true, route("10.0.0.0/8", "tgw-1"), false, 1, false,
         true, false, true, false},
        {"RFC 1918 exact match with blanks", true, false, true, route(" 192.168.0.0/16 ", "pcx-1"),
         false, 1, false, false, false, true, false},
        {"inside RFC 1918 to peering", true, false, true, route("10.1.0.0/16", "pcx-1"), true, 1,
         false, false, false, true, false},
        {"local route", true, false, true, route("10.0.0.0/16", "local", "CreateRouteTable"), false,
         1, false, false, false, false, false},
        {"IPv6 default to IGW", true, false, true, route("::/0", "igw-1"), false, 1, true, false,
         false, false, false},
        {"prefix list to VGW", true, false, true, route("pl-1", "vgw-1"), false, 1, false, true,
         false, false, false},
        {"prefix list to IGW", true, false, true, route("pl-1", "igw-1"), true, 1, true, false,
         false, false, false},
        {"host bits: judged by target", true, false, true, route("10.0.0.1/8", "pcx-1"), true, 1,
         false, false, false, false, false},
        {"TGW outside RFC 1918", true, false, true, route("100.64.0.0/16", "tgw-1"), false, 1,
         false, true, false, false, false},
        {"TGW with gateway filters off", true, false, false, route("100.64.0.0/16", "tgw-1"), true,
         1, false, true, false, false, false},
        {"VGW with gateway filters off", true, false, false, route("100.64.0.0/16", "vgw-1"), true,
         1, false, true, false, false, false},
        {"quad zero to NAT, egress off", true, false, true, route("0.0.0.0/0", "nat-1"), true, 1,
         false, false, true, false, false},
        // Filtering with egress enabled.
        {"quad zero to NAT, egress on", true, true, true, route("0.0.0.0/0", "nat-1"), false, 1,
         false, false, true, false, true},
        {"quad zero to IGW, egress on", true, true, true, route("0.0.0.0/0", "igw-1"), true, 1,
         true, false, false, false, false},
        {"RFC 1918 range to NAT, egress on", true, true, true, route("10.2.0.0/16", "nat-1"), false,
         1, false, false, true, true, false},
        {"public range to NAT, egress on", true, true, true, route("8.8.8.0/24", "nat-1"), false, 1,
         false, false, true, false, false},
    };
    for (const auto& c : cases) {
        // Each case gets a new table, so counters start at 0 and a kept route is route_1. The
        // settings are applied before the offer because add judges a route once, when it arrives.
        RouteTbl table("rtb-1", Json::array(), c.filter);
        if (c.egress) {
            table.setEnableEgress();
        }
        if (!c.filterGateways) {
            // These setters read one named key from a settings object. The key has to be present
            // to change anything; an empty object leaves the filter on, as OtherSetters checks.
            table.setFilterTgwRoutes({{"filter_tgw_routes", false}});
            table.setFilterVgwRoutes({{"filter_vgw_routes", false}});
        }
        EXPECT_EQ(table.add(c.route), c.kept) << c.what;
        EXPECT_EQ(table.staticRouteCount, c.counted) << c.what;
        EXPECT_EQ(table.isPublic(), c.publicTable) << c.what;
        EXPECT_EQ(table.isAccessInternalNetwork(), c.internal) << c.what;
        EXPECT_EQ(table.isAccessNgw(), c.ngw) << c.what;
        EXPECT_EQ(table.hasRfc1918Route(), c.rfc1918) << c.what;
        EXPECT_EQ(table.hasQuadZeroNonIgw(), c.quadZero) << c.what;
        EXPECT_EQ(table.routes.size(), c.kept ? 1u : 0u) << c.what;
        EXPECT_EQ(table.count, c.kept ? 1 : 0) << c.what;
        if (c.kept) {
            // add writes the id into the Route it was handed, and the table stores that same
            // shared object, not a copy. A dropped route must keep an empty id, because the id is
            // what lets a route render.
            EXPECT_EQ(c.route->id, "route_1") << c.what;
            EXPECT_EQ(*table.routes.find("route_1"), c.route) << c.what;
        } else {
            EXPECT_FALSE(c.route->id.has_value()) << c.what;
        }
    }
}

TEST(RouteTbl, KeptRoutesAreNumberedWithoutGaps) {
    RouteTbl table("rtb-1", Json::array());
    auto first = route("10.9.0.0/16", "pcx-1");
    auto dropped = route("10.0.0.0/8", "pcx-1");
    auto third = route("0.0.0.0/0", "igw-1");
    EXPECT_TRUE(table.add(first));
    EXPECT_FALSE(table.add(dropped));
    EXPECT_TRUE(table.add(third));
    EXPECT_EQ(table.routes.keys(), (std::vector<std::string>{"route_1", "route_2"}));
    EXPECT_EQ(first->id, "route_1");
    EXPECT_EQ(third->id, "route_2");
    EXPECT_EQ(table.count, 2);
    EXPECT_EQ(table.staticRouteCount, 3);
}

TEST(RouteTbl, SubnetContainment) {
    const auto net = [](const char* text) { return IpNetwork::parse(text); };
    EXPECT_TRUE(RouteTbl::_is_subnet_of(net("10.0.0.0/8"), net("10.0.0.0/8")));
    EXPECT_FALSE(RouteTbl::_is_subnet_of(net("10.0.0.0/8"), net("10.1.0.0/16")));
    EXPECT_TRUE(RouteTbl::_is_subnet_of(net("10.1.0.0/16"), net("10.0.0.0/8")));

    // Mixed IP versions and absent networks are errors, not a false result. The messages name both
    // operands in argument order, with an absent one shown as None.
    const std::vector<std::tuple<std::optional<IpNetwork>, std::optional<IpNetwork>, std::string>>
        failures = {
            {net("10.0.0.0/8"), net("::/0"), "10.0.0.0/8 and ::/0 are not of the same version"},
            {std::nullopt, net("10.0.0.0/8"),
             "Unable to test subnet containment between None and 10.0.0.0/8"},
            {net("2001:db8::/32"), std::nullopt,
             "Unable to test subnet containment between 2001:db8::/32 and None"},
        };
    for (const auto& [a, b, message] : failures) {
        try {
            RouteTbl::_is_subnet_of(a, b);
            ADD_FAILURE() << message;
        } catch (const gatewarden::TypeError& error) {
            EXPECT_EQ(error.what(), message);
        }
    }
}

TEST(RouteTbl, TextTestsAndTheirParseFailures) {
    RouteTbl table("rtb-1", Json::array());
    EXPECT_TRUE(table.isRfc1918ExactMatch("  10.0.0.0/8\t"));
    EXPECT_FALSE(table.isRfc1918ExactMatch("10.0.0.0/16"));
    EXPECT_TRUE(table.isRfc1918SubetMatch("192.168.1.0/24"));
    EXPECT_FALSE(table.isRfc1918SubetMatch("2001:db8::/32"));
    EXPECT_FALSE(table.isRfc1918SubetMatch("100.64.0.0/10"));
    // A network with host bits set cannot be parsed here and throws. Inside add the same text does
    // not reach the caller as an error: the host bits case above is kept and judged by its target
    // alone.
    EXPECT_THROW(table.isRfc1918SubetMatch("10.0.0.1/8"), gatewarden::ValueError);
    EXPECT_TRUE(table.isQuadZeroExactMatch(" 0.0.0.0/0 "));
    EXPECT_FALSE(table.isQuadZeroNonIgw("0.0.0.0/0", "igw-1"));
    EXPECT_TRUE(table.isQuadZeroNonIgw("0.0.0.0/0", "tgw-1"));

    table.addExpectedCidrs({"10.0.0.0/8"});
    EXPECT_TRUE(table.isInExpectedCidrRange("10.3.0.0/16"));
    EXPECT_FALSE(table.isInExpectedCidrRange("11.0.0.0/16"));
    // Unlike the RFC 1918 test, which answers false for IPv6, this one lets the version mismatch
    // out as a TypeError when an IPv6 network meets an IPv4 range.
    EXPECT_THROW(table.isInExpectedCidrRange("2001:db8::/32"), gatewarden::TypeError);
}

TEST(RouteTbl, FilterListsParseStrictly) {
    RouteTbl table("rtb-1", Json::array());
    EXPECT_THROW(table.addFilters({"10.1.0.0/16", "not-a-network", "10.2.0.0/16"}),
                 gatewarden::ValueError);
    ASSERT_EQ(table.ipv4Cidrs.size(), 1u);
    EXPECT_EQ(table.ipv4Cidrs[0].str(), "10.1.0.0/16");
    EXPECT_THROW(table.addExpectedCidrs({"10.0.0.1/8"}), gatewarden::ValueError);
    EXPECT_TRUE(table.expectedIpv4Cidrs.empty());

    // A route inside a filter network is dropped.
    EXPECT_FALSE(table.add(route("10.1.2.0/24", "pcx-1")));
    // An IPv6 filter network makes the version error reach the one who
    // offered the route; what happened before it stays.
    table.addFilters({"2001:db8::/32"});
    EXPECT_THROW(table.add(route("100.64.0.0/16", "tgw-1")), gatewarden::TypeError);
    EXPECT_EQ(table.staticRouteCount, 2);
    EXPECT_TRUE(table.isAccessInternalNetwork());
}

TEST(RouteTbl, OtherSetters) {
    RouteTbl table("rtb-1", Json::array({tag("env", "a")}));
    // An additional tag is skipped when its key was among the tags at construction, so env keeps
    // the value a. Keys added this way do not block later ones: both team tags of this call go in,
    // and so does the third from the next call.
    table.addAdditonalTags(Json::array({tag("env", "b"), tag("team", "x"), tag("team", "y")}));
    table.addAdditonalTags(Json::array({tag("team", "z")}));
    EXPECT_EQ(table.tags, Json::array({tag("env", "a"), tag("Name", "rtb-1"), tag("team", "x"),
                                       tag("team", "y"), tag("team", "z")}));
    table.addKnownTgwId("tgw-1");
    table.addKnownTgwId("tgw-2");
    EXPECT_EQ(table.knownTgwId, "tgw-2");
    // An object without the filter key leaves the setting at its default, true. The known TGW id
    // above holds a single value, so the second call replaces the first.
    table.setFilterVgwRoutes(Json::object());
    EXPECT_EQ(table.isFilterVgwRoutes, true);
    table.setSpokeRtb();
    EXPECT_TRUE(table.isSpokeRtb);
}

// A deep copy has to be independent in both directions, so the test changes the copy and checks
// the source, then changes the source and checks the copy. Sharing inside one table must survive
// the copy all the same.
TEST(RouteTbl, DeepCopyIsIndependentAndKeepsOneSharedList) {
    RouteTbl source("rtb-1", Json::array({tag("Name", "app"), tag("env", "x")}), false);
    source.add(route("0.0.0.0/0", "nat-1"));
    source.setAssociations(
        Json::array({{{"SubnetId", "subnet-1"}, {"RouteTableAssociationId", "a-1"}}}));
    // One list serves as both the explicit and the implicit subnet list, so the copy can be
    // checked for keeping that link.
    auto shared = std::make_shared<SubnetZoneInfoList>();
    shared->push_back(std::make_shared<SubnetZoneInfo>("subnet-1", "10.0.1.0/24", "us-east-1a"));
    source.setSubnetZoneInfos(shared);
    source.setImplicitSubnetZoneInfos(shared);
    source.setMain(true);
    source.rtb_clones.push_back("us-east-1a:rtb-1");

    auto copy = source.deepCopy();
    EXPECT_EQ(copy->id, "rtb-1");
    EXPECT_EQ(copy->tags, source.tags);
    EXPECT_EQ(copy->routeDict(), source.routeDict());
    EXPECT_TRUE(copy->isAccessNgw());
    EXPECT_EQ(copy->getAssociation("subnet-1"), "a-1");
    EXPECT_EQ(copy->rtb_clones, source.rtb_clones);

    // One list inside the copy, but not the source's list.
    EXPECT_EQ(copy->getSubnetZoneInfos(), copy->getImplicitSubnetZoneInfos());
    EXPECT_NE(copy->getSubnetZoneInfos(), shared);
    EXPECT_NE((*copy->getSubnetZoneInfos())[0], (*shared)[0]);
    // Appending through one getter and reading through the other proves that the copy has a single
    // list: it shows 2 entries there, while the source's list stays at 1.
    copy->getSubnetZoneInfos()->push_back(
        std::make_shared<SubnetZoneInfo>("subnet-2", "10.0.2.0/24", "us-east-1b", false));
    EXPECT_EQ(copy->getImplicitSubnetZoneInfos()->size(), 2u);
    EXPECT_EQ(shared->size(), 1u);

    copy->setName("corvane-app-B");
    copy->setAz("us-east-1b");
    copy->setMain(false);
    // Changes the Route object itself, not the map entry. The source still sees route_1 only
    // because deepCopy duplicates the routes; a zoneCopy would share this object.
    copy->routes.find("route_1")->get()->id = "route_9";
    copy->rtb_clones.push_back("x");
    copy->setAssociations(
        Json::array({{{"SubnetId", "subnet-9"}, {"RouteTableAssociationId", "a-9"}}}));
    EXPECT_EQ(source.getName(), "app");
    EXPECT_FALSE(source.az.has_value());
    EXPECT_EQ(source.main, "True");
    EXPECT_EQ(source.routes.find("route_1")->get()->id, "route_1");
    EXPECT_EQ(source.rtb_clones.size(), 1u);
    EXPECT_TRUE(source.getAssociation("subnet-9").is_null());

    // The other direction: a later rename or added route in the source must not appear in the
    // copy, which stays at one route.
    source.setName("changed");
    source.add(route("10.9.0.0/16", "pcx-1"));
    EXPECT_EQ(copy->getName(), "corvane-app-B");
    EXPECT_EQ(copy->routes.size(), 1u);
}

// A zone copy differs from a deep copy in one respect that matters to callers: the Route objects
// are shared between both tables, so changing a field of one shows in the other. The route map,
// tags, zone, main mark and subnet list belong to each table separately.
TEST(RouteTbl, ZoneCopyHoldsTheSourcesRoutesAndOwnsTheRest) {
    RouteTbl source("rtb-1", Json::array({tag("Name", "app")}), false);
    source.add(route("0.0.0.0/0", "nat-1"));
    source.add(route("10.9.0.0/16", "pcx-1"));
    auto shared = std::make_shared<SubnetZoneInfoList>();
    shared->push_back(std::make_shared<SubnetZoneInfo>("subnet-1", "10.0.1.0/24", "us-east-1a"));
    source.setSubnetZoneInfos(shared);
    source.setImplicitSubnetZoneInfos(shared);
    source.setMain(true);

    auto copy = source.zoneCopy();
    ASSERT_EQ(copy->routes.keys(), source.routes.keys());
    for (const auto& [key, kept] : source.routes) {
        // Compares shared pointers, so it passes only if both maps hold the very same object under
        // the key, not merely an equal route.
        EXPECT_EQ(*copy->routes.find(key), kept) << key << ": one Route object for both";
    }
    EXPECT_EQ(copy->routeDict(), source.routeDict());
    EXPECT_TRUE(copy->isAccessNgw());
    EXPECT_EQ(copy->getSubnetZoneInfos(), copy->getImplicitSubnetZoneInfos());
    EXPECT_NE(copy->getSubnetZoneInfos(), shared);

    copy->setName("corvane-app-B");
    copy->setAz("us-east-1b");
    copy->setMain(false);
    // Emptying the copy's list must leave the shared list of the source with its one entry, which
    // shows that zoneCopy duplicates the list even though it shares the routes.
    copy->getSubnetZoneInfos()->clear();
    EXPECT_EQ(source.getName(), "app");
    EXPECT_FALSE(source.az.has_value());
    EXPECT_EQ(source.main, "True");
    EXPECT_EQ(shared->size(), 1u);

    // A route kept later by either table is that table's alone.
    source.add(route("10.8.0.0/16", "pcx-2"));
    EXPECT_EQ(copy->routes.size(), 2u);
    copy->add(route("10.7.0.0/16", "pcx-3"));
    EXPECT_EQ(source.routes.size(), 3u);
    EXPECT_EQ(source.routes.find("route_3")->get()->describe(), "10.8.0.0/16 to pcx-2");
}

// A table of routes and tags for the renderings.
std::shared_ptr<RouteTbl> renderedTable(const std::string& id, const std::string& name) {
    auto table = std::make_shared<RouteTbl>(
        id,
        Json::array({tag("Name", name), tag("aws:cloudformation:stack", "s"),
                     tag("AWS:upper", "kept"), tag("note", "say \"hi\"")}),
        false);
    // The table is built with filtering off, so both routes are kept and become route_1 and
    // route_2, the names the expected texts rely on.
    table->add(route("0.0.0.0/0", "nat-1"));
    table->add(route("pl-1", "vpce-1"));
    return table;
}

// Tables appear in the order they were added, and spoke tables are left out. A table's key is org_
// plus its id, followed by an underscore and the last letter of its zone in upper case: us-east-1a
// gives org_rtb-a_A. A table with no zone gets no suffix. Tags whose key starts with aws: are
// omitted, but the match is case sensitive, so AWS:upper is printed.
TEST(RouteTbl, HclTextOfATwoZoneCollection) {
    RouteTbls tables("vpc-1");
    auto zoneA = renderedTable("rtb-a", "app-A");
    zoneA->setAz("us-east-1a");
    zoneA->setMain(true);
    auto zoneB = std::make_shared<RouteTbl>("rtb-b", Json::array({tag("Name", "app-B")}), false);
    zoneB->add(route("10.0.0.0/8", "tgw-1"));
    zoneB->setAz("us-east-1b");
    zoneB->ctrl_managed = false;
    auto empty = std::make_shared<RouteTbl>("rtb-e", Json::array(), false);
    auto spoke = renderedTable("rtb-s", "spoke");
    spoke->setSpokeRtb();
    tables.add(zoneA);
    tables.add(spoke);
    tables.add(zoneB);
    tables.add(empty);

    Lines out;
    tables.toHcl(out.sink());
    const std::string expected =
        "rtbls_vpc-1 = {\n"
        "  org_rtb-a_A = {\n"
        "    Main = \"True\"\n"
        "    ctrl_managed = \"True\"\n"
        "    routes = {\n"
        "      route_1 = {\n"
        "        destination = \"0.0.0.0/0\"\n"
        "        target = \"nat-1\"\n"
        "      }\n"
        "      route_2 = {\n"
        "        destination = \"pl-1\"\n"
        "        target = \"vpce-1\"\n"
        "      }\n"
        "    }\n"
        "    tags = {\n"
        "      \"Name\" = \"app-A\"\n"
        "      \"AWS:upper\" = \"kept\"\n"
        "      \"note\" = \"say \"hi\"\"\n"
        "    }\n"
        "  }\n"
        "  org_rtb-b_B = {\n"
        "    Main = \"False\"\n"
        "    ctrl_managed = \"False\"\n"
        "    routes = {\n"
        "      route_1 = {\n"
        "        destination = \"10.0.0.0/8\"\n"
        "        target = \"tgw-1\"\n"
        "      }\n"
        "    }\n"
        "    tags = {\n"
        "      \"Name\" = \"app-B\"\n"
        "    }\n"
        "  }\n"
        "  org_rtb-e = {\n"
        "    Main = \"False\"\n"
        "    ctrl_managed = \"True\"\n"
        "    routes = {\n"
        "    }\n"
        "    tags = {\n"
        "      \"Name\" = \"rtb-e\"\n"
        "    }\n"
        "  }\n"
        "}\n";
    // Compares the whole text, because order, indentation and the empty routes block are part of
    // the format, not just the presence of the values.
    EXPECT_EQ(out.text(), expected);
    for (const auto& line : out.lines) {
        EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line per write: " << line;
    }

    Lines indented;
    // The second argument is the indentation of the table's own braces. Within a collection they
    // sit at 2 spaces; here 3 are asked for and both the first and last line shift to match.
    empty->toHcl(indented.sink(), 3);
    EXPECT_EQ(indented.lines.front(), "   org_rtb-e = {\n");
    EXPECT_EQ(indented.lines.back(), "   }\n");
}

TEST(RouteTbl, HclFailsBeforeWritingATableOrRouteItCannotName) {
    RouteTbl table("rtb-1", Json::array(), false);
    // The zone suffix comes from the last character of the zone, and an empty text has none, so
    // rendering throws IndexError. This differs from an unset zone, which simply gives no suffix.
    // The key is worked out before the first write, so nothing is emitted.
    table.setAz("");
    Lines out;
    EXPECT_THROW(table.toHcl(out.sink(), 0), gatewarden::IndexError);
    EXPECT_TRUE(out.lines.empty());

    // A failing sink ends the rendering with its error.
    RouteTbl other("rtb-2", Json::array(), false);
    // Counts writes, including the one that throws. It stays at 3 afterwards, which shows that the
    // error passes through toHcl and no closing lines are attempted; the two lines already written
    // remain with the receiver.
    int written = 0;
    LineSink failing = [&written](const std::string&) {
        if (++written == 3) {
            throw gatewarden::OSError("disk full");
        }
    };
    EXPECT_THROW(other.toHcl(failing, 0), gatewarden::OSError);
    EXPECT_EQ(written, 3);
}

TEST(RouteTbl, DictionaryForms) {
    RouteTbls tables("vpc-1");
    auto table = renderedTable("rtb-a", "app");
    table->setAz("us-east-1a");
    auto spoke = renderedTable("rtb-s", "spoke");
    spoke->setSpokeRtb();
    tables.add(table);
    tables.add(spoke);

    // The dictionary form is not the HCL text in another shape: ctrl_managed is a real boolean
    // here while Main stays text, and tags starting with aws: are kept. Comparing the dump also
    // fixes the order of the keys.
    EXPECT_EQ(table->toDict().dump(),
              R"({"Main":"False","ctrl_managed":true,)"
              R"("routes":{"route_1":{"destination":"0.0.0.0/0","target":"nat-1"},)"
              R"("route_2":{"destination":"pl-1","target":"vpce-1"}},)"
              R"("tags":{"Name":"app","aws:cloudformation:stack":"s","AWS:upper":"kept",)"
              R"("note":"say \"hi\""}})");
    // Here a table's key is org_ plus the id with no zone suffix, although this table has a zone.
    // The spoke table is left out as in the HCL form.
    EXPECT_EQ(tables.routeDict().dump(),
              R"({"rtbls_vpc-1":{"org_rtb-a":{"routes":{)"
              R"("route_1":{"destination":"0.0.0.0/0","target":"nat-1"},)"
              R"("route_2":{"destination":"pl-1","target":"vpce-1"}}}}})");
    // The chained iterators point into a temporary dictionary, which lives until the end of the
    // full expression. Storing such an iterator in a variable for later use would leave it
    // dangling.
    EXPECT_EQ(tables.toDict().begin().value().begin().key(), "org_rtb-a");
    EXPECT_EQ(tables.toDict().begin().value().size(), 1u);

    RouteTbls spokesOnly("vpc-2");
    // A collection holding nothing but spoke tables still renders its outer block, with empty
    // contents, in all three forms.
    spokesOnly.add(spoke);
    EXPECT_EQ(spokesOnly.toDict().dump(), R"({"rtbls_vpc-2":{}})");
    EXPECT_EQ(spokesOnly.routeDict().dump(), R"({"rtbls_vpc-2":{}})");
    Lines out;
    spokesOnly.toHcl(out.sink());
    EXPECT_EQ(out.text(), "rtbls_vpc-2 = {\n}\n");

    // Later tag keys win in the mapping.
    RouteTbl twice("rtb-t", Json::array({tag("k", "1"), tag("k", "2")}));
    // The repeated key takes the last value but keeps its first position, so k comes before the
    // appended Name.
    EXPECT_EQ(twice.toDict()["tags"].dump(), R"({"k":"2","Name":"rtb-t"})");
}

class ToRouteTbl : public ::testing::Test {
  protected:
    // Logging state is shared by the whole process, so it is reset both before and after each
    // test; otherwise levels or handlers from one test could affect the next. The fake client
    // needs no reset, as each test gets a new fixture object.
    void SetUp() override { logging::resetForTests(); }
    void TearDown() override { logging::resetForTests(); }

    gatewarden::testing::FakeServiceClient ec2;
};

// Creation runs in two stages: one CreateRouteTable request carrying the tags, then one
// CreateRoute for each kept route, using the id from the first reply. A refused or unsupported
// route is logged and the loop goes on, so a single run covers all the target kinds.
TEST_F(ToRouteTbl, CreatesTheTableWithItsTagsAndEveryKeptRoute) {
    gatewarden::testing::LogCapture log(kLogger);
    ec2.reply("CreateRouteTable", {{"RouteTable", {{"RouteTableId", "rtb-new"}}}});
    // Refuses just the prefix list route, the seventh of ten, so that the routes after it prove
    // the loop continues past a service error.
    ec2.on("CreateRoute", [](const Json& params) -> Json {
        if (params.contains("DestinationPrefixListId")) {
            throw gatewarden::aws::ClientError("InvalidParameter", "refused", "CreateRoute", 400);
        }
        return Json::object();
    });
    // Only a key that begins with aws: is left out of the request. The key x-aws:inner merely
    // contains that text and is sent.
    RouteTbl table("rtb-1",
                   Json::array({tag("Name", "app"), tag("aws:cloudformation:stack", "s"),
                                tag("x-aws:inner", "kept")}),
                   false);
    // The target's prefix selects the request parameter. igwx still counts as a gateway, so no
    // dash is needed, but Igw-1 does not, so case matters. The order has to match the parameters
    // list below, since both are read with one index.
    const std::vector<std::pair<std::string, std::string>> routes = {
        {"0.0.0.0/0", "igw-1"},   {"10.1.0.0/16", "i-1"},   {"10.2.0.0/16", "nat-1"},
        {"10.3.0.0/16", "eni-1"}, {"10.4.0.0/16", "pcx-1"}, {"10.5.0.0/16", "lgw-1"},
        {"pl-1", "vpce-1"},       {"10.6.0.0/16", "tgw-1"}, {"::/0", "igwx"},
        {"10.7.0.0/16", "Igw-1"},
    };
    for (const auto& [dest, target] : routes) {
        table.add(route(dest, target));
    }
    table.toRouteTbl(ec2, "vpc-1");

    const auto creates = ec2.calls("CreateRouteTable");
    ASSERT_EQ(creates.size(), 1u);
    EXPECT_EQ(
        creates[0].params,
        (Json{
            {"VpcId", "vpc-1"},
            {gatewarden::aws::creation_tagging_member(),
             Json::array({{{"ResourceType", "route-table"},
                           {"Tags", Json::parse(R"([{"Key":"Name","Value":"app"},)"
                                                R"({"Key":"x-aws:inner","Value":"kept"}])")}}})}}));

    const auto sent = ec2.calls("CreateRoute");
    ASSERT_EQ(sent.size(), routes.size()) << "every route is sent, in key order";
    // Pairs each destination with the parameter expected to carry its target. An empty name means
    // that the target has no supported parameter and must not be sent.
    const std::vector<std::pair<std::string, std::string>> parameters = {
        {"0.0.0.0/0", "GatewayId"},
        {"10.1.0.0/16", "InstanceId"},
        {"10.2.0.0/16", "NatGatewayId"},
        {"10.3.0.0/16", "NetworkInterfaceId"},
        {"10.4.0.0/16", "VpcPeeringConnectionId"},
        {"10.5.0.0/16", "LocalGatewayId"},
        {"pl-1", "VpcEndpointId"},
        {"10.6.0.0/16", ""},
        {"::/0", "GatewayId"},
        {"10.7.0.0/16", ""},
    };
    // Matching by index also checks the sending order: route_10 has to come last. Sorting the keys
    // as text would put it right after route_1 and fail the comparison.
    for (std::size_t i = 0; i < sent.size(); ++i) {
        const Json& params = sent[i].params;
        const std::string& dest = parameters[i].first;
        const char* member = dest.starts_with("pl-")               ? "DestinationPrefixListId"
                             : dest.find(':') != std::string::npos ? "DestinationIpv6CidrBlock"
                                                                   : "DestinationCidrBlock";
        EXPECT_EQ(params[member], dest) << params.dump();
        EXPECT_EQ(params["RouteTableId"], "rtb-new");
        const auto& parameter = parameters[i].second;
        // An unsupported target is still requested, with the table id and destination alone, hence
        // 2 members. A supported one adds its target parameter, which makes 3. The exact size
        // rules out a second target parameter.
        EXPECT_EQ(params.size(), parameter.empty() ? 2u : 3u) << params.dump();
        if (!parameter.empty()) {
            EXPECT_EQ(params[parameter], routes[i].second) << params.dump();
        }
    }
    // Entries follow the order of the routes. The refusal by the service is logged as an error,
    // the two unsupported targets as info although their text also says Error, and routes that
    // succeed log nothing.
    const std::vector<gatewarden::testing::LogCapture::Entry> expected = {
        {logging::ERROR,
         "  **Error** An error occurred (InvalidParameter) when calling the CreateRoute "
         "operation: refused"},
        {logging::INFO, "  **Error** unsupported route 10.6.0.0/16 to tgw-1"},
        {logging::INFO, "  **Error** unsupported route 10.7.0.0/16 to Igw-1"},
    };
    EXPECT_EQ(log.entries(), expected);
}

// The table holds a route, so an empty list of CreateRoute calls really shows that a failed first
// stage stops the second. Both failures are logged and not thrown, so callers get no exception
// from them.
TEST_F(ToRouteTbl, FailedCreationSendsNoRoute) {
    gatewarden::testing::LogCapture log(kLogger);
    RouteTbl table("rtb-1", Json::array(), false);
    table.add(route("0.0.0.0/0", "igw-1"));

    // The reply arrives but lacks the id. The logged text is then just the missing key in quotes,
    // while the refusal configured next gives the full message of the service error.
    ec2.reply("CreateRouteTable", {{"RouteTable", Json::object()}});
    table.toRouteTbl(ec2, "vpc-1");
    ec2.fail("CreateRouteTable", "RouteTableLimitExceeded", "too many");
    table.toRouteTbl(ec2, "vpc-1");

    EXPECT_TRUE(ec2.calls("CreateRoute").empty());
    EXPECT_EQ(log.messages(logging::ERROR),
              (std::vector<std::string>{"  **Error** 'RouteTableId'",
                                        "  **Error** An error occurred (RouteTableLimitExceeded) "
                                        "when calling the CreateRouteTable operation: too many"}));
}

TEST_F(ToRouteTbl, TableWithoutRoutesAndBadTags) {
    ec2.reply("CreateRouteTable", {{"RouteTable", {{"RouteTableId", "rtb-new"}}}});
    RouteTbl table("rtb-1", Json::array(), false);
    table.toRouteTbl(ec2, "vpc-1");
    // Counts requests of every kind: with no routes, creating the table is the only one.
    EXPECT_EQ(ec2.calls().size(), 1u);

    // A kept tag without a value fails before any request.
    ec2.clearJournal();
    // The env tag has no Value, and building the request tags needs one. This error is thrown to
    // the caller, unlike the failures of the creation request, which are logged. The journal was
    // cleared first so that the empty check covers this table alone.
    RouteTbl badTags("rtb-2", Json::array({{{"Key", "env"}}, {{"Key", "aws:x"}}}), false);
    EXPECT_THROW(badTags.toRouteTbl(ec2, "vpc-1"), gatewarden::KeyError);
    EXPECT_TRUE(ec2.calls().empty());
}

}  // namespace
