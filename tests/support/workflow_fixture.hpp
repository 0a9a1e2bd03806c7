// The fixture of the workflow tests: one stateful EC2 of NAT gateways and
// route tables, a CloudWatch of scripted traffic and an in-memory S3, handed
// to every action through the workflows' client manager source; a controller
// stand-in that keeps its spoke gateways, their SNAT and its accounts; a
// temporary backup folder; the log lines and the printed lines of a run.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/http.hpp"
#include "base/logging.hpp"
#include "commands/base_flow_handler.hpp"
#include "commands/history.hpp"
#include "commands/workflow_support.hpp"
#include "core/Globals.hpp"
#include "lib/aws_auth.hpp"
#include "lib/s3.hpp"
#include "lib/test.hpp"
#include "support/captured_run.hpp"
#include "support/fake_aws.hpp"
#include "support/fake_controller.hpp"
#include "support/fake_nat_network.hpp"
#include "support/temp_folder.hpp"

namespace gatewarden::testing {

// The controller's side of the workflows: logins, accounts, HS spoke
// gateways (a primary and its HA gateways "<primary>-hagw", "-hagw-2", ...)
// with their sizes, and their SNAT.
class SpokeControllerWorld {
  public:
    struct Gateway {
        std::string name;
        std::string primary;  // its own name for a primary
        std::string subnet_cidr;
        std::string public_ip;
        std::string size;  // as created or last resized
        std::string eip;   // the Elastic IP the creation asked for
        std::string vpc;   // the primary's VPC, as the controller records it
    };

    explicit SpokeControllerWorld(FakeController& fake) {
        fake.on("get_api_token", ok(Json{{"api_token", "tok-1"}}));
        fake.on("login", Json{{"return", true}, {"CID", "cid-1"}});
        fake.on("get_ctrl_aws_acct_num", ok("999900001111"));
        fake.on("list_accounts", [this](const Received&) {
            Json listed = Json::array();
            for (const auto& name : accounts) {
                listed.push_back(Json{{"account_name", name}});
            }
            return ok(Json{{"account_list", listed}});
        });
        fake.on("setup_account_profile", [this](const Received& request) {
            accounts.push_back(request.field("account_name"));
            return ok("account created");
        });
        fake.on("create_multicloud_primary_gateway", [this](const Received& request) {
            if (broken_subnets.count(request.field("gw_subnet"))) {
                return Json{{"unexpected", "reply"}};
            }
            if (failing_subnets.count(request.field("gw_subnet"))) {
                return refusal("no capacity");
            }
            add(request.field("gw_name"), request.field("gw_name"), request);
            return ok("primary created");
        });
        fake.on("create_multicloud_ha_gateway", [this](const Received& request) {
            const std::string primary = request.field("primary_gw_name");
            if (broken_subnets.count(request.field("gw_subnet"))) {
                return Json{{"unexpected", "reply"}};
            }
            if (failing_subnets.count(request.field("gw_subnet")) || !find(primary)) {
                return refusal("no capacity");
            }
            std::string name = primary + "-hagw";
            for (int n = 2; find(name); ++n) {
                name = primary + "-hagw-" + std::to_string(n);
            }
            add(name, primary, request);
            Json reply = ok("ha created");
            reply["ha_gw_name"] = name;
            return reply;
        });
        fake.on("list_vpcs_summary", [this](const Received& request) {
            const Gateway* gateway = find(request.field("gateway_name"));
            if (!gateway) {
                return ok(Json::array());
            }
            Json record = summary(*gateway);
            if (gateway->primary == gateway->name) {
                for (const auto& other : gateways) {
                    if (other.primary == gateway->name && other.name != gateway->name) {
                        record["hagw_details_list"].push_back(summary(other));
                    }
                }
            }
            return ok(Json::array({record}));
        });
        fake.on("delete_multicloud_gateway", [this](const Received& request) {
            std::erase_if(gateways, [&](const Gateway& gateway) {
                return gateway.name == request.field("gw_name");
            });
            if (egress) {
                egress->giveBackDefaultRoutes("eni-" + request.field("gw_name"));
            }
            return ok("deleted");
        });
        fake.on("enable_snat", [this](const Received& request) {
            snat.insert(request.field("gateway_name"));
            if (egress) {
                egress->takeDefaultRoutes("eni-" + request.field("gateway_name"));
            }
            return ok("snat on");
        });
        fake.on("disable_snat", [this](const Received& request) {
            snat.erase(request.field("gateway_name"));
            if (egress) {
                egress->giveBackDefaultRoutes("eni-" + request.field("gateway_name"));
            }
            return ok("snat off");
        });
        fake.on("get_gateway_info", [this](const Received& request) {
            const Gateway* gateway = find(request.field("gateway_name"));
            if (!gateway) {
                return refusal("no such gateway");
            }
            return ok(Json{{"gw_name", gateway->name},
                           {"vpc_id", gateway->vpc},
                           {"gw_subnet_cidr", gateway->subnet_cidr},
                           {"vpc_size", gateway->size}});
        });
        fake.on("change_gw_sizing", [this](const Received& request) {
            for (auto& gateway : gateways) {
                if (gateway.name == request.field("gw_name")) {
                    gateway.size = request.field("gw_size");
                    return ok("resized");
                }
            }
            return refusal("no such gateway");
        });
    }

    SpokeControllerWorld(const SpokeControllerWorld&) = delete;  // handlers hold its address
    SpokeControllerWorld& operator=(const SpokeControllerWorld&) = delete;

    const Gateway* find(const std::string& name) const {
        for (const auto& gateway : gateways) {
            if (gateway.name == name) {
                return &gateway;
            }
        }
        return nullptr;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& gateway : gateways) {
            out.push_back(gateway.name);
        }
        return out;
    }

    std::vector<Gateway> gateways;  // in creation order
    std::set<std::string> snat;
    // Where SNAT plays its part in the VPC's routes, when set.
    FakeNatNetwork* egress = nullptr;
    std::set<std::string> failing_subnets;  // creations there are refused
    std::set<std::string> broken_subnets;   // creations there get a reply without "return"
    std::vector<std::string> accounts{"aws-111122223333"};

  private:
    // As controllers refuse: the reason stands in `results` too.
    static Json refusal(const std::string& reason) {
        return Json{{"return", false}, {"results", reason}, {"reason", reason}};
    }
    void add(const std::string& name, const std::string& primary, const Received& request) {
        // An HA gateway lives in its primary's VPC; a gateway takes the
        // Elastic IP it was asked to, else a new address.
        const Gateway* of = find(primary);
        const std::string eip = request.field("eip");
        ++counter_;
        const std::string address =
            eip != "<absent>" ? eip : "198.51.100." + std::to_string(counter_);
        gateways.push_back({name, primary, request.field("gw_subnet"), address,
                            request.field("gw_size"), eip, of ? of->vpc : request.field("vpc_id")});
    }
    static Json summary(const Gateway& gateway) {
        return Json{
            {"gw_name", gateway.name},
            {"vpc_id", gateway.vpc},
            {"public_subnet", gateway.subnet_cidr},
            {"private_ip", "10.0.0." + gateway.public_ip.substr(gateway.public_ip.rfind('.') + 1)},
            {"public_ip", gateway.public_ip},
            {"gw_subnet_id", "subnet-of-" + gateway.name},
            {"hagw_details_list", Json::array()}};
    }
    int counter_ = 0;
};

// The controller world, playing its part in the routes of `ec2`.
inline std::unique_ptr<SpokeControllerWorld> withEgress(std::unique_ptr<SpokeControllerWorld> world,
                                                        FakeNatNetwork& ec2) {
    world->egress = &ec2;
    return world;
}

class WorkflowTest : public ::testing::Test {
  protected:
    static constexpr const char* kPasswordEnv = "GW_WORKFLOW_TEST_PASSWORD";

    void SetUp() override {
        logging::resetForTests();
        core::Globals::reset();
        commands::resetHistoriesForTests();
        lib::test::Test::resetForTests();
        log_ = std::make_shared<Capture>();
        logging::getLogger("gatewarden").setLevel(logging::DEBUG);
        logging::getLogger("gatewarden").addHandler(log_);
        dir = testing_support::makeTempFolder("workflow");
        ::setenv(kPasswordEnv, "secret-1", 1);

        ec2->reply("DescribeAccountAttributes",
                   Json{{"AccountAttributes",
                         Json::array(
                             {{{"AttributeName", "vpc-max-elastic-ips"},
                               {"AttributeValues", Json::array({{{"AttributeValue", "20"}}})}}})}});
        ec2->on("DescribeVpcs", [this](const Json& params) {
            const std::string id = params.at("VpcIds").at(0).get<std::string>();
            const auto vpc = vpcs.find(id);
            if (vpc == vpcs.end()) {
                throw aws::ClientError("InvalidVpcID.NotFound",
                                       "The vpc ID '" + id + "' does not exist", "DescribeVpcs",
                                       400);
            }
            return Json{{"Vpcs", Json::array({vpc->second})},
                        {"ResponseMetadata", {{"HTTPStatusCode", 200}}}};
        });
        cw->on("GetMetricStatistics", [this](const Json& params) {
            const std::string id = params.at("Dimensions").at(0).at("Value").get<std::string>();
            const auto found = traffic.find(id);
            return Json{{"Datapoints",
                         Json::array({{{"Timestamp", "2024-01-01 00:00:00+00:00"},
                                       {"Sum", found == traffic.end() ? 0.0 : found->second}}})}};
        });
        commands::workflow_support::clientManagerSource() = [this](const Json& config) {
            configs.push_back(config);
            return std::make_shared<lib::aws_auth::AwsClientManager>(ec2, cw, s3);
        };
        commands::BaseFlowHandler::s3ClientSource() = [this](const Json& config) {
            configs.push_back(config);
            return std::shared_ptr<aws::S3Client>(s3);
        };
        http::set_transport(controller);
        lib::test::Test::probe() = [this](const std::vector<std::string>& argv) {
            probes.push_back(argv);
            return probe_status;
        };
    }

    // A new set of fakes and a new folder, for the next case of a table.
    void fresh() {
        TearDown();
        ec2 = std::make_shared<FakeNatNetwork>();
        cw = std::make_shared<FakeServiceClient>();
        s3 = std::make_shared<FakeS3Client>();
        controller = std::make_shared<FakeController>();
        world = withEgress(std::make_unique<SpokeControllerWorld>(*controller), *ec2);
        vpcs.clear();
        traffic.clear();
        subnets.clear();
        tables.clear();
        configs.clear();
        probes.clear();
        probe_status = 0;
        printed.clear();
        SetUp();
    }

    void TearDown() override {
        lib::s3::stopMirrorsForTests();
        http::set_transport(nullptr);
        commands::workflow_support::clientManagerSource() =
            commands::workflow_support::ClientManagerSource([](const Json& config) {
                return std::make_shared<lib::aws_auth::AwsClientManager>(config);
            });
        commands::BaseFlowHandler::s3ClientSource() = [](const Json& config) {
            return lib::aws_auth::AwsClientManager(config).getS3Client();
        };
        lib::test::Test::resetForTests();
        logging::getLogger("gatewarden").removeHandler(log_);
        std::filesystem::remove_all(dir);
        core::Globals::reset();
        commands::resetHistoriesForTests();
        logging::resetForTests();
        ::unsetenv(kPasswordEnv);
    }

    // A VPC that DescribeVpcs knows, named `name`, with one associated block.
    void addVpc(const std::string& id, const std::string& cidr, const std::string& name = "") {
        Json vpc = {
            {"VpcId", id},
            {"CidrBlockAssociationSet",
             Json::array({{{"CidrBlock", cidr}, {"CidrBlockState", {{"State", "associated"}}}}})}};
        if (!name.empty()) {
            vpc["Tags"] = Json::array({{{"Key", "Name"}, {"Value", name}}});
        }
        vpcs[id] = vpc;
    }

    // A NAT gateway in a new subnet of `vpc`, on a new address, with a route
    // table that sends "0.0.0.0/0" to it. Returns the NAT gateway's id; the
    // subnet and table are in `subnets` and `tables` under it.
    std::string addNatGatewayWithRoute(const std::string& vpc, int n, double bps = 0.0) {
        const std::string subnet =
            ec2->addSubnet(vpc, "10.0." + std::to_string(n) + ".0/24", "us-east-1a");
        const std::string ngw =
            ec2->addNatGateway(subnet, ec2->addAddress("3.3.3." + std::to_string(n)));
        const std::string table = ec2->addRouteTable(vpc);
        ec2->addRoute(table, "0.0.0.0/0", ngw);
        subnets[ngw] = subnet;
        tables[ngw] = table;
        traffic[ngw] = bps;
        return ngw;
    }

    // Runs `action` and returns the exit status it asked for (0 when it
    // returned); what it printed is kept in `printed`.
    int run(const std::function<void()>& action) { return testing::runCaptured(action, printed); }

    // "LEVEL message" of every record of the loggers below `prefix`, in order.
    std::vector<std::string> lines(const std::string& prefix = "gatewarden") const {
        std::vector<std::string> out;
        for (const auto& record : log_->records) {
            if (record.name.rfind(prefix, 0) == 0) {
                out.push_back(record.levelname + " " + record.message);
            }
        }
        return out;
    }
    // The messages at ERROR or above.
    std::vector<std::string> errors() const {
        std::vector<std::string> out;
        for (const auto& record : log_->records) {
            if (record.levelno >= logging::ERROR) {
                out.push_back(record.message);
            }
        }
        return out;
    }
    bool logged(const std::string& message) const {
        for (const auto& record : log_->records) {
            if (record.message == message) {
                return true;
            }
        }
        return false;
    }
    void clearLines() { log_->records.clear(); }

    // The actions the controller received, in order, without the login.
    std::vector<std::string> controllerActions() const {
        std::vector<std::string> out;
        for (const auto& action : controller->actions()) {
            if (action != "get_api_token" && action != "login") {
                out.push_back(action);
            }
        }
        return out;
    }

    std::shared_ptr<FakeNatNetwork> ec2 = std::make_shared<FakeNatNetwork>();
    std::shared_ptr<FakeServiceClient> cw = std::make_shared<FakeServiceClient>();
    std::shared_ptr<FakeS3Client> s3 = std::make_shared<FakeS3Client>();
    std::shared_ptr<FakeController> controller = std::make_shared<FakeController>();
    std::unique_ptr<SpokeControllerWorld> world =
        withEgress(std::make_unique<SpokeControllerWorld>(*controller), *ec2);

    std::map<std::string, Json> vpcs;              // DescribeVpcs
    std::map<std::string, double> traffic;         // NAT gateway id → bytes of its busiest day
    std::map<std::string, std::string> subnets;    // NAT gateway id → its subnet
    std::map<std::string, std::string> tables;     // NAT gateway id → its route table
    std::vector<Json> configs;                     // what each client manager was built from
    std::vector<std::vector<std::string>> probes;  // egress test probe runs
    int probe_status = 0;

    std::string dir;
    std::string printed;

  private:
    struct Capture : logging::Handler {
        std::vector<logging::LogRecord> records;
        void emit(const logging::LogRecord& record) override { records.push_back(record); }
    };
    std::shared_ptr<Capture> log_;
};

}  // namespace gatewarden::testing
