// Channel commands: start and stop one channel's connection.
#include "app/app_state.hpp"
#include "app/commands.hpp"
#include "channel/lifecycle.hpp"

namespace kelmar {

namespace {

Async<CommandAnswer> connect_channel(CommandContext c)
{
    auto index = c.args.index();
    if (auto e = check_channel_index(*c.state, index)) co_return make_error(*e);
    // A disabled channel, or one without a host, is stopped and stays offline.
    co_await start_channel(c.state->channels[index]);
    co_return null_answer();
}

Async<CommandAnswer> disconnect_channel(CommandContext c)
{
    auto index = c.args.index();
    if (auto e = check_channel_index(*c.state, index)) co_return make_error(*e);
    co_await stop_channel(c.state->channels[index]);
    co_return null_answer();
}

}  // namespace

void register_channel_commands(CommandTable& t)
{
    t.add_task("connect_channel", connect_channel);
    t.add_task("disconnect_channel", disconnect_channel);
}

}  // namespace kelmar
