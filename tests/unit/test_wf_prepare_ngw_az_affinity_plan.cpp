// The planning step of the zone-affinity preparation on its own: which zones
// get a planned NAT gateway, which redundant NAT gateway stands in for it,
// which configured Elastic IP it takes, and its size. The merged list and the
// redundant list are put in place as the merge leaves them.
#include "test_wf_prepare_ngw_az_affinity_fixture.hpp"

namespace gatewarden::commands::prepare_ngw_az_affinity {
namespace {

// Each test goes through the same stages: seed() builds the zones, merged() puts in place what the
// earlier phases hand over, plan() runs the step, and recorded(folder) reads what it wrote. The
// configured addresses come from the fixture's `eips` member, which shaped() reads at the moment
// plan() is called, so a test must set it before that call.
class PlanTest : public PrepareAzTest {
  protected:
    // Zones by one-letter name. Every zone in `public_zones` gets a public
    // subnet "10.0.<n>.0/24" (n: the zone's letter position) on one table
    // with an internet gateway; every zone in `private_zones` a subnet on a
    // table of its own that routes to a NAT gateway.
    void seed(const Texts& public_zones, const Texts& private_zones) {
        // No route is added to the main table, and no subnet is associated with it here. Every
        // subnet that seed() makes gets an explicit association below.
        table("rtb-main", true);
        table("rtb-pub");
        route("rtb-pub", "0.0.0.0/0", "igw-1");
        for (const auto& zone : public_zones) {
            const std::string id = subnet("10.0." + number(zone) + ".0/24", zone);
            subnet_zone[id] = "pub-" + zone;
            associate("rtb-pub", id);
        }
        for (const auto& zone : private_zones) {
            const std::string rtb = "rtb-" + zone;
            table(rtb);
            // No NAT gateway of this id is added to the EC2 fake. The "nat-" prefix is what makes
            // route() write the target as NatGatewayId instead of GatewayId.
            route(rtb, "0.0.0.0/0", "nat-elsewhere");
            associate(rtb, subnet("10.1." + number(zone) + ".0/24", zone));
        }
    }
    // Reads the first character only: "a" gives "0", "d" gives "3", "z" gives "25". The zone must
    // not be empty.
    static std::string number(const std::string& zone) { return std::to_string(zone[0] - 'a'); }

    // A recorded NAT gateway entry; its id names it ("nat-m" + zone).
    static Json entry(const std::string& id, const std::string& zone, const std::string& eip,
                      Json bps = 0.0, Json size = "m5.large") {
        return {{"ngw_id", id},
                {"subnet_id", "subnet-" + id},
                {"subnet_cidr", "10.9.9.0/24"},
                {"eip", eip},
                {"size", size},
                {"initial_size", size},
                {"bps", bps},
                {"az", zone},
                {"target_spoke", nullptr}};
    }
    // The merge's record and the redundant list, as phase 4 leaves them.
    void merged(const Json& kept, const Json& redundant) {
        // init() selects the folder that the log call after it writes to, so the two stay in this
        // order. The record goes under phase(MERGE), not into `folder`, which therefore has no
        // plan until the step writes one.
        CommandHistory::init(phase(MERGE), kVpc, "v2");
        CommandHistory::log_discover_ngw_cmd(kept);
        // This list travels in a static member of Manager, not in a file. The fixture resets it in
        // SetUp and TearDown, so one case's list doesn't reach the next.
        Manager::_to_delete_ngws = redundant;
    }
    int plan() {
        return run([&] { Manager::add_virtual_ngw(folder, shaped(), *ec2); });
    }

    // "<id> <eip> <zone>", then " => " and the same of the target with its
    // public subnet, for each recorded entry.
    Texts described(const Json& entries) {
        Texts out;
        for (const Json& e : entries) {
            std::string text =
                py_str(e.at("ngw_id")) + " " + py_str(e.at("eip")) + " " + py_str(e.at("az"));
            const Json& target = e.at("target_spoke");
            // Only planned entries sit in subnets that seed() made. Looking up "subnet-nat-ma" of
            // a kept entry would throw, and so would a planned entry placed in a private subnet,
            // which fails the test.
            if (e.at("ngw_id").get<std::string>().starts_with("nat-virtual-")) {
                text += " " + subnet_zone.at(e.at("subnet_id"));
            }
            if (!target.is_null()) {
                text += " => " + py_str(target.at("ngw_id")) + " " + py_str(target.at("eip")) +
                        " " + py_str(target.at("az")) + " " +
                        subnet_zone.at(target.at("subnet_id"));
            }
            out.push_back(text);
        }
        return out;
    }

    // Public subnet id → "pub-" and the zone. SetUp doesn't clear it: ids from earlier cases of a
    // test stay until seed() writes the same id again.
    std::map<std::string, std::string> subnet_zone;
};

TEST_F(PlanTest, ZonesWithoutANatGatewayGetATakenOverOrAPlannedOne) {
    struct Case {
        const char* name;
        Texts kept_zones;
        Texts redundant_zones;
        Texts private_zones;
        Texts public_zones;
        Texts eips;
        int status;
        Texts plan;  // empty: nothing recorded
        Texts errors;
    };
    const std::vector<Case> cases{
        {"every private zone has a NAT gateway",
         {"a", "b"},
         {"a"},
         {"a", "b"},
         {"a", "b", "c"},
         {},
         0,
         {},
         {}},
        {"one zone lacking, one redundant NAT gateway: no address needed",
         {"a", "b"},
         {"a"},
         {"a", "b", "c"},
         {"a", "b", "c"},
         {},
         0,
         {"nat-ma 5.5.5.1 a", "nat-mb 5.5.5.2 b",
          "nat-r0 6.6.6.0 a => nat-virtual-1 6.6.6.0 c pub-c"},
         {}},
        {"two zones lacking, one redundant: the second takes the first address",
         {"a", "b"},
         {"a"},
         {"a", "b", "c", "d"},
         {"a", "b", "c", "d"},
         {"4.4.4.1", "4.4.4.2"},
         0,
         {"nat-ma 5.5.5.1 a", "nat-mb 5.5.5.2 b",
          "nat-r0 6.6.6.0 a => nat-virtual-1 6.6.6.0 c pub-c", "nat-virtual-2 4.4.4.1 d pub-d"},
         {}},
        {"two zones lacking, one redundant, no address",
         {"a", "b"},
         {"a"},
         {"a", "b", "c", "d"},
         {"a", "b", "c", "d"},
         {},
         1,
         {},
         {"**Error** require additional 1 EIP(s), only 0 is provided."}},
        {"three redundant, one zone lacking: the others stay out",
         {"a", "b"},
         {"a", "a", "b"},
         {"a", "b", "c"},
         {"a", "b", "c"},
         {},
         0,
         {"nat-ma 5.5.5.1 a", "nat-mb 5.5.5.2 b",
          "nat-r0 6.6.6.0 a => nat-virtual-1 6.6.6.0 c pub-c"},
         {}},
        {"a lacking zone without a public subnet ends the run",
         {"a"},
         {},
         {"a", "c"},
         {"a"},
         {"4.4.4.1"},
         1,
         {},
         {"  **Error** AZ affinity - cannot found public subnet in c for launching spoke"}},
        {"a NAT gateway without private subnets stays; a public-only zone gets nothing",
         {"a", "b"},
         {},
         {"a", "c"},
         {"a", "b", "c", "d"},
         {"4.4.4.1"},
         0,
         {"nat-ma 5.5.5.1 a", "nat-mb 5.5.5.2 b", "nat-virtual-1 4.4.4.1 c pub-c"},
         {}},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        // GoogleTest has already run SetUp before the body, so each case first tears that state
        // down and then builds its own; the last case is cleaned up by the regular TearDown.
        TearDown();
        SetUp();
        seed(each.public_zones, each.private_zones);
        // SetUp leaves `eips` as it was, so the previous case's addresses have to be dropped here.
        // Each address goes both to the EC2 fake and into the configuration.
        eips = Json::array();
        for (const auto& address : each.eips) {
            ec2->addAddress(address);
            eips.push_back(address);
        }
        Json kept = Json::array();
        for (std::size_t i = 0; i < each.kept_zones.size(); ++i) {
            const std::string& zone = each.kept_zones[i];
            kept.push_back(entry("nat-m" + zone, zone, "5.5.5." + std::to_string(i + 1)));
        }
        Json redundant = Json::array();
        for (std::size_t i = 0; i < each.redundant_zones.size(); ++i) {
            const std::string n = std::to_string(i);
            redundant.push_back(entry("nat-r" + n, each.redundant_zones[i], "6.6.6." + n));
        }
        merged(kept, redundant);

        EXPECT_EQ(plan(), each.status);
        EXPECT_EQ(lines(logging::ERROR), each.errors);
        const Json recorded_plan = recorded(folder);
        // An empty plan stands for two outcomes, told apart by the status: nothing is lacking (0),
        // or the run is refused (1). Neither may leave a record in the folder.
        if (each.plan.empty()) {
            EXPECT_EQ(recorded_plan, nullptr);
        } else {
            EXPECT_EQ(described(recorded_plan), each.plan);
        }
        // The redundant list is only read.
        EXPECT_EQ(*Manager::_to_delete_ngws, redundant);
    }
}

TEST_F(PlanTest, ThePlannedSizeIsThatOfTheFirstBusiestKeptNatGateway) {
    struct Case {
        const char* name;
        std::vector<std::pair<Json, const char*>> kept;  // bps and size, zones a, b, c
        std::string size;
    };
    const std::vector<Case> cases{
        {"no traffic: the table's smallest size", {{0.0, "s1"}, {0.0, "s2"}}, "tiny"},
        {"the first of two equal highest", {{5.0, "s1"}, {9.0, "s2"}, {9.0, "s3"}}, "s2"},
        {"the highest first", {{9.0, "s1"}, {5.0, "s2"}}, "s1"},
        {"integer traffic counts too", {{0, "s1"}, {3, "s2"}}, "s2"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        TearDown();
        SetUp();
        // Set after SetUp, which resets Globals.
        Globals::GW_SIZING_TABLE = {{"tiny", 1e6}, {"huge", 1e9}};
        Texts zones;
        Json kept = Json::array();
        for (std::size_t i = 0; i < each.kept.size(); ++i) {
            const std::string zone(1, static_cast<char>('a' + i));
            zones.push_back(zone);
            kept.push_back(
                entry("nat-m" + zone, zone, "5.5.5.1", each.kept[i].first, each.kept[i].second));
        }
        // Zone z has subnets but no kept NAT gateway, so it is the one zone lacking. The plan thus
        // adds a single entry, at the end of the record, and that entry takes the one configured
        // address.
        zones.push_back("z");
        seed(zones, zones);
        ec2->addAddress("4.4.4.1");
        eips = Json::array({"4.4.4.1"});
        merged(kept, Json::array());

        ASSERT_EQ(plan(), 0) << traced;
        const Json planned = recorded(folder).back();
        EXPECT_EQ(planned.at("ngw_id"), "nat-virtual-1");
        EXPECT_EQ(planned.at("size"), each.size);
        EXPECT_EQ(planned.at("initial_size"), each.size);
        // The planned entry carries its traffic as the text "0.0", while entry() records a number.
        EXPECT_EQ(planned.at("bps"), "0.0");
    }
}

TEST_F(PlanTest, TheConfiguredElasticIpsAreCheckedEvenAfterThePlanIsRecorded) {
    seed({"a", "b"}, {"a", "b"});
    merged(Json::array({entry("nat-ma", "a", "5.5.5.1")}), Json::array());
    eips = Json::array({"3.3.3.1"});
    // merged() left the history pointing at the merge's folder; this init() turns it to the plan's
    // own folder, so the next call records a plan that is already there when plan() starts.
    CommandHistory::init(folder, kVpc, "v2");
    CommandHistory::log_discover_ngw_cmd(Json::array({entry("nat-ma", "a", "5.5.5.1")}));
    const Json before = recorded(folder);
    // The address has been taken by a NAT gateway since.
    const std::string taker = natGateway(subnet("10.0.9.0/24", "a"), "3.3.3.1");
    const std::string eni =
        ec2->natGateway(taker).at("NatGatewayAddresses").at(0).at("NetworkInterfaceId");

    EXPECT_EQ(plan(), 1);
    // Every logger is searched here, not just the module's own, and the error names the network
    // interface that holds the address, not the NAT gateway.
    EXPECT_EQ(log->messages("", logging::ERROR), Texts{"  **Error** 3.3.3.1 is used by " + eni});
    EXPECT_EQ(recorded(folder), before);
}

}  // namespace
}  // namespace gatewarden::commands::prepare_ngw_az_affinity
