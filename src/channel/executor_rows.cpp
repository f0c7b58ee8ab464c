// Rows 0..27 of the executor: exposure, white balance, focus and picture.
#include "channel/executor_rows.hpp"

#include "channel/action_values.hpp"
#include "channel/channel_values.hpp"
#include "channel/executor.hpp"
#include "channel/action_paths.hpp"
#include "channel/aw_actions.hpp"
#include "channel/command_path.hpp"
#include "desk/protocol_kinds.hpp"
#include "transport/onvif.hpp"

#include <algorithm>

namespace kelmar {

// Tests the connection recorded in the kind's table row, so a new kind needs no change here.
// Handlers call it directly, and kRows also uses it as the kind test of several plain commands.
bool is_visca_kind(ProtocolKind kind) { return protocol_kind_row(kind).connection == CameraConnection::visca; }

// A separate flag from the connection: saturation, sharpness and hue depend on it, while
// brightness and contrast need only a VISCA kind.
bool is_picture_kind(ProtocolKind kind) { return protocol_kind_row(kind).visca_color_picture; }

bool speaks(ProtocolKind kind, ViscaDialect dialect) { return protocol_kind_row(kind).visca_dialect == dialect; }

void record_result(CameraChannel& channel, const Result<void>& result)
{
    if (result.ok()) record_action_outcome(channel, std::nullopt);
    else record_action_outcome(channel, result.error());
}

// For exchanges that answer with text: on success the text is dropped and only the success is
// recorded.
void record_result(CameraChannel& channel, const Result<std::string>& result)
{
    if (result.ok()) record_action_outcome(channel, std::nullopt);
    else record_action_outcome(channel, result.error());
}

// Returns a copy of one field, read inside with_state. Two calls are two separate accesses and may
// see different states, so code that needs a matching pair reads both in one with_state, as
// nudge_iso_visca does.
std::int32_t state_i32(CameraChannel& channel, std::int32_t ChannelState::*field)
{
    return channel.with_state([&](ChannelState& s) { return s.*field; });
}

// Clamps to the kind's iris range, or returns the value unchanged when the kind has none. The
// state write and both senders go through it, so the stored value and the commanded one agree.
std::int32_t iris_for(ProtocolKind kind, std::int32_t v)
{
    const auto& limits = protocol_kind_row(kind).iris;
    return limits ? std::clamp(v, limits->lowest, limits->highest) : v;
}

namespace {

using PK = ProtocolKind;
using K = ViscaInquiry;

bool has_one_push(PK kind) { return protocol_kind_row(kind).one_push; }
// Tests the same optional range that iris_for reads, so for a kind that passes, iris_for does
// clamp.
bool has_iris(PK kind) { return protocol_kind_row(kind).iris.has_value(); }

// ---- 0 setExposureAuto ------------------------------------------------------------------

Async<RowEnd> exposure_auto_onvif(ChannelPtr channel, OnvifSession& session, const Action& a)
{
    const bool on = a.as_bool();
    const auto mode = co_await onvif_set_exposure_mode(session, on);
    record_result(*channel, mode);
    // Manual exposure needs a second request: the gain is worked out from the ISO held in the
    // state and sent after the mode. Both outcomes are recorded, the mode's first. Switching to
    // automatic sends the mode alone.
    if (!on) {
        const auto gain = onvif_gain_from_iso(state_i32(*channel, &ChannelState::iso));
        const auto result = co_await onvif_set_gain(session, gain);
        record_result(*channel, result);
    }
    co_return RowEnd::publish;
}

// ---- 1 setBacklight ---------------------------------------------------------------------

Async<RowEnd> backlight_onvif(ChannelPtr channel, OnvifSession& session, const Action& a)
{
    const auto result = co_await onvif_set_backlight(session, a.as_bool());
    record_result(*channel, result);
    co_return RowEnd::publish;
}

// ---- 2 setFlicker -----------------------------------------------------------------------

Async<RowEnd> flicker_visca(ChannelPtr channel, const Action& a, PK kind)
{
    // A kind without a VISCA connection ends quiet, with no state change and no packet.
    if (!is_visca_kind(kind)) co_return RowEnd::quiet;
    const std::int32_t v = a.as_i32();
    // The range is tested on the full integer, before the cast to a byte; otherwise 256 would turn
    // into 0 and pass as a valid setting. An out-of-range value leaves the state alone but still
    // ends with a publish.
    if (v < 0 || v > 2) co_return RowEnd::publish;
    channel->with_state([&](ChannelState& s) { s.flicker = v; });
    const auto code = static_cast<std::uint8_t>(v);
    const bool kato = speaks(kind, ViscaDialect::kato);
    auto packet = kato ? visca_flicker_alt(code) : visca_flicker(code);
    // The packet form and the read-back kind are both chosen by the same dialect test and must
    // stay paired, since the read-back kind says which inquiry belongs to this command.
    co_await send_visca_action_packet(channel, std::move(packet), kato ? K::FlickerKato : K::Flicker);
    co_return RowEnd::publish;
}

// ---- 4 setShutter, 5 nudgeShutter -------------------------------------------------------

Async<RowEnd> shutter_visca(ChannelPtr channel, const Action& a, PK)
{
    start_shutter_stepper(channel, a.as_i32());
    co_return RowEnd::publish;
}

// Moves one code from the value in the state: from 12, up asks for 11 and down for 13. The
// addition saturates, so a code at the end of the integer range cannot overflow.
Async<RowEnd> nudge_shutter_visca(ChannelPtr channel, const Action& a, PK)
{
    // A longer exposure is a higher code: "up" (brighter) moves the code down.
    const std::int32_t target =
        saturating_add(state_i32(*channel, &ChannelState::shutter_code), a.as_bool() ? -1 : 1);
    start_shutter_stepper(channel, target);
    co_return RowEnd::publish;
}

// ---- 6 setExposureTime ------------------------------------------------------------------

void write_exposure_time(CameraChannel& channel, const Action& a, PK)
{
    // Exposure time is kept within 5..21, so a request for 30 is stored as 21. exposure_time_onvif
    // repeats the same clamp on the action, and the two ranges must change together.
    channel.with_state([&](ChannelState& s) { s.exposure_time = std::clamp(a.as_i32(), 5, 21); });
}

// The session and the action are reference parameters, and a coroutine stores only the reference.
// The caller must therefore keep both alive until this has completed, as with the other handlers
// of this form.
Async<RowEnd> exposure_time_onvif(ChannelPtr channel, OnvifSession& session, const Action& a)
{
    const auto result = co_await onvif_set_exposure_time(session, std::clamp(a.as_i32(), 5, 21));
    record_result(*channel, result);
    co_return RowEnd::publish;
}

// Ends with a publish and sends nothing. The table uses it as the VISCA handler of
// setExposureTime, setGainAuto and setWbChannel.
Async<RowEnd> publish_only(ChannelPtr, const Action&, PK) { co_return RowEnd::publish; }

// ---- 7 setIris --------------------------------------------------------------------------

void write_iris(CameraChannel& channel, const Action& a, PK kind)
{
    channel.with_state([&](ChannelState& s) { s.iris = iris_for(kind, a.as_i32()); });
}

Async<RowEnd> iris_onvif(ChannelPtr channel, OnvifSession& session, const Action& a)
{
    // ONVIF handlers are not passed the protocol kind, so it is read from the configuration to
    // apply the same iris limits as write_iris.
    const auto kind = clone_channel_config(*channel).protocol_kind;
    const auto result = co_await onvif_set_iris(session, iris_for(kind, a.as_i32()));
    record_result(*channel, result);
    co_return RowEnd::publish;
}

Async<RowEnd> iris_visca(ChannelPtr channel, const Action& a, PK kind)
{
    // A kind that fails either test gets no packet, yet the row still ends with a publish.
    if (is_visca_kind(kind) && has_iris(kind)) {
        const auto v = static_cast<std::uint8_t>(iris_for(kind, a.as_i32()));
        auto packet = visca_iris_direct(v);
        co_await send_visca_action_packet(channel, std::move(packet), K::Iris);
    }
    co_return RowEnd::publish;
}

// ---- 8 setIso, 9 nudgeIso, 10 setGainAuto -----------------------------------------------

constexpr std::int32_t kIsoInputLimit = 1'000'000;

// A negative request reaches the ISO path as 0, and anything above the limit as 1,000,000.
Async<RowEnd> iso_visca(ChannelPtr channel, const Action& a, PK)
{
    // The ISO path rounds to hundreds and keeps to 100..6400; limiting the value first
    // changes no result and keeps that rounding far from the ends of the 32-bit range.
    co_await apply_iso_action(channel, std::clamp(a.as_i32(), 0, kIsoInputLimit));
    co_return RowEnd::publish;
}

Async<RowEnd> nudge_iso_visca(ChannelPtr channel, const Action& a, PK)
{
    // Both values come from one state access, so they belong together. The raw gain is preferred
    // when it is at least 1: a raw 8 gives a base of 800 whatever the ISO field says, while a raw
    // 0 falls back to that field.
    const auto [raw, iso] = channel->with_state([](ChannelState& s) { return std::pair{s.gain_raw, s.iso}; });
    // The camera's gain step is in hundreds of ISO; a large step saturates.
    const std::int32_t base = raw >= 1 ? saturating_mul(raw, 100) : iso;
    // The flag picks the direction of the step, and the result takes the same ISO path as a direct
    // setting.
    co_await apply_iso_action(channel, iso_third_stop_step(base, a.as_bool()));
    co_return RowEnd::publish;
}

// ---- 11 setWbMode -----------------------------------------------------------------------

bool aw_wb_mode(std::int32_t m) { return m == 0 || m == 1 || m == 2 || m == 4 || m == 5 || m == 9; }

// This row is registered as `whole`: it chooses the protocol itself and publishes itself instead
// of returning a RowEnd. The order is the red/blue mode, then an AW client, then an open ONVIF
// session, then VISCA, and each branch that applies ends the function.
Async<void> wb_mode_row(ChannelPtr channel, const Action& a)
{
    constexpr std::int32_t kRedBlueMode = 16;
    const std::int32_t mode = a.as_i32();
    const auto client = clone_aw_client(*channel);
    const auto kind = clone_channel_config(*channel).protocol_kind;
    // Handled before the range tests because 16 would fail all of them. With an AW client it
    // changes nothing and does not publish; on the tail_air dialect it only publishes.
    if (mode == kRedBlueMode) {
        if (client) co_return;
        if (!speaks(kind, ViscaDialect::tail_air)) co_await apply_wb_mode_action(channel);
        publish_channel_state(*channel);
        co_return;
    }
    if (client) {
        // Modes outside the accepted set, such as 3, return before the state is touched, so the
        // shown mode stays as it was.
        if (!aw_wb_mode(mode)) co_return;
        // Choosing an ordinary mode leaves the red/blue mode. The flag is cleared only once the
        // mode has been accepted, here and in the other path below.
        channel->wb_rb_mode = false;
        channel->with_state([&](ChannelState& s) { s.wb_mode = mode; });
        std::string command = "OAW:" + std::to_string(mode);
        // The state already holds the new mode, because aw_command_with_hold publishes before its
        // exchange. Mode 4 is sent as "OAW:4".
        co_await aw_command_with_hold(channel, client, std::move(command), AwEndpoint::cam,
                                            K::WhiteBalanceMode);
        publish_channel_state(*channel);
        co_return;
    }
    // The accepted modes depend on the dialect: tail_air takes 0, 1, 2 and 5 and ignores the rest
    // without publishing, while other kinds take 0..6 and publish even when they refuse. Mode 3 is
    // thus ignored on tail_air and applied elsewhere.
    if (speaks(kind, ViscaDialect::tail_air)) {
        if (!(mode == 0 || mode == 1 || mode == 2 || mode == 5)) co_return;
    } else if (mode < 0 || mode > 6) {
        publish_channel_state(*channel);
        co_return;
    }
    channel->wb_rb_mode = false;
    channel->with_state([&](ChannelState& s) { s.wb_mode = mode; });
    {
        // The slot lock is held through the ONVIF exchange, so the session cannot be replaced
        // under it by code that takes the same lock. The enclosing block releases it before the
        // VISCA command is sent.
        auto slot = co_await channel->onvif.session.lock();
        if (auto session = *slot) {
            // ONVIF knows only automatic and manual; a manual mode waits for its gains.
            if (mode == 0) {
                const auto result = co_await onvif_set_white_balance(*session, true);
                record_result(*channel, result);
                publish_channel_state(*channel);
            }
            // An open session ends the row here for every mode, so the VISCA packet below goes out
            // only when there is none.
            co_return;
        }
    }
    // The tests above leave the mode within 0..6 here, so the cast to a byte keeps its value.
    auto packet = visca_wb_mode(static_cast<std::uint8_t>(mode));
    co_await send_visca_action_packet(channel, std::move(packet), K::WhiteBalanceMode);
    publish_channel_state(*channel);
}

// ---- 13 onePushWb, 21 onePushAf ---------------------------------------------------------

// ---- 14 setRedGain, 15 setBlueGain ------------------------------------------------------

Async<RowEnd> red_gain_visca(ChannelPtr channel, const Action& a, PK)
{
    // The last argument selects the gain: true for red, false for blue.
    co_await apply_rb_gain_action(channel, a.as_i32(), true);
    co_return RowEnd::publish;
}

Async<RowEnd> blue_gain_visca(ChannelPtr channel, const Action& a, PK)
{
    co_await apply_rb_gain_action(channel, a.as_i32(), false);
    co_return RowEnd::publish;
}

// ---- 16 setColorTemperature, 17 nudgeColorTemperature -----------------------------------

Async<RowEnd> send_color_temperature(ChannelPtr channel, PK kind, std::int32_t c)
{
    // Tested before the state write, so a kind without this command keeps its stored temperature.
    if (!protocol_kind_row(kind).visca_color_temperature) co_return RowEnd::quiet;
    // Both callers pass a value already worked out by the color temperature helpers. Storing that
    // value, not the operator's raw input, gives the next nudge a starting point in the same form.
    channel->with_state([&](ChannelState& s) { s.color_temperature = c; });
    auto packet = visca_color_temp_direct(static_cast<std::uint16_t>(c));
    co_await send_visca_action_packet(channel, std::move(packet), K::ColorTemperature);
    co_return RowEnd::publish;
}

Async<RowEnd> color_temperature_visca(ChannelPtr channel, const Action& a, PK kind)
{
    co_return co_await send_color_temperature(channel, kind, visca_color_temperature(a.as_i32()));
}

Async<RowEnd> nudge_color_temperature_visca(ChannelPtr channel, const Action& a, PK kind)
{
    // Steps from the stored value, not from a fresh camera reading, so quick nudges build on each
    // other even before the camera has answered.
    const auto c = visca_color_temperature_nudge(state_i32(*channel, &ChannelState::color_temperature), a.as_bool());
    co_return co_await send_color_temperature(channel, kind, c);
}

// ---- 18 setFocusAuto, 19 setFocusPosition, 20 stepFocus ---------------------------------

Async<RowEnd> focus_auto_visca(ChannelPtr channel, const Action& a, PK)
{
    co_await apply_focus_auto_action(channel, a.as_bool());
    co_return RowEnd::publish;
}

Async<RowEnd> focus_position_visca(ChannelPtr channel, const Action& a, PK)
{
    co_await apply_focus_position_action(channel, a.as_i32());
    co_return RowEnd::publish;
}

Async<RowEnd> step_focus_visca(ChannelPtr channel, const Action& a, PK)
{
    // Read in one access so that the position belongs to the focus mode it is tested with. In
    // automatic focus no command is sent, but the row still publishes; in manual, 40 becomes 41 or
    // 39.
    const auto [automatic, position] =
        channel->with_state([](ChannelState& s) { return std::pair{s.focus_auto, s.focus_position}; });
    if (!automatic) co_await apply_focus_position_action(channel, saturating_add(position, a.as_bool() ? 1 : -1));
    co_return RowEnd::publish;
}

// ---- 22..26 picture values --------------------------------------------------------------

void set_picture_field(CameraChannel& channel, PictureSetting setting, std::int32_t v)
{
    // There is no default case, so compilers that check enum switches can warn when a new setting
    // is not handled here.
    switch (setting) {
    case PictureSetting::brightness: channel.with_state([&](ChannelState& s) { s.brightness = v; }); break;
    case PictureSetting::contrast: channel.with_state([&](ChannelState& s) { s.contrast = v; }); break;
    case PictureSetting::saturation: channel.with_state([&](ChannelState& s) { s.saturation = v; }); break;
    case PictureSetting::sharpness: channel.with_state([&](ChannelState& s) { s.sharpness = v; }); break;
    case PictureSetting::hue: channel.with_state([&](ChannelState& s) { s.hue = v; }); break;
    }
}

// Shared path of the four ONVIF picture handlers: limit, store, scale, send, record.
Async<RowEnd> picture_onvif(ChannelPtr channel, OnvifSession& session, PictureSetting setting, std::int32_t value)
{
    const std::int32_t v = std::clamp(value, 0, 100);
    // The state keeps the operator's 0..100 value and only the camera gets the scaled one. Storing
    // the scaled number would mix two scales in the same field, since the clamp above works in
    // 0..100.
    set_picture_field(*channel, setting, v);
    const std::int32_t scaled = onvif_picture_value(v);
    Result<void> result;
    switch (setting) {
    case PictureSetting::brightness: result = co_await onvif_set_brightness(session, scaled); break;
    case PictureSetting::contrast: result = co_await onvif_set_contrast(session, scaled); break;
    case PictureSetting::saturation: result = co_await onvif_set_saturation(session, scaled); break;
    case PictureSetting::sharpness: result = co_await onvif_set_sharpness(session, scaled); break;
    // None of the ONVIF handlers in the table passes hue; the case only completes the switch.
    case PictureSetting::hue: break;
    }
    record_result(*channel, result);
    co_return RowEnd::publish;
}

// The table needs a plain function for each action, so this and the next three handlers only fix
// the setting and pass the value on.
Async<RowEnd> brightness_onvif(ChannelPtr channel, OnvifSession& session, const Action& a)
{
    co_return co_await picture_onvif(channel, session, PictureSetting::brightness, a.as_i32());
}
Async<RowEnd> contrast_onvif(ChannelPtr channel, OnvifSession& session, const Action& a)
{
    co_return co_await picture_onvif(channel, session, PictureSetting::contrast, a.as_i32());
}
Async<RowEnd> saturation_onvif(ChannelPtr channel, OnvifSession& session, const Action& a)
{
    co_return co_await picture_onvif(channel, session, PictureSetting::saturation, a.as_i32());
}
Async<RowEnd> sharpness_onvif(ChannelPtr channel, OnvifSession& session, const Action& a)
{
    co_return co_await picture_onvif(channel, session, PictureSetting::sharpness, a.as_i32());
}

Async<RowEnd> picture_visca(ChannelPtr channel, PictureSetting setting, std::int32_t value, std::uint8_t command_byte,
                            ViscaInquiry read_back)
{
    // The builder captures the command byte by value, so a copy of it does not depend on this
    // coroutine's frame. It casts whatever value it is given to a byte, so that value must already
    // fit one.
    ViscaValueBuilder build = [command_byte](std::int32_t v) {
        return visca_direct_value(command_byte, static_cast<std::uint8_t>(v));
    };
    co_await apply_picture_setting(channel, setting, value, build, read_back);
    co_return RowEnd::publish;
}

// The kind test comes before picture_visca, so an unsuitable kind ends quiet with nothing stored
// or sent. The other VISCA picture handlers follow the same pattern.
Async<RowEnd> brightness_visca(ChannelPtr channel, const Action& a, PK kind)
{
    if (!is_visca_kind(kind)) co_return RowEnd::quiet;
    co_return co_await picture_visca(channel, PictureSetting::brightness, a.as_i32(), kViscaBrightness, K::Brightness);
}
Async<RowEnd> contrast_visca(ChannelPtr channel, const Action& a, PK kind)
{
    if (!is_visca_kind(kind)) co_return RowEnd::quiet;
    co_return co_await picture_visca(channel, PictureSetting::contrast, a.as_i32(), kViscaContrast, K::Contrast);
}
Async<RowEnd> saturation_visca(ChannelPtr channel, const Action& a, PK kind)
{
    if (!is_picture_kind(kind)) co_return RowEnd::quiet;
    co_return co_await picture_visca(channel, PictureSetting::saturation, a.as_i32(), kViscaSaturation, K::Saturation);
}
Async<RowEnd> sharpness_visca(ChannelPtr channel, const Action& a, PK kind)
{
    // Sharpness has two command bytes, each with its own read-back kind. The picture flag is
    // tested first, so the kato form is used only for a kato kind without that flag; all other
    // kinds end quiet.
    if (is_picture_kind(kind))
        co_return co_await picture_visca(channel, PictureSetting::sharpness, a.as_i32(), kViscaSharpness, K::Sharpness);
    if (speaks(kind, ViscaDialect::kato))
        co_return co_await picture_visca(channel, PictureSetting::sharpness, a.as_i32(), kViscaSharpnessKato,
                                         K::SharpnessKato);
    co_return RowEnd::quiet;
}
Async<RowEnd> hue_visca(ChannelPtr channel, const Action& a, PK kind)
{
    if (!is_picture_kind(kind)) co_return RowEnd::quiet;
    co_return co_await picture_visca(channel, PictureSetting::hue, a.as_i32(), kViscaHue, K::Hue);
}

// ---- Plain VISCA commands ---------------------------------------------------------------

void write_exposure_compensation(CameraChannel& c, const Action& a, PK)
{
    // The stored value and the packet are clamped separately, here and in
    // build_exposure_compensation, both to 0..18. A request for 25 is stored and sent as 18;
    // changing one range alone would make the display and the camera disagree.
    c.with_state([&](ChannelState& s) { s.exposure_compensation = std::clamp(a.as_i32(), 0, 18); });
}

// The sense is inverted: the action says whether exposure is automatic, and the packet function
// receives the opposite, so automatic passes false.
ViscaBytes build_ae_mode(const Action& a, PK, const ChannelState&) { return visca_ae_mode(!a.as_bool()); }
ViscaBytes build_backlight(const Action& a, PK, const ChannelState&) { return visca_backlight(a.as_bool()); }
ViscaBytes build_exposure_compensation(const Action& a, PK, const ChannelState&)
{
    return visca_exp_comp_direct(static_cast<std::uint8_t>(std::clamp(a.as_i32(), 0, 18)));
}
// One-push commands carry no value, so the action is ignored. Their table rows give nullopt as the
// read-back kind, because there is no setting to read back.
ViscaBytes build_wb_one_push(const Action&, PK, const ChannelState&) { return visca_wb_one_push(); }
ViscaBytes build_af_one_push(const Action&, PK, const ChannelState&) { return visca_af_one_push(); }
ViscaBytes build_image_style(const Action& a, PK, const ChannelState&) { return visca_image_style(a.as_i32()); }

using A = ActionKind;

using S = ChannelState;

// Each row ties one action to its handlers by protocol; members left out keep their defaults. The
// four parts of visca_command are a kind test, a state writer, a packet builder and a read-back
// kind. Rows stand in the order of the section numbers, with setIris at 7 and setHue at 26. The
// array size is fixed at 28, so a row removed without changing it would still compile and leave a
// default row at the end.
const std::array<ActionRow, 28> kRows{{
    {.kind = A::setExposureAuto, .hcrop = hcrop_exposure_auto, .write_first = write_field<&S::exposure_auto>,
     .onvif = exposure_auto_onvif, .aw = exposure_auto_aw,
     .visca_command = {nullptr, nullptr, build_ae_mode, K::ExposureMode}},
    {.kind = A::setBacklight, .write_first = write_field<&S::backlight>, .onvif = backlight_onvif, .aw = backlight_aw,
     .visca_command = {is_visca_kind, nullptr, build_backlight, K::Backlight}},
    {.kind = A::setFlicker, .visca = flicker_visca},
    {.kind = A::setExposureCompensation,
     .visca_command = {is_visca_kind, write_exposure_compensation, build_exposure_compensation,
                       K::ExposureCompensation}},
    {.kind = A::setShutter, .aw = shutter_aw, .visca = shutter_visca},
    {.kind = A::nudgeShutter, .hcrop = hcrop_nudge_shutter, .aw = nudge_shutter_aw, .visca = nudge_shutter_visca},
    {.kind = A::setExposureTime, .write_first = write_exposure_time, .onvif = exposure_time_onvif,
     .visca = publish_only},
    {.kind = A::setIris, .hcrop = hcrop_iris, .kind_test = has_iris, .write_first = write_iris, .onvif = iris_onvif,
     .aw = iris_aw, .visca = iris_visca},
    {.kind = A::setIso, .visca = iso_visca},
    {.kind = A::nudgeIso, .hcrop = hcrop_nudge_iso, .aw = nudge_iso_aw, .visca = nudge_iso_visca},
    {.kind = A::setGainAuto, .aw = gain_auto_aw, .visca = publish_only},
    {.kind = A::setWbMode, .hcrop = hcrop_wb_mode, .whole = wb_mode_row},
    // The channel name is used only on HC ROP cameras.
    {.kind = A::setWbChannel, .hcrop = hcrop_wb_channel, .visca = publish_only},
    {.kind = A::onePushWb, .hcrop = hcrop_one_push_wb, .kind_test = has_one_push, .aw = one_push_wb_aw,
     .visca_command = {nullptr, nullptr, build_wb_one_push, std::nullopt}},
    {.kind = A::setRedGain, .hcrop = hcrop_red_gain, .visca = red_gain_visca},
    {.kind = A::setBlueGain, .hcrop = hcrop_blue_gain, .visca = blue_gain_visca},
    {.kind = A::setColorTemperature, .aw = color_temperature_aw, .visca = color_temperature_visca},
    {.kind = A::nudgeColorTemperature, .aw = nudge_color_temperature_aw, .visca = nudge_color_temperature_visca},
    {.kind = A::setFocusAuto, .hcrop = hcrop_focus_auto, .visca = focus_auto_visca},
    {.kind = A::setFocusPosition, .visca = focus_position_visca},
    {.kind = A::stepFocus, .hcrop = hcrop_step_focus, .aw = step_focus_aw, .visca = step_focus_visca},
    {.kind = A::onePushAf, .hcrop = hcrop_one_push_af, .kind_test = has_one_push, .aw = one_push_af_aw,
     .visca_command = {nullptr, nullptr, build_af_one_push, std::nullopt}},
    {.kind = A::setBrightness, .hcrop = hcrop_brightness, .onvif = brightness_onvif, .aw = brightness_aw,
     .visca = brightness_visca},
    {.kind = A::setContrast, .onvif = contrast_onvif, .visca = contrast_visca},
    {.kind = A::setSaturation, .onvif = saturation_onvif, .aw = saturation_aw, .visca = saturation_visca},
    {.kind = A::setSharpness, .onvif = sharpness_onvif, .visca = sharpness_visca},
    {.kind = A::setHue, .visca = hue_visca},
    {.kind = A::setImageStyle,
     .visca_command = {is_visca_kind, write_field<&S::image_style>, build_image_style, K::ImageStyle}},
}};

}  // namespace

// Returns a view of the static table, not a copy, so callers need not keep anything alive.
std::span<const ActionRow> exposure_picture_rows() { return kRows; }

}  // namespace kelmar
