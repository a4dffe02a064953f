// Speed of flashplay's per-frame pixel work on one thread, against the best copy of the same
// frame measured side by side in the same run. Prints one "name: value" per line; every time
// is the median of its rounds, every timed run starts with the data out of the caches.
//
//   capture_png_1080p_ms_per_frame_per_core  premultiplied -> straight RGBA, then EncodePng,
//                                            of one 1920x1080 frame
//   capture_raw_1080p_ms_per_frame           premultiplied BGRA -> straight BGRA into a buffer
//                                            (the raw stream's work before its write)
//   capture_1080p_best_copy_ms               the faster of memcpy and the SSE2 copy of a frame
//   capture_png_1080p_per_core_vs_best_copy  the ratios of the first two to the third
//   capture_raw_1080p_vs_best_copy
//
// The frame is like samples/overlay.movie at 1920x1080: flat translucent shapes and a patch
// of text-like strokes over transparency.
//
// `encode_bench --candidates` prints instead how each filter and zlib setting the encoder was
// chosen from does on that frame, on a smooth gradient, on a gradient with grain (like a
// photograph) and on noise: time on one thread (each run into a fresh vector) and size.
#include <windows.h>

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/simd_copy.h"
#include "image/image.h"
#include "image/png.h"

#include "bench_timing.h"

namespace {

constexpr int kWidth = 1920, kHeight = 1080;

using bench::Now;

using bench::Median;

// Pushes every contender's data out of the caches: more than the largest cache of this
// machine, written with ordinary stores.
void Evict() {
  static std::vector<std::uint8_t> big(64u << 20);
  static std::uint8_t round = 0;
  common::FillBytes(big.data(), ++round, big.size(), common::Stores::kCached);
}

// Runs the contenders in turn, once each per round, so that a slow stretch of the machine
// hits all of them alike; gives each one's median in milliseconds.
std::vector<double> MedianTimes(const std::vector<std::function<void()>>& contenders, int rounds,
                                int warmUp) {
  std::vector<std::vector<double>> times(contenders.size());
  for (int round = 0; round < warmUp + rounds; ++round) {
    for (std::size_t i = 0; i < contenders.size(); ++i) {
      Evict();
      const double start = Now();
      contenders[i]();
      const double elapsed = Now() - start;
      if (round >= warmUp) times[i].push_back(elapsed);
    }
  }
  std::vector<double> medians;
  for (auto& t : times) medians.push_back(Median(t));
  return medians;
}

// A premultiplied BGRA frame as the service hands it over: transparent, with shapes of the
// sample movie's colours and alphas (at its positions scaled to the frame) and a patch of
// strokes where its caption is.
std::vector<std::uint8_t> OverlayFrame() {
  std::vector<std::uint8_t> bgra(static_cast<std::size_t>(kWidth) * kHeight * 4, 0);
  auto put = [&](int x, int y, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
    std::uint8_t* p = &bgra[(static_cast<std::size_t>(y) * kWidth + x) * 4];
    auto pre = [a](unsigned c) { return static_cast<std::uint8_t>((c * a + 127) / 255); };
    p[0] = pre(b);
    p[1] = pre(g);
    p[2] = pre(r);
    p[3] = a;
  };
  struct Shape {
    int x, y, w, h;  // on the movie's 400x300 stage
    std::uint8_t r, g, b, a;
    bool ellipse;
  };
  const Shape shapes[] = {
      {59, 20, 100, 80, 255, 0, 0, 128, false},    // red, on its way across
      {150, 190, 100, 80, 0, 255, 0, 64, true},    // green
      {150, 110, 100, 60, 0, 0, 255, 192, false},  // blue
      {340, 120, 50, 30, 255, 255, 255, 200, false},
  };
  for (const Shape& s : shapes) {
    const int x0 = s.x * kWidth / 400, x1 = (s.x + s.w) * kWidth / 400;
    const int y0 = s.y * kHeight / 300, y1 = (s.y + s.h) * kHeight / 300;
    const double cx = (x0 + x1) / 2.0, cy = (y0 + y1) / 2.0;
    const double rx = (x1 - x0) / 2.0, ry = (y1 - y0) / 2.0;
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) {
        const double dx = (x + 0.5 - cx) / rx, dy = (y + 0.5 - cy) / ry;
        if (!s.ellipse || dx * dx + dy * dy <= 1) put(x, y, s.r, s.g, s.b, s.a);
      }
    }
  }
  // The caption: white strokes a few pixels wide, as 16-point text scaled up draws them.
  std::mt19937 random(7);
  const int tx0 = 20 * kWidth / 400, ty0 = 130 * kHeight / 300;
  for (int glyph = 0; glyph < 7; ++glyph) {
    const int gx = tx0 + glyph * 60;
    for (int stroke = 0; stroke < 4; ++stroke) {
      const int sx = gx + static_cast<int>(random() % 40),
                sy = ty0 + static_cast<int>(random() % 60);
      const bool across = random() % 2;
      for (int i = 0; i < 40; ++i) {
        for (int t = 0; t < 6; ++t)
          put(across ? sx + i : sx + t, across ? sy + t : sy + i, 255, 255, 255, 255);
      }
    }
  }
  return bgra;
}

flashplay::Image Gradient() {
  flashplay::Image image;
  image.width = kWidth;
  image.height = kHeight;
  image.rgba.resize(static_cast<std::size_t>(kWidth) * kHeight * 4);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      std::uint8_t* p = &image.rgba[(static_cast<std::size_t>(y) * kWidth + x) * 4];
      p[0] = static_cast<std::uint8_t>(x * 255 / (kWidth - 1));
      p[1] = static_cast<std::uint8_t>(y * 255 / (kHeight - 1));
      p[2] = static_cast<std::uint8_t>((x + y) * 255 / (kWidth + kHeight - 2));
      p[3] = static_cast<std::uint8_t>(64 + x * 191 / (kWidth - 1));
    }
  }
  return image;
}

// A smooth picture with grain: what a photograph leaves after filtering, bytes that deflate
// can only code shorter, not match.
flashplay::Image Grain() {
  flashplay::Image image = Gradient();
  std::mt19937 random(5);
  for (std::uint8_t& byte : image.rgba) {
    byte =
        static_cast<std::uint8_t>(std::clamp(byte + static_cast<int>(random() % 13) - 6, 0, 255));
  }
  return image;
}

flashplay::Image Noise() {
  flashplay::Image image;
  image.width = kWidth;
  image.height = kHeight;
  image.rgba.resize(static_cast<std::size_t>(kWidth) * kHeight * 4);
  std::mt19937 random(3);
  for (std::size_t i = 0; i < image.rgba.size(); i += 4) {
    const std::uint32_t v = random();
    std::memcpy(&image.rgba[i], &v, 4);
  }
  return image;
}

volatile std::uint8_t g_sink;  // keeps results from being optimised away

int Candidates() {
  using flashplay::png_detail::Filter;
  using flashplay::png_detail::Settings;
  const std::vector<std::uint8_t> overlay = OverlayFrame();
  const struct {
    const char* name;
    flashplay::Image image;
  } images[] = {
      {"overlay",
       flashplay::FromPremultipliedBgra(overlay.data(), kWidth, kHeight, kWidth * 4, false)},
      {"gradient", Gradient()},
      {"grain", Grain()},
      {"noise", Noise()},
  };
  const struct {
    const char* name;
    Filter filter;
  } filters[] = {{"none", Filter::kNone},
                 {"sub", Filter::kSub},
                 {"up", Filter::kUp},
                 {"paeth", Filter::kPaeth},
                 {"per_row", Filter::kPerRow}};
  for (const auto& image : images) {
    std::vector<std::function<void()>> contenders;
    std::vector<std::string> names;
    std::vector<std::size_t> sizes;
    auto add = [&](const char* filter, const Settings& settings) {
      names.push_back(std::string(image.name) + "_" + filter +
                      (settings.rle ? "_rle" : "_default") + "_mem" +
                      std::to_string(settings.memLevel));
      std::vector<std::uint8_t> out;
      if (!flashplay::png_detail::CompressPngImage(image.image, settings, &out)) {
        std::fprintf(stderr, "%s does not compress\n", names.back().c_str());
        std::exit(1);
      }
      sizes.push_back(out.size());
      contenders.push_back([&image, settings] {
        std::vector<std::uint8_t> out;
        flashplay::png_detail::CompressPngImage(image.image, settings, &out);
        g_sink = out[0];
      });
    };
    for (const auto& filter : filters) {
      for (const bool rle : {true, false}) add(filter.name, {filter.filter, 1, rle, 8, false});
    }
    for (const int memLevel : {6, 7, 8})
      add("paeth_store", {Filter::kPaeth, 1, true, memLevel, true});
    add("up_store", {Filter::kUp, 1, true, 7, true});
    add("per_row_store", {Filter::kPerRow, 1, true, 7, true});
    const std::vector<double> ms = MedianTimes(contenders, 15, 1);
    for (std::size_t i = 0; i < names.size(); ++i) {
      std::printf("%s_ms: %.2f\n%s_kb: %.1f\n", names[i].c_str(), ms[i], names[i].c_str(),
                  sizes[i] / 1024.0);
    }
  }
  // The checksums zlib and PNG add, over one frame's bytes: zlib's, and the encoder's own.
  const flashplay::Image& noise = images[3].image;
  const std::uint8_t* bytes = noise.rgba.data();
  const std::size_t size = noise.rgba.size();
  const std::vector<double> sums = MedianTimes(
      {[&] { g_sink = static_cast<std::uint8_t>(adler32(1, bytes, size)); },
       [&] { g_sink = static_cast<std::uint8_t>(flashplay::png_detail::Adler32(1, bytes, size)); },
       [&] { g_sink = static_cast<std::uint8_t>(crc32(0, bytes, size)); }},
      15, 1);
  std::printf("zlib_adler32_1080p_ms: %.2f\nsse2_adler32_1080p_ms: %.2f\ncrc32_1080p_ms: %.2f\n",
              sums[0], sums[1], sums[2]);
  return 0;
}

int Capture() {
  const std::vector<std::uint8_t> frame = OverlayFrame();
  const std::size_t bytes = frame.size();
  // A worker's buffers, reused from frame to frame.
  flashplay::Image image;
  std::vector<std::uint8_t> png, bgra(bytes), copy(bytes);
  std::vector<std::function<void()>> contenders{
      [&] {
        flashplay::FromPremultipliedBgra(frame.data(), kWidth, kHeight, kWidth * 4, false, &image);
        if (!flashplay::EncodePng(image, &png)) std::exit(1);
        g_sink = png[100];
      },
      [&] {
        flashplay::PremultipliedBgraToStraightBgra(frame.data(), kWidth, kHeight, kWidth * 4, false,
                                                   bgra.data());
        g_sink = bgra[12345];
      },
      [&] {
        std::memcpy(copy.data(), frame.data(), bytes);
        g_sink = copy[12345];
      },
      [&] {
        common::CopyBytes(copy.data(), frame.data(), bytes, common::Stores::kCached);
        g_sink = copy[12345];
      },
      [&] {
        common::CopyBytes(copy.data(), frame.data(), bytes, common::Stores::kStreaming);
        g_sink = copy[12345];
      },
  };
  const std::vector<double> ms = MedianTimes(contenders, 31, 3);

  const double best = *std::min_element(ms.begin() + 2, ms.end());
  std::printf("capture_png_1080p_ms_per_frame_per_core: %.2f\n", ms[0]);
  std::printf("capture_raw_1080p_ms_per_frame: %.2f\n", ms[1]);
  std::printf("capture_1080p_best_copy_ms: %.3f\n", best);
  std::printf("capture_png_1080p_per_core_vs_best_copy: %.1f\n", ms[0] / best);
  std::printf("capture_raw_1080p_vs_best_copy: %.2f\n", ms[1] / best);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--candidates") == 0) return Candidates();
  return Capture();
}
