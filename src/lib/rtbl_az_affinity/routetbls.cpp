/*
 * Holds one VPC's route tables and subnet associations, answers lookups, and renders the non-spoke
 * tables as JSON or HCL. A subnet lookup yields only an optional table id, which get accepts as it
 * is and turns into the table. Both JSON forms share the walk in tablesDict, while HCL output goes
 * through writeVpcBlock.
 */
#include "lib/rtbl_az_affinity/routetbls.hpp"

namespace gatewarden::lib::rtbl_az_affinity {

void RouteTbls::add(std::shared_ptr<RouteTbl> rTable) {
    // The id is copied out first because the next line moves rTable, which must not be null.
    const std::string id = rTable->getId();
    rTables.set(id, std::move(rTable));
}

std::shared_ptr<RouteTbl> RouteTbls::get(const std::optional<std::string>& rtbId) const {
    if (!rtbId) {
        return nullptr;
    }
    const auto* table = rTables.find(*rtbId);
    return table ? *table : nullptr;
}

void RouteTbls::addSubnetRtbAssociation(const std::string& subnetId, const std::string& rtbId) {
    // A second call for the same subnet replaces the earlier id, and rtbId is not checked against
    // rTables.
    association[subnetId] = rtbId;
}

std::optional<std::string> RouteTbls::getRtbIdFromAssociation(const std::string& subnetId) const {
    if (auto it = association.find(subnetId); it != association.end()) {
        return it->second;
    }
    return mainRouteTblId;
}

Json RouteTbls::tablesDict(Json (RouteTbl::*form)() const) const {
    Json tables = Json::object();
    for (const auto& [id, table] : rTables) {
        if (!table->isSpokeRtb) {
            tables["org_" + id] = ((*table).*form)();
        }
    }
    Json out = Json::object();
    out["rtbls_" + vpcId] = std::move(tables);
    return out;
}

Json RouteTbls::toDict() const {
    return tablesDict(&RouteTbl::toDict);
}

Json RouteTbls::routeDict() const {
    return tablesDict(&RouteTbl::routeDict);
}

void writeVpcBlock(const std::string& vpcId, const std::vector<std::shared_ptr<RouteTbl>>& tables,
                   const LineSink& outfile, int ident) {
    const std::string pad = indentation(ident);
    outfile(pad + "rtbls_" + vpcId + " = {\n");
    for (const auto& table : tables) {
        if (!table->isSpokeRtb) {
            table->toHcl(outfile, ident + 2);
        }
    }
    outfile(pad + "}\n");
}

void RouteTbls::toHcl(const LineSink& outfile, int ident) const {
    std::vector<std::shared_ptr<RouteTbl>> tables;
    for (const auto& [id, table] : rTables) {
        // Spoke tables are passed along too, since writeVpcBlock drops them.
        tables.push_back(table);
    }
    writeVpcBlock(vpcId, tables, outfile, ident);
}

}  // namespace gatewarden::lib::rtbl_az_affinity
