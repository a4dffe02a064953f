// The windowless site on its own: its identity and QueryInterface, the fixed answers of every
// container method, the rectangles it reports, and the gate in front of the timer service.
#include <gtest/gtest.h>
#include <ocidl.h>
#include <ocmm.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "site/flash_site.h"
#include "host_timer.h"

namespace {

// A GUID nobody answers.
const GUID kUnknownGuid = {
    0x6b1d3f0e, 0x52a4, 0x4c1e, {0x9f, 0x31, 0x7a, 0x0c, 0x44, 0x8e, 0x21, 0xd5}};

// A recognisable non-null mark for out-pointers. It tells an output left alone from one set to
// null, and must never be dereferenced or released.
void* const kSentinel = reinterpret_cast<void*>(static_cast<UINT_PTR>(0x5A5A5A5A));

// HRESULT is signed, so it is cast to unsigned long to match the format. E_NOTIMPL comes out as
// 0x80004001, ten characters, which fits the buffer.
std::string Hex(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(hr));
  return text;
}

// Watches its own destruction; the site's destructor is virtual, so Release reaches this one.
class ObservedSite : public CFlashSite {
 public:
  // The flag belongs to the caller and must outlive the site, because the destructor writes
  // through the pointer.
  explicit ObservedSite(bool* destroyed) : m_destroyed(destroyed) {}

 protected:
  ~ObservedSite() override { *m_destroyed = true; }

 private:
  bool* m_destroyed;
};

// A site with the creator's reference, released at the end of the test.
class SiteTest : public ::testing::Test {
 protected:
  // A new site counts 0, so this AddRef makes it 1. That is the baseline of the whole fixture: a
  // test that ends with Count() at 1 has neither leaked nor dropped a reference, and the Release
  // in the destructor is then the one that destroys the site.
  SiteTest() : site(new CFlashSite) { site->AddRef(); }
  ~SiteTest() override { site->Release(); }

  // The site inherits from several interfaces, so a cast to each base may give a different
  // address. These helpers name the base wanted and take no reference, so their results must not
  // be released.
  IOleContainer* Container() { return static_cast<IOleContainer*>(site); }
  IOleInPlaceSiteWindowless* InPlace() { return static_cast<IOleInPlaceSiteWindowless*>(site); }
  IOleClientSite* ClientSite() { return static_cast<IOleClientSite*>(site); }
  IServiceProvider* Services() { return static_cast<IServiceProvider*>(site); }
  ITimerService* Timers() { return static_cast<ITimerService*>(site); }
  // Reads the counter directly, so that looking at it does not change it.
  LONG Count() const { return site->m_refCount.Value(); }

  CFlashSite* site;
};

// ---- QueryInterface ---------------------------------------------------------------------

enum class Face { InPlace, ClientSite, Container, ServiceProvider };

// An interface id the site answers, and which of its faces the returned pointer must be.
struct KnownIid {
  const char* name;
  const IID& iid;
  Face face;
};
// The four in-place interfaces extend one another in a single chain, so one pointer serves them
// all. IUnknown is answered with that same pointer, which makes it the identity of the object.
const KnownIid kKnownIids[] = {
    {"IUnknown", IID_IUnknown, Face::InPlace},
    {"IOleWindow", IID_IOleWindow, Face::InPlace},
    {"IOleInPlaceSite", IID_IOleInPlaceSite, Face::InPlace},
    {"IOleInPlaceSiteEx", IID_IOleInPlaceSiteEx, Face::InPlace},
    {"IOleInPlaceSiteWindowless", IID_IOleInPlaceSiteWindowless, Face::InPlace},
    {"IOleClientSite", IID_IOleClientSite, Face::ClientSite},
    {"IOleContainer", IID_IOleContainer, Face::Container},
    {"IServiceProvider", IID_IServiceProvider, Face::ServiceProvider},
};

struct RefusedIid {
  const char* name;
  const IID& iid;
};
// ITimerService is here although the site implements it: QueryInterface refuses it, and the only
// way to it is QueryService with host timers enabled.
const RefusedIid kRefusedIids[] = {
    {"ITimerService", IID_ITimerService},
    {"ITimer", IID_ITimer},
    {"IOleInPlaceFrame", IID_IOleInPlaceFrame},
    {"IOleInPlaceUIWindow", IID_IOleInPlaceUIWindow},
    {"IDispatch", IID_IDispatch},
    {"IOleObject", IID_IOleObject},
    {"an unknown GUID", kUnknownGuid},
};

TEST_F(SiteTest, EveryListedIidGivesItsFaceThroughEveryFaceWithOneReference) {
  struct Asked {
    const char* name;
    IUnknown* through;
  };
  // Each face inherits its own IUnknown, so QueryInterface has to be asked through all five. With
  // the eight ids this makes 40 combinations, and each must give the same pointer for the same id.
  const Asked faces[] = {
      {"container face", Container()},    {"in-place face", InPlace()},
      {"client-site face", ClientSite()}, {"service-provider face", Services()},
      {"timer-service face", Timers()},
  };
  for (const Asked& asked : faces) {
    for (const KnownIid& row : kKnownIids) {
      SCOPED_TRACE(std::string(row.name) + " through the " + asked.name);
      // The expected address comes from a compile-time cast to the right base. QueryInterface
      // returns void*, so a pointer to the wrong base would compile and be noticed only when a
      // method is called through it.
      void* expected = nullptr;
      switch (row.face) {
        case Face::InPlace: expected = InPlace(); break;
        case Face::ClientSite: expected = ClientSite(); break;
        case Face::Container: expected = Container(); break;
        case Face::ServiceProvider: expected = Services(); break;
      }
      const LONG before = Count();
      void* out = kSentinel;
      EXPECT_EQ(asked.through->QueryInterface(row.iid, &out), S_OK);
      EXPECT_EQ(out, expected);
      EXPECT_EQ(Count(), before + 1);
      // EXPECT does not stop the test, so a failed query can arrive here with null or the mark in
      // out, and neither may be released.
      if (out && out != kSentinel) static_cast<IUnknown*>(out)->Release();
      EXPECT_EQ(Count(), before);
    }
  }
}

// COM clients compare objects by their IUnknown pointer, so that pointer must be the same from
// every face. The container and client-site faces are separate bases with other addresses, which
// is why comparing arbitrary interface pointers would not do.
TEST_F(SiteTest, IdentityIsTheInPlaceFaceAndDiffersFromTheContainerAndClientSiteFaces) {
  IUnknown* unknown = nullptr;
  IOleInPlaceSiteWindowless* windowless = nullptr;
  IOleContainer* container = nullptr;
  IOleClientSite* clientSite = nullptr;
  ASSERT_EQ(ClientSite()->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
  ASSERT_EQ(Container()->QueryInterface(IID_IOleInPlaceSiteWindowless,
                                        reinterpret_cast<void**>(&windowless)),
            S_OK);
  ASSERT_EQ(InPlace()->QueryInterface(IID_IOleContainer, reinterpret_cast<void**>(&container)),
            S_OK);
  ASSERT_EQ(InPlace()->QueryInterface(IID_IOleClientSite, reinterpret_cast<void**>(&clientSite)),
            S_OK);
  EXPECT_EQ(static_cast<void*>(unknown), static_cast<void*>(windowless));
  EXPECT_NE(static_cast<void*>(unknown), static_cast<void*>(container));
  EXPECT_NE(static_cast<void*>(unknown), static_cast<void*>(clientSite));
  EXPECT_NE(static_cast<void*>(container), static_cast<void*>(clientSite));
  // The same identity whichever face is asked.
  IUnknown* again = nullptr;
  ASSERT_EQ(Services()->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&again)), S_OK);
  EXPECT_EQ(again, unknown);
  // Five queries succeeded, so five references are given back. The identity was obtained twice and
  // is released twice, through unknown and through again.
  for (IUnknown* p : {unknown, static_cast<IUnknown*>(windowless),
                      static_cast<IUnknown*>(container), static_cast<IUnknown*>(clientSite), again})
    p->Release();
  EXPECT_EQ(Count(), 1);
}

// The refusal is E_NOTIMPL and not the usual E_NOINTERFACE, and the out-pointer is set to null.
// QueryService differs on both points: with host timers on it answers E_NOINTERFACE, and it leaves
// the out-pointer alone.
TEST_F(SiteTest, UnlistedIidsAnswerNotImplementedWithANullPointerAndNoReference) {
  IUnknown* faces[] = {Container(), InPlace(), ClientSite(), Services(), Timers()};
  for (const RefusedIid& row : kRefusedIids) {
    for (size_t f = 0; f < std::size(faces); ++f) {
      SCOPED_TRACE(std::string(row.name) + " through face " + std::to_string(f));
      void* out = kSentinel;
      const HRESULT hr = faces[f]->QueryInterface(row.iid, &out);
      EXPECT_EQ(hr, E_NOTIMPL) << Hex(hr);
      EXPECT_EQ(out, nullptr);
      EXPECT_EQ(Count(), 1);
    }
  }
}

// The missing pointer is noticed before a reference is taken; otherwise the count would stay at 2
// with nobody able to release it.
TEST_F(SiteTest, QueryInterfaceWithoutAnOutPointerIsRefused) {
  EXPECT_EQ(InPlace()->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
  EXPECT_EQ(Count(), 1);
}

TEST_F(SiteTest, TheTimerServiceFaceFromQueryServiceStillRefusesQueryInterfaceForItself) {
  // Without this the QueryService call below answers E_NOTIMPL and there is no timer face to ask.
  site->SetUseHostTimers(TRUE);
  ITimerService* service = nullptr;
  ASSERT_EQ(
      Services()->QueryService(kUnknownGuid, IID_ITimerService, reinterpret_cast<void**>(&service)),
      S_OK);
  void* out = kSentinel;
  EXPECT_EQ(service->QueryInterface(IID_ITimerService, &out), E_NOTIMPL);
  EXPECT_EQ(out, nullptr);
  // Its IUnknown methods act on the whole site.
  IUnknown* unknown = nullptr;
  ASSERT_EQ(service->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
  EXPECT_EQ(static_cast<void*>(unknown), static_cast<void*>(InPlace()));
  // The three are the creator's reference, the one from QueryService and the one from the IUnknown
  // query.
  EXPECT_EQ(Count(), 3);
  unknown->Release();
  service->Release();
  EXPECT_EQ(Count(), 1);
}

// ---- Counting and destruction -----------------------------------------------------------

TEST(SiteLifetime, OneCountForAllFacesAndTheLastReleaseDestroys) {
  // Declared before the site and living on the stack, so it can be read after the site is gone.
  bool destroyed = false;
  auto* site = new ObservedSite(&destroyed);
  // The constructor takes no reference. Whoever creates a site must AddRef it before passing it
  // on, or the first balanced AddRef and Release elsewhere would destroy it.
  EXPECT_EQ(site->m_refCount.Value(), 0);
  // The returned counts run from 1 to 5 across the five faces and back again, which shows that
  // they share one counter. With a counter for each face every call here would return 1.
  EXPECT_EQ(static_cast<IOleContainer*>(site)->AddRef(), 1u);
  EXPECT_EQ(static_cast<IOleInPlaceSiteWindowless*>(site)->AddRef(), 2u);
  EXPECT_EQ(static_cast<IOleClientSite*>(site)->AddRef(), 3u);
  EXPECT_EQ(static_cast<IServiceProvider*>(site)->AddRef(), 4u);
  EXPECT_EQ(static_cast<ITimerService*>(site)->AddRef(), 5u);
  EXPECT_EQ(static_cast<ITimerService*>(site)->Release(), 4u);
  EXPECT_EQ(static_cast<IServiceProvider*>(site)->Release(), 3u);
  EXPECT_EQ(static_cast<IOleClientSite*>(site)->Release(), 2u);
  EXPECT_EQ(static_cast<IOleInPlaceSiteWindowless*>(site)->Release(), 1u);
  EXPECT_FALSE(destroyed) << "destroyed while a reference was left";
  // The last reference is dropped through a different face from the one that stands for identity,
  // and it still has to destroy the whole object. After this line only the flag may be read, not
  // the site.
  EXPECT_EQ(static_cast<IOleContainer*>(site)->Release(), 0u);
  EXPECT_TRUE(destroyed);
}

TEST(SiteLifetime, StartsWithoutHostAndWithoutHostTimers) {
  auto* site = new CFlashSite;
  site->AddRef();
  EXPECT_EQ(site->Host(), nullptr);
  EXPECT_FALSE(site->UsesHostTimers());
  EXPECT_EQ(site->m_refCount.Value(), 1);
  site->Release();
}

// ---- Fixed answers ----------------------------------------------------------------------

// Out-parameters pre-filled with marks: a fixed answer must leave every one of them alone.
struct Outs {
  // One set of outputs for a single row. The values only need to differ from what a method would
  // plausibly write, such as null or zero.
  HWND hwnd = static_cast<HWND>(kSentinel);
  HDC hdc = static_cast<HDC>(kSentinel);
  BOOL noRedraw = 0x5A5A;
  LRESULT lresult = 0x5A5A5A;
  ULONG eaten = 0x5A5A;
  IMoniker* moniker = static_cast<IMoniker*>(kSentinel);
  IEnumUnknown* enumerator = static_cast<IEnumUnknown*>(kSentinel);
  ITimer* timer = static_cast<ITimer*>(kSentinel);
  // The two rectangles differ from each other, so one copied over the other would show. They also
  // serve as input to the methods that take a rectangle.
  RECT rect{11, 12, 13, 14};
  RECT clip{21, 22, 23, 24};

  // The comparison with a fresh Outs is what detects a write. A field added above must be added
  // here too, or writes to it go unnoticed.
  bool operator==(const Outs& o) const {
    return hwnd == o.hwnd && hdc == o.hdc && noRedraw == o.noRedraw && lresult == o.lresult &&
           eaten == o.eaten && moniker == o.moniker && enumerator == o.enumerator &&
           timer == o.timer && EqualRect(&rect, &o.rect) && EqualRect(&clip, &o.clip);
  }
};

// Borrowed pointers to the faces of one site. No references are held, so the fixture's site must
// outlive it.
struct Faces {
  IOleContainer* container;
  IOleInPlaceSiteWindowless* inPlace;
  IOleClientSite* clientSite;
  ITimerService* timers;
};

// One call and the code it must return. run is a plain function pointer, so the lambdas in the
// table cannot capture and get all they need from the two arguments.
struct FixedRow {
  const char* call;
  HRESULT expected;
  HRESULT (*run)(const Faces&, Outs&);
};

// A writable array and not a literal, because ParseDisplayName takes a non-const string pointer.
wchar_t g_displayName[] = L"movie.movie";

// In the order of each face's table.
const FixedRow kFixedAnswers[] = {
    // IOleContainer
    {"ParseDisplayName", E_NOTIMPL,
     [](const Faces& f, Outs& o) {
       return f.container->ParseDisplayName(nullptr, g_displayName, &o.eaten, &o.moniker);
     }},
    {"EnumObjects", E_NOTIMPL,
     [](const Faces& f, Outs& o) {
       return f.container->EnumObjects(OLECONTF_EMBEDDINGS, &o.enumerator);
     }},
    {"LockContainer(TRUE)", S_OK,
     [](const Faces& f, Outs&) { return f.container->LockContainer(TRUE); }},
    {"LockContainer(FALSE)", S_OK,
     [](const Faces& f, Outs&) { return f.container->LockContainer(FALSE); }},
    // IOleInPlaceSiteWindowless
    {"GetWindow", E_FAIL, [](const Faces& f, Outs& o) { return f.inPlace->GetWindow(&o.hwnd); }},
    {"ContextSensitiveHelp", S_OK,
     [](const Faces& f, Outs&) { return f.inPlace->ContextSensitiveHelp(TRUE); }},
    {"CanInPlaceActivate", S_OK,
     [](const Faces& f, Outs&) { return f.inPlace->CanInPlaceActivate(); }},
    {"OnInPlaceActivate", S_OK,
     [](const Faces& f, Outs&) { return f.inPlace->OnInPlaceActivate(); }},
    {"OnUIActivate", S_OK, [](const Faces& f, Outs&) { return f.inPlace->OnUIActivate(); }},
    {"Scroll", S_OK,
     [](const Faces& f, Outs&) {
       return f.inPlace->Scroll(SIZE{5, -7});
     }},
    {"OnUIDeactivate", S_OK, [](const Faces& f, Outs&) { return f.inPlace->OnUIDeactivate(TRUE); }},
    {"OnInPlaceDeactivate", S_OK,
     [](const Faces& f, Outs&) { return f.inPlace->OnInPlaceDeactivate(); }},
    {"DiscardUndoState", S_OK, [](const Faces& f, Outs&) { return f.inPlace->DiscardUndoState(); }},
    {"DeactivateAndUndo", S_OK,
     [](const Faces& f, Outs&) { return f.inPlace->DeactivateAndUndo(); }},
    {"OnPosRectChange", S_OK,
     [](const Faces& f, Outs& o) { return f.inPlace->OnPosRectChange(&o.rect); }},
    {"OnInPlaceActivateEx", S_OK,
     [](const Faces& f, Outs& o) {
       // The answer is S_OK although the no-redraw flag is not filled in, so a caller keeps
       // whatever value it had put there.
       return f.inPlace->OnInPlaceActivateEx(&o.noRedraw, ACTIVATE_WINDOWLESS);
     }},
    {"OnInPlaceDeactivateEx", S_OK,
     [](const Faces& f, Outs&) { return f.inPlace->OnInPlaceDeactivateEx(TRUE); }},
    {"RequestUIActivate", S_FALSE,
     [](const Faces& f, Outs&) { return f.inPlace->RequestUIActivate(); }},
    {"CanWindowlessActivate", S_OK,
     [](const Faces& f, Outs&) { return f.inPlace->CanWindowlessActivate(); }},
    {"GetCapture", S_FALSE, [](const Faces& f, Outs&) { return f.inPlace->GetCapture(); }},
    {"SetCapture(TRUE)", S_FALSE,
     [](const Faces& f, Outs&) { return f.inPlace->SetCapture(TRUE); }},
    {"SetCapture(FALSE)", S_FALSE,
     [](const Faces& f, Outs&) { return f.inPlace->SetCapture(FALSE); }},
    {"GetFocus", S_OK, [](const Faces& f, Outs&) { return f.inPlace->GetFocus(); }},
    {"SetFocus(TRUE)", S_OK, [](const Faces& f, Outs&) { return f.inPlace->SetFocus(TRUE); }},
    {"SetFocus(FALSE)", S_OK, [](const Faces& f, Outs&) { return f.inPlace->SetFocus(FALSE); }},
    {"GetDC(null rect)", E_INVALIDARG,
     [](const Faces& f, Outs& o) { return f.inPlace->GetDC(nullptr, 0, &o.hdc); }},
    {"GetDC(rect, paint background)", E_INVALIDARG,
     [](const Faces& f, Outs& o) { return f.inPlace->GetDC(&o.rect, OLEDC_PAINTBKGND, &o.hdc); }},
    {"ReleaseDC", E_INVALIDARG,
     [](const Faces& f, Outs& o) { return f.inPlace->ReleaseDC(o.hdc); }},
    {"ScrollRect", S_OK,
     [](const Faces& f, Outs& o) { return f.inPlace->ScrollRect(3, -4, &o.rect, &o.clip); }},
    {"AdjustRect(rect)", S_OK,
     [](const Faces& f, Outs& o) { return f.inPlace->AdjustRect(&o.rect); }},
    {"AdjustRect(null)", E_INVALIDARG,
     [](const Faces& f, Outs&) { return f.inPlace->AdjustRect(nullptr); }},
    {"OnDefWindowMessage", S_FALSE,
     [](const Faces& f, Outs& o) {
       return f.inPlace->OnDefWindowMessage(WM_MOUSEMOVE, 1, MAKELPARAM(3, 4), &o.lresult);
     }},
    // IOleClientSite
    {"SaveObject", S_OK, [](const Faces& f, Outs&) { return f.clientSite->SaveObject(); }},
    {"ShowObject", S_OK, [](const Faces& f, Outs&) { return f.clientSite->ShowObject(); }},
    {"OnShowWindow(TRUE)", S_OK,
     [](const Faces& f, Outs&) { return f.clientSite->OnShowWindow(TRUE); }},
    {"OnShowWindow(FALSE)", S_OK,
     [](const Faces& f, Outs&) { return f.clientSite->OnShowWindow(FALSE); }},
    {"RequestNewObjectLayout", E_UNEXPECTED,
     [](const Faces& f, Outs&) { return f.clientSite->RequestNewObjectLayout(); }},
    // ITimerService, whatever the gate says
    {"GetNamedTimer", E_NOTIMPL,
     [](const Faces& f, Outs& o) { return f.timers->GetNamedTimer(kUnknownGuid, &o.timer); }},
    {"SetNamedTimerReference", E_NOTIMPL,
     [](const Faces& f, Outs&) { return f.timers->SetNamedTimerReference(kUnknownGuid, nullptr); }},
};

TEST_F(SiteTest, EveryFixedAnswerHasItsCodeAndWritesNothing) {
  const Faces faces{Container(), InPlace(), ClientSite(), Timers()};
  // The table is run with the host timers off and then on. The named-timer methods must stay
  // E_NOTIMPL even when the gate is open. CreateTimer and QueryService depend on the gate, so they
  // are not in the table and have tests of their own.
  for (BOOL hostTimers : {FALSE, TRUE}) {
    site->SetUseHostTimers(hostTimers);
    for (const FixedRow& row : kFixedAnswers) {
      SCOPED_TRACE(std::string(row.call) + (hostTimers ? " with host timers" : ""));
      // New marks for each row, so that a write by one method is not also reported for the rows
      // after it.
      Outs outs;
      const HRESULT hr = row.run(faces, outs);
      EXPECT_EQ(hr, row.expected) << Hex(hr) << " instead of " << Hex(row.expected);
      EXPECT_TRUE(outs == Outs{}) << "an out-parameter was written";
      EXPECT_EQ(Count(), 1) << "a reference was taken or dropped";
    }
  }
}

// Kept out of the fixed table because it does write: the out-pointer becomes null for all six
// combinations of the two arguments.
TEST_F(SiteTest, GetMonikerClearsItsOutPointerAndIsNotImplemented) {
  const DWORD assigns[] = {OLEGETMONIKER_ONLYIFTHERE, OLEGETMONIKER_FORCEASSIGN};
  const DWORD which[] = {OLEWHICHMK_CONTAINER, OLEWHICHMK_OBJREL, OLEWHICHMK_OBJFULL};
  for (DWORD a : assigns) {
    for (DWORD w : which) {
      SCOPED_TRACE("assign " + std::to_string(a) + ", which " + std::to_string(w));
      IMoniker* moniker = static_cast<IMoniker*>(kSentinel);
      EXPECT_EQ(ClientSite()->GetMoniker(a, w, &moniker), E_NOTIMPL);
      EXPECT_EQ(moniker, nullptr);
    }
  }
  // A missing out-pointer is tolerated and gives the same E_NOTIMPL, whereas GetContainer answers
  // E_POINTER in that case.
  EXPECT_EQ(ClientSite()->GetMoniker(OLEGETMONIKER_ONLYIFTHERE, OLEWHICHMK_OBJFULL, nullptr),
            E_NOTIMPL);
  EXPECT_EQ(Count(), 1);
}

TEST_F(SiteTest, GetContainerGivesTheContainerFaceWithOneReference) {
  IOleContainer* container = static_cast<IOleContainer*>(kSentinel);
  EXPECT_EQ(ClientSite()->GetContainer(&container), S_OK);
  EXPECT_EQ(container, Container());
  // The creator's reference and the one that came with the returned pointer, which the caller has
  // to release.
  EXPECT_EQ(Count(), 2);
  container->Release();
  EXPECT_EQ(ClientSite()->GetContainer(nullptr), E_POINTER);
  EXPECT_EQ(Count(), 1);
}

TEST_F(SiteTest, AdjustRectLeavesTheRectangleAsItWas) {
  // Besides an ordinary rectangle there is one with negative coordinates and one whose right and
  // bottom lie before its left and top. None may be clipped or put in order.
  const RECT rects[] = {{0, 0, 640, 480}, {-5, -6, 7, 8}, {10, 10, 0, 0}};
  for (const RECT& r : rects) {
    SCOPED_TRACE(std::to_string(r.left) + "," + std::to_string(r.top) + "," +
                 std::to_string(r.right) + "," + std::to_string(r.bottom));
    RECT copy = r;
    EXPECT_EQ(InPlace()->AdjustRect(&copy), S_OK);
    EXPECT_TRUE(EqualRect(&copy, &r));
  }
  EXPECT_EQ(InPlace()->AdjustRect(nullptr), E_INVALIDARG);
}

// ---- Window context without a host ------------------------------------------------------

TEST_F(SiteTest, GetWindowContextWithoutAHostGivesEmptyRectanglesAndNoFrame) {
  // The outputs hold marks beforehand, so the nulls and zeros checked below must have been written
  // by the call.
  IOleInPlaceFrame* frame = static_cast<IOleInPlaceFrame*>(kSentinel);
  IOleInPlaceUIWindow* doc = static_cast<IOleInPlaceUIWindow*>(kSentinel);
  RECT pos{1, 2, 3, 4};
  RECT clip{5, 6, 7, 8};
  OLEINPLACEFRAMEINFO info;
  // Fills every field with a non-zero pattern in one go. It also overwrites cb, so cb has to be
  // set after this and not before.
  std::memset(&info, 0x5A, sizeof info);
  info.cb = sizeof info;
  EXPECT_EQ(InPlace()->GetWindowContext(&frame, &doc, &pos, &clip, &info), S_OK);
  const RECT empty{0, 0, 0, 0};
  EXPECT_TRUE(EqualRect(&pos, &empty));
  EXPECT_TRUE(EqualRect(&clip, &empty));
  EXPECT_EQ(frame, nullptr);
  EXPECT_EQ(doc, nullptr);
  EXPECT_EQ(info.cb, sizeof info) << "cb is the caller's";
  EXPECT_EQ(info.fMDIApp, FALSE);
  EXPECT_EQ(info.hwndFrame, nullptr);
  EXPECT_EQ(info.haccel, nullptr);
  EXPECT_EQ(info.cAccelEntries, 0u);
  EXPECT_EQ(Count(), 1);
}

TEST_F(SiteTest, GetWindowContextSkipsMissingOutPointers) {
  RECT pos{1, 2, 3, 4};
  // Each output is optional by itself: the position is still written when the ones around it are
  // null. The last call passes nothing at all and must succeed too.
  EXPECT_EQ(InPlace()->GetWindowContext(nullptr, nullptr, &pos, nullptr, nullptr), S_OK);
  const RECT empty{0, 0, 0, 0};
  EXPECT_TRUE(EqualRect(&pos, &empty));
  EXPECT_EQ(InPlace()->GetWindowContext(nullptr, nullptr, nullptr, nullptr, nullptr), S_OK);
}

TEST_F(SiteTest, InvalidationsWithoutAHostSucceedAndDoNothing) {
  RECT r{1, 2, 3, 4};
  HRGN region = CreateRectRgn(1, 2, 3, 4);
  // A null region is a request of its own, tested below. If creation failed unnoticed, the call
  // with a region would only repeat that case.
  ASSERT_NE(region, nullptr);
  EXPECT_EQ(InPlace()->InvalidateRect(&r, TRUE), S_OK);
  EXPECT_EQ(InPlace()->InvalidateRect(nullptr, FALSE), S_OK);
  EXPECT_EQ(InPlace()->InvalidateRgn(region, TRUE), S_OK);
  EXPECT_EQ(InPlace()->InvalidateRgn(nullptr, FALSE), S_OK);
  DeleteObject(region);
  // The caller's rectangle is input only and must come back unchanged.
  const RECT same{1, 2, 3, 4};
  EXPECT_TRUE(EqualRect(&r, &same));
  EXPECT_EQ(Count(), 1);
}

// ---- The timer service gate -------------------------------------------------------------

struct ServiceRow {
  const char* name;
  BOOL hostTimers;
  const GUID& service;
  const IID& riid;
  HRESULT expected;
};
// The service id makes no difference in these rows: an unknown one, GUID_NULL and the timer
// service's own id all succeed, and the interface id decides. The gate is tested before the
// interface: IOleInPlaceFrame gives E_NOTIMPL while host timers are off and E_NOINTERFACE once
// they are on. Even IUnknown is refused here.
const ServiceRow kServiceRows[] = {
    {"off: ITimerService", FALSE, kUnknownGuid, IID_ITimerService, E_NOTIMPL},
    {"off: ITimerService under its own id", FALSE, IID_ITimerService, IID_ITimerService, E_NOTIMPL},
    {"off: IOleInPlaceFrame", FALSE, kUnknownGuid, IID_IOleInPlaceFrame, E_NOTIMPL},
    {"on: ITimerService under an unknown service", TRUE, kUnknownGuid, IID_ITimerService, S_OK},
    {"on: ITimerService under GUID_NULL", TRUE, GUID_NULL, IID_ITimerService, S_OK},
    {"on: ITimerService under its own id", TRUE, IID_ITimerService, IID_ITimerService, S_OK},
    {"on: IOleInPlaceFrame", TRUE, kUnknownGuid, IID_IOleInPlaceFrame, E_NOINTERFACE},
    {"on: ITimer", TRUE, IID_ITimerService, IID_ITimer, E_NOINTERFACE},
    {"on: IUnknown", TRUE, IID_ITimerService, IID_IUnknown, E_NOINTERFACE},
    {"on: IServiceProvider", TRUE, kUnknownGuid, IID_IServiceProvider, E_NOINTERFACE},
};

TEST_F(SiteTest, QueryServiceHandsOutOnlyTheTimerServiceAndOnlyWhenEnabled) {
  for (const ServiceRow& row : kServiceRows) {
    SCOPED_TRACE(row.name);
    // The same site is used for every row, so the gate is set each time and no row depends on the
    // one before.
    site->SetUseHostTimers(row.hostTimers);
    void* out = kSentinel;
    const HRESULT hr = Services()->QueryService(row.service, row.riid, &out);
    EXPECT_EQ(hr, row.expected) << Hex(hr);
    if (row.expected == S_OK) {
      EXPECT_EQ(out, static_cast<void*>(Timers()));
      EXPECT_EQ(Count(), 2);
      // Checks the actual result and not the expected one: if the call failed against expectation,
      // out still holds the mark and must not be released.
      if (hr == S_OK) static_cast<IUnknown*>(out)->Release();
    } else {
      EXPECT_EQ(out, kSentinel) << "the out-pointer is written only on success";
    }
    EXPECT_EQ(Count(), 1);
  }
}

TEST_F(SiteTest, QueryServiceWithoutAnOutPointerTakesNoReference) {
  // With the gate open and the right interface id, the missing pointer is the only thing left to
  // refuse, so E_POINTER can come from nothing else.
  site->SetUseHostTimers(TRUE);
  EXPECT_EQ(Services()->QueryService(kUnknownGuid, IID_ITimerService, nullptr), E_POINTER);
  EXPECT_EQ(Count(), 1);
}

// The gate guards the method itself and not only QueryService, so a timer face obtained before the
// switch was turned off creates nothing either. The out-pointer keeps its mark.
TEST_F(SiteTest, CreateTimerIsRefusedWhileHostTimersAreOff) {
  ITimer* timer = static_cast<ITimer*>(kSentinel);
  EXPECT_EQ(Timers()->CreateTimer(nullptr, &timer), E_NOTIMPL);
  EXPECT_EQ(timer, kSentinel);
  EXPECT_EQ(Count(), 1);
}

TEST_F(SiteTest, CreateTimerGivesANewTimerEachCallHeldOnlyByTheCaller) {
  site->SetUseHostTimers(TRUE);
  ITimer* first = nullptr;
  ITimer* second = nullptr;
  ASSERT_EQ(Timers()->CreateTimer(nullptr, &first), S_OK);
  ASSERT_NE(first, nullptr);
  // The reference timer is ignored: neither kept nor counted.
  ASSERT_EQ(Timers()->CreateTimer(first, &second), S_OK);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  for (ITimer* t : {first, second}) {
    // The downcast holds because the site makes its timers as CHostTimer, and it opens the fields
    // for checking.
    auto* timer = static_cast<CHostTimer*>(t);
    // Both timers already exist at this point. Had the second kept the first as its reference
    // timer, the first would count 2 here.
    EXPECT_EQ(timer->m_refCount.Value(), 1);
    // A new timer has no request registered and is not frozen.
    EXPECT_EQ(timer->m_cookie, 0u);
    EXPECT_EQ(timer->m_frozen, FALSE);
    ITimer* asked = nullptr;
    EXPECT_EQ(t->QueryInterface(IID_ITimer, reinterpret_cast<void**>(&asked)), S_OK);
    EXPECT_EQ(asked, t);
    // Gives back the reference from the query, so that the final Release of each timer below
    // returns 0.
    asked->Release();
  }
  EXPECT_EQ(Count(), 1) << "the timers hold nothing of the site";
  // The timers are released while the site is still alive, but neither depends on the other: the
  // count above shows that they took no reference on it.
  EXPECT_EQ(first->Release(), 0u);
  EXPECT_EQ(second->Release(), 0u);
  EXPECT_EQ(Timers()->CreateTimer(nullptr, nullptr), E_POINTER);
}

}  // namespace
