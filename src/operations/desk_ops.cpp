#include "operations/desk_ops.hpp"

#include "camera_http/client/camera_http.hpp"
#include "channel/executor.hpp"
#include "channel/lifecycle.hpp"
#include "core/strict_json.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>

namespace kelmar {

void DeskScope::emit(std::string_view name, std::string payload) const
{
    try {
        events.emit_event(name, std::move(payload));
    } catch (...) {
        // Delivery failures are ignored.
    }
}

bool channel_is_online(CameraChannel& channel)
{
    return channel.with_state([](const ChannelState& s) { return channel_is_online(s); });
}

bool channel_is_online(const ChannelState& state) { return state.status == ChannelStatus::online; }

Async<Result<void>> record_armed(const DeskScope& scope)
{
    std::vector<std::size_t> kept;
    {
        auto desk = co_await scope.desk.desk().lock();
        for (std::size_t i = 0; i < desk->channels.size() && i < scope.channels.size(); ++i)
            if (desk->channels[i].record_armed) kept.push_back(i);
    }
    std::erase_if(kept, [&](std::size_t i) { return !channel_is_online(*scope.channels[i]); });
    if (kept.empty()) co_return make_error("No armed camera is online");
    const bool any = std::any_of(kept.begin(), kept.end(),
                                 [&](std::size_t i) { return snapshot_channel_state(*scope.channels[i]).is_recording; });
    for (std::size_t i : kept)
        co_await run_channel_action(scope.channels[i], Action::with_bool(ActionKind::setRecording, !any));
    co_return Result<void>{};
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
    const bool online = channel_is_online(*scope.channels[index]);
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
    // Every call, also with the same index: the NDI view wakes and shows it big.
    if (scope.show_main_camera) scope.show_main_camera(index);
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
    scope.channels[index]->config.with(change);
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

Async<void> set_view_mode(const DeskScope& scope, std::string_view mode)
{
    auto normalised = normalize_view_mode(mode);
    {
        auto serial = co_await scope.desk.change_lock().lock();
        auto desk = co_await scope.desk.desk().lock();
        desk->view_mode = std::move(normalised);
    }
    co_await save_desk_file(scope.desk);
    scope.emit("desk-reloaded", "null");
    scope.mark(DeskChangeNotice::for_desk());
}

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

namespace {

// The label of a slot in a list of failed cameras: its name when the desk can be read
// without waiting and the name is not blank, else "Camera {n}".
std::string camera_label(const DeskScope& scope, std::size_t index)
{
    if (auto desk = scope.desk.desk().try_lock()) {
        if (index < (*desk)->channels.size() && !(*desk)->channels[index].name.empty())
            return (*desk)->channels[index].name;
    }
    return fmt::format("Camera {}", index + 1);
}

bool records_to_card(const DeskScope& scope, std::size_t index)
{
    return index < scope.channels.size() && snapshot_channel_state(*scope.channels[index]).is_recording;
}

// One carried change: none when it succeeded, else its error text.
Async<std::optional<std::string>> carry_stream_change(const DeskScope& scope, std::size_t index, StreamChange change)
{
    auto work = scope.change_camera_stream(index, std::move(change));
    auto r = co_await std::move(work);
    if (r) co_return std::nullopt;
    co_return r.error();
}

}  // namespace

Async<Result<CameraStream>> apply_stream_change(const DeskScope& scope, std::size_t index, StreamChange change)
{
    using Kind = StreamChange::Kind;
    if (scope.panel_locked && scope.panel_locked->load()) co_return make_error(std::string(camera_texts::panel_locked));
    if (!scope.change_camera_stream) co_return make_error(std::string(stream_texts::no_output));
    auto first_work = scope.change_camera_stream(index, change);
    auto first = co_await std::move(first_work);
    if (!first || !stream_change_spreads(change.kind)) co_return first;

    // What the other cameras get: the height this camera now records at, or the change.
    StreamChange carried = change;
    if (change.kind == Kind::recordQuality || change.kind == Kind::recordMatchAll)
        carried = StreamChange{.kind = Kind::recordMatch, .number = first->record_height, .text = {}};

    // The other HTTP cameras, in slot order. One that is recording to its card is left
    // alone: a new recording format would cut into the take.
    std::map<std::size_t, std::string> failures;
    std::vector<std::size_t> targets;
    for (std::size_t i = 0; i < 8; ++i) {
        if (i == index) continue;
        std::optional<std::string> host;
        {
            auto desk = co_await scope.desk.desk().lock();
            if (i < desk->channels.size()) host = http_camera_host_of(desk->channels[i]);
        }
        if (!host) continue;
        if (records_to_card(scope, i)) failures.emplace(i, stream_texts::card_recording);
        else targets.push_back(i);
    }

    if (!targets.empty()) {
        auto ex = co_await asio::this_coro::executor;
        using Op = decltype(asio::co_spawn(ex, carry_stream_change(scope, 0, carried), asio::deferred));
        std::vector<Op> ops;
        for (auto i : targets) ops.push_back(asio::co_spawn(ex, carry_stream_change(scope, i, carried), asio::deferred));
        auto group = asio::experimental::make_parallel_group(std::move(ops));
        auto [order, errors, outcomes] =
            co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
        for (std::size_t k = 0; k < targets.size(); ++k) {
            if (errors[k]) std::rethrow_exception(errors[k]);
            if (outcomes[k]) failures.emplace(targets[k], *outcomes[k]);
        }
    }

    if (failures.empty()) co_return first;
    std::string parts;
    for (const auto& [i, text] : failures) {
        if (!parts.empty()) parts += "; ";
        parts += fmt::format("{}: {}", camera_label(scope, i), text);
    }
    co_return make_error(fmt::format("Changed here, but not on every camera — {}", parts));
}

Async<std::vector<DeskChannelEntry>> desk_channel_list(DeskStore& store)
{
    std::vector<DeskChannelEntry> out;
    auto desk = co_await store.desk().lock();
    for (const auto& c : desk->channels) out.push_back({c.host, c.ndi_source, c.is_enabled});
    co_return out;
}

}  // namespace kelmar
