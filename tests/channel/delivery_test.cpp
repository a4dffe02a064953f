// What the client receives, compared with what it should see: the whole current picture
// after every frame, the frames it never saw counted, no frames for a surface that cannot be
// shared, and a frame that never completes ending the connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "channel_support.h"

namespace channel_test {
namespace {

using flashclient::Service;
using flashclient::View;

// One shape that never moves and one that crosses the stage, a label per frame so that the
// test steps through the frames itself: every step repaints only where the mover was and is.
constexpr int kSteps = 36;
std::string SteppedMovie() {
  std::ostringstream m;
  m << "flashmovie 1\nstage 200 100\nfps 30\nbackground #203040\nframes " << kSteps
    << "\nautoplay no\nloop no\n"
    << "rect still 130 20 50 40 #FFFFFF 200\n"
    << "ellipse mover 0 55 24 24 #FF8000 160\n"
    << "move mover " << kSteps - 1 << " 176 60\n"
    << "text value 10 5 60 20 #80FF80 255 12 \"$v\"\n";
  for (int f = 0; f < kSteps; ++f) m << "label f" << f << " " << f << "\n";
  return m.str();
}

// A view and what it has shown: the pixels of its latest frame (a copy), its reports.
struct Watched {
  Recorder recorder;
  std::unique_ptr<View> view;
  std::uint32_t lastFrameNumber = 0;
  std::uint64_t skippedTotal = 0;
  std::set<std::uint32_t> presented;  // distinct pixel frame numbers presented

  flashclient::ViewCallbacks Callbacks() {
    flashclient::ViewCallbacks on = recorder.Callbacks();
    auto frame = on.onFrame;
    on.onFrame = [this, frame](const flashclient::FrameView& f) {
      frame(f);
      if (!f.pixels) return;
      lastFrameNumber = f.frameNumber;
      skippedTotal = f.skippedTotal;
      presented.insert(f.frameNumber);
    };
    return on;
  }
};

class Delivery : public ::testing::Test {
 protected:
  void SetUp() override {
    flashclient::Error error;
    service = Made(Service::Start({}, {}), error);
    ASSERT_TRUE(service) << Narrow(error.message);
  }

  void Open(Watched& w) {
    flashclient::Error error;
    w.view = Made(service->OpenView(w.Callbacks(), {}), error);
    ASSERT_TRUE(w.view) << Narrow(error.message);
  }

  // Everything a view's earlier commands caused has arrived once the answer to an id the
  // host does not handle is back: the service answers in order, and repaints happen inside
  // the command that causes them.
  bool Settle(Watched& w) {
    const std::size_t before = w.recorder.notHandled.size();
    if (w.view->SendRaw(kMarker, {})) return false;
    return service->PollUntil([&] { return w.recorder.notHandled.size() > before; }, 20s);
  }

  static constexpr std::uint32_t kMarker = 0x7F7F01;
  std::unique_ptr<Service> service;
};

// The first pixel where two pictures differ, as text; empty when they are the same.
std::string FirstDifference(const Bytes& got, const Bytes& want, int width) {
  if (got.size() != want.size())
    return "sizes differ: " + std::to_string(got.size()) + " vs " + std::to_string(want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (got[i] == want[i]) continue;
    const std::size_t pixel = i / 4;
    std::size_t count = 0;
    for (std::size_t j = 0; j < got.size(); j += 4)
      count += !std::equal(got.begin() + j, got.begin() + j + 4, want.begin() + j);
    return std::to_string(count) + " pixels differ, the first at (" +
           std::to_string(pixel % width) + "," + std::to_string(pixel / width) + "): channel " +
           std::to_string(i % 4) + " is " + std::to_string(got[i]) + " instead of " +
           std::to_string(want[i]);
  }
  return {};
}

// View A only ever gets the control's partial repaints; view B plays the same movie at the
// same size and mode and, after each step, repaints whole: its picture is the reference.
// Halfway the transparency switches, and later the surface is resized.
TEST_F(Delivery, EveryFrameHoldsTheWholePicture) {
  const TempMovie movie(SteppedMovie());
  for (const bool transparent : {true, false}) {
    SCOPED_TRACE(transparent ? "starting transparent" : "starting opaque");
    Watched a, b;
    Open(a);
    Open(b);
    ASSERT_TRUE(a.view && b.view);
    bool mode = transparent;
    int width = 200, height = 100;
    for (Watched* w : {&a, &b}) {
      ASSERT_FALSE(w->view->Create(width, height, mode));
      ASSERT_FALSE(w->view->SetMovie(movie.path()));
      ASSERT_FALSE(w->view->SetVariable(L"v", L"start"));
      ASSERT_TRUE(Settle(*w));
    }
    int partial = 0;
    for (int step = 1; step < kSteps; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      if (step == 12) {
        mode = !mode;
        for (Watched* w : {&a, &b}) ASSERT_FALSE(w->view->SetTransparent(mode));
      }
      if (step == 24) {
        width = 240;
        height = 130;
        for (Watched* w : {&a, &b}) ASSERT_FALSE(w->view->Resize(width, height));
      }
      const std::wstring label = L"f" + std::to_wstring(step);
      for (Watched* w : {&a, &b}) {
        ASSERT_FALSE(w->view->GotoLabel(L"/", label));
        // A text change repaints a second, separate place now and then.
        if (step % 5 == 0) {
          ASSERT_FALSE(w->view->SetVariable(L"v", std::to_wstring(step)));
        }
        ASSERT_TRUE(Settle(*w));
      }
      ASSERT_FALSE(b.view->SetRenderEnabled(true));
      ASSERT_TRUE(Settle(b));
      ASSERT_EQ(b.recorder.lastFrame.painted, (flashclient::Rect{0, 0, width, height}));
      const flashclient::Rect& painted = a.recorder.lastFrame.painted;
      if (painted.right - painted.left < width || painted.bottom - painted.top < height) ++partial;
      const std::string difference =
          FirstDifference(a.recorder.lastPixels, b.recorder.lastPixels, width);
      ASSERT_TRUE(difference.empty()) << difference;
    }
    // The comparison means something only if most frames were partial and the still shape
    // is there to lose.
    EXPECT_GE(partial, kSteps / 2);
    const auto still = b.recorder.Pixel(width * 155 / 200, height * 40 / 100);
    EXPECT_NE(still[3] | still[2], 0) << "the still shape is missing from the reference";
  }
}

// Repaints published while the client polled nothing are counted as skipped, exactly.
TEST_F(Delivery, FramesTheClientNeverSawAreCounted) {
  const TempMovie movie(SteppedMovie());
  Watched w;
  Open(w);
  ASSERT_TRUE(w.view);
  ASSERT_FALSE(w.view->Create(200, 100, true));
  ASSERT_FALSE(w.view->SetMovie(movie.path()));
  ASSERT_TRUE(Settle(w));
  // Every frame number presented so far, and every one skipped, adds up to the last one.
  EXPECT_EQ(w.presented.size() + w.skippedTotal, w.lastFrameNumber);

  // Five repaints, one per step, all published before the client takes one: it presents
  // only the newest and counts the four before it. The service is given time to paint them
  // all; a run where it had not (a loaded machine) is tried again.
  constexpr int kRepaints = 5;
  bool allPublishedFirst = false;
  for (int attempt = 0; attempt < 5 && !allPublishedFirst; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    const std::uint32_t frameBefore = w.lastFrameNumber;
    const std::uint64_t skippedBefore = w.skippedTotal;
    const int framesBefore = w.recorder.frames;
    const std::size_t presentedBefore = w.presented.size();
    for (int i = 1; i <= kRepaints; ++i) {
      const int step = (attempt * kRepaints + i) % kSteps;
      ASSERT_FALSE(w.view->GotoLabel(L"/", L"f" + std::to_wstring(step)));
    }
    Sleep(500 << attempt);
    ASSERT_TRUE(Settle(w));
    EXPECT_EQ(w.recorder.frames - framesBefore, kRepaints);  // every report came
    ASSERT_EQ(w.lastFrameNumber, frameBefore + kRepaints);
    EXPECT_EQ(w.presented.size() + w.skippedTotal, w.lastFrameNumber);
    allPublishedFirst = w.presented.size() == presentedBefore + 1;
    if (allPublishedFirst) {
      EXPECT_EQ(w.skippedTotal - skippedBefore, std::uint64_t{kRepaints - 1});
    }
  }
  EXPECT_TRUE(allPublishedFirst) << "the service never painted five steps within the waits";
}

// A size the channel cannot share: its error once, then no frames and no frame-ready
// notifications until a size that fits, whose frames carry pixels again.
TEST_F(Delivery, AnUnshareableSizeSendsNoFramesUntilOneFits) {
  Watched w;
  Open(w);
  ASSERT_TRUE(w.view);
  ASSERT_FALSE(w.view->Create(120, 80, true));
  ASSERT_FALSE(w.view->SetMovie(Sample(L"bounce.movie")));
  ASSERT_TRUE(service->PollUntil([&] { return w.recorder.frames >= 2; }, 20s));

  const struct {
    int width, height;
  } tooLarge[] = {{1, 100000}, {65536, 65536}, {100000, 1}, {16385, 16}};
  for (const auto& size : tooLarge) {
    const std::string name = std::to_string(size.width) + "x" + std::to_string(size.height);
    SCOPED_TRACE(name);
    const std::size_t errors = w.recorder.errors.size();
    ASSERT_FALSE(w.view->Resize(size.width, size.height));
    ASSERT_TRUE(Settle(w));
    const int frames = w.recorder.frames, ready = w.recorder.frameReady;
    // The movie plays on in the service; several of its ticks pass.
    const ULONGLONG until = GetTickCount64() + 400;
    while (GetTickCount64() < until) service->Poll(50ms);
    ASSERT_TRUE(Settle(w));
    EXPECT_EQ(w.recorder.frames, frames);
    EXPECT_EQ(w.recorder.frameReady, ready);
    ASSERT_EQ(w.recorder.errors.size(), errors + 1);
    EXPECT_EQ(w.recorder.errors.back().first, flashclient::ServiceError::kSurface);
  }

  const int frames = w.recorder.frames;
  ASSERT_FALSE(w.view->Resize(150, 90));
  ASSERT_TRUE(service->PollUntil([&] { return w.recorder.frames >= frames + 2; }, 20s));
  EXPECT_EQ(w.recorder.lastPixels.size(), std::size_t{150} * 90 * 4);
  EXPECT_EQ(w.recorder.surfaceWidth, 150);
}

// A frame whose header or payload never completes ends the connection after a while, with
// the reason, instead of swallowing every later byte.
TEST(IncompleteFrame, EndsTheConnectionWithTheReason) {
  const struct {
    const char* name;
    std::size_t bytes;  // of a message frame with a 64-byte payload
  } cases[] = {
      {"half a header", 6},
      {"a header and part of the payload", protocol::kFrameHeaderSize + 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client;
    ASSERT_TRUE(client.Start());
    ASSERT_TRUE(client.OpenView(1));
    protocol::Frame frame;
    Bytes whole;
    ASSERT_TRUE(protocol::AppendFrame(whole, protocol::FrameKind::kMessage, 1, Bytes(64, 0)));
    ASSERT_TRUE(client.Write(Bytes(whole.begin(), whole.begin() + c.bytes)));
    ASSERT_TRUE(client.NextOf(protocol::FrameKind::kError, 0, frame, 30s));
    protocol::Reader reader(frame.payload);
    std::uint32_t code = 0;
    protocol::StringValue text;
    ASSERT_TRUE(reader.ReadUInt32(code));
    ASSERT_TRUE(reader.ReadString(text));
    EXPECT_EQ(code, static_cast<std::uint32_t>(protocol::ErrorCode::kBrokenFraming));
    std::wstring why(text.size(), L'\0');
    text.CopyTo(why.data());
    EXPECT_NE(why.find(L"incomplete"), std::wstring::npos) << Narrow(why);
    EXPECT_EQ(client.WaitExit(20s), std::optional<DWORD>(0));
  }
}

// A client that writes far more than the service can handle at once: the service reads no
// faster than it handles (its receive queue stays within its bound) and still carries out
// every frame before it ends.
TEST(Flood, TheReceiveQueueStaysBoundedAndEveryFrameIsHandled) {
  wchar_t dir[MAX_PATH];
  GetTempPathW(MAX_PATH, dir);
  const std::wstring stats =
      std::wstring(dir) + L"flood-stats-" + std::to_wstring(GetCurrentProcessId()) + L".txt";
  DeleteFileW(stats.c_str());
  ASSERT_TRUE(SetEnvironmentVariableW(L"CORVANE_STATS", stats.c_str()));
  RawClient client;
  const bool started = client.Start();
  SetEnvironmentVariableW(L"CORVANE_STATS", nullptr);
  ASSERT_TRUE(started);
  ASSERT_TRUE(client.OpenView(1));

  // Stop commands for a view without a control: handled, and answered with nothing.
  constexpr int kPerWrite = 20000, kWrites = 60;
  Bytes chunk;
  for (int i = 0; i < kPerWrite; ++i) {
    ASSERT_TRUE(protocol::AppendFrame(chunk, protocol::FrameKind::kMessage, 1,
                                   MessagePayload(flashclient::command::kStop)));
  }
  for (int i = 0; i < kWrites; ++i) ASSERT_TRUE(client.Write(chunk)) << "write " << i;
  client.ClosePipe();
  ASSERT_EQ(client.WaitExit(60s), std::optional<DWORD>(0));

  std::ifstream in{std::filesystem::path(stats)};
  std::map<std::string, unsigned long long> figures;
  std::string word;
  while (in >> word) {
    const auto eq = word.find('=');
    if (eq != std::string::npos) figures[word.substr(0, eq)] = std::stoull(word.substr(eq + 1));
  }
  DeleteFileW(stats.c_str());
  ASSERT_EQ(figures.count("queue_bound_bytes"), 1u) << "the service wrote no figures";
  RecordProperty("queue_peak_bytes", std::to_string(figures["queue_peak_bytes"]));
  EXPECT_EQ(figures["frames_received"], 1ull + kPerWrite * kWrites);  // the open, then all
  EXPECT_GT(figures["queue_peak_bytes"], 0ull);
  EXPECT_LE(figures["queue_peak_bytes"], figures["queue_bound_bytes"]);
  // More was written than the bound: the bound, not the amount, limited the queue.
  EXPECT_GT(chunk.size() * kWrites, figures["queue_bound_bytes"]);
  // What the service holds is the frame it assembles and one read beyond it, at most.
  ASSERT_EQ(figures.count("largest_frame_bytes"), 1u);
  ASSERT_EQ(figures.count("read_bytes"), 1u);
  EXPECT_LE(figures["queue_peak_bytes"], figures["largest_frame_bytes"] + figures["read_bytes"]);
}

// Frames up to the largest payload allowed: the service holds each whole before it dispatches
// it, and the bound it reports (and the protocol states) is one it keeps.
TEST(LargeFrame, TheReceiveQueueStaysWithinItsStatedBound) {
  const struct {
    const char* name;
    std::size_t payload;
  } cases[] = {
      {"the largest payload", protocol::kMaxFramePayload},
      {"14 MB", 14000000},
  };
  constexpr std::uint32_t kMarker = 0x7F7F01;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFile stats(L"large-frame-stats");
    RawClient client;
    ASSERT_TRUE(client.Start({{L"CORVANE_STATS", stats.path()}}));
    ASSERT_TRUE(client.OpenView(1));
    protocol::Frame frame;
    // A command no host handles, then filler the host never reads.
    Bytes payload = MessagePayload(kMarker);
    payload.resize(c.payload, 0);
    ASSERT_TRUE(client.Send(protocol::FrameKind::kMessage, 1, payload));
    ASSERT_TRUE(client.NextOf(protocol::FrameKind::kNotHandled, 1, frame));
    client.ClosePipe();
    ASSERT_EQ(client.WaitExit(60s), std::optional<DWORD>(0));
    auto figures = ReadStats(stats);
    ASSERT_EQ(figures.count("queue_bound_bytes"), 1u) << "the service wrote no figures";
    EXPECT_GE(figures["queue_peak_bytes"], c.payload + protocol::kFrameHeaderSize);
    EXPECT_LE(figures["queue_peak_bytes"], figures["queue_bound_bytes"]);
    EXPECT_EQ(figures["largest_frame_bytes"], c.payload + protocol::kFrameHeaderSize);
    EXPECT_LE(figures["queue_peak_bytes"], figures["largest_frame_bytes"] + figures["read_bytes"]);
  }
}

}  // namespace
}  // namespace channel_test
