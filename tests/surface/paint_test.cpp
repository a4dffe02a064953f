// Painting a dirty rectangle: which rectangles are painted, what lands in the bitmaps in each
// mode, and what the channel is told, in which order.
#include "surface_support.h"

namespace surface_test {
namespace {

// The partial-paint cases below write the last pixel as 15, 11, 16, 12 in plain numbers, so a
// change of size here has to be carried over to them.
constexpr int kWidth = 16, kHeight = 12;
const RECT kWhole{0, 0, kWidth, kHeight};

// Premultiplied colours with their alpha, as a translucent movie paints them.
const std::vector<uint32_t> kTranslucent = {
    Bgra(0, 0, 0, 0),       Bgra(255, 255, 255, 255), Bgra(0, 0, 0, 255),    Bgra(99, 200, 12, 255),
    Bgra(64, 0, 128, 128),  Bgra(3, 2, 1, 128),       Bgra(1, 0, 1, 1),      Bgra(0, 2, 1, 2),
    Bgra(25, 50, 100, 127), Bgra(0, 199, 200, 200),   Bgra(30, 20, 10, 254), Bgra(64, 64, 64, 64),
    Bgra(17, 0, 0, 17),
};

// The control's painter captures this fixture and reads image on each draw, so image has to stay
// in place for as long as the host can still paint.
struct PaintFixture : HostFixture {
  std::unique_ptr<PremultipliedImage> image;

  // The control comes first because the painter is set on it. The setup itself reports no frame,
  // so a test can compare the whole channel trace afterwards. With fullRedraw the repaint mark is
  // left set for the first Invalidate to use up.
  void SetUpTransparent(bool fullRedraw = false) {
    GiveControl();
    MakeSurface(kWidth, kHeight, true, fullRedraw);
    image = std::make_unique<PremultipliedImage>(kWidth, kHeight, kTranslucent);
    // The draw bounds are ignored and the whole image is drawn each time, so whatever keeps a
    // paint inside its rectangle must already be in the DC.
    control->painter = [this](HDC dc, DWORD, const RECTL*) { image->DrawTo(dc); };
  }
  // The premultiplied pixel that a transparent paint should leave in the main bitmap, alpha
  // included.
  uint32_t Source(int x, int y) const { return image->at(x, y, kTranslucent); }
};

// Alpha comes back from the two reds as black minus white minus 1, modulo 256. For Bgra(64, 0,
// 128, 128) the red is 128 over black and 128 + 127 = 255 over white, and 128 - 255 - 1 = -128
// wraps to 128. The colour bytes stay as painted over black, which is already their premultiplied
// form.
TEST_F(PaintFixture, TranslucentColoursAreRecoveredExactly) {
  SetUpTransparent();
  host->Invalidate(&kWhole);
  const Pixels main = ReadPixels(Main());
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x)
      ASSERT_EQ(main.at(x, y), Source(x, y)) << "pixel " << x << "," << y;
  // The two renderings make one frame: a single painted event, followed by a single ready event.
  EXPECT_EQ(Trace(channel),
            (std::vector<std::string>{Painted(Main(), kWhole), Ready(kWidth, kHeight)}));
  EXPECT_EQ(DrawCalls(*control),
            (std::vector<std::string>{DrawCall(32, kWhole), DrawCall(32, kWhole)}));
}

// A partial paint after a full one: both bitmaps are cleared whole first and the control's
// painting is clipped to the rectangle, so only the rectangle carries the frame.
TEST_F(PaintFixture, PartialTransparentPaintLeavesNothingOutsideTheRectangle) {
  SetUpTransparent();
  const RectCase cases[] = {
      {"inner block", {3, 2, 9, 7}},
      {"top left corner", {0, 0, 1, 1}},
      {"bottom right corner", {15, 11, 16, 12}},
      {"full width band", {0, 5, 16, 6}},
      {"full height band", {7, 0, 8, 12}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host->Invalidate(&kWhole);  // leaves the frame all over the main bitmap
    channel.events.clear();
    control->calls.clear();

    host->Invalidate(&c.rect);

    const Pixels main = ReadPixels(Main());
    const Pixels white = ReadPixels(White());
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        SCOPED_TRACE("pixel " + std::to_string(x) + "," + std::to_string(y));
        if (Inside(c.rect, x, y)) {
          ASSERT_EQ(main.at(x, y), Source(x, y));
        } else {
          // The full paint above left the frame here, so 0 shows that the main bitmap was cleared
          // beyond the rectangle, and the all-ones value below shows the same for the white one.
          ASSERT_EQ(main.at(x, y), 0u);
          ASSERT_EQ(white.at(x, y), 0xFFFFFFFFu);
        }
      }
    }
    // The control is given bounds that start at the surface's origin and end at the rectangle's
    // right and bottom: {3, 2, 9, 7} is drawn with {0, 0, 9, 7}. The image therefore keeps its
    // position, and the left and top edges are held by clipping alone.
    const RECT bounds{0, 0, c.rect.right, c.rect.bottom};
    EXPECT_EQ(DrawCalls(*control),
              (std::vector<std::string>{DrawCall(32, bounds), DrawCall(32, bounds)}));
    // The dirty rectangle goes with the bitmap, then the surface size with the notification.
    EXPECT_EQ(Trace(channel),
              (std::vector<std::string>{Painted(Main(), c.rect), Ready(kWidth, kHeight)}));
  }
}

// A rectangle that crosses an edge is refused, not cut to fit: {2, 2, 17, 4} is one column too
// wide for 16, and not even its inner part is painted.
TEST_F(PaintFixture, RectangleReachingOutsideTheSurfaceIsIgnoredWhole) {
  SetUpTransparent();
  const Pixels before = Pattern(kWidth, kHeight, 3);
  const RectCase cases[] = {
      {"left below 0", {-1, 0, 4, 4}},
      {"top below 0", {0, -1, 4, 4}},
      {"right beyond the width", {2, 2, kWidth + 1, 4}},
      {"bottom beyond the height", {2, 2, 4, kHeight + 1}},
      {"all sides", {-5, -5, kWidth + 5, kHeight + 5}},
      {"entirely outside", {kWidth + 2, 0, kWidth + 4, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WritePixels(Main(), before);
    // Created after WritePixels and checked before ReadPixels, so that the log holds only what
    // Invalidate does.
    PixolanRecorder pixolan;
    host->Invalidate(&c.rect);
    EXPECT_EQ(control->draws, 0);
    EXPECT_EQ(Trace(channel), std::vector<std::string>{});
    // A refused rectangle does not turn into a pending full repaint either.
    EXPECT_FALSE(Access::NeedsFullRedraw(*host));
    EXPECT_EQ(pixolan.log, std::vector<std::string>{}) << "nothing cleared or composed";
    EXPECT_EQ(ReadPixels(Main()).values, before.values);
  }
}

// While the mark is set the rectangle asked for does not count, not even one outside.
TEST_F(PaintFixture, FullRepaintMarkReplacesEvenARectangleOutsideTheSurface) {
  // The mark has to be applied before the bounds check; in the other order {-3, 0, 2, 2} would be
  // refused and the mark would stay set.
  SetUpTransparent(true);
  const RECT outside{-3, 0, 2, 2};
  host->Invalidate(&outside);
  EXPECT_EQ(Trace(channel),
            (std::vector<std::string>{Painted(Main(), kWhole), Ready(kWidth, kHeight)}));
  EXPECT_FALSE(Access::NeedsFullRedraw(*host));
}

// Only the surface limits decide, not whether the rectangle has any area. The limits themselves
// are allowed: {16, 12, 16, 12} touches the far corner and passes.
TEST_F(PaintFixture, EmptyOrInvertedRectangleInsideTheSurfaceIsPainted) {
  SetUpTransparent();
  const RectCase cases[] = {
      {"empty at the origin", {0, 0, 0, 0}},
      {"empty inside", {5, 5, 5, 5}},
      {"zero wide", {4, 1, 4, 9}},
      {"inverted", {9, 8, 4, 3}},
      {"empty at the far corner", {kWidth, kHeight, kWidth, kHeight}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    channel.events.clear();
    control->calls.clear();
    host->Invalidate(&c.rect);
    // Nothing is put in order first: the inverted {9, 8, 4, 3} is drawn with {0, 0, 4, 3} and
    // reported to the channel just as it was passed in.
    const RECT bounds{0, 0, c.rect.right, c.rect.bottom};
    EXPECT_EQ(DrawCalls(*control),
              (std::vector<std::string>{DrawCall(32, bounds), DrawCall(32, bounds)}));
    EXPECT_EQ(Trace(channel),
              (std::vector<std::string>{Painted(Main(), c.rect), Ready(kWidth, kHeight)}));
  }
}

TEST_F(PaintFixture, FullRepaintMarkWidensAnyRectangleOnce) {
  SetUpTransparent(true);
  const RECT small{2, 2, 4, 4};
  host->Invalidate(&small);
  EXPECT_FALSE(Access::NeedsFullRedraw(*host));
  // The same rectangle again: the first call used up the mark, so this one paints only {2, 2, 4,
  // 4}, making four draws in all.
  host->Invalidate(&small);
  EXPECT_EQ(Trace(channel),
            (std::vector<std::string>{Painted(Main(), kWhole), Ready(kWidth, kHeight),
                                      Painted(Main(), small), Ready(kWidth, kHeight)}));
  EXPECT_EQ(DrawCalls(*control),
            (std::vector<std::string>{DrawCall(32, kWhole), DrawCall(32, kWhole),
                                      DrawCall(32, {0, 0, 4, 4}), DrawCall(32, {0, 0, 4, 4})}));
}

TEST_F(PaintFixture, NullRectangleIsTheWholeSurface) {
  SetUpTransparent();
  // No mark is set here, so the widening comes from the null pointer alone.
  host->Invalidate(nullptr);
  EXPECT_EQ(Trace(channel),
            (std::vector<std::string>{Painted(Main(), kWhole), Ready(kWidth, kHeight)}));
}

TEST_F(HostFixture, NothingIsPaintedWithoutASurfaceRenderingOrChannel) {
  const struct {
    const char* name;
    int width, height;
    bool renderOff;
    bool noCallbacks;
  } cases[] = {
      {"zero wide", 0, kHeight, false, false},
      {"zero high", kWidth, 0, false, false},
      {"negative width", -4, kHeight, false, false},
      {"negative height", kWidth, -1, false, false},
      {"rendering off", kWidth, kHeight, true, false},
      {"callbacks gone", kWidth, kHeight, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NewHost();
    GiveControl();
    Access::SetSurface(*host, c.width, c.height, 0, 0, false);
    // The mark is set so that the end of the case can tell a pass that stopped early from one that
    // ran and cleared it.
    Access::SetFullRedraw(*host, true);
    if (c.renderOff) host->SetRenderEnabled(false);
    if (c.noCallbacks) Access::SetCallbacks(*host, nullptr);

    // Fits the 16 by 12 surface, so in the last two cases the refusal cannot come from the
    // rectangle.
    const RECT rect{0, 0, 1, 1};
    host->Invalidate(&rect);
    host->Invalidate(nullptr);

    // The recorder's table is back in place before NewHost or the teardown destroys this host.
    Access::SetCallbacks(*host, channel.table());
    EXPECT_EQ(control->draws, 0);
    EXPECT_EQ(Trace(channel), std::vector<std::string>{});
    EXPECT_TRUE(Access::NeedsFullRedraw(*host)) << "the mark waits for a pass that paints";
  }
}

TEST_F(HostFixture, SwitchingRenderingOnRepaintsEverythingEachTime) {
  GiveControl();
  MakeSurface(kWidth, kHeight, true);
  // Rendering is on from the start, so neither call changes the state, yet each repaints the whole
  // surface at once, with two draws per paint.
  host->SetRenderEnabled(true);
  host->SetRenderEnabled(true);
  EXPECT_EQ(control->draws, 4) << "two transparent paints";
  EXPECT_EQ(Trace(channel),
            (std::vector<std::string>{Painted(Main(), kWhole), Ready(kWidth, kHeight),
                                      Painted(Main(), kWhole), Ready(kWidth, kHeight)}));

  // Switched off, the control's invalidations are dropped, not gathered.
  channel.events.clear();
  host->SetRenderEnabled(false);
  const RECT small{1, 1, 2, 2};
  host->Invalidate(&small);
  EXPECT_EQ(Trace(channel), std::vector<std::string>{});
  // One whole paint comes out and no separate one for the small rectangle, whose area the full
  // repaint covers anyway.
  host->SetRenderEnabled(true);
  EXPECT_EQ(Trace(channel),
            (std::vector<std::string>{Painted(Main(), kWhole), Ready(kWidth, kHeight)}));
  EXPECT_TRUE(Access::RenderEnabled(*host));
}

TEST_F(HostFixture, OpaquePaintNeitherClearsNorTouchesAlpha) {
  GiveControl();
  MakeSurface(kWidth, kHeight, false);
  const Pixels before = Pattern(kWidth, kHeight, 5);  // alpha bytes of every kind
  WritePixels(Main(), before);
  control->painter = SolidPainter({RGB(10, 20, 30)}, kWidth, kHeight);
  const RECT rect{2, 1, 6, 5};

  PixolanRecorder pixolan;
  host->Invalidate(&rect);

  EXPECT_EQ(pixolan.Matching("lock"), std::vector<std::string>{})
      << "the host never reaches into the pixels in opaque mode";
  // Opaque mode draws once, where transparent mode draws twice, but the bounds follow the same
  // rule: {2, 1, 6, 5} becomes {0, 0, 6, 5}.
  EXPECT_EQ(DrawCalls(*control), std::vector<std::string>{DrawCall(16, {0, 0, 6, 5})});
  const Pixels after = ReadPixels(Main());
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      SCOPED_TRACE("pixel " + std::to_string(x) + "," + std::to_string(y));
      // Inside, only the colour is compared, because GDI drawing does not maintain the alpha byte.
      // RGB keeps red in the low byte and the bitmap keeps blue there, hence 30, 20, 10 for
      // RGB(10, 20, 30). Outside, the full value must survive, alpha included.
      if (Inside(rect, x, y))
        ASSERT_EQ(ColourOf(after.at(x, y)), ColourOf(Bgra(30, 20, 10, 0)));
      else
        ASSERT_EQ(after.at(x, y), before.at(x, y)) << "earlier paints stay outside";
    }
  }
  EXPECT_EQ(Trace(channel),
            (std::vector<std::string>{Painted(Main(), rect), Ready(kWidth, kHeight)}));
}

// The alpha formula relies on both backgrounds: a pixel the control leaves alone has red 0 in the
// main bitmap and 255 in the white one, and 0 - 255 - 1 wraps to alpha 0. Each clearing lock ends
// before the next begins, while the alpha pass holds both locks and ends them in reverse order.
TEST_F(HostFixture, TransparentPaintClearsBothBitmapsWholeAndComposesTheRectangle) {
  GiveControl();
  MakeSurface(kWidth, kHeight, true);
  const RECT rect{2, 3, 7, 9};
  const std::string m = std::to_string(Main()), w = std::to_string(White());
  PixolanRecorder pixolan;
  host->Invalidate(&rect);
  EXPECT_EQ(pixolan.log,
            (std::vector<std::string>{"lock " + m + " whole", "unlock " + m,  // clear to 0
                                      "lock " + w + " whole", "unlock " + w,  // clear to 0xFF
                                      "lock " + m + " 2 3 7 9", "lock " + w + " 2 3 7 9",  // alpha
                                      "unlock " + w, "unlock " + m}));
}

// The control may be without IViewObjectEx, or gone: nothing is painted or reported as
// painted, but the client still hears that the frame is ready and the mark is cleared.
TEST_F(HostFixture, WithoutAViewTheFrameIsStillReportedReady) {
  const struct {
    const char* name;
    bool control;
  } cases[] = {{"control without IViewObjectEx", true}, {"no control", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NewHost();
    // The refusal is set once the control is already attached, so it affects only what the host
    // asks for from here on.
    if (c.control) GiveControl().refused = {"IViewObjectEx"};
    MakeSurface(kWidth, kHeight, true, true);
    const Pixels before = Pattern(kWidth, kHeight, 9);
    WritePixels(Main(), before);

    host->Invalidate(nullptr);

    // NewHost released the previous control, so in the second case this pointer is null.
    if (control) {
      EXPECT_EQ(control->draws, 0);
    }
    // This differs from a refused rectangle or rendering switched off, where the channel hears
    // nothing at all.
    EXPECT_EQ(Trace(channel), std::vector<std::string>{Ready(kWidth, kHeight)});
    EXPECT_FALSE(Access::NeedsFullRedraw(*host));
    EXPECT_EQ(ReadPixels(Main()).values, before.values) << "not even cleared";
  }
}

TEST_F(HostFixture, TheViewIsReleasedAfterEachPaint) {
  const bool modes[] = {true, false};
  for (bool transparent : modes) {
    SCOPED_TRACE(transparent ? "transparent" : "opaque");
    NewHost();
    GiveControl();
    MakeSurface(kWidth, kHeight, transparent);
    // Taken after attaching, so the count already includes the test's reference and those the host
    // keeps. A view not released after the paint would leave it higher.
    const LONG refs = control->refs;
    host->Invalidate(nullptr);
    EXPECT_EQ(control->draws, transparent ? 2 : 1);
    EXPECT_EQ(control->refs, refs);
  }
}

// The paint runs the control, which can reach back into the host before the notification.
TEST_F(HostFixture, WhatThePaintChangesDecidesWhatIsReported) {
  // The two reports are decided separately after the paint: the painted event needs only the
  // callbacks, while the ready event also needs rendering to be still on.
  const struct {
    const char* name;
    std::function<void(CFlashHost&)> duringPaint;
    bool framePainted;
    bool ready;
  } cases[] = {
      {"callbacks silenced", [](CFlashHost& h) { Access::SetCallbacks(h, nullptr); }, false, false},
      {"rendering switched off", [](CFlashHost& h) { h.SetRenderEnabled(false); }, true, false},
      {"nothing changed", [](CFlashHost&) {}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NewHost();
    GiveControl();
    MakeSurface(kWidth, kHeight, true, true);
    CFlashHost* h = host;
    // This runs once per rendering, so twice per paint, and each change has to bear repeating.
    // Switching rendering on here would start another paint inside this one. The painter refers to
    // the case table, so it must not run after the test body returns.
    control->painter = [&c, h](HDC, DWORD, const RECTL*) { c.duringPaint(*h); };

    host->Invalidate(nullptr);

    std::vector<std::string> expected;
    if (c.framePainted) expected.push_back(Painted(Main(), kWhole));
    if (c.ready) expected.push_back(Ready(kWidth, kHeight));
    EXPECT_EQ(Trace(channel), expected);
    EXPECT_FALSE(Access::NeedsFullRedraw(*host)) << "cleared whatever was sent";
    Access::SetCallbacks(*host, channel.table());
  }
}

}  // namespace
}  // namespace surface_test
