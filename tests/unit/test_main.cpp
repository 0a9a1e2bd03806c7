// The entry in-process: the run-wide settings written by the first parse, the
// choice of road, and the size table as the run uses it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/logging.hpp"
#include "commands/base_flow_handler.hpp"
#include "core/Globals.hpp"
#include "core/RunExitStatus.hpp"
#include "core/logsetup.hpp"
#include "gatewarden/main.hpp"
#include "lib/corvane_backend.hpp"
#include "support/temp_folder.hpp"
#include "test_controller_support.hpp"

namespace {

using gatewarden::Json;
using gatewarden::core::Globals;
using gatewarden::core::SizingEntry;
namespace entry = gatewarden::gatewarden;

// Carries the options whose absence the parser reports as missing, so a command line built on it
// passes that check. The program name is a full path on purpose, since only its base name may show
// in messages.
const std::vector<std::string> kLegacy = {"/opt/bin/gatewarden",
                                          "--controller-ip",
                                          "1",
                                          "--controller-user",
                                          "u",
                                          "--profile",
                                          "p",
                                          "--region",
                                          "r",
                                          "--vpc",
                                          "v"};

// Both lists come in by value, so appending never alters kLegacy for the next caller.
std::vector<std::string> with(std::vector<std::string> base, std::vector<std::string> more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
}

struct Outcome {
    int status;
    std::string out;
    std::string err;
};

// Runs the entry inside the test process with string streams in place of the console, so status,
// output and errors can be compared separately and exactly.
Outcome run(const std::vector<std::string>& argv) {
    std::ostringstream out;
    std::ostringstream err;
    const int status = entry::main(argv, out, err);
    return {status, out.str(), err.str()};
}

class Entry : public ::testing::Test {
  protected:
    // The settings are static members that outlive a run. They are reset before and after each
    // test, so a dry run set here cannot leak into tests that expect real changes.
    void SetUp() override { Globals::reset(); }
    void TearDown() override { Globals::reset(); }
};

TEST_F(Entry, SettingsAreWrittenOnEitherRoadBeforeItRuns) {
    struct Case {
        std::vector<std::string> argv;
        bool dry_run;
        std::int64_t cmdcnt;
        int status;
    };
    // The expected settings are those left behind after the run, even a refused one. The first row
    // keeps the defaults (no dry run, count -1) and ends with 2 for its missing options. The third
    // row shows that a negative count passes in the "=" form and that an empty --yaml_file still
    // leads to the option-driven road.
    const std::vector<Case> cases = {
        {{"gatewarden"}, false, -1, 2},
        // The option-driven road refuses --greenfield alone, before it asks
        // for anything.
        {with(kLegacy, {"--dry_run", "--cmdcnt", "0", "--greenfield"}), true, 0, 0},
        {with(kLegacy, {"--cmdcnt=-7", "--yaml_file", "", "--greenfield"}), false, -7, 0},
        // The strict parse refuses what the first parse let through.
        {{"gatewarden", "--dry_run", "--cmdcnt", "5", "--nope"}, true, 5, 2},
    };
    for (const auto& c : cases) {
        // Without this reset a row would inherit the settings of the one before: the second row
        // leaves dry_run true, while the third expects false.
        Globals::reset();
        const Outcome result = run(c.argv);
        EXPECT_EQ(result.status, c.status) << result.err;
        EXPECT_EQ(Globals::dry_run, c.dry_run);
        EXPECT_EQ(Globals::cmdcnt, c.cmdcnt);
    }
}

TEST_F(Entry, WithoutAConfigurationTheOptionDrivenRoadRuns) {
    const Outcome result = run(with(kLegacy, {"--greenfield"}));
    // Refusing an incomplete --greenfield is not an error exit: the status is 0 and the message
    // goes to standard output, with nothing on standard error.
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out,
              "Specifying --greenfield requires --account-name, --spoke-gw-name, --spoke-gw-size, "
              "--public-subnet and --ha-public-subnet\n");
    EXPECT_EQ(result.err, "");
}

TEST_F(Entry, HelpAndErrorsNameTheProgramByItsBaseName) {
    const Outcome help = run({"/usr/local/bin/gw", "--help"});
    EXPECT_EQ(help.status, 0);
    // Only the start of the usage text is compared, so the option list may grow without breaking
    // this. The name shown is the last part of argv[0]: "/usr/local/bin/gw" gives "gw".
    EXPECT_TRUE(help.out.starts_with("usage: gw [-h] [--yaml_file YAML_FILE]")) << help.out;
    EXPECT_EQ(help.err, "");

    const Outcome refused = run({"/usr/local/bin/gw"});
    // A refused command line differs from a help request in status (2, not 0) and in stream: the
    // text goes to standard error and standard output stays empty.
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.out, "");
    EXPECT_TRUE(refused.err.ends_with(
        "gw: error: the following arguments are required: --controller-ip, --controller-user, "
        "--profile, --region, --vpc\n"))
        << refused.err;
}

TEST_F(Entry, UnknownOptionOnTheConfigurationRoadIsRefused) {
    const Outcome result = run({"gatewarden", "--yaml_file", "/nonexistent.yaml", "--dry-run"});
    // Status 2 also shows the order of checks: had the missing file been opened first, the run
    // would have ended with 1.
    EXPECT_EQ(result.status, 2);
    EXPECT_TRUE(result.err.ends_with("gatewarden: error: unrecognized arguments: --dry-run\n"))
        << result.err;
    // "--dry-run" with a hyphen is not "--dry_run". It must neither switch the dry run on as a
    // near match nor be ignored, or a user would believe a real run to be a dry one.
    EXPECT_FALSE(Globals::dry_run);
}

// A value given to an option of the other road goes with that option: it is
// never named as an unknown option, even when it begins with "-" (a
// password may), and the refusal names options only.
TEST_F(Entry, TheUnknownOptionRefusalNeverShowsALegacyOptionsValue) {
    struct Case {
        std::vector<std::string> more;
        std::string refused;  // empty: not refused here
    };
    // The rows vary how the value arrives: as a separate word, joined by "=", after a shortened
    // option name, and next to a second option with the same value. In each row only the option
    // unknown to both roads may be named.
    const std::vector<Case> cases = {
        {{"--controller-password", "-s3cr3t"}, ""},
        {{"--controller-password", "-s3cr3t", "--dry-run"}, "--dry-run"},
        {{"--dry-run", "--controller-password", "-s3cr3t"}, "--dry-run"},
        {{"--controller-password=-s3cr3t", "--nope"}, "--nope"},
        {{"--controller-pass", "-s3cr3t", "--nope"}, "--nope"},
        {{"--region", "-s3cr3t", "--controller-password", "-s3cr3t", "--nope"}, "--nope"},
    };
    for (const auto& each : cases) {
        std::vector<std::string> argv{"gatewarden", "--yaml_file", "/nonexistent/run.yaml"};
        argv.insert(argv.end(), each.more.begin(), each.more.end());
        const Outcome result = run(argv);
        SCOPED_TRACE(result.err);
        // Both streams are searched for the bare text without its leading "-", so a message that
        // quotes or trims the value would be caught as well.
        EXPECT_EQ(result.err.find("s3cr3t"), std::string::npos);
        EXPECT_EQ(result.out.find("s3cr3t"), std::string::npos);
        if (each.refused.empty()) {
            EXPECT_EQ(result.status, 1);  // on to the missing configuration file
        } else {
            EXPECT_EQ(result.status, 2);
            EXPECT_TRUE(result.err.ends_with(
                "gatewarden: error: unrecognized arguments: " + each.refused + "\n"));
        }
    }
}

TEST_F(Entry, ErrorThatNobodyCatchesIsReportedWithStatusOne) {
    const Outcome result = run({"gatewarden", "--yaml_file", "/nonexistent/run.yaml"});
    // An error raised while the run works gives 1 and a traceback, which sets it apart from a
    // refused command line with its status 2 and usage text.
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.err.starts_with("Traceback (most recent call last):\n")) << result.err;
    EXPECT_NE(result.err.find("/nonexistent/run.yaml"), std::string::npos) << result.err;
}

// A workflow that notes the controller settings in force when it runs.
class SettingsProbe : public gatewarden::commands::BaseFlowHandler {
  public:
    // Takes a copy of the settings at the moment the workflow runs. TearDown configures the
    // backend anew, so reading them after the run would depend on what else had happened.
    void execute(const Json&) override { seen = gatewarden::lib::corvane_backend::settings(); }
    void revert(const Json&) override {}
    void cleanup(const Json&) override {}
    std::string modulePath() const override { return "gatewarden.commands.settings_probe"; }
    // Stays empty until execute() has run, so an empty value proves that a refused configuration
    // never reached its workflow.
    std::optional<gatewarden::lib::corvane_backend::Settings> seen;
};

// Runs whole configurations against a probe workflow in a temporary folder. The probe is
// registered in a process-wide map and the controller settings are process-wide too, so TearDown
// has to take back both.
class ControllerSettings : public Entry {
  protected:
    void SetUp() override {
        Entry::SetUp();
        resetLogging();
        dir = gatewarden::testing_support::makeTempFolder("gw-main");
        ca = dir / "ca.pem";
        // The unnamed stream is destroyed at the end of the statement, which flushes and closes
        // the file before a run reads it.
        std::ofstream(ca) << gatewarden::testing::kCaCertificate;
        // Registered under its full module path, yet chosen by the last part alone: the
        // configuration's id is "settings_probe", and TearDown erases that same key.
        gatewarden::commands::BaseFlowHandler::register_workflow(probe->modulePath(), probe);
    }
    void TearDown() override {
        gatewarden::commands::BaseFlowHandler::map().erase("settings_probe");
        // An empty section puts the transport back to its defaults, so a CA bundle or timeout from
        // this test does not reach later ones.
        gatewarden::lib::corvane_backend::configure(Json::object());
        // Logging is reset before the folder is removed, since the run kept its log below that
        // folder.
        resetLogging();
        std::filesystem::remove_all(dir);
        Entry::TearDown();
    }
    static void resetLogging() {
        gatewarden::logging::resetForTests();
        gatewarden::core::logsetup::resetForTests();
        gatewarden::core::RunExitStatus::resetForTests();
    }
    // Runs the configuration road on a configuration with this controller
    // section (none when null).
    Outcome runWith(const Json& controller, const Json& more = Json::object()) {
        Json config = {{"id", "settings_probe"}, {"log_output_path", dir.string()}};
        // The merge works on top-level keys and comes after the base values, so a caller could
        // also replace the id or the log path. The controller section is set last and wins over
        // one in `more`.
        config.update(more);
        if (!controller.is_null()) {
            config["controller"] = controller;
        }
        const auto path = dir / "run.yaml";
        std::ofstream(path) << config.dump();  // JSON is YAML
        // The probe is shared by all runs of a test. Without this, a run that is refused would
        // still show the settings seen by the previous one.
        probe->seen.reset();
        return run({"gatewarden", "--yaml_file", path.string()});
    }

    std::filesystem::path dir;
    std::filesystem::path ca;
    std::shared_ptr<SettingsProbe> probe = std::make_shared<SettingsProbe>();
};

TEST_F(ControllerSettings, TheRunConfigurationSetsTheControllerTransport) {
    using std::chrono::milliseconds;
    const Outcome configured = runWith({{"controller_ip", "ctl.example"},
                                        {"ca_bundle", ca.string()},
                                        {"connect_timeout", 5},
                                        {"request_timeout", 90}});
    ASSERT_EQ(configured.status, 0) << configured.err;
    ASSERT_TRUE(probe->seen.has_value());
    EXPECT_EQ(probe->seen->ca_bundle, ca.string());
    // The configuration gives seconds and the transport holds milliseconds: 5 becomes 5'000 and 90
    // becomes 90'000.
    EXPECT_EQ(probe->seen->connect_timeout, milliseconds(5'000));
    EXPECT_EQ(probe->seen->total_timeout, milliseconds(90'000));

    // Without a controller section the defaults hold.
    resetLogging();
    // Run after a configured one on purpose: the first run's bundle and timeouts must not carry
    // over to a run without the section.
    const Outcome plain = runWith(nullptr);
    ASSERT_EQ(plain.status, 0) << plain.err;
    ASSERT_TRUE(probe->seen.has_value());
    const gatewarden::lib::corvane_backend::Settings defaults;
    EXPECT_EQ(probe->seen->ca_bundle, std::nullopt);
    EXPECT_EQ(probe->seen->connect_timeout, defaults.connect_timeout);
    EXPECT_EQ(probe->seen->total_timeout, defaults.total_timeout);
}

TEST_F(ControllerSettings, ABadSettingEndsTheRunBeforeAnythingIsLogged) {
    // One value of each kind: a path where no file exists, and a number outside the valid range.
    const std::vector<Json> bad = {
        {{"ca_bundle", (dir / "missing.pem").string()}},
        {{"connect_timeout", -1}},
    };
    for (const auto& controller : bad) {
        SCOPED_TRACE(controller.dump());
        const Outcome result = runWith(controller);
        EXPECT_EQ(result.status, 1);
        EXPECT_NE(result.err.find("ValueError: controller."), std::string::npos) << result.err;
        EXPECT_FALSE(probe->seen.has_value());
        // The log folder appears once a run sets up its logging, so its absence shows that the
        // check came earlier.
        EXPECT_FALSE(std::filesystem::exists(dir / "log"));
    }
}

// Any other spoke gateway kind would deploy classic gateways that the revert
// cannot remove: refused with the key and its values before anything runs.
TEST_F(ControllerSettings, AnHsModeOtherThanZeroOneOrTwoIsRefusedBeforeAnythingRuns) {
    struct Case {
        const char* name;
        Json more;
        bool refused;
    };
    // The check is strict about type as well as value: the text "2", true and 2.0 are all refused.
    // The value that counts is the merged one, so a section's 5 beats a valid 1 at the top, while
    // a section's null leaves the top value 2 in force.
    const std::vector<Case> cases = {
        {"3", {{"hs_mode", 3}}, true},
        {"text", {{"hs_mode", "2"}}, true},
        {"null", {{"hs_mode", nullptr}}, true},
        {"true", {{"hs_mode", true}}, true},
        {"2.0", {{"hs_mode", 2.0}}, true},
        {"a section's value wins", {{"hs_mode", 1}, {"vpc", {{"hs_mode", 5}}}}, true},
        {"a section's null does not override",
         {{"hs_mode", 2}, {"vpc", {{"hs_mode", nullptr}}}},
         false},
        {"0", {{"hs_mode", 0}}, false},
        {"1 at the top, 2 in a section", {{"hs_mode", 1}, {"test", {{"hs_mode", 2}}}}, false},
        {"absent", Json::object(), false},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        // Each row is a full run in the same process, so logging set up by the previous row has to
        // be undone first.
        resetLogging();
        const Outcome result = runWith(nullptr, each.more);
        if (each.refused) {
            EXPECT_EQ(result.status, 1);
            EXPECT_NE(result.err.find("ValueError: hs_mode must be 0, 1 or 2, not "),
                      std::string::npos)
                << result.err;
            EXPECT_FALSE(probe->seen.has_value());
            EXPECT_FALSE(std::filesystem::exists(dir / "log"));
        } else {
            EXPECT_EQ(result.status, 0) << result.err;
            EXPECT_TRUE(probe->seen.has_value());
        }
        // An accepted run leaves its log folder behind. Removing it keeps the absence check of a
        // refused row meaningful whatever the order of the rows.
        std::filesystem::remove_all(dir / "log");
    }
}

TEST(SizeList, AscendingByThroughputAndStable) {
    auto table = [](Json entries) {
        return Json{{"id", "gw_sizing_table"}, {"gw_sizing_table", entries}};
    };
    auto row = [](const char* instance, double throughput) {
        return Json{{"instance", instance}, {"throughput", throughput}};
    };
    // Equal throughputs keep their order from the file: b, c and d all have 500.0 and stay in that
    // order behind e (0.5) and a (100.0).
    const std::vector<std::pair<Json, std::vector<SizingEntry>>> cases = {
        {Json::array(), {}},
        {Json::array({row("big", 3000.0), row("mid", 1000.0), row("small", 100.0)}),
         {{"small", 100.0}, {"mid", 1000.0}, {"big", 3000.0}}},
        {Json::array(
             {row("b", 500.0), row("a", 100.0), row("c", 500.0), row("d", 500.0), row("e", 0.5)}),
         {{"e", 0.5}, {"a", 100.0}, {"b", 500.0}, {"c", 500.0}, {"d", 500.0}}},
    };
    for (const auto& [entries, expected] : cases) {
        EXPECT_EQ(entry::size_list(table(entries)), expected);
    }
    // Each throughput keeps the form the file gave it, for the log.
    const auto listed = entry::size_list(
        table(Json::array({Json{{"instance", "a"}, {"throughput", 500000000}}, row("b", 1e9)})));
    ASSERT_EQ(listed.size(), 2u);
    // An integer in the file prints as an integer and a float keeps its ".0", although both are
    // compared as numbers for the sorting.
    EXPECT_EQ(listed[0].throughputText(), "500000000");
    EXPECT_EQ(listed[1].throughputText(), "1000000000.0");
}

}  // namespace
