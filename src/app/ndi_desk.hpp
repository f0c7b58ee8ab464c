// What NDI monitoring needs of the desk and the shell: the channel list it matches to
// sources, and its part of the setup hook.
#pragma once

#include "ndi/state.hpp"

#include <memory>

namespace kelmar {

struct AppState;

// The desk's channels (host, NDI source, enabled) in slot order, copied under the desk
// lock. Holds the state weakly: an empty list once the state is gone.
DeskChannelProvider desk_channel_list(std::weak_ptr<AppState> state);

// ndi.log in the log folder (none without a home folder), the camera readings' lines sent
// there, and the desk's channel list installed.
void prepare_ndi(AppState& state, const std::shared_ptr<AppState>& shared);

// The meters task with its eight receivers' cells and an empty level table.
void start_audio_meters(AppState& state);

}  // namespace kelmar
