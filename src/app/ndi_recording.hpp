// Starting and stopping the NDI recording from the desk: one pair of operations for the
// page's commands, the menu (through the page) and the remote-control server.
#pragma once

#include "core/result.hpp"
#include "core/runtime.hpp"

namespace kelmar {

struct AppState;

// Copies every desk channel's name and enabled flag under the desk lock, then starts the
// recording on the pool for blocking work; answers its refusal text.
Async<Result<void>> start_ndi_recording(AppState& state);

// Stops the recording on the pool for blocking work and waits until its files are
// finished; nothing when nothing records. The error is the blocking task's own failure.
Async<Result<void>> stop_ndi_recording(AppState& state);

}  // namespace kelmar
