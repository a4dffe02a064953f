// Closing a view through the SDK: what the service sent for it before it confirmed the close
// still arrives, in order, then onClosed, once the control is gone; and what the service
// shared with a view closed before its surface arrived is freed, not kept.
#include <gtest/gtest.h>

#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "channel_support.h"

namespace channel_test {
namespace {

using flashclient::Service;
using flashclient::View;

// A file of the test's own in the temp folder, removed when the test ends.
class TempFile {
 public:
  TempFile(const wchar_t* name, const std::string& text) {
    wchar_t dir[MAX_PATH];
    GetTempPathW(MAX_PATH, dir);
    m_path = std::wstring(dir) + L"close-" + std::to_wstring(GetCurrentProcessId()) + L"-" + name;
    std::ofstream(m_path.c_str(), std::ios::binary) << text;
  }
  ~TempFile() { DeleteFileW(m_path.c_str()); }
  const std::wstring& path() const { return m_path; }
  std::string Read() const {
    std::ifstream in(m_path.c_str(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::wstring m_path;
};

// Each jump to the label fires an FSCommand; each new value of v repaints the text.
constexpr char kFiringMovie[] =
    "flashmovie 1\nstage 200 100\nfps 20\nbackground #000000\nframes 2\nautoplay no\nloop no\n"
    "text value 10 10 180 30 #FFFFFF 255 12 \"$v\"\nlabel fire 1\nat 1 fscommand \"fired\" \"\"\n";

int Occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The section handles this process holds, found by asking each handle value of the process
// for its object's type. (The system's handle table, NtQuerySystemInformation, would list
// them too, but querying it while other processes start has ended the Wine server here.)
int SectionHandles() {
  // Handle values are multiples of 4, handed out lowest first: this process stays far below.
  constexpr std::uintptr_t kLastHandle = 0x4000;
  int sections = 0;
  for (std::uintptr_t value = 4; value <= kLastHandle; value += 4) {
    alignas(8) std::uint8_t type[1024];
    if (NtQueryObject(reinterpret_cast<HANDLE>(value), ObjectTypeInformation, type, sizeof type,
                      nullptr) < 0)
      continue;
    const auto& name = reinterpret_cast<const PUBLIC_OBJECT_TYPE_INFORMATION*>(type)->TypeName;
    if (std::wstring_view(name.Buffer, name.Length / sizeof(wchar_t)) == L"Section") ++sections;
  }
  return sections;
}

// Every command sent before the close has been carried out by the service once it answers an
// id that no host knows, sent after them: it handles the connection's frames in order.
void Barrier(Service& service, View& view, Recorder& recorder) {
  const std::size_t before = recorder.notHandled.size();
  ASSERT_FALSE(view.SendRaw(0x7777, {}));
  ASSERT_TRUE(service.PollUntil([&] { return recorder.notHandled.size() > before; }, 20s));
}

TEST(ViewClose, WhatTheServiceSentBeforeConfirmingArrivesInOrderThenOnClosed) {
  TempFile movie(L"firing.movie", kFiringMovie);
  TempFile calls(L"calls.txt", "");
  // The control, in the service, writes its calls there as it ends.
  ASSERT_TRUE(SetEnvironmentVariableW(L"FLASHCTL_CALL_LOG", calls.path().c_str()));
  flashclient::Error error;
  auto service = Made(Service::Start({}, {}), error);
  SetEnvironmentVariableW(L"FLASHCTL_CALL_LOG", nullptr);
  ASSERT_TRUE(service) << Narrow(error.message);

  Recorder recorder;
  flashclient::ViewCallbacks on = recorder.Callbacks();
  int controlsEndedAtClose = -1;
  on.onClosed = [&, recorded = on.onClosed] {
    controlsEndedAtClose = Occurrences(calls.Read(), "control ended");
    recorded();
  };
  auto view = Made(service->OpenView(on, {}), error);
  ASSERT_TRUE(view) << Narrow(error.message);
  ASSERT_FALSE(view->Create(200, 100, false));
  ASSERT_FALSE(view->SetMovie(movie.path()));
  Barrier(*service, *view, recorder);
  const int framesBefore = recorder.frames;
  const std::size_t eventsBefore = recorder.events.size();

  constexpr int kCommands = 20;
  for (int i = 0; i < kCommands; ++i) {
    ASSERT_FALSE(view->GotoLabel(L"/", L"fire"));
    ASSERT_FALSE(view->SetVariable(L"v", L"n" + std::to_wstring(i)));
  }
  view->Close();
  EXPECT_EQ(view->Play().kind, flashclient::ErrorKind::kClosed) << "no send after the close";
  ASSERT_TRUE(service->PollUntil([&] { return recorder.closed; }, 20s))
      << "no onClosed for a closed view";

  EXPECT_EQ(recorder.frames - framesBefore, kCommands) << "one repaint per new value";
  const std::vector<std::string> after(recorder.events.begin() + eventsBefore,
                                       recorder.events.end());
  EXPECT_EQ(std::count(after.begin(), after.end(), "fscommand fired "), kCommands);
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.back(), "closed") << "onClosed comes last";
  EXPECT_EQ(controlsEndedAtClose, 1) << "the control is gone before onClosed";
  EXPECT_FALSE(service->lost());
}

// Views whose surfaces the service announces only after the client closed them: their
// sections, duplicated into this process, are closed by the SDK.
TEST(ViewClose, SectionsOfViewsClosedBeforeTheirSurfaceArrivedAreFreed) {
  const struct {
    const char* name;
    bool destroy;  // the View destroyed rather than closed
  } rows[] = {{"closed", false}, {"destroyed", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    flashclient::Error error;
    auto service = Made(Service::Start({}, {}), error);
    ASSERT_TRUE(service) << Narrow(error.message);
    Recorder keeperEvents;
    auto keeper = Made(service->OpenView(keeperEvents.Callbacks(), {}), error);
    ASSERT_TRUE(keeper) << Narrow(error.message);
    // The count sees a section the SDK keeps: the keeper's own surface.
    const int withoutSurface = SectionHandles();
    ASSERT_FALSE(keeper->Create(64, 48, false));
    ASSERT_TRUE(service->PollUntil([&] { return keeperEvents.surfaceWidth == 64; }, 20s));
    const int before = SectionHandles();
    ASSERT_EQ(before, withoutSurface + 1) << "the count does not see sections";

    constexpr int kViews = 20;
    std::vector<Recorder> recorders(kViews);
    std::vector<std::unique_ptr<View>> views;
    for (Recorder& r : recorders) {
      views.push_back(Made(service->OpenView(r.Callbacks(), {}), error));
      ASSERT_TRUE(views.back()) << Narrow(error.message);
    }
    // No poll between the create and the close: the surface comes after the close.
    for (auto& view : views) {
      ASSERT_FALSE(view->Create(512, 512, false));
      if (row.destroy)
        view.reset();
      else
        view->Close();
    }
    Barrier(*service, *keeper, keeperEvents);
    int closed = 0;
    for (const Recorder& r : recorders) closed += r.closed ? 1 : 0;
    EXPECT_EQ(closed, row.destroy ? 0 : kViews) << "onClosed for each view closed, none for "
                                                   "a destroyed one";
    EXPECT_EQ(SectionHandles(), before) << "section handles kept by the SDK";
  }
}

}  // namespace
}  // namespace channel_test
