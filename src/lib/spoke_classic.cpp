// Spoke module: the classic spoke gateway (a gateway and its HA gateway),
// deployed and removed through the v1 API.
#include <algorithm>
#include <optional>

#include "base/errors.hpp"
#include "core/Globals.hpp"
#include "lib/spoke.hpp"
#include "lib/spoke_internal.hpp"

namespace gatewarden::lib::spoke {

using core::Globals;
using namespace detail;
namespace cb = corvane_backend;

namespace {

// A deployment step's reply: a refusal stops the deployment.
void checkDeployReply(const Json& reply) {
    cb::handleControllerApiFailureAndExit(reply);
    logReturned(reply);
}

// A removal step's reply: a refusal is logged and the removal goes on.
void checkRemoveReply(const Json& reply) {
    if (cb::handleControllerApiFailure(reply)) {
        log().info("  " + text(reply));
    }
}

// A reply that says the controller refused the request.
bool refusedReply(const Json& reply) {
    return py_eq(get_or(reply, "return", nullptr), false);
}

}  // namespace

void deployClassicSpoke(const std::string& CID, const std::string& controller_api_url,
                        const std::string& account_name, const std::string& spoke_gw_name,
                        const OptText& spoke_gw_size, const std::string& vpc,
                        const std::string& region, const ngw::NgwInfos& ngwInfos) {
    const std::string size = sizeFor(spoke_gw_size, recordAt(ngwInfos, 0));
    const std::string subnet = needText(recordAt(ngwInfos, 0).subnet_cidr, "subnet_cidr");
    log().info("- Deploy spoke gateway " + spoke_gw_name + " in " + subnet);
    // A deployment that stopped after the controller made the gateway (or
    // its HA gateway) finds it in this VPC and does not ask for it again.
    std::optional<Json> present;
    if (!Globals::dry_run) {
        present = listedRecord(listGateway(CID, controller_api_url, spoke_gw_name), spoke_gw_name);
        // Another VPC's gateway of that name is neither taken nor given an
        // HA gateway: refused before anything is sent. One whose record
        // names no VPC is not taken either.
        if (present && namesOtherVpc(*present, vpc)) {
            throw CorvaneException("  spoke gateway " + spoke_gw_name + " is in " +
                                   vpcOf(*present) + ", not in " + vpc +
                                   ": nothing is deployed; choose another spoke_gw_name");
        }
        if (present && !inVpc(*present, vpc, false)) {
            present.reset();
        }
    }
    const auto holds = [&](const std::string& cidr, bool ha) {
        if (!present) {
            return false;
        }
        if (!ha) {
            return textField(*present, "public_subnet") == cidr;
        }
        const Json list = get_or(*present, "hagw_details_list", Json::array());
        return list.is_array() && std::any_of(list.begin(), list.end(), [&](const Json& entry) {
                   return textField(entry, "public_subnet") == cidr;
               });
    };
    if (holds(subnet, false)) {
        log().info("  spoke gateway " + spoke_gw_name + " is already in " + subnet + ", kept");
    } else if (!Globals::dry_run) {
        checkDeployReply(post(controller_api_url, Form(CID, "create_spoke_gw")
                                                      .add("account_name", account_name)
                                                      .add("gw_name", spoke_gw_name)
                                                      .add("gw_size", size)
                                                      .add("public_subnet", subnet)
                                                      .add("vpc_id", vpc)
                                                      .add("region", region)
                                                      .add("cloud_type", "1")
                                                      .add("reuse_eip", "off")));
    }
    if (ngwInfos.size() < 2) {
        return;
    }
    const std::string ha_subnet = needText(recordAt(ngwInfos, 1).subnet_cidr, "subnet_cidr");
    log().info("- Enable HA on spoke gateway " + spoke_gw_name + " in " + ha_subnet);
    if (holds(ha_subnet, true)) {
        log().info("  HA gateway of " + spoke_gw_name + " is already in " + ha_subnet + ", kept");
    } else if (!Globals::dry_run) {
        checkDeployReply(post(controller_api_url, Form(CID, "enable_spoke_ha")
                                                      .add("account_name", account_name)
                                                      .add("gw_name", spoke_gw_name)
                                                      .add("public_subnet", ha_subnet)));
    }
}

void deleteSpoke(const std::string& CID, const std::string& controller_api_url,
                 const std::string& spoke_gw_name) {
    // The reverse of the deployment: HA first, then the gateway. A revert
    // stopped after the controller carried out one of them asks again; a
    // refusal where the controller lists nothing left to remove is no
    // failure.
    log().info("- Disable HA on spoke gateway " + spoke_gw_name);
    if (!Globals::dry_run) {
        const Json reply =
            post(controller_api_url, Form(CID, "disable_spoke_ha").add("gw_name", spoke_gw_name));
        if (refusedReply(reply) && listsNoHaGateway(CID, controller_api_url, spoke_gw_name)) {
            log().info("  spoke gateway " + spoke_gw_name + " has no HA gateway");
        } else {
            checkRemoveReply(reply);
        }
    }
    log().info("- Delete existing spoke gateway " + spoke_gw_name);
    if (!Globals::dry_run) {
        const Json reply = post(
            controller_api_url,
            Form(CID, "delete_container").add("cloud_type", "1").add("gw_name", spoke_gw_name));
        if (!refusedAsGone(reply, CID, controller_api_url, spoke_gw_name)) {
            checkRemoveReply(reply);
        }
    }
}

DeployClassicSpokeGwCmd::DeployClassicSpokeGwCmd(OptText account_name_, OptText spoke_gw_name_,
                                                 OptText spoke_gw_size_, OptText vpc_id_,
                                                 OptText region_,
                                                 std::optional<ngw::NgwInfos> ngwInfos_)
    : account_name(std::move(account_name_)),
      spoke_gw_name(std::move(spoke_gw_name_)),
      spoke_gw_size(std::move(spoke_gw_size_)),
      vpc_id(std::move(vpc_id_)),
      region(std::move(region_)),
      ngwInfos(std::move(ngwInfos_)) {}

Json DeployClassicSpokeGwCmd::execute() {
    logOperation("DeployClassicSpokeGwCmd");
    const std::string CID = Globals::CID;
    const std::string url = endpoint("v1");
    if (!ngwInfos) {
        throw TypeError("DeployClassicSpokeGwCmd needs the NAT gateway records, not None");
    }
    deployClassicSpoke(CID, url, needText(account_name, "account_name"),
                       needText(spoke_gw_name, "spoke_gw_name"), spoke_gw_size,
                       needText(vpc_id, "vpc_id"), needText(region, "region"), *ngwInfos);
    return nullptr;
}

void DeployClassicSpokeGwCmd::undo() {
    logOperation("DeployClassicSpokeGwCmd");
    const std::string name = needText(spoke_gw_name, "spoke_gw_name");
    if (otherVpcsGateway(Globals::CID, endpoint("v1"), name, vpc_id, "not removed")) {
        return;
    }
    deleteSpoke(Globals::CID, endpoint("v1"), name);
}

}  // namespace gatewarden::lib::spoke
