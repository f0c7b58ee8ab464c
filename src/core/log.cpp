#include "core/log.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <string>

namespace kelmar {

namespace {
std::mutex g_mutex;
std::filesystem::path g_file;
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
    std::lock_guard lk(g_mutex);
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

}  // namespace kelmar
