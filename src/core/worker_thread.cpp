#include "core/worker_thread.hpp"

#include "core/log.hpp"

#include <cxxabi.h>
#include <fmt/format.h>

#include <exception>
#include <system_error>

namespace kelmar {

namespace {

struct ThreadStart {
    std::string name;
    std::stop_token token;
    std::function<void(std::stop_token)> body;
    std::shared_ptr<std::atomic<bool>> ended;
};

// Marks the thread ended however its body leaves.
struct MarkEnded {
    std::atomic<bool>& ended;
    ~MarkEnded() { ended.store(true); }
};

void* thread_main(void* p)
{
    const std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(p));
    pthread_setname_np(pthread_self(), start->name.c_str());
    MarkEnded mark{*start->ended};
    try {
        start->body(start->token);
    } catch (abi::__forced_unwind&) {
        // A cancelled thread must go on unwinding.
        throw;
    } catch (const std::exception& e) {
        log_error("thread", fmt::format("thread {} ended with an error: {}", start->name, e.what()));
    } catch (...) {
        log_error("thread", fmt::format("thread {} ended with an unknown error", start->name));
    }
    return nullptr;
}

}  // namespace

WorkerThread::WorkerThread(WorkerThread&& other) noexcept
    : stop_(std::move(other.stop_)), ended_(std::move(other.ended_)), thread_(other.thread_),
      joinable_(std::exchange(other.joinable_, false))
{
}

WorkerThread& WorkerThread::operator=(WorkerThread&& other) noexcept
{
    if (this != &other) {
        stop_and_join();
        stop_ = std::move(other.stop_);
        ended_ = std::move(other.ended_);
        thread_ = other.thread_;
        joinable_ = std::exchange(other.joinable_, false);
    }
    return *this;
}

WorkerThread::~WorkerThread() { stop_and_join(); }

void WorkerThread::stop_and_join()
{
    if (!joinable_) return;
    stop_.request_stop();
    join();
}

void WorkerThread::join()
{
    if (!joinable_) return;
    pthread_join(thread_, nullptr);
    joinable_ = false;
}

void WorkerThread::let_go()
{
    if (!joinable_) return;
    pthread_detach(thread_);
    joinable_ = false;
}

Result<WorkerThread> start_worker_thread(std::string name, std::function<void(std::stop_token)> body)
{
    return start_worker_thread_with({}, std::move(name), std::move(body));
}

Result<WorkerThread> start_worker_thread_with(WorkerThreadOptions options, std::string name,
                                              std::function<void(std::stop_token)> body)
{
    WorkerThread w;
    w.ended_ = std::make_shared<std::atomic<bool>>(false);
    // A thread name longer than 15 bytes is refused outright, so it is cut here.
    if (name.size() > 15) name.resize(15);
    auto start = std::make_unique<ThreadStart>(ThreadStart{std::move(name), w.stop_.get_token(), std::move(body), w.ended_});

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    int rc = options.stack_bytes ? pthread_attr_setstacksize(&attr, options.stack_bytes) : 0;
    if (rc == 0) rc = pthread_create(&w.thread_, &attr, thread_main, start.get());
    pthread_attr_destroy(&attr);
    // The thread library reports its error as the return value, not in errno.
    if (rc != 0) return make_error(std::system_category().message(rc));
    start.release();  // the thread owns it now
    w.joinable_ = true;
    return w;
}

}  // namespace kelmar
