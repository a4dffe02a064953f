// The alpha pass: the formula on chosen reds, the vector pass against the one-pixel-at-a-time
// reference, and ComposeAlpha's locks on the real bitmap library.
#include "alpha.h"

#include <cstring>
#include <random>

#include "surface_support.h"

namespace surface_test {
namespace {

struct RedCase {
  const char* name;
  uint8_t mainRed;   // the rendering over black
  uint8_t whiteRed;  // the rendering over white
  uint8_t alpha;
};

const RedCase kRedCases[] = {
    {"black over black, white over white", 0, 255, 0},
    {"the same over both", 77, 77, 255},
    {"black the same over both", 0, 0, 255},
    {"white the same over both", 255, 255, 255},
    {"half covered", 64, 191, 128},
    {"black rendering one above the white one", 10, 9, 0},
    {"black rendering two above the white one", 10, 8, 1},
    {"wraps instead of clamping", 255, 0, 254},
};
constexpr int kRedCaseCount = sizeof(kRedCases) / sizeof(kRedCases[0]);

using ComposeFn = void (*)(uint8_t*, ptrdiff_t, const uint8_t*, ptrdiff_t, int, int);
const struct {
  const char* name;
  ComposeFn compose;
} kPasses[] = {{"vector pass", &alpha::Compose}, {"reference", &alpha::ComposeScalar}};

TEST(AlphaPass, FormulaOnChosenReds) {
  for (const auto& pass : kPasses) {
    SCOPED_TRACE(pass.name);
    for (const RedCase& c : kRedCases) {
      SCOPED_TRACE(c.name);
      // One row of 19 pixels so that the vector pass runs its wide step, its four-pixel step
      // and its tail; every pixel carries the case.
      constexpr int kWidth = 19;
      std::vector<uint32_t> main(kWidth), white(kWidth);
      for (int x = 0; x < kWidth; ++x) {
        main[x] = Bgra(uint8_t(x), uint8_t(3 * x), c.mainRed, 0x5A);
        white[x] = Bgra(uint8_t(200 - x), 0x11, c.whiteRed, uint8_t(x));
      }
      const std::vector<uint32_t> whiteBefore = white;
      pass.compose(reinterpret_cast<uint8_t*>(main.data()), kWidth * 4,
                   reinterpret_cast<const uint8_t*>(white.data()), kWidth * 4, kWidth, 1);
      for (int x = 0; x < kWidth; ++x) {
        EXPECT_EQ(AlphaOf(main[x]), c.alpha) << "pixel " << x;
        EXPECT_EQ(ColourOf(main[x]), ColourOf(Bgra(uint8_t(x), uint8_t(3 * x), c.mainRed, 0)))
            << "pixel " << x << ": the colour stays as painted over black";
      }
      EXPECT_EQ(white, whiteBefore) << "the white rendering is only read";
    }
  }
}

// The vector pass gives the reference's result byte for byte, for odd widths, gaps between
// rows, different strides for the two blocks and blocks that do not start on 16 bytes; and it
// writes nothing past a row's last pixel.
TEST(AlphaPass, VectorPassMatchesReferenceOnRandomData) {
  const int widths[] = {1, 2, 3, 4, 5, 7, 8, 15, 16, 17, 31, 33, 1919};
  const int heights[] = {1, 3};
  const struct {
    int mainGap, whiteGap;  // bytes between a row's last pixel and the next row
  } gaps[] = {{0, 0}, {4, 4}, {12, 0}, {0, 64}, {60, 8}};
  const int offsets[] = {0, 4, 8};  // where the block starts, from a 16-byte boundary
  std::mt19937 random(20240611);

  for (int width : widths) {
    for (int height : heights) {
      for (const auto& gap : gaps) {
        for (int offset : offsets) {
          SCOPED_TRACE("width " + std::to_string(width) + " height " + std::to_string(height) +
                       " gaps " + std::to_string(gap.mainGap) + "/" + std::to_string(gap.whiteGap) +
                       " offset " + std::to_string(offset));
          const ptrdiff_t mainStride = width * 4 + gap.mainGap;
          const ptrdiff_t whiteStride = width * 4 + gap.whiteGap;
          // Room before the block and a guard area after it, all random.
          const size_t mainBytes = offset + mainStride * height + 64;
          const size_t whiteBytes = offset + whiteStride * height + 64;
          std::vector<uint8_t> main(mainBytes + 16), white(whiteBytes + 16);
          for (auto& b : main) b = static_cast<uint8_t>(random());
          for (auto& b : white) b = static_cast<uint8_t>(random());
          // Start both blocks at the same distance from a 16-byte boundary.
          auto aligned = [](std::vector<uint8_t>& v) {
            auto p = reinterpret_cast<uintptr_t>(v.data());
            return v.data() + ((16 - p % 16) % 16);
          };
          uint8_t* mainBlock = aligned(main) + offset;
          uint8_t* whiteBlock = aligned(white) + offset;

          const std::vector<uint8_t> original = main;
          std::vector<uint8_t> expected = main;
          uint8_t* expectedBlock = expected.data() + (mainBlock - main.data());
          const std::vector<uint8_t> whiteBefore = white;

          alpha::ComposeScalar(expectedBlock, mainStride, whiteBlock, whiteStride, width, height);
          alpha::Compose(mainBlock, mainStride, whiteBlock, whiteStride, width, height);

          ASSERT_EQ(main.size(), expected.size());
          size_t firstDifference = main.size();
          for (size_t i = 0; i < main.size(); ++i) {
            if (main[i] != expected[i]) {
              firstDifference = i;
              break;
            }
          }
          EXPECT_EQ(firstDifference, main.size())
              << "first differing byte at " << firstDifference - (mainBlock - main.data())
              << " from the block's start";
          EXPECT_TRUE(white == whiteBefore) << "the white block is only read";
          // And the reference holds the formula, so that the two cannot agree on nothing.
          for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
              const uint8_t* before =
                  original.data() + (mainBlock - main.data()) + y * mainStride + 4 * x;
              const uint8_t* w = whiteBlock + y * whiteStride + 4 * x;
              ASSERT_EQ(expectedBlock[y * mainStride + 4 * x + 3],
                        static_cast<uint8_t>(before[2] - w[2] - 1))
                  << "pixel " << x << "," << y;
            }
          }
        }
      }
    }
  }
}

TEST(AlphaPass, NothingHappensForAnEmptyBlock) {
  const struct {
    const char* name;
    int width, height;
  } cases[] = {{"zero wide", 0, 2}, {"zero high", 2, 0}, {"negative", -3, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> main(64, 0xA5), white(64, 0x00);
    alpha::Compose(main.data(), 16, white.data(), 16, c.width, c.height);
    EXPECT_EQ(main, std::vector<uint8_t>(64, 0xA5));
  }
}

// ComposeAlpha through the real bitmap library: only the rectangle's pixels get an alpha, and
// only their alpha byte changes.
TEST_F(HostFixture, ComposeAlphaWritesOnlyTheRectanglesAlpha) {
  constexpr int kWidth = 23, kHeight = 9;
  MakeSurface(kWidth, kHeight, true);
  const RectCase cases[] = {
      {"whole surface", {0, 0, kWidth, kHeight}},
      {"inner block", {3, 2, 21, 7}},
      {"one pixel", {22, 8, 23, 9}},
      {"one column", {5, 0, 6, kHeight}},
      {"empty", {4, 4, 4, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Pixels main = Pattern(kWidth, kHeight, 1);
    const Pixels white = Pattern(kWidth, kHeight, 2);
    WritePixels(Main(), main);
    WritePixels(White(), white);

    host->ComposeAlpha(Main(), White(), c.rect);

    const Pixels after = ReadPixels(Main());
    ASSERT_EQ(after.values.size(), main.values.size());
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        SCOPED_TRACE("pixel " + std::to_string(x) + "," + std::to_string(y));
        uint32_t expected = main.at(x, y);
        if (Inside(c.rect, x, y)) {
          uint8_t a = static_cast<uint8_t>(RedOf(main.at(x, y)) - RedOf(white.at(x, y)) - 1);
          expected = ColourOf(expected) | (uint32_t{a} << 24);
        }
        ASSERT_EQ(after.at(x, y), expected);
      }
    }
    EXPECT_EQ(ReadPixels(White()).values, white.values);
  }
}

// The chosen reds once more, end to end: the control paints one colour over black and another
// over white, and the host's two renderings and the alpha pass meet in the main bitmap.
TEST_F(HostFixture, TransparentPaintDerivesAlphaFromBothRenderings) {
  constexpr int kWidth = 6, kHeight = 5;
  GiveControl();
  MakeSurface(kWidth, kHeight, true);
  for (const RedCase& c : kRedCases) {
    SCOPED_TRACE(c.name);
    control->painter =
        SolidPainter({RGB(c.mainRed, 40, 50), RGB(c.whiteRed, 90, 100)}, kWidth, kHeight);
    const RECT rect{1, 1, 5, 4};
    host->Invalidate(&rect);

    const Pixels after = ReadPixels(Main());
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        SCOPED_TRACE("pixel " + std::to_string(x) + "," + std::to_string(y));
        uint32_t expected = Inside(rect, x, y) ? Bgra(50, 40, c.mainRed, c.alpha) : 0;
        ASSERT_EQ(after.at(x, y), expected);
      }
    }
  }
}

TEST_F(HostFixture, ComposeAlphaLocksAndUnlocksInOrder) {
  constexpr int kWidth = 8, kHeight = 4;
  MakeSurface(kWidth, kHeight, true);
  const BitmapId main = Main(), white = White();
  const RECT rect{1, 1, 7, 3};
  const std::string m = std::to_string(main), w = std::to_string(white);
  const std::string area = " 1 1 7 3";
  const struct {
    const char* name;
    BitmapId main, white;
    bool shrinkWhite;  // the white lock reports a narrower block
    std::vector<std::string> log;
    bool composed;
  } cases[] = {
      {"both locks succeed",
       main,
       white,
       false,
       {"lock " + m + area, "lock " + w + area, "unlock " + w, "unlock " + m},
       true},
      {"main cannot be locked", 0, white, false, {"lock 0" + area + " failed"}, false},
      {"white cannot be locked",
       main,
       0,
       false,
       {"lock " + m + area, "lock 0" + area + " failed", "unlock " + m},
       false},
      {"the locks differ in size",
       main,
       white,
       true,
       {"lock " + m + area, "lock " + w + area, "unlock " + w, "unlock " + m},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Pixels before = Pattern(kWidth, kHeight, 7);
    WritePixels(main, before);
    WritePixels(white, Pattern(kWidth, kHeight, 8));
    {
      PixolanRecorder pixolan;
      if (c.shrinkWhite) {
        pixolan.afterLock = [white](BitmapId id, tagBitmapBits& bits) {
          if (id == white) --bits.nWidth;
        };
      }
      host->ComposeAlpha(c.main, c.white, rect);
      EXPECT_EQ(pixolan.log, c.log);
      EXPECT_EQ(pixolan.locks, 0) << "every lock is ended";
    }
    const Pixels after = ReadPixels(main);
    EXPECT_EQ(after.values != before.values, c.composed);
  }
}

// The alpha pass split over bands of rows gives the one-core result whatever the split: rows
// at the bands' seams, odd widths (the vector pass's tails), fewer rows than bands, a single
// pixel, rows with gaps and blocks of different strides.
TEST(AlphaPass, SplitOverRowsMatchesReference) {
  const struct {
    int width, height, mainGap, whiteGap;
  } blocks[] = {{1, 1, 0, 0},  {1, 7, 0, 0},   {3, 2, 4, 0},     {17, 9, 0, 0},
                {19, 13, 8, 12}, {1919, 5, 0, 4}, {33, 64, 0, 0}, {640, 97, 0, 0}};
  const size_t parts[] = {1, 2, 3, 4, 7, 8, 13};
  std::mt19937 random(20270102);
  for (const auto& b : blocks) {
    for (size_t p : parts) {
      SCOPED_TRACE(std::to_string(b.width) + "x" + std::to_string(b.height) + " in " +
                   std::to_string(p) + " parts");
      const ptrdiff_t mainStride = b.width * 4 + b.mainGap;
      const ptrdiff_t whiteStride = b.width * 4 + b.whiteGap;
      std::vector<uint8_t> main(mainStride * b.height + 64), white(whiteStride * b.height + 64);
      for (auto& v : main) v = static_cast<uint8_t>(random());
      for (auto& v : white) v = static_cast<uint8_t>(random());
      std::vector<uint8_t> expected = main;
      const std::vector<uint8_t> whiteBefore = white;
      alpha::ComposeScalar(expected.data(), mainStride, white.data(), whiteStride, b.width,
                           b.height);
      alpha::ComposeInParts(main.data(), mainStride, white.data(), whiteStride, b.width, b.height,
                            p);
      size_t first = main.size();
      for (size_t i = 0; i < main.size(); ++i) {
        if (main[i] != expected[i]) {
          first = i;
          break;
        }
      }
      EXPECT_EQ(first, main.size()) << "first differing byte: row " << first / mainStride
                                    << ", byte " << first % mainStride;
      EXPECT_TRUE(white == whiteBefore) << "the white block is only read";
    }
  }
}

// ComposeAlpha on a surface large enough to be split over cores: the whole surface, one
// pixel, and rectangles whose rows fall across the bands, each only in its rectangle.
TEST_F(HostFixture, ComposeAlphaOnALargeSurfaceWritesOnlyTheRectanglesAlpha) {
  constexpr int kWidth = 2561, kHeight = 1443;  // odd, so that no band is like another
  MakeSurface(kWidth, kHeight, true);
  const RectCase cases[] = {
      {"whole surface", {0, 0, kWidth, kHeight}},
      {"one pixel", {1280, 721, 1281, 722}},
      {"last pixel", {kWidth - 1, kHeight - 1, kWidth, kHeight}},
      {"three rows across the middle", {0, 720, kWidth, 723}},
      {"a tall odd block", {7, 3, 2550, 1441}},
  };
  const Pixels main = Pattern(kWidth, kHeight, 11);
  const Pixels white = Pattern(kWidth, kHeight, 12);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WritePixels(Main(), main);
    WritePixels(White(), white);

    host->ComposeAlpha(Main(), White(), c.rect);

    const Pixels after = ReadPixels(Main());
    ASSERT_EQ(after.values.size(), main.values.size());
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        uint32_t expected = main.values[static_cast<size_t>(y) * kWidth + x];
        if (Inside(c.rect, x, y)) {
          const uint8_t a = static_cast<uint8_t>(
              RedOf(expected) - RedOf(white.values[static_cast<size_t>(y) * kWidth + x]) - 1);
          expected = ColourOf(expected) | (uint32_t{a} << 24);
        }
        ASSERT_EQ(after.values[static_cast<size_t>(y) * kWidth + x], expected)
            << "pixel " << x << "," << y;
      }
    }
  }
}

}  // namespace
}  // namespace surface_test
