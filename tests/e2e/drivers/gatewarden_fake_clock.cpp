// The gatewarden program on a fake clock that starts at the real time: its
// backoffs, waiter delays and pauses take no time, so that end-to-end runs
// under sustained throttling finish at once.
#include "base/clock.hpp"
#include "gatewarden/main.hpp"

int main(int argc, char** argv) {
    gatewarden::clock::FakeClock fake(gatewarden::clock::Clock::now());
    return gatewarden::gatewarden::run_process(argc, argv);
}
