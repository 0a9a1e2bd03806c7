// The backup files of NAT gateways: the folders they lie in, the backup
// written before a deletion, reading one back with its checks, and the restore
// that re-creates a NAT gateway from it (or takes the one already on its
// address).
#include <algorithm>
#include <optional>
#include <utility>

#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/json_parse.hpp"
#include "base/pytext.hpp"
#include "commands/history.hpp"
#include "core/Globals.hpp"
#include "lib/ngw.hpp"
#include "lib/ngw/internal.hpp"

namespace gatewarden::lib::ngw {

using core::Globals;

namespace {

// "<folder>/<name>", with exactly one "/" between them.
std::string join_file(const std::string& folder, const std::string& name) {
    if (!folder.empty() && folder.back() == '/') {
        return folder + name;
    }
    return folder + "/" + name;
}

}  // namespace

namespace detail {

// The backup file of a NAT gateway; the id becomes a file name.
std::string ngw_backup_file(const std::string& folder, const std::string& ngw_id) {
    return join_file(folder, files::safe_component(ngw_id) + ".txt");
}

// A NAT gateway of the VPC in one of `states` that holds the backed-up
// address of `record` (its first address: the same public IP or the same
// allocation) in the record's subnet, with what it holds; nothing when none
// does. A gateway that failed holds nothing, whatever it lists.
std::optional<std::pair<Json, Json>> holder_of_backed_up_address(aws::ServiceClient& ec2_client,
                                                                 const std::string& vpc_id,
                                                                 const Json& record,
                                                                 const Json& states) {
    const Json filters =
        Json::array({filter("vpc-id", vpc_id), Json{{"Name", "state"}, {"Values", states}},
                     filter("subnet-id", at(record, "SubnetId"))});
    const Json reply = describe_nat_gateways(ec2_client, filters);
    const Json& backed_up = first_address(record);
    for (const auto& ngw : at(reply, "NatGateways")) {
        const Json& address = first_address(ngw);
        const Json public_ip = get_or(address, "PublicIp", nullptr);
        const Json allocation = get_or(address, "AllocationId", nullptr);
        const bool same_ip = !public_ip.is_null() && public_ip == at(backed_up, "PublicIp");
        const bool same_allocation =
            !allocation.is_null() && allocation == get_or(backed_up, "AllocationId", nullptr);
        if (same_ip || same_allocation) {
            return std::make_pair(ngw, same_ip ? public_ip : allocation);
        }
    }
    return std::nullopt;
}

}  // namespace detail

using namespace detail;

std::string memento_backupdir(const std::string& stored) {
    return rooted_backupdir(stored, commands::MementoHistory::folder());
}

std::string rooted_backupdir(const std::string& stored, const std::string& stack) {
    if (stack.empty()) {
        return stored;
    }
    const auto name = [](const std::string& path) {
        return files::stdfs::path(path + "/").lexically_normal().parent_path().filename().string();
    };
    if (name(stored) != name(stack)) {
        throw ValueError("backupdir " + py_repr_text(stored) +
                         " is not the folder of its memento stack " + py_repr_text(stack));
    }
    return stack;
}

std::string nat_backup_folder(const std::string& backupdir, const std::string& vpc_id,
                              const std::string& version) {
    if (version == "v1") {
        return backupdir + "/" + files::safe_component(vpc_id) + "/nat";
    }
    return backupdir + "/nat";
}

// ---------------------------------------------------------------------------
// NAT gateway backup files

void backup_ngw(const std::string& ngwid, const std::string& backupdir,
                aws::ServiceClient& client) {
    const Json reply =
        client.call("describe_nat_gateways", Json{{"NatGatewayIds", Json::array({ngwid})}});
    const Json record = at(at(reply, "NatGateways"), 0);
    log().info("- Backup NAT gateway information for " + ngwid);
    if (Globals::dry_run) {
        return;
    }
    const std::string path = ngw_backup_file(backupdir, ngwid);
    if (!files::exists(backupdir)) {
        log().info("  Backup directory " + backupdir + " doesn't exist, creating.");
        files::make_dirs(backupdir);
    }
    if (files::exists(path)) {
        log().info("  File " + path + " already exists. Skipping backup.");
        return;
    }
    log().info("  save NAT gateway backup to " + path);
    // Atomic: an interrupted write must not leave a truncated backup that
    // would then be kept for ever.
    files::write_once(path, dumps(record));
}

Json read_ngw_backup(const std::string& path) {
    const Json record = commands::readBackupRecord(path, "NAT gateway");
    const auto refuse = [&](const std::string& what) {
        commands::refuseBackupRecord(path, "NAT gateway", what);
    };
    if (!get_or(record, "SubnetId", nullptr).is_string()) {
        refuse("no SubnetId");
    }
    const Json addresses = get_or(record, "NatGatewayAddresses", nullptr);
    if (!addresses.is_array() || addresses.empty() || !addresses.front().is_object()) {
        refuse("no NatGatewayAddresses");
    }
    for (const char* key : {"PublicIp", "AllocationId"}) {
        if (!get_or(addresses.front(), key, nullptr).is_string()) {
            refuse(std::string("its first address has no ") + key);
        }
    }
    const Json tags = get_or(record, "Tags", Json::array());
    if (!tags.is_array() || !std::all_of(tags.begin(), tags.end(), [](const Json& tag) {
            return tag.is_object() && get_or(tag, "Key", nullptr).is_string();
        })) {
        refuse("Tags is not a list of tags with a Key");
    }
    return record;
}

Json restore_ngw(aws::ServiceClient& ec2_client, const std::string& ngw_id,
                 const std::string& vpc_id, const std::string& backupdir) {
    log().info("- Restore NAT gateway " + ngw_id);
    const std::string path = ngw_backup_file(backupdir, ngw_id);
    if (!files::exists(path)) {
        log().error("  no backup found for " + ngw_id);
        return nullptr;
    }
    log().info("  found backup " + path);
    const Json record = read_ngw_backup(path);

    const Json& subnet = at(record, "SubnetId");
    // A pending one on the address was asked for by a restore that was
    // stopped before it became available: EC2 refuses a second one on the
    // same allocation, so it is awaited and taken.
    if (const auto found = holder_of_backed_up_address(ec2_client, vpc_id, record,
                                                       Json::array({"pending", "available"}))) {
        const auto& [ngw, held] = *found;
        const Json& id = at(ngw, "NatGatewayId");
        if (get_or(ngw, "State", nullptr) == "pending") {
            log().info("  Pending Ngw found - Ngw " + py_str(id) + " is taking " + py_str(held) +
                       ", waiting until it is available");
            wait_for_nat_gateway_availability(ec2_client, Json::array({id}));
        } else {
            log().info("  Existing Ngw found - Ngw " + py_str(id) + " is already using " +
                       py_str(held));
        }
        return id;
    }

    // EC2 reserves the "aws:" keys; they cannot be set again.
    Json tags = Json::array();
    for (const auto& tag : get_or(record, "Tags", Json::array())) {
        if (!id_text(at(tag, "Key"), "Key").starts_with("aws:")) {
            tags.push_back(tag);
        }
    }
    return create_nat_gateway(ec2_client, id_text(subnet, "SubnetId"),
                              id_text(at(first_address(record), "AllocationId"), "AllocationId"),
                              tags);
}

Json read_deleted_ngws(const std::string& backupdir) {
    const std::string path = backupdir + "/nat/deleted_ngws.txt";
    if (!files::exists(path)) {
        log().error("  " + path + " not found.");
        return Json::array();
    }
    return parse_json(files::read_file(path));
}

}  // namespace gatewarden::lib::ngw
