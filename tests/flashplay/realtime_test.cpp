// Captures that keep real time, seen where the user stands: flashplay.exe beside a real
// service plays a movie whose every frame shows which frame it is, and each output is read
// back to see which movie frame each captured frame holds. A frame must be the picture of its
// time; outputs that cannot keep up end the capture with their own exit code and leave
// nothing behind; the frame folder is replaced only by a capture that finishes.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/exit_codes.h"
#include "flashplay_runner.h"
#include "support/apng_reader.h"

namespace {

using namespace flashplay_test;

// A white bar two pixels wide at x = 2 * frame over transparency: which frame a picture
// shows is where its bar is. It does not loop, so no two frames look alike.
std::string CounterMovie(int width, int height, int fps, int frames) {
  const int last = frames - 1;
  return "flashmovie 1\nstage " + std::to_string(width) + " " + std::to_string(height) +
         "\nfps " + std::to_string(fps) + "\nbackground #000000\nframes " +
         std::to_string(frames) + "\nautoplay yes\nloop no\nrect bar 0 0 2 " +
         std::to_string(height) + " #FFFFFF 255\nmove bar " + std::to_string(last) + " " +
         std::to_string(2 * last) + " 0\n";
}

constexpr int kWidth = 320, kHeight = 16;

std::wstring WriteMovie(const std::wstring& folder, const std::string& text) {
  const std::wstring path = folder + L"\\counter.movie";
  std::ofstream(path.c_str(), std::ios::binary) << text;
  return path;
}

bool IsFolder(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool Exists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::set<std::wstring> Names(const std::wstring& folder) {
  std::set<std::wstring> names;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ignored))
    names.insert(entry.path().filename().wstring());
  return names;
}

// The movie frame a picture shows (RGBA, or BGRA from the raw stream: red and blue are alike
// for white), or -1 when the rows disagree or there is no bar.
int FrameShown(const std::uint8_t* pixels, int width, int height) {
  int shown = -2;
  for (int y = 0; y < height; ++y) {
    int x = 0;
    const std::uint8_t* row = pixels + static_cast<std::size_t>(y) * width * 4;
    while (x < width && !(row[x * 4 + 3] == 255 && row[x * 4 + 1] == 255)) ++x;
    if (x == width || x % 2 != 0) return -1;
    if (shown != -2 && shown != x / 2) return -1;
    shown = x / 2;
  }
  return shown;
}

std::vector<nlohmann::json> Events(const std::string& out, const char* kind) {
  std::vector<nlohmann::json> events;
  for (auto& event : JsonLines(out))
    if (event.value("event", "") == kind) events.push_back(std::move(event));
  return events;
}

// The movie frames a run's output holds, frame by frame.
using Reader = std::vector<int> (*)(const std::wstring& work);

std::vector<int> FromFolder(const std::wstring& work) {
  std::vector<int> shown;
  for (int i = 1;; ++i) {
    wchar_t name[32];
    swprintf(name, 32, L"\\f\\frame_%04d.png", i);
    const flashplay::Image frame = ReadPng(work + name);
    if (frame.rgba.empty()) break;
    shown.push_back(FrameShown(frame.rgba.data(), frame.width, frame.height));
  }
  return shown;
}

std::vector<int> FromVideo(const std::wstring& work) {
  Apng apng;
  std::string error;
  std::vector<int> shown;
  if (!ReadApng(ReadAll(work + L"\\v.png"), &apng, &error)) {
    ADD_FAILURE() << error;
    return shown;
  }
  for (const ApngFrame& frame : apng.frames)
    shown.push_back(FrameShown(frame.rgba.data(), int(frame.width), int(frame.height)));
  return shown;
}

std::vector<int> FromRaw(const std::wstring& work) {
  const std::string raw = ReadAll(work + L"\\v.raw");
  const std::size_t frameBytes = std::size_t(kWidth) * kHeight * 4;
  EXPECT_EQ(raw.size() % frameBytes, 0u);
  std::vector<int> shown;
  for (std::size_t at = 0; at + frameBytes <= raw.size(); at += frameBytes)
    shown.push_back(
        FrameShown(reinterpret_cast<const std::uint8_t*>(raw.data()) + at, kWidth, kHeight));
  return shown;
}

struct Output {
  const char* name;
  std::vector<std::wstring> args;
  Reader read;
};
const Output kOutputs[] = {
    {"the frame folder", {L"--out", L"f"}, &FromFolder},
    {"an animated PNG", {L"--video", L"v.png"}, &FromVideo},
    {"raw frames", {L"--raw", L"v.raw"}, &FromRaw},
};

std::vector<std::wstring> CaptureArgs(const std::wstring& movie, std::vector<std::wstring> more) {
  std::vector<std::wstring> args = {movie,       L"--size", std::to_wstring(kWidth) + L"x" +
                                                                std::to_wstring(kHeight),
                                    L"--transparent", L"--events", L"--quiet"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// At the movie's own rate every captured frame is the picture of its time, within one frame,
// in every output; and an output asked for alone is the only one written. "Its time" is the
// repaints as they reached the tool (the `frame` events), not the wall clock: a busy machine
// may slow the movie itself, which no capture can mend. These checks judge each frame
// themselves, so --allow-late keeps a busy machine's late frame from failing the run first.
TEST(RealTime, EveryFrameAtAFixedRateIsThePictureOfItsTime) {
  constexpr double kFrameMs = 1000.0 / 25;
  for (const Output& output : kOutputs) {
    SCOPED_TRACE(output.name);
    TempFolder work(L"realtime-fps");
    const std::wstring movie = WriteMovie(work, CounterMovie(kWidth, kHeight, 25, 160));
    std::vector<std::wstring> more = {L"--fps", L"25", L"--seconds", L"2", L"--allow-late"};
    more.insert(more.end(), output.args.begin(), output.args.end());
    const RunResult run = Flashplay(CaptureArgs(movie, more), work);
    ASSERT_EQ(run.exitCode, 0u) << run.err;
    const std::vector<int> shown = output.read(work);
    ASSERT_EQ(shown.size(), 50u);
    const auto captured = Events(run.out, "captured");
    ASSERT_EQ(captured.size(), shown.size());
    // When each repaint reached the tool, and the movie's start (its first repaint).
    std::vector<std::pair<long long, std::uint32_t>> arrivals;  // (t, paint)
    for (const auto& f : Events(run.out, "frame"))
      arrivals.emplace_back(f["t"].get<long long>(), f["paint"].get<std::uint32_t>());
    const std::uint32_t firstPaint = captured[0]["paint"];
    long long start = -1;
    for (const auto& [t, paint] : arrivals)
      if (paint == firstPaint && start < 0) start = t;
    ASSERT_GE(start, 0) << "no frame event of the first captured repaint";
    // The newest repaint that had arrived by a time.
    auto newestBy = [&](double t) {
      std::uint32_t newest = 0;
      for (const auto& [at, paint] : arrivals)
        if (at <= t) newest = std::max(newest, paint);
      return newest;
    };
    for (std::size_t i = 0; i < shown.size(); ++i) {
      SCOPED_TRACE("frame " + std::to_string(i + 1));
      ASSERT_GE(shown[i], 0) << "no whole picture of the movie";
      const std::uint32_t paint = captured[i]["paint"];
      const double due = start + captured[i]["at"].get<double>() * 1000;
      // The repaint it names had arrived within a frame of its time, and no later one a frame
      // before it (the events' times are whole milliseconds: one more either way).
      EXPECT_LE(paint, std::max(newestBy(due + kFrameMs + 1), firstPaint));
      EXPECT_GE(paint, newestBy(due - kFrameMs - 1));
      EXPECT_GE(captured[i]["taken"].get<double>(), captured[i]["at"].get<double>());
      // Its pixels are that repaint's: the same repaint shows the same movie frame, a later one
      // a later frame.
      if (i > 0) {
        const std::uint32_t before = captured[i - 1]["paint"];
        if (paint == before) EXPECT_EQ(shown[i], shown[i - 1]);
        if (paint > before) EXPECT_GT(shown[i], shown[i - 1]);
        EXPECT_GE(paint, before) << "an older picture after a newer one";
        EXPECT_EQ(captured[i]["repeat"].get<bool>(), paint == before);
      }
    }
    const bool folderAsked = output.read == &FromFolder;
    EXPECT_EQ(IsFolder(work + L"\\frames"), false) << "no default folder beside another output";
    EXPECT_EQ(IsFolder(work + L"\\f"), folderAsked);
  }
}

// By repaint, every frame is a new picture: never one shown twice, never an older one.
TEST(RealTime, EveryRepaintFrameIsNewerThanTheOneBefore) {
  for (const Output& output : kOutputs) {
    SCOPED_TRACE(output.name);
    TempFolder work(L"realtime-repaint");
    const std::wstring movie = WriteMovie(work, CounterMovie(kWidth, kHeight, 25, 160));
    std::vector<std::wstring> more = {L"--frames", L"30"};
    more.insert(more.end(), output.args.begin(), output.args.end());
    const RunResult run = Flashplay(CaptureArgs(movie, more), work);
    ASSERT_EQ(run.exitCode, 0u) << run.err;
    const std::vector<int> shown = output.read(work);
    ASSERT_EQ(shown.size(), 30u);
    int gaps = 0;
    for (std::size_t i = 1; i < shown.size(); ++i) {
      ASSERT_GT(shown[i], shown[i - 1]) << "frame " << i + 1;
      gaps += shown[i] - shown[i - 1] - 1;
    }
    // Every repaint the tool says it dropped hides a movie frame (a busy service may also
    // paint two of the movie's frames in one repaint, which no client can see).
    const auto end = Events(run.out, "capture_end");
    ASSERT_EQ(end.size(), 1u);
    EXPECT_LE(end[0]["dropped"].get<int>(), gaps);
  }
}

// A folder of an older, longer run: ten frames and a file of the user's.
void OlderRun(const std::wstring& folder) {
  CreateDirectoryW(folder.c_str(), nullptr);
  for (int i = 1; i <= 10; ++i) {
    wchar_t name[32];
    swprintf(name, 32, L"\\frame_%04d.png", i);
    std::ofstream((folder + name).c_str(), std::ios::binary) << "older frame " << i;
  }
  std::ofstream((folder + L"\\notes.txt").c_str()) << "the user's";
}

// A capture that finishes leaves exactly its own frames in the folder, whatever was there.
TEST(RealTime, AFinishedCaptureReplacesTheOlderFramesAsAWhole) {
  TempFolder work(L"realtime-replace");
  OlderRun(work + L"\\f");
  const std::wstring movie = WriteMovie(work, CounterMovie(kWidth, kHeight, 25, 160));
  const RunResult run = Flashplay(CaptureArgs(movie, {L"--frames", L"3", L"--out", L"f"}), work);
  ASSERT_EQ(run.exitCode, 0u) << run.err;
  EXPECT_EQ(Names(work + L"\\f"), (std::set<std::wstring>{L"frame_0001.png", L"frame_0002.png",
                                                          L"frame_0003.png", L"notes.txt"}));
  for (const wchar_t* name : {L"\\f\\frame_0001.png", L"\\f\\frame_0003.png"})
    EXPECT_EQ(ReadPng(work + name).width, kWidth) << "a frame of this run";
  EXPECT_EQ(ReadAll(work + L"\\f\\notes.txt"), "the user's");
}

// Outputs that cannot keep up (slowed on purpose) fill the queue: the capture stops with its
// own code and says why, and neither a stale frame nor any other trace of the run is left;
// the older run's folder is as it was.
TEST(RealTime, OutputsThatFallBehindEndTheCaptureAndLeaveNothing) {
  TempFolder work(L"realtime-behind");
  OlderRun(work + L"\\f");
  const std::set<std::wstring> before = Names(work + L"\\f");
  // Large frames fill the queue's bytes within a second.
  const std::wstring movie = WriteMovie(work, CounterMovie(1920, 1080, 50, 900));
  SetEnvironmentVariableW(L"FLASHPLAY_TEST_OUTPUT_DELAY_MS", L"300");
  const RunResult run =
      Flashplay({movie, L"--size", L"1920x1080", L"--transparent", L"--fps", L"50", L"--seconds",
                 L"10", L"--out", L"f", L"--video", L"v.png", L"--raw", L"v.raw", L"--events"},
                work);
  SetEnvironmentVariableW(L"FLASHPLAY_TEST_OUTPUT_DELAY_MS", nullptr);
  EXPECT_EQ(run.exitCode, DWORD(flashplay::kExitFellBehind)) << run.err;
  EXPECT_NE(run.err.find("the outputs fell behind real time"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("Try fewer outputs, a smaller --size, a lower --fps"), std::string::npos)
      << run.err;
  const auto end = Events(run.out, "capture_end");
  ASSERT_EQ(end.size(), 1u);
  EXPECT_EQ(end[0]["ended"], "fell_behind");
  EXPECT_LT(end[0]["frames"].get<int>(), 500) << "it stopped when the queue was full";
  for (const wchar_t* name : {L"\\v.png", L"\\v.png.partial", L"\\v.raw", L"\\v.raw.partial"})
    EXPECT_FALSE(Exists(work + name)) << "left behind: " << testing::PrintToString(name);
  EXPECT_EQ(Names(work + L"\\f"), before);
  EXPECT_EQ(ReadAll(work + L"\\f\\frame_0010.png"), "older frame 10");
}

}  // namespace

namespace {

// Standard error that is no terminal gets a plain status line now and then, with no control
// characters, and the summary counts the repeated and late frames (--allow-late: a busy
// machine's late frame is no concern here).
TEST(RealTime, AStatusLineToAFileIsPlainText) {
  TempFolder work(L"realtime-status");
  const std::wstring movie = WriteMovie(work, CounterMovie(kWidth, kHeight, 25, 160));
  const RunResult run =
      Flashplay({movie, L"--size", std::to_wstring(kWidth) + L"x" + std::to_wstring(kHeight),
                 L"--fps", L"50", L"--seconds", L"5.5", L"--raw", L"v.raw", L"--allow-late"},
                work);
  ASSERT_EQ(run.exitCode, 0u) << run.err;
  EXPECT_NE(run.err.find("flashplay: frame "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(" fps, "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("x real time)"), std::string::npos) << run.err;
  // No carriage return to redraw a line (only the C runtime's own before each line end).
  for (std::size_t at = run.err.find('\r'); at != std::string::npos; at = run.err.find('\r', at + 1))
    EXPECT_EQ(run.err[at + 1], '\n') << "a line redrawn at byte " << at;
  // 25 repaints a second sampled 50 times a second: about every other frame repeats.
  EXPECT_NE(run.err.find("repeated the picture before (it had not changed), "), std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("taken late (over a frame after their time)"), std::string::npos)
      << run.err;
}

}  // namespace

namespace {

// An environment variable for one run of the tool (the tests' seams), gone again after it.
class ScopedVariable {
 public:
  ScopedVariable(const wchar_t* name, const std::wstring& value) : m_name(name) {
    if (!value.empty()) SetEnvironmentVariableW(name, value.c_str());
  }
  ~ScopedVariable() { SetEnvironmentVariableW(m_name, nullptr); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const wchar_t* m_name;
};

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// At a fixed rate, a capture whose picture-taking thread was held up (a seam stops it for a
// quarter of a second at frame 10, as a busy machine would) has frames taken late and
// repaints skipped. That is not the movie as it played: the run fails with the fell-behind
// code, says how many and why, and leaves no output behind. With --allow-late the same
// capture exits 0, is written whole, and its summary names the counts.
TEST(RealTime, LateFramesAtAFixedRateFailTheCaptureUnlessAccepted) {
  for (const Output& output : kOutputs) {
    for (const bool accepted : {false, true}) {
      SCOPED_TRACE(std::string(output.name) + (accepted ? ", --allow-late" : ""));
      // A folder of its own each: a service of the run before may still hold its files.
      const std::wstring name =
          L"realtime-late-" + std::to_wstring(&output - kOutputs) + (accepted ? L"-accepted" : L"");
      TempFolder work(name.c_str());
      const std::wstring movie = WriteMovie(work, CounterMovie(kWidth, kHeight, 25, 160));
      std::vector<std::wstring> args = {movie,       L"--size", L"320x16", L"--transparent",
                                        L"--events", L"--fps",  L"25",     L"--seconds",
                                        L"2"};
      args.insert(args.end(), output.args.begin(), output.args.end());
      if (accepted) args.push_back(L"--allow-late");
      RunResult run;
      {
        ScopedVariable stall(L"FLASHPLAY_TEST_STALL_AT_FRAME", L"10");
        run = Flashplay(args, work);
      }
      const auto end = Events(run.out, "capture_end");
      ASSERT_EQ(end.size(), 1u) << run.err;
      const int late = end[0]["late"].get<int>();
      const int frames = end[0]["frames"].get<int>();
      ASSERT_GT(late, 0) << "the held-up thread took no frame late: " << run.err;
      if (!accepted) {
        EXPECT_EQ(run.exitCode, DWORD(flashplay::kExitFellBehind)) << run.err;
        EXPECT_EQ(end[0]["ended"], "fell_behind");
        EXPECT_TRUE(Contains(run.err, "flashplay: the capture fell behind real time: " +
                                          std::to_string(late) + " of " + std::to_string(frames) +
                                          " frames taken late (over a frame after their time)"))
            << run.err;
        EXPECT_TRUE(Contains(run.err, "Its outputs were removed; --allow-late keeps")) << run.err;
        for (const wchar_t* name : {L"\\v.png", L"\\v.png.partial", L"\\v.raw", L"\\v.raw.partial"})
          EXPECT_FALSE(Exists(work + name)) << "left behind: " << testing::PrintToString(name);
        EXPECT_FALSE(IsFolder(work + L"\\f")) << "the frame folder was left behind";
      } else {
        EXPECT_EQ(run.exitCode, 0u) << run.err;
        EXPECT_EQ(end[0]["ended"], "seconds");
        EXPECT_EQ(frames, 50);
        EXPECT_EQ(output.read(work).size(), 50u) << "the whole capture is written";
        EXPECT_TRUE(Contains(run.err, std::to_string(late) +
                                          " taken late (over a frame after their time), " +
                                          std::to_string(end[0]["dropped"].get<int>()) +
                                          " dropped (repaints no frame shows"))
            << run.err;
        EXPECT_TRUE(Contains(run.err, std::to_string(end[0]["skipped"].get<int>()) +
                                          " skipped (published again before flashplay took them)"))
            << run.err;
      }
    }
  }
}

// A reader of standard output that stops reading (a seam holds the tool's first write to it,
// as a pipe nobody reads would: Wine's pipes never make a writer wait) never makes a sample
// late: the events wait in a bounded queue. One that stops for a while gets every event once
// it reads again; one that stops until the queue is full ends the capture as fallen behind,
// with its message, and the outputs go. A tool that waited for the reader would take the
// samples of the stall seconds late; a busy machine may make one a few frames late, which
// --allow-late accepts so that the exit code is the reader's alone.
TEST(RealTime, ASlowReaderOfTheEventsNeverMakesASampleLate) {
  constexpr double kMostLateSeconds = 0.5;  // the stalls are 2 and 8 s
  const struct {
    const char* name;
    const wchar_t* stallMs;
    const wchar_t* queueBytes;  // empty: the tool's own bound
    const wchar_t* seconds;
    DWORD exitCode;
  } cases[] = {
      {"a reader that stops for 2 s", L"2000", L"", L"3", 0},
      {"a reader that stops until the queue is full", L"8000", L"16384", L"30",
       DWORD(flashplay::kExitFellBehind)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::wstring name = L"realtime-reader-" + std::to_wstring(&c - cases);
    TempFolder work(name.c_str());
    const std::wstring movie = WriteMovie(work, CounterMovie(kWidth, kHeight, 25, 1000));
    RunResult run;
    {
      ScopedVariable stall(L"FLASHPLAY_TEST_STDOUT_STALL_MS", c.stallMs);
      ScopedVariable bound(L"FLASHPLAY_TEST_CONSOLE_QUEUE_BYTES", c.queueBytes);
      run = Flashplay({movie, L"--size", L"320x16", L"--transparent", L"--events", L"--fps", L"25",
                       L"--seconds", c.seconds, L"--raw", L"v.raw", L"--allow-late"},
                      work);
    }
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    const auto end = Events(run.out, "capture_end");
    ASSERT_EQ(end.size(), 1u) << run.err;
    const auto captured = Events(run.out, "captured");
    ASSERT_EQ(int(captured.size()), end[0]["frames"].get<int>()) << "events were lost";
    for (std::size_t i = 0; i < captured.size(); ++i) {
      EXPECT_EQ(captured[i]["frame"].get<int>(), int(i) + 1) << "out of order";
      EXPECT_LT(captured[i]["taken"].get<double>() - captured[i]["at"].get<double>(),
                kMostLateSeconds)
          << "frame " << i + 1 << " waited for the reader";
    }
    if (c.exitCode == 0) {
      EXPECT_EQ(captured.size(), 75u);
      EXPECT_EQ(FromRaw(work).size(), 75u);
    } else {
      EXPECT_EQ(end[0]["ended"], "fell_behind");
      EXPECT_TRUE(Contains(run.err,
                           "flashplay: standard output fell behind real time: over 16 KiB "
                           "of lines were waiting for its reader"))
          << run.err;
      EXPECT_LT(captured.size(), 500u) << "it stopped when the queue was full";
      EXPECT_FALSE(Exists(work + L"\\v.raw")) << "the raw file was left behind";
    }
  }
}

}  // namespace
