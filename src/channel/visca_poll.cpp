/*
 * Reads a VISCA camera's settings by inquiry and turns each reply into channel state plus a
 * readable line for the diagnostics. A round takes its kinds from the kReadings table, sends them
 * one after another through send_visca_inquiry, and a good reply goes on to apply_visca_reply,
 * which calls the apply function of that kind's row. Two counts run beside this: failures in a row
 * over all kinds decide that the link is lost, and misses per kind decide that the camera does not
 * know an inquiry. Fields held by a recent command are mostly left alone unless the caller forces
 * the read.
 */
#include "channel/visca_poll.hpp"

#include "channel/channel_values.hpp"
#include "core/clock.hpp"
#include "core/table.hpp"
#include "desk/protocol_kinds.hpp"
#include "transport/visca_link.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kelmar {

void clear_unsupported_inquiries(CameraChannel& channel)
{
    // The miss counts go together with the written-off kinds; an old count left behind would bring
    // a kind to its limit too early on the new connection.
    channel.with_state([](ChannelState& s) { s.diagnostics.unsupported.clear(); });
    (void)channel.visca.no_reply_counts.take();
}

// ---- One round -------------------------------------------------------------------------

namespace {

// Misses count towards "unsupported" only in rounds where the camera answered something
// else: a camera that has gone silent must end as lost, not with every kind written off.
void settle_round_misses(CameraChannel& channel, bool any_answered, const std::vector<ViscaInquiry>& missed)
{
    if (!any_answered || missed.empty()) return;
    // Kinds are collected under the lock of the counts and marked after it is released, so marking
    // never runs inside that lock.
    std::vector<ViscaInquiry> give_up;
    channel.visca.no_reply_counts.with([&](auto& counts) {
        // The equality test picks a kind once, in the round where its count reaches the limit.
        // Counts carry over from round to round until an answer to that kind erases them.
        for (auto k : missed)
            if (++counts[k] == kViscaUnsupportedMisses) give_up.push_back(k);
    });
    for (auto k : give_up) mark_inquiry_unsupported(channel, k);
}

}  // namespace

// Answers false only when the link counts as lost. A round cut short by a stepper or a hold-off
// still answers true, so the caller publishes and goes on polling.
Async<bool> visca_poll_round(ChannelPtr channel, bool quick)
{
    const ProtocolKind protocol = clone_channel_config(*channel).protocol_kind;
    bool any_answered = false;
    std::vector<ViscaInquiry> missed;
    for (const ViscaInquiry kind : visca_round_kinds(protocol, quick)) {
        if (inquiry_unsupported(*channel, kind)) continue;
        // Tested before each inquiry and not just at the start, because a stepper or a command may
        // begin while the round waits for a reply. The misses gathered so far are still settled.
        if (channel->shutter_stepper.running() || channel->gain_stepper.running() ||
            poll_holdoff_active(*channel)) {
            settle_round_misses(*channel, any_answered, missed);
            co_return true;
        }
        const InquiryOutcome outcome = co_await send_visca_inquiry(channel, kind, false);
        if (outcome == InquiryOutcome::answered) any_answered = true;
        if (outcome == InquiryOutcome::no_reply) missed.push_back(kind);
        // The count also carries over between rounds and includes failures of inquiries sent from
        // outside the round. Leaving here skips the settling, so the misses of the round that ends
        // the link are not held against single kinds.
        if (channel->visca.inquiry_failures.load() >= kViscaLossFailures) co_return false;
    }
    settle_round_misses(*channel, any_answered, missed);
    co_return true;
}

// ---- One inquiry -----------------------------------------------------------------------

Async<InquiryOutcome> send_visca_inquiry(ChannelPtr channel, ViscaInquiry kind, bool force)
{
    const auto link = clone_visca_link(*channel);
    // Having no link is not a failed request: no counter moves and last_error stays as it is.
    if (!link) co_return InquiryOutcome::no_link;

    const auto started = app_clock().now();
    const ViscaBytes packet = build_visca_inquiry(kind);
    const auto result = visca_completion_payload(co_await visca_transport_send(*link, packet));

    if (result.ok()) {
        const ViscaBytes& payload = result.value();
        // Any good answer proves the camera is there, so the run of failures ends for all kinds,
        // while only this kind's misses are forgotten.
        channel->visca.inquiry_failures.store(0);
        channel->visca.no_reply_counts.with([&](auto& counts) { counts.erase(kind); });
        // The round trip as the camera took it, in real milliseconds whatever the clock's speed.
        const double round_trip =
            std::chrono::duration<double, std::milli>(app_clock().real(app_clock().now() - started)).count();
        const auto wall_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                            std::chrono::system_clock::now().time_since_epoch())
                                                            .count());
        // The text is built before the state lock is taken and then moved in, which keeps the
        // locked part short.
        std::string hex = visca_hex(payload);
        channel->with_state([&](ChannelState& s) {
            s.diagnostics.replies_received += 1;
            s.diagnostics.round_trip_ms = round_trip;
            s.diagnostics.last_reply_at = wall_ms;
            s.diagnostics.last_reply_hex = std::move(hex);
        });
        // Called after the block above has ended, because apply_visca_reply enters with_state
        // itself.
        apply_visca_reply(*channel, kind, payload, force);
        co_return InquiryOutcome::answered;
    }

    const ViscaError& error = result.error();
    // A syntax error means the camera is alive but does not know the inquiry, so the kind is
    // written off at once. It neither adds to the run of failures nor ends it.
    if (error.is_syntax_error()) {
        mark_inquiry_unsupported(*channel, kind);
        co_return InquiryOutcome::unsupported;
    }
    // Every other error brings the link closer to lost, but only a missing reply is reported as
    // no_reply and can count as a miss of this kind.
    channel->visca.inquiry_failures.fetch_add(1);
    std::string text = error.text();
    channel->with_state([&](ChannelState& s) {
        s.diagnostics.requests_failed += 1;
        s.last_error = std::move(text);
    });
    co_return error.is_no_reply() ? InquiryOutcome::no_reply : InquiryOutcome::failed;
}

// ---- What a round reads and how each reply lands ---------------------------------------

namespace {

// Which camera kinds ask an inquiry in their rounds.
enum class AskedBy : std::uint8_t {
    none,          // read back only by the commands that move it
    every_kind,
    all_but_kato,       // Kato cameras ask its Kato variant instead
    advanced_tracking,  // the tracking inquiries of the cameras with advanced tracking
    kato,               // Kato's own variants
};

bool asks(AskedBy who, ProtocolKind protocol)
{
    switch (who) {
    case AskedBy::none: return false;
    case AskedBy::every_kind: return true;
    case AskedBy::all_but_kato: return protocol_kind_row(protocol).visca_dialect != ViscaDialect::kato;
    case AskedBy::advanced_tracking: return protocol_kind_row(protocol).advanced_tracking;
    case AskedBy::kato: return protocol_kind_row(protocol).visca_dialect == ViscaDialect::kato;
    }
    // Reached only by a value outside the enum, since each enumerator returns above.
    return false;
}

// One reply being applied: `held` fields keep their value; the answer is the text of the
// diagnostics' feedback map.
struct Reply {
    // For readings that touch more than the state, such as the red/blue flag and the recording
    // callback.
    CameraChannel& channel;
    // Valid only inside the with_state call that builds the Reply, so an apply function must not
    // keep it.
    ChannelState& s;
    ProtocolKind protocol;
    std::span<const std::uint8_t> payload;
    // The whole payload as one number; readings that pack several values, such as pan_tilt and
    // track_speed, use the payload bytes instead.
    std::int32_t v;
    bool held;
};
using ApplyReply = std::string (*)(Reply&);

// One row of kReadings: which cameras are asked, how often, and how the reply lands.
struct ViscaReading {
    ViscaInquiry kind;
    AskedBy asked_by;
    bool quick;  // asked in every round, not only in the full one
    ApplyReply apply;
};

// The white-balance mode value the state shows for the red/blue gain mode.
constexpr std::int32_t kWbModeRedBlue = 16;

template <std::size_t N>
std::string table_text(const std::array<std::string_view, N>& names, std::int32_t v)
{
    // With three names, 0 to 2 give a name, while -1 and 3 give "?".
    if (v < 0 || static_cast<std::size_t>(v) >= N) return "?";
    return std::string(names[static_cast<std::size_t>(v)]);
}

// Values out of a table's range leave the field as it is.
bool in_range(std::int32_t v, std::size_t end) { return v >= 0 && static_cast<std::size_t>(v) < end; }

std::int32_t saturating_times_100(std::int32_t v)
{
    // Multiplied in 64 bits and then clamped: 21474837 would give 2147483700, above the 32-bit
    // maximum, and becomes 2147483647.
    const std::int64_t x = static_cast<std::int64_t>(v) * 100;
    return static_cast<std::int32_t>(
        std::clamp<std::int64_t>(x, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

std::int16_t signed16_of_nibbles(std::span<const std::uint8_t> four)
{
    // Each byte carries four bits, highest first, and its upper half is ignored. The bytes 0F 0F
    // 0F 0E build 0xFFFE, which read as signed is -2.
    std::uint16_t v = 0;
    for (auto b : four) v = static_cast<std::uint16_t>((v << 4) | (b & 0x0F));
    return static_cast<std::int16_t>(v);
}

// One position step is 0.075 degrees, rounded to hundredths: 1200 gives 90 and -400 gives -30.
double degrees_of(std::int16_t position) { return std::round(position * 0.075 * 100.0) / 100.0; }

std::string shutter_label_of(std::int32_t v, bool slow)
{
    // Without this check the cast would wrap, and 256 would show the label of code 0.
    if (v < 0 || v > 255) return "—";
    const auto code = static_cast<std::uint8_t>(v);
    return slow ? visca_slow_shutter_label(code) : visca_shutter_label(code);
}

// A name's place in its table is the value the camera reports, so the order must not change:
// flicker 1 is "50Hz". For readings made with named, the table's size also sets which values are
// stored.
constexpr std::array<std::string_view, 3> kFlickerNames = {"OFF", "50Hz", "60Hz"};
constexpr std::array<std::string_view, 4> kImageStyleNames = {"STD", "OUT", "PASTEL", "CUSTOM"};
constexpr std::array<std::string_view, 7> kWbModeNames = {"ATW", "DAY", "FLUO", "1-PUSH", "TUNG", "MANUAL", "CLOUD"};
constexpr std::array<std::string_view, 6> kTrackSpeedNames = {"S-LAZY", "LAZY", "SLOW", "FAST", "CRAZY", "CUSTOM"};
constexpr std::array<std::string_view, 8> kAutoZoomNames = {"OFF",    "CLOSE",  "1/2 BODY", "KNEES",
                                                            "9-HEAD", "FULL",   "LONG 1",   "LONG 2"};
constexpr std::array<std::string_view, 2> kOffOn = {"OFF", "ON"};
constexpr std::array<std::string_view, 2> kOrientationNames = {"LANDSCAPE", "PORTRAIT"};
constexpr std::array<std::string_view, 2> kTrackModeNames = {"SINGLE", "GROUP"};

// The shapes most readings share.

// A plain number.
template <auto Field>
std::string number(Reply& r)
{
    // Holding protects the field only; the returned text still shows what the camera reported. The
    // other shared shapes work the same way.
    if (!r.held) r.s.*Field = r.v;
    return std::to_string(r.v);
}

// A mode: automatic at one value, manual at another.
template <auto Field, std::int32_t Auto, std::int32_t Manual>
std::string auto_manual(Reply& r)
{
    // Any value but Auto is stored as not automatic. For FocusMode, with 2 and 3, a reply of 2
    // stores true and shows "AUTO", 3 stores false and shows "MANUAL", and 5 stores false and
    // shows "5".
    if (!r.held) r.s.*Field = r.v == Auto;
    return r.v == Auto ? "AUTO" : r.v == Manual ? "MANUAL" : std::to_string(r.v);
}

// On at one value, off at any other.
template <auto Field, std::int32_t On, const auto& Names = kOffOn>
std::string on_at(Reply& r)
{
    // The On value differs by inquiry: Backlight is on at 2, OnlyMe at 1.
    if (!r.held) r.s.*Field = r.v == On;
    return std::string(Names[r.v == On ? 1 : 0]);
}

// A value out of a table of names.
template <auto Field, const auto& Names>
std::string named(Reply& r)
{
    // A flicker reply of 3 is past the three names, so the field stays and the text is "?".
    if (!r.held && in_range(r.v, Names.size())) r.s.*Field = r.v;
    return table_text(Names, r.v);
}

// One of two values: the second name shows for 1, the first for anything else.
template <auto Field, const auto& Names>
std::string one_of_two(Reply& r)
{
    // A reply of 2 shows the first name but leaves the field as it was.
    if (!r.held && in_range(r.v, 2)) r.s.*Field = r.v;
    return std::string(Names[r.v == 1 ? 1 : 0]);
}

// The readings with a shape of their own.

std::string pan_tilt(Reply& r)
{
    // A payload too short for both angles leaves them alone, and the text then repeats the last
    // known ones. Holding plays no part here.
    if (r.payload.size() >= 8) {
        r.s.pan_degrees = degrees_of(signed16_of_nibbles(r.payload.subspan(0, 4)));
        r.s.tilt_degrees = degrees_of(signed16_of_nibbles(r.payload.subspan(4, 4)));
    }
    return fmt::format("P {:.1f}°  T {:.1f}°", r.s.pan_degrees, r.s.tilt_degrees);
}

// The reply counts thousandths, so 1500 shows as 1.50×. No state field is written.
std::string zoom(Reply& r) { return fmt::format("{:.2f}×", r.v / 1000.0); }

std::string shutter(Reply& r)
{
    if (!r.held) r.s.shutter_code = r.v;
    return shutter_label_of(r.v, protocol_kind_row(r.protocol).shutter.slow_table);
}

std::string gain(Reply& r)
{
    // gain_raw follows the camera even while the field is held; only the displayed ISO waits. A
    // reply of 8 gives ISO 800, and zero or less changes neither.
    if (r.v > 0) {
        r.s.gain_raw = r.v;
        if (!r.held) r.s.iso = saturating_times_100(r.v);
    }
    // Worked out in 64 bits, so this text shows the full product even where the stored ISO was
    // clamped.
    return fmt::format("ISO {}", static_cast<std::int64_t>(r.v) * 100);
}

std::string exposure_compensation(Reply& r)
{
    if (!r.held) r.s.exposure_compensation = r.v;
    return fmt::format("{} EV", ev_text(r.v));
}

std::string white_balance_mode(Reply& r)
{
    // A camera that takes its red/blue gains as they are (the OBSBOT Tail 2) still reports
    // automatic tracking (0) in the red/blue mode; any other report means the operator
    // left that mode on the camera itself.
    auto& rb_mode = r.channel.wb_rb_mode;
    // The flag is cleared before the next test reads it, so the same reply is already handled as
    // an ordinary mode. On a kind with rb_gains_alone, a reply of 1 ends the red/blue mode and
    // shows "DAY".
    if (rb_mode.load() && r.v != 0 && protocol_kind_row(r.protocol).rb_gains_alone) rb_mode.store(false);
    if (rb_mode.load()) {
        // Written even while the field is held, because the flag and not the reply decides the
        // mode here.
        r.s.wb_mode = kWbModeRedBlue;
        return "R/B (reports ATW)";
    }
    if (!r.held && in_range(r.v, kWbModeNames.size())) r.s.wb_mode = r.v;
    return table_text(kWbModeNames, r.v);
}

std::string color_temperature(Reply& r)
{
    // Values outside 2000 to 10000 are shown as a bare number without the unit and never stored.
    if (r.v < 2000 || r.v > 10000) return std::to_string(r.v);
    if (!r.held) r.s.color_temperature = r.v;
    return fmt::format("{} K", r.v);
}

std::string record(Reply& r)
{
    if (!r.held) {
        // The callback fires only on the change from recording to not recording, so repeated idle
        // replies do not call it again. A held reply skips this part, which leaves the change to
        // be noticed by a later one. The call happens inside apply_visca_reply's with_state.
        const bool was = r.s.is_recording;
        r.s.is_recording = r.v == 1;
        if (was && !r.s.is_recording && r.channel.on_recording_stopped) r.channel.on_recording_stopped(r.channel.index);
    }
    return r.v == 1 ? "REC" : "IDLE";
}

std::string track_speed(Reply& r)
{
    auto& s = r.s;
    // Each setting is the low half of its own byte: 02 01 05 00 03 reads as "SLOW  pan A5  tilt
    // M3". The text is made from the state, so a held or short reply shows the kept values, not
    // the reported ones.
    if (!r.held && r.payload.size() >= 5) {
        s.track_speed = r.payload[0] & 0x0F;
        s.track_pan_auto = (r.payload[1] & 0x0F) == 1;
        s.track_pan_speed = r.payload[2] & 0x0F;
        s.track_pitch_auto = (r.payload[3] & 0x0F) == 1;
        s.track_pitch_speed = r.payload[4] & 0x0F;
    }
    return fmt::format("{}  pan {}{}  tilt {}{}", table_text(kTrackSpeedNames, s.track_speed),
                       s.track_pan_auto ? "A" : "M", s.track_pan_speed, s.track_pitch_auto ? "A" : "M",
                       s.track_pitch_speed);
}

using K = ViscaInquiry;
using S = ChannelState;
constexpr AskedBy kEvery = AskedBy::every_kind;

// Every inquiry kind, in the order of its number (the order of a round).
constexpr std::array<ViscaReading, kViscaInquiryCount> kReadings{{
    {K::PanTiltPosition, kEvery, false, pan_tilt},
    // Zoom and focus positions are read back by the commands that move them.
    {K::ZoomPosition, AskedBy::none, false, zoom},
    {K::FocusMode, kEvery, false, auto_manual<&S::focus_auto, 2, 3>},
    {K::FocusPosition, AskedBy::none, true, number<&S::focus_position>},
    {K::ExposureMode, kEvery, true, auto_manual<&S::exposure_auto, 0, 3>},
    {K::Shutter, kEvery, true, shutter},
    {K::Gain, kEvery, true, gain},
    {K::Iris, kEvery, false, number<&S::iris>},
    {K::Backlight, kEvery, false, on_at<&S::backlight, 2>},
    {K::ExposureCompensation, kEvery, false, exposure_compensation},
    {K::Flicker, AskedBy::all_but_kato, false, named<&S::flicker, kFlickerNames>},
    {K::ImageStyle, kEvery, false, named<&S::image_style, kImageStyleNames>},
    {K::Brightness, kEvery, false, number<&S::brightness>},
    {K::Contrast, kEvery, false, number<&S::contrast>},
    {K::Saturation, kEvery, false, number<&S::saturation>},
    {K::Sharpness, AskedBy::all_but_kato, false, number<&S::sharpness>},
    {K::Hue, kEvery, false, number<&S::hue>},
    {K::WhiteBalanceMode, kEvery, true, white_balance_mode},
    {K::RedGain, kEvery, false, number<&S::red_gain>},
    {K::BlueGain, kEvery, false, number<&S::blue_gain>},
    {K::ColorTemperature, kEvery, true, color_temperature},
    {K::Record, kEvery, false, record},
    {K::Orientation, kEvery, false, one_of_two<&S::orientation, kOrientationNames>},
    {K::AiTracking, AskedBy::advanced_tracking, false, on_at<&S::ai_tracking, 2>},
    {K::TrackMode, AskedBy::advanced_tracking, false, one_of_two<&S::track_mode, kTrackModeNames>},
    {K::TrackSpeed, AskedBy::advanced_tracking, false, track_speed},
    {K::AutoZoom, AskedBy::advanced_tracking, false, named<&S::auto_zoom, kAutoZoomNames>},
    {K::OnlyMe, AskedBy::advanced_tracking, false, on_at<&S::only_me, 1>},
    {K::AiTrackingGeneric, AskedBy::kato, false, on_at<&S::ai_tracking, 2>},
    {K::FlickerKato, AskedBy::kato, false, named<&S::flicker, kFlickerNames>},
    {K::SharpnessKato, AskedBy::kato, false, number<&S::sharpness>},
}};

// apply_visca_reply uses the kind's number as the index into kReadings, so a row out of place
// would write one inquiry's value into another's field.
static_assert(rows_in_enum_order<&ViscaReading::kind>(kReadings, [](const ViscaReading& r) { return r.apply != nullptr; }),
              "kReadings needs one row per inquiry kind, in the order of their numbers");

}  // namespace

std::vector<ViscaInquiry> visca_round_kinds(ProtocolKind protocol, bool quick)
{
    std::vector<ViscaInquiry> kinds;
    // Being marked quick is not enough: FocusPosition is quick but asked by none, so no round
    // includes it. A quick round asks exposure mode, shutter, gain, white-balance mode and colour
    // temperature.
    for (const auto& row : kReadings)
        if (asks(row.asked_by, protocol) && (!quick || row.quick)) kinds.push_back(row.kind);
    return kinds;
}

void apply_visca_reply(CameraChannel& channel, ViscaInquiry kind, std::span<const std::uint8_t> payload, bool force)
{
    const auto n = static_cast<std::size_t>(kind);
    // Guards the table index below against a number that is no known kind.
    if (n >= kReadings.size()) throw std::out_of_range("there is no VISCA inquiry kind " + std::to_string(n));
    // A forced read writes through a hold, which the steppers need to see where the camera really
    // stands. The hold and the configuration are looked up before with_state, so neither lookup
    // runs inside it.
    const bool held = force ? false : channel_field_is_held(channel, kind);
    const auto v = static_cast<std::int32_t>(visca_payload_value(payload));
    const ProtocolKind protocol = clone_channel_config(channel).protocol_kind;

    channel.with_state([&](ChannelState& s) {
        // The field and its feedback text change in one with_state call, so a reader under the
        // same lock sees both or neither.
        Reply reply{channel, s, protocol, payload, v, held};
        std::string text = kReadings[n].apply(reply);
        s.diagnostics.feedback[std::string(visca_inquiry_name(kind))] = std::move(text);
    });
}

}  // namespace kelmar
