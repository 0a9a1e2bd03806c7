// The second stage of the zone-affinity road: the NAT gateways that
// prepare_ngw_az_affinity left, one per availability zone (real, planned or
// taken over from a redundant NAT gateway), are replaced by the gateways of
// one HS spoke, zone by zone.
//
// The NAT gateway list is command 0 of the VPC backup folder's own command
// history, as the first stage recorded it; when it recorded none (every zone
// had its NAT gateway) the workflow discovers, sizes and records the VPC's NAT
// gateways itself. For the first entry: snapshot its routes ("s1"), move its
// traffic to the NAT gateway holding the second entry's Elastic IP, delete it,
// create the primary spoke gateway on its Elastic IP, snapshot again ("s2") and
// enable SNAT. For each later entry: delete its NAT gateway and create an HA
// gateway on its Elastic IP. An entry with a target spoke puts its gateway in
// the target's subnet with the target's size. Last, the primary is resized
// from its initial size to its sized one. Every step pushes its memento on the
// VPC's memento stack; a re-run skips the stored steps, an error rolls back the
// group under way, and the revert undoes the whole stack but leaves command 0
// for a new run.
#pragma once

#include <string>

#include "aws/client.hpp"
#include "base/value.hpp"
#include "commands/base_flow_handler.hpp"
#include "core/ConfigShaper.hpp"

namespace gatewarden::commands::replace_ngw_with_az_affinity {

inline constexpr const char* kModulePath = "gatewarden.commands.replace_ngw_with_az_affinity";

class Manager : public BaseFlowHandler {
  public:
    // The recorded NAT gateway entries of the open command history, each
    // brought up to date with the available NAT gateway that now holds its
    // Elastic IP in its subnet (ngw_id, private_ip, eip). Planned entries and
    // entries without such a gateway stay as recorded; the record itself is
    // not changed.
    static Json get_ngw_infos(aws::ServiceClient& ec2_client, const core::ConfigShaper& ca);

    void execute(const Json& config) override;
    void revert(const Json& config) override;
    // Logs "Not implemented".
    void cleanup(const Json& config) override;

    std::string modulePath() const override { return kModulePath; }
};

}  // namespace gatewarden::commands::replace_ngw_with_az_affinity
