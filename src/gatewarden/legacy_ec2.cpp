// The road's EC2 steps and the backups they write before each change.
#include <algorithm>
#include <array>
#include <filesystem>
#include <ostream>
#include <string_view>
#include <vector>

#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/pytext.hpp"
#include "gatewarden/legacy.hpp"
#include "gatewarden/legacy_internal.hpp"
#include "lib/rtbl.hpp"

namespace gatewarden::gatewarden {

using legacy_detail::text_of;

namespace {

constexpr std::array<std::string_view, 3> kRfc1918 = {"10.0.0.0/8", "172.16.0.0/12",
                                                      "192.168.0.0/16"};

// The text of a record member that names something (an id, an address).
std::string member_text(const Json& record, std::string_view key) {
    return text_of(at(record, key));
}

// A list member; EC2 leaves an empty list out of some replies.
Json list_member(const Json& record, std::string_view key) {
    return get_or(record, key, Json::array());
}

// Keeps empty pieces and returns at least one: "env:prod" gives "env" and "prod", "env:" gives
// "env" and "", and text without the separator comes back whole as the single piece.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (std::size_t at = text.find(separator); at != std::string::npos;
         at = text.find(separator, start)) {
        pieces.push_back(text.substr(start, at - start));
        start = at + 1;
    }
    // The rest after the last separator; without this push a text such as "env:prod" would lose
    // "prod".
    pieces.push_back(text.substr(start));
    return pieces;
}

// The string check comes first because the JSON value may be of another kind, and
// get<std::string>() is only valid on a string.
bool is_rfc1918_block(const Json& destination) {
    return destination.is_string() && std::find(kRfc1918.begin(), kRfc1918.end(),
                                                destination.get<std::string>()) != kRfc1918.end();
}

void delete_route(aws::ServiceClient& client, const std::string& destination,
                  const std::string& table) {
    client.call("delete_route", {{"DestinationCidrBlock", destination}, {"RouteTableId", table}});
}

}  // namespace

Json get_ngws(aws::ServiceClient& client, const std::optional<std::string>& ngw_tag,
              const std::string& vpc, std::ostream& out) {
    // EC2 returns only gateways that satisfy every filter, so the tag filter added below narrows
    // this pair and does not widen it.
    Json filters = Json::array(
        {legacy_detail::filter("vpc-id", {vpc}), legacy_detail::filter("state", {"available"})});
    if (ngw_tag && !ngw_tag->empty()) {
        console_line(out, "NAT gateway tag specified " + *ngw_tag);
        const std::vector<std::string> pieces = split(*ngw_tag, ':');
        // A tag without a colon, such as "env", splits into one piece. Stopping here keeps
        // pieces[1] below in range and comes before any request is sent.
        if (pieces.size() < 2) {
            throw IndexError("The NAT gateway tag " + py_repr_text(*ngw_tag) +
                             " has no value: the form is key:value");
        }
        // For "env:prod" the filter is named "tag:env" and has the one value "prod".
        filters.push_back(legacy_detail::filter("tag:" + pieces[0], {pieces[1]}));
    }
    return at(client.call("describe_nat_gateways", {{"Filters", filters}}), "NatGateways");
}

Json create_nat_gateway(aws::ServiceClient& client, const std::string& subnetid,
                        const std::string& allocationid, const Json& tags, std::ostream& out) {
    // The public IP is needed only for the console line. Asking for it before the creation means
    // that a failed lookup ends the step with no NAT gateway made.
    const Json addresses =
        at(client.call("describe_addresses", {{"AllocationIds", Json::array({allocationid})}}),
           "Addresses");
    const std::string address = member_text(at(addresses, 0), "PublicIp");
    Json request = {{"SubnetId", subnetid}, {"AllocationId", allocationid}};
    // Has to come before the call below, which sends this same request: the tags go with the
    // creation and need no second call.
    aws::tag_on_creation(request, "natgateway", tags);
    const Json reply = client.call("create_nat_gateway", request);
    Json gateway = at(reply, "NatGateway");
    console_line(out, "Creating NAT gateway " + member_text(gateway, "NatGatewayId") + " using " +
                          allocationid + " with IP " + address);
    return gateway;
}

// Works from the routes as the caller listed them and does not read the tables again to choose
// what to move. Tables without a matching route are neither backed up nor changed.
void update_routes_to_new_ngw(const Json& rt_list, const std::string& old_ngwid,
                              const std::string& new_ngwid, const std::string& rt_backupdir,
                              aws::ServiceClient& client, std::ostream& out) {
    for (const Json& table : rt_list) {
        for (const Json& route : list_member(table, "Routes")) {
            const auto target = get(route, "NatGatewayId");
            // Routes with another kind of target, such as an internet gateway, carry no
            // NatGatewayId and are passed over here.
            if (!target || !target->is_string() || target->get<std::string>() != old_ngwid) {
                continue;
            }
            const std::string table_id = member_text(table, "RouteTableId");
            // Runs for each matching route, yet the file keeps the state before the first change:
            // with two matching routes, the second call describes a table that is already altered,
            // but the existing file is left as it is.
            backup_rt(table_id, client, rt_backupdir, out);
            // Each destination kind by its own member, moved in place: the
            // route never disappears.
            const Json params = lib::rtbl::route_to_ngw(route, table_id, new_ngwid);
            // The destination shown is whichever member of params comes first, so this line relies
            // on the destination leading that object. In key order "Destination..." stands before
            // "NatGatewayId" and "RouteTableId".
            console_line(out, "Updating route to " + text_of(params.begin().value()) + " via " +
                                  new_ngwid + " in " + table_id);
            lib::rtbl::replace_or_create_route(client, params);
        }
    }
}

void delete_rfc1918_routes(const Json& routetbls, const std::string& backupdir,
                           const std::string& vpc, aws::ServiceClient& client, std::ostream& out) {
    const std::string rt_backupdir = legacy_detail::path_join({backupdir, vpc, "rt"});
    for (const Json& table : routetbls) {
        for (const Json& route : list_member(table, "Routes")) {
            const auto destination = get(route, "DestinationCidrBlock");
            // IPv6 and prefix-list routes have no DestinationCidrBlock and are skipped. A route
            // without an Origin compares as null, so it is not taken for a propagated one and is
            // deleted if its block matches.
            if (!destination || !is_rfc1918_block(*destination) ||
                get_or(route, "Origin", nullptr) == "EnableVgwRoutePropagation") {
                continue;
            }
            const std::string table_id = member_text(table, "RouteTableId");
            backup_rt(table_id, client, rt_backupdir, out);
            console_line(out, "Deleting route to " + text_of(*destination) + " in " + table_id);
            delete_route(client, text_of(*destination), table_id);
        }
    }
}

// Takes care of the propagated routes that delete_rfc1918_routes skips. Propagation is a setting
// of each table, so a VGW that propagates into two tables gets two calls.
void disable_vgw_propagation(const Json& routetbls, aws::ServiceClient& client, std::ostream& out) {
    for (const Json& table : routetbls) {
        for (const Json& vgw : list_member(table, "PropagatingVgws")) {
            const std::string gateway = member_text(vgw, "GatewayId");
            const std::string table_id = member_text(table, "RouteTableId");
            console_line(out, "Disabling route propagation for " + gateway + " in " + table_id);
            client.call("disable_vgw_route_propagation",
                        {{"GatewayId", gateway}, {"RouteTableId", table_id}});
        }
    }
}

// Works from the files backup_ngw wrote, not from the live NAT gateways, so it can still answer
// once a gateway is gone. Its subnet must still exist, since the zone is asked of EC2.
std::optional<std::string> get_az_from_ngw(const std::string& eip, const std::string& ngw_backupdir,
                                           aws::ServiceClient& client) {
    // In name order, so that the same folder always gives the same answer.
    std::vector<std::string> names;
    // The folder must exist: for a missing one the iterator throws, and the caller gets no empty
    // result.
    for (const auto& entry : std::filesystem::directory_iterator(ngw_backupdir)) {
        const std::string name = entry.path().filename().string();
        // A write cut off hard may leave its temporary file beside the backups.
        if (!files::is_temporary_name(name)) {
            names.push_back(name);
        }
    }
    // A directory iterator gives its entries in no specified order, so the sort decides which
    // backup wins if two hold the same address.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string path = legacy_detail::path_join({ngw_backupdir, name});
        const Json record = legacy_detail::read_backup(path);
        const Json& address = at(at(at(record, "NatGatewayAddresses"), 0), "PublicIp");
        // A record whose PublicIp is not a string is passed over, and the search goes on with the
        // next file.
        if (address.is_string() && address.get<std::string>() == eip) {
            // The lookup takes only the subnet id from the backup and reads the zone from the
            // subnet's own record.
            const Json subnets =
                at(client.call("describe_subnets",
                               {{"SubnetIds", Json::array({member_text(record, "SubnetId")})}}),
                   "Subnets");
            return member_text(at(subnets, 0), "AvailabilityZone");
        }
    }
    return std::nullopt;
}

// Describes the table afresh instead of saving the caller's copy, which may be older. The request
// is sent even when the backup file already exists; only the write is then skipped.
void backup_rt(const std::string& rt_id, aws::ServiceClient& client, const std::string& backup_dir,
               std::ostream& out) {
    // Built first because backup_path checks the name: a refused id stops the step before a folder
    // is made or EC2 is asked.
    const std::string path = legacy_detail::backup_path(backup_dir, rt_id);
    legacy_detail::ensure_backup_folder(backup_dir, out);
    const Json record =
        at(at(client.call("describe_route_tables", {{"RouteTableIds", Json::array({rt_id})}}),
              "RouteTables"),
           0);
    legacy_detail::write_backup(path, record, "Saving route table to", out);
}

// The file written here is what get_az_from_ngw later searches, so the record has to keep its
// NatGatewayAddresses and SubnetId members. The gateway is described before the folder is made, so
// a failed lookup leaves nothing on disk.
void backup_ngw(const std::string& ngwid, const std::string& backupdir, aws::ServiceClient& client,
                std::ostream& out) {
    const std::string path = legacy_detail::backup_path(backupdir, ngwid);
    const Json record =
        at(at(client.call("describe_nat_gateways", {{"NatGatewayIds", Json::array({ngwid})}}),
              "NatGateways"),
           0);
    console_line(out, "Backing up NAT gateway information for " + ngwid);
    legacy_detail::ensure_backup_folder(backupdir, out);
    legacy_detail::write_backup(path, record, "Saving NAT gateway backup to", out);
}

}  // namespace gatewarden::gatewarden
