#include "commands/keep_one_ngw_per_az.hpp"

#include <iterator>
#include <utility>
#include <vector>

#include "base/errors.hpp"
#include "base/logging.hpp"
#include "base/pytext.hpp"
#include "commands/history.hpp"
#include "commands/run_settings.hpp"
#include "commands/step_runner.hpp"
#include "commands/workflow_support.hpp"
#include "lib/gw_sizing.hpp"
#include "lib/ngw.hpp"
#include "lib/rtbl.hpp"
#include "lib/s3.hpp"

namespace gatewarden::commands::keep_one_ngw_per_az {

namespace {

namespace ws = workflow_support;
using lib::ngw::id_text;

// One zone's recorded entries; the first is the NAT gateway the zone keeps.
struct Zone {
    Json az;
    std::vector<Json*> entries;
    std::vector<std::size_t> indexes;  // of the entries in the recorded list
};

logging::Logger& log() {
    return logger(kModulePath);
}

// The framed lines that announce where a NAT gateway list is stored.
void logStore(const std::string& text) {
    const std::string rule(45, '-');
    for (const std::string& line : {std::string(), rule, std::string()}) {
        log().info(line);
    }
    log().info(text);
    for (const std::string& line : {std::string(), rule, std::string()}) {
        log().info(line);
    }
}

// The zones of the entries in order of first appearance, each with its
// entries in list order.
std::vector<Zone> groupByZone(Json& entries) {
    std::vector<Zone> zones;
    for (std::size_t index = 0; index < entries.size(); ++index) {
        Json& entry = entries[index];
        const Json& az = at(entry, "az");
        auto zone = zones.begin();
        while (zone != zones.end() && !py_eq(zone->az, az)) {
            ++zone;
        }
        if (zone == zones.end()) {
            zones.push_back({az, {}, {}});
            zone = std::prev(zones.end());
        }
        zone->entries.push_back(&entry);
        zone->indexes.push_back(index);
    }
    return zones;
}

// A merge needs NAT gateways in two zones at least: otherwise an ERROR line,
// and the process ends (status 1).
void requireTwoZones(const std::vector<Zone>& zones) {
    if (zones.size() < 2) {
        log().error("**Error** requires at least two Ngw in different AZ, only " +
                    std::to_string(zones.size()) + " is found");
        throw SystemExit{1};
    }
}

// Points the routes of each zone's further NAT gateways at the zone's kept
// one, one undoable step each, after a snapshot of the zone's route tables.
// A step whose memento is stored is passed over; the kept entry's traffic
// adds up the zone's either way. A failed step ends the run with the stack
// as it stands (a move that moved some routes recorded with its way back),
// for the next run or the revert.
void mergeZones(const std::vector<Zone>& zones, const Json& entries,
                const std::string& merge_folder, const core::ConfigShaper& ca,
                const std::shared_ptr<aws::ServiceClient>& ec2_client, const std::string& vpc_id) {
    const std::string s3_bucket = id_text(ca.attr("s3_bucket"), "s3_bucket");
    MementoHistory::init(merge_folder, vpc_id);
    requireStepsOfList(entries, merge_folder + "/history.json", kModulePath);
    StepRunner steps;
    for (const Zone& zone : zones) {
        if (zone.entries.size() < 2) {
            continue;
        }
        const std::string tag = id_text(zone.az, "az");
        Json& kept = *zone.entries.front();
        // The zone's moves read back the backups its snapshot has just
        // written: they are taken from memory, and released with the zone.
        const lib::rtbl::KeepWrittenBackups read_back;
        steps.run(
            stepIdentity("zone snapshot", zone.az),
            [&] {
                Json zone_entries = Json::array();
                for (const Json* entry : zone.entries) {
                    zone_entries.push_back(*entry);
                }
                return lib::rtbl::SnapshotRTOnlyCmd(ec2_client, merge_folder, vpc_id,
                                                    std::move(zone_entries), s3_bucket, tag, "v2")
                    .execute();
            },
            true);
        const std::string kept_subnet = id_text(at(kept, "subnet_id"), "subnet_id");
        for (std::size_t i = 1; i < zone.entries.size(); ++i) {
            const Json& further = *zone.entries[i];
            steps.run(entryStep("traffic move", zone.indexes[i], further), [&] {
                // To the kept entry's own NAT gateway: a further one may
                // share its subnet.
                return lib::rtbl::NgwTrafficCmdV2(
                           ec2_client, id_text(at(further, "ngw_id"), "ngw_id"),
                           id_text(at(further, "subnet_id"), "subnet_id"), vpc_id, merge_folder,
                           tag, get_or(further, "eip", nullptr))
                    .moveTraffic(kept_subnet, id_text(at(kept, "eip"), "eip"));
            });
            kept["bps"] = ws::addNumbers(at(kept, "bps"), at(further, "bps"));
            log().info("- Add " + py_str(at(further, "ngw_id")) + " bps " +
                       py_str(at(further, "bps")) + " to " + py_str(at(kept, "ngw_id")));
        }
    }
}

void upload(const std::shared_ptr<aws::S3Client>& s3_client, const core::BackupLayout& layout) {
    lib::s3::S3BackupCmdV2(s3_client, layout).upload();
}

}  // namespace

Json Manager::get_ngw_id_by_subnet(aws::ServiceClient& ec2_client, const std::string& subnet_id,
                                   const std::string& vpc_id) {
    return ws::get_ngw_id_by_subnet(ec2_client, subnet_id, vpc_id, kModulePath);
}

Json Manager::refresh_ngw_infos(aws::ServiceClient& ec2_client, const core::ConfigShaper& ca) {
    return ws::get_ngw_infos(ec2_client, id_text(ca.attr("vpc_id"), "vpc_id"), kModulePath);
}

void Manager::merge_ngw_deduce_gw_size(const std::string& vpc_backup_folder,
                                       const core::ConfigShaper& ca,
                                       const std::shared_ptr<aws::ServiceClient>& ec2_client,
                                       const std::shared_ptr<aws::ServiceClient>& cw_client) {
    const std::string merge_folder = vpc_backup_folder + kMergeFolder;
    const std::string vpc_id = id_text(ca.attr("vpc_id"), "vpc_id");

    CommandHistory::init(merge_folder, vpc_id, "v2");
    if (!CommandHistory::is_command_i_done(0)) {
        // The NAT gateways as they stand, before the merge changes them. The
        // record decides a VPC of one zone, refused before its route tables
        // are tagged (and in every later run, from the record).
        ws::recordNgwsAsFound(*ec2_client, ca, merge_folder, vpc_id, kModulePath, logStore,
                              [](const Json& found) {
                                  Json entries = found;
                                  requireTwoZones(groupByZone(entries));
                              });
    }
    Json entries = refresh_ngw_infos(*ec2_client, ca);

    CommandHistory::init(vpc_backup_folder, vpc_id, "v2");
    if (CommandHistory::is_command_i_done(0)) {
        return;
    }

    const std::vector<Zone> zones = groupByZone(entries);
    requireTwoZones(zones);
    mergeZones(zones, entries, merge_folder, ca, ec2_client, vpc_id);

    Json newNgwDicts = Json::array();
    for (const Zone& zone : zones) {
        newNgwDicts.push_back(ws::sizingRecord(*zone.entries.front()));
    }
    const std::int64_t num_of_spoke = ws::numOfSpoke(ca.attr("hs_mode"), newNgwDicts.size());
    lib::gw_sizing::DetermineGwSizeCmd sizing(ec2_client, cw_client, num_of_spoke,
                                              std::move(newNgwDicts));
    // Each zone's gateway carries the traffic of the gateways merged into
    // it: it is sized for the sum of their measured peaks, not its own.
    for (const Zone& zone : zones) {
        if (zone.entries.size() < 2) {
            continue;
        }
        auto& others = sizing.merged[id_text(at(*zone.entries.front(), "ngw_id"), "ngw_id")];
        for (std::size_t i = 1; i < zone.entries.size(); ++i) {
            others.push_back(id_text(at(*zone.entries[i], "ngw_id"), "ngw_id"));
        }
    }
    sizing.execute();
    const Json sized =
        lib::ngw::ngw_infos_to_entries(sizing.getNgwInfo().value_or(lib::ngw::NgwInfos{}));

    logStore("Store merged Ngw info " + vpc_backup_folder + "/history.json");
    CommandHistory::log_discover_ngw_cmd(sized);
}

bool Manager::revert_merge_ngw(const std::string& vpc_backup_folder, const std::string& vpc_id) {
    MementoHistory::init(vpc_backup_folder + kMergeFolder, vpc_id);
    requireSoundStack(kModulePath);
    return restoreAll(kModulePath);
}

void Manager::execute(const Json& config) {
    logged(*this, "execute", config, [&] {
        using run_settings::Setting;
        const core::ConfigShaper ca = run_settings::checkedConfig(
            config,
            {Setting::VpcRegion, Setting::Controller, Setting::Account, Setting::HsMode,
             Setting::OptionalRouteTableTag, Setting::Bucket},
            kModulePath);
        const auto clients = ws::publishClientManager(config);
        const auto ec2_client = clients->getEc2Client();
        const auto cw_client = clients->getCwClient();
        const auto s3_client = clients->getS3Client();

        ws::refuseForeignFolder(ca);
        ws::loginController(ca, ws::controllerPassword(ca));
        const core::BackupLayout& layout = ca.backup_layout();
        ws::registerAccount(ca);

        const std::string folder = ws::fetchBackupFolder(s3_client, ca);
        merge_ngw_deduce_gw_size(folder, ca, ec2_client, cw_client);
        upload(s3_client, layout);
    });
}

void Manager::revert(const Json& config) {
    logged(*this, "revert", config, [&] {
        const core::ConfigShaper ca =
            run_settings::checkedConfig(config, {run_settings::Setting::VpcRegion}, kModulePath);
        const auto clients = ws::publishClientManager(config);
        const auto s3_client = clients->getS3Client();
        const core::BackupLayout& layout = ca.backup_layout();
        const std::string vpc_id = id_text(ca.attr("vpc_id"), "vpc_id");
        const std::string folder = ws::fetchBackupFolder(s3_client, ca);

        // Nothing is undone unless the merge can be, all of it.
        // The migration that follows works on the merged list of the VPC
        // folder and records its steps on that folder's stack: undoing the
        // merge under them, and dropping the list they belong to, would
        // leave them pointing at what is gone (a default route moved off
        // the spoke while SNAT is on).
        ws::refuseWhileLaterStepsRecorded(
            folder, vpc_id,
            "the migration of the merged NAT gateways (replace_ngw_retain_eip_no_tmp_ngw or "
            "replace_ngw_with_new_eip_and_test)",
            "that workflow", kModulePath);
        const std::string merge_folder = folder + kMergeFolder;
        CommandHistory::init(merge_folder, vpc_id, "v2");
        MementoHistory::init(merge_folder, vpc_id);
        ws::refuseRevertAfterCleanup(*clients->getEc2Client(), vpc_id,
                                     CommandHistory::get_discovered_ngws(),
                                     merge_folder + "/history.json", kModulePath);
        const bool undone = revert_merge_ngw(folder, vpc_id);
        // The merged list goes with the last merge step: a step not undone
        // stays recorded with it, for the next revert.
        if (undone) {
            CommandHistory::init(folder, vpc_id, "v2");
            CommandHistory::pop();
        } else {
            log().error("  **Error** " + folder +
                        "/history.json keeps the merged NAT gateway list: the merge is not "
                        "undone; run the revert again");
        }
        upload(s3_client, layout);
    });
}

void Manager::cleanup(const Json& config) {
    const core::ConfigShaper ca = run_settings::checkedConfig(
        config, {run_settings::Setting::VpcRegion, run_settings::Setting::Region}, kModulePath);
    const auto clients = ws::makeClientManager(config);
    lib::ngw::CleanupNgwCmd(clients->getEc2Client(), nullptr, id_text(ca.attr("vpc_id"), "vpc_id"),
                            id_text(ca.attr("region"), "region"))
        .execute();
}

GATEWARDEN_REGISTER_WORKFLOW(Manager, kModulePath);

}  // namespace gatewarden::commands::keep_one_ngw_per_az
