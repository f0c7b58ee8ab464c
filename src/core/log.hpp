// The application's diagnostic log: standard error, and a file once one is set.
#pragma once

#include <filesystem>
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

}  // namespace kelmar
