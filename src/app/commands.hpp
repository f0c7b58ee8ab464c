// The command router: every named command of the page arrives at route_command, which
// matches the name byte for byte against the command table, reads the arguments, runs
// the body inline on the event-loop thread or as a task on the run time, and answers
// the call with the body's JSON or its error text.
//
// Each area adds its commands in its own register function, called from
// build_command_table() (command_table.cpp), in this shape:
//
//   void register_tally_commands(CommandTable& t)
//   {
//       t.add_task("apply_tally", [](CommandContext c) -> Async<CommandAnswer> {
//           auto config = c.args.get<TallyConfig>("config");
//           co_await apply_tally(*c.state, std::move(config));
//           co_return null_answer();
//       });
//   }
//
// Arguments are read in the order the body asks for them; the first reading error
// rejects the call with "invalid args `{key}` for command `{name}`: {message}" before
// the body goes on (readers throw ArgumentError, which the router answers).
#pragma once

#include "core/command_args.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/strict_json.hpp"
#include "platform/shell.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelmar {

struct AppState;

// What a body answers: compact JSON text, or the error text that rejects the call.
using CommandAnswer = Result<std::string>;
inline CommandAnswer null_answer() { return std::string("null"); }
CommandAnswer json_answer(const nlohmann::ordered_json& value);

struct CommandContext {
    AppHandle& app;
    std::shared_ptr<AppState> state;
    const CommandArgs& args;
};

using TaskBody = std::function<Async<CommandAnswer>(CommandContext)>;
using InlineBody = std::function<CommandAnswer(CommandContext)>;
// A first step run on the event-loop thread as the call arrives, before its task is
// started; it answers the body that the task then runs. Tasks on the multi-threaded run
// time may start in any order; what is settled here keeps the order the calls came in.
using ArrivingBody = std::function<TaskBody(CommandContext)>;

class CommandTable {
public:
    struct Row {
        TaskBody task;      // set for task rows
        InlineBody inline_; // set for the rows that run on the event-loop thread
        ArrivingBody arriving; // set for task rows with a first step on arrival
    };

    void add_task(std::string name, TaskBody body);
    void add_arriving_task(std::string name, ArrivingBody body);
    void add_inline(std::string name, InlineBody body);

    const Row* find(std::string_view name) const;
    std::vector<std::string> names() const;

private:
    std::map<std::string, Row, std::less<>> rows_;
};

// The table of every command whose body exists, built once.
const CommandTable& command_table();
CommandTable build_command_table();

// The shell's command handler: false when the name is not a command (the shell then
// refuses the call with "Command {} not found").
bool route_command(AppHandle& app, CommandCall& call);
bool route_command(const CommandTable& table, AppHandle& app, CommandCall& call);

// "no channel {}" with the 1-based number, for an index of 8 or more.
std::optional<std::string> check_channel_index(const AppState& state, std::uint64_t index);

}  // namespace kelmar
