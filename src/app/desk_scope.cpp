#include "app/desk_scope.hpp"

#include "app/app_state.hpp"
#include "app/app_tally.hpp"
#include "camera_http/monitor/camera_stream_change.hpp"
#include "ndi/monitor.hpp"

namespace kelmar {

Async<void> release_midi_axes(AppState& state, std::size_t index, bool online)
{
    DeskScope scope = desk_scope(state);
    Async<void> release = release_axis_motion(scope, state.axis_motion, index, online);
    co_await std::move(release);
}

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
        .release_axes = [&state](std::size_t index, bool online) { return release_midi_axes(state, index, online); },
        .change_camera_stream = [&state](std::size_t index, StreamChange change) {
            return apply_camera_stream_change(state, index, std::move(change));
        },
        .show_main_camera = [&state](std::size_t index) { ndi_show_camera(*state.ndi, index); },
    };
}

}  // namespace kelmar
