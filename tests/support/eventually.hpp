// Waiting in a test for something that other threads bring about.
#pragma once

#include <chrono>
#include <thread>

namespace kelmar::test_support {

// Reads `done` every 2 ms until it holds or `limit` (real time) has passed, and answers
// its last reading. The limit only bounds a failing test; a passing one ends at once.
template <class P>
bool eventually(P done, std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
}

}  // namespace kelmar::test_support
