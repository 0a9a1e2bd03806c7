// The exit status of the process on the configuration road.
//
// One status per process: 0 from the first construction, set to 40 by the
// failure status handler when an error is logged, and read by the entry point
// when the dispatched action returns. Every construction reaches the same
// status, so `RunExitStatus().getStatus()` reads it anywhere.
#pragma once

namespace gatewarden::core {

class RunExitStatus {
  public:
    // The first construction sets the status to 0; later ones leave it.
    RunExitStatus();

    int getStatus() const;
    // Stored unchanged, with no range check.
    void setStatus(int status);

    // Test seam: back to the state before the first construction.
    static void resetForTests();
};

}  // namespace gatewarden::core
