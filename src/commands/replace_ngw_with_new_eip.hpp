// The workflow "replace_ngw_with_new_eip": spoke gateways on new Elastic IPs
// beside a VPC's NAT gateways, with single-IP SNAT on. The NAT gateways stay
// until the clean-up deletes them; until then the revert takes the spoke away.
//
// The workflow keeps no command history and no memento stack: every run does
// all of its steps again, and the revert works from the configuration and from
// what the VPC and the controller hold. Only `execute` writes into the VPC's
// backup folder (the route table backups) and uploads it; no action publishes
// the AWS client manager.
#pragma once

#include <string>

#include "base/value.hpp"
#include "commands/base_flow_handler.hpp"

namespace gatewarden::commands::replace_ngw_with_new_eip {

inline constexpr const char* kModulePath = "gatewarden.commands.replace_ngw_with_new_eip";

class Manager : public BaseFlowHandler {
  public:
    // Logs in, discovers the NAT gateways, checks the Elastic IP quota,
    // registers the account, backs up (and tags) the route tables, uploads the
    // folder, sizes, deploys the spoke (HS for hs_mode 1 and 2, classic
    // otherwise) and enables SNAT on it.
    void execute(const Json& config) override;
    // Disables SNAT and deletes the spoke (classic for hs_mode 0, HS
    // otherwise); refused, with status 1, once the VPC has no available NAT
    // gateway left.
    void revert(const Json& config) override;
    // Deletes every available NAT gateway of the VPC, one at a time.
    void cleanup(const Json& config) override;

    std::string modulePath() const override { return kModulePath; }
};

}  // namespace gatewarden::commands::replace_ngw_with_new_eip
