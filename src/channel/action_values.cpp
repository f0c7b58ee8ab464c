/*
 * Turns raw numbers into values and text for camera commands: shutter steps by table lookup,
 * colour temperatures by nearest match or whole hundreds, the rest by clamping and formatting.
 * Results depend only on the arguments and constant tables, so calls need no order. Sums and
 * products that could leave 32 bits are computed in 64 and then narrowed.
 */
#include "channel/action_values.hpp"

#include "channel/action_paths.hpp"
#include "channel/aw_actions.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace kelmar {

namespace {

// The three tables differ only in their second and third steps: 2 and 3, 2 and 4, or 3 and 4.
constexpr AwShutterTable kShutterA{0, 2, 3, 5, 6, 7, 8, 9, 10};
constexpr AwShutterTable kShutterB{0, 2, 4, 5, 6, 7, 8, 9, 10};
constexpr AwShutterTable kShutterC{0, 3, 4, 5, 6, 7, 8, 9, 10};

std::int32_t to_i32(std::int64_t v)
{
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
}

// Halves away from zero, as std::round; the argument is already within range.
std::int32_t round_small(double v) { return static_cast<std::int32_t>(std::round(v)); }

}  // namespace

// A selector without a case, negative ones included, gets kShutterC. The reference stays valid for
// the whole run, as the tables are constants.
const AwShutterTable& aw_shutter_table(std::int32_t shutter_mode)
{
    switch (shutter_mode) {
    case 2: case 5: case 8: case 17: case 19: case 21: return kShutterA;
    case 7: case 10: case 20: case 22: return kShutterB;
    default: return kShutterC;
    }
}

std::int32_t aw_shutter_step(std::int32_t shutter_mode, std::int32_t current, bool up)
{
    const auto& table = aw_shutter_table(shutter_mode);
    const auto it = std::find(table.begin(), table.end(), current);
    if (it == table.end()) return table[1];
    const auto i = static_cast<std::size_t>(it - table.begin());
    // The ends hold: 10 stepped up stays 10 and 0 stepped down stays 0. With selector 2, 3 goes up
    // to 5.
    const std::size_t next = up ? std::min<std::size_t>(i + 1, 8) : (i == 0 ? 0 : i - 1);
    return table[next];
}


// Ties the count to the table in aw_actions.hpp, because the search below indexes it without a
// bounds check.
static_assert(kAwColorTemperatures.size() == kAwColorTemperatureCount);

std::size_t aw_color_temperature_index(std::int64_t kelvin)
{
    std::size_t best = 0;
    std::int64_t best_distance = std::llabs(kelvin - kAwColorTemperatures[0]);
    for (std::size_t i = 1; i < kAwColorTemperatureCount; ++i) {
        const std::int64_t d = std::llabs(kelvin - kAwColorTemperatures[i]);
        // The strict comparison keeps the first of two equals: 2015 is 5 away from both 2010 and
        // 2020 and gives index 1.
        if (d < best_distance) {
            best = i;
            best_distance = d;
        }
    }
    return best;
}

std::int32_t visca_color_temperature(std::int32_t kelvin)
{
    if (kelvin < 2100) return 2000;
    // Integer division drops the remainder rather than rounding: 5690 becomes 5600.
    return std::min<std::int32_t>((kelvin / 100) * 100, 10000);
}

std::int32_t visca_color_temperature_nudge(std::int32_t current, bool up)
{
    // Whole hundreds are taken first, so from 5650 up gives 5700 and down gives 5500.
    const std::int64_t c = static_cast<std::int64_t>(current / 100) * 100 + (up ? 100 : -100);
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(c, 2000, 10000));
}

std::int32_t onvif_picture_value(std::int32_t v)
{
    const std::int32_t c = std::clamp(v, 0, 100);
    // 50 gives 7.5 and so 8.
    return round_small(static_cast<double>(c) / 100.0 * 15.0);
}

std::string upper_hex(std::int64_t v, int width)
{
    static constexpr char kDigits[] = "0123456789ABCDEF";
    auto u = static_cast<std::uint64_t>(std::max<std::int64_t>(v, 0));
    std::string out;
    // The loop runs at least once, so 0 gives "0" and not an empty text. The width only pads: 255
    // at width 4 gives "00FF", 4096 at width 2 gives "1000".
    do {
        out.insert(out.begin(), kDigits[u & 0xF]);
        u >>= 4;
    } while (u != 0);
    while (static_cast<int>(out.size()) < width) out.insert(out.begin(), '0');
    return out;
}

std::string two_digits(std::int64_t v)
{
    const auto c = static_cast<int>(std::clamp<std::int64_t>(v, 0, 99));
    return std::string{static_cast<char>('0' + c / 10), static_cast<char>('0' + c % 10)};
}

std::int32_t aw_drive_value(std::int32_t direction, std::int32_t speed)
{
    if (direction == 0) return 50;
    // The lower limit of 1 keeps a requested direction from becoming the 50 of no direction: speed
    // 0 gives 51 or 49, speed 60 gives 99 or 1.
    const std::int32_t s = std::clamp(speed, 1, 49);
    return direction > 0 ? 50 + s : 50 - s;
}

std::int32_t preset_slot(std::int32_t n, std::int32_t hi)
{
    // Presets 1 and 0 both give slot 0. The subtraction is in 64 bits because the lowest 32-bit n
    // would overflow; hi must not be negative.
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(static_cast<std::int64_t>(n) - 1, 0, hi));
}

double clamp_zoom_ratio(double ratio)
{
    // std::clamp would let a NaN through, since its comparisons are all false.
    if (std::isnan(ratio)) return 1.0;
    return std::clamp(ratio, 1.0, 12.0);
}

std::int32_t saturating_mul(std::int32_t a, std::int32_t b)
{
    return to_i32(static_cast<std::int64_t>(a) * static_cast<std::int64_t>(b));
}

std::int32_t saturating_add(std::int32_t a, std::int32_t b)
{
    return to_i32(static_cast<std::int64_t>(a) + static_cast<std::int64_t>(b));
}

}  // namespace kelmar
