// One route of a VPC route table in the zone-affinity model.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>

#include "base/value.hpp"

namespace gatewarden::lib::rtbl_az_affinity {

// Where the model's text renderings go: each call takes one whole line,
// line feed included.
using LineSink = std::function<void(const std::string& line)>;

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
// or prefix-list id); RouteTableId is left out
// when `rtbId` is None; the target goes under the parameter of the first rule
// whose prefix begins it, and under none when no rule does.
RouteRequest createRouteRequest(const Route& route, const Json& rtbId,
                                std::span<const TargetRule> rules);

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

    // Values exactly as received.
    std::string target;
    Json origin;
    Json dest;
    Json state;
    // "route_N" once a table keeps the route.
    std::optional<std::string> id;
};

}  // namespace gatewarden::lib::rtbl_az_affinity
