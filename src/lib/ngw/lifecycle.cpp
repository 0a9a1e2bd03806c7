// Creation, waits and deletion of NAT gateways, with the guard every deletion
// passes first: a NAT gateway that route tables still send traffic to is not
// deleted. Also the clean-up command that deletes all of a VPC's.
#include <functional>

#include "base/errors.hpp"
#include "base/pytext.hpp"
#include "core/Globals.hpp"
#include "lib/ngw.hpp"
#include "lib/ngw/internal.hpp"

namespace gatewarden::lib::ngw {

using core::Globals;
using namespace detail;

// ---------------------------------------------------------------------------
// The deletion guard

Json routes_to_ngw(aws::ServiceClient& ec2_client, const std::string& ngw_id) {
    // The filter selects tables, not routes: a table with one matching route comes back whole,
    // with its other routes too, so the loop below checks each route again.
    const Json reply =
        ec2_client.call("describe_route_tables",
                        Json{{"Filters", Json::array({filter("route.nat-gateway-id", ngw_id)})}});
    Json routes = Json::array();
    for (const auto& table : at(reply, "RouteTables")) {
        for (const auto& route : at(table, "Routes")) {
            // A route to another kind of target has no NatGatewayId; it reads as null, which never
            // equals the id, and is passed over.
            if (get_or(route, "NatGatewayId", nullptr) != ngw_id) {
                continue;
            }
            Json destination = nullptr;
            // The first of the three members present names the destination. A route with none of
            // them is still listed, with a null destination, so it still blocks the deletion.
            for (const char* key :
                 {"DestinationCidrBlock", "DestinationIpv6CidrBlock", "DestinationPrefixListId"}) {
                if (auto value = get(route, key)) {
                    destination = *value;
                    break;
                }
            }
            routes.push_back(
                Json{{"RouteTableId", at(table, "RouteTableId")}, {"Destination", destination}});
        }
    }
    return routes;
}

// The message carries only the id. The routes themselves are in the log, because
// delete_nat_gateway calls report_routes_to_ngw before it throws this.
NgwStillRouted::NgwStillRouted(const std::string& ngw_id)
    : Error(ngw_id + " is not deleted: route tables still send traffic to it") {}

// Only logs, one line per route; whether the deletion goes on is for the caller to decide. An
// empty list logs nothing.
void report_routes_to_ngw(const std::string& ngw_id, const Json& routes) {
    for (const auto& route : routes) {
        const std::string line = "  route " + py_str(at(route, "Destination")) + " in " +
                                 py_str(at(route, "RouteTableId")) + " still goes to " + ngw_id;
        if (Globals::dry_run) {
            log().info(line + " (dry run: nothing is deleted)");
        } else {
            log().error("  **Error**" + line.substr(1) + ": " + ngw_id + " is not deleted");
        }
    }
}

// ---------------------------------------------------------------------------
// Creation, waits and deletion

Json create_nat_gateway(aws::ServiceClient& client, const std::string& subnetid,
                        const std::string& allocationid, const Json& tags) {
    log().info("- Create NAT gateway");
    // Stands before the dry-run return, so a dry run looks the allocation up as well. The address
    // itself is used only in the log line below.
    const Json addresses =
        client.call("describe_addresses", Json{{"AllocationIds", Json::array({allocationid})}});
    const Json public_ip = at(at(at(addresses, "Addresses"), 0), "PublicIp");
    if (Globals::dry_run) {
        // A dry run has no gateway to describe: callers get null here and must not read an id from
        // it.
        return nullptr;
    }
    Json request = {{"SubnetId", subnetid}, {"AllocationId", allocationid}};
    if (!tags.empty()) {
        aws::tag_on_creation(request, "natgateway", tags);
    }
    const Json reply = client.call("create_nat_gateway", request);
    // A copy, as it is returned after the reply is gone. It shows the gateway as the creation
    // reply did; the wait below does not refresh its state.
    const Json ngw = at(reply, "NatGateway");
    const Json& ngw_id = at(ngw, "NatGatewayId");
    log().info("  Create NAT gateway " + py_str(ngw_id) + " using " + allocationid + " with IP " +
               py_str(public_ip));
    wait_for_nat_gateway_availability(client, Json::array({ngw_id}));
    return ngw;
}

// A failed or timed-out wait is logged and goes no further, so a normal return does not prove that
// the gateways are available. create_nat_gateway returns its description in that case too.
void wait_for_nat_gateway_availability(aws::ServiceClient& ec2_client, const Json& ngwIds) {
    try {
        ec2_client.get_waiter("nat_gateway_available")->wait(Json{{"NatGatewayIds", ngwIds}});
    } catch (const std::exception& error) {
        log().error(std::string("  ") + error.what());
        print_exception(error);
    }
}

namespace {

// Deletes one NAT gateway and waits until EC2 reports it deleted; `accepted`
// runs once EC2 has taken the deletion, before the wait.
void delete_and_wait(aws::ServiceClient& ec2_client, const std::string& ngw_id,
                     const std::function<void()>& accepted = {}) {
    ec2_client.call("delete_nat_gateway", Json{{"NatGatewayId", ngw_id}});
    // An empty std::function throws when called, hence the test. If the delete request throws, the
    // callback has not run; if the wait throws, it already has.
    if (accepted) {
        accepted();
    }
    ec2_client.get_waiter("nat_gateway_deleted")
        ->wait(Json{{"NatGatewayIds", Json::array({ngw_id})}});
}

}  // namespace

void delete_nat_gateway(aws::ServiceClient& ec2_client, const std::string& ngw_id,
                        const Json& publicIp, const std::function<void()>& accepted) {
    log().info("- Delete NAT gateway " + ngw_id + " with " + py_str(publicIp));
    const Json routes = routes_to_ngw(ec2_client, ngw_id);
    report_routes_to_ngw(ngw_id, routes);
    // A dry run ends here even when routes were found: they are reported, but NgwStillRouted is
    // not thrown and the callback does not run.
    if (Globals::dry_run) {
        return;
    }
    if (!routes.empty()) {
        throw NgwStillRouted(ngw_id);
    }
    delete_and_wait(ec2_client, ngw_id, accepted);
}

// Works on what get_existing_ngws returns: the available, public gateways of the VPC, narrowed by
// the tag when one is given. Others are left alone.
void delete_all_ngws(aws::ServiceClient& ec2_client, const Json& ngw_tag, const std::string& vpc) {
    std::vector<std::string> ids;
    for (const auto& ngw : get_existing_ngws(ec2_client, ngw_tag, vpc)) {
        ids.push_back(id_text(at(ngw, "NatGatewayId"), "NatGatewayId"));
    }
    // All of them are checked before the first goes: a clean-up run before
    // the routes were taken over must not cut some subnets off.
    bool routed = false;
    // Does not stop at the first gateway with routes, so one run reports every route that has to
    // move.
    for (const auto& id : ids) {
        const Json routes = routes_to_ngw(ec2_client, id);
        report_routes_to_ngw(id, routes);
        routed = routed || !routes.empty();
    }
    // One routed gateway holds back all of them: with nat-1 free and nat-2 routed, neither is
    // deleted. A dry run goes on to name each gateway below.
    if (routed && !Globals::dry_run) {
        log().error("  **Error** no NAT gateway is deleted: move the routes above first");
        return;
    }
    for (const auto& id : ids) {
        log().info("- Delete NAT gateway " + id);
        if (!Globals::dry_run) {
            // Skips delete_nat_gateway, whose route check was done above for the whole list. Each
            // deletion is waited for before the next starts, and an exception leaves the remaining
            // gateways in place.
            delete_and_wait(ec2_client, id);
        }
    }
}

CleanupNgwCmd::CleanupNgwCmd(std::shared_ptr<aws::ServiceClient> client, Json tag, std::string vpc,
                             std::string region_name)
    : ec2_client(std::move(client)),
      ngw_tag(std::move(tag)),
      vpc_id(std::move(vpc)),
      region(std::move(region_name)) {}

Json CleanupNgwCmd::execute() {
    delete_all_ngws(*ec2_client, ngw_tag, vpc_id);
    return nullptr;
}

}  // namespace gatewarden::lib::ngw
