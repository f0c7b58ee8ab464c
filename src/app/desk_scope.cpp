#include "app/desk_scope.hpp"

#include "app/app_state.hpp"
#include "app/app_tally.hpp"
#include "app/camera_stream_change.hpp"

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
        .apply_tally = [&state](const TallyConfig& config) { return apply_opened_tally(state, config); },
        // No controller can drive an axis before MIDI input does.
        .release_axes = nullptr,
        .change_camera_stream = [&state](std::size_t index, StreamChange change) {
            return apply_camera_stream_change(state, index, std::move(change));
        },
    };
}

}  // namespace kelmar
