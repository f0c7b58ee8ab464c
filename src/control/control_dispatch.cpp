#include "control/control_dispatch.hpp"

#include "control/control_messages.hpp"
#include "core/identity.hpp"
#include "core/strict_json.hpp"
#include "channel/executor.hpp"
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

const std::string kLocked = "The Kelmar panel is locked";
const std::string kBadChannel = "\"channel\" must be 1\u20268";
const std::string kBadBool = "\"value\" must be true, false or \"toggle\"";
const std::string kBadViewMode = "\"value\" must be \"four\", \"eight\", \"ndi\", \"ndiGrid1\" or \"ndiGrid2\"";
const std::string kMissingAction = "Missing \"action\"";
const std::string kMissingChange = "Missing \"change\"";
const std::string kNoArmedOnline = "No armed camera is online";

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

std::vector<bool> armed_flags_to_eight(std::vector<bool> flags)
{
    flags.resize(kChannelCount, false);
    return flags;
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

bool is_online(const ChannelPtr& channel)
{
    return channel->with_state([](const ChannelState& s) { return s.status; }) == ChannelStatus::online;
}

Async<Outcome> cmd_ndi_arm(Request r)
{
    auto i = control_channel_field(r.message, r.scope);
    if (auto* e = std::get_if<std::string>(&i)) co_return *e;
    const Desk desk = co_await r.scope.desk.desk.desk().copy();
    auto armed = armed_flags_to_eight(r.scope.ndi_armed ? r.scope.ndi_armed(desk) : std::vector<bool>{});
    const std::size_t index = std::get<std::size_t>(i);
    auto v = control_bool_field(r.message, armed[index]);
    if (auto* e = std::get_if<std::string>(&v)) co_return *e;
    armed[index] = std::get<bool>(v);
    if (!r.scope.set_ndi_armed) co_return std::nullopt;
    co_return co_await r.scope.set_ndi_armed(std::move(armed));
}

Async<Outcome> cmd_view_mode(Request r)
{
    const JsonValue* v = r.message.find("value");
    if (!v || !v->is_string()) co_return kBadViewMode;
    co_await set_view_mode(r.scope.desk, v->string_value());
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
    auto v = control_bool_field(r.message, active());
    if (auto* e = std::get_if<std::string>(&v)) co_return *e;
    const bool start = std::get<bool>(v);
    // A start while recording, or a stop while idle, is done already.
    if (active() == start || !r.scope.ndi_record) co_return std::nullopt;
    co_return co_await r.scope.ndi_record(start);
}

Async<Outcome> cmd_act(Request r)
{
    const JsonValue* value = r.message.find("action");
    if (!value) co_return kMissingAction;
    auto action = action_from_value(*value);
    if (!action) co_return fmt::format("Unknown action: {}", action.error());
    auto i = control_channel_field(r.message, r.scope);
    if (auto* e = std::get_if<std::string>(&i)) co_return *e;
    const std::size_t index = std::get<std::size_t>(i);
    if (!is_online(r.scope.desk.channels[index])) co_return fmt::format("Camera {} is not online", index + 1);
    co_await act_on_channel(r.scope.desk, index, std::move(*action));
    co_return std::nullopt;
}

Async<Outcome> cmd_arm(Request r)
{
    auto i = control_channel_field(r.message, r.scope);
    if (auto* e = std::get_if<std::string>(&i)) co_return *e;
    const std::size_t index = std::get<std::size_t>(i);
    bool armed = false;
    {
        auto desk = co_await r.scope.desk.desk.desk().lock();
        if (index < desk->channels.size()) armed = desk->channels[index].record_armed;
    }
    auto v = control_bool_field(r.message, armed);
    if (auto* e = std::get_if<std::string>(&v)) co_return *e;
    co_await set_channel_armed(r.scope.desk, index, std::get<bool>(v));
    co_return std::nullopt;
}

// Every armed camera that is online starts recording to its card, or, when one of them
// records already, every one of them stops: one press keeps the takes together.
Async<Outcome> cmd_record_armed(Request r)
{
    std::vector<std::size_t> kept;
    {
        auto desk = co_await r.scope.desk.desk.desk().lock();
        for (std::size_t i = 0; i < desk->channels.size() && i < r.scope.desk.channels.size(); ++i)
            if (desk->channels[i].record_armed) kept.push_back(i);
    }
    std::erase_if(kept, [&](std::size_t i) { return !is_online(r.scope.desk.channels[i]); });
    if (kept.empty()) co_return kNoArmedOnline;
    const bool any = std::any_of(kept.begin(), kept.end(),
                                 [&](std::size_t i) { return snapshot_channel_state(*r.scope.desk.channels[i]).is_recording; });
    for (std::size_t i : kept)
        co_await run_channel_action(r.scope.desk.channels[i], Action::with_bool(ActionKind::setRecording, !any));
    co_return std::nullopt;
}

Async<Outcome> cmd_store_camera_state(Request r)
{
    auto desk = co_await capture_camera_state(r.scope.desk);
    if (!desk) co_return desk.error();
    co_return std::nullopt;
}

Async<Outcome> cmd_recall_camera_state(Request r)
{
    auto report = co_await recall_stored_camera_state(r.scope.desk);
    if (!report) co_return report.error();
    if (!report->skipped.empty()) co_return fmt::format("Not online, skipped: {}", fmt::join(report->skipped, ", "));
    co_return std::nullopt;
}

// The "change" member read with `read`; the reply's error when it is missing or unread.
template <class T, class Rd>
std::variant<T, std::string> change_field(const JsonValue& message, Rd read, std::string_view unknown)
{
    const JsonValue* v = message.find("change");
    if (!v) return kMissingChange;
    try {
        return read(*v);
    } catch (const JsonReadError& e) {
        return fmt::format("{}: {}", unknown, e.message());
    }
}

Async<Outcome> cmd_audio(Request r)
{
    auto i = control_channel_field(r.message, r.scope);
    if (auto* e = std::get_if<std::string>(&i)) co_return *e;
    auto change = change_field<AudioChange>(r.message, read_audio_change, "Unknown audio change");
    if (auto* e = std::get_if<std::string>(&change)) co_return *e;
    if (!r.scope.change_camera_audio) co_return std::string(audio_texts::no_audio);
    auto reading = co_await r.scope.change_camera_audio(std::get<std::size_t>(i), std::move(std::get<AudioChange>(change)));
    if (!reading) co_return reading.error();
    co_return std::nullopt;
}

Async<Outcome> cmd_stream(Request r)
{
    auto i = control_channel_field(r.message, r.scope);
    if (auto* e = std::get_if<std::string>(&i)) co_return *e;
    auto change = change_field<StreamChange>(r.message, read_stream_change, "Unknown stream change");
    if (auto* e = std::get_if<std::string>(&change)) co_return *e;
    auto reading =
        co_await apply_stream_change(r.scope.desk, std::get<std::size_t>(i), std::move(std::get<StreamChange>(change)));
    if (!reading) co_return reading.error();
    co_return std::nullopt;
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
    const std::string& name = cmd->string_value();

    // Read once: a lock that lands meanwhile does not stop a command already past here.
    const bool locked = scope.desk.panel_locked ? scope.desk.panel_locked->load() : false;
    const auto row = std::find_if(std::begin(kCommands), std::end(kCommands), [&](const CommandRow& c) { return c.name == name; });
    // While locked, a name that is no command at all is refused as locked too.
    if (locked && (row == std::end(kCommands) || !row->while_locked)) co_return reply(std::move(id_json), kLocked);
    if (row == std::end(kCommands)) co_return reply(std::move(id_json), fmt::format("Unknown command \"{}\"", name));
    const Request request{message, server, scope};
    auto outcome = co_await row->body(request);
    co_return reply(std::move(id_json), outcome);
}

}  // namespace kelmar
