// The one way to give work a thread of its own: the thread carries a name (it shows in
// top and in the debugger) and a stop token; its handle asks it to stop and, unless it
// was let go, joins it. Work that waits rather than blocks is a task (spawn_task), and
// short blocking calls go to the runtime's blocking pool; a worker thread is for loops
// that block for their whole life (a receiver's capture, a file writer).
//
// An exception that leaves the body ends that thread alone, as one that leaves a task
// ends that task: it is logged with the thread's name, and the thread's handles then
// report it ended. What the thread served notices that through ended() and shows it.
#pragma once

#include "core/result.hpp"

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

namespace kelmar {

// What stays of a worker thread after it is let go: asks it to stop, and tells whether
// its body has ended (returned or thrown). Copies share one thread; an empty handle
// counts as ended.
class WorkerHandle {
public:
    WorkerHandle() = default;
    void request_stop() { stop_.request_stop(); }
    bool ended() const { return !ended_ || ended_->load(); }
    std::stop_source stop_handle() const { return stop_; }

private:
    friend class WorkerThread;
    WorkerHandle(std::stop_source stop, std::shared_ptr<const std::atomic<bool>> ended)
        : stop_(std::move(stop)), ended_(std::move(ended))
    {
    }
    std::stop_source stop_{std::nostopstate};
    std::shared_ptr<const std::atomic<bool>> ended_;
};

struct WorkerThreadOptions {
    // Zero leaves the stack at the system's default size.
    std::size_t stack_bytes = 0;
};

class WorkerThread {
public:
    WorkerThread() = default;
    WorkerThread(WorkerThread&& other) noexcept;
    WorkerThread& operator=(WorkerThread&& other) noexcept;
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;
    // Asks the thread to stop and waits for it, unless it was let go.
    ~WorkerThread();

    // What asks this thread to stop; it stays valid after the thread is let go.
    std::stop_source stop_handle() const { return stop_; }
    void request_stop() { stop_.request_stop(); }
    bool stop_requested() const { return stop_.stop_requested(); }
    // The stop handle together with whether the body has ended.
    WorkerHandle handle() const { return WorkerHandle(stop_, ended_); }
    bool ended() const { return handle().ended(); }

    bool joinable() const { return joinable_; }
    void join();
    // The thread goes on alone; its handles still reach it.
    void let_go();

private:
    friend Result<WorkerThread> start_worker_thread_with(WorkerThreadOptions options, std::string name,
                                                         std::function<void(std::stop_token)> body);
    void stop_and_join();

    std::stop_source stop_;
    std::shared_ptr<std::atomic<bool>> ended_;
    pthread_t thread_{};
    bool joinable_ = false;
};

// Starts `body` on a new thread named `name` (cut to the 15 bytes the system keeps).
// The error is the system's own text when no thread could be made.
Result<WorkerThread> start_worker_thread(std::string name, std::function<void(std::stop_token)> body);
// The same with options (a stack of a given size).
Result<WorkerThread> start_worker_thread_with(WorkerThreadOptions options, std::string name,
                                              std::function<void(std::stop_token)> body);

// Starts a worker thread (start_worker_thread; tests hand their own).
using ThreadStarter = std::function<Result<WorkerThread>(std::string name, std::function<void(std::stop_token)> body)>;

}  // namespace kelmar
