#include "image/image.h"

#include <windows.h>
#include <emmintrin.h>

#include <algorithm>

#include "base/files.h"
#include "common/text.h"
#include "common/win.h"
#include "image/png.h"

namespace flashplay {
namespace {

// Undoes the premultiplication, rounding to nearest; colour above alpha (which only a
// non-premultiplied paint can leave) saturates. Alpha 0 is the caller's case.
inline std::uint8_t Straight(unsigned c, unsigned a) {
  return static_cast<std::uint8_t>(std::min(255u, (c * 255 + a / 2) / a));
}

inline __m128i Load(const std::uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline void Store(std::uint8_t* p, __m128i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

// Four pixels' red and blue exchanged (bytes 0 and 2 of each 32-bit lane).
inline __m128i SwapRedBlue(__m128i v) {
  const __m128i kept = _mm_and_si128(v, _mm_set1_epi32(static_cast<int>(0xFF00FF00u)));
  const __m128i low = _mm_and_si128(_mm_srli_epi32(v, 16), _mm_set1_epi32(0xFF));
  const __m128i high = _mm_slli_epi32(_mm_and_si128(v, _mm_set1_epi32(0xFF)), 16);
  return _mm_or_si128(kept, _mm_or_si128(low, high));
}

// One channel of four pixels made straight, as Straight does. In floats, which are exact
// here: n = c * 255 + a / 2 is below 2^16, and a correctly rounded n / a never crosses an
// integer, since a quotient that is not whole is at least 1 / a away from the next one,
// far more than a float's relative error of 2^-24. (Multiplying by a rounded 1 / a instead
// is not exact: 41 * 255 + 41 over 82 comes out 127, not 128.)
inline __m128i StraightChannel(__m128i c, __m128i halfAlpha, __m128 alpha) {
  const __m128i n = _mm_add_epi32(_mm_sub_epi32(_mm_slli_epi32(c, 8), c), halfAlpha);
  // Alpha 0 divides by zero; its lanes are cleared afterwards.
  const __m128 q = _mm_min_ps(_mm_div_ps(_mm_cvtepi32_ps(n), alpha), _mm_set1_ps(255.0f));
  return _mm_cvttps_epi32(q);
}

// One row of premultiplied BGRA to straight RGBA (kRgba) or straight BGRA.
template <bool kRgba>
void StraightRow(const std::uint8_t* in, std::uint8_t* out, int width, bool opaque) {
  int x = 0;
  if (opaque) {
    const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xFF000000u));
    for (; x + 4 <= width; x += 4, in += 16, out += 16) {
      const __m128i v = Load(in);
      Store(out, _mm_or_si128(kRgba ? SwapRedBlue(v) : v, alpha));
    }
    for (; x < width; ++x, in += 4, out += 4) {
      out[0] = kRgba ? in[2] : in[0];
      out[1] = in[1];
      out[2] = kRgba ? in[0] : in[2];
      out[3] = 255;
    }
    return;
  }
  const __m128i byte = _mm_set1_epi32(0xFF), zero = _mm_setzero_si128();
  for (; x + 4 <= width; x += 4, in += 16, out += 16) {
    const __m128i v = Load(in);
    const __m128i a = _mm_srli_epi32(v, 24);
    // Frames are mostly clear or solid: four pixels of alpha 0 are 0, four of alpha 255 keep
    // their colour ((c * 255 + 127) / 255 is c), and neither needs a division.
    const int clear = _mm_movemask_epi8(_mm_cmpeq_epi32(a, zero));
    if (clear == 0xFFFF) {
      Store(out, zero);
      continue;
    }
    if (_mm_movemask_epi8(_mm_cmpeq_epi32(a, byte)) == 0xFFFF) {
      Store(out, kRgba ? SwapRedBlue(v) : v);
      continue;
    }
    const __m128i half = _mm_srli_epi32(a, 1);
    const __m128 af = _mm_cvtepi32_ps(a);
    const __m128i b = StraightChannel(_mm_and_si128(v, byte), half, af);
    const __m128i g = StraightChannel(_mm_and_si128(_mm_srli_epi32(v, 8), byte), half, af);
    const __m128i r = StraightChannel(_mm_and_si128(_mm_srli_epi32(v, 16), byte), half, af);
    const __m128i first = kRgba ? r : b, third = kRgba ? b : r;
    const __m128i pixels =
        _mm_or_si128(_mm_or_si128(first, _mm_slli_epi32(g, 8)),
                     _mm_or_si128(_mm_slli_epi32(third, 16), _mm_slli_epi32(a, 24)));
    Store(out, _mm_andnot_si128(_mm_cmpeq_epi32(a, zero), pixels));
  }
  for (; x < width; ++x, in += 4, out += 4) {
    const unsigned a = in[3];
    if (a == 0) {
      out[0] = out[1] = out[2] = out[3] = 0;
      continue;
    }
    out[0] = Straight(kRgba ? in[2] : in[0], a);
    out[1] = Straight(in[1], a);
    out[2] = Straight(kRgba ? in[0] : in[2], a);
    out[3] = static_cast<std::uint8_t>(a);
  }
}

}  // namespace

void FromPremultipliedBgra(const std::uint8_t* pixels, int width, int height, std::size_t stride,
                           bool opaque, Image* image) {
  image->alpha = Image::Alpha::kStraight;
  if (!pixels || width <= 0 || height <= 0) {
    image->width = image->height = 0;
    image->rgba.clear();
    return;
  }
  image->width = width;
  image->height = height;
  image->rgba.resize(static_cast<std::size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    StraightRow<true>(pixels + y * stride,
                      image->rgba.data() + static_cast<std::size_t>(y) * width * 4, width, opaque);
  }
}

Image FromPremultipliedBgra(const std::uint8_t* pixels, int width, int height, std::size_t stride,
                            bool opaque) {
  Image image;
  FromPremultipliedBgra(pixels, width, height, stride, opaque, &image);
  return image;
}

void PremultipliedBgraToStraightBgra(const std::uint8_t* pixels, int width, int height,
                                     std::size_t stride, bool opaque, std::uint8_t* out) {
  if (!pixels || !out || width <= 0 || height <= 0) return;
  for (int y = 0; y < height; ++y) {
    StraightRow<false>(pixels + y * stride, out + static_cast<std::size_t>(y) * width * 4, width,
                       opaque);
  }
}

void RgbaToBgra(const std::uint8_t* rgba, std::uint8_t* bgra, std::size_t pixels) {
  std::size_t i = 0;
  for (; i + 4 <= pixels; i += 4) Store(bgra + i * 4, SwapRedBlue(Load(rgba + i * 4)));
  for (; i < pixels; ++i) {
    const std::uint8_t r = rgba[i * 4], b = rgba[i * 4 + 2];
    bgra[i * 4] = b;
    bgra[i * 4 + 1] = rgba[i * 4 + 1];
    bgra[i * 4 + 2] = r;
    bgra[i * 4 + 3] = rgba[i * 4 + 3];
  }
}

Image Thumbnail(const Image& image, int maxWidth, int maxHeight) {
  if (image.width <= 0 || image.height <= 0 || maxWidth <= 0 || maxHeight <= 0) return {};
  const bool straight = image.alpha == Image::Alpha::kStraight;
  double scale = std::min({1.0, static_cast<double>(maxWidth) / image.width,
                           static_cast<double>(maxHeight) / image.height});
  Image out;
  out.alpha = Image::Alpha::kPremultiplied;
  out.width = std::max(1, static_cast<int>(image.width * scale));
  out.height = std::max(1, static_cast<int>(image.height * scale));
  out.rgba.resize(static_cast<std::size_t>(out.width) * out.height * 4);
  for (int y = 0; y < out.height; ++y) {
    int y0 = y * image.height / out.height,
        y1 = std::max(y0 + 1, (y + 1) * image.height / out.height);
    for (int x = 0; x < out.width; ++x) {
      int x0 = x * image.width / out.width,
          x1 = std::max(x0 + 1, (x + 1) * image.width / out.width);
      // In integers, rounded once: the weighted sum over its divisor, to nearest.
      std::uint64_t sum[4] = {};
      for (int sy = y0; sy < y1; ++sy) {
        const std::uint8_t* p =
            image.rgba.data() + (static_cast<std::size_t>(sy) * image.width + x0) * 4;
        for (int sx = x0; sx < x1; ++sx, p += 4) {
          const unsigned weight = straight ? p[3] : 1;
          sum[0] += p[0] * weight;
          sum[1] += p[1] * weight;
          sum[2] += p[2] * weight;
          sum[3] += p[3];
        }
      }
      const std::uint64_t count = static_cast<std::uint64_t>(y1 - y0) * (x1 - x0);
      const std::uint64_t colourDivisor = straight ? count * 255 : count;
      std::uint8_t* q = out.rgba.data() + (static_cast<std::size_t>(y) * out.width + x) * 4;
      for (int c = 0; c < 3; ++c)
        q[c] = static_cast<std::uint8_t>((2 * sum[c] + colourDivisor) / (2 * colourDivisor));
      q[3] = static_cast<std::uint8_t>((2 * sum[3] + count) / (2 * count));
    }
  }
  return out;
}

Image ContactSheet(const std::vector<Image>& frames, int columns) {
  Image sheet;
  if (frames.empty() || columns <= 0) return sheet;
  constexpr int kGap = 4;
  constexpr int kSquare = 8;
  int cellWidth = 0, cellHeight = 0;
  for (const Image& f : frames) {
    cellWidth = std::max(cellWidth, f.width);
    cellHeight = std::max(cellHeight, f.height);
  }
  int count = static_cast<int>(frames.size());
  int cols = std::min(columns, count);
  int rows = (count + cols - 1) / cols;
  sheet.width = kGap + cols * (cellWidth + kGap);
  sheet.height = kGap + rows * (cellHeight + kGap);
  sheet.rgba.assign(static_cast<std::size_t>(sheet.width) * sheet.height * 4, 0);
  // Dark grey around the cells, a light checkerboard inside them.
  for (std::size_t i = 0; i < sheet.rgba.size(); i += 4) {
    sheet.rgba[i] = sheet.rgba[i + 1] = sheet.rgba[i + 2] = 0x40;
    sheet.rgba[i + 3] = 255;
  }
  for (int index = 0; index < count; ++index) {
    const Image& f = frames[index];
    const bool premultiplied = f.alpha == Image::Alpha::kPremultiplied;
    int ox = kGap + (index % cols) * (cellWidth + kGap);
    int oy = kGap + (index / cols) * (cellHeight + kGap);
    for (int y = 0; y < f.height; ++y) {
      for (int x = 0; x < f.width; ++x) {
        const std::uint8_t* p = f.rgba.data() + (static_cast<std::size_t>(y) * f.width + x) * 4;
        std::uint8_t* q =
            sheet.rgba.data() + (static_cast<std::size_t>(oy + y) * sheet.width + ox + x) * 4;
        unsigned checker = ((x / kSquare + y / kSquare) % 2) ? 0xCC : 0xFF;
        unsigned a = p[3];
        // One rounding: premultiplied colour over the checker, or straight colour weighed
        // and added to it in one sum.
        for (int c = 0; c < 3; ++c)
          q[c] = premultiplied
                     ? static_cast<std::uint8_t>(
                           std::min(255u, (p[c] * 255 + checker * (255 - a) + 127) / 255))
                     : static_cast<std::uint8_t>((p[c] * a + checker * (255 - a) + 127) / 255);
        q[3] = 255;
      }
    }
  }
  return sheet;
}

common::Status WritePng(const std::wstring& path, const Image& image) {
  if (image.width <= 0 || image.height <= 0) return common::Status::Failure("no pixels to write");
  std::vector<std::uint8_t> png;
  if (!EncodePng(image, &png))
    return common::Status::Failure("cannot encode " + common::Narrow(path) + " as PNG");
  return WriteFileBytes(path, png);
}

}  // namespace flashplay
