// Runs spoke gateway commands against a controller for the end-to-end tests.
//
//   spoke_driver --controller ADDRESS --cid SESSION --out FILE [--dry-run] < steps.json
//
// steps.json is a list of {"op": name, ...arguments}; each step's outcome is
// written to FILE as one JSON line: {"op", "result"} or {"op", "error":
// {"type", "message"}}. A failed step does not stop the later ones. Log lines
// go to standard error as "LEVEL logger message"; standard output carries the
// controller client's request trace.
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>

#include "base/errors.hpp"
#include "base/logging.hpp"
#include "base/value.hpp"
#include "commands/memento.hpp"
#include "core/Globals.hpp"
#include "driver_support.hpp"
#include "lib/corvane_backend.hpp"
#include "lib/ngw.hpp"
#include "lib/spoke.hpp"

using namespace gatewarden;
using namespace gatewarden::lib::spoke;
using gatewarden::core::Globals;

namespace {

// A key left out and a key set to null both reach optText as null, so a step can use either to
// leave an argument unset.
OptText text(const Json& step, const char* key) {
    return optText(get_or(step, key, nullptr));
}

// Absent and null both give nullopt. A value that is no number makes get throw, which the step
// loop in main records as that step's error.
std::optional<std::int64_t> number(const Json& step, const char* key) {
    const Json value = get_or(step, key, nullptr);
    if (is_none(value))
        return std::nullopt;
    return value.get<std::int64_t>();
}

// Keeps "no list" apart from "empty list": without ngwInfos, or with null, the result is nullopt,
// while [] gives an optional that holds an empty list.
std::optional<lib::ngw::NgwInfos> records(const Json& step) {
    const Json list = get_or(step, "ngwInfos", nullptr);
    if (is_none(list))
        return std::nullopt;
    lib::ngw::NgwInfos out;
    for (const auto& source : list)
        out.push_back(std::make_shared<lib::ngw::NgwInfo>(source));
    return out;
}

// The two keys are the ones memento.restore reads, so the result of one step can be passed back as
// the arguments of a later restore step.
Json stored(const commands::Memento& memento) {
    return Json{{"class", memento.className()}, {"attributes", memento.toDict()}};
}

// A command's memento as stored, or None when it gave none (nothing done).
Json storedOrNone(const std::shared_ptr<commands::Memento>& memento) {
    return memento ? stored(*memento) : Json(nullptr);
}

// The constructor's arguments sit in a nested "cmd" object because the HsSpokeCmd operations read
// names such as spoke_gw_name from the step itself. With {"cmd": {"spoke_gw_name": "a"},
// "spoke_gw_name": "b"}, the command is built for "a" and delete_ is called with "b".
HsSpokeCmd hsCmd(const Json& step) {
    const Json cmd = get_or(step, "cmd", Json::object());
    return HsSpokeCmd(text(cmd, "account_name"), text(cmd, "spoke_gw_name"),
                      text(cmd, "spoke_gw_size"), text(cmd, "vpc_id"), text(cmd, "region"),
                      get_or(cmd, "primary", true).get<bool>());
}

// Reads its arguments from the step's top level. Execute and undo steps each build a new command,
// so nothing held in the executing object reaches the undo; the undo step has to give the
// arguments again.
DeployHsSpokeGwCmd deployHsCmd(const Json& step) {
    return DeployHsSpokeGwCmd(text(step, "account_name"), text(step, "spoke_gw_name"),
                              text(step, "spoke_gw_size"), text(step, "vpc_id"),
                              text(step, "region"), records(step), number(step, "num_of_spoke"));
}

DeployClassicSpokeGwCmd classicCmd(const Json& step) {
    return DeployClassicSpokeGwCmd(text(step, "account_name"), text(step, "spoke_gw_name"),
                                   text(step, "spoke_gw_size"), text(step, "vpc_id"),
                                   text(step, "region"), records(step));
}

// Reads the controller address at call time, so it depends on main having set
// Globals::controller_ip before the first step runs.
std::string v2() {
    return lib::corvane_backend::controller_api_url(Globals::controller_ip, "v2");
}

using Op = std::function<Json(const Json&)>;

const std::map<std::string, Op>& operations() {
    // Built once, on the first call. Each entry takes its whole input from the step and returns
    // the JSON for "result"; operations with nothing to report return null, so their line still
    // has a "result" key.
    static const std::map<std::string, Op> ops{
        {"HsSpokeCmd.create",
         [](const Json& s) {
             // Only subnet_cidr is required: at throws when it is missing, while the other
             // arguments may be left out.
             return stored(*hsCmd(s).create(at(s, "subnet_cidr").get<std::string>(), text(s, "eip"),
                                            text(s, "gw_size"), text(s, "ha_gw_name"),
                                            text(s, "tag")));
         }},
        {"HsSpokeCmd.delete",
         [](const Json& s) {
             hsCmd(s).delete_(text(s, "spoke_gw_name"));
             return Json(nullptr);
         }},
        {"memento.restore",
         [](const Json& s) {
             return commands::Memento::rebuild(at(s, "class").get<std::string>(),
                                               at(s, "attributes"))
                 ->restore();
         }},
        {"DeployHsSpokeGwCmd.execute", [](const Json& s) { return deployHsCmd(s).execute(); }},
        {"DeployHsSpokeGwCmd.undo",
         [](const Json& s) {
             deployHsCmd(s).undo();
             return Json(nullptr);
         }},
        {"DeployClassicSpokeGwCmd.execute", [](const Json& s) { return classicCmd(s).execute(); }},
        {"DeployClassicSpokeGwCmd.undo",
         [](const Json& s) {
             classicCmd(s).undo();
             return Json(nullptr);
         }},
        {"SnatCmd.enable",
         [](const Json& s) {
             return storedOrNone(SnatCmd(at(s, "spoke_gw_name").get<std::string>()).enable());
         }},
        {"SnatCmd.disable",
         [](const Json& s) {
             SnatCmd(at(s, "spoke_gw_name").get<std::string>()).disable();
             return Json(nullptr);
         }},
        {"ResizeSpokeGatewayCmd.execute",
         [](const Json& s) {
             return storedOrNone(ResizeSpokeGatewayCmd(at(s, "spoke_gw_name").get<std::string>(),
                                                       at(s, "from_gw_size").get<std::string>(),
                                                       at(s, "to_gw_size").get<std::string>())
                                     .execute());
         }},
        {"getSubnetWithSpokeGw",
         [](const Json& s) {
             return getSubnetWithSpokeGw(Globals::CID, v2(),
                                         at(s, "gw_names").get<std::vector<std::string>>());
         }},
    };
    return ops;
}

}  // namespace

int main(int argc, char** argv) {
    // Only the presence of --dry-run counts, not its "yes". Other options take the next argument
    // as their value; one that comes last has none and is dropped, so a trailing --out leads to
    // the usage message.
    std::map<std::string, std::string> options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--dry-run") {
            options[arg] = "yes";
        } else if (i + 1 < argc) {
            options[arg] = argv[++i];
        }
    }
    if (!options.contains("--controller") || !options.contains("--cid") ||
        !options.contains("--out")) {
        std::cerr << "usage: spoke_driver --controller ADDRESS --cid SESSION --out FILE "
                     "[--dry-run] < steps.json\n";
        return 2;
    }
    Globals::controller_ip = options["--controller"];
    Globals::CID = options["--cid"];
    Globals::dry_run = options.contains("--dry-run");
    driver::logToStandardError(logging::DEBUG, "%(levelname)s %(name)s %(message)s");

    // Parsed before the output file is opened, so malformed input ends the program without
    // touching an existing FILE.
    const Json steps = Json::parse(driver::standardInput());
    std::ofstream out(options["--out"]);
    for (const auto& step : steps) {
        const std::string op = at(step, "op").get<std::string>();
        Json outcome{{"op", op}};
        try {
            // Both calls return the same static map, which makes comparing the iterator with end()
            // valid.
            const auto found = operations().find(op);
            if (found == operations().end())
                throw ValueError("unknown op " + op);
            // The right side is evaluated first, so an operation that throws leaves no "result"
            // key behind and the line carries either a result or an error.
            outcome["result"] = found->second(step);
        } catch (const std::exception& error) {
            // Built here rather than with driver::errorRecord, which names the second key "text"
            // instead of "message".
            outcome["error"] =
                Json{{"type", exception_type_name(error)}, {"message", error.what()}};
        }
        out << outcome.dump() << "\n";
        // Flushed after each step so that the finished outcomes are in FILE even if a later step
        // ends the process.
        out.flush();
    }
    logging::shutdown();
    // Failed steps do not change the exit status; they show only in FILE.
    return 0;
}
