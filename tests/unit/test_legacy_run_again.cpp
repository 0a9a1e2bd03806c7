// The option-driven road run again after a stop: what it records of its NAT
// gateway swap, and how a run after any stop ends where one uninterrupted
// run ends, against a controller stand-in that keeps its gateways.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "base/errors.hpp"
#include "test_legacy_fixture.hpp"

namespace {

using namespace legacy_test;

// Stops the option-driven road at a chosen request, runs it again with the same options and checks
// that the end equals that of one uninterrupted run. The controller handlers change the shared
// `records`, and the fake EC2 keeps its NAT gateways, addresses and routes, so a second run meets
// whatever the first left behind. Most stops come from a request that is carried out and then
// answered with an error; others come from a refusal. A test calls addGateways before its first
// run, and a loop calls restart() once a case has been checked. This list holds the greenfield
// options and also serves as a key for the expected end state.
const std::vector<std::string> kGreenfield = {
    "--greenfield", "--account-name",     "acct",        "--spoke-gw-name",
    "spoke-new",    "--spoke-gw-size",    "t3.small",    "--public-subnet",
    "10.0.1.0/24",  "--ha-public-subnet", "10.0.2.0/24", "--transit-gw",
    "transit-9",    "--network-domain",   "green"};

// The road against a controller that carries out what it is asked: its
// gateways come and go, take the Elastic IPs given and the VPC's default
// routes with SNAT, and it refuses what a controller refuses.
class RunAgain : public LegacyRoad {
  protected:
    // The base setup has to come first: the handlers below read members such as `gw_name` and
    // `transit_gw_name` with at(), and nothing here gives the two old records those members. A
    // record without them would make a handler throw instead of answering.
    void SetUp() override {
        LegacyRoad::SetUp();
        records["spoke-old"]["public_ip"] = "192.0.2.10";
        records["spoke-old"]["enable_nat"] = "yes";
        records["spoke-old-hagw"]["public_ip"] = "192.0.2.11";
        // This member marks a record as an HA gateway. The list handler below leaves out records
        // that have it, so the road is told of spoke-old but not of spoke-old-hagw.
        records["spoke-old-hagw"]["primary_gw_name"] = "spoke-old";
        controller->on("list_spoke_gws", [this](const Received&) {
            Json names = Json::array();
            for (const auto& [name, record] : records) {
                if (!record.contains("primary_gw_name")) {
                    names.push_back(name);
                }
            }
            return ok(names);
        });
        // A second detach is refused: the first leaves `transit_gw_name` empty, which no longer
        // equals the transit gateway asked for. Erasing the domain as well means that a later
        // summary shows one only if the gateway was associated again.
        act("detach_spoke_from_transit_gw", "spoke_gw", [](Json& gw, const Received& r) {
            if (gw.at("transit_gw_name") != r.field("transit_gw")) {
                return refused("not attached to " + r.field("transit_gw"));
            }
            gw["transit_gw_name"] = "";
            gw.erase("domain");
            return kDone;
        });
        // erase returns how many records it removed: 1 while the HA gateway exists, which counts
        // as done, and 0 on a repeat, which becomes a refusal. The record passed in as `gw` is the
        // primary's, so it stays valid while the other one goes.
        act("disable_spoke_ha", "gw_name", [this](Json& gw, const Received&) {
            return records.erase(gw.at("gw_name").get<std::string>() + "-hagw") == 1
                       ? kDone
                       : refused("HA is not enabled");
        });
        // Deletion is accepted only after both the detach and the HA removal, so a run that
        // resumes in the wrong order gets a refusal and ends in a different summary.
        act("delete_container", "gw_name", [this](Json& gw, const Received&) {
            // The name is copied out before the erase below, because erasing destroys the very
            // record that `gw` refers to.
            const std::string name = gw.at("gw_name").get<std::string>();
            if (records.contains(name + "-hagw") || gw.at("transit_gw_name") != "") {
                return refused("detach and disable HA first");
            }
            records.erase(name);
            return kDone;
        });
        // A name that is taken is refused by make, so a second run that asks again for a gateway
        // the first one made does not silently replace its record.
        controller->on("create_spoke_gw", [this](const Received& r) {
            return make(r.field("gw_name"), r, r.field("public_subnet"));
        });
        controller->on("enable_spoke_ha", [this](const Received& r) {
            if (!records.contains(r.field("gw_name"))) {
                return refused("no such gateway");
            }
            Json made = make(r.field("gw_name") + "-hagw", r, r.field("public_subnet"));
            // The link to the primary is written after make, which knows nothing of HA. If make
            // refused because the HA record is there already, this writes the same value once more
            // and changes nothing.
            records[r.field("gw_name") + "-hagw"]["primary_gw_name"] = r.field("gw_name");
            return made;
        });
        // Turning SNAT on also moves the default routes to the gateway's interface, named "eni-"
        // plus the gateway name. For spoke-old that gives eni-spoke-old, the route target the last
        // but one test looks for.
        act("enable_snat", "gateway_name", [this](Json& gw, const Received&) {
            gw["enable_nat"] = "yes";
            ec2->takeDefaultRoutes("eni-" + gw.at("gw_name").get<std::string>());
            return kDone;
        });
        // Any attachment leads to a refusal, even one to the same transit gateway, so a second run
        // has to find out that the first one already attached the spoke.
        act("attach_spoke_to_transit_gw", "spoke_gw", [](Json& gw, const Received& r) {
            if (gw.at("transit_gw_name") != "") {
                return refused("already attached");
            }
            gw["transit_gw_name"] = r.field("transit_gw");
            return kDone;
        });
        // Unlike the attachment, this can be repeated: the domain is simply overwritten, and a
        // second association with the same domain leaves the record as it was.
        act("associate_attachment_to_multi_cloud_security_domain", "attachment_name",
            [](Json& gw, const Received& r) {
                gw["domain"] = r.field("domain_name");
                return kDone;
            });
    }

    // An action on the gateway named by the form field `key`.
    void act(const std::string& action, const std::string& key,
             std::function<Json(Json&, const Received&)> change) {
        // The handler outlives this call, so `key` and `change` are captured by value. `change`
        // gets a reference into `records`, which is how an action's effect lasts into the next
        // request and the next run.
        controller->on(action, [this, key, change](const Received& r) {
            const auto found = records.find(r.field(key));
            return found == records.end() ? refused("no such gateway") : change(found->second, r);
        });
    }
    // Shared by the primary and the HA gateway. A new record starts detached and with SNAT off, so
    // that the attach and SNAT handlers have something to change. `public_ip` comes from the `eip`
    // field, which lets a summary show whether the right Elastic IP was passed on. The size is
    // fixed, so the summary says nothing about the size asked for.
    Json make(const std::string& name, const Received& r, const std::string& subnet) {
        if (records.contains(name)) {
            return refused("Gateway " + name + " already exists.");
        }
        records[name] = {{"gw_name", name},          {"account_name", r.field("account_name")},
                         {"vpc_id", "vpc-1"},        {"vpc_region", "us-east-1"},
                         {"vpc_size", "t3.small"},   {"high_perf", "no"},
                         {"gw_subnet_cidr", subnet}, {"gw_zone", "us-east-1a"},
                         {"transit_gw_name", ""},    {"public_ip", r.field("eip")},
                         {"enable_nat", "no"}};
        return kDone;
    }

    // The road run once more with the same options; the status it ends
    // with, -1 for an error that ended it.
    int stoppable(const std::vector<std::string>& options) {
        // A thrown error becomes -1, which cannot be taken for the 0 of a finished run. Without
        // the catch, a planned stop would end the test before its second run.
        try {
            return run(options);
        } catch (const std::exception&) {
            return -1;
        }
    }

    // The VPC and the controller, in a form free of the ids a run makes.
    Json summary() {
        // Temporary NAT gateways may get other ids from one run to the next, so the Name tag
        // stands in for the id. A gateway without that tag keeps its id, and the comparison then
        // relies on the id being the same.
        const auto name_of = [this](const std::string& id) {
            for (const auto& tag : ec2->natGateway(id).at("Tags")) {
                if (tag.at("Key") == "Name") {
                    return tag.at("Value").get<std::string>();
                }
            }
            return id;
        };
        Json gateways = Json::array();
        // Gateways are grouped by state in this fixed order, so two summaries can be compared as
        // plain lists. One that is still in the state "deleting" appears in none of the groups.
        for (const char* state : {"pending", "available", "failed", "deleted"}) {
            for (const auto& id : ec2->natGatewaysIn(state)) {
                gateways.push_back(
                    Json::array({name_of(id), state, ec2->natGateway(id).at("SubnetId")}));
            }
        }
        // Copied so that adding the private table does not lengthen the fixture's own list, which
        // the tests go on using.
        std::vector<std::string> all_tables = tables;
        all_tables.push_back(private_table);
        Json routes = Json::object();
        for (const auto& table_id : all_tables) {
            Json targets = Json::array();
            for (const auto& route : ec2->routeTable(table_id).at("Routes")) {
                // A NAT gateway target is written by name; otherwise the gateway id is taken, then
                // the network interface id, and an empty text if the route has none of these.
                // After SNAT is turned on, a default route therefore shows the spoke's interface.
                const auto ngw = gatewarden::get(route, "NatGatewayId");
                const Json target =
                    ngw ? Json(name_of(ngw->get<std::string>()))
                        : gatewarden::get_or(route, "GatewayId",
                                             gatewarden::get_or(route, "NetworkInterfaceId", ""));
                // The destination is read with at(), so these tables may hold only routes with an
                // IPv4 block; one to a prefix list would throw here.
                targets.push_back(Json::array({route.at("DestinationCidrBlock"), target}));
            }
            routes[table_id] = targets;
        }
        Json gws = Json::object();
        for (const auto& [name, record] : records) {
            gws[name] = record;
        }
        return {{"nat gateways", gateways},
                {"addresses", ec2->call("DescribeAddresses").at("Addresses").size()},
                {"routes", routes},
                {"gateways", gws}};
    }

    std::size_t count(const std::vector<std::string>& names, const std::string& name) const {
        return static_cast<std::size_t>(std::count(names.begin(), names.end(), name));
    }
};

// Both EC2 handlers are wrapped: each notes whether the record that should protect the change is
// on disk at the moment of the request, then passes the request on to the handler it replaced.
// Looking after the run would not show the order, since by then the files exist in any case.
TEST_F(RunAgain, TheSwapIsRecordedBeforeEachChangeItProtects) {
    addGateways(2);
    const std::string folder = backup("swap/");
    std::vector<std::string> seen;
    const auto allocate = ec2->handler("AllocateAddress");
    ec2->on("AllocateAddress", [&](const Json& params) {
        seen.push_back(gatewarden::files::exists(folder + "nat_gateways.txt") ? "list" : "none");
        return allocate(params);
    });
    const auto create = ec2->handler("CreateNatGateway");
    ec2->on("CreateNatGateway", [&](const Json& params) {
        // The number of notes so far gives the file. At the first creation `seen` holds one entry
        // and 1 / 2 + 1 is 1; at the second it holds three and 3 / 2 + 1 is 2. This works because
        // each allocation adds exactly one note before its creation adds another.
        const std::string recorded =
            folder + "temp-gw" + std::to_string(seen.size() / 2 + 1) + ".txt";
        // The existence check comes first so that an absent file yields "none" through the short
        // circuit instead of an error from reading it. The allocation id must match too: a record
        // of another address would not help a later run.
        const bool ahead = gatewarden::files::exists(recorded) &&
                           Json::parse(gatewarden::files::read_file(recorded)).at("AllocationId") ==
                               params.at("AllocationId");
        seen.push_back(ahead ? "address" : "none");
        return create(params);
    });
    ASSERT_EQ(run({}), 0) << out.str();
    EXPECT_EQ(seen, (std::vector<std::string>{"list", "address", "list", "address"}));
    // As EC2 listed them, compact; an address as AllocateAddress gave it.
    const Json listed = Json::parse(file("backups/vpc-1/swap/nat_gateways.txt"));
    ASSERT_EQ(listed.size(), 2U);
    EXPECT_EQ(listed[0].at("NatGatewayId"), ngws[0]);
    EXPECT_EQ(listed[1].at("NatGatewayAddresses")[0].at("PublicIp"), "198.51.100.2");
    EXPECT_EQ(file("backups/vpc-1/swap/nat_gateways.txt").find('\n'), std::string::npos);
    EXPECT_EQ(
        Json::parse(file("backups/vpc-1/swap/temp-gw2.txt")),
        (Json{{"PublicIp", "203.0.113.2"}, {"AllocationId", "eipalloc-12"}, {"Domain", "vpc"}}));
    // Nothing else is asked of EC2 on a first run.
    EXPECT_EQ(count(operations(), "DescribeNatGateways"), 5U);
    EXPECT_EQ(count(operations(), "DescribeAddresses"), 2U);
}

// The road stopped after EC2 or the controller carried a request out and
// before its answer came (a kill, a lost connection), then the same command
// line: the end is that of one uninterrupted run, and nothing is made twice.
TEST_F(RunAgain, RunAgainAfterAnyStopEndsAsOneUninterruptedRun) {
    struct Case {
        std::string name;
        std::vector<std::string> options;
        std::string ec2_operation;  // carried out, then the answer is lost
        // Counts from 1: with 2, the first call is answered normally and the second is carried out
        // and then breaks. Rows without an EC2 operation give 0, which is not read.
        int nth = 1;
        std::string action;  // the same for a controller action
    };
    // A row names an EC2 operation or a controller action, not both. The first row names neither,
    // so its first run finishes and the second has to find nothing left to do.
    const std::vector<Case> cases = {
        {"finished, then again", {}, "", 0, ""},
        {"first temporary gateway made", {}, "CreateNatGateway", 1, ""},
        {"second temporary gateway made", {}, "CreateNatGateway", 2, ""},
        {"first route moved", {}, "ReplaceRoute", 1, ""},
        {"first NAT gateway deleted", {}, "DeleteNatGateway", 1, ""},
        {"second NAT gateway deleted", {}, "DeleteNatGateway", 2, ""},
        {"private route deleted", {}, "DeleteRoute", 1, ""},
        {"propagation turned off", {}, "DisableVgwRoutePropagation", 1, ""},
        {"old spoke detached", {}, "", 0, "detach_spoke_from_transit_gw"},
        {"old HA gateway removed", {}, "", 0, "disable_spoke_ha"},
        {"old spoke deleted", {}, "", 0, "delete_container"},
        {"new spoke made", {}, "", 0, "create_spoke_gw"},
        {"new HA gateway made", {}, "", 0, "enable_spoke_ha"},
        {"SNAT on", {}, "", 0, "enable_snat"},
        {"attached", {}, "", 0, "attach_spoke_to_transit_gw"},
        {"greenfield: new HA gateway made", kGreenfield, "", 0, "enable_spoke_ha"},
        {"greenfield: private route deleted", kGreenfield, "DeleteRoute", 1, ""},
    };
    // The end state of one uninterrupted run for each option list, taken before any stop is tried.
    // The summary has to be read before restart(), while the state the run left is still there.
    std::map<std::vector<std::string>, Json> finished;
    for (const auto& options : {std::vector<std::string>{}, kGreenfield}) {
        addGateways(2);
        ASSERT_EQ(run(options), 0) << out.str();
        finished[options] = summary();
        restart();
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        addGateways(2);
        const auto carried_out = ec2->handler(c.ec2_operation);
        if (!c.ec2_operation.empty()) {
            // The plain handler runs before the throw, so the change stands although the road sees
            // an error. `calls` belongs to this lambda and lasts from one request to the next,
            // which is why the lambda is mutable.
            ec2->on(c.ec2_operation, [&c, carried_out, calls = 0](const Json& params) mutable {
                Json reply = carried_out(params);
                if (++calls == c.nth) {
                    throw std::runtime_error("the connection broke before the answer");
                }
                return reply;
            });
        }
        if (!c.action.empty()) {
            controller->actsThenBreaks(c.action, 502);
        }
        const int stopped = stoppable(c.options);
        // Guards the test itself: if the chosen request were not made in the first run, no stop
        // would happen, the status would be 0 and the row would prove nothing.
        EXPECT_EQ(stopped, c.ec2_operation.empty() && c.action.empty() ? 0 : -1) << out.str();
        if (!c.ec2_operation.empty()) {
            // The plain handler goes back before the second run, which is to meet an EC2 that
            // answers every request.
            ec2->on(c.ec2_operation, carried_out);
        }
        out.str("");
        ASSERT_EQ(run(c.options), 0) << out.str();
        EXPECT_EQ(summary(), finished[c.options]) << out.str();
        // Made once over both runs: the temporary NAT gateways, their
        // addresses and the spoke gateways.
        EXPECT_EQ(count(operations(), "AllocateAddress"), 2U);
        EXPECT_EQ(count(operations(), "CreateNatGateway"), 2U);
        // Two deletions over both runs, one for each old NAT gateway: asking again for a gateway
        // whose deletion went through would make it three.
        EXPECT_EQ(count(operations(), "DeleteNatGateway"), 2U);
        const auto actions = controller->actions();
        EXPECT_EQ(count(actions, "create_spoke_gw"), 1U);
        EXPECT_EQ(count(actions, "enable_spoke_ha"), 1U);
        restart();
    }
}

// The first run is stopped between allocating the address for temp-gw1 and creating the NAT
// gateway on it. `meanwhile` then changes what EC2 says of that address, and the second run has to
// choose between using it and allocating another.
TEST_F(RunAgain, AnAddressOfTheStoppedRunIsTakenAgainWhileItIsFree) {
    struct Case {
        std::string name;
        std::function<void(FakeNatNetwork&, const std::string& allocation)> meanwhile;
        std::string line;       // what the run after the stop says of the address
        std::size_t allocated;  // over both runs
    };
    const std::vector<Case> cases = {
        {"still free", [](FakeNatNetwork&, const std::string&) {},
         "Reusing Elastic IP eipalloc-10 allocated for temp-gw1 by an earlier run", 2},
        {"released by hand",
         [](FakeNatNetwork& ec2, const std::string& allocation) {
             // This replaces the plain handler altogether, so it also has to answer for the other
             // allocations, the new one among them. They get a fixed address with neither an
             // instance nor an association.
             ec2.on("DescribeAddresses", [allocation](const Json& params) -> Json {
                 if (params.at("AllocationIds")[0] == allocation) {
                     throw gatewarden::aws::ClientError("InvalidAllocationID.NotFound", "not found",
                                                        "DescribeAddresses", 400);
                 }
                 return Json{
                     {"Addresses", Json::array({{{"AllocationId", params.at("AllocationIds")[0]},
                                                 {"PublicIp", "203.0.113.9"}}})}};
             });
         },
         "Elastic IP eipalloc-10 allocated for temp-gw1 by an earlier run is released: "
         "allocating another",
         3},
        {"taken by an instance",
         [](FakeNatNetwork& ec2, const std::string& allocation) {
             const auto described = ec2.handler("DescribeAddresses");
             ec2.on("DescribeAddresses", [allocation, described](const Json& params) {
                 Json reply = described(params);
                 if (params.at("AllocationIds")[0] == allocation) {
                     // The plain reply is kept and extended for this one allocation: the address
                     // still exists, but the added members show it as in use.
                     reply["Addresses"][0]["InstanceId"] = "i-1";
                     reply["Addresses"][0]["AssociationId"] = "eipassoc-1";
                 }
                 return reply;
             });
         },
         "Elastic IP eipalloc-10 allocated for temp-gw1 by an earlier run is in use: "
         "allocating another",
         3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        addGateways(2);
        // EC2 refuses the first temporary NAT gateway: its address stays.
        const auto create = ec2->handler("CreateNatGateway");
        // The refusal comes after the address was allocated and recorded. `create` was fetched
        // beforehand, so the plain handler can be put back for the second run.
        ec2->fail("CreateNatGateway", "UnauthorizedOperation");
        EXPECT_EQ(stoppable({}), -1);
        ec2->on("CreateNatGateway", create);
        const std::string recorded =
            Json::parse(file("backups/vpc-1/swap/temp-gw1.txt")).at("AllocationId");
        c.meanwhile(*ec2, recorded);
        out.str("");
        ASSERT_EQ(run({}), 0) << out.str();
        EXPECT_NE(out.str().find(console(c.line)), std::string::npos) << out.str();
        // The stopped run allocates one address and the second run one for temp-gw2, which makes
        // 2. If the recorded address cannot be used, a replacement for temp-gw1 makes it 3.
        EXPECT_EQ(count(operations(), "AllocateAddress"), c.allocated);
        // The address it made the NAT gateway on is the one recorded now.
        const auto created = ec2->calls("CreateNatGateway");
        // The refused request counts as well: entry 0 is the stopped run's, and entries 1 and 2
        // are the second run's, so entry 1 is the one for temp-gw1.
        ASSERT_EQ(created.size(), 3U);
        EXPECT_EQ(created[1].params.at("AllocationId"),
                  Json::parse(file("backups/vpc-1/swap/temp-gw1.txt")).at("AllocationId"));
        // Holds both ways: with two allocations the NAT gateway must be on the recorded address,
        // with three it must be on a different one.
        EXPECT_EQ(c.allocated == 2, created[1].params.at("AllocationId") == recorded);
        restart();
    }
}

TEST_F(RunAgain, ARecordThatIsNoneIsRefusedBeforeAnyChange) {
    struct Case {
        std::string file;
        std::string content;
        std::string refusal;
    };
    // One well-formed entry, which the rows below repeat, cut short or alter. The texts replaced
    // in it, "nat-1" and "vpc-1", are both 5 characters long, and each replacement is made on a
    // copy.
    const std::string ngw =
        R"({"NatGatewayId": "nat-1", "SubnetId": "subnet-1", "VpcId": "vpc-1", )"
        R"("NatGatewayAddresses": [{"PublicIp": "198.51.100.1"}]})";
    const std::vector<Case> cases = {
        {"nat_gateways.txt", "[{", "is not JSON"},
        {"nat_gateways.txt", "null", "is not a list of at least two NAT gateways"},
        {"nat_gateways.txt", "[" + ngw + "]", "is not a list of at least two NAT gateways"},
        {"nat_gateways.txt", "[" + ngw + ", {\"NatGatewayId\": \"nat-2\"}]",
         "holds an entry that is no NAT gateway with an Elastic IP"},
        {"nat_gateways.txt",
         "[" + ngw + ", " + std::string(ngw).replace(ngw.find("nat-1"), 5, "../../x") + "]",
         "holds an entry that is no NAT gateway with an Elastic IP"},
        {"nat_gateways.txt",
         "[" + ngw + ", " + std::string(ngw).replace(ngw.find("vpc-1"), 5, "vpc-2") + "]",
         "names NAT gateway nat-1 of vpc-2, not of vpc-1"},
        {"temp-gw2.txt", "{}", "is not an Elastic IP with an allocation id and an address"},
        {"temp-gw1.txt", "[\"eipalloc-1\"]",
         "is not an Elastic IP with an allocation id and an address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file + ": " + c.content);
        addGateways(2);
        // A first run that stopped at its first change, its record written.
        ec2->fail("AllocateAddress", "UnauthorizedOperation");
        EXPECT_EQ(stoppable({}), -1);
        const std::string path = backup("swap/" + c.file);
        gatewarden::files::write_atomic(path, c.content);
        ec2->clearJournal();
        controller->clear();
        try {
            run({});
            ADD_FAILURE() << "the run went on";
        } catch (const gatewarden::ValueError& error) {
            EXPECT_NE(std::string(error.what()).find(path), std::string::npos) << error.what();
            EXPECT_NE(std::string(error.what()).find(c.refusal), std::string::npos) << error.what();
        }
        // The listing is the one EC2 request allowed. This holds for a bad temp-gw2.txt as well,
        // so the records of both temporary gateways are checked before the address for the first
        // is allocated.
        EXPECT_EQ(operations(), (std::vector<std::string>{"DescribeNatGateways"}));
        for (const auto& action : controller->actions()) {
            EXPECT_TRUE(action == "login" || action == "list_spoke_gws" ||
                        action == "get_gateway_info")
                << action;
        }
        restart();
    }
}

// The swap alone first, later the whole command: the second run deploys on
// the addresses the first freed and makes no NAT gateway, although EC2 no
// longer knows the deleted ones.
TEST_F(RunAgain, TheWholeRoadAfterTheSwapAloneDeploysOnTheFreedAddresses) {
    addGateways(2);
    ASSERT_EQ(run({"--replace-ngw-only"}), 0) << out.str();
    // Noted now because the second run must keep exactly these two; they are compared again at the
    // end.
    const auto temporaries = ec2->natGatewaysIn("available");
    const auto described = ec2->handler("DescribeNatGateways");
    // A request that names a deleted gateway fails as a whole, as it does once EC2 has forgotten
    // it. Listings by filter carry no ids, get an empty array here and pass through unchanged.
    ec2->on("DescribeNatGateways", [this, described](const Json& params) {
        for (const auto& id : gatewarden::get_or(params, "NatGatewayIds", Json::array())) {
            if (ec2->natGateway(id.get<std::string>()).at("State") == "deleted") {
                throw gatewarden::aws::ClientError("NatGatewayNotFound", "not found",
                                                   "DescribeNatGateways", 400);
            }
        }
        return described(params);
    });
    // Clears the journal so that the zero counts below speak of the second run alone; the first
    // one did allocate, create and delete.
    ec2->clearJournal();
    out.str("");
    ASSERT_EQ(run({}), 0) << out.str();
    for (const char* made : {"AllocateAddress", "CreateNatGateway", "DeleteNatGateway"}) {
        EXPECT_EQ(count(operations(), made), 0U) << made;
    }
    const auto lines = printed();
    for (const std::string& line :
         {console("Keeping NAT gateway " + temporaries[0] + " (temp-gw1) of an earlier run"),
          console("NAT gateway " + ngws[0] +
                  " is gone already; its Elastic IP 198.51.100.1 is taken over"),
          console("Saving EIPs ['198.51.100.1', '198.51.100.2']")}) {
        EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
    }
    // Positions are those of the action's own fields: `eip` is the eighth field of
    // create_spoke_gw, after `reuse_eip`, and the fourth of enable_spoke_ha.
    EXPECT_EQ(own_fields("create_spoke_gw")[7],
              (std::pair<std::string, std::string>{"eip", "198.51.100.1"}));
    EXPECT_EQ(own_fields("enable_spoke_ha")[3],
              (std::pair<std::string, std::string>{"eip", "198.51.100.2"}));
    EXPECT_EQ(ec2->natGatewaysIn("available"), temporaries);
    EXPECT_EQ(ec2->routeTarget(tables[1], "0.0.0.0/0"), "eni-spoke-old");
}

// Once the old gateway and its HA gateway are gone, only their backups tell
// what the new ones are made of; a controller may answer the lookup of a
// gateway it no longer has with a refusal alone.
TEST_F(RunAgain, TheOldSpokeGatewayIsPlannedFromItsBackupsOnceItIsGone) {
    addGateways(2);
    controller->actsThenBreaks("delete_container", 0);
    EXPECT_EQ(stoppable({}), -1);
    // Makes sure the deletion really took effect before the answer was lost; otherwise the second
    // run would find the gateway and not need its backups.
    ASSERT_FALSE(records.contains("spoke-old"));
    controller->clear();
    out.str("");
    ASSERT_EQ(run({}), 0) << out.str();
    const auto lines = printed();
    EXPECT_EQ(lines[1], console("Spoke gateway to detach None"));
    EXPECT_EQ(lines[3], console("Replacing spoke gateway spoke-old as an earlier run backed it up "
                                "in " +
                                backup("gw/")));
    EXPECT_EQ(count(controller->actions(), "delete_container"), 0U);
    EXPECT_EQ(own_fields("create_spoke_gw")[3],
              (std::pair<std::string, std::string>{"public_subnet", "10.0.1.0/24"}));
    EXPECT_EQ(own_fields("enable_spoke_ha")[2],
              (std::pair<std::string, std::string>{"public_subnet", "10.0.2.0/24"}));
    // make leaves a new gateway detached and without a domain, so these two values can only come
    // from the second run attaching and associating it.
    EXPECT_EQ(records.at("spoke-old").at("transit_gw_name"), "transit-old");
    EXPECT_EQ(records.at("spoke-old").at("domain"), "blue");
}

}  // namespace
