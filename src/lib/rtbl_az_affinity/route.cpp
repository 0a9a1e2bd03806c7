/*
 * Turns one described route entry into a Route and renders it as a create request, a dictionary or
 * a text block. The destination is kept as received and sorted into its request member only when
 * createRouteRequest runs. The id starts out unset and is assigned by the table that keeps the
 * route, which toHcl depends on.
 */
#include "lib/rtbl_az_affinity/route.hpp"

#include <algorithm>

#include "base/errors.hpp"
#include "base/pytext.hpp"

namespace gatewarden::lib::rtbl_az_affinity {

namespace {

// The request member that carries a destination of this kind: EC2 refuses an
// IPv6 block or a prefix-list id given as an IPv4 block.
const char* destinationParameter(const Json& dest) {
    if (dest.is_string()) {
        const auto& text = dest.get_ref<const std::string&>();
        if (text.starts_with("pl-")) {
            return "DestinationPrefixListId";
        }
        if (text.find(':') != std::string::npos) {
            return "DestinationIpv6CidrBlock";
        }
    }
    return "DestinationCidrBlock";
}

// The CreateRoute member for a target described under `member`. A
// Gateway Load Balancer endpoint is described under GatewayId and created
// under VpcEndpointId.
std::string createMember(const std::string& member, const std::string& target) {
    if (member == "GatewayId" && target.starts_with("vpce-")) {
        return "VpcEndpointId";
    }
    return member;
}

}  // namespace

const Json& destinationOf(const Json& route) {
    // A key that is present decides, whatever it holds.
    for (const char* key : {"DestinationPrefixListId", "DestinationIpv6CidrBlock"}) {
        if (const Json* value = find_key(route, key)) {
            return *value;
        }
    }
    return at(route, "DestinationCidrBlock");
}

std::string indentation(int blanks) {
    return std::string(static_cast<std::size_t>(std::max(blanks, 0)), ' ');
}

RouteRequest createRouteRequest(const Route& route, const Json& rtbId,
                                std::span<const TargetRule> rules) {
    RouteRequest request;
    request.params = Json::object();
    request.params[destinationParameter(route.getDest())] = route.getDest();
    if (!rtbId.is_null()) {
        request.params["RouteTableId"] = rtbId;
    }
    const std::string& target = route.getTarget();
    // A known member wins over the prefix rules, because some targets cannot be told apart by
    // prefix alone.
    if (!route.targetMember.empty()) {
        request.params[createMember(route.targetMember, target)] = target;
        return request;
    }
    // The first matching rule decides, so where one prefix begins another the longer one must
    // stand earlier.
    for (const auto& rule : rules) {
        if (target.starts_with(rule.prefix)) {
            request.params[rule.parameter] = target;
            return request;
        }
    }
    // The params built so far are still returned, holding the destination but no target; callers
    // detect this case by the non-empty text.
    request.unsupported =
        "  **Error** unsupported route " + py_str(route.getDest()) + " to " + target;
    return request;
}

bool isGatewayEndpointRoute(const Route& route) {
    const Json& dest = route.getDest();
    return route.getTarget().starts_with("vpce-") && dest.is_string() &&
           dest.get_ref<const std::string&>().starts_with("pl-");
}

// Fields are filled in declaration order, so an entry lacking several keys is reported for Origin
// first, then the destination, then State.
Route::Route(const Json& route, std::string nhop)
    : target(std::move(nhop)),
      origin(at(route, "Origin")),
      dest(destinationOf(route)),
      state(at(route, "State")) {}

std::string Route::describe() const {
    return py_str(dest) + " to " + target;
}

Json Route::toDict() const {
    Json out = Json::object();
    out["destination"] = dest;
    out["target"] = target;
    return out;
}

void Route::toHcl(const LineSink& outfile, int ident) const {
    // Tested before the first line goes out, so a failure leaves no half-written block.
    if (!id) {
        throw AttributeError("'Route' object has no attribute 'id'");
    }
    const std::string pad = indentation(ident);
    outfile(pad + *id + " = {\n");
    outfile(pad + "  destination = \"" + py_str(dest) + "\"\n");
    outfile(pad + "  target = \"" + target + "\"\n");
    outfile(pad + "}\n");
}

}  // namespace gatewarden::lib::rtbl_az_affinity
