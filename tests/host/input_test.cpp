// Window messages to the control and the cursor reports that follow them.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "host/flash_host.h"
#include "service/service_main.h"
#include "support/channel_recorder.h"
#include "support/fake_channel.h"
#include "support/fake_control.h"
#include "support/host_access.h"
#include "support/host_fixture.h"

using Access = CFlashHostTestAccess;
using fake::Value;

namespace {

// Each test starts with a host that has a control. Message sends a window message in as a channel
// command, the fake control records the call and can change the cursor, and Cursors reads back the
// reports the host then sent.
struct InputFixture : testing_support::HostFixture {
  void SetUp() override { GiveControl(); }
  void Message(unsigned long message, unsigned int wParam, long lParam) {
    // The values go in the order message, wParam, lParam. The command must succeed in every test
    // that uses this helper, also when the control returns an error or the windowless object is
    // gone.
    EXPECT_TRUE(Send(CMD_WINDOW_MESSAGE,
                     {Value::ULong(message), Value::UInt(wParam), Value::Long(lParam)}));
  }
  std::vector<long> Cursors() const { return testing_support::CursorsSent(channel); }
};

TEST_F(InputFixture, OnlyTheThreeMouseMessagesAreFollowedByACursorReport) {
  control->cursorOnMessage = LoadCursorW(nullptr, IDC_HAND);
  struct {
    const char* name;
    unsigned long message;
    bool reports;
  } cases[] = {
      {"WM_SETCURSOR", WM_SETCURSOR, true},
      {"WM_MOUSEMOVE", WM_MOUSEMOVE, true},
      {"WM_LBUTTONDOWN", WM_LBUTTONDOWN, true},
      {"WM_LBUTTONUP", WM_LBUTTONUP, false},
      {"WM_RBUTTONDOWN", WM_RBUTTONDOWN, false},
      {"WM_RBUTTONUP", WM_RBUTTONUP, false},
      {"WM_MOUSEWHEEL", WM_MOUSEWHEEL, false},
      {"WM_LBUTTONDBLCLK", WM_LBUTTONDBLCLK, false},
      {"WM_KEYDOWN", WM_KEYDOWN, false},
      {"WM_CHAR", WM_CHAR, false},
      {"an application message", WM_APP + 5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    channel.events.clear();
    control->calls.clear();
    // The values show up any change of width or sign: 0xFFFFFFFF must arrive as 4294967295, not as
    // -1, and the negative lParam must stay negative.
    Message(c.message, 0xFFFFFFFFu, -123456);
    // Exactly one call is required before calls[0] is read, which also rules out a message being
    // delivered twice.
    ASSERT_EQ(control->calls.size(), 1u);
    // Passed on unchanged: no filtering, no translation of the values.
    EXPECT_EQ(control->calls[0],
              "OnWindowMessage(" + std::to_string(c.message) + ",4294967295,-123456)");
    EXPECT_EQ(Cursors().size(), c.reports ? 1u : 0u);
  }
}

// The report carries the resource number of the two recognised system cursors, 32649 for IDC_HAND
// and 32512 for IDC_ARROW. Everything else is reported as 0, other system cursors included.
TEST_F(InputFixture, TheCursorIsClassifiedAsHandArrowOrOther) {
  struct {
    const char* name;
    LPCWSTR cursor;
    long value;
  } cases[] = {
      {"hand", IDC_HAND, 32649}, {"arrow", IDC_ARROW, 32512}, {"I-beam", IDC_IBEAM, 0},
      {"wait", IDC_WAIT, 0},     {"cross", IDC_CROSS, 0},     {"size all", IDC_SIZEALL, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    channel.events.clear();
    control->cursorOnMessage = LoadCursorW(nullptr, c.cursor);
    Message(WM_MOUSEMOVE, 0, MAKELPARAM(3, 4));
    EXPECT_EQ(Cursors(), std::vector<long>{c.value});
  }
  // A cursor of the movie's own is neither.
  BYTE and_mask[128], xor_mask[128];
  // AND bits of 1 with XOR bits of 0 leave the screen unchanged, so the cursor is valid but
  // invisible.
  memset(and_mask, 0xFF, sizeof and_mask);
  memset(xor_mask, 0, sizeof xor_mask);
  HCURSOR own = CreateCursor(GetModuleHandleW(nullptr), 0, 0, 32, 32, and_mask, xor_mask);
  ASSERT_NE(own, nullptr);
  channel.events.clear();
  control->cursorOnMessage = own;
  Message(WM_SETCURSOR, 0, 0);
  EXPECT_EQ(Cursors(), std::vector<long>{0});
  // A cursor must not be destroyed while it is in use, so the arrow replaces it first.
  SetCursor(LoadCursorW(nullptr, IDC_ARROW));
  DestroyCursor(own);
}

// What the control answers does not matter: it may have set the cursor before it failed, or
// report a message it did not handle with S_FALSE.
TEST_F(InputFixture, TheCursorIsReportedWhateverTheControlAnswers) {
  const struct {
    const char* name;
    HRESULT answer;
  } answers[] = {
      {"S_FALSE", S_FALSE},
      {"E_FAIL", E_FAIL},
      {"E_NOTIMPL", E_NOTIMPL},
      {"E_UNEXPECTED", E_UNEXPECTED},
  };
  const struct {
    const char* name;
    unsigned long message;
    LPCWSTR cursor;
    long value;
  } messages[] = {
      {"WM_SETCURSOR", WM_SETCURSOR, IDC_HAND, 32649},
      {"WM_MOUSEMOVE", WM_MOUSEMOVE, IDC_ARROW, 32512},
      {"WM_LBUTTONDOWN", WM_LBUTTONDOWN, IDC_IBEAM, 0},
  };
  for (const auto& a : answers) {
    for (const auto& m : messages) {
      SCOPED_TRACE(std::string(m.name) + " answered with " + a.name);
      // Both records are emptied for each of the twelve combinations, so a call or report left
      // over from the previous one cannot satisfy the checks below.
      channel.events.clear();
      control->calls.clear();
      control->windowMessageResult = a.answer;
      control->cursorOnMessage = LoadCursorW(nullptr, m.cursor);
      Message(m.message, 0, MAKELPARAM(5, 6));
      // The comma closes the message number, so that a longer number starting with the same digits
      // does not match.
      EXPECT_TRUE(control->Called("OnWindowMessage(" + std::to_string(m.message) + ","));
      EXPECT_EQ(Cursors(), std::vector<long>{m.value});
    }
  }
}

TEST_F(InputFixture, EveryReportIsSentAlsoWhenTheCursorStaysTheSame) {
  control->cursorOnMessage = LoadCursorW(nullptr, IDC_ARROW);
  // The position changes with each move but the cursor does not. Five messages must give five
  // reports, so the host may not drop repeated values.
  for (int i = 0; i < 5; ++i) Message(WM_MOUSEMOVE, 0, MAKELPARAM(i, i));
  EXPECT_EQ(Cursors(), (std::vector<long>{32512, 32512, 32512, 32512, 32512}));
}

TEST_F(InputFixture, WithoutTheChannelNothingIsSentAndWithoutTheObjectNothingHappens) {
  control->cursorOnMessage = LoadCursorW(nullptr, IDC_HAND);
  Access::SetCallbacks(*host, nullptr);
  Message(WM_MOUSEMOVE, 0, 0);
  EXPECT_TRUE(control->Called("OnWindowMessage")) << "the message still reaches the control";
  // The table has to be back before the second half. Otherwise the silence there could come from
  // the missing channel instead of the missing windowless object.
  Access::SetCallbacks(*host, channel.table());
  EXPECT_TRUE(channel.events.empty());

  // Without the windowless object the message is dropped and no cursor is reported, not
  // even for the three cursor messages; so too on a host that has no control at all.
  control->calls.clear();
  Access::DropWindowless(*host);
  Message(WM_MOUSEMOVE, 0, 0);
  Message(WM_SETCURSOR, 0, 0);
  EXPECT_TRUE(control->calls.empty());
  EXPECT_TRUE(channel.events.empty());

  // This host never gets a control and records into a channel of its own. The command is still
  // accepted, although there is nothing to pass it to.
  testing_support::TestHost other;
  EXPECT_TRUE(other.Send(CMD_WINDOW_MESSAGE,
                         {Value::ULong(WM_LBUTTONDOWN), Value::UInt(1), Value::Long(0)}));
  EXPECT_TRUE(other.channel.events.empty());
}

}  // namespace
