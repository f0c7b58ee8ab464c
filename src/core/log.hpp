// The application's diagnostic log: standard error, and a file once one is set. An area
// may be routed to a sink of its own instead (ndi.log takes the NDI lines).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kelmar {

enum class LogLevel { debug, info, warn, error };

void log_line(LogLevel level, std::string_view area, std::string_view text);
inline void log_info(std::string_view area, std::string_view text) { log_line(LogLevel::info, area, text); }
inline void log_warn(std::string_view area, std::string_view text) { log_line(LogLevel::warn, area, text); }
inline void log_error(std::string_view area, std::string_view text) { log_line(LogLevel::error, area, text); }

// Lines are appended to this file as well (the folder is created when missing).
void set_log_file(const std::filesystem::path& path);
// Lines below this level are dropped (default: info; KELMAR_LOG=debug lowers it).
void set_log_level(LogLevel level);

// Where the lines of a routed area go.
class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void append(std::string_view text) = 0;
};

// Every line of `area`, whatever its level, goes to `sink` alone, not to standard error
// or the log file; none puts the area back. A later routing of the area replaces this one.
void route_log_area(std::string area, std::shared_ptr<LogSink> sink);

// A log file of its own: one line per message, "[sssss] text", where sssss is the
// wall-clock time in whole seconds modulo 100000. Every line is an open, append and close
// of the file, so a deleted file comes back with the next line. Lines written before the
// path is set are dropped.
//
// The file is capped: a line that finds it at or above the cap first moves it to
// "<name>.1" (replacing an older one), so lines written twice a second for days never
// fill the disk.
class StampedLogFile : public LogSink {
public:
    // Seconds since 1970, as the wall clock reads them.
    using WallClock = std::function<std::int64_t()>;
    static constexpr std::uintmax_t kDefaultCap = 8u << 20;

    explicit StampedLogFile(WallClock clock = {}, std::uintmax_t cap = kDefaultCap);

    // The file's path; set once, later calls are ignored.
    void set_path(std::filesystem::path path);
    std::optional<std::filesystem::path> path() const;

    // Appends one line; failures are silent.
    void append(std::string_view text) override;

private:
    WallClock clock_;
    const std::uintmax_t cap_;
    mutable std::mutex mutex_;
    std::optional<std::filesystem::path> path_;
};

// The line for `text` at `unix_seconds`, with its line feed. Line breaks and other
// control characters inside `text` are written escaped ("\n", "\r", "\x1b"), so one call
// is always exactly one line, whatever the text came from.
std::string stamped_log_line(std::int64_t unix_seconds, std::string_view text);

}  // namespace kelmar
