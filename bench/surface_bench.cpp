// Speed of the surface work, against plain memory traffic measured side by side in the same
// run, so that the ratios hold from machine to machine. Prints one "name: value" per line.
// Every time is the median of kRepetitions rounds; a ratio divides two such medians.
//
//   alpha_1080p_time_vs_memcpy          ComposeAlpha over a whole 1920x1080 surface / memcpy
//                                       of one
//   alpha_1080p_time_vs_best_copy       the same / the fastest copy of one surface (below)
//   paint_720p_time_vs_memtraffic       the host's side of one transparent 1280x720 paint
//                                       (control draws nothing) / memset of two surfaces +
//                                       memcpy of one
//   paint_720p_time_vs_best_traffic     the same / the fastest fill of two surfaces + copy of
//                                       one, each kind of fill with each kind of copy
//   channel_copy_720p_time_vs_best_copy the channel's SurfaceWriter::Paint of a whole 1280x720
//                                       rectangle into its shared section / the fastest copy of
//                                       the same bitmap into a section of the same layout
//   paint_2160p_time_vs_best_traffic    one whole transparent 3840x2160 repaint as the service
//                                       makes it, the channel's copy into its shared section
//                                       included (control draws nothing) / the fastest fill of
//                                       two surfaces + copy of one + copy of one into a section,
//                                       on one core or split over 2, 4 or 8 (best of all);
//                                       paint_2160p_time_vs_best_one_core_traffic the same
//                                       against one core's best
//   paint_2160p_ms_per_stage_clears, _paints, _alpha, _copy, _notify  where that repaint's
//                                       time goes, read off the clock at the stages' seams:
//                                       both clears (with the DCs' making), both OleDraws, the
//                                       alpha pass (with the DCs' ending), the channel's copy,
//                                       the frame-ready notification; each the median over
//                                       the rounds
//
// The fastest copy (fill) is the best of the C runtime's memcpy (memset), the SSE2 loop with
// ordinary stores and the SSE2 loop with non-temporal stores, each measured in this run.
// Every timed run starts with its data out of the caches; the same figures with "_warm"
// after the size (alpha_1080p_warm_time_vs_best_copy, ...) start with it in the cache.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/parallel.h"
#include "common/simd_copy.h"
#include "protocol/surface_layout.h"
#include "alpha.h"
#include "host/flash_host.h"
#include "platform/pixolan.h"
#include "support/fake_control.h"
#include "support/host_access.h"
// The channel's writer is linked into this program (bench/CMakeLists.txt) rather than
// imported: the corvane.dll beside the bench is the tests' recording stand-in.
#define CORVANE_BUILD
#include "corvane/surface_writer.h"
#undef CORVANE_BUILD

#include "bench_timing.h"

namespace {

constexpr int kRepetitions = 201;
constexpr int kWarmUp = 10;

using bench::Now;

using bench::Median;

// Where a contender's data is when its timed run starts. Run one after the other, each
// contender would find whatever the one before it left in the cache: one that follows others
// on the same buffers starts warm, one that follows traffic elsewhere starts cold, and the
// ratios would tell the order of the runs more than the code. So every timed run starts
// from the same state, chosen for the whole run.
enum class Cache {
  kCold,  // pushed out: a service whose views' surfaces together exceed the caches
  kWarm,  // as an untimed run of the same contender just left it: one view repainting alone
};

// The suffix of a figure's name in that state: the cold figures carry the plain names.
const char* Tag(Cache cache) { return cache == Cache::kWarm ? "_warm" : ""; }
// Untimed runs of a contender before each timed one.
int UntimedRuns(Cache cache) { return cache == Cache::kWarm ? 1 : 0; }

// Pushes every contender's data out of the caches: twice the largest cache of this machine,
// written with ordinary stores.
void Evict() {
  static std::vector<uint8_t> big(64u << 20);
  static uint8_t round = 0;
  common::FillBytes(big.data(), ++round, big.size(), common::Stores::kCached);
}

// Runs the contenders in turn, once each per round, so that a slow stretch of the machine
// hits all of them alike; gives each one's median in milliseconds.
std::vector<double> MedianTimes(const std::vector<std::function<void()>>& contenders, Cache cache) {
  std::vector<std::vector<double>> times(contenders.size());
  for (int round = 0; round < kWarmUp + kRepetitions; ++round) {
    for (size_t i = 0; i < contenders.size(); ++i) {
      if (cache == Cache::kCold) Evict();
      for (int k = 0; k < UntimedRuns(cache); ++k) contenders[i]();
      double start = Now();
      contenders[i]();
      double elapsed = Now() - start;
      if (round >= kWarmUp) times[i].push_back(elapsed);
    }
  }
  std::vector<double> medians;
  for (auto& t : times) medians.push_back(Median(t));
  return medians;
}

// A bitmap of the real library with its pixels at hand; the lock lasts as long as the object.
class Surface {
 public:
  Surface(int width, int height) : m_id(CreateSystemBitmap(width, height)) {
    if (!m_id || !LockBitmapBits(m_id, &m_bits, nullptr)) {
      std::fprintf(stderr, "cannot make a %dx%d bitmap\n", width, height);
      std::exit(1);
    }
  }
  ~Surface() {
    UnlockBitmapBits(m_id, 0);
    DeleteBitmap(m_id);
  }
  Surface(const Surface&) = delete;
  Surface& operator=(const Surface&) = delete;

  BitmapId id() const { return m_id; }
  uint8_t* bits() const { return m_bits.pBits; }
  size_t bytes() const { return static_cast<size_t>(m_bits.nHeight) * m_bits.nStride; }
  void Randomise(uint32_t seed) {
    std::mt19937 random(seed);
    auto* p = reinterpret_cast<uint32_t*>(bits());
    for (size_t i = 0; i < bytes() / 4; ++i) p[i] = random();
  }

 private:
  BitmapId m_id;
  tagBitmapBits m_bits{};
};

// The channel's side: the callbacks are made, and do nothing.
void PLATFORM_CALL IgnoreSend(void*, CChannelMsg*) {}
void PLATFORM_CALL IgnorePainted(void*, unsigned int, int, int, int, int) {}

volatile uint8_t g_sink;  // keeps the copies from being optimised away

// The three ways to copy a block that the best copy is chosen from, in the order printed.
struct CopyKind {
  const char* name;
  void (*copy)(void*, const void*, size_t);
};
const CopyKind kCopies[] = {
    {"memcpy", [](void* to, const void* from, size_t n) { std::memcpy(to, from, n); }},
    {"sse2_copy", [](void* to, const void* from,
                     size_t n) { common::CopyBytes(to, from, n, common::Stores::kCached); }},
    {"nt_copy", [](void* to, const void* from,
                   size_t n) { common::CopyBytes(to, from, n, common::Stores::kStreaming); }},
};
struct FillKind {
  const char* name;
  void (*fill)(void*, uint8_t, size_t);
};
const FillKind kFills[] = {
    {"memset", [](void* to, uint8_t v, size_t n) { std::memset(to, v, n); }},
    {"sse2_fill",
     [](void* to, uint8_t v, size_t n) { common::FillBytes(to, v, n, common::Stores::kCached); }},
    {"nt_fill", [](void* to, uint8_t v,
                   size_t n) { common::FillBytes(to, v, n, common::Stores::kStreaming); }},
};
constexpr size_t kCopyKinds = sizeof(kCopies) / sizeof(kCopies[0]);
constexpr size_t kFillKinds = sizeof(kFills) / sizeof(kFills[0]);

void AlphaBench(Cache cache) {
  constexpr int kWidth = 1920, kHeight = 1080;
  tagChannelCallbacks callbacks{};
  CFlashHost host(&callbacks);
  Surface main(kWidth, kHeight), white(kWidth, kHeight), from(kWidth, kHeight), to(kWidth, kHeight);
  main.Randomise(1);
  white.Randomise(2);
  from.Randomise(3);
  const RECT whole{0, 0, kWidth, kHeight};
  const int stride = kWidth * 4;

  std::vector<std::function<void()>> contenders{
      [&] { host.ComposeAlpha(main.id(), white.id(), whole); },
      [&] { alpha::ComposeScalar(main.bits(), stride, white.bits(), stride, kWidth, kHeight); },
  };
  for (const CopyKind& kind : kCopies) {
    contenders.push_back([&] {
      kind.copy(to.bits(), from.bits(), from.bytes());
      g_sink = to.bits()[12345];
    });
  }
  const std::vector<double> ms = MedianTimes(contenders, cache);
  const double* copies = &ms[2];
  const double best = *std::min_element(copies, copies + kCopyKinds);
  std::printf("alpha_1080p%s_time_vs_memcpy: %.3f\n", Tag(cache), ms[0] / copies[0]);
  std::printf("alpha_1080p%s_time_vs_best_copy: %.3f\n", Tag(cache), ms[0] / best);
  std::printf("alpha_1080p%s_ms: %.3f\n", Tag(cache), ms[0]);
  for (size_t i = 0; i < kCopyKinds; ++i) {
    std::printf("%s_1080p%s_ms: %.3f\n", kCopies[i].name, Tag(cache), copies[i]);
  }
  std::printf("best_copy_1080p%s_ms: %.3f\n", Tag(cache), best);
  std::printf("alpha_1080p%s_scalar_ms: %.3f\n", Tag(cache), ms[1]);
}

void PaintBench(Cache cache) {
  constexpr int kWidth = 1280, kHeight = 720;
  tagChannelCallbacks callbacks{};
  callbacks.pfnSend = &IgnoreSend;
  callbacks.pfnOnFramePainted = &IgnorePainted;
  CFlashHost host(&callbacks);
  auto* control = new fake::FakeControl;  // no painter: its Draw paints nothing
  control->AddRef();
  CFlashHostTestAccess::AttachControl(host, control);
  CFlashHostTestAccess::SetSurface(host, kWidth, kHeight, CreateSystemBitmap(kWidth, kHeight),
                                   CreateSystemBitmap(kWidth, kHeight), true);
  Surface a(kWidth, kHeight), b(kWidth, kHeight), c(kWidth, kHeight);
  c.Randomise(4);

  // The same bytes as the paint moves: both surfaces filled whole, then one surface's worth
  // of copy (the alpha pass reads two surfaces and writes one), with every kind of fill
  // against every kind of copy; the first pair is the C runtime's.
  std::vector<std::function<void()>> contenders{[&] {
    host.Invalidate(nullptr);
    control->calls.clear();  // the control's call log would grow without end
  }};
  for (const FillKind& fill : kFills) {
    for (const CopyKind& copy : kCopies) {
      contenders.push_back([&] {
        fill.fill(a.bits(), 0x00, a.bytes());
        fill.fill(b.bits(), 0xFF, b.bytes());
        copy.copy(a.bits(), c.bits(), c.bytes());
        g_sink = a.bits()[54321];
      });
    }
  }
  const std::vector<double> ms = MedianTimes(contenders, cache);
  const size_t bestAt = std::min_element(ms.begin() + 1, ms.end()) - ms.begin();
  const double best = ms[bestAt];
  std::printf("paint_720p%s_time_vs_memtraffic: %.3f\n", Tag(cache), ms[0] / ms[1]);
  std::printf("paint_720p%s_time_vs_best_traffic: %.3f\n", Tag(cache), ms[0] / best);
  std::printf("paint_720p%s_ms: %.3f\n", Tag(cache), ms[0]);
  std::printf("memtraffic_720p%s_ms: %.3f\n", Tag(cache), ms[1]);
  std::printf("best_traffic_720p%s_ms: %.3f\n", Tag(cache), best);
  std::fprintf(stderr, "best traffic%s: %s + %s\n", Tag(cache),
               kFills[(bestAt - 1) / kCopyKinds].name, kCopies[(bestAt - 1) % kCopyKinds].name);
  if (control->draws != 2 * (1 + UntimedRuns(cache)) * (kWarmUp + kRepetitions)) {
    std::fprintf(stderr, "the control drew %d times, not twice per paint\n", control->draws);
    std::exit(1);
  }

  CFlashHostTestAccess::SetCallbacks(host, nullptr);
  control->Release();  // the host keeps its own references until it goes
}

// The channel's copy of a whole repaint into the shared section, through the writer itself
// (the first paint of the section is made before timing, so every timed one completes a
// buffer from the bitmap alone), against the best copy of the same bitmap into three buffers
// of a section of the same layout, taken in turn as the writer takes its own.
// A section of a surface's size for the baselines to copy into, as the channel's copy writes
// into the shared surface; the run ends when none can be mapped.
class BaselineSection {
 public:
  explicit BaselineSection(uint64_t bytes)
      : m_section(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                     static_cast<DWORD>(bytes), nullptr)),
        m_view(m_section ? MapViewOfFile(m_section.get(), FILE_MAP_WRITE, 0, 0, 0) : nullptr) {
    if (!m_view) {
      std::fprintf(stderr, "cannot map a section for the baseline\n");
      std::exit(1);
    }
  }
  uint8_t* base() const { return static_cast<uint8_t*>(m_view.get()); }

 private:
  common::UniqueHandle m_section;
  common::UniqueMappedView m_view;
};

void ChannelCopyBench(Cache cache) {
  constexpr int kWidth = 1280, kHeight = 720;
  Surface bitmap(kWidth, kHeight);
  bitmap.Randomise(5);
  corvane::SurfaceWriter writer;
  corvane::SurfaceWriter::Shared shared;
  const common::Status resized = writer.Resize(kWidth, kHeight, GetCurrentProcess(), shared);
  if (!resized.ok()) {
    std::fprintf(stderr, "cannot make the surface section: %s\n", resized.message.c_str());
    std::exit(1);
  }
  // The client's end of the section is this process; the writer keeps its own.
  CloseHandle(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(shared.clientHandle)));
  const RECT whole{0, 0, kWidth, kHeight};
  if (writer.Paint(bitmap.id(), whole).frameNumber == 0) {
    std::fprintf(stderr, "the writer published nothing\n");
    std::exit(1);
  }

  const BaselineSection section(protocol::SurfaceSectionBytes(kWidth, kHeight));
  uint8_t* base = section.base();
  uint32_t next[kCopyKinds] = {};

  std::vector<std::function<void()>> contenders{[&] { writer.Paint(bitmap.id(), whole); }};
  for (size_t i = 0; i < kCopyKinds; ++i) {
    contenders.push_back([&, i] {
      uint8_t* buffer = base + protocol::SurfaceBufferOffset(kWidth, kHeight, next[i]++ % 3);
      kCopies[i].copy(buffer, bitmap.bits(), bitmap.bytes());
      g_sink = buffer[4321];
    });
  }
  const std::vector<double> ms = MedianTimes(contenders, cache);
  const double best = *std::min_element(ms.begin() + 1, ms.end());
  std::printf("channel_copy_720p%s_time_vs_best_copy: %.3f\n", Tag(cache), ms[0] / best);
  std::printf("channel_copy_720p%s_ms: %.3f\n", Tag(cache), ms[0]);
  for (size_t i = 0; i < kCopyKinds; ++i) {
    std::printf("%s_720p%s_ms: %.3f\n", kCopies[i].name, Tag(cache), ms[1 + i]);
  }
  std::printf("best_copy_720p%s_ms: %.3f\n", Tag(cache), best);
}

// Where one whole transparent 2160p repaint's time goes, from the clock read at the seams of
// its stages: the control's two draws and the channel's frame-painted callback (the real
// writer into its own section) are where the host hands over. Each round is run once untimed
// first, as a service repainting this view back to back leaves its memory.
struct StageClock {
  double start = 0, firstDraw = 0, secondDrawEnd = 0, paintedStart = 0, paintedEnd = 0, end = 0;
  int drawsThisPaint = 0;
  corvane::SurfaceWriter* writer = nullptr;
};

void PLATFORM_CALL TimedPainted(void* context, unsigned int bitmap, int left, int top, int right,
                                int bottom) {
  auto* clock = static_cast<StageClock*>(context);
  clock->paintedStart = Now();
  clock->writer->Paint(bitmap, RECT{left, top, right, bottom});
  clock->paintedEnd = Now();
}

void Paint2160Bench() {
  constexpr int kWidth = 3840, kHeight = 2160;
  constexpr int kRounds = 31;
  StageClock clock;
  corvane::SurfaceWriter writer;
  clock.writer = &writer;
  corvane::SurfaceWriter::Shared shared;
  if (!writer.Resize(kWidth, kHeight, GetCurrentProcess(), shared).ok()) {
    std::fprintf(stderr, "cannot make the 2160p surface section\n");
    std::exit(1);
  }
  CloseHandle(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(shared.clientHandle)));

  tagChannelCallbacks callbacks{};
  callbacks.pfnSend = &IgnoreSend;
  callbacks.pfnOnFramePainted = &TimedPainted;
  callbacks.pContext = &clock;
  CFlashHost host(&callbacks);
  auto* control = new fake::FakeControl;
  control->AddRef();
  control->painter = [&clock](HDC, DWORD, const RECTL*) {
    if (++clock.drawsThisPaint == 1) {
      clock.firstDraw = Now();
    } else {
      clock.secondDrawEnd = Now();
    }
  };
  CFlashHostTestAccess::AttachControl(host, control);
  CFlashHostTestAccess::SetSurface(host, kWidth, kHeight, CreateSystemBitmap(kWidth, kHeight),
                                   CreateSystemBitmap(kWidth, kHeight), true);

  const BaselineSection section(protocol::SurfaceSectionBytes(kWidth, kHeight));
  uint8_t* base = section.base();
  Surface a(kWidth, kHeight), b(kWidth, kHeight), c(kWidth, kHeight);
  c.Randomise(6);
  const size_t bytes = c.bytes();

  std::vector<double> stages[5];
  auto repaint = [&](bool record) {
    clock.drawsThisPaint = 0;
    clock.start = Now();
    host.Invalidate(nullptr);
    clock.end = Now();
    control->calls.clear();
    if (!record) return;
    stages[0].push_back(clock.firstDraw - clock.start);
    stages[1].push_back(clock.secondDrawEnd - clock.firstDraw);
    stages[2].push_back(clock.paintedStart - clock.secondDrawEnd);
    stages[3].push_back(clock.paintedEnd - clock.paintedStart);
    stages[4].push_back(clock.end - clock.paintedEnd);
  };

  // The same bytes: both surfaces filled whole, one surface's worth of copy for the alpha
  // pass (it reads two and writes one) and one into a buffer of the section, in turn.
  struct Traffic {
    const char* name;
    common::Stores fill, copy;
    size_t parts;
  };
  std::vector<Traffic> traffics;
  for (size_t parts : {size_t{1}, size_t{2}, size_t{4}, size_t{8}}) {
    for (common::Stores fill : {common::Stores::kCached, common::Stores::kStreaming}) {
      for (common::Stores copy : {common::Stores::kCached, common::Stores::kStreaming}) {
        traffics.push_back({"", fill, copy, parts});
      }
    }
  }
  uint32_t next = 0;
  std::vector<std::function<void()>> contenders{[&] { repaint(false); }};
  for (const Traffic& t : traffics) {
    contenders.push_back([&, t] {
      common::FillBytesInParts(a.bits(), 0x00, bytes, t.fill, t.parts);
      common::FillBytesInParts(b.bits(), 0xFF, bytes, t.fill, t.parts);
      common::CopyRowsInParts(a.bits(), kWidth * 4, c.bits(), kWidth * 4, kWidth * 4, kHeight,
                              t.copy, t.parts);
      uint8_t* buffer = base + protocol::SurfaceBufferOffset(kWidth, kHeight, next++ % 3);
      common::CopyRowsInParts(buffer, kWidth * 4, c.bits(), kWidth * 4, kWidth * 4, kHeight,
                              common::Stores::kStreaming, t.parts);
      g_sink = a.bits()[54321] ^ buffer[4321];
    });
  }
  std::vector<std::vector<double>> times(contenders.size());
  for (int round = 0; round < 3 + kRounds; ++round) {
    for (size_t i = 0; i < contenders.size(); ++i) {
      contenders[i]();  // untimed: the state a back-to-back run leaves
      double start = Now();
      if (i == 0) {
        repaint(round >= 3);
      } else {
        contenders[i]();
      }
      if (round >= 3) times[i].push_back(Now() - start);
    }
  }
  const double whole = Median(times[0]);
  double best = 1e300, bestOneCore = 1e300;
  size_t bestAt = 0;
  for (size_t i = 1; i < contenders.size(); ++i) {
    const double t = Median(times[i]);
    if (t < best) {
      best = t;
      bestAt = i - 1;
    }
    if (traffics[i - 1].parts == 1) bestOneCore = std::min(bestOneCore, t);
  }
  const char* names[] = {"clears", "paints", "alpha", "copy", "notify"};
  for (int i = 0; i < 5; ++i) {
    std::printf("paint_2160p_ms_per_stage_%s: %.3f\n", names[i], Median(stages[i]));
  }
  std::printf("paint_2160p_ms: %.3f\n", whole);
  std::printf("best_traffic_2160p_ms: %.3f\n", best);
  std::printf("best_one_core_traffic_2160p_ms: %.3f\n", bestOneCore);
  std::printf("paint_2160p_time_vs_best_traffic: %.3f\n", whole / best);
  std::printf("paint_2160p_time_vs_best_one_core_traffic: %.3f\n", whole / bestOneCore);
  std::printf("paint_2160p_parts: %zu\n", common::PartsFor(bytes));
  const Traffic& t = traffics[bestAt];
  std::fprintf(stderr, "best 2160p traffic: %s fill + %s copy on %zu parts\n",
               t.fill == common::Stores::kStreaming ? "nt" : "sse2",
               t.copy == common::Stores::kStreaming ? "nt" : "sse2", t.parts);
  std::fflush(stdout);

  CFlashHostTestAccess::SetCallbacks(host, nullptr);
  control->Release();
}

}  // namespace

int main() {
  // The single thread that the host expects, with COM as the service host sets it up.
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  for (Cache cache : {Cache::kCold, Cache::kWarm}) {
    AlphaBench(cache);
    PaintBench(cache);
    ChannelCopyBench(cache);
  }
  Paint2160Bench();
  std::fflush(stdout);
  CoUninitialize();
  return 0;
}
