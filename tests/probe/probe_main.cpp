// gatewarden with the probe workflow: the program as built, plus a workflow
// that records how the entry dispatched to it.
#include "gatewarden/main.hpp"
#include "probe_workflow.hpp"

int main(int argc, char** argv) {
    // After every workflow module has registered: the probe wins its ids.
    gatewarden::probe::register_probe();
    return gatewarden::gatewarden::run_process(argc, argv);
}
