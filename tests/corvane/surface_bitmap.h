// A bitmap of the bitmap library for the surface tests: filled by rectangles, read back whole.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/pixolan.h"

namespace corvane {

// Owns one system bitmap for its lifetime; copying is deleted so that two objects never delete the
// same id. Fill and Snapshot each hold the bit lock only for their own call.
class Bitmap {
 public:
  Bitmap(int width, int height) : m_id(CreateSystemBitmap(width, height)) {}
  ~Bitmap() { DeleteBitmap(m_id); }
  Bitmap(const Bitmap&) = delete;
  Bitmap& operator=(const Bitmap&) = delete;
  BitmapId id() const { return m_id; }

  // Fills the rectangle with one 32-bit value.
  void Fill(const RECT& rect, std::uint32_t value) {
    tagBitmapBits bits{};
    // A failed ASSERT_TRUE returns from the function, which therefore must be void.
    ASSERT_TRUE(LockBitmapBits(m_id, &bits, nullptr));
    // Clamped to the bitmap, so {-10, -10, 5, 5} writes only x and y from 0 to 4.
    for (LONG y = std::max<LONG>(rect.top, 0); y < std::min<LONG>(rect.bottom, bits.nHeight); ++y) {
      for (LONG x = std::max<LONG>(rect.left, 0); x < std::min<LONG>(rect.right, bits.nWidth); ++x)
        std::memcpy(bits.pBits + y * bits.nStride + x * 4, &value, 4);
    }
    UnlockBitmapBits(m_id, 0);
  }
  std::vector<std::uint8_t> Snapshot() {
    tagBitmapBits bits{};
    std::vector<std::uint8_t> out;
    if (!LockBitmapBits(m_id, &bits, nullptr)) return out;
    // Row by row, leaving out stride padding: 64x48 gives 12288 bytes.
    for (LONG y = 0; y < bits.nHeight; ++y)
      out.insert(out.end(), bits.pBits + y * bits.nStride,
                 bits.pBits + y * bits.nStride + bits.nWidth * 4);
    UnlockBitmapBits(m_id, 0);
    return out;
  }

 private:
  BitmapId m_id;
};

}  // namespace corvane
