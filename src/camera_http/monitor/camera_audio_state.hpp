// The audio readings of the HTTP cameras: the reporter and its log line.
#pragma once

#include "camera_http/monitor/camera_desk.hpp"

#include <optional>
#include <string>

namespace kelmar {

// Stores, logs and announces ("audio-state") a changed reading of slot `index`; nothing
// when it is unchanged.
Async<void> report_camera_audio(CameraDesk& desk, std::size_t index, std::optional<CameraAudio> reading);

// Changes one audio setting of camera `index` (an HTTP camera with a host) and reports
// the reading after the change; the page and the remote control both come here.
Async<Result<CameraAudio>> change_camera_audio(CameraDesk& desk, std::size_t index, AudioChange change);

// "audio: camera {n} reads {source}, volume {v}[ MUTED], auto gain {agc}, noise reduction
// {level|off}", or "audio: camera {n} has no audio reading".
std::string audio_log_message(std::size_t index, const std::optional<CameraAudio>& reading);

}  // namespace kelmar
