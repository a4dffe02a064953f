// Frames as pictures: premultiplied BGRA from the service to straight-alpha RGBA for PNG,
// PNG files, and a contact sheet of frames over a checkerboard.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace flashplay {

struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // straight alpha, rows top-down
};

// Premultiplied BGRA rows to straight RGBA. An opaque surface's alpha bytes are whatever the
// paint left there, so `opaque` forces 255.
Image FromPremultipliedBgra(const std::uint8_t* pixels, int width, int height, std::size_t stride,
                            bool opaque);

// Box-filtered copy that fits within maxWidth x maxHeight, keeping the aspect ratio; the
// averaging is done on premultiplied values so that transparent pixels do not darken edges.
Image Thumbnail(const Image& image, int maxWidth, int maxHeight);

// Frames in a grid over a grey checkerboard, so that transparency shows. Cells are the size
// of the largest frame; the sheet itself is opaque.
Image ContactSheet(const std::vector<Image>& frames, int columns);

// Writes a PNG (RGBA, 8 bits per channel); false with a reason when it cannot.
bool WritePng(const std::wstring& path, const Image& image, std::wstring* error);

}  // namespace flashplay
