// The lookups of a VPC's NAT gateways: the public ones in use (the private
// ones left out), those of a subnet on an Elastic IP, their records, and the
// refresh of recorded entries from what EC2 holds now. Also the helpers every
// file of the library uses: its logger and the describe_nat_gateways request.
#include <algorithm>
#include <utility>

#include "base/logging.hpp"
#include "base/pytext.hpp"
#include "lib/ngw.hpp"
#include "lib/ngw/internal.hpp"

namespace gatewarden::lib::ngw {

namespace detail {

logging::Logger& log() {
    return logger(kLoggerName);
}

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
    return at(at(description, "NatGatewayAddresses"), 0);
}

}  // namespace detail

using namespace detail;

// ---------------------------------------------------------------------------
// Lookups

bool is_private_ngw(const Json& description) {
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
    if (!left_out.empty()) {
        log().warning(
            "  **Alert** private NAT gateways left out (no Elastic IP, no internet "
            "egress): " +
            py_repr(ngw_ids_of(left_out)));
    }
    return kept;
}

}  // namespace

Json get_existing_ngws(aws::ServiceClient& ec2_client, const Json& ngw_tag,
                       const std::string& vpc) {
    Json filters = Json::array({filter("vpc-id", vpc), filter("state", "available")});
    if (truthy(ngw_tag)) {
        log().info("  NAT gateway tag specified " + py_str(ngw_tag));
        const Json& key = at(ngw_tag, "key");
        const Json& value = at(ngw_tag, "value");
        filters.push_back(filter(("tag:" + py_str(key)).c_str(), value));
    }
    const Json reply = describe_nat_gateways(ec2_client, filters);
    return without_private_ngws(at(reply, "NatGateways"));
}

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

NgwInfos get_ngw_infos(aws::ServiceClient& ec2_client, const std::string& vpc) {
    const Json ngws = get_existing_ngws(ec2_client, nullptr, vpc);
    if (ngws.empty()) {
        return {};
    }
    // Subnet → record; a later gateway of a subnet replaces the earlier one.
    std::vector<std::pair<Json, NgwInfoPtr>> by_subnet;
    for (const auto& description : ngws) {
        auto info = std::make_shared<NgwInfo>(description);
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

Json& NgwInfoManager::refresh_ngw_infos(aws::ServiceClient& ec2_client, const std::string& vpc_id,
                                        Json& ngwInfos) {
    for (auto& entry : ngwInfos) {
        if (is_planned_ngw(at(entry, "ngw_id"))) {
            continue;
        }
        const Json found = get_ngw_by_subnet(
            ec2_client, id_text(at(entry, "subnet_id"), "subnet_id"), vpc_id, at(entry, "eip"));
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

}  // namespace gatewarden::lib::ngw
