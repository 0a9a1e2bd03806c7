// The option-driven road as a whole, in-process: the strict parse's values go
// in, a stateful EC2 stand-in and a controller stand-in answer, and a
// scripted terminal answers the prompts.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include "base/errors.hpp"
#include "core/Globals.hpp"
#include "test_legacy_fixture.hpp"

namespace {

using namespace legacy_test;

// A controller reply is printed in Python notation, with single quotes and a capital True, not as
// JSON. The first test expects this line once after each of the eight controller changes, from the
// detach to the network domain.
const std::string kReplyLine = "{'return': True, 'results': 'done'}";
// These lines carry no console() wrapping, unlike the rest of the expected output, so they are
// compared bare. The question itself, "Enter a value: ", is not among them: it goes through the
// terminal and is checked in terminal.prompts.
const std::vector<std::string> kPrompt = {
    "", "    Do you want to attach the spoke gateway to the transit gateway?",
    "    This will reprogram VPC route tables to direct traffic to the spoke gateway.",
    "    Only 'yes' will be accepted to confirm.", "    "};

// Runs the default road from end to end and pins its output, AWS state, controller requests and
// backups. No answers are passed to run(), yet the VPC is reprogrammed, so the check depends on
// the fixture's default script confirming with yes.
TEST_F(LegacyRoad, ReplacesTheSpokeGatewayAndReprogramsTheVpcAfterConfirmation) {
    addGateways(2);
    // The road does not read the dry-run setting: everything is changed.
    gatewarden::core::Globals::dry_run = true;
    ASSERT_EQ(run({"--dry_run"}), 0) << out.str();

    const std::string temp1 = "nat-11";
    const std::string temp2 = "nat-13";
    // The order is what is being tested, since the whole output is compared line by line. The
    // temporary gateways are awaited before a route moves to them, each table is saved before it
    // is updated, and the gateways are backed up before they are deleted or detached. A new
    // message anywhere in the road has to be added here at its place.
    std::vector<std::string> expected = {
        console("Single IP SNAT"),
        console("Spoke gateway to detach spoke-old"),
        console("Transit gateway to detach from transit-old"),
        console("Creating NAT gateway " + temp1 + " using eipalloc-10 with IP 203.0.113.1"),
        console("Creating NAT gateway " + temp2 + " using eipalloc-12 with IP 203.0.113.2"),
        console("Waiting for NAT gateways " + temp1 + " & " + temp2 + " to be available"),
        console("Backup directory " + backup("rt") + " doesn't exist, creating."),
        console("Saving route table to " + backup("rt/" + tables[0] + ".txt")),
        console("Updating route to 0.0.0.0/0 via " + temp1 + " in " + tables[0]),
        console("Saving route table to " + backup("rt/" + tables[1] + ".txt")),
        console("Updating route to 0.0.0.0/0 via " + temp2 + " in " + tables[1]),
        console("Backing up NAT gateway information for " + ngws[0]),
        console("Backup directory " + backup("ngw/") + " doesn't exist, creating."),
        console("Saving NAT gateway backup to " + backup("ngw/" + ngws[0] + ".txt")),
        console("Backing up NAT gateway information for " + ngws[1]),
        console("Saving NAT gateway backup to " + backup("ngw/" + ngws[1] + ".txt")),
        console("Deleting existing NAT gateway " + ngws[0]),
        console("Deleting existing NAT gateway " + ngws[1]),
        console("Saving EIPs ['198.51.100.1', '198.51.100.2']"),
        console("Backing up spoke gateway information"),
        console("Backup directory " + backup("gw/") + " doesn't exist, creating."),
        console("Saving spoke gateway backup to " + backup("gw/spoke-old.txt")),
        console("Saving spoke HA gateway backup to " + backup("gw/spoke-old-hagw.txt")),
        console("Detaching spoke gateway spoke-old from transit gateway transit-old"),
        console(kReplyLine),
        console("Disabling HA on spoke gateway spoke-old"),
        console(kReplyLine),
        console("Deleting existing spoke gateway spoke-old"),
        console(kReplyLine),
        console("Deploying new spoke gateway spoke-old"),
        console(kReplyLine),
        console("Enabling HA on spoke gateway spoke-old"),
        console(kReplyLine),
        console("Enabling Single IP SNAT on spoke gateway spoke-old"),
        console(kReplyLine)};
    // The prompt sits between the two halves of the expected output: the NAT and spoke gateways
    // are already replaced when the question comes, and the answer decides about the private route
    // table and the attachments.
    expected.insert(expected.end(), kPrompt.begin(), kPrompt.end());
    expected.insert(
        expected.end(),
        {console("Saving route table to " + backup("rt/" + private_table + ".txt")),
         console("Deleting route to 10.0.0.0/8 in " + private_table),
         console("Disabling route propagation for vgw-1 in " + private_table),
         console("Attaching spoke gateway spoke-old to transit gateway transit-old"),
         console(kReplyLine), console("Attaching spoke spoke-old to network domain blue"),
         console(kReplyLine)});
    EXPECT_EQ(printed(), expected);

    // AWS: the routes ride on the temporary gateways, the old ones are gone
    // with their addresses kept, the private route and the propagation too.
    EXPECT_EQ(opened, (std::vector<std::string>{"prof@us-east-1"}));
    EXPECT_EQ(ec2->routeTarget(tables[0], "0.0.0.0/0"), temp1);
    EXPECT_EQ(ec2->routeTarget(tables[1], "0.0.0.0/0"), temp2);
    EXPECT_EQ(ec2->natGatewaysIn("deleted"), ngws);
    EXPECT_EQ(ec2->natGatewaysIn("available"), (std::vector<std::string>{temp1, temp2}));
    EXPECT_EQ(ec2->natGateway(temp1).at("Tags"),
              Json::array({{{"Key", "Name"}, {"Value", "temp-gw1"}}}));
    EXPECT_EQ(ec2->natGateway(temp2).at("SubnetId"), subnets[1]);
    EXPECT_EQ(ec2->natGateway(temp2).at("Tags"),
              Json::array({{{"Key", "Name"}, {"Value", "temp-gw2"}}}));
    EXPECT_EQ(ec2->routeTarget(private_table, "10.0.0.0/8"), "");
    EXPECT_EQ(ec2->calls("DeleteRoute").back().params.at("DestinationCidrBlock"), "10.0.0.0/8");
    // The propagated block is not deleted: it went with the propagation.
    EXPECT_EQ(ec2->calls("DeleteRoute").size(), 1U);
    EXPECT_EQ(ec2->routeTarget(private_table, "172.16.0.0/12"), "");
    EXPECT_EQ(created("DisableVgwRoutePropagation", "GatewayId"),
              (std::vector<std::string>{"vgw-1"}));
    EXPECT_TRUE(ec2->calls("ReleaseAddress").empty());
    // The single wait is for the temporary gateways, before the routes move. On this road the
    // deletion of the old ones is not waited for; GreenfieldWaitsForTheDeletion covers the case
    // where it is.
    ASSERT_EQ(ec2->waits().size(), 1U);
    EXPECT_EQ(ec2->waits()[0].waiter, "nat_gateway_available");
    EXPECT_EQ(ec2->waits()[0].params, (Json{{"NatGatewayIds", {temp1, temp2}}}));
    EXPECT_EQ(ec2->calls("DescribeRouteTables")[0].params,
              (Json{{"Filters", Json::array({{{"Name", "vpc-id"}, {"Values", {"vpc-1"}}}})}}));
    // Index 3 picks the fourth lookup of the run, which asks for the first old gateway by id and
    // still demands the state "available". One more DescribeNatGateways call earlier in the road
    // would move it.
    EXPECT_EQ(ec2->calls("DescribeNatGateways")[3].params,
              (Json{{"Filters", Json::array({{{"Name", "nat-gateway-id"}, {"Values", {ngws[0]}}},
                                             {{"Name", "state"}, {"Values", {"available"}}}})}}));

    // The controller: one login, then every action with the session.
    EXPECT_EQ(
        controller->actions(),
        (std::vector<std::string>{
            "login", "list_spoke_gws", "get_gateway_info", "get_gateway_info", "get_gateway_info",
            "get_gateway_info", "detach_spoke_from_transit_gw", "disable_spoke_ha",
            "delete_container", "create_spoke_gw", "enable_spoke_ha", "enable_snat",
            "attach_spoke_to_transit_gw", "associate_attachment_to_multi_cloud_security_domain"}));
    // The login is left out because it is what yields the session id cid-1. The later requests
    // carry the user name and password as well as that id.
    for (const auto& request : controller->journal()) {
        if (request.action != "login") {
            EXPECT_EQ(request.field("CID"), "cid-1");
            EXPECT_EQ(request.field("username"), "admin");
            EXPECT_EQ(request.field("password"), "Pa55-word");
        }
    }
    // Fields is an ordered list of pairs, so the order of the form fields is checked too; other
    // tests pick public_subnet by its position. The address freed by the first NAT gateway goes to
    // the spoke gateway, that of the second to the HA gateway.
    EXPECT_EQ(own_fields("create_spoke_gw"), (Fields{{"account_name", "acct"},
                                                     {"gw_name", "spoke-old"},
                                                     {"gw_size", "t3.small"},
                                                     {"public_subnet", "10.0.1.0/24"},
                                                     {"vpc_id", "vpc-1"},
                                                     {"region", "us-east-1"},
                                                     {"reuse_eip", "on"},
                                                     {"eip", "198.51.100.1"},
                                                     {"cloud_type", "1"},
                                                     {"turbo_mode", "off"}}));
    EXPECT_EQ(own_fields("enable_spoke_ha"), (Fields{{"account_name", "acct"},
                                                     {"gw_name", "spoke-old"},
                                                     {"public_subnet", "10.0.2.0/24"},
                                                     {"eip", "198.51.100.2"}}));
    // One entry means the confirmation was the sole question: the password came as an option. The
    // "line: " prefix tells this kind of prompt from the "password: " kind seen further down.
    EXPECT_EQ(terminal.prompts, (std::vector<std::string>{"line: Enter a value: "}));
    EXPECT_EQ(out.str().find("Pa55-word"), std::string::npos);

    // The backups hold what was there before the changes.
    EXPECT_EQ(Json::parse(file("backups/vpc-1/gw/spoke-old.txt")), records["spoke-old"]);
    // The gateway is deleted by now, so "available" in the file shows that the backup was written
    // before the deletion.
    EXPECT_EQ(Json::parse(file("backups/vpc-1/ngw/" + ngws[1] + ".txt")).at("State"), "available");
    // This relies on the default route being the last one in the table. The saved copy still names
    // the old gateway, while the live table already points to temp1.
    EXPECT_EQ(Json::parse(file("backups/vpc-1/rt/" + tables[0] + ".txt"))
                  .at("Routes")
                  .back()
                  .at("NatGatewayId"),
              ngws[0]);
}

// A refused command line and an accepted one both return 0 here, so the return value cannot tell
// them apart. The cases are told apart by the output, the controller's journal and the prompts.
TEST_F(LegacyRoad, GreenfieldCommandLinesAreCheckedBeforeAnythingElse) {
    const std::string requires_five =
        "Specifying --greenfield requires --account-name, --spoke-gw-name, --spoke-gw-size, "
        "--public-subnet and --ha-public-subnet";
    const std::string requires_transit =
        "Specifying --greenfield and --network-domain requires --transit-gw";
    // Options and values alternate in one flat list, which is why the helper below walks it in
    // steps of two. A flag without a value would break that pairing.
    const std::vector<std::string> five = {
        "--account-name",     "acct",       "--spoke-gw-name", "spoke-new",
        "--spoke-gw-size",    "t3.small",   "--public-subnet", "10.0.1.0/24",
        "--ha-public-subnet", "10.0.2.0/24"};
    // Drops one option together with its value: without("--account-name") gives --greenfield
    // followed by the other four pairs.
    auto without = [&five](const std::string& option) {
        std::vector<std::string> args = {"--greenfield"};
        for (std::size_t i = 0; i < five.size(); i += 2) {
            if (five[i] != option) {
                args.insert(args.end(), {five[i], five[i + 1]});
            }
        }
        return args;
    };
    // The extra options follow the five required ones, so an option given again, such as
    // --account-name with an empty value, stands last on the command line.
    auto with = [&five](std::vector<std::string> more) {
        std::vector<std::string> args = {"--greenfield"};
        args.insert(args.end(), five.begin(), five.end());
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> refusal;  // nothing: the check passes
    };
    // The two refusals have separate conditions. A missing required option gives the first message
    // whatever else is set; a non-empty network domain with no transit gateway, or with an empty
    // one, gives the second.
    const std::vector<Case> cases = {
        {without("--account-name"), requires_five},
        {without("--ha-public-subnet"), requires_five},
        {without("--spoke-gw-size"), requires_five},
        {with({"--network-domain", "blue"}), requires_transit},
        {with({"--network-domain", "blue", "--transit-gw", ""}), requires_transit},
        // Given empty counts as given; an empty domain asks for nothing.
        {with({"--account-name", ""}), std::nullopt},
        {with({"--network-domain", ""}), std::nullopt},
        {with({"--network-domain", "blue", "--transit-gw", "transit-1"}), std::nullopt},
        // Without --greenfield none of these is needed.
        {{"--network-domain", "blue"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        controller->clear();
        out.str("");
        // Without a password option: a refusal comes before the prompt.
        EXPECT_EQ(run(c.args, {"Pa55-word"}, false), 0);
        if (c.refusal) {
            // The refusal is the entire output and has no console() wrapping, so not even the line
            // that announces the SNAT mode may come before it.
            EXPECT_EQ(out.str(), *c.refusal + "\n");
            EXPECT_TRUE(controller->journal().empty());
            EXPECT_TRUE(terminal.prompts.empty());
        } else {
            EXPECT_FALSE(controller->journal().empty());
            EXPECT_FALSE(terminal.prompts.empty());
        }
        // The prompts have to be emptied between cases, because an accepted case leaves its
        // password prompt behind and a refused one expects none.
        terminal.prompts.clear();
    }
    // This holds for the accepted cases too: no NAT gateway was added, so they end at the lookup
    // without allocating an address.
    EXPECT_TRUE(ec2->calls("AllocateAddress").empty());
}

// An empty password option counts as not given and leads to the prompt. In the third case the
// option is present, so the scripted answer stays unused.
TEST_F(LegacyRoad, PasswordIsPromptedForWhenNotGivenOrEmpty) {
    struct Case {
        std::vector<std::string> args;
        bool with_password_option;
        bool prompted;
    };
    const std::vector<Case> cases = {
        {{}, false, true},
        {{"--controller-password", ""}, false, true},
        {{}, true, false},
    };
    for (const auto& c : cases) {
        controller->clear();
        terminal.prompts.clear();
        out.str("");
        // No NAT gateway: the road ends after the login and the lookup.
        EXPECT_EQ(run(c.args, {"Pa55-word"}, c.with_password_option), 0);
        EXPECT_EQ(terminal.prompts,
                  c.prompted
                      ? std::vector<std::string>{"password: Enter Corvane Controller Password: "}
                      : std::vector<std::string>{});
        ASSERT_FALSE(controller->journal().empty());
        // The form is compared whole, which also shows that the login carries no CID field, unlike
        // the requests that follow it.
        EXPECT_EQ(controller->journal()[0].form,
                  (Fields{{"action", "login"}, {"username", "admin"}, {"password", "Pa55-word"}}));
        EXPECT_EQ(controller->journal()[0].path, "/v1/api");
        EXPECT_EQ(printed().back(), console("No available NAT gateways found in vpc-1"));
        EXPECT_EQ(out.str().find("Pa55-word"), std::string::npos);
    }
    // The input ends before a password: an error, and nobody is asked.
    controller->clear();
    EXPECT_THROW(run({}, {}, false), gatewarden::ValueError);
    EXPECT_TRUE(controller->journal().empty());
}

// Two usable gateways are in place, so nothing but the refused login can stop the road. It still
// returns 0, the controller's reason is not printed, and no EC2 session is opened.
TEST_F(LegacyRoad, FailedLoginEndsTheRoadBeforeAnyOtherRequest) {
    controller->on("login", Json{{"return", false}, {"reason", "Invalid username or password."}});
    addGateways(2);
    EXPECT_EQ(run({}), 0);
    EXPECT_EQ(printed(), (std::vector<std::string>{console("Login failed")}));
    EXPECT_EQ(controller->actions(), (std::vector<std::string>{"login"}));
    EXPECT_TRUE(opened.empty());
}

TEST_F(LegacyRoad, FewerThanTwoAvailableGatewaysChangeNothing) {
    struct Case {
        int gateways;
        std::vector<std::string> extra;
    };
    // In the last case two gateways exist, but the tag filter Env:staging matches neither, so the
    // result is the same as with none. A single gateway is also too few, because the road needs
    // one for the spoke and one for its HA gateway.
    const std::vector<Case> cases = {{0, {}}, {1, {}}, {2, {"--ngw-tag", "Env:staging"}}};
    for (const auto& c : cases) {
        addGateways(c.gateways);
        EXPECT_EQ(run(c.extra), 0);
        EXPECT_EQ(printed().back(), console("No available NAT gateways found in vpc-1"));
        // One read and nothing else: the number of gateways is checked before an address is
        // allocated or a backup directory is made.
        EXPECT_EQ(operations(), (std::vector<std::string>{"DescribeNatGateways"}));
        EXPECT_FALSE(std::filesystem::exists(backups()));
        // Each round needs a fresh state, since addGateways() would otherwise build on the
        // gateways of the round before.
        restart();
    }
}

// However many gateways the VPC has, two temporary ones replace them. The second table goes to the
// second temporary gateway and the others go to the first.
TEST_F(LegacyRoad, GatewaysAfterTheSecondHandTheirRoutesToTheFirstTemporaryGateway) {
    for (const int count : {3, 4, 5}) {
        SCOPED_TRACE(count);
        addGateways(count);
        ASSERT_EQ(run({}), 0) << out.str();
        // The old gateways are deleted by this point, so what is still available is the temporary
        // pair, in the order of creation.
        const auto available = ec2->natGatewaysIn("available");
        ASSERT_EQ(available.size(), 2U);
        for (int i = 0; i < count; ++i) {
            // With five gateways, tables 0, 2, 3 and 4 end on available[0] and table 1 on
            // available[1].
            EXPECT_EQ(ec2->routeTarget(tables[i], "0.0.0.0/0"), available[i == 1 ? 1 : 0]) << i;
        }
        // Only the first two are backed up; all are deleted, in list order.
        std::vector<std::string> backed_up;
        for (const auto& entry : std::filesystem::directory_iterator(backup("ngw"))) {
            backed_up.push_back(entry.path().stem().string());
        }
        // A directory is listed in no fixed order, so the names are sorted before the comparison.
        // That also relies on ngws[0] sorting before ngws[1] as text.
        std::sort(backed_up.begin(), backed_up.end());
        EXPECT_EQ(backed_up, (std::vector<std::string>{ngws[0], ngws[1]}));
        EXPECT_EQ(created("DeleteNatGateway", "NatGatewayId"), ngws);
        std::string eips = "['198.51.100.1'";
        for (int i = 1; i < count; ++i) {
            eips += ", '198.51.100." + std::to_string(i + 1) + "'";
        }
        EXPECT_NE(out.str().find(console("Saving EIPs " + eips + "]")), std::string::npos);
        restart();
    }
}

// With this option the road touches the NAT gateways and leaves the old spoke gateway alone: after
// the login the controller gets no further request, there is no confirmation, and no gw backup
// directory appears.
TEST_F(LegacyRoad, ReplaceNgwOnlyStopsOnceTheElasticIpsAreFree) {
    addGateways(2);
    EXPECT_EQ(run({"--replace-ngw-only"}), 0);
    EXPECT_EQ(controller->actions(), (std::vector<std::string>{"login"}));
    EXPECT_EQ(printed().back(), console("Saving EIPs ['198.51.100.1', '198.51.100.2']"));
    EXPECT_EQ(ec2->natGatewaysIn("deleted"), ngws);
    EXPECT_EQ(ec2->waits().size(), 1U);  // no wait for the deletion
    EXPECT_TRUE(terminal.prompts.empty());
    EXPECT_FALSE(std::filesystem::exists(backup("gw")));
}

// Greenfield adds a wait for the old gateways to be gone before their addresses are reported.
// Combined with --replace-ngw-only the road ends right there, so the wait shows up in the last two
// lines without a deployment behind it.
TEST_F(LegacyRoad, GreenfieldWaitsForTheDeletion) {
    addGateways(2);
    EXPECT_EQ(run({"--replace-ngw-only", "--greenfield", "--account-name", "acct",
                   "--spoke-gw-name", "spoke-new", "--spoke-gw-size", "t3.small", "--public-subnet",
                   "10.0.1.0/24", "--ha-public-subnet", "10.0.2.0/24"}),
              0);
    const auto lines = printed();
    ASSERT_GE(lines.size(), 2U);
    EXPECT_EQ(lines[lines.size() - 2], console("Waiting for NAT gateways ['" + ngws[0] + "', '" +
                                               ngws[1] + "'] to be deleted"));
    EXPECT_EQ(lines.back(), console("Saving EIPs ['198.51.100.1', '198.51.100.2']"));
    // The first wait is the usual one for the temporary gateways, the second is for the deleted
    // ones and names them in list order.
    ASSERT_EQ(ec2->waits().size(), 2U);
    EXPECT_EQ(ec2->waits()[1].waiter, "nat_gateway_deleted");
    EXPECT_EQ(ec2->waits()[1].params, (Json{{"NatGatewayIds", ngws}}));
    EXPECT_EQ(controller->actions(), (std::vector<std::string>{"login"}));
}

// The answer is compared exactly: another case, a trailing space, an empty line and the end of
// input all count as no. Declining returns 0 and undoes nothing, so the NAT and spoke gateways
// stay replaced.
TEST_F(LegacyRoad, OnlyTheExactAnswerYesReprogramsTheVpc) {
    const std::vector<std::optional<std::string>> answers = {"Yes", "yes ", "", "no", std::nullopt};
    for (const auto& answer : answers) {
        SCOPED_TRACE(answer.value_or("<end of input>"));
        addGateways(2);
        EXPECT_EQ(run({}, {answer}), 0);
        EXPECT_EQ(printed().back(), console("Exiting"));
        EXPECT_EQ(ec2->routeTarget(private_table, "10.0.0.0/8"), "vgw-1");
        EXPECT_TRUE(ec2->calls("DeleteRoute").empty());  // moves replace in place
        // The two replacements are the default routes moved to the temporary gateways before the
        // question was asked.
        EXPECT_EQ(ec2->calls("ReplaceRoute").size(), 2U);
        EXPECT_TRUE(ec2->calls("DisableVgwRoutePropagation").empty());
        // SNAT is the last step before the prompt, so ending on it shows that no attachment was
        // requested.
        EXPECT_EQ(controller->actions().back(), "enable_snat");
        restart();
    }
}

// The new gateway counts as made when the reply says so; an unclear reply is treated like a
// refusal. The old spoke gateway is already deleted at this point, so what the stop preserves is
// the private routing through vgw-1.
TEST_F(LegacyRoad, ASpokeGatewayTheControllerDidNotMakeStopsTheRoadBeforeThePrompt) {
    struct Case {
        std::string name;
        std::string action;
        Json reply;
        std::string refusal;  // the first ERROR line after the time
    };
    // The message uses the controller's reason if there is one and otherwise prints the whole
    // reply in Python notation, as in {'return': False}. The third reply has no "return" at all
    // and is still refused.
    const std::vector<Case> cases = {
        {"spoke gateway refused with a reason",
         "create_spoke_gw",
         {{"return", false}, {"reason", "Elastic IP 198.51.100.1 is in use"}},
         "ERROR: the controller refused create_spoke_gw of spoke-old: Elastic IP 198.51.100.1 is "
         "in use"},
        {"spoke gateway refused without a reason",
         "create_spoke_gw",
         {{"return", false}},
         "ERROR: the controller refused create_spoke_gw of spoke-old: {'return': False}"},
        {"a reply that does not say it was made",
         "create_spoke_gw",
         {{"results", "queued"}},
         "ERROR: the controller refused create_spoke_gw of spoke-old: {'results': 'queued'}"},
        {"HA gateway refused",
         "enable_spoke_ha",
         {{"return", false}, {"reason", "subnet 10.0.2.0/24 is full"}},
         "ERROR: the controller refused enable_spoke_ha of spoke-old: subnet 10.0.2.0/24 is full"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        addGateways(2);
        controller->on(c.action, c.reply);
        EXPECT_EQ(run({}), 1) << out.str();
        const auto lines = printed();
        ASSERT_GE(lines.size(), 2U);
        EXPECT_EQ(lines[lines.size() - 2], console(c.refusal));
        EXPECT_EQ(lines.back(),
                  console("ERROR: no route table is reprogrammed: the spoke gateway is not in "
                          "place"));
        // No question, no SNAT, and the VPC's private routes untouched.
        EXPECT_TRUE(terminal.prompts.empty());
        // The refused action must be the last one sent: after a failed create_spoke_gw no HA
        // gateway is requested, and after a failed enable_spoke_ha no SNAT is set up.
        EXPECT_EQ(controller->actions().back(), c.action);
        EXPECT_EQ(ec2->routeTarget(private_table, "10.0.0.0/8"), "vgw-1");
        EXPECT_EQ(ec2->routeTarget(private_table, "172.16.0.0/12"), "vgw-1");
        EXPECT_TRUE(ec2->calls("DeleteRoute").empty());
        EXPECT_TRUE(ec2->calls("DisableVgwRoutePropagation").empty());
        restart();
    }
}

TEST_F(LegacyRoad, NewSpokeGatewayFollowsTheOldRecordsAndTheOptions) {
    struct Case {
        std::string name;
        std::string high_perf;
        std::vector<std::string> extra;
        std::string public_subnet;
        std::string ha_subnet;
        std::string turbo;
        // A non-empty --transit-gw wins over the transit gateway in the old record, while an empty
        // one falls back to transit-old.
        std::string transit;  // attached to; empty: no attachment
    };
    const std::vector<Case> cases = {
        {"fast without boost",
         "yes",
         {},
         "10.0.1.0/24~~us-east-1a",
         "10.0.2.0/24~~us-east-1b",
         "on",
         "transit-old"},
        {"plain with boost", "no", {"--boost"}, "10.0.1.0/24", "10.0.2.0/24", "on", "transit-old"},
        {"plain",
         "no",
         {"--transit-gw", "transit-new"},
         "10.0.1.0/24",
         "10.0.2.0/24",
         "off",
         "transit-new"},
        {"empty transit option",
         "no",
         {"--transit-gw", ""},
         "10.0.1.0/24",
         "10.0.2.0/24",
         "off",
         "transit-old"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        addGateways(2);
        // The record has to be changed before run(), because the road reads it through the
        // controller lookups.
        records["spoke-old"]["high_perf"] = c.high_perf;
        ASSERT_EQ(run(c.extra), 0) << out.str();
        const Fields create = own_fields("create_spoke_gw");
        // The checks go by position: public_subnet is the fourth field of create_spoke_gw and the
        // third of enable_spoke_ha, and turbo_mode comes last. Reordering the forms breaks them.
        EXPECT_EQ(create[3],
                  (std::pair<std::string, std::string>{"public_subnet", c.public_subnet}));
        EXPECT_EQ(create.back(), (std::pair<std::string, std::string>{"turbo_mode", c.turbo}));
        EXPECT_EQ(own_fields("enable_spoke_ha")[2],
                  (std::pair<std::string, std::string>{"public_subnet", c.ha_subnet}));
        EXPECT_EQ(own_fields("attach_spoke_to_transit_gw"),
                  (Fields{{"spoke_gw", "spoke-old"}, {"transit_gw", c.transit}}));
        restart();
    }
}

// A missing attachment does not keep the VPC from being reprogrammed: propagation is still
// disabled once. With --fqdn the discovery takes the place of SNAT, both in the first printed line
// and in the controller request.
TEST_F(LegacyRoad, OldSpokeWithoutTransitOrDomainIsNotAttached) {
    addGateways(2);
    // The record can say "none" in two ways, both covered here: an empty transit name and a domain
    // key that is absent.
    records["spoke-old"]["transit_gw_name"] = "";
    records["spoke-old"].erase("domain");
    ASSERT_EQ(run({"--fqdn"}), 0);
    EXPECT_EQ(printed()[0], console("Egress FQDN Discovery"));
    const auto actions = controller->actions();
    EXPECT_EQ(std::count(actions.begin(), actions.end(), "start_fqdn_discovery"), 1);
    EXPECT_EQ(std::count(actions.begin(), actions.end(), "enable_snat"), 0);
    EXPECT_EQ(actions.back(), "start_fqdn_discovery");
    EXPECT_EQ(ec2->calls("DisableVgwRoutePropagation").size(), 1U);
}

// The zones are not on the command line: us-east-1a goes with the first freed address and
// us-east-1b with the second. Here --boost brings both turbo mode and the zone suffix, whereas on
// the replacing road it leaves the subnets bare.
TEST_F(LegacyRoad, GreenfieldDeploysFromTheOptionsWithZonesOfTheFreedAddresses) {
    addGateways(2);
    ASSERT_EQ(
        run({"--greenfield", "--boost", "--account-name", "acct", "--spoke-gw-name", "spoke-new",
             "--spoke-gw-size", "c5.xlarge", "--public-subnet", "10.0.1.0/26", "--ha-public-subnet",
             "10.0.2.0/26", "--network-domain", "green", "--transit-gw", "transit-9"}),
        0)
        << out.str();
    EXPECT_EQ(own_fields("create_spoke_gw"), (Fields{{"account_name", "acct"},
                                                     {"gw_name", "spoke-new"},
                                                     {"gw_size", "c5.xlarge"},
                                                     {"public_subnet", "10.0.1.0/26~~us-east-1a"},
                                                     {"vpc_id", "vpc-1"},
                                                     {"region", "us-east-1"},
                                                     {"reuse_eip", "on"},
                                                     {"eip", "198.51.100.1"},
                                                     {"cloud_type", "1"},
                                                     {"turbo_mode", "on"}}));
    EXPECT_EQ(own_fields("enable_spoke_ha")[2],
              (std::pair<std::string, std::string>{"public_subnet", "10.0.2.0/26~~us-east-1b"}));
    EXPECT_EQ(own_fields("attach_spoke_to_transit_gw"),
              (Fields{{"spoke_gw", "spoke-new"}, {"transit_gw", "transit-9"}}));
    EXPECT_EQ(own_fields("associate_attachment_to_multi_cloud_security_domain"),
              (Fields{{"domain_name", "green"}, {"attachment_name", "spoke-new"}}));
    const auto actions = controller->actions();
    // There is no old spoke gateway on this road, so nothing is listed, looked up or deleted
    // before the new one is created.
    for (const char* absent : {"list_spoke_gws", "get_gateway_info", "delete_container"}) {
        EXPECT_EQ(std::count(actions.begin(), actions.end(), absent), 0) << absent;
    }
}

// Without --boost the subnet is sent as given, with no zone suffix. SNAT is the last controller
// request because there is nothing to attach to, yet the private route and the propagation are
// still removed after the prompt.
TEST_F(LegacyRoad, GreenfieldWithoutTransitOrDomainStillReprogramsTheVpc) {
    addGateways(2);
    ASSERT_EQ(run({"--greenfield", "--account-name", "acct", "--spoke-gw-name", "spoke-new",
                   "--spoke-gw-size", "t3.small", "--public-subnet", "10.0.1.0/26",
                   "--ha-public-subnet", "10.0.2.0/26"}),
              0);
    EXPECT_EQ(own_fields("create_spoke_gw")[3],
              (std::pair<std::string, std::string>{"public_subnet", "10.0.1.0/26"}));
    EXPECT_EQ(controller->actions().back(), "enable_snat");
    EXPECT_EQ(ec2->routeTarget(private_table, "10.0.0.0/8"), "");
    EXPECT_EQ(ec2->calls("DisableVgwRoutePropagation").size(), 1U);
}

TEST_F(LegacyRoad, OldRecordsTheRoadCannotUseStopItBeforeAnyChange) {
    const std::vector<std::function<void(std::map<std::string, Json>&)>> breakages = {
        [](auto& r) { r["spoke-old"]["high_perf"] = "maybe"; },
        [](auto& r) { r["spoke-old"].erase("vpc_size"); },
        [](auto& r) { r["spoke-old-hagw"].erase("gw_subnet_cidr"); },
        [](auto& r) {
            r["spoke-old"]["high_perf"] = "yes";
            r["spoke-old-hagw"].erase("gw_zone");
        },
    };
    for (std::size_t i = 0; i < breakages.size(); ++i) {
        SCOPED_TRACE(i);
        addGateways(2);
        breakages[i](records);
        EXPECT_THROW(run({}), gatewarden::Error);
        // No session and no EC2 call: the records are checked before the first temporary gateway
        // is made, so a bad record costs nothing that would have to be undone.
        EXPECT_TRUE(opened.empty());
        EXPECT_TRUE(ec2->calls().empty());
        restart();
    }
    // A gateway name that is no file name would put its backup elsewhere.
    addGateways(2);
    controller->on("list_spoke_gws", ok(Json::array({"../spoke-old"})));
    // Both records are copied under the odd name so that the lookups succeed and the name itself
    // is what stops the road. Used as it is, gw/../spoke-old.txt would land one directory above
    // gw.
    records["../spoke-old"] = records["spoke-old"];
    records["../spoke-old-hagw"] = records["spoke-old-hagw"];
    EXPECT_THROW(run({}), gatewarden::ValueError);
    EXPECT_TRUE(ec2->calls().empty());
}

// Every NAT gateway to delete is checked before the first goes: a route the
// moves did not see (a table of another VPC sending traffic through it)
// keeps them all.
TEST_F(LegacyRoad, ARouteLeftOnAnyGatewayKeepsThemAll) {
    addGateways(2);
    const std::string elsewhere = ec2->addRouteTable("vpc-2");
    // The leftover route goes to the second gateway on purpose. A check made just before each
    // deletion would already have removed ngws[0] by the time it found this one.
    ec2->addRoute(elsewhere, "10.20.0.0/16", ngws[1]);
    EXPECT_EQ(run({"--replace-ngw-only"}), 1);
    EXPECT_TRUE(ec2->calls("DeleteNatGateway").empty());
    EXPECT_EQ(ec2->natGatewaysIn("available").size(), 4U);  // two old, two temporary
    const auto lines = printed();
    ASSERT_GE(lines.size(), 2U);
    // The message names the route, its table and the gateway, so the operator can find the route
    // in a VPC the road never changes.
    EXPECT_EQ(lines[lines.size() - 2],
              console("ERROR: route 10.20.0.0/16 in " + elsewhere + " still goes to " + ngws[1]));
    EXPECT_EQ(lines.back(),
              console("ERROR: no NAT gateway is deleted: the routes above still need them"));
}

// The state is looked at again before each deletion, not just once at the start. The first two
// gateways go, the third is found in "deleting", and the road throws instead of sending a request
// for it.
TEST_F(LegacyRoad, GatewayThatIsNoLongerAvailableStopsTheDeletions) {
    addGateways(3);
    // This handler stands in for the normal deletion, so it has to mark the requested gateway as
    // deleted itself. The third gateway changes during the first call, after the road has already
    // chosen all three.
    ec2->on("DeleteNatGateway", [this](const Json& params) {
        ec2->natGateway(params.at("NatGatewayId").get<std::string>())["State"] = "deleted";
        // Someone else deletes the third meanwhile.
        ec2->natGateway(ngws[2])["State"] = "deleting";
        return Json::object();
    });
    EXPECT_THROW(run({}), gatewarden::ValueError);
    EXPECT_EQ(created("DeleteNatGateway", "NatGatewayId"),
              (std::vector<std::string>{ngws[0], ngws[1]}));
    // The addresses freed before the stop are the operator's to keep.
    EXPECT_EQ(printed().back(), console("Saving EIPs ['198.51.100.1', '198.51.100.2']"));
}

}  // namespace
