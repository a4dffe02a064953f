// PNG encoding of straight RGBA images on zlib: the one encoder of the PNG files, the contact
// sheet, the difference images and the animated PNG's frames. Every call keeps its state to
// itself (its own zlib stream and buffers), so any number of threads may encode different
// images at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "image/image.h"

namespace flashplay {

// The zlib stream of an image's filtered rows (a filter byte before each row, as PNG wants):
// what a PNG's IDAT chunks (and an animated PNG's fdAT chunks) carry. The image must be
// straight RGBA, 8 bits a channel, with `width * height * 4` bytes; false otherwise, or when
// zlib or memory fails. `out` is replaced; its capacity is reused, so a caller that keeps one
// vector per thread spares the allocations.
bool CompressPngImage(const Image& image, std::vector<std::uint8_t>* out);

// A whole PNG file (RGBA, 8 bits a channel) in memory, under the same conditions.
bool EncodePng(const Image& image, std::vector<std::uint8_t>* out);

namespace png_detail {

// The candidates the encoder's setting was chosen from (png.cpp says how they measured), for
// the benchmark that compares them and for the tests, which check that each one round-trips.
enum class Filter {
  kNone,
  kSub,
  kUp,
  kPaeth,
  kPerRow,  // per row, the filter whose bytes have the smallest sum of magnitudes
};
struct Settings {
  Filter filter;
  int level;            // zlib's, 1 to 9
  bool rle;             // Z_RLE rather than Z_DEFAULT_STRATEGY
  int memLevel;         // zlib's, 1 to 9: the size of its hash table and of its blocks
  bool storeNoisyRows;  // rows whose filtered bytes look random are stored, not compressed
};

bool CompressPngImage(const Image& image, const Settings& settings, std::vector<std::uint8_t>* out);

// zlib's checksum of a stream's bytes, with SSE2; `adler` is the sum so far (1 to start).
std::uint32_t Adler32(std::uint32_t adler, const std::uint8_t* bytes, std::size_t size);

}  // namespace png_detail

}  // namespace flashplay
