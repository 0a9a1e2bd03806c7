#include "lib/rtbl_az_affinity/rtbl_clone.hpp"

#include <algorithm>

#include "aws/protocol.hpp"
#include "base/errors.hpp"
#include "base/logging.hpp"
#include "base/pytext.hpp"
#include "commands/history.hpp"
#include "commands/step_runner.hpp"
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

// AWS answered the request with a refusal: it changed nothing. Any other
// failure (the connection lost, the answer unreadable) leaves unknown what
// the request did.
bool isRefusal(const std::exception& error) {
    return dynamic_cast<const aws::ClientError*>(&error) != nullptr;
}

// What an association call left: the association id (None when nothing was
// made) and whether the call failed.
struct Outcome {
    Json id = nullptr;
    bool failed = false;
    // The association named no longer exists.
    bool notFound = false;
    // The failure leaves unknown whether the association was made.
    bool unknown = false;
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
        return {nullptr, true, isNotFound(error), !isRefusal(error)};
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
    // The creation failed.
    bool failed = false;
    // ... and whether it made the table is unknown.
    bool unknown = false;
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

// Creates the table `request` asks for (CreateRouteTable) with the routes of
// `rtb`. Each route goes under its own destination and target members; a
// gateway endpoint's route is made by EC2 once the copy joins the endpoint's
// route tables.
CopyResult copyTable(aws::ServiceClient& ec2_client, const Json& request, const RouteTbl& rtb) {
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
        result.unknown = !isRefusal(error);
    }

    std::vector<const Route*> endpointRoutes;
    for (const auto& [key, route] : rtb.routes) {
        if (isGatewayEndpointRoute(*route)) {
            endpointRoutes.push_back(route.get());
            continue;
        }
        // The copy's propagation brings these, and keeps them as the VGW
        // learns and withdraws them.
        if (rtb.propagates(*route)) {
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
    for (const std::string& vgw : rtb.propagatingVgws) {
        if (Globals::dry_run || result.rtbId.is_null()) {
            continue;
        }
        try {
            Json request = Json::object();
            request["GatewayId"] = vgw;
            request["RouteTableId"] = result.rtbId;
            ec2_client.call("EnableVgwRoutePropagation", request);
            log().info("  propagate " + vgw);
        } catch (const std::exception& error) {
            log().error(std::string("  **Error** ") + error.what());
            result.uncarried.push_back("propagation of " + vgw);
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

// Whether a change record holds work whose outcome its pass never learnt: a
// copy whose creation went unanswered, a subnet move that went unanswered.
bool inFlight(const Json& record) {
    if (has_key(record, "pendingCopy")) {
        return true;
    }
    const Json& associations = at(record, "associations");
    return std::any_of(associations.begin(), associations.end(), [](const Json& entry) {
        return get_or(entry, "assocId", nullptr).is_null();
    });
}

// The table EC2 describes under `rtbId`; None when it no longer exists.
Json describedTable(aws::ServiceClient& ec2_client, const Json& rtbId) {
    Json request = Json::object();
    request["RouteTableIds"] = Json::array({rtbId});
    try {
        const Json tables = at(ec2_client.call("DescribeRouteTables", request), "RouteTables");
        return tables.empty() ? Json() : tables[0];
    } catch (const aws::ClientError& error) {
        if (isNotFound(error)) {
            return nullptr;
        }
        throw;
    }
}

// The change records with what a stopped pass left in flight settled by
// asking EC2 what became of it:
// - a copy whose creation went unanswered is asked for again under its
//   client token, which answers the table made then (or makes it now);
// - a subnet move that went unanswered takes the association EC2 shows
//   between the subnet and the copy, or is dropped when there is none;
// - a copy's gateway endpoints are also those its routes show;
// - with `discardUnfinished`, a copy whose creation went unanswered is taken
//   out of its endpoints and deleted (it may lack routes).
// A failure whose outcome is unknown raises; the records given are then
// still what holds.
Json settled(aws::ServiceClient& ec2_client, const Json& records, bool discardUnfinished) {
    Json out = Json::array();
    for (Json record : records) {
        if (!inFlight(record)) {
            out.push_back(std::move(record));
            continue;
        }
        if (has_key(record, "pendingCopy")) {
            Json made;
            try {
                made = at(at(ec2_client.call("CreateRouteTable", at(record, "pendingCopy")),
                             "RouteTable"),
                          "RouteTableId");
            } catch (const std::exception& error) {
                if (!isRefusal(error)) {
                    throw;
                }
                // Refused under its token: no table was made by it.
                log().warning(std::string("  **Alert** ") + error.what());
                continue;
            }
            log().info("  copy " + py_str(made) + " of " + py_str(at(record, "rtbId")) +
                       " made by a stopped run");
            Json copy = Json::object();
            copy["rtbId"] = at(record, "rtbId");
            copy["cloneRtbId"] = std::move(made);
            copy["associations"] = Json::array();
            record = std::move(copy);
        }
        if (!has_key(record, "cloneRtbId")) {
            out.push_back(std::move(record));
            continue;
        }
        const Json table = describedTable(ec2_client, at(record, "cloneRtbId"));
        Json endpoints = get_or(record, "vpcEndpointIds", Json::array());
        Json associations = Json::array();
        for (Json& entry : record["associations"]) {
            if (!get_or(entry, "assocId", nullptr).is_null()) {
                associations.push_back(std::move(entry));
                continue;
            }
            for (const auto& association : get_or(table, "Associations", Json::array())) {
                if (get_or(association, "SubnetId", nullptr) == at(entry, "subnetId")) {
                    entry["assocId"] = at(association, "RouteTableAssociationId");
                    associations.push_back(std::move(entry));
                    break;
                }
            }
        }
        record["associations"] = associations;
        if (table.is_null()) {
            // The copy is gone, and whatever was on it: a copy never
            // finished leaves nothing to undo.
            if (has_key(record, "az")) {
                out.push_back(std::move(record));
            }
            continue;
        }
        for (const auto& route : get_or(table, "Routes", Json::array())) {
            const Json gateway = get_or(route, "GatewayId", nullptr);
            if (gateway.is_string() && gateway.get<std::string>().starts_with("vpce-") &&
                std::find(endpoints.begin(), endpoints.end(), gateway) == endpoints.end()) {
                endpoints.push_back(gateway);
            }
        }
        if (!endpoints.empty()) {
            record["vpcEndpointIds"] = endpoints;
        }
        if (discardUnfinished && !has_key(record, "az") && associations.empty() &&
            discardCopy(ec2_client, at(record, "cloneRtbId"), endpoints)) {
            continue;
        }
        out.push_back(std::move(record));
    }
    return out;
}

}  // namespace

Json clone_rtbl(aws::ServiceClient& ec2_client, const std::string& vpcId, const RouteTbl& rtb) {
    return copyTable(ec2_client, createRouteTableParams(vpcId, rtb.tags), rtb).rtbId;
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

std::shared_ptr<commands::Memento> RouteTblAzCloneMemento::remainder() const {
    if (unrestored.empty()) {
        return nullptr;
    }
    return std::make_shared<RouteTblAzCloneMemento>(unrestored, false);
}

bool restoreAllKeepingUndone() {
    // The revert of every workflow: what a zone split could not undo takes
    // its place (remainder), and a step not undone ends the pass.
    return commands::restoreAll(kLogger);
}

std::shared_ptr<RouteTblAzCloneMemento> RouteTblAzCloneCmd::_saveMemento(bool completed) const {
    return std::make_shared<RouteTblAzCloneMemento>(rtbChanges, completed);
}

void RouteTblAzCloneCmd::clone(const std::string& vpcId) {
    if (!MementoHistory::isEmpty()) {
        const Json fields = MementoHistory::read_last()->toDict();
        rtbChanges = at(fields, "rtbChanges");
        if (truthy(at(fields, "completed"))) {
            return;
        }
        // The pass resumes the record of the one before and rewrites it.
        entry_ = MementoHistory::size() - 1;
    }
    bool completed = false;
    try {
        completed = splitZones(vpcId);
    } catch (...) {
        // Clones already made, by this pass or by the one it resumes, stay
        // recorded: a revert can undo them and a later pass resume.
        if (entry_ || !rtbChanges.empty()) {
            record(false);
        }
        throw;
    }
    record(completed);
}

void RouteTblAzCloneCmd::record(bool completed) {
    const auto memento = _saveMemento(completed);
    if (entry_) {
        MementoHistory::replace_at(*entry_, *memento);
        return;
    }
    MementoHistory::append(*memento);
    entry_ = MementoHistory::size() - 1;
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
    if (entry_ && !Globals::dry_run) {
        // A copy left unfinished goes: the zone gets a fresh one below.
        rtbChanges = settled(*ec2_client, rtbChanges, true);
    }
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
        Json request = createRouteTableParams(vpcId, _rtbc.tags);
        if (!Globals::dry_run) {
            // Recorded before EC2 is asked: should the answer never come, the
            // token finds the table again (see settled()).
            request["ClientToken"] = aws::uuid4();
            Json pending = Json::object();
            pending["rtbId"] = rtb.id;
            pending["associations"] = Json::array();
            pending["pendingCopy"] = request;
            rtbChanges.push_back(std::move(pending));
            record(false);
        }
        const CopyResult copy = copyTable(*ec2_client, request, _rtbc);
        if (copy.failed) {
            if (!copy.unknown && !Globals::dry_run) {
                rtbChanges.erase(rtbChanges.end() - 1);  // refused: no table was made
            }
            return false;
        }
        if (copy.rtbId.is_null()) {
            return true;  // dry run
        }
        Json made = Json::object();
        made["rtbId"] = rtb.id;
        made["cloneRtbId"] = copy.rtbId;
        made["associations"] = Json::array();
        if (!copy.endpoints.empty()) {
            made["vpcEndpointIds"] = copy.endpoints;
        }
        if (!copy.uncarried.empty()) {
            for (const auto& route : copy.uncarried) {
                log().error("  **Error** route " + route + " not copied into " +
                            py_str(copy.rtbId) + ": the " + az + " subnets stay on " + rtb.id);
            }
            if (discardCopy(*ec2_client, copy.rtbId, copy.endpoints)) {
                rtbChanges.erase(rtbChanges.end() - 1);
            } else {
                // Left for the revert to delete; never reused.
                rtbChanges.back() = std::move(made);
            }
            return false;
        }
        // The zone marks the copy as complete and reusable.
        made["az"] = az;
        rtbChanges.back() = std::move(made);
        at_record = rtbChanges.size() - 1;
    }

    const Json cloneRtbId = at(rtbChanges[at_record], "cloneRtbId");
    Json& associations = rtbChanges[at_record]["associations"];
    std::vector<std::size_t> entries;
    if (!Globals::dry_run) {
        // Every move is recorded before it is made, its association still
        // unknown: whatever follows can be undone (see settled()).
        for (const auto& subnetId : subnetIds) {
            Json entry = Json::object();
            entry["assocId"] = nullptr;
            entry["subnetId"] = subnetId;
            entry["explicit"] = !_rtbc.getAssociation(subnetId).is_null();
            entries.push_back(associations.size());
            associations.push_back(std::move(entry));
        }
        record(false);
    }

    bool moved = true;
    std::vector<std::size_t> refused;
    for (std::size_t i = 0; i < subnetIds.size(); ++i) {
        const std::string& subnetId = subnetIds[i];
        const Json assocId = _rtbc.getAssociation(subnetId);
        log().info("  re-associate " + subnetId + " to " + py_str(cloneRtbId));
        const Outcome outcome = associate(*ec2_client, cloneRtbId, assocId, subnetId);
        if (outcome.failed) {
            log().error("  **Error** " + subnetId + " not re-associated to " + py_str(cloneRtbId));
            moved = false;
            if (!outcome.unknown && !entries.empty()) {
                refused.push_back(entries[i]);
            }
            continue;
        }
        if (!entries.empty()) {
            associations[entries[i]]["assocId"] = outcome.id;
        }
    }
    // A refused move left the subnet where it was: nothing of it to undo.
    for (auto it = refused.rbegin(); it != refused.rend(); ++it) {
        associations.erase(associations.begin() + static_cast<std::ptrdiff_t>(*it));
    }
    return moved;
}

Json RouteTblAzCloneCmd::restore(const Json& recorded) {
    comm::logOperation(kCommandName);
    // A dry run asks nothing: it shows what the records hold.
    const Json changes = Globals::dry_run ? recorded : settled(*ec2_client, recorded, false);
    Json kept = Json::array();
    for (const auto& record : changes) {
        if (has_key(record, "pendingCopy")) {
            log().info("  look for the copy of " + py_str(at(record, "rtbId")) +
                       " a stopped run asked for");
            kept.push_back(record);
            continue;
        }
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
