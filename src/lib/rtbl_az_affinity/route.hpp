// One route of a VPC route table in the zone-affinity model.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/value.hpp"

namespace gatewarden::lib::rtbl_az_affinity {

// Where the model's text renderings go: each call takes one whole line,
// line feed included.
using LineSink = std::function<void(const std::string& line)>;

// Whether `value` is the text `text`: Json == "text" without building a
// Json for the text.
inline bool isText(const Json& value, std::string_view text) {
    return value.is_string() && value.get_ref<const std::string&>() == text;
}

// The leading blanks of a rendered line; none for a count of zero or less.
std::string indentation(int blanks);

// One rule of a create-route request: a target beginning with `prefix` goes
// under `parameter`.
struct TargetRule {
    const char* prefix;
    const char* parameter;
};

class Route;

// A create-route request for a route, and the line that announces a target
// no rule names ("  **Error** unsupported route <dest> to <target>"), empty
// when a rule does.
struct RouteRequest {
    Json params;
    std::string unsupported;
};

// The destination goes under the member of its kind (IPv4 block, IPv6 block
// or prefix-list id); RouteTableId is left out when `rtbId` is None. The
// target goes under the member it was described with (`targetMember`) when
// the route knows it; otherwise under the parameter of the first rule whose
// prefix begins it, and under none when no rule does.
RouteRequest createRouteRequest(const Route& route, const Json& rtbId,
                                std::span<const TargetRule> rules);

// Whether a route's Origin says a VGW propagates it: such a route is EC2's
// while the propagation lasts, never one to create or delete.
inline bool isPropagated(const Json& origin) {
    return isText(origin, "EnableVgwRoutePropagation");
}

// A gateway endpoint's route: a prefix list to a "vpce-" target. EC2 makes
// such routes itself for the endpoint's route tables; CreateRoute refuses
// them.
bool isGatewayEndpointRoute(const Route& route);

// The destination of a route as EC2 describes it: the first of
// DestinationPrefixListId, DestinationIpv6CidrBlock, DestinationCidrBlock
// that the entry holds, whatever its value. KeyError when it has none.
const Json& destinationOf(const Json& route);

class Route {
  public:
    // Built from one entry of a table's `Routes` (as EC2 describes it) and
    // the next hop the caller chose for it. The destination is the first of
    // DestinationPrefixListId, DestinationIpv6CidrBlock, DestinationCidrBlock
    // that the entry holds, whatever its value. KeyError names a missing
    // Origin, State or destination key.
    Route(const Json& route, std::string nhop);

    const Json& getDest() const { return dest; }
    const std::string& getTarget() const { return target; }
    const Json& getState() const { return state; }

    // {"destination": dest, "target": target}
    Json toDict() const;
    // The route block: "<id> = {", destination and target, "}". AttributeError
    // before anything is written when no table has kept the route.
    void toHcl(const LineSink& outfile, int ident) const;

    // "<dest> to <target>", the route as the log names it.
    std::string describe() const;

    // Values exactly as received.
    std::string target;
    // The member of the described route that held the target
    // ("EgressOnlyInternetGatewayId", ...); empty when the caller gave none.
    std::string targetMember;
    Json origin;
    Json dest;
    Json state;
    // "route_N" once a table keeps the route.
    std::optional<std::string> id;
};

}  // namespace gatewarden::lib::rtbl_az_affinity
