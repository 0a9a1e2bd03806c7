// Moves of routes between NAT gateways: the backed-up routes of one pointed
// at another, or back at the one they name, and the traffic moves with their
// memento, which work from a snapshot's backups.
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/logging.hpp"
#include "base/pytext.hpp"
#include "commands/step_runner.hpp"
#include "core/Globals.hpp"
#include "lib/aws_auth.hpp"
#include "lib/rtbl.hpp"
#include "lib/rtbl/internal.hpp"
#include "lib/utillib.hpp"

namespace gatewarden::lib::rtbl {

using namespace detail;

namespace {

// Whether EC2 refused a request because the route table it names does not
// exist (any more).
bool table_is_gone(const std::exception& error) {
    const auto* failure = dynamic_cast<const aws::ClientError*>(&error);
    return failure != nullptr && failure->code() == "InvalidRouteTableID.NotFound";
}

enum class Pointed { moved, not_moved, table_gone };

// replace_or_create_route that reports a failure at ERROR; a table that is
// gone is told apart, for its caller to name it.
Pointed point_route_at(aws::ServiceClient& ec2_client, const Json& params) {
    try {
        replace_or_create_route(ec2_client, params);
        return Pointed::moved;
    } catch (const std::exception& error) {
        if (table_is_gone(error)) {
            return Pointed::table_gone;
        }
        log().error("  **Error** route not moved: " + std::string(error.what()));
        return Pointed::not_moved;
    }
}

}  // namespace

namespace detail {

BackedUpMove move_backed_up_routes(aws::ServiceClient& ec2_client, const std::string& old_ngw_id,
                                   const std::string& new_ngw_id, const std::string& backupdir,
                                   const std::string& tag) {
    const std::string folder = snapshot_folder(backupdir, "", tag, "v2");
    log().info("- Replace route to " + old_ngw_id + " with route to " + new_ngw_id + " ");
    log().info("  reading route tables from " + folder);
    BackedUpMove result;
    if (!files::exists(folder)) {
        log().info("  " + folder + " does not exist");
        return result;
    }
    bool found = false;
    for_each_backup(folder, true, [&](const Json& record) {
        bool gone = false;
        for (const auto& route : at(record, "Routes")) {
            if (gone || !names_ngw(route, old_ngw_id)) {
                continue;
            }
            const std::string destination = destination_text(route);
            const Json& rt_id = at(record, "RouteTableId");
            log().info("  change route from \"" + destination + " to " + old_ngw_id + "\" to \"" +
                       destination + " to " + new_ngw_id + "\" in " + py_str(rt_id));
            found = true;
            if (Globals::dry_run) {
                continue;
            }
            switch (point_route_at(ec2_client, route_to_ngw(route, rt_id, new_ngw_id))) {
                case Pointed::moved:
                    break;
                case Pointed::not_moved:
                    result.moved = false;
                    break;
                case Pointed::table_gone:
                    // Deleted since its backup: nothing of it is left to move.
                    gone = true;
                    result.gone.push_back(py_str(rt_id));
                    log().error("  **Error** route table " + py_str(rt_id) +
                                " no longer exists: its routes to " + old_ngw_id +
                                " are not moved");
                    break;
            }
        }
    });
    if (!found) {
        log().info("  no route to " + old_ngw_id + " found!");
    }
    return result;
}

// In a dry run, of a move back that finds no NAT gateway in `subnet`: the
// earlier restores that would re-create it made nothing, so nothing is
// judged on its absence.
void log_not_judged(const Json& ngw_id, const Json& subnet) {
    log().info("  no NAT gateway serves " + py_str(subnet) +
               " yet in a dry run, which re-creates none: the routes of " + py_str(ngw_id) +
               " would move back to the one the revert puts there");
}

}  // namespace detail

bool restore_route_to_new_ngw_from_backup(aws::ServiceClient& ec2_client,
                                          const std::string& old_ngw_id,
                                          const std::string& new_ngw_id,
                                          const std::string& backupdir, const std::string& tag) {
    return move_backed_up_routes(ec2_client, old_ngw_id, new_ngw_id, backupdir, tag).moved;
}

void restore_route_to_old_ngw_from_backup(aws::ServiceClient& ec2_client, const std::string& vpc,
                                          const std::string& ngw_1, const std::string& backupdir) {
    log().info("- Restore routes to " + ngw_1 + " from backup " + backupdir);
    const std::string folder = join_path(join_path(backupdir, files::safe_component(vpc)), "rt");
    for_each_backup(folder, false, [&](const Json& record) {
        for (const auto& route : at(record, "Routes")) {
            if (!names_ngw(route, ngw_1)) {
                continue;
            }
            const Json& rt_id = at(record, "RouteTableId");
            const Json key = route_key(route, rt_id);
            log().info("  restore route " + destination_text(route) + " to " + ngw_1 + " in " +
                       py_str(rt_id));
            bool deleted = true;
            try {
                ec2_client.call("delete_route", key);
            } catch (const std::exception&) {
                deleted = false;  // already gone: the create below puts it back
            }
            try {
                ec2_client.call("create_route", route_to_ngw(route, rt_id, ngw_1));
            } catch (const std::exception& error) {
                if (deleted) {
                    // The destination is left without a route: say so.
                    log().error(std::string("  ") + error.what());
                }
            }
        }
    });
}

Json _get_ngw_id_by_subnet(aws::ServiceClient& ec2_client, const std::string& subnet_id,
                           const std::string& vpc_id, const Json& eip) {
    const Json ngws = ngw::get_ngw_by_subnet(ec2_client, subnet_id, vpc_id, eip);
    if (ngws.empty()) {
        return nullptr;
    }
    return at(ngws.front(), "NatGatewayId");
}

// ---------------------------------------------------------------------------
// Traffic moves

NgwTrafficMemento::NgwTrafficMemento(std::string ngw, std::string subnet, std::string vpc,
                                     std::string folder, std::string snapshot_tag, Json address,
                                     Json tables)
    : ngw_id(std::move(ngw)),
      subnet_id(std::move(subnet)),
      vpc_id(std::move(vpc)),
      backupdir(std::move(folder)),
      tag(std::move(snapshot_tag)),
      eip(std::move(address)),
      rt_ids(std::move(tables)) {}

std::shared_ptr<NgwTrafficMemento> NgwTrafficMemento::fromDict(const Json& fields) {
    return std::make_shared<NgwTrafficMemento>(
        id_text(at(fields, "ngw_id"), "ngw_id"), id_text(at(fields, "subnet_id"), "subnet_id"),
        id_text(at(fields, "vpc_id"), "vpc_id"), id_text(at(fields, "backupdir"), "backupdir"),
        id_text(at(fields, "tag"), "tag"), get_or(fields, "eip", nullptr),
        get_or(fields, "rt_ids", nullptr));
}

Json NgwTrafficMemento::toDict() const {
    Json fields = Json{{"ngw_id", ngw_id},
                       {"subnet_id", subnet_id},
                       {"vpc_id", vpc_id},
                       {"backupdir", backupdir},
                       {"tag", tag}};
    if (!eip.is_null()) {
        fields["eip"] = eip;
    }
    if (!rt_ids.is_null()) {
        fields["rt_ids"] = rt_ids;
    }
    return fields;
}

std::vector<commands::BackupFile> NgwTrafficMemento::backupFiles(
    const std::string& stack_folder) const {
    const std::string root = ngw::rooted_backupdir(backupdir, stack_folder);
    return backups_in(snapshot_folder(root, "", tag, "v2"), rt_ids, false);
}

Json NgwTrafficMemento::restore() {
    // Back to the NAT gateway that now serves the origin subnet on the
    // origin's address: a deleted origin gateway has been re-created there
    // by then. A route left behind is reported at ERROR; the revert goes on
    // with the others and keeps this record for the next one.
    undone_ = NgwTrafficCmd(Globals::awsClientManager().getEc2Client(), ngw_id, subnet_id, vpc_id,
                            ngw::memento_backupdir(backupdir), tag, eip)
                  .moveBack();
    return nullptr;
}

GATEWARDEN_REGISTER_MEMENTO(NgwTrafficMemento);

NgwTrafficCmd::NgwTrafficCmd(std::shared_ptr<aws::ServiceClient> client, std::string ngw,
                             std::string subnet, std::string vpc, std::string folder,
                             std::string snapshot_tag, Json eip)
    : ec2_client(std::move(client)),
      org_ngw_id(std::move(ngw)),
      org_subnet_id(std::move(subnet)),
      vpc_id(std::move(vpc)),
      backupdir(std::move(folder)),
      tag(std::move(snapshot_tag)),
      org_eip(std::move(eip)) {}

std::shared_ptr<commands::Memento> NgwTrafficCmd::_saveMemento() {
    return std::make_shared<NgwTrafficMemento>(org_ngw_id, org_subnet_id, vpc_id, backupdir, tag,
                                               org_eip, rt_ids);
}

std::shared_ptr<commands::Memento> NgwTrafficCmd::moveTraffic(const std::string& subnet_id) {
    return move(subnet_id, nullptr);
}

TrafficNotMoved::TrafficNotMoved(const std::string& ngw_id)
    : Error("the traffic of " + ngw_id + " is not moved: its NAT gateway stays") {}

bool NgwTrafficCmd::moveRoutes(const std::string& subnet_id, const Json& eip, bool away,
                               bool* reached) {
    utillib::Common::logOperation(className());
    // Moving away never targets the origin itself, which may share the
    // target subnet; moving back takes whatever serves the origin subnet.
    Json found = nullptr;
    for (const auto& ngw : ngw::get_ngw_by_subnet(*ec2_client, subnet_id, vpc_id, eip)) {
        if (!away || at(ngw, "NatGatewayId") != org_ngw_id) {
            found = at(ngw, "NatGatewayId");
            break;
        }
    }
    if (found.is_null() && !away && Globals::dry_run) {
        log_not_judged(Json(org_ngw_id), Json(subnet_id));
        return true;
    }
    if (found.is_null()) {
        std::string message = "**Error** move traffic from " + org_ngw_id +
                              " failed --- no Ngw found in " + subnet_id;
        if (!eip.is_null()) {
            message += " with " + py_str(eip);
        }
        log().error(message);
        return false;
    }
    if (reached != nullptr) {
        *reached = true;
    }
    return restore_route_to_new_ngw_from_backup(*ec2_client, org_ngw_id,
                                                id_text(found, "NatGatewayId"), backupdir, tag);
}

std::shared_ptr<commands::Memento> NgwTrafficCmd::move(const std::string& subnet_id,
                                                       const Json& eip) {
    // The record names the backups the way back needs.
    rt_ids = tables_routing_to(snapshot_folder(backupdir, "", tag, "v2"), Json(org_ngw_id));
    // Recorded before the first route moves: a run stopped among them
    // leaves their way back to the revert.
    commands::recordAhead(*_saveMemento());
    bool reached = false;
    if (!moveRoutes(subnet_id, eip, true, &reached)) {
        if (!reached) {
            throw TrafficNotMoved(org_ngw_id);  // no route touched
        }
        // Some routes may have moved: their way back goes with the failure.
        try {
            throw TrafficNotMoved(org_ngw_id);
        } catch (const TrafficNotMoved&) {
            throw commands::ChangedBeforeFailure(_saveMemento());
        }
    }
    return _saveMemento();
}

bool NgwTrafficCmd::moveBack() {
    // The origin's address tells it from another NAT gateway of its subnet;
    // when none holds it any more, whatever serves the subnet takes them.
    const bool addressed =
        !org_eip.is_null() &&
        !ngw::get_ngw_by_subnet(*ec2_client, org_subnet_id, vpc_id, org_eip).empty();
    return moveRoutes(org_subnet_id, addressed ? org_eip : Json(), false);
}

std::shared_ptr<commands::Memento> NgwTrafficCmdV2::moveTraffic(const std::string& subnet_id,
                                                                const std::string& eip) {
    return move(subnet_id, eip);
}

}  // namespace gatewarden::lib::rtbl
