// Hundreds of paints in both modes and resizes in between leave no DC, no selection, no lock
// and no bitmap behind.
#include <algorithm>

#include "surface_support.h"

namespace surface_test {
namespace {

DWORD GdiObjectCount() { return GetGuiResources(GetCurrentProcess(), GR_GDIOBJECTS); }

TEST_F(HostFixture, PaintsAndResizesLeaveNothingBehind) {
  GiveControl();
  MakeSurface(40, 30, true);
  control->painter = SolidPainter({RGB(200, 10, 10), RGB(255, 128, 128)}, 64, 64);
  const DWORD gdiBefore = GdiObjectCount();

  int paints = 0;
  {
    DcRecorder dcs;
    PixolanRecorder pixolan;
    const SIZE sizes[] = {{40, 30}, {64, 16}, {1, 1}, {17, 33}};
    for (int i = 0; i < 400; ++i) {
      if (i % 25 == 0) host->SetTransparent(i % 50 == 0);
      if (i % 40 == 0) host->Resize(sizes[(i / 40) % 4].cx, sizes[(i / 40) % 4].cy);
      const int w = Access::Width(*host), h = Access::Height(*host);
      const int left = i % w, top = i % h;
      const RECT rect{left, top, std::min(w, left + 1 + i % 5), std::min(h, top + 1 + i % 3)};
      host->Invalidate(i % 7 == 0 ? nullptr : &rect);
      ++paints;
    }
    EXPECT_GT(dcs.created, paints) << "both modes ran";
    EXPECT_EQ(dcs.deleted, dcs.created);
    EXPECT_TRUE(dcs.live.empty()) << dcs.live.size() << " DCs left alive";
    EXPECT_EQ(dcs.deletedWithSelection, 0) << "a surface bitmap was left selected";
    EXPECT_EQ(pixolan.locks, 0) << "locks not ended";
    // Of the bitmaps made here exactly the current surface is left.
    std::set<BitmapId> current{Main()};
    if (White()) current.insert(White());
    EXPECT_EQ(pixolan.created, current);
  }
  EXPECT_EQ(channel.Count(fake::Event::FramePainted), paints);

  // Wine answers 0 here (not implemented); on Windows the process's count must not grow.
  const DWORD gdiAfter = GdiObjectCount();
  if (gdiBefore != 0 || gdiAfter != 0) {
    EXPECT_EQ(gdiAfter, gdiBefore);
  }
}

}  // namespace
}  // namespace surface_test
