// The workflow that replaces NAT gateways by HS spoke gateways on their
// Elastic IPs: lookups, set-up and discovery, the guarded steps, resume,
// rollback and revert, against a stateful EC2, an in-memory S3 and a
// controller stand-in that keeps its gateways.
#include "commands/replace_ngw_retain_eip_no_tmp_ngw.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/http.hpp"
#include "base/logging.hpp"
#include "commands/history.hpp"
#include "commands/workflow_support.hpp"
#include "core/ConfigShaper.hpp"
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
#include "support/temp_folder.hpp"

namespace gatewarden::commands::replace_ngw_retain_eip_no_tmp_ngw {
namespace {

namespace stdfs = std::filesystem;
using core::Globals;
using testing::FakeController;
using testing::FakeNatNetwork;
using testing::FakeS3Client;
using testing::FakeServiceClient;
using testing::ok;
using testing::Received;
using Texts = std::vector<std::string>;

constexpr const char* kVpc = "vpc-1";
// Key prefix in the bucket and also the path below the backup folder. It has to agree with
// ngw_backup_dir, aws_account_id and vpc_id in makeConfig(), or seeded state would not be where
// the workflow looks for it.
constexpr const char* kPrefix = "ngw/111122223333/vpc-1";
// The configuration carries this variable's name, and SetUp puts the password itself into the
// environment.
constexpr const char* kPasswordVariable = "WF12_TEST_CONTROLLER_PASSWORD";

// A spoke gateway as the controller keeps it.
struct Gateway {
    std::string name;
    std::string cidr;
    std::string eip;
    // The size asked for at creation, until change_gw_sizing replaces it.
    std::string size;
    // False for HA gateways. createHa() counts those to form the next name, and the primary's
    // summary lists them as its details.
    bool primary = true;
};

class RetainEipTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Loggers, histories and Globals are process-wide and may hold values of an earlier test,
        // so they are reset before anything below sets them up.
        resetAll();
        ec2 = std::make_shared<FakeNatNetwork>();
        cw = std::make_shared<FakeServiceClient>();
        s3 = std::make_shared<FakeS3Client>();
        controller = std::make_shared<FakeController>();
        // These lists are read by a shared index and seedNetwork() appends to them. Without the
        // clearing, a test that starts over would find the previous case's ids at index 0.
        for (auto* list : {&subnets, &cidrs, &eips, &allocations, &ngws, &tables, &snat}) {
            list->clear();
        }
        gateways.clear();
        probe_results.clear();
        tested.clear();
        base = testing_support::makeTempFolder("gw-wf12");
        // The same path the workflow forms from backup_folder and the names in the configuration,
        // so the tests read the files it writes.
        folder = base + "/backup/" + kPrefix;
        ::setenv(kPasswordVariable, "Secret-1", 1);
        // The file has to exist for the tests that enable the egress test: an input path that
        // isn't there is refused before the first step.
        files::write_atomic(base + "/test.config", R"({"command": ["egress-probe"]})");
        config = makeConfig();
        lib::utillib::Common::initLogLocation(config);
        capture_ = std::make_shared<Capture>();
        attachCapture();

        // No NAT gateway has any datapoint, so none of the seeded ones stands out by its traffic.
        cw->reply("GetMetricStatistics", {{"Label", "x"}, {"Datapoints", Json::array()}});
        // Saved before the replacement so that TearDown can put it back. A test that starts over
        // must therefore call TearDown before SetUp; otherwise the source saved here would be the
        // fixture's own.
        default_source_ = workflow_support::clientManagerSource();
        workflow_support::clientManagerSource() = [this](const Json&) {
            attachCapture();
            return std::make_shared<lib::aws_auth::AwsClientManager>(ec2, cw, s3);
        };
        http::set_transport(controller);
        scriptController();
        lib::test::Test::probe() = [this](const std::vector<std::string>& argv) {
            // The last argument is the path of the generated test configuration. Its gateway list
            // is copied while the probe runs, because a later test of the same run can write that
            // file again.
            tested.push_back(Json::parse(files::read_file(argv.back())).at("gateways"));
            // An empty queue means a passing probe, so a test lists statuses only as far as the
            // failure it wants: {0, 0, 0, 1} passes three probes and fails the fourth, and later
            // ones pass again.
            if (probe_results.empty()) {
                return 0;
            }
            const int status = probe_results.front();
            probe_results.pop_front();
            return status;
        };
    }

    void TearDown() override {
        // The exchange leaves the member null, so a second TearDown without a SetUp between skips
        // this and doesn't install an empty source.
        if (default_source_) {
            workflow_support::clientManagerSource() = std::exchange(default_source_, nullptr);
        }
        // Runs before the folder is removed, because it stops the S3 mirrors that work on that
        // folder.
        resetAll();
        ::unsetenv(kPasswordVariable);
        stdfs::remove_all(base);
    }

    static void resetAll() {
        // Everything below is process-wide state, which is why the method can be static. It serves
        // both ends of a test, and the starting over in between.
        lib::s3::stopMirrorsForTests();
        http::set_transport(nullptr);
        lib::test::Test::resetForTests();
        resetHistoriesForTests();
        logging::resetForTests();
        core::logsetup::resetForTests();
        core::RunExitStatus::resetForTests();
        Globals::reset();
    }

    Json makeConfig() const {
        // The defaults the tests vary: hs_mode 2 lets the spoke take every seeded NAT gateway, a
        // null spoke_gw_size leaves the sizes to the recorded entries, and the egress test is off.
        // The account and VPC have to stay in step with kPrefix.
        return {{"id", "replace_ngw_retain_eip_no_tmp_ngw"},
                {"hs_mode", 2},
                {"log_output_path", base + "/run"},
                {"workflow_account", nullptr},
                {"vpc",
                 {{"vpc_id", kVpc},
                  {"aws_account_id", "111122223333"},
                  {"role_name", "migration"},
                  {"region", "us-east-1"},
                  {"spoke_gw_name", "spk1"},
                  {"spoke_gw_size", nullptr},
                  {"spoke_gw_tag", nullptr},
                  {"eips", nullptr},
                  {"tag_rtbl", nullptr}}},
                {"controller",
                 {{"controller_ip", "ctl.example"},
                  {"controller_user", "admin"},
                  {"controller_password_env", kPasswordVariable},
                  {"aws_account_name", nullptr},
                  {"ctrl_role_app", "ctrl-app"},
                  {"ctrl_role_ec2", "ctrl-ec2"},
                  {"gateway_role_app", nullptr},
                  {"gateway_role_ec2", nullptr}}},
                {"backup",
                 {{"backup_folder", base + "/backup"},
                  {"s3_bucket", "backups"},
                  {"ngw_backup_dir", "ngw"}}},
                {"test",
                 {{"input_test_config", base + "/test.config"},
                  {"output_test_config", base + "/out/config.json"},
                  {"enable_test", false}}}};
    }

    // --- the VPC -------------------------------------------------------------

    // `count` subnets, each with an Elastic IP, a NAT gateway and a route
    // table whose default route goes to it.
    void seedNetwork(int count) {
        for (int i = 0; i < count; ++i) {
            const std::string n = std::to_string(i);
            subnets.push_back(ec2->addSubnet(kVpc, "10.0." + n + ".0/24", "us-east-1a"));
            cidrs.push_back("10.0." + n + ".0/24");
            eips.push_back("3.3.3." + n);
            allocations.push_back(ec2->addAddress(eips.back()));
            ngws.push_back(ec2->addNatGateway(subnets.back(), allocations.back()));
            tables.push_back(ec2->addRouteTable(kVpc));
            ec2->addRoute(tables.back(), "0.0.0.0/0", ngws.back());
        }
    }

    // The available NAT gateway holding `eip`, or "".
    std::string availableOn(const std::string& eip) {
        for (const auto& id : ec2->natGatewaysIn("available")) {
            // Finds a NAT gateway by address and not by id, because a revert re-creates it under a
            // new id on the same Elastic IP. create() uses the same lookup to decide whether the
            // address is free.
            if (ec2->natGateway(id)["NatGatewayAddresses"][0]["PublicIp"] == eip) {
                return id;
            }
        }
        return "";
    }

    // The discovery as a run records it, stored in S3 where the next run
    // fetches it: one entry per seeded NAT gateway, with these sizes.
    void seedHistory(const Json& sizes, const Json& initial_size) {
        // Needs one size for each seeded NAT gateway, in the order of `ngws`. Only entry 0 gets an
        // initial size, since the primary gateway is the one that is created at one size and
        // resized later.
        Json entries = Json::array();
        for (std::size_t i = 0; i < ngws.size(); ++i) {
            entries.push_back({{"ngw_id", ngws[i]},
                               {"subnet_id", subnets[i]},
                               {"subnet_cidr", cidrs[i]},
                               {"eip", eips[i]},
                               {"size", sizes[i]},
                               {"initial_size", i == 0 ? initial_size : Json(nullptr)},
                               {"bps", 0.0},
                               {"az", "us-east-1a"},
                               {"target_spoke", nullptr}});
        }
        const Json history = {
            {"version", "v2"},
            {"vpc_id", kVpc},
            {"commands", Json::array({{{"id", 0}, {"name", "discover_ngw"}, {"ngws", entries}}})}};
        // Written to the bucket only; the run has to bring it into the local folder itself.
        s3->buckets()["backups"][std::string(kPrefix) + "/history.json"] = history.dump(2);
    }

    // --- the controller ------------------------------------------------------

    Json summary(const Gateway& gw) const {
        return {{"gw_name", gw.name},
                {"vpc_id", kVpc},
                {"public_subnet", gw.cidr},
                {"private_ip", gw.cidr.substr(0, gw.cidr.size() - 4) + "10"},
                {"public_ip", gw.eip},
                {"gw_subnet_id", "subnet-of-" + gw.cidr}};
    }

    // Null when no gateway has the name. The pointer goes into the vector, so it is good only
    // until the next creation or deletion.
    Gateway* gateway(const std::string& name) {
        for (auto& gw : gateways) {
            if (gw.name == name) {
                return &gw;
            }
        }
        return nullptr;
    }

    // In the order of creation, so the primary comes first and the HA gateways follow in the order
    // of the entries.
    Texts gatewayNames() const {
        Texts names;
        for (const auto& gw : gateways) {
            names.push_back(gw.name);
        }
        return names;
    }

    // A gateway can take an Elastic IP only when no NAT gateway holds it, as
    // in AWS.
    Json create(Gateway gw) {
        if (!availableOn(gw.eip).empty()) {
            // A refusal is an ordinary reply and not an exception, and the list of gateways stays
            // as it was.
            return testing::refused("Elastic IP " + gw.eip + " is in use");
        }
        gateways.push_back(gw);
        return ok("created " + gw.name);
    }

    Json createPrimary(const Received& r) {
        return create(
            {r.field("gw_name"), r.field("gw_subnet"), r.field("eip"), r.field("gw_size"), true});
    }
    // The controller names the HA gateways.
    Json createHa(const Received& r) {
        // The name depends on how many HA gateways exist at that moment: none gives "spk1-hagw",
        // one gives "spk1-hagw-2". A name can thus be used again after a deletion.
        int count = 0;
        for (const auto& gw : gateways) {
            count += gw.primary ? 0 : 1;
        }
        const std::string name =
            r.field("primary_gw_name") + "-hagw" + (count ? "-" + std::to_string(count + 1) : "");
        Json reply =
            create({name, r.field("gw_subnet"), r.field("eip"), r.field("gw_size"), false});
        // The caller didn't choose the name, so the reply has to carry it.
        reply["ha_gw_name"] = name;
        return reply;
    }

    // Setting an action again replaces its earlier answer. A test that scripted a fault calls this
    // once more to get the ordinary controller back, and the gateways made so far stay, as they
    // live in the fixture.
    void scriptController() {
        controller->on("get_api_token", ok({{"api_token", "token-1"}}));
        controller->on("login", Json{{"return", true}, {"CID", "cid-7"}});
        // The controller's own account differs from the VPC's account in the configuration.
        controller->on("get_ctrl_aws_acct_num", ok("999988887777"));
        // The VPC's account is already known to the controller here, and setup_account_profile
        // gets no answer in this script; tests of refused runs check that it isn't asked for.
        controller->on(
            "list_accounts",
            ok({{"account_list", Json::array({{{"account_name", "aws-111122223333"}}})}}));
        controller->on("create_multicloud_primary_gateway",
                       [this](const Received& r) { return createPrimary(r); });
        controller->on("create_multicloud_ha_gateway",
                       [this](const Received& r) { return createHa(r); });
        controller->on("list_vpcs_summary", [this](const Received& r) {
            const Gateway* gw = gateway(r.field("gateway_name"));
            // An unknown name is answered with success and an empty list, which is how a run can
            // learn that the spoke doesn't exist yet.
            if (!gw) {
                return ok(Json::array());
            }
            Json record = summary(*gw);
            // Only the primary's record lists the HA gateways. They aren't filtered by name, which
            // is enough as long as the controller holds one spoke.
            if (gw->primary) {
                record["hagw_details_list"] = Json::array();
                for (const auto& ha : gateways) {
                    if (!ha.primary) {
                        record["hagw_details_list"].push_back(summary(ha));
                    }
                }
            }
            return ok(Json::array({record}));
        });
        controller->on("delete_multicloud_gateway", [this](const Received& r) {
            // Deleting a name that isn't there also succeeds. The default routes that this
            // gateway's interface had taken go back as well, so no table keeps a route to a
            // gateway that is gone.
            std::erase_if(gateways,
                          [&](const Gateway& gw) { return gw.name == r.field("gw_name"); });
            ec2->giveBackDefaultRoutes("eni-" + r.field("gw_name"));
            return ok("deleted");
        });
        controller->on("enable_snat", [this](const Received& r) {
            snat.push_back(r.field("gateway_name"));
            // This is the moment when the default routes leave the NAT gateways for the spoke. It
            // explains why only entry 0 needs a step that moves its traffic: the later entries'
            // default routes are already on the spoke when their NAT gateways are deleted.
            ec2->takeDefaultRoutes("eni-" + r.field("gateway_name"));
            return ok("enabled");
        });
        controller->on("disable_snat", [this](const Received& r) {
            std::erase(snat, r.field("gateway_name"));
            // The mirror of enable_snat. A revert undoes the latest step first, so this comes
            // before the gateway itself is deleted.
            ec2->giveBackDefaultRoutes("eni-" + r.field("gateway_name"));
            return ok("disabled");
        });
        controller->on("get_gateway_info", [this](const Received& r) {
            const Gateway* gw = gateway(r.field("gateway_name"));
            return gw ? ok({{"vpc_size", gw->size}}) : testing::refused("no such gateway");
        });
        controller->on("change_gw_sizing", [this](const Received& r) {
            // A resize needs a gateway that exists; the workflow asks for one only once the
            // primary has been created.
            gateway(r.field("gw_name"))->size = r.field("gw_size");
            return ok("resized");
        });
    }

    Texts changingActions() const {
        Texts out;
        for (const auto& action : controller->actions()) {
            // Counts as changing: each create and delete, both SNAT actions by their common
            // ending, and the resize. Logins and lookups are left out, so an empty result means
            // the controller's gateways were not touched, though it may have been asked things.
            if (action.starts_with("create") || action.starts_with("delete") ||
                action.ends_with("snat") || action == "change_gw_sizing") {
                out.push_back(action);
            }
        }
        return out;
    }

    // --- runs ------------------------------------------------------------------

    BaseFlowHandler& workflow() const {
        // Goes through the registry by command id, so every test also depends on the workflow
        // being registered; at() throws when it isn't.
        return *BaseFlowHandler::map().at("replace_ngw_retain_eip_no_tmp_ngw");
    }

    // Runs one action as the entry does, as one process: its exit status, 1
    // for an error that reaches the entry.
    template <class Action>
    int run(Action&& action) {
        int status = 0;
        uncaught.clear();
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        try {
            // A SystemExit keeps its own status, while another exception counts as 1 and leaves
            // its text in `uncaught`. A failed status with an empty `uncaught` thus means that the
            // workflow handled the failure itself.
            action();
        } catch (const SystemExit& exit) {
            status = exit.status;
        } catch (const std::exception& error) {
            uncaught = error.what();
            status = 1;
        }
        printed = ::testing::internal::GetCapturedStdout();
        traces = ::testing::internal::GetCapturedStderr();
        // Stopping the mirrors and dropping the histories from memory leaves the next run with
        // only the files and the bucket, as a new process would have. Globals are kept on purpose:
        // tests set dry_run and cmdcnt before a run and read CID after it.
        lib::s3::stopMirrorsForTests();
        resetHistoriesForTests();
        return status;
    }
    int execute() {
        return run([&] { workflow().execute(config); });
    }
    int revert() {
        return run([&] { workflow().revert(config); });
    }

    // The stored memento stack, oldest first; "*" marks a group's beginning.
    Texts stack() const {
        Texts out;
        const std::string path = folder + "/memento.json";
        // A missing file and a stored empty stack both give an empty list. Tests that need to know
        // that nothing was written check for the file itself.
        if (!files::exists(path)) {
            return out;
        }
        const Json document = Json::parse(files::read_file(path));
        for (const auto& entry : document.at("stack")) {
            out.push_back(entry.at("class").get<std::string>() +
                          (entry.at("begin").get<bool>() ? "*" : ""));
        }
        return out;
    }
    // Gives whole entries with their attributes. Unlike stack() it needs the file to exist.
    Json storedStack() const {
        return Json::parse(files::read_file(folder + "/memento.json")).at("stack");
    }
    // The entries of command 0, which is the discovery. It throws when no history was written, so
    // refused runs are checked by the file's absence instead.
    Json recorded() const {
        return Json::parse(files::read_file(folder + "/history.json"))
            .at("commands")
            .at(0)
            .at("ngws");
    }
    // The S3 copy of a file of the folder equals the local one.
    bool stored(const std::string& name) {
        const auto& bucket = s3->buckets()["backups"];
        const auto found = bucket.find(std::string(kPrefix) + "/" + name);
        // True only when the object exists and matches the local file byte for byte; a copy from
        // before the last step gives false.
        return found != bucket.end() && found->second == files::read_file(folder + "/" + name);
    }

    // The workflow's own lines at `level` or above.
    Texts lines(int level = logging::NOTSET) const {
        Texts out;
        // Only what the workflow's own logger wrote is captured. Messages of other loggers have to
        // be read from the log file, as the test of bad settings does.
        for (const auto& [levelno, message] : capture_->entries) {
            if (levelno >= level) {
                out.push_back(message);
            }
        }
        return out;
    }
    void clearLines() { capture_->entries.clear(); }
    std::size_t errorLines() const {
        std::size_t count = 0;
        for (const auto& line : lines(logging::ERROR)) {
            // The two leading spaces matter: failures in the steps are logged indented, while
            // refusals before the first change start directly with "**Error**" and are not
            // counted.
            count += line.starts_with("  **Error** ") ? 1 : 0;
        }
        return count;
    }

    // Made anew for every test (and by SetUp again where a test starts over).
    std::shared_ptr<FakeNatNetwork> ec2;
    std::shared_ptr<FakeServiceClient> cw;
    std::shared_ptr<FakeS3Client> s3;
    std::shared_ptr<FakeController> controller;
    // The controller's whole state. Tests read it as the outcome, and the scripted actions change
    // it.
    std::vector<Gateway> gateways;
    // Names of the gateways with SNAT enabled. enable_snat appends without looking for the name,
    // so a step done twice would show as a second entry.
    Texts snat;
    // Exit statuses for the coming probes, taken from the front.
    std::deque<int> probe_results;
    // One element per probe run: the gateway list of the configuration it was given. Its length is
    // therefore the number of probes.
    std::vector<Json> tested;

    std::string base, folder;
    // Tests edit it after SetUp and before a run; each run takes it as it stands then.
    Json config;
    std::string printed, traces, uncaught;
    // Parallel lists, one element per NAT gateway. A test that adds a NAT gateway by hand has to
    // extend all of them, even where a subnet repeats.
    Texts subnets, cidrs, eips, allocations, ngws, tables;

  private:
    struct Capture : logging::Handler {
        // Level and message, in the order they were logged.
        std::vector<std::pair<int, std::string>> entries;
        void emit(const logging::LogRecord& record) override {
            entries.emplace_back(record.levelno, record.message);
        }
    };
    // An action's logging set-up takes the handlers off the loggers below
    // "gatewarden"; the capture goes back on when the action builds its
    // clients, which it does right after that set-up.
    void attachCapture() {
        auto& log = logging::getLogger(kModule);
        // Removing it first keeps the handler attached once, however often this is called.
        // Attached twice, it would record each line twice and break the tests that compare all
        // lines.
        log.removeHandler(capture_);
        log.addHandler(capture_);
    }
    std::shared_ptr<Capture> capture_;
    // Null means that there is nothing to put back.
    workflow_support::ClientManagerSource default_source_;
};

// The order carries the migration. Entry 0's routes are noted and moved to another NAT gateway, so
// its own can be deleted without cutting the traffic; the deletion frees the Elastic IP for the
// spoke's primary; then the routes are noted again and SNAT takes the default routes. The star
// marks the step that a rollback of this group goes back to.
const Texts kFirstGroup = {"SnapshotRTMemento*",   "NgwTrafficMemento", "NgwDeleteMemento",
                           "HsSpokeCreateMemento", "SnapshotRTMemento", "SnatEnableMemento"};
// Once SNAT is on, the remaining NAT gateways carry no default route, so their groups need no
// snapshot or traffic step: delete the NAT gateway, then create the HA gateway on the freed
// address.
const Texts kLaterGroup = {"NgwDeleteMemento*", "HsSpokeCreateMemento"};

Texts concat(std::initializer_list<Texts> parts) {
    Texts out;
    for (const auto& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// ---------------------------------------------------------------------------
// The class, its lookups and its clean-up

TEST_F(RetainEipTest, RegisteredUnderItsCommandIdWithAQuietCleanup) {
    ASSERT_TRUE(BaseFlowHandler::map().contains("replace_ngw_retain_eip_no_tmp_ngw"));
    EXPECT_EQ(workflow().modulePath(), kModule);
    // An empty configuration is given as well as a full one: the clean-up must not read any
    // setting, and each call leaves just its one line.
    workflow().cleanup(Json::object());
    workflow().cleanup(config);
    EXPECT_EQ(lines(), (Texts{"Not implemented", "Not implemented"}));
    EXPECT_TRUE(ec2->calls().empty());
    EXPECT_TRUE(controller->journal().empty());
}

// Each entry takes the NAT gateway on its own Elastic IP in its subnet: two
// NAT gateways of one subnet stay two entries (never both the first), and a
// NAT gateway on another address is not the recorded one.
TEST_F(RetainEipTest, TheRecordedEntriesTakeTheNatGatewayOnTheirAddressInTheirSubnet) {
    const std::string s_one = ec2->addSubnet(kVpc, "10.0.1.0/24", "us-east-1a");
    const std::string s_pending = ec2->addSubnet(kVpc, "10.0.2.0/24", "us-east-1a");
    const std::string s_two = ec2->addSubnet(kVpc, "10.0.3.0/24", "us-east-1a");
    const std::string replaced = ec2->addNatGateway(s_one, ec2->addAddress("3.3.3.1"));
    ec2->addNatGateway(s_pending, ec2->addAddress("3.3.3.2"), "pending");
    ec2->addNatGateway(s_two, ec2->addAddress("3.3.3.8"), "deleting");
    // In this subnet the gateway being deleted comes first, then two available ones. A lookup that
    // took the first match, or ignored the state, would give an entry the wrong gateway.
    const std::string first = ec2->addNatGateway(s_two, ec2->addAddress("3.3.3.3"));
    const std::string second = ec2->addNatGateway(s_two, ec2->addAddress("3.3.3.4"));
    const auto private_ip = [&](const std::string& id) {
        return ec2->natGateway(id)["NatGatewayAddresses"][0]["PrivateIp"];
    };

    // The third and fourth entries ask for the two addresses in the reverse order of creation, so
    // matching by position would swap them. The fourth also carries an outdated private_ip, which
    // has to be overwritten and not kept. The last asks for an address that no NAT gateway has.
    const Json entries = Json::array(
        {{{"ngw_id", "nat-old1"}, {"subnet_id", s_one}, {"eip", "3.3.3.1"}, {"size", "t3.small"}},
         {{"ngw_id", "nat-old2"}, {"subnet_id", s_pending}, {"eip", "3.3.3.2"}},
         {{"ngw_id", "nat-old3"}, {"subnet_id", s_two}, {"eip", "3.3.3.4"}},
         {{"ngw_id", "nat-old4"}, {"subnet_id", s_two}, {"eip", "3.3.3.3"}, {"private_ip", "x"}},
         {{"ngw_id", "nat-old5"}, {"subnet_id", s_two}, {"eip", "3.3.3.5"}}});
    CommandHistory::init(folder, kVpc);
    CommandHistory::log_discover_ngw_cmd(entries);
    const core::ConfigShaper ca(config);

    const Json refreshed = Manager::get_ngw_infos(*ec2, ca);
    // An entry without a match comes back exactly as recorded, without a private_ip. A matched one
    // takes the current id and private address and keeps its other fields, such as the size.
    const Json expected =
        Json::array({{{"ngw_id", replaced},
                      {"subnet_id", s_one},
                      {"eip", "3.3.3.1"},
                      {"size", "t3.small"},
                      {"private_ip", private_ip(replaced)}},
                     {{"ngw_id", "nat-old2"}, {"subnet_id", s_pending}, {"eip", "3.3.3.2"}},
                     {{"ngw_id", second},
                      {"subnet_id", s_two},
                      {"eip", "3.3.3.4"},
                      {"private_ip", private_ip(second)}},
                     {{"ngw_id", first},
                      {"subnet_id", s_two},
                      {"eip", "3.3.3.3"},
                      {"private_ip", private_ip(first)}},
                     {{"ngw_id", "nat-old5"}, {"subnet_id", s_two}, {"eip", "3.3.3.5"}}});
    EXPECT_EQ(refreshed.dump(), expected.dump());
    // One line for the pending gateway and one for the address that nobody holds. The line names
    // the subnet and not the address, though the second subnet has other NAT gateways.
    EXPECT_EQ(lines(), (Texts{"  No Ngw found in vpc-1::" + s_pending,
                              "  No Ngw found in vpc-1::" + s_two}));
    EXPECT_EQ(CommandHistory::get_discovered_ngws(), entries) << "the record is not changed";
    // One request for each entry, even where three entries share a subnet.
    EXPECT_EQ(ec2->calls("DescribeNatGateways").size(), 5u);

    ec2->clearJournal();
    CommandHistory::log_discover_ngw_cmd(Json::array());
    EXPECT_EQ(Manager::get_ngw_infos(*ec2, ca), Json::array());
    EXPECT_TRUE(ec2->calls().empty());
}

// ---------------------------------------------------------------------------
// A whole migration, a re-run, and the revert

TEST_F(RetainEipTest, EachNatGatewayGivesItsElasticIpToASpokeGatewayAndTheRevertUndoesAll) {
    seedNetwork(3);
    ASSERT_EQ(execute(), 0) << uncaught << traces;

    // Discovery: backed up, sized and recorded once.
    const Json entries = recorded();
    ASSERT_EQ(entries.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(entries[i]["ngw_id"], ngws[i]);
        // Each route table has its own backup file, named by its id, next to the state files.
        EXPECT_TRUE(files::exists(folder + "/rt/" + tables[i] + ".txt"));
    }
    // Steps: the groups with their beginnings, in the order of the entries.
    EXPECT_EQ(stack(), concat({kFirstGroup, kLaterGroup, kLaterGroup}));
    // All three NAT gateways are gone, including the one that carried entry 0's traffic for a
    // while.
    EXPECT_TRUE(ec2->natGatewaysIn("available").empty());
    ASSERT_EQ(gateways.size(), 3u);
    EXPECT_EQ(gateways[0].name, "spk1");
    EXPECT_EQ(gateways[0].eip, eips[0]);
    EXPECT_EQ(gateways[0].cidr, cidrs[0]);
    // The primary starts at the initial size; the recorded size is what a later resize would bring
    // it to.
    EXPECT_EQ(gateways[0].size, entries[0]["initial_size"]);
    EXPECT_EQ(gateways[1].eip, eips[1]);
    EXPECT_EQ(gateways[2].eip, eips[2]);
    EXPECT_EQ(snat, Texts{"spk1"});
    // Entry 0's traffic went to the NAT gateway of entry 1's subnet.
    EXPECT_EQ(storedStack()[1]["attributes"]["ngw_id"], ngws[0]);
    EXPECT_EQ(ec2->calls("ReplaceRoute").at(0).params["NatGatewayId"], ngws[1]);
    EXPECT_TRUE(stored("memento.json"));
    EXPECT_TRUE(stored("history.json"));
    EXPECT_TRUE(tested.empty());
    EXPECT_EQ(controller->of("login").at(0).field("password"), "Secret-1");

    // A second run finds every step done: nothing changes, the folder is
    // stored again.
    controller->clear();
    // Both journals are emptied so that the checks below see only what the second run asks.
    ec2->clearJournal();
    ASSERT_EQ(execute(), 0) << uncaught;
    EXPECT_TRUE(changingActions().empty());
    EXPECT_TRUE(ec2->calls("DeleteNatGateway").empty());
    EXPECT_TRUE(ec2->calls("CreateNatGateway").empty());
    EXPECT_EQ(stack(), concat({kFirstGroup, kLaterGroup, kLaterGroup}));

    // The revert: every NAT gateway back on its Elastic IP, the spoke gone.
    controller->clear();
    ASSERT_EQ(revert(), 0) << uncaught << traces;
    EXPECT_TRUE(stack().empty());
    for (std::size_t i = 0; i < 3; ++i) {
        const std::string recreated = availableOn(eips[i]);
        ASSERT_FALSE(recreated.empty()) << eips[i];
        // Address, subnet and default route are all checked: a NAT gateway on the right Elastic IP
        // but in another subnet would not be a full restore.
        EXPECT_EQ(ec2->natGateway(recreated)["SubnetId"], subnets[i]);
        EXPECT_EQ(ec2->routeTarget(tables[i], "0.0.0.0/0"), recreated);
    }
    EXPECT_TRUE(gateways.empty());
    EXPECT_TRUE(snat.empty());
    EXPECT_EQ(recorded(), entries) << "the revert keeps the discovery";
    EXPECT_TRUE(stored("memento.json"));
    // The revert logs in by itself and leaves the session and the client manager in Globals, which
    // is where the restores take them from.
    EXPECT_EQ(Globals::CID, "cid-7");
    EXPECT_EQ(Globals::controller_ip, "ctl.example");
    EXPECT_NE(Globals::aws_client_manager, nullptr);

    // Executed again, the steps address the NAT gateways re-created under new
    // ids.
    ASSERT_EQ(execute(), 0) << uncaught << traces;
    EXPECT_EQ(stack(), concat({kFirstGroup, kLaterGroup, kLaterGroup}));
    EXPECT_TRUE(ec2->natGatewaysIn("available").empty());
    EXPECT_EQ(gateways.size(), 3u);
}

TEST_F(RetainEipTest, ADryRunChangesNothingAndTestsNothing) {
    seedNetwork(3);
    // Enabled so that the empty `tested` below proves something: the dry run itself has to keep
    // the probe from running.
    config["test"]["enable_test"] = true;
    Globals::dry_run = true;
    ASSERT_EQ(execute(), 0) << uncaught << traces;
    EXPECT_EQ(ec2->natGatewaysIn("available"), ngws);
    EXPECT_TRUE(ec2->calls("DeleteNatGateway").empty());
    EXPECT_TRUE(ec2->calls("ReplaceRoute").empty());
    EXPECT_TRUE(changingActions().empty());
    EXPECT_TRUE(tested.empty());
    // A dry run leaves no state behind, neither locally nor in S3, so a real run afterwards starts
    // with its own discovery.
    EXPECT_FALSE(files::exists(folder + "/memento.json"));
    EXPECT_FALSE(files::exists(folder + "/history.json"));
    EXPECT_EQ(s3->writeCalls(), 0u);
}

// Routes to NAT gateways the workflow deletes that no step takes off them
// (the controller takes the default route only; entry 0's others go to
// entry 1's NAT gateway, which goes too): refused before the first change,
// one ERROR line each, in a dry run as well. Entries the run does not
// handle (hs_mode 1) keep theirs.
TEST_F(RetainEipTest, RoutesNoStepTakesOffADeletedNatGatewayAreRefusedBeforeAnyChange) {
    struct Case {
        const char* name;
        Json hs_mode;
        bool dry_run;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"every entry handled", 2, false, true},
        {"a dry run", 2, true, true},
        {"the third entry not handled", 1, false, false},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        TearDown();
        SetUp();
        seedNetwork(3);
        const std::string extra = ec2->addRouteTable(kVpc);
        ec2->addRoute(extra, "10.200.0.0/16", ngws[0]);
        // A destination in IPv6 notation (the well-known NAT64 prefix): the check covers every
        // route to the NAT gateway, not just the IPv4 ones.
        ec2->addRoute(extra, "64:ff9b::/96", ngws[1]);
        const std::string third = ec2->addRouteTable(kVpc);
        ec2->addRoute(third, "10.201.0.0/16", ngws[2]);
        // With hs_mode 1 the spoke takes the first two entries, so the routes to their NAT
        // gateways would still be refused. They are removed here, which leaves only the route to
        // the third, the one this case is about.
        if (!each.refused) {
            ec2->removeRoute(extra, "10.200.0.0/16");
            ec2->removeRoute(extra, "64:ff9b::/96");
        }
        config["hs_mode"] = each.hs_mode;
        config["vpc"]["tag_rtbl"] = {{"key", "migration"}, {"value", "wf"}};
        // Set after SetUp, which resets Globals.
        Globals::dry_run = each.dry_run;
        const int status = execute();
        if (!each.refused) {
            EXPECT_EQ(status, 0) << uncaught << traces;
            // The third NAT gateway isn't replaced, so it stays available and its route still
            // points at it.
            EXPECT_EQ(ec2->routeTarget(third, "10.201.0.0/16"), ngws[2]);
            EXPECT_EQ(ec2->natGateway(ngws[2])["State"], "available");
            EXPECT_EQ(ec2->calls("CreateTags").size(), 1u);
            continue;
        }
        EXPECT_EQ(status, 1);
        const auto line = [&](const std::string& table, const std::string& destination,
                              const std::string& ngw) {
            return "**Error** " + table + " routes " + destination + " to " + ngw +
                   ", which replace_ngw_retain_eip_no_tmp_ngw deletes, and none of its steps "
                   "moves the route or hands it to the controller: move or remove the route "
                   "first";
        };
        // All routes in the way are reported in one run and not just the first, so an operator can
        // move them together.
        EXPECT_EQ(lines(logging::ERROR), (Texts{line(extra, "10.200.0.0/16", ngws[0]),
                                                line(extra, "64:ff9b::/96", ngws[1]),
                                                line(third, "10.201.0.0/16", ngws[2])}));
        EXPECT_EQ(ec2->natGatewaysIn("available"), ngws);
        EXPECT_TRUE(ec2->calls("ReplaceRoute").empty());
        EXPECT_TRUE(changingActions().empty());
        EXPECT_FALSE(files::exists(folder + "/memento.json"));
        // Nor is the discovery recorded, nor a route table tagged: once the
        // routes are moved, the next run discovers, tags and finishes.
        EXPECT_TRUE(ec2->calls("CreateTags").empty());
        EXPECT_FALSE(files::exists(folder + "/history.json"));
        // The dry run ends here: dry_run is still set, so a second run would change nothing
        // either.
        if (each.dry_run) {
            continue;
        }
        for (const auto& [table, destination] : {std::pair{extra, "10.200.0.0/16"},
                                                 {extra, "64:ff9b::/96"},
                                                 {third, "10.201.0.0/16"}}) {
            ec2->removeRoute(table, destination);
        }
        clearLines();
        ASSERT_EQ(execute(), 0) << uncaught << traces;
        EXPECT_EQ(ec2->calls("CreateTags").size(), 1u);
        // Only the seeded tables are tagged. The two extra ones had no route to a NAT gateway
        // other than those just removed, so they no longer belong to the migration.
        EXPECT_EQ(ec2->calls("CreateTags")[0].params["Resources"], Json(tables));
        EXPECT_TRUE(ec2->natGatewaysIn("available").empty());
    }
}

// Two NAT gateways of one subnet: the spoke holds one gateway in a subnet,
// so the second's Elastic IP would be left on no gateway once its NAT
// gateway is gone. Refused before the first change, naming both: from the
// list an earlier run recorded, and in the run that discovers them, which
// then records nothing and tags no route table.
TEST_F(RetainEipTest, TwoNatGatewaysWhoseSpokeGatewaysShareASubnetAreRefusedBeforeAnyChange) {
    for (const bool recorded_before : {true, false}) {
        SCOPED_TRACE(recorded_before ? "recorded by an earlier run" : "discovered now");
        TearDown();
        SetUp();
        seedNetwork(2);
        eips.push_back("3.3.3.7");
        allocations.push_back(ec2->addAddress(eips.back()));
        ngws.push_back(ec2->addNatGateway(subnets[0], allocations.back()));
        subnets.push_back(subnets[0]);
        cidrs.push_back(cidrs[0]);
        tables.push_back(ec2->addRouteTable(kVpc));
        ec2->addRoute(tables.back(), "0.0.0.0/0", ngws.back());
        config["vpc"]["tag_rtbl"] = {{"key", "migration"}, {"value", "wf"}};
        if (recorded_before) {
            // With the list already in S3, the run skips the discovery, and the entries stay in
            // the order seeded here. That fixes which of the two gateways the message names first.
            seedHistory({"t3.medium", "t3.medium", "t3.medium"}, "t3.medium");
        }

        EXPECT_EQ(execute(), 1);
        // `later` is the entry that would come second to the subnet, and its address is the one
        // reported: line(0, 2) names 3.3.3.7.
        const auto line = [&](std::size_t first, std::size_t later) {
            return "**Error** the spoke gateways of " + ngws[first] + " and " + ngws[later] +
                   " would both go to " + cidrs[0] +
                   ", where the spoke can have one gateway: the Elastic IP " + eips[later] +
                   " would be left on no gateway; give each NAT gateway a subnet of its own first";
        };
        const Texts errors = lines(logging::ERROR);
        ASSERT_EQ(errors.size(), 1u);
        if (recorded_before) {
            EXPECT_EQ(errors[0], line(0, 2));
        } else {
            // In the order of the sizing, which the traffic decides.
            EXPECT_TRUE(errors[0] == line(0, 2) || errors[0] == line(2, 0)) << errors[0];
            EXPECT_FALSE(files::exists(folder + "/history.json"));
        }
        EXPECT_TRUE(ec2->calls("CreateTags").empty());
        // All three are still there: the refusal comes before entry 0 is handled too, although
        // that one alone could have been replaced.
        EXPECT_EQ(ec2->natGatewaysIn("available").size(), 3u);
        EXPECT_TRUE(ec2->calls("ReplaceRoute").empty());
        EXPECT_TRUE(changingActions().empty());
    }
}

// ---------------------------------------------------------------------------
// Input refused before the first change

// Each bad value is refused before anything is asked of AWS or the
// controller: the steps would read it only once NAT gateways are gone.
TEST_F(RetainEipTest, BadSettingsAreRefusedBeforeAnythingIsAsked) {
    struct Case {
        const char* name;
        std::function<void(Json&)> change;
        std::string refused;  // the start of its ERROR line
    };
    // An empty section name addresses the top level of the configuration. The captures are copies,
    // as the function runs later, in the loop.
    const auto set = [](const char* section, const char* key, Json value) {
        return [=](Json& c) { (section[0] ? c[section] : c)[key] = value; };
    };
    const auto drop = [](const char* section, const char* key) {
        // A key that is erased is reported as missing, while a null one is reported with its value
        // as None; the cases below cover both.
        return [=](Json& c) { (section[0] ? c[section] : c).erase(key); };
    };
    // The messages show a value in Python's notation, so null reads None, true reads True and
    // texts stand in single quotes. Each expected start ends before the explanation, which can be
    // reworded without touching this table.
    const std::vector<Case> cases = {
        {"no spoke name", drop("vpc", "spoke_gw_name"), "spoke_gw_name is missing: "},
        {"a null spoke name", set("vpc", "spoke_gw_name", nullptr), "spoke_gw_name None is "},
        {"a number for the spoke name", set("vpc", "spoke_gw_name", 123), "spoke_gw_name 123 is "},
        {"an empty spoke name", set("vpc", "spoke_gw_name", ""), "spoke_gw_name '' is "},
        {"a number for the size", set("vpc", "spoke_gw_size", 5), "spoke_gw_size 5 is "},
        {"a number for the tags", set("vpc", "spoke_gw_tag", 5), "spoke_gw_tag 5 is "},
        {"no region", set("vpc", "region", nullptr), "vpc.region None is "},
        {"a region of no form", set("vpc", "region", "east"), "vpc.region 'east' is "},
        {"a null role", set("vpc", "role_name", nullptr), "vpc.role_name None is "},
        {"a number for the account name", set("controller", "aws_account_name", 5),
         "aws_account_name 5 is "},
        {"no controller role", drop("controller", "ctrl_role_ec2"), "ctrl_role_ec2 is missing: "},
        {"a route table tag of text", set("vpc", "tag_rtbl", "x"), "tag_rtbl 'x' is "},
        {"a route table tag without value", set("vpc", "tag_rtbl", Json{{"key", "k"}}),
         "tag_rtbl {'key': 'k'} is "},
        {"a route table tag of numbers", set("vpc", "tag_rtbl", Json{{"key", 1}, {"value", 2}}),
         "tag_rtbl {'key': 1, 'value': 2} is "},
        {"the test enabled by a text", set("test", "enable_test", "true"),
         "enable_test 'true' is "},
        {"no enable_test", drop("test", "enable_test"), "enable_test is missing: "},
        {"the test without its input",
         [](Json& c) {
             c["test"]["enable_test"] = true;
             // The test has to be enabled in the same case, as its input matters only then.
             c["test"]["input_test_config"] = nullptr;
         },
         "input_test_config None is "},
        {"the test with an input that is not there",
         [](Json& c) {
             c["test"]["enable_test"] = true;
             c["test"]["input_test_config"] = "/nonexistent/test.config";
         },
         "input_test_config '/nonexistent/test.config' is "},
        {"a spoke kind of no value", set("", "hs_mode", 3), "hs_mode 3 is "},
        {"a spoke kind of true", set("", "hs_mode", true), "hs_mode True is "},
        {"no spoke kind", drop("", "hs_mode"), "hs_mode is missing: "},
        {"a bucket of digits", set("backup", "s3_bucket", 5), "s3_bucket 5 is "},
        {"an account of the backups of text", set("", "workflow_account", "x"),
         "workflow_account 'x' is "},
        {"no test section", drop("", "test"), "test is missing: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        seedNetwork(2);
        // Applied after the seeding, so the VPC itself is in order and only the configuration can
        // be the reason for the refusal.
        c.change(config);

        EXPECT_EQ(execute(), 1) << uncaught;
        // In the run log: a refused configuration may name no VPC folder.
        const std::string log = files::read_file(base + "/run/log/gatewarden.log");
        EXPECT_NE(log.find(" **Error** " + c.refused), std::string::npos) << log;
        // Not even a read has gone out: neither AWS, nor the controller, nor the bucket was asked.
        EXPECT_TRUE(ec2->calls().empty());
        EXPECT_TRUE(controller->journal().empty());
        EXPECT_TRUE(s3->calls().empty());
    }
}

TEST_F(RetainEipTest, ASpokeNameOfAnotherVpcIsRefusedBeforeAnyChange) {
    seedNetwork(2);
    // Replaces the scripted answer: whatever name is asked for, the controller reports a gateway
    // spk1 in another VPC. The list is no longer empty, so taking any answer for the spoke's own
    // gateway would be wrong here.
    controller->on(
        "list_vpcs_summary",
        ok(Json::array(
            {{{"gw_name", "spk1"}, {"vpc_id", "vpc-9"}, {"public_subnet", "10.9.0.0/24"}}})));
    EXPECT_EQ(execute(), 1) << uncaught;
    EXPECT_EQ(lines(logging::ERROR),
              Texts{"**Error** spoke_gw_name 'spk1' is refused: the controller has a gateway of "
                    "that name in vpc-9, not in vpc-1; give the spoke of this VPC a name of its "
                    "own. Nothing is changed"});
    EXPECT_TRUE(changingActions().empty());
    EXPECT_EQ(controller->of("setup_account_profile").size(), 0u);
    EXPECT_TRUE(ec2->calls("ReplaceRoute").empty());
    EXPECT_TRUE(ec2->calls("DeleteNatGateway").empty());
    // The controller is asked before the stored state is fetched, so S3 has had no request at all.
    EXPECT_TRUE(s3->calls().empty());
}

// A recorded list is a state file: another workflow may have recorded it,
// or a hand edited it. What the steps would read of it is checked before
// the next run changes anything.
TEST_F(RetainEipTest, ARecordedListThatDoesNotServeIsRefusedBeforeAnyChange) {
    struct Case {
        const char* name;
        std::function<void(Json& entries)> edit;
        Json spoke_gw_size;
        // Every edit below is made to entry 1, whose group is still to be done when the second run
        // starts. An empty text marks the case that must pass.
        std::string refused;  // of entry 1, after "<ngw id>) of <file>: "; "": none
    };
    const std::vector<Case> cases = {
        {"a CIDR of no form", [](Json& e) { e[1]["subnet_cidr"] = "bogus"; }, nullptr,
         "subnet_cidr 'bogus' is refused: an IPv4 CIDR block such as \"10.0.1.0/24\" is needed"},
        {"no size", [](Json& e) { e[1]["size"] = nullptr; }, nullptr,
         "size None is refused: a gateway instance size (text) is needed"},
        {"no size while one is configured", [](Json& e) { e[1]["size"] = nullptr; }, "c5.large",
         ""},
        {"an Elastic IP of no form", [](Json& e) { e[1]["eip"] = "3.3.3"; }, nullptr,
         "eip '3.3.3' is refused: an IPv4 address (the NAT gateway's Elastic IP) is needed"},
        {"a subnet of no form", [](Json& e) { e[1]["subnet_id"] = 5; }, nullptr,
         "subnet_id 5 is refused: a subnet id (\"subnet-...\") is needed"},
        {"a planned NAT gateway", [](Json& e) { e[1]["ngw_id"] = "nat-virtual-1"; }, nullptr,
         "ngw_id 'nat-virtual-1' is refused: a planned NAT gateway of prepare_ngw_az_affinity's "
         "plan, which only replace_ngw_with_az_affinity works on"},
        {"a spoke gateway meant for another zone",
         [](Json& e) {
             e[1]["target_spoke"] = Json{{"ngw_id", "nat-virtual-2"}};
         },
         nullptr,
         "target_spoke {'ngw_id': 'nat-virtual-2'} is refused: a spoke gateway meant for another "
         "zone, as prepare_ngw_az_affinity plans for replace_ngw_with_az_affinity"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        seedNetwork(3);
        config["vpc"]["spoke_gw_size"] = c.spoke_gw_size;
        // A command count of 1 ends the run after entry 0's group. The list is then recorded and a
        // stack stored, with entries 1 and 2 still waiting.
        Globals::cmdcnt = 1;
        ASSERT_EQ(execute(), 0) << uncaught << traces;
        Globals::cmdcnt = -1;
        Json history = Json::parse(files::read_file(folder + "/history.json"));
        c.edit(history["commands"][0]["ngws"]);
        // Read after the edit, since some cases change the id itself and the message names the
        // edited one.
        const std::string entry1 = history["commands"][0]["ngws"][1]["ngw_id"];
        files::write_atomic(folder + "/history.json", history.dump(2));
        // The next run fetches the folder from the bucket, so an edit of the local file alone
        // could be overwritten. Both copies get the same text.
        s3->buckets()["backups"][std::string(kPrefix) + "/history.json"] = history.dump(2);
        ec2->clearJournal();
        // The controller's and S3's records still hold the first run, so the checks compare counts
        // before and after. EC2's journal was emptied instead.
        const std::size_t actions = changingActions().size();
        const std::size_t writes = s3->writeCalls();
        clearLines();

        // A missing size doesn't matter when one is configured, as the steps then take c5.large
        // from the configuration.
        if (c.refused.empty()) {
            EXPECT_EQ(execute(), 0) << uncaught << traces;
            continue;
        }
        EXPECT_EQ(execute(), 1) << uncaught;
        ASSERT_FALSE(lines(logging::ERROR).empty()) << uncaught << traces << printed;
        EXPECT_EQ(lines(logging::ERROR).at(0), "**Error** entry 1 (" + entry1 + ") of " + folder +
                                                   "/history.json: " + c.refused);
        EXPECT_TRUE(ec2->calls("ReplaceRoute").empty());
        EXPECT_TRUE(ec2->calls("DeleteNatGateway").empty());
        EXPECT_TRUE(ec2->calls("CreateNatGateway").empty());
        EXPECT_EQ(changingActions().size(), actions);
        EXPECT_EQ(controller->of("setup_account_profile").size(), 0u);
        EXPECT_EQ(s3->writeCalls(), writes);
        // The first run's group is still recorded unchanged, so once the list is put right the
        // work can go on from entry 1.
        EXPECT_EQ(stack(), kFirstGroup);
    }
}

// The stored steps made the gateways of one spoke; a run under another
// name would add HA gateways to a spoke that has no primary.
TEST_F(RetainEipTest, StoredStepsOfAnotherSpokeAreRefusedBeforeAnyChange) {
    seedNetwork(3);
    Globals::cmdcnt = 1;
    ASSERT_EQ(execute(), 0) << uncaught << traces;
    Globals::cmdcnt = -1;
    // Only the name changes. The stored stack still describes spk1, which is what the second run
    // has to notice.
    config["vpc"]["spoke_gw_name"] = "spk2";
    ec2->clearJournal();
    const std::size_t actions = changingActions().size();
    clearLines();

    EXPECT_EQ(execute(), 1) << uncaught;
    const std::string tail =
        ", which is not of the spoke 'spk2' that spoke_gw_name names: run "
        "with the spoke_gw_name of the steps recorded, or revert them "
        "first; nothing is changed";
    // One line for each recorded step that names a spoke: the creation of the primary and the SNAT
    // step. The other four steps of the group carry no spoke name to compare.
    EXPECT_EQ(lines(logging::ERROR),
              (Texts{"**Error** " + folder +
                         "/memento.json holds the creation of the spoke gateway spk1" + tail,
                     "**Error** " + folder + "/memento.json holds SNAT on the spoke gateway spk1" +
                         tail}));
    EXPECT_TRUE(ec2->calls("DeleteNatGateway").empty());
    EXPECT_EQ(changingActions().size(), actions);
    EXPECT_EQ(stack(), kFirstGroup);
}

// With hs_mode 0 the spoke takes at most Globals::HS_LIMIT gateways, and the
// discovery sizes that many entries: those with the least traffic are
// replaced, the others keep their NAT gateways, and a run again finds
// nothing left to do.
TEST_F(RetainEipTest, NatGatewaysPastTheSpokesLimitKeepTheirPlace) {
    seedNetwork(5);
    config["hs_mode"] = 0;
    ASSERT_EQ(execute(), 0) << uncaught << traces;
    // Taken from the record and not from the order of seeding, because the sizing decides which
    // entry comes last.
    const Json order = recorded();
    ASSERT_EQ(order.size(), 5u);
    // Five entries and a limit of four: the last one gets no size, and that is the one left alone.
    EXPECT_TRUE(is_none(order[4]["size"]));
    // Four groups, one for each gateway of the spoke: the primary and three HA gateways.
    EXPECT_EQ(stack(), concat({kFirstGroup, kLaterGroup, kLaterGroup, kLaterGroup}));
    EXPECT_EQ(gateways.size(), 4u);
    EXPECT_EQ(ec2->natGatewaysIn("available"), Texts{order[4]["ngw_id"].get<std::string>()});
    EXPECT_EQ(lines(logging::WARNING).at(0),
              "  **Alert** with hs_mode 0 the spoke takes 4 gateways: " +
                  order[4]["ngw_id"].get<std::string>() + " keep their place");

    ec2->clearJournal();
    const std::size_t actions = changingActions().size();
    ASSERT_EQ(execute(), 0) << uncaught << traces;
    EXPECT_TRUE(ec2->calls("DeleteNatGateway").empty());
    // The entry past the limit is still in the list and still has its NAT gateway; the second run
    // must not take it for work left over.
    EXPECT_EQ(changingActions().size(), actions);
}

// ---------------------------------------------------------------------------
// The step positions a run takes

TEST_F(RetainEipTest, TheConfigurationDecidesWhichStepsARunTakes) {
    const Texts resize = {"ResizeSpokeGatewayMemento"};
    struct Case {
        const char* what;
        Json hs_mode;
        std::int64_t cmdcnt;
        Json enable_test;
        Json spoke_gw_size;
        // A resize is due when this differs from the initial size and no size is configured: the
        // primary is made as t3.medium and brought to c5.large at the end.
        const char* first_size;  // entry 0's size; its initial size is "t3.medium"
        Texts stack;
        std::size_t tests;  // the baseline and one per new spoke gateway
    };
    // The test counts follow from the groups. With four entries handled there are five probes, one
    // for the baseline and four for the gateways; with hs_mode 1 there are three, for the baseline
    // and two gateways.
    const std::vector<Case> cases = {
        {"all entries, then the resize", 2, -1, false, nullptr, "c5.large",
         concat({kFirstGroup, kLaterGroup, kLaterGroup, kLaterGroup, resize}), 0},
        {"the egress test", 2, -1, true, nullptr, "c5.large",
         concat(
             {{"TestBaselineMemento"}, kFirstGroup, kLaterGroup, kLaterGroup, kLaterGroup, resize}),
         5},
        {"hs_mode 1: the first two entries", 1, -1, true, nullptr, "c5.large",
         concat({{"TestBaselineMemento"}, kFirstGroup, kLaterGroup, resize}), 3},
        // No primary yet: the resize waits for the run that creates it.
        {"command count 0: nothing to resize", 2, 0, false, nullptr, "c5.large", {}, 0},
        {"command count 1", 2, 1, false, nullptr, "c5.large", concat({kFirstGroup, resize}), 0},
        {"a configured size: no resize", 2, -1, false, "c5.xlarge", "c5.large",
         concat({kFirstGroup, kLaterGroup, kLaterGroup, kLaterGroup}), 0},
        {"sized as first created: no resize", 2, -1, false, nullptr, "t3.medium",
         concat({kFirstGroup, kLaterGroup, kLaterGroup, kLaterGroup}), 0},
    };
    // Seeded once for all cases. Instead of starting over, each case ends with a revert, so the
    // table also checks that a revert leaves a VPC the next run can work on.
    seedNetwork(4);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        config["hs_mode"] = c.hs_mode;
        config["test"]["enable_test"] = c.enable_test;
        config["vpc"]["spoke_gw_size"] = c.spoke_gw_size;
        Globals::cmdcnt = c.cmdcnt;
        // Puts the discovery in place, so that the sizes are the case's own and the run doesn't
        // work them out.
        seedHistory({c.first_size, "t3.medium", "t3.medium", "t3.medium"}, "t3.medium");
        clearLines();

        ASSERT_EQ(execute(), 0) << uncaught << traces;
        EXPECT_EQ(stack(), c.stack);
        EXPECT_EQ(tested.size(), c.tests);
        Texts expected;
        if (c.hs_mode == 1) {
            expected.push_back("  **Alert** with hs_mode 1 the spoke takes 2 gateways: " +
                               recorded()[2]["ngw_id"].get<std::string>() + ", " +
                               recorded()[3]["ngw_id"].get<std::string>() + " keep their place");
        }
        if (c.cmdcnt >= 0) {
            expected.push_back("- Terminate with command count " + std::to_string(c.cmdcnt));
        }
        // Compares all lines of the workflow, so an unexpected warning or a lost one fails the
        // case too.
        EXPECT_EQ(lines(), expected);
        if (!c.stack.empty() && c.stack.back() == resize[0]) {
            // Both sizes are recorded with the step: the earlier one is what a revert needs to
            // undo it.
            EXPECT_EQ(storedStack().back()["attributes"], (Json{{"spoke_gw_name", "spk1"},
                                                                {"from_gw_size", "t3.medium"},
                                                                {"to_gw_size", c.first_size}}));
            EXPECT_EQ(gateway("spk1") ? gateway("spk1")->size : "",
                      c.cmdcnt == 0 ? "" : c.first_size);
        }
        if (c.tests > 0) {
            // The baseline through the NAT gateways, then each spoke gateway
            // right after its creation.
            EXPECT_EQ(tested[0].size(), 4u);
            EXPECT_EQ(tested[0][0]["gw_name"], ngws[0]);
            EXPECT_EQ(tested[0][0]["gw_public_ip"], eips[0]);
            // Each test of a new gateway lists that gateway alone, so a failure points to the
            // group under way. The private address is the one summary() derives, 10.0.0.10.
            EXPECT_EQ(tested[1], Json::array({{{"gw_private_ip", "10.0.0.10"},
                                               {"gw_name", "spk1"},
                                               {"gw_public_ip", eips[0]},
                                               {"gw_subnet_id", "subnet-of-" + cidrs[0]},
                                               {"gw_subnet_cidr", cidrs[0]}}}));
            EXPECT_EQ(tested[2][0]["gw_name"], "spk1-hagw");
        }

        // Back to the seeded VPC for the next case.
        ASSERT_EQ(revert(), 0) << uncaught << traces;
        for (std::size_t i = 0; i < ngws.size(); ++i) {
            // The revert created new NAT gateways, so the ids are looked up again by address;
            // seedHistory() would otherwise record ids that no longer exist.
            ngws[i] = availableOn(eips[i]);
        }
        // Bucket and backup folder both go, so the next case starts from the history it seeds and
        // not from the one this case left.
        s3->buckets().clear();
        stdfs::remove_all(base + "/backup");
        gateways.clear();
        tested.clear();
        Globals::cmdcnt = -1;
    }
}

// ---------------------------------------------------------------------------
// Failures in the steps

TEST_F(RetainEipTest, AFailedStepRollsBackTheGroupUnderWayAndTheNextRunRepeatsIt) {
    // Three places where entry 2's group can break: at its end, at its first step, and while it is
    // being undone.
    enum class Fault { TestOfEntry2, DeletionOfEntry2, RestoreDuringRollback };
    struct Case {
        const char* what;
        Fault fault;
        Texts stack_after;
        const char* error;
        // One line for the failure itself, and a second one when the rollback fails as well.
        std::size_t error_lines;
    };
    const Texts baseline = {"TestBaselineMemento"};
    const std::vector<Case> cases = {
        {"a failed test of entry 2", Fault::TestOfEntry2,
         concat({baseline, kFirstGroup, kLaterGroup}), "  **Error** EC2 test failure", 1},
        // The deletion begins entry 2's group: nothing of that group is
        // recorded, and entry 1's finished group stays.
        {"a failed deletion of entry 2", Fault::DeletionOfEntry2,
         concat({baseline, kFirstGroup, kLaterGroup}),
         "  **Error** An error occurred (IncorrectState) when calling the DeleteNatGateway "
         "operation: busy",
         1},
        // The deletion whose undo failed stays recorded.
        {"a restore that fails", Fault::RestoreDuringRollback,
         concat({baseline, kFirstGroup, kLaterGroup, {"NgwDeleteMemento*"}}),
         "  **Error** EC2 test failure", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        seedNetwork(3);
        config["test"]["enable_test"] = true;
        const std::string third = ngws[2];
        switch (c.fault) {
            case Fault::TestOfEntry2:
                // The first three probes are the baseline, entry 0 and entry 1; the fourth is
                // entry 2's. The queue is then used up, so the next run's probe passes.
                probe_results = {0, 0, 0, 1};
                break;
            case Fault::RestoreDuringRollback:
                probe_results = {0, 0, 0, 1};
                // Creating a NAT gateway happens only when a deletion is undone, so this leaves
                // the forward steps alone and hits the rollback.
                ec2->fail("CreateNatGateway", "InsufficientCapacity", "no room");
                break;
            case Fault::DeletionOfEntry2:
                // Refused once: the next run deletes it.
                ec2->on(
                    "DeleteNatGateway", [&, refused = false](const Json& params) mutable -> Json {
                        // The flag is touched only for entry 2's gateway, because the comparison
                        // before it ends the test for the others. The first deletion of that
                        // gateway finds false and is refused; the exchange leaves true, so the
                        // repeat goes through.
                        if (params.at("NatGatewayId") == third && !std::exchange(refused, true)) {
                            throw aws::ClientError("IncorrectState", "busy", "DeleteNatGateway",
                                                   400);
                        }
                        // This handler takes the place of the fake's own deletion, so it has to
                        // mark the gateway deleted itself; otherwise its Elastic IP would never
                        // count as free.
                        ec2->natGateway(params.at("NatGatewayId"))["State"] = "deleted";
                        return Json{{"NatGatewayId", params.at("NatGatewayId")}};
                    });
                break;
        }

        EXPECT_EQ(execute(), 1);
        EXPECT_EQ(stack(), c.stack_after);
        EXPECT_EQ(lines(logging::ERROR).at(0), c.error);
        EXPECT_EQ(errorLines(), c.error_lines);
        // Drops the 12 characters of "  **Error** ", since the trace on stderr holds the bare
        // message.
        EXPECT_NE(traces.find(std::string(c.error).substr(12)), std::string::npos) << "its trace";
        EXPECT_TRUE(stored("memento.json")) << "the folder is stored after a failure";

        const bool entry2_undone = c.fault != Fault::RestoreDuringRollback;
        EXPECT_TRUE(availableOn(eips[1]).empty()) << "entry 1's group stays done";
        // After a complete rollback the NAT gateway is back on its address. After the failed
        // restore the address is held by nobody.
        EXPECT_EQ(availableOn(eips[2]).empty(), !entry2_undone);
        // Entry 2's HA gateway is missing in all three cases: it was either never made or removed
        // again before the restore that failed.
        EXPECT_EQ(gatewayNames(), (Texts{"spk1", "spk1-hagw"}));

        // The next run takes up entry 2's group again, test included. After
        // the failed restore its NAT gateway is gone and its deletion still
        // recorded: nothing to delete, and the HA gateway takes the free
        // Elastic IP.
        tested.clear();
        ASSERT_EQ(execute(), 0) << uncaught << traces;
        EXPECT_EQ(stack(), concat({baseline, kFirstGroup, kLaterGroup, kLaterGroup}));
        // Only entry 2's gateway is tested: the baseline and the earlier groups are recorded as
        // done and are not repeated.
        EXPECT_EQ(tested.size(), 1u);
        EXPECT_EQ(tested[0][0]["gw_public_ip"], eips[2]);
    }
}

// A run stopped right after the controller made a spoke gateway, before its
// answer reached the run (the process killed): the creation's record made
// ahead of the request lets the revert straight after remove the gateway and
// put the NAT gateway back on its Elastic IP; run again instead, the step
// takes the gateway over and the run ends as an uninterrupted one.
TEST_F(RetainEipTest, ARunStoppedWhileTheControllerMakesASpokeGatewayIsRevertedOrFinished) {
    struct Case {
        const char* action;
        // Which creation is hit: 0 is the first one, 1 lets one through and stops in the second.
        int skip;  // creations of that action before the one the run stops in
        Texts stack_stopped;
    };
    // The steps before the primary is created: snapshot, traffic and deletion.
    const Texts first_three(kFirstGroup.begin(), kFirstGroup.begin() + 3);
    const std::vector<Case> cases = {
        {"create_multicloud_primary_gateway", 0,
         concat({first_three, {"HsSpokeCreateRequestMemento"}})},
        {"create_multicloud_ha_gateway", 0,
         concat({kFirstGroup, {"NgwDeleteMemento*", "HsSpokeCreateRequestMemento"}})},
        {"create_multicloud_ha_gateway", 1,
         concat({kFirstGroup, kLaterGroup, {"NgwDeleteMemento*", "HsSpokeCreateRequestMemento"}})},
    };
    for (const auto& c : cases) {
        for (const bool revert_next : {true, false}) {
            SCOPED_TRACE(std::string(c.action) + " #" + std::to_string(c.skip + 1) +
                         (revert_next ? ", then --revert" : ", then a run"));
            TearDown();
            SetUp();
            seedNetwork(3);
            const bool primary = c.action == std::string("create_multicloud_primary_gateway");
            controller->on(c.action, [this, primary, skip = c.skip](const Received& r) mutable {
                // The gateway is made before the exception, so the controller has it while the run
                // never learns of it.
                Json reply = primary ? createPrimary(r) : createHa(r);
                // Compared before it is lowered: with skip 1 the first call sees 1 and goes on,
                // the second sees 0 and stops. Later calls see negative values and would pass.
                if (skip-- == 0) {
                    // The status a shell reports for a process ended by SIGKILL (128 + 9). It
                    // passes the workflow's error handling, so no rollback runs and the stack
                    // stays as it was at that moment.
                    throw SystemExit{137};  // made, and the run ends there
                }
                return reply;
            });
            EXPECT_EQ(execute(), 137);
            EXPECT_EQ(stack(), c.stack_stopped);
            // The record made before the request is marked as not complete, which is how a later
            // run or revert can tell that the gateway may or may not exist.
            EXPECT_FALSE(storedStack().back().at("complete").get<bool>());
            controller->clear();
            // Brings back the ordinary answers; the gateway made in the stopped run stays in the
            // controller's list.
            scriptController();

            if (revert_next) {
                ASSERT_EQ(revert(), 0) << uncaught << traces;
                EXPECT_TRUE(stack().empty());
                EXPECT_TRUE(gateways.empty()) << "the gateway of the stopped request is gone";
                for (std::size_t i = 0; i < 3; ++i) {
                    const std::string recreated = availableOn(eips[i]);
                    ASSERT_FALSE(recreated.empty()) << eips[i];
                    EXPECT_EQ(ec2->routeTarget(tables[i], "0.0.0.0/0"), recreated);
                }
                continue;
            }
            ASSERT_EQ(execute(), 0) << uncaught << traces;
            EXPECT_EQ(stack(), concat({kFirstGroup, kLaterGroup, kLaterGroup}));
            // No gateway appears twice and the numbering has no gap, so the one from the stopped
            // request was used as it is.
            EXPECT_EQ(gatewayNames(), (Texts{"spk1", "spk1-hagw", "spk1-hagw-2"}));
            EXPECT_EQ(gateways.back().eip, eips[2]);
            // The stopped request's gateway is taken over, not asked for twice.
            EXPECT_EQ(controller->of(c.action).size(), primary ? 0u : 1u - c.skip);
            EXPECT_TRUE(ec2->natGatewaysIn("available").empty());
            // The step that was taken over must also be one that can be undone, so the finished
            // run is reverted as well.
            ASSERT_EQ(revert(), 0) << uncaught << traces;
            EXPECT_TRUE(gateways.empty());
            EXPECT_EQ(ec2->natGatewaysIn("available").size(), 3u);
        }
    }
}

TEST_F(RetainEipTest, AnExitRequestedInTheStepsPassesTheHandler) {
    struct Case {
        const char* what;
        bool enable_test;
        // With 1 the earlier run completes the baseline and entry 0's group, so the fault meets
        // the second entry.
        std::int64_t first_cmdcnt;  // of the earlier run
        std::function<void()> fault;
        int status;
        Texts stack_after;
    };
    const Texts baseline = {"TestBaselineMemento"};
    const std::vector<Case> cases = {
        // A request to end the process passes the handler: nothing undone.
        {"a probe that ends the process", true, 1,
         [&] {
             // The probe is replaced, so the run ends in the test of the new HA gateway, when the
             // deletion and the creation of that group are already recorded.
             lib::test::Test::probe() = [](const std::vector<std::string>&) -> int {
                 throw SystemExit{3};
             };
         },
         3, concat({baseline, kFirstGroup, kLaterGroup})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        seedNetwork(2);
        config["test"]["enable_test"] = c.enable_test;
        Globals::cmdcnt = c.first_cmdcnt;
        ASSERT_EQ(execute(), 0) << uncaught << traces;
        Globals::cmdcnt = -1;
        // Only now, after SetUp and the earlier run: SetUp installs its own probe, and the first
        // run needs one that passes.
        c.fault();
        clearLines();

        EXPECT_EQ(execute(), c.status) << uncaught;
        EXPECT_EQ(stack(), c.stack_after);
        // A status of 1 would mean a handled failure, with its error line and the second gateway
        // rolled back. With 3 there is no error line and both gateways stay.
        EXPECT_EQ(errorLines(), c.status == 1 ? 1u : 0u);
        EXPECT_EQ(gateways.size(), c.status == 1 ? 1u : 2u);
    }
}

// ---------------------------------------------------------------------------
// Discovery

TEST_F(RetainEipTest, TheDiscoveryIsRecordedBeforeItsCountCheck) {
    struct Case {
        int nat_gateways;
        const char* printed;
    };
    const std::vector<Case> cases = {
        {0, "**Error** cleanup has been done, rollback is not allowed!\n"},
        {1, "**Error** replace_ngw_retain_eip_no_tmp_ngw requires two Ngw, only 1 is found\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nat_gateways);
        TearDown();
        SetUp();
        seedNetwork(c.nat_gateways);
        EXPECT_EQ(execute(), 1);
        // This message goes to standard output and not to the log, so it is looked for in what the
        // run printed.
        EXPECT_NE(printed.find(c.printed), std::string::npos) << printed;
        // The list is stored even when it is empty or too short, which is what makes the next run
        // behave differently.
        EXPECT_EQ(recorded().size(), static_cast<std::size_t>(c.nat_gateways));
        EXPECT_FALSE(files::exists(folder + "/memento.json"));
        EXPECT_TRUE(changingActions().empty());

        // The next run finds the record and goes on without the check.
        ec2->clearJournal();
        // The status isn't looked at: what counts is that the count check is not repeated and no
        // new discovery is made.
        execute();
        EXPECT_EQ(printed.find("**Error**"), std::string::npos) << printed;
        // A discovery would ask for the NAT gateways of the whole VPC. Each request seen here must
        // be narrowed to a subnet or to given ids, so the entries came from the record.
        for (const auto& call : ec2->calls("DescribeNatGateways")) {
            const std::string params = call.params.dump();
            EXPECT_TRUE(params.find("subnet-id") != std::string::npos ||
                        params.find("nat-gateway-id") != std::string::npos)
                << "only the lookups by subnet and of the route targets: " << params;
        }
    }
}

TEST_F(RetainEipTest, HsModeTwoSizesASpokeGatewayForEveryNatGatewayAndTheTablesAreTagged) {
    struct Case {
        Json hs_mode;
        std::size_t sized;
    };
    // Five NAT gateways: hs_mode 2 sizes all of them, the other two modes four. With hs_mode 1
    // that is more than the two entries whose steps the spoke then takes.
    for (const auto& c : std::vector<Case>{{2, 5}, {0, 4}, {1, 4}}) {
        SCOPED_TRACE(c.hs_mode.dump());
        TearDown();
        SetUp();
        seedNetwork(5);
        config["hs_mode"] = c.hs_mode;
        config["vpc"]["tag_rtbl"] = {{"key", "migration"}, {"value", "wf"}};
        // A command count of 0 lets the discovery run and be recorded but stops before the first
        // step, so only its results are compared.
        Globals::cmdcnt = 0;
        ASSERT_EQ(execute(), 0) << uncaught << traces;
        // The backed-up route tables carry the configured tag.
        ASSERT_EQ(ec2->calls("CreateTags").size(), 1u);
        EXPECT_EQ(ec2->calls("CreateTags")[0].params["Resources"], Json(tables));
        std::size_t sized = 0;
        for (const auto& entry : recorded()) {
            // An entry past the limit is still recorded, with None as its size.
            sized += is_none(entry["size"]) ? 0 : 1;
        }
        EXPECT_EQ(sized, c.sized);
    }
}

// ---------------------------------------------------------------------------
// The revert

TEST_F(RetainEipTest, TheRevertOfAnEmptyStackStillChecksTheAccountAndStoresTheFolder) {
    ::unsetenv(kPasswordVariable);
    ASSERT_EQ(revert(), 0) << uncaught << traces;
    // Just the login and the account lookups: with nothing recorded no gateway is asked about or
    // changed.
    EXPECT_EQ(controller->actions(),
              (Texts{"get_api_token", "login", "get_ctrl_aws_acct_num", "list_accounts"}));
    // Without the variable the login is still sent, but with no password field; "<absent>" is how
    // the fake reports a field that a request doesn't have.
    EXPECT_EQ(controller->of("login").at(0).field("password"), "<absent>");
    EXPECT_EQ(Globals::CID, "cid-7");
    EXPECT_EQ(Globals::controller_ip, "ctl.example");
    EXPECT_NE(Globals::aws_client_manager, nullptr);
    // The folder goes through S3 even though there was nothing to undo.
    EXPECT_FALSE(s3->calls().empty());
}

TEST_F(RetainEipTest, TheRevertIgnoresGroupMarksAndStopsAtAFailingRestore) {
    // The stack is undone from its end, so the order of the restores is g1, g2, g3. A rollback
    // would stop at a group's beginning, and g2 is one; the revert has to go past it.
    const Json stored_stack = {
        {"stack", Json::array({{{"class", "SnatEnableMemento"},
                                {"begin", true},
                                {"attributes", {{"spoke_gw_name", "g3"}}}},
                               {{"class", "SnatEnableMemento"},
                                {"begin", true},
                                {"attributes", {{"spoke_gw_name", "g2"}}}},
                               {{"class", "SnatEnableMemento"},
                                {"begin", false},
                                {"attributes", {{"spoke_gw_name", "g1"}}}}})}};
    // Placed in the bucket only, so the revert also has to fetch it before it can read it.
    s3->buckets()["backups"][std::string(kPrefix) + "/memento.json"] = stored_stack.dump();
    controller->on("disable_snat", [](const Received& r) -> Json {
        if (r.field("gateway_name") == "g2") {
            // An exception and not a refused reply: the failure reaches run(), which reports
            // status 1 and keeps the text.
            throw std::runtime_error("connection reset");
        }
        return ok("disabled");
    });

    EXPECT_EQ(revert(), 1);
    EXPECT_EQ(uncaught, "connection reset");
    // The memento whose restore failed stays, for the next revert.
    EXPECT_EQ(stack(), (Texts{"SnatEnableMemento*", "SnatEnableMemento*"}));
    const auto disabled = [&] {
        Texts names;
        // The controller's journal isn't cleared between the two reverts, so the second check sees
        // the requests of both: g1 and g2 from the first, then g2 again and g3.
        for (const auto& request : controller->of("disable_snat")) {
            names.push_back(request.field("gateway_name"));
        }
        return names;
    };
    EXPECT_EQ(disabled(), (Texts{"g1", "g2"}));

    // Without a failure every memento goes, marks or not.
    controller->on("disable_snat", ok("disabled"));
    EXPECT_EQ(revert(), 0) << uncaught;
    EXPECT_TRUE(stack().empty());
    EXPECT_EQ(disabled(), (Texts{"g1", "g2", "g2", "g3"}));
}

}  // namespace
}  // namespace gatewarden::commands::replace_ngw_retain_eip_no_tmp_ngw
