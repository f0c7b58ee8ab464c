#include "control/control_dispatch.hpp"

#include "control/control_messages.hpp"
#include "core/identity.hpp"
#include "core/log.hpp"
#include "core/strict_json.hpp"
#include "operations/camera_state_ops.hpp"
#include "operations/channel_act.hpp"
#include "operations/desk_ops.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>

namespace kelmar {

namespace {

using ojson = nlohmann::ordered_json;

// What a command answers: nothing on success, else the error text.
using Outcome = std::optional<std::string>;

constexpr std::string_view kLocked = "The Kelmar panel is locked";
constexpr std::string_view kBadChannel = "\"channel\" must be 1\u20268";
constexpr std::string_view kBadBool = "\"value\" must be true, false or \"toggle\"";
constexpr std::string_view kBadViewMode =
    "\"value\" must be \"four\", \"eight\", \"ndi\", \"ndiGrid1\" or \"ndiGrid2\"";
constexpr std::string_view kMissingChange = "Missing \"change\"";

// The remote control's words for a member it cannot use: when it is missing, and when it
// does not read ("{}" takes the JSON reader's message). The first row that fits counts;
// an empty command fits every command.
struct ArgumentText {
    std::string_view command;
    std::string_view key;
    std::string_view missing;
    std::string_view unreadable;
};
constexpr ArgumentText kArgumentTexts[] = {
    {"viewMode", "value", kBadViewMode, kBadViewMode},
    {"", "value", kBadBool, kBadBool},
    {"", "channel", kBadChannel, kBadChannel},
    {"", "action", "Missing \"action\"", "Unknown action: {}"},
    {"audio", "change", kMissingChange, "Unknown audio change: {}"},
    {"stream", "change", kMissingChange, "Unknown stream change: {}"},
};

std::string control_argument_text(const ArgumentFault& fault)
{
    for (const auto& row : kArgumentTexts) {
        if (row.key != fault.key || (!row.command.empty() && row.command != fault.command)) continue;
        if (!fault.inner) return std::string(row.missing);
        return fmt::format(fmt::runtime(row.unreadable), *fault.inner);
    }
    if (!fault.inner) return fmt::format("Missing \"{}\"", fault.key);
    return fmt::format("Bad \"{}\": {}", fault.key, *fault.inner);
}

struct Request {
    const CommandArgs& args;
    ControlServer& server;
    const ControlScope& scope;
};

using CommandBody = Async<Outcome> (*)(Request);

template <class T>
Outcome outcome_of(const Result<T>& r)
{
    if (!r) return std::string(r.error());
    return std::nullopt;
}

}  // namespace

CommandArgs control_command_args(std::string command, JsonValue message)
{
    return CommandArgs(std::move(command), std::move(message), control_argument_text);
}

// The channel a command names: "channel" 1..8 as a plain non-negative integer, or the
// selected channel when absent or null.
std::size_t control_channel_field(const CommandArgs& args, const ControlScope& scope)
{
    auto named = args.get_optional_with("channel", [](const JsonValue& v) {
        if (v.type() != JsonValue::Type::unsigned_integer || v.unsigned_value() < 1 || v.unsigned_value() > kChannelCount)
            throw_invalid_value(v, "a channel number 1..8");
        return static_cast<std::size_t>(v.unsigned_value() - 1);
    });
    if (named) return *named;
    return scope.desk.selected ? scope.desk.selected->load() : std::size_t(0);
}

// "value": true or false; absent or "toggle" flips `current`.
bool control_bool_field(const CommandArgs& args, bool current)
{
    auto given = args.get_present_with("value", [current](const JsonValue& v) {
        if (v.is_bool()) return v.bool_value();
        if (v.is_string() && v.string_value() == "toggle") return !current;
        throw_invalid_value(v, "true, false or \"toggle\"");
    });
    return given.value_or(!current);
}

std::vector<bool> armed_flags_to_eight(std::vector<bool> flags)
{
    flags.resize(kChannelCount, false);
    return flags;
}

namespace {

Async<Outcome> cmd_lock(Request r)
{
    const bool now = r.scope.desk.panel_locked ? r.scope.desk.panel_locked->load() : false;
    const bool locked = control_bool_field(r.args, now);
    co_await set_panel_locked(r.scope.desk, locked);
    co_return std::nullopt;
}

Async<Outcome> cmd_state(Request r)
{
    for (auto& text : co_await control_greeting_messages(r.scope)) r.server.push_broadcast.send(std::move(text));
    co_return std::nullopt;
}

Async<Outcome> cmd_select(Request r)
{
    const std::size_t index = control_channel_field(r.args, r.scope);
    co_await select_channel(r.scope.desk, index);
    co_return std::nullopt;
}

// The arming stands once the settings took it, also when recording.json could not be
// written: the reply says it was done, and the log says what was not saved.
Async<Outcome> cmd_ndi_arm(Request r)
{
    const std::size_t index = control_channel_field(r.args, r.scope);
    const Desk desk = co_await r.scope.desk.desk.desk().copy();
    const auto armed = armed_flags_to_eight(r.scope.ndi_armed ? r.scope.ndi_armed(desk) : std::vector<bool>{});
    const bool v = control_bool_field(r.args, armed[index]);
    if (!r.scope.arm_ndi) co_return std::nullopt;
    auto changed = co_await r.scope.arm_ndi(index, v);
    if (!changed) co_return std::string(changed.error());
    if (*changed)
        log_warn("control", fmt::format("Camera {} {} for NDI recording, but not saved: {}", index + 1,
                                        v ? "armed" : "disarmed", **changed));
    co_return std::nullopt;
}

Async<Outcome> cmd_view_mode(Request r)
{
    const std::string mode = r.args.text("value");
    co_await set_view_mode(r.scope.desk, mode);
    co_return std::nullopt;
}

Async<Outcome> cmd_reconnect(Request r)
{
    co_await reconnect_enabled_channels(r.scope.desk.channels);
    co_return std::nullopt;
}

Async<Outcome> cmd_ndi_record(Request r)
{
    auto active = [&] { return r.scope.recording_active ? r.scope.recording_active() : false; };
    const bool start = control_bool_field(r.args, active());
    // A start while recording, or a stop while idle, is done already.
    if (active() == start || !r.scope.ndi_record) co_return std::nullopt;
    co_return co_await r.scope.ndi_record(start);
}

Async<Outcome> cmd_act(Request r)
{
    Action action = r.args.get<Action>("action");
    const std::size_t index = control_channel_field(r.args, r.scope);
    if (!channel_is_online(*r.scope.desk.channels[index])) co_return fmt::format("Camera {} is not online", index + 1);
    co_await act_on_channel(r.scope.desk, index, std::move(action));
    co_return std::nullopt;
}

Async<Outcome> cmd_arm(Request r)
{
    const std::size_t index = control_channel_field(r.args, r.scope);
    bool armed = false;
    {
        auto desk = co_await r.scope.desk.desk.desk().lock();
        if (index < desk->channels.size()) armed = desk->channels[index].record_armed;
    }
    const bool v = control_bool_field(r.args, armed);
    co_await set_channel_armed(r.scope.desk, index, v);
    co_return std::nullopt;
}

Async<Outcome> cmd_record_armed(Request r)
{
    auto done = co_await record_armed(r.scope.desk);
    co_return outcome_of(done);
}

Async<Outcome> cmd_store_camera_state(Request r)
{
    auto desk = co_await capture_camera_state(r.scope.desk);
    co_return outcome_of(desk);
}

Async<Outcome> cmd_recall_camera_state(Request r)
{
    auto report = co_await recall_stored_camera_state(r.scope.desk);
    if (!report) co_return report.error();
    if (!report->skipped.empty()) co_return fmt::format("Not online, skipped: {}", fmt::join(report->skipped, ", "));
    co_return std::nullopt;
}

Async<Outcome> cmd_audio(Request r)
{
    const std::size_t index = control_channel_field(r.args, r.scope);
    auto change = r.args.get<AudioChange>("change");
    if (!r.scope.change_camera_audio) co_return std::string(audio_texts::no_audio);
    auto reading = co_await r.scope.change_camera_audio(index, std::move(change));
    co_return outcome_of(reading);
}

Async<Outcome> cmd_stream(Request r)
{
    const std::size_t index = control_channel_field(r.args, r.scope);
    auto change = r.args.get<StreamChange>("change");
    auto reading = co_await apply_stream_change(r.scope.desk, index, std::move(change));
    co_return outcome_of(reading);
}

struct CommandRow {
    std::string_view name;
    bool while_locked;
    CommandBody body;
};

// "while_locked": accepted while the panel is locked (they select, observe, reconnect,
// lock or unlock, or concern NDI recording and the view); the rest change a camera.
const CommandRow kCommands[] = {
    {"lock", true, cmd_lock},
    {"state", true, cmd_state},
    {"select", true, cmd_select},
    {"ndiArm", true, cmd_ndi_arm},
    {"viewMode", true, cmd_view_mode},
    {"reconnect", true, cmd_reconnect},
    {"ndiRecord", true, cmd_ndi_record},
    {"act", false, cmd_act},
    {"arm", false, cmd_arm},
    {"recordArmed", false, cmd_record_armed},
    {"storeCameraState", false, cmd_store_camera_state},
    {"recallCameraState", false, cmd_recall_camera_state},
    {"audio", false, cmd_audio},
    {"stream", false, cmd_stream},
};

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
    const std::string name = cmd->string_value();

    // Read once: a lock that lands meanwhile does not stop a command already past here.
    const bool locked = scope.desk.panel_locked ? scope.desk.panel_locked->load() : false;
    const auto row = std::find_if(std::begin(kCommands), std::end(kCommands), [&](const CommandRow& c) { return c.name == name; });
    // While locked, a name that is no command at all is refused as locked too.
    if (locked && (row == std::end(kCommands) || !row->while_locked)) co_return reply(std::move(id_json), std::string(kLocked));
    if (row == std::end(kCommands)) co_return reply(std::move(id_json), fmt::format("Unknown command \"{}\"", name));
    // The message becomes the command's arguments; a member that does not read ends the
    // command with its reply.
    const CommandArgs args = control_command_args(name, std::move(*parsed));
    const Request request{args, server, scope};
    Outcome outcome;
    try {
        outcome = co_await row->body(request);
    } catch (const ArgumentError& e) {
        outcome = e.text;
    }
    co_return reply(std::move(id_json), outcome);
}

}  // namespace kelmar
