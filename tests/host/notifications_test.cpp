// The outbound messages: id first through the unsigned overload, then the payload in order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/notifications.h"
#include "support/fake_channel.h"

using fake::Value;

namespace {

TEST(Notifications, EachMessageWritesItsIdAndPayloadInOrder) {
  wchar_t command[] = L"quit";
  wchar_t args[] = L"now";
  wchar_t request[] = L"<invoke name=\"f\"/>";
  CFrameReadyMsg frame(SIZE{640, 480});
  CFsCommandMsg fs(command, args);
  CFsCommandMsg fsNull(nullptr, nullptr);
  CFlashCallMsg call(request);
  CFlashCallMsg callNull(nullptr);
  CCursorMsg hand(32649);
  CCursorMsg other(0);
  struct {
    const char* name;
    CChannelMsg* message;
    std::vector<Value> writes;
  } cases[] = {
      {"frame ready", &frame, {Value::UInt(0x102A), Value::Size(640, 480)}},
      {"fscommand", &fs, {Value::UInt(0x1001A), Value::Str(L"quit"), Value::Str(L"now")}},
      {"fscommand null strings", &fsNull,
       {Value::UInt(0x1001A), Value::NullStr(), Value::NullStr()}},
      {"flash call", &call, {Value::UInt(0x1001B), Value::Str(L"<invoke name=\"f\"/>")}},
      {"flash call null", &callNull, {Value::UInt(0x1001B), Value::NullStr()}},
      {"cursor hand", &hand, {Value::UInt(0x1001C), Value::Long(32649)}},
      {"cursor other", &other, {Value::UInt(0x1001C), Value::Long(0)}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake::OutputStream out;
    EXPECT_TRUE(c.message->Serialize(&out));
    ASSERT_EQ(out.writes.size(), c.writes.size());
    for (size_t i = 0; i < c.writes.size(); ++i)
      EXPECT_EQ(out.writes[i], c.writes[i]) << "write " << i << ": " << Describe(out.writes[i]);
  }
  EXPECT_EQ(fs.m_command, command) << "the message borrows, never copies";
}

TEST(Notifications, TheResultIsThatOfTheLastWrite) {
  // The stand-in's writes fail on a null stream; every write is still attempted.
  CCursorMsg cursor(32512);
  EXPECT_FALSE(cursor.Serialize(nullptr));
}

// A write the channel refuses stops nothing: every value is still written, and only the last
// write's answer comes back, whichever earlier one failed.
TEST(Notifications, AFailedWriteStopsNothingAndOnlyTheLastCounts) {
  wchar_t command[] = L"quit";
  wchar_t args[] = L"now";
  wchar_t request[] = L"<invoke/>";
  CFrameReadyMsg frame(SIZE{8, 6});
  CFsCommandMsg fs(command, args);
  CFlashCallMsg call(request);
  CCursorMsg cursor(32649);
  const struct {
    const char* name;
    CChannelMsg* message;
    std::vector<Value> writes;
  } messages[] = {
      {"frame ready", &frame, {Value::UInt(0x102A), Value::Size(8, 6)}},
      {"fscommand", &fs, {Value::UInt(0x1001A), Value::Str(L"quit"), Value::Str(L"now")}},
      {"flash call", &call, {Value::UInt(0x1001B), Value::Str(L"<invoke/>")}},
      {"cursor", &cursor, {Value::UInt(0x1001C), Value::Long(32649)}},
  };
  for (const auto& m : messages) {
    const unsigned int last = 1u << (m.writes.size() - 1);
    const unsigned int all = (last << 1) - 1;
    const struct {
      const char* name;
      unsigned int failing;  // bit i: write i fails
    } failures[] = {
        {"none fails", 0},
        {"the id fails", 1},
        {"the second write fails", 2},
        {"the last write fails", last},
        {"all but the last fail", all & ~last},
        {"every write fails", all},
    };
    for (const auto& f : failures) {
      SCOPED_TRACE(std::string(m.name) + ", " + f.name);
      fake::OutputStream out;
      out.failing = f.failing;
      EXPECT_EQ(m.message->Serialize(&out), (f.failing & last) == 0);
      if (out.writes.size() != m.writes.size()) {
        ADD_FAILURE() << out.writes.size() << " of " << m.writes.size() << " writes made";
        continue;
      }
      for (size_t i = 0; i < m.writes.size(); ++i)
        EXPECT_EQ(out.writes[i], m.writes[i]) << "write " << i << ": " << Describe(out.writes[i]);
    }
  }
}

TEST(Notifications, NothingIsSentWithoutACallbackTable) {
  CCursorMsg cursor(32512);
  SendNotification(nullptr, cursor);  // must not crash or reach anything
  int sends = 0;
  tagChannelCallbacks table{};
  table.pContext = &sends;
  table.pfnSend = [](void* context, CChannelMsg*) { ++*static_cast<int*>(context); };
  SendNotification(&table, cursor);
  EXPECT_EQ(sends, 1);
}

}  // namespace
