// One VPC route table in the zone-affinity model: its id and tags, the routes
// it keeps, its subnet associations and zones, its main mark, and the flags
// that classify it by its routes (public, NAT gateway, internal network).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "aws/client.hpp"
#include "base/ipnet.hpp"
#include "base/value.hpp"
#include "lib/rtbl_az_affinity/SubnetZoneInfo.hpp"
#include "lib/rtbl_az_affinity/ordered_map.hpp"
#include "lib/rtbl_az_affinity/route.hpp"

namespace gatewarden::lib::rtbl_az_affinity {

// Appends {Key, Value} to `data` for every tag of `rt_tags` whose key does not
// begin "aws:": the tags of a create-route-table request.
void populateTags(Json& data, const Json& rt_tags);

// The parameters of a create-route-table request in `vpcId` that carries the
// tags of `rt_tags` (populateTags).
Json createRouteTableParams(const std::string& vpcId, const Json& rt_tags);

// The letter that names a zone's copy of a table: the zone name's last
// character, upper-cased. IndexError for an empty name.
std::string zoneLetter(const std::string& az);

class RouteTbl {
  public:
    // `tags` as EC2 describes them (a list of {Key, Value}). Every Name tag
    // is rebuilt as a new {Key, Value} record; without one, a Name tag
    // holding the id is appended. Errors of a malformed tag list reach the
    // caller.
    RouteTbl(std::string id, const Json& tags, bool isFilter = true);

    // Copies share nothing with their source: tags, routes, subnet records
    // and lists are duplicated. Lists that are one list in the source (the
    // main table's explicit and implicit subnets) stay one list in the copy.
    std::shared_ptr<RouteTbl> deepCopy() const;
    // A copy for one zone of the table, as deepCopy but holding the source's
    // Route objects rather than duplicates: a large VPC's routes are then
    // held once however many zones its tables span. Only for tables whose
    // kept routes stay as discovered (nothing renumbers or edits them).
    std::shared_ptr<RouteTbl> zoneCopy() const;
    RouteTbl& operator=(const RouteTbl&) = delete;

    // TypeError for anything but a text; the record is then unchanged.
    void setAz(const Json& az);
    // Records SubnetId → RouteTableAssociationId for every association
    // record that names a subnet.
    void setAssociations(const Json& associations);
    // The association id of the subnet, or None.
    Json getAssociation(const std::string& subnetId) const;
    bool isCtrlManaged() const { return ctrl_managed; }
    // The Value of the first Name tag, or None.
    Json getName() const;
    // Every Name tag gets the text; TypeError for anything but a text.
    void setName(const Json& name);
    void setSubnetZoneInfos(SubnetZoneInfoListPtr infos) { subnetZoneInfos = std::move(infos); }
    const SubnetZoneInfoListPtr& getSubnetZoneInfos() const { return subnetZoneInfos; }
    void setImplicitSubnetZoneInfos(SubnetZoneInfoListPtr infos) {
        implicitSubnetZoneInfos = std::move(infos);
    }
    const SubnetZoneInfoListPtr& getImplicitSubnetZoneInfos() const {
        return implicitSubnetZoneInfos;
    }
    // From a configuration mapping's "filter_vgw_routes" / "filter_tgw_routes",
    // when present.
    void setFilterVgwRoutes(const Json& yaml);
    void setFilterTgwRoutes(const Json& yaml);
    const std::string& getId() const { return id; }

    // Counts, classifies and (when filtering) judges the route; a kept route
    // gets the key "route_N" and is stored. True when kept.
    bool add(const std::shared_ptr<Route>& route);
    // What add() does for a route of these values, without storing it: true
    // when it would be kept.
    bool judge(const Json& origin, const Json& state, const Json& dest, const std::string& target);

    // Marks the table main or not; a main table named exactly "corvane-" is
    // renamed "corvane-main".
    void setMain(bool isMain);
    bool isMain() const { return main == "True"; }
    void setEnableEgress() { enableEgress = true; }
    bool isPublic() const { return publicTable; }
    bool isAccessNgw() const { return accessNgw; }
    bool hasQuadZeroNonIgw() const { return quadZeroNonIgw; }
    bool isAccessInternalNetwork() const { return accessInternalNetwork; }
    bool hasRfc1918Route() const { return hasRfc1918; }
    // Whether the route is one a VGW of propagatingVgws propagates: a copy
    // that propagates the same VGWs gets it from EC2, in whatever state EC2
    // gives it.
    bool propagates(const Json& origin, const std::string& target) const;
    bool propagates(const Route& route) const { return propagates(route.origin, route.target); }
    // Parse each text strictly (ValueError on the first that is no network;
    // the ones before it stay).
    void addFilters(const std::vector<std::string>& cidrs);
    void addExpectedCidrs(const std::vector<std::string>& cidrs);
    void addKnownTgwId(std::string tgwId) { knownTgwId = std::move(tgwId); }
    // Appends the tags whose key the constructor did not see.
    void addAdditonalTags(const Json& tags);
    void setSpokeRtb() { isSpokeRtb = true; }

    // The route filter: true drops the route.
    bool isFilterRoute(const Json& dest, const std::string& target);
    bool isRfc1918ExactMatch(const std::string& ip) const;
    bool isRfc1918(const IpNetwork& ipn) const;
    bool isRfc1918SubetMatch(const std::string& ip) const;
    bool isInFilterCidrRange(const IpNetwork& ipn) const;
    bool isInExpectedCidrRange(const std::string& ip) const;
    bool isQuadZeroExactMatch(const std::string& ip) const;
    bool isQuadZeroNonIgw(const std::string& dest, const std::string& target) const;
    // Whether `a` lies within `b`. TypeError "<a> and <b> are not of the same
    // version", or "Unable to test subnet containment between <a> and <b>"
    // when either is not a network (None).
    static bool _is_subnet_of(const std::optional<IpNetwork>& a, const std::optional<IpNetwork>& b);

    // Appends {Key, Value} for every tag whose key does not begin "aws:".
    void populateTags(Json& data) const;
    // Creates the table in `vpcId` with its tags and kept routes. Failures of
    // the requests are logged, not raised.
    void toRouteTbl(aws::ServiceClient& ec2_client, const std::string& vpcId) const;

    // {"Main", "ctrl_managed", "routes", "tags"}
    Json toDict() const;
    // {"routes": {key: route.toDict()}}
    Json routeDict() const;
    // The table block "org_<id>[_<ZONE LETTER>] = {" ... "}".
    void toHcl(const LineSink& outfile, int ident) const;

    std::string id;
    Json tags;
    std::string knownTgwId;
    int staticRouteCount = 0;
    Json tagKeyList;
    OrderedMap<std::shared_ptr<Route>> routes;
    int count = 0;
    // The private address blocks, as texts and parsed: the same for every
    // table, and held once for all of them.
    const std::vector<std::string>& rfcCidrs;
    const std::vector<IpNetwork>& rfcCidrNetworks;
    std::vector<IpNetwork> ipv4Cidrs;
    std::vector<IpNetwork> expectedIpv4Cidrs;
    // The text "True" or "False", as the renderings show it.
    std::string main = "False";
    bool isFilter = true;
    bool publicTable = false;
    bool accessInternalNetwork = false;
    bool accessNgw = false;
    bool quadZeroNonIgw = false;
    bool hasRfc1918 = false;
    bool ctrl_managed = true;
    bool enableEgress = false;
    bool isSpokeRtb = false;
    // Kept as configured; tested by truth.
    Json isFilterVgwRoutes = true;
    Json isFilterTgwRoutes = true;
    SubnetZoneInfoListPtr subnetZoneInfos = std::make_shared<SubnetZoneInfoList>();
    SubnetZoneInfoListPtr implicitSubnetZoneInfos = std::make_shared<SubnetZoneInfoList>();
    std::optional<std::string> az;
    // Subnet id → association id, in recording order.
    Json associations = Json::object();
    // Group keys of the per-zone copies made from this table.
    std::vector<std::string> rtb_clones;
    // The routes discovery saw on the table but could not model ("<dest> to
    // <target>"): no target it knows, an instance target, or not active. A
    // copy of the table would lack them.
    std::vector<std::string> uncopiedRoutes;
    // The virtual private gateways that propagate routes into the table
    // (its PropagatingVgws): a copy propagates them too, and their routes
    // come with the propagation rather than as routes of the copy's own.
    std::vector<std::string> propagatingVgws;
    // The gateways (internet or virtual private) the table is associated
    // with for ingress routing (edge associations). Such a table serves the
    // traffic that enters through them and is never split.
    std::vector<std::string> edgeGateways;

  private:
    RouteTbl(const RouteTbl&) = default;
    std::shared_ptr<RouteTbl> copied(bool shareRoutes) const;
    // Whether the network lies within one of `networks`, tested in order.
    static bool withinAny(const IpNetwork& network, const std::vector<IpNetwork>& networks);
    // {key: route.toDict()} over the kept routes, in their order.
    Json routesDict() const;
};

}  // namespace gatewarden::lib::rtbl_az_affinity
