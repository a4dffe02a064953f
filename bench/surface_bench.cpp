// Speed of the surface work, against plain memory traffic measured side by side in the same
// run, so that the ratios hold from machine to machine. Prints one "name: value" per line.
//
//   alpha_1080p_time_vs_memcpy     ComposeAlpha over a whole 1920x1080 surface / memcpy of one
//   paint_720p_time_vs_memtraffic  the host's side of one transparent 1280x720 paint (control
//                                  draws nothing) / memset of two surfaces + memcpy of one
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "host/alpha.h"
#include "host/flash_host.h"
#include "platform/pixolan.h"
#include "support/fake_control.h"
#include "support/host_access.h"

namespace {

constexpr int kRepetitions = 201;
constexpr int kWarmUp = 10;

double Now() {
  static const double msPerTick = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return 1000.0 / static_cast<double>(f.QuadPart);
  }();
  LARGE_INTEGER t;
  QueryPerformanceCounter(&t);
  return static_cast<double>(t.QuadPart) * msPerTick;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Runs the contenders in turn, once each per round, so that a slow stretch of the machine
// hits all of them alike; gives each one's median in milliseconds.
std::vector<double> MedianTimes(const std::vector<std::function<void()>>& contenders) {
  std::vector<std::vector<double>> times(contenders.size());
  for (int round = 0; round < kWarmUp + kRepetitions; ++round) {
    for (size_t i = 0; i < contenders.size(); ++i) {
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

void AlphaBench() {
  constexpr int kWidth = 1920, kHeight = 1080;
  tagChannelCallbacks callbacks{};
  CFlashHost host(&callbacks);
  Surface main(kWidth, kHeight), white(kWidth, kHeight), from(kWidth, kHeight), to(kWidth, kHeight);
  main.Randomise(1);
  white.Randomise(2);
  from.Randomise(3);
  const RECT whole{0, 0, kWidth, kHeight};
  const int stride = kWidth * 4;

  std::vector<double> ms = MedianTimes({
      [&] { host.ComposeAlpha(main.id(), white.id(), whole); },
      [&] {
        std::memcpy(to.bits(), from.bits(), from.bytes());
        g_sink = to.bits()[12345];
      },
      [&] { alpha::ComposeScalar(main.bits(), stride, white.bits(), stride, kWidth, kHeight); },
  });
  std::printf("alpha_1080p_time_vs_memcpy: %.3f\n", ms[0] / ms[1]);
  std::printf("alpha_1080p_ms: %.3f\n", ms[0]);
  std::printf("memcpy_1080p_ms: %.3f\n", ms[1]);
  std::printf("alpha_1080p_scalar_ms: %.3f\n", ms[2]);
}

void PaintBench() {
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

  std::vector<double> ms = MedianTimes({
      [&] {
        host.Invalidate(nullptr);
        control->calls.clear();  // the control's call log would grow without end
      },
      [&] {
        std::memset(a.bits(), 0x00, a.bytes());
        std::memset(b.bits(), 0xFF, b.bytes());
        std::memcpy(a.bits(), c.bits(), c.bytes());
        g_sink = a.bits()[54321];
      },
  });
  std::printf("paint_720p_time_vs_memtraffic: %.3f\n", ms[0] / ms[1]);
  std::printf("paint_720p_ms: %.3f\n", ms[0]);
  std::printf("memtraffic_720p_ms: %.3f\n", ms[1]);
  if (control->draws != 2 * (kWarmUp + kRepetitions)) {
    std::fprintf(stderr, "the control drew %d times, not twice per paint\n", control->draws);
    std::exit(1);
  }

  CFlashHostTestAccess::SetCallbacks(host, nullptr);
  control->Release();  // the host keeps its own references until it goes
}

}  // namespace

int main() {
  // The single thread that the host expects, with COM as the service host sets it up.
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  AlphaBench();
  PaintBench();
  std::fflush(stdout);
  CoUninitialize();
  return 0;
}
