#include "lib/rtbl_az_affinity/RouteTblAzGroup.hpp"

#include <algorithm>
#include <optional>

#include "base/errors.hpp"
#include "base/logging.hpp"
#include "base/pytext.hpp"

namespace gatewarden::lib::rtbl_az_affinity {

namespace {

constexpr const char* kLogger = "gatewarden.lib.rtbl_az_affinity.RouteTblAzGroup";
constexpr std::size_t kMaxNameLength = 256;

// Characters, not bytes: a name may hold any Unicode text (UTF-8).
std::size_t characterCount(const std::string& text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xc0) != 0x80;
    }));
}

// The name of the table's copy for `az`; none for an unnamed table. A name
// longer than 256 characters is logged at ERROR and ends the process with
// status 1. A copy keeps its table's tags, so the table's name is the copy's.
std::optional<std::string> copyName(const RouteTbl& rtb, const std::string& az) {
    const Json name = rtb.getName();
    if (name.is_null()) {
        return std::nullopt;
    }
    std::string newName = "corvane-" + py_str(name) + "-" + zoneLetter(az);
    if (characterCount(newName) > kMaxNameLength) {
        logger(kLogger).error("**Error** route table name " + newName + " exceeds 256 character");
        throw SystemExit{1};
    }
    return newName;
}

}  // namespace

RouteTblAzManager::Registry& RouteTblAzManager::getRtbAzGroup() {
    static Registry registry;
    return registry;
}

void RouteTblAzManager::clear() {
    getRtbAzGroup().clear();
}

void RouteTblAzManager::addRtbAzGroup(const SubnetZoneInfo& info, RouteTbl& rtb) {
    auto& registry = getRtbAzGroup();
    const std::string key = info.az + ":" + rtb.getId();
    if (auto* group = registry.find(key)) {
        (*group)->addSubnet(info.subnetId);
        return;
    }
    auto group = std::make_shared<RouteTblAzGroup>(key);
    registry.set(key, group);
    group->addSubnet(info.subnetId);
    const auto newName = copyName(rtb, info.az);
    // The copy's routes stay as discovered: only its name, zone and main
    // mark change.
    auto copy = rtb.zoneCopy();
    copy->setMain(false);
    if (newName) {
        copy->setName(*newName);
    }
    copy->setAz(info.az);
    group->addRouteTbl(copy);
    rtb.rtb_clones.push_back(key);
}

void RouteTblAzManager::createRtbAzGroup(const RouteTbls& rtbs,
                                         const std::function<bool(const RouteTbl&)>& grouped) {
    for (const auto& [id, table] : rtbs.rTables) {
        // A table with an edge association routes what enters through its
        // gateway: it stays as it is.
        if (!table->isAccessNgw() || !table->edgeGateways.empty()) {
            continue;
        }
        const bool withGroups = !grouped || grouped(*table);
        for (const auto& info : *table->getSubnetZoneInfos()) {
            if (withGroups) {
                addRtbAzGroup(*info, *table);
                continue;
            }
            const std::string key = info->az + ":" + table->getId();
            if (std::find(table->rtb_clones.begin(), table->rtb_clones.end(), key) ==
                table->rtb_clones.end()) {
                copyName(*table, info->az);
                table->rtb_clones.push_back(key);
            }
        }
    }
}

void RouteTblAzManager::toHcl(const std::string& vpcId, const LineSink& outfile, int ident) {
    std::vector<std::shared_ptr<RouteTbl>> tables;
    for (const auto& [key, group] : getRtbAzGroup()) {
        if (!group->getRouteTbl()) {
            throw AttributeError("zone group " + key + " has no route table");
        }
        tables.push_back(group->getRouteTbl());
    }
    writeVpcBlock(vpcId, tables, outfile, ident);
}

}  // namespace gatewarden::lib::rtbl_az_affinity
