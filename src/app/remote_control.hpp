// The remote-control server wired to the application: its view of the state, the
// supervisor started at start-up, and the two neighbours it asks about NDI recording.
#pragma once

#include "control/control_scope.hpp"
#include "control/control_server.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelmar {

struct AppState;

// Refers into `state`: keep the state alive while the scope is used.
ControlScope control_scope(AppState& state);

// Installs the greeting and the dispatcher, starts the push task (once), reads the desk's
// remote-control settings and applies them.
Async<void> run_remote_control(std::shared_ptr<AppState> state);

// Sets the desk's remote-control settings, writes desk.json and applies them; the open
// show is not marked changed. Answers the status after the apply.
Async<ControlStatus> set_control(AppState& state, ControlConfig config);

// NDI recording as the remote control sees it: the running session, the armed flags of
// the recording settings, and the same arming, start and stop as the page's.
bool ndi_recording_active(const AppState& state);
std::vector<bool> ndi_armed_flags(const AppState& state, const Desk& desk);
Async<Result<std::optional<std::string>>> arm_ndi_camera(AppState& state, std::size_t index, bool armed);
Async<std::optional<std::string>> start_stop_ndi_recording(AppState& state, bool start);

}  // namespace kelmar
