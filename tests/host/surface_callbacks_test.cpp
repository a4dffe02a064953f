// What the channel library finds when the host tells it about the surface. It copies pixels
// inside these callbacks, so inside the frame-painted callback the frame must be finished,
// alpha included, and inside the resized callback the bitmaps must exist at the size announced.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "host/flash_host.h"
#include "platform/pixolan.h"
#include "service/service_main.h"
#include "support/channel_recorder.h"
#include "support/fake_control.h"
#include "support/host_access.h"
#include "support/host_fixture.h"
#include "support/pixels.h"
#include "common/win.h"

using Access = CFlashHostTestAccess;

namespace {

constexpr int kWidth = 12, kHeight = 8;

using testing_support::Bgra;
using testing_support::Inside;
using testing_support::RectCase;

// The movie: an opaque block, the same over both backgrounds, and a half-covering grey one,
// 64 over black and 191 over white. Everything else is background.
const RECT kOpaque{1, 1, 5, 4};
const RECT kTranslucent{6, 3, 11, 7};
const COLORREF kOpaqueColour = RGB(200, 100, 50);

// The finished frame: colour as painted over black, alpha = 255 - (white red - black red).
uint32_t Composed(int x, int y) {
  if (Inside(kOpaque, x, y)) return Bgra(50, 100, 200, 255);
  if (Inside(kTranslucent, x, y)) return Bgra(64, 64, 64, 128);
  return Bgra(0, 0, 0, 0);
}

void Fill(HDC dc, const RECT& rect, COLORREF colour) {
  common::UniqueGdiObject brush(CreateSolidBrush(colour));
  FillRect(dc, &rect, static_cast<HBRUSH>(brush.get()));
}

struct SurfaceFixture : testing_support::HostFixture {
  void SetUp() override { GiveControl(); }
};

// Inside the frame-painted callback the rectangle's pixels already carry their alpha.
TEST_F(SurfaceFixture, TheFramePaintedCallbackSeesTheAlphaComposed) {
  Access::SetSurface(*host, kWidth, kHeight, CreateSystemBitmap(kWidth, kHeight),
                     CreateSystemBitmap(kWidth, kHeight), true);
  ASSERT_NE(Access::Bitmap(*host), 0u);
  ASSERT_NE(Access::BitmapWhite(*host), 0u);
  int draws = 0;
  control->painter = [&](HDC dc, DWORD, const RECTL*) {
    // The host paints over black first, then over white.
    const bool overWhite = draws++ % 2 == 1;
    Fill(dc, kOpaque, kOpaqueColour);
    Fill(dc, kTranslucent, overWhite ? RGB(191, 191, 191) : RGB(64, 64, 64));
  };

  // What the callback found, one line per pixel that was not finished (the first few).
  std::vector<std::string> unfinished;
  int unfinishedCount = 0;
  int painted = 0;
  channel.during = [&](const fake::Event& e) {
    if (e.type != fake::Event::FramePainted) return;
    ++painted;
    tagBitmapBits bits{};
    if (!LockBitmapBits(e.bitmap, &bits, nullptr)) {
      unfinished.push_back("bitmap " + std::to_string(e.bitmap) + " cannot be locked");
      return;
    }
    for (int y = e.b; y < e.d; ++y) {
      auto* row = reinterpret_cast<const uint32_t*>(bits.pBits + y * bits.nStride);
      for (int x = e.a; x < e.c; ++x) {
        if (row[x] == Composed(x, y) || ++unfinishedCount > 6) continue;
        char line[80];
        snprintf(line, sizeof line, "pixel %d,%d is %08X, finished %08X", x, y,
                 static_cast<unsigned>(row[x]), static_cast<unsigned>(Composed(x, y)));
        unfinished.push_back(line);
      }
    }
    UnlockBitmapBits(e.bitmap, 0);
  };

  const RectCase cases[] = {
      {"whole surface", {0, 0, kWidth, kHeight}},
      {"across both blocks", {3, 2, 9, 6}},
      {"inside the opaque block", {2, 2, 4, 3}},
      {"inside the translucent block", {7, 4, 10, 6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unfinished.clear();
    unfinishedCount = 0;
    painted = 0;
    Access::SetFullRedraw(*host, false);
    host->Invalidate(&c.rect);
    EXPECT_EQ(painted, 1);
    EXPECT_EQ(unfinished, std::vector<std::string>{}) << unfinishedCount << " pixels unfinished";
  }
}

// Inside the resized callback the host's bitmaps of the current mode exist at the new size.
TEST(SurfaceResize, TheResizedCallbackSeesTheNewBitmaps) {
  const struct {
    const char* name;
    bool transparent;
    bool withControl;
    int fromWidth, fromHeight;  // 0: no surface yet
    int width, height;
    const char* found;
  } cases[] = {
      {"first surface, opaque, no control", false, false, 0, 0, 8, 6,
       "resized 8x6: main 8x6, white none"},
      {"first surface, transparent", true, true, 0, 0, 4, 4, "resized 4x4: main 4x4, white 4x4"},
      {"opaque grows", false, true, 8, 6, 20, 10, "resized 20x10: main 20x10, white none"},
      {"transparent shrinks", true, true, 20, 10, 5, 3, "resized 5x3: main 5x3, white 5x3"},
      {"transparent, the height only", true, false, 7, 7, 7, 9, "resized 7x9: main 7x9, white 7x9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TestHost subject;
    CFlashHost* host = subject.host;
    if (c.withControl) subject.GiveControl();
    const bool before = c.fromWidth > 0;
    Access::SetSurface(*host, c.fromWidth, c.fromHeight,
                       before ? CreateSystemBitmap(c.fromWidth, c.fromHeight) : 0,
                       before && c.transparent ? CreateSystemBitmap(c.fromWidth, c.fromHeight) : 0,
                       c.transparent);
    std::vector<std::string> found;
    subject.channel.during = [&](const fake::Event& e) {
      if (e.type != fake::Event::SurfaceResized) return;
      found.push_back("resized " + std::to_string(e.a) + "x" + std::to_string(e.b) + ": " +
                      Access::BitmapSizes(*host));
    };

    EXPECT_TRUE(subject.handlers->pfnOnResize(host, c.width, c.height));

    EXPECT_EQ(found, std::vector<std::string>{c.found});
  }
}

}  // namespace
