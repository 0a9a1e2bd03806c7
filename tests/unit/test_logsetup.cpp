/*
 * Applies the run's real logging mapping to a log file in the test's own folder, then checks what
 * reached the console, the run log and the exit status. The fixture's apply() redirects the file
 * handler and passes the mapping to dictConfig; records then go out through named loggers. Mapping
 * and loggers are shared by the whole process, so the base fixture resets them around each test. A
 * logger meant to predate the configuration has to be fetched before apply().
 */
#include <gtest/gtest.h>

#include <regex>

#include "base/pytext.hpp"
#include "core/RunExitStatus.hpp"
#include "core/logsetup.hpp"
#include "test_logging_fixture.hpp"

using gatewarden::Json;
namespace logging = gatewarden::logging;
namespace logsetup = gatewarden::core::logsetup;

namespace {

class LogSetupTest : public gatewarden::testing_support::RunLoggingTest {
  protected:
    void apply() {
        // Copied by value, so the redirected file name stays out of the process-wide mapping.
        Json config = logsetup::logging_config();
        config["handlers"]["logConsoleHandler"]["filename"] = path("gatewarden.log");
        logging::dictConfig(config);
    }
};

}  // namespace

TEST_F(LogSetupTest, MappingAsTheRunStartsWithIt) {
    EXPECT_EQ(
        gatewarden::dumps(logsetup::logging_config()),
        R"({"version": 1, "formatters": {"extend": {"format": "%(asctime)s - %(name)s - %(levelname)s - %(message)s"}, )"
        R"("simpleTime": {"format": "%(asctime)s %(message)s"}, "simple": {"format": "%(message)s"}}, )"
        R"("handlers": {"consoleHandler": {"class": "logging.StreamHandler", "formatter": "simple", "level": 20}, )"
        R"("logConsoleHandler": {"class": "logging.FileHandler", "formatter": "simpleTime", "level": 20, )"
        R"("filename": "gatewarden.log", "mode": "a"}, "failureStatusHandler": {"class": )"
        R"("gatewarden.core.FailureStatusHandler.FailureStatusHandler", "level": 40}}, )"
        R"("root": {"level": 50, "handlers": ["consoleHandler"]}, )"
        R"("loggers": {"gatewarden": {"handlers": ["consoleHandler", "logConsoleHandler", )"
        R"("failureStatusHandler"], "level": 10, "propagate": 0}}})");
    // One mapping per process: changes stay in it.
    logsetup::logging_config()["handlers"]["consoleHandler"]["level"] = 15;
    EXPECT_EQ(logsetup::logging_config()["handlers"]["consoleHandler"]["level"], 15);
}

TEST_F(LogSetupTest, PackageRecordsReachConsoleOnceAndTheRunLog) {
    // Fetched before apply(), so it counts as existing: even its CRITICAL record is dropped,
    // unlike that of a logger made later.
    auto& existing_outsider = logging::getLogger("boto.core");
    apply();
    const std::string shown = console([&] {
        logging::getLogger("gatewarden.lib.ngw").info("- step");
        logging::getLogger("gatewarden.lib.ngw").debug("debug passes the package logger only");
        logging::getLogger("gatewarden.lib.rtbl").error("**Error** failed");
        existing_outsider.critical("existing outsider: dropped");
        auto& later = logging::getLogger("urllib3.pool");
        later.error("made later, below CRITICAL: dropped");
        later.critical("made later, CRITICAL: root's console");
    });
    // "- step" shows once although root has the same console handler, because the package logger
    // does not propagate.
    EXPECT_EQ(shown, "- step\n**Error** failed\nmade later, CRITICAL: root's console\n");
    EXPECT_EQ(messages(path("gatewarden.log")),
              (std::vector<std::string>{"- step", "**Error** failed"}));
    // The outsider's later CRITICAL (50) must not raise this, as failureStatusHandler hangs on the
    // package logger alone.
    EXPECT_EQ(gatewarden::core::RunExitStatus().getStatus(), 40);  // the package error only
}

TEST_F(LogSetupTest, RunLogLinesCarryLocalTimeToTheMillisecond) {
    apply();
    (void)console([] { logging::getLogger("gatewarden.main").warning("banner"); });
    const std::string line = read(path("gatewarden.log"));
    EXPECT_TRUE(
        std::regex_match(line, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} banner\n)")))
        << line;
}
