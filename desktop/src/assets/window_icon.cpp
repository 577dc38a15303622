/*
 * Computes the icon pixel by pixel, row by row from the top, four bytes each. The buffer starts
 * zeroed, so pixels skipped outside the tile stay transparent.
 */
#include "desktop/src/assets/window_icon.h"

#include <algorithm>
#include <cmath>

namespace quorvane::desktop {

std::array<std::uint8_t, kWindowIconSize * kWindowIconSize * 4> window_icon_rgba() {
  std::array<std::uint8_t, kWindowIconSize * kWindowIconSize * 4> px{};
  const double c = (kWindowIconSize - 1) / 2.0;
  for (int y = 0; y < kWindowIconSize; ++y) {
    for (int x = 0; x < kWindowIconSize; ++x) {
      std::uint8_t* p = &px[static_cast<size_t>((y * kWindowIconSize + x) * 4)];
      // Rounded tile: distance outside an inner square of half-width 10.
      double dx = std::max(std::abs(x - c) - 10.0, 0.0), dy = std::max(std::abs(y - c) - 10.0, 0.0);
      // Rounds the corners: at (0, 0) dx and dy are both 5.5, distance about 7.8, so it is
      // skipped; at (0, 15) the distance is exactly 5.5 and it is painted.
      if (std::hypot(dx, dy) > 5.5) continue;
      double t = static_cast<double>(y) / kWindowIconSize;
      p[0] = static_cast<std::uint8_t>(40 + 30 * t);
      p[1] = static_cast<std::uint8_t>(110 + 40 * t);
      p[2] = static_cast<std::uint8_t>(220 - 20 * t);
      p[3] = 255;
      double r = std::hypot(x - c, y - c);
      bool ring = r > 6.5 && r < 10.0;
      // The tail follows the lower-right diagonal and ends at radius 13.
      bool tail = x > c + 2 && y > c + 2 && std::abs((x - c) - (y - c)) < 2.0 && r < 13.0;
      if (ring || tail) p[0] = p[1] = p[2] = 255;
    }
  }
  return px;
}

}  // namespace quorvane::desktop
