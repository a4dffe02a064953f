// The frame layer of the channel: the byte stream between client and service is cut into
// frames, each a fixed header and a payload of values (values.h).
//
// Frame layout, all fields little-endian:
//
//   offset  size  field
//   0       4     length   payload bytes after the header (0 .. kMaxFramePayload)
//   4       4     kind     a FrameKind; the top bit set means service to client
//   8       4     view id  the client view (one host) the frame belongs to
//   12      n     payload
//
// Kinds and their payloads (docs/protocol.md has the whole protocol; service_frames.h has a
// struct for each payload the service itself writes or reads, with its encoder and decoder):
//
//   to the service
//   0x0001  open view        string channel name, int32 server id, optionally uint32 options
//                            (OpenViewOption bits; absent: 0)
//   0x0002  close view       empty
//   0x0003  message          uint32 message id, then the command's values in order
//   0x0004  resize           size (cx, cy)
//   to the client
//   0x8001  notification     the values an outbound message wrote, its id first
//   0x8002  create failed    empty
//   0x8003  surface resized  int32 width, int32 height, uint32 section handle (in the
//                            client's process, 0 for none or unchanged), uint32 section
//                            bytes, uint32 surface generation
//   0x8004  frame painted    uint32 generation, uint32 paint number, uint32 pixel frame
//                            number, int32 left, top, right, bottom, uint32 bitmap id (the
//                            host's bitmap the rectangle was painted in)
//   0x8005  not handled      uint32 message id the host did not handle
//   0x8006  view opened      empty
//   0x8007  view closed      empty
//   0x8008  closing          string why: the service ends the connection in order, every
//                            view destroyed; nothing follows but the pipe's end
//   0x80FF  error            uint32 ErrorCode (ids.h), string why the service refused a frame
//
// New kinds are added to FrameKind and to IsKnownFrameKind; a parser refuses a kind it does
// not know, and a kind sent in the wrong direction, because either means the peers disagree
// about the protocol and nothing after it can be trusted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "protocol/ids.h"
#include "protocol/limits.h"

namespace protocol {

inline constexpr std::size_t kFrameHeaderSize = 12;

// Bits of an open view frame's options. A bit the service does not know is refused.
// The view's surface is a ring that keeps every repaint for the client (surface_layout.h).
inline constexpr std::uint32_t kOpenKeepEveryRepaint = 0x1;
inline constexpr std::uint32_t kOpenKnownOptions = kOpenKeepEveryRepaint;
inline constexpr std::uint32_t kToClientBit = 0x8000;

enum class FrameKind : std::uint32_t {
  kOpenView = 0x0001,
  kCloseView = 0x0002,
  kMessage = 0x0003,
  kResize = 0x0004,
  kNotification = kToClientBit | 0x0001,
  kCreateFailed = kToClientBit | 0x0002,
  kSurfaceResized = kToClientBit | 0x0003,
  kFramePainted = kToClientBit | 0x0004,
  kNotHandled = kToClientBit | 0x0005,
  kViewOpened = kToClientBit | 0x0006,
  kViewClosed = kToClientBit | 0x0007,
  kClosing = kToClientBit | 0x0008,
  kError = kToClientBit | 0x00FF,
};

enum class FrameDirection : std::uint8_t { kToService, kToClient };

// Leaves elements uninitialised when a vector grows without values, so that making a buffer
// ready for a read costs no pass over memory the read overwrites anyway.
template <typename T>
struct UninitialisedAllocator : std::allocator<T> {
  UninitialisedAllocator() noexcept = default;
  template <typename U>
  UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
  template <typename U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// Bytes as they come off the pipe: read into, queued and parsed in place.
using ByteBuffer = std::vector<std::uint8_t, UninitialisedAllocator<std::uint8_t>>;

[[nodiscard]] bool IsKnownFrameKind(std::uint32_t kind) noexcept;
FrameDirection DirectionOf(FrameKind kind) noexcept;
const char* FrameKindName(FrameKind kind) noexcept;

// Whether a notification's payload is the frame-ready notification (ids.h): its first value is
// that id, as a uint32. A view without a shared surface drops it with the repaint's report.
[[nodiscard]] bool IsFrameReadyNotification(std::span<const std::uint8_t> payload) noexcept;

struct FrameHeader {
  std::uint32_t length = 0;
  FrameKind kind = FrameKind::kMessage;
  std::uint32_t viewId = 0;
};

void EncodeFrameHeader(const FrameHeader& header, std::uint8_t* out) noexcept;
FrameHeader DecodeFrameHeader(const std::uint8_t* in) noexcept;

// Appends one whole frame; false (and nothing appended) when the payload is above the bound
// or memory runs out.
[[nodiscard]] bool AppendFrame(std::vector<std::uint8_t>& out, FrameKind kind, std::uint32_t viewId,
                               std::span<const std::uint8_t> payload) noexcept;

struct Frame {
  FrameKind kind = FrameKind::kMessage;
  std::uint32_t viewId = 0;
  std::vector<std::uint8_t> payload;
};

// Cuts frames out of bytes as they arrive, in pieces of any size. A header is checked as soon
// as its 12 bytes are in, before its payload arrives, so a bad length is refused without
// buffering it. An error is final: the stream has lost its framing and no later byte can be
// placed, so the connection has to end.
class FrameParser {
 public:
  enum class Parsed : std::uint8_t { kFrame, kNeedMore, kError };

  // Frames of the other direction are errors: the service accepts only kToService kinds.
  explicit FrameParser(FrameDirection accepted) noexcept : m_accepted(accepted) {}

  // Adds received bytes; false once the parser is in error (the bytes are then dropped).
  [[nodiscard]] bool Feed(std::span<const std::uint8_t> bytes) noexcept;
  // The same for a buffer the caller is done with: when nothing is buffered the parser takes
  // it over instead of copying it. On return `bytes` is empty and holds storage (its own or
  // the parser's previous buffer) that the caller may reuse for its next read.
  [[nodiscard]] bool Feed(ByteBuffer&& bytes) noexcept;
  // Takes the next complete frame out of what was fed.
  [[nodiscard]] Parsed Next(Frame& frame) noexcept;

  bool failed() const noexcept { return m_error[0] != '\0'; }
  // Why the parser stopped, for the peer's error frame and the log; empty while it runs.
  const char* error() const noexcept { return m_error; }
  // Bytes fed but not yet handed out as frames.
  std::size_t buffered() const noexcept { return m_buffer.size() - m_start; }

 private:
  // printf-style, so that no allocation can fail while reporting a failure.
  [[gnu::format(printf, 2, 3)]] Parsed Fail(const char* format, ...) noexcept;

  FrameDirection m_accepted;
  // Makes room for more bytes, dropping the consumed ones first when that is worth a move.
  void Compact() noexcept;

  ByteBuffer m_buffer;
  std::size_t m_start = 0;  // first byte of m_buffer not yet handed out
  char m_error[128] = {};
};

}  // namespace protocol
