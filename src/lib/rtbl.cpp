#include "lib/rtbl.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "aws/run_changes.hpp"
#include "base/clock.hpp"
#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/json_parse.hpp"
#include "base/logging.hpp"
#include "base/pytext.hpp"
#include "commands/step_runner.hpp"
#include "core/Globals.hpp"
#include "lib/aws_auth.hpp"
#include "lib/s3.hpp"
#include "lib/utillib.hpp"

namespace gatewarden::lib::rtbl {

using core::Globals;
using ngw::id_text;
namespace stdfs = std::filesystem;

namespace {

logging::Logger& log() {
    static logging::Logger& rtbl = logger(kLoggerName);
    return rtbl;
}

// The value as its log lines show it (py_str): a view of its text, else of
// `spare` holding its form.
std::string_view text_view(const Json& value, std::string& spare) {
    if (const auto* text = value.get_ptr<const std::string*>()) {
        return *text;
    }
    spare = py_str(value);
    return spare;
}

// The same for a value of a packed listing.
std::string_view text_view(const PackedJson::View& value, std::string& spare) {
    if (value.is_string()) {
        return value.text();
    }
    spare = py_str(value.unpack());
    return spare;
}

// "<lead><destination> to <target> in <table>", a route's log line, made in
// `room` (whose size is kept as room for the next line).
std::string_view route_line(std::string& room, std::string_view lead, std::string_view destination,
                            std::string_view target, std::string_view table) {
    constexpr std::string_view kTo = " to ";
    constexpr std::string_view kIn = " in ";
    const std::size_t size =
        lead.size() + destination.size() + kTo.size() + target.size() + kIn.size() + table.size();
    if (room.size() < size) {
        room.resize(2 * size);
    }
    char* at = room.data();
    for (const std::string_view part : {lead, destination}) {
        std::memcpy(at, part.data(), part.size());
        at += part.size();
    }
    std::memcpy(at, kTo.data(), kTo.size());
    at += kTo.size();
    std::memcpy(at, target.data(), target.size());
    at += target.size();
    std::memcpy(at, kIn.data(), kIn.size());
    at += kIn.size();
    std::memcpy(at, table.data(), table.size());
    return {room.data(), size};
}

// The member `key` of a route; nullptr when it has none or is no mapping. A
// large VPC has tens of thousands of routes of a handful of members each,
// their names told apart by length first.
const Json* route_member(const Json& route, std::string_view key) {
    const auto* members = route.get_ptr<const Json::object_t*>();
    if (members == nullptr) {
        return nullptr;
    }
    for (const auto& [name, value] : *members) {
        if (name == key) {
            return &value;
        }
    }
    return nullptr;
}

// The id as text, without a copy; TypeError as id_text gives when it is not.
const std::string& id_ref(const Json& value, std::string_view what) {
    if (!value.is_string()) {
        id_text(value, what);  // throws: the id is no text
    }
    return value.get_ref<const std::string&>();
}

Json vpc_filter(const std::string& vpc) {
    return Json::array({Json{{"Name", "vpc-id"}, {"Values", Json::array({vpc})}}});
}

// The VPC's route tables. A real run lists them afresh for each backup pass
// and clean-up: those see the tables as they are, changes made by others
// included. A dry run writes and changes nothing, its listings only feed its
// lines: while the run has changed nothing, the listing it already holds (the
// same request as the zone-affinity discovery's) serves them.
// Each table is kept packed and read back when its turn comes: the listing of
// a large VPC is never held whole.
std::shared_ptr<const aws::PackedListing> vpc_tables(aws::ServiceClient& ec2_client,
                                                     const std::string& vpc) {
    const Json request{{"Filters", vpc_filter(vpc)}};
    if (Globals::dry_run) {
        return aws::reusable_listing(ec2_client, "DescribeRouteTables", request, "RouteTables");
    }
    return std::make_shared<const aws::PackedListing>(
        ec2_client.call_packed("DescribeRouteTables", request, "RouteTables"));
}

bool names_ngw(const Json& route, const Json& ngw_id) {
    if (!route.is_object()) {
        throw TypeError("a route must be a mapping, not " + py_type_name(route));
    }
    const auto target = route.find("NatGatewayId");
    return target != route.end() && *target == ngw_id;
}

bool listed(const Json& ngw_ids, const Json& id) {
    for (const auto& item : ngw_ids) {
        if (item == id) {
            return true;
        }
    }
    return false;
}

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

constexpr const char* kDestinationKeys[] = {"DestinationCidrBlock", "DestinationIpv6CidrBlock",
                                            "DestinationPrefixListId"};

// The destination of a route as its log lines show it: the IPv4 block, else
// the IPv6 block or prefix list that stands in its place; "None" without one.
std::string_view destination_view(const Json& route, std::string& spare) {
    for (const char* key : kDestinationKeys) {
        if (const Json* value = route_member(route, key)) {
            return text_view(*value, spare);
        }
    }
    return "None";
}

std::string_view destination_view(const PackedJson::View& route, std::string& spare) {
    for (const char* key : kDestinationKeys) {
        if (const auto value = route.find(key)) {
            return text_view(*value, spare);
        }
    }
    return "None";
}

// The id of a packed listing as text; TypeError as id_text gives when it is not.
std::string id_string(const PackedJson::View& value, std::string_view what) {
    return value.is_string() ? std::string(value.text()) : id_text(value.unpack(), what);
}

std::string destination_text(const Json& route) {
    std::string spare;
    return std::string(destination_view(route, spare));
}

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

// The backup records this process wrote while a KeepWrittenBackups lives, by
// path as written. A backup file is written once and never rewritten, so the
// record is what the file holds; one written or removed through the file
// helpers meanwhile is forgotten, and read from disk again. A record is held
// where it lies in the listing it was written from (no copy): the listing
// lives as long as the scope.
struct WrittenBackups {
    int scopes = 0;
    int observer = -1;
    std::unordered_map<std::string, std::shared_ptr<const Json>> records;
};

WrittenBackups& written_backups() {
    static WrittenBackups written;
    return written;
}

std::string backup_key(const std::string& path) {
    // Most paths are already in their normal form: told by a scan.
    const bool normal = !path.empty() && path.find("//") == std::string::npos &&
                        path.find("/./") == std::string::npos &&
                        path.find("/../") == std::string::npos && !path.starts_with("./") &&
                        !path.starts_with("../") && !path.ends_with("/.") &&
                        !path.ends_with("/..") && path != "." && path != "..";
    return normal ? path : stdfs::path(path).lexically_normal().string();
}

void forget_backup(const std::string& path) {
    auto& written = written_backups();
    if (!written.records.empty()) {
        written.records.erase(backup_key(path));
    }
}

void remember_backup(const std::string& path, std::shared_ptr<const Json> record) {
    auto& written = written_backups();
    if (written.scopes > 0) {
        written.records.insert_or_assign(backup_key(path), std::move(record));
    }
}

const Json* remembered_backup(const std::string& path) {
    const auto& records = written_backups().records;
    if (records.empty()) {
        return nullptr;
    }
    const auto found = records.find(backup_key(path));
    return found == records.end() ? nullptr : found->second.get();
}

// Calls `visit` with each backup record of `folder`, in listing order. With
// `regular_only`, entries that are not regular files (the folders of other
// snapshots) are passed over; otherwise each entry must be a backup file.
void for_each_backup(const std::string& folder, bool regular_only,
                     const std::function<void(const Json& record)>& visit) {
    std::vector<std::string> names;
    for (const auto& entry : stdfs::directory_iterator(folder)) {
        std::string name = entry.path().filename().string();
        if (files::is_temporary_name(name)) {
            continue;  // a write that was cut off; never a backup
        }
        // The entry knows its type from the folder listing: no stat per file
        // (a link is still followed to what it names).
        if (regular_only && !entry.is_regular_file()) {
            continue;
        }
        names.push_back(std::move(name));
    }
    for (const auto& name : names) {
        const std::string path = join_path(folder, name);
        if (const Json* record = remembered_backup(path)) {
            visit(*record);
            continue;
        }
        visit(read_rt_backup(path));
    }
}

// The ids of the tables whose backups in `folder` hold a route to `ngw_id`,
// in listing order; none when there is no folder.
Json tables_routing_to(const std::string& folder, const Json& ngw_id) {
    Json ids = Json::array();
    if (!files::is_directory(folder)) {
        return ids;
    }
    for_each_backup(folder, true, [&](const Json& record) {
        const Json& routes = at(record, "Routes");
        if (std::any_of(routes.begin(), routes.end(),
                        [&](const Json& route) { return names_ngw(route, ngw_id); })) {
            ids.push_back(at(record, "RouteTableId"));
        }
    });
    return ids;
}

// Whether the backups in `folder` hold a route to `ngw_id`.
bool backups_name_ngw(const std::string& folder, const Json& ngw_id) {
    if (!files::is_directory(folder)) {
        return false;
    }
    bool found = false;
    for_each_backup(folder, true, [&](const Json& record) {
        for (const auto& route : at(record, "Routes")) {
            found = found || names_ngw(route, ngw_id);
        }
    });
    return found;
}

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

}  // namespace

namespace {

// The route's own destination member and its value; nothing when it has none.
std::pair<const char*, const Json*> destination_member(const Json& route) {
    if (route.is_object()) {
        for (const char* key : kDestinationKeys) {
            if (const auto found = route.find(key); found != route.end()) {
                return {key, &*found};
            }
        }
    }
    return {nullptr, nullptr};
}

std::pair<const char*, const Json*> require_destination(const Json& route, const Json& rt_id) {
    const auto member = destination_member(route);
    if (member.first == nullptr) {
        throw TypeError("route without a destination in " + py_str(rt_id) + ": " + py_repr(route));
    }
    return member;
}

}  // namespace

Json route_key(const Json& route, const Json& rt_id) {
    const auto [key, value] = require_destination(route, rt_id);
    return Json{{key, *value}, {"RouteTableId", rt_id}};
}

Json route_to_ngw(const Json& route, const Json& rt_id, const std::string& ngw_id) {
    const auto [key, value] = require_destination(route, rt_id);
    Json params = Json::object();
    params[key] = *value;
    params["NatGatewayId"] = ngw_id;
    params["RouteTableId"] = rt_id;
    return params;
}

bool route_is_missing(const std::exception& error) {
    const auto* failure = dynamic_cast<const aws::ClientError*>(&error);
    if (failure == nullptr) {
        return false;
    }
    return failure->code() == "InvalidRoute.NotFound" ||
           (failure->code() == "InvalidParameterValue" &&
            failure->error_message().find("no route defined") != std::string::npos);
}

void replace_or_create_route(aws::ServiceClient& ec2_client, const Json& params) {
    try {
        ec2_client.call("replace_route", params);
        return;
    } catch (const std::exception& error) {
        if (!route_is_missing(error)) {
            throw;
        }
    }
    ec2_client.call("create_route", params);
}

KeepWrittenBackups::KeepWrittenBackups() {
    auto& written = written_backups();
    if (written.scopes++ == 0) {
        written.observer = files::add_observer(files::FileObserver{forget_backup, forget_backup});
    }
}

KeepWrittenBackups::~KeepWrittenBackups() {
    auto& written = written_backups();
    if (--written.scopes == 0) {
        files::remove_observer(written.observer);
        written.records.clear();
    }
}

std::string join_path(std::string path, const std::string& part) {
    if (!path.empty() && path.back() != '/') {
        path += '/';
    }
    return path + part;
}

std::string snapshot_folder(const std::string& backupdir, const std::string& vpc,
                            const std::string& tag, const std::string& version) {
    if (!tag.empty()) {
        files::safe_component(tag);
    }
    std::string folder = backupdir;
    if (version == "v1") {
        folder = join_path(folder, files::safe_component(vpc));
    }
    return join_path(join_path(folder, "rt"), tag);
}

// ---------------------------------------------------------------------------
// Route table backups

namespace {

// Writes the backup file of `rt_id` unless it exists: from `listed`, the
// table's record in a listing of this same pass (sharing the listing's
// ownership), or else as EC2 describes it now. A failure after the folder
// exists is logged at ERROR and returned.
std::optional<std::string> save_backup(const std::string& rt_id, std::shared_ptr<const Json> listed,
                                       aws::ServiceClient& ec2_client,
                                       const std::string& backup_dir) {
    if (Globals::dry_run) {
        return std::nullopt;
    }
    // The file is looked for first: when it is there, so is its folder, and a
    // table met again in the pass (a route to each of several gateways) costs
    // one look instead of two. Then the file this pass just found or wrote
    // for the same table of the same listing is there without a look, while
    // nothing was written or removed since (a table's routes come one after
    // another): only another process could take it away meanwhile.
    struct Seen {
        std::string path;
        std::weak_ptr<const Json> listed;
        std::uint64_t changes = 0;
    };
    static Seen last;
    const auto seen_now = [&](const std::string& path) {
        last = {path, listed, files::change_count()};
    };
    const bool named = files::is_safe_component(rt_id);
    const std::string path = named ? join_path(backup_dir, rt_id + ".txt") : std::string();
    const bool seen = listed != nullptr && last.changes == files::change_count() &&
                      last.listed.lock() == listed && last.path == path;
    const bool there = named && (seen || files::exists(path));
    if (there) {
        seen_now(path);
    }
    if (!there && !files::exists(backup_dir)) {
        log().info("    Backup directory " + backup_dir + " doesn't exist, creating.");
        files::make_dirs(backup_dir);
    }
    try {
        files::safe_component(rt_id);
        if (there) {
            log().info("    File " + path + " already exists. Skipping backup.");
            return std::nullopt;
        }
        if (listed == nullptr) {
            auto reply = std::make_shared<const Json>(ec2_client.call(
                "describe_route_tables", Json{{"RouteTableIds", Json::array({rt_id})}}));
            const Json& table = at(at(*reply, "RouteTables"), 0);
            listed = std::shared_ptr<const Json>(std::move(reply), &table);
        }
        log().info("    Saving route table to " + path);
        // Atomic: an interrupted write must not leave a truncated backup that
        // would then be kept for ever.
        const bool written = files::write_once(path, dumps(*listed, 2));
        seen_now(path);
        if (written) {
            remember_backup(path, std::move(listed));
        }
        return std::nullopt;
    } catch (const std::exception& error) {
        const std::string failure = "    The VPC route tables backup has failed";
        log().error(failure);
        print_exception(error);
        return failure;
    }
}

}  // namespace

std::optional<std::string> backup_rt(const std::string& rt_id, aws::ServiceClient& ec2_client,
                                     const std::string& backup_dir) {
    return save_backup(rt_id, nullptr, ec2_client, backup_dir);
}

Json read_rt_backup(const std::string& path) {
    const Json record = commands::readBackupRecord(path, "route table");
    const auto refuse = [&](const std::string& what) {
        commands::refuseBackupRecord(path, "route table", what);
    };
    if (!get_or(record, "RouteTableId", nullptr).is_string()) {
        refuse("no RouteTableId");
    }
    const Json* routes = route_member(record, "Routes");
    if (routes == nullptr || !routes->is_array() ||
        !std::all_of(routes->begin(), routes->end(),
                     [](const Json& route) { return route.is_object(); })) {
        refuse("Routes is not a list of routes");
    }
    return record;
}

void tagRtbs(aws::ServiceClient& ec2_client, const Json& rtbIds, const Json& tag) {
    if (Globals::dry_run || rtbIds.empty() || tag.is_null()) {
        return;
    }
    try {
        const Json tags = Json::array({Json{{"Key", at(tag, "key")}, {"Value", at(tag, "value")}}});
        ec2_client.call("create_tags", Json{{"Resources", rtbIds}, {"Tags", tags}});
    } catch (const std::exception& error) {
        log().error("  **Error** fail to tag route tables " + py_repr(rtbIds));
        print_exception(error);
    }
}

Json backupAllRtbs(aws::ServiceClient& ec2_client, const std::string& backupdir,
                   const std::string& vpc, const Json& rt_tag, const Json& ngw_ids,
                   const std::string& tag, const std::string& version) {
    Json backed_up;
    const Json to_tag =
        backupRtbsToTag(ec2_client, backupdir, vpc, rt_tag, ngw_ids, tag, version, &backed_up);
    if (!rt_tag.is_null()) {
        tagRtbs(ec2_client, to_tag, rt_tag);
    }
    return backed_up;
}

Json backupRtbsToTag(aws::ServiceClient& ec2_client, const std::string& backupdir,
                     const std::string& vpc, const Json& rt_tag, const Json& ngw_ids,
                     const std::string& tag, const std::string& version, Json* backed_up_ids) {
    log().info("- Backup route tables");
    Json backed_up = Json::array();
    const auto reply = vpc_tables(ec2_client, vpc);
    const IdList ngws(ngw_ids);
    Json to_tag = Json::array();
    // Named at the first route backed up: a pass that backs up nothing
    // never judges the tag.
    std::optional<std::string> folder;
    std::string line;  // room for the pass's many lines
    std::string spares[3];
    // Nothing changes before the tagging: the backups are written one after
    // another, and their S3 copies sent once all are written.
    s3::HeldCopies copies;
    for (const PackedJson& packed : reply->listed_items()) {
        // Read in place; unpacked only for the backups written from it.
        const PackedJson::View table = packed.view();
        // Shared by the table's backups: the same table met again in the
        // pass is known to be written already.
        std::shared_ptr<const Json> listed;
        bool matched = false;
        std::optional<PackedJson::View> rt_id;  // read at the table's first backed-up route
        std::string rt_text;
        for (const PackedJson::View route : table.at("Routes")) {
            const auto target = route.find("NatGatewayId");
            if (!target || !ngws.contains(*target)) {
                continue;
            }
            if (!folder) {
                folder = snapshot_folder(backupdir, vpc, tag, version);
            }
            if (!rt_id) {
                rt_id = table.at("RouteTableId");
            }
            log().info(route_line(line, "  backup route ", destination_view(route, spares[0]),
                                  text_view(*target, spares[1]), text_view(*rt_id, spares[2])));
            if (rt_text.empty()) {
                rt_text = id_string(*rt_id, "RouteTableId");
            }
            // The pass's listing holds the table as it stands: nothing this run
            // does comes between it and the write, so it is not asked again.
            // A dry run writes nothing.
            if (!Globals::dry_run) {
                if (!listed) {
                    listed = std::make_shared<const Json>(packed.unpack());
                }
                save_backup(rt_text, listed, ec2_client, *folder);
            }
            matched = true;
        }
        if (matched) {
            backed_up.push_back(rt_id->unpack());
        }
        if (!matched || rt_tag.is_null()) {
            continue;
        }
        bool tagged = false;
        const auto tags = table.find("Tags");
        for (const auto& existing : tags ? tags->unpack() : Json::array()) {
            tagged = tagged || (at(existing, "Key") == at(rt_tag, "key") &&
                                at(existing, "Value") == at(rt_tag, "value"));
        }
        if (!tagged) {
            to_tag.push_back(rt_id->unpack());
        }
    }
    copies.send();
    if (backed_up_ids != nullptr) {
        *backed_up_ids = std::move(backed_up);
    }
    return to_tag;
}

// ---------------------------------------------------------------------------
// Route moves

namespace {

// What a move of backed-up routes did: whether every route that can still be
// moved was, and the route tables that no longer exist (each named at ERROR:
// nothing is left of them to move).
struct BackedUpMove {
    bool moved = true;
    std::vector<std::string> gone;
};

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

}  // namespace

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

std::size_t retainQuadZeroNgwRoutesInRtbs(aws::ServiceClient& ec2_client, const std::string& vpc,
                                          const Json& ngw_ids) {
    std::size_t kept = 0;
    log().info("- Remove non-quad zero Ngw route from tables");
    const auto reply = vpc_tables(ec2_client, vpc);
    const IdList ngws(ngw_ids);
    std::string line;  // room for the pass's many lines
    std::string spares[3];
    for (const PackedJson& packed : reply->listed_items()) {
        const PackedJson::View table = packed.view();
        for (const PackedJson::View route : table.at("Routes")) {
            const auto target = route.find("NatGatewayId");
            if (!target || !ngws.contains(*target)) {
                continue;
            }
            // Every destination kind goes (an IPv6 block, a prefix list), each
            // by its own member: the snapshot taken before puts them back.
            // Only the IPv4 default route stays, for the spoke gateways to
            // take over.
            const auto quad_zero = route.find("DestinationCidrBlock");
            if (quad_zero && quad_zero->is_string() && quad_zero->text() == "0.0.0.0/0") {
                continue;
            }
            const PackedJson::View rt_id = table.at("RouteTableId");
            log().info(route_line(line, "  delete route ", destination_view(route, spares[0]),
                                  text_view(*target, spares[1]), text_view(rt_id, spares[2])));
            if (Globals::dry_run) {
                continue;
            }
            try {
                ec2_client.call("delete_route", route_key(route.unpack(), rt_id.unpack()));
            } catch (const std::exception& error) {
                log().warning(std::string("  **Alert** ") + error.what());
                kept += route_is_missing(error) ? 0 : 1;
            }
        }
    }
    return kept;
}

// ---------------------------------------------------------------------------
// Route snapshots

namespace {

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

// "<folder>.kept-<seconds>" (a number after it where that name is taken):
// where backups of `folder` are kept aside.
std::string aside_folder(const std::string& folder) {
    std::string base = folder;
    while (!base.empty() && base.back() == '/') {
        base.pop_back();
    }
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(clock::now().time_since_epoch()).count();
    std::string aside = base + ".kept-" + std::to_string(seconds);
    for (int n = 2; files::exists(aside); ++n) {
        aside = base + ".kept-" + std::to_string(seconds) + "-" + std::to_string(n);
    }
    return aside;
}

// Copies the backup files of `folder` into `aside`, file by file so that the
// S3 copy follows: those of the route tables `only` names, or all of them.
void copy_backups(const std::string& folder, const std::string& aside,
                  const std::vector<std::string>* only = nullptr) {
    files::make_dirs(aside);
    for (const auto& entry : stdfs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (!entry.is_regular_file() || files::is_temporary_name(name)) {
            continue;
        }
        if (only != nullptr && std::none_of(only->begin(), only->end(),
                                            [&](const auto& id) { return name == id + ".txt"; })) {
            continue;
        }
        files::write_once(join_path(aside, name), files::read_file(entry.path().string()));
    }
}

// A snapshot folder that is already there was kept by a restore that left
// routes behind (or a run stopped right after taking it): its backups may
// name NAT gateways that are gone, so it is never taken as the new snapshot.
// It is moved aside under a unique name.
void set_aside(const std::string& folder, const std::string& root) {
    if (Globals::dry_run || !files::is_directory(folder)) {
        return;
    }
    const std::string aside = aside_folder(folder);
    log().error("  **Error** " + aside.substr(0, aside.rfind(".kept-")) +
                " is kept from an earlier snapshot; moved to " + aside +
                " before a new snapshot is taken");
    copy_backups(folder, aside);
    files::remove_tree_inside(folder, root);
}

// Before a restored snapshot's folder goes: the backups of its route tables
// that no longer exist (`gone`) are the only record of them, and are kept
// aside.
void keep_backups_of_gone_tables(const std::string& folder, const std::vector<std::string>& gone) {
    if (Globals::dry_run || gone.empty() || !files::is_directory(folder)) {
        return;
    }
    const std::string aside = aside_folder(folder);
    copy_backups(folder, aside, &gone);
    log().info("  the backups of " + py_list_of_texts(gone) +
               ", which no longer exist, are kept in " + aside);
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

// In a dry run, of a move back that finds no NAT gateway in `subnet`: the
// earlier restores that would re-create it made nothing, so nothing is
// judged on its absence.
void log_not_judged(const Json& ngw_id, const Json& subnet) {
    log().info("  no NAT gateway serves " + py_str(subnet) +
               " yet in a dry run, which re-creates none: the routes of " + py_str(ngw_id) +
               " would move back to the one the revert puts there");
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

// The backups a move of routes reads from `folder`: the folder (removed
// once undone when `removed`), and the backup of each table of `rt_ids`
// (None: not known).
std::vector<commands::BackupFile> backups_in(const std::string& folder, const Json& rt_ids,
                                             bool removed) {
    const auto check = [](const std::string& path) { read_rt_backup(path); };
    std::vector<commands::BackupFile> backups = {{folder, true, removed, check}};
    if (rt_ids.is_null()) {
        return backups;
    }
    if (!rt_ids.is_array()) {
        throw TypeError("rt_ids must be a list of route table ids, not " + py_type_name(rt_ids));
    }
    for (const Json& id : rt_ids) {
        backups.push_back({join_path(folder, files::safe_component(id_text(id, "rt_ids")) + ".txt"),
                           false, false, check});
    }
    return backups;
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

// ---------------------------------------------------------------------------
// Full backup

BackupAllRouteTblCmd::BackupAllRouteTblCmd(std::shared_ptr<aws::ServiceClient> client,
                                           std::string folder, std::string vpc_id, Json tag,
                                           Json ids, std::string bucket)
    : ec2_client(std::move(client)),
      backupdir(std::move(folder)),
      vpc(std::move(vpc_id)),
      rt_tag(std::move(tag)),
      ngw_ids(std::move(ids)),
      s3_bucket(std::move(bucket)) {}

Json BackupAllRouteTblCmd::execute() {
    backupAllRtbs(*ec2_client, backupdir, vpc, rt_tag, ngw_ids);
    return nullptr;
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

// ---------------------------------------------------------------------------
// Clean-up of NAT gateway routes

RouteTblCleanupMemento::RouteTblCleanupMemento(std::string vpc, Json ids)
    : ngw_ids(std::move(ids)), vpc_id(std::move(vpc)) {}

std::shared_ptr<RouteTblCleanupMemento> RouteTblCleanupMemento::fromDict(const Json& fields) {
    return std::make_shared<RouteTblCleanupMemento>(id_text(at(fields, "vpc_id"), "vpc_id"),
                                                    at(fields, "ngw_ids"));
}

Json RouteTblCleanupMemento::toDict() const {
    return Json{{"ngw_ids", ngw_ids}, {"vpc_id", vpc_id}};
}

GATEWARDEN_REGISTER_MEMENTO(RouteTblCleanupMemento);

RouteTblCleanupCmd::RouteTblCleanupCmd(std::shared_ptr<aws::ServiceClient> client, std::string vpc,
                                       Json ids) {
    utillib::Common::logOperation("RouteTblCleanupCmd");
    ec2_client = std::move(client);
    vpc_id = std::move(vpc);
    ngw_ids = std::move(ids);
}

std::shared_ptr<commands::Memento> RouteTblCleanupCmd::_saveMemento() {
    return std::make_shared<RouteTblCleanupMemento>(vpc_id, ngw_ids);
}

std::shared_ptr<commands::Memento> RouteTblCleanupCmd::execute() {
    const std::size_t kept = retainQuadZeroNgwRoutesInRtbs(*ec2_client, vpc_id, ngw_ids);
    if (kept > 0) {
        log().error("  **Error** " + std::to_string(kept) +
                    " route(s) to the NAT gateways not deleted: the next run deletes them");
        return nullptr;
    }
    return _saveMemento();
}

}  // namespace gatewarden::lib::rtbl
