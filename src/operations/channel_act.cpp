#include "operations/channel_act.hpp"

#include "channel/executor.hpp"
#include "channel/followups.hpp"
#include "desk/protocol_kinds.hpp"

#include <optional>

namespace kelmar {

namespace {

// The five preset records of one channel.
struct PresetRecords {
    std::set<std::int32_t> stored;
    std::map<std::int32_t, bool> tracking;
    std::map<std::int32_t, std::int32_t> focus;
    std::map<std::int32_t, PresetAdvancedTracking> advanced_tracking;
    std::map<std::int32_t, PresetExposure> exposure;

    static PresetRecords of(const ChannelConfig& c)
    {
        return {c.preset_stored, c.preset_tracking, c.preset_focus, c.preset_advanced_tracking, c.preset_exposure};
    }
    void put_into(ChannelConfig& c) &&
    {
        c.preset_stored = std::move(stored);
        c.preset_tracking = std::move(tracking);
        c.preset_focus = std::move(focus);
        c.preset_advanced_tracking = std::move(advanced_tracking);
        c.preset_exposure = std::move(exposure);
    }
};

// What a store records for preset n, decided from the channel's kind and state.
struct PresetEntry {
    bool tracking = false;
    std::optional<std::int32_t> focus;
    std::optional<PresetAdvancedTracking> advanced_tracking;  // kinds with advanced tracking only
    PresetExposure exposure;
};

PresetEntry preset_entry_of(ProtocolKind kind, const ChannelState& s)
{
    const ProtocolKindRow& row = protocol_kind_row(kind);
    PresetEntry e;
    e.tracking = row.ai_tracking && s.ai_tracking;
    if (!s.focus_auto) e.focus = s.focus_position;
    if (row.advanced_tracking)
        e.advanced_tracking = PresetAdvancedTracking{s.only_me, s.track_mode, s.track_speed, s.auto_zoom};
    e.exposure = PresetExposure{s.exposure_auto, s.shutter_code, s.iso, s.exposure_compensation, s.backlight, s.flicker};
    return e;
}

template <class Map, class V>
void put_or_remove(Map& m, std::int32_t n, const std::optional<V>& v)
{
    if (v) m.insert_or_assign(n, *v);
    else m.erase(n);
}

// Changes the desk's preset records of channel `index` under the change lock, puts the
// changed records (and only those) into the channel's own copy, and saves; then marks
// the show changed and tells the page. Nothing when the desk has no such channel.
template <class Change>
Async<void> change_presets(const DeskScope& scope, std::size_t index, Change change)
{
    {
        auto serial = co_await scope.desk.change_lock().lock();
        PresetRecords records;
        {
            auto desk = co_await scope.desk.desk().lock();
            if (index >= desk->channels.size()) co_return;
            ChannelConfig& c = desk->channels[index];
            change(c);
            records = PresetRecords::of(c);
        }
        scope.channels[index]->config.with([&](ChannelConfig& c) { std::move(records).put_into(c); });
        co_await save_desk_file(scope.desk);
    }
    co_await mark_show_dirty(scope.show);
    scope.emit("desk-reloaded", "null");
}

Async<void> store_preset(const DeskScope& scope, const ChannelPtr& channel, std::int32_t n)
{
    const ProtocolKind kind = clone_channel_config(*channel).protocol_kind;
    const PresetEntry entry = preset_entry_of(kind, snapshot_channel_state(*channel));
    auto change = [n, &entry](ChannelConfig& c) {
        c.preset_stored.insert(n);
        put_or_remove(c.preset_tracking, n, entry.tracking ? std::optional<bool>(true) : std::nullopt);
        put_or_remove(c.preset_focus, n, entry.focus);
        // Another kind leaves an entry made while the slot was an obsbotTail2 as it is.
        if (entry.advanced_tracking) c.preset_advanced_tracking.insert_or_assign(n, *entry.advanced_tracking);
        c.preset_exposure.insert_or_assign(n, entry.exposure);
    };
    co_await change_presets(scope, channel->index, change);
}

Async<void> clear_preset(const DeskScope& scope, const ChannelPtr& channel, std::int32_t n)
{
    auto change = [n](ChannelConfig& c) {
        c.preset_stored.erase(n);
        c.preset_tracking.erase(n);
        c.preset_focus.erase(n);
        c.preset_advanced_tracking.erase(n);
        c.preset_exposure.erase(n);
    };
    co_await change_presets(scope, channel->index, change);
}

// Starts the follow-ups that the channel's own configuration holds for preset n; they
// run on their own and nobody waits for them.
Async<void> follow_up_recall(const DeskScope& scope, const ChannelPtr& channel, std::int32_t n)
{
    const ChannelConfig config = clone_channel_config(*channel);
    auto tracking_it = config.preset_tracking.find(n);
    const bool tracking_on = tracking_it != config.preset_tracking.end() && tracking_it->second;
    std::optional<std::int32_t> focus;
    if (auto it = config.preset_focus.find(n); it != config.preset_focus.end()) focus = it->second;
    std::optional<PresetAdvancedTracking> advanced;
    if (auto it = config.preset_advanced_tracking.find(n); it != config.preset_advanced_tracking.end())
        advanced = it->second;
    std::optional<PresetExposure> exposure;
    if (config.exp_recall_enabled)
        if (auto it = config.preset_exposure.find(n); it != config.preset_exposure.end()) exposure = it->second;

    if (focus) spawn_task(channel->executor, run_actions_after_delay(channel, *focus));
    if (exposure) spawn_task(channel->executor, run_action_sequence(channel, *exposure));
    if (tracking_on || advanced) {
        double delay = 0.0;
        {
            auto desk = co_await scope.desk.desk().lock();
            delay = desk->preset_tracking_delay;
        }
        spawn_task(channel->executor,
                   run_actions_after_tracking_delay(channel, clamp_preset_tracking_delay(delay),
                                                    tracking_on ? std::optional<bool>(true) : std::nullopt, advanced));
    }
}

}  // namespace

Async<void> act_on_channel(const DeskScope& scope, std::size_t index, Action action, TicketLine::Ticket motion_turn)
{
    if (index >= scope.channels.size()) co_return;
    ChannelPtr channel = scope.channels[index];
    Async<void> run = run_channel_action(channel, action, std::move(motion_turn));
    co_await std::move(run);
    switch (action.kind) {
    case ActionKind::storePreset: co_await store_preset(scope, channel, action.as_i32()); break;
    case ActionKind::clearPreset: co_await clear_preset(scope, channel, action.as_i32()); break;
    case ActionKind::recallPreset: co_await follow_up_recall(scope, channel, action.as_i32()); break;
    default: break;
    }
}

Async<void> run_app_commands(const DeskScope& scope, std::vector<AppCommand> commands)
{
    for (auto& command : commands) {
        if (command.kind() == AppCommandKind::Act) {
            Async<void> act = act_on_channel(scope, command.channel, std::move(*command.action));
            co_await std::move(act);
            continue;
        }
        if (scope.selected) scope.selected->store(command.channel);
        if (scope.show_main_camera) scope.show_main_camera(command.channel);
        scope.emit("selected", std::to_string(command.channel));
        scope.mark(DeskChangeNotice::for_desk());
    }
}

}  // namespace kelmar
