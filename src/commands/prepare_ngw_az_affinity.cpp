// The frame of the workflow (set-up, phase order, upload), the pre-merge
// record, the route clean-up, the zone split, the revert and the clean-up.
// The merge and the planned NAT gateways are in prepare_ngw_az_affinity_plan.cpp.
#include "commands/prepare_ngw_az_affinity.hpp"

#include "aws/run_changes.hpp"
#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/logging.hpp"
#include "base/pytext.hpp"
#include "commands/history.hpp"
#include "commands/prepare_ngw_az_affinity_internal.hpp"
#include "commands/run_settings.hpp"
#include "commands/step_runner.hpp"
#include "commands/workflow_support.hpp"
#include "core/Globals.hpp"
#include "lib/ngw.hpp"
#include "lib/rtbl.hpp"
#include "lib/rtbl_az_affinity/rtbl_clone.hpp"
#include "lib/s3.hpp"
#include "lib/utillib.hpp"

namespace gatewarden::commands::prepare_ngw_az_affinity {

namespace ws = workflow_support;

std::optional<Json> Manager::_to_delete_ngws;

namespace detail {

logging::Logger& log() {
    return logger(kModulePath);
}

std::string phase_folder(const std::string& vpc_backup_folder, const char* phase) {
    return vpc_backup_folder + "/" + phase;
}

std::string section_vpc_id(const core::ConfigShaper& ca) {
    return lib::ngw::id_text(at(ca.attr("vpc"), "vpc_id"), "vpc_id");
}

void record_ngw_infos(const lib::ngw::NgwInfos& infos) {
    CommandHistory::log_discover_ngw_cmd(lib::ngw::ngw_infos_to_entries(infos));
}

void record_pre_merge(const std::string& vpc_backup_folder, const core::ConfigShaper& ca,
                      aws::ServiceClient& ec2_client) {
    ws::recordNgwsAsFound(
        ec2_client, ca, phase_folder(vpc_backup_folder, PRE_MERGE), ws::textAttr(ca, "vpc_id"),
        kModulePath, [](const std::string& text) { lib::utillib::Common::logOperation(text); });
}

}  // namespace detail

namespace {

using namespace detail;

// The NAT gateways that the clean-up touches but the pre-merge record does
// not hold (created after it was made), as entries of the snapshot: without
// them the snapshot could not bring back the routes the clean-up deletes.
Json unrecorded_ngw_entries(const Json& descriptions, const Json& recorded) {
    Json extra = Json::array();
    for (const Json& ngw : descriptions) {
        bool known = false;
        for (const Json& entry : recorded) {
            known = known || at(entry, "ngw_id") == at(ngw, "NatGatewayId");
        }
        if (!known) {
            extra.push_back(lib::ngw::ngw_info_to_entry(lib::ngw::NgwInfo(ngw)));
        }
    }
    return extra;
}

// Removes a phase folder after its stack is undone. A dry run leaves the
// backup folder as it found it.
void remove_phase_folder(const std::string& folder, const std::string& vpc_backup_folder) {
    try {
        log().info("- Delete " + folder);
        if (!files::exists(folder)) {
            throw OSError("[Errno 2] No such file or directory: " + py_repr_text(folder));
        }
        if (!core::Globals::dry_run) {
            files::remove_tree_inside(folder, vpc_backup_folder);
        }
    } catch (const std::exception& error) {
        log().warning(std::string("  **Alert** ") + error.what());
    }
}

// The folder goes only with an empty stack: what could not be undone stays
// recorded, here and in S3, for the next revert.
bool revert_phase(const std::string& vpc_backup_folder, const char* phase) {
    const std::string folder = phase_folder(vpc_backup_folder, phase);
    MementoHistory::init(folder);
    if (!restoreAll(kModulePath)) {
        log().error("  **Error** " + folder +
                    " kept: it records changes not undone; run the revert again");
        return false;
    }
    remove_phase_folder(folder, vpc_backup_folder);
    return true;
}

void upload(const std::shared_ptr<aws::S3Client>& s3_client, const core::BackupLayout& layout) {
    lib::s3::S3BackupCmdV2(s3_client, layout).upload();
}

void run_execute(const Json& config) {
    // Read before anything changes: the planning step needs the Elastic IPs,
    // and a configuration without them should not get as far as the merge.
    using run_settings::Setting;
    const core::ConfigShaper ca = run_settings::checkedConfig(
        config,
        {Setting::VpcRegion, Setting::PlannedEips, Setting::OptionalRouteTableTag, Setting::HsMode,
         Setting::Bucket, Setting::ControllerAddress},
        kModulePath);
    const auto clients = ws::publishClientManager(config);
    const auto aws_ec2_client = clients->getEc2Client();
    const auto cw_client = clients->getCwClient();
    const auto s3_client = clients->getS3Client();
    // Only assigned: the workflow calls no controller, so none may be given.
    const Json& controller_ip = ca.attr("controller_ip");
    core::Globals::controller_ip =
        controller_ip.is_null() ? std::string() : ws::textAttr(ca, "controller_ip");
    const core::BackupLayout& layout = ca.backup_layout();
    const std::string vpc_backup_folder = ws::fetchBackupFolder(s3_client, ca);
    // The phases list the VPC's subnets and NAT gateways again and again;
    // while this run has changed nothing since, the last listing answers.
    // The workflow deletes and waits on no NAT gateway. A dry run changes
    // nothing: the subnet listing it takes for the zones also answers the
    // NAT gateways' subnets asked before it.
    const ClientPtr ec2_client = std::make_shared<aws::ListingReuseClient>(
        aws_ec2_client, core::Globals::dry_run ? ws::textAttr(ca, "vpc_id") : "");

    Manager::init_history(vpc_backup_folder, ca, *ec2_client);
    Manager::remove_non_quad_zero_ngw_route(ca, vpc_backup_folder, ec2_client);
    Manager::clone_rtbl_for_az_affinity(vpc_backup_folder, section_vpc_id(ca), ec2_client);
    Manager::merge_ngw_in_az(vpc_backup_folder, ca, ec2_client, cw_client);
    Manager::add_virtual_ngw(vpc_backup_folder, ca, *ec2_client);
    upload(s3_client, layout);
}

void run_revert(const Json& config) {
    const core::ConfigShaper ca =
        run_settings::checkedConfig(config, {run_settings::Setting::VpcRegion}, kModulePath);
    const auto clients = ws::publishClientManager(config);
    const auto s3_client = clients->getS3Client();
    const core::BackupLayout& layout = ca.backup_layout();
    const std::string vpc_backup_folder = ws::fetchBackupFolder(s3_client, ca);
    const std::string vpc_id = ws::textAttr(ca, "vpc_id");

    // Nothing is undone unless every phase can be.
    // The second stage works on the plan: while its steps are recorded on
    // the VPC folder's own stack, undoing the preparation under them would
    // leave them pointing at what is gone.
    ws::refuseWhileLaterStepsRecorded(vpc_backup_folder, vpc_id, "replace_ngw_with_az_affinity",
                                      "replace_ngw_with_az_affinity", kModulePath);
    for (const char* phase : {MERGE, AZ_AFFINITY, RT_CLEANUP}) {
        MementoHistory::init(phase_folder(vpc_backup_folder, phase), vpc_id);
        requireSoundStack(kModulePath);
    }

    // Newest phase first; a phase with a step not undone leaves the older
    // ones to the next revert, as their undo may rely on it.
    const bool undone = Manager::revert_merge_ngw(vpc_backup_folder) &&
                        Manager::revert_clone_rtbl_for_az_affinity(vpc_backup_folder) &&
                        Manager::revert_rtb_cleanup(vpc_backup_folder);
    if (undone) {
        // The plan goes with the last phase, and so does the record of the
        // VPC as it stood: the next preparation starts from the VPC as it
        // stands then (its route table backups stay).
        CommandHistory::init(vpc_backup_folder, vpc_id, "v2");
        CommandHistory::pop();
        CommandHistory::init(phase_folder(vpc_backup_folder, PRE_MERGE), vpc_id, "v2");
        CommandHistory::pop();
    }
    upload(s3_client, layout);
}

}  // namespace

std::vector<std::string> configured_eips(const core::ConfigShaper& ca) {
    const Json& eips = at(ca.attr("vpc"), "eips");
    if (!eips.is_array()) {
        throw TypeError("vpc.eips must be a list of Elastic IP addresses, not " +
                        py_type_name(eips));
    }
    std::vector<std::string> out;
    for (const Json& eip : eips) {
        out.push_back(lib::ngw::id_text(eip, "an Elastic IP address of vpc.eips"));
    }
    return out;
}

void Manager::logOperation(const std::string& des) {
    const std::string rule(45, '=');
    for (const std::string& line :
         {std::string(), rule, std::string(), des, std::string(), rule, std::string()}) {
        log().info(line);
    }
}

Json Manager::refresh_ngw_infos(aws::ServiceClient& ec2_client, const core::ConfigShaper& ca) {
    Json entries = CommandHistory::get_discovered_ngws();
    lib::ngw::NgwInfoManager().refresh_ngw_infos(ec2_client, ws::textAttr(ca, "vpc_id"), entries);
    return entries;
}

void Manager::init_history(const std::string& vpc_backup_folder, const core::ConfigShaper& ca,
                           aws::ServiceClient& ec2_client) {
    CommandHistory::init(phase_folder(vpc_backup_folder, PRE_MERGE), ws::textAttr(ca, "vpc_id"),
                         "v2");
    if (CommandHistory::is_command_i_done(0)) {
        return;
    }
    record_pre_merge(vpc_backup_folder, ca, ec2_client);
}

void Manager::remove_non_quad_zero_ngw_route(const core::ConfigShaper& ca,
                                             const std::string& vpc_backup_folder,
                                             const ClientPtr& ec2_client) {
    logOperation("remove_non_quad_zero_ngw_route");
    const std::string folder = phase_folder(vpc_backup_folder, RT_CLEANUP);
    const std::string vpc_id = ws::textAttr(ca, "vpc_id");
    MementoHistory::init(folder, vpc_id);
    const Json ngws = lib::ngw::get_existing_ngws(*ec2_client, nullptr, vpc_id);
    // The pre-merge history, which phase 1 left selected.
    const Json ngw_infos = refresh_ngw_infos(*ec2_client, ca);
    requireStepsOfList(ngw_infos, CommandHistory::folder() + "/history.json", kModulePath);
    StepRunner steps;
    steps.run(
        stepIdentity("route snapshot"),
        [&] {
            Json snapshotted = ngw_infos;
            for (Json& extra : unrecorded_ngw_entries(ngws, ngw_infos)) {
                snapshotted.push_back(std::move(extra));
            }
            return lib::rtbl::SnapshotRTCmd(ec2_client, folder, vpc_id, std::move(snapshotted),
                                            ws::textAttr(ca, "s3_bucket"), "", "v2")
                .execute();
        },
        true);
    // A clean-up that left routes gives no memento and is not recorded: the
    // next run does it again.
    steps.run(stepIdentity("route clean-up"), [&] {
        return lib::rtbl::RouteTblCleanupCmd(ec2_client, section_vpc_id(ca),
                                             lib::ngw::ngw_ids_of(ngws))
            .execute();
    });
}

void Manager::clone_rtbl_for_az_affinity(const std::string& vpc_backup_folder,
                                         const std::string& vpc_id, const ClientPtr& ec2_client) {
    logOperation("clone_rtbl_for_az_affinity");
    MementoHistory::init(phase_folder(vpc_backup_folder, AZ_AFFINITY), vpc_id);
    lib::rtbl_az_affinity::RouteTblAzCloneCmd(ec2_client).clone(vpc_id);
}

void Manager::execute(const Json& config) {
    logged(*this, "execute", config, [&] { run_execute(config); });
}

bool Manager::revert_rtb_cleanup(const std::string& vpc_backup_folder) {
    return revert_phase(vpc_backup_folder, RT_CLEANUP);
}

bool Manager::revert_merge_ngw(const std::string& vpc_backup_folder) {
    return revert_phase(vpc_backup_folder, MERGE);
}

bool Manager::revert_clone_rtbl_for_az_affinity(const std::string& vpc_backup_folder) {
    return revert_phase(vpc_backup_folder, AZ_AFFINITY);
}

void Manager::revert(const Json& config) {
    logged(*this, "revert", config, [&] { run_revert(config); });
}

void Manager::cleanup(const Json& config) {
    const core::ConfigShaper ca = run_settings::checkedConfig(
        config, {run_settings::Setting::VpcRegion, run_settings::Setting::Region}, kModulePath);
    const auto clients = ws::makeClientManager(config);
    lib::ngw::CleanupNgwCmd(clients->getEc2Client(), nullptr, ws::textAttr(ca, "vpc_id"),
                            ws::textAttr(ca, "region"))
        .execute();
}

GATEWARDEN_REGISTER_WORKFLOW(Manager, kModulePath);

}  // namespace gatewarden::commands::prepare_ngw_az_affinity
