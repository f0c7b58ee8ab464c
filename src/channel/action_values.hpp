// The executor's fixed tables and the pure conversions its rows use: the AW shutter step
// tables, the nearest AW colour temperature, the ONVIF
// picture scale, and the number forms of AW command texts. No state, safe from
// any task. Every conversion saturates rather than overflows: the values come from
// operators, MIDI, remote-control clients and stored desks, none of which is trusted to
// keep to a range.
#pragma once

#include "desk/records.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace kelmar {

// ---- AW shutter steps ------------------------------------------------------------------

// Nine steps each; which one applies depends on the camera's shutter selector.
using AwShutterTable = std::array<std::int32_t, 9>;
const AwShutterTable& aw_shutter_table(std::int32_t shutter_mode);
// The next step up or down from `current` in the selector's table; a value that is not in
// the table moves to the table's second step in either direction.
std::int32_t aw_shutter_step(std::int32_t shutter_mode, std::int32_t current, bool up);

// ---- Colour temperature ----------------------------------------------------------------

inline constexpr std::size_t kAwColorTemperatureCount = 121;  // entries of kAwColorTemperatures
// The index in the AW colour-temperature table whose kelvin is nearest to `kelvin`; a tie keeps the lower index.
std::size_t aw_color_temperature_index(std::int64_t kelvin);
// The VISCA colour temperature of a set value: 2000 below 2100, else whole hundreds,
// at most 10000.
std::int32_t visca_color_temperature(std::int32_t kelvin);
// One hundred up or down from the current value's whole hundreds, kept to 2000..10000.
std::int32_t visca_color_temperature_nudge(std::int32_t current, bool up);

// ---- ONVIF scales ----------------------------------------------------------------------

// A picture value 0..100 on the ONVIF 0..15 scale (clamped first).
std::int32_t onvif_picture_value(std::int32_t v);

// ---- Number forms ---------------------------------------------------------------------

// Upper-case hexadecimal, at least `width` digits (0: no padding); negative values are
// written as 0.
std::string upper_hex(std::int64_t v, int width = 0);
// Two decimal digits of a value kept to 0..99.
std::string two_digits(std::int64_t v);
// The AW drive value: 50 when direction is 0, else 50 ± clamp(speed, 1, 49).
std::int32_t aw_drive_value(std::int32_t direction, std::int32_t speed);
// Preset number − 1 clamped to lo..hi, computed without overflow.
std::int32_t preset_slot(std::int32_t n, std::int32_t hi);
// The zoom ratio the executor stores: 1..12, a value that is not a number gives 1.
double clamp_zoom_ratio(double ratio);
// a × b limited to the 32-bit range.
std::int32_t saturating_mul(std::int32_t a, std::int32_t b);
// a + b limited to the 32-bit range.
std::int32_t saturating_add(std::int32_t a, std::int32_t b);

}  // namespace kelmar
