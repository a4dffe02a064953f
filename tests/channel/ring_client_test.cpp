// Views opened to keep every repaint, across processes, played by a raw client on one
// connection: one view whose client never gives a buffer back, one that takes and gives back
// each repaint as the protocol says.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "channel_support.h"

namespace channel_test {
namespace {

constexpr std::uint32_t kCmdCreate = 0x10008, kCmdSetMovie = 0x10009, kCmdGotoLabel = 0x1000E;
constexpr std::uint32_t kMarker = 0x7F7F01;
constexpr int kWidth = 64, kHeight = 48;
constexpr int kSteps = 40;

std::string SteppedMovie() {
  std::ostringstream m;
  m << "flashmovie 1\nstage 64 48\nfps 30\nbackground #203040\nframes " << kSteps
    << "\nautoplay no\nloop no\nrect mover 0 10 8 8 #FF8000 255\nmove mover " << kSteps - 1
    << " 56 30\n";
  for (int f = 0; f < kSteps; ++f) m << "label f" << f << " " << f << "\n";
  return m.str();
}

// One view's ring as the raw client sees it, through the header page it maps writable.
struct RingView {
  common::UniqueHandle section;
  common::UniqueMappedView view;
  bool givesBack = true;
  std::uint32_t taken = 0;
  int reports = 0, own = 0, notOwn = 0;
  std::uint32_t lastFrame = 0;
  bool settled = false;

  protocol::SurfaceHeader* header() const { return static_cast<protocol::SurfaceHeader*>(view.get()); }
  bool Map(const protocol::Frame& resized) {
    protocol::Reader reader(resized.payload);
    std::int32_t w = 0, h = 0;
    std::uint32_t handle = 0, bytes = 0, generation = 0;
    if (!reader.ReadInt32(w) || !reader.ReadInt32(h) || !reader.ReadUInt32(handle) ||
        !reader.ReadUInt32(bytes) || !reader.ReadUInt32(generation) || handle == 0)
      return false;
    section.reset(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(handle)));
    view.reset(MapViewOfFile(section.get(), FILE_MAP_WRITE, 0, 0, protocol::kSurfaceHeaderBytes));
    return view.valid() && header()->mode == static_cast<std::uint32_t>(protocol::SurfaceMode::kRing);
  }
  std::uint32_t Published() const {
    return static_cast<std::uint32_t>(
        InterlockedCompareExchange(reinterpret_cast<volatile LONG*>(&header()->published), 0, 0));
  }
  // A report: the frame it names is the next one in the ring, taken and (once the next one is
  // taken) given back.
  void Report(const protocol::Frame& painted) {
    protocol::Reader reader(painted.payload);
    std::uint32_t generation = 0, paint = 0, frame = 0;
    reader.ReadUInt32(generation);
    reader.ReadUInt32(paint);
    reader.ReadUInt32(frame);
    ++reports;
    lastFrame = frame;
    if (!givesBack || !view) return;
    const std::uint32_t count = header()->bufferCount;
    if (taken != Published() && header()->frame[header()->queue[taken % count]] == frame) {
      ++own;
      ++taken;
      InterlockedExchange(reinterpret_cast<volatile LONG*>(&header()->released),
                          static_cast<LONG>(taken - 1));
    } else {
      ++notOwn;
    }
  }
};

// Reads until both views have answered the marker, handing each view what is its own.
bool Settle(RawClient& client, std::map<std::uint32_t, RingView>& views) {
  for (auto& [id, v] : views) {
    v.settled = false;
    if (!client.Send(protocol::FrameKind::kMessage, id, MessagePayload(kMarker))) return false;
  }
  protocol::Frame frame;
  auto all = [&] {
    for (auto& [id, v] : views)
      if (!v.settled) return false;
    return true;
  };
  while (!all()) {
    if (client.Next(frame) != RawClient::Read::kFrame) return false;
    auto it = views.find(frame.viewId);
    if (it == views.end()) continue;
    RingView& v = it->second;
    if (frame.kind == protocol::FrameKind::kSurfaceResized) {
      EXPECT_TRUE(v.Map(frame)) << "view " << frame.viewId << ": no ring to map";
    } else if (frame.kind == protocol::FrameKind::kFramePainted) {
      v.Report(frame);
    } else if (frame.kind == protocol::FrameKind::kNotHandled) {
      v.settled = true;
    }
  }
  return true;
}

bool Step(RawClient& client, std::uint32_t view, int step) {
  return client.Send(protocol::FrameKind::kMessage, view,
                     MessagePayload(kCmdGotoLabel, [&](protocol::Writer& w) {
                       w.WriteString(u"/");
                       const std::u16string label = u"f" + [&] {
                         std::u16string digits;
                         for (char c : std::to_string(step)) digits += static_cast<char16_t>(c);
                         return digits;
                       }();
                       w.WriteString(label);
                     }));
}

// The view whose client never gives a buffer back fills its ring and then only skips: its
// reports go on, numbered on, and the service goes on serving. The other view on the same
// connection takes every repaint of its own. Once the first client gives its buffers back,
// its ring turns again.
TEST(RingAcrossProcesses, AClientThatGivesNothingBackOnlySkipsItsOwnRepaints) {
  const TempMovie movie(SteppedMovie());
  RawClient client;
  ASSERT_TRUE(client.Start());
  std::map<std::uint32_t, RingView> views;
  views[1].givesBack = false;
  views[2];
  for (const std::uint32_t id : {1u, 2u}) {
    protocol::Writer open;
    open.WriteString(u"Vorlane");
    open.WriteInt32(2);
    open.WriteUInt32(protocol::kOpenKeepEveryRepaint);
    ASSERT_TRUE(client.Send(protocol::FrameKind::kOpenView, id, open.Take()));
    ASSERT_TRUE(client.Send(protocol::FrameKind::kMessage, id,
                            MessagePayload(kCmdCreate, [](protocol::Writer& w) {
                              w.WriteSize({kWidth, kHeight});
                              w.WriteInt32(1);
                            })));
    ASSERT_TRUE(client.Send(protocol::FrameKind::kMessage, id,
                            MessagePayload(kCmdSetMovie, [&](protocol::Writer& w) {
                              w.WriteString(movie.path().data(), movie.path().size());
                            })));
  }
  ASSERT_TRUE(Settle(client, views));
  ASSERT_TRUE(views[1].view && views[2].view);
  const std::uint32_t buffers = views[1].header()->bufferCount;
  ASSERT_EQ(buffers, protocol::RingBufferCount(kWidth, kHeight));

  for (int step = 1; step < kSteps; ++step) {
    for (const std::uint32_t id : {1u, 2u}) {
      ASSERT_TRUE(Step(client, id, step));
    }
    // Now and then the client reads: what the service sent meanwhile waits in the pipe.
    if (step % 8 == 0) {
      ASSERT_TRUE(Settle(client, views));
    }
  }
  ASSERT_TRUE(Settle(client, views));
  EXPECT_FALSE(client.WaitExit(0ms)) << "the service ended";

  RingView& stalled = views[1];
  RingView& taking = views[2];
  // Every repaint was reported to both, with pixels.
  EXPECT_GE(stalled.reports, kSteps);
  EXPECT_EQ(stalled.lastFrame, static_cast<std::uint32_t>(stalled.reports));
  // The stalled view's ring filled, once: all but the writer's own buffer are the client's.
  EXPECT_EQ(stalled.Published(), buffers - 1);
  // The other one had each repaint's own buffer.
  EXPECT_EQ(taking.notOwn, 0);
  EXPECT_EQ(taking.own, taking.reports);
  EXPECT_EQ(taking.Published(), static_cast<std::uint32_t>(taking.reports));

  // The stalled client gives back all but the newest; its repaints are published again.
  InterlockedExchange(reinterpret_cast<volatile LONG*>(&stalled.header()->released),
                      static_cast<LONG>(buffers - 2));
  ASSERT_TRUE(Step(client, 1, 1));
  ASSERT_TRUE(Step(client, 1, 2));
  ASSERT_TRUE(Settle(client, views));
  EXPECT_EQ(stalled.Published(), buffers + 1);
}

}  // namespace
}  // namespace channel_test
