// The asynchronous run time shared by every back-end task: one io_context run by a
// small pool of threads, task handles that abort a task at its next wait, and a
// separate pool for blocking work (files, dlopen, getaddrinfo, statvfs).
#pragma once

// Only the parts of Asio that the run time itself uses: the whole of <boost/asio.hpp>
// (sockets, serial ports, signals, files, ...) would double the compile time of every
// file that includes this one. Files include the sockets and timers they use.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "core/worker_thread.hpp"

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace kelmar {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

template <class T = void>
using Async = asio::awaitable<T>;

using Executor = asio::any_io_executor;

// The io_context and its threads. Construct once (the shell's setup does, tests make
// their own); destruction stops the context and joins every thread.
class Runtime {
public:
    explicit Runtime(unsigned threads = 0, unsigned blocking_threads = 4);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& io() { return io_; }
    Executor executor() { return io_.get_executor(); }
    asio::thread_pool& blocking_pool() { return blocking_; }

    // Stops the context; pending tasks are destroyed without running further.
    void stop();
    bool running_in_this_thread() { return io_.get_executor().running_in_this_thread(); }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    asio::thread_pool blocking_;
    std::vector<WorkerThread> threads_;
};

// Handle of a spawned task. abort() makes the task's current or next wait fail with
// operation_aborted (the coroutine unwinds and RAII releases what it held). Copies
// share one task; dropping every handle does not stop it (detached tasks are allowed).
class TaskHandle {
public:
    TaskHandle() = default;

    void abort() const;
    bool finished() const;
    bool valid() const { return static_cast<bool>(state_); }
    // Handles of the same task compare equal.
    bool operator==(const TaskHandle&) const = default;
    // Completes when the task has ended (at once for an empty or finished handle).
    Async<void> join() const;

    struct State;

private:
    friend TaskHandle spawn_task(Executor, Async<void>);
    explicit TaskHandle(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
};

// Starts a task on its own strand of the given executor. Exceptions other than the
// abort end the task and are reported to the log.
TaskHandle spawn_task(Executor ex, Async<void> task);

// Spawn a coroutine lambda: the callable is kept alive until the task ends.
template <class F>
TaskHandle spawn_fn(Executor ex, F&& f)
{
    auto holder = std::make_shared<std::decay_t<F>>(std::forward<F>(f));
    return spawn_task(ex, [](std::shared_ptr<std::decay_t<F>> h) -> Async<void> { co_await (*h)(); }(holder));
}

// True when the calling task has been aborted (for loops that do no waits).
Async<bool> task_aborted();

// Runs a blocking callable on the runtime's blocking pool and resumes the calling task
// with its result. Exceptions of the callable are rethrown in the task.
template <class F>
auto run_blocking(asio::thread_pool& pool, F f) -> Async<std::invoke_result_t<F&>>
{
    using R = std::invoke_result_t<F&>;
    using Slot = std::conditional_t<std::is_void_v<R>, bool, R>;
    std::optional<Slot> out;
    std::exception_ptr err;
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [&pool, &f, &out, &err](auto handler) {
            asio::post(pool, [&f, &out, &err, h = std::move(handler)]() mutable {
                try {
                    if constexpr (std::is_void_v<R>) {
                        f();
                        out.emplace(true);
                    } else {
                        out.emplace(f());
                    }
                } catch (...) {
                    err = std::current_exception();
                }
                // Resume through the handler's own executor (the task's strand). Posting
                // it to a copy of the task's executor taken before the wait was seen to
                // free the coroutine frame's memory twice under Asio 1.81.
                auto resume_on = asio::get_associated_executor(h);
                asio::dispatch(resume_on, std::move(h));
            });
        },
        asio::use_awaitable);
    if (err) std::rethrow_exception(err);
    if constexpr (!std::is_void_v<R>) co_return std::move(*out);
}

// Runs `task` to completion on a fresh strand of `ex` from a thread that is not a
// runtime thread (tests, start-up). Rethrows the task's exception.
template <class T>
T block_on(Executor ex, Async<T> task)
{
    if constexpr (std::is_void_v<T>) {
        std::promise<void> p;
        auto fut = p.get_future();
        asio::co_spawn(asio::make_strand(ex), std::move(task), [&p](std::exception_ptr e) {
            if (e) p.set_exception(e);
            else p.set_value();
        });
        fut.get();
    } else {
        // Wrapped in an optional: co_spawn wants a default-constructible result, and
        // Result<T> and its kin are not.
        auto wrapped = [](Async<T> t) -> Async<std::optional<T>> { co_return std::optional<T>(co_await std::move(t)); };
        std::promise<std::optional<T>> p;
        auto fut = p.get_future();
        asio::co_spawn(asio::make_strand(ex), wrapped(std::move(task)),
                       [&p](std::exception_ptr e, std::optional<T> v) {
                           if (e) p.set_exception(e);
                           else p.set_value(std::move(v));
                       });
        return std::move(*fut.get());
    }
}

}  // namespace kelmar
