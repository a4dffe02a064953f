// Channel benchmarks across processes. Prints "name: value" lines:
//   cmd_rtt_us, pipe_rtt_us, cmd_rtt_vs_pipe_rtt  a command answered by the service (a mouse
//       move that yields a cursor notification) through the SDK, against a plain pipe
//       ping-pong of the same sizes with a peer process started the same way; the three are
//       measured in 8 interleaved rounds, and each is the median of its rounds' medians.
//   unhandled_cmd_rtt_us, unhandled_cmd_rtt_vs_pipe_rtt  the same with an id the host does
//       not handle, which leaves out the control's and the host's work on the message.
//   cursor_calls_us, cmd_rtt_floor_vs_pipe_rtt  one SetCursor and one GetCursor (the calls
//       the control and the host make for every mouse move, each a Wine server round trip),
//       and the unhandled round trip plus those calls against the pipe: the ratio a mouse move
//       cannot go below.
//   frames_720p_per_s, frames_720p_torn, frames_720p_lost  a transparent 1280x720 view whose
//       120 fps movie repaints every tick as fast as the control ticks: frames presented per
//       second, presented frames whose rows disagree, and repaints the client never presented
//       (gaps in the presented pixel frame numbers, repaints whose report never arrived);
//       frames_720p_opaque_per_s the same in opaque mode.
//   frames_720p60_per_s, frames_720p60_lost, frames_720p60_latency_median_ms,
//       frames_720p60_latency_p99_ms  the same view with a 60 fps movie, timed from the
//       control's invalidation (the stand-in's latency probe) to the client presenting that
//       frame; frames_720p60_movie_frames_unseen the movie frames the client never presented.
//   frames_1080p60_per_s, frames_1080p60_lost, frames_1080p60_latency_median_ms,
//       frames_1080p60_latency_p99_ms, frames_1080p60_movie_frames_unseen  the same at
//       1920x1080; frames_2160p60_... at 3840x2160.
//   views16_640x480_fps_min, views16_lost  16 transparent 640x480 views of a 30 fps movie in
//       one service: the slowest view's presented frames per second, and the repaints lost
//       over every view; views32_640x480_fps_min, views32_lost the same with 32 views in the
//       one service; views64_4services_fps_min, views64_lost with four services of 16.
//   Rates and latencies are the median of the rounds of one run (each round loads the movie
//   afresh); counts are totals over the rounds, so that one bad round shows.
//   flood_paint_rate_vs_idle  repaints of one view reported per second while the service
//       works through 200,000 cheap commands that the same client wrote without pause to
//       another view, against the same without the flood; flood_queue_peak_mib the peak of
//       the service's receive queue meanwhile (its bound is flood_queue_bound_mib).
//   service_exit_after_client_gone_ms  from closing the pipe to the service's exit.
// Needs the stand-in control registered in the prefix; without it the figures that need a
// control are reported as "n/a".
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/exe_folder.h"
#include "common/pipe_writer.h"
#include "protocol/frame.h"
#include "protocol/service_frames.h"
#include "protocol/values.h"
#include "flashclient/flashclient.h"
#include "standin_latency_ring.h"
#include "flashclient/detail/launch.h"

namespace {

using namespace std::chrono_literals;
using flashclient::Service;
using flashclient::View;
namespace ring = standin::latency_ring;

double Now() {
  static LARGE_INTEGER frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f;
  }();
  LARGE_INTEGER t;
  QueryPerformanceCounter(&t);
  return static_cast<double>(t.QuadPart) / frequency.QuadPart;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

constexpr int kWarmup = 100;
constexpr int kRttRounds = 8;
constexpr int kRttPerRound = 250;

bool Transfer(HANDLE pipe, HANDLE event, void* data, DWORD size, bool write) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = event;
    DWORD done = 0;
    const BOOL ok = write ? WriteFile(pipe, p, size, nullptr, &overlapped)
                          : ReadFile(pipe, p, size, nullptr, &overlapped);
    if (!ok && GetLastError() != ERROR_IO_PENDING) return false;
    WaitForSingleObject(event, INFINITE);
    if (!GetOverlappedResult(pipe, &overlapped, &done, FALSE)) return false;
    p += done;
    size -= done;
  }
  return true;
}

// A plain pipe ping-pong with a peer process started the way the SDK starts the service,
// the same pipe setup and the same overlapped I/O on this side; the peer only echoes.
class PipeEcho {
 public:
  bool Start(std::size_t requestBytes, std::size_t replyBytes) {
    flashclient::ServiceOptions options;
    options.servicePath = common::ExeFolder() + L"pipe_echo.exe";
    if (flashclient::detail::LaunchService(options, m_launched)) return false;
    m_event.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::uint32_t sizes[2] = {static_cast<std::uint32_t>(requestBytes),
                              static_cast<std::uint32_t>(replyBytes)};
    m_request.assign(requestBytes, 'q');
    m_reply.resize(replyBytes);
    return Transfer(m_launched.pipe.get(), m_event.get(), sizes, sizeof sizes, true);
  }
  ~PipeEcho() {
    m_launched.pipe.reset();
    if (m_launched.process) WaitForSingleObject(m_launched.process.get(), 5000);
  }
  bool RoundTrip() {
    return Transfer(m_launched.pipe.get(), m_event.get(), m_request.data(),
                    static_cast<DWORD>(m_request.size()), true) &&
           Transfer(m_launched.pipe.get(), m_event.get(), m_reply.data(),
                    static_cast<DWORD>(m_reply.size()), false);
  }

 private:
  flashclient::detail::Launched m_launched;
  common::UniqueHandle m_event;
  std::vector<char> m_request, m_reply;
};

struct RoundTrips {
  double command = 0, unhandled = 0, pipe = 0;  // seconds; 0 when it could not be measured
  double cursorCalls = 0;                       // one SetCursor and one GetCursor on this thread
};

// The three round trips in interleaved rounds (pipe, unhandled, command, pipe, ...), so that
// a slow stretch of the machine hits each of them alike: a mouse move through the SDK that
// the stand-in answers with a cursor, an id the host does not handle (the channel alone), and
// the pipe ping-pong of the same frame sizes. Each figure is the median of the rounds'
// medians.
RoundTrips MeasureRoundTrips() {
  RoundTrips figures;
  auto service = Service::Start({}, {}).value;
  if (!service) return figures;
  long cursors = 0;
  flashclient::ViewCallbacks on;
  on.onCursor = [&](long) { ++cursors; };
  bool failed = false, surface = false;
  on.onCreateFailed = [&] { failed = true; };
  on.onSurfaceSize = [&](int, int) { surface = true; };
  auto view = service->OpenView(on).value;
  if (!view) return figures;
  static_cast<void>(view->Create(64, 64, false));
  service->PollUntil([&] { return failed || surface; }, 10s);
  if (failed || !surface) return figures;
  long notHandled = 0;
  flashclient::ViewCallbacks counting;
  counting.onNotHandled = [&](std::uint32_t) { ++notHandled; };
  auto probe = service->OpenView(counting).value;
  if (!probe) return figures;

  // The frames as they travel: header + id and three 32-bit values; header + id and a long.
  PipeEcho echo;
  if (!echo.Start(protocol::kFrameHeaderSize + 4 * 5, protocol::kFrameHeaderSize + 2 * 5)) return figures;

  int moves = 0;
  auto commandOnce = [&] {
    const long before = cursors;
    ++moves;
    static_cast<void>(view->WindowMessage(WM_MOUSEMOVE, 0, MAKELPARAM(moves % 64, 5)));
    return service->PollUntil([&] { return cursors > before; }, 5s);
  };
  auto unhandledOnce = [&] {
    const long before = notHandled;
    const flashclient::Value values[] = {flashclient::Value::ULong(WM_MOUSEMOVE),
                                         flashclient::Value::UInt(0), flashclient::Value::Long(0)};
    static_cast<void>(probe->SendRaw(0x7777, values));
    return service->PollUntil([&] { return notHandled > before; }, 5s);
  };
  auto pipeOnce = [&] { return echo.RoundTrip(); };
  // What a mouse move costs beyond the channel at the least: the control sets the cursor and
  // the host reads it back, and each call is a round trip to the Wine server.
  const HCURSOR arrow = LoadCursorW(nullptr, IDC_ARROW);
  volatile HCURSOR readBack = nullptr;
  auto cursorCallsOnce = [&] {
    SetCursor(arrow);
    readBack = GetCursor();
    return true;
  };
  struct Contender {
    std::function<bool()> once;
    std::vector<double> medians;
  };
  Contender contenders[] = {
      {pipeOnce, {}}, {unhandledOnce, {}}, {commandOnce, {}}, {cursorCallsOnce, {}}};
  for (Contender& c : contenders)
    for (int i = 0; i < kWarmup; ++i)
      if (!c.once()) return figures;
  for (int round = 0; round < kRttRounds; ++round) {
    for (Contender& c : contenders) {
      std::vector<double> rtt;
      for (int i = 0; i < kRttPerRound; ++i) {
        const double start = Now();
        if (!c.once()) return figures;
        rtt.push_back(Now() - start);
      }
      c.medians.push_back(Median(std::move(rtt)));
    }
  }
  figures.pipe = Median(contenders[0].medians);
  figures.unhandled = Median(contenders[1].medians);
  figures.command = Median(contenders[2].medians);
  figures.cursorCalls = Median(contenders[3].medians);
  return figures;
}

// The column where the opaque part of row y ends, or -1 when the row is not one bar edge.
int RowEdge(const flashclient::FrameView& frame, int y) {
  const std::uint8_t* row = frame.pixels + static_cast<std::size_t>(y) * frame.stride;
  int edge = 0;
  while (edge < frame.width && row[edge * 4 + 3] == 255) ++edge;
  for (int x = edge; x < frame.width; ++x) {
    if (row[x * 4 + 3] != 0) return -1;
  }
  return edge;
}

// The edge shared by every 8th row, or -1 when the rows disagree (a torn frame).
int FrameEdge(const flashclient::FrameView& frame) {
  const int edge = RowEdge(frame, 0);
  for (int y = 8; edge >= 0 && y < frame.height; y += 8)
    if (RowEdge(frame, y) != edge) return -1;
  return edge;
}

// What one view presented, counted where the user sees it: a frame is presented when the
// client gets pixels newer than the ones it had. Repaint k (paint number) publishes pixel
// frame k - d, d constant while every repaint publishes once (the report of a repaint that
// published nothing carries no pixels and so breaks that only when something is lost
// anyway). A repaint is lost when its report never arrived (a gap in the paint numbers) or
// its pixel frame was never presented (a gap in the presented frame numbers, which
// FrameView::skipped counts too); a publish that never comes to the client counts as well.
class ViewTally {
 public:
  // True when the frame's pixels are new to the view.
  bool Take(const flashclient::FrameView& frame) {
    if (frame.paintNumber > m_lastPaint) {
      m_paints.push_back(frame.paintNumber);
      m_lastPaint = frame.paintNumber;
    }
    if (!frame.pixels || frame.frameNumber <= m_lastFrame) return false;
    m_frames.push_back(frame.frameNumber);
    m_lastFrame = frame.frameNumber;
    ++m_presented;
    if (m_counting) ++m_windowPresented;
    return true;
  }
  // A new section numbers its pixel frames from 1 again.
  void NewSection() {
    m_frames.clear();
    m_lastFrame = 0;
  }
  void BeginWindow() {
    m_windowPaint = m_lastPaint;
    m_windowPresented = 0;
    m_counting = true;
  }
  long EndWindow() {
    m_counting = false;
    return m_windowPresented;
  }
  long presented() const { return m_presented; }
  // Once every report is in (the view quiet): the repaints since BeginWindow never presented.
  long Lost() const {
    const std::int64_t offset = static_cast<std::int64_t>(m_lastPaint) - m_lastFrame;
    long lost = 0;
    for (std::uint32_t k = m_windowPaint + 1; k <= m_lastPaint && k != 0; ++k) {
      const std::int64_t frame = k - offset;
      const bool reported = std::binary_search(m_paints.begin(), m_paints.end(), k);
      const bool shown = frame > 0 && std::binary_search(m_frames.begin(), m_frames.end(),
                                                         static_cast<std::uint32_t>(frame));
      if (!reported || !shown) ++lost;
    }
    return lost;
  }

 private:
  std::vector<std::uint32_t> m_paints;  // paint numbers reported, increasing
  std::vector<std::uint32_t> m_frames;  // pixel frame numbers presented, increasing
  std::uint32_t m_lastPaint = 0, m_lastFrame = 0, m_windowPaint = 0;
  long m_presented = 0, m_windowPresented = 0;
  bool m_counting = false;
};

// The control's invalidations as the stand-in's latency probe records them
// (standin/src/latency_probe.h): a section the services of one scenario map by the name
// in FLASHCTL_LATENCY_RING, which they inherit from this process's environment.
class LatencyRing {
 public:
  bool Create() {
    m_name = L"Local\\flashhost-channel-bench-latency-" + std::to_wstring(GetCurrentProcessId());
    m_section.reset(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                       sizeof(ring::Header), m_name.c_str()));
    if (!m_section) return false;
    m_header = static_cast<ring::Header*>(
        MapViewOfFile(m_section.get(), FILE_MAP_WRITE | FILE_MAP_READ, 0, 0, sizeof(ring::Header)));
    if (!m_header) return false;
    m_header->magic = ring::kMagic;
    m_header->capacity = ring::kCapacity;
    return true;
  }
  ~LatencyRing() {
    if (m_header) UnmapViewOfFile(m_header);
  }
  const std::wstring& name() const { return m_name; }
  std::uint32_t next() const { return static_cast<std::uint32_t>(m_header->next); }
  // The QPC of the first invalidation of every root frame among the entries from `start`
  // on (the ones still in the ring).
  std::map<int, std::int64_t> FirstInvalidations(std::uint32_t start) const {
    std::map<int, std::int64_t> first;
    const std::uint32_t end = next();
    if (end - start > ring::kCapacity) start = end - ring::kCapacity;
    for (std::uint32_t i = start; i != end; ++i) {
      const ring::Entry& entry = m_header->entries[i % ring::kCapacity];
      if (entry.sequence != i + 1) continue;  // overwritten or not whole
      first.try_emplace(entry.frame, entry.qpc);
    }
    return first;
  }

 private:
  std::wstring m_name;
  common::UniqueHandle m_section;
  ring::Header* m_header = nullptr;
};

// A bar movie: a white bar that slides in from the left by `step` pixels per frame, opaque
// over a transparent background, so a presented frame's edge tells which frame it shows
// and whether all its rows agree.
std::string BarMovie(int width, int height, int fps, int frames, int step, bool loop) {
  const int travel = step * (frames - 1);
  return "flashmovie 1\nstage " + std::to_string(width) + " " + std::to_string(height) + "\nfps " +
         std::to_string(fps) + "\nbackground #000000\nframes " + std::to_string(frames) +
         "\nautoplay yes\nloop " + (loop ? "yes" : "no") + "\nrect bar " + std::to_string(-width) +
         " 0 " + std::to_string(width) + " " + std::to_string(height) + " #FFFFFF 255\nmove bar " +
         std::to_string(frames - 1) + " " + std::to_string(travel - width) + " 0\n";
}

struct Scenario {
  std::string movie;
  int width = 0, height = 0;
  bool transparent = true;
  int services = 1, viewsPerService = 1;
  int rounds = 3;
  double seconds = 2.0;
  // Time frames from the control's invalidation to their presentation; needs a bar movie
  // with a step of 1 that does not loop within a round, so a frame's edge is its number.
  bool latency = false;
};

struct RoundFigures {
  double fpsMin = 0;        // the slowest view's presented frames per second
  long lost = 0, torn = 0;  // over every view
  std::vector<double> latencyMs;
  long unseen = 0;     // movie frames invalidated in the window that no view presented
  long unmatched = 0;  // presented frames whose invalidation is not in the ring
};

// One service and its views, on the thread that runs it.
class ServiceRun {
 public:
  ServiceRun(const Scenario& scenario, const std::wstring& moviePath, LatencyRing* ring)
      : m_scenario(scenario), m_moviePath(moviePath), m_ring(ring) {}

  bool Start() {
    if (m_ring) SetEnvironmentVariableW(ring::kVariable, m_ring->name().c_str());
    m_service = Service::Start({}, {}).value;
    if (m_ring) SetEnvironmentVariableW(ring::kVariable, nullptr);
    if (!m_service) return false;
    m_views.resize(m_scenario.viewsPerService);
    for (auto& state : m_views) {
      state = std::make_unique<ViewState>();
      ViewState* s = state.get();
      flashclient::ViewCallbacks on;
      on.onCreateFailed = [this] { m_failed = true; };
      on.onSurfaceSize = [s](int, int) { s->tally.NewSection(); };
      on.onFrame = [this, s](const flashclient::FrameView& frame) { OnFrame(*s, frame); };
      s->view = m_service->OpenView(on).value;
      if (!s->view) return false;
      static_cast<void>(
          s->view->Create(m_scenario.width, m_scenario.height, m_scenario.transparent));
    }
    return !m_failed;
  }

  // Loads the movie afresh in every view (frame 0, playing) and plays until every view
  // presents.
  bool Load() {
    if (m_ring) m_ringStart = m_ring->next();
    std::vector<long> before;
    for (auto& s : m_views) {
      before.push_back(s->tally.presented());
      static_cast<void>(s->view->SetMovie(m_moviePath));
    }
    const auto warm = [&] {
      for (std::size_t i = 0; i < m_views.size(); ++i)
        if (m_views[i]->tally.presented() < before[i] + 5) return false;
      return true;
    };
    return m_service->PollUntil([&] { return m_failed || warm(); }, 20s) && !m_failed;
  }
  void Settle() { PollFor(0.3); }

  void BeginWindow() {
    for (auto& s : m_views) {
      s->tally.BeginWindow();
      s->samples.clear();
      s->torn = 0;
    }
    m_windowStart = Now();
    m_counting = true;
  }
  void PlayWindow() { PollFor(m_scenario.seconds - (Now() - m_windowStart)); }
  void EndWindow(RoundFigures& figures) {
    const double seconds = Now() - m_windowStart;
    m_counting = false;
    double slowest = -1;
    for (auto& s : m_views) {
      const double fps = s->tally.EndWindow() / seconds;
      if (slowest < 0 || fps < slowest) slowest = fps;
    }
    figures.fpsMin = slowest;
  }

  // Stops the views and takes in whatever is still on its way, then counts.
  void Finish(RoundFigures& figures) {
    for (auto& s : m_views) static_cast<void>(s->view->Stop());
    const double until = Now() + 15;
    while (m_service->Poll(300ms) > 0 && Now() < until) {
    }
    if (Now() >= until) std::fprintf(stderr, "channel_bench: the views did not go quiet\n");
    for (auto& s : m_views) {
      figures.lost += s->tally.Lost();
      figures.torn += s->torn;
    }
    if (m_ring) Match(figures);
  }

 private:
  struct ViewState {
    std::unique_ptr<View> view;
    ViewTally tally;
    long torn = 0;
    std::vector<std::pair<int, std::int64_t>> samples;  // (movie frame shown, QPC presented)
  };

  void OnFrame(ViewState& s, const flashclient::FrameView& frame) {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    if (!s.tally.Take(frame) || !m_counting) return;
    // Opaque frames carry no alpha to find the edge by.
    if (!m_scenario.transparent) return;
    const int edge = FrameEdge(frame);
    if (edge < 0) {
      ++s.torn;
      return;
    }
    if (m_ring) s.samples.emplace_back(edge, now.QuadPart);
  }

  void PollFor(double seconds) {
    const double until = Now() + seconds;
    while (Now() < until) m_service->Poll(20ms);
  }

  // Latency matching. The probe records, for every invalidation, the QPC and the frame the
  // root level then shows. Each tick of the bar movie moves the bar one pixel, and the load
  // puts it at frame 0, so the edge of a presented frame is the movie frame whose pixels the
  // user sees; its latency is from the first invalidation of that frame since this round's
  // load (the one that made it due: later ones, if any, only repeat it) to the moment the
  // SDK handed the new pixels to the client. A frame presented late shows its full delay
  // whether the host painted it late, coalesced it, or the client took it late. Movie frames
  // between the first and last one presented that no view presented are "unseen".
  void Match(RoundFigures& figures) {
    const std::map<int, std::int64_t> first = m_ring->FirstInvalidations(m_ringStart);
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    std::vector<int> shown;
    for (auto& s : m_views) {
      for (const auto& [frame, presented] : s->samples) {
        shown.push_back(frame);
        const auto found = first.find(frame);
        if (found == first.end() || presented < found->second) {
          ++figures.unmatched;
          continue;
        }
        figures.latencyMs.push_back((presented - found->second) * 1000.0 / frequency.QuadPart);
      }
    }
    std::sort(shown.begin(), shown.end());
    shown.erase(std::unique(shown.begin(), shown.end()), shown.end());
    if (!shown.empty()) figures.unseen += (shown.back() - shown.front() + 1) - shown.size();
  }

  const Scenario& m_scenario;
  std::wstring m_moviePath;
  LatencyRing* m_ring;
  std::unique_ptr<Service> m_service;
  std::vector<std::unique_ptr<ViewState>> m_views;
  std::uint32_t m_ringStart = 0;
  double m_windowStart = 0;
  bool m_counting = false;
  bool m_failed = false;
};

struct ScenarioFigures {
  bool ok = false;
  std::vector<RoundFigures> rounds;  // one per round, services merged
};

// The threads of a scenario in step. Not std::barrier: GCC 12's, which waits through the
// atomic waiter pool on this platform, was seen to leave a thread waiting for good once every
// other thread had passed (a run of four services hung at the end).
class Barrier {
 public:
  explicit Barrier(int count) : m_count(count) {}
  void ArriveAndWait() {
    std::unique_lock<std::mutex> lock(m_mutex);
    const long phase = m_phase;
    if (++m_arrived == m_count) {
      m_arrived = 0;
      ++m_phase;
      m_changed.notify_all();
      return;
    }
    m_changed.wait(lock, [&] { return m_phase != phase; });
  }

 private:
  const int m_count;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  int m_arrived = 0;  // guarded by m_mutex, as is m_phase
  long m_phase = 0;
};

// Runs the scenario's services on threads of their own (a Service belongs to its thread), in
// step: every round loads the movie afresh, then all services measure the same window.
ScenarioFigures RunScenario(const Scenario& scenario) {
  ScenarioFigures figures;
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  static int scenarios = 0;
  const std::wstring movie = std::wstring(temp) + L"channel-bench-" +
                             std::to_wstring(GetCurrentProcessId()) + L"-" +
                             std::to_wstring(++scenarios) + L".movie";
  {
    std::ofstream out(std::filesystem::path(movie), std::ios::binary);
    out << scenario.movie;
    if (!out) return figures;
  }
  LatencyRing ring;
  if (scenario.latency && !ring.Create()) return figures;
  const int services = scenario.services;
  Barrier step(services);
  std::atomic<bool> failed{false};
  std::vector<std::vector<RoundFigures>> perService(services,
                                                    std::vector<RoundFigures>(scenario.rounds));
  const auto work = [&](int index) {
    ServiceRun run(scenario, movie, scenario.latency ? &ring : nullptr);
    if (!run.Start()) failed = true;
    step.ArriveAndWait();
    for (int round = 0; round < scenario.rounds; ++round) {
      if (!failed && !run.Load()) failed = true;
      // Every service loaded: the windows overlap. From here to the end of the round each
      // client polls without pause, so what it fails to present is not the bench's doing.
      step.ArriveAndWait();
      RoundFigures& mine = perService[index][round];
      if (!failed) {
        run.Settle();
        run.BeginWindow();
        run.PlayWindow();
        run.EndWindow(mine);
        run.Finish(mine);
      }
      step.ArriveAndWait();
    }
  };
  std::vector<std::thread> threads;
  for (int i = 1; i < services; ++i) threads.emplace_back(work, i);
  work(0);
  for (auto& t : threads) t.join();
  DeleteFileW(movie.c_str());
  if (failed) return figures;
  for (int round = 0; round < scenario.rounds; ++round) {
    RoundFigures merged;
    merged.fpsMin = -1;
    for (int i = 0; i < services; ++i) {
      const RoundFigures& r = perService[i][round];
      if (merged.fpsMin < 0 || r.fpsMin < merged.fpsMin) merged.fpsMin = r.fpsMin;
      merged.lost += r.lost;
      merged.torn += r.torn;
      merged.unseen += r.unseen;
      merged.unmatched += r.unmatched;
      merged.latencyMs.insert(merged.latencyMs.end(), r.latencyMs.begin(), r.latencyMs.end());
    }
    figures.rounds.push_back(std::move(merged));
  }
  figures.ok = true;
  return figures;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t i = static_cast<std::size_t>(p * (v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// The median over the rounds of a figure of one round.
template <typename Of>
double MedianOfRounds(const ScenarioFigures& figures, Of of) {
  std::vector<double> values;
  for (const RoundFigures& r : figures.rounds) values.push_back(of(r));
  return Median(values);
}

// Counts are totals over the rounds, so that one bad round shows.
template <typename Of>
long TotalOfRounds(const ScenarioFigures& figures, Of of) {
  long total = 0;
  for (const RoundFigures& r : figures.rounds) total += of(r);
  return total;
}
// The client's end of a service's pipe, frame by frame, for a flood the SDK would not send:
// many frames in one write. Writes are made on a thread of their own, so that the service's
// frames are read while a large write is still being taken in.
class RawPipe {
 public:
  bool Start(const std::wstring& statsFile) {
    SetEnvironmentVariableW(L"CORVANE_STATS", statsFile.c_str());
    const bool started = flashclient::detail::LaunchService({}, m_launched).ok();
    SetEnvironmentVariableW(L"CORVANE_STATS", nullptr);
    m_readEvent.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    return started && m_readEvent;
  }
  bool Write(const std::vector<std::uint8_t>& bytes) {
    common::UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    return common::WritePipe(m_launched.pipe.get(), event.get(), bytes.data(),
                             static_cast<DWORD>(bytes.size()), INFINITE)
        .ok();
  }
  // Hands every frame that arrives within the wait to `take`; false once the pipe broke.
  template <typename Take>
  bool Read(DWORD waitMs, Take&& take) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = m_readEvent.get();
    ResetEvent(m_readEvent.get());
    DWORD read = 0;
    if (!ReadFile(m_launched.pipe.get(), m_buffer, sizeof m_buffer, nullptr, &overlapped) &&
        GetLastError() != ERROR_IO_PENDING)
      return false;
    if (WaitForSingleObject(m_readEvent.get(), waitMs) != WAIT_OBJECT_0)
      CancelIoEx(m_launched.pipe.get(), &overlapped);
    if (!GetOverlappedResult(m_launched.pipe.get(), &overlapped, &read, TRUE) &&
        GetLastError() != ERROR_OPERATION_ABORTED)
      return false;
    static_cast<void>(m_parser.Feed({m_buffer, read}));  // a failure shows below
    protocol::Frame frame;
    while (m_parser.Next(frame) == protocol::FrameParser::Parsed::kFrame) take(frame);
    return !m_parser.failed();
  }
  void Close() { m_launched.pipe.reset(); }
  HANDLE process() const { return m_launched.process.get(); }

 private:
  flashclient::detail::Launched m_launched;
  common::UniqueHandle m_readEvent;
  std::uint8_t m_buffer[64 * 1024];
  protocol::FrameParser m_parser{protocol::FrameDirection::kToClient};
};

std::vector<std::uint8_t> Message(std::uint32_t view, std::uint32_t id,
                                  void (*values)(protocol::Writer&) = nullptr) {
  protocol::Writer w;
  w.WriteUInt32(id);
  if (values) values(w);
  std::vector<std::uint8_t> frame;
  if (!protocol::AppendFrame(frame, protocol::FrameKind::kMessage, view, w.bytes())) frame.clear();
  return frame;
}

// One view repaints on every tick of a 60 fps movie; a second view of the same client gets
// 200,000 cheap commands (stop, for a view without a control) written without pause. Repaints
// of the first view reported per second while the service works through the flood, against
// the same without it; and the peak of the service's receive queue, which the service writes
// to the file CORVANE_STATS names when the connection closes.
struct FloodFigures {
  bool ok = false;
  double paintRateVsIdle = 0;
  double idlePerSecond = 0;
  double floodPerSecond = 0;
  double floodSeconds = 0;
  double queuePeakMib = -1;
  double queueBoundMib = -1;
};

constexpr std::uint32_t kPaintedView = 1, kFloodedView = 2;
// An id nobody handles, written after the flood: its answer says the flood is through.
constexpr std::uint32_t kFloodMarker = 0x7F7F01;

void Append(std::vector<std::uint8_t>& to, const std::vector<std::uint8_t>& frame) {
  to.insert(to.end(), frame.begin(), frame.end());
}

// An open-view frame for the channel the service hosts controls on.
bool AppendOpenView(std::vector<std::uint8_t>& to, std::uint32_t view) {
  protocol::Writer open;
  protocol::Encode(protocol::OpenViewPayload{std::u16string(protocol::kChannelName.begin(),
                                                            protocol::kChannelName.end()),
                                             protocol::kServerId},
                   open);
  return protocol::AppendFrame(to, protocol::FrameKind::kOpenView, view, open.bytes());
}

// The flood's movie and the file the service writes its queue figures to, in the temporary
// folder; both are removed when the run is over, however it ended.
class FloodFiles {
 public:
  FloodFiles() {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    const std::wstring stem =
        std::wstring(temp) + L"channel-bench-flood-" + std::to_wstring(GetCurrentProcessId());
    movie = stem + L".movie";
    stats = stem + L".stats";
    {
      std::ofstream out(std::filesystem::path(movie), std::ios::binary);
      out << "flashmovie 1\nstage 320 240\nfps 60\nbackground #000000\nframes 64\n"
             "autoplay yes\nloop yes\nrect bar -320 0 320 240 #FFFFFF 255\nmove bar 63 0 0\n";
    }
    DeleteFileW(stats.c_str());
  }
  ~FloodFiles() {
    DeleteFileW(movie.c_str());
    DeleteFileW(stats.c_str());
  }
  FloodFiles(const FloodFiles&) = delete;
  FloodFiles& operator=(const FloodFiles&) = delete;

  std::wstring movie, stats;
};

// The frames that came back, counted: repaints of the painted view and answers to the marker.
struct FloodCounts {
  long painted = 0, markers = 0;

  void Take(const protocol::Frame& frame) {
    if (frame.kind == protocol::FrameKind::kFramePainted && frame.viewId == kPaintedView) ++painted;
    if (frame.kind == protocol::FrameKind::kNotHandled && frame.viewId == kFloodedView) ++markers;
  }
};

// Opens both views: the painted one plays the movie, the flooded one has a control that
// plays nothing.
bool OpenFloodViews(RawPipe& pipe, const std::wstring& movie) {
  std::vector<std::uint8_t> setup;
  for (std::uint32_t view : {kPaintedView, kFloodedView})
    if (!AppendOpenView(setup, view)) return false;
  Append(setup, Message(kPaintedView, flashclient::command::kCreate, [](protocol::Writer& w) {
           w.WriteSize({320, 240});
           w.WriteInt32(1);
         }));
  protocol::Writer setMovie;
  setMovie.WriteUInt32(flashclient::command::kSetMovie);
  setMovie.WriteString(movie.data(), movie.size());
  if (!protocol::AppendFrame(setup, protocol::FrameKind::kMessage, kPaintedView, setMovie.bytes()))
    return false;
  Append(setup, Message(kFloodedView, flashclient::command::kCreate, [](protocol::Writer& w) {
           w.WriteSize({16, 16});
           w.WriteInt32(0);
         }));
  return pipe.Write(setup);
}

// Counts what arrives for the given time; false once the pipe broke.
bool ReadFor(RawPipe& pipe, FloodCounts& counts, double seconds) {
  const double until = Now() + seconds;
  while (Now() < until)
    if (!pipe.Read(20, [&counts](const protocol::Frame& frame) { counts.Take(frame); })) return false;
  return true;
}

// Writes the flood from a thread of its own and the marker after it, reading meanwhile; true
// when the marker's answer came back, with the time the flood took.
bool FloodUntilAnswered(RawPipe& pipe, FloodCounts& counts, double& seconds) {
  constexpr int kCommands = 200000, kPerWrite = 20000;
  std::vector<std::uint8_t> chunk;
  for (int i = 0; i < kPerWrite; ++i)
    Append(chunk, Message(kFloodedView, flashclient::command::kSetVariable, [](protocol::Writer& w) {
             w.WriteString(u"flood");
             w.WriteString(u"x");
           }));
  const std::vector<std::uint8_t> marker = Message(kFloodedView, kFloodMarker);
  const double start = Now();
  bool written = true;
  std::thread writer([&] {
    for (int i = 0; i < kCommands / kPerWrite && written; ++i) written = pipe.Write(chunk);
    if (written) written = pipe.Write(marker);
  });
  // The flood lasts until the answer to the command written after it is back.
  while (counts.markers == 0 && Now() - start < 120)
    if (!pipe.Read(20, [&counts](const protocol::Frame& frame) { counts.Take(frame); })) break;
  seconds = Now() - start;
  writer.join();
  return written && counts.markers != 0;
}

// The queue figures the service wrote when its connection closed, in MiB.
void ReadQueueFigures(const std::wstring& stats, FloodFigures& figures) {
  std::ifstream in{std::filesystem::path(stats)};
  std::string word;
  while (in >> word) {
    const auto eq = word.find('=');
    if (eq == std::string::npos) continue;
    const double mib = std::stod(word.substr(eq + 1)) / (1024.0 * 1024.0);
    if (word.compare(0, eq, "queue_peak_bytes") == 0) figures.queuePeakMib = mib;
    if (word.compare(0, eq, "queue_bound_bytes") == 0) figures.queueBoundMib = mib;
  }
}

FloodFigures Flood() {
  FloodFigures figures;
  const FloodFiles files;
  RawPipe pipe;
  if (!pipe.Start(files.stats) || !OpenFloodViews(pipe, files.movie)) return figures;
  FloodCounts counts;
  if (!ReadFor(pipe, counts, 1.0) || counts.painted < 20) return figures;
  constexpr double kIdleSeconds = 3.0;
  long before = counts.painted;
  const double start = Now();
  if (!ReadFor(pipe, counts, kIdleSeconds)) return figures;
  figures.idlePerSecond = (counts.painted - before) / (Now() - start);

  before = counts.painted;
  if (!FloodUntilAnswered(pipe, counts, figures.floodSeconds)) return figures;
  figures.floodPerSecond = (counts.painted - before) / figures.floodSeconds;
  figures.paintRateVsIdle =
      figures.idlePerSecond > 0 ? figures.floodPerSecond / figures.idlePerSecond : 0;
  pipe.Close();
  WaitForSingleObject(pipe.process(), 30000);
  ReadQueueFigures(files.stats, figures);
  figures.ok = true;
  return figures;
}

// A 60 fps movie in one transparent view, timed from the control's invalidation to the
// client's presentation. The bar moves one pixel per frame and does not loop within a round,
// so each presented frame names its movie frame. Prints the lines "frames_<name>_...".
void Frames60(const char* name, int width, int height) {
  Scenario s60;
  s60.movie = BarMovie(width, height, 60, 1200, 1, false);
  s60.width = width;
  s60.height = height;
  s60.seconds = 3.0;
  s60.latency = true;
  const ScenarioFigures f60 = RunScenario(s60);
  bool matched = f60.ok;
  for (const RoundFigures& r : f60.rounds)
    if (r.latencyMs.empty() || r.unmatched * 10 > static_cast<long>(r.latencyMs.size()))
      matched = false;
  if (f60.ok) {
    std::printf("frames_%s_per_s: %.1f\n", name,
                MedianOfRounds(f60, [](const RoundFigures& r) { return r.fpsMin; }));
    std::printf("frames_%s_lost: %ld\n", name,
                TotalOfRounds(f60, [](const RoundFigures& r) { return r.lost; }));
    std::printf("frames_%s_torn: %ld\n", name,
                TotalOfRounds(f60, [](const RoundFigures& r) { return r.torn; }));
  } else {
    std::printf("frames_%s_per_s: n/a\nframes_%s_lost: n/a\n", name, name);
  }
  if (matched) {
    std::printf("frames_%s_latency_median_ms: %.2f\n", name,
                MedianOfRounds(f60, [](const RoundFigures& r) { return Median(r.latencyMs); }));
    std::printf(
        "frames_%s_latency_p99_ms: %.2f\n", name,
        MedianOfRounds(f60, [](const RoundFigures& r) { return Percentile(r.latencyMs, 0.99); }));
    // Movie frames the control invalidated that the client never presented, whatever the
    // cause (the host painting two in one, the client skipping one).
    std::printf("frames_%s_movie_frames_unseen: %ld\n", name,
                TotalOfRounds(f60, [](const RoundFigures& r) { return r.unseen; }));
  } else {
    std::printf("frames_%s_latency_median_ms: n/a\nframes_%s_latency_p99_ms: n/a\n", name, name);
  }
  std::fflush(stdout);
}

double ServiceExitAfterClientGone() {
  flashclient::detail::Launched launched;
  if (flashclient::detail::LaunchService({}, launched)) return -1;
  // Open one view so the service has a host to destroy.
  std::vector<std::uint8_t> frame;
  if (!AppendOpenView(frame, 1)) return -1;
  OVERLAPPED overlapped{};
  overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD done = 0;
  WriteFile(launched.pipe.get(), frame.data(), static_cast<DWORD>(frame.size()), nullptr,
            &overlapped);
  GetOverlappedResult(launched.pipe.get(), &overlapped, &done, TRUE);
  std::uint8_t reply[64];
  overlapped = OVERLAPPED{overlapped.Internal, 0, {}, overlapped.hEvent};
  ResetEvent(overlapped.hEvent);
  ReadFile(launched.pipe.get(), reply, sizeof reply, nullptr, &overlapped);
  GetOverlappedResult(launched.pipe.get(), &overlapped, &done, TRUE);
  CloseHandle(overlapped.hEvent);
  const double start = Now();
  launched.pipe.reset();
  if (WaitForSingleObject(launched.process.get(), 10000) != WAIT_OBJECT_0) return -1;
  return (Now() - start) * 1000;
}

void PrintRoundTrips() {
  const RoundTrips rtt = MeasureRoundTrips();
  if (rtt.command <= 0 || rtt.pipe <= 0) {
    std::printf("cmd_rtt_vs_pipe_rtt: n/a\n");
    return;
  }
  std::printf("cmd_rtt_us: %.1f\n", rtt.command * 1e6);
  std::printf("pipe_rtt_us: %.1f\n", rtt.pipe * 1e6);
  std::printf("unhandled_cmd_rtt_us: %.1f\n", rtt.unhandled * 1e6);
  // The channel alone: a command the host answers at once (not handled) against the pipe.
  std::printf("unhandled_cmd_rtt_vs_pipe_rtt: %.2f\n", rtt.unhandled / rtt.pipe);
  std::printf("cmd_rtt_vs_pipe_rtt: %.2f\n", rtt.command / rtt.pipe);
  std::printf("cursor_calls_us: %.1f\n", rtt.cursorCalls * 1e6);
  // The least a mouse move can cost: the channel alone and the two cursor calls.
  std::printf("cmd_rtt_floor_vs_pipe_rtt: %.2f\n", (rtt.unhandled + rtt.cursorCalls) / rtt.pipe);
}

double FpsMin(const RoundFigures& r) { return r.fpsMin; }
long Lost(const RoundFigures& r) { return r.lost; }
long Torn(const RoundFigures& r) { return r.torn; }

// The throughput line: a 120 fps bar movie in one transparent 1280x720 view, as fast as the
// control ticks (10 ms at most under Wine); then the same in opaque mode, painted once per
// frame instead of twice plus the alpha pass: how much of the frame time is the host's
// painting rather than the channel.
void PrintThroughput() {
  Scenario s720;
  s720.movie = BarMovie(1280, 720, 120, 256, 5, true);
  s720.width = 1280;
  s720.height = 720;
  s720.seconds = 1.5;
  const ScenarioFigures frames = RunScenario(s720);
  if (!frames.ok) {
    std::printf("frames_720p_per_s: n/a\nframes_720p_torn: n/a\nframes_720p_lost: n/a\n");
    return;
  }
  std::printf("frames_720p_per_s: %.1f\n", MedianOfRounds(frames, FpsMin));
  std::printf("frames_720p_torn: %ld\n", TotalOfRounds(frames, Torn));
  std::printf("frames_720p_lost: %ld\n", TotalOfRounds(frames, Lost));
  Scenario opaque = s720;
  opaque.transparent = false;
  const ScenarioFigures o = RunScenario(opaque);
  if (o.ok) std::printf("frames_720p_opaque_per_s: %.1f\n", MedianOfRounds(o, FpsMin));
}

// Many views: 16 transparent 640x480 views of a 30 fps movie in one service, then 32 in one,
// then four services of 16 each. fps_min is the slowest view's presented frames per second.
void PrintManyViews() {
  static const struct {
    const char* fpsLine;
    const char* lostLine;
    int viewsPerService;
    int services;
  } runs[] = {
      {"views16_640x480_fps_min", "views16_lost", 16, 1},
      {"views32_640x480_fps_min", "views32_lost", 32, 1},
      {"views64_4services_fps_min", "views64_lost", 16, 4},
  };
  Scenario views;
  views.movie = BarMovie(640, 480, 30, 128, 5, true);
  views.width = 640;
  views.height = 480;
  views.seconds = 2.0;
  for (const auto& run : runs) {
    views.viewsPerService = run.viewsPerService;
    views.services = run.services;
    const ScenarioFigures figures = RunScenario(views);
    if (figures.ok) {
      std::printf("%s: %.1f\n", run.fpsLine, MedianOfRounds(figures, FpsMin));
      std::printf("%s: %ld\n", run.lostLine, TotalOfRounds(figures, Lost));
    } else {
      std::printf("%s: n/a\n%s: n/a\n", run.fpsLine, run.lostLine);
    }
  }
}

void PrintFlood() {
  const FloodFigures flood = Flood();
  if (!flood.ok) {
    std::printf("flood_paint_rate_vs_idle: n/a\nflood_queue_peak_mib: n/a\n");
    return;
  }
  std::printf("flood_paint_rate_vs_idle: %.2f\n", flood.paintRateVsIdle);
  std::printf("flood_idle_paints_per_s: %.1f\n", flood.idlePerSecond);
  std::printf("flood_paints_per_s: %.1f\n", flood.floodPerSecond);
  std::printf("flood_seconds: %.2f\n", flood.floodSeconds);
  std::printf("flood_queue_peak_mib: %.2f\n", flood.queuePeakMib);
  std::printf("flood_queue_bound_mib: %.2f\n", flood.queueBoundMib);
}

}  // namespace

// With the argument "frames60", only the 60 fps views' lines (to look at them alone).
int wmain(int argc, wchar_t** argv) {
  const bool framesOnly = argc > 1 && std::wstring(argv[1]) == L"frames60";
  if (!framesOnly) {
    PrintRoundTrips();
    PrintThroughput();
  }
  Frames60("720p60", 1280, 720);
  Frames60("1080p60", 1920, 1080);
  Frames60("2160p60", 3840, 2160);
  if (framesOnly) return 0;
  PrintManyViews();
  std::fflush(stdout);
  PrintFlood();
  std::printf("service_exit_after_client_gone_ms: %.1f\n", ServiceExitAfterClientGone());
  std::fflush(stdout);
  return 0;
}
