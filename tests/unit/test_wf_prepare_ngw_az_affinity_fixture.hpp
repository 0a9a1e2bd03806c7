// The fixture of the zone-affinity preparation tests: one EC2 fake that knows
// NAT gateways and Elastic IPs (FakeNatNetwork) and, on the same client, route
// tables with their routes and subnet associations (FakeEc2Network); a
// CloudWatch fake whose traffic is set per NAT gateway; an in-memory S3; a
// temporary backup folder; and the log lines of the run.
#pragma once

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
#include "base/logging.hpp"
#include "base/pytext.hpp"
#include "commands/history.hpp"
#include "commands/prepare_ngw_az_affinity.hpp"
#include "commands/workflow_support.hpp"
#include "core/ConfigShaper.hpp"
#include "core/Globals.hpp"
#include "core/RunExitStatus.hpp"
#include "core/logsetup.hpp"
#include "lib/aws_auth.hpp"
#include "lib/s3.hpp"
#include "lib/utillib.hpp"
#include "support/captured_run.hpp"
#include "support/fake_aws.hpp"
#include "support/fake_ec2_network.hpp"
#include "support/fake_nat_network.hpp"
#include "support/temp_folder.hpp"

namespace gatewarden::commands::prepare_ngw_az_affinity {

namespace stdfs = std::filesystem;
using core::Globals;
using Texts = std::vector<std::string>;

inline constexpr const char* kVpc = "vpc-1";
inline constexpr const char* kAccount = "111122223333";

// Records every record of the program's loggers through the run's logging
// configuration: an action's per-VPC log applies that configuration again,
// which replaces the handlers of the loggers, so a handler attached by hand
// would stop hearing after the first action.
class RunLogCapture {
  public:
    struct Entry {
        std::string logger;
        int level;
        std::string message;
    };

    RunLogCapture() : handler_(std::make_shared<Recorder>()) {
        logging::registerHandlerClass(kClass,
                                      [handler = handler_](const Json&) { return handler; });
        Json& config = core::logsetup::logging_config();
        config["handlers"]["runLogCapture"] = {{"class", kClass}, {"level", logging::DEBUG}};
        config["loggers"]["gatewarden"]["handlers"].push_back("runLogCapture");
    }

    // The messages of `logger` ("" for every logger) at `level` or above.
    std::vector<std::string> messages(const std::string& logger = "",
                                      int level = logging::NOTSET) const {
        std::vector<std::string> out;
        for (const auto& entry : handler_->entries) {
            if ((logger.empty() || entry.logger == logger) && entry.level >= level) {
                out.push_back(entry.message);
            }
        }
        return out;
    }
    void clear() { handler_->entries.clear(); }

  private:
    static constexpr const char* kClass = "tests.RunLogCapture";
    struct Recorder : logging::Handler {
        std::vector<Entry> entries;
        void emit(const logging::LogRecord& record) override {
            entries.push_back({record.name, record.levelno, record.message});
        }
    };
    std::shared_ptr<Recorder> handler_;
};

class PrepareAzTest : public ::testing::Test {
  protected:
    void SetUp() override {
        logging::resetForTests();
        core::logsetup::resetForTests();
        core::RunExitStatus::resetForTests();
        Globals::reset();
        resetHistoriesForTests();
        Manager::_to_delete_ngws.reset();
        base = testing_support::makeTempFolder("wf21");
        folder = base + "/ngw/" + kAccount + "/" + kVpc;
        ec2 = std::make_shared<testing::FakeNatNetwork>();
        tables = std::make_unique<testing::FakeEc2Network>(*ec2);
        tables->addVpc(kVpc, "10.0.0.0/16");
        cw = std::make_shared<testing::FakeServiceClient>();
        s3 = std::make_shared<testing::FakeS3Client>();
        traffic.clear();
        cw->on("GetMetricStatistics", [this](const Json& params) {
            const std::string id = params.at("Dimensions").at(0).at("Value");
            Json points = Json::array();
            if (traffic.count(id) != 0) {
                points.push_back(
                    {{"Timestamp", "2024-01-01 00:00:00+00:00"}, {"Sum", traffic.at(id)}});
            }
            return Json{{"Datapoints", points}};
        });
        saved_source = workflow_support::clientManagerSource();
        workflow_support::clientManagerSource() = [this](const Json&) {
            return std::make_shared<lib::aws_auth::AwsClientManager>(ec2, cw, s3);
        };
        // The restores of the phase tests take their client from here too.
        Globals::aws_client_manager =
            std::make_shared<lib::aws_auth::AwsClientManager>(ec2, cw, s3);
        log = std::make_unique<RunLogCapture>();
        // As the entry point does before it dispatches an action.
        lib::utillib::Common::initLogLocation(config());
    }

    void TearDown() override {
        workflow_support::clientManagerSource() = saved_source;
        lib::s3::stopMirrorsForTests();
        stdfs::remove_all(base);
        resetHistoriesForTests();
        Manager::_to_delete_ngws.reset();
        Globals::reset();
        logging::resetForTests();
        core::logsetup::resetForTests();
        core::RunExitStatus::resetForTests();
    }

    Json config() const {
        return {{"id", "prepare_ngw_az_affinity"},
                {"hs_mode", hs_mode},
                {"log_output_path", base + "/run"},
                {"workflow_account", nullptr},
                {"vpc",
                 {{"vpc_id", kVpc},
                  {"aws_account_id", kAccount},
                  {"role_name", "ops"},
                  {"region", "us-east-1"},
                  {"eips", eips},
                  {"tag_rtbl", tag_rtbl}}},
                {"controller", {{"controller_ip", "10.1.1.1"}, {"aws_account_name", nullptr}}},
                {"backup",
                 {{"backup_folder", base}, {"s3_bucket", "backups"}, {"ngw_backup_dir", "ngw"}}},
                {"test", Json::object()}};
    }
    core::ConfigShaper shaped() const { return core::ConfigShaper(config()); }

    // ---- seeding ----
    std::string subnet(const std::string& cidr, const std::string& az) {
        const std::string id = ec2->addSubnet(kVpc, cidr, az);
        tables->addSubnet(id, kVpc, cidr, az);
        return id;
    }
    std::string natGateway(const std::string& in_subnet, const std::string& public_ip) {
        return ec2->addNatGateway(in_subnet, ec2->addAddress(public_ip));
    }
    void table(const std::string& id, bool main = false) {
        tables->addRouteTable(id, kVpc, Json::array(), main);
    }
    // A route to a NAT gateway ("nat-…") or to a gateway.
    void route(const std::string& rtb, const std::string& destination, const std::string& target) {
        const char* key = target.starts_with("nat-") ? "NatGatewayId" : "GatewayId";
        tables->addRoute(rtb, {{"DestinationCidrBlock", destination}, {key, target}});
    }
    void associate(const std::string& rtb, const std::string& in_subnet) {
        tables->associate(rtb, in_subnet);
    }

    // ---- running ----
    // The action's exit status (0 when it returns), with what it printed.
    int run(const std::function<void()>& action) {
        return testing::runCaptured(action, printed, &traced);
    }
    int execute() {
        return run([&] { Manager().execute(config()); });
    }
    int revert() {
        return run([&] { Manager().revert(config()); });
    }

    // ---- reading the outcome ----
    std::string phase(const char* name) const { return folder + "/" + name; }
    // The stored stack of a folder, oldest first; "+" marks a beginning.
    Texts stack(const std::string& in_folder) const {
        Texts out;
        const std::string path = in_folder + "/memento.json";
        if (!stdfs::exists(path)) {
            return out;
        }
        const Json document = Json::parse(files::read_file(path));
        for (const Json& entry : document.at("stack")) {
            out.push_back((entry.at("begin").get<bool>() ? "+" : "") +
                          entry.at("class").get<std::string>());
        }
        return out;
    }
    Json stackEntry(const std::string& in_folder, std::size_t index) const {
        return Json::parse(files::read_file(in_folder + "/memento.json")).at("stack").at(index);
    }
    // Command 0 of a folder's history, or None when it is not recorded.
    Json recorded(const std::string& in_folder) const {
        const std::string path = in_folder + "/history.json";
        if (!stdfs::exists(path)) {
            return nullptr;
        }
        const Json commands = Json::parse(files::read_file(path)).at("commands");
        return commands.empty() ? Json(nullptr) : commands.at(0).at("ngws");
    }
    static Texts field(const Json& entries, const char* key) {
        Texts out;
        for (const Json& entry : entries) {
            out.push_back(entry.at(key).is_string() ? entry.at(key).get<std::string>()
                                                    : entry.at(key).dump());
        }
        return out;
    }
    // The target of a route ("" when there is none).
    std::string target(const std::string& rtb, const std::string& destination) const {
        for (const Json& each : tables->routeTable(rtb).at("Routes")) {
            if (each.value("DestinationCidrBlock", "") == destination) {
                return each.value("NatGatewayId", each.value("GatewayId", ""));
            }
        }
        return "";
    }
    // Every table's routes and subnets, without the association ids (which
    // change when a subnet moves and moves back).
    Json network() const {
        Json out = Json::object();
        for (const std::string& id : tables->routeTableIds(kVpc)) {
            const Json& described = tables->routeTable(id);
            Json subnets = Json::array();
            for (const Json& association : described.at("Associations")) {
                subnets.push_back(association.value("SubnetId", "main"));
            }
            std::sort(subnets.begin(), subnets.end());
            Json routes = Json::array();
            for (const Json& each : described.at("Routes")) {
                routes.push_back(each.at("DestinationCidrBlock").get<std::string>() + " " +
                                 each.value("NatGatewayId", each.value("GatewayId", "")));
            }
            std::sort(routes.begin(), routes.end());
            out[id] = {{"subnets", subnets}, {"routes", routes}};
        }
        return out;
    }
    // EC2 requests that change something.
    std::size_t changes() const {
        std::size_t count = 0;
        for (const auto& call : ec2->calls()) {
            for (const char* verb : {"Create", "Delete", "Replace", "Associate", "Disassociate"}) {
                count += call.operation.starts_with(verb);
            }
        }
        return count;
    }
    // The module's own lines at `level` or above.
    Texts lines(int level = logging::NOTSET) const { return log->messages(kModulePath, level); }
    // Whether any logger wrote the line.
    bool logged(const std::string& line) const {
        const Texts all = log->messages();
        return std::find(all.begin(), all.end(), line) != all.end();
    }
    std::map<std::string, std::string>& bucket() { return s3->buckets()["backups"]; }
    std::string key(const std::string& name) const {
        return std::string("ngw/") + kAccount + "/" + kVpc + "/" + name;
    }

    Json hs_mode = 2;
    Json eips = Json::array();
    Json tag_rtbl = nullptr;
    std::string base;
    std::string folder;
    std::shared_ptr<testing::FakeNatNetwork> ec2;
    std::unique_ptr<testing::FakeEc2Network> tables;
    std::shared_ptr<testing::FakeServiceClient> cw;
    std::shared_ptr<testing::FakeS3Client> s3;
    // NAT gateway id → the byte count CloudWatch reports for its busiest day.
    std::map<std::string, double> traffic;
    workflow_support::ClientManagerSource saved_source;
    std::unique_ptr<RunLogCapture> log;
    std::string printed;
    std::string traced;
};

}  // namespace gatewarden::commands::prepare_ngw_az_affinity
