// Audio commands: change one setting of one camera, and the current readings of all eight.
#include "app/app_state.hpp"
#include "camera_http/monitor/camera_audio_state.hpp"
#include "app/camera_host.hpp"
#include "app/commands.hpp"
#include "camera_http/monitor/reading_report.hpp"

namespace kelmar {

namespace {

// Changes one camera's audio or reads back the table of audio readings, and answers both as JSON.
// A change waits for the camera helper and returns the reading it yields, while the list is built
// from the shared readings in the app state.
Async<CommandAnswer> audio_set(CommandContext c)
{
    const auto index = c.args.index();
    auto change = c.args.get<AudioChange>("change");
    // Tested after both arguments are read and before the camera is involved: a locked panel
    // answers with an error and change_camera_audio is not called.
    if (c.state->locked.load()) co_return make_error(std::string(camera_texts::panel_locked));
    auto reading = co_await change_camera_audio(*c.state, index, std::move(change));
    if (!reading) co_return make_error(reading.error());
    co_return json_answer(write_json_value(*reading));
}

Async<CommandAnswer> audio_all(CommandContext c)
{
    auto out = co_await all_readings_json(c.state->readings.audio);
    co_return json_answer(out);
}

}  // namespace

void register_audio_commands(CommandTable& t)
{
    t.add_task("audio_set", audio_set);
    t.add_task("audio_all", audio_all);
}

}  // namespace kelmar
