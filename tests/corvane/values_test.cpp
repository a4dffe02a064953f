// The typed value codec: layout, round trips, wrong-kind reads, and corrupt input.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/values.h"
#include "test_support.h"

namespace protocol {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One value of any kind, as the tests describe it.
struct Value {
  ValueTag tag = ValueTag::kInt32;
  // Sixty-four bits hold the range of the signed and the unsigned 32-bit kinds, so -1 and
  // 4294967295 stay distinct here.
  std::int64_t number = 0;
  std::u16string text;
  Size32 size;

  // Only the field that the tag puts to use is compared. The tag comes first, so Int(0) differs
  // from UInt(0) and an empty string differs from a null one, even though their other fields
  // match.
  bool operator==(const Value& other) const {
    if (tag != other.tag) return false;
    switch (tag) {
      case ValueTag::kString: return text == other.text;
      case ValueTag::kNullString: return true;
      case ValueTag::kSize: return size == other.size;
      default: return number == other.number;
    }
  }
};

// Widening keeps the sign of the argument: Int(-1) stores -1, while UInt(UINT32_MAX) stores
// 4294967295. Write narrows the number back to the same 32 bits.
Value Number(ValueTag tag, std::int64_t number) {
  Value v;
  v.tag = tag;
  v.number = number;
  return v;
}
Value Int(std::int32_t v) { return Number(ValueTag::kInt32, v); }
Value UInt(std::uint32_t v) { return Number(ValueTag::kUInt32, v); }
Value Long(std::int32_t v) { return Number(ValueTag::kLong32, v); }
Value ULong(std::uint32_t v) { return Number(ValueTag::kULong32, v); }
Value Str(std::u16string text) {
  Value v;
  v.tag = ValueTag::kString;
  v.text = std::move(text);
  return v;
}
Value Null() { return Number(ValueTag::kNullString, 0); }
Value Sz(std::int32_t cx, std::int32_t cy) {
  Value v;
  v.tag = ValueTag::kSize;
  v.size = {cx, cy};
  return v;
}

std::string Describe(const Value& v) {
  switch (v.tag) {
    case ValueTag::kInt32: return "int32 " + std::to_string(v.number);
    case ValueTag::kUInt32: return "uint32 " + std::to_string(v.number);
    case ValueTag::kLong32: return "long32 " + std::to_string(v.number);
    case ValueTag::kULong32: return "ulong32 " + std::to_string(v.number);
    case ValueTag::kString: return "string \"" + corvane::test::Printable(v.text) + "\"";
    case ValueTag::kNullString: return "null string";
    case ValueTag::kSize:
      return "size " + std::to_string(v.size.cx) + "x" + std::to_string(v.size.cy);
  }
  return "tag " + std::to_string(static_cast<int>(v.tag));
}

// The kind a read asks for; a null string answers a string read.
ValueTag KindOf(ValueTag tag) { return tag == ValueTag::kNullString ? ValueTag::kString : tag; }

// Works out the length from the layout, independently of the Writer, so the tests can predict
// offsets with it. Each value opens with one tag byte; a string adds a 4-byte length and two bytes
// per UTF-16 unit, so Str(u"ab") takes 1 + 4 + 4 = 9. A null string is its tag alone, whereas an
// empty one takes 5.
std::size_t EncodedSize(const Value& v) {
  switch (v.tag) {
    case ValueTag::kString: return 1 + 4 + 2 * v.text.size();
    case ValueTag::kNullString: return 1;
    case ValueTag::kSize: return 1 + 8;
    default: return 1 + 4;
  }
}

// Hands back the Writer's own verdict without checking it, because the limit tests expect some
// writes to fail.
bool Write(Writer& writer, const Value& v) {
  switch (v.tag) {
    case ValueTag::kInt32: return writer.WriteInt32(static_cast<std::int32_t>(v.number));
    case ValueTag::kUInt32: return writer.WriteUInt32(static_cast<std::uint32_t>(v.number));
    case ValueTag::kLong32: return writer.WriteLong32(static_cast<std::int32_t>(v.number));
    case ValueTag::kULong32: return writer.WriteULong32(static_cast<std::uint32_t>(v.number));
    case ValueTag::kString: return writer.WriteString(v.text);
    case ValueTag::kNullString: return writer.WriteNullString();
    case ValueTag::kSize: return writer.WriteSize(v.size);
  }
  return false;
}

Bytes Encode(const std::vector<Value>& values) {
  Writer writer;
  for (const Value& v : values) EXPECT_TRUE(Write(writer, v)) << Describe(v);
  return writer.Take();
}

struct ReadResult {
  bool ok = false;
  Value value;
  bool leftZero = false;  // a failed read left zero (or a null string) in its output
};

// Reads one value of the given kind through the matching Reader call. The output starts
// non-zero so that a failed read that forgets to clear it shows.
ReadResult ReadAs(Reader& reader, ValueTag kind) {
  // The output goes into the result whether or not the read succeeded, so a failure message can
  // show what was left there.
  ReadResult r;
  switch (kind) {
    case ValueTag::kInt32:
    case ValueTag::kLong32: {
      std::int32_t v = 0x5A5A5A5A;
      r.ok = kind == ValueTag::kInt32 ? reader.ReadInt32(v) : reader.ReadLong32(v);
      r.value = Number(kind, v);
      r.leftZero = v == 0;
      break;
    }
    case ValueTag::kUInt32:
    case ValueTag::kULong32: {
      std::uint32_t v = 0x5A5A5A5A;
      r.ok = kind == ValueTag::kUInt32 ? reader.ReadUInt32(v) : reader.ReadULong32(v);
      r.value = Number(kind, v);
      r.leftZero = v == 0;
      break;
    }
    case ValueTag::kString:
    case ValueTag::kNullString: {
      // Leave a non-null string in it first: a read of another value must not keep it.
      StringValue v;
      Bytes stale = Encode({Str(u"stale")});
      Reader staleReader(stale);
      staleReader.ReadString(v);
      // The same StringValue is read into twice. If the second read fails it must reset v, or
      // isNull() below would be false and the old text would show up in the result.
      r.ok = reader.ReadString(v);
      r.value = v.isNull() ? Null() : Str(v.ToU16String());
      // Cleared means null here, not empty: a failed read that left an empty string behind would
      // give false.
      r.leftZero = v.isNull();
      break;
    }
    case ValueTag::kSize: {
      Size32 v{0x5A5A5A5A, 0x5A5A5A5A};
      r.ok = reader.ReadSize(v);
      r.value = Sz(v.cx, v.cy);
      r.leftZero = v == Size32{};
      break;
    }
  }
  return r;
}

// kNullString is absent because a string read covers both string tags, which is why the wrong-kind
// test compares with KindOf(v.tag) rather than v.tag.
const ValueTag kReadKinds[] = {ValueTag::kInt32,   ValueTag::kUInt32, ValueTag::kLong32,
                               ValueTag::kULong32, ValueTag::kString, ValueTag::kSize};

// Values at the edges of every kind; the strings cover empty, non-ASCII, a surrogate pair
// (U+1F600), an embedded NUL and a lone surrogate, which UTF-16 carries as a plain unit.
const std::vector<Value>& EdgeValues() {
  static const std::vector<Value> values = {
      Int(0),
      Int(1),
      Int(-1),
      Int(INT32_MIN),
      Int(INT32_MAX),
      UInt(0),
      UInt(UINT32_MAX),
      UInt(0x80000000),
      Long(INT32_MIN),
      Long(INT32_MAX),
      Long(-2),
      ULong(UINT32_MAX),
      ULong(0),
      Str(u""),
      Null(),
      Str(u"a"),
      Str(u"http://example.test/movie.movie?x=1&y=2"),
      Str(u"Gr\u00FC\u00DFe \u65E5\u672C"),
      Str(u"\U0001F600"),
      Str(std::u16string(u"a\0b", 3)),
      Str(u"\xD800"),
      Sz(0, 0),
      Sz(INT32_MIN, INT32_MAX),
      Sz(-1, 1920),
  };
  return values;
}

// Fixed bytes pin the format itself, which a round trip cannot do, as matching mistakes in Writer
// and Reader would cancel out. Numbers are little-endian after the tag: -2 is 0xFFFFFFFE and gives
// FE FF FF FF, and 32649 is 0x7F89 and gives 89 7F 00 00. String lengths count UTF-16 units, not
// characters, so U+1F600 has length 2 and is stored as D83D DE00, low byte first.
TEST(ValueLayout, EachKindEncodesAsDocumented) {
  const struct {
    const char* name;
    Value value;
    Bytes bytes;
  } rows[] = {
      {"int32 -2", Int(-2), {0x01, 0xFE, 0xFF, 0xFF, 0xFF}},
      {"int32 min", Int(INT32_MIN), {0x01, 0x00, 0x00, 0x00, 0x80}},
      {"uint32", UInt(0x1001A), {0x02, 0x1A, 0x00, 0x01, 0x00}},
      {"long32", Long(32649), {0x03, 0x89, 0x7F, 0x00, 0x00}},
      {"ulong32", ULong(0xA1B2C3D4), {0x04, 0xD4, 0xC3, 0xB2, 0xA1}},
      {"empty string", Str(u""), {0x05, 0x00, 0x00, 0x00, 0x00}},
      {"string", Str(u"A\u20AC"), {0x05, 0x02, 0x00, 0x00, 0x00, 0x41, 0x00, 0xAC, 0x20}},
      {"surrogate pair",
       Str(u"\U0001F600"),
       {0x05, 0x02, 0x00, 0x00, 0x00, 0x3D, 0xD8, 0x00, 0xDE}},
      {"null string", Null(), {0x06}},
      {"size", Sz(640, -1), {0x07, 0x80, 0x02, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(Encode({row.value}), row.bytes) << row.name;
  }
}

TEST(ValueRoundTrip, EveryEdgeValueAloneReadsBackWithItsKind) {
  for (const Value& v : EdgeValues()) {
    const Bytes bytes = Encode({v});
    // This ties EncodedSize to the real output; the offset checks in later tests rest on it.
    EXPECT_EQ(bytes.size(), EncodedSize(v)) << Describe(v);
    Reader reader(bytes);
    const ReadResult r = ReadAs(reader, KindOf(v.tag));
    EXPECT_TRUE(r.ok) << Describe(v);
    EXPECT_EQ(r.value, v) << Describe(v) << " read back as " << Describe(r.value);
    EXPECT_TRUE(reader.AtEnd()) << Describe(v);
    EXPECT_EQ(reader.error(), ReadError::kNone) << Describe(v);
  }
}

TEST(ValueRoundTrip, AllEdgeValuesInOneMessageReadBackInOrder) {
  const Bytes bytes = Encode(EdgeValues());
  Reader reader(bytes);
  for (std::size_t i = 0; i < EdgeValues().size(); ++i) {
    const Value& v = EdgeValues()[i];
    const ReadResult r = ReadAs(reader, KindOf(v.tag));
    EXPECT_TRUE(r.ok) << "value " << i << ", " << Describe(v);
    EXPECT_EQ(r.value, v) << "value " << i << " read back as " << Describe(r.value);
  }
  EXPECT_TRUE(reader.AtEnd());
  // Past the end every kind fails and leaves zero, but nothing is corrupt.
  for (ValueTag kind : kReadKinds) {
    const ReadResult r = ReadAs(reader, kind);
    EXPECT_FALSE(r.ok) << "after the end, kind " << static_cast<int>(kind);
    EXPECT_TRUE(r.leftZero) << "after the end, kind " << static_cast<int>(kind);
  }
  EXPECT_EQ(reader.error(), ReadError::kNone);
}

TEST(ValueRoundTrip, LongestStringIsAccepted) {
  std::u16string text(kMaxStringUnits, u'x');
  // Distinct first and last units expose a copy that is shifted or cut short, which a uniform fill
  // would hide.
  text.front() = u'<';
  text.back() = u'>';
  // The int behind the text shows that the reader moved by exactly 5 + 2 * kMaxStringUnits bytes.
  const Bytes bytes = Encode({Str(text), Int(7)});
  Reader reader(bytes);
  StringValue v;
  ASSERT_TRUE(reader.ReadString(v));
  EXPECT_EQ(v.size(), kMaxStringUnits);
  EXPECT_EQ(v.ToU16String(), text);
  std::int32_t after = 0;
  EXPECT_TRUE(reader.ReadInt32(after));
  EXPECT_EQ(after, 7);
}

// A read of the wrong kind fails, leaves zero and skips the value, so the next read of the
// right kind still lands on the next value.
TEST(ValueWrongKind, FailsLeavesZeroAndConsumesTheValue) {
  const std::vector<Value> written = {Int(-5),      UInt(6),  Long(-7), ULong(8),
                                      Str(u"text"), Str(u""), Null(),   Sz(3, 4)};
  for (const Value& v : written) {
    for (ValueTag kind : kReadKinds) {
      // Each value is tried with the five other kinds. KindOf makes a string read count as right
      // for Null() too, so that pair is skipped.
      if (kind == KindOf(v.tag)) continue;
      const std::string row =
          Describe(v) + " read as kind " + std::to_string(static_cast<int>(kind));
      const Bytes bytes = Encode({v, Int(4242)});
      Reader reader(bytes);
      const ReadResult r = ReadAs(reader, kind);
      EXPECT_FALSE(r.ok) << row;
      EXPECT_TRUE(r.leftZero) << row << " left " << Describe(r.value);
      // The offset must land on the end of the skipped value: for Str(u"text") that is 1 + 4 + 8 =
      // 13, where the tag of Int(4242) begins.
      EXPECT_EQ(reader.offset(), EncodedSize(v)) << row;
      // A mismatch of kinds is an ordinary failed read and sets no error, unlike the corrupt input
      // tested further down, after which no read succeeds.
      EXPECT_EQ(reader.error(), ReadError::kNone) << row;
      std::int32_t next = 0;
      EXPECT_TRUE(reader.ReadInt32(next)) << row;
      EXPECT_EQ(next, 4242) << row;
      EXPECT_TRUE(reader.AtEnd()) << row;
    }
  }
}

// Cutting a message anywhere: the values before the cut read, the one across it fails as
// truncated (unless the cut falls between values), and nothing after it reads. The bytes end
// at an inaccessible page, so a read past the end would crash the test.
TEST(ValueCorruption, TruncationAtEveryOffsetFailsWithoutReadingPastTheEnd) {
  const std::vector<Value> message = {UInt(0x10010), Str(u"movie\U0001F600.movie"),
                                      Null(),        Sz(800, 600),
                                      Long(-1),      Str(u""),
                                      ULong(9),      Int(INT32_MIN)};
  const Bytes whole = Encode(message);
  for (std::size_t cut = 0; cut < whole.size(); ++cut) {
    corvane::test::GuardedBuffer buffer({whole.data(), cut});
    ASSERT_TRUE(buffer.valid()) << "cut " << cut;
    Reader reader(buffer.span());
    // A cut between two values is a shorter message, not a corrupt one.
    bool cutBetweenValues = cut == 0;
    for (std::size_t i = 0, start = 0; i < message.size(); ++i) {
      start += EncodedSize(message[i]);
      cutBetweenValues = cutBetweenValues || start == cut;
    }
    std::size_t start = 0;  // where the current value begins
    for (std::size_t i = 0; i < message.size(); ++i) {
      const Value& v = message[i];
      const std::size_t end = start + EncodedSize(v);
      const ReadResult r = ReadAs(reader, KindOf(v.tag));
      const std::string row = "cut " + std::to_string(cut) + ", value " + std::to_string(i);
      if (end <= cut) {
        EXPECT_TRUE(r.ok) << row;
        EXPECT_EQ(r.value, v) << row;
      } else {
        EXPECT_FALSE(r.ok) << row;
        EXPECT_TRUE(r.leftZero) << row;
        const ReadError expected = cutBetweenValues ? ReadError::kNone : ReadError::kTruncated;
        EXPECT_EQ(reader.error(), expected) << row;
      }
      start = end;
    }
    EXPECT_EQ(reader.AtEnd(), cutBetweenValues) << "cut " << cut;
  }
}

TEST(ValueCorruption, BadLengthsAndTagsStopTheReader) {
  const struct {
    const char* name;
    Bytes bytes;
    ReadError error;
  } rows[] = {
      {"length one above the bound", {0x05, 0x01, 0x00, 0x10, 0x00}, ReadError::kLengthOutOfBounds},
      {"length 0xFFFFFFFF",
       {0x05, 0xFF, 0xFF, 0xFF, 0xFF, 0x41, 0x00},
       ReadError::kLengthOutOfBounds},
      {"length 0x80000000", {0x05, 0x00, 0x00, 0x00, 0x80}, ReadError::kLengthOutOfBounds},
      {"longest length without its text",
       {0x05, 0x00, 0x00, 0x10, 0x00, 0x41, 0x00},
       ReadError::kTruncated},
      {"length cut short", {0x05, 0x01, 0x00}, ReadError::kTruncated},
      {"odd byte of a code unit missing",
       {0x05, 0x01, 0x00, 0x00, 0x00, 0x41},
       ReadError::kTruncated},
      {"tag 0x00", {0x00, 0x00, 0x00, 0x00, 0x00}, ReadError::kUnknownTag},
      {"tag 0x08", {0x08, 0x00, 0x00, 0x00, 0x00}, ReadError::kUnknownTag},
      {"tag 0xFF", {0xFF}, ReadError::kUnknownTag},
      {"tag of a size followed by 4 bytes", {0x07, 1, 0, 0, 0}, ReadError::kTruncated},
  };
  for (const auto& row : rows) {
    // Whatever kind is asked for, the corrupt value cannot be skipped.
    for (ValueTag kind : kReadKinds) {
      const std::string name =
          std::string(row.name) + ", read as kind " + std::to_string(static_cast<int>(kind));
      corvane::test::GuardedBuffer buffer(row.bytes);
      ASSERT_TRUE(buffer.valid()) << name;
      Reader reader(buffer.span());
      const ReadResult r = ReadAs(reader, kind);
      EXPECT_FALSE(r.ok) << name;
      EXPECT_TRUE(r.leftZero) << name;
      EXPECT_EQ(reader.error(), row.error) << name << ": " << ReadErrorName(reader.error());
      EXPECT_EQ(reader.offset(), 0u) << name;
      EXPECT_FALSE(reader.AtEnd()) << name;
    }
  }
}

TEST(ValueCorruption, ErrorIsFinalEvenBeforeGoodValues) {
  Bytes bytes = Encode({Int(1)});
  bytes.push_back(0x42);  // unknown tag
  const Bytes good = Encode({Int(2), Str(u"after"), Sz(1, 2)});
  bytes.insert(bytes.end(), good.begin(), good.end());

  Reader reader(bytes);
  std::int32_t first = 0;
  EXPECT_TRUE(reader.ReadInt32(first));
  EXPECT_EQ(first, 1);
  // Asking for kInt32 twice checks that repeating the same read does not get past the tag. The
  // offset stays 5, the length of Int(1).
  for (ValueTag kind : {ValueTag::kInt32, ValueTag::kInt32, ValueTag::kString, ValueTag::kSize}) {
    const ReadResult r = ReadAs(reader, kind);
    EXPECT_FALSE(r.ok) << "kind " << static_cast<int>(kind);
    EXPECT_TRUE(r.leftZero) << "kind " << static_cast<int>(kind);
    EXPECT_EQ(reader.error(), ReadError::kUnknownTag);
    EXPECT_EQ(reader.offset(), 5u) << "the reader moved past the corrupt value";
  }
}

TEST(ValueWriter, StringAboveTheBoundFailsAndStopsTheWriter) {
  Writer writer;
  EXPECT_TRUE(writer.WriteInt32(1));
  const std::u16string tooLong(kMaxStringUnits + 1, u'x');
  EXPECT_FALSE(writer.WriteString(tooLong));
  EXPECT_TRUE(writer.failed());
  EXPECT_EQ(writer.bytes().size(), 5u) << "a failed write appended bytes";
  EXPECT_FALSE(writer.WriteInt32(2)) << "a write after a failure succeeded";
  // This write and the one before it are small and valid on their own; they are refused only
  // because of the earlier failure.
  EXPECT_FALSE(writer.WriteNullString());
  EXPECT_EQ(writer.bytes().size(), 5u);
}

TEST(ValueWriter, ByteLimitIsExactAndFinal) {
  const struct {
    const char* name;
    std::size_t limit;
    std::vector<Value> values;
    std::size_t accepted;  // how many of the values fit
  } rows[] = {
      {"two ints fill 10 bytes", 10, {Int(1), Int(2), Null()}, 2},
      {"one byte short of the second int", 9, {Int(1), Int(2), Null()}, 1},
      {"a string that fits exactly", 9, {Str(u"ab")}, 1},
      {"a string one byte too long", 8, {Str(u"ab"), Null()}, 0},
      {"nothing fits into 0", 0, {Null()}, 0},
  };
  for (const auto& row : rows) {
    // Limit 9 takes Int(1) and has 4 bytes left. Int(2) needs 5 and fails, and Null() is then
    // refused although its single byte would fit.
    Writer writer(row.limit);
    std::size_t expectedSize = 0;
    for (std::size_t i = 0; i < row.values.size(); ++i) {
      const bool fits = i < row.accepted;
      EXPECT_EQ(Write(writer, row.values[i]), fits) << row.name << ", value " << i;
      if (fits) expectedSize += EncodedSize(row.values[i]);
    }
    EXPECT_EQ(writer.bytes().size(), expectedSize) << row.name;
    EXPECT_LE(writer.bytes().size(), row.limit) << row.name;
    // Filling the limit exactly is not a failure: Str(u"ab") uses all 9 bytes and failed() stays
    // false. It turns true only on a write that does not fit.
    EXPECT_EQ(writer.failed(), row.accepted < row.values.size()) << row.name;
  }
}

TEST(ValueWriter, WideAndChar16UnitsEncodeAlike) {
  const wchar_t wide[] = L"\u00E9t\u00E9 \U0001F600";
  const char16_t narrow[] = u"\u00E9t\u00E9 \U0001F600";
  // Holds only where wchar_t is 16 bits, as on Windows. With a 32-bit wchar_t, U+1F600 would be
  // one unit instead of two.
  static_assert(sizeof wide == sizeof narrow);
  Writer a, b;
  // std::size counts the terminating NUL of the array, so 1 is taken off; the string_view below
  // stops at the NUL by itself. Both calls pass 6 units.
  EXPECT_TRUE(a.WriteString(wide, std::size(wide) - 1));
  EXPECT_TRUE(b.WriteString(std::u16string_view(narrow)));
  EXPECT_EQ(a.bytes(), b.bytes());
}

}  // namespace
}  // namespace protocol
