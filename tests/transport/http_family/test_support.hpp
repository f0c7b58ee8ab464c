// Shared bits of the HTTP-family tests: a run time per test and a stopwatch.
#pragma once

#include "core/runtime.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <type_traits>

namespace kelmar::test {

using namespace std::chrono_literals;

struct RuntimeTest : ::testing::Test {
    Runtime rt{2, 1};

    // block_on needs a default-constructible result, which Result<T> is not.
    template <class T>
    T run(Async<T> task)
    {
        if constexpr (std::is_void_v<T>) {
            block_on(rt.executor(), std::move(task));
        } else {
            auto boxed = [](Async<T> t) -> Async<std::optional<T>> { co_return std::optional<T>(co_await std::move(t)); };
            return std::move(*block_on(rt.executor(), boxed(std::move(task))));
        }
    }
};

struct Stopwatch {
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::chrono::milliseconds elapsed() const
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    }
};

}  // namespace kelmar::test
