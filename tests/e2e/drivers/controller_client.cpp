// Exposes the controller client to the end-to-end tests, over real HTTPS.
//
//   controller_client login ADDRESS USER       getCid; password from
//                                              GW_TEST_CONTROLLER_PASSWORD
//                                              (none when it is not set)
//   controller_client account CONFIG.yaml      as a workflow's set-up does:
//                                              transport settings from the
//                                              configuration, getCid with the
//                                              password from the variable it
//                                              names, CreateCorvaneAccount
//
// Options: --dry-run (Globals::dry_run), --result FILE (a JSON document:
// "version", "cid", "sleeps" in milliseconds, or "error": {"type", "text"}).
// Waits between retries go through a fake clock and take no time.
//
// Logging is configured as on the configuration road (log lines on standard
// error, message only; an ERROR record sets the exit status to 40); the
// request trace goes to standard output. The exit status is the run's: the
// status of RunExitStatus after a normal end, the SystemExit status, or 1
// after an uncaught error.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/errors.hpp"
#include "base/logging.hpp"
#include "base/yaml.hpp"
#include "core/ConfigShaper.hpp"
#include "core/Globals.hpp"
#include "core/RunExitStatus.hpp"
#include "core/logsetup.hpp"
#include "driver_support.hpp"
#include "lib/corvane_backend.hpp"
#include "lib/cvn_account.hpp"

using namespace gatewarden;
namespace cb = gatewarden::lib::corvane_backend;

namespace {

// A variable's value; nothing when it is not set.
std::optional<std::string> env_text(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return value ? std::optional<std::string>(value) : std::nullopt;
}

void configure_logging() {
    Json& config = core::logsetup::logging_config();
    config["handlers"]["logConsoleHandler"]["filename"] =
        (std::filesystem::temp_directory_path() / "gatewarden-controller-client.log").string();
    logging::dictConfig(config);
}

Json login(const std::string& address, const std::string& user) {
    const auto [version, cid] = cb::getCid(address, user, env_text("GW_TEST_CONTROLLER_PASSWORD"));
    return Json{{"version", version}, {"cid", cid}};
}

Json account(const std::string& config_file) {
    const Json config = yaml::load_file(config_file);
    cb::configure(config);
    const core::ConfigShaper ca(config);
    const std::string address = config_text(ca.attr("controller_ip"));
    const auto [version, cid] =
        cb::getCid(address, config_text(ca.attr("controller_user")),
                   env_text(config_text(ca.attr("controller_password_env"))));
    core::Globals::CID = cid;
    core::Globals::controller_ip = address;
    lib::cvn_account::CreateCorvaneAccount(ca).execute();
    return Json{{"version", version}};
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args;
    std::optional<std::string> result_file;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--dry-run") {
            core::Globals::dry_run = true;
        } else if (arg == "--result" && i + 1 < argc) {
            result_file = argv[++i];
        } else {
            args.push_back(arg);
        }
    }
    const bool usable =
        (args.size() == 3 && args[0] == "login") || (args.size() == 2 && args[0] == "account");
    if (!usable) {
        std::cerr << "usage: controller_client [--dry-run] [--result FILE] login ADDRESS USER | "
                     "account CONFIG\n";
        return 2;
    }

    core::RunExitStatus status;
    configure_logging();
    clock::FakeClock fake_clock;
    Json result = Json::object();
    int exit_status = 0;
    try {
        result = args[0] == "login" ? login(args[1], args[2]) : account(args[1]);
        exit_status = status.getStatus();
    } catch (const SystemExit& exit) {
        exit_status = exit.status;
    } catch (const std::exception& error) {
        print_exception(error);
        result["error"] = driver::errorRecord(error);
        exit_status = 1;
    }
    result["sleeps"] = driver::sleepsOf(fake_clock);
    logging::shutdown();
    if (result_file)
        std::ofstream(*result_file) << result.dump();
    return exit_status;
}
