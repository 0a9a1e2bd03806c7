// The workflow that replaces the NAT gateways of one VPC by HS spoke gateways
// on the same Elastic IPs, one NAT gateway after the other, without temporary
// NAT gateways.
//
// For the first NAT gateway: snapshot its routes ("s1"), move its traffic to
// the NAT gateway of the second entry's subnet, delete it (its Elastic IP
// stays allocated), create the primary spoke gateway on that Elastic IP,
// snapshot again ("s2") and enable SNAT. For each later NAT gateway: delete
// it and create an HA gateway on its Elastic IP. Last, the primary is resized
// from its initial size to its sized one. Every step pushes its memento; a
// re-run skips the steps whose mementos are stored, an error rolls back the
// group under way, and the revert undoes the whole stack.
#pragma once

#include <string>

#include "aws/client.hpp"
#include "base/value.hpp"
#include "commands/base_flow_handler.hpp"
#include "core/ConfigShaper.hpp"

namespace gatewarden::commands::replace_ngw_retain_eip_no_tmp_ngw {

inline constexpr const char* kModule = "gatewarden.commands.replace_ngw_retain_eip_no_tmp_ngw";

class Manager : public BaseFlowHandler {
  public:
    // The first available NAT gateway of the subnet, as EC2 describes it, or
    // None after the line "  No Ngw found in <vpc>::<subnet>".
    static Json get_ngw_id_by_subnet(aws::ServiceClient& ec2_client, const std::string& subnet_id,
                                     const std::string& vpc_id);
    // The recorded NAT gateway entries, each whose subnet holds an available
    // NAT gateway on the entry's Elastic IP now given that gateway's ngw_id,
    // private_ip and eip. The command history itself is not changed.
    static Json get_ngw_infos(aws::ServiceClient& ec2_client, const core::ConfigShaper& ca);

    void execute(const Json& config) override;
    void revert(const Json& config) override;
    // Logs "Not implemented".
    void cleanup(const Json& config) override;

    std::string modulePath() const override { return kModule; }
};

}  // namespace gatewarden::commands::replace_ngw_retain_eip_no_tmp_ngw
