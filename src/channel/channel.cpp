/*
 * Reads and changes one channel's shared values in short locked steps, then tells the notifier
 * from a copy. A status change goes through with_state, and only a real difference leads to
 * publish_channel_state, which takes a snapshot and calls the notifier with no lock held here. The
 * hold, serial and hold-off functions are the bookkeeping that lets a task ask whether a poll
 * reply may be applied, whether its command is still the newest and whether polling is paused. The
 * picture setter joins both sides: it writes the state first and then sends the command.
 */
#include "channel/channel.hpp"

#include "channel/channel_values.hpp"
#include "channel/command_path.hpp"
#include "transport/visca_link.hpp"

#include <algorithm>

namespace kelmar {

bool field_is_held(const HeldFields& record, ViscaInquiry kind)
{
    // A pending kind is held with no time limit, whatever held_until says.
    if (record.pending.contains(kind)) return true;
    const auto it = record.held_until.find(kind);
    // The comparison is strict, so a hold that ends exactly now no longer counts. Expired entries
    // stay in the map and are simply ignored.
    return it != record.held_until.end() && it->second > app_clock().now();
}

CameraChannel::CameraChannel(std::size_t index_, ChannelConfig config_, ChannelStateNotifier on_state,
                             RecordingStoppedNotifier on_stopped, Executor executor_,
                             asio::thread_pool& blocking_pool_)
    : on_channel_state(std::move(on_state)),
      on_recording_stopped(std::move(on_stopped)),
      index(index_),
      executor(std::move(executor_)),
      blocking_pool(blocking_pool_),
      config(std::move(config_)),
      poll_holdoff_until(app_clock().now())
{
}

ChannelPtr make_camera_channel(std::size_t index, ChannelConfig config, ChannelStateNotifier on_state,
                               RecordingStoppedNotifier on_stopped, Runtime& runtime)
{
    return std::make_shared<CameraChannel>(index, std::move(config), std::move(on_state), std::move(on_stopped),
                                           runtime.executor(), runtime.blocking_pool());
}

// ---- State access ----------------------------------------------------------------------

ChannelState snapshot_channel_state(CameraChannel& channel)
{
    // The lambda returns a plain ChannelState, so the copy is complete before the lock is
    // released. The stepper and link values are added afterwards, which avoids holding two locks
    // but means they can be slightly newer than the rest.
    ChannelState copy = channel.with_state([](const ChannelState& s) { return s; });
    copy.converging_shutter = channel.shutter_stepper.running();
    if (auto link = clone_visca_link(channel)) copy.diagnostics.stale_replies = link->stale_replies();
    return copy;
}

bool set_channel_status(CameraChannel& channel, ChannelStatus status, std::string detail)
{
    // The comparison has to come before the writes, and last_error has to be copied before detail
    // is moved away. A failure without a detail keeps the earlier last_error, as does a change to
    // another status.
    const bool changed = channel.with_state([&](ChannelState& s) {
        const bool differs = s.status != status || s.status_detail != detail;
        s.status = status;
        if (status == ChannelStatus::failed && !detail.empty()) s.last_error = detail;
        s.status_detail = std::move(detail);
        return differs;
    });
    // Publishing waits until the state lock is released, because the snapshot takes the same
    // non-recursive mutex and would deadlock inside the lambda.
    if (changed) publish_channel_state(channel);
    return changed;
}

void publish_channel_state(CameraChannel& channel)
{
    if (!channel.on_channel_state) return;
    const ChannelState snapshot = snapshot_channel_state(channel);
    channel.on_channel_state(channel.index, snapshot);
}

void record_action_outcome(CameraChannel& channel, const std::optional<std::string>& error)
{
    channel.with_state([&](ChannelState& s) {
        if (!error) {
            s.last_error.reset();
        } else {
            // This count only grows here; a later success clears last_error but leaves it alone.
            s.diagnostics.requests_failed += 1;
            s.last_error = *error;
        }
    });
}

ChannelConfig clone_channel_config(const CameraChannel& channel)
{
    return channel.config.get();
}

std::shared_ptr<ViscaLink> clone_visca_link(const CameraChannel& channel)
{
    // The returned shared_ptr keeps the link object alive for the caller even if the slot is
    // emptied meanwhile.
    return channel.visca.connection.get().link;
}

std::shared_ptr<OscSocket> clone_osc_socket(const CameraChannel& channel)
{
    return channel.visca.connection.get().osc;
}

std::shared_ptr<AwClient> clone_aw_client(const CameraChannel& channel)
{
    return channel.aw.client.get();
}

// ---- Holds, serials and hold-off -------------------------------------------------------

bool channel_field_is_held(CameraChannel& channel, ViscaInquiry kind)
{
    return channel.with_held_fields([&](const HeldFields& h) { return field_is_held(h, kind); });
}

std::uint64_t next_command_serial(CameraChannel& channel, ViscaInquiry kind)
{
    // A kind not seen before starts from a zero-initialised entry, so the increment yields 1.
    return channel.command_serials.with([&](auto& serials) { return ++serials[kind]; });
}

bool command_is_latest(CameraChannel& channel, ViscaInquiry kind, std::uint64_t serial)
{
    return channel.command_serials.with([&](const auto& serials) {
        const auto it = serials.find(kind);
        // After serials 4 and 5 were issued for a kind, 4 answers false and 5 true. A kind without
        // any serial answers false for every number.
        return it != serials.end() && it->second == serial;
    });
}

void set_poll_holdoff(CameraChannel& channel, Clock::duration d)
{
    // A zero or negative duration ends a running pause at once, since poll_holdoff_active needs
    // now to be strictly before the stored instant.
    const auto until = app_clock().now() + d;
    channel.poll_holdoff_until.set(until);
}

bool poll_holdoff_active(const CameraChannel& channel)
{
    const auto now = app_clock().now();
    return now < channel.poll_holdoff_until.get();
}

bool inquiry_unsupported(CameraChannel& channel, ViscaInquiry kind)
{
    const std::string_view name = visca_inquiry_name(kind);
    return channel.with_state([&](const ChannelState& s) {
        const auto& list = s.diagnostics.unsupported;
        return std::find(list.begin(), list.end(), name) != list.end();
    });
}

void mark_inquiry_unsupported(CameraChannel& channel, ViscaInquiry kind)
{
    const std::string_view name = visca_inquiry_name(kind);
    channel.with_state([&](ChannelState& s) {
        auto& list = s.diagnostics.unsupported;
        // The search and the append share one locked section, so two tasks marking the same kind
        // cannot both add its name.
        if (std::find(list.begin(), list.end(), name) == list.end()) list.emplace_back(name);
    });
}

// ---- Picture setters -------------------------------------------------------------------

Async<void> apply_picture_setting(ChannelPtr channel, PictureSetting setting, std::int32_t value,
                                  ViscaValueBuilder build, ViscaInquiry read_back)
{
    // Clamping comes first so that state and packet carry the same number: 130 is stored and sent
    // as 100.
    const std::int32_t v = clamp_picture_value(value);
    // The state takes the new value before the camera has answered, and the lock is released
    // before the wait below. Nothing is published at this point.
    channel->with_state([&](ChannelState& s) {
        switch (setting) {
        case PictureSetting::brightness: s.brightness = v; break;
        case PictureSetting::contrast: s.contrast = v; break;
        case PictureSetting::saturation: s.saturation = v; break;
        case PictureSetting::sharpness: s.sharpness = v; break;
        case PictureSetting::hue: s.hue = v; break;
        }
    });
    std::vector<ViscaBytes> packets;
    packets.push_back(build(v));
    co_await send_visca_command(std::move(channel), std::move(packets), read_back);
}

}  // namespace kelmar
