// Frames as pictures: premultiplied BGRA from the service to straight alpha (RGBA for PNG,
// BGRA for the raw stream), PNG files, and a contact sheet of frames over a checkerboard.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/status.h"

namespace flashplay {

// RGBA, 8 bits a channel, rows top-down, `width * 4` bytes a row. The colour is straight
// (not multiplied by alpha) unless `alpha` says otherwise: frames, what sinks receive and
// what PNG files hold are straight; thumbnails are premultiplied, because averaging and
// compositing both want premultiplied colour and converting back and forth rounds each time.
struct Image {
  enum class Alpha { kStraight, kPremultiplied };
  int width = 0;
  int height = 0;
  Alpha alpha = Alpha::kStraight;
  std::vector<std::uint8_t> rgba;
};

// Premultiplied BGRA rows to straight RGBA: each colour min(255, (c * 255 + a / 2) / a), all
// four bytes 0 where alpha is 0. An opaque surface's alpha bytes are whatever the paint left
// there, so `opaque` forces 255 and keeps the colour as it is.
Image FromPremultipliedBgra(const std::uint8_t* pixels, int width, int height, std::size_t stride,
                            bool opaque);
// The same into an Image whose buffer is reused: a fresh 1080p frame costs more in page faults
// on its first touch than the conversion itself.
void FromPremultipliedBgra(const std::uint8_t* pixels, int width, int height, std::size_t stride,
                           bool opaque, Image* image);

// The same conversion to straight BGRA, in one pass, for the raw stream: `width * height`
// pixels written to `out`, rows `width * 4` bytes apart. `out` must not overlap the source.
void PremultipliedBgraToStraightBgra(const std::uint8_t* pixels, int width, int height,
                                     std::size_t stride, bool opaque, std::uint8_t* out);

// Exchanges red and blue of `pixels` pixels (RGBA to BGRA, and back). `bgra` may be `rgba`
// itself (in place); otherwise the two must not overlap.
void RgbaToBgra(const std::uint8_t* rgba, std::uint8_t* bgra, std::size_t pixels);

// Box-filtered copy that fits within maxWidth x maxHeight, keeping the aspect ratio, as a
// premultiplied Image: the averaging weighs colour by alpha, so that transparent pixels do
// not darken edges, and the result is rounded once.
Image Thumbnail(const Image& image, int maxWidth, int maxHeight);

// Frames (straight or premultiplied) in a grid over a grey checkerboard, so that
// transparency shows. Cells are the size of the largest frame; the sheet itself is opaque
// and straight.
Image ContactSheet(const std::vector<Image>& frames, int columns);

// Writes a straight Image as a PNG (RGBA, 8 bits per channel, EncodePng in png.h); when it
// cannot, no file is left at `path`.
common::Status WritePng(const std::wstring& path, const Image& image);

}  // namespace flashplay
