// The site with a real host behind it: the rectangles it reports come from the host's surface,
// the control's invalidations reach the host's repaint, and once the host is gone nothing
// reaches it any more.
#include <gtest/gtest.h>
#include <windows.h>

#include <functional>
#include <optional>
#include <string>

#include "host/flash_host.h"
#include "platform/pixolan.h"
#include "service/service_main.h"
#include "site/flash_site.h"
#include "support/channel_recorder.h"
#include "support/fake_control.h"
#include "support/host_access.h"

using Access = CFlashHostTestAccess;

namespace {

// The table's partial rectangles all lie inside this 64x48 surface, reaching at most 20 across and
// 30 down, so the expected rectangles below need no clipping. A smaller surface would mix clipping
// into what the tests compare.
constexpr int kWidth = 64;
constexpr int kHeight = 48;

std::string Describe(const RECT& r) {
  return "{" + std::to_string(r.left) + "," + std::to_string(r.top) + "," +
         std::to_string(r.right) + "," + std::to_string(r.bottom) + "}";
}

// A host from the factory, as the channel would make it, with a site handed to it and,
// optionally, a control and an opaque surface of real bitmaps.
class HostedSite {
 public:
  // The reference for the test is taken before SetSite hands the site to the host. A new site
  // counts 0, so the count goes 0, 1, 2, and the host's release at destruction leaves 1 instead of
  // destroying the site under the test.
  explicit HostedSite(int width, int height, bool withControl) {
    m_handlers = FlashHostFactory(channel.table());
    host = static_cast<CFlashHost*>(m_handlers->pHost);
    site = new CFlashSite;
    site->AddRef();  // the test's own reference, like the control's
    Access::SetSite(*host, site);
    if (withControl) {
      // The test keeps a reference of its own here too, so that the draw counter can still be read
      // after the host is destroyed. The destructor gives it back.
      control = new fake::FakeControl;
      control->AddRef();
      Access::AttachControl(*host, control);
      // In opaque mode there is no white bitmap, hence the 0, and a repaint asks the control for a
      // single Draw. A transparent surface is painted over black and then over white, which would
      // double every draw count expected below.
      Access::SetSurface(*host, width, height, CreateSystemBitmap(width, height), 0, false);
      // The tests ask for particular rectangles, so the first paint must not be a full one.
      Access::SetFullRedraw(*host, false);
    } else {
      // Without a control nothing is painted, so the surface has a size but no bitmaps. The size
      // is all that GetWindowContext needs.
      Access::SetSurface(*host, width, height, 0, 0, false);
    }
  }
  // The host goes first, while the test's references still keep the site and the control alive for
  // whatever it does to them on its way out. The channel is a member, so it is destroyed only
  // after this body and outlives the host.
  ~HostedSite() {
    DestroyHost();
    site->Release();
    if (control) control->Release();
  }
  // A copy would hold the same handler table and the same references, and both destructors would
  // destroy the host and release the pointers.
  HostedSite(const HostedSite&) = delete;
  HostedSite& operator=(const HostedSite&) = delete;

  // May be called more than once: a test destroys the host early and the destructor then finds a
  // null table and returns. The public host pointer is cleared as well, so nobody keeps a dangling
  // one.
  void DestroyHost() {
    if (!m_handlers) return;
    m_handlers->pfnDestroy(m_handlers->pHost);
    m_handlers = nullptr;
    host = nullptr;
  }

  IOleInPlaceSiteWindowless* InPlace() { return static_cast<IOleInPlaceSiteWindowless*>(site); }

  // Being a member, it is built before the constructor body passes its table to the factory.
  fake::ChannelRecorder channel;
  CFlashHost* host = nullptr;
  CFlashSite* site = nullptr;
  // Stays null when the fixture is made without a control.
  fake::FakeControl* control = nullptr;

 private:
  // Holds the destroy function and the host it acts on. Non-null means that the host is still
  // alive.
  tagHostHandlers* m_handlers = nullptr;
};

TEST(SiteWithHost, GetWindowContextReportsTheHostSurface) {
  struct Row {
    int width, height;
  };
  const Row rows[] = {{640, 480}, {1, 1}, {1920, 1080}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.width) + "x" + std::to_string(row.height));
    HostedSite hosted(row.width, row.height, false);
    // Each output starts with a value the call must replace: pointers and handles of 1, rectangles
    // of -1, TRUE and 9. A null or zero found afterwards was therefore written by the call and not
    // left over.
    IOleInPlaceFrame* frame = reinterpret_cast<IOleInPlaceFrame*>(1);
    IOleInPlaceUIWindow* doc = reinterpret_cast<IOleInPlaceUIWindow*>(1);
    RECT pos{-1, -1, -1, -1};
    RECT clip{-1, -1, -1, -1};
    OLEINPLACEFRAMEINFO info{};
    info.cb = sizeof info;
    info.fMDIApp = TRUE;
    info.hwndFrame = reinterpret_cast<HWND>(1);
    info.haccel = reinterpret_cast<HACCEL>(1);
    info.cAccelEntries = 9;
    EXPECT_EQ(hosted.InPlace()->GetWindowContext(&frame, &doc, &pos, &clip, &info), S_OK);
    const RECT surface{0, 0, row.width, row.height};
    EXPECT_TRUE(EqualRect(&pos, &surface)) << Describe(pos);
    EXPECT_TRUE(EqualRect(&clip, &surface)) << Describe(clip);
    EXPECT_EQ(frame, nullptr);
    EXPECT_EQ(doc, nullptr);
    // cb is the caller's input and must survive, while the other four fields are cleared.
    EXPECT_EQ(info.cb, sizeof info);
    EXPECT_EQ(info.fMDIApp, FALSE);
    EXPECT_EQ(info.hwndFrame, nullptr);
    EXPECT_EQ(info.haccel, nullptr);
    EXPECT_EQ(info.cAccelEntries, 0u);
    EXPECT_TRUE(hosted.channel.events.empty()) << "reading the context makes no callback";
  }
}

TEST(SiteWithHost, GetWindowContextFollowsTheHostSizeAsItChanges) {
  HostedSite hosted(640, 480, false);
  // The size changes after the site was attached. The answer must be 320x200 and not the 640x480
  // of that moment, so a site that kept a copy of the size would fail here.
  Access::SetSurface(*hosted.host, 320, 200, 0, 0, false);
  RECT pos{}, clip{};
  IOleInPlaceFrame* frame = nullptr;
  IOleInPlaceUIWindow* doc = nullptr;
  OLEINPLACEFRAMEINFO info{};
  info.cb = sizeof info;
  EXPECT_EQ(hosted.InPlace()->GetWindowContext(&frame, &doc, &pos, &clip, &info), S_OK);
  const RECT surface{0, 0, 320, 200};
  EXPECT_TRUE(EqualRect(&pos, &surface)) << Describe(pos);
  EXPECT_TRUE(EqualRect(&clip, &surface)) << Describe(clip);
}

// ---- Invalidations reach the host's repaint ---------------------------------------------

// A handle that GetRgnBox refuses: a GDI object of another kind.
struct BrushOwner {
  HBRUSH brush = CreateSolidBrush(RGB(1, 2, 3));
  ~BrushOwner() { DeleteObject(brush); }
};

// One way of invalidating and its expected effect. An empty optional differs from an empty
// rectangle: with no value the host must not be reached, while {0,0,0,0} is still one repaint.
struct InvalidateRow {
  const char* name;
  // Makes the call; regions it creates are its own to delete.
  std::function<HRESULT(IOleInPlaceSiteWindowless*)> call;
  // The rectangle painted and reported, or none when nothing is to reach the host.
  std::optional<RECT> painted;
};

// The region stays the caller's, so it is deleted here. Deleting it straight after the call is
// possible because the repaint runs inside InvalidateRgn and nothing is left pending that would
// need the handle.
HRESULT InvalidateWithRegion(IOleInPlaceSiteWindowless* site, HRGN region, BOOL erase) {
  const HRESULT hr = site->InvalidateRgn(region, erase);
  DeleteObject(region);
  return hr;
}

// Joins {1,1,3,3} and {10,20,15,25}. The bounding box takes the smallest left and top, 1 and 1,
// and the largest right and bottom, 15 and 25, which gives the {1,1,15,25} expected in the table.
// The caller must delete the result.
HRGN TwoRects() {
  HRGN a = CreateRectRgn(1, 1, 3, 3);
  HRGN b = CreateRectRgn(10, 20, 15, 25);
  CombineRgn(a, a, b, RGN_OR);
  DeleteObject(b);
  return a;
}

const InvalidateRow kInvalidateRows[] = {
    {"InvalidateRect with a rectangle",
     [](IOleInPlaceSiteWindowless* s) {
       const RECT r{2, 3, 10, 12};
       return s->InvalidateRect(&r, FALSE);
     },
     RECT{2, 3, 10, 12}},
    {"InvalidateRect with a rectangle, erase",
     [](IOleInPlaceSiteWindowless* s) {
       // The erase flag is TRUE here and the expected result is of the same kind: one repaint of
       // the rectangle asked for.
       const RECT r{0, 0, 5, 5};
       return s->InvalidateRect(&r, TRUE);
     },
     RECT{0, 0, 5, 5}},
    {"InvalidateRect with the whole surface",
     [](IOleInPlaceSiteWindowless* s) {
       const RECT r{0, 0, kWidth, kHeight};
       return s->InvalidateRect(&r, FALSE);
     },
     RECT{0, 0, kWidth, kHeight}},
    {"InvalidateRect with null",
     [](IOleInPlaceSiteWindowless* s) { return s->InvalidateRect(nullptr, FALSE); },
     RECT{0, 0, kWidth, kHeight}},
    {"InvalidateRgn with a rectangular region",
     [](IOleInPlaceSiteWindowless* s) {
       return InvalidateWithRegion(s, CreateRectRgn(4, 5, 20, 30), FALSE);
     },
     RECT{4, 5, 20, 30}},
    {"InvalidateRgn with a region of two rectangles gives its bounding box",
     [](IOleInPlaceSiteWindowless* s) { return InvalidateWithRegion(s, TwoRects(), TRUE); },
     RECT{1, 1, 15, 25}},
    {"InvalidateRgn with an empty region passes its empty box",
     [](IOleInPlaceSiteWindowless* s) {
       // An empty region is still a valid one, so GetRgnBox succeeds with a zero box and the call
       // goes through to the host. Only a handle that it fails on is dropped.
       return InvalidateWithRegion(s, CreateRectRgn(0, 0, 0, 0), FALSE);
     },
     RECT{0, 0, 0, 0}},
    {"InvalidateRgn with null means the whole surface",
     [](IOleInPlaceSiteWindowless* s) { return s->InvalidateRgn(nullptr, FALSE); },
     RECT{0, 0, kWidth, kHeight}},
    {"InvalidateRgn with a handle that is no region is dropped",
     [](IOleInPlaceSiteWindowless* s) {
       // The return expression is evaluated before the local is destroyed, so the brush is a live
       // object during the call and is refused for its kind, not for being stale.
       BrushOwner notARegion;
       return s->InvalidateRgn(reinterpret_cast<HRGN>(notARegion.brush), FALSE);
     },
     std::nullopt},
    {"InvalidateRgn with a deleted region is dropped",
     [](IOleInPlaceSiteWindowless* s) {
       HRGN region = CreateRectRgn(1, 1, 9, 9);
       DeleteObject(region);
       return s->InvalidateRgn(region, FALSE);
     },
     std::nullopt},
};

TEST(SiteWithHost, InvalidationsReachTheHostWithTheirRectangle) {
  for (const InvalidateRow& row : kInvalidateRows) {
    SCOPED_TRACE(row.name);
    // A new host for each row starts the draw count and the event list from zero, so the exact
    // counts below belong to this row alone.
    HostedSite hosted(kWidth, kHeight, true);
    const BitmapId bitmap = Access::Bitmap(*hosted.host);
    ASSERT_NE(bitmap, 0u);

    // The dropped rows expect S_OK as well: the site does not tell its caller that the handle was
    // refused.
    EXPECT_EQ(row.call(hosted.InPlace()), S_OK);

    if (!row.painted) {
      EXPECT_EQ(hosted.control->draws, 0);
      EXPECT_TRUE(hosted.channel.events.empty()) << "nothing may reach the host";
      continue;
    }
    const RECT& r = *row.painted;
    // The control paints from the origin to the dirty rectangle's far edges.
    EXPECT_EQ(hosted.control->draws, 1);
    // For {2,3,10,12} the control is asked to draw 0 0 10 12: only the right and bottom edges
    // follow the dirty rectangle. The left and top appear in the frame-painted event, which must
    // report the rectangle exactly as asked.
    EXPECT_TRUE(hosted.control->Called("Draw(16,-1,0 0 " + std::to_string(r.right) + " " +
                                       std::to_string(r.bottom) + ")"));
    ASSERT_EQ(hosted.channel.Count(fake::Event::FramePainted), 1);
    for (const fake::Event& e : hosted.channel.events) {
      if (e.type != fake::Event::FramePainted) continue;
      EXPECT_EQ(e.bitmap, bitmap);
      const RECT reported{e.a, e.b, e.c, e.d};
      EXPECT_TRUE(EqualRect(&reported, &r))
          << "reported " << Describe(reported) << ", asked " << Describe(r);
    }
  }
}

// Two invalidations in a row are neither merged into one box nor put off: each gives its own Draw
// and its own event, in the order of the calls.
TEST(SiteWithHost, EachInvalidationIsOneRepaint) {
  HostedSite hosted(kWidth, kHeight, true);
  const RECT first{1, 1, 4, 4};
  const RECT second{5, 6, 7, 8};
  EXPECT_EQ(hosted.InPlace()->InvalidateRect(&first, FALSE), S_OK);
  HRGN region = CreateRectRgnIndirect(&second);
  EXPECT_EQ(hosted.InPlace()->InvalidateRgn(region, FALSE), S_OK);
  DeleteObject(region);
  EXPECT_EQ(hosted.control->draws, 2);
  std::vector<RECT> reported;
  for (const fake::Event& e : hosted.channel.events)
    if (e.type == fake::Event::FramePainted) reported.push_back({e.a, e.b, e.c, e.d});
  ASSERT_EQ(reported.size(), 2u);
  EXPECT_TRUE(EqualRect(&reported[0], &first)) << Describe(reported[0]);
  EXPECT_TRUE(EqualRect(&reported[1], &second)) << Describe(reported[1]);
}

// ---- The site outlives its host ---------------------------------------------------------

TEST(SiteWithHost, ASiteThatOutlivesItsHostReachesNothing) {
  HostedSite hosted(kWidth, kHeight, true);
  hosted.DestroyHost();
  EXPECT_EQ(hosted.site->Host(), nullptr) << "the host clears the back-pointer as it goes";
  EXPECT_EQ(hosted.site->m_refCount.Value(), 1) << "only the test's reference is left";
  // Taken after the destruction, and the events are cleared with it, so that anything the teardown
  // itself caused is not counted against the calls below.
  const int drawsAtDestruction = hosted.control->draws;
  hosted.channel.events.clear();

  // The four calls cover both methods, each with an argument and with null. Null normally means
  // the whole surface, which the site could only learn from a host.
  const RECT r{1, 2, 3, 4};
  EXPECT_EQ(hosted.InPlace()->InvalidateRect(&r, FALSE), S_OK);
  EXPECT_EQ(hosted.InPlace()->InvalidateRect(nullptr, FALSE), S_OK);
  HRGN region = CreateRectRgn(1, 2, 3, 4);
  EXPECT_EQ(hosted.InPlace()->InvalidateRgn(region, FALSE), S_OK);
  DeleteObject(region);
  EXPECT_EQ(hosted.InPlace()->InvalidateRgn(nullptr, FALSE), S_OK);

  // The marks of 9 must be overwritten: without a host the site reports empty rectangles instead
  // of leaving the caller's values or the last known size.
  RECT pos{9, 9, 9, 9}, clip{9, 9, 9, 9};
  IOleInPlaceFrame* frame = nullptr;
  IOleInPlaceUIWindow* doc = nullptr;
  OLEINPLACEFRAMEINFO info{};
  info.cb = sizeof info;
  EXPECT_EQ(hosted.InPlace()->GetWindowContext(&frame, &doc, &pos, &clip, &info), S_OK);
  const RECT empty{0, 0, 0, 0};
  EXPECT_TRUE(EqualRect(&pos, &empty)) << Describe(pos);
  EXPECT_TRUE(EqualRect(&clip, &empty)) << Describe(clip);

  EXPECT_EQ(hosted.control->draws, drawsAtDestruction);
  EXPECT_TRUE(hosted.channel.events.empty());
}

TEST(SiteWithHost, TheHostsReleaseAloneDoesNotDestroyASiteStillHeldElsewhere) {
  HostedSite hosted(kWidth, kHeight, false);
  // One reference is the test's and the other was taken when the site was handed to the host.
  EXPECT_EQ(hosted.site->m_refCount.Value(), 2);
  hosted.DestroyHost();
  // Still a live object: its count and its answers.
  EXPECT_EQ(hosted.site->m_refCount.Value(), 1);
  // This answer is fixed and needs no host, so it can be asked of the orphaned site.
  EXPECT_EQ(hosted.InPlace()->CanWindowlessActivate(), S_OK);
}

}  // namespace
