#pragma once
// The window icon built into the host: 32 x 32 RGBA (4096 bytes), a rounded
// tile with a ring and a tail, drawn in code so no image file is needed.
// Thread-safe: pure function.
#include <array>
#include <cstdint>

namespace quorvane::desktop {

inline constexpr int kWindowIconSize = 32;
std::array<std::uint8_t, kWindowIconSize * kWindowIconSize * 4> window_icon_rgba();

}  // namespace quorvane::desktop
