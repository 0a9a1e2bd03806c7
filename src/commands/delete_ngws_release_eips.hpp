// The workflow "delete_ngws_release_eips": in one VPC the routes of the NAT
// gateways move onto the second NAT gateway of the discovered list, and each
// NAT gateway they left is deleted. The Elastic IPs of the deleted NAT
// gateways stay allocated, so that a rollback or a revert can re-create each
// NAT gateway on its former address.
//
// The workflow makes no controller call and deploys no spoke gateway. Its
// steps are undoable: each pushes its memento on the VPC's memento stack, a
// re-run skips the steps whose mementos are stored, and the revert restores
// every stored memento, newest first. The backup folder is fetched from S3
// before the histories are touched and stored back at the end.
#pragma once

#include <memory>
#include <string>

#include "aws/client.hpp"
#include "base/value.hpp"
#include "commands/base_flow_handler.hpp"
#include "core/ConfigShaper.hpp"
#include "lib/aws_auth.hpp"

namespace gatewarden::commands::delete_ngws_release_eips {

inline constexpr const char* kModulePath = "gatewarden.commands.delete_ngws_release_eips";

class Manager : public BaseFlowHandler {
  public:
    // The id of the first available NAT gateway of the subnet, in EC2's
    // order; None, after the INFO line "  No Ngw found in <vpc>::<subnet>",
    // when the subnet has none.
    static Json get_ngw_id_by_subnet(aws::ServiceClient& ec2_client, const std::string& subnet_id,
                                     const std::string& vpc_id);
    // The recorded NAT gateway list of the open command history, each
    // entry's ngw_id replaced by the NAT gateway available in its subnet on
    // its Elastic IP now (kept when there is none). Nothing is written back.
    static Json get_ngw_infos(aws::ServiceClient& ec2_client, const core::ConfigShaper& ca);

    // Discovers and records the NAT gateways once, then moves the routes of
    // every entry but the second onto the NAT gateway in the second entry's
    // subnet and deletes the entry's NAT gateway, step by step.
    void execute(const Json& config) override;
    // Restores every stored memento, newest first.
    void revert(const Json& config) override;
    // Not offered by this workflow: one log line, nothing changes.
    void cleanup(const Json& config) override;

    std::string modulePath() const override { return kModulePath; }
};

// The work of execute on one VPC once its client manager is published: the
// backup folder fetched from S3, the NAT gateways discovered and recorded
// once, the steps through the step runner (a stored step of another list
// refused first), the folder stored back. `logger_name` names the
// logger of the step loop's own lines. The multi-account workflow runs it
// for each of its VPCs.
void consolidateVpc(const core::ConfigShaper& ca, const lib::aws_auth::AwsClientManager& clients,
                    const std::string& logger_name);
// The work of revert on one VPC once its client manager is published: the
// folder fetched, the stack checked as a whole, every stored memento restored
// newest first, the folder stored back. `logger_name` names the logger of the
// revert's own lines.
void revertVpc(const core::ConfigShaper& ca, const std::shared_ptr<aws::S3Client>& s3_client,
               const std::string& logger_name);

}  // namespace gatewarden::commands::delete_ngws_release_eips
