// The camera settings monitor: keeps the audio and output readings of the eight slots
// current, so the page also sees changes made on the camera itself.
#pragma once

#include "camera_http/monitor/camera_desk.hpp"

#include <array>
#include <memory>

namespace kelmar {

// Per slot: an audio failure has been logged since the last success.
using AudioFailureMarks = std::array<bool, 8>;

// One pass over the eight slots.
Async<void> run_camera_settings_pass(CameraDesk& desk, AudioFailureMarks& marks);

// Passes for ever, 2 s apart; started once by the setup hook. Ends only when the
// application state is gone.
Async<void> run_camera_settings_monitor(std::weak_ptr<CameraDesk> desk);

}  // namespace kelmar
