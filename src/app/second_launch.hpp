// Later launches: the running instance brings "main" forward and opens the first show
// file named among the handed-over arguments.
#pragma once

#include "platform/shell.hpp"

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kelmar {

struct AppState;

// The single-instance callback: `args` is the later process's argument list (program path
// first), `cwd` its working folder (not used: a relative path is resolved later against
// this instance's own working folder).
void handle_second_launch(AppHandle& app, std::vector<std::string> args, std::string cwd);

// True when the last component of `arg` (trailing slashes and "." ignored) is an ordinary
// file name with a dot after its first character and the text after its last dot is
// "kshw" in any letter case.
bool names_show_file(std::string_view arg);
// The first argument after the program path that names a show file.
std::optional<std::string> first_show_argument(std::span<const std::string> args);

// Registers the shared state with the shell and answers the show paths that arrived
// before it existed; a later launch that arrives at the same moment is never lost.
std::vector<std::string> register_app_state(AppHandle& app, std::shared_ptr<AppState> state);

// Opens a show file that a launch named, once the state exists, as a task: after the
// start-up delay for the command line's show, at once for a later launch's. A failure
// reaches the page as "show-error".
void open_launch_show(std::shared_ptr<AppState> state, std::string path, bool after_delay);

}  // namespace kelmar
