// The stream readings of the HTTP cameras: the reporter and its log line.
#pragma once

#include "camera_http/monitor/camera_desk.hpp"

#include <optional>
#include <string>

namespace kelmar {

// Stores, logs and announces ("stream-state") a changed reading of slot `index`; nothing
// when it is unchanged.
Async<void> report_camera_stream(CameraDesk& desk, std::size_t index, std::optional<CameraStream> reading);

// "stream: camera {n} output {output}, {resolution}", or "stream: camera {n} has no
// output reading".
std::string stream_log_message(std::size_t index, const std::optional<CameraStream>& reading);

}  // namespace kelmar
