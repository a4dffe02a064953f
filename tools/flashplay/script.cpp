#include "script.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "script_line.h"
#include "session.h"

namespace flashplay {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using flashclient::Milliseconds;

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

}  // namespace

int RunScript(const Options& options, std::istream& input, std::ostream& out) {
  EventWriter events(&out);
  Session session(options, events, /*keepPixels=*/true);
  std::string why;
  if (!session.Start(&why)) return kExitServiceFailed;

  LineSource lines(input);
  int number = 0;
  while (!session.quit()) {
    session.Poll(Milliseconds(0));
    std::optional<std::string> line = lines.Next(Milliseconds(10));
    if (!line) {
      if (lines.ended()) break;
      continue;
    }
    ++number;
    if (!line->empty() && line->back() == '\r') line->pop_back();
    if (line->find_first_not_of(" \t") == std::string::npos) continue;
    std::string failure;
    try {
      session.Execute(json::parse(*line));
    } catch (const json::exception& e) {
      failure = std::string("not a JSON object: ") + e.what();
    } catch (const ScriptError& e) {
      failure = e.what();
    }
    if (!failure.empty()) {
      session.MarkFailed();
      session.Emit({{"event", "script_error"}, {"line", number}, {"message", failure}});
    }
  }
  session.End();
  if (session.lost()) return kExitServiceFailed;
  return session.failed() ? kExitFailure : kExitOk;
}

}  // namespace flashplay
