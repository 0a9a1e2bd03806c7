// The workflow that moves the routes of a VPC's NAT gateways onto one of them
// and deletes the others, against a stateful EC2 fake, an in-memory S3 and a
// temporary backup folder.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "aws/client.hpp"
#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/logging.hpp"
#include "commands/base_flow_handler.hpp"
#include "commands/delete_ngws_release_eips.hpp"
#include "commands/history.hpp"
#include "commands/workflow_support.hpp"
#include "core/ConfigShaper.hpp"
#include "core/Globals.hpp"
#include "lib/aws_auth.hpp"
#include "lib/s3.hpp"
#include "support/captured_run.hpp"
#include "support/fake_aws.hpp"
#include "support/fake_nat_network.hpp"
#include "support/log_capture.hpp"
#include "support/temp_folder.hpp"

namespace gatewarden::commands::delete_ngws_release_eips {
namespace {

namespace stdfs = std::filesystem;
using core::Globals;
using Texts = std::vector<std::string>;

constexpr const char* kVpc = "vpc-1";
constexpr const char* kNoNgwLeft = "**Error** cleanup has been done, rollback is not allowed!\n";
constexpr const char* kOneNgwOnly =
    "**Error** delete_ngws_release_eips requires two Ngw, only 1 is found\n";

class DeleteNgwsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        logging::resetForTests();
        Globals::reset();
        resetHistoriesForTests();
        base = testing_support::makeTempFolder("wf11");
        folder = base + "/ngw/111122223333/" + kVpc;
        ec2 = std::make_shared<testing::FakeNatNetwork>();
        cw = std::make_shared<testing::FakeServiceClient>();
        s3 = std::make_shared<testing::FakeS3Client>();
        subnets.clear();
        eips.clear();
        allocations.clear();
        ngws.clear();
        tables.clear();
        managers_made = 0;
        cw->reply("GetMetricStatistics", Json{{"Datapoints", Json::array()}});
        saved_source = workflow_support::clientManagerSource();
        workflow_support::clientManagerSource() = [this](const Json&) {
            ++managers_made;
            return std::make_shared<lib::aws_auth::AwsClientManager>(ec2, cw, s3);
        };
        module_log = std::make_unique<testing::LogCapture>(kModulePath);
        all_log = std::make_unique<testing::LogCapture>("gatewarden");
    }

    void TearDown() override {
        workflow_support::clientManagerSource() = saved_source;
        lib::s3::stopMirrorsForTests();
        module_log.reset();
        all_log.reset();
        stdfs::remove_all(base);
        resetHistoriesForTests();
        Globals::reset();
        logging::resetForTests();
    }

    Json config(const Json& id = "delete_ngws_release_eips") const {
        return {{"id", id},
                {"hs_mode", hs_mode},
                {"workflow_account", nullptr},
                {"vpc",
                 {{"vpc_id", kVpc},
                  {"aws_account_id", "111122223333"},
                  {"role_name", "ops"},
                  {"region", "us-east-1"}}},
                {"controller", {{"aws_account_name", nullptr}}},
                {"backup",
                 {{"backup_folder", base}, {"s3_bucket", "backups"}, {"ngw_backup_dir", "ngw"}}},
                {"test", Json::object()}};
    }

    // `count` NAT gateways, one per subnet, each on its own Elastic IP; route
    // table i sends the default route to NAT gateway i, and one more table
    // routes two blocks to the first and the last NAT gateway.
    void seed(std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            const std::string n = std::to_string(i + 1);
            subnets.push_back(ec2->addSubnet(kVpc, "10.0." + n + ".0/24", "us-east-1a"));
            eips.push_back("3.3.3." + n);
            allocations.push_back(ec2->addAddress(eips.back()));
            ngws.push_back(ec2->addNatGateway(subnets.back(), allocations.back()));
            tables.push_back(ec2->addRouteTable(kVpc));
            ec2->addRoute(tables.back(), "0.0.0.0/0", ngws.back());
        }
        if (count > 0) {
            tables.push_back(ec2->addRouteTable(kVpc));
            ec2->addRoute(tables.back(), "10.50.0.0/16", ngws.front());
            ec2->addRoute(tables.back(), "10.60.0.0/16", ngws.back());
        }
    }

    // Runs an action; its exit status (0 when it returns), with what it
    // printed on standard output and standard error.
    int run(const std::function<void()>& action) {
        return testing::runCaptured(action, printed, &traced);
    }
    int execute() {
        return run([&] { Manager().execute(config()); });
    }
    int revert() {
        return run([&] { Manager().revert(config()); });
    }

    // The class names on the stored memento stack, oldest first; with
    // `finished_only`, of the finished steps alone.
    Texts stack(bool finished_only = false) const {
        Texts out;
        const std::string path = folder + "/memento.json";
        if (!stdfs::exists(path)) {
            return out;
        }
        const Json document = Json::parse(files::read_file(path));
        for (const Json& entry : document.at("stack")) {
            if (!finished_only || truthy(get_or(entry, "complete", true))) {
                out.push_back(entry.at("class").get<std::string>());
            }
        }
        return out;
    }
    Texts finished() const { return stack(true); }
    // The stack a run that handled `entries` leaves, in entry order.
    static Texts stackFor(std::size_t entries) {
        Texts out;
        for (std::size_t i = 0; i < entries; ++i) {
            out.insert(out.end(), {"NgwTrafficMemento", "NgwDeleteMemento"});
        }
        return out;
    }
    std::string state(std::size_t i) { return ec2->natGateway(ngws[i]).at("State"); }
    std::string target(std::size_t table, const std::string& destination = "0.0.0.0/0") const {
        return ec2->routeTarget(tables[table], destination);
    }
    // The available NAT gateway now in subnet i.
    std::string standing(std::size_t i) {
        for (const auto& id : ec2->natGatewaysIn("available")) {
            if (ec2->natGateway(id).at("SubnetId") == subnets[i]) {
                return id;
            }
        }
        return "";
    }
    std::size_t changes() const {
        std::size_t count = 0;
        for (const auto& call : ec2->calls()) {
            count += call.operation.starts_with("Create") || call.operation.starts_with("Delete") ||
                     call.operation.starts_with("Replace");
        }
        return count;
    }
    const std::map<std::string, std::string>& bucket() { return s3->buckets()["backups"]; }
    std::string local(const std::string& name) const {
        const std::string path = folder + "/" + name;
        return stdfs::exists(path) ? files::read_file(path) : "";
    }
    std::string stored(const std::string& name) {
        const auto found = bucket().find("ngw/111122223333/vpc-1/" + name);
        return found == bucket().end() ? "" : found->second;
    }

    Json hs_mode = 2;
    std::string base;
    std::string folder;
    std::shared_ptr<testing::FakeNatNetwork> ec2;
    std::shared_ptr<testing::FakeServiceClient> cw;
    std::shared_ptr<testing::FakeS3Client> s3;
    workflow_support::ClientManagerSource saved_source;
    int managers_made = 0;
    std::unique_ptr<testing::LogCapture> module_log;
    std::unique_ptr<testing::LogCapture> all_log;
    std::string printed;
    std::string traced;
    Texts subnets, eips, allocations, ngws, tables;
};

TEST(DeleteNgwsRegistry, RegisteredUnderItsCommandId) {
    const auto found = BaseFlowHandler::map().find("delete_ngws_release_eips");
    ASSERT_NE(found, BaseFlowHandler::map().end());
    EXPECT_NE(dynamic_cast<Manager*>(found->second.get()), nullptr);
}

TEST_F(DeleteNgwsTest, MovesTheRoutesOfEachHandledEntryToTheKeptOneAndDeletesIt) {
    struct Case {
        const char* name;
        std::size_t count;
        Json hs_mode;
        std::int64_t cmdcnt;
        std::vector<std::size_t> handled;
        Texts module_lines;
    };
    const std::vector<Case> cases{
        {"two", 2, 2, -1, {0}, {}},
        {"four", 4, 2, -1, {0, 2, 3}, {}},
        {"four, hs_mode 1: only the first two are considered", 4, 1, -1, {0}, {}},
        {"hs_mode as text counts as any other mode", 3, "1", -1, {0, 2}, {}},
        {"count 0", 4, 2, 0, {}, {"- Terminate with command count 0"}},
        {"count 1", 4, 2, 1, {0}, {"- Terminate with command count 1"}},
        {"count 2", 4, 2, 2, {0}, {"- Terminate with command count 2"}},
        {"count 3", 4, 2, 3, {0, 2}, {"- Terminate with command count 3"}},
        {"count past the list", 3, 2, 3, {0, 2}, {}},
        {"hs_mode 1 stops before the count is reached", 4, 1, 2, {0}, {}},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        TearDown();
        SetUp();
        hs_mode = each.hs_mode;
        seed(each.count);
        Globals::cmdcnt = each.cmdcnt;

        ASSERT_EQ(execute(), 0) << traced;
        EXPECT_EQ(printed, "");
        EXPECT_EQ(module_log->messages(), each.module_lines);
        EXPECT_EQ(stack(), stackFor(each.handled.size()));
        for (std::size_t i = 0; i < each.count; ++i) {
            const bool handled = std::ranges::count(each.handled, i) > 0;
            EXPECT_EQ(state(i), handled ? "deleted" : "available") << i;
            EXPECT_EQ(target(i), handled ? ngws[1] : ngws[i]) << i;
            EXPECT_EQ(stdfs::exists(folder + "/nat/" + ngws[i] + ".txt"), handled) << i;
        }
        const bool last_handled = std::ranges::count(each.handled, each.count - 1) > 0;
        EXPECT_EQ(target(each.count, "10.50.0.0/16"), each.handled.empty() ? ngws[0] : ngws[1]);
        EXPECT_EQ(target(each.count, "10.60.0.0/16"), last_handled ? ngws[1] : ngws.back());
        // Every table that routed to a NAT gateway was backed up first.
        for (const auto& table : tables) {
            EXPECT_TRUE(stdfs::exists(folder + "/rt/" + table + ".txt")) << table;
        }
        // No address is released; the folder ends up in S3.
        EXPECT_TRUE(ec2->calls("ReleaseAddress").empty());
        EXPECT_EQ(stored("memento.json"), local("memento.json"));
        EXPECT_NE(stored("history.json"), "");
    }
}

TEST_F(DeleteNgwsTest, RecordsTheDiscoveryOnceAsCommandZero) {
    seed(3);
    ASSERT_EQ(execute(), 0) << printed << traced;
    const Json history = Json::parse(files::read_file(folder + "/history.json"));
    const Json& recorded = history.at("commands").at(0).at("ngws");
    ASSERT_EQ(recorded.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(recorded[i].at("ngw_id"), ngws[i]);
        EXPECT_EQ(recorded[i].at("subnet_id"), subnets[i]);
        EXPECT_EQ(recorded[i].at("eip"), eips[i]);
    }
    EXPECT_EQ(managers_made, 1);
    EXPECT_EQ(Globals::awsClientManager().getEc2Client(), ec2);

    // The second run neither discovers nor changes anything, and its upload
    // finds S3 current: nothing is sent again.
    ec2->clearJournal();
    const std::size_t writes = s3->writeCalls();
    ASSERT_EQ(execute(), 0) << printed << traced;
    EXPECT_EQ(changes(), 0u);
    EXPECT_TRUE(ec2->calls("DescribeRouteTables").empty());
    EXPECT_EQ(stack(), stackFor(2));
    EXPECT_EQ(s3->writeCalls(), writes);
}

TEST_F(DeleteNgwsTest, FewerThanTwoNatGatewaysArePrintedAndEndTheRunAfterTheRecord) {
    struct Case {
        std::size_t count;
        const char* line;
        // What a re-run on the same record does.
        int rerun_status;
        Texts rerun_errors;
    };
    const std::vector<Case> cases{
        {0, kNoNgwLeft, 0, {}},
        {1, kOneNgwOnly, 1, {"  **Error** list index out of range"}},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.count);
        TearDown();
        SetUp();
        seed(each.count);
        EXPECT_EQ(execute(), 1);
        EXPECT_EQ(printed, each.line);
        EXPECT_EQ(module_log->messages(), Texts{});
        const Json history = Json::parse(files::read_file(folder + "/history.json"));
        EXPECT_EQ(history.at("commands").at(0).at("ngws").size(), each.count);
        EXPECT_EQ(stack(), Texts{});

        // The record stands, so the re-run passes over the check: an empty
        // list has no step; a single entry has no kept entry to move to.
        EXPECT_EQ(execute(), each.rerun_status);
        EXPECT_EQ(printed, "");
        EXPECT_EQ(module_log->messages(logging::ERROR), each.rerun_errors);
        EXPECT_EQ(traced.find("IndexError") != std::string::npos, each.count == 1) << traced;
        EXPECT_EQ(changes(), 0u);
        EXPECT_NE(stored("history.json"), "");
    }
}

TEST_F(DeleteNgwsTest, AFailedStepKeepsTheStepsBeforeItAndTheReRunResumesAfterThem) {
    seed(3);
    ec2->fail("DeleteNatGateway", "DependencyViolation", "in use");
    EXPECT_EQ(execute(), 1);
    EXPECT_EQ(module_log->messages(logging::ERROR),
              Texts{"  **Error** An error occurred (DependencyViolation) when calling the "
                    "DeleteNatGateway operation: in use"});
    EXPECT_NE(traced.find("ClientError"), std::string::npos) << traced;
    EXPECT_EQ(finished(), Texts{"NgwTrafficMemento"});
    // The deletion was recorded before it was asked for, as not finished.
    EXPECT_EQ(stack(), (Texts{"NgwTrafficMemento", "NgwDeleteMemento"}));
    EXPECT_EQ(target(0), ngws[1]);
    EXPECT_EQ(target(2), ngws[2]);
    EXPECT_EQ(stored("memento.json"), local("memento.json"));

    // EC2 deletes again: the move of the first entry is not repeated.
    ec2->on("DeleteNatGateway", [this](const Json& params) {
        ec2->natGateway(params.at("NatGatewayId"))["State"] = "deleted";
        return Json{{"NatGatewayId", params.at("NatGatewayId")}};
    });
    ec2->clearJournal();
    module_log->clear();
    EXPECT_EQ(execute(), 0) << traced;
    EXPECT_EQ(stack(), stackFor(2));
    EXPECT_EQ(ec2->calls("DeleteNatGateway").size(), 2u);
    EXPECT_EQ(state(0), "deleted");
    EXPECT_EQ(state(2), "deleted");
    EXPECT_EQ(target(2), ngws[1]);
    EXPECT_EQ(module_log->messages(), Texts{});
}

TEST_F(DeleteNgwsTest, WithoutTheKeptNatGatewayNoneIsDeletedAndItsRoutesStay) {
    seed(3);
    // The kept NAT gateway is gone since the discovery: the traffic move finds
    // no NAT gateway to take the routes.
    Globals::cmdcnt = 1;
    ASSERT_EQ(execute(), 0) << traced;
    Globals::cmdcnt = -1;
    ec2->natGateway(ngws[1])["State"] = "deleted";
    // The first entry is handled; the run stops before the third.
    module_log->clear();
    EXPECT_EQ(execute(), 1);
    EXPECT_EQ(state(2), "available");
    EXPECT_EQ(target(2), ngws[2]);
    EXPECT_EQ(module_log->messages(logging::ERROR).back(),
              "  **Error** the traffic of " + ngws[2] + " is not moved: its NAT gateway stays");
    // The move that found nothing is not finished: a re-run makes it again.
    EXPECT_EQ(finished(), (Texts{"NgwTrafficMemento", "NgwDeleteMemento"}));
    EXPECT_EQ(stack(), (Texts{"NgwTrafficMemento", "NgwDeleteMemento", "NgwTrafficMemento"}));
    EXPECT_EQ(stored("memento.json"), local("memento.json"));

    // The kept NAT gateway stands again on its address: the re-run moves the
    // routes, then deletes.
    const std::string again = ec2->addNatGateway(
        subnets[1], ec2->natGateway(ngws[1])["NatGatewayAddresses"][0]["AllocationId"]);
    EXPECT_EQ(execute(), 0) << traced;
    EXPECT_EQ(target(2), again);
    EXPECT_EQ(state(2), "deleted");
    EXPECT_EQ(stack(), stackFor(2));
}

// A step that changed the VPC and then failed is recorded with what undoes
// it before its failure ends the run: a revert run right after brings the VPC
// back, with status 0.
TEST_F(DeleteNgwsTest, AStepThatFailedAfterAChangeIsUndoneByARevertRightAfter) {
    struct Case {
        const char* name;
        std::function<void(testing::FakeNatNetwork&)> refuse;
        Texts stack;  // what the failed run leaves
        std::string error;
    };
    const std::vector<Case> cases = {
        {"the second route of the move and every creation refused",
         [](testing::FakeNatNetwork& ec2) {
             auto replaced = std::make_shared<int>(0);
             const auto replace = ec2.handler("ReplaceRoute");
             ec2.on("ReplaceRoute", [replaced, replace](const Json& params) {
                 if (++*replaced == 2) {
                     throw aws::ClientError("UnauthorizedOperation", "refused", "ReplaceRoute",
                                            400);
                 }
                 return replace(params);
             });
             ec2.fail("CreateRoute", "UnauthorizedOperation", "refused");
         },
         {"NgwTrafficMemento"},
         "is not moved: its NAT gateway stays"},
        {"the deletion accepted, its end never seen",
         [](testing::FakeNatNetwork& ec2) {
             ec2.failWaiter("nat_gateway_deleted", "Max attempts exceeded");
         },
         {"NgwTrafficMemento", "NgwDeleteMemento"},
         "Max attempts exceeded"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        TearDown();
        SetUp();
        seed(3);
        const auto replace = ec2->handler("ReplaceRoute");
        const auto create = ec2->handler("CreateRoute");
        each.refuse(*ec2);
        EXPECT_EQ(execute(), 1);
        EXPECT_EQ(stack(), each.stack);
        EXPECT_NE(module_log->messages(logging::ERROR).back().find(each.error), std::string::npos)
            << module_log->messages(logging::ERROR).back();
        EXPECT_EQ(stored("memento.json"), local("memento.json"));

        ec2->on("ReplaceRoute", replace);
        ec2->on("CreateRoute", create);
        resetHistoriesForTests();
        module_log->clear();
        ASSERT_EQ(revert(), 0) << traced;
        EXPECT_EQ(module_log->messages(logging::ERROR), Texts{});
        EXPECT_EQ(stack(), Texts{});
        ASSERT_NE(standing(0), "");
        EXPECT_EQ(ec2->natGateway(standing(0)).at("NatGatewayAddresses").at(0).at("PublicIp"),
                  eips[0]);
        // Its routes on it, re-created or not.
        EXPECT_EQ(target(0), standing(0));
        EXPECT_EQ(target(3, "10.50.0.0/16"), standing(0));
        EXPECT_EQ(target(1), ngws[1]);
    }
}

// The same stop, then the same command again: the step that was not finished
// is taken again, and the run ends as one uninterrupted run would.
TEST_F(DeleteNgwsTest, AStepThatFailedAfterAChangeIsFinishedByTheNextRun) {
    for (const bool wait_failed : {false, true}) {
        SCOPED_TRACE(wait_failed ? "wait failed" : "second route refused");
        TearDown();
        SetUp();
        seed(3);
        const auto replace = ec2->handler("ReplaceRoute");
        const auto create = ec2->handler("CreateRoute");
        int replaced = 0;  // counted by the handler during the run below
        if (wait_failed) {
            ec2->failWaiter("nat_gateway_deleted", "Max attempts exceeded");
        } else {
            ec2->on("ReplaceRoute", [&replaced, replace](const Json& params) {
                if (++replaced == 2) {
                    throw aws::ClientError("UnauthorizedOperation", "refused", "ReplaceRoute", 400);
                }
                return replace(params);
            });
            ec2->fail("CreateRoute", "UnauthorizedOperation", "refused");
        }
        EXPECT_EQ(execute(), 1);
        ec2->on("ReplaceRoute", replace);
        ec2->on("CreateRoute", create);
        ec2->passWaiter("nat_gateway_deleted");

        resetHistoriesForTests();
        module_log->clear();
        ASSERT_EQ(execute(), 0) << traced;
        EXPECT_EQ(module_log->messages(logging::ERROR), Texts{});
        EXPECT_EQ(stack(), stackFor(2));
        EXPECT_EQ(local("memento.json").find("\"complete\""), std::string::npos);
        EXPECT_EQ(state(0), "deleted");
        EXPECT_EQ(state(2), "deleted");
        for (std::size_t table : {0u, 1u, 2u}) {
            EXPECT_EQ(target(table), ngws[1]) << table;
        }
        EXPECT_EQ(target(3, "10.50.0.0/16"), ngws[1]);
        EXPECT_EQ(target(3, "10.60.0.0/16"), ngws[1]);
    }
}

// A route to a NAT gateway the workflow deletes that its backups do not hold
// (made since the discovery) is moved by no step: the run refuses before its
// first change, naming the route. Backed-up routes of every kind, routes to
// the kept NAT gateway, and in a dry run the tables as they stand, move.
TEST_F(DeleteNgwsTest, ARouteNoMoveTakesOffADeletedNatGatewayIsRefusedBeforeAnyChange) {
    struct Case {
        const char* name;
        bool added_to_deleted;  // else to the kept NAT gateway
        bool recorded_before;   // by a real run stopped before its steps
        bool dry_run;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"made since the discovery, to a deleted NAT gateway", true, true, false, true},
        {"made since the discovery, to the kept one", false, true, false, false},
        {"a dry run's discovery: the tables as they stand", true, false, true, false},
        {"a dry run after the discovery", true, true, true, true},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        TearDown();
        SetUp();
        seed(3);
        ec2->addRoute(tables[0], "64:ff9b::/96", ngws[0]);  // backed up, moves
        if (each.recorded_before) {
            Globals::cmdcnt = 0;
            ASSERT_EQ(execute(), 0) << traced;
            Globals::cmdcnt = -1;
        }
        Globals::dry_run = each.dry_run;
        const std::string added = ec2->addRouteTable(kVpc);
        ec2->addRoute(added, "10.200.0.0/16", each.added_to_deleted ? ngws[2] : ngws[1]);
        ec2->clearJournal();
        module_log->clear();
        resetHistoriesForTests();

        const int status = execute();
        if (!each.refused) {
            EXPECT_EQ(status, 0) << traced;
            EXPECT_EQ(module_log->messages(logging::ERROR), Texts{});
            continue;
        }
        EXPECT_EQ(status, 1);
        EXPECT_EQ(changes(), 0u);
        EXPECT_EQ(module_log->messages(logging::ERROR),
                  Texts{"**Error** " + added + " routes 10.200.0.0/16 to " + ngws[2] +
                        ", which delete_ngws_release_eips deletes, and none of its steps moves "
                        "the route or hands it to the controller: move or remove the route "
                        "first"});
    }
}

// A damaged stack (a record no revert can undo, at its bottom) is refused
// before the first restore: nothing is undone, nothing changes.
TEST_F(DeleteNgwsTest, ARevertRefusesADamagedStackBeforeItRestoresAnything) {
    seed(3);
    ASSERT_EQ(execute(), 0) << traced;
    Json document = Json::parse(local("memento.json"));
    document.at("stack").at(0).at("attributes").at("ngw_id") = "../../nat-1";
    files::write_atomic(folder + "/memento.json", document.dump(2));
    s3->buckets()["backups"]["ngw/111122223333/vpc-1/memento.json"] = local("memento.json");
    resetHistoriesForTests();
    ec2->clearJournal();
    module_log->clear();

    EXPECT_EQ(revert(), 1);
    EXPECT_EQ(changes(), 0u);
    EXPECT_EQ(stack(), stackFor(2));
    const Texts errors = module_log->messages(logging::ERROR);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "**Error** " + folder +
                             "/memento.json: entry 0 (NgwTrafficMemento, traffic move of the NAT "
                             "gateway in " +
                             subnets[0] + " on " + eips[0] +
                             " (entry 0)) cannot be undone: ngw_id '../../nat-1' is not a safe "
                             "part of a path; nothing is changed");
}

TEST_F(DeleteNgwsTest, ARollbackRestoresTheMementosOfEveryRunNewestFirst) {
    seed(3);
    Globals::cmdcnt = 1;
    ASSERT_EQ(execute(), 0) << printed << traced;
    ASSERT_EQ(stack(), stackFor(1));

    // The deletion of the third entry asks for a rollback.
    ec2->on("DeleteNatGateway",
            [](const Json&) -> Json { throw CorvaneRollbackException("roll back"); });
    Globals::cmdcnt = -1;
    ec2->clearJournal();
    module_log->clear();
    EXPECT_EQ(execute(), 1);
    EXPECT_EQ(module_log->messages(), Texts{});
    EXPECT_EQ(traced, "");
    EXPECT_EQ(stack(), Texts{});
    EXPECT_EQ(stored("memento.json"), local("memento.json"));

    // The first NAT gateway stands again on its address, and its routes and
    // those of the third point where they pointed before.
    const std::string recreated = standing(0);
    ASSERT_NE(recreated, "");
    EXPECT_NE(recreated, ngws[0]);
    EXPECT_EQ(ec2->natGateway(recreated).at("NatGatewayAddresses").at(0).at("PublicIp"), eips[0]);
    EXPECT_EQ(target(0), recreated);
    EXPECT_EQ(target(3, "10.50.0.0/16"), recreated);
    EXPECT_EQ(target(2), ngws[2]);
    EXPECT_EQ(target(3, "10.60.0.0/16"), ngws[2]);
    EXPECT_EQ(target(1), ngws[1]);
}

TEST_F(DeleteNgwsTest, RevertRecreatesTheDeletedNatGatewaysNewestFirstAndRoutesBackToThem) {
    seed(3);
    ASSERT_EQ(execute(), 0) << printed << traced;
    // The revert takes the folder from S3, as a run on another host would.
    lib::s3::stopMirrorsForTests();
    stdfs::remove_all(base + "/ngw");
    resetHistoriesForTests();
    ec2->clearJournal();
    module_log->clear();

    ASSERT_EQ(revert(), 0) << traced;
    EXPECT_EQ(module_log->messages(), Texts{});
    EXPECT_EQ(stack(), Texts{});
    EXPECT_EQ(stored("memento.json"), local("memento.json"));
    const auto created = ec2->calls("CreateNatGateway");
    ASSERT_EQ(created.size(), 2u);
    EXPECT_EQ(created[0].params.at("SubnetId"), subnets[2]);
    EXPECT_EQ(created[1].params.at("SubnetId"), subnets[0]);
    for (std::size_t i : {0u, 2u}) {
        const std::string recreated = standing(i);
        ASSERT_NE(recreated, "") << i;
        EXPECT_EQ(created[i == 0 ? 1 : 0].params.at("AllocationId"), allocations[i]);
        EXPECT_EQ(target(i), recreated);
    }
    EXPECT_EQ(target(3, "10.50.0.0/16"), standing(0));
    EXPECT_EQ(target(3, "10.60.0.0/16"), standing(2));
    EXPECT_EQ(target(1), ngws[1]);
    // The discovery stays recorded.
    EXPECT_EQ(Json::parse(files::read_file(folder + "/history.json"))
                  .at("commands")
                  .at(0)
                  .at("ngws")
                  .size(),
              3u);

    // A second revert finds nothing to restore.
    ec2->clearJournal();
    ASSERT_EQ(revert(), 0);
    EXPECT_EQ(changes(), 0u);
    EXPECT_EQ(module_log->messages(), Texts{});
}

TEST_F(DeleteNgwsTest, ADryRunChangesNothingAndStoresNothing) {
    seed(3);
    Globals::dry_run = true;
    ASSERT_EQ(execute(), 0) << traced;
    EXPECT_EQ(changes(), 0u);
    EXPECT_EQ(s3->writeCalls(), 0u);
    EXPECT_FALSE(stdfs::exists(folder + "/history.json"));
    EXPECT_FALSE(stdfs::exists(folder + "/memento.json"));
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(state(i), "available");
    }
    // What the dry run recorded is readable within it.
    EXPECT_EQ(MementoHistory::getDeployedSpokeCount(), 0);
    EXPECT_FALSE(MementoHistory::isEmpty());
}

TEST_F(DeleteNgwsTest, CleanupOnlyLogsThatItIsNotImplemented) {
    seed(2);
    ASSERT_EQ(run([&] { Manager().cleanup(config("no_such_workflow")); }), 0);
    EXPECT_EQ(module_log->entries(),
              (std::vector<testing::LogCapture::Entry>{{logging::INFO, "Not implemented"}}));
    EXPECT_TRUE(ec2->calls().empty());
    EXPECT_EQ(managers_made, 0);
    EXPECT_TRUE(s3->calls().empty());
}

TEST_F(DeleteNgwsTest, TheSubnetLookupTakesTheFirstAvailableNatGateway) {
    const std::string empty = ec2->addSubnet(kVpc, "10.0.1.0/24", "us-east-1a");
    const std::string pending = ec2->addSubnet(kVpc, "10.0.2.0/24", "us-east-1a");
    ec2->addNatGateway(pending, ec2->addAddress("3.3.3.2"), "pending");
    ec2->addNatGateway(pending, ec2->addAddress("3.3.3.3"), "deleting");
    const std::string two = ec2->addSubnet(kVpc, "10.0.3.0/24", "us-east-1a");
    ec2->addNatGateway(two, ec2->addAddress("3.3.3.4"), "deleted");
    const std::string first = ec2->addNatGateway(two, ec2->addAddress("3.3.3.5"));
    ec2->addNatGateway(two, ec2->addAddress("3.3.3.6"));

    const std::vector<std::pair<std::string, Json>> cases{
        {empty, nullptr}, {pending, nullptr}, {two, first}};
    for (const auto& [subnet, expected] : cases) {
        SCOPED_TRACE(subnet);
        module_log->clear();
        EXPECT_EQ(Manager::get_ngw_id_by_subnet(*ec2, subnet, kVpc), expected);
        const Texts lines =
            expected.is_null() ? Texts{"  No Ngw found in vpc-1::" + subnet} : Texts{};
        EXPECT_EQ(module_log->messages(logging::INFO), lines);
    }
}

TEST_F(DeleteNgwsTest, TheRecordedListIsBroughtUpToDateByNatGatewayOnItsAddressInItsSubnet) {
    seed(3);
    Globals::cmdcnt = 0;
    ASSERT_EQ(execute(), 0) << printed << traced;
    // The first NAT gateway was re-created on its address, the second is
    // gone, and the third subnet holds one more on another address.
    ec2->natGateway(ngws[0])["State"] = "deleted";
    const std::string replacement = ec2->addNatGateway(subnets[0], allocations[0]);
    ec2->natGateway(ngws[1])["State"] = "failed";
    ec2->addNatGateway(subnets[2], ec2->addAddress("3.3.3.9"));
    ec2->clearJournal();

    const core::ConfigShaper ca(config());
    const Json updated = Manager::get_ngw_infos(*ec2, ca);
    ASSERT_EQ(updated.size(), 3u);
    EXPECT_EQ(updated[0].at("ngw_id"), replacement);
    EXPECT_EQ(updated[0].at("eip"), eips[0]);
    EXPECT_EQ(updated[1].at("ngw_id"), ngws[1]);
    EXPECT_EQ(updated[2].at("ngw_id"), ngws[2]);
    EXPECT_EQ(ec2->calls("DescribeNatGateways").size(), 3u);
    EXPECT_EQ(changes(), 0u);
    // Nothing is written back.
    EXPECT_EQ(CommandHistory::get_discovered_ngws()[0].at("ngw_id"), ngws[0]);
}

TEST_F(DeleteNgwsTest, AnEmptyRecordedListNeedsNoLookup) {
    Globals::dry_run = true;
    CommandHistory::init(folder, kVpc, "v2");
    CommandHistory::log_discover_ngw_cmd(Json::array());
    EXPECT_EQ(Manager::get_ngw_infos(*ec2, core::ConfigShaper(config())), Json::array());
    EXPECT_TRUE(ec2->calls().empty());
}

}  // namespace
}  // namespace gatewarden::commands::delete_ngws_release_eips
