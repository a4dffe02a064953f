// The control as an embedded object: windowless in-place activation through the site, the
// answers it records, its two clocks, and letting go of everything at Close.
#include <gtest/gtest.h>

#include <olectl.h>

#include "standin/control_fixture.h"

namespace standin_test {
namespace {

TEST_F(ControlTest, ActivatesWindowlessThroughTheSiteInOrder) {
  ASSERT_EQ(Activate(), S_OK);
  std::vector<std::string> expected = {"CanInPlaceActivate", "CanWindowlessActivate",
                                       "OnInPlaceActivateEx(1)",  // ACTIVATE_WINDOWLESS
                                       "GetWindowContext", "QueryService"};
  std::vector<std::string> protocol;
  // Repaint requests are dropped from the list, as they are checked on their own below. rfind from
  // position 0 matches at the start of the string, so it works as a prefix test.
  for (const std::string& c : site.calls)
    if (c.rfind("Invalidate", 0) != 0) protocol.push_back(c);
  EXPECT_EQ(protocol, expected);
  // The probe's log also holds the interface queries, which site.calls does not show. The last
  // entry is E_NOTIMPL: this site has a service provider but refuses the timer service.
  EXPECT_EQ(Answers(), (std::vector<std::string>{
                           "QueryInterface(IOleInPlaceSiteWindowless)=0x0",
                           "CanInPlaceActivate=0x0",
                           "CanWindowlessActivate=0x0",
                           "OnInPlaceActivateEx=0x0",
                           "GetWindowContext=0,0,320,240",
                           "QueryInterface(IServiceProvider)=0x0",
                           "QueryService(ITimerService)=0x80004001",
                       }));
  // The site does not write *pfNoRedraw, so the control repaints itself once.
  EXPECT_EQ(site.Count("InvalidateRect(null)"), 1);
  // A second activation is a no-op.
  site.calls.clear();
  // Goes straight to DoVerb, since Activate would also set the site and the rectangles again.
  EXPECT_EQ(control->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, &site, -1, nullptr, &site.rect),
            S_OK);
  EXPECT_TRUE(site.calls.empty());
}

TEST_F(ControlTest, ActivationStopsAtTheFirstRefusal) {
  struct Case {
    const char* name;
    void (*setup)(TestSite&);
    // S_FALSE is a success code, so a control that tested with FAILED would go on past the
    // refusal. It has to compare with S_OK and turn the answer into OLE_E_NOT_INPLACEACTIVE
    // itself.
    HRESULT result;
    // Null where the refusal is a failed interface query, which leaves no entry in calls.
    const char* lastCall;  // the last protocol call the site sees
  };
  const Case cases[] = {
      {"no windowless site", [](TestSite& s) { s.windowless = false; }, E_NOINTERFACE, nullptr},
      {"CanInPlaceActivate says no", [](TestSite& s) { s.canInPlaceActivate = S_FALSE; },
       OLE_E_NOT_INPLACEACTIVE, "CanInPlaceActivate"},
      {"CanWindowlessActivate says no", [](TestSite& s) { s.canWindowlessActivate = S_FALSE; },
       OLE_E_NOT_INPLACEACTIVE, "CanWindowlessActivate"},
      {"OnInPlaceActivateEx fails", [](TestSite& s) { s.onInPlaceActivateEx = E_FAIL; }, E_FAIL,
       "OnInPlaceActivateEx(1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new site and control for each case keep one refusal from affecting the next. The site is
    // declared before the control so that it outlives it.
    TestSite refusing;
    c.setup(refusing);
    auto object = CreateControl();
    ASSERT_TRUE(object);
    ASSERT_EQ(object->SetClientSite(&refusing), S_OK);
    EXPECT_EQ(
        object->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, &refusing, -1, nullptr, &refusing.rect),
        c.result);
    if (c.lastCall) {
      ASSERT_FALSE(refusing.calls.empty());
      EXPECT_EQ(refusing.calls.back(), c.lastCall);
    } else {
      EXPECT_TRUE(refusing.calls.empty());
    }
    // The window context is asked for after OnInPlaceActivateEx succeeds, so none of these cases
    // may reach it.
    EXPECT_EQ(refusing.Count("GetWindowContext"), 0);
    EXPECT_EQ(refusing.Count("Invalidate"), 0) << "an inactive control invalidates nothing";
    object->Close(OLECLOSE_NOSAVE);
    EXPECT_EQ(refusing.refs, 0) << "Close lets go of a site that refused";
  }
}

TEST_F(ControlTest, ReleasesTheFrameAndDocumentItIsGiven) {
  site.handOutFrame = true;
  ASSERT_EQ(Activate(), S_OK);
  // Checked while the control is still active: the reference must be given back during activation,
  // not at Close.
  EXPECT_EQ(site.frame.refs, 0);
}

TEST_F(ControlTest, TicksFromTheHostTimerServiceWhenTheSiteOffersOne) {
  // Has to be set before Activate, because the control asks for the timer service while it
  // activates.
  site.timerService = true;
  ASSERT_EQ(Activate(), S_OK);
  EXPECT_EQ(TimerSource(), STANDIN_TIMER_NONE) << "nothing to play yet";
  EXPECT_EQ(site.timersCreated, 0) << "the timer is made when it is first needed";
  ASSERT_EQ(Load(L"bounce.movie"), S_OK);

  long interval = 0;
  EXPECT_EQ(TimerSource(&interval), STANDIN_TIMER_HOST);
  // 1000 ms / 25 frames = 40 ms.
  EXPECT_EQ(interval, 40) << "25 frames per second";
  ASSERT_EQ(site.timersCreated, 1);
  // A borrowed pointer. It stays usable after Close because the site keeps its own reference,
  // which the count of 1 at the end confirms.
  TestTimer* timer = site.timer;
  ASSERT_EQ(timer->advises.size(), 1u);
  // Refers into the timer's list, so it is read before Play adds a second entry.
  const TestTimer::Advice& a = timer->advises[0];
  // The times travel as variants, so the type is checked next to the value: a zero of another type
  // would pass a check of the number alone.
  EXPECT_EQ(a.minType, VT_UI4);
  EXPECT_EQ(a.min, 0u);
  EXPECT_EQ(a.maxType, VT_UI4);
  EXPECT_EQ(a.max, 0u);
  EXPECT_EQ(a.intervalType, VT_UI4);
  EXPECT_EQ(a.interval, 40u);
  EXPECT_EQ(a.flags, 0u);
  ASSERT_NE(timer->sink, nullptr);
  EXPECT_TRUE(Query<ITimerSink>(timer->sink, IID_ITimerSink));

  for (int i = 1; i <= 5; ++i) {
    // The test plays the host's clock here: one Fire gives one tick and one frame, so after five
    // the frame and the tick count are both 5.
    ASSERT_TRUE(timer->Fire());
    EXPECT_EQ(Frame(), i);
  }
  EXPECT_EQ(Ticks(), 5);

  // Stopping ends the advise; playing again advises the same timer anew.
  ASSERT_EQ(flash->Stop(), S_OK);
  // The cookie must be the one handed out by the first advise.
  EXPECT_EQ(timer->unadvises, std::vector<DWORD>{a.cookie});
  EXPECT_EQ(timer->sink, nullptr);
  EXPECT_EQ(TimerSource(), STANDIN_TIMER_NONE);
  ASSERT_EQ(flash->Play(), S_OK);
  EXPECT_EQ(timer->advises.size(), 2u);
  EXPECT_EQ(site.timersCreated, 1);

  std::vector<std::string> answers = Answers();
  EXPECT_NE(std::find(answers.begin(), answers.end(), "QueryService(ITimerService)=0x0"),
            answers.end());
  EXPECT_NE(std::find(answers.begin(), answers.end(), "CreateTimer=0x0"), answers.end());

  control->Close(OLECLOSE_NOSAVE);
  // The second advise, made by Play, is ended by Close without a Stop before it.
  EXPECT_EQ(timer->unadvises.size(), 2u);
  EXPECT_EQ(timer->refs, 1) << "only the site's own reference is left";
  EXPECT_EQ(site.refs, 0) << "the site and its timer service are released";
}

TEST_F(ControlTest, TicksFromItsOwnThreadTimerWithoutATimerService) {
  struct Case {
    const char* name;
    // Two ways to end up without a host timer: the site offers IServiceProvider but refuses the
    // service, or it has no IServiceProvider at all. Both must lead to the control's own timer.
    bool serviceProvider;
  };
  const Case cases[] = {{"service refused", true}, {"no service provider", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestSite own;
    own.serviceProvider = c.serviceProvider;
    auto object = CreateControl();
    // These two references keep the control alive after Close, so the probe can still be asked for
    // its counts.
    auto p = Query<IStandinProbe>(object.get(), IID_IStandinProbe);
    auto f = Query<IShockwaveFlash>(object.get(), IID_IShockwaveFlash);
    ASSERT_EQ(object->SetClientSite(&own), S_OK);
    ASSERT_EQ(object->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, &own, -1, nullptr, &own.rect),
              S_OK);
    ASSERT_EQ(f->put_Movie(Bstr(SamplePath(L"bounce.movie"))), S_OK);
    long source = 0, interval = 0;
    p->GetTimerSource(&source, &interval);
    EXPECT_EQ(source, STANDIN_TIMER_OWN);
    EXPECT_EQ(interval, 40);
    EXPECT_EQ(own.timersCreated, 0);

    auto ticks = [&] {
      long n = 0;
      p->GetTickCount(&n);
      return n;
    };
    // The thread timer arrives through the message loop, so the wait has to pump. At 40 ms a tick,
    // three take about 120 ms.
    ASSERT_TRUE(PumpUntil([&] { return ticks() >= 3; })) << "the thread timer fires";
    long frame = 0;
    p->GetLevelFrame(0, &frame);
    // At least 3, not exactly 3, since the pump may deliver further ticks before the frame is
    // read.
    EXPECT_GE(frame, 3) << "every tick moved the movie on";
    EXPECT_GE(own.Count("InvalidateRect("), 3) << "each frame asks for a repaint";

    object->Close(OLECLOSE_NOSAVE);
    p->GetTimerSource(&source, &interval);
    EXPECT_EQ(source, STANDIN_TIMER_NONE);
    long after = ticks();
    // 200 ms would fit five intervals of 40 ms, so a timer that survived Close would show up in
    // the count.
    PumpFor(200);
    EXPECT_EQ(ticks(), after) << "no tick after Close";
    EXPECT_EQ(own.refs, 0);
  }
}

TEST_F(ControlTest, DoesNotTickWhileStoppedOrInactive) {
  ASSERT_EQ(Load(L"bounce.movie"), S_OK);
  // The movie is loaded but the control is not active; the clock needs both, and the Activate
  // below is what starts it.
  EXPECT_EQ(TimerSource(), STANDIN_TIMER_NONE) << "not in-place active";
  ASSERT_EQ(Activate(), S_OK);
  EXPECT_EQ(TimerSource(), STANDIN_TIMER_OWN);
  ASSERT_EQ(flash->Stop(), S_OK);
  EXPECT_EQ(TimerSource(), STANDIN_TIMER_NONE);
  // Playing again first makes the deactivation below the sole reason for the clock to stop.
  ASSERT_EQ(flash->Play(), S_OK);
  EXPECT_EQ(TimerSource(), STANDIN_TIMER_OWN);
  auto inPlace = Query<IOleInPlaceObject>(control.get(), IID_IOleInPlaceObject);
  ASSERT_EQ(inPlace->InPlaceDeactivate(), S_OK);
  EXPECT_EQ(TimerSource(), STANDIN_TIMER_NONE);
  EXPECT_EQ(site.calls.back(), "OnInPlaceDeactivateEx(1)");
}

TEST_F(ControlTest, CloseReleasesTheSiteTheSinksAndTheTimers) {
  TestSink second;
  site.timerService = true;
  // The starting point for the count: the 0 after Close means that the references taken in between
  // were given back.
  ASSERT_EQ(site.refs, 0);
  ASSERT_EQ(Activate(), S_OK);
  DWORD c1 = 0, c2 = 0;
  ASSERT_EQ(AdviseSink(sink, &c1), S_OK);
  ASSERT_EQ(AdviseSink(second, &c2), S_OK);
  // Loading after activation starts the host timer, so Close has a running advise to end as well.
  ASSERT_EQ(Load(L"bounce.movie"), S_OK);
  EXPECT_GT(site.refs, 0);
  EXPECT_EQ(sink.refs, 1);
  EXPECT_EQ(second.refs, 1);
  long sinks = 0;
  probe->GetSinkCount(&sinks);
  EXPECT_EQ(sinks, 2);

  // TearDown calls Close again, so a second Close on a control without a site has to be harmless.
  ASSERT_EQ(control->Close(OLECLOSE_NOSAVE), S_OK);
  EXPECT_EQ(site.refs, 0);
  EXPECT_EQ(sink.refs, 0);
  EXPECT_EQ(second.refs, 0);
  probe->GetSinkCount(&sinks);
  EXPECT_EQ(sinks, 0);
  ASSERT_NE(site.timer, nullptr);
  // The remaining reference is the site's own.
  EXPECT_EQ(site.timer->refs, 1);
  EXPECT_EQ(site.timer->sink, nullptr);
  EXPECT_EQ(site.calls.back(), "OnInPlaceDeactivateEx(1)");
  common::ComPtr<IOleClientSite> client;
  // Having no site is not an error: the call succeeds and hands back null.
  EXPECT_EQ(control->GetClientSite(client.put()), S_OK);
  EXPECT_FALSE(client);
}

TEST_F(ControlTest, AnswersTheOtherEmbeddingCallsPlainly) {
  CLSID clsid{};
  EXPECT_EQ(control->GetUserClassID(&clsid), S_OK);
  EXPECT_TRUE(IsEqualCLSID(clsid, CLSID_ShockwaveFlash));
  DWORD status = 0;
  EXPECT_EQ(control->GetMiscStatus(DVASPECT_CONTENT, &status), S_OK);
  EXPECT_TRUE(status & OLEMISC_SETCLIENTSITEFIRST);
  EXPECT_TRUE(status & OLEMISC_ACTIVATEWHENVISIBLE);
  // Extents are in HIMETRIC, hundredths of a millimetre: 2540 by 1270 is 25.4 mm by 12.7 mm.
  SIZEL extent{2540, 1270};
  EXPECT_EQ(control->SetExtent(DVASPECT_CONTENT, &extent), S_OK);
  SIZEL back{};
  EXPECT_EQ(control->GetExtent(DVASPECT_CONTENT, &back), S_OK);
  EXPECT_EQ(back.cx, 2540);
  EXPECT_EQ(back.cy, 1270);
  EXPECT_EQ(control->GetExtent(DVASPECT_ICON, &back), DV_E_DVASPECT);
  EXPECT_EQ(control->DoVerb(OLEIVERB_OPEN, nullptr, &site, -1, nullptr, &site.rect), E_NOTIMPL);
  // A positive verb the control does not know gives OLEOBJ_S_INVALIDVERB, which is a success code,
  // so callers that test with FAILED do not see it.
  EXPECT_EQ(control->DoVerb(7, nullptr, &site, -1, nullptr, &site.rect), OLEOBJ_S_INVALIDVERB);
  EXPECT_EQ(control->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, nullptr, -1, nullptr, nullptr),
            E_UNEXPECTED)
      << "no site to activate in";
  // Starts at 1 so that the 0 checked below must have been written by the refused call.
  DWORD connection = 1;
  EXPECT_EQ(control->Advise(nullptr, &connection), OLE_E_ADVISENOTSUPPORTED);
  EXPECT_EQ(connection, 0u);

  auto windowless =
      Query<IOleInPlaceObjectWindowless>(control.get(), IID_IOleInPlaceObjectWindowless);
  ASSERT_TRUE(windowless);
  // A made-up handle, never used as a window: it shows that GetWindow clears the result even when
  // it fails.
  HWND hwnd = HWND(1);
  EXPECT_EQ(windowless->GetWindow(&hwnd), E_FAIL);
  EXPECT_EQ(hwnd, nullptr);
  common::ComPtr<IDropTarget> drop;
  EXPECT_EQ(windowless->GetDropTarget(drop.put()), E_NOTIMPL);
  EXPECT_EQ(windowless->SetObjectRects(nullptr, nullptr), E_INVALIDARG);

  auto info = Query<IProvideClassInfo2>(control.get(), IID_IProvideClassInfo2);
  ASSERT_TRUE(info);
  GUID events{};
  EXPECT_EQ(info->GetGUID(GUIDKIND_DEFAULT_SOURCE_DISP_IID, &events), S_OK);
  EXPECT_TRUE(IsEqualIID(events, DIID_ShockwaveFlashEvents));
  EXPECT_EQ(info->GetGUID(2, &events), E_INVALIDARG);
  EXPECT_EQ(info->GetGUID(GUIDKIND_DEFAULT_SOURCE_DISP_IID, nullptr), E_POINTER);
  common::ComPtr<ITypeInfo> type;
  EXPECT_EQ(info->GetClassInfo(type.put()), E_NOTIMPL);
}

TEST_F(ControlTest, OneIdentityForEveryInterface) {
  // The interfaces the control must answer for; a new one belongs in this list to have its
  // identity checked.
  const IID* faces[] = {
      &IID_IOleObject,        &IID_IShockwaveFlash,    &IID_IDispatch,
      &IID_IOleWindow,        &IID_IOleInPlaceObject,  &IID_IOleInPlaceObjectWindowless,
      &IID_IViewObject,       &IID_IViewObject2,       &IID_IViewObjectEx,
      &IID_IProvideClassInfo, &IID_IProvideClassInfo2, &IID_IConnectionPointContainer,
      &IID_IStandinProbe};
  auto identity = Query<IUnknown>(control.get(), IID_IUnknown);
  for (size_t i = 0; i < std::size(faces); ++i) {
    SCOPED_TRACE(i);
    // Asks for the listed interface but holds it as IUnknown, from which they all derive.
    auto face = Query<IUnknown>(control.get(), *faces[i]);
    ASSERT_TRUE(face);
    // COM's identity rule: asking for IUnknown through any interface of an object gives the same
    // pointer. The faces themselves may have different addresses, so comparing them directly would
    // prove nothing.
    EXPECT_EQ(Query<IUnknown>(face.get(), IID_IUnknown).get(), identity.get());
  }
  // A non-null start shows that a refused query sets the result to null. The interface asked for
  // belongs to the site, not the control.
  void* none = reinterpret_cast<void*>(1);
  EXPECT_EQ(control->QueryInterface(IID_IOleInPlaceSiteWindowless, &none), E_NOINTERFACE);
  EXPECT_EQ(none, nullptr);
}

}  // namespace
}  // namespace standin_test
