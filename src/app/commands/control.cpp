// Remote-control commands: the server's status, and its settings.
#include "app/app_state.hpp"
#include "app/commands.hpp"
#include "app/remote_control.hpp"
#include "desk/desk_json.hpp"

namespace kelmar {

namespace {

// Both commands answer with the same status JSON, so a page that changes the settings gets the
// resulting status without asking again. Reading it awaits nothing and is registered inline; a
// change is awaited and runs as a task.
CommandAnswer control_status(CommandContext c) { return control_status_to_json(c.state->control->status()); }

Async<CommandAnswer> set_control_command(CommandContext c)
{
    auto config = c.args.get<ControlConfig>("config");
    co_return control_status_to_json(co_await set_control(*c.state, config));
}

}  // namespace

void register_control_commands(CommandTable& t)
{
    t.add_inline("control_status", control_status);
    t.add_task("set_control", set_control_command);
}

}  // namespace kelmar
