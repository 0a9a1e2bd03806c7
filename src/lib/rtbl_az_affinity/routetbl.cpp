#include "lib/rtbl_az_affinity/routetbl.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <string_view>

#include "base/errors.hpp"
#include "base/logging.hpp"
#include "base/pytext.hpp"

namespace gatewarden::lib::rtbl_az_affinity {

namespace {

constexpr const char* kLogger = "gatewarden.lib.rtbl_az_affinity.routetbl";

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

bool keyStartsWith(const Json& key, std::string_view prefix) {
    return key.is_string() && startsWith(key.get_ref<const std::string&>(), prefix);
}

// White space as Python's str.strip() removes it (ASCII part).
std::string_view strip(std::string_view text) {
    constexpr std::string_view kSpace = " \t\n\v\f\r\x1c\x1d\x1e\x1f";
    const auto first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(kSpace);
    return text.substr(first, last - first + 1);
}

const std::string& requireText(const Json& value, const char* argument) {
    if (!value.is_string()) {
        throw TypeError(std::string("argument '") + argument + "' must be a str, not " +
                        py_type_name(value));
    }
    return value.get_ref<const std::string&>();
}

Json nameTag(Json value) {
    Json tag = Json::object();
    tag["Key"] = "Name";
    tag["Value"] = std::move(value);
    return tag;
}

bool isNameTag(const Json& tag) {
    return at(tag, "Key") == "Name";
}

std::string indent(int count) {
    return std::string(static_cast<std::size_t>(std::max(count, 0)), ' ');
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

}  // namespace

RouteTbl::RouteTbl(std::string id_, const Json& tags_, bool isFilter_)
    : id(std::move(id_)), tags(Json::array()), tagKeyList(Json::array()), isFilter(isFilter_) {
    if (!tags_.is_array()) {
        throw TypeError("'" + py_type_name(tags_) + "' object is not iterable");
    }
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
    if (!found_name) {
        tags.push_back(nameTag(id));
        tagKeyList.push_back("Name");
    }
    rfcCidrs = {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16"};
    for (const auto& cidr : rfcCidrs) {
        rfcCidrNetworks.push_back(IpNetwork::parse(cidr));
    }
}

std::shared_ptr<RouteTbl> RouteTbl::deepCopy() const {
    std::shared_ptr<RouteTbl> copy(new RouteTbl(*this));
    copy->routes.clear();
    for (const auto& [key, route] : routes) {
        copy->routes.set(key, std::make_shared<Route>(*route));
    }
    // Records and lists shared within the source stay shared within the copy.
    std::map<const SubnetZoneInfo*, SubnetZoneInfoPtr> records;
    std::map<const SubnetZoneInfoList*, SubnetZoneInfoListPtr> lists;
    auto copyList = [&](const SubnetZoneInfoListPtr& list) -> SubnetZoneInfoListPtr {
        if (!list) {
            return nullptr;
        }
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

void RouteTbl::setAz(const Json& az_) {
    az = requireText(az_, "az");
}

void RouteTbl::setAssociations(const Json& associations_) {
    for (const auto& association : associations_) {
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
    const std::string& text = requireText(name, "name");
    for (auto& tag : tags) {
        if (isNameTag(tag)) {
            tag["Value"] = text;
        }
    }
}

void RouteTbl::setFilterVgwRoutes(const Json& yaml) {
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
    if (route->origin != "EnableVgwRoutePropagation") {
        ++staticRouteCount;
    }
    if (route->getState() != "active") {
        return false;
    }
    const std::string& target = route->target;
    if (startsWith(target, "igw-")) {
        publicTable = true;
    } else if (startsWith(target, "vgw-") || startsWith(target, "tgw-")) {
        accessInternalNetwork = true;
    } else if (startsWith(target, "nat-")) {
        accessNgw = true;
    }
    if (isFilter && isFilterRoute(route->dest, route->target)) {
        return false;
    }
    ++count;
    const std::string key = "route_" + std::to_string(count);
    route->id = key;
    routes.set(key, route);
    return true;
}

void RouteTbl::setMain(bool isMain_) {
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
    if (truthy(isFilterTgwRoutes) && startsWith(target, "tgw-")) {
        return true;
    }
    if (truthy(isFilterVgwRoutes) && startsWith(target, "vgw-")) {
        return true;
    }
    if (!enableEgress) {
        return false;
    }
    if (isQuadZeroNonIgw(text, target)) {
        quadZeroNonIgw = true;
        return true;
    }
    return startsWith(target, "nat-");
}

bool RouteTbl::isRfc1918ExactMatch(const std::string& ip) const {
    const auto stripped = strip(ip);
    return std::find(rfcCidrs.begin(), rfcCidrs.end(), stripped) != rfcCidrs.end();
}

bool RouteTbl::isRfc1918(const IpNetwork& ipn) const {
    return std::any_of(rfcCidrNetworks.begin(), rfcCidrNetworks.end(),
                       [&](const IpNetwork& block) { return _is_subnet_of(ipn, block); });
}

bool RouteTbl::isRfc1918SubetMatch(const std::string& ip) const {
    const auto network = IpNetwork::parse(ip);
    return network.version() != 6 && isRfc1918(network);
}

bool RouteTbl::isInFilterCidrRange(const IpNetwork& ipn) const {
    return std::any_of(ipv4Cidrs.begin(), ipv4Cidrs.end(),
                       [&](const IpNetwork& entry) { return _is_subnet_of(ipn, entry); });
}

bool RouteTbl::isInExpectedCidrRange(const std::string& ip) const {
    const auto network = IpNetwork::parse(ip);
    return std::any_of(expectedIpv4Cidrs.begin(), expectedIpv4Cidrs.end(),
                       [&](const IpNetwork& entry) { return _is_subnet_of(network, entry); });
}

bool RouteTbl::isQuadZeroExactMatch(const std::string& ip) const {
    return strip(ip) == "0.0.0.0/0";
}

bool RouteTbl::isQuadZeroNonIgw(const std::string& dest, const std::string& target) const {
    return isQuadZeroExactMatch(dest) && !startsWith(target, "igw-");
}

bool RouteTbl::_is_subnet_of(const std::optional<IpNetwork>& a, const std::optional<IpNetwork>& b) {
    if (!a || !b) {
        auto text = [](const std::optional<IpNetwork>& n) { return n ? n->str() : "None"; };
        throw TypeError("Unable to test subnet containment between " + text(a) + " and " + text(b));
    }
    return a->subnet_of(*b);
}

void RouteTbl::populateTags(Json& data) const {
    for (const auto& tag : tags) {
        const Json& key = at(tag, "Key");
        if (keyStartsWith(key, "aws:")) {
            continue;
        }
        Json copied = Json::object();
        copied["Key"] = key;
        copied["Value"] = at(tag, "Value");
        data.push_back(std::move(copied));
    }
}

void RouteTbl::toRouteTbl(aws::ServiceClient& ec2_client, const std::string& vpcId) const {
    auto& log = logger(kLogger);
    Json tagList = Json::array();
    populateTags(tagList);
    Json specification = Json::object();
    specification["ResourceType"] = "route-table";
    specification["Tags"] = std::move(tagList);
    Json request = Json::object();
    request["VpcId"] = vpcId;
    request["TagSpecifications"] = Json::array({std::move(specification)});

    Json rtbId;
    try {
        const Json reply = ec2_client.call("CreateRouteTable", request);
        rtbId = at(at(reply, "RouteTable"), "RouteTableId");
    } catch (const std::exception& error) {
        log.error(std::string("  **Error** ") + error.what());
        return;
    }
    for (const auto& [key, route] : routes) {
        Json routeRequest = Json::object();
        routeRequest["DestinationCidrBlock"] = route->getDest();
        routeRequest["RouteTableId"] = rtbId;
        const std::string& target = route->getTarget();
        if (const char* parameter = targetParameter(target, kTargetRules)) {
            routeRequest[parameter] = target;
        } else {
            log.info("  **Error** unsupported route " + py_str(route->getDest()) + " to " + target);
        }
        try {
            ec2_client.call("CreateRoute", routeRequest);
        } catch (const std::exception& error) {
            log.error(std::string("  **Error** ") + error.what());
        }
    }
}

Json RouteTbl::routeDict() const {
    Json kept = Json::object();
    for (const auto& [key, route] : routes) {
        kept[key] = route->toDict();
    }
    Json out = Json::object();
    out["routes"] = std::move(kept);
    return out;
}

Json RouteTbl::toDict() const {
    Json tagMap = Json::object();
    for (const auto& tag : tags) {
        tagMap[py_str(at(tag, "Key"))] = at(tag, "Value");
    }
    Json out = Json::object();
    out["Main"] = main;
    out["ctrl_managed"] = ctrl_managed;
    out["routes"] = routeDict()["routes"];
    out["tags"] = std::move(tagMap);
    return out;
}

void RouteTbl::toHcl(const LineSink& outfile, int ident) const {
    std::string name = "org_" + id;
    if (az) {
        if (az->empty()) {
            throw IndexError("string index out of range");
        }
        name += "_";
        name += static_cast<char>(std::toupper(static_cast<unsigned char>(az->back())));
    }
    const std::string pad = indent(ident);
    const std::string inner = indent(ident + 2);
    const std::string entry = indent(ident + 4);
    outfile(pad + name + " = {\n");
    outfile(inner + "Main = " + quoted(main) + "\n");
    outfile(inner + "ctrl_managed = " + quoted(ctrl_managed ? "True" : "False") + "\n");
    outfile(inner + "routes = {\n");
    for (const auto& [key, route] : routes) {
        route->toHcl(outfile, ident + 4);
    }
    outfile(inner + "}\n");
    outfile(inner + "tags = {\n");
    for (const auto& tag : tags) {
        const Json& key = at(tag, "Key");
        if (keyStartsWith(key, "aws:")) {
            continue;
        }
        outfile(entry + quoted(py_str(key)) + " = " + quoted(py_str(at(tag, "Value"))) + "\n");
    }
    outfile(inner + "}\n");
    outfile(pad + "}\n");
}

}  // namespace gatewarden::lib::rtbl_az_affinity
