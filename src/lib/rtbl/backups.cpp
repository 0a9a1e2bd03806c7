// Route table backups: the backup file of each table, the record of the
// backups this process wrote (KeepWrittenBackups), the reads of a folder's
// backups, the backup passes with their tagging, the full backup command,
// and the backups a snapshot keeps aside.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/logging.hpp"
#include "base/pytext.hpp"
#include "core/Globals.hpp"
#include "lib/rtbl.hpp"
#include "lib/rtbl/internal.hpp"
#include "lib/s3.hpp"

namespace gatewarden::lib::rtbl {

using namespace detail;

namespace {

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

}  // namespace

namespace detail {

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

}  // namespace detail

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

namespace {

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

}  // namespace

namespace detail {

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

}  // namespace detail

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

}  // namespace gatewarden::lib::rtbl
