#include "core/runtime.hpp"

#include "core/log.hpp"
#include "core/sync.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <stdexcept>

namespace kelmar {

Runtime::Runtime(unsigned threads, unsigned blocking_threads)
    : io_(), work_(asio::make_work_guard(io_)), blocking_(blocking_threads == 0 ? 1 : blocking_threads)
{
    if (threads == 0) {
        const unsigned hw = std::thread::hardware_concurrency();
        threads = hw < 2 ? 2 : (hw > 4 ? 4 : hw);
    }
    threads_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) {
        auto started = start_worker_thread("kelmar-io", [this](std::stop_token) {
            for (;;) {
                try {
                    io_.run();
                    return;
                } catch (const std::exception& e) {
                    log_error("runtime", std::string("a handler threw: ") + e.what());
                }
            }
        });
        if (!started) {
            // The threads already running end with the stopped context as the members go.
            stop();
            throw std::runtime_error("the run time could not start its threads: " + started.error());
        }
        threads_.push_back(std::move(*started));
    }
}

Runtime::~Runtime()
{
    stop();
    for (auto& t : threads_) t.join();
    blocking_.join();
}

void Runtime::stop()
{
    work_.reset();
    io_.stop();
    blocking_.stop();
}

struct TaskHandle::State {
    explicit State(Executor ex) : strand(asio::make_strand(ex)) {}
    asio::strand<Executor> strand;
    asio::cancellation_signal signal;
    std::atomic<bool> abort_requested{false};
    std::atomic<bool> finished{false};
    std::mutex m;
    detail::WaiterSet joiners;
};

void TaskHandle::abort() const
{
    if (!state_ || state_->finished.load()) return;
    state_->abort_requested.store(true);
    // The signal is not thread-safe: emit it on the task's own strand.
    asio::post(state_->strand, [s = state_] {
        if (!s->finished.load()) s->signal.emit(asio::cancellation_type::terminal);
    });
}

bool TaskHandle::finished() const { return !state_ || state_->finished.load(); }

Async<void> TaskHandle::join() const
{
    if (!state_) co_return;
    std::unique_lock lk(state_->m);
    while (!state_->finished.load()) co_await state_->joiners.wait(lk, state_->m);
}

namespace {
Async<void> task_entry(std::shared_ptr<TaskHandle::State> s, Async<void> task)
{
    if (s->abort_requested.load()) co_return;
    co_await std::move(task);
}
}  // namespace

TaskHandle spawn_task(Executor ex, Async<void> task)
{
    auto s = std::make_shared<TaskHandle::State>(ex);
    asio::co_spawn(s->strand, task_entry(s, std::move(task)),
                   asio::bind_cancellation_slot(s->signal.slot(), [s](std::exception_ptr e) {
                       if (e) {
                           try {
                               std::rethrow_exception(e);
                           } catch (const boost::system::system_error& se) {
                               if (se.code() != asio::error::operation_aborted)
                                   log_error("task", std::string("task ended with: ") + se.what());
                           } catch (const std::exception& ex2) {
                               log_error("task", std::string("task ended with: ") + ex2.what());
                           } catch (...) {
                               log_error("task", "task ended with an unknown exception");
                           }
                       }
                       std::lock_guard lk(s->m);
                       s->finished.store(true);
                       s->joiners.wake_all();
                   }));
    return TaskHandle(std::move(s));
}

Async<bool> task_aborted()
{
    auto cs = co_await asio::this_coro::cancellation_state;
    co_return cs.cancelled() != asio::cancellation_type::none;
}

}  // namespace kelmar
