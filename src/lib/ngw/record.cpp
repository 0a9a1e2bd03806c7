// The NAT gateway record (NgwInfo) and its history entries, with the ids
// they carry: an id's text, the ids of descriptions, planned gateways.
#include <algorithm>
#include <utility>

#include "base/errors.hpp"
#include "base/pytext.hpp"
#include "core/Globals.hpp"
#include "lib/ngw.hpp"
#include "lib/ngw/internal.hpp"

namespace gatewarden::lib::ngw {

using core::Globals;

// Nothing is converted: a number or null raises TypeError, with `what` naming the field in the
// message.
std::string id_text(const Json& value, std::string_view what) {
    if (!value.is_string()) {
        throw TypeError(std::string(what) + " must be text, not " + py_type_name(value));
    }
    return value.get<std::string>();
}

// Keeps order and duplicates, and takes the ids as they are, without the text check of id_text.
Json ngw_ids_of(const Json& descriptions) {
    Json ids = Json::array();
    for (const Json& ngw : descriptions) {
        ids.push_back(at(ngw, "NatGatewayId"));
    }
    return ids;
}

// Tells a planned gateway by the prefix of its id alone. An id that is not text raises TypeError
// instead of counting as not planned.
bool is_planned_ngw(const Json& ngw_id) {
    return id_text(ngw_id, "ngw_id").starts_with(Globals::VIRTUAL_NGW);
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

// Copies the description, so the record does not depend on the caller's JSON staying alive or
// unchanged.
NgwInfo::NgwInfo(const Json& source) : NgwInfo(std::make_shared<Json>(source)) {}

// ngw_info_to_entry follows this link recursively, so a chain of targets must never lead back to
// its own record.
void NgwInfo::setTargetSpoke(std::shared_ptr<NgwInfo> target) {
    target_spoke = std::move(target);
}

// Only the first address counts. Null stands for no address list, an empty one, or a first address
// without a public IP.
Json ngw_info_eip(const NgwInfo& info) {
    if (!info.addresses.is_array() || info.addresses.empty()) {
        return nullptr;
    }
    return get_or(info.addresses.front(), "PublicIp", nullptr);
}

NgwInfos extract_ngw_infos(aws::ServiceClient& ec2_client, const Json& ngws) {
    if (ngws.empty()) {
        return {};
    }
    // Subnets in the order of their first appearance, each with its records.
    std::vector<Json> subnet_ids;
    // With gateways 1, 2, 3 in subnets A, B, A this gives A, B; the records are then grouped as A:
    // 1, 3 and B: 2, and returned as 1, 3, 2.
    for (const auto& source : ngws) {
        const Json& subnet = at(source, "SubnetId");
        if (std::find(subnet_ids.begin(), subnet_ids.end(), subnet) == subnet_ids.end()) {
            subnet_ids.push_back(subnet);
        }
    }
    // by_subnet[i] holds the records of subnet_ids[i], so subnet_ids must not change from here on.
    std::vector<NgwInfos> by_subnet(subnet_ids.size());
    for (const auto& source : ngws) {
        auto info = std::make_shared<NgwInfo>(source);
        const auto slot = std::find(subnet_ids.begin(), subnet_ids.end(), info->subnet_id);
        // The slot needs no end check: the first pass entered the subnet of each source.
        by_subnet[static_cast<std::size_t>(slot - subnet_ids.begin())].push_back(std::move(info));
    }

    Json ids = Json::array();
    for (const auto& subnet : subnet_ids) {
        ids.push_back(subnet);
    }
    const Json reply = ec2_client.call("describe_subnets", Json{{"SubnetIds", ids}});
    for (const auto& subnet : at(reply, "Subnets")) {
        const auto slot = std::find(subnet_ids.begin(), subnet_ids.end(), at(subnet, "SubnetId"));
        // The reply is matched by id, not by position. Without this check an unknown subnet would
        // index past the end of by_subnet.
        if (slot == subnet_ids.end()) {
            continue;
        }
        for (auto& info : by_subnet[static_cast<std::size_t>(slot - subnet_ids.begin())]) {
            // Replaces what the source gave for these two fields; records whose subnet is not in
            // the reply keep the source's values.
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

// Reduces the addresses to the first public IP. A target is written as a nested entry of the same
// form, or null when there is none.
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

// Turns an entry back into the form NgwInfo reads: "size" becomes gw_sizing and the eip the only
// address. A null eip comes back as null through ngw_info_eip. The target_spoke is not carried
// over, so a rebuilt record has none.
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

}  // namespace gatewarden::lib::ngw
