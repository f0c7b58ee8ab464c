// Desk, panel and channel commands.
#include "app/app_state.hpp"
#include "app/commands.hpp"
#include "desk/desk_json.hpp"

#include <algorithm>

namespace kelmar {

namespace {

// `speeds`: an object with pan, tilt and zoom, or an array of up to three numbers in that
// order; a missing member or trailing element takes its default.
Speeds read_speeds_argument(const JsonValue& v)
{
    // Only arrays are handled below; an object, or any other kind of value, is left to the record
    // reader.
    if (!v.is_array()) return JsonRead<Speeds>::read(v);
    const auto& e = v.elements();
    // The length is tested before any element is read, so an array of four fails as too long
    // whatever it holds.
    if (e.size() > 3) throw_invalid_length(e.size(), "fewer elements in array", v.end());
    Speeds s;
    // The size tests let a short array through: [5] sets pan alone, and an empty array returns the
    // defaults untouched.
    if (e.size() > 0) s.pan = read_json_int<std::int32_t>(e[0]);
    if (e.size() > 1) s.tilt = read_json_int<std::int32_t>(e[1]);
    if (e.size() > 2) s.zoom = read_json_int<std::int32_t>(e[2]);
    return s;
}

Async<CommandAnswer> get_desk(CommandContext c)
{
    Desk copy = co_await c.state->desk().copy();
    co_return desk_to_json(copy);
}

Async<CommandAnswer> snapshot_all(CommandContext c)
{
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    // The position in the list is the channel index, since no channel is left out.
    for (auto& ch : c.state->channels) list.push_back(channel_state_to_json(snapshot_channel_state(*ch)));
    co_return json_answer(list);
}

Async<CommandAnswer> show_state(CommandContext c)
{
    ShowState s = co_await show_state_command(c.state->show);
    co_return show_state_to_json(s);
}

Async<CommandAnswer> set_view_mode(CommandContext c)
{
    // The text is normalised before the lock is taken, so the desk never holds the raw argument.
    auto mode = normalize_view_mode(c.args.text("mode"));
    {
        auto desk = co_await c.state->desk().lock();
        desk->view_mode = std::move(mode);
    }
    co_await save_desk_file(*c.state->desk_store);
    // Queued after the save has been awaited. This handler announces a desk change and, unlike the
    // two below, does not mark the show dirty.
    c.state->queue_desk_change(DeskChangeNotice::for_desk());
    co_return null_answer();
}

Async<CommandAnswer> set_speeds(CommandContext c)
{
    Speeds s = c.args.get_with("speeds", read_speeds_argument);
    // Limits are applied per axis: pan 40, tilt 40 and zoom 0 become 24, 23 and 1.
    s.pan = std::clamp(s.pan, 1, 24);
    s.tilt = std::clamp(s.tilt, 1, 23);
    s.zoom = std::clamp(s.zoom, 1, 7);
    {
        // The inner block ends the desk lock before the save is awaited, so the lock is not held
        // during file work.
        auto desk = co_await c.state->desk().lock();
        desk->speeds = s;
    }
    co_await save_desk_file(*c.state->desk_store);
    co_await mark_show_dirty(c.state->show);
    co_return speeds_to_json(s);
}

Async<CommandAnswer> set_preset_tracking_delay(CommandContext c)
{
    // Clamped once up front, so the desk and the answer get the same number: 9 seconds is stored
    // and returned as 5.
    double seconds = std::clamp(c.args.number("seconds"), 0.0, 5.0);
    {
        auto desk = co_await c.state->desk().lock();
        desk->preset_tracking_delay = seconds;
    }
    co_await save_desk_file(*c.state->desk_store);
    co_await mark_show_dirty(c.state->show);
    co_return json_answer(json_f64(seconds));
}

}  // namespace

void register_desk_commands(CommandTable& t)
{
    t.add_task("get_desk", get_desk);
    t.add_task("snapshot_all", snapshot_all);
    t.add_task("show_state", show_state);
    t.add_task("set_view_mode", set_view_mode);
    t.add_task("set_speeds", set_speeds);
    t.add_task("set_preset_tracking_delay", set_preset_tracking_delay);
}

}  // namespace kelmar
