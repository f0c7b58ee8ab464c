// The desk operations' view of the application state.
#pragma once

#include "operations/scope.hpp"

namespace kelmar {

struct AppState;

// Refers into `state`: keep the state alive while the scope is used.
DeskScope desk_scope(AppState& state);

// Ends what a MIDI controller drives on the channel (the desk scope's release_axes).
Async<void> release_midi_axes(AppState& state, std::size_t index, bool online);

}  // namespace kelmar
