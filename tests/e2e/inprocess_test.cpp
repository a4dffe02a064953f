// The host with the stand-in control created through COM from the registry, driven through
// its handler table as the channel library drives it: frames with real pixels, input and
// cursor, script events, and the version rules against real version resources.
#include <gtest/gtest.h>

#include <windows.h>
#include <oleauto.h>

#include <functional>
#include <string>
#include <vector>

#include "host/flash_host.h"
#include "service/service_main.h"
#include "site/flash_site.h"
#include "standin_probe.h"
#include "standin_versions.h"
#include "support/channel_recorder.h"
#include "support/fake_channel.h"
#include "support/host_access.h"
#include "support/host_fixture.h"
#include "support/redirected_classes.h"

using Access = CFlashHostTestAccess;
using fake::Event;
using fake::Value;

namespace {

std::wstring Sample(const wchar_t* name) { return std::wstring(kStandinSamplesDir) + L"\\" + name; }

// Registers this build tree's default stand-in once per process (the call is idempotent).
void RegisterStandin() {
  static bool done = false;
  if (done) return;
  std::wstring path = std::wstring(kStandinBinDir) + L"\\" + kStandinDefaultPath;
  HMODULE module = LoadLibraryW(path.c_str());
  ASSERT_NE(module, nullptr) << "cannot load " << fake::Narrow(path.c_str());
  auto registerServer =
      reinterpret_cast<HRESULT(STDAPICALLTYPE*)()>(GetProcAddress(module, "DllRegisterServer"));
  ASSERT_NE(registerServer, nullptr);
  ASSERT_EQ(registerServer(), S_OK);
  FreeLibrary(module);
  done = true;
}

// Runs the thread's messages (the control's timers) until the predicate holds or time is up.
bool PumpUntil(const std::function<bool()>& done, DWORD timeoutMs) {
  DWORD start = GetTickCount();
  while (!done()) {
    DWORD elapsed = GetTickCount() - start;
    if (elapsed >= timeoutMs) return false;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, timeoutMs - elapsed, QS_ALLINPUT);
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
  return true;
}
void PumpFor(DWORD ms) {
  PumpUntil([] { return false; }, ms);
}

struct Pixel {
  BYTE b, g, r, a;
};
Pixel PixelAt(BitmapId bitmap, int x, int y) {
  tagBitmapBits bits{};
  RECT one{x, y, x + 1, y + 1};
  Pixel p{};
  if (LockBitmapBits(bitmap, &bits, &one)) {
    p = *reinterpret_cast<Pixel*>(bits.pBits);
    UnlockBitmapBits(bitmap, 0);
  }
  return p;
}

// The stand-in's probe, through the control the host holds; null without a control or when
// the control is not the stand-in.
common::ComPtr<IStandinProbe> ProbeOf(CFlashHost& host) {
  common::ComPtr<IStandinProbe> probe;
  IShockwaveFlash* flash = nullptr;
  if (host.GetFlash(&flash)) {
    flash->QueryInterface(IID_IStandinProbe, probe.put_void());
    flash->Release();
  }
  return probe;
}

// The host with no control until CMD_FLASH_CREATE makes the stand-in through COM.
struct InProcess : testing_support::HostFixture {
  static void SetUpTestSuite() { CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); }
  void SetUp() override { RegisterStandin(); }
  // The control's own timers and COM's clean-up run once the host has let go of it.
  void TearDown() override {
    HostFixture::TearDown();
    PumpFor(20);
  }

  void Create(int width, int height, bool transparent) {
    ASSERT_TRUE(SendCreate(width, height, transparent));
    ASSERT_EQ(channel.Count(Event::CreateFailed), 0) << "the stand-in is not registered";
  }
  void Movie(const wchar_t* name) {
    ASSERT_TRUE(Send(CMD_FLASH_SET_MOVIE, {Value::Str(Sample(name))}));
  }
  void Mouse(UINT message, int x, int y, WPARAM keys = 0) {
    Send(CMD_WINDOW_MESSAGE, {Value::ULong(message), Value::UInt(static_cast<unsigned>(keys)),
                              Value::Long(MAKELPARAM(x, y))});
  }
  int Frames() const { return channel.Count(Event::FramePainted); }
  bool WaitFrames(int count, DWORD timeoutMs = 3000) {
    return PumpUntil([&] { return Frames() >= count; }, timeoutMs);
  }
  std::vector<long> Cursors() const { return testing_support::CursorsSent(channel); }
};

TEST_F(InProcess, AnOpaqueMoviePlaysAndItsFramesCarryTheStage) {
  Create(320, 240, false);
  Movie(L"bounce.movie");
  ASSERT_TRUE(WaitFrames(5)) << "the movie animates through the site";

  ASSERT_GE(channel.events.size(), 2u);
  EXPECT_EQ(channel.events[0].type, Event::SurfaceResized);
  EXPECT_EQ(channel.events[0].a, 320);
  EXPECT_EQ(channel.events[0].b, 240);
  // Every frame-painted callback is followed by the frame-ready notification of the surface.
  for (size_t i = 0; i < channel.events.size(); ++i) {
    if (channel.events[i].type != Event::FramePainted) continue;
    ASSERT_LT(i + 1, channel.events.size());
    const Event& ready = channel.events[i + 1];
    ASSERT_EQ(ready.type, Event::Send);
    EXPECT_EQ(ready.writes, (std::vector<Value>{Value::UInt(0x102A), Value::Size(320, 240)}));
  }
  const Event* first = nullptr;
  for (const Event& e : channel.events)
    if (e.type == Event::FramePainted && !first) first = &e;
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->bitmap, Access::Bitmap(*host));
  EXPECT_EQ(first->c, 320) << "the first frame after a movie is the whole surface";
  EXPECT_EQ(first->d, 240);
  // A corner the ball and the title never reach shows the stage colour #204080.
  Pixel p = PixelAt(Access::Bitmap(*host), 312, 48);
  EXPECT_EQ(p.r, 0x20);
  EXPECT_EQ(p.g, 0x40);
  EXPECT_EQ(p.b, 0x80);
}

TEST_F(InProcess, ATransparentMovieGivesPremultipliedAlpha) {
  Create(400, 300, true);
  Movie(L"overlay.movie");
  ASSERT_TRUE(WaitFrames(3));
  // The blue rectangle (alpha 192) stands still; the top right corner is never painted.
  Pixel blue = PixelAt(Access::Bitmap(*host), 200, 140);
  EXPECT_NEAR(blue.a, 192, 1);
  EXPECT_NEAR(blue.b, 192, 1) << "colour premultiplied by alpha";
  EXPECT_EQ(blue.g, 0);
  EXPECT_EQ(blue.r, 0);
  Pixel empty = PixelAt(Access::Bitmap(*host), 396, 4);
  EXPECT_EQ(empty.a, 0);
  EXPECT_EQ(empty.b + empty.g + empty.r, 0);
}

TEST_F(InProcess, MouseMessagesReachTheControlAndReportTheCursor) {
  Create(400, 300, true);
  Movie(L"overlay.movie");
  WaitFrames(1);
  channel.events.clear();
  Mouse(WM_MOUSEMOVE, 360, 135);  // over the button: hand
  Mouse(WM_MOUSEMOVE, 396, 4);    // over nothing: arrow
  Mouse(WM_LBUTTONUP, 396, 4);    // forwarded, no cursor report
  Mouse(WM_KEYDOWN, 0x41, 0);     // forwarded, no cursor report
  EXPECT_EQ(Cursors(), (std::vector<long>{32649, 32512}));

  channel.events.clear();
  Mouse(WM_LBUTTONDOWN, 360, 135, MK_LBUTTON);
  Mouse(WM_LBUTTONUP, 360, 135);
  auto fs = channel.SentWithId(0x1001A);
  ASSERT_EQ(fs.size(), 1u) << "a click on the button raises its FSCommand";
  EXPECT_EQ(fs[0][1], Value::Str(L"clicked"));
  EXPECT_EQ(fs[0][2], Value::Str(L"close"));
  EXPECT_EQ(Cursors(), (std::vector<long>{32649})) << "only the button-down reports";
}

TEST_F(InProcess, ScriptEventsArriveAsNotifications) {
  Create(320, 200, false);
  Movie(L"buttons.movie");
  ASSERT_TRUE(PumpUntil([&] { return !channel.SentWithId(0x1001A).empty(); }, 3000));
  auto fs = channel.SentWithId(0x1001A);
  EXPECT_EQ(fs[0][1], Value::Str(L"ready"));
  EXPECT_EQ(fs[0][2], Value::Str(L"buttons"));

  channel.events.clear();
  Mouse(WM_LBUTTONDOWN, 80, 80, MK_LBUTTON);
  Mouse(WM_LBUTTONUP, 80, 80);
  auto calls = channel.SentWithId(0x1001B);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0][1],
            Value::Str(L"<invoke name=\"ok\" returntype=\"xml\"><arguments></arguments></invoke>"));

  // A call into the movie is answered to the host, which keeps the answer to itself.
  channel.events.clear();
  EXPECT_TRUE(Send(CMD_FLASH_CALL_FUNCTION, {Value::Str(L"<invoke name=\"getStatus\"/>")}));
  EXPECT_TRUE(channel.Sent().empty());
}

TEST_F(InProcess, ResizeTransparencyAndRenderingReshapeTheFrames) {
  Create(200, 150, false);
  Movie(L"bounce.movie");
  ASSERT_TRUE(WaitFrames(2));

  channel.events.clear();
  handlers->pfnOnResize(host, 300, 200);
  ASSERT_FALSE(channel.events.empty());
  EXPECT_EQ(channel.events[0].type, Event::SurfaceResized);
  EXPECT_EQ(channel.events[0].a, 300);
  ASSERT_TRUE(WaitFrames(1));
  for (const Event& e : channel.events)
    if (e.type == Event::FramePainted) {
      EXPECT_EQ(e.c, 300) << "the first frame after a resize is the whole surface";
      EXPECT_EQ(e.d, 200);
      break;
    }

  Send(CMD_FLASH_SET_TRANSPARENT, {Value::Int(1)});
  EXPECT_TRUE(Access::Transparent(*host));
  EXPECT_NE(Access::BitmapWhite(*host), 0u);

  Send(CMD_FLASH_SET_RENDER_ENABLED, {Value::Int(0)});
  channel.events.clear();
  PumpFor(300);
  EXPECT_EQ(Frames(), 0) << "nothing is drawn while rendering is off";
  Send(CMD_FLASH_SET_RENDER_ENABLED, {Value::Int(1)});
  ASSERT_GE(Frames(), 1) << "switching on repaints at once";
  const Event* full = nullptr;
  for (const Event& e : channel.events)
    if (e.type == Event::FramePainted && !full) full = &e;
  EXPECT_EQ(full->a, 0);
  EXPECT_EQ(full->c, 300);
  EXPECT_EQ(full->d, 200);
}

TEST_F(InProcess, TeardownSendsNothingAndLeavesNoHandles) {
  auto cycle = [&] {
    testing_support::TestHost subject;
    subject.SendCreate(160, 120, 1);
    subject.Send(CMD_FLASH_SET_MOVIE, {Value::Str(Sample(L"overlay.movie"))});
    PumpFor(60);
    size_t before = subject.channel.events.size();
    subject.DestroyHost();
    PumpFor(60);
    return subject.channel.events.size() - before;
  };
  EXPECT_EQ(cycle(), 0u);  // also warms up what COM keeps for the process
  DWORD handlesBefore = 0, handlesAfter = 0;
  GetProcessHandleCount(GetCurrentProcess(), &handlesBefore);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(cycle(), 0u) << "cycle " << i;
  GetProcessHandleCount(GetCurrentProcess(), &handlesAfter);
  EXPECT_EQ(handlesAfter, handlesBefore);
}

// Classes under a per-process test key stand in for HKEY_CLASSES_ROOT while a row runs, so
// that the host reads the path of one versioned build.
class RegisteredVersion {
 public:
  explicit RegisteredVersion(const std::wstring& path) {
    m_classes.RegisterControl(path.c_str());
    m_classes.SetString(kInproc, L"ThreadingModel", L"Apartment");
    m_classes.SetString(L"ShockwaveFlash.ShockwaveFlash\\CLSID", nullptr,
                        L"{D27CDB6E-AE6D-11cf-96B8-444553540000}");
  }

 private:
  static constexpr const wchar_t* kInproc =
      L"CLSID\\{D27CDB6E-AE6D-11cf-96B8-444553540000}\\InprocServer32";
  testing_support::RedirectedClasses m_classes{L"e2e"};
};

TEST_F(InProcess, TheVersionRulesHoldForRealVersionResources) {
  struct Expect {
    const wchar_t* version;
    bool accepted;
    bool hostTimers;
  } expectations[] = {
      {L"7.0.19.0", false, false}, {L"8.0.0.0", true, true},      {L"9.0.124.0", true, true},
      {L"10.0.45.2", true, true},  {L"10.1.52.14", true, true},   {L"10.1.53.64", true, false},
      {L"10.2.0.0", true, true},   {L"10.2.152.26", true, false}, {L"11.0.1.152", true, false},
  };
  for (const StandinBuild& build : kStandinBuilds) {
    const Expect* expect = nullptr;
    for (const Expect& e : expectations)
      if (std::wstring(e.version) == build.version) expect = &e;
    if (!expect) continue;
    SCOPED_TRACE(fake::Narrow(build.version));
    testing_support::TestHost row;
    fake::ChannelRecorder& recorder = row.channel;
    CFlashHost* hostUnderTest = row.host;
    {
      RegisteredVersion registered(std::wstring(kStandinBinDir) + L"\\" + build.path);
      EXPECT_TRUE(row.SendCreate(64, 64, 0));
    }
    EXPECT_EQ(Access::VersionMS(*hostUnderTest), build.versionMS);
    EXPECT_EQ(Access::VersionLS(*hostUnderTest), build.versionLS);
    EXPECT_EQ(recorder.Count(Event::CreateFailed), expect->accepted ? 0 : 1);
    if (expect->accepted) {
      ASSERT_NE(Access::Site(*hostUnderTest), nullptr);
      EXPECT_EQ(Access::Site(*hostUnderTest)->UsesHostTimers(), expect->hostTimers);
      // The control ticks from the host's timers exactly when the site offers them.
      row.Send(CMD_FLASH_SET_MOVIE, {Value::Str(Sample(L"bounce.movie"))});
      common::ComPtr<IStandinProbe> probe = ProbeOf(*hostUnderTest);
      ASSERT_TRUE(probe) << "the host holds the stand-in";
      long source = 0, interval = 0;
      probe->GetTimerSource(&source, &interval);
      EXPECT_EQ(source, expect->hostTimers ? STANDIN_TIMER_HOST : STANDIN_TIMER_OWN);
      EXPECT_TRUE(PumpUntil([&] { return recorder.Count(Event::FramePainted) >= 2; }, 3000))
          << "frames arrive on either kind of timer";
    } else {
      EXPECT_EQ(Access::Site(*hostUnderTest), nullptr);
    }
    row.DestroyHost();
    PumpFor(20);
  }
}

}  // namespace
