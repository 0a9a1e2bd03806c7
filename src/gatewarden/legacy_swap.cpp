// The road's record of its NAT gateway swap, and what a run after a stop
// takes over of an earlier run: its temporary NAT gateways and addresses,
// and the records of the spoke gateway it was replacing.
#include <filesystem>
#include <ostream>
#include <vector>

#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/pytext.hpp"
#include "gatewarden/legacy.hpp"
#include "gatewarden/legacy_internal.hpp"

namespace gatewarden::gatewarden::legacy_detail {

namespace {

constexpr const char* kGatewaysFile = "nat_gateways.txt";

[[noreturn]] void refuse_record(const std::string& path, const std::string& what) {
    throw ValueError("The record of the NAT gateway swap " + path + " " + what +
                     ": move it away to start the swap afresh");
}

bool is_text(const Json& record, std::string_view key) {
    const auto value = get(record, key);
    return value && value->is_string() && !value->get<std::string>().empty();
}

// What the road reads of each recorded NAT gateway: its id (a file name of
// its backup), its subnet, its VPC and the address it frees.
void check_gateways(const Json& gateways, const std::string& vpc, const std::string& path) {
    if (!gateways.is_array() || gateways.size() < 2) {
        refuse_record(path, "is not a list of at least two NAT gateways");
    }
    for (const Json& ngw : gateways) {
        const bool addressed = ngw.is_object() && has_key(ngw, "NatGatewayAddresses") &&
                               ngw.at("NatGatewayAddresses").is_array() &&
                               !ngw.at("NatGatewayAddresses").empty() &&
                               is_text(ngw.at("NatGatewayAddresses").at(0), "PublicIp");
        if (!addressed || !is_text(ngw, "NatGatewayId") || !is_text(ngw, "SubnetId") ||
            !files::is_safe_component(ngw.at("NatGatewayId").get<std::string>())) {
            refuse_record(
                path, "holds an entry that is no NAT gateway with an Elastic IP: " + py_repr(ngw));
        }
        if (get(ngw, "VpcId") != Json(vpc)) {
            refuse_record(path, "names NAT gateway " + text_of(ngw.at("NatGatewayId")) + " of " +
                                    text_of(get_or(ngw, "VpcId", nullptr)) + ", not of " + vpc);
        }
    }
}

std::optional<Json> load_address(const std::string& path) {
    if (!files::exists(path)) {
        return std::nullopt;
    }
    Json address = read_backup(path);
    if (!is_text(address, "AllocationId") || !is_text(address, "PublicIp")) {
        refuse_record(path, "is not an Elastic IP with an allocation id and an address");
    }
    return address;
}

bool names_vpc(const Json& record, const std::string& vpc) {
    return record.is_object() && get(record, "vpc_id") == Json(vpc);
}

// The old spoke gateway `name` as its two backup files in `folder` hold it,
// when both are there and belong to the VPC.
std::optional<Json> backed_up_spoke(const std::string& folder, const std::string& name,
                                    const std::string& vpc) {
    if (!files::is_safe_component(name)) {
        return std::nullopt;
    }
    const std::string spoke_path = path_join({folder, name + ".txt"});
    const std::string ha_path = path_join({folder, name + "-hagw.txt"});
    if (!files::exists(spoke_path) || !files::exists(ha_path)) {
        return std::nullopt;
    }
    const Json spoke = read_backup(spoke_path);
    if (!names_vpc(spoke, vpc) || get(spoke, "gw_name") != Json(name)) {
        return std::nullopt;
    }
    const Json ha = read_backup(ha_path);
    if (!ha.is_object()) {
        throw ValueError("The spoke HA gateway backup " + ha_path + " is not a gateway record");
    }
    return Json{{"spoke_to_detach", name},
                {"transit_to_detach_from", get_or(spoke, "transit_gw_name", nullptr)},
                {"existing_spoke_gw_info", spoke},
                {"existing_spoke_hagw_info", ha}};
}

}  // namespace

std::string temporary_name(std::size_t index) {
    return "temp-gw" + std::to_string(index + 1);
}

std::optional<SwapRecord> load_swap_record(const std::string& folder, const std::string& vpc) {
    const std::string path = path_join({folder, kGatewaysFile});
    if (!files::exists(path)) {
        return std::nullopt;
    }
    SwapRecord record;
    record.folder = folder;
    record.earlier = true;
    record.nat_gateways = read_backup(path);
    check_gateways(record.nat_gateways, vpc, path);
    for (std::size_t i = 0; i < record.addresses.size(); ++i) {
        record.addresses[i] = load_address(path_join({folder, temporary_name(i) + ".txt"}));
    }
    return record;
}

SwapRecord start_swap_record(const std::string& folder, const Json& nat_gateways) {
    SwapRecord record;
    record.folder = folder;
    record.nat_gateways = nat_gateways;
    files::make_dirs(folder);
    files::write_once(path_join({folder, kGatewaysFile}), dumps(nat_gateways));
    return record;
}

void record_address(SwapRecord& record, std::size_t index, const Json& allocation) {
    Json address = allocation;
    address.erase("ResponseMetadata");
    // Replaced only when the address recorded before can no longer be used.
    files::write_atomic(path_join({record.folder, temporary_name(index) + ".txt"}), dumps(address));
    record.addresses[index] = std::move(address);
}

std::optional<Json> old_spoke_backup(const std::string& folder, const Json& found_name,
                                     const std::string& vpc) {
    if (!files::is_directory(folder)) {
        return std::nullopt;
    }
    if (found_name.is_string()) {
        return backed_up_spoke(folder, found_name.get<std::string>(), vpc);
    }
    // The gateway is gone: the VPC's one backed-up spoke gateway is the one
    // an earlier run removed.
    std::vector<Json> candidates;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string file = entry.path().filename().string();
        if (!file.ends_with(".txt") || file.ends_with("-hagw.txt")) {
            continue;
        }
        if (auto spoke = backed_up_spoke(folder, file.substr(0, file.size() - 4), vpc)) {
            candidates.push_back(std::move(*spoke));
        }
    }
    if (candidates.size() != 1) {
        return std::nullopt;
    }
    return candidates.front();
}

}  // namespace gatewarden::gatewarden::legacy_detail
