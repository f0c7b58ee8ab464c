// Pure value functions shared by the executor's protocol paths and the pollers: labels,
// offset codes, clamps and direction tables. No state, safe from any task.
#pragma once

#include "desk/protocol_kinds.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kelmar {

// Exposure compensation code (9 = 0 EV, one step a third of a stop) as signed EV text:
// "0.0", "+1.0", "-0.3".
std::string ev_text(std::int32_t code);

// clamp(v, -150, 150) + 2048 as three upper-case hexadecimal digits (76A .. 896).
std::string offset_code_text(std::int32_t v);
// clamp(v, -150, 150) + 150 as three upper-case hexadecimal digits (000 .. 12C).
std::string offset_code_text_zero_based(std::int32_t v);

// The byte that carries a red/blue white-balance gain to a camera of the kind.
std::int32_t clamp_parameter(ProtocolKind kind, std::int32_t v);

// Name of an AW shutter step; the selector (the camera's shutter table) chooses between
// two tables that differ only at index 3. An index above 15 gives "?".
std::string_view aw_value_name(std::uint32_t selector, std::uint32_t index);

// The VISCA shutter code of an exact shutter text ("1/8000" 9 .. "1/25" 34).
std::optional<std::int32_t> shutter_text_to_code(std::string_view text);

// Unit vector (x, y) of a direction name; anything else, "stop" included, is (0, 0).
std::pair<std::int32_t, std::int32_t> direction_vector(std::string_view direction);

// AW pan and tilt drive values (50 = stop) for a direction and speeds.
std::pair<std::int32_t, std::int32_t> aw_speed_pair(std::string_view direction, std::int32_t pan,
                                                    std::int32_t tilt);

// VISCA pan-tilt direction number: "up" 0 .. "downRight" 7, anything else 8 (stop).
std::uint8_t visca_direction_code(std::string_view direction);

// Picture values (brightness, contrast, saturation, sharpness, hue) are kept 0..100.
std::int32_t clamp_picture_value(std::int32_t v);

}  // namespace kelmar
