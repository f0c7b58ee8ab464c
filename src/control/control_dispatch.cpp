#include "control/control_dispatch.hpp"

#include "control/control_messages.hpp"
#include "core/identity.hpp"
#include "core/strict_json.hpp"
#include "operations/desk_ops.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace kelmar {

namespace {

using ojson = nlohmann::ordered_json;

// What a command answers: nothing on success, else the error text.
using Outcome = std::optional<std::string>;

const std::string kLocked = "The Kelmar panel is locked";
const std::string kBadChannel = "\"channel\" must be 1\u20268";
const std::string kBadBool = "\"value\" must be true, false or \"toggle\"";

struct Request {
    const JsonValue& message;
    ControlServer& server;
    const ControlScope& scope;
};

using CommandBody = Async<Outcome> (*)(Request);

}  // namespace

// The channel a command names: "channel" 1..8 as a plain non-negative integer, or the
// selected channel when absent or null.
std::variant<std::size_t, std::string> control_channel_field(const JsonValue& message, const ControlScope& scope)
{
    const JsonValue* v = message.find("channel");
    if (!v || v->is_null()) return scope.desk.selected ? scope.desk.selected->load() : std::size_t(0);
    if (v->type() == JsonValue::Type::unsigned_integer && v->unsigned_value() >= 1 && v->unsigned_value() <= kChannelCount)
        return static_cast<std::size_t>(v->unsigned_value() - 1);
    return kBadChannel;
}

// "value": true or false; absent or "toggle" flips `current`.
std::variant<bool, std::string> control_bool_field(const JsonValue& message, bool current)
{
    const JsonValue* v = message.find("value");
    if (!v) return !current;
    if (v->is_bool()) return v->bool_value();
    if (v->is_string() && v->string_value() == "toggle") return !current;
    return kBadBool;
}

namespace {

Async<Outcome> cmd_lock(Request r)
{
    const bool now = r.scope.desk.panel_locked ? r.scope.desk.panel_locked->load() : false;
    auto v = control_bool_field(r.message, now);
    if (auto* e = std::get_if<std::string>(&v)) co_return *e;
    co_await set_panel_locked(r.scope.desk, std::get<bool>(v));
    co_return std::nullopt;
}

Async<Outcome> cmd_state(Request r)
{
    for (auto& text : co_await control_greeting_messages(r.scope)) r.server.push_broadcast.send(std::move(text));
    co_return std::nullopt;
}

Async<Outcome> cmd_select(Request r)
{
    auto i = control_channel_field(r.message, r.scope);
    if (auto* e = std::get_if<std::string>(&i)) co_return *e;
    co_await select_channel(r.scope.desk, std::get<std::size_t>(i));
    co_return std::nullopt;
}

struct CommandRow {
    std::string_view name;
    bool while_locked;
    CommandBody body;
};

const CommandRow kCommands[] = {
    {"lock", true, cmd_lock},
    {"state", true, cmd_state},
    {"select", true, cmd_select},
};

// Accepted while the panel is locked, whether or not the command exists yet here.
constexpr std::array<std::string_view, 7> kLockedCommands = {"lock",     "state",     "select",   "ndiArm",
                                                             "viewMode", "reconnect", "ndiRecord"};

ojson reply(ojson id, const Outcome& error)
{
    ojson r = ojson::object();
    if (error) r["error"] = *error;
    r["id"] = std::move(id);
    r["ok"] = !error;
    r["type"] = "result";
    return r;
}

}  // namespace

std::string control_hello_text()
{
    ojson hello = ojson::object();
    hello["app"] = "Kelmar";
    hello["protocol"] = 1;
    hello["type"] = "hello";
    hello["version"] = kAppVersion;
    return control_json_text(hello);
}

Async<std::vector<std::string>> control_greeting_messages(const ControlScope& scope)
{
    std::vector<std::string> out;
    out.reserve(2 + kChannelCount);
    out.push_back(control_hello_text());
    out.push_back(control_json_text(co_await build_desk_message(scope)));
    for (std::size_t i = 0; i < scope.desk.channels.size(); ++i)
        out.push_back(channel_message_to_json(co_await build_channel_message(scope, i)));
    co_return out;
}

Async<ojson> dispatch_control_command(std::string_view line, ControlServer& server, const ControlScope& scope)
{
    auto parsed = parse_json(line);
    if (!parsed) co_return reply(nullptr, fmt::format("Bad JSON: {}", parsed.error()));
    const JsonValue& message = *parsed;
    const JsonValue* id = message.find("id");
    ojson id_json = id ? id->to_json() : ojson(nullptr);
    const JsonValue* cmd = message.find("cmd");
    if (!cmd || !cmd->is_string()) co_return reply(std::move(id_json), "Missing \"cmd\"");
    const std::string& name = cmd->string_value();

    // Read once: a lock that lands meanwhile does not stop a command already past here.
    const bool locked = scope.desk.panel_locked ? scope.desk.panel_locked->load() : false;
    if (locked && std::find(kLockedCommands.begin(), kLockedCommands.end(), name) == kLockedCommands.end())
        co_return reply(std::move(id_json), kLocked);
    const auto row = std::find_if(std::begin(kCommands), std::end(kCommands), [&](const CommandRow& c) { return c.name == name; });
    if (row == std::end(kCommands)) co_return reply(std::move(id_json), fmt::format("Unknown command \"{}\"", name));
    auto outcome = co_await row->body(Request{message, server, scope});
    co_return reply(std::move(id_json), outcome);
}

}  // namespace kelmar
