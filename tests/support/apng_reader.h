// Reads an animated PNG back for the tests and the benchmarks: every chunk checked (CRC, order,
// sequence numbers) and every frame decoded to RGBA. Independent of the writer: a CRC of its own
// and stb_image's inflate rather than zlib's.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <stb/stb_image.h>

namespace flashplay_test {

struct ApngFrame {
  std::uint32_t sequence = 0;  // of its fcTL
  std::uint32_t width = 0, height = 0, x = 0, y = 0;
  std::uint16_t delayNum = 0, delayDen = 0;
  std::uint8_t dispose = 0, blend = 0;
  std::vector<std::uint8_t> rgba;
  std::vector<int> filters;  // each row's filter type
};

struct Apng {
  int width = 0, height = 0;
  std::uint32_t frameCount = 0, plays = 0;  // as acTL says
  bool firstIsDefault = false;              // the IDAT image is frame 0
  std::vector<ApngFrame> frames;
};

namespace apng_detail {

inline std::uint32_t Crc(const std::uint8_t* data, std::size_t size) {
  static std::uint32_t table[256];
  if (!table[1]) {
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      table[n] = c;
    }
  }
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < size; ++i) c = table[(c ^ data[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

inline std::uint32_t U32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
inline std::uint16_t U16(const std::uint8_t* p) { return std::uint16_t(p[0] << 8 | p[1]); }

inline int Paeth(int a, int b, int c) {
  int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// Inflates and unfilters one frame's data (RGBA, 8 bits).
inline bool DecodeFrame(const std::vector<std::uint8_t>& zdata, ApngFrame* frame,
                        std::string* error) {
  int size = 0;
  char* raw = stbi_zlib_decode_malloc(reinterpret_cast<const char*>(zdata.data()),
                                      static_cast<int>(zdata.size()), &size);
  if (!raw) {
    *error = "frame data does not inflate";
    return false;
  }
  const std::size_t stride = std::size_t(frame->width) * 4;
  if (std::size_t(size) != (stride + 1) * frame->height) {
    std::free(raw);
    *error = "frame data is " + std::to_string(size) + " bytes, not " +
             std::to_string((stride + 1) * frame->height);
    return false;
  }
  const auto* in = reinterpret_cast<const std::uint8_t*>(raw);
  frame->rgba.assign(stride * frame->height, 0);
  // One filter per row, so the choice is made once a row rather than once a byte: a benchmark
  // reads hundreds of 1080p frames back with this.
  for (std::uint32_t y = 0; y < frame->height; ++y) {
    const int filter = in[y * (stride + 1)];
    const std::uint8_t* src = in + y * (stride + 1) + 1;
    std::uint8_t* row = frame->rgba.data() + y * stride;
    const std::uint8_t* up = y ? row - stride : nullptr;
    frame->filters.push_back(filter);
    const auto left = [&](std::size_t i) -> int { return i >= 4 ? row[i - 4] : 0; };
    const auto above = [&](std::size_t i) -> int { return up ? up[i] : 0; };
    const auto corner = [&](std::size_t i) -> int { return up && i >= 4 ? up[i - 4] : 0; };
    switch (filter) {
      case 0: std::memcpy(row, src, stride); break;
      case 1:
        for (std::size_t i = 0; i < stride; ++i) row[i] = std::uint8_t(src[i] + left(i));
        break;
      case 2:
        for (std::size_t i = 0; i < stride; ++i) row[i] = std::uint8_t(src[i] + above(i));
        break;
      case 3:
        for (std::size_t i = 0; i < stride; ++i)
          row[i] = std::uint8_t(src[i] + (left(i) + above(i)) / 2);
        break;
      case 4:
        for (std::size_t i = 0; i < stride; ++i)
          row[i] = std::uint8_t(src[i] + Paeth(left(i), above(i), corner(i)));
        break;
      default:
        std::free(raw);
        *error = "row " + std::to_string(y) + " has filter " + std::to_string(filter);
        return false;
    }
  }
  std::free(raw);
  return true;
}

}  // namespace apng_detail

// False with what is wrong with the file. Hands every frame to `take` as it is decoded and
// keeps none in `out->frames`, so that a long capture is read in the memory of one frame.
template <typename Take>
bool ReadApngFrames(const std::string& file, Apng* out, Take&& take, std::string* error) {
  using namespace apng_detail;
  *out = {};
  std::size_t decoded = 0;
  error->clear();
  const auto* p = reinterpret_cast<const std::uint8_t*>(file.data());
  const std::size_t n = file.size();
  static const std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (n < 8 || std::memcmp(p, kSignature, 8) != 0) {
    *error = "no PNG signature";
    return false;
  }
  std::size_t at = 8;
  std::uint32_t nextSequence = 0;
  bool haveHeader = false, haveControl = false, ended = false, idatDone = false;
  std::string previous;
  std::vector<std::uint8_t> zdata;  // of the frame being read
  ApngFrame current;
  bool inFrame = false;
  auto finishFrame = [&]() -> bool {
    if (!inFrame) return true;
    if (zdata.empty()) {
      *error = "frame " + std::to_string(decoded) + " has no data";
      return false;
    }
    if (!DecodeFrame(zdata, &current, error)) return false;
    take(current);
    ++decoded;
    current = {};
    zdata.clear();
    inFrame = false;
    return true;
  };
  while (at < n) {
    if (ended) {
      *error = "bytes after IEND";
      return false;
    }
    if (n - at < 12) {
      *error = "a truncated chunk at " + std::to_string(at);
      return false;
    }
    std::uint32_t length = U32(p + at);
    if (length > n - at - 12) {
      *error = "a chunk longer than the file at " + std::to_string(at);
      return false;
    }
    std::string type(reinterpret_cast<const char*>(p + at + 4), 4);
    const std::uint8_t* data = p + at + 8;
    if (Crc(p + at + 4, length + 4) != U32(data + length)) {
      *error = "bad CRC in " + type + " at " + std::to_string(at);
      return false;
    }
    at += 12 + length;
    if (!haveHeader && type != "IHDR") {
      *error = "the first chunk is " + type;
      return false;
    }
    if (idatDone == false && previous == "IDAT" && type != "IDAT") idatDone = true;
    if (type == "IHDR") {
      if (haveHeader || length != 13) {
        *error = "a bad IHDR";
        return false;
      }
      haveHeader = true;
      out->width = static_cast<int>(U32(data));
      out->height = static_cast<int>(U32(data + 4));
      if (data[8] != 8 || data[9] != 6 || data[10] || data[11] || data[12]) {
        *error = "not 8-bit RGBA without interlacing";
        return false;
      }
    } else if (type == "acTL") {
      if (haveControl || length != 8 || decoded != 0 || inFrame) {
        *error = "a misplaced acTL";
        return false;
      }
      haveControl = true;
      out->frameCount = U32(data);
      out->plays = U32(data + 4);
    } else if (type == "fcTL") {
      if (!haveControl || length != 26 || !finishFrame()) {
        if (error->empty()) *error = "a misplaced fcTL";
        return false;
      }
      current.sequence = U32(data);
      if (current.sequence != nextSequence++) {
        *error = "fcTL sequence " + std::to_string(current.sequence);
        return false;
      }
      current.width = U32(data + 4);
      current.height = U32(data + 8);
      current.x = U32(data + 12);
      current.y = U32(data + 16);
      current.delayNum = U16(data + 20);
      current.delayDen = U16(data + 22);
      current.dispose = data[24];
      current.blend = data[25];
      if (current.width == 0 || current.height == 0 ||
          current.x + current.width > std::uint32_t(out->width) ||
          current.y + current.height > std::uint32_t(out->height)) {
        *error = "a frame outside the image";
        return false;
      }
      inFrame = true;
    } else if (type == "IDAT") {
      if (idatDone || (previous != "IDAT" && decoded != 0)) {
        *error = "IDAT chunks apart";
        return false;
      }
      if (previous != "IDAT") out->firstIsDefault = inFrame;
      // Without an fcTL before it the default image is not part of the animation.
      if (inFrame) zdata.insert(zdata.end(), data, data + length);
    } else if (type == "fdAT") {
      // Frame 0's data is the IDAT when it is the default image.
      if (!inFrame || length < 4 || (decoded == 0 && out->firstIsDefault)) {
        *error = "an fdAT outside a frame";
        return false;
      }
      if (U32(data) != nextSequence++) {
        *error = "fdAT sequence " + std::to_string(U32(data));
        return false;
      }
      zdata.insert(zdata.end(), data + 4, data + length);
    } else if (type == "IEND") {
      if (!finishFrame()) return false;
      ended = true;
    } else if (!(type[0] & 0x20)) {
      *error = "an unknown critical chunk " + type;
      return false;
    }
    previous = type;
  }
  if (!ended) {
    *error = "no IEND";
    return false;
  }
  if (!haveControl) {
    *error = "no acTL: not animated";
    return false;
  }
  return true;
}

// False with what is wrong with the file; every frame decoded into `out->frames`.
inline bool ReadApng(const std::string& file, Apng* out, std::string* error) {
  std::vector<ApngFrame> frames;
  const bool read = ReadApngFrames(
      file, out, [&](ApngFrame& frame) { frames.push_back(std::move(frame)); }, error);
  out->frames = std::move(frames);
  return read;
}

}  // namespace flashplay_test
