#include "app/setup.hpp"

#include "app/app_state.hpp"
#include "app/app_tally.hpp"
#include "app/desk_scope.hpp"
#include "app/menu.hpp"
#include "app/ndi_desk.hpp"
#include "app/notifiers.hpp"
#include "app/remote_control.hpp"
#include "channel/lifecycle.hpp"
#include "app/second_launch.hpp"
#include "camera_http/monitor/camera_link_monitor.hpp"
#include "camera_http/monitor/camera_settings_monitor.hpp"
#include "app/lifecycle.hpp"
#include "core/folders.hpp"
#include "core/identity.hpp"
#include "operations/desk_ops.hpp"
#include "desk/desk_file.hpp"
#include "core/log.hpp"
#include "desk/desk_json.hpp"
#include "midi/rtmidi_backend.hpp"
#include "recording/config.hpp"
#include "recording/session.hpp"

#include <fmt/format.h>


namespace kelmar {

namespace {

// What start-up builds, handed from one part to the next.
struct SetupContext {
    AppHandle& app;
    SetupOptions options;
    std::shared_ptr<DeskStore> desk_store;
    Desk desk;
    std::shared_ptr<DeskChangeMarks> desk_changes;
    std::vector<ChannelPtr> channels;
    // The subsystems, built one by one and then handed to the state.
    AppSubsystems parts;
    std::shared_ptr<AppState> state;

    // The menu and its handler.
    Result<void> install_menu()
    {
        if (auto r = app.set_menu(app_menu()); !r) return r;
        app.set_menu_handler(handle_menu_item);
        return {};
    }

    // desk.json in the data folder (none without a home folder).
    void locate_data()
    {
        auto credentials = options.credentials ? options.credentials
                                               : std::shared_ptr<CredentialStore>(make_secret_service_store(kAppIdentifier));
        desk_store = std::make_shared<DeskStore>(desk_path(), std::move(credentials), app.runtime().blocking_pool());
    }

    // The desk (the default desk when the file cannot be used), eight channels;
    // nothing is written back.
    void load_desk() { desk = load_desk_file_blocking(*desk_store); }

    // The remote-control server with its change marks; it listens once the supervisor
    // has applied the desk's settings.
    void create_control_server()
    {
        desk_changes = std::make_shared<DeskChangeMarks>();
        parts.control = std::make_shared<ControlServer>(app.runtime().executor(), app, desk_changes);
    }

    // MIDI input: events that are not learned go to the action task's queue; learned
    // bindings and the status go to the page.
    void create_midi_state()
    {
        parts.midi_actions = std::make_shared<MidiActionQueue>();
        MidiState::Callbacks callbacks{
            .on_event = [queue = parts.midi_actions](const MidiEvent& e) { queue->push(e); },
            .on_learned =
                [&app = app](std::int32_t slot, const MidiEvent& e) {
                    app.emit_event("midi-learned", midi_learned_to_value(slot, e).dump());
                },
            .on_status = [&app = app](const MidiStatus& s) { app.emit_event("midi-status", midi_status_to_value(s).dump()); },
            .on_source_lost = [queue = parts.midi_actions] { queue->push(MidiSourceLost{}); },
        };
        auto backend = options.midi_backend ? options.midi_backend : make_rtmidi_backend();
        parts.midi = std::make_shared<MidiState>(std::move(backend), std::move(callbacks));
    }

    // The two shared notifiers and the eight channel objects.
    void create_channels()
    {
        auto on_state = make_channel_state_notifier(app, desk_changes);
        auto on_stopped = make_recording_stopped_notifier(app);
        for (std::size_t i = 0; i < desk.channels.size(); ++i)
            channels.push_back(make_camera_channel(i, desk.channels[i], on_state, on_stopped, app.runtime()));
    }

    // A task of its own starts, in slot order, every enabled channel whose host is
    // not blank; the hook goes on at once.
    void start_enabled()
    {
        spawn_task(app.runtime().executor(), [](std::vector<ChannelPtr> list) -> Async<void> {
            co_await start_enabled_channels(list);
        }(channels));
    }

    // The log folder, where ndi.log goes.
    void prepare_log_folder()
    {
        auto folder = app_log_folder();
        if (!folder) return;
        std::error_code ec;
        std::filesystem::create_directories(*folder, ec);
    }

    // The tally hub (its client starts with start_tally) and the NDI state with ndi.log.
    void create_tally_and_ndi()
    {
        parts.tally = make_app_tally_hub(app, desk_changes);
        auto candidates = options.ndi_runtime_candidates.empty() ? default_ndi_runtime_candidates()
                                                                 : options.ndi_runtime_candidates;
        parts.ndi = std::make_shared<NdiState>(app, std::make_shared<NdiLog>(), std::move(candidates));
    }

    // The NDI recording settings from recording.json (the defaults when it cannot be used;
    // nothing is written back). The formats offered are those whose back end is there now:
    // the recorder library beside the program, NDI's recording program (a third party's)
    // where it is looked for. Remote clients hear of every change through the push.
    void create_recorder_state()
    {
        std::optional<std::filesystem::path> path;
        if (auto folder = app_data_folder()) path = *folder / "recording.json";
        parts.recorder = std::make_shared<RecorderState>(app, parts.ndi, path, read_recording_config_file(path));
        parts.recorder->backends = find_record_backends();
        parts.recorder->status_notifier = [changes = desk_changes] {
            if (changes) changes->mark(DeskChangeNotice::for_desk());
        };
    }

    // The shared application state.
    void assemble_state()
    {
        state = std::make_shared<AppState>(app, channels, desk_store, desk_changes, std::move(parts));
    }

    // The remote-control supervisor.
    void start_remote_control()
    {
        if (options.remote_control) spawn_task(app.runtime().executor(), run_remote_control(state));
    }

    // ndi.log and the desk's channel list for NDI monitoring.
    void prepare_ndi_state() { prepare_ndi(*state, state); }

    // The NDI audio meters, for the life of the process.
    void start_meters() { start_audio_meters(*state); }

    // The background tasks of the HTTP cameras, for the life of the process.
    void start_camera_monitors()
    {
        if (!options.camera_monitors) return;
        spawn_task(app.runtime().executor(), run_camera_settings_monitor(state));
        spawn_task(app.runtime().executor(), run_link_monitor(state));
    }

    // A show named on the command line.
    void open_command_line_show()
    {
        if (auto path = first_show_argument(options.arguments)) open_launch_show(state, std::move(*path), true);
    }

    // The tally client for the desk's source. Applied here rather than by a task, so the
    // first "tally" event is out before any command is answered and a show opened at
    // launch (a later task) always has the last word.
    void start_tally() { apply_tally_config(*state->tally, desk.tally); }

    // The MIDI action task, for the life of the process.
    void start_midi_actions()
    {
        spawn_task(app.runtime().executor(), [](std::shared_ptr<AppState> s) -> Async<void> {
            Async<void> run = run_midi_actions(desk_scope(*s), s->axis_motion, s->midi_actions);
            co_await std::move(run);
        }(state));
    }

    // The MIDI scan thread: it makes the first scan at once and then one every 2 s, and
    // this returns without waiting for it, so a MIDI system that does not answer never
    // holds up start-up. The thread runs until the process ends.
    void start_midi_scan() { state->midi->start(); }

    // Register the shared state; shows handed over by launches during start-up open now.
    void register_state()
    {
        for (auto& path : register_app_state(app, state)) open_launch_show(state, std::move(path), false);
    }
};

}  // namespace

Result<void> setup_application(AppHandle& app, std::vector<std::string> args)
{
    return setup_application_with(app, SetupOptions{nullptr, std::move(args)});
}

Result<void> setup_application_with(AppHandle& app, SetupOptions options)
{
    SetupContext s{app, std::move(options), {}, {}, {}, {}, {}, {}};
    if (auto r = s.install_menu(); !r) return r;
    s.locate_data();
    s.load_desk();
    s.create_midi_state();
    s.create_control_server();
    s.create_channels();
    s.start_enabled();
    s.prepare_log_folder();
    s.create_tally_and_ndi();
    s.create_recorder_state();
    s.assemble_state();
    s.prepare_ndi_state();
    s.start_meters();
    s.start_remote_control();
    s.start_camera_monitors();
    s.open_command_line_show();
    s.start_tally();
    s.start_midi_actions();
    s.register_state();
    s.start_midi_scan();
    return {};
}

}  // namespace kelmar
