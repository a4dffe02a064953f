// Pixels as the bitmap library holds them, for tests that read the host's bitmaps.
#pragma once

#include <windows.h>

#include <cstdint>

namespace testing_support {

// A pixel as a 32-bit value: blue in the low byte, then green, red, alpha.
constexpr uint32_t Bgra(uint8_t b, uint8_t g, uint8_t r, uint8_t a) {
  return b | (g << 8) | (r << 16) | (uint32_t{a} << 24);
}

// Whether the pixel at x, y lies in the rectangle (right and bottom excluded).
inline bool Inside(const RECT& r, int x, int y) {
  return x >= r.left && x < r.right && y >= r.top && y < r.bottom;
}

// A row of a table of rectangles: the name for the failure message, and the rectangle.
struct RectCase {
  const char* name;
  RECT rect;
};

}  // namespace testing_support
