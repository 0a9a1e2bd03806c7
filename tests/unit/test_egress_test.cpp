// The egress test component: the generated configuration, the probe's verdict,
// the baseline command and its memento.
#include "lib/test.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/logging.hpp"
#include "core/Globals.hpp"
#include "support/log_capture.hpp"
#include "support/temp_folder.hpp"
#include "test_aws_support.hpp"

namespace gatewarden::lib::test {
namespace {

using testing::LogCapture;
using Argv = std::vector<std::string>;
// Inside a fixture "Test" names the fixture base.
using Egress = Test;

const Json kSpokeInfo = {{"gw_name", "spoke-1"},
                         {"gw_private_ip", "10.0.1.10"},
                         {"gw_public_ip", "3.3.3.1"},
                         {"gw_subnet_id", "subnet-1"},
                         {"gw_subnet_cidr", "10.0.1.0/24"}};
// The null private address of nat-2 is deliberate test data: gateways are copied into the
// generated configuration and the memento as they are, nulls included.
const Json kNatGateways = Json::array({{{"ngw_id", "nat-1"},
                                        {"gw_name", "nat-1"},
                                        {"gw_public_ip", "3.3.3.1"},
                                        {"gw_private_ip", "10.0.1.5"},
                                        {"gw_subnet_id", "subnet-1"}},
                                       {{"ngw_id", "nat-2"},
                                        {"gw_name", "nat-2"},
                                        {"gw_public_ip", "3.3.3.2"},
                                        {"gw_private_ip", nullptr},
                                        {"gw_subnet_id", "subnet-2"}}});

// Egress keeps its prepared test and its probe in static state, so the fixture resets both around
// each test. The real probe is replaced by one that records its arguments and returns exit_status.
class EgressTest : public ::testing::Test {
  protected:
    void SetUp() override {
        logging::resetForTests();
        core::Globals::reset();
        Egress::resetForTests();
        // Attached after the logging reset, and released in TearDown before the next one.
        log_ = std::make_unique<LogCapture>(kLoggerName);
        dir = testing_support::makeTempFolder("egress");
        input = dir + "/test.config";
        // The "out" folder isn't created here, so generating the configuration has to create it.
        output = dir + "/out/config.json";
        writeInput(
            R"({"command": ["probe", "--region", "us-east-1"], "targets": ["example.com"]})");
        // The lambda reads exit_status when it is called, so a test can set the verdict after
        // SetUp.
        Egress::probe() = [this](const Argv& argv) {
            started.push_back(argv);
            // What the probe would read, at the moment it runs.
            seen.push_back(files::exists(output) ? Json::parse(files::read_file(output)) : Json());
            return exit_status;
        };
    }
    void TearDown() override {
        log_.reset();
        Egress::resetForTests();
        core::Globals::reset();
        std::filesystem::remove_all(dir);
        logging::resetForTests();
    }

    void writeInput(const std::string& text) { files::write_atomic(input, text); }

    std::string dir, input, output;
    // What the recorded probe returns: 0 passes, a positive value is the program's exit status,
    // and -1 stands for an end by a signal.
    int exit_status = 0;
    std::vector<Argv> started;
    // Runs parallel to `started`: seen[i] is the output file's content during call i, or null if
    // there was no file.
    std::vector<Json> seen;
    std::unique_ptr<LogCapture> log_;
    LogCapture& log() { return *log_; }
};

// Generating and running are separate steps linked by static state: generate_test_config writes
// the file and remembers the command, then run_test starts it and turns its status into true or
// false. A failed probe is a return value here, not an exception.
TEST_F(EgressTest, TheProbeTestsTheGeneratedConfigurationAndItsStatusIsTheVerdict) {
    struct Case {
        int status;
        bool passed;
        std::string last_line;
    };
    const std::vector<Case> cases = {
        {0, true, "  Egress test passed"},
        {1, false, "  Egress test failed: exit status 1"},
        {7, false, "  Egress test failed: exit status 7"},
        {-1, false, "  Egress test failed: the probe ended by a signal"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        exit_status = c.status;
        started.clear();
        seen.clear();
        log().clear();

        const Json generated = Egress::generate_test_config(input, output, kSpokeInfo);
        EXPECT_TRUE(started.empty()) << "generating runs nothing";
        EXPECT_EQ(Egress::run_test(), c.passed);

        ASSERT_EQ(started.size(), 1u);
        // The output path is appended as the last argument; the configured command itself is
        // passed on unchanged.
        EXPECT_EQ(started[0], (Argv{"probe", "--region", "us-east-1", output}));
        const Json expected = {{"command", {"probe", "--region", "us-east-1"}},
                               {"targets", {"example.com"}},
                               {"phase", "migration"},
                               {"gateways", Json::array({kSpokeInfo})}};
        // Comparing dumps also checks the order of the keys: those of the input come first,
        // followed by the added phase and gateways. The returned value must be the same as what
        // the probe found on disk.
        EXPECT_EQ(seen[0].dump(), expected.dump());
        EXPECT_EQ(generated.dump(), expected.dump());
        EXPECT_EQ(log().messages(),
                  (std::vector<std::string>{
                      "- Egress test configuration " + output + " for ['spoke-1']",
                      "- Run egress test ['probe', '--region', 'us-east-1', '" + output + "']",
                      c.last_line}));
        // The first two lines are not errors, so a failed test logs exactly one ERROR line and a
        // passed test none.
        EXPECT_EQ(log().messages(logging::ERROR).size(), c.passed ? 0u : 1u);
    }
}

// run_test uses up the preparation whatever the verdict. With nothing prepared it returns true, so
// a caller can't tell "passed" from "nothing to test" by the result alone.
TEST_F(EgressTest, APreparedTestRunsOnceAndWithoutOneThereIsNothingToTest) {
    EXPECT_TRUE(Egress::run_test());
    EXPECT_TRUE(started.empty());
    EXPECT_EQ(log().messages(),
              (std::vector<std::string>{"- No egress test prepared: nothing to test"}));

    exit_status = 1;
    Egress::generate_test_config(input, output, kSpokeInfo);
    EXPECT_FALSE(Egress::run_test());
    EXPECT_TRUE(Egress::run_test()) << "a failed test is not repeated without a new preparation";
    EXPECT_EQ(started.size(), 1u);
}

// A new preparation replaces the old one instead of adding to it: the probe runs once and sees two
// gateways, not three. The plural form insists on an array, so a single gateway object is a
// TypeError.
TEST_F(EgressTest, SeveralGatewaysAreTestedTogetherAndTheLastPreparationWins) {
    const Json second = {{"gw_name", "spoke-1-hagw"}, {"gw_public_ip", "3.3.3.2"}};
    Egress::generate_test_config(input, output, second);
    Egress::generate_test_configs(input, output, Json::array({kSpokeInfo, second}));
    EXPECT_TRUE(Egress::run_test());
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].at("gateways"), Json::array({kSpokeInfo, second}));
    EXPECT_EQ(log().messages()[1],
              "- Egress test configuration " + output + " for ['spoke-1', 'spoke-1-hagw']");

    EXPECT_THROW(Egress::generate_test_configs(input, output, kSpokeInfo), TypeError);
}

// The input is checked in full before the output is written, so a refusal leaves neither a file
// nor a prepared test. The command must be a non-empty list of texts whose first entry, the
// program, isn't empty.
TEST_F(EgressTest, ABadInputConfigurationIsRefusedBeforeAnythingIsWrittenOrPrepared) {
    struct Case {
        const char* what;
        // A Json rather than a string, so that a case can pass null as the path.
        Json input_path;
        std::string content;  // written to `input` unless empty
        const char* kind;
    };
    const std::vector<Case> cases = {
        {"missing file", dir + "/absent.config", "", "OSError"},
        {"not a mapping", input, "[1, 2]", "ValueError"},
        {"no command", input, R"({"targets": []})", "ValueError"},
        {"empty command", input, R"({"command": []})", "ValueError"},
        {"command as one text", input, R"({"command": "probe --all"})", "ValueError"},
        {"command with a number", input, R"({"command": ["probe", 3]})", "ValueError"},
        {"empty program", input, R"({"command": [""]})", "ValueError"},
        {"path is None", nullptr, "", "TypeError"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.content.empty()) {
            writeInput(c.content);
        }
        try {
            Egress::generate_test_config(c.input_path, output, kSpokeInfo);
            ADD_FAILURE() << "accepted";
        } catch (const Error& error) {
            EXPECT_STREQ(error.type_name(), c.kind);
            // When there is a path, the message must name it, so the user knows which file to
            // correct.
            if (c.input_path.is_string()) {
                EXPECT_NE(std::string(error.what()).find(c.input_path.get<std::string>()),
                          std::string::npos)
                    << error.what();
            }
        }
        EXPECT_FALSE(files::exists(output));
        EXPECT_TRUE(Egress::run_test());
        EXPECT_TRUE(started.empty());
    }
    // The input is valid again here, so the null output path is what causes the TypeError.
    writeInput(R"({"command": ["probe"]})");
    EXPECT_THROW(Egress::generate_test_config(input, nullptr, kSpokeInfo), TypeError);
}

// The input still ends in .config, so the format isn't chosen by a YAML extension. The generated
// file is JSON either way, as the recording probe parses it, and extra keys such as timeout keep
// their type.
TEST_F(EgressTest, YamlInputIsReadAsWell) {
    writeInput("command:\n  - probe\n  - -v\ntimeout: 30\n");
    Egress::generate_test_config(input, output, kSpokeInfo);
    Egress::run_test();
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0], (Argv{"probe", "-v", output}));
    EXPECT_EQ(seen[0].at("timeout"), 30);
}

TEST_F(EgressTest, ADryRunWritesNothingAndRunsNoProbe) {
    core::Globals::dry_run = true;
    // Would fail the test if the probe ran, so the true below proves that it was skipped.
    exit_status = 1;
    Egress::generate_test_config(input, output, kSpokeInfo);
    EXPECT_TRUE(Egress::run_test());
    EXPECT_TRUE(started.empty());
    EXPECT_FALSE(files::exists(output));
    EXPECT_EQ(log().messages().back(), "- Dry run: egress test through ['spoke-1'] not run");

    // The baseline command also returns a memento in a dry run, so callers needn't handle null.
    const auto memento = TestCmd(input, output, kNatGateways).execute();
    EXPECT_NE(memento, nullptr);
    EXPECT_TRUE(started.empty());
}

// TestCmd prepares and runs in one step, with phase "baseline" where generate_test_config writes
// "migration". Its memento holds just the two paths and the gateways.
TEST_F(EgressTest, TheBaselineTestsTheNatGatewaysAndItsMementoUndoesNothing) {
    const auto memento = TestCmd(input, output, kNatGateways).execute();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].at("phase"), "baseline");
    EXPECT_EQ(seen[0].at("gateways"), kNatGateways);

    ASSERT_NE(memento, nullptr);
    EXPECT_EQ(memento->className(), "TestBaselineMemento");
    EXPECT_EQ(memento->toDict().dump(), (Json{{"input_test_config", input},
                                              {"output_test_config", output},
                                              {"gateways", kNatGateways}})
                                            .dump());
    log().clear();
    // Rebuilds the memento from its class name and dictionary alone, so both must stay in step
    // with what rebuild accepts. Restoring it logs a line and starts no probe.
    const auto rebuilt = commands::Memento::rebuild("TestBaselineMemento", memento->toDict());
    EXPECT_TRUE(is_none(rebuilt->restore()));
    EXPECT_EQ(started.size(), 1u) << "undoing a test tests nothing";
    EXPECT_EQ(log().messages(),
              (std::vector<std::string>{"- Baseline egress test through ['nat-1', 'nat-2']: "
                                        "nothing to undo"}));
}

// Unlike run_test, which returns false, the command throws on a failed probe, so the steps after
// it are not reached.
TEST_F(EgressTest, AFailedBaselineStopsTheRunBeforeAnyChange) {
    exit_status = 2;
    try {
        TestCmd(input, output, kNatGateways).execute();
        ADD_FAILURE() << "no error";
    } catch (const CorvaneRollbackException& error) {
        EXPECT_STREQ(error.what(), "EC2 baseline test failure");
    }
    EXPECT_TRUE(Egress::run_test()) << "the failed baseline is not left prepared";
    EXPECT_EQ(started.size(), 1u);
}

// The default probe: a real program, started without a shell, with the
// generated configuration's path last.
TEST_F(EgressTest, TheDefaultProbeRunsTheProgramOnTheGeneratedFile) {
    // Drops the recording probe installed by SetUp and brings back the default one, so real
    // processes are started from here on.
    Egress::resetForTests();
    struct Case {
        const char* script;
        bool passed;
    };
    const std::vector<Case> cases = {
        // $0 is the added argument: the generated file, complete when it runs.
        {R"(grep -q '"gw_name": "spoke-1"' "$0")", true},
        {R"(grep -q '"gw_name": "another"' "$0")", false},
        {"kill -KILL $$", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        // Building the text with dump() escapes the quotes inside the script; pasted into a JSON
        // literal they would end the string early.
        writeInput(Json{{"command", {"sh", "-c", c.script}}}.dump());
        Egress::generate_test_config(input, output, kSpokeInfo);
        EXPECT_EQ(Egress::run_test(), c.passed);
    }

    // A program that can't be started is an OSError naming it, not a failed verdict, so a wrong
    // path isn't mistaken for blocked egress.
    writeInput(R"({"command": ["/nonexistent/egress-probe"]})");
    Egress::generate_test_config(input, output, kSpokeInfo);
    try {
        Egress::run_test();
        ADD_FAILURE() << "no error";
    } catch (const OSError& error) {
        EXPECT_NE(std::string(error.what()).find("/nonexistent/egress-probe"), std::string::npos);
    }
}

// The probe is the operator's program: it gets the tool's environment, but
// not the tool's own secrets, the AWS keys and tokens and the variable that
// holds the controller password.
TEST_F(EgressTest, TheProbeGetsTheEnvironmentWithoutTheToolsSecrets) {
    Egress::resetForTests();
    // The flag says whether the probe should still see the variable. AWS_REGION and AWS_PROFILE
    // are kept: they select settings and hold no credentials themselves.
    const std::vector<std::pair<std::string, bool>> variables = {
        {"AWS_ACCESS_KEY_ID", false},
        {"AWS_SECRET_ACCESS_KEY", false},
        {"AWS_SESSION_TOKEN", false},
        {"AWS_SECURITY_TOKEN", false},
        {"AWS_CONTAINER_AUTHORIZATION_TOKEN", false},
        {"AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", false},
        {"AWS_WEB_IDENTITY_TOKEN_FILE", false},
        {"GW_TEST_CONTROLLER_PASSWORD", false},  // withheld below
        {"AWS_REGION", true},
        {"AWS_PROFILE", true},
        {"GW_TEST_OTHER_SETTING", true},
    };
    std::map<std::string, std::optional<std::string>> values;
    for (const auto& [name, kept] : variables) {
        values[name] = "value-of-" + name;
    }
    gatewarden::testing::EnvScope env(values);
    // The password variable's name is chosen in the configuration, so it has to be announced
    // before the probe runs. The AWS names above are withheld without such a call.
    Egress::withholdFromProbe("GW_TEST_CONTROLLER_PASSWORD");

    // The shell's $0 is the generated file's path, so the listing lands beside it as
    // config.json.env and can be read back after the run.
    writeInput(Json{{"command", {"sh", "-c", R"(env > "$0.env")"}}}.dump());
    Egress::generate_test_config(input, output, kSpokeInfo);
    ASSERT_TRUE(Egress::run_test());
    std::ifstream listed(output + ".env");
    std::vector<std::string> seen;
    for (std::string line; std::getline(listed, line);) {
        seen.push_back(line);
    }
    for (const auto& [name, kept] : variables) {
        // Matches the whole line including the value, so AWS_CONTAINER_AUTHORIZATION_TOKEN isn't
        // confused with the longer name ending in _FILE.
        const bool found =
            std::find(seen.begin(), seen.end(), name + "=value-of-" + name) != seen.end();
        EXPECT_EQ(found, kept) << name;
    }
    // PATH isn't set by this test, so finding it shows that the rest of the environment is
    // inherited.
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(),
                            [](const std::string& line) { return line.starts_with("PATH="); }));
}

}  // namespace
}  // namespace gatewarden::lib::test
