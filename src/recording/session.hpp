// The recording session: starting a recording (its checks in order, the back end chosen
// by the format, one thread "rec-{}" per recorded camera), the monitor task that hands
// each camera its NDI source, switches between folders A and B and publishes the status,
// and stopping it (every file finished before the stop returns).
#pragma once

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/worker_thread.hpp"
#include "recording/library.hpp"
#include "recording/program.hpp"
#include "recording/state.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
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
    // The body of one camera's thread; it ends soon after its stop token asks it to.
    virtual std::function<void(std::stop_token)> camera_thread(CameraThreadContext ctx) const = 0;
    // After every camera thread has ended: waits for the files and answers the log line.
    virtual std::string finish() = 0;
};
using RecordBackendPtr = std::shared_ptr<RecordBackend>;

// Waiting for the library's closed files at a stop: slices of this many milliseconds,
// at least this many of them, and then more for as long as the files keep growing (an
// encoder working through its queue), so an exit never cuts a file short that is still
// being finished, yet a library that has stuck is given up on.
inline constexpr std::chrono::milliseconds kLibraryWaitSlice{5000};
inline constexpr int kLibraryWaitSlices = 4;
// True once the library says every closed file is finished; false when it has not after
// the slices above. `progress` measures the files (their bytes on disk).
bool wait_for_library_files(const RecorderLibrary& library, const std::function<std::uint64_t()>& progress);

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

// Which back ends are installed: a recorder library file among `libraries`, NDI's
// recording program among `programs` (as the start looks for them). Blocking.
RecordBackends find_record_backends(const std::vector<std::string>& libraries = default_recorder_library_candidates(),
                                    const std::vector<std::string>& programs = default_record_program_candidates());

using FreeBytesFn = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;
// Checks folder A or B for a recording (tests replace it with one that does not answer).
using FolderProbeFn = std::function<Result<std::filesystem::path>(char letter, const std::string& folder)>;
// How long a folder has to answer its check at a start: a network share that does not
// answer is refused like a missing folder, and nothing waits on it for longer.
inline constexpr std::chrono::seconds kFolderProbeDeadline{5};
// Starts a camera's named thread (tests replace it to make a start fail).
using RecordThreadStarter =
    std::function<Result<WorkerThread>(std::string name, std::function<void(std::stop_token)> body)>;

// The session's settings beyond the recording settings: the lengths tests shorten, the
// free-space reading they fake, and the back ends.
struct RecordingSessionOptions {
    // One of the settings' split minutes.
    std::chrono::milliseconds split_unit{60'000};
    // The monitor's beat on the application clock: sources and folders every beat, the
    // status every second beat.
    std::chrono::milliseconds monitor_tick{500};
    FreeBytesFn free_bytes;  // empty: the file system's (folder_free_bytes)
    FolderProbeFn probe_folder;  // empty: probe_recording_folder
    RecordBackendLoader load_backend;  // empty: default_record_backend_loader()
    RecordThreadStarter start_thread = start_worker_thread;
};

// The running recording as the session keeps it: the slot's content plus the camera
// threads, the monitor task and the back end.
class RunningRecording : public ActiveRecording {
public:
    explicit RunningRecording(RecordBackendPtr backend,
                              std::shared_ptr<RecordingSession> session = std::make_shared<RecordingSession>());
    // Ends the monitor and the threads if the recording is dropped without a stop.
    ~RunningRecording() override;

    const RecordBackendPtr& backend() const { return backend_; }
    void add_thread(WorkerThread thread);
    void set_monitor(TaskHandle monitor) { monitor_ = std::move(monitor); }
    // Ends the monitor, asks every camera thread to stop and waits until each has ended.
    void stop_threads();

private:
    RecordBackendPtr backend_;
    TaskHandle monitor_;
    std::vector<WorkerThread> threads_;
};

// Folder A or B checked for a recording: the folder, or "Folder {} ({}) is not there. …"
// or "Folder {} ({}) cannot be written to: {}". Leaves no test file behind. Blocking.
Result<std::filesystem::path> probe_recording_folder(char letter, const std::string& folder);
// `probe` on a thread of its own, given up after kFolderProbeDeadline on the application
// clock with "Folder {} ({}) does not answer. …"; the thread of a probe that never returns
// is left to it. Blocking, for at most the deadline.
Result<std::filesystem::path> probe_recording_folder_within_deadline(const FolderProbeFn& probe, char letter,
                                                                     const std::string& folder);

// Each selected slot's camera number (slot + 1) and desk name (empty when the list has none).
std::vector<std::pair<std::uint32_t, std::string>> camera_recording_names(const std::vector<std::size_t>& slots,
                                                                          const std::vector<std::string>& names);

// The longest label, in bytes: a file name holds the time prefix (19 bytes), a blank,
// the label, the numbering of labels two cameras share (" (8)", even a few times over),
// " part 4294967295" and ".mov", and the file system takes 255 bytes.
inline constexpr std::size_t kMaxFileLabelBytes = 180;

// One file label per camera: the trimmed name with "/", ":", "\", NUL and control
// characters made "-", "Camera {}" for a blank one, cut to kMaxFileLabelBytes at a
// character's start; labels that two cameras share
// (compared without case) get " ({number})", until no two are the same.
std::vector<std::string> camera_file_labels(const std::vector<std::pair<std::uint32_t, std::string>>& cameras);

// Starts a recording of the armed, enabled cameras. Blocking (folder checks, loading,
// outside the session lock: status builds go on meanwhile); the monitor task is started
// on `ex`, its blocking steps on `blocking`. Every outcome is stored as the last start
// error, published as "rec-status" and told to the notifier.
Result<void> start_recording(const std::shared_ptr<RecorderState>& state, const std::vector<std::string>& names,
                             const std::vector<bool>& enabled, Executor ex, asio::thread_pool& blocking,
                             RecordingSessionOptions options = {});

// Stops the running recording: blocks until every camera thread has ended and the files
// are finished (for the library: 20 s of waiting at least, and longer for as long as its
// files still grow, see wait_for_library_files). A second stop while one is in
// progress (an exit during a stop) waits for that one. Nothing when nothing records.
void stop_recording(RecorderState& state);

// Below this a folder counts as nearly full, whatever the rate of writing.
inline constexpr std::uint64_t kLowFolderBytes = 2'000'000'000;
// How many seconds of writing at the measured rate a folder must still hold: the
// cameras reach the switch at their next frame, well within this.
inline constexpr std::chrono::seconds kFolderSwitchLead{5};

// What the monitor has seen of the active folder: its last free space and the rate at
// which it is being filled, so that the switch comes early enough at any rate.
struct FolderWatch {
    std::optional<std::uint64_t> last;
    bool last_slot = false;
    Clock::time_point last_at{};
    double rate_bytes_per_second = 0;

    // The free space below which the active folder is left: 2,000,000,000 bytes, or the
    // reserve plus kFolderSwitchLead of writing at the measured rate when that is more.
    std::uint64_t low_bytes() const;
    void measure(bool slot, std::uint64_t free, Clock::time_point now);
};

// One folder check of the monitor: switches to the other folder when the active one has
// less than the watch's low mark free and the other at least that, or when the active one
// has less than 2,000,000,000 bytes and the other at least that; true when it switched.
bool check_recording_folders(RecordingSession& session, const FreeBytesFn& free_bytes, FolderWatch& watch,
                             Clock::time_point now);
// The same without a measured rate (the low mark is 2,000,000,000 bytes).
bool check_recording_folders(RecordingSession& session, const FreeBytesFn& free_bytes);

}  // namespace kelmar
