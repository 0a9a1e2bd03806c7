// The zone-affinity preparation as a whole: its phases in order, resumed
// runs, the revert phase by phase and the clean-up, against the EC2,
// CloudWatch and S3 fakes and a temporary backup folder.
#include "test_wf_prepare_ngw_az_affinity_fixture.hpp"

#include <iterator>
#include <set>

#include "aws/run_changes.hpp"
#include "lib/state_saver.hpp"

namespace gatewarden::commands::prepare_ngw_az_affinity {
namespace {

constexpr const char* kA = "us-east-1a";
constexpr const char* kB = "us-east-1b";
constexpr const char* kC = "us-east-1c";

// Zone a holds three NAT gateways, zone b one and zone c none. rtb-priv
// serves a private subnet in each zone and sends the default route to a1 and
// one more block to a2; rtb-priv2 and rtb-priv3 serve one subnet of zone a
// each, through a2 and a3 (rtb-priv3 also sends a block to b1).
class PrepareRunTest : public PrepareAzTest {
  protected:
    void seedThreeZones() {
        table("rtb-main", true);
        table("rtb-pub");
        route("rtb-pub", "0.0.0.0/0", "igw-1");
        pub_a1 = subnet("10.0.0.0/24", kA);
        pub_a2 = subnet("10.0.1.0/24", kA);
        pub_a3 = subnet("10.0.2.0/24", kA);
        pub_b = subnet("10.0.3.0/24", kB);
        pub_c = subnet("10.0.4.0/24", kC);
        for (const auto& id : {pub_a1, pub_a2, pub_a3, pub_b, pub_c}) {
            associate("rtb-pub", id);
        }
        a1 = natGateway(pub_a1, "3.3.3.1");
        a2 = natGateway(pub_a2, "3.3.3.2");
        a3 = natGateway(pub_a3, "3.3.3.3");
        b1 = natGateway(pub_b, "3.3.3.4");
        ec2->addAddress("3.3.3.9");
        priv_a = subnet("10.0.10.0/24", kA);
        priv_b = subnet("10.0.11.0/24", kB);
        priv_c = subnet("10.0.12.0/24", kC);
        priv_a2 = subnet("10.0.13.0/24", kA);
        priv_a3 = subnet("10.0.14.0/24", kA);
        table("rtb-priv");
        route("rtb-priv", "0.0.0.0/0", a1);
        route("rtb-priv", "10.50.0.0/16", a2);
        for (const auto& id : {priv_a, priv_b, priv_c}) {
            associate("rtb-priv", id);
        }
        table("rtb-priv2");
        route("rtb-priv2", "0.0.0.0/0", a2);
        associate("rtb-priv2", priv_a2);
        table("rtb-priv3");
        route("rtb-priv3", "0.0.0.0/0", a3);
        route("rtb-priv3", "10.60.0.0/16", b1);
        associate("rtb-priv3", priv_a3);
        traffic = {{a1, 9e9}, {b1, 1e9}};
        eips = Json::array({"3.3.3.9"});
    }

    // The module's INFO lines from the banner `from` on, banners left out.
    Texts linesFrom(const std::string& from) const {
        const Texts all = lines();
        auto start = std::find(all.begin(), all.end(), from);
        Texts out;
        for (auto it = start; it != all.end(); ++it) {
            if (!it->empty() && *it != std::string(45, '=') && *it != from) {
                out.push_back(*it);
            }
        }
        return out;
    }

    std::string pub_a1, pub_a2, pub_a3, pub_b, pub_c;
    std::string priv_a, priv_b, priv_c, priv_a2, priv_a3;
    std::string a1, a2, a3, b1;
};

TEST(PrepareRegistry, RegisteredUnderItsCommandId) {
    const auto found = BaseFlowHandler::map().find("prepare_ngw_az_affinity");
    ASSERT_NE(found, BaseFlowHandler::map().end());
    EXPECT_NE(dynamic_cast<Manager*>(found->second.get()), nullptr);
}

TEST_F(PrepareRunTest, TheWorkflowBannerIsSevenInfoRecordsBetweenRulesOfEquals) {
    const std::string rule(45, '=');
    for (const std::string text : {"merge_ngw_in_az", ""}) {
        log->clear();
        run([&] { Manager::logOperation(text); });
        const Texts expected{"", rule, "", text, "", rule, ""};
        EXPECT_EQ(lines(), expected);
        EXPECT_EQ(lines(logging::WARNING), Texts{});
    }
}

TEST_F(PrepareRunTest, AFirstRunRunsEveryPhaseInOrderAndRecordsThePlan) {
    seedThreeZones();
    tag_rtbl = {{"key", "migration"}, {"value", "az"}};
    ASSERT_EQ(execute(), 0) << traced;
    EXPECT_EQ(Globals::controller_ip, "10.1.1.1");
    EXPECT_EQ(lines(logging::ERROR), Texts{});

    // The phases ran in their order, each opening with its banner.
    Texts banners;
    for (const auto& line : lines()) {
        if (line == "remove_non_quad_zero_ngw_route" || line == "clone_rtbl_for_az_affinity" ||
            line == "merge_ngw_in_az" || line == "add_virtual_ngw") {
            banners.push_back(line);
        }
    }
    EXPECT_EQ(banners, (Texts{"remove_non_quad_zero_ngw_route", "clone_rtbl_for_az_affinity",
                              "merge_ngw_in_az", "add_virtual_ngw"}));

    // Phase 1: the NAT gateways as found, and the tables that used them, tagged.
    EXPECT_EQ(field(recorded(phase(PRE_MERGE)), "ngw_id"), (Texts{a1, a2, a3, b1}));
    EXPECT_EQ(field(recorded(phase(PRE_MERGE)), "az"), (Texts{kA, kA, kA, kB}));
    for (const char* rtb : {"rtb-priv", "rtb-priv2", "rtb-priv3"}) {
        EXPECT_TRUE(stdfs::exists(phase(PRE_MERGE) + "/rt/" + rtb + ".txt")) << rtb;
        EXPECT_EQ(tables->routeTable(rtb).at("Tags"),
                  Json::array({{{"Key", "migration"}, {"Value", "az"}}}));
    }

    // Phase 2: non-default NAT gateway routes are gone, after a snapshot.
    EXPECT_EQ(stack(phase(RT_CLEANUP)), (Texts{"+SnapshotRTMemento", "RouteTblCleanupMemento"}));
    EXPECT_EQ(target("rtb-priv", "10.50.0.0/16"), "");
    EXPECT_EQ(target("rtb-priv3", "10.60.0.0/16"), "");
    for (const char* rtb : {"rtb-priv", "rtb-priv2", "rtb-priv3"}) {
        const Json saved = Json::parse(files::read_file(phase(RT_CLEANUP) + "/rt/" + rtb + ".txt"));
        EXPECT_EQ(saved.at("RouteTableId"), rtb);
    }

    // Phase 3: every zone of rtb-priv has a table of its own.
    EXPECT_EQ(stack(phase(AZ_AFFINITY)), Texts{"RouteTblAzCloneMemento"});
    EXPECT_EQ(stackEntry(phase(AZ_AFFINITY), 0).at("attributes").at("completed"), true);
    const std::string table_a = tables->servingRouteTable(priv_a);
    const std::string table_b = tables->servingRouteTable(priv_b);
    const std::string table_c = tables->servingRouteTable(priv_c);
    EXPECT_EQ(table_a, "rtb-priv");
    EXPECT_NE(table_b, table_a);
    EXPECT_NE(table_c, table_a);
    EXPECT_NE(table_b, table_c);

    // Phase 4: zone a's traffic is on a1; a2 and a3 are handed on.
    EXPECT_EQ(stack(phase(MERGE)), (Texts{"+SnapshotRTOnlyMemento", "NgwTrafficMemento",
                                          "NgwTrafficMemento", "StateSaverMemento"}));
    EXPECT_EQ(target("rtb-priv2", "0.0.0.0/0"), a1);
    EXPECT_EQ(target("rtb-priv3", "0.0.0.0/0"), a1);
    EXPECT_TRUE(stdfs::exists(phase(MERGE) + "/rt/" + kA + "/rtb-priv2.txt"));
    // After the fail-over rule both carry the same traffic: zone order.
    EXPECT_EQ(field(recorded(phase(MERGE)), "ngw_id"), (Texts{a1, b1}));
    ASSERT_TRUE(Manager::_to_delete_ngws.has_value());
    EXPECT_EQ(field(*Manager::_to_delete_ngws, "ngw_id"), (Texts{a2, a3}));
    EXPECT_EQ(stackEntry(phase(MERGE), 3).at("attributes").at("state"), *Manager::_to_delete_ngws);
    // Nothing is deleted on the way.
    EXPECT_EQ(ec2->natGatewaysIn("available"), (Texts{a1, a2, a3, b1}));

    // The plan: the kept NAT gateways, then a2 standing in for zone c.
    const Json plan = recorded(folder);
    ASSERT_EQ(plan.size(), 3u);
    EXPECT_EQ(field(plan, "ngw_id"), (Texts{a1, b1, a2}));
    const Json& kept_a = plan.at(0);
    const Json& takeover = plan.at(2);
    EXPECT_EQ(takeover.at("eip"), "3.3.3.2");
    EXPECT_EQ(takeover.at("az"), kA);
    const Json planned = {{"ngw_id", "nat-virtual-1"},
                          {"subnet_id", pub_c},
                          {"subnet_cidr", "10.0.4.0/24"},
                          {"eip", "3.3.3.2"},
                          {"size", kept_a.at("size")},
                          {"initial_size", kept_a.at("size")},
                          {"bps", "0.0"},
                          {"az", kC},
                          {"target_spoke", nullptr}};
    EXPECT_EQ(takeover.at("target_spoke"), planned);
    EXPECT_EQ(linesFrom("add_virtual_ngw"),
              (Texts{"- Found " + a1 + " (3.3.3.1) in " + pub_a1 + " (10.0.0.0/24) " + kA +
                         " for private subnet(s):",
                     "  " + priv_a, "  " + priv_a2, "  " + priv_a3,
                     "- Found " + b1 + " (3.3.3.4) in " + pub_b + " (10.0.3.0/24) " + kB +
                         " for private subnet(s):",
                     "  " + priv_b,
                     "- Add nat-virtual-1 (3.3.3.2) in " + pub_c + " (10.0.4.0/24) " + kC +
                         " for private subnet(s):",
                     "  " + priv_c}));
    EXPECT_TRUE(logged("  3.3.3.9 is available."));

    // Everything went to S3.
    for (const std::string name :
         {"history.json", "1_pre_merge/history.json", "2_cleanup/memento.json",
          "3_az_affinity/memento.json", "4_merge/history.json", "4_merge/memento.json"}) {
        ASSERT_EQ(bucket().count(key(name)), 1u) << name;
        EXPECT_EQ(bucket().at(key(name)), files::read_file(folder + "/" + name)) << name;
    }
}

TEST_F(PrepareRunTest, TheMergeLogsEachZoneItsMovesAndTheRedundantNatGateways) {
    seedThreeZones();
    ASSERT_EQ(execute(), 0) << traced;
    const Texts expected{"- us-east-1a has multiple Ngws",
                         "  " + a1,
                         "  " + a2,
                         "  " + a3,
                         "- Add " + a2 + " bps 0.0 to " + a1,
                         "- Add " + a3 + " bps 0.0 to " + a1,
                         "Redundant Ngw(s) in same AZ",
                         "  " + a2 + " (3.3.3.2) " + kA,
                         "  " + a3 + " (3.3.3.3) " + kA};
    // The module's own lines between the merge banner and the planning.
    Texts seen;
    for (const auto& line : linesFrom("merge_ngw_in_az")) {
        if (line == "add_virtual_ngw") {
            break;
        }
        seen.push_back(line);
    }
    EXPECT_EQ(seen, expected);
}

TEST_F(PrepareRunTest, ARunAfterACompletePreparationChangesNothingAndTakesBackTheMergeState) {
    seedThreeZones();
    ASSERT_EQ(execute(), 0) << traced;
    const Json before = network();
    const Json plan = recorded(folder);
    const Json handed_on = *Manager::_to_delete_ngws;
    Manager::_to_delete_ngws.reset();
    ec2->clearJournal();
    cw->clearJournal();
    log->clear();

    ASSERT_EQ(execute(), 0) << traced;
    EXPECT_EQ(changes(), 0u);
    EXPECT_TRUE(cw->calls().empty());
    EXPECT_EQ(network(), before);
    EXPECT_EQ(recorded(folder), plan);
    EXPECT_EQ(Manager::_to_delete_ngws, handed_on);
    EXPECT_EQ(stack(phase(RT_CLEANUP)).size(), 2u);
    EXPECT_EQ(stack(phase(AZ_AFFINITY)).size(), 1u);
    EXPECT_EQ(stack(phase(MERGE)).size(), 4u);
    // Only the phases' own banners and the Elastic IP check speak.
    EXPECT_EQ(linesFrom("add_virtual_ngw"), Texts{});
    EXPECT_FALSE(logged("RouteTblCleanupCmd"));
    EXPECT_FALSE(logged("RouteTblAzCloneCmd"));
    EXPECT_FALSE(logged("SnapshotRTOnlyCmd"));
    EXPECT_TRUE(logged("- Check EIP usage"));
}

TEST_F(PrepareRunTest, AFailedSizingEndsTheRunAndTheNextRunResumesTheMergeByPosition) {
    seedThreeZones();
    cw->fail("GetMetricStatistics", "AccessDenied", "not allowed", 403);
    ASSERT_EQ(execute(), 1);
    // The moves ran and stay recorded; nothing after the sizing happened.
    EXPECT_EQ(stack(phase(MERGE)),
              (Texts{"+SnapshotRTOnlyMemento", "NgwTrafficMemento", "NgwTrafficMemento"}));
    EXPECT_EQ(recorded(phase(MERGE)), nullptr);
    EXPECT_EQ(recorded(folder), nullptr);
    EXPECT_FALSE(Manager::_to_delete_ngws.has_value());
    EXPECT_FALSE(logged("add_virtual_ngw"));
    const std::size_t stored_before = bucket().count(key("history.json"));

    cw->on("GetMetricStatistics", [](const Json&) { return Json{{"Datapoints", Json::array()}}; });
    ec2->clearJournal();
    log->clear();
    ASSERT_EQ(execute(), 0) << traced;
    // Phases 1 to 3 find their records; the merge skips its stored steps.
    EXPECT_EQ(changes(), 0u);
    EXPECT_FALSE(logged("NgwTrafficCmdV2"));
    EXPECT_EQ(stack(phase(MERGE)), (Texts{"+SnapshotRTOnlyMemento", "NgwTrafficMemento",
                                          "NgwTrafficMemento", "StateSaverMemento"}));
    const Texts merge = linesFrom("merge_ngw_in_az");
    EXPECT_NE(std::find(merge.begin(), merge.end(), "- Add " + a3 + " bps 0.0 to " + a1),
              merge.end());
    EXPECT_EQ(field(*Manager::_to_delete_ngws, "ngw_id"), (Texts{a2, a3}));
    EXPECT_EQ(field(recorded(folder), "ngw_id").back(), a2);
    EXPECT_EQ(stored_before, 0u);
    EXPECT_EQ(bucket().count(key("history.json")), 1u);
}

TEST_F(PrepareRunTest, FewerThanTwoNatGatewaysEndTheRunAfterTheBackups) {
    for (const std::size_t count : {0u, 1u}) {
        SCOPED_TRACE(count);
        TearDown();
        SetUp();
        table("rtb-main", true);
        table("rtb-priv");
        const std::string pub = subnet("10.0.0.0/24", kA);
        if (count == 1) {
            route("rtb-priv", "0.0.0.0/0", natGateway(pub, "3.3.3.1"));
        }
        const std::string line =
            "**Error** requires two Ngw, only " + std::to_string(count) + " is found";
        for (int attempt = 0; attempt < 2; ++attempt) {
            ASSERT_EQ(execute(), 1);
            EXPECT_EQ(lines(logging::ERROR), Texts{line});
            EXPECT_TRUE(logged("Store original Ngw info " + phase(PRE_MERGE) + "/history.json"));
            EXPECT_EQ(recorded(phase(PRE_MERGE)), nullptr);
            EXPECT_EQ(stdfs::exists(phase(PRE_MERGE) + "/rt/rtb-priv.txt"), count == 1);
            EXPECT_FALSE(stdfs::exists(phase(RT_CLEANUP)));
            EXPECT_FALSE(logged("remove_non_quad_zero_ngw_route"));
            log->clear();
        }
        EXPECT_EQ(changes(), 0u);
    }
}

TEST_F(PrepareRunTest, AMergeRecordWithoutSavedStateOnTopEndsTheRun) {
    seedThreeZones();
    ASSERT_EQ(execute(), 0) << traced;
    // A merge record whose saved state was lost (a run stopped between the
    // two stores the state first, see below).
    const std::string path = phase(MERGE) + "/memento.json";
    Json document = Json::parse(files::read_file(path));
    document.at("stack").erase(3);
    files::write_atomic(path, document.dump(2));
    resetHistoriesForTests();
    log->clear();

    EXPECT_EQ(execute(), 1);
    EXPECT_EQ(lines(logging::ERROR), Texts{"**Error** failed to restore state from " + path});
    EXPECT_FALSE(logged("add_virtual_ngw"));
}

// The merge stores its saved state, then the record that marks it done: a
// run stopped between the two merges again when run again, without a second
// saved state, and plans as one uninterrupted run.
TEST_F(PrepareRunTest, ARunStoppedBetweenTheSavedStateAndTheMergeRecordMergesAgain) {
    seedThreeZones();
    ASSERT_EQ(execute(), 0) << traced;
    const Json prepared = network();
    const Texts merge_stack = stack(phase(MERGE));
    const Json plan = recorded(folder);
    ASSERT_EQ(merge_stack.back(), "StateSaverMemento");
    files::remove_file(phase(MERGE) + "/history.json");
    stdfs::remove(folder + "/history.json");
    resetHistoriesForTests();
    log->clear();

    EXPECT_EQ(execute(), 0) << traced;
    EXPECT_TRUE(logged("Idenitify AZ with multiple Ngws, reroute traffic to the first one"));
    EXPECT_EQ(stack(phase(MERGE)), merge_stack);
    EXPECT_EQ(recorded(folder), plan);
    EXPECT_EQ(network(), prepared);
}

TEST_F(PrepareRunTest, EveryZoneWithOneNatGatewayLeavesOnlyTheSavedStateAndNoPlan) {
    struct Case {
        const char* name;
        std::vector<const char*> ngw_zones;
        std::size_t merged;
        Texts merge_stack;
    };
    const std::vector<Case> cases{
        {"one per zone", {kA, kB}, 2, {"StateSaverMemento"}},
        {"two in one zone",
         {kA, kA},
         1,
         {"+SnapshotRTOnlyMemento", "NgwTrafficMemento", "StateSaverMemento"}},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        TearDown();
        SetUp();
        table("rtb-main", true);
        table("rtb-pub");
        route("rtb-pub", "0.0.0.0/0", "igw-1");
        for (std::size_t i = 0; i < each.ngw_zones.size(); ++i) {
            const std::string n = std::to_string(i);
            const std::string pub = subnet("10.0." + n + ".0/24", each.ngw_zones[i]);
            associate("rtb-pub", pub);
            const std::string ngw = natGateway(pub, "3.3.3." + n);
            const std::string rtb = "rtb-priv" + n;
            table(rtb);
            route(rtb, "0.0.0.0/0", ngw);
            associate(rtb, subnet("10.0.1" + n + ".0/24", each.ngw_zones[i]));
        }
        ASSERT_EQ(execute(), 0) << traced;
        EXPECT_EQ(stack(phase(MERGE)), each.merge_stack);
        EXPECT_EQ(recorded(phase(MERGE)).size(), each.merged);
        EXPECT_EQ(logged("Redundant Ngw(s) in same AZ"), each.merged == 1);
        EXPECT_EQ(*Manager::_to_delete_ngws == Json::array(), each.merged == 2);
        EXPECT_EQ(recorded(folder), nullptr);
        EXPECT_FALSE(logged("Add virtual Ngw info " + folder + "/history.json"));
    }
}

// A complete revert drops the plan and the record of the VPC as it stood
// (its route table backups stay): the next preparation records the VPC as
// it stands then.
TEST_F(PrepareRunTest, RevertBringsTheNetworkBackAndDropsThePreMergeRecord) {
    seedThreeZones();
    const Json original = network();
    ASSERT_EQ(execute(), 0) << traced;
    const std::string pre_merge_history = files::read_file(phase(PRE_MERGE) + "/history.json");
    ASSERT_NE(network(), original);
    resetHistoriesForTests();
    Globals::reset();
    log->clear();

    ASSERT_EQ(revert(), 0) << traced;
    EXPECT_EQ(network(), original);
    EXPECT_EQ(lines(logging::WARNING), Texts{});
    EXPECT_EQ(log->messages("", logging::ERROR), Texts{});
    for (const char* gone : {MERGE, AZ_AFFINITY, RT_CLEANUP}) {
        EXPECT_FALSE(stdfs::exists(phase(gone))) << gone;
        EXPECT_TRUE(logged("- Delete " + phase(gone))) << gone;
        for (const auto& [name, body] : bucket()) {
            EXPECT_EQ(name.find(std::string("/") + gone + "/"), std::string::npos) << name;
        }
    }
    EXPECT_EQ(recorded(phase(PRE_MERGE)), nullptr);
    EXPECT_EQ(bucket().at(key("1_pre_merge/history.json")),
              files::read_file(phase(PRE_MERGE) + "/history.json"));
    EXPECT_FALSE(stdfs::is_empty(phase(PRE_MERGE) + "/rt")) << "its backups stay";
    EXPECT_EQ(recorded(folder), nullptr);
    EXPECT_EQ(bucket().at(key("history.json")), files::read_file(folder + "/history.json"));
    EXPECT_EQ(ec2->natGatewaysIn("available"), (Texts{a1, a2, a3, b1}));

    // A later execute records the VPC afresh and plans again.
    resetHistoriesForTests();
    ec2->clearJournal();
    ASSERT_EQ(execute(), 0) << traced;
    EXPECT_FALSE(ec2->calls("DescribeNatGateways").empty());
    EXPECT_EQ(files::read_file(phase(PRE_MERGE) + "/history.json"), pre_merge_history);
    EXPECT_EQ(field(recorded(folder), "ngw_id"), (Texts{a1, b1, a2}));
    EXPECT_EQ(stack(phase(MERGE)).size(), 4u);
}

TEST_F(PrepareRunTest, ADryRunRevertLeavesTheNetworkTheRecordsAndTheFoldersAsTheyAre) {
    seedThreeZones();
    ASSERT_EQ(execute(), 0) << traced;
    const Json prepared = network();
    const Texts merge_stack = stack(phase(MERGE));
    const Json plan = recorded(folder);
    const std::size_t stored = bucket().size();
    resetHistoriesForTests();
    Globals::reset();
    Globals::dry_run = true;
    ec2->clearJournal();

    ASSERT_EQ(revert(), 0) << traced;
    EXPECT_EQ(changes(), 0u);
    EXPECT_EQ(network(), prepared);
    for (const char* kept : {MERGE, AZ_AFFINITY, RT_CLEANUP}) {
        EXPECT_TRUE(logged("- Delete " + phase(kept))) << kept;
        EXPECT_TRUE(stdfs::exists(phase(kept))) << kept;
    }
    EXPECT_EQ(stack(phase(MERGE)), merge_stack);
    EXPECT_EQ(recorded(folder), plan);
    EXPECT_EQ(bucket().size(), stored);
}

TEST_F(PrepareRunTest, RevertOfPhasesThatNeverRanWarnsAndGoesOn) {
    seedThreeZones();
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        log->clear();
        ASSERT_EQ(revert(), 0) << traced;
        Texts expected;
        for (const char* missing : {MERGE, AZ_AFFINITY, RT_CLEANUP}) {
            expected.push_back("  **Alert** [Errno 2] No such file or directory: '" +
                               phase(missing) + "'");
        }
        EXPECT_EQ(lines(logging::WARNING), expected);
        EXPECT_EQ(changes(), 0u);
    }
}

// A damaged entry in an older phase's stack: the revert refuses before it
// undoes anything, rather than undo the newer phases and stop at it.
TEST_F(PrepareRunTest, ADamagedPhaseStackIsRefusedBeforeAnyPhaseIsUndone) {
    seedThreeZones();
    ASSERT_EQ(execute(), 0) << traced;
    const std::string path = phase(AZ_AFFINITY) + "/memento.json";
    Json document = Json::parse(files::read_file(path));
    document.at("stack").at(0).at("class") = "NoSuchMemento";
    files::write_atomic(path, document.dump(2));
    const Json prepared = network();
    const Texts merge_stack = stack(phase(MERGE));
    resetHistoriesForTests();
    log->clear();

    EXPECT_EQ(revert(), 1);
    EXPECT_EQ(network(), prepared);
    EXPECT_EQ(stack(phase(MERGE)), merge_stack);
    EXPECT_EQ(stack(phase(AZ_AFFINITY)), Texts{"NoSuchMemento"});
    EXPECT_EQ(stack(phase(RT_CLEANUP)).size(), 2u);
    EXPECT_EQ(recorded(folder).size(), 3u);
    EXPECT_NE(recorded(phase(PRE_MERGE)), nullptr);
    const Texts errors = log->messages("", logging::ERROR);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("**Error** " + path + ": entry 0 (NoSuchMemento, ", 0), 0u)
        << errors[0];
}

// The second stage has steps recorded on the plan: undoing the preparation
// under them is refused, with nothing changed and the plan kept.
TEST_F(PrepareRunTest, RevertIsRefusedWhileTheSecondStageHasStepsRecorded) {
    seedThreeZones();
    ASSERT_EQ(execute(), 0) << traced;
    const Json prepared = network();
    const Json plan = recorded(folder);
    MementoHistory::init(folder, kVpc);
    MementoHistory::append(lib::state_saver::StateSaverMemento(Json::array()), true,
                           stepIdentity("route snapshot s1", 0));
    bucket()[key("memento.json")] = files::read_file(folder + "/memento.json");
    resetHistoriesForTests();
    log->clear();

    EXPECT_EQ(revert(), 1);
    EXPECT_EQ(network(), prepared);
    EXPECT_EQ(recorded(folder), plan);
    for (const char* kept : {MERGE, AZ_AFFINITY, RT_CLEANUP}) {
        EXPECT_TRUE(stdfs::exists(phase(kept))) << kept;
    }
    EXPECT_EQ(log->messages("", logging::ERROR),
              Texts{"**Error** " + folder +
                    "/memento.json holds 1 step(s) of replace_ngw_with_az_affinity: revert "
                    "replace_ngw_with_az_affinity first; nothing is reverted"});
}

// The zone split's undo failed for one subnet: the revert fails, keeps what
// is left of the split on its stack (locally and in S3) with its folder,
// and a second revert finishes.
TEST_F(PrepareRunTest, ARevertThatCouldNotUndoTheSplitKeepsItsFolderForTheNext) {
    seedThreeZones();
    const Json original = network();
    ASSERT_EQ(execute(), 0) << traced;
    resetHistoriesForTests();
    Globals::reset();
    log->clear();

    const auto disassociate = ec2->handler("DisassociateRouteTable");
    const auto replace = ec2->handler("ReplaceRouteTableAssociation");
    ec2->on("ReplaceRouteTableAssociation", [&](const Json& params) -> Json {
        if (params.at("RouteTableId") == "rtb-priv") {
            throw aws::ClientError("InternalError", "later", "ReplaceRouteTableAssociation", 500);
        }
        return replace(params);
    });
    ASSERT_EQ(revert(), 0) << traced;
    EXPECT_EQ(core::RunExitStatus().getStatus(), 40) << "errors were logged";
    const std::string split = phase(AZ_AFFINITY) + "/memento.json";
    ASSERT_TRUE(stdfs::exists(split));
    EXPECT_EQ(bucket().at(key("3_az_affinity/memento.json")), files::read_file(split));
    const Json kept = Json::parse(files::read_file(split)).at("stack");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0]["attributes"]["completed"], false);
    EXPECT_EQ(kept[0]["attributes"]["rtbChanges"].size(), 2u) << "zones b and c";
    EXPECT_FALSE(stdfs::exists(phase(MERGE)));
    // The older phase waits for the next revert: its undo may rely on the
    // split's.
    EXPECT_TRUE(stdfs::exists(phase(RT_CLEANUP)));
    EXPECT_NE(std::find(lines(logging::ERROR).begin(), lines(logging::ERROR).end(),
                        "  **Error** " + phase(AZ_AFFINITY) +
                            " kept: it records changes not undone; run the revert again"),
              lines(logging::ERROR).end());
    // The plan and the pre-merge record go only with the last phase.
    EXPECT_EQ(recorded(folder).size(), 3u);
    EXPECT_NE(recorded(phase(PRE_MERGE)), nullptr);

    ec2->on("ReplaceRouteTableAssociation", replace);
    ec2->on("DisassociateRouteTable", disassociate);
    resetHistoriesForTests();
    Globals::reset();
    ASSERT_EQ(revert(), 0) << traced;
    EXPECT_EQ(network(), original);
    EXPECT_FALSE(stdfs::exists(phase(AZ_AFFINITY)));
    EXPECT_FALSE(stdfs::exists(phase(RT_CLEANUP)));
    EXPECT_EQ(recorded(folder), nullptr);
    EXPECT_EQ(recorded(phase(PRE_MERGE)), nullptr);
}

TEST_F(PrepareRunTest, CleanupDeletesEveryAvailableNatGatewayOneAtATime) {
    for (const bool dry_run : {false, true}) {
        SCOPED_TRACE(dry_run);
        TearDown();
        SetUp();
        seedThreeZones();
        // The migration took the routes over.
        for (const auto& rtb : tables->routeTableIds(kVpc)) {
            for (const auto& route : tables->routeTable(rtb).at("Routes")) {
                if (route.contains("NatGatewayId")) {
                    ec2->call("replace_route",
                              Json{{"DestinationCidrBlock", route.at("DestinationCidrBlock")},
                                   {"NetworkInterfaceId", "eni-spoke"},
                                   {"RouteTableId", rtb}});
                }
            }
        }
        ec2->clearJournal();
        Globals::dry_run = dry_run;
        const Texts ngws{a1, a2, a3, b1};
        ASSERT_EQ(run([&] { Manager().cleanup(config()); }), 0) << traced;
        Texts expected;
        for (const auto& id : ngws) {
            expected.push_back("- Delete NAT gateway " + id);
        }
        EXPECT_EQ(log->messages(), expected);
        EXPECT_EQ(ec2->natGatewaysIn("available"), dry_run ? ngws : Texts{});
        EXPECT_EQ(ec2->waits().size(), dry_run ? 0u : 4u);
        // No folder, no S3 and no published client manager.
        EXPECT_FALSE(stdfs::exists(folder));
        EXPECT_TRUE(s3->calls().empty());
    }
}

TEST_F(PrepareRunTest, ADryRunChangesNothingAndStillPlans) {
    seedThreeZones();
    const Json original = network();
    Globals::dry_run = true;
    ASSERT_EQ(execute(), 0) << traced;
    EXPECT_EQ(changes(), 0u);
    EXPECT_EQ(network(), original);
    EXPECT_TRUE(s3->calls().empty());
    for (const char* name : {PRE_MERGE, RT_CLEANUP, AZ_AFFINITY, MERGE}) {
        EXPECT_FALSE(stdfs::exists(phase(name))) << name;
    }
    EXPECT_FALSE(stdfs::exists(folder + "/history.json"));
    // The plan still reads what the run recorded in memory.
    const Texts planned = linesFrom("add_virtual_ngw");
    EXPECT_NE(std::find(planned.begin(), planned.end(),
                        "- Add nat-virtual-1 (3.3.3.2) in " + pub_c + " (10.0.4.0/24) " + kC +
                            " for private subnet(s):"),
              planned.end());
}

// The same listing (operation and request) is sent again only after this run
// changed something; returns the number of listings of each operation.
std::map<std::string, std::size_t> listingsChecked(const testing::FakeServiceClient& ec2) {
    std::map<std::string, std::size_t> listings;
    std::set<std::string> sinceLastChange;
    for (const auto& call : ec2.calls()) {
        if (!aws::is_read_operation(call.operation)) {
            sinceLastChange.clear();
            continue;
        }
        if (!aws::ListingReuseClient::isListing(call.operation, call.params)) {
            continue;
        }
        ++listings[call.operation];
        EXPECT_TRUE(sinceLastChange.insert(call.operation + call.params.dump()).second)
            << "sent again with nothing changed: " << call.operation << " " << call.params.dump();
    }
    return listings;
}

TEST_F(PrepareRunTest, EachListingIsSentAgainOnlyAfterTheRunChangedSomething) {
    seedThreeZones();
    Globals::dry_run = true;
    ASSERT_EQ(execute(), 0) << traced;
    const Texts dryLines = linesFrom("add_virtual_ngw");
    // One listing of the subnets and of the NAT gateways for the whole dry
    // run: those of one subnet are picked from the VPC's.
    EXPECT_EQ(listingsChecked(*ec2), (std::map<std::string, std::size_t>{
                                         {"DescribeNatGateways", 1},
                                         {"DescribeSubnets", 1},
                                     }));
    // The tables: listed once, never read by id.
    EXPECT_EQ(ec2->calls("DescribeRouteTables").size(), 1u);
    // Subnets by id: never asked; the record made before the zones' pass
    // takes them from the VPC's listing, which it takes for them.
    EXPECT_EQ(ec2->calls("DescribeSubnets").size(), 1u);

    // A real run changes routes on the way: the later phases read again and
    // plan from what the changes left, as the dry run planned.
    Globals::dry_run = false;
    ec2->clearJournal();
    const std::size_t dryRunLines = lines().size();
    ASSERT_EQ(execute(), 0) << traced;
    listingsChecked(*ec2);
    EXPECT_GT(ec2->calls("DescribeRouteTables").size(), 1u);
    const Texts all = lines();
    const Texts realLines(all.begin() + static_cast<std::ptrdiff_t>(dryRunLines), all.end());
    const auto plan = std::find(realLines.begin(), realLines.end(), "add_virtual_ngw");
    ASSERT_NE(plan, realLines.end());
    Texts planned;
    std::copy_if(
        plan + 1, realLines.end(), std::back_inserter(planned),
        [](const std::string& line) { return !line.empty() && line != std::string(45, '='); });
    EXPECT_EQ(planned, dryLines);
}

TEST_F(PrepareRunTest, TheConfiguredElasticIpsAreReadBeforeAnythingRuns) {
    const std::string reason =
        " the Elastic IP addresses of the planned NAT gateways must be a list of IPv4 addresses";
    struct Case {
        const char* name;
        std::optional<Json> eips;  // nothing: the entry is missing
        const char* refused;       // what the refusal line shows of it
    };
    const std::vector<Case> cases{
        {"missing", std::nullopt, "vpc.eips is missing:"},
        {"None", Json(nullptr), "vpc.eips None is refused:"},
        {"one address as text", Json("3.3.3.9"), "vpc.eips '3.3.3.9' is refused:"},
        {"a number in the list", Json::array({"3.3.3.9", 7}),
         "vpc.eips ['3.3.3.9', 7] is refused:"},
        {"a network in the list", Json::array({"3.3.3.0/24"}),
         "vpc.eips ['3.3.3.0/24'] is refused:"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        Json bad = config();
        if (each.eips) {
            bad["vpc"]["eips"] = *each.eips;
        } else {
            bad["vpc"].erase("eips");
        }
        EXPECT_EQ(run([&] { Manager().execute(bad); }), 1);
        EXPECT_TRUE(logged(std::string("**Error** ") + each.refused + reason));
        EXPECT_TRUE(ec2->calls().empty());
        EXPECT_TRUE(s3->calls().empty());
    }
}

TEST_F(PrepareRunTest, RoutesOfANatGatewayMadeAfterTheRecordComeBackWithTheRevert) {
    seedThreeZones();
    const core::ConfigShaper ca = shaped();
    ASSERT_EQ(run([&] { Manager::init_history(folder, ca, *ec2); }), 0);
    // A NAT gateway that the pre-merge record does not know.
    const std::string late = natGateway(pub_c, "3.3.3.7");
    route("rtb-priv2", "10.70.0.0/16", late);

    ASSERT_EQ(run([&] { Manager::remove_non_quad_zero_ngw_route(ca, folder, ec2); }), 0);
    EXPECT_EQ(target("rtb-priv2", "10.70.0.0/16"), "");
    ASSERT_EQ(run([&] { Manager::revert_rtb_cleanup(folder); }), 0);
    EXPECT_EQ(target("rtb-priv2", "10.70.0.0/16"), late);
    EXPECT_EQ(target("rtb-priv", "10.50.0.0/16"), a2);
    EXPECT_EQ(target("rtb-priv3", "10.60.0.0/16"), b1);
}

}  // namespace
}  // namespace gatewarden::commands::prepare_ngw_az_affinity
