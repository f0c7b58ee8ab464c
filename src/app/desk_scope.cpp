#include "app/desk_scope.hpp"

#include "app/app_state.hpp"
#include "app/camera_stream_change.hpp"
#include "ndi/monitor.hpp"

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
        .change_camera_stream = [&state](std::size_t index, StreamChange change) {
            return apply_camera_stream_change(state, index, std::move(change));
        },
        .show_main_camera = [&state](std::size_t index) { ndi_show_camera(*state.ndi, index); },
    };
}

}  // namespace kelmar
