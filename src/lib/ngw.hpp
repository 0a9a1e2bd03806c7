// The NAT gateway library: the NAT gateway record, the lookups of a VPC's NAT
// gateways, their backup files, and the commands that delete, re-create and
// clean them up with the mementos that undo the deletions.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "aws/client.hpp"
#include "base/value.hpp"

namespace gatewarden::lib::ngw {

inline constexpr const char* kLoggerName = "gatewarden.lib.ngw";

// The record of one NAT gateway, passed between discovery, sizing, spoke
// deployment, the workflows and the command history.
//
// Built from either an EC2 NAT gateway description or a mapping rebuilt from a
// history entry (ngw_source_from_entry); the constructor does not tell them
// apart. Values are kept as they stand in the source (None where a key is
// missing), and every field is public: the sizing and the workflows fill them.
class NgwInfo {
  public:
    // The source mapping is held, not copied. KeyError when "NatGatewayId",
    // "SubnetId" or "NatGatewayAddresses" is missing.
    explicit NgwInfo(std::shared_ptr<Json> ngw);
    // Holds a copy of `ngw` as the source mapping.
    explicit NgwInfo(const Json& ngw);

    // Links the planned record whose subnet and sizes the replacing spoke
    // gateway takes (the same object, no check).
    void setTargetSpoke(std::shared_ptr<NgwInfo> target_spoke);

    std::shared_ptr<Json> ngw;  // the source mapping
    Json ngw_id;                // "NatGatewayId"
    Json subnet_id;             // "SubnetId"
    Json addresses;             // "NatGatewayAddresses"; the first PublicIp is the Elastic IP
    Json subnet_cidr;           // "subnet_cidr" or None
    Json gw_sizing;             // "gw_sizing" or None
    Json initial_gw_sizing;     // "initial_gw_sizing" or None
    Json bps;                   // "bps" or 0.0
    Json az;                    // "az" or None
    std::shared_ptr<NgwInfo> target_spoke;
};

using NgwInfoPtr = std::shared_ptr<NgwInfo>;
using NgwInfos = std::vector<NgwInfoPtr>;

// The Elastic IP of a record: the "PublicIp" of its first address, or None
// when it has no address or the first one has no public IP (a private NAT
// gateway).
Json ngw_info_eip(const NgwInfo& info);

// One record per element of `ngws` (a list of source mappings), each with
// `subnet_cidr` and `az` set from one describe_subnets request; returned
// subnet by subnet in the order of first appearance, and within a subnet in
// input order. No request for an empty list.
NgwInfos extract_ngw_infos(aws::ServiceClient& ec2_client, const Json& ngws);

// The command history entry of a record: ngw_id, subnet_id, subnet_cidr, eip,
// size, initial_size, bps, az and target_spoke (an entry of the same form, or
// None).
Json ngw_info_to_entry(const NgwInfo& info);

// The source mapping a workflow rebuilds from a history entry: NatGatewayId,
// SubnetId, NatGatewayAddresses (one address holding the entry's eip),
// subnet_cidr, gw_sizing, initial_gw_sizing, bps and az. target_spoke is not
// carried over. KeyError naming a missing entry key.
Json ngw_source_from_entry(const Json& entry);

}  // namespace gatewarden::lib::ngw
