#include "protocol/frame.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <new>

#include "protocol/values.h"

namespace protocol {
namespace {

// Consumed bytes are dropped in bulk rather than after every frame, so a chunk holding many
// small frames is not moved once per frame.
constexpr std::size_t kCompactThreshold = 64 * 1024;

}  // namespace

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// a kind is added.
bool IsKnownFrameKind(std::uint32_t kind) noexcept {
  switch (static_cast<FrameKind>(kind)) {
    case FrameKind::kOpenView:
    case FrameKind::kCloseView:
    case FrameKind::kMessage:
    case FrameKind::kResize:
    case FrameKind::kNotification:
    case FrameKind::kCreateFailed:
    case FrameKind::kSurfaceResized:
    case FrameKind::kFramePainted:
    case FrameKind::kNotHandled:
    case FrameKind::kViewOpened:
    case FrameKind::kViewClosed:
    case FrameKind::kClosing:
    case FrameKind::kError: return true;
  }
  return false;
}

FrameDirection DirectionOf(FrameKind kind) noexcept {
  // Looks at one bit only, so it gives a direction for unknown kinds too; Next therefore calls
  // IsKnownFrameKind first.
  return (static_cast<std::uint32_t>(kind) & kToClientBit) ? FrameDirection::kToClient
                                                           : FrameDirection::kToService;
}

const char* FrameKindName(FrameKind kind) noexcept {
  switch (kind) {
    case FrameKind::kOpenView: return "open view";
    case FrameKind::kCloseView: return "close view";
    case FrameKind::kMessage: return "message";
    case FrameKind::kResize: return "resize";
    case FrameKind::kNotification: return "notification";
    case FrameKind::kCreateFailed: return "create failed";
    case FrameKind::kSurfaceResized: return "surface resized";
    case FrameKind::kFramePainted: return "frame painted";
    case FrameKind::kNotHandled: return "not handled";
    case FrameKind::kViewOpened: return "view opened";
    case FrameKind::kViewClosed: return "view closed";
    case FrameKind::kClosing: return "closing";
    case FrameKind::kError: return "error";
  }
  return "unknown";
}

bool IsFrameReadyNotification(std::span<const std::uint8_t> payload) noexcept {
  Reader reader(payload);
  std::uint32_t id = 0;
  return reader.ReadUInt32(id) && id == notification::kFrameReady;
}

// `out` must have room for kFrameHeaderSize bytes; nothing here checks it.
void EncodeFrameHeader(const FrameHeader& header, std::uint8_t* out) noexcept {
  StoreU32(out, header.length);
  StoreU32(out + 4, static_cast<std::uint32_t>(header.kind));
  StoreU32(out + 8, header.viewId);
}

// Validates nothing: `kind` may hold a value that names no enumerator until Next has checked it.
FrameHeader DecodeFrameHeader(const std::uint8_t* in) noexcept {
  return FrameHeader{LoadU32(in), static_cast<FrameKind>(LoadU32(in + 4)), LoadU32(in + 8)};
}

// `payload` must not point into `out`, since the resize can move the storage. With 5 bytes in
// `out` and a 3-byte payload, the header goes to offsets 5 to 16, the payload to 17 to 19.
bool AppendFrame(std::vector<std::uint8_t>& out, FrameKind kind, std::uint32_t viewId,
                 std::span<const std::uint8_t> payload) noexcept {
  if (payload.size() > kMaxFramePayload) return false;
  const std::size_t start = out.size();
  try {
    out.resize(start + kFrameHeaderSize + payload.size());
  } catch (const std::bad_alloc&) {
    return false;
  }
  EncodeFrameHeader({static_cast<std::uint32_t>(payload.size()), kind, viewId}, &out[start]);
  std::copy(payload.begin(), payload.end(), out.begin() + start + kFrameHeaderSize);
  return true;
}

FrameParser::Parsed FrameParser::Fail(const char* format, ...) noexcept {
  va_list args;
  va_start(args, format);
  std::vsnprintf(m_error, sizeof m_error, format, args);
  va_end(args);
  if (m_error[0] == '\0') m_error[0] = '?';  // failed() must hold even for an empty reason
  m_buffer = {};
  m_start = 0;
  return Parsed::kError;
}

void FrameParser::Compact() noexcept {
  if (m_start == m_buffer.size()) {
    m_buffer.clear();
    // Erases only when at least half the buffer is consumed, so a move never copies more bytes
    // than it drops. With m_start at 70000, a buffer of 100000 bytes is compacted and one of
    // 200000 is left alone.
    m_start = 0;
  } else if (m_start >= kCompactThreshold && m_start * 2 >= m_buffer.size()) {
    m_buffer.erase(m_buffer.begin(), m_buffer.begin() + static_cast<std::ptrdiff_t>(m_start));
    m_start = 0;
  }
}

bool FrameParser::Feed(std::span<const std::uint8_t> bytes) noexcept {
  if (failed()) return false;
  Compact();
  try {
    m_buffer.insert(m_buffer.end(), bytes.begin(), bytes.end());
  } catch (const std::bad_alloc&) {
    Fail("out of memory buffering %lu received bytes", static_cast<unsigned long>(bytes.size()));
    return false;
  }
  return true;
}

bool FrameParser::Feed(ByteBuffer&& bytes) noexcept {
  if (failed()) {
    bytes.clear();
    return false;
  }
  if (buffered() == 0) {
    // Everything before is consumed: the new bytes become the buffer as they are, and the
    // old one goes back to the caller, emptied, for its next read.
    m_buffer.swap(bytes);
    // The old offset belongs to the swapped-out buffer; keeping it would skip new bytes.
    m_start = 0;
    bytes.clear();
    return true;
  }
  // A partial frame is waiting, so the new bytes must be copied in behind it.
  const bool fed = Feed(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
  bytes.clear();
  return fed;
}

FrameParser::Parsed FrameParser::Next(Frame& frame) noexcept {
  if (failed()) return Parsed::kError;
  const std::size_t available = m_buffer.size() - m_start;
  if (available < kFrameHeaderSize) return Parsed::kNeedMore;

  const FrameHeader header = DecodeFrameHeader(&m_buffer[m_start]);
  const auto kind = static_cast<std::uint32_t>(header.kind);
  if (header.length > kMaxFramePayload)
    return Fail("frame length %lu exceeds the bound of %lu bytes",
                static_cast<unsigned long>(header.length),
                static_cast<unsigned long>(kMaxFramePayload));
  if (!IsKnownFrameKind(kind))
    return Fail("unknown frame kind 0x%08lx", static_cast<unsigned long>(kind));
  if (DirectionOf(header.kind) != m_accepted)
    return Fail("frame kind %s (0x%04lx) is not accepted in this direction",
                FrameKindName(header.kind), static_cast<unsigned long>(kind));

  if (available - kFrameHeaderSize < header.length) return Parsed::kNeedMore;
  const auto begin = m_buffer.begin() + static_cast<std::ptrdiff_t>(m_start + kFrameHeaderSize);
  try {
    frame.payload.assign(begin, begin + header.length);
  } catch (const std::bad_alloc&) {
    return Fail("out of memory for a frame of %lu bytes",
                static_cast<unsigned long>(header.length));
  }
  frame.kind = header.kind;
  frame.viewId = header.viewId;
  m_start += kFrameHeaderSize + header.length;
  return Parsed::kFrame;
}

}  // namespace protocol
