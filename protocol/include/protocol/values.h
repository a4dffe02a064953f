// The typed value codec of the channel: a message payload is a sequence of values, each
// carrying its kind, so that a reader asking for the wrong kind notices instead of
// reinterpreting bytes. Plain C++ over bytes, no Windows headers, so that it also builds
// natively (fuzzing, tools on the client side).
//
// Byte layout of one value. All integers are little-endian; there is no padding and no
// alignment, values follow each other directly.
//
//   tag   kind          body after the tag byte
//   0x01  int32         4 bytes, two's complement
//   0x02  uint32        4 bytes
//   0x03  long32        4 bytes, two's complement
//   0x04  ulong32       4 bytes
//   0x05  string        uint32 n, the length in UTF-16 code units (n <= kMaxStringUnits),
//                       then n code units of 2 bytes each, UTF-16LE, no terminator.
//                       n = 0 is the empty string, which is not the null string.
//   0x06  null string   nothing
//   0x07  size          int32 cx, then int32 cy
//
// Every other tag is unknown; 0x00 stays unused so that zero-filled memory never decodes.
// The four 32-bit integer kinds are distinct on purpose: the host reads int, unsigned int,
// long and unsigned long through different calls, and a mismatch must be visible.
//
// Reading: a value of another kind than the one asked for fails, leaves zero (a null
// string) and is consumed, so the reads after it stay aligned. A truncated value, a string
// length above the bound or an unknown tag is corruption: that read and every later one
// fail. A reader never looks past the end of its buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/limits.h"

namespace protocol {

enum class ValueTag : std::uint8_t {
  kInt32 = 0x01,
  kUInt32 = 0x02,
  kLong32 = 0x03,
  kULong32 = 0x04,
  kString = 0x05,
  kNullString = 0x06,
  kSize = 0x07,
};

struct Size32 {
  std::int32_t cx = 0;
  std::int32_t cy = 0;
  friend bool operator==(const Size32&, const Size32&) = default;
};

// Why a reader stopped; kNone while it can still read.
enum class ReadError : std::uint8_t { kNone, kTruncated, kUnknownTag, kLengthOutOfBounds };
const char* ReadErrorName(ReadError error) noexcept;

// A string value as it lies in the reader's buffer: valid while that buffer is.
class StringValue {
 public:
  StringValue() noexcept = default;

  bool isNull() const noexcept { return m_null; }
  std::size_t size() const noexcept { return m_bytes.size() / 2; }
  char16_t at(std::size_t index) const noexcept {
    return static_cast<char16_t>(m_bytes[2 * index] | (m_bytes[2 * index + 1] << 8));
  }
  // Decodes the code units into out[0..size()); Unit is any 16-bit code unit type
  // (char16_t here, wchar_t on Windows), which spares the caller a cast between them.
  template <typename Unit>
  void CopyTo(Unit* out) const noexcept {
    static_assert(sizeof(Unit) == 2);
    for (std::size_t i = 0; i < size(); ++i) out[i] = static_cast<Unit>(at(i));
  }
  std::u16string ToU16String() const;

 private:
  friend class Reader;
  explicit StringValue(std::span<const std::uint8_t> utf16le) noexcept
      : m_null(false), m_bytes(utf16le) {}

  bool m_null = true;
  std::span<const std::uint8_t> m_bytes;
};

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) noexcept : m_bytes(bytes) {}

  bool ReadInt32(std::int32_t& value) noexcept;
  bool ReadUInt32(std::uint32_t& value) noexcept;
  bool ReadLong32(std::int32_t& value) noexcept;
  bool ReadULong32(std::uint32_t& value) noexcept;
  // A null string is a successful read that leaves a null StringValue.
  bool ReadString(StringValue& value) noexcept;
  bool ReadSize(Size32& value) noexcept;

  // The tag of the next value without consuming it; false at the end or once stopped. For
  // readers that take whatever comes (the client's generic notification callback).
  bool PeekTag(ValueTag& tag) const noexcept {
    if (m_error != ReadError::kNone || m_offset >= m_bytes.size()) return false;
    tag = static_cast<ValueTag>(m_bytes[m_offset]);
    return true;
  }

  // True when every byte has been consumed and nothing was corrupt.
  bool AtEnd() const noexcept { return m_error == ReadError::kNone && m_offset == m_bytes.size(); }
  ReadError error() const noexcept { return m_error; }
  // Bytes consumed so far; where the corruption starts once error() is set.
  std::size_t offset() const noexcept { return m_offset; }

 private:
  // Consumes the next value whatever its kind and gives its tag and body; false at the end of
  // the buffer or on corruption (which also stops the reader).
  bool Next(ValueTag& tag, std::span<const std::uint8_t>& body) noexcept;
  bool ReadWord(ValueTag expected, std::uint32_t& value) noexcept;
  bool ReadSignedWord(ValueTag expected, std::int32_t& value) noexcept;
  bool Fail(ReadError error) noexcept;

  std::span<const std::uint8_t> m_bytes;
  std::size_t m_offset = 0;
  ReadError m_error = ReadError::kNone;
};

// Appends values to a byte vector. A write that would pass the byte limit, a string above the
// length bound or an allocation failure fails, appends nothing and stops the writer: every
// later write fails too, so a message is never sent with a value missing in the middle.
class Writer {
 public:
  explicit Writer(std::size_t byteLimit = kMaxFramePayload) noexcept : m_limit(byteLimit) {}

  bool WriteInt32(std::int32_t value) noexcept;
  bool WriteUInt32(std::uint32_t value) noexcept;
  bool WriteLong32(std::int32_t value) noexcept;
  bool WriteULong32(std::uint32_t value) noexcept;
  bool WriteString(std::u16string_view value) noexcept {
    return WriteString(value.data(), value.size());
  }
  // Unit is any 16-bit code unit type (wchar_t on Windows, char16_t elsewhere).
  template <typename Unit>
  bool WriteString(const Unit* units, std::size_t count) noexcept {
    static_assert(sizeof(Unit) == 2);
    std::uint8_t* out = BeginString(count);
    if (!out) return false;
    for (std::size_t i = 0; i < count; ++i) {
      const auto unit = static_cast<std::uint16_t>(units[i]);
      out[2 * i] = static_cast<std::uint8_t>(unit);
      out[2 * i + 1] = static_cast<std::uint8_t>(unit >> 8);
    }
    return true;
  }
  bool WriteNullString() noexcept;
  bool WriteSize(Size32 value) noexcept;

  bool failed() const noexcept { return m_failed; }
  const std::vector<std::uint8_t>& bytes() const noexcept { return m_bytes; }
  std::vector<std::uint8_t> Take() noexcept { return std::move(m_bytes); }

 private:
  // Appends the tag and room for `bodySize` bytes; returns where the body goes, or null.
  std::uint8_t* Append(ValueTag tag, std::size_t bodySize) noexcept;
  // Appends the tag and length of a string; returns where its code units go, or null.
  std::uint8_t* BeginString(std::size_t count) noexcept;
  bool WriteWord(ValueTag tag, std::uint32_t value) noexcept;

  std::vector<std::uint8_t> m_bytes;
  std::size_t m_limit;
  bool m_failed = false;
};

// Little-endian helpers shared with the frame layer.
inline std::uint32_t LoadU32(const std::uint8_t* p) noexcept {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
inline void StoreU32(std::uint8_t* p, std::uint32_t value) noexcept {
  p[0] = static_cast<std::uint8_t>(value);
  p[1] = static_cast<std::uint8_t>(value >> 8);
  p[2] = static_cast<std::uint8_t>(value >> 16);
  p[3] = static_cast<std::uint8_t>(value >> 24);
}

}  // namespace protocol
