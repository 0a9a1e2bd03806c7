// The route helpers the route table library's files share: the logger, how
// routes and their destinations read (in a record or a packed listing), their
// log lines, the VPC's listing of route tables, and the single route requests
// with the paths of the backup folders (lib/rtbl.hpp).
#include <cstring>
#include <string_view>

#include "aws/run_changes.hpp"
#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/logging.hpp"
#include "base/pytext.hpp"
#include "core/Globals.hpp"
#include "lib/rtbl.hpp"
#include "lib/rtbl/internal.hpp"

namespace gatewarden::lib::rtbl {

using namespace detail;

namespace {

Json vpc_filter(const std::string& vpc) {
    return Json::array({Json{{"Name", "vpc-id"}, {"Values", Json::array({vpc})}}});
}

constexpr const char* kDestinationKeys[] = {"DestinationCidrBlock", "DestinationIpv6CidrBlock",
                                            "DestinationPrefixListId"};

}  // namespace

namespace detail {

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

}  // namespace detail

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

}  // namespace gatewarden::lib::rtbl
