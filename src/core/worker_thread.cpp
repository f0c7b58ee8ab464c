#include "core/worker_thread.hpp"

#include <pthread.h>

#include <system_error>

namespace kelmar {

WorkerThread& WorkerThread::operator=(WorkerThread&& other) noexcept
{
    if (this != &other) {
        if (thread_.joinable()) {
            stop_.request_stop();
            thread_.join();
        }
        stop_ = std::move(other.stop_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

WorkerThread::~WorkerThread()
{
    if (thread_.joinable()) {
        stop_.request_stop();
        thread_.join();
    }
}

void WorkerThread::join()
{
    if (thread_.joinable()) thread_.join();
}

void WorkerThread::let_go()
{
    if (thread_.joinable()) thread_.detach();
}

Result<WorkerThread> start_worker_thread(std::string name, std::function<void(std::stop_token)> body)
{
    WorkerThread w;
    try {
        // A thread name longer than 15 bytes is refused outright, so it is cut here.
        if (name.size() > 15) name.resize(15);
        w.thread_ = std::thread([name = std::move(name), token = w.stop_.get_token(), body = std::move(body)] {
            pthread_setname_np(pthread_self(), name.c_str());
            body(token);
        });
    } catch (const std::system_error& e) {
        // The thread library reports its error in the exception, not in errno.
        return make_error(e.code().message());
    }
    return w;
}

}  // namespace kelmar
