// What the source files of the NAT gateway library (lib/ngw.hpp) share: its
// logger, the describe_nat_gateways request and its filters, the backup file
// of a NAT gateway and the lookup of the gateway that holds a backed-up
// address. Not part of the module's surface.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "aws/client.hpp"
#include "base/logging.hpp"
#include "base/value.hpp"

namespace gatewarden::lib::ngw::detail {

// ---- requests and replies (lookups.cpp)

logging::Logger& log();
Json filter(const char* name, Json value);
// One describe_nat_gateways request with these filters.
Json describe_nat_gateways(aws::ServiceClient& ec2_client, const Json& filters);
// The first address entry of a NAT gateway description.
const Json& first_address(const Json& description);

// ---- backup files (backups.cpp)

// The backup file of a NAT gateway; the id becomes a file name.
std::string ngw_backup_file(const std::string& folder, const std::string& ngw_id);
// A NAT gateway of the VPC in one of `states` that holds the backed-up
// address of `record` in the record's subnet, with what it holds (the public
// IP or the allocation); nothing when none does.
std::optional<std::pair<Json, Json>> holder_of_backed_up_address(aws::ServiceClient& ec2_client,
                                                                 const std::string& vpc_id,
                                                                 const Json& record,
                                                                 const Json& states);

}  // namespace gatewarden::lib::ngw::detail
