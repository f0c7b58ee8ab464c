// ndi.log: the diagnostics of NDI monitoring and recording and of the HTTP cameras'
// monitors, one line per message, "[sssss] text", where sssss is the wall-clock time in
// whole seconds modulo 100000. Every line is an open, append and close of the file, so a
// deleted file comes back with the next line. Lines written before the path is set are
// dropped.
//
// The file is capped: a line that finds it at or above the cap first moves it to
// "ndi.log.1" (replacing an older one), so status lines written twice a second for days
// never fill the disk.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kelmar {

class NdiLog {
public:
    // Seconds since 1970, as the wall clock reads them.
    using WallClock = std::function<std::int64_t()>;
    static constexpr std::uintmax_t kDefaultCap = 8u << 20;

    explicit NdiLog(WallClock clock = {}, std::uintmax_t cap = kDefaultCap);

    // The file's path; set once, later calls are ignored.
    void set_path(std::filesystem::path path);
    std::optional<std::filesystem::path> path() const;

    // Appends one line; failures are silent.
    void append(std::string_view text);

private:
    WallClock clock_;
    const std::uintmax_t cap_;
    mutable std::mutex mutex_;
    std::optional<std::filesystem::path> path_;
};

// The line for `text` at `unix_seconds`, with its line feed. Line breaks and other
// control characters inside `text` are written escaped ("\n", "\r", "\x1b"), so one call
// is always exactly one line, whatever the text came from.
std::string ndi_log_line(std::int64_t unix_seconds, std::string_view text);

inline void append_ndi_log_text(NdiLog& log, std::string_view text) { log.append(text); }

template <class... Args>
void append_ndi_log(NdiLog& log, fmt::format_string<Args...> f, Args&&... args)
{
    log.append(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace kelmar
