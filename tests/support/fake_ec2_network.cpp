/*
 * Keeps a small EC2 network in memory and answers route table, subnet and endpoint operations from
 * it. The constructor installs handlers on the client; from then on a client call runs the
 * matching member here, which reads or changes the shared state and returns a reply or throws a
 * ClientError. Several setup helpers go through the same members as requests, so they meet the
 * same refusals. A VPC must be added before its route tables. Learned routes and prefix lists are
 * kept beside the tables and copied into them as routes when propagation or an endpoint calls for
 * it.
 */
#include "support/fake_ec2_network.hpp"

#include <algorithm>
#include <cstdio>

#include "base/errors.hpp"

namespace gatewarden::testing {

namespace {

// Refusals carry status 400, the request's own fault; the scripted lookup failure in
// describeSubnets builds its error directly to carry 500 instead.
aws::ClientError refusal(const std::string& code, const std::string& message,
                         const std::string& operation) {
    return aws::ClientError(code, message, operation, 400);
}

// The VPC id of a "vpc-id" filter, or nothing when the request has none.
std::optional<std::string> vpcFilter(const Json& params) {
    for (const auto& filter : get_or(params, "Filters", Json::array())) {
        if (filter.value("Name", "") == "vpc-id") {
            // The filter's first value decides; further values are not looked at.
            return filter.at("Values").at(0).get<std::string>();
        }
    }
    return std::nullopt;
}

// Whether a table passes the request's "route-table-id" filter, when it has
// one: an id the filter names that EC2 does not know is left out, no error.
bool passesTableFilter(const Json& params, const Json& table) {
    for (const auto& filter : get_or(params, "Filters", Json::array())) {
        if (filter.value("Name", "") == "route-table-id") {
            const Json& values = filter.at("Values");
            // The filter's values are alternatives: with "rtb-1" and "rtb-9" named and just
            // "rtb-1" present, that one table passes and nothing is refused. Asking through
            // RouteTableIds is the strict way, see describeRouteTables.
            return std::find(values.begin(), values.end(), table.at("RouteTableId")) !=
                   values.end();
        }
    }
    return true;
}

}  // namespace

// The handlers hold a pointer to this object, so it must stay at the same address for as long as
// the client may be called. A later on() for one of these operations replaces the handler set
// here; to add behaviour around it, fetch it with handler() first and call it from the new one.
FakeEc2Network::FakeEc2Network(FakeServiceClient& client) : client_(client) {
    client_.on("DescribeRouteTables", [this](const Json& p) { return describeRouteTables(p); });
    client_.on("DescribeSubnets", [this](const Json& p) { return describeSubnets(p); });
    // The request's parameters are ignored: the reply lists the endpoints of the whole network,
    // whatever ids or filters were given.
    client_.on("DescribeVpcEndpoints", [this](const Json&) {
        return Json{{"VpcEndpoints", endpoints_}};
    });
    client_.on("CreateRouteTable", [this](const Json& p) { return createRouteTable(p); });
    client_.on("CreateRoute", [this](const Json& p) { return createRoute(p); });
    client_.on("AssociateRouteTable", [this](const Json& p) { return associateRouteTable(p); });
    client_.on("ReplaceRouteTableAssociation",
               [this](const Json& p) { return replaceRouteTableAssociation(p); });
    client_.on("DisassociateRouteTable",
               [this](const Json& p) { return disassociateRouteTable(p); });
    client_.on("DeleteRouteTable", [this](const Json& p) { return deleteRouteTable(p); });
    client_.on("ReplaceRoute", [this](const Json& p) { return replaceRoute(p); });
    client_.on("DeleteRoute", [this](const Json& p) { return deleteRoute(p); });
    client_.on("CreateTags", [this](const Json& p) { return createTags(p); });
    client_.on("ModifyVpcEndpoint", [this](const Json& p) { return modifyVpcEndpoint(p); });
    client_.on("EnableVgwRoutePropagation",
               [this](const Json& p) { return vgwPropagation(p, true); });
    client_.on("DisableVgwRoutePropagation",
               [this](const Json& p) { return vgwPropagation(p, false); });
}

std::string FakeEc2Network::newId(const std::string& prefix) {
    char digits[16];
    // One counter serves all prefixes, so a number is not shared between a table and an
    // association. It is written as eight hex digits: 26 gives "rtb-0000001a" for the prefix
    // "rtb".
    std::snprintf(digits, sizeof digits, "%08x", next_id_++);
    return prefix + "-" + digits;
}

void FakeEc2Network::addVpc(const std::string& vpcId, const std::string& cidr) {
    // Adding the VPC again replaces its block, but tables already made keep the local route they
    // were given.
    vpcs_[vpcId] = cidr;
}

void FakeEc2Network::addSubnet(const std::string& subnetId, const std::string& vpcId,
                               const std::string& cidr, const std::string& az) {
    subnets_.push_back(
        {{"SubnetId", subnetId}, {"VpcId", vpcId}, {"CidrBlock", cidr}, {"AvailabilityZone", az}});
}

void FakeEc2Network::addRouteTable(const std::string& rtbId, const std::string& vpcId, Json tags,
                                   bool main) {
    // The local route covers the VPC's whole block, so the lookup needs the VPC to be known and
    // throws otherwise. Because the route sits in the table like the others, createRoute refuses a
    // second route for exactly that block.
    Json local = {{"DestinationCidrBlock", vpcs_.at(vpcId)},
                  {"GatewayId", "local"},
                  {"Origin", "CreateRouteTable"},
                  {"State", "active"}};
    Json table = {{"RouteTableId", rtbId},
                  {"VpcId", vpcId},
                  {"Tags", std::move(tags)},
                  {"Routes", Json::array({local})},
                  {"Associations", Json::array()}};
    if (main) {
        // The main association names no subnet. servingRouteTable falls back on it for subnets
        // without their own, and it keeps deleteRouteTable from removing the table.
        table["Associations"].push_back({{"Main", true},
                                         {"RouteTableAssociationId", newId("rtbassoc")},
                                         {"RouteTableId", rtbId},
                                         {"AssociationState", {{"State", "associated"}}}});
    }
    tables_.push_back(std::move(table));
}

void FakeEc2Network::addRoute(const std::string& rtbId, Json route) {
    // Defaults fill in just what the caller left out, so a test can seed a route with another
    // state or origin. The route skips createRoute's checks on destination and target.
    if (!route.contains("Origin")) {
        route["Origin"] = "CreateRoute";
    }
    if (!route.contains("State")) {
        route["State"] = "active";
    }
    table(rtbId, "CreateRoute")["Routes"].push_back(std::move(route));
}

std::string FakeEc2Network::associate(const std::string& rtbId, const std::string& subnetId) {
    // Goes through the request's own path, so a subnet that already has a table is refused here
    // too and must be moved with a replacement instead.
    return associateRouteTable({{"RouteTableId", rtbId}, {"SubnetId", subnetId}})
        .at("AssociationId")
        .get<std::string>();
}

std::string FakeEc2Network::associateGateway(const std::string& rtbId,
                                             const std::string& gatewayId) {
    return associateRouteTable({{"RouteTableId", rtbId}, {"GatewayId", gatewayId}})
        .at("AssociationId")
        .get<std::string>();
}

void FakeEc2Network::addLearnedRoute(const std::string& vgwId, const std::string& cidr) {
    // The block is remembered for tables that start propagating later; the loop below gives it at
    // once to tables that already propagate from this gateway.
    learned_[vgwId].push_back(cidr);
    for (auto& candidate : tables_) {
        for (const auto& vgw : get_or(candidate, "PropagatingVgws", Json::array())) {
            if (vgw.at("GatewayId") == vgwId) {
                candidate["Routes"].push_back({{"DestinationCidrBlock", cidr},
                                               {"GatewayId", vgwId},
                                               {"Origin", "EnableVgwRoutePropagation"},
                                               {"State", "active"}});
            }
        }
    }
}

void FakeEc2Network::propagate(const std::string& rtbId, const std::string& vgwId) {
    vgwPropagation({{"GatewayId", vgwId}, {"RouteTableId", rtbId}}, true);
}

// Enabling and disabling share one path: the gateway and its propagated routes are first taken
// out, and enabling then puts them back from the learned blocks. Enabling twice therefore leaves
// one entry and one set of routes, and disabling a gateway that was not propagating changes
// nothing.
Json FakeEc2Network::vgwPropagation(const Json& params, bool enable) {
    const std::string operation =
        enable ? "EnableVgwRoutePropagation" : "DisableVgwRoutePropagation";
    Json& target = table(params.at("RouteTableId"), operation);
    const std::string vgwId = params.at("GatewayId");
    // Gateways are not registered anywhere in this network, so the prefix of the id is what
    // decides whether one exists. The refusal comes before the table is touched.
    if (vgwId.rfind("vgw-", 0) != 0) {
        throw refusal("InvalidVpnGatewayID.NotFound",
                      "The virtual private gateway ID '" + vgwId + "' does not exist", operation);
    }
    Json vgws = Json::array();
    for (const auto& vgw : get_or(target, "PropagatingVgws", Json::array())) {
        if (vgw.at("GatewayId") != vgwId) {
            vgws.push_back(vgw);
        }
    }
    Json routes = Json::array();
    for (auto& route : target["Routes"]) {
        // Both conditions must hold for a route to go: a static route through the same gateway has
        // another origin and stays, and so does a route propagated from another gateway.
        if (route.value("Origin", "") != "EnableVgwRoutePropagation" ||
            route.value("GatewayId", "") != vgwId) {
            routes.push_back(std::move(route));
        }
    }
    if (enable) {
        vgws.push_back({{"GatewayId", vgwId}});
        for (const auto& cidr : learned_[vgwId]) {
            // A static route of the same block is preferred: it stands alone.
            const bool held = std::any_of(routes.begin(), routes.end(), [&](const Json& r) {
                return r.value("DestinationCidrBlock", "") == cidr;
            });
            if (!held) {
                routes.push_back({{"DestinationCidrBlock", cidr},
                                  {"GatewayId", vgwId},
                                  {"Origin", "EnableVgwRoutePropagation"},
                                  {"State", "active"}});
            }
        }
    }
    // The kept routes were moved out of the old array above, so the table is not whole again until
    // both members are put back.
    target["PropagatingVgws"] = std::move(vgws);
    target["Routes"] = std::move(routes);
    return Json::object();
}

void FakeEc2Network::addEndpoint(Json endpoint) {
    endpoints_.push_back(std::move(endpoint));
}

void FakeEc2Network::addGatewayEndpoint(const std::string& endpointId, const std::string& vpcId,
                                        const std::string& prefixListId,
                                        const std::vector<std::string>& rtbIds) {
    // Must be set before modifyVpcEndpoint runs, which reads the prefix list from here. The entry
    // also marks the id as a gateway endpoint for createRoute, which refuses it as a route target.
    prefixLists_[endpointId] = prefixListId;
    endpoints_.push_back({{"VpcEndpointId", endpointId},
                          {"VpcEndpointType", "Gateway"},
                          {"VpcId", vpcId},
                          {"ServiceName", "com.amazonaws.us-east-1.s3"},
                          {"RouteTableIds", Json::array()}});
    Json add = Json::array();
    for (const auto& rtbId : rtbIds) {
        add.push_back(rtbId);
    }
    modifyVpcEndpoint({{"VpcEndpointId", endpointId}, {"AddRouteTableIds", add}});
}

std::vector<std::string> FakeEc2Network::endpointRouteTables(const std::string& endpointId) const {
    for (const auto& candidate : endpoints_) {
        if (candidate.at("VpcEndpointId") == endpointId) {
            return candidate.at("RouteTableIds").get<std::vector<std::string>>();
        }
    }
    throw Error("no endpoint " + endpointId);
}

// Returns a reference into the endpoint list, good until an endpoint is added. An unknown id is
// refused under the name of the operation that asked.
Json& FakeEc2Network::endpoint(const std::string& endpointId, const std::string& operation) {
    for (auto& candidate : endpoints_) {
        if (candidate.at("VpcEndpointId") == endpointId) {
            return candidate;
        }
    }
    throw refusal("InvalidVpcEndpointId.NotFound",
                  "The Vpc Endpoint Id '" + endpointId + "' does not exist", operation);
}

// EC2 keeps a gateway endpoint's route in every table the endpoint lists.
Json FakeEc2Network::modifyVpcEndpoint(const Json& params) {
    const std::string operation = "ModifyVpcEndpoint";
    Json& found = endpoint(params.at("VpcEndpointId"), operation);
    const std::string endpointId = found.at("VpcEndpointId");
    // The rest relies on a prefix list, which addGatewayEndpoint records. Other endpoint types,
    // such as those given to addEndpoint, are turned away before the lookup.
    if (found.value("VpcEndpointType", "") != "Gateway") {
        throw refusal("InvalidParameter", "route tables can only be given to a gateway endpoint",
                      operation);
    }
    const std::string& prefixList = prefixLists_.at(endpointId);
    Json& listed = found["RouteTableIds"];
    for (const auto& id : get_or(params, "AddRouteTableIds", Json::array())) {
        // The table is looked up before the duplicate check, so an unknown id is refused first. A
        // table already listed is then skipped, which keeps it at one route for this endpoint.
        Json& routes = table(id, operation)["Routes"];
        if (std::find(listed.begin(), listed.end(), id) != listed.end()) {
            continue;
        }
        listed.push_back(id);
        routes.push_back({{"DestinationPrefixListId", prefixList},
                          {"GatewayId", endpointId},
                          {"Origin", "CreateRoute"},
                          {"State", "active"}});
    }
    // Removals run after additions, and ids take effect one by one: a refused id ends the call
    // with the earlier ones already applied.
    for (const auto& id : get_or(params, "RemoveRouteTableIds", Json::array())) {
        auto at = std::find(listed.begin(), listed.end(), id);
        if (at == listed.end()) {
            throw refusal("InvalidRouteTableId.NotFound",
                          "route table " + id.get<std::string>() + " is not one of " + endpointId,
                          operation);
        }
        listed.erase(at);
        // The table may be gone by now, since deleteRouteTable leaves endpoint lists alone. Its id
        // then just leaves the list. The const_cast is sound because this member may change the
        // tables; findTable is const so that the reading members can share it.
        if (Json* held = const_cast<Json*>(findTable(id))) {
            Json& routes = (*held)["Routes"];
            for (std::size_t i = 0; i < routes.size(); ++i) {
                if (routes[i].value("GatewayId", "") == endpointId) {
                    routes.erase(i);
                    // Erasing shifts the later indices, and the additions above put in one route
                    // per table, so the search stops at the first.
                    break;
                }
            }
        }
    }
    return {{"Return", true}};
}

// Returns null for an unknown id and leaves the response to the caller: a ClientError for
// requests, a plain Error for a test's question, or nothing. The pointer goes into the table list,
// so adding or deleting a table can invalidate it.
const Json* FakeEc2Network::findTable(const std::string& rtbId) const {
    for (const auto& candidate : tables_) {
        if (candidate.at("RouteTableId") == rtbId) {
            return &candidate;
        }
    }
    return nullptr;
}

Json& FakeEc2Network::table(const std::string& rtbId, const std::string& operation) {
    if (const Json* found = findTable(rtbId)) {
        return const_cast<Json&>(*found);
    }
    throw refusal("InvalidRouteTableID.NotFound",
                  "The routeTable ID '" + rtbId + "' does not exist", operation);
}

const Json& FakeEc2Network::routeTable(const std::string& rtbId) const {
    if (const Json* found = findTable(rtbId)) {
        return *found;
    }
    // A plain Error, since the question comes from the test and not through the client.
    throw Error("no route table " + rtbId);
}

bool FakeEc2Network::hasRouteTable(const std::string& rtbId) const {
    return findTable(rtbId) != nullptr;
}

std::vector<std::string> FakeEc2Network::routeTableIds(const std::string& vpcId) const {
    std::vector<std::string> ids;
    for (const auto& candidate : tables_) {
        if (candidate.at("VpcId") == vpcId) {
            ids.push_back(candidate.at("RouteTableId"));
        }
    }
    return ids;
}

std::optional<std::string> FakeEc2Network::explicitRouteTable(const std::string& subnetId) const {
    for (const auto& candidate : tables_) {
        for (const auto& association : candidate.at("Associations")) {
            // Main and gateway associations have no SubnetId and read as empty here, so they do
            // not count as explicit.
            if (association.value("SubnetId", "") == subnetId) {
                return candidate.at("RouteTableId").get<std::string>();
            }
        }
    }
    return std::nullopt;
}

std::string FakeEc2Network::servingRouteTable(const std::string& subnetId) const {
    // An explicit association takes precedence over the VPC's main table.
    if (auto explicitly = explicitRouteTable(subnetId)) {
        return *explicitly;
    }
    // Stays empty for an unknown subnet; no table then matches it and the search ends in the error
    // below.
    std::string vpcId;
    for (const auto& subnet : subnets_) {
        if (subnet.at("SubnetId") == subnetId) {
            vpcId = subnet.at("VpcId");
        }
    }
    for (const auto& candidate : tables_) {
        for (const auto& association : candidate.at("Associations")) {
            if (candidate.at("VpcId") == vpcId && association.value("Main", false)) {
                return candidate.at("RouteTableId");
            }
        }
    }
    throw Error("no route table serves " + subnetId);
}

std::pair<Json*, std::size_t> FakeEc2Network::findAssociation(const std::string& assocId,
                                                              const std::string& operation) {
    for (auto& candidate : tables_) {
        auto& associations = candidate["Associations"];
        for (std::size_t i = 0; i < associations.size(); ++i) {
            if (associations[i].at("RouteTableAssociationId") == assocId) {
                // Gives the holding table and the position in its Associations, which is what
                // callers need to erase the entry. Both go stale once the tables or that array
                // change.
                return {&candidate, i};
            }
        }
    }
    throw refusal("InvalidAssociationID.NotFound",
                  "The association ID '" + assocId + "' does not exist", operation);
}

Json FakeEc2Network::describeRouteTables(const Json& params) const {
    Json out = Json::array();
    // Ids given directly are strict: one unknown id fails the whole request. They also take
    // precedence, so filters sent with them are not applied, and the tables come back in the order
    // asked.
    if (params.contains("RouteTableIds")) {
        for (const auto& id : params.at("RouteTableIds")) {
            const Json* found = findTable(id.get<std::string>());
            if (!found) {
                throw refusal("InvalidRouteTableID.NotFound",
                              "The routeTable ID '" + id.get<std::string>() + "' does not exist",
                              "DescribeRouteTables");
            }
            out.push_back(*found);
        }
    } else {
        const auto vpc = vpcFilter(params);
        for (const auto& candidate : tables_) {
            // The two filters narrow each other: a table named by id but belonging to another VPC
            // is left out.
            if ((!vpc || candidate.at("VpcId") == *vpc) && passesTableFilter(params, candidate)) {
                out.push_back(candidate);
            }
        }
    }
    return {{"RouteTables", out}};
}

Json FakeEc2Network::describeSubnets(const Json& params) const {
    Json out = Json::array();
    if (params.contains("SubnetIds")) {
        for (const auto& id : params.at("SubnetIds")) {
            // Checked before the subnet is searched, so a subnet that exists can still fail with a
            // server error. That lets a test tell a failed lookup from the not-found refusal
            // below.
            if (failing_lookups_.count(id.get<std::string>()) != 0) {
                throw aws::ClientError("InternalError", "lookup failed", "DescribeSubnets", 500);
            }
            bool found = false;
            for (const auto& subnet : subnets_) {
                if (subnet.at("SubnetId") == id) {
                    out.push_back(subnet);
                    found = true;
                }
            }
            // One unknown id fails the request even when the others were found; nothing partial is
            // returned.
            if (!found) {
                throw refusal("InvalidSubnetID.NotFound",
                              "The subnet ID '" + id.get<std::string>() + "' does not exist",
                              "DescribeSubnets");
            }
        }
    } else {
        const auto vpc = vpcFilter(params);
        for (const auto& subnet : subnets_) {
            if (!vpc || subnet.at("VpcId") == *vpc) {
                out.push_back(subnet);
            }
        }
    }
    return {{"Subnets", out}};
}

Json FakeEc2Network::createRouteTable(const Json& params) {
    // A client token answers the table it made, as EC2 does for a request
    // repeated with it; other parameters under the same token are refused.
    const std::string token = get_or(params, "ClientToken", "").get<std::string>();
    Json asked = params;
    // The token is taken out so that the comparison covers just what was asked for. Repeating
    // token "t" with the same VPC returns the first table's reply; the same token with another VPC
    // is refused.
    asked.erase("ClientToken");
    if (const auto made = tokens_.find(token); !token.empty() && made != tokens_.end()) {
        if (made->second.first != asked) {
            throw refusal("IdempotentParameterMismatch",
                          "The client token " + token + " was used with other parameters",
                          "CreateRouteTable");
        }
        // The stored reply describes the table as it was when made, without routes or associations
        // added since.
        return made->second.second;
    }
    // A refused creation throws here, before the token is stored, so the same token can be tried
    // again. Without a token, two equal requests make two tables.
    Json reply = createdRouteTable(params);
    if (!token.empty()) {
        tokens_[token] = {std::move(asked), reply};
    }
    return reply;
}

Json FakeEc2Network::createdRouteTable(const Json& params) {
    const std::string vpcId = params.at("VpcId");
    if (vpcs_.count(vpcId) == 0) {
        throw refusal("InvalidVpcID.NotFound", "The vpc ID '" + vpcId + "' does not exist",
                      "CreateRouteTable");
    }
    Json tags = Json::array();
    // The member name comes from the AWS layer, so this reads tags from where requests put them.
    // Tags of several tagging entries end up in one list.
    for (const auto& tagging : get_or(params, aws::creation_tagging_member(), Json::array())) {
        for (const auto& tag : tagging.at("Tags")) {
            tags.push_back(tag);
        }
    }
    const std::string rtbId = newId("rtb");
    addRouteTable(rtbId, vpcId, std::move(tags));
    // Looked up again after the insertion, so the reply is the stored table with its local route
    // and tags.
    return {{"RouteTable", routeTable(rtbId)}};
}

Json FakeEc2Network::createRoute(const Json& params) {
    // An absent or non-string table id becomes a ClientError, as callers expect from a service,
    // rather than a JSON access error.
    if (!params.contains("RouteTableId") || !params.at("RouteTableId").is_string()) {
        throw refusal("MissingParameter", "The request must contain the parameter routeTableId",
                      "CreateRoute");
    }
    Json& target = table(params.at("RouteTableId"), "CreateRoute");
    Json route = Json::object();
    for (const char* key :
         {"DestinationCidrBlock", "DestinationIpv6CidrBlock", "DestinationPrefixListId"}) {
        if (params.contains(key)) {
            route[key] = params.at(key);
        }
    }
    // At this point the route holds destinations alone, so its size counts them: 0 when none was
    // given, 2 when two were. The check has to come before the targets are copied in.
    if (route.size() != 1) {
        throw aws::ClientError("InvalidParameterCombination",
                               "The request must contain exactly one route destination",
                               "CreateRoute", 400);
    }
    const std::string member = route.begin().key();
    const Json destination = route.begin().value();
    for (const auto& existing : target.at("Routes")) {
        if (existing.value(member, Json()) == destination) {
            throw refusal(
                "RouteAlreadyExists",
                "The route identified by " + destination.get<std::string>() + " already exists.",
                "CreateRoute");
        }
    }
    // A gateway endpoint's routes are the endpoint's own (ModifyVpcEndpoint);
    // a Gateway Load Balancer endpoint goes under VpcEndpointId.
    if (params.value("GatewayId", "").rfind("vpce-", 0) == 0) {
        throw refusal(
            "InvalidGatewayID.NotFound",
            "The gateway ID '" + params.at("GatewayId").get<std::string>() + "' does not exist",
            "CreateRoute");
    }
    if (params.contains("VpcEndpointId") && prefixLists_.count(params.at("VpcEndpointId")) != 0) {
        throw refusal("RouteNotSupported",
                      "The route target '" + params.at("VpcEndpointId").get<std::string>() +
                          "' is not supported.",
                      "CreateRoute");
    }
    bool hasTarget = false;
    for (const char* key :
         {"GatewayId", "InstanceId", "NatGatewayId", "NetworkInterfaceId", "VpcPeeringConnectionId",
          "LocalGatewayId", "TransitGatewayId", "EgressOnlyInternetGatewayId", "CarrierGatewayId",
          "CoreNetworkArn", "OdbNetworkArn"}) {
        if (params.contains(key)) {
            route[key] = params.at(key);
            hasTarget = true;
        }
    }
    if (params.contains("VpcEndpointId")) {
        // Stored as GatewayId, the member under which the table's other endpoint routes are kept.
        // The prefix check on GatewayId above looks at the request, so it does not see this value.
        route["GatewayId"] = params.at("VpcEndpointId");
        hasTarget = true;
    }
    if (!hasTarget) {
        throw refusal("MissingParameter", "The request must contain a route target", "CreateRoute");
    }
    // The table is changed last, after the refusals above have been passed, so a refused request
    // leaves it as it was.
    route["Origin"] = "CreateRoute";
    route["State"] = "active";
    target["Routes"].push_back(std::move(route));
    return {{"Return", true}};
}

Json::iterator FakeEc2Network::findRoute(Json& routes, const Json& params,
                                         const std::string& operation) {
    // Routes are found by IPv4 block alone, so replacing or deleting one must name
    // DestinationCidrBlock; a request without it fails on this access. The iterator returned
    // belongs to the given array and is valid until that changes.
    const Json& destination = params.at("DestinationCidrBlock");
    for (auto it = routes.begin(); it != routes.end(); ++it) {
        if (it->value("DestinationCidrBlock", Json()) == destination) {
            return it;
        }
    }
    throw refusal("InvalidRoute.NotFound",
                  "no route with destination-cidr-block " + destination.get<std::string>() +
                      " in route table " + params.at("RouteTableId").get<std::string>(),
                  operation);
}

Json FakeEc2Network::replaceRoute(const Json& params) {
    Json& routes = table(params.at("RouteTableId"), "ReplaceRoute")["Routes"];
    auto route = findRoute(routes, params, "ReplaceRoute");
    // Built anew rather than edited, so the old target does not linger: replacing a NatGatewayId
    // route with a GatewayId leaves just the GatewayId. Origin and state are reset as well, which
    // turns a propagated route into a static one.
    Json replaced = {{"DestinationCidrBlock", params.at("DestinationCidrBlock")}};
    for (const auto& [key, value] : params.items()) {
        if (key != "RouteTableId" && key != "DestinationCidrBlock") {
            replaced[key] = value;
        }
    }
    replaced["Origin"] = "CreateRoute";
    replaced["State"] = "active";
    *route = std::move(replaced);
    return Json::object();
}

Json FakeEc2Network::deleteRoute(const Json& params) {
    Json& routes = table(params.at("RouteTableId"), "DeleteRoute")["Routes"];
    const auto route = findRoute(routes, params, "DeleteRoute");
    // A propagated route belongs to its gateway and leaves the table through vgwPropagation, which
    // also drops the gateway from PropagatingVgws.
    if (route->value("Origin", "") == "EnableVgwRoutePropagation") {
        throw refusal("InvalidParameterValue",
                      "cannot delete the propagated route " +
                          params.at("DestinationCidrBlock").get<std::string>() +
                          ": turn its propagation off",
                      "DeleteRoute");
    }
    routes.erase(route);
    return Json::object();
}

Json FakeEc2Network::createTags(const Json& params) {
    for (const auto& id : params.at("Resources")) {
        // Resources are looked up as route tables, so an id of another kind is refused as an
        // unknown table.
        Json& tags = table(id.get<std::string>(), "CreateTags")["Tags"];
        for (const auto& tag : params.at("Tags")) {
            tags.push_back(tag);
        }
    }
    return Json::object();
}

Json FakeEc2Network::associateRouteTable(const Json& params) {
    const std::string rtbId = params.at("RouteTableId");
    Json& target = table(rtbId, "AssociateRouteTable");
    // A subnet, or a gateway for what enters through it (an edge
    // association), is served by one table only.
    const char* member = params.contains("GatewayId") ? "GatewayId" : "SubnetId";
    const Json& associated = params.at(member);
    for (const auto& candidate : tables_) {
        for (const auto& association : candidate.at("Associations")) {
            // An association without this member yields null and does not match, so a subnet is
            // compared with subnets and a gateway with gateways. A subnet already in "rtb-a" is
            // refused even when "rtb-a" is asked for again.
            if (association.value(member, Json()) == associated) {
                throw refusal("Resource.AlreadyAssociated",
                              "the specified association for route table " +
                                  candidate.at("RouteTableId").get<std::string>() +
                                  " conflicts with an existing association",
                              "AssociateRouteTable");
            }
        }
    }
    const std::string assocId = newId("rtbassoc");
    target["Associations"].push_back({{"Main", false},
                                      {"RouteTableAssociationId", assocId},
                                      {"RouteTableId", rtbId},
                                      {member, associated},
                                      {"AssociationState", {{"State", "associated"}}}});
    return {{"AssociationId", assocId}};
}

Json FakeEc2Network::replaceRouteTableAssociation(const Json& params) {
    const std::string operation = "ReplaceRouteTableAssociation";
    // Both lookups come before the first change, so an unknown table or association leaves things
    // as they were. The list of tables itself is not altered below, which keeps both references
    // valid even when they name the same table.
    Json& target = table(params.at("RouteTableId"), operation);
    auto [holder, index] = findAssociation(params.at("AssociationId"), operation);
    // Copied before the erase, with its SubnetId, GatewayId or Main flag. Replacing the main
    // association therefore moves the main role to the target table.
    Json association = (*holder)["Associations"][index];
    (*holder)["Associations"].erase(index);
    const std::string assocId = newId("rtbassoc");
    // The association gets a new id, and the old one is unknown from here on; callers must carry
    // on with NewAssociationId.
    association["RouteTableAssociationId"] = assocId;
    association["RouteTableId"] = target.at("RouteTableId");
    target["Associations"].push_back(std::move(association));
    return {{"NewAssociationId", assocId}};
}

Json FakeEc2Network::disassociateRouteTable(const Json& params) {
    auto [holder, index] = findAssociation(params.at("AssociationId"), "DisassociateRouteTable");
    // The main association can be moved by a replacement but not dropped, so a VPC with a main
    // table does not lose it this way.
    if ((*holder)["Associations"][index].value("Main", false)) {
        throw refusal("InvalidParameterValue", "cannot disassociate the main route table",
                      "DisassociateRouteTable");
    }
    (*holder)["Associations"].erase(index);
    return Json::object();
}

Json FakeEc2Network::deleteRouteTable(const Json& params) {
    const std::string rtbId = params.at("RouteTableId");
    const Json& found = table(rtbId, "DeleteRouteTable");
    // Subnet, gateway and main associations all block the deletion, so they have to be removed or
    // moved elsewhere first. Routes do not block it.
    if (!found.at("Associations").empty()) {
        throw refusal("DependencyViolation",
                      "The routeTable '" + rtbId + "' has dependencies and cannot be deleted.",
                      "DeleteRouteTable");
    }
    for (std::size_t i = 0; i < tables_.size(); ++i) {
        if (tables_[i].at("RouteTableId") == rtbId) {
            // This ends the life of the table that "found" refers to, so nothing may read it
            // afterwards. Endpoints that list the table keep its id, which modifyVpcEndpoint can
            // still remove.
            tables_.erase(i);
            break;
        }
    }
    return Json::object();
}

}  // namespace gatewarden::testing
