// Desk, panel and channel commands.
#include "app/app_state.hpp"
#include "app/commands.hpp"
#include "app/desk_scope.hpp"
#include "desk/desk_json.hpp"
#include "desk/kind_features.hpp"
#include "operations/desk_ops.hpp"

#include <algorithm>

namespace kelmar {

namespace {

// `speeds`: an object with pan, tilt and zoom, or an array of up to three numbers in that
// order; a missing member or trailing element takes its default.
Speeds read_speeds_argument(const JsonValue& v)
{
    // Anything that is not an array goes to the record reader, so a value of the wrong type is
    // judged there.
    if (!v.is_array()) return JsonRead<Speeds>::read(v);
    const auto& e = v.elements();
    // A longer array is refused, not cut short: four numbers fail here even when the first three
    // are good.
    if (e.size() > 3) throw_invalid_length(e.size(), "fewer elements in array", v.end());
    Speeds s;
    // Each element is read only if it is present: [10, 8] gives pan 10 and tilt 8 and leaves zoom
    // at the default that Speeds sets.
    if (e.size() > 0) s.pan = read_json_int<std::int32_t>(e[0]);
    if (e.size() > 1) s.tilt = read_json_int<std::int32_t>(e[1]);
    if (e.size() > 2) s.zoom = read_json_int<std::int32_t>(e[2]);
    return s;
}

Async<CommandAnswer> get_desk(CommandContext c)
{
    // The JSON is built from a copy, so the desk does not stay locked while it is written out.
    Desk copy = co_await c.state->desk().copy();
    co_return desk_for_page_json(copy);
}

Async<CommandAnswer> snapshot_all(CommandContext c)
{
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    // Channels are read one after another in list order, so an entry's position is its channel
    // index. The entries need not come from the same instant.
    for (auto& ch : c.state->channels) list.push_back(channel_state_to_json(snapshot_channel_state(*ch)));
    co_return json_answer(list);
}

Async<CommandAnswer> show_state(CommandContext c)
{
    ShowState s = co_await show_state_command(c.state->show);
    co_return show_state_to_json(s);
}

Async<CommandAnswer> set_view_mode_command(CommandContext c)
{
    auto mode = c.args.text("mode");
    const DeskScope scope = desk_scope(*c.state);
    co_await set_view_mode(scope, mode);
    co_return null_answer();
}

Async<CommandAnswer> set_speeds(CommandContext c)
{
    Speeds s = c.args.get_with("speeds", read_speeds_argument);
    // Out-of-range speeds are pulled to the nearest limit and not refused: pan 30 becomes 24, and
    // tilt 0 becomes 1. This happens before the locks are taken, so the desk only receives values
    // within range.
    s.pan = std::clamp(s.pan, 1, 24);
    s.tilt = std::clamp(s.tilt, 1, 23);
    s.zoom = std::clamp(s.zoom, 1, 7);
    {
        // The change lock comes before the desk lock, as in the MIDI map change. Two handlers
        // taking them in opposite orders could wait for each other for ever.
        auto serial = co_await c.state->desk_store->change_lock().lock();
        auto desk = co_await c.state->desk().lock();
        desk->speeds = s;
    }
    co_await save_desk_file(*c.state->desk_store);
    co_await mark_show_dirty(c.state->show);
    // The answer carries the clamped speeds, so the page can show what was stored where that
    // differs from what it sent.
    co_return speeds_to_json(s);
}

Async<CommandAnswer> set_preset_tracking_delay(CommandContext c)
{
    // Kept within 0 to 5 seconds: 7.5 is stored as 5 and -1 as 0, and the answer returns the
    // stored number.
    double seconds = std::clamp(c.args.number("seconds"), 0.0, 5.0);
    {
        auto serial = co_await c.state->desk_store->change_lock().lock();
        auto desk = co_await c.state->desk().lock();
        desk->preset_tracking_delay = seconds;
    }
    co_await save_desk_file(*c.state->desk_store);
    co_await mark_show_dirty(c.state->show);
    co_return json_answer(json_f64(seconds));
}

Async<CommandAnswer> connect_all(CommandContext c)
{
    // Takes no index: the whole channel list is handed over, and the helper picks the channels to
    // reconnect.
    co_await reconnect_enabled_channels(c.state->channels);
    co_return null_answer();
}

Async<CommandAnswer> set_selected(CommandContext c)
{
    auto index = c.args.index();
    // The index comes from the page, so it is checked before the operation runs; a bad one answers
    // with an error and changes nothing.
    if (auto e = check_channel_index(*c.state, index)) co_return make_error(*e);
    auto scope = desk_scope(*c.state);
    co_await select_channel(scope, index);
    co_return null_answer();
}

Async<CommandAnswer> set_locked(CommandContext c)
{
    bool locked = c.args.boolean("locked");
    auto scope = desk_scope(*c.state);
    co_await set_panel_locked(scope, locked);
    co_return null_answer();
}

Async<CommandAnswer> set_armed(CommandContext c)
{
    auto index = c.args.index();
    bool armed = c.args.boolean("armed");
    // Both arguments have been read by now, so a missing flag is reported ahead of a bad index.
    if (auto e = check_channel_index(*c.state, index)) co_return make_error(*e);
    auto scope = desk_scope(*c.state);
    // The operation returns the desk as the change left it, and the page gets that in the answer
    // instead of having to call get_desk.
    Desk desk = co_await set_channel_armed(scope, index, armed);
    co_return desk_for_page_json(desk);
}

Async<CommandAnswer> set_exp_recall(CommandContext c)
{
    auto index = c.args.index();
    bool enabled = c.args.boolean("enabled");
    if (auto e = check_channel_index(*c.state, index)) co_return make_error(*e);
    auto scope = desk_scope(*c.state);
    Desk desk = co_await set_channel_exp_recall(scope, index, enabled);
    co_return desk_for_page_json(desk);
}

// Every entry is read before anything changes; one bad entry refuses the whole list.
Async<CommandAnswer> apply_configs(CommandContext c)
{
    auto configs = c.args.get<std::vector<ChannelConfig>>("configs");
    auto scope = desk_scope(*c.state);
    // The list is moved into the operation, so configs must not be used after this call; the
    // answer is built from the desk that comes back.
    Desk desk = co_await apply_channel_list(scope, std::move(configs));
    co_return desk_for_page_json(desk);
}

// A shortcut pressed in another window and handed to the main window can open a dialog
// there: the main window comes forward (restored first when minimised) so it is seen.
Async<CommandAnswer> focus_main_window(CommandContext c)
{
    (void)c.app.unminimize_window("main");
    // Only this step decides the answer. The result of the restore above is dropped, so focus is
    // tried even if the window could not be restored.
    auto focused = c.app.focus_window("main");
    if (!focused) co_return make_error(focused.error());
    co_return null_answer();
}

}  // namespace

// The strings are the names the commands are called by. The handler for set_view_mode has a longer
// name because it calls a shared operation that is itself named set_view_mode.
void register_desk_commands(CommandTable& t)
{
    t.add_task("get_desk", get_desk);
    t.add_task("snapshot_all", snapshot_all);
    t.add_task("show_state", show_state);
    t.add_task("set_view_mode", set_view_mode_command);
    t.add_task("set_speeds", set_speeds);
    t.add_task("set_preset_tracking_delay", set_preset_tracking_delay);
    t.add_task("connect_all", connect_all);
    t.add_task("set_selected", set_selected);
    t.add_task("set_locked", set_locked);
    t.add_task("set_armed", set_armed);
    t.add_task("set_exp_recall", set_exp_recall);
    t.add_task("apply_configs", apply_configs);
    t.add_task("focus_main_window", focus_main_window);
}

}  // namespace kelmar
