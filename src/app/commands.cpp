#include "app/commands.hpp"

#include "app/app_state.hpp"
#include "core/log.hpp"

#include <fmt/format.h>

namespace kelmar {

CommandAnswer json_answer(const nlohmann::ordered_json& value)
{
    return write_json_compact(value);
}

void CommandTable::add_task(std::string name, TaskBody body)
{
    Row row;
    row.task = std::move(body);
    rows_.insert_or_assign(std::move(name), std::move(row));
}

void CommandTable::add_arriving_task(std::string name, ArrivingBody body)
{
    Row row;
    row.arriving = std::move(body);
    rows_.insert_or_assign(std::move(name), std::move(row));
}

void CommandTable::add_inline(std::string name, InlineBody body)
{
    Row row;
    row.inline_ = std::move(body);
    rows_.insert_or_assign(std::move(name), std::move(row));
}

const CommandTable::Row* CommandTable::find(std::string_view name) const
{
    auto it = rows_.find(name);
    return it == rows_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const
{
    std::vector<std::string> out;
    for (auto& [n, _] : rows_) out.push_back(n);
    return out;
}

const CommandTable& command_table()
{
    static const CommandTable table = build_command_table();
    return table;
}

bool route_command(AppHandle& app, CommandCall& call)
{
    return route_command(command_table(), app, call);
}

namespace {

void answer(CommandResponder& responder, CommandAnswer a)
{
    if (a) responder.resolve(std::move(*a));
    else responder.reject(a.error());
}

}  // namespace

namespace {

// Runs `step` now, on the event-loop thread, with the call's arguments and the shared
// state. False when the call has been answered instead: a reading error, a failure, or
// the state not there yet.
template <class Step>
bool run_on_arrival(AppHandle& app, CommandCall& call, Step step)
{
    CommandArgs args(call.name, call.payload, call.bytes.has_value());
    try {
        auto state = app.try_state<AppState>();
        if (!state) {
            call.responder.reject("Kelmar is still starting.");
            return false;
        }
        step(CommandContext{app, std::move(state), args});
        return true;
    } catch (const ArgumentError& e) {
        call.responder.reject(e.text);
    } catch (const std::exception& e) {
        call.responder.reject(e.what());
    }
    return false;
}

}  // namespace

bool route_command(const CommandTable& table, AppHandle& app, CommandCall& call)
{
    const CommandTable::Row* row = table.find(call.name);
    if (!row) return false;

    if (row->inline_) {
        run_on_arrival(app, call, [&](CommandContext c) { answer(call.responder, row->inline_(c)); });
        return true;
    }

    TaskBody body = row->task;
    if (row->arriving && !run_on_arrival(app, call, [&](CommandContext c) { body = row->arriving(c); })) return true;

    // A detached task; the call (payload and responder) moves into it.
    struct Moved {
        std::string name;
        std::string payload;
        bool bytes;
        CommandResponder responder;
    };
    auto moved = std::make_shared<Moved>(Moved{call.name, std::move(call.payload), call.bytes.has_value(),
                                              std::move(call.responder)});
    AppHandle* handle = &app;
    spawn_task(app.runtime().executor(), [](std::shared_ptr<Moved> m, TaskBody body, AppHandle* app) -> Async<void> {
        CommandArgs args(m->name, m->payload, m->bytes);
        std::optional<CommandAnswer> result;
        try {
            auto state = app->try_state<AppState>();
            if (!state) {
                m->responder.reject("Kelmar is still starting.");
                co_return;
            }
            // No temporaries inside the co_await expression: g++ 12 may destroy them twice.
            CommandContext context{*app, std::move(state), args};
            Async<CommandAnswer> run = body(context);
            CommandAnswer answered = co_await std::move(run);
            result.emplace(std::move(answered));
        } catch (const ArgumentError& e) {
            result.emplace(make_error(e.text));
        } catch (const boost::system::system_error& e) {
            if (e.code() == asio::error::operation_aborted) throw;
            result.emplace(make_error(e.what()));
        } catch (const std::exception& e) {
            log_error("commands", fmt::format("{} failed: {}", m->name, e.what()));
            result.emplace(make_error(e.what()));
        }
        answer(m->responder, std::move(*result));
    }(moved, std::move(body), handle));
    return true;
}

std::optional<std::string> check_channel_index(const AppState& state, std::uint64_t index)
{
    // Widened first: the largest index must not wrap to "no channel 0".
    if (index >= state.channels.size()) return fmt::format("no channel {}", static_cast<unsigned __int128>(index) + 1);
    return std::nullopt;
}

}  // namespace kelmar
