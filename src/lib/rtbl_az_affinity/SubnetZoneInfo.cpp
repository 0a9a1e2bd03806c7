/*
 * Builds the records that tie a subnet to its zone and tells whether a list of them crosses zones.
 * requireText is the shared gate for text arguments: the constructor passes both of its texts
 * through it.
 */
#include "lib/rtbl_az_affinity/SubnetZoneInfo.hpp"

#include <algorithm>

#include "base/errors.hpp"

namespace gatewarden::lib::rtbl_az_affinity {

const std::string& requireText(const Json& value, const char* argument) {
    if (!value.is_string()) {
        throw TypeError(std::string("argument '") + argument + "' must be a str, not " +
                        py_type_name(value));
    }
    return value.get_ref<const std::string&>();
}

namespace {

// Both arguments are tested before any field is set.
std::string checkedSid(const Json& sid, const Json& az) {
    const std::string& text = requireText(sid, "sid");
    requireText(az, "az");
    return text;
}

}  // namespace

// Members are initialised in declaration order, subnetId first, so checkedSid has tested both
// arguments before az is read as a string.
SubnetZoneInfo::SubnetZoneInfo(const Json& sid, Json cidr, const Json& az,
                               bool explicit_association)
    : subnetId(checkedSid(sid, az)),
      az(az.get<std::string>()),
      explicit_association(explicit_association),
      cidr(std::move(cidr)) {}

bool spansZones(const SubnetZoneInfoList& infos) {
    // The first record is read only inside the predicate, so an empty list gives false.
    return std::any_of(infos.begin(), infos.end(),
                       [&](const SubnetZoneInfoPtr& info) { return info->az != infos[0]->az; });
}

}  // namespace gatewarden::lib::rtbl_az_affinity
