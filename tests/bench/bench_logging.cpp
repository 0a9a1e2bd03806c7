// The cost of a log line as the run writes it: the console format on one
// stream and the time-stamped format in a file, with deferred writing on.
// Run under `valgrind --tool=callgrind` for instructions per line.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/logging.hpp"

using namespace gatewarden;

namespace {

void BM_LogLineToConsoleAndFile(benchmark::State& state) {
    std::FILE* console = std::fopen("/dev/null", "w");
    logging::buffer_log_stream(console);
    auto stream = std::make_shared<logging::StreamHandler>(console);
    stream->setFormatter(logging::Formatter("%(message)s"));
    auto file = std::make_shared<logging::FileHandler>("/dev/null", "a");
    file->setFormatter(logging::Formatter("%(asctime)s %(message)s"));
    auto& package = logging::getLogger("gatewarden");
    package.setLevel(logging::DEBUG);
    package.setPropagate(false);
    package.addHandler(stream);
    package.addHandler(file);
    logging::defer_log_writes(true);
    const std::string message =
        "  rtb-0123456789abcdef0 (subnet-0123456789abcdef0): 0.0.0.0/0 -> nat-0123456789abcdef1";
    std::int64_t lines = 0;
    for (auto _ : state) {
        logger("gatewarden.lib.rtbl").info(message);
        if (++lines % 1000 == 0) {
            logging::flush_logs();  // a request now and then
        }
    }
    logging::defer_log_writes(false);
    package.removeHandler(stream);
    package.removeHandler(file);
    std::fclose(console);
    state.SetItemsProcessed(lines);
}
BENCHMARK(BM_LogLineToConsoleAndFile);

// A line as a run writes it: the console, the run's log file and the VPC's
// log file, the two files in one time-stamped format.
void BM_LogLineToConsoleAndTwoFiles(benchmark::State& state) {
    std::FILE* console = std::fopen("/dev/null", "w");
    logging::buffer_log_stream(console);
    auto stream = std::make_shared<logging::StreamHandler>(console);
    stream->setFormatter(logging::Formatter("%(message)s"));
    auto& package = logging::getLogger("gatewarden");
    package.setLevel(logging::DEBUG);
    package.setPropagate(false);
    package.addHandler(stream);
    std::vector<std::shared_ptr<logging::FileHandler>> files;
    for (int i = 0; i < 2; ++i) {
        files.push_back(std::make_shared<logging::FileHandler>("/dev/null", "a"));
        files.back()->setFormatter(logging::Formatter("%(asctime)s %(message)s"));
        package.addHandler(files.back());
    }
    logging::defer_log_writes(true);
    const std::string message =
        "  backup route 10.12.34.0/24 to nat-0123456789abcdef1 in "
        "rtb-0123456789abcdef0";
    std::int64_t lines = 0;
    for (auto _ : state) {
        logger("gatewarden.lib.rtbl").info(message);
        if (++lines % 1000 == 0) {
            logging::flush_logs();
        }
    }
    logging::defer_log_writes(false);
    package.removeHandler(stream);
    for (const auto& file : files) {
        package.removeHandler(file);
    }
    std::fclose(console);
    state.SetItemsProcessed(lines);
}
BENCHMARK(BM_LogLineToConsoleAndTwoFiles);

// A line below the logger's level: the check alone.
void BM_LogLineBelowTheLevel(benchmark::State& state) {
    logging::getLogger("gatewarden").setLevel(logging::INFO);
    for (auto _ : state) {
        logger("gatewarden.lib.rtbl").debug("not written");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogLineBelowTheLevel);

}  // namespace

BENCHMARK_MAIN();
