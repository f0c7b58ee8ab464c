// Stream commands: change one camera's output or recording (carried to the other cameras
// where it concerns the recording), and the current readings of all eight cameras.
#include "app/app_state.hpp"
#include "camera_http/monitor/camera_stream_state.hpp"
#include "app/commands.hpp"
#include "camera_http/monitor/reading_report.hpp"
#include "app/desk_scope.hpp"
#include "operations/desk_ops.hpp"

namespace kelmar {

namespace {

Async<CommandAnswer> stream_set(CommandContext c)
{
    // No index check of its own: a slot of 8 or more has no camera, which the change
    // refuses like any slot without one (after the panel lock).
    const auto index = c.args.index();
    auto change = c.args.get<StreamChange>("change");
    const DeskScope scope = desk_scope(*c.state);
    auto work = apply_stream_change(scope, index, std::move(change));
    auto reading = co_await std::move(work);
    if (!reading) co_return make_error(reading.error());
    co_return json_answer(write_json_value(*reading));
}

Async<CommandAnswer> stream_all(CommandContext c)
{
    auto out = co_await all_readings_json(c.state->readings.stream);
    co_return json_answer(out);
}

}  // namespace

void register_stream_commands(CommandTable& t)
{
    t.add_task("stream_set", stream_set);
    t.add_task("stream_all", stream_all);
}

}  // namespace kelmar
