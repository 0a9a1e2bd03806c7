// The egress test around a migration: does the VPC still reach the internet,
// first through its NAT gateways (the baseline), then through each new spoke
// gateway?
//
// The tool does not send test traffic itself: from the operator's host it
// cannot reach inside the VPC. The test is a probe program that the operator
// names; this module prepares what the probe tests and reads its verdict.
//
// Input test configuration (the run configuration's `input_test_config`): a
// file holding one JSON or YAML mapping. Its key "command" is the probe's
// argument list: texts, at least the program (looked up on PATH when it holds
// no "/"). Its other keys are the operator's settings for the probe and pass
// through unchanged.
//
// Generated test configuration (`output_test_config`): the input mapping with
// two keys set, "phase" ("baseline" for the NAT gateways before the first
// change, "migration" for new spoke gateways) and "gateways", the records to
// test egress through, in order, as the workflow gave them (gw_name,
// gw_public_ip, gw_private_ip, gw_subnet_id, and ngw_id or gw_subnet_cidr).
// Written as JSON indented by two blanks, atomically; a missing parent folder
// is created.
//
// Running: the probe is started without a shell, with the path of the
// generated configuration as its one added, last argument; its output goes to
// the tool's own standard output and error. Exit status 0 means egress works
// through every listed gateway; any other status, or an end by a signal,
// means the test failed. There is no time limit: a probe bounds its own
// checks. The probe gets the tool's environment without the tool's secrets:
// the AWS keys and tokens, and the variable that holds the controller
// password (withholdFromProbe).
//
// In a dry run nothing is written and no probe runs: the tests are logged as
// not run and count as passed, since no gateway was changed.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/value.hpp"
#include "commands/memento.hpp"

namespace gatewarden::lib::test {

inline constexpr const char* kLoggerName = "gatewarden.lib.test";

// The message of the error a failed baseline test raises.
inline constexpr const char* kBaselineFailure = "EC2 baseline test failure";

class Test {
  public:
    Test() = delete;

    // Prepares the test of one new spoke gateway (`spoke_info`: gw_name,
    // gw_private_ip, gw_public_ip, gw_subnet_id, gw_subnet_cidr). Returns the
    // generated configuration. ValueError for an input configuration that is
    // not a mapping with a valid "command"; OSError when a file cannot be
    // read or written; TypeError when a path is not text.
    static Json generate_test_config(const Json& input_test_config, const Json& output_test_config,
                                     const Json& spoke_info);
    // The same for several gateways at once, tested together.
    static Json generate_test_configs(const Json& input_test_config, const Json& output_test_config,
                                      const Json& spoke_infos);

    // Runs the test prepared last, once: false when it failed. With no test
    // prepared since the last run there is nothing to test: true, after a
    // log line. OSError when the probe cannot be started.
    static bool run_test();

    // The probe's start: given the argument list, returns the exit status, or
    // -1 when it ended by a signal. Test seam; by default the program is
    // spawned and awaited.
    using Probe = std::function<int(const std::vector<std::string>& argv)>;
    static Probe& probe();

    // Keeps the environment variable `name`, which holds a secret of the
    // tool's (the controller password), from the probe.
    static void withholdFromProbe(const std::string& name);
    // The probe's environment made from `environment` (entries "NAME=value",
    // as `environ` holds them): every entry but those of the AWS keys and
    // tokens and of the variables withheld.
    static std::vector<std::string> probeEnvironment(const char* const* environment);

    // Forgets the prepared test and the variables withheld, and restores the
    // default probe (tests).
    static void resetForTests();
};

// The baseline test through the NAT gateways, before the first change.
class TestCmd {
  public:
    // `gateways`: one record per NAT gateway, with ngw_id, gw_name,
    // gw_public_ip, gw_private_ip and gw_subnet_id.
    TestCmd(Json input_test_config, Json output_test_config, Json gateways);

    // Generates the baseline configuration and runs the probe. Returns the
    // memento when the test passed (or was not run in a dry run);
    // CorvaneRollbackException kBaselineFailure when it failed, since a test
    // that fails before any change cannot judge the migration.
    std::shared_ptr<commands::Memento> execute();

    Json input_test_config;
    Json output_test_config;
    Json gateways;
};

// The record of a baseline test. A test changes nothing in AWS or in the
// controller, so its restore has nothing to undo beyond a log line.
class TestBaselineMemento : public commands::Memento {
  public:
    TestBaselineMemento(Json input_test_config, Json output_test_config, Json gateways);
    static std::shared_ptr<TestBaselineMemento> fromDict(const Json& fields);

    std::string className() const override { return "TestBaselineMemento"; }
    // input_test_config, output_test_config, gateways.
    Json toDict() const override;
    Json restore() override;

    Json input_test_config;
    Json output_test_config;
    Json gateways;
};

}  // namespace gatewarden::lib::test
