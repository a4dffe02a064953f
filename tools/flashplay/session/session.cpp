#include "session/session.h"

#include <windows.h>

#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "image/compare.h"
#include "image/image.h"
#include "lost_reason.h"
#include "protocol/ids.h"
#include "script_line/script_line.h"

namespace flashplay {
namespace {

using common::Status;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using flashclient::Milliseconds;
using flashclient::Value;

// --background FILE.png as the window's backdrop: opaque BGRA.
Status ReadBackground(const std::wstring& path, preview::Background* background) {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
  if (Status failed = ReadPngRgba(path, &width, &height, &rgba))
    return Status::Failure("cannot read the background " + Narrow(path) + ": " + failed.message);
  background->kind = preview::Background::Kind::kImage;
  background->width = width;
  background->height = height;
  background->bgra.resize(rgba.size());
  // Its own alpha is composed over black: the window shows no desktop through it.
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    const unsigned a = rgba[i + 3];
    background->bgra[i + 0] = static_cast<std::uint8_t>((rgba[i + 2] * a + 127) / 255);
    background->bgra[i + 1] = static_cast<std::uint8_t>((rgba[i + 1] * a + 127) / 255);
    background->bgra[i + 2] = static_cast<std::uint8_t>((rgba[i + 0] * a + 127) / 255);
    background->bgra[i + 3] = 255;
  }
  return {};
}

// How long a close waits for the service's confirmation.
constexpr Milliseconds kCloseTimeout{10000};

// An id no command has (reserved for this): its not-handled answer tells that every command
// sent before it has been handled. Only answers to Settle's own are taken out of the events.
constexpr std::uint32_t kSettleId = protocol::reserved::kSettle;

// JSON strings are UTF-8, the channel's UTF-16; JSON null is the null string.
std::vector<Value> ChannelValues(const std::vector<ScriptValue>& values) {
  std::vector<Value> out;
  out.reserve(values.size());
  for (const ScriptValue& v : values) {
    const auto signedWord = static_cast<std::int32_t>(v.word);
    switch (v.kind) {
      case ScriptValue::Kind::kInt: out.push_back(Value::Int(signedWord)); break;
      case ScriptValue::Kind::kUInt: out.push_back(Value::UInt(v.word)); break;
      case ScriptValue::Kind::kLong: out.push_back(Value::Long(signedWord)); break;
      case ScriptValue::Kind::kULong: out.push_back(Value::ULong(v.word)); break;
      case ScriptValue::Kind::kString: out.push_back(Value::String(Widen(v.text))); break;
      case ScriptValue::Kind::kNullString: out.push_back(Value::NullString()); break;
      case ScriptValue::Kind::kSize: out.push_back(Value::Size(v.cx, v.cy)); break;
    }
  }
  return out;
}
json StringJson(const Value& v) {
  if (v.kind == Value::Kind::kNullString) return nullptr;
  return Narrow(v.text);
}

// script_line.h spells these numbers without windows.h and the SDK; they must stay theirs.
constexpr bool NamesMessage(const char* name, std::uint32_t id) {
  for (const WindowMessageName& m : kWindowMessageNames)
    if (std::string_view(m.name) == name) return m.id == id;
  return false;
}
static_assert(std::size(kWindowMessageNames) == 11);
static_assert(
    NamesMessage("WM_MOUSEMOVE", WM_MOUSEMOVE) && NamesMessage("WM_LBUTTONDOWN", WM_LBUTTONDOWN) &&
    NamesMessage("WM_LBUTTONUP", WM_LBUTTONUP) && NamesMessage("WM_RBUTTONDOWN", WM_RBUTTONDOWN) &&
    NamesMessage("WM_RBUTTONUP", WM_RBUTTONUP) && NamesMessage("WM_MOUSEWHEEL", WM_MOUSEWHEEL) &&
    NamesMessage("WM_SETCURSOR", WM_SETCURSOR) && NamesMessage("WM_KEYDOWN", WM_KEYDOWN) &&
    NamesMessage("WM_KEYUP", WM_KEYUP) && NamesMessage("WM_CHAR", WM_CHAR) &&
    NamesMessage("WM_LBUTTONDBLCLK", WM_LBUTTONDBLCLK));

// The event kinds a wait can name.
const char* const kWaitKinds[] = {"frame",     "frame_ready",  "surface",       "fscommand",
                                  "flashcall", "cursor",       "create_failed", "not_handled",
                                  "error",     "service_lost", "view_opened",   "view_closed"};

}  // namespace

void EventWriter::Write(json line, std::optional<int> view) {
  line["t"] = std::chrono::duration_cast<Milliseconds>(Clock::now() - m_start).count();
  if (view) line["view"] = *view;
  if (!m_out) return;
  // Texts from the control, the service or a path may hold what is no UTF-8: such bytes are
  // written as U+FFFD rather than ending the session.
  const std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace);
  std::lock_guard<std::mutex> hold(m_lock);
  *m_out << text << "\n";
  m_out->flush();
}

double EventWriter::ElapsedSeconds() const {
  return std::chrono::duration<double>(Clock::now() - m_start).count();
}

struct Session::ViewState {
  std::unique_ptr<flashclient::View> view;
  // The last consistent pixels, premultiplied BGRA as the service shares them, for snapshots:
  // a snapshot converts once, when it is asked for.
  int width = 0, height = 0;
  std::vector<std::uint8_t> bgra;
  int settleAnswers = 0, settlesSent = 0;
  bool closing = false;          // close_view was carried out; view_closed follows the confirmation
  std::uint64_t createLine = 0;  // the script line of the view's last create
  bool transparent = false;      // as the last create or transparent command set it
  // The control reports a movie it cannot load as FSCommand("error", reason).
  int movieErrors = 0;
  std::string movieError;
  ViewListener listener;
  std::unique_ptr<preview::Window> window;  // shown live, when asked for
};

Session::Session(const Options& options, EventWriter& events, bool keepPixels)
    : m_options(options), m_events(events), m_keepPixels(keepPixels) {}

Session::~Session() { End(); }

void Session::End() {
  // Bounded: a service that no longer answers is not waited for.
  if (m_service && !m_lost && Closing())
    m_service->PollUntil([&] { return !Closing() || m_lost; }, kCloseTimeout);
  for (auto& [number, state] : m_views) {
    if (!state->window) continue;
    const preview::WindowFigures f = state->window->figures();
    state->window.reset();
    Emit({{"event", "window_end"},
          {"presented", f.presented},
          {"replaced", f.replaced},
          {"seconds", std::round(f.seconds * 1000) / 1000},
          {"first_presented", std::round(f.firstPresented * 1000) / 1000},
          {"last_presented", std::round(f.lastPresented * 1000) / 1000}},
         number);
  }
  m_views.clear();
  // The service ends once its connection is closed, destroying the views still open: one
  // that fails then (a control that runs out of memory as it ends, say) ends with another
  // exit code than 0, or not in time and is terminated (1), and the session says so.
  HANDLE process = nullptr;
  if (m_service && !m_lost &&
      !DuplicateHandle(GetCurrentProcess(), m_service->process(), GetCurrentProcess(), &process,
                       SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, 0))
    process = nullptr;
  m_service.reset();
  if (!process) return;
  DWORD code = 0;
  const bool failed = WaitForSingleObject(process, 0) == WAIT_OBJECT_0 &&
                      GetExitCodeProcess(process, &code) && code != 0;
  CloseHandle(process);
  if (!failed) return;
  m_lost = true;
  m_lostWhy = "the service failed as its connection closed: its process ended with exit code " +
              std::to_string(code) + (code == 1 ? " (or was terminated, not ending in time)" : "");
  Emit({{"event", "service_lost"},
        {"reason", "ended_failing"},
        {"message", m_lostWhy},
        {"exit_code", code}});
}

bool Session::Closing() const {
  for (const auto& [number, state] : m_views)
    if (state->closing) return true;
  return false;
}

std::optional<int> Session::LastOpen() const {
  for (auto it = m_views.rbegin(); it != m_views.rend(); ++it)
    if (!it->second->closing) return it->first;
  return std::nullopt;
}

bool Session::Start(std::string* error) {
  flashclient::ServiceCallbacks callbacks;
  callbacks.onLost = [this](const flashclient::ServiceLost& lost) {
    m_lost = true;
    // The SDK's message says whether the service chose to end; its words are the reason's.
    m_lostWhy = lost.message.empty() ? LostReason(lost.reason, ' ')
                                     : WithSystemMessage(Narrow(lost.message));
    json event{{"event", "service_lost"},
               {"reason", LostReason(lost.reason, '_')},
               {"message", m_lostWhy}};
    // A detail only: a killed process can report anything, 0 under Wine.
    if (lost.exitCode != STILL_ACTIVE) event["exit_code"] = lost.exitCode;
    Emit(std::move(event));
    for (auto& [number, state] : m_views)
      if (state->window) state->window->ShowLoss(m_lostWhy);
  };
  callbacks.onError = [this](flashclient::ServiceError code, std::wstring_view text) {
    Emit({{"event", "error"},
          {"code", static_cast<int>(code)},
          {"message", Narrow(std::wstring(text))}});
  };
  flashclient::ServiceOptions serviceOptions;
  serviceOptions.servicePath = m_options.servicePath;
  auto [service, failure] = flashclient::Service::Start(serviceOptions, callbacks);
  m_service = std::move(service);
  if (failure) {
    const std::string why = WithSystemMessage(Narrow(failure.message), failure.win32);
    if (error) *error = why;
    Emit({{"event", "service_failed"}, {"message", why}});
    return false;
  }
  return true;
}

void LineTally::Add(std::uint64_t line, std::string kind) {
  ++count;
  if (first.size() >= kNamed) return;
  first.push_back(line);
  kinds.push_back(std::move(kind));
}

void Session::Emit(json line, std::optional<int> view) {
  const std::string kind = line["event"].get<std::string>();
  const std::uint64_t number = line.value("line", std::uint64_t{0});
  if (kind == "script_error") m_tally.failed.Add(number);
  if (kind == "wait_timeout") m_tally.timedOut.Add(number);
  if (kind == "compare" && !line.value("ok", true)) m_tally.compareFailed.Add(number);
  // A failed create is the create line's, whichever line was read when the answer came.
  if (kind == "create_failed") {
    const auto it = view ? m_views.find(*view) : m_views.end();
    m_tally.serviceFailures.Add(
        it != m_views.end() && it->second->createLine ? it->second->createLine : m_line, kind);
  }
  if (kind == "error") m_tally.serviceFailures.Add(m_line, kind);
  m_events.Write(std::move(line), view);
  if (view) ++m_counts[*view][kind];
  ++m_anyCounts[kind];
}

void Session::EmitOfLine(json event, std::optional<int> view) {
  if (m_line) event["line"] = m_line;
  Emit(std::move(event), view);
}

void Session::Poll(Milliseconds timeout) {
  if (m_service) m_service->Poll(timeout);
  PumpWindows();
}

bool Session::HasWindow() const {
  for (const auto& [number, state] : m_views)
    if (state->window && !state->window->closed()) return true;
  return false;
}

void Session::WaitForWindowsClosed(const std::function<bool()>& stop) {
  for (const auto& [number, state] : m_views) {
    if (!state->window) continue;
    while (WaitForSingleObject(state->window->closedEvent(), 100) == WAIT_TIMEOUT)
      if (stop()) return;
  }
}

void Session::PumpWindows() {
  for (auto& [number, state] : m_views) {
    if (!state->window) continue;
    std::vector<preview::Input> inputs = state->window->TakeInput();
    // Of a burst of sizes only the last is asked for: the ones before it are gone already.
    std::size_t lastResize = inputs.size();
    for (std::size_t i = 0; i < inputs.size(); ++i)
      if (inputs[i].kind == preview::Input::Kind::kResize) lastResize = i;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      const preview::Input& in = inputs[i];
      switch (in.kind) {
        case preview::Input::Kind::kMessage:
          // A send fails only when the service is gone, which the loss reports.
          if (!m_lost && !state->closing)
            (void)state->view->WindowMessage(in.message, in.wParam, in.lParam);
          break;
        case preview::Input::Kind::kResize:
          if (i != lastResize || m_lost || state->closing) break;
          Emit({{"event", "window_resize"}, {"width", in.width}, {"height", in.height}}, number);
          (void)state->view->Resize(in.width, in.height);
          break;
        case preview::Input::Kind::kSnapshot:
          if (in.failed)
            Emit({{"event", "window_snapshot"}, {"ok", false}, {"message", in.text}}, number);
          else
            Emit({{"event", "window_snapshot"}, {"ok", true}, {"file", in.text}}, number);
          break;
        case preview::Input::Kind::kClosed:
          m_windowClosed = true;
          Emit({{"event", "window_closed"}}, number);
          break;
      }
    }
  }
}

bool Session::PollUntil(const std::function<bool()>& done, Milliseconds timeout) {
  if (!HasWindow()) return m_service->PollUntil(done, timeout);
  const auto until = Clock::now() + timeout;
  for (;;) {
    PumpWindows();
    if (done()) return true;
    const auto left = std::chrono::duration_cast<Milliseconds>(until - Clock::now());
    if (left <= Milliseconds(0)) return done();
    if (m_service->PollUntil(done, std::min(left, Milliseconds(10)))) return true;
  }
}

void Session::Listen(int view, ViewListener listener) {
  m_views.at(view)->listener = std::move(listener);
}

Status Session::ViewNumber(const json& line, int* number) {
  if (!line.contains("view") && !m_current) return Status::Failure("no open view");
  long long view = 0;
  if (Status failed = Integer(line, "view", &view, m_current.value_or(0), 0, kInt32Max))
    return failed;
  auto it = m_views.find(static_cast<int>(view));
  if (it == m_views.end()) return Status::Failure("no open view " + std::to_string(view));
  if (it->second->closing)
    return Status::Failure("no open view " + std::to_string(view) + ": it is being closed");
  *number = static_cast<int>(view);
  return {};
}

Status Session::WaitedView(const json& line, int* number) {
  long long view = 0;
  if (Status failed = Integer(line, "view", &view, {}, 0, kInt32Max)) return failed;
  if (!m_counts.count(static_cast<int>(view)))
    return Status::Failure("no view " + std::to_string(view) + " was opened in this session");
  *number = static_cast<int>(view);
  return {};
}

// Numbered after the open views only, so that the number does not depend on whether the
// service has confirmed a close yet (OpenView waits for that).
int Session::NextNumber() const {
  const std::optional<int> last = LastOpen();
  return last ? *last + 1 : 1;
}

Status Session::OpenView(int number, bool window) {
  if (auto it = m_views.find(number); it != m_views.end() && it->second->closing) {
    // The number of a view being closed: its close is confirmed first, so that no event
    // of the old view is taken for one of the new.
    m_service->PollUntil([&] { return !m_views.count(number) || m_lost; }, kCloseTimeout);
    if (m_lost) return LostFailure();
    if (m_views.count(number))
      return Status::Failure("view " + std::to_string(number) + " is still being closed");
  }
  if (m_views.count(number)) return Status::Failure("view " + std::to_string(number) + " is open");
  auto owned = std::make_unique<ViewState>();
  ViewState& state = *owned;
  m_views[number] = std::move(owned);
  flashclient::ViewCallbacks on;
  on.onSurfaceSize = [this, number](int w, int h) {
    Emit({{"event", "surface"}, {"width", w}, {"height", h}}, number);
  };
  on.onFrame = [this, number, &state](const flashclient::FrameView& frame) {
    const auto& p = frame.painted;
    Emit({{"event", "frame"},
          {"bitmap", frame.bitmapId},
          {"paint", frame.paintNumber},
          {"rect", {p.left, p.top, p.right, p.bottom}},
          {"width", frame.width},
          {"height", frame.height},
          {"skipped", frame.skipped},
          {"skipped_total", frame.skippedTotal}},
         number);
    if (frame.pixels && m_keepPixels) {
      state.width = frame.width;
      state.height = frame.height;
      state.bgra.resize(static_cast<std::size_t>(frame.width) * frame.height * 4);
      for (int y = 0; y < frame.height; ++y) {
        std::memcpy(state.bgra.data() + static_cast<std::size_t>(y) * frame.width * 4,
                    frame.pixels + y * frame.stride, static_cast<std::size_t>(frame.width) * 4);
      }
    }
    if (frame.pixels && state.window) {
      const auto& d = frame.dirty;
      state.window->Present(frame.pixels, frame.width, frame.height, frame.stride,
                            {d.left, d.top, d.right, d.bottom},
                            std::max(frame.paintNumber, frame.frameNumber), !state.transparent,
                            frame.skippedTotal);
    }
    if (state.listener.onFrame) state.listener.onFrame(frame);
  };
  on.onFrameReady = [this, number](int w, int h) {
    Emit({{"event", "frame_ready"}, {"width", w}, {"height", h}}, number);
  };
  on.onNotification = [this, number](std::uint32_t id, std::span<const Value> values) {
    NotificationOf(number, id, values);
  };
  on.onCreateFailed = [this, number, &state] {
    Emit({{"event", "create_failed"}}, number);
    if (state.listener.onCreateFailed) state.listener.onCreateFailed();
  };
  on.onNotHandled = [this, number, &state](std::uint32_t id) {
    if (id == kSettleId && state.settleAnswers < state.settlesSent) {
      ++state.settleAnswers;
      return;
    }
    Emit({{"event", "not_handled"}, {"id", id}}, number);
  };
  on.onError = [this, number](flashclient::ServiceError code, std::wstring_view text) {
    Emit({{"event", "error"},
          {"code", static_cast<int>(code)},
          {"message", Narrow(std::wstring(text))}},
         number);
  };
  // Only for a close this session asked for; a refused open is OpenView's to report.
  on.onClosed = [this, number, &state] {
    if (!state.closing) return;
    Emit({{"event", "view_closed"}}, number);
    m_views.erase(number);  // the SDK lets a callback destroy its own view
  };
  if (window) {
    preview::WindowOptions shown;
    shown.title = m_options.movie.empty() ? L"view " + std::to_wstring(number) : m_options.movie;
    shown.layered = m_options.overlay;
    if (m_options.backgroundColour) {
      shown.background.kind = preview::Background::Kind::kColour;
      shown.background.colour = *m_options.backgroundColour;
    } else if (!m_options.backgroundImage.empty()) {
      if (Status failed = ReadBackground(m_options.backgroundImage, &shown.background)) {
        m_views.erase(number);
        return failed;
      }
    }
    shown.writeSnapshot = [](const std::wstring& path, const preview::Pixels& p) {
      return WritePng(path, FromPremultipliedBgra(p.bgra.data(), p.width, p.height,
                                                  static_cast<std::size_t>(p.width) * 4, false));
    };
    std::string why;
    // Opened before the view, so that no repaint comes before the window can show it.
    state.window = preview::Window::Open(std::move(shown), m_options.width, m_options.height, &why);
    if (!state.window) {
      m_views.erase(number);
      return Status::Failure(why);
    }
  }
  // Every repaint waits for the tool in a ring (a capture by repaint, a script): a busy
  // machine must not decide which repaints a capture holds. A capture at a fixed rate
  // samples the newest picture, so the triple buffer serves it.
  flashclient::OpenOptions open;
  open.keepEveryRepaint = !m_options.fps;
  auto [view, refused] = m_service->OpenView(std::move(on), open);
  state.view = std::move(view);
  if (refused) {
    m_views.erase(number);
    return Status::Failure("the service refused the view: " +
                           WithSystemMessage(Narrow(refused.message), refused.win32));
  }
  m_current = number;
  m_openedAny = true;
  m_counts[number];  // known from now on, for the waits
  Emit({{"event", "view_opened"}}, number);
  return {};
}

// view_closed comes with the service's confirmation, after every event it sent for the view
// before, which are written under its number meanwhile. The next line waits for it, as the
// lines before a close always saw it done; a service that does not confirm in time leaves
// the view closing, and its view_closed comes when the confirmation does.
Status Session::CloseView(int number) {
  ViewState& state = *m_views.at(number);
  state.closing = true;
  state.view->Close();
  m_current = LastOpen();
  m_service->PollUntil([&] { return !m_views.count(number) || m_lost; }, kCloseTimeout);
  if (m_lost || !m_views.count(number)) return {};
  m_failed = true;
  return Status::Failure("the service did not confirm the close of view " + std::to_string(number) +
                         " within " + std::to_string(kCloseTimeout.count() / 1000) + " s");
}

// Script events and the cursor, with their values after the id as the channel carried
// them: a null string stays null.
void Session::NotificationOf(int number, std::uint32_t id, std::span<const Value> v) {
  auto text = [&](std::size_t i) { return i < v.size() ? StringJson(v[i]) : json(nullptr); };
  switch (id) {
    case flashclient::notification::kFsCommand: {
      Emit({{"event", "fscommand"}, {"command", text(0)}, {"args", text(1)}}, number);
      auto it = m_views.find(number);
      if (it != m_views.end() && !v.empty() && v[0].text == L"error") {
        ++it->second->movieErrors;
        it->second->movieError = v.size() > 1 ? Narrow(v[1].text) : std::string();
      }
      if (it != m_views.end() && it->second->listener.onFsCommand) {
        auto plain = [&](std::size_t i) {
          return i < v.size() ? Narrow(v[i].text) : std::string();
        };
        it->second->listener.onFsCommand(plain(0), plain(1));
      }
      break;
    }
    case flashclient::notification::kFlashCall:
      Emit({{"event", "flashcall"}, {"request", text(0)}}, number);
      break;
    case flashclient::notification::kCursor: {
      const auto cursor = v.empty() ? 0 : static_cast<std::int32_t>(v[0].word);
      Emit({{"event", "cursor"}, {"cursor", cursor}}, number);
      auto it = m_views.find(number);
      if (it != m_views.end() && it->second->window) it->second->window->SetCursor(cursor);
      break;
    }
    default: break;  // frame-ready has its own callback
  }
}

bool Session::Settle(int view, Milliseconds timeout) {
  ViewState& state = *m_views.at(view);
  if (state.view->SendRaw(kSettleId, {})) {
    // A send fails when the service is gone: the loss it found is dispatched now, so that
    // the caller reads it as the loss, with its reason, and not as an answer that never came.
    m_service->Poll(Milliseconds(0));
    return false;
  }
  const int wanted = ++state.settlesSent;
  return m_service->PollUntil([&] { return state.settleAnswers >= wanted || m_lost; }, timeout) &&
         !m_lost;
}

bool Session::SettleAll(Milliseconds timeout) {
  if (m_lost) return false;
  // The service carries out the connection's frames in order, on one thread: the answer on
  // any one view comes after everything sent before it, to every view, closes included.
  if (const std::optional<int> open = LastOpen()) return Settle(*open, timeout);
  // No open view to ask: the closes still under way are the last commands.
  return m_service->PollUntil([&] { return !Closing() || m_lost; }, timeout) && !m_lost;
}

// A barrier: once "synced" is written, every command before it has been carried out and the
// events it caused (its repaints among them) have been written, and a snapshot shows them.
Status Session::Sync(const json& line) {
  long long timeout = 0;
  if (Status failed = Integer(line, "timeout", &timeout, 5000, 0, kInt32Max)) return failed;
  json answer{{"event", "synced"}};
  if (line.contains("tag")) answer["tag"] = line["tag"];
  const bool settled = SettleAll(Milliseconds(timeout));
  if (m_lost) return {};  // service_lost says it
  if (!settled) {
    m_failed = true;
    answer["event"] = "wait_timeout";
    answer["for"] = "sync";
  }
  EmitOfLine(std::move(answer));
  return {};
}

Status Session::Wait(const json& line) {
  if (line.contains("ms")) {
    long long ms = 0;
    if (Status failed = Integer(line, "ms", &ms, {}, 0, kInt32Max)) return failed;
    auto until = Clock::now() + Milliseconds(ms);
    while (Clock::now() < until && !m_lost) {
      auto left = std::chrono::duration_cast<Milliseconds>(until - Clock::now());
      Poll(std::max(Milliseconds(1), std::min(left, Milliseconds(HasWindow() ? 10 : 50))));
    }
    return {};
  }
  std::string kind;
  if (Status failed = Text(line, "for", "an event kind", &kind)) return failed;
  bool known = false;
  for (const char* k : kWaitKinds) known |= kind == k;
  if (kind == "frame_painted")
    return Status::Failure("cannot wait for \"frame_painted\": a repaint is \"frame\"");
  if (!known) return Status::Failure("cannot wait for \"" + kind + "\"");
  long long timeout = 0;
  if (Status failed = Integer(line, "timeout", &timeout, 5000, 0, kInt32Max)) return failed;
  std::optional<int> view;
  if (line.contains("view")) {
    if (Status failed = WaitedView(line, &view.emplace())) return failed;
  }
  auto seen = [&] { return view ? m_counts[*view][kind] : m_anyCounts[kind]; };
  // Events that came after the last command or the last wait count: an answer that
  // arrives before the wait is read must not be missed, and after a wait only what follows
  // it counts (a frame after a new surface is one of the new size).
  const int mark = m_marks[{view.value_or(kAnyView), kind}];
  bool done = PollUntil([&] { return seen() > mark || m_lost; }, Milliseconds(timeout));
  if (!done || seen() <= mark) {
    m_failed = true;
    EmitOfLine({{"event", "wait_timeout"}, {"for", kind}}, view);
  }
  MarkAll();
  return {};
}

// Every event seen so far comes before what the next wait waits for.
void Session::MarkAll() {
  for (auto& [number, counts] : m_counts)
    for (auto& [kind, count] : counts) m_marks[{number, kind}] = count;
  for (auto& [kind, count] : m_anyCounts) m_marks[{kAnyView, kind}] = count;
}

namespace {

// The view's consistent pixels as straight RGBA, as a snapshot writes them and a compare
// checks them.
Image PictureOf(int width, int height, const std::vector<std::uint8_t>& bgra, bool opaque) {
  return FromPremultipliedBgra(bgra.data(), width, height, static_cast<std::size_t>(width) * 4,
                               opaque);
}

// The limit a compare line sets with max_pixels and max_share, checked.
Status LimitOf(const json& line, DifferenceLimit* limit) {
  DifferenceLimit read;
  if (line.contains("max_pixels")) {
    long long pixels = 0;
    if (Status failed =
            Integer(line, "max_pixels", &pixels, {}, 0, std::numeric_limits<long long>::max()))
      return failed;
    read.pixels = static_cast<std::uint64_t>(pixels);
  }
  if (line.contains("max_share")) {
    const json& share = line["max_share"];
    if (!share.is_number()) return Status::Failure("\"max_share\" must be a number from 0 to 1");
    read.share = share.get<double>();
  }
  if (Status bad = read.Check()) return bad;
  *limit = read;
  return {};
}

// The files of a failed check, named in *written. None of them is left half written, nor a
// folder made for them, when they cannot all be.
Status WriteCheckFiles(const Image& picture, const GoldenCheck& check, const std::wstring& prefix,
                       const std::wstring& goldenPath, json* written) {
  FailedCheckFiles files;
  std::vector<std::wstring> paths;
  std::vector<std::wstring> folders;
  // The prefix's folder is made as an output folder is: a rig names where its failures go.
  const std::size_t slash = prefix.find_last_of(L"\\/");
  Status failed = files.Encode(picture, check);
  if (!failed && slash != std::wstring::npos && slash > 0)
    failed = MakeFolders(prefix.substr(0, slash), &folders);
  if (!failed) failed = files.Write(prefix, goldenPath, written, &paths);
  if (failed) {
    for (const std::wstring& path : paths) DeleteFileW(path.c_str());
    RemoveFolders(&folders);
  }
  return failed;
}

}  // namespace

Status Session::Snapshot(const json& line) {
  int number = 0;
  if (Status failed = ViewNumber(line, &number)) return failed;
  LineFields fields(line);
  const std::string file = fields.Text("file", "a path");
  const std::string format = line.contains("format") ? fields.Text("format", "a format") : "png";
  if (const Status& failed = fields.status()) return failed;
  if (format != "png" && format != "rgba" && format != "bgra")
    return Status::Failure("\"format\" must be \"png\", \"rgba\" or \"bgra\", not \"" + format +
                           "\"");
  const ViewState& state = *m_views.at(number);
  if (state.width == 0) return Status::Failure("no frame to write yet");
  long long opaque = 0;
  if (Status failed = Integer(line, "opaque", &opaque, 0)) return failed;
  const std::wstring path = Widen(file);
  if (format == "png") {
    if (Status failed =
            WritePng(path, PictureOf(state.width, state.height, state.bgra, opaque != 0)))
      return failed;
  } else {
    // Raw straight-alpha pixels, rows top-down, no header: what a program reads into memory.
    std::vector<std::uint8_t> pixels(state.bgra.size());
    PremultipliedBgraToStraightBgra(state.bgra.data(), state.width, state.height,
                                    static_cast<std::size_t>(state.width) * 4, opaque != 0,
                                    pixels.data());
    if (format == "rgba") RgbaToBgra(pixels.data(), pixels.data(), pixels.size() / 4);
    if (Status failed = WriteFileBytes(path, pixels)) return failed;
  }
  EmitOfLine({{"event", "snapshot"},
              {"file", file},
              {"format", format},
              {"width", state.width},
              {"height", state.height}},
             number);
  return {};
}

// The view's picture against a golden PNG, by the comparison --compare makes of each frame.
Status Session::Compare(const json& line) {
  int number = 0;
  if (Status failed = ViewNumber(line, &number)) return failed;
  LineFields fields(line);
  const std::string golden = fields.Text("golden", "a path");
  const int tolerance = static_cast<int>(fields.Integer("tolerance", 0, 0, 255));
  if (const Status& failed = fields.status()) return failed;
  DifferenceLimit limit;
  if (Status failed = LimitOf(line, &limit)) return failed;
  std::string prefix;
  if (line.contains("out")) {
    if (Status failed = Text(line, "out", "a path without .png", &prefix)) return failed;
  } else {
    prefix = golden;
    if (prefix.size() >= 4 && _stricmp(prefix.c_str() + prefix.size() - 4, ".png") == 0)
      prefix.resize(prefix.size() - 4);
  }
  const ViewState& state = *m_views.at(number);
  if (state.width == 0) return Status::Failure("no frame to compare yet");
  const std::wstring goldenPath = Widen(golden);
  const Image picture = PictureOf(state.width, state.height, state.bgra, /*opaque=*/false);
  const GoldenCheck check = CheckAgainstGolden(picture, goldenPath, tolerance, limit);
  if (check.state == GoldenState::kMissing || check.state == GoldenState::kUnreadable)
    return Status::Failure("cannot compare with " + golden + ": " + check.message);
  const bool sized = check.state == GoldenState::kOk;
  json event{{"event", "compare"},
             {"golden", golden},
             {"ok", check.ok},
             {"width", picture.width},
             {"height", picture.height},
             {"pixels", check.pixels},
             // Of pictures of different sizes no pixel matches.
             {"differing", sized ? check.differing : check.pixels},
             {"limit", check.allowed},
             {"max_channel_difference", sized ? check.maxChannelDifference : 255}};
  if (!sized) event["message"] = check.message;
  if (!check.ok) {
    m_failed = true;
    json written = json::object();
    if (Status failed = WriteCheckFiles(picture, check, Widen(prefix), goldenPath, &written))
      return Status::Failure("the check failed, and its files could not be written: " +
                             failed.message);
    event["written"] = std::move(written);
  }
  EmitOfLine(std::move(event), number);
  return {};
}

Status Session::LostFailure() const {
  return Status::Failure("the service was lost, no command can be carried out: " + m_lostWhy);
}

void Session::BeginLine(std::uint64_t number) {
  m_line = number;
  ++m_tally.lines;
}

Status Session::Execute(const json& line) {
  if (!line.is_object()) return Status::Failure("a line is one JSON object");
  std::string cmd;
  if (Status failed = Text(line, "cmd", "a string", &cmd)) return failed;
  if (Status failed = CheckFields(cmd, line)) return failed;
  if (m_lost && cmd != "quit" && cmd != "wait") return LostFailure();

  if (cmd == "open_view") {
    long long view = 0;
    if (Status failed = Integer(line, "view", &view, NextNumber(), 0, kInt32Max)) return failed;
    LineFields fields(line);
    const bool window = fields.Switch("window", false);
    if (const Status& failed = fields.status()) return failed;
    return OpenView(static_cast<int>(view), window);
  }
  if (cmd == "quit") {
    m_quit = true;
    return {};
  }
  if (cmd == "wait") return Wait(line);
  // Moves no mark: a wait after it still sees the events the barrier let in.
  if (cmd == "sync") return Sync(line);
  MarkAll();
  // Every other command concerns a view. The first one of a session opens view 1 when none
  // is open; later ones, once views were opened, name one that is open (a view opened only to
  // carry out a command for a view that was closed would hide the script's mistake), and
  // close_view never opens the view it would close.
  if (!LastOpen() && !line.contains("view")) {
    if (cmd == "close_view") return Status::Failure("no open view to close");
    if (m_openedAny)
      return Status::Failure(
          "no open view (only the first command of a script opens one by itself)");
    if (Status failed = OpenView(NextNumber())) return failed;
  }
  if (cmd == "snapshot") return Snapshot(line);
  if (cmd == "compare") return Compare(line);
  // The rest name their view first, so that a line for no open view says so.
  if (cmd != "close_view" && cmd != "resize" && !IsMessageCommand(cmd))
    return Status::Failure("unknown command \"" + cmd + "\"");
  int view = 0;
  if (Status failed = ViewNumber(line, &view)) return failed;
  if (cmd == "close_view") return CloseView(view);
  if (cmd == "resize") return Resize(view, line);
  return Send(view, cmd, line);
}

Status Session::Create(int view, int width, int height, bool transparent) {
  if (Status failed =
          Command(view, [&](flashclient::View& v) { return v.Create(width, height, transparent); }))
    return failed;
  ViewState& state = *m_views.at(view);
  state.createLine = m_line;
  state.transparent = transparent;
  return {};
}

Status Session::Command(int view,
                        const std::function<flashclient::Error(flashclient::View&)>& send) {
  if (m_lost) return LostFailure();
  const auto it = m_views.find(view);
  if (it == m_views.end() || it->second->closing)
    return Status::Failure("no open view " + std::to_string(view));
  if (flashclient::Error error = send(*it->second->view))
    return Status::Failure("send failed: " + WithSystemMessage(Narrow(error.message), error.win32));
  return {};
}

Status Session::Send(int view, const std::string& cmd, const json& line) {
  ScriptMessage message;
  if (Status failed = MessageOf(cmd, line, &message)) return failed;
  const bool movie = m_refuseFailedMovies && (cmd == "movie" || cmd == "load_movie");
  if (movie) {
    const json& url = line["url"];
    if (url.is_string()) {
      if (Status refused = CheckMovieFile(url.get<std::string>())) return refused;
    }
  }
  ViewState& state = *m_views.at(view);
  const int errorsBefore = state.movieErrors;
  if (flashclient::Error error = state.view->SendRaw(message.id, ChannelValues(message.values)))
    return Status::Failure("send failed: " + WithSystemMessage(Narrow(error.message), error.win32));
  // The window shows an opaque view's pixels as opaque, whatever their alpha bytes hold.
  LineFields fields(line);
  if (cmd == "create") {
    state.createLine = m_line;
    state.transparent = fields.Switch("transparent", false);
  }
  if (cmd == "transparent") state.transparent = fields.Switch("on", false);
  return movie ? MovieRefusal(view, errorsBefore) : Status{};
}

// The control loads a movie inside the command, and reports a failure before it answers the
// next one: once Settle's answer came, a refusal has been seen.
Status Session::MovieRefusal(int view, int errorsBefore) {
  constexpr Milliseconds kAnswerTimeout{10000};
  const bool settled = Settle(view, kAnswerTimeout);
  if (m_lost) return {};  // service_lost says it
  const auto it = m_views.find(view);
  if (it != m_views.end() && it->second->movieErrors > errorsBefore)
    return Status::Failure("the movie failed: " + it->second->movieError);
  if (!settled)
    return Status::Failure("the service did not answer the movie's command within " +
                           std::to_string(kAnswerTimeout.count() / 1000) + " s");
  return {};
}

Status Session::Resize(int view, const json& line) {
  // The height is read first, as a create reads it: a line with neither names the height.
  LineFields fields(line);
  const auto height = static_cast<int>(fields.Integer("height", {}, 0, kInt32Max));
  const auto width = static_cast<int>(fields.Integer("width", {}, 0, kInt32Max));
  if (const Status& failed = fields.status()) return failed;
  if (flashclient::Error error = m_views.at(view)->view->Resize(width, height))
    return Status::Failure("resize failed: " +
                           WithSystemMessage(Narrow(error.message), error.win32));
  return {};
}

}  // namespace flashplay
