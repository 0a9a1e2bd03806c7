/*
 * Models NAT gateways, Elastic IP addresses, subnets and route tables in memory and answers EC2
 * calls from them. The constructor registers handlers under EC2 operation names. The code under
 * test reaches the state through those handlers, while a test seeds, changes and inspects the same
 * state directly through the public methods. Records are kept as Json in the shape EC2 describes,
 * so most answers are plain copies of them. A subnet and an address have to be added before a
 * public NAT gateway can use them, and new ids take their number from one shared counter. Nothing
 * happens in the background: a state changes only inside a call.
 */
#include "support/fake_nat_network.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/errors.hpp"
#include "base/value.hpp"

namespace gatewarden::testing {

namespace {

// Returns the first record whose `key` equals `id`, as a pointer into the list itself, so callers
// can modify the record in place. The pointer must not be kept across an insertion into or removal
// from that list. Each record needs the key, because at() throws when it is missing.
Json* find_by(Json& list, const char* key, const Json& id) {
    for (auto& item : list) {
        if (item.at(key) == id) {
            return &item;
        }
    }
    return nullptr;
}

// The filters of a request: "Filters", or "Filter" as DescribeNatGateways
// names them.
Json filters_of(const Json& params) {
    return get_or(params, "Filters", get_or(params, "Filter", Json::array()));
}

// The values of the filter `name` in a request, or nothing when absent.
std::optional<Json> filter_values(const Json& params, const std::string& name) {
    // The first filter of that name decides; a second one with the same name is not looked at.
    for (const auto& filter : filters_of(params)) {
        if (filter.at("Name") == name) {
            return filter.at("Values");
        }
    }
    return std::nullopt;
}

// An absent filter lets everything through, but a filter that is present with an empty list lets
// nothing through. With values ["vpc-1", "vpc-2"], "vpc-2" passes and "vpc-3" does not.
bool passes(const std::optional<Json>& values, const Json& value) {
    return !values || std::find(values->begin(), values->end(), value) != values->end();
}

// Being noreturn, it lets callers dereference a looked-up pointer right after the null check that
// calls it.
[[noreturn]] void refuse(const std::string& code, const std::string& message,
                         const std::string& operation) {
    throw aws::ClientError(code, message, operation, 400);
}

// The member a destination is given in: a prefix list, an IPv6 block or an
// IPv4 block.
const char* destination_key(const std::string& destination) {
    if (destination.rfind("pl-", 0) == 0) {
        return "DestinationPrefixListId";
    }
    return destination.find(':') != std::string::npos ? "DestinationIpv6CidrBlock"
                                                      : "DestinationCidrBlock";
}

// The destination of a route or a request: exactly one destination member.
std::pair<std::string, Json> destination_of(const Json& record, const std::string& operation) {
    // Holds the first destination met, so that a second one can be told apart and refused. The
    // member name is returned with the value because changeRoute needs both, to find the route and
    // to build a new one.
    std::optional<std::pair<std::string, Json>> found;
    for (const char* key :
         {"DestinationCidrBlock", "DestinationIpv6CidrBlock", "DestinationPrefixListId"}) {
        if (auto value = get(record, key)) {
            if (found) {
                refuse("InvalidParameterCombination", "more than one destination", operation);
            }
            found.emplace(key, *value);
        }
    }
    if (!found) {
        refuse("MissingParameter", "a destination is required", operation);
    }
    return *found;
}

// Compares the text exactly, under the one member this kind of destination is stored in. A route
// without that member yields an empty optional, which equals no value, so an IPv4 route never
// matches an IPv6 destination.
bool has_destination(const Json& route, const std::string& destination) {
    return get(route, destination_key(destination)) == Json(destination);
}

// The records of `list` named by `ids`, in that order; EC2's not-found error
// for an id it does not know.
Json pick(Json& list, const char* key, const Json& ids, const std::string& code,
          const std::string& operation) {
    // Builds copies, so a caller may add members to the result without touching the stored
    // records. The first unknown id refuses the whole request, an id given twice is returned
    // twice, and an empty id list gives an empty result.
    Json out = Json::array();
    for (const auto& id : ids) {
        const Json* record = find_by(list, key, id);
        if (!record) {
            refuse(code, id.get<std::string>() + " does not exist", operation);
        }
        out.push_back(*record);
    }
    return out;
}

}  // namespace

// The handlers capture `this` and work on the live members, so whatever a test changes later shows
// in the next answer. They must not be called after this object is gone.
FakeNatNetwork::FakeNatNetwork() {
    on("DescribeNatGateways", [this](const Json& params) { return describeNatGateways(params); });
    on("CreateNatGateway", [this](const Json& params) { return createNatGateway(params); });
    on("DeleteNatGateway", [this](const Json& params) {
        // The record stays in the list and goes straight to "deleted", with no "deleting" step
        // between. Its address is free from then on, since holds_address no longer counts it,
        // while routes that point at the gateway are left as they are.
        Json* ngw = find_by(nat_gateways_, "NatGatewayId", params.at("NatGatewayId"));
        if (!ngw) {
            refuse("NatGatewayNotFound", "NAT gateway not found", "DeleteNatGateway");
        }
        (*ngw)["State"] = "deleted";
        return Json{{"NatGatewayId", params.at("NatGatewayId")}};
    });
    on("DescribeAddresses", [this](const Json& params) {
        // Only a lookup by public IP works out who holds an address. The two answers below return
        // the stored records, to which addAddress gives no association.
        if (params.contains("PublicIps")) {
            return Json{{"Addresses", describeAddressesByIp(params.at("PublicIps"))}};
        }
        // Without ids EC2 lists every address of the account.
        if (!has_key(params, "AllocationIds")) {
            return Json{{"Addresses", addresses_}};
        }
        return Json{{"Addresses", pick(addresses_, "AllocationId", params.at("AllocationIds"),
                                       "InvalidAllocationID.NotFound", "DescribeAddresses")}};
    });
    on("DescribeSubnets", [this](const Json& params) {
        // SubnetIds is required here; filters are not read.
        return Json{{"Subnets", pick(subnets_, "SubnetId", params.at("SubnetIds"),
                                     "InvalidSubnetID.NotFound", "DescribeSubnets")}};
    });
    on("DescribeRouteTables", [this](const Json& params) {
        const auto ids = get(params, "RouteTableIds");
        // As EC2: one id it does not know refuses the whole request; a
        // filter only leaves unknown ids out.
        if (ids) {
            // The copies are dropped, as the call is made for its refusal alone. The loop below
            // selects the tables, so they come out in stored order and not in the order of the
            // ids.
            pick(route_tables_, "RouteTableId", *ids, "InvalidRouteTableID.NotFound",
                 "DescribeRouteTables");
        }
        Json out = Json::array();
        const auto vpcs = filter_values(params, "vpc-id");
        const auto named = filter_values(params, "route-table-id");
        const auto via_ngw = filter_values(params, "route.nat-gateway-id");
        for (const auto& table : route_tables_) {
            // Starts true when there is no such filter; otherwise one matching route is enough.
            // For the filter value "nat-5", the local route has no NatGatewayId, compares as null
            // and leaves this false, and a later route through nat-5 turns it true.
            bool routes_via = !via_ngw;
            for (const auto& route : table.at("Routes")) {
                routes_via = routes_via || passes(via_ngw, get_or(route, "NatGatewayId", nullptr));
            }
            if (passes(ids, table.at("RouteTableId")) && passes(named, table.at("RouteTableId")) &&
                passes(vpcs, table.at("VpcId")) && routes_via) {
                out.push_back(table);
            }
        }
        return Json{{"RouteTables", out}};
    });
    // Turning a VGW's propagation off takes its propagated routes with it.
    on("DisableVgwRoutePropagation", [this](const Json& params) {
        Json* table = find_by(route_tables_, "RouteTableId", params.at("RouteTableId"));
        if (!table) {
            refuse("InvalidRouteTableID.NotFound", "route table not found",
                   "DisableVgwRoutePropagation");
        }
        const Json& vgw = params.at("GatewayId");
        Json kept = Json::array();
        // A route is dropped only if it was propagated and also points at this VGW. A route made
        // by hand to the same VGW stays, and so do routes propagated by another one. The kept
        // routes are moved out, so the old array is unusable until it is replaced just below.
        for (auto& route : (*table)["Routes"]) {
            if (get_or(route, "Origin", nullptr) != "EnableVgwRoutePropagation" ||
                get_or(route, "GatewayId", nullptr) != vgw) {
                kept.push_back(std::move(route));
            }
        }
        (*table)["Routes"] = std::move(kept);
        // Rebuilt without the VGW. If its propagation was not on, the list ends up unchanged and
        // the call still succeeds.
        Json vgws = Json::array();
        for (const auto& entry : get_or(*table, "PropagatingVgws", Json::array())) {
            if (entry.at("GatewayId") != vgw) {
                vgws.push_back(entry);
            }
        }
        (*table)["PropagatingVgws"] = std::move(vgws);
        return Json::object();
    });
    // The three writes share changeRoute, which tells them apart by name. Capturing the bare
    // pointer is sound because it points at a string literal, which outlives the loop.
    for (const char* operation : {"CreateRoute", "ReplaceRoute", "DeleteRoute"}) {
        on(operation,
           [this, operation](const Json& params) { return changeRoute(operation, params); });
    }
    on("CreateTags", [this](const Json& params) {
        for (const auto& id : params.at("Resources")) {
            // Only route tables are searched, so the id of a subnet or NAT gateway is refused as
            // an unknown route table.
            Json* table = find_by(route_tables_, "RouteTableId", id);
            if (!table) {
                refuse("InvalidRouteTableID.NotFound", "route table not found", "CreateTags");
            }
            for (const auto& tag : params.at("Tags")) {
                (*table)["Tags"].push_back(tag);
            }
        }
        return Json::object();
    });
}

std::string FakeNatNetwork::addSubnet(const std::string& vpc, const std::string& cidr,
                                      const std::string& az) {
    // The counter is shared by all kinds of records, so numbers do not run on within one kind:
    // after "subnet-4" the next address is "eipalloc-5". Tests should use the returned id and not
    // predict it.
    const std::string id = "subnet-" + std::to_string(++counter_);
    subnets_.push_back(
        {{"SubnetId", id}, {"VpcId", vpc}, {"CidrBlock", cidr}, {"AvailabilityZone", az}});
    return id;
}

std::string FakeNatNetwork::addAddress(const std::string& public_ip) {
    const std::string id = "eipalloc-" + std::to_string(++counter_);
    addresses_.push_back({{"AllocationId", id}, {"PublicIp", public_ip}, {"Domain", "vpc"}});
    return id;
}

std::string FakeNatNetwork::addNatGateway(const std::string& subnet,
                                          const std::string& allocation_id,
                                          const std::string& state, Json tags) {
    // The subnet supplies the gateway's VpcId and the address its PublicIp, so both must exist
    // already. An unknown one raises ValueError and not an EC2 refusal, also when the call comes
    // through createNatGateway.
    const Json* subnet_record = find_by(subnets_, "SubnetId", subnet);
    const Json* address = find_by(addresses_, "AllocationId", allocation_id);
    if (!subnet_record || !address) {
        throw ValueError("unknown subnet or allocation");
    }
    const std::string id = "nat-" + std::to_string(++counter_);
    nat_gateways_.push_back(
        {{"CreateTime", create_time},
         {"NatGatewayAddresses",
          Json::array({{{"AllocationId", allocation_id},
                        {"NetworkInterfaceId", "eni-" + std::to_string(counter_)},
                        {"PrivateIp", "10.0.255." + std::to_string(counter_)},
                        {"PublicIp", address->at("PublicIp")}}})},
         {"NatGatewayId", id},
         {"State", state},
         {"SubnetId", subnet},
         {"VpcId", subnet_record->at("VpcId")},
         {"Tags", std::move(tags)},
         {"ConnectivityType", "public"}});
    return id;
}

std::string FakeNatNetwork::addPrivateNatGateway(const std::string& subnet) {
    const Json* subnet_record = find_by(subnets_, "SubnetId", subnet);
    if (!subnet_record) {
        throw ValueError("unknown subnet");
    }
    // Since the address entry has no AllocationId, code that compares allocations reads that
    // member with a null default. Using at() there would throw as soon as a private gateway is in
    // the list.
    const std::string id = "nat-" + std::to_string(++counter_);
    // As EC2 describes one: an address without PublicIp or AllocationId.
    nat_gateways_.push_back(
        {{"CreateTime", create_time},
         {"NatGatewayAddresses",
          Json::array({{{"NetworkInterfaceId", "eni-" + std::to_string(counter_)},
                        {"PrivateIp", "10.0.254." + std::to_string(counter_)}}})},
         {"NatGatewayId", id},
         {"State", "available"},
         {"SubnetId", subnet},
         {"VpcId", subnet_record->at("VpcId")},
         {"Tags", Json::array()},
         {"ConnectivityType", "private"}});
    return id;
}

std::string FakeNatNetwork::addRouteTable(const std::string& vpc, Json tags) {
    const std::string id = "rtb-" + std::to_string(++counter_);
    route_tables_.push_back({{"Associations", Json::array()},
                             {"PropagatingVgws", Json::array()},
                             {"RouteTableId", id},
                             {"Routes", Json::array({{{"DestinationCidrBlock", "10.0.0.0/16"},
                                                      {"GatewayId", "local"},
                                                      {"Origin", "CreateRouteTable"},
                                                      {"State", "active"}}})},
                             {"Tags", std::move(tags)},
                             {"VpcId", vpc},
                             {"OwnerId", "123456789012"}});
    return id;
}

void FakeNatNetwork::addRoute(const std::string& route_table, const std::string& destination,
                              const std::string& target, const std::string& target_key) {
    // `target_key` names the member that holds the target, for example "NatGatewayId" or
    // "NetworkInterfaceId". Unlike the CreateRoute handler, this does not look for an existing
    // route to the same destination. An unknown table raises KeyError.
    routeTable(route_table)["Routes"].push_back({{destination_key(destination), destination},
                                                 {target_key, target},
                                                 {"Origin", "CreateRoute"},
                                                 {"State", "active"}});
}

void FakeNatNetwork::removeRoute(const std::string& route_table, const std::string& destination) {
    Json& routes = routeTable(route_table)["Routes"];
    for (auto it = routes.begin(); it != routes.end(); ++it) {
        if (has_destination(*it, destination)) {
            // Erasing invalidates the iterator, so the loop has to end here. At most one route
            // goes, and a destination that is not there changes nothing.
            routes.erase(it);
            return;
        }
    }
}

void FakeNatNetwork::removeRouteTable(const std::string& route_table) {
    // An unknown id is ignored. Routes that takeDefaultRoutes recorded for this table may remain
    // in `taken_`; giveBackDefaultRoutes skips tables it no longer finds.
    for (auto it = route_tables_.begin(); it != route_tables_.end(); ++it) {
        if (it->at("RouteTableId") == route_table) {
            route_tables_.erase(it);
            return;
        }
    }
}

void FakeNatNetwork::holdAddressElsewhere(const std::string& allocation_id,
                                          const std::string& interface) {
    // An empty interface name releases the address. While an entry exists, describeAddressesByIp
    // reports that interface as the holder, and a NAT gateway created with the address fails.
    if (interface.empty()) {
        held_elsewhere_.erase(allocation_id);
    } else {
        held_elsewhere_[allocation_id] = interface;
    }
}

std::unique_ptr<aws::Waiter> FakeNatNetwork::get_waiter(const std::string& name) {
    // Fetched for every name, so waits scripted on the base client keep working. Only the NAT
    // gateway waiter is wrapped, to bring the stored states in line with the wait.
    auto scripted = FakeServiceClient::get_waiter(name);
    if (name != "nat_gateway_available") {
        return scripted;
    }
    // As EC2's waiter: a gateway that failed or is going away ends the wait,
    // and a pending one is available once the wait is over.
    class Available : public aws::Waiter {
      public:
        // Takes ownership of the scripted waiter but only refers to the network, which must
        // therefore outlive the waiter.
        Available(std::unique_ptr<aws::Waiter> scripted, FakeNatNetwork& network)
            : scripted_(std::move(scripted)), network_(network) {}
        void wait(const Json& params) override {
            // The scripted wait runs first: if it throws, the loop is not reached and pending
            // gateways stay pending.
            scripted_->wait(params);
            for (const auto& id : get_or(params, "NatGatewayIds", Json::array())) {
                Json* known = find_by(network_.nat_gateways_, "NatGatewayId", id);
                if (known == nullptr) {
                    continue;  // made by a test's own handler: its script stands
                }
                Json& ngw = *known;
                // An "available" gateway matches neither branch and passes. Ids are handled in
                // order, so a pending gateway listed before a failed one has already become
                // available when the error is thrown.
                const Json state = ngw.at("State");
                if (state == "pending") {
                    ngw["State"] = "available";  // what the wait waited for
                } else if (state == "failed" || state == "deleting" || state == "deleted") {
                    throw aws::WaiterError(
                        "Waiter NatGatewayAvailable failed: Waiter encountered a terminal "
                        "failure state: For expression \"NatGateways[].State\" we matched "
                        "expected path: \"" +
                        state.get<std::string>() + "\" at least once");
                }
            }
        }

      private:
        std::unique_ptr<aws::Waiter> scripted_;
        FakeNatNetwork& network_;
    };
    return std::make_unique<Available>(std::move(scripted), *this);
}

// Hands out the stored record itself, so a test can set its state directly. The reference is good
// only until a gateway is added; an unknown id raises KeyError.
Json& FakeNatNetwork::natGateway(const std::string& id) {
    Json* ngw = find_by(nat_gateways_, "NatGatewayId", id);
    if (!ngw) {
        throw KeyError(id);
    }
    return *ngw;
}

// As with natGateway, the reference goes stale once a table is added or removed.
Json& FakeNatNetwork::routeTable(const std::string& id) {
    Json* table = find_by(route_tables_, "RouteTableId", id);
    if (!table) {
        throw KeyError(id);
    }
    return *table;
}

std::string FakeNatNetwork::routeTarget(const std::string& route_table,
                                        const std::string& destination) const {
    for (const auto& table : route_tables_) {
        if (table.at("RouteTableId") != route_table) {
            continue;
        }
        for (const auto& route : table.at("Routes")) {
            if (has_destination(route, destination)) {
                // The first of these members that is present wins. A route whose target sits under
                // some other member is passed over.
                for (const char* key : {"NatGatewayId", "GatewayId", "NetworkInterfaceId"}) {
                    if (auto target = get(route, key)) {
                        return target->get<std::string>();
                    }
                }
            }
        }
    }
    // Empty for an unknown table, for a missing route and for a target of another kind alike, so a
    // caller cannot tell these cases apart.
    return "";
}

void FakeNatNetwork::takeDefaultRoutes(const std::string& interface) {
    for (auto& table : route_tables_) {
        for (auto& route : table["Routes"]) {
            // Only IPv4 default routes through a NAT gateway are taken. Calling this again records
            // nothing twice, because a taken route no longer has a NatGatewayId.
            if (get(route, "DestinationCidrBlock") == Json("0.0.0.0/0") &&
                route.contains("NatGatewayId")) {
                // The table and gateway must be noted before the route is overwritten below, as
                // giveBackDefaultRoutes has no other source for the gateway id.
                taken_[interface].emplace_back(table.at("RouteTableId").get<std::string>(),
                                               route.at("NatGatewayId").get<std::string>());
                route = {{"DestinationCidrBlock", "0.0.0.0/0"},
                         {"NetworkInterfaceId", interface},
                         {"Origin", "CreateRoute"},
                         {"State", "active"}};
            }
        }
    }
}

void FakeNatNetwork::pointNatRoutesAt(const std::string& interface) {
    for (auto& table : route_tables_) {
        for (auto& route : table["Routes"]) {
            // Covers every destination, not just the default route, and records nothing, so
            // giveBackDefaultRoutes cannot undo it. The route's other members, such as Origin and
            // State, are kept.
            if (route.contains("NatGatewayId")) {
                route.erase("NatGatewayId");
                route["NetworkInterfaceId"] = interface;
            }
        }
    }
}

void FakeNatNetwork::giveBackDefaultRoutes(const std::string& interface) {
    // Indexing creates an empty entry for an interface that took nothing; the loop then does
    // nothing and the erase at the end removes the entry again.
    for (const auto& [table_id, ngw_id] : taken_[interface]) {
        Json* table = find_by(route_tables_, "RouteTableId", table_id);
        if (!table) {
            continue;
        }
        Json& routes = (*table)["Routes"];
        for (auto it = routes.begin(); it != routes.end(); ++it) {
            // Only a default route that still points at this interface is given back. One that was
            // replaced or deleted in the meantime is left as it is.
            if (get(*it, "DestinationCidrBlock") != Json("0.0.0.0/0") ||
                get(*it, "NetworkInterfaceId") != Json(interface)) {
                continue;
            }
            // The gateway may have gone since its route was taken. If nat-3 was deleted meanwhile,
            // the route is removed instead of being pointed back at it, and the table is left
            // without that route.
            const Json* ngw = find_by(nat_gateways_, "NatGatewayId", ngw_id);
            if (ngw && ngw->at("State") == "available") {
                *it = {{"DestinationCidrBlock", "0.0.0.0/0"},
                       {"NatGatewayId", ngw_id},
                       {"Origin", "CreateRoute"},
                       {"State", "active"}};
            } else {
                routes.erase(it);
            }
            // Needed after the erase, which invalidates the iterator; each recorded entry settles
            // at most one route.
            break;
        }
    }
    // Forgets the record, so a second call for the same interface changes nothing.
    taken_.erase(interface);
}

std::vector<std::string> FakeNatNetwork::natGatewaysIn(const std::string& state) const {
    std::vector<std::string> out;
    for (const auto& ngw : nat_gateways_) {
        if (ngw.at("State") == state) {
            out.push_back(ngw.at("NatGatewayId").get<std::string>());
        }
    }
    return out;
}

Json FakeNatNetwork::describeNatGateways(const Json& params) const {
    const auto ids = get(params, "NatGatewayIds");
    const auto vpcs = filter_values(params, "vpc-id");
    const auto states = filter_values(params, "state");
    const auto subnets = filter_values(params, "subnet-id");
    const auto named = filter_values(params, "nat-gateway-id");
    Json out = Json::array();
    for (const auto& ngw : nat_gateways_) {
        // The ids and the filters all have to match. An unknown id is merely left out here,
        // whereas DescribeRouteTables refuses the whole request for it.
        if (!passes(ids, ngw.at("NatGatewayId")) || !passes(named, ngw.at("NatGatewayId")) ||
            !passes(vpcs, ngw.at("VpcId")) || !passes(states, ngw.at("State")) ||
            !passes(subnets, ngw.at("SubnetId"))) {
            continue;
        }
        // Each "tag:" filter must be met by at least one tag of the gateway. Other filters are
        // skipped in this loop, the supported ones having been applied above.
        bool tagged = true;
        for (const auto& filter : filters_of(params)) {
            const std::string name = filter.at("Name").get<std::string>();
            if (name.rfind("tag:", 0) != 0) {
                continue;
            }
            bool found = false;
            for (const auto& tag : ngw.at("Tags")) {
                // substr(4) cuts off "tag:", so "tag:Name" is compared with the key "Name". Key
                // and value have to match in the same tag.
                found = found || (tag.at("Key") == name.substr(4) &&
                                  passes(filter.at("Values"), tag.at("Value")));
            }
            tagged = tagged && found;
        }
        if (tagged) {
            out.push_back(ngw);
        }
    }
    // Refused only if ids were given and nothing is left. Asking for nat-3 and an unknown nat-9
    // returns nat-3 alone, while a request with only filters may return an empty list.
    if (ids && out.empty()) {
        refuse("NatGatewayNotFound", "NAT gateway not found", "DescribeNatGateways");
    }
    return Json{{"NatGateways", out}};
}

namespace {

// Whether a NAT gateway in this state holds its address: a failed or deleted
// one holds none.
bool holds_address(const Json& ngw) {
    // Any other state counts as holding, "pending" and "deleting" included.
    const Json& state = ngw.at("State");
    return state != "deleted" && state != "failed";
}

}  // namespace

Json FakeNatNetwork::describeAddressesByIp(const Json& public_ips) {
    // pick returns copies, so the holder is worked out afresh for each request and never stored
    // with the address.
    Json out =
        pick(addresses_, "PublicIp", public_ips, "InvalidAddress.NotFound", "DescribeAddresses");
    for (auto& address : out) {
        for (const auto& ngw : nat_gateways_) {
            const Json& held = ngw.at("NatGatewayAddresses").at(0);
            // The state is checked first because a gateway that createNatGateway marked as failed
            // still lists its AllocationId but has no NetworkInterfaceId or PrivateIp; reading
            // those would throw.
            if (holds_address(ngw) &&
                get_or(held, "AllocationId", nullptr) == address.at("AllocationId")) {
                address["AssociationId"] =
                    "eipassoc-" + held.at("NetworkInterfaceId").get<std::string>();
                address["NetworkInterfaceId"] = held.at("NetworkInterfaceId");
                address["PrivateIpAddress"] = held.at("PrivateIp");
            }
        }
        const std::string allocation = address.at("AllocationId").get<std::string>();
        // Runs after the gateways, so a holder set by holdAddressElsewhere replaces the
        // association and interface found above. For "eipalloc-2" the association becomes
        // "eipassoc-eipalloc-2".
        if (held_elsewhere_.count(allocation) > 0) {
            address["AssociationId"] = "eipassoc-" + allocation;
            address["NetworkInterfaceId"] = held_elsewhere_.at(allocation);
        }
    }
    return out;
}

Json FakeNatNetwork::createNatGateway(const Json& params) {
    Json tags = Json::array();
    // The request groups its tags into specifications; they are flattened into the single list a
    // gateway record carries.
    for (const auto& tagging : get_or(params, aws::creation_tagging_member(), Json::array())) {
        for (const auto& tag : tagging.at("Tags")) {
            tags.push_back(tag);
        }
    }
    const std::string allocation = params.at("AllocationId").get<std::string>();
    // Has to be settled before the new gateway is added, or that gateway would count as the holder
    // of its own address.
    bool associated = held_elsewhere_.count(allocation) > 0;
    for (const auto& ngw : nat_gateways_) {
        associated =
            associated || (holds_address(ngw) && get_or(ngw.at("NatGatewayAddresses").at(0),
                                                        "AllocationId", nullptr) == allocation);
    }
    const std::string id =
        addNatGateway(params.at("SubnetId").get<std::string>(), allocation, "available", tags);
    // Copied before the failure is written, so the reply looks the same whether or not the address
    // was taken. The caller learns of the failure only by describing the gateway or waiting for
    // it.
    Json reply = natGateway(id);
    if (associated) {
        // EC2 takes the request and the gateway fails: it holds no address.
        Json& failed = natGateway(id);
        failed["State"] = "failed";
        failed["FailureCode"] = "Resource.AlreadyAssociated";
        failed["FailureMessage"] = "Elastic IP address [" + allocation + "] is already associated";
        // Replaces the whole entry, leaving only the allocation the request asked for, without
        // interface or IP addresses.
        failed["NatGatewayAddresses"] = Json::array({Json{{"AllocationId", allocation}}});
    }
    // Only the reply says "pending"; the stored gateway is already "available" or "failed". A wait
    // after a successful create therefore passes at once, unless the scripted waiter throws, and
    // one after a failed create raises WaiterError.
    reply["State"] = "pending";
    return Json{{"NatGateway", reply}};
}

Json FakeNatNetwork::changeRoute(const std::string& operation, const Json& params) {
    Json* table = find_by(route_tables_, "RouteTableId", params.at("RouteTableId"));
    if (!table) {
        refuse("InvalidRouteTableID.NotFound", "The routeTable ID does not exist", operation);
    }
    Json& routes = (*table)["Routes"];
    // Read only after the table is found, so a request with both an unknown table and a bad
    // destination is refused for the table.
    const auto [key, destination] = destination_of(params, operation);
    const std::string text = destination.get<std::string>();
    // Matches the same member and the exact text, so two spellings of one CIDR block count as
    // different routes.
    auto it = std::find_if(routes.begin(), routes.end(),
                           [&](const Json& route) { return get(route, key) == destination; });
    // A lambda, so NatGatewayId is read only when a route is actually written. DeleteRoute never
    // calls it and need not carry that member.
    const auto route = [&] {
        return Json{{key, destination},
                    {"NatGatewayId", params.at("NatGatewayId")},
                    {"Origin", "CreateRoute"},
                    {"State", "active"}};
    };
    if (operation == "CreateRoute") {
        if (it != routes.end()) {
            refuse("RouteAlreadyExists", "The route identified by " + text + " already exists.",
                   operation);
        }
        routes.push_back(route());
        return Json{{"Return", true}};
    }
    // From here on the route must exist; the error for a missing one depends on the operation.
    if (it == routes.end()) {
        if (operation == "ReplaceRoute") {
            // EC2's own answer to a ReplaceRoute of a missing route.
            refuse("InvalidParameterValue",
                   "There is no route defined for '" + text +
                       "' in the route table. Use CreateRoute instead.",
                   operation);
        }
        refuse("InvalidRoute.NotFound", "no route with destination-cidr-block " + text, operation);
    }
    // A replacement, in the other branch, swaps the whole record: no member of the old route
    // survives, and its Origin becomes "CreateRoute".
    if (operation == "DeleteRoute") {
        // A route a VGW propagates goes only with its propagation.
        if (get_or(*it, "Origin", nullptr) == "EnableVgwRoutePropagation") {
            refuse("InvalidParameterValue",
                   "cannot delete the propagated route " + text + ": turn its propagation off",
                   operation);
        }
        routes.erase(it);
    } else {
        *it = route();
    }
    return Json::object();
}

}  // namespace gatewarden::testing
