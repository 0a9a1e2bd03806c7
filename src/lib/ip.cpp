/*
 * Asks EC2 about a list of Elastic IPs in one request and ends the process through SystemExit when
 * the lookup fails or a network interface holds one of them.
 */
#include "lib/ip.hpp"

#include "base/logging.hpp"
#include "base/pytext.hpp"

namespace gatewarden::lib::ip {

void check_eips(aws::ServiceClient& ec2_client, const std::vector<std::string>& eips) {
    auto& log = logger(kLoggerName);
    log.info("- Check EIP usage");
    Json response;
    try {
        // One request covers the whole list, so when it throws, no address has been reported yet.
        response = ec2_client.call("describe_addresses", {{"PublicIps", eips}});
    } catch (const std::exception& error) {
        log.error(std::string("  **Error** ") + error.what());
        throw SystemExit{1};
    }
    bool in_use = false;
    for (const Json& address : at(response, "Addresses")) {
        const std::string public_ip = py_str(at(address, "PublicIp"));
        if (const auto eni = get(address, "NetworkInterfaceId")) {
            log.error("  **Error** " + public_ip + " is used by " + py_str(*eni));
            in_use = true;
        } else {
            log.info("  " + public_ip + " is available.");
        }
    }
    if (in_use) {
        throw SystemExit{1};
    }
    log.info("  Done");
}

}  // namespace gatewarden::lib::ip
