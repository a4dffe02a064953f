// The layout of a view's shared surface section and the triple-buffer exchange that keeps the
// client from ever seeing a torn frame. Plain C++ over bytes: the service writes it, the
// client SDK reads it, and both must agree on every offset here.
//
// The section, created by the service per view and per surface size:
//
//   offset  size  field
//   0       4     magic        kSurfaceMagic
//   4       4     version      kSurfaceVersion
//   8       4     width        pixels, > 0
//   12      4     height       rows, > 0
//   16      4     stride       bytes per row, width * 4 (rows are packed, top-down)
//   20      4     buffer count kSurfaceBuffers
//   24      4     exchange     the shared word of the triple buffer (below)
//   28      4     reserved     0
//   32      4*3   frame        per buffer: the pixel frame number it holds (0: never written)
//   44      ...   reserved up to kSurfaceHeaderBytes
//   H + i*B       buffer i     height * stride bytes of premultiplied BGRA, H =
//                              kSurfaceHeaderBytes, B = SurfaceBufferBytes(...) (page-rounded)
//
// Triple buffer: three buffers; at any time the writer (service) owns one, the reader (client)
// owns one, and the exchange word names the third, the latest complete frame. Exchange word:
// bits 0-1 the index of that buffer, bit 2 set when it holds a frame the reader has not taken.
//   start    writer owns 0, exchange = 1 (not fresh), reader owns 2
//   publish  writer fills its buffer completely, stores its frame number, then atomically
//            exchanges (its index | fresh) into the word and owns the index it got back
//   acquire  when the fresh bit is set the reader atomically exchanges its own index (fresh
//            clear) into the word and owns the index it got back
// The writer writes only its own buffer and the reader only the exchange word, so a buffer the
// reader owns is one whole repaint: no copy, no retry. The writer brings a buffer up to date by
// copying the union of every rectangle painted since it last wrote that buffer, from the
// bitmap and from the buffer it published last, which the reader may hold by then: a reader
// must never write into a buffer (the SDK maps the pixels read-only).
#pragma once

#include <cstddef>
#include <cstdint>

namespace corvane::codec {

inline constexpr std::uint32_t kSurfaceMagic = 0x46535643;  // "CVSF"
inline constexpr std::uint32_t kSurfaceVersion = 1;
inline constexpr std::uint32_t kSurfaceBuffers = 3;
inline constexpr std::size_t kSurfaceHeaderBytes = 4096;
inline constexpr std::uint32_t kExchangeIndexMask = 0x3;
inline constexpr std::uint32_t kExchangeFresh = 0x4;
inline constexpr std::uint32_t kWriterStartBuffer = 0;
inline constexpr std::uint32_t kExchangeStart = 1;
inline constexpr std::uint32_t kReaderStartBuffer = 2;

// Largest side and largest section: a 32-bit process must be able to map the section next to
// everything else it holds.
inline constexpr std::int32_t kMaxSurfaceSide = 16384;
inline constexpr std::uint64_t kMaxSurfaceSectionBytes = std::uint64_t{512} << 20;

struct SurfaceHeader {
  std::uint32_t magic;
  std::uint32_t version;
  std::int32_t width;
  std::int32_t height;
  std::uint32_t stride;
  std::uint32_t bufferCount;
  std::uint32_t exchange;  // accessed only with interlocked operations
  std::uint32_t reserved;
  std::uint32_t frame[kSurfaceBuffers];
};
static_assert(sizeof(SurfaceHeader) == 44);

// Bytes of one buffer, rounded up to whole pages so that each buffer starts page-aligned.
inline constexpr std::uint64_t SurfaceBufferBytes(std::int32_t width, std::int32_t height) {
  const std::uint64_t bytes = std::uint64_t(width) * std::uint64_t(height) * 4;
  return (bytes + 4095) / 4096 * 4096;
}

// Whole section size, or 0 when the size is not allowed (non-positive, too large).
inline constexpr std::uint64_t SurfaceSectionBytes(std::int32_t width, std::int32_t height) {
  if (width <= 0 || height <= 0 || width > kMaxSurfaceSide || height > kMaxSurfaceSide) return 0;
  const std::uint64_t total =
      kSurfaceHeaderBytes + kSurfaceBuffers * SurfaceBufferBytes(width, height);
  return total <= kMaxSurfaceSectionBytes ? total : 0;
}

inline constexpr std::uint64_t SurfaceBufferOffset(std::int32_t width, std::int32_t height,
                                                   std::uint32_t index) {
  return kSurfaceHeaderBytes + index * SurfaceBufferBytes(width, height);
}

}  // namespace corvane::codec
