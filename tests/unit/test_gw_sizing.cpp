// Gateway sizing: number forms, the sizing rules' worked examples, the size
// lookup, the CloudWatch measurement and the sizing command as a whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "base/clock.hpp"
#include "base/errors.hpp"
#include "core/Globals.hpp"
#include "lib/gw_sizing.hpp"
#include "support/fake_aws.hpp"
#include "test_controller_support.hpp"

namespace gatewarden {
namespace {

namespace gs = lib::gw_sizing;
using core::Globals;
using lib::ngw::NgwInfo;
using lib::ngw::NgwInfos;
using testing::FakeServiceClient;
using testing::LogLine;

// Expected line at INFO level under the sizing logger. Comparing whole LogLine values checks level
// and logger name along with the text.
LogLine info(const std::string& text) {
    return {logging::INFO, gs::kLoggerName, text};
}

Json natGateway(const std::string& id, const std::string& subnet,
                const Json& extra = Json::object()) {
    // Three default keys come first and extra is merged last, so a test can add keys such as bps
    // or gw_sizing and can also replace a default.
    Json ngw = {{"NatGatewayId", id},
                {"SubnetId", subnet},
                {"NatGatewayAddresses", Json::array({{{"PublicIp", "198.51.100.1"}}})}};
    ngw.update(extra);
    return ngw;
}

// Ids count from 1 in list order: {100.0, 300.0} gives nat-1 with 100 and nat-2 with 300, which is
// why the expected log lines can name the gateways. The records share one subnet.
NgwInfos records(const std::vector<double>& bps) {
    NgwInfos out;
    for (size_t i = 0; i < bps.size(); ++i) {
        out.push_back(std::make_shared<NgwInfo>(
            natGateway("nat-" + std::to_string(i + 1), "subnet-1", {{"bps", bps[i]}})));
    }
    return out;
}

std::vector<double> bpsOf(const NgwInfos& infos) {
    std::vector<double> out;
    for (const auto& info : infos)
        out.push_back(info->bps.get<double>());
    return out;
}

// The rules and the size lookup read the global size table, so it is set afresh before a test and
// reset afterwards; a test may then replace the table or set dry_run without affecting the next
// one. The log capture is a member, so it covers the test body as well.
class SizingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Globals::reset();
        Globals::GW_SIZING_TABLE = {{"small", 100.0}, {"medium", 250.0}, {"large", 1000.0}};
    }
    void TearDown() override { Globals::reset(); }
    testing::PackageLogCapture logs_;
};

// --- rules -------------------------------------------------------------------------

TEST_F(SizingTest, FailoverRuleWorkedExamples) {
    struct Case {
        std::vector<double> before, after;
    };
    // A gateway must be able to carry the largest of the others on top of its own traffic. For
    // 100, 200, 300 that is 100+300=400, 200+300=500 and 300+200=500: the busiest one adds the
    // second busiest, not itself. With two gateways both end at the same sum, and a lone gateway
    // has nothing to take over.
    const std::vector<Case> cases = {
        {{}, {}},
        {{70.0}, {70.0}},
        {{100.0, 300.0}, {400.0, 400.0}},
        {{100.0, 200.0, 300.0}, {400.0, 500.0, 500.0}},
        {{300.0, 300.0, 100.0}, {600.0, 600.0, 400.0}},
        {{0.1, 0.2}, {0.3, 0.3}},    // 0.30000000000000004 rounded to two decimals
        {{1.005, 0.0}, {1.0, 1.0}},  // 1.005 lies just below: rounds down
    };
    for (const auto& c : cases) {
        logs_.clear();
        const NgwInfos infos = records(c.before);
        // The address comparison shows that the rule returns the list it was given, not a copy;
        // the raised bps values are written into the shared records.
        EXPECT_EQ(&gs::apply_failover_bps_rule(infos), &infos);
        EXPECT_EQ(bpsOf(infos), c.after);
        if (c.before.size() < 2) {
            EXPECT_TRUE(logs_.lines().empty());
        } else {
            // One heading plus one line per gateway. With fewer than two gateways the rule logs
            // nothing, not even the heading.
            ASSERT_EQ(logs_.lines().size(), c.before.size() + 1);
            EXPECT_EQ(logs_.lines()[0], info("- Add failover bps"));
        }
    }
    logs_.clear();
    gs::apply_failover_bps_rule(records({100.0, 200.0, 300.0}));
    EXPECT_EQ(logs_.lines(),
              (std::vector<LogLine>{info("- Add failover bps"), info("  nat-1 maximum bps 400.0"),
                                    info("  nat-2 maximum bps 500.0"),
                                    info("  nat-3 maximum bps 500.0")}));
}

TEST_F(SizingTest, TwentyPercentRuleRoundsToTwoDecimalsHalfEven) {
    // 148.15 * 1.2 is 177.78, and 333.33 * 1.2 is 399.996, which rounds to 400.0. The 1e16 case
    // checks that rounding to two decimals leaves very large values intact.
    const std::vector<std::pair<double, double>> cases = {
        {100.0, 120.0}, {148.15, 177.78}, {333.33, 400.0}, {0.0, 0.0}, {1e16, 1.2e16},
    };
    for (const auto& [before, after] : cases) {
        const NgwInfos infos = records({before});
        gs::apply_twenty_percent_bps_rule(infos);
        EXPECT_EQ(bpsOf(infos), std::vector<double>{after}) << before;
    }
    logs_.clear();
    gs::apply_twenty_percent_bps_rule(records({148.15, 1e16}));
    // The log shows the raised value, and 1.2e16 appears in exponent form instead of as a row of
    // zeros.
    EXPECT_EQ(logs_.lines(),
              (std::vector<LogLine>{info("- Apply 20% rule"), info("  nat-1 maximum bps 177.78"),
                                    info("  nat-2 maximum bps 1.2e+16")}));
    logs_.clear();
    // Unlike the failover rule, this one logs its heading even for an empty list.
    gs::apply_twenty_percent_bps_rule({});
    EXPECT_EQ(logs_.lines(), std::vector<LogLine>{info("- Apply 20% rule")});
}

TEST_F(SizingTest, FindLargestNBps) {
    struct Case {
        std::vector<double> given;
        std::int64_t n;
        std::vector<double> answer, left;
    };
    // For a positive n the given list is itself sorted in descending order and its first n values
    // are the answer: 1, 3, 2 with n = 2 leaves 3, 2, 1 and returns 3, 2. An n beyond the length
    // returns the whole sorted list. With n = 0 the list is not sorted and comes back whole, not
    // empty.
    const std::vector<Case> cases = {
        {{1.0, 3.0, 2.0}, 2, {3.0, 2.0}, {3.0, 2.0, 1.0}},
        {{1.0, 3.0, 2.0}, 0, {1.0, 3.0, 2.0}, {1.0, 3.0, 2.0}},
        {{1.0, 3.0, 2.0}, 5, {3.0, 2.0, 1.0}, {3.0, 2.0, 1.0}},
        {{5.0, 5.0}, 2, {5.0, 5.0}, {5.0, 5.0}},
        {{}, 2, {}, {}},
    };
    // Taken by value because the function reorders the list passed to it, while the table of cases
    // is const.
    for (auto c : cases) {
        EXPECT_EQ(gs::find_largest_n_bps(c.given, c.n), c.answer);
        EXPECT_EQ(c.given, c.left);
    }
    std::vector<double> values = {1.0};
    // A negative count is refused with ValueError and is not treated like 0.
    EXPECT_THROW(gs::find_largest_n_bps(values, -1), ValueError);
}

TEST_F(SizingTest, TwoSpokeRule) {
    struct Case {
        std::vector<double> before;
        std::int64_t m;
        std::vector<double> after;
    };
    // The gateways after the first m are shared out over those m, so a spoke may have to carry the
    // remaining count divided by m, rounded up. In the first case three remain over two spokes, so
    // the two largest, 50+40=90, are added to 10 and 20. The gateways that remain keep their own
    // values, and with none remaining nothing changes.
    const std::vector<Case> cases = {
        {{10.0, 20.0, 30.0, 40.0, 50.0}, 2, {100.0, 110.0, 30.0, 40.0, 50.0}},
        {{10.0, 20.0}, 2, {10.0, 20.0}},
        {{10.0, 20.0, 30.0}, 1, {60.0, 20.0, 30.0}},  // two remaining over one spoke: both
        {{0.1, 0.2, 0.1, 0.2}, 2, {0.1 + 0.2, 0.2 + 0.2, 0.1, 0.2}},  // no rounding
    };
    for (const auto& c : cases) {
        const NgwInfos infos = records(c.before);
        gs::apply_two_spoke_bps_rule(infos, c.m);
        // Exact comparison is intended: this rule keeps the full double, so the last case expects
        // 0.1 + 0.2 as computed and not 0.3.
        EXPECT_EQ(bpsOf(infos), c.after);
    }
    EXPECT_TRUE(logs_.lines().empty());
    // A single record is too short a list for the default number of spokes. The check after the
    // throw shows that the record's bps was not altered on the way.
    const NgwInfos one = records({10.0});
    EXPECT_THROW(gs::apply_two_spoke_bps_rule(one), IndexError);
    EXPECT_EQ(bpsOf(one), std::vector<double>{10.0});
    // With m = 0 the remaining gateways would be divided over no spokes, which surfaces as an
    // exception.
    EXPECT_THROW(gs::apply_two_spoke_bps_rule(records({1.0, 2.0, 3.0}), 0), gs::ZeroDivisionError);
}

// --- size lookup -----------------------------------------------------------------------

TEST_F(SizingTest, InstanceSizeLookup) {
    struct Case {
        double bps;
        std::string size;
        std::vector<std::string> lines;
    };
    // A size's throughput is an inclusive limit: 100.0 still fits small, while 100.01 moves on to
    // medium. Traffic above the last size does not fail; it gets the largest size, with an alert
    // logged before the usual line.
    const std::vector<Case> cases = {
        {0.0, "small", {"  use small for nat-9 with 0.0 bps"}},
        {100.0, "small", {"  use small for nat-9 with 100.0 bps"}},
        {100.01, "medium", {"  use medium for nat-9 with 100.01 bps"}},
        {1000.0, "large", {"  use large for nat-9 with 1000.0 bps"}},
        {1000.5,
         "large",
         {"  **Alert** nat-9 maximum bps 1000.5 exceeds largest VM large guaranteed throughput "
          "1000.00",
          "  use large for nat-9 with 1000.5 bps"}},
        {2.5e16,
         "large",
         {"  **Alert** nat-9 maximum bps 2.5e+16 exceeds largest VM large guaranteed throughput "
          "1000.00",
          "  use large for nat-9 with 2.5e+16 bps"}},
    };
    for (const auto& c : cases) {
        logs_.clear();
        EXPECT_EQ(gs::getInstanceSize("nat-9", c.bps), c.size);
        EXPECT_EQ(logs_.messages(), c.lines);
    }

    // With a single size, both the smallest and an excessive demand end on it. The alert prints
    // the demand in full but the limit with two decimals, so 250.004 is reported against 250.00.
    Globals::GW_SIZING_TABLE = {{"only", 250.0}};
    EXPECT_EQ(gs::getInstanceSize("nat-9", 0.0), "only");
    logs_.clear();
    EXPECT_EQ(gs::getInstanceSize("nat-9", 250.004), "only");
    EXPECT_EQ(logs_.messages()[0],
              "  **Alert** nat-9 maximum bps 250.004 exceeds largest VM only guaranteed throughput "
              "250.00");

    // There is no size to fall back on in an empty table, so the lookup throws, and it does so
    // before logging anything.
    Globals::GW_SIZING_TABLE = {};
    logs_.clear();
    EXPECT_THROW(gs::getInstanceSize("nat-9", 1.0), IndexError);
    EXPECT_TRUE(logs_.lines().empty());
}

TEST_F(SizingTest, InitialSizeOfThePrimaryUsesTheUnroundedSum) {
    // The limit of 0.3 is chosen so that rounding would change the answer: a sum rounded to 0.3
    // would fit tiny, while the raw sum of 0.1 and 0.2 does not and needs small.
    Globals::GW_SIZING_TABLE = {{"tiny", 0.3}, {"small", 100.0}};
    const NgwInfos infos = records({0.1, 0.2});
    infos[1]->gw_sizing = "kept";
    gs::add_initial_size_to_primary_gateway(infos);
    EXPECT_EQ(infos[0]->initial_gw_sizing, "small");  // 0.30000000000000004 > 0.3
    // The sum of all gateways is assigned to the first record alone. The others keep a null
    // initial size, and an existing gw_sizing is left as it was.
    EXPECT_EQ(infos[1]->initial_gw_sizing, nullptr);
    EXPECT_EQ(infos[1]->gw_sizing, "kept");
    EXPECT_EQ(logs_.messages(),
              (std::vector<std::string>{"- Assign initial instance size for Primary spoke",
                                        "  use small for nat-1 with 0.30000000000000004 bps"}));
    logs_.clear();
    // The heading is logged before the first record is looked up, so an empty list leaves that
    // line behind and then throws. A caller has to skip this step when there are no gateways.
    EXPECT_THROW(gs::add_initial_size_to_primary_gateway({}), IndexError);
    EXPECT_EQ(logs_.messages(),
              std::vector<std::string>{"- Assign initial instance size for Primary spoke"});
}

// --- measurement --------------------------------------------------------------------------

// One datapoint per listed day ("2024-01-DD"), in the order given.
Json datapoints(const std::vector<std::pair<int, double>>& days) {
    Json out = Json::array();
    for (const auto& [day, sum] : days) {
        char stamp[40];
        // The stamp is the key by which days are matched across the two metrics, so the same day
        // number must produce the same text in both lists.
        std::snprintf(stamp, sizeof stamp, "2024-01-%02d 00:00:00+00:00", day);
        out.push_back({{"Timestamp", stamp}, {"Sum", sum}, {"Unit", "Bytes"}});
    }
    return out;
}

// Consecutive days from the 1st.
Json points(const std::vector<double>& sums) {
    // Position i becomes day i + 1, so two lists built here line up from the first day on.
    std::vector<std::pair<int, double>> days;
    for (size_t i = 0; i < sums.size(); ++i)
        days.emplace_back(static_cast<int>(i) + 1, sums[i]);
    return datapoints(days);
}

TEST_F(SizingTest, SumMetricPairsTheMetricsByDay) {
    using Days = std::vector<std::pair<int, double>>;
    struct Case {
        const char* name;
        Days srcs, dsts;
        double best;
    };
    // The result is the largest daily total of both metrics, not the sum of their separate peaks:
    // 5+1 and 1+5 on the same days give 6, not 10. In the case with a missing day, pairing by
    // position would give at most 100+1=101, whereas matching by day finds 200.
    const std::vector<Case> cases = {
        {"no datapoints", {}, {}, 0.0},
        {"one metric only: the other counts 0", {{1, 1.0}, {2, 2.0}}, {}, 2.0},
        {"all zero", {{1, 0.0}, {2, 0.0}}, {{1, 0.0}, {2, 0.0}}, 0.0},
        {"same days", {{1, 5.0}, {2, 1.0}}, {{1, 1.0}, {2, 5.0}}, 6.0},
        // A day missing from one metric shifts every later position: the
        // peak of day 3 (100 + 100) must not be paired with day 2's data.
        {"a day missing from one metric",
         {{1, 1.0}, {2, 1.0}, {3, 100.0}},
         {{1, 1.0}, {3, 100.0}, {4, 1.0}},
         200.0},
        {"listed in another order", {{3, 100.0}, {1, 1.0}}, {{1, 1.0}, {3, 0.5}}, 100.5},
        {"the busiest day is one metric's alone", {{1, 10.0}, {2, 1.0}}, {{2, 1.0}}, 10.0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(gs::sumMetric(datapoints(c.srcs), datapoints(c.dsts)), c.best) << c.name;
        // Swapping the arguments must not change the total, so a day found in just the second list
        // has to count as well.
        EXPECT_EQ(gs::sumMetric(datapoints(c.dsts), datapoints(c.srcs)), c.best) << c.name;
    }
    // A datapoint without Sum or without Timestamp is an error; it is not counted as zero traffic.
    EXPECT_THROW(
        gs::sumMetric(Json::array({{{"Timestamp", "t"}, {"Average", 1.0}}}), points({1.0})),
        KeyError);
    EXPECT_THROW(gs::sumMetric(Json::array({{{"Sum", 1.0}}}), points({1.0})), KeyError);
}

// CloudWatch answering each metric of each NAT gateway with fixed datapoints.
struct CloudWatch {
    // An id has to be registered here before it is measured: the lookup uses at(), which throws
    // for an unknown id, so a request for an unexpected gateway cannot pass unnoticed.
    std::map<std::string, std::pair<std::vector<double>, std::vector<double>>>
        sums;  // id → (from dest, from source)
    std::shared_ptr<FakeServiceClient> client = std::make_shared<FakeServiceClient>();
    CloudWatch() {
        // The handler captures this, so it reads the sums at call time and entries may be added
        // after construction. A copy of the struct would share the client, whose handler would
        // still read the sums of the first object.
        client->on("GetMetricStatistics", [this](const Json& params) {
            const std::string id = params["Dimensions"][0]["Value"];
            const auto& pair = sums.at(id);
            // Any other metric name is answered with the source sums, so the names requested are
            // checked separately by the test of the request parameters.
            const bool from_destination = params["MetricName"] == "BytesInFromDestination";
            return Json{{"Label", params["MetricName"]},
                        {"Datapoints", points(from_destination ? pair.first : pair.second)}};
        });
    }
};

TEST_F(SizingTest, GetMetricAsksForBothMetricsAndRoundsTheRate) {
    struct Case {
        double peak;
        double rate;
        std::string shown;
    };
    // rate = 8 * peak / 86400
    const std::vector<Case> cases = {
        {1350.0, 0.12, "0.12"},   // 0.125: tie to even
        {4050.0, 0.38, "0.38"},   // 0.375: tie to even
        {28890.0, 2.67, "2.67"},  // 2.675 lies just below
        {0.0, 0.0, "0.0"},       {1080000.0, 100.0, "100.0"},
    };
    for (const auto& c : cases) {
        CloudWatch cw;
        // With a single day of traffic and a zero for the other metric, the peak day is exactly
        // c.peak. For 1080000 bytes the rate is 8 * 1080000 / 86400 = 100.0 bits per second.
        cw.sums["nat-1"] = {{c.peak}, {0.0}};
        logs_.clear();
        // 1700000000 seconds after the epoch is 2023-11-14T22:13:20Z, and 360 days earlier is
        // 2022-11-19T22:13:20Z. The fixed clock makes the expected request times below exact.
        clock::FakeClock fake(clock::TimePoint{std::chrono::seconds{1700000000}});
        const auto end = clock::now();
        const auto start = end - std::chrono::hours(24 * 360);
        EXPECT_EQ(gs::get_metric(*cw.client, start, end, 1, "nat-1"), c.rate);
        EXPECT_EQ(logs_.messages(), std::vector<std::string>{"  nat-1 maximum bps " + c.shown +
                                                             " in last 12 months"});
        const auto calls = cw.client->calls("GetMetricStatistics");
        ASSERT_EQ(calls.size(), 2u);
        // The period argument of 1 is a number of days and reaches the request as 86400 seconds,
        // giving one datapoint per day. The destination metric is asked for first, then the source
        // metric.
        EXPECT_EQ(
            calls[0].params,
            (Json{{"Namespace", "AWS/NATGateway"},
                  {"MetricName", "BytesInFromDestination"},
                  {"Dimensions", Json::array({{{"Name", "NatGatewayId"}, {"Value", "nat-1"}}})},
                  {"StartTime", "2022-11-19T22:13:20Z"},
                  {"EndTime", "2023-11-14T22:13:20Z"},
                  {"Period", 86400},
                  {"Statistics", Json::array({"Sum"})}}));
        EXPECT_EQ(calls[1].params["MetricName"], "BytesInFromSource");
    }
}

TEST_F(SizingTest, ACloudWatchErrorIsLoggedAndEndsTheRun) {
    CloudWatch cw;
    cw.client->fail("GetMetricStatistics", "AccessDenied", "not allowed", 403);
    ::testing::internal::CaptureStderr();
    // Stays empty when no SystemExit is thrown, so the comparison with 1 fails in that case as
    // well.
    std::optional<int> status;
    try {
        gs::get_metric(*cw.client, clock::now(), clock::now(), 1, "nat-1");
    } catch (const SystemExit& exit) {
        status = exit.status;
    }
    // Reading the captured text also ends the capture, so it has to happen before the checks that
    // may report failures on standard error.
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 1);
    const std::string message =
        "An error occurred (AccessDenied) when calling the GetMetricStatistics operation: not "
        "allowed";
    EXPECT_EQ(logs_.lines(),
              (std::vector<LogLine>{LogLine{logging::ERROR, gs::kLoggerName, message}}));
    EXPECT_NE(printed.find(message), std::string::npos) << printed;

    // A reply lacking the Datapoints key is an error, unlike an empty list of datapoints, which
    // counts as 0 traffic.
    CloudWatch no_datapoints;
    no_datapoints.client->reply("GetMetricStatistics", Json{{"Label", "x"}});
    EXPECT_THROW(gs::get_metric(*no_datapoints.client, clock::now(), clock::now(), 1, "nat-1"),
                 KeyError);
}

// --- the command --------------------------------------------------------------------------

struct Vpc {
    // Inputs for one run of the sizing command: a client that describes subnets, the CloudWatch
    // answers and the NAT gateway list. They are filled through add() before the command is built
    // from them.
    std::shared_ptr<FakeServiceClient> ec2 = std::make_shared<FakeServiceClient>();
    CloudWatch cw;
    Json ngws = Json::array();
    Vpc() {
        ec2->on("DescribeSubnets", [](const Json& params) {
            Json subnets = Json::array();
            for (const auto& id : params["SubnetIds"]) {
                subnets.push_back(
                    {{"SubnetId", id},
                     {"CidrBlock", "10.0." + id.get<std::string>().substr(7) + ".0/24"},
                     {"AvailabilityZone", "us-east-1a"}});
            }
            return Json{{"Subnets", subnets}};
        });
    }
    // A NAT gateway whose busiest day moved `peak_bps` bits per second.
    void add(const std::string& id, const std::string& subnet, double peak_bps,
             const Json& extra = Json::object()) {
        ngws.push_back(natGateway(id, subnet, extra));
        // Inverse of the rate formula: 100 bits per second become 100 * 86400 / 8 = 1080000 bytes
        // on the busiest day, which the measurement turns back into 100. The second day is zero,
        // so the first is the peak.
        cw.sums[id] = {{peak_bps * 86400 / 8, 0.0}, {0.0, 0.0}};
    }
};

std::vector<std::string> ids(const NgwInfos& infos) {
    std::vector<std::string> out;
    for (const auto& info : infos)
        out.push_back(info->ngw_id.get<std::string>());
    return out;
}

// Returns Json and not strings because a gateway that was not sized holds null.
std::vector<Json> sizes(const NgwInfos& infos) {
    std::vector<Json> out;
    for (const auto& info : infos)
        out.push_back(info->gw_sizing);
    return out;
}

TEST_F(SizingTest, TheCommandOrdersByRaisedTrafficAndSizesTheFirstNumOfSpoke) {
    // These limits separate the raised values: 480 needs medium and 600 needs large. Sizing from
    // the measured 100, 200 and 300 would give small for all three.
    Globals::GW_SIZING_TABLE = {{"small", 400.0}, {"medium", 500.0}, {"large", 1000.0}};
    struct Case {
        std::optional<std::int64_t> num_of_spoke;
        std::vector<Json> sizes;
    };
    // Measured 100, 300, 200 (nat-c before nat-b: subnets group) → failover
    // 400, 500, 500 → 20% 480, 600, 600.
    const std::vector<Case> cases = {
        {std::nullopt, {"medium", "large", "large"}},
        {0, {nullptr, nullptr, "preset"}},
        {1, {"medium", nullptr, "preset"}},
        {2, {"medium", "large", "preset"}},
        {3, {"medium", "large", "large"}},
        {50, {"medium", "large", "large"}},
    };
    for (const auto& c : cases) {
        Vpc vpc;
        // The bps of 99999 in the input must be overwritten by the measurement; if it survived,
        // nat-a would no longer come first.
        vpc.add("nat-a", "subnet-1", 100.0, {{"bps", 99999.0}});
        vpc.add("nat-b", "subnet-2", 300.0, {{"gw_sizing", "preset"}});
        vpc.add("nat-c", "subnet-1", 200.0);
        gs::DetermineGwSizeCmd cmd(vpc.ec2, vpc.cw.client, c.num_of_spoke, vpc.ngws);
        // There is no result until execute() has run. execute() itself returns null, so the
        // records have to be fetched through getNgwInfo().
        EXPECT_FALSE(cmd.getNgwInfo());
        EXPECT_EQ(cmd.execute(), nullptr);
        const NgwInfos& result = *cmd.getNgwInfo();
        EXPECT_EQ(ids(result), (std::vector<std::string>{"nat-a", "nat-c", "nat-b"}));
        EXPECT_EQ(bpsOf(result), (std::vector<double>{480.0, 600.0, 600.0}));
        EXPECT_EQ(sizes(result), c.sizes) << (c.num_of_spoke ? *c.num_of_spoke : -1);
        // The initial size covers the sum of all raised values, 480+600+600=1680, and is set on
        // the first record even when num_of_spoke is 0.
        EXPECT_EQ(result[0]->initial_gw_sizing, "large");  // 1680 exceeds the table
        EXPECT_EQ(result[1]->initial_gw_sizing, nullptr);
        EXPECT_EQ(result[0]->subnet_cidr, "10.0.1.0/24");
    }
}

// A gateway that took over the routes of others (a zone merged onto it)
// carries their traffic: its measure is the sum of its own and their peaks.
TEST_F(SizingTest, AGatewayThatTookOverOthersIsMeasuredWithTheirPeaks) {
    struct Case {
        const char* name;
        gs::MergedTraffic merged;
        std::vector<double> bps;
    };
    // The merged peaks are added to the gateway's own: 72+900=972, and 972+50.5=1022.5 with the
    // second one. An entry for a gateway that is not in the records is ignored.
    const std::vector<Case> cases = {
        {"no merge", {}, {72.0, 100.0}},
        {"one merged into the first", {{"nat-1", {"nat-9"}}}, {972.0, 100.0}},
        {"two merged", {{"nat-1", {"nat-9", "nat-8"}}}, {1022.5, 100.0}},
        {"merged ids of a gateway not measured here", {{"nat-7", {"nat-9"}}}, {72.0, 100.0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CloudWatch cw;
        const auto peak = [](double bps) { return std::vector<double>{bps * 86400 / 8, 0.0}; };
        cw.sums["nat-1"] = {peak(72.0), {0.0}};
        cw.sums["nat-2"] = {peak(100.0), {0.0}};
        // The peak of nat-9 is in the source metric and that of nat-8 in the destination metric,
        // so both metrics of a merged gateway have to be read.
        cw.sums["nat-9"] = {{0.0}, peak(900.0)};
        cw.sums["nat-8"] = {peak(50.5), {0.0}};
        const NgwInfos infos = records({0.0, 0.0});
        logs_.clear();
        gs::init_bps(*cw.client, infos, c.merged);
        EXPECT_EQ(bpsOf(infos), c.bps);
        const auto calls = cw.client->calls("GetMetricStatistics");
        // Two requests are expected per gateway, merged ones included: two merged into nat-1 give
        // 2 * (2 + 2) = 8. Merges listed for nat-7 add none, since nat-7 is not measured.
        std::size_t others = 0;
        for (const auto& [id, merged] : c.merged) {
            if (id == "nat-1")
                others = merged.size();
        }
        EXPECT_EQ(calls.size(), 2 * (2 + others));
    }
    // The logs still hold the last case, where no merge applied to nat-2, so its plain measurement
    // is the final line and no merged total follows.
    EXPECT_EQ(logs_.messages().back(), "  nat-2 maximum bps 100.0 in last 12 months");
    logs_.clear();
    CloudWatch cw;
    cw.sums["nat-1"] = {{72.0 * 86400 / 8}, {0.0}};
    cw.sums["nat-9"] = {{900.0 * 86400 / 8}, {0.0}};
    gs::init_bps(*cw.client, records({0.0}), {{"nat-1", {"nat-9"}}});
    EXPECT_EQ(logs_.messages().back(), "  nat-1 maximum bps 972.0 with the traffic of ['nat-9']");
}

TEST_F(SizingTest, EqualTrafficKeepsTheOrderOfTheRecords) {
    // All three end at the same value, 100+100 for failover and then 240 after the 20% rule, so
    // the sort has to be stable to keep the incoming order.
    Vpc vpc;
    vpc.add("nat-x", "subnet-2", 100.0);
    vpc.add("nat-y", "subnet-1", 100.0);
    vpc.add("nat-z", "subnet-2", 100.0);
    gs::DetermineGwSizeCmd cmd(vpc.ec2, vpc.cw.client, std::nullopt, vpc.ngws);
    cmd.execute();
    // extract_ngw_infos groups by subnet: x, z (subnet-2), then y.
    EXPECT_EQ(ids(*cmd.getNgwInfo()), (std::vector<std::string>{"nat-x", "nat-z", "nat-y"}));
}

// The size table is shown as its file gives it: an integer stays one.
TEST_F(SizingTest, TheSizeTableIsShownAsTheFileGivesIt) {
    // The optional third member is the number as text and is logged unchanged. Without it the
    // double itself is formatted, so 2e9 appears as 2000000000.0.
    Globals::GW_SIZING_TABLE = {
        {"small", 5e8, "500000000"}, {"mid", 1.5e9, "1500000000.0"}, {"large", 2e9}};
    Vpc vpc;
    // No gateways are needed here, because the table is logged even when there is nothing to
    // measure.
    gs::DetermineGwSizeCmd(vpc.ec2, vpc.cw.client, 1, vpc.ngws).execute();
    const auto lines = logs_.messages();
    const auto header =
        std::find(lines.begin(), lines.end(), "- Gateway size and throughput table:");
    ASSERT_NE(header, lines.end());
    EXPECT_EQ(std::vector<std::string>(header + 1, header + 4),
              (std::vector<std::string>{"  small\t500000000", "  mid\t1500000000.0",
                                        "  large\t2000000000.0"}));
}

TEST_F(SizingTest, TheCommandLogsItsStepsInOrder) {
    Globals::GW_SIZING_TABLE = {{"small", 500.0}, {"large", 2000.0}};
    Vpc vpc;
    // 300 and 100 both become 400 after failover and 480 after the 20% rule. The initial size then
    // covers 480+480=960, which exceeds small's 500 and needs large.
    vpc.add("nat-a", "subnet-1", 300.0);
    vpc.add("nat-b", "subnet-2", 100.0);
    clock::FakeClock fake;
    // One spoke is requested, so a single line follows the size assignment heading although two
    // gateways were measured.
    gs::DetermineGwSizeCmd cmd(vpc.ec2, vpc.cw.client, 1, vpc.ngws);
    cmd.execute();
    const std::string rule(45, '-');
    EXPECT_EQ(logs_.messages(),
              (std::vector<std::string>{"",
                                        rule,
                                        "",
                                        "DetermineGwSizeCmd",
                                        "",
                                        rule,
                                        "",
                                        "- Gateway size and throughput table:",
                                        "  small\t500.0",
                                        "  large\t2000.0",
                                        "- Collect initial bps of NAT gateway(s)",
                                        "  nat-a maximum bps 300.0 in last 12 months",
                                        "  nat-b maximum bps 100.0 in last 12 months",
                                        "- Add failover bps",
                                        "  nat-a maximum bps 400.0",
                                        "  nat-b maximum bps 400.0",
                                        "- Apply 20% rule",
                                        "  nat-a maximum bps 480.0",
                                        "  nat-b maximum bps 480.0",
                                        "- Assign instance size",
                                        "  use small for nat-a with 480.0 bps",
                                        "- Assign initial instance size for Primary spoke",
                                        "  use large for nat-a with 960.0 bps"}));
    // Two requests per NAT gateway, in list order; one window start for all.
    const auto calls = vpc.cw.client->calls("GetMetricStatistics");
    // An assertion that stops the test, because the lines below index into the calls.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].params["Dimensions"][0]["Value"], "nat-a");
    EXPECT_EQ(calls[2].params["Dimensions"][0]["Value"], "nat-b");
    for (const auto& call : calls)
        EXPECT_EQ(call.params["StartTime"], calls[0].params["StartTime"]);
}

TEST_F(SizingTest, NoNatGatewaysGiveAnEmptyList) {
    Vpc vpc;
    gs::DetermineGwSizeCmd cmd(vpc.ec2, vpc.cw.client, 2, vpc.ngws);
    cmd.execute();
    // After a run the result is present but empty, which differs from the absent result before
    // execute(). It must be present before it is dereferenced below.
    ASSERT_TRUE(cmd.getNgwInfo());
    EXPECT_TRUE(cmd.getNgwInfo()->empty());
    EXPECT_TRUE(vpc.cw.client->calls("GetMetricStatistics").empty());
    // The step for the primary gateway would throw on an empty list, so the command has to leave
    // it out entirely.
    const auto lines = logs_.messages();
    EXPECT_EQ(
        std::count(lines.begin(), lines.end(), "- Assign initial instance size for Primary spoke"),
        0);
}

TEST_F(SizingTest, DryRunSizesLikeAnyOtherRun) {
    Globals::dry_run = true;
    Vpc vpc;
    vpc.add("nat-a", "subnet-1", 50.0);
    gs::DetermineGwSizeCmd cmd(vpc.ec2, vpc.cw.client, std::nullopt, vpc.ngws);
    cmd.execute();
    // Measuring just reads from CloudWatch, so a dry run still sends both requests. The lone
    // gateway gets no failover share: 50 * 1.2 = 60 fits small.
    EXPECT_EQ(vpc.cw.client->calls("GetMetricStatistics").size(), 2u);
    EXPECT_EQ((*cmd.getNgwInfo())[0]->gw_sizing, "small");
}

}  // namespace
}  // namespace gatewarden
