// Capture benchmarks through the real tool: flashplay.exe, run as a user runs it beside the
// real flashsvc.exe and the registered stand-in control, captures a 1920x1080 transparent
// movie at a fixed rate, and the figures are counted from what it wrote; then the same at
// 3840x2160 (`--fps 30` of a movie that repaints 25 times a second: the lines
// capture_2160p30_...), where the raw stream is also written into a pipe. Prints
// "name: value" lines:
//   capture_cores  the processors this process (and so flashplay, which inherits its
//       affinity) may run on.
//   capture_1080p60_raw_distinct_vs_published, capture_1080p60_apng_distinct_vs_published,
//   capture_1080p60_png_distinct_vs_published  `--fps 60 --seconds 3 --transparent --size
//       1920x1080` of a movie that repaints 50 times a second, with `--raw FILE --no-frames`,
//       `--video FILE.png --no-frames` and `--out DIR`: the movie frames found in the output
//       (distinct) against the repaints the service published over the capture (published).
//       Every repaint has a sample of its own at 60 a second, so a tool that keeps up shows
//       each one; one that falls behind takes the samples it is late for at once, all of the
//       same picture, while the service goes on publishing.
//       The `_distinct` and `_published` lines give the two counts.
//       capture_1080p60_raw_memory_... (and capture_2160p30_raw_memory_...): the raw capture
//       into a file on the file system in memory (/dev/shm, when there is one): the tool's
//       own rate, apart from the disk's.
//   capture_1080p60_raw_wall_vs_length  the raw capture's wall time over its length (3 s);
//       the same for the others as _apng_ and _png_. capture_1080p60_raw_finish_ms (and
//       _apng_, _png_) the part of it after the last sample: outputs finished and closed, the
//       service ended.
//   capture_2160p30_raw_pipe_vs_floor  `--raw -` into an anonymous pipe that this process
//       drains: the bytes a second the reader got (capture_2160p30_raw_pipe_mb_per_s, from the
//       first read to the last) over the floor, the lower of the best rate this process
//       writes the same bytes into the same kind of pipe (capture_2160p30_pipe_floor_mb_per_s,
//       the best of writes of 64 KiB to a whole frame) and the rate the capture asks for
//       (capture_2160p30_raw_asked_mb_per_s): a tool that keeps up writes no faster.
//       capture_2160p30_file_floor_mb_per_s the best rate of the same bytes into a file.
// Counting:
//   distinct   at the receiving side: the output decoded (raw BGRA frames; the animated
//              PNG composed frame by frame as a player shows it; the PNG folder with
//              stb_image), each frame's movie frame read from its pixels (the mark's
//              column), and the different ones counted.
//   published  the repaints the service published from the movie's first repaint (the one
//              the first `captured` event shows) to the last sample (the last `captured`
//              event), counted where they happen: the stand-in's latency probe
//              (standin/src/latency_probe.h), which the services of this bench inherit through
//              flashplay, records every invalidation of the control with its QPC time and
//              movie frame, and the host paints and publishes each one at once. The span's
//              ends are the invalidation of the first captured picture's movie frame and that
//              time plus the events' own span (`t` of the last `captured` less `t` of the
//              `frame` event of the first repaint), off by the time that first report took
//              to reach the tool, which is idle then (a millisecond). The events alone
//              cannot count this: the client gets the latest pixels, so after a stall the
//              reports arrive late and name older paints than the pictures they come with,
//              and the repaints of a stall that ends the capture are reported to nobody, as
//              the tool stops listening then; a tool that kept up for 2 s and stalled for the
//              last one would score 1.0 on the paints of its events. A movie frame the output
//              shows counts as published whatever the span's last millisecond says.
//   wall       from the `t` of the `frame` event of the movie's first repaint (the one the
//              first `captured` event shows) to the `t` of `capture_end`, which comes once
//              the outputs are finished: the start-up (service, control, movie load) is left
//              out, the time to take, write and close every frame is in.
//   window_capture_1080p60_distinct_vs_published (with `--window`, under a display: the
//       first argument `--window`, which scripts/bench gives in a prefix with the X11 driver)
//       the raw capture with flashplay's window open beside it, counted the same way, with
//       the raw capture without the window measured in the same run as its baseline
//       (window_capture_1080p60_baseline_distinct_vs_published).
// A figure that could not be measured is "n/a"; a failed run says why on stderr.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

// stb_image's code in this file; the reader below includes its declarations again.
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>
#undef STB_IMAGE_IMPLEMENTATION
#include <nlohmann/json.hpp>

#include "bench_timing.h"
#include "common/exe_folder.h"
#include "common/text.h"
#include "common/win.h"
#include "standin_latency_ring.h"
#include "support/apng_reader.h"

namespace {

namespace ring = standin::latency_ring;

// The capture a run makes: its size, rates, length and the name its lines carry.
struct Shape {
  int width, height;
  int captureFps;
  int movieFps;
  double seconds;
  const char* label;
};
constexpr Shape k1080p60{1920, 1080, 60, 50, 3.0, "1080p60"};
constexpr Shape k2160p30{3840, 2160, 30, 25, 3.0, "2160p30"};
// The shape of the runs under way; set in wmain before each set of runs.
Shape g_shape = k1080p60;
std::size_t FrameBytes() { return std::size_t(g_shape.width) * g_shape.height * 4; }
// The mark: an opaque white column kMarkWidth pixels wide whose left edge is the movie frame.
// The movie is long enough for any run this bench waits for (38 s), so no two frames look
// alike.
constexpr int kMarkWidth = 8;
int MovieFrames() { return g_shape.width - kMarkWidth - 12; }
constexpr DWORD kRunTimeoutMs = 90000;

std::string MarkMovie() {
  const int last = MovieFrames() - 1;
  return "flashmovie 1\nstage " + std::to_string(g_shape.width) + " " +
         std::to_string(g_shape.height) + "\nfps " + std::to_string(g_shape.movieFps) +
         "\nbackground #000000\nframes " + std::to_string(MovieFrames()) +
         "\nautoplay yes\nloop no\nrect mark 0 0 " + std::to_string(kMarkWidth) + " " +
         std::to_string(g_shape.height) + " #FFFFFF 255\nmove mark " + std::to_string(last) + " " +
         std::to_string(last) + " 0\n";
}

using common::Narrow;

std::string ReadAll(const std::wstring& path) {
  std::ifstream in(std::filesystem::path(path), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A folder of this run's own, removed with everything in it at the end.
class WorkFolder {
 public:
  // In the temporary folder, or in `base` (a folder path ending in a backslash).
  explicit WorkFolder(const std::wstring& name, std::wstring base = {}) {
    if (base.empty()) {
      wchar_t temp[MAX_PATH];
      GetTempPathW(MAX_PATH, temp);
      base = temp;
    }
    m_path = base + L"capture-bench-" + std::to_wstring(GetCurrentProcessId()) + L"-" + name;
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
    std::filesystem::create_directories(m_path, ignored);
  }
  ~WorkFolder() {
    // The service a run started may hold a file for a moment after the tool ended.
    for (int attempt = 0; attempt < 50; ++attempt) {
      std::error_code error;
      std::filesystem::remove_all(m_path, error);
      if (!error) return;
      Sleep(100);
    }
    std::fprintf(stderr, "capture_bench: could not remove %s\n", Narrow(m_path).c_str());
  }
  const std::wstring& path() const { return m_path; }
  std::wstring operator/(const wchar_t* name) const { return m_path + L"\\" + name; }

 private:
  std::wstring m_path;
};

// Runs flashplay.exe (beside this exe) in `work` with its standard output and error to these
// handles, which it inherits. The exit code, or nothing when it did not start.
std::optional<DWORD> RunFlashplayWith(const std::vector<std::wstring>& args,
                                      const std::wstring& work, HANDLE out, HANDLE err) {
  std::wstring line = L"\"" + common::ExeFolder() + L"flashplay.exe\"";
  for (const auto& a : args) line += L" \"" + a + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = INVALID_HANDLE_VALUE;
  si.hStdOutput = out;
  si.hStdError = err;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, work.c_str(), &si,
                      &pi))
    return std::nullopt;
  common::UniqueHandle process(pi.hProcess), thread(pi.hThread);
  if (WaitForSingleObject(process.get(), kRunTimeoutMs) != WAIT_OBJECT_0) {
    std::fprintf(stderr, "capture_bench: flashplay ran longer than %lu s; ended\n",
                 kRunTimeoutMs / 1000);
    TerminateProcess(process.get(), 999);
    WaitForSingleObject(process.get(), 5000);
  }
  DWORD code = 0;
  GetExitCodeProcess(process.get(), &code);
  return code;
}

// The same with standard output and error to files.
std::optional<DWORD> RunFlashplay(const std::vector<std::wstring>& args, const std::wstring& work,
                                  const std::wstring& outPath, const std::wstring& errPath) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  common::UniqueFileHandle out(CreateFileW(outPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                                           &inherit, CREATE_ALWAYS, 0, nullptr));
  common::UniqueFileHandle err(CreateFileW(errPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                                           &inherit, CREATE_ALWAYS, 0, nullptr));
  if (!out || !err) return std::nullopt;
  return RunFlashplayWith(args, work, out.get(), err.get());
}

// What the run's events say.
struct Events {
  std::vector<std::uint32_t> capturedPaints;  // the `paint` of every `captured`, in order
  std::optional<double> firstRepaintMs;       // `t` of the `frame` event of the first capture
  std::optional<double> lastCapturedMs;       // `t` of the last `captured`
  std::optional<double> endMs;                // `t` of `capture_end`
};

Events ReadEvents(const std::string& text) {
  Events events;
  std::vector<std::pair<std::uint32_t, double>> repaints;  // (paint, t) of the `frame` events
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const nlohmann::json line = nlohmann::json::parse(text.begin() + at, text.begin() + end,
                                                      nullptr, /*allow_exceptions=*/false);
    at = end + 1;
    if (!line.is_object() || !line.contains("event")) continue;
    const std::string kind = line.value("event", "");
    if (kind == "frame") {
      repaints.emplace_back(line.value("paint", 0u), line.value("t", 0.0));
    } else if (kind == "captured") {
      events.capturedPaints.push_back(line.value("paint", 0u));
      events.lastCapturedMs = line.value("t", 0.0);
    } else if (kind == "capture_end") {
      events.endMs = line.value("t", 0.0);
    }
  }
  if (events.capturedPaints.empty()) return events;
  for (const auto& [paint, t] : repaints) {
    if (paint == events.capturedPaints.front()) {
      events.firstRepaintMs = t;
      break;
    }
  }
  return events;
}

// The control's invalidations, as the stand-in's latency probe records them in a section
// that the bench makes and names in FLASHCTL_LATENCY_RING for the processes it starts.
class InvalidationRing {
 public:
  bool Create(const std::wstring& name) {
    m_section.reset(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                       sizeof(ring::Header), name.c_str()));
    if (!m_section) return false;
    m_view.reset(
        MapViewOfFile(m_section.get(), FILE_MAP_WRITE | FILE_MAP_READ, 0, 0, sizeof(ring::Header)));
    if (!m_view) return false;
    m_header = static_cast<ring::Header*>(m_view.get());
    m_header->magic = ring::kMagic;
    m_header->capacity = ring::kCapacity;
    return true;
  }
  // The QPC of the first invalidation of every movie frame, once the controls are gone;
  // nothing when the ring ran over (more invalidations than it holds).
  std::optional<std::map<int, std::int64_t>> FirstInvalidations() const {
    const std::uint32_t end = static_cast<std::uint32_t>(m_header->next);
    if (end > ring::kCapacity) return std::nullopt;
    std::map<int, std::int64_t> first;
    for (std::uint32_t i = 0; i != end; ++i) {
      const ring::Entry& entry = m_header->entries[i];
      if (entry.sequence == i + 1 && entry.frame >= 0) first.try_emplace(entry.frame, entry.qpc);
    }
    return first;
  }

 private:
  common::UniqueHandle m_section;
  common::UniqueMappedView m_view;
  ring::Header* m_header = nullptr;
};

// The movie frame a picture shows (4 bytes a pixel, alpha last, straight): the column where
// the mark begins, the same in every 8th row; nothing when the picture holds no whole mark
// or its rows disagree.
int RowMark(const std::uint8_t* row, int width) {
  int x = 0;
  while (x < width && row[x * 4 + 3] == 0) ++x;
  int end = x;
  while (end < width && row[end * 4 + 3] == 255) ++end;
  if (end - x != kMarkWidth) return -1;
  for (int i = end; i < width; ++i)
    if (row[i * 4 + 3] != 0) return -1;
  return x;
}

std::optional<int> MovieFrame(const std::uint8_t* pixels, int width, int height) {
  const int mark = RowMark(pixels, width);
  if (mark < 0) return std::nullopt;
  for (int y = 8; y < height; y += 8)
    if (RowMark(pixels + static_cast<std::size_t>(y) * width * 4, width) != mark)
      return std::nullopt;
  return mark;
}

// The movie frames an output holds, frame by frame (-1: a frame that shows none).
struct Decoded {
  bool ok = false;
  std::string error;
  std::vector<int> frames;
  void Add(const std::uint8_t* pixels, int width, int height) {
    frames.push_back(width == g_shape.width && height == g_shape.height
                         ? MovieFrame(pixels, width, height).value_or(-1)
                         : -1);
  }
};

Decoded DecodeRaw(const std::wstring& path) {
  Decoded decoded;
  common::UniqueFileHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                            OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!file) {
    decoded.error = "no raw file";
    return decoded;
  }
  const std::size_t kFrameBytes = FrameBytes();
  std::vector<std::uint8_t> frame(kFrameBytes);
  for (;;) {
    std::size_t got = 0;
    while (got < kFrameBytes) {
      DWORD read = 0;
      if (!ReadFile(file.get(), frame.data() + got, static_cast<DWORD>(kFrameBytes - got), &read,
                    nullptr) ||
          read == 0)
        break;
      got += read;
    }
    if (got == 0) break;
    if (got < kFrameBytes) {
      decoded.error = "the raw file ends inside a frame";
      return decoded;
    }
    decoded.Add(frame.data(), g_shape.width, g_shape.height);
  }
  decoded.ok = true;
  return decoded;
}

// An animated PNG as a player shows it: every frame rendered onto the canvas by its blend
// operation and cleared or restored afterwards by its dispose operation, so that frames that
// cover only a part of the picture are read right as well as whole ones.
Decoded DecodeApng(const std::wstring& path) {
  Decoded decoded;
  const std::string file = ReadAll(path);
  flashplay_test::Apng apng;
  std::vector<std::uint8_t> canvas, saved;
  std::optional<flashplay_test::ApngFrame> previous;  // its region and dispose, pixels dropped
  bool sized = false;
  const auto take = [&](flashplay_test::ApngFrame& frame) {
    if (!sized) {
      canvas.assign(std::size_t(apng.width) * apng.height * 4, 0);
      sized = true;
    }
    const std::size_t stride = std::size_t(apng.width) * 4;
    if (previous && previous->dispose != 0) {
      for (std::uint32_t y = previous->y; y < previous->y + previous->height; ++y) {
        std::uint8_t* row = canvas.data() + y * stride + previous->x * 4;
        if (previous->dispose == 1 || saved.empty())
          std::fill_n(row, previous->width * 4, 0);
        else
          std::copy_n(saved.data() + y * stride + previous->x * 4, previous->width * 4, row);
      }
    }
    if (frame.dispose == 2) saved = canvas;
    for (std::uint32_t y = 0; y < frame.height; ++y) {
      std::uint8_t* to = canvas.data() + (frame.y + y) * stride + frame.x * 4;
      const std::uint8_t* from = frame.rgba.data() + std::size_t(y) * frame.width * 4;
      if (frame.blend == 0) {
        std::copy_n(from, frame.width * 4, to);
        continue;
      }
      for (std::uint32_t x = 0; x < frame.width; ++x, to += 4, from += 4) {
        const int sa = from[3], da = to[3] * (255 - sa) / 255, a = sa + da;
        for (int c = 0; c < 3; ++c)
          to[c] = static_cast<std::uint8_t>(a ? (from[c] * sa + to[c] * da) / a : 0);
        to[3] = static_cast<std::uint8_t>(a);
      }
    }
    decoded.Add(canvas.data(), apng.width, apng.height);
    frame.rgba = {};
    previous = std::move(frame);
  };
  if (!flashplay_test::ReadApngFrames(file, &apng, take, &decoded.error)) return decoded;
  decoded.ok = true;
  return decoded;
}

// The folder's frame_0001.png on, as many as there are.
Decoded DecodePngFolder(const std::wstring& folder) {
  Decoded decoded;
  for (int index = 1;; ++index) {
    wchar_t name[32];
    _snwprintf(name, 32, L"\\frame_%04d.png", index);
    const std::string bytes = ReadAll(folder + name);
    if (bytes.empty()) break;
    int w = 0, h = 0, n = 0;
    stbi_uc* pixels = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()),
                                            static_cast<int>(bytes.size()), &w, &h, &n, 4);
    if (!pixels) {
      decoded.error = "frame " + std::to_string(index) + " is no PNG";
      return decoded;
    }
    decoded.Add(pixels, w, h);
    stbi_image_free(pixels);
  }
  decoded.ok = true;
  return decoded;
}

// kRawInMemory: raw frames into a file on a file system in memory (Linux's /dev/shm), which
// tells the tool's own rate from the disk's.
enum class Output { kRaw, kRawInMemory, kApng, kPngFolder };

// The folder of Linux's file system in memory, as Wine names it, or empty when there is none.
std::wstring MemoryFolder() {
  const wchar_t* folder = L"Z:\\dev\\shm\\";
  const DWORD attributes = GetFileAttributesW(folder);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) ? folder
                                                                                          : L"";
}

struct Figures {
  bool ok = false;
  long distinct = 0, published = 0;
  std::optional<double> wallVsLength, finishMs;
};

// flashplay's command line for a capture into `output`.
std::vector<std::wstring> CaptureArgs(Output output, const std::wstring& movie, bool window) {
  std::vector<std::wstring> args = {
      movie, L"--size", std::to_wstring(g_shape.width) + L"x" + std::to_wstring(g_shape.height),
      L"--transparent", L"--fps", std::to_wstring(g_shape.captureFps), L"--seconds",
      std::to_wstring(static_cast<int>(g_shape.seconds)), L"--events",
      // The outputs are counted here, late frames or not.
      L"--allow-late"};
  switch (output) {
    case Output::kRaw:
    case Output::kRawInMemory:
      args.insert(args.end(), {L"--raw", L"capture.raw", L"--no-frames"});
      break;
    case Output::kApng:
      args.insert(args.end(), {L"--video", L"capture.png", L"--no-frames"});
      break;
    case Output::kPngFolder: args.insert(args.end(), {L"--out", L"frames"}); break;
  }
  if (window) args.push_back(L"--window");
  return args;
}

// Runs the capture in `work` with the stand-in's latency probe writing to `invalidations`;
// false (with a message) when it did not run to its end.
bool RunCapture(const char* label, const wchar_t* name, const std::vector<std::wstring>& args,
                const WorkFolder& work, InvalidationRing* invalidations) {
  const std::wstring eventsPath = work / L"events.jsonl", errPath = work / L"stderr.txt";
  const std::wstring ringName =
      L"Local\\flashhost-capture-bench-" + std::to_wstring(GetCurrentProcessId()) + L"-" + name;
  if (!invalidations->Create(ringName)) {
    std::fprintf(stderr, "capture_bench: %s: no section for the latency probe (error %lu)\n", label,
                 GetLastError());
    return false;
  }
  SetEnvironmentVariableW(ring::kVariable, ringName.c_str());
  const std::optional<DWORD> code = RunFlashplay(args, work.path(), eventsPath, errPath);
  SetEnvironmentVariableW(ring::kVariable, nullptr);
  if (!code) {
    std::fprintf(stderr, "capture_bench: %s: flashplay.exe did not start (error %lu)\n", label,
                 GetLastError());
    return false;
  }
  if (*code != 0) {
    std::fprintf(stderr, "capture_bench: %s: flashplay exited with code %lu: %s\n", label, *code,
                 ReadAll(errPath).c_str());
    return false;
  }
  return true;
}

// The movie frames the output shows, saying what does not match the events.
std::set<int> ShownFrames(const char* label, const Decoded& decoded, const Events& events) {
  const std::size_t captured = events.capturedPaints.size();
  if (decoded.frames.size() != captured)
    std::fprintf(stderr, "capture_bench: %s: %zu frames in the output, %zu captured events\n",
                 label, decoded.frames.size(), captured);
  std::set<int> shown;
  long unreadable = 0;
  // The service repaints once per movie tick, so a frame's movie frame less the paint its
  // `captured` event names is one number through a run whose every picture is named by its
  // own paint; more than one says the events name other repaints than the pictures show.
  std::set<long long> offsets;
  for (std::size_t i = 0; i < decoded.frames.size(); ++i) {
    const int frame = decoded.frames[i];
    if (frame < 0) {
      ++unreadable;
      continue;
    }
    shown.insert(frame);
    if (i < captured) offsets.insert(static_cast<long long>(frame) - events.capturedPaints[i]);
  }
  if (unreadable)
    std::fprintf(stderr, "capture_bench: %s: %ld frames show no movie frame\n", label, unreadable);
  if (offsets.size() > 1)
    std::fprintf(stderr,
                 "capture_bench: %s: %zu different movie frame - paint offsets, %lld to %lld "
                 "(captured events name reports older than their pictures)\n",
                 label, offsets.size(), *offsets.begin(), *offsets.rbegin());
  return shown;
}

// The figures of a capture whose output showed `shown`: the pictures published over its
// span, by the latency probe's record, against those the output holds.
Figures CountPublished(const char* label, const Events& events, const Decoded& decoded,
                       const std::set<int>& shown, const InvalidationRing& invalidations) {
  Figures figures;
  if (!events.firstRepaintMs || !events.lastCapturedMs || decoded.frames.empty() ||
      decoded.frames.front() < 0) {
    std::fprintf(stderr,
                 "capture_bench: %s: the capture's first repaint is not in the events "
                 "or its picture shows no movie frame\n",
                 label);
    return figures;
  }
  const auto first = invalidations.FirstInvalidations();
  const int startFrame = decoded.frames.front();
  if (!first || !first->count(startFrame)) {
    std::fprintf(stderr, "capture_bench: %s: the latency probe %s\n", label,
                 first ? "did not record the first captured frame" : "ran over");
    return figures;
  }
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  const std::int64_t start = first->at(startFrame);
  const std::int64_t end =
      start + static_cast<std::int64_t>((*events.lastCapturedMs - *events.firstRepaintMs) / 1000.0 *
                                        static_cast<double>(frequency.QuadPart));
  // A picture the output shows was published before the tool took it, whatever the
  // millisecond of the span's end says.
  std::set<int> published = shown;
  for (const auto& [frame, qpc] : *first)
    if (frame >= startFrame && qpc <= end) published.insert(frame);
  figures.published = static_cast<long>(published.size());
  figures.distinct = static_cast<long>(shown.size());
  if (events.endMs) {
    figures.wallVsLength = (*events.endMs - *events.firstRepaintMs) / 1000.0 / g_shape.seconds;
    figures.finishMs = *events.endMs - *events.lastCapturedMs;
  }
  figures.ok = figures.published > 0;
  return figures;
}

Figures Capture(Output output, const std::wstring& movie, bool window = false) {
  const bool raw = output == Output::kRaw || output == Output::kRawInMemory;
  const bool memory = output == Output::kRawInMemory;
  const wchar_t* name = memory                    ? L"raw_memory"
                        : raw                     ? L"raw"
                        : output == Output::kApng ? L"apng"
                                                  : L"png";
  const char* label = memory                    ? "raw_memory"
                      : raw                     ? "raw"
                      : output == Output::kApng ? "apng"
                                                : "png";
  WorkFolder work(name, memory ? MemoryFolder() : std::wstring());
  InvalidationRing invalidations;
  if (!RunCapture(label, name, CaptureArgs(output, movie, window), work, &invalidations)) return {};
  const Events events = ReadEvents(ReadAll(work / L"events.jsonl"));
  if (events.capturedPaints.empty()) {
    std::fprintf(stderr, "capture_bench: %s: no captured events\n", label);
    return {};
  }
  const Decoded decoded = raw                       ? DecodeRaw(work / L"capture.raw")
                          : output == Output::kApng ? DecodeApng(work / L"capture.png")
                                                    : DecodePngFolder(work / L"frames");
  if (!decoded.ok) {
    std::fprintf(stderr, "capture_bench: %s: the output cannot be read: %s\n", label,
                 decoded.error.c_str());
    return {};
  }
  return CountPublished(label, events, decoded, ShownFrames(label, decoded, events), invalidations);
}

// --- Raw frames into a pipe --------------------------------------------------------------

double Seconds() { return bench::Now() / 1000.0; }

// An anonymous pipe, as a shell's `|` gives a program under Wine, whose reading end a thread
// of this process drains as fast as it can, timing the bytes from the first read to the last.
class DrainedPipe {
 public:
  bool Open() {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE read = nullptr, write = nullptr;
    if (!CreatePipe(&read, &write, &inherit, 0)) return false;
    m_read.reset(read);
    m_write.reset(write);
    SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
    m_thread.reset(CreateThread(nullptr, 0, &Run, this, 0, nullptr));
    return static_cast<bool>(m_thread);
  }
  HANDLE writeEnd() const { return m_write.get(); }
  // Ends this process's writing end: the reader sees the end once every other copy is gone.
  void CloseWriteEnd() { m_write.reset(); }
  // Waits up to `ms` for the reader to see the end, then stops it.
  void Finish(DWORD ms) {
    const double until = Seconds() + ms / 1000.0;
    while (!m_done && Seconds() < until) Sleep(10);
    if (!m_done) CancelSynchronousIo(m_thread.get());
    WaitForSingleObject(m_thread.get(), INFINITE);
  }
  std::uint64_t bytes() const { return m_bytes; }
  // Bytes a second from the first read to the last; 0 before two reads.
  double rate() const { return m_last > m_first ? m_bytes / (m_last - m_first) : 0; }
  double first() const { return m_first; }
  double last() const { return m_last; }

 private:
  static DWORD WINAPI Run(void* self) {
    static_cast<DrainedPipe*>(self)->Drain();
    return 0;
  }
  void Drain() {
    std::vector<std::uint8_t> buffer(std::size_t{4} << 20);
    for (;;) {
      DWORD got = 0;
      if (!ReadFile(m_read.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got,
                    nullptr) ||
          got == 0)
        break;
      const double now = Seconds();
      if (m_bytes == 0) m_first = now;
      m_last = now;
      m_bytes += got;
    }
    m_done = true;
  }

  common::UniqueHandle m_read, m_write, m_thread;
  std::atomic<bool> m_done{false};
  std::uint64_t m_bytes = 0;
  double m_first = 0, m_last = 0;
};

// The best rate this process writes the bytes of `frames` raw frames into such a pipe, with
// writes of each of a few sizes (the tool's and the sizes around it), each size twice.
double PipeFloor(int frames, std::size_t* bestWrite) {
  std::vector<std::uint8_t> frame(FrameBytes());
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i * 131);
  double best = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    for (std::size_t piece : {std::size_t{16} << 10, std::size_t{64} << 10, std::size_t{256} << 10,
                              std::size_t{1} << 20, std::size_t{4} << 20, frame.size()}) {
      DrainedPipe pipe;
      if (!pipe.Open()) return 0;
      bool ok = true;
      for (int f = 0; f < frames && ok; ++f) {
        for (std::size_t at = 0; at < frame.size() && ok; at += piece) {
          const DWORD n = static_cast<DWORD>(std::min(piece, frame.size() - at));
          DWORD done = 0;
          ok = WriteFile(pipe.writeEnd(), frame.data() + at, n, &done, nullptr) && done == n;
        }
      }
      pipe.CloseWriteEnd();
      pipe.Finish(10000);
      if (attempt == 0)
        std::fprintf(stderr, "capture_bench: the pipe took writes of %zu at %.0f MB/s\n", piece,
                     pipe.rate() / 1e6);
      if (ok && pipe.bytes() == std::uint64_t(frames) * frame.size() && pipe.rate() > best) {
        best = pipe.rate();
        *bestWrite = piece;
      }
    }
  }
  return best;
}

// The same into a file: the rate from the first write to the file's close.
double FileFloor(const std::wstring& path, int frames) {
  std::vector<std::uint8_t> frame(FrameBytes(), 0x5A);
  double best = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    for (std::size_t piece : {std::size_t{64} << 10, std::size_t{1} << 20, std::size_t{4} << 20}) {
      const double start = Seconds();
      bool ok;
      {
        common::UniqueFileHandle file(
            CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
        ok = static_cast<bool>(file);
        for (int f = 0; f < frames && ok; ++f) {
          for (std::size_t at = 0; at < frame.size() && ok; at += piece) {
            const DWORD n = static_cast<DWORD>(std::min(piece, frame.size() - at));
            DWORD done = 0;
            ok = WriteFile(file.get(), frame.data() + at, n, &done, nullptr) && done == n;
          }
        }
      }
      const double seconds = Seconds() - start;
      if (attempt == 0 && seconds > 0)
        std::fprintf(stderr, "capture_bench: the file took writes of %zu at %.0f MB/s\n", piece,
                     double(frames) * frame.size() / seconds / 1e6);
      if (ok && seconds > 0) best = std::max(best, double(frames) * frame.size() / seconds);
    }
  }
  DeleteFileW(path.c_str());
  return best;
}

// `--raw -` into a drained pipe: the bytes a second the reader got from the tool, from the
// first to the last, and the tool's exit code; 0 when it did not start.
double RawIntoPipe(const std::wstring& movie, std::uint64_t* bytes, long* exitCode) {
  WorkFolder work(L"pipe");
  const std::wstring errPath = work / L"stderr.txt";
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  common::UniqueFileHandle err(CreateFileW(errPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                                           &inherit, CREATE_ALWAYS, 0, nullptr));
  DrainedPipe pipe;
  if (!err || !pipe.Open()) return 0;
  const std::vector<std::wstring> args = {
      movie, L"--size", std::to_wstring(g_shape.width) + L"x" + std::to_wstring(g_shape.height),
      L"--transparent", L"--fps", std::to_wstring(g_shape.captureFps), L"--seconds",
      std::to_wstring(static_cast<int>(g_shape.seconds)), L"--raw", L"-", L"--no-frames",
      // The pipe's rate is the figure, late frames or not.
      L"--allow-late"};
  const std::optional<DWORD> code = RunFlashplayWith(args, work.path(), pipe.writeEnd(), err.get());
  pipe.CloseWriteEnd();
  err.reset();
  pipe.Finish(10000);
  *bytes = pipe.bytes();
  *exitCode = code ? static_cast<long>(*code) : -1;
  if (!code) {
    std::fprintf(stderr, "capture_bench: raw into a pipe: flashplay did not start, error %lu\n",
                 GetLastError());
    return 0;
  }
  // A tool that fell behind (exit code 9) still wrote as fast as the pipe took the bytes
  // until it ended: that rate is the figure.
  if (*code != 0) {
    std::fprintf(stderr, "capture_bench: raw into a pipe: flashplay exited with code %lu: %s\n",
                 *code, ReadAll(errPath).c_str());
  }
  return pipe.rate();
}

void PrintPipe(const std::wstring& movie) {
  const char* label = g_shape.label;
  std::uint64_t bytes = 0;
  long exitCode = -1;
  const double rate = RawIntoPipe(movie, &bytes, &exitCode);
  std::size_t bestWrite = 0;
  // One second of the capture's frames per write size: enough for a steady rate.
  const int frames = g_shape.captureFps;
  const double floor = PipeFloor(frames, &bestWrite);
  const double asked = double(g_shape.captureFps) * FrameBytes();
  std::printf("capture_%s_raw_asked_mb_per_s: %.0f\n", label, asked / 1e6);
  std::printf("capture_%s_pipe_floor_mb_per_s: %.0f\n", label, floor / 1e6);
  std::fprintf(stderr, "capture_bench: the pipe took the bytes best in writes of %zu\n", bestWrite);
  if (rate > 0 && floor > 0) {
    std::printf("capture_%s_raw_pipe_mb_per_s: %.0f\n", label, rate / 1e6);
    std::printf("capture_%s_raw_pipe_frames: %.0f\n", label, double(bytes) / FrameBytes());
    std::printf("capture_%s_raw_pipe_exit_code: %ld\n", label, exitCode);
    // A tool that keeps up writes no faster than the capture asks, so the floor it is held
    // to is the lower of the pipe's best and the capture's own rate.
    std::printf("capture_%s_raw_pipe_vs_floor: %.3f\n", label, rate / std::min(floor, asked));
  } else {
    std::printf("capture_%s_raw_pipe_vs_floor: n/a\n", label);
  }
  WorkFolder work(L"file-floor");
  std::printf("capture_%s_file_floor_mb_per_s: %.0f\n", label,
              FileFloor(work / L"floor.raw", frames) / 1e6);
  std::fflush(stdout);
}

int Cores() {
  DWORD_PTR process = 0, system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system) || process == 0) {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return static_cast<int>(info.dwNumberOfProcessors);
  }
  return std::popcount(static_cast<std::uintptr_t>(process));
}

// The three outputs at the shape under way.
void PrintCaptures(const std::wstring& movie) {
  const struct {
    Output output;
    const char* name;
  } runs[] = {{Output::kRaw, "raw"},
              {Output::kRawInMemory, "raw_memory"},
              {Output::kApng, "apng"},
              {Output::kPngFolder, "png"}};
  const char* label = g_shape.label;
  const bool memory = !MemoryFolder().empty();
  for (const auto& run : runs) {
    if (run.output == Output::kRawInMemory && !memory) continue;
    const Figures f = Capture(run.output, movie);
    if (f.ok) {
      std::printf("capture_%s_%s_distinct_vs_published: %.3f\n", label, run.name,
                  static_cast<double>(f.distinct) / f.published);
      std::printf("capture_%s_%s_distinct: %ld\n", label, run.name, f.distinct);
      std::printf("capture_%s_%s_published: %ld\n", label, run.name, f.published);
    } else {
      std::printf("capture_%s_%s_distinct_vs_published: n/a\n", label, run.name);
    }
    if (f.ok && f.wallVsLength) {
      std::printf("capture_%s_%s_wall_vs_length: %.3f\n", label, run.name, *f.wallVsLength);
      std::printf("capture_%s_%s_finish_ms: %.0f\n", label, run.name, *f.finishMs);
    } else {
      std::printf("capture_%s_%s_wall_vs_length: n/a\n", label, run.name);
    }
    std::fflush(stdout);
  }
}

}  // namespace

// With the argument "2160p", only the 2160p30 lines; with "--window", only the window's.
int wmain(int argc, wchar_t** argv) {
  if (argc > 1 && std::wstring(argv[1]) == L"--window") {
    WorkFolder work(L"movie");
    const std::wstring movie = work / L"mark.movie";
    {
      std::ofstream out(std::filesystem::path(movie), std::ios::binary);
      out << MarkMovie();
    }
    auto print = [](const char* name, const Figures& f) {
      if (f.ok)
        std::printf("%s_distinct_vs_published: %.3f\n%s_distinct: %ld\n%s_published: %ld\n", name,
                    static_cast<double>(f.distinct) / f.published, name, f.distinct, name,
                    f.published);
      else
        std::printf("%s_distinct_vs_published: n/a\n", name);
      std::fflush(stdout);
    };
    print("window_capture_1080p60_baseline", Capture(Output::kRaw, movie));
    print("window_capture_1080p60", Capture(Output::kRaw, movie, /*window=*/true));
    return 0;
  }
  const bool only2160 = argc > 1 && std::wstring(argv[1]) == L"2160p";
  std::printf("capture_cores: %d\n", Cores());
  std::fflush(stdout);
  for (const Shape& shape : {k1080p60, k2160p30}) {
    if (only2160 && shape.width != k2160p30.width) continue;
    g_shape = shape;
    WorkFolder work(L"movie");
    const std::wstring movie = work / L"mark.movie";
    {
      std::ofstream out(std::filesystem::path(movie), std::ios::binary);
      out << MarkMovie();
    }
    PrintCaptures(movie);
    if (shape.width == k2160p30.width) PrintPipe(movie);
  }
  return 0;
}
