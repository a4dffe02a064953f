// The payloads of the service's own frames: each struct's encoding is the documented sequence
// of values, decodes back to itself, and the decoders take what peers send short or wrong the
// way both ends always have.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "protocol/frame.h"
#include "protocol/service_frames.h"
#include "protocol/values.h"

namespace protocol {
namespace {

using Bytes = std::vector<std::uint8_t>;

template <typename Payload>
Bytes Encoded(const Payload& payload) {
  Writer out;
  Encode(payload, out);
  EXPECT_FALSE(out.failed());
  return out.Take();
}

Bytes Values(const std::function<void(Writer&)>& write) {
  Writer out;
  write(out);
  return out.Take();
}

// Each payload against the values docs/protocol.md lists for its frame, in that order, and
// back through its decoder.
TEST(ServiceFrames, EachPayloadIsItsValuesInOrderAndDecodesBack) {
  {
    const OpenViewPayload open{u"Vorlane", 2, kOpenKeepEveryRepaint};
    EXPECT_EQ(Encoded(open), Values([](Writer& w) {
                w.WriteString(u"Vorlane");
                w.WriteInt32(2);
                w.WriteUInt32(kOpenKeepEveryRepaint);
              }));
    OpenViewPayload back;
    ASSERT_EQ(Decode(Encoded(open), back), OpenViewRead::kOk);
    EXPECT_EQ(back.channel, u"Vorlane");
    EXPECT_EQ(back.serverId, 2);
    EXPECT_EQ(back.options, kOpenKeepEveryRepaint);
  }
  {
    const ResizePayload resize{{640, -480}};
    EXPECT_EQ(Encoded(resize), Values([](Writer& w) { w.WriteSize({640, -480}); }));
    ResizePayload back;
    EXPECT_TRUE(Decode(Encoded(resize), back));
    EXPECT_EQ(back.size, (Size32{640, -480}));
  }
  {
    const SurfaceResizedPayload resized{-1, 1080, 0x1234, 0x7E9000, 7};
    EXPECT_EQ(Encoded(resized), Values([](Writer& w) {
                w.WriteInt32(-1);
                w.WriteInt32(1080);
                w.WriteUInt32(0x1234);
                w.WriteUInt32(0x7E9000);
                w.WriteUInt32(7);
              }));
    SurfaceResizedPayload back;
    EXPECT_TRUE(Decode(Encoded(resized), back));
    EXPECT_EQ(back.width, -1);
    EXPECT_EQ(back.height, 1080);
    EXPECT_EQ(back.sectionHandle, 0x1234u);
    EXPECT_EQ(back.sectionBytes, 0x7E9000u);
    EXPECT_EQ(back.generation, 7u);
  }
  {
    const FramePaintedPayload painted{3, 40, 39, -5, 6, 70, 80, 0xB17};
    EXPECT_EQ(Encoded(painted), Values([](Writer& w) {
                w.WriteUInt32(3);
                w.WriteUInt32(40);
                w.WriteUInt32(39);
                w.WriteInt32(-5);
                w.WriteInt32(6);
                w.WriteInt32(70);
                w.WriteInt32(80);
                w.WriteUInt32(0xB17);
              }));
    FramePaintedPayload back;
    EXPECT_TRUE(Decode(Encoded(painted), back));
    EXPECT_EQ((std::vector<std::int64_t>{back.generation, back.paintNumber, back.frameNumber,
                                         back.left, back.top, back.right, back.bottom,
                                         back.bitmapId}),
              (std::vector<std::int64_t>{3, 40, 39, -5, 6, 70, 80, 0xB17}));
  }
  {
    EXPECT_EQ(Encoded(NotHandledPayload{0x1FFFF}),
              Values([](Writer& w) { w.WriteUInt32(0x1FFFF); }));
    NotHandledPayload back;
    EXPECT_TRUE(Decode(Encoded(NotHandledPayload{0x1FFFF}), back));
    EXPECT_EQ(back.messageId, 0x1FFFFu);
  }
  {
    const ErrorPayload error{ErrorCode::kUnknownView, u"no view 9"};
    EXPECT_EQ(Encoded(error), Values([](Writer& w) {
                w.WriteUInt32(1);
                w.WriteString(u"no view 9");
              }));
    ErrorPayload back;
    EXPECT_TRUE(Decode(Encoded(error), back));
    EXPECT_EQ(back.code, ErrorCode::kUnknownView);
    EXPECT_EQ(back.text, u"no view 9");
  }
  {
    EXPECT_EQ(Encoded(ClosingPayload{u"bye"}), Values([](Writer& w) { w.WriteString(u"bye"); }));
    ClosingPayload back;
    EXPECT_TRUE(Decode(Encoded(ClosingPayload{u"bye"}), back));
    EXPECT_EQ(back.why, u"bye");
  }
}

// A client that knows no options sends none, and the service takes an open without them.
TEST(ServiceFrames, AnOpenWithoutOptionsCarriesNone) {
  EXPECT_EQ(Encoded(OpenViewPayload{u"Vorlane", 2, 0}), Values([](Writer& w) {
              w.WriteString(u"Vorlane");
              w.WriteInt32(2);
            }));
  OpenViewPayload back{u"stale", 9, 9};
  ASSERT_EQ(Decode(Encoded(OpenViewPayload{u"Vorlane", 2, 0}), back), OpenViewRead::kOk);
  EXPECT_EQ(back.options, 0u);
  EXPECT_EQ(back.channel, u"Vorlane");
}

TEST(ServiceFrames, AnOpenThatDoesNotReadSaysWhy) {
  const struct {
    const char* what;
    Bytes bytes;
    OpenViewRead expected;
  } cases[] = {
      {"empty", {}, OpenViewRead::kNoChannel},
      {"a name only", Values([](Writer& w) { w.WriteString(u"Vorlane"); }),
       OpenViewRead::kNoChannel},
      {"the null string as the name", Values([](Writer& w) {
         w.WriteNullString();
         w.WriteInt32(2);
       }),
       OpenViewRead::kNoChannel},
      {"the server id as uint32", Values([](Writer& w) {
         w.WriteString(u"Vorlane");
         w.WriteUInt32(2);
       }),
       OpenViewRead::kNoChannel},
      {"an unknown option bit", Values([](Writer& w) {
         w.WriteString(u"Vorlane");
         w.WriteInt32(2);
         w.WriteUInt32(0x2);
       }),
       OpenViewRead::kBadOptions},
      {"options as int32", Values([](Writer& w) {
         w.WriteString(u"Vorlane");
         w.WriteInt32(2);
         w.WriteInt32(1);
       }),
       OpenViewRead::kBadOptions},
      {"a value after the options", Values([](Writer& w) {
         w.WriteString(u"Vorlane");
         w.WriteInt32(2);
         w.WriteUInt32(kOpenKeepEveryRepaint);
         w.WriteUInt32(0);
       }),
       OpenViewRead::kBadOptions},
  };
  for (const auto& c : cases) {
    OpenViewPayload open;
    EXPECT_EQ(Decode(c.bytes, open), c.expected) << c.what;
  }
}

// The lenient decoders: a field that does not read is 0 and the ones after it still read, so
// a peer one field short (a frame painted without its bitmap id) is still understood.
TEST(ServiceFrames, AFieldThatDoesNotReadIsZeroAndTheRestStillRead) {
  FramePaintedPayload painted;
  EXPECT_FALSE(Decode(Values([](Writer& w) {
                        for (std::uint32_t v : {3u, 40u, 39u}) w.WriteUInt32(v);
                        for (std::int32_t v : {1, 2, 3, 4}) w.WriteInt32(v);
                      }),
                      painted));
  EXPECT_EQ(painted.frameNumber, 39u);
  EXPECT_EQ(painted.bottom, 4);
  EXPECT_EQ(painted.bitmapId, 0u);

  SurfaceResizedPayload resized;
  EXPECT_FALSE(Decode(Values([](Writer& w) {
                        w.WriteUInt32(64);  // the wrong kind: width stays 0
                        w.WriteInt32(48);
                        w.WriteUInt32(0x88);
                      }),
                      resized));
  EXPECT_EQ(resized.width, 0);
  EXPECT_EQ(resized.height, 48);
  EXPECT_EQ(resized.sectionHandle, 0x88u);
  EXPECT_EQ(resized.generation, 0u);

  ErrorPayload error;
  EXPECT_TRUE(Decode(Values([](Writer& w) {
                       w.WriteUInt32(5);
                       w.WriteNullString();
                     }),
                     error));
  EXPECT_EQ(error.code, ErrorCode::kBrokenFraming);
  EXPECT_EQ(error.text, u"");

  ResizePayload resize{{9, 9}};
  EXPECT_FALSE(Decode(Values([](Writer& w) { w.WriteInt32(9); }), resize));
  EXPECT_EQ(resize.size, (Size32{0, 0}));
}

}  // namespace
}  // namespace protocol
