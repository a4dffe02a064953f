// The ring of a view opened to keep every repaint, end to end in one process: the service's
// writer against the client SDK's reader. Every repaint the ring has room for is presented
// with its own pixels, in order; what it has no room for is skipped and counted, and the
// picture is whole again on the next frame; nothing a client writes into the section takes
// the writer out of its buffers.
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
using protocol::SurfaceMode;

constexpr int kWidth = 64;
constexpr int kHeight = 48;
constexpr RECT kAll{0, 0, kWidth, kHeight};


// One view's surface as a ring: the writer, the reader, the bitmap they share, and every
// picture the writer was asked to publish, by pixel frame number. Reports wait in `unread`
// until the reader presents them, as they wait in the pipe for a client that polls late.
struct RingView {
  explicit RingView(int width = kWidth, int height = kHeight)
      : bitmap(width, height), writer(SurfaceMode::kRing), width(width), height(height) {
    reader.SetMode(SurfaceMode::kRing);
  }

  // A new section (or the same one for the same size), for the writer and then the reader.
  void Resize(int w, int h, bool newBitmap) {
    if (newBitmap) {
      bitmapOwned = std::make_unique<Bitmap>(w, h);
      current = bitmapOwned.get();
    }
    width = w;
    height = h;
    SurfaceWriter::Shared shared;
    const common::Status resized = writer.Resize(w, h, GetCurrentProcess(), shared);
    ASSERT_TRUE(resized.ok()) << resized.message;
    if (shared.clientHandle) {
      // The test's own writable view of the header: what a hostile client could write.
      HANDLE own = nullptr;
      ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(),
                                  reinterpret_cast<HANDLE>(
                                      static_cast<std::uintptr_t>(shared.clientHandle)),
                                  GetCurrentProcess(), &own, 0, FALSE, DUPLICATE_SAME_ACCESS));
      section.reset(own);
      headerView.reset(MapViewOfFile(own, FILE_MAP_WRITE, 0, 0, protocol::kSurfaceHeaderBytes));
      ASSERT_TRUE(headerView.valid());
      sectionBytes = shared.sectionBytes;
    }
    const common::Status mapped =
        reader.Resize(w, h, shared.clientHandle, shared.sectionBytes, shared.generation);
    ASSERT_TRUE(mapped.ok()) << mapped.message;
    published.assign(1, {});
  }
  protocol::SurfaceHeader* header() const {
    return static_cast<protocol::SurfaceHeader*>(headerView.get());
  }
  Bitmap& bmp() { return current ? *current : bitmap; }

  // Paints `rect` with a new value and reports it.
  void Paint(const RECT& rect) {
    bmp().Fill(rect, value += 0x01010101);
    const SurfaceWriter::Painted painted = writer.Paint(bmp().id(), rect);
    ASSERT_EQ(painted.frameNumber, published.size());
    published.push_back(bmp().Snapshot());
    unread.push_back(painted);
  }

  // Presents every unread report in order; each frame must be its own repaint's picture, or
  // (its repaint skipped by a full ring) the picture presented before, unchanged.
  void PresentAll() {
    for (const SurfaceWriter::Painted& p : unread) {
      const flashclient::FrameView frame =
          reader.Present(p.generation, p.paintNumber, p.frameNumber,
                         {p.rect.left, p.rect.top, p.rect.right, p.rect.bottom});
      ASSERT_TRUE(frame.pixels) << "report " << p.frameNumber;
      skipped += frame.skipped;
      ASSERT_EQ(frame.skippedTotal, skipped);
      if (frame.frameNumber == p.frameNumber) {
        ++own;
      } else {
        ASSERT_LT(frame.frameNumber, p.frameNumber) << "pixels of a later repaint";
        ASSERT_EQ(frame.frameNumber, lastShown) << "report " << p.frameNumber;
      }
      ASSERT_GE(frame.frameNumber, lastShown) << "frames out of order";
      const std::vector<std::uint8_t>& expected = published[frame.frameNumber];
      ASSERT_EQ(std::memcmp(frame.pixels, expected.data(), expected.size()), 0)
          << "report " << p.frameNumber << ": presented frame " << frame.frameNumber
          << " is not that repaint's picture";
      lastShown = frame.frameNumber;
    }
    unread.clear();
  }

  Bitmap bitmap;
  std::unique_ptr<Bitmap> bitmapOwned;
  Bitmap* current = nullptr;
  SurfaceWriter writer;
  SurfaceReader reader;
  int width, height;
  common::UniqueHandle section;
  common::UniqueMappedView headerView;
  std::uint32_t sectionBytes = 0;
  std::vector<std::vector<std::uint8_t>> published;
  std::vector<SurfaceWriter::Painted> unread;
  std::uint32_t value = 0x20000000;
  std::uint32_t lastShown = 0;
  std::uint64_t skipped = 0;
  int own = 0;
};

// Rectangles that move over the surface, so that every buffer lacks another part of the
// picture when it comes round again.
RECT StepRect(int i) {
  const int x = (i * 13) % (kWidth - 8), y = (i * 7) % (kHeight - 8);
  return RECT{x, y, x + 4 + i % 5, y + 3 + i % 4};
}

TEST(SurfaceRing, TheRingHoldsSixteenBuffersOrWhatFitsIn256MiB) {
  const struct {
    int width, height;
    std::uint32_t buffers;
  } rows[] = {{64, 48, 16}, {1920, 1080, 16}, {3840, 2160, 8}, {4096, 4096, 4}, {6000, 6000, 3}};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.width) + "x" + std::to_string(row.height));
    EXPECT_EQ(protocol::RingBufferCount(row.width, row.height), row.buffers);
    const std::uint64_t bytes =
        protocol::SurfaceSectionBytes(row.width, row.height, SurfaceMode::kRing);
    EXPECT_EQ(bytes, protocol::kSurfaceHeaderBytes +
                         row.buffers * protocol::SurfaceBufferBytes(row.width, row.height));
    EXPECT_TRUE(bytes <= protocol::kSurfaceHeaderBytes + protocol::kRingMaxBytes ||
                row.buffers == protocol::kSurfaceBuffers);
  }
  // Exactly the sizes the triple buffer can share.
  EXPECT_EQ(protocol::SurfaceSectionBytes(16384, 16384, SurfaceMode::kRing), 0u);
  EXPECT_EQ(protocol::SurfaceSectionBytes(0, 10, SurfaceMode::kRing), 0u);
}

// How late the reader is, in a table: reports presented after `late` repaints each, and the
// repaints the ring had no room for. Of its buffers one is the writer's and one the reader's:
// kWaiting repaints wait while the reader holds a frame, one more before it has taken any.
constexpr int kBuffers = static_cast<int>(protocol::RingBufferCount(kWidth, kHeight));
constexpr int kWaiting = kBuffers - 2;

TEST(SurfaceRing, EveryRepaintIsPresentedInOrderWhileTheRingHasRoom) {
  const struct {
    const char* row;
    int first;  // repaints before the first present
    int late;   // then repaints per present
    int rounds;
    std::uint64_t skipped;
  } rows[] = {
      {"every repaint presented at once", 1, 1, 12, 0},
      {"all the ring holds before the reader takes any", kWaiting + 1, 1, 3, 0},
      {"as many behind as wait, round after round: every buffer comes back", 1, kWaiting, 10, 0},
      {"one more before the reader takes any: one skipped", kWaiting + 2, 1, 2, 1},
      {"four more behind than wait while the reader holds one", 1, kWaiting + 4, 1, 4},
      {"four more behind than wait, round after round", 1, kWaiting + 4, 4, 16},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.row);
    RingView view;
    view.bmp().Fill(kAll, 0x11111111);
    view.Resize(kWidth, kHeight, false);
    int step = 0;
    view.Paint(kAll);
    for (int i = 1; i < row.first; ++i) view.Paint(StepRect(++step));
    view.PresentAll();
    for (int round = 0; round < row.rounds; ++round) {
      for (int i = 0; i < row.late; ++i) view.Paint(StepRect(++step));
      view.PresentAll();
    }
    const int repaints = row.first + row.late * row.rounds;
    // After a skip the next frame that fits is whole again, and counts the skips before it:
    // one more repaint, presented at once.
    view.Paint(StepRect(++step));
    view.PresentAll();
    EXPECT_EQ(view.lastShown, static_cast<std::uint32_t>(repaints + 1));
    EXPECT_EQ(view.skipped, row.skipped);
    EXPECT_EQ(view.own + view.skipped, static_cast<std::uint64_t>(repaints + 1));
  }
}

// A client that gives nothing back (it stopped polling) has its repaints skipped once the
// ring is full; the writer goes on numbering them, and when the client takes its reports
// again the ring turns as before.
TEST(SurfaceRing, AStalledReaderGetsSkipsAndTheRingTurnsAgainAfter) {
  RingView view;
  view.Resize(kWidth, kHeight, false);
  view.Paint(kAll);
  view.PresentAll();
  for (int i = 1; i <= 100; ++i) view.Paint(StepRect(i));
  view.PresentAll();
  EXPECT_EQ(view.own, 1 + kWaiting);  // the first, and those the ring had room for
  const int before = view.own;
  for (int round = 0; round < 5; ++round) {
    for (int i = 0; i < kWaiting; ++i) view.Paint(StepRect(round * kWaiting + i));
    view.PresentAll();
  }
  EXPECT_EQ(view.own - before, 5 * kWaiting);
  EXPECT_EQ(view.skipped, static_cast<std::uint64_t>(100 - kWaiting));
}

// A resize to the same size keeps the section and the frames in the ring; a new size makes a
// new ring, after the reports of the old one, which are presented from the old section.
TEST(SurfaceRing, AResizeKeepsWhatTheRingHoldsOrStartsANewRing) {
  RingView view;
  view.Resize(kWidth, kHeight, false);
  view.Paint(kAll);
  for (int i = 1; i <= 4; ++i) view.Paint(StepRect(i));
  // The same size with unread frames: they stay; the next paint takes the whole bitmap.
  {
    SurfaceWriter::Shared same;
    ASSERT_TRUE(view.writer.Resize(kWidth, kHeight, GetCurrentProcess(), same).ok());
    EXPECT_EQ(same.clientHandle, 0u);
    ASSERT_TRUE(view.reader.Resize(kWidth, kHeight, 0, same.sectionBytes, same.generation).ok());
  }
  view.bmp().Fill(kAll, 0x33333333);
  for (int i = 5; i <= 6; ++i) view.Paint(StepRect(i));
  view.PresentAll();
  EXPECT_EQ(view.own, 7);
  EXPECT_EQ(view.skipped, 0u);

  // A new size with unread frames of the old one: they are presented first, as the pipe
  // brings their reports before the new size.
  for (int i = 7; i <= 9; ++i) view.Paint(StepRect(i));
  const std::vector<SurfaceWriter::Painted> oldReports = view.unread;
  const std::vector<std::vector<std::uint8_t>> oldPictures = view.published;
  SurfaceWriter::Shared other;
  ASSERT_TRUE(view.writer.Resize(kWidth * 2, kHeight, GetCurrentProcess(), other).ok());
  ASSERT_NE(other.clientHandle, 0u);
  view.PresentAll();  // the old section, still mapped by the reader
  EXPECT_EQ(view.own, 10);
  // The reader maps the new one; its ring starts empty.
  view.bitmapOwned = std::make_unique<Bitmap>(kWidth * 2, kHeight);
  view.current = view.bitmapOwned.get();
  ASSERT_TRUE(view.reader
                  .Resize(kWidth * 2, kHeight, other.clientHandle, other.sectionBytes,
                          other.generation)
                  .ok());
  view.published.assign(1, {});
  view.lastShown = 0;
  view.bmp().Fill(RECT{0, 0, kWidth * 2, kHeight}, 0x44444444);
  view.Paint(RECT{0, 0, kWidth * 2, kHeight});
  for (int i = 1; i <= 6; ++i) view.Paint(StepRect(i));
  view.PresentAll();
  EXPECT_EQ(view.own, 17);
  EXPECT_EQ(view.skipped, 0u);
}

// Whether `bytes` from `p` lie in one mapped view, committed.
bool InOneMappedView(const std::uint8_t* p, std::size_t bytes) {
  MEMORY_BASIC_INFORMATION first{}, last{};
  if (!VirtualQuery(p, &first, sizeof first) || !VirtualQuery(p + bytes - 1, &last, sizeof last))
    return false;
  return first.State == MEM_COMMIT && last.State == MEM_COMMIT && first.Type == MEM_MAPPED &&
         first.AllocationBase == last.AllocationBase;
}

// A hostile client writes whatever it likes into the header it can map writable: the writer
// reads only the count given back, checks it, and never leaves its buffers; it numbers every
// repaint on; another view beside it keeps every repaint. The reader, for its part, never
// presents pixels outside the section, whatever it finds in the words the writer owns.
TEST(SurfaceRing, GarbageInTheSharedWordsHarmsNeitherTheWriterNorOtherViews) {
  using Scribble = void (*)(protocol::SurfaceHeader& h, std::uint32_t noise);
  const struct {
    const char* row;
    Scribble scribble;
  } rows[] = {
      {"released past what was published", [](protocol::SurfaceHeader& h, std::uint32_t) {
         h.released = h.published + 5;
       }},
      {"released going back", [](protocol::SurfaceHeader& h, std::uint32_t) {
         h.released = h.published > 3 ? h.published - 9 : 0xFFFFFFF0u;
       }},
      {"released all ones", [](protocol::SurfaceHeader& h, std::uint32_t) { h.released = ~0u; }},
      {"queue indices out of range", [](protocol::SurfaceHeader& h, std::uint32_t noise) {
         for (auto& q : h.queue) q = noise;
       }},
      {"frame numbers and counts rewritten", [](protocol::SurfaceHeader& h, std::uint32_t noise) {
         for (auto& f : h.frame) f = noise;
         h.published = noise;
         h.bufferCount = noise;
         h.mode = noise;
         h.width = static_cast<std::int32_t>(noise);
       }},
      {"every word noise", [](protocol::SurfaceHeader& h, std::uint32_t noise) {
         auto* words = reinterpret_cast<std::uint32_t*>(&h);
         for (std::size_t i = 0; i < sizeof(protocol::SurfaceHeader) / 4; ++i)
           words[i] = noise * (2654435761u + static_cast<std::uint32_t>(i));
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.row);
    RingView hostile, other;
    hostile.Resize(kWidth, kHeight, false);
    other.Resize(kWidth, kHeight, false);
    std::uint32_t noise = 12345;
    for (int i = 0; i < 60; ++i) {
      noise = noise * 1103515245u + 12345u;
      row.scribble(*hostile.header(), noise);
      hostile.bmp().Fill(StepRect(i), noise);
      const SurfaceWriter::Painted painted = hostile.writer.Paint(hostile.bmp().id(), StepRect(i));
      ASSERT_EQ(painted.paintNumber, static_cast<std::uint32_t>(i + 1));
      ASSERT_EQ(painted.frameNumber, static_cast<std::uint32_t>(i + 1));
      const auto& r = painted.rect;
      const flashclient::FrameView frame =
          hostile.reader.Present(painted.generation, painted.paintNumber, painted.frameNumber,
                                 {r.left, r.top, r.right, r.bottom});
      if (frame.pixels) {
        EXPECT_TRUE(InOneMappedView(frame.pixels, protocol::SurfaceBufferBytes(kWidth, kHeight)))
            << "pixels outside the section";
      }
      if (i % 3 == 0) {
        other.Paint(StepRect(i + 1));
        other.PresentAll();
      }
    }
    EXPECT_EQ(other.skipped, 0u);
    EXPECT_EQ(other.own, 20);
  }
}

}  // namespace
}  // namespace corvane
