// Runs the gateway sizing command against real AWS endpoints (moto in the
// tests): one JSON request on standard input, one JSON answer on standard
// output.
//
//   request: {"region", "num_of_spoke" (null: all), "ngws": [NAT gateway
//             descriptions], "table": [[size, throughput], ...]}
//   answer:  {"ngwInfos": [{"ngw_id", "subnet_cidr", "az", "bps",
//             "gw_sizing", "initial_gw_sizing"}, ...]} in the command's order,
//            or {"error": {"type", "text"}}
//
// The log lines go to standard error, message only; an error of the
// CloudWatch requests ends the program with status 1, as in a run.
#include <iostream>
#include <optional>

#include "aws/session.hpp"
#include "base/errors.hpp"
#include "base/logging.hpp"
#include "core/Globals.hpp"
#include "driver_support.hpp"
#include "lib/gw_sizing.hpp"

using namespace gatewarden;

int main() {
    const Json request = Json::parse(driver::standardInput());
    driver::logToStandardError(logging::DEBUG);

    core::Globals::GW_SIZING_TABLE.clear();
    for (const auto& entry : at(request, "table")) {
        core::Globals::GW_SIZING_TABLE.push_back(
            {entry[0].get<std::string>(), entry[1].get<double>()});
    }
    const Json& spokes = at(request, "num_of_spoke");
    const std::optional<std::int64_t> num_of_spoke =
        spokes.is_null() ? std::nullopt : std::optional<std::int64_t>(spokes.get<std::int64_t>());

    Json answer;
    try {
        const aws::Session session;
        const std::string region = at(request, "region").get<std::string>();
        lib::gw_sizing::DetermineGwSizeCmd cmd(session.client("ec2", region),
                                               session.client("cloudwatch", region), num_of_spoke,
                                               at(request, "ngws"));
        cmd.execute();
        Json infos = Json::array();
        for (const auto& info : *cmd.getNgwInfo()) {
            infos.push_back({{"ngw_id", info->ngw_id},
                             {"subnet_cidr", info->subnet_cidr},
                             {"az", info->az},
                             {"bps", info->bps},
                             {"gw_sizing", info->gw_sizing},
                             {"initial_gw_sizing", info->initial_gw_sizing}});
        }
        answer = {{"ngwInfos", infos}};
    } catch (const SystemExit& exit) {
        logging::shutdown();
        return exit.status;
    } catch (const std::exception& error) {
        answer = {{"error", driver::errorRecord(error)}};
    }
    std::cout << answer.dump() << "\n";
    logging::shutdown();
    return 0;
}
