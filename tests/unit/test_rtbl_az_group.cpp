/*
 * Checks how route tables are divided into per-zone groups and copies. Each test builds tables
 * whose subnets carry zones, hands them to createRtbAzGroup, then reads the groups back from
 * RouteTblAzManager's registry and the zone keys from the source table's rtb_clones. The registry
 * is process-wide and grows from call to call, so the fixture clears it on both sides of a test.
 * The path under test runs from subnet zones to keys of the form zone:table-id, then to a renamed
 * copy of the table in each group, and finally to the HCL text of the registry.
 */
#include <gtest/gtest.h>

#include "base/errors.hpp"
#include "base/logging.hpp"
#include "lib/rtbl_az_affinity/RouteTblAzGroup.hpp"
#include "support/log_capture.hpp"

using gatewarden::Json;
using gatewarden::lib::rtbl_az_affinity::Route;
using gatewarden::lib::rtbl_az_affinity::RouteTbl;
using gatewarden::lib::rtbl_az_affinity::RouteTblAzManager;
using gatewarden::lib::rtbl_az_affinity::RouteTbls;
using gatewarden::lib::rtbl_az_affinity::SubnetZoneInfo;
using gatewarden::lib::rtbl_az_affinity::SubnetZoneInfoList;
namespace logging = gatewarden::logging;

namespace {

// The logger that reports a copy name over the limit; NameOverTheLimitEndsTheRun captures its
// entries by this name.
constexpr const char* kLogger = "gatewarden.lib.rtbl_az_affinity.RouteTblAzGroup";

// A table named `name` whose subnets are (id, zone) pairs, reaching a NAT
// gateway unless `ngw` is false.
std::shared_ptr<RouteTbl> table(const std::string& id, const std::string& name,
                                const std::vector<std::pair<std::string, std::string>>& subnets,
                                bool ngw = true) {
    // Name comes first and env second. WorkedExample relies on that order when it reads tags[1] to
    // show that a tag other than Name reaches the copy unchanged.
    auto rtb = std::make_shared<RouteTbl>(
        id, Json::array({{{"Key", "Name"}, {"Value", name}}, {{"Key", "env"}, {"Value", "x"}}}),
        false);
    // One default route is enough to decide the table's fate: with "nat-1" it is grouped by zone,
    // with "igw-1" WhichTablesGetGroups expects no group for it.
    rtb->add(std::make_shared<Route>(
        Json{{"Origin", "CreateRoute"}, {"State", "active"}, {"DestinationCidrBlock", "0.0.0.0/0"}},
        ngw ? "nat-1" : "igw-1"));
    // The subnets keep the order given here, and the tests depend on it: zone keys appear in the
    // order in which zones are first met, and a group's subnet ids in list order. The shared CIDR
    // block plays no part in the expectations.
    auto infos = std::make_shared<SubnetZoneInfoList>();
    for (const auto& [subnet, az] : subnets) {
        infos->push_back(std::make_shared<SubnetZoneInfo>(subnet, "10.0.0.0/24", az));
    }
    rtb->setSubnetZoneInfos(infos);
    return rtb;
}

class ZoneGroups : public ::testing::Test {
  protected:
    void SetUp() override {
        // Registry and logging outlive a test, so both are reset before it as well as after it. A
        // leftover group would change the next test's keys and, under the same table id, its
        // rtb_clones.
        logging::resetForTests();
        RouteTblAzManager::clear();
    }
    void TearDown() override {
        RouteTblAzManager::clear();
        logging::resetForTests();
    }

    RouteTbls tables{"vpc-1"};
};

TEST_F(ZoneGroups, WorkedExample) {
    auto rtb =
        table("rtb-1", "app", {{"s1", "us-east-1a"}, {"s2", "us-east-1b"}, {"s3", "us-east-1a"}});
    // The source is made the main table so that the copies' "False" further down shows a changed
    // value and not one inherited from the source.
    rtb->setMain(true);
    tables.add(rtb);
    RouteTblAzManager::createRtbAzGroup(tables);

    const auto& registry = RouteTblAzManager::getRtbAzGroup();
    // Three subnets give two keys, because s1 and s3 share us-east-1a. The table's rtb_clones must
    // list the same keys in the same order, as that is its link into the registry.
    EXPECT_EQ(registry.keys(), (std::vector<std::string>{"us-east-1a:rtb-1", "us-east-1b:rtb-1"}));
    EXPECT_EQ(rtb->rtb_clones, registry.keys());
    struct Expected {
        const char* key;
        std::vector<std::string> subnets;
        const char* name;
        const char* az;
    };
    for (const Expected& e :
         {Expected{"us-east-1a:rtb-1", {"s1", "s3"}, "corvane-app-A", "us-east-1a"},
          Expected{"us-east-1b:rtb-1", {"s2"}, "corvane-app-B", "us-east-1b"}}) {
        // The first star reads the registry entry that was found, the second the group that entry
        // points to.
        const auto& group = **registry.find(e.key);
        EXPECT_EQ(group.rtb_az_key, e.key);
        EXPECT_EQ(group.subnetIds, e.subnets) << e.key;
        const auto& copy = group.getRouteTbl();
        ASSERT_NE(copy, nullptr);
        EXPECT_NE(copy, rtb);
        EXPECT_EQ(copy->getId(), "rtb-1") << "copies keep the source table's id";
        EXPECT_EQ(copy->getName(), e.name);
        EXPECT_EQ(copy->az, e.az);
        // A copy is not a main table even when its source is one, since a VPC has a single main
        // table.
        EXPECT_EQ(copy->main, "False");
        EXPECT_EQ(copy->tags[1], (Json{{"Key", "env"}, {"Value", "x"}}));
        EXPECT_EQ(copy->routes.size(), 1u);
    }
    // Renaming, zone and main flag apply to the copies; the source must come out as it went in.
    EXPECT_EQ(rtb->getName(), "app");
    EXPECT_EQ(rtb->main, "True");
    EXPECT_FALSE(rtb->az.has_value());
}

// The copies of a table spread over three zones hold its Route objects, not
// duplicates: a large VPC's routes are held once.
TEST_F(ZoneGroups, ZoneCopiesHoldTheTablesRoutes) {
    auto rtb =
        table("rtb-1", "app", {{"s1", "us-east-1a"}, {"s2", "us-east-1b"}, {"s3", "us-east-1c"}});
    tables.add(rtb);
    RouteTblAzManager::createRtbAzGroup(tables);

    const auto& registry = RouteTblAzManager::getRtbAzGroup();
    ASSERT_EQ(registry.size(), 3u);
    // Taken by reference on purpose: a shared_ptr held by value would itself raise the use count
    // checked below from 4 to 5.
    const auto& kept = *rtb->routes.find("route_1");
    for (const auto& [key, group] : registry) {
        const auto& copy = group->getRouteTbl();
        ASSERT_NE(copy, nullptr);
        EXPECT_NE(copy, rtb);
        EXPECT_EQ(*copy->routes.find("route_1"), kept) << key;
    }
    EXPECT_EQ(kept.use_count(), 4) << "the source and its three zone copies";
}

TEST_F(ZoneGroups, WhichTablesGetGroups) {
    // Four cases in one run: no NAT gateway route, no subnets, two subnets of one zone, and one
    // subnet id listed twice. The last two still get a group, so a single zone is no reason to
    // skip a table.
    auto publicTable = table("rtb-pub", "pub", {{"p1", "us-east-1a"}, {"p2", "us-east-1b"}}, false);
    auto noSubnets = table("rtb-none", "none", {});
    auto oneZone = table("rtb-one", "one", {{"o1", "us-east-1c"}, {"o2", "us-east-1c"}});
    auto sameZone = table("rtb-two", "two", {{"t1", "us-east-1c"}, {"t1", "us-east-1c"}});
    for (const auto& rtb : {publicTable, noSubnets, oneZone, sameZone}) {
        tables.add(rtb);
    }
    RouteTblAzManager::createRtbAzGroup(tables);

    const auto& registry = RouteTblAzManager::getRtbAzGroup();
    EXPECT_EQ(registry.keys(),
              (std::vector<std::string>{"us-east-1c:rtb-one", "us-east-1c:rtb-two"}));
    EXPECT_TRUE(publicTable->rtb_clones.empty());
    EXPECT_TRUE(noSubnets->rtb_clones.empty());
    EXPECT_EQ((*registry.find("us-east-1c:rtb-one"))->getRouteTbl()->getName(), "corvane-one-C");
    // A repeated subnet id is kept twice: grouping appends what it is given and does not remove
    // duplicates.
    EXPECT_EQ((*registry.find("us-east-1c:rtb-two"))->subnetIds,
              (std::vector<std::string>{"t1", "t1"}));
}

// The tables the caller wants no groups of get their zone keys alone; their
// copy names are still checked.
TEST_F(ZoneGroups, TablesRefusedGroupsGetTheirZoneKeysOnly) {
    auto grouped = table("rtb-g", "g", {{"g1", "us-east-1a"}, {"g2", "us-east-1b"}});
    auto bare =
        table("rtb-b", "b", {{"b1", "us-east-1a"}, {"b2", "us-east-1c"}, {"b3", "us-east-1a"}});
    tables.add(grouped);
    tables.add(bare);
    // The predicate decides by table id which tables get groups. It does not switch off the name
    // check, as the end of the test shows.
    const auto onlyG = [](const RouteTbl& rtb) { return rtb.id == "rtb-g"; };
    RouteTblAzManager::createRtbAzGroup(tables, onlyG);

    const auto& registry = RouteTblAzManager::getRtbAzGroup();
    EXPECT_EQ(registry.keys(), (std::vector<std::string>{"us-east-1a:rtb-g", "us-east-1b:rtb-g"}));
    EXPECT_EQ((*registry.find("us-east-1b:rtb-g"))->getRouteTbl()->getName(), "corvane-g-B");
    // The refused table still learns its zone keys, without repeats: b1 and b3 share zone a, so
    // three subnets give two keys, although the registry holds neither.
    EXPECT_EQ(bare->rtb_clones, (std::vector<std::string>{"us-east-1a:rtb-b", "us-east-1c:rtb-b"}));

    RouteTblAzManager::clear();
    // "corvane-" (8) + 247 + "-A" (2) makes 257 characters, one over the limit. The predicate
    // refuses this table too, yet the run must end.
    tables.add(table("rtb-long", std::string(247, 'n'), {{"l1", "us-east-1a"}}));
    EXPECT_THROW(RouteTblAzManager::createRtbAzGroup(tables, onlyG), gatewarden::SystemExit);
}

TEST_F(ZoneGroups, ZoneLetterAndUnnamedTables) {
    // The suffix is the zone's last character in upper case: "local-zone-1" gives "1" and
    // "us-west-2-lax-1a" gives "A".
    auto digit = table("rtb-d", "dig", {{"d1", "local-zone-1"}, {"d2", "us-west-2-lax-1a"}});
    auto unnamed = table("rtb-u", "ignored", {{"u1", "us-east-1a"}});
    // Replaces the tags with a list that has no Name. The copy then gets no name made up for it:
    // its tags equal the source's, and just its zone is set.
    unnamed->tags = Json::array({{{"Key", "env"}, {"Value", "x"}}});
    tables.add(digit);
    tables.add(unnamed);
    RouteTblAzManager::createRtbAzGroup(tables);

    const auto& registry = RouteTblAzManager::getRtbAzGroup();
    EXPECT_EQ((*registry.find("local-zone-1:rtb-d"))->getRouteTbl()->getName(), "corvane-dig-1");
    EXPECT_EQ((*registry.find("us-west-2-lax-1a:rtb-d"))->getRouteTbl()->getName(),
              "corvane-dig-A");
    const auto& copy = (*registry.find("us-east-1a:rtb-u"))->getRouteTbl();
    EXPECT_EQ(copy->tags, unnamed->tags);
    EXPECT_EQ(copy->az, "us-east-1a");
}

TEST_F(ZoneGroups, NameLengthCountsCharacters) {
    // "corvane-" + name + "-A": 10 characters around the table's name.
    const std::string fits(246, 'n');
    // 246 characters of two bytes each: 256 characters, 502 bytes.
    std::string wide;
    for (int i = 0; i < 246; ++i) {
        wide += "\xc3\xa9";
    }
    tables.add(table("rtb-fits", fits, {{"f1", "us-east-1a"}}));
    tables.add(table("rtb-wide", wide, {{"w1", "us-east-1a"}}));
    RouteTblAzManager::createRtbAzGroup(tables);
    const auto& registry = RouteTblAzManager::getRtbAzGroup();
    // Both names come to 8 + 246 + 2 = 256 characters and are accepted, although the second takes
    // 502 bytes. A limit counted in bytes would refuse it.
    EXPECT_EQ((*registry.find("us-east-1a:rtb-fits"))->getRouteTbl()->getName(),
              "corvane-" + fits + "-A");
    EXPECT_EQ((*registry.find("us-east-1a:rtb-wide"))->getRouteTbl()->getName(),
              "corvane-" + wide + "-A");
}

TEST_F(ZoneGroups, NameOverTheLimitEndsTheRun) {
    gatewarden::testing::LogCapture log(kLogger);
    const std::string tooLong(247, 'n');
    // Two zones, both of which would give a name of 257 characters. The single log entry expected
    // below, for "-B", shows that the run ends at the first of them.
    auto rtb = table("rtb-long", tooLong, {{"l1", "us-east-1b"}, {"l2", "us-east-1c"}});
    tables.add(rtb);
    try {
        RouteTblAzManager::createRtbAzGroup(tables);
        ADD_FAILURE() << "the run goes on";
    } catch (const gatewarden::SystemExit& exit) {
        EXPECT_EQ(exit.status, 1);
    }
    EXPECT_EQ(log.entries(), (std::vector<gatewarden::testing::LogCapture::Entry>{
                                 {logging::ERROR, "**Error** route table name corvane-" + tooLong +
                                                      "-B exceeds 256 character"}}));
    const auto& registry = RouteTblAzManager::getRtbAzGroup();
    // What the ended run leaves: the group was registered with its subnet before the name was
    // checked, so it exists without a table copy, and the source has not been given its keys.
    ASSERT_EQ(registry.keys(), (std::vector<std::string>{"us-east-1b:rtb-long"}));
    EXPECT_EQ((*registry.find("us-east-1b:rtb-long"))->subnetIds, (std::vector<std::string>{"l1"}));
    EXPECT_EQ((*registry.find("us-east-1b:rtb-long"))->getRouteTbl(), nullptr);
    EXPECT_TRUE(rtb->rtb_clones.empty());
}

TEST_F(ZoneGroups, RegistryAccumulatesUntilCleared) {
    auto rtb = table("rtb-1", "app", {{"s1", "us-east-1a"}, {"s2", "us-east-1b"}});
    tables.add(rtb);
    RouteTblAzManager::createRtbAzGroup(tables);

    // The same VPC discovered afresh: its groups exist already.
    RouteTbls again("vpc-1");
    auto fresh = table("rtb-1", "app", {{"s1", "us-east-1a"}, {"s2", "us-east-1b"}});
    again.add(fresh);
    RouteTblAzManager::createRtbAzGroup(again);
    // rtb_clones receives a key when its group is created. Both keys are in the registry already,
    // so the new table object gets none, while its subnets are still appended to the old groups:
    // s1 now stands there twice.
    EXPECT_TRUE(fresh->rtb_clones.empty());
    EXPECT_EQ((*RouteTblAzManager::getRtbAzGroup().find("us-east-1a:rtb-1"))->subnetIds,
              (std::vector<std::string>{"s1", "s1"}));

    RouteTblAzManager::clear();
    auto third = table("rtb-1", "app", {{"s1", "us-east-1a"}, {"s2", "us-east-1b"}});
    RouteTbls cleared("vpc-1");
    cleared.add(third);
    RouteTblAzManager::createRtbAzGroup(cleared);
    // After clear() the same input makes new groups: two keys on the table and s1 once.
    EXPECT_EQ(third->rtb_clones.size(), 2u);
    EXPECT_EQ((*RouteTblAzManager::getRtbAzGroup().find("us-east-1a:rtb-1"))->subnetIds,
              (std::vector<std::string>{"s1"}));
}

TEST_F(ZoneGroups, HclTextOfTheRegistry) {
    std::vector<std::string> lines;
    auto sink = [&lines](const std::string& line) { lines.push_back(line); };
    RouteTblAzManager::toHcl("vpc-1", sink, 3);
    // An empty registry still gives the opening and closing lines, here indented by the 3 spaces
    // passed in.
    EXPECT_EQ(lines, (std::vector<std::string>{"   rtbls_vpc-1 = {\n", "   }\n"}));

    auto rtb = table("rtb-1", "app", {{"s1", "us-east-1a"}, {"s2", "us-east-1b"}});
    // A tag under the "aws:" prefix, which AWS reserves. It must be absent from the text expected
    // below.
    rtb->tags.push_back({{"Key", "aws:cloudformation:stack"}, {"Value", "s"}});
    rtb->ctrl_managed = false;
    tables.add(rtb);
    RouteTblAzManager::createRtbAzGroup(tables);
    (*RouteTblAzManager::getRtbAzGroup().find("us-east-1b:rtb-1"))->getRouteTbl()->routes.clear();
    // Routes were removed from zone b's copy alone. Zone a's block still prints route_1, so the
    // copies have route lists of their own even though they share the Route objects.
    lines.clear();
    RouteTblAzManager::toHcl("vpc-1", sink);
    std::string text;
    for (const auto& line : lines) {
        text += line;
    }
    // Block names join "org_", the table id and the zone's last character, as in org_rtb-1_A. A
    // table without routes still prints an empty routes block.
    EXPECT_EQ(text,
              "rtbls_vpc-1 = {\n"
              "  org_rtb-1_A = {\n"
              "    Main = \"False\"\n"
              "    ctrl_managed = \"False\"\n"
              "    routes = {\n"
              "      route_1 = {\n"
              "        destination = \"0.0.0.0/0\"\n"
              "        target = \"nat-1\"\n"
              "      }\n"
              "    }\n"
              "    tags = {\n"
              "      \"Name\" = \"corvane-app-A\"\n"
              "      \"env\" = \"x\"\n"
              "    }\n"
              "  }\n"
              "  org_rtb-1_B = {\n"
              "    Main = \"False\"\n"
              "    ctrl_managed = \"False\"\n"
              "    routes = {\n"
              "    }\n"
              "    tags = {\n"
              "      \"Name\" = \"corvane-app-B\"\n"
              "      \"env\" = \"x\"\n"
              "    }\n"
              "  }\n"
              "}\n");
}

}  // namespace
