// A capture by repaint holds every repaint the service published, however close together they
// come and however busy the machine is: flashplay.exe run as a user runs it, beside the real
// service, while this test keeps every core spinning.
#include <gtest/gtest.h>

#include <windows.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "flashplay_runner.h"
#include "image/image.h"
#include "spin_load.h"

namespace {

using flashplay_test::Flashplay;
using flashplay_test::JsonLines;
using flashplay_test::ReadPng;
using flashplay_test::RunResult;
using flashplay_test::SpinLoad;
using flashplay_test::TempFolder;
using nlohmann::json;

constexpr int kWidth = 320, kHeight = 60;
// Where the text of the variable is drawn; the mark moves left of it.
constexpr int kTextLeft = 200;

// A white mark that moves 4 pixels on each of 8 frames in a row at 120 frames a second, then
// stands for 16 (no repaint), and a text that shows the variable v.
std::string BurstMovie() {
  std::string m =
      "flashmovie 1\nstage 320 60\nfps 120\nbackground #000000\nframes 120\nautoplay yes\n"
      "loop no\nrect mark 0 0 4 60 #FFFFFF 255\ntext label 200 0 120 60 #FFFFFF 255 14 \"$v\"\n";
  int x = 0;
  for (int burst = 0; burst < 5; ++burst) {
    const int start = burst * 24;
    x += 32;
    m += "move mark " + std::to_string(start + 8) + " " + std::to_string(x) + " 0\n";
    if (start + 23 < 120)
      m += "move mark " + std::to_string(start + 23) + " " + std::to_string(x) + " 0\n";
  }
  return m;
}

// The mark's left edge in a frame (-1: none), and how many pixels the text lights.
int MarkColumn(const flashplay::Image& image) {
  const std::uint8_t* row = image.rgba.data() + static_cast<std::size_t>(kHeight / 2) * kWidth * 4;
  for (int x = 0; x < kTextLeft; ++x) {
    if (row[x * 4] > 128) return x;
  }
  return -1;
}
int TextPixels(const flashplay::Image& image) {
  int lit = 0;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = kTextLeft; x < kWidth; ++x)
      lit += image.rgba[(static_cast<std::size_t>(y) * kWidth + x) * 4] > 64;
  }
  return lit;
}

// Six variable changes sent at once repaint six times within a few microseconds, the movie's
// bursts repaint every 8 ms: each repaint is a frame of its own, in the order they were made
// (the mark moves right, the text grows), and nothing was skipped.
TEST(RepaintBurst, EveryRepaintIsAFrameOfItsOwnOnABusyMachine) {
  constexpr int kFrames = 30;
  TempFolder work(L"burst");
  const std::wstring movie = work + L"\\burst.movie";
  std::ofstream(movie.c_str(), std::ios::binary) << BurstMovie();
  std::vector<std::wstring> args = {movie,      L"--size", L"320x60", L"--frames",
                                    std::to_wstring(kFrames), L"--out", L"out", L"--events",
                                    L"--quiet"};
  std::wstring value;
  for (int i = 0; i < 6; ++i) {
    value += L"8";
    args.push_back(L"--set");
    args.push_back(L"v=" + value);
  }
  RunResult run;
  {
    SpinLoad load;
    run = Flashplay(args, work);
  }
  ASSERT_EQ(run.exitCode, 0u) << run.err;

  // The service reported every repaint (paint numbers have no gaps); the frames the tool took
  // are the repaints from the movie's first on, one each.
  std::vector<std::uint32_t> captured;
  json end;
  for (const json& line : JsonLines(run.out)) {
    if (line.value("event", "") == "captured") captured.push_back(line.value("paint", 0u));
    if (line.value("event", "") == "capture_end") end = line;
  }
  ASSERT_EQ(captured.size(), static_cast<std::size_t>(kFrames)) << run.out;
  for (std::size_t i = 1; i < captured.size(); ++i)
    EXPECT_EQ(captured[i], captured[i - 1] + 1) << "frame " << i + 1 << " is not the next repaint";
  ASSERT_TRUE(end.is_object()) << run.out;
  EXPECT_EQ(end["skipped_total"], 0) << run.out;

  int lastMark = -1, lastText = -1;
  for (int i = 1; i <= kFrames; ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    wchar_t name[32];
    swprintf(name, 32, L"\\out\\frame_%04d.png", i);
    const flashplay::Image frame = ReadPng(work + name);
    ASSERT_EQ(frame.width, kWidth);
    ASSERT_EQ(frame.height, kHeight);
    const int mark = MarkColumn(frame), text = TextPixels(frame);
    ASSERT_GE(mark, 0);
    // Each repaint changed something, and nothing goes back: its own pixels, in order.
    EXPECT_GE(mark, lastMark);
    EXPECT_GE(text, lastText);
    EXPECT_TRUE(mark != lastMark || text != lastText)
        << "the same picture as the frame before (mark at " << mark << ", " << text
        << " text pixels): a repaint's own pixels are missing";
    lastMark = mark;
    lastText = text;
  }
}

}  // namespace
