#include "lib/rtbl_az_affinity/RouteTblAzGroup.hpp"

#include <algorithm>
#include <cctype>

#include "base/errors.hpp"
#include "base/logging.hpp"
#include "base/pytext.hpp"

namespace gatewarden::lib::rtbl_az_affinity {

namespace {

constexpr const char* kLogger = "gatewarden.lib.rtbl_az_affinity.RouteTblAzGroup";
constexpr std::size_t kMaxNameLength = 256;

bool isContinuationByte(char c) {
    return (static_cast<unsigned char>(c) & 0xc0) == 0x80;
}

// Characters, not bytes: a name may hold any Unicode text.
std::size_t characterCount(const std::string& text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return !isContinuationByte(c); }));
}

// The zone's last character, upper-cased when it is a letter.
std::string zoneLetter(const std::string& az) {
    if (az.empty()) {
        throw IndexError("string index out of range");
    }
    std::size_t start = az.size() - 1;
    while (start > 0 && isContinuationByte(az[start])) {
        --start;
    }
    std::string letter = az.substr(start);
    if (letter.size() == 1) {
        letter[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(letter[0])));
    }
    return letter;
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
    auto copy = rtb.deepCopy();
    copy->setMain(false);
    if (const Json name = copy->getName(); !name.is_null()) {
        const std::string newName = "corvane-" + py_str(name) + "-" + zoneLetter(info.az);
        if (characterCount(newName) > kMaxNameLength) {
            logger(kLogger).error("**Error** route table name " + newName +
                                  " exceeds 256 character");
            throw SystemExit{1};
        }
        copy->setName(newName);
    }
    copy->setAz(info.az);
    group->addRouteTbl(copy);
    rtb.rtb_clones.push_back(key);
}

void RouteTblAzManager::createRtbAzGroup(const RouteTbls& rtbs) {
    for (const auto& id : rtbs.rTables.keys()) {
        const auto& table = *rtbs.rTables.find(id);
        if (!table->isAccessNgw()) {
            continue;
        }
        for (const auto& info : *table->getSubnetZoneInfos()) {
            addRtbAzGroup(*info, *table);
        }
    }
}

void RouteTblAzManager::toHcl(const std::string& vpcId, const LineSink& outfile, int ident) {
    const std::string pad(static_cast<std::size_t>(std::max(ident, 0)), ' ');
    outfile(pad + "rtbls_" + vpcId + " = {\n");
    for (const auto& [key, group] : getRtbAzGroup()) {
        const auto& table = group->getRouteTbl();
        if (!table) {
            throw AttributeError("zone group " + key + " has no route table");
        }
        if (!table->isSpokeRtb) {
            table->toHcl(outfile, ident + 2);
        }
    }
    outfile(pad + "}\n");
}

}  // namespace gatewarden::lib::rtbl_az_affinity
