// One subnet as the zone-affinity model needs it: id, zone, CIDR block and
// whether it is explicitly associated with its route table.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/value.hpp"

namespace gatewarden::lib::rtbl_az_affinity {

// The text held by an argument of the model's records; TypeError naming the
// argument for anything else (None included).
const std::string& requireText(const Json& value, const char* argument);

class SubnetZoneInfo {
  public:
    // `sid` and `az` must be texts (TypeError naming the argument, `sid`
    // tested first); `cidr` is kept as received.
    SubnetZoneInfo(const Json& sid, Json cidr, const Json& az, bool explicit_association = true);

    std::string subnetId;
    std::string az;
    bool explicit_association;
    Json cidr;
};

// Records are shared: one subnet may stand in several lists, and a table's
// list may be held by more than one owner (the main table's explicit and
// implicit lists are one list).
using SubnetZoneInfoPtr = std::shared_ptr<SubnetZoneInfo>;
using SubnetZoneInfoList = std::vector<SubnetZoneInfoPtr>;
using SubnetZoneInfoListPtr = std::shared_ptr<SubnetZoneInfoList>;

// Whether the subnets lie in more than one zone.
bool spansZones(const SubnetZoneInfoList& infos);

}  // namespace gatewarden::lib::rtbl_az_affinity
