// Frames as pictures: premultiplied BGRA from the service to straight-alpha RGBA for PNG,
// PNG files, and a contact sheet of frames over a checkerboard.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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

// Premultiplied BGRA rows to straight RGBA. An opaque surface's alpha bytes are whatever the
// paint left there, so `opaque` forces 255.
Image FromPremultipliedBgra(const std::uint8_t* pixels, int width, int height, std::size_t stride,
                            bool opaque);

// Box-filtered copy that fits within maxWidth x maxHeight, keeping the aspect ratio, as a
// premultiplied Image: the averaging weighs colour by alpha, so that transparent pixels do
// not darken edges, and the result is rounded once.
Image Thumbnail(const Image& image, int maxWidth, int maxHeight);

// Frames (straight or premultiplied) in a grid over a grey checkerboard, so that
// transparency shows. Cells are the size of the largest frame; the sheet itself is opaque
// and straight.
Image ContactSheet(const std::vector<Image>& frames, int columns);

// A straight Image as a PNG file in memory (RGBA, 8 bits per channel); safe to call from
// several threads at once.
bool EncodePng(const Image& image, std::vector<std::uint8_t>* out);

// Writes a straight Image as a PNG (RGBA, 8 bits per channel); false with a reason when it
// cannot, and then no file is left at `path`.
bool WritePng(const std::wstring& path, const Image& image, std::wstring* error);

}  // namespace flashplay
