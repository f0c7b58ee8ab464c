// The library back end of a recording (the library formats): the recorder library, loaded at
// every start of such a recording, and the camera thread "rec-{}" that receives one
// camera's NDI stream and writes it through the library as a constant-rate video with
// matching audio, splitting and switching folders as the session says.
#pragma once

#include "core/dynamic_library.hpp"
#include "core/result.hpp"
#include "recording/state.hpp"
#include "ndi/runtime.hpp"

#include "kelmar_recorder.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

namespace kelmar {

// The eight entry points and the loader's handle; the library is closed again when the
// last holder lets go, so each recording loads it afresh.
struct RecorderLibrary {
    kelmar_rec_open_fn open = nullptr;
    kelmar_rec_video_fn video = nullptr;
    kelmar_rec_audio_fn audio = nullptr;
    kelmar_rec_origin_fn origin = nullptr;
    kelmar_rec_dropped_fn dropped = nullptr;
    kelmar_rec_close_fn close = nullptr;
    kelmar_rec_wait_fn wait = nullptr;
    kelmar_rec_state_fn state = nullptr;
    DynamicLibrary library;
};
using RecorderLibraryPtr = std::shared_ptr<const RecorderLibrary>;

// Where the library is looked for: "../lib/libkelmarrecorder.so" from the program's
// folder (when the program's path is known). No folder of the build machine.
std::vector<std::string> default_recorder_library_candidates();

// The first candidate that opens, with all eight functions; else "The recorder library
// was not found ({})." with the last candidate's "path: loader message", or a text naming
// the missing function. Blocking.
Result<RecorderLibraryPtr> load_recorder_library(const std::vector<std::string>& candidates);

// "{time_prefix} {label}{ part N}.{mov|mp4}" in `folder` (one reading of the session's
// folder, taken once per file); nothing when the session has no such folder.
std::optional<std::filesystem::path> record_file_path(const RecordingSession& session, const std::string& label,
                                                      std::uint32_t part, RecordingFolder folder);
// The same in the folder being written to now.
inline std::optional<std::filesystem::path> record_file_path(const RecordingSession& session, const std::string& label,
                                                             std::uint32_t part)
{
    return record_file_path(session, label, part, session.folder());
}

// The recorder library ends a file cleanly once its disk has less than this left, and
// refuses the frames that follow; the application shows such a camera as an error.
inline constexpr std::uint64_t kRecordReserveBytes = KELMAR_REC_RESERVE_BYTES;

// The camera's error while its folder is below the reserve.
std::string folder_full_text(char letter);

// What a camera thread is given.
struct CameraThreadContext {
    NdiRuntimePtr runtime;
    std::shared_ptr<RecordingSession> session;
    std::shared_ptr<CameraRecorder> camera;
    // How long one of the settings' split minutes lasts (a minute; tests shorten it).
    std::chrono::milliseconds split_unit{60'000};
    // Free bytes of a folder (the file system's when empty).
    std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> free_bytes{};
    // Told the path of every file the library opened for this camera.
    std::function<void(const std::string&)> file_opened{};
};

// Body of the thread "rec-{slot}": runs until `stop` is requested, then closes its file
// (the library finishes it in the background) and logs its summary.
void run_library_recorder(const CameraThreadContext& ctx, RecorderLibraryPtr library, std::stop_token stop);

}  // namespace kelmar
