// The settings of a run, checked in a workflow's set-up before its first
// change.
//
// A workflow reads most of its configuration only when a step needs it: a
// spoke gateway's name when the first NAT gateway is gone already, a route
// table tag after the whole migration. So every value a workflow's steps will
// read is checked up front, each for the form its reader needs (its presence,
// its type, its shape), and a bad one is refused before anything changes: an
// ERROR line per refused key naming the key and the value, then status 1.
// The values every action reads (the VPC's role, the workflow account of the
// backups) are checked in each action, whatever its settings.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "base/value.hpp"
#include "core/ConfigShaper.hpp"

namespace gatewarden::commands::run_settings {

// The groups of settings a workflow's steps read.
enum class Setting {
    // controller_ip, controller_user, controller_password_env: the login.
    Controller,
    // The registration of the VPC's account in the controller:
    // aws_account_name (text, its default filled in), the merged
    // aws_account_id, ctrl_role_app and ctrl_role_ec2 (text),
    // gateway_role_app and gateway_role_ec2 (text or empty).
    Account,
    // spoke_gw_name (non-empty text), spoke_gw_size (an instance size, or
    // empty: sized by traffic).
    Spoke,
    // spoke_gw_tag (text or empty).
    SpokeTag,
    // vpc.region, the region of the EC2 and CloudWatch clients.
    VpcRegion,
    // The merged region, where the spoke gateways and the clean-up go.
    Region,
    // tag_rtbl: a mapping of text "key" and "value", or empty; the key must
    // be there.
    RouteTableTag,
    // The same where the key may be left out.
    OptionalRouteTableTag,
    // hs_mode: 0, 1 or 2.
    HsMode,
    // hs_mode there, whatever its value: replace_ngw_with_new_eip takes any
    // value but 1 and 2 for the classic road.
    HsModeKey,
    // enable_test a boolean; when true, input_test_config names a file and
    // output_test_config a file to write.
    EgressTest,
    // s3_bucket as text, which the route table snapshots are given.
    Bucket,
    // vpc.eips: the Elastic IP addresses of the planned NAT gateways.
    PlannedEips,
    // controller_ip as text or empty, published without a login.
    ControllerAddress,
};

// One refused value: its key, its value (nothing when the key is missing)
// and what the key must hold.
struct Refusal {
    std::string key;
    std::optional<Json> value;
    std::string reason;
};

// The refusals of `settings` in `ca`, after those of what every action reads
// (vpc.role_name, workflow_account), in that order.
std::vector<Refusal> refusalsOf(const core::ConfigShaper& ca,
                                std::initializer_list<Setting> settings);

// "**Error** <key> <value> is refused: <reason>", or "**Error** <key> is
// missing: <reason>".
std::string refusalLine(const Refusal& refusal);

// Refuses the run when any of `settings` (or of what every action reads) is
// refused: an ERROR line per refusal on `logger_name`, then status 1.
void requireSettings(const core::ConfigShaper& ca, std::initializer_list<Setting> settings,
                     const std::string& logger_name);

// The configuration shaped (core::ConfigShaper); a configuration it refuses
// (a missing section or key, a layout value naming another folder) ends the
// process with status 1 after an ERROR line on `logger_name` naming it.
core::ConfigShaper shapeConfig(const Json& config, const std::string& logger_name);

// The configuration shaped (shapeConfig), and `settings` required of it
// (requireSettings).
core::ConfigShaper checkedConfig(const Json& config, std::initializer_list<Setting> settings,
                                 const std::string& logger_name);

}  // namespace gatewarden::commands::run_settings
