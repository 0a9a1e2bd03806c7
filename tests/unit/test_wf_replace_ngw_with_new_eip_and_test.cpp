// Workflow replace_ngw_with_new_eip_and_test: spoke gateways on new Elastic
// IPs beside the NAT gateways, SNAT, the egress test, resume, rollback,
// revert and clean-up.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/files.hpp"
#include "commands/base_flow_handler.hpp"
#include "commands/replace_ngw_with_new_eip_and_test.hpp"
#include "core/Globals.hpp"
#include "lib/utillib.hpp"
#include "support/workflow_fixture.hpp"

namespace gatewarden::commands::replace_ngw_with_new_eip_and_test {
namespace {

using core::Globals;
using Texts = std::vector<std::string>;

// Drives the registered workflow through execute, revert and cleanup against a shared fake world,
// and checks what is left in the controller, the route tables, the backup folder and its S3 copy.
// The central state is the stack of completed steps in memento.json: execute adds to it, a later
// run skips what it holds, and a failure or a revert takes steps off from the newest end. Tests
// add NAT gateways with known traffic, run the workflow, and often run it again to see what is
// resumed. The egress test is replaced by recorded commands whose exit status a test can choose.
constexpr const char* kVpc = "vpc-1";

class NewEipAndTestTest : public testing::WorkflowTest {
  protected:
    // The base has to run first, because it provides the folder that this file is written to. The
    // workflow appends the path of its generated config to this command, as the first test checks.
    void SetUp() override {
        WorkflowTest::SetUp();
        files::write_atomic(dir + "/test.json", R"({"command": ["egress-probe", "-v"]})");
    }

    // The defaults give one HS gateway per NAT gateway, with the egress test on. aws_account_name
    // is null on purpose: the name is then derived from the account id, as in "aws-111122223333".
    Json config(Json hs_mode = 2, Json enable_test = true) const {
        return Json{{"id", "replace_ngw_with_new_eip_and_test"},
                    {"hs_mode", hs_mode},
                    {"log_output_path", dir},
                    {"workflow_account", Json::object()},
                    {"vpc",
                     {{"vpc_id", kVpc},
                      {"aws_account_id", "111122223333"},
                      {"role_name", "gw-role"},
                      {"region", "us-east-1"},
                      {"spoke_gw_name", "spk1"},
                      {"spoke_gw_size", nullptr},
                      {"spoke_gw_tag", "team,net"},
                      {"tag_rtbl", {{"key", "Migrated"}, {"value", "yes"}}}}},
                    {"controller",
                     {{"controller_ip", "ctl.example"},
                      {"controller_user", "admin"},
                      {"controller_password_env", kPasswordEnv},
                      {"aws_account_name", nullptr},
                      {"ctrl_role_app", "ctrl-app"},
                      {"ctrl_role_ec2", "ctrl-ec2"},
                      {"gateway_role_app", "gw-app"},
                      {"gateway_role_ec2", "gw-ec2"}}},
                    {"backup",
                     {{"backup_folder", dir}, {"s3_bucket", "backups"}, {"ngw_backup_dir", "ngw"}}},
                    {"test",
                     {{"input_test_config", dir + "/test.json"},
                      {"output_test_config", dir + "/out.json"},
                      {"enable_test", enable_test}}}};
    }

    // Takes the handler from the registry instead of making one, so every run here also depends on
    // the registration. The same object serves all runs; at() throws if the id is not registered.
    BaseFlowHandler& workflow() const {
        return *BaseFlowHandler::map().at("replace_ngw_with_new_eip_and_test");
    }
    int execute(const Json& cfg) {
        return run([&] { workflow().execute(cfg); });
    }
    int revert(const Json& cfg) {
        return run([&] { workflow().revert(cfg); });
    }

    std::string folder() const { return dir + "/ngw/111122223333/" + kVpc; }
    // The stored stack, oldest first: class names, "*" before a marked one.
    Texts stack() const {
        Texts out;
        const std::string path = folder() + "/memento.json";
        if (!files::exists(path)) {
            return out;
        }
        const Json stored = Json::parse(files::read_file(path));
        for (const auto& entry : stored.at("stack")) {
            std::string name = entry.at("begin") == true ? "*" : "";
            name += entry.at("class").get<std::string>();
            out.push_back(name);
        }
        return out;
    }
    // The copy of a folder file in S3.
    std::string stored(const std::string& name) {
        // Searches instead of indexing by key, so asking for a file doesn't create an empty one. A
        // file that was not stored and one with no text both give "".
        auto& bucket = s3->buckets()["backups"];
        const auto found = bucket.find("ngw/111122223333/" + std::string(kVpc) + "/" + name);
        return found == bucket.end() ? "" : found->second;
    }
    // The controller's requests of `action`, by subnet CIDR asked for.
    Texts subnetsOf(const std::string& action) const {
        Texts out;
        for (const auto& request : controller->of(action)) {
            out.push_back(request.field("gw_subnet"));
        }
        return out;
    }
    // Three NAT gateways, the busiest last.
    std::vector<std::string> threeNatGateways() {
        return {addNatGatewayWithRoute(kVpc, 1, 1e6), addNatGatewayWithRoute(kVpc, 2, 2e6),
                addNatGatewayWithRoute(kVpc, 3, 3e6)};
    }
    Json generated() const { return Json::parse(files::read_file(dir + "/out.json")); }

    // Three gateway entries for three NAT gateways, then SNAT. The first gateway and SNAT are
    // marked, so undoing SNAT stops there, while undoing the gateways takes all three.
    const Texts kFullStack{"*HsSpokeCreateMemento", "HsSpokeCreateMemento", "HsSpokeCreateMemento",
                           "*SnatEnableMemento"};
};

TEST_F(NewEipAndTestTest, FirstRunDeploysOneSpokeGatewayPerNatGatewayThenSnatAndTheTest) {
    const auto ngws = threeNatGateways();
    // The route table backups must be in S3 before the traffic is measured.
    bool stored_before_sizing = false;
    // Looks at S3 from inside the metric request, in the middle of the run, since afterwards the
    // order of the two steps could no longer be seen. It must still answer with each gateway's
    // traffic, because the deployment order depends on it.
    cw->on("GetMetricStatistics", [&](const Json& params) {
        stored_before_sizing = !stored("rt/" + tables[ngws[0]] + ".txt").empty();
        const std::string id = params.at("Dimensions").at(0).at("Value").get<std::string>();
        return Json{{"Datapoints", Json::array({{{"Timestamp", "2024-01-01 00:00:00+00:00"},
                                                 {"Sum", traffic[id]}}})}};
    });

    EXPECT_EQ(execute(config()), 0);

    EXPECT_TRUE(stored_before_sizing);
    // The first HA gateway has no number and the next one ends in "-2", so three gateways don't
    // produce a name ending in "-3".
    EXPECT_EQ(world->names(), (Texts{"spk1", "spk1-hagw", "spk1-hagw-2"}));
    // Entry 0 is the quietest NAT gateway; every gateway gets a new address.
    EXPECT_EQ(subnetsOf("create_multicloud_primary_gateway"), (Texts{"10.0.1.0/24"}));
    EXPECT_EQ(subnetsOf("create_multicloud_ha_gateway"), (Texts{"10.0.2.0/24", "10.0.3.0/24"}));
    for (const auto& request : controller->journal()) {
        if (request.action.starts_with("create_multicloud")) {
            EXPECT_EQ(request.field("eip"), "<absent>");
            // The expected tag comes from the same helper as the workflow's input format, so this
            // checks that the tag reaches every create request, not how it is written.
            EXPECT_EQ(request.field("tag"),
                      lib::utillib::Common::extractSpokeGwTag("team,net").value());
        }
    }
    EXPECT_EQ(controller->of("login").at(0).field("password"), "secret-1");
    EXPECT_EQ(world->snat, (std::set<std::string>{"spk1"}));
    EXPECT_EQ(stack(), kFullStack);
    EXPECT_EQ(Globals::CID, "cid-1");
    EXPECT_EQ(Globals::controller_ip, "ctl.example");

    // The test ran once, over the three new gateways.
    ASSERT_EQ(probes.size(), 1u);
    // The command from test.json comes first and the path of the generated config last, so the
    // probe is told to read the file that names the new gateways.
    EXPECT_EQ(probes[0], (Texts{"egress-probe", "-v", dir + "/out.json"}));
    const Json tested = generated().at("gateways");
    ASSERT_EQ(tested.size(), 3u);
    EXPECT_EQ(tested[2].at("gw_name"), "spk1-hagw-2");

    // NAT gateways stay; SNAT on the primary took their default routes; the
    // route tables are backed up and tagged.
    EXPECT_EQ(ec2->natGatewaysIn("available"), ngws);
    for (const auto& ngw : ngws) {
        // SNAT is set on spk1 alone, yet the tables of all three NAT gateways now lead to it.
        EXPECT_EQ(ec2->routeTarget(tables[ngw], "0.0.0.0/0"), "eni-spk1");
        EXPECT_TRUE(files::exists(folder() + "/rt/" + tables[ngw] + ".txt"));
        EXPECT_EQ(ec2->routeTable(tables[ngw]).at("Tags"),
                  Json::parse(R"([{"Key": "Migrated", "Value": "yes"}])"));
    }
    // Compared as parsed JSON, so differences in spacing don't matter. The S3 copy must include
    // the last step, or a run that restores from it would repeat SNAT.
    EXPECT_EQ(Json::parse(stored("memento.json")),
              Json::parse(files::read_file(folder() + "/memento.json")));
    EXPECT_TRUE(errors().empty());
}

TEST_F(NewEipAndTestTest, ALaterRunDeploysNothingAndTestsTheStoredGatewaysAgain) {
    threeNatGateways();
    ASSERT_EQ(execute(config()), 0);
    const Json first = generated();
    // Empties the request journal while the deployed gateways and the stored stack stay, so the
    // action list below is that of the second run.
    controller->clear();

    EXPECT_EQ(execute(config()), 0);

    // The spoke's name is looked up first, before the account is checked.
    EXPECT_EQ(controllerActions(),
              (Texts{"list_vpcs_summary", "get_ctrl_aws_acct_num", "list_accounts"}));
    EXPECT_EQ(stack(), kFullStack);
    EXPECT_EQ(probes.size(), 2u);
    EXPECT_EQ(generated(), first);
    // Three gateways are needed and three are stored, so no new address is asked for and the quota
    // can't stop a repeated run.
    EXPECT_TRUE(logged("  EIP required: 0"));
}

TEST_F(NewEipAndTestTest, HsModeAndCommandCountLimitTheSpokeSteps) {
    struct Case {
        const char* name;
        Json hs_mode;
        // The number of gateway steps a run may take, with -1 for no limit. SNAT isn't counted: a
        // limit of 2 still allows two gateways and SNAT after them.
        std::int64_t cmdcnt;
        Texts gateways;
        Texts stack;
        bool terminated;
        std::size_t probed;
    };
    const std::vector<Case> cases = {
        {"hs_mode 1",
         1,
         -1,
         {"spk1", "spk1-hagw"},
         {"*HsSpokeCreateMemento", "HsSpokeCreateMemento", "*SnatEnableMemento"},
         false,
         1},
        {"cmdcnt 2",
         2,
         2,
         {"spk1", "spk1-hagw"},
         {"*HsSpokeCreateMemento", "HsSpokeCreateMemento", "*SnatEnableMemento"},
         true,
         1},
        // Nothing deployed: SNAT waits for the run that creates the primary,
        // and the test has nothing prepared to run.
        {"cmdcnt 0", 2, 0, {}, {}, true, 0},
        {"no limit", 2, -1, {"spk1", "spk1-hagw", "spk1-hagw-2", "spk1-hagw-3"}, {}, false, 1},
    };
    for (const auto& c : cases) {
        fresh();
        for (int n = 1; n <= 4; ++n) {
            addNatGatewayWithRoute(kVpc, n, n * 1e6);
        }
        Globals::cmdcnt = c.cmdcnt;
        EXPECT_EQ(execute(config(c.hs_mode)), 0) << c.name;
        EXPECT_EQ(world->names(), c.gateways) << c.name;
        // The "no limit" case leaves its stack blank to skip the comparison. A blank stack
        // together with no gateways, as in "cmdcnt 0", is a real expectation and is checked.
        if (!c.stack.empty() || c.gateways.empty()) {
            EXPECT_EQ(stack(), c.stack) << c.name;
        }
        EXPECT_EQ(logged("- Terminate with command count " + std::to_string(c.cmdcnt)),
                  c.terminated)
            << c.name;
        EXPECT_EQ(probes.size(), c.probed) << c.name;
        // SNAT goes on the primary, so there is one entry however many gateways were made, and
        // none without a primary.
        EXPECT_EQ(world->snat.size(), c.gateways.empty() ? 0u : 1u) << c.name;
    }
}

TEST_F(NewEipAndTestTest, AFailedTestDisablesSnatOnlyAndTheNextRunTestsAgain) {
    threeNatGateways();
    probe_status = 1;

    EXPECT_EQ(execute(config()), 1);

    EXPECT_TRUE(world->snat.empty());
    EXPECT_EQ(world->names(), (Texts{"spk1", "spk1-hagw", "spk1-hagw-2"}));
    // The full stack without its last entry. SNAT is marked as a group of its own, so the failed
    // test takes off that one step and the gateways remain for the next run.
    const Texts spokes(kFullStack.begin(), kFullStack.end() - 1);
    EXPECT_EQ(stack(), spokes);
    EXPECT_EQ(Json::parse(stored("memento.json")).at("stack").size(), 3u);
    // The failure is told by the exit status; it must not also be reported as an unexpected error
    // by the command layer.
    EXPECT_TRUE(lines("gatewarden.commands").empty());

    probe_status = 0;
    controller->clear();
    EXPECT_EQ(execute(config()), 0);
    // Three lookups and a single change: the stored gateways are reused and SNAT is the one step
    // done again before the test.
    EXPECT_EQ(controllerActions(), (Texts{"list_vpcs_summary", "get_ctrl_aws_acct_num",
                                          "list_accounts", "enable_snat"}));
    EXPECT_EQ(stack(), kFullStack);
    EXPECT_EQ(probes.size(), 2u);
}

TEST_F(NewEipAndTestTest, AGatewayThatDoesNotComeUpUndoesEverySpokeGatewayOfTheRun) {
    threeNatGateways();
    // The primary and the first HA gateway succeed, then the third creation fails. Two finished
    // steps are on the stack at that point, both in the group that starts with the primary.
    world->failing_subnets.insert("10.0.3.0/24");

    EXPECT_EQ(execute(config()), 1);

    // The HA gateway of entry 1, then the primary, were deleted again.
    Texts deleted;
    for (const auto& request : controller->of("delete_multicloud_gateway")) {
        deleted.push_back(request.field("gw_name"));
    }
    // Newest first, so the primary is deleted after the HA gateway that hangs on it. The failed
    // third gateway has no entry and gets no request.
    EXPECT_EQ(deleted, (Texts{"spk1-hagw", "spk1"}));
    EXPECT_TRUE(world->gateways.empty());
    EXPECT_TRUE(stack().empty());
    EXPECT_EQ(Json::parse(stored("memento.json")).at("stack"), Json::array());
    EXPECT_TRUE(controller->of("enable_snat").empty());
    EXPECT_TRUE(probes.empty());
    EXPECT_TRUE(lines("gatewarden.commands").empty());
}

TEST_F(NewEipAndTestTest, AnotherErrorKeepsTheStepsDoneAndALaterRunAsksOnlyForTheMissingAddresses) {
    for (int n = 1; n <= 4; ++n) {
        addNatGatewayWithRoute(kVpc, n, n * 1e6);
    }
    // Unlike failing_subnets, this leads to an error that isn't a gateway failing to come up. Such
    // an error ends the run without a rollback, so the two finished gateways and their entries
    // stay.
    world->broken_subnets.insert("10.0.3.0/24");

    EXPECT_EQ(execute(config()), 1);

    EXPECT_EQ(lines("gatewarden.commands"), (Texts{"ERROR   **Error** 'return'"}));
    EXPECT_EQ(world->names(), (Texts{"spk1", "spk1-hagw"}));
    EXPECT_EQ(stack(), (Texts{"*HsSpokeCreateMemento", "HsSpokeCreateMemento"}));
    EXPECT_EQ(Json::parse(stored("memento.json")).at("stack").size(), 2u);

    world->broken_subnets.clear();
    clearLines();
    EXPECT_EQ(execute(config()), 0);
    // Four NAT gateways minus the two gateways on the stack leave 2. The lines were cleared first,
    // so this figure is from the second run.
    EXPECT_TRUE(logged("  EIP required: 2"));
    EXPECT_EQ(world->names(), (Texts{"spk1", "spk1-hagw", "spk1-hagw-2", "spk1-hagw-3"}));
    EXPECT_EQ(generated().at("gateways").size(), 4u);
}

TEST_F(NewEipAndTestTest, TooFewNatGatewaysEndTheRunAfterTheDiscoveryIsRecorded) {
    // The two counts fail for different reasons: 0 looks like a finished clean-up, while 1 is a
    // VPC with too few gateways for this workflow.
    struct Case {
        int ngws;
        std::string line;
    };
    for (const auto& c : {Case{0, "**Error** cleanup has been done, rollback is not allowed!\n"},
                          Case{1,
                               "**Error** replace_ngw_with_new_eip_and_test requires two Ngw, "
                               "only 1 is found\n"}}) {
        fresh();
        for (int n = 1; n <= c.ngws; ++n) {
            addNatGatewayWithRoute(kVpc, n);
        }
        EXPECT_EQ(execute(config()), 1);
        EXPECT_EQ(printed, c.line);
        const Json history = Json::parse(files::read_file(folder() + "/history.json"));
        // The discovery is written even when it is too small to go on. With one NAT gateway the
        // first record holds one id, with none an empty list.
        EXPECT_EQ(history.at("commands").at(0).at("ngws").size(), static_cast<std::size_t>(c.ngws));
        EXPECT_TRUE(world->gateways.empty());
        EXPECT_TRUE(stack().empty());
        if (c.ngws == 1) {
            // The route table backup reached S3 before the check.
            EXPECT_FALSE(stored("rt/" + tables.begin()->second + ".txt").empty());
        }
    }
}

TEST_F(NewEipAndTestTest, TheTestRunsOnlyWhenEnableTestIsTrue) {
    // Anything but a boolean is refused before anything changes: a text
    // would leave the test out without a word.
    for (const Json& enable_test : {Json(false), Json("yes"), Json(nullptr)}) {
        fresh();
        threeNatGateways();
        // A plain false is a valid choice: the gateways and SNAT are deployed and the test is left
        // out. The text and null end with status 1 and an empty stack.
        const bool refused = !enable_test.is_boolean();
        EXPECT_EQ(execute(config(2, enable_test)), refused ? 1 : 0) << enable_test;
        EXPECT_TRUE(probes.empty()) << enable_test;
        EXPECT_FALSE(files::exists(dir + "/out.json")) << enable_test;
        EXPECT_EQ(stack(), refused ? Texts{} : kFullStack);
        EXPECT_EQ(world->gateways.empty(), refused);
    }
}

TEST_F(NewEipAndTestTest, TooFewElasticIpsEndTheRunBeforeAnySpokeGateway) {
    threeNatGateways();
    // The three NAT gateways hold one address each, so a limit of 5 leaves 2 for three gateways.
    // Raising it to 6 below leaves exactly 3, which is enough.
    ec2->reply("DescribeAccountAttributes",
               Json::parse(R"({"AccountAttributes": [{"AttributeName": "vpc-max-elastic-ips",
                              "AttributeValues": [{"AttributeValue": "5"}]}]})"));
    EXPECT_EQ(execute(config()), 1);
    EXPECT_EQ(errors(), (Texts{"  **Error** only 2 EIP(s) left, require 3 EIP(s)"}));
    EXPECT_TRUE(world->gateways.empty());
    // Refused as discovered: neither recorded nor tagged, so that the run
    // after the quota is raised discovers and tags them itself.
    EXPECT_FALSE(files::exists(folder() + "/history.json"));
    EXPECT_TRUE(ec2->calls("CreateTags").empty());

    ec2->reply("DescribeAccountAttributes",
               Json::parse(R"({"AccountAttributes": [{"AttributeName": "vpc-max-elastic-ips",
                              "AttributeValues": [{"AttributeValue": "6"}]}]})"));
    EXPECT_EQ(execute(config()), 0);
    // One request tags all three route tables. The count covers both runs, so it also proves that
    // the refused run sent none.
    EXPECT_EQ(ec2->calls("CreateTags").size(), 1u);
    EXPECT_EQ(world->gateways.size(), 3u);
}

TEST_F(NewEipAndTestTest, ADryRunChangesNothing) {
    const auto ngws = threeNatGateways();
    Globals::dry_run = true;
    EXPECT_EQ(execute(config()), 0);
    // Lookups only, with the spoke looked up a second time at the end. A create or enable_snat
    // request in this list would mean that the dry run had changed something.
    EXPECT_EQ(controllerActions(), (Texts{"list_vpcs_summary", "get_ctrl_aws_acct_num",
                                          "list_accounts", "list_vpcs_summary"}));
    EXPECT_TRUE(world->gateways.empty());
    EXPECT_EQ(s3->writeCalls(), 0u);
    EXPECT_FALSE(files::exists(folder() + "/memento.json"));
    EXPECT_EQ(ec2->natGatewaysIn("available"), ngws);
    EXPECT_TRUE(probes.empty());
}

TEST_F(NewEipAndTestTest, RevertDisablesSnatThenDeletesTheSpokeGatewaysNewestFirst) {
    threeNatGateways();
    ASSERT_EQ(execute(config()), 0);
    controller->clear();
    // Forgets the session and the clients that execute left in Globals, as if the revert ran in a
    // new process. The revert must log in and publish both itself, because the stored steps use
    // them to undo themselves.
    Globals::CID.clear();
    Globals::aws_client_manager.reset();

    EXPECT_EQ(revert(config()), 0);

    Texts undone;
    for (const auto& request : controller->journal()) {
        if (request.action == "disable_snat") {
            undone.push_back("snat " + request.field("gateway_name"));
        } else if (request.action == "delete_multicloud_gateway") {
            undone.push_back(request.field("gw_name"));
        }
        // Every undo carries the session of this run.
        if (request.action != "get_api_token" && request.action != "login") {
            EXPECT_EQ(request.field("CID"), "cid-1");
        }
    }
    // SNAT was the last step done and is the first undone; the primary was the first and goes
    // last, after its HA gateways.
    EXPECT_EQ(undone, (Texts{"snat spk1", "spk1-hagw-2", "spk1-hagw", "spk1"}));
    EXPECT_TRUE(world->gateways.empty());
    EXPECT_TRUE(stack().empty());
    EXPECT_EQ(Json::parse(stored("memento.json")).at("stack"), Json::array());
    // The discovery stays recorded: a later run deploys again from it.
    EXPECT_TRUE(files::exists(folder() + "/history.json"));
    EXPECT_NE(Globals::aws_client_manager, nullptr);

    // Reverting empties the stack but keeps the history, so the same config builds the whole spoke
    // up again.
    EXPECT_EQ(execute(config()), 0);
    EXPECT_EQ(stack(), kFullStack);
}

TEST_F(NewEipAndTestTest, RevertWithAnEmptyStackStillChecksTheAccountAndStoresTheFolder) {
    world->accounts.clear();
    EXPECT_EQ(revert(config()), 0);
    // The account is missing from the list, so it is registered even though there is nothing to
    // undo. The login isn't shown here, as controllerActions() leaves it out.
    EXPECT_EQ(controllerActions(),
              (Texts{"get_ctrl_aws_acct_num", "list_accounts", "setup_account_profile"}));
    EXPECT_EQ(world->accounts, (Texts{"aws-111122223333"}));
    EXPECT_FALSE(s3->calls().empty());
}

TEST_F(NewEipAndTestTest, ARefusedLoginEndsTheRevertBeforeTheBackupFolderIsTouched) {
    ::unsetenv(kPasswordEnv);
    // Replaces the login handler so that the request itself can be examined: the unset variable
    // has to lead to an absent field, not to an empty text.
    controller->on("login", [](const testing::Received& request) {
        // Without a password the form has no password field.
        EXPECT_EQ(request.field("password"), "<absent>");
        return Json{{"return", false}, {"reason", "invalid credentials"}};
    });
    EXPECT_EQ(revert(config()), 1);
    EXPECT_TRUE(logged("  Check your Controller password"));
    // No S3 call at all, so a wrong password can't alter the stored stack or replace the local
    // folder.
    EXPECT_TRUE(s3->calls().empty());
    EXPECT_EQ(controllerActions(), Texts{});
}

TEST_F(NewEipAndTestTest, CleanupDeletesEveryAvailableNatGatewayAndNothingElse) {
    const auto ngws = threeNatGateways();
    // Shares a subnet with the first gateway but is still being created, so a deletion chosen by
    // subnet rather than by state would take it as well.
    const std::string pending =
        ec2->addNatGateway(subnets[ngws[0]], ec2->addAddress("3.3.3.9"), "pending");
    ec2->pointNatRoutesAt("eni-spk1");  // the migration took the routes over
    // The dry run comes first, on the same gateways that the real run then deletes. Both must log
    // the same three lines, and the difference shows in the number still available, 3 and then 0.
    for (const bool dry_run : {true, false}) {
        clearLines();
        ec2->clearJournal();
        Globals::dry_run = dry_run;
        EXPECT_EQ(run([&] { workflow().cleanup(config()); }), 0);
        EXPECT_EQ(lines("gatewarden.lib.ngw"), (Texts{"INFO - Delete NAT gateway " + ngws[0],
                                                      "INFO - Delete NAT gateway " + ngws[1],
                                                      "INFO - Delete NAT gateway " + ngws[2]}));
        EXPECT_EQ(ec2->natGatewaysIn("available").size(), dry_run ? 3u : 0u);
    }
    EXPECT_EQ(ec2->natGatewaysIn("deleted"), ngws);
    EXPECT_EQ(ec2->natGateway(pending).at("State"), "pending");
    EXPECT_TRUE(controller->journal().empty());
    EXPECT_TRUE(s3->calls().empty());
    EXPECT_EQ(Globals::aws_client_manager, nullptr);

    // A second clean-up finds nothing to delete.
    clearLines();
    // The pending gateway is still there and is still left alone, so repeating a clean-up ends
    // with status 0 and logs no deletion.
    EXPECT_EQ(run([&] { workflow().cleanup(config()); }), 0);
    EXPECT_TRUE(lines("gatewarden.lib.ngw").empty());
}

}  // namespace
}  // namespace gatewarden::commands::replace_ngw_with_new_eip_and_test
