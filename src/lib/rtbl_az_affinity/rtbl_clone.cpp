#include "lib/rtbl_az_affinity/rtbl_clone.hpp"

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

// What an association call left: the association id (None when nothing was
// made) and whether the call failed.
struct Outcome {
    Json id = nullptr;
    bool failed = false;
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
        return {nullptr, true};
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
        return {nullptr, true};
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

}  // namespace

Json clone_rtbl(aws::ServiceClient& ec2_client, const std::string& vpcId, const RouteTbl& rtb) {
    const Json request = createRouteTableParams(vpcId, rtb.tags);

    Json rtbId = nullptr;
    try {
        if (!Globals::dry_run) {
            const Json reply = ec2_client.call("CreateRouteTable", request);
            rtbId = at(at(reply, "RouteTable"), "RouteTableId");
            log().info("  created " + py_str(rtbId));
        }
    } catch (const std::exception& error) {
        log().error(std::string("  **Error** ") + error.what());
    }

    for (const auto& [key, route] : rtb.routes) {
        // Without a table the request still goes out, and EC2 refuses it.
        const auto request = createRouteRequest(*route, rtbId, kTargetRules);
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
        }
    }
    return rtbId;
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
    command.restore(rtbChanges);
    return nullptr;
}

GATEWARDEN_REGISTER_MEMENTO(RouteTblAzCloneMemento);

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
    RouteTbls routeTbls(vpcId);
    DiscoveryLib::discoverRouteTbls(*ec2_client, vpcId, routeTbls, {});
    RouteTblAzManager::createRtbAzGroup(routeTbls);

    bool completed = true;
    auto& rtbAzGrp = RouteTblAzManager::getRtbAzGroup();
    for (const auto& [rtbId, rtb] : routeTbls.rTables) {
        const auto keys = rtb->rtb_clones;
        for (std::size_t index = 0; index < keys.size(); ++index) {
            const std::string& rtb_az = keys[index];
            const std::string az = rtb_az.substr(0, rtb_az.find(':'));
            const std::string rtbName = py_str(rtb->getName());
            if (index == 0) {
                log().info("- Reuse " + rtbId + " (" + rtbName + ") in " + az);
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
                const Json cloneRtbId = clone_rtbl(*ec2_client, vpcId, *_rtbc);
                if (cloneRtbId.is_null()) {
                    continue;
                }
                Json assocs = Json::array();
                for (const auto& subnetId : group.getSubnetIds()) {
                    const Json assocId = _rtbc->getAssociation(subnetId);
                    log().info("  re-associate " + subnetId + " to " + py_str(cloneRtbId));
                    const Json newAssocId =
                        associate_rtbl(*ec2_client, cloneRtbId, assocId, subnetId);
                    if (newAssocId.is_null()) {
                        continue;
                    }
                    Json entry = Json::object();
                    entry["assocId"] = newAssocId;
                    entry["subnetId"] = subnetId;
                    entry["explicit"] = !assocId.is_null();
                    assocs.push_back(std::move(entry));
                }
                Json record = Json::object();
                record["rtbId"] = rtb->id;
                record["cloneRtbId"] = cloneRtbId;
                record["associations"] = std::move(assocs);
                rtbChanges.push_back(std::move(record));
            } catch (const std::exception&) {
                // The zone stays unrecorded; the memento says the pass is to
                // be resumed.
                completed = false;
            }
        }
    }
    return completed;
}

void RouteTblAzCloneCmd::restore(const Json& changes) {
    comm::logOperation(kCommandName);
    for (const auto& record : changes) {
        for (const auto& entry : at(record, "associations")) {
            const Json& rtbId = at(record, "rtbId");
            const std::string subnetId = py_str(at(entry, "subnetId"));
            if (truthy(at(entry, "explicit"))) {
                log().info("  re-associate " + subnetId + " to " + py_str(rtbId));
                if (associate(*ec2_client, rtbId, at(entry, "assocId"), subnetId).failed) {
                    log().error("  **Error** " + subnetId + " not re-associated to " +
                                py_str(rtbId));
                }
            } else {
                log().info("  re-associate " + subnetId + " implicitly to main " + py_str(rtbId));
                if (disassociate(*ec2_client, at(entry, "assocId")).failed) {
                    log().error("  **Error** " + subnetId +
                                " not re-associated implicitly to main " + py_str(rtbId));
                }
            }
        }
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
            log().error("  **Error** clone " + py_str(get_or(record, "cloneRtbId", nullptr)) +
                        " of " + py_str(get_or(record, "rtbId", nullptr)) + " not deleted");
        }
    }
}

}  // namespace gatewarden::lib::rtbl_az_affinity
