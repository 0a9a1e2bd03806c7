// Workflow "replace_ngw_with_new_eip_and_test": one HS spoke gateway on a new
// Elastic IP beside each NAT gateway of a VPC, SNAT on the spoke gateway, then
// the egress test when the configuration enables it. The NAT gateways and
// their routes stay as they are until the clean-up deletes the NAT gateways.
//
// Memento stack after a complete run over n NAT gateways, oldest first: the
// primary spoke gateway (begins a group), the HA gateways of entries 1 to
// n-1, SNAT (begins a group of its own). A failed gateway undoes every spoke
// gateway; a failed test only disables SNAT again.
#pragma once

#include <string>

#include "aws/client.hpp"
#include "base/value.hpp"
#include "commands/base_flow_handler.hpp"
#include "core/ConfigShaper.hpp"

namespace gatewarden::commands::replace_ngw_with_new_eip_and_test {

inline constexpr const char* kModuleName = "gatewarden.commands.replace_ngw_with_new_eip_and_test";

class Manager : public BaseFlowHandler {
  public:
    // The id of the first available NAT gateway of the subnet, or None after
    // the INFO line "  No Ngw found in <vpc>::<subnet>".
    static Json get_ngw_id_by_subnet(aws::ServiceClient& ec2_client, const std::string& subnet_id,
                                     const std::string& vpc_id);
    // The recorded NAT gateway entries of the open command history, each with
    // the id of the NAT gateway now in its subnet on its Elastic IP.
    static Json get_ngw_infos(aws::ServiceClient& ec2_client, const core::ConfigShaper& ca);

    void execute(const Json& config) override;
    // Disables SNAT and deletes the spoke gateways: the whole memento stack,
    // newest first.
    void revert(const Json& config) override;
    // Deletes every available NAT gateway of the VPC for good.
    void cleanup(const Json& config) override;

    std::string modulePath() const override { return kModuleName; }
};

}  // namespace gatewarden::commands::replace_ngw_with_new_eip_and_test
