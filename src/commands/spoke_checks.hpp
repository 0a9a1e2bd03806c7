// The spoke of a run checked before the run's first change: the name the
// configuration gives it against the controller's gateways and against the
// stored steps.
#pragma once

#include <string>

namespace gatewarden::commands::spoke_checks {

// Refuses a `spoke_gw_name` that the controller lists as a gateway of
// another VPC than `vpc_id`: the steps would only find out once the first
// NAT gateway is gone, as no gateway of another VPC is added to or taken
// over. An ERROR line names the gateway and both VPCs, then status 1. Asks
// the controller (Globals::CID, Globals::controller_ip) in a dry run too; a
// refused listing refuses nothing.
void refuseSpokeNameOfOtherVpc(const std::string& spoke_gw_name, const std::string& vpc_id,
                               const std::string& logger_name);

// Refuses a run whose stored steps (the memento stack open now, in
// `stack_file`) made or changed gateways of another spoke than
// `spoke_gw_name`: a creation, SNAT or resize of one that is neither
// `spoke_gw_name` nor one of its HA gateways. The next steps would add to a
// spoke that has no primary. An ERROR line per step names both names, then
// status 1.
void refuseStepsOfOtherSpoke(const std::string& spoke_gw_name, const std::string& stack_file,
                             const std::string& logger_name);

}  // namespace gatewarden::commands::spoke_checks
