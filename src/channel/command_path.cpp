#include "channel/command_path.hpp"

#include "channel/visca_poll.hpp"
#include "transport/visca_link.hpp"


#include <utility>

namespace kelmar {

void record_visca_error_feedback(CameraChannel& channel, const ViscaResult<void>& result)
{
    channel.with_state([&](ChannelState& s) {
        if (result) {
            s.last_error.reset();
        } else {
            s.diagnostics.requests_failed += 1;
            s.last_error = result.error().text();
        }
    });
}

Async<void> send_visca_command(ChannelPtr channel, std::vector<ViscaBytes> packets,
                               std::optional<ViscaInquiry> read_back)
{
    auto link = clone_visca_link(*channel);
    if (!link) co_return;

    std::uint64_t serial = 0;
    if (read_back) serial = next_command_serial(*channel, *read_back);
    set_poll_holdoff(*channel, kCommandPollHoldoff);
    if (read_back) schedule_verify_inquiry(channel, *read_back);
    // The operator's value reaches the page now, not after the camera's answer.
    publish_channel_state(*channel);

    std::optional<AsyncMutex::Guard> guard;
    if (read_back) {
        guard = co_await lock_unless_overtaken(channel, *read_back, serial);
        if (!guard) co_return;
    } else {
        guard = co_await channel->command_lock.lock();
    }
    const ViscaResult<void> result = co_await visca_transport_inquire(*link, packets);
    record_visca_error_feedback(*channel, result);
}

Async<std::optional<AsyncMutex::Guard>> lock_unless_overtaken(ChannelPtr channel, ViscaInquiry kind,
                                                               std::uint64_t serial)
{
    // Stale waiters are not woken early: racing each wait against a wake-up from the
    // newer command cost two spawned tasks and an abort per command, and a burst of 100
    // slider commands then reached the camera later (about 1.2 ms from the last command
    // to its packet) than when each stale waiter takes the lock in turn and leaves at
    // once (about 0.4 ms).
    auto guard = co_await channel->command_lock.lock();
    if (!command_is_latest(*channel, kind, serial)) co_return std::nullopt;
    co_return std::optional<AsyncMutex::Guard>(std::move(guard));
}

void schedule_verify_inquiry(const ChannelPtr& channel, ViscaInquiry kind)
{
    if (inquiry_unsupported(*channel, kind)) return;
    channel->with_held_fields([&](HeldFields& h) {
        h.pending.insert(kind);
        if (h.interactions != 0) h.touched.insert(kind);
    });
    // A read-back that still sleeps now wakes 4 s from here. A dragged slider issues a
    // command every few milliseconds; ending and spawning a task for each cost more than
    // the command itself.
    std::optional<TaskHandle> earlier;
    if (channel->read_backs.postpone(kind, app_clock().now() + kVerifyDelay, earlier)) return;
    if (earlier) earlier->abort();
    start_verify_task(channel, kind, kVerifyDelay);
}

void start_verify_task(const ChannelPtr& channel, ViscaInquiry kind, Clock::duration delay)
{
    channel->with_held_fields([&](HeldFields& h) { h.pending.insert(kind); });
    auto self = std::make_shared<TaskHandle>();
    TaskHandle task = spawn_task(channel->executor, verify_inquiry_task(channel, kind, delay, self));
    if (auto replaced = channel->read_backs.replace(kind, task, app_clock().now() + delay, *self)) replaced->abort();
}

Async<void> verify_inquiry_task(ChannelPtr channel, ViscaInquiry kind, Clock::duration delay,
                                std::shared_ptr<TaskHandle> self)
{
    co_await app_clock().sleep(delay);
    // Sleep on while newer commands move the due time.
    for (;;) {
        const auto wake = channel->read_backs.wake(kind, *self, app_clock().now());
        // Replaced meanwhile: the newer read-back is the kind's; this one's abort follows.
        if (wake.replaced) co_return;
        if (!wake.later) break;
        co_await app_clock().sleep_until(*wake.later);
    }
    co_await send_visca_inquiry(channel, kind, true);
    hold_field_for(*channel, kind, kAfterVerifyHold);
    // Only this task's own entry: a newer read-back of the kind may have replaced it after
    // the inquiry (its abort then reaches this task only at a later wait).
    channel->read_backs.finish(kind, *self);
    publish_channel_state(*channel);
}

void hold_field_for(CameraChannel& channel, ViscaInquiry kind, Clock::duration duration)
{
    const auto until = app_clock().now() + duration;
    channel.with_held_fields([&](HeldFields& h) {
        h.pending.erase(kind);
        h.held_until[kind] = until;
    });
}

}  // namespace kelmar
