// Zone groups: each NAT-gateway route table's subnets split by availability
// zone. A group stands for one table in one zone and holds the zone's subnet
// ids and a copy of the table prepared for that zone alone (not main, named
// after the zone, marked with it). Groups live in one process-wide registry
// under "<zone>:<table id>".
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/rtbl_az_affinity/SubnetZoneInfo.hpp"
#include "lib/rtbl_az_affinity/ordered_map.hpp"
#include "lib/rtbl_az_affinity/route.hpp"
#include "lib/rtbl_az_affinity/routetbl.hpp"
#include "lib/rtbl_az_affinity/routetbls.hpp"

namespace gatewarden::lib::rtbl_az_affinity {

class RouteTblAzGroup {
  public:
    explicit RouteTblAzGroup(std::string key) : rtb_az_key(std::move(key)) {}

    void addSubnet(const std::string& subnetId) { subnetIds.push_back(subnetId); }
    // The group's own list.
    std::vector<std::string>& getSubnetIds() { return subnetIds; }
    void addRouteTbl(std::shared_ptr<RouteTbl> table) { rtb = std::move(table); }
    // The per-zone copy; nullptr until it is set.
    const std::shared_ptr<RouteTbl>& getRouteTbl() const { return rtb; }

    std::string rtb_az_key;
    std::vector<std::string> subnetIds;
    std::shared_ptr<RouteTbl> rtb;
};

class RouteTblAzManager {
  public:
    using Registry = OrderedMap<std::shared_ptr<RouteTblAzGroup>>;

    // The registry itself.
    static Registry& getRtbAzGroup();
    // Empties the registry, so that a new grouping pass starts afresh.
    static void clear();
    // Adds the subnet to the group of its zone and `rtb`; the first subnet of
    // a zone creates the group and its copy. A copy name longer than 256
    // characters is logged at ERROR and ends the process with status 1.
    static void addRtbAzGroup(const SubnetZoneInfo& info, RouteTbl& rtb);
    // Groups the subnets of every table of the collection that reaches a NAT
    // gateway and has no edge association (those stay as they are). With `grouped`, the tables it
    // refuses get only their zone keys (rtb_clones), their copy names checked as for a group, and
    // no groups or copies: for a caller that reads only some of the groups.
    static void createRtbAzGroup(const RouteTbls& rtbs,
                                 const std::function<bool(const RouteTbl&)>& grouped = nullptr);
    // Writes every group's table inside one block named after the VPC.
    static void toHcl(const std::string& vpcId, const LineSink& outfile, int ident = 0);
};

using razmgr = RouteTblAzManager;

}  // namespace gatewarden::lib::rtbl_az_affinity
