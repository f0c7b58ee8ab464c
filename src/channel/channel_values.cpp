#include "channel/channel_values.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace kelmar {

std::string ev_text(std::int32_t code)
{
    const double x = (static_cast<double>(code) - 9.0) / 3.0;
    if (std::abs(x) < 0.05) return "0.0";
    return fmt::format("{:+.1f}", x);
}

std::string offset_code_text(std::int32_t v)
{
    return fmt::format("{:03X}", std::clamp(v, -150, 150) + 2048);
}

std::string offset_code_text_zero_based(std::int32_t v)
{
    return fmt::format("{:03X}", std::clamp(v, -150, 150) + 150);
}

std::int32_t clamp_parameter(ProtocolKind kind, std::int32_t v)
{
    const RbGainScale& scale = protocol_kind_row(kind).rb_gain;
    if (v <= scale.byte.lowest) return scale.byte.lowest;
    return std::clamp(v, scale.byte.lowest - scale.byte_offset, scale.byte.highest - scale.byte_offset) +
           scale.byte_offset;
}

namespace {

constexpr std::array<std::string_view, 16> kAwShutterNames = {
    "Off", "?", "1/60", "1/100", "1/120", "1/250", "1/500", "1/1000",
    "1/2000", "1/4000", "1/10000", "Sync", "ELC", "1/24", "1/25", "1/30",
};

bool aw_selector_uses_second_table(std::uint32_t selector)
{
    switch (selector) {
    case 2: case 5: case 8: case 17: case 19: case 21: return true;
    default: return false;
    }
}

struct ShutterText {
    std::string_view text;
    std::int32_t code;
};

constexpr std::array<ShutterText, 26> kShutterTexts = {{
    {"1/8000", 9},  {"1/6400", 10}, {"1/5000", 11}, {"1/4000", 12}, {"1/3200", 13},
    {"1/2500", 14}, {"1/2000", 15}, {"1/1600", 16}, {"1/1250", 17}, {"1/1000", 18},
    {"1/800", 19},  {"1/640", 20},  {"1/500", 21},  {"1/400", 22},  {"1/320", 23},
    {"1/240", 24},  {"1/200", 25},  {"1/160", 26},  {"1/120", 27},  {"1/100", 28},
    {"1/80", 29},   {"1/60", 30},   {"1/50", 31},   {"1/40", 32},   {"1/30", 33},
    {"1/25", 34},
}};

struct Direction {
    std::string_view name;
    std::int32_t x;
    std::int32_t y;
};

// In VISCA direction-code order.
constexpr std::array<Direction, 8> kDirections = {{
    {"up", 0, 1},
    {"down", 0, -1},
    {"left", -1, 0},
    {"right", 1, 0},
    {"upLeft", -1, 1},
    {"upRight", 1, 1},
    {"downLeft", -1, -1},
    {"downRight", 1, -1},
}};

const Direction* find_direction(std::string_view name)
{
    for (const auto& d : kDirections)
        if (d.name == name) return &d;
    return nullptr;
}

}  // namespace

std::string_view aw_value_name(std::uint32_t selector, std::uint32_t index)
{
    if (index > 15) return "?";
    if (index == 3 && aw_selector_uses_second_table(selector)) return "1/120";
    return kAwShutterNames[index];
}

std::optional<std::int32_t> shutter_text_to_code(std::string_view text)
{
    for (const auto& s : kShutterTexts)
        if (s.text == text) return s.code;
    return std::nullopt;
}

std::pair<std::int32_t, std::int32_t> direction_vector(std::string_view direction)
{
    if (const auto* d = find_direction(direction)) return {d->x, d->y};
    return {0, 0};
}

std::pair<std::int32_t, std::int32_t> aw_speed_pair(std::string_view direction, std::int32_t pan,
                                                    std::int32_t tilt)
{
    const auto* d = find_direction(direction);
    if (!d) return {50, 50};
    const std::int32_t p = std::clamp(pan, 1, 49);
    const std::int32_t t = std::clamp(tilt, 1, 49);
    return {50 + d->x * p, 50 + d->y * t};
}

std::uint8_t visca_direction_code(std::string_view direction)
{
    for (std::size_t i = 0; i < kDirections.size(); ++i)
        if (kDirections[i].name == direction) return static_cast<std::uint8_t>(i);
    return 8;
}

std::int32_t clamp_picture_value(std::int32_t v) { return std::clamp(v, 0, 100); }

}  // namespace kelmar
