#include "session.h"

#include <windows.h>
#include <io.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "flashclient/flashclient.h"
#include "image.h"
#include "lost_reason.h"

namespace flashplay {
namespace {

using Clock = std::chrono::steady_clock;
using flashclient::Milliseconds;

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

bool MakeFolder(const std::wstring& path) {
  if (path.empty()) return true;
  DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  auto slash = path.find_last_of(L"\\/");
  if (slash != std::wstring::npos && slash > 0 && path[slash - 1] != L':') {
    if (!MakeFolder(path.substr(0, slash))) return false;
  }
  return CreateDirectoryW(path.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
}

std::wstring Join(const std::wstring& folder, const std::wstring& name) {
  if (folder.empty()) return name;
  wchar_t last = folder.back();
  return folder + (last == L'\\' || last == L'/' ? L"" : L"\\") + name;
}

class ProgressBar {
 public:
  ProgressBar(bool enabled) : m_enabled(enabled && _isatty(_fileno(stderr))) {}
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

}  // namespace

int RunSession(const Options& options, std::ostream& eventsOut, std::ostream& messages) {
  const auto started = Clock::now();
  auto elapsedMs = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  };
  auto emit = [&](nlohmann::json line) {
    if (!options.events) return;
    line["t"] = elapsedMs();
    eventsOut << line.dump() << "\n";
    eventsOut.flush();
  };

  bool missing = false;
  std::wstring movie = ResolveMovie(options.movie, &missing);
  if (missing) {
    messages << "flashplay: no movie at " << Narrow(options.movie) << "\n";
    return kExitMovieFailed;
  }
  if ((options.writeFrames && !MakeFolder(options.outDir))) {
    messages << "flashplay: cannot create the folder " << Narrow(options.outDir) << "\n";
    return kExitFailure;
  }

  bool lost = false;
  std::string lostWhy;
  flashclient::ServiceCallbacks serviceEvents;
  serviceEvents.onLost = [&](const flashclient::ServiceLost& l) {
    lost = true;
    lostWhy = LostReason(l.reason, ' ') + (l.message.empty() ? "" : ": " + Narrow(l.message));
    emit({{"event", "service_lost"},
          {"reason", LostReason(l.reason, ' ')},
          {"message", Narrow(l.message)}});
  };
  flashclient::ServiceOptions serviceOptions;
  serviceOptions.servicePath = options.servicePath;
  flashclient::Error error;
  auto service = flashclient::Service::Start(serviceOptions, serviceEvents, &error);
  if (!service) {
    messages << "flashplay: the service did not start: " << Narrow(error.message) << "\n";
    return kExitServiceFailed;
  }

  int written = 0;
  int seen = 0;
  std::uint64_t skipped = 0;  // frames the service published that this client never saw
  bool createFailed = false;
  std::string movieError;
  std::vector<Image> thumbnails;
  std::string writeError;
  flashclient::ViewCallbacks events;
  std::uint32_t viewId = 0;
  events.onSurfaceSize = [&](int w, int h) {
    emit({{"event", "surface"}, {"view", viewId}, {"width", w}, {"height", h}});
  };
  events.onFrame = [&](const flashclient::FrameView& frame) {
    ++seen;
    emit({{"event", "frame"},
          {"view", viewId},
          {"paint", frame.paintNumber},
          {"dirty",
           {frame.painted.left, frame.painted.top, frame.painted.right, frame.painted.bottom}},
          {"width", frame.width},
          {"height", frame.height},
          {"skipped", frame.skipped},
          {"skipped_total", frame.skippedTotal}});
    skipped = frame.skippedTotal;
    if (!frame.pixels || (options.frames && written >= *options.frames)) return;
    Image image = FromPremultipliedBgra(frame.pixels, frame.width, frame.height, frame.stride,
                                        !options.transparent);
    ++written;
    if (options.writeFrames) {
      wchar_t name[32];
      swprintf(name, 32, L"frame_%04d.png", written);
      std::wstring why;
      if (!WritePng(Join(options.outDir, name), image, &why) && writeError.empty()) {
        writeError = Narrow(why);
      }
    }
    if (!options.sheet.empty()) thumbnails.push_back(Thumbnail(image, 200, 150));
  };
  events.onFsCommand = [&](std::wstring_view command, std::wstring_view args) {
    emit({{"event", "fscommand"},
          {"view", viewId},
          {"command", Narrow(std::wstring(command))},
          {"args", Narrow(std::wstring(args))}});
    // The stand-in control reports a movie it cannot load this way.
    if (command == L"error" && movieError.empty()) movieError = Narrow(std::wstring(args));
  };
  events.onFlashCall = [&](std::wstring_view request) {
    emit({{"event", "flashcall"}, {"view", viewId}, {"request", Narrow(std::wstring(request))}});
  };
  events.onCursor = [&](long cursor) {
    emit({{"event", "cursor"}, {"view", viewId}, {"cursor", cursor}});
  };
  events.onCreateFailed = [&] {
    createFailed = true;
    emit({{"event", "create_failed"}, {"view", viewId}});
  };
  events.onNotHandled = [&](std::uint32_t id) {
    emit({{"event", "not_handled"}, {"view", viewId}, {"id", id}});
  };
  events.onError = [&](flashclient::ServiceError code, std::wstring_view text) {
    emit({{"event", "error"},
          {"view", viewId},
          {"code", static_cast<int>(code)},
          {"message", Narrow(std::wstring(text))}});
  };

  auto view = service->OpenView(events, {}, &error);
  if (!view) {
    messages << "flashplay: the service refused a view: " << Narrow(error.message) << "\n";
    return kExitServiceFailed;
  }
  viewId = view->id();
  // A send that fails has lost the service: onLost reports it and the loop below ends the
  // session, so the send's own error adds nothing.
  const auto sent = [](const flashclient::Error&) {};
  sent(view->Create(options.width, options.height, options.transparent));
  if (!options.scale.empty()) sent(view->SetScale(options.scale));
  if (!options.align.empty()) sent(view->SetAlign(options.align));
  sent(view->SetMovie(movie));
  const auto movieSet = Clock::now();
  for (const auto& [name, value] : options.variables) sent(view->SetVariable(name, value));
  for (const auto& request : options.calls) sent(view->CallFunction(request));

  std::vector<Click> clicks = options.clicks;
  std::sort(clicks.begin(), clicks.end(),
            [](const Click& a, const Click& b) { return a.atMs < b.atMs; });
  std::size_t nextClick = 0;
  ProgressBar progress(!options.quiet);
  const double limitSeconds = options.seconds.value_or(0);
  // A movie that shows nothing for this long has failed.
  const auto firstFrameDeadline = movieSet + std::chrono::seconds(10);

  while (true) {
    service->Poll(Milliseconds(15));
    auto sinceMovie = std::chrono::duration<double>(Clock::now() - movieSet).count();
    while (nextClick < clicks.size() && sinceMovie * 1000 >= clicks[nextClick].atMs) {
      const Click& c = clicks[nextClick++];
      LPARAM at = MAKELPARAM(c.x, c.y);
      sent(view->WindowMessage(WM_MOUSEMOVE, 0, static_cast<std::int32_t>(at)));
      sent(view->WindowMessage(WM_LBUTTONDOWN, MK_LBUTTON, static_cast<std::int32_t>(at)));
      sent(view->WindowMessage(WM_LBUTTONUP, 0, static_cast<std::int32_t>(at)));
    }
    if (lost || createFailed || !movieError.empty()) break;
    if (options.frames) {
      progress.Show(static_cast<double>(written) / *options.frames,
                    std::to_string(written) + "/" + std::to_string(*options.frames) + " frames");
      if (written >= *options.frames && nextClick >= clicks.size()) break;
    } else {
      progress.Show(sinceMovie / limitSeconds, std::to_string(written) + " frames");
      if (sinceMovie >= limitSeconds && nextClick >= clicks.size()) break;
    }
    if (seen == 0 && Clock::now() > firstFrameDeadline) break;
  }
  progress.Finish();

  if (lost) {
    messages << "flashplay: the service was lost: " << lostWhy << "\n";
    return kExitServiceFailed;
  }
  if (createFailed) {
    messages << "flashplay: the control could not be created (is a Flash control registered?)\n";
    return kExitCreateFailed;
  }
  if (!movieError.empty()) {
    messages << "flashplay: the movie failed: " << movieError << "\n";
    return kExitMovieFailed;
  }
  if (seen == 0) {
    messages << "flashplay: the movie showed no frame\n";
    return kExitMovieFailed;
  }
  if (!writeError.empty()) {
    messages << "flashplay: " << writeError << "\n";
    return kExitFailure;
  }
  if (!options.sheet.empty() && !thumbnails.empty()) {
    std::vector<Image> picked;
    int want = std::min<int>(options.sheetFrames, static_cast<int>(thumbnails.size()));
    for (int i = 0; i < want; ++i) {
      picked.push_back(thumbnails[static_cast<std::size_t>(i) * thumbnails.size() / want]);
    }
    std::wstring why;
    if (!WritePng(options.sheet, ContactSheet(picked, options.sheetColumns), &why)) {
      messages << "flashplay: " << Narrow(why) << "\n";
      return kExitFailure;
    }
  }
  if (!options.quiet) {
    messages << "flashplay: " << written << " frames";
    if (options.writeFrames) messages << " in " << Narrow(options.outDir);
    if (skipped)
      messages << ", " << skipped << " skipped (published again before flashplay took them)";
    if (!options.sheet.empty()) messages << ", contact sheet " << Narrow(options.sheet);
    messages << "\n";
  }
  return kExitOk;
}

}  // namespace flashplay
