#include "script.h"

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "flashclient/flashclient.h"
#include "image.h"

namespace flashplay {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using flashclient::Milliseconds;
using flashclient::Value;
namespace command = flashclient::command;

// A script line that cannot be carried out; the session goes on.
struct ScriptError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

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
Value StringValue(const json& v, const char* field) {
  if (v.is_null()) return Value::NullString();
  if (!v.is_string()) throw ScriptError(std::string("\"") + field + "\" must be a string or null");
  return Value::String(Widen(v.get<std::string>()));
}
json StringJson(const Value& v) {
  if (v.kind == Value::Kind::kNullString) return nullptr;
  return Narrow(v.text);
}

long long Integer(const json& line, const char* field, std::optional<long long> fallback = {}) {
  auto it = line.find(field);
  if (it == line.end()) {
    if (fallback) return *fallback;
    throw ScriptError(std::string("missing \"") + field + "\"");
  }
  if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
  if (!it->is_number_integer()) throw ScriptError(std::string("\"") + field + "\" must be an integer");
  return it->get<long long>();
}
const json& Field(const json& line, const char* field) {
  auto it = line.find(field);
  if (it == line.end()) throw ScriptError(std::string("missing \"") + field + "\"");
  return *it;
}

// The raw command's values: [{"int":2},{"uint":3},{"long":-1},{"ulong":4},{"str":"x"},
// {"null_str":true},{"size":[w,h]}].
std::vector<Value> RawValues(const json& values) {
  if (!values.is_array()) throw ScriptError("\"values\" must be an array");
  std::vector<Value> out;
  for (const json& v : values) {
    if (!v.is_object() || v.size() != 1) throw ScriptError("each value is an object with one kind");
    const auto only = v.begin();
    const std::string kind = only.key();
    const json& x = only.value();
    auto word = [&]() -> std::uint32_t {
      if (!x.is_number_integer()) throw ScriptError("\"" + kind + "\" wants an integer");
      return static_cast<std::uint32_t>(x.get<long long>());
    };
    if (kind == "int") out.push_back(Value::Int(static_cast<std::int32_t>(word())));
    else if (kind == "uint") out.push_back(Value::UInt(word()));
    else if (kind == "long") out.push_back(Value::Long(static_cast<std::int32_t>(word())));
    else if (kind == "ulong") out.push_back(Value::ULong(word()));
    else if (kind == "str") out.push_back(StringValue(x, "str"));
    else if (kind == "null_str") out.push_back(Value::NullString());
    else if (kind == "size") {
      if (!x.is_array() || x.size() != 2 || !x[0].is_number_integer() || !x[1].is_number_integer())
        throw ScriptError("\"size\" wants [width, height]");
      out.push_back(Value::Size(x[0].get<std::int32_t>(), x[1].get<std::int32_t>()));
    } else {
      throw ScriptError("unknown value kind \"" + kind + "\"");
    }
  }
  return out;
}

struct WindowMessageName {
  const char* name;
  std::uint32_t id;
};
constexpr WindowMessageName kMessages[] = {
    {"WM_MOUSEMOVE", WM_MOUSEMOVE},   {"WM_LBUTTONDOWN", WM_LBUTTONDOWN},
    {"WM_LBUTTONUP", WM_LBUTTONUP},   {"WM_RBUTTONDOWN", WM_RBUTTONDOWN},
    {"WM_RBUTTONUP", WM_RBUTTONUP},   {"WM_MOUSEWHEEL", WM_MOUSEWHEEL},
    {"WM_SETCURSOR", WM_SETCURSOR},   {"WM_KEYDOWN", WM_KEYDOWN},
    {"WM_KEYUP", WM_KEYUP},           {"WM_CHAR", WM_CHAR},
    {"WM_LBUTTONDBLCLK", WM_LBUTTONDBLCLK},
};
std::uint32_t MessageId(const json& v) {
  if (v.is_number_integer()) return static_cast<std::uint32_t>(v.get<long long>());
  if (v.is_string()) {
    for (const auto& m : kMessages)
      if (v.get<std::string>() == m.name) return m.id;
  }
  throw ScriptError("\"msg\" must be a message id or a name such as \"WM_MOUSEMOVE\"");
}

// One command of the host's table: its id and how its values come from the line.
struct HostCommand {
  const char* name;
  std::uint32_t id;
  std::vector<Value> (*values)(const json& line);
};
std::vector<Value> None(const json&) { return {}; }
template <const char* F>
std::vector<Value> OneString(const json& line) {
  return {StringValue(Field(line, F), F)};
}
std::vector<Value> Flag(const json& line) {
  return {Value::Int(Integer(line, "on") != 0 ? 1 : 0)};
}
constexpr char kUrl[] = "url", kTarget[] = "target", kRequest[] = "request", kScale[] = "scale",
               kAlign[] = "align", kAccess[] = "access", kNetworking[] = "networking";
const HostCommand kHostCommands[] = {
    {"create", command::kCreate,
     [](const json& l) -> std::vector<Value> {
       return {Value::Size(static_cast<std::int32_t>(Integer(l, "width")),
                           static_cast<std::int32_t>(Integer(l, "height"))),
               Value::Int(static_cast<std::int32_t>(Integer(l, "transparent", 0)))};
     }},
    {"movie", command::kSetMovie, &OneString<kUrl>},
    {"play", command::kPlay, &None},
    {"stop", command::kStop, &None},
    {"load_movie", command::kLoadMovie,
     [](const json& l) -> std::vector<Value> {
       return {Value::Int(static_cast<std::int32_t>(Integer(l, "layer"))),
               StringValue(Field(l, "url"), "url")};
     }},
    {"goto_label", command::kGotoLabel,
     [](const json& l) -> std::vector<Value> {
       return {StringValue(Field(l, "target"), "target"), StringValue(Field(l, "label"), "label")};
     }},
    {"play_target", command::kPlayTarget, &OneString<kTarget>},
    {"set_variable", command::kSetVariable,
     [](const json& l) -> std::vector<Value> {
       return {StringValue(Field(l, "name"), "name"), StringValue(Field(l, "value"), "value")};
     }},
    {"call_function", command::kCallFunction, &OneString<kRequest>},
    {"scale", command::kSetScale, &OneString<kScale>},
    {"align", command::kSetAlign, &OneString<kAlign>},
    {"transparent", command::kSetTransparent, &Flag},
    {"render", command::kSetRenderEnabled, &Flag},
    {"script_access", command::kSetScriptAccess, &OneString<kAccess>},
    {"networking", command::kSetNetworking, &OneString<kNetworking>},
    {"window_message", command::kWindowMessage,
     [](const json& l) -> std::vector<Value> {
       return {Value::ULong(MessageId(Field(l, "msg"))),
               Value::UInt(static_cast<std::uint32_t>(Integer(l, "wparam", 0))),
               Value::Long(static_cast<std::int32_t>(Integer(l, "lparam", 0)))};
     }},
};

// The event kinds a wait can name.
const char* const kWaitKinds[] = {"frame",     "frame_painted", "frame_ready",   "surface",
                                  "fscommand", "flashcall",     "cursor",        "create_failed",
                                  "not_handled", "error",       "service_lost"};

class Session {
 public:
  Session(const Options& options, std::ostream& out) : m_options(options), m_out(out) {}

  int Run(std::istream& input) {
    flashclient::ServiceCallbacks callbacks;
    callbacks.onLost = [this](const flashclient::ServiceLost& lost) {
      m_lost = true;
      Emit(0, {{"event", "service_lost"}, {"reason", LostReason(lost.reason)},
               {"message", Narrow(lost.message)}});
    };
    callbacks.onError = [this](flashclient::ServiceError code, std::wstring_view text) {
      Emit(0, {{"event", "error"}, {"code", static_cast<int>(code)},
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
    Image latest;            // the last consistent pixels, for snapshots
    std::map<std::string, int> counts;  // events seen, by kind
  };

  static const char* LostReason(flashclient::ServiceLost::Reason reason) {
    switch (reason) {
      case flashclient::ServiceLost::Reason::kProcessExited: return "process_exited";
      case flashclient::ServiceLost::Reason::kPipeBroken: return "pipe_broken";
      case flashclient::ServiceLost::Reason::kWriteFailed: return "write_failed";
      case flashclient::ServiceLost::Reason::kBrokenFraming: return "broken_framing";
    }
    return "unknown";
  }

  void Emit(int view, json line) {
    line["t"] = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - m_start).count();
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
      Emit(number, {{"event", "frame_painted"}, {"bitmap", frame.bitmapId},
                    {"paint", frame.paintNumber}, {"rect", {p.left, p.top, p.right, p.bottom}}});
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
      Emit(number, {{"event", "error"}, {"code", static_cast<int>(code)},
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
      default:
        break;  // frame-ready has its own callback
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
    Emit(number, {{"event", "snapshot"}, {"file", file}, {"width", image.width},
                  {"height", image.height}});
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
    if (cmd == "raw") {
      int number = ViewNumber(line);
      auto id = Integer(line, "id");
      if (id < 0 || id > 0xFFFFFFFFLL) throw ScriptError("\"id\" is a 32-bit unsigned value");
      Send(number, static_cast<std::uint32_t>(id),
           line.contains("values") ? RawValues(line["values"]) : std::vector<Value>{});
      return;
    }
    for (const HostCommand& c : kHostCommands) {
      if (cmd != c.name) continue;
      int number = ViewNumber(line);
      Send(number, c.id, c.values(line));
      return;
    }
    throw ScriptError("unknown command \"" + cmd + "\"");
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
