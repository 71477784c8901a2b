// The default window icon, drawn at compile time into static data: 32 x 32 RGBA,
// a dark rounded square, three blue blocks rising in its lower left (the disk
// views) and a white magnifying glass in its upper right (the search), with the
// corners outside the rounding left transparent.
#include <array>
#include <cstdint>

#include "config/app_config.h"

namespace vorlisk {
namespace {

constexpr int SIDE = 32;

struct Rgba {
  uint8_t r, g, b, a;
};

constexpr bool inside_rounded_square(int x, int y) {
  constexpr int R = 6;  // corner radius
  int cx = x < R ? R : (x > SIDE - 1 - R ? SIDE - 1 - R : x);
  int cy = y < R ? R : (y > SIDE - 1 - R ? SIDE - 1 - R : y);
  int dx = x - cx, dy = y - cy;
  return dx * dx + dy * dy <= R * R;
}

constexpr Rgba pixel(int x, int y) {
  if (!inside_rounded_square(x, y)) return {0, 0, 0, 0};
  // Magnifying glass: a ring around (20, 11) and a handle towards the centre.
  int dx = x - 20, dy = y - 11;
  int d2 = dx * dx + dy * dy;
  if (d2 >= 16 && d2 <= 36) return {255, 255, 255, 255};
  int hx = x - 15, hy = y - 16;  // handle runs from (16,15) down-left to (12,19)
  if (hx + hy >= -2 && hx + hy <= 0 && x >= 11 && x <= 16 && y >= 14 && y <= 21) return {255, 255, 255, 255};
  // Blue blocks, lower left, of rising height.
  struct Block {
    int x0, x1, top;
  };
  constexpr Block BLOCKS[] = {{5, 8, 22}, {10, 13, 18}, {15, 18, 24}};
  for (const auto& b : BLOCKS)
    if (x >= b.x0 && x <= b.x1 && y >= b.top && y <= 26) return {59, 130, 246, 255};
  return {24, 27, 34, 255};
}

constexpr std::array<uint8_t, SIDE * SIDE * 4> draw_icon() {
  std::array<uint8_t, SIDE * SIDE * 4> px{};
  for (int y = 0; y < SIDE; ++y)
    for (int x = 0; x < SIDE; ++x) {
      Rgba p = pixel(x, y);
      size_t at = static_cast<size_t>(y * SIDE + x) * 4;
      px[at] = p.r;
      px[at + 1] = p.g;
      px[at + 2] = p.b;
      px[at + 3] = p.a;
    }
  return px;
}

constexpr std::array<uint8_t, SIDE * SIDE * 4> ICON_PIXELS = draw_icon();

}  // namespace

WindowIconImage default_window_icon() { return WindowIconImage{SIDE, SIDE, ICON_PIXELS}; }

}  // namespace vorlisk
