/*
 * Finds, backs up, deletes and re-creates the NAT gateways of a VPC. EC2 descriptions become
 * records with subnet data, which convert to and from flat entries. A deletion looks the gateway
 * up, writes its backup file, records a memento ahead, checks that no route uses it, then deletes
 * and waits. A revert rebuilds the command from the memento, reads the backup, takes or creates a
 * gateway on the same address and checks that it is available. Both directions must agree on the
 * backup folder layout, and Globals::dry_run keeps either from changing EC2. The V2 types add
 * planned gateways, which exist only as prefixed ids.
 */
#include "lib/ngw.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/json_parse.hpp"
#include "base/logging.hpp"
#include "base/pytext.hpp"
#include "commands/history.hpp"
#include "commands/step_runner.hpp"
#include "core/Globals.hpp"
#include "lib/aws_auth.hpp"
#include "lib/utillib.hpp"

namespace gatewarden::lib::ngw {

using core::Globals;

namespace {

logging::Logger& log() {
    return logger(kLoggerName);
}

// Wraps a single value in the list that an EC2 filter expects, so a value that is already a list
// must not go through here; holder_of_backed_up_address builds its state filter by hand for that
// reason.
Json filter(const char* name, Json value) {
    return Json{{"Name", name}, {"Values", Json::array({std::move(value)})}};
}

// One describe_nat_gateways request with these filters. "Filter" is the
// operation's own member (the SDKs also take it as "Filters").
Json describe_nat_gateways(aws::ServiceClient& ec2_client, const Json& filters) {
    return ec2_client.call("describe_nat_gateways", Json{{"Filter", filters}});
}

// The first address entry of a NAT gateway description.
const Json& first_address(const Json& description) {
    // The address comparisons in this code look at this entry alone; further addresses of a
    // gateway are not considered.
    return at(at(description, "NatGatewayAddresses"), 0);
}

// "<folder>/<name>", with exactly one "/" between them.
std::string join_file(const std::string& folder, const std::string& name) {
    // Both "/b/nat" and "/b/nat/" with "x.txt" give "/b/nat/x.txt". An empty folder gives
    // "/x.txt", a path at the root.
    if (!folder.empty() && folder.back() == '/') {
        return folder + name;
    }
    return folder + "/" + name;
}

// The backup file of a NAT gateway; the id becomes a file name.
std::string ngw_backup_file(const std::string& folder, const std::string& ngw_id) {
    // Backup, restore and the memento's file check all build the path here. A change to the naming
    // would keep a revert from finding backups that are already on disk.
    return join_file(folder, files::safe_component(ngw_id) + ".txt");
}

}  // namespace

// Turns a JSON value into text or throws a TypeError that names the field by `what`. A null or
// numeric id from a stored record thus stops here with a readable message instead of reaching a
// request or a file name.
std::string id_text(const Json& value, std::string_view what) {
    if (!value.is_string()) {
        throw TypeError(std::string(what) + " must be text, not " + py_type_name(value));
    }
    return value.get<std::string>();
}

// Keeps the order of the descriptions and any repeated ids.
Json ngw_ids_of(const Json& descriptions) {
    Json ids = Json::array();
    for (const Json& ngw : descriptions) {
        ids.push_back(at(ngw, "NatGatewayId"));
    }
    return ids;
}

// A planned gateway is recognised by the prefix of its id alone, without asking EC2. An id that is
// not text throws instead of counting as unplanned.
bool is_planned_ngw(const Json& ngw_id) {
    return id_text(ngw_id, "ngw_id").starts_with(Globals::VIRTUAL_NGW);
}

// Used when a memento is restored: the folder of the current memento stack takes the place of the
// stored path, provided that both end in the same folder name.
std::string memento_backupdir(const std::string& stored) {
    return rooted_backupdir(stored, commands::MementoHistory::folder());
}

// Lets a backup folder be moved between the run and its revert. A stored "/old/run1" with a stack
// in "/mnt/run1" gives "/mnt/run1", while a stack in "/mnt/run2" throws, because its backups would
// belong to another run. Without a stack the stored path is used unchanged.
std::string rooted_backupdir(const std::string& stored, const std::string& stack) {
    if (stack.empty()) {
        return stored;
    }
    const auto name = [](const std::string& path) {
        // The added "/" makes the last folder the parent path whether or not the input ended in
        // one: "/a/run1" and "/a/run1/" both normalise to "/a/run1/", whose parent is "/a/run1"
        // and whose name is "run1".
        return files::stdfs::path(path + "/").lexically_normal().parent_path().filename().string();
    };
    if (name(stored) != name(stack)) {
        throw ValueError("backupdir " + py_repr_text(stored) +
                         " is not the folder of its memento stack " + py_repr_text(stack));
    }
    return stack;
}

// ---------------------------------------------------------------------------
// NAT gateway record

NgwInfo::NgwInfo(std::shared_ptr<Json> source)
    : ngw(std::move(source)),
      ngw_id(at(*ngw, "NatGatewayId")),
      subnet_id(at(*ngw, "SubnetId")),
      addresses(at(*ngw, "NatGatewayAddresses")),
      subnet_cidr(get_or(*ngw, "subnet_cidr", nullptr)),
      gw_sizing(get_or(*ngw, "gw_sizing", nullptr)),
      initial_gw_sizing(get_or(*ngw, "initial_gw_sizing", nullptr)),
      bps(get_or(*ngw, "bps", 0.0)),
      az(get_or(*ngw, "az", nullptr)) {}

// Gives the record its own copy of the description to share, so it does not depend on the lifetime
// of the caller's JSON. The constructor it delegates to reads the fields through `ngw`, which
// therefore has to stay declared ahead of them in the class.
NgwInfo::NgwInfo(const Json& source) : NgwInfo(std::make_shared<Json>(source)) {}

void NgwInfo::setTargetSpoke(std::shared_ptr<NgwInfo> target) {
    target_spoke = std::move(target);
}

// Gives null both for a gateway without addresses and for a first address without a public IP, so
// that ngw_info_to_entry can write an entry for either.
Json ngw_info_eip(const NgwInfo& info) {
    if (!info.addresses.is_array() || info.addresses.empty()) {
        return nullptr;
    }
    return get_or(info.addresses.front(), "PublicIp", nullptr);
}

// Builds one record per gateway and fills in CIDR and zone from a single describe_subnets request.
// The result is grouped by subnet, not in input order: gateways A (s1), B (s2), C (s1) come back
// as A, C, B.
NgwInfos extract_ngw_infos(aws::ServiceClient& ec2_client, const Json& ngws) {
    // Besides saving a request, this avoids sending an empty SubnetIds list.
    if (ngws.empty()) {
        return {};
    }
    // Subnets in the order of their first appearance, each with its records.
    std::vector<Json> subnet_ids;
    for (const auto& source : ngws) {
        const Json& subnet = at(source, "SubnetId");
        if (std::find(subnet_ids.begin(), subnet_ids.end(), subnet) == subnet_ids.end()) {
            subnet_ids.push_back(subnet);
        }
    }
    std::vector<NgwInfos> by_subnet(subnet_ids.size());
    for (const auto& source : ngws) {
        auto info = std::make_shared<NgwInfo>(source);
        // The search cannot miss, since the loop above entered the subnet of each source; that is
        // why the index needs no check here, unlike the one for the reply below.
        const auto slot = std::find(subnet_ids.begin(), subnet_ids.end(), info->subnet_id);
        by_subnet[static_cast<std::size_t>(slot - subnet_ids.begin())].push_back(std::move(info));
    }

    Json ids = Json::array();
    for (const auto& subnet : subnet_ids) {
        ids.push_back(subnet);
    }
    const Json reply = ec2_client.call("describe_subnets", Json{{"SubnetIds", ids}});
    for (const auto& subnet : at(reply, "Subnets")) {
        const auto slot = std::find(subnet_ids.begin(), subnet_ids.end(), at(subnet, "SubnetId"));
        if (slot == subnet_ids.end()) {
            continue;
        }
        // Gateways that share a subnet get the same values. A subnet missing from the reply leaves
        // its records with what the description itself carried, or null.
        for (auto& info : by_subnet[static_cast<std::size_t>(slot - subnet_ids.begin())]) {
            info->subnet_cidr = at(subnet, "CidrBlock");
            info->az = at(subnet, "AvailabilityZone");
        }
    }

    NgwInfos out;
    for (auto& records : by_subnet) {
        for (auto& info : records) {
            out.push_back(std::move(info));
        }
    }
    return out;
}

// The target spoke is written as a nested entry by recursion, so a chain of targets must end; a
// record that reached itself through its targets would recurse without end.
Json ngw_info_to_entry(const NgwInfo& info) {
    return Json{
        {"ngw_id", info.ngw_id},
        {"subnet_id", info.subnet_id},
        {"subnet_cidr", info.subnet_cidr},
        {"eip", ngw_info_eip(info)},
        {"size", info.gw_sizing},
        {"initial_size", info.initial_gw_sizing},
        {"bps", info.bps},
        {"az", info.az},
        {"target_spoke", info.target_spoke ? ngw_info_to_entry(*info.target_spoke) : Json(nullptr)},
    };
}

Json ngw_infos_to_entries(const NgwInfos& infos) {
    Json entries = Json::array();
    for (const auto& info : infos) {
        entries.push_back(ngw_info_to_entry(*info));
    }
    return entries;
}

// The way back from ngw_info_to_entry, giving a source from which an NgwInfo can be built. The
// address holds only the public IP, so an allocation id is not carried over, and the target spoke
// is left out: the caller has to set it again.
Json ngw_source_from_entry(const Json& entry) {
    return Json{
        {"NatGatewayId", at(entry, "ngw_id")},
        {"SubnetId", at(entry, "subnet_id")},
        {"NatGatewayAddresses", Json::array({Json{{"PublicIp", at(entry, "eip")}}})},
        {"subnet_cidr", at(entry, "subnet_cidr")},
        {"gw_sizing", at(entry, "size")},
        {"initial_gw_sizing", at(entry, "initial_size")},
        {"bps", at(entry, "bps")},
        {"az", at(entry, "az")},
    };
}

// ---------------------------------------------------------------------------
// Lookups

bool is_private_ngw(const Json& description) {
    // An explicit "private" settles it. With another or no ConnectivityType the first address
    // decides: without a public IP in text form the gateway counts as private.
    if (get_or(description, "ConnectivityType", nullptr) == "private") {
        return true;
    }
    const Json addresses = get_or(description, "NatGatewayAddresses", nullptr);
    if (!addresses.is_array() || addresses.empty()) {
        return false;  // a gateway without addresses is handled where it is met
    }
    return !get_or(addresses.front(), "PublicIp", nullptr).is_string();
}

namespace {

// The public NAT gateways of `ngws`; the private ones are named in an alert.
Json without_private_ngws(const Json& ngws) {
    Json kept = Json::array();
    Json left_out = Json::array();
    for (const auto& ngw : ngws) {
        (is_private_ngw(ngw) ? left_out : kept).push_back(ngw);
    }
    // The alert makes a shorter result explainable to whoever reads the log. It appears on each
    // call that finds private gateways, also when the caller only wanted a count or a list of ids.
    if (!left_out.empty()) {
        log().warning(
            "  **Alert** private NAT gateways left out (no Elastic IP, no internet "
            "egress): " +
            py_repr(ngw_ids_of(left_out)));
    }
    return kept;
}

}  // namespace

// Lists the available public gateways of the VPC, narrowed by the tag when one is given. A null or
// otherwise falsy tag means no tag filter, which is how get_ngw_infos asks for all of them.
Json get_existing_ngws(aws::ServiceClient& ec2_client, const Json& ngw_tag,
                       const std::string& vpc) {
    Json filters = Json::array({filter("vpc-id", vpc), filter("state", "available")});
    if (truthy(ngw_tag)) {
        log().info("  NAT gateway tag specified " + py_str(ngw_tag));
        const Json& key = at(ngw_tag, "key");
        const Json& value = at(ngw_tag, "value");
        // A tag with key "env" and value "prod" becomes the filter "tag:env" with the values
        // ["prod"]. EC2 combines filters with a logical and, so VPC, state and tag must all match.
        filters.push_back(filter(("tag:" + py_str(key)).c_str(), value));
    }
    const Json reply = describe_nat_gateways(ec2_client, filters);
    return without_private_ngws(at(reply, "NatGateways"));
}

// With a null `eip` this returns all available public gateways of the subnet, otherwise those
// whose first address has that IP. An empty list means not found and is no error; delete_ and
// refresh_ngw_infos branch on it.
Json get_ngw_by_subnet(aws::ServiceClient& ec2_client, const std::string& subnet_id,
                       const std::string& vpc, const Json& eip) {
    const Json filters = Json::array(
        {filter("vpc-id", vpc), filter("state", "available"), filter("subnet-id", subnet_id)});
    const Json reply = describe_nat_gateways(ec2_client, filters);
    // A private NAT gateway gives no internet egress: never a target.
    Json ngws = Json::array();
    for (const auto& ngw : at(reply, "NatGateways")) {
        if (!is_private_ngw(ngw)) {
            ngws.push_back(ngw);
        }
    }
    if (eip.is_null()) {
        return ngws;
    }
    Json selected = Json::array();
    for (const auto& ngw : ngws) {
        const Json& addresses = at(ngw, "NatGatewayAddresses");
        // is_private_ngw does not count a gateway without addresses as private, so one can get
        // this far. It has to be caught before first_address asks for entry 0. Matches found
        // before it are dropped as well.
        if (addresses.is_array() && addresses.empty()) {
            // A gateway without addresses ends the search empty-handed.
            selected = Json::array();
            break;
        }
        if (at(first_address(ngw), "PublicIp") == eip) {
            selected.push_back(ngw);
        }
    }
    if (selected.empty()) {
        log().info("  NAT gateway not found in " + vpc + "/" + subnet_id + " with " + py_str(eip));
    }
    return selected;
}

// Keeps one record per subnet, unlike extract_ngw_infos, and fills in only the CIDR: the zone
// stays as the description gave it.
NgwInfos get_ngw_infos(aws::ServiceClient& ec2_client, const std::string& vpc) {
    const Json ngws = get_existing_ngws(ec2_client, nullptr, vpc);
    if (ngws.empty()) {
        return {};
    }
    // Subnet → record; a later gateway of a subnet replaces the earlier one.
    std::vector<std::pair<Json, NgwInfoPtr>> by_subnet;
    for (const auto& description : ngws) {
        auto info = std::make_shared<NgwInfo>(description);
        // A linear search keeps the subnets in the order of their first appearance. With A (s1), B
        // (s2), C (s1) the result is C, B: the replacement takes the slot of the gateway it
        // replaces.
        auto slot = std::find_if(by_subnet.begin(), by_subnet.end(),
                                 [&](const auto& item) { return item.first == info->subnet_id; });
        if (slot == by_subnet.end()) {
            by_subnet.emplace_back(info->subnet_id, std::move(info));
        } else {
            slot->second = std::move(info);
        }
    }
    Json ids = Json::array();
    for (const auto& item : by_subnet) {
        ids.push_back(item.first);
    }
    const Json reply = ec2_client.call("describe_subnets", Json{{"SubnetIds", ids}});
    for (const auto& subnet : at(reply, "Subnets")) {
        for (auto& item : by_subnet) {
            if (item.first == at(subnet, "SubnetId")) {
                item.second->subnet_cidr = at(subnet, "CidrBlock");
            }
        }
    }
    NgwInfos out;
    for (auto& item : by_subnet) {
        out.push_back(std::move(item.second));
    }
    return out;
}

// Updates the entries in place and returns the same object, so the caller's list changes too. Each
// entry is looked up by its subnet and its present Elastic IP, and takes on the id and private IP
// of the gateway that now holds that address.
Json& NgwInfoManager::refresh_ngw_infos(aws::ServiceClient& ec2_client, const std::string& vpc_id,
                                        Json& ngwInfos) {
    for (auto& entry : ngwInfos) {
        // A planned gateway has no counterpart in EC2 to refresh from.
        if (is_planned_ngw(at(entry, "ngw_id"))) {
            continue;
        }
        const Json found = get_ngw_by_subnet(
            ec2_client, id_text(at(entry, "subnet_id"), "subnet_id"), vpc_id, at(entry, "eip"));
        // An entry without a match keeps its old values, which may name a gateway that is gone.
        if (found.empty()) {
            continue;
        }
        // Key by key, as an entry that fails half-way keeps what was set.
        const Json& ngw = found.front();
        entry["ngw_id"] = at(ngw, "NatGatewayId");
        entry["private_ip"] = at(first_address(ngw), "PrivateIp");
        entry["eip"] = at(first_address(ngw), "PublicIp");
    }
    return ngwInfos;
}

// ---------------------------------------------------------------------------
// The deletion guard

Json routes_to_ngw(aws::ServiceClient& ec2_client, const std::string& ngw_id) {
    // The filter selects whole route tables in which at least one route points to the gateway, so
    // the reply also brings their unrelated routes. The loop below has to sort these out one by
    // one.
    const Json reply =
        ec2_client.call("describe_route_tables",
                        Json{{"Filters", Json::array({filter("route.nat-gateway-id", ngw_id)})}});
    Json routes = Json::array();
    for (const auto& table : at(reply, "RouteTables")) {
        for (const auto& route : at(table, "Routes")) {
            if (get_or(route, "NatGatewayId", nullptr) != ngw_id) {
                continue;
            }
            // A route has one kind of destination, so the first key present is taken. It stays
            // null when none of the three is there, and the route is still reported: leaving it
            // out could let the deletion go ahead.
            Json destination = nullptr;
            for (const char* key :
                 {"DestinationCidrBlock", "DestinationIpv6CidrBlock", "DestinationPrefixListId"}) {
                if (auto value = get(route, key)) {
                    destination = *value;
                    break;
                }
            }
            routes.push_back(
                Json{{"RouteTableId", at(table, "RouteTableId")}, {"Destination", destination}});
        }
    }
    return routes;
}

NgwStillRouted::NgwStillRouted(const std::string& ngw_id)
    : Error(ngw_id + " is not deleted: route tables still send traffic to it") {}

// Only reports; the callers decide what follows from a non-empty list. In a dry run the lines are
// information, since nothing would be cut off.
void report_routes_to_ngw(const std::string& ngw_id, const Json& routes) {
    for (const auto& route : routes) {
        const std::string line = "  route " + py_str(at(route, "Destination")) + " in " +
                                 py_str(at(route, "RouteTableId")) + " still goes to " + ngw_id;
        if (Globals::dry_run) {
            log().info(line + " (dry run: nothing is deleted)");
        } else {
            // `line` starts with two spaces and substr(1) drops one of them, which leaves "
            // **Error** route ..." with a single space in between.
            log().error("  **Error**" + line.substr(1) + ": " + ngw_id + " is not deleted");
        }
    }
}

// ---------------------------------------------------------------------------
// Creation, waits and deletion

Json create_nat_gateway(aws::ServiceClient& client, const std::string& subnetid,
                        const std::string& allocationid, const Json& tags) {
    log().info("- Create NAT gateway");
    const Json addresses =
        client.call("describe_addresses", Json{{"AllocationIds", Json::array({allocationid})}});
    const Json public_ip = at(at(at(addresses, "Addresses"), 0), "PublicIp");
    // The address lookup above also runs in a dry run, so a problem with the allocation shows up
    // there too. Null tells the caller that nothing was created.
    if (Globals::dry_run) {
        return nullptr;
    }
    Json request = {{"SubnetId", subnetid}, {"AllocationId", allocationid}};
    // Tags travel with the creation request, so the gateway does not exist untagged in between.
    // With no tags the request carries no tag part.
    if (!tags.empty()) {
        aws::tag_on_creation(request, "natgateway", tags);
    }
    const Json reply = client.call("create_nat_gateway", request);
    const Json ngw = at(reply, "NatGateway");
    const Json& ngw_id = at(ngw, "NatGatewayId");
    log().info("  Create NAT gateway " + py_str(ngw_id) + " using " + allocationid + " with IP " +
               py_str(public_ip));
    // A failed wait does not throw, so returning from here is no proof that the gateway works. The
    // description returned below is the one from the creation reply, taken before the wait; its
    // State does not show the outcome.
    wait_for_nat_gateway_availability(client, Json::array({ngw_id}));
    return ngw;
}

// Waiter errors, a timeout or a failed gateway among them, are logged and swallowed. Callers that
// depend on the gateway must ask EC2 for its state again, as recreate does.
void wait_for_nat_gateway_availability(aws::ServiceClient& ec2_client, const Json& ngwIds) {
    try {
        ec2_client.get_waiter("nat_gateway_available")->wait(Json{{"NatGatewayIds", ngwIds}});
    } catch (const std::exception& error) {
        log().error(std::string("  ") + error.what());
        print_exception(error);
    }
}

namespace {

// Deletes one NAT gateway and waits until EC2 reports it deleted; `accepted`
// runs once EC2 has taken the deletion, before the wait.
void delete_and_wait(aws::ServiceClient& ec2_client, const std::string& ngw_id,
                     const std::function<void()>& accepted = {}) {
    // If this request throws, `accepted` has not run; if the waiter below throws, it has. delete_
    // tells a refused deletion from an unfinished one by this order, so the callback must stay
    // between the two.
    ec2_client.call("delete_nat_gateway", Json{{"NatGatewayId", ngw_id}});
    if (accepted) {
        accepted();
    }
    ec2_client.get_waiter("nat_gateway_deleted")
        ->wait(Json{{"NatGatewayIds", Json::array({ngw_id})}});
}

}  // namespace

// Refuses with NgwStillRouted while a route table sends traffic to the gateway, because deleting
// it would cut off the subnets behind that table. In a dry run it reports the routes and returns
// without calling `accepted`.
void delete_nat_gateway(aws::ServiceClient& ec2_client, const std::string& ngw_id,
                        const Json& publicIp, const std::function<void()>& accepted) {
    log().info("- Delete NAT gateway " + ngw_id + " with " + py_str(publicIp));
    const Json routes = routes_to_ngw(ec2_client, ngw_id);
    report_routes_to_ngw(ngw_id, routes);
    if (Globals::dry_run) {
        return;
    }
    if (!routes.empty()) {
        throw NgwStillRouted(ngw_id);
    }
    delete_and_wait(ec2_client, ngw_id, accepted);
}

// Works in two passes, first the route check for all gateways, then the deletions. A routed
// gateway is reported, not thrown, so the caller cannot tell from the return that nothing was
// deleted.
void delete_all_ngws(aws::ServiceClient& ec2_client, const Json& ngw_tag, const std::string& vpc) {
    std::vector<std::string> ids;
    for (const auto& ngw : get_existing_ngws(ec2_client, ngw_tag, vpc)) {
        ids.push_back(id_text(at(ngw, "NatGatewayId"), "NatGatewayId"));
    }
    // All of them are checked before the first goes: a clean-up run before
    // the routes were taken over must not cut some subnets off.
    bool routed = false;
    for (const auto& id : ids) {
        const Json routes = routes_to_ngw(ec2_client, id);
        report_routes_to_ngw(id, routes);
        // The loop goes on after a hit so that the log names the routes of all gateways at once.
        routed = routed || !routes.empty();
    }
    if (routed && !Globals::dry_run) {
        log().error("  **Error** no NAT gateway is deleted: move the routes above first");
        return;
    }
    // One after the other, each awaited before the next. An exception from a deletion or its wait
    // leaves the remaining gateways in place. A dry run gets this far even with routes present and
    // only lists the ids.
    for (const auto& id : ids) {
        log().info("- Delete NAT gateway " + id);
        if (!Globals::dry_run) {
            delete_and_wait(ec2_client, id);
        }
    }
}

CleanupNgwCmd::CleanupNgwCmd(std::shared_ptr<aws::ServiceClient> client, Json tag, std::string vpc,
                             std::string region_name)
    : ec2_client(std::move(client)),
      ngw_tag(std::move(tag)),
      vpc_id(std::move(vpc)),
      region(std::move(region_name)) {}

// There is no result to hand on, hence the null; refusals show only in the log.
Json CleanupNgwCmd::execute() {
    delete_all_ngws(*ec2_client, ngw_tag, vpc_id);
    return nullptr;
}

// ---------------------------------------------------------------------------
// NAT gateway backup files

void backup_ngw(const std::string& ngwid, const std::string& backupdir,
                aws::ServiceClient& client) {
    const Json reply =
        client.call("describe_nat_gateways", Json{{"NatGatewayIds", Json::array({ngwid})}});
    // The full description is stored as EC2 gave it, because a restore needs its subnet, first
    // address and tags. It is read before the dry-run return, so a dry run also finds out whether
    // the gateway can be described.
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
    // The first backup wins. A repeated run must not replace it with a later description of the
    // same gateway, for example one taken while it is already being deleted.
    if (files::exists(path)) {
        log().info("  File " + path + " already exists. Skipping backup.");
        return;
    }
    log().info("  save NAT gateway backup to " + path);
    // Atomic: an interrupted write must not leave a truncated backup that
    // would then be kept for ever.
    files::write_once(path, dumps(record));
}

namespace {

// A NAT gateway of the VPC in one of `states` that holds the backed-up
// address of `record` (its first address: the same public IP or the same
// allocation) in the record's subnet, with what it holds; nothing when none
// does. A gateway that failed holds nothing, whatever it lists.
std::optional<std::pair<Json, Json>> holder_of_backed_up_address(aws::ServiceClient& ec2_client,
                                                                 const std::string& vpc_id,
                                                                 const Json& record,
                                                                 const Json& states) {
    // The states go in as they are because they already form a list; filter() would nest them as
    // [["pending", "available"]]. Restricting the states is also what keeps failed and deleted
    // gateways out.
    const Json filters =
        Json::array({filter("vpc-id", vpc_id), Json{{"Name", "state"}, {"Values", states}},
                     filter("subnet-id", at(record, "SubnetId"))});
    const Json reply = describe_nat_gateways(ec2_client, filters);
    const Json& backed_up = first_address(record);
    for (const auto& ngw : at(reply, "NatGateways")) {
        const Json& address = first_address(ngw);
        const Json public_ip = get_or(address, "PublicIp", nullptr);
        const Json allocation = get_or(address, "AllocationId", nullptr);
        // The null checks matter: with the field missing on both sides, null would equal null and
        // an unrelated gateway would pass as the holder of the address.
        const bool same_ip = !public_ip.is_null() && public_ip == at(backed_up, "PublicIp");
        const bool same_allocation =
            !allocation.is_null() && allocation == get_or(backed_up, "AllocationId", nullptr);
        if (same_ip || same_allocation) {
            // The second value is only for the log: the public IP when that matched, otherwise the
            // allocation id. The first match ends the search.
            return std::make_pair(ngw, same_ip ? public_ip : allocation);
        }
    }
    return std::nullopt;
}

}  // namespace

// Checks in advance what a restore reads, so that a damaged file is refused before EC2 is asked
// for anything. Deletion mementos use the same check for their backup files.
Json read_ngw_backup(const std::string& path) {
    const Json record = commands::readBackupRecord(path, "NAT gateway");
    // The checks below build on each other and count on this call not returning: after a refused
    // address list the code goes on to read its first element.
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
    // Both are needed: the public IP to recognise a gateway that already holds the address, the
    // allocation id to create a new one on it.
    for (const char* key : {"PublicIp", "AllocationId"}) {
        if (!get_or(addresses.front(), key, nullptr).is_string()) {
            refuse(std::string("its first address has no ") + key);
        }
    }
    // A record without Tags is valid and means none. A tag needs a Key in text form because
    // restore_ngw looks at its prefix; its value is not checked.
    const Json tags = get_or(record, "Tags", Json::array());
    if (!tags.is_array() || !std::all_of(tags.begin(), tags.end(), [](const Json& tag) {
            return tag.is_object() && get_or(tag, "Key", nullptr).is_string();
        })) {
        refuse("Tags is not a list of tags with a Key");
    }
    return record;
}

// Brings a deleted gateway back from its backup and can be repeated: a gateway that already holds
// the address is taken instead of creating another. The result has three forms: null without a
// backup or in a dry run that would create, the id as text for a gateway that was taken, and the
// full description for a new one.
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
        // Returned even if the wait above failed, since that wait only logs; recreate checks the
        // state afterwards.
        return id;
    }

    // EC2 reserves the "aws:" keys; they cannot be set again.
    Json tags = Json::array();
    for (const auto& tag : get_or(record, "Tags", Json::array())) {
        // A tag "aws:cloudformation:stack-name" is dropped while "Name" is kept. Sending a
        // reserved key would make EC2 refuse the whole creation, not just that tag.
        if (!id_text(at(tag, "Key"), "Key").starts_with("aws:")) {
            tags.push_back(tag);
        }
    }
    return create_nat_gateway(ec2_client, id_text(subnet, "SubnetId"),
                              id_text(at(first_address(record), "AllocationId"), "AllocationId"),
                              tags);
}

// A missing file gives the same empty list as a file that holds one; only the error line in the
// log tells them apart. Content that does not parse is not caught here.
Json read_deleted_ngws(const std::string& backupdir) {
    const std::string path = backupdir + "/nat/deleted_ngws.txt";
    if (!files::exists(path)) {
        log().error("  " + path + " not found.");
        return Json::array();
    }
    return parse_json(files::read_file(path));
}

// ---------------------------------------------------------------------------
// The delete command and its memento

NgwCmd::NgwCmd(std::shared_ptr<aws::ServiceClient> client, std::string vpc, std::string folder,
               std::string layout)
    : NgwCmd("NgwCmd", std::move(client), std::move(vpc), std::move(folder), std::move(layout)) {}

NgwCmd::NgwCmd(const char* class_name, std::shared_ptr<aws::ServiceClient> client, std::string vpc,
               std::string folder, std::string layout) {
    // The name comes in as an argument because the object is not yet of the derived type while its
    // base is constructed, so NgwCmdV2 has to pass its own.
    utillib::Common::logOperation(class_name);
    ec2_client = std::move(client);
    vpc_id = std::move(vpc);
    backupdir = std::move(folder);
    version = std::move(layout);
}

// For the base "/b" and "vpc-1", layout "v1" gives "/b/vpc-1/nat", and any other layout gives
// "/b/nat". The layout is stored in the memento because a revert must look in the folder that the
// deletion wrote to.
std::string nat_backup_folder(const std::string& backupdir, const std::string& vpc_id,
                              const std::string& version) {
    if (version == "v1") {
        return backupdir + "/" + files::safe_component(vpc_id) + "/nat";
    }
    return backupdir + "/nat";
}

std::string NgwCmd::natBackupDir() const {
    return nat_backup_folder(backupdir, vpc_id, version);
}

// Deletes the gateway that EC2 shows on the entry's subnet and address, whose id may differ from
// the entry's. When none is found, three cases are tried in order: a record left by a stopped run,
// a backup without a record, and nothing deleted at all. Each ends in a memento, and only the last
// one is marked as having nothing to re-create.
std::shared_ptr<commands::Memento> NgwCmd::delete_(const Json& ngw) {
    const std::string subnet = id_text(at(ngw, "subnet_id"), "subnet_id");
    const Json& eip = at(ngw, "eip");
    const Json found = get_ngw_by_subnet(*ec2_client, subnet, vpc_id, eip);
    if (found.empty()) {
        // A run stopped once it had asked for the deletion recorded it: the
        // NAT gateway went, and that record brings it back.
        if (auto ahead = std::dynamic_pointer_cast<NgwDeleteMemento>(commands::recordedAhead())) {
            return ahead;
        }
        const Json& id = at(ngw, "ngw_id");
        if (files::exists(ngw_backup_file(natBackupDir(), id_text(id, "ngw_id")))) {
            // Backed up before its deletion by an earlier run that left no
            // record of it: the backup brings it back.
            return _saveMemento(id);
        }
        log().info("  nothing is deleted: " + subnet + " holds no NAT gateway on " + py_str(eip) +
                   ", and the revert has none to re-create");
        return _saveNoDeletion(id);
    }
    // With several matches the first is deleted. From here on the id found in EC2 counts, so
    // backup file and memento name the gateway that really goes.
    const Json& target = found.front();
    const std::string id = id_text(at(target, "NatGatewayId"), "NatGatewayId");
    backup_ngw(id, natBackupDir(), *ec2_client);
    // Recorded before the deletion is asked for: a run stopped after EC2
    // took it leaves the re-creation to the revert.
    commands::recordAhead(*_saveMemento(id));
    // Set by the callback once EC2 has taken the request, and read in the handler below to tell
    // the two kinds of failure apart.
    bool accepted = false;
    try {
        delete_nat_gateway(*ec2_client, id, at(first_address(target), "PublicIp"),
                           [&accepted] { accepted = true; });
    } catch (const std::exception&) {
        // Covers a gateway that is still routed and a delete request that was refused. Nothing
        // changed in EC2, so the error goes on as it is.
        if (!accepted) {
            throw;
        }
        // Deleted, though its end was not seen: the step changed the VPC.
        throw commands::ChangedBeforeFailure(_saveMemento(id));
    }
    return _saveMemento(id);
}

// Turns the null of restore_ngw into an object with a null id. Other results pass through, so a
// caller may get either an id as text or an object with NatGatewayId.
Json NgwCmd::create(const std::string& ngw_id) {
    Json result = restore_ngw(*ec2_client, ngw_id, vpc_id, natBackupDir());
    if (result.is_null()) {
        return Json{{"NatGatewayId", nullptr}};
    }
    return result;
}

namespace {

// " (<id> is <state>: <failure code> <failure message>)" of the NAT gateway
// a re-creation made or took, when it is not available; empty when it is,
// or when EC2 does not describe it.
std::string not_available_because(aws::ServiceClient& ec2_client, const Json& result) {
    // Accepts both forms that create can return. An object with a null id, as left by a missing
    // backup, ends in the empty text below.
    const Json id = result.is_object() ? get_or(result, "NatGatewayId", nullptr) : result;
    if (!id.is_string()) {
        return "";
    }
    try {
        const Json reply =
            ec2_client.call("describe_nat_gateways", Json{{"NatGatewayIds", Json::array({id})}});
        const Json& ngw = at(at(reply, "NatGateways"), 0);
        const Json state = get_or(ngw, "State", nullptr);
        if (state == "available") {
            return "";
        }
        std::string why = " (" + py_str(id) + " is " + py_str(state);
        if (const auto code = get(ngw, "FailureCode")) {
            why += ": " + py_str(*code) + " " + py_str(get_or(ngw, "FailureMessage", ""));
        }
        return why + ")";
    } catch (const std::exception&) {
        return "";  // only the reason is missing from the line
    }
}

}  // namespace

namespace {

// " on <Elastic IP> (<allocation>) in <subnet>" of a backed-up NAT gateway,
// as far as its backup tells.
std::string address_of(const std::string& path) {
    // Used while an error is being reported, so it must not throw itself: a backup that cannot be
    // read only makes the line shorter.
    try {
        const Json record = read_ngw_backup(path);
        const Json& address = first_address(record);
        return " on " + py_str(at(address, "PublicIp")) + " (" +
               py_str(at(address, "AllocationId")) + ") in " + py_str(at(record, "SubnetId"));
    } catch (const std::exception&) {
        return "";
    }
}

}  // namespace

// Returns true only when the gateway is known to be back, or in a dry run. Standard exceptions
// from the restore and the check become log lines and false, so that one lost gateway does not
// stop the rest of a revert. The mementos store the result in undone_.
bool NgwCmd::recreate(const std::string& ngw_id) {
    const std::string folder = natBackupDir();
    const std::string path = ngw_backup_file(folder, ngw_id);
    const std::string kept = "; its record stays for the next revert";
    Json result;
    try {
        result = create(ngw_id);
    } catch (const std::exception& error) {
        // Its backup is damaged, or EC2 refused (an Elastic IP released by
        // hand): the other steps of the revert go on without it.
        log().error("  **Error** NAT gateway " + ngw_id + address_of(path) +
                    " is not restored: " + error.what() + kept);
        return false;
    }
    if (Globals::dry_run) {
        return true;  // a dry run creates nothing: nothing to judge
    }
    // create does not throw for a missing backup, so it is caught here, before the check below
    // tries to read the file.
    if (!files::exists(path)) {
        log().error("  **Error** NAT gateway " + ngw_id + " is not restored: no backup of it in " +
                    folder + kept);
        return false;
    }
    try {
        const Json record = read_ngw_backup(path);
        // The real verdict: failed waits were only logged on the way, so EC2 is asked once more.
        // "pending" is not enough here, although restore_ngw accepts it as a start.
        if (holder_of_backed_up_address(*ec2_client, vpc_id, record, Json::array({"available"}))) {
            return true;
        }
        log().error("  **Error** NAT gateway " + ngw_id + " is not restored: no available NAT " +
                    "gateway holds " + py_str(at(first_address(record), "PublicIp")) + " in " +
                    py_str(at(record, "SubnetId")) + not_available_because(*ec2_client, result) +
                    kept);
    } catch (const std::exception& error) {
        // The creation may have worked while this check failed, for example on a refused describe
        // request. Hence the weaker wording and false: a further revert finds the gateway by its
        // address and takes it.
        log().error("  **Error** NAT gateway " + ngw_id + address_of(path) +
                    " is not known to be restored: " + error.what() + kept);
    }
    return false;
}

std::shared_ptr<commands::Memento> NgwCmd::_saveMemento(const Json& ngw_id) {
    return std::make_shared<NgwDeleteMemento>(ngw_id, vpc_id, backupdir, version);
}

std::shared_ptr<commands::Memento> NgwCmd::_saveNoDeletion(const Json& ngw_id) {
    // Both versions of _saveMemento build an NgwDeleteMemento or a type derived from it, so the
    // cast cannot give null.
    auto memento = std::dynamic_pointer_cast<NgwDeleteMemento>(_saveMemento(ngw_id));
    memento->deleted = false;
    return memento;
}

NgwDeleteMemento::NgwDeleteMemento(Json id, std::string vpc, std::string folder, std::string layout)
    : ngw_id(std::move(id)),
      vpc_id(std::move(vpc)),
      backupdir(std::move(folder)),
      version(std::move(layout)) {}

namespace {

// The "deleted" field of a stored deletion: true when left out.
bool deleted_of(const Json& fields) {
    // toDict writes the field only when it is false, so a record without it stands for a real
    // deletion. A value that is not a boolean throws instead of being read as true or false.
    const Json deleted = get_or(fields, "deleted", true);
    if (!deleted.is_boolean()) {
        throw TypeError("deleted must be true or false, not " + py_type_name(deleted));
    }
    return deleted.get<bool>();
}

}  // namespace

// Reads what toDict wrote. A record without a version counts as "v1", the layout with the VPC id
// in the path; another default would make the revert search the wrong folder.
std::shared_ptr<NgwDeleteMemento> NgwDeleteMemento::fromDict(const Json& fields) {
    auto memento = std::make_shared<NgwDeleteMemento>(
        at(fields, "ngw_id"), id_text(at(fields, "vpc_id"), "vpc_id"),
        id_text(at(fields, "backupdir"), "backupdir"),
        id_text(get_or(fields, "version", "v1"), "version"));
    memento->deleted = deleted_of(fields);
    return memento;
}

Json NgwDeleteMemento::toDict() const {
    Json fields = Json{
        {"ngw_id", ngw_id}, {"vpc_id", vpc_id}, {"backupdir", backupdir}, {"version", version}};
    if (!deleted) {
        fields["deleted"] = false;
    }
    return fields;
}

// Logs its message when it answers true, so it should be asked once per restore.
bool NgwDeleteMemento::deletedNothing() const {
    if (deleted) {
        return false;
    }
    log().info("- NAT gateway " + py_str(ngw_id) +
               " was not deleted by its step: nothing to re-create");
    return true;
}

Json NgwDeleteMemento::restore() {
    NgwCmd cmd(Globals::awsClientManager().getEc2Client(), vpc_id, memento_backupdir(backupdir),
               version);
    // The order counts: recreate must not run for a step that deleted nothing, as it would find no
    // backup and report an error. When recreate fails, undone_ is false, in line with its message
    // that the record stays for the next revert.
    undone_ = deletedNothing() || cmd.recreate(id_text(ngw_id, "ngw_id"));
    return nullptr;
}

std::vector<commands::BackupFile> NgwDeleteMemento::backupFiles(
    const std::string& stack_folder) const {
    // Folder and id are worked out before `deleted` is looked at, so a backup folder of another
    // stack or an id that is not text throws even for a step that deleted nothing.
    const std::string folder =
        nat_backup_folder(rooted_backupdir(backupdir, stack_folder), vpc_id, version);
    const std::string path = ngw_backup_file(folder, id_text(ngw_id, "ngw_id"));
    if (!deleted) {
        return {};
    }
    // The check reads the file as a restore would and drops the record; a damaged backup shows by
    // the exception.
    return {commands::BackupFile{path, false, false,
                                 [](const std::string& file) { read_ngw_backup(file); }}};
}

GATEWARDEN_REGISTER_MEMENTO(NgwDeleteMemento);

// ---------------------------------------------------------------------------
// The delete command with planned gateways

NgwCmdV2::NgwCmdV2(std::shared_ptr<aws::ServiceClient> client, std::string vpc, std::string folder,
                   std::string layout)
    : NgwCmd("NgwCmdV2", std::move(client), std::move(vpc), std::move(folder), std::move(layout)) {}

// Handles planned gateways itself and leaves real ones to NgwCmd::delete_. A planned one causes no
// EC2 call and no backup but still gets a memento, so the step can be reverted like the others.
std::shared_ptr<commands::Memento> NgwCmdV2::delete_(const Json& ngw) {
    // Set before anything else because _saveMemento of this class puts both into the memento. A
    // command used for several gateways overwrites them with each call.
    az = at(ngw, "az");
    subnet_id = at(ngw, "subnet_id");
    const Json& id = at(ngw, "ngw_id");
    if (is_planned_ngw(id)) {
        log().info("- no Ngw in " + py_str(subnet_id) + " " + py_str(az));
        return _saveMemento(id);
    }
    return NgwCmd::delete_(ngw);
}

// For a planned gateway the given id comes back as the result, and subnet and zone serve only the
// log line. For a real one they are ignored, since the backup names the subnet.
Json NgwCmdV2::create(const std::string& ngw_id, const Json& subnet, const Json& zone) {
    if (is_planned_ngw(ngw_id)) {
        log().info("  no need to create Ngw in " + py_str(subnet) + " " + py_str(zone));
        return Json{{"NatGatewayId", ngw_id}};
    }
    return NgwCmd::create(ngw_id);
}

std::shared_ptr<commands::Memento> NgwCmdV2::_saveMemento(const Json& ngw_id) {
    return std::make_shared<NgwDeleteV2Memento>(ngw_id, vpc_id, subnet_id, az, backupdir, version);
}

NgwDeleteV2Memento::NgwDeleteV2Memento(Json id, std::string vpc, Json subnet, Json zone,
                                       std::string folder, std::string layout)
    : NgwDeleteMemento(std::move(id), std::move(vpc), std::move(folder), std::move(layout)),
      subnet_id(std::move(subnet)),
      az(std::move(zone)) {}

// Lets the base class read and check the common fields, then builds the derived memento from them.
std::shared_ptr<NgwDeleteV2Memento> NgwDeleteV2Memento::fromDict(const Json& fields) {
    const auto common = NgwDeleteMemento::fromDict(fields);
    auto memento = std::make_shared<NgwDeleteV2Memento>(common->ngw_id, common->vpc_id,
                                                        at(fields, "subnet_id"), at(fields, "az"),
                                                        common->backupdir, common->version);
    // The constructor does not take this flag, so it has to be copied. Without this line a step
    // that deleted nothing would be read back as a deletion and its revert would look for a
    // backup.
    memento->deleted = common->deleted;
    return memento;
}

Json NgwDeleteV2Memento::toDict() const {
    Json fields = NgwDeleteMemento::toDict();
    fields.erase("deleted");  // last, as in NgwDeleteMemento
    fields["subnet_id"] = subnet_id;
    fields["az"] = az;
    if (!deleted) {
        fields["deleted"] = false;
    }
    return fields;
}

std::vector<commands::BackupFile> NgwDeleteV2Memento::backupFiles(
    const std::string& stack_folder) const {
    if (is_planned_ngw(ngw_id)) {
        // Called only for its check, with the result dropped: a folder that does not belong to the
        // stack throws for a planned gateway too, which has no backup file to look for.
        rooted_backupdir(backupdir, stack_folder);
        return {};
    }
    return NgwDeleteMemento::backupFiles(stack_folder);
}

Json NgwDeleteV2Memento::restore() {
    // The client is taken first, also for a planned gateway.
    NgwCmdV2 cmd(Globals::awsClientManager().getEc2Client(), vpc_id, memento_backupdir(backupdir),
                 version);
    // Read as text before the branch, so an id of another type throws in either case and undone_
    // keeps its value.
    const std::string id = id_text(ngw_id, "ngw_id");
    if (is_planned_ngw(id)) {
        cmd.create(id, subnet_id, az);  // nothing to re-create
        undone_ = true;
    } else {
        // Same rule as in NgwDeleteMemento::restore. A planned gateway needs no such check, as it
        // counts as undone at once.
        undone_ = deletedNothing() || cmd.recreate(id);
    }
    return nullptr;
}

GATEWARDEN_REGISTER_MEMENTO(NgwDeleteV2Memento);

}  // namespace gatewarden::lib::ngw
