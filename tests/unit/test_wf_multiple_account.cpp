// Workflow delete_ngws_release_eips_multiple_account: the walk over accounts,
// regions and VPCs, the execute and revert of each VPC, and the actions the
// workflow does not offer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/files.hpp"
#include "commands/base_flow_handler.hpp"
#include "commands/delete_ngws_release_eips_multiple_account.hpp"
#include "core/Globals.hpp"
#include "support/workflow_fixture.hpp"

namespace gatewarden::commands::delete_ngws_release_eips_multiple_account {
namespace {

using core::Globals;
using Texts = std::vector<std::string>;

// A VPC entry; `name` tells which entry a run configuration was shaped from.
Json vpcEntry(const std::string& vpc_id, const std::string& name = "spk") {
    // With the default name an entry for vpc-a reads back as "vpc-a/spk" in shapedFrom(). Tests
    // that list a VPC more than once pass distinct names, because the id alone can't show which
    // entry was used.
    return Json{{"vpc_id", vpc_id}, {"spoke_gw_size", nullptr}, {"spoke_gw_name", name}};
}
Json region(const std::string& name, Json vpcs) {
    // Callers wrap the VPC list in Json::array, even for a single entry, since a bare one-element
    // brace list may collapse into the element itself instead of making an array.
    return Json{{"region", name}, {"vpcs", std::move(vpcs)}};
}
Json account(const std::string& id, Json regions) {
    // The role and account names are built from the id, so a configuration shaped from the wrong
    // account is visible by value: account 111111111111 must give the role "ops-111111111111".
    return Json{{"account_id", id},
                {"role_name", "ops-" + id},
                {"account_name", "acct-" + id},
                {"boost", false},
                {"max_boost_performance", nullptr},
                {"spoke_ha", false},
                {"spoke_gw_size", "t3.small"},
                {"regions", std::move(regions)}};
}

// Adds the nested multi-account configuration to the shared workflow fixture, along with readers
// that turn the log, the shaped configurations, the backup folder and the bucket into plain lists
// of strings. One comparison of such a list checks content, order and the absence of extra entries
// together.
class MultipleAccountTest : public testing::WorkflowTest {
  protected:
    // Three values here are tied to the readers below and must change with them: terraform_output
    // is the root that folder() starts from, ngw_backup_dir gives the "ngw" part of the paths and
    // keys, and the bucket name "backups" is the one stored() looks in.
    Json accounts(Json account_info) const {
        return Json{{"id", "delete_ngws_release_eips_multiple_account"},
                    {"account_info", std::move(account_info)},
                    {"config", {{"ngw_backup_dir", "ngw"}, {"import_resources", false}}},
                    {"corvane",
                     {{"controller_ip", "ctl.example"},
                      {"tf_controller_access", {{"username", "admin"}}},
                      {"ctrl_role_app", "ctrl-app"},
                      {"ctrl_role_ec2", "ctrl-ec2"},
                      {"gateway_role_app", "gw-app"},
                      {"gateway_role_ec2", "gw-ec2"}}},
                    {"terraform",
                     {{"terraform_output", dir},
                      {"tf_cloud", false},
                      {"module_name", "migration"},
                      {"terraform_version", "1.5"},
                      {"corvane_provider", "3.1"},
                      {"aws_provider", "5.0"}}},
                    {"aws",
                     {{"s3",
                       {{"name", "backups"},
                        {"role_name", "s3-role"},
                        {"account", "999900001111"},
                        {"region", "us-east-1"}}}}}};
    }

    BaseFlowHandler& workflow() const {
        // The handler is looked up by its workflow id, so the tests also depend on its
        // registration in the map; at() throws when the id isn't there.
        return *BaseFlowHandler::map().at("delete_ngws_release_eips_multiple_account");
    }
    // The cast to a reference throws std::bad_cast when another type of handler is registered
    // under the id, so a wrong registration can't go unnoticed.
    Manager& manager() const { return dynamic_cast<Manager&>(workflow()); }

    // The walk as the log shows it: account and region banners, VPC
    // banners, and the clear-outs.
    Texts trace() const {
        Texts out;
        // A mark may stand anywhere in a line, and the text is kept from the mark onwards, which
        // drops the level and whatever else precedes it. Lines without a mark are left out, so
        // other log output doesn't disturb the comparison.
        for (const auto& line : lines()) {
            for (const char* mark :
                 {"    Account ID :  ", "    Region     :  ", "    Vpc ID   : ", "- Clear S3 "}) {
                const auto at = line.find(mark);
                if (at != std::string::npos) {
                    out.push_back(line.substr(at));
                }
            }
        }
        return out;
    }
    // The VPC entry each per-VPC step was shaped from: "<vpc_id>/<spoke_gw_name>".
    Texts shapedFrom() const {
        Texts out;
        // A configuration is listed once its translation has succeeded. A VPC whose translation
        // throws leaves no entry, and a test can read from the list how far the walk got.
        for (const auto& config : configs) {
            out.push_back(config.at("vpc").at("vpc_id").get<std::string>() + "/" +
                          config.at("vpc").at("spoke_gw_name").get<std::string>());
        }
        return out;
    }

    // vpc-a ("prod") with two NAT gateways, vpc-b with three; in each, the
    // traffic grows in creation order.
    std::pair<Texts, Texts> twoVpcs() {
        addVpc("vpc-a", "10.0.0.0/16", "prod");
        addVpc("vpc-b", "10.1.0.0/16");
        Texts a = {addNatGatewayWithRoute("vpc-a", 1, 1e6),
                   addNatGatewayWithRoute("vpc-a", 2, 2e6)};
        Texts b = {addNatGatewayWithRoute("vpc-b", 3, 1e6), addNatGatewayWithRoute("vpc-b", 4, 2e6),
                   addNatGatewayWithRoute("vpc-b", 5, 3e6)};
        return {a, b};
    }

    std::string folder(const std::string& account_id, const std::string& vpc) const {
        // The part after dir is also the key prefix in the bucket, so a file in this folder and
        // its stored copy share the path "ngw/<account>/<vpc>/<name>".
        return dir + "/ngw/" + account_id + "/" + vpc;
    }
    Texts stack(const std::string& account_id, const std::string& vpc) const {
        Texts out;
        const std::string path = folder(account_id, vpc) + "/memento.json";
        // A missing file and an empty stack both give an empty list. A test that must tell them
        // apart has to look at the document itself, as the revert test does with the stored copy.
        if (!files::exists(path)) {
            return out;
        }
        const Json stored = Json::parse(files::read_file(path));
        for (const auto& entry : stored.at("stack")) {
            // Each entry is shown as "<class> <ngw_id>" in file order, oldest first. The at()
            // calls throw for an entry without an ngw_id, so a different kind of step on the stack
            // fails the test.
            out.push_back(entry.at("class").get<std::string>() + " " +
                          entry.at("attributes").at("ngw_id").get<std::string>());
        }
        return out;
    }
    std::string stored(const std::string& account_id, const std::string& vpc,
                       const std::string& name) {
        // The index operator creates the bucket when it is absent, which is why this reader isn't
        // const. A missing object reads as "", the same as an empty one, so a non-empty result
        // proves that the object exists and has content.
        auto& bucket = s3->buckets()["backups"];
        const auto found = bucket.find("ngw/" + account_id + "/" + vpc + "/" + name);
        return found == bucket.end() ? "" : found->second;
    }
    // The public IP of each available NAT gateway of the VPC's subnets, in
    // creation order.
    Texts availableAddresses() const {
        Texts out;
        // The list covers the whole fake and not one VPC, so after a revert the kept NAT gateways
        // come first, followed by the recreated ones in the order of their creation.
        for (const auto& id : ec2->natGatewaysIn("available")) {
            out.push_back(ec2->natGateway(id)
                              .at("NatGatewayAddresses")
                              .at(0)
                              .at("PublicIp")
                              .get<std::string>());
        }
        return out;
    }
};

// --- the walk ------------------------------------------------------------------

TEST_F(MultipleAccountTest, TheWalkVisitsAccountsRegionsAndDistinctVpcsInListOrder) {
    // The two expected lists complement each other: trace holds the banners and clear-outs in
    // order, shaped tells which entry each VPC's configuration came from. The first can't
    // distinguish duplicate entries, the second can't show an account or region with nothing in
    // it.
    struct Case {
        const char* name;
        Json account_info;
        Texts trace;
        Texts shaped;
    };
    // Duplicates are dropped within a region, not across the account. In the last case r1 lists
    // vpc-a, vpc-a, vpc-b and yields "first" and "third"; r2 lists vpc-a, vpc-b, vpc-a and yields
    // "fourth" and "fifth", so both VPCs are handled again there.
    const std::vector<Case> cases = {
        {"no account", Json::array(), {}, {}},
        {"two accounts of two regions",
         Json::array({account("111111111111",
                              Json::array({region("r1", Json::array({vpcEntry("vpc-a")})),
                                           region("r2", Json::array({vpcEntry("vpc-b")}))})),
                      account("222222222222",
                              Json::array({region("r1", Json::array({vpcEntry("vpc-c")})),
                                           region("r2", Json::array({vpcEntry("vpc-d")}))}))}),
         {"    Account ID :  111111111111", "    Region     :  r1",
          "- Clear S3 backups/ngw/111111111111/vpc-a", "    Region     :  r2",
          "- Clear S3 backups/ngw/111111111111/vpc-b", "    Account ID :  222222222222",
          "    Region     :  r1", "- Clear S3 backups/ngw/222222222222/vpc-c",
          "    Region     :  r2", "- Clear S3 backups/ngw/222222222222/vpc-d"},
         {"vpc-a/spk", "vpc-b/spk", "vpc-c/spk", "vpc-d/spk"}},
        {"empty lists keep their banners and their places",
         Json::array({account("111111111111", Json::array()),
                      account("222222222222",
                              Json::array({region("r1", Json::array()),
                                           region("r2", Json::array({vpcEntry("vpc-e")}))}))}),
         {"    Account ID :  111111111111", "    Account ID :  222222222222",
          "    Region     :  r1", "    Region     :  r2",
          "- Clear S3 backups/ngw/222222222222/vpc-e"},
         {"vpc-e/spk"}},
        {"a VPC listed twice is handled once, from its first entry",
         Json::array({account(
             "111111111111",
             Json::array(
                 {region("r1", Json::array({vpcEntry("vpc-a", "first"), vpcEntry("vpc-a", "second"),
                                            vpcEntry("vpc-b", "third")})),
                  region("r2", Json::array({vpcEntry("vpc-a", "fourth"), vpcEntry("vpc-b", "fifth"),
                                            vpcEntry("vpc-a", "sixth")}))}))}),
         {"    Account ID :  111111111111", "    Region     :  r1",
          "- Clear S3 backups/ngw/111111111111/vpc-a", "- Clear S3 backups/ngw/111111111111/vpc-b",
          "    Region     :  r2", "- Clear S3 backups/ngw/111111111111/vpc-a",
          "- Clear S3 backups/ngw/111111111111/vpc-b"},
         {"vpc-a/first", "vpc-b/third", "vpc-a/fourth", "vpc-b/fifth"}},
    };
    for (const auto& c : cases) {
        // Each case needs an empty log and an empty list of configurations, otherwise the entries
        // of the case before it would appear in both comparisons.
        fresh();
        EXPECT_EQ(run([&] { workflow().clear_s3(accounts(c.account_info)); }), 0) << c.name;
        EXPECT_EQ(trace(), c.trace) << c.name;
        EXPECT_EQ(shapedFrom(), c.shaped) << c.name;
        EXPECT_TRUE(errors().empty()) << c.name;
    }
}

// The nested levels are flattened into one configuration for the single-VPC workflow: the role
// comes from the account entry, the region from the region entry, and the workflow account from
// the S3 settings, where accounts() puts 999900001111.
TEST_F(MultipleAccountTest, EachVpcRunsWithItsOwnTranslatedConfiguration) {
    const Json data = accounts(Json::array({account(
        "111111111111", Json::array({region("eu-west-1", Json::array({vpcEntry("vpc-a")}))}))}));
    // Copying a Json value is deep, so a change made anywhere inside data during the walk would
    // show in the comparison at the end.
    const Json before = data;
    EXPECT_EQ(run([&] { workflow().clear_s3(data); }), 0);
    ASSERT_EQ(configs.size(), 1u);
    const Json& config = configs[0];
    EXPECT_EQ(config.at("id"), "delete_ngws_release_eips");
    // accounts() sets no hs_mode, so this value has to be supplied on the way to the VPC's
    // configuration.
    EXPECT_EQ(config.at("hs_mode"), 2);
    EXPECT_EQ(config.at("vpc").at("aws_account_id"), "111111111111");
    EXPECT_EQ(config.at("vpc").at("role_name"), "ops-111111111111");
    EXPECT_EQ(config.at("vpc").at("region"), "eu-west-1");
    EXPECT_EQ(config.at("workflow_account").at("aws_account_id"), "999900001111");
    // The walk only reads the configuration it is given.
    EXPECT_EQ(data, before);
}

TEST_F(MultipleAccountTest, OptionChecksLogTheirErrorsAndTheWalkGoesOn) {
    Json data = accounts(Json::array(
        {account("111111111111", Json::array({region("r1", Json::array({vpcEntry("vpc-a")}))})),
         account("222222222222", Json::array({region("r1", Json::array({vpcEntry("vpc-b")}))}))}));
    // Both options get strings where JSON booleans are expected, "false" included, so a text that
    // merely looks like a boolean is rejected too. The global option is reported before the
    // account's.
    data["config"]["configure_gw_name"] = "yes";
    data["account_info"][0]["enable_spoke_egress"] = "false";
    EXPECT_EQ(run([&] { workflow().clear_s3(data); }), 0);
    EXPECT_EQ(errors(),
              (Texts{"Invalid Global option configure_gw_name. Valid input is True or False.",
                     "Invalid account option enable_spoke_egress. Valid input is True or False."}));
    EXPECT_EQ(shapedFrom(), (Texts{"vpc-a/spk", "vpc-b/spk"}));

    // Without an account name the check logs its line, and the translation
    // of the account's VPC then fails on the missing key.
    fresh();
    data["account_info"][1].erase("account_name");
    EXPECT_THROW(run([&] { workflow().clear_s3(data); }), KeyError);
    EXPECT_EQ(shapedFrom(), (Texts{"vpc-a/spk"}));
    // The two invalid options are still in data and may be reported again on this run, so just the
    // last error line is compared.
    EXPECT_EQ(errors().back(), "**Error** missing account_name attribute");
}

TEST_F(MultipleAccountTest, AMissingKeyEndsTheWalkWhereItIsMet) {
    Json data = accounts(Json::array(
        {account("111111111111", Json::array({region("r1", Json::array({vpcEntry("vpc-a")}))})),
         account("222222222222", Json::array()), account("333333333333", Json::array())}));
    // The account keeps its place in the list but loses its regions. The expected trace shows that
    // nothing is validated ahead of the walk: the first account is already cleared, the second has
    // printed its banner, and the third isn't reached.
    data["account_info"][1].erase("regions");
    EXPECT_THROW(run([&] { workflow().clear_s3(data); }), KeyError);
    EXPECT_EQ(trace(), (Texts{"    Account ID :  111111111111", "    Region     :  r1",
                              "- Clear S3 backups/ngw/111111111111/vpc-a",
                              "    Account ID :  222222222222"}));
}

TEST_F(MultipleAccountTest, ClearingReachesAVpcThatEc2DoesNotKnow) {
    s3->buckets()["backups"]["ngw/111111111111/vpc-90e/history.json"] = "{}";
    // This id extends the other by one character. Deleting by a prefix without the closing slash,
    // ".../vpc-90e", would remove this object as well; the prefix has to end at the folder
    // boundary.
    s3->buckets()["backups"]["ngw/111111111111/vpc-90e2/history.json"] = "{}";
    EXPECT_EQ(run([&] {
                  workflow().clear_s3(accounts(Json::array(
                      {account("111111111111",
                               Json::array({region("r1", Json::array({vpcEntry("vpc-90e")}))}))})));
              }),
              0);
    EXPECT_EQ(s3->buckets()["backups"].count("ngw/111111111111/vpc-90e/history.json"), 0u);
    EXPECT_EQ(s3->buckets()["backups"].count("ngw/111111111111/vpc-90e2/history.json"), 1u);
    // Clearing works from the configured ids alone and asks EC2 nothing, which lets the walk tests
    // use VPCs that were never added to the fake.
    EXPECT_TRUE(ec2->calls().empty());
}

TEST_F(MultipleAccountTest, CleanupAndDownloadAreNotOffered) {
    for (const auto& [operation, action] :
         std::vector<std::pair<std::string, std::function<void()>>>{
             {"cleanup", [&] { workflow().cleanup(Json::object()); }},
             {"s3_download", [&] { workflow().s3_download(Json::object()); }}}) {
        // lines() is compared as a whole, so the notice of the first operation must be gone before
        // the second one runs.
        clearLines();
        EXPECT_EQ(run(action), 0);
        EXPECT_EQ(lines(), (Texts{"INFO **Alert** gatewarden.commands."
                                  "delete_ngws_release_eips_multiple_account.Manager." +
                                  operation + " - Not implemented"}));
    }
    EXPECT_TRUE(s3->calls().empty());
    // No VPC configuration is shaped either: the two operations stop at the notice and don't start
    // the walk.
    EXPECT_TRUE(configs.empty());
}

// --- execute --------------------------------------------------------------------

TEST_F(MultipleAccountTest, ExecuteKeepsOneNatGatewayPerVpcAndPassesOverAVpcThatIsGone) {
    const auto [a, b] = twoVpcs();
    const Json data = accounts(Json::array(
        {account("111111111111",
                 Json::array(
                     {region("us-east-1", Json::array({vpcEntry("vpc-a"), vpcEntry("vpc-90e")}))})),
         account("222222222222",
                 Json::array({region("us-east-1", Json::array({vpcEntry("vpc-b")}))}))}));

    // A VPC that can't be found doesn't affect the exit status. This differs from a VPC with too
    // few NAT gateways, which ends the run with status 1.
    EXPECT_EQ(run([&] { workflow().execute(data); }), 0);

    // vpc-a keeps its second NAT gateway; vpc-b its second, and gets the
    // routes of the first and the third.
    EXPECT_EQ(ec2->natGatewaysIn("available"), (Texts{a[1], b[1]}));
    EXPECT_EQ(ec2->routeTarget(tables[a[0]], "0.0.0.0/0"), a[1]);
    EXPECT_EQ(ec2->routeTarget(tables[b[0]], "0.0.0.0/0"), b[1]);
    EXPECT_EQ(ec2->routeTarget(tables[b[2]], "0.0.0.0/0"), b[1]);
    // The traffic move is recorded before the deletion. Since a revert undoes the newest entry
    // first, it recreates the NAT gateway before it sends the routes back to it.
    EXPECT_EQ(stack("111111111111", "vpc-a"),
              (Texts{"NgwTrafficMemento " + a[0], "NgwDeleteMemento " + a[0]}));
    EXPECT_EQ(stack("222222222222", "vpc-b"),
              (Texts{"NgwTrafficMemento " + b[0], "NgwDeleteMemento " + b[0],
                     "NgwTrafficMemento " + b[2], "NgwDeleteMemento " + b[2]}));
    EXPECT_FALSE(stored("222222222222", "vpc-b", "memento.json").empty());
    EXPECT_FALSE(stored("222222222222", "vpc-b", "nat/" + b[2] + ".txt").empty());
    // No address is released and no controller is asked.
    EXPECT_TRUE(ec2->calls("ReleaseAddress").empty());
    EXPECT_TRUE(controller->journal().empty());
    // The missing VPC: the lookup's error line, no banner, nothing stored.
    EXPECT_EQ(errors(), (Texts{"**Error** An error occurred (InvalidVpcID.NotFound) when calling "
                               "the DescribeVpcs operation: The vpc ID 'vpc-90e' does not exist"}));
    EXPECT_EQ(trace(), (Texts{"    Account ID :  111111111111", "    Region     :  us-east-1",
                              "    Vpc ID   : vpc-a", "    Account ID :  222222222222",
                              "    Region     :  us-east-1", "    Vpc ID   : vpc-b"}));
    EXPECT_TRUE(logged("    Vpc Name : prod"));
    EXPECT_FALSE(files::exists(folder("111111111111", "vpc-90e")));
    // No per-VPC log is opened.
    EXPECT_FALSE(files::exists(folder("111111111111", "vpc-a") + "/gatewarden.log"));

    // A second run changes nothing.
    ec2->clearJournal();
    // Clearing the journal forgets the calls but keeps the resources, so this run meets VPCs that
    // are down to one available NAT gateway each and must still return 0.
    EXPECT_EQ(run([&] { workflow().execute(data); }), 0);
    for (const auto& call : ec2->calls()) {
        EXPECT_TRUE(call.operation.starts_with("Describe")) << call.operation;
    }
}

TEST_F(MultipleAccountTest, TheStepLoopWritesItsLinesAsThisWorkflow) {
    addVpc("vpc-a", "10.0.0.0/16");
    addNatGatewayWithRoute("vpc-a", 1);
    addNatGatewayWithRoute("vpc-a", 2);
    // With a command count of 0 the step loop ends before it removes anything, so both NAT
    // gateways survive. The history must reach the bucket all the same.
    Globals::cmdcnt = 0;
    const Json data = accounts(Json::array({account(
        "111111111111", Json::array({region("us-east-1", Json::array({vpcEntry("vpc-a")}))}))}));
    EXPECT_EQ(run([&] { workflow().execute(data); }), 0);
    EXPECT_EQ(lines(kModuleName), (Texts{"INFO - Terminate with command count 0"}));
    EXPECT_EQ(ec2->natGatewaysIn("available").size(), 2u);
    EXPECT_FALSE(stored("111111111111", "vpc-a", "history.json").empty());
}

TEST_F(MultipleAccountTest, AFailedVpcEndsTheWalkAndTheNextRunReportsItAsThisWorkflow) {
    addVpc("vpc-a", "10.0.0.0/16");
    addVpc("vpc-b", "10.1.0.0/16");
    addVpc("vpc-c", "10.2.0.0/16");
    const Texts a = {addNatGatewayWithRoute("vpc-a", 1), addNatGatewayWithRoute("vpc-a", 2)};
    addNatGatewayWithRoute("vpc-b", 3);
    addNatGatewayWithRoute("vpc-c", 4);
    addNatGatewayWithRoute("vpc-c", 5);
    const Json data = accounts(Json::array(
        {account("111111111111",
                 Json::array({region("r1", Json::array({vpcEntry("vpc-a"), vpcEntry("vpc-b")}))})),
         account("222222222222", Json::array({region("r1", Json::array({vpcEntry("vpc-c")}))}))}));

    // The failure arrives as an exit status and a printed message, not as an exception. Of five
    // NAT gateways one is deleted, in vpc-a, because the work done before the failing VPC isn't
    // rolled back.
    EXPECT_EQ(run([&] { workflow().execute(data); }), 1);
    EXPECT_EQ(printed, "**Error** delete_ngws_release_eips requires two Ngw, only 1 is found\n");
    EXPECT_EQ(ec2->natGatewaysIn("available").size(), 4u);  // vpc-a changed, vpc-c not reached
    EXPECT_EQ(ec2->natGateway(a[0]).at("State"), "deleted");
    EXPECT_EQ(trace().back(), "    Vpc ID   : vpc-b");

    // The discovery stays recorded: the next run's traffic move has no kept
    // entry, which this workflow reports, stores and ends with.
    clearLines();
    EXPECT_EQ(run([&] { workflow().execute(data); }), 1);
    EXPECT_EQ(lines(kModuleName), (Texts{"ERROR   **Error** list index out of range"}));
    EXPECT_FALSE(stored("111111111111", "vpc-b", "history.json").empty());
    EXPECT_EQ(ec2->natGatewaysIn("available").size(), 4u);
}

// --- revert ---------------------------------------------------------------------

TEST_F(MultipleAccountTest, RevertRecreatesEachVpcsNatGatewaysOnTheirAddresses) {
    const auto [a, b] = twoVpcs();
    Json data = accounts(Json::array(
        {account("111111111111",
                 Json::array({region("us-east-1", Json::array({vpcEntry("vpc-a")}))})),
         account("222222222222",
                 Json::array({region("us-east-1", Json::array({vpcEntry("vpc-b")}))}))}));
    // The revert works from what this run records, so a failed execute stops the test here instead
    // of producing misleading mismatches later.
    ASSERT_EQ(run([&] { workflow().execute(data); }), 0);
    // A VPC that is gone by the time of the revert is passed over.
    data["account_info"][0]["regions"][0]["vpcs"].insert(
        data["account_info"][0]["regions"][0]["vpcs"].begin(), vpcEntry("vpc-90e"));
    // The calls and log lines of the execute must go, because the checks below compare the whole
    // trace and count the creations of the revert alone.
    ec2->clearJournal();
    clearLines();

    EXPECT_EQ(run([&] { workflow().revert(data); }), 0);

    // The last removed comes back first, on its former address.
    Texts created;
    for (const auto& call : ec2->calls("CreateNatGateway")) {
        created.push_back(call.params.at("SubnetId").get<std::string>());
    }
    // The accounts are walked forwards, so vpc-a comes before vpc-b, while each VPC's own steps
    // are undone backwards: b[2] was removed after b[0] and therefore returns before it.
    EXPECT_EQ(created, (Texts{subnets[a[0]], subnets[b[2]], subnets[b[0]]}));
    EXPECT_EQ(availableAddresses(), (Texts{"3.3.3.2", "3.3.3.4", "3.3.3.1", "3.3.3.5", "3.3.3.3"}));
    for (const auto& ngw : {a[0], b[0], b[2]}) {
        // A recreated NAT gateway has a new id, so the route can't be compared with the old one.
        // The test follows the route to its present target and checks that this target lies in the
        // original subnet.
        const std::string now = ec2->routeTarget(tables[ngw], "0.0.0.0/0");
        EXPECT_NE(now, ngw);
        EXPECT_EQ(ec2->natGateway(now).at("SubnetId"), subnets[ngw]);
    }
    EXPECT_TRUE(stack("111111111111", "vpc-a").empty());
    EXPECT_TRUE(stack("222222222222", "vpc-b").empty());
    // The stored copy must exist with an empty stack: a missing object would read as "" and make
    // the parse throw. A stale copy in the bucket would still list steps that are already undone.
    EXPECT_EQ(Json::parse(stored("222222222222", "vpc-b", "memento.json")).at("stack"),
              Json::array());
    // The discovery stays recorded.
    EXPECT_TRUE(files::exists(folder("222222222222", "vpc-b") + "/history.json"));
    // The one error belongs to vpc-90e, which was put at the front of the first region; the walk
    // goes on to vpc-a after it.
    EXPECT_EQ(errors().size(), 1u);
    EXPECT_EQ(trace(), (Texts{"    Account ID :  111111111111", "    Region     :  us-east-1",
                              "    Vpc ID   : vpc-a", "    Account ID :  222222222222",
                              "    Region     :  us-east-1", "    Vpc ID   : vpc-b"}));
    EXPECT_TRUE(controller->journal().empty());

    // A second revert restores nothing.
    ec2->clearJournal();
    EXPECT_EQ(run([&] { workflow().revert(data); }), 0);
    EXPECT_TRUE(ec2->calls("CreateNatGateway").empty());
    EXPECT_TRUE(ec2->calls("ReplaceRoute").empty());
}

TEST_F(MultipleAccountTest, TheRestoresOfEachVpcUseThatVpcsClients) {
    addVpc("vpc-a", "10.0.0.0/16");
    addNatGatewayWithRoute("vpc-a", 1);
    addNatGatewayWithRoute("vpc-a", 2);
    const Json data = accounts(Json::array({account(
        "111111111111", Json::array({region("us-east-1", Json::array({vpcEntry("vpc-a")}))}))}));
    ASSERT_EQ(run([&] { workflow().execute(data); }), 0);
    // Dropping the client manager left by the execute, and the configurations recorded so far,
    // means that whatever the checks below find was set up by the revert itself.
    Globals::aws_client_manager.reset();
    configs.clear();
    EXPECT_EQ(run([&] { manager().revert(data); }), 0);
    ASSERT_NE(Globals::aws_client_manager, nullptr);
    ASSERT_EQ(configs.size(), 1u);
    EXPECT_EQ(configs[0].at("vpc").at("aws_account_id"), "111111111111");
    // One NAT gateway was left after the execute, so a count of two shows that the restore really
    // ran with the new clients.
    EXPECT_EQ(ec2->natGatewaysIn("available").size(), 2u);
}

}  // namespace
}  // namespace gatewarden::commands::delete_ngws_release_eips_multiple_account
