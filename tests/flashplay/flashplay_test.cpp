// flashplay.exe as a user runs it: a real service process, the stand-in control, PNG files on
// disk, events on standard output and the exit codes.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "flashplay_runner.h"
#include "image/image.h"
#include "options/options.h"

namespace {

using namespace flashplay_test;

struct Rgba {
  int r, g, b, a;
};
bool PixelOf(const std::wstring& png, int x, int y, Rgba* p, int* width = nullptr) {
  const flashplay::Image image = ReadPng(png);
  if (image.rgba.empty()) return false;
  const std::uint8_t* q = image.rgba.data() + (y * image.width + x) * 4;
  *p = {q[0], q[1], q[2], q[3]};
  if (width) *width = image.width;
  return true;
}

TEST(Flashplay, WritesTransparentFramesASheetAndEvents) {
  TempFolder work(L"overlay");
  RunResult run =
      Flashplay({Sample(L"overlay.movie"), L"--size", L"400x300", L"--transparent", L"--frames",
                 L"4", L"--out", L"out", L"--sheet", L"sheet.png", L"--events", L"--quiet"},
                work);
  ASSERT_EQ(run.exitCode, 0u) << run.err;
  for (int i = 1; i <= 4; ++i) {
    wchar_t name[32];
    swprintf(name, 32, L"\\out\\frame_%04d.png", i);
    EXPECT_NE(GetFileAttributesW((work + name).c_str()), INVALID_FILE_ATTRIBUTES) << i;
  }
  // The blue rectangle (alpha 192) stands still: straight blue with its alpha in the PNG.
  Rgba blue{};
  int width = 0;
  ASSERT_TRUE(PixelOf(work + L"\\out\\frame_0004.png", 200, 140, &blue, &width));
  EXPECT_EQ(width, 400);
  EXPECT_EQ(blue.r, 0);
  EXPECT_EQ(blue.g, 0);
  EXPECT_NEAR(blue.b, 255, 1);
  EXPECT_NEAR(blue.a, 192, 1);
  Rgba nothing{};
  ASSERT_TRUE(PixelOf(work + L"\\out\\frame_0004.png", 396, 4, &nothing));
  EXPECT_EQ(nothing.a, 0);
  Rgba sheet{};
  EXPECT_TRUE(PixelOf(work + L"\\sheet.png", 0, 0, &sheet));
  EXPECT_EQ(sheet.a, 255);

  // Every line is a JSON object with a time; the view opens first, then its surface comes.
  std::istringstream lines(run.out);
  std::string line;
  int frames = 0, surfaces = 0;
  std::vector<nlohmann::json> captured;
  nlohmann::json end;
  int index = 0;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    auto event = nlohmann::json::parse(line);
    ASSERT_TRUE(event.contains("t")) << line;
    const char* const expected[] = {"view_opened", "surface"};
    if (index < 2) {
      EXPECT_EQ(event["event"], expected[index]) << line;
    }
    ++index;
    if (event["event"] == "surface") {
      ++surfaces;
      EXPECT_EQ(event["width"], 400);
      EXPECT_EQ(event["height"], 300);
    }
    frames += event["event"] == "frame";
    if (event["event"] == "captured") captured.push_back(event);
    if (event["event"] == "capture_end") end = event;
  }
  EXPECT_EQ(surfaces, 1);
  EXPECT_GE(frames, 4);
  // Each frame file has its event, numbered as the file is, naming the repaint it shows.
  ASSERT_EQ(captured.size(), 4u) << run.out;
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(captured[i]["frame"], i + 1);
    EXPECT_EQ(captured[i]["view"], 1);
    EXPECT_GE(captured[i]["paint"].get<int>(), 2) << "not the activation paint";
  }
  ASSERT_TRUE(end.is_object()) << "a closing summary event\n" << run.out;
  EXPECT_EQ(end["frames"], 4);
  EXPECT_EQ(end["ended"], "frames");
  EXPECT_EQ(end["skipped_total"], 0);
}

// The movie's button and blue rectangle never move while the other shapes do: each of them
// is whole in every frame written, not only where the last repaint happened to be.
TEST(Flashplay, StillShapesAreWholeInEveryTransparentFrame) {
  constexpr int kFrames = 15;
  TempFolder work(L"still");
  RunResult run = Flashplay({Sample(L"overlay.movie"), L"--size", L"400x300", L"--transparent",
                             L"--frames", std::to_wstring(kFrames), L"--out", L"out", L"--quiet"},
                            work);
  ASSERT_EQ(run.exitCode, 0u) << run.err;
  const struct {
    const char* name;
    int left, top, right, bottom, alpha;
  } shapes[] = {
      {"button", 340, 120, 390, 150, 200},
      {"blue rectangle", 150, 110, 250, 170, 192},
  };
  // The control's paint at activation, before the movie, is no frame of the movie.
  for (int i = 1; i <= kFrames; ++i) {
    wchar_t name[32];
    swprintf(name, 32, L"\\out\\frame_%04d.png", i);
    const flashplay::Image frame = ReadPng(work + name);
    const std::uint8_t* data = frame.rgba.data();
    const int w = frame.width;
    ASSERT_FALSE(frame.rgba.empty()) << "frame " << i;
    ASSERT_EQ(w, 400);
    for (const auto& shape : shapes) {
      int wrong = 0;
      for (int y = shape.top; y < shape.bottom; ++y)
        for (int x = shape.left; x < shape.right; ++x)
          wrong += std::abs(data[(y * w + x) * 4 + 3] - shape.alpha) > 1;
      EXPECT_EQ(wrong, 0) << shape.name << " in frame " << i << ": pixels without its alpha";
    }
  }
}

TEST(Flashplay, AClickRaisesTheButtonsEvent) {
  TempFolder work(L"click");
  RunResult run = Flashplay({Sample(L"buttons.movie"), L"--size", L"320x200", L"--seconds", L"0.6",
                             L"--no-frames", L"--events", L"--quiet", L"--click", L"80,80@200"},
                            work);
  ASSERT_EQ(run.exitCode, 0u) << run.err;
  EXPECT_NE(run.out.find("\"event\":\"flashcall\""), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\"command\":\"ready\""), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\"cursor\":32649"), std::string::npos) << "the hand over the button";
}

bool Exists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::vector<nlohmann::json> EventLines(const std::string& out) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(nlohmann::json::parse(line));
  }
  return lines;
}

const nlohmann::json* LastOf(const std::vector<nlohmann::json>& lines, const char* kind) {
  const nlohmann::json* found = nullptr;
  for (const auto& l : lines)
    if (l["event"] == kind) found = &l;
  return found;
}

std::wstring FrameFile(const std::wstring& folder, int i) {
  wchar_t name[32];
  swprintf(name, 32, L"\\frame_%04d.png", i);
  return folder + name;
}

// However a capture fails, it says why with its exit code and leaves no output behind: no
// frame folder, no sheet, not even the empty folder or blank pictures of a start.
TEST(Flashplay, FailuresExitWithTheirCodeAndAMessageAndLeaveNoFiles) {
  TempFolder work(L"failures");
  {
    std::ofstream bad((work + L"\\bad.movie").c_str());
    bad << "flashmovie 1\nstage 10 10\nfps 0\n";
    std::ofstream file((work + L"\\taken").c_str());
    file << "a file where a folder is wanted";
  }
  // Golden frames for the case that compares: a folder that exists and holds one.
  CreateDirectoryW((work + L"\\gold").c_str(), nullptr);
  {
    flashplay::Image golden;
    golden.width = golden.height = 2;
    golden.rgba.assign(16, 255);
    const common::Status written = flashplay::WritePng(work + L"\\gold\\frame_0001.png", golden);
    ASSERT_TRUE(written.ok()) << written.message;
  }
  const std::vector<std::wstring> outputs = {L"--out", L"out\\deeper", L"--sheet", L"sheet.png"};
  struct {
    const char* name;
    std::vector<std::wstring> args;
    DWORD code;
    const char* says;
  } cases[] = {
      {"no movie file", {work + L"\\missing.movie"}, flashplay::kExitMovieFailed, "no movie"},
      {"malformed movie", {work + L"\\bad.movie"}, flashplay::kExitMovieFailed, "movie failed"},
      {"no service",
       {Sample(L"bounce.movie"), L"--service", work + L"\\nothing.exe"},
       flashplay::kExitServiceFailed,
       "service did not start"},
      {"frames folder is a file",
       {Sample(L"bounce.movie"), L"--out", L"taken"},
       flashplay::kExitFailure,
       "is a file"},
      {"sheet in a missing folder",
       {Sample(L"bounce.movie"), L"--sheet", L"nowhere\\sheet.png"},
       flashplay::kExitFailure,
       "cannot write"},
      {"bad size", {Sample(L"bounce.movie"), L"--size", L"big"}, flashplay::kExitUsage, "--size"},
      {"every output in one new folder, the movie malformed",
       {work + L"\\bad.movie", L"--out", L"out\\deeper", L"--video", L"out\\deeper\\v.png",
        L"--raw", L"out\\deeper\\v.raw", L"--compare", L"gold", L"--diffs", L"out\\diffs",
        L"--sheet", L"out\\sheet.png"},
       flashplay::kExitMovieFailed,
       "movie failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::wstring> args = c.args;
    args.push_back(L"--quiet");
    // Every output, in the folder that does not exist yet, unless the case names its own.
    for (std::size_t i = 0; i + 1 < outputs.size(); i += 2) {
      if (std::find(args.begin(), args.end(), outputs[i]) == args.end()) {
        args.push_back(outputs[i]);
        args.push_back(outputs[i + 1]);
      }
    }
    RunResult run = Flashplay(args, work);
    EXPECT_EQ(run.exitCode, c.code) << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    EXPECT_FALSE(Exists(work + L"\\out")) << "a frame folder was left";
    EXPECT_FALSE(Exists(work + L"\\sheet.png")) << "a sheet was left";
    EXPECT_FALSE(Exists(work + L"\\nowhere"));
  }
}

// Movie mode and a script print the same events under the same names, with the same fields.
TEST(Flashplay, MovieModeAndScriptsPrintOneSchema) {
  TempFolder work(L"schema");
  // Long enough after the click for its answers to arrive.
  RunResult movie =
      Flashplay({Sample(L"buttons.movie"), L"--size", L"320x200", L"--seconds", L"0.8",
                 L"--no-frames", L"--events", L"--quiet", L"--click", L"80,80@100"},
                work);
  ASSERT_EQ(movie.exitCode, 0u) << movie.err;
  const std::string script =
      "{\"cmd\":\"create\",\"width\":320,\"height\":200}\n"
      "{\"cmd\":\"movie\",\"url\":" +
      nlohmann::json(flashplay::Narrow(Sample(L"buttons.movie"))).dump() +
      "}\n"
      "{\"cmd\":\"wait\",\"for\":\"fscommand\"}\n"
      "{\"cmd\":\"window_message\",\"msg\":\"WM_MOUSEMOVE\",\"lparam\":5242960}\n"
      "{\"cmd\":\"window_message\",\"msg\":\"WM_LBUTTONDOWN\",\"wparam\":1,\"lparam\":5242960}\n"
      "{\"cmd\":\"window_message\",\"msg\":\"WM_LBUTTONUP\",\"lparam\":5242960}\n"
      "{\"cmd\":\"wait\",\"for\":\"flashcall\"}\n";
  RunResult scripted = Flashplay({L"--script", L"-"}, work, &script);
  ASSERT_EQ(scripted.exitCode, 0u) << scripted.out << scripted.err;

  // The fields of each kind of event, as each mode printed them.
  auto fieldsByKind = [](const std::string& out) {
    std::map<std::string, std::set<std::string>> kinds;
    for (const auto& line : EventLines(out)) {
      std::set<std::string> fields;
      for (const auto& [key, value] : line.items()) fields.insert(key);
      auto [it, fresh] = kinds.emplace(line["event"].get<std::string>(), fields);
      EXPECT_EQ(it->second, fields) << "one kind, one set of fields: " << line.dump();
    }
    return kinds;
  };
  const auto fromMovie = fieldsByKind(movie.out);
  const auto fromScript = fieldsByKind(scripted.out);
  const std::set<std::string> frameFields = {
      "event", "t",     "view",   "bitmap",  "paint",
      "rect",  "width", "height", "skipped", "skipped_total"};
  for (const char* kind :
       {"view_opened", "surface", "frame", "frame_ready", "fscommand", "flashcall", "cursor"}) {
    SCOPED_TRACE(kind);
    ASSERT_TRUE(fromMovie.count(kind)) << movie.out;
    ASSERT_TRUE(fromScript.count(kind)) << scripted.out;
    EXPECT_EQ(fromMovie.at(kind), fromScript.at(kind));
    EXPECT_TRUE(fromMovie.at(kind).count("view"));
  }
  EXPECT_EQ(fromMovie.at("frame"), frameFields);
  for (const char* gone : {"frame_painted", "dirty"}) {
    EXPECT_EQ(movie.out.find(gone), std::string::npos) << gone;
    EXPECT_EQ(scripted.out.find(gone), std::string::npos) << gone;
  }
  EXPECT_TRUE(fromMovie.count("captured"));
  EXPECT_TRUE(fromMovie.count("capture_end"));
}

std::vector<std::string> FrameFiles(const std::wstring& folder) {
  std::vector<std::string> files;
  for (int i = 1; Exists(FrameFile(folder, i)); ++i) files.push_back(ReadAll(FrameFile(folder, i)));
  return files;
}

// --fps N: frame i is the picture at i / N seconds after the movie's first repaint, repeated
// while nothing changes; a still movie gives identical files.
TEST(Flashplay, FpsSamplesThePictureAtTheChosenRate) {
  TempFolder work(L"fps");
  {
    std::ofstream still((work + L"\\still.movie").c_str(), std::ios::binary);
    still << "flashmovie 1\nstage 64 48\nfps 10\nbackground #204080\nframes 1\nautoplay no\n"
             "loop no\nrect r 8 8 20 20 #FF0000 255\n";
  }
  const struct {
    const char* name;
    std::wstring movie;
    const wchar_t* fps;
    const wchar_t* seconds;
    std::size_t frames;
    bool still;
  } cases[] = {
      {"a still movie, 2 s at 10 fps", work + L"\\still.movie", L"10", L"2", 20, true},
      {"a still movie, 1 s at 4 fps", work + L"\\still.movie", L"4", L"1", 4, true},
      {"a moving movie, 1 s at 5 fps", Sample(L"bounce.movie"), L"5", L"1", 5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::wstring out = work + L"\\out-" + c.fps + L"-" + c.seconds + (c.still ? L"s" : L"m");
    // The times the frames are for are the point, not whether a busy machine took one late.
    RunResult run = Flashplay({c.movie, L"--size", L"64x48", L"--fps", c.fps, L"--seconds",
                               c.seconds, L"--out", out, L"--events", L"--quiet", L"--allow-late"},
                              work);
    ASSERT_EQ(run.exitCode, 0u) << run.err;
    const std::vector<std::string> files = FrameFiles(out);
    ASSERT_EQ(files.size(), c.frames);
    const auto lines = EventLines(run.out);
    std::vector<double> at;
    for (const auto& l : lines)
      if (l["event"] == "captured") at.push_back(l["at"].get<double>());
    ASSERT_EQ(at.size(), c.frames);
    const double step = 1.0 / std::stod(c.fps);
    for (std::size_t i = 0; i < at.size(); ++i) EXPECT_NEAR(at[i], i * step, 1e-6) << i;
    int repeats = 0;
    for (std::size_t i = 1; i < files.size(); ++i) repeats += files[i] == files[i - 1];
    if (c.still)
      EXPECT_EQ(repeats, static_cast<int>(c.frames) - 1) << "every file is the same picture";
    else
      EXPECT_LT(repeats, static_cast<int>(c.frames) - 1) << "the ball moves";
    const nlohmann::json* end = LastOf(lines, "capture_end");
    ASSERT_TRUE(end);
    EXPECT_EQ((*end)["frames"], c.frames);
  }
}

// A movie that stops repainting ends a capture by frames after --idle, with what it has.
TEST(Flashplay, AMovieThatStopsRepaintingEndsTheCaptureByIdle) {
  TempFolder work(L"idle");
  RunResult run = Flashplay({Sample(L"buttons.movie"), L"--size", L"320x200", L"--frames", L"10",
                             L"--idle", L"0.5", L"--out", L"out", L"--events"},
                            work);
  EXPECT_EQ(run.exitCode, static_cast<DWORD>(flashplay::kExitIdle)) << run.err;
  EXPECT_NE(run.err.find("stopped repainting"), std::string::npos) << run.err;
  const auto files = FrameFiles(work + L"\\out");
  EXPECT_GE(files.size(), 1u);
  EXPECT_LT(files.size(), 10u);
  const auto lines = EventLines(run.out);
  const nlohmann::json* end = LastOf(lines, "capture_end");
  ASSERT_TRUE(end) << run.out;
  EXPECT_EQ((*end)["ended"], "idle");
  EXPECT_EQ((*end)["frames"], files.size()) << "the frames it had are kept";
  EXPECT_NE(run.err.find(std::to_string(files.size()) + " of 10 frames"), std::string::npos)
      << run.err;

  // A click can start a repaint: idleness counts from the click, so the capture lasts at
  // least the click's time after the movie and the idle time after that.
  RunResult clicked =
      Flashplay({Sample(L"buttons.movie"), L"--size", L"320x200", L"--frames", L"10", L"--idle",
                 L"0.5", L"--no-frames", L"--events", L"--click", L"10,10@1500"},
                work);
  EXPECT_EQ(clicked.exitCode, static_cast<DWORD>(flashplay::kExitIdle)) << clicked.err;
  const auto clickedLines = EventLines(clicked.out);
  const nlohmann::json* movieEnd = LastOf(clickedLines, "capture_end");
  const nlohmann::json* opened = LastOf(clickedLines, "view_opened");
  ASSERT_TRUE(movieEnd && opened) << clicked.out;
  EXPECT_GE((*movieEnd)["t"].get<int>() - (*opened)["t"].get<int>(), 1500 + 500) << clicked.out;
}

// An output that cannot be written is named as the user gave it, never by the hidden folder
// or the temporary name flashplay writes it under, with the system's words and the error's
// number. Linux's /proc takes no new file or folder, whoever runs the test.
TEST(Flashplay, AnOutputThatCannotBeWrittenIsNamedAsTheUserGaveIt) {
  TempFolder work(L"unwritable");
  const struct {
    std::vector<std::wstring> args;
    const char* says;
  } cases[] = {
      {{L"--out", L"/proc"}, "flashplay: cannot write frames into /proc: "},
      {{L"--out", L"/proc/flashplay/frames"},
       "flashplay: cannot create the folder /proc/flashplay: "},
      {{L"--video", L"/proc/v.png"}, "flashplay: cannot create /proc/v.png: "},
      {{L"--raw", L"/proc/v.raw"}, "flashplay: cannot create /proc/v.raw: "},
      {{L"--sheet", L"/proc/s.png", L"--no-frames"}, "flashplay: cannot write /proc/s.png: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    std::vector<std::wstring> args = {
        Sample(L"bounce.movie"), L"--size", L"64x48", L"--frames", L"2", L"--quiet"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult run = Flashplay(args, work);
    EXPECT_EQ(run.exitCode, static_cast<DWORD>(flashplay::kExitFailure)) << run.err;
    EXPECT_EQ(run.err.rfind(c.says, 0), 0u) << run.err;
    EXPECT_NE(run.err.find(" (error "), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find(".flashplay-"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find(".partial"), std::string::npos) << run.err;
  }
}

// With --frames N alone the capture's end is known only once it has its frames: a click
// made after that shows in none of them, and the run says so (it still ends well).
TEST(Flashplay, AClickAfterTheCaptureHadItsFramesIsReported) {
  TempFolder work(L"late-click");
  // The movie repaints 25 times a second: its 2 frames come long before 1.2 s, and its 25
  // long after a click at 0 s, even on a busy machine.
  const struct {
    const wchar_t* click;
    int frames;
    const char* says;  // null: nothing is said
  } cases[] = {
      {L"5,5@1200", 2,
       "flashplay: --click 5,5@1200 came after the capture had its 2 frames: no frame shows it"},
      {L"5,5@0", 25, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(flashplay::Narrow(c.click));
    RunResult run = Flashplay({Sample(L"bounce.movie"), L"--size", L"64x48", L"--frames",
                               std::to_wstring(c.frames), L"--out", L"out", L"--click", c.click},
                              work);
    EXPECT_EQ(run.exitCode, 0u) << run.err;
    EXPECT_EQ(FrameFiles(work + L"\\out").size(), static_cast<std::size_t>(c.frames));
    if (c.says) {
      EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    } else {
      EXPECT_EQ(run.err.find("--click"), std::string::npos) << run.err;
    }
  }
}

// The control paints its empty surface when it is activated, before the movie: that paint is
// a frame only when asked for.
TEST(Flashplay, TheActivationPaintIsAFrameOnlyWhenAskedFor) {
  TempFolder work(L"activation");
  const struct {
    const char* name;
    std::vector<std::wstring> extra;
    int firstAlpha;  // of the blue rectangle's pixel in frame_0001
    std::size_t frames;
  } cases[] = {
      {"by default", {}, 192, 3},
      {"with --activation-frame", {L"--activation-frame"}, 0, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::wstring out = work + L"\\" + flashplay::Widen(c.name).substr(0, 4);
    std::vector<std::wstring> args = {Sample(L"overlay.movie"),
                                      L"--size",
                                      L"400x300",
                                      L"--transparent",
                                      L"--frames",
                                      L"3",
                                      L"--out",
                                      out,
                                      L"--quiet"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    RunResult run = Flashplay(args, work);
    ASSERT_EQ(run.exitCode, 0u) << run.err;
    EXPECT_EQ(FrameFiles(out).size(), c.frames);
    Rgba blue{};
    ASSERT_TRUE(PixelOf(FrameFile(out, 1), 200, 140, &blue));
    EXPECT_NEAR(blue.a, c.firstAlpha, 1);
    ASSERT_TRUE(PixelOf(FrameFile(out, 2), 200, 140, &blue));
    EXPECT_NEAR(blue.a, 192, 1) << "the movie's frames follow";
  }
}

// A capture of thousands of frames with a contact sheet holds a bounded number of them: the
// sheet shows its 12 cells and the process stays small. (1000 samples a second are more
// than Wine's timers give: most are late, which --allow-late accepts; memory is the point.)
TEST(Flashplay, ALongCaptureWithASheetRunsInBoundedMemory) {
  TempFolder work(L"long");
  RunResult run = Flashplay(
      {Sample(L"bounce.movie"), L"--size", L"400x300", L"--fps", L"1000", L"--frames", L"6000",
       L"--no-frames", L"--sheet", L"sheet.png", L"--events", L"--quiet", L"--allow-late"},
      work);
  ASSERT_EQ(run.exitCode, 0u) << run.err;
  const auto lines = EventLines(run.out);
  const nlohmann::json* end = LastOf(lines, "capture_end");
  ASSERT_TRUE(end) << run.out;
  EXPECT_EQ((*end)["frames"], 6000);
  // Every thumbnail kept would be 6000 * 200 * 150 * 4 bytes, 720 MB.
  EXPECT_LT((*end)["peak_memory"].get<double>(), 200.0 * 1024 * 1024) << end->dump();
  Rgba corner{};
  int width = 0;
  ASSERT_TRUE(PixelOf(work + L"\\sheet.png", 0, 0, &corner, &width));
  EXPECT_EQ(width, 4 + 4 * (200 + 4)) << "four columns of 200-pixel cells";
}

}  // namespace
