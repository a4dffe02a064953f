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
#include <vector>

#include "compare.h"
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
  wchar_t full[MAX_PATH * 4];
  DWORD n = GetFullPathNameW(movie.c_str(), ARRAYSIZE(full), full, nullptr);
  return n > 0 && n < ARRAYSIZE(full) ? std::wstring(full, n) : movie;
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
  Image Convert(const std::uint8_t* pixels, int width, int height, std::size_t stride) const {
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

}  // namespace

int RunMovie(const Options& options, std::ostream& eventsOut, std::ostream& messages) {
  EventWriter events(options.events ? &eventsOut : nullptr);
  std::vector<std::unique_ptr<FrameSink>> owned;
  std::vector<FrameSink*> sinks;
  CompareSink* compare = nullptr;
  std::optional<int> view;
  const Capture* finished = nullptr;

  auto abandon = [&] {
    for (FrameSink* sink : sinks) sink->Abandon();
  };
  // The closing summary event, and a message for people.
  auto end = [&](Ending ending, int code, const std::string& message) {
    json line{{"event", "capture_end"},
              {"ended", EndingName(ending)},
              {"exit_code", code},
              {"frames", finished ? finished->frames() : 0},
              {"skipped_total", finished ? finished->skippedTotal() : 0},
              {"peak_memory", PeakMemory()}};
    events.Write(std::move(line), view);
    if (!message.empty()) messages << "flashplay: " << message << "\n";
    return code;
  };

  try {
    bool missing = false;
    const std::wstring movie = ResolveMovie(options.movie, &missing);
    if (missing)
      return end(Ending::kMovieMissing, kExitMovieFailed, "no movie at " + Narrow(options.movie));

    if (options.writeFrames) owned.push_back(MakePngFolderSink(options.outDir));
    if (!options.sheet.empty())
      owned.push_back(
          MakeContactSheetSink(options.sheet, options.sheetColumns, options.sheetFrames));
    if (!options.video.empty()) owned.push_back(MakeAnimatedPngSink(options.video));
    if (!options.raw.empty()) owned.push_back(MakeRawSink(options.raw));
    if (!options.compare.empty()) {
      auto sink = MakeCompareSink({options.compare, options.tolerance, options.diffs},
                                  [&](json line) { events.Write(std::move(line), view); });
      compare = sink.get();
      owned.push_back(std::move(sink));
    }
    const CaptureFormat format{options.width, options.height, options.fps};
    for (auto& sink : owned) {
      std::string why;
      if (!sink->Begin(format, &why)) {
        abandon();
        return end(Ending::kOutputFailed, kExitFailure, why);
      }
      sinks.push_back(sink.get());
    }

    Session session(options, events, /*keepPixels=*/false);
    Capture capture(options, sinks, events);
    finished = &capture;
    auto fail = [&](Ending ending, int code, const std::string& message) {
      abandon();
      session.End();
      return end(ending, code, message);
    };
    std::string why;
    if (!session.Start(&why))
      return fail(Ending::kServiceFailed, kExitServiceFailed, "the service did not start: " + why);
    // A send that fails has lost the service: onLost reports it and the loop below ends the
    // capture, so the send's own error adds nothing.
    auto send = [&](const json& line) {
      try {
        session.Execute(line);
      } catch (const ScriptError&) {
        if (!session.lost()) throw;
      }
    };
    try {
      session.Execute({{"cmd", "open_view"}, {"view", 1}});
    } catch (const ScriptError& e) {
      return fail(Ending::kServiceFailed, kExitServiceFailed, e.what());
    }
    view = 1;
    capture.SetView(1);
    bool createFailed = false;
    std::string movieError;
    ViewListener listener;
    listener.onFrame = [&](const flashclient::FrameView& frame) {
      // Nothing may be thrown through the SDK's dispatch: the loop sees the failure instead.
      try {
        capture.OnFrame(frame);
      } catch (const std::bad_alloc&) {
        capture.FailInternally("out of memory");
      } catch (const std::exception& e) {
        capture.FailInternally(e.what());
      }
    };
    listener.onFsCommand = [&](const std::string& command, const std::string& args) {
      // The stand-in control reports a movie it cannot load this way.
      if (command == "error" && movieError.empty()) movieError = args.empty() ? "error" : args;
    };
    listener.onCreateFailed = [&] { createFailed = true; };
    session.Listen(1, std::move(listener));

    send({{"cmd", "create"},
          {"width", options.width},
          {"height", options.height},
          {"transparent", options.transparent}});
    if (!options.scale.empty()) send({{"cmd", "scale"}, {"scale", Narrow(options.scale)}});
    if (!options.align.empty()) send({{"cmd", "align"}, {"align", Narrow(options.align)}});
    // Every paint before the movie is set is the control's activation (and layout): the
    // service answers in order, so once it has answered all of these none can still come.
    session.Settle(1, Milliseconds(5000));
    auto stopped = [&]() -> std::optional<int> {
      if (session.lost())
        return fail(Ending::kServiceLost, kExitServiceFailed,
                    "the service was lost: " + session.lostWhy());
      if (createFailed)
        return fail(Ending::kCreateFailed, kExitCreateFailed,
                    "the control could not be created (is a Flash control registered?)");
      if (!movieError.empty())
        return fail(Ending::kMovieFailed, kExitMovieFailed, "the movie failed: " + movieError);
      if (!capture.internalError().empty())
        return fail(Ending::kInternal, kExitInternal,
                    "internal failure: " + capture.internalError());
      if (!capture.outputError().empty())
        return fail(Ending::kOutputFailed, kExitFailure, capture.outputError());
      return std::nullopt;
    };
    if (auto code = stopped()) return *code;

    capture.MovieSet();
    send({{"cmd", "movie"}, {"url", Narrow(movie)}});
    const auto movieSet = Clock::now();
    for (const auto& [name, value] : options.variables)
      send({{"cmd", "set_variable"}, {"name", Narrow(name)}, {"value", Narrow(value)}});
    for (const auto& request : options.calls)
      send({{"cmd", "call_function"}, {"request", Narrow(request)}});

    std::vector<Click> clicks = options.clicks;
    std::stable_sort(clicks.begin(), clicks.end(),
                     [](const Click& a, const Click& b) { return a.atMs < b.atMs; });
    std::size_t nextClick = 0;
    ProgressBar progress(!options.quiet);
    // A movie that shows nothing for this long has failed.
    const auto firstFrameDeadline = movieSet + std::chrono::seconds(10);
    const auto idle = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(options.idleSeconds));
    Ending ending = Ending::kFrames;
    while (true) {
      session.Poll(Milliseconds(10));
      const auto now = Clock::now();
      while (nextClick < clicks.size() &&
             Seconds(now - movieSet) * 1000 >= clicks[nextClick].atMs) {
        const Click& c = clicks[nextClick++];
        const long long at = (static_cast<long long>(c.y) << 16) | c.x;
        send({{"cmd", "window_message"}, {"msg", "WM_MOUSEMOVE"}, {"lparam", at}});
        send({{"cmd", "window_message"}, {"msg", "WM_LBUTTONDOWN"}, {"wparam", 1}, {"lparam", at}});
        send({{"cmd", "window_message"}, {"msg", "WM_LBUTTONUP"}, {"lparam", at}});
      }
      capture.Tick(now);
      if (auto code = stopped()) return *code;
      const bool clicksDone = nextClick >= clicks.size();
      if (capture.Done(now) && clicksDone) {
        ending = options.frames ? Ending::kFrames : Ending::kSeconds;
        break;
      }
      if (!capture.started() && now > firstFrameDeadline)
        return fail(Ending::kNoFrame, kExitMovieFailed, "the movie showed no frame");
      // Only a capture by repaints waits for them; one by the clock samples a still picture.
      if (!options.fps && idle.count() > 0 && clicksDone && capture.started() &&
          now - capture.lastRepaint() >= idle) {
        ending = Ending::kIdle;
        break;
      }
      if (options.frames) {
        progress.Show(static_cast<double>(capture.movieFrames()) / *options.frames,
                      std::to_string(capture.movieFrames()) + "/" +
                          std::to_string(*options.frames) + " frames");
      } else {
        progress.Show(capture.Covered(now) / *options.seconds,
                      std::to_string(capture.movieFrames()) + " frames");
      }
    }
    progress.Finish();
    const double covered = capture.Covered(Clock::now());
    session.End();

    for (FrameSink* sink : sinks) {
      std::string why;
      if (!sink->Finish(covered, &why)) {
        abandon();
        return end(Ending::kOutputFailed, kExitFailure, why);
      }
    }
    int code = kExitOk;
    std::string message;
    if (ending == Ending::kIdle) {
      code = kExitIdle;
      char idleText[32];
      std::snprintf(idleText, sizeof idleText, "%g", options.idleSeconds);
      message = "the movie stopped repainting (none for " + std::string(idleText) +
                " s): the capture ended with " + std::to_string(capture.movieFrames()) +
                (options.frames ? " of " + std::to_string(*options.frames) : std::string()) +
                " frames";
    }
    if (compare && !compare->Passed()) {
      code = kExitCompareFailed;
      messages << "flashplay: " << compare->Summary() << "\n";
    } else if (compare && !options.quiet) {
      messages << "flashplay: " << compare->Summary() << "\n";
    }
    if (!message.empty()) messages << "flashplay: " << message << "\n";
    if (!options.quiet) {
      messages << "flashplay: " << capture.frames()
               << (capture.frames() == 1 ? " frame" : " frames");
      if (options.writeFrames) messages << " in " << Narrow(options.outDir);
      if (!options.sheet.empty()) messages << ", contact sheet " << Narrow(options.sheet);
      if (!options.video.empty()) messages << ", video " << Narrow(options.video);
      if (!options.raw.empty() && options.raw != L"-") messages << ", raw " << Narrow(options.raw);
      messages << "; " << capture.skippedTotal()
               << " skipped (published again before flashplay took them)\n";
    }
    return end(ending, code, {});
  } catch (const std::bad_alloc&) {
    finished = nullptr;  // the capture is gone with the block that held it
    abandon();
    return end(Ending::kInternal, kExitInternal, "internal failure: out of memory");
  } catch (const std::exception& e) {
    finished = nullptr;
    abandon();
    return end(Ending::kInternal, kExitInternal, std::string("internal failure: ") + e.what());
  }
}

}  // namespace flashplay
