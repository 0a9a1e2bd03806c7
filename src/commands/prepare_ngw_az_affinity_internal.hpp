// What the source files of the workflow prepare_ngw_az_affinity share.
#pragma once

#include <string>

#include "aws/client.hpp"
#include "base/logging.hpp"
#include "base/value.hpp"
#include "core/ConfigShaper.hpp"
#include "lib/ngw.hpp"

namespace gatewarden::commands::prepare_ngw_az_affinity::detail {

// The module's logger.
logging::Logger& log();
// "<VPC backup folder>/<phase>", joined as plain text.
std::string phase_folder(const std::string& vpc_backup_folder, const char* phase);
// The `vpc_id` entry of the configuration's `vpc` section.
std::string section_vpc_id(const core::ConfigShaper& ca);
// Records the list as command 0 of the selected command history.
void record_ngw_infos(const lib::ngw::NgwInfos& infos);
// Backs up the route tables of the VPC's available NAT gateways into the
// pre-merge folder and records those NAT gateways as command 0 of its
// history, which stays selected. Fewer than two end the process (status 1)
// after the backups.
void record_pre_merge(const std::string& vpc_backup_folder, const core::ConfigShaper& ca,
                      aws::ServiceClient& ec2_client);

}  // namespace gatewarden::commands::prepare_ngw_az_affinity::detail
