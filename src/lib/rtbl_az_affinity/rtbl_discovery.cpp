#include "lib/rtbl_az_affinity/rtbl_discovery.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include "aws/run_changes.hpp"
#include "base/errors.hpp"
#include "base/logging.hpp"
#include "base/pytext.hpp"
#include "core/Globals.hpp"

namespace gatewarden::lib::rtbl_az_affinity {

namespace {

constexpr const char* kLogger = "gatewarden.lib.rtbl_az_affinity.rtbl_discovery";

logging::Logger& log() {
    static logging::Logger& discovery = logger(kLogger);
    return discovery;
}

// Whether INFO lines go out: a quiet pass (the later discoveries of a run)
// builds none of its many route lines.
bool informing() {
    return log().isEnabledFor(logging::INFO);
}

bool contains(const std::vector<std::string>& items, const std::string& item) {
    return std::find(items.begin(), items.end(), item) != items.end();
}

// The value followed by blanks up to `width`; a longer value stays whole.
std::string padded(const std::string& text, std::size_t width) {
    return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

Json vpcFilter(const std::string& vpc_id) {
    return Json::array({{{"Name", "vpc-id"}, {"Values", Json::array({vpc_id})}}});
}

Json vpcRequest(const std::string& vpc_id) {
    Json request = Json::object();
    request["Filters"] = vpcFilter(vpc_id);
    return request;
}

// The VPC's subnets, listed once for a whole discovery pass at the first
// lookup, instead of one request per associated subnet. The main table's
// implicit subnets need the same listing at the end of the pass.
class SubnetListing {
  public:
    SubnetListing(aws::ServiceClient& ec2_client, std::string vpc_id)
        : ec2_client_(ec2_client), vpc_id_(std::move(vpc_id)) {}

    // The subnet's record; nullptr when the listing lacks it or could not
    // be read (the subnet is then looked up alone, as its own failure
    // should show).
    const Json* find(const std::string& sid) {
        if (!read_) {
            read();
        }
        auto it = byId_.find(sid);
        return it == byId_.end() ? nullptr : it->second;
    }

  private:
    void read() {
        read_ = true;
        try {
            reply_ = aws::reusable_read(ec2_client_, "DescribeSubnets", vpcRequest(vpc_id_));
            for (const auto& subnet : at(*reply_, "Subnets")) {
                if (const Json* id = find_key(subnet, "SubnetId"); id && id->is_string()) {
                    byId_.emplace(id->get_ref<const std::string&>(), &subnet);
                }
            }
        } catch (const std::exception&) {
            // Each subnet is then asked for by id, with the error lines of
            // the failures that are still there.
            byId_.clear();
        }
    }

    aws::ServiceClient& ec2_client_;
    std::string vpc_id_;
    bool read_ = false;
    std::shared_ptr<const Json> reply_;
    // Keyed by the ids the kept listing holds.
    std::unordered_map<std::string_view, const Json*> byId_;
};

// The members of a described route that discovery reads, found in one walk
// over its members rather than a search for each: every route of every
// table passes here, in each discovery of a run.
class RouteFields {
  public:
    explicit RouteFields(const Json& route) {
        if (!route.is_object()) {
            return;
        }
        std::size_t hopRank = std::size(kHopKeys);
        using namespace std::string_view_literals;
        for (auto it = route.begin(); it != route.end(); ++it) {
            // Compared as views: keys of other lengths are passed over
            // without comparing their text.
            const std::string_view key = it.key();
            if (key == "Origin"sv) {
                origin_ = &it.value();
            } else if (key == "State"sv) {
                state_ = &it.value();
            } else if (key == "DestinationPrefixListId"sv) {
                prefixList_ = &it.value();
            } else if (key == "DestinationIpv6CidrBlock"sv) {
                ipv6_ = &it.value();
            } else if (key == "DestinationCidrBlock"sv) {
                ipv4_ = &it.value();
            } else {
                const auto rank = static_cast<std::size_t>(
                    std::find(std::begin(kHopKeys), std::end(kHopKeys), key) -
                    std::begin(kHopKeys));
                if (rank < hopRank && truthy(it.value())) {
                    hopRank = rank;
                    hop_ = &it.value();
                    hopMember_ = kHopKeys[rank].data();
                }
            }
        }
        if (hop_ != nullptr && !hop_->is_string()) {
            hopRendered_ = py_str(*hop_);
        }
    }

    // The next hop: the first next-hop key holding a value. The five classic
    // kinds come first, in their order; the others follow so that a copy of
    // the table can carry every route.
    bool hasHop() const { return hop_ != nullptr; }
    const std::string& hop() const {
        return hop_->is_string() ? hop_->get_ref<const std::string&>() : hopRendered_;
    }
    const char* hopMember() const { return hopMember_; }

    // As at() gives them: KeyError when the route lacks one.
    const Json& origin() const { return required(origin_, "Origin"); }
    const Json& state() const { return required(state_, "State"); }
    // As destinationOf() gives it.
    const Json& dest() const {
        if (prefixList_ != nullptr) {
            return *prefixList_;
        }
        if (ipv6_ != nullptr) {
            return *ipv6_;
        }
        return required(ipv4_, "DestinationCidrBlock");
    }

  private:
    static constexpr std::string_view kHopKeys[] = {
        "GatewayId",        "TransitGatewayId",   "VpcPeeringConnectionId",
        "NatGatewayId",     "NetworkInterfaceId", "EgressOnlyInternetGatewayId",
        "CarrierGatewayId", "LocalGatewayId",     "CoreNetworkArn",
        "OdbNetworkArn",    "InstanceId"};

    static const Json& required(const Json* value, const char* key) {
        if (value == nullptr) {
            throw KeyError(key);
        }
        return *value;
    }

    const Json* origin_ = nullptr;
    const Json* state_ = nullptr;
    const Json* prefixList_ = nullptr;
    const Json* ipv6_ = nullptr;
    const Json* ipv4_ = nullptr;
    const Json* hop_ = nullptr;
    const char* hopMember_ = nullptr;
    // The next hop's text when its value is no text.
    std::string hopRendered_;
};

// The gateways of a described table's PropagatingVgws, in their order.
std::vector<std::string> propagatingVgws(const Json& record) {
    std::vector<std::string> vgws;
    const Json* listed = find_key(record, "PropagatingVgws");
    if (listed == nullptr || !listed->is_array()) {
        return vgws;
    }
    for (const auto& entry : *listed) {
        vgws.push_back(py_str(at(entry, "GatewayId")));
    }
    return vgws;
}

std::string originWord(const Json& origin) {
    static const std::map<std::string, std::string> kWords = {
        {"CreateRouteTable", "auto"},
        {"CreateRoute", "manual"},
        {"EnableVgwRoutePropagation", "VGW"},
    };
    const std::string text = py_str(origin);
    auto it = kWords.find(text);
    return it == kWords.end() ? text : it->second;
}

std::string listingLine(const Json& route, const std::string& nhop) {
    if (has_key(route, "DestinationPrefixListId")) {
        return "  " + padded(py_str(at(route, "DestinationPrefixListId")), 25) + padded(nhop, 30) +
               "manual";
    }
    if (const Json* ipv6 = find_key(route, "DestinationIpv6CidrBlock");
        ipv6 != nullptr && truthy(*ipv6)) {
        return "  " + py_str(at(route, "Origin")) + " - " + py_str(*ipv6) + " - " + nhop;
    }
    return "  " + padded(py_str(at(route, "DestinationCidrBlock")), 25) + padded(nhop, 30) +
           originWord(at(route, "Origin"));
}

// The destination of a refused route, IPv4 first as the instance refusal
// names it; "None" when the record has none.
std::string routeDestination(const Json& route) {
    for (const char* key :
         {"DestinationCidrBlock", "DestinationIpv6CidrBlock", "DestinationPrefixListId"}) {
        if (has_key(route, key)) {
            return py_str(at(route, key));
        }
    }
    return "None";
}

// Sets the quiet threshold for the life of the scope and puts INFO back on
// every way out, failures included.
class QuietLogging {
  public:
    explicit QuietLogging(bool active) : active_(active) {
        if (active_) {
            log().setLevel(logging::ERROR);
        }
    }
    ~QuietLogging() { end(); }
    QuietLogging(const QuietLogging&) = delete;
    QuietLogging& operator=(const QuietLogging&) = delete;
    void end() {
        if (active_) {
            log().setLevel(logging::INFO);
            active_ = false;
        }
    }

  private:
    bool active_;
};

// Reads one table's routes into `table`, listing each one. The routes come
// from the table's record in the VPC listing of this pass, which holds them
// as describing the table alone would; a record without them is asked for
// again.
// Without `keep`, each route is judged as a kept one but not stored.
void discoverRoutes(aws::ServiceClient& ec2_client, RouteTbl& table, const Json& record,
                    bool keep) {
    Json reply;
    const Json* routesOf = &record;
    if (!has_key(record, "Routes")) {
        Json request = Json::object();
        request["RouteTableIds"] = Json::array({table.id});
        reply = ec2_client.call("DescribeRouteTables", request);
        routesOf = &at(at(reply, "RouteTables"), 0);
    }
    const bool listing = informing();
    if (listing) {
        const std::string rule = "  " + std::string(63, '.');
        log().info(rule);
        log().info("  " + padded("Prefix", 25) + padded("Next-hop", 30) + "Origin");
        log().info(rule);
    }
    const Json& routes = at(*routesOf, "Routes");
    if (keep && routes.is_array()) {
        table.routes.reserve(table.routes.size() + routes.size());
    }
    for (const auto& record : routes) {
        const RouteFields fields(record);
        if (!fields.hasHop()) {
            log().error("**Error** unsupported " + py_repr(record) + " - NOT copied");
            table.uncopiedRoutes.push_back(routeDestination(record) + " to None");
            continue;
        }
        const std::string& nhop = fields.hop();
        if (listing) {
            log().info(listingLine(record, nhop));
        }
        if (nhop.starts_with("i-")) {
            log().error("  **Error** Route " + routeDestination(record) + " to " + nhop +
                        " will NOT be copied during migration as the instance next-hop has been "
                        "depreciated by AWS.");
            log().error(
                "            Please change the route to the instance ENI and run the discovery "
                "one more time");
            table.uncopiedRoutes.push_back(routeDestination(record) + " to " + nhop);
            continue;
        }
        if (!keep) {
            // The values a Route takes, in the order it takes them.
            const Json& origin = fields.origin();
            const Json& dest = fields.dest();
            const Json& state = fields.state();
            if (nhop != "local" && !table.judge(origin, state, dest, nhop) &&
                !isText(state, "active") && !table.propagates(origin, nhop)) {
                table.uncopiedRoutes.push_back(py_str(dest) + " to " + nhop + " (" + py_str(state) +
                                               ")");
            }
            continue;
        }
        auto route = std::make_shared<Route>(record, nhop);
        route->targetMember = fields.hopMember();
        if (nhop != "local" && !table.add(route) && !isText(route->getState(), "active") &&
            !table.propagates(*route)) {
            // A route EC2 no longer forwards (its target is gone) cannot be
            // created again; dropping it from a copy could change where
            // its traffic goes.
            table.uncopiedRoutes.push_back(route->describe() + " (" + py_str(route->getState()) +
                                           ")");
        }
    }
    if (routes.empty()) {
        log().warning("  **Alert** empty route table " + table.id);
    }
}

// Whether the table takes part; clears `ctrl_managed` where the rules say.
bool selectTable(RouteTbl& table, const DiscoveryLib::SubnetAssociations& summary) {
    if (summary.isMainRTB) {
        if (!table.isAccessInternalNetwork()) {
            table.ctrl_managed = false;
        }
        return true;
    }
    if (summary.countedSubnetCount == 0) {
        if (summary.subnetCount == 0) {
            log().warning("  **Alert** " + table.id + " has no subnet associations (skipped)");
        } else {
            log().warning("  **Alert** " + table.id +
                          " associated ONLY to tgw VPC attachment subnet(s) (skipped)");
        }
        return false;
    }
    if (table.isAccessNgw()) {
        return true;
    }
    if (table.isPublic() || !table.isAccessInternalNetwork()) {
        table.ctrl_managed = false;
    }
    return true;
}

// The subnet's zone record, from the pass's listing when it holds a full
// record, else from its own lookup.
SubnetZoneInfoPtr subnetZoneInfo(aws::ServiceClient& ec2_client, const std::string& sid,
                                 SubnetListing* listing) {
    if (listing != nullptr) {
        if (const Json* subnet = listing->find(sid)) {
            const Json* cidr = find_key(*subnet, "CidrBlock");
            const Json* az = find_key(*subnet, "AvailabilityZone");
            if (cidr != nullptr && az != nullptr && az->is_string()) {
                return std::make_shared<SubnetZoneInfo>(sid, *cidr, *az);
            }
        }
    }
    return DiscoveryLib::discoverSubnetZoneInfo(ec2_client, sid);
}

DiscoveryLib::SubnetAssociations subnetAssociations(
    aws::ServiceClient& ec2_client, RouteTbls& routeTbls, const Json& rtb,
    const std::vector<std::string>& attachmentSubnets, SubnetListing* listing);

}  // namespace

void DiscoveryLib::discoverEndpoint(aws::ServiceClient& ec2_client) {
    log().info("- Discover Endpoint");
    const Json reply = ec2_client.call("DescribeVpcEndpoints", Json::object());
    const Json& endpoints = at(reply, "VpcEndpoints");
    std::map<std::string, std::string> types;
    if (endpoints.empty()) {
        log().info("  no Endpoint found");
    }
    for (const auto& endpoint : endpoints) {
        const std::string service = py_str(at(endpoint, "ServiceName"));
        const std::string id = py_str(at(endpoint, "VpcEndpointId"));
        const std::string type = py_str(at(endpoint, "VpcEndpointType"));
        types[id] = type;
        const std::string vpc = py_str(at(endpoint, "VpcId"));
        log().info("  " + id + " (" + vpc + "/" + service + ") " + type);
    }
    core::Globals::setEndPointTypeMap(std::move(types));
}

SubnetZoneInfoPtr DiscoveryLib::discoverSubnetZoneInfo(aws::ServiceClient& ec2_client,
                                                       const std::string& sid) {
    try {
        Json request = Json::object();
        request["SubnetIds"] = Json::array({sid});
        const Json reply = ec2_client.call("DescribeSubnets", request);
        const Json& subnets = at(reply, "Subnets");
        if (subnets.empty()) {
            return nullptr;
        }
        const Json& subnet = at(subnets, 0);
        return std::make_shared<SubnetZoneInfo>(sid, at(subnet, "CidrBlock"),
                                                at(subnet, "AvailabilityZone"));
    } catch (const std::exception& error) {
        log().error(std::string("**Error** ") + error.what());
        print_exception(error);
        return nullptr;
    }
}

DiscoveryLib::SubnetAssociations DiscoveryLib::discoverSubnetAssociations(
    aws::ServiceClient& ec2_client, RouteTbls& routeTbls, const Json& rtb,
    const std::vector<std::string>& attachmentSubnets) {
    return subnetAssociations(ec2_client, routeTbls, rtb, attachmentSubnets, nullptr);
}

namespace {

DiscoveryLib::SubnetAssociations subnetAssociations(
    aws::ServiceClient& ec2_client, RouteTbls& routeTbls, const Json& rtb,
    const std::vector<std::string>& attachmentSubnets, SubnetListing* listing) {
    const std::string rtbId = py_str(at(rtb, "RouteTableId"));
    const bool lines = informing();
    if (lines) {
        log().info("- Discover Subnet Associations (" + rtbId + ")");
    }
    DiscoveryLib::SubnetAssociations summary;
    summary.infos = std::make_shared<SubnetZoneInfoList>();
    // Kept for their lines only.
    std::vector<std::string> subnets;
    for (const auto& association : at(rtb, "Associations")) {
        try {
            if (!has_key(association, "SubnetId")) {
                // The main table is the one its association says is; an
                // association with a gateway (ingress routing) names no
                // subnet either and makes no table main.
                if (py_eq(get_or(association, "Main", false), true)) {
                    summary.isMainRTB = true;
                    if (lines) {
                        log().info("  main table");
                    }
                } else if (const auto gateway = get(association, "GatewayId")) {
                    summary.edgeGateways.push_back(py_str(*gateway));
                    if (lines) {
                        log().info("  " + py_str(*gateway) + " - gateway (edge) association");
                    }
                }
                continue;
            }
            const std::string subnetId = py_str(at(association, "SubnetId"));
            routeTbls.addSubnetRtbAssociation(subnetId, rtbId);
            ++summary.subnetCount;
            if (lines) {
                subnets.push_back(subnetId);
            }
            if (contains(attachmentSubnets, subnetId)) {
                continue;
            }
            ++summary.countedSubnetCount;
            if (auto info = subnetZoneInfo(ec2_client, subnetId, listing)) {
                summary.infos->push_back(std::move(info));
            }
        } catch (const KeyError&) {
            // A malformed association record is passed over.
        }
    }
    if (lines && summary.subnetCount == 0 && !summary.isMainRTB) {
        log().info("  " + rtbId + " has no associated subnet");
    }
    for (const auto& subnetId : subnets) {
        if (contains(attachmentSubnets, subnetId)) {
            log().info("  " + subnetId + " - tgw attachment subnet (skipped)");
        } else {
            log().info("  " + subnetId);
        }
    }
    return summary;
}

}  // namespace

SubnetZoneInfoListPtr DiscoveryLib::dicoverSubnetAssociationWithMainRtb(
    aws::ServiceClient& ec2_client, const std::string& vpc_id, RouteTbls& routeTbls,
    const std::vector<std::string>& attachmentSubnets) {
    const auto kept = aws::reusable_read(ec2_client, "DescribeSubnets", vpcRequest(vpc_id));
    const Json& reply = *kept;
    const auto mainId = routeTbls.getMainRouteTbl();
    const auto mainTable = routeTbls.get(mainId);
    if (!mainTable) {
        throw AttributeError("the VPC's main route table " + (mainId ? *mainId : "None") +
                             " is not in the collection");
    }
    SubnetZoneInfoListPtr infos = mainTable->getSubnetZoneInfos();
    std::set<std::string> explicitIds;
    for (const auto& info : *infos) {
        explicitIds.insert(info->subnetId);
    }
    for (const auto& subnet : at(reply, "Subnets")) {
        const std::string subnetId = py_str(at(subnet, "SubnetId"));
        if (contains(attachmentSubnets, subnetId) || explicitIds.count(subnetId) != 0) {
            continue;
        }
        if (routeTbls.getRtbIdFromAssociation(subnetId) == mainId) {
            infos->push_back(std::make_shared<SubnetZoneInfo>(
                subnetId, at(subnet, "CidrBlock"), at(subnet, "AvailabilityZone"), false));
        }
    }
    return infos;
}

void DiscoveryLib::discoverRouteTbls(aws::ServiceClient& ec2_client, const std::string& vpc_id,
                                     RouteTbls& routeTbls,
                                     const std::vector<std::string>& attachmentSubnets,
                                     bool disable_logging, KeptRoutes kept) {
    log().info("- Find route table (with Ngw route) associated to cross AZ subnets");
    QuietLogging quiet(disable_logging);

    // A later discovery in the same run takes the same listings again while
    // the run has changed nothing.
    // Each table is kept packed, and read back at its turn.
    const auto listing =
        aws::reusable_listing(ec2_client, "DescribeRouteTables", vpcRequest(vpc_id), "RouteTables");
    const std::vector<PackedJson>& tables = listing->listed_items();
    SubnetListing subnets(ec2_client, vpc_id);
    for (const PackedJson& packed : tables) {
        const Json id = packed.at("RouteTableId");
        if (informing()) {
            log().info("  " + py_str(id));
        }
    }
    const std::string count = std::to_string(tables.size());
    if (tables.size() > 99) {
        log().warning("  **Alert** " + vpc_id + " has " + count + " route table(s)");
    } else {
        log().debug("  " + vpc_id + " has " + count + " route table(s)");
    }

    Json record;  // each table's, in turn
    for (const PackedJson& packed : tables) {
        packed.unpack_into(record);
        const std::string rtbId = py_str(at(record, "RouteTableId"));
        const auto summary =
            subnetAssociations(ec2_client, routeTbls, record, attachmentSubnets, &subnets);
        if (informing()) {
            log().info("- Discover route(s) for " + rtbId);
        }
        auto table = std::make_shared<RouteTbl>(rtbId, at(record, "Tags"), false);
        table->setSubnetZoneInfos(summary.infos);
        table->setAssociations(at(record, "Associations"));
        table->setMain(summary.isMainRTB);
        if (summary.isMainRTB) {
            routeTbls.setMainRouteTbl(rtbId);
        }
        table->edgeGateways = summary.edgeGateways;
        table->propagatingVgws = propagatingVgws(record);
        const bool keep =
            kept == KeptRoutes::all ||
            (kept == KeptRoutes::splittable && (summary.isMainRTB || spansZones(*summary.infos)));
        discoverRoutes(ec2_client, *table, record, keep);
        if (table->isPublic() && table->hasRfc1918Route()) {
            log().warning("  **Alert** " + rtbId +
                          " is associated to an IGW and has RFC1918 routes");
        }
        const std::string kind = table->isPublic() ? "Public" : "Private";
        const std::string statics = std::to_string(table->staticRouteCount);
        if (table->staticRouteCount > 35) {
            log().warning("  **Alert** " + rtbId + " (" + kind + ") has " + statics +
                          " (> 35) static routes");
        } else if (informing()) {
            log().info("  " + rtbId + " (" + kind + ") has " + statics + " static routes");
        }
        if (selectTable(*table, summary)) {
            routeTbls.add(table);
        }
    }

    const auto implicitInfos =
        dicoverSubnetAssociationWithMainRtb(ec2_client, vpc_id, routeTbls, attachmentSubnets);
    const auto mainTable = routeTbls.get(routeTbls.getMainRouteTbl());
    mainTable->setSubnetZoneInfos(implicitInfos);
    mainTable->setImplicitSubnetZoneInfos(implicitInfos);

    quiet.end();
    for (const auto& [id, table] : routeTbls.rTables) {
        if (table->isAccessNgw()) {
            checkRouteTblAzAssociation(*table, table->getSubnetZoneInfos());
            if (!table->edgeGateways.empty() && spansZones(*table->getSubnetZoneInfos())) {
                log().info("  " + table->id + " (" + py_str(table->getName()) +
                           ") has an edge association with " + table->edgeGateways.front() +
                           ": it is not split");
            }
        }
    }
}

void DiscoveryLib::checkRouteTblAzAssociation(const RouteTbl& rtb,
                                              const SubnetZoneInfoListPtr& infos) {
    if (!infos) {
        throw TypeError("argument 'infos' must be a list, not NoneType");
    }
    std::vector<std::string> zones;
    for (const auto& info : *infos) {
        if (!contains(zones, info->az)) {
            zones.push_back(info->az);
        }
    }
    if (zones.size() <= 1) {
        return;
    }
    log().info("  " + rtb.id + " (" + py_str(rtb.getName()) + ") is associated with subnets from " +
               std::to_string(zones.size()) + " AZs");
    for (const auto& info : *infos) {
        log().info("    " + info->subnetId + " " + info->az);
    }
}

}  // namespace gatewarden::lib::rtbl_az_affinity
