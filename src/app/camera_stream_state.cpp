#include "app/camera_stream_state.hpp"

#include <fmt/format.h>

namespace kelmar {

std::string stream_log_message(std::size_t index, const std::optional<CameraStream>& s)
{
    if (!s) return fmt::format("stream: camera {} has no output reading", index + 1);
    return fmt::format("stream: camera {} output {}, {}", index + 1, s->output, s->resolution);
}

Async<void> report_camera_stream(AppState& state, std::size_t index, std::optional<CameraStream> reading)
{
    auto& table = state.readings.stream;
    if (index >= table.slots.size()) co_return;
    auto guard = co_await table.lock.lock();
    auto& slot = table.slots[index];
    if (slot == reading) co_return;
    slot = reading;
    if (state.readings.log) state.readings.log("page: " + stream_log_message(index, reading));
    nlohmann::ordered_json payload;
    payload["index"] = index;
    payload["stream"] = camera_stream_json(reading);
    state.app.emit_event("stream-state", payload.dump());
}

}  // namespace kelmar
