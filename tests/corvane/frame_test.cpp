// The frame layer: header layout and the incremental parser.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/frame.h"
#include "protocol/ids.h"
#include "protocol/values.h"

namespace protocol {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Parsed = FrameParser::Parsed;

struct Expected {
  FrameKind kind;
  std::uint32_t viewId;
  Bytes payload;
};

// Writes the three fields as given, with no check on length or kind, so that the tests can build
// headers AppendFrame would refuse or that no FrameKind names.
Bytes Header(std::uint32_t length, std::uint32_t kind, std::uint32_t viewId) {
  Bytes bytes(kFrameHeaderSize);
  StoreU32(&bytes[0], length);
  StoreU32(&bytes[4], kind);
  StoreU32(&bytes[8], viewId);
  return bytes;
}

Bytes Join(const std::vector<Expected>& frames) {
  Bytes out;
  // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
  // function that returns one.
  for (const Expected& f : frames) EXPECT_TRUE(AppendFrame(out, f.kind, f.viewId, f.payload));
  return out;
}

// Takes out every complete frame.
std::vector<Frame> Drain(FrameParser& parser, Parsed& last) {
  std::vector<Frame> frames;
  Frame frame;
  while ((last = parser.Next(frame)) == Parsed::kFrame) frames.push_back(frame);
  return frames;
}

// Inbound frames as a client sends them: every kind towards the service, payloads of
// several sizes, an empty one included.
std::vector<Expected> SampleFrames() {
  // The parser carries payloads without reading them, so real encoded values and the 300 equal
  // bytes of the last frame serve alike. The resize frame's view id has all 32 bits set, to show
  // that none are lost.
  Writer message;
  message.WriteUInt32(0x10010);
  message.WriteString(u"file:///movie.movie");
  Writer resize;
  resize.WriteSize({1024, 768});
  return {
      {FrameKind::kOpenView, 1, {0x06}},
      {FrameKind::kMessage, 1, message.bytes()},
      {FrameKind::kResize, 0xFFFFFFFF, resize.bytes()},
      {FrameKind::kCloseView, 7, {}},
      {FrameKind::kMessage, 2, Bytes(300, 0xAB)},
  };
}

void ExpectFrames(const std::vector<Frame>& got, const std::vector<Expected>& expected,
                  const std::string& row) {
  // Stops this function when the counts differ, as the loop below would otherwise read past the
  // end of expected.
  ASSERT_EQ(got.size(), expected.size()) << row;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].kind, expected[i].kind) << row << ", frame " << i;
    EXPECT_EQ(got[i].viewId, expected[i].viewId) << row << ", frame " << i;
    EXPECT_EQ(got[i].payload, expected[i].payload) << row << ", frame " << i;
  }
}

TEST(FrameLayout, HeaderIsLengthKindViewLittleEndian) {
  Bytes out;
  ASSERT_TRUE(AppendFrame(out, FrameKind::kNotification, 0x01020304, Bytes{0xAA, 0xBB}));
  // Length 2 is 02 00 00 00, the notification kind 0x8001 is 01 80 00 00 and view 0x01020304 is 04
  // 03 02 01, followed by the payload. The length counts the two payload bytes only, not the 12 of
  // the header.
  const Bytes expected = {0x02, 0x00, 0x00, 0x00, 0x01, 0x80, 0x00,
                          0x00, 0x04, 0x03, 0x02, 0x01, 0xAA, 0xBB};
  EXPECT_EQ(out, expected);
  const FrameHeader header = DecodeFrameHeader(out.data());
  EXPECT_EQ(header.length, 2u);
  EXPECT_EQ(header.kind, FrameKind::kNotification);
  EXPECT_EQ(header.viewId, 0x01020304u);
}

TEST(FrameLayout, AppendRefusesAPayloadAboveTheBound) {
  // The byte already there shows two things at once: appending must not clear the buffer, and a
  // refusal must come before anything is written.
  Bytes out = {0x55};
  EXPECT_FALSE(AppendFrame(out, FrameKind::kMessage, 1, Bytes(kMaxFramePayload + 1)));
  EXPECT_EQ(out, Bytes{0x55}) << "a refused frame left bytes behind";
}

TEST(FrameKinds, DirectionAndNames) {
  const struct {
    std::uint32_t kind;
    bool known;
    // The direction follows from the number alone, so unknown kinds have one too: 0x0005 goes to
    // the service and 0x8009 to the client, though neither is known. 0x10003 must not pass for
    // 0x0003, which it would if only the low 16 bits were compared.
    FrameDirection direction;
  } rows[] = {
      {0x0001, true, FrameDirection::kToService},   {0x0002, true, FrameDirection::kToService},
      {0x0003, true, FrameDirection::kToService},   {0x0004, true, FrameDirection::kToService},
      {0x8001, true, FrameDirection::kToClient},    {0x8002, true, FrameDirection::kToClient},
      {0x8003, true, FrameDirection::kToClient},    {0x8004, true, FrameDirection::kToClient},
      {0x8005, true, FrameDirection::kToClient},    {0x8006, true, FrameDirection::kToClient},
      {0x8007, true, FrameDirection::kToClient},    {0x8008, true, FrameDirection::kToClient},
      {0x80FF, true, FrameDirection::kToClient},    {0x0000, false, FrameDirection::kToService},
      {0x0005, false, FrameDirection::kToService},  {0x8000, false, FrameDirection::kToClient},
      {0x8009, false, FrameDirection::kToClient},   {0x80FE, false, FrameDirection::kToClient},
      {0x10003, false, FrameDirection::kToService},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(IsKnownFrameKind(row.kind), row.known) << "kind 0x" << std::hex << row.kind;
    EXPECT_EQ(DirectionOf(static_cast<FrameKind>(row.kind)), row.direction)
        << "kind 0x" << std::hex << row.kind;
    // The name and IsKnownFrameKind must agree, so a kind added to one and forgotten in the other
    // fails here.
    EXPECT_EQ(std::string(FrameKindName(static_cast<FrameKind>(row.kind))) != "unknown", row.known)
        << "kind 0x" << std::hex << row.kind;
  }
}

// Only a payload whose first value is the frame-ready id, as a uint32, is that notification:
// the service drops these while a view has no surface, and must drop nothing else.
TEST(FrameKinds, FrameReadyNotificationIsTheFirstValuesId) {
  Writer ready;
  ready.WriteUInt32(notification::kFrameReady);
  ready.WriteSize({640, 480});
  Writer idOnly;
  idOnly.WriteUInt32(notification::kFrameReady);
  Writer cursorShape;
  cursorShape.WriteUInt32(notification::kCursor);
  cursorShape.WriteLong32(notification::cursor::kHand);
  // The same 32 bits under another value type. The type has to match as well as the number.
  Writer signedId;
  signedId.WriteInt32(static_cast<std::int32_t>(notification::kFrameReady));
  Writer sizeFirst;
  sizeFirst.WriteSize({640, 480});
  sizeFirst.WriteUInt32(notification::kFrameReady);
  // Without its last byte the id cannot be read whole, and the answer must be no rather than a
  // guess from the bytes that are there.
  Bytes truncated = idOnly.bytes();
  truncated.pop_back();
  const struct {
    const char* name;
    Bytes payload;
    bool frameReady;
  } rows[] = {
      {"frame ready with its size", ready.bytes(), true},
      {"frame ready id alone", idOnly.bytes(), true},
      {"cursor", cursorShape.bytes(), false},
      {"the id as an int32", signedId.bytes(), false},
      {"the id after another value", sizeFirst.bytes(), false},
      {"truncated id", truncated, false},
      {"empty", {}, false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(IsFrameReadyNotification(row.payload), row.frameReady) << row.name;
  }
}

// However the bytes are split on their way, the same frames come out.
TEST(FrameParser, FramesSurviveAnySplitOfTheStream) {
  const std::vector<Expected> expected = SampleFrames();
  const Bytes stream = Join(expected);
  for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{5}, std::size_t{11},
                            std::size_t{12}, std::size_t{13}, std::size_t{64}, stream.size()}) {
    const std::string row = "chunks of " + std::to_string(chunk);
    FrameParser parser(FrameDirection::kToService);
    std::vector<Frame> got;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
      const std::size_t n = std::min(chunk, stream.size() - at);
      ASSERT_TRUE(parser.Feed({stream.data() + at, n})) << row;
      Parsed last{};
      for (Frame& f : Drain(parser, last)) got.push_back(std::move(f));
      ASSERT_EQ(last, Parsed::kNeedMore) << row << " at byte " << at << ": " << parser.error();
    }
    ExpectFrames(got, expected, row);
    EXPECT_EQ(parser.buffered(), 0u) << row;
    EXPECT_FALSE(parser.failed()) << row;
  }
}

// A header that has not fully arrived is not an error, whatever its bytes will be.
TEST(FrameParser, PartialHeaderNeedsMore) {
  const Bytes bad = Header(0xFFFFFFFF, 0xFFFFFFFF, 0);
  for (std::size_t n = 0; n < kFrameHeaderSize; ++n) {
    FrameParser parser(FrameDirection::kToService);
    ASSERT_TRUE(parser.Feed({bad.data(), n})) << n << " header bytes";
    Frame frame;
    EXPECT_EQ(parser.Next(frame), Parsed::kNeedMore) << n << " header bytes";
    EXPECT_EQ(parser.buffered(), n) << n << " header bytes";
  }
}

TEST(FrameParser, LongestPayloadIsAcceptedWhileItArrives) {
  FrameParser parser(FrameDirection::kToService);
  ASSERT_TRUE(parser.Feed(Header(kMaxFramePayload, 0x0003, 1)));
  ASSERT_TRUE(parser.Feed(Bytes(1000, 0)));
  Frame frame;
  EXPECT_EQ(parser.Next(frame), Parsed::kNeedMore) << parser.error();
}

// Errors show as soon as the header is in, after the good frames before it, and are final.
TEST(FrameParser, BadHeadersAreFinalErrorsWithAReason) {
  const struct {
    const char* name;
    Bytes header;
    FrameDirection accepted;
    const char* reason;  // a part of the reason text
  } rows[] = {
      {"length one above the bound", Header(kMaxFramePayload + 1, 0x0003, 1),
       FrameDirection::kToService, "exceeds the bound"},
      {"length 0xFFFFFFFF", Header(0xFFFFFFFF, 0x0003, 1), FrameDirection::kToService,
       "exceeds the bound"},
      {"kind 0", Header(4, 0x0000, 1), FrameDirection::kToService, "unknown frame kind 0x00000000"},
      {"kind 5", Header(4, 0x0005, 1), FrameDirection::kToService, "unknown frame kind 0x00000005"},
      {"kind 0x8009", Header(0, 0x8009, 1), FrameDirection::kToClient, "unknown frame kind"},
      {"kind with high bits", Header(0, 0x10003, 1), FrameDirection::kToService,
       "unknown frame kind 0x00010003"},
      {"notification sent to the service", Header(0, 0x8001, 1), FrameDirection::kToService,
       "not accepted"},
      {"message sent to the client", Header(0, 0x0003, 1), FrameDirection::kToClient,
       "not accepted"},
  };
  for (const auto& row : rows) {
    const Expected good{
        row.accepted == FrameDirection::kToService ? FrameKind::kMessage : FrameKind::kNotification,
        3,
        {0x01, 0x02}};
    Bytes stream = Join({good});
    stream.insert(stream.end(), row.header.begin(), row.header.end());
    // Well-formed bytes after the bad header must not be taken as a frame.
    const Bytes after = Join({good});

    FrameParser parser(row.accepted);
    ASSERT_TRUE(parser.Feed(stream)) << row.name;
    Frame frame;
    ASSERT_EQ(parser.Next(frame), Parsed::kFrame) << row.name << ": " << parser.error();
    EXPECT_EQ(frame.payload, good.payload) << row.name;
    EXPECT_EQ(parser.Next(frame), Parsed::kError) << row.name;
    EXPECT_TRUE(parser.failed()) << row.name;
    EXPECT_NE(std::string(parser.error()).find(row.reason), std::string::npos)
        << row.name << ": " << parser.error();
    EXPECT_FALSE(parser.Feed(after)) << row.name;
    EXPECT_EQ(parser.Next(frame), Parsed::kError) << row.name;
  }
}

// Enough traffic to pass the point where consumed bytes are dropped, in chunks that cut
// frames anywhere; every frame keeps its own payload.
TEST(FrameParser, LongStreamKeepsEveryFrameIntact) {
  std::vector<Expected> expected;
  for (std::uint32_t i = 0; i < 5000; ++i) {
    Writer w;
    w.WriteUInt32(i);
    w.WriteString(std::u16string(i % 40, static_cast<char16_t>(u'a' + i % 26)));
    expected.push_back({FrameKind::kMessage, i, w.bytes()});
  }
  const Bytes stream = Join(expected);
  ASSERT_GT(stream.size(), 3u * 64 * 1024);
  FrameParser parser(FrameDirection::kToService);
  std::vector<Frame> got;
  for (std::size_t at = 0; at < stream.size(); at += 997) {
    ASSERT_TRUE(parser.Feed({stream.data() + at, std::min<std::size_t>(997, stream.size() - at)}))
        << "at byte " << at;
    Parsed last{};
    for (Frame& f : Drain(parser, last)) got.push_back(std::move(f));
    ASSERT_EQ(last, Parsed::kNeedMore) << "at byte " << at << ": " << parser.error();
  }
  ExpectFrames(got, expected, "long stream");
}

// Buffers handed over whole give the same frames as copied bytes, whether a frame ends with
// the buffer or runs on into the next one, and the caller always gets empty storage back.
TEST(FrameParser, AdoptedBuffersGiveTheSameFrames) {
  const std::vector<Expected> expected = SampleFrames();
  const Bytes stream = Join(expected);
  const struct {
    const char* row;
    std::size_t piece;
  } rows[] = {
      {"byte by byte", 1}, {"headers split", 5},  {"one header a piece", kFrameHeaderSize},
      {"odd pieces", 13},  {"large pieces", 100}, {"everything at once", stream.size()},
  };
  for (const auto& row : rows) {
    FrameParser parser(FrameDirection::kToService);
    std::vector<Frame> got;
    for (std::size_t at = 0; at < stream.size(); at += row.piece) {
      const std::size_t n = std::min(row.piece, stream.size() - at);
      ByteBuffer piece(stream.begin() + static_cast<std::ptrdiff_t>(at),
                       stream.begin() + static_cast<std::ptrdiff_t>(at + n));
      ASSERT_TRUE(parser.Feed(std::move(piece))) << row.row << ", at byte " << at;
      EXPECT_TRUE(piece.empty()) << row.row << ", at byte " << at;
      Parsed last{};
      for (Frame& f : Drain(parser, last)) got.push_back(std::move(f));
      ASSERT_EQ(last, Parsed::kNeedMore) << row.row << ", at byte " << at << ": " << parser.error();
    }
    ExpectFrames(got, expected, row.row);
    EXPECT_EQ(parser.buffered(), 0u) << row.row;
  }
}

// A buffer taken over is given back on the next feed, so a reader can read into it again.
TEST(FrameParser, AdoptionHandsBackThePreviousBuffer) {
  Bytes frame;
  ASSERT_TRUE(AppendFrame(frame, FrameKind::kMessage, 1, Bytes(100, 0x5A)));
  FrameParser parser(FrameDirection::kToService);
  ByteBuffer first(frame.begin(), frame.end());
  first.reserve(4096);
  const std::uint8_t* firstStorage = first.data();
  ASSERT_TRUE(parser.Feed(std::move(first)));
  Frame got;
  ASSERT_EQ(parser.Next(got), Parsed::kFrame);
  ByteBuffer second(frame.begin(), frame.end());
  ASSERT_TRUE(parser.Feed(std::move(second)));
  EXPECT_TRUE(second.empty());
  EXPECT_EQ(second.data(), firstStorage) << "the first buffer's storage comes back";
  EXPECT_GE(second.capacity(), 4096u);
  ASSERT_EQ(parser.Next(got), Parsed::kFrame);
  EXPECT_EQ(got.payload, Bytes(100, 0x5A));
}

// After an error an adopted buffer is refused like copied bytes, and still comes back empty.
TEST(FrameParser, AdoptionAfterAnErrorIsRefused) {
  FrameParser parser(FrameDirection::kToService);
  ASSERT_TRUE(parser.Feed(Header(0, 0x7777, 1)));
  Frame frame;
  ASSERT_EQ(parser.Next(frame), Parsed::kError);
  const Bytes good = Header(0, 0x0002, 1);
  ByteBuffer more(good.begin(), good.end());
  EXPECT_FALSE(parser.Feed(std::move(more)));
  EXPECT_TRUE(more.empty());
  EXPECT_EQ(parser.Next(frame), Parsed::kError);
  EXPECT_EQ(parser.buffered(), 0u);
}

}  // namespace
}  // namespace protocol
