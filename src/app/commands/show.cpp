// Show commands: new, open and save a show document.
#include "app/app_state.hpp"
#include "app/commands.hpp"
#include "app/desk_scope.hpp"
#include "operations/show_ops.hpp"

namespace kelmar {

namespace {

// Starts, opens and saves show documents by passing a desk scope to the show operations and
// answering with the show state they return. Opening and saving can fail, so both go through this
// helper, which turns an error into the command's error; starting a new show yields a plain state
// and skips it.
CommandAnswer show_answer(const Result<ShowState>& r)
{
    if (!r) return make_error(r.error());
    return show_state_to_json(*r);
}

Async<CommandAnswer> new_show_command(CommandContext c)
{
    auto scope = desk_scope(*c.state);
    ShowState state = co_await new_show(scope);
    co_return show_state_to_json(state);
}

Async<CommandAnswer> open_show_command(CommandContext c)
{
    std::filesystem::path path = c.args.text("path");
    auto scope = desk_scope(*c.state);
    auto opened = co_await open_show_file(scope, std::move(path));
    co_return show_answer(opened);
}

Async<CommandAnswer> save_show_command(CommandContext c)
{
    // Stays empty when the page sends no path, and is passed on that way, so save_show can tell a
    // plain save from one to a named file.
    std::optional<std::filesystem::path> path;
    if (auto given = c.args.get_optional<std::string>("path")) path = *given;
    auto scope = desk_scope(*c.state);
    auto saved = co_await save_show(scope, std::move(path));
    co_return show_answer(saved);
}

}  // namespace

void register_show_commands(CommandTable& t)
{
    t.add_task("new_show", new_show_command);
    t.add_task("open_show", open_show_command);
    t.add_task("save_show", save_show_command);
}

}  // namespace kelmar
