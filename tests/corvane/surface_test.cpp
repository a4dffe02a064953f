// The shared surface end to end in one process: the service's writer copying from a bitmap,
// the client SDK's reader presenting buffers. Whatever the order of repaints and reads, a
// presented buffer must equal the bitmap as it was after one repaint, entirely.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "corvane/surface_writer.h"
#include "surface_bitmap.h"
#include "platform/pixolan.h"
#include "surface_reader.h"

namespace corvane {
namespace {

using flashclient::detail::SurfaceReader;

constexpr int kWidth = 64;
constexpr int kHeight = 48;


// One step: paint `rect` with a new value (unless `paint` is false), report the repaint to
// the writer, and have the reader present it when `present` is set. A reader that does not
// present at once sees the report later, in order, as a slow client would.
struct Step {
  bool paint;
  RECT rect;
  bool present;
};

struct Report {
  SurfaceWriter::Painted painted;
};

TEST(SharedSurface, PresentedBuffersAreWholeRepaints) {
  const RECT all{0, 0, kWidth, kHeight};
  const struct {
    const char* row;
    std::vector<Step> steps;
  } rows[] = {
      {"every repaint presented",
       {{true, all, true},
        {true, {0, 0, 10, 10}, true},
        {true, {50, 30, 64, 48}, true},
        {true, {5, 5, 6, 6}, true}}},
      {"small corners, reader late by two",
       {{true, all, true},
        {true, {0, 0, 8, 8}, false},
        {true, {56, 40, 64, 48}, false},
        {true, {0, 40, 8, 48}, true},
        {true, {56, 0, 64, 8}, true}}},
      {"reader behind by many",
       {{true, {0, 0, 4, 4}, false},
        {true, {4, 4, 8, 8}, false},
        {true, {8, 8, 12, 12}, false},
        {true, {12, 12, 16, 16}, false},
        {true, {16, 16, 20, 20}, false},
        {true, {20, 20, 24, 24}, true},
        {true, {0, 0, 2, 2}, true}}},
      {"alternating rectangles, each buffer stale in another place",
       {{true, {0, 0, 32, 48}, true},
        {true, {32, 0, 64, 48}, true},
        {true, {0, 0, 32, 24}, true},
        {true, {32, 24, 64, 48}, true},
        {true, {10, 10, 50, 40}, true},
        {true, {0, 0, 1, 1}, true},
        {true, {63, 47, 64, 48}, true}}},
      {"repaints that cover what a buffer lacks in part, whole, inside or not at all",
       {{true, all, true},
        {true, {10, 10, 50, 40}, true},
        {true, {20, 5, 60, 30}, true},
        {true, {30, 20, 34, 24}, true},
        {true, {0, 0, 64, 48}, true},
        {true, {5, 30, 15, 45}, true},
        {true, {40, 2, 63, 10}, true},
        {true, {0, 20, 64, 21}, true},
        {true, {6, 31, 14, 44}, true}}},
      {"rectangles beyond the surface are clamped",
       {{true, {-10, -10, 5, 5}, true}, {true, {60, 44, 100, 100}, true}}},
      {"an empty repaint", {{true, all, true}, {false, {10, 10, 10, 20}, true}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.row);
    Bitmap bitmap(kWidth, kHeight);
    ASSERT_NE(bitmap.id(), 0u);
    bitmap.Fill(all, 0x11111111);
    SurfaceWriter writer;
    SurfaceWriter::Shared shared;
    const common::Status resized = writer.Resize(kWidth, kHeight, GetCurrentProcess(), shared);
    ASSERT_TRUE(resized.ok()) << resized.message;
    ASSERT_NE(shared.clientHandle, 0u);
    SurfaceReader reader;
    const common::Status mapped =
        reader.Resize(kWidth, kHeight, shared.clientHandle, shared.sectionBytes, shared.generation);
    ASSERT_TRUE(mapped.ok()) << mapped.message;

    // The bitmap after each published frame, by pixel frame number.
    std::vector<std::vector<std::uint8_t>> published{{}};
    std::vector<Report> unread;
    std::vector<std::uint8_t> shown(kWidth * kHeight * 4, 0);
    std::uint32_t value = 0x20000000;
    std::uint32_t lastShown = 0;
    for (std::size_t i = 0; i < row.steps.size(); ++i) {
      const Step& step = row.steps[i];
      if (step.paint) bitmap.Fill(step.rect, value += 0x01010101);
      const SurfaceWriter::Painted painted = writer.Paint(bitmap.id(), step.rect);
      ASSERT_EQ(painted.frameNumber, published.size()) << "step " << i;
      published.push_back(bitmap.Snapshot());
      unread.push_back({painted});
      if (!step.present) continue;
      for (const Report& report : unread) {
        const auto& p = report.painted;
        const flashclient::FrameView frame =
            reader.Present(p.generation, p.paintNumber, p.frameNumber,
                           {p.rect.left, p.rect.top, p.rect.right, p.rect.bottom});
        ASSERT_TRUE(frame.pixels) << "step " << i;
        ASSERT_GE(frame.frameNumber, p.frameNumber) << "step " << i;
        ASSERT_LT(frame.frameNumber, published.size()) << "step " << i;
        const std::vector<std::uint8_t>& expected = published[frame.frameNumber];
        EXPECT_EQ(std::memcmp(frame.pixels, expected.data(), expected.size()), 0)
            << "step " << i << ": presented frame " << frame.frameNumber
            << " is not that repaint's bitmap";
        // Outside the dirty rectangle nothing changed since the frame shown before.
        if (frame.frameNumber != lastShown) {
          for (int y = 0; y < kHeight; ++y) {
            for (int x = 0; x < kWidth; ++x) {
              const bool inside = x >= frame.dirty.left && x < frame.dirty.right &&
                                  y >= frame.dirty.top && y < frame.dirty.bottom;
              if (inside) continue;
              const std::size_t at = (y * kWidth + x) * 4;
              ASSERT_EQ(std::memcmp(frame.pixels + at, shown.data() + at, 4), 0)
                  << "step " << i << ": pixel " << x << "," << y << " changed outside the dirty "
                  << "rectangle";
            }
          }
          std::memcpy(shown.data(), frame.pixels, shown.size());
          lastShown = frame.frameNumber;
        }
      }
      unread.clear();
    }
  }
}

// A surface large enough that its whole copies stream past the cache, while the bands around a
// smaller repaint are copied with ordinary stores: every presented buffer is still the bitmap.
TEST(SharedSurface, LargeSurfacesPresentWholeRepaints) {
  constexpr int kLargeWidth = 1024, kLargeHeight = 600;
  const RECT steps[] = {
      {0, 0, kLargeWidth, kLargeHeight}, {100, 50, 900, 550}, {3, 7, 1021, 599},
      {0, 0, kLargeWidth, kLargeHeight}, {500, 0, 501, 600},  {0, 0, kLargeWidth, kLargeHeight},
  };
  Bitmap bitmap(kLargeWidth, kLargeHeight);
  ASSERT_NE(bitmap.id(), 0u);
  SurfaceWriter writer;
  SurfaceWriter::Shared shared;
  ASSERT_TRUE(writer.Resize(kLargeWidth, kLargeHeight, GetCurrentProcess(), shared).ok());
  SurfaceReader reader;
  ASSERT_TRUE(reader
                  .Resize(kLargeWidth, kLargeHeight, shared.clientHandle, shared.sectionBytes,
                          shared.generation)
                  .ok());
  std::uint32_t value = 0x01020304;
  for (std::size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); ++i) {
    bitmap.Fill(steps[i], value += 0x01010101);
    const auto painted = writer.Paint(bitmap.id(), steps[i]);
    const std::vector<std::uint8_t> expected = bitmap.Snapshot();
    const auto& r = painted.rect;
    const auto frame = reader.Present(painted.generation, painted.paintNumber, painted.frameNumber,
                                      {r.left, r.top, r.right, r.bottom});
    ASSERT_TRUE(frame.pixels) << "step " << i;
    ASSERT_EQ(frame.frameNumber, painted.frameNumber) << "step " << i;
    EXPECT_EQ(std::memcmp(frame.pixels, expected.data(), expected.size()), 0)
        << "step " << i << ": the presented buffer is not the bitmap";
  }
}

TEST(SharedSurface, ResizeKeepsOrReplacesTheSection) {
  SurfaceWriter writer;
  SurfaceWriter::Shared first, same, other;
  const common::Status made = writer.Resize(kWidth, kHeight, GetCurrentProcess(), first);
  ASSERT_TRUE(made.ok()) << made.message;
  ASSERT_NE(first.clientHandle, 0u);
  CloseHandle(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(first.clientHandle)));
  EXPECT_TRUE(writer.Resize(kWidth, kHeight, GetCurrentProcess(), same).ok());
  EXPECT_EQ(same.clientHandle, 0u) << "the same size keeps the client's mapping";
  EXPECT_EQ(same.generation, first.generation);
  EXPECT_TRUE(writer.Resize(kWidth * 2, kHeight, GetCurrentProcess(), other).ok());
  EXPECT_NE(other.clientHandle, 0u);
  EXPECT_NE(other.generation, first.generation);
  CloseHandle(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(other.clientHandle)));

  const struct {
    const char* row;
    int width, height;
    bool error;
  } refused[] = {
      {"zero width", 0, 10, false},
      {"negative height", 10, -1, false},
      {"too wide", 16385, 1, true},
      {"too large to map", 16384, 16384, true},
  };
  for (const auto& row : refused) {
    SurfaceWriter::Shared shared;
    const common::Status why = writer.Resize(row.width, row.height, GetCurrentProcess(), shared);
    EXPECT_EQ(shared.clientHandle, 0u) << row.row;
    EXPECT_EQ(!why.ok(), row.error) << row.row << ": " << why.message;
    EXPECT_EQ(!why.message.empty(), row.error) << row.row << ": a failure says why";
    // Repaints without a section are still counted and reported, without pixels.
    const auto painted = writer.Paint(0, RECT{0, 0, 1, 1});
    EXPECT_EQ(painted.frameNumber, 0u) << row.row;
  }
}

TEST(SharedSurface, ABitmapOfAnotherSizePublishesNothing) {
  Bitmap small(kWidth / 2, kHeight / 2);
  SurfaceWriter writer;
  SurfaceWriter::Shared shared;
  ASSERT_TRUE(writer.Resize(kWidth, kHeight, GetCurrentProcess(), shared).ok());
  SurfaceReader reader;
  ASSERT_TRUE(
      reader.Resize(kWidth, kHeight, shared.clientHandle, shared.sectionBytes, shared.generation)
          .ok());
  const auto painted = writer.Paint(small.id(), RECT{0, 0, kWidth, kHeight});
  EXPECT_EQ(painted.frameNumber, 0u);
  EXPECT_EQ(painted.paintNumber, 1u);
  const auto frame = reader.Present(painted.generation, painted.paintNumber, 0, {0, 0, 1, 1});
  // The reader keeps its zeroed start buffer: no half-copied frame.
  EXPECT_EQ(frame.frameNumber, 0u);
}

// The service completes its next buffer from the one it published last, which the client
// may hold: a client that wrote into a picture it was shown would have its writes copied into
// later frames. The SDK therefore shows the pixels read-only, while the header's exchange
// word stays writable for the swap.
TEST(SharedSurface, TheReaderSeesThePixelsReadOnly) {
  Bitmap bitmap(kWidth, kHeight);
  bitmap.Fill(RECT{0, 0, kWidth, kHeight}, 0x80402010);
  SurfaceWriter writer;
  SurfaceWriter::Shared shared;
  ASSERT_TRUE(writer.Resize(kWidth, kHeight, GetCurrentProcess(), shared).ok());
  SurfaceReader reader;
  ASSERT_TRUE(
      reader.Resize(kWidth, kHeight, shared.clientHandle, shared.sectionBytes, shared.generation)
          .ok());
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE("frame " + std::to_string(i + 1));
    const auto painted = writer.Paint(bitmap.id(), RECT{0, 0, kWidth, kHeight});
    const auto& r = painted.rect;
    const auto frame = reader.Present(painted.generation, painted.paintNumber, painted.frameNumber,
                                      {r.left, r.top, r.right, r.bottom});
    ASSERT_TRUE(frame.pixels);
    ASSERT_EQ(frame.frameNumber, painted.frameNumber);
    // Every page of the presented buffer, first to last.
    const std::size_t bytes = frame.stride * frame.height;
    for (std::size_t at = 0; at < bytes; at += 4096) {
      MEMORY_BASIC_INFORMATION info{};
      ASSERT_EQ(VirtualQuery(frame.pixels + at, &info, sizeof info), sizeof info);
      ASSERT_EQ(info.Protect, static_cast<DWORD>(PAGE_READONLY)) << "byte " << at;
    }
  }
}

// A section that does not match what the service announced is refused by the reader.
TEST(SharedSurface, ReaderRefusesAMismatchedSection) {
  SurfaceWriter writer;
  const struct {
    const char* row;
    int width, height;  // as the reader is told
    bool bytesShort;
  } rows[] = {
      {"other width", kWidth + 1, kHeight, false},
      {"other height", kWidth, kHeight - 1, false},
      {"too few bytes", kWidth, kHeight, true},
  };
  for (const auto& row : rows) {
    // A fresh section per row: the reader owns (and closes) each handle it is given.
    SurfaceWriter::Shared shared;
    ASSERT_TRUE(writer.Resize(1, 1, GetCurrentProcess(), shared).ok()) << row.row;
    CloseHandle(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(shared.clientHandle)));
    ASSERT_TRUE(writer.Resize(kWidth, kHeight, GetCurrentProcess(), shared).ok()) << row.row;
    ASSERT_NE(shared.clientHandle, 0u) << row.row;
    SurfaceReader reader;
    const common::Status mapped = reader.Resize(
        row.width, row.height, shared.clientHandle,
        row.bytesShort ? shared.sectionBytes / 2 : shared.sectionBytes, shared.generation);
    EXPECT_FALSE(mapped.ok()) << row.row;
    EXPECT_FALSE(mapped.message.empty()) << row.row;
    const auto frame = reader.Present(shared.generation, 1, 1, {0, 0, 1, 1});
    EXPECT_EQ(frame.pixels, nullptr) << row.row;
  }
}

}  // namespace
}  // namespace corvane
