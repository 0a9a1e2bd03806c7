// Workflow "delete_ngws_release_eips_multiple_account": the NAT gateway
// consolidation of "delete_ngws_release_eips" over every VPC of a
// multi-account configuration (accounts, their regions, their VPCs).
//
// Every action receives the whole multi-account configuration. The walk
// checks the global and account options, logs a banner for each account and
// region, and runs the action's per-VPC step with the run configuration that
// ConfigShaperMultipleVpcMigration makes of that VPC; a VPC that a region lists
// twice is handled once, from its first entry. No action opens a per-VPC log.
#pragma once

#include <functional>
#include <string>

#include "aws/client.hpp"
#include "base/value.hpp"
#include "commands/base_flow_handler.hpp"
#include "core/ConfigShaper.hpp"

namespace gatewarden::commands::delete_ngws_release_eips_multiple_account {

inline constexpr const char* kModuleName =
    "gatewarden.commands.delete_ngws_release_eips_multiple_account";

class Manager : public BaseFlowHandler {
  public:
    // The lookups every NAT gateway workflow carries; no action here uses them.
    static Json get_ngw_id_by_subnet(aws::ServiceClient& ec2_client, const std::string& subnet_id,
                                     const std::string& vpc_id);
    static Json get_ngw_infos(aws::ServiceClient& ec2_client, const core::ConfigShaper& ca);

    // The walk, executing each VPC.
    void execute(const Json& accounts_data) override;
    // One VPC: one NAT gateway kept, the others' routes moved to it and the
    // others deleted, their Elastic IPs kept. A VPC that EC2 does not find is
    // passed over after the lookup's error line.
    void execute_single_vpc(const Json& config);
    // The walk, reverting each VPC.
    void revert(const Json& accounts_data) override;
    // One VPC: its whole memento stack restored, newest first.
    void revert_single_vpc(const Json& config);
    // The walk, deleting the S3 copy of each VPC's backup folder.
    void clear_s3(const Json& accounts_data) override;
    // Not offered: one alert line each, nothing changes.
    void cleanup(const Json& config) override;
    void s3_download(const Json& config) override;

    std::string modulePath() const override { return kModuleName; }

  private:
    // Calls `per_vpc` with the run configuration of every VPC, in order.
    static void walk(const Json& accounts_data, const std::function<void(const Json&)>& per_vpc);
};

}  // namespace gatewarden::commands::delete_ngws_release_eips_multiple_account
