// AppState: the one shared application state, built by the setup hook, registered with
// the shell and held by every command body, notifier and background task for the life
// of the process. The setup hook builds every subsystem and hands it to the constructor.
#pragma once

#include "app/app_tally.hpp"
#include "camera_http/monitor/camera_desk.hpp"
#include "operations/desk_change.hpp"
#include "channel/channel.hpp"
#include "control/control_server.hpp"
#include "core/sync.hpp"
#include "desk/desk_file.hpp"
#include "desk/records.hpp"
#include "desk/show_state.hpp"
#include "midi/midi_actions.hpp"
#include "midi/midi_input.hpp"
#include "ndi/state.hpp"
#include "recording/state.hpp"
#include "platform/shell.hpp"

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kelmar {

// The subsystems the setup hook builds before the state that holds them.
struct AppSubsystems {
    std::shared_ptr<TallyHub> tally;
    std::shared_ptr<MidiState> midi;
    std::shared_ptr<MidiActionQueue> midi_actions;
    std::shared_ptr<NdiState> ndi;
    std::shared_ptr<ControlServer> control;
    std::shared_ptr<RecorderState> recorder;
};

struct AppState : CameraDesk {
    AppState(AppHandle& app, std::vector<ChannelPtr> channels, std::shared_ptr<DeskStore> desk_store,
             std::shared_ptr<DeskChangeMarks> desk_changes, AppSubsystems parts)
        : app(app), channels(std::move(channels)), desk_path(desk_store->path()),
          desk_changes(std::move(desk_changes)), desk_store(std::move(desk_store)), show(app),
          tally(std::move(parts.tally)), midi(std::move(parts.midi)), midi_actions(std::move(parts.midi_actions)),
          ndi(std::move(parts.ndi)), control(std::move(parts.control)), recorder(std::move(parts.recorder))
    {
    }
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    // The shell's handle: events, windows, the run time.
    AppHandle& app;
    // The eight channel objects, slot order; the list never changes.
    const std::vector<ChannelPtr> channels;
    // desk.json; nothing without a home folder.
    const std::optional<std::filesystem::path> desk_path;
    // The changed marks that the remote-control push takes.
    const std::shared_ptr<DeskChangeMarks> desk_changes;

    // The desk behind the desk lock (held across waits by its users), its file and the
    // credential store.
    const std::shared_ptr<DeskStore> desk_store;
    AsyncLocked<Desk>& desk() { return desk_store->desk(); }

    // The selected channel 0..7 and the panel lock (not persisted).
    std::atomic<std::size_t> selected{0};
    std::atomic<bool> locked{false};

    // The open show's path and changed flag, behind their own lock.
    ShowStore show;

    // The readings of the HTTP cameras' features (link, …), behind their tables' locks.
    CameraReadings readings;

    // The tally hub; its client starts when start-up applies the desk's source.
    const std::shared_ptr<TallyHub> tally;
    // MIDI input, the queue it feeds the MIDI action task through, and the
    // controller-axis motion.
    const std::shared_ptr<MidiState> midi;
    const std::shared_ptr<MidiActionQueue> midi_actions;
    AsyncLocked<AxisMotionState> axis_motion;
    // NDI monitoring: the runtime, ndi.log, the finder's sources, the page channel.
    const std::shared_ptr<NdiState> ndi;

    // The remote-control server.
    const std::shared_ptr<ControlServer> control;
    // NDI recording: its settings, the running recording and the last start error.
    const std::shared_ptr<RecorderState> recorder;

    // Marks a change for the remote-control push; ignored once the receiver has ended.
    void queue_desk_change(DeskChangeNotice n) const
    {
        if (desk_changes) desk_changes->mark(n);
    }

    // What the HTTP cameras' reporters and monitors ask of the application (app_state.cpp).
    CameraReadings& camera_readings() override { return readings; }
    Async<std::optional<std::string>> camera_host(std::size_t index) override;
    bool records_to_card(std::size_t index) override;
    bool recorded_through_ndi(std::size_t index) override;
    void emit_camera_event(std::string_view name, std::string payload_json) override;
};

}  // namespace kelmar
