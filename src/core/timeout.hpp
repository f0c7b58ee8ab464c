// The one way to bound an operation in time, used by every protocol: race the operation
// against a real-time steady timer. When the timer comes first the operation is
// cancelled, and it has finished by the time the race answers (nothing it refers to is
// still in use). An abort of the calling task is never reported as a time-out: the race
// then throws operation_aborted, so the task unwinds.
//
// Deadlines are real time, not app_clock() time: they bound what a peer may take, which
// a faster test clock does not change. Each protocol names its deadlines once, as
// constants next to their use.
#pragma once

#include "core/runtime.hpp"

#include <chrono>
#include <optional>
#include <utility>

namespace kelmar {

using SteadyClock = std::chrono::steady_clock;

// True when `op` completed by `deadline`. Several steps of one exchange that share a
// deadline each race against the same instant.
Async<bool> with_deadline(Async<void> op, SteadyClock::time_point deadline);

// The value of `op`, or nothing when `deadline` came first. An operation started with
// asio::as_tuple answers its error code in the value; only the deadline makes it empty.
template <class T>
Async<std::optional<T>> with_deadline(Async<T> op, SteadyClock::time_point deadline)
{
    std::optional<T> out;
    auto keep = [](Async<T> inner, std::optional<T>& slot) -> Async<void> { slot.emplace(co_await std::move(inner)); };
    if (!co_await with_deadline(keep(std::move(op), out), deadline)) co_return std::nullopt;
    co_return out;
}

// The same with the deadline `d` from now.
inline Async<bool> with_timeout(Async<void> op, SteadyClock::duration d)
{
    return with_deadline(std::move(op), SteadyClock::now() + d);
}

template <class T>
Async<std::optional<T>> with_timeout(Async<T> op, SteadyClock::duration d)
{
    return with_deadline(std::move(op), SteadyClock::now() + d);
}

}  // namespace kelmar
