#include "app/camera_audio_state.hpp"

#include <fmt/format.h>

namespace kelmar {

std::string audio_log_message(std::size_t index, const std::optional<CameraAudio>& a)
{
    if (!a) return fmt::format("audio: camera {} has no audio reading", index + 1);
    return fmt::format("audio: camera {} reads {}, volume {}{}, auto gain {}, noise reduction {}", index + 1, a->source,
                       a->volume, a->mute ? " MUTED" : "", a->agc ? "true" : "false",
                       a->noiseReduction ? a->noiseLevel : std::string("off"));
}

Async<void> report_camera_audio(AppState& state, std::size_t index, std::optional<CameraAudio> reading)
{
    auto& table = state.readings.audio;
    if (index >= table.slots.size()) co_return;
    auto guard = co_await table.lock.lock();
    auto& slot = table.slots[index];
    if (slot == reading) co_return;
    slot = reading;
    if (state.readings.log) state.readings.log("page: " + audio_log_message(index, reading));
    nlohmann::ordered_json payload;
    payload["index"] = index;
    payload["audio"] = camera_audio_json(reading);
    state.app.emit_event("audio-state", payload.dump());
}

}  // namespace kelmar
