// The AWS service models compiled into the program (trimmed from the SDKs'
// own definitions by scripts/gen-aws-models): operations, shapes, waiters.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/value.hpp"

namespace gatewarden::aws {

class ServiceModel {
  public:
    // The model of "ec2", "sts" or "cloudwatch"; ValueError for another name.
    static const ServiceModel& get(std::string_view service);

    explicit ServiceModel(Json model);

    const Json& metadata() const { return at(model_, "metadata"); }
    std::string protocol() const;         // "ec2" or "query"
    std::string service_id() const;       // "EC2", "STS", "CloudWatch"
    std::string endpoint_prefix() const;  // "ec2", "sts", "monitoring"
    std::string signing_name() const;
    std::string api_version() const;

    // The operation by API name ("DescribeNatGateways") or snake case
    // ("describe_nat_gateways"); AttributeError naming it when unknown.
    const Json& operation(const std::string& name) const;
    bool has_operation(const std::string& name) const;
    const Json& shape(const std::string& name) const;
    // The waiter by API name ("NatGatewayAvailable") or snake case
    // ("nat_gateway_available"); ValueError when unknown.
    const Json& waiter(const std::string& name) const;

  private:
    std::string api_name(const std::string& name) const;
    Json model_;
    std::map<std::string, std::string> snake_to_api_;
};

// "DescribeNatGateways" → "describe_nat_gateways".
std::string snake_case(std::string_view api_name);

namespace models {
// The JSON text of an embedded model by file stem; empty when there is none.
std::string_view embedded(std::string_view name);
}  // namespace models

}  // namespace gatewarden::aws
