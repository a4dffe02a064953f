// flashplay --compare as a user runs it: a capture of a movie becomes the golden frames, and
// later captures of the same movie are checked against them, with the exit code, the events,
// the summary and the difference images the user sees.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "capture/movie.h"
#include "flashplay_runner.h"
#include "image/image.h"
#include "options/options.h"

namespace {

using flashplay_test::DiffFile;
using flashplay_test::Flashplay;
using flashplay_test::ReadAll;
using flashplay_test::ReadPng;
using flashplay_test::RunResult;
using flashplay_test::TempFolder;
using nlohmann::json;

constexpr int kWidth = 160, kHeight = 120, kFrames = 5;

// The stand-in moves a movie on one frame per timer tick and flashplay takes a frame per
// repaint, so which movie frame a capture's frame shows depends on the clock and on repaints
// the service published twice before flashplay took one; the first frame is the control's
// paint before any movie, which is white. This movie looks the same in every frame and like
// that first paint: its only element is invisible. It still moves, so that the control keeps
// repainting and every capture has its frames.
constexpr char kMovie[] =
    "flashmovie 1\nstage 160 120\nfps 25\nbackground #FFFFFF\nframes 8\nautoplay yes\n"
    "loop yes\nrect mover 0 0 4 4 #000000 0\nmove mover 7 100 80\n";

std::wstring Numbered(const std::wstring& folder, const wchar_t* stem, int index) {
  wchar_t name[40];
  _snwprintf(name, 40, L"\\%ls_%04d.png", stem, index);
  return folder + name;
}

bool Exists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::vector<json> Events(const std::string& out, const char* kind) {
  std::vector<json> picked;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] != '{') continue;
    json event = json::parse(line, nullptr, false);
    if (!event.is_discarded() && event.value("event", "") == kind) picked.push_back(event);
  }
  return picked;
}

// A capture of the movie into `work`\gold, checked to be what the movie shows.
void CaptureGolden(const std::wstring& work) {
  {
    std::ofstream movie((work + L"\\plain.movie").c_str(), std::ios::binary);
    movie << kMovie;
  }
  RunResult run = Flashplay({L"plain.movie", L"--size", L"160x120", L"--frames",
                             std::to_wstring(kFrames), L"--out", L"gold", L"--quiet"},
                            work);
  ASSERT_EQ(run.exitCode, 0u) << run.err;
  for (int i = 1; i <= kFrames; ++i) {
    flashplay::Image frame = ReadPng(Numbered(work + L"\\gold", L"frame", i));
    ASSERT_EQ(frame.width, kWidth) << "frame " << i;
    ASSERT_EQ(frame.height, kHeight) << "frame " << i;
    for (std::size_t b = 0; b < frame.rgba.size(); ++b)
      ASSERT_EQ(frame.rgba[b], 255) << "frame " << i << " is opaque white, byte " << b;
  }
  ASSERT_FALSE(Exists(Numbered(work + L"\\gold", L"frame", kFrames + 1)));
}

// A copy of the golden folder with frame `index` changed in a 10x10 square at (30, 40).
void CopyWithSquare(const std::wstring& from, const std::wstring& to, int index,
                    std::uint8_t grey) {
  ASSERT_TRUE(CreateDirectoryW(to.c_str(), nullptr));
  for (int i = 1; i <= kFrames; ++i) {
    ASSERT_TRUE(
        CopyFileW(Numbered(from, L"frame", i).c_str(), Numbered(to, L"frame", i).c_str(), TRUE));
  }
  flashplay::Image frame = ReadPng(Numbered(from, L"frame", index));
  ASSERT_EQ(frame.width, kWidth);
  for (int y = 40; y < 50; ++y)
    for (int x = 30; x < 40; ++x)
      for (int c = 0; c < 3; ++c) frame.rgba[(y * kWidth + x) * 4 + c] = grey;
  const common::Status written = flashplay::WritePng(Numbered(to, L"frame", index), frame);
  ASSERT_TRUE(written.ok()) << written.message;
}

TEST(FlashplayCompare, ACaptureAgainstItsGoldenFrames) {
  TempFolder work(L"compare");
  ASSERT_NO_FATAL_FAILURE(CaptureGolden(work));
  // Frame 3 with a black square (a difference of 255), and one a difference of 20 away.
  ASSERT_NO_FATAL_FAILURE(CopyWithSquare(work + L"\\gold", work + L"\\black", 3, 0));
  ASSERT_NO_FATAL_FAILURE(CopyWithSquare(work + L"\\gold", work + L"\\grey", 3, 235));

  const struct {
    const char* name;
    const wchar_t* golden;
    const wchar_t* tolerance;  // nullptr: the default, 0
    DWORD exitCode;
    int failingFrame;  // 0: none
    int maxDiff;
  } cases[] = {
      {"the same movie", L"gold", nullptr, flashplay::kExitOk, 0, 0},
      {"one golden frame altered", L"black", nullptr, flashplay::kExitCompareFailed, 3, 255},
      {"a difference one above the tolerance", L"grey", L"19", flashplay::kExitCompareFailed, 3,
       20},
      {"a difference within the tolerance", L"grey", L"20", flashplay::kExitOk, 0, 20},
      {"a large difference under a large tolerance", L"black", L"255", flashplay::kExitOk, 0, 255},
  };
  for (std::size_t row = 0; row < std::size(cases); ++row) {
    const auto& c = cases[row];
    SCOPED_TRACE(testing::Message() << "row " << row << ": " << c.name);
    const std::wstring diffs = L"diffs-" + std::to_wstring(row);
    std::vector<std::wstring> args = {L"plain.movie",
                                      L"--size",
                                      L"160x120",
                                      L"--frames",
                                      std::to_wstring(kFrames),
                                      L"--out",
                                      L"captured-" + std::to_wstring(row),
                                      L"--compare",
                                      c.golden,
                                      L"--diffs",
                                      diffs,
                                      L"--events"};
    if (c.tolerance) args.insert(args.end(), {L"--tolerance", c.tolerance});
    RunResult run = Flashplay(args, work);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;

    auto frames = Events(run.out, "compare");
    ASSERT_EQ(frames.size(), static_cast<std::size_t>(kFrames)) << run.out;
    for (int i = 1; i <= kFrames; ++i) {
      const json& f = frames[i - 1];
      SCOPED_TRACE(f.dump());
      EXPECT_EQ(f["frame"], i);
      EXPECT_TRUE(f.contains("t"));
      EXPECT_EQ(f["golden"], flashplay::Narrow(Numbered(work + L"\\" + c.golden, L"frame", i)));
      const bool fails = i == c.failingFrame;
      EXPECT_EQ(f["pass"], !fails);
      EXPECT_EQ(f["differing"], fails ? 100 : 0);
      EXPECT_EQ(f["max_diff"], i == 3 ? c.maxDiff : 0);
      EXPECT_EQ(f.contains("diff"), fails);
    }
    auto summary = Events(run.out, "compare_summary");
    ASSERT_EQ(summary.size(), 1u) << run.out;
    EXPECT_EQ(summary[0]["pass"], c.failingFrame == 0);
    EXPECT_EQ(summary[0]["frames"], kFrames);
    const std::string said = run.out + run.err;
    EXPECT_NE(said.find("compare: " + std::to_string(kFrames) + " frames against " +
                        flashplay::Narrow(c.golden)),
              std::string::npos)
        << said;

    // Nothing written when every frame matches; otherwise the one failing frame's image,
    // red where the square is and grey around it.
    const std::wstring diffFolder = work + L"\\" + diffs;
    if (c.failingFrame == 0) {
      EXPECT_FALSE(Exists(diffFolder));
      continue;
    }
    EXPECT_NE(said.find("worst frame 3: 100 pixels, max difference " + std::to_string(c.maxDiff)),
              std::string::npos)
        << said;
    for (int i = 1; i <= kFrames; ++i)
      EXPECT_EQ(Exists(DiffFile(diffFolder, i)), i == c.failingFrame) << "diff " << i;
    EXPECT_EQ(frames[2]["diff"], flashplay::Narrow(DiffFile(diffFolder, 3)));
    flashplay::Image diff = ReadPng(DiffFile(diffFolder, 3));
    ASSERT_EQ(diff.width, kWidth);
    ASSERT_EQ(diff.height, kHeight);
    int red = 0, grey = 0;
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        const std::uint8_t* p = &diff.rgba[(y * kWidth + x) * 4];
        const bool inSquare = x >= 30 && x < 40 && y >= 40 && y < 50;
        ASSERT_EQ(p[3], 255);
        if (inSquare) {
          red += p[0] > 0 && p[1] == 0 && p[2] == 0;
        } else {
          grey += p[0] == p[1] && p[1] == p[2];
        }
      }
    }
    EXPECT_EQ(red, 100);
    EXPECT_EQ(grey, kWidth * kHeight - 100);
  }
}

// A capture that ends before its golden frames do fails; so does a golden folder that holds
// no frames, before anything is played.
TEST(FlashplayCompare, ShortCapturesAndEmptyGoldenFoldersFail) {
  TempFolder work(L"compare-short");
  ASSERT_NO_FATAL_FAILURE(CaptureGolden(work));
  ASSERT_TRUE(CreateDirectoryW((work + L"\\empty").c_str(), nullptr));

  RunResult shorter =
      Flashplay({L"plain.movie", L"--size", L"160x120", L"--frames", L"3", L"--out", L"captured",
                 L"--compare", L"gold", L"--diffs", L"diffs", L"--events"},
                work);
  EXPECT_EQ(shorter.exitCode, static_cast<DWORD>(flashplay::kExitCompareFailed)) << shorter.err;
  EXPECT_EQ(Events(shorter.out, "compare").size(), 3u) << shorter.out;
  auto summary = Events(shorter.out, "compare_summary");
  ASSERT_EQ(summary.size(), 1u) << shorter.out;
  EXPECT_EQ(summary[0]["pass"], false);
  EXPECT_EQ(summary[0]["leftover"], kFrames - 3);
  EXPECT_EQ(summary[0]["first_leftover"],
            flashplay::Narrow(Numbered(work + L"\\gold", L"frame", 4)));
  const std::string said = shorter.out + shorter.err;
  EXPECT_NE(said.find("2 golden frames left over"), std::string::npos) << said;
  EXPECT_FALSE(Exists(work + L"\\diffs")) << "no frame differed";

  RunResult empty =
      Flashplay({L"plain.movie", L"--size", L"160x120", L"--frames", L"3", L"--out",
                 L"captured-empty", L"--compare", L"empty", L"--diffs", L"diffs-empty"},
                work);
  EXPECT_NE(empty.exitCode, static_cast<DWORD>(flashplay::kExitOk));
  EXPECT_NE(empty.exitCode, static_cast<DWORD>(flashplay::kExitCompareFailed))
      << "nothing was compared";
  EXPECT_NE(empty.err.find("no golden frames in empty"), std::string::npos) << empty.err;
  EXPECT_FALSE(Exists(work + L"\\diffs-empty"));
}

// A capture with Options as the command line makes them (--compare with a limit of differing
// pixels, --update-golden), run in this process against the real service.
struct MovieRun {
  int exitCode = -1;
  std::string events, messages;
};
MovieRun RunMovieWith(const std::wstring& work, const std::wstring& golden,
                      void (*adjust)(flashplay::Options*)) {
  flashplay::Options options;
  options.movie = work + L"\\plain.movie";
  options.width = kWidth;
  options.height = kHeight;
  options.frames = kFrames;
  options.writeFrames = false;
  options.compare = work + L"\\" + golden;
  options.diffs = work + L"\\diffs-" + golden;
  options.events = true;
  adjust(&options);
  std::ostringstream events, messages;
  MovieRun run;
  run.exitCode = flashplay::RunMovie(options, events, messages);
  run.events = events.str();
  run.messages = messages.str();
  return run;
}

TEST(FlashplayCompare, ALimitOfDifferingPixelsPassesAFrameWithThatFew) {
  TempFolder work(L"compare-limit");
  ASSERT_NO_FATAL_FAILURE(CaptureGolden(work));
  // Frame 3 has 100 pixels of 19200 that differ.
  ASSERT_NO_FATAL_FAILURE(CopyWithSquare(work + L"\\gold", work + L"\\black", 3, 0));
  const struct {
    const char* name;
    void (*adjust)(flashplay::Options*);
    int exitCode;
    int limit;
  } cases[] = {
      {"exactly the differing pixels", [](flashplay::Options* o) { o->maxDifferingPixels = 100; },
       flashplay::kExitOk, 100},
      {"one fewer", [](flashplay::Options* o) { o->maxDifferingPixels = 99; },
       flashplay::kExitCompareFailed, 99},
      {"a share that allows 101", [](flashplay::Options* o) { o->maxDifferingShare = 0.0053; },
       flashplay::kExitOk, 101},
      {"a share that allows 96", [](flashplay::Options* o) { o->maxDifferingShare = 0.005; },
       flashplay::kExitCompareFailed, 96},
  };
  for (std::size_t row = 0; row < std::size(cases); ++row) {
    const auto& c = cases[row];
    SCOPED_TRACE(testing::Message() << "row " << row << ": " << c.name);
    const MovieRun run = RunMovieWith(work, L"black", c.adjust);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.messages;
    const auto frames = Events(run.events, "compare");
    ASSERT_EQ(frames.size(), static_cast<std::size_t>(kFrames)) << run.events;
    const json& third = frames[2];
    EXPECT_EQ(third["differing"], 100) << third.dump();
    EXPECT_EQ(third["limit"], c.limit) << third.dump();
    const bool fails = c.exitCode != flashplay::kExitOk;
    EXPECT_EQ(third["pass"], !fails) << third.dump();
    // A failing frame's three files, named after it, and the message says where they are.
    const std::wstring diffs = work + L"\\diffs-black";
    for (const wchar_t* kind : {L"actual", L"golden", L"diff"})
      EXPECT_EQ(Exists(flashplay_test::CheckFile(diffs, 3, kind)), fails)
          << flashplay::Narrow(kind);
    if (fails) {
      EXPECT_NE(
          third.value("message", "").find(flashplay::Narrow(diffs + L"\\frame_0003.actual.png")),
          std::string::npos)
          << third.dump();
      EXPECT_EQ(ReadAll(flashplay_test::CheckFile(diffs, 3, L"golden")),
                ReadAll(Numbered(work + L"\\black", L"frame", 3)));
      std::error_code ignored;
      std::filesystem::remove_all(diffs, ignored);
    }
  }
}

TEST(FlashplayCompare, UpdateGoldenMakesThisRunsFramesTheGoldenOnes) {
  TempFolder work(L"compare-update");
  ASSERT_NO_FATAL_FAILURE(CaptureGolden(work));
  // Golden frames that no longer match, and more of them than the capture has.
  ASSERT_NO_FATAL_FAILURE(CopyWithSquare(work + L"\\gold", work + L"\\stale", 3, 0));
  ASSERT_TRUE(CopyFileW(Numbered(work + L"\\gold", L"frame", 1).c_str(),
                        Numbered(work + L"\\stale", L"frame", kFrames + 1).c_str(), TRUE));
  const MovieRun before = RunMovieWith(work, L"stale", [](flashplay::Options*) {});
  EXPECT_EQ(before.exitCode, flashplay::kExitCompareFailed) << before.messages;

  const MovieRun update =
      RunMovieWith(work, L"stale", [](flashplay::Options* o) { o->updateGolden = true; });
  EXPECT_EQ(update.exitCode, flashplay::kExitOk) << update.messages;
  EXPECT_TRUE(Events(update.events, "compare").empty()) << "nothing is compared";
  const auto updated = Events(update.events, "golden_updated");
  ASSERT_EQ(updated.size(), 1u) << update.events;
  EXPECT_EQ(updated[0]["frames"], kFrames);
  for (int i = 1; i <= kFrames; ++i) {
    EXPECT_TRUE(ReadPng(Numbered(work + L"\\stale", L"frame", i)).rgba ==
                ReadPng(Numbered(work + L"\\gold", L"frame", i)).rgba)
        << "frame " << i;
  }
  EXPECT_FALSE(Exists(Numbered(work + L"\\stale", L"frame", kFrames + 1)))
      << "the folder holds this run's frames alone";

  // The next capture matches them, as a user runs it.
  RunResult after =
      Flashplay({L"plain.movie", L"--size", L"160x120", L"--frames", std::to_wstring(kFrames),
                 L"--compare", L"stale", L"--diffs", L"diffs-after"},
                work);
  EXPECT_EQ(after.exitCode, static_cast<DWORD>(flashplay::kExitOk)) << after.err;
}

// Folders given as Linux paths (flashplay under Wine, run from a Linux shell) are named so in
// the events and the summary, with Linux separators, not as Wine's Z:\ paths.
TEST(FlashplayCompare, FoldersGivenAsLinuxPathsAreNamedSo) {
  // Wine's drive Z: is the Linux root: the folder is made through it, and named from Linux.
  const std::wstring leaf = L"flashplay-test-" + std::to_wstring(GetCurrentProcessId()) + L"-linux";
  const std::wstring windows = L"Z:\\tmp\\" + leaf;
  const std::string linux = "/tmp/" + flashplay::Narrow(leaf);
  ASSERT_TRUE(CreateDirectoryW(windows.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
  struct Cleanup {
    std::wstring path;
    ~Cleanup() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  } cleanup{windows};
  std::ofstream((windows + L"\\plain.movie").c_str(), std::ios::binary) << kMovie;
  const std::wstring movie = windows + L"\\plain.movie";
  const std::wstring gold = flashplay::Widen(linux + "/gold");
  const std::wstring diffs = flashplay::Widen(linux + "/diffs");
  RunResult made = Flashplay({movie, L"--size", L"160x120", L"--frames", L"2", L"--compare", gold,
                              L"--update-golden", L"--events", L"--quiet"},
                             windows);
  ASSERT_EQ(made.exitCode, 0u) << made.err;
  const std::vector<json> updated = Events(made.out, "golden_updated");
  ASSERT_EQ(updated.size(), 1u) << made.out;
  EXPECT_EQ(updated[0]["golden_dir"], linux + "/gold");
  // Another size: every frame fails, and its files are written.
  RunResult run = Flashplay({movie, L"--size", L"80x60", L"--frames", L"1", L"--compare", gold,
                             L"--diffs", diffs, L"--events", L"--quiet"},
                            windows);
  EXPECT_EQ(run.exitCode, static_cast<DWORD>(flashplay::kExitCompareFailed)) << run.err;
  const std::vector<json> compared = Events(run.out, "compare");
  ASSERT_EQ(compared.size(), 1u) << run.out;
  EXPECT_EQ(compared[0]["golden"], linux + "/gold/frame_0001.png");
  EXPECT_EQ(compared[0]["written"]["actual"], linux + "/diffs/frame_0001.actual.png");
  const std::vector<json> summary = Events(run.out, "compare_summary");
  ASSERT_EQ(summary.size(), 1u) << run.out;
  EXPECT_EQ(summary[0]["golden_dir"], linux + "/gold");
  EXPECT_EQ(summary[0]["diff_dir"], linux + "/diffs");
  EXPECT_EQ(summary[0]["first_leftover"], linux + "/gold/frame_0002.png");
  EXPECT_EQ(run.out.find("Z:"), std::string::npos) << run.out;
  EXPECT_TRUE(Exists(windows + L"\\diffs\\frame_0001.actual.png"));
}

}  // namespace
