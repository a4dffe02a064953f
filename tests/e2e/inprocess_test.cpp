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

struct InProcess : ::testing::Test {
  static void SetUpTestSuite() {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  }
  void SetUp() override {
    RegisterStandin();
    handlers = FlashHostFactory(channel.table());
    host = static_cast<CFlashHost*>(handlers->pHost);
  }
  void TearDown() override {
    if (handlers) handlers->pfnDestroy(handlers->pHost);
    PumpFor(20);
  }

  bool Command(unsigned int id, std::vector<Value> values) {
    fake::InputStream in(std::move(values));
    return handlers->pfnOnMessage(handlers->pHost, id, &in);
  }
  void Create(int width, int height, bool transparent) {
    ASSERT_TRUE(Command(CMD_FLASH_CREATE, {Value::Size(width, height), Value::Int(transparent)}));
    ASSERT_EQ(channel.Count(Event::CreateFailed), 0) << "the stand-in is not registered";
  }
  void Movie(const wchar_t* name) {
    ASSERT_TRUE(Command(CMD_FLASH_SET_MOVIE, {Value::Str(Sample(name))}));
  }
  void Mouse(UINT message, int x, int y, WPARAM keys = 0) {
    Command(CMD_WINDOW_MESSAGE, {Value::ULong(message), Value::UInt(static_cast<unsigned>(keys)),
                                 Value::Long(MAKELPARAM(x, y))});
  }
  int Frames() const { return channel.Count(Event::FramePainted); }
  bool WaitFrames(int count, DWORD timeoutMs = 3000) {
    return PumpUntil([&] { return Frames() >= count; }, timeoutMs);
  }
  std::vector<long> Cursors() const {
    std::vector<long> values;
    for (const auto& m : channel.SentWithId(0x1001C)) values.push_back(static_cast<long>(m[1].number));
    return values;
  }
  common::ComPtr<IStandinProbe> Probe() {
    common::ComPtr<IStandinProbe> probe;
    IShockwaveFlash* flash = nullptr;
    if (host->GetFlash(&flash)) {
      flash->QueryInterface(IID_IStandinProbe, probe.put_void());
      flash->Release();
    }
    return probe;
  }

  fake::ChannelRecorder channel;
  tagHostHandlers* handlers = nullptr;
  CFlashHost* host = nullptr;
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
  EXPECT_TRUE(Command(CMD_FLASH_CALL_FUNCTION, {Value::Str(L"<invoke name=\"getStatus\"/>")}));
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

  Command(CMD_FLASH_SET_TRANSPARENT, {Value::Int(1)});
  EXPECT_TRUE(Access::Transparent(*host));
  EXPECT_NE(Access::BitmapWhite(*host), 0u);

  Command(CMD_FLASH_SET_RENDER_ENABLED, {Value::Int(0)});
  channel.events.clear();
  PumpFor(300);
  EXPECT_EQ(Frames(), 0) << "nothing is drawn while rendering is off";
  Command(CMD_FLASH_SET_RENDER_ENABLED, {Value::Int(1)});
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
    fake::ChannelRecorder recorder;
    tagHostHandlers* h = FlashHostFactory(recorder.table());
    fake::InputStream create({Value::Size(160, 120), Value::Int(1)});
    h->pfnOnMessage(h->pHost, CMD_FLASH_CREATE, &create);
    fake::InputStream movie({Value::Str(Sample(L"overlay.movie"))});
    h->pfnOnMessage(h->pHost, CMD_FLASH_SET_MOVIE, &movie);
    PumpFor(60);
    size_t before = recorder.events.size();
    h->pfnDestroy(h->pHost);
    PumpFor(60);
    return recorder.events.size() - before;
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
    m_name = L"Software\\flashhost-tests\\e2e-" + std::to_wstring(GetCurrentProcessId());
    RegDeleteTreeW(HKEY_CURRENT_USER, m_name.c_str());
    RegCreateKeyExW(HKEY_CURRENT_USER, m_name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                    &m_root, nullptr);
    HKEY key;
    RegCreateKeyExW(m_root,
                    L"CLSID\\{D27CDB6E-AE6D-11cf-96B8-444553540000}\\InprocServer32", 0,
                    nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    SetString(key, nullptr, path);
    SetString(key, L"ThreadingModel", L"Apartment");
    RegCloseKey(key);
    RegCreateKeyExW(m_root, L"ShockwaveFlash.ShockwaveFlash\\CLSID", 0, nullptr, 0,
                    KEY_ALL_ACCESS, nullptr, &key, nullptr);
    SetString(key, nullptr, L"{D27CDB6E-AE6D-11cf-96B8-444553540000}");
    RegCloseKey(key);
    RegOverridePredefKey(HKEY_CLASSES_ROOT, m_root);
  }
  ~RegisteredVersion() {
    RegOverridePredefKey(HKEY_CLASSES_ROOT, nullptr);
    RegCloseKey(m_root);
    RegDeleteTreeW(HKEY_CURRENT_USER, m_name.c_str());
  }

 private:
  static void SetString(HKEY key, const wchar_t* name, const std::wstring& value) {
    RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  }

  std::wstring m_name;
  HKEY m_root = nullptr;
};

TEST_F(InProcess, TheVersionRulesHoldForRealVersionResources) {
  struct Expect {
    const wchar_t* version;
    bool accepted;
    bool hostTimers;
  } expectations[] = {
      {L"7.0.19.0", false, false},  {L"8.0.0.0", true, true},     {L"9.0.124.0", true, true},
      {L"10.0.45.2", true, true},   {L"10.1.52.14", true, true},  {L"10.1.53.64", true, false},
      {L"10.2.0.0", true, true},    {L"10.2.152.26", true, false}, {L"11.0.1.152", true, false},
  };
  for (const StandinBuild& build : kStandinBuilds) {
    const Expect* expect = nullptr;
    for (const Expect& e : expectations)
      if (std::wstring(e.version) == build.version) expect = &e;
    if (!expect) continue;
    SCOPED_TRACE(fake::Narrow(build.version));
    fake::ChannelRecorder recorder;
    tagHostHandlers* h = FlashHostFactory(recorder.table());
    auto* hostUnderTest = static_cast<CFlashHost*>(h->pHost);
    {
      RegisteredVersion registered(std::wstring(kStandinBinDir) + L"\\" + build.path);
      fake::InputStream in({Value::Size(64, 64), Value::Int(0)});
      EXPECT_TRUE(h->pfnOnMessage(hostUnderTest, CMD_FLASH_CREATE, &in));
    }
    EXPECT_EQ(Access::VersionMS(*hostUnderTest), build.versionMS);
    EXPECT_EQ(Access::VersionLS(*hostUnderTest), build.versionLS);
    EXPECT_EQ(recorder.Count(Event::CreateFailed), expect->accepted ? 0 : 1);
    if (expect->accepted) {
      ASSERT_NE(Access::Site(*hostUnderTest), nullptr);
      EXPECT_EQ(Access::Site(*hostUnderTest)->m_useHostTimers != FALSE, expect->hostTimers);
      // The control ticks from the host's timers exactly when the site offers them.
      fake::InputStream movie({Value::Str(Sample(L"bounce.movie"))});
      h->pfnOnMessage(hostUnderTest, CMD_FLASH_SET_MOVIE, &movie);
      common::ComPtr<IStandinProbe> probe;
      IShockwaveFlash* flash = nullptr;
      ASSERT_TRUE(hostUnderTest->GetFlash(&flash));
      flash->QueryInterface(IID_IStandinProbe, probe.put_void());
      flash->Release();
      ASSERT_TRUE(probe);
      long source = 0, interval = 0;
      probe->GetTimerSource(&source, &interval);
      EXPECT_EQ(source, expect->hostTimers ? STANDIN_TIMER_HOST : STANDIN_TIMER_OWN);
      EXPECT_TRUE(PumpUntil([&] { return recorder.Count(Event::FramePainted) >= 2; }, 3000))
          << "frames arrive on either kind of timer";
    } else {
      EXPECT_EQ(Access::Site(*hostUnderTest), nullptr);
    }
    h->pfnDestroy(hostUnderTest);
    PumpFor(20);
  }
}

}  // namespace
