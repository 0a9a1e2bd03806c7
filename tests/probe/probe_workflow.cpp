/*
 * Sends each action of the workflow into one function that logs it, records the run-wide settings
 * as they stand at that moment, and then misbehaves if the environment asks for it. One shared
 * instance is registered under several module paths, so the ids lead to the same recording. The
 * record is written before the misbehaviour, so an action told to fail still leaves its line.
 */
#include "probe_workflow.hpp"

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include "base/errors.hpp"
#include "base/logging.hpp"
#include "base/pytext.hpp"
#include "core/Globals.hpp"

namespace gatewarden::probe {

namespace {

constexpr const char* kModule = "gatewarden.commands.probe";

// What GW_PROBE_ON asks of `action`: "error", "raise", "exit" or nothing.
std::string behaviour_for(const std::string& action) {
    const char* spec = std::getenv("GW_PROBE_ON");
    std::istringstream items(spec == nullptr ? "" : spec);
    std::string item;
    while (std::getline(items, item, ',')) {
        // The "=" belongs to the match, so an action does not match a longer name. With
        // "execute=raise,revert=exit" and action "revert", the first item is passed over and the
        // second yields "exit". The first match wins, and spaces are not trimmed.
        if (item.starts_with(action + "=")) {
            return item.substr(action.size() + 1);
        }
    }
    return "";
}

void record(const std::string& action, const Json& config) {
    const char* path = std::getenv("GW_PROBE_RECORD");
    if (path == nullptr) {
        return;
    }
    Json table = Json::array();
    for (const auto& entry : core::Globals::GW_SIZING_TABLE) {
        table.push_back(Json::array({entry.first, entry.second}));
    }
    const Json line = {{"action", action},
                       {"dry_run", core::Globals::dry_run},
                       {"cmdcnt", core::Globals::cmdcnt},
                       {"GW_SIZING_TABLE", table},
                       {"config", config}};
    // The temporary stream closes at the end of this statement, so the line is written out before
    // act() can throw.
    std::ofstream(path, std::ios::app) << dumps(line) << '\n';
}

}  // namespace

void Manager::act(const std::string& action, const Json& config) {
    logger(kModule).info("probe " + action);
    record(action, config);
    const std::string behaviour = behaviour_for(action);
    if (behaviour == "error") {
        logger(kModule).error("**Error** probe " + action);
    } else if (behaviour == "raise") {
        throw ValueError("probe " + action + " failed");
    } else if (behaviour == "exit") {
        throw SystemExit{1};
    }
}

void register_probe() {
    const auto probe = std::make_shared<Manager>();
    commands::BaseFlowHandler::register_workflow(kModule, probe);
    for (const auto& id : core::Globals::VPC_MIGRATION_ModeIds) {
        commands::BaseFlowHandler::register_workflow("gatewarden.commands." + id, probe);
    }
}

}  // namespace gatewarden::probe
