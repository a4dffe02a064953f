// The video outputs frame by frame: the animated PNG read back chunk by chunk and pixel by
// pixel, the raw BGRA stream byte by byte, and the failures a user can cause.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <stb/stb_image.h>

#include "capture/video.h"
#include "flashplay_runner.h"
#include "status_check.h"
#include "support/apng_reader.h"

using flashplay::CaptureFormat;
using flashplay::FrameSink;
using flashplay::Image;
using namespace flashplay_test;

namespace {

using flashplay_test::Ok;

// Repeatable noise: the same input gives the same bits in every run. Each step can be undone (a
// shift folded in by xor, or a product with an odd number modulo 2^32), so different inputs never
// give the same value.
std::uint32_t Hash(std::uint32_t x) {
  x ^= x >> 16;
  x *= 0x7FEB352Du;
  x ^= x >> 15;
  x *= 0x846CA68Bu;
  return x ^ (x >> 16);
}

// A frame of flat areas, gradients, noise and transparent pixels (whose colour bytes are not
// zero: a sink must keep them as given), different for every `seed`. `noise` makes all of it
// noise, which does not compress.
Image TestFrame(int width, int height, int seed, bool noise = false) {
  Image image;
  image.width = width;
  image.height = height;
  image.rgba.resize(static_cast<std::size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = image.rgba.data() + (static_cast<std::size_t>(y) * width + x) * 4;
      // Gives each pixel of each frame its own input. The sum is worked out in int before the
      // cast, so seed * 7919 + y has to stay below 32767. The largest seed used here is 4, with 17
      // rows: 4 * 7919 + 16 = 31692. A seed of 5 would already be past the limit.
      std::uint32_t h = Hash(static_cast<std::uint32_t>((seed * 7919 + y) * 65537 + x));
      // Cells of 7 by 5 pixels take the four kinds in turn along each row and column, and the seed
      // shifts them by one. Pixel (14, 5) is 2 + 1 = 3, transparent, in frame 0, and 4 % 4 = 0,
      // flat, in frame 1.
      int kind = noise ? 2 : (x / 7 + y / 5 + seed) % 4;
      switch (kind) {
        case 0:  // flat, opaque
          p[0] = static_cast<std::uint8_t>(seed * 40), p[1] = 100, p[2] = 200, p[3] = 255;
          break;
        case 1:  // gradient, half transparent and more
          p[0] = static_cast<std::uint8_t>(x * 3 + seed), p[1] = static_cast<std::uint8_t>(y * 2);
          // The alpha runs from 1 to 254, so this kind is never fully transparent nor fully
          // opaque; those two ends belong to the other kinds.
          p[2] = static_cast<std::uint8_t>(x + y), p[3] = static_cast<std::uint8_t>(1 + x % 254);
          break;
        case 2:  // noise, any alpha
          std::memcpy(p, &h, 4);
          break;
        default:  // transparent
          p[0] = static_cast<std::uint8_t>(h), p[1] = 7, p[2] = 0, p[3] = 0;
          break;
      }
    }
  }
  return image;
}

bool Exists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The first pixel where two RGBA buffers differ, or -1.
long FirstDifference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  // Buffers of different sizes report pixel 0, which fails a comparison with -1 as a real
  // difference would, and the loop below never reads past the shorter one.
  if (a.size() != b.size()) return 0;
  // Counts bytes but reports pixels: a difference at byte 9 is pixel 2.
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return static_cast<long>(i / 4);
  return -1;
}

// When frames come and how long the animated PNG must show each. With `fps` set the rate alone
// decides the delays; without it they come from `at` and `end`. `delays` needs one entry for each
// entry of `at`, as the test reads both by frame number.
struct Timing {
  std::optional<double> fps;
  std::vector<double> at;  // each frame's time
  // Handed to Finish; without a rate it settles the last frame's delay. From a last frame at 0.35
  // to an end at 0.6 is 0.25 s, or 1/4.
  double end;
  // In lowest terms, since the test compares numerator and denominator separately. Without a rate
  // the times are rounded to milliseconds first: repaints at 0, 1/60, 2/60, 3/60 and an end at
  // 4/60 become 0, 17, 33, 50 and 67, so the delays are 17, 16, 17 and 17 ms, and 16/1000 is
  // written 2/125.
  std::vector<std::pair<int, int>> delays;  // the animated PNG's, as num / den
};

const struct {
  const char* name;
  int width, height;
  bool noise;
  Timing timing;
} kCaptures[] = {
    // ffmpeg reads delays in ticks of 1/100000 s: 1/30 each would be 3333 ticks, 30.003 fps.
    {"a rate: frame times exact in ffmpeg's ticks (3333, 3334, 3333), whatever the times",
     37,
     21,
     false,
     {30.0, {0, 0.05, 0.07}, 0.09, {{1000, 30003}, {1667, 50000}, {1000, 30003}}}},
    {"a fractional rate: 3337 and 3336 ticks",
     16,
     9,
     false,
     {29.97, {0, 0.03}, 0.07, {{91, 2727}, {417, 12500}}}},
    {"a rate of whole ticks: exactly 1/N", 4, 4, false, {50.0, {0, 0.02}, 0.04, {{1, 50}, {1, 50}}}},
    {"a rate beyond 16 bits: as short as can be", 3, 2, false, {100000.5, {0}, 1, {{1, 65535}}}},
    {"repaint times: each until the next, the last until the end, never 0",
     33,
     17,
     false,
     {std::nullopt, {0, 0.04, 0.1, 0.1, 0.35}, 0.6, {{1, 25}, {3, 50}, {1, 1000}, {1, 4}, {1, 4}}}},
    {"repaints 60 times a second: the times are rounded, so the rounding does not add up",
     4,
     3,
     false,
     {std::nullopt,
      {0, 1 / 60.0, 2 / 60.0, 3 / 60.0},
      4 / 60.0,
      {{17, 1000}, {2, 125}, {17, 1000}, {17, 1000}}}},
    {"one pixel, one frame", 1, 1, false, {std::nullopt, {0.5}, 2.0, {{3, 2}}}},
    {"an end before the last frame still shows it",
     5,
     5,
     false,
     {std::nullopt, {0.2}, 0.1, {{1, 1000}}}},
    {"a delay beyond 65 s", 2, 2, false, {std::nullopt, {0}, 100.0, {{100, 1}}}},
    {"frames larger than a data chunk",
     640,
     480,
     true,
     {25.0, {0, 0.04}, 0.08, {{1, 25}, {1, 25}}}},
};

// Hands a case's frames to a sink, from Begin to Finish; `frames` gets what it was given.
template <typename Case>
void Record(flashplay::FrameSink& sink, const Case& c, std::vector<Image>* frames) {
  // A failed ASSERT leaves just this function, not the test that called it, so callers wrap it in
  // ASSERT_NO_FATAL_FAILURE.
  std::string error;
  ASSERT_TRUE(Ok(sink.Begin({c.width, c.height, c.timing.fps}), &error)) << error;
  for (std::size_t i = 0; i < c.timing.at.size(); ++i) {
    // The loop index is the seed, so successive frames differ and a swapped or repeated one is
    // noticed. The number given to Add starts at 1 instead.
    frames->push_back(TestFrame(c.width, c.height, static_cast<int>(i), c.noise));
    ASSERT_TRUE(Ok(sink.Add(frames->back(), static_cast<int>(i + 1), c.timing.at[i]), &error)) << error;
  }
  ASSERT_TRUE(Ok(sink.Finish(c.timing.end), &error)) << error;
}

TEST(Video, AnimatedPngHoldsEveryFrameWithItsDelay) {
  TempFolder work(L"video-apng");
  for (std::size_t row = 0; row < std::size(kCaptures); ++row) {
    const auto& c = kCaptures[row];
    SCOPED_TRACE(testing::Message() << "case " << row << ": " << c.name);
    const std::wstring path = work + (L"\\capture" + std::to_wstring(row) + L".png").c_str();
    std::vector<Image> frames;
    // The sink is a temporary that is destroyed at the end of this statement, so the file is read
    // back after its writer has gone.
    ASSERT_NO_FATAL_FAILURE(Record(*flashplay::MakeAnimatedPngSink(path), c, &frames));
    EXPECT_FALSE(Exists(path + L".partial"));

    const std::string bytes = ReadAll(path);
    Apng apng;
    std::string error;
    ASSERT_TRUE(ReadApng(bytes, &apng, &error)) << error;
    EXPECT_EQ(apng.width, c.width);
    EXPECT_EQ(apng.height, c.height);
    EXPECT_EQ(apng.frameCount, frames.size());
    EXPECT_EQ(apng.plays, 0u) << "loops forever";
    EXPECT_TRUE(apng.firstIsDefault);
    // Must stop the test on a mismatch, because the loop reads both lists with the same index.
    ASSERT_EQ(apng.frames.size(), frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const ApngFrame& f = apng.frames[i];
      SCOPED_TRACE(testing::Message() << "frame " << i);
      EXPECT_EQ(f.width, static_cast<std::uint32_t>(c.width));
      EXPECT_EQ(f.height, static_cast<std::uint32_t>(c.height));
      // Each frame covers the whole canvas from its corner; a sink that wrote only the changed
      // area would fail here even if it looked the same when played.
      EXPECT_EQ(f.x, 0u);
      EXPECT_EQ(f.y, 0u);
      EXPECT_EQ(f.delayNum, c.timing.delays[i].first);
      EXPECT_EQ(f.delayDen, c.timing.delays[i].second);
      EXPECT_EQ(f.blend, 0) << "a frame replaces the one before: its transparency stays";
      EXPECT_EQ(FirstDifference(f.rgba, frames[i].rgba), -1) << "the first pixel that differs";
    }
    // A reader without animation shows the first frame.
    int w = 0, h = 0, n = 0;
    // Asks for four channels whatever the file has, to match the RGBA frames. The decoder's code
    // is compiled in sync_test.cpp, without its file functions, so the picture is decoded from the
    // bytes already in memory.
    unsigned char* still =
        stbi_load_from_memory(reinterpret_cast<const unsigned char*>(bytes.data()),
                              static_cast<int>(bytes.size()), &w, &h, &n, 4);
    ASSERT_TRUE(still) << stbi_failure_reason();
    EXPECT_EQ(w, c.width);
    EXPECT_EQ(h, c.height);
    EXPECT_EQ(FirstDifference(std::vector<std::uint8_t>(still, still + w * h * 4), frames[0].rgba),
              -1);
    // The decoder allocated this buffer, so it goes back through the decoder's own release
    // function, after the comparison has copied it.
    stbi_image_free(still);
  }
}

// Pictures without noise shrink a lot: rows unfiltered, or stored uncompressed, would not.
TEST(Video, AnimatedPngCompressesPicturesWithoutNoise) {
  constexpr int kWidth = 640, kHeight = 480;
  const struct {
    const char* name;
    std::uint32_t (*pixel)(int x, int y);  // R | G << 8 | B << 16 | A << 24
    // One frame is 640 * 480 * 4 = 1228800 bytes. The disc may take a hundredth of that, 12288,
    // and the gradients a quarter, 307200.
    std::size_t atMost;                    // bytes
  } cases[] = {
      {"a flat disc over transparency",
       [](int x, int y) -> std::uint32_t {
         int dx = x - 320, dy = y - 240;
         // Opaque inside a radius of 150 pixels around the centre, with red E0, green 80 and blue
         // 20; all four bytes are zero outside.
         return dx * dx + dy * dy < 150 * 150 ? 0xFF2080E0u : 0;
       },
       kWidth* kHeight * 4 / 100},
      {"gradients with a varying alpha",
       [](int x, int y) -> std::uint32_t {
         // Along a row red and blue rise by one a pixel, so the plain bytes hardly repeat while
         // their differences from the left neighbour do. That is what PNG's row filters turn to
         // advantage. The alpha goes from 0 to 213.
         return (x & 0xFF) | ((y & 0xFF) << 8) | (((x + 2 * y) & 0xFF) << 16) |
                static_cast<std::uint32_t>((x / 3) & 0xFF) << 24;
       },
       kWidth* kHeight * 4 / 4},
  };
  TempFolder work(L"video-smooth");
  for (std::size_t row = 0; row < std::size(cases); ++row) {
    const auto& c = cases[row];
    SCOPED_TRACE(testing::Message() << "case " << row << ": " << c.name);
    const std::wstring path = work + (L"\\smooth" + std::to_wstring(row) + L".png").c_str();
    Image frame;
    frame.width = kWidth;
    frame.height = kHeight;
    frame.rgba.resize(kWidth * kHeight * 4);
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        std::uint32_t v = c.pixel(x, y);
        // Windows is little-endian, so the low byte lands first and the value is stored as R, G,
        // B, A.
        std::memcpy(&frame.rgba[(y * kWidth + x) * 4], &v, 4);
      }
    }
    auto sink = flashplay::MakeAnimatedPngSink(path);
    std::string error;
    ASSERT_TRUE(Ok(sink->Begin({kWidth, kHeight, 30.0}), &error)) << error;
    ASSERT_TRUE(Ok(sink->Add(frame, 1, 0), &error)) << error;
    ASSERT_TRUE(Ok(sink->Finish(1), &error)) << error;
    const std::string bytes = ReadAll(path);
    EXPECT_LT(bytes.size(), c.atMost);
    Apng apng;
    ASSERT_TRUE(ReadApng(bytes, &apng, &error)) << error;
    ASSERT_EQ(apng.frames.size(), 1u);
    // Small is not enough: the picture must come back unchanged, its transparent pixels included.
    EXPECT_EQ(FirstDifference(apng.frames[0].rgba, frame.rgba), -1);
  }
}

// Frames go to disk as they come, so that a long capture does not pile up in memory: with a
// rate each one at once, without one each when the next comes (its delay known then).
TEST(Video, AnimatedPngIsWrittenAsTheFramesCome) {
  constexpr int kSide = 1024;  // noise: 4 MiB a frame, compressed or not
  constexpr std::uint64_t kMiB = 1 << 20;
  const struct {
    const char* name;
    std::optional<double> fps;
    // Without a rate the newest frame has no delay until the next one or the end, so one frame may
    // be missing from the disk.
    int held;  // frames added but not yet on disk
  } cases[] = {{"at a fixed rate", 25.0, 0}, {"at repaint times", std::nullopt, 1}};
  TempFolder work(L"video-streaming");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases write to the same path, so the second starts with the finished file of the first
    // in place.
    const std::wstring path = work + L"\\streamed.png";
    auto sink = flashplay::MakeAnimatedPngSink(path);
    std::string error;
    ASSERT_TRUE(Ok(sink->Begin({kSide, kSide, c.fps}), &error)) << error;
    for (int i = 1; i <= 3; ++i) {
      ASSERT_TRUE(Ok(sink->Add(TestFrame(kSide, kSide, i, true), i, i * 0.04), &error)) << error;
      WIN32_FILE_ATTRIBUTE_DATA data{};
      // While the sink is open its output is under the ".partial" name; the final name comes with
      // Finish.
      ASSERT_TRUE(GetFileAttributesExW((path + L".partial").c_str(), GetFileExInfoStandard, &data));
      // Windows gives the size as two 32-bit halves. The high one is widened before the shift,
      // which would otherwise push it out.
      const std::uint64_t size = std::uint64_t(data.nFileSizeHigh) << 32 | data.nFileSizeLow;
      // After frame 3 at repaint times this is 2, so the file must have at least 7 MiB and less
      // than 13. At a fixed rate it is 3, for at least 11 MiB and less than 17.
      const int written = i - c.held;
      // Up to 1 MiB may still wait in the write buffer.
      EXPECT_GE(size + kMiB, written * 4 * kMiB) << "after frame " << i;
      // The upper limit leaves room for one more frame and 1 MiB of overhead.
      EXPECT_LT(size, (written + 1) * 4 * kMiB + kMiB) << "after frame " << i;
    }
    ASSERT_TRUE(Ok(sink->Finish(0.2), &error)) << error;
  }
}

TEST(Video, RawStreamIsTheFramesInBgra) {
  TempFolder work(L"video-raw");
  for (std::size_t row = 0; row < std::size(kCaptures); ++row) {
    const auto& c = kCaptures[row];
    SCOPED_TRACE(testing::Message() << "case " << row << ": " << c.name);
    const std::wstring path = work + (L"\\capture" + std::to_wstring(row) + L".raw").c_str();
    std::vector<Image> frames;
    ASSERT_NO_FATAL_FAILURE(Record(*flashplay::MakeRawSink(path), c, &frames));
    const std::string bytes = ReadAll(path);
    const std::size_t frameBytes = static_cast<std::size_t>(c.width) * c.height * 4;
    // An exact size: the stream is the frames end to end, with no header, padding or timing
    // between them.
    ASSERT_EQ(bytes.size(), frames.size() * frameBytes);
    for (std::size_t i = 0; i < frames.size(); ++i) {
      std::vector<std::uint8_t> rgba(frameBytes);
      const auto* bgra = reinterpret_cast<const std::uint8_t*>(bytes.data()) + i * frameBytes;
      for (std::size_t k = 0; k < frameBytes; k += 4) {
        // Swaps red and blue back and leaves green and alpha alone. The colours are compared as
        // given, so a sink that multiplied them by alpha would fail on the half transparent
        // pixels.
        rgba[k] = bgra[k + 2], rgba[k + 1] = bgra[k + 1], rgba[k + 2] = bgra[k];
        rgba[k + 3] = bgra[k + 3];
      }
      EXPECT_EQ(FirstDifference(rgba, frames[i].rgba), -1) << "frame " << i;
    }
  }
}

// What a user can get wrong, and what is left on disk afterwards.
TEST(Video, FailuresSayWhyAndLeaveNothingBehind) {
  enum class Kind { kBegin, kAdd, kFinish, kAbandon };
  // One call on the sink and whether it should succeed. Finish and Abandon ignore the size; rows
  // with a failing Finish spell it out just to reach `ok`.
  struct Step {
    Kind kind;
    int width = 8, height = 6;  // of the capture (Begin) or of the frame (Add)
    bool ok = true;
  };
  enum class Before { kNothing, kFolderAtPath, kOldFile };
  enum class After { kNothing, kOldFile, kTheFile };
  // Bits, so that a row can name one sink or both: kBoth is 1 | 2, and the loop below tests each
  // bit.
  enum Sinks { kApng = 1, kRaw = 2, kBoth = 3 };
  const Step begin{Kind::kBegin}, add{Kind::kAdd}, finish{Kind::kFinish}, abandon{Kind::kAbandon};
  const struct {
    const char* name;
    int sinks;
    const wchar_t* path;  // in the test's folder
    Before before;
    std::vector<Step> steps;
    // Null when no step of the row is meant to fail.
    const char* says;  // in the failing step's message
    After after;
  } cases[] = {
      {"no such folder",
       kBoth,
       L"\\missing\\out.v",
       Before::kNothing,
       {{Kind::kBegin, 8, 6, false}},
       "no folder",
       After::kNothing},
      {"the path is a folder",
       kBoth,
       L"\\out.v",
       Before::kFolderAtPath,
       {{Kind::kBegin, 8, 6, false}},
       "folder",
       After::kNothing},
      {"a capture without a size",
       kBoth,
       L"\\out.v",
       Before::kNothing,
       {{Kind::kBegin, 0, 6, false}},
       "0x6",
       After::kNothing},
      {"a frame of another size ends the output",
       kBoth,
       L"\\out.v",
       Before::kNothing,
       {begin, add, {Kind::kAdd, 9, 6, false}, {Kind::kFinish, 8, 6, false}},
       "9x6, not the capture's 8x6",
       After::kNothing},
      {"abandoned after frames",
       kBoth,
       L"\\out.v",
       Before::kNothing,
       {begin, add, add, abandon},
       nullptr,
       After::kNothing},
      {"abandoned after it was finished",
       kBoth,
       L"\\out.v",
       Before::kNothing,
       {begin, add, finish, abandon},
       nullptr,
       After::kNothing},
      {"a failed capture leaves the older file as it was",
       kBoth,
       L"\\out.v",
       Before::kOldFile,
       {begin, add, abandon},
       nullptr,
       After::kOldFile},
      {"finished, then abandoned (another output failed): the older file is back",
       kBoth,
       L"\\out.v",
       Before::kOldFile,
       {begin, add, finish, abandon},
       nullptr,
       After::kOldFile},
      {"a finished capture replaces the older file",
       kBoth,
       L"\\out.v",
       Before::kOldFile,
       {begin, add, finish},
       nullptr,
       After::kTheFile},
      {"an animated PNG needs a frame",
       kApng,
       L"\\out.v",
       Before::kNothing,
       {begin, {Kind::kFinish, 8, 6, false}},
       "no frame",
       After::kNothing},
      {"a raw stream of no frame is empty",
       kRaw,
       L"\\out.v",
       Before::kNothing,
       {begin, finish},
       nullptr,
       After::kTheFile},
  };
  const std::string kOld = "an older file";
  for (std::size_t row = 0; row < std::size(cases); ++row) {
    const auto& c = cases[row];
    for (int sinkKind : {kApng, kRaw}) {
      if (!(c.sinks & sinkKind)) continue;
      const char* sinkName = sinkKind == kApng ? "animated PNG" : "raw";
      SCOPED_TRACE(testing::Message() << "case " << row << " (" << sinkName << "): " << c.name);
      // A new folder for each sink as well as each row, so the second sink does not meet what the
      // first one left.
      TempFolder work(L"video-errors");
      const std::wstring path = work + c.path;
      if (c.before == Before::kFolderAtPath) CreateDirectoryW(path.c_str(), nullptr);
      if (c.before == Before::kOldFile) std::ofstream(path.c_str(), std::ios::binary) << kOld;
      auto sink =
          sinkKind == kApng ? flashplay::MakeAnimatedPngSink(path) : flashplay::MakeRawSink(path);
      std::string failure;
      // Counts the frames given, refused ones too. It sets each frame's seed, number and time: two
      // frames come at 0 and 0.04, and Finish gets 0.08.
      int index = 0;
      for (std::size_t s = 0; s < c.steps.size(); ++s) {
        const Step& step = c.steps[s];
        std::string error;
        bool ok = true;
        switch (step.kind) {
          case Kind::kBegin: ok = Ok(sink->Begin({step.width, step.height, 25.0}), &error); break;
          case Kind::kAdd:
            ok = Ok(sink->Add(TestFrame(step.width, step.height, index), index + 1, index * 0.04),
                    &error);
            ++index;
            break;
          case Kind::kFinish: ok = Ok(sink->Finish(index * 0.04), &error); break;
          // Abandon reports no status, so `ok` stays true for this step.
          case Kind::kAbandon: sink->Abandon(); break;
        }
        EXPECT_EQ(ok, step.ok) << "step " << s << ": " << error;
        if (!ok) {
          EXPECT_FALSE(error.empty()) << "step " << s << " failed without a message";
          // Keeps the first message, the one that names the cause. After a frame of the wrong size
          // Finish fails as well, and its message must not replace "9x6, not the capture's 8x6".
          if (failure.empty()) failure = error;
        }
      }
      if (c.says) {
        EXPECT_NE(failure.find(c.says), std::string::npos) << failure;
      }
      EXPECT_FALSE(Exists(path + L".partial")) << "a partial file left behind";
      // Checked while the sink is still alive, since a finished output can be taken back by
      // Abandon until then.
      switch (c.after) {
        case After::kNothing:
          if (c.before == Before::kFolderAtPath) {
            EXPECT_TRUE(std::filesystem::is_directory(path)) << "the folder was touched";
          } else {
            EXPECT_FALSE(Exists(path)) << "a file left behind";
          }
          break;
        case After::kOldFile: EXPECT_EQ(ReadAll(path), kOld); break;
        case After::kTheFile:
          EXPECT_TRUE(Exists(path));
          // Holds for the raw stream without frames too: its file is empty, which differs from the
          // older content.
          EXPECT_NE(ReadAll(path), kOld);
          break;
      }
      sink.reset();  // the capture is over: an older file set aside goes with it
      EXPECT_FALSE(Exists(path + L".previous")) << "the older file was left set aside";
      // Read again after the sink is gone, because its cleanup of the file set aside must not
      // touch the one it has put back.
      if (c.after == After::kOldFile) EXPECT_EQ(ReadAll(path), kOld);
    }
  }
}

}  // namespace
