// The pixel layer of flashplay's capture: the SSE2 conversions against the scalar rule for
// every colour and alpha, the red/blue swap, the PNG encoder read back three independent ways
// (stb_image for the pixels, our own chunk walk and CRC, zlib's inflate for the checksum),
// thumbnails against the floating-point average, and PNG files that fail to be written.
#include <gtest/gtest.h>

#include <windows.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <stb/stb_image.h>

#include "image/image.h"
#include "image/png.h"
#include "support/apng_reader.h"

using flashplay::Image;

namespace {

// --- Conversions ---------------------------------------------------------------------------

std::uint8_t StraightReference(unsigned c, unsigned a) {
  // Rounds to nearest by adding half the divisor: colour 64 at alpha 128 gives (16320 + 64) / 128
  // = 128. The clamp matters when a colour exceeds its alpha: 200 at alpha 100 gives 510, held to
  // 255. Alpha 0 is answered first because it would divide by zero.
  return a == 0 ? 0 : static_cast<std::uint8_t>(std::min(255u, (c * 255 + a / 2) / a));
}

// Premultiplied BGRA rows holding every (colour, alpha) pair, either the colour or the alpha
// changing from one pixel to the next (so that groups of four pixels share an alpha, or never
// do), blue the colour, green and red other colours, so that every channel sees every pair.
struct Surface {
  int width = 0, height = 0;
  // Bytes from one row's start to the next, padding included, so it can exceed width * 4.
  std::size_t stride = 0;
  std::vector<std::uint8_t> bytes;
};

// Lays the 65536 pairs out row by row at the given width. Colours above their alpha are included,
// so the clamp in StraightReference is exercised too.
Surface EveryPair(int width, std::size_t padding, bool alphaFastest) {
  constexpr int kPairs = 256 * 256;
  Surface s;
  s.width = width;
  // Rounded up so that the last pairs get a row. At width 3 this gives 21846 rows, 65538 pixels,
  // and the two spare pixels repeat pairs 0 and 1 through the modulo below.
  s.height = (kPairs + width - 1) / width;
  s.stride = static_cast<std::size_t>(width) * 4 + padding;
  s.bytes.assign(s.stride * s.height, 0x5A);  // the padding must never show in the output
  for (int i = 0; i < s.width * s.height; ++i) {
    const int pair = i % kPairs;
    // Pair 515 is 2 * 256 + 3: with alphaFastest it is colour 2, alpha 3, otherwise colour 3,
    // alpha 2.
    const unsigned c = alphaFastest ? pair / 256 : pair % 256;
    const unsigned a = alphaFastest ? pair % 256 : pair / 256;
    std::uint8_t* p = &s.bytes[(i / width) * s.stride + (i % width) * 4];
    p[0] = static_cast<std::uint8_t>(c);
    p[1] = static_cast<std::uint8_t>(255 - c);
    // Wraps past 255, so colour 200 becomes 72. Like 255 - c, this maps the 256 values one to one,
    // which is why each channel still meets every pair.
    p[2] = static_cast<std::uint8_t>(c + 128);
    p[3] = static_cast<std::uint8_t>(a);
  }
  return s;
}

// The first pixels (at most a few) where `out` (rows `width * 4` bytes apart) differs from
// the rule; empty when none does.
std::string Mismatches(const Surface& s, bool opaque, bool rgba, const std::uint8_t* out) {
  // Recomputes each pixel from the source surface with the scalar rule and compares all four
  // bytes. Input rows are found by stride and output rows by width alone, so padding copied into
  // the output would show as differences.
  std::string found;
  int count = 0;
  for (int y = 0; y < s.height; ++y) {
    for (int x = 0; x < s.width; ++x) {
      const std::uint8_t* in = &s.bytes[y * s.stride + x * 4];
      const std::uint8_t* got = out + (static_cast<std::size_t>(y) * s.width + x) * 4;
      std::uint8_t b, g, r, a;
      if (opaque) {
        // Opaque input keeps its colours undivided and its alpha byte is ignored, even where that
        // byte is 0.
        b = in[0], g = in[1], r = in[2], a = 255;
      } else {
        // Alpha has to be set before the colours, which are divided by it.
        a = in[3];
        b = StraightReference(in[0], a), g = StraightReference(in[1], a);
        r = StraightReference(in[2], a);
      }
      const std::uint8_t want[4] = {rgba ? r : b, g, rgba ? b : r, a};
      // The count rises only for pixels that differ, since && stops at an equal one. All
      // differences are counted, but just the first three are described.
      if (std::memcmp(got, want, 4) != 0 && count++ < 3) {
        found += " (" + std::to_string(x) + "," + std::to_string(y) + "): in " +
                 std::to_string(in[0]) + "," + std::to_string(in[1]) + "," + std::to_string(in[2]) +
                 "," + std::to_string(in[3]) + " got " + std::to_string(got[0]) + "," +
                 std::to_string(got[1]) + "," + std::to_string(got[2]) + "," +
                 std::to_string(got[3]) + " want " + std::to_string(want[0]) + "," +
                 std::to_string(want[1]) + "," + std::to_string(want[2]) + "," +
                 std::to_string(want[3]) + ";";
      }
    }
  }
  if (count) found = std::to_string(count) + " pixels differ:" + found;
  return found;
}

// Runs each layout through three routes: a returned Image, an Image filled in place, and a raw
// BGRA buffer owned by the caller. All three are held to Mismatches.
TEST(Conversion, EveryColourAndAlphaFollowsTheScalarRule) {
  // Widths 1, 3, 5 and 17 leave a remainder when pixels are taken four at a time, and 256 leaves
  // none. With 6 bytes of padding the stride is 1030, so each row starts 6 bytes further on modulo
  // 16 and the rows do not share one alignment.
  const struct {
    const char* name;
    int width;
    std::size_t padding;  // bytes after each row
  } layouts[] = {
      {"1 wide", 1, 0},
      {"3 wide, 4 bytes of padding", 3, 4},
      {"5 wide, 12 of padding", 5, 12},
      {"17 wide", 17, 0},
      {"256 wide", 256, 0},
      {"256 wide, rows at odd addresses", 256, 6},
  };
  for (const auto& layout : layouts) {
    for (const bool alphaFastest : {false, true}) {
      const Surface s = EveryPair(layout.width, layout.padding, alphaFastest);
      for (const bool opaque : {false, true}) {
        const std::string name = std::string(layout.name) +
                                 (alphaFastest ? ", alpha changing" : ", colour changing") +
                                 (opaque ? ", opaque" : ", transparent");
        // The output is tightly packed, so the padding is not counted.
        const std::size_t bytes = static_cast<std::size_t>(s.width) * s.height * 4;

        const Image image =
            flashplay::FromPremultipliedBgra(s.bytes.data(), s.width, s.height, s.stride, opaque);
        // The size checks are fatal because Mismatches reads width * height * 4 bytes of output
        // without checking bounds.
        ASSERT_EQ(image.width, s.width) << name;
        ASSERT_EQ(image.height, s.height) << name;
        EXPECT_EQ(image.alpha, Image::Alpha::kStraight) << name;
        ASSERT_EQ(image.rgba.size(), bytes) << name;
        EXPECT_EQ(Mismatches(s, opaque, true, image.rgba.data()), "") << name << ", RGBA";

        // Into an Image that held another picture: its size, kind and bytes all replaced.
        Image reused;
        reused.width = 2;
        reused.height = 2;
        reused.alpha = Image::Alpha::kPremultiplied;
        // 64 bytes too long, so the conversion has to shrink the vector as well as overwrite it.
        reused.rgba.assign(bytes + 64, 0xEE);
        flashplay::FromPremultipliedBgra(s.bytes.data(), s.width, s.height, s.stride, opaque,
                                         &reused);
        EXPECT_EQ(reused.width, s.width) << name;
        EXPECT_EQ(reused.height, s.height) << name;
        EXPECT_EQ(reused.alpha, Image::Alpha::kStraight) << name;
        ASSERT_EQ(reused.rgba.size(), bytes) << name;
        EXPECT_EQ(Mismatches(s, opaque, true, reused.rgba.data()), "") << name << ", reused";

        // One byte past the output is a guard: the conversion must stop at the last pixel.
        std::vector<std::uint8_t> bgra(bytes + 1, 0xC3);
        flashplay::PremultipliedBgraToStraightBgra(s.bytes.data(), s.width, s.height, s.stride,
                                                   opaque, bgra.data());
        EXPECT_EQ(Mismatches(s, opaque, false, bgra.data()), "") << name << ", BGRA";
        // The guard sits at index `bytes`, right after the last pixel's alpha.
        EXPECT_EQ(bgra[bytes], 0xC3) << name << ": wrote past the last pixel";
      }
    }
  }
}

// Checks that RgbaToBgra exchanges bytes 0 and 2 of each pixel and keeps bytes 1 and 3, with
// source and destination the same buffer or two separate ones.
TEST(Conversion, RedAndBlueSwapInPlaceOrApart) {
  // The counts cover no pixels at all, fewer than four, exactly four, and four or more with some
  // left over.
  for (const std::size_t pixels : {0u, 1u, 3u, 4u, 5u, 17u, 1000u}) {
    for (const bool inPlace : {false, true}) {
      const std::string name =
          std::to_string(pixels) + " pixels" + (inPlace ? ", in place" : ", apart");
      // Seeded by the pixel count, so the in-place and the separate run see the same bytes and a
      // failure can be repeated.
      std::mt19937 random(static_cast<unsigned>(pixels));
      // The extra byte is the guard for the in-place run. It also keeps the vector non-empty when
      // there are no pixels.
      std::vector<std::uint8_t> rgba(pixels * 4 + 1);
      for (std::uint8_t& byte : rgba) byte = static_cast<std::uint8_t>(random());
      // The expected values must come from a copy, because the in-place run overwrites its own
      // source.
      const std::vector<std::uint8_t> original = rgba;
      std::vector<std::uint8_t> apart(pixels * 4 + 1, 0x77);
      std::uint8_t* out = inPlace ? rgba.data() : apart.data();
      flashplay::RgbaToBgra(rgba.data(), out, pixels);
      for (std::size_t i = 0; i < pixels; ++i) {
        const std::uint8_t* was = &original[i * 4];
        const std::uint8_t want[4] = {was[2], was[1], was[0], was[3]};
        ASSERT_EQ(std::memcmp(out + i * 4, want, 4), 0) << name << ", pixel " << i;
      }
      // In place, the guard is whatever random byte was there before; apart, it is the 0x77 fill.
      EXPECT_EQ(out[pixels * 4], inPlace ? original[pixels * 4] : 0x77)
          << name << ": wrote past the last pixel";
      if (!inPlace) {
        EXPECT_EQ(rgba, original) << name << ": the source changed";
      }
    }
  }
}

// --- Thumbnails ----------------------------------------------------------------------------

// The box filter as it was written in floating point: weighted by alpha, rounded once.
Image ThumbnailReference(const Image& image, int maxWidth, int maxHeight) {
  // Premultiplied colours already carry their alpha, so only straight ones are weighted below.
  const bool straight = image.alpha == Image::Alpha::kStraight;
  // The smaller ratio keeps the aspect, and 1.0 in the list means an image is never enlarged.
  // 1920x1080 into 200x150 takes 200 / 1920, and the height of 112.5 is cut to 112.
  double scale = std::min({1.0, static_cast<double>(maxWidth) / image.width,
                           static_cast<double>(maxHeight) / image.height});
  Image out;
  out.alpha = Image::Alpha::kPremultiplied;
  // Truncation can reach 0: 64x48 into 1x1 has scale 1/64, which makes the height 0.75, so at
  // least one pixel is forced.
  out.width = std::max(1, static_cast<int>(image.width * scale));
  out.height = std::max(1, static_cast<int>(image.height * scale));
  out.rgba.resize(static_cast<std::size_t>(out.width) * out.height * 4);
  for (int y = 0; y < out.height; ++y) {
    // Integer bounds make one box end where the next begins. With 211 rows cut to 106, output row
    // 0 takes source row 0 and output row 1 takes rows 1 and 2, so boxes differ in size. The max
    // keeps a box from being empty, which would divide by zero below.
    int y0 = y * image.height / out.height,
        y1 = std::max(y0 + 1, (y + 1) * image.height / out.height);
    for (int x = 0; x < out.width; ++x) {
      int x0 = x * image.width / out.width,
          x1 = std::max(x0 + 1, (x + 1) * image.width / out.width);
      double sum[4] = {};
      int count = 0;
      for (int sy = y0; sy < y1; ++sy) {
        for (int sx = x0; sx < x1; ++sx) {
          const std::uint8_t* p =
              &image.rgba[(static_cast<std::size_t>(sy) * image.width + sx) * 4];
          // Weighting a straight colour turns it into a premultiplied one: 200 at alpha 51 counts
          // as 40. A transparent pixel's colour therefore adds nothing to the average.
          double a = straight ? p[3] / 255.0 : 1.0;
          for (int c = 0; c < 3; ++c) sum[c] += p[c] * a;
          // Alpha is averaged as it stands; weighting it by itself would make translucent edges
          // too faint.
          sum[3] += p[3];
          ++count;
        }
      }
      for (int c = 0; c < 4; ++c) {
        // Adding 0.5 before the cast, which truncates, rounds to nearest. This is the only
        // rounding of the pixel values.
        out.rgba[(static_cast<std::size_t>(y) * out.width + x) * 4 + c] =
            static_cast<std::uint8_t>(std::clamp(sum[c] / count + 0.5, 0.0, 255.0));
      }
    }
  }
  return out;
}

// The same arguments give the same picture, since std::mt19937 yields a fixed sequence for a seed.
// The encoder tests and the thumbnail test both build on this.
Image RandomImage(int width, int height, unsigned seed, Image::Alpha alpha) {
  Image image;
  image.width = width;
  image.height = height;
  image.alpha = alpha;
  image.rgba.resize(static_cast<std::size_t>(width) * height * 4);
  std::mt19937 random(seed);
  for (std::size_t i = 0; i < image.rgba.size(); i += 4) {
    // Alpha is drawn before the colours because the premultiplied case scales them by it.
    const std::uint8_t a = static_cast<std::uint8_t>(random());
    for (int c = 0; c < 3; ++c) {
      // Premultiplied colour never exceeds its alpha.
      const unsigned v = random() % 256;
      // Scaling keeps the colour within range: 200 at alpha 100 becomes 20000 / 255 = 78.
      image.rgba[i + c] =
          static_cast<std::uint8_t>(alpha == Image::Alpha::kPremultiplied ? v * a / 255 : v);
    }
    image.rgba[i + 3] = a;
  }
  return image;
}

// Compares Thumbnail with ThumbnailReference byte by byte. The unscaled case has boxes of a single
// pixel, so it tests just the change from straight to premultiplied.
TEST(Thumbnail, WithinOneOfTheFloatingPointAverage) {
  const struct {
    const char* name;
    int width, height, maxWidth, maxHeight;
    Image::Alpha alpha;
  } cases[] = {
      {"straight, a third", 300, 150, 100, 100, Image::Alpha::kStraight},
      {"straight, uneven boxes", 397, 211, 200, 150, Image::Alpha::kStraight},
      {"premultiplied, uneven boxes", 397, 211, 200, 150, Image::Alpha::kPremultiplied},
      {"straight, to one pixel", 64, 48, 1, 1, Image::Alpha::kStraight},
      {"straight, not scaled", 20, 10, 200, 150, Image::Alpha::kStraight},
      {"1080p to a sheet's cell", 1920, 1080, 200, 150, Image::Alpha::kStraight},
  };
  for (const auto& c : cases) {
    const Image image = RandomImage(c.width, c.height, c.width * 7 + c.height, c.alpha);
    const Image got = flashplay::Thumbnail(image, c.maxWidth, c.maxHeight);
    const Image want = ThumbnailReference(image, c.maxWidth, c.maxHeight);
    // Fatal, as the loop below indexes both pictures with one counter.
    ASSERT_EQ(got.width, want.width) << c.name;
    ASSERT_EQ(got.height, want.height) << c.name;
    EXPECT_EQ(got.alpha, Image::Alpha::kPremultiplied) << c.name;
    ASSERT_EQ(got.rgba.size(), want.rgba.size()) << c.name;
    int worst = 0;
    std::size_t at = 0;
    for (std::size_t i = 0; i < got.rgba.size(); ++i) {
      // The bytes are promoted to int before the subtraction, so a negative difference does not
      // wrap.
      const int difference = std::abs(got.rgba[i] - want.rgba[i]);
      // The strict comparison keeps the first byte that shows the worst difference.
      if (difference > worst) worst = difference, at = i;
    }
    // A difference of one step is accepted, so the two may round differently but may not drift
    // further.
    EXPECT_LE(worst, 1) << c.name << ": byte " << at;
  }
}

// --- PNG -----------------------------------------------------------------------------------

Image Blank(int width, int height) {
  // All bytes zero means fully transparent black. The alpha kind stays at Image's default.
  Image image;
  image.width = width;
  image.height = height;
  image.rgba.assign(static_cast<std::size_t>(width) * height * 4, 0);
  return image;
}

// Overwrites rather than blends, over the half-open range x0 to x1 and y0 to y1. Nothing is
// clipped, so the caller must keep the rectangle inside the image.
void Fill(Image* image, int x0, int y0, int x1, int y1, const std::uint8_t rgba[4]) {
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x)
      std::memcpy(&image->rgba[(static_cast<std::size_t>(y) * image->width + x) * 4], rgba, 4);
}

// Straight alpha, because the encoder refuses premultiplied pixels.
Image Noise(int width, int height, unsigned seed) {
  return RandomImage(width, height, seed, Image::Alpha::kStraight);
}

Image Gradient(int width, int height) {
  Image image = Blank(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = &image.rgba[(static_cast<std::size_t>(y) * width + x) * 4];
      // The max avoids dividing by zero in an image one pixel wide, such as the 1x17 one. At width
      // 17, x = 8 gives 2040 / 16 = 127.
      p[0] = static_cast<std::uint8_t>(x * 255 / std::max(1, width - 1));
      p[1] = static_cast<std::uint8_t>(y * 255 / std::max(1, height - 1));
      // Wraps to 0 once x + y passes 255.
      p[2] = static_cast<std::uint8_t>(x + y);
      // Runs from 64 at the left edge to 64 + 191 = 255 at the right, so no pixel is fully
      // transparent.
      p[3] = static_cast<std::uint8_t>(64 + x * 191 / std::max(1, width - 1));
    }
  }
  return image;
}

// Translucent flat shapes over transparency, as the sample movies paint.
Image Shapes(int width, int height) {
  Image image = Blank(width, height);
  const std::uint8_t red[4] = {255, 0, 0, 128}, blue[4] = {0, 0, 255, 192},
                     white[4] = {255, 255, 255, 200};
  // Corners are fractions of the size, so the shapes scale with the picture: at 1920x1080 this one
  // runs from (96, 72) to (480, 360).
  Fill(&image, width / 20, height / 15, width / 4, height / 3, red);
  Fill(&image, width * 3 / 8, height * 11 / 30, width * 5 / 8, height * 17 / 30, blue);
  Fill(&image, width * 17 / 20, height * 2 / 5, width * 39 / 40, height / 2, white);
  return image;
}

// Bands of noise between flat bands: the encoder goes from stored rows to compressed ones
// and back.
Image Bands(int width, int height) {
  Image image = Noise(width, height, 11);
  const std::uint8_t green[4] = {0, 255, 0, 64};
  // Each period of 20 rows has ten flat rows and then ten of noise. The min clips the last band,
  // as Fill would otherwise write past the image.
  for (int y = 0; y < height; y += 20) Fill(&image, 0, y, width, std::min(height, y + 10), green);
  return image;
}

Image Opaque(int width, int height) {
  Image image = Gradient(width, height);
  // Starts at the first alpha byte and steps one pixel at a time.
  for (std::size_t i = 3; i < image.rgba.size(); i += 4) image.rgba[i] = 255;
  return image;
}

struct Picture {
  const char* name;
  Image image;
};

// The set shared by the encoder tests: sizes down to a single pixel, flat areas, smooth ones,
// noise, and two full 1920x1080 frames. The names appear in failure messages.
std::vector<Picture> Pictures() {
  Image one = Blank(1, 1);
  one.rgba = {10, 20, 30, 40};
  return {
      {"1x1", one},
      {"1x1 transparent", Blank(1, 1)},
      {"3x1 noise", Noise(3, 1, 1)},
      {"5x3 noise", Noise(5, 3, 2)},
      {"17x2 gradient", Gradient(17, 2)},
      {"1x17 gradient", Gradient(1, 17)},
      {"64x64 transparent", Blank(64, 64)},
      {"33x9 opaque", Opaque(33, 9)},
      {"101x37 noise", Noise(101, 37, 3)},
      {"256x8 gradient", Gradient(256, 8)},
      {"640x120 noise and flat bands", Bands(640, 120)},
      {"1920x1080 shapes", Shapes(1920, 1080)},
      {"1920x1080 noise", Noise(1920, 1080, 4)},
  };
}

std::uint32_t U32(const std::uint8_t* p) { return flashplay_test::apng_detail::U32(p); }

// Walks a PNG file: the signature, IHDR first, the IDAT chunks together, IEND last, every
// CRC right (computed here, not by zlib). Gives the header's fields and the IDAT data.
bool ReadChunks(const std::vector<std::uint8_t>& file, std::vector<std::uint8_t>* header,
                std::vector<std::uint8_t>* data, std::string* error) {
  static const std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // The size is tested first so that memcmp never reads beyond a short file.
  if (file.size() < 8 || std::memcmp(file.data(), kSignature, 8) != 0) {
    *error = "no signature";
    return false;
  }
  std::vector<std::string> types;
  for (std::size_t at = 8; at < file.size();) {
    // Tested at the start of each round, so it triggers only when bytes remain after IEND.
    if (!types.empty() && types.back() == "IEND") {
      *error = "bytes after IEND";
      return false;
    }
    // A chunk has 12 bytes besides its data: length, type and CRC, 4 each. The first test makes it
    // valid to read the length and keeps the subtraction in the second from going below zero.
    // Comparing with what is left, instead of adding to the length, cannot overflow.
    if (file.size() - at < 12 || U32(&file[at]) > file.size() - at - 12) {
      *error = "a truncated chunk at " + std::to_string(at);
      return false;
    }
    const std::uint32_t length = U32(&file[at]);
    const std::string type(reinterpret_cast<const char*>(&file[at + 4]), 4);
    const std::uint8_t* body = &file[at + 8];
    // A PNG CRC covers the type and the data but not the length field, hence the start at at + 4
    // and the 4 extra bytes.
    if (flashplay_test::apng_detail::Crc(&file[at + 4], length + 4) != U32(body + length)) {
      *error = "bad CRC in " + type;
      return false;
    }
    if (type == "IHDR") {
      header->assign(body, body + length);
    } else if (type == "IDAT") {
      // An empty list is let through here because the check for the first chunk below reports that
      // case.
      if (!types.empty() && types.back() != "IHDR" && types.back() != "IDAT") {
        *error = "IDAT chunks apart";
        return false;
      }
      // Appends, so the caller must pass an empty vector. The zlib stream may be split at any byte
      // between IDAT chunks and has to be joined before it is inflated.
      data->insert(data->end(), body, body + length);
    } else if (type != "IEND") {
      *error = "an unexpected chunk " + type;
      return false;
    }
    // Must come before the push, while the list still shows that no chunk has been accepted.
    if (types.empty() && type != "IHDR") {
      *error = "the first chunk is " + type;
      return false;
    }
    types.push_back(type);
    at += 12 + length;
  }
  // Also catches a file that is just a signature, for which the loop never runs. The order
  // matters: back() may not be called on an empty list.
  if (types.empty() || types.back() != "IEND" || data->empty() || header->size() != 13) {
    *error = "no IHDR of 13 bytes, IDAT and IEND";
    return false;
  }
  return true;
}

// Inflates with zlib, which checks the stream's Adler-32, and undoes each row's filter.
bool Unfilter(const std::vector<std::uint8_t>& zdata, int width, int height,
              std::vector<std::uint8_t>* rgba, std::vector<int>* filters, std::string* error) {
  const std::size_t stride = static_cast<std::size_t>(width) * 4;
  std::vector<std::uint8_t> raw((stride + 1) * height + 1);  // one more: a longer stream shows
  // In: the room in raw. Out: the number of bytes inflated.
  uLongf size = static_cast<uLongf>(raw.size());
  const int result = uncompress(raw.data(), &size, zdata.data(), static_cast<uLong>(zdata.size()));
  if (result != Z_OK) {
    *error = "zlib says " + std::to_string(result);
    return false;
  }
  // Catches a stream that is short, or longer by the one spare byte. Anything longer does not fit
  // and has already failed in uncompress.
  if (size != (stride + 1) * height) {
    *error = "the rows are " + std::to_string(size) + " bytes";
    return false;
  }
  rgba->assign(stride * height, 0);
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* in = &raw[(stride + 1) * y];
    std::uint8_t* row = rgba->data() + stride * y;
    // Points into the output, not the inflated data: PNG filters predict from reconstructed bytes,
    // so rows must be undone from the top down.
    const std::uint8_t* up = y ? row - stride : nullptr;
    // One entry per row, appended, so the vector has to be empty on entry.
    filters->push_back(in[0]);
    for (std::size_t i = 0; i < stride; ++i) {
      // a is the same channel in the pixel to the left, b the one above, c the one above left.
      // Neighbours outside the image count as 0, which lets the first row and the first pixel use
      // any filter.
      const int a = i >= 4 ? row[i - 4] : 0, b = up ? up[i] : 0, c = up && i >= 4 ? up[i - 4] : 0;
      int predictor = 0;
      switch (in[0]) {
        case 0: predictor = 0; break;
        case 1: predictor = a; break;
        case 2: predictor = b; break;
        // The sum is an int, so 200 + 100 gives 150 rather than wrapping at eight bits first.
        case 3: predictor = (a + b) / 2; break;
        case 4: predictor = flashplay_test::apng_detail::Paeth(a, b, c); break;
        default:
          *error = "row " + std::to_string(y) + " has filter " + std::to_string(in[0]);
          return false;
      }
      // Filtering works modulo 256, and the cast relies on that: 250 + 10 is 260, stored as 4.
      row[i] = static_cast<std::uint8_t>(in[1 + i] + predictor);
    }
  }
  return true;
}

// Reads each file back twice, through ReadChunks and Unfilter and then through stb_image, so a
// mistake in one reader cannot hide one in the encoder.
TEST(Png, EncodedFilesDecodeToTheirPixels) {
  for (const Picture& picture : Pictures()) {
    const Image& image = picture.image;
    std::vector<std::uint8_t> file;
    ASSERT_TRUE(flashplay::EncodePng(image, &file)) << picture.name;

    std::vector<std::uint8_t> header, data;
    std::string error;
    ASSERT_TRUE(ReadChunks(file, &header, &data, &error)) << picture.name << ": " << error;
    EXPECT_EQ(U32(&header[0]), static_cast<std::uint32_t>(image.width)) << picture.name;
    EXPECT_EQ(U32(&header[4]), static_cast<std::uint32_t>(image.height)) << picture.name;
    // The last five IHDR bytes: 8 bits per channel, colour type 6 (RGBA), then the standard
    // compression and filter methods and no interlacing.
    const std::vector<std::uint8_t> format(header.begin() + 8, header.end());
    EXPECT_EQ(format, (std::vector<std::uint8_t>{8, 6, 0, 0, 0})) << picture.name;
    std::vector<std::uint8_t> rows;
    std::vector<int> filters;
    ASSERT_TRUE(Unfilter(data, image.width, image.height, &rows, &filters, &error))
        << picture.name << ": " << error;
    EXPECT_EQ(rows, image.rgba) << picture.name << ": inflated and unfiltered";

    int w = 0, h = 0, channels = 0;
    // The final 4 asks for RGBA output whatever the file holds, while channels reports what the
    // file itself has.
    unsigned char* decoded =
        stbi_load_from_memory(file.data(), static_cast<int>(file.size()), &w, &h, &channels, 4);
    ASSERT_NE(decoded, nullptr) << picture.name << ": " << stbi_failure_reason();
    EXPECT_EQ(w, image.width) << picture.name;
    EXPECT_EQ(h, image.height) << picture.name;
    EXPECT_EQ(channels, 4) << picture.name;
    // Kept in a bool because the decoded buffer is freed before the result is reported.
    const bool same = std::equal(image.rgba.begin(), image.rgba.end(), decoded);
    stbi_image_free(decoded);
    EXPECT_TRUE(same) << picture.name << ": stb_image decodes other pixels";
  }
}

// CompressPngImage must yield exactly the bytes that EncodePng puts into its IDAT chunks, whatever
// the output vector held before.
TEST(Png, TheStreamIsTheFilesDataAndItsRowsUnfilterToThePixels) {
  for (const Picture& picture : Pictures()) {
    std::vector<std::uint8_t> stream, file, header, data;
    ASSERT_TRUE(flashplay::CompressPngImage(picture.image, &stream)) << picture.name;
    ASSERT_TRUE(flashplay::EncodePng(picture.image, &file)) << picture.name;
    std::string error;
    ASSERT_TRUE(ReadChunks(file, &header, &data, &error)) << picture.name << ": " << error;
    EXPECT_EQ(stream, data) << picture.name << ": the file carries another stream";
    std::vector<std::uint8_t> rows;
    std::vector<int> filters;
    ASSERT_TRUE(
        Unfilter(stream, picture.image.width, picture.image.height, &rows, &filters, &error))
        << picture.name << ": " << error;
    EXPECT_EQ(rows, picture.image.rgba) << picture.name;
    // A vector that held something else, short or long, is replaced by the same bytes.
    for (const std::size_t stale : {std::size_t{5}, std::size_t{9} << 20}) {
      // 9 << 20 is 9437184 bytes, more than the 1080 * 7681 = 8295480 raw bytes of the largest
      // picture. 5 bytes is less than a zlib header and checksum need.
      std::vector<std::uint8_t> reused(stale, 0xAB);
      ASSERT_TRUE(flashplay::CompressPngImage(picture.image, &reused)) << picture.name;
      EXPECT_EQ(reused, stream) << picture.name << ", into " << stale << " stale bytes";
    }
  }
}

// Every candidate the setting was chosen from round-trips, and writes the filter it names.
TEST(Png, EveryCandidateRoundTrips) {
  using flashplay::png_detail::Filter;
  const struct {
    const char* name;
    Filter filter;
    int type;  // of every row; -1: any
  } filters[] = {{"none", Filter::kNone, 0},
                 {"sub", Filter::kSub, 1},
                 {"up", Filter::kUp, 2},
                 {"paeth", Filter::kPaeth, 4},
                 {"per row", Filter::kPerRow, -1}};
  for (const Picture& picture : Pictures()) {
    // The limit is inclusive, so the 640x120 bands stay in and just the two 1920x1080 pictures are
    // skipped.
    if (picture.image.width * picture.image.height > 640 * 120) continue;  // time, not cover
    for (const auto& filter : filters) {
      for (const bool rle : {false, true}) {
        for (const bool store : {false, true}) {
          // The filter, rle and store vary, 20 combinations for each picture. The 1 and the 7 are
          // the same in all of them.
          const flashplay::png_detail::Settings settings{filter.filter, 1, rle, 7, store};
          const std::string name = std::string(picture.name) + ", " + filter.name +
                                   (rle ? ", rle" : ", default") + (store ? ", storing" : "");
          std::vector<std::uint8_t> stream;
          ASSERT_TRUE(flashplay::png_detail::CompressPngImage(picture.image, settings, &stream))
              << name;
          std::vector<std::uint8_t> rows;
          std::vector<int> types;
          std::string error;
          ASSERT_TRUE(
              Unfilter(stream, picture.image.width, picture.image.height, &rows, &types, &error))
              << name << ": " << error;
          EXPECT_EQ(rows, picture.image.rgba) << name;
          for (std::size_t y = 0; y < types.size(); ++y) {
            if (filter.type >= 0) {
              ASSERT_EQ(types[y], filter.type) << name << ", row " << y;
            } else {
              // Type 3, the average filter, is valid PNG and Unfilter would accept it, but the
              // per-row choice may not produce it.
              ASSERT_TRUE(types[y] == 0 || types[y] == 1 || types[y] == 2 || types[y] == 4)
                  << name << ", row " << y << ": " << types[y];
            }
          }
        }
      }
    }
  }
}

TEST(Png, Adler32IsZlibs) {
  // Sizes lie on and around 16 and 16 * 1024 bytes. For 200000 bytes of 255 the second sum would
  // reach about 5.1e12 unreduced, so the modulo must be taken along the way. The start value holds
  // two sums, each below 65521: 65520 in both halves is the largest, and in the last case % binds
  // before << and |.
  const struct {
    const char* name;
    std::size_t size;
    int fill;  // -1: random bytes
    std::uint32_t start;
  } cases[] = {
      {"nothing", 0, -1, 1},
      {"one byte", 1, -1, 1},
      {"15 bytes", 15, -1, 1},
      {"16 bytes", 16, -1, 1},
      {"17 bytes", 17, -1, 1},
      {"one block", 16 * 1024, -1, 1},
      {"a block, a piece and 3", 16 * 1024 + 19, -1, 1},
      {"a row of 1080p", 7681, -1, 1},
      {"200000 bytes of 255", 200000, 255, 1},
      {"200000 bytes of 255 from the largest sums", 200000, 255, 65520u << 16 | 65520u},
      {"random, from a sum so far", 100003, -1, 0x12345678u % 65521 << 16 | 4321},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> bytes(c.size);
    std::mt19937 random(static_cast<unsigned>(c.size));
    // The generator is called only for the random cases; the others repeat one value.
    for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>(c.fill < 0 ? random() : c.fill);
    // With no bytes, data() may be null, for which zlib returns 1. That equals the start value of
    // the empty case.
    EXPECT_EQ(flashplay::png_detail::Adler32(c.start, bytes.data(), bytes.size()),
              adler32(c.start, bytes.data(), static_cast<uInt>(bytes.size())))
        << c.name;
  }
}

TEST(Png, RefusesWhatItCannotEncode) {
  Image wrongSize = Blank(4, 4);
  // 63 bytes where 4x4 pixels need 64.
  wrongSize.rgba.pop_back();
  Image premultiplied = Blank(2, 2);
  // The size and the bytes are right here, so the alpha kind is the sole reason to refuse.
  premultiplied.alpha = Image::Alpha::kPremultiplied;
  Image negative = Blank(2, 2);
  // -2 * -2 * 4 is 16, just the number of bytes present, so a check of the product alone would let
  // this through.
  negative.width = -2;
  negative.height = -2;
  const struct {
    const char* name;
    Image image;
  } cases[] = {
      {"no pixels", Image{}},
      {"a byte short", wrongSize},
      {"premultiplied", premultiplied},
      {"negative size", negative},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> out;
    EXPECT_FALSE(flashplay::EncodePng(c.image, &out)) << c.name;
    EXPECT_FALSE(flashplay::CompressPngImage(c.image, &out)) << c.name;
  }
}

// Threads encoding at once get what one thread gets: nothing is shared between calls.
TEST(Png, ThreadsEncodeAtOnce) {
  constexpr int kThreads = 8;
  std::vector<Image> images;
  std::vector<std::vector<std::uint8_t>> expected(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    // Heights differ with i, so no two pictures are alike and a result that ended up with the
    // wrong thread would be noticed.
    images.push_back(i % 2 ? Bands(480, 90 + i) : Shapes(480, 90 + i));
    // Encoded one after another before any thread starts. A fatal assertion returns from the test,
    // and doing so with unjoined threads would end the process.
    ASSERT_TRUE(flashplay::EncodePng(images[i], &expected[i])) << "image " << i;
  }
  // Sized in advance: each thread writes only element i of got and failures, so no lock is needed
  // and nothing is reallocated under another thread.
  std::vector<std::vector<std::uint8_t>> got(kThreads);
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // i is captured by value because the loop goes on changing it. The vectors are captured by
    // reference and outlive the threads, which are joined below.
    threads.emplace_back([&, i] {
      for (int round = 0; round < 5; ++round) {
        std::vector<std::uint8_t> file, stream;
        if (!flashplay::EncodePng(images[i], &file) || file != expected[i]) ++failures[i];
        if (!flashplay::CompressPngImage(images[i], &stream)) ++failures[i];
        // Overwritten each round, so the comparison after the join sees the last file.
        got[i] = std::move(file);
      }
    });
  }
  // The results may be read only after every thread has finished.
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(failures[i], 0) << "image " << i;
    EXPECT_EQ(got[i], expected[i]) << "image " << i;
  }
}

// --- PNG files -----------------------------------------------------------------------------

std::wstring TempFolder() {
  wchar_t dir[MAX_PATH];
  GetTempPathW(MAX_PATH, dir);
  // GetTempPathW leaves a backslash at the end, so the name follows directly. The process id keeps
  // test runs going on at the same time apart.
  return std::wstring(dir) + L"flashplay-png-" + std::to_wstring(GetCurrentProcessId());
}

TEST(PngFile, AWriteThatFailsLeavesNoFile) {
  const std::wstring folder = TempFolder();
  // A folder left by an earlier run with the same process id is accepted. GetLastError is reached
  // only if the creation failed.
  ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
  const std::wstring subfolder = folder + L"\\a folder.png";
  ASSERT_TRUE(CreateDirectoryW(subfolder.c_str(), nullptr) ||
              GetLastError() == ERROR_ALREADY_EXISTS);
  Image premultiplied = Shapes(16, 16);
  premultiplied.alpha = Image::Alpha::kPremultiplied;
  const struct {
    const char* name;
    std::wstring path;
    Image image;
    bool folderStays;  // the path is a folder that must still be there
  } cases[] = {
      {"a missing folder", folder + L"\\no such folder\\frame.png", Shapes(16, 16), false},
      {"a path that is a folder", subfolder, Shapes(16, 16), true},
      {"pixels it cannot encode", folder + L"\\premultiplied.png", premultiplied, false},
      {"no pixels", folder + L"\\empty.png", Image{}, false},
  };
  for (const auto& c : cases) {
    const common::Status written = flashplay::WritePng(c.path, c.image);
    EXPECT_FALSE(written.ok()) << c.name;
    // A failure has to explain itself, not just report that it happened.
    EXPECT_FALSE(written.message.empty()) << c.name;
    const DWORD attributes = GetFileAttributesW(c.path.c_str());
    // The folder blocks the write because it already has that name. Removing the remains of a
    // failed write must not take it away.
    if (c.folderStays) {
      EXPECT_TRUE(attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
          << c.name;
    } else {
      // Invalid attributes mean that nothing exists at the path, so a partly written or empty file
      // would fail here.
      EXPECT_EQ(attributes, INVALID_FILE_ATTRIBUTES) << c.name << ": a file was left";
    }
  }
  // And one that works, in the same folder, reads back.
  const std::wstring good = folder + L"\\good.png";
  const Image shapes = Shapes(40, 30);
  const common::Status written = flashplay::WritePng(good, shapes);
  ASSERT_TRUE(written.ok()) << written.message;
  int w = 0, h = 0, channels = 0;
  // Share mode 0 makes the open fail while another handle has the file open for reading or
  // writing, so this also shows that WritePng closed its own.
  HANDLE file = CreateFileW(good.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  std::vector<unsigned char> bytes(GetFileSize(file, nullptr));
  DWORD read = 0;
  ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr);
  CloseHandle(file);
  unsigned char* decoded =
      stbi_load_from_memory(bytes.data(), static_cast<int>(read), &w, &h, &channels, 4);
  ASSERT_NE(decoded, nullptr);
  EXPECT_TRUE(std::equal(shapes.rgba.begin(), shapes.rgba.end(), decoded));
  stbi_image_free(decoded);

  DeleteFileW(good.c_str());
  // RemoveDirectoryW removes only empty folders, so the file and the subfolder have to go before
  // the folder that holds them.
  RemoveDirectoryW(subfolder.c_str());
  RemoveDirectoryW(folder.c_str());
}

}  // namespace
