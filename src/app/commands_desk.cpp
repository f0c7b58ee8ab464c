// Desk, panel and channel commands.
#include "app/app_state.hpp"
#include "app/commands.hpp"
#include "desk/desk_json.hpp"

namespace kelmar {

namespace {

Async<CommandAnswer> get_desk(CommandContext c)
{
    Desk copy;
    {
        auto lock = co_await c.state->desk_lock.lock();
        copy = c.state->desk;
    }
    co_return desk_to_json(copy);
}

Async<CommandAnswer> snapshot_all(CommandContext c)
{
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (auto& ch : c.state->channels) list.push_back(channel_state_to_json(snapshot_channel_state(*ch)));
    co_return json_answer(list);
}

}  // namespace

void register_desk_commands(CommandTable& t)
{
    t.add_task("get_desk", get_desk);
    t.add_task("snapshot_all", snapshot_all);
}

}  // namespace kelmar
