// MIDI commands: the map, the input status and the action catalogue for the page's
// settings; replacing the map; learning a control.
#include "app/app_state.hpp"
#include "app/commands.hpp"
#include "desk/desk_json.hpp"
#include "midi/midi_catalogue.hpp"

namespace kelmar {

namespace {

Async<CommandAnswer> get_midi(CommandContext c)
{
    nlohmann::ordered_json out;
    {
        // Desk lock, then the MIDI lock: the one order in which both are held.
        auto desk = co_await c.state->desk().lock();
        out["map"] = midi_map_to_value(desk->midi_map);
        out["status"] = midi_status_to_value(c.state->midi->snapshot());
        out["catalogue"] = midi_catalogue_to_value();
    }
    co_return json_answer(out);
}

// The whole map is replaced (keys left out are gone) and saved; keys outside the
// catalogue are kept and never match.
Async<CommandAnswer> set_midi_map(CommandContext c)
{
    auto map = c.args.get<MidiControlMap>("map");
    // Serialised with every other desk change, so that no save of an older copy lands
    // after this one.
    auto serial = co_await c.state->desk_store->change_lock().lock();
    {
        auto desk = co_await c.state->desk().lock();
        desk->midi_map = std::move(map);
    }
    co_await save_desk_file(*c.state->desk_store);
    co_await mark_show_dirty(c.state->show);
    co_return null_answer();
}

CommandAnswer midi_learn(CommandContext c)
{
    c.state->midi->learn(c.args.get<std::int32_t>("slot"));
    return null_answer();
}

CommandAnswer midi_cancel_learn(CommandContext c)
{
    c.state->midi->cancel_learn();
    return null_answer();
}

}  // namespace

void register_midi_commands(CommandTable& t)
{
    t.add_task("get_midi", get_midi);
    t.add_task("set_midi_map", set_midi_map);
    t.add_inline("midi_learn", midi_learn);
    t.add_inline("midi_cancel_learn", midi_cancel_learn);
}

}  // namespace kelmar
