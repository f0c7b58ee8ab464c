#include "core/worker_thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <string>

namespace kelmar {
namespace {

TEST(WorkerThread, RunsNamedUntilItsHandleStopsItAndJoinsIt)
{
    std::atomic<bool> ended{false};
    std::string seen_name;
    std::atomic<bool> named{false};
    auto started = start_worker_thread("a-name-longer-than-fifteen", [&](std::stop_token stop) {
        char buf[32] = {};
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        seen_name = buf;
        named = true;
        while (!stop.stop_requested()) std::this_thread::yield();
        ended = true;
    });
    ASSERT_TRUE(started.ok()) << started.error();
    {
        WorkerThread worker = std::move(*started);
        while (!named) std::this_thread::yield();
        EXPECT_EQ(seen_name, "a-name-longer-t");
        EXPECT_FALSE(ended);
    }  // the handle's end stops and joins
    EXPECT_TRUE(ended);
}

TEST(WorkerThread, ALetGoThreadStillHearsItsStopHandle)
{
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto started = start_worker_thread("let-go", [done](std::stop_token stop) {
        while (!stop.stop_requested()) std::this_thread::yield();
        *done = true;
    });
    ASSERT_TRUE(started.ok());
    std::stop_source handle = started->stop_handle();
    started->let_go();
    EXPECT_FALSE(started->joinable());
    handle.request_stop();
    while (!*done) std::this_thread::yield();
}

}  // namespace
}  // namespace kelmar
