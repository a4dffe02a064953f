// Bounds shared by the value codec and the frame layer. A peer that declares more is corrupt
// or hostile, so these are checked before anything is allocated or read. And what one read of
// the pipe asks for, at either end.
#pragma once

#include <cstddef>

namespace protocol {

// Longest string value, in UTF-16 code units (2 MiB of text): far above any URL, script call
// or variable the host exchanges, far below what would let one value exhaust memory.
inline constexpr std::size_t kMaxStringUnits = std::size_t{1} << 20;

// Longest frame payload in bytes. Pixels never travel through the channel, so a frame holds
// at most a few strings; 16 MiB leaves room for several maximal strings.
inline constexpr std::size_t kMaxFramePayload = std::size_t{16} << 20;

// What one read asks the pipe for, at either end: a burst of small frames comes in one read,
// and the service's bound on what it holds received is the largest frame and one read.
inline constexpr std::size_t kReadBytes = std::size_t{64} << 10;

}  // namespace protocol
