// Shared pieces of the option-driven road's unit tests: a fixed local time
// for the console lines, a scratch folder, a scripted terminal and the
// controller stand-in behind the HTTP transport.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/files.hpp"
#include "core/Globals.hpp"
#include "gatewarden/command_line.hpp"
#include "gatewarden/legacy.hpp"
#include "support/fake_controller.hpp"
#include "support/fake_nat_network.hpp"
#include "support/temp_folder.hpp"
#include "test_controller_support.hpp"

namespace gatewarden::testing {

// The fake clock's start, as the console lines show it in UTC.
inline constexpr const char* kConsoleTime = "2023-11-14 22:13:20";

inline std::string console(const std::string& message) {
    return std::string(kConsoleTime) + " " + message;
}

// The printed text as lines, without their line ends.
inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Answers prompts from a script; nothing (the end of the input) once the
// script runs out. Records every prompt it showed.
class ScriptedTerminal : public gatewarden::Terminal {
  public:
    std::deque<std::optional<std::string>> answers;
    std::vector<std::string> prompts;

    std::optional<std::string> read_password(const std::string& prompt) override {
        return answer("password: " + prompt);
    }
    std::optional<std::string> read_line(const std::string& prompt) override {
        return answer("line: " + prompt);
    }

  private:
    std::optional<std::string> answer(const std::string& prompt) {
        prompts.push_back(prompt);
        if (answers.empty()) {
            return std::nullopt;
        }
        auto next = answers.front();
        answers.pop_front();
        return next;
    }
};

// UTC, a fixed clock, a scratch folder and a controller stand-in for each
// test.
class LegacyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* tz = getenv("TZ");
        saved_tz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
        setenv("TZ", "UTC", 1);
        tzset();
        dir = testing_support::makeTempFolder("gw-legacy");
        controller = std::make_shared<FakeController>();
        http::set_transport(controller);
    }
    void TearDown() override {
        http::set_transport(nullptr);
        std::filesystem::remove_all(dir);
        if (saved_tz_) {
            setenv("TZ", saved_tz_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

    std::string path(const std::string& relative) const { return dir + "/" + relative; }
    std::string file(const std::string& relative) const { return files::read_file(path(relative)); }
    std::vector<std::string> printed() const { return lines_of(out.str()); }

    gatewarden::LegacyController session() const {
        return {"https://127.0.0.1:8443/v1/api", "cid-1", "admin", "Pa55-word"};
    }

    clock::FakeClock fake_clock;
    std::string dir;
    std::shared_ptr<FakeController> controller;
    std::ostringstream out;

  private:
    std::optional<std::string> saved_tz_;
};

}  // namespace gatewarden::testing

// The names the road's test programs share.
namespace legacy_test {
using gatewarden::Json;
using gatewarden::SystemExit;
using gatewarden::testing::console;
using gatewarden::testing::FakeNatNetwork;
using gatewarden::testing::Fields;
using gatewarden::testing::LegacyTest;
using gatewarden::testing::ok;
using gatewarden::testing::Received;
using gatewarden::testing::refused;
using gatewarden::testing::ScriptedTerminal;
using gatewarden::testing::ScriptedTransport;
namespace gw = gatewarden::gatewarden;

inline const Json kDone = ok("done");

// The road as a whole: a stateful EC2 stand-in with two subnets, a
// controller stand-in that knows the old spoke gateway "spoke-old" of
// "vpc-1" and answers every action with kDone, and the scripted terminal.
class LegacyRoad : public LegacyTest {
  protected:
    void SetUp() override {
        LegacyTest::SetUp();
        gatewarden::core::Globals::reset();
        out.str("");
        terminal = ScriptedTerminal{};
        records.clear();
        ngws.clear();
        tables.clear();
        opened.clear();
        allocated = 0;
        ec2 = std::make_shared<FakeNatNetwork>();
        ec2->on("AllocateAddress", [this](const Json&) {
            const std::string ip = "203.0.113." + std::to_string(++allocated);
            return Json{{"PublicIp", ip}, {"AllocationId", ec2->addAddress(ip)}, {"Domain", "vpc"}};
        });
        subnets = {ec2->addSubnet("vpc-1", "10.0.1.0/24", "us-east-1a"),
                   ec2->addSubnet("vpc-1", "10.0.2.0/24", "us-east-1b")};

        controller->on("login", Json{{"return", true}, {"results", "ok"}, {"CID", "cid-1"}});
        controller->on("list_spoke_gws", ok(Json::array({"spoke-old"})));
        controller->on("get_gateway_info", [this](const Received& r) {
            const auto found = records.find(r.field("gateway_name"));
            return found == records.end() ? Json{{"return", false}, {"reason", "unknown"}}
                                          : ok(found->second);
        });
        for (const char* action :
             {"detach_spoke_from_transit_gw", "disable_spoke_ha", "delete_container",
              "create_spoke_gw", "enable_spoke_ha", "enable_snat", "start_fqdn_discovery",
              "attach_spoke_to_transit_gw",
              "associate_attachment_to_multi_cloud_security_domain"}) {
            controller->on(action, kDone);
        }
        records["spoke-old"] = {{"gw_name", "spoke-old"},
                                {"account_name", "acct"},
                                {"vpc_id", "vpc-1"},
                                {"vpc_region", "us-east-1"},
                                {"vpc_size", "t3.small"},
                                {"high_perf", "no"},
                                {"gw_subnet_cidr", "10.0.1.0/24"},
                                {"gw_zone", "us-east-1a"},
                                {"transit_gw_name", "transit-old"},
                                {"domain", "blue"}};
        records["spoke-old-hagw"] = {{"gw_name", "spoke-old-hagw"},
                                     {"vpc_id", "vpc-1"},
                                     {"gw_subnet_cidr", "10.0.2.0/24"},
                                     {"gw_zone", "us-east-1b"},
                                     {"transit_gw_name", ""}};
    }
    void TearDown() override {
        gatewarden::core::Globals::reset();
        LegacyTest::TearDown();
    }
    // A fresh world for the next case of a table.
    void restart() {
        TearDown();
        SetUp();
    }

    // `count` available NAT gateways, alternating between the two subnets,
    // each with a route table of its own; one table routes 10.0.0.0/8 and
    // 10.8.0.0/16 to a VGW, which propagates 172.16.0.0/12 into it too.
    void addGateways(int count) {
        for (int i = 0; i < count; ++i) {
            const std::string ip = "198.51.100." + std::to_string(i + 1);
            ngws.push_back(ec2->addNatGateway(subnets[i % 2], ec2->addAddress(ip), "available",
                                              Json::array({{{"Key", "Env"}, {"Value", "prod"}}})));
            tables.push_back(ec2->addRouteTable("vpc-1"));
            ec2->addRoute(tables.back(), "0.0.0.0/0", ngws.back());
        }
        private_table = ec2->addRouteTable("vpc-1");
        ec2->addRoute(private_table, "10.0.0.0/8", "vgw-1", "GatewayId");
        ec2->addRoute(private_table, "10.8.0.0/16", "vgw-1", "GatewayId");
        ec2->routeTable(private_table)["PropagatingVgws"] = Json::array({{{"GatewayId", "vgw-1"}}});
        ec2->routeTable(private_table)["Routes"].push_back(
            {{"DestinationCidrBlock", "172.16.0.0/12"},
             {"GatewayId", "vgw-1"},
             {"Origin", "EnableVgwRoutePropagation"},
             {"State", "active"}});
    }

    // Runs the road with the strict parse of these arguments; the status it
    // ends with (0 when it returns).
    int run(const std::vector<std::string>& extra,
            std::deque<std::optional<std::string>> answers = {"yes"}, bool with_password = true) {
        std::vector<std::string> argv = {"--controller-ip", "127.0.0.1:8443", "--controller-user",
                                         "admin",           "--profile",      "prof",
                                         "--region",        "us-east-1",      "--vpc",
                                         "vpc-1",           "--backupdir",    backups()};
        if (with_password) {
            argv.insert(argv.end(), {"--controller-password", "Pa55-word"});
        }
        argv.insert(argv.end(), extra.begin(), extra.end());
        std::ostringstream parser_out;
        const gatewarden::gatewarden::option_parser::Output output{&parser_out, &parser_out, 80};
        const auto parser = gw::make_parser(gw::make_argfile_parser("gatewarden", output), output);
        const Json args = parser.parse_args(argv);

        terminal.answers = std::move(answers);
        const gw::LegacyServices services{
            terminal, [this](const std::string& profile, const std::string& region) {
                opened.push_back(profile + "@" + region);
                return ec2;
            }};
        try {
            gw::legacy_road(args, out, services);
            return 0;
        } catch (const SystemExit& exit) {
            return exit.status;
        }
    }

    std::string backups() const { return dir + "/backups"; }
    std::string backup(const std::string& relative) const {
        return backups() + "/vpc-1/" + relative;
    }
    std::vector<std::string> operations() const {
        std::vector<std::string> names;
        for (const auto& call : ec2->calls()) {
            names.push_back(call.operation);
        }
        return names;
    }
    std::vector<std::string> created(const std::string& operation, const std::string& key) const {
        std::vector<std::string> values;
        for (const auto& call : ec2->calls(operation)) {
            values.push_back(call.params.at(key).get<std::string>());
        }
        return values;
    }
    // The form fields of the one request of `action`, without the session.
    Fields own_fields(const std::string& action) const {
        const auto requests = controller->of(action);
        EXPECT_EQ(requests.size(), 1U) << action;
        if (requests.empty()) {
            return {};
        }
        Fields form = requests[0].form;
        EXPECT_GE(form.size(), 4U);
        form.erase(form.begin(), form.begin() + std::min<std::size_t>(4, form.size()));
        return form;
    }
    std::shared_ptr<FakeNatNetwork> ec2;
    ScriptedTerminal terminal;
    std::map<std::string, Json> records;
    std::vector<std::string> subnets, ngws, tables, opened;
    std::string private_table;
    int allocated = 0;
};

}  // namespace legacy_test
