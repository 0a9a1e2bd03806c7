// Route snapshots: the backups of every route table with a route to the
// snapshot's NAT gateways, kept in a folder of their own, the moves back that
// restore them and the check of what a restore left behind, with the
// snapshot commands and their mementos.
#include <algorithm>
#include <filesystem>
#include <map>
#include <utility>
#include <vector>

#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/logging.hpp"
#include "base/pytext.hpp"
#include "core/Globals.hpp"
#include "lib/aws_auth.hpp"
#include "lib/rtbl.hpp"
#include "lib/rtbl/internal.hpp"
#include "lib/utillib.hpp"

namespace gatewarden::lib::rtbl {

using namespace detail;

namespace {

// Removes a snapshot folder, which must lie inside `root`; a missing folder
// is an error, as the caller reports it.
void remove_snapshot_folder(const std::string& folder, const std::string& root) {
    if (!files::exists(folder)) {
        throw OSError("[Errno 2] No such file or directory: " + py_repr_text(folder));
    }
    // A dry run leaves the backup folder as it found it: these may be the only
    // backups of the routes.
    if (core::Globals::dry_run) {
        return;
    }
    files::remove_tree_inside(folder, root);
}

// Logs and removes the snapshot folder; never "rt" itself (empty tag).
void delete_snapshot(const std::string& folder, const std::string& tag, const std::string& root) {
    if (tag.empty()) {
        return;
    }
    try {
        log().info("- Delete " + folder);
        remove_snapshot_folder(folder, root);
    } catch (const std::exception& error) {
        log().warning(std::string("  **Alert** ") + error.what());
    }
}

// One NAT gateway of a snapshot, read from a recorded entry or a record.
Json ngw_id_of(const Json& entry) {
    return at(entry, "ngw_id");
}
Json ngw_id_of(const ngw::NgwInfoPtr& info) {
    return info->ngw_id;
}
std::string subnet_of(const Json& entry) {
    return id_text(at(entry, "subnet_id"), "subnet_id");
}
std::string subnet_of(const ngw::NgwInfoPtr& info) {
    return id_text(info->subnet_id, "subnet_id");
}
Json eip_of(const Json& entry) {
    return at(entry, "eip");
}
Json eip_of(const ngw::NgwInfoPtr& info) {
    return ngw::ngw_info_eip(*info);
}

// Whether `folder` holds only backups that this snapshot would write now: a
// run stopped while taking this very snapshot, before any of its routes
// moved, left it. Each file names a table that still has a route to one of
// `ngw_ids` and holds that table as EC2 describes it now; anything else
// (a backup of other routes, another file) belongs to an earlier snapshot.
bool holds_this_snapshot(aws::ServiceClient& ec2_client, const std::string& folder,
                         const std::string& vpc, const Json& ngw_ids) {
    if (Globals::dry_run || !files::is_directory(folder)) {
        return false;
    }
    const auto reply = vpc_tables(ec2_client, vpc);
    const IdList ngws(ngw_ids);
    std::map<std::string, Json> tables;  // file name -> the table it backs up
    for (const PackedJson& packed : reply->listed_items()) {
        Json table = packed.unpack();
        const Json& routes = at(table, "Routes");
        const bool backed_up = std::any_of(routes.begin(), routes.end(), [&](const Json& route) {
            const Json* target = route_member(route, "NatGatewayId");
            return target != nullptr && ngws.contains(*target);
        });
        if (backed_up) {
            std::string name = id_ref(at(table, "RouteTableId"), "RouteTableId") + ".txt";
            tables[std::move(name)] = std::move(table);
        }
    }
    for (const auto& entry : stdfs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (files::is_temporary_name(name)) {
            continue;
        }
        const auto table = tables.find(name);
        if (!entry.is_regular_file() || table == tables.end() ||
            files::read_file(entry.path().string()) != dumps(table->second, 2)) {
            return false;
        }
    }
    return true;
}

// Backs up every route table of the VPC with a route to one of the
// snapshot's NAT gateways into its folder; no table is tagged. A folder
// left by a stopped run taking this same snapshot is taken on; any other
// is set aside.
template <class Infos>
Json take_snapshot(aws::ServiceClient& ec2_client, const SnapshotScope<Infos>& scope,
                   const std::string& version) {
    Json ids = Json::array();
    for (const auto& ngw : scope.ngw_infos) {
        ids.push_back(ngw_id_of(ngw));
    }
    if (!scope.tag.empty()) {
        const std::string folder =
            snapshot_folder(scope.backupdir, scope.vpc_id, scope.tag, version);
        if (!holds_this_snapshot(ec2_client, folder, scope.vpc_id, ids)) {
            set_aside(folder, scope.backupdir);
        }
    }
    return backupAllRtbs(ec2_client, scope.backupdir, scope.vpc_id, nullptr, ids, scope.tag,
                         version);
}

// The NAT gateways whose backed-up routes in `folder` were not restored:
// those of `failed`, and those of `missing` (no NAT gateway found) of which
// the folder holds routes; as one text, empty when none.
std::string unrestored_ngws(const std::string& folder, const std::vector<Json>& missing,
                            const std::vector<Json>& failed) {
    std::string unrestored;
    const auto add = [&](const Json& id) {
        unrestored += (unrestored.empty() ? "" : ", ") + py_str(id);
    };
    for (const auto& id : failed) {
        add(id);
    }
    for (const auto& id : missing) {
        if (backups_name_ngw(folder, id)) {
            add(id);
        }
    }
    return unrestored;
}

// Points the backed-up routes of each NAT gateway at the one that now holds
// its Elastic IP in its subnet, then removes the snapshot folder. A NAT
// gateway that is not found leaves its routes as they are; when the folder
// holds routes of such a gateway, it is kept, as it is their only backup.
template <class Infos>
bool restore_snapshot(aws::ServiceClient& ec2_client, const SnapshotScope<Infos>& scope,
                      const std::string& version, bool keeps_folder, Json* lacking) {
    const std::string folder = snapshot_folder(scope.backupdir, scope.vpc_id, scope.tag, version);
    const std::string route_dir =
        version == "v1" ? scope.backupdir + "/" + scope.vpc_id : scope.backupdir;
    std::vector<Json> missing;
    std::vector<Json> failed;
    std::vector<std::string> gone;
    for (const auto& ngw : scope.ngw_infos) {
        const Json found =
            _get_ngw_id_by_subnet(ec2_client, subnet_of(ngw), scope.vpc_id, eip_of(ngw));
        if (found.is_null()) {
            if (Globals::dry_run) {
                log_not_judged(ngw_id_of(ngw), subnet_of(ngw));
            } else {
                missing.push_back(ngw_id_of(ngw));
            }
            continue;
        }
        const BackedUpMove move =
            move_backed_up_routes(ec2_client, id_text(ngw_id_of(ngw), "ngw_id"),
                                  id_text(found, "NatGatewayId"), route_dir, scope.tag);
        if (!move.moved) {
            failed.push_back(ngw_id_of(ngw));
        }
        for (const auto& table : move.gone) {
            if (std::find(gone.begin(), gone.end(), table) == gone.end()) {
                gone.push_back(table);
            }
        }
    }
    const std::string unrestored = unrestored_ngws(folder, missing, failed);
    if (!unrestored.empty()) {
        // Routes left where they are: the folder is their only backup.
        log().error("  **Error** keep " + folder + " --- routes of " + unrestored +
                    " not restored");
        if (lacking != nullptr && failed.empty()) {
            *lacking = Json::array();
            for (const auto& id : missing) {
                if (backups_name_ngw(folder, id)) {
                    lacking->push_back(id);
                }
            }
        }
        return false;
    }
    if (scope.tag.empty()) {
        return true;
    }
    keep_backups_of_gone_tables(folder, gone);
    if (!keeps_folder) {
        delete_snapshot(folder, scope.tag, scope.backupdir);
    }
    return true;
}

// What the check of a snapshot's restore found: its backed-up routes that
// the live tables do not send back (one text naming destination and table),
// and its route tables that no longer exist.
struct RestoreCheck {
    std::string left;
    std::vector<std::string> gone;
};

// The backed-up routes of the snapshot's NAT gateways that the live tables
// do not send back to an available NAT gateway of the subnet they came from
// (missing, elsewhere, or on one that is gone); none when all are restored
// or the folder is missing. A table deleted since its backup has nothing to
// restore: it is listed apart.
RestoreCheck routes_left_behind(aws::ServiceClient& ec2_client, const std::string& folder,
                                const Json& ngw_infos) {
    RestoreCheck check;
    if (!files::is_directory(folder)) {
        return check;
    }
    Json ids = Json::array();
    Json subnets = Json::object();  // NAT gateway -> the subnet its routes go back to
    for (const auto& entry : ngw_infos) {
        ids.push_back(ngw_id_of(entry));
        subnets[py_str(ngw_id_of(entry))] = subnet_of(entry);
    }
    std::vector<std::pair<Json, Json>> backed_up;  // table, route
    Json tables = Json::array();
    for_each_backup(folder, true, [&](const Json& record) {
        for (const auto& route : at(record, "Routes")) {
            auto target = get(route, "NatGatewayId");
            if (target && listed(ids, *target)) {
                backed_up.emplace_back(at(record, "RouteTableId"), route);
                if (!listed(tables, at(record, "RouteTableId"))) {
                    tables.push_back(at(record, "RouteTableId"));
                }
            }
        }
    });
    if (backed_up.empty()) {
        return check;
    }
    // By filter: EC2 refuses a request by ids whole when one of them is gone.
    // Read where it lies in the reply: the tables may be many.
    const Json filters = Json::array({Json{{"Name", "route-table-id"}, {"Values", tables}}});
    const Json reply = ec2_client.call("describe_route_tables", Json{{"Filters", filters}});
    const Json& live = at(reply, "RouteTables");
    for (const auto& table : tables) {
        if (std::none_of(live.begin(), live.end(),
                         [&](const Json& now) { return at(now, "RouteTableId") == table; })) {
            check.gone.push_back(py_str(table));
        }
    }
    Json targets = Json::array();
    for (const auto& table : live) {
        for (const auto& route : at(table, "Routes")) {
            if (auto target = get(route, "NatGatewayId")) {
                targets.push_back(*target);
            }
        }
    }
    Json standing = Json::object();  // available NAT gateway -> its subnet
    if (!targets.empty()) {
        // By filter: an id EC2 no longer knows is no error, only not standing.
        const Json filters = Json::array({Json{{"Name", "nat-gateway-id"}, {"Values", targets}}});
        const Json ngws =
            at(ec2_client.call("describe_nat_gateways", Json{{"Filter", filters}}), "NatGateways");
        for (const auto& ngw : ngws) {
            if (get_or(ngw, "State", nullptr) == "available") {
                standing[py_str(at(ngw, "NatGatewayId"))] = at(ngw, "SubnetId");
            }
        }
    }
    std::string& left = check.left;
    for (const auto& [rt_id, route] : backed_up) {
        if (std::find(check.gone.begin(), check.gone.end(), py_str(rt_id)) != check.gone.end()) {
            continue;
        }
        bool restored = false;
        for (const auto& table : live) {
            if (at(table, "RouteTableId") != rt_id) {
                continue;
            }
            // Back on a NAT gateway that stands in the subnet of the one the
            // snapshot names, as the move back puts it.
            const Json& home = at(subnets, py_str(at(route, "NatGatewayId")));
            for (const auto& now : at(table, "Routes")) {
                auto target = get(now, "NatGatewayId");
                restored = restored || (destination_text(now) == destination_text(route) &&
                                        target && get(standing, py_str(*target)) == home);
            }
        }
        if (!restored) {
            left += (left.empty() ? "" : ", ") + destination_text(route) + " in " + py_str(rt_id);
        }
    }
    return check;
}

// Rebuilds the snapshot's command with the run's EC2 client, in the folder of
// the memento's stack, and undoes the snapshot with it.
// Its folder goes once its record has left the stack (dropBackups).
template <class Cmd>
bool restore_through(const SnapshotRTMemento& memento) {
    Cmd cmd(Globals::awsClientManager().getEc2Client(), ngw::memento_backupdir(memento.backupdir),
            memento.vpc_id, memento.ngw_infos, memento.s3_bucket, memento.tag, memento.version);
    cmd.keeps_folder = true;
    const bool restored = cmd.restore();
    memento.lacking = cmd.lacking;
    return restored;
}

// The entries of `infos` whose NAT gateway is one of `ids`.
template <class Infos>
Infos entries_of(const Infos& infos, const Json& ids) {
    Infos kept;
    for (const auto& info : infos) {
        if (std::find(ids.begin(), ids.end(), ngw_id_of(info)) != ids.end()) {
            kept.push_back(info);
        }
    }
    return kept;
}

template <class Kind>
std::shared_ptr<Kind> snapshot_from_dict(const Json& fields) {
    return std::make_shared<Kind>(
        id_text(at(fields, "backupdir"), "backupdir"), id_text(at(fields, "vpc_id"), "vpc_id"),
        at(fields, "ngw_infos"), id_text(at(fields, "s3_bucket"), "s3_bucket"),
        id_text(at(fields, "tag"), "tag"), id_text(get_or(fields, "version", "v1"), "version"),
        get_or(fields, "rt_ids", nullptr));
}

// The same for a snapshot of `scope` in the stack of `stack_folder`.
template <class Infos>
std::vector<commands::BackupFile> snapshot_backups(const SnapshotScope<Infos>& scope,
                                                   const std::string& version,
                                                   const std::string& stack_folder) {
    const std::string root = ngw::rooted_backupdir(scope.backupdir, stack_folder);
    return backups_in(snapshot_folder(root, scope.vpc_id, scope.tag, version), scope.rt_ids,
                      !scope.tag.empty());
}

}  // namespace

SnapshotRTMemento::SnapshotRTMemento(std::string folder, std::string vpc, Json infos,
                                     std::string bucket, std::string snapshot_tag,
                                     std::string layout, Json tables)
    : SnapshotScope<Json>{std::move(folder), std::move(vpc),          std::move(infos),
                          std::move(bucket), std::move(snapshot_tag), std::move(tables)},
      version(std::move(layout)) {}

std::shared_ptr<SnapshotRTMemento> SnapshotRTMemento::fromDict(const Json& fields) {
    return snapshot_from_dict<SnapshotRTMemento>(fields);
}

Json SnapshotRTMemento::toDict() const {
    Json fields = Json{{"backupdir", backupdir}, {"vpc_id", vpc_id}, {"ngw_infos", ngw_infos},
                       {"s3_bucket", s3_bucket}, {"tag", tag},       {"version", version}};
    if (!rt_ids.is_null()) {
        fields["rt_ids"] = rt_ids;
    }
    return fields;
}

std::vector<commands::BackupFile> SnapshotRTMemento::backupFiles(
    const std::string& stack_folder) const {
    return snapshot_backups(*this, version, stack_folder);
}

void SnapshotRTMemento::dropBackups(const std::string& stack_folder) {
    const std::string root = ngw::rooted_backupdir(backupdir, stack_folder);
    delete_snapshot(snapshot_folder(root, vpc_id, tag, version), tag, root);
}

Json SnapshotRTMemento::restore() {
    undone_ = restore_through<SnapshotRTCmd>(*this);
    return nullptr;
}

std::shared_ptr<commands::Memento> SnapshotRTMemento::remainder() const {
    if (undone_ || lacking.empty()) {
        return nullptr;
    }
    return std::make_shared<SnapshotRTMemento>(backupdir, vpc_id, entries_of(ngw_infos, lacking),
                                               s3_bucket, tag, version, rt_ids);
}

std::shared_ptr<SnapshotRTOnlyMemento> SnapshotRTOnlyMemento::fromDict(const Json& fields) {
    return snapshot_from_dict<SnapshotRTOnlyMemento>(fields);
}

Json SnapshotRTOnlyMemento::restore() {
    undone_ = restore_through<SnapshotRTOnlyCmd>(*this);
    return nullptr;
}

GATEWARDEN_REGISTER_MEMENTO(SnapshotRTMemento);
GATEWARDEN_REGISTER_MEMENTO(SnapshotRTOnlyMemento);

SnapshotRTCmd::SnapshotRTCmd(std::shared_ptr<aws::ServiceClient> client, std::string folder,
                             std::string vpc, Json infos, std::string bucket,
                             std::string snapshot_tag, std::string layout)
    : SnapshotScope<Json>{std::move(folder), std::move(vpc), std::move(infos), std::move(bucket),
                          std::move(snapshot_tag)},
      ec2_client(std::move(client)),
      version(std::move(layout)) {}

std::shared_ptr<commands::Memento> SnapshotRTCmd::_saveMemento() {
    return std::make_shared<SnapshotRTMemento>(backupdir, vpc_id, ngw_infos, s3_bucket, tag,
                                               version, rt_ids);
}

std::shared_ptr<commands::Memento> SnapshotRTCmd::execute() {
    utillib::Common::logOperation(className());
    rt_ids = take_snapshot(*ec2_client, *this, version);
    return _saveMemento();
}

bool SnapshotRTCmd::restore() {
    utillib::Common::logOperation(className());
    return restore_snapshot(*ec2_client, *this, version, keeps_folder, &lacking);
}

void SnapshotRTCmd::deleteSnapshot() {
    delete_snapshot(snapshot_folder(backupdir, vpc_id, tag, version), tag, backupdir);
}

std::shared_ptr<commands::Memento> SnapshotRTOnlyCmd::_saveMemento() {
    return std::make_shared<SnapshotRTOnlyMemento>(backupdir, vpc_id, ngw_infos, s3_bucket, tag,
                                                   version, rt_ids);
}

bool SnapshotRTOnlyCmd::restore() {
    utillib::Common::logOperation(className());
    const std::string folder = snapshot_folder(backupdir, vpc_id, tag, version);
    if (Globals::dry_run) {
        // The moves back it checks were not made.
        log().info("  a dry run moves no route back: the routes of " + folder + " are not checked");
        return true;
    }
    const RestoreCheck check = routes_left_behind(*ec2_client, folder, ngw_infos);
    for (const auto& table : check.gone) {
        // Deleted outside since the snapshot: the others are restored all
        // the same, and the failure shows in the run's status.
        log().error("  **Error** route table " + table +
                    " no longer exists: nothing of it is restored");
    }
    if (!check.left.empty()) {
        // The move back failed: the folder is the only backup of the routes.
        log().error("  **Error** keep " + folder + " --- routes not restored: " + check.left);
        return false;
    }
    if (!tag.empty()) {
        keep_backups_of_gone_tables(folder, check.gone);
    }
    if (!keeps_folder) {
        deleteSnapshot();
    }
    return true;
}

SnapshotRTMementoV2::SnapshotRTMementoV2(std::string folder, std::string vpc, ngw::NgwInfos infos,
                                         std::string bucket, std::string snapshot_tag, Json tables)
    : SnapshotScope<ngw::NgwInfos>{std::move(folder), std::move(vpc),          std::move(infos),
                                   std::move(bucket), std::move(snapshot_tag), std::move(tables)} {}

std::shared_ptr<SnapshotRTMementoV2> SnapshotRTMementoV2::fromDict(const Json& fields) {
    ngw::NgwInfos infos;
    for (const auto& entry : at(fields, "ngw_infos")) {
        infos.push_back(std::make_shared<ngw::NgwInfo>(ngw::ngw_source_from_entry(entry)));
    }
    return std::make_shared<SnapshotRTMementoV2>(
        id_text(at(fields, "backupdir"), "backupdir"), id_text(at(fields, "vpc_id"), "vpc_id"),
        std::move(infos), id_text(at(fields, "s3_bucket"), "s3_bucket"),
        id_text(at(fields, "tag"), "tag"), get_or(fields, "rt_ids", nullptr));
}

Json SnapshotRTMementoV2::toDict() const {
    Json fields = Json{{"backupdir", backupdir},
                       {"vpc_id", vpc_id},
                       {"ngw_infos", ngw::ngw_infos_to_entries(ngw_infos)},
                       {"s3_bucket", s3_bucket},
                       {"tag", tag}};
    if (!rt_ids.is_null()) {
        fields["rt_ids"] = rt_ids;
    }
    return fields;
}

std::vector<commands::BackupFile> SnapshotRTMementoV2::backupFiles(
    const std::string& stack_folder) const {
    return snapshot_backups(*this, "v2", stack_folder);
}

void SnapshotRTMementoV2::dropBackups(const std::string& stack_folder) {
    const std::string root = ngw::rooted_backupdir(backupdir, stack_folder);
    delete_snapshot(snapshot_folder(root, vpc_id, tag, "v2"), tag, root);
}

Json SnapshotRTMementoV2::restore() {
    SnapshotRTCmdV2 cmd(Globals::awsClientManager().getEc2Client(),
                        ngw::memento_backupdir(backupdir), vpc_id, ngw_infos, s3_bucket, tag);
    cmd.keeps_folder = true;  // it goes once the record has left the stack
    undone_ = cmd.restore();
    lacking = cmd.lacking;
    return nullptr;
}

std::shared_ptr<commands::Memento> SnapshotRTMementoV2::remainder() const {
    if (undone_ || lacking.empty()) {
        return nullptr;
    }
    return std::make_shared<SnapshotRTMementoV2>(backupdir, vpc_id, entries_of(ngw_infos, lacking),
                                                 s3_bucket, tag, rt_ids);
}

GATEWARDEN_REGISTER_MEMENTO(SnapshotRTMementoV2);

SnapshotRTCmdV2::SnapshotRTCmdV2(std::shared_ptr<aws::ServiceClient> client, std::string folder,
                                 std::string vpc, ngw::NgwInfos infos, std::string bucket,
                                 std::string snapshot_tag)
    : SnapshotScope<ngw::NgwInfos>{std::move(folder), std::move(vpc), std::move(infos),
                                   std::move(bucket), std::move(snapshot_tag)},
      ec2_client(std::move(client)) {}

std::shared_ptr<commands::Memento> SnapshotRTCmdV2::_saveMemento() {
    return std::make_shared<SnapshotRTMementoV2>(backupdir, vpc_id, ngw_infos, s3_bucket, tag,
                                                 rt_ids);
}

std::shared_ptr<commands::Memento> SnapshotRTCmdV2::execute() {
    utillib::Common::logOperation("SnapshotRTCmdV2");
    rt_ids = take_snapshot(*ec2_client, *this, "v2");
    return _saveMemento();
}

bool SnapshotRTCmdV2::restore() {
    utillib::Common::logOperation("SnapshotRTCmdV2");
    return restore_snapshot(*ec2_client, *this, "v2", keeps_folder, &lacking);
}

void SnapshotRTCmdV2::deleteSnapshot() {
    delete_snapshot(snapshot_folder(backupdir, vpc_id, tag, "v2"), tag, backupdir);
}

}  // namespace gatewarden::lib::rtbl
