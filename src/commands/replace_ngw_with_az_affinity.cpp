#include "commands/replace_ngw_with_az_affinity.hpp"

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

namespace gatewarden::commands::replace_ngw_with_az_affinity {

namespace {

namespace ws = workflow_support;
using lib::ngw::id_text;

// The baseline egress test goes through the NAT gateways that exist now: not
// through planned ones, nor through those whose spoke gateway goes to another
// zone.
Json baselineGateways(const Json& ngwInfos) {
    Json gateways = Json::array();
    for (const Json& entry : ngwInfos) {
        if (!lib::ngw::is_planned_ngw(at(entry, "ngw_id")) && is_none(at(entry, "target_spoke"))) {
            gateways.push_back(ws::baselineGateway(entry));
        }
    }
    return gateways;
}

// The entry's spoke gateway lands in its target's subnet with the target's
// size when it has a target, on the entry's own Elastic IP either way.
ws::SpokePlace spokePlace(const Json& entry, const char* size_key) {
    const Json& target = at(entry, "target_spoke");
    const Json& place = is_none(target) ? entry : target;
    return {id_text(at(place, "subnet_cidr"), "subnet_cidr"), at(entry, "eip"),
            at(place, size_key)};
}

std::shared_ptr<Memento> deleteNgw(const ws::SpokeRun& run, const Json& entry) {
    return lib::ngw::NgwCmdV2(run.ec2_client, run.vpc_id, run.folder, "v2").delete_(entry);
}

template <class Snapshot>
std::shared_ptr<Memento> snapshot(const ws::SpokeRun& run, const core::ConfigShaper& ca,
                                  const Json& ngwInfos, const char* tag) {
    return Snapshot(run.ec2_client, run.folder, run.vpc_id, ngwInfos, ws::textAttr(ca, "s3_bucket"),
                    tag, "v2")
        .execute();
}

// The first entry's routes are snapshotted and moved to the NAT gateway that
// holds the second entry's Elastic IP before its NAT gateway goes and the
// primary spoke gateway takes its Elastic IP.
std::shared_ptr<Json> firstEntrySteps(StepRunner& steps, const core::ConfigShaper& ca,
                                      const ws::SpokeRun& run, const Json& ngwInfos) {
    std::shared_ptr<Json> spoke_info;
    const Json& entry = at(ngwInfos, 0);
    steps.run(
        entryStep("route snapshot s1", 0, entry),
        [&] { return snapshot<lib::rtbl::SnapshotRTOnlyCmd>(run, ca, ngwInfos, "s1"); }, true);
    steps.run(entryStep("traffic move", 0, entry),
              [&] { return ws::moveFirstEntryTraffic(run, entry, at(ngwInfos, 1), "s1"); });
    steps.run(entryStep("NAT gateway deletion", 0, entry), [&] { return deleteNgw(run, entry); });
    ws::spokeGatewayStep(
        steps, ca, run.vpc_id, entry, 0, true, [&] { return spokePlace(entry, "initial_size"); },
        run.spoke_gw_tag, spoke_info);
    steps.run(entryStep("route snapshot s2", 0, entry),
              [&] { return snapshot<lib::rtbl::SnapshotRTCmd>(run, ca, ngwInfos, "s2"); });
    steps.run(entryStep("SNAT", 0, entry),
              [&] { return lib::spoke::SnatCmd(ws::textAttr(ca, "spoke_gw_name")).enable(); });
    return spoke_info;
}

// A later entry's (at `index`) NAT gateway goes, and an HA gateway takes its
// Elastic IP.
std::shared_ptr<Json> laterEntrySteps(StepRunner& steps, const core::ConfigShaper& ca,
                                      const ws::SpokeRun& run, const Json& entry,
                                      std::size_t index) {
    std::shared_ptr<Json> spoke_info;
    steps.run(
        entryStep("NAT gateway deletion", index, entry), [&] { return deleteNgw(run, entry); },
        true);
    ws::spokeGatewayStep(
        steps, ca, run.vpc_id, entry, index, false, [&] { return spokePlace(entry, "size"); },
        run.spoke_gw_tag, spoke_info);
    return spoke_info;
}

// What the steps read of an entry: its NAT gateway (a planned one is deleted
// by nothing), the subnet and the Elastic IP of its spoke gateway, and,
// unless a size is configured, the sizes of the place its spoke gateway goes
// to (its target's when it has one); the first entry's own sizes for the
// resize of the primary.
std::vector<entry_checks::FieldNeed> entryNeeds(const core::ConfigShaper& ca, std::size_t index,
                                                const Json& entry) {
    using namespace entry_checks;
    const bool targeted = !is_none(get_or(entry, "target_spoke", nullptr));
    const std::string place = targeted ? "target_spoke." : "";
    std::vector<FieldNeed> needs = {{"ngw_id", ngwIdForm()},
                                    {"subnet_id", subnetIdForm()},
                                    {"eip", addressForm()},
                                    {place + "subnet_cidr", cidrForm()}};
    if (is_none(ca.attr("spoke_gw_size"))) {
        needs.push_back({place + (index == 0 ? "initial_size" : "size"), sizeForm()});
        if (index == 0) {
            needs.push_back({"size", sizeForm()});
        }
        if (index == 0 && targeted) {
            needs.push_back({"initial_size", sizeForm()});
        }
    }
    return needs;
}

}  // namespace

Json Manager::get_ngw_infos(aws::ServiceClient& ec2_client, const core::ConfigShaper& ca) {
    Json ngwInfos = CommandHistory::get_discovered_ngws();
    lib::ngw::NgwInfoManager().refresh_ngw_infos(ec2_client, ws::textAttr(ca, "vpc_id"), ngwInfos);
    return ngwInfos;
}

void Manager::execute(const Json& config) {
    logged(*this, "execute", config, [&] {
        const core::ConfigShaper ca = run_settings::shapeConfig(config, kModulePath);
        ws::executeSpokeRun(
            ca, config,
            {"replace_ngw_with_az_affinity", kModulePath,
             [&](aws::ServiceClient& ec2_client) { return get_ngw_infos(ec2_client, ca); },
             baselineGateways,
             [&](StepRunner& steps, const ws::SpokeRun& run, const Json& ngwInfos, std::size_t i) {
                 return i == 0 ? firstEntrySteps(steps, ca, run, ngwInfos)
                               : laterEntrySteps(steps, ca, run, ngwInfos[i], i);
             },
             [](const Json& entry) { return spokePlace(entry, "size").subnet_cidr; },
             [&](std::size_t index, const Json& entry) { return entryNeeds(ca, index, entry); }});
    });
}

void Manager::revert(const Json& config) {
    logged(*this, "revert", config, [&] { ws::revertSpokeRun(config, kModulePath); });
}

void Manager::cleanup(const Json&) {
    logger(kModulePath).info("Not implemented");
}

GATEWARDEN_REGISTER_WORKFLOW(Manager, kModulePath);

}  // namespace gatewarden::commands::replace_ngw_with_az_affinity
