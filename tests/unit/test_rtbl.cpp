// The route table library against the in-process EC2 fake.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "base/clock.hpp"
#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/pytext.hpp"
#include "commands/history.hpp"
#include "commands/step_runner.hpp"
#include "core/Globals.hpp"
#include "lib/ngw.hpp"
#include "lib/rtbl.hpp"
#include "support/fake_aws.hpp"
#include "support/ngwrt_fixture.hpp"

namespace gatewarden::lib::rtbl {
namespace {

using core::Globals;
using testing::FakeServiceClient;
using testing::LibraryTest;
using Lines = std::vector<std::string>;

// Compares whole lines, so a line that merely contains the text is not counted. The cast turns the
// signed result of std::count into an unsigned one, which lets callers compare it with literals
// such as 1u.
std::size_t count(const Lines& lines, const std::string& line) {
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

// ---------------------------------------------------------------------------
// Folders

TEST(SnapshotFolder, FollowsLayoutAndTag) {
    struct Case {
        const char* backupdir;
        const char* tag;
        const char* version;
        const char* expected;
    };
    // Only the version "v1" puts the VPC id between the backup directory and rt; "V1" in capitals
    // gets the same layout as "v2", so the comparison is case-sensitive. An empty tag leaves the
    // trailing slash after rt, and a backup directory that already ends in a slash does not get a
    // second one.
    const std::vector<Case> cases = {
        {"/b", "", "v2", "/b/rt/"},       {"/b", "s1", "v2", "/b/rt/s1"},
        {"/b/", "s1", "v2", "/b/rt/s1"},  {"/b", "s1", "v1", "/b/vpc-1/rt/s1"},
        {"/b", "", "v1", "/b/vpc-1/rt/"}, {"/b", "us-east-1a", "V1", "/b/rt/us-east-1a"},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(snapshot_folder(test.backupdir, "vpc-1", test.tag, test.version), test.expected);
    }
    // A tag becomes one path component. Values that would step out of rt, name rt itself or add a
    // level are refused with an exception and not turned into a path.
    for (const char* unsafe : {"..", ".", "a/b", "/etc"}) {
        EXPECT_THROW(snapshot_folder("/b", "vpc-1", unsafe, "v2"), ValueError) << unsafe;
    }
    // In the v1 layout the VPC id is a path component as well, so it is held to the same rule as
    // the tag.
    EXPECT_THROW(snapshot_folder("/b", "../x", "s1", "v1"), ValueError);
}

// ---------------------------------------------------------------------------
// Route table backups

class RouteBackups : public LibraryTest {
  protected:
    // Sample table for the byte-exact comparison. "Extra" stands after "VpcId" to show that
    // members keep their insertion order and are not sorted; the empty array and empty object show
    // how empty containers are written. The tag value mixes a non-ASCII letter, quotes, a slash,
    // control characters, DEL and a character outside the Basic Multilingual Plane, which together
    // run through the escaping rules.
    Json table(const std::string& id) {
        return Json{{"Associations", {{{"Main", true}, {"RouteTableId", id}}}},
                    {"PropagatingVgws", Json::array()},
                    {"RouteTableId", id},
                    {"Routes",
                     {{{"DestinationCidrBlock", "0.0.0.0/0"},
                       {"NatGatewayId", "nat-1"},
                       {"Origin", "CreateRoute"},
                       {"State", "blackhole"}}}},
                    {"Tags",
                     {{{"Key", "Name"},
                       {"Value", "Z\u00fcrich/\"main\"\n\t\x01\x7f\b\f \xf0\x9f\x9a\x80"}}}},
                    {"VpcId", "vpc-1"},
                    {"Extra", Json::object()}};
    }
};

TEST_F(RouteBackups, BackupIsIndentedAsciiJsonWrittenOnce) {
    FakeServiceClient client;
    client.reply("DescribeRouteTables", Json{{"RouteTables", {table("rtb-1")}}});
    const std::string folder = dir + "/rt/";
    std::vector<std::string> written;
    // The observer records each path the file helpers report as written. It captures a local
    // vector by reference, so it is removed by its handle as soon as the backup is done.
    const int observer =
        files::add_observer({[&](const std::string& path) { written.push_back(path); }, {}});
    EXPECT_EQ(backup_rt("rtb-1", client, folder), std::nullopt);
    files::remove_observer(observer);

    const std::string path = folder + "rtb-1.txt";
    EXPECT_EQ(read(path), R"({
  "Associations": [
    {
      "Main": true,
      "RouteTableId": "rtb-1"
    }
  ],
  "PropagatingVgws": [],
  "RouteTableId": "rtb-1",
  "Routes": [
    {
      "DestinationCidrBlock": "0.0.0.0/0",
      "NatGatewayId": "nat-1",
      "Origin": "CreateRoute",
      "State": "blackhole"
    }
  ],
  "Tags": [
    {
      "Key": "Name",
      "Value": "Z\u00fcrich/\"main\"\n\t\u0001\u007f\b\f \ud83d\ude80"
    }
  ],
  "VpcId": "vpc-1",
  "Extra": {}
})");
    // A single notification with the final name: a temporary file used on the way would be
    // reported as a second entry and break the comparison.
    EXPECT_EQ(written, std::vector<std::string>{path});
    EXPECT_EQ(client.calls().at(0).params, (Json{{"RouteTableIds", {"rtb-1"}}}));
    EXPECT_EQ(lines(), (Lines{"INFO     Backup directory " + folder + " doesn't exist, creating.",
                              "INFO     Saving route table to " + path}));

    // Written once: a later backup neither queries the table nor touches the file.
    client.clearJournal();
    // With the log and the journal emptied, what follows can only come from the second backup. It
    // must stop at the existence check, before it queries EC2.
    clearLines();
    EXPECT_EQ(backup_rt("rtb-1", client, folder), std::nullopt);
    EXPECT_TRUE(client.calls().empty());
    EXPECT_EQ(lines(), Lines{"INFO     File " + path + " already exists. Skipping backup."});
}

// The dry-run check has to come first in the backup: were it placed after the folder is made, the
// folder or its log line would show up here.
TEST_F(RouteBackups, ADryRunDoesNothing) {
    Globals::dry_run = true;
    FakeServiceClient client;
    EXPECT_EQ(backup_rt("rtb-1", client, dir + "/rt/"), std::nullopt);
    EXPECT_FALSE(files::exists(dir + "/rt"));
    EXPECT_TRUE(client.calls().empty());
    EXPECT_TRUE(lines().empty());
}

TEST_F(RouteBackups, AFailedBackupIsLoggedAndReturned) {
    FakeServiceClient client;
    client.fail("DescribeRouteTables", "InvalidRouteTableID.NotFound", "gone");
    ::testing::internal::CaptureStderr();
    // The failure is handed back as text and not thrown, so a caller going through many tables can
    // carry on. The log line holds the same text behind the level, while the error code goes to
    // stderr, which is why stderr is captured around the call.
    EXPECT_EQ(backup_rt("rtb-1", client, dir), "    The VPC route tables backup has failed");
    const std::string trace = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines(), Lines{"ERROR     The VPC route tables backup has failed"});
    EXPECT_NE(trace.find("InvalidRouteTableID.NotFound"), std::string::npos) << trace;
    EXPECT_FALSE(files::exists(dir + "/rtb-1.txt"));

    // An id that is no safe file name fails the same way, after the folder
    // is made, and writes nothing outside it.
    clearLines();
    // Four ids but one "creating" line in the log below: the first call makes the folder and the
    // later ones find it. Each id ends in the same error text as a failed query.
    for (const std::string unsafe : {"../rtb-2", "..", "", "rtb/3"}) {
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(backup_rt(unsafe, client, dir + "/new/"),
                  "    The VPC route tables backup has failed");
        ::testing::internal::GetCapturedStderr();
    }
    EXPECT_EQ(lines(), (Lines{"INFO     Backup directory " + dir + "/new/ doesn't exist, creating.",
                              "ERROR     The VPC route tables backup has failed",
                              "ERROR     The VPC route tables backup has failed",
                              "ERROR     The VPC route tables backup has failed",
                              "ERROR     The VPC route tables backup has failed"}));
    EXPECT_FALSE(files::exists(dir + "/rtb-2.txt"));
    // The one query is that of rtb-1 above. The four bad ids are refused before EC2 is asked for a
    // table of that name.
    EXPECT_TRUE(client.calls("DescribeRouteTables").size() == 1u);
}

// Fixture for whole-VPC backups. In vpc-1, three tables route to nat_a and one, unlisted, to
// nat_b, so the choice of gateways decides which files appear. The three differ in their tags:
// two_routes has none, tagged carries the wanted pair and other_value has the right key with
// another value. This covers the cases the tagging step must tell apart.
class BackupAll : public LibraryTest {
  protected:
    void SetUp() override {
        LibraryTest::SetUp();
        const auto subnet = ec2->addSubnet("vpc-1", "10.0.1.0/24", "az-a");
        nat_a = ec2->addNatGateway(subnet, ec2->addAddress("1.1.1.1"));
        nat_b = ec2->addNatGateway(subnet, ec2->addAddress("2.2.2.2"));
        two_routes = ec2->addRouteTable("vpc-1");
        ec2->addRoute(two_routes, "0.0.0.0/0", nat_a);
        // A second route to the same gateway makes this table match twice in one pass, which shows
        // how repeated matches are handled.
        ec2->addRoute(two_routes, "10.9.0.0/16", nat_a);
        unlisted = ec2->addRouteTable("vpc-1");
        ec2->addRoute(unlisted, "0.0.0.0/0", nat_b);
        tagged = ec2->addRouteTable("vpc-1", Json::array({{{"Key", "migrate"}, {"Value", "yes"}}}));
        ec2->addRoute(tagged, "0.0.0.0/0", nat_a);
        other_value =
            ec2->addRouteTable("vpc-1", Json::array({{{"Key", "migrate"}, {"Value", "no"}}}));
        ec2->addRoute(other_value, "0.0.0.0/0", nat_a);
        // This table also routes to nat_a but lies in another VPC. If the listing were not limited
        // to vpc-1, its id would turn up among the tagged resources.
        const auto elsewhere = ec2->addRouteTable("vpc-2");
        ec2->addRoute(elsewhere, "0.0.0.0/0", nat_a);
    }
    std::string nat_a, nat_b, two_routes, unlisted, tagged, other_value;
    // The wanted tag is configured with lower-case member names, whereas tags on EC2 tables use
    // "Key" and "Value". The code under test has to translate between the two when it compares and
    // when it creates tags.
    const Json rt_tag = {{"key", "migrate"}, {"value", "yes"}};
};

TEST_F(BackupAll, BacksUpAndTagsTheTablesOfTheListedGateways) {
    std::map<std::string, Json> before;
    for (const auto& id : {two_routes, tagged, other_value}) {
        // Copied before the run, so that a tag added by the run cannot slip into the expected
        // content: the files must show the tables as they were before tagging.
        before[id] = ec2->routeTable(id);
    }
    backupAllRtbs(*ec2, dir, "vpc-1", rt_tag, Json::array({nat_a}), "", "v2");
    const std::string folder = dir + "/rt/";
    for (const auto& [id, table] : before) {
        EXPECT_EQ(Json::parse(read(folder + id + ".txt")), table) << id;
    }
    EXPECT_FALSE(files::exists(folder + unlisted + ".txt"));
    const Lines logged = lines();
    EXPECT_EQ(logged.front(), "INFO - Backup route tables");
    EXPECT_EQ(count(logged, "INFO   backup route 10.9.0.0/16 to " + nat_a + " in " + two_routes),
              1u);
    EXPECT_EQ(count(logged, "INFO     File " + folder + two_routes +
                                ".txt already exists. Skipping backup."),
              1u);
    // Only the table with the key under another value lacked the tag.
    ASSERT_EQ(ec2->calls("CreateTags").size(), 1u);
    // One request carries both tables, in the order they were added. The table that already has
    // migrate=yes is left out, and so is unlisted, which has no route to nat_a.
    EXPECT_EQ(ec2->calls("CreateTags")[0].params,
              (Json{{"Resources", {two_routes, other_value}},
                    {"Tags", {{{"Key", "migrate"}, {"Value", "yes"}}}}}));
    EXPECT_EQ(ec2->calls("DescribeRouteTables").at(0).params,
              (Json{{"Filters", {{{"Name", "vpc-id"}, {"Values", {"vpc-1"}}}}}}));
}

TEST_F(BackupAll, TheTagCountsOnlyWithItsOwnKeyAndValue) {
    // This table has the wanted value "yes" but under the key "owner". A check that looked for key
    // and value separately over all tags could take it for tagged.
    const auto other_key =
        ec2->addRouteTable("vpc-1", Json::array({{{"Key", "owner"}, {"Value", "yes"}}}));
    ec2->addRoute(other_key, "0.0.0.0/0", nat_b);
    backupAllRtbs(*ec2, dir, "vpc-1", rt_tag, Json::array({nat_b}), "", "v2");
    ASSERT_EQ(ec2->calls("CreateTags").size(), 1u);
    // Both tables with a route to nat_b still need the tag: unlisted has no tags and the new one
    // only has the pair under another key.
    EXPECT_EQ(ec2->calls("CreateTags")[0].params.at("Resources"), (Json{unlisted, other_key}));
}

TEST_F(BackupAll, LayoutsAndTags) {
    struct Case {
        const char* tag;
        const char* version;
        std::string folder;
    };
    // Only "v1" adds the VPC folder; "v3" is laid out like "v2". Each case leads to a different
    // folder, so a file left by an earlier case cannot satisfy a later one.
    const std::vector<Case> cases = {{"s1", "v1", "/vpc-1/rt/s1/"},
                                     {"s1", "v2", "/rt/s1/"},
                                     {"s2", "v3", "/rt/s2/"},
                                     {"", "v1", "/vpc-1/rt/"}};
    for (const auto& test : cases) {
        // A null tag switches tagging off altogether, which the check after the loop confirms for
        // all four passes.
        backupAllRtbs(*ec2, dir, "vpc-1", nullptr, Json::array({nat_b}), test.tag, test.version);
        EXPECT_TRUE(files::exists(dir + test.folder + unlisted + ".txt")) << test.folder;
    }
    EXPECT_TRUE(ec2->calls("CreateTags").empty());
}

TEST_F(BackupAll, ADryRunOnlyQueriesAndLogs) {
    Globals::dry_run = true;
    backupAllRtbs(*ec2, dir, "vpc-1", rt_tag, Json::array({nat_b}), "", "v2");
    EXPECT_EQ(lines(), (Lines{"INFO - Backup route tables",
                              "INFO   backup route 0.0.0.0/0 to " + nat_b + " in " + unlisted}));
    EXPECT_FALSE(files::exists(dir + "/rt"));
    // The single call is the listing. The table lacks the wanted tag, yet no CreateTags is sent,
    // and the log does not mention tagging either.
    EXPECT_EQ(ec2->calls().size(), 1u);
}

TEST_F(BackupAll, ADryRunListsTheTablesOnceUntilTheRunChangesSomething) {
    Globals::dry_run = true;
    // One round of three consumers of the table listing: two backups with different gateways and
    // tags, then the clean-up. The log is cleared first, so the returned lines belong to this
    // round alone and two rounds can be compared as a whole.
    const auto passes = [&] {
        clearLines();
        backupAllRtbs(*ec2, dir, "vpc-1", nullptr, Json::array({nat_a}), "s1", "v2");
        backupAllRtbs(*ec2, dir, "vpc-1", nullptr, Json::array({nat_b}), "s2", "v2");
        retainQuadZeroNgwRoutesInRtbs(*ec2, "vpc-1", Json::array({nat_a}));
        return lines();
    };
    const Lines first = passes();
    // All three consumers share one listing, because a dry run changes nothing that could make it
    // stale.
    EXPECT_EQ(ec2->calls("DescribeRouteTables").size(), 1u);
    EXPECT_EQ(count(first, "INFO   backup route 10.9.0.0/16 to " + nat_a + " in " + two_routes),
              1u);
    EXPECT_EQ(count(first, "INFO   delete route 10.9.0.0/16 to " + nat_a + " in " + two_routes),
              1u);

    // Another's change is not seen while the run changed nothing; a change
    // of the run's own makes the next pass list the tables again.
    ec2->addRoute(unlisted, "10.8.0.0/16", nat_b);
    // The route was added straight to the fake's state and not through a client call, so the run
    // has no sign of it. The kept listing is used again, and the output equals the first round
    // line by line.
    EXPECT_EQ(passes(), first);
    // This goes through the client, as a change of the run's own would, and so the kept listing is
    // dropped. The route then points at nat_a, which makes the clean-up in the next round name it.
    ec2->call("ReplaceRoute", Json{{"RouteTableId", unlisted},
                                   {"DestinationCidrBlock", "10.8.0.0/16"},
                                   {"NatGatewayId", nat_a}});
    const Lines after = passes();
    // Two listings in all: one for the first two rounds together and one for the round after the
    // change.
    EXPECT_EQ(ec2->calls("DescribeRouteTables").size(), 2u);
    EXPECT_EQ(count(after, "INFO   delete route 10.8.0.0/16 to " + nat_a + " in " + unlisted), 1u);

    // A real run lists the tables for each pass.
    Globals::dry_run = false;
    ec2->clearJournal();
    passes();
    // One per consumer. Outside a dry run the tables may have changed between passes, so no
    // listing is carried over.
    EXPECT_EQ(ec2->calls("DescribeRouteTables").size(), 3u);
}

TEST_F(BackupAll, OneFailedTableDoesNotStopTheOthers) {
    // The backups are written from the listing, so the failure is the write's.
    const std::string failing = dir + "/rt/" + two_routes + ".txt";
    // Throwing from the observer makes the write fail for this one path only. The other tables are
    // written through the same code and must succeed.
    const int observer = files::add_observer({[&](const std::string& path) {
                                                  if (path == failing) {
                                                      throw OSError("disk full: " + path);
                                                  }
                                              },
                                              {}});
    ::testing::internal::CaptureStderr();
    backupAllRtbs(*ec2, dir, "vpc-1", rt_tag, Json::array({nat_a}), "", "v2");
    const std::string trace = ::testing::internal::GetCapturedStderr();
    // Removed before anything else is written, since the observer refers to the local path and
    // would go on throwing for it.
    files::remove_observer(observer);
    EXPECT_NE(trace.find("disk full"), std::string::npos) << trace;
    // The table matches with two routes, but its failure is logged once.
    EXPECT_EQ(count(lines(), "ERROR     The VPC route tables backup has failed"), 1u);
    EXPECT_TRUE(files::exists(dir + "/rt/" + tagged + ".txt"));
    EXPECT_TRUE(files::exists(dir + "/rt/" + other_value + ".txt"));
    // The failed table still counts as matched for the tagging.
    EXPECT_EQ(ec2->calls("CreateTags").at(0).params.at("Resources"),
              (Json{two_routes, other_value}));
}

TEST_F(BackupAll, EachPassListsTheTablesOnceAndWritesFromThatListing) {
    struct Case {
        const char* tag;
        Json ngw_ids;
        std::size_t files;
    };
    // The file counts follow from the fixture: nat_a is used by two_routes, tagged and
    // other_value, which gives 3; adding nat_b brings in unlisted for 4; nat_b alone gives 1; an
    // unknown gateway matches nothing. A separate tag per case keeps files of earlier cases out of
    // the count.
    const std::vector<Case> cases = {{"", Json::array({nat_a}), 3},
                                     {"s1", Json::array({nat_a, nat_b}), 4},
                                     {"s2", Json::array({nat_b}), 1},
                                     {"s3", Json::array({"nat-none"}), 0}};
    for (const auto& test : cases) {
        ec2->clearJournal();
        backupAllRtbs(*ec2, dir, "vpc-1", nullptr, test.ngw_ids, test.tag, "v2");
        const auto described = ec2->calls("DescribeRouteTables");
        // Asserted and not just expected, because the next check reads element 0.
        ASSERT_EQ(described.size(), 1u) << test.tag;
        // The "Filters" member tells the VPC-wide listing from a query for a single table, which
        // would carry "RouteTableIds" as the single-table backup does.
        EXPECT_TRUE(described[0].params.contains("Filters")) << test.tag;
        const std::string folder = snapshot_folder(dir, "vpc-1", test.tag, "v2");
        std::size_t written = 0;
        for (const auto& id : {two_routes, unlisted, tagged, other_value}) {
            const std::string path = join_path(folder, id + ".txt");
            if (files::exists(path)) {
                ++written;
                // The live table can serve as the expected text because no tag is passed and
                // nothing else changes it during the pass. The second argument gives the two-space
                // indentation.
                EXPECT_EQ(read(path), dumps(ec2->routeTable(id), 2)) << id;
            }
        }
        EXPECT_EQ(written, test.files) << test.tag;
    }
}

TEST_F(BackupAll, ABackupTakenAfterARouteMoveShowsTheMovedRoute) {
    backupAllRtbs(*ec2, dir, "vpc-1", nullptr, Json::array({nat_a, nat_b}), "before", "v2");
    // Moves the routes of nat_a to nat_b by reading the "before" folder. The new tag below
    // matters: backups are written once, so a second pass into "before" would leave the old files
    // as they are.
    EXPECT_TRUE(restore_route_to_new_ngw_from_backup(*ec2, nat_a, nat_b, dir, "before"));
    ec2->clearJournal();
    backupAllRtbs(*ec2, dir, "vpc-1", nullptr, Json::array({nat_a, nat_b}), "after", "v2");
    EXPECT_EQ(ec2->calls("DescribeRouteTables").size(), 1u);
    const Json before = Json::parse(read(dir + "/rt/before/" + two_routes + ".txt"));
    const Json after = Json::parse(read(dir + "/rt/after/" + two_routes + ".txt"));
    // Collects the NAT gateway of each route in table order and skips routes with another kind of
    // target, so the comparison depends on the moved routes alone.
    const auto targets = [](const Json& table) {
        Json out = Json::array();
        for (const auto& route : table.at("Routes")) {
            if (route.contains("NatGatewayId")) {
                out.push_back(route.at("NatGatewayId"));
            }
        }
        return out;
    };
    EXPECT_EQ(targets(before), (Json{nat_a, nat_a}));
    EXPECT_EQ(targets(after), (Json{nat_b, nat_b}));
    EXPECT_EQ(after, ec2->routeTable(two_routes));
}

TEST_F(BackupAll, AFailedTaggingNamesTheTables) {
    // Tagging comes after the backups. When it fails, the error goes to the log and stderr,
    // nothing is thrown and the written files stay.
    ec2->fail("CreateTags", "UnauthorizedOperation", "denied");
    ::testing::internal::CaptureStderr();
    backupAllRtbs(*ec2, dir, "vpc-1", rt_tag, Json::array({nat_a}), "", "v2");
    const std::string trace = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(trace.find("UnauthorizedOperation"), std::string::npos) << trace;
    // The ids are listed in brackets with single quotes, in the order in which they would have
    // been tagged.
    EXPECT_EQ(lines().back(), "ERROR   **Error** fail to tag route tables ['" + two_routes +
                                  "', '" + other_value + "']");
    EXPECT_TRUE(files::exists(dir + "/rt/" + two_routes + ".txt"));
}

TEST_F(BackupAll, AnIpv6RouteIsBackedUpUnderItsOwnDestination) {
    // Written directly into the table because the route names its destination in the IPv6 member.
    // The log line must take the destination from there; a lookup of the IPv4 member alone would
    // find nothing.
    ec2->routeTable(unlisted)["Routes"].push_back(
        {{"DestinationIpv6CidrBlock", "64:ff9b::/96"}, {"NatGatewayId", nat_b}});
    backupAllRtbs(*ec2, dir, "vpc-1", nullptr, Json::array({nat_b}), "", "v2");
    EXPECT_EQ(count(lines(), "INFO   backup route 64:ff9b::/96 to " + nat_b + " in " + unlisted),
              1u);
}

TEST_F(BackupAll, TheFullBackupCommandUsesTheOldLayoutAndNoTag) {
    // No version and no tag are passed. The files land below the VPC folder, which is the "v1"
    // layout with an empty tag.
    BackupAllRouteTblCmd cmd(ec2, dir, "vpc-1", nullptr, Json::array({nat_a}), "bucket");
    // The command yields null and not a memento: a full backup has nothing to undo, and its undo
    // leaves the file in place.
    EXPECT_TRUE(cmd.execute().is_null());
    EXPECT_TRUE(files::exists(dir + "/vpc-1/rt/" + two_routes + ".txt"));
    const std::string first = read(dir + "/vpc-1/rt/" + two_routes + ".txt");
    // The live table now differs from its backup, so a second run that rewrote the file would be
    // noticed. The backup must stay the first state recorded.
    ec2->addRoute(two_routes, "10.8.0.0/16", nat_a);
    cmd.execute();
    cmd.undo();
    EXPECT_EQ(read(dir + "/vpc-1/rt/" + two_routes + ".txt"), first);
    EXPECT_TRUE(ec2->calls("CreateTags").empty());
}

// ---------------------------------------------------------------------------
// Route moves

class RouteMoves : public LibraryTest {
  protected:
    void SetUp() override {
        LibraryTest::SetUp();
        subnet_a = ec2->addSubnet("vpc-1", "10.0.1.0/24", "az-a");
        subnet_b = ec2->addSubnet("vpc-1", "10.0.2.0/24", "az-b");
        nat_a = ec2->addNatGateway(subnet_a, ec2->addAddress("1.1.1.1"));
        nat_b = ec2->addNatGateway(subnet_b, ec2->addAddress("2.2.2.2"));
        t1 = ec2->addRouteTable("vpc-1");
        ec2->addRoute(t1, "0.0.0.0/0", nat_a);
        ec2->addRoute(t1, "10.9.0.0/16", nat_a);
        // An internet gateway route in the same table. The fourth argument names the target
        // member, and moves between NAT gateways must leave such a route alone.
        ec2->addRoute(t1, "10.7.0.0/16", "igw-1", "GatewayId");
        t2 = ec2->addRouteTable("vpc-1");
        ec2->addRoute(t2, "0.0.0.0/0", nat_a);
        t3 = ec2->addRouteTable("vpc-1");
        // t3 starts on nat_b. A move from nat_a to nat_b therefore covers three routes: two in t1
        // and one in t2.
        ec2->addRoute(t3, "0.0.0.0/0", nat_b);
    }
    // Backs up the tables of both gateways under the tag and then empties the journal and the log,
    // so that a test counts only what the move itself sends and writes. The null tag argument
    // keeps the tables free of tag changes.
    void snapshot(const std::string& tag) {
        backupAllRtbs(*ec2, dir, "vpc-1", nullptr, Json::array({nat_a, nat_b}), tag, "v2");
        ec2->clearJournal();
        clearLines();
    }
    // Builds the exact log line of a moved route. The destination appears twice, once with the old
    // gateway and once with the new one.
    std::string changeLine(const std::string& dest, const std::string& from, const std::string& to,
                           const std::string& table) {
        return "INFO   change route from \"" + dest + " to " + from + "\" to \"" + dest + " to " +
               to + "\" in " + table;
    }
    std::string subnet_a, subnet_b, nat_a, nat_b, t1, t2, t3;
};

TEST_F(RouteMoves, RedirectsEveryBackedUpRouteOfTheOldGateway) {
    snapshot("s1");
    restore_route_to_new_ngw_from_backup(*ec2, nat_a, nat_b, dir, "s1");
    for (const auto& [table, dest] : std::vector<std::pair<std::string, std::string>>{
             {t1, "0.0.0.0/0"}, {t1, "10.9.0.0/16"}, {t2, "0.0.0.0/0"}}) {
        EXPECT_EQ(ec2->routeTarget(table, dest), nat_b) << table << " " << dest;
    }
    EXPECT_EQ(ec2->routeTarget(t1, "10.7.0.0/16"), "igw-1");
    // One replacement for each of the two nat_a routes of t1 and the one of t2. The t3 route is in
    // the backups too, but it names nat_b and is passed over.
    EXPECT_EQ(ec2->calls("ReplaceRoute").size(), 3u);
    EXPECT_EQ(ec2->calls("CreateRoute").size(), 0u);
    const Lines logged = lines();
    // Two opening lines and three change lines. The assertion guards the indexed reads that
    // follow.
    ASSERT_EQ(logged.size(), 5u);
    // The trailing space is part of the logged line.
    EXPECT_EQ(logged[0], "INFO - Replace route to " + nat_a + " with route to " + nat_b + " ");
    EXPECT_EQ(logged[1], "INFO   reading route tables from " + dir + "/rt/s1");
    EXPECT_EQ(count(logged, changeLine("10.9.0.0/16", nat_a, nat_b, t1)), 1u);
}

TEST_F(RouteMoves, ALeftoverTemporaryFileIsPassedOver) {
    snapshot("s1");
    // What a backup write cut off by a killed process leaves beside its file.
    const std::string leftover = dir + "/rt/s1/." + t1 + ".txt.tmp-a1B2c3";
    // The stream is a temporary: it is flushed and closed at the end of the statement, before the
    // move reads the folder.
    std::ofstream(leftover) << "{\"RouteTableId\": \"rtb-";
    restore_route_to_new_ngw_from_backup(*ec2, nat_a, nat_b, dir, "s1");
    EXPECT_EQ(ec2->routeTarget(t2, "0.0.0.0/0"), nat_b);
    EXPECT_EQ(ec2->calls("ReplaceRoute").size(), 3u);
}

TEST_F(RouteMoves, AMissingFolderChangesNothing) {
    restore_route_to_new_ngw_from_backup(*ec2, nat_a, nat_b, dir, "s9");
    // Two opening lines, then the finding that the folder is missing. No EC2 call is made, because
    // the work list comes from the backup files alone.
    EXPECT_EQ(lines(), (Lines{"INFO - Replace route to " + nat_a + " with route to " + nat_b + " ",
                              "INFO   reading route tables from " + dir + "/rt/s9",
                              "INFO   " + dir + "/rt/s9 does not exist"}));
    EXPECT_TRUE(ec2->calls().empty());
}

TEST_F(RouteMoves, TheEmptyTagReadsRtItselfAndSkipsItsSubFolders) {
    snapshot("s1");  // t1, t2, t3 in rt/s1
    backupAllRtbs(*ec2, dir, "vpc-1", nullptr, Json::array({nat_b}), "", "v2");  // t3 in rt
    ec2->clearJournal();
    // With the empty tag the source is rt itself, which holds only the backup of t3. Were the
    // search to go down into rt/s1, it would find the three nat_a routes there and move them.
    restore_route_to_new_ngw_from_backup(*ec2, nat_a, nat_b, dir, "");
    EXPECT_TRUE(ec2->calls("ReplaceRoute").empty());
    EXPECT_EQ(lines().back(), "INFO   no route to " + nat_a + " found!");
    EXPECT_EQ(ec2->routeTarget(t1, "0.0.0.0/0"), nat_a);
}

// A table deleted since its backup has nothing left to move: it is named at
// ERROR, and the move of the others is complete.
TEST_F(RouteMoves, AVanishedRouteIsCreatedAgainAndAVanishedTableIsAnError) {
    snapshot("s1");
    ec2->removeRoute(t1, "10.9.0.0/16");
    ec2->removeRouteTable(t2);
    // The result is still true although a table is gone: a deleted table has no route left that
    // could be moved, so it does not count as an incomplete move.
    EXPECT_TRUE(restore_route_to_new_ngw_from_backup(*ec2, nat_a, nat_b, dir, "s1"));

    EXPECT_EQ(ec2->routeTarget(t1, "10.9.0.0/16"), nat_b);
    // The replacement of a route missing from an existing table is followed by a creation with the
    // same members, already pointing at the new gateway.
    const Json recreate = {
        {"DestinationCidrBlock", "10.9.0.0/16"}, {"NatGatewayId", nat_b}, {"RouteTableId", t1}};
    // Searches the calls by their parameters and does not rely on a position. The count further
    // down then shows that this creation was the only one, so none was tried for the deleted
    // table.
    bool recreated = false;
    for (const auto& call : ec2->calls("CreateRoute")) {
        recreated = recreated || call.params == recreate;
    }
    EXPECT_TRUE(recreated);
    // The route of the vanished table is not created elsewhere: one ERROR
    // line naming the table, and the other routes still moved.
    const Lines logged = lines();
    EXPECT_EQ(count(logged, "ERROR   **Error** route table " + t2 +
                                " no longer exists: its routes to " + nat_a + " are not moved"),
              1u);
    EXPECT_EQ(ec2->calls("CreateRoute").size(), 1u);
    // Counts all lines at ERROR level, which catches an additional error with a different wording
    // that the exact match above would miss.
    EXPECT_EQ(std::count_if(logged.begin(), logged.end(),
                            [](const std::string& line) { return line.starts_with("ERROR"); }),
              1);
    EXPECT_EQ(ec2->routeTarget(t1, "0.0.0.0/0"), nat_b);
    EXPECT_EQ(count(logged, "INFO   no route to " + nat_a + " found!"), 0u);
}

TEST_F(RouteMoves, ADryRunLogsTheChangesOnly) {
    snapshot("s1");
    Globals::dry_run = true;
    restore_route_to_new_ngw_from_backup(*ec2, nat_a, nat_b, dir, "s1");
    // Even in a dry run the backup files are read and the changes are worked out and logged; just
    // the calls are held back.
    EXPECT_TRUE(ec2->calls().empty());
    const Lines logged = lines();
    EXPECT_EQ(count(logged, changeLine("0.0.0.0/0", nat_a, nat_b, t2)), 1u);
    EXPECT_EQ(count(logged, "INFO   no route to " + nat_a + " found!"), 0u);
}

TEST_F(RouteMoves, TheSameGatewayIsStillReplaced) {
    snapshot("s1");
    // Source and target are the same gateway. The move does not skip this as pointless, and other
    // tests depend on it to see which routes a move reads without changing the tables.
    restore_route_to_new_ngw_from_backup(*ec2, nat_b, nat_b, dir, "s1");
    ASSERT_EQ(ec2->calls("ReplaceRoute").size(), 1u);
    EXPECT_EQ(ec2->calls("ReplaceRoute")[0].params.at("NatGatewayId"), nat_b);
    EXPECT_EQ(count(lines(), changeLine("0.0.0.0/0", nat_b, nat_b, t3)), 1u);
}

// A move that reads back backups written in the same KeepWrittenBackups
// scope sends and logs what a move reading the files would, however the
// folder changed in between: files rewritten or removed (through the file
// helpers under another spelling of their path, or behind their back), a
// file that was there before the snapshot, a scope that has ended.
TEST_F(RouteMoves, MovesReadingBackWrittenBackupsSeeWhatTheFilesHold) {
    using Step = std::function<void(const std::string& folder)>;
    struct Case {
        const char* name;
        Step before;   // before the snapshot
        Step between;  // between the snapshot and the move
        bool scope_ended;
        std::vector<std::pair<std::string, std::string>> moved;  // table, destination
    };
    const auto none = [](const std::string&) {};
    const auto backup = [this](const std::string& table, const std::string& dest) {
        return dumps(Json{{"RouteTableId", table},
                          {"Routes", {{{"DestinationCidrBlock", dest}, {"NatGatewayId", nat_a}}}}},
                     2);
    };
    // Works through the standard library and not through the file helpers, so a record kept by the
    // helpers hears nothing of the change. The same step is used with the scope alive and with the
    // scope ended, where the expected routes differ.
    const Step rewrite_behind = [&](const std::string& folder) {
        std::filesystem::remove(folder + "/" + t1 + ".txt");
        std::ofstream(folder + "/" + t1 + ".txt") << backup(t1, "10.5.0.0/16");
    };
    // The cases separate two questions: whether the file still exists, which is respected even
    // when it was removed behind the helpers, and what it holds, which comes from the kept record
    // as long as the scope lives. Spellings such as "//./" and "/./" name the same file and must
    // lead to the same record.
    const std::vector<Case> cases = {
        {"as written",
         none,
         none,
         false,
         {{t1, "0.0.0.0/0"}, {t1, "10.9.0.0/16"}, {t2, "0.0.0.0/0"}}},
        {"rewritten",
         none,
         [&](const std::string& folder) {
             // Its route now goes elsewhere.
             files::write_atomic(
                 folder + "//./" + t2 + ".txt",
                 dumps(Json{{"RouteTableId", t2},
                            {"Routes",
                             {{{"DestinationCidrBlock", "0.0.0.0/0"}, {"GatewayId", "igw-1"}}}}}));
         },
         false,
         {{t1, "0.0.0.0/0"}, {t1, "10.9.0.0/16"}}},
        {"removed",
         none,
         [&](const std::string& folder) { files::remove_file(folder + "/./" + t1 + ".txt"); },
         false,
         {{t2, "0.0.0.0/0"}}},
        {"removed behind the helpers",
         none,
         [&](const std::string& folder) { std::filesystem::remove(folder + "/" + t1 + ".txt"); },
         false,
         {{t2, "0.0.0.0/0"}}},
        // Backups are written once, through the helpers: while the scope
        // lives, the record as written is what counts.
        {"rewritten behind the helpers while kept",
         none,
         rewrite_behind,
         false,
         {{t1, "0.0.0.0/0"}, {t1, "10.9.0.0/16"}, {t2, "0.0.0.0/0"}}},
        {"rewritten behind the helpers once the scope ended",
         none,
         rewrite_behind,
         true,
         {{t1, "10.5.0.0/16"}, {t2, "0.0.0.0/0"}}},
        {"there before the snapshot",
         [&](const std::string& folder) {
             files::make_dirs(folder);
             files::write_once(folder + "/" + t1 + ".txt", backup(t1, "10.6.0.0/16"));
         },
         none,
         false,
         {{t1, "10.6.0.0/16"}, {t2, "0.0.0.0/0"}}},
    };
    int n = 0;
    for (const auto& test : cases) {
        // A tag per case gives a folder per case, k0, k1 and so on, so no file or record of one
        // case can affect the next.
        const std::string tag = "k" + std::to_string(n++);
        const std::string folder = dir + "/rt/" + tag;
        // Held in an optional so that a case can end the scope early through reset. In the other
        // cases it lives to the end of the iteration and so covers both the snapshot and the move.
        std::optional<KeepWrittenBackups> scope(std::in_place);
        {
            const KeepWrittenBackups nested;  // ending it keeps the outer scope's records
        }
        test.before(folder);
        snapshot(tag);
        if (test.scope_ended) {
            scope.reset();
        }
        test.between(folder);
        // Moved onto the same gateway: the tables stay as they are for the next case.
        EXPECT_TRUE(restore_route_to_new_ngw_from_backup(*ec2, nat_a, nat_a, dir, tag));
        std::vector<std::pair<std::string, std::string>> moved;
        for (const auto& call : ec2->calls("ReplaceRoute")) {
            moved.emplace_back(call.params.at("RouteTableId"),
                               call.params.at("DestinationCidrBlock"));
        }
        // Both sides are sorted because the order in which the files are read is not what is being
        // checked.
        std::sort(moved.begin(), moved.end());
        auto expected = test.moved;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(moved, expected) << test.name;
        const Lines logged = lines();
        // The two opening lines plus one line per route. A stray error or a "no route" line would
        // raise the number.
        EXPECT_EQ(logged.size(), 2 + expected.size()) << test.name;
        for (const auto& [table, dest] : expected) {
            EXPECT_EQ(count(logged, changeLine(dest, nat_a, nat_a, table)), 1u) << test.name;
        }
        for (const auto& call : ec2->calls("CreateRoute")) {
            ec2->removeRoute(call.params.at("RouteTableId"),
                             call.params.at("DestinationCidrBlock"));
        }
        ec2->clearJournal();
        clearLines();
    }
}

TEST_F(RouteMoves, BadBackupFilesEndTheMove) {
    snapshot("s1");
    // Clears out the real backups, so the hand-written file is the only one in the folder and the
    // exception can come from nothing else. Its name ends in ".txt", which is enough for it to be
    // read as a backup.
    std::filesystem::remove_all(dir + "/rt/s1");
    files::make_dirs(dir + "/rt/s1");
    files::write_atomic(dir + "/rt/s1/notes.txt", "not json");
    EXPECT_ANY_THROW(restore_route_to_new_ngw_from_backup(*ec2, nat_a, nat_b, dir, "s1"));

    // A backed-up route to the gateway without any destination stops it
    // before any call for that route.
    files::write_atomic(dir + "/rt/s1/notes.txt",
                        dumps(Json{{"RouteTableId", t1}, {"Routes", {{{"NatGatewayId", nat_a}}}}}));
    // The gateway matches but there is no destination member to build a request from. The move
    // throws and does not skip the entry, and the empty journal shows that nothing was sent first.
    EXPECT_THROW(restore_route_to_new_ngw_from_backup(*ec2, nat_a, nat_b, dir, "s1"), TypeError);
    EXPECT_TRUE(ec2->calls().empty());
}

// A NAT64 route and a prefix-list route move and come back by their own
// members, beside the IPv4 ones.
TEST_F(RouteMoves, EveryDestinationKindMovesByItsOwnMember) {
    // Further destination kinds in one table. The requests checked below carry the IPv6 block and
    // the prefix list each under its own member name, beside the plain IPv4 default route.
    ec2->addRoute(t2, "64:ff9b::/96", nat_a);
    ec2->addRoute(t2, "pl-0123456789abcdef0", nat_a);
    snapshot("s1");
    EXPECT_TRUE(restore_route_to_new_ngw_from_backup(*ec2, nat_a, nat_b, dir, "s1"));
    for (const char* destination : {"0.0.0.0/0", "64:ff9b::/96", "pl-0123456789abcdef0"}) {
        EXPECT_EQ(ec2->routeTarget(t2, destination), nat_b) << destination;
    }
    // Keeps the replacements sent for t2 only, since the moves of t1 are in the same journal.
    // Their order is that of the routes in the backup.
    Json members = Json::array();
    for (const auto& call : ec2->calls("ReplaceRoute")) {
        if (call.params.at("RouteTableId") == t2) {
            members.push_back(call.params);
        }
    }
    EXPECT_EQ(
        members,
        (Json::array(
            {{{"DestinationCidrBlock", "0.0.0.0/0"}, {"NatGatewayId", nat_b}, {"RouteTableId", t2}},
             {{"DestinationIpv6CidrBlock", "64:ff9b::/96"},
              {"NatGatewayId", nat_b},
              {"RouteTableId", t2}},
             {{"DestinationPrefixListId", "pl-0123456789abcdef0"},
              {"NatGatewayId", nat_b},
              {"RouteTableId", t2}}})));
    EXPECT_EQ(count(lines(), changeLine("64:ff9b::/96", nat_a, nat_b, t2)), 1u);

    // Back, and re-created where one went missing meanwhile.
    ec2->removeRoute(t2, "64:ff9b::/96");
    // The backup still names nat_a, so moving back uses nat_a both as the gateway to look for and
    // as the target. The two routes now on nat_b are replaced, and the IPv6 one removed just above
    // is created.
    EXPECT_TRUE(restore_route_to_new_ngw_from_backup(*ec2, nat_a, nat_a, dir, "s1"));
    for (const char* destination : {"0.0.0.0/0", "64:ff9b::/96", "pl-0123456789abcdef0"}) {
        EXPECT_EQ(ec2->routeTarget(t2, destination), nat_a) << destination;
    }
}

// Only a route that is missing from its table is created; any other refusal
// (throttling past the retries, a denial) leaves it where it is, reported.
TEST_F(RouteMoves, OnlyAMissingRouteFallsBackToCreation) {
    snapshot("s1");
    for (const char* code :
         {"Throttling", "RequestLimitExceeded", "UnauthorizedOperation", "InvalidParameterValue"}) {
        SCOPED_TRACE(code);
        ec2->clearJournal();
        clearLines();
        // Replaces the fake's handler for this operation, so each replacement is refused with the
        // code of the current round. The code is captured by value because the handler stays
        // installed after the statement.
        ec2->on("ReplaceRoute", [code](const Json&) -> Json {
            throw aws::ClientError(code, "refused", "ReplaceRoute", 400);
        });
        // The move reports itself as incomplete. No creation is attempted, because these codes do
        // not say that the route is missing.
        EXPECT_FALSE(restore_route_to_new_ngw_from_backup(*ec2, nat_a, nat_b, dir, "s1"));
        EXPECT_TRUE(ec2->calls("CreateRoute").empty());
        EXPECT_EQ(ec2->routeTarget(t2, "0.0.0.0/0"), nat_a);
        // Three lines, one for each nat_a route in the backups: the move goes on after a refusal
        // and reports every route it could not move.
        EXPECT_EQ(count(lines(), "ERROR   **Error** route not moved: An error occurred (" +
                                     std::string(code) +
                                     ") when calling the ReplaceRoute operation: refused"),
                  3u);
    }
    for (const char* code : {"InvalidRoute.NotFound"}) {
        // With this code the route counts as missing, and the fallback to creation applies to it.
        ec2->on("ReplaceRoute", [code](const Json&) -> Json {
            throw aws::ClientError(code, "no route", "ReplaceRoute", 400);
        });
        // The route is really removed here, so its creation can succeed. The result of the whole
        // move is still false, although this route arrives at nat_b.
        ec2->removeRoute(t2, "0.0.0.0/0");
        EXPECT_FALSE(restore_route_to_new_ngw_from_backup(*ec2, nat_a, nat_b, dir, "s1"));
        EXPECT_EQ(ec2->routeTarget(t2, "0.0.0.0/0"), nat_b);  // created
    }
}

TEST_F(RouteMoves, GatewayOfASubnet) {
    // A second gateway in the same subnet. Without an address the lookup returns the first one,
    // with an address the one that holds it. An unknown address or a VPC that does not match gives
    // null and not an exception.
    const auto second = ec2->addNatGateway(subnet_a, ec2->addAddress("3.3.3.3"));
    EXPECT_EQ(_get_ngw_id_by_subnet(*ec2, subnet_a, "vpc-1"), nat_a);
    EXPECT_EQ(_get_ngw_id_by_subnet(*ec2, subnet_a, "vpc-1", "3.3.3.3"), second);
    EXPECT_TRUE(_get_ngw_id_by_subnet(*ec2, subnet_a, "vpc-1", "9.9.9.9").is_null());
    EXPECT_TRUE(_get_ngw_id_by_subnet(*ec2, subnet_b, "vpc-2").is_null());
}

TEST_F(RouteMoves, RestoreToTheOldGatewayDeletesAndCreates) {
    backupAllRtbs(*ec2, dir, "vpc-1", nullptr, Json::array({nat_a}), "", "v1");
    // The backups were written in the v1 layout, below the VPC folder. This function takes no
    // version, so the VPC folder is passed as part of the backup directory; the restore to the old
    // gateway below takes the plain directory and adds the VPC id itself.
    restore_route_to_new_ngw_from_backup(*ec2, nat_a, nat_b, dir + "/vpc-1", "");
    // The deletion for this route will fail because it is already gone. The restore must still
    // create it, so a failed deletion alone does not stop a route from coming back.
    ec2->removeRoute(t2, "0.0.0.0/0");
    ec2->clearJournal();
    clearLines();
    Globals::dry_run = true;  // it makes its calls all the same

    restore_route_to_old_ngw_from_backup(*ec2, "vpc-1", nat_a, dir);

    EXPECT_EQ(ec2->routeTarget(t1, "0.0.0.0/0"), nat_a);
    EXPECT_EQ(ec2->routeTarget(t1, "10.9.0.0/16"), nat_a);
    EXPECT_EQ(ec2->routeTarget(t2, "0.0.0.0/0"), nat_a);
    // Three of each: the calls are sent per backed-up route, including the deletion that fails for
    // t2.
    EXPECT_EQ(ec2->calls("DeleteRoute").size(), 3u);
    EXPECT_EQ(ec2->calls("CreateRoute").size(), 3u);
    const Lines logged = lines();
    EXPECT_EQ(logged.front(), "INFO - Restore routes to " + nat_a + " from backup " + dir);
    EXPECT_EQ(count(logged, "INFO   restore route 10.9.0.0/16 to " + nat_a + " in " + t1), 1u);

    // A route deleted but not created again is reported; a table that is
    // gone (both calls fail) is passed over quietly.
    ec2->removeRouteTable(t2);
    // From here on no route can be created. The routes of t1 are deleted and then not put back,
    // which is a loss and gets an ERROR line each; for t2 the deletion fails as well, so nothing
    // was lost and nothing is reported.
    ec2->fail("CreateRoute", "RouteLimitExceeded", "too many routes");
    clearLines();
    restore_route_to_old_ngw_from_backup(*ec2, "vpc-1", nat_a, dir);
    Lines errors;
    for (const auto& line : lines()) {
        if (line.starts_with("ERROR")) {
            errors.push_back(line);
        }
    }
    EXPECT_EQ(errors.size(), 2u);  // the two routes of t1
    // The fake gives an empty string for a destination that has no route.
    EXPECT_EQ(ec2->routeTarget(t1, "0.0.0.0/0"), "");

    // A missing folder is an error after the first line.
    EXPECT_ANY_THROW(restore_route_to_old_ngw_from_backup(*ec2, "vpc-9", nat_a, dir));
}

// ---------------------------------------------------------------------------
// Clean-up of NAT gateway routes

// Every route to a listed NAT gateway goes but the IPv4 default route,
// whatever its destination kind, each deleted by its own member.
TEST_F(RouteMoves, CleanupKeepsTheDefaultRoute) {
    // Routes that have to survive: this one goes to a gateway that is not listed, the next one to
    // a target that is not a NAT gateway.
    ec2->addRoute(t3, "10.3.0.0/16", nat_b);
    ec2->addRoute(t2, "192.168.0.0/16", "tgw-1", "GatewayId");
    ec2->addRoute(t2, "64:ff9b::/96", nat_a);
    ec2->addRoute(t2, "pl-0a1b2c", nat_a);
    ec2->addRoute(t2, "::/0", nat_a);
    ec2->addRoute(t2, "10.1.0.0/16", nat_a);
    // The present handler is fetched first and wrapped, so one destination can be made to fail
    // while the other deletions still change the fake's tables.
    const auto remove = ec2->handler("DeleteRoute");
    ec2->on("DeleteRoute", [remove](const Json& params) -> Json {
        // Read through get and not through at, because deletions of IPv6 and prefix-list routes
        // have no "DestinationCidrBlock" member and would make at throw.
        if (get(params, "DestinationCidrBlock") == Json("10.1.0.0/16")) {
            throw aws::ClientError("InvalidRoute.NotFound", "no route", "DeleteRoute", 400);
        }
        return remove(params);
    });

    RouteTblCleanupCmd cmd(ec2, "vpc-1", Json::array({nat_a}));
    // A memento comes back although one deletion failed: "InvalidRoute.NotFound" means the route
    // is already gone, which is the wanted state. It is logged as a warning and the step counts as
    // done.
    auto memento = cmd.execute();

    EXPECT_EQ(ec2->routeTarget(t1, "0.0.0.0/0"), nat_a);
    EXPECT_EQ(ec2->routeTarget(t2, "0.0.0.0/0"), nat_a);
    EXPECT_EQ(ec2->routeTarget(t1, "10.9.0.0/16"), "");
    EXPECT_EQ(ec2->routeTarget(t1, "10.7.0.0/16"), "igw-1");
    EXPECT_EQ(ec2->routeTarget(t3, "10.3.0.0/16"), nat_b);
    EXPECT_EQ(ec2->routeTarget(t2, "192.168.0.0/16"), "tgw-1");
    for (const char* gone : {"64:ff9b::/96", "pl-0a1b2c", "::/0"}) {
        EXPECT_EQ(ec2->routeTarget(t2, gone), "") << gone;
    }
    EXPECT_EQ(ec2->calls("DeleteRoute").at(1).params,
              (Json{{"DestinationIpv6CidrBlock", "64:ff9b::/96"}, {"RouteTableId", t2}}));
    EXPECT_EQ(ec2->calls("DeleteRoute").at(2).params,
              (Json{{"DestinationPrefixListId", "pl-0a1b2c"}, {"RouteTableId", t2}}));
    // With the argument true the returned lines include the banner. The banner takes seven lines
    // with the command's class name in the fourth, which is why other tests look at index 3 for
    // it.
    EXPECT_EQ(lines(true),
              (Lines{"WARNING ", "WARNING " + std::string(45, '-'), "WARNING ",
                     "WARNING RouteTblCleanupCmd", "WARNING ", "WARNING " + std::string(45, '-'),
                     "WARNING ", "INFO - Remove non-quad zero Ngw route from tables",
                     "INFO   delete route 10.9.0.0/16 to " + nat_a + " in " + t1,
                     "INFO   delete route 64:ff9b::/96 to " + nat_a + " in " + t2,
                     "INFO   delete route pl-0a1b2c to " + nat_a + " in " + t2,
                     "INFO   delete route ::/0 to " + nat_a + " in " + t2,
                     "INFO   delete route 10.1.0.0/16 to " + nat_a + " in " + t2,
                     "WARNING   **Alert** An error occurred (InvalidRoute.NotFound) "
                     "when calling the DeleteRoute operation: no route"}));
    EXPECT_EQ(memento->className(), "RouteTblCleanupMemento");
    // Compared as text, so the order of the members counts as well as their values.
    EXPECT_EQ(memento->toDict().dump(), Json({{"ngw_ids", {nat_a}}, {"vpc_id", "vpc-1"}}).dump());

    ec2->clearJournal();
    // Restoring this memento sends nothing. The deleted routes come back through the snapshot
    // taken before the clean-up, not through the clean-up's own record.
    commands::Memento::rebuild("RouteTblCleanupMemento", memento->toDict())->restore();
    EXPECT_TRUE(ec2->calls().empty());
}

// A route EC2 refuses to delete stays: the clean-up says so in an ERROR
// line and gives no memento, so that the step is not recorded and the next
// run deletes what is left.
TEST_F(RouteMoves, ACleanupThatLeavesARouteIsNotDone) {
    // The working handler is set aside, because the second half of the test needs deletions to
    // succeed again.
    const auto remove = ec2->handler("DeleteRoute");
    ec2->fail("DeleteRoute", "UnauthorizedOperation", "not allowed");
    EXPECT_EQ(RouteTblCleanupCmd(ec2, "vpc-1", Json::array({nat_a})).execute(), nullptr);
    EXPECT_EQ(ec2->routeTarget(t1, "10.9.0.0/16"), nat_a);
    EXPECT_EQ(count(lines(),
                    "WARNING   **Alert** An error occurred (UnauthorizedOperation) when "
                    "calling the DeleteRoute operation: not allowed"),
              1u);
    EXPECT_EQ(count(lines(),
                    "ERROR   **Error** 1 route(s) to the NAT gateways not deleted: the "
                    "next run deletes them"),
              1u);

    ec2->on("DeleteRoute", remove);
    // A new command with the same arguments finds the route still there and removes it, so
    // repeating the step is enough to complete it.
    const auto memento = RouteTblCleanupCmd(ec2, "vpc-1", Json::array({nat_a})).execute();
    ASSERT_NE(memento, nullptr);
    EXPECT_EQ(ec2->routeTarget(t1, "10.9.0.0/16"), "");
}

TEST_F(RouteMoves, CleanupInADryRunOnlyLogs) {
    Globals::dry_run = true;
    // Here a memento is returned although nothing was deleted, since no deletion was refused
    // either. It names the gateways just as a real run's would.
    auto memento = RouteTblCleanupCmd(ec2, "vpc-1", Json::array({nat_a})).execute();
    EXPECT_EQ(ec2->routeTarget(t1, "10.9.0.0/16"), nat_a);
    EXPECT_EQ(ec2->calls("DeleteRoute").size(), 0u);
    EXPECT_EQ(count(lines(), "INFO   delete route 10.9.0.0/16 to " + nat_a + " in " + t1), 1u);
    EXPECT_EQ(memento->toDict().at("ngw_ids"), Json::array({nat_a}));
}

// ---------------------------------------------------------------------------
// Snapshots and traffic moves

class Snapshots : public RouteMoves {
  protected:
    // A revert's undo of one memento: its restore, then, once it is undone
    // and its record gone, the backups only it read.
    static void undo(commands::Memento& memento) {
        // The order matters: the backups may go only after a restore that reports itself undone.
        // If it did not, the folder is still needed for another attempt and is left alone.
        memento.restore();
        if (memento.undone()) {
            memento.dropBackups(commands::MementoHistory::folder());
        }
    }
    // Gateway entries in the form that the snapshot commands take. The order is fixed, nat_a first
    // and nat_b second, and tests pick entries by index.
    Json entries() const {
        return Json::array({{{"ngw_id", nat_a}, {"subnet_id", subnet_a}, {"eip", "1.1.1.1"}},
                            {{"ngw_id", nat_b}, {"subnet_id", subnet_b}, {"eip", "2.2.2.2"}}});
    }
    // Takes a snapshot through the base class pointer, so both kinds run the same way and return
    // their own kind of memento. Journal and log are emptied afterwards; a test that wants to see
    // what a snapshot logs has to run the command itself.
    std::shared_ptr<commands::Memento> take(const std::string& tag, const std::string& version,
                                            bool only = false) {
        std::unique_ptr<SnapshotRTCmd> cmd =
            only ? std::make_unique<SnapshotRTOnlyCmd>(ec2, dir, "vpc-1", entries(), "bucket", tag,
                                                       version)
                 : std::make_unique<SnapshotRTCmd>(ec2, dir, "vpc-1", entries(), "bucket", tag,
                                                   version);
        auto memento = cmd->execute();
        ec2->clearJournal();
        clearLines();
        return memento;
    }
    // Points every route of the VPC at `target`, as a later step would.
    void pointEverythingAt(const std::string& target) {
        // Writes into the fake's tables directly and leaves no call in the journal. Routes without
        // a NAT gateway member, such as the one to igw-1, keep their target. Note that t3 is
        // changed too, although it started on nat_b.
        for (const auto& table : {t1, t2, t3}) {
            for (auto& route : ec2->routeTable(table)["Routes"]) {
                if (route.contains("NatGatewayId")) {
                    route["NatGatewayId"] = target;
                }
            }
        }
    }
};

TEST_F(Snapshots, RestorePutsTheRoutesBackAndRemovesTheFolder) {
    auto memento = take("s1", "v2");
    EXPECT_TRUE(files::exists(dir + "/rt/s1/" + t3 + ".txt"));
    EXPECT_EQ(memento->className(), "SnapshotRTMemento");
    // The record has to hold everything a later process needs to find the folder and the gateways
    // again, including the ids of the backed-up tables.
    EXPECT_EQ(memento->toDict(), (Json{{"backupdir", dir},
                                       {"vpc_id", "vpc-1"},
                                       {"ngw_infos", entries()},
                                       {"s3_bucket", "bucket"},
                                       {"tag", "s1"},
                                       {"version", "v2"},
                                       {"rt_ids", {t1, t2, t3}}}));
    pointEverythingAt(nat_b);

    // Restored from the stored form and not through the live object, as a revert in another
    // process would do it.
    const auto rebuilt = commands::Memento::rebuild("SnapshotRTMemento", memento->toDict());
    rebuilt->restore();
    EXPECT_TRUE(files::exists(dir + "/rt/s1")) << "kept while its record may stay";
    // Dropping the backups is a separate step after the restore. It removes the folder of this tag
    // and leaves rt itself, which other snapshots share.
    rebuilt->dropBackups(commands::MementoHistory::folder());

    EXPECT_EQ(ec2->routeTarget(t1, "10.9.0.0/16"), nat_a);
    EXPECT_EQ(ec2->routeTarget(t2, "0.0.0.0/0"), nat_a);
    // This route was on nat_b at the snapshot and stays there. The restore goes by the gateway
    // recorded for each route and does not put everything on one.
    EXPECT_EQ(ec2->routeTarget(t3, "0.0.0.0/0"), nat_b);
    EXPECT_FALSE(files::exists(dir + "/rt/s1"));
    EXPECT_TRUE(files::exists(dir + "/rt"));
    const Lines logged = lines(true);
    EXPECT_EQ(logged[3], "WARNING SnapshotRTCmd");
    EXPECT_EQ(logged.back(), "INFO - Delete " + dir + "/rt/s1");

    // Once more: nothing left to read, and the removal reports the missing folder.
    clearLines();
    undo(*memento);
    // One line for each of the two gateway entries, as each move looks for the folder. A missing
    // folder does not count as a failed restore, so the removal is still tried and then warns.
    EXPECT_EQ(count(lines(), "INFO   " + dir + "/rt/s1 does not exist"), 2u);
    EXPECT_EQ(lines().back(),
              "WARNING   **Alert** [Errno 2] No such file or directory: '" + dir + "/rt/s1'");
}

TEST_F(Snapshots, TheEmptyTagNeverRemovesRt) {
    take("s1", "v2");
    // With an empty tag the backups lie in rt itself, next to the folders of other tags. Removing
    // "the snapshot's folder" would then take the s1 snapshot along with it.
    auto memento = take("", "v2");
    pointEverythingAt(nat_b);
    memento->restore();
    EXPECT_EQ(ec2->routeTarget(t2, "0.0.0.0/0"), nat_a);
    EXPECT_TRUE(files::exists(dir + "/rt/" + t2 + ".txt"));
    EXPECT_TRUE(files::exists(dir + "/rt/s1/" + t2 + ".txt"));
    EXPECT_EQ(count(lines(), "INFO - Delete " + dir + "/rt/"), 0u);

    // The snapshot-only command is held to the same rule when its own restore is called directly.
    SnapshotRTOnlyCmd(ec2, dir, "vpc-1", entries(), "bucket", "", "v2").restore();
    EXPECT_TRUE(files::exists(dir + "/rt/" + t2 + ".txt"));
}

TEST_F(Snapshots, TheOldLayoutKeepsAFolderPerVpc) {
    // The same tag in both layouts gives two separate folders, rt/s1 and vpc-1/rt/s1. Undoing the
    // v1 snapshot must read and remove only its own.
    take("s1", "v2");
    auto memento = take("s1", "v1");
    EXPECT_TRUE(files::exists(dir + "/vpc-1/rt/s1/" + t2 + ".txt"));
    pointEverythingAt(nat_b);
    undo(*memento);
    EXPECT_TRUE(memento->undone());
    EXPECT_EQ(ec2->routeTarget(t2, "0.0.0.0/0"), nat_a);
    EXPECT_FALSE(files::exists(dir + "/vpc-1/rt/s1"));
    EXPECT_TRUE(files::exists(dir + "/rt/s1/" + t2 + ".txt"));
    // Two reads, one per gateway entry, both from the folder with the VPC id.
    EXPECT_EQ(count(lines(), "INFO   reading route tables from " + dir + "/vpc-1/rt/s1"), 2u);
}

TEST_F(Snapshots, AGatewayNotFoundKeepsTheFolderHoldingItsRoutes) {
    auto memento = take("s1", "v2");
    pointEverythingAt(nat_b);
    ec2->natGateway(nat_a)["State"] = "deleted";  // and never re-created
    // Only the restore is called here. No available gateway is left in the subnet of nat_a, so its
    // routes stay where they are, while the nat_b entry is handled as usual.
    memento->restore();
    EXPECT_FALSE(memento->undone()) << "its record stays for the next revert";
    EXPECT_EQ(ec2->routeTarget(t3, "0.0.0.0/0"), nat_b);
    EXPECT_TRUE(files::exists(dir + "/rt/s1/" + t1 + ".txt"));
    EXPECT_EQ(lines().back(),
              "ERROR   **Error** keep " + dir + "/rt/s1 --- routes of " + nat_a + " not restored");
    // What is left is the snapshot of that NAT gateway alone: the older
    // steps go on, and a later revert moves none of the routes they moved.
    const auto rest = memento->remainder();
    ASSERT_NE(rest, nullptr);
    Json left = memento->toDict();
    // The remainder equals the original record except for the gateway list, which is cut down to
    // the entry of nat_a at index 0. The table ids stay complete.
    left["ngw_infos"] = Json::array({entries()[0]});
    EXPECT_EQ(rest->toDict(), left);
    // Puts t3 on nat_a as well. If the remainder still covered nat_b, its restore would move this
    // route back to nat_b and undo the work of an older step.
    pointEverythingAt(nat_a);  // as an older step might leave them
    ec2->clearJournal();
    rest->restore();
    EXPECT_EQ(ec2->routeTarget(t3, "0.0.0.0/0"), nat_a) << "the routes of " << nat_b;
    // Gateway nat_a is still deleted, so the remainder has no target either and sends no
    // replacement.
    EXPECT_TRUE(ec2->calls("ReplaceRoute").empty());
}

TEST_F(Snapshots, ARouteThatCouldNotBeRestoredKeepsTheFolder) {
    auto memento = take("s1", "v2");
    pointEverythingAt(nat_b);
    const auto replace = ec2->handler("ReplaceRoute");
    // Refuses changes to t2 and passes the others on to the wrapped handler. The restore is
    // thereby partly successful: t1 comes back and t2 does not.
    ec2->on("ReplaceRoute", [this, replace](const Json& params) -> Json {
        if (params.at("RouteTableId") == t2) {  // its route cannot come back
            throw aws::ClientError("UnauthorizedOperation", "not allowed", "ReplaceRoute", 403);
        }
        return replace(params);
    });
    memento->restore();
    EXPECT_FALSE(memento->undone());
    // A move that failed leaves the whole snapshot, which holds the older steps.
    EXPECT_EQ(memento->remainder(), nullptr);
    EXPECT_EQ(ec2->routeTarget(t1, "0.0.0.0/0"), nat_a);
    EXPECT_TRUE(files::exists(dir + "/rt/s1/" + t2 + ".txt"));
    EXPECT_EQ(lines().back(),
              "ERROR   **Error** keep " + dir + "/rt/s1 --- routes of " + nat_a + " not restored");
}

// A route table deleted outside since the snapshot has nothing left to
// restore: an ERROR line names it, the other tables are restored and checked,
// and the snapshot is undone; the table's backup, the only record of it, is
// kept aside before the folder goes. Both kinds of snapshot memento.
TEST_F(Snapshots, ATableDeletedSinceTheSnapshotIsNamedAndTheOthersRestored) {
    for (const bool only : {false, true}) {
        SCOPED_TRACE(only ? "snapshot only" : "snapshot that moves the routes back");
        const std::string tag = only ? "us-east-1a" : "s1";
        // Made anew in each round, because the round ends with this table deleted. It routes to
        // nat_a, so the snapshot includes it.
        const std::string doomed = ec2->addRouteTable("vpc-1");
        ec2->addRoute(doomed, "0.0.0.0/0", nat_a);
        auto memento = take(tag, "v2", only);
        const std::string folder = dir + "/rt/" + tag;
        // Read before the undo, which removes the folder; the text is later compared with the copy
        // set aside.
        const std::string backup = read(folder + "/" + doomed + ".txt");
        if (!only) {
            // Only the full snapshot moves routes. For the snapshot-only kind they have to be in
            // place already, or its restore would keep the folder for that reason.
            pointEverythingAt(nat_b);  // the snapshot's restore moves them back
        }
        ec2->removeRouteTable(doomed);

        const auto rebuilt = commands::Memento::rebuild(memento->className(), memento->toDict());
        // The deleted table does not stop the undo: it is reported, the restore counts as undone,
        // and so the second step runs and clears the folder.
        undo(*rebuilt);

        EXPECT_TRUE(rebuilt->undone());
        EXPECT_EQ(ec2->routeTarget(t1, "10.9.0.0/16"), nat_a);
        EXPECT_EQ(ec2->routeTarget(t2, "0.0.0.0/0"), nat_a);
        EXPECT_EQ(ec2->routeTarget(t3, "0.0.0.0/0"), nat_b);
        const Lines logged = lines();
        // The wording depends on the kind. The full snapshot names the gateway whose routes it
        // wanted to move, whereas the snapshot-only kind moves nothing and speaks of the table
        // alone.
        const std::string named = only ? "ERROR   **Error** route table " + doomed +
                                             " no longer exists: nothing of it is restored"
                                       : "ERROR   **Error** route table " + doomed +
                                             " no longer exists: its routes to " + nat_a +
                                             " are not moved";
        EXPECT_EQ(count(logged, named), 1u);
        EXPECT_EQ(std::count_if(logged.begin(), logged.end(),
                                [](const std::string& line) { return line.starts_with("ERROR"); }),
                  1);
        // Undone: the folder goes, all but the gone table's backup.
        EXPECT_FALSE(files::exists(folder));
        std::vector<std::string> kept;
        // The folder set aside has a suffix that the test does not know beforehand, so it is
        // searched for by its prefix. The tag in the prefix keeps the folder of the first round
        // out of the second round's search.
        for (const auto& entry : std::filesystem::directory_iterator(dir + "/rt")) {
            if (entry.path().filename().string().starts_with(tag + ".kept-")) {
                kept.push_back(entry.path().string());
            }
        }
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(read(kept[0] + "/" + doomed + ".txt"), backup);
        // Counts the entries of the folder. It must hold the backup of the deleted table and
        // nothing else, since the other tables still exist and were restored.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(kept[0]),
                                std::filesystem::directory_iterator()),
                  1);
        EXPECT_EQ(count(logged, "INFO   the backups of ['" + doomed +
                                    "'], which no longer exist, are kept in " + kept[0]),
                  1u);
        clearLines();
    }
}

// The clean-up of the zone-affinity preparation: a snapshot, then every
// route to the NAT gateways but 0.0.0.0/0 deleted; the snapshot's restore
// puts each back by its own destination member.
TEST_F(Snapshots, ACleanedUpRouteOfEveryKindComesBackWithTheSnapshot) {
    ec2->addRoute(t2, "64:ff9b::/96", nat_a);
    ec2->addRoute(t2, "pl-0a1b2c", nat_a);
    ec2->addRoute(t3, "10.200.0.0/16", nat_b);
    auto snapshot = take("", "v2");
    // The clean-up has to succeed completely for this check, so a memento is required and not
    // null. The snapshot was taken before it, while the routes were still in the tables.
    ASSERT_NE(RouteTblCleanupCmd(ec2, "vpc-1", Json::array({nat_a, nat_b})).execute(), nullptr);
    for (const auto& [table, destination] : std::vector<std::pair<std::string, std::string>>{
             {t1, "10.9.0.0/16"}, {t2, "64:ff9b::/96"}, {t2, "pl-0a1b2c"}, {t3, "10.200.0.0/16"}}) {
        EXPECT_EQ(ec2->routeTarget(table, destination), "") << destination;
    }
    EXPECT_EQ(ec2->routeTarget(t2, "0.0.0.0/0"), nat_a);

    // The routes are absent by now, so the restore gets them back by creation and not by
    // replacement.
    commands::Memento::rebuild("SnapshotRTMemento", snapshot->toDict())->restore();
    EXPECT_EQ(ec2->routeTarget(t1, "10.9.0.0/16"), nat_a);
    EXPECT_EQ(ec2->routeTarget(t2, "64:ff9b::/96"), nat_a);
    EXPECT_EQ(ec2->routeTarget(t2, "pl-0a1b2c"), nat_a);
    EXPECT_EQ(ec2->routeTarget(t3, "10.200.0.0/16"), nat_b);
    const Json ipv6 = {{"DestinationIpv6CidrBlock", "64:ff9b::/96"},
                       {"NatGatewayId", nat_a},
                       {"RouteTableId", t2}};
    // Looks for the creation of the IPv6 route among all creations. Its parameters must name the
    // IPv6 member, as EC2 takes an IPv6 block only there.
    bool created = false;
    for (const auto& call : ec2->calls("CreateRoute")) {
        created = created || call.params == ipv6;
    }
    EXPECT_TRUE(created);
}

// A folder kept by such a restore is never taken for a new snapshot of its
// tag: its backups may name NAT gateways that are gone.
TEST_F(Snapshots, AKeptFolderIsMovedAsideBeforeANewSnapshot) {
    take("s1", "v2");
    // The kept backups name a gateway that is no more.
    files::write_atomic(
        dir + "/rt/s1/" + t2 + ".txt",
        dumps(Json{
            {"RouteTableId", t2},
            {"Routes", {{{"DestinationCidrBlock", "0.0.0.0/0"}, {"NatGatewayId", "nat-gone"}}}}}));
    // Fixes the time the code sees, so the suffix of the folder set aside is known: 1700000000. It
    // must exist before the second snapshot is taken.
    clock::FakeClock clock;
    auto memento = take("s1", "v2");
    const std::string aside = dir + "/rt/s1.kept-1700000000";
    EXPECT_TRUE(files::exists(aside + "/" + t2 + ".txt"));
    EXPECT_NE(read(aside + "/" + t2 + ".txt").find("nat-gone"), std::string::npos);
    // The new backup comes from the live table, which routes to nat_a. Had the old file been left
    // in place, the write-once rule would have kept the vanished gateway in it.
    EXPECT_NE(read(dir + "/rt/s1/" + t2 + ".txt").find(nat_a), std::string::npos);

    // A second one of the same second gets a name of its own.
    files::write_atomic(dir + "/rt/s1/" + t2 + ".txt", read(aside + "/" + t2 + ".txt"));
    // The clock has not moved, so the name with 1700000000 is taken and the next one gets "-2".
    // The command is run directly because the helper would clear the log line checked below.
    auto again = SnapshotRTCmd(ec2, dir, "vpc-1", entries(), "bucket", "s1", "v2").execute();
    EXPECT_TRUE(files::exists(dir + "/rt/s1.kept-1700000000-2/" + t2 + ".txt"));
    EXPECT_EQ(count(lines(), "ERROR   **Error** " + dir +
                                 "/rt/s1 is kept from an earlier snapshot; moved to " + dir +
                                 "/rt/s1.kept-1700000000-2 before a new snapshot is taken"),
              1u);

    // The moves read the fresh backups, never the folders set aside.
    pointEverythingAt(nat_b);
    // The memento of the second snapshot finds its routes in rt/s1. The folders set aside carry
    // other names beside it and are not read.
    memento->restore();
    EXPECT_EQ(ec2->routeTarget(t2, "0.0.0.0/0"), nat_a);
    EXPECT_TRUE(files::exists(aside));
}

// A run stopped while taking a snapshot, before any route moved, leaves a
// folder of backups of the tables as they still stand: the next run goes on
// with it, without an error. Anything there that the snapshot would not write
// now makes it an earlier snapshot's, which is set aside.
TEST_F(Snapshots, AFolderAStoppedRunLeftWhileTakingTheSnapshotIsTakenOn) {
    take("s1", "v2");
    const std::string folder = dir + "/rt/s1";
    // Kept as valid backup text for the case that plants a file under the id of a table the
    // snapshot would not write.
    const std::string t1_backup = read(folder + "/" + t1 + ".txt");
    struct Case {
        const char* what;
        std::function<void()> left;  // the folder as the stopped run left it
        bool taken_on;
    };
    // A folder is taken on when each file in it equals what the snapshot would write now, even if
    // some are missing. A differing file or a superfluous one marks it as belonging to an earlier
    // snapshot.
    const std::vector<Case> cases = {
        {"some backups written", [&] { files::remove_file(folder + "/" + t2 + ".txt"); }, true},
        {"every backup written", [] {}, true},
        {"a table changed since",
         [&] {
             // The live t1 gains a route after its backup was written, so the file no longer
             // matches the table.
             ec2->routeTable(t1)["Routes"].push_back(
                 {{"DestinationCidrBlock", "10.9.0.0/16"}, {"GatewayId", "local"}});
         },
         false},
        {"a backup of a table without such routes",
         [&] { files::write_atomic(folder + "/rtb-other.txt", t1_backup); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts over with the whole rt folder, including folders that an earlier case had set
        // aside.
        std::filesystem::remove_all(dir + "/rt");
        // A copy taken before the case runs, because one of the cases changes the table. It is
        // written back at the end of the round.
        const Json t1_table = ec2->routeTable(t1);
        take("s1", "v2");
        c.left();
        // Run directly and not through the helper, so the log still holds the notice about a
        // folder set aside.
        auto memento = SnapshotRTCmd(ec2, dir, "vpc-1", entries(), "bucket", "s1", "v2").execute();
        const Lines logged = lines();
        const bool set_aside = std::any_of(logged.begin(), logged.end(), [](const std::string& l) {
            return l.find("is kept from an earlier snapshot") != std::string::npos;
        });
        EXPECT_EQ(set_aside, !c.taken_on);
        for (const auto& table : {t1, t2, t3}) {
            // Whether the folder was taken on or replaced, the outcome is the same: a backup for
            // each of the three tables that matches its present state.
            EXPECT_EQ(read(folder + "/" + table + ".txt"), dumps(ec2->routeTable(table), 2))
                << table;
        }
        ec2->routeTable(t1) = t1_table;
        clearLines();
    }
}

TEST_F(Snapshots, AGatewayNotFoundWithoutBackedUpRoutesLetsTheFolderGo) {
    auto memento = take("s1", "v2");
    // A planned gateway has no NAT gateway, and no route names it.
    Json fields = memento->toDict();
    // Adds an entry for a gateway that does not exist and that no backup mentions. Failing to find
    // it costs no route, so it must not hold the folder back as a missing gateway with backed-up
    // routes does.
    fields["ngw_infos"].push_back(
        {{"ngw_id", "nat-virtual-1"}, {"subnet_id", subnet_b}, {"eip", "9.9.9.9"}});
    undo(*commands::Memento::rebuild("SnapshotRTMemento", fields));
    EXPECT_FALSE(files::exists(dir + "/rt/s1"));
}

TEST_F(Snapshots, SnapshotOnlyRestoreRemovesTheFolderAlone) {
    auto memento = take("us-east-1a", "v2", true);
    EXPECT_EQ(memento->className(), "SnapshotRTOnlyMemento");
    // Another memento has moved the routes back, to a gateway of the same
    // subnet under a new id.
    ec2->natGateway(nat_a)["State"] = "deleted";
    const auto renewed = ec2->addNatGateway(subnet_a, ec2->addAddress("1.1.1.9"));
    // This also puts the route of t3 on the new gateway, although it belongs to nat_b. The next
    // two lines set it right, as the restore checks where each backed-up route points.
    pointEverythingAt(renewed);
    ec2->removeRoute(t3, "0.0.0.0/0");
    ec2->addRoute(t3, "0.0.0.0/0", nat_b);
    // The routes carry a new gateway id, different from the one in the backups. That counts as
    // restored because the new gateway is in the same subnet as the old one.
    undo(*commands::Memento::rebuild("SnapshotRTOnlyMemento", memento->toDict()));
    // This memento only checks and cleans up. A change to a route here would mean that it does the
    // work of the traffic memento a second time.
    for (const char* change : {"ReplaceRoute", "CreateRoute", "DeleteRoute"}) {
        EXPECT_TRUE(ec2->calls(change).empty()) << change;
    }
    EXPECT_FALSE(files::exists(dir + "/rt/us-east-1a"));
    EXPECT_EQ(lines(true)[3], "WARNING SnapshotRTOnlyCmd");
    EXPECT_EQ(lines().back(), "INFO - Delete " + dir + "/rt/us-east-1a");
}

// When the move back failed, the folder is the only backup of the routes.
TEST_F(Snapshots, SnapshotOnlyRestoreKeepsTheFolderOfRoutesNotBack) {
    // Two ways for routes not to be back: they point at a gateway of another subnet, or they name
    // the original gateway, which is itself deleted. The second looks right if just the id is
    // compared.
    for (const bool gone : {false, true}) {
        SCOPED_TRACE(gone ? "origin deleted" : "left on another gateway");
        // Each round begins without the folder that the previous one kept, which would otherwise
        // be set aside with an error line.
        std::filesystem::remove_all(dir + "/rt");
        auto memento = take("us-east-1a", "v2", true);
        pointEverythingAt(nat_b);  // nat_a's routes never came back
        if (gone) {
            ec2->natGateway(nat_a)["State"] = "deleted";
            // The routes carry the very id found in the backups, so the state of the gateway is
            // the only thing wrong.
            pointEverythingAt(nat_a);
        }
        memento->restore();
        EXPECT_FALSE(memento->undone());
        EXPECT_TRUE(files::exists(dir + "/rt/us-east-1a/" + t1 + ".txt"));
        EXPECT_TRUE(lines().back().starts_with("ERROR   **Error** keep " + dir +
                                               "/rt/us-east-1a --- routes not restored: "))
            << lines().back();
        EXPECT_NE(lines().back().find("0.0.0.0/0 in " + t2), std::string::npos);
        // As seeded again for the next case.
        ec2->natGateway(nat_a)["State"] = "available";
        pointEverythingAt(nat_a);
        // Pointing everything at nat_a also moved t3, whose route belongs to nat_b; removing and
        // adding it again brings back the fixture's state.
        ec2->removeRoute(t3, "0.0.0.0/0");
        ec2->addRoute(t3, "0.0.0.0/0", nat_b);
        clearLines();
    }
}

TEST_F(Snapshots, ADryRunWritesNothingAndKeepsTheFolder) {
    take("s1", "v2");
    Globals::dry_run = true;
    auto memento = SnapshotRTCmd(ec2, dir, "vpc-1", entries(), "bucket", "s2", "v2").execute();
    EXPECT_FALSE(files::exists(dir + "/rt/s2"));
    // A memento is returned in a dry run too, with the tag filled in, although no folder was
    // written.
    EXPECT_EQ(memento->toDict().at("tag"), "s2");
    // The removal is logged as in a real run, but the folder written before the dry run began has
    // to stay.
    SnapshotRTCmd(ec2, dir, "vpc-1", entries(), "bucket", "s1", "v2").deleteSnapshot();
    EXPECT_EQ(lines().back(), "INFO - Delete " + dir + "/rt/s1");
    EXPECT_TRUE(files::exists(dir + "/rt/s1"));
}

TEST_F(Snapshots, AnEmptySnapshotStillRemovesItsFolder) {
    files::make_dirs(dir + "/rt/s3");
    // No gateway entries means no routes to check and no EC2 calls. The folder goes in the same
    // call: the command's own restore includes the removal, while a memento leaves that to a
    // separate step.
    SnapshotRTCmd(ec2, dir, "vpc-1", Json::array(), "bucket", "s3", "v2").restore();
    EXPECT_TRUE(ec2->calls().empty());
    EXPECT_FALSE(files::exists(dir + "/rt/s3"));
}

TEST_F(Snapshots, StoredFoldersAndTagsMustBeSafe) {
    auto memento = take("s1", "v2");
    Json fields = memento->toDict();
    fields["tag"] = "../..";
    // Rebuilding accepts the stored tag as it is; the check comes at the restore, before a folder
    // is touched. The tag is joined to a path that may be removed, so "../.." would lead out of
    // rt.
    auto forged = commands::Memento::rebuild("SnapshotRTOnlyMemento", fields);
    EXPECT_THROW(forged->restore(), ValueError);
    EXPECT_TRUE(files::exists(dir + "/rt/s1"));

    // Rebuilt from its stack, a memento works in the stack's folder.
    commands::MementoHistory::init(dir);
    fields = memento->toDict();
    // Another parent but the same last folder name, as if the backup directory had been moved to a
    // new place. The restore then works in the folder of the stack and not in the stored one.
    fields["backupdir"] = "/elsewhere/" + std::filesystem::path(dir).filename().string();
    auto rebuilt = commands::Memento::rebuild("SnapshotRTOnlyMemento", fields);
    // The stored path is given back unchanged: the switch to the stack's folder affects where the
    // memento works and not what it records.
    EXPECT_EQ(rebuilt->toDict(), fields);
    undo(*rebuilt);
    EXPECT_FALSE(files::exists(dir + "/rt/s1"));

    // Another folder is refused, whichever memento names it.
    take("s1", "v2");
    // A traffic record has members of its own, so it is taken from a real memento. The backup
    // directory is then replaced in all three kinds alike.
    const Json traffic = NgwTrafficMemento(nat_a, subnet_a, "vpc-1", "/", "s1").toDict();
    for (const auto& [kind, stored] :
         std::vector<std::pair<std::string, Json>>{{"SnapshotRTOnlyMemento", fields},
                                                   {"SnapshotRTMemento", fields},
                                                   {"NgwTrafficMemento", traffic}}) {
        Json forged = stored;
        forged["backupdir"] = "/";
        // The last folder name does not match that of the stack, so the restore throws. The checks
        // after the loop show that no folder was removed and no call was sent before that.
        EXPECT_THROW(commands::Memento::rebuild(kind, forged)->restore(), ValueError) << kind;
    }
    EXPECT_TRUE(files::exists(dir + "/rt/s1"));
    EXPECT_TRUE(ec2->calls().empty());
}

TEST_F(Snapshots, RecordSnapshotUsesTheFirstAddressAsElasticIp) {
    Json source_a = ec2->natGateway(nat_a);
    Json source_b = ec2->natGateway(nat_b);
    ngw::NgwInfos infos = {std::make_shared<ngw::NgwInfo>(source_a),
                           std::make_shared<ngw::NgwInfo>(source_b)};
    // This variant takes gateway records in place of plain entries and has no version parameter.
    // Its files land in rt/s1, the layout without the VPC folder.
    SnapshotRTCmdV2 cmd(ec2, dir, "vpc-1", infos, "bucket", "s1");
    auto memento = cmd.execute();
    EXPECT_EQ(lines(true)[3], "WARNING SnapshotRTCmdV2");
    EXPECT_TRUE(files::exists(dir + "/rt/s1/" + t1 + ".txt"));
    EXPECT_EQ(memento->className(), "SnapshotRTMementoV2");
    const Json stored = memento->toDict();
    // The address is taken from the gateway record itself. The stored form is thereby made of
    // plain entries, from which the memento can be rebuilt without the record objects.
    EXPECT_EQ(stored.at("ngw_infos")[0].at("eip"), "1.1.1.1");
    EXPECT_FALSE(stored.contains("version"));

    pointEverythingAt(nat_b);
    undo(*commands::Memento::rebuild("SnapshotRTMementoV2", stored));
    EXPECT_EQ(ec2->routeTarget(t1, "0.0.0.0/0"), nat_a);
    EXPECT_FALSE(files::exists(dir + "/rt/s1"));
}

TEST_F(Snapshots, TrafficMovesAndMovesBack) {
    take("s1", "v2");
    NgwTrafficCmd cmd(ec2, nat_a, subnet_a, "vpc-1", dir, "s1");
    // The target is given as a subnet, and the gateway in it is looked up. The routes to move come
    // from the s1 backups, so that snapshot has to exist first.
    auto memento = cmd.moveTraffic(subnet_b);
    EXPECT_EQ(ec2->routeTarget(t1, "10.9.0.0/16"), nat_b);
    EXPECT_EQ(ec2->routeTarget(t2, "0.0.0.0/0"), nat_b);
    EXPECT_EQ(memento->className(), "NgwTrafficMemento");
    // It names the backups its way back reads: the tables with its routes.
    EXPECT_EQ(memento->toDict(), (Json{{"ngw_id", nat_a},
                                       {"subnet_id", subnet_a},
                                       {"vpc_id", "vpc-1"},
                                       {"backupdir", dir},
                                       {"tag", "s1"},
                                       {"rt_ids", {t1, t2}}}));
    EXPECT_EQ(lines(true)[3], "WARNING NgwTrafficCmd");

    // The origin gateway is deleted and re-created under a new id meanwhile.
    ec2->natGateway(nat_a)["State"] = "deleted";
    // The way back must find the gateway by its subnet, since the id in the record no longer
    // exists. The backups still say nat_a, which serves to pick the routes.
    const auto renewed = ec2->addNatGateway(subnet_a, ec2->addAddress("1.1.1.1"));
    // A route EC2 will not move back leaves the step not undone (its record
    // stays for the next revert), which then moves it.
    const auto handler = ec2->handler("ReplaceRoute");
    // Refuses t2 and forwards the rest. The wrapped handler is captured by reference, which holds
    // because the plain one is installed again before the test ends.
    ec2->on("ReplaceRoute", [&](const Json& params) -> Json {
        if (params.at("RouteTableId") == t2) {
            throw aws::ClientError("UnauthorizedOperation", "not allowed", "ReplaceRoute", 403);
        }
        return handler(params);
    });
    const auto rebuilt = commands::Memento::rebuild("NgwTrafficMemento", memento->toDict());
    rebuilt->restore();
    // One refused route is enough to leave the memento not undone, even though the routes of t1
    // have moved back already.
    EXPECT_FALSE(rebuilt->undone());
    EXPECT_EQ(ec2->routeTarget(t1, "10.9.0.0/16"), renewed);
    EXPECT_EQ(ec2->routeTarget(t2, "0.0.0.0/0"), nat_b);

    ec2->on("ReplaceRoute", handler);
    // The same memento is restored again. Routes that are already back are simply replaced once
    // more, so repeating it does no harm, and its state now turns to undone.
    rebuilt->restore();
    EXPECT_TRUE(rebuilt->undone());
    EXPECT_EQ(ec2->routeTarget(t1, "10.9.0.0/16"), renewed);
    EXPECT_EQ(ec2->routeTarget(t2, "0.0.0.0/0"), renewed);
    EXPECT_EQ(ec2->routeTarget(t3, "0.0.0.0/0"), nat_b);
}

TEST_F(Snapshots, AMoveWithoutTargetFailsAndRecordsNothing) {
    take("s1", "v2");
    const auto empty_subnet = ec2->addSubnet("vpc-1", "10.0.3.0/24", "az-c");
    // The target subnet exists but has no gateway. The move throws before it replaces a route, so
    // there is no memento and nothing to record.
    EXPECT_THROW(NgwTrafficCmd(ec2, nat_a, subnet_a, "vpc-1", dir, "s1").moveTraffic(empty_subnet),
                 TrafficNotMoved);
    EXPECT_EQ(lines().back(), "ERROR **Error** move traffic from " + nat_a +
                                  " failed --- no Ngw found in " + empty_subnet);
    EXPECT_TRUE(ec2->calls("ReplaceRoute").empty());

    // The V2 move also needs the address; its memento records none (only
    // the table it moved the routes of).
    clearLines();
    // The subnet has a gateway, but not with this address. The move must fail and not fall back to
    // the gateway that is there.
    EXPECT_THROW(
        NgwTrafficCmdV2(ec2, nat_a, subnet_a, "vpc-1", dir, "s1").moveTraffic(subnet_b, "9.9.9.9"),
        TrafficNotMoved);
    EXPECT_EQ(lines().back(), "ERROR **Error** move traffic from " + nat_a +
                                  " failed --- no Ngw found in " + subnet_b + " with 9.9.9.9");
    EXPECT_EQ(lines(true)[3], "WARNING NgwTrafficCmdV2");
    auto v2 =
        NgwTrafficCmdV2(ec2, nat_a, subnet_a, "vpc-1", dir, "s1").moveTraffic(subnet_b, "2.2.2.2");
    EXPECT_EQ(v2->className(), "NgwTrafficMemento");
    // Six members, the same as for the first variant: the address used to choose the target is not
    // among them, because the way back goes by the origin subnet.
    EXPECT_EQ(v2->toDict().size(), 6u);
    EXPECT_EQ(v2->toDict().at("rt_ids"), (Json{t1, t2}));
    EXPECT_EQ(ec2->routeTarget(t2, "0.0.0.0/0"), nat_b);

    // A move that left a route behind fails too; the memento that moves back
    // whatever did move goes with the failure, for the step's record.
    ec2->on("ReplaceRoute", [](const Json&) -> Json {
        throw aws::ClientError("Throttling", "Rate exceeded", "ReplaceRoute", 400);
    });
    try {
        // Moves nat_b to the gateway in subnet_a. The exception carries the undo memento along
        // with the cause, because some routes may have moved before the failure and a revert has
        // to know of them.
        NgwTrafficCmd(ec2, nat_b, subnet_b, "vpc-1", dir, "s1").moveTraffic(subnet_a);
        ADD_FAILURE() << "the move did not fail";
    } catch (const commands::ChangedBeforeFailure& failure) {
        EXPECT_EQ(failure.undo->className(), "NgwTrafficMemento");
        EXPECT_EQ(failure.undo->toDict()["ngw_id"], nat_b);
        // The original failure is still available underneath, so a caller that is not interested
        // in the undo can have the usual exception type.
        EXPECT_THROW(failure.raiseCause(), TrafficNotMoved);
    }

    // Moving back with no gateway in the origin subnet: the ERROR line, no
    // change, and the revert goes on.
    ec2->natGateway(nat_a)["State"] = "deleted";
    clearLines();
    // A move forward throws when no target is found, a move back does not: it logs the error and
    // returns, so that one lost gateway does not end the whole revert.
    EXPECT_NO_THROW(v2->restore());
    EXPECT_EQ(lines().back(), "ERROR **Error** move traffic from " + nat_a +
                                  " failed --- no Ngw found in " + subnet_a);
    EXPECT_EQ(ec2->routeTarget(t2, "0.0.0.0/0"), nat_b);
}

// Two NAT gateways in one subnet: the move never takes the one it moves
// away from, and with the kept entry's address it takes that one.
TEST_F(Snapshots, AMoveNeverTargetsTheGatewayItMovesAwayFrom) {
    // The lookup by subnet alone returns the first gateway, which is nat_a here. A move from nat_a
    // within subnet_a would therefore replace the routes with themselves unless the source is left
    // out of the search.
    const auto beside = ec2->addNatGateway(subnet_a, ec2->addAddress("3.3.3.3"));
    take("s1", "v2");
    NgwTrafficCmd(ec2, nat_a, subnet_a, "vpc-1", dir, "s1").moveTraffic(subnet_a);
    EXPECT_EQ(ec2->routeTarget(t2, "0.0.0.0/0"), beside);
    EXPECT_EQ(ec2->routeTarget(t1, "10.9.0.0/16"), beside);
    // Back to the starting point, so that the second variant has to move the routes itself.
    pointEverythingAt(nat_a);
    NgwTrafficCmdV2(ec2, nat_a, subnet_a, "vpc-1", dir, "s1").moveTraffic(subnet_a, "3.3.3.3");
    EXPECT_EQ(ec2->routeTarget(t2, "0.0.0.0/0"), beside);
    // Alone in its subnet, it has nowhere to go.
    ec2->natGateway(beside)["State"] = "deleted";
    EXPECT_THROW(NgwTrafficCmd(ec2, nat_a, subnet_a, "vpc-1", dir, "s1").moveTraffic(subnet_a),
                 TrafficNotMoved);
}

// The whole road of one NAT gateway, undone through its memento stack:
// snapshot, traffic move, deletion; then every memento restored newest first.
TEST_F(Snapshots, UndoingSnapshotMoveAndDeletionNewestFirst) {
    commands::MementoHistory::init(dir);
    const Json all = entries();
    // The order of the three appends is the order of the steps, and the revert walks it backwards.
    // The snapshot has to come first because the traffic memento reads its files on the way back.
    commands::MementoHistory::append(
        *SnapshotRTCmd(ec2, dir, "vpc-1", all, "bucket", "s1", "v2").execute(), true);
    commands::MementoHistory::append(
        *NgwTrafficCmd(ec2, nat_a, subnet_a, "vpc-1", dir, "s1").moveTraffic(subnet_b));
    // Deletes nat_a after its traffic has moved to nat_b. The gateway's own backup below nat is
    // what the revert later uses to create it again.
    commands::MementoHistory::append(*ngw::NgwCmd(ec2, "vpc-1", dir, "v2").delete_(all[0]));
    EXPECT_EQ(ec2->natGateway(nat_a)["State"], "deleted");
    EXPECT_TRUE(files::exists(dir + "/nat/" + nat_a + ".txt"));

    // Going backwards, the gateway is created first, then the traffic moves back to it, and the
    // snapshot is checked and its folder dropped last. In another order the traffic would have no
    // gateway to return to.
    EXPECT_TRUE(commands::restoreAll("gatewarden.lib.rtbl"));

    const auto available = ec2->natGatewaysIn("available");
    ASSERT_EQ(available.size(), 2u);
    // The gateways come in the order of their creation, so nat_b is at 0 and the new one at 1. The
    // assertion on the size guards this index.
    const std::string renewed = available[1];
    EXPECT_EQ(ec2->natGateway(renewed)["SubnetId"], subnet_a);
    EXPECT_EQ(ec2->natGateway(renewed)["NatGatewayAddresses"][0]["PublicIp"], "1.1.1.1");
    // The routes name the new id and not the one in the backups: on the way back the gateway was
    // found by its subnet, with the old id used only to select the routes.
    EXPECT_EQ(ec2->routeTarget(t1, "0.0.0.0/0"), renewed);
    EXPECT_EQ(ec2->routeTarget(t1, "10.9.0.0/16"), renewed);
    EXPECT_EQ(ec2->routeTarget(t2, "0.0.0.0/0"), renewed);
    EXPECT_EQ(ec2->routeTarget(t3, "0.0.0.0/0"), nat_b);
    // Each memento was undone, so nothing reads the snapshot any longer and its folder is removed.
    EXPECT_FALSE(files::exists(dir + "/rt/s1"));
}

}  // namespace
}  // namespace gatewarden::lib::rtbl
