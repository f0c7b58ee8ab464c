/*
 * Carries out operator actions that take several steps. Numeric requests are clamped and written
 * to channel state, then a transport is chosen by the filled connection slot: the AW client or the
 * ONVIF session where the action supports it, otherwise the VISCA link. An ONVIF or AW branch
 * finishes the action itself; VISCA work goes out under the command lock, or is handed to a
 * stepper or OSC task. The coroutines take ChannelPtr by value, so it stays in their frame across
 * each wait. Results are recorded on the channel, not returned.
 */
#include "channel/action_paths.hpp"

#include "channel/aw_actions.hpp"
#include "channel/channel_values.hpp"
#include "channel/command_path.hpp"
#include "channel/steppers.hpp"
#include "channel/visca_poll.hpp"
#include "desk/protocol_kinds.hpp"
#include "transport/onvif.hpp"
#include "transport/osc.hpp"
#include "transport/visca_link.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

namespace kelmar {

// The range comes from the row of the protocol kind, so a code outside it lands on the nearer end:
// with 9..34, code 5 becomes 9 and code 40 becomes 34. std::clamp needs lowest <= highest in every
// row.
std::int32_t clamp_shutter_code(ProtocolKind kind, std::int32_t code)
{
    const ShutterScale& scale = protocol_kind_row(kind).shutter;
    return std::clamp(code, scale.lowest, scale.highest);
}

namespace {

// Success is recorded as nullopt and failure as a copy of the error text; the value inside the
// result is ignored, which lets results of different types share this.
template <class T>
void record_outcome(CameraChannel& channel, const Result<T>& r)
{
    if (r) record_action_outcome(channel, std::nullopt);
    else record_action_outcome(channel, std::string(r.error()));
}

// Drops the reply and passes an error on unchanged, since the error feedback takes a result
// without a value.
ViscaResult<void> without_reply(const ViscaResult<ViscaReply>& r)
{
    if (!r) return r.error();
    return {};
}

// The kind is a snapshot of the configuration. Callers that need it more than once keep it in a
// local, so that limits and packet bytes belong to the same camera family.
ProtocolKind protocol_of(const CameraChannel& channel) { return clone_channel_config(channel).protocol_kind; }

}  // namespace

// ---- ISO -------------------------------------------------------------------------------

Async<void> apply_iso_action(ChannelPtr channel, std::int32_t iso)
{
    // Rounding comes before clamping: 1249 gives 1200, 1250 gives 1300, and 30 gives 0, which the
    // clamp lifts to 100. The product cannot overflow, as even 2147483647 rounds to 21474836
    // hundreds.
    const std::int32_t v = std::clamp(static_cast<std::int32_t>(std::lround(iso / 100.0)) * 100, 100, 6400);

    {
        // The inner block bounds the lock: with a session it covers the whole request, without one
        // it is released before the OSC and stepper work below.
        auto slot = co_await channel->onvif.session.lock();
        if (const auto session = *slot) {
            channel->with_state([&](ChannelState& s) { s.iso = v; });
            std::string fragment = fmt::format("<tt:Exposure><tt:Gain>{}</tt:Gain></tt:Exposure>", onvif_gain_from_iso(v));
            const auto r = co_await onvif_set_imaging(*session, std::move(fragment));
            record_outcome(*channel, r);
            publish_channel_state(*channel);
            co_return;
        }
    }

    // osc_iso_task is given the channel and the socket but no value, so the target must be stored
    // before that task is spawned.
    channel->osc.osc_iso_target.store(v);
    channel->with_state([&](ChannelState& s) { s.iso = v; });
    // Without a VISCA link the new value stays in the state and the OSC target, but nothing is
    // sent, even if an OSC socket exists.
    if (!clone_visca_link(*channel)) co_return;
    set_poll_holdoff(*channel, kIsoPollHoldoff);

    if (auto osc = clone_osc_socket(*channel)) {
        schedule_verify_inquiry(channel, ViscaInquiry::Gain);
        TaskHandle task = spawn_task(channel->executor, osc_iso_task(channel, std::move(osc)));
        // The exchange stores the new task and hands back the one it displaces, so a quick second
        // ISO change aborts an earlier send that is still waiting.
        if (auto earlier = channel->osc.iso_task.exchange(std::move(task))) earlier->abort();
        co_return;
    }

    // The stepper counts in ISO hundreds, so 6400 becomes target 64. The target is set before
    // running() is tested; otherwise a running stepper would miss it.
    channel->gain_stepper.set_target(v / 100);
    set_poll_holdoff(*channel, kGainStepperPollHoldoff);
    if (channel->gain_stepper.running()) co_return;  // the running stepper takes the new target
    auto link = clone_visca_link(*channel);
    if (!link) co_return;
    // running() is only a first test. If another caller begins in between, there is no ticket here
    // and the target set above is left to that caller's stepper.
    const auto ticket = channel->gain_stepper.begin();
    if (!ticket) co_return;
    // Gain is marked pending before the task is spawned, so the mark is in place however soon the
    // task runs.
    channel->with_held_fields([](HeldFields& h) { h.pending.insert(ViscaInquiry::Gain); });
    channel->gain_stepper.keep(*ticket, spawn_task(channel->executor, gain_stepper_task(channel, std::move(link))));
}

// ---- Red and blue gain, the red/blue mode -----------------------------------------------

Async<void> apply_rb_gain_action(ChannelPtr channel, std::int32_t value, bool red)
{
    if (auto client = clone_aw_client(*channel)) {
        const std::int32_t v = std::clamp(value, -150, 150);
        channel->with_state([&](ChannelState& s) { (red ? s.rb_red : s.rb_blue) = v; });
        // The two command sets code the same trim differently. The read-back in apply_aw_replies
        // shows it: trim 0 is raw 150 on the older set and 2048 on the newer one.
        std::string command = channel->aw.aw_legacy.load()
                                  ? fmt::format("{}:{}", red ? "ORI" : "OBI", offset_code_text_zero_based(v))
                                  : fmt::format("{}:{}", red ? "OSG:39" : "OSG:3A", offset_code_text(v));
        co_await aw_command_with_hold(channel, std::move(client), std::move(command), AwEndpoint::cam,
                                      red ? ViscaInquiry::RedGain : ViscaInquiry::BlueGain);
        // The expected value was already published inside the call; this publish adds the recorded
        // outcome.
        publish_channel_state(*channel);
        co_return;
    }
    // Other cameras take red and blue gain only in the red/blue white-balance mode.
    if (!channel->wb_rb_mode.load()) co_return;

    const ProtocolKind k = protocol_of(*channel);
    const RbGainScale& limits = protocol_kind_row(k).rb_gain;
    const std::int32_t v = std::clamp(value, limits.lowest, limits.highest);
    channel->with_state([&](ChannelState& s) { (red ? s.rb_red : s.rb_blue) = v; });

    {
        auto slot = co_await channel->onvif.session.lock();
        if (const auto session = *slot) {
            std::string fragment = red ? fmt::format("<tt:WhiteBalance><tt:CrGain>{}</tt:CrGain></tt:WhiteBalance>", v)
                                       : fmt::format("<tt:WhiteBalance><tt:CbGain>{}</tt:CbGain></tt:WhiteBalance>", v);
            const auto r = co_await onvif_set_imaging(*session, std::move(fragment));
            record_outcome(*channel, r);
            publish_channel_state(*channel);
            co_return;
        }
    }

    // The state keeps v, while the packet carries what clamp_parameter makes of it for this kind.
    // That result must fit in one byte, because the cast drops higher bits.
    const auto byte = static_cast<std::uint8_t>(clamp_parameter(k, v));
    const ViscaBytes packet = red ? visca_red_gain_direct(byte) : visca_blue_gain_direct(byte);
    const ViscaInquiry kind = red ? ViscaInquiry::RedGain : ViscaInquiry::BlueGain;
    // The serial is drawn before waiting for the lock. If a later command for the same colour
    // draws one meanwhile, this packet is dropped, so a fast drag does not send every stale value.
    // Red and blue use separate kinds and do not overtake each other.
    const std::uint64_t serial = next_command_serial(*channel, kind);
    auto link = clone_visca_link(*channel);
    if (!link) co_return;
    // The holdoff and the publish come before the wait, so the poll is paused and the new value
    // shown while the packet is still queued.
    set_poll_holdoff(*channel, kCommandPollHoldoff);
    publish_channel_state(*channel);
    const auto guard = co_await lock_unless_overtaken(channel, kind, serial);
    if (!guard) co_return;
    // The guard lives until the coroutine ends, so the command lock covers both the exchange and
    // the record of its error.
    const auto r = co_await visca_transport_send(*link, packet);
    record_visca_error_feedback(*channel, without_reply(r));
}

Async<void> apply_wb_mode_action(ChannelPtr channel)
{
    // On cameras without an AW client, apply_rb_gain_action ignores every gain until this flag is
    // set.
    channel->wb_rb_mode.store(true);
    const ProtocolKind k = protocol_of(*channel);
    const ProtocolKindRow& row = protocol_kind_row(k);
    const RbGainScale& limits = row.rb_gain;
    const auto [red, blue] = channel->with_state([&](ChannelState& s) {
        s.wb_mode = 16;
        // 18/18, the state's first trims, are the OBSBOT Tail 2's own neutral ones; a camera
        // with another neutral starts the mode from the middle of its own scale.
        constexpr std::int32_t kFirstTrim = 18;
        // Both trims must still be 18 to count as untouched. With a start of 128, for example,
        // 18/18 becomes 128/128, while 18/40 is kept as an operator's setting.
        if (s.rb_red == kFirstTrim && s.rb_blue == kFirstTrim && limits.start != kFirstTrim) {
            s.rb_red = limits.start;
            s.rb_blue = limits.start;
        }
        // The trims sent are clamped copies; the state keeps its own values even when they lie
        // outside this camera's scale.
        return std::pair{std::clamp(s.rb_red, limits.lowest, limits.highest),
                         std::clamp(s.rb_blue, limits.lowest, limits.highest)};
    });
    publish_channel_state(*channel);

    {
        auto slot = co_await channel->onvif.session.lock();
        if (const auto session = *slot) {
            const std::string fragments[] = {
                "<tt:WhiteBalance><tt:Mode>MANUAL</tt:Mode></tt:WhiteBalance>",
                fmt::format("<tt:WhiteBalance><tt:CrGain>{}</tt:CrGain></tt:WhiteBalance>", red),
                fmt::format("<tt:WhiteBalance><tt:CbGain>{}</tt:CbGain></tt:WhiteBalance>", blue),
            };
            // Manual mode goes first, then the gains. A failed fragment does not stop the ones
            // after it, and each outcome is recorded in turn.
            for (const auto& fragment : fragments) {
                const auto r = co_await onvif_set_imaging(*session, fragment);
                record_outcome(*channel, r);
            }
            publish_channel_state(*channel);
            co_return;
        }
    }

    std::vector<ViscaBytes> packets;
    // Kinds with rb_gains_alone get just the two gain packets; the others get the mode packet
    // ahead of them, so the gains arrive after manual mode has been requested.
    if (!row.rb_gains_alone) packets.push_back(visca_wb_mode(5));
    packets.push_back(visca_red_gain_direct(static_cast<std::uint8_t>(clamp_parameter(k, red))));
    packets.push_back(visca_blue_gain_direct(static_cast<std::uint8_t>(clamp_parameter(k, blue))));
    co_await send_visca_command(channel, std::move(packets), std::nullopt);
}

// ---- Focus -----------------------------------------------------------------------------

Async<void> apply_focus_auto_action(ChannelPtr channel, bool automatic)
{
    channel->with_state([&](ChannelState& s) { s.focus_auto = automatic; });
    if (auto client = clone_aw_client(*channel)) {
        std::string command = fmt::format("OAF:{}", automatic ? 1 : 0);
        const auto r = co_await aw_camera_command(*client, std::move(command));
        record_outcome(*channel, r);
        publish_channel_state(*channel);
        co_return;
    }
    // In VISCA form, 81 addresses the first camera and FF ends the packet; 02 selects automatic
    // focus and 03 manual.
    std::vector<ViscaBytes> packets{ViscaBytes{0x81, 0x01, 0x04, 0x38, static_cast<std::uint8_t>(automatic ? 0x02 : 0x03), 0xFF}};
    co_await send_visca_command(channel, std::move(packets), ViscaInquiry::FocusMode);
    if (automatic) co_return;
    // The page shows where the lens stopped, although the poll leaves held fields alone.
    co_await app_clock().sleep(kManualFocusReadDelay);
    co_await send_visca_inquiry(channel, ViscaInquiry::FocusPosition, true);
}

Async<void> apply_focus_position_action(ChannelPtr channel, std::int32_t position)
{
    const std::int32_t p = std::clamp(position, 0, 100);
    channel->with_state([&](ChannelState& s) { s.focus_position = p; });
    // Cuts p into four 4-bit digits, one per byte and highest first, as VISCA sends positions: 100
    // is 0x64 and goes out as 00 00 06 04.
    const auto digit = [p](int shift) { return static_cast<std::uint8_t>((p >> shift) & 0x0F); };
    std::vector<ViscaBytes> packets{ViscaBytes{0x81, 0x01, 0x04, 0x48, digit(12), digit(8), digit(4), digit(0), 0xFF}};
    co_await send_visca_command(channel, std::move(packets), std::nullopt);
}

// ---- Interaction, shutter, stop ----------------------------------------------------------

void set_interacting(const ChannelPtr& channel, bool on)
{
    // The fields are swapped into this local under the lock, and the read-back tasks start only
    // after it is released.
    std::set<ViscaInquiry> taken;
    channel->with_held_fields([&](HeldFields& h) {
        if (on) {
            h.interactions += 1;
            return;
        }
        const std::uint64_t before = h.interactions;
        if (h.interactions > 0) h.interactions -= 1;
        // This covers the last gesture's end (1 to 0) and an off without a matching on (0 stays
        // 0). With two gestures open, the first off goes from 2 to 1 and takes nothing.
        if (before <= 1) taken.swap(h.touched);
    });
    for (const ViscaInquiry kind : taken) start_verify_task(channel, kind, kInteractionVerifyDelay);
}

void start_shutter_stepper(const ChannelPtr& channel, std::int32_t code)
{
    const std::int32_t target = clamp_shutter_code(protocol_of(*channel), code);
    channel->shutter_stepper.set_target(target);
    channel->with_state([&](ChannelState& s) { s.shutter_code = target; });
    auto link = clone_visca_link(*channel);
    // Leaving before begin() means a missing link opens no stepper run that would have no task.
    if (!link) return;
    set_poll_holdoff(*channel, kShutterStepperPollHoldoff);
    const auto ticket = channel->shutter_stepper.begin();
    if (!ticket) return;  // the running stepper walks to the new target
    channel->with_held_fields([](HeldFields& h) { h.pending.insert(ViscaInquiry::Shutter); });
    publish_channel_state(*channel);
    channel->shutter_stepper.keep(*ticket,
                                  spawn_task(channel->executor, shutter_stepper_task(channel, std::move(link))));
}

Async<void> send_visca_stop(ChannelPtr channel, ViscaBytes packet)
{
    auto link = clone_visca_link(*channel);
    if (!link) co_return;
    set_poll_holdoff(*channel, kStopPollHoldoff);
    publish_channel_state(*channel);
    // This is a plain wait without a serial, so a later command cannot displace the stop. The lock
    // is held across all attempts, which keeps other commands that need it from slipping in
    // between.
    auto guard = co_await channel->command_lock.lock();
    const std::vector<ViscaBytes> packets{std::move(packet)};
    ViscaResult<void> result;
    for (int attempt = 0; attempt < kStopAttempts; ++attempt) {
        result = co_await visca_transport_inquire(*link, packets);
        // Only a missing reply is tried again; success or any other error ends the loop. After the
        // last silent attempt, the no-reply error is what gets recorded.
        if (result || !result.error().is_no_reply()) break;
    }
    record_visca_error_feedback(*channel, result);
}

}  // namespace kelmar
