// Link commands: measure one camera now, and the current readings of all eight.
#include "app/app_state.hpp"
#include "app/camera_host.hpp"
#include "camera_http/monitor/camera_link_monitor.hpp"
#include "app/commands.hpp"
#include "camera_http/monitor/reading_report.hpp"

namespace kelmar {

namespace {

// Measures one camera's link on demand, or lists the link readings held in the app state. A test
// runs in a fixed order: find the camera's host, measure, report the reading, then answer with it.
Async<CommandAnswer> link_test(CommandContext c)
{
    const auto index = c.args.index();
    auto host = co_await http_camera_host(*c.state, index);
    // Without a host there is nothing to measure, so the call ends here with the no-link text.
    if (!host) co_return make_error(std::string(link_texts::no_link));
    auto reading = co_await measure_camera_link(std::move(*host));
    if (!reading) co_return make_error(reading.error());
    // Reached only with a good reading; a failed measurement has already been answered and is not
    // reported from here.
    co_await report_link_reading(*c.state, index, *reading);
    co_return json_answer(write_json_value(*reading));
}

Async<CommandAnswer> link_all(CommandContext c)
{
    auto out = co_await all_readings_json(c.state->readings.link);
    co_return json_answer(out);
}

}  // namespace

void register_link_commands(CommandTable& t)
{
    t.add_task("link_test", link_test);
    t.add_task("link_all", link_all);
}

}  // namespace kelmar
