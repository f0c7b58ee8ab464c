// Runs a task on a test's run time and waits for its result (block_on needs a
// default-constructible result; ours are Result and ViscaResult values, which have none).
#pragma once

#include "core/runtime.hpp"

#include <optional>

namespace kelmar::test_support {

template <class T>
T run_value(Runtime& rt, Async<T> a)
{
    auto wrapped = [](Async<T> op) -> Async<std::optional<T>> { co_return co_await std::move(op); };
    return std::move(*block_on(rt.executor(), wrapped(std::move(a))));
}

template <class T>
T run_task(Runtime& rt, Async<T> a)
{
    if constexpr (std::is_void_v<T>) return block_on(rt.executor(), std::move(a));
    else return run_value(rt, std::move(a));
}

}  // namespace kelmar::test_support
