// VPC lookup of the multi-account workflow.
#pragma once

#include <optional>
#include <string>

#include "aws/client.hpp"
#include "base/value.hpp"

namespace gatewarden::lib::aws {

// Modules of gatewarden::lib name the access layer's types as aws::ServiceClient;
// once this namespace exists that name is looked up here first, so the layer's
// names are made visible through it.
using namespace ::gatewarden::aws;

inline constexpr const char* kLoggerName = "gatewarden.lib.aws";

// The EC2 description of VPC `vpc_id` (the first record of DescribeVpcs), or
// nothing after an ERROR line when the service refuses the lookup or answers
// with another status than 200. Other failures reach the caller.
std::optional<Json> get_vpc(ServiceClient& ec2_client, const std::string& vpc_id);

}  // namespace gatewarden::lib::aws
