/*
 * Prepares an egress test, runs the operator's probe program on it once and turns the exit status
 * into a verdict. prepare() checks the input mapping, writes the generated configuration and
 * leaves the argument list in the process-wide slot prepared(); Test::run_test() empties that slot
 * and calls the replaceable probe(), by default spawn_and_wait. TestCmd::execute() does both steps
 * for the baseline. The generate functions do only the first, so run_test must follow before
 * another preparation replaces the waiting test.
 */
#include "lib/test.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/logging.hpp"
#include "base/pytext.hpp"
#include "base/yaml.hpp"
#include "core/Globals.hpp"
#include "lib/utillib.hpp"

extern char** environ;

namespace gatewarden::lib::test {

namespace {

logging::Logger& log() {
    return logger(kLoggerName);
}

std::string path_text(const Json& value, const char* what) {
    if (!value.is_string()) {
        throw TypeError(std::string(what) + " must be a file path, not " + py_type_name(value));
    }
    return value.get<std::string>();
}

// The probe's argument list from the input test configuration.
std::vector<std::string> probe_command(const Json& input, const std::string& path) {
    const auto command = get(input, "command");
    // The checks run left to right, so all_of and front() are not reached for a value that is
    // absent, no list or empty. ["probe", "-v"] passes; [], [""] and ["probe", 5] are refused,
    // while an empty text after the program is allowed.
    const bool valid = command && command->is_array() && !command->empty() &&
                       std::all_of(command->begin(), command->end(),
                                   [](const Json& item) { return item.is_string(); }) &&
                       !command->front().get<std::string>().empty();
    if (!valid) {
        throw ValueError("egress test configuration " + path +
                         ": \"command\" must be a list of texts naming the probe program first");
    }
    return command->get<std::vector<std::string>>();
}

Json read_input(const std::string& path) {
    if (!files::exists(path)) {
        throw OSError("egress test configuration " + path + " not found");
    }
    Json input = yaml::load_file(path);
    if (!input.is_object()) {
        throw ValueError("egress test configuration " + path + " must hold a mapping, not " +
                         py_type_name(input));
    }
    return input;
}

// A record without "gw_name" adds a null, so the names keep the number and order of the gateways.
Json gateway_names(const Json& gateways) {
    Json names = Json::array();
    for (const Json& gateway : gateways) {
        names.push_back(get_or(gateway, "gw_name", nullptr));
    }
    return names;
}

// The test prepared last and not run yet.
struct Prepared {
    // The program first, the path of the generated configuration last.
    std::vector<std::string> argv;
    // The gateway names, read for the dry run's log line.
    Json names;
};

// Holds one test at most: preparing another overwrites one that has not run.
std::optional<Prepared>& prepared() {
    static std::optional<Prepared> test;
    return test;
}

// The variables whose values are the tool's own AWS secrets; the probe tests
// egress and has its own access, if it needs any.
constexpr std::array<std::string_view, 7> kAwsSecrets{
    "AWS_ACCESS_KEY_ID",
    "AWS_SECRET_ACCESS_KEY",
    "AWS_SESSION_TOKEN",
    "AWS_SECURITY_TOKEN",
    "AWS_CONTAINER_AUTHORIZATION_TOKEN",
    "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE",
    "AWS_WEB_IDENTITY_TOKEN_FILE",
};

// Names are compared whole and case-sensitively; withholding one twice changes nothing.
std::set<std::string>& withheld() {
    static std::set<std::string> names;
    return names;
}

int spawn_and_wait(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& arg : argv) {
        // posix_spawnp wants pointers to non-const text but does not write through them. They
        // borrow the strings of argv, which outlive the call.
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    // Must stay alive and unchanged until the spawn returns, since envp points into its strings.
    std::vector<std::string> environment = Test::probeEnvironment(environ);
    std::vector<char*> envp;
    for (auto& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    // The probe writes to the same streams: what we wrote so far comes first.
    std::cout.flush();
    std::cerr.flush();
    logging::flush_logs();
    pid_t pid = 0;
    const int failed =
        ::posix_spawnp(&pid, args.front(), nullptr, nullptr, args.data(), envp.data());
    // posix_spawnp returns the error number itself, so the message is made from the result and not
    // from errno.
    if (failed != 0) {
        throw OSError("egress test probe " + argv.front() +
                      " could not be started: " + std::strerror(failed));
    }
    int status = 0;
    // A signal handled by this process can interrupt the wait with EINTR. Waiting again then keeps
    // the child's status from being lost and the child from staying unreaped.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            throw OSError(std::string("waiting for the egress test probe failed: ") +
                          std::strerror(errno));
        }
    }
    // Exit statuses run from 0 to 255, so -1 cannot clash with one: an exit with 3 gives 3, an end
    // by SIGKILL gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Writes the generated configuration for `gateways` and keeps the test
// prepared for run_test.
Json prepare(const Json& input_test_config, const Json& output_test_config, const char* phase,
             const Json& gateways) {
    // The paths and the command are checked before anything is written, so bad input leaves the
    // output file and an already prepared test as they were.
    const std::string input_path = path_text(input_test_config, "input_test_config");
    const std::string output_path = path_text(output_test_config, "output_test_config");
    Json config = read_input(input_path);
    std::vector<std::string> argv = probe_command(config, input_path);
    // A "phase" or "gateways" key of the operator's own is overwritten here.
    config["phase"] = phase;
    config["gateways"] = gateways;

    const Json names = gateway_names(gateways);
    log().info("- Egress test configuration " + output_path + " for " + py_repr(names));
    // A dry run skips just the writing. The test is still prepared below, so that run_test finds
    // it and logs it as not run.
    if (!core::Globals::dry_run) {
        const auto parent = std::filesystem::path(output_path).parent_path();
        // A bare file name such as "out.json" has an empty parent path and needs no folder made.
        if (!parent.empty()) {
            files::make_dirs(parent.string());
        }
        files::write_atomic(output_path, dumps(config, 2) + "\n");
    }
    // argv is a copy, so the path is added for the probe's start alone; "command" in the written
    // and returned configuration stays as the operator gave it.
    argv.push_back(output_path);
    prepared() = Prepared{std::move(argv), names};
    return config;
}

}  // namespace

Test::Probe& Test::probe() {
    static Probe probe = spawn_and_wait;
    return probe;
}

void Test::withholdFromProbe(const std::string& name) {
    withheld().insert(name);
}

std::vector<std::string> Test::probeEnvironment(const char* const* environment) {
    std::vector<std::string> out;
    // A null environment gives an empty list, as does one holding only the ending null.
    for (const char* const* entry = environment; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        // Without a "=", find gives npos and the whole entry counts as the name.
        // "AWS_SESSION_TOKEN=x" is dropped, while "AWS_REGION=x" stays unless that name was
        // withheld.
        const std::string_view name = text.substr(0, text.find('='));
        if (std::find(kAwsSecrets.begin(), kAwsSecrets.end(), name) != kAwsSecrets.end() ||
            withheld().contains(std::string(name))) {
            continue;
        }
        out.emplace_back(text);
    }
    return out;
}

void Test::resetForTests() {
    prepared().reset();
    withheld().clear();
    probe() = spawn_and_wait;
}

Json Test::generate_test_config(const Json& input_test_config, const Json& output_test_config,
                                const Json& spoke_info) {
    // Wrapped in a list of one, so the probe reads the same shape for one gateway as for several.
    return prepare(input_test_config, output_test_config, "migration", Json::array({spoke_info}));
}

Json Test::generate_test_configs(const Json& input_test_config, const Json& output_test_config,
                                 const Json& spoke_infos) {
    if (!spoke_infos.is_array()) {
        throw TypeError("the gateways to test must be a list, not " + py_type_name(spoke_infos));
    }
    return prepare(input_test_config, output_test_config, "migration", spoke_infos);
}

bool Test::run_test() {
    if (!prepared()) {
        log().info("- No egress test prepared: nothing to test");
        return true;
    }
    // Taken out before the probe starts, so a test whose probe fails or throws is not run again by
    // a later call. Moving from the optional's value leaves the optional filled, hence the reset.
    const Prepared test = std::move(*prepared());
    prepared().reset();
    if (core::Globals::dry_run) {
        log().info("- Dry run: egress test through " + py_repr(test.names) + " not run");
        return true;
    }
    log().info("- Run egress test " + py_repr(Json(test.argv)));
    const int status = probe()(test.argv);
    if (status == 0) {
        log().info("  Egress test passed");
        return true;
    }
    log().error(status < 0 ? std::string("  Egress test failed: the probe ended by a signal")
                           : "  Egress test failed: exit status " + std::to_string(status));
    return false;
}

// ---------------------------------------------------------------------------

TestCmd::TestCmd(Json input_test_config, Json output_test_config, Json gateways)
    : input_test_config(std::move(input_test_config)),
      output_test_config(std::move(output_test_config)),
      gateways(std::move(gateways)) {}

std::shared_ptr<commands::Memento> TestCmd::execute() {
    utillib::Common::logOperation("TestCmd");
    // prepare() does not check this itself and would write whatever it is given as "gateways".
    if (!gateways.is_array()) {
        throw TypeError("the gateways to test must be a list, not " + py_type_name(gateways));
    }
    prepare(input_test_config, output_test_config, "baseline", gateways);
    if (!Test::run_test()) {
        throw CorvaneRollbackException(kBaselineFailure);
    }
    return std::make_shared<TestBaselineMemento>(input_test_config, output_test_config, gateways);
}

TestBaselineMemento::TestBaselineMemento(Json input_test_config, Json output_test_config,
                                         Json gateways)
    : input_test_config(std::move(input_test_config)),
      output_test_config(std::move(output_test_config)),
      gateways(std::move(gateways)) {}

std::shared_ptr<TestBaselineMemento> TestBaselineMemento::fromDict(const Json& fields) {
    return std::make_shared<TestBaselineMemento>(
        at(fields, "input_test_config"), at(fields, "output_test_config"), at(fields, "gateways"));
}

Json TestBaselineMemento::toDict() const {
    return Json{{"input_test_config", input_test_config},
                {"output_test_config", output_test_config},
                {"gateways", gateways}};
}

Json TestBaselineMemento::restore() {
    log().info("- Baseline egress test through " + py_repr(gateway_names(gateways)) +
               ": nothing to undo");
    return nullptr;
}

GATEWARDEN_REGISTER_MEMENTO(TestBaselineMemento);

}  // namespace gatewarden::lib::test
