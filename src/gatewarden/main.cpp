#include "gatewarden/main.hpp"

#include <algorithm>
#include <cstdio>
#include <iostream>

#include "base/errors.hpp"
#include "base/logging.hpp"
#include "base/pytext.hpp"
#include "commands/base_flow_handler.hpp"
#include "core/ConfigShaperVpcMigration.hpp"
#include "core/RunExitStatus.hpp"
#include "core/config.hpp"
#include "core/config_gw_sizing_table.hpp"
#include "gatewarden/command_line.hpp"
#include "gatewarden/legacy.hpp"
#include "lib/corvane_backend.hpp"
#include "lib/utillib.hpp"

namespace gatewarden::gatewarden {

using commands::BaseFlowHandler;
using core::Globals;
using lib::utillib::Common;
using option_parser::OptionParser;

namespace {

// The workflow that the configuration's command id names, looked up afresh
// for each action.
BaseFlowHandler& workflow_for(const Json& config) {
    const Json& id = at(config, "id");
    const std::string key = id.is_string() ? id.get<std::string>() : py_str(id);
    auto& registry = BaseFlowHandler::map();
    const auto found = id.is_string() ? registry.find(key) : registry.end();
    if (found == registry.end()) {
        throw KeyError(key);
    }
    return *found->second;
}

bool is_vpc_migration(const Json& config) {
    const Json& id = at(config, "id");
    return id.is_string() && Globals::isVpcMigrationModeId(id.get<std::string>());
}

// The configuration road, in its fixed order: size table, run configuration,
// logging, the command-line banner, one workflow action, the exit status.
[[noreturn]] void run_configuration_road(const Json& ns, const std::vector<std::string>& args,
                                         const OptionParser& parser) {
    // The size table comes first, whatever the action: a bad table stops the
    // run before the configuration is read.
    if (truthy(at(ns, "gw_sizing_table"))) {
        const Json data = core::config_gw_sizing_table::load_from_yaml(
            at(ns, "gw_sizing_table").get<std::string>());
        Globals::GW_SIZING_TABLE = size_list(data);
    }

    Json config = core::config::load_from_yaml(at(ns, "yaml_file").get<std::string>());
    // The controller's CA and time-outs belong to the configuration: a bad
    // value ends the run here, before anything is logged or changed, and a
    // configuration without a controller section keeps the defaults.
    lib::corvane_backend::configure(config);
    // So is a spoke gateway kind the workflows do not know: refused before
    // any change.
    if (!is_vpc_migration(config)) {
        core::config::check_hs_mode(config);
    }

    // Nothing is logged before the logging configuration is applied.
    if (is_vpc_migration(config)) {
        const Json translated = core::ConfigShaperVpcMigration(config).getConfig();
        Common::initLogLocation(translated);
        if (truthy(at(ns, "vpcs"))) {
            Common::filterVpcInConfig(config, at(ns, "vpcs").get<std::vector<std::string>>());
        }
    } else {
        Common::initLogLocation(config);
    }

    Common::logCommandOptions(command_line_text(args, parser));

    if (truthy(at(ns, "clear_s3"))) {
        workflow_for(config).clear_s3(config);
    }
    if (truthy(at(ns, "s3_download_only"))) {
        workflow_for(config).s3_download(config);
    } else if (truthy(at(ns, "revert"))) {
        workflow_for(config).revert(config);
    } else if (truthy(at(ns, "cleanup"))) {
        workflow_for(config).cleanup(config);
    } else {
        workflow_for(config).execute(config);
    }
    throw SystemExit{core::RunExitStatus().getStatus()};
}

void run(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err) {
    const std::string prog = argv.empty() ? "gatewarden" : program_name(argv.front());
    const std::vector<std::string> args(argv.empty() ? argv.end() : argv.begin() + 1, argv.end());
    const option_parser::Output output{&out, &err, option_parser::terminal_columns()};
    const OptionParser argfile_parser = make_argfile_parser(prog, output);
    const OptionParser parser = make_parser(argfile_parser, output);

    const auto first = argfile_parser.parse_known_args(args);
    const Json& ns = first.values;
    Globals::dry_run = at(ns, "dry_run").get<bool>();
    Globals::cmdcnt = at(ns, "cmdcnt").get<std::int64_t>();

    if (truthy(at(ns, "yaml_file"))) {
        if (const auto unknown = unknown_options(first, parser); !unknown.empty()) {
            argfile_parser.reject_unrecognized(unknown);
        }
        run_configuration_road(ns, args, parser);
    }
    legacy_road(parser.parse_args(args), out, err);
}

}  // namespace

std::vector<core::SizingEntry> size_list(const Json& data) {
    std::vector<core::SizingEntry> entries;
    for (const Json& entry : at(data, "gw_sizing_table")) {
        const Json& throughput = at(entry, "throughput");
        entries.push_back({at(entry, "instance").get<std::string>(), throughput.get<double>(),
                           py_str(throughput)});
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.second < b.second; });
    return entries;
}

int main(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err) {
    int status = 0;
    try {
        run(argv, out, err);
    } catch (const SystemExit& exit) {
        status = exit.status;
    } catch (const std::exception& error) {
        err << describe_uncaught(error) << '\n' << std::flush;
        status = 1;
    }
    logging::shutdown();
    return status;
}

namespace {

// Standard output as the program writes it, with the log lines kept back
// written first, so that the two streams interleave as they were produced.
class LogsFirst : public std::streambuf {
  public:
    explicit LogsFirst(std::streambuf* inner) : inner_(inner) {}

  protected:
    int_type overflow(int_type c) override {
        logging::flush_logs();
        return traits_type::eq_int_type(c, traits_type::eof())
                   ? traits_type::not_eof(c)
                   : inner_->sputc(traits_type::to_char_type(c));
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        logging::flush_logs();
        return inner_->sputn(s, n);
    }
    int sync() override {
        logging::flush_logs();
        return inner_->pubsync();
    }

  private:
    std::streambuf* inner_;
};

}  // namespace

int run_process(int argc, char** argv) {
    // Log lines wait for the next flush point instead of costing a write
    // each; standard error gets a buffer for them (before any output on it).
    logging::buffer_log_stream(stderr);
    std::cout.rdbuf(new LogsFirst(std::cout.rdbuf()));  // lives as long as std::cout
    logging::defer_log_writes(true);
    return main(std::vector<std::string>(argv, argv + argc), std::cout, std::cerr);
}

}  // namespace gatewarden::gatewarden
