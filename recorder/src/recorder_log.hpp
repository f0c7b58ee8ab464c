// recorderLog: the library's one logger. Lines go to standard error as
// "kelmar recorder <level>: <message>"; tests can take them instead.
#pragma once

#include <functional>
#include <string>

namespace kelmar::recorder {

enum class LogLevel { info, error };

void recorder_log(LogLevel level, const std::string& message);

// Logs `message` unless it is the line last logged under `key`: a failure that repeats at
// every retry (a missing disk, once a second per camera) shows once, and again when its
// text changes.
void recorder_log_on_change(const std::string& key, LogLevel level, const std::string& message);
// Forgets the line last logged under `key`: its next one shows whatever it says.
void recorder_log_forget(const std::string& key);

// Replaces where the lines go (nullptr: standard error again).
void set_recorder_log_sink(std::function<void(LogLevel, const std::string&)> sink);

}  // namespace kelmar::recorder
