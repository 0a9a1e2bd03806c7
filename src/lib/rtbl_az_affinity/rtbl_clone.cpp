#include "lib/rtbl_az_affinity/rtbl_clone.hpp"

#include <algorithm>

#include "base/errors.hpp"
#include "base/logging.hpp"
#include "base/pytext.hpp"
#include "commands/history.hpp"
#include "core/Globals.hpp"
#include "lib/aws_auth.hpp"
#include "lib/rtbl_az_affinity/RouteTblAzGroup.hpp"
#include "lib/rtbl_az_affinity/routetbls.hpp"
#include "lib/rtbl_az_affinity/rtbl_discovery.hpp"
#include "lib/utillib.hpp"

namespace gatewarden::lib::rtbl_az_affinity {

namespace {

constexpr const char* kLogger = "gatewarden.lib.rtbl_az_affinity.rtbl_clone";
constexpr const char* kCommandName = "RouteTblAzCloneCmd";

using comm = utillib::Common;
using commands::MementoHistory;
using core::Globals;

logging::Logger& log() {
    return logger(kLogger);
}

// The target parameter of a create-route request, by the target's prefix.
// Local gateway targets are matched by "Igw" with a capital I: an id that
// begins "lgw-" matches no rule and goes out without a target parameter.
constexpr TargetRule kTargetRules[] = {
    {"igw", "GatewayId"},
    {"i-", "InstanceId"},
    {"nat", "NatGatewayId"},
    {"eni", "NetworkInterfaceId"},
    {"pcx", "VpcPeeringConnectionId"},
    {"Igw", "LocalGatewayId"},
    {"vpce", "VpcEndpointId"},
    {"tgw", "TransitGatewayId"},
    {"vgw", "GatewayId"},
};

// An id that EC2 no longer knows: what the undo was to remove is gone.
bool isNotFound(const std::exception& error) {
    const auto* refusal = dynamic_cast<const aws::ClientError*>(&error);
    return refusal && refusal->code().ends_with(".NotFound");
}

// What an association call left: the association id (None when nothing was
// made) and whether the call failed.
struct Outcome {
    Json id = nullptr;
    bool failed = false;
    // The association named no longer exists.
    bool notFound = false;
};

Outcome associate(aws::ServiceClient& ec2_client, const Json& rtbId, const Json& assocId,
                  const std::string& subnetId) {
    if (Globals::dry_run) {
        return {};
    }
    try {
        Json request = Json::object();
        request["RouteTableId"] = rtbId;
        if (assocId.is_null()) {
            request["SubnetId"] = subnetId;
            return {at(ec2_client.call("AssociateRouteTable", request), "AssociationId")};
        }
        request["AssociationId"] = assocId;
        return {at(ec2_client.call("ReplaceRouteTableAssociation", request), "NewAssociationId")};
    } catch (const std::exception& error) {
        log().warning(std::string("  **Alert** ") + error.what());
        return {nullptr, true, isNotFound(error)};
    }
}

Outcome disassociate(aws::ServiceClient& ec2_client, const Json& assocId) {
    if (Globals::dry_run) {
        return {};
    }
    try {
        Json request = Json::object();
        request["AssociationId"] = assocId;
        ec2_client.call("DisassociateRouteTable", request);
        return {};
    } catch (const std::exception& error) {
        log().warning(std::string("  **Alert** ") + error.what());
        return {nullptr, true, isNotFound(error)};
    }
}

// The group of a key of the registry; KeyError when it is missing.
RouteTblAzGroup& groupOf(RouteTblAzManager::Registry& registry, const std::string& key) {
    auto* group = registry.find(key);
    if (!group) {
        throw KeyError(key);
    }
    return **group;
}

// What making a copy of a table left in EC2.
struct CopyResult {
    // The new table; None when none was made (a dry run or a failure).
    Json rtbId = nullptr;
    // The creation was refused.
    bool failed = false;
    // The routes of the source that the copy lacks.
    std::vector<std::string> uncarried;
    // The gateway endpoints whose route tables the copy joined.
    Json endpoints = Json::array();
};

Json endpointRequest(const std::string& endpointId, const char* member, const Json& rtbId) {
    Json request = Json::object();
    request["VpcEndpointId"] = endpointId;
    request[member] = Json::array({rtbId});
    return request;
}

// ModifyVpcEndpoint answers Return false for a change it did not make.
void modifyEndpoint(aws::ServiceClient& ec2_client, const Json& request) {
    const Json reply = ec2_client.call("ModifyVpcEndpoint", request);
    if (has_key(reply, "Return") && !truthy(at(reply, "Return"))) {
        throw Error("ModifyVpcEndpoint of " + py_str(at(request, "VpcEndpointId")) +
                    " answered Return false");
    }
}

// Creates the table with the tags and routes of `rtb`. Each route goes under
// its own destination and target members; a gateway endpoint's route is
// made by EC2 once the copy joins the endpoint's route tables.
CopyResult copyTable(aws::ServiceClient& ec2_client, const std::string& vpcId,
                     const RouteTbl& rtb) {
    const Json request = createRouteTableParams(vpcId, rtb.tags);

    CopyResult result;
    try {
        if (!Globals::dry_run) {
            const Json reply = ec2_client.call("CreateRouteTable", request);
            result.rtbId = at(at(reply, "RouteTable"), "RouteTableId");
            log().info("  created " + py_str(result.rtbId));
        }
    } catch (const std::exception& error) {
        log().error(std::string("  **Error** ") + error.what());
        result.failed = true;
    }

    std::vector<const Route*> endpointRoutes;
    for (const auto& [key, route] : rtb.routes) {
        if (isGatewayEndpointRoute(*route)) {
            endpointRoutes.push_back(route.get());
            continue;
        }
        // Without a table the request still goes out, and EC2 refuses it.
        const auto request = createRouteRequest(*route, result.rtbId, kTargetRules);
        if (!request.unsupported.empty()) {
            log().error(request.unsupported);
        }
        if (Globals::dry_run) {
            continue;
        }
        try {
            ec2_client.call("CreateRoute", request.params);
        } catch (const std::exception& error) {
            log().error(std::string("  **Error** ") + error.what());
            result.uncarried.push_back(route->describe());
        }
    }
    for (const Route* route : endpointRoutes) {
        if (Globals::dry_run || result.rtbId.is_null()) {
            continue;
        }
        try {
            modifyEndpoint(ec2_client,
                           endpointRequest(route->getTarget(), "AddRouteTableIds", result.rtbId));
            result.endpoints.push_back(route->getTarget());
        } catch (const std::exception& error) {
            log().error(std::string("  **Error** ") + error.what());
            result.uncarried.push_back(route->describe());
        }
    }
    return result;
}

// Takes a copy out of its endpoints' route tables and deletes it; false
// (with an ERROR line) when any of it stays.
bool discardCopy(aws::ServiceClient& ec2_client, const Json& rtbId, const Json& endpoints) {
    try {
        for (const auto& endpoint : endpoints) {
            modifyEndpoint(ec2_client, endpointRequest(endpoint.get<std::string>(),
                                                       "RemoveRouteTableIds", rtbId));
        }
        Json request = Json::object();
        request["RouteTableId"] = rtbId;
        ec2_client.call("DeleteRouteTable", request);
        log().info("  deleted " + py_str(rtbId));
        return true;
    } catch (const std::exception& error) {
        log().error("  **Error** copy " + py_str(rtbId) + " not deleted: " + error.what());
        return false;
    }
}

// The change record of the copy an earlier pass made of `rtbId` for `az`
// and finished (its routes all carried), or nullptr.
Json* copyRecordOf(Json& rtbChanges, const std::string& rtbId, const std::string& az) {
    for (auto& record : rtbChanges) {
        if (get_or(record, "rtbId", nullptr) == rtbId && get_or(record, "az", nullptr) == az &&
            has_key(record, "cloneRtbId")) {
            return &record;
        }
    }
    return nullptr;
}

// Whether an earlier pass recorded a copy of `rtbId`.
bool recordsCopyOf(const Json& rtbChanges, const std::string& rtbId) {
    return std::any_of(rtbChanges.begin(), rtbChanges.end(), [&](const Json& record) {
        return get_or(record, "rtbId", nullptr) == rtbId && has_key(record, "cloneRtbId");
    });
}

}  // namespace

Json clone_rtbl(aws::ServiceClient& ec2_client, const std::string& vpcId, const RouteTbl& rtb) {
    return copyTable(ec2_client, vpcId, rtb).rtbId;
}

Json associate_rtbl(aws::ServiceClient& ec2_client, const Json& rtbId, const Json& assocId,
                    const std::string& subnetId) {
    return associate(ec2_client, rtbId, assocId, subnetId).id;
}

void disassociate_rtbl(aws::ServiceClient& ec2_client, const Json& assocId) {
    disassociate(ec2_client, assocId);
}

std::shared_ptr<RouteTblAzCloneMemento> RouteTblAzCloneMemento::fromDict(const Json& fields) {
    return std::make_shared<RouteTblAzCloneMemento>(at(fields, "rtbChanges"),
                                                    truthy(at(fields, "completed")));
}

Json RouteTblAzCloneMemento::toDict() const {
    Json out = Json::object();
    out["rtbChanges"] = rtbChanges;
    out["completed"] = completed;
    return out;
}

Json RouteTblAzCloneMemento::restore() {
    RouteTblAzCloneCmd command(Globals::awsClientManager().getEc2Client());
    unrestored = command.restore(rtbChanges);
    return nullptr;
}

GATEWARDEN_REGISTER_MEMENTO(RouteTblAzCloneMemento);

namespace {

// The top entry's step identity; None when it has none.
Json topStep() {
    auto entries = MementoHistory::get_memento();
    Json step = nullptr;
    while (const auto entry = entries.next()) {
        step = get_or(*entry, "step", nullptr);
    }
    return step;
}

}  // namespace

bool restoreAllKeepingUndone() {
    // Popped newest first; what is kept goes back oldest first, as it lay.
    struct Kept {
        std::shared_ptr<commands::Memento> memento;
        bool begin;
        Json step;
    };
    std::vector<Kept> kept;
    auto putBack = [&kept] {
        for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
            MementoHistory::append(*it->memento, it->begin, it->step);
        }
    };
    while (!MementoHistory::isEmpty()) {
        const bool begin = MementoHistory::isCmdBegin();
        const Json step = topStep();
        auto memento = MementoHistory::pop();
        try {
            memento->restore();
        } catch (...) {
            kept.push_back({memento, begin, step});
            putBack();
            throw;
        }
        if (auto* split = dynamic_cast<RouteTblAzCloneMemento*>(memento.get());
            split && !split->unrestored.empty()) {
            kept.push_back(
                {std::make_shared<RouteTblAzCloneMemento>(split->unrestored, false), begin, step});
        }
    }
    putBack();
    return kept.empty();
}

std::shared_ptr<RouteTblAzCloneMemento> RouteTblAzCloneCmd::_saveMemento(bool completed) const {
    return std::make_shared<RouteTblAzCloneMemento>(rtbChanges, completed);
}

void RouteTblAzCloneCmd::clone(const std::string& vpcId) {
    if (!MementoHistory::isEmpty()) {
        const auto memento = MementoHistory::pop();
        const Json fields = memento->toDict();
        rtbChanges = at(fields, "rtbChanges");
        if (truthy(at(fields, "completed"))) {
            MementoHistory::append(*memento);
            return;
        }
    }
    bool completed = false;
    try {
        completed = splitZones(vpcId);
    } catch (...) {
        // Clones already made, by this pass or by the one it resumes, stay
        // recorded: a revert can undo them and a later pass resume.
        if (!rtbChanges.empty()) {
            MementoHistory::append(*_saveMemento(false));
        }
        throw;
    }
    MementoHistory::append(*_saveMemento(completed));
}

bool RouteTblAzCloneCmd::splitZones(const std::string& vpcId) {
    comm::logOperation(kCommandName);

    // Groups of an earlier pass in this process must not hide this pass's.
    RouteTblAzManager::clear();
    // Nothing reads the groups once the pass ends: their table copies (and
    // the routes they hold) are not kept through the rest of the run.
    struct ClearGroups {
        ~ClearGroups() { RouteTblAzManager::clear(); }
    } clearGroups;
    RouteTbls routeTbls(vpcId);
    // Only a table whose subnets lie in several zones gets copies, and only
    // a copy's routes are read.
    DiscoveryLib::discoverRouteTbls(*ec2_client, vpcId, routeTbls, {}, true,
                                    KeptRoutes::splittable);
    // A zone's group and copy are read only when the zone is not the one its
    // table keeps: a table of one zone needs none unless an earlier pass
    // recorded a copy of it.
    RouteTblAzManager::createRtbAzGroup(routeTbls, [this](const RouteTbl& table) {
        return spansZones(*table.getSubnetZoneInfos()) || recordsCopyOf(rtbChanges, table.id);
    });

    bool completed = true;
    auto& rtbAzGrp = RouteTblAzManager::getRtbAzGroup();
    for (const auto& [rtbId, rtb] : routeTbls.rTables) {
        const auto keys = rtb->rtb_clones;
        // The table keeps the first zone that no earlier pass gave a copy of
        // its own; a resumed pass moves the rest of a zone onto that copy.
        bool kept = false;
        for (const std::string& rtb_az : keys) {
            const std::string az = rtb_az.substr(0, rtb_az.find(':'));
            const std::string rtbName = py_str(rtb->getName());
            const bool copied = copyRecordOf(rtbChanges, rtbId, az) != nullptr;
            if (!copied && !kept) {
                log().info("- Reuse " + rtbId + " (" + rtbName + ") in " + az);
                kept = true;
                continue;
            }
            auto& group = groupOf(rtbAzGrp, rtb_az);
            const auto _rtbc = group.getRouteTbl();
            if (!_rtbc) {
                throw AttributeError("zone group " + rtb_az + " has no route table");
            }
            log().info("- Clone " + rtbId + " (" + rtbName + ") into " + az + " (" +
                       py_str(_rtbc->getName()) + ")");
            try {
                if (!moveZone(vpcId, *rtb, *_rtbc, az, group.getSubnetIds())) {
                    completed = false;
                }
            } catch (const std::exception&) {
                // What the zone recorded before the error stays recorded;
                // the memento says the pass is to be resumed.
                completed = false;
            }
        }
    }
    return completed;
}

bool RouteTblAzCloneCmd::moveZone(const std::string& vpcId, const RouteTbl& rtb,
                                  const RouteTbl& _rtbc, const std::string& az,
                                  const std::vector<std::string>& subnetIds) {
    std::size_t at_record = 0;
    if (const Json* earlier = copyRecordOf(rtbChanges, rtb.id, az)) {
        at_record = static_cast<std::size_t>(earlier - &rtbChanges[0]);
        log().info("  reuse " + py_str(at(*earlier, "cloneRtbId")));
    } else {
        // A copy without every route of its table would cut the zone's
        // subnets off what the table reaches: they stay on the table.
        if (!rtb.uncopiedRoutes.empty()) {
            for (const auto& route : rtb.uncopiedRoutes) {
                log().error("  **Error** route " + route + " of " + rtb.id +
                            " cannot be copied: the " + az + " subnets stay on " + rtb.id);
            }
            return false;
        }
        const CopyResult copy = copyTable(*ec2_client, vpcId, _rtbc);
        if (copy.failed) {
            return false;
        }
        if (copy.rtbId.is_null()) {
            return true;  // dry run
        }
        Json record = Json::object();
        record["rtbId"] = rtb.id;
        record["cloneRtbId"] = copy.rtbId;
        record["associations"] = Json::array();
        if (!copy.endpoints.empty()) {
            record["vpcEndpointIds"] = copy.endpoints;
        }
        if (!copy.uncarried.empty()) {
            for (const auto& route : copy.uncarried) {
                log().error("  **Error** route " + route + " not copied into " +
                            py_str(copy.rtbId) + ": the " + az + " subnets stay on " + rtb.id);
            }
            if (!discardCopy(*ec2_client, copy.rtbId, copy.endpoints)) {
                // Left for the revert to delete; never reused.
                rtbChanges.push_back(std::move(record));
            }
            return false;
        }
        // Recorded before any subnet moves, so that whatever follows can be
        // undone; the zone marks the copy as complete and reusable.
        record["az"] = az;
        rtbChanges.push_back(std::move(record));
        at_record = rtbChanges.size() - 1;
    }

    bool moved = true;
    const Json cloneRtbId = at(rtbChanges[at_record], "cloneRtbId");
    for (const auto& subnetId : subnetIds) {
        const Json assocId = _rtbc.getAssociation(subnetId);
        log().info("  re-associate " + subnetId + " to " + py_str(cloneRtbId));
        const Outcome outcome = associate(*ec2_client, cloneRtbId, assocId, subnetId);
        if (outcome.failed) {
            log().error("  **Error** " + subnetId + " not re-associated to " + py_str(cloneRtbId));
            moved = false;
            continue;
        }
        if (outcome.id.is_null()) {
            continue;
        }
        Json entry = Json::object();
        entry["assocId"] = outcome.id;
        entry["subnetId"] = subnetId;
        entry["explicit"] = !assocId.is_null();
        rtbChanges[at_record]["associations"].push_back(std::move(entry));
    }
    return moved;
}

Json RouteTblAzCloneCmd::restore(const Json& changes) {
    comm::logOperation(kCommandName);
    Json kept = Json::array();
    for (const auto& record : changes) {
        Json unmoved = Json::array();
        for (const auto& entry : at(record, "associations")) {
            const Json& rtbId = at(record, "rtbId");
            const std::string subnetId = py_str(at(entry, "subnetId"));
            const bool isExplicit = truthy(at(entry, "explicit"));
            Outcome outcome;
            if (isExplicit) {
                log().info("  re-associate " + subnetId + " to " + py_str(rtbId));
                outcome = associate(*ec2_client, rtbId, at(entry, "assocId"), subnetId);
            } else {
                log().info("  re-associate " + subnetId + " implicitly to main " + py_str(rtbId));
                outcome = disassociate(*ec2_client, at(entry, "assocId"));
            }
            if (outcome.notFound) {
                // The subnet's association with the copy is gone: nothing of
                // it is left to move back.
                continue;
            }
            if (outcome.failed) {
                log().error("  **Error** " + subnetId + " not re-associated " +
                            (isExplicit ? "to " : "implicitly to main ") + py_str(rtbId));
                unmoved.push_back(entry);
            }
        }
        Json endpointsLeft = Json::array();
        for (const auto& endpoint : get_or(record, "vpcEndpointIds", Json::array())) {
            if (!has_key(record, "cloneRtbId")) {
                continue;
            }
            log().info("  remove clone " + py_str(at(record, "cloneRtbId")) + " from " +
                       py_str(endpoint));
            if (Globals::dry_run) {
                continue;
            }
            try {
                modifyEndpoint(*ec2_client,
                               endpointRequest(endpoint.get<std::string>(), "RemoveRouteTableIds",
                                               at(record, "cloneRtbId")));
            } catch (const std::exception& error) {
                if (!isNotFound(error)) {
                    log().error(std::string("  **Error** ") + error.what());
                    endpointsLeft.push_back(endpoint);
                }
            }
        }
        bool deleted = true;
        try {
            const Json& cloneRtbId = at(record, "cloneRtbId");
            log().info("  delete clone " + py_str(cloneRtbId));
            if (!Globals::dry_run) {
                Json request = Json::object();
                request["RouteTableId"] = cloneRtbId;
                ec2_client->call("DeleteRouteTable", request);
            }
        } catch (const std::exception& error) {
            log().warning(std::string("  **Alert** ") + error.what());
            if (!isNotFound(error)) {
                log().error("  **Error** clone " + py_str(get_or(record, "cloneRtbId", nullptr)) +
                            " of " + py_str(get_or(record, "rtbId", nullptr)) + " not deleted");
                deleted = false;
            }
        }
        // A record without its copy's id can never be undone; any other
        // stays for a later revert, with what is left of it.
        if (has_key(record, "cloneRtbId") && (!deleted || !unmoved.empty())) {
            Json left = record;
            left["associations"] = std::move(unmoved);
            if (has_key(record, "vpcEndpointIds")) {
                left["vpcEndpointIds"] = deleted ? Json::array() : std::move(endpointsLeft);
            }
            kept.push_back(std::move(left));
        }
    }
    return kept;
}

}  // namespace gatewarden::lib::rtbl_az_affinity
