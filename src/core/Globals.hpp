// Run-wide settings of one process.
//
// Written by the entry point (dry_run, cmdcnt, GW_SIZING_TABLE) and by the
// running workflow (CID, controller_ip, aws_client_manager); read by the
// commands and mementos. Fixed values are constants of the struct.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace gatewarden::lib::aws_auth {
class AwsClientManager;
}

namespace gatewarden::core {

// One row of a gateway size table: instance size name and the throughput in
// bits per second that it carries.
struct SizingEntry {
    std::string first;    // instance size
    double second = 0.0;  // throughput, bit/s
    // The throughput as the size table file writes it ("500000000" stays
    // an integer); empty: shown as a floating-point number.
    std::string shown = {};

    // The text of the throughput in the size table's log lines.
    std::string throughputText() const;
    // Rows are the same size and throughput, however the file wrote them.
    bool operator==(const SizingEntry& other) const {
        return first == other.first && second == other.second;
    }
};

struct Globals {
    static bool dry_run;
    static std::int64_t cmdcnt;  // negative: no limit
    // Ascending by throughput; one pair at least.
    static std::vector<SizingEntry> GW_SIZING_TABLE;
    static std::string CID;
    static std::string controller_ip;
    static std::shared_ptr<lib::aws_auth::AwsClientManager> aws_client_manager;

    // Spoke gateways deployed at most per VPC when hs_mode is not 2.
    static const int HS_LIMIT;
    // Id prefix of planned NAT gateways, which get no AWS call.
    static const std::string VIRTUAL_NGW;
    // The per-VPC command ids and "gw_sizing_table".
    static const std::vector<std::string> ModeIds;
    // The command ids of VPC-migration (multi-account) configurations.
    static const std::vector<std::string> VPC_MIGRATION_ModeIds;
    // The size table used when the command line names none.
    static const std::vector<SizingEntry> DEFAULT_GW_SIZING_TABLE;

    static bool isModeId(const std::string& id);
    static bool isVpcMigrationModeId(const std::string& id);
    // Text form of a collection of ids in messages: ['a', 'b'].
    static std::string idsText(const std::vector<std::string>& ids);

    // The published client manager; Error when no workflow published one.
    static lib::aws_auth::AwsClientManager& awsClientManager();

    // VPC endpoint id → endpoint type, kept for the zone-affinity discovery.
    static void setEndPointTypeMap(std::map<std::string, std::string> map);
    static const std::map<std::string, std::string>& endPointTypeMap();

    // Back to the start-of-process values (tests).
    static void reset();
};

}  // namespace gatewarden::core
