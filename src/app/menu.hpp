// The application menu: File and View, built once by the setup hook. "recording-settings"
// and "exit" are handled here; every other item reaches the page as the event "menu".
#pragma once

#include "platform/shell.hpp"

#include <string_view>

namespace kelmar {

// The menu bar, entries in table order.
MenuBar app_menu();

// The one menu handler, on the event-loop thread.
void handle_menu_item(AppHandle& app, std::string_view id);

// Opens the window "recording", or un-minimises and focuses it when it exists.
Result<void> open_recording_window(AppHandle& app);

// Ends the application: asks the event loop to exit, which stops the recordings through
// the run-event handler. When the request cannot reach the loop, the recordings are
// stopped here before the process ends at once.
void exit_application(AppHandle& app, int code);

}  // namespace kelmar
