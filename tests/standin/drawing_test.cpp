// What the control asks the site to repaint, and what it paints: the background and shapes
// in the opaque aspects, premultiplied colour with real alpha in the transparent one, only
// inside the DC's clip and the bounds, laid out by the scale mode and alignment.
#include <gtest/gtest.h>

#include <ole2.h>

#include "standin/control_fixture.h"

namespace standin_test {
namespace {

// Rectangles are compared as text so that a failure prints all four edges, not just the one that
// differs.
std::string Text(const RECT& r) {
  return std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) +
         "," + std::to_string(r.bottom);
}

struct Rgb {
  BYTE r, g, b;
};
void ExpectColor(const Surface::Pixel& p, Rgb c, const char* what) {
  EXPECT_EQ(p.r, c.r) << what;
  EXPECT_EQ(p.g, c.g) << what;
  EXPECT_EQ(p.b, c.b) << what;
}

// Colours of bounce.movie.
constexpr Rgb kBounceBackground{0x20, 0x40, 0x80};
constexpr Rgb kBall{0xFF, 0xCC, 0x00};
constexpr Rgb kFloor{0x10, 0x20, 0x40};
// The fill of the test surfaces. It differs from the three colours above, so a pixel the control
// left alone cannot pass for a painted one.
constexpr Rgb kMagenta{255, 0, 255};

TEST_F(ControlTest, LoadingAMovieInvalidatesEverythingAndEachTickWhatMoved) {
  ASSERT_EQ(Activate(), S_OK);
  // Activation asks for a repaint of its own, which must not be counted with the one from loading.
  site.invalidations.clear();
  ASSERT_EQ(Load(L"bounce.movie"), S_OK);
  ASSERT_EQ(site.invalidations.size(), 1u);
  EXPECT_FALSE(site.invalidations[0].rect) << "a full InvalidateRect(NULL)";

  // The ball is 40x40 at x -40 at frame 0 and at x 40 at frame 10 (y 60): every tick
  // invalidates its old and new place together, clipped to the object.
  const struct {
    // The frame shown before the tick; the rectangle then covers this frame's ball and the next
    // one's. From frame 0 the ball spans x -40 to 0, then -32 to 8; together that is -40 to 8, and
    // the object's left edge cuts it to 0 to 8.
    long fromFrame;
    const char* rect;
  } cases[] = {
      {0, "0,60,8,100"},     // -40 -> -32: only the part on the object
      {1, "0,60,16,100"},    // -32 -> -24
      {10, "40,60,96,108"},  // (40,60) -> (56,68), on the way to (260,170) at frame 24
      {38, "40,60,95,107"},  // (55,67) -> frame 39's (40,60), whose script jumps to frame 10
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fromFrame);
    ASSERT_EQ(flash->GotoFrame(c.fromFrame), S_OK);
    // Cleared after GotoFrame, so what is left in the list comes from the tick alone.
    site.invalidations.clear();
    // ForceTick advances the movie at once. The test does not pump messages, so the control's own
    // timer adds no tick in between.
    ASSERT_EQ(probe->ForceTick(), S_OK);
    ASSERT_EQ(site.invalidations.size(), 1u);
    EXPECT_FALSE(site.invalidations[0].region);
    ASSERT_TRUE(site.invalidations[0].rect);
    EXPECT_EQ(Text(*site.invalidations[0].rect), c.rect);
  }
}

TEST_F(ControlTest, TwoSeparateChangesGoAsOneRegion) {
  // Set before Activate, which hands this rectangle to the control.
  site.rect = {0, 0, 400, 300};
  ASSERT_EQ(Activate(), S_OK);
  ASSERT_EQ(Load(L"overlay.movie"), S_OK);
  site.invalidations.clear();
  ASSERT_EQ(probe->ForceTick(), S_OK);
  // The red box moves along the top band, the green ellipse along the bottom one.
  ASSERT_EQ(site.invalidations.size(), 1u);
  const TestSite::Invalidation& inv = site.invalidations[0];
  // Two rectangles in one region keep the band between the shapes out of the repaint. The red box
  // covers x 20 to 124 over both frames and the green ellipse 276 to 380; inv.rect holds the box
  // around both.
  EXPECT_TRUE(inv.region);
  EXPECT_EQ(inv.regionRects, 2u);
  // red (20,20)-(120,100) -> x 24 ; green (280,190)-(380,270) -> x 276
  EXPECT_EQ(Text(*inv.rect), "20,20,380,270");
  long rects = 0, regions = 0;
  probe->GetInvalidateCounts(&rects, &regions);
  EXPECT_EQ(regions, 1);
}

TEST_F(ControlTest, AStoppedMovieAsksForNothing) {
  ASSERT_EQ(Activate(), S_OK);
  ASSERT_EQ(Load(L"bounce.movie"), S_OK);
  ASSERT_EQ(flash->Stop(), S_OK);
  site.invalidations.clear();
  // A forced tick goes past the clock, so this shows that the stopped state itself holds the
  // frame, not just the lack of a timer.
  ASSERT_EQ(probe->ForceTick(), S_OK);
  EXPECT_TRUE(site.invalidations.empty());
  EXPECT_EQ(Frame(), 0);
}

TEST_F(ControlTest, LayoutChangesRepaintOnTheNextTick) {
  ASSERT_EQ(Activate(), S_OK);
  ASSERT_EQ(Load(L"bounce.movie"), S_OK);
  // With the movie stopped, the clock has no frames to play, so a running timer below can come
  // from the pending repaint alone.
  ASSERT_EQ(flash->Stop(), S_OK);
  const struct {
    const char* name;
    // The changes add up, since the cases share one control. Each sets a value that differs from
    // the current one, or no repaint would follow.
    std::function<HRESULT(ControlTest&)> change;
  } cases[] = {
      {"window mode", [](ControlTest& t) { return t.flash->put_WMode(Bstr(L"transparent")); }},
      {"scale", [](ControlTest& t) { return t.flash->put_Scale(Bstr(L"exactfit")); }},
      {"alignment", [](ControlTest& t) { return t.flash->put_SAlign(Bstr(L"TL")); }},
      {"background", [](ControlTest& t) { return t.flash->put_BackgroundColor(0x112233); }},
      {"object rectangle",
       [](ControlTest& t) {
         RECT r{0, 0, 200, 100};
         return Query<IOleInPlaceObject>(t.control.get(), IID_IOleInPlaceObject)
             ->SetObjectRects(&r, &r);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    site.invalidations.clear();
    ASSERT_EQ(c.change(*this), S_OK);
    EXPECT_TRUE(site.invalidations.empty()) << "not from inside the call";
    EXPECT_NE(TimerSource(), STANDIN_TIMER_NONE) << "the clock runs for the repaint";
    // The repaint arrives from the clock, so messages have to be pumped here; without that the
    // list would stay empty.
    ASSERT_TRUE(PumpUntil([&] { return !site.invalidations.empty(); }));
    EXPECT_FALSE(site.invalidations[0].rect) << "all of it";
    EXPECT_EQ(Frame(), 0) << "a stopped movie stays where it is";
    EXPECT_EQ(TimerSource(), STANDIN_TIMER_NONE) << "and the clock stops again";
    // The same value again changes nothing.
    site.invalidations.clear();
    // No repaint is pending after an unchanged value, so the clock does not start: the setter has
    // to compare with the old value first.
    ASSERT_EQ(c.change(*this), S_OK);
    EXPECT_EQ(TimerSource(), STANDIN_TIMER_NONE);
  }
}

TEST_F(ControlTest, OpaqueAspectsPaintTheBackgroundAndTheShapes) {
  ASSERT_EQ(Activate(), S_OK);
  ASSERT_EQ(Load(L"bounce.movie"), S_OK);
  ASSERT_EQ(flash->GotoFrame(10), S_OK);  // the ball at (40,60)-(80,100)
  const struct {
    const char* name;
    const wchar_t* wmode;
    // The last two rows show that the window mode decides: asked for the transparent aspect in
    // opaque or window mode, the control still paints its background.
    DWORD aspect;
  } cases[] = {
      {"opaque aspect", L"opaque", DVASPECT_OPAQUE},
      {"content aspect", L"window", DVASPECT_CONTENT},
      {"transparent aspect, opaque mode", L"opaque", DVASPECT_TRANSPARENT},
      {"transparent aspect, window mode", L"window", DVASPECT_TRANSPARENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(flash->put_WMode(Bstr(c.wmode)), S_OK);
    // A fresh surface for each case, so paint from the case before cannot satisfy these checks.
    Surface surface(320, 240, RGB(255, 0, 255));
    ASSERT_EQ(DrawInto(surface, c.aspect), S_OK);
    ExpectColor(surface.At(300, 150), kBounceBackground, "background");
    ExpectColor(surface.At(0, 0), kBounceBackground, "corner");
    ExpectColor(surface.At(60, 80), kBall, "ball centre");
    // The box is half-open: x 40 is the ball's first column and x 39 is still background.
    ExpectColor(surface.At(40, 80), kBall, "ball's left edge");
    ExpectColor(surface.At(39, 80), kBounceBackground, "left of the ball");
    ExpectColor(surface.At(10, 220), kFloor, "floor");
    ExpectColor(surface.At(319, 239), kFloor, "floor's corner");
  }
}

TEST_F(ControlTest, TransparentDrawingGivesPremultipliedColourAndAlpha) {
  site.rect = {0, 0, 400, 300};
  ASSERT_EQ(Activate(), S_OK);
  ASSERT_EQ(flash->put_WMode(Bstr(L"transparent")), S_OK);
  ASSERT_EQ(Load(L"overlay.movie"), S_OK);
  // One drawing cannot give both colour and alpha, so the same frame goes over black and over
  // white. Over black a pixel is its premultiplied colour P; over white it is P + 255 - alpha.
  Surface black(400, 300, RGB(0, 0, 0));
  Surface white(400, 300, RGB(255, 255, 255));
  ASSERT_EQ(DrawInto(black, DVASPECT_TRANSPARENT), S_OK);
  ASSERT_EQ(DrawInto(white, DVASPECT_TRANSPARENT), S_OK);
  // overlay.movie at frame 0; the premultiplied colour is what lands on black.
  const struct {
    const char* name;
    int x, y;
    Rgb premultiplied;
    BYTE alpha;
  } cases[] = {
      {"red, alpha 128", 50, 50, {128, 0, 0}, 128},
      {"blue, alpha 192", 200, 140, {0, 0, 192}, 192},
      {"green ellipse, alpha 64", 330, 230, {0, 64, 0}, 64},
      {"white button, alpha 200", 365, 135, {200, 200, 200}, 200},
      {"nothing", 10, 10, {0, 0, 0}, 0},
      {"nothing, bottom right", 399, 299, {0, 0, 0}, 0},
      {"outside the ellipse, inside its box", 281, 191, {0, 0, 0}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Surface::Pixel b = black.At(c.x, c.y), w = white.At(c.x, c.y);
    ExpectColor(b, c.premultiplied, "over black");
    // Solves the two drawings for alpha. For the red box, black gives 128 and white 128 + 127 =
    // 255, so 255 - (255 - 128) = 128. Where nothing is drawn, 0 and 255 give alpha 0. The three
    // channels must agree, as they share one alpha.
    EXPECT_EQ(BYTE(255 - (w.r - b.r)), c.alpha) << "alpha from the red difference";
    EXPECT_EQ(BYTE(255 - (w.g - b.g)), c.alpha) << "and the green one";
    EXPECT_EQ(BYTE(255 - (w.b - b.b)), c.alpha) << "and the blue one";
  }
}

TEST_F(ControlTest, PaintsOnlyInsideTheClipAndTheBounds) {
  ASSERT_EQ(Activate(), S_OK);
  ASSERT_EQ(Load(L"bounce.movie"), S_OK);
  ASSERT_EQ(flash->GotoFrame(10), S_OK);
  const struct {
    const char* name;
    bool transparent;
    RECT clip;    // IntersectClipRect
    RECT bounds;  // OleDraw's bounds
  } cases[] = {
      {"opaque, clipped", false, {50, 70, 200, 200}, {0, 0, 320, 240}},
      {"transparent, clipped", true, {50, 70, 200, 200}, {0, 0, 320, 240}},
      {"opaque, bounds to a dirty corner", false, {0, 0, 320, 240}, {0, 0, 70, 90}},
      {"opaque, both", false, {30, 30, 300, 300}, {0, 0, 70, 90}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(flash->put_WMode(Bstr(c.transparent ? L"transparent" : L"opaque")), S_OK);
    Surface surface(320, 240, RGB(255, 0, 255));
    // The clip belongs to this case's DC, and the next case gets a new surface, so clips do not
    // pile up.
    IntersectClipRect(surface.dc(), c.clip.left, c.clip.top, c.clip.right, c.clip.bottom);
    ASSERT_EQ(DrawInto(surface, c.transparent ? DVASPECT_TRANSPARENT : DVASPECT_OPAQUE, &c.bounds),
              S_OK);
    // What may change is the overlap of clip and bounds. In the last case (30,30)-(300,300) and
    // (0,0)-(70,90) leave (30,30)-(70,90).
    RECT painted{};
    IntersectRect(&painted, &c.clip, &c.bounds);
    // Looks at one pixel in nine: 107 columns by 80 rows.
    for (int y = 0; y < 240; y += 3) {
      for (int x = 0; x < 320; x += 3) {
        POINT pt{x, y};
        Surface::Pixel p = surface.At(x, y);
        bool magenta = p.r == 255 && p.g == 0 && p.b == 255;
        // Measured from the pixel's centre, hence the 0.5; the ball's box (40,60)-(80,100) has its
        // centre at (60,80).
        double dx = x + 0.5 - 60, dy = y + 0.5 - 80;  // from the ball's centre
        // The ball's radius is 20, and 18 leaves its rim out. Pixel (48,72) gives 11.5² + 7.5² =
        // 188.5, under 324, so it must be ball. Pixel (42,63) gives 578.5 but lies in ballBox, so
        // its colour is not checked.
        bool ballCore = dx * dx + dy * dy < 18 * 18;
        bool ballBox = x >= 40 && x < 80 && y >= 60 && y < 100;
        if (!PtInRect(&painted, pt)) {
          ASSERT_TRUE(magenta) << "painted outside at " << x << "," << y;
        } else if (ballCore) {
          // The ball is where a full drawing puts it: laid out in the object rectangle,
          // not squeezed into the bounds.
          ASSERT_EQ(p.r, kBall.r) << x << "," << y;
          ASSERT_EQ(p.g, kBall.g) << x << "," << y;
        } else if (!ballBox && y > 40 && y < 200) {
          // Between the title and the floor there is only the background: painted when
          // opaque, left as it was when transparent.
          if (c.transparent)
            ASSERT_TRUE(magenta) << x << "," << y;
          else
            ASSERT_EQ(p.b, kBounceBackground.b) << x << "," << y;
        }
      }
    }
  }
}

TEST_F(ControlTest, AnInactiveControlDrawsIntoTheBounds) {
  ASSERT_EQ(Load(L"bounce.movie"), S_OK);
  ASSERT_EQ(flash->GotoFrame(10), S_OK);
  // Half the stage in both directions, and there is no Activate call: without an object rectangle
  // the bounds set the layout, unlike in the clip test above.
  Surface surface(160, 120, RGB(255, 0, 255));
  ASSERT_EQ(DrawInto(surface, DVASPECT_CONTENT), S_OK);
  // Half size: the ball at (20,30)-(40,50).
  ExpectColor(surface.At(30, 40), kBall, "ball");
  ExpectColor(surface.At(60, 40), kBounceBackground, "background");
  // Calls OleDraw directly because DrawInto would replace null bounds with the whole surface.
  EXPECT_EQ(OleDraw(control.get(), DVASPECT_CONTENT, surface.dc(), nullptr), E_INVALIDARG);
}

TEST_F(ControlTest, ScaleAndAlignmentPlaceTheStage) {
  // Unequal ratios, 2 across and 1 down, make the scale modes give different results.
  site.rect = {0, 0, 640, 240};  // twice as wide as bounce.movie's stage
  ASSERT_EQ(Activate(), S_OK);
  ASSERT_EQ(Load(L"bounce.movie"), S_OK);
  ASSERT_EQ(flash->GotoFrame(10), S_OK);  // ball at stage (40,60)-(80,100)
  const struct {
    const wchar_t* scale;
    const wchar_t* align;
    // The expected stage in the 640x240 object. showall takes the smaller ratio, 1, and centres
    // 320 in 640, so left is 160. noborder takes the larger, 2, and centres 480 in 240, so top is
    // -120; with T the top is 0 instead.
    const char* stage;
    // The ball's centre (60,80) after scaling and moving: noborder gives 60 * 2 = 120 and 80 * 2 -
    // 120 = 40.
    int ballX, ballY;  // a device pixel inside the ball
  } cases[] = {
      {L"showall", L"", "160,0,480,240", 220, 80},  {L"ShowAll", L"L", "0,0,320,240", 60, 80},
      {L"showall", L"R", "320,0,640,240", 380, 80}, {L"noborder", L"", "0,-120,640,360", 120, 40},
      {L"noborder", L"T", "0,0,640,480", 120, 160}, {L"exactfit", L"", "0,0,640,240", 120, 80},
      {L"noscale", L"", "160,0,480,240", 220, 80},  {L"noscale", L"BR", "320,0,640,240", 380, 80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Narrow(c.scale) + " " + Narrow(c.align));
    ASSERT_EQ(flash->put_Scale(Bstr(c.scale)), S_OK);
    ASSERT_EQ(flash->put_SAlign(Bstr(c.align)), S_OK);
    RECT stage{};
    // The probe gives the computed layout and the drawing below shows that painting follows it.
    // Both see the new settings at once, though the repaint request waits for a tick.
    ASSERT_EQ(probe->GetStageRect(&stage), S_OK);
    EXPECT_EQ(Text(stage), c.stage);
    Surface surface(640, 240, RGB(255, 0, 255));
    ASSERT_EQ(DrawInto(surface, DVASPECT_OPAQUE), S_OK);
    ExpectColor(surface.At(c.ballX, c.ballY), kBall, "ball");
  }
}

TEST_F(ControlTest, RefusesAspectsAndArgumentsItCannotDraw) {
  ASSERT_EQ(Load(L"bounce.movie"), S_OK);
  auto view = Query<IViewObjectEx>(control.get(), IID_IViewObjectEx);
  ASSERT_TRUE(view);
  Surface surface(10, 10, RGB(255, 0, 255));
  RECTL bounds{0, 0, 10, 10};
  // The three calls each spoil one argument, the aspect, the index or the DC, so each error code
  // has a single cause.
  EXPECT_EQ(view->Draw(DVASPECT_ICON, -1, nullptr, nullptr, nullptr, surface.dc(), &bounds, nullptr,
                       nullptr, 0),
            DV_E_DVASPECT);
  EXPECT_EQ(view->Draw(DVASPECT_CONTENT, 0, nullptr, nullptr, nullptr, surface.dc(), &bounds,
                       nullptr, nullptr, 0),
            DV_E_LINDEX);
  EXPECT_EQ(view->Draw(DVASPECT_CONTENT, -1, nullptr, nullptr, nullptr, nullptr, &bounds, nullptr,
                       nullptr, 0),
            E_INVALIDARG);
  ExpectColor(surface.At(5, 5), kMagenta, "untouched");

  DWORD status = 0;
  ASSERT_EQ(view->GetViewStatus(&status), S_OK);
  // The opaque flag follows the window mode, so it is read before and after the switch to
  // transparent.
  EXPECT_TRUE(status & VIEWSTATUS_OPAQUE);
  EXPECT_TRUE(status & VIEWSTATUS_DVASPECTTRANSPARENT);
  ASSERT_EQ(flash->put_WMode(Bstr(L"transparent")), S_OK);
  ASSERT_EQ(view->GetViewStatus(&status), S_OK);
  EXPECT_FALSE(status & VIEWSTATUS_OPAQUE);
  EXPECT_TRUE(status & VIEWSTATUS_DVASPECTOPAQUE);
}

}  // namespace
}  // namespace standin_test
