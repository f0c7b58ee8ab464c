// What the remote control reads and drives: the desk operations' scope (channels, desk,
// show, events, change marks, selection, panel lock) and the neighbours it asks for the
// tally and the recording. The application builds one from its state.
#pragma once

#include "camera_http/audio/camera_audio.hpp"
#include "operations/scope.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelmar {

struct ControlScope {
    DeskScope desk;
    // The tally of the camera with this tally key: "off", "preview" or "program"; nothing
    // without a key or while no tally source is set.
    std::function<std::optional<std::string>(const std::optional<std::string>& tally_key)> channel_tally;
    // Whether an NDI recording runs, and the armed list of the recording settings (as
    // stored, not cut or padded). `desk` is a copy the caller has at hand.
    std::function<bool()> recording_active;
    std::function<std::vector<bool>(const Desk& desk)> ndi_armed;
    // Arms or disarms one camera (0..7) for NDI recording, as the page's arming does:
    // refused (the error) while a recording runs; when the change stands, the text of a
    // failed write of the settings file, or nothing when it was written.
    std::function<Async<Result<std::optional<std::string>>>(std::size_t index, bool armed)> arm_ndi;
    // Starts (true) or stops (false) the NDI recording; the error text when it fails.
    std::function<Async<std::optional<std::string>>(bool start)> ndi_record;
    // Changes one audio setting of a camera, as the page's audio_set does (without its
    // panel-lock check, which the dispatcher's lock rule stands for).
    std::function<Async<Result<CameraAudio>>(std::size_t index, AudioChange change)> change_camera_audio;
};

}  // namespace kelmar
