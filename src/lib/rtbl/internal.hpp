// What the source files of the route table library (lib/rtbl.hpp) share: the
// logger, how routes and listings read, the reads of a folder's backups and
// the backups kept aside, and the moves of backed-up routes that snapshots
// restore with. Not part of the module's surface.
#pragma once

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "aws/client.hpp"
#include "base/logging.hpp"
#include "base/packed_json.hpp"
#include "base/value.hpp"
#include "commands/memento.hpp"
#include "core/Globals.hpp"
#include "lib/ngw.hpp"

namespace gatewarden::lib::rtbl::detail {

using core::Globals;
using ngw::id_text;
namespace stdfs = std::filesystem;

// ---- routes and listings (routes.cpp)

logging::Logger& log();

// The value as its log lines show it (py_str): a view of its text, else of
// `spare` holding its form.
std::string_view text_view(const Json& value, std::string& spare);
// The same for a value of a packed listing.
std::string_view text_view(const PackedJson::View& value, std::string& spare);
// "<lead><destination> to <target> in <table>", a route's log line, made in
// `room` (whose size is kept as room for the next line).
std::string_view route_line(std::string& room, std::string_view lead, std::string_view destination,
                            std::string_view target, std::string_view table);
// The member `key` of a route; nullptr when it has none or is no mapping.
const Json* route_member(const Json& route, std::string_view key);
// The id as text, without a copy; TypeError as id_text gives when it is not.
const std::string& id_ref(const Json& value, std::string_view what);
// The VPC's route tables, each kept packed: listed afresh by a real run,
// reused by a dry run while it has changed nothing.
std::shared_ptr<const aws::PackedListing> vpc_tables(aws::ServiceClient& ec2_client,
                                                     const std::string& vpc);
bool names_ngw(const Json& route, const Json& ngw_id);
bool listed(const Json& ngw_ids, const Json& id);

// A list of NAT gateway ids asked about once per route of a large listing:
// the texts among them are compared as texts.
class IdList {
  public:
    explicit IdList(const Json& ids) : ids_(ids) {
        for (const auto& item : ids) {
            if (item.is_string()) {
                texts_.push_back(item.get_ref<const std::string&>());
            }
        }
    }
    bool contains(const Json& id) const {
        if (!id.is_string()) {
            return listed(ids_, id);
        }
        const auto& text = *id.get_ptr<const std::string*>();
        return std::find(texts_.begin(), texts_.end(), text) != texts_.end();
    }
    bool contains(const PackedJson::View& id) const {
        if (!id.is_string()) {
            return listed(ids_, id.unpack());
        }
        return std::find(texts_.begin(), texts_.end(), id.text()) != texts_.end();
    }

  private:
    const Json& ids_;
    std::vector<std::string_view> texts_;
};

// The destination of a route as its log lines show it: the IPv4 block, else
// the IPv6 block or prefix list that stands in its place; "None" without one.
std::string_view destination_view(const Json& route, std::string& spare);
std::string_view destination_view(const PackedJson::View& route, std::string& spare);
// The id of a packed listing as text; TypeError as id_text gives when it is not.
std::string id_string(const PackedJson::View& value, std::string_view what);
std::string destination_text(const Json& route);

// ---- the backups of a folder (backups.cpp)

// Calls `visit` with each backup record of `folder`, in listing order. With
// `regular_only`, entries that are not regular files (the folders of other
// snapshots) are passed over; otherwise each entry must be a backup file.
void for_each_backup(const std::string& folder, bool regular_only,
                     const std::function<void(const Json& record)>& visit);
// The ids of the tables whose backups in `folder` hold a route to `ngw_id`,
// in listing order; none when there is no folder.
Json tables_routing_to(const std::string& folder, const Json& ngw_id);
// Whether the backups in `folder` hold a route to `ngw_id`.
bool backups_name_ngw(const std::string& folder, const Json& ngw_id);
// The backups a move of routes reads from `folder`: the folder (removed
// once undone when `removed`), and the backup of each table of `rt_ids`
// (None: not known).
std::vector<commands::BackupFile> backups_in(const std::string& folder, const Json& rt_ids,
                                             bool removed);
// A snapshot folder that is already there was kept by a restore that left
// routes behind (or a run stopped right after taking it): its backups may
// name NAT gateways that are gone, so it is never taken as the new snapshot.
// It is moved aside under a unique name.
void set_aside(const std::string& folder, const std::string& root);
// Before a restored snapshot's folder goes: the backups of its route tables
// that no longer exist (`gone`) are the only record of them, and are kept
// aside.
void keep_backups_of_gone_tables(const std::string& folder, const std::vector<std::string>& gone);

// ---- moves of backed-up routes (moves.cpp)

// What a move of backed-up routes did: whether every route that can still be
// moved was, and the route tables that no longer exist (each named at ERROR:
// nothing is left of them to move).
struct BackedUpMove {
    bool moved = true;
    std::vector<std::string> gone;
};

BackedUpMove move_backed_up_routes(aws::ServiceClient& ec2_client, const std::string& old_ngw_id,
                                   const std::string& new_ngw_id, const std::string& backupdir,
                                   const std::string& tag);
// In a dry run, of a move back that finds no NAT gateway in `subnet`: the
// earlier restores that would re-create it made nothing, so nothing is
// judged on its absence.
void log_not_judged(const Json& ngw_id, const Json& subnet);

}  // namespace gatewarden::lib::rtbl::detail
