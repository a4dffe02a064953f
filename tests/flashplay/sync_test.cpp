// flashplay --script's barrier: "sync" returns once the service has carried out every command
// before it, their events written first, so that a snapshot after it shows their paints.
#include <gtest/gtest.h>

#include <windows.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

// This test exe's one PNG decoder, for the snapshots (flashplay_runner.h reads them).
#define STB_IMAGE_IMPLEMENTATION
#define STBI_NO_STDIO
#include <stb/stb_image.h>
#undef STB_IMAGE_IMPLEMENTATION

#include "flashplay_runner.h"
#include "options/options.h"

namespace {

using flashplay_test::Flashplay;
using flashplay_test::ReadPng;
using flashplay_test::RunResult;
using flashplay_test::TempFolder;
using nlohmann::json;

// Runs scripts holding the sync command through flashplay and checks its promise from two sides.
// The snapshot test reads pixels: after a jump and a sync, the picture must show the frame jumped
// to. The order test reads the event lines: what earlier commands caused must be written before
// the synced line. Lines and Find turn the output into JSON lines and search them, with -1 for no
// match.
std::vector<json> Lines(const std::string& out) { return flashplay_test::JsonLines(out); }

int Find(const std::vector<json>& lines, const json& fields, int from = 0) {
  return flashplay_test::FindLine(lines, fields, from);
}

// A red square that stands at x = 20 * N in the frame labelled fN, on black.
constexpr int kPositions = 5;
void WriteSteppingMovie(const std::wstring& path) {
  std::ofstream movie(path.c_str(), std::ios::binary);
  // The movie does not play by itself, so the square moves only when the script jumps to a label.
  movie << "flashmovie 1\nstage 100 20\nfps 20\nbackground #000000\nframes " << kPositions
        << "\nautoplay no\nloop no\nrect r 0 5 10 10 #FF0000 255\n";
  // Starts at frame 1 because the rect line already puts the square at x 0 for frame 0. Frame 3,
  // for example, gets x 60.
  for (int f = 1; f < kPositions; ++f) movie << "move r " << f << " " << 20 * f << " 5\n";
  for (int f = 0; f < kPositions; ++f) movie << "label f" << f << " " << f << "\n";
}

TEST(Sync, ASnapshotAfterItShowsThePaintOfEveryCommandBeforeIt) {
  TempFolder work(L"sync-snapshot");
  const std::wstring movie = work + L"\\stepping.movie";
  WriteSteppingMovie(movie);
  // The first jump leaves the opening frame, and no label follows itself, so a snapshot taken too
  // early shows the square in a wrong place and not by chance in the right one.
  const int order[] = {3, 1, 4, 0, 2};
  std::string script = R"({"cmd":"create","width":100,"height":20})"
                       "\n"
                       R"({"cmd":"movie","url":)" +
                       json(flashplay::Narrow(movie)).dump() +
                       "}\n"
                       R"({"cmd":"wait","for":"frame","timeout":10000})"
                       "\n";
  for (int step = 0; step < static_cast<int>(std::size(order)); ++step) {
    const std::wstring png = work + L"\\step" + std::to_wstring(step) + L".png";
    // Nothing but the sync stands between the jump and the snapshot; a wait here would hide a sync
    // that returns too soon.
    script += R"({"cmd":"goto_label","target":"/","label":"f)" + std::to_string(order[step]) +
              "\"}\n"
              R"({"cmd":"sync"})"
              "\n"
              R"({"cmd":"snapshot","opaque":true,"file":)" +
              json(flashplay::Narrow(png)).dump() + "}\n";
  }
  RunResult run = Flashplay({L"--script", L"-"}, work, &script);
  EXPECT_EQ(run.exitCode, 0u) << run.out << run.err;
  const std::vector<json> lines = Lines(run.out);
  EXPECT_EQ(Find(lines, {{"event", "script_error"}}), -1) << run.out;
  for (int step = 0; step < static_cast<int>(std::size(order)); ++step) {
    SCOPED_TRACE("step " + std::to_string(step) + ": label f" + std::to_string(order[step]));
    const flashplay::Image image = ReadPng(work + L"\\step" + std::to_wstring(step) + L".png");
    // The offsets below are worked out from this width, so a picture of another size must not get
    // that far.
    ASSERT_EQ(image.width, 100);
    for (int at = 0; at < kPositions; ++at) {
      // The middle of the square if it stands at this position: row 10 and column 20 * at + 5,
      // four bytes a pixel. For position 3 that is (10 * 100 + 65) * 4 = 4260.
      const std::uint8_t* p = image.rgba.data() + (10 * image.width + 20 * at + 5) * 4;
      const bool red = p[0] > 200 && p[1] < 50 && p[2] < 50;
      // All five positions are looked at, so a square left over at its old place fails as well as
      // one missing from the new.
      EXPECT_EQ(red, at == order[step]) << "the square at x " << 20 * at;
    }
  }
}

TEST(Sync, ComesAfterTheEventsOfEveryCommandBeforeItOfEveryView) {
  const struct {
    const char* name;
    std::vector<const char*> lines;
    std::vector<json> before;  // in this order, before "synced"
  } rows[] = {
      {"before any view: nothing to wait for, and no view opened by it",
       {R"({"cmd":"sync","tag":"first"})"},
       {}},
      {"after a close, with no view open",
       {R"({"cmd":"open_view"})", R"({"cmd":"close_view"})", R"({"cmd":"sync"})"},
       {{{"event", "view_opened"}, {"view", 1}}, {{"event", "view_closed"}, {"view", 1}}}},
      {"commands to two views",
       {R"({"cmd":"open_view"})", R"({"cmd":"open_view"})", R"({"cmd":"raw","view":1,"id":65559})",
        R"({"cmd":"raw","view":2,"id":65560})", R"({"cmd":"sync","tag":7})"},
       {{{"event", "not_handled"}, {"view", 1}, {"id", 65559}},
        {{"event", "not_handled"}, {"view", 2}, {"id", 65560}}}},
      {"a wait after it still sees what it let in",
       {R"({"cmd":"create","width":80,"height":60})", R"({"cmd":"sync"})",
        R"({"cmd":"wait","for":"surface","timeout":10000})"},
       {{{"event", "surface"}, {"view", 1}, {"width", 80}}}},
  };
  TempFolder work(L"sync-order");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string script;
    for (const char* line : row.lines) script += std::string(line) + "\n";
    RunResult run = Flashplay({L"--script", L"-"}, work, &script);
    EXPECT_EQ(run.exitCode, 0u) << run.out << run.err;
    const std::vector<json> lines = Lines(run.out);
    EXPECT_EQ(Find(lines, {{"event", "script_error"}}), -1) << run.out;
    // Matters for the last row: the surface event is written before synced, and the wait that
    // follows the sync must still be met by it.
    EXPECT_EQ(Find(lines, {{"event", "wait_timeout"}}), -1) << run.out;
    const int synced = Find(lines, {{"event", "synced"}});
    ASSERT_GE(synced, 0) << run.out;
    // A sync covers the commands to all views, so its event names none.
    EXPECT_FALSE(lines[synced].contains("view")) << lines[synced].dump();
    // The reference keeps the parsed temporary alive to the end of the loop body. A tag must come
    // back as the same JSON value, be it the text first or the number 7. The last row ends in a
    // wait, which has no tag to compare.
    const json& sent = json::parse(row.lines.back());
    if (sent.contains("tag")) EXPECT_EQ(lines[synced]["tag"], sent["tag"]) << lines[synced].dump();
    int at = 0;
    for (const json& expected : row.before) {
      const int found = Find(lines, expected, at);
      ASSERT_GE(found, 0) << "no " << expected.dump() << "\n" << run.out;
      // Being found is not enough, since an event written after synced would match too; its index
      // must be the lower one.
      EXPECT_LT(found, synced) << expected.dump() << " after synced\n" << run.out;
      at = found + 1;
    }
    // Applies to the first row, whose only command is the sync: it must not open a view on its
    // own.
    if (row.before.empty()) EXPECT_EQ(Find(lines, {{"event", "view_opened"}}), -1) << run.out;
  }
}

}  // namespace
