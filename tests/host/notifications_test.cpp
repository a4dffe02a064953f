// The outbound messages: id first through the unsigned overload, then the payload in order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "channel_calls.h"
#include "notifications.h"
#include "support/fake_channel.h"

using fake::Value;

namespace {

// Every outbound message, with borrowed strings and null ones, and the writes it must make.
struct MessageRow {
  const char* name;
  CChannelMsg* message;
  std::vector<Value> writes;
};
class Messages {
 public:
  Messages() = default;
  Messages(const Messages&) = delete;  // the rows point into this object
  Messages& operator=(const Messages&) = delete;

  const std::vector<MessageRow>& rows() const { return m_rows; }
  CFsCommandMsg& fsCommand() { return m_fs; }
  const wchar_t* command() const { return m_command; }

 private:
  wchar_t m_command[5] = L"quit";
  wchar_t m_args[4] = L"now";
  wchar_t m_request[19] = L"<invoke name=\"f\"/>";
  CFrameReadyMsg m_frame{SIZE{640, 480}};
  CFsCommandMsg m_fs{m_command, m_args};
  CFsCommandMsg m_fsNull{nullptr, nullptr};
  CFlashCallMsg m_call{m_request};
  CFlashCallMsg m_callNull{nullptr};
  CCursorMsg m_hand{32649};
  CCursorMsg m_other{0};
  const std::vector<MessageRow> m_rows = {
      {"frame ready", &m_frame, {Value::UInt(0x102A), Value::Size(640, 480)}},
      {"fscommand", &m_fs, {Value::UInt(0x1001A), Value::Str(L"quit"), Value::Str(L"now")}},
      {"fscommand null strings",
       &m_fsNull,
       {Value::UInt(0x1001A), Value::NullStr(), Value::NullStr()}},
      {"flash call", &m_call, {Value::UInt(0x1001B), Value::Str(L"<invoke name=\"f\"/>")}},
      {"flash call null", &m_callNull, {Value::UInt(0x1001B), Value::NullStr()}},
      {"cursor hand", &m_hand, {Value::UInt(0x1001C), Value::Long(32649)}},
      {"cursor other", &m_other, {Value::UInt(0x1001C), Value::Long(0)}},
  };
};

// The writes made against the writes expected, value by value; the row is in the trace.
void ExpectWrites(const fake::OutputStream& out, const std::vector<Value>& writes) {
  if (out.writes.size() != writes.size()) {
    ADD_FAILURE() << out.writes.size() << " of " << writes.size() << " writes made";
    return;
  }
  for (size_t i = 0; i < writes.size(); ++i)
    EXPECT_EQ(out.writes[i], writes[i]) << "write " << i << ": " << Describe(out.writes[i]);
}

TEST(Notifications, EachMessageWritesItsIdAndPayloadInOrder) {
  Messages messages;
  for (const MessageRow& c : messages.rows()) {
    SCOPED_TRACE(c.name);
    fake::OutputStream out;
    EXPECT_TRUE(c.message->Serialize(&out));
    ExpectWrites(out, c.writes);
  }
  EXPECT_EQ(messages.fsCommand().m_command, messages.command())
      << "the message borrows, never copies";
}

TEST(Notifications, TheResultIsThatOfTheLastWrite) {
  // The stand-in's writes fail on a null stream; every write is still attempted.
  CCursorMsg cursor(32512);
  EXPECT_FALSE(cursor.Serialize(nullptr));
}

// A write the channel refuses stops nothing: every value is still written, and only the last
// write's answer comes back, whichever earlier one failed.
TEST(Notifications, AFailedWriteStopsNothingAndOnlyTheLastCounts) {
  Messages messages;
  for (const MessageRow& m : messages.rows()) {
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
      ExpectWrites(out, m.writes);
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
