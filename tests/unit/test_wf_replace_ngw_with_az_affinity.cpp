// The second stage of the zone-affinity road: the NAT gateways that the first
// stage recorded (or that the workflow finds itself) replaced by the gateways
// of one HS spoke, against a stateful EC2 fake, an in-memory S3, a temporary
// backup folder and a controller stand-in that keeps its gateways.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/http.hpp"
#include "base/logging.hpp"
#include "base/pytext.hpp"
#include "commands/history.hpp"
#include "commands/replace_ngw_with_az_affinity.hpp"
#include "commands/workflow_support.hpp"
#include "core/Globals.hpp"
#include "core/RunExitStatus.hpp"
#include "core/logsetup.hpp"
#include "lib/aws_auth.hpp"
#include "lib/s3.hpp"
#include "lib/test.hpp"
#include "lib/utillib.hpp"
#include "support/fake_aws.hpp"
#include "support/fake_controller.hpp"
#include "support/fake_nat_network.hpp"
#include "support/log_capture.hpp"
#include "support/workflow_fixture.hpp"

namespace gatewarden::commands::replace_ngw_with_az_affinity {
namespace {

namespace stdfs = std::filesystem;
using core::Globals;
using Texts = std::vector<std::string>;

constexpr const char* kVpc = "vpc-1";
constexpr const char* kPrefix = "ngw/111122223333/vpc-1/";
// "2024-03-05 14:07:09,123 " before each message of a log file.
constexpr std::size_t kStamp = 24;

// One NAT gateway entry of the recorded list.
Json entry(const std::string& ngw_id, const std::string& subnet_id, const std::string& cidr,
           const std::string& eip, const Json& size, const Json& initial_size,
           const std::string& az, const Json& target = nullptr) {
    return {{"ngw_id", ngw_id},
            {"subnet_id", subnet_id},
            {"subnet_cidr", cidr},
            {"eip", eip},
            {"size", size},
            {"initial_size", initial_size},
            {"bps", 0.0},
            {"az", az},
            {"target_spoke", target}};
}

class AzAffinityTest : public testing::WorkflowTest {
  protected:
    void SetUp() override {
        WorkflowTest::SetUp();
        base = dir;
        folder = base + "/ngw/111122223333/" + kVpc;
        hs_mode = 2;
        spoke_gw_size = nullptr;
        tag_rtbl = nullptr;
        enable_test = false;
        failing_phase = "none";
        generated.clear();
        recorded = nullptr;
        ngws.clear();
        rtbs.clear();
        zones = 0;
        virtuals = 0;
        files::write_atomic(base + "/probe.json", R"({"command": ["probe"]})");
        // What each run of the probe was to test, and its verdict by phase.
        lib::test::Test::probe() = [this](const std::vector<std::string>& argv) {
            generated.push_back(Json::parse(files::read_file(argv.back())));
            return generated.back().at("phase") == failing_phase ? 1 : 0;
        };
        // As the entry point does before it dispatches an action.
        lib::utillib::Common::initLogLocation(config());
    }

    void TearDown() override {
        WorkflowTest::TearDown();
        core::logsetup::resetForTests();
        core::RunExitStatus::resetForTests();
        Globals::CID.clear();
        Globals::controller_ip.clear();
    }

    Json config() const {
        return {{"id", "replace_ngw_with_az_affinity"},
                {"hs_mode", hs_mode},
                {"log_output_path", base + "/run"},
                {"workflow_account", nullptr},
                {"vpc",
                 {{"vpc_id", kVpc},
                  {"aws_account_id", "111122223333"},
                  {"role_name", "ops"},
                  {"region", "us-east-1"},
                  {"spoke_gw_name", "spk1"},
                  {"spoke_gw_size", spoke_gw_size},
                  {"spoke_gw_tag", nullptr},
                  {"tag_rtbl", tag_rtbl},
                  {"eips", Json::array()}}},
                {"controller",
                 {{"controller_ip", "ctl.example"},
                  {"controller_user", "admin"},
                  {"controller_password_env", kPasswordEnv},
                  {"aws_account_name", "acct-1"},
                  {"ctrl_role_app", "app-role"},
                  {"ctrl_role_ec2", "ec2-role"},
                  {"gateway_role_app", nullptr},
                  {"gateway_role_ec2", nullptr}}},
                {"backup",
                 {{"backup_folder", base}, {"s3_bucket", "backups"}, {"ngw_backup_dir", "ngw"}}},
                {"test",
                 {{"enable_test", enable_test},
                  {"input_test_config", base + "/probe.json"},
                  {"output_test_config", base + "/generated.json"}}}};
    }

    // A NAT gateway in a new subnet of `az` on a new Elastic IP, with a route
    // table that sends the default route to it (the first stage has removed
    // the other routes to NAT gateways). Returns its list entry (sized
    // "c5.large").
    Json addNgw(const std::string& az) {
        const std::string n = std::to_string(++zones);
        const std::string cidr = "10.0." + n + ".0/24";
        const std::string subnet = ec2->addSubnet(kVpc, cidr, az);
        const std::string eip = "3.3.3." + n;
        const std::string id = ec2->addNatGateway(subnet, ec2->addAddress(eip));
        rtbs.push_back(ec2->addRouteTable(kVpc));
        ec2->addRoute(rtbs.back(), "0.0.0.0/0", id);
        ngws.push_back(id);
        return entry(id, subnet, cidr, eip, "c5.large", nullptr, az);
    }
    // A planned entry for `az` in a new public subnet, on a free Elastic IP.
    Json planned(const std::string& az, const std::string& eip, const std::string& size) {
        const std::string n = std::to_string(++zones);
        const std::string cidr = "10.0.1" + n + ".0/24";
        const std::string subnet = ec2->addSubnet(kVpc, cidr, az);
        ec2->addAddress(eip);
        return entry("nat-virtual-" + std::to_string(++virtuals), subnet, cidr, eip, size, size,
                     az);
    }
    // `count` NAT gateways in zones a, b, c ... recorded as the first stage
    // records them, the first with the initial size of the primary.
    Json zonesWithNgws(std::size_t count) {
        Json list = Json::array();
        for (std::size_t i = 0; i < count; ++i) {
            list.push_back(addNgw(std::string("us-east-1") + static_cast<char>('a' + i)));
        }
        list[0]["initial_size"] = "t3.medium";
        return list;
    }
    // Stores `ngwInfos` as command 0 of the VPC folder's history in S3, where
    // the first stage's upload left it.
    void recordFirstStage(const Json& ngwInfos) {
        recorded = ngwInfos;
        const Json history = {
            {"version", "v2"},
            {"vpc_id", kVpc},
            {"commands", Json::array({{{"id", 0}, {"name", "discover_ngw"}, {"ngws", ngwInfos}}})}};
        bucket()[std::string(kPrefix) + "history.json"] = history.dump(2);
    }

    // Runs an action as WorkflowTest::run does, keeping its standard error.
    int traceRun(const std::function<void()>& action) {
        ::testing::internal::CaptureStderr();
        int status = 0;
        try {
            status = run(action);
        } catch (...) {
            traced = ::testing::internal::GetCapturedStderr();
            throw;
        }
        traced = ::testing::internal::GetCapturedStderr();
        return status;
    }
    int execute() {
        return traceRun([&] { Manager().execute(config()); });
    }
    int revert() {
        return traceRun([&] { Manager().revert(config()); });
    }

    // The class names of a stored memento stack, oldest first.
    static Texts classes(const std::string& document) {
        Texts out;
        if (document.empty()) {
            return out;
        }
        const Json parsed = Json::parse(document);
        for (const Json& item : parsed.at("stack")) {
            out.push_back(item.at("class").get<std::string>());
        }
        return out;
    }
    Texts stack() const { return classes(local("memento.json")); }
    Texts storedStack() { return classes(stored("memento.json")); }
    // The stack of a complete run over `later` entries after the first.
    static Texts fullStack(std::size_t later, bool baseline = false, bool resize = true) {
        Texts out;
        if (baseline) {
            out.emplace_back("TestBaselineMemento");
        }
        out.insert(out.end(), {"SnapshotRTOnlyMemento", "NgwTrafficMemento", "NgwDeleteV2Memento",
                               "HsSpokeCreateMemento", "SnapshotRTMemento", "SnatEnableMemento"});
        for (std::size_t i = 0; i < later; ++i) {
            out.insert(out.end(), {"NgwDeleteV2Memento", "HsSpokeCreateMemento"});
        }
        if (resize) {
            out.emplace_back("ResizeSpokeGatewayMemento");
        }
        return out;
    }

    // Each spoke gateway creation asked of the controller: "subnet eip size".
    Texts creations() const {
        Texts out;
        for (const auto& request : controller->journal()) {
            if (request.action.starts_with("create_multicloud_")) {
                out.push_back(request.field("gw_subnet") + " " + request.field("eip") + " " +
                              request.field("gw_size"));
            }
        }
        return out;
    }
    // The controller actions that change something, in order.
    Texts controllerChanges() const {
        static const Texts lookups{"get_api_token",         "login",
                                   "get_ctrl_aws_acct_num", "list_accounts",
                                   "get_gateway_info",      "list_vpcs_summary"};
        Texts out;
        for (const auto& action : controller->actions()) {
            if (std::ranges::count(lookups, action) == 0) {
                out.push_back(action);
            }
        }
        return out;
    }
    // The EC2 calls that change something, in order.
    Texts awsChanges() const {
        Texts out;
        for (const auto& call : ec2->calls()) {
            if (!call.operation.starts_with("Describe")) {
                out.push_back(call.operation);
            }
        }
        return out;
    }
    // The available NAT gateway of a subnet now, or "".
    std::string standing(const std::string& subnet) {
        for (const auto& id : ec2->natGatewaysIn("available")) {
            if (ec2->natGateway(id).at("SubnetId") == subnet) {
                return id;
            }
        }
        return "";
    }
    std::string state(std::size_t i) { return ec2->natGateway(ngws[i]).at("State"); }
    std::string target(std::size_t table, const std::string& destination = "0.0.0.0/0") const {
        return ec2->routeTarget(rtbs[table], destination);
    }
    // The messages of the per-VPC log, without their time stamps. (The
    // logging wrapper configures logging again, so the lines are read where
    // they are written.)
    Texts lines() const {
        Texts out;
        std::istringstream in(local("gatewarden.log"));
        for (std::string line; std::getline(in, line);) {
            out.push_back(line.size() > kStamp ? line.substr(kStamp) : "");
        }
        return out;
    }
    bool logged(const std::string& line) const { return std::ranges::count(lines(), line) > 0; }
    // The error lines of the workflow and of the libraries.
    Texts errors() const {
        Texts out;
        for (const auto& line : lines()) {
            if (line.find("**Error**") != std::string::npos) {
                out.push_back(line);
            }
        }
        return out;
    }
    std::map<std::string, std::string>& bucket() { return s3->buckets()["backups"]; }
    std::string local(const std::string& name) const {
        const std::string path = folder + "/" + name;
        return stdfs::exists(path) ? files::read_file(path) : "";
    }
    std::string stored(const std::string& name) {
        const auto found = bucket().find(kPrefix + name);
        return found == bucket().end() ? "" : found->second;
    }
    Json recordedNgws() const {
        return Json::parse(local("history.json")).at("commands").at(0).at("ngws");
    }

    Json hs_mode = 2;
    Json spoke_gw_size = nullptr;
    Json tag_rtbl = nullptr;
    Json enable_test = false;
    std::string failing_phase = "none";
    std::string base;
    std::string folder;
    std::vector<Json> generated;  // the test configurations the probe ran on
    std::string traced;
    Json recorded;
    Texts ngws, rtbs;
    int zones = 0;
    int virtuals = 0;
};

// --- hand-over from the first stage -------------------------------------------------

TEST_F(AzAffinityTest, TheRecordedListIsReplacedZoneByZoneWithoutAnotherDiscovery) {
    recordFirstStage(zonesWithNgws(3));

    ASSERT_EQ(execute(), 0) << printed;

    // No discovery: no listing of the VPC's NAT gateways (only lookups by
    // subnet, by id, or of the route targets), no sizing, no route table
    // backup outside the snapshots, the record unchanged.
    for (const auto& call : ec2->calls("DescribeNatGateways")) {
        const std::string params = call.params.dump();
        EXPECT_TRUE(params.find("subnet-id") != std::string::npos ||
                    params.find("NatGatewayIds") != std::string::npos ||
                    params.find("nat-gateway-id") != std::string::npos)
            << params;
    }
    EXPECT_TRUE(cw->calls().empty());
    for (const auto& table : rtbs) {
        EXPECT_FALSE(stdfs::exists(folder + "/rt/" + table + ".txt"));
        EXPECT_TRUE(stdfs::exists(folder + "/rt/s2/" + table + ".txt"));
    }
    EXPECT_EQ(recordedNgws(), recorded);

    EXPECT_EQ(stack(), fullStack(2));
    EXPECT_EQ(storedStack(), stack());
    EXPECT_EQ(creations(), (Texts{"10.0.1.0/24 3.3.3.1 t3.medium", "10.0.2.0/24 3.3.3.2 c5.large",
                                  "10.0.3.0/24 3.3.3.3 c5.large"}));
    EXPECT_EQ(controllerChanges(),
              (Texts{"setup_account_profile", "create_multicloud_primary_gateway", "enable_snat",
                     "create_multicloud_ha_gateway", "create_multicloud_ha_gateway",
                     "change_gw_sizing"}));
    EXPECT_EQ(world->find("spk1")->size, "c5.large");
    EXPECT_TRUE(world->snat.contains("spk1"));
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(state(i), "deleted");
        EXPECT_TRUE(stdfs::exists(folder + "/nat/" + ngws[i] + ".txt"));
    }
    // SNAT on the primary took every default route (the first zone's went to
    // the second zone's NAT gateway before its own was deleted): none is left
    // on a deleted NAT gateway.
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(target(i), "eni-spk1");
    }
    EXPECT_EQ(std::ranges::count_if(lines(),
                                    [&](const std::string& line) {
                                        return line.find("Replace route to " + ngws[0] +
                                                         " with route to " + ngws[1]) !=
                                               std::string::npos;
                                    }),
              1);
    EXPECT_TRUE(errors().empty()) << errors().front();
}

TEST_F(AzAffinityTest, PlannedAndTakenOverEntriesGetTheirGatewaysWhereTheFirstStagePlacedThem) {
    enable_test = true;
    Json list = zonesWithNgws(2);
    // Zone c has no NAT gateway: a planned entry on a configured address.
    list.push_back(planned("us-east-1c", "3.3.3.9", "t3.medium"));
    // A redundant NAT gateway of zone a gives its address to zone d.
    Json taken = addNgw("us-east-1a");
    taken["target_spoke"] = planned("us-east-1d", taken.at("eip"), "t3.small");
    list.push_back(taken);
    recordFirstStage(list);

    ASSERT_EQ(execute(), 0) << printed;

    EXPECT_EQ(stack(), fullStack(3, true));
    EXPECT_EQ(creations(),
              (Texts{"10.0.1.0/24 3.3.3.1 t3.medium", "10.0.2.0/24 3.3.3.2 c5.large",
                     "10.0.13.0/24 3.3.3.9 t3.medium", "10.0.15.0/24 3.3.3.4 t3.small"}));
    EXPECT_TRUE(
        logged("- no Ngw in " + list[2].at("subnet_id").get<std::string>() + " us-east-1c"));
    EXPECT_EQ(state(0), "deleted");
    EXPECT_EQ(state(1), "deleted");
    EXPECT_EQ(state(2), "deleted");  // the taken-over one
    EXPECT_FALSE(stdfs::exists(folder + "/nat/nat-virtual-1.txt"));

    // The baseline goes through the NAT gateways that stand and keep their
    // zone; then each new gateway is tested on its own.
    ASSERT_EQ(generated.size(), 5u);
    EXPECT_EQ(generated[0].at("phase"), "baseline");
    EXPECT_EQ(
        generated[0].at("gateways"),
        Json::array(
            {{{"ngw_id", ngws[0]},
              {"gw_name", ngws[0]},
              {"gw_public_ip", "3.3.3.1"},
              {"gw_private_ip", ec2->natGateway(ngws[0])["NatGatewayAddresses"][0]["PrivateIp"]},
              {"gw_subnet_id", list[0].at("subnet_id")}},
             {{"ngw_id", ngws[1]},
              {"gw_name", ngws[1]},
              {"gw_public_ip", "3.3.3.2"},
              {"gw_private_ip", ec2->natGateway(ngws[1])["NatGatewayAddresses"][0]["PrivateIp"]},
              {"gw_subnet_id", list[1].at("subnet_id")}}}));
    for (std::size_t i = 1; i < generated.size(); ++i) {
        EXPECT_EQ(generated[i].at("phase"), "migration");
        EXPECT_EQ(generated[i].at("gateways").size(), 1u);
    }
    EXPECT_EQ(generated[3].at("gateways")[0].at("gw_subnet_cidr"), "10.0.13.0/24");
}

TEST_F(AzAffinityTest, ASecondPlannedEntryLeavesTheFirstTrafficMoveWithoutATarget) {
    Json list = zonesWithNgws(1);
    list.push_back(planned("us-east-1b", "3.3.3.9", "t3.medium"));
    recordFirstStage(list);

    // A move without a target fails its step: the first NAT gateway keeps
    // its routes and stays, and the group under way is rolled back.
    ASSERT_EQ(execute(), 1) << printed;
    const Texts reported = errors();
    ASSERT_FALSE(reported.empty());
    EXPECT_EQ(reported.front(), "**Error** move traffic from " + ngws[0] +
                                    " failed --- no Ngw found in " +
                                    list[1].at("subnet_id").get<std::string>() + " with 3.3.3.9");
    EXPECT_TRUE(stack().empty());
    EXPECT_EQ(target(0), ngws[0]);
    EXPECT_EQ(state(0), "available");
    EXPECT_TRUE(world->gateways.empty());
}

TEST_F(AzAffinityTest, TheRefreshFollowsEachEntrysElasticIpInItsSubnet) {
    Json list = zonesWithNgws(3);
    // Zone a's NAT gateway was re-created on its address (a revert); zone b's
    // is gone; zone c's subnet holds another NAT gateway on another address.
    ec2->natGateway(ngws[0])["State"] = "deleted";
    const std::string again =
        ec2->addNatGateway(list[0].at("subnet_id"),
                           ec2->natGateway(ngws[0])["NatGatewayAddresses"][0]["AllocationId"]);
    ec2->natGateway(ngws[1])["State"] = "deleted";
    ec2->natGateway(ngws[2])["State"] = "deleted";
    ec2->addNatGateway(list[2].at("subnet_id"), ec2->addAddress("4.4.4.4"));
    list.push_back(planned("us-east-1d", "3.3.3.9", "t3.medium"));
    CommandHistory::init(folder, kVpc);
    CommandHistory::log_discover_ngw_cmd(list);
    ec2->clearJournal();

    const core::ConfigShaper ca(config());
    const Json refreshed = Manager::get_ngw_infos(*ec2, ca);

    Json expected = list;
    expected[0]["ngw_id"] = again;
    expected[0]["private_ip"] = ec2->natGateway(again)["NatGatewayAddresses"][0]["PrivateIp"];
    EXPECT_EQ(refreshed, expected);
    // One lookup per real entry; the planned one names no AWS resource.
    EXPECT_EQ(ec2->calls("DescribeNatGateways").size(), 3u);
    EXPECT_EQ(CommandHistory::get_discovered_ngws(), list);
}

// --- discovery when the first stage recorded nothing ------------------------------

TEST_F(AzAffinityTest, WithoutARecordTheNatGatewaysAreDiscoveredSizedAndRecordedLeastTrafficFirst) {
    tag_rtbl = {{"key", "migrated"}, {"value", "yes"}};
    const Json list = zonesWithNgws(3);
    traffic = {{ngws[0], 9e9}, {ngws[1], 1e6}, {ngws[2], 5e8}};

    ASSERT_EQ(execute(), 0) << printed;

    Texts order;
    for (const Json& item : recordedNgws()) {
        order.push_back(item.at("ngw_id"));
    }
    EXPECT_EQ(order.front(), ngws[1]);
    EXPECT_TRUE(std::ranges::is_permutation(order, ngws));
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(stdfs::exists(folder + "/rt/" + rtbs[i] + ".txt"));
        EXPECT_EQ(ec2->routeTable(rtbs[i]).at("Tags"),
                  Json::array({{{"Key", "migrated"}, {"Value", "yes"}}}));
    }
    // The steps walk the record: the least busy NAT gateway goes first.
    EXPECT_EQ(stack(), fullStack(2, false, false));
    EXPECT_EQ(creations().front().substr(0, 12),
              list[1].at("subnet_cidr").get<std::string>() + " ");
    EXPECT_EQ(stored("history.json"), local("history.json"));
}

TEST_F(AzAffinityTest, TheSpokeCountOfTheSizingFollowsHsMode) {
    struct Case {
        Json hs_mode;
        std::size_t ngw_count;
        std::size_t sized;
    };
    const std::vector<Case> cases{{2, 5, 5}, {1, 5, 4}, {0, 5, 4}, {0, 1, 1}};
    for (const auto& each : cases) {
        SCOPED_TRACE(py_repr(each.hs_mode) + " with " + std::to_string(each.ngw_count));
        fresh();
        hs_mode = each.hs_mode;
        Globals::cmdcnt = 0;
        zonesWithNgws(each.ngw_count);

        execute();

        std::size_t sized = 0;
        for (const Json& item : recordedNgws()) {
            sized += !item.at("size").is_null();
        }
        EXPECT_EQ(sized, each.sized);
        EXPECT_FALSE(recordedNgws()[0].at("initial_size").is_null());
    }
}

TEST_F(AzAffinityTest, AVpcWithFewerThanTwoNatGatewaysIsRefusedAfterItsRecord) {
    struct Case {
        std::size_t ngw_count;
        const char* line;
    };
    const std::vector<Case> cases{
        {0, "**Error** cleanup has been done, rollback is not allowed!\n"},
        {1, "**Error** replace_ngw_with_az_affinity requires two Ngw, only 1 is found\n"}};
    for (const auto& each : cases) {
        SCOPED_TRACE(each.ngw_count);
        fresh();
        zonesWithNgws(each.ngw_count);

        EXPECT_EQ(execute(), 1);
        EXPECT_EQ(printed, each.line);
        EXPECT_EQ(recordedNgws().size(), each.ngw_count);
        EXPECT_EQ(stdfs::exists(folder + "/rt/" + (rtbs.empty() ? "x" : rtbs[0]) + ".txt"),
                  each.ngw_count == 1);
        EXPECT_TRUE(local("memento.json").empty());
        EXPECT_TRUE(awsChanges().empty());
        // Refused before the account is registered.
        EXPECT_EQ(controllerChanges(), Texts{});
    }
}

// The first entry's routes go to the second's NAT gateway: a recorded list
// of one entry is refused before the first change, not at the traffic move.
TEST_F(AzAffinityTest, ARecordOfOneEntryIsRefusedBeforeAnyChange) {
    recordFirstStage(zonesWithNgws(1));

    EXPECT_EQ(execute(), 1);

    EXPECT_EQ(printed, "");
    EXPECT_EQ(errors(), Texts{"**Error** " + folder +
                              "/history.json records 1 NAT gateway(s): "
                              "replace_ngw_with_az_affinity needs two, as the first one's routes "
                              "go to the second; nothing is changed"});
    EXPECT_TRUE(stack().empty());
    EXPECT_FALSE(stdfs::exists(folder + "/rt/s1"));
    EXPECT_EQ(state(0), "available");
    EXPECT_TRUE(awsChanges().empty());
    EXPECT_EQ(controllerChanges(), Texts{});
}

// --- which steps a run takes ---------------------------------------------------------

TEST_F(AzAffinityTest, HsModeCommandCountAndSizesDecideTheSteps) {
    struct Case {
        const char* name;
        Json hs_mode;
        std::int64_t cmdcnt;
        Json spoke_gw_size;
        Json first_size;  // the first entry's size; its initial size is t3.medium
        Texts stack;
        std::size_t creations;
        bool terminated;
    };
    const Texts group0 = {"SnapshotRTOnlyMemento", "NgwTrafficMemento", "NgwDeleteV2Memento",
                          "HsSpokeCreateMemento",  "SnapshotRTMemento", "SnatEnableMemento"};
    Texts groups01 = group0;
    groups01.insert(groups01.end(), {"NgwDeleteV2Memento", "HsSpokeCreateMemento"});
    const Texts group = {"NgwDeleteV2Memento", "HsSpokeCreateMemento"};
    const auto join = [](std::initializer_list<Texts> parts) {
        Texts out;
        for (const auto& part : parts) {
            out.insert(out.end(), part.begin(), part.end());
        }
        return out;
    };
    const Texts resize{"ResizeSpokeGatewayMemento"};
    const std::vector<Case> cases{
        {"no limit", 2, -1, nullptr, "c5.large", join({group0, group, group, group, resize}), 4,
         false},
        {"hs_mode 1: the first two", 1, -1, nullptr, "c5.large", join({group0, group, resize}), 2,
         false},
        // No primary yet: the resize waits for the run that creates it.
        {"command count 0", 2, 0, nullptr, "c5.large", {}, 0, true},
        {"command count 1", 2, 1, nullptr, "c5.large", join({group0, resize}), 1, true},
        {"command count 3", 2, 3, nullptr, "c5.large", join({group0, group, group, resize}), 3,
         true},
        {"a configured size", 2, -1, "c5.xlarge", "c5.large", join({group0, group, group, group}),
         4, false},
        {"initial size already right", 2, -1, nullptr, "t3.medium",
         join({group0, group, group, group}), 4, false},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        fresh();
        hs_mode = each.hs_mode;
        Globals::cmdcnt = each.cmdcnt;
        spoke_gw_size = each.spoke_gw_size;
        Json list = zonesWithNgws(4);
        list[0]["size"] = each.first_size;
        recordFirstStage(list);

        ASSERT_EQ(execute(), 0) << printed;

        EXPECT_EQ(stack(), each.stack);
        EXPECT_EQ(creations().size(), each.creations);
        EXPECT_EQ(logged("- Terminate with command count " + std::to_string(each.cmdcnt)),
                  each.terminated);
        if (!each.spoke_gw_size.is_null()) {
            for (const auto& request : controller->of("create_multicloud_primary_gateway")) {
                EXPECT_EQ(request.field("gw_size"), each.spoke_gw_size.get<std::string>());
            }
        }
    }
}

TEST_F(AzAffinityTest, OnlyAnEnabledTestTakesAStepOrRunsAProbe) {
    struct Case {
        Json enable_test;
        bool tested;
        bool refused;  // not a boolean: refused before any change
    };
    for (const auto& each : std::vector<Case>{{true, true, false},
                                              {false, false, false},
                                              {1, false, true},
                                              {"true", false, true},
                                              {nullptr, false, true}}) {
        SCOPED_TRACE(py_repr(each.enable_test));
        fresh();
        enable_test = each.enable_test;
        recordFirstStage(zonesWithNgws(2));

        if (each.refused) {
            EXPECT_EQ(execute(), 1);
            EXPECT_TRUE(logged("**Error** enable_test " + py_repr(each.enable_test) +
                               " is refused: whether the egress test runs must be true or false"));
            EXPECT_TRUE(awsChanges().empty());
            EXPECT_EQ(controllerChanges(), Texts{});
            continue;
        }
        ASSERT_EQ(execute(), 0) << printed;

        EXPECT_EQ(stack(), fullStack(1, each.tested));
        EXPECT_EQ(generated.size(), each.tested ? 3u : 0u);
    }
}

// --- resume and failures -------------------------------------------------------------

TEST_F(AzAffinityTest, ASecondRunAfterACompleteOneChangesNothing) {
    enable_test = true;
    recordFirstStage(zonesWithNgws(3));
    ASSERT_EQ(execute(), 0) << printed;
    const std::string stored_stack = stored("memento.json");
    controller->clear();
    ec2->clearJournal();
    generated.clear();
    const std::size_t writes = s3->writeCalls();

    ASSERT_EQ(execute(), 0) << printed;

    EXPECT_EQ(controllerChanges(), Texts{});
    EXPECT_EQ(awsChanges(), Texts{});
    EXPECT_TRUE(generated.empty());
    EXPECT_EQ(stored("memento.json"), stored_stack);
    EXPECT_GT(s3->writeCalls(), writes);  // stored again all the same
}

// The plan changed under recorded steps (the first stage was reverted in
// part and run again): the stored steps are not the new list's, and the run
// refuses before it changes anything, rather than take the old entry's steps
// for the new entry's.
TEST_F(AzAffinityTest, StepsOfAnotherRecordedListAreRefusedBeforeAnyChange) {
    const Json first = zonesWithNgws(3);
    recordFirstStage(first);
    Globals::cmdcnt = 1;
    ASSERT_EQ(execute(), 0) << printed;
    Globals::cmdcnt = -1;
    ASSERT_EQ(stack(), fullStack(0));

    Json other = Json::array({first[2], first[1]});
    other[0]["initial_size"] = "t3.medium";
    recordFirstStage(other);
    const std::string stored_stack = stored("memento.json");
    controller->clear();
    ec2->clearJournal();

    EXPECT_EQ(execute(), 1);
    EXPECT_EQ(awsChanges(), Texts{});
    EXPECT_EQ(controllerChanges(), Texts{});
    EXPECT_EQ(stored("memento.json"), stored_stack);
    const Texts found = errors();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0],
              "**Error** " + folder +
                  "/memento.json holds the step route snapshot s1 of the NAT gateway in " +
                  first[0]["subnet_id"].get<std::string>() +
                  " on 3.3.3.1 (entry 0), which is not "
                  "a step of the NAT gateway list recorded in " +
                  folder + "/history.json [" + first[2]["subnet_id"].get<std::string>() +
                  " 3.3.3.3, " + first[1]["subnet_id"].get<std::string>() +
                  " 3.3.3.2]: refusing to go on; revert the steps of the other list first");
}

TEST_F(AzAffinityTest, AFailedSpokeGatewayRollsBackItsEntryAndARerunGoesOnFromThere) {
    recordFirstStage(zonesWithNgws(3));
    world->failing_subnets.insert("10.0.3.0/24");

    EXPECT_EQ(execute(), 1);

    EXPECT_EQ(
        errors(),
        (Texts{"  **Error** no gateway of spoke spk1 could be placed in 10.0.3.0/24 on 3.3.3.3",
               "  **Error** Spoke gateway spk1 creation failure"}));
    EXPECT_NE(traced.find("CorvaneRollbackException"), std::string::npos) << traced;
    EXPECT_EQ(stack(), fullStack(1, false, false));
    EXPECT_EQ(storedStack(), stack());
    // The third zone's NAT gateway is back on its address, under a new id.
    const std::string back = standing(recorded[2].at("subnet_id"));
    ASSERT_FALSE(back.empty());
    EXPECT_NE(back, ngws[2]);
    EXPECT_EQ(ec2->natGateway(back)["NatGatewayAddresses"][0]["PublicIp"], "3.3.3.3");
    EXPECT_EQ(state(1), "deleted");

    // The re-run takes the third zone again, with the re-created NAT gateway.
    world->failing_subnets.clear();
    controller->clear();
    ASSERT_EQ(execute(), 0) << printed;
    EXPECT_EQ(stack(), fullStack(2));
    EXPECT_EQ(creations(), Texts{"10.0.3.0/24 3.3.3.3 c5.large"});
    EXPECT_TRUE(standing(recorded[2].at("subnet_id")).empty());
}

TEST_F(AzAffinityTest, AFailureRollsBackTheGroupUnderWay) {
    struct Case {
        const char* name;
        std::function<void()> fault;
        Texts left;
        Texts undone;  // controller changes of the rollback, in order
    };
    const Texts group0 = {"SnapshotRTOnlyMemento", "NgwTrafficMemento", "NgwDeleteV2Memento",
                          "HsSpokeCreateMemento",  "SnapshotRTMemento", "SnatEnableMemento"};
    Texts groups01 = group0;
    groups01.insert(groups01.end(), {"NgwDeleteV2Memento", "HsSpokeCreateMemento"});
    const std::vector<Case> cases{
        {"failed test after the first spoke gateway",
         [this] {
             enable_test = true;
             failing_phase = "migration";
         },
         {"TestBaselineMemento"},
         {"disable_snat", "delete_multicloud_gateway"}},
        {"deletion of the third NAT gateway fails",
         [this] {
             ec2->on("DeleteNatGateway", [this](const Json& params) -> Json {
                 if (params.at("NatGatewayId") == ngws[2]) {
                     throw aws::ClientError("InternalError", "down", "DeleteNatGateway", 500);
                 }
                 ec2->natGateway(params.at("NatGatewayId"))["State"] = "deleted";
                 return Json::object();
             });
         },
         // The deletion begins the third NAT gateway's group: nothing of
         // it is recorded, and the second's finished group stays.
         groups01,
         {}},
        // The snapshot begins the first NAT gateway's group: nothing of it
        // is recorded, and the baseline test, which is of no group, stays.
        {"the snapshot of the first entry fails",
         [this] {
             enable_test = true;
             // The look at the routes left behind comes first; the
             // snapshot's listing fails.
             const auto describe = ec2->handler("DescribeRouteTables");
             auto calls = std::make_shared<int>(0);
             ec2->on("DescribeRouteTables", [describe, calls](const Json& params) {
                 if (++*calls > 1) {
                     throw aws::ClientError("InternalError", "down", "DescribeRouteTables", 500);
                 }
                 return describe(params);
             });
         },
         {"TestBaselineMemento"},
         {}},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        fresh();
        recordFirstStage(zonesWithNgws(3));
        each.fault();

        EXPECT_EQ(execute(), 1);

        EXPECT_EQ(stack(), each.left);
        EXPECT_EQ(storedStack(), each.left);
        EXPECT_EQ(errors().size(), 1u) << errors().front();
        Texts undone;
        bool rolling = false;
        for (const auto& action : controllerChanges()) {
            rolling = rolling || action == "disable_snat" || action == "delete_multicloud_gateway";
            if (rolling) {
                undone.push_back(action);
            }
        }
        EXPECT_EQ(undone, each.undone);
    }
}

TEST_F(AzAffinityTest, AnErrorInTheRollbackEndsItAndTheFolderIsStillStored) {
    recordFirstStage(zonesWithNgws(3));
    world->failing_subnets.insert("10.0.3.0/24");
    ec2->fail("CreateNatGateway", "InsufficientAddressCapacity", "no capacity");

    EXPECT_EQ(execute(), 1);

    const std::string third = recorded[2].at("subnet_id").get<std::string>();
    const Texts found = errors();
    ASSERT_EQ(found.size(), 4u) << found.back();
    EXPECT_EQ(
        Texts(found.begin(), found.begin() + 2),
        (Texts{"  **Error** no gateway of spoke spk1 could be placed in 10.0.3.0/24 on 3.3.3.3",
               "  **Error** Spoke gateway spk1 creation failure"}));
    // The refused re-creation names the NAT gateway and its address.
    EXPECT_TRUE(found[2].starts_with("  **Error** NAT gateway " + ngws[2] + " on 3.3.3.3 ("))
        << found[2];
    EXPECT_NE(found[2].find(") in " + third +
                            " is not restored: An error occurred "
                            "(InsufficientAddressCapacity) when calling the CreateNatGateway "
                            "operation: no capacity"),
              std::string::npos)
        << found[2];
    EXPECT_TRUE(
        found[3].starts_with("  **Error** NgwDeleteV2Memento (NAT gateway deletion of the "
                             "NAT gateway in " +
                             third + " on 3.3.3.3 (entry 2)) is not undone"))
        << found[3];
    // The deletion memento whose restore failed stays on the stack.
    Texts left = fullStack(1, false, false);
    left.emplace_back("NgwDeleteV2Memento");
    EXPECT_EQ(stack(), left);
    EXPECT_EQ(storedStack(), stack());
}

TEST_F(AzAffinityTest, ADryRunChangesNothingInAwsTheControllerOrS3) {
    recordFirstStage(zonesWithNgws(3));
    Globals::dry_run = true;
    const auto before = bucket();

    ASSERT_EQ(execute(), 0) << printed;

    EXPECT_EQ(awsChanges(), Texts{});
    EXPECT_EQ(controllerChanges(), Texts{});
    EXPECT_EQ(bucket(), before);
    EXPECT_TRUE(local("memento.json").empty());
    EXPECT_EQ(s3->writeCalls(), 0u);
}

// --- revert and clean-up -------------------------------------------------------------

TEST_F(AzAffinityTest, TheRevertUndoesEveryStepAndKeepsTheRecordForANewRun) {
    Json list = zonesWithNgws(2);
    list.push_back(planned("us-east-1c", "3.3.3.9", "t3.medium"));
    recordFirstStage(list);
    ASSERT_EQ(execute(), 0) << printed;
    const std::string history = stored("history.json");

    ASSERT_EQ(revert(), 0) << printed;

    EXPECT_TRUE(stack().empty());
    EXPECT_TRUE(storedStack().empty());
    EXPECT_EQ(stored("history.json"), history);
    EXPECT_FALSE(stdfs::exists(folder + "/rt/s1"));
    EXPECT_FALSE(stdfs::exists(folder + "/rt/s2"));
    EXPECT_TRUE(stdfs::exists(folder + "/nat/" + ngws[0] + ".txt"));
    EXPECT_TRUE(world->gateways.empty());
    EXPECT_TRUE(logged("  no need to create Ngw in " + list[2].at("subnet_id").get<std::string>() +
                       " us-east-1c"));
    // Both NAT gateways are back on their addresses, and the routes with them.
    for (std::size_t i = 0; i < 2; ++i) {
        const std::string back = standing(list[i].at("subnet_id"));
        ASSERT_FALSE(back.empty());
        EXPECT_NE(back, ngws[i]);
        EXPECT_EQ(target(i), back);
    }
    EXPECT_TRUE(errors().empty()) << errors().front();

    // A new run takes the recorded list again, with the new ids.
    controller->clear();
    ASSERT_EQ(execute(), 0) << printed;
    EXPECT_EQ(stack(), fullStack(2));
    EXPECT_EQ(creations().size(), 3u);
}

TEST_F(AzAffinityTest, TheRevertOfAnEmptyStackStillLogsInChecksTheAccountAndStores) {
    recordFirstStage(zonesWithNgws(2));

    ASSERT_EQ(revert(), 0) << printed;

    EXPECT_EQ(controller->actions(), (Texts{"get_api_token", "login", "get_ctrl_aws_acct_num",
                                            "list_accounts", "setup_account_profile"}));
    EXPECT_EQ(Globals::CID, "cid-1");
    EXPECT_EQ(Globals::controller_ip, "ctl.example");
    EXPECT_EQ(awsChanges(), Texts{});
    EXPECT_EQ(Json::parse(stored("history.json")).at("commands").at(0).at("ngws"), recorded);
}

// A NAT gateway EC2 will not re-create keeps its record, and so do the
// steps that wait for it: SNAT, which gives the routes back to the NAT
// gateways, and the first entry's steps under it. The other entry is undone,
// the revert ends with status 40, and the next one goes on from there.
TEST_F(AzAffinityTest, ANatGatewayNotReCreatedHoldsWhatWaitsForItAndTheRestIsUndone) {
    recordFirstStage(zonesWithNgws(3));
    ASSERT_EQ(execute(), 0) << printed;
    const std::string third = recorded[2].at("subnet_id").get<std::string>();
    const auto create = ec2->handler("CreateNatGateway");
    ec2->on("CreateNatGateway", [&](const Json& params) -> Json {
        if (params.at("SubnetId") == third) {
            throw aws::ClientError("InsufficientAddressCapacity", "no capacity", "CreateNatGateway",
                                   400);
        }
        return create(params);
    });

    // It ends normally, its ERROR lines making the status 40.
    EXPECT_EQ(revert(), 0) << printed;

    Texts left = fullStack(0, false, false);
    left.emplace_back("NgwDeleteV2Memento");
    EXPECT_EQ(stack(), left);
    EXPECT_EQ(storedStack(), stack());
    EXPECT_EQ(world->gateways.size(), 1u) << "the primary stays, with SNAT on";
    EXPECT_FALSE(standing(recorded[1].at("subnet_id")).empty()) << "the second entry is undone";
    EXPECT_TRUE(standing(third).empty());
    const Texts found = errors();
    EXPECT_EQ(std::count_if(found.begin(), found.end(),
                            [](const std::string& line) {
                                return line.find(" is not undone: it waits for ") !=
                                       std::string::npos;
                            }),
              6)
        << "one line per step held";

    // The next revert re-creates that NAT gateway and goes on to the end.
    ec2->on("CreateNatGateway", create);
    ASSERT_EQ(revert(), 0) << printed;
    EXPECT_TRUE(stack().empty());
    EXPECT_TRUE(world->gateways.empty());
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_FALSE(standing(recorded[i].at("subnet_id")).empty()) << i;
    }
}

TEST_F(AzAffinityTest, CleanupIsNotImplemented) {
    testing::LogCapture module_log(kModulePath);

    ASSERT_EQ(run([&] { Manager().cleanup(Json::object()); }), 0);

    EXPECT_EQ(module_log.entries(),
              (std::vector<testing::LogCapture::Entry>{{logging::INFO, "Not implemented"}}));
    EXPECT_TRUE(controller->journal().empty());
    EXPECT_TRUE(ec2->calls().empty());
    EXPECT_TRUE(s3->calls().empty());
}

}  // namespace
}  // namespace gatewarden::commands::replace_ngw_with_az_affinity
