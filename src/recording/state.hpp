// RecorderState: the one recording object of the process. It holds the recording
// settings, the running recording (the session slot) and the last start error, each
// behind its own short lock, and tells the page and the remote-control push about every
// change of the settings.
//
// Lock order: stop lock, start lock, session lock, start-error lock. A stop takes the stop
// lock, and the start lock only while it takes the recording out of the slot; a start holds
// the start lock across its slow checks (folders, loading) and the session lock only to put
// the recording in the slot; the status builder takes the start-error lock while it holds
// the session lock; no other lock is taken while the settings lock is held; no lock is
// held across an asynchronous wait.
#pragma once

#include "core/clock.hpp"
#include "core/events.hpp"
#include "core/guarded.hpp"
#include "core/result.hpp"
#include "ndi/sources.hpp"
#include "recording/config.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kelmar {

struct NdiState;

// What a recording is started with; fixed from the start to the stop.
struct RecordingPlan {
    std::string time_prefix;
    std::filesystem::path folder_a;
    std::optional<std::filesystem::path> folder_b;
    Clock::time_point started_at{};
    Clock::time_point epoch{};
    std::uint32_t frame_rate = 25;
    std::uint32_t split_minutes = 0;
    RecordFormat format = RecordFormat::ndiPassthrough;
};

// Where new files go: the folder (A or B) and the count of switches it was chosen under,
// read together.
struct RecordingFolder {
    bool on_b = false;  // false = folder A, true = folder B
    std::uint64_t generation = 0;
};

// What every camera thread and the monitor know of one recording: its plan and the
// folder being written to, which only the monitor changes.
class RecordingSession {
public:
    explicit RecordingSession(RecordingPlan plan = {}) : plan(std::move(plan)) {}
    RecordingSession(const RecordingSession&) = delete;
    RecordingSession& operator=(const RecordingSession&) = delete;

    const RecordingPlan plan;

    // The folder and its generation in one reading: a file opened with this generation is
    // always in this folder.
    RecordingFolder folder() const { return unpack(folder_.load()); }
    // True while folder B is written to.
    bool on_folder_b() const { return folder().on_b; }
    // Counts the switches: a camera whose file was opened under another count opens a new one.
    std::uint64_t folder_generation() const { return folder().generation; }
    // Moves the writing to the other folder.
    void switch_folder()
    {
        std::uint64_t was = folder_.load();
        while (!folder_.compare_exchange_weak(was, pack({!unpack(was).on_b, unpack(was).generation + 1}))) {
        }
    }
    // Which folder is written to, set before the cameras start (no switch is counted).
    void set_folder_b_active(bool on_b)
    {
        std::uint64_t was = folder_.load();
        while (!folder_.compare_exchange_weak(was, pack({on_b, unpack(was).generation}))) {
        }
    }

private:
    static std::uint64_t pack(RecordingFolder f) { return f.generation << 1 | (f.on_b ? 1u : 0u); }
    static RecordingFolder unpack(std::uint64_t v) { return {(v & 1) != 0, v >> 1}; }
    std::atomic<std::uint64_t> folder_{0};
};

// One recorded camera, kept up to date by its back end and read by the status.
class CameraRecorder {
public:
    // `freshness_window_ms`: how long after its last picture the camera still counts as recording.
    explicit CameraRecorder(std::size_t slot = 0, std::string file_label = {}, std::uint64_t freshness_window_ms = 2500)
        : slot_(slot), file_label_(std::move(file_label)), freshness_window_ms_(freshness_window_ms)
    {
    }
    CameraRecorder(const CameraRecorder&) = delete;
    CameraRecorder& operator=(const CameraRecorder&) = delete;

    std::size_t slot() const { return slot_; }
    const std::string& file_label() const { return file_label_; }
    std::uint64_t freshness_window_ms() const { return freshness_window_ms_; }
    // The NDI source the monitor hands the camera, and what its stream shows.
    ReceiverSource& source() const { return *source_; }
    StreamStats& stats() const { return *stats_; }

    std::uint32_t part() const { return part_.load(); }
    void set_part(std::uint32_t n) { part_.store(n); }
    std::uint32_t dropped() const { return dropped_.load(); }
    void set_dropped(std::uint32_t n) { dropped_.store(n); }
    // Whether the file being written has sound (not merely whether the camera sends it).
    bool has_audio() const { return audio_.load(); }
    void set_audio(bool on) { audio_.store(on); }

    void set_file_path(std::string path) { file_path_.set(std::move(path)); }
    std::string file_path() const { return file_path_.get(); }
    void set_error(std::string text) { error_.set(std::move(text)); }
    std::string error() const { return error_.get(); }

private:
    const std::size_t slot_;
    const std::string file_label_;
    const std::uint64_t freshness_window_ms_;
    const std::shared_ptr<ReceiverSource> source_ = std::make_shared<ReceiverSource>();
    const std::shared_ptr<StreamStats> stats_ = std::make_shared<StreamStats>();
    std::atomic<std::uint32_t> part_{0};
    std::atomic<std::uint32_t> dropped_{0};
    std::atomic<bool> audio_{false};
    Guarded<std::string> file_path_;
    Guarded<std::string> error_;
};

// The running recording: what fills the session slot from start to stop. Its cameras are
// added before it goes into the slot and stay as they are; the session code keeps its
// threads and loaded back end beside these.
class ActiveRecording {
public:
    explicit ActiveRecording(std::shared_ptr<RecordingSession> session = std::make_shared<RecordingSession>())
        : session_(std::move(session))
    {
    }
    ActiveRecording(const ActiveRecording&) = delete;
    ActiveRecording& operator=(const ActiveRecording&) = delete;
    virtual ~ActiveRecording() = default;

    const std::shared_ptr<RecordingSession>& session() const { return session_; }
    // The camera recorded in `slot`, or none.
    std::shared_ptr<CameraRecorder> camera(std::size_t slot) const
    {
        return slot < cameras_.size() ? cameras_[slot] : nullptr;
    }
    const std::array<std::shared_ptr<CameraRecorder>, kRecordSlots>& cameras() const { return cameras_; }
    // Adds a camera at its slot (0..7), before the recording is shared.
    void add_camera(std::shared_ptr<CameraRecorder> camera)
    {
        if (camera && camera->slot() < cameras_.size()) cameras_[camera->slot()] = std::move(camera);
    }

private:
    std::shared_ptr<RecordingSession> session_;
    std::array<std::shared_ptr<CameraRecorder>, kRecordSlots> cameras_{};
};

class RecorderState {
public:
    RecorderState(EventSink& app, std::shared_ptr<NdiState> ndi, std::optional<std::filesystem::path> settings_path,
                  RecordingConfig config)
        : app_handle(app), ndi(std::move(ndi)), settings_path(std::move(settings_path)),
          settings_(normalize_recording_config(std::move(config)))
    {
    }
    RecorderState(const RecorderState&) = delete;
    RecorderState& operator=(const RecorderState&) = delete;

    // Events to every window.
    EventSink& app_handle;
    // The runtime, the finder and the epoch of every millisecond time.
    const std::shared_ptr<NdiState> ndi;
    // recording.json; none without a home folder (the settings are then never written).
    const std::optional<std::filesystem::path> settings_path;
    // Called after every change of the settings or of the recording state (the
    // remote-control push); set by the setup hook before the state is shared.
    std::function<void()> status_notifier;
    // The back ends this installation can record with; set by the setup hook before the
    // state is shared.
    RecordBackends backends;

    // Runs `f` on the session slot (a std::unique_ptr<ActiveRecording>&, filled exactly
    // while a recording runs) under the session lock and answers its result. The start
    // holds it only to look at the slot and to fill it, the status builder for a whole
    // build. `f` must not wait; of the other locks it may take only the start-error lock.
    template <class F>
    decltype(auto) with_session(F&& f)
    {
        std::lock_guard lk(session_mutex_);
        return std::forward<F>(f)(session_);
    }

    // Runs `f` holding the start lock: one start at a time, its slow checks outside the
    // session lock, so status builds go on meanwhile.
    template <class F>
    decltype(auto) starting(F&& f)
    {
        std::lock_guard lk(start_mutex_);
        return std::forward<F>(f)();
    }

    // Takes the recording out of the slot and hands it (or nothing) to `finish`, holding
    // the stop lock until `finish` returns: a second stop (the exit) waits for one in
    // progress until its files are finished, and then finds the slot empty. A start in
    // progress (bounded by its folder deadline) is waited for, so the stop finds what it
    // started.
    template <class F>
    void stop_session(F&& finish)
    {
        std::lock_guard stopping(stop_mutex_);
        std::unique_ptr<ActiveRecording> taken;
        {
            std::lock_guard no_start(start_mutex_);
            taken = with_session([](auto& slot) { return std::move(slot); });
        }
        std::forward<F>(finish)(std::move(taken));
    }

    void set_start_error(std::string text) { start_error_.set(std::move(text)); }
    std::string start_error() const { return start_error_.get(); }

    // The settings lock guards only the copy in and out.
    RecordingConfig settings() const { return settings_.get(); }
    void replace_settings(RecordingConfig c) { settings_.set(std::move(c)); }

private:
    // Taken before the session lock, by stops only.
    std::mutex stop_mutex_;
    // Taken before the session lock, by starts (and by a stop while it empties the slot).
    std::mutex start_mutex_;
    std::mutex session_mutex_;
    std::unique_ptr<ActiveRecording> session_;
    Guarded<std::string> start_error_;
    Guarded<RecordingConfig> settings_;
};

// A copy of the current settings.
RecordingConfig recording_config_snapshot(const RecorderState& s);
// True while the session slot is filled.
bool is_recording_active(RecorderState& s);
// True while a recording runs and records slot `index`; the camera's output and its
// network are then left alone.
bool is_armed_for_running_recording(RecorderState& s, std::size_t index);

inline constexpr std::string_view kSettingsFrozenText = "Stop recording before changing the recording settings.";

// The outcome of a change: the stored settings and, when recording.json could not be
// written, the reason. The change stands (in memory, with its events) even then.
struct RecordingConfigChange {
    RecordingConfig stored;
    std::optional<std::string> save_error;
};

// Refused while recording; otherwise stores the normalised settings, writes
// recording.json, emits "rec-config" and "rec-status" and calls the status notifier.
// Blocking (it writes the file and builds the status): run it on the pool.
Result<RecordingConfigChange> set_recording_config(RecorderState& s, RecordingConfig config);

// Arms or disarms one slot (0..7) on a snapshot of the settings and stores it as above.
// "No channel {}." with the 1-based number for a slot outside 0..7. Blocking.
Result<RecordingConfigChange> set_recording_armed(RecorderState& s, std::uint64_t index, bool armed);

}  // namespace kelmar
