#include "commands/delete_ngws_release_eips.hpp"

#include <memory>

#include "base/errors.hpp"
#include "base/logging.hpp"
#include "commands/history.hpp"
#include "commands/run_settings.hpp"
#include "commands/step_runner.hpp"
#include "commands/workflow_support.hpp"
#include "core/Globals.hpp"
#include "lib/ngw.hpp"
#include "lib/rtbl.hpp"
#include "lib/s3.hpp"

namespace gatewarden::commands::delete_ngws_release_eips {

namespace {

namespace ws = workflow_support;
using lib::ngw::id_text;

// The entry whose NAT gateway stays and takes the routes of the others.
constexpr std::size_t kKept = 1;

void upload(const std::shared_ptr<aws::S3Client>& s3_client, const core::BackupLayout& layout) {
    lib::s3::S3BackupCmdV2(s3_client, layout).upload();
}

// The subnet of the kept entry, read at each traffic move: a list recorded
// with a single NAT gateway has none.
std::string keptSubnet(const Json& ngws) {
    if (ngws.size() <= kKept) {
        throw IndexError("list index out of range");
    }
    return id_text(at(ngws[kKept], "subnet_id"), "subnet_id");
}

// An entry's routes went to the kept NAT gateway only when the kept subnet
// still holds an available one: deleting the entry's NAT gateway otherwise
// would leave its routes pointing at nothing. The error ends the run with the
// stack as it is, so a re-run after the kept NAT gateway is back deletes it.
void refuseDeletionWithoutKeptNgw(aws::ServiceClient& ec2_client, const Json& entry,
                                  const std::string& kept_subnet, const std::string& vpc_id) {
    if (lib::rtbl::_get_ngw_id_by_subnet(ec2_client, kept_subnet, vpc_id).is_null()) {
        throw Error(id_text(at(entry, "ngw_id"), "ngw_id") + " is not deleted: no Ngw in " +
                    kept_subnet + " took its routes");
    }
}

// The two steps of every handled entry, each known by its entry: the
// traffic move, then the deletion.
void consolidationSteps(StepRunner& steps, const core::ConfigShaper& ca,
                        const std::shared_ptr<aws::ServiceClient>& ec2_client,
                        const std::string& folder, const std::string& vpc_id, const Json& ngws,
                        const std::string& logger_name) {
    const Json& hs_mode = ca.attr("hs_mode");
    for (std::size_t i = 0; i < ngws.size(); ++i) {
        // With hs_mode 1 only the first two entries are considered.
        if (py_eq(hs_mode, std::int64_t{1}) && i > kKept) {
            continue;
        }
        if (ws::stopsAtCommandCount(i, logger_name)) {
            break;
        }
        if (i == kKept) {
            continue;
        }
        const Json& entry = ngws[i];
        steps.run(entryStep("traffic move", i, entry), [&] {
            // To the kept entry's own NAT gateway (its subnet and Elastic IP),
            // which another NAT gateway of the same subnet must not stand in
            // for.
            const std::string kept_subnet = keptSubnet(ngws);
            return lib::rtbl::NgwTrafficCmdV2(ec2_client, id_text(at(entry, "ngw_id"), "ngw_id"),
                                              id_text(at(entry, "subnet_id"), "subnet_id"), vpc_id,
                                              folder, "", get_or(entry, "eip", nullptr))
                .moveTraffic(kept_subnet, id_text(at(ngws[kKept], "eip"), "eip"));
        });
        steps.run(entryStep("NAT gateway deletion", i, entry), [&] {
            refuseDeletionWithoutKeptNgw(*ec2_client, entry, keptSubnet(ngws), vpc_id);
            return lib::ngw::NgwCmd(ec2_client, vpc_id, folder, "v2").delete_(entry);
        });
    }
}

}  // namespace

Json Manager::get_ngw_id_by_subnet(aws::ServiceClient& ec2_client, const std::string& subnet_id,
                                   const std::string& vpc_id) {
    return ws::get_ngw_id_by_subnet(ec2_client, subnet_id, vpc_id, kModulePath);
}

Json Manager::get_ngw_infos(aws::ServiceClient& ec2_client, const core::ConfigShaper& ca) {
    return ws::get_ngw_infos(ec2_client, id_text(ca.attr("vpc_id"), "vpc_id"), kModulePath);
}

void Manager::execute(const Json& config) {
    const core::ConfigShaper ca = run_settings::checkedConfig(
        config, {run_settings::Setting::VpcRegion, run_settings::Setting::HsModeKey}, kModulePath);
    consolidateVpc(ca, *ws::publishClientManager(config), kModulePath);
}

void Manager::revert(const Json& config) {
    const core::ConfigShaper ca =
        run_settings::checkedConfig(config, {run_settings::Setting::VpcRegion}, kModulePath);
    revertVpc(ca, ws::publishClientManager(config)->getS3Client(), kModulePath);
}

void Manager::cleanup(const Json& /*config*/) {
    logger(kModulePath).info("Not implemented");
}

void consolidateVpc(const core::ConfigShaper& ca, const lib::aws_auth::AwsClientManager& clients,
                    const std::string& logger_name) {
    const auto ec2_client = clients.getEc2Client();
    const auto s3_client = clients.getS3Client();
    const core::BackupLayout& layout = ca.backup_layout();
    const std::string folder = ws::fetchBackupFolder(s3_client, ca);
    const std::string vpc_id = id_text(ca.attr("vpc_id"), "vpc_id");
    CommandHistory::init(folder, vpc_id, "v2");
    // The record comes before the count checks, so that a re-run passes over
    // them.
    const bool discovered_now = !CommandHistory::is_command_i_done(0);
    if (discovered_now) {
        const Json recorded = ws::recordDiscovery(ec2_client, clients.getCwClient(), folder, vpc_id,
                                                  ca.attr("hs_mode"), nullptr);
        ws::requireTwoNgws(recorded.size(), "delete_ngws_release_eips");
    }

    const Json ngws = CommandHistory::get_discovered_ngws();
    MementoHistory::init(folder, vpc_id);
    requireStepsOfList(ngws, folder + "/history.json", logger_name);
    // Each handled entry's NAT gateway not deleted yet goes once its
    // backed-up routes moved.
    Json deleted = Json::array();
    for (std::size_t i = 0; i < ngws.size(); ++i) {
        if (i != kKept && (!py_eq(ca.attr("hs_mode"), std::int64_t{1}) || i < kKept) &&
            !holdsFinishedStep(entryStep("NAT gateway deletion", i, ngws[i]))) {
            deleted.push_back(ngws[i]);
        }
    }
    ws::refuseRoutesLeftBehind(
        *ec2_client, vpc_id, deleted,
        ws::movedFromBackups(folder, discovered_now && core::Globals::dry_run),
        "delete_ngws_release_eips", logger_name);
    runSteps(
        OnFailure::RollBackOnRollbackException,
        [&](StepRunner& steps) {
            consolidationSteps(steps, ca, ec2_client, folder, vpc_id, ngws, logger_name);
        },
        [&] { upload(s3_client, layout); }, logger_name);
    upload(s3_client, layout);
}

void revertVpc(const core::ConfigShaper& ca, const std::shared_ptr<aws::S3Client>& s3_client,
               const std::string& logger_name) {
    const core::BackupLayout& layout = ca.backup_layout();
    MementoHistory::init(ws::fetchBackupFolder(s3_client, ca), ws::textAttr(ca, "vpc_id"));
    requireSoundStack(logger_name);
    restoreAll(logger_name);
    upload(s3_client, layout);
}

GATEWARDEN_REGISTER_WORKFLOW(Manager, kModulePath);

}  // namespace gatewarden::commands::delete_ngws_release_eips
