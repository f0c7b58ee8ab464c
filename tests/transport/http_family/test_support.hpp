// Shared bits of the HTTP-family tests: a run time per test and a stopwatch.
#pragma once

#include "core/runtime.hpp"
#include "run_task.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace kelmar::test {

using namespace std::chrono_literals;

struct RuntimeTest : ::testing::Test {
    Runtime rt{2, 1};

    template <class T>
    T run(Async<T> task)
    {
        return test_support::run_task(rt, std::move(task));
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
