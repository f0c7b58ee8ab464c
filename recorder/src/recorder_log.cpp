#include "recorder_log.hpp"

#include <cstdio>
#include <mutex>

namespace kelmar::recorder {

namespace {

struct Log {
    std::mutex mutex;
    std::function<void(LogLevel, const std::string&)> sink;
};

// Never destroyed: workers may still log while the process runs its exit handlers.
Log& the_log()
{
    static Log* log = new Log;
    return *log;
}

}  // namespace

void recorder_log(LogLevel level, const std::string& message)
{
    auto& log = the_log();
    std::lock_guard lock(log.mutex);
    if (log.sink) {
        log.sink(level, message);
        return;
    }
    std::fprintf(stderr, "kelmar recorder %s: %s\n", level == LogLevel::error ? "error" : "info", message.c_str());
}

void set_recorder_log_sink(std::function<void(LogLevel, const std::string&)> sink)
{
    auto& log = the_log();
    std::lock_guard lock(log.mutex);
    log.sink = std::move(sink);
}

}  // namespace kelmar::recorder
