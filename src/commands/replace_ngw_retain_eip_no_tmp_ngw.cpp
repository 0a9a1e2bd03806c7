#include "commands/replace_ngw_retain_eip_no_tmp_ngw.hpp"

#include <memory>
#include <vector>

#include "base/logging.hpp"
#include "commands/entry_checks.hpp"
#include "commands/history.hpp"
#include "commands/run_settings.hpp"
#include "commands/step_runner.hpp"
#include "commands/workflow_support.hpp"
#include "lib/ngw.hpp"
#include "lib/rtbl.hpp"
#include "lib/spoke.hpp"

namespace gatewarden::commands::replace_ngw_retain_eip_no_tmp_ngw {

namespace {

using lib::ngw::id_text;
namespace support = workflow_support;

logging::Logger& log() {
    return logger(kModule);
}

// The NAT gateways as the baseline egress test sees them: all of them.
Json baseline_gateways(const Json& ngwInfos) {
    Json gateways = Json::array();
    for (const Json& entry : ngwInfos) {
        gateways.push_back(support::baselineGateway(entry));
    }
    return gateways;
}

// Deletes the entry's NAT gateway, keeping its Elastic IP allocated.
std::shared_ptr<Memento> delete_ngw(const support::SpokeRun& run, const Json& entry) {
    return lib::ngw::NgwCmd(run.ec2_client, run.vpc_id, run.folder, "v2").delete_(entry);
}

// A gateway of the spoke on the entry's Elastic IP in its subnet: the primary
// at the first entry's initial size, an HA gateway at its entry's size.
void spoke_step(StepRunner& steps, const core::ConfigShaper& ca, const support::SpokeRun& run,
                const Json& entry, std::size_t index, std::shared_ptr<Json>& spoke_info) {
    const bool primary = index == 0;
    support::spokeGatewayStep(
        steps, ca, run.vpc_id, entry, index, primary,
        [&]() -> support::SpokePlace {
            return {id_text(at(entry, "subnet_cidr"), "subnet_cidr"), at(entry, "eip"),
                    at(entry, primary ? "initial_size" : "size")};
        },
        run.spoke_gw_tag, spoke_info);
}

// The steps of the first NAT gateway: its traffic goes to the NAT gateway of
// the second entry's subnet before it is deleted and its Elastic IP taken by
// the primary spoke gateway.
std::shared_ptr<Json> first_entry_steps(StepRunner& steps, const core::ConfigShaper& ca,
                                        const support::SpokeRun& run, const Json& ngwInfos) {
    std::shared_ptr<Json> spoke_info;
    const Json& entry = at(ngwInfos, 0);
    const auto snapshot = [&](const char* tag) {
        return lib::rtbl::SnapshotRTCmd(run.ec2_client, run.folder, run.vpc_id, ngwInfos,
                                        support::textAttr(ca, "s3_bucket"), tag, "v2")
            .execute();
    };
    steps.run(
        entryStep("route snapshot s1", 0, entry), [&] { return snapshot("s1"); }, true);
    // To the second entry's own NAT gateway; a move that is not complete
    // fails the step, so the first NAT gateway is not deleted.
    steps.run(entryStep("traffic move", 0, entry),
              [&] { return support::moveFirstEntryTraffic(run, entry, at(ngwInfos, 1), "s1"); });
    steps.run(entryStep("NAT gateway deletion", 0, entry), [&] { return delete_ngw(run, entry); });
    spoke_step(steps, ca, run, entry, 0, spoke_info);
    steps.run(entryStep("route snapshot s2", 0, entry), [&] { return snapshot("s2"); });
    steps.run(entryStep("SNAT", 0, entry),
              [&] { return lib::spoke::SnatCmd(support::textAttr(ca, "spoke_gw_name")).enable(); });
    return spoke_info;
}

// The steps of a later NAT gateway (at `index`): deleted, and its Elastic IP
// taken by an HA gateway of the spoke.
std::shared_ptr<Json> later_entry_steps(StepRunner& steps, const core::ConfigShaper& ca,
                                        const support::SpokeRun& run, const Json& entry,
                                        std::size_t index) {
    std::shared_ptr<Json> spoke_info;
    steps.run(
        entryStep("NAT gateway deletion", index, entry), [&] { return delete_ngw(run, entry); },
        true);
    spoke_step(steps, ca, run, entry, index, spoke_info);
    return spoke_info;
}

// What the steps read of an entry: its NAT gateway (to delete, by its subnet
// and Elastic IP), the subnet and the Elastic IP its spoke gateway takes,
// and its size unless one is configured (the first entry's initial size and
// the size the primary is resized to). The list must be one this workflow
// works on: prepare_ngw_az_affinity's plan (planned NAT gateways, spoke
// gateways meant for another zone) is replace_ngw_with_az_affinity's.
std::vector<entry_checks::FieldNeed> entry_needs(const core::ConfigShaper& ca, std::size_t index) {
    using namespace entry_checks;
    std::vector<FieldNeed> needs = discoveredEntryNeeds();
    needs.push_back({"eip", addressForm()});
    if (is_none(ca.attr("spoke_gw_size"))) {
        needs.push_back({"size", sizeForm()});
        if (index == 0) {
            needs.push_back({"initial_size", sizeForm()});
        }
    }
    return needs;
}

}  // namespace

Json Manager::get_ngw_id_by_subnet(aws::ServiceClient& ec2_client, const std::string& subnet_id,
                                   const std::string& vpc_id) {
    const Json ngws = lib::ngw::get_ngw_by_subnet(ec2_client, subnet_id, vpc_id);
    if (ngws.empty()) {
        log().info("  No Ngw found in " + vpc_id + "::" + subnet_id);
        return nullptr;
    }
    return ngws.front();
}

Json Manager::get_ngw_infos(aws::ServiceClient& ec2_client, const core::ConfigShaper& ca) {
    Json ngwInfos = CommandHistory::get_discovered_ngws();
    const std::string vpc_id = support::textAttr(ca, "vpc_id");
    for (Json& entry : ngwInfos) {
        // By its Elastic IP too: two NAT gateways of one subnet are two entries.
        const Json ngw = support::ngw_of_entry(ec2_client, entry, vpc_id, kModule);
        if (is_none(ngw)) {
            continue;
        }
        const Json& address = at(at(ngw, "NatGatewayAddresses"), 0);
        entry["ngw_id"] = at(ngw, "NatGatewayId");
        entry["private_ip"] = at(address, "PrivateIp");
        entry["eip"] = at(address, "PublicIp");
    }
    return ngwInfos;
}

void Manager::execute(const Json& config) {
    logged(*this, "execute", config, [&] {
        const core::ConfigShaper ca = run_settings::shapeConfig(config, kModule);
        support::executeSpokeRun(
            ca, config,
            {"replace_ngw_retain_eip_no_tmp_ngw", kModule,
             [&](aws::ServiceClient& ec2_client) { return get_ngw_infos(ec2_client, ca); },
             baseline_gateways,
             [&](StepRunner& steps, const support::SpokeRun& run, const Json& ngwInfos,
                 std::size_t i) {
                 return i == 0 ? first_entry_steps(steps, ca, run, ngwInfos)
                               : later_entry_steps(steps, ca, run, ngwInfos[i], i);
             },
             [](const Json& entry) { return id_text(at(entry, "subnet_cidr"), "subnet_cidr"); },
             [&](std::size_t index, const Json&) { return entry_needs(ca, index); }});
    });
}

void Manager::revert(const Json& config) {
    logged(*this, "revert", config, [&] { support::revertSpokeRun(config, kModule); });
}

void Manager::cleanup(const Json&) {
    log().info("Not implemented");
}

GATEWARDEN_REGISTER_WORKFLOW(Manager, kModule);

}  // namespace gatewarden::commands::replace_ngw_retain_eip_no_tmp_ngw
