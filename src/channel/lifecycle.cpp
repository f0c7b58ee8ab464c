#include "channel/lifecycle.hpp"

#include "channel/channel_values.hpp"
#include "channel/hcrop_connection.hpp"
#include "channel/run_loop.hpp"
#include "transport/hcrop.hpp"

#include <chrono>
#include <utility>

namespace kelmar {

namespace {

// An aborted run loop ends at its next wait; stop waits this long for it so that a loop
// caught between two waits cannot publish "online" after the stop has published
// "offline". A loop stuck in a wait that cannot be aborted (a name lookup) is left to end
// by itself.
constexpr std::chrono::seconds kRunLoopEndWait{2};

Async<void> stop_locked(const ChannelPtr& channel)
{
    // The channel's tasks.
    if (auto run = channel->run_task.take()) {
        run->abort();
        co_await with_timeout(run->join(), kRunLoopEndWait);
    }
    if (auto watch = channel->record_watch_task.take()) watch->abort();
    for (auto& [kind, task] : channel->read_backs.take_all()) task.abort();
    if (auto osc_iso = channel->osc.iso_task.take()) osc_iso->abort();
    // The steppers end with the channel; cleared flags alone would let a restart start a
    // second stepper beside the one still driving the camera.
    for (auto* slot : {&channel->shutter_stepper, &channel->gain_stepper}) {
        if (auto stepper = slot->take_task()) {
            stepper->abort();
            co_await with_timeout(stepper->join(), kRunLoopEndWait);
        }
    }

    // The hold record.
    channel->with_held_fields([](HeldFields& h) { h = HeldFields{}; });

    // The connection slots.
    (void)channel->visca.connection.take();
    {
        auto session = co_await channel->onvif.session.lock();
        session->reset();
    }
    std::shared_ptr<HcRopSession> hcrop;
    {
        auto session = co_await channel->hcrop.session.lock();
        hcrop = std::exchange(*session, nullptr);
    }
    // Bounded: a camera that no longer takes data must not hold up the stop.
    if (hcrop) co_await hcrop_farewell(channel->executor, hcrop);
    (void)channel->aw.client.take();

    // The steppers' flags.
    channel->shutter_stepper.set_running(false);
    channel->gain_stepper.set_running(false);

    // Offline, published even when it already was. The recording state belongs to the
    // camera just left: kept, a new camera's first "not recording" would read as a
    // recording that stopped unexpectedly.
    channel->with_state([](ChannelState& s) {
        s.status = ChannelStatus::offline;
        s.status_detail.clear();
        s.is_recording = false;
        s.record_seconds = 0;
        s.card.reset();
    });
    publish_channel_state(*channel);
}

}  // namespace

bool channel_can_run(const ChannelConfig& config)
{
    return config.is_enabled && !trim_white_space(config.host).empty();
}

bool connection_fields_differ(const ChannelConfig& a, const ChannelConfig& b)
{
    return trim_white_space(a.host) != trim_white_space(b.host) || a.port != b.port ||
           a.is_enabled != b.is_enabled || a.protocol_kind != b.protocol_kind ||
           a.visca_transport != b.visca_transport;
}

Async<void> stop_channel(ChannelPtr channel)
{
    auto guard = co_await channel->lifecycle_lock.lock();
    co_await stop_locked(channel);
}

Async<void> start_channel(ChannelPtr channel)
{
    auto guard = co_await channel->lifecycle_lock.lock();
    co_await stop_locked(channel);
    if (!channel_can_run(clone_channel_config(*channel))) co_return;
    TaskHandle task = spawn_task(channel->executor, channel_run_loop(channel));
    std::optional<TaskHandle> previous = channel->run_task.exchange(std::move(task));
    // Nothing else spawns run loops and start holds the lifecycle lock, so there is none;
    // should one ever be found, it is ended rather than left running unreachable.
    if (previous) previous->abort();
}

Async<void> start_channels(std::span<const ChannelPtr> channels)
{
    for (const auto& channel : channels) co_await start_channel(channel);
}

Async<Desk> apply_channel_configs(std::span<const ChannelPtr> channels, Desk desk, bool force,
                                  const DeskApplyHooks& hooks)
{
    Desk normalized = hooks.normalize ? hooks.normalize(std::move(desk)) : std::move(desk);
    const std::size_t pairs = std::min(channels.size(), normalized.channels.size());
    for (std::size_t i = 0; i < pairs; ++i) {
        const ChannelPtr& channel = channels[i];
        const ChannelConfig& next = normalized.channels[i];
        const ChannelConfig previous = channel->config.exchange(next);
        if (force || connection_fields_differ(previous, next)) {
            co_await stop_channel(channel);
            if (channel_can_run(next)) co_await start_channel(channel);
        }
    }
    if (hooks.store) co_await hooks.store(normalized);
    if (hooks.save) co_await hooks.save(normalized);
    co_return normalized;
}

Async<Desk> apply_channel_configs(std::span<const ChannelPtr> channels, DeskStore& store, Desk desk, bool force)
{
    DeskApplyHooks hooks{
        .normalize = [](Desk d) { return normalize_channel_slots(std::move(d)); },
        .store = [&store](const Desk& d) -> Async<void> {
            auto locked = co_await store.desk().lock();
            *locked = d;
        },
        .save = [&store](const Desk&) -> Async<void> { co_await save_desk_file(store); },
    };
    co_return co_await apply_channel_configs(channels, std::move(desk), force, hooks);
}

}  // namespace kelmar
