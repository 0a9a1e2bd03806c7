// The merge of the zone-merge workflow: the first phase's record and checks,
// the moves of each zone's further NAT gateways onto the zone's first one,
// the resume by stored mementos, the sizing of the kept NAT gateways, and the
// refresh of the recorded list by subnet.
#include "test_wf_keep_one_ngw_per_az_fixture.hpp"

namespace gatewarden::commands::keep_one_ngw_per_az {
namespace {

using core::Globals;

class MergeTest : public KeepOneTest {
  protected:
    // Starts over with an empty network, folder and history.
    void fresh() {
        ec2 = std::make_shared<testing::FakeNatNetwork>();
        cw->clearJournal();
        subnets.clear();
        eips.clear();
        ngws.clear();
        tables.clear();
        measured.clear();
        stdfs::remove_all(base);
        stdfs::create_directories(base);
        resetHistoriesForTests();
        log->clear();
    }
    // Whether `text` stands at INFO between an empty line, a rule of 45
    // hyphens and an empty line on each side.
    bool framed(const std::string& text) const {
        const auto& entries = log->entries();
        const std::string rule(45, '-');
        const Texts frame = {"", rule, ""};
        for (std::size_t i = 3; i + 3 < entries.size(); ++i) {
            if (entries[i].message != text) {
                continue;
            }
            bool ok = entries[i].level == logging::INFO;
            for (std::size_t k = 0; k < 3; ++k) {
                ok = ok && entries[i - 3 + k].message == frame[k] &&
                     entries[i + 1 + k].message == frame[k] &&
                     entries[i - 3 + k].level == logging::INFO &&
                     entries[i + 1 + k].level == logging::INFO;
            }
            return ok;
        }
        return false;
    }
    Json entry(std::size_t i, const Json& size, const Json& initial_size, const Json& bps,
               const std::string& az) const {
        return {{"ngw_id", ngws[i]},
                {"subnet_id", subnets[i]},
                {"subnet_cidr", "10.0." + std::to_string(i + 1) + ".0/24"},
                {"eip", eips[i]},
                {"size", size},
                {"initial_size", initial_size},
                {"bps", bps},
                {"az", az},
                {"target_spoke", nullptr}};
    }
    std::string addLine(std::size_t further, std::size_t kept) const {
        return "INFO - Add " + ngws[further] + " bps 0.0 to " + ngws[kept];
    }
    const Texts kSteps = {"INFO Store", "WARNING SnapshotRTOnlyCmd", "WARNING NgwTrafficCmdV2",
                          "INFO - Add nat-", "WARNING DetermineGwSizeCmd"};
};

TEST_F(MergeTest, EachZoneKeepsItsFirstNatGatewayAndTakesTheOthersRoutes) {
    tag_rtbl = {{"key", "Corvane-Created-Resource"}, {"value", "Do-Not-Delete"}};
    addNgw(kZoneA, 50);   // a1: kept, although a2 carries far more
    addNgw(kZoneA, 900);  // a2
    addNgw(kZoneA, 5);    // a3
    addNgw(kZoneB, 10);   // b1
    tables.push_back(ec2->addRouteTable(kVpc));
    ec2->addRoute(tables[4], "10.50.0.0/16", ngws[1]);
    ec2->addRoute(tables[4], "10.60.0.0/16", ngws[3]);

    ASSERT_EQ(merge_(), 0) << traced;

    EXPECT_EQ(stack(), (Texts{"*SnapshotRTOnlyMemento us-east-1a", "NgwTrafficMemento " + ngws[1],
                              "NgwTrafficMemento " + ngws[2]}));
    for (std::size_t i : {0, 1, 2}) {
        EXPECT_EQ(target(i), ngws[0]) << i;
    }
    EXPECT_EQ(target(3), ngws[3]);
    EXPECT_EQ(target(4, "10.50.0.0/16"), ngws[0]);
    EXPECT_EQ(target(4, "10.60.0.0/16"), ngws[3]);
    EXPECT_EQ(ec2->natGatewaysIn("available").size(), 4u) << "the merge deletes nothing";

    // The first phase backs up every table of the four; the zone's snapshot
    // those of its three. The first phase tags what it backs up.
    Texts all = {backupOf(0), backupOf(1), backupOf(2), backupOf(3), backupOf(4)};
    std::sort(all.begin(), all.end());
    EXPECT_EQ(filesIn(merge + "/rt"), all);
    Texts zone_a = {backupOf(0), backupOf(1), backupOf(2), backupOf(4)};
    std::sort(zone_a.begin(), zone_a.end());
    EXPECT_EQ(filesIn(merge + "/rt/us-east-1a"), zone_a);
    EXPECT_EQ(ec2->routeTable(tables[3]).at("Tags"),
              Json::array({Json{{"Key", "Corvane-Created-Resource"}, {"Value", "Do-Not-Delete"}}}));

    // The merge folder records the NAT gateways unmeasured, as they stood.
    EXPECT_EQ(recorded(merge), Json::array({entry(0, nullptr, nullptr, 0.0, kZoneA),
                                            entry(1, nullptr, nullptr, 0.0, kZoneA),
                                            entry(2, nullptr, nullptr, 0.0, kZoneA),
                                            entry(3, nullptr, nullptr, 0.0, kZoneB)}));
    // The kept NAT gateways are sized, each for the traffic it now carries:
    // zone A's for its own and the merged ones' peaks (50 + 900 + 5), zone
    // B's for its 10 bps; each plus the other (failover) and 20%. Sized by
    // a1's own 50 bps, zone A would get "small" and could not carry a2's 900.
    EXPECT_EQ(measuredNgws(), (Texts{ngws[0], ngws[1], ngws[2], ngws[3]}));
    EXPECT_EQ(recorded(folder), Json::array({entry(0, "large", "large", 1158.0, kZoneA),
                                             entry(3, "large", nullptr, 1158.0, kZoneB)}));

    EXPECT_TRUE(framed("Store original Ngw info " + merge + "/history.json"));
    EXPECT_TRUE(framed("Store merged Ngw info " + folder + "/history.json"));
    EXPECT_EQ(linesStarting(kSteps),
              (Texts{"INFO Store original Ngw info " + merge + "/history.json",
                     "WARNING SnapshotRTOnlyCmd", "WARNING NgwTrafficCmdV2", addLine(1, 0),
                     "WARNING NgwTrafficCmdV2", addLine(2, 0), "WARNING DetermineGwSizeCmd",
                     "INFO Store merged Ngw info " + folder + "/history.json"}));
    EXPECT_EQ(core::RunExitStatus().getStatus(), 0);
}

// Two NAT gateways in one subnet of a zone, for connection capacity: the
// second is told from the first by its Elastic IP, and its routes go to the
// first.
TEST_F(MergeTest, TwoNatGatewaysOfOneSubnetMergeIntoTheFirst) {
    addNgw(kZoneA, 50);
    const std::string shared = subnets[0];
    subnets.push_back(shared);
    eips.push_back("3.3.3.20");
    ngws.push_back(ec2->addNatGateway(shared, ec2->addAddress(eips.back())));
    tables.push_back(ec2->addRouteTable(kVpc));
    ec2->addRoute(tables.back(), "0.0.0.0/0", ngws.back());
    ec2->addRoute(tables.back(), "10.201.0.0/16", ngws.back());
    measured[ngws.back()] = 70;
    addNgw(kZoneB, 10);

    ASSERT_EQ(merge_(), 0) << traced;
    EXPECT_EQ(stack(),
              (Texts{"*SnapshotRTOnlyMemento us-east-1a", "NgwTrafficMemento " + ngws[1]}));
    EXPECT_EQ(target(1), ngws[0]);
    EXPECT_EQ(target(1, "10.201.0.0/16"), ngws[0]);
    EXPECT_EQ(target(2), ngws[2]);
    EXPECT_EQ(linesStarting({"ERROR "}), Texts{});
}

TEST_F(MergeTest, EachBackupPassListsTheTablesOnceAndShowsThisRunsEarlierChanges) {
    tag_rtbl = {{"key", "Corvane-Created-Resource"}, {"value", "Do-Not-Delete"}};
    seed({"a", "a", "b", "b"});
    // A table with a route in each zone: backed up by the first phase and by
    // both zones' snapshots, the second after zone A's move.
    tables.push_back(ec2->addRouteTable(kVpc));
    ec2->addRoute(tables[4], "10.50.0.0/16", ngws[1]);
    ec2->addRoute(tables[4], "10.60.0.0/16", ngws[3]);

    ASSERT_EQ(merge_(), 0) << traced;

    // One listing for the first phase and one for each zone's snapshot: no
    // table is described again by its id.
    const auto described = ec2->calls("DescribeRouteTables");
    ASSERT_EQ(described.size(), 3u);
    for (const auto& call : described) {
        EXPECT_TRUE(call.params.contains("Filters")) << call.params.dump();
    }
    const auto route_of = [](const Json& table, const std::string& destination) {
        for (const auto& route : table.at("Routes")) {
            if (route.value("DestinationCidrBlock", "") == destination) {
                return route.at("NatGatewayId").get<std::string>();
            }
        }
        return std::string();
    };
    const auto stored = [&](const std::string& sub) {
        return Json::parse(files::read_file(merge + "/rt/" + sub + backupOf(4)));
    };
    struct Case {
        std::string sub;
        std::string zone_a_route;  // where 10.50.0.0/16 went when the backup was taken
        bool tagged;
    };
    const std::vector<Case> cases = {{"", ngws[1], false},
                                     {std::string(kZoneA) + "/", ngws[1], true},
                                     {std::string(kZoneB) + "/", ngws[0], true}};
    for (const auto& c : cases) {
        const Json table = stored(c.sub);
        EXPECT_EQ(route_of(table, "10.50.0.0/16"), c.zone_a_route) << c.sub;
        EXPECT_EQ(route_of(table, "10.60.0.0/16"), ngws[3]) << c.sub;
        EXPECT_EQ(table.contains("Tags") && !table.at("Tags").empty(), c.tagged) << c.sub;
    }
}

TEST_F(MergeTest, TooFewNatGatewaysOrZonesEndTheRunBeforeAnyStep) {
    struct Case {
        Texts zones;
        std::string error;
        std::size_t recorded_in_merge;
    };
    const std::vector<Case> cases = {
        {{}, "ERROR **Error** requires two Ngw, only 0 is found", 0},
        {{"a"}, "ERROR **Error** requires two Ngw, only 1 is found", 0},
        {{"a", "a", "a"},
         "ERROR **Error** requires at least two Ngw in different AZ, only 1 is found",
         3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        fresh();
        // Refused before the backed-up route tables are tagged.
        tag_rtbl = {{"key", "Corvane-Created-Resource"}, {"value", "Do-Not-Delete"}};
        seed(c.zones);
        EXPECT_EQ(merge_(), 1);
        ASSERT_FALSE(lines().empty());
        EXPECT_EQ(lines().back(), c.error);
        EXPECT_TRUE(framed("Store original Ngw info " + merge + "/history.json"));
        EXPECT_EQ(recorded(merge).size(), c.recorded_in_merge);
        EXPECT_EQ(stdfs::exists(merge + "/history.json"), c.recorded_in_merge > 0);
        // The route tables are backed up before the count is checked.
        EXPECT_EQ(filesIn(merge + "/rt").size(), c.zones.size());
        EXPECT_FALSE(stdfs::exists(merge + "/memento.json"));
        EXPECT_FALSE(stdfs::exists(folder + "/history.json"));
        EXPECT_EQ(changes(), 0u);
        EXPECT_TRUE(measuredNgws().empty());
    }

    // The zone check ends a repeat the same way, from the recorded list.
    log->clear();
    EXPECT_EQ(merge_(), 1);
    EXPECT_EQ(lines().back(), cases.back().error);
    EXPECT_EQ(linesStarting({"INFO Store"}), Texts{});
}

TEST_F(MergeTest, ZonesOfOneNatGatewayEachAreSizedAsTheyStand) {
    addNgw(kZoneA, 10);
    addNgw(kZoneB, 10);

    ASSERT_EQ(merge_(), 0) << traced;
    EXPECT_EQ(stack(), Texts{});
    EXPECT_EQ(changes(), 0u);
    EXPECT_EQ(
        linesStarting({"WARNING SnapshotRTOnlyCmd", "WARNING NgwTrafficCmdV2", "INFO - Add nat-"}),
        Texts{});
    EXPECT_EQ(recorded(folder), Json::array({entry(0, "small", "small", 24.0, kZoneA),
                                             entry(1, "small", nullptr, 24.0, kZoneB)}));
}

TEST_F(MergeTest, TheSpokeCountLimitsHowManyKeptNatGatewaysAreSized) {
    struct Case {
        Json hs_mode;
        std::size_t zones;
        std::size_t sized;
    };
    const std::vector<Case> cases = {
        {2, 5, 5},
        {1, 5, static_cast<std::size_t>(Globals::HS_LIMIT)},
        {0, 2, 2},
        {2.0, 5, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hs_mode.dump() + " " + std::to_string(c.zones));
        fresh();
        hs_mode = c.hs_mode;
        for (std::size_t z = 0; z < c.zones; ++z) {
            addNgw(std::string("us-east-1") + static_cast<char>('a' + z), 10.0 * (z + 1));
            addNgw(std::string("us-east-1") + static_cast<char>('a' + z));
        }
        ASSERT_EQ(merge_(), 0) << traced;
        const Json sized = recorded(folder);
        ASSERT_EQ(sized.size(), c.zones);
        std::size_t with_size = 0;
        for (const Json& kept : sized) {
            // Unsized descriptions keep the empty size they were handed.
            with_size += kept.at("size") != "";
        }
        EXPECT_EQ(with_size, c.sized);
    }
}

TEST_F(MergeTest, ARepeatSkipsTheStoredStepsAndAddsUpEveryZoneAgain) {
    // The zone of one NAT gateway comes first: it takes no step position.
    seed({"b", "a", "a", "a"});
    ASSERT_EQ(merge_(), 0) << traced;
    const Texts merged = stack();
    ASSERT_EQ(merged.size(), 3u);

    // As a run that stopped in the move of the last NAT gateway leaves it:
    // that move is neither stored nor done, and nothing is sized.
    MementoHistory::init(merge);
    MementoHistory::pop();
    CommandHistory::init(folder, kVpc);
    CommandHistory::pop();
    ec2->removeRoute(tables[3], "0.0.0.0/0");
    ec2->addRoute(tables[3], "0.0.0.0/0", ngws[3]);
    resetHistoriesForTests();
    log->clear();
    ec2->clearJournal();

    ASSERT_EQ(merge_(), 0) << traced;
    EXPECT_EQ(stack(), merged);
    EXPECT_EQ(target(3), ngws[1]);
    EXPECT_EQ(target(2), ngws[1]);
    EXPECT_EQ(ec2->calls("ReplaceRoute").size(), 1u);
    EXPECT_EQ(linesStarting(kSteps),
              (Texts{addLine(2, 1), "WARNING NgwTrafficCmdV2", addLine(3, 1),
                     "WARNING DetermineGwSizeCmd",
                     "INFO Store merged Ngw info " + folder + "/history.json"}));
    EXPECT_EQ(recorded(folder).size(), 2u);

    // Once the merged list is recorded, a repeat does nothing at all.
    log->clear();
    ec2->clearJournal();
    cw->clearJournal();
    ASSERT_EQ(merge_(), 0) << traced;
    EXPECT_EQ(lines(), Texts{});
    EXPECT_EQ(changes(), 0u);
    EXPECT_TRUE(measuredNgws().empty());
    EXPECT_EQ(stack(), merged);
}

TEST_F(MergeTest, ADryRunRecordsInMemoryAndChangesNothing) {
    seed({"a", "a", "b"});
    Globals::dry_run = true;

    ASSERT_EQ(merge_(), 0) << traced;
    EXPECT_EQ(changes(), 0u);
    EXPECT_EQ(target(1), ngws[1]);
    EXPECT_FALSE(stdfs::exists(merge + "/history.json"));
    EXPECT_FALSE(stdfs::exists(merge + "/memento.json"));
    EXPECT_FALSE(stdfs::exists(folder + "/history.json"));
    EXPECT_EQ(filesIn(merge + "/rt"), Texts{});
    EXPECT_EQ(linesStarting({"INFO - Add nat-"}), Texts{addLine(1, 0)});

    // What the dry run recorded is read within the run.
    CommandHistory::init(folder, kVpc);
    EXPECT_EQ(CommandHistory::get_discovered_ngws().size(), 2u);
    log->clear();
    ASSERT_EQ(merge_(), 0) << traced;
    EXPECT_EQ(lines(), Texts{});
}

TEST_F(MergeTest, TheRefreshTakesTheNatGatewayOnEachRecordedAddressInItsSubnet) {
    // Subnet 1 holds two available NAT gateways; subnet 2 only a pending
    // one; in subnet 3 the recorded one was replaced by one on a new address,
    // which is not the recorded one.
    const std::string s1 = ec2->addSubnet(kVpc, "10.0.1.0/24", kZoneA);
    const std::string s2 = ec2->addSubnet(kVpc, "10.0.2.0/24", kZoneA);
    const std::string s3_ = ec2->addSubnet(kVpc, "10.0.3.0/24", kZoneB);
    ec2->addNatGateway(s1, ec2->addAddress("3.3.3.1"));
    const std::string second = ec2->addNatGateway(s1, ec2->addAddress("3.3.3.2"));
    ec2->addNatGateway(s2, ec2->addAddress("3.3.3.3"), "pending");
    ec2->addNatGateway(s3_, ec2->addAddress("3.3.3.4"), "deleted");
    ec2->addNatGateway(s3_, ec2->addAddress("3.3.3.9"));
    const auto recordedEntry = [](const std::string& id, const std::string& subnet,
                                  const std::string& eip, const std::string& az) {
        return Json{{"ngw_id", id},
                    {"subnet_id", subnet},
                    {"subnet_cidr", "10.0.0.0/24"},
                    {"eip", eip},
                    {"size", nullptr},
                    {"initial_size", nullptr},
                    {"bps", 12.5},
                    {"az", az},
                    {"target_spoke", nullptr}};
    };
    const Json entries = {recordedEntry("nat-old1", s1, "3.3.3.2", kZoneA),
                          recordedEntry("nat-gone", s2, "3.3.3.3", kZoneA),
                          recordedEntry("nat-old3", s3_, "3.3.3.4", kZoneB)};
    CommandHistory::init(merge, kVpc);
    CommandHistory::log_discover_ngw_cmd(entries);

    const core::ConfigShaper ca(config());
    const Json refreshed = Manager::refresh_ngw_infos(*ec2, ca);

    Json expected = entries;
    expected[0]["ngw_id"] = second;
    EXPECT_EQ(refreshed, expected);
    EXPECT_EQ(lines(), (Texts{"INFO   NAT gateway not found in vpc-1/" + s2 + " with 3.3.3.3",
                              "INFO   No Ngw found in vpc-1::" + s2,
                              "INFO   NAT gateway not found in vpc-1/" + s3_ + " with 3.3.3.4",
                              "INFO   No Ngw found in vpc-1::" + s3_}));
    EXPECT_EQ(ec2->calls("DescribeNatGateways").size(), 3u);
    // Nothing is written back.
    EXPECT_EQ(CommandHistory::get_discovered_ngws(), entries);

    ec2->clearJournal();
    CommandHistory::init(folder, kVpc);
    CommandHistory::log_discover_ngw_cmd(Json::array());
    EXPECT_EQ(Manager::refresh_ngw_infos(*ec2, ca), Json::array());
    EXPECT_TRUE(ec2->calls().empty());
}

}  // namespace
}  // namespace gatewarden::commands::keep_one_ngw_per_az
