// Where the stage lands for each scale mode and alignment, which areas a change dirties, and
// the premultiplied pixels the canvas blends.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <random>
#include <vector>

#include "movie.h"
#include "player.h"
#include "render.h"
#include "common/win.h"

namespace standin {
namespace {

// Copies unit by unit with no conversion, so it suits only plain ASCII, which is what the names
// and traces in these tests hold.
std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

// Gives a rectangle as "left,top,right,bottom", so that a failed comparison prints both rectangles
// in full instead of raw bytes.
std::string Text(const RECT& r) {
  return std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) +
         "," + std::to_string(r.bottom);
}

TEST(StageLayout, ParsesScaleModesAndAlignments) {
  const struct {
    const wchar_t* text;
    bool ok;
    ScaleMode mode;
  } scales[] = {{L"showall", true, ScaleMode::ShowAll},   {L"ShowAll", true, ScaleMode::ShowAll},
                {L"noborder", true, ScaleMode::NoBorder}, {L"EXACTFIT", true, ScaleMode::ExactFit},
                {L"noscale", true, ScaleMode::NoScale},   {L"", false, ScaleMode::ShowAll},
                {L"fit", false, ScaleMode::ShowAll}};
  for (const auto& c : scales) {
    SCOPED_TRACE(Narrow(c.text));
    ScaleMode mode = ScaleMode::ShowAll;
    EXPECT_EQ(ParseScaleMode(c.text, mode), c.ok);
    if (c.ok) {
      EXPECT_EQ(mode, c.mode);
      // The name given for a mode must itself be a text that the parser accepts, whatever spelling
      // the mode was first read from.
      EXPECT_TRUE(ParseScaleMode(ScaleModeName(mode), mode));
    }
  }
  // Letters may come in either case and order, and the name comes back in one fixed form: "LT"
  // reads as top and left and is named "TL". Opposite edges, a repeated letter, an unknown letter
  // and three letters are refused, while an empty text is valid and means centred.
  const struct {
    const wchar_t* text;
    bool ok;
    int edges;
    const wchar_t* name;
  } aligns[] = {{L"", true, 0, L""},
                {L"L", true, kAlignLeft, L"L"},
                {L"r", true, kAlignRight, L"R"},
                {L"T", true, kAlignTop, L"T"},
                {L"B", true, kAlignBottom, L"B"},
                {L"TL", true, kAlignTop | kAlignLeft, L"TL"},
                {L"LT", true, kAlignTop | kAlignLeft, L"TL"},
                {L"BR", true, kAlignBottom | kAlignRight, L"BR"},
                {L"LR", false, 0, L""},
                {L"TB", false, 0, L""},
                {L"LL", false, 0, L""},
                {L"X", false, 0, L""},
                {L"TLR", false, 0, L""}};
  for (const auto& c : aligns) {
    SCOPED_TRACE(Narrow(c.text));
    // No set of edges is -1, so the checks below can tell a value the parser wrote, even 0 for the
    // empty text, from one it left alone.
    int edges = -1;
    EXPECT_EQ(ParseAlign(c.text, edges), c.ok);
    if (c.ok) {
      EXPECT_EQ(edges, c.edges);
      EXPECT_EQ(AlignName(edges), c.name);
    } else {
      EXPECT_EQ(edges, -1) << "a refused text changes nothing";
    }
  }
}

TEST(StageLayout, PlacesTheStageInTheObjectRectangle) {
  // A 320x240 stage in a 640x240 object, then in a 200x600 one.
  const struct {
    const char* name;
    RECT object;
    ScaleMode mode;
    int align;
    // The device rectangle the whole stage should cover. Show all takes the smaller ratio: in
    // 200x600 that is min(200/320, 600/240) = 0.625, so the stage is 200x150 and bottom alignment
    // starts it at 600 - 150 = 450. No border takes the larger: in 640x240 that is 2, so the stage
    // is 640x480 and centring puts its top at (240 - 480) / 2 = -120.
    const char* stage;
  } cases[] = {
      {"show all, centred", {0, 0, 640, 240}, ScaleMode::ShowAll, 0, "160,0,480,240"},
      {"show all, left", {0, 0, 640, 240}, ScaleMode::ShowAll, kAlignLeft, "0,0,320,240"},
      {"show all, right", {0, 0, 640, 240}, ScaleMode::ShowAll, kAlignRight, "320,0,640,240"},
      {"show all, top in a tall one",
       {0, 0, 200, 600},
       ScaleMode::ShowAll,
       kAlignTop,
       "0,0,200,150"},
      {"show all, bottom in a tall one",
       {0, 0, 200, 600},
       ScaleMode::ShowAll,
       kAlignBottom,
       "0,450,200,600"},
      {"no border, centred", {0, 0, 640, 240}, ScaleMode::NoBorder, 0, "0,-120,640,360"},
      {"no border, top", {0, 0, 640, 240}, ScaleMode::NoBorder, kAlignTop, "0,0,640,480"},
      {"no border, bottom", {0, 0, 640, 240}, ScaleMode::NoBorder, kAlignBottom, "0,-240,640,240"},
      {"exact fit", {0, 0, 640, 240}, ScaleMode::ExactFit, kAlignLeft, "0,0,640,240"},
      {"exact fit, tall", {0, 0, 200, 600}, ScaleMode::ExactFit, 0, "0,0,200,600"},
      {"no scale, centred", {0, 0, 640, 240}, ScaleMode::NoScale, 0, "160,0,480,240"},
      {"no scale, top left",
       {0, 0, 200, 600},
       ScaleMode::NoScale,
       kAlignTop | kAlignLeft,
       "0,0,320,240"},
      {"no scale, bottom right",
       {0, 0, 200, 600},
       ScaleMode::NoScale,
       kAlignBottom | kAlignRight,
       "-120,360,200,600"},
      {"an offset object", {100, 50, 740, 290}, ScaleMode::ShowAll, 0, "260,50,580,290"},
  };
  // Without scaling, a stage larger than the object runs out on the side away from the aligned
  // edge: right alignment in a width of 200 gives 200 - 320 = -120. For the offset object the
  // spare width is split and then added to its left edge: 100 + (640 - 320) / 2 = 260.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Placement p = PlaceStage(c.object, 320, 240, c.mode, c.align);
    EXPECT_EQ(Text(p.Map(0, 0, 320, 240)), c.stage);
  }
}

TEST(StageLayout, MapsDevicePointsBackToTheStage) {
  Placement p = PlaceStage(RECT{0, 0, 640, 480}, 320, 240, ScaleMode::ShowAll, 0);
  double x = 0, y = 0;
  // The scale is 2 and the offset 0, and the answer is for the centre of the device pixel, not its
  // corner: (101 + 0.5) / 2 = 50.75 and (41 + 0.5) / 2 = 20.75.
  p.Unmap(101, 41, x, y);
  EXPECT_DOUBLE_EQ(x, 50.75);
  EXPECT_DOUBLE_EQ(y, 20.75);
}

// Builds the movie for the area tests: a reaches its new place on the first step, b needs two, and
// t shows the variable v, which has no value at first. With three frames and no loop, two ticks
// bring it to its end.
std::shared_ptr<const Movie> TwoBoxes() {
  ParseResult r = ParseMovie(
      "flashmovie 1\nstage 100 100\nfps 10\nbackground #000000\nframes 3\nautoplay yes\n"
      "loop no\n"
      "rect a 0 0 10 10 #FF0000 255\n"
      "move a 1 5 0\n"
      "rect b 80 80 10 10 #FF0000 255\n"
      "move b 2 95 95\n"
      "text t 40 40 20 10 #FFFFFF 255 8 \"$v\"\n");
  // An ASSERT_ macro returns without a value and so can't stand in a function that has a result. A
  // failed parse is therefore reported here and a null movie goes back to the caller.
  EXPECT_TRUE(r.movie) << Narrow(r.error);
  return r.movie;
}

TEST(ChangedAreas, CoverTheOldAndNewPlaceOfWhatChanged) {
  Player p;
  p.Load(0, TwoBoxes(), L"m");
  Placement place = PlaceStage(RECT{0, 0, 100, 100}, 100, 100, ScaleMode::ShowAll, 0);
  RECT clip{0, 0, 100, 100};

  // The scene has to be built before the player changes, because the areas come from comparing two
  // scenes. For that reason each step below takes a new one first.
  std::vector<SceneItem> before = BuildScene(p, place);
  p.Tick();  // a moves 0 -> 5, b moves 80 -> 88 (half way to 95, rounded)
  std::vector<RECT> areas = ChangedAreas(before, BuildScene(p, place), clip);
  ASSERT_EQ(areas.size(), 2u) << "two separate areas";
  // The old box 0 to 10 and the new box 5 to 15 join into one area. The text did not change, so it
  // adds nothing.
  EXPECT_EQ(Text(areas[0]), "0,0,15,10");
  EXPECT_EQ(Text(areas[1]), "80,80,98,98");

  before = BuildScene(p, place);
  p.Tick();  // b moves to 95: clipped at the edge
  areas = ChangedAreas(before, BuildScene(p, place), clip);
  ASSERT_EQ(areas.size(), 1u);
  // The old box spans 88 to 98 and the new one 95 to 105. Together they reach 105, which the clip
  // cuts to 100. Box a stays where it was and is absent.
  EXPECT_EQ(Text(areas[0]), "88,88,100,100");

  before = BuildScene(p, place);
  p.SetVariable(L"v", L"hello");
  areas = ChangedAreas(before, BuildScene(p, place), clip);
  ASSERT_EQ(areas.size(), 1u) << "a text whose variable changed";
  // The text's box did not move, only its content did, so the area is the whole 20x10 box at
  // 40,40.
  EXPECT_EQ(Text(areas[0]), "40,40,60,50");

  before = BuildScene(p, place);
  p.Tick();  // stopped at the end: nothing moves
  EXPECT_TRUE(ChangedAreas(before, BuildScene(p, place), clip).empty());

  before = BuildScene(p, place);
  // With the movie gone the new scene lacks its three elements, so the old places of a, b and t
  // are each dirty. They lie apart, so none are merged.
  p.Unload(0);
  areas = ChangedAreas(before, BuildScene(p, place), clip);
  ASSERT_EQ(areas.size(), 3u) << "everything that went away";
}

TEST(ChangedAreas, MergesAreasThatOverlap) {
  SceneItem a, b, c;
  Element e;
  // The items share one element, which has to outlive them since they hold its address. What tells
  // them apart is the index and the rectangle.
  a.element = b.element = c.element = &e;
  a.index = 0;
  b.index = 1;
  c.index = 2;
  a.rect = {0, 0, 10, 10};
  b.rect = {5, 5, 20, 20};
  c.rect = {50, 50, 60, 60};
  // With no earlier scene each item is new and its whole rectangle is dirty. The first two overlap
  // between 5 and 10 and become one box, while the third stands clear of it.
  std::vector<RECT> areas = ChangedAreas({}, {a, b, c}, RECT{0, 0, 100, 100});
  ASSERT_EQ(areas.size(), 2u);
  EXPECT_EQ(Text(areas[0]), "0,0,20,20");
  EXPECT_EQ(Text(areas[1]), "50,50,60,60");
  // A merged box that reaches a third area takes it in too.
  SceneItem d = c;
  d.index = 3;
  d.rect = {15, 15, 55, 55};
  // The new rectangle does not touch the first one, but it overlaps the second between 15 and 20
  // and the third between 50 and 55. Merging has to go on until no areas overlap, or two would be
  // left here.
  areas = ChangedAreas({}, {a, b, c, d}, RECT{0, 0, 100, 100});
  ASSERT_EQ(areas.size(), 1u);
  EXPECT_EQ(Text(areas[0]), "0,0,60,60");
  EXPECT_TRUE(ChangedAreas({}, {c}, RECT{0, 0, 40, 40}).empty()) << "outside the clip";
}

TEST(HitTesting, FindsTheTopmostButtonOrTextArea) {
  ParseResult r = ParseMovie(
      "flashmovie 1\nstage 100 100\nfps 10\nbackground #000000\nframes 1\nautoplay no\n"
      "loop no\n"
      "button under 0 0 50 50 #000000 255 arrow stop\n"
      "button over 25 25 50 50 #000000 255 hand stop\n"
      "text label 30 30 10 10 #000000 255 8 \"x\"\n"
      "textarea area 0 80 100 20 #000000 255 8 \"y\"\n");
  ASSERT_TRUE(r.movie) << Narrow(r.error);
  Player p;
  p.Load(0, r.movie, L"m");
  std::vector<SceneItem> scene =
      BuildScene(p, PlaceStage(RECT{0, 0, 100, 100}, 100, 100, ScaleMode::ShowAll, 0));
  // At 30,30 both buttons match and the later one in the movie wins. The label covers that point
  // too, but plain text takes no hits, so the button under it is found. Right and bottom edges are
  // exclusive: the second button spans 25 to 75, so 74 hits and 75 misses.
  const struct {
    int x, y;
    const wchar_t* id;
  } cases[] = {{10, 10, L"under"}, {30, 30, L"over"}, {35, 35, L"over"}, {74, 74, L"over"},
               {75, 75, nullptr},  {50, 90, L"area"}, {90, 10, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
    const SceneItem* hit = HitTest(scene, c.x, c.y);
    if (!c.id) {
      EXPECT_EQ(hit, nullptr);
    } else {
      // This one has to stop the test, because the next line reads through the pointer.
      ASSERT_NE(hit, nullptr);
      EXPECT_EQ(hit->element->id, c.id);
    }
  }
}

TEST(Canvas, BlendsPremultipliedColour) {
  // Each row blends colours over what is there and expects premultiplied BGRA.
  const struct {
    const char* name;
    bool opaqueBase;  // start from an opaque black fill
    Color color;
    uint8_t alpha;
    int layers;  // the same fill repeated
    // Two half blue layers give 128 + 128 * 127 / 255, which is 128 + 64 = 192 or 0xC0, in blue
    // and alpha alike. On opaque black the alpha is 128 + 127 = 255, so the pixel stays opaque
    // while its red is 128.
    uint32_t pixel;
  } cases[] = {
      {"opaque red", false, {255, 0, 0}, 255, 1, 0xFFFF0000u},
      {"half red on nothing", false, {255, 0, 0}, 128, 1, 0x80800000u},
      {"quarter white on nothing", false, {255, 255, 255}, 64, 1, 0x40404040u},
      {"half blue twice", false, {0, 0, 255}, 128, 2, 0xC00000C0u},
      {"half red on black", true, {255, 0, 0}, 128, 1, 0xFF800000u},
      {"invisible", false, {255, 255, 255}, 0, 1, 0x00000000u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Canvas canvas(RECT{10, 20, 14, 24});
    ASSERT_TRUE(canvas.valid());
    if (c.opaqueBase) canvas.Fill(Color{0, 0, 0});
    // The rectangle is far larger than the 4x4 canvas, so the fill is also clipped on all four
    // sides.
    for (int i = 0; i < c.layers; ++i) canvas.FillRect(RECT{0, 0, 100, 100}, c.color, c.alpha);
    // The first and last of the 16 pixels are opposite corners, so a fill that stops short or
    // starts late shows in one of them.
    EXPECT_EQ(canvas.bits()[0], c.pixel);
    EXPECT_EQ(canvas.bits()[15], c.pixel);
  }
}

TEST(Canvas, PaintsShapesOnlyWhereTheyAre) {
  Canvas canvas(RECT{100, 100, 120, 120});
  canvas.FillRect(RECT{95, 105, 110, 110}, Color{255, 0, 0}, 255);
  canvas.FillEllipse(RECT{110, 110, 120, 120}, Color{0, 255, 0}, 255);
  // Turns device coordinates into an index by taking off the canvas's origin. The factor 20 is the
  // canvas width, which is also the row pitch here because no extra room was asked for.
  auto at = [&](int x, int y) { return canvas.bits()[(y - 100) * 20 + (x - 100)]; };
  EXPECT_EQ(at(100, 105), 0xFFFF0000u) << "clipped to the canvas";
  EXPECT_EQ(at(109, 109), 0xFFFF0000u);
  // Right and bottom edges are exclusive, so the red ends at 109 in both directions. The ellipse's
  // box starts at 110, which leaves this pixel and the next one untouched.
  EXPECT_EQ(at(110, 109), 0u);
  EXPECT_EQ(at(109, 110), 0u);
  EXPECT_EQ(at(115, 115), 0xFF00FF00u) << "the ellipse's centre";
  // The ellipse has its centre at 115 and a radius of 5. This pixel's centre is 4.5 away in each
  // direction, and 0.9 * 0.9 twice is 1.62, more than the 1 that bounds the ellipse.
  EXPECT_EQ(at(110, 110), 0u) << "its bounding box's corner";
  EXPECT_EQ(at(119, 119), 0u);
}

// A canvas with room for more than its area: rows lie a bitmap's width apart, and only the
// area's part of each is drawn, cleared or filled; areas that fit the bitmap reuse it.
TEST(Canvas, ReshapedWithinItsRoomDrawsOnlyItsArea) {
  Canvas canvas(RECT{10, 10, 14, 13}, SIZE{8, 6});
  ASSERT_TRUE(canvas.valid());
  // The pitch follows the room, 8 pixels, and not the area, which is 4 wide. Code that steps
  // through rows by the width would go wrong here.
  EXPECT_EQ(canvas.stride(), 8u);
  EXPECT_EQ(canvas.room().cx, 8);
  EXPECT_EQ(canvas.room().cy, 6);
  const struct {
    const char* name;
    RECT area;
    // Only the size decides, not the position: 30,40 to 33,46 is 3x6 and fits, although it lies
    // outside the first area. A width of 9 or a height of 7 exceeds the 8x6 room, and an area of
    // width 0 is refused as well.
    bool fits;
  } cases[] = {
      {"the whole room", {0, 0, 8, 6}, true}, {"a narrower area elsewhere", {30, 40, 33, 46}, true},
      {"a wider one", {0, 0, 9, 2}, false},   {"a taller one", {0, 0, 2, 7}, false},
      {"an empty one", {5, 5, 5, 9}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Held as a copy, so that it keeps the old values whatever the call does to the canvas's own
    // area.
    const RECT before = canvas.area();
    ASSERT_EQ(canvas.Reshape(c.area), c.fits);
    if (!c.fits) {
      EXPECT_TRUE(EqualRect(&canvas.area(), &before)) << "unchanged";
      continue;
    }
    EXPECT_TRUE(EqualRect(&canvas.area(), &c.area));
    const int w = canvas.width(), h = canvas.height();
    // Marks every pixel of the bitmap, so that what a call touches outside the area shows.
    for (int i = 0; i < 8 * 6; ++i) canvas.bits()[i] = 0x12345678u;
    canvas.Clear();
    // Starts one pixel in from the left, so the first pixel of the row must still show the cleared
    // value.
    canvas.FillRect(RECT{c.area.left + 1, c.area.top, c.area.right, c.area.top + 1},
                    Color{255, 0, 0}, 255);
    for (int y = 0; y < 6; ++y) {
      for (int x = 0; x < 8; ++x) {
        // Three outcomes: outside the area the mark survives, in the top row the fill shows from
        // the second pixel on, and the rest was cleared. For the 3x6 area, columns 3 to 7 of every
        // row keep the mark.
        const uint32_t want = x >= w || y >= h ? 0x12345678u : y == 0 && x >= 1 ? 0xFFFF0000u : 0u;
        EXPECT_EQ(canvas.bits()[y * 8 + x], want) << "bitmap pixel " << x << "," << y;
      }
    }
    canvas.Fill(Color{0, 0, 255});
    for (int y = 0; y < 6; ++y)
      for (int x = 0; x < 8; ++x)
        EXPECT_EQ(canvas.bits()[y * 8 + x], x >= w || y >= h ? 0x12345678u : 0xFF0000FFu)
            << "bitmap pixel " << x << "," << y << " after a fill";
  }
}

TEST(Canvas, DrawsTextInItsColourAndAlphaOnly) {
  Canvas canvas(RECT{0, 0, 60, 30});
  // Full blue at alpha 128 is 0x80000080 once premultiplied. Any other nonzero value would mean a
  // softened edge or a wrong alpha.
  canvas.DrawText(RECT{0, 0, 60, 30}, L"HH", 24, Color{0, 0, 255}, 128);
  int covered = 0;
  for (int i = 0; i < 60 * 30; ++i) {
    uint32_t p = canvas.bits()[i];
    if (p == 0) continue;
    ++covered;
    EXPECT_EQ(p, 0x80000080u) << "pixel " << i << ": not antialiased, so all or nothing";
  }
  // A loose lower bound, since the exact number of pixels depends on the font that the system
  // supplies.
  EXPECT_GT(covered, 20) << "the text was drawn";
  Canvas empty(RECT{0, 0, 10, 10});
  // The text's rectangle lies wholly outside the canvas, so nothing may be drawn.
  empty.DrawText(RECT{20, 20, 30, 30}, L"H", 10, Color{0, 0, 255}, 255);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(empty.bits()[i], 0u);
}

// The blend as the canvas has always computed it, one pixel at a time: the reference that the
// row blend must match bit for bit.
uint32_t ReferenceBlend(uint32_t pixel, Color color, unsigned alpha) {
  // Divides by 255 to the nearest whole number without a division, for products of two bytes. For
  // 128 * 127 = 16256, adding 128 gives 16384, whose upper part is 64; 16384 + 64 shifted down by
  // 8 is 64, and the exact quotient is 63.75.
  auto div255 = [](unsigned x) { return (x + 128 + ((x + 128) >> 8)) >> 8; };
  unsigned keep = 255 - alpha;
  // The colour is not premultiplied and is scaled by alpha here. The pixel already is, so it is
  // only scaled by what the new layer lets through. The two products are rounded separately, and
  // rounding their sum instead could give another byte.
  unsigned b = div255(color.b * alpha) + div255((pixel & 0xFF) * keep);
  unsigned g = div255(color.g * alpha) + div255(((pixel >> 8) & 0xFF) * keep);
  unsigned r = div255(color.r * alpha) + div255(((pixel >> 16) & 0xFF) * keep);
  unsigned a = alpha + div255((pixel >> 24) * keep);
  return (std::min(a, 255u) << 24) | (std::min(r, 255u) << 16) | (std::min(g, 255u) << 8) |
         std::min(b, 255u);
}

TEST(Canvas, RowBlendMatchesThePixelFormulaForEveryAlpha) {
  // A fixed seed gives the same numbers in each run, so a failure can be repeated.
  std::mt19937 random(20240611);
  // Odd widths and offsets, so that the vector loop, its tail and unaligned rows all run.
  const size_t widths[] = {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 33, 63, 100, 257};
  for (unsigned alpha = 0; alpha <= 255; ++alpha) {
    for (size_t width : widths) {
      // Values in braces are evaluated from left to right, so the three draws land in the same
      // channels each time. As arguments of a function call they could come in any order.
      const Color color{uint8_t(random()), uint8_t(random()), uint8_t(random())};
      const size_t offset = random() % 4;
      // The row has the offset's pixels in front and one spare pixel behind. The blend must leave
      // both alone, which the comparison over the whole row below checks.
      std::vector<uint32_t> row(width + offset + 1);
      // Any bytes, premultiplied or not, and the extremes the saturation is there for.
      for (uint32_t& p : row) {
        switch (random() % 4) {
          case 0: p = 0; break;
          case 1: p = 0xFFFFFFFFu; break;
          default: p = uint32_t(random());
        }
      }
      // Starts as a copy, so pixels outside the blended stretch are expected to keep their values.
      std::vector<uint32_t> expected = row;
      for (size_t i = 0; i < width; ++i)
        expected[offset + i] = ReferenceBlend(row[offset + i], color, alpha);
      BlendRow(row.data() + offset, width, color, alpha);
      for (size_t i = 0; i < row.size(); ++i) {
        ASSERT_EQ(row[i], expected[i])
            << "alpha " << alpha << ", width " << width << ", offset " << offset << ", pixel " << i
            << ", colour " << int(color.r) << "," << int(color.g) << "," << int(color.b);
      }
    }
  }
  // Every destination byte under every alpha, in every channel at once.
  std::vector<uint32_t> all(256);
  for (unsigned alpha = 0; alpha <= 255; ++alpha) {
    // The channels follow different formulas, so that mixed-up channels give different results for
    // nearly all alphas.
    const Color color{uint8_t(alpha * 7), uint8_t(255 - alpha), uint8_t(alpha ^ 0x5A)};
    // The multiplication repeats the byte in all four channels: 0x20 becomes 0x20202020.
    for (unsigned d = 0; d < 256; ++d) all[d] = d * 0x01010101u;
    BlendRow(all.data(), all.size(), color, alpha);
    for (unsigned d = 0; d < 256; ++d)
      ASSERT_EQ(all[d], ReferenceBlend(d * 0x01010101u, color, alpha))
          << "alpha " << alpha << ", destination byte " << d;
  }
}

TEST(Canvas, EllipsesCoverTheSamePixelsAsThePixelTest) {
  // The reference: every pixel of the clipped box tested on its own.
  auto reference = [](std::vector<uint32_t>& bits, const RECT& area, const RECT& rect, Color color,
                      uint8_t alpha) {
    // Centres and radii are halves, so odd sizes stay exact. A box one pixel wide has radius 0.5
    // and its centre on the pixel's own, so the distance there is 0.
    double cx = (rect.left + rect.right) / 2.0, cy = (rect.top + rect.bottom) / 2.0;
    double rx = (rect.right - rect.left) / 2.0, ry = (rect.bottom - rect.top) / 2.0;
    LONG width = area.right - area.left;
    for (LONG y = std::max(rect.top, area.top); y < std::min(rect.bottom, area.bottom); ++y) {
      double dy = (y + 0.5 - cy) / ry;
      for (LONG x = std::max(rect.left, area.left); x < std::min(rect.right, area.right); ++x) {
        double dx = (x + 0.5 - cx) / rx;
        // The index counts from the area's corner, which is negative in this test: the pixel at
        // -7,-5 is index 0.
        uint32_t& p = bits[size_t(y - area.top) * size_t(width) + size_t(x - area.left)];
        if (dx * dx + dy * dy <= 1.0) p = ReferenceBlend(p, color, alpha);
      }
    }
  };
  const RECT area{-7, -5, 93, 75};
  std::mt19937 random(7);
  for (int i = 0; i < 400; ++i) {
    SCOPED_TRACE("ellipse " + std::to_string(i));
    // Small, large, thin, odd and even sizes, some reaching out of the canvas.
    const LONG w = 1 + LONG(random() % (i % 3 == 0 ? 7 : 140));
    const LONG h = 1 + LONG(random() % (i % 5 == 0 ? 5 : 120));
    // The corner ranges over -40 to 119 across and -40 to 99 down, while the canvas ends at 93 and
    // 75. Some boxes can therefore miss it altogether, and then no pixel may change.
    const LONG x = LONG(random() % 160) - 40, y = LONG(random() % 140) - 40;
    const RECT rect{x, y, x + w, y + h};
    const Color color{uint8_t(random()), uint8_t(random()), uint8_t(random())};
    const uint8_t alpha = uint8_t(1 + random() % 255);
    Canvas canvas(area);
    ASSERT_TRUE(canvas.valid());
    canvas.FillRect(RECT{0, 0, 40, 40}, Color{10, 200, 30}, 90);  // something to blend over
    const size_t count = size_t(canvas.width()) * size_t(canvas.height());
    // Taken after the backdrop is drawn and before the ellipse, so that the reference and the
    // canvas blend over the same pixels.
    std::vector<uint32_t> expected(canvas.bits(), canvas.bits() + count);
    reference(expected, area, rect, color, alpha);
    canvas.FillEllipse(rect, color, alpha);
    for (size_t p = 0; p < count; ++p)
      ASSERT_EQ(canvas.bits()[p], expected[p])
          << "rect " << Text(rect) << ", pixel " << p % size_t(canvas.width()) << ","
          << p / size_t(canvas.width());
  }
}

TEST(Canvas, KeepsItsPixelsWhenMovedAndClearsOnRequest) {
  Canvas canvas(RECT{0, 0, 8, 8});
  canvas.FillRect(RECT{0, 0, 8, 8}, Color{255, 0, 0}, 255);
  // Only the area's position changes. The bitmap is not shifted, so the same index now stands for
  // another device position.
  canvas.MoveTo(100, 50);
  EXPECT_EQ(Text(canvas.area()), "100,50,108,58");
  EXPECT_EQ(canvas.bits()[63], 0xFFFF0000u) << "the pixels stay";
  canvas.FillRect(RECT{100, 50, 101, 51}, Color{0, 0, 255}, 255);
  EXPECT_EQ(canvas.bits()[0], 0xFF0000FFu) << "drawn at the new place";
  canvas.Clear();
  for (int i = 0; i < 64; ++i) EXPECT_EQ(canvas.bits()[i], 0u) << "pixel " << i;
}

// A 32 bpp DIB section selected into a memory DC of its own, top-down or bottom-up; `Row`
// gives the pixels of device row y whichever way round they are stored.
class DibTarget {
 public:
  // Creating the bitmap also fills in the pointer to its pixels. The bitmap stays selected in the
  // DC for the object's whole life, so GDI calls on the DC and direct writes reach the same
  // memory.
  DibTarget(int width, int height, bool topDown)
      : m_width(width),
        m_height(height),
        m_topDown(topDown),
        m_dc(CreateCompatibleDC(nullptr)),
        m_bitmap(Create(width, height, topDown, &m_bits)),
        m_select(m_dc.get(), m_bitmap.get()) {}
  bool valid() const { return m_dc && m_bits; }
  HDC dc() const { return m_dc.get(); }
  uint32_t* Row(int y) const {
    // A bottom-up DIB stores its last row first: with 40 rows, device row 0 is stored as row 39.
    return m_bits + size_t(m_topDown ? y : m_height - 1 - y) * size_t(m_width);
  }
  // The pixels in storage order, so for a bottom-up target index 0 is the start of the bottom row.
  // Code that thinks in device rows needs the accessor above.
  uint32_t* bits() const { return m_bits; }
  size_t size() const { return size_t(m_width) * size_t(m_height); }

 private:
  static HBITMAP Create(int width, int height, bool topDown, uint32_t** bits) {
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(info.bmiHeader);
    info.bmiHeader.biWidth = width;
    // In a DIB header a negative height means that the top row is stored first. At 32 bits per
    // pixel rows need no padding, so the width in pixels is also the pitch.
    info.bmiHeader.biHeight = topDown ? -height : height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* pixels = nullptr;
    HBITMAP bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &pixels, nullptr, 0);
    *bits = static_cast<uint32_t*>(pixels);
    return bitmap;
  }

  int m_width, m_height;
  bool m_topDown;
  uint32_t* m_bits = nullptr;  // set while m_bitmap is made, so declared before it
  // Declared so that the selection ends before the bitmap and then the DC are deleted.
  common::UniqueMemoryDc m_dc;
  common::UniqueGdiObject m_bitmap;
  common::ScopedSelectObject m_select;
};

// Any premultiplied pixel of the given alpha: every colour byte at most the alpha.
uint32_t RandomPremultiplied(std::mt19937& random, unsigned alpha) {
  uint32_t p = alpha << 24;
  for (int shift = 0; shift < 24; shift += 8) {
    unsigned c = 0;
    switch (random() % 4) {
      case 0: c = 0; break;
      case 1: c = alpha; break;
      // The modulus is alpha + 1, so alpha itself can come up, and for alpha 0 it is 1 and not a
      // division by zero.
      default: c = unsigned(random() % (alpha + 1));
    }
    p |= c << shift;
  }
  return p;
}

// What AlphaBlend gives for a premultiplied source, SourceConstantAlpha 255 and AC_SRC_ALPHA,
// as measured under Wine: every byte, alpha included, is src + (dst * (255 - src alpha) + 127)
// / 255, truncated. (A premultiplied source never carries over 255.)
uint32_t AlphaBlendFormula(uint32_t dst, uint32_t src) {
  const unsigned keep = 255 - (src >> 24);
  uint32_t out = 0;
  // The alpha byte goes through the same sum as the colours. For a source byte of 128 at alpha 128
  // over 255, it gives 128 + (255 * 127 + 127) / 255 = 128 + 127 = 255.
  for (int shift = 0; shift < 32; shift += 8)
    out |= (((src >> shift) & 0xFF) + (((dst >> shift) & 0xFF) * keep + 127) / 255) << shift;
  return out;
}

TEST(PremultipliedBlend, MatchesAlphaBlendForEveryAlphaAndDestinationByte) {
  // Column a has source alpha a; row d starts with every destination byte d (so that every
  // alpha meets every byte in every channel); the rows below hold random destinations.
  const int kRows = 256 + 64;
  std::mt19937 random(20261223);
  DibTarget source(256, kRows, true), viaGdi(256, kRows, true);
  ASSERT_TRUE(source.valid() && viaGdi.valid());
  for (int y = 0; y < kRows; ++y) {
    for (unsigned a = 0; a < 256; ++a) {
      source.Row(y)[a] = RandomPremultiplied(random, a);
      viaGdi.Row(y)[a] = y < 256 ? unsigned(y) * 0x01010101u : uint32_t(random());
    }
  }
  // AlphaBlend overwrites its target, so the destinations are saved first. The row blends and the
  // formula then start from the same values.
  std::vector<uint32_t> before(viaGdi.bits(), viaGdi.bits() + viaGdi.size());
  std::vector<uint32_t> viaRow = before;
  // A constant alpha of 255 leaves the source's own alpha as the only factor.
  BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
  ASSERT_TRUE(AlphaBlend(viaGdi.dc(), 0, 0, 256, kRows, source.dc(), 0, 0, 256, kRows, blend));
  // GDI may hold drawing calls back in a batch. The pixels are read through the pointer below, so
  // the batch has to be finished first.
  GdiFlush();
  // One call over the whole picture, and row by row at odd offsets and widths, so that the
  // vector loop, its tail and unaligned pointers all run.
  BlendPremultipliedRow(viaRow.data(), source.bits(), 256 * size_t(kRows));
  std::vector<uint32_t> pieces = before;
  for (int y = 0; y < kRows; ++y) {
    size_t start = 0;
    while (start < 256) {
      // Pieces are 1 to 19 pixels long and the last is cut to what remains, so the widths in each
      // row add up to exactly 256.
      const size_t width = std::min<size_t>(256 - start, 1 + random() % 19);
      BlendPremultipliedRow(pieces.data() + size_t(y) * 256 + start, source.Row(y) + start, width);
      start += width;
    }
  }
  for (int y = 0; y < kRows; ++y) {
    for (unsigned a = 0; a < 256; ++a) {
      const size_t i = size_t(y) * 256 + a;
      const uint32_t dst = before[i], src = source.bits()[i], expected = viaGdi.bits()[i];
      // The formula is compared with AlphaBlend before the row blend is. If this check fails, the
      // model of AlphaBlend is off, and if only the later ones do, the row blend is.
      ASSERT_EQ(AlphaBlendFormula(dst, src), expected)
          << std::hex << "row " << std::dec << y << ", alpha " << a << ": src " << std::hex << src
          << ", dst " << dst;
      ASSERT_EQ(viaRow[i], expected) << "row " << y << ", alpha " << a << ": one call";
      ASSERT_EQ(pieces[i], expected) << "row " << y << ", alpha " << a << ": in pieces";
    }
  }
}

TEST(PremultipliedBlend, IntoADibSectionDcGivesWhatAlphaBlendGives) {
  // Each row draws the same source onto two copies of the same destination, once with
  // AlphaBlend and once through the DIB path (which falls back to AlphaBlend where it must).
  enum Clip { kNoClip, kOneRect, kTwoRects, kEmpty };
  const struct {
    const char* name;
    bool topDown;
    Clip clip;
    POINT viewport;
    // May reach past the target. With the left edge at -6 and the top at -3, the first source
    // pixel that shows is column 6 of row 3, so clipping has to move the source along with the
    // destination.
    RECT dest;
    // An empty clip counts as written, since there is nothing left to draw. A clip of more than
    // one rectangle and a moved viewport are declined.
    bool direct;  // written into the bits, not left to AlphaBlend
  } cases[] = {
      {"top-down, inside", true, kNoClip, {0, 0}, {5, 7, 45, 30}, true},
      {"bottom-up, inside", false, kNoClip, {0, 0}, {5, 7, 45, 30}, true},
      {"top-down, over every edge", true, kNoClip, {0, 0}, {-6, -3, 70, 50}, true},
      {"bottom-up, over every edge", false, kNoClip, {0, 0}, {-6, -3, 70, 50}, true},
      {"bottom-up, clipped", false, kOneRect, {0, 0}, {0, 0, 64, 40}, true},
      {"top-down, clipped", true, kOneRect, {0, 0}, {3, 1, 61, 39}, true},
      {"clipped away", true, kEmpty, {0, 0}, {3, 1, 61, 39}, true},
      {"clip of two rectangles", true, kTwoRects, {0, 0}, {0, 0, 64, 40}, false},
      {"viewport moved", false, kNoClip, {4, -2}, {0, 0, 50, 30}, false},
  };
  const int kWidth = 64, kHeight = 40;
  for (size_t row = 0; row < std::size(cases); ++row) {
    const auto& c = cases[row];
    SCOPED_TRACE(std::to_string(row) + ": " + c.name);
    // Each case has its own seed, so its pixels do not depend on which cases ran before it.
    std::mt19937 random(unsigned(row) + 7);
    const int w = c.dest.right - c.dest.left, h = c.dest.bottom - c.dest.top;
    DibTarget source(w, h, true), viaGdi(kWidth, kHeight, c.topDown),
        direct(kWidth, kHeight, c.topDown);
    ASSERT_TRUE(source.valid() && viaGdi.valid() && direct.valid());
    for (size_t i = 0; i < source.size(); ++i) {
      // Runs of empty and of opaque pixels as a movie has them, and everything between.
      const unsigned kind = random() % 4;
      source.bits()[i] = RandomPremultiplied(random, kind == 0   ? 0
                                                     : kind == 1 ? 255
                                                                 : unsigned(random() % 256));
    }
    // Both targets get the same value at the same storage index. They also share one row order, so
    // their pictures are equal.
    for (size_t i = 0; i < viaGdi.size(); ++i) viaGdi.bits()[i] = direct.bits()[i] = random();
    for (HDC dc : {viaGdi.dc(), direct.dc()}) {
      SetViewportOrgEx(dc, c.viewport.x, c.viewport.y, nullptr);
      if (c.clip == kOneRect) IntersectClipRect(dc, 9, 4, 50, 33);
      if (c.clip == kEmpty) IntersectClipRect(dc, 9, 4, 9, 33);
      if (c.clip == kTwoRects) {
        IntersectClipRect(dc, 2, 2, 60, 38);
        // Cutting a hole out of the rectangle leaves a region that no single rectangle describes.
        ExcludeClipRect(dc, 20, 10, 30, 20);
      }
    }
    BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
    // With an empty clip the result of AlphaBlend is not relied on, and the pixel comparison alone
    // decides.
    ASSERT_TRUE(
        AlphaBlend(viaGdi.dc(), c.dest.left, c.dest.top, w, h, source.dc(), 0, 0, w, h, blend) ||
        c.clip == kEmpty);
    const bool wrote = BlendIntoDibSection(direct.dc(), c.dest, source.bits(), size_t(w));
    EXPECT_EQ(wrote, c.direct);
    // A refusal must leave the target untouched, because AlphaBlend then draws the whole picture.
    // Pixels already written would be blended twice.
    if (!wrote)
      AlphaBlend(direct.dc(), c.dest.left, c.dest.top, w, h, source.dc(), 0, 0, w, h, blend);
    GdiFlush();
    // The whole target is compared and not just the destination rectangle, so a write outside the
    // clip or the rectangle shows as well.
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x)
        ASSERT_EQ(direct.Row(y)[x], viaGdi.Row(y)[x]) << "pixel " << x << "," << y;
  }
}

TEST(PremultipliedBlend, LeavesOtherTargetsToAlphaBlend) {
  // Neither a DC without a DIB section nor one with fewer bits per pixel is written directly.
  const uint32_t pixel = 0x80402010u;
  common::UniqueMemoryDc plain(CreateCompatibleDC(nullptr));
  EXPECT_FALSE(BlendIntoDibSection(plain.get(), RECT{0, 0, 1, 1}, &pixel, 1))
      << "the memory DC's own one-bit bitmap";
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(info.bmiHeader);
  info.bmiHeader.biWidth = 4;
  info.bmiHeader.biHeight = 4;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 24;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  common::UniqueGdiObject dib24(
      CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0));
  ASSERT_TRUE(dib24);
  // Declared after the DC and the bitmap, so it is destroyed first. The bitmap is then no longer
  // selected when it is deleted.
  common::ScopedSelectObject select(plain.get(), dib24.get());
  EXPECT_FALSE(BlendIntoDibSection(plain.get(), RECT{0, 0, 1, 1}, &pixel, 1)) << "24 bpp";
  HDC screen = GetDC(nullptr);
  EXPECT_FALSE(BlendIntoDibSection(screen, RECT{0, 0, 1, 1}, &pixel, 1)) << "not a memory DC";
  ReleaseDC(nullptr, screen);
}

}  // namespace
}  // namespace standin
