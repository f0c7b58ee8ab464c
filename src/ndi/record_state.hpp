// RecorderState: the one recording object of the process. It holds the recording
// settings, the running recording (the session slot) and the last start error, each
// behind its own short lock, and tells the page and the remote-control push about every
// change of the settings.
//
// Lock order: the settings lock is never held with another; the status builder takes the
// start-error lock while it holds the session lock, in that order; no lock is held across
// an asynchronous wait.
#pragma once

#include "core/clock.hpp"
#include "core/events.hpp"
#include "core/result.hpp"
#include "ndi/record_config.hpp"
#include "ndi/sources.hpp"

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

// What every camera thread and the monitor know of one recording; unchanged after the
// start except for the atomic fields.
struct RecordingSession {
    std::string time_prefix;
    std::filesystem::path folder_a;
    std::optional<std::filesystem::path> folder_b;
    Clock::time_point started_at{};
    Clock::time_point epoch{};
    std::atomic<std::uint64_t> folder_generation{0};
    std::uint32_t frame_rate = 25;
    std::uint32_t split_minutes = 0;
    RecordFormat format = RecordFormat::ndiPassthrough;
    std::atomic<bool> active_slot{false};  // false = folder A, true = folder B
};

// One recorded camera, kept up to date by its back end and read by the status.
struct CameraRecorder {
    std::string file_label;
    std::shared_ptr<ReceiverSource> source = std::make_shared<ReceiverSource>();
    std::shared_ptr<StreamStats> stats = std::make_shared<StreamStats>();
    std::size_t slot = 0;
    std::atomic<std::uint32_t> part{0};
    std::atomic<std::uint32_t> dropped{0};
    std::atomic<bool> audio{false};
    // How long after its last picture a camera still counts as recording.
    std::uint64_t freshness_window_ms = 2500;

    void set_file_path(std::string path)
    {
        std::lock_guard lk(fileMutex_);
        filePath_ = std::move(path);
    }
    std::string file_path() const
    {
        std::lock_guard lk(fileMutex_);
        return filePath_;
    }
    void set_error(std::string text)
    {
        std::lock_guard lk(errorMutex_);
        error_ = std::move(text);
    }
    std::string error() const
    {
        std::lock_guard lk(errorMutex_);
        return error_;
    }

private:
    mutable std::mutex fileMutex_;
    std::string filePath_;
    mutable std::mutex errorMutex_;
    std::string error_;
};

// The running recording: what fills the session slot from start to stop. The session
// code keeps its threads, stop flag and loaded back end beside these.
struct ActiveRecording {
    std::array<std::shared_ptr<CameraRecorder>, kRecordSlots> recorders{};
    std::shared_ptr<std::atomic<bool>> stop_flag = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<RecordingSession> session = std::make_shared<RecordingSession>();

    virtual ~ActiveRecording() = default;
};

struct RecorderState {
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
    // The back ends this installation can record with; set by the setup hook.
    RecordBackends backends;

    // The session slot: filled exactly while a recording runs. Held by the start across
    // its checks and thread starts, and by the status builder for a whole build.
    std::mutex session_mutex;
    std::unique_ptr<ActiveRecording> session;  // under session_mutex
    // Held by a stop from taking the recording out until its files are finished, so a
    // second stop (the exit) waits for one in progress. Taken before session_mutex.
    std::mutex stop_mutex;

    void set_start_error(std::string text)
    {
        std::lock_guard lk(startErrorMutex_);
        startError_ = std::move(text);
    }
    std::string start_error() const
    {
        std::lock_guard lk(startErrorMutex_);
        return startError_;
    }

    // The settings lock guards only the copy in and out.
    RecordingConfig settings() const
    {
        std::lock_guard lk(settingsMutex_);
        return settings_;
    }
    void replace_settings(RecordingConfig c)
    {
        std::lock_guard lk(settingsMutex_);
        settings_ = std::move(c);
    }

private:
    mutable std::mutex settingsMutex_;
    RecordingConfig settings_;  // under settingsMutex_
    mutable std::mutex startErrorMutex_;
    std::string startError_;  // under startErrorMutex_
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
