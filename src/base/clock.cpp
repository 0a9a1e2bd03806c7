/*
 * Reads the time and sleeps through the system clock, or through the innermost FakeClock while one
 * is installed.
 */
#include "base/clock.hpp"

#include <thread>

#include "base/logging.hpp"

namespace gatewarden::clock {

namespace {
FakeClock*& installed() {
    static FakeClock* fake = nullptr;
    return fake;
}
}  // namespace

TimePoint now() {
    if (FakeClock* fake = installed()) {
        return fake->now();
    }
    return Clock::now();
}

void sleep_for(Duration duration) {
    logging::flush_logs();
    if (FakeClock* fake = installed()) {
        fake->sleeps_.push_back(duration);
        fake->now_ += duration;
        return;
    }
    std::this_thread::sleep_for(duration);
}

// Remembers the clock it displaces, so that fakes can nest; they must be destroyed in reverse
// order of construction.
FakeClock::FakeClock(TimePoint start) : now_(start), previous_(installed()) {
    installed() = this;
}

FakeClock::~FakeClock() {
    installed() = previous_;
}

}  // namespace gatewarden::clock
