// Tests of the bitmap library stand-in (libs/pixolan) under Wine: ids, size bounds, the DIB's
// layout as GDI sees it, rectangle locks and unknown ids.
#include <windows.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "platform/pixolan.h"

namespace {

// Deletes the bitmap at the end of the test, also when an assertion returns early.
class ScopedBitmap {
 public:
  // A refused size leaves the id at 0. The constructor cannot use ASSERT, so each test checks id()
  // before it goes on, and the destructor's DeleteBitmap(0) is then simply refused.
  ScopedBitmap(int width, int height) : m_id(CreateSystemBitmap(width, height)) {}
  ~ScopedBitmap() { DeleteBitmap(m_id); }
  ScopedBitmap(const ScopedBitmap&) = delete;
  ScopedBitmap& operator=(const ScopedBitmap&) = delete;
  BitmapId id() const { return m_id; }

 private:
  BitmapId m_id;
};

// A memory DC with one bitmap selected into it; restores and deletes on the way out.
class ScopedMemoryDc {
 public:
  explicit ScopedMemoryDc(HBITMAP bitmap) : m_dc(CreateCompatibleDC(nullptr)) {
    if (m_dc) m_old = SelectObject(m_dc, bitmap);
  }
  ~ScopedMemoryDc() {
    // GDI does not delete a bitmap that is still selected into a DC, so the old one goes back
    // first. For the same reason a ScopedMemoryDc has to be destroyed before the ScopedBitmap it
    // paints on, which declaring it later, or in an inner block, ensures.
    if (m_old && m_old != HGDI_ERROR) SelectObject(m_dc, m_old);
    if (m_dc) DeleteDC(m_dc);
  }
  ScopedMemoryDc(const ScopedMemoryDc&) = delete;
  ScopedMemoryDc& operator=(const ScopedMemoryDc&) = delete;
  HDC dc() const { return m_dc; }
  bool selected() const { return m_old != nullptr && m_old != HGDI_ERROR; }

 private:
  HDC m_dc;
  HGDIOBJ m_old = nullptr;
};

// A record full of a pattern, to see whether a call wrote it.
tagBitmapBits DirtyRecord() {
  tagBitmapBits bits;
  std::memset(&bits, 0xCD, sizeof(bits));
  return bits;
}

bool IsZero(const tagBitmapBits& bits) {
  // The comparison covers all bytes of the record, so a failed lock passes only if it clears the
  // whole of it and not just the pointer.
  static const tagBitmapBits zero{};
  return std::memcmp(&bits, &zero, sizeof(bits)) == 0;
}

// A pixel as the DIB stores it: blue, green, red, alpha.
uint32_t PixelAt(const tagBitmapBits& bits, int x, int y) {
  uint32_t value;
  // Read on a little-endian machine, the bytes 33 22 11 00 give 0x00112233, so expected values are
  // written as 0xAARRGGBB. x and y count from the corner of the locked rectangle, while the row
  // step is the stride of the whole bitmap.
  std::memcpy(&value, bits.pBits + static_cast<ptrdiff_t>(y) * bits.nStride + 4 * x, 4);
  return value;
}

}  // namespace

TEST(PixolanCreate, MakesA32BppTopDownDibSection) {
  ScopedBitmap bitmap(7, 5);
  ASSERT_NE(bitmap.id(), 0u);
  HBITMAP handle = GetBitmapHandle(bitmap.id());
  ASSERT_NE(handle, nullptr);

  DIBSECTION dib{};
  // GetObjectW fills in a DIBSECTION, and returns its size, only for a DIB section; a
  // device-dependent bitmap yields just the smaller BITMAP, so this also tells the two apart.
  ASSERT_EQ(GetObjectW(handle, sizeof(dib), &dib), static_cast<int>(sizeof(dib)));
  EXPECT_EQ(dib.dsBm.bmWidth, 7);
  EXPECT_EQ(dib.dsBm.bmHeight, 5);
  EXPECT_EQ(dib.dsBm.bmBitsPixel, 32);
  EXPECT_EQ(dib.dsBm.bmWidthBytes, 28);
  EXPECT_EQ(dib.dsBmih.biCompression, static_cast<DWORD>(BI_RGB));
  EXPECT_NE(dib.dsBm.bmBits, nullptr);

  tagBitmapBits bits = DirtyRecord();
  ASSERT_TRUE(LockBitmapBits(bitmap.id(), &bits, nullptr));
  EXPECT_EQ(bits.nWidth, 7);
  EXPECT_EQ(bits.nHeight, 5);
  EXPECT_EQ(bits.nStride, 28);
  // The whole-bitmap lock starts at the DIB's own first byte, which is its top row.
  EXPECT_EQ(bits.pBits, dib.dsBm.bmBits);
  EXPECT_TRUE(UnlockBitmapBits(bitmap.id(), 0));
}

TEST(PixolanCreate, DeleteFreesAndForgetsTheId) {
  BitmapId id = CreateSystemBitmap(4, 4);
  ASSERT_NE(id, 0u);
  HBITMAP handle = GetBitmapHandle(id);
  ASSERT_NE(handle, nullptr);
  EXPECT_TRUE(DeleteBitmap(id));
  EXPECT_EQ(GetBitmapHandle(id), nullptr);
  // The GDI object is gone too.
  BITMAP info;
  EXPECT_EQ(GetObjectW(handle, sizeof(info), &info), 0);
  EXPECT_FALSE(DeleteBitmap(id));
}

// Each id in the loop is deleted at once, so a library that hands freed ids out again would repeat
// one in the next round. The bitmap in kept stays alive throughout, so the new ids are compared
// with a live one as well.
TEST(PixolanCreate, IdsAreNeverReused) {
  std::set<BitmapId> seen;
  BitmapId kept = CreateSystemBitmap(1, 1);
  ASSERT_NE(kept, 0u);
  seen.insert(kept);
  for (int i = 0; i < 200; ++i) {
    BitmapId id = CreateSystemBitmap(2, 2);
    ASSERT_NE(id, 0u) << "creation " << i;
    EXPECT_TRUE(seen.insert(id).second) << "creation " << i << " reused id " << id;
    EXPECT_TRUE(DeleteBitmap(id)) << "creation " << i;
  }
  EXPECT_TRUE(DeleteBitmap(kept));
}

TEST(PixolanCreate, IdsFromManyThreadsAreDistinct) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 50;
  // One list per thread, sized beforehand: each thread appends to its own ids[t] only, so the
  // lists need no lock, and they are read after the joins.
  std::vector<std::vector<BitmapId>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run. Failures
    // are not asserted here; an id of 0 is stored and judged after the join.
    threads.emplace_back([&ids, t] {
      for (int i = 0; i < kPerThread; ++i) {
        BitmapId id = CreateSystemBitmap(3, 3);
        tagBitmapBits bits{};
        if (id != 0 && LockBitmapBits(id, &bits, nullptr)) {
          std::memset(bits.pBits, t, static_cast<size_t>(bits.nHeight) * bits.nStride);
          UnlockBitmapBits(id, 0);
        }
        ids[t].push_back(id);
        // Odd rounds delete at once, so creations and deletions interleave across the threads; 25
        // of each thread's 50 bitmaps survive for the check below.
        if (i % 2) DeleteBitmap(id);
      }
    });
  }
  for (auto& thread : threads) thread.join();

  std::set<BitmapId> seen;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      BitmapId id = ids[t][i];
      EXPECT_NE(id, 0u) << "thread " << t << " creation " << i;
      EXPECT_TRUE(seen.insert(id).second) << "thread " << t << " creation " << i;
      if (i % 2 == 0) {
        // The survivors still hold what their own thread wrote.
        tagBitmapBits bits{};
        ASSERT_TRUE(LockBitmapBits(id, &bits, nullptr)) << "thread " << t << " creation " << i;
        EXPECT_EQ(bits.pBits[0], static_cast<BYTE>(t)) << "thread " << t << " creation " << i;
        UnlockBitmapBits(id, 0);
        EXPECT_TRUE(DeleteBitmap(id));
      }
    }
  }
}

TEST(PixolanCreate, RefusesBadSizes) {
  // The sizes are chosen to trip different mistakes in the check. 16384 x 16384 x 4 is 1 GiB
  // although each side is allowed by itself. In 32 bits, 32768 x 32768 x 4 = 2^32 wraps to 0, and
  // 65537 x 16384 x 4 = 2^32 + 65536 wraps to 65536, so a byte count taken without wider
  // arithmetic would look small enough.
  static const struct {
    const char* name;
    int width, height;
  } tests[] = {
      {"zero width", 0, 10},
      {"zero height", 10, 0},
      {"both zero", 0, 0},
      {"negative width", -1, 10},
      {"negative height", 10, -1},
      {"most negative", INT_MIN, INT_MIN},
      {"width over 16384", 16385, 1},
      {"height over 16384", 1, 16385},
      {"both at 16384 (1 GiB)", 16384, 16384},
      {"one row over 512 MiB", 8192, 16385},
      {"32-bit byte count wraps to 0", 32768, 32768},
      {"32-bit byte count wraps to 64 KiB", 65537, 16384},
      {"largest ints", INT_MAX, INT_MAX},
  };
  for (const auto& test : tests) {
    EXPECT_EQ(CreateSystemBitmap(test.width, test.height), 0u) << test.name;
  }
}

TEST(PixolanCreate, AcceptsSizesAtTheBounds) {
  // 8192 x 16384 x 4 is 536870912 bytes, exactly the 512 MiB still allowed, so both the limit per
  // side and the limit on bytes are inclusive.
  static const struct {
    const char* name;
    int width, height;
  } tests[] = {
      {"one pixel", 1, 1},
      {"widest row", 16384, 1},
      {"tallest column", 1, 16384},
      {"exactly 512 MiB", 8192, 16384},
  };
  for (const auto& test : tests) {
    ScopedBitmap bitmap(test.width, test.height);
    ASSERT_NE(bitmap.id(), 0u) << test.name;
    tagBitmapBits bits{};
    ASSERT_TRUE(LockBitmapBits(bitmap.id(), &bits, nullptr)) << test.name;
    EXPECT_EQ(bits.nWidth, test.width) << test.name;
    EXPECT_EQ(bits.nHeight, test.height) << test.name;
    EXPECT_EQ(bits.nStride, 4 * test.width) << test.name;
    // The last byte is there to be written.
    bits.pBits[static_cast<size_t>(bits.nHeight) * bits.nStride - 1] = 0x5A;
    UnlockBitmapBits(bitmap.id(), 0);
  }
}

// FillRect through a memory DC lands where the lock says: row 0 at the top, rows nStride
// apart, bytes blue, green, red and GDI's alpha 0.
TEST(PixolanGdi, PaintingShowsInTheLockedBits) {
  constexpr int kWidth = 8, kHeight = 6;
  ScopedBitmap bitmap(kWidth, kHeight);
  ASSERT_NE(bitmap.id(), 0u);

  tagBitmapBits bits{};
  ASSERT_TRUE(LockBitmapBits(bitmap.id(), &bits, nullptr));
  // A background other than 0 shows which pixels FillRect wrote, alpha byte included: those it
  // leaves alone stay 0x77777777.
  std::memset(bits.pBits, 0x77, static_cast<size_t>(bits.nHeight) * bits.nStride);
  ASSERT_TRUE(UnlockBitmapBits(bitmap.id(), 0));

  // Right and bottom are exclusive: x runs from 2 to 4 and y from 1 to 3, nine pixels.
  const RECT painted{2, 1, 5, 4};
  {
    ScopedMemoryDc dc(GetBitmapHandle(bitmap.id()));
    ASSERT_NE(dc.dc(), nullptr);
    ASSERT_TRUE(dc.selected());
    HBRUSH brush = CreateSolidBrush(RGB(0x11, 0x22, 0x33));
    ASSERT_NE(brush, nullptr);
    EXPECT_NE(FillRect(dc.dc(), &painted, brush), 0);
    DeleteObject(brush);
  }

  ASSERT_TRUE(LockBitmapBits(bitmap.id(), &bits, nullptr));
  ASSERT_EQ(bits.nStride, 4 * kWidth);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      POINT p{x, y};
      // PtInRect leaves out the right and bottom edges just as FillRect does, so pixel (4, 3) is
      // paint and (5, 4) is background.
      const uint32_t expected = PtInRect(&painted, p) ? 0x00112233u : 0x77777777u;
      EXPECT_EQ(PixelAt(bits, x, y), expected) << "pixel (" << x << ", " << y << ")";
    }
  }
  ASSERT_TRUE(UnlockBitmapBits(bitmap.id(), 0));

  // A lock of just the painted rectangle starts at its top-left and sees only paint.
  ASSERT_TRUE(LockBitmapBits(bitmap.id(), &bits, &painted));
  EXPECT_EQ(bits.nWidth, 3);
  EXPECT_EQ(bits.nHeight, 3);
  for (int y = 0; y < bits.nHeight; ++y) {
    for (int x = 0; x < bits.nWidth; ++x) {
      EXPECT_EQ(PixelAt(bits, x, y), 0x00112233u) << "block pixel (" << x << ", " << y << ")";
    }
  }
  EXPECT_TRUE(UnlockBitmapBits(bitmap.id(), 0));
}

// The other direction: bytes written through a rectangle lock are what GDI reads back.
TEST(PixolanGdi, BitsWrittenThroughALockReachGdi) {
  ScopedBitmap bitmap(6, 4);
  ASSERT_NE(bitmap.id(), 0u);
  const RECT block{4, 2, 5, 3};  // the single pixel (4, 2)
  tagBitmapBits bits{};
  // With rows of 24 bytes the lock points at byte 2 x 24 + 4 x 4 = 64, so the copy of four bytes
  // below covers this one pixel.
  ASSERT_TRUE(LockBitmapBits(bitmap.id(), &bits, &block));
  const BYTE bgra[4] = {0x30, 0x20, 0x10, 0xFF};
  std::memcpy(bits.pBits, bgra, 4);
  ASSERT_TRUE(UnlockBitmapBits(bitmap.id(), 0));

  ScopedMemoryDc dc(GetBitmapHandle(bitmap.id()));
  ASSERT_TRUE(dc.selected());
  EXPECT_EQ(GetPixel(dc.dc(), 4, 2), RGB(0x10, 0x20, 0x30));
  // The pixels above and to the left are black: a new bitmap starts zeroed, and the write did not
  // land a row or column off.
  EXPECT_EQ(GetPixel(dc.dc(), 4, 1), RGB(0, 0, 0));
  EXPECT_EQ(GetPixel(dc.dc(), 3, 2), RGB(0, 0, 0));
}

TEST(PixolanLock, RectangleTable) {
  constexpr int kWidth = 10, kHeight = 8;
  // A rectangle is accepted when 0 <= left <= right <= 10 and 0 <= top <= bottom <= 8; anything
  // beyond is refused whole, not clipped. Empty ones follow the same rule, so the corner (10, 8)
  // passes and x = 11 does not. With the extreme values right - left overflows an int, so the
  // edges have to be checked before a width is computed from them.
  static const struct {
    const char* name;
    RECT rect;
    bool ok;
  } tests[] = {
      {"inside", {2, 3, 7, 6}, true},
      {"whole", {0, 0, kWidth, kHeight}, true},
      {"top-left pixel", {0, 0, 1, 1}, true},
      {"bottom-right pixel", {kWidth - 1, kHeight - 1, kWidth, kHeight}, true},
      {"touching the right edge", {5, 0, kWidth, kHeight}, true},
      {"touching the bottom edge", {0, 5, kWidth, kHeight}, true},
      {"one full row", {0, 4, kWidth, 5}, true},
      {"empty width inside", {3, 3, 3, 6}, true},
      {"empty height inside", {3, 3, 6, 3}, true},
      {"empty at the origin", {0, 0, 0, 0}, true},
      {"empty at the far corner", {kWidth, kHeight, kWidth, kHeight}, true},
      {"past the left edge", {-1, 0, 5, 5}, false},
      {"past the top edge", {0, -1, 5, 5}, false},
      {"past the right edge", {5, 0, kWidth + 1, 5}, false},
      {"past the bottom edge", {0, 5, 5, kHeight + 1}, false},
      {"entirely outside", {20, 20, 30, 30}, false},
      {"inverted horizontally", {5, 0, 2, 5}, false},
      {"inverted vertically", {0, 5, 5, 2}, false},
      {"inverted both ways", {kWidth, kHeight, 0, 0}, false},
      {"empty outside", {kWidth + 1, 3, kWidth + 1, 6}, false},
      {"empty at a negative x", {-2, 3, -2, 6}, false},
      {"extreme values", {INT_MIN, INT_MIN, INT_MAX, INT_MAX}, false},
  };

  ScopedBitmap bitmap(kWidth, kHeight);
  ASSERT_NE(bitmap.id(), 0u);
  // This lock supplies the base address for the pBits expected in each row; comparing with it
  // after the unlock relies on the pixels staying at one address while the bitmap lives.
  tagBitmapBits whole{};
  ASSERT_TRUE(LockBitmapBits(bitmap.id(), &whole, nullptr));
  ASSERT_TRUE(UnlockBitmapBits(bitmap.id(), 0));

  for (size_t i = 0; i < std::size(tests); ++i) {
    const auto& test = tests[i];
    SCOPED_TRACE(testing::Message() << "row " << i << " (" << test.name << ")");
    tagBitmapBits bits = DirtyRecord();
    const BOOL locked = LockBitmapBits(bitmap.id(), &bits, &test.rect);
    if (!test.ok) {
      EXPECT_FALSE(locked);
      EXPECT_TRUE(IsZero(bits)) << "a failed lock zeroes the record";
      EXPECT_FALSE(UnlockBitmapBits(bitmap.id(), 0)) << "a failed lock leaves no lock behind";
      continue;
    }
    ASSERT_TRUE(locked);
    EXPECT_EQ(bits.nWidth, test.rect.right - test.rect.left);
    EXPECT_EQ(bits.nHeight, test.rect.bottom - test.rect.top);
    EXPECT_EQ(bits.nStride, 4 * kWidth);
    // For the row "inside", {2, 3, 7, 6}, this is a block of 5 x 3 that starts 3 x 40 + 4 x 2 =
    // 128 bytes in.
    EXPECT_EQ(bits.pBits, whole.pBits + test.rect.top * whole.nStride + 4 * test.rect.left);
    EXPECT_TRUE(UnlockBitmapBits(bitmap.id(), 0)) << "every successful lock, empty too, counts";
    EXPECT_FALSE(UnlockBitmapBits(bitmap.id(), 0));
  }
}

TEST(PixolanLock, NullRecordFails) {
  ScopedBitmap bitmap(4, 4);
  ASSERT_NE(bitmap.id(), 0u);
  EXPECT_FALSE(LockBitmapBits(bitmap.id(), nullptr, nullptr));
  const RECT rect{0, 0, 1, 1};
  EXPECT_FALSE(LockBitmapBits(bitmap.id(), nullptr, &rect));
  EXPECT_FALSE(UnlockBitmapBits(bitmap.id(), 0));
}

TEST(PixolanLock, LocksNestAndUnlockingTooOftenDoesNothing) {
  ScopedBitmap bitmap(4, 4);
  ASSERT_NE(bitmap.id(), 0u);
  EXPECT_FALSE(UnlockBitmapBits(bitmap.id(), 0)) << "never locked";

  tagBitmapBits outer{}, inner{};
  const RECT rect{1, 1, 3, 3};
  ASSERT_TRUE(LockBitmapBits(bitmap.id(), &outer, nullptr));
  ASSERT_TRUE(LockBitmapBits(bitmap.id(), &inner, &rect));
  EXPECT_EQ(inner.pBits, outer.pBits + outer.nStride + 4);
  // Unlocking names only the bitmap, not which lock ends, so it works on a count: two locks allow
  // two unlocks, and the third fails.
  EXPECT_TRUE(UnlockBitmapBits(bitmap.id(), 0));
  EXPECT_TRUE(UnlockBitmapBits(bitmap.id(), 0));
  EXPECT_FALSE(UnlockBitmapBits(bitmap.id(), 0));
  EXPECT_FALSE(UnlockBitmapBits(bitmap.id(), 0));

  // Still usable after the surplus unlocks.
  ASSERT_TRUE(LockBitmapBits(bitmap.id(), &outer, nullptr));
  // If surplus unlocks took the count below zero, the new lock would not bring it up to one and
  // this would fail.
  EXPECT_TRUE(UnlockBitmapBits(bitmap.id(), 0));
}

TEST(PixolanLock, DeletingALockedBitmapFreesIt) {
  BitmapId id = CreateSystemBitmap(4, 4);
  ASSERT_NE(id, 0u);
  tagBitmapBits bits{};
  ASSERT_TRUE(LockBitmapBits(id, &bits, nullptr));
  // Deletion does not wait for the unlock. bits.pBits must not be used from here on, and the lock
  // count goes with the id.
  EXPECT_TRUE(DeleteBitmap(id));
  EXPECT_EQ(GetBitmapHandle(id), nullptr);
  EXPECT_FALSE(UnlockBitmapBits(id, 0));
}

TEST(PixolanUnknownId, EveryOperationRefusesIt) {
  ScopedBitmap live(3, 3);
  ASSERT_NE(live.id(), 0u);
  BitmapId deleted = CreateSystemBitmap(3, 3);
  ASSERT_NE(deleted, 0u);
  ASSERT_TRUE(DeleteBitmap(deleted));

  static const RECT kRect{0, 0, 1, 1};
  const struct {
    const char* name;
    BitmapId id;
  } tests[] = {
      {"zero", 0},
      {"deleted", deleted},
      {"never issued", live.id() + 100000},
      {"all ones", 0xFFFFFFFFu},
  };
  for (const auto& test : tests) {
    SCOPED_TRACE(test.name);
    EXPECT_FALSE(DeleteBitmap(test.id));
    EXPECT_EQ(GetBitmapHandle(test.id), nullptr);
    tagBitmapBits bits = DirtyRecord();
    EXPECT_FALSE(LockBitmapBits(test.id, &bits, nullptr));
    EXPECT_TRUE(IsZero(bits));
    bits = DirtyRecord();
    EXPECT_FALSE(LockBitmapBits(test.id, &bits, &kRect));
    EXPECT_TRUE(IsZero(bits));
    EXPECT_FALSE(UnlockBitmapBits(test.id, 0));
  }

  // None of that touched the live bitmap.
  EXPECT_NE(GetBitmapHandle(live.id()), nullptr);
  tagBitmapBits bits{};
  EXPECT_TRUE(LockBitmapBits(live.id(), &bits, nullptr));
  EXPECT_TRUE(UnlockBitmapBits(live.id(), 0));
}
