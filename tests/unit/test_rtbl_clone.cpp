/*
 * Runs the zone split of route tables, and its undo, against a simulated EC2 and checks the
 * requests sent, the resulting network, the log lines and the stored memento.
 * RouteTblAzCloneCmd::clone leaves a table serving its first zone, makes a copy for each further
 * zone, moves that zone's subnets and records this in rtbChanges; restore works from those
 * records. Early tests call the single operations, later ones whole passes, passes cut off after a
 * chosen request, and the undo alone. FakeEc2Network answers through the FakeServiceClient, so a
 * test's own on, fail or reply is set after the network is built. Globals, the histories, the zone
 * registry and logging are shared state that the fixture resets.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>

#include "aws/run_changes.hpp"
#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/logging.hpp"
#include "commands/history.hpp"
#include "core/Globals.hpp"
#include "lib/aws_auth.hpp"
#include "lib/rtbl_az_affinity/RouteTblAzGroup.hpp"
#include "lib/rtbl_az_affinity/rtbl_clone.hpp"
#include "support/fake_ec2_network.hpp"
#include "support/log_capture.hpp"

using gatewarden::Json;
using gatewarden::commands::Memento;
using gatewarden::commands::MementoHistory;
using gatewarden::core::Globals;
using gatewarden::lib::rtbl_az_affinity::associate_rtbl;
using gatewarden::lib::rtbl_az_affinity::clone_rtbl;
using gatewarden::lib::rtbl_az_affinity::disassociate_rtbl;
using gatewarden::lib::rtbl_az_affinity::populateTags;
using gatewarden::lib::rtbl_az_affinity::Route;
using gatewarden::lib::rtbl_az_affinity::RouteTbl;
using gatewarden::lib::rtbl_az_affinity::RouteTblAzCloneCmd;
using gatewarden::lib::rtbl_az_affinity::RouteTblAzCloneMemento;
using gatewarden::lib::rtbl_az_affinity::RouteTblAzManager;
using gatewarden::testing::FakeEc2Network;
using gatewarden::testing::FakeServiceClient;
using gatewarden::testing::LogCapture;
namespace fs = std::filesystem;
namespace logging = gatewarden::logging;

namespace {

// Log expectations cover this logger alone. Lines of other modules, banners included, go to the
// wider capture in the fixture or to one that a test opens itself.
constexpr const char* kLogger = "gatewarden.lib.rtbl_az_affinity.rtbl_clone";

Json tag(const std::string& key, const std::string& value) {
    return {{"Key", key}, {"Value", value}};
}

// A route as discovery models it; `member` is the described target member
// (none: the caller gave none).
std::shared_ptr<Route> route(const std::string& dest, const std::string& target,
                             const std::string& member = "") {
    Json record = {{"Origin", "CreateRoute"}, {"State", "active"}};
    record[dest.rfind("pl-", 0) == 0             ? "DestinationPrefixListId"
           : dest.find(':') != std::string::npos ? "DestinationIpv6CidrBlock"
                                                 : "DestinationCidrBlock"] = dest;
    auto made = std::make_shared<Route>(record, target);
    // Left empty, clone_rtbl has to choose the request parameter from the target's prefix; filled
    // in, the described member leads the choice.
    made->targetMember = member;
    return made;
}

// Logging, run-wide settings, the zone registry and the memento stack start
// afresh for every test; the stack lives in a folder of its own.
class CloneTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Logging is reset before the captures are attached at the end, and the old folder is
        // removed before the history is opened on it, so that no memento of an earlier run is
        // read.
        logging::resetForTests();
        Globals::reset();
        gatewarden::commands::resetHistoriesForTests();
        RouteTblAzManager::clear();
        // Process id and test name together keep tests that run in parallel from sharing a memento
        // file.
        folder = fs::temp_directory_path() /
                 ("rtbl_clone_" + std::to_string(::getpid()) + "_" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder);
        MementoHistory::init(folder.string());
        // Banners and the other modules' lines stay here, out of the output.
        all.emplace("gatewarden");
        log.emplace(kLogger);
    }
    void TearDown() override {
        // The captures are taken down in reverse order of creation and before logging itself is
        // reset.
        log.reset();
        all.reset();
        logging::resetForTests();
        Globals::reset();
        gatewarden::commands::resetHistoriesForTests();
        fs::remove_all(folder);
    }

    fs::path folder;
    std::optional<LogCapture> all;
    std::optional<LogCapture> log;
    // Lives in the base class, hence is built before, and destroyed after, the network that
    // ZoneClone attaches to it.
    FakeServiceClient ec2;
};

TEST(PopulateTags, CopiesKeyAndValueOfTheTagsItKeeps) {
    // Starts with one entry to show that populateTags appends to the array and does not replace
    // it.
    Json data = Json::array({tag("first", "1")});
    // The "aws:" tag has no Value and still raises nothing, so the prefix is tested before the
    // value is read. The test is case-sensitive, which is why "AWS:upper" stays, and members other
    // than Key and Value, such as Extra, are dropped.
    populateTags(data, Json::array({tag("Name", "app"),
                                    {{"Key", "aws:cloudformation:stack"}},
                                    tag("AWS:upper", "kept"),
                                    {{"Key", "env"}, {"Value", "x"}, {"Extra", true}}}));
    EXPECT_EQ(data, Json::array({tag("first", "1"), tag("Name", "app"), tag("AWS:upper", "kept"),
                                 tag("env", "x")}));

    Json none = Json::array();
    populateTags(none, Json::array({tag("aws:a", "1")}));
    EXPECT_TRUE(none.empty());
    // A tag that is to be copied needs both members; a missing Key or Value is an error and not a
    // skipped tag.
    EXPECT_THROW(populateTags(none, Json::array({{{"Value", "x"}}})), gatewarden::KeyError);
    EXPECT_THROW(populateTags(none, Json::array({{{"Key", "env"}}})), gatewarden::KeyError);
}

TEST_F(CloneTest, CloneRtblChoosesTheTargetParameterByPrefix) {
    FakeEc2Network net(ec2);
    // The VPC must exist before the copy is made: its block becomes the local route that each new
    // table in the simulated network starts with.
    net.addVpc("vpc-1", "10.0.0.0/16");
    RouteTbl source("rtb-1", Json::array({tag("Name", "corvane-app-B"), tag("aws:x", "y")}), false);
    // Destination, target and expected parameter. An empty parameter marks a target whose prefix
    // is not recognised when discovery gave no described member.
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"0.0.0.0/0", "igw-1", "GatewayId"},
        {"10.1.0.0/16", "i-1", "InstanceId"},
        {"10.2.0.0/16", "nat-1", "NatGatewayId"},
        {"10.3.0.0/16", "eni-1", "NetworkInterfaceId"},
        {"10.4.0.0/16", "pcx-1", "VpcPeeringConnectionId"},
        {"10.5.0.0/16", "Igw-1", "LocalGatewayId"},
        {"10.11.0.0/16", "vpce-2", "VpcEndpointId"},
        {"10.6.0.0/16", "tgw-1", "TransitGatewayId"},
        {"10.7.0.0/16", "vgw-1", "GatewayId"},
        {"::/0", "lgw-1", ""},
        {"10.8.0.0/16", "cagw-1", ""},
    };
    for (const auto& [dest, target, parameter] : cases) {
        source.add(route(dest, target));
    }
    const Json id = clone_rtbl(ec2, "vpc-1", source);
    ASSERT_TRUE(id.is_string());

    const auto creates = ec2.calls("CreateRouteTable");
    ASSERT_EQ(creates.size(), 1u);
    // The tags travel inside the create request, so the copy does not exist untagged for a moment.
    // The source's "aws:x" tag is gone from them.
    EXPECT_EQ(
        creates[0].params,
        (Json{{"VpcId", "vpc-1"},
              {gatewarden::aws::creation_tagging_member(),
               Json::array(
                   {{{"ResourceType", "route-table"},
                     {"Tags", Json::parse(R"([{"Key":"Name","Value":"corvane-app-B"}])")}}})}}));
    // Requests are matched to cases by position, which works because routes are sent in the order
    // they were added and the unrecognised ones are sent as well.
    const auto sent = ec2.calls("CreateRoute");
    ASSERT_EQ(sent.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& [dest, target, parameter] = cases[i];
        const Json& params = sent[i].params;
        // IPv6 blocks and prefix lists go under their own members, as EC2 needs.
        const char* member = dest == "::/0" ? "DestinationIpv6CidrBlock" : "DestinationCidrBlock";
        EXPECT_EQ(params[member], dest) << params.dump();
        EXPECT_EQ(params["RouteTableId"], id);
        // Table id and destination make 2 parameters; a recognised target adds the third. The
        // count also shows that no stray member is sent.
        EXPECT_EQ(params.size(), parameter.empty() ? 2u : 3u) << params.dump();
        if (!parameter.empty()) {
            EXPECT_EQ(params[parameter], target);
        }
    }
    // The two routes without a parameter are announced, sent, and refused.
    EXPECT_EQ(log->messages(logging::ERROR),
              (std::vector<std::string>{
                  "  **Error** unsupported route ::/0 to lgw-1",
                  "  **Error** An error occurred (MissingParameter) when calling the CreateRoute "
                  "operation: The request must contain a route target",
                  "  **Error** unsupported route 10.8.0.0/16 to cagw-1",
                  "  **Error** An error occurred (MissingParameter) when calling the CreateRoute "
                  "operation: The request must contain a route target"}));
    EXPECT_EQ(log->messages(logging::INFO).front(), "  created " + id.get<std::string>());
    // One local route plus 11 cases less the 2 refused gives 10 routes on the copy.
    EXPECT_EQ(net.routeTable(id.get<std::string>())["Routes"].size(), 1u + cases.size() - 2);
}

// Routes that discovery read go under the member EC2 described them with,
// whatever their prefix; a gateway endpoint's route comes from the endpoint.
TEST_F(CloneTest, CloneRtblCarriesEveryDescribedTargetAndGatewayEndpoints) {
    FakeEc2Network net(ec2);
    net.addVpc("vpc-1", "10.0.0.0/16");
    // The source table must be in the network here, because the gateway endpoint lists it among
    // its route tables.
    net.addRouteTable("rtb-1", "vpc-1");
    net.addGatewayEndpoint("vpce-s3", "vpc-1", "pl-s3", {"rtb-1"});
    RouteTbl source("rtb-1", Json::array({tag("Name", "app")}), false);
    // The described and the sent member differ in one row: "vpce-gwlb" is described under
    // GatewayId but has to be created with VpcEndpointId. In the other rows the described member
    // is used as it is, even for "lgw-1" and "cagw-1", which the prefix rule alone refuses.
    const std::vector<std::tuple<std::string, std::string, std::string, std::string>> cases = {
        // destination, target, described member, CreateRoute member
        {"::/0", "eigw-1", "EgressOnlyInternetGatewayId", "EgressOnlyInternetGatewayId"},
        {"0.0.0.0/0", "cagw-1", "CarrierGatewayId", "CarrierGatewayId"},
        {"192.168.0.0/16", "lgw-1", "LocalGatewayId", "LocalGatewayId"},
        {"10.1.0.0/16", "arn:aws:networkmanager::1:core-network/c-1", "CoreNetworkArn",
         "CoreNetworkArn"},
        {"10.2.0.0/16", "vpce-gwlb", "GatewayId", "VpcEndpointId"},
        {"2001:db8::/32", "nat-1", "NatGatewayId", "NatGatewayId"},
    };
    for (const auto& [dest, target, described, member] : cases) {
        source.add(route(dest, target, described));
    }
    // EC2 adds a gateway endpoint's route itself when a table joins the endpoint. This seventh
    // route must therefore turn into a ModifyVpcEndpoint call and not a CreateRoute.
    source.add(route("pl-s3", "vpce-s3", "GatewayId"));
    const Json id = clone_rtbl(ec2, "vpc-1", source);
    ASSERT_TRUE(id.is_string());
    EXPECT_TRUE(log->messages(logging::ERROR).empty()) << log->messages().back();

    const auto sent = ec2.calls("CreateRoute");
    ASSERT_EQ(sent.size(), cases.size()) << "the endpoint's route is not created";
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& [dest, target, described, member] = cases[i];
        EXPECT_EQ(sent[i].params[member], target) << sent[i].params.dump();
        EXPECT_EQ(sent[i].params.size(), 3u) << sent[i].params.dump();
    }
    const auto modified = ec2.calls("ModifyVpcEndpoint");
    ASSERT_EQ(modified.size(), 1u);
    // Comparing the dumped text checks the order of the members too. AddRouteTableIds names the
    // copy alone, which leaves the source's place in the endpoint untouched.
    EXPECT_EQ(modified[0].params.dump(), R"({"VpcEndpointId":"vpce-s3","AddRouteTableIds":[")" +
                                             id.get<std::string>() + R"("]})");
    EXPECT_EQ(net.endpointRouteTables("vpce-s3"),
              (std::vector<std::string>{"rtb-1", id.get<std::string>()}));
    const Json& routes = net.routeTable(id.get<std::string>())["Routes"];
    EXPECT_EQ(routes.back()["DestinationPrefixListId"], "pl-s3");
    EXPECT_EQ(routes.back()["GatewayId"], "vpce-s3");

    // A refused endpoint change is the copy's failure, named.
    ec2.clearJournal();
    log->clear();
    // Replaces the network's handler, so the endpoint change fails while creating the table and
    // its routes still works. The copy's id comes back all the same, and the failure shows in the
    // log.
    ec2.fail("ModifyVpcEndpoint", "InvalidVpcEndpointId.NotFound", "gone");
    EXPECT_TRUE(clone_rtbl(ec2, "vpc-1", source).is_string());
    EXPECT_EQ(log->messages(logging::ERROR),
              (std::vector<std::string>{
                  "  **Error** An error occurred (InvalidVpcEndpointId.NotFound) when calling the "
                  "ModifyVpcEndpoint operation: gone"}));
}

TEST_F(CloneTest, CloneRtblFailuresAndDryRun) {
    // No simulated network here: the replies are fixed by hand, which allows an answer that lacks
    // the table's id.
    RouteTbl source("rtb-1", Json::array({tag("Name", "app")}), false);
    source.add(route("0.0.0.0/0", "nat-1"));
    source.add(route("10.9.0.0/16", "tgw-9"));

    // A reply without the table id: the routes still go out, without a table.
    ec2.reply("CreateRouteTable", {{"Return", true}});
    ec2.fail("CreateRoute", "MissingParameter", "no table");
    EXPECT_TRUE(clone_rtbl(ec2, "vpc-1", source).is_null());
    // The text is the missing key in quotes, the form in which a KeyError reads. With one line for
    // it and one for each of the two refused routes, three ERROR lines are expected.
    EXPECT_EQ(log->messages(logging::ERROR).front(), "  **Error** 'RouteTable'");
    EXPECT_EQ(log->messages(logging::ERROR).size(), 3u);
    for (const auto& call : ec2.calls("CreateRoute")) {
        // Without an id the parameter is left out altogether and not sent as null.
        EXPECT_FALSE(call.params.contains("RouteTableId"));
    }

    // Dry run: nothing is sent; the route walk still announces its refusals.
    ec2.clearJournal();
    log->clear();
    Globals::dry_run = true;
    // A third route, one the prefix rule refuses. The first two are recognised and leave no line
    // in a dry run, so the log below holds this refusal alone.
    source.add(route("10.10.0.0/16", "lgw-1"));
    EXPECT_TRUE(clone_rtbl(ec2, "vpc-1", source).is_null());
    EXPECT_TRUE(ec2.calls().empty());
    EXPECT_EQ(log->messages(),
              (std::vector<std::string>{"  **Error** unsupported route 10.10.0.0/16 to lgw-1"}));

    // A tag that cannot be copied ends the call before any request.
    Globals::dry_run = false;
    RouteTbl badTag("rtb-2", Json::array({tag("Name", "x"), {{"Key", "env"}}}), false);
    // The tags are gathered before the first request, so the KeyError reaches the caller while
    // nothing exists yet that would need deleting.
    EXPECT_THROW(clone_rtbl(ec2, "vpc-1", badTag), gatewarden::KeyError);
    EXPECT_TRUE(ec2.calls().empty());
}

TEST_F(CloneTest, AssociationOperations) {
    // Different ids in the two replies show which of the two operations associate_rtbl chose.
    ec2.reply("AssociateRouteTable", {{"AssociationId", "assoc-new"}});
    ec2.reply("ReplaceRouteTableAssociation", {{"NewAssociationId", "assoc-replaced"}});
    EXPECT_EQ(associate_rtbl(ec2, "rtb-1", nullptr, "subnet-1"), "assoc-new");
    // An empty string is still an association id and leads to ReplaceRouteTableAssociation; null
    // leads to AssociateRouteTable.
    EXPECT_EQ(associate_rtbl(ec2, "rtb-1", "", "subnet-1"), "assoc-replaced")
        << "only None makes a new association";
    // A new association names the subnet. A replacement names the association instead and leaves
    // the subnet out, since the association already belongs to one.
    EXPECT_EQ(ec2.calls()[0].params.dump(), R"({"RouteTableId":"rtb-1","SubnetId":"subnet-1"})");
    EXPECT_EQ(ec2.calls()[1].params.dump(), R"({"RouteTableId":"rtb-1","AssociationId":""})");
    disassociate_rtbl(ec2, "assoc-9");
    EXPECT_EQ(ec2.calls()[2].params.dump(), R"({"AssociationId":"assoc-9"})");
    EXPECT_TRUE(log->entries().empty());

    // A reply without the id is handled like a refused call: null comes back with a WARNING, no
    // exception. The caller has to look at the result to learn that the subnet did not move.
    ec2.reply("AssociateRouteTable", Json::object());
    ec2.fail("ReplaceRouteTableAssociation", "InvalidAssociationID.NotFound", "gone");
    ec2.fail("DisassociateRouteTable", "InvalidAssociationID.NotFound", "gone too");
    EXPECT_TRUE(associate_rtbl(ec2, "rtb-1", nullptr, "subnet-1").is_null());
    EXPECT_TRUE(associate_rtbl(ec2, "rtb-1", "assoc-1", "subnet-1").is_null());
    disassociate_rtbl(ec2, "assoc-1");
    EXPECT_EQ(log->entries(),
              (std::vector<LogCapture::Entry>{
                  {logging::WARNING, "  **Alert** 'AssociationId'"},
                  {logging::WARNING,
                   "  **Alert** An error occurred (InvalidAssociationID.NotFound) when calling "
                   "the ReplaceRouteTableAssociation operation: gone"},
                  {logging::WARNING,
                   "  **Alert** An error occurred (InvalidAssociationID.NotFound) when calling "
                   "the DisassociateRouteTable operation: gone too"}}));

    ec2.clearJournal();
    log->clear();
    Globals::dry_run = true;
    // In a dry run null is returned too, without a warning, so null by itself does not mean
    // failure.
    EXPECT_TRUE(associate_rtbl(ec2, "rtb-1", nullptr, "subnet-1").is_null());
    disassociate_rtbl(ec2, "assoc-1");
    EXPECT_TRUE(ec2.calls().empty());
    EXPECT_TRUE(log->entries().empty());
}

// A VPC whose NAT-gateway tables serve subnets in several zones: "rtb-app"
// (explicit subnets in zones a, b, c) and the main table (one explicit subnet
// in zone a, implicit ones in a and b), plus a public table.
// vpc-1: its main table (one NAT gateway route) serves subnets of zones a
// and b; rtb-app (a NAT gateway route and a gateway endpoint's route) serves
// subnets of zones a, b and c; rtb-pub (an internet gateway route) serves
// zones a and b but sends nothing to a NAT gateway.
void seedSplitVpc(FakeEc2Network& net) {
    int subnets = 0;
    // Without a table id the subnet has no association of its own, so the VPC's main table serves
    // it implicitly.
    auto subnet = [&](const std::string& id, const std::string& az, const std::string& rtbId = "") {
        net.addSubnet(id, "vpc-1", "10.0." + std::to_string(++subnets) + ".0/24", az);
        if (!rtbId.empty()) {
            net.associate(rtbId, id);
        }
    };
    net.addVpc("vpc-1", "10.0.0.0/16");
    net.addRouteTable("rtb-main", "vpc-1", Json::array({tag("Name", "corvane-")}), true);
    net.addRoute("rtb-main", {{"DestinationCidrBlock", "0.0.0.0/0"}, {"NatGatewayId", "nat-m"}});
    net.addRouteTable("rtb-app", "vpc-1", Json::array({tag("Name", "app"), tag("env", "x")}));
    net.addRoute("rtb-app", {{"DestinationCidrBlock", "0.0.0.0/0"}, {"NatGatewayId", "nat-1"}});
    net.addGatewayEndpoint("vpce-1", "vpc-1", "pl-1", {"rtb-app"});
    net.addRouteTable("rtb-pub", "vpc-1", Json::array({tag("Name", "pub")}));
    net.addRoute("rtb-pub", {{"DestinationCidrBlock", "0.0.0.0/0"}, {"GatewayId", "igw-1"}});
    // The order matters: zone a comes first in rtb-app and so keeps the table, and subnet-b1 comes
    // before subnet-b2, which the expected logs and records repeat.
    subnet("subnet-a1", "us-east-1a", "rtb-app");
    subnet("subnet-b1", "us-east-1b", "rtb-app");
    subnet("subnet-c1", "us-east-1c", "rtb-app");
    subnet("subnet-b2", "us-east-1b", "rtb-app");
    // The main table gets both kinds of subnet: one with an explicit association and, just below,
    // two implicit ones. Their moves and their undo take different requests.
    subnet("subnet-ma", "us-east-1a", "rtb-main");
    subnet("subnet-ia", "us-east-1a");
    subnet("subnet-ib", "us-east-1b");
    subnet("subnet-pa", "us-east-1a", "rtb-pub");
    subnet("subnet-pb", "us-east-1b", "rtb-pub");
}

class ZoneClone : public CloneTest {
  protected:
    void SetUp() override {
        CloneTest::SetUp();
        seedSplitVpc(net);
        // Emptied once the VPC is set up, so that call counts and positions start with the
        // command's own requests.
        ec2.clearJournal();
    }

    // The command wants shared ownership, but the fixture owns the client; the empty deleter keeps
    // the shared_ptr from destroying a member.
    RouteTblAzCloneCmd command() {
        return RouteTblAzCloneCmd(std::shared_ptr<FakeServiceClient>(&ec2, [](auto*) {}));
    }

    // The stack's newest entry, left in place.
    Json topAttributes() {
        // Gives a null Json when the stack is empty, so a test can compare the result without
        // looking at the stack first.
        auto memento = MementoHistory::read_last();
        return memento ? memento->toDict() : Json();
    }

    std::size_t writeCalls() const {
        std::size_t count = 0;
        for (const auto& call : ec2.calls()) {
            // An operation counts as a write unless its name starts with "Describe", so a new kind
            // of request is counted without a list to extend.
            count += call.operation.rfind("Describe", 0) == 0 ? 0 : 1;
        }
        return count;
    }

    // The subnet's association with rtb-app; None when it has none.
    Json associationOf(const std::string& subnetId) {
        // Looks among rtb-app's associations alone; a subnet served by a copy or by the main table
        // gives a null Json.
        for (const Json& association : net.routeTable("rtb-app")["Associations"]) {
            if (association["SubnetId"] == subnetId) {
                return association["RouteTableAssociationId"];
            }
        }
        return Json();
    }

    // A first pass in which only subnet-b1, first of zone b, fails to move:
    // it stays on rtb-app while subnet-b2 moves to zone b's recorded copy,
    // whose id is returned. Moves succeed again afterwards.
    std::string firstPassLeavingB1() {
        // The working handler is kept so that the replacement can pass other subnets on to it and
        // so that it can be put back afterwards.
        const auto replace = ec2.handler("ReplaceRouteTableAssociation");
        const Json stuck = associationOf("subnet-b1");
        // The lambda refers to two locals of this method. The handler must therefore be changed
        // back before the method returns, or later calls would read variables that are gone.
        ec2.on("ReplaceRouteTableAssociation", [&](const Json& params) -> Json {
            // Tells the subnet by its association id, because the replace request does not carry
            // the subnet's id.
            if (params["AssociationId"] == stuck) {
                throw gatewarden::aws::ClientError("InternalError", "try again",
                                                   "ReplaceRouteTableAssociation", 500);
            }
            return replace(params);
        });
        command().clone("vpc-1");
        ec2.on("ReplaceRouteTableAssociation", replace);
        // subnet-b2 did move, so the table that now serves it is zone b's copy.
        return net.servingRouteTable("subnet-b2");
    }

    // A further subnet of vpc-1.
    void subnet(const std::string& id, const std::string& az, const std::string& rtbId = "") {
        net.addSubnet(id, "vpc-1", "10.0." + std::to_string(++subnets_) + ".0/24", az);
        if (!rtbId.empty()) {
            net.associate(rtbId, id);
        }
    }

    FakeEc2Network net{ec2};

  private:
    int subnets_ = 9;  // those of seedSplitVpc
};

TEST_F(ZoneClone, FirstZoneKeepsTheTableAndEveryOtherZoneGetsACopy) {
    command().clone("vpc-1");

    const auto infos = log->messages(logging::INFO);
    // Keeps the lines for reuse, copy and move. Lines such as "  created ..." are left out, so the
    // expected list shows the order of decisions.
    std::vector<std::string> steps;
    for (const auto& line : infos) {
        if (line.rfind("- ", 0) == 0 || line.rfind("  re-associate", 0) == 0) {
            steps.push_back(line);
        }
    }
    // The copies' ids are made during the run, so they are looked up through the subnets they now
    // serve.
    const std::string cloneB = net.servingRouteTable("subnet-b1");
    const std::string cloneC = net.servingRouteTable("subnet-c1");
    const std::string cloneMainB = net.servingRouteTable("subnet-ib");
    // Tables are handled in turn, the main one first, and within a table the zones in the order
    // they were met: the first is reused, the others copied. A copy's line comes before the moves
    // onto it.
    EXPECT_EQ(steps, (std::vector<std::string>{
                         "- Reuse rtb-main (corvane-main) in us-east-1a",
                         "- Clone rtb-main (corvane-main) into us-east-1b (corvane-corvane-main-B)",
                         "  re-associate subnet-ib to " + cloneMainB,
                         "- Reuse rtb-app (app) in us-east-1a",
                         "- Clone rtb-app (app) into us-east-1b (corvane-app-B)",
                         "  re-associate subnet-b1 to " + cloneB,
                         "  re-associate subnet-b2 to " + cloneB,
                         "- Clone rtb-app (app) into us-east-1c (corvane-app-C)",
                         "  re-associate subnet-c1 to " + cloneC,
                     }));

    // Each zone's subnets are served by a table of that zone with the same routes.
    EXPECT_EQ(net.servingRouteTable("subnet-a1"), "rtb-app");
    EXPECT_EQ(net.servingRouteTable("subnet-b2"), cloneB);
    EXPECT_EQ(net.servingRouteTable("subnet-ma"), "rtb-main");
    EXPECT_EQ(net.servingRouteTable("subnet-ia"), "rtb-main");
    // The public table sends nothing to a NAT gateway, so its two zones go on sharing it.
    EXPECT_EQ(net.servingRouteTable("subnet-pb"), "rtb-pub");
    const auto& clone = net.routeTable(cloneB);
    EXPECT_EQ(clone["Tags"], Json::array({tag("Name", "corvane-app-B"), tag("env", "x")}));
    std::vector<std::string> dests;
    for (const auto& r : clone["Routes"]) {
        dests.push_back(r.contains("DestinationPrefixListId") ? r.at("DestinationPrefixListId")
                                                              : r.at("DestinationCidrBlock"));
    }
    // The VPC's local route comes with the new table, then the NAT gateway route is created, and
    // the prefix list route arrives last through the endpoint.
    EXPECT_EQ(dests, (std::vector<std::string>{"10.0.0.0/16", "0.0.0.0/0", "pl-1"}));
    EXPECT_EQ(clone["Routes"][2]["GatewayId"], "vpce-1");

    const Json memento = topAttributes();
    EXPECT_EQ(memento["completed"], true);
    const Json& changes = memento["rtbChanges"];
    ASSERT_EQ(changes.size(), 3u);
    const Json& assocId = net.routeTable(cloneMainB)["Associations"][0]["RouteTableAssociationId"];
    // The full text fixes the record's form. The association id is the one subnet-ib has on the
    // copy, since that is what the undo must remove, and "explicit" is false because the subnet
    // had none before. The main table is in no endpoint, so the record has no vpcEndpointIds.
    EXPECT_EQ(changes[0].dump(), R"({"rtbId":"rtb-main","cloneRtbId":")" + cloneMainB +
                                     R"(","associations":[{"assocId":")" +
                                     assocId.get<std::string>() +
                                     R"(","subnetId":"subnet-ib","explicit":false}],)"
                                     R"("az":"us-east-1b"})");
    EXPECT_EQ(changes[1]["rtbId"], "rtb-app");
    // The endpoint is recorded so that the undo can take the copy out of it before deleting the
    // copy.
    EXPECT_EQ(changes[1]["vpcEndpointIds"], Json::array({"vpce-1"}));
    EXPECT_EQ(net.endpointRouteTables("vpce-1"),
              (std::vector<std::string>{"rtb-app", cloneB, cloneC}));
    EXPECT_EQ(changes[1]["cloneRtbId"], cloneB);
    EXPECT_EQ(changes[1]["associations"].size(), 2u);
    EXPECT_EQ(changes[1]["associations"][0]["explicit"], true);
    EXPECT_EQ(changes[2]["cloneRtbId"], cloneC);

    // The undo puts every subnet back and deletes every clone.
    log->clear();
    auto popped = MementoHistory::pop();
    // restore() takes no client; it uses the one held in Globals, which has to be in place before
    // the call.
    Globals::aws_client_manager = std::make_shared<gatewarden::lib::aws_auth::AwsClientManager>(
        std::shared_ptr<FakeServiceClient>(&ec2, [](auto*) {}), nullptr, nullptr);
    // A null result means that nothing is left to undo.
    EXPECT_TRUE(popped->restore().is_null());
    for (const auto* id : {"subnet-a1", "subnet-b1", "subnet-c1", "subnet-b2"}) {
        EXPECT_EQ(net.servingRouteTable(id), "rtb-app") << id;
        EXPECT_EQ(net.explicitRouteTable(id), "rtb-app") << id;
    }
    EXPECT_EQ(net.servingRouteTable("subnet-ib"), "rtb-main");
    // Being served by the main table is not enough: the association made for the move must be
    // gone, so that the subnet follows the main table implicitly as before.
    EXPECT_FALSE(net.explicitRouteTable("subnet-ib").has_value());
    EXPECT_EQ(net.routeTableIds("vpc-1"),
              (std::vector<std::string>{"rtb-main", "rtb-app", "rtb-pub"}));
    // Records are undone in the order they were made. Within one, the subnets move first, then the
    // endpoint lets go of the copy, then the copy is deleted, because EC2 refuses to delete a
    // table that still has associations.
    EXPECT_EQ(log->messages(), (std::vector<std::string>{
                                   "  re-associate subnet-ib implicitly to main rtb-main",
                                   "  delete clone " + cloneMainB,
                                   "  re-associate subnet-b1 to rtb-app",
                                   "  re-associate subnet-b2 to rtb-app",
                                   "  remove clone " + cloneB + " from vpce-1",
                                   "  delete clone " + cloneB,
                                   "  re-associate subnet-c1 to rtb-app",
                                   "  remove clone " + cloneC + " from vpce-1",
                                   "  delete clone " + cloneC,
                               }));
    EXPECT_EQ(net.endpointRouteTables("vpce-1"), (std::vector<std::string>{"rtb-app"}));
}

TEST_F(ZoneClone, CopiesPropagateTheVgwsOfTheirTableAndTheRevertRemovesThem) {
    // rtb-app learns 172.16.0.0/12 from vgw-1 and has a static route to it.
    net.addLearnedRoute("vgw-1", "172.16.0.0/12");
    // From here on the VGW's route stands in rtb-app as a learned one. The static route to the
    // same gateway is added next, so the two kinds can be told apart by origin.
    net.propagate("rtb-app", "vgw-1");
    net.addRoute("rtb-app", {{"DestinationCidrBlock", "10.60.0.0/16"}, {"GatewayId", "vgw-1"}});
    ec2.clearJournal();
    command().clone("vpc-1");
    ASSERT_EQ(topAttributes()["completed"], true);

    const std::string cloneB = net.servingRouteTable("subnet-b1");
    const std::string cloneC = net.servingRouteTable("subnet-c1");
    const std::string cloneMainB = net.servingRouteTable("subnet-ib");
    // A route of each kind, as it stands in a table: its origin.
    const auto origins = [&](const std::string& rtbId) {
        std::map<std::string, std::string> out;
        for (const auto& r : net.routeTable(rtbId)["Routes"]) {
            // Maps IPv4 destinations alone; the endpoint's prefix list route has no such member
            // and is passed over.
            if (r.contains("DestinationCidrBlock")) {
                out[r["DestinationCidrBlock"]] = r["Origin"];
            }
        }
        return out;
    };
    for (const auto& copy : {cloneB, cloneC}) {
        EXPECT_EQ(net.routeTable(copy)["PropagatingVgws"], Json::array({{{"GatewayId", "vgw-1"}}}))
            << copy;
        // Equal maps mean more than equal destinations: a learned route must be learned on the
        // copy as well, since a static one in its place would stay behind when the VGW withdraws
        // it.
        EXPECT_EQ(origins(copy), origins("rtb-app")) << copy;
    }
    EXPECT_EQ(origins(cloneB)["172.16.0.0/12"], "EnableVgwRoutePropagation");
    EXPECT_EQ(origins(cloneB)["10.60.0.0/16"], "CreateRoute");
    // The main table propagates nothing, nor does its copy.
    EXPECT_FALSE(net.routeTable(cloneMainB).contains("PropagatingVgws"));
    for (const auto& call : ec2.calls("CreateRoute")) {
        // The learned destination must not be sent as a static route. The empty default covers
        // requests that name another kind of destination.
        EXPECT_NE(call.params.value("DestinationCidrBlock", ""), "172.16.0.0/12");
    }
    // One call for each of rtb-app's two copies, and none for the main table's copy.
    EXPECT_EQ(ec2.calls("EnableVgwRoutePropagation").size(), 2u);

    // What the VGW learns later reaches the copies as it reaches the table.
    net.addLearnedRoute("vgw-1", "192.168.8.0/24");
    EXPECT_EQ(origins(cloneC)["192.168.8.0/24"], "EnableVgwRoutePropagation");

    Globals::aws_client_manager = std::make_shared<gatewarden::lib::aws_auth::AwsClientManager>(
        std::shared_ptr<FakeServiceClient>(&ec2, [](auto*) {}), nullptr, nullptr);
    EXPECT_TRUE(MementoHistory::pop()->restore().is_null());
    EXPECT_EQ(net.routeTableIds("vpc-1"),
              (std::vector<std::string>{"rtb-main", "rtb-app", "rtb-pub"}));
    EXPECT_EQ(net.servingRouteTable("subnet-c1"), "rtb-app");
    // Undoing the split removes the copies and leaves the propagation of the source table alone.
    EXPECT_EQ(net.routeTable("rtb-app")["PropagatingVgws"],
              Json::array({{{"GatewayId", "vgw-1"}}}));
}

TEST_F(ZoneClone, CompletedMementoEndsThePassAtOnce) {
    const Json stored = {{"rtbChanges", Json::array()}, {"completed", true}};
    // A completed memento on top means that the split is done already, and clone() must return
    // before it reads the VPC or prints a banner.
    MementoHistory::append(RouteTblAzCloneMemento(stored["rtbChanges"], true));
    LogCapture banner("gatewarden.lib.utillib");
    command().clone("vpc-1");
    EXPECT_TRUE(ec2.calls().empty());
    EXPECT_TRUE(log->entries().empty());
    EXPECT_TRUE(banner.entries().empty());
    // The entry is still there and unchanged. A single pop then empties the stack, which shows
    // that no second entry was pushed.
    EXPECT_EQ(topAttributes(), stored);
    MementoHistory::pop();
    EXPECT_TRUE(MementoHistory::isEmpty());
}

TEST_F(ZoneClone, IncompleteMementoIsResumedAndReplaced) {
    // These records name tables that the VPC does not have, so the pass can neither match nor
    // extend them and must carry them over as they are.
    const Json earlier = Json::array(
        {{{"rtbId", "rtb-x"}, {"cloneRtbId", "rtb-x2"}, {"associations", Json::array()}},
         {{"rtbId", "rtb-y"}, {"cloneRtbId", "rtb-y2"}, {"associations", Json::array()}}});
    MementoHistory::append(RouteTblAzCloneMemento(earlier, false));
    command().clone("vpc-1");

    const Json memento = topAttributes();
    EXPECT_EQ(memento["completed"], true);
    // Two records carried over and three new ones: the main table's zone b and rtb-app's zones b
    // and c.
    ASSERT_EQ(memento["rtbChanges"].size(), 5u);
    EXPECT_EQ(memento["rtbChanges"][0], earlier[0]);
    EXPECT_EQ(memento["rtbChanges"][1], earlier[1]);
    MementoHistory::pop();
    EXPECT_TRUE(MementoHistory::isEmpty()) << "the incomplete memento is not pushed back";

    // A later pass finds one zone per table and clones nothing more.
    MementoHistory::append(RouteTblAzCloneMemento(memento["rtbChanges"], false));
    // The last memento goes back marked incomplete, so the command really reads the VPC again and
    // does not stop at the flag.
    ec2.clearJournal();
    log->clear();
    command().clone("vpc-1");
    // After the first pass no NAT gateway table serves more than one zone, so there is nothing to
    // copy and no write is due.
    EXPECT_EQ(writeCalls(), 0u);
    EXPECT_EQ(topAttributes()["rtbChanges"], memento["rtbChanges"]);
    for (const auto& line : log->messages()) {
        EXPECT_EQ(line.rfind("- Clone", 0), std::string::npos) << line;
    }
}

TEST_F(ZoneClone, APassThatFailsKeepsTheRecordsItHolds) {
    const Json earlier = Json::array(
        {{{"rtbId", "rtb-x"}, {"cloneRtbId", "rtb-x2"}, {"associations", Json::array()}}});
    MementoHistory::append(RouteTblAzCloneMemento(earlier, false));
    // Fails the reading of the tables, after the earlier records have been taken up but before
    // there is anything to split.
    ec2.fail("DescribeRouteTables", "RequestLimitExceeded", "slow down");
    EXPECT_THROW(command().clone("vpc-1"), gatewarden::aws::ClientError);
    // The error reaches the caller, yet the records are back on the stack. Losing them would lose
    // the means to undo the earlier pass.
    EXPECT_EQ(topAttributes(), (Json{{"rtbChanges", earlier}, {"completed", false}}));
    MementoHistory::pop();
    EXPECT_TRUE(MementoHistory::isEmpty());

    // Nothing held, nothing pushed.
    EXPECT_THROW(command().clone("vpc-1"), gatewarden::aws::ClientError);
    EXPECT_TRUE(MementoHistory::isEmpty());
}

// A zone whose copy was not made, or whose subnets did not all move, leaves
// the pass incomplete with an ERROR line, so that a later pass finishes it.
TEST_F(ZoneClone, FailedCreationOrAssociationLeavesThePassIncomplete) {
    // Numbers the associations in the second half of the test. Declared out here because the
    // handler that uses it holds a reference.
    int associations = 0;
    ec2.fail("CreateRouteTable", "RouteTableLimitExceeded", "no more tables");
    command().clone("vpc-1");
    const auto lines = log->messages();
    // A copy is announced before it is requested, so all three lines appear although each creation
    // fails. No move is announced, as there is no table to move to.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.rfind("- Clone", 0) == 0; }),
              3);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.rfind("  re-assoc", 0) == 0; }),
              0);
    EXPECT_EQ(log->messages(logging::ERROR).front(),
              "  **Error** An error occurred (RouteTableLimitExceeded) when calling the "
              "CreateRouteTable operation: no more tables");
    EXPECT_EQ(topAttributes()["completed"], false);
    // A refused creation made nothing, so no record of it stays; the pass is incomplete all the
    // same.
    EXPECT_EQ(topAttributes()["rtbChanges"], Json::array());

    // One association of three refused: the record holds the others.
    MementoHistory::pop();
    // A history of its own in a second folder, so that the first half's state cannot influence the
    // next pass.
    gatewarden::commands::resetHistoriesForTests();
    MementoHistory::init((folder / "second").string());
    // A second network on the same client: its handlers take over from the fixture's, and the VPC
    // starts out empty.
    FakeEc2Network fresh(ec2);
    // Stands in for the network's own handler: it refuses subnet-b1 and numbers the others itself,
    // which gives ids that can be compared as text.
    ec2.on("AssociateRouteTable", [&associations](const Json& params) -> Json {
        if (params["SubnetId"] == "subnet-b1") {
            throw gatewarden::aws::ClientError("Resource.AlreadyAssociated", "taken",
                                               "AssociateRouteTable", 400);
        }
        return {{"AssociationId", "assoc-" + std::to_string(++associations)}};
    });
    fresh.addVpc("vpc-1", "10.0.0.0/16");
    // rtb-app is the main table here and its subnets are implicit, so they move by
    // AssociateRouteTable and not by replacing an association.
    fresh.addRouteTable("rtb-app", "vpc-1", Json::array({tag("Name", "app")}), true);
    fresh.addRoute("rtb-app", {{"DestinationCidrBlock", "0.0.0.0/0"}, {"NatGatewayId", "nat-1"}});
    fresh.addSubnet("subnet-a1", "vpc-1", "10.0.1.0/24", "us-east-1a");
    fresh.addSubnet("subnet-b1", "vpc-1", "10.0.2.0/24", "us-east-1b");
    fresh.addSubnet("subnet-b2", "vpc-1", "10.0.3.0/24", "us-east-1b");
    fresh.addSubnet("subnet-b3", "vpc-1", "10.0.4.0/24", "us-east-1b");
    log->clear();
    command().clone("vpc-1");
    EXPECT_EQ(topAttributes()["completed"], false);
    const Json changes = topAttributes()["rtbChanges"];
    ASSERT_EQ(changes.size(), 1u);
    // The refused subnet takes no number and has no entry, for there is nothing of it to undo. The
    // two after it were still moved.
    EXPECT_EQ(changes[0]["associations"].dump(),
              R"([{"assocId":"assoc-1","subnetId":"subnet-b2","explicit":false},)"
              R"({"assocId":"assoc-2","subnetId":"subnet-b3","explicit":false}])");
    const auto reassociated = log->messages(logging::INFO);
    // The move line is written before the outcome is known, so it appears for the refused subnet
    // too.
    EXPECT_EQ(std::count_if(reassociated.begin(), reassociated.end(),
                            [](const std::string& l) { return l.rfind("  re-assoc", 0) == 0; }),
              3);
    // EC2's own message is a WARNING from associate_rtbl; the ERROR that makes the pass incomplete
    // names the subnet and the copy.
    EXPECT_EQ(log->messages(logging::ERROR),
              (std::vector<std::string>{"  **Error** subnet-b1 not re-associated to " +
                                        changes[0]["cloneRtbId"].get<std::string>()}));
}

// The rerun after a failed move takes the rest of the zone to the copy the
// first pass made, and the table keeps its first zone, whatever order its
// subnets now come in.
TEST_F(ZoneClone, ARerunMovesTheRestOfAZoneOntoItsRecordedCopy) {
    const std::string cloneB = firstPassLeavingB1();
    const Json first = topAttributes();
    EXPECT_EQ(first["completed"], false);
    EXPECT_EQ(net.servingRouteTable("subnet-b1"), "rtb-app");

    // Now the table serves zones a and b, b's subnet listed first.
    log->clear();
    command().clone("vpc-1");
    const Json second = topAttributes();
    EXPECT_EQ(second["completed"], true);
    EXPECT_EQ(net.servingRouteTable("subnet-b1"), cloneB);
    EXPECT_EQ(net.servingRouteTable("subnet-a1"), "rtb-app");
    // Three tables from the start and three copies: the second pass must find zone b's copy
    // through the record and not create another.
    EXPECT_EQ(net.routeTableIds("vpc-1").size(), 6u) << "no second copy for zone b";
    ASSERT_EQ(second["rtbChanges"].size(), first["rtbChanges"].size());
    // Index 0 is the main table's record and index 1 is rtb-app's zone b. The rerun extends that
    // record in place, so subnet-b1 comes after subnet-b2, which moved first.
    const Json& record = second["rtbChanges"][1];
    EXPECT_EQ(record["cloneRtbId"], cloneB);
    ASSERT_EQ(record["associations"].size(), 2u);
    EXPECT_EQ(record["associations"][1]["subnetId"], "subnet-b1");
    EXPECT_TRUE(log->messages(logging::ERROR).empty());
    const auto lines = log->messages();
    // Zone b has a recorded copy, so it cannot be the zone that keeps the table, even if its
    // subnet is met first.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "- Reuse rtb-app (app) in us-east-1a"),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "  reuse " + cloneB), lines.end());

    // The undo of the whole record puts both back.
    Globals::aws_client_manager = std::make_shared<gatewarden::lib::aws_auth::AwsClientManager>(
        std::shared_ptr<FakeServiceClient>(&ec2, [](auto*) {}), nullptr, nullptr);
    // Works from the merged record, so subnets moved by different passes return in one go and the
    // shared copy is deleted once.
    EXPECT_TRUE(gatewarden::lib::rtbl_az_affinity::restoreAllKeepingUndone());
    for (const auto* id : {"subnet-a1", "subnet-b1", "subnet-c1", "subnet-b2"}) {
        EXPECT_EQ(net.servingRouteTable(id), "rtb-app") << id;
    }
    EXPECT_EQ(net.routeTableIds("vpc-1"),
              (std::vector<std::string>{"rtb-main", "rtb-app", "rtb-pub"}));
}

// A table left with the subnets of one zone only, that zone's copy recorded
// by an earlier pass, still gets the copy it needs to move them.
TEST_F(ZoneClone, AZoneLeftAloneOnItsTableMovesOntoItsRecordedCopy) {
    const std::string cloneB = firstPassLeavingB1();
    EXPECT_EQ(topAttributes()["completed"], false);
    // Zone a's subnet leaves the table: only subnet-b1 is left on it.
    ec2.call("ReplaceRouteTableAssociation",
             {{"AssociationId", associationOf("subnet-a1")}, {"RouteTableId", "rtb-pub"}});
    // The association was changed directly on the client and not by the command, so listings kept
    // from the first pass have to be dropped before the next one reads.
    gatewarden::aws::forget_reads(&ec2);

    log->clear();
    command().clone("vpc-1");
    EXPECT_EQ(topAttributes()["completed"], true);
    EXPECT_EQ(net.servingRouteTable("subnet-b1"), cloneB);
    EXPECT_TRUE(log->messages(logging::ERROR).empty());
    const auto lines = log->messages();
    // With one zone left, the plain rule would reuse the table for it. The recorded copy overrides
    // that, and the zone is announced as a clone.
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "- Clone rtb-app (app) into us-east-1b (corvane-app-B)"),
              lines.end());
}

// A copy that cannot carry every route of its table is not used: the zone's
// subnets stay, the copy is deleted, and the pass is incomplete.
struct LackingRoute {
    // Describes the case and also serves, with underscores for spaces, as its test name.
    const char* what;
    // A plain function pointer, so the cases are lambdas without captures; whatever they change is
    // passed in.
    void (*arrange)(FakeServiceClient& ec2, FakeEc2Network& net);
    const char* error;  // the first ERROR line of the pass
};

class ZoneCloneLackingRoute : public ZoneClone,
                              public ::testing::WithParamInterface<LackingRoute> {};

TEST_P(ZoneCloneLackingRoute, KeepsTheZoneOnItsTable) {
    const LackingRoute& c = GetParam();
    // Runs after SetUp has seeded the VPC and installed the handlers, so a case can add to the one
    // and replace the other.
    c.arrange(ec2, net);
    command().clone("vpc-1");
    EXPECT_EQ(topAttributes()["completed"], false);
    const auto errors = log->messages(logging::ERROR);
    ASSERT_FALSE(errors.empty());
    // The first ERROR gives the cause. The line about the zone's subnets staying follows it,
    // except in the case discovery cannot model, where one line says both.
    EXPECT_EQ(errors.front(), c.error);
    EXPECT_NE(std::find_if(errors.begin(), errors.end(),
                           [](const std::string& line) {
                               return line.ends_with(": the us-east-1b subnets stay on rtb-app");
                           }),
              errors.end());
    for (const auto* id : {"subnet-a1", "subnet-b1", "subnet-c1", "subnet-b2"}) {
        EXPECT_EQ(net.servingRouteTable(id), "rtb-app") << id;
    }
    // rtb-app has no copy left; the main table's zone b moved as usual.
    EXPECT_EQ(net.routeTableIds("vpc-1").size(), 4u);
    EXPECT_EQ(net.endpointRouteTables("vpce-1"), (std::vector<std::string>{"rtb-app"}));
    const Json memento = topAttributes();
    // A deleted copy leaves no record, so a later undo does not try to remove it.
    for (const auto& record : memento.at("rtbChanges")) {
        EXPECT_EQ(record.at("rtbId"), "rtb-main");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ZoneCloneLackingRoute,
    ::testing::Values(
        LackingRoute{"route discovery cannot model",
                     [](FakeServiceClient&, FakeEc2Network& net) {
                         // The target stands under a member that discovery does not know, so the
                         // route has no target to copy and is reported as going to None.
                         net.addRoute("rtb-app", {{"DestinationCidrBlock", "10.7.0.0/16"},
                                                  {"FutureGatewayId", "fgw-1"}});
                     },
                     "  **Error** route 10.7.0.0/16 to None of rtb-app cannot be copied: the "
                     "us-east-1b subnets stay on rtb-app"},
        LackingRoute{"refused route",
                     [](FakeServiceClient& ec2, FakeEc2Network& net) {
                         net.addRoute("rtb-app", {{"DestinationIpv6CidrBlock", "::/0"},
                                                  {"EgressOnlyInternetGatewayId", "eigw-1"}});
                         // The normal handler is captured by value, because the new one is called
                         // after this lambda has returned. It refuses the egress-only gateway's
                         // route and passes the rest on, so the copy fails after part of its
                         // routes exist.
                         const auto create = ec2.handler("CreateRoute");
                         ec2.on("CreateRoute", [create](const Json& params) -> Json {
                             if (params.contains("EgressOnlyInternetGatewayId")) {
                                 throw gatewarden::aws::ClientError("InvalidGatewayID.NotFound",
                                                                    "no eigw", "CreateRoute", 400);
                             }
                             return create(params);
                         });
                     },
                     "  **Error** An error occurred (InvalidGatewayID.NotFound) when calling the "
                     "CreateRoute operation: no eigw"},
        LackingRoute{"refused endpoint",
                     [](FakeServiceClient& ec2, FakeEc2Network&) {
                         // Refuses the endpoint change, so the copy would lack the prefix list
                         // route although its other routes were created.
                         ec2.fail("ModifyVpcEndpoint", "InternalError", "later");
                     },
                     "  **Error** An error occurred (InternalError) when calling the "
                     "ModifyVpcEndpoint operation: later"},
        LackingRoute{"refused propagation",
                     [](FakeServiceClient& ec2, FakeEc2Network& net) {
                         net.addLearnedRoute("vgw-1", "172.16.0.0/12");
                         net.propagate("rtb-app", "vgw-1");
                         // The route is learned, so without propagation the copy would lack it,
                         // and creating it as a static one is no substitute.
                         ec2.fail("EnableVgwRoutePropagation", "Gateway.NotAttached",
                                  "vgw-1 is not attached");
                     },
                     "  **Error** An error occurred (Gateway.NotAttached) when calling the "
                     "EnableVgwRoutePropagation operation: vgw-1 is not attached"}),
    [](const ::testing::TestParamInfo<LackingRoute>& info) {
        std::string name = info.param.what;
        // Test names in GoogleTest may not contain spaces.
        std::replace(name.begin(), name.end(), ' ', '_');
        return name;
    });

TEST_F(ZoneClone, AnErrorInOneZoneMarksThePassIncompleteAndTheOthersGoOn) {
    // A tag without a value cannot be copied into the create request.
    net.addRouteTable("rtb-bad", "vpc-1", Json::array({tag("Name", "bad"), {{"Key", "env"}}}));
    net.addRoute("rtb-bad", {{"DestinationCidrBlock", "0.0.0.0/0"}, {"NatGatewayId", "nat-2"}});
    subnet("subnet-xa", "us-east-1a", "rtb-bad");
    subnet("subnet-xb", "us-east-1b", "rtb-bad");
    command().clone("vpc-1");

    const Json memento = topAttributes();
    EXPECT_EQ(memento["completed"], false);
    // Two of the records belong to rtb-app and one to the main table; the failing table adds none.
    EXPECT_EQ(memento["rtbChanges"].size(), 3u) << "the other tables' zones are recorded";
    EXPECT_EQ(net.servingRouteTable("subnet-xb"), "rtb-bad");
    const auto lines = log->messages();
    // The failing tag stops this zone right after its announcement, before a create request or a
    // move, and this logger gets no further line.
    EXPECT_EQ(lines.back(), "- Clone rtb-bad (bad) into us-east-1b (corvane-bad-B)");
}

TEST_F(ZoneClone, DryRunSendsNoWriteAndStillLogs) {
    Globals::dry_run = true;
    gatewarden::commands::resetHistoriesForTests();
    // The history is opened again once the dry run flag is set. In this mode it holds the memento
    // in memory, and no file appears in the folder.
    MementoHistory::init(folder.string());
    command().clone("vpc-1");
    // Reads are still sent, because without them there would be no zones to announce.
    EXPECT_EQ(writeCalls(), 0u);
    const auto lines = log->messages();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.rfind("- Reuse", 0) == 0; }),
              2);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.rfind("- Clone", 0) == 0; }),
              3);
    // Nothing was copied, so there are no records, yet the pass counts as completed: a dry run did
    // not fail at anything.
    EXPECT_EQ(topAttributes(), (Json{{"rtbChanges", Json::array()}, {"completed", true}}));
    EXPECT_FALSE(fs::exists(folder / "memento.json"));
}

TEST_F(ZoneClone, ASecondPassInOneProcessSeesItsOwnGroups) {
    // A dry run leaves the VPC as it is, so both passes see the same input and any difference
    // comes from state kept in the process.
    Globals::dry_run = true;
    gatewarden::commands::resetHistoriesForTests();
    MementoHistory::init((folder / "first").string());
    command().clone("vpc-1");
    const auto first = log->messages();
    log->clear();
    // A separate folder, since the first pass left a completed memento that would end the second
    // one at once.
    MementoHistory::init((folder / "second").string());
    command().clone("vpc-1");
    // Groups left from the first pass would hold the same keys, the new table objects would then
    // get no rtb_clones, and the second log would differ.
    EXPECT_EQ(log->messages(), first);
}

TEST_F(ZoneClone, NamesOf256CharactersAreAcceptedAnd257EndTheRun) {
    // 8 for "corvane-", 246 for the name and 2 for "-B" make 256, the longest name accepted; the
    // copy must carry it uncut.
    const std::string name(246, 'n');
    net.addRouteTable("rtb-long", "vpc-1", Json::array({tag("Name", name)}));
    net.addRoute("rtb-long", {{"DestinationCidrBlock", "0.0.0.0/0"}, {"NatGatewayId", "nat-2"}});
    subnet("subnet-la", "us-east-1a", "rtb-long");
    subnet("subnet-lb", "us-east-1b", "rtb-long");
    command().clone("vpc-1");
    EXPECT_EQ(net.routeTable(net.servingRouteTable("subnet-lb"))["Tags"][0]["Value"],
              "corvane-" + name + "-B");
}

TEST_F(ZoneClone, NameOf257CharactersEndsTheRun) {
    // 8 + 247 + 2 makes 257. The table serves one zone and would need no copy, but its name is
    // checked with the others.
    net.addRouteTable("rtb-long", "vpc-1", Json::array({tag("Name", std::string(247, 'n'))}));
    net.addRoute("rtb-long", {{"DestinationCidrBlock", "0.0.0.0/0"}, {"NatGatewayId", "nat-2"}});
    subnet("subnet-la", "us-east-1a", "rtb-long");
    try {
        command().clone("vpc-1");
        ADD_FAILURE() << "the run goes on";
    } catch (const gatewarden::SystemExit& exit) {
        EXPECT_EQ(exit.status, 1);
    }
    // Names are checked while the groups are made, before any write, so the tables that could have
    // been split are untouched too and nothing goes onto the stack.
    EXPECT_EQ(writeCalls(), 0u);
    EXPECT_TRUE(MementoHistory::isEmpty());
}

// The zone groups and their table copies serve one pass only: nothing of
// them is held once it ends, however it ends.
TEST_F(ZoneClone, APassLeavesNoZoneGroupsBehind) {
    struct Case {
        const char* what;
        bool dryRun;
        // 247 ends the run while the groups are made; each case adds a table
        // to the VPC, so that one comes last.
        std::size_t nameLength;
    };
    // The order is fixed: tables pile up in the VPC, so the long name, which ends any pass that
    // meets it, has to be in the last case.
    for (const Case& c : {Case{"finished pass", false, 3}, Case{"dry run", true, 3},
                          Case{"pass that ends the run", false, 247}}) {
        SCOPED_TRACE(c.what);
        // The table is added behind the run's back: no listing kept earlier
        // may serve.
        gatewarden::aws::forget_reads(&ec2);
        Globals::dry_run = c.dryRun;
        // The ids differ from case to case: rtb-x3, rtb-d3 and rtb-x247. They also name the
        // memento folders.
        const std::string id =
            std::string("rtb-") + (c.dryRun ? "d" : "x") + std::to_string(c.nameLength);
        net.addRouteTable(id, "vpc-1", Json::array({tag("Name", std::string(c.nameLength, 'n'))}));
        net.addRoute(id, {{"DestinationCidrBlock", "0.0.0.0/0"}, {"NatGatewayId", "nat-2"}});
        subnet("subnet-" + id + "a", "us-east-1a", id);
        subnet("subnet-" + id + "b", "us-east-1b", id);
        // A completed memento from the case before would end the pass before it made a group, and
        // the check at the end would prove nothing.
        gatewarden::commands::resetHistoriesForTests();
        MementoHistory::init((folder / id).string());
        try {
            command().clone("vpc-1");
            // Reached when clone() returns; for the 247 character name that is a failure.
            EXPECT_LT(c.nameLength, 247u) << "the run goes on";
        } catch (const gatewarden::SystemExit&) {
            EXPECT_EQ(c.nameLength, 247u);
        }
        // Must hold on both ways out, the normal return and the exception.
        EXPECT_TRUE(RouteTblAzManager::getRtbAzGroup().empty());
    }
}

// What the program's own handlers never catch: the process ends right there.
struct Stopped {};

// A split, or its revert, stopped (killed) right after EC2 carried out one of
// its requests and before the answer came: all the next run finds is what
// the stopped one had stored. Each stop gets a VPC of its own.
class StoppedZoneSplit : public CloneTest {
  protected:
    struct World {
        World() { seedSplitVpc(net); }
        // Declared before the network, which keeps a reference to it, so it is built first and
        // destroyed last.
        FakeServiceClient ec2;
        FakeEc2Network net{ec2};
    };

    // The requests that are counted and can be stopped at. Reads are not in the list: stopping
    // after one changes nothing in the VPC.
    static constexpr const char* kWrites[] = {"CreateRouteTable",
                                              "CreateRoute",
                                              "ModifyVpcEndpoint",
                                              "AssociateRouteTable",
                                              "ReplaceRouteTableAssociation",
                                              "DisassociateRouteTable",
                                              "DeleteRouteTable"};

    // A fresh VPC and memento folder; the `stopAt`-th write request (from 1;
    // 0: none) ends the process once EC2 has carried it out.
    World& fresh(int stopAt) {
        // The new world must be in place before restartProcess(), which points the client manager
        // in Globals at it.
        world = std::make_unique<World>();
        fs::remove_all(folder);
        restartProcess();
        writes = 0;
        // Set after restartProcess(), which sets it to 0. The other way round no stop would
        // happen.
        this->stopAt = stopAt;
        for (const char* operation : kWrites) {
            auto carryOut = world->ec2.handler(operation);
            world->ec2.on(operation, [this, carryOut](const Json& params) {
                // The request takes effect before the stop, so the network has changed while the
                // command has not seen the reply.
                Json reply = carryOut(params);
                if (++writes == this->stopAt) {
                    // The memento file is read at this very moment. The exception unwinds through
                    // code that may still store the memento, which a killed process could not have
                    // done.
                    const fs::path file = folder / "memento.json";
                    left = fs::exists(file)
                               ? std::optional(gatewarden::files::read_file(file.string()))
                               : std::nullopt;
                    throw Stopped{};
                }
                return reply;
            });
        }
        return *world;
    }

    // The next process: the memento file as the stopped one left it, no
    // memory of it, and no stop to come.
    void restartProcess() {
        // Puts the file back as it was at the stop, undoing what was written while the exception
        // unwound; if there was no file then, there is none now. Without a planned stop the file
        // stays as it is.
        if (stopAt != 0) {
            fs::remove(folder / "memento.json");
            if (left) {
                fs::create_directories(folder);
                gatewarden::files::write_atomic((folder / "memento.json").string(), *left);
            }
        }
        stopAt = 0;
        left.reset();
        // Histories and zone groups are what a new process would not have in memory; init then
        // reads the stack from the folder.
        gatewarden::commands::resetHistoriesForTests();
        RouteTblAzManager::clear();
        MementoHistory::init(folder.string());
        Globals::aws_client_manager = std::make_shared<gatewarden::lib::aws_auth::AwsClientManager>(
            std::shared_ptr<FakeServiceClient>(&world->ec2, [](auto*) {}), nullptr, nullptr);
    }

    void split() {
        RouteTblAzCloneCmd(std::shared_ptr<FakeServiceClient>(&world->ec2, [](auto*) {
        })).clone("vpc-1");
    }

    // A revert that undoes everything, back to `original`, without an ERROR
    // line (of the revert or of what ran before it).
    void expectRevertRestores(const std::vector<std::string>& original) {
        // True means that nothing is left to undo; the stack must then be empty and the network
        // equal to its state before the split.
        EXPECT_TRUE(gatewarden::lib::rtbl_az_affinity::restoreAllKeepingUndone());
        EXPECT_EQ(tables(), original);
        EXPECT_TRUE(MementoHistory::isEmpty());
        EXPECT_EQ(log->messages(logging::ERROR), std::vector<std::string>{});
        log->clear();
    }

    // The VPC's tables free of the ids a run makes: each one's tags, routes
    // and subnets; and the tables in the gateway endpoint.
    std::vector<std::string> tables() const {
        std::vector<std::string> out;
        for (const auto& id : world->net.routeTableIds("vpc-1")) {
            const Json& table = world->net.routeTable(id);
            std::vector<std::string> subnets;
            for (const auto& association : table["Associations"]) {
                // An association without a subnet is the one that marks the main table, so it is
                // shown as "main".
                subnets.push_back(association.value("SubnetId", "main"));
            }
            // A stopped and resumed run makes its associations in another order, which must not
            // count as a difference.
            std::sort(subnets.begin(), subnets.end());
            // The table's id is left out on purpose, because a resumed run may have made its copy
            // under a different one.
            out.push_back(table["Tags"].dump() + " " + table["Routes"].dump() + " " +
                          Json(subnets).dump());
        }
        std::sort(out.begin(), out.end());
        // For the endpoint the number of tables has to do, as the copies' ids differ between runs.
        // It still shows a copy that was left in or left out.
        out.push_back(std::to_string(world->net.endpointRouteTables("vpce-1").size()) +
                      " tables in vpce-1");
        return out;
    }

    std::unique_ptr<World> world;
    // Counts the writes of a world across the operations together, so one number names a point in
    // the whole run.
    int writes = 0;
    int stopAt = 0;
    // Content of the memento file at the stop; empty if there was no file.
    std::optional<std::string> left;
};

TEST_F(StoppedZoneSplit, ARunStoppedAtAnyRequestIsFinishedByTheNextOrUndoneByTheRevert) {
    // An undisturbed run gives the two states to compare with, before and after the split, and the
    // number of writes to stop at.
    fresh(0);
    const auto original = tables();
    split();
    const auto finished = tables();
    const int splitWrites = writes;
    ASSERT_NE(finished, original);
    // Guards the loop below: with few or no counted writes it would pass without testing much.
    ASSERT_GE(splitWrites, 10);

    for (int stop = 1; stop <= splitWrites; ++stop) {
        SCOPED_TRACE("split stopped at write " + std::to_string(stop));
        fresh(stop);
        // Stopped is not one of the program's error types, so it must come through clone() and not
        // be logged as a failed zone.
        EXPECT_THROW(split(), Stopped);
        restartProcess();
        split();
        // The resumed run has to end in the same network as the undisturbed one: no copy left
        // over, no subnet forgotten, no table twice in the endpoint.
        EXPECT_EQ(tables(), finished);
        EXPECT_EQ(MementoHistory::read_last()->toDict()["completed"], true);
        expectRevertRestores(original);

        // Reverted straight after the stop.
        fresh(stop);
        // The same stop again in a new world, this time with no second split, so the revert meets
        // the half-made copy itself.
        EXPECT_THROW(split(), Stopped);
        restartProcess();
        expectRevertRestores(original);
    }
}

TEST_F(StoppedZoneSplit, ARevertStoppedAtAnyRequestIsFinishedByTheNext) {
    fresh(0);
    const auto original = tables();
    split();
    // The split's writes are not of interest here; the count starts over so that it measures the
    // revert alone.
    writes = 0;
    EXPECT_TRUE(gatewarden::lib::rtbl_az_affinity::restoreAllKeepingUndone());
    const int revertWrites = writes;
    ASSERT_GE(revertWrites, 8);

    for (int stop = 1; stop <= revertWrites; ++stop) {
        SCOPED_TRACE("revert stopped at write " + std::to_string(stop));
        fresh(0);
        split();
        writes = 0;
        // Set after the split has run, so the stop falls into the revert. The count starts at 0 as
        // well, so stop 1 is the revert's first write.
        stopAt = stop;
        EXPECT_THROW(gatewarden::lib::rtbl_az_affinity::restoreAllKeepingUndone(), Stopped);
        restartProcess();
        // The second revert meets steps that EC2 carried out but the stopped one did not record.
        // They count as done, without an ERROR line.
        expectRevertRestores(original);
    }
}

// A copy whose creation failed without AWS's answer (the connection lost)
// may exist: its record waits under the client token, and the next pass
// finds the table by it and deletes it before making the zone's copy. A
// token EC2 refuses made nothing: its record goes.
TEST_F(StoppedZoneSplit, ACopyOfUnknownFateIsFoundByItsToken) {
    fresh(0);
    const auto original = tables();
    split();
    const auto finished = tables();

    fresh(0);
    auto& ec2 = world->ec2;
    const auto create = ec2.handler("CreateRouteTable");
    // The table is made and the answer is then lost. The error is a general one and not a
    // ClientError, so the command cannot take it for a refusal.
    ec2.on("CreateRouteTable", [&](const Json& params) -> Json {
        create(params);
        throw gatewarden::Error("connection reset by peer");
    });
    split();
    Json changes = MementoHistory::read_last()->toDict()["rtbChanges"];
    ASSERT_EQ(changes.size(), 3u);
    for (const auto& record : changes) {
        // The record keeps the request that was sent, and it has no cloneRtbId because no answer
        // ever named one.
        EXPECT_TRUE(record.contains("pendingCopy")) << record.dump();
        EXPECT_FALSE(record.contains("cloneRtbId")) << record.dump();
    }
    // Three tables of the VPC and three copies whose ids the command never received.
    EXPECT_EQ(world->net.routeTableIds("vpc-1").size(), 6u) << "three copies nobody knows";

    ec2.on("CreateRouteTable", create);
    // No stop was planned, so the memento file stays as it is and the new process learns of the
    // pending copies from there.
    restartProcess();
    log->clear();
    split();
    // Equal to the undisturbed result, so the unknown copies were not left beside the new ones.
    EXPECT_EQ(tables(), finished);
    EXPECT_EQ(log->messages(logging::ERROR), std::vector<std::string>{});
    EXPECT_TRUE(gatewarden::lib::rtbl_az_affinity::restoreAllKeepingUndone());
    EXPECT_EQ(tables(), original);

    // Refused under its token (here: other tags), a pending copy made nothing.
    Json pending = changes[0];
    // Changes the stored tags and keeps the token. EC2 refuses a token that comes back with other
    // parameters, which is the answer this part needs.
    pending["pendingCopy"][gatewarden::aws::creation_tagging_member()][0]["Tags"] =
        Json::array({tag("Name", "other")});
    MementoHistory::append(RouteTblAzCloneMemento(Json::array({pending}), false));
    log->clear();
    EXPECT_TRUE(gatewarden::lib::rtbl_az_affinity::restoreAllKeepingUndone());
    EXPECT_EQ(tables(), original);
    // The refusal is a WARNING and not an ERROR, and the revert still reports success: with no
    // table made there is nothing to undo.
    ASSERT_EQ(log->messages(logging::WARNING).size(), 1u);
    EXPECT_NE(log->messages(logging::WARNING)[0].find("IdempotentParameterMismatch"),
              std::string::npos);
}

class ZoneUndo : public CloneTest {
  protected:
    // The client's answers come from the tests here; no VPC is seeded.
    RouteTblAzCloneCmd command() {
        return RouteTblAzCloneCmd(std::shared_ptr<FakeServiceClient>(&ec2, [](auto*) {}));
    }
};

TEST_F(ZoneUndo, EmptyRecordsGiveTheBannerOnly) {
    LogCapture banner("gatewarden.lib.utillib");
    command().restore(Json::array());
    EXPECT_TRUE(ec2.calls().empty());
    EXPECT_TRUE(log->entries().empty());
    const auto lines = banner.messages();
    // The banner is seven lines long with the command's name in the middle, and it goes to another
    // logger than the undo's own lines.
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[3], "RouteTblAzCloneCmd");
}

// Failures are ERROR lines and what they left is returned, to be kept; an id
// EC2 no longer knows counts as undone.
TEST_F(ZoneUndo, RecordsInOrderFailuresAreErrorsAndWhatIsLeftIsReturned) {
    // Four records, each for another outcome: one with failures at several steps, one without its
    // table's id, one without its copy's id, and one whose copy EC2 no longer knows.
    const Json changes = Json::array({
        {{"rtbId", "rtb-1"},
         {"cloneRtbId", "rtb-c1"},
         {"associations",
          Json::array({{{"assocId", "a-1"}, {"subnetId", "s-1"}, {"explicit", true}},
                       {{"assocId", "a-2"}, {"subnetId", "s-2"}, {"explicit", false}},
                       {{"assocId", "a-gone"}, {"subnetId", "s-3"}, {"explicit", true}}})},
         {"vpcEndpointIds", Json::array({"vpce-1", "vpce-2"})},
         {"az", "us-east-1b"}},
        {{"cloneRtbId", "rtb-c2"}, {"associations", Json::array()}},
        {{"rtbId", "rtb-3"}, {"associations", Json::array()}},
        {{"rtbId", "rtb-4"}, {"cloneRtbId", "rtb-gone"}, {"associations", Json::array()}},
    });
    // Two kinds of failure for the same request: an unknown association, which leaves nothing to
    // undo, and an internal error, which must be kept for another try.
    ec2.on("ReplaceRouteTableAssociation", [](const Json& params) -> Json {
        if (params["AssociationId"] == "a-gone") {
            throw gatewarden::aws::ClientError("InvalidAssociationID.NotFound", "gone",
                                               "ReplaceRouteTableAssociation", 400);
        }
        throw gatewarden::aws::ClientError("InternalError", "later", "ReplaceRouteTableAssociation",
                                           500);
    });
    ec2.fail("DisassociateRouteTable", "RequestLimitExceeded", "slow down", 503);
    ec2.on("ModifyVpcEndpoint", [](const Json& params) -> Json {
        if (params["VpcEndpointId"] == "vpce-2") {
            throw gatewarden::aws::ClientError("InternalError", "busy", "ModifyVpcEndpoint", 500);
        }
        return {{"Return", true}};
    });
    ec2.on("DeleteRouteTable", [](const Json& params) -> Json {
        if (params["RouteTableId"] == "rtb-c1") {
            throw gatewarden::aws::ClientError("DependencyViolation", "in use", "DeleteRouteTable",
                                               400);
        }
        if (params["RouteTableId"] == "rtb-gone") {
            throw gatewarden::aws::ClientError("InvalidRouteTableID.NotFound", "no table",
                                               "DeleteRouteTable", 400);
        }
        return Json::object();
    });
    const Json kept = command().restore(changes);

    std::vector<std::string> operations;
    for (const auto& call : ec2.calls()) {
        operations.push_back(call.operation + " " + call.params.dump());
    }
    // A failed step does not stop those after it: deleting rtb-c1 is tried although its subnets
    // did not move. An explicit subnet is put back by a replacement, an implicit one by dropping
    // its association. The third record sends nothing.
    EXPECT_EQ(
        operations,
        (std::vector<std::string>{
            R"(ReplaceRouteTableAssociation {"RouteTableId":"rtb-1","AssociationId":"a-1"})",
            R"(DisassociateRouteTable {"AssociationId":"a-2"})",
            R"(ReplaceRouteTableAssociation {"RouteTableId":"rtb-1","AssociationId":"a-gone"})",
            R"(ModifyVpcEndpoint {"VpcEndpointId":"vpce-1","RemoveRouteTableIds":["rtb-c1"]})",
            R"(ModifyVpcEndpoint {"VpcEndpointId":"vpce-2","RemoveRouteTableIds":["rtb-c1"]})",
            R"(DeleteRouteTable {"RouteTableId":"rtb-c1"})",
            R"(DeleteRouteTable {"RouteTableId":"rtb-c2"})",
            R"(DeleteRouteTable {"RouteTableId":"rtb-gone"})",
        }));
    // The ids EC2 no longer knows, a-gone and rtb-gone, are missing here; they appear as alerts
    // further down. For the endpoint EC2's own message is the ERROR line.
    EXPECT_EQ(log->messages(logging::ERROR),
              (std::vector<std::string>{
                  "  **Error** s-1 not re-associated to rtb-1",
                  "  **Error** s-2 not re-associated implicitly to main rtb-1",
                  "  **Error** An error occurred (InternalError) when calling the "
                  "ModifyVpcEndpoint operation: busy",
                  "  **Error** clone rtb-c1 of rtb-1 not deleted",
                  "  **Error** clone None of rtb-3 not deleted",
              }));
    std::vector<std::string> alerts;
    for (const auto& entry : log->entries()) {
        if (entry.level == logging::WARNING) {
            alerts.push_back(entry.message);
        }
    }
    // The single operations write an alert for each failure, harmless or not; it is the restore
    // that decides which of them become errors.
    EXPECT_EQ(alerts,
              (std::vector<std::string>{
                  "  **Alert** An error occurred (InternalError) when calling the "
                  "ReplaceRouteTableAssociation operation: later",
                  "  **Alert** An error occurred (RequestLimitExceeded) when calling the "
                  "DisassociateRouteTable operation: slow down",
                  "  **Alert** An error occurred (InvalidAssociationID.NotFound) when calling the "
                  "ReplaceRouteTableAssociation operation: gone",
                  "  **Alert** An error occurred (DependencyViolation) when calling the "
                  "DeleteRouteTable operation: in use",
                  "  **Alert** 'cloneRtbId'",
                  "  **Alert** An error occurred (InvalidRouteTableID.NotFound) when calling the "
                  "DeleteRouteTable operation: no table",
              }));
    // What is left of the first record; the one without its copy's id
    // cannot be undone and is not kept.
    EXPECT_EQ(kept, Json::array({{{"rtbId", "rtb-1"},
                                  {"cloneRtbId", "rtb-c1"},
                                  {"associations", Json::array({changes[0]["associations"][0],
                                                                changes[0]["associations"][1]})},
                                  {"vpcEndpointIds", Json::array({"vpce-2"})},
                                  {"az", "us-east-1b"}}}));
}

// A revert that could not undo everything keeps the rest on the stack,
// marked incomplete, and a later one finishes it.
TEST_F(ZoneUndo, WhatARevertCouldNotUndoStaysOnTheStackForTheNext) {
    FakeEc2Network net(ec2);
    net.addVpc("vpc-1", "10.0.0.0/16");
    net.addRouteTable("rtb-1", "vpc-1", Json::array(), true);
    net.addRouteTable("rtb-c1", "vpc-1");
    net.addSubnet("s-1", "vpc-1", "10.0.1.0/24", "us-east-1b");
    // The subnet sits on the copy through this association, which is how a split leaves a formerly
    // implicit subnet.
    const std::string assocId = net.associate("rtb-c1", "s-1");
    const Json record = {
        {"rtbId", "rtb-1"},
        {"cloneRtbId", "rtb-c1"},
        {"associations",
         Json::array({{{"assocId", assocId}, {"subnetId", "s-1"}, {"explicit", false}}})},
        {"az", "us-east-1b"}};
    const Json step = gatewarden::commands::stepIdentity("zone split");
    // Stored with the flag that isCmdBegin() reads and with a step identity, both of which must
    // survive the failed revert below.
    MementoHistory::append(RouteTblAzCloneMemento(Json::array({record}), true), true, step);
    Globals::aws_client_manager = std::make_shared<gatewarden::lib::aws_auth::AwsClientManager>(
        std::shared_ptr<FakeServiceClient>(&ec2, [](auto*) {}), nullptr, nullptr);

    // Kept so that the request can work again for the last part of the test.
    const auto disassociate = ec2.handler("DisassociateRouteTable");
    ec2.fail("DisassociateRouteTable", "InternalError", "later", 500);
    EXPECT_FALSE(gatewarden::lib::rtbl_az_affinity::restoreAllKeepingUndone());
    EXPECT_TRUE(MementoHistory::isCmdBegin()) << "kept as it lay";
    EXPECT_EQ(MementoHistory::get_memento().next().value()["step"], step);
    // The record is the same, but the completed flag has turned false, so a later split does not
    // take the work for done.
    EXPECT_EQ(MementoHistory::read_last()->toDict(),
              (Json{{"rtbChanges", Json::array({record})}, {"completed", false}}));
    EXPECT_TRUE(net.hasRouteTable("rtb-c1"));

    // A restore that raises goes back too, and its error reaches the caller.
    MementoHistory::append(RouteTblAzCloneMemento(Json::array({{{"rtbId", "rtb-9"}}}), true));
    // The record has no associations at all. That raises, unlike a missing cloneRtbId, which is
    // reported in the log.
    EXPECT_THROW(gatewarden::lib::rtbl_az_affinity::restoreAllKeepingUndone(),
                 gatewarden::KeyError);
    // Popping the faulty entry uncovers the one from the first part again, which the final revert
    // then finishes.
    EXPECT_EQ(MementoHistory::pop()->toDict()["rtbChanges"][0]["rtbId"], "rtb-9");

    ec2.on("DisassociateRouteTable", disassociate);
    EXPECT_TRUE(gatewarden::lib::rtbl_az_affinity::restoreAllKeepingUndone());
    EXPECT_TRUE(MementoHistory::isEmpty());
    EXPECT_FALSE(net.hasRouteTable("rtb-c1"));
    // With its association gone the subnet falls back to the main table, where it was before the
    // split.
    EXPECT_EQ(net.servingRouteTable("s-1"), "rtb-1");
}

TEST_F(ZoneUndo, DryRunLogsEveryStepAndCallsNothing) {
    Globals::dry_run = true;
    command().restore(Json::array(
        {{{"rtbId", "rtb-1"},
          {"cloneRtbId", "rtb-c1"},
          {"associations",
           Json::array({{{"assocId", "a-1"}, {"subnetId", "s-1"}, {"explicit", true}}})}}}));
    EXPECT_TRUE(ec2.calls().empty());
    // The same lines as in a real undo, so a dry run shows what would be done; a step not carried
    // out is not reported as failed.
    EXPECT_EQ(log->messages(),
              (std::vector<std::string>{"  re-associate s-1 to rtb-1", "  delete clone rtb-c1"}));
}

TEST_F(ZoneUndo, MementoFormAndRegistration) {
    const Json changes = Json::array(
        {{{"rtbId", "rtb-1"}, {"cloneRtbId", "rtb-c1"}, {"associations", Json::array()}}});
    const RouteTblAzCloneMemento memento(changes, false);
    // The text fixes the stored form and the order of its members.
    EXPECT_EQ(memento.toDict().dump(),
              R"({"rtbChanges":[{"rtbId":"rtb-1","cloneRtbId":"rtb-c1","associations":[]}],)"
              R"("completed":false})");
    // The registration under this name is what lets a stored memento be turned back into an object
    // of the right class.
    ASSERT_EQ(Memento::class_map().count("RouteTblAzCloneMemento"), 1u);
    auto rebuilt = Memento::rebuild("RouteTblAzCloneMemento", memento.toDict());
    EXPECT_EQ(rebuilt->toDict(), memento.toDict());
    // The "completed" member is required; a stored entry without it is an error and does not
    // default to either value.
    EXPECT_THROW(Memento::rebuild("RouteTblAzCloneMemento", {{"rtbChanges", Json::array()}}),
                 gatewarden::KeyError);

    Globals::aws_client_manager = std::make_shared<gatewarden::lib::aws_auth::AwsClientManager>(
        std::shared_ptr<FakeServiceClient>(&ec2, [](auto*) {}), nullptr, nullptr);
    EXPECT_TRUE(rebuilt->restore().is_null());
    // The rebuilt memento works like the original: its one record has no subnets, so deleting the
    // copy is the one request of that kind.
    EXPECT_EQ(ec2.calls("DeleteRouteTable").size(), 1u);
}

}  // namespace
