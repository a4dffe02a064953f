// Bounds shared by the value codec and the frame layer. A peer that declares more is corrupt
// or hostile, so these are checked before anything is allocated or read.
#pragma once

#include <cstddef>

namespace corvane::codec {

// Longest string value, in UTF-16 code units (2 MiB of text): far above any URL, script call
// or variable the host exchanges, far below what would let one value exhaust memory.
inline constexpr std::size_t kMaxStringUnits = std::size_t{1} << 20;

// Longest frame payload in bytes. Pixels never travel through the channel, so a frame holds
// at most a few strings; 16 MiB leaves room for several maximal strings.
inline constexpr std::size_t kMaxFramePayload = std::size_t{16} << 20;

}  // namespace corvane::codec
