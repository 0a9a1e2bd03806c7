// Gateway sizing: the traffic of each NAT gateway over the last 360 days
// (CloudWatch), raised by the failover and 20% rules, decides the instance size
// of the spoke gateway that replaces it, looked up in the gateway size table.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "aws/client.hpp"
#include "base/clock.hpp"
#include "base/errors.hpp"
#include "base/value.hpp"
#include "commands/command_base.hpp"
#include "lib/ngw.hpp"

namespace gatewarden::lib::gw_sizing {

inline constexpr const char* kLoggerName = "gatewarden.lib.gw_sizing";

// NAT gateway id → the ids of the NAT gateways whose routes it took over: it
// must carry their traffic as well as its own.
using MergedTraffic = std::map<std::string, std::vector<std::string>>;

// A count of spoke gateways of zero, which the two-spoke rule divides by.
GATEWARDEN_ERROR_KIND(ZeroDivisionError, Error);

// Measures and sizes the NAT gateways of a VPC. The records it returns are
// ordered by ascending traffic; the first `num_of_spoke` of them carry a size,
// and the first also the initial size of the primary spoke gateway.
class DetermineGwSizeCmd : public commands::CommandBase {
  public:
    // `num_of_spoke`: nothing sizes every record. `ngws`: a list of NAT gateway
    // description mappings.
    DetermineGwSizeCmd(std::shared_ptr<aws::ServiceClient> ec2_client,
                       std::shared_ptr<aws::ServiceClient> cw_client,
                       std::optional<std::int64_t> num_of_spoke, Json ngws);

    // Logs the size table, builds, measures, orders and sizes the records.
    // Without NAT gateways the list is empty. Returns None.
    Json execute() override;
    // The sizing changes nothing outside the records: nothing to undo.
    void undo() override {}
    // The ordered records, the very list the command holds; nothing before
    // execute.
    const std::optional<ngw::NgwInfos>& getNgwInfo() const { return ngwInfos; }

    std::shared_ptr<aws::ServiceClient> ec2_client;
    std::shared_ptr<aws::ServiceClient> cw_client;
    std::optional<std::int64_t> num_of_spoke;
    Json ngws;
    std::optional<ngw::NgwInfos> ngwInfos;
    // Whose traffic a gateway took over (a merge); empty: none.
    MergedTraffic merged;
};

// Measures, applies the failover and 20% rules, and returns a new list of the
// same records in ascending (stable) order of traffic, the first
// `num_of_spoke` of them sized.
ngw::NgwInfos determine_gw_size(aws::ServiceClient& cw_client,
                                std::optional<std::int64_t> num_of_spoke,
                                const ngw::NgwInfos& ngwInfos, const MergedTraffic& merged = {});

// Sets every record's traffic to its busiest day of the last 360 days; a
// gateway that took over others' routes gets the sum of its own and their
// peaks.
const ngw::NgwInfos& init_bps(aws::ServiceClient& cw_client, const ngw::NgwInfos& ngwInfos,
                              const MergedTraffic& merged = {});

// The busiest period's rate in bits per second, rounded to two decimals. An
// error of the CloudWatch requests is logged and ends the process (status 1).
double get_metric(aws::ServiceClient& cw_client, clock::TimePoint start_time,
                  clock::TimePoint end_time, std::int64_t day, const std::string& ngwId);

// The largest daily total: the "Sum" of each metric's datapoints paired by
// their "Timestamp", a day missing from one metric counting 0 for it.
double sumMetric(const Json& srcs, const Json& dsts);

// The smallest size of the table whose throughput covers `bps`; the largest
// size, after an alert, when none does. IndexError for an empty table.
std::string getInstanceSize(const std::string& ngw_id, double bps);

// Each record's traffic plus that of the busiest other record.
const ngw::NgwInfos& apply_failover_bps_rule(const ngw::NgwInfos& ngwInfos);
// Each record's traffic plus 20%.
const ngw::NgwInfos& apply_twenty_percent_bps_rule(const ngw::NgwInfos& ngwInfos);
// The first `m` records' traffic plus the busiest of the remaining records
// that each may have to carry.
const ngw::NgwInfos& apply_two_spoke_bps_rule(const ngw::NgwInfos& ngwInfos, std::int64_t m = 2);
// The `n` largest values, after sorting `bps_list` in place into descending
// order; `n` zero gives `bps_list` back as it stands.
std::vector<double> find_largest_n_bps(std::vector<double>& bps_list, std::int64_t n);
// Stores in the first record the size for the traffic of all records
// together. IndexError for an empty list.
void add_initial_size_to_primary_gateway(const ngw::NgwInfos& ngwInfos);

}  // namespace gatewarden::lib::gw_sizing
