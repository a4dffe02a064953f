// Movie mode: the commands its options make, sent through the session engine's typed calls,
// and a capture that listens to the view and hands frames to the sinks.
#include <windows.h>
#include <io.h>
#include <psapi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <functional>
#include <new>
#include <optional>
#include <sstream>
#include <vector>

#include "base/console.h"
#include "base/files.h"
#include "capture/movie.h"
#include "capture/video.h"
#include "common/simd_copy.h"
#include "image/compare.h"
#include "image/image.h"
#include "image/sinks.h"
#include "pipeline.h"
#include "session/session.h"
#include "version/version.h"

namespace flashplay {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using flashclient::Milliseconds;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A movie named by a path that exists goes to the service as an absolute path: the service
// may run in another folder. Anything else (a URL) goes as it is.
std::wstring ResolveMovie(const std::wstring& movie, bool* missing) {
  *missing = false;
  if (movie.find(L"://") != std::wstring::npos) return movie;
  DWORD attributes = GetFileAttributesW(movie.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    *missing = true;
    return movie;
  }
  return FullPath(movie);
}

std::uint64_t PeakMemory() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  return GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)
             ? counters.PeakWorkingSetSize
             : 0;
}

// How a capture ended: capture_end's "ended".
enum class Ending {
  kFrames,
  kSeconds,
  kIdle,
  kMovieMissing,
  kOutputFailed,
  kServiceFailed,
  kServiceLost,
  kCreateFailed,
  kMovieFailed,
  kNoFrame,
  kFellBehind,
  kInterrupted,
  kInternal,
  kWindowClosed,
  kNoDisplay,
};
const char* EndingName(Ending ending) {
  switch (ending) {
    case Ending::kFrames: return "frames";
    case Ending::kSeconds: return "seconds";
    case Ending::kIdle: return "idle";
    case Ending::kMovieMissing: return "movie_missing";
    case Ending::kOutputFailed: return "output_failed";
    case Ending::kServiceFailed: return "service_failed";
    case Ending::kServiceLost: return "service_lost";
    case Ending::kCreateFailed: return "create_failed";
    case Ending::kMovieFailed: return "movie_failed";
    case Ending::kNoFrame: return "no_frame";
    case Ending::kFellBehind: return "fell_behind";
    case Ending::kInterrupted: return "interrupted";
    case Ending::kInternal: return "internal";
    case Ending::kWindowClosed: return "window_closed";
    case Ending::kNoDisplay: return "no_display";
  }
  return "internal";
}

// Ctrl-C, Ctrl-Break and the console's close end a capture the way a failure does: the
// handler only raises a flag for the loop. For the console's close Windows ends the process
// once the handler returns, so the handler waits (within the few seconds Windows grants)
// until the outputs have been abandoned.
class Interruption {
 public:
  Interruption() {
    s_done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(&Handler, TRUE);
  }
  ~Interruption() {
    SetConsoleCtrlHandler(&Handler, FALSE);
    Done();
    // s_done stays open: a handler thread may still be waiting on it.
  }
  // What interrupted the capture, for people; null while nothing has.
  static const char* What() {
    switch (s_event.load()) {
      case 0: return nullptr;
      case CTRL_C_EVENT + 1: return "Ctrl-C";
      case CTRL_BREAK_EVENT + 1: return "Ctrl-Break";
      case CTRL_CLOSE_EVENT + 1: return "the console closing";
      default: return "the system shutting down";
    }
  }
  // The capture has cleaned up: a waiting handler may let the process end.
  static void Done() {
    if (s_done) SetEvent(s_done);
  }

 private:
  static BOOL WINAPI Handler(DWORD type) {
    DWORD expected = 0;
    s_event.compare_exchange_strong(expected, type + 1);
    if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT)
      WaitForSingleObject(s_done, 4000);
    return TRUE;
  }
  static inline std::atomic<DWORD> s_event{0};
  static inline HANDLE s_done = nullptr;
};

// The figures a progress line shows.
struct Progress {
  int frames = 0;                  // taken
  std::optional<int> totalFrames;  // --frames
  double covered = 0;              // seconds of the movie
  std::optional<double> totalSeconds;
  double elapsed = 0;  // since the movie's first repaint
  int repeated = 0, late = 0;
  std::uint64_t dropped = 0;  // repaints no frame shows
  std::uint64_t skipped = 0;  // published again before the tool took them, since the start
  std::size_t queued = 0;     // frames the outputs have not written yet
};

// The capture's figures for the status line the console draws on its own thread.
void Publish(const Progress& p, StatusFigures* to) {
  to->frames = p.frames;
  to->repeated = p.repeated;
  to->late = p.late;
  to->dropped = static_cast<std::uint32_t>(p.dropped);
  to->skipped = static_cast<std::uint32_t>(p.skipped);
  to->queued = static_cast<std::uint32_t>(p.queued);
  to->coveredMs = static_cast<std::int32_t>(p.covered * 1000);
  to->elapsedMs = static_cast<std::int32_t>(p.elapsed * 1000);
}

// For the tests of a capture whose outputs cannot keep up: every frame's Write waits this long
// first (FLASHPLAY_TEST_OUTPUT_DELAY_MS).
class SlowedSink : public FrameSink {
 public:
  SlowedSink(std::unique_ptr<FrameSink> sink, DWORD delayMs)
      : m_sink(std::move(sink)), m_delayMs(delayMs) {}
  common::Status Begin(const CaptureFormat& format) override { return m_sink->Begin(format); }
  bool PreparesEachFrame() const override { return m_sink->PreparesEachFrame(); }
  common::Status Prepare(const Image& frame, int index,
                         std::shared_ptr<const Prepared>* prepared) const override {
    return m_sink->Prepare(frame, index, prepared);
  }
  common::Status Write(const Image& frame, int index, double atSeconds,
                       const std::shared_ptr<const Prepared>& prepared) override {
    Sleep(m_delayMs);
    return m_sink->Write(frame, index, atSeconds, prepared);
  }
  common::Status Finish(double endSeconds) override { return m_sink->Finish(endSeconds); }
  void Abandon() override { m_sink->Abandon(); }
  std::string Describe() const override { return m_sink->Describe(); }

 private:
  std::unique_ptr<FrameSink> m_sink;
  const DWORD m_delayMs;
};

DWORD TestVariable(const wchar_t* name) {
  wchar_t text[16] = L"";
  if (!GetEnvironmentVariableW(name, text, 16)) return 0;
  return static_cast<DWORD>(std::wcstoul(text, nullptr, 10));
}
DWORD TestOutputDelayMs() { return TestVariable(L"FLASHPLAY_TEST_OUTPUT_DELAY_MS"); }

// How long an ending capture waits for an output's write under way, and again once it has
// cancelled it.
constexpr std::chrono::milliseconds kCancelBound{2000};

// Why the capture could not queue a frame: the outputs fell that far behind.
struct FellBehind {
  int frame = 0;             // the frame that could not be queued
  std::size_t queued = 0;    // frames waiting for the outputs then
  std::size_t bytes = 0;     // what they held
  double behindSeconds = 0;  // from the oldest of them to the frame
  std::string slowest;       // the output furthest behind
};

// Turns the view's repaints into the capture's frames: every movie repaint, or with --fps the
// picture at fixed times from the movie's first repaint on, repeated while nothing changes.
// A frame is taken on this thread, on time, as a copy of the view's pixels; the outputs get
// it from the pipeline on threads of their own.
class Capture {
 public:
  Capture(const Options& options, std::vector<FrameSink*> sinks, EventWriter& events)
      : m_options(options), m_hasSinks(!sinks.empty()), m_events(events) {
    if (m_hasSinks) {
      OutputPipeline::Limits limits;
      limits.threads = m_options.outputThreads;
      m_pipeline =
          std::make_unique<OutputPipeline>(std::move(sinks), !m_options.transparent, limits);
    }
  }

  void SetView(int view) { m_view = view; }
  // From now on repaints are the movie's; the ones before were the control's activation.
  void MovieSet() { m_movieSet = true; }

  void OnFrame(const flashclient::FrameView& frame) {
    m_skippedTotal = frame.skippedTotal;
    if (!frame.pixels || failed()) return;
    const auto now = Clock::now();
    // The repaint whose pixels these are: a client that reads late is shown newer pixels than
    // the repaint it is told of, and then told of repaints whose pixels it has seen already.
    const std::uint32_t shown = std::max(frame.paintNumber, frame.frameNumber);
    if (!m_movieSet) {
      if (m_options.activationFrame && !m_activationTaken) {
        m_activationTaken = true;
        Take(Copy(frame, shown), 0, now, shown);
      }
      return;
    }
    if (!m_started) {
      m_started = true;
      m_start = now;
      m_firstPaint = shown;
      // Skips before the movie's first picture cost none of its frames.
      m_skippedAtStart = frame.skippedTotal;
    }
    m_lastRepaint = now;
    if (m_options.fps) {
      Sample(now, /*inclusive=*/false);  // samples due before this repaint show the one before
      // Repaints skipped since the one before cost a frame only when a frame was due in
      // between; otherwise the rate would have left them out anyway.
      if (frame.skipped > 0 && m_movieFrames > m_samplesAtRepaint)
        m_skippedWhenDue += frame.skipped;
      if (!m_havePicture || shown != m_picturePaint) {
        m_picture = Copy(frame, shown);
        m_picturePaint = shown;
        m_havePicture = true;
      }
      Sample(now, /*inclusive=*/true);
      m_samplesAtRepaint = m_movieFrames;
      return;
    }
    if (Done(now) || (m_anyTaken && shown == m_lastTakenPaint)) return;
    ++m_movieFrames;
    Take(Copy(frame, shown), Seconds(now - m_start), now, shown);
  }

  // With --fps: takes the samples that are due.
  void Tick(Clock::time_point now) {
    if (m_options.fps && !failed()) Sample(now, /*inclusive=*/true);
  }
  // With --fps, once the movie has started: when the next sample is due.
  std::optional<Clock::time_point> NextDue() const {
    if (!m_options.fps || !m_started) return std::nullopt;
    return m_start + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(m_movieFrames / *m_options.fps));
  }

  bool Done(Clock::time_point now) const {
    if (!m_started || m_options.untilClosed) return false;
    if (m_options.frames) return m_movieFrames >= *m_options.frames;
    if (m_options.fps) return m_movieFrames / *m_options.fps >= *m_options.seconds - 1e-9;
    return Seconds(now - m_start) >= *m_options.seconds;
  }
  // The length of the movie the capture covers.
  double Covered(Clock::time_point now) const {
    if (!m_started) return 0;
    if (m_options.fps) return m_movieFrames / *m_options.fps;
    return Seconds(now - m_start);
  }

  Progress Figures(Clock::time_point now) const {
    Progress p;
    p.frames = m_taken;
    p.totalFrames = m_options.frames;
    p.covered = Covered(now);
    if (!m_options.frames && !m_options.untilClosed) p.totalSeconds = m_options.seconds;
    p.elapsed = m_started ? Seconds(now - m_start) : 0;
    p.repeated = m_repeated;
    p.late = m_late;
    p.dropped = m_dropped;
    p.skipped = skipped();
    p.queued = m_pipeline ? m_pipeline->stats().queued : 0;
    return p;
  }

  // Waits up to `timeout` for the outputs to write what was taken.
  OutputPipeline::Drained Drain(std::chrono::milliseconds timeout) {
    if (!m_pipeline) return OutputPipeline::Drained::kDone;
    const auto drained = m_pipeline->Drain(timeout);
    if (drained == OutputPipeline::Drained::kFailed && m_outputError.empty())
      m_outputError = m_pipeline->error();
    return drained;
  }
  // Stops the outputs' threads' work, so that the outputs can be abandoned, waiting for it
  // a bounded time: false when an output's write has not returned even once cancelled
  // (Stuck() names those outputs).
  bool Cancel() { return !m_pipeline || m_pipeline->Cancel(kCancelBound); }
  std::vector<FrameSink*> Stuck() const {
    return m_pipeline ? m_pipeline->Stuck() : std::vector<FrameSink*>();
  }

  bool started() const { return m_started; }
  Clock::time_point lastRepaint() const { return m_lastRepaint; }
  int frames() const { return m_taken; }
  int movieFrames() const { return m_movieFrames; }
  int repeated() const { return m_repeated; }
  int late() const { return m_late; }
  std::uint64_t dropped() const { return m_dropped; }
  std::uint64_t skippedTotal() const { return m_skippedTotal; }
  // The movie's repaints the tool did not take in time, from its first picture on.
  std::uint64_t skipped() const { return m_started ? m_skippedTotal - m_skippedAtStart : 0; }
  // With --fps, those of them published while a frame was due: frames that may show an older
  // picture than the one of their time.
  std::uint64_t skippedWhenDue() const { return m_skippedWhenDue; }
  const std::optional<FellBehind>& fellBehind() const { return m_fellBehind; }
  int outputThreads() const { return m_pipeline ? m_pipeline->threads() : 0; }
  std::size_t queueBytes() const { return m_pipeline ? m_pipeline->maxBytes() : 0; }
  std::size_t queueFrames() const { return m_pipeline ? m_pipeline->maxFrames() : 0; }
  std::size_t peakQueueBytes() const { return m_pipeline ? m_pipeline->stats().peakBytes : 0; }
  bool failed() const {
    return !m_outputError.empty() || !m_internalError.empty() || m_fellBehind.has_value();
  }
  const std::string& outputError() const {
    if (m_outputError.empty() && m_pipeline) m_outputError = m_pipeline->error();
    return m_outputError;
  }
  const std::string& internalError() const { return m_internalError; }
  void FailInternally(const std::string& why) {
    if (m_internalError.empty()) m_internalError = why;
  }

 private:
  // The view's pixels as they are now, for the outputs; a capture without outputs (events
  // alone) copies nothing.
  std::shared_ptr<const Picture> Copy(const flashclient::FrameView& frame, std::uint32_t shown) {
    if (!m_hasSinks) return nullptr;
    std::shared_ptr<Picture> picture = m_pictures.Get();
    picture->width = frame.width;
    picture->height = frame.height;
    picture->paint = shown;
    const std::size_t rowBytes = static_cast<std::size_t>(frame.width) * 4;
    picture->bgra.resize(rowBytes * frame.height);
    common::CopyRows(picture->bgra.data(), static_cast<std::ptrdiff_t>(rowBytes), frame.pixels,
                     static_cast<std::ptrdiff_t>(frame.stride), rowBytes, frame.height,
                     common::Stores::kCached);
    return picture;
  }

  void Sample(Clock::time_point now, bool inclusive) {
    if (!m_started || !m_havePicture) return;
    const double elapsed = Seconds(now - m_start);
    while (!Done(now) && !failed()) {
      const double at = m_movieFrames / *m_options.fps;
      if (inclusive ? at > elapsed : at >= elapsed) break;
      ++m_movieFrames;
      // Taken later than a frame's length after its time: a repaint may have waited unread
      // meanwhile, so the picture may be older than its time says.
      if (elapsed - at > 1 / *m_options.fps) ++m_late;
      Take(m_picture, at, now, m_picturePaint);
    }
  }

  void Take(const std::shared_ptr<const Picture>& picture, double at, Clock::time_point now,
            std::uint32_t paint) {
    const int index = m_taken + 1;
    if (m_pipeline && !m_pipeline->Push(picture, index, at)) {
      if (!outputError().empty()) return;
      const OutputPipeline::Stats stats = m_pipeline->stats();
      m_fellBehind =
          FellBehind{index, stats.queued, stats.bytes, at - stats.oldestAt, stats.slowest};
      return;
    }
    m_taken = index;
    const bool repeat = m_anyTaken && paint == m_lastTakenPaint;
    m_anyTaken = true;
    m_lastTakenPaint = paint;
    if (repeat) ++m_repeated;
    if (m_started) {
      if (!repeat) ++m_moviePictures;
      // The movie's repaints up to this one that no frame shows.
      const std::uint64_t repaints = paint - m_firstPaint + 1;
      m_dropped = repaints - std::min(repaints, m_moviePictures);
    }
    json event{{"event", "captured"},
               {"frame", index},
               {"at", std::round(at * 1000) / 1000},
               {"paint", paint},
               {"repeat", repeat}};
    if (m_options.fps && m_started)
      event["taken"] = std::round(Seconds(now - m_start) * 1000) / 1000;
    m_events.Write(std::move(event), m_view);
  }

  const Options& m_options;
  const bool m_hasSinks;
  EventWriter& m_events;
  std::unique_ptr<OutputPipeline> m_pipeline;  // null without outputs
  Recycler<Picture> m_pictures{16};
  int m_view = 1;
  bool m_movieSet = false, m_started = false, m_activationTaken = false;
  Clock::time_point m_start, m_lastRepaint;
  int m_taken = 0, m_movieFrames = 0, m_repeated = 0, m_late = 0;
  std::uint64_t m_moviePictures = 0;  // different pictures among the movie's frames
  std::uint64_t m_dropped = 0;
  bool m_anyTaken = false;
  std::uint32_t m_lastTakenPaint = 0, m_firstPaint = 0;
  std::uint64_t m_skippedTotal = 0, m_skippedAtStart = 0, m_skippedWhenDue = 0;
  int m_samplesAtRepaint = 0;  // --fps: the frames taken when the last repaint came
  // --fps: the latest picture.
  std::shared_ptr<const Picture> m_picture;
  std::uint32_t m_picturePaint = 0;
  bool m_havePicture = false;
  std::optional<FellBehind> m_fellBehind;
  mutable std::string m_outputError;
  std::string m_internalError;
};
// One movie-mode run, step by step: the outputs begun, the view made ready, the movie set, the
// capture played until it ends, the outputs finished. A step that ends the run says so with
// its exit code (an Outcome); every failure abandons the outputs first, so that nothing is
// left behind.
class MovieRun {
 public:
  using View = flashclient::View;
  MovieRun(const Options& options, std::ostream& eventsOut, std::ostream& messages,
           Console* console)
      : m_options(options),
        m_messages(messages),
        m_events(options.events ? &eventsOut : nullptr),
        m_console(console) {}

  int Run() {
    try {
      return Play();
    } catch (const std::bad_alloc&) {
      return Fail(Ending::kInternal, kExitInternal, "internal failure: out of memory");
    } catch (const std::exception& e) {
      return Fail(Ending::kInternal, kExitInternal, std::string("internal failure: ") + e.what());
    }
  }

 private:
  // The one view the movie plays in, numbered as a script's first view is.
  static constexpr int kView = 1;

  int Play() {
    bool missing = false;
    const std::wstring movie = ResolveMovie(m_options.movie, &missing);
    if (missing)
      return End(Ending::kMovieMissing, kExitMovieFailed, "no movie at " + Narrow(m_options.movie));
    if (std::string why; m_options.window && !preview::CanShowWindows(&why))
      return End(Ending::kNoDisplay, kExitNoDisplay, "--window: " + why);
    if (const Outcome end = KeepExistingOutputs()) return end.exitCode();
    if (const Outcome end = BeginOutputs()) return end.exitCode();
    m_session.emplace(m_options, m_events, /*keepPixels=*/false);
    m_capture.emplace(m_options, m_sinks, m_events);
    if (const Outcome end = PrepareView()) return end.exitCode();
    Clock::time_point movieSet;
    if (const Outcome end = SetMovie(movie, &movieSet)) return end.exitCode();
    // A movie the control cannot load is reported after the repaint that clears the surface,
    // which shows nothing of any movie: until the service has answered the movie's commands
    // a repaint may be that one, so no capture ends before the answer (the frames taken
    // meanwhile count once it has come without an error).
    const bool answered = m_session->Settle(kView, Milliseconds(10000));
    if (const Outcome end = ExitIfStopped()) return end.exitCode();
    if (!answered)
      return Fail(Ending::kServiceFailed, kExitServiceFailed,
                  "the service did not answer the movie's commands within 10 s");
    Ending ending = Ending::kInternal;
    ShowStatus();
    if (const Outcome end = Loop(movieSet, &ending)) return end.exitCode();
    return FinishOutputs(ending);
  }

  // With -n: an output that is there already ends the run before anything is written or
  // started, rather than be replaced.
  Outcome KeepExistingOutputs() {
    if (m_options.overwrite) return Outcome::GoOn();
    // A device named as one (NUL, CON) is nothing to keep: it is written directly.
    auto exists = [](const std::wstring& path) {
      wchar_t target[MAX_PATH];
      if (path.find_first_of(L"\\/:.") == std::wstring::npos &&
          QueryDosDeviceW(path.c_str(), target, MAX_PATH))
        return false;
      return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
    };
    // Folders are replaced only in the files the run writes into them.
    auto holds = [](const std::wstring& folder, const wchar_t* stem) {
      WIN32_FIND_DATAW found;
      HANDLE find =
          FindFirstFileW(JoinPath(folder, std::wstring(stem) + L"_*.png").c_str(), &found);
      if (find == INVALID_HANDLE_VALUE) return false;
      FindClose(find);
      return true;
    };
    std::string existing;
    if (m_options.writeFrames && holds(m_options.outDir, L"frame"))
      existing = "the frame folder " + Narrow(m_options.outDir) + " holds frames";
    else if (!m_options.sheet.empty() && exists(m_options.sheet))
      existing = "the contact sheet " + Narrow(m_options.sheet) + " exists";
    else if (!m_options.video.empty() && exists(m_options.video))
      existing = "the animated PNG " + Narrow(m_options.video) + " exists";
    else if (!m_options.raw.empty() && m_options.raw != L"-" && exists(m_options.raw))
      existing = "the raw file " + Narrow(m_options.raw) + " exists";
    else if (!m_options.compare.empty() && holds(m_options.diffs, L"diff"))
      existing = "the diffs folder " + Narrow(m_options.diffs) + " holds difference images";
    if (existing.empty()) return Outcome::GoOn();
    return Outcome::Exit(Fail(Ending::kOutputFailed, kExitFailure,
                              existing + " and -n/--no-overwrite keeps it: nothing was written"));
  }

  // Every output the options name, begun before anything plays: a path that cannot be
  // written stops the run before the service starts.
  Outcome BeginOutputs() {
    std::vector<std::unique_ptr<FrameSink>>& owned = m_owned;
    if (m_options.writeFrames) owned.push_back(MakePngFolderSink(m_options.outDir));
    if (!m_options.sheet.empty())
      owned.push_back(
          MakeContactSheetSink(m_options.sheet, m_options.sheetColumns, m_options.sheetFrames));
    if (!m_options.video.empty()) owned.push_back(MakeAnimatedPngSink(m_options.video));
    if (!m_options.raw.empty()) owned.push_back(MakeRawSink(m_options.raw));
    if (!m_options.compare.empty()) {
      auto sink = MakeCompareSink({m_options.compare,
                                   m_options.tolerance,
                                   m_options.diffs,
                                   {m_options.maxDifferingPixels, m_options.maxDifferingShare},
                                   m_options.updateGolden},
                                  [this](json line) { m_events.Write(std::move(line), m_view); });
      m_compare = sink.get();
      owned.push_back(std::move(sink));
    }
    if (const DWORD delay = TestOutputDelayMs()) {
      for (auto& sink : owned) sink = std::make_unique<SlowedSink>(std::move(sink), delay);
    }
    const CaptureFormat format{m_options.width, m_options.height, m_options.fps};
    for (auto& sink : owned) {
      if (const common::Status failed = sink->Begin(format))
        return Outcome::Exit(Fail(Ending::kOutputFailed, kExitFailure, NumberedMessage(failed)));
      m_sinks.push_back(sink.get());
    }
    return Outcome::GoOn();
  }

  // The service, the view and the control at its size; once this returns, every paint that
  // came before the movie was the control's activation (and layout).
  Outcome PrepareView() {
    std::string why;
    if (!m_session->Start(&why)) {
      return Outcome::Exit(
          Fail(Ending::kServiceFailed, kExitServiceFailed, "the service did not start: " + why));
    }
    if (const common::Status failed = m_session->OpenView(kView, m_options.window))
      return Outcome::Exit(Fail(Ending::kServiceFailed, kExitServiceFailed, failed.message));
    m_view = kView;
    m_capture->SetView(kView);
    m_session->Listen(kView, Listener());
    if (const Outcome end = Sent(
            m_session->Create(kView, m_options.width, m_options.height, m_options.transparent)))
      return end;
    if (!m_options.scale.empty()) {
      if (const Outcome end = Send([&](View& v) { return v.SetScale(m_options.scale); }))
        return end;
    }
    if (!m_options.align.empty()) {
      if (const Outcome end = Send([&](View& v) { return v.SetAlign(m_options.align); }))
        return end;
    }
    // The service answers in order: once it has answered all of these, none can still come.
    const bool settled = m_session->Settle(kView, Milliseconds(10000));
    if (const Outcome end = ExitIfStopped()) return end;
    // Without the answer a late activation paint could be taken for the movie's first frame.
    if (!settled) {
      return Outcome::Exit(Fail(Ending::kServiceFailed, kExitServiceFailed,
                                "the service did not answer the view's commands within 10 s"));
    }
    return Outcome::GoOn();
  }

  ViewListener Listener() {
    ViewListener listener;
    listener.onFrame = [this](const flashclient::FrameView& frame) {
      // Nothing may be thrown through the SDK's dispatch: the loop sees the failure instead.
      try {
        m_capture->OnFrame(frame);
      } catch (const std::bad_alloc&) {
        m_capture->FailInternally("out of memory");
      } catch (const std::exception& e) {
        m_capture->FailInternally(e.what());
      }
    };
    listener.onFsCommand = [this](const std::string& command, const std::string& args) {
      // The stand-in control reports a movie it cannot load this way.
      if (command == "error" && m_movieError.empty()) m_movieError = args.empty() ? "error" : args;
    };
    listener.onCreateFailed = [this] { m_createFailed = true; };
    return listener;
  }

  // *movieSet: when the movie was set, which the capture's times count from.
  Outcome SetMovie(const std::wstring& movie, Clock::time_point* movieSet) {
    m_capture->MovieSet();
    if (const Outcome end = Send([&](View& v) { return v.SetMovie(movie); })) return end;
    *movieSet = Clock::now();
    for (const auto& [name, value] : m_options.variables) {
      if (const Outcome end = Send([&](View& v) { return v.SetVariable(name, value); })) return end;
    }
    for (const std::wstring& request : m_options.calls) {
      if (const Outcome end = Send([&](View& v) { return v.CallFunction(request); })) return end;
    }
    return Outcome::GoOn();
  }

  // Plays until the capture has its frames or its time, the clicks are all made, or the
  // movie stops repainting (*ending says which); a failure ends the run instead.
  Outcome Loop(Clock::time_point movieSet, Ending* ending) {
    std::vector<Click> clicks = m_options.clicks;
    std::stable_sort(clicks.begin(), clicks.end(),
                     [](const Click& a, const Click& b) { return a.atMs < b.atMs; });
    std::size_t nextClick = 0;
    // A movie that shows nothing for this long has failed.
    const auto firstFrameDeadline = movieSet + std::chrono::seconds(10);
    const auto idle = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(m_options.idleSeconds));
    Capture& capture = *m_capture;
    // A click may start a repaint: idleness counts from the later of the two.
    Clock::time_point lastClick{};
    // For the tests of a capture that loses frames: the thread that takes them stops for a
    // while before this sample (FLASHPLAY_TEST_STALL_AT_FRAME).
    int stallAt = static_cast<int>(TestVariable(L"FLASHPLAY_TEST_STALL_AT_FRAME"));
    while (true) {
      if (stallAt && m_options.fps && capture.started() && capture.movieFrames() + 1 >= stallAt) {
        stallAt = 0;
        Sleep(std::max<DWORD>(250, static_cast<DWORD>(4000 / *m_options.fps)));
      }
      // Back when the next sample is due, so that it is taken on time.
      auto wait = std::chrono::milliseconds(10);
      if (const auto due = capture.NextDue()) {
        const auto untilDue = std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now());
        wait = std::clamp(untilDue, std::chrono::milliseconds(0), wait);
      }
      m_session->Poll(wait);
      const auto now = Clock::now();
      while (nextClick < clicks.size() &&
             Seconds(now - movieSet) * 1000 >= clicks[nextClick].atMs) {
        // The capture has its frames: no frame can show what this click does.
        if (capture.Done(now) && m_lateClick.empty()) {
          const Click& late = clicks[nextClick];
          m_lateClick = std::to_string(late.x) + "," + std::to_string(late.y) + "@" +
                        std::to_string(late.atMs);
        }
        if (const Outcome end = SendClick(clicks[nextClick++])) return end;
        lastClick = now;
      }
      capture.Tick(now);
      if (const Outcome end = ExitIfStopped()) return end;
      if (m_session->windowClosed()) {
        *ending = Ending::kWindowClosed;
        return Outcome::GoOn();
      }
      const bool clicksDone = nextClick >= clicks.size();
      if (capture.Done(now) && clicksDone) {
        *ending = m_options.frames ? Ending::kFrames : Ending::kSeconds;
        return Outcome::GoOn();
      }
      if (!capture.started() && now > firstFrameDeadline)
        return Outcome::Exit(Fail(Ending::kNoFrame, kExitMovieFailed, "the movie showed no frame"));
      // Only a capture by repaints waits for them; one by the clock samples a still picture.
      if (!m_options.fps && idle.count() > 0 && clicksDone && capture.started() &&
          now - std::max(capture.lastRepaint(), lastClick) >= idle) {
        *ending = Ending::kIdle;
        return Outcome::GoOn();
      }
      PublishStatus(now);
    }
  }

  Outcome SendClick(const Click& c) {
    // lParam as Windows packs a point: y in the high word, x in the low one.
    const std::int32_t at = (c.y << 16) | c.x;
    const struct {
      std::uint32_t message, keys;
    } kClick[] = {{WM_MOUSEMOVE, 0}, {WM_LBUTTONDOWN, MK_LBUTTON}, {WM_LBUTTONUP, 0}};
    for (const auto& m : kClick) {
      if (const Outcome end = Send([&](View& v) { return v.WindowMessage(m.message, m.keys, at); }))
        return end;
    }
    return Outcome::GoOn();
  }

  // The status line, unless --quiet, when there is a console to draw it.
  void ShowStatus() {
    if (!m_console || m_options.quiet) return;
    m_status = std::make_shared<StatusFigures>();
    m_status->fixedRate = m_options.fps.has_value();
    m_status->totalFrames = m_options.frames;
    if (!m_options.frames && m_options.fps)
      m_status->totalFrames =
          static_cast<int>(std::ceil((*m_options.seconds - 1e-9) * *m_options.fps));
    if (!m_options.frames) m_status->totalSeconds = m_options.seconds;
    m_console->ShowStatus(m_status);
  }
  void PublishStatus(Clock::time_point now) {
    // Once the capture has its frames, the time the outputs take to finish is no part of
    // how it kept up.
    if (m_capturedAt) now = std::min(now, *m_capturedAt);
    if (m_status && m_capture) Publish(m_capture->Figures(now), m_status.get());
  }
  // Its last redraw shows the final counts.
  void EndStatus() {
    if (!m_status) return;
    PublishStatus(Clock::now());
    m_console->EndStatus();
    m_status.reset();
  }

  // At a fixed rate a frame taken late, or a repaint skipped because the tool did not take
  // it in time, makes the output another than the one asked for: the capture fails as having
  // fallen behind, unless the user accepts such frames (--allow-late). Its outputs go as
  // every failed capture's do, so that a run that exits 0 is always the movie as it played.
  Outcome FailIfLost() {
    if (!m_options.fps || m_options.allowLate) return Outcome::GoOn();
    const Capture& c = *m_capture;
    if (c.late() == 0 && c.skippedWhenDue() == 0) return Outcome::GoOn();
    std::string what;
    if (c.late()) {
      what = std::to_string(c.late()) + " of " + std::to_string(c.frames()) +
             (c.frames() == 1 ? " frame" : " frames") +
             " taken late (over a frame after their time)";
    }
    if (const std::uint64_t skipped = c.skippedWhenDue()) {
      if (!what.empty()) what += " and ";
      what += std::to_string(skipped) + (skipped == 1 ? " repaint" : " repaints") +
              " skipped while a frame was due (published again before flashplay took them)";
    }
    return Outcome::Exit(
        Fail(Ending::kFellBehind, kExitFellBehind,
             "the capture fell behind real time: " + what +
                 ", so its frames are not the movie as it played. Its outputs were removed; "
                 "--allow-late keeps a capture with such frames. A quieter machine, a smaller "
                 "--size or a lower --fps may help"));
  }

  int FinishOutputs(Ending ending) {
    m_capturedAt = Clock::now();
    const double covered = m_capture->Covered(*m_capturedAt);
    m_session->End();
    // The frames taken reach the outputs before they are completed.
    for (;;) {
      const auto drained = m_capture->Drain(std::chrono::milliseconds(100));
      if (const Outcome end = ExitIfStopped()) return end.exitCode();
      if (drained == OutputPipeline::Drained::kDone) break;
      PublishStatus(Clock::now());
    }
    if (const Outcome end = FailIfLost()) return end.exitCode();
    EndStatus();
    for (FrameSink* sink : m_sinks) {
      if (const common::Status failed = sink->Finish(covered))
        return Fail(Ending::kOutputFailed, kExitFailure, NumberedMessage(failed));
    }
    int code = kExitOk;
    if (m_compare && !m_compare->Passed()) {
      code = kExitCompareFailed;
      m_messages << "flashplay: " << m_compare->Summary() << "\n";
    } else if (m_compare && !m_options.quiet) {
      m_messages << "flashplay: " << m_compare->Summary() << "\n";
    }
    if (!m_lateClick.empty()) {
      const int frames = m_capture->frames();
      m_messages << "flashplay: --click " << m_lateClick << " came after the capture had its "
                 << frames << (frames == 1 ? " frame" : " frames") << ": no frame shows it\n";
    }
    if (ending == Ending::kIdle) {
      if (code == kExitOk) code = kExitIdle;
      m_messages << "flashplay: " << IdleMessage() << "\n";
    }
    if (!m_options.quiet) m_messages << Summary();
    return End(ending, code, {});
  }

  std::string IdleMessage() const {
    char idleText[32];
    std::snprintf(idleText, sizeof idleText, "%g", m_options.idleSeconds);
    return "the movie stopped repainting (none for " + std::string(idleText) +
           " s): the capture ended with " + std::to_string(m_capture->movieFrames()) +
           (m_options.frames ? " of " + std::to_string(*m_options.frames) : std::string()) +
           " frames";
  }

  std::string Summary() const {
    const Capture& c = *m_capture;
    std::ostringstream s;
    s << "flashplay: " << c.frames() << (c.frames() == 1 ? " frame" : " frames");
    if (m_options.writeFrames) s << " in " << Narrow(m_options.outDir);
    if (!m_options.sheet.empty()) s << ", contact sheet " << Narrow(m_options.sheet);
    if (!m_options.video.empty()) s << ", video " << Narrow(m_options.video);
    if (!m_options.raw.empty() && m_options.raw != L"-") s << ", raw " << Narrow(m_options.raw);
    // Every count the status line shows, in words.
    s << ";";
    if (m_options.fps) {
      s << " " << c.repeated() << " repeated the picture before (it had not changed), " << c.late()
        << " taken late (over a frame after their time),";
    }
    s << " " << c.dropped() << " dropped (repaints no frame shows), " << c.skipped()
      << " skipped (published again before flashplay took them)";
    if (!m_options.raw.empty()) s << "; " << RawInput();
    s << "\n";
    return s.str();
  }

  // The ffmpeg input options that read the raw frames, to paste before the rest of a command.
  std::string RawInput() const {
    const bool piped = m_options.raw == L"-";
    std::string file = piped ? "-" : Narrow(m_options.raw);
    if (file.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                               "._/:+,=@%-") != std::string::npos) {
      std::string quoted = "'";
      for (char ch : file) quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
      file = quoted + "'";
    }
    std::string input = std::string("ffmpeg reads ") +
                        (piped ? "standard output" : "the raw file") +
                        " with -f rawvideo -pixel_format bgra -video_size " +
                        std::to_string(m_options.width) + "x" + std::to_string(m_options.height);
    if (m_options.fps) {
      char rate[32];
      std::snprintf(rate, sizeof rate, "%.10g", *m_options.fps);
      input += std::string(" -framerate ") + rate;
    }
    input += " -i " + file;
    // Frames taken at repaints have times of their own, which raw frames cannot carry.
    if (!m_options.fps) input += " (at no fixed rate: --fps gives the frames one)";
    return input;
  }

  // A send that fails has lost the service: onLost reports it and the loop ends the capture,
  // so the send's own error adds nothing. Any other failure of these commands, which are
  // flashplay's own, is flashplay's internal failure.
  Outcome Sent(const common::Status& failed) {
    if (!failed || m_session->lost()) return Outcome::GoOn();
    return Outcome::Exit(
        Fail(Ending::kInternal, kExitInternal, "internal failure: " + failed.message));
  }
  // One of the SDK's typed commands, to the movie's view.
  Outcome Send(const std::function<flashclient::Error(View&)>& command) {
    return Sent(m_session->Command(kView, command));
  }

  // Whether something has ended the run while it plays (an interruption, the service lost,
  // an output failed, ...): if so, it is failed with that reason's exit code.
  Outcome ExitIfStopped() {
    if (const char* what = Interruption::What())
      return Outcome::Exit(Fail(Ending::kInterrupted, kExitInterrupted,
                                std::string("interrupted by ") + what + " after " +
                                    std::to_string(m_capture->frames()) +
                                    " frames: the capture stopped and its outputs were removed"));
    if (const auto& behind = m_capture->fellBehind()) return Outcome::Exit(FailBehind(*behind));
    if (const auto stream = m_console ? m_console->overflowed() : std::nullopt)
      return Outcome::Exit(FailConsoleBehind(*stream));
    if (m_session->lost())
      return Outcome::Exit(Fail(Ending::kServiceLost, kExitServiceFailed,
                                "the service was lost: " + m_session->lostWhy()));
    if (m_createFailed)
      return Outcome::Exit(Fail(Ending::kCreateFailed, kExitCreateFailed, NoControlMessage()));
    if (!m_movieError.empty())
      return Outcome::Exit(
          Fail(Ending::kMovieFailed, kExitMovieFailed, "the movie failed: " + m_movieError));
    if (!m_capture->internalError().empty())
      return Outcome::Exit(Fail(Ending::kInternal, kExitInternal,
                                "internal failure: " + m_capture->internalError()));
    if (!m_capture->outputError().empty())
      return Outcome::Exit(Fail(Ending::kOutputFailed, kExitFailure, m_capture->outputError()));
    return Outcome::GoOn();
  }

  int FailBehind(const FellBehind& behind) {
    char figures[160];
    std::snprintf(figures, sizeof figures,
                  "frame %d could not be queued: %u frames (%.0f MiB, %.2f s of the movie) were "
                  "still waiting for the outputs, the furthest behind ",
                  behind.frame, static_cast<unsigned>(behind.queued), behind.bytes / 1048576.0,
                  behind.behindSeconds);
    std::string advice =
        "Try fewer outputs, a smaller --size, a lower --fps, or --raw instead of PNG frames";
    // Raw frames are all bytes: what holds them up is where they go.
    if (behind.slowest.rfind("the raw frames", 0) == 0 && m_options.fps) {
      char rate[96];
      std::snprintf(rate, sizeof rate, " (raw frames at this size and rate are %.0f MB/s)",
                    4.0 * m_options.width * m_options.height * *m_options.fps / 1e6);
      advice = "Try a smaller --size or a lower --fps" + std::string(rate) +
               ", or a faster disk or reader for them";
    }
    return Fail(Ending::kFellBehind, kExitFellBehind,
                std::string("the outputs fell behind real time: ") + figures + behind.slowest +
                    ". The capture stopped rather than write old pictures as new ones, and its "
                    "outputs were removed. " +
                    advice);
  }

  int FailConsoleBehind(Console::Stream stream) {
    const bool out = stream == Console::Stream::kOut;
    char figures[64];
    std::snprintf(figures, sizeof figures, "%.0f KiB", m_console->queueBound() / 1024.0);
    return Fail(Ending::kFellBehind, kExitFellBehind,
                std::string("standard ") + (out ? "output" : "error") +
                    " fell behind real time: over " + figures + " of lines were waiting for " +
                    "its reader after " + std::to_string(m_capture->frames()) +
                    " frames. The capture stopped rather than hold up its frames, and its "
                    "outputs were removed. Read " +
                    (out ? "the events" : "the messages") + " faster, or write them to a file");
  }

  int Fail(Ending ending, int code, const std::string& message) {
    // No output's work may still be under way when it is abandoned: an output whose write
    // does not return (its reader stopped reading) is left as it is.
    const bool stopped = !m_capture || m_capture->Cancel();
    const std::vector<FrameSink*> stuck = stopped ? std::vector<FrameSink*>() : m_capture->Stuck();
    EndStatus();
    // The last begun first: a sink's files go before the folder an earlier sink made.
    for (auto sink = m_sinks.rbegin(); sink != m_sinks.rend(); ++sink)
      if (std::find(stuck.begin(), stuck.end(), *sink) == stuck.end()) (*sink)->Abandon();
    // A window shows the loss until the person has read it and closed the window.
    if (stopped && ending == Ending::kServiceLost && m_session && m_session->HasWindow()) {
      m_messages << "flashplay: " << message
                 << "\nflashplay: the window shows the loss; close it to end\n";
      m_messages.flush();
      m_session->WaitForWindowsClosed([] { return Interruption::What() != nullptr; });
      m_session->End();
      return End(ending, code, {});
    }
    if (m_session) m_session->End();
    if (stopped) return End(ending, code, message);
    std::string left;
    for (FrameSink* sink : stuck) left += (left.empty() ? "" : ", ") + sink->Describe();
    End(ending, code,
        message + " (writing " + (left.empty() ? std::string("an output") : left) +
            " did not return within " + std::to_string(2 * kCancelBound.count() / 1000) +
            " s, even once cancelled: its reader stopped reading)");
    // The write still waits inside the system and holds its output: the process ends without
    // it, its service ended already, rather than wait for a reader that may never read.
    m_messages.flush();
    // What was printed is written first, unless its own reader has stopped as well.
    if (m_console) m_console->FlushFor(kCancelBound);
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
    return code;
  }

  // The closing summary event, and a message for people.
  int End(Ending ending, int code, const std::string& message) {
    json end{{"event", "capture_end"},
             {"ended", EndingName(ending)},
             {"exit_code", code},
             {"frames", m_capture ? m_capture->frames() : 0},
             {"skipped_total", m_capture ? m_capture->skippedTotal() : 0},
             {"peak_memory", PeakMemory()}};
    if (m_capture) {
      end["dropped"] = m_capture->dropped();
      end["skipped"] = m_capture->skipped();
      if (m_options.fps) end["skipped_when_due"] = m_capture->skippedWhenDue();
      if (m_options.fps) {
        end["repeated"] = m_capture->repeated();
        end["late"] = m_capture->late();
      }
      end["output_threads"] = m_capture->outputThreads();
      end["queue_peak_bytes"] = m_capture->peakQueueBytes();
    }
    m_events.Write(std::move(end), m_view);
    if (!message.empty()) m_messages << "flashplay: " << message << "\n";
    return code;
  }

  const Options& m_options;
  std::ostream& m_messages;
  EventWriter m_events;
  std::vector<std::unique_ptr<FrameSink>> m_owned;
  std::vector<FrameSink*> m_sinks;  // the ones begun, which a failure abandons
  CompareSink* m_compare = nullptr;
  std::optional<Session> m_session;
  std::optional<Capture> m_capture;
  std::optional<int> m_view;
  bool m_createFailed = false;
  std::string m_movieError;
  Console* m_console;                       // null: no status line, and nothing to fall behind
  std::shared_ptr<StatusFigures> m_status;  // while the status line shows
  std::optional<Clock::time_point> m_capturedAt;  // when the capture had its frames
  std::string m_lateClick;  // the first click made once the capture had its frames
  Interruption m_interruption;
};

}  // namespace

int RunMovie(const Options& options, std::ostream& eventsOut, std::ostream& messages,
             Console* console) {
  return MovieRun(options, eventsOut, messages, console).Run();
}

}  // namespace flashplay
