// Runs a task on a test's run time from the test's own thread and waits for its result.
#pragma once

#include "core/runtime.hpp"

#include <utility>

namespace kelmar::test_support {

// The task's value (results without an empty state are fine: block_on carries them in an
// optional); its exception is rethrown here.
template <class T>
T run_task(Runtime& rt, Async<T> task)
{
    return block_on(rt.executor(), std::move(task));
}

}  // namespace kelmar::test_support
