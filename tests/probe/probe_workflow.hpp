// A stand-in workflow for tests of the entry's dispatch, built only into the
// test program gatewarden_probe.
//
// Each action it is called with logs "probe <action>" at INFO and, when the
// environment variable GW_PROBE_RECORD names a file, appends one JSON line to
// it: the action, the run-wide settings the entry writes (dry_run, cmdcnt,
// GW_SIZING_TABLE) and the configuration the action received.
// GW_PROBE_ON ("<action>=<what>", comma-separated) makes an action log an
// ERROR ("error"), throw an error ("raise") or end the process with status 1
// ("exit").
#pragma once

#include "commands/base_flow_handler.hpp"

namespace gatewarden::probe {

class Manager : public commands::BaseFlowHandler {
  public:
    void execute(const Json& config) override { act("execute", config); }
    void revert(const Json& config) override { act("revert", config); }
    void cleanup(const Json& config) override { act("cleanup", config); }
    void clear_s3(const Json& config) override { act("clear_s3", config); }
    void s3_download(const Json& config) override { act("s3_download", config); }
    std::string modulePath() const override { return "gatewarden.commands.probe"; }

  private:
    static void act(const std::string& action, const Json& config);
};

// Registers the probe under the command id "probe" and under every
// multi-account command id, replacing whatever registered there before.
void register_probe();

}  // namespace gatewarden::probe
