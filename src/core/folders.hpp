// Per-user folders. On macOS these are "Library/Application Support/<id>" and
// "Library/Logs/<id>"; here they are the XDG data and state folders.
#pragma once

#include <filesystem>
#include <optional>

namespace kelmar {

// HOME when set and not empty, else the home folder of the account record.
std::optional<std::filesystem::path> home_folder();
// $XDG_DATA_HOME/<id>, else <home>/.local/share/<id>; nothing without a home folder.
std::optional<std::filesystem::path> app_data_folder();
// $XDG_STATE_HOME/<id>/logs, else <home>/.local/state/<id>/logs.
std::optional<std::filesystem::path> app_log_folder();
// The folder of the running program, where the libraries and helpers it ships with are
// looked for; nothing when the program's path is not known.
std::optional<std::filesystem::path> program_folder();

}  // namespace kelmar
