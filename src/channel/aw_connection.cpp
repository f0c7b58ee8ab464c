/*
 * Opens an AW camera and polls it until it stops answering, turning its replies into channel
 * state. aw_poll settles once which command set the camera speaks, fills the client slot and
 * reports the channel online. Each round then gathers replies in a map keyed by command, takes a
 * snapshot of the held fields, and lets apply_aw_replies decode everything in one state update.
 * The result is false if opening failed and true if a working connection was lost.
 */
#include "channel/aw_connection.hpp"

#include "channel/channel_values.hpp"
#include "core/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <system_error>

namespace kelmar {

namespace {

using E = AwEndpoint;

// Raw red gain, blue gain and pedestal are offset by this on each command set.
constexpr std::int32_t kLegacyGainOffset = 150;
constexpr std::int32_t kGainOffset = 2048;
constexpr std::int32_t kAutoGain = 0x80;

std::uint64_t wall_clock_ms()
{
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // A system clock set before 1970 gives 0 instead of wrapping to a huge unsigned number.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The value part of a reply: after its last ':', or without its leading lower-case
// letters ("gz555" → "555").
std::string_view reply_value(std::string_view reply)
{
    // The last colon counts because a reply may repeat a command that has one itself: "OSJ:06:3C"
    // gives "3C".
    if (const auto colon = reply.rfind(':'); colon != std::string_view::npos) return reply.substr(colon + 1);
    std::size_t i = 0;
    while (i < reply.size() && reply[i] >= 'a' && reply[i] <= 'z') ++i;
    return reply.substr(i);
}

std::optional<std::int32_t> read_number(std::string_view text, int base)
{
    std::int32_t v = 0;
    const auto end = text.data() + text.size();
    const auto r = std::from_chars(text.data(), end, v, base);
    // The whole text must be a number that fits 32 bits; "12x" and an empty text give nothing.
    // from_chars does not skip leading white space, so hex_of trims first.
    if (text.empty() || r.ec != std::errc{} || r.ptr != end) return std::nullopt;
    return v;
}

// A missing reply and an unreadable one both give nullopt, which leaves the field's last value in
// place.
std::optional<std::int32_t> hex_of(const AwReplies& replies, std::string_view command)
{
    const auto it = replies.find(command);
    if (it == replies.end()) return std::nullopt;
    return read_number(trim_ascii(reply_value(it->second)), 16);
}

std::optional<std::int32_t> decimal_of(const AwReplies& replies, std::string_view command)
{
    const auto it = replies.find(command);
    if (it == replies.end()) return std::nullopt;
    return read_number(reply_value(it->second), 10);
}

std::string hex_label(std::int32_t v) { return fmt::format("0x{:x}", v); }

Async<Result<std::string>> send_query(const AwClient& client, const AwQuery& q)
{
    if (q.endpoint == E::ptz) return aw_ptz_command(client, std::string(q.command));
    return aw_camera_command(client, std::string(q.command));
}

void clear_slot(CameraChannel& channel, const std::shared_ptr<AwClient>& client)
{
    channel.aw.client.with([&](std::shared_ptr<AwClient>& slot) {
        // The slot is emptied only if it still holds this client, so a client stored there since
        // then is left alone.
        if (slot == client) slot.reset();
    });
}

}  // namespace

// The lists are built on first use and live until the program ends, so the reference stays valid.
// QRS is not in them because aw_poll sends it itself as the test of whether the camera still
// answers.
const std::vector<AwQuery>& aw_poll_queries(bool legacy)
{
    static const std::vector<AwQuery> newer{
        {E::cam, "QAF"},    {E::cam, "QGU"},    {E::cam, "QSJ:06"}, {E::cam, "QAW"},
        {E::cam, "QSG:39"}, {E::cam, "QSG:3A"}, {E::cam, "QSJ:0F"}, {E::cam, "QSE:73"},
        {E::cam, "QSL:B6"}, {E::ptz, "GZ"},     {E::ptz, "GF"},     {E::ptz, "GI"},
    };
    static const std::vector<AwQuery> older{
        {E::cam, "QAF"},    {E::cam, "QGU"}, {E::cam, "QSH"}, {E::cam, "QSA:87"}, {E::cam, "QSD:B0"},
        {E::cam, "QSD:B1"}, {E::cam, "QAW"}, {E::cam, "QRI"}, {E::cam, "QBI"},    {E::cam, "QTP"},
        {E::ptz, "GZ"},     {E::ptz, "GF"},  {E::ptz, "GI"},
    };
    return legacy ? older : newer;
}

AwHeld aw_held_fields(CameraChannel& channel)
{
    using K = ViscaInquiry;
    // All flags come from one locked read, so they describe the same moment. The snapshot is taken
    // before the state is locked, which keeps the two locks from nesting.
    return channel.with_held_fields([](HeldFields& h) {
        // Fields the operator drags on the page stay put while the drag lasts.
        const bool dragging = h.interactions > 0;
        AwHeld out;
        // Gain, shutter and white-balance mode follow only their own holds; the fields below also
        // freeze during any open gesture, whichever field it concerns.
        out.gain = field_is_held(h, K::Gain);
        out.shutter = field_is_held(h, K::Shutter);
        out.wb_mode = field_is_held(h, K::WhiteBalanceMode);
        out.saturation = dragging || field_is_held(h, K::Saturation);
        out.color_temperature = dragging || field_is_held(h, K::ColorTemperature);
        out.iris = dragging || field_is_held(h, K::Iris);
        out.red = dragging || field_is_held(h, K::RedGain);
        out.blue = dragging || field_is_held(h, K::BlueGain);
        out.brightness = dragging || field_is_held(h, K::Brightness);
        return out;
    });
}

// Works on the state its caller has already locked and uses the channel only for its separately
// stored AW values. A field whose reply is missing keeps its last value.
void apply_aw_replies(CameraChannel& channel, ChannelState& s, const AwReplies& replies, bool legacy,
                      const AwHeld& held)
{
    const std::int32_t offset = legacy ? kLegacyGainOffset : kGainOffset;
    // In 64 bits: a camera's hex text may carry a sign ("-80000000" reads as the lowest
    // 32-bit value), and the difference must not wrap around.
    auto gain_value = [offset](std::int32_t v) {
        // On the older set raw 150 gives 0 and 300 gives 150; on the newer one 2048 gives 0 and
        // 2100 gives 52.
        return static_cast<std::int32_t>(std::clamp<std::int64_t>(std::int64_t{v} - offset, -150, 150));
    };

    s.aw_legacy = legacy;
    if (auto v = decimal_of(replies, "QRS")) s.exposure_auto = *v == 1;
    if (auto v = decimal_of(replies, "QAF")) s.focus_auto = *v == 1;
    if (auto v = hex_of(replies, "QGU"); v && !held.gain) {
        if (*v == kAutoGain) {
            s.gain_raw = kAutoGain;
            s.gain_label = "AGC";
        } else {
            // Only a numeric gain is stored here, so the last one survives while the camera
            // reports AGC.
            channel.aw.aw_gain.store(*v);
            s.gain_raw = *v;
            s.gain_label = (*v >= 8 && *v <= 50) ? fmt::format("{}dB", *v - 8) : hex_label(*v);
        }
    }
    if (!legacy) {
        if (auto v = hex_of(replies, "QSJ:06")) {
            // The reply is hexadecimal but the label decimal: "3C" gives "1/60". The shutter code
            // changes only if that label has one.
            s.shutter_label = fmt::format("1/{}", *v);
            if (auto code = shutter_text_to_code(s.shutter_label)) s.shutter_code = *code;
        }
    } else {
        // The format decides which shutter table the step names, so it goes first.
        if (auto v = hex_of(replies, "QSA:87")) channel.aw.aw_shutter_mode.store(*v);
        if (auto v = hex_of(replies, "QSH")) {
            // The step is stored even while the shutter is held; only the label waits for the hold
            // to end.
            channel.aw.aw_shutter_value.store(*v);
            if (!held.shutter)
                s.shutter_label = std::string(aw_value_name(static_cast<std::uint32_t>(channel.aw.aw_shutter_mode.load()),
                                                            static_cast<std::uint32_t>(*v)));
        }
        // Raw 128 is neutral and gives 0, 168 gives 40, and 0 gives -99.
        if (auto v = hex_of(replies, "QSD:B0"); v && !held.saturation)
            s.saturation = *v == 0 ? -99 : static_cast<std::int32_t>(std::clamp<std::int64_t>(std::int64_t{*v} - 128, -99, 40));
        // Steps outside the table are ignored, because they index it directly; 0x78 is step 120
        // and gives 15000.
        if (auto v = hex_of(replies, "QSD:B1"); v && !held.color_temperature && *v >= 0 && *v <= 120)
            s.color_temperature = kAwColorTemperatures[static_cast<std::size_t>(*v)];
    }
    if (auto v = decimal_of(replies, "QAW"); v && !held.wb_mode) {
        std::int32_t mode = *v;
        // The older set numbers two modes one higher: 3 becomes 2 and 2 becomes 1. The else stops
        // a converted 3 from being converted again.
        if (legacy && mode == 3) mode = 2;
        else if (legacy && mode == 2) mode = 1;
        s.wb_mode = mode;
    }
    // These names must match the texts in aw_poll_queries, because the replies are keyed by them;
    // a mismatch would leave the field unchanged without any error.
    if (auto v = hex_of(replies, legacy ? "QRI" : "QSG:39"); v && !held.red) s.rb_red = gain_value(*v);
    if (auto v = hex_of(replies, legacy ? "QBI" : "QSG:3A"); v && !held.blue) s.rb_blue = gain_value(*v);
    if (auto v = hex_of(replies, legacy ? "QTP" : "QSJ:0F"); v && !held.brightness) s.brightness = gain_value(*v);
    if (legacy) {
        // The older set has no tracking.
        s.ai_tracking = false;
    } else {
        if (auto v = decimal_of(replies, "QSE:73")) s.backlight = *v == 1;
        // A failed or unreadable tracking query says nothing about tracking: the last
        // known value stays.
        if (auto v = decimal_of(replies, "QSL:B6")) s.ai_tracking = *v == 1;
    }
    if (auto v = hex_of(replies, "GZ")) {
        // Raw 1365 gives ratio 1, 2730 gives 6.5 and 4095 gives 12.
        s.zoom_ratio = 1.0 + 11.0 * (static_cast<double>(*v) - 1365.0) / 2730.0;
        s.diagnostics.feedback["Zoom"] = hex_label(*v);
    }
    if (auto v = hex_of(replies, "GF")) {
        // Raw 1365 gives 0, 2730 gives 50 and 4095 gives 100. The product is taken in 64 bits
        // because a large reply times 100 would not fit in 32.
        const std::int64_t position = (100 * static_cast<std::int64_t>(*v) - 136500) / 2730;
        s.focus_position = static_cast<std::int32_t>(std::clamp<std::int64_t>(position, 0, 100));
        s.diagnostics.feedback["Focus"] = hex_label(*v);
    }
    // The value is the three hexadecimal digits after a two-letter prefix, hence at least five
    // characters; whatever follows is ignored. "gi555" gives 1365, the lowest iris kept.
    if (const auto it = replies.find("GI"); it != replies.end() && it->second.size() >= 5 && !held.iris) {
        if (auto v = read_number(trim_ascii(std::string_view(it->second).substr(2, 3)), 16))
            s.iris = std::clamp(*v, 1365, 4095);
    }
}

Async<bool> aw_poll(ChannelPtr channel, ChannelConfig config)
{
    co_return co_await aw_poll(std::move(channel), std::move(config), kAwRequestLimit);
}

Async<bool> aw_poll(ChannelPtr channel, ChannelConfig config, HttpDuration request_limit)
{
    // Opening.
    auto created = AwClient::create(trim_white_space(config.host), config.port, request_limit);
    if (!created) {
        set_channel_status(*channel, ChannelStatus::failed, created.error());
        co_return false;
    }
    std::shared_ptr<AwClient> client = std::move(*created);
    // Only whether the camera answers matters here; the reply text is not read.
    auto power = co_await aw_ptz_command(*client, "O");
    if (!power) {
        set_channel_status(*channel, ChannelStatus::failed, power.error());
        co_return false;
    }
    // Only a camera that refuses the newer set's red-gain query as unsupported gets the
    // older set; busy, rejected or silent answers say nothing about it.
    auto probe = co_await aw_camera_command(*client, "QSG:39");
    // The decision rests on wording in the AW transport's error text. If that wording changes, an
    // older camera will be taken for a newer one.
    const bool legacy = !probe && probe.error().find("does not support") != std::string::npos;
    // The flag is stored before the client, because apply_rb_gain_action reads it as soon as it
    // finds a client and would otherwise pick the wrong command form.
    channel->aw.aw_legacy.store(legacy);
    channel->aw.client.set(client);
    set_channel_status(*channel, ChannelStatus::online, "");

    int failures = 0;
    for (;;) {
        AwReplies replies;
        auto first = co_await aw_camera_command(*client, "QRS");
        if (!first) {
            // Only failures in a row count, since an answered QRS resets the counter.
            if (++failures >= kAwLostAfter) {
                // The slot is emptied before the failure is reported, so new actions no longer
                // pick this client.
                clear_slot(*channel, client);
                set_channel_status(*channel, ChannelStatus::failed, "No reply");
                co_return true;
            }
            co_await app_clock().sleep(kAwPollPause);
            continue;
        }
        failures = 0;
        replies.emplace("QRS", std::move(*first));
        for (const auto& q : aw_poll_queries(legacy)) {
            auto r = co_await send_query(*client, q);
            // A failed query is simply absent from the map and does not count towards losing the
            // connection.
            if (r) replies.emplace(std::string(q.command), std::move(*r));
        }
        // Taken after the last reply, so a command issued while the queries ran still protects its
        // field from the older value just read.
        const AwHeld held = aw_held_fields(*channel);
        channel->with_state([&](ChannelState& s) {
            apply_aw_replies(*channel, s, replies, legacy, held);
            s.diagnostics.replies_received += 1;
            s.diagnostics.last_reply_at = wall_clock_ms();
        });
        publish_channel_state(*channel);
        co_await app_clock().sleep(kAwPollPause);
    }
}

}  // namespace kelmar
