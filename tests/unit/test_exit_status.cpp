/*
 * Checks how logged errors become the exit status of the process. RunExitStatus objects all read
 * and write one shared value, and FailureStatusHandler sets it to 40 when it emits a record. The
 * fixture installs the run's logging configuration, after which the tests log through named
 * loggers and read the status back. The value outlives both the objects and a reconfiguration, so
 * a test that needs zero again has to reset it explicitly.
 */
#include <gtest/gtest.h>

#include "base/errors.hpp"
#include "core/FailureStatusHandler.hpp"
#include "core/RunExitStatus.hpp"
#include "test_logging_fixture.hpp"

using gatewarden::Json;
using gatewarden::core::FailureStatusHandler;
using gatewarden::core::RunExitStatus;
namespace logging = gatewarden::logging;

namespace {

class ExitStatusTest : public gatewarden::testing_support::RunLoggingTest {
  protected:
    // The run's logging configuration, with the run log in this test's folder.
    void configure() {
        Json config = gatewarden::core::logsetup::logging_config();
        // The path must be replaced before dictConfig is called, so that the handler is set up
        // with the test's folder.
        config["handlers"]["logConsoleHandler"]["filename"] = path("gatewarden.log");
        // The cases below log at 15 too. With this threshold the handlers themselves do not drop
        // such a record.
        config["handlers"]["logConsoleHandler"]["level"] = 15;
        config["handlers"]["consoleHandler"]["level"] = 15;
        logging::dictConfig(config);
    }
};

}  // namespace

TEST_F(ExitStatusTest, OneStatusPerProcessStartingAtZero) {
    EXPECT_EQ(RunExitStatus().getStatus(), 0);
    RunExitStatus().setStatus(40);
    EXPECT_EQ(RunExitStatus().getStatus(), 40);  // a later construction keeps it
    RunExitStatus().setStatus(-3);               // stored unchanged
    EXPECT_EQ(RunExitStatus().getStatus(), -3);
}

TEST_F(ExitStatusTest, OnlyErrorAndCriticalOfThePackageTreeSetForty) {
    struct Case {
        const char* logger;
        int level;
        int status;
    };
    const std::vector<Case> cases = {
        {"gatewarden.lib.ngw", logging::DEBUG, 0},     {"gatewarden.lib.ngw", 15, 0},
        {"gatewarden.lib.ngw", logging::INFO, 0},      {"gatewarden.lib.ngw", logging::WARNING, 0},
        {"gatewarden.lib.ngw", logging::ERROR, 40},    {"gatewarden", logging::ERROR, 40},
        {"gatewarden.lib.ngw", logging::CRITICAL, 40},  // 40, not 50
        {"othertool.module", logging::CRITICAL, 0},     // reaches the root logger only
    };
    for (const auto& c : cases) {
        // The order matters: the status left by one case would show in the next. The CRITICAL case
        // ends at 40, and the othertool case after it expects 0.
        resetAll();
        configure();
        (void)console([&] { logging::getLogger(c.logger).log(c.level, "message"); });
        EXPECT_EQ(RunExitStatus().getStatus(), c.status) << c.logger << " at " << c.level;
    }
}

TEST_F(ExitStatusTest, StatusSurvivesReconfigurationAndLaterErrors) {
    configure();
    (void)console([] { logging::getLogger("gatewarden.lib.rtbl").error("first"); });
    configure();  // a new failure status handler; the status lives on
    EXPECT_EQ(RunExitStatus().getStatus(), 40);
    (void)console([] { logging::getLogger("gatewarden.lib.rtbl").critical("second"); });
    EXPECT_EQ(RunExitStatus().getStatus(), 40);
}

TEST_F(ExitStatusTest, HandlerTakesOnlyPlainHandlerSettings) {
    FailureStatusHandler handler(Json{{"level", "ERROR"}});
    EXPECT_EQ(handler.level(), logging::ERROR);
    // A setting the handler does not know is refused, not ignored.
    EXPECT_THROW(FailureStatusHandler(Json{{"filename", "x"}}), gatewarden::TypeError);
    // Whatever the record, emit only sets the status.
    logging::LogRecord record;
    record.levelno = logging::INFO;
    // Calling emit directly bypasses the level: this INFO record is below the handler's ERROR
    // threshold and still gives 40. Filtering by level therefore has to happen before emit.
    handler.emit(record);
    EXPECT_EQ(RunExitStatus().getStatus(), 40);
}
