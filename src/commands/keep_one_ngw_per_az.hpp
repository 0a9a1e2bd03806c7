// The workflow "keep_one_ngw_per_az": in every availability zone of one VPC
// the routes of the zone's further NAT gateways move onto the zone's first
// NAT gateway, and the NAT gateways that remain, one per zone, are sized and
// recorded as the discovery of the VPC's own command history, where the
// migration that follows reads them.
//
// The merge works in the sub-folder "pre_merge" of the VPC's backup folder,
// which keeps its own command history (the NAT gateways as they stood before
// the merge), route table backups and memento stack. No NAT gateway is
// deleted by the merge: the clean-up deletes them once the migration is done.
// A run repeated after a failure resumes where the last one stopped; the
// revert undoes every merge step and drops the recorded merged list.
#pragma once

#include <memory>
#include <string>

#include "aws/client.hpp"
#include "base/value.hpp"
#include "commands/base_flow_handler.hpp"
#include "core/ConfigShaper.hpp"

namespace gatewarden::commands::keep_one_ngw_per_az {

inline constexpr const char* kModulePath = "gatewarden.commands.keep_one_ngw_per_az";
// The merge folder inside the VPC's backup folder.
inline constexpr const char* kMergeFolder = "/pre_merge";

class Manager : public BaseFlowHandler {
  public:
    // The id of the first available NAT gateway of the subnet, in EC2's
    // order; None, after the INFO line "  No Ngw found in <vpc>::<subnet>",
    // when the subnet has none.
    static Json get_ngw_id_by_subnet(aws::ServiceClient& ec2_client, const std::string& subnet_id,
                                     const std::string& vpc_id);
    // The recorded NAT gateway list of the command history selected now, each
    // entry's ngw_id replaced by the NAT gateway available in its subnet on
    // its Elastic IP now (kept when there is none): two NAT gateways of one
    // subnet stay two. Nothing is written back.
    static Json refresh_ngw_infos(aws::ServiceClient& ec2_client, const core::ConfigShaper& ca);

    // Records the VPC's NAT gateways and backs up their route tables in the
    // merge folder (once), moves the routes of each zone's further NAT
    // gateways onto the zone's first one, step by step, then sizes the kept
    // NAT gateways and records them as command 0 of the VPC folder's history.
    // Returns at once when that record exists. Fewer than two NAT gateways,
    // or fewer than two zones, end the process with status 1.
    static void merge_ngw_deduce_gw_size(const std::string& vpc_backup_folder,
                                         const core::ConfigShaper& ca,
                                         const std::shared_ptr<aws::ServiceClient>& ec2_client,
                                         const std::shared_ptr<aws::ServiceClient>& cw_client);
    // Restores every memento of the merge folder's stack, newest first, once
    // the stack as a whole is found sound (a damaged entry ends the process,
    // status 1, before the first restore). `vpc_id` (when not empty): the VPC
    // the merge folder must belong to. True when every merge step is undone.
    static bool revert_merge_ngw(const std::string& vpc_backup_folder,
                                 const std::string& vpc_id = "");

    // Logs into the controller, makes sure the account is registered there,
    // fetches the backup folder, merges, and stores the folder back.
    void execute(const Json& config) override;
    // Fetches the folder, undoes the merge, drops the merged list once every
    // merge step is undone, and stores the folder back. Refused before any
    // change (status 1) while the VPC folder's own stack holds steps of the
    // migration that works on the merged list (revert that first), and once
    // the clean-up has deleted the NAT gateways the routes would go back to.
    void revert(const Json& config) override;
    // Deletes every available NAT gateway of the VPC, one at a time.
    void cleanup(const Json& config) override;

    std::string modulePath() const override { return kModulePath; }
};

}  // namespace gatewarden::commands::keep_one_ngw_per_az
