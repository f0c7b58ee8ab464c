/*
 * Words audio readings for the log and hands them to report_reading together with the audio table
 * and event name. change_camera_audio gets the slot's host from the desk, applies the change and
 * sends the resulting reading down the same path before returning it.
 */
#include "camera_http/monitor/camera_audio_state.hpp"
#include "camera_http/monitor/reading_report.hpp"

#include <fmt/format.h>

namespace kelmar {

std::string audio_log_message(std::size_t index, const std::optional<CameraAudio>& a)
{
    if (!a) return fmt::format("audio: camera {} has no audio reading", index + 1);
    return fmt::format("audio: camera {} reads {}, volume {}{}, auto gain {}, noise reduction {}", index + 1, a->source,
                       a->volume, a->mute ? " MUTED" : "", a->agc ? "true" : "false",
                       a->noise_reduction ? a->noise_level : std::string("off"));
}

Async<void> report_camera_audio(CameraDesk& desk, std::size_t index, std::optional<CameraAudio> reading)
{
    co_await report_reading(desk, desk.camera_readings().audio, index, std::move(reading), audio_log_message, "audio", "audio-state");
}

Async<Result<CameraAudio>> change_camera_audio(CameraDesk& desk, std::size_t index, AudioChange change)
{
    auto host = co_await desk.camera_host(index);
    if (!host) co_return make_error(std::string(audio_texts::no_audio));
    auto reading = co_await apply_audio_change(std::move(*host), std::move(change));
    // A failed change reports nothing, so the stored reading stays as it was and the caller gets
    // the error.
    if (reading) co_await report_camera_audio(desk, index, *reading);
    co_return reading;
}

}  // namespace kelmar
