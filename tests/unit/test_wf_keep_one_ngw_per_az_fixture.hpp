// The fixture of the zone-merge workflow's tests: a stateful EC2 fake, a
// CloudWatch fake that answers each NAT gateway's traffic, an in-memory S3, a
// scripted controller, a temporary backup folder, and readers of what the
// workflow leaves in the folder and the bucket.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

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
#include "commands/history.hpp"
#include "commands/keep_one_ngw_per_az.hpp"
#include "commands/step_runner.hpp"
#include "commands/workflow_support.hpp"
#include "core/ConfigShaper.hpp"
#include "core/Globals.hpp"
#include "core/RunExitStatus.hpp"
#include "core/logsetup.hpp"
#include "lib/aws_auth.hpp"
#include "lib/rtbl.hpp"
#include "lib/s3.hpp"
#include "lib/utillib.hpp"
#include "support/captured_run.hpp"
#include "support/fake_aws.hpp"
#include "support/fake_controller.hpp"
#include "support/fake_nat_network.hpp"
#include "support/log_capture.hpp"
#include "support/temp_folder.hpp"

namespace gatewarden::commands::keep_one_ngw_per_az {

namespace stdfs = std::filesystem;
using Texts = std::vector<std::string>;

inline constexpr const char* kVpc = "vpc-1";
inline constexpr const char* kAccount = "111122223333";
inline constexpr const char* kPasswordEnv = "GW_KEEP_ONE_TEST_PASSWORD";
inline constexpr const char* kPassword = "s3cret-pw";
inline constexpr const char* kZoneA = "us-east-1a";
inline constexpr const char* kZoneB = "us-east-1b";

class KeepOneTest : public ::testing::Test {
  protected:
    void SetUp() override {
        resetProcess();
        base = testing_support::makeTempFolder("wf15");
        folder = base + "/ngw/" + kAccount + "/" + kVpc;
        merge = folder + "/pre_merge";
        core::Globals::GW_SIZING_TABLE = {{"small", 100.0}, {"medium", 1000.0}, {"large", 1e4}};

        cw->on("GetMetricStatistics", [this](const Json& params) { return traffic(params); });
        saved_source = workflow_support::clientManagerSource();
        workflow_support::clientManagerSource() = [this](const Json&) {
            return std::make_shared<lib::aws_auth::AwsClientManager>(ec2, cw, s3);
        };
        scriptController();
        http::set_transport(controller);
        ::setenv(kPasswordEnv, kPassword, 1);
        log = std::make_unique<testing::LogCapture>("gatewarden");
    }

    void TearDown() override {
        log.reset();
        ::unsetenv(kPasswordEnv);
        http::set_transport(nullptr);
        workflow_support::clientManagerSource() = saved_source;
        lib::s3::stopMirrorsForTests();
        stdfs::remove_all(base);
        resetProcess();
    }

    static void resetProcess() {
        logging::resetForTests();
        core::logsetup::resetForTests();
        core::RunExitStatus::resetForTests();
        core::Globals::reset();
        resetHistoriesForTests();
    }

    Json config() const {
        Json vpc = {{"vpc_id", kVpc},
                    {"aws_account_id", kAccount},
                    {"role_name", "ops"},
                    {"region", "us-east-1"}};
        if (!tag_rtbl.is_null()) {
            vpc["tag_rtbl"] = tag_rtbl;
        }
        return {{"id", "keep_one_ngw_per_az"},
                {"hs_mode", hs_mode},
                {"log_output_path", base + "/run"},
                {"workflow_account", nullptr},
                {"vpc", vpc},
                {"controller",
                 {{"controller_ip", "ctl.example:8443"},
                  {"controller_user", "admin"},
                  {"controller_password_env", kPasswordEnv},
                  {"aws_account_name", nullptr},
                  {"ctrl_role_app", "ctrl-app"},
                  {"ctrl_role_ec2", "ctrl-ec2"},
                  {"gateway_role_app", "gw-app"},
                  {"gateway_role_ec2", "gw-ec2"}}},
                {"backup",
                 {{"backup_folder", base}, {"s3_bucket", "backups"}, {"ngw_backup_dir", "ngw"}}},
                {"test", Json::object()}};
    }

    // A NAT gateway in a subnet of its own in `az`, on an Elastic IP of its
    // own, with a route table of its own whose default route goes to it;
    // measured at `bps` bits per second. Returns its index.
    std::size_t addNgw(const std::string& az, double bps = 0.0) {
        const std::string n = std::to_string(ngws.size() + 1);
        subnets.push_back(ec2->addSubnet(kVpc, "10.0." + n + ".0/24", az));
        eips.push_back("3.3.3." + n);
        ngws.push_back(ec2->addNatGateway(subnets.back(), ec2->addAddress(eips.back())));
        tables.push_back(ec2->addRouteTable(kVpc));
        ec2->addRoute(tables.back(), "0.0.0.0/0", ngws.back());
        measured[ngws.back()] = bps;
        return ngws.size() - 1;
    }
    // The NAT gateways of the zones, in this order: {"a", "a", "b"} makes two
    // in us-east-1a and one in us-east-1b.
    void seed(const std::vector<std::string>& zones) {
        for (const auto& zone : zones) {
            addNgw("us-east-1" + zone);
        }
    }

    // Runs `action`; its exit status (0 when it returns).
    int run(const std::function<void()>& action) {
        return testing::runCaptured(action, printed, &traced);
    }
    int merge_() {
        return run([&] {
            const core::ConfigShaper ca(config());
            Manager::merge_ngw_deduce_gw_size(folder, ca, ec2, cw);
        });
    }
    // The actions as the entry point runs them: the run log is set up first.
    int action(void (Manager::*what)(const Json&)) {
        lib::utillib::Common::initLogLocation(config());
        Manager manager;
        return run([&] { (manager.*what)(config()); });
    }

    // "LEVEL message" of the records that reached the logger tree, without
    // the rules and empty lines of the banners.
    Texts lines() const {
        Texts out;
        for (const auto& entry : log->entries()) {
            const std::string line = logging::getLevelName(entry.level) + " " + entry.message;
            if (entry.message.empty() || entry.message == std::string(45, '-')) {
                continue;
            }
            out.push_back(line);
        }
        return out;
    }
    // The lines that begin with one of the prefixes, in order.
    Texts linesStarting(const Texts& prefixes) const {
        Texts out;
        for (const auto& line : lines()) {
            for (const auto& prefix : prefixes) {
                if (line.starts_with(prefix)) {
                    out.push_back(line);
                    break;
                }
            }
        }
        return out;
    }
    // The messages of the per-VPC log, without their time stamps.
    Texts vpcLog() const {
        Texts out;
        const std::string path = folder + "/gatewarden.log";
        if (!stdfs::exists(path)) {
            return out;
        }
        std::string text = files::read_file(path);
        std::size_t start = 0;
        while (start < text.size()) {
            const std::size_t end = text.find('\n', start);
            std::string line = text.substr(start, end - start);
            out.push_back(line.size() >= 24 ? line.substr(24) : line);
            start = end == std::string::npos ? text.size() : end + 1;
        }
        return out;
    }

    // A history file's recorded NAT gateways (none when it is missing).
    Json recorded(const std::string& at_folder) const {
        const std::string path = at_folder + "/history.json";
        if (!stdfs::exists(path)) {
            return Json::array();
        }
        const Json document = Json::parse(files::read_file(path));
        for (const Json& command : document.at("commands")) {
            if (command.at("id") == 0) {
                return command.at("ngws");
            }
        }
        return Json::array();
    }
    // The merge folder's stack: "[*]<class> <tag or ngw_id>", oldest first,
    // "*" marking a beginning.
    Texts stack() const {
        Texts out;
        const std::string path = merge + "/memento.json";
        if (!stdfs::exists(path)) {
            return out;
        }
        const Json document = Json::parse(files::read_file(path));
        for (const Json& entry : document.at("stack")) {
            const Json& fields = entry.at("attributes");
            const std::string cls = entry.at("class").get<std::string>();
            const std::string what = cls == "NgwTrafficMemento"
                                         ? fields.at("ngw_id").get<std::string>()
                                         : fields.at("tag").get<std::string>();
            out.push_back((entry.at("begin").get<bool>() ? "*" : "") + cls + " " + what);
        }
        return out;
    }
    // The names of the files of a folder, sorted.
    Texts filesIn(const std::string& at_folder) const {
        Texts out;
        if (stdfs::is_directory(at_folder)) {
            for (const auto& item : stdfs::directory_iterator(at_folder)) {
                if (item.is_regular_file()) {
                    out.push_back(item.path().filename().string());
                }
            }
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    // The backup file name of route table i.
    std::string backupOf(std::size_t i) const { return tables[i] + ".txt"; }

    std::string target(std::size_t table, const std::string& destination = "0.0.0.0/0") const {
        return ec2->routeTarget(tables[table], destination);
    }
    // The number of calls that change EC2.
    std::size_t changes() const {
        std::size_t count = 0;
        for (const auto& call : ec2->calls()) {
            count += call.operation.starts_with("Create") || call.operation.starts_with("Delete") ||
                     call.operation.starts_with("Replace");
        }
        return count;
    }
    // The NAT gateways whose traffic was asked of CloudWatch, in order.
    Texts measuredNgws() const {
        Texts out;
        for (const auto& call : cw->calls("GetMetricStatistics")) {
            if (call.params.at("MetricName") == "BytesInFromSource") {
                out.push_back(call.params.at("Dimensions")[0].at("Value").get<std::string>());
            }
        }
        return out;
    }
    // The objects of the bucket below the VPC's folder: path inside → body.
    std::map<std::string, std::string> stored() {
        std::map<std::string, std::string> out;
        const std::string prefix = std::string("ngw/") + kAccount + "/" + kVpc + "/";
        for (const auto& [key, body] : s3->buckets()["backups"]) {
            if (key.starts_with(prefix)) {
                out[key.substr(prefix.size())] = body;
            }
        }
        return out;
    }

    Json hs_mode = 2;
    Json tag_rtbl = nullptr;
    std::string base;
    std::string folder;
    std::string merge;
    std::vector<std::string> subnets, eips, ngws, tables;
    std::map<std::string, double> measured;  // NAT gateway id → bits per second
    std::shared_ptr<testing::FakeNatNetwork> ec2 = std::make_shared<testing::FakeNatNetwork>();
    std::shared_ptr<testing::FakeServiceClient> cw = std::make_shared<testing::FakeServiceClient>();
    std::shared_ptr<testing::FakeS3Client> s3 = std::make_shared<testing::FakeS3Client>();
    std::shared_ptr<testing::FakeController> controller =
        std::make_shared<testing::FakeController>();
    Json controller_accounts = Json::array();
    std::unique_ptr<testing::LogCapture> log;
    std::string printed;
    std::string traced;

  private:
    // One day of traffic at the NAT gateway's rate: the busiest day is it.
    Json traffic(const Json& params) const {
        const std::string id = params.at("Dimensions")[0].at("Value").get<std::string>();
        const auto found = measured.find(id);
        const double bps = found == measured.end() ? 0.0 : found->second;
        const bool source = params.at("MetricName") == "BytesInFromSource";
        return Json{{"Datapoints", Json::array({{{"Timestamp", "2024-01-01 00:00:00+00:00"},
                                                 {"Sum", source ? bps * 86400 / 8 : 0.0}}})}};
    }

    void scriptController() {
        controller->on("get_api_token", testing::ok(Json{{"api_token", "token-1"}}));
        controller->on("login", [](const testing::Received& request) {
            if (request.field("password") == kPassword) {
                return Json{{"return", true}, {"CID", "cid-1"}};
            }
            return testing::refused("Invalid username or password.");
        });
        controller->on("get_ctrl_aws_acct_num", testing::ok("999988887777"));
        controller->on("list_accounts", [this](const testing::Received&) {
            return testing::ok(Json{{"account_list", controller_accounts}});
        });
        controller->on("setup_account_profile", [this](const testing::Received& request) {
            controller_accounts.push_back({{"account_name", request.field("account_name")}});
            return testing::ok("created");
        });
    }

    workflow_support::ClientManagerSource saved_source;
};

}  // namespace gatewarden::commands::keep_one_ngw_per_az
