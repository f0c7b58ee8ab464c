// recorderLog: the library's one logger. Lines go to standard error as
// "kelmar recorder <level>: <message>"; tests can take them instead.
#pragma once

#include <functional>
#include <string>

namespace kelmar::recorder {

enum class LogLevel { info, error };

void recorder_log(LogLevel level, const std::string& message);

// Replaces where the lines go (nullptr: standard error again).
void set_recorder_log_sink(std::function<void(LogLevel, const std::string&)> sink);

}  // namespace kelmar::recorder
