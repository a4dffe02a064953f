// A 32 bpp top-down DIB section, the kind of bitmap the host and the control paint into: row 0
// at the lowest address, four bytes a pixel (blue, green, red, then the byte GDI leaves 0).
#pragma once

#include <windows.h>

namespace testing_support {

// The bitmap (the caller deletes it) and, through bits, its pixels; null on failure, with
// *bits null too.
inline HBITMAP CreateTopDownDib32(int width, int height, void** bits) {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(info.bmiHeader);
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;  // negative: top-down
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  *bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, bits, nullptr, 0);
  if (!bitmap) *bits = nullptr;
  return bitmap;
}

}  // namespace testing_support
