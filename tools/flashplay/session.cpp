#include "session.h"

#include <windows.h>

#include <cstring>
#include <iterator>
#include <limits>
#include <string_view>
#include <vector>

#include "compare.h"
#include "files.h"
#include "image.h"
#include "lost_reason.h"
#include "script_line.h"

namespace flashplay {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using flashclient::Milliseconds;
using flashclient::Value;

// How long a close waits for the service's confirmation.
constexpr Milliseconds kCloseTimeout{10000};

// An id the host does not know: its not-handled answer tells that every command sent before
// it has been handled. Only answers to Settle's own are taken out of the events.
constexpr std::uint32_t kSettleId = 0x1FFFF;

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
  ViewListener listener;
};

Session::Session(const Options& options, EventWriter& events, bool keepPixels)
    : m_options(options), m_events(events), m_keepPixels(keepPixels) {}

Session::~Session() { End(); }

void Session::End() {
  // Bounded: a service that no longer answers is not waited for.
  if (m_service && !m_lost && Closing())
    m_service->PollUntil([&] { return !Closing() || m_lost; }, kCloseTimeout);
  m_views.clear();
  m_service.reset();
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
  };
  callbacks.onError = [this](flashclient::ServiceError code, std::wstring_view text) {
    Emit({{"event", "error"},
          {"code", static_cast<int>(code)},
          {"message", Narrow(std::wstring(text))}});
  };
  flashclient::ServiceOptions serviceOptions;
  serviceOptions.servicePath = m_options.servicePath;
  flashclient::Error failure;
  m_service = flashclient::Service::Start(serviceOptions, callbacks, &failure);
  if (!m_service) {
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
}

void Session::Listen(int view, ViewListener listener) {
  m_views.at(view)->listener = std::move(listener);
}

int Session::ViewNumber(const json& line) {
  if (!line.contains("view") && !m_current) throw ScriptError("no open view");
  int number = static_cast<int>(Integer(line, "view", m_current.value_or(0), 0, kInt32Max));
  auto it = m_views.find(number);
  if (it == m_views.end()) throw ScriptError("no open view " + std::to_string(number));
  if (it->second->closing)
    throw ScriptError("no open view " + std::to_string(number) + ": it is being closed");
  return number;
}

int Session::WaitedView(const json& line) {
  int number = static_cast<int>(Integer(line, "view", {}, 0, kInt32Max));
  if (!m_counts.count(number))
    throw ScriptError("no view " + std::to_string(number) + " was opened in this session");
  return number;
}

// Numbered after the open views only, so that the number does not depend on whether the
// service has confirmed a close yet (OpenView waits for that).
int Session::NextNumber() const {
  const std::optional<int> last = LastOpen();
  return last ? *last + 1 : 1;
}

void Session::OpenView(int number) {
  if (auto it = m_views.find(number); it != m_views.end() && it->second->closing) {
    // The number of a view being closed: its close is confirmed first, so that no event
    // of the old view is taken for one of the new.
    m_service->PollUntil([&] { return !m_views.count(number) || m_lost; }, kCloseTimeout);
    if (m_lost)
      throw ScriptError("the service was lost, no command can be carried out: " + m_lostWhy);
    if (m_views.count(number))
      throw ScriptError("view " + std::to_string(number) + " is still being closed");
  }
  if (m_views.count(number)) throw ScriptError("view " + std::to_string(number) + " is open");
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
  flashclient::Error error;
  state.view = m_service->OpenView(std::move(on), {}, &error);
  if (!state.view) {
    m_views.erase(number);
    throw ScriptError("the service refused the view: " +
                      WithSystemMessage(Narrow(error.message), error.win32));
  }
  m_current = number;
  m_openedAny = true;
  m_counts[number];  // known from now on, for the waits
  Emit({{"event", "view_opened"}}, number);
}

// view_closed comes with the service's confirmation, after every event it sent for the view
// before, which are written under its number meanwhile. The next line waits for it, as the
// lines before a close always saw it done; a service that does not confirm in time leaves
// the view closing, and its view_closed comes when the confirmation does.
void Session::CloseView(int number) {
  ViewState& state = *m_views.at(number);
  state.closing = true;
  state.view->Close();
  m_current = LastOpen();
  m_service->PollUntil([&] { return !m_views.count(number) || m_lost; }, kCloseTimeout);
  if (m_lost || !m_views.count(number)) return;
  m_failed = true;
  throw ScriptError("the service did not confirm the close of view " + std::to_string(number) +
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
    case flashclient::notification::kCursor:
      Emit({{"event", "cursor"}, {"cursor", v.empty() ? 0 : static_cast<std::int32_t>(v[0].word)}},
           number);
      break;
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
void Session::Sync(const json& line) {
  const auto timeout = Milliseconds(Integer(line, "timeout", 5000, 0, kInt32Max));
  json answer{{"event", "synced"}};
  if (line.contains("tag")) answer["tag"] = line["tag"];
  const bool settled = SettleAll(timeout);
  if (m_lost) return;  // service_lost says it
  if (!settled) {
    m_failed = true;
    answer["event"] = "wait_timeout";
    answer["for"] = "sync";
  }
  EmitOfLine(std::move(answer));
}

void Session::Wait(const json& line) {
  if (line.contains("ms")) {
    auto until = Clock::now() + Milliseconds(Integer(line, "ms", {}, 0, kInt32Max));
    while (Clock::now() < until && !m_lost) {
      auto left = std::chrono::duration_cast<Milliseconds>(until - Clock::now());
      m_service->Poll(std::max(Milliseconds(1), std::min(left, Milliseconds(50))));
    }
    return;
  }
  const json& kindJson = Field(line, "for");
  if (!kindJson.is_string()) throw ScriptError("\"for\" must be an event kind");
  const std::string kind = kindJson.get<std::string>();
  bool known = false;
  for (const char* k : kWaitKinds) known |= kind == k;
  if (kind == "frame_painted")
    throw ScriptError("cannot wait for \"frame_painted\": a repaint is \"frame\"");
  if (!known) throw ScriptError("cannot wait for \"" + kind + "\"");
  auto timeout = Milliseconds(Integer(line, "timeout", 5000, 0, kInt32Max));
  std::optional<int> view;
  if (line.contains("view")) view = WaitedView(line);
  auto seen = [&] { return view ? m_counts[*view][kind] : m_anyCounts[kind]; };
  // Events that came after the last command or the last wait count: an answer that
  // arrives before the wait is read must not be missed, and after a wait only what follows
  // it counts (a frame after a new surface is one of the new size).
  const int mark = m_marks[{view.value_or(kAnyView), kind}];
  bool done = m_service->PollUntil([&] { return seen() > mark || m_lost; }, timeout);
  if (!done || seen() <= mark) {
    m_failed = true;
    EmitOfLine({{"event", "wait_timeout"}, {"for", kindJson}}, view);
  }
  MarkAll();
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

std::string StringField(const json& line, const char* field, const char* what) {
  const json& value = Field(line, field);
  if (!value.is_string()) throw ScriptError(std::string("\"") + field + "\" must be " + what);
  return value.get<std::string>();
}

}  // namespace

void Session::Snapshot(const json& line) {
  int number = ViewNumber(line);
  const std::string file = StringField(line, "file", "a path");
  const std::string format =
      line.contains("format") ? StringField(line, "format", "a format") : "png";
  if (format != "png" && format != "rgba" && format != "bgra")
    throw ScriptError("\"format\" must be \"png\", \"rgba\" or \"bgra\", not \"" + format + "\"");
  const ViewState& state = *m_views.at(number);
  if (state.width == 0) throw ScriptError("no frame to write yet");
  const bool opaque = Integer(line, "opaque", 0) != 0;
  const std::wstring path = Widen(file);
  if (format == "png") {
    if (const common::Status failed =
            WritePng(path, PictureOf(state.width, state.height, state.bgra, opaque)))
      throw ScriptError(failed.message);
  } else {
    // Raw straight-alpha pixels, rows top-down, no header: what a program reads into memory.
    std::vector<std::uint8_t> pixels(state.bgra.size());
    PremultipliedBgraToStraightBgra(state.bgra.data(), state.width, state.height,
                                    static_cast<std::size_t>(state.width) * 4, opaque,
                                    pixels.data());
    if (format == "rgba") RgbaToBgra(pixels.data(), pixels.data(), pixels.size() / 4);
    if (const common::Status failed = WriteFileBytes(path, pixels))
      throw ScriptError(failed.message);
  }
  EmitOfLine({{"event", "snapshot"},
              {"file", file},
              {"format", format},
              {"width", state.width},
              {"height", state.height}},
             number);
}

// The view's picture against a golden PNG, by the comparison --compare makes of each frame.
void Session::Compare(const json& line) {
  const int number = ViewNumber(line);
  const std::string golden = StringField(line, "golden", "a path");
  const int tolerance = static_cast<int>(Integer(line, "tolerance", 0, 0, 255));
  DifferenceLimit limit;
  if (line.contains("max_pixels"))
    limit.pixels = static_cast<std::uint64_t>(
        Integer(line, "max_pixels", {}, 0, std::numeric_limits<long long>::max()));
  if (line.contains("max_share")) {
    const json& share = line["max_share"];
    if (!share.is_number()) throw ScriptError("\"max_share\" must be a number from 0 to 1");
    limit.share = share.get<double>();
  }
  if (const common::Status bad = limit.Check()) throw ScriptError(bad.message);
  std::string prefix;
  if (line.contains("out")) {
    prefix = StringField(line, "out", "a path without .png");
  } else {
    prefix = golden;
    if (prefix.size() >= 4 && _stricmp(prefix.c_str() + prefix.size() - 4, ".png") == 0)
      prefix.resize(prefix.size() - 4);
  }
  const ViewState& state = *m_views.at(number);
  if (state.width == 0) throw ScriptError("no frame to compare yet");
  const std::wstring goldenPath = Widen(golden);
  const Image picture = PictureOf(state.width, state.height, state.bgra, /*opaque=*/false);
  const GoldenCheck check = CheckAgainstGolden(picture, goldenPath, tolerance, limit);
  if (check.state == GoldenState::kMissing || check.state == GoldenState::kUnreadable)
    throw ScriptError("cannot compare with " + golden + ": " + check.message);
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
    FailedCheckFiles files;
    json written = json::object();
    std::vector<std::wstring> paths;
    std::vector<std::wstring> folders;
    const std::wstring out = Widen(prefix);
    // The prefix's folder is made as an output folder is: a rig names where its failures go.
    const std::size_t slash = out.find_last_of(L"\\/");
    common::Status failed = files.Encode(picture, check);
    if (!failed && slash != std::wstring::npos && slash > 0)
      failed = MakeFolders(out.substr(0, slash), &folders);
    if (!failed) failed = files.Write(out, goldenPath, &written, &paths);
    if (failed) {
      // None of the check's files is left half written, nor a folder made for them.
      for (const std::wstring& path : paths) DeleteFileW(path.c_str());
      RemoveFolders(&folders);
      throw ScriptError("the check failed, and its files could not be written: " + failed.message);
    }
    event["written"] = std::move(written);
  }
  EmitOfLine(std::move(event), number);
}

void Session::BeginLine(std::uint64_t number) {
  m_line = number;
  ++m_tally.lines;
}

void Session::Execute(const json& line) {
  if (!line.is_object()) throw ScriptError("a line is one JSON object");
  const json& cmdJson = Field(line, "cmd");
  if (!cmdJson.is_string()) throw ScriptError("\"cmd\" must be a string");
  const std::string cmd = cmdJson.get<std::string>();
  CheckFields(cmd, line);
  if (m_lost && cmd != "quit" && cmd != "wait")
    throw ScriptError("the service was lost, no command can be carried out: " + m_lostWhy);

  if (cmd == "open_view")
    return OpenView(static_cast<int>(Integer(line, "view", NextNumber(), 0, kInt32Max)));
  if (cmd == "quit") {
    m_quit = true;
    return;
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
    if (cmd == "close_view") throw ScriptError("no open view to close");
    if (m_openedAny)
      throw ScriptError("no open view (only the first command of a script opens one by itself)");
    OpenView(NextNumber());
  }
  if (cmd == "close_view") return CloseView(ViewNumber(line));
  if (cmd == "snapshot") return Snapshot(line);
  if (cmd == "compare") return Compare(line);
  if (cmd == "resize") {
    const int view = ViewNumber(line);
    flashclient::Error error =
        m_views.at(view)->view->Resize(static_cast<int>(Integer(line, "width", {}, 0, kInt32Max)),
                                       static_cast<int>(Integer(line, "height", {}, 0, kInt32Max)));
    if (error) throw ScriptError("resize failed: " + WithSystemMessage(Narrow(error.message), error.win32));
    return;
  }
  // The host's commands and "raw": the view first, so that a line for no open view says so.
  if (!IsMessageCommand(cmd)) throw ScriptError("unknown command \"" + cmd + "\"");
  const int view = ViewNumber(line);
  const ScriptMessage message = MessageOf(cmd, line);
  ViewState& state = *m_views.at(view);
  flashclient::Error error = state.view->SendRaw(message.id, ChannelValues(message.values));
  if (error)
    throw ScriptError("send failed: " + WithSystemMessage(Narrow(error.message), error.win32));
  if (cmd == "create") state.createLine = m_line;
}

}  // namespace flashplay
