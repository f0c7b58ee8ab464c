// The executor's row table: one row per action kind, saying what the action does on each
// protocol. While an HC ROP session is up, the row's HC ROP cell is the whole path (none:
// the state is only published). Otherwise a row is read in a fixed order: the kind test
// (a failing test does nothing at all), the state written first, then the ONVIF cell
// while an ONVIF session is up, the AW cell while an AW client is up, and otherwise the
// VISCA cell. A cell answers whether the
// run publishes, stays quiet, or leaves the action to the next cell. The VISCA cell is
// either a plain command (the kinds it applies to, the packet, the read-back kind) or a
// path of its own.
#pragma once

#include "channel/channel.hpp"
#include "channel/hcrop_action.hpp"
#include "desk/action.hpp"
#include "desk/protocol_kinds.hpp"
#include "transport/aw.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>

namespace kelmar {

class OnvifSession;

enum class RowEnd : std::uint8_t {
    publish,   // the path ends with a publish
    quiet,     // the path ends without one
    not_used,  // the cell does not apply: the next cell decides
};

using RowKindTest = bool (*)(ProtocolKind kind);
using RowStateWrite = void (*)(CameraChannel& channel, const Action& action, ProtocolKind kind);
using RowOnvifCell = Async<RowEnd> (*)(ChannelPtr channel, OnvifSession& session, const Action& action);
using RowAwCell = Async<RowEnd> (*)(ChannelPtr channel, std::shared_ptr<AwClient> client, const Action& action);
using RowViscaPath = Async<RowEnd> (*)(ChannelPtr channel, const Action& action, ProtocolKind kind);
using RowWhole = Async<void> (*)(ChannelPtr channel, const Action& action);

// The state write of a row that puts the action's flag or number, as it is, into one
// field of the state.
template <auto Field>
void write_field(CameraChannel& channel, const Action& action, ProtocolKind)
{
    channel.with_state([&](ChannelState& s) {
        if constexpr (std::is_same_v<std::remove_reference_t<decltype(s.*Field)>, bool>) s.*Field = action.as_bool();
        else s.*Field = action.as_i32();
    });
}

// A VISCA cell that is one command: sent only to the kinds of `applies` (all when null),
// after writing `write_after_test`; ends with a publish.
struct RowViscaCommand {
    RowKindTest applies = nullptr;
    RowStateWrite write_after_test = nullptr;
    ViscaBytes (*build)(const Action& action, ProtocolKind kind, const ChannelState& state) = nullptr;
    std::optional<ViscaInquiry> read_back;
};

struct ActionRow {
    ActionKind kind;
    RowHcRopCell hcrop = nullptr;          // with the HC ROP slot locked to the end
    RowKindTest kind_test = nullptr;       // before everything but the HC ROP cell
    RowStateWrite write_first = nullptr;   // before any camera traffic
    RowOnvifCell onvif = nullptr;          // with the session slot locked to the end
    RowAwCell aw = nullptr;
    RowViscaCommand visca_command{};       // used when `visca` is null
    RowViscaPath visca = nullptr;
    RowWhole whole = nullptr;              // rows whose order fits no columns
};

// Rows 0..27 (exposure, white balance, focus, picture) and 28..44 (zoom, motion,
// presets, recording, orientation, tracking, interaction).
std::span<const ActionRow> exposure_picture_rows();
std::span<const ActionRow> motion_tracking_rows();
// The row of a kind.
const ActionRow& action_row(ActionKind kind);

// ---- Helpers the cells share -----------------------------------------------------------

// Kinds reached over VISCA; kinds with the common saturation, hue and sharpness commands.
bool is_visca_kind(ProtocolKind kind);
bool is_picture_kind(ProtocolKind kind);
// Whether the kind speaks that VISCA dialect.
bool speaks(ProtocolKind kind, ViscaDialect dialect);
// Success clears lastError, an error text counts a failed request.
void record_result(CameraChannel& channel, const Result<void>& result);
void record_result(CameraChannel& channel, const Result<std::string>& result);
// One number field of the state, read under the state lock.
std::int32_t state_i32(CameraChannel& channel, std::int32_t ChannelState::*field);
// The iris value within the kind's limits (as it is for kinds without limits).
std::int32_t iris_for(ProtocolKind kind, std::int32_t v);

// ---- The AW cells (executor_rows_aw.cpp) -------------------------------------------------

Async<RowEnd> exposure_auto_aw(ChannelPtr channel, std::shared_ptr<AwClient> client, const Action& a);
Async<RowEnd> backlight_aw(ChannelPtr channel, std::shared_ptr<AwClient> client, const Action& a);
Async<RowEnd> shutter_aw(ChannelPtr channel, std::shared_ptr<AwClient> client, const Action& a);
Async<RowEnd> nudge_shutter_aw(ChannelPtr channel, std::shared_ptr<AwClient> client, const Action& a);
Async<RowEnd> iris_aw(ChannelPtr channel, std::shared_ptr<AwClient> client, const Action& a);
Async<RowEnd> nudge_iso_aw(ChannelPtr channel, std::shared_ptr<AwClient> client, const Action& a);
Async<RowEnd> gain_auto_aw(ChannelPtr channel, std::shared_ptr<AwClient> client, const Action& a);
Async<RowEnd> one_push_wb_aw(ChannelPtr channel, std::shared_ptr<AwClient> client, const Action& a);
Async<RowEnd> one_push_af_aw(ChannelPtr channel, std::shared_ptr<AwClient> client, const Action& a);
Async<RowEnd> color_temperature_aw(ChannelPtr channel, std::shared_ptr<AwClient> client, const Action& a);
Async<RowEnd> nudge_color_temperature_aw(ChannelPtr channel, std::shared_ptr<AwClient> client, const Action& a);
Async<RowEnd> step_focus_aw(ChannelPtr channel, std::shared_ptr<AwClient> client, const Action& a);
Async<RowEnd> brightness_aw(ChannelPtr channel, std::shared_ptr<AwClient> client, const Action& a);
Async<RowEnd> saturation_aw(ChannelPtr channel, std::shared_ptr<AwClient> client, const Action& a);
Async<RowEnd> zoom_drive_aw(ChannelPtr channel, std::shared_ptr<AwClient> client, const Action& a);
Async<RowEnd> focus_drive_aw(ChannelPtr channel, std::shared_ptr<AwClient> client, const Action& a);
Async<RowEnd> pan_tilt_aw(ChannelPtr channel, std::shared_ptr<AwClient> client, const Action& a);
Async<RowEnd> home_aw(ChannelPtr channel, std::shared_ptr<AwClient> client, const Action& a);
Async<RowEnd> recall_aw(ChannelPtr channel, std::shared_ptr<AwClient> client, const Action& a);
Async<RowEnd> store_aw(ChannelPtr channel, std::shared_ptr<AwClient> client, const Action& a);
Async<RowEnd> ai_tracking_aw(ChannelPtr channel, std::shared_ptr<AwClient> client, const Action& a);
// The cells that send nothing: the run stays quiet, or only publishes the state.
Async<RowEnd> nothing_aw(ChannelPtr channel, std::shared_ptr<AwClient> client, const Action& a);
Async<RowEnd> publish_only_aw(ChannelPtr channel, std::shared_ptr<AwClient> client, const Action& a);

}  // namespace kelmar
