/*
 * Turns captured pixels into RGBA images, shrinks them, lays them out on a sheet and encodes PNGs.
 * Colour is straight after FromPremultipliedBgra but premultiplied after Thumbnail, and the
 * image's alpha field carries that difference to ContactSheet, which blends either kind onto an
 * opaque background. EncodePng and WritePng pass the bytes on without looking at that field. Both
 * use the same stb writer, one collecting into memory and the other into a file.
 */
#include "image.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#include <stb/stb_image_write.h>

namespace flashplay {

// The stride is in bytes and may exceed width * 4, while the result is tightly packed. With opaque
// set, the fourth input byte is ignored and the colours are copied unscaled, with red and blue
// swapped into RGBA order.
Image FromPremultipliedBgra(const std::uint8_t* pixels, int width, int height, std::size_t stride,
                            bool opaque) {
  Image image;
  if (!pixels || width <= 0 || height <= 0) return image;
  image.width = width;
  image.height = height;
  image.rgba.resize(static_cast<std::size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* in = pixels + y * stride;
    std::uint8_t* out = image.rgba.data() + static_cast<std::size_t>(y) * width * 4;
    for (int x = 0; x < width; ++x, in += 4, out += 4) {
      unsigned a = opaque ? 255 : in[3];
      if (a == 0) {
        out[0] = out[1] = out[2] = out[3] = 0;
        continue;
      }
      // Undo the premultiplication, rounding to nearest; colour above alpha (which only a
      // non-premultiplied paint can leave) saturates.
      auto straight = [a](unsigned c) {
        // With alpha 128, a stored 64 becomes (16320 + 64) / 128 = 128, while a stored 200 would
        // give 398 and is held at 255.
        return static_cast<std::uint8_t>(std::min(255u, (c * 255 + a / 2) / a));
      };
      out[0] = opaque ? in[2] : straight(in[2]);
      out[1] = opaque ? in[1] : straight(in[1]);
      out[2] = opaque ? in[0] : straight(in[0]);
      out[3] = static_cast<std::uint8_t>(a);
    }
  }
  return image;
}

// A box filter: each output pixel is the mean of the block of source pixels it covers. The 1.0 in
// the scale keeps small images from being enlarged; 400x200 into 100x100 scales by 0.25 to 100x50.
Image Thumbnail(const Image& image, int maxWidth, int maxHeight) {
  if (image.width <= 0 || image.height <= 0 || maxWidth <= 0 || maxHeight <= 0) return {};
  const bool straight = image.alpha == Image::Alpha::kStraight;
  double scale = std::min({1.0, static_cast<double>(maxWidth) / image.width,
                           static_cast<double>(maxHeight) / image.height});
  Image out;
  out.alpha = Image::Alpha::kPremultiplied;
  // A very flat or narrow image would otherwise lose a side: 1000x2 into 100x100 gives a height of
  // 0.2, which truncates to 0.
  out.width = std::max(1, static_cast<int>(image.width * scale));
  out.height = std::max(1, static_cast<int>(image.height * scale));
  out.rgba.resize(static_cast<std::size_t>(out.width) * out.height * 4);
  for (int y = 0; y < out.height; ++y) {
    // Blocks meet without gaps or overlap, though their sizes vary: 10 rows into 4 are split as
    // 0-1, 2-4, 5-6 and 7-9.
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
              image.rgba.data() + (static_cast<std::size_t>(sy) * image.width + sx) * 4;
          // Straight colour is weighted by its alpha, so the hidden colour of transparent pixels
          // does not bleed into the mean. An opaque red pixel averaged with a transparent one
          // gives red 128 and alpha 128, which is premultiplied already.
          double a = straight ? p[3] / 255.0 : 1.0;
          sum[0] += p[0] * a;
          sum[1] += p[1] * a;
          sum[2] += p[2] * a;
          sum[3] += p[3];
          ++count;
        }
      }
      std::uint8_t* q = out.rgba.data() + (static_cast<std::size_t>(y) * out.width + x) * 4;
      for (int c = 0; c < 4; ++c)
        q[c] = static_cast<std::uint8_t>(std::clamp(sum[c] / count + 0.5, 0.0, 255.0));
    }
  }
  return out;
}

// Frames fill the sheet row by row in cells as large as the widest and the tallest frame. A
// smaller frame sits at its cell's top left, and the rest of the cell stays grey.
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
  // Rounds up so that a partly filled last row counts: 7 frames in 3 columns need 3 rows.
  int rows = (count + cols - 1) / cols;
  // One gap before the first cell and one after each: three cells 100 wide make 4 + 3 * 104 = 316.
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
        // Counted from the frame's own corner, so the pattern starts alike in each cell.
        unsigned checker = ((x / kSquare + y / kSquare) % 2) ? 0xCC : 0xFF;
        // Only the premultiplied sum needs the clamp, as its colour may exceed its alpha; the
        // straight one is a weighted mean and cannot pass 255.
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

namespace {
// The stb callback returns nothing, so a short write is remembered here for WritePng to check once
// encoding ends.
struct PngFile {
  FILE* file;
  bool failed;
};
void AppendToFile(void* context, void* data, int size) {
  auto* png = static_cast<PngFile*>(context);
  if (std::fwrite(data, 1, static_cast<std::size_t>(size), png->file) !=
      static_cast<std::size_t>(size)) {
    png->failed = true;
  }
}
}  // namespace

namespace {
void AppendBytes(void* context, void* data, int size) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(context);
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  out->insert(out->end(), bytes, bytes + size);
}
}  // namespace

// Earlier contents of the vector are discarded, even when the image has no size and the result is
// false.
bool EncodePng(const Image& image, std::vector<std::uint8_t>* out) {
  out->clear();
  if (image.width <= 0 || image.height <= 0) return false;
  return stbi_write_png_to_func(&AppendBytes, out, image.width, image.height, 4,
                                image.rgba.data(), image.width * 4) != 0;
}

bool WritePng(const std::wstring& path, const Image& image, std::wstring* error) {
  // Checked before opening, because "wb" would already have emptied an existing file.
  if (image.width <= 0 || image.height <= 0) {
    if (error) *error = L"no pixels to write";
    return false;
  }
  // _wfopen: stb's own writer takes a narrow name, which would lose non-ASCII paths.
  FILE* file = _wfopen(path.c_str(), L"wb");
  if (!file) {
    if (error) *error = L"cannot create " + path;
    return false;
  }
  PngFile png{file, false};
  int ok = stbi_write_png_to_func(&AppendToFile, &png, image.width, image.height, 4,
                                  image.rgba.data(), image.width * 4);
  bool failed = !ok || png.failed;
  // fclose flushes buffered bytes, so a full disk may show only here. It also has to come before
  // DeleteFileW, while the file is no longer held open.
  if (std::fclose(file) != 0) failed = true;
  if (failed) {
    DeleteFileW(path.c_str());
    if (error) *error = L"cannot write " + path;
    return false;
  }
  return true;
}

}  // namespace flashplay
