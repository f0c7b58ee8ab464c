// The one clock for the long waits of the system (reconnect back-off, read-backs,
// follow-up delays, holds). Tests run it faster with set_speed(); protocol deadlines of
// under a few seconds use real time (with_timeout, core/timeout.hpp) and are not scaled.
#pragma once

#include "core/runtime.hpp"
#include "core/timeout.hpp"

#include <atomic>
#include <chrono>
#include <stop_token>

namespace kelmar {

class Clock {
public:
    using duration = std::chrono::steady_clock::duration;
    using time_point = std::chrono::steady_clock::time_point;

    static Clock& global();

    // factor > 1 makes every scaled wait and the passing of now() that much faster.
    void set_speed(double factor);
    double speed() const { return speed_.load(); }

    // The clock's time: real steady time, run `speed` times faster since the start.
    time_point now() const;
    // The real duration a wait of `d` on this clock takes.
    duration real(duration d) const;

    // Suspends the calling task for `d` of clock time; aborting the task ends it.
    Async<void> sleep(duration d) const;
    Async<void> sleep_until(time_point t) const;
    // Blocks the calling worker thread (never a task) for `d` of clock time, or until
    // `stop` is requested: false when it was.
    bool sleep_for(std::stop_token stop, duration d) const;

private:
    Clock();
    std::atomic<double> speed_{1.0};
    time_point origin_;
};

inline Clock& app_clock() { return Clock::global(); }

}  // namespace kelmar
