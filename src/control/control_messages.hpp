// The two kinds of message that show remote-control clients the desk: the desk message
// (panel-wide state) and one channel message per camera slot (what a control surface
// shows for that camera). Each is one compact JSON object.
#pragma once

#include "channel/channel_state.hpp"
#include "control/control_scope.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelmar {

struct ChannelMessage {
    std::uint64_t id = 1;
    std::string name;
    bool enabled = false;
    ChannelStatus status = ChannelStatus::offline;
    std::string status_detail;
    std::optional<std::string> tally;
    bool recording = false;
    std::uint32_t record_seconds = 0;
    std::optional<CardState> card;
    bool armed = false;
    bool exposure_auto = false;
    std::int32_t iso = 0;
    std::string gain_label;
    std::string shutter;
    std::int32_t shutter_code = 0;
    std::string wb;
    std::int32_t wb_mode = 0;
    std::int32_t color_temperature = 0;
    std::int32_t red_trim = 0;
    std::int32_t blue_trim = 0;
    bool focus_auto = false;
    std::int32_t focus_position = 0;
    std::string focus_label;
    std::optional<double> zoom;
    bool ai_tracking = false;
    std::vector<std::int32_t> preset_stored;
    std::vector<std::int32_t> preset_tracking;
    bool operator==(const ChannelMessage&) const = default;
};

template <>
struct JsonWrite<ChannelMessage> {
    static nlohmann::ordered_json write(const ChannelMessage& message, JsonForm form);
};

// The desk message: members in ascending key order.
Async<nlohmann::ordered_json> build_desk_message(const ControlScope& scope);
// The message of channel `index` (0..7).
Async<ChannelMessage> build_channel_message(const ControlScope& scope, std::size_t index);
// The message from a channel's configuration and state and its tally (pure; the builder
// above gathers the three).
ChannelMessage channel_message_from(std::size_t index, const ChannelConfig& config, const ChannelState& state,
                                    std::optional<std::string> tally);
std::string channel_message_to_json(const ChannelMessage& message);
// Compact JSON text; texts that are not valid UTF-8 are mended rather than refused.
std::string control_json_text(const nlohmann::ordered_json& value);

// The labels a surface shows when the camera gives none of its own.
std::string control_shutter_label(ProtocolKind kind, const std::string& shutter_label, std::int32_t code);
std::string control_wb_label(ProtocolKind kind, const std::string& wb_channel, std::int32_t mode);
std::int32_t control_trim_offset(ProtocolKind kind);

}  // namespace kelmar
