#include "channel/steppers.hpp"

#include "channel/command_path.hpp"
#include "channel/visca_poll.hpp"
#include "desk/protocol_kinds.hpp"
#include "transport/osc.hpp"
#include "transport/visca_link.hpp"

#include <fmt/format.h>

#include <cstdlib>

namespace kelmar {

namespace {

const ViscaBytes kShutterStepSlower{0x81, 0x01, 0x04, 0x0A, 0x03, 0xFF};
const ViscaBytes kShutterStepFaster{0x81, 0x01, 0x04, 0x0A, 0x02, 0xFF};
const ViscaBytes kGainStepUp{0x81, 0x01, 0x04, 0x0C, 0x02, 0xFF};
const ViscaBytes kGainStepDown{0x81, 0x01, 0x04, 0x0C, 0x03, 0xFF};

// The camera's shutter code, or nothing when it could not be read.
Async<std::optional<std::int32_t>> read_shutter_code(ViscaLink& link)
{
    const auto raw = co_await visca_send_command_bytes(link);
    if (!raw) co_return std::nullopt;
    co_return static_cast<std::int32_t>(*raw);
}

// Ends a stepper run: the field is released after a short hold, the flag cleared and the
// state published. Answers true when the stepper must go on: its target moved after the
// run last read it (a request that saw the flag still set and left the walk to it), and
// no other stepper has taken the flag since.
bool end_run(CameraChannel& channel, ViscaInquiry field, StepperSlot& stepper, const auto& target_moved)
{
    hold_field_for(channel, field, kStepperFinalHold);
    stepper.end_run();
    publish_channel_state(channel);
    if (!target_moved()) return false;
    if (!stepper.resume()) return false;
    channel.with_held_fields([&](HeldFields& h) { h.pending.insert(field); });
    return true;
}

}  // namespace

std::string stepper_shutter_label(ProtocolKind kind, std::int32_t code)
{
    if (code < 0 || code > 0xFF) return "—";
    const auto c = static_cast<std::uint8_t>(code);
    return protocol_kind_row(kind).shutter.slow_table ? visca_slow_shutter_label(c) : visca_shutter_label(c);
}

Async<void> shutter_stepper_task(ChannelPtr channel, std::shared_ptr<ViscaLink> link)
{
    std::optional<std::int32_t> previous;
    for (;;) {
        const std::int32_t target = channel->shutter_stepper.target().value_or(0);
        if (previous == target) {
            const auto moved = [&] { return channel->shutter_stepper.target() != target; };
            if (!end_run(*channel, ViscaInquiry::Shutter, channel->shutter_stepper, moved)) co_return;
            continue;
        }
        previous = target;
        const ProtocolKind kind = clone_channel_config(*channel).protocol_kind;
        std::optional<ViscaError> remembered;

        const std::optional<bool> direct = channel->with_state([](const ChannelState& s) { return s.supports_direct_shutter; });
        if (direct != false) {
            const ViscaBytes packet = visca_shutter_direct(static_cast<std::uint8_t>(target));
            const auto sent = co_await visca_transport_send(*link, packet);
            const auto read = co_await read_shutter_code(*link);
            if (sent && read == target) {
                channel->with_state([&](ChannelState& s) {
                    s.supports_direct_shutter = true;
                    s.shutter_code = target;
                });
                continue;
            }
            // Only the camera's own refusal (an error reply, or an answer without moving)
            // means it lacks the direct command; a reply lost on the way says nothing about
            // the camera, and latching on it would step every later run for good.
            const bool refused = sent ? read.has_value() : sent.error().kind == ViscaError::Kind::Camera;
            if (refused) channel->with_state([](ChannelState& s) { s.supports_direct_shutter = false; });
            if (!sent) remembered = sent.error();
        }

        const auto current = co_await read_shutter_code(*link);
        if (!current) continue;
        const std::int32_t diff = target - *current;
        const ViscaBytes& step = diff > 0 ? kShutterStepSlower : kShutterStepFaster;
        for (std::int32_t i = 0; i < std::abs(diff); ++i) {
            const auto r = co_await visca_transport_send(*link, step);
            if (!r) {
                remembered = r.error();
                break;
            }
        }

        co_await send_visca_inquiry(channel, ViscaInquiry::Shutter, true);
        channel->with_state([&](ChannelState& s) {
            const std::int32_t reached = s.shutter_code;
            if (reached == target) return;
            s.last_error = remembered ? fmt::format("Shutter stopped at {}: {}.", stepper_shutter_label(kind, reached),
                                                    remembered->text())
                                      : fmt::format("Shutter stopped at {}; the camera would not go to {}.",
                                                    stepper_shutter_label(kind, reached),
                                                    stepper_shutter_label(kind, target));
        });
    }
}

Async<void> gain_stepper_task(ChannelPtr channel, std::shared_ptr<ViscaLink> link)
{
    for (;;) {
        std::optional<std::int32_t> last_target;
        for (int passes = 0; passes < kGainStepsPerRun; ++passes) {
            last_target = channel->gain_stepper.target();
            if (!last_target) break;
            const std::int32_t target = *last_target;
            const std::int32_t current = channel->with_state([](const ChannelState& s) { return s.gain_raw; });
            if (current == target) break;
            const ViscaBytes& step = current >= target ? kGainStepDown : kGainStepUp;
            const auto r = co_await visca_transport_send(*link, step);
            if (!r) break;

            bool moved = false;
            for (int i = 0; i < kGainReadBacksPerStep && !moved; ++i) {
                co_await app_clock().sleep(kGainReadBackWait);
                co_await send_visca_inquiry(channel, ViscaInquiry::Gain, true);
                moved = channel->with_state([](const ChannelState& s) { return s.gain_raw; }) != current;
            }
            if (!moved) {
                channel->with_state([](ChannelState& s) {
                    s.last_error = fmt::format("Camera would not move gain past ISO {}.", std::int64_t{s.gain_raw} * 100);
                });
                break;
            }
        }
        // A target set while this run ended is kept for the check below, not wiped.
        channel->gain_stepper.clear_target_if(last_target);
        const auto moved = [&] { return channel->gain_stepper.target().has_value(); };
        if (!end_run(*channel, ViscaInquiry::Gain, channel->gain_stepper, moved)) co_return;
    }
}

Async<void> osc_iso_task(ChannelPtr channel, std::shared_ptr<OscSocket> osc)
{
    co_await app_clock().sleep(kOscIsoDelay);
    const std::int32_t iso = channel->osc.osc_iso_target.load();
    if (!osc) co_return;
    const OscMessage message = osc_iso_message(iso);
    co_await osc_send(*osc, message);
}

}  // namespace kelmar
