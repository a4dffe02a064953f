// flashplay movie mode as a user runs it, refusing what cannot work: outputs that name one
// path (before anything starts), and a movie that fails to load however few frames were
// asked for.
#include <gtest/gtest.h>

#include <windows.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "flashplay_runner.h"
#include "options/options.h"

namespace {

using flashplay_test::Flashplay;
using flashplay_test::RunResult;
using flashplay_test::Sample;
using flashplay_test::TempFolder;

bool Exists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The last capture_end event of the output, or null when there is none.
nlohmann::json CaptureEnd(const std::string& out) {
  nlohmann::json end;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    const auto event = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (event.is_object() && event.value("event", "") == "capture_end") end = event;
  }
  return end;
}

TEST(MovieRefusals, OutputsThatNameOnePathAreRefusedBeforeAnythingStarts) {
  TempFolder work(L"same-path");
  const std::wstring absolute = work + L"\\X.png";
  const struct {
    const char* name;
    std::vector<std::wstring> args;
    const char* says;                  // null: accepted, and the capture runs
    std::vector<const wchar_t*> made;  // what the run leaves, relative to the work folder
  } cases[] = {
      {"video and raw",
       {L"--video", L"X.png", L"--raw", L"X.png"},
       "--video and --raw name the same file",
       {}},
      {"frames and sheet",
       {L"--out", L"f", L"--sheet", L"f"},
       "--out and --sheet name the same",
       {}},
      {"sheet and video in another case",
       {L"--sheet", L"s.png", L"--video", L"S.PNG"},
       "--sheet and --video name the same file",
       {}},
      {"a trailing separator and a dot",
       {L"--out", L"f", L"--sheet", L"./f/"},
       "--out and --sheet name the same",
       {}},
      {"slashes and backslashes",
       {L"--raw", L"sub/r.png", L"--video", L"sub\\r.png"},
       "--video and --raw name the same file",
       {}},
      {"a relative and an absolute path",
       {L"--video", L"X.png", L"--raw", absolute},
       "--video and --raw name the same file",
       {}},
      {"the default frame folder and a sheet",
       {L"--sheet", L"frames"},
       "the default --out and --sheet name the same",
       {}},
      {"diffs in the golden folder",
       {L"--compare", L"gold", L"--diffs", L"GOLD"},
       "--compare and --diffs name the same folder",
       {}},
      {"frames where the default diffs go",
       {L"--out", L"diffs", L"--compare", L"gold"},
       "--out and the default --diffs name the same folder",
       {}},
      {"paths of their own",
       {L"--video", L"a.png", L"--raw", L"a.raw"},
       nullptr,
       {L"a.png", L"a.raw"}},
  };
  // A golden folder that exists, so that only the paths can be what is refused.
  CreateDirectoryW((work + L"\\gold").c_str(), nullptr);
  std::ofstream((work + L"\\gold\\frame_0001.png").c_str(), std::ios::binary) << "golden";
  for (std::size_t row = 0; row < std::size(cases); ++row) {
    const auto& c = cases[row];
    SCOPED_TRACE(std::string("row ") + std::to_string(row) + ": " + c.name);
    std::vector<std::wstring> args = {
        Sample(L"bounce.movie"), L"--size", L"64x48", L"--frames", L"1", L"--quiet"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult run = Flashplay(args, work);
    if (!c.says) {
      EXPECT_EQ(run.exitCode, 0u) << run.err;
    } else {
      EXPECT_EQ(run.exitCode, static_cast<DWORD>(flashplay::kExitUsage)) << run.err;
      EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
      EXPECT_NE(run.err.find("give each output a path of its own"), std::string::npos) << run.err;
    }
    // Refused before any output began: nothing was made.
    for (const wchar_t* left : {L"\\X", L"\\f", L"\\s.png", L"\\sub", L"\\frames", L"\\diffs"})
      EXPECT_FALSE(Exists(work + left)) << flashplay::Narrow(left);
    for (const wchar_t* made : c.made) {
      EXPECT_TRUE(Exists(work + L"\\" + made)) << flashplay::Narrow(made);
      DeleteFileW((work + L"\\" + made).c_str());
    }
  }
}

// The control repaints its surface when a movie it cannot load replaces the one before, and
// reports the failure after that repaint: the repaint shows nothing of the movie, and the
// capture fails however few frames it wanted.
TEST(MovieRefusals, AMovieThatFailsToLoadFailsTheCaptureAlthoughTheControlRepainted) {
  TempFolder work(L"failed-load");
  std::ofstream((work + L"\\empty.movie").c_str(), std::ios::binary);
  std::ofstream((work + L"\\words.movie").c_str(), std::ios::binary) << "not a movie\n";
  // A movie that draws nothing at all loads, and its first repaint is its frame.
  std::ofstream((work + L"\\blank.movie").c_str(), std::ios::binary)
      << "flashmovie 1\nstage 64 48\nfps 10\nbackground #204080\nframes 1\nautoplay no\n"
         "loop no\n";
  const struct {
    const char* name;
    std::vector<std::wstring> args;
    DWORD code;
    const char* ended;
  } cases[] = {
      {"an empty file, one frame",
       {L"empty.movie", L"--frames", L"1"},
       flashplay::kExitMovieFailed,
       "movie_failed"},
      {"an empty file, two frames",
       {L"empty.movie", L"--frames", L"2"},
       flashplay::kExitMovieFailed,
       "movie_failed"},
      {"an empty file at a fixed rate",
       {L"empty.movie", L"--fps", L"10", L"--frames", L"1"},
       flashplay::kExitMovieFailed,
       "movie_failed"},
      {"an empty file with the activation frame",
       {L"empty.movie", L"--frames", L"1", L"--activation-frame"},
       flashplay::kExitMovieFailed,
       "movie_failed"},
      {"words that are no movie",
       {L"words.movie", L"--frames", L"1"},
       flashplay::kExitMovieFailed,
       "movie_failed"},
      {"a movie that draws nothing",
       {L"blank.movie", L"--frames", L"1"},
       flashplay::kExitOk,
       "frames"},
  };
  for (std::size_t row = 0; row < std::size(cases); ++row) {
    const auto& c = cases[row];
    SCOPED_TRACE(std::string("row ") + std::to_string(row) + ": " + c.name);
    const std::wstring out = L"out" + std::to_wstring(row);
    std::vector<std::wstring> args = c.args;
    for (const wchar_t* more : {L"--size", L"64x48", L"--events", L"--out"}) args.push_back(more);
    args.push_back(out);
    RunResult run = Flashplay(args, work);
    EXPECT_EQ(run.exitCode, c.code) << run.err;
    const nlohmann::json end = CaptureEnd(run.out);
    EXPECT_TRUE(end.is_object()) << run.out;
    if (end.is_object()) EXPECT_EQ(end["ended"], c.ended) << end.dump();
    if (c.code == flashplay::kExitOk) {
      EXPECT_TRUE(Exists(work + L"\\" + out + L"\\frame_0001.png"));
    } else {
      EXPECT_NE(run.err.find("the movie failed"), std::string::npos) << run.err;
      EXPECT_FALSE(Exists(work + L"\\" + out)) << "a failed capture leaves no frames";
    }
  }
}

}  // namespace
