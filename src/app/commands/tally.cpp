// Tally commands: the source in force with what it reports, applying a source, and
// reconnecting.
#include "app/app_state.hpp"
#include "app/app_tally.hpp"
#include "app/commands.hpp"
#include "core/strict_json.hpp"
#include "desk/desk_json.hpp"

namespace kelmar {

namespace {

// What each kind is, by kind name: the port the page sets when the kind is picked, and
// which of the settings' fields and sections it shows for the kind.
nlohmann::ordered_json kinds_value()
{
    static const JsonRecord<TallyKindFacts> record = JsonRecord<TallyKindFacts>("TallyKindFacts")
                                                         .written("port", &TallyKindFacts::port)
                                                         .written("address", &TallyKindFacts::address)
                                                         .written("password", &TallyKindFacts::password)
                                                         .written("discovery", &TallyKindFacts::discovery);
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    for (const auto& [kind, facts] : tally_kinds_facts()) o[std::string(tally_kind_name(kind))] = record.write(facts);
    return o;
}

// The password goes to the page only: the snapshot, the "tally" event, the log and the
// remote-control messages never carry it.
Async<CommandAnswer> get_tally(CommandContext c)
{
    nlohmann::ordered_json o;
    o["config"] = tally_config_to_value(tally_config_snapshot(*c.state->tally), true);
    o["snapshot"] = tally_snapshot_to_value(tally_snapshot(*c.state->tally));
    o["kinds"] = kinds_value();
    co_return json_answer(o);
}

Async<CommandAnswer> apply_tally_command(CommandContext c)
{
    auto config = c.args.get<TallyConfig>("config");
    co_await apply_tally(*c.state, std::move(config));
    co_return null_answer();
}

Async<CommandAnswer> reconnect_tally(CommandContext c)
{
    restart_tally_client(*c.state->tally);
    co_return null_answer();
}

}  // namespace

void register_tally_commands(CommandTable& t)
{
    t.add_task("get_tally", get_tally);
    t.add_task("apply_tally", apply_tally_command);
    t.add_task("reconnect_tally", reconnect_tally);
}

}  // namespace kelmar
