#include "protocol/values.h"

#include <new>

namespace protocol {

const char* ReadErrorName(ReadError error) noexcept {
  switch (error) {
    case ReadError::kNone: return "none";
    case ReadError::kTruncated: return "truncated value";
    case ReadError::kUnknownTag: return "unknown value tag";
    case ReadError::kLengthOutOfBounds: return "string length out of bounds";
  }
  // Reached only for a number outside the enumerators, such as one cast from an integer.
  return "?";
}

// A null string and an empty one both give empty text; callers that must tell them apart ask
// isNull() first.
std::u16string StringValue::ToU16String() const {
  std::u16string text(size(), u'\0');
  CopyTo(text.data());
  return text;
}

// Leaves m_offset alone, so offset() still points at the tag of the corrupt value.
bool Reader::Fail(ReadError error) noexcept {
  m_error = error;
  return false;
}

bool Reader::Next(ValueTag& tag, std::span<const std::uint8_t>& body) noexcept {
  // Running out of values is not corruption: m_error stays kNone and AtEnd() holds. This check
  // also keeps the subtraction below from wrapping.
  if (m_error != ReadError::kNone || m_offset == m_bytes.size()) return false;
  const std::uint8_t* value = m_bytes.data() + m_offset;
  // Everything after the tag byte; each check below compares against it before reading.
  const std::size_t available = m_bytes.size() - m_offset - 1;
  std::size_t bodySize = 0;
  switch (static_cast<ValueTag>(value[0])) {
    case ValueTag::kInt32:
    case ValueTag::kUInt32:
    case ValueTag::kLong32:
    case ValueTag::kULong32: bodySize = 4; break;
    case ValueTag::kNullString: bodySize = 0; break;
    case ValueTag::kSize: bodySize = 8; break;
    case ValueTag::kString: {
      if (available < 4) return Fail(ReadError::kTruncated);
      const std::uint32_t units = LoadU32(value + 1);
      if (units > kMaxStringUnits) return Fail(ReadError::kLengthOutOfBounds);
      // The body includes the length word: "Hi" has 2 units, so bodySize is 8 and the offset moves
      // on by 9.
      bodySize = 4 + 2 * std::size_t{units};
      break;
    }
    default: return Fail(ReadError::kUnknownTag);
  }
  if (available < bodySize) return Fail(ReadError::kTruncated);
  tag = static_cast<ValueTag>(value[0]);
  body = m_bytes.subspan(m_offset + 1, bodySize);
  m_offset += 1 + bodySize;
  return true;
}

bool Reader::ReadWord(ValueTag expected, std::uint32_t& value) noexcept {
  value = 0;
  ValueTag tag{};
  std::span<const std::uint8_t> body;
  // Next has already moved past the value when the tags differ, which keeps later reads aligned. A
  // match guarantees a 4-byte body, since the callers pass only integer tags.
  if (!Next(tag, body) || tag != expected) return false;
  value = LoadU32(body.data());
  return true;
}

bool Reader::ReadSignedWord(ValueTag expected, std::int32_t& value) noexcept {
  std::uint32_t word = 0;
  const bool ok = ReadWord(expected, word);
  value = static_cast<std::int32_t>(word);
  return ok;
}

bool Reader::ReadInt32(std::int32_t& value) noexcept {
  return ReadSignedWord(ValueTag::kInt32, value);
}

bool Reader::ReadUInt32(std::uint32_t& value) noexcept {
  return ReadWord(ValueTag::kUInt32, value);
}

bool Reader::ReadLong32(std::int32_t& value) noexcept {
  return ReadSignedWord(ValueTag::kLong32, value);
}

bool Reader::ReadULong32(std::uint32_t& value) noexcept {
  return ReadWord(ValueTag::kULong32, value);
}

bool Reader::ReadString(StringValue& value) noexcept {
  value = StringValue();
  ValueTag tag{};
  std::span<const std::uint8_t> body;
  if (!Next(tag, body)) return false;
  if (tag == ValueTag::kNullString) return true;
  if (tag != ValueTag::kString) return false;
  // Skips the length word; the result points into the reader's buffer and copies nothing.
  value = StringValue(body.subspan(4));
  return true;
}

bool Reader::ReadSize(Size32& value) noexcept {
  value = Size32();
  ValueTag tag{};
  std::span<const std::uint8_t> body;
  if (!Next(tag, body) || tag != ValueTag::kSize) return false;
  value.cx = static_cast<std::int32_t>(LoadU32(body.data()));
  value.cy = static_cast<std::int32_t>(LoadU32(body.data() + 4));
  return true;
}

std::uint8_t* Writer::Append(ValueTag tag, std::size_t bodySize) noexcept {
  if (m_failed) return nullptr;
  const std::size_t used = m_bytes.size();
  // Subtracts from the limit instead of adding to the size, so a huge bodySize cannot wrap. With
  // limit 10 and 5 bytes used, a 4-byte body fits exactly: 10 - 4 - 1 = 5.
  if (bodySize >= m_limit || m_limit - bodySize - 1 < used) {
    m_failed = true;
    return nullptr;
  }
  try {
    m_bytes.resize(used + 1 + bodySize);
  } catch (const std::bad_alloc&) {
    m_failed = true;
    return nullptr;
  }
  m_bytes[used] = static_cast<std::uint8_t>(tag);
  // Valid only until the next append, which may reallocate the vector.
  return m_bytes.data() + used + 1;
}

std::uint8_t* Writer::BeginString(std::size_t count) noexcept {
  if (count > kMaxStringUnits) {
    m_failed = true;
    return nullptr;
  }
  std::uint8_t* body = Append(ValueTag::kString, 4 + 2 * count);
  if (!body) return nullptr;
  StoreU32(body, static_cast<std::uint32_t>(count));
  return body + 4;
}

bool Writer::WriteWord(ValueTag tag, std::uint32_t value) noexcept {
  std::uint8_t* body = Append(tag, 4);
  if (!body) return false;
  StoreU32(body, value);
  return true;
}

bool Writer::WriteInt32(std::int32_t value) noexcept {
  return WriteWord(ValueTag::kInt32, static_cast<std::uint32_t>(value));
}
bool Writer::WriteUInt32(std::uint32_t value) noexcept {
  return WriteWord(ValueTag::kUInt32, value);
}
bool Writer::WriteLong32(std::int32_t value) noexcept {
  return WriteWord(ValueTag::kLong32, static_cast<std::uint32_t>(value));
}
bool Writer::WriteULong32(std::uint32_t value) noexcept {
  return WriteWord(ValueTag::kULong32, value);
}

// With no body the pointer is one past the last byte: it is compared with null, never written
// through.
bool Writer::WriteNullString() noexcept { return Append(ValueTag::kNullString, 0) != nullptr; }

bool Writer::WriteSize(Size32 value) noexcept {
  // One reservation covers both halves, so a size is never written with cx alone.
  std::uint8_t* body = Append(ValueTag::kSize, 8);
  if (!body) return false;
  StoreU32(body, static_cast<std::uint32_t>(value.cx));
  StoreU32(body + 4, static_cast<std::uint32_t>(value.cy));
  return true;
}

}  // namespace protocol
