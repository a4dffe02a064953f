// Captures by repaint on a busy machine, through the real tool: flashplay.exe, run as a user
// runs it beside the real service and the registered stand-in control, while this bench keeps
// every core busy (one spinning thread per processor, for the length of the runs only).
// Prints "name: value" lines:
//   capture_by_repaint_loaded_taken_vs_published  two captures by repaint (`--out DIR`, then
//       `--compare DIR`) of a movie that repaints in bursts (8 repaints 8 ms apart, then a
//       pause of 16 movie frames): the repaints whose own picture is in the first capture's
//       frames (taken: distinct pictures, read back from the PNG files) over the repaints
//       the service published over the same span (published: the paint numbers of the
//       first and last frame's `captured` events; the service numbers every repaint, and
//       each one shows the mark elsewhere). Goal 1.000. The _taken and _published lines give
//       the counts.
//   capture_by_repaint_loaded_runs_equal  1 when the second capture matched the first
//       (`--compare` exited 0), 0 when not. Goal 1.
//   capture_by_repaint_loaded_spinners  the spinning threads beside the runs.
// A figure that could not be measured is "n/a"; a failed run says why on stderr.
#include <windows.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
// stb_image's code in this file (flashplay's own is private to it); the runner below reads
// PNG files with it.
#define STB_IMAGE_IMPLEMENTATION
#define STBI_NO_STDIO
#include <stb/stb_image.h>
#undef STB_IMAGE_IMPLEMENTATION

#include "base/exit_codes.h"
#include "flashplay/flashplay_runner.h"
#include "flashplay/spin_load.h"
#include "image/image.h"

namespace {

using flashplay_test::Flashplay;
using flashplay_test::JsonLines;
using flashplay_test::ReadPng;
using flashplay_test::RunResult;
using flashplay_test::SpinLoad;
using flashplay_test::TempFolder;

constexpr int kWidth = 320, kHeight = 60;
constexpr int kFrames = 60;

// A white mark 4 pixels wide: 8 moves of 3 pixels 8 ms apart, then 16 movie frames still (no
// repaint), ten times over.
std::string BurstMovie() {
  std::string m = "flashmovie 1\nstage 320 60\nfps 120\nbackground #000000\nframes 240\n"
                  "autoplay yes\nloop no\nrect mark 0 0 4 60 #FFFFFF 255\n";
  int x = 0;
  for (int burst = 0; burst < 10; ++burst) {
    const int start = burst * 24;
    x += 24;
    m += "move mark " + std::to_string(start + 8) + " " + std::to_string(x) + " 0\n";
    if (start + 23 < 240)
      m += "move mark " + std::to_string(start + 23) + " " + std::to_string(x) + " 0\n";
  }
  return m;
}

// The mark's left edge in the middle row; -1 when none.
int MarkColumn(const flashplay::Image& image) {
  if (image.width != kWidth || image.height != kHeight) return -1;
  const std::uint8_t* row = image.rgba.data() + static_cast<std::size_t>(kHeight / 2) * kWidth * 4;
  for (int x = 0; x < kWidth; ++x) {
    if (row[x * 4] > 128) return x;
  }
  return -1;
}

// The paint numbers of a run's `captured` events, in order.
std::vector<std::uint32_t> CapturedPaints(const RunResult& run) {
  std::vector<std::uint32_t> paints;
  for (const auto& line : JsonLines(run.out)) {
    if (line.value("event", "") == "captured") paints.push_back(line.value("paint", 0u));
  }
  return paints;
}

}  // namespace

int wmain() {
  TempFolder work(L"repaint-bench");
  const std::wstring movie = work + L"\\burst.movie";
  std::ofstream(movie.c_str(), std::ios::binary) << BurstMovie();
  const std::vector<std::wstring> common = {movie, L"--size", L"320x60", L"--frames",
                                            std::to_wstring(kFrames), L"--events", L"--quiet"};
  auto with = [&](std::initializer_list<std::wstring> more) {
    std::vector<std::wstring> args = common;
    args.insert(args.end(), more);
    return args;
  };
  const unsigned spinners = SpinLoad::Processors();
  RunResult first, second;
  try {
    SpinLoad load(spinners);
    first = Flashplay(with({L"--out", L"golden"}), work);
    second = Flashplay(with({L"--compare", L"golden"}), work);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "repaint_bench: %s\n", e.what());
  }
  std::printf("capture_by_repaint_loaded_spinners: %u\n", spinners);

  std::vector<std::uint32_t> paints;
  try {
    paints = CapturedPaints(first);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "repaint_bench: the first run's events do not read: %s\n", e.what());
  }
  if (first.exitCode != 0 || paints.size() != static_cast<std::size_t>(kFrames)) {
    std::fprintf(stderr, "repaint_bench: the first capture exited with %lu and %zu frames: %s\n",
                 first.exitCode, paints.size(), first.err.c_str());
    std::printf("capture_by_repaint_loaded_taken_vs_published: n/a\n");
  } else {
    std::set<int> marks;
    for (int i = 1; i <= kFrames; ++i) {
      wchar_t name[40];
      swprintf(name, 40, L"\\golden\\frame_%04d.png", i);
      const int mark = MarkColumn(ReadPng(work + name));
      if (mark >= 0) marks.insert(mark);
    }
    const long published = static_cast<long>(paints.back() - paints.front()) + 1;
    const long taken = static_cast<long>(marks.size());
    std::printf("capture_by_repaint_loaded_taken_vs_published: %.3f\n",
                static_cast<double>(taken) / published);
    std::printf("capture_by_repaint_loaded_taken: %ld\n", taken);
    std::printf("capture_by_repaint_loaded_published: %ld\n", published);
  }
  if (first.exitCode != 0) {
    std::printf("capture_by_repaint_loaded_runs_equal: n/a\n");
  } else {
    if (second.exitCode != 0 && second.exitCode != flashplay::kExitCompareFailed)
      std::fprintf(stderr, "repaint_bench: the second capture exited with %lu: %s\n",
                   second.exitCode, second.err.c_str());
    std::printf("capture_by_repaint_loaded_runs_equal: %d\n", second.exitCode == 0 ? 1 : 0);
  }
  return 0;
}
