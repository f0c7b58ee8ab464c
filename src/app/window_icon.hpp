// The window icon compiled into the program: 32 x 32 pixels, 4 bytes per pixel in the
// order red, green, blue, alpha (4,096 bytes). Drawn by scripts/draw-icons with the
// application icons in icons/.
#pragma once

#include <span>

namespace kelmar {

inline constexpr int kWindowIconSize = 32;

std::span<const unsigned char> window_icon_rgba();

}  // namespace kelmar
