// Stream commands: the current output and recording readings of all eight cameras.
#include "app/app_state.hpp"
#include "app/camera_stream_state.hpp"
#include "app/commands.hpp"

namespace kelmar {

namespace {

Async<CommandAnswer> stream_all(CommandContext c)
{
    auto& table = c.state->readings.stream;
    decltype(table.slots) copy;
    {
        auto guard = co_await table.lock.lock();
        copy = table.slots;
    }
    auto out = nlohmann::ordered_json::array();
    for (const auto& r : copy) out.push_back(camera_stream_json(r));
    co_return json_answer(out);
}

}  // namespace

void register_stream_commands(CommandTable& t)
{
    t.add_task("stream_all", stream_all);
}

}  // namespace kelmar
