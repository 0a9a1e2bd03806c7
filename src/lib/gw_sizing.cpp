/*
 * Turns CloudWatch byte counts of NAT gateways into bits per second and picks an instance size for
 * each from Globals::GW_SIZING_TABLE. DetermineGwSizeCmd::execute extracts the records and hands
 * them to determine_gw_size, which measures, raises, sorts and sizes them; the first record then
 * also gets a size for the total. The lists hold pointers, so functions that take a const list
 * still rewrite `bps` in the shared records. Each rule builds on the value the step before left
 * there, so init_bps must run first and a rule run twice counts twice.
 */
#include "lib/gw_sizing.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <functional>
#include <map>
#include <utility>

#include "base/logging.hpp"
#include "base/pytext.hpp"
#include "core/Globals.hpp"
#include "lib/utillib.hpp"

namespace gatewarden::lib::gw_sizing {

namespace {

using core::Globals;
using ngw::NgwInfo;
using ngw::NgwInfos;

logging::Logger& log() {
    return logger(kLoggerName);
}

// `bps` is a Json value that init_bps fills; the check names the gateway when a rule meets a
// record without a number.
double bps_of(const NgwInfo& info) {
    if (!info.bps.is_number()) {
        throw TypeError("bps of " + py_str(info.ngw_id) + " is not a number: " + py_repr(info.bps));
    }
    return info.bps.get<double>();
}

std::string id_of(const NgwInfo& info) {
    return config_text(info.ngw_id);
}

// Two decimals, an exact tie going to the even digit.
double round2(double value) {
    return py_round(value, 2);
}

void log_bps(const NgwInfo& info) {
    log().info("  " + id_of(info) + " maximum bps " + float_repr(bps_of(info)));
}

// The absolute time in the form the AWS layer takes ("2024-03-05T14:07:09Z").
std::string aws_time(clock::TimePoint when) {
    const std::time_t seconds = clock::Clock::to_time_t(when);
    std::tm utc{};
    // UTC rather than local time, because the text ends in a literal Z.
    gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

const Json& datapoints(const Json& reply) {
    return at(reply, "Datapoints");
}

}  // namespace

DetermineGwSizeCmd::DetermineGwSizeCmd(std::shared_ptr<aws::ServiceClient> ec2_client,
                                       std::shared_ptr<aws::ServiceClient> cw_client,
                                       std::optional<std::int64_t> num_of_spoke, Json ngws)
    : ec2_client(std::move(ec2_client)),
      cw_client(std::move(cw_client)),
      num_of_spoke(num_of_spoke),
      ngws(std::move(ngws)) {}

Json DetermineGwSizeCmd::execute() {
    utillib::Common::logOperation("DetermineGwSizeCmd");
    log().info("- Gateway size and throughput table:");
    for (const auto& entry : Globals::GW_SIZING_TABLE) {
        log().info("  " + entry.first + "\t" + entry.throughputText());
    }
    const NgwInfos records = ngw::extract_ngw_infos(*ec2_client, ngws);
    // `merged` must be filled before execute() to count. If this call throws, `ngwInfos` keeps its
    // former state.
    ngwInfos = determine_gw_size(*cw_client, num_of_spoke, records, merged);
    // A VPC without NAT gateways has no primary spoke gateway to size; its
    // workflow reports the empty list itself.
    if (!ngwInfos->empty())
        add_initial_size_to_primary_gateway(*ngwInfos);
    return Json(nullptr);
}

NgwInfos determine_gw_size(aws::ServiceClient& cw_client, std::optional<std::int64_t> num_of_spoke,
                           const NgwInfos& ngwInfos, const MergedTraffic& merged) {
    // Checked before the cast to size_t below, where a negative count would wrap to a huge one and
    // size every record.
    if (num_of_spoke && *num_of_spoke < 0) {
        throw ValueError("num_of_spoke must not be negative: " + std::to_string(*num_of_spoke));
    }
    init_bps(cw_client, ngwInfos, merged);
    // Two gateways at 100 and 50 bps both become 150 here, then 180 under the 20% rule.
    apply_failover_bps_rule(ngwInfos);
    apply_twenty_percent_bps_rule(ngwInfos);

    // Copies the pointers, so the caller's list keeps its order. The failover rule leaves the two
    // busiest records equal, and the stable sort keeps such ties in input order.
    NgwInfos ordered = ngwInfos;
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto& a, const auto& b) { return bps_of(*a) < bps_of(*b); });

    log().info("- Assign instance size");
    // A count of 5 with 3 records sizes all 3, and a count of 0 sizes none; records past the limit
    // keep the gw_sizing they had.
    const size_t sized = num_of_spoke
                             ? std::min<size_t>(static_cast<size_t>(*num_of_spoke), ordered.size())
                             : ordered.size();
    for (size_t i = 0; i < sized; ++i) {
        ordered[i]->gw_sizing = getInstanceSize(id_of(*ordered[i]), bps_of(*ordered[i]));
    }
    return ordered;
}

const NgwInfos& init_bps(aws::ServiceClient& cw_client, const NgwInfos& ngwInfos,
                         const MergedTraffic& merged) {
    log().info("- Collect initial bps of NAT gateway(s)");
    // Taken once, so all gateways are measured from the same start.
    const clock::TimePoint start = clock::now() - std::chrono::hours(24 * 360);
    for (const auto& info : ngwInfos) {
        const std::string id = id_of(*info);
        double bps = get_metric(cw_client, start, clock::now(), 1, id);
        // Peaks are added even when they fall on different days, so apart from rounding the sum is
        // never below the true combined peak: 100 and 40 give 140.
        if (const auto others = merged.find(id); others != merged.end()) {
            for (const auto& other : others->second) {
                bps += get_metric(cw_client, start, clock::now(), 1, other);
            }
            bps = round2(bps);
            log().info("  " + id + " maximum bps " + float_repr(bps) + " with the traffic of " +
                       py_list_of_texts(others->second));
        }
        info->bps = bps;
    }
    return ngwInfos;
}

double get_metric(aws::ServiceClient& cw_client, clock::TimePoint start_time,
                  clock::TimePoint end_time, std::int64_t day, const std::string& ngwId) {
    // The period length in seconds, also the divisor of the rate below, so `day` must be at least
    // 1. For one day it is 86400, and a peak of 10,800,000 bytes gives 8 * 10,800,000 / 86400 =
    // 1000 bps.
    const std::int64_t period = day * 24 * 60 * 60;
    // Both requests differ in the metric name alone; the same start and period let sumMetric match
    // their timestamps.
    auto request = [&](const char* metric) {
        return Json{{"Namespace", "AWS/NATGateway"},
                    {"MetricName", metric},
                    {"Dimensions", Json::array({{{"Name", "NatGatewayId"}, {"Value", ngwId}}})},
                    {"StartTime", aws_time(start_time)},
                    {"EndTime", aws_time(end_time)},
                    {"Period", period},
                    {"Statistics", Json::array({"Sum"})}};
    };
    Json to_destination;
    Json from_source;
    try {
        to_destination = cw_client.call("GetMetricStatistics", request("BytesInFromDestination"));
        from_source = cw_client.call("GetMetricStatistics", request("BytesInFromSource"));
    } catch (const std::exception& error) {
        log().error(error.what());
        print_exception(error);
        throw SystemExit{1};
    }
    const double peak = sumMetric(datapoints(from_source), datapoints(to_destination));
    const double rate = round2(8 * peak / static_cast<double>(period));
    log().info("  " + ngwId + " maximum bps " + float_repr(rate) + " in last 12 months");
    return rate;
}

double sumMetric(const Json& srcs, const Json& dsts) {
    // The two metrics are paired by day: CloudWatch leaves out a day without
    // data, so positions of the two lists need not be the same day. A day
    // that one metric lacks counts 0 for it.
    std::map<std::string, std::pair<double, double>> days;
    for (const auto& point : srcs) {
        // Keyed by the timestamp's JSON text, so the order of the datapoints does not matter. A
        // timestamp repeated within one list keeps its last value.
        days[at(point, "Timestamp").dump()].first = at(point, "Sum").get<double>();
    }
    for (const auto& point : dsts) {
        days[at(point, "Timestamp").dump()].second = at(point, "Sum").get<double>();
    }
    // Starting at 0 makes two empty lists give 0. With 5 and 9 from the sources on two days and 3
    // from the destinations on the second, the result is 12.
    double best = 0.0;
    for (const auto& [day, sums] : days) {
        const double sum = sums.first + sums.second;
        if (sum > best)
            best = sum;
    }
    return best;
}

std::string getInstanceSize(const std::string& ngw_id, double bps) {
    const auto& table = Globals::GW_SIZING_TABLE;
    // Takes the first entry that covers `bps`, which is the smallest only while the table is in
    // ascending order; back() below relies on the same order. With entries of 1000 and 5000, 1000
    // picks the first, 1001 the second, and 6000 the second after the alert.
    const auto covering =
        std::find_if(table.begin(), table.end(),
                     [bps](const core::SizingEntry& entry) { return entry.second >= bps; });
    std::string size;
    if (covering != table.end()) {
        size = covering->first;
    } else {
        if (table.empty())
            throw IndexError("list index out of range");
        const auto& largest = table.back();
        log().info("  **Alert** " + ngw_id + " maximum bps " + float_repr(bps) +
                   " exceeds largest VM " + largest.first + " guaranteed throughput " +
                   format_fixed(largest.second, 2));
        size = largest.first;
    }
    log().info("  use " + size + " for " + ngw_id + " with " + float_repr(bps) + " bps");
    return size;
}

std::vector<double> find_largest_n_bps(std::vector<double>& bps_list, std::int64_t n) {
    if (n < 0)
        throw ValueError("n must not be negative: " + std::to_string(n));
    // Zero means no selection: the whole list comes back unsorted, not an empty one.
    if (n == 0)
        return bps_list;
    std::sort(bps_list.begin(), bps_list.end(), std::greater<>());
    // Caps `n` at the list's length, so fewer values than asked for may come back.
    const size_t taken = std::min<size_t>(static_cast<size_t>(n), bps_list.size());
    return {bps_list.begin(), bps_list.begin() + static_cast<std::ptrdiff_t>(taken)};
}

const NgwInfos& apply_failover_bps_rule(const NgwInfos& ngwInfos) {
    // A lone gateway has no other whose traffic it could take over.
    if (ngwInfos.size() < 2)
        return ngwInfos;
    log().info("- Add failover bps");
    std::vector<double> values;
    for (const auto& info : ngwInfos)
        values.push_back(bps_of(*info));
    // Works on a copy of the values, fixed before the loop changes the records; the sort does not
    // touch the order of `ngwInfos`.
    const std::vector<double> largest = find_largest_n_bps(values, 2);
    for (const auto& info : ngwInfos) {
        const double own = bps_of(*info);
        // The busiest record adds the second value, the others the first: 300, 200 and 100 become
        // 500, 500 and 400. On a tie for the busiest both values are equal, so the choice makes no
        // difference.
        info->bps = round2(own + (own == largest[0] ? largest[1] : largest[0]));
        log_bps(*info);
    }
    return ngwInfos;
}

const NgwInfos& apply_twenty_percent_bps_rule(const NgwInfos& ngwInfos) {
    log().info("- Apply 20% rule");
    for (const auto& info : ngwInfos) {
        info->bps = round2(bps_of(*info) * 1.2);
        log_bps(*info);
    }
    return ngwInfos;
}

// Uses the list in the order given. With m = 2 and 10, 20, 30, 40, 50, the remaining three give a
// count of ceil(3 / 2) = 2, so 50 + 40 = 90 is added and the first two become 100 and 110.
const NgwInfos& apply_two_spoke_bps_rule(const NgwInfos& ngwInfos, std::int64_t m) {
    if (m == 0)
        throw ZeroDivisionError("division by zero");
    if (m < 0)
        throw ValueError("m must be at least 1: " + std::to_string(m));
    std::vector<double> remaining;
    for (size_t i = static_cast<size_t>(m); i < ngwInfos.size(); ++i)
        remaining.push_back(bps_of(*ngwInfos[i]));
    const auto count = static_cast<std::int64_t>(
        std::ceil(static_cast<double>(remaining.size()) / static_cast<double>(m)));
    double sum = 0;
    for (double value : find_largest_n_bps(remaining, count))
        sum += value;
    for (std::int64_t i = 0; i < m; ++i) {
        // With fewer than `m` records nothing remains to add, so those reached before the throw
        // keep their amount.
        if (static_cast<size_t>(i) >= ngwInfos.size())
            throw IndexError("list index out of range");
        ngwInfos[i]->bps = bps_of(*ngwInfos[i]) + sum;
    }
    return ngwInfos;
}

// Adds up `bps` as it stands, which in execute() already includes both rules: two records at 180
// are sized for 360. The first record there is the one with the least traffic.
void add_initial_size_to_primary_gateway(const NgwInfos& ngwInfos) {
    double total = 0.0;
    for (const auto& info : ngwInfos)
        total += bps_of(*info);
    log().info("- Assign initial instance size for Primary spoke");
    // front() needs a non-empty list; execute() skips the call when there are no records.
    if (ngwInfos.empty())
        throw IndexError("list index out of range");
    ngwInfos.front()->initial_gw_sizing = getInstanceSize(id_of(*ngwInfos.front()), total);
}

}  // namespace gatewarden::lib::gw_sizing
