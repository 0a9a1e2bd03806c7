// The reply parser on a large listing: DescribeRouteTables of `tables` tables
// of 20 routes each, in the form moto and EC2 write it. Run under
// `valgrind --tool=callgrind` for instruction counts per byte of reply.
#include <benchmark/benchmark.h>

#include <string>

#include "aws/model.hpp"
#include "aws/protocol.hpp"

using namespace gatewarden;

namespace {

std::string route_tables_reply(int tables) {
    std::string body =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DescribeRouteTablesResponse "
        "xmlns=\"http://ec2.amazonaws.com/doc/2016-11-15/\"><requestId>r-1</requestId>"
        "<routeTableSet>";
    for (int t = 0; t < tables; ++t) {
        // The offset keeps the number at nine digits, from "rtb-100000000" upwards, so ids are
        // unique and equally long whatever the table count.
        const std::string id = "rtb-" + std::to_string(100000000 + t);
        body += "<item><routeTableId>" + id +
                "</routeTableId><vpcId>vpc-12345678</vpcId>"
                "<ownerId>123456789012</ownerId><associationSet><item>"
                "<routeTableAssociationId>rtbassoc-" +
                std::to_string(t) + "</routeTableAssociationId><routeTableId>" + id +
                "</routeTableId><subnetId>subnet-" + std::to_string(t) +
                "</subnetId><main>false</main><associationState><state>associated</state>"
                "</associationState></item></associationSet><propagatingVgwSet/><routeSet>";
        // The local route names a gatewayId where the others name a natGatewayId, so the parser
        // meets both item shapes; with the 19 below it makes up the 20 routes.
        body +=
            "<item><destinationCidrBlock>10.0.0.0/16</destinationCidrBlock>"
            "<gatewayId>local</gatewayId><state>active</state><origin>CreateRouteTable"
            "</origin></item>";
        for (int r = 0; r < 19; ++r) {
            body += "<item><destinationCidrBlock>192.168." + std::to_string(r) +
                    ".0/24</destinationCidrBlock><natGatewayId>nat-0123456789abcdef" +
                    std::to_string(r % 6) +
                    "</natGatewayId><state>active</state><origin>CreateRoute</origin></item>";
        }
        body += "</routeSet><tagSet><item><key>Name</key><value>table " + std::to_string(t) +
                "</value></item></tagSet></item>";
    }
    return body + "</routeTableSet></DescribeRouteTablesResponse>";
}

void BM_DescribeRouteTables(benchmark::State& state) {
    const auto& model = aws::ServiceModel::get("ec2");
    const Json& op = model.operation("DescribeRouteTables");
    // Built once ahead of the timed loop, so the string building is not part of the measured time.
    const std::string body = route_tables_reply(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        // Keeps the compiler from dropping a parse whose result nobody reads.
        benchmark::DoNotOptimize(aws::parse_reply(model, op, body));
    }
    // Total bytes are iterations times the size of one body, from which the library reports a
    // throughput that can be compared between the two sizes.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}
// The arguments are table counts, so the runs parse 2000 and 20000 routes; time growing far beyond
// tenfold would point to non-linear cost.
BENCHMARK(BM_DescribeRouteTables)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
