// Capture benchmarks through the real tool: flashplay.exe, run as a user runs it beside the
// real flashsvc.exe and the registered stand-in control, captures a 1920x1080 transparent
// movie at a fixed rate, and the figures are counted from what it wrote. Prints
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
//   capture_1080p60_raw_wall_vs_length  the raw capture's wall time over its length (3 s);
//       the same for the others as _apng_ and _png_. capture_1080p60_raw_finish_ms (and
//       _apng_, _png_) the part of it after the last sample: outputs finished and closed, the
//       service ended.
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
// A figure that could not be measured is "n/a"; a failed run says why on stderr.
#include <windows.h>

#include <algorithm>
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

#include "common/exe_folder.h"
#include "common/text.h"
#include "common/win.h"
#include "standin_latency_ring.h"
#include "support/apng_reader.h"

namespace {

namespace ring = standin::latency_ring;

constexpr int kWidth = 1920, kHeight = 1080;
constexpr std::size_t kFrameBytes = std::size_t{kWidth} * kHeight * 4;
constexpr int kCaptureFps = 60;
constexpr double kCaptureSeconds = 3.0;
constexpr int kMovieFps = 50;
// The mark: an opaque white column kMarkWidth pixels wide whose left edge is the movie frame.
// The movie is long enough for any run this bench waits for (38 s), so no two frames look
// alike.
constexpr int kMarkWidth = 8;
constexpr int kMovieFrames = kWidth - kMarkWidth - 12;
constexpr DWORD kRunTimeoutMs = 90000;

std::string MarkMovie() {
  const int last = kMovieFrames - 1;
  return "flashmovie 1\nstage " + std::to_string(kWidth) + " " + std::to_string(kHeight) +
         "\nfps " + std::to_string(kMovieFps) + "\nbackground #000000\nframes " +
         std::to_string(kMovieFrames) + "\nautoplay yes\nloop no\nrect mark 0 0 " +
         std::to_string(kMarkWidth) + " " + std::to_string(kHeight) + " #FFFFFF 255\nmove mark " +
         std::to_string(last) + " " + std::to_string(last) + " 0\n";
}

using common::Narrow;

std::string ReadAll(const std::wstring& path) {
  std::ifstream in(std::filesystem::path(path), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A folder of this run's own, removed with everything in it at the end.
class WorkFolder {
 public:
  explicit WorkFolder(const std::wstring& name) {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    m_path = std::wstring(temp) + L"capture-bench-" + std::to_wstring(GetCurrentProcessId()) +
             L"-" + name;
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

// Runs flashplay.exe (beside this exe) in `work` with its standard output and error to
// files. The exit code, or nothing when it did not start.
std::optional<DWORD> RunFlashplay(const std::vector<std::wstring>& args, const std::wstring& work,
                                  const std::wstring& outPath, const std::wstring& errPath) {
  std::wstring line = L"\"" + common::ExeFolder() + L"flashplay.exe\"";
  for (const auto& a : args) line += L" \"" + a + L"\"";
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  common::UniqueFileHandle out(CreateFileW(outPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                                           &inherit, CREATE_ALWAYS, 0, nullptr));
  common::UniqueFileHandle err(CreateFileW(errPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                                           &inherit, CREATE_ALWAYS, 0, nullptr));
  if (!out || !err) return std::nullopt;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = INVALID_HANDLE_VALUE;
  si.hStdOutput = out.get();
  si.hStdError = err.get();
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
    frames.push_back(
        width == kWidth && height == kHeight ? MovieFrame(pixels, width, height).value_or(-1) : -1);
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
    decoded.Add(frame.data(), kWidth, kHeight);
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

enum class Output { kRaw, kApng, kPngFolder };

struct Figures {
  bool ok = false;
  long distinct = 0, published = 0;
  std::optional<double> wallVsLength, finishMs;
};

Figures Capture(Output output, const std::wstring& movie) {
  Figures figures;
  const wchar_t* name = output == Output::kRaw    ? L"raw"
                        : output == Output::kApng ? L"apng"
                                                  : L"png";
  const char* label = output == Output::kRaw ? "raw" : output == Output::kApng ? "apng" : "png";
  WorkFolder work(name);
  std::vector<std::wstring> args = {movie,
                                    L"--size",
                                    std::to_wstring(kWidth) + L"x" + std::to_wstring(kHeight),
                                    L"--transparent",
                                    L"--fps",
                                    std::to_wstring(kCaptureFps),
                                    L"--seconds",
                                    std::to_wstring(static_cast<int>(kCaptureSeconds)),
                                    L"--events",
                                    // The outputs are counted here, late frames or not.
                                    L"--allow-late"};
  switch (output) {
    case Output::kRaw: args.insert(args.end(), {L"--raw", L"capture.raw", L"--no-frames"}); break;
    case Output::kApng:
      args.insert(args.end(), {L"--video", L"capture.png", L"--no-frames"});
      break;
    case Output::kPngFolder: args.insert(args.end(), {L"--out", L"frames"}); break;
  }
  const std::wstring eventsPath = work / L"events.jsonl", errPath = work / L"stderr.txt";
  InvalidationRing invalidations;
  const std::wstring ringName =
      L"Local\\flashhost-capture-bench-" + std::to_wstring(GetCurrentProcessId()) + L"-" + name;
  if (!invalidations.Create(ringName)) {
    std::fprintf(stderr, "capture_bench: %s: no section for the latency probe (error %lu)\n", label,
                 GetLastError());
    return figures;
  }
  SetEnvironmentVariableW(ring::kVariable, ringName.c_str());
  const std::optional<DWORD> code = RunFlashplay(args, work.path(), eventsPath, errPath);
  SetEnvironmentVariableW(ring::kVariable, nullptr);
  if (!code) {
    std::fprintf(stderr, "capture_bench: %s: flashplay.exe did not start (error %lu)\n", label,
                 GetLastError());
    return figures;
  }
  if (*code != 0) {
    std::fprintf(stderr, "capture_bench: %s: flashplay exited with code %lu: %s\n", label, *code,
                 ReadAll(errPath).c_str());
    return figures;
  }
  const Events events = ReadEvents(ReadAll(eventsPath));
  if (events.capturedPaints.empty()) {
    std::fprintf(stderr, "capture_bench: %s: no captured events\n", label);
    return figures;
  }
  const Decoded decoded = output == Output::kRaw    ? DecodeRaw(work / L"capture.raw")
                          : output == Output::kApng ? DecodeApng(work / L"capture.png")
                                                    : DecodePngFolder(work / L"frames");
  if (!decoded.ok) {
    std::fprintf(stderr, "capture_bench: %s: the output cannot be read: %s\n", label,
                 decoded.error.c_str());
    return figures;
  }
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
    figures.wallVsLength = (*events.endMs - *events.firstRepaintMs) / 1000.0 / kCaptureSeconds;
    figures.finishMs = *events.endMs - *events.lastCapturedMs;
  }
  figures.ok = figures.published > 0;
  return figures;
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

}  // namespace

int wmain() {
  std::printf("capture_cores: %d\n", Cores());
  std::fflush(stdout);
  WorkFolder work(L"movie");
  const std::wstring movie = work / L"mark.movie";
  {
    std::ofstream out(std::filesystem::path(movie), std::ios::binary);
    out << MarkMovie();
  }
  const struct {
    Output output;
    const char* name;
  } runs[] = {{Output::kRaw, "raw"}, {Output::kApng, "apng"}, {Output::kPngFolder, "png"}};
  for (const auto& run : runs) {
    const Figures f = Capture(run.output, movie);
    if (f.ok) {
      std::printf("capture_1080p60_%s_distinct_vs_published: %.3f\n", run.name,
                  static_cast<double>(f.distinct) / f.published);
      std::printf("capture_1080p60_%s_distinct: %ld\n", run.name, f.distinct);
      std::printf("capture_1080p60_%s_published: %ld\n", run.name, f.published);
    } else {
      std::printf("capture_1080p60_%s_distinct_vs_published: n/a\n", run.name);
    }
    if (f.ok && f.wallVsLength) {
      std::printf("capture_1080p60_%s_wall_vs_length: %.3f\n", run.name, *f.wallVsLength);
      std::printf("capture_1080p60_%s_finish_ms: %.0f\n", run.name, *f.finishMs);
    } else {
      std::printf("capture_1080p60_%s_wall_vs_length: n/a\n", run.name);
    }
    std::fflush(stdout);
  }
  return 0;
}
