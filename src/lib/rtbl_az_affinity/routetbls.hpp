// The route tables of one VPC for the zone-affinity work: the tables by id,
// the explicit subnet associations and the main table's id, from which it
// answers which table serves a subnet.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/value.hpp"
#include "lib/rtbl_az_affinity/ordered_map.hpp"
#include "lib/rtbl_az_affinity/route.hpp"
#include "lib/rtbl_az_affinity/routetbl.hpp"

namespace gatewarden::lib::rtbl_az_affinity {

// The VPC block "rtbls_<vpc> = {" ... "}" around the blocks of the tables,
// in their order, spoke tables left out.
void writeVpcBlock(const std::string& vpcId, const std::vector<std::shared_ptr<RouteTbl>>& tables,
                   const LineSink& outfile, int ident);

class RouteTbls {
  public:
    explicit RouteTbls(std::string vpcId) : vpcId(std::move(vpcId)) {}

    // Stores the table itself under its id; an id already present keeps its
    // position and gets the new table.
    void add(std::shared_ptr<RouteTbl> rTable);
    // The table stored under the id; nullptr when none (also for no id).
    std::shared_ptr<RouteTbl> get(const std::optional<std::string>& rtbId) const;
    void addSubnetRtbAssociation(const std::string& subnetId, const std::string& rtbId);
    // The table explicitly associated with the subnet, else the main table's
    // id at the time of the call (nothing while none is set).
    std::optional<std::string> getRtbIdFromAssociation(const std::string& subnetId) const;

    void setMainRouteTbl(std::optional<std::string> rtbId) { mainRouteTblId = std::move(rtbId); }
    const std::optional<std::string>& getMainRouteTbl() const { return mainRouteTblId; }
    void setTgwId(Json id) { tgwId = std::move(id); }
    const Json& getTgwId() const { return tgwId; }
    // None stores a new empty list.
    void setTgwList(Json list) { tgwList = list.is_null() ? Json::array() : std::move(list); }
    const Json& getTgwList() const { return tgwList; }
    void setFilterCidrs(Json cidrs) { filterCidrs = std::move(cidrs); }
    const Json& getFilterCidrs() const { return filterCidrs; }
    void setExpectedCidrs(Json cidrs) { expectedCidrs = std::move(cidrs); }
    const Json& getExpectedCidrs() const { return expectedCidrs; }

    // {"rtbls_<vpc>": {"org_<id>": table.toDict(), ...}}, spoke tables left out.
    Json toDict() const;
    // The same shape with each table's routeDict().
    Json routeDict() const;
    // The VPC block "rtbls_<vpc> = {" with every non-spoke table's block.
    void toHcl(const LineSink& outfile, int ident = 0) const;

    OrderedMap<std::shared_ptr<RouteTbl>> rTables;
    std::string vpcId;
    std::map<std::string, std::string> association;
    Json tgwId = nullptr;
    Json filterCidrs = Json::array();
    Json expectedCidrs = Json::array();
    Json tgwList = Json::array();
    std::optional<std::string> mainRouteTblId;

  private:
    Json tablesDict(Json (RouteTbl::*form)() const) const;
};

}  // namespace gatewarden::lib::rtbl_az_affinity
