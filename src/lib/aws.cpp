/*
 * Asks EC2 for a single VPC id and checks the reply in two stages, first for a thrown ClientError,
 * then for its HTTP status.
 */
#include "lib/aws.hpp"

#include "base/logging.hpp"
#include "base/pytext.hpp"

namespace gatewarden::lib::aws {

std::optional<Json> get_vpc(ServiceClient& ec2_client, const std::string& vpc_id) {
    auto& log = logger(kLoggerName);
    Json response;
    try {
        response = ec2_client.call("describe_vpcs", {{"VpcIds", Json::array({vpc_id})}});
    } catch (const ClientError& error) {
        log.error(std::string("**Error** ") + error.what());
        return std::nullopt;
    }
    const Json status = at(at(response, "ResponseMetadata"), "HTTPStatusCode");
    if (py_eq(status, std::int64_t{200})) {
        return at(at(response, "Vpcs"), 0);
    }
    // Reached only when the call itself returned: a status of 202, say, is logged here and gives
    // no VPC.
    log.error("**Error** " + py_str(status));
    return std::nullopt;
}

}  // namespace gatewarden::lib::aws
