// The value reader on any bytes, held to a model of the documented layout.
//
// Input: one byte n, then n operation bytes (each picks a Read* call or PeekTag), then one byte
// that picks a writer's byte limit, then the value bytes.
//
// - Taking whatever comes (PeekTag, then the matching Read*) reads values up to the end or to
//   the first corruption; written again with the Writer they are exactly the bytes they were
//   read from, and read back from the Writer's bytes they are equal.
// - The operations then read the same bytes in the order they name: a read of the value's own
//   kind gives that value, a read of another kind fails, leaves zero and still consumes it, and
//   at the corruption every read fails with the same error at the same offset.
// - A Writer with a byte limit takes exactly the values that fit and nothing after the first
//   that does not.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "protocol/values.h"
#include "fuzz_check.h"

namespace {

using namespace protocol;
using Bytes = std::span<const std::uint8_t>;

struct Value {
  ValueTag tag = ValueTag::kInt32;
  std::uint32_t word = 0;
  std::u16string text;
  Size32 size;
  std::size_t begin = 0, end = 0;  // where it lay in the input
};

bool SameValue(const Value& a, const Value& b) {
  return a.tag == b.tag && a.word == b.word && a.text == b.text && a.size == b.size;
}

// Reads the value at the reader's position with the call for its tag; false at the end or
// at corruption.
bool ReadAny(Reader& reader, Value& value) {
  ValueTag tag{};
  if (!reader.PeekTag(tag)) return false;
  value = Value{};
  value.tag = tag;
  value.begin = reader.offset();
  bool ok = false;
  std::int32_t signedWord = 0;
  StringValue text;
  switch (tag) {
    case ValueTag::kInt32:
      ok = reader.ReadInt32(signedWord);
      value.word = static_cast<std::uint32_t>(signedWord);
      break;
    case ValueTag::kUInt32: ok = reader.ReadUInt32(value.word); break;
    case ValueTag::kLong32:
      ok = reader.ReadLong32(signedWord);
      value.word = static_cast<std::uint32_t>(signedWord);
      break;
    case ValueTag::kULong32: ok = reader.ReadULong32(value.word); break;
    case ValueTag::kString:
    case ValueTag::kNullString:
      ok = reader.ReadString(text);
      FUZZ_CHECK(!ok || text.isNull() == (tag == ValueTag::kNullString));
      value.text = text.ToU16String();
      // The decoded units are the little-endian pairs after the length.
      for (std::size_t i = 0; ok && i < text.size(); ++i) FUZZ_CHECK(value.text[i] == text.at(i));
      break;
    case ValueTag::kSize: ok = reader.ReadSize(value.size); break;
    default:
      // An unknown tag stops the reader; PeekTag had still shown it.
      FUZZ_CHECK(!reader.ReadInt32(signedWord));
      FUZZ_CHECK(reader.error() == ReadError::kUnknownTag);
      return false;
  }
  if (!ok) {
    FUZZ_CHECK(reader.error() != ReadError::kNone);
    FUZZ_CHECK(reader.offset() == value.begin);
    return false;
  }
  value.end = reader.offset();
  return true;
}

bool Write(Writer& writer, const Value& v) {
  switch (v.tag) {
    case ValueTag::kInt32: return writer.WriteInt32(static_cast<std::int32_t>(v.word));
    case ValueTag::kUInt32: return writer.WriteUInt32(v.word);
    case ValueTag::kLong32: return writer.WriteLong32(static_cast<std::int32_t>(v.word));
    case ValueTag::kULong32: return writer.WriteULong32(v.word);
    case ValueTag::kString: return writer.WriteString(v.text);
    case ValueTag::kNullString: return writer.WriteNullString();
    case ValueTag::kSize: return writer.WriteSize(v.size);
  }
  FUZZ_CHECK(false);
  return false;
}

enum class Op : std::uint8_t { kInt32, kUInt32, kLong32, kULong32, kString, kSize, kPeek, kCount };

// Whether an operation reads a value of this tag successfully.
bool Accepts(Op op, ValueTag tag) {
  switch (op) {
    case Op::kInt32: return tag == ValueTag::kInt32;
    case Op::kUInt32: return tag == ValueTag::kUInt32;
    case Op::kLong32: return tag == ValueTag::kLong32;
    case Op::kULong32: return tag == ValueTag::kULong32;
    case Op::kString: return tag == ValueTag::kString || tag == ValueTag::kNullString;
    case Op::kSize: return tag == ValueTag::kSize;
    default: return false;
  }
}

// Runs one operation; the result as a Value (zero where the read failed) and whether it read.
bool Apply(Reader& reader, Op op, Value& out) {
  out = Value{};
  std::int32_t signedWord = 0;
  StringValue text;
  bool ok = false;
  switch (op) {
    case Op::kInt32:
    case Op::kLong32:
      ok = op == Op::kInt32 ? reader.ReadInt32(signedWord) : reader.ReadLong32(signedWord);
      out.tag = op == Op::kInt32 ? ValueTag::kInt32 : ValueTag::kLong32;
      out.word = static_cast<std::uint32_t>(signedWord);
      break;
    case Op::kUInt32:
      ok = reader.ReadUInt32(out.word);
      out.tag = ValueTag::kUInt32;
      break;
    case Op::kULong32:
      ok = reader.ReadULong32(out.word);
      out.tag = ValueTag::kULong32;
      break;
    case Op::kString:
      ok = reader.ReadString(text);
      out.tag = text.isNull() ? ValueTag::kNullString : ValueTag::kString;
      out.text = text.ToU16String();
      FUZZ_CHECK(ok || text.isNull());  // a failed read leaves the null string
      break;
    case Op::kSize:
      ok = reader.ReadSize(out.size);
      out.tag = ValueTag::kSize;
      break;
    default: FUZZ_CHECK(false);
  }
  if (!ok) FUZZ_CHECK(out.word == 0 && out.text.empty() && out.size == Size32{});
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return -1;
  const std::size_t opCount = std::min<std::size_t>(data[0], size - 2);
  const Bytes ops(data + 1, opCount);
  const std::uint8_t limitByte = data[1 + opCount];
  const Bytes bytes(data + 2 + opCount, size - 2 - opCount);

  // Whatever comes, in order.
  std::vector<Value> values;
  Reader any(bytes);
  for (Value v; ReadAny(any, v);) values.push_back(v);
  FUZZ_CHECK(any.offset() <= bytes.size());
  FUZZ_CHECK(any.AtEnd() == (any.error() == ReadError::kNone));
  FUZZ_CHECK(any.AtEnd() == (any.offset() == bytes.size()));
  ValueTag tag{};
  FUZZ_CHECK(!any.PeekTag(tag));
  if (any.error() != ReadError::kNone) FUZZ_CHECK(std::string(ReadErrorName(any.error())) != "?");

  Writer writer;
  for (const Value& v : values) FUZZ_CHECK(Write(writer, v));
  FUZZ_CHECK(!writer.failed());
  const std::vector<std::uint8_t>& written = writer.bytes();
  FUZZ_CHECK(written.size() == any.offset());
  FUZZ_CHECK(std::equal(written.begin(), written.end(), bytes.begin()));
  Reader back(written);
  for (const Value& expected : values) {
    Value v;
    FUZZ_CHECK(ReadAny(back, v));
    FUZZ_CHECK(SameValue(v, expected));
    FUZZ_CHECK(v.begin == expected.begin && v.end == expected.end);
  }
  FUZZ_CHECK(back.AtEnd());

  // The operations, against what the values above say they must do.
  Reader reader(bytes);
  std::size_t next = 0;  // the value the reader is at
  for (std::uint8_t opByte : ops) {
    const Op op = static_cast<Op>(opByte % static_cast<std::uint8_t>(Op::kCount));
    const std::size_t before = reader.offset();
    if (op == Op::kPeek) {
      const bool shown = reader.PeekTag(tag);
      FUZZ_CHECK(shown == (reader.error() == ReadError::kNone && before < bytes.size()));
      if (shown) FUZZ_CHECK(static_cast<std::uint8_t>(tag) == bytes[before]);
      FUZZ_CHECK(reader.offset() == before);
      continue;
    }
    Value got;
    const bool ok = Apply(reader, op, got);
    if (next < values.size()) {
      const Value& v = values[next];
      FUZZ_CHECK(before == v.begin);
      FUZZ_CHECK(ok == Accepts(op, v.tag));
      if (ok) FUZZ_CHECK(SameValue(got, v));
      // Of its kind or not, the value is consumed and the next read starts after it.
      FUZZ_CHECK(reader.offset() == v.end);
      FUZZ_CHECK(reader.error() == ReadError::kNone);
      ++next;
    } else {
      FUZZ_CHECK(!ok);
      FUZZ_CHECK(reader.offset() == any.offset());
      FUZZ_CHECK(reader.error() == any.error());
    }
  }

  // A limited writer takes the values that fit, then nothing.
  const std::size_t limit = limitByte % (written.size() + 2);
  Writer limited(limit);
  std::size_t kept = 0;  // bytes of the values that fit
  for (const Value& v : values) {
    // Values lie end to end, so once one does not fit no later one does.
    const bool fits = v.end <= limit;
    FUZZ_CHECK(Write(limited, v) == fits);
    if (fits) kept = v.end;
  }
  FUZZ_CHECK(limited.bytes().size() == kept);
  FUZZ_CHECK(std::equal(limited.bytes().begin(), limited.bytes().end(), bytes.begin()));
  FUZZ_CHECK(limited.failed() == (kept < written.size()));
  // Stopped means stopped, even for a value that would still fit.
  if (limited.failed()) FUZZ_CHECK(!limited.WriteNullString());

  // A string above the bound is refused before a unit of it is read.
  Writer bounded;
  const char16_t unit = u'x';
  FUZZ_CHECK(!bounded.WriteString(&unit, kMaxStringUnits + 1));
  FUZZ_CHECK(bounded.failed() && bounded.bytes().empty());
  return 0;
}
