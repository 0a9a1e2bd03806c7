/*
 * Models one route table: the constructor normalises its tags, add() passes each route through
 * judge() and isFilterRoute(), and the kept routes are numbered and stored. Judging also sets the
 * classification flags and counters, so filters, egress mode and the TGW/VGW settings must be in
 * place before routes are added; changing them later does not judge stored routes again. The
 * finished table can be copied, rendered as a dictionary or text block, or created in a VPC
 * through the EC2 client.
 */
#include "lib/rtbl_az_affinity/routetbl.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <string_view>

#include "aws/client.hpp"
#include "base/errors.hpp"
#include "base/logging.hpp"
#include "base/pytext.hpp"

namespace gatewarden::lib::rtbl_az_affinity {

namespace {

constexpr const char* kLogger = "gatewarden.lib.rtbl_az_affinity.routetbl";

// A key that is not text matches no prefix, so the "aws:" tests let its tag through.
bool keyStartsWith(const Json& key, std::string_view prefix) {
    return key.is_string() && key.get_ref<const std::string&>().starts_with(prefix);
}

Json nameTag(Json value) {
    Json tag = Json::object();
    tag["Key"] = "Name";
    tag["Value"] = std::move(value);
    return tag;
}

bool isNameTag(const Json& tag) {
    return isText(at(tag, "Key"), "Name");
}

std::string quoted(const std::string& text) {
    return "\"" + text + "\"";
}

// The target parameter of a create-route request, by the target's prefix.
constexpr TargetRule kTargetRules[] = {
    {"igw", "GatewayId"},
    {"i-", "InstanceId"},
    {"nat", "NatGatewayId"},
    {"eni", "NetworkInterfaceId"},
    {"pcx", "VpcPeeringConnectionId"},
    {"lgw", "LocalGatewayId"},
    {"vpce", "VpcEndpointId"},
};

// Each table holds a reference to this list rather than a copy, so it must stay unchanged and
// outlive the tables.
const std::vector<std::string> kRfc1918Cidrs = {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16"};

// Parsed once: a large VPC builds thousands of tables.
const std::vector<IpNetwork>& rfc1918Networks() {
    // A function-local static is initialised on the first call, and once only even when threads
    // race to it.
    static const std::vector<IpNetwork> networks = [] {
        std::vector<IpNetwork> parsed;
        for (const auto& cidr : kRfc1918Cidrs) {
            parsed.push_back(IpNetwork::parse(cidr));
        }
        return parsed;
    }();
    return networks;
}

// In UTF-8 every byte after the first of a multi-byte character has the form 10xxxxxx, which the
// mask 0xc0 isolates.
bool isContinuationByte(char c) {
    return (static_cast<unsigned char>(c) & 0xc0) == 0x80;
}

}  // namespace

void populateTags(Json& data, const Json& rt_tags) {
    for (const auto& tag : rt_tags) {
        const Json& key = at(tag, "Key");
        // AWS reserves the "aws:" prefix and refuses requests that try to set such tags.
        if (keyStartsWith(key, "aws:")) {
            continue;
        }
        Json copied = Json::object();
        copied["Key"] = key;
        copied["Value"] = at(tag, "Value");
        data.push_back(std::move(copied));
    }
}

Json createRouteTableParams(const std::string& vpcId, const Json& rt_tags) {
    Json tags = Json::array();
    populateTags(tags, rt_tags);
    Json request = Json::object();
    request["VpcId"] = vpcId;
    aws::tag_on_creation(request, "route-table", std::move(tags));
    return request;
}

std::string zoneLetter(const std::string& az) {
    if (az.empty()) {
        throw IndexError("string index out of range");
    }
    // The whole last character, however many bytes it takes.
    std::size_t start = az.size() - 1;
    // Steps back from the last byte to the one that starts the character. "us-east-1a" stops at
    // once on "a" and yields "A"; a two-byte character moves back one byte and is returned as it
    // is, since only single bytes are upper-cased.
    while (start > 0 && isContinuationByte(az[start])) {
        --start;
    }
    std::string letter = az.substr(start);
    if (letter.size() == 1) {
        letter[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(letter[0])));
    }
    return letter;
}

RouteTbl::RouteTbl(std::string id_, const Json& tags_, bool isFilter_)
    : id(std::move(id_)),
      tags(Json::array()),
      tagKeyList(Json::array()),
      rfcCidrs(kRfc1918Cidrs),
      rfcCidrNetworks(rfc1918Networks()),
      isFilter(isFilter_) {
    if (!tags_.is_array()) {
        throw TypeError("'" + py_type_name(tags_) + "' object is not iterable");
    }
    // Tags keep their received order, and tagKeyList records each key beside them so that
    // addAdditonalTags can later tell which keys were already present.
    bool found_name = false;
    for (const auto& tag : tags_) {
        const Json& key = at(tag, "Key");
        if (key == "Name") {
            tags.push_back(nameTag(at(tag, "Value")));
            found_name = true;
        } else {
            tags.push_back(tag);
        }
        tagKeyList.push_back(key);
    }
    // After this step the table has at least one Name tag, which getName and setName look for.
    if (!found_name) {
        tags.push_back(nameTag(id));
        tagKeyList.push_back("Name");
    }
}

std::shared_ptr<RouteTbl> RouteTbl::deepCopy() const {
    return copied(false);
}

std::shared_ptr<RouteTbl> RouteTbl::zoneCopy() const {
    return copied(true);
}

std::shared_ptr<RouteTbl> RouteTbl::copied(bool shareRoutes) const {
    // The member-wise copy first shares every pointer with the source; the steps below replace
    // those that must not be shared. The copy constructor is private, so make_shared cannot be
    // used here.
    std::shared_ptr<RouteTbl> copy(new RouteTbl(*this));
    if (!shareRoutes) {
        copy->routes.clear();
        for (const auto& [key, route] : routes) {
            copy->routes.set(key, std::make_shared<Route>(*route));
        }
    }
    // Records and lists shared within the source stay shared within the copy.
    std::map<const SubnetZoneInfo*, SubnetZoneInfoPtr> records;
    std::map<const SubnetZoneInfoList*, SubnetZoneInfoListPtr> lists;
    auto copyList = [&](const SubnetZoneInfoListPtr& list) -> SubnetZoneInfoListPtr {
        if (!list) {
            return nullptr;
        }
        // Lists are recognised by address: when the explicit and implicit pointers are the same
        // list, the second call returns the duplicate made by the first, and a later change
        // through one is seen through the other.
        if (auto it = lists.find(list.get()); it != lists.end()) {
            return it->second;
        }
        auto duplicate = std::make_shared<SubnetZoneInfoList>();
        lists.emplace(list.get(), duplicate);
        for (const auto& record : *list) {
            if (!record) {
                duplicate->push_back(nullptr);
                continue;
            }
            // The slot is a reference into the map, so filling it also records the duplicate for
            // the next list that holds the same subnet record.
            auto& slot = records[record.get()];
            if (!slot) {
                slot = std::make_shared<SubnetZoneInfo>(*record);
            }
            duplicate->push_back(slot);
        }
        return duplicate;
    };
    copy->subnetZoneInfos = copyList(subnetZoneInfos);
    copy->implicitSubnetZoneInfos = copyList(implicitSubnetZoneInfos);
    return copy;
}

bool RouteTbl::propagates(const Json& origin, const std::string& target) const {
    return isPropagated(origin) && std::find(propagatingVgws.begin(), propagatingVgws.end(),
                                             target) != propagatingVgws.end();
}

void RouteTbl::setAz(const Json& az_) {
    az = requireText(az_, "az");
}

void RouteTbl::setAssociations(const Json& associations_) {
    for (const auto& association : associations_) {
        // An association may belong to a gateway or be the implicit main one and then names no
        // subnet, so there is nothing to key it by.
        if (!has_key(association, "SubnetId")) {
            continue;
        }
        associations[py_str(at(association, "SubnetId"))] =
            at(association, "RouteTableAssociationId");
    }
}

Json RouteTbl::getAssociation(const std::string& subnetId) const {
    return get_or(associations, subnetId, nullptr);
}

Json RouteTbl::getName() const {
    for (const auto& tag : tags) {
        if (isNameTag(tag)) {
            return at(tag, "Value");
        }
    }
    return nullptr;
}

void RouteTbl::setName(const Json& name) {
    // Checked before the loop, so a bad name leaves the tags untouched.
    const std::string& text = requireText(name, "name");
    for (auto& tag : tags) {
        if (isNameTag(tag)) {
            tag["Value"] = text;
        }
    }
}

void RouteTbl::setFilterVgwRoutes(const Json& yaml) {
    // An absent key leaves the current setting, which starts as true.
    if (auto value = get(yaml, "filter_vgw_routes")) {
        isFilterVgwRoutes = *value;
    }
}

void RouteTbl::setFilterTgwRoutes(const Json& yaml) {
    if (auto value = get(yaml, "filter_tgw_routes")) {
        isFilterTgwRoutes = *value;
    }
}

bool RouteTbl::add(const std::shared_ptr<Route>& route) {
    if (!judge(route->origin, route->getState(), route->dest, route->target)) {
        return false;
    }
    // The number advances only for kept routes, so keys have no gaps: of three routes with the
    // second dropped, the others become route_1 and route_2. The id is written on the shared Route
    // object itself, so every holder of it sees the new number.
    ++count;
    std::string key = "route_" + std::to_string(count);
    route->id = key;
    routes.set(key, route);
    return true;
}

// Not a pure test: it updates the counter and flags on the table. Judging a route and then adding
// it counts a static route twice.
bool RouteTbl::judge(const Json& origin, const Json& state, const Json& dest,
                     const std::string& target) {
    if (!isText(origin, "EnableVgwRoutePropagation")) {
        ++staticRouteCount;
    }
    // Inactive routes are counted above but go no further, so a blackhole route to an internet
    // gateway does not make the table public.
    if (!isText(state, "active")) {
        return false;
    }
    // Views: every route of every table passes here.
    using namespace std::string_view_literals;
    if (target.starts_with("igw-"sv)) {
        publicTable = true;
    } else if (target.starts_with("vgw-"sv) || target.starts_with("tgw-"sv)) {
        accessInternalNetwork = true;
    } else if (target.starts_with("nat-"sv)) {
        accessNgw = true;
    }
    // With filtering off isFilterRoute does not run, so hasRfc1918 and quadZeroNonIgw are not
    // updated either.
    return !(isFilter && isFilterRoute(dest, target));
}

void RouteTbl::setMain(bool isMain_) {
    // Clearing the mark leaves the tags alone; a name changed by an earlier call is not restored.
    if (!isMain_) {
        main = "False";
        return;
    }
    main = "True";
    Json renamed = Json::array();
    for (const auto& tag : tags) {
        if (isNameTag(tag) && at(tag, "Value") == "corvane-") {
            renamed.push_back(nameTag("corvane-main"));
        } else {
            renamed.push_back(tag);
        }
    }
    tags = std::move(renamed);
}

void RouteTbl::addFilters(const std::vector<std::string>& cidrs) {
    for (const auto& cidr : cidrs) {
        ipv4Cidrs.push_back(IpNetwork::parse(cidr));
    }
}

void RouteTbl::addExpectedCidrs(const std::vector<std::string>& cidrs) {
    for (const auto& cidr : cidrs) {
        expectedIpv4Cidrs.push_back(IpNetwork::parse(cidr));
    }
}

void RouteTbl::addAdditonalTags(const Json& tags_) {
    for (const auto& tag : tags_) {
        const Json& key = at(tag, "Key");
        if (std::find(tagKeyList.begin(), tagKeyList.end(), key) == tagKeyList.end()) {
            tags.push_back(tag);
        }
    }
}

// The order of tests matters, since an early return skips the flags set further down. For example,
// a default route to a transit gateway dropped by the TGW setting never reaches the test that sets
// quadZeroNonIgw.
bool RouteTbl::isFilterRoute(const Json& dest, const std::string& target) {
    if (!dest.is_string()) {
        throw AttributeError("'" + py_type_name(dest) + "' object has no attribute 'strip'");
    }
    const std::string& text = dest.get_ref<const std::string&>();
    if (isRfc1918ExactMatch(text)) {
        hasRfc1918 = true;
        return true;
    }
    // A destination that is no network (a prefix list) is judged by its
    // target alone.
    if (const auto network = IpNetwork::tryParse(text)) {
        // Dropped ahead of the range tests below because their blocks are IPv4, and comparing
        // networks of different versions raises TypeError.
        if (network->version() == 6) {
            return true;
        }
        if (target != "local" && isRfc1918(*network)) {
            hasRfc1918 = true;
        }
        if (isInFilterCidrRange(*network)) {
            return true;
        }
    }
    if (target == "local") {
        return true;
    }
    if (truthy(isFilterTgwRoutes) && target.starts_with("tgw-")) {
        return true;
    }
    if (truthy(isFilterVgwRoutes) && target.starts_with("vgw-")) {
        return true;
    }
    if (!enableEgress) {
        return false;
    }
    if (isQuadZeroNonIgw(text, target)) {
        quadZeroNonIgw = true;
        return true;
    }
    return target.starts_with("nat-");
}

bool RouteTbl::isRfc1918ExactMatch(const std::string& ip) const {
    const std::string stripped = py_strip(ip);
    return std::find(rfcCidrs.begin(), rfcCidrs.end(), stripped) != rfcCidrs.end();
}

bool RouteTbl::withinAny(const IpNetwork& network, const std::vector<IpNetwork>& networks) {
    return std::any_of(networks.begin(), networks.end(),
                       [&](const IpNetwork& entry) { return _is_subnet_of(network, entry); });
}

bool RouteTbl::isRfc1918(const IpNetwork& ipn) const {
    return withinAny(ipn, rfcCidrNetworks);
}

bool RouteTbl::isRfc1918SubetMatch(const std::string& ip) const {
    const auto network = IpNetwork::parse(ip);
    // The version is tested first because the private blocks are IPv4 and an IPv6 network would
    // raise in the containment test.
    return network.version() != 6 && isRfc1918(network);
}

bool RouteTbl::isInFilterCidrRange(const IpNetwork& ipn) const {
    return withinAny(ipn, ipv4Cidrs);
}

bool RouteTbl::isInExpectedCidrRange(const std::string& ip) const {
    return withinAny(IpNetwork::parse(ip), expectedIpv4Cidrs);
}

bool RouteTbl::isQuadZeroExactMatch(const std::string& ip) const {
    return py_strip(ip) == "0.0.0.0/0";
}

bool RouteTbl::isQuadZeroNonIgw(const std::string& dest, const std::string& target) const {
    return isQuadZeroExactMatch(dest) && !target.starts_with("igw-");
}

bool RouteTbl::_is_subnet_of(const std::optional<IpNetwork>& a, const std::optional<IpNetwork>& b) {
    // Rejected here because dereferencing an empty optional below would be undefined behaviour.
    if (!a || !b) {
        auto text = [](const std::optional<IpNetwork>& n) { return n ? n->str() : "None"; };
        throw TypeError("Unable to test subnet containment between " + text(a) + " and " + text(b));
    }
    return a->subnet_of(*b);
}

void RouteTbl::populateTags(Json& data) const {
    rtbl_az_affinity::populateTags(data, tags);
}

void RouteTbl::toRouteTbl(aws::ServiceClient& ec2_client, const std::string& vpcId) const {
    auto& log = logger(kLogger);
    const Json request = createRouteTableParams(vpcId, tags);

    Json rtbId;
    try {
        const Json reply = ec2_client.call("CreateRouteTable", request);
        // Every CreateRoute request needs the new table's id, so a failed call or a reply without
        // the id ends the work before any route is sent.
        rtbId = at(at(reply, "RouteTable"), "RouteTableId");
    } catch (const std::exception& error) {
        log.error(std::string("  **Error** ") + error.what());
        return;
    }
    for (const auto& [key, route] : routes) {
        const auto request = createRouteRequest(*route, rtbId, kTargetRules);
        if (!request.unsupported.empty()) {
            log.info(request.unsupported);
        }
        // Each route has its own try block, so one refused route is logged and the following ones
        // are still sent.
        try {
            ec2_client.call("CreateRoute", request.params);
        } catch (const std::exception& error) {
            log.error(std::string("  **Error** ") + error.what());
        }
    }
}

Json RouteTbl::routesDict() const {
    Json kept = Json::object();
    for (const auto& [key, route] : routes) {
        kept[key] = route->toDict();
    }
    return kept;
}

Json RouteTbl::routeDict() const {
    Json out = Json::object();
    out["routes"] = routesDict();
    return out;
}

Json RouteTbl::toDict() const {
    Json tagMap = Json::object();
    for (const auto& tag : tags) {
        // Tags become a mapping here, so of several tags with one key only the last value remains.
        // Keys beginning "aws:" are included, unlike in toHcl.
        tagMap[py_str(at(tag, "Key"))] = at(tag, "Value");
    }
    Json out = Json::object();
    out["Main"] = main;
    out["ctrl_managed"] = ctrl_managed;
    out["routes"] = routesDict();
    out["tags"] = std::move(tagMap);
    return out;
}

void RouteTbl::toHcl(const LineSink& outfile, int ident) const {
    // Table "rtb-1" with zone "us-east-1a" is named "org_rtb-1_A", and without a zone "org_rtb-1".
    // An empty zone name raises here, before any line is written.
    const std::string name = "org_" + id + (az ? "_" + zoneLetter(*az) : "");
    const std::string pad = indentation(ident);
    const std::string inner = indentation(ident + 2);
    const std::string entry = indentation(ident + 4);
    outfile(pad + name + " = {\n");
    outfile(inner + "Main = " + quoted(main) + "\n");
    outfile(inner + "ctrl_managed = " + quoted(ctrl_managed ? "True" : "False") + "\n");
    outfile(inner + "routes = {\n");
    for (const auto& [key, route] : routes) {
        // Relies on add() having given each stored route its id; a route put into the map directly
        // without one would raise after part of the block is already written.
        route->toHcl(outfile, ident + 4);
    }
    outfile(inner + "}\n");
    outfile(inner + "tags = {\n");
    for (const auto& tag : tags) {
        const Json& key = at(tag, "Key");
        // The same exclusion as in populateTags, so the rendered tags match those a create request
        // would carry.
        if (keyStartsWith(key, "aws:")) {
            continue;
        }
        outfile(entry + quoted(py_str(key)) + " = " + quoted(py_str(at(tag, "Value"))) + "\n");
    }
    outfile(inner + "}\n");
    outfile(pad + "}\n");
}

}  // namespace gatewarden::lib::rtbl_az_affinity
