// The one seam through which the tool reads the clock and sleeps, so that
// retries and waiters run instantly under test.
#pragma once

#include <chrono>
#include <functional>
#include <vector>

namespace gatewarden::clock {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;
using Duration = std::chrono::milliseconds;

TimePoint now();
void sleep_for(Duration duration);

// Test seam: a fake clock that never sleeps. Each sleep advances the fake
// time and is recorded. While one is installed, now() and sleep_for() use it.
class FakeClock {
  public:
    explicit FakeClock(TimePoint start = TimePoint{std::chrono::seconds{1700000000}});
    ~FakeClock();
    FakeClock(const FakeClock&) = delete;
    FakeClock& operator=(const FakeClock&) = delete;

    TimePoint now() const { return now_; }
    void advance(Duration duration) { now_ += duration; }
    const std::vector<Duration>& sleeps() const { return sleeps_; }
    void clear() { sleeps_.clear(); }

  private:
    friend void sleep_for(Duration duration);
    TimePoint now_;
    std::vector<Duration> sleeps_;
    FakeClock* previous_;
};

}  // namespace gatewarden::clock
