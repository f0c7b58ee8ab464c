// The setup hook: runs once on the event-loop thread when the window "main" exists and
// before any page command is answered. It builds and installs the menu, loads the desk,
// creates the channel objects with their notifiers and starts the enabled ones, creates
// the other shared objects, assembles AppState, starts the background tasks and
// registers AppState with the shell.
//
// The steps live in setup.cpp in their fixed order; a subsystem adds its step at its
// place there (each step is one function of SetupContext).
#pragma once

#include "core/result.hpp"
#include "desk/records.hpp"
#include "platform/shell.hpp"

#include <filesystem>
#include <optional>
#include <string_view>

namespace kelmar {

Result<void> setup_application(AppHandle& app);

// desk.json as the start-up reads it: every leading byte-order mark skipped, then one
// desk document; anything unusable (no path, missing, unreadable, not UTF-8, a parse
// error) gives the default desk. The result is normalised to eight channels. Nothing is
// written back.
Desk load_desk_at_startup(const std::optional<std::filesystem::path>& path);
Desk desk_from_startup_text(std::string_view text);

}  // namespace kelmar
