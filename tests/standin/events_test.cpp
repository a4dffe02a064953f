// The control's events through its connection point, its answers to mouse input, and how a
// movie that cannot be loaded fails.
#include <gtest/gtest.h>

#include <olectl.h>

#include "standin/control_fixture.h"

namespace standin_test {
namespace {

// The external call that a click on the OK button must send. The click test compares it as a whole
// string, so the attribute order and the empty arguments element count too.
constexpr wchar_t kOkRequest[] =
    L"<invoke name=\"ok\" returntype=\"xml\"><arguments></arguments></invoke>";

// Packs a position the way mouse messages carry it, x in the low word and y in the high word:
// At(30, 70) is 70 * 65536 + 30 = 4587550.
LPARAM At(int x, int y) { return MAKELPARAM(x, y); }

TEST_F(ControlTest, LoadingFiresProgressThenReadyStateThenFrameScripts) {
  // The sink has to be connected before the load: the events are fired while Load runs, and a
  // later sink would miss them.
  ASSERT_EQ(AdviseSink(sink, &cookie), S_OK);
  ASSERT_EQ(Load(L"buttons.movie"), S_OK);
  // Asserted rather than expected, because the lines below index the first three events. No
  // messages are pumped in between, so all three must have arrived by the time Load returns.
  ASSERT_EQ(sink.events.size(), 3u);
  EXPECT_EQ(sink.events[0].id, DISPID_FLASH_PROGRESS);
  EXPECT_EQ(sink.events[0].args, std::vector<std::wstring>{L"100"});
  EXPECT_EQ(sink.events[1].id, DISPID_FLASH_READYSTATECHANGE);
  EXPECT_EQ(sink.events[1].args, std::vector<std::wstring>{L"4"});
  // The sink lists arguments as text, where a number and a string "4" look the same, so the
  // VARIANT type is checked separately.
  EXPECT_EQ(sink.events[1].types, std::vector<VARTYPE>{VT_I4});
  EXPECT_EQ(sink.events[2].id, DISPID_FLASH_FSCOMMAND);
  // rgvarg[1] is the command, rgvarg[0] the arguments: the sink lists them first first.
  EXPECT_EQ(sink.events[2].args, (std::vector<std::wstring>{L"ready", L"buttons"}));
  EXPECT_EQ(sink.events[2].types, (std::vector<VARTYPE>{VT_BSTR, VT_BSTR}));
  long state = 0;
  EXPECT_EQ(flash->get_ReadyState(&state), S_OK);
  EXPECT_EQ(state, 4);
  long percent = 0;
  EXPECT_EQ(flash->PercentLoaded(&percent), S_OK);
  EXPECT_EQ(percent, 100);
}

TEST_F(ControlTest, FrameScriptsFireWhileThePlayheadMoves) {
  ASSERT_EQ(Activate(), S_OK);
  ASSERT_EQ(AdviseSink(sink, &cookie), S_OK);
  ASSERT_EQ(Load(L"buttons.movie"), S_OK);
  // Drops the events of the load itself, among them the "ready" command of the first frame, so
  // that what follows comes from the ticks.
  sink.events.clear();
  // A tick moves the playhead by one frame, so 19 ticks lead from frame 0 to frame 19. The six
  // left over show that the movie stays there and does not run the last script again.
  for (int i = 0; i < 25; ++i) probe->ForceTick();
  EXPECT_EQ(sink.FsCommands(), std::vector<std::wstring>{L"finished|buttons"})
      << "once: the movie stops at its last frame";
  EXPECT_EQ(Frame(), 19);
  VARIANT_BOOL playing = VARIANT_TRUE;
  EXPECT_EQ(flash->IsPlaying(&playing), S_OK);
  EXPECT_EQ(playing, VARIANT_FALSE);
  BSTR status = nullptr;
  ASSERT_EQ(flash->GetVariable(Bstr(L"status"), &status), S_OK);
  EXPECT_EQ(Take(status), L"done") << "set by the last frame's script";
}

TEST_F(ControlTest, EverySinkGetsEveryEventUntilItUnadvises) {
  TestSink second;
  DWORD c1 = 0, c2 = 0;
  ASSERT_EQ(AdviseSink(sink, &c1), S_OK);
  ASSERT_EQ(AdviseSink(second, &c2), S_OK);
  // Zero must not be handed out as a cookie, since callers use it for "not connected". The two
  // cookies must differ because Unadvise finds the connection by cookie alone.
  EXPECT_NE(c1, 0u);
  EXPECT_NE(c2, 0u);
  EXPECT_NE(c1, c2);
  ASSERT_EQ(Load(L"buttons.movie"), S_OK);
  EXPECT_EQ(sink.events.size(), 3u);
  EXPECT_EQ(second.events.size(), 3u);

  auto container = Query<IConnectionPointContainer>(control.get(), IID_IConnectionPointContainer);
  common::ComPtr<IConnectionPoint> point;
  ASSERT_EQ(container->FindConnectionPoint(DIID_ShockwaveFlashEvents, point.put()), S_OK);
  ASSERT_EQ(point->Unadvise(c1), S_OK);
  // Unadvise gives back the control's reference at once, not at the next event or when the control
  // goes away.
  EXPECT_EQ(sink.refs, 0);
  // A cookie is spent after its first use. It gets the same answer as a number that was not handed
  // out at all, and neither call may disturb the second sink's connection.
  EXPECT_EQ(point->Unadvise(c1), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(point->Unadvise(12345), CONNECT_E_NOCONNECTION);
  ASSERT_EQ(Load(L"buttons.movie"), S_OK);
  EXPECT_EQ(sink.events.size(), 3u);
  // Three events from each of the two loads, while the first sink stays at the three from before
  // its Unadvise.
  EXPECT_EQ(second.events.size(), 6u);
}

TEST_F(ControlTest, ASinkMayUnadviseWhileItIsCalled) {
  TestSink first, second;
  DWORD c1 = 0, c2 = 0;
  ASSERT_EQ(AdviseSink(first, &c1), S_OK);
  ASSERT_EQ(AdviseSink(second, &c2), S_OK);
  auto container = Query<IConnectionPointContainer>(control.get(), IID_IConnectionPointContainer);
  common::ComPtr<IConnectionPoint> point;
  ASSERT_EQ(container->FindConnectionPoint(DIID_ShockwaveFlashEvents, point.put()), S_OK);
  // Starts at a value no reference count can have, so a callback that did not run cannot pass for
  // a count.
  LONG refsInside = -1;
  // At the first event the first sink cuts both connections.
  first.onEvent = [&](const TestSink::Event&) {
    // The sink adds the event to its list before it calls onEvent, so a size of 1 means the first
    // event. Later ones must not unadvise again with spent cookies.
    if (first.events.size() != 1) return;
    // The second sink is cut while the same event is still being handed round. The control must
    // check that a connection still exists before each call, not just when it starts the round.
    point->Unadvise(c2);
    point->Unadvise(c1);
    refsInside = first.refs;
  };
  ASSERT_EQ(Load(L"buttons.movie"), S_OK);
  EXPECT_EQ(first.events.size(), 1u);
  // The connection's own reference went with Unadvise(c1). The one left belongs to the running
  // call and keeps the sink valid until its handler returns; afterwards the count is 0.
  EXPECT_EQ(refsInside, 1) << "held by the control while it runs";
  EXPECT_TRUE(second.events.empty()) << "unadvised before its turn";
  EXPECT_EQ(first.refs, 0);
  EXPECT_EQ(second.refs, 0);
}

TEST_F(ControlTest, TheConnectionPointAnswersPlainly) {
  auto container = Query<IConnectionPointContainer>(control.get(), IID_IConnectionPointContainer);
  ASSERT_TRUE(container);
  common::ComPtr<IConnectionPoint> point;
  EXPECT_EQ(container->FindConnectionPoint(IID_IDispatch, point.put()), CONNECT_E_NOCONNECTION);
  EXPECT_FALSE(point);
  common::ComPtr<IEnumConnectionPoints> points;
  EXPECT_EQ(container->EnumConnectionPoints(points.put()), E_NOTIMPL);
  ASSERT_EQ(container->FindConnectionPoint(DIID_ShockwaveFlashEvents, point.put()), S_OK);
  IID iid{};
  EXPECT_EQ(point->GetConnectionInterface(&iid), S_OK);
  EXPECT_TRUE(IsEqualIID(iid, DIID_ShockwaveFlashEvents));
  common::ComPtr<IConnectionPointContainer> back;
  EXPECT_EQ(point->GetConnectionPointContainer(back.put()), S_OK);
  // COM promises one fixed pointer per object for IUnknown alone, so identity is compared through
  // it and not through the container interfaces.
  EXPECT_EQ(Query<IUnknown>(back.get(), IID_IUnknown).get(),
            Query<IUnknown>(control.get(), IID_IUnknown).get());
  // Starts at a value other than zero to show that a failing Advise clears the cookie instead of
  // leaving it as it was.
  DWORD c = 7;
  EXPECT_EQ(point->Advise(nullptr, &c), E_POINTER);
  EXPECT_EQ(c, 0u);
  TestSink refusing;
  refusing.refuseEventsIid = true;
  EXPECT_EQ(point->Advise(static_cast<IDispatch*>(&refusing), &c), CONNECT_E_CANNOTCONNECT);
  // A sink that does not offer the events interface is turned down, and the attempt must not leave
  // a reference on it.
  EXPECT_EQ(refusing.refs, 0);
  // The point shares the control's count: holding it alone keeps the control alive.
  back = nullptr;
  container = nullptr;
  probe = nullptr;
  flash = nullptr;
  control = nullptr;
  EXPECT_EQ(point->GetConnectionInterface(&iid), S_OK);
  ASSERT_EQ(point->GetConnectionPointContainer(back.put()), S_OK);
  EXPECT_TRUE(Query<IShockwaveFlash>(back.get(), IID_IShockwaveFlash));
  back = nullptr;
  point = nullptr;
}

TEST_F(ControlTest, TheCursorShowsWhatIsUnderTheMouse) {
  // Has to be set before Activate, which passes the rectangle to the control. The mouse positions
  // below are for this size.
  site.rect = {0, 0, 320, 200};
  ASSERT_EQ(Activate(), S_OK);
  ASSERT_EQ(Load(L"buttons.movie"), S_OK);
  auto windowless =
      Query<IOleInPlaceObjectWindowless>(control.get(), IID_IOleInPlaceObjectWindowless);
  const struct {
    const char* name;
    int x, y;
    LPCWSTR cursor;
  } cases[] = {
      {"OK button", 30, 70, IDC_HAND},
      {"OK button under its label", 70, 80, IDC_HAND},
      {"Reset button", 290, 95, IDC_HAND},
      {"text area", 100, 150, IDC_IBEAM},
      {"panel", 5, 5, IDC_ARROW},
      {"between the buttons", 160, 80, IDC_ARROW},
      {"just right of the OK button", 140, 70, IDC_ARROW},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The wait cursor is one that no case expects, so a control that leaves the cursor alone fails
    // the comparison.
    SetCursor(LoadCursorW(nullptr, IDC_WAIT));
    // Starts at 1 so that the 0 checked below must have been written by the call.
    LRESULT result = 1;
    EXPECT_EQ(windowless->OnWindowMessage(WM_MOUSEMOVE, 0, At(c.x, c.y), &result), S_OK);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(GetCursor(), LoadCursorW(nullptr, c.cursor));
    // WM_SETCURSOR carries no position: the last move decides.
    SetCursor(LoadCursorW(nullptr, IDC_WAIT));
    EXPECT_EQ(
        windowless->OnWindowMessage(WM_SETCURSOR, 0, MAKELPARAM(HTCLIENT, WM_MOUSEMOVE), &result),
        S_OK);
    EXPECT_EQ(GetCursor(), LoadCursorW(nullptr, c.cursor));
  }
  SetCursor(LoadCursorW(nullptr, IDC_WAIT));
  LRESULT result = 0;
  // x = 400 lies beyond the 320 wide rectangle. S_FALSE tells the container that the message was
  // not handled and that it should do its own default processing.
  EXPECT_EQ(windowless->OnWindowMessage(WM_MOUSEMOVE, 0, At(400, 50), &result), S_FALSE)
      << "outside the object";
  EXPECT_EQ(GetCursor(), LoadCursorW(nullptr, IDC_WAIT)) << "left to the container";
  EXPECT_EQ(windowless->OnWindowMessage(WM_KEYDOWN, VK_SPACE, 0, &result), S_FALSE);
}

TEST_F(ControlTest, AClickIsAPressAndAReleaseOnTheSameButton) {
  site.rect = {0, 0, 320, 200};
  ASSERT_EQ(Activate(), S_OK);
  ASSERT_EQ(AdviseSink(sink, &cookie), S_OK);
  ASSERT_EQ(Load(L"buttons.movie"), S_OK);
  auto windowless =
      Query<IOleInPlaceObjectWindowless>(control.get(), IID_IOleInPlaceObjectWindowless);
  // Each row is one press and one release. S_OK means the control used the message, S_FALSE that
  // it left it to the container. The press decides for both: after a press on OK the release on
  // Reset is still used, though nothing is clicked, and after a press on the panel the release
  // over OK is not.
  const struct {
    const char* name;
    POINT down, up;
    HRESULT downResult, upResult;
    std::vector<std::wstring> calls;
    std::vector<std::wstring> commands;
  } cases[] = {
      {"OK", {30, 70}, {130, 95}, S_OK, S_OK, {kOkRequest}, {}},
      {"OK, released on Reset", {30, 70}, {200, 70}, S_OK, S_OK, {}, {}},
      {"pressed on the panel, released on OK", {5, 5}, {30, 70}, S_FALSE, S_FALSE, {}, {}},
      {"text area", {100, 150}, {100, 150}, S_FALSE, S_FALSE, {}, {}},
      // Reset jumps to the label "start", whose frame script says so again.
      {"Reset", {200, 70}, {200, 70}, S_OK, S_OK, {}, {L"ready|buttons"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Moves the playhead away from frame 0, so that the return made by Reset can be seen. The five
    // rows make ten ticks in all, too few to reach the last frame at 19 and stop there. The Reset
    // row has to stay last for the frame check after the loop.
    probe->ForceTick();
    probe->ForceTick();
    sink.events.clear();
    LRESULT result = 0;
    EXPECT_EQ(
        windowless->OnWindowMessage(WM_LBUTTONDOWN, MK_LBUTTON, At(c.down.x, c.down.y), &result),
        c.downResult);
    EXPECT_EQ(windowless->OnWindowMessage(WM_LBUTTONUP, 0, At(c.up.x, c.up.y), &result),
              c.upResult);
    EXPECT_EQ(sink.FlashCalls(), c.calls);
    EXPECT_EQ(sink.FsCommands(), c.commands);
  }
  EXPECT_EQ(Frame(), 0) << "Reset went back to the start";
}

TEST_F(ControlTest, TheOverlayButtonSendsClicked) {
  site.rect = {0, 0, 400, 300};
  ASSERT_EQ(Activate(), S_OK);
  ASSERT_EQ(AdviseSink(sink, &cookie), S_OK);
  ASSERT_EQ(Load(L"overlay.movie"), S_OK);
  auto windowless =
      Query<IOleInPlaceObjectWindowless>(control.get(), IID_IOleInPlaceObjectWindowless);
  LRESULT result = 0;
  // Clears the cursor first, so the hand found below can only have been set by the mouse move.
  SetCursor(nullptr);
  windowless->OnWindowMessage(WM_MOUSEMOVE, 0, At(360, 130), &result);
  EXPECT_EQ(GetCursor(), LoadCursorW(nullptr, IDC_HAND));
  windowless->OnWindowMessage(WM_LBUTTONDOWN, MK_LBUTTON, At(360, 130), &result);
  windowless->OnWindowMessage(WM_LBUTTONUP, 0, At(360, 130), &result);
  EXPECT_EQ(sink.FsCommands(), std::vector<std::wstring>{L"clicked|close"});
}

// Writes a movie file of its own into the temporary folder, removed again at the end.
class TempMovie {
 public:
  explicit TempMovie(const std::string& text) {
    wchar_t dir[MAX_PATH];
    GetTempPathW(MAX_PATH, dir);
    wchar_t name[MAX_PATH];
    // With 0 as its number GetTempFileNameW picks an unused name and creates an empty file under
    // it, which is why the file is opened with CREATE_ALWAYS below and not CREATE_NEW.
    GetTempFileNameW(dir, L"stm", 0, name);
    m_path = name;
    HANDLE file = CreateFileW(name, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    WriteFile(file, text.data(), DWORD(text.size()), &written, nullptr);
    // The file was opened without sharing, so the control could not read it while this handle is
    // open.
    CloseHandle(file);
  }
  // The control must have read the file by now: a test keeps the object in scope until put_Movie
  // has returned.
  ~TempMovie() { DeleteFileW(m_path.c_str()); }
  const std::wstring& path() const { return m_path; }

 private:
  std::wstring m_path;
};

const std::string kHeader =
    "flashmovie 1\nstage 320 240\nfps 25\nbackground #000000\nframes 10\nautoplay no\nloop no\n";

TEST_F(ControlTest, AMovieThatCannotBeLoadedShowsNothingAndSaysWhy) {
  std::string rects;
  for (int i = 0; i < 257; ++i) rects += "rect r" + std::to_string(i) + " 0 0 9 9 #FF0000 255\n";
  // In '24O' the last character is the letter O, not a zero. The overlong line has 2 + 1200 = 1202
  // characters against a limit of 1000.
  const struct {
    const char* name;
    std::string text;  // empty: no file at all
    HRESULT result;
    const wchar_t* reason;  // after the path for a missing file
  } cases[] = {
      {"missing file", "", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), nullptr},
      {"bad header", "flashmovie 2\n", E_FAIL, L"line 1: unsupported format version '2'"},
      {"bad number", "flashmovie 1\nstage 320 24O\n", E_FAIL,
       L"line 2: bad number '24O' for the stage height"},
      {"unknown keyword", kHeader + "polygon p 0 0\n", E_FAIL,
       L"line 8: unknown keyword 'polygon'"},
      {"too many shapes", kHeader + rects, E_FAIL, L"line 264: too many shapes (at most 256)"},
      {"line too long", kHeader + "# " + std::string(1200, '-') + "\n", E_FAIL,
       L"line 8: line too long (more than 1000 characters)"},
  };
  ASSERT_EQ(Activate(), S_OK);
  ASSERT_EQ(AdviseSink(sink, &cookie), S_OK);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(flash->put_WMode(Bstr(L"transparent")), S_OK);
    // A good movie goes in first, so each failure has something to undo: a ready state of 4, 40
    // frames, a picture and a running movie.
    ASSERT_EQ(Load(L"bounce.movie"), S_OK);
    sink.events.clear();
    site.invalidations.clear();

    std::wstring path, reason;
    HRESULT hr;
    if (c.text.empty()) {
      path = SamplePath(L"no-such.movie");
      reason = L"cannot open '" + path + L"' (error 2)";
      hr = flash->put_Movie(Bstr(path));
    } else {
      // The file exists only inside this block, so the load happens here as well; path, reason and
      // hr are kept outside for the checks that follow.
      TempMovie movie(c.text);
      path = movie.path();
      reason = c.reason;
      hr = flash->put_Movie(Bstr(path));
    }
    EXPECT_EQ(hr, c.result);
    // The change of ready state and the error command. There is no progress event, as nothing was
    // loaded.
    ASSERT_EQ(sink.events.size(), 2u);
    EXPECT_EQ(sink.events[0].id, DISPID_FLASH_READYSTATECHANGE);
    EXPECT_EQ(sink.events[0].args, std::vector<std::wstring>{L"0"});
    EXPECT_EQ(sink.FsCommands(), std::vector<std::wstring>{L"error|" + reason});
    BSTR error = nullptr;
    ASSERT_EQ(probe->GetLoadError(&error), S_OK);
    EXPECT_EQ(Take(error), reason);

    // Starting at -1 tells a getter that wrote 0 from one that wrote nothing.
    long state = -1, frames = -1, percent = -1;
    flash->get_ReadyState(&state);
    flash->get_TotalFrames(&frames);
    flash->PercentLoaded(&percent);
    EXPECT_EQ(state, 0);
    EXPECT_EQ(frames, 0);
    EXPECT_EQ(percent, 0);
    EXPECT_EQ(TimerSource(), STANDIN_TIMER_NONE);
    ASSERT_EQ(site.invalidations.size(), 1u) << "the old picture goes";
    // An invalidation without a rectangle stands for the whole object.
    EXPECT_FALSE(site.invalidations[0].rect);
    BSTR movie = nullptr;
    flash->get_Movie(&movie);
    EXPECT_EQ(Take(movie), path) << "the location asked for is kept";

    // Filled with magenta, which must survive the drawing untouched. Every seventh pixel each way
    // is looked at, 46 columns by 35 rows, so 1610 samples.
    Surface surface(320, 240, RGB(255, 0, 255));
    ASSERT_EQ(DrawInto(surface, DVASPECT_TRANSPARENT), S_OK);
    for (int y = 0; y < 240; y += 7)
      for (int x = 0; x < 320; x += 7) {
        Surface::Pixel p = surface.At(x, y);
        ASSERT_TRUE(p.r == 255 && p.g == 0 && p.b == 255) << "drawn at " << x << "," << y;
      }
    // A second failure does not repeat the ready-state change.
    sink.events.clear();
    flash->put_Movie(Bstr(SamplePath(L"no-such.movie")));
    // What remains is the error command: the state was 0 already, so it did not change.
    EXPECT_EQ(sink.events.size(), 1u);
  }
}

TEST_F(ControlTest, OnlyLocalFilesCanBeLoaded) {
  ASSERT_EQ(AdviseSink(sink, &cookie), S_OK);
  // The last one is a file URL, but it names another machine. LoadsPathsAndFileUrls shows that an
  // empty host and localhost are accepted.
  const wchar_t* urls[] = {L"http://localhost/a.movie", L"https://example.com/a.movie",
                           L"ftp://example.com/a.movie", L"file://server/share/a.movie"};
  for (const wchar_t* url : urls) {
    SCOPED_TRACE(Narrow(url));
    sink.events.clear();
    EXPECT_EQ(flash->put_Movie(Bstr(url)), HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED));
    std::vector<std::wstring> commands = sink.FsCommands();
    ASSERT_EQ(commands.size(), 1u);
    // rfind with position 0 can match at the very start only, which makes it a prefix test. The
    // wording after the quoted URL is left open.
    EXPECT_EQ(commands[0].rfind(std::wstring(L"error|cannot load '") + url + L"'", 0), 0u)
        << Narrow(commands[0]);
  }
  ASSERT_EQ(flash->put_AllowNetworking(Bstr(L"all")), S_OK);
  // Tries the other way in, a level above the root, with networking set to "all": neither may get
  // round the refusal.
  EXPECT_EQ(flash->LoadMovie(1, Bstr(L"http://localhost/a.movie")),
            HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED))
      << "whatever networking is allowed";
}

TEST_F(ControlTest, LoadsPathsAndFileUrls) {
  std::wstring samples = kStandinSamplesDir;  // Z:\...\samples
  std::wstring forward = samples;
  for (wchar_t& ch : forward)
    if (ch == L'\\') ch = L'/';
  // The current directory belongs to the whole process, so it is put back for the tests that run
  // afterwards.
  wchar_t previous[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, previous);
  ASSERT_TRUE(SetCurrentDirectoryW(samples.c_str()));
  // Three plain paths, two of them relative to the directory set above, and three URLs. The scheme
  // may be in capitals, and %2E has to be decoded to the dot before the file is opened.
  const std::wstring urls[] = {
      L"bounce.movie",
      L".\\bounce.movie",
      samples + L"\\bounce.movie",
      L"file:///" + forward + L"/bounce.movie",
      L"FILE://localhost/" + forward + L"/bounce.movie",
      L"file:///" + forward + L"/bounce%2Emovie",
  };
  for (const std::wstring& url : urls) {
    SCOPED_TRACE(Narrow(url));
    EXPECT_EQ(flash->put_Movie(Bstr(url)), S_OK);
    long frames = 0;
    flash->get_TotalFrames(&frames);
    // The frame count shows that it is really bounce.movie that was loaded, while the location
    // reads back exactly as it was given, neither decoded nor made absolute.
    EXPECT_EQ(frames, 40);
    BSTR movie = nullptr;
    flash->get_Movie(&movie);
    EXPECT_EQ(Take(movie), url);
  }
  SetCurrentDirectoryW(previous);
  // An escape needs two hex digits and "%2" has one. The path is absolute, so the restored
  // directory does not matter.
  EXPECT_EQ(flash->put_Movie(Bstr(L"file:///" + forward + L"/bounce%2")), E_INVALIDARG);
}

}  // namespace
}  // namespace standin_test
