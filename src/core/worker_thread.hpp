// The one way to give work a thread of its own: the thread carries a name (it shows in
// top and in the debugger) and a stop token; its handle asks it to stop and, unless it
// was let go, joins it. Work that waits rather than blocks is a task (spawn_task), and
// short blocking calls go to the runtime's blocking pool; a worker thread is for loops
// that block for their whole life (a receiver's capture, a file writer).
#pragma once

#include "core/result.hpp"

#include <functional>
#include <stop_token>
#include <string>
#include <thread>

namespace kelmar {

class WorkerThread {
public:
    WorkerThread() = default;
    WorkerThread(WorkerThread&&) noexcept = default;
    WorkerThread& operator=(WorkerThread&& other) noexcept;
    // Asks the thread to stop and waits for it, unless it was let go.
    ~WorkerThread();

    // What asks this thread to stop; it stays valid after the thread is let go.
    std::stop_source stop_handle() const { return stop_; }
    void request_stop() { stop_.request_stop(); }
    bool stop_requested() const { return stop_.stop_requested(); }

    bool joinable() const { return thread_.joinable(); }
    void join();
    // The thread goes on alone; its stop handle still reaches it.
    void let_go();

private:
    friend Result<WorkerThread> start_worker_thread(std::string name, std::function<void(std::stop_token)> body);
    std::stop_source stop_;
    std::thread thread_;
};

// Starts `body` on a new thread named `name` (cut to the 15 bytes the system keeps).
// The error is the thread library's own text when no thread could be made.
Result<WorkerThread> start_worker_thread(std::string name, std::function<void(std::stop_token)> body);

}  // namespace kelmar
