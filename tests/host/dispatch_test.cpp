// Command dispatch of the host: every command's payload is read in its order and kind, and its
// action reaches the control with the values as read.
#include <gtest/gtest.h>

#include <windows.h>
#include <oleauto.h>

#include <string>
#include <vector>

#include "event_sink.h"
#include "host/flash_host.h"
#include "platform/tessary.h"
#include "service/service_main.h"
#include "support/channel_recorder.h"
#include "support/fake_channel.h"
#include "support/fake_control.h"
#include "support/host_access.h"
#include "support/host_fixture.h"
#include "support/iat_patch.h"

using fake::Kind;
using fake::Value;
using Access = CFlashHostTestAccess;

namespace {

// Drives the host with scripted input streams and compares three records: the kinds read from the
// stream, the calls the fake control noted and the events that reached the channel. The fixture
// supplies host and channel, while the control is absent until a test calls GiveControl, so the
// order of that call decides which situation is tested. CommandTable feeds one run with a control
// and one without, so a new row is checked in both. The last two tests leave the fixture aside and
// work on the handler table of hosts they create themselves.
int g_trims = 0;
void PLATFORM_CALL CountingTrim() { ++g_trims; }

// The import of the memory trim, as the objects under test call it.
const char* kTrimImport = "_ZN4Util3Sys13MinimzeMemoryEv";

// The base's TearDown destroys the host while the trim is still patched.
struct HostFixture : testing_support::HostFixture {
  // As a member, the patch lives until the fixture object is destroyed, which gtest does only
  // after TearDown has returned.
  testing_support::IatPatch trim{"tessary.dll", kTrimImport,
                                 reinterpret_cast<void*>(&CountingTrim)};

  // The counter is global and outlives a fixture. Without the reset, trims from an earlier test
  // would spoil the exact counts of 1 and 2 checked below.
  void SetUp() override { g_trims = 0; }
};

struct CommandCase {
  const char* name;
  unsigned int id;
  // What the stream holds is kept apart from the kinds the host must ask for. A command that reads
  // in another order therefore differs from its row even when the control call looks right.
  std::vector<Value> payload;
  std::vector<Kind> reads;
  const char* call;  // what the control records, or null
};

const std::vector<CommandCase>& CommandTable() {
  static const std::vector<CommandCase> table = {
      {"play", CMD_FLASH_PLAY, {}, {}, "Play"},
      {"stop", CMD_FLASH_STOP, {}, {}, "Stop"},
      {"load movie",
       CMD_FLASH_LOAD_MOVIE,
       {Value::Int(3), Value::Str(L"b.movie")},
       {Kind::Int, Kind::String},
       "LoadMovie(3,\"b.movie\")"},
      {"goto label",
       CMD_FLASH_GOTO_LABEL,
       {Value::Str(L"/t"), Value::Str(L"intro")},
       {Kind::String, Kind::String},
       "TGotoLabel(\"/t\",\"intro\")"},
      {"play target",
       CMD_FLASH_PLAY_TARGET,
       {Value::Str(L"/clip")},
       {Kind::String},
       "TPlay(\"/clip\")"},
      {"set variable",
       CMD_FLASH_SET_VARIABLE,
       {Value::Str(L"name"), Value::Str(L"value")},
       {Kind::String, Kind::String},
       "SetVariable(\"name\",\"value\")"},
      {"call function",
       CMD_FLASH_CALL_FUNCTION,
       {Value::Str(L"<invoke/>")},
       {Kind::String},
       "CallFunction(\"<invoke/>\")"},
      {"scale",
       CMD_FLASH_SET_SCALE,
       {Value::Str(L"noscale")},
       {Kind::String},
       "put_Scale(\"noscale\")"},
      {"align", CMD_FLASH_SET_ALIGN, {Value::Str(L"TL")}, {Kind::String}, "put_SAlign(\"TL\")"},
      {"script access",
       CMD_FLASH_SET_SCRIPT_ACCESS,
       {Value::Str(L"always")},
       {Kind::String},
       "put_AllowScriptAccess(\"always\")"},
      {"networking",
       CMD_FLASH_SET_NETWORKING,
       {Value::Str(L"none")},
       {Kind::String},
       "put_AllowNetworking(\"none\")"},
      {"movie",
       CMD_FLASH_SET_MOVIE,
       {Value::Str(L"a.movie")},
       {Kind::String},
       "put_Movie(\"a.movie\")"},
      {"window message",
       CMD_WINDOW_MESSAGE,
       {Value::ULong(WM_KEYDOWN), Value::UInt(0x41), Value::Long(-5)},
       {Kind::ULong, Kind::UInt, Kind::Long},
       "OnWindowMessage(256,65,-5)"},
      {"transparent", CMD_FLASH_SET_TRANSPARENT, {Value::Int(0)}, {Kind::Int}, nullptr},
      {"render enabled", CMD_FLASH_SET_RENDER_ENABLED, {Value::Int(1)}, {Kind::Int}, nullptr},
  };
  return table;
}

TEST_F(HostFixture, EveryCommandReadsItsPayloadInOrderAndReachesTheControl) {
  GiveControl();
  for (const CommandCase& c : CommandTable()) {
    SCOPED_TRACE(c.name);
    // The check below looks at the front of the list, so calls left from the previous row must go
    // first.
    control->calls.clear();
    fake::InputStream in(c.payload);
    EXPECT_TRUE(Send(c.id, in));
    EXPECT_EQ(in.reads, c.reads);
    // The stream's position has to end at the payload's size: for the window message that is 3,
    // after a ULong, a UInt and a Long.
    EXPECT_EQ(in.next, c.payload.size()) << "every value is read";
    if (c.call) {
      // Calling front on an empty vector is undefined, so a missing call ends the test here and
      // the remaining rows do not run. Only the first call is compared, which lets a command make
      // further calls after it.
      ASSERT_FALSE(control->calls.empty());
      EXPECT_EQ(control->calls.front(), c.call);
    }
  }
}

TEST_F(HostFixture, WithoutAControlCommandsReadTheirPayloadAndDoNothingElse) {
  for (const CommandCase& c : CommandTable()) {
    SCOPED_TRACE(c.name);
    channel.events.clear();
    fake::InputStream in(c.payload);
    // A missing control is no failure to the sender: the command is still accepted and its payload
    // consumed as if the control were there.
    EXPECT_TRUE(Send(c.id, in));
    EXPECT_EQ(in.reads, c.reads);
    EXPECT_TRUE(channel.events.empty()) << "no notification, no callback";
  }
}

TEST_F(HostFixture, MovieCommandTrimsMemoryWithAndWithoutAControl) {
  fake::InputStream before({Value::Str(L"a.movie")});
  EXPECT_TRUE(Send(CMD_FLASH_SET_MOVIE, before));
  EXPECT_EQ(g_trims, 1);
  EXPECT_EQ(channel.Count(fake::Event::Send), 0) << "no cursor report without a control";

  GiveControl();
  fake::InputStream after({Value::Str(L"a.movie")});
  EXPECT_TRUE(Send(CMD_FLASH_SET_MOVIE, after));
  // The counter is not reset between the two halves, so 2 means one trim for each command.
  EXPECT_EQ(g_trims, 2);
  EXPECT_EQ(channel.SentWithId(0x1001C).size(), 1u) << "the cursor is reported once";
}

TEST_F(HostFixture, MovieCommandMarksAFullRepaintBeforeTheMovieIsSet) {
  GiveControl();
  // Cleared first, so that a flag already set before the command cannot pass for one set by it.
  Access::SetFullRedraw(*host, false);
  bool fullDuringPutMovie = false;
  // The hook samples the flag from inside the control's call. Looking after Send would show that a
  // repaint was marked, but not that it was marked before put_Movie. The rfind with position 0 is
  // a prefix test, since the recorded text also carries the argument.
  control->onCall = [&](const std::string& call) {
    if (call.rfind("put_Movie", 0) == 0) fullDuringPutMovie = Access::NeedsFullRedraw(*host);
  };
  fake::InputStream in({Value::Str(L"a.movie")});
  Send(CMD_FLASH_SET_MOVIE, in);
  EXPECT_TRUE(fullDuringPutMovie);
}

// A read of the wrong kind gives zero or null and still uses up its value. With a Long 3 before
// the url, the layer becomes 0 and the url is read correctly. With the two swapped, the second
// read meets the Int and gives null; had the failed first read stayed in place, it would have
// found the string. Reading past the end also gives null.
TEST_F(HostFixture, ValuesOfTheWrongKindReachTheControlAsZeros) {
  GiveControl();
  struct Case {
    const char* name;
    unsigned int id;
    std::vector<Value> payload;
    const char* call;
  } cases[] = {
      // The layer and the url swapped: both reads fail, the command still runs.
      {"load movie swapped",
       CMD_FLASH_LOAD_MOVIE,
       {Value::Str(L"b.movie"), Value::Int(3)},
       "LoadMovie(0,null)"},
      {"load movie long layer",
       CMD_FLASH_LOAD_MOVIE,
       {Value::Long(3), Value::Str(L"b.movie")},
       "LoadMovie(0,\"b.movie\")"},
      {"label cut short", CMD_FLASH_GOTO_LABEL, {Value::Str(L"/t")}, "TGotoLabel(\"/t\",null)"},
      {"null strings",
       CMD_FLASH_SET_VARIABLE,
       {Value::NullStr(), Value::NullStr()},
       "SetVariable(null,null)"},
      {"message as int",
       CMD_WINDOW_MESSAGE,
       {Value::Int(WM_KEYDOWN), Value::UInt(1), Value::Long(2)},
       "OnWindowMessage(0,1,2)"},
      {"empty payload", CMD_FLASH_PLAY_TARGET, {}, "TPlay(null)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    control->calls.clear();
    fake::InputStream in(c.payload);
    EXPECT_TRUE(Send(c.id, in));
    ASSERT_FALSE(control->calls.empty());
    EXPECT_EQ(control->calls.front(), c.call);
  }
}

TEST_F(HostFixture, UnknownIdsAreRefusedAndTheirPayloadIsLeftUnread) {
  // The list includes ids that travel the other way, such as 0x1001C, which the host itself sends
  // to report the cursor. They are not accepted as commands.
  const unsigned int ids[] = {0,       0x1023,  0x1025,  0x102A,    0x10000,
                              0x10007, 0x10017, 0x1001C, 0xFFFFFFFF};
  // The control is present so that an empty call list means the id was refused, not that there was
  // nothing to call.
  GiveControl();
  for (unsigned int id : ids) {
    SCOPED_TRACE(id);
    fake::InputStream in({Value::Int(1), Value::Str(L"x")});
    EXPECT_FALSE(Send(id, in));
    // The id is judged before any value is taken, so a refused message leaves the stream at its
    // start.
    EXPECT_TRUE(in.reads.empty());
    EXPECT_TRUE(control->calls.empty());
  }
  EXPECT_TRUE(channel.events.empty());
}

TEST_F(HostFixture, AnyNonZeroFlagCountsAsTrue) {
  GiveControl();
  Access::SetSurface(*host, 16, 8, CreateSystemBitmap(16, 8), 0, false);
  struct {
    const char* name;
    int flag;
    bool on;
  } cases[] = {{"1", 1, true}, {"2", 2, true}, {"-1", -1, true}, {"0", 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from rendering switched off, and the events are cleared afterwards. The
    // count then covers only the second command: flag 2 goes from off to on and paints one frame,
    // flag 0 stays off and paints none.
    fake::InputStream off({Value::Int(0)});
    Send(CMD_FLASH_SET_RENDER_ENABLED, off);
    channel.events.clear();
    fake::InputStream render({Value::Int(c.flag)});
    EXPECT_TRUE(Send(CMD_FLASH_SET_RENDER_ENABLED, render));
    EXPECT_EQ(Access::RenderEnabled(*host), c.on);
    EXPECT_EQ(channel.Count(fake::Event::FramePainted), c.on ? 1 : 0) << "switching on repaints";

    fake::InputStream opaque({Value::Int(0)});
    Send(CMD_FLASH_SET_TRANSPARENT, opaque);
    fake::InputStream transparent({Value::Int(c.flag)});
    EXPECT_TRUE(Send(CMD_FLASH_SET_TRANSPARENT, transparent));
    EXPECT_EQ(Access::Transparent(*host), c.on);
    // The white bitmap must exist exactly while the host is transparent, so switching to opaque
    // and back has to drop it and make it again.
    EXPECT_EQ(Access::BitmapWhite(*host) != 0, c.on);
  }
}

TEST_F(HostFixture, CallFunctionFreesTheResponseAndSendsNothing) {
  GiveControl();
  // Static because a member function of a local class cannot use the automatic variables around
  // it. It is cleared for each run, since it would otherwise keep entries when the test is
  // repeated.
  static std::vector<BSTR> freed;
  freed.clear();
  struct Spy {
    static void WINAPI Free(BSTR b) {
      // Freeing a null BSTR is legal and does nothing, so it is left out of the count.
      if (b) freed.push_back(b);
      // This call goes through the test module's own import, not the patched one in tessary.dll,
      // so it reaches the real function instead of calling itself.
      SysFreeString(b);
    }
  };
  // The holder lives in the base library, so its free goes through that library's imports.
  testing_support::IatPatch freeSpy(GetModuleHandleW(L"tessary.dll"), "oleaut32.dll",
                                    "SysFreeString", reinterpret_cast<void*>(&Spy::Free));
  fake::InputStream in({Value::Str(L"<invoke name=\"f\"/>")});
  EXPECT_TRUE(Send(CMD_FLASH_CALL_FUNCTION, in));
  ASSERT_EQ(freed.size(), 1u) << "the control's response is freed once";
  EXPECT_STREQ(freed[0], L"<string>reply</string>");
  EXPECT_TRUE(channel.events.empty());
}

TEST_F(HostFixture, GetFlashHandsOutANewReference) {
  IShockwaveFlash* flash = reinterpret_cast<IShockwaveFlash*>(0x1);
  EXPECT_FALSE(host->GetFlash(&flash));
  GiveControl();
  // The host holds references of its own, so the test compares with the count before the call and
  // not with a fixed number.
  LONG before = control->refs;
  ASSERT_TRUE(host->GetFlash(&flash));
  // The control is cast to more than one interface in these tests, and each base may have its own
  // address, so the comparison needs the cast to the interface handed out.
  EXPECT_EQ(flash, static_cast<IShockwaveFlash*>(control));
  EXPECT_EQ(control->refs, before + 1);
  // Returns the reference that GetFlash added for the caller.
  flash->Release();
}

TEST(HostHandlers, NullHostIsRefused) {
  testing_support::TestHost subject;  // throws when the factory gives no table
  tagHostHandlers* handlers = subject.handlers;
  fake::InputStream in({Value::Int(1)});
  EXPECT_FALSE(handlers->pfnOnMessage(nullptr, CMD_FLASH_PLAY, &in));
  EXPECT_FALSE(handlers->pfnOnResize(nullptr, 10, 10));
  EXPECT_FALSE(handlers->pfnDestroy(nullptr));
  EXPECT_TRUE(in.reads.empty());
  // The refused calls must leave the real host intact, so destroying it through its owner still
  // succeeds.
  EXPECT_TRUE(subject.DestroyHost());
}

TEST(HostHandlers, FactoryMakesOneHostPerCallWithItsOwnTable) {
  testing_support::TestHost a, b;
  tagHostHandlers* first = a.handlers;
  tagHostHandlers* second = b.handlers;
  EXPECT_NE(first, second);
  EXPECT_NE(first->pHost, second->pHost);
  // The table and the host point at each other: pHost leads to the host, and its Handlers leads
  // back to the same table.
  EXPECT_EQ(static_cast<CFlashHost*>(first->pHost)->Handlers(), first);
  EXPECT_EQ(Access::Callbacks(*static_cast<CFlashHost*>(first->pHost)), a.channel.table());
  EXPECT_TRUE(a.DestroyHost());
  EXPECT_TRUE(b.DestroyHost());
}

}  // namespace
