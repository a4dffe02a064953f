#include "script.h"

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include "flashclient/flashclient.h"
#include "image.h"
#include "lost_reason.h"
#include "script_line.h"

namespace flashplay {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using flashclient::Milliseconds;
using flashclient::Value;
namespace command = flashclient::command;

// Lines of the script, read on a thread of their own so that a script on standard input can
// arrive while the service's events are dispatched.
class LineSource {
 public:
  explicit LineSource(std::istream& input)
      : m_thread([this, &input] {
          std::string line;
          while (std::getline(input, line)) Push(std::move(line));
          std::lock_guard lock(m_mutex);
          m_ended = true;
          m_ready.notify_all();
        }) {}
  ~LineSource() { m_thread.detach(); }  // a blocked read of standard input cannot be cut short
  LineSource(const LineSource&) = delete;
  LineSource& operator=(const LineSource&) = delete;

  // The next line if one is there within the wait; nullopt otherwise. ended() tells the rest.
  std::optional<std::string> Next(Milliseconds wait) {
    std::unique_lock lock(m_mutex);
    m_ready.wait_for(lock, wait, [&] { return !m_lines.empty() || m_ended; });
    if (m_lines.empty()) return std::nullopt;
    std::string line = std::move(m_lines.front());
    m_lines.pop_front();
    return line;
  }
  bool ended() {
    std::lock_guard lock(m_mutex);
    return m_ended && m_lines.empty();
  }

 private:
  void Push(std::string line) {
    std::lock_guard lock(m_mutex);
    m_lines.push_back(std::move(line));
    m_ready.notify_all();
  }

  std::mutex m_mutex;
  std::condition_variable m_ready;
  std::deque<std::string> m_lines;
  bool m_ended = false;
  std::thread m_thread;
};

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
const char* const kWaitKinds[] = {"frame",       "frame_painted", "frame_ready", "surface",
                                  "fscommand",   "flashcall",     "cursor",      "create_failed",
                                  "not_handled", "error",         "service_lost"};

class Session {
 public:
  Session(const Options& options, std::ostream& out) : m_options(options), m_out(out) {}

  int Run(std::istream& input) {
    flashclient::ServiceCallbacks callbacks;
    callbacks.onLost = [this](const flashclient::ServiceLost& lost) {
      m_lost = true;
      Emit(0, {{"event", "service_lost"},
               {"reason", LostReason(lost.reason, '_')},
               {"message", Narrow(lost.message)}});
    };
    callbacks.onError = [this](flashclient::ServiceError code, std::wstring_view text) {
      Emit(0, {{"event", "error"},
               {"code", static_cast<int>(code)},
               {"message", Narrow(std::wstring(text))}});
    };
    flashclient::ServiceOptions serviceOptions;
    serviceOptions.servicePath = m_options.servicePath;
    flashclient::Error error;
    m_service = flashclient::Service::Start(serviceOptions, callbacks, &error);
    if (!m_service) {
      Emit(0, {{"event", "service_failed"}, {"message", Narrow(error.message)}});
      return kExitServiceFailed;
    }

    LineSource lines(input);
    int number = 0;
    while (!m_quit) {
      m_service->Poll(Milliseconds(0));
      std::optional<std::string> line = lines.Next(Milliseconds(10));
      if (!line) {
        if (lines.ended()) break;
        continue;
      }
      ++number;
      if (!line->empty() && line->back() == '\r') line->pop_back();
      if (line->find_first_not_of(" \t") == std::string::npos) continue;
      try {
        Execute(json::parse(*line));
      } catch (const json::exception& e) {
        ScriptFailure(number, std::string("not a JSON object: ") + e.what());
      } catch (const ScriptError& e) {
        ScriptFailure(number, e.what());
      }
    }
    m_views.clear();
    m_service.reset();
    if (m_lost) return kExitServiceFailed;
    return m_failed ? kExitFailure : kExitOk;
  }

 private:
  struct ViewState {
    std::unique_ptr<flashclient::View> view;
    Image latest;                       // the last consistent pixels, for snapshots
    std::map<std::string, int> counts;  // events seen, by kind
  };

  void Emit(int view, json line) {
    line["t"] =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - m_start).count();
    if (view) line["view"] = view;
    m_out << line.dump() << "\n";
    m_out.flush();
    const std::string kind = line["event"].get<std::string>();
    if (auto it = m_views.find(view); it != m_views.end()) ++it->second.counts[kind];
    ++m_anyCounts[kind];
  }

  void ScriptFailure(int number, const std::string& message) {
    m_failed = true;
    Emit(0, {{"event", "script_error"}, {"line", number}, {"message", message}});
  }

  // The view a line names ("view": N), or the one opened last.
  int ViewNumber(const json& line) {
    int number = static_cast<int>(Integer(line, "view", m_current));
    if (!m_views.count(number)) throw ScriptError("no open view " + std::to_string(number));
    return number;
  }

  void OpenView(int number) {
    if (m_views.count(number)) throw ScriptError("view " + std::to_string(number) + " is open");
    ViewState& state = m_views[number];
    flashclient::ViewCallbacks on;
    on.onSurfaceSize = [this, number](int w, int h) {
      Emit(number, {{"event", "surface"}, {"width", w}, {"height", h}});
    };
    on.onFrame = [this, number](const flashclient::FrameView& frame) {
      const auto& p = frame.painted;
      Emit(number, {{"event", "frame_painted"},
                    {"bitmap", frame.bitmapId},
                    {"paint", frame.paintNumber},
                    {"rect", {p.left, p.top, p.right, p.bottom}},
                    {"skipped", frame.skipped},
                    {"skipped_total", frame.skippedTotal}});
      if (frame.pixels) {
        // Kept premultiplied: a snapshot converts once, when it is asked for.
        Image& latest = m_views[number].latest;
        latest.width = frame.width;
        latest.height = frame.height;
        latest.rgba.resize(static_cast<std::size_t>(frame.width) * frame.height * 4);
        for (int y = 0; y < frame.height; ++y) {
          std::memcpy(latest.rgba.data() + static_cast<std::size_t>(y) * frame.width * 4,
                      frame.pixels + y * frame.stride, static_cast<std::size_t>(frame.width) * 4);
        }
      }
    };
    on.onFrameReady = [this, number](int w, int h) {
      Emit(number, {{"event", "frame_ready"}, {"width", w}, {"height", h}});
    };
    on.onNotification = [this, number](std::uint32_t id, std::span<const Value> values) {
      NotificationOf(number, id, values);
    };
    on.onCreateFailed = [this, number] { Emit(number, {{"event", "create_failed"}}); };
    on.onNotHandled = [this, number](std::uint32_t id) {
      Emit(number, {{"event", "not_handled"}, {"id", id}});
    };
    on.onError = [this, number](flashclient::ServiceError code, std::wstring_view text) {
      Emit(number, {{"event", "error"},
                    {"code", static_cast<int>(code)},
                    {"message", Narrow(std::wstring(text))}});
    };
    flashclient::Error error;
    state.view = m_service->OpenView(std::move(on), {}, &error);
    if (!state.view) {
      m_views.erase(number);
      throw ScriptError("the service refused the view: " + Narrow(error.message));
    }
    m_current = number;
    Emit(number, {{"event", "view_opened"}});
  }

  // Script events and the cursor, with their values after the id as the channel carried
  // them: a null string stays null.
  void NotificationOf(int number, std::uint32_t id, std::span<const Value> v) {
    auto text = [&](std::size_t i) { return i < v.size() ? StringJson(v[i]) : json(nullptr); };
    switch (id) {
      case flashclient::notification::kFsCommand:
        Emit(number, {{"event", "fscommand"}, {"command", text(0)}, {"args", text(1)}});
        break;
      case flashclient::notification::kFlashCall:
        Emit(number, {{"event", "flashcall"}, {"request", text(0)}});
        break;
      case flashclient::notification::kCursor:
        Emit(number, {{"event", "cursor"},
                      {"cursor", v.empty() ? 0 : static_cast<std::int32_t>(v[0].word)}});
        break;
      default: break;  // frame-ready has its own callback
    }
  }

  void Send(int number, std::uint32_t id, const std::vector<Value>& values) {
    flashclient::Error error = m_views.at(number).view->SendRaw(id, values);
    if (error) throw ScriptError("send failed: " + Narrow(error.message));
  }

  void Wait(const json& line) {
    if (line.contains("ms")) {
      auto until = Clock::now() + Milliseconds(Integer(line, "ms"));
      while (Clock::now() < until && !m_lost) {
        auto left = std::chrono::duration_cast<Milliseconds>(until - Clock::now());
        m_service->Poll(std::max(Milliseconds(1), std::min(left, Milliseconds(50))));
      }
      return;
    }
    const json& kindJson = Field(line, "for");
    if (!kindJson.is_string()) throw ScriptError("\"for\" must be an event kind");
    std::string kind = kindJson.get<std::string>();
    bool known = false;
    for (const char* k : kWaitKinds) known |= kind == k;
    if (!known) throw ScriptError("cannot wait for \"" + kind + "\"");
    if (kind == "frame") kind = "frame_painted";
    auto timeout = Milliseconds(Integer(line, "timeout", 5000));
    int view = line.contains("view") ? ViewNumber(line) : 0;
    auto seen = [&] { return view ? m_views[view].counts[kind] : m_anyCounts[kind]; };
    // Events that came after the last command or the last wait count: an answer that
    // arrives before the wait is read must not be missed, and after a wait only what follows
    // it counts (a frame after a new surface is one of the new size).
    const int mark = m_marks[{view, kind}];
    bool done = m_service->PollUntil([&] { return seen() > mark || m_lost; }, timeout);
    if (!done || seen() <= mark) {
      m_failed = true;
      Emit(view, {{"event", "wait_timeout"}, {"for", kindJson}});
    }
    MarkAll();
  }

  // Every event seen so far comes before what the next wait waits for.
  void MarkAll() {
    for (auto& [number, state] : m_views)
      for (auto& [kind, count] : state.counts) m_marks[{number, kind}] = count;
    for (auto& [kind, count] : m_anyCounts) m_marks[{0, kind}] = count;
  }

  void Snapshot(const json& line) {
    int number = ViewNumber(line);
    const json& file = Field(line, "file");
    if (!file.is_string()) throw ScriptError("\"file\" must be a path");
    const Image& latest = m_views[number].latest;
    if (latest.width == 0) throw ScriptError("no frame to write yet");
    bool opaque = line.value("opaque", false);
    Image image = FromPremultipliedBgra(latest.rgba.data(), latest.width, latest.height,
                                        static_cast<std::size_t>(latest.width) * 4, opaque);
    std::wstring why;
    if (!WritePng(Widen(file.get<std::string>()), image, &why)) throw ScriptError(Narrow(why));
    Emit(number,
         {{"event", "snapshot"}, {"file", file}, {"width", image.width}, {"height", image.height}});
  }

  void Execute(const json& line) {
    if (!line.is_object()) throw ScriptError("a line is one JSON object");
    const json& cmdJson = Field(line, "cmd");
    if (!cmdJson.is_string()) throw ScriptError("\"cmd\" must be a string");
    const std::string cmd = cmdJson.get<std::string>();
    if (m_lost && cmd != "quit" && cmd != "wait") throw ScriptError("the service is lost");

    if (cmd == "open_view") return OpenView(static_cast<int>(Integer(line, "view", NextNumber())));
    if (cmd == "quit") {
      m_quit = true;
      return;
    }
    if (cmd == "wait") return Wait(line);
    MarkAll();
    // Every other command concerns a view; the first one opens view 1 when none is open.
    if (m_views.empty() && !line.contains("view")) OpenView(NextNumber());
    if (cmd == "close_view") {
      int number = ViewNumber(line);
      m_views.at(number).view->Close();
      m_views.erase(number);
      Emit(number, {{"event", "view_closed"}});
      if (m_current == number) m_current = m_views.empty() ? 0 : m_views.rbegin()->first;
      return;
    }
    if (cmd == "snapshot") return Snapshot(line);
    if (cmd == "resize") {
      int number = ViewNumber(line);
      flashclient::Error error = m_views.at(number).view->Resize(
          static_cast<int>(Integer(line, "width")), static_cast<int>(Integer(line, "height")));
      if (error) throw ScriptError("resize failed: " + Narrow(error.message));
      return;
    }
    // The host's commands and "raw": the view first, so that a line for no open view says so.
    if (!IsMessageCommand(cmd)) throw ScriptError("unknown command \"" + cmd + "\"");
    int number = ViewNumber(line);
    const ScriptMessage message = MessageOf(cmd, line);
    Send(number, message.id, ChannelValues(message.values));
  }

  int NextNumber() const { return m_views.empty() ? 1 : m_views.rbegin()->first + 1; }

  const Options& m_options;
  std::ostream& m_out;
  const Clock::time_point m_start = Clock::now();
  std::unique_ptr<flashclient::Service> m_service;
  std::map<int, ViewState> m_views;
  std::map<std::string, int> m_anyCounts;
  std::map<std::pair<int, std::string>, int> m_marks;  // counts at the last command
  int m_current = 0;
  bool m_failed = false;
  bool m_lost = false;
  bool m_quit = false;
};

}  // namespace

int RunScript(const Options& options, std::istream& input, std::ostream& out) {
  Session session(options, out);
  return session.Run(input);
}

}  // namespace flashplay
