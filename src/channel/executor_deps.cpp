// Stand-ins for the engine operations the executor calls that are built beside it. Each
// is the smallest faithful form of its operation (the VISCA and AW exchanges, the stop
// with its retries) or a clearly named placeholder that only keeps the state, until the
// real operation replaces it through executor_deps.hpp.
#include "channel/executor_deps.hpp"

#include "channel/channel_values.hpp"
#include "core/log.hpp"
#include "transport/visca_link.hpp"

#include <algorithm>
#include <chrono>

namespace kelmar::executor_deps {

using namespace std::chrono_literals;

namespace {

// Turns a finished exchange into the channel's recorded outcome: success records nullopt, an error
// records its text. Both callers below still hold the command lock at this point, so outcomes are
// recorded in the order of the exchanges.
void record_visca_result(CameraChannel& channel, const ViscaResult<void>& result)
{
    if (result.ok()) record_action_outcome(channel, std::nullopt);
    else record_action_outcome(channel, result.error().text());
}

}  // namespace

// Everything before the lock happens at once, and the exchange then waits its turn. The caller
// must have written the new value into the state already, because the publish here is what shows
// it.
Async<void> send_visca_command(ChannelPtr channel, std::vector<ViscaBytes> packets,
                               std::optional<ViscaInquiry> read_back)
{
    auto link = clone_visca_link(*channel);
    if (!link) co_return;
    std::optional<std::uint64_t> serial;
    // The serial is taken before waiting for the lock, so commands are ranked by arrival. Without
    // a read-back kind there is no serial, and the command is sent however long it waited.
    if (read_back) serial = next_command_serial(*channel, *read_back);
    set_poll_holdoff(*channel, 500ms);
    publish_channel_state(*channel);
    auto guard = co_await channel->command_lock.lock();
    // If a newer command of the same kind arrived during the wait, this one ends unsent and
    // records no outcome, so a fast run of changes does not replay each old value.
    if (serial && !command_is_latest(*channel, *read_back, *serial)) co_return;
    const auto result = co_await visca_transport_inquire(*link, packets);
    record_visca_result(*channel, result);
}

// Unlike send_visca_command, this takes no serial, so a later command cannot make a waiting stop
// obsolete.
Async<void> send_visca_stop(ChannelPtr channel, ViscaBytes packet)
{
    auto link = clone_visca_link(*channel);
    if (!link) co_return;
    set_poll_holdoff(*channel, 2s);
    publish_channel_state(*channel);
    auto guard = co_await channel->command_lock.lock();
    std::vector<ViscaBytes> packets{std::move(packet)};
    ViscaResult<void> result = ViscaError::no_reply();
    // At most four sends, repeated only for a missing reply; success or another error ends the
    // loop. Two silences followed by an answer make three sends. The lock is held throughout, so
    // no other command that takes it gets between the attempts.
    for (int attempt = 0; attempt < 4; ++attempt) {
        result = co_await visca_transport_inquire(*link, packets);
        if (result.ok() || !result.error().is_no_reply()) break;
    }
    record_visca_result(*channel, result);
}

Async<void> aw_command_with_hold(ChannelPtr channel, std::shared_ptr<AwClient> client, std::string command,
                                 AwEndpoint endpoint, ViscaInquiry field)
{
    const auto serial = next_command_serial(*channel, field);
    // The first hold covers the wait for the lock and the exchange itself. It stays in place if
    // the command is then dropped as outdated.
    channel->with_held_fields([&](HeldFields& h) { h.held_until[field] = app_clock().now() + 3s; });
    publish_channel_state(*channel);
    auto guard = co_await channel->command_lock.lock();
    if (!command_is_latest(*channel, field, serial)) co_return;
    Result<std::string> result = std::string();
    if (endpoint == AwEndpoint::cam) result = co_await aw_camera_command(*client, command);
    else result = co_await aw_ptz_command(*client, command);
    // Starts the 3 s again from the end of the exchange, whether it succeeded or not. After a 2 s
    // exchange the first hold would have had at most 1 s left.
    channel->with_held_fields([&](HeldFields& h) { h.held_until[field] = app_clock().now() + 3s; });
    if (result.ok()) record_action_outcome(*channel, std::nullopt);
    else record_action_outcome(*channel, result.error());
}

void set_aw_shutter_label(CameraChannel& channel, std::int32_t selector, std::int32_t index)
{
    const auto name = aw_value_name(static_cast<std::uint32_t>(selector), static_cast<std::uint32_t>(index));
    channel.with_state([&](ChannelState& s) { s.shutter_label = std::string(name); });
}

// Stores the raw gain and its label in one state access, so a reader using with_state never sees
// one without the other.
void set_aw_gain(CameraChannel& channel, std::int32_t gain)
{
    channel.with_state([&](ChannelState& s) {
        s.gain_raw = gain;
        if (gain == 128) s.gain_label = "AGC";
        else if (gain >= 8 && gain <= 50) s.gain_label = std::to_string(gain - 8) + "dB";
        else s.gain_label = "0x" + [&] {
            static constexpr char kDigits[] = "0123456789abcdef";
            std::string out;
            auto u = static_cast<std::uint32_t>(gain);
            // Digits come out lowest first and are inserted at the front: 60 yields c, then 3, for
            // "0x3c". Testing at the end gives zero one digit, and the unsigned copy lets a
            // negative value shift down to zero and end the loop.
            do {
                out.insert(out.begin(), kDigits[u & 0xF]);
                u >>= 4;
            } while (u != 0);
            return out;
        }();
    });
}

Async<void> apply_focus_position_action(ChannelPtr channel, std::int32_t position)
{
    const std::int32_t p = std::clamp(position, 0, 100);
    channel->with_state([&](ChannelState& s) { s.focus_position = p; });
    // The position travels as four half-bytes, highest first. 100 is 0x64, so they are 0, 0, 6 and
    // 4; the clamp to 0..100 keeps the first two at zero.
    ViscaBytes packet{0x81, 0x01, 0x04, 0x48,
                      static_cast<std::uint8_t>((p >> 12) & 0xF), static_cast<std::uint8_t>((p >> 8) & 0xF),
                      static_cast<std::uint8_t>((p >> 4) & 0xF), static_cast<std::uint8_t>(p & 0xF), 0xFF};
    std::vector<ViscaBytes> packets{std::move(packet)};
    co_await send_visca_command(std::move(channel), std::move(packets), std::nullopt);
}

// ---- Placeholders: these keep the state only --------------------------------------------

Async<void> apply_iso_action(ChannelPtr channel, std::int32_t iso)
{
    log_warn("executor", "apply_iso_action placeholder, ISO " + std::to_string(iso));
    (void)channel;
    co_return;
}

Async<void> apply_rb_gain_action(ChannelPtr channel, std::int32_t value, bool red)
{
    log_warn("executor", "apply_rb_gain_action placeholder");
    (void)channel, (void)value, (void)red;
    co_return;
}

Async<void> apply_focus_auto_action(ChannelPtr channel, bool automatic)
{
    log_warn("executor", "apply_focus_auto_action placeholder");
    channel->with_state([&](ChannelState& s) { s.focus_auto = automatic; });
    co_return;
}

Async<void> apply_wb_mode_action(ChannelPtr channel)
{
    log_warn("executor", "apply_wb_mode_action placeholder");
    channel->wb_rb_mode = true;
    // 16 is the mode number that wb_mode_row tests as kRedBlueMode.
    channel->with_state([&](ChannelState& s) { s.wb_mode = 16; });
    co_return;
}

Async<void> apply_color_temperature_action(ChannelPtr channel, std::shared_ptr<AwClient> client, unsigned index)
{
    log_warn("executor", "apply_color_temperature_action placeholder");
    (void)channel, (void)client, (void)index;
    co_return;
}

Async<void> start_shutter_stepper(ChannelPtr channel, std::int32_t code)
{
    log_warn("executor", "start_shutter_stepper placeholder");
    (void)channel, (void)code;
    co_return;
}

Async<void> set_interacting(ChannelPtr channel, bool on)
{
    // Interactions are counted, not flagged: after two starts and one end the count is still 1. An
    // end without a start leaves it at zero.
    channel->with_held_fields([&](HeldFields& h) {
        if (on) ++h.interactions;
        else if (h.interactions > 0) --h.interactions;
    });
    co_return;
}

Async<void> hcrop_apply_action(ChannelPtr channel, std::shared_ptr<HcRopSession> session, Action action)
{
    log_warn("executor", "hcrop_apply_action placeholder");
    (void)session, (void)action;
    publish_channel_state(*channel);
    co_return;
}

}  // namespace kelmar::executor_deps
