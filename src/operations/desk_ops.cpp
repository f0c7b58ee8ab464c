#include "operations/desk_ops.hpp"

#include "channel/lifecycle.hpp"
#include "core/strict_json.hpp"

namespace kelmar {

void DeskScope::emit(std::string_view name, std::string payload) const
{
    try {
        events.emit_event(name, std::move(payload));
    } catch (...) {
        // Delivery failures are ignored.
    }
}

Async<void> reconnect_enabled_channels(std::span<const ChannelPtr> channels)
{
    for (const auto& channel : channels) {
        ChannelConfig config = clone_channel_config(*channel);
        if (channel_can_run(config)) co_await start_channel(channel);
    }
}

Async<void> start_enabled_channels(std::span<const ChannelPtr> channels)
{
    co_await reconnect_enabled_channels(channels);
}

Async<void> stop_axis_motion(const DeskScope& scope, std::size_t index)
{
    if (index >= scope.channels.size() || !scope.release_axes) co_return;
    bool online = snapshot_channel_state(*scope.channels[index]).status == ChannelStatus::online;
    co_await scope.release_axes(index, online);
}

Async<void> set_panel_locked(const DeskScope& scope, bool locked)
{
    bool was = scope.panel_locked ? scope.panel_locked->exchange(locked) : locked;
    if (locked && !was && scope.selected) co_await stop_axis_motion(scope, scope.selected->load());
    scope.emit("locked", locked ? "true" : "false");
    scope.mark(DeskChangeNotice::for_desk());
}

Async<void> select_channel(const DeskScope& scope, std::size_t index)
{
    std::size_t previous = scope.selected ? scope.selected->exchange(index) : index;
    if (previous != index) co_await stop_axis_motion(scope, previous);
    // The NDI main picture follows the selection once NDI monitoring exists.
    scope.emit("selected", std::to_string(index));
    scope.mark(DeskChangeNotice::for_desk());
}

namespace {

// Changes one field of one channel in the channel object and in the desk, and does what
// follows every such change.
template <class Change>
Async<Desk> change_channel_flag(const DeskScope& scope, std::size_t index, Change change)
{
    auto serial = co_await scope.desk.change_lock().lock();
    {
        auto& channel = *scope.channels[index];
        std::lock_guard lk(channel.config_lock);
        change(channel.config);
    }
    Desk copy;
    {
        auto desk = co_await scope.desk.desk().lock();
        if (index < desk->channels.size()) change(desk->channels[index]);
        copy = *desk;
    }
    co_await save_desk_file(scope.desk);
    co_await mark_show_dirty(scope.show);
    scope.emit("desk-reloaded", "null");
    scope.mark(DeskChangeNotice::for_channel(index));
    co_return copy;
}

}  // namespace

// The changes are named before the co_await: g++ 12 destroys a lambda temporary inside a
// co_await expression twice.
Async<Desk> set_channel_armed(const DeskScope& scope, std::size_t index, bool armed)
{
    auto change = [armed](ChannelConfig& c) { c.record_armed = armed; };
    co_return co_await change_channel_flag(scope, index, change);
}

Async<Desk> set_channel_exp_recall(const DeskScope& scope, std::size_t index, bool enabled)
{
    auto change = [enabled](ChannelConfig& c) { c.exp_recall_enabled = enabled; };
    co_return co_await change_channel_flag(scope, index, change);
}

Async<Desk> apply_channel_list(const DeskScope& scope, std::vector<ChannelConfig> configs)
{
    Desk applied;
    {
        auto serial = co_await scope.desk.change_lock().lock();
        Desk copy = co_await scope.desk.desk().copy();
        copy.channels = std::move(configs);
        DeskStore& store = scope.desk;
        DeskApplyHooks hooks{
            .normalize = [](Desk d) { return normalize_channel_slots(std::move(d)); },
            .store = [&store](const Desk& d) -> Async<void> {
                auto locked = co_await store.desk().lock();
                locked->channels = d.channels;
            },
            .save = [&store](const Desk&) -> Async<void> { co_await save_desk_file(store); },
        };
        co_await apply_channel_configs(scope.channels, std::move(copy), false, hooks);
        scope.mark(DeskChangeNotice::for_all_channels());
        scope.mark(DeskChangeNotice::for_desk());
        applied = co_await scope.desk.desk().copy();
    }
    co_await mark_show_dirty(scope.show);
    co_return applied;
}

Async<std::vector<DeskChannelEntry>> desk_channel_list(DeskStore& store)
{
    std::vector<DeskChannelEntry> out;
    auto desk = co_await store.desk().lock();
    for (const auto& c : desk->channels) out.push_back({c.host, c.ndi_source, c.is_enabled});
    co_return out;
}

}  // namespace kelmar
