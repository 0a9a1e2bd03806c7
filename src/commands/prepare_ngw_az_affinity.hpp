// The workflow "prepare_ngw_az_affinity": prepares one VPC for availability-
// zone affinity in four recorded phases, then plans one NAT gateway per zone
// that has private subnets and none of its own.
//
//   1. pre-merge record: the NAT gateways as found, and backups of the route
//      tables that use them ("1_pre_merge", written once; a revert that
//      undid every phase drops the record and keeps the backups);
//   2. route clean-up: routes to NAT gateways other than the default route
//      are removed, after a snapshot ("2_cleanup");
//   3. zone affinity: a NAT-gateway route table that serves several zones is
//      split into one table per zone ("3_az_affinity");
//   4. merge: in each zone the traffic of the extra NAT gateways moves onto
//      the zone's first one, and the kept ones are sized ("4_merge");
//   5. planned NAT gateways: the kept NAT gateways and one planned record
//      ("nat-virtual-<n>") per zone that lacks one become command 0 of the
//      VPC folder's own command history, which the second stage,
//      replace_ngw_with_az_affinity, starts from.
//
// Each phase keeps its command history, memento stack and route table
// backups in its own sub-folder of the VPC backup folder, and resumes from
// them: an execute after a failed one makes the same calls and each phase
// skips what its records show as done. The phases select the process-wide
// command history and memento stack themselves, and some read what the
// previous phase left selected, so their order in execute is part of their
// contract. No phase catches an error: a failure ends the run without an
// upload.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "aws/client.hpp"
#include "base/value.hpp"
#include "commands/base_flow_handler.hpp"
#include "core/ConfigShaper.hpp"

namespace gatewarden::commands::prepare_ngw_az_affinity {

inline constexpr const char* kModulePath = "gatewarden.commands.prepare_ngw_az_affinity";

// The phase folders, sub-folders of the VPC backup folder; the number gives
// the phase order.
inline constexpr const char* PRE_MERGE = "1_pre_merge";
inline constexpr const char* RT_CLEANUP = "2_cleanup";
inline constexpr const char* AZ_AFFINITY = "3_az_affinity";
inline constexpr const char* MERGE = "4_merge";

using ClientPtr = std::shared_ptr<aws::ServiceClient>;

class Manager : public BaseFlowHandler {
  public:
    // The workflow's own banner: seven INFO records on the module logger, the
    // text between two rules of 45 "=", with empty records around them.
    static void logOperation(const std::string& des);

    // The entries of the command history selected now, each brought up to
    // date with the available NAT gateway that holds its Elastic IP in its
    // subnet (ngw_id, private_ip, eip). Only in memory: nothing is written.
    static Json refresh_ngw_infos(aws::ServiceClient& ec2_client, const core::ConfigShaper& ca);

    // Phase 1. Records the VPC's available NAT gateways once, as command 0 of
    // the pre-merge history, after backing up the route tables that use them.
    // Fewer than two end the process (status 1). Leaves the pre-merge history
    // selected.
    static void init_history(const std::string& vpc_backup_folder, const core::ConfigShaper& ca,
                             aws::ServiceClient& ec2_client);
    // Phase 4. Moves the routes of each zone's extra NAT gateways onto the
    // zone's first one, sizes the kept ones and records them as command 0 of
    // the merge history; the extra ones go to _to_delete_ngws and onto the
    // merge stack as saved state. A later run takes that state back.
    static void merge_ngw_in_az(const std::string& vpc_backup_folder, const core::ConfigShaper& ca,
                                const ClientPtr& ec2_client, const ClientPtr& cw_client);
    // Phase 2. Snapshots the route tables of the recorded NAT gateways, then
    // deletes every route to an available NAT gateway but "0.0.0.0/0". Reads
    // the pre-merge history that phase 1 left selected.
    static void remove_non_quad_zero_ngw_route(const core::ConfigShaper& ca,
                                               const std::string& vpc_backup_folder,
                                               const ClientPtr& ec2_client);
    // Phase 3. Gives every zone of a NAT-gateway route table a table of its
    // own; the clone command resumes from, and records on, the phase's stack.
    static void clone_rtbl_for_az_affinity(const std::string& vpc_backup_folder,
                                           const std::string& vpc_id, const ClientPtr& ec2_client);
    // Plans a NAT gateway for every zone with private subnets and no NAT
    // gateway, and records the kept and planned NAT gateways once as command
    // 0 of the VPC folder's own history (nothing when no zone lacks one).
    static void add_virtual_ngw(const std::string& vpc_backup_folder, const core::ConfigShaper& ca,
                                aws::ServiceClient& ec2_client);

    void execute(const Json& config) override;

    // The undo of one phase: restores its whole memento stack, newest first,
    // whatever the group marks, then removes the phase folder (a failed
    // removal is an alert, not an error).
    // Each reverts its phase; false when a step of it could not be undone
    // (its folder kept), so that the older phases wait for the next revert.
    static bool revert_rtb_cleanup(const std::string& vpc_backup_folder);
    static bool revert_merge_ngw(const std::string& vpc_backup_folder);
    static bool revert_clone_rtbl_for_az_affinity(const std::string& vpc_backup_folder);

    // Undoes phases 4, 3 and 2 and uploads the folder. Refused (status 1,
    // nothing changed) while the VPC folder's own memento stack holds steps
    // of the second stage, and while a phase's stack holds an entry that
    // cannot be undone. Only once every phase is undone are the plan (the
    // newest record of the VPC folder's history) and the pre-merge record
    // dropped, so that the next execute records the VPC afresh; a phase with
    // a step not undone keeps both for the next revert.
    void revert(const Json& config) override;
    // Deletes every available NAT gateway of the VPC, one at a time.
    void cleanup(const Json& config) override;

    std::string modulePath() const override { return kModulePath; }

    // The NAT gateway entries that the merge made redundant, in the merge's
    // order; nothing until phase 4 has ended normally in this process.
    static std::optional<Json> _to_delete_ngws;
};

// The configured Elastic IPs of the planned NAT gateways, `vpc.eips`: the
// entry must be there, as a list of addresses (an empty list included).
// KeyError when it is missing, TypeError for anything but a list of texts.
std::vector<std::string> configured_eips(const core::ConfigShaper& ca);

}  // namespace gatewarden::commands::prepare_ngw_az_affinity
