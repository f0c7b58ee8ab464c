#include "app/desk_scope.hpp"

#include "app/app_state.hpp"

namespace kelmar {

DeskScope desk_scope(AppState& state)
{
    return DeskScope{
        .channels = state.channels,
        .desk = *state.desk_store,
        .show = state.show,
        .events = state.app,
        .changes = state.desk_changes.get(),
        .panel_locked = &state.locked,
        .selected = &state.selected,
        // The tally source lives in the desk until the tally client exists; no
        // controller can drive an axis before MIDI input does.
        .apply_tally = nullptr,
        .release_axes = nullptr,
    };
}

}  // namespace kelmar
