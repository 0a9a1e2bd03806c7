// Elastic IP availability check of the zone-affinity preparation.
#pragma once

#include <string>
#include <vector>

#include "aws/client.hpp"

namespace gatewarden::lib::ip {

inline constexpr const char* kLoggerName = "gatewarden.lib.ip";

// Every address of `eips` must exist in the client's account and region and
// be attached to no network interface. Each address is reported in reply
// order; a failed lookup or an address in use ends the process with status 1
// (SystemExit) once every address is reported.
void check_eips(aws::ServiceClient& ec2_client, const std::vector<std::string>& eips);

}  // namespace gatewarden::lib::ip
