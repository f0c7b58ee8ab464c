#include "recorder_log.hpp"

#include <cstdio>
#include <mutex>
#include <unordered_map>

namespace kelmar::recorder {

namespace {

struct Log {
    std::mutex mutex;
    std::function<void(LogLevel, const std::string&)> sink;
    std::unordered_map<std::string, std::string> last;  // by key, for recorder_log_on_change
};

// More keys than a recording has cameras; past it the memory starts afresh.
constexpr std::size_t max_keys = 256;

// Never destroyed: workers may still log while the process runs its exit handlers.
Log& the_log()
{
    static Log* log = new Log;
    return *log;
}

void write_line(Log& log, LogLevel level, const std::string& message)
{
    if (log.sink) {
        log.sink(level, message);
        return;
    }
    std::fprintf(stderr, "kelmar recorder %s: %s\n", level == LogLevel::error ? "error" : "info", message.c_str());
}

}  // namespace

void recorder_log(LogLevel level, const std::string& message)
{
    auto& log = the_log();
    std::lock_guard lock(log.mutex);
    write_line(log, level, message);
}

void recorder_log_on_change(const std::string& key, LogLevel level, const std::string& message)
{
    auto& log = the_log();
    std::lock_guard lock(log.mutex);
    const auto found = log.last.find(key);
    if (found != log.last.end() && found->second == message) return;
    if (found == log.last.end() && log.last.size() >= max_keys) log.last.clear();
    log.last[key] = message;
    write_line(log, level, message);
}

void recorder_log_forget(const std::string& key)
{
    auto& log = the_log();
    std::lock_guard lock(log.mutex);
    log.last.erase(key);
}

void set_recorder_log_sink(std::function<void(LogLevel, const std::string&)> sink)
{
    auto& log = the_log();
    std::lock_guard lock(log.mutex);
    log.sink = std::move(sink);
}

}  // namespace kelmar::recorder
