/*
 * Carries one connection from opening the session to its loss. run_hcrop_connection puts the
 * session into the channel's slot, says farewell to any predecessor and then polls; each answered
 * round is combined with the session's readings and the operator's holds and folded into the state
 * by apply_hcrop_round. Missing or unreadable values mostly leave the state as it was. A session
 * taken out of use is closed through hcrop_disconnect in a task of its own, so an aborted or slow
 * caller does not cut the closing short.
 */
#include "channel/hcrop_connection.hpp"

#include "channel/channel_values.hpp"
#include "core/timeout.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <system_error>

namespace kelmar {

namespace {

using K = ViscaInquiry;

// A clock set before 1970 counts as 0 instead of wrapping to a huge unsigned number.
std::uint64_t wall_clock_ms()
{
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The whole text must be one number that fits: "-12" is read, while "12 dB", "+5", an empty text
// and an overflow give nothing.
std::optional<std::int32_t> read_decimal(std::string_view text)
{
    std::int32_t v = 0;
    const auto end = text.data() + text.size();
    const auto r = std::from_chars(text.data(), end, v);
    if (text.empty() || r.ec != std::errc{} || r.ptr != end) return std::nullopt;
    return v;
}

// The pointer refers into the map and is valid only as long as the round's answers are.
const std::string* answer(const HcRopAnswers& answers, std::string_view name)
{
    const auto it = answers.find(name);
    return it == answers.end() ? nullptr : &it->second;
}

// Also serves as the mark by which a later round recognises its own detail text and clears it.
constexpr std::string_view kNoTelemetry = "No telemetry";

// An open session that has not reached the channel's slot yet: when the attempt is
// aborted before it does (the channel stopped), nobody else would ever close it.
struct UnclaimedSession {
    Executor ex;
    HcRopSessionPtr session;
    ~UnclaimedSession()
    {
        // A destructor cannot wait, so the closing is handed to a task that owns the session.
        if (session) (void)spawn_task(ex, hcrop_disconnect(std::move(session)));
    }
};

}  // namespace

// Centimetres are rounded to whole numbers: 0.456 gives "46cm", 2.34 gives "2.3 m".
std::string hcrop_focus_label(double d)
{
    if (d >= 1600.0) return "∞";
    if (d < 1.0) return fmt::format("{}cm", static_cast<long long>(std::round(d * 100.0)));
    return fmt::format("{:.1f} m", d);
}

// Runs without waiting, since the caller holds the state lock. Held fields are skipped so that the
// operator's value stays until the hold ends.
void apply_hcrop_round(ChannelState& s, const HcRopAnswers& answers, const HcRopReadings& r, const HcRopHeld& held)
{
    auto& feedback = s.diagnostics.feedback;
    if (const auto* a = answer(answers, "Irs"))
        if (auto v = read_decimal(*a)) s.iris = *v;
    // Any answer other than "On" counts as off; without an answer the old value stays.
    if (const auto* a = answer(answers, "AIrsSw")) s.exposure_auto = *a == "On";
    if (const auto* a = answer(answers, "AFcSw"); a && !held.focus_mode) s.focus_auto = *a == "On";
    // The gains come from the session's readings, not from this round's answer map.
    if (!held.red && r.red_gain) {
        s.red_gain = *r.red_gain;
        s.rb_red = *r.red_gain;
    }
    if (!held.blue && r.blue_gain) {
        s.blue_gain = *r.blue_gain;
        s.rb_blue = *r.blue_gain;
    }
    if (!held.brightness && r.master_pedestal) s.brightness = *r.master_pedestal;
    if (!r.wb_memory.empty()) {
        s.wb_channel = r.wb_memory;
        feedback["WB channel"] = r.wb_memory;
    }
    // Values that only the telemetry brings, once it has decoded a record.
    if (r.decoded_packets > 0) {
        // 25 mm counts as ratio 1: 50 mm gives 2.0, and shorter focal lengths stay at 1.0.
        s.zoom_ratio = std::max(1.0, r.focal_length_mm / 25.0);
        s.color_temperature = r.color_temperature_k;
        s.shutter_label = r.shutter;
        // A shutter text without a known code changes the label but keeps the last code.
        if (auto code = shutter_text_to_code(r.shutter)) s.shutter_code = *code;
        if (r.gain.empty()) {
            s.gain_label.clear();
        } else if (r.gain.starts_with("ISO")) {
            // "ISO800" sets iso to 800 and empties the gain label, so the two do not compete; if
            // the rest is not a plain number, the text is shown as a label instead.
            if (auto iso = read_decimal(std::string_view(r.gain).substr(3))) {
                s.iso = *iso;
                s.gain_label.clear();
            } else {
                s.gain_label = r.gain;
            }
        } else {
            s.gain_label = r.gain;
        }
        feedback["Iris"] = r.iris;
        feedback["Gain"] = r.gain;
        feedback["Shutter"] = r.shutter;
        feedback["ND"] = r.nd;
        s.focus_label = hcrop_focus_label(r.focus_distance_m);
        feedback["Focus"] = s.focus_label;
        feedback["Zoom"] = fmt::format("{:.1f} mm", r.focal_length_mm);
    }
    if (const auto* a = answer(answers, "WBalSel")) feedback["White balance"] = *a;
    if (r.recording) s.is_recording = *r.recording;
    if (r.telemetry_error) {
        feedback["Telemetry"] = *r.telemetry_error;
        s.status_detail = kNoTelemetry;
    } else {
        feedback["Telemetry"] = fmt::format("{} packets, {} decoded", r.received_packets, r.decoded_packets);
        // Only this function's own text is removed; a detail set by others survives.
        if (s.status_detail == kNoTelemetry) s.status_detail.clear();
    }
    if (const auto* a = answer(answers, "NdFil")) feedback["ND position"] = *a;
    if (!r.model_name.empty()) feedback["Model"] = r.model_name;
    // Counts answered rounds, not single control answers.
    s.diagnostics.replies_received += 1;
    s.diagnostics.last_reply_at = wall_clock_ms();
}

Async<void> hcrop_farewell(Executor ex, HcRopSessionPtr session, std::chrono::steady_clock::duration limit)
{
    // The farewell runs as a task of its own: when the limit passes it still finishes
    // closing the session, only nobody waits for it any more.
    TaskHandle farewell = spawn_task(ex, hcrop_disconnect(std::move(session)));
    auto joined = farewell.join();
    (void)co_await with_timeout(std::move(joined), limit);
}

// False means the session never opened. Once online, the result is true even though the connection
// ends as failed.
Async<bool> run_hcrop_connection(ChannelPtr channel, ChannelConfig config)
{
    HcRopSessionPtr session =
        HcRopSession::create(channel->executor, config.host, config.port, config.username, config.password);
    auto connected = co_await hcrop_connect(session);
    if (!connected) {
        set_channel_status(*channel, ChannelStatus::failed, connected.error());
        co_return false;
    }
    // Guards the wait for the slot lock, during which the run loop may be aborted; released once
    // the slot holds the session.
    UnclaimedSession unclaimed{channel->executor, session};
    HcRopSessionPtr previous;
    {
        auto slot = co_await channel->hcrop.session.lock();
        // Only the swap happens under the lock. The old session's farewell can take a second and
        // would otherwise keep actions waiting.
        previous = std::exchange(*slot, session);
    }
    unclaimed.session.reset();
    if (previous) co_await hcrop_farewell(channel->executor, previous);
    set_channel_status(*channel, ChannelStatus::online, "");

    int empty_rounds = 0;
    for (;;) {
        HcRopAnswers answers;
        for (const auto name : kHcRopPolledControls) {
            auto a = co_await hcrop_query_control(session, fmt::format("${}:?", name));
            if (a) answers.emplace(std::string(name), std::move(*a));
        }
        if (answers.empty()) {
            // One answer among the eight resets the count. The third silent round in a row leaves
            // at once, without another pause.
            if (++empty_rounds >= kHcRopLostAfter) break;
            co_await app_clock().sleep(kHcRopPollPause);
            continue;
        }
        empty_rounds = 0;
        // Taken after the queries, so that replies that came in during this round are included.
        const HcRopReadings readings = session->readings();
        HcRopHeld held;
        held.red = channel_field_is_held(*channel, K::RedGain);
        held.blue = channel_field_is_held(*channel, K::BlueGain);
        held.brightness = channel_field_is_held(*channel, K::Brightness);
        held.focus_mode = channel_field_is_held(*channel, K::FocusMode);
        channel->with_state([&](ChannelState& s) { apply_hcrop_round(s, answers, readings, held); });
        publish_channel_state(*channel);
        co_await app_clock().sleep(kHcRopPollPause);
    }

    // Lost: three rounds without any answer.
    co_await hcrop_farewell(channel->executor, session);
    {
        auto slot = co_await channel->hcrop.session.lock();
        // Emptied only if it still holds this session; a stop may have taken it out, or another
        // session may have replaced it, during the farewell.
        if (*slot == session) slot->reset();
    }
    set_channel_status(*channel, ChannelStatus::failed, "No reply");
    co_return true;
}

}  // namespace kelmar
