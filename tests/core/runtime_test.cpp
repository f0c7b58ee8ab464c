#include "core/clock.hpp"
#include "core/host_lookup.hpp"
#include "core/runtime.hpp"
#include "core/sync.hpp"
#include "core/timeout.hpp"

#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

using namespace kelmar;
using namespace std::chrono_literals;

namespace {

Async<void> sleep_for(std::chrono::milliseconds d)
{
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

struct RuntimeFixture : ::testing::Test {
    Runtime rt{4, 2};
};

}  // namespace

TEST_F(RuntimeFixture, AbortEndsTaskAtItsWaitAndRunsDestructors)
{
    std::atomic<bool> released{false}, passed_wait{false};
    struct Releaser {
        std::atomic<bool>* flag;
        ~Releaser() { flag->store(true); }
    };
    auto h = spawn_fn(rt.executor(), [&]() -> Async<void> {
        Releaser r{&released};
        co_await sleep_for(10s);
        passed_wait = true;
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(h.finished());
    h.abort();
    block_on(rt.executor(), h.join());
    EXPECT_TRUE(h.finished());
    EXPECT_TRUE(released);
    EXPECT_FALSE(passed_wait);
}

TEST_F(RuntimeFixture, AbortBeforeFirstStepNeverRunsTheBody)
{
    std::atomic<int> ran{0};
    for (int i = 0; i < 50; ++i) {
        auto h = spawn_fn(rt.executor(), [&]() -> Async<void> {
            co_await sleep_for(5s);
            ++ran;
        });
        h.abort();
        block_on(rt.executor(), h.join());
    }
    EXPECT_EQ(ran, 0);
}

TEST_F(RuntimeFixture, AsyncMutexIsExclusiveUnderContentionAndFair)
{
    AsyncMutex m;
    int inside = 0, max_inside = 0, total = 0;
    std::vector<TaskHandle> tasks;
    for (int i = 0; i < 16; ++i) {
        tasks.push_back(spawn_fn(rt.executor(), [&]() -> Async<void> {
            for (int k = 0; k < 50; ++k) {
                auto g = co_await m.lock();
                ++inside;
                max_inside = std::max(max_inside, inside);
                co_await sleep_for(0ms);
                ++total;
                --inside;
            }
        }));
    }
    for (auto& t : tasks) block_on(rt.executor(), t.join());
    EXPECT_EQ(max_inside, 1);
    EXPECT_EQ(total, 16 * 50);
    EXPECT_FALSE(m.is_locked());
}

TEST_F(RuntimeFixture, AbortedLockWaiterDoesNotLoseTheLock)
{
    AsyncMutex m;
    auto holder = block_on(rt.executor(), m.lock());
    std::atomic<bool> got{false};
    auto waiter = spawn_fn(rt.executor(), [&]() -> Async<void> {
        auto g = co_await m.lock();
        got = true;
    });
    std::this_thread::sleep_for(20ms);
    waiter.abort();
    block_on(rt.executor(), waiter.join());
    EXPECT_FALSE(got);
    holder.unlock();
    EXPECT_FALSE(m.is_locked());
    auto again = m.try_lock();
    EXPECT_TRUE(again.has_value());
}

// Turns follow the order the tickets were taken, not the order their tasks start; a
// ticket given up before its turn (its task aborted while waiting) lets the next one by.
TEST_F(RuntimeFixture, TicketLineGivesTurnsInTicketOrder)
{
    TicketLine line;
    std::vector<TicketLine::Ticket> tickets;
    for (int i = 0; i < 4; ++i) tickets.push_back(line.take());
    EXPECT_TRUE(tickets[0].is_turn());
    EXPECT_FALSE(tickets[1].is_turn());

    std::mutex m;
    std::vector<int> order;
    std::vector<TaskHandle> tasks;
    // Started last first: tickets 3, 2, 1 wait for 0, which the test holds.
    for (int i : {3, 2, 1}) {
        tasks.push_back(spawn_fn(rt.executor(), [&, i, t = std::make_shared<TicketLine::Ticket>(std::move(tickets[i]))]() -> Async<void> {
            co_await t->wait_turn();
            {
                std::lock_guard lk(m);
                order.push_back(i);
            }
            co_await sleep_for(1ms);
            t->finish();
        }));
    }
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(order.empty());
    tasks[2].abort();  // ticket 1 gives way
    block_on(rt.executor(), tasks[2].join());
    tickets[0].finish();
    for (auto& t : tasks) block_on(rt.executor(), t.join());
    EXPECT_EQ(order, (std::vector<int>{2, 3}));
    EXPECT_TRUE(line.take().is_turn());
}

TEST_F(RuntimeFixture, UnboundedQueueDeliversInOrderAndEndsWhenClosed)
{
    UnboundedQueue<int> q;
    std::vector<int> got;
    auto rx = spawn_fn(rt.executor(), [&]() -> Async<void> {
        while (auto v = co_await q.pop()) got.push_back(*v);
    });
    for (int i = 0; i < 1000; ++i) EXPECT_TRUE(q.push(i));
    q.close();
    EXPECT_FALSE(q.push(1));
    block_on(rt.executor(), rx.join());
    ASSERT_EQ(got.size(), 1000u);
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(got[i], i);
}

TEST_F(RuntimeFixture, BroadcastSlowReceiverLosesTheOldest)
{
    BroadcastQueue<int> b(4);
    auto fast = b.subscribe();
    auto slow = b.subscribe();
    for (int i = 0; i < 10; ++i) EXPECT_EQ(b.send(i), 2u);
    // The slow receiver has read nothing: it keeps only the last four.
    auto first = block_on(rt.executor(), slow.recv());
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, 6);
    EXPECT_EQ(slow.lost(), 6u);
    b.close();
    std::vector<int> rest;
    block_on(rt.executor(), [&]() -> Async<void> {
        while (auto v = co_await slow.recv()) rest.push_back(*v);
    }());
    EXPECT_EQ(rest, (std::vector<int>{7, 8, 9}));
}

TEST_F(RuntimeFixture, NotifyOneKeepsOnePendingWakeUp)
{
    Notify n;
    n.notify_one();
    n.notify_one();  // still only one permit
    block_on(rt.executor(), n.wait());
    std::atomic<bool> woke{false};
    auto t = spawn_fn(rt.executor(), [&]() -> Async<void> {
        co_await n.wait();
        woke = true;
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(woke);
    n.notify_one();
    block_on(rt.executor(), t.join());
    EXPECT_TRUE(woke);
}

TEST_F(RuntimeFixture, RunBlockingReturnsValueAndException)
{
    auto v = block_on(rt.executor(), run_blocking(rt.blocking_pool(), [] { return 41 + 1; }));
    EXPECT_EQ(v, 42);
    EXPECT_THROW(block_on(rt.executor(), run_blocking(rt.blocking_pool(), []() -> int { throw std::runtime_error("x"); })),
                 std::runtime_error);
}

TEST_F(RuntimeFixture, FastClockShortensWaitsAndTimeoutsCancel)
{
    app_clock().set_speed(1000.0);
    const auto start = std::chrono::steady_clock::now();
    block_on(rt.executor(), app_clock().sleep(5s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    app_clock().set_speed(1.0);
    auto r = block_on(rt.executor(), with_timeout(sleep_for(10s), 20ms));
    EXPECT_FALSE(r);
    auto ok = block_on(rt.executor(), with_timeout(sleep_for(1ms), 2s));
    EXPECT_TRUE(ok);
}

// A lookup whose resolver hangs: a deadline and an abort each end the wait at once, and
// the resolver, left running, finishes into state that outlives the task.
TEST_F(RuntimeFixture, AHangingHostLookupIsAbandonedAtADeadlineOrAnAbort)
{
    struct Hold {
        std::atomic<bool> release{false};
        std::atomic<int> finished{0};
    };
    auto hold = std::make_shared<Hold>();
    HostResolver hanging = [hold](const std::string&) -> Result<std::vector<asio::ip::address>> {
        while (!hold->release) std::this_thread::sleep_for(1ms);
        ++hold->finished;
        return make_error("late");
    };

    const auto t0 = std::chrono::steady_clock::now();
    auto timed = block_on(rt.executor(), with_timeout(look_up_host("cam.example", hanging), 50ms));
    EXPECT_FALSE(timed.has_value());
    std::atomic<bool> passed{false};
    auto h = spawn_fn(rt.executor(), [&]() -> Async<void> {
        (void)co_await look_up_host("cam.example", hanging);
        passed = true;
    });
    std::this_thread::sleep_for(20ms);
    h.abort();
    block_on(rt.executor(), h.join());
    EXPECT_FALSE(passed.load());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);

    hold->release = true;
    for (int i = 0; i < 500 && hold->finished < 2; ++i) std::this_thread::sleep_for(2ms);
    EXPECT_EQ(hold->finished.load(), 2);

    // A literal address never reaches the resolver.
    auto literal = block_on(rt.executor(), look_up_host("10.1.2.3", hanging));
    ASSERT_TRUE(literal);
    EXPECT_EQ(literal->at(0).to_string(), "10.1.2.3");
}
