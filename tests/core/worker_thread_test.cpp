#include "core/log.hpp"
#include "core/worker_thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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

struct CollectedLines : LogSink {
    std::mutex m;
    std::vector<std::string> lines;
    void append(std::string_view text) override
    {
        std::lock_guard lk(m);
        lines.emplace_back(text);
    }
    std::vector<std::string> taken()
    {
        std::lock_guard lk(m);
        return lines;
    }
};

// A body that throws ends its own thread only: the process goes on, the line names the
// thread and the error, and the thread's handles (kept after it was let go) see it ended.
TEST(WorkerThread, AThrowingBodyEndsItsThreadAloneAndIsLogged)
{
    auto lines = std::make_shared<CollectedLines>();
    route_log_area("thread", lines);
    struct Case {
        const char* name;
        std::function<void()> fail;
        const char* logged;
    };
    const std::vector<Case> cases = {
        {"ndi-encode-3", [] { throw std::bad_alloc(); }, "thread ndi-encode-3 ended with an error: std::bad_alloc"},
        {"ndi-meter-0", [] { throw std::runtime_error("no frame"); }, "thread ndi-meter-0 ended with an error: no frame"},
        {"ndi-find", [] { throw 7; }, "thread ndi-find ended with an unknown error"},
    };
    for (const auto& c : cases) {
        auto started = start_worker_thread(c.name, [fail = c.fail](std::stop_token) { fail(); });
        ASSERT_TRUE(started.ok()) << started.error();
        const WorkerHandle handle = started->handle();
        started->let_go();
        for (int i = 0; i < 5000 && !handle.ended(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(handle.ended()) << c.name;
    }
    route_log_area("thread", nullptr);
    const auto seen = lines->taken();
    ASSERT_EQ(seen.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(seen[i], cases[i].logged);
}

TEST(WorkerThread, EndedFollowsTheBodyAndAnEmptyHandleCountsAsEnded)
{
    EXPECT_TRUE(WorkerHandle().ended());
    std::atomic<bool> release{false};
    auto started = start_worker_thread("waits", [&](std::stop_token) {
        while (!release) std::this_thread::yield();
    });
    ASSERT_TRUE(started.ok());
    EXPECT_FALSE(started->ended());
    release = true;
    started->join();
    EXPECT_TRUE(started->ended());
}

TEST(WorkerThread, AskedStackSizeIsTheThreadsStack)
{
    std::size_t seen = 0;
    auto started = start_worker_thread_with({.stack_bytes = 8u << 20}, "big-stack", [&](std::stop_token) {
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &seen);
        pthread_attr_destroy(&attr);
    });
    ASSERT_TRUE(started.ok());
    started->join();
    EXPECT_GE(seen, std::size_t{8u << 20});
}

}  // namespace
}  // namespace kelmar
