// One camera's output or recording change, with the checks that need the application
// state: the camera's host, its card recording and the per-camera busy flag that keeps a
// second change of the same camera (and the settings monitor) away while one runs.
#pragma once

#include "camera_http/monitor/camera_desk.hpp"
#include "camera_http/stream/stream_change.hpp"

#include <cstddef>

namespace kelmar {

// Refuses a slot without an HTTP camera, a recording-format change while the camera
// records to its card, and a change while another one runs on the same camera; else
// makes the change, then stores and announces ("stream-state") the reading taken after
// it and answers it.
Async<Result<CameraStream>> apply_camera_stream_change(CameraDesk& desk, std::size_t index, StreamChange change);

}  // namespace kelmar
