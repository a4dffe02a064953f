// The layout of a view's shared surface section and the two exchanges that keep the client
// from ever seeing a torn frame: the triple buffer (the newest picture wins) and the ring
// (every repaint waits for the client, in bounded memory). Plain C++ over bytes: the service
// writes it, the client SDK reads it, and both must agree on every offset here.
//
// The section, created by the service per view and per surface size:
//
//   offset  size  field
//   0       4     magic        kSurfaceMagic
//   4       4     version      kSurfaceVersion
//   8       4     width        pixels, > 0
//   12      4     height       rows, > 0
//   16      4     stride       bytes per row, width * 4 (rows are packed, top-down)
//   20      4     buffer count kSurfaceBuffers for the triple buffer, RingBufferCount() for a ring
//   24      4     exchange     the shared word of the triple buffer (below); the client writes it
//   28      4     mode         SurfaceMode
//   32      4*16  frame        per buffer: the pixel frame number it holds (0: never written)
//   96      4     published    ring: frames published into the ring so far (the service's)
//   100     4*16  queue        ring: queue[s % count] is the buffer of published frame s (from 0)
//   192     4     released     ring: frames the client has given back (the client writes it)
//   196     ...   reserved up to kSurfaceHeaderBytes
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
//
// Ring: count buffers (3 to 16). The writer always owns one, its back buffer; every other one
// is either free or in the ring: published and not yet given back. Frames are published and
// given back in order, so two counters say which: frames s with released <= s < published
// are the client's, in queue[s % count], the oldest first.
//   start    published = released = 0, writer owns buffer 0, every other buffer is free
//   publish  writer fills its back buffer completely, stores its frame number and
//            queue[published % count], then atomically increments published, and takes a
//            free buffer as its next back buffer; with no free buffer (the ring is full) it
//            publishes nothing and keeps painting its back buffer: the repaint is skipped
//   take     the reader takes the frames from released on, in order: frame s (s < published)
//            is in buffer queue[s % count]; what it took stays its own until it gives it back
//   give back  the reader atomically stores released = n: every frame before n is the
//            writer's again
// The writer keeps its own copy of published, released and the queue and reads only
// released from the section, checked against what it published (a count that goes back or
// past published is ignored), so a client that writes garbage or never gives a buffer back
// costs only its own frames: they are skipped.
//
// In both, the writer writes only its own buffer and the reader only the words said above,
// so a buffer the reader owns is one whole repaint: no copy, no retry. The writer brings a
// buffer up to date by copying the union of every rectangle painted since it last wrote that
// buffer, from the bitmap and from the buffer it published last, which the reader may hold
// by then: a reader must never write into a buffer (the SDK maps the pixels read-only).
#pragma once

#include <cstddef>
#include <cstdint>

namespace protocol {

inline constexpr std::uint32_t kSurfaceMagic = 0x46535643;  // "CVSF"
inline constexpr std::uint32_t kSurfaceVersion = 2;
inline constexpr std::uint32_t kSurfaceBuffers = 3;  // the triple buffer's
// A ring holds this many buffers, or as many as fit in kRingMaxBytes, but never fewer than the
// triple buffer: 16 at 1920x1080 (127 MiB), 8 at 3840x2160 (253 MiB), 4 at 4096x4096 (256 MiB).
// Two are the writer's and the one the client shows; the rest absorb a burst of repaints or a
// client that is late (14 at 120 repaints a second: over 100 ms).
inline constexpr std::uint32_t kRingMaxBuffers = 16;
inline constexpr std::uint64_t kRingMaxBytes = std::uint64_t{256} << 20;
inline constexpr std::uint32_t kMaxSurfaceBuffers = kRingMaxBuffers;
inline constexpr std::size_t kSurfaceHeaderBytes = 4096;
inline constexpr std::uint32_t kExchangeIndexMask = 0x3;
inline constexpr std::uint32_t kExchangeFresh = 0x4;
inline constexpr std::uint32_t kWriterStartBuffer = 0;
inline constexpr std::uint32_t kExchangeStart = 1;
inline constexpr std::uint32_t kReaderStartBuffer = 2;

enum class SurfaceMode : std::uint32_t {
  kTripleBuffer = 0,  // the newest picture wins
  kRing = 1,          // every repaint waits for the client, while the ring has room
};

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
  std::uint32_t mode;      // SurfaceMode
  std::uint32_t frame[kMaxSurfaceBuffers];
  std::uint32_t published;  // accessed only with interlocked operations
  std::uint32_t queue[kMaxSurfaceBuffers];
  std::uint32_t reserved[7];
  // On a cache line of its own: the only word of the ring the client writes.
  std::uint32_t released;  // accessed only with interlocked operations
};
static_assert(offsetof(SurfaceHeader, frame) == 32);
static_assert(offsetof(SurfaceHeader, published) == 96);
static_assert(offsetof(SurfaceHeader, queue) == 100);
static_assert(offsetof(SurfaceHeader, released) == 192);
static_assert(sizeof(SurfaceHeader) <= kSurfaceHeaderBytes);

// Bytes of one buffer, rounded up to whole pages so that each buffer starts page-aligned.
inline constexpr std::uint64_t SurfaceBufferBytes(std::int32_t width, std::int32_t height) {
  const std::uint64_t bytes = std::uint64_t(width) * std::uint64_t(height) * 4;
  return (bytes + 4095) / 4096 * 4096;
}

// The buffers of a ring at this size (for a size that can be shared at all).
inline constexpr std::uint32_t RingBufferCount(std::int32_t width, std::int32_t height) {
  const std::uint64_t buffer = SurfaceBufferBytes(width, height);
  if (buffer == 0) return kSurfaceBuffers;
  const std::uint64_t fit = kRingMaxBytes / buffer;
  return fit >= kRingMaxBuffers  ? kRingMaxBuffers
         : fit <= kSurfaceBuffers ? kSurfaceBuffers
                                  : static_cast<std::uint32_t>(fit);
}

inline constexpr std::uint32_t SurfaceBufferCount(SurfaceMode mode, std::int32_t width,
                                                  std::int32_t height) {
  return mode == SurfaceMode::kRing ? RingBufferCount(width, height) : kSurfaceBuffers;
}

// Whole section size, or 0 when the size is not allowed (non-positive, too large). A ring's
// section is allowed exactly when the triple buffer's is: it never holds fewer buffers, and
// more only within kRingMaxBytes.
inline constexpr std::uint64_t SurfaceSectionBytes(std::int32_t width, std::int32_t height,
                                                   SurfaceMode mode = SurfaceMode::kTripleBuffer) {
  if (width <= 0 || height <= 0 || width > kMaxSurfaceSide || height > kMaxSurfaceSide) return 0;
  const std::uint64_t buffer = SurfaceBufferBytes(width, height);
  if (kSurfaceHeaderBytes + kSurfaceBuffers * buffer > kMaxSurfaceSectionBytes) return 0;
  return kSurfaceHeaderBytes + SurfaceBufferCount(mode, width, height) * buffer;
}

inline constexpr std::uint64_t SurfaceBufferOffset(std::int32_t width, std::int32_t height,
                                                   std::uint32_t index) {
  return kSurfaceHeaderBytes + index * SurfaceBufferBytes(width, height);
}

}  // namespace protocol
