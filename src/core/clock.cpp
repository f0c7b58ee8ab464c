#include "core/clock.hpp"

#include <boost/asio/steady_timer.hpp>

#include <condition_variable>
#include <mutex>

namespace kelmar {

Clock::Clock() : origin_(std::chrono::steady_clock::now()) {}

Clock& Clock::global()
{
    static Clock c;
    return c;
}

void Clock::set_speed(double factor) { speed_.store(factor > 0 ? factor : 1.0); }

Clock::time_point Clock::now() const
{
    const auto real_elapsed = std::chrono::steady_clock::now() - origin_;
    return origin_ + std::chrono::duration_cast<duration>(real_elapsed * speed_.load());
}

Clock::duration Clock::real(duration d) const
{
    return std::chrono::duration_cast<duration>(d / speed_.load());
}

Async<void> Clock::sleep(duration d) const
{
    if (d <= duration::zero()) co_return;
    asio::steady_timer t(co_await asio::this_coro::executor, real(d));
    co_await t.async_wait(asio::use_awaitable);
}

Async<void> Clock::sleep_until(time_point t) const { co_await sleep(t - now()); }

bool Clock::sleep_for(std::stop_token stop, duration d) const
{
    std::mutex m;
    std::condition_variable_any woken;
    std::unique_lock lk(m);
    // Nothing but the stop request wakes it early.
    woken.wait_for(lk, stop, real(d), [] { return false; });
    return !stop.stop_requested();
}

}  // namespace kelmar
