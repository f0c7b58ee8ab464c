#include "app/remote_control.hpp"

#include "app/app_state.hpp"
#include "camera_http/monitor/camera_audio_state.hpp"
#include "app/desk_scope.hpp"
#include "app/ndi_recording.hpp"
#include "control/control_dispatch.hpp"
#include "control/control_push.hpp"
#include "desk/desk_file.hpp"
#include "tally/hub.hpp"

namespace kelmar {

bool ndi_recording_active(const AppState& state) { return is_recording_active(*state.recorder); }

// The same arming as the page's: refused while a recording runs, saved to recording.json,
// told to the page and the push.
Async<Result<std::optional<std::string>>> arm_ndi_camera(AppState& state, std::size_t index, bool armed)
{
    auto recorder = state.recorder;
    Async<Result<RecordingConfigChange>> changing = run_blocking(
        state.app.runtime().blocking_pool(), [recorder, index, armed] { return set_recording_armed(*recorder, index, armed); });
    auto r = co_await std::move(changing);
    if (!r) co_return make_error(std::string(r.error()));
    co_return r->save_error;
}

// The same start and stop as the page's NDI REC.
Async<std::optional<std::string>> start_stop_ndi_recording(AppState& state, bool start)
{
    Async<Result<void>> change = start ? start_ndi_recording(state) : stop_ndi_recording(state);
    auto r = co_await std::move(change);
    if (!r) co_return r.error();
    co_return std::nullopt;
}

std::vector<bool> ndi_armed_flags(const AppState& state, const Desk&)
{
    return recording_config_snapshot(*state.recorder).armed;
}

ControlScope control_scope(AppState& state)
{
    return ControlScope{
        .desk = desk_scope(state),
        .channel_tally = [&state](const std::optional<std::string>& key) -> std::optional<std::string> {
            auto t = channel_tally(*state.tally, key);
            if (!t) return std::nullopt;
            return std::string(tally_state_name(*t));
        },
        .recording_active = [&state] { return ndi_recording_active(state); },
        .ndi_armed = [&state](const Desk& desk) { return ndi_armed_flags(state, desk); },
        .arm_ndi = [&state](std::size_t index, bool armed) { return arm_ndi_camera(state, index, armed); },
        .ndi_record = [&state](bool start) { return start_stop_ndi_recording(state, start); },
        .change_camera_audio = [&state](std::size_t index, AudioChange change) {
            return change_camera_audio(state, index, std::move(change));
        },
    };
}

Async<void> run_remote_control(std::shared_ptr<AppState> state)
{
    auto server = state->control;
    // The server lives inside the state: its handlers hold the state weakly.
    std::weak_ptr<AppState> weak = state;
    server->set_handlers(
        [weak]() -> Async<std::vector<std::string>> {
            auto s = weak.lock();
            if (!s) co_return std::vector<std::string>{};
            const ControlScope scope = control_scope(*s);
            co_return co_await control_greeting_messages(scope);
        },
        [weak](std::string line) -> Async<std::string> {
            auto s = weak.lock();
            if (!s) co_return std::string{};
            const ControlScope scope = control_scope(*s);
            auto reply = co_await dispatch_control_command(line, *s->control, scope);
            co_return reply.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        });
    if (server->claim_push_task()) {
        // The task keeps the state alive, as the other background tasks do.
        spawn_task(state->app.runtime().executor(), [](std::shared_ptr<AppState> s) -> Async<void> {
            ControlScope scope = control_scope(*s);
            co_await push_desk_changes(std::move(scope), s->control);
        }(state));
    }
    const ControlConfig config = (co_await state->desk().copy()).control;
    co_await server->apply(config);
}

Async<ControlStatus> set_control(AppState& state, ControlConfig config)
{
    {
        auto serial = co_await state.desk_store->change_lock().lock();
        auto desk = co_await state.desk().lock();
        desk->control = config;
    }
    co_await save_desk_file(*state.desk_store);
    co_await state.control->apply(config);
    co_return state.control->status();
}

}  // namespace kelmar
