// Start-up and exit of the application: the run function, the run-event handler, the
// shell configuration and the work that must finish before the process ends.
#pragma once

#include "platform/shell.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelmar {

// The application's run function: builds the shell and runs its event loop on the main
// thread until the application quits; never returns. `args` are the program's arguments,
// program path first; `page` the page's files, which the program hands in (the page is
// linked into the program, not into the application, so the tests need no page).
[[noreturn]] void run_application(std::vector<std::string> args, std::span<const PageAsset> page);

// What run_application does up to the end of the event loop, with the given run-event
// handler; answers the loop's exit code.
int run_shell(RunEventHandler on_event, std::vector<std::string> args, std::span<const PageAsset> page);

// The run-event handler: at the final exit event it stops the recordings and waits for
// their files; every other event is ignored.
void handle_run_event(AppHandle& app, const RunEvent& event);

// The shell configuration (identity, the window "main", the page files `page`, what
// pages may do).
ShellConfig build_context(bool automation, std::span<const PageAsset> page);
// Builds it on a thread with an 8 MiB stack and waits for it; on failure to start that
// thread the process ends with "unable to create thread with 8MiB stack: {reason}".
ShellConfig build_context_on_thread(bool automation, std::span<const PageAsset> page);

// Stops, and waits for, the work that must not be cut off when the process ends: the
// NDI recordings and their files. Nothing when no shared state is registered.
void stop_work_before_exit(AppHandle& app);

// The content security policy of the pages: only the page's own files.
extern const char* const kPageContentSecurityPolicy;

// "http://{host}" for a camera host that is a plain name or address with an optional
// port; nothing for any other text.
std::optional<std::string> camera_page_origin(std::string_view host);
// The policy of a camera's Clips window: the page's own, with the camera's http origin
// added to the image and media sources only (unchanged when the host is not plain).
std::string clips_content_security_policy(std::string_view camera_host);

}  // namespace kelmar
