// The alpha pass of transparent painting. Each frame is painted once over black (the main
// surface) and once over white; what the white background shows through a pixel is its
// missing coverage, so alpha = 255 - (white red - black red), which in 8-bit arithmetic is
// black red - white red - 1. The main surface then holds colour premultiplied by alpha.
#pragma once

#include <cstddef>
#include <cstdint>

namespace alpha {

// Sets the fourth byte (alpha) of every B G R A pixel of a width x height block of the main
// surface to (main red - white red - 1) modulo 256, from the pixel at the same place in the
// white-background block. Nothing else in either block changes, including the bytes between
// the end of a row and the next row. Rows lie stride bytes apart; the blocks must not overlap.
// Nothing happens when width or height is 0 or below.
void Compose(uint8_t* main, ptrdiff_t mainStride, const uint8_t* white, ptrdiff_t whiteStride,
             int width, int height) noexcept;

// The same over `parts` bands of rows at once, the calling thread taking the first; the
// result is Compose's to the bit, whatever the split.
void ComposeInParts(uint8_t* main, ptrdiff_t mainStride, const uint8_t* white,
                    ptrdiff_t whiteStride, int width, int height, size_t parts) noexcept;

// The same, one pixel at a time: the reference that the vector pass is checked against.
void ComposeScalar(uint8_t* main, ptrdiff_t mainStride, const uint8_t* white, ptrdiff_t whiteStride,
                   int width, int height) noexcept;

}  // namespace alpha
