// Storing the picture settings of every online camera in the desk, and sending a stored
// snapshot back to the cameras. Shared by the page's commands and the remote-control
// server, so every front door gives the same answers and texts.
#pragma once

#include "core/result.hpp"
#include "operations/scope.hpp"

#include <chrono>
#include <string>
#include <vector>

namespace kelmar {

inline constexpr std::string_view kNothingOnlineToStore = "No cameras are online, so there is nothing to store.";
inline constexpr std::string_view kNoCameraStateStored = "No camera state has been stored.";

// What a recall did: the names of the cameras that got the whole sequence, and of those
// that never came online, each in the order of the stored cameras.
struct CameraRecallReport {
    std::vector<std::string> sent;
    std::vector<std::string> skipped;
    bool operator==(const CameraRecallReport&) const = default;
};

// How long a recall waits for each camera to come online: this many looks at its status,
// this far apart (about 10 s in all).
inline constexpr int kRecallOnlineChecks = 40;
inline constexpr std::chrono::milliseconds kRecallOnlineCheckPause{250};

// The twenty picture settings of every online channel become the desk's camera state
// (replacing the earlier one whole) with the current UTC time; desk.json is saved, the
// show marked changed, "desk-reloaded" emitted and the desk marked changed. Answers the
// desk as it stood right after the change. With no channel online nothing changes.
Async<Result<Desk>> capture_camera_state(const DeskScope& scope);

// Sends each stored camera's settings to the channel of its slot, all cameras side by
// side, each after waiting for its channel to come online (skipped when it does not).
// Completes when every camera is done. Changes nothing in the desk and emits nothing of
// its own.
Async<Result<CameraRecallReport>> recall_stored_camera_state(const DeskScope& scope);

// The JSON answer {"sent": [...], "skipped": [...]}.
std::string camera_recall_report_to_json(const CameraRecallReport& report);

}  // namespace kelmar
