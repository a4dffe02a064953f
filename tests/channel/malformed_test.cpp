// Malformed input from a client that writes the wire format by hand. Inside well-formed
// frames the connection goes on; a broken framing ends that service cleanly, and only it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "channel_support.h"

namespace channel_test {
namespace {

using protocol::ErrorCode;
using protocol::FrameKind;

// Message payloads start with one of these command ids, written as an unsigned 32-bit value;
// kNtfCursor is read the other way, as the first value of a notification that comes back.
constexpr std::uint32_t kCmdWindowMessage = 0x1024;
constexpr std::uint32_t kCmdCreate = 0x10008;
constexpr std::uint32_t kCmdSetMovie = 0x10009;
constexpr std::uint32_t kCmdPlay = 0x1000B;
constexpr std::uint32_t kCmdSetVariable = 0x10010;
constexpr std::uint32_t kNtfCursor = 0x1001C;
// Has to differ from the views the rows use, which count up from 101, because Probe filters frames
// by this id.
constexpr std::uint32_t kProbeView = 2;

// Length and payload are separate so that a header can lie. Frame and Message fill in the true
// size; the rows of BrokenFraming set the fields by hand.
struct RawFrame {
  std::uint32_t length;  // as written in the header
  std::uint32_t kind;
  std::uint32_t view;
  Bytes payload;  // as written after the header, whatever the length says
};

Bytes Encode(const RawFrame& f) {
  Bytes out(protocol::kFrameHeaderSize + f.payload.size());
  protocol::StoreU32(&out[0], f.length);
  protocol::StoreU32(&out[4], f.kind);
  protocol::StoreU32(&out[8], f.view);
  std::copy(f.payload.begin(), f.payload.end(), out.begin() + protocol::kFrameHeaderSize);
  return out;
}
RawFrame Frame(FrameKind kind, std::uint32_t view, Bytes payload) {
  return {static_cast<std::uint32_t>(payload.size()), static_cast<std::uint32_t>(kind), view,
          std::move(payload)};
}
RawFrame Message(std::uint32_t view, Bytes payload) {
  return Frame(FrameKind::kMessage, view, std::move(payload));
}
Bytes Values(const std::function<void(protocol::Writer&)>& write) {
  protocol::Writer w;
  write(w);
  return w.Take();
}
Bytes OpenPayload(std::u16string_view channel, int id) {
  return Values([&](protocol::Writer& w) {
    w.WriteString(channel);
    w.WriteInt32(id);
  });
}

// What the service answered about a row, in order: error frames (with their code), not-handled
// ids, closed views, failed creates and surface sizes (detail = width * 10000 + height).
// Frames and notifications are not listed.
struct Answer {
  FrameKind kind;
  std::uint32_t view;
  std::uint32_t detail;  // error code or message id; 0 otherwise
  // Compares all three fields, so comparing two vectors of answers checks their number, order,
  // views and details together.
  friend bool operator==(const Answer&, const Answer&) = default;
};
std::ostream& operator<<(std::ostream& out, const Answer& a) {
  return out << protocol::FrameKindName(a.kind) << " view " << a.view << " detail 0x" << std::hex
             << a.detail << std::dec;
}

class MalformedInput : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(raw.Start());
    // The probe view has a control, so that a window message makes the host answer.
    ASSERT_TRUE(raw.SendOpen(kProbeView));
    ASSERT_TRUE(
        raw.Send(FrameKind::kMessage, kProbeView, MessagePayload(kCmdCreate, [](protocol::Writer& w) {
                   w.WriteSize({320, 200});
                   w.WriteInt32(0);
                 })));
    ASSERT_TRUE(raw.Send(FrameKind::kMessage, kProbeView,
                         MessagePayload(kCmdSetMovie, [](protocol::Writer& w) {
                           const std::wstring movie = Sample(L"buttons.movie");
                           w.WriteString(movie.data(), movie.size());
                         })));
    protocol::Frame frame;
    ASSERT_TRUE(raw.NextOf(FrameKind::kViewOpened, kProbeView, frame));
    ASSERT_TRUE(raw.NextOf(FrameKind::kSurfaceResized, kProbeView, frame));
  }

  // Sends the probe and collects every answer up to its cursor notification.
  bool Probe(std::vector<Answer>& answers) {
    if (!raw.Send(FrameKind::kMessage, kProbeView,
                  MessagePayload(kCmdWindowMessage, [](protocol::Writer& w) {
                    w.WriteULong32(WM_MOUSEMOVE);
                    w.WriteUInt32(0);
                    w.WriteLong32(MAKELPARAM(50, 80));
                  })))
      return false;
    protocol::Frame frame;
    while (raw.Next(frame) == RawClient::Read::kFrame) {
      protocol::Reader reader(frame.payload);
      std::uint32_t first = 0;
      if (frame.viewId == kProbeView) {
        if (frame.kind == FrameKind::kNotification && reader.ReadUInt32(first) &&
            first == kNtfCursor)
          return true;
        if (frame.kind != FrameKind::kError && frame.kind != FrameKind::kNotHandled) continue;
      }
      switch (frame.kind) {
        case FrameKind::kError:
        case FrameKind::kNotHandled:
          reader.ReadUInt32(first);
          answers.push_back({frame.kind, frame.viewId, first});
          break;
        case FrameKind::kViewClosed:
        case FrameKind::kCreateFailed: answers.push_back({frame.kind, frame.viewId, 0}); break;
        case FrameKind::kSurfaceResized: {
          std::int32_t width = -1, height = -1;
          reader.ReadInt32(width);
          reader.ReadInt32(height);
          answers.push_back(
              {frame.kind, frame.viewId, static_cast<std::uint32_t>(width * 10000 + height)});
          break;
        }
        default: break;
      }
    }
    return false;
  }

  RawClient raw;
};

TEST_F(MalformedInput, BadFramesAreAnsweredAndTheConnectionGoesOn) {
  const auto setMovieCut = [] {
    // A string value that declares 50 code units; the frame ends after 3.
    Bytes p = Values([](protocol::Writer& w) { w.WriteUInt32(kCmdSetMovie); });
    p.push_back(static_cast<std::uint8_t>(protocol::ValueTag::kString));
    Bytes length(4);
    protocol::StoreU32(length.data(), 50);
    p.insert(p.end(), length.begin(), length.end());
    p.insert(p.end(), {'a', 0, 'b', 0, 'c', 0});
    return p;
  }();
  const struct {
    const char* row;
    std::vector<RawFrame> frames;  // sent on view `view` after it was opened
    std::vector<Answer> answers;   // `view` stands for the row's view
    bool open = true;
  } rows[] = {
      {"create with the size as an int",
       {Message(0, Values([](protocol::Writer& w) {
                  w.WriteUInt32(kCmdCreate);
                  w.WriteInt32(320);
                  w.WriteInt32(1);
                }))},
       // The size reads as 0 x 0 and the create runs with it.
       {{FrameKind::kSurfaceResized, 0, 0}}},
      {"set movie with the string cut short", {Message(0, setMovieCut)}, {}},
      {"set variable with an unknown value tag",
       {Message(0,
                [] {
                  Bytes p = Values([](protocol::Writer& w) { w.WriteUInt32(kCmdSetVariable); });
                  p.push_back(0xEE);
                  return p;
                }())},
       {}},
      {"play with values it does not read",
       {Message(0, MessagePayload(kCmdPlay, [](protocol::Writer& w) { w.WriteString(u"extra"); }))},
       {}},
      {"window message with strings for numbers",
       {Message(0, MessagePayload(kCmdWindowMessage,
                                  [](protocol::Writer& w) {
                                    w.WriteString(u"512");
                                    w.WriteNullString();
                                    w.WriteString(u"0");
                                  }))},
       {}},
      {"resize with a string",
       {Frame(FrameKind::kResize, 0, Values([](protocol::Writer& w) { w.WriteString(u"320x200"); }))},
       {}},
      {"unknown command id",
       {Message(0, MessagePayload(0x20000))},
       {{FrameKind::kNotHandled, 0, 0x20000}}},
      {"message without an id", {Message(0, {})}, {{FrameKind::kNotHandled, 0, 0}}},
      {"id written as an int",
       {Message(0, Values([](protocol::Writer& w) { w.WriteInt32(kCmdPlay); }))},
       {{FrameKind::kNotHandled, 0, 0}}},
      {"open of an open view",
       {Frame(FrameKind::kOpenView, 0, OpenPayload(u"Vorlane", 2))},
       {{FrameKind::kError, 0, static_cast<std::uint32_t>(ErrorCode::kViewExists)}}},
      {"open without a server id",
       {Frame(FrameKind::kOpenView, 0,
              Values([](protocol::Writer& w) { w.WriteString(u"Vorlane"); }))},
       {{FrameKind::kError, 0, static_cast<std::uint32_t>(ErrorCode::kBadPayload)}},
       false},
      {"open with an option bit the service does not know",
       {Frame(FrameKind::kOpenView, 0, Values([](protocol::Writer& w) {
                w.WriteString(u"Vorlane");
                w.WriteInt32(2);
                w.WriteUInt32(protocol::kOpenKeepEveryRepaint | 0x80);
              }))},
       {{FrameKind::kError, 0, static_cast<std::uint32_t>(ErrorCode::kBadPayload)}},
       false},
      {"open with the options as an int",
       {Frame(FrameKind::kOpenView, 0, Values([](protocol::Writer& w) {
                w.WriteString(u"Vorlane");
                w.WriteInt32(2);
                w.WriteInt32(1);
              }))},
       {{FrameKind::kError, 0, static_cast<std::uint32_t>(ErrorCode::kBadPayload)}},
       false},
      {"open with a value after the options",
       {Frame(FrameKind::kOpenView, 0, Values([](protocol::Writer& w) {
                w.WriteString(u"Vorlane");
                w.WriteInt32(2);
                w.WriteUInt32(protocol::kOpenKeepEveryRepaint);
                w.WriteUInt32(0);
              }))},
       {{FrameKind::kError, 0, static_cast<std::uint32_t>(ErrorCode::kBadPayload)}},
       false},
      {"open of an unknown channel",
       {Frame(FrameKind::kOpenView, 0, OpenPayload(u"Elsewhere", 2))},
       {{FrameKind::kError, 0, static_cast<std::uint32_t>(ErrorCode::kUnknownChannel)}},
       false},
      {"message for a view never opened",
       {Message(0, MessagePayload(kCmdPlay))},
       {{FrameKind::kError, 0, static_cast<std::uint32_t>(ErrorCode::kUnknownView)}},
       false},
      {"resize for a view never opened",
       {Frame(FrameKind::kResize, 0, Values([](protocol::Writer& w) {
                w.WriteSize({1, 1});
              }))},
       {{FrameKind::kError, 0, static_cast<std::uint32_t>(ErrorCode::kUnknownView)}},
       false},
      {"message after the view was closed",
       {Frame(FrameKind::kCloseView, 0, {}), Message(0, MessagePayload(kCmdPlay))},
       {{FrameKind::kViewClosed, 0, 0},
        {FrameKind::kError, 0, static_cast<std::uint32_t>(ErrorCode::kUnknownView)}}},
      {"second close",
       {Frame(FrameKind::kCloseView, 0, {}), Frame(FrameKind::kCloseView, 0, {})},
       {{FrameKind::kViewClosed, 0, 0},
        {FrameKind::kError, 0, static_cast<std::uint32_t>(ErrorCode::kUnknownView)}}},
      // The control's FSCommand about the movie that failed quotes the URL, and is then longer
      // than a string may be: it was dropped without a word, and a client waited for it.
      {"a movie URL that makes the control's failure too long to send",
       {Message(0, MessagePayload(kCmdCreate,
                                  [](protocol::Writer& w) {
                                    w.WriteSize({1, 1});
                                    w.WriteInt32(0);
                                  })),
        Message(0, MessagePayload(kCmdSetMovie,
                                  [](protocol::Writer& w) {
                                    std::u16string url = u"Z:\\nowhere\\";
                                    url.append(protocol::kMaxStringUnits - url.size() - 8, u'a');
                                    w.WriteString(url);
                                  }))},
       {{FrameKind::kSurfaceResized, 0, 10001},
        {FrameKind::kError, 0, static_cast<std::uint32_t>(ErrorCode::kNotificationDropped)}}},
  };
  std::uint32_t view = 100;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.row);
    ++view;
    if (row.open) {
      ASSERT_TRUE(raw.OpenView(view));
      protocol::Frame opened;
    }
    for (RawFrame frame : row.frames) {
      frame.view = view;
      ASSERT_TRUE(raw.Write(Encode(frame)));
    }
    std::vector<Answer> answers;
    ASSERT_TRUE(Probe(answers)) << "the probe view stopped answering";
    std::vector<Answer> expected = row.answers;
    for (Answer& a : expected) a.view = view;
    EXPECT_EQ(answers, expected);
  }
  // Nothing of it ended the service.
  EXPECT_EQ(WaitForSingleObject(raw.process(), 0), WAIT_TIMEOUT);
}

// Frames that break the framing end their service; another service of the same client is not
// touched.
TEST(BrokenFraming, EndsThatServiceCleanly) {
  flashclient::Error error;
  auto other = Made(flashclient::Service::Start({}, {}), error);
  ASSERT_TRUE(other) << Narrow(error.message);
  Recorder otherEvents;
  auto otherView = Made(other->OpenView(otherEvents.Callbacks(), {}), error);
  ASSERT_TRUE(otherView) << Narrow(error.message);

  Bytes goodOpen = Encode(Frame(FrameKind::kOpenView, 5, OpenPayload(u"Vorlane", 2)));
  const struct {
    const char* row;
    Bytes bytes;
    bool closeAfter;     // the client goes away after writing
    const char* reason;  // part of the error frame's text; null: no error frame expected
  } rows[] = {
      {"unknown kind", Encode({0, 0x0099, 1, {}}), false, "unknown frame kind"},
      {"kind of the other direction", Encode({0, 0x8001, 1, {}}), false, "not accepted"},
      {"length above the bound",
       Encode({static_cast<std::uint32_t>(protocol::kMaxFramePayload + 1), 0x0003, 1, {}}), false,
       "exceeds the bound"},
      {"length 0xFFFFFFFF", Encode({0xFFFFFFFF, 0x0003, 1, {1, 2, 3}}), false, "exceeds the bound"},
      {"garbage after a good frame",
       [&] {
         Bytes b = goodOpen;
         b.insert(b.end(), {0xDE, 0xAD, 0xBE, 0xEF, 0xDE, 0xAD, 0xBE, 0xEF, 0, 0, 0, 0});
         return b;
       }(),
       false, "exceeds the bound"},
      {"truncated header, then gone", Bytes{0x04, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00}, true,
       nullptr},
      {"payload shorter than its length, then gone",
       [] {
         Bytes b = Encode({100, 0x0003, 1, {}});
         b.resize(b.size() + 10, 0x02);
         return b;
       }(),
       true, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.row);
    RawClient raw;
    ASSERT_TRUE(raw.Start());
    // A view with a control, so that teardown has a host to destroy.
    ASSERT_TRUE(raw.SendOpen(1));
    ASSERT_TRUE(raw.Send(FrameKind::kMessage, 1, MessagePayload(kCmdCreate, [](protocol::Writer& w) {
                           w.WriteSize({64, 48});
                           w.WriteInt32(1);
                         })));
    protocol::Frame frame;
    ASSERT_TRUE(raw.NextOf(FrameKind::kSurfaceResized, 1, frame));
    ASSERT_TRUE(raw.Write(row.bytes));
    if (row.closeAfter) raw.ClosePipe();
    if (row.reason) {
      ASSERT_TRUE(raw.NextOf(FrameKind::kError, 0, frame));
      protocol::Reader reader(frame.payload);
      std::uint32_t code = 0;
      protocol::StringValue text;
      ASSERT_TRUE(reader.ReadUInt32(code) && reader.ReadString(text));
      EXPECT_EQ(code, static_cast<std::uint32_t>(ErrorCode::kBrokenFraming));
      const std::u16string why = text.ToU16String();
      EXPECT_NE(why.find(std::u16string(row.reason, row.reason + std::strlen(row.reason))),
                std::u16string::npos)
          << Narrow(std::wstring(why.begin(), why.end()));
      // Then the service closes its end.
      while (raw.Next(frame) == RawClient::Read::kFrame) {
      }
    }
    EXPECT_EQ(raw.WaitExit(), std::optional<DWORD>(0));

    const std::size_t before = otherEvents.notHandled.size();
    ASSERT_FALSE(otherView->SendRaw(0x7777, {}));
    EXPECT_TRUE(other->PollUntil([&] { return otherEvents.notHandled.size() > before; }, 20s))
        << "the other service stopped answering";
  }
  EXPECT_FALSE(other->lost());
}

}  // namespace
}  // namespace channel_test
