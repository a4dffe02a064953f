// Copies and fills of pixel blocks with SSE2, for the paths that move whole surfaces every
// frame. Under Wine the C runtime's memcpy and memset reach about a half and a quarter of what
// these loops do. Blocks of kStreamingBytes and more are written with non-temporal stores: a
// block that large would only push everything else out of the cache on its way through. Smaller
// blocks use ordinary stores, so that they stay in the cache for whoever reads them next.
//
// Non-temporal stores are weakly ordered. Every function here that made them ends with an
// sfence, so once it returns its stores are ordered before any later store of the thread (the
// interlocked exchange that publishes a buffer, for one). No store, of either kind, touches a
// byte outside [to, to + bytes): the head and tail of a block are written exactly, never by an
// overlapping wide store that would land on bytes a non-temporal store also wrote.
#pragma once

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace common {

// From this many bytes (one call, all rows of a block together) kAuto's stores bypass the
// cache. The host's clears use it: a 1280x720 surface (3.6 MB) is read back by the alpha pass
// right after its clear and still fits the cache with its neighbours, so it stays cached; a
// 1920x1080 one (8.3 MB) is faster streamed. Callers that know better choose the stores.
inline constexpr std::size_t kStreamingBytes = std::size_t{1} << 22;

namespace simd_detail {

// Fewer than 16 bytes, exactly, largest pieces first.
inline void CopySmall(std::uint8_t* to, const std::uint8_t* from, std::size_t bytes) noexcept {
  if (bytes & 8) {
    std::memcpy(to, from, 8);
    to += 8;
    from += 8;
  }
  if (bytes & 4) {
    std::memcpy(to, from, 4);
    to += 4;
    from += 4;
  }
  if (bytes & 2) {
    std::memcpy(to, from, 2);
    to += 2;
    from += 2;
  }
  if (bytes & 1) *to = *from;
}

inline void FillSmall(std::uint8_t* to, std::uint64_t pattern, std::size_t bytes) noexcept {
  if (bytes & 8) {
    std::memcpy(to, &pattern, 8);
    to += 8;
  }
  if (bytes & 4) {
    std::memcpy(to, &pattern, 4);
    to += 4;
  }
  if (bytes & 2) {
    std::memcpy(to, &pattern, 2);
    to += 2;
  }
  if (bytes & 1) *to = static_cast<std::uint8_t>(pattern);
}

template <bool kStream>
inline void Store(std::uint8_t* to, __m128i v) noexcept {
  if constexpr (kStream) {
    _mm_stream_si128(reinterpret_cast<__m128i*>(to), v);
  } else {
    _mm_store_si128(reinterpret_cast<__m128i*>(to), v);
  }
}

inline __m128i Load(const std::uint8_t* from) noexcept {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
}

// Bytes up to the next 16-byte boundary of `to`, at most `bytes`.
inline std::size_t HeadBytes(const std::uint8_t* to, std::size_t bytes) noexcept {
  const std::size_t head = (16 - (reinterpret_cast<std::uintptr_t>(to) & 15)) & 15;
  return head < bytes ? head : bytes;
}

// The destination is aligned (aligned stores, and the only kind that streams); the source is
// read unaligned, so a block copied between two different offsets costs the same.
template <bool kStream>
inline void CopyBlock(std::uint8_t* to, const std::uint8_t* from, std::size_t bytes) noexcept {
  const std::size_t head = HeadBytes(to, bytes);
  CopySmall(to, from, head);
  to += head;
  from += head;
  bytes -= head;
  // Four independent loads in flight per step: the loop is bound by memory, not by issue.
  for (; bytes >= 64; bytes -= 64, to += 64, from += 64) {
    const __m128i a = Load(from), b = Load(from + 16), c = Load(from + 32), d = Load(from + 48);
    Store<kStream>(to, a);
    Store<kStream>(to + 16, b);
    Store<kStream>(to + 32, c);
    Store<kStream>(to + 48, d);
  }
  for (; bytes >= 16; bytes -= 16, to += 16, from += 16) Store<kStream>(to, Load(from));
  CopySmall(to, from, bytes);
}

template <bool kStream>
inline void FillBlock(std::uint8_t* to, std::uint8_t value, std::size_t bytes) noexcept {
  const std::uint64_t pattern = 0x0101010101010101ull * value;
  const __m128i v = _mm_set1_epi8(static_cast<char>(value));
  const std::size_t head = HeadBytes(to, bytes);
  FillSmall(to, pattern, head);
  to += head;
  bytes -= head;
  for (; bytes >= 64; bytes -= 64, to += 64) {
    Store<kStream>(to, v);
    Store<kStream>(to + 16, v);
    Store<kStream>(to + 32, v);
    Store<kStream>(to + 48, v);
  }
  for (; bytes >= 16; bytes -= 16, to += 16) Store<kStream>(to, v);
  FillSmall(to, pattern, bytes);
}

}  // namespace simd_detail

// The two kinds of store, chosen by the caller; kAuto chooses by the size of the whole block.
enum class Stores { kAuto, kCached, kStreaming };

inline bool Streams(Stores stores, std::size_t totalBytes) noexcept {
  return stores == Stores::kStreaming || (stores == Stores::kAuto && totalBytes >= kStreamingBytes);
}

// memcpy's contract: the blocks must not overlap.
inline void CopyBytes(void* to, const void* from, std::size_t bytes,
                      Stores stores = Stores::kAuto) noexcept {
  auto* t = static_cast<std::uint8_t*>(to);
  const auto* f = static_cast<const std::uint8_t*>(from);
  if (Streams(stores, bytes)) {
    simd_detail::CopyBlock<true>(t, f, bytes);
    _mm_sfence();
  } else {
    simd_detail::CopyBlock<false>(t, f, bytes);
  }
}

// memset's contract.
inline void FillBytes(void* to, std::uint8_t value, std::size_t bytes,
                      Stores stores = Stores::kAuto) noexcept {
  auto* t = static_cast<std::uint8_t*>(to);
  if (Streams(stores, bytes)) {
    simd_detail::FillBlock<true>(t, value, bytes);
    _mm_sfence();
  } else {
    simd_detail::FillBlock<false>(t, value, bytes);
  }
}

// `rows` rows of `rowBytes` bytes each, the source's rows `fromStride` bytes apart (negative
// for a bottom-up source), the destination's `toStride`. The kind of store is chosen once, for
// all rows together, and rows that follow each other without a gap on both sides are copied as
// one block, which saves the heads and tails of all but the first and last.
inline void CopyRows(void* to, std::ptrdiff_t toStride, const void* from, std::ptrdiff_t fromStride,
                     std::size_t rowBytes, std::size_t rows,
                     Stores stores = Stores::kAuto) noexcept {
  if (rowBytes == 0 || rows == 0) return;
  auto* t = static_cast<std::uint8_t*>(to);
  const auto* f = static_cast<const std::uint8_t*>(from);
  const bool stream = Streams(stores, rowBytes * rows);
  if (toStride == fromStride && toStride > 0 && static_cast<std::size_t>(toStride) == rowBytes) {
    rowBytes *= rows;
    rows = 1;
  }
  for (std::size_t y = 0; y < rows; ++y, t += toStride, f += fromStride) {
    if (stream) {
      simd_detail::CopyBlock<true>(t, f, rowBytes);
    } else {
      simd_detail::CopyBlock<false>(t, f, rowBytes);
    }
  }
  if (stream) _mm_sfence();
}

}  // namespace common
