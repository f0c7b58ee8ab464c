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

template <class T>
std::optional<T> take(std::mutex& m, std::optional<T>& slot)
{
    std::lock_guard lk(m);
    return std::exchange(slot, std::nullopt);
}

template <class T>
std::shared_ptr<T> take(std::mutex& m, std::shared_ptr<T>& slot)
{
    std::lock_guard lk(m);
    return std::exchange(slot, nullptr);
}

Async<void> stop_locked(const ChannelPtr& channel)
{
    // The channel's tasks.
    if (auto run = take(channel->run_task_lock, channel->run_task)) {
        run->abort();
        co_await with_timeout(run->join(), kRunLoopEndWait);
    }
    if (auto watch = take(channel->record_watch_task_lock, channel->record_watch_task)) watch->abort();
    {
        std::map<ViscaInquiry, TaskHandle> verify;
        {
            std::lock_guard lk(channel->verify_tasks_lock);
            verify.swap(channel->verify_tasks);
            channel->verify_due.clear();
        }
        for (auto& [kind, task] : verify) task.abort();
    }
    if (auto osc_iso = take(channel->osc.osc_iso_task_lock, channel->osc.osc_iso_task_handle)) osc_iso->abort();
    // The steppers end with the channel; cleared flags alone would let a restart start a
    // second stepper beside the one still driving the camera.
    for (auto slot : {&CameraChannel::shutter_stepper_task, &CameraChannel::gain_stepper_task}) {
        if (auto stepper = take(channel->stepper_tasks_lock, (*channel).*slot)) {
            stepper->abort();
            co_await with_timeout(stepper->join(), kRunLoopEndWait);
        }
    }

    // The hold record.
    channel->with_held_fields([](HeldFields& h) { h = HeldFields{}; });

    // The connection slots.
    {
        std::lock_guard lk(channel->visca.visca_link_lock);
        channel->visca.visca_link.reset();
        channel->visca.osc_socket.reset();
    }
    {
        auto guard = co_await channel->onvif.onvif_session_lock.lock();
        channel->onvif.onvif_session.reset();
    }
    std::shared_ptr<HcRopSession> hcrop;
    {
        auto guard = co_await channel->hcrop.hcrop_session_lock.lock();
        hcrop = std::exchange(channel->hcrop.hcrop_session, nullptr);
    }
    // Bounded: a camera that no longer takes data must not hold up the stop.
    if (hcrop) co_await hcrop_farewell(channel->executor, hcrop);
    (void)take(channel->aw.aw_client_lock, channel->aw.aw_client);

    // The steppers' flags.
    channel->shutter_stepper_running.store(false);
    channel->gain_stepper_running.store(false);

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
    std::optional<TaskHandle> previous;
    {
        std::lock_guard lk(channel->run_task_lock);
        previous = std::exchange(channel->run_task, std::move(task));
    }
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
        ChannelConfig previous;
        {
            std::lock_guard lk(channel->config_lock);
            previous = std::exchange(channel->config, next);
        }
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
