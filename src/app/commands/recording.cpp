// NDI recording settings and status: the settings and their changes, arming one camera,
// the status, the formats this installation can record and the Recording Settings
// window. Changes write recording.json and build the status, so they run on the pool
// for blocking work.
#include "app/app_state.hpp"
#include "app/commands.hpp"
#include "app/menu.hpp"
#include "app/ndi_recording.hpp"
#include "recording/status.hpp"

namespace kelmar {

namespace {

// A change that stands but could not be saved is answered as the failure it is: the
// page then shows why the settings will not survive a restart.
CommandAnswer change_answer(const Result<RecordingConfigChange>& r, bool answer_config)
{
    if (!r) return make_error(r.error());
    if (r->save_error) return make_error(*r->save_error);
    return answer_config ? json_answer(recording_config_to_value(r->stored)) : null_answer();
}

Async<CommandAnswer> rec_get_config(CommandContext c)
{
    co_return json_answer(recording_config_to_value(recording_config_snapshot(*c.state->recorder)));
}

Async<CommandAnswer> rec_set_config(CommandContext c)
{
    auto config = c.args.get<RecordingConfig>("config");
    auto recorder = c.state->recorder;
    Async<Result<RecordingConfigChange>> changing = run_blocking(
        c.app.runtime().blocking_pool(), [recorder, config] { return set_recording_config(*recorder, config); });
    auto r = co_await std::move(changing);
    co_return change_answer(r, true);
}

Async<CommandAnswer> rec_set_armed(CommandContext c)
{
    const std::uint64_t index = c.args.index();
    const bool armed = c.args.boolean("armed");
    auto recorder = c.state->recorder;
    Async<Result<RecordingConfigChange>> changing =
        run_blocking(c.app.runtime().blocking_pool(),
                     [recorder, index, armed] { return set_recording_armed(*recorder, index, armed); });
    auto r = co_await std::move(changing);
    co_return change_answer(r, false);
}

Async<CommandAnswer> rec_status(CommandContext c)
{
    auto recorder = c.state->recorder;
    Async<RecordingStatus> building =
        run_blocking(c.app.runtime().blocking_pool(), [recorder] { return build_recording_status(*recorder); });
    auto st = co_await std::move(building);
    co_return json_answer(recording_status_to_value(st));
}

Async<CommandAnswer> rec_formats(CommandContext c)
{
    auto list = nlohmann::ordered_json::array();
    for (auto f : recordable_formats(c.state->recorder->backends)) list.push_back(record_format_name(f));
    co_return json_answer(list);
}

Async<CommandAnswer> rec_start(CommandContext c)
{
    Async<Result<void>> starting = start_ndi_recording(*c.state);
    auto r = co_await std::move(starting);
    if (!r) co_return make_error(r.error());
    co_return null_answer();
}

Async<CommandAnswer> rec_stop(CommandContext c)
{
    Async<Result<void>> stopping = stop_ndi_recording(*c.state);
    auto r = co_await std::move(stopping);
    if (!r) co_return make_error(r.error());
    co_return null_answer();
}

// The shell makes the window on its own thread and answers when it is there.
Async<CommandAnswer> rec_open_settings(CommandContext c)
{
    auto r = open_recording_window(c.app);
    if (!r) co_return make_error(r.error());
    co_return null_answer();
}

}  // namespace

void register_recording_commands(CommandTable& t)
{
    t.add_task("rec_get_config", rec_get_config);
    t.add_task("rec_set_config", rec_set_config);
    t.add_task("rec_set_armed", rec_set_armed);
    t.add_task("rec_status", rec_status);
    t.add_task("rec_formats", rec_formats);
    t.add_task("rec_start", rec_start);
    t.add_task("rec_stop", rec_stop);
    t.add_task("rec_open_settings", rec_open_settings);
}

}  // namespace kelmar
