// Channel benchmarks across processes. Prints "name: value" lines:
//   cmd_rtt_us, pipe_rtt_us, cmd_rtt_vs_pipe_rtt  a command answered by the service (a mouse
//       move that yields a cursor notification) through the SDK, against a plain pipe
//       ping-pong of the same sizes with a peer process started the same way; medians.
//   unhandled_cmd_rtt_us, unhandled_cmd_rtt_vs_pipe_rtt  the same with an id the host does
//       not handle, which leaves out the control's and the host's work on the message.
//   frames_720p_per_s, frames_720p_torn, frames_720p_lost  a transparent 1280x720 view whose
//       movie repaints every tick as fast as the control ticks (lost: frames the client never
//       presented, counted at the client); frames_720p_opaque_per_s the same in opaque mode.
//   flood_paint_rate_vs_idle  repaints of one view reported per second while the service
//       works through 200,000 cheap commands that the same client wrote without pause to
//       another view, against the same without the flood; flood_queue_peak_mib the peak of
//       the service's receive queue meanwhile (its bound is flood_queue_bound_mib).
//   service_exit_after_client_gone_ms  from closing the pipe to the service's exit.
// Needs the stand-in control registered in the prefix; without it the figures that need a
// control are reported as "n/a".
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/exe_folder.h"
#include "common/pipe_writer.h"
#include "corvane/codec/frame.h"
#include "corvane/codec/values.h"
#include "flashclient/flashclient.h"
#include "launch.h"

namespace {

using namespace std::chrono_literals;
using flashclient::Service;
using flashclient::View;
namespace codec = corvane::codec;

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
double g_unhandledRtt = 0;
constexpr int kRounds = 2000;

// The SDK round trip; the sizes of the two frames come back for the baseline.
double CommandRtt(std::size_t& requestBytes, std::size_t& replyBytes) {
  flashclient::Error error;
  auto service = Service::Start({}, {}, &error);
  if (!service) return 0;
  long cursors = 0;
  flashclient::ViewCallbacks on;
  on.onCursor = [&](long) { ++cursors; };
  bool failed = false, surface = false;
  on.onCreateFailed = [&] { failed = true; };
  on.onSurfaceSize = [&](int, int) { surface = true; };
  auto view = service->OpenView(on, {}, &error);
  if (!view) return 0;
  static_cast<void>(view->Create(64, 64, false));
  service->PollUntil([&] { return failed || surface; }, 10s);
  if (failed || !surface) return 0;
  std::vector<double> unhandledRtt;
  long notHandled = 0;
  // Pure transport: an id the host does not handle comes straight back.
  {
    flashclient::ViewCallbacks counting;
    counting.onNotHandled = [&](std::uint32_t) { ++notHandled; };
    auto probe = service->OpenView(counting, {}, &error);
    if (!probe) return 0;
    for (int i = 0; i < kWarmup + kRounds; ++i) {
      const long before = notHandled;
      const double start = Now();
      const flashclient::Value values[] = {flashclient::Value::ULong(WM_MOUSEMOVE),
                                           flashclient::Value::UInt(0),
                                           flashclient::Value::Long(0)};
      static_cast<void>(probe->SendRaw(0x7777, values));
      if (!service->PollUntil([&] { return notHandled > before; }, 5s)) return 0;
      if (i >= kWarmup) unhandledRtt.push_back(Now() - start);
    }
  }
  g_unhandledRtt = Median(unhandledRtt);
  std::vector<double> rtt;
  for (int i = 0; i < kWarmup + kRounds; ++i) {
    const long before = cursors;
    const double start = Now();
    static_cast<void>(view->WindowMessage(WM_MOUSEMOVE, 0, MAKELPARAM(i % 64, 5)));
    if (!service->PollUntil([&] { return cursors > before; }, 5s)) return 0;
    if (i >= kWarmup) rtt.push_back(Now() - start);
  }
  // The frames as they travel: header + id and three 32-bit values; header + id and a long.
  requestBytes = codec::kFrameHeaderSize + 4 * 5;
  replyBytes = codec::kFrameHeaderSize + 2 * 5;
  return Median(rtt);
}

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

// The same two kinds of process, the same pipe setup and the same overlapped I/O on this
// side; the peer only echoes.
double PipeRtt(std::size_t requestBytes, std::size_t replyBytes) {
  flashclient::ServiceOptions options;
  options.servicePath = common::ExeFolder() + L"pipe_echo.exe";
  flashclient::detail::Launched launched;
  if (flashclient::detail::LaunchService(options, launched)) return 0;
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::uint32_t sizes[2] = {static_cast<std::uint32_t>(requestBytes),
                            static_cast<std::uint32_t>(replyBytes)};
  if (!Transfer(launched.pipe.get(), event, sizes, sizeof sizes, true)) return 0;
  std::vector<char> request(requestBytes, 'q'), reply(replyBytes);
  std::vector<double> rtt;
  for (int i = 0; i < kWarmup + kRounds; ++i) {
    const double start = Now();
    if (!Transfer(launched.pipe.get(), event, request.data(), static_cast<DWORD>(request.size()),
                  true) ||
        !Transfer(launched.pipe.get(), event, reply.data(), static_cast<DWORD>(reply.size()),
                  false))
      return 0;
    if (i >= kWarmup) rtt.push_back(Now() - start);
  }
  CloseHandle(event);
  launched.pipe.reset();
  WaitForSingleObject(launched.process.get(), 5000);
  return Median(rtt);
}

// A white bar that slides in from the left by 5 pixels per frame; transparent elsewhere. A
// presented frame is consistent when every row has the same edge.
bool WriteBarMovie(const std::wstring& path) {
  std::ofstream out(std::filesystem::path(path), std::ios::binary);
  out << "flashmovie 1\nstage 1280 720\nfps 120\nbackground #000000\nframes 256\n"
         "autoplay yes\nloop yes\n"
         "rect bar -1280 0 1280 720 #FFFFFF 255\nmove bar 255 0 0\n";
  return static_cast<bool>(out);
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

struct FrameFigures {
  bool ok = false;
  double perSecond = 0;
  long torn = 0;
  long lost = 0;
};

FrameFigures Frames720p(bool transparent) {
  FrameFigures figures;
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  const std::wstring movie = std::wstring(temp) + L"channel-bench-bar-" +
                             std::to_wstring(GetCurrentProcessId()) + L".movie";
  if (!WriteBarMovie(movie)) return figures;
  flashclient::Error error;
  auto service = Service::Start({}, {}, &error);
  if (!service) return figures;
  long frameReady = 0, presented = 0, torn = 0;
  std::uint32_t lastPaint = 0;
  std::uint64_t skipped = 0;
  bool failed = false;
  flashclient::ViewCallbacks on;
  on.onCreateFailed = [&] { failed = true; };
  on.onFrameReady = [&](int, int) { ++frameReady; };
  on.onFrame = [&](const flashclient::FrameView& frame) {
    lastPaint = frame.paintNumber;
    skipped = frame.skippedTotal;
    if (!frame.pixels || frame.frameNumber == 0 || frame.width != 1280) return;
    ++presented;
    // Opaque frames carry no alpha to find the edge by.
    if (!transparent) return;
    const int edge = RowEdge(frame, 0);
    bool consistent = edge >= 0;
    for (int y = 8; consistent && y < frame.height; y += 8) consistent = RowEdge(frame, y) == edge;
    if (!consistent) ++torn;
  };
  auto view = service->OpenView(on, {}, &error);
  if (!view) return figures;
  static_cast<void>(view->Create(1280, 720, transparent));
  static_cast<void>(view->SetMovie(movie));
  service->PollUntil([&] { return failed || frameReady > 10; }, 10s);
  if (failed || frameReady <= 10) {
    DeleteFileW(movie.c_str());
    return figures;
  }
  const long startCount = frameReady;
  const std::uint64_t skippedAtStart = skipped;
  const double start = Now();
  while (Now() - start < 4.0) service->Poll(50ms);
  const double seconds = Now() - start;
  const long counted = frameReady - startCount;
  // Stop, then take in whatever is still on its way before counting what never arrived.
  static_cast<void>(view->Stop());
  static_cast<void>(view->SetRenderEnabled(false));
  while (service->Poll(300ms) > 0) {
  }
  figures.ok = true;
  figures.perSecond = counted / seconds;
  figures.torn = torn;
  // Lost at the receiving side: frames the service published that the client never presented,
  // and repaints whose reports never arrived.
  figures.lost =
      static_cast<long>(skipped - skippedAtStart) + static_cast<long>(lastPaint) - frameReady;
  DeleteFileW(movie.c_str());
  return figures;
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
    codec::Frame frame;
    while (m_parser.Next(frame) == codec::FrameParser::Status::kFrame) take(frame);
    return !m_parser.failed();
  }
  void Close() { m_launched.pipe.reset(); }
  HANDLE process() const { return m_launched.process.get(); }

 private:
  flashclient::detail::Launched m_launched;
  common::UniqueHandle m_readEvent;
  std::uint8_t m_buffer[64 * 1024];
  codec::FrameParser m_parser{codec::FrameDirection::kToClient};
};

std::vector<std::uint8_t> Message(std::uint32_t view, std::uint32_t id,
                                  void (*values)(codec::Writer&) = nullptr) {
  codec::Writer w;
  w.WriteUInt32(id);
  if (values) values(w);
  std::vector<std::uint8_t> frame;
  if (!codec::AppendFrame(frame, codec::FrameKind::kMessage, view, w.bytes())) frame.clear();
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

FloodFigures Flood() {
  FloodFigures figures;
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  const std::wstring stem =
      std::wstring(temp) + L"channel-bench-flood-" + std::to_wstring(GetCurrentProcessId());
  const std::wstring movie = stem + L".movie", stats = stem + L".stats";
  {
    std::ofstream out(std::filesystem::path(movie), std::ios::binary);
    out << "flashmovie 1\nstage 320 240\nfps 60\nbackground #000000\nframes 64\n"
           "autoplay yes\nloop yes\nrect bar -320 0 320 240 #FFFFFF 255\nmove bar 63 0 0\n";
  }
  DeleteFileW(stats.c_str());
  RawPipe pipe;
  if (!pipe.Start(stats)) return figures;
  constexpr std::uint32_t kPainted = 1, kFlooded = 2, kMarker = 0x7F7F01;
  std::vector<std::uint8_t> setup;
  for (std::uint32_t view : {kPainted, kFlooded}) {
    codec::Writer open;
    open.WriteString(u"Vorlane");
    open.WriteInt32(2);
    if (!codec::AppendFrame(setup, codec::FrameKind::kOpenView, view, open.bytes())) return figures;
  }
  const auto append = [](std::vector<std::uint8_t>& to, const std::vector<std::uint8_t>& frame) {
    to.insert(to.end(), frame.begin(), frame.end());
  };
  append(setup, Message(kPainted, flashclient::command::kCreate, [](codec::Writer& w) {
           w.WriteSize({320, 240});
           w.WriteInt32(1);
         }));
  {
    codec::Writer w;
    w.WriteUInt32(flashclient::command::kSetMovie);
    w.WriteString(movie.data(), movie.size());
    if (!codec::AppendFrame(setup, codec::FrameKind::kMessage, kPainted, w.bytes())) return figures;
  }
  append(setup, Message(kFlooded, flashclient::command::kCreate, [](codec::Writer& w) {
           w.WriteSize({16, 16});
           w.WriteInt32(0);
         }));
  if (!pipe.Write(setup)) return figures;

  long painted = 0, markers = 0;
  const auto take = [&](const codec::Frame& frame) {
    if (frame.kind == codec::FrameKind::kFramePainted && frame.viewId == kPainted) ++painted;
    if (frame.kind == codec::FrameKind::kNotHandled && frame.viewId == kFlooded) ++markers;
  };
  const auto readFor = [&](double seconds) {
    const double until = Now() + seconds;
    while (Now() < until)
      if (!pipe.Read(20, take)) return false;
    return true;
  };
  if (!readFor(1.0) || painted < 20) return figures;
  constexpr double kIdleSeconds = 3.0;
  long before = painted;
  double start = Now();
  if (!readFor(kIdleSeconds)) return figures;
  figures.idlePerSecond = (painted - before) / (Now() - start);

  constexpr int kCommands = 200000, kPerWrite = 20000;
  std::vector<std::uint8_t> chunk;
  for (int i = 0; i < kPerWrite; ++i)
    append(chunk, Message(kFlooded, flashclient::command::kSetVariable, [](codec::Writer& w) {
             w.WriteString(u"flood");
             w.WriteString(u"x");
           }));
  const std::vector<std::uint8_t> marker = Message(kFlooded, kMarker);
  before = painted;
  start = Now();
  bool written = true;
  std::thread writer([&] {
    for (int i = 0; i < kCommands / kPerWrite && written; ++i) written = pipe.Write(chunk);
    if (written) written = pipe.Write(marker);
  });
  // The flood lasts until the answer to the command written after it is back.
  while (markers == 0 && Now() - start < 120)
    if (!pipe.Read(20, take)) break;
  figures.floodSeconds = Now() - start;
  writer.join();
  if (!written || markers == 0) return figures;
  figures.floodPerSecond = (painted - before) / figures.floodSeconds;
  figures.paintRateVsIdle =
      figures.idlePerSecond > 0 ? figures.floodPerSecond / figures.idlePerSecond : 0;
  pipe.Close();
  WaitForSingleObject(pipe.process(), 30000);
  std::ifstream in{std::filesystem::path(stats)};
  std::string word;
  while (in >> word) {
    const auto eq = word.find('=');
    if (eq == std::string::npos) continue;
    const double mib = std::stod(word.substr(eq + 1)) / (1024.0 * 1024.0);
    if (word.compare(0, eq, "queue_peak_bytes") == 0) figures.queuePeakMib = mib;
    if (word.compare(0, eq, "queue_bound_bytes") == 0) figures.queueBoundMib = mib;
  }
  DeleteFileW(movie.c_str());
  DeleteFileW(stats.c_str());
  figures.ok = true;
  return figures;
}

double ServiceExitAfterClientGone() {
  flashclient::detail::Launched launched;
  if (flashclient::detail::LaunchService({}, launched)) return -1;
  // Open one view so the service has a host to destroy.
  std::vector<std::uint8_t> frame;
  codec::Writer open;
  open.WriteString(u"Vorlane");
  open.WriteInt32(2);
  if (!codec::AppendFrame(frame, codec::FrameKind::kOpenView, 1, open.bytes())) return -1;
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

}  // namespace

int wmain() {
  std::size_t requestBytes = 0, replyBytes = 0;
  const double command = CommandRtt(requestBytes, replyBytes);
  if (command > 0) {
    const double pipe = PipeRtt(requestBytes, replyBytes);
    std::printf("cmd_rtt_us: %.1f\n", command * 1e6);
    std::printf("pipe_rtt_us: %.1f\n", pipe * 1e6);
    std::printf("unhandled_cmd_rtt_us: %.1f\n", g_unhandledRtt * 1e6);
    // The channel alone: a command the host answers at once (not handled) against the pipe.
    std::printf("unhandled_cmd_rtt_vs_pipe_rtt: %.2f\n", pipe > 0 ? g_unhandledRtt / pipe : 0.0);
    std::printf("cmd_rtt_vs_pipe_rtt: %.2f\n", pipe > 0 ? command / pipe : 0.0);
  } else {
    std::printf("cmd_rtt_vs_pipe_rtt: n/a\n");
  }
  const FrameFigures frames = Frames720p(true);
  if (frames.ok) {
    std::printf("frames_720p_per_s: %.1f\n", frames.perSecond);
    std::printf("frames_720p_torn: %ld\n", frames.torn);
    std::printf("frames_720p_lost: %ld\n", frames.lost);
    // The same movie painted once per frame instead of twice plus the alpha pass: how much
    // of the frame time is the host's painting rather than the channel.
    const FrameFigures opaque = Frames720p(false);
    if (opaque.ok) std::printf("frames_720p_opaque_per_s: %.1f\n", opaque.perSecond);
  } else {
    std::printf("frames_720p_per_s: n/a\nframes_720p_torn: n/a\nframes_720p_lost: n/a\n");
  }
  const FloodFigures flood = Flood();
  if (flood.ok) {
    std::printf("flood_paint_rate_vs_idle: %.2f\n", flood.paintRateVsIdle);
    std::printf("flood_idle_paints_per_s: %.1f\n", flood.idlePerSecond);
    std::printf("flood_paints_per_s: %.1f\n", flood.floodPerSecond);
    std::printf("flood_seconds: %.2f\n", flood.floodSeconds);
    std::printf("flood_queue_peak_mib: %.2f\n", flood.queuePeakMib);
    std::printf("flood_queue_bound_mib: %.2f\n", flood.queueBoundMib);
  } else {
    std::printf("flood_paint_rate_vs_idle: n/a\nflood_queue_peak_mib: n/a\n");
  }
  std::printf("service_exit_after_client_gone_ms: %.1f\n", ServiceExitAfterClientGone());
  std::fflush(stdout);
  return 0;
}
