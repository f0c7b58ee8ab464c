#include "app/app_state.hpp"

#include "app/camera_host.hpp"

namespace kelmar {

Async<std::optional<std::string>> AppState::camera_host(std::size_t index)
{
    return http_camera_host(*this, index);
}

bool AppState::records_to_card(std::size_t index)
{
    return index < channels.size() && snapshot_channel_state(*channels[index]).is_recording;
}

bool AppState::recorded_through_ndi(std::size_t index)
{
    return recorder && is_armed_for_running_recording(*recorder, index);
}

void AppState::emit_camera_event(std::string_view name, std::string payload_json)
{
    app.emit_event(name, std::move(payload_json));
}

}  // namespace kelmar
