// The recording session: starting a recording (its checks in order, the back end chosen
// by the format, one thread "rec-{}" per recorded camera), the monitor task that hands
// each camera its NDI source, switches between folders A and B and publishes the status,
// and stopping it (every file finished before the stop returns).
#pragma once

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "ndi/record_library.hpp"
#include "ndi/record_program.hpp"
#include "ndi/record_state.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kelmar {

// What writes the files of a recording: loaded once per start for its format.
class RecordBackend {
public:
    virtual ~RecordBackend() = default;
    // Added to the start line of ndi.log (the recording program's path); empty here.
    virtual std::string start_log_suffix() const { return {}; }
    // How long after its last picture a camera still counts as recording.
    virtual std::uint64_t freshness_window_ms() const = 0;
    // The body of one camera's thread.
    virtual std::function<void()> camera_thread(CameraThreadContext ctx) const = 0;
    // After every camera thread has ended: waits for the files and answers the log line.
    virtual std::string finish() = 0;
};
using RecordBackendPtr = std::shared_ptr<RecordBackend>;

// The recorder library as a back end.
RecordBackendPtr make_library_backend(RecorderLibraryPtr library);
// NDI's recording program at `program` as a back end.
RecordBackendPtr make_record_program_backend(std::string program);

// Loads the back end of a format, or answers why it cannot.
using RecordBackendLoader = std::function<Result<RecordBackendPtr>(RecordFormat)>;
// The library formats load the recorder library from `candidates`; the pass-through
// format looks for NDI's recording program at `programs`.
RecordBackendLoader default_record_backend_loader(
    std::vector<std::string> candidates = default_recorder_library_candidates(),
    std::vector<std::string> programs = default_record_program_candidates());

using FreeBytesFn = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;
// Starts a named thread or throws std::system_error.
using RecordThreadStarter = std::function<std::thread(std::string name, std::function<void()> body)>;
std::thread start_record_thread(std::string name, std::function<void()> body);

// The session's settings beyond the recording settings: the lengths tests shorten, the
// free-space reading they fake, and the back ends.
struct RecordingSessionOptions {
    // One of the settings' split minutes.
    std::chrono::milliseconds splitUnit{60'000};
    // The monitor's beat: sources every beat, status every second beat, folders every tenth.
    std::chrono::milliseconds monitorTick{500};
    FreeBytesFn freeBytes;  // empty: the file system's (folder_free_bytes)
    RecordBackendLoader loadBackend;  // empty: default_record_backend_loader()
    RecordThreadStarter startThread = start_record_thread;
};

// The running recording as the session keeps it: the slot's content plus the camera
// threads and the back end.
struct RunningRecording : ActiveRecording {
    std::vector<std::thread> threads;
    RecordBackendPtr backend;
    std::shared_ptr<NdiLog> log;
    // Ends the threads if the recording is dropped without a stop.
    ~RunningRecording() override;
};

// Folder A or B checked for a recording: the folder, or "Folder {} ({}) is not there. …"
// or "Folder {} ({}) cannot be written to: {}". Leaves no test file behind. Blocking.
Result<std::filesystem::path> probe_recording_folder(char letter, const std::string& folder);

// Each selected slot's camera number (slot + 1) and desk name (empty when the list has none).
std::vector<std::pair<std::uint32_t, std::string>> camera_recording_names(const std::vector<std::size_t>& slots,
                                                                          const std::vector<std::string>& names);

// One file label per camera: the trimmed name with "/", ":", "\", NUL and control
// characters made "-", "Camera {}" for a blank one; labels that two cameras share
// (compared without case) get " ({number})", until no two are the same.
std::vector<std::string> camera_file_labels(const std::vector<std::pair<std::uint32_t, std::string>>& cameras);

// Starts a recording of the armed, enabled cameras. Blocking (folder checks, loading);
// the monitor task is started on `ex`, its blocking steps on `blocking`. Every outcome is
// stored as the last start error, published as "rec-status" and told to the notifier.
Result<void> start_recording(const std::shared_ptr<RecorderState>& state, const std::vector<std::string>& names,
                             const std::vector<bool>& enabled, Executor ex, asio::thread_pool& blocking,
                             RecordingSessionOptions options = {});

// Stops the running recording: blocks until every camera thread has ended and the files
// are finished (at most 20 s of waiting for the library). A second stop while one is in
// progress (an exit during a stop) waits for that one. Nothing when nothing records.
void stop_recording(RecorderState& state);

// One folder check of the monitor: switches to the other folder when the active one has
// less than 2,000,000,000 bytes free and the other at least that; true when it switched.
bool check_recording_folders(RecordingSession& session, NdiLog& log, const FreeBytesFn& free_bytes);

}  // namespace kelmar
