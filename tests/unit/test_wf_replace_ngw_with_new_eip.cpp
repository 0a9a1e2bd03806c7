// The workflow that puts spoke gateways on new Elastic IPs beside a VPC's NAT
// gateways: against a stateful EC2 fake, an in-memory S3, a temporary backup
// folder and a controller stand-in that keeps its accounts and gateways.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/http.hpp"
#include "base/logging.hpp"
#include "commands/base_flow_handler.hpp"
#include "commands/replace_ngw_with_new_eip.hpp"
#include "commands/workflow_support.hpp"
#include "core/Globals.hpp"
#include "lib/aws_auth.hpp"
#include "lib/s3.hpp"
#include "support/captured_run.hpp"
#include "support/fake_aws.hpp"
#include "support/fake_controller.hpp"
#include "support/fake_nat_network.hpp"
#include "support/log_capture.hpp"
#include "support/temp_folder.hpp"

namespace gatewarden::commands::replace_ngw_with_new_eip {
namespace {

namespace stdfs = std::filesystem;
using core::Globals;
using testing::ok;
using testing::Received;
using testing::refused;
using Texts = std::vector<std::string>;

// Runs execute, revert and cleanup of the workflow from end to end and judges them by the requests
// that reach the fakes, the log lines and the files left behind. The fixture connects a Manager to
// fake EC2, metric, S3 and controller services through the client manager source and the HTTP
// transport. Controller answers from the accounts and gateways it holds, so a second run or a
// revert sees what an earlier step made. A test seeds NAT gateways, sets the fields that config()
// reads, runs, then compares journals. Loops over cases call TearDown and then SetUp before each
// case.
constexpr const char* kVpc = "vpc-1";
constexpr const char* kPasswordEnv = "WF11_TEST_CONTROLLER_PASSWORD";
constexpr const char* kPassword = "Secret-1";
constexpr const char* kRefusal = "**Error** cleanup has been done, rollback is not allowed!\n";

// The controller's side: a login that checks the password, the accounts and
// the gateways it keeps, and plain acceptance of the SNAT and classic actions.
class Controller {
  public:
    // The handlers for accounts and gateways capture this object's address, so it must stay in
    // place while the fake can still be called. A test may register an action again to replace its
    // handler; the replacement must then keep the lists below up to date itself.
    explicit Controller(testing::FakeController& fake) {
        fake.on("get_api_token", ok(Json{{"api_token", "token-1"}}));
        fake.on("login", [](const Received& request) {
            // With the password variable unset the field reads "<absent>", which differs from
            // kPassword, so the login is refused without a handler of its own.
            return request.field("password") == kPassword ? Json{{"return", true}, {"CID", "cid-7"}}
                                                          : refused("wrong password");
        });
        fake.on("get_ctrl_aws_acct_num", ok("999988887777"));
        fake.on("list_accounts", [this](const Received&) {
            Json list = Json::array();
            for (const auto& name : accounts) {
                list.push_back({{"account_name", name}});
            }
            return ok(Json{{"account_list", list}});
        });
        fake.on("setup_account_profile", [this](const Received& request) {
            accounts.push_back(request.field("account_name"));
            return ok();
        });
        // Lists the names in map order, not in order of creation, so an expectation about order
        // can't rest on when a gateway was made.
        fake.on("list_primary_and_ha_spoke_gateways", [this](const Received&) {
            Json names = Json::array();
            for (const auto& [name, cidr] : gateways) {
                names.push_back({{"name", name}});
            }
            return ok(names);
        });
        fake.on("get_gateway_info", [this](const Received& request) {
            const std::string name = request.field("gateway_name");
            // An unknown name is refused here, whereas list_vpcs_summary below answers it with
            // success and an empty list. The workflow thus meets both ways of learning that a
            // gateway is absent.
            if (!gateways.contains(name)) {
                return refused("no gateway " + name);
            }
            return ok(
                Json{{"gw_name", name}, {"gw_subnet_cidr", gateways.at(name)}, {"vpc_id", kVpc}});
        });
        fake.on("list_vpcs_summary", [this](const Received& request) {
            Json results = Json::array();
            const std::string name = request.field("gateway_name");
            if (gateways.contains(name)) {
                results.push_back({{"gw_name", name},
                                   {"public_subnet", gateways.at(name)},
                                   {"private_ip", "10.0.0.10"},
                                   {"public_ip", "203.0.113.1"},
                                   {"gw_subnet_id", "subnet-x"}});
            }
            return ok(results);
        });
        fake.on("create_multicloud_primary_gateway", [this](const Received& request) {
            gateways[request.field("gw_name")] = request.field("gw_subnet");
            return ok();
        });
        fake.on("create_multicloud_ha_gateway", [this](const Received& request) {
            // The counter is raised before use, so the first HA gateway of spk1 is spk1-hagw-1 and
            // the second spk1-hagw-2. Deleting a gateway doesn't lower the counter, so a name
            // isn't given out twice by one Controller.
            const std::string name =
                request.field("primary_gw_name") + "-hagw-" + std::to_string(++ha_count);
            gateways[name] = request.field("gw_subnet");
            // The new name travels beside "results" as a field of its own, which is why this reply
            // is written out and not built with ok().
            return Json{{"return", true}, {"results", "created"}, {"ha_gw_name", name}};
        });
        fake.on("delete_multicloud_gateway", [this](const Received& request) {
            // erase returns how many entries went, so a name that isn't in the map gets a refusal.
            // The revert tests rely on this for a spoke that is already gone.
            return gateways.erase(request.field("gw_name")) > 0 ? ok() : refused("no gateway");
        });
        // These actions succeed without touching the map, so a classic gateway doesn't appear in
        // `gateways`. Tests of the classic kind check the requests sent instead.
        for (const char* action : {"enable_snat", "disable_snat", "create_spoke_gw",
                                   "enable_spoke_ha", "disable_spoke_ha", "delete_container"}) {
            fake.on(action, ok());
        }
    }

    // Names that list_accounts reports. A test that puts "acct-1" here beforehand keeps
    // setup_account_profile out of the expected changes.
    Texts accounts;
    std::map<std::string, std::string> gateways;  // name → subnet CIDR
    int ha_count = 0;
};

// Fixture that holds the fakes and the knobs of one case. The knobs hs_mode, spoke_gw_size,
// tag_rtbl and eip_limit are not put back by SetUp, so within a loop a value set in one case stays
// until another case sets it.
class ReplaceNgwTest : public ::testing::Test {
  protected:
    // Also called by hand inside loops, after TearDown. Calling it twice without TearDown between
    // would save the test's own client manager source as the one to restore, leaving a lambda that
    // refers to a finished fixture.
    void SetUp() override {
        logging::resetForTests();
        Globals::reset();
        base = testing_support::makeTempFolder("wf11");
        folder = base + "/ngw/111122223333/" + kVpc;
        ec2 = std::make_shared<testing::FakeNatNetwork>();
        cw = std::make_shared<testing::FakeServiceClient>();
        s3 = std::make_shared<testing::FakeS3Client>();
        fake = std::make_shared<testing::FakeController>();
        controller = std::make_unique<Controller>(*fake);
        // The ids from an earlier case belong to a fake network that has just been replaced, so
        // both lists are emptied before seed() appends to them.
        ngws.clear();
        tables.clear();
        eips_in_use = 0;
        ::setenv(kPasswordEnv, kPassword, 1);
        http::set_transport(fake);
        // No datapoints means that no NAT gateway shows more traffic than another. Tests that look
        // at which subnet comes first therefore expect the order of seeding.
        cw->reply("GetMetricStatistics", Json{{"Datapoints", Json::array()}});
        // Reads eip_limit when the request arrives, so a test can change the quota after SetUp and
        // still have it take effect.
        ec2->on("DescribeAccountAttributes", [this](const Json&) {
            return Json{
                {"AccountAttributes",
                 Json::array(
                     {{{"AttributeName", "vpc-max-elastic-ips"},
                       {"AttributeValues",
                        Json::array({{{"AttributeValue", std::to_string(eip_limit)}}})}}})}};
        });
        // Answers with eips_in_use made-up addresses rather than those held by the fake network.
        // With the default limit of 20 and three seeded NAT gateways, 17 addresses are left.
        ec2->on("DescribeAddresses", [this](const Json&) {
            Json addresses = Json::array();
            for (int i = 0; i < eips_in_use; ++i) {
                addresses.push_back({{"PublicIp", "3.3.4." + std::to_string(i)}});
            }
            return Json{{"Addresses", addresses}};
        });
        saved_source = workflow_support::clientManagerSource();
        // The source is replaced through the reference it returns, and every manager it makes
        // shares the same three fakes. The count lets a test prove that a run stopped before
        // asking for any client.
        workflow_support::clientManagerSource() = [this](const Json&) {
            ++managers_made;
            return std::make_shared<lib::aws_auth::AwsClientManager>(ec2, cw, s3);
        };
        all_log = std::make_unique<testing::LogCapture>("gatewarden");
    }

    // Restores the process-wide hooks first, while the fakes still exist, then stops the S3
    // mirrors before their folder is removed. The log capture goes before the logging reset, the
    // reverse of the order in SetUp.
    void TearDown() override {
        workflow_support::clientManagerSource() = saved_source;
        http::set_transport(nullptr);
        ::unsetenv(kPasswordEnv);
        lib::s3::stopMirrorsForTests();
        all_log.reset();
        stdfs::remove_all(base);
        Globals::reset();
        // The session id and controller address are cleared explicitly beside reset(), so that a
        // test which finds "cid-7" in Globals knows its own run put it there.
        Globals::CID.clear();
        Globals::controller_ip.clear();
        logging::resetForTests();
    }

    // Builds the input from the fields as they are at the moment of the call. Set hs_mode,
    // tag_rtbl or spoke_gw_size before execute(), revert() or cleanup(), not after.
    Json config() const {
        return {{"id", "replace_ngw_with_new_eip"},
                {"hs_mode", hs_mode},
                {"workflow_account", nullptr},
                {"vpc",
                 {{"vpc_id", kVpc},
                  {"aws_account_id", "111122223333"},
                  {"role_name", "ops"},
                  {"region", "us-east-1"},
                  {"spoke_gw_name", "spk1"},
                  {"spoke_gw_size", spoke_gw_size},
                  {"tag_rtbl", tag_rtbl}}},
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
                {"test", Json::object()}};
    }

    // `count` available NAT gateways in subnets 10.0.1.0/24, 10.0.2.0/24 ...,
    // each with a route table whose default route goes to it.
    void seed(std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            const std::string n = std::to_string(i + 1);
            const std::string subnet = ec2->addSubnet(kVpc, "10.0." + n + ".0/24", "us-east-1a");
            ngws.push_back(ec2->addNatGateway(subnet, ec2->addAddress("3.3.3." + n)));
            tables.push_back(ec2->addRouteTable(kVpc));
            ec2->addRoute(tables.back(), "0.0.0.0/0", ngws.back());
        }
        // Assigned, not added, so that it matches one call of seed() per SetUp. A count of 0
        // leaves both lists empty and no address in use.
        eips_in_use = static_cast<int>(count);
    }
    static std::string cidr(std::size_t i) { return "10.0." + std::to_string(i + 1) + ".0/24"; }

    // Returns the exit status and puts what the run printed into `printed`. An exception such as
    // CorvaneException passes through, so a test of one wraps the call in EXPECT_THROW.
    int run(const std::function<void()>& action) { return testing::runCaptured(action, printed); }
    // Each run gets a Manager of its own, so nothing can be carried from one run to the next
    // inside the object; what a second run knows comes from the fakes, the files and Globals.
    int execute() {
        return run([&] { Manager().execute(config()); });
    }
    int revert() {
        return run([&] { Manager().revert(config()); });
    }
    int cleanup() {
        return run([&] { Manager().cleanup(config()); });
    }

    // The controller actions that change something, in order.
    Texts changes() const {
        // Works by exclusion: an action that isn't in this list counts as a change. A new
        // read-only action used by the workflow has to be added here, or the dry run and order
        // tests will report it.
        static const Texts lookups{"get_api_token",
                                   "login",
                                   "get_ctrl_aws_acct_num",
                                   "list_accounts",
                                   "list_primary_and_ha_spoke_gateways",
                                   "get_gateway_info",
                                   "list_vpcs_summary"};
        Texts out;
        for (const auto& action : fake->actions()) {
            if (std::ranges::count(lookups, action) == 0) {
                out.push_back(action);
            }
        }
        return out;
    }
    std::size_t awsChanges() const {
        std::size_t count = 0;
        for (const auto& call : ec2->calls()) {
            // Adds 1 for each matching call. CreateTags matches through its prefix, so tagging the
            // route tables counts as a change; an operation with another prefix has to be added
            // before it would be noticed.
            count += call.operation.starts_with("Create") || call.operation.starts_with("Delete") ||
                     call.operation.starts_with("Replace") || call.operation == "ReleaseAddress";
        }
        return count;
    }
    Texts lines(int level) const { return all_log->messages(level); }
    // Compares whole lines, leading spaces included. "EIP required: 3" wouldn't match the indented
    // line that the workflow logs.
    bool logged(const std::string& line) const {
        return std::ranges::count(all_log->messages(), line) > 0;
    }
    // The index operator creates the bucket when nothing has been uploaded yet, so a test can loop
    // over it or count keys after a run that stored nothing.
    std::map<std::string, std::string>& bucket() { return s3->buckets()["backups"]; }
    Json tags(std::size_t table) { return ec2->routeTable(tables[table]).at("Tags"); }

    // Held as Json rather than int so that cases can pass null or a text, whose handling differs
    // from that of the number 2.
    Json hs_mode = 2;
    Json spoke_gw_size = nullptr;
    Json tag_rtbl = {{"key", "migrated"}, {"value", "yes"}};
    int eip_limit = 20;
    int eips_in_use = 0;
    std::string base;
    std::string folder;
    std::shared_ptr<testing::FakeNatNetwork> ec2;
    std::shared_ptr<testing::FakeServiceClient> cw;
    std::shared_ptr<testing::FakeS3Client> s3;
    std::shared_ptr<testing::FakeController> fake;
    std::unique_ptr<Controller> controller;
    workflow_support::ClientManagerSource saved_source;
    int managers_made = 0;
    std::unique_ptr<testing::LogCapture> all_log;
    std::string printed;
    Texts ngws, tables;
};

// Looks the handler up as the command line would, by id. The cast proves that the entry is this
// namespace's Manager and not that of a sibling workflow with a similar id.
TEST(ReplaceNgwRegistry, RegisteredUnderItsCommandId) {
    const auto found = BaseFlowHandler::map().find("replace_ngw_with_new_eip");
    ASSERT_NE(found, BaseFlowHandler::map().end());
    EXPECT_NE(dynamic_cast<Manager*>(found->second.get()), nullptr);
}

TEST_F(ReplaceNgwTest, TheSpokeKindAndCountFollowHsMode) {
    struct Case {
        const char* name;
        Json hs_mode;
        std::size_t ngw_count;
        // For every case but the first this is the smaller of ngw_count and 4: six NAT gateways
        // give 4, three give 3. The classic kind asks for the same number although it sends one
        // create_spoke_gw and one enable_spoke_ha.
        std::size_t required;  // Elastic IPs asked for, the spoke count
        bool hs;
    };
    const std::vector<Case> cases{
        {"2: every NAT gateway", 2, 6, 6, true},
        {"1: at most the limit", 1, 6, 4, true},
        {"1: fewer than the limit", 1, 3, 3, true},
        {"0: classic", 0, 3, 3, false},
        {"None: classic", nullptr, 6, 4, false},
        {"2 as text: classic", "2", 6, 4, false},
        {"3: classic", 3, 2, 2, false},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        // The framework has already run SetUp for the test body, so each round first takes that
        // world down. The framework's own TearDown then ends the last round.
        TearDown();
        SetUp();
        hs_mode = each.hs_mode;
        seed(each.ngw_count);

        ASSERT_EQ(execute(), 0);
        EXPECT_TRUE(logged("  EIP required: " + std::to_string(each.required)));
        Texts expected{"setup_account_profile"};
        if (each.hs) {
            expected.emplace_back("create_multicloud_primary_gateway");
            // One primary and the rest HA: six required gateways give one
            // create_multicloud_primary_gateway and five create_multicloud_ha_gateway. No case has
            // 0 required, which keeps the unsigned subtraction from wrapping.
            expected.insert(expected.end(), each.required - 1,
                            std::string("create_multicloud_ha_gateway"));
        } else {
            expected.insert(expected.end(), {"create_spoke_gw", "enable_spoke_ha"});
        }
        expected.push_back("enable_snat");
        EXPECT_EQ(changes(), expected);
        if (each.hs) {
            // One gateway in each of the first `required` NAT gateway subnets.
            std::vector<std::string> subnets;
            for (const auto& [name, subnet] : controller->gateways) {
                subnets.push_back(subnet);
            }
            // The map yields subnets by gateway name, not by subnet, so both sides are sorted
            // before they are compared. What is proved is one gateway per subnet, not which
            // gateway got which.
            std::ranges::sort(subnets);
            std::vector<std::string> expected_subnets;
            for (std::size_t i = 0; i < each.required; ++i) {
                expected_subnets.push_back(cidr(i));
            }
            std::ranges::sort(expected_subnets);
            EXPECT_EQ(subnets, expected_subnets);
            EXPECT_EQ(fake->of("create_multicloud_primary_gateway").at(0).path, "/v2/api");
        } else {
            const auto created = fake->of("create_spoke_gw").at(0);
            EXPECT_EQ(created.path, "/v1/api");
            EXPECT_EQ(created.field("public_subnet"), cidr(0));
            EXPECT_EQ(fake->of("enable_spoke_ha").at(0).field("public_subnet"), cidr(1));
        }
        // No Elastic IP is handed over: the gateways come up on new ones.
        for (const auto& request : fake->journal()) {
            EXPECT_EQ(request.field("eip"), "<absent>") << request.action;
        }
        const auto snat = fake->of("enable_snat").at(0);
        EXPECT_EQ(snat.field("gateway_name"), "spk1");
        EXPECT_EQ(snat.field("CID"), "cid-7");
        // The NAT gateways stay, with their routes.
        EXPECT_EQ(awsChanges(), 1u);  // the route table tags
        EXPECT_EQ(ec2->natGatewaysIn("available").size(), each.ngw_count);
    }
}

TEST_F(ReplaceNgwTest, EachStepRunsAfterThoseItNeeds) {
    seed(3);
    // A snapshot of how far the run has got. It is taken from inside controller handlers, in the
    // middle of execute(), which shows the order of steps across services whose journals are
    // separate.
    struct Seen {
        std::size_t eip_checks = 0;
        std::size_t table_reads = 0;
        std::size_t stored_backups = 0;
        std::size_t metric_reads = 0;
    };
    const auto seen = [this] {
        std::size_t stored = 0;
        for (const auto& [key, body] : bucket()) {
            stored += key.find("/rt/") != std::string::npos;
        }
        return Seen{ec2->calls("DescribeAccountAttributes").size(),
                    ec2->calls("DescribeRouteTables").size(), stored,
                    cw->calls("GetMetricStatistics").size()};
    };
    Seen at_registration;
    Seen at_deployment;
    // Replaces the handler of Controller, so it has to add the account itself. The CID and address
    // are checked here because later requests depend on the login having published them.
    fake->on("setup_account_profile", [&](const Received& request) {
        at_registration = seen();
        EXPECT_EQ(Globals::CID, "cid-7");
        EXPECT_EQ(Globals::controller_ip, "ctl.example");
        controller->accounts.push_back(request.field("account_name"));
        return ok();
    });
    // The first gateway request marks the start of the deployment. It must store the gateway like
    // the handler it replaces, or the steps that look the primary up afterwards wouldn't find it.
    fake->on("create_multicloud_primary_gateway", [&](const Received& request) {
        at_deployment = seen();
        controller->gateways[request.field("gw_name")] = request.field("gw_subnet");
        return ok();
    });

    ASSERT_EQ(execute(), 0);
    // The quota is checked before the account is registered; the tables are
    // backed up after it, stored in S3 before the sizing, which precedes the
    // deployment.
    EXPECT_EQ(at_registration.eip_checks, 1u);
    // No table has been read when the account is registered, so a refused registration would come
    // before any backup work.
    EXPECT_EQ(at_registration.table_reads, 0u);
    EXPECT_EQ(at_deployment.stored_backups, 3u);
    // Two reads for each of the three NAT gateways. The dry run test expects the same 6, since
    // measuring changes nothing.
    EXPECT_EQ(at_deployment.metric_reads, 6u);
    EXPECT_EQ(fake->actions().at(0), "get_api_token");
    EXPECT_EQ(fake->actions().back(), "enable_snat");
    // The login carries the password of the named variable; it is logged
    // nowhere.
    EXPECT_EQ(fake->of("login").at(0).field("password"), kPassword);
    for (const auto& line : all_log->messages()) {
        EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
    }
    // Nothing is published for mementos, and nothing is recorded.
    EXPECT_EQ(Globals::aws_client_manager, nullptr);
    EXPECT_FALSE(stdfs::exists(folder + "/history.json"));
    EXPECT_FALSE(stdfs::exists(folder + "/memento.json"));
    // Nothing was fetched from S3.
    for (const auto& call : s3->calls()) {
        EXPECT_NE(call.operation, "get") << call.key;
    }
}

TEST_F(ReplaceNgwTest, TheRouteTablesAreBackedUpOnceAndTaggedWhenATagIsConfigured) {
    // The braces copy tag_rtbl before the first round, so assigning the field inside the loop
    // doesn't disturb the values being looped over.
    for (const Json& tag : {tag_rtbl, Json(nullptr)}) {
        SCOPED_TRACE(tag.dump());
        TearDown();
        SetUp();
        tag_rtbl = tag;
        seed(2);
        ASSERT_EQ(execute(), 0);
        for (std::size_t i = 0; i < 2; ++i) {
            const std::string backup = folder + "/rt/" + tables[i] + ".txt";
            ASSERT_TRUE(stdfs::exists(backup));
            // The S3 key is the path below the backup folder, and the uploaded text must equal the
            // local file byte for byte.
            EXPECT_EQ(bucket().at("ngw/111122223333/vpc-1/rt/" + tables[i] + ".txt"),
                      files::read_file(backup));
            const Json expected = tag.is_null()
                                      ? Json::array()
                                      : Json::array({{{"Key", "migrated"}, {"Value", "yes"}}});
            EXPECT_EQ(tags(i), expected);
        }
    }
}

TEST_F(ReplaceNgwTest, ASecondRunDeploysNothingNewAndKeepsTheBackups) {
    seed(3);
    ASSERT_EQ(execute(), 0);
    const std::string backup = folder + "/rt/" + tables[0] + ".txt";
    const std::string first_backup = files::read_file(backup);
    // The route now goes elsewhere; the backup keeps what the first run saw.
    ec2->removeRoute(tables[0], "0.0.0.0/0");
    ec2->addRoute(tables[0], "0.0.0.0/0", ngws[1]);
    ec2->addRoute(tables[0], "10.9.0.0/16", ngws[0]);
    // Both journals are emptied so that changes() and awsChanges() cover the second run alone. The
    // handlers and the stored accounts and gateways stay.
    fake->clear();
    ec2->clearJournal();

    ASSERT_EQ(execute(), 0);
    // The account and the gateways are found in the controller's lists and skipped. SNAT is
    // requested again on each run, so a run that stopped just before it can be completed by
    // repeating it.
    EXPECT_EQ(changes(), Texts{"enable_snat"});
    EXPECT_EQ(files::read_file(backup), first_backup);
    EXPECT_EQ(awsChanges(), 0u);  // the tags are there already
    EXPECT_EQ(controller->gateways.size(), 3u);
    EXPECT_EQ(controller->accounts, Texts{"acct-1"});
}

TEST_F(ReplaceNgwTest, ARunThatCannotGoOnEndsBeforeItsLaterSteps) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        Texts changes;           // controller actions that changed something
        bool backups_stored;     // route table backups in S3
        const char* error_line;  // among the ERROR lines
    };
    const std::vector<Case> cases{
        {"too few Elastic IPs left",
         [this] { eip_limit = 5; },
         {},
         false,
         "  **Error** only 2 EIP(s) left, require 3 EIP(s)"},
        {"the login refused",
         [] { ::unsetenv(kPasswordEnv); },
         {},
         false,
         "  Check your Controller password"},
        {"no NAT gateway available",
         [this] {
             // Changing the state in place leaves subnets, routes and tables as they were, so the
             // missing availability is the one thing that stops the run. It comes after the
             // registration, hence the single change expected.
             for (const auto& id : ngws) {
                 ec2->natGateway(id)["State"] = "deleted";
             }
         },
         {"setup_account_profile"},
         false,
         "  **Error** no available NAT gateway in vpc-1, no spoke gateway deployed"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        TearDown();
        SetUp();
        seed(3);
        each.arrange();
        EXPECT_EQ(execute(), 1);
        EXPECT_EQ(changes(), each.changes);
        // Looks for the line among the ERROR lines rather than comparing the whole list, because a
        // run may log more than one; the full list is printed on failure.
        EXPECT_TRUE(std::ranges::count(lines(logging::ERROR), each.error_line) > 0)
            << ::testing::PrintToString(lines(logging::ERROR));
        std::size_t stored = 0;
        for (const auto& [key, body] : bucket()) {
            stored += key.find("/rt/") != std::string::npos;
        }
        EXPECT_EQ(stored > 0, each.backups_stored);
        EXPECT_EQ(awsChanges(), 0u);
        EXPECT_TRUE(controller->gateways.empty());
    }
}

TEST_F(ReplaceNgwTest, AFailedLoginEndsTheRunBeforeAnyNatGatewayIsRead) {
    seed(2);
    ::unsetenv(kPasswordEnv);
    EXPECT_EQ(execute(), 1);
    // The login comes before discovery. A wrong password therefore costs no reading of the VPC.
    EXPECT_TRUE(ec2->calls("DescribeNatGateways").empty());
    // Without the variable the login carries no password at all.
    EXPECT_EQ(fake->of("login").at(0).field("password"), "<absent>");
}

TEST_F(ReplaceNgwTest, ARefusedClassicGatewayEndsTheRunAfterTheBackupsAreStored) {
    hs_mode = 0;
    seed(2);
    fake->on("create_spoke_gw", refused("no capacity"));
    // A refused create_spoke_gw leaves execute() as an exception, unlike the stops above that end
    // with status 1. SNAT is not attempted, since there is no gateway to put it on.
    EXPECT_THROW(execute(), CorvaneException);
    EXPECT_EQ(changes(), (Texts{"setup_account_profile", "create_spoke_gw"}));
    EXPECT_EQ(bucket().count("ngw/111122223333/vpc-1/rt/" + tables[0] + ".txt"), 1u);
}

TEST_F(ReplaceNgwTest, ASingleNatGatewayGetsAClassicGatewayWithoutHa) {
    hs_mode = 0;
    seed(1);
    ASSERT_EQ(execute(), 0);
    // The HA partner would take the second subnet, and with one NAT gateway there is none, so
    // enable_spoke_ha is left out and SNAT still follows.
    EXPECT_EQ(changes(), (Texts{"setup_account_profile", "create_spoke_gw", "enable_snat"}));
}

TEST_F(ReplaceNgwTest, ADryRunReadsEverythingAndChangesNothing) {
    seed(3);
    // Set after SetUp, which resets Globals. TearDown resets it again, so the flag doesn't reach
    // the next test.
    Globals::dry_run = true;
    ASSERT_EQ(execute(), 0);
    EXPECT_EQ(changes(), Texts{});
    EXPECT_EQ(awsChanges(), 0u);
    EXPECT_EQ(s3->writeCalls(), 0u);
    EXPECT_FALSE(stdfs::exists(folder + "/rt"));
    EXPECT_EQ(cw->calls("GetMetricStatistics").size(), 6u);
    // The step is announced although no gateway was made: a dry run goes through to the last step
    // and doesn't stop at the first one it leaves out.
    EXPECT_TRUE(logged("- Enable Single IP SNAT on spoke gateway spk1"));
}

TEST_F(ReplaceNgwTest, RevertTurnsSnatOffThenDeletesTheSpokeByHsMode) {
    // In a revert just the number 0 selects the classic deletion; 5 and null take the HS path.
    // This differs from execute, where 3 and null give a classic spoke.
    struct Case {
        Json hs_mode;
        Texts changes;
        const char* path;
    };
    const Texts hs{"disable_snat", "delete_multicloud_gateway", "delete_multicloud_gateway",
                   "delete_multicloud_gateway"};
    const std::vector<Case> cases{
        {0, {"disable_snat", "disable_spoke_ha", "delete_container"}, "/v1/api"},
        {1, hs, "/v2/api"},
        {2, hs, "/v2/api"},
        {5, hs, "/v2/api"},
        {nullptr, hs, "/v2/api"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.hs_mode.dump());
        TearDown();
        SetUp();
        seed(3);
        // The spoke that an HS execute left, with a gateway of another spoke.
        controller->gateways = {{"spk1", cidr(0)},
                                {"spk1-hagw-1", cidr(1)},
                                {"spk1-hagw-2", cidr(2)},
                                {"spk10", cidr(0)}};
        // With the account already listed the revert registers nothing, and the expected changes
        // can begin with disable_snat.
        controller->accounts = {"acct-1"};
        fake->clear();
        hs_mode = each.hs_mode;

        ASSERT_EQ(revert(), 0);
        EXPECT_EQ(changes(), each.changes);
        EXPECT_EQ(fake->of("disable_snat").at(0).field("gateway_name"), "spk1");
        EXPECT_EQ(fake->journal().back().path, each.path);
        // The path is a plain character pointer, so it is turned into a string to compare the text
        // rather than two addresses.
        if (each.path == std::string("/v2/api")) {
            // The HA gateways go first, the primary last; another spoke stays.
            EXPECT_EQ(fake->of("delete_multicloud_gateway").back().field("gw_name"), "spk1");
            EXPECT_EQ(controller->gateways,
                      (std::map<std::string, std::string>{{"spk10", cidr(0)}}));
        }
        EXPECT_EQ(Globals::CID, "cid-7");
        EXPECT_EQ(Globals::aws_client_manager, nullptr);
        EXPECT_EQ(awsChanges(), 0u);
        EXPECT_EQ(ec2->natGatewaysIn("available").size(), 3u);
        EXPECT_TRUE(s3->calls().empty());
    }
}

TEST_F(ReplaceNgwTest, RevertIsRefusedOnceNoNatGatewayIsAvailable) {
    seed(2);
    // "deleted" and "deleting" both count as no longer available. One gateway left in "available"
    // would let the revert go on.
    ec2->natGateway(ngws[0])["State"] = "deleted";
    ec2->natGateway(ngws[1])["State"] = "deleting";
    controller->gateways = {{"spk1", cidr(0)}};
    EXPECT_EQ(revert(), 1);
    EXPECT_EQ(printed, kRefusal);
    // The login and the account registration came before the refusal.
    EXPECT_EQ(changes(), Texts{"setup_account_profile"});
    EXPECT_EQ(controller->gateways.size(), 1u);
}

// A revert that finds no spoke gateway (one run again after the controller
// deleted it) has nothing left to undo: the refusals of its SNAT change and of
// its deletion are no failure. While the controller still lists the gateway,
// each refusal stays an ERROR line, and the revert goes on.
TEST_F(ReplaceNgwTest, RevertWithoutASpokeFindsNothingToUndoAndRefusalsOfAListedOneAreErrors) {
    seed(2);
    controller->accounts = {"acct-1"};
    // Only the SNAT refusal needs a handler. With no gateways in the map, Controller refuses the
    // deletion by itself.
    fake->on("disable_snat", refused("no such gateway"));
    EXPECT_EQ(revert(), 0);
    EXPECT_EQ(changes(), (Texts{"disable_snat", "delete_multicloud_gateway"}));
    EXPECT_TRUE(lines(logging::ERROR).empty());
    EXPECT_TRUE(logged("  no HA spoke gateway found"));
    EXPECT_TRUE(logged("  spoke gateway spk1 is deleted already"));

    fake->clear();
    // Now the controller lists spk1, so the same refusals mean that something was left undone. The
    // SNAT handler from above still applies, as clear() empties the journal and not the handlers.
    controller->gateways = {{"spk1", cidr(0)}};
    fake->on("delete_multicloud_gateway", refused("busy"));
    EXPECT_EQ(revert(), 0);  // the ERROR lines make the process's status 40
    EXPECT_EQ(changes(), (Texts{"disable_snat", "delete_multicloud_gateway"}));
    // One line for the SNAT change and one for the deletion. The first revert logged no ERROR
    // line, so both come from this one.
    EXPECT_EQ(lines(logging::ERROR).size(), 2u);
    EXPECT_EQ(controller->gateways.size(), 1u);
}

TEST_F(ReplaceNgwTest, RevertNeedsThePasswordVariableNameBeforeAnythingElse) {
    seed(2);
    // Without it, or without hs_mode, the revert would stop half-way.
    for (const char* key : {"controller_password_env", "hs_mode"}) {
        SCOPED_TRACE(key);
        // hs_mode sits at the top of the config and the variable name under "controller", so the
        // key is erased from the matching level. A missing hs_mode is refused here, while a null
        // one is accepted by the revert test above.
        Json one = config();
        (std::string(key) == "hs_mode" ? one : one["controller"]).erase(key);
        EXPECT_EQ(run([&] { Manager().revert(one); }), 1);
        EXPECT_TRUE(logged(std::string("**Error** ") + key + " is missing: " +
                           (std::string(key) == "hs_mode"
                                ? "the spoke gateway kind must be 0, 1 or 2"
                                : "the name of the variable holding the controller password "
                                  "must be a non-empty text")));
        // Neither an AWS client nor a controller request was made, so the config is checked before
        // the run reaches out to anything.
        EXPECT_EQ(managers_made, 0);
        EXPECT_TRUE(fake->journal().empty());
    }
}

TEST_F(ReplaceNgwTest, CleanupDeletesEveryAvailableNatGatewayOneAtATime) {
    struct Case {
        const char* name;
        bool dry_run;
        std::size_t available;
    };
    // The "none" case still has the pending gateway added below, so it also shows that a VPC with
    // nothing available ends with status 0 and no deletion.
    const std::vector<Case> cases{{"run", false, 3}, {"dry run", true, 3}, {"none", false, 0}};
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        TearDown();
        SetUp();
        seed(each.available);
        // A tagged one is deleted too; one still being created is left.
        if (each.available > 0) {
            ec2->natGateway(ngws[0])["Tags"] = Json::array({{{"Key", "team"}, {"Value", "a"}}});
        }
        const std::string extra = ec2->addSubnet(kVpc, "10.0.9.0/24", "us-east-1a");
        const std::string pending =
            ec2->addNatGateway(extra, ec2->addAddress("3.3.3.9"), "pending");
        Globals::dry_run = each.dry_run;
        // Called after all NAT gateways exist, so that no route still points at one when cleanup()
        // looks.
        ec2->pointNatRoutesAt("eni-spoke");  // the migration took the routes over

        ASSERT_EQ(cleanup(), 0);
        Texts expected_lines;
        for (const auto& id : ngws) {
            expected_lines.push_back("- Delete NAT gateway " + id);
        }
        // Other log lines are filtered out, but the order is kept: deletions must be announced in
        // the order of ngws, and a dry run announces the same ones.
        Texts deletion_lines;
        for (const auto& line : all_log->messages()) {
            if (line.starts_with("- Delete NAT gateway ")) {
                deletion_lines.push_back(line);
            }
        }
        EXPECT_EQ(deletion_lines, expected_lines);
        EXPECT_EQ(ec2->calls("DeleteNatGateway").size(), each.dry_run ? 0 : each.available);
        // One wait for each deletion, which together with the ordered lines shows that the
        // gateways are taken one after another. A dry run deletes nothing and so waits for
        // nothing.
        EXPECT_EQ(ec2->waits().size(), each.dry_run ? 0 : each.available);
        EXPECT_EQ(ec2->natGatewaysIn("available").size(), each.dry_run ? each.available : 0);
        EXPECT_EQ(ec2->natGateway(pending).at("State"), "pending");
        EXPECT_TRUE(ec2->calls("ReleaseAddress").empty());
        EXPECT_TRUE(fake->journal().empty());
        EXPECT_TRUE(s3->calls().empty());
        // Cleanup works without the backup folder: it neither reads a backup nor creates the VPC's
        // directory.
        EXPECT_FALSE(stdfs::exists(folder));
    }
}

}  // namespace
}  // namespace gatewarden::commands::replace_ngw_with_new_eip
