// Rebuilding the surface: a new size, and a switch between opaque and transparent.
#include "surface_support.h"

namespace surface_test {
namespace {

// Puts a host into a known state, calls Resize or SetTransparent, then compares four traces:
// bitmap library calls, calls on the control, channel events and the host's own fields. The tests
// that check bitmap calls start their PixolanRecorder after the surface is made, so the log holds
// only what the call under test did. Bitmap ids are read before the call wherever the old ones are
// needed, because Main() and White() ask the host for its current ones. The last checks for each
// operation paint once and look at the area covered.
constexpr int kWidth = 20, kHeight = 10;

void ExpectSize(BitmapId id, int width, int height) {
  const Pixels p = ReadPixels(id);
  EXPECT_EQ(p.width, width) << "bitmap " << id;
  EXPECT_EQ(p.height, height) << "bitmap " << id;
}

TEST_F(HostFixture, ResizeToTheCurrentSizeDoesNothing) {
  const struct {
    const char* name;
    bool transparent;
    bool surface;  // false: a host before its first surface, still 0 by 0
  } cases[] = {
      {"opaque", false, true}, {"transparent", true, true}, {"no surface yet", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NewHost();
    GiveControl();
    if (c.surface) MakeSurface(kWidth, kHeight, c.transparent);
    // MakeSurface clears this mark too, but the case without a surface skips it, and the check
    // below needs a known start.
    Access::SetFullRedraw(*host, false);
    const BitmapId main = Main(), white = White();

    PixolanRecorder pixolan;
    host->Resize(c.surface ? kWidth : 0, c.surface ? kHeight : 0);

    EXPECT_EQ(pixolan.log, std::vector<std::string>{}) << "no bitmap deleted or created";
    EXPECT_EQ(control->calls, std::vector<std::string>{}) << "no new object rectangles";
    EXPECT_EQ(Trace(channel), std::vector<std::string>{});
    EXPECT_FALSE(Access::NeedsFullRedraw(*host));
    EXPECT_EQ(Main(), main);
    EXPECT_EQ(White(), white);
  }
}

TEST_F(HostFixture, ResizeRebuildsTheBitmapsOfTheCurrentMode) {
  const struct {
    const char* name;
    bool transparent;
    bool control;
    bool refuseInPlace;  // the control does not yield IOleInPlaceObject
    int width, height;
  } cases[] = {
      {"opaque", false, true, false, 33, 7},
      {"transparent", true, true, false, 33, 7},
      {"new width only", true, true, false, 5, kHeight},
      {"new height only", false, true, false, kWidth, 1},
      {"no control", true, false, false, 12, 12},
      {"control without IOleInPlaceObject", false, true, true, 12, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NewHost();
    if (c.control) {
      GiveControl();
      if (c.refuseInPlace) control->refused = {"IOleInPlaceObject"};
    }
    MakeSurface(kWidth, kHeight, c.transparent);
    // Taken as text before Resize replaces them. An opaque surface has no white bitmap, so its old
    // white id is 0.
    const std::string oldMain = std::to_string(Main());
    const std::string oldWhite = std::to_string(White());
    const std::string size = std::to_string(c.width) + " " + std::to_string(c.height);

    PixolanRecorder pixolan;
    host->Resize(c.width, c.height);

    // Both deletes come before the first create, and an opaque host still logs "delete 0" for its
    // missing white bitmap. The new ids come from the host after the call, which ties the log to
    // what it stored. A failed create would log "-> 0" and still match, hence the separate checks
    // against 0.
    std::vector<std::string> log = {"delete " + oldMain, "delete " + oldWhite,
                                    "create " + size + " -> " + std::to_string(Main())};
    if (c.transparent) log.push_back("create " + size + " -> " + std::to_string(White()));
    EXPECT_EQ(pixolan.log, log);
    EXPECT_NE(Main(), 0u);
    ExpectSize(Main(), c.width, c.height);
    if (c.transparent) {
      EXPECT_NE(White(), 0u);
      ExpectSize(White(), c.width, c.height);
    } else {
      EXPECT_EQ(White(), 0u);
    }
    EXPECT_EQ(Access::Width(*host), c.width);
    EXPECT_EQ(Access::Height(*host), c.height);
    // MakeSurface left the mark cleared, so it can only have been set by Resize.
    EXPECT_TRUE(Access::NeedsFullRedraw(*host));
    EXPECT_EQ(Trace(channel), std::vector<std::string>{"resized " + size});
    if (control) {
      const std::string rect = "0 0 " + size;
      std::vector<std::string> calls;
      // Both rectangles are the whole surface, e.g. SetObjectRects(0 0 33 7,0 0 33 7). A control
      // that refuses the interface gets no call, yet the bitmaps are rebuilt all the same.
      if (!c.refuseInPlace) calls.push_back("SetObjectRects(" + rect + "," + rect + ")");
      EXPECT_EQ(control->calls, calls);
      EXPECT_EQ(control->draws, 0) << "a resize paints nothing";
    }
  }
}

TEST_F(HostFixture, ResizeBeforeTheFirstSurfaceMakesOne) {
  PixolanRecorder pixolan;
  host->Resize(kWidth, kHeight);
  // Two deletes of 0 and a single create: with no surface made beforehand, the host rebuilds as
  // opaque.
  EXPECT_EQ(pixolan.log, (std::vector<std::string>{"delete 0", "delete 0",
                                                   "create 20 10 -> " + std::to_string(Main())}));
  ExpectSize(Main(), kWidth, kHeight);
  EXPECT_EQ(Trace(channel), std::vector<std::string>{"resized 20 10"});
}

TEST_F(HostFixture, ResizeWithoutCallbacksStillRebuilds) {
  MakeSurface(kWidth, kHeight, false);
  Access::SetCallbacks(*host, nullptr);
  host->Resize(8, 9);
  // Put back only after Resize has returned, so the empty trace also shows that the missed event
  // is not delivered later.
  Access::SetCallbacks(*host, channel.table());
  ExpectSize(Main(), 8, 9);
  EXPECT_EQ(Trace(channel), std::vector<std::string>{});
}

// The next paint after a resize covers the new surface whole, whatever the control asks for.
TEST_F(HostFixture, PaintAfterResizeCoversTheNewSurface) {
  GiveControl();
  MakeSurface(kWidth, kHeight, true);
  host->Resize(30, 4);
  // Drops the "resized 30 4" event, leaving only what the paint reports.
  channel.events.clear();
  const RECT small{1, 1, 2, 2};
  host->Invalidate(&small);
  EXPECT_EQ(Trace(channel),
            (std::vector<std::string>{Painted(Main(), {0, 0, 30, 4}), Ready(30, 4)}));
}

TEST_F(HostFixture, SetTransparentToTheModeInForceOrWithoutControlChangesNothing) {
  const struct {
    const char* name;
    bool control;
    bool transparent;  // the mode in force
    bool on;
  } cases[] = {
      {"opaque to opaque", true, false, false},
      {"transparent to transparent", true, true, true},
      {"no control, to transparent", false, false, true},
      {"no control, to opaque", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NewHost();
    if (c.control) GiveControl();
    MakeSurface(kWidth, kHeight, c.transparent);
    const BitmapId main = Main(), white = White();

    PixolanRecorder pixolan;
    host->SetTransparent(c.on);

    // Compared with the mode in force, not the one asked for: without a control, a request for
    // transparent leaves an opaque host opaque.
    EXPECT_EQ(Access::Transparent(*host), c.transparent);
    EXPECT_FALSE(Access::NeedsFullRedraw(*host)) << "not even the mark";
    EXPECT_EQ(pixolan.log, std::vector<std::string>{});
    EXPECT_EQ(Main(), main);
    EXPECT_EQ(White(), white);
    if (control) {
      EXPECT_EQ(control->calls, std::vector<std::string>{});
    }
    EXPECT_EQ(Trace(channel), std::vector<std::string>{});
  }
}

TEST_F(HostFixture, SetTransparentSwitchesModeAndWhiteBitmap) {
  const struct {
    const char* name;
    bool on;
    const char* wmode;
  } cases[] = {{"to transparent", true, "put_WMode(\"transparent\")"},
               {"to opaque", false, "put_WMode(\"opaque\")"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NewHost();
    GiveControl();
    // Starts in the opposite mode, so that each case is a real switch.
    MakeSurface(kWidth, kHeight, !c.on);
    const BitmapId main = Main();
    const std::string oldWhite = std::to_string(White());

    PixolanRecorder pixolan;
    host->SetTransparent(c.on);

    EXPECT_EQ(Access::Transparent(*host), c.on);
    EXPECT_TRUE(Access::NeedsFullRedraw(*host));
    // Exactly one call: the size is unchanged, so no object rectangles are sent.
    EXPECT_EQ(control->calls, std::vector<std::string>{c.wmode});
    EXPECT_EQ(Main(), main) << "the main bitmap stays";
    if (c.on) {
      // Unlike Resize, the switch touches the white bitmap alone and logs no "delete 0" when there
      // was none.
      EXPECT_EQ(pixolan.log,
                std::vector<std::string>{"create 20 10 -> " + std::to_string(White())});
      ExpectSize(White(), kWidth, kHeight);
    } else {
      EXPECT_EQ(pixolan.log, std::vector<std::string>{"delete " + oldWhite});
      EXPECT_EQ(White(), 0u);
    }
    EXPECT_EQ(Trace(channel), std::vector<std::string>{}) << "nothing painted";
    EXPECT_EQ(control->draws, 0);
  }
}

// After a switch the next paint uses the new mode over the whole surface.
TEST_F(HostFixture, PaintAfterSwitchUsesTheNewMode) {
  GiveControl();
  MakeSurface(kWidth, kHeight, false);
  host->SetTransparent(true);
  control->calls.clear();
  const RECT small{3, 3, 4, 4};
  host->Invalidate(&small);
  // Transparent mode draws twice with aspect 32, opaque mode below once with 16. Each covers 0 0
  // 20 10 although one pixel was invalidated.
  EXPECT_EQ(DrawCalls(*control),
            (std::vector<std::string>{DrawCall(32, {0, 0, 20, 10}), DrawCall(32, {0, 0, 20, 10})}));
  host->SetTransparent(false);
  // Without this the two draws of the transparent paint would still be counted.
  control->calls.clear();
  host->Invalidate(&small);
  EXPECT_EQ(DrawCalls(*control), std::vector<std::string>{DrawCall(16, {0, 0, 20, 10})});
}

}  // namespace
}  // namespace surface_test
