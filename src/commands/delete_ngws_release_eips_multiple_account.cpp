#include "commands/delete_ngws_release_eips_multiple_account.hpp"

#include <cstdint>
#include <vector>

#include "base/errors.hpp"
#include "base/logging.hpp"
#include "base/pytext.hpp"
#include "commands/delete_ngws_release_eips.hpp"
#include "commands/workflow_support.hpp"
#include "core/ConfigShaperVpcMigration.hpp"
#include "lib/aws.hpp"
#include "lib/ngw.hpp"
#include "lib/utillib.hpp"

namespace gatewarden::commands::delete_ngws_release_eips_multiple_account {

GATEWARDEN_REGISTER_WORKFLOW(Manager, kModuleName);

namespace {

namespace ws = workflow_support;
using lib::ngw::id_text;
using lib::utillib::Common;

// The list under `key`; KeyError when it is missing, TypeError when it is no
// list.
const Json& list_at(const Json& mapping, const char* key) {
    const Json& value = at(mapping, key);
    if (!value.is_array()) {
        throw TypeError(std::string(key) + " must be a list, not " + py_type_name(value));
    }
    return value;
}

// The position of the first entry of each distinct `vpc_id` of a region's
// list, in list order.
std::vector<std::size_t> first_entries(const Json& vpcs) {
    std::vector<std::size_t> positions;
    for (std::size_t v = 0; v < vpcs.size(); ++v) {
        const Json& id = at(vpcs[v], "vpc_id");
        bool seen = false;
        for (const std::size_t earlier : positions) {
            seen = seen || py_eq(at(vpcs[earlier], "vpc_id"), id);
        }
        if (!seen) {
            positions.push_back(v);
        }
    }
    return positions;
}

void alertNotImplemented(const std::string& operation) {
    logger(kModuleName)
        .info(std::string("**Alert** ") + kModuleName + ".Manager." + operation +
              " - Not implemented");
}

// The set-up of one VPC's step: its client manager published (the restores
// and rollbacks take their EC2 client from there: this VPC's account, role
// and region), the VPC looked up and its banner logged. Nothing, after the
// lookup's error line, when EC2 does not know the VPC.
ws::ClientManagerPtr openVpc(const Json& config, const core::ConfigShaper& ca) {
    auto clients = ws::publishClientManager(config);
    const auto vpc =
        lib::aws::get_vpc(*clients->getEc2Client(), id_text(ca.attr("vpc_id"), "vpc_id"));
    if (!vpc) {
        return nullptr;
    }
    Common::logVpcHeader(*vpc);
    return clients;
}

}  // namespace

Json Manager::get_ngw_id_by_subnet(aws::ServiceClient& ec2_client, const std::string& subnet_id,
                                   const std::string& vpc_id) {
    return ws::get_ngw_id_by_subnet(ec2_client, subnet_id, vpc_id, kModuleName);
}

Json Manager::get_ngw_infos(aws::ServiceClient& ec2_client, const core::ConfigShaper& ca) {
    return ws::get_ngw_infos(ec2_client, id_text(ca.attr("vpc_id"), "vpc_id"), kModuleName);
}

void Manager::walk(const Json& accounts_data, const std::function<void(const Json&)>& per_vpc) {
    Json YAML = Json::object();
    Common::readGlobalConfigOption(accounts_data, YAML);
    const Json& accounts = list_at(accounts_data, "account_info");
    for (std::size_t aindex = 0; aindex < accounts.size(); ++aindex) {
        const Json& account = accounts[aindex];
        Common::logAccountHeader(account);
        // Each account starts from the global options alone.
        Json accYaml = YAML;
        Common::readAccountOption(account, accYaml);
        const Json& regions = list_at(account, "regions");
        for (std::size_t rindex = 0; rindex < regions.size(); ++rindex) {
            const Json& region = regions[rindex];
            Common::logRegionHeader(region);
            for (const std::size_t vindex : first_entries(list_at(region, "vpcs"))) {
                per_vpc(core::ConfigShaperMultipleVpcMigration(
                            accounts_data, static_cast<std::int64_t>(aindex),
                            static_cast<std::int64_t>(rindex), static_cast<std::int64_t>(vindex))
                            .getConfig());
            }
        }
    }
}

void Manager::execute(const Json& accounts_data) {
    walk(accounts_data, [this](const Json& config) { execute_single_vpc(config); });
}

void Manager::execute_single_vpc(const Json& config) {
    const core::ConfigShaper ca(config);
    if (const auto clients = openVpc(config, ca)) {
        delete_ngws_release_eips::consolidateVpc(ca, *clients, kModuleName);
    }
}

void Manager::revert(const Json& accounts_data) {
    walk(accounts_data, [this](const Json& config) { revert_single_vpc(config); });
}

void Manager::revert_single_vpc(const Json& config) {
    const core::ConfigShaper ca(config);
    if (const auto clients = openVpc(config, ca)) {
        delete_ngws_release_eips::revertVpc(ca, clients->getS3Client(), kModuleName);
    }
}

void Manager::clear_s3(const Json& accounts_data) {
    walk(accounts_data, [this](const Json& config) { BaseFlowHandler::clear_s3(config); });
}

void Manager::cleanup(const Json& /*config*/) {
    alertNotImplemented("cleanup");
}

void Manager::s3_download(const Json& /*config*/) {
    alertNotImplemented("s3_download");
}

}  // namespace gatewarden::commands::delete_ngws_release_eips_multiple_account
