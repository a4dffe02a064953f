/*
 * Runs the steps the control tests share. A global environment opens the COM apartment before the
 * first test and closes it after the last. SetUp creates a control and asks it for its movie and
 * probe interfaces; a test then loads and activates it in whatever order it needs, and reads state
 * back through the probe. TearDown closes the control before dropping those interfaces.
 */
#include "standin/control_fixture.h"

#include <ole2.h>

namespace standin_test {
namespace {

// The control runs in a single-threaded apartment, as in the host's service thread.
class ComEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); }
  void TearDown() override { CoUninitialize(); }
};
::testing::Environment* const g_com = ::testing::AddGlobalTestEnvironment(new ComEnvironment);

}  // namespace

std::wstring Take(BSTR text) {
  // The length comes from SysStringLen, so embedded nulls survive the copy.
  std::wstring s = text ? std::wstring(text, SysStringLen(text)) : std::wstring();
  SysFreeString(text);
  return s;
}

void ControlTest::SetUp() {
  control = CreateControl();
  ASSERT_TRUE(control) << "cannot load " << Narrow(BuildPath(DefaultBuild()));
  flash = Query<IShockwaveFlash>(control.get(), IID_IShockwaveFlash);
  probe = Query<IStandinProbe>(control.get(), IID_IStandinProbe);
  ASSERT_TRUE(flash);
  ASSERT_TRUE(probe);
}

void ControlTest::TearDown() {
  // Close comes first because site and sink are members of the fixture: the control must let go of
  // them before they are destroyed. control is null when SetUp failed to create it.
  if (control) control->Close(OLECLOSE_NOSAVE);
  probe = nullptr;
  flash = nullptr;
  control = nullptr;
}

HRESULT ControlTest::Activate() {
  HRESULT hr = control->SetClientSite(&site);
  if (FAILED(hr)) return hr;
  auto inPlace = Query<IOleInPlaceObject>(control.get(), IID_IOleInPlaceObject);
  if (!inPlace) return E_NOINTERFACE;
  // The same rectangle serves as position and clip.
  inPlace->SetObjectRects(&site.rect, &site.rect);
  return control->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, &site, -1, nullptr, &site.rect);
}

HRESULT ControlTest::AdviseSink(TestSink& s, DWORD* outCookie) {
  auto container = Query<IConnectionPointContainer>(control.get(), IID_IConnectionPointContainer);
  if (!container) return E_NOINTERFACE;
  common::ComPtr<IConnectionPoint> point;
  HRESULT hr = container->FindConnectionPoint(DIID_ShockwaveFlashEvents, point.put());
  if (FAILED(hr)) return hr;
  return point->Advise(static_cast<IDispatch*>(&s), outCookie);
}

HRESULT ControlTest::Load(const wchar_t* sample) {
  Bstr path(SamplePath(sample));
  return flash->put_Movie(path);
}

long ControlTest::Frame(long level) {
  // Stays -2 if the probe writes nothing, so a failed call shows up in a comparison with a frame
  // number.
  long frame = -2;
  probe->GetLevelFrame(level, &frame);
  return frame;
}

std::vector<std::string> ControlTest::Calls() {
  BSTR text = nullptr;
  probe->GetCalls(&text);
  std::vector<std::string> lines = Lines(text);
  SysFreeString(text);
  return lines;
}

std::vector<std::string> ControlTest::Answers() {
  BSTR text = nullptr;
  probe->GetSiteAnswers(&text);
  std::vector<std::string> lines = Lines(text);
  SysFreeString(text);
  return lines;
}

long ControlTest::Ticks() {
  long ticks = -1;
  probe->GetTickCount(&ticks);
  return ticks;
}

long ControlTest::TimerSource(long* interval) {
  long source = -1, ms = -1;
  probe->GetTimerSource(&source, &ms);
  if (interval) *interval = ms;
  return source;
}

HRESULT ControlTest::DrawInto(Surface& surface, DWORD aspect, const RECT* bounds) {
  RECT whole{0, 0, surface.width(), surface.height()};
  return OleDraw(control.get(), aspect, surface.dc(), bounds ? bounds : &whole);
}

}  // namespace standin_test
