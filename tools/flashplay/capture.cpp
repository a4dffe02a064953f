// Movie mode: the commands its options make, run by the session engine, and a capture that
// listens to the view and hands frames to the sinks.
#include <windows.h>
#include <io.h>
#include <psapi.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <sstream>
#include <variant>
#include <vector>

#include "compare.h"
#include "files.h"
#include "image.h"
#include "script_line.h"
#include "session.h"
#include "sinks.h"
#include "video.h"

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

class ProgressBar {
 public:
  explicit ProgressBar(bool enabled) : m_enabled(enabled && _isatty(_fileno(stderr))) {}
  ~ProgressBar() { Finish(); }
  void Show(double fraction, const std::string& label) {
    if (!m_enabled) return;
    constexpr int kWidth = 30;
    int filled = static_cast<int>(std::clamp(fraction, 0.0, 1.0) * kWidth);
    std::fprintf(stderr, "\r[%s%s] %s ", std::string(filled, '#').c_str(),
                 std::string(kWidth - filled, '.').c_str(), label.c_str());
    std::fflush(stderr);
    m_shown = true;
  }
  void Finish() {
    if (m_shown) std::fprintf(stderr, "\n");
    m_shown = false;
  }

 private:
  bool m_enabled;
  bool m_shown = false;
};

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
  kInternal,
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
    case Ending::kInternal: return "internal";
  }
  return "internal";
}

// Turns the view's repaints into the capture's frames: every movie repaint, or with --fps the
// picture at fixed times from the movie's first repaint on, repeated while nothing changes.
class Capture {
 public:
  Capture(const Options& options, std::vector<FrameSink*> sinks, EventWriter& events)
      : m_options(options), m_sinks(std::move(sinks)), m_events(events) {}

  void SetView(int view) { m_view = view; }
  // From now on repaints are the movie's; the ones before were the control's activation.
  void MovieSet() { m_movieSet = true; }

  void OnFrame(const flashclient::FrameView& frame) {
    m_skippedTotal = frame.skippedTotal;
    if (!frame.pixels || failed()) return;
    const auto now = Clock::now();
    if (!m_movieSet) {
      if (m_options.activationFrame && !m_activationTaken) {
        m_activationTaken = true;
        Take(Convert(frame.pixels, frame.width, frame.height, frame.stride), 0, frame.paintNumber,
             false);
      }
      return;
    }
    if (!m_started) {
      m_started = true;
      m_start = now;
    }
    m_lastRepaint = now;
    if (m_options.fps) {
      Sample(now, /*inclusive=*/false);  // samples due before this repaint show the one before
      Store(frame);
      Sample(now, /*inclusive=*/true);
      return;
    }
    if (Done(now)) return;
    ++m_movieFrames;
    Take(Convert(frame.pixels, frame.width, frame.height, frame.stride), Seconds(now - m_start),
         frame.paintNumber, false);
  }

  // With --fps: takes the samples that are due.
  void Tick(Clock::time_point now) {
    if (m_options.fps && !failed()) Sample(now, /*inclusive=*/true);
  }

  bool Done(Clock::time_point now) const {
    if (!m_started) return false;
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

  bool started() const { return m_started; }
  Clock::time_point lastRepaint() const { return m_lastRepaint; }
  int frames() const { return m_taken; }
  int movieFrames() const { return m_movieFrames; }
  std::uint64_t skippedTotal() const { return m_skippedTotal; }
  bool failed() const { return !m_outputError.empty() || !m_internalError.empty(); }
  const std::string& outputError() const { return m_outputError; }
  const std::string& internalError() const { return m_internalError; }
  void FailInternally(const std::string& why) {
    if (m_internalError.empty()) m_internalError = why;
  }

 private:
  // The straight form the sinks take; a capture without outputs (events alone) skips the
  // per-pixel division of every repaint.
  Image Convert(const std::uint8_t* pixels, int width, int height, std::size_t stride) const {
    if (m_sinks.empty()) return {};
    return FromPremultipliedBgra(pixels, width, height, stride, !m_options.transparent);
  }

  void Store(const flashclient::FrameView& frame) {
    m_picture.resize(static_cast<std::size_t>(frame.width) * frame.height * 4);
    for (int y = 0; y < frame.height; ++y) {
      std::memcpy(m_picture.data() + static_cast<std::size_t>(y) * frame.width * 4,
                  frame.pixels + y * frame.stride, static_cast<std::size_t>(frame.width) * 4);
    }
    m_pictureWidth = frame.width;
    m_pictureHeight = frame.height;
    m_picturePaint = frame.paintNumber;
    m_pictureFresh = true;
  }

  void Sample(Clock::time_point now, bool inclusive) {
    if (!m_started || m_pictureWidth == 0) return;
    const double elapsed = Seconds(now - m_start);
    while (!Done(now) && !failed()) {
      const double at = m_movieFrames / *m_options.fps;
      if (inclusive ? at > elapsed : at >= elapsed) break;
      if (m_pictureFresh) {
        m_straight = Convert(m_picture.data(), m_pictureWidth, m_pictureHeight,
                             static_cast<std::size_t>(m_pictureWidth) * 4);
        m_pictureFresh = false;
      }
      ++m_movieFrames;
      Take(m_straight, at, m_picturePaint, m_picturePaint == m_lastTakenPaint);
    }
  }

  void Take(const Image& image, double at, std::uint32_t paint, bool repeat) {
    const int index = ++m_taken;
    m_lastTakenPaint = paint;
    m_events.Write({{"event", "captured"},
                    {"frame", index},
                    {"at", std::round(at * 1000) / 1000},
                    {"paint", paint},
                    {"repeat", repeat}},
                   m_view);
    for (FrameSink* sink : m_sinks) {
      std::string why;
      if (!sink->Add(image, index, at, &why)) {
        m_outputError = why;
        return;
      }
    }
  }

  const Options& m_options;
  const std::vector<FrameSink*> m_sinks;
  EventWriter& m_events;
  int m_view = 1;
  bool m_movieSet = false, m_started = false, m_activationTaken = false;
  Clock::time_point m_start, m_lastRepaint;
  int m_taken = 0, m_movieFrames = 0;
  std::uint32_t m_lastTakenPaint = 0;
  std::uint64_t m_skippedTotal = 0;
  // --fps: the latest picture, premultiplied as it came, and its straight form once needed.
  std::vector<std::uint8_t> m_picture;
  int m_pictureWidth = 0, m_pictureHeight = 0;
  std::uint32_t m_picturePaint = 0;
  bool m_pictureFresh = false;
  Image m_straight;
  std::string m_outputError, m_internalError;
};

// One movie-mode run, step by step: the outputs begun, the view made ready, the movie set, the
// capture played until it ends, the outputs finished. A step that ends the run gives its exit
// code; every failure abandons the outputs first, so that nothing is left behind.
class MovieRun {
 public:
  MovieRun(const Options& options, std::ostream& eventsOut, std::ostream& messages)
      : m_options(options), m_messages(messages), m_events(options.events ? &eventsOut : nullptr) {}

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
  using Step = std::optional<int>;  // an exit code when the run ends there

  int Play() {
    bool missing = false;
    const std::wstring movie = ResolveMovie(m_options.movie, &missing);
    if (missing)
      return End(Ending::kMovieMissing, kExitMovieFailed, "no movie at " + Narrow(m_options.movie));
    if (Step code = BeginOutputs()) return *code;
    m_session.emplace(m_options, m_events, /*keepPixels=*/false);
    m_capture.emplace(m_options, m_sinks, m_events);
    if (Step code = PrepareView()) return *code;
    const Clock::time_point movieSet = SetMovie(movie);
    const std::variant<Ending, int> played = Loop(movieSet);
    if (const int* code = std::get_if<int>(&played)) return *code;
    return FinishOutputs(std::get<Ending>(played));
  }

  // Every output the options name, begun before anything plays: a path that cannot be
  // written stops the run before the service starts.
  Step BeginOutputs() {
    std::vector<std::unique_ptr<FrameSink>>& owned = m_owned;
    if (m_options.writeFrames) owned.push_back(MakePngFolderSink(m_options.outDir));
    if (!m_options.sheet.empty())
      owned.push_back(
          MakeContactSheetSink(m_options.sheet, m_options.sheetColumns, m_options.sheetFrames));
    if (!m_options.video.empty()) owned.push_back(MakeAnimatedPngSink(m_options.video));
    if (!m_options.raw.empty()) owned.push_back(MakeRawSink(m_options.raw));
    if (!m_options.compare.empty()) {
      auto sink = MakeCompareSink({m_options.compare, m_options.tolerance, m_options.diffs},
                                  [this](json line) { m_events.Write(std::move(line), m_view); });
      m_compare = sink.get();
      owned.push_back(std::move(sink));
    }
    const CaptureFormat format{m_options.width, m_options.height, m_options.fps};
    for (auto& sink : owned) {
      std::string why;
      if (!sink->Begin(format, &why)) return Fail(Ending::kOutputFailed, kExitFailure, why);
      m_sinks.push_back(sink.get());
    }
    return std::nullopt;
  }

  // The service, the view and the control at its size; once this returns, every paint that
  // came before the movie was the control's activation (and layout).
  Step PrepareView() {
    std::string why;
    if (!m_session->Start(&why))
      return Fail(Ending::kServiceFailed, kExitServiceFailed, "the service did not start: " + why);
    try {
      m_session->Execute({{"cmd", "open_view"}, {"view", 1}});
    } catch (const ScriptError& e) {
      return Fail(Ending::kServiceFailed, kExitServiceFailed, e.what());
    }
    m_view = 1;
    m_capture->SetView(1);
    m_session->Listen(1, Listener());
    Send({{"cmd", "create"},
          {"width", m_options.width},
          {"height", m_options.height},
          {"transparent", m_options.transparent}});
    if (!m_options.scale.empty()) Send({{"cmd", "scale"}, {"scale", Narrow(m_options.scale)}});
    if (!m_options.align.empty()) Send({{"cmd", "align"}, {"align", Narrow(m_options.align)}});
    // The service answers in order: once it has answered all of these, none can still come.
    const bool settled = m_session->Settle(1, Milliseconds(10000));
    if (Step code = Stopped()) return *code;
    // Without the answer a late activation paint could be taken for the movie's first frame.
    if (!settled)
      return Fail(Ending::kServiceFailed, kExitServiceFailed,
                  "the service did not answer the view's commands within 10 s");
    return std::nullopt;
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

  Clock::time_point SetMovie(const std::wstring& movie) {
    m_capture->MovieSet();
    Send({{"cmd", "movie"}, {"url", Narrow(movie)}});
    const Clock::time_point movieSet = Clock::now();
    for (const auto& [name, value] : m_options.variables)
      Send({{"cmd", "set_variable"}, {"name", Narrow(name)}, {"value", Narrow(value)}});
    for (const auto& request : m_options.calls)
      Send({{"cmd", "call_function"}, {"request", Narrow(request)}});
    return movieSet;
  }

  // Plays until the capture has its frames or its time, the clicks are all made, or the
  // movie stops repainting; the exit code of a failure instead.
  std::variant<Ending, int> Loop(Clock::time_point movieSet) {
    std::vector<Click> clicks = m_options.clicks;
    std::stable_sort(clicks.begin(), clicks.end(),
                     [](const Click& a, const Click& b) { return a.atMs < b.atMs; });
    std::size_t nextClick = 0;
    ProgressBar progress(!m_options.quiet);
    // A movie that shows nothing for this long has failed.
    const auto firstFrameDeadline = movieSet + std::chrono::seconds(10);
    const auto idle = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(m_options.idleSeconds));
    Capture& capture = *m_capture;
    // A click may start a repaint: idleness counts from the later of the two.
    Clock::time_point lastClick{};
    while (true) {
      m_session->Poll(Milliseconds(10));
      const auto now = Clock::now();
      while (nextClick < clicks.size() &&
             Seconds(now - movieSet) * 1000 >= clicks[nextClick].atMs) {
        SendClick(clicks[nextClick++]);
        lastClick = now;
      }
      capture.Tick(now);
      if (Step code = Stopped()) return *code;
      const bool clicksDone = nextClick >= clicks.size();
      if (capture.Done(now) && clicksDone)
        return m_options.frames ? Ending::kFrames : Ending::kSeconds;
      if (!capture.started() && now > firstFrameDeadline)
        return Fail(Ending::kNoFrame, kExitMovieFailed, "the movie showed no frame");
      // Only a capture by repaints waits for them; one by the clock samples a still picture.
      if (!m_options.fps && idle.count() > 0 && clicksDone && capture.started() &&
          now - std::max(capture.lastRepaint(), lastClick) >= idle) {
        return Ending::kIdle;
      }
      if (m_options.frames) {
        progress.Show(static_cast<double>(capture.movieFrames()) / *m_options.frames,
                      std::to_string(capture.movieFrames()) + "/" +
                          std::to_string(*m_options.frames) + " frames");
      } else {
        progress.Show(capture.Covered(now) / *m_options.seconds,
                      std::to_string(capture.movieFrames()) + " frames");
      }
    }
  }

  void SendClick(const Click& c) {
    const long long at = (static_cast<long long>(c.y) << 16) | c.x;
    Send({{"cmd", "window_message"}, {"msg", "WM_MOUSEMOVE"}, {"lparam", at}});
    Send({{"cmd", "window_message"}, {"msg", "WM_LBUTTONDOWN"}, {"wparam", 1}, {"lparam", at}});
    Send({{"cmd", "window_message"}, {"msg", "WM_LBUTTONUP"}, {"lparam", at}});
  }

  int FinishOutputs(Ending ending) {
    const double covered = m_capture->Covered(Clock::now());
    m_session->End();
    for (FrameSink* sink : m_sinks) {
      std::string why;
      if (!sink->Finish(covered, &why)) return Fail(Ending::kOutputFailed, kExitFailure, why);
    }
    int code = kExitOk;
    if (m_compare && !m_compare->Passed()) {
      code = kExitCompareFailed;
      m_messages << "flashplay: " << m_compare->Summary() << "\n";
    } else if (m_compare && !m_options.quiet) {
      m_messages << "flashplay: " << m_compare->Summary() << "\n";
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
    std::ostringstream s;
    s << "flashplay: " << m_capture->frames() << (m_capture->frames() == 1 ? " frame" : " frames");
    if (m_options.writeFrames) s << " in " << Narrow(m_options.outDir);
    if (!m_options.sheet.empty()) s << ", contact sheet " << Narrow(m_options.sheet);
    if (!m_options.video.empty()) s << ", video " << Narrow(m_options.video);
    if (!m_options.raw.empty() && m_options.raw != L"-") s << ", raw " << Narrow(m_options.raw);
    s << "; " << m_capture->skippedTotal()
      << " skipped (published again before flashplay took them)\n";
    return s.str();
  }

  // A send that fails has lost the service: onLost reports it and the loop ends the capture,
  // so the send's own error adds nothing.
  void Send(const json& line) {
    try {
      m_session->Execute(line);
    } catch (const ScriptError&) {
      if (!m_session->lost()) throw;
    }
  }

  // What ends the run while it plays, if anything has.
  Step Stopped() {
    if (m_session->lost())
      return Fail(Ending::kServiceLost, kExitServiceFailed,
                  "the service was lost: " + m_session->lostWhy());
    if (m_createFailed)
      return Fail(Ending::kCreateFailed, kExitCreateFailed,
                  "the control could not be created (is a Flash control registered?)");
    if (!m_movieError.empty())
      return Fail(Ending::kMovieFailed, kExitMovieFailed, "the movie failed: " + m_movieError);
    if (!m_capture->internalError().empty())
      return Fail(Ending::kInternal, kExitInternal,
                  "internal failure: " + m_capture->internalError());
    if (!m_capture->outputError().empty())
      return Fail(Ending::kOutputFailed, kExitFailure, m_capture->outputError());
    return std::nullopt;
  }

  int Fail(Ending ending, int code, const std::string& message) {
    // The last begun first: a sink's files go before the folder an earlier sink made.
    for (auto sink = m_sinks.rbegin(); sink != m_sinks.rend(); ++sink) (*sink)->Abandon();
    if (m_session) m_session->End();
    return End(ending, code, message);
  }

  // The closing summary event, and a message for people.
  int End(Ending ending, int code, const std::string& message) {
    m_events.Write({{"event", "capture_end"},
                    {"ended", EndingName(ending)},
                    {"exit_code", code},
                    {"frames", m_capture ? m_capture->frames() : 0},
                    {"skipped_total", m_capture ? m_capture->skippedTotal() : 0},
                    {"peak_memory", PeakMemory()}},
                   m_view);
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
};

}  // namespace

int RunMovie(const Options& options, std::ostream& eventsOut, std::ostream& messages) {
  return MovieRun(options, eventsOut, messages).Run();
}

}  // namespace flashplay
