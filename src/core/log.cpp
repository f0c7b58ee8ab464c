#include "core/log.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelmar {

namespace {
std::mutex g_mutex;
std::filesystem::path g_file;
std::map<std::string, std::shared_ptr<LogSink>, std::less<>> g_routes;
LogLevel g_level = [] {
    const char* v = std::getenv("KELMAR_LOG");
    return (v && std::string_view(v) == "debug") ? LogLevel::debug : LogLevel::info;
}();

const char* level_word(LogLevel l)
{
    switch (l) {
    case LogLevel::debug: return "debug";
    case LogLevel::info: return "info";
    case LogLevel::warn: return "warn";
    case LogLevel::error: return "error";
    }
    return "?";
}
}  // namespace

void log_line(LogLevel level, std::string_view area, std::string_view text)
{
    std::unique_lock lk(g_mutex);
    if (auto route = g_routes.find(area); route != g_routes.end()) {
        // The sink keeps its own order; the log's lock is not held while it writes.
        const std::shared_ptr<LogSink> sink = route->second;
        lk.unlock();
        sink->append(text);
        return;
    }
    if (level < g_level) return;
    const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    std::string line = std::string(stamp) + " " + level_word(level) + " " + std::string(area) + ": " + std::string(text) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    if (!g_file.empty()) {
        std::ofstream out(g_file, std::ios::app | std::ios::binary);
        out << line;
    }
}

void set_log_file(const std::filesystem::path& path)
{
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    std::lock_guard lk(g_mutex);
    g_file = path;
}

void set_log_level(LogLevel level)
{
    std::lock_guard lk(g_mutex);
    g_level = level;
}

void route_log_area(std::string area, std::shared_ptr<LogSink> sink)
{
    std::lock_guard lk(g_mutex);
    if (sink) g_routes[std::move(area)] = std::move(sink);
    else if (auto it = g_routes.find(area); it != g_routes.end()) g_routes.erase(it);
}

namespace {

std::int64_t system_seconds()
{
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

void append_escaped(std::string& out, std::string_view text)
{
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c < 0x20 && c != '\t') out += fmt::format("\\x{:02x}", c);
        else if (c == 0x7f) out += "\\x7f";
        else out += ch;
    }
}

}  // namespace

std::string stamped_log_line(std::int64_t unix_seconds, std::string_view text)
{
    const std::int64_t s = unix_seconds < 0 ? 0 : unix_seconds % 100000;
    std::string out = fmt::format("[{:05}] ", s);
    out.reserve(out.size() + text.size() + 1);
    append_escaped(out, text);
    out += '\n';
    return out;
}

StampedLogFile::StampedLogFile(WallClock clock, std::uintmax_t cap)
    : clock_(clock ? std::move(clock) : WallClock(system_seconds)), cap_(cap)
{
}

void StampedLogFile::set_path(std::filesystem::path path)
{
    std::lock_guard lk(mutex_);
    if (!path_) path_ = std::move(path);
}

std::optional<std::filesystem::path> StampedLogFile::path() const
{
    std::lock_guard lk(mutex_);
    return path_;
}

void StampedLogFile::append(std::string_view text)
{
    const std::string line = stamped_log_line(clock_(), text);
    // The lock keeps a cap move and the lines around it in order; each line is still
    // its own open, append and close.
    std::lock_guard lk(mutex_);
    if (!path_) return;
    struct stat st {};
    if (::stat(path_->c_str(), &st) == 0 && static_cast<std::uintmax_t>(st.st_size) >= cap_) {
        std::string old = path_->string() + ".1";
        ::rename(path_->c_str(), old.c_str());
    }
    const int fd = ::open(path_->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return;
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n <= 0) break;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    ::close(fd);
}

}  // namespace kelmar
