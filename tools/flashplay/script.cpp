#include "script.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <iostream>
#include <memory>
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
      : m_state(std::make_shared<State>()),
        // A file is read to its end or to the stop quickly, so its reader is waited for; one
        // blocked on standard input cannot be cut short, and std::cin outlives it anyway.
        m_join(&input != &std::cin),
        m_thread([state = m_state, &input] {
          std::string line;
          while (std::getline(input, line)) {
            std::lock_guard lock(state->mutex);
            if (state->stop) break;
            state->lines.push_back(std::move(line));
            state->ready.notify_all();
          }
          std::lock_guard lock(state->mutex);
          state->ended = true;
          state->ready.notify_all();
        }) {}
  ~LineSource() {
    {
      std::lock_guard lock(m_state->mutex);
      m_state->stop = true;
    }
    // The reader holds the state too, so a detached one never touches freed memory.
    if (m_join)
      m_thread.join();
    else
      m_thread.detach();
  }
  LineSource(const LineSource&) = delete;
  LineSource& operator=(const LineSource&) = delete;

  // The next line if one is there within the wait; nullopt otherwise. ended() tells the rest.
  std::optional<std::string> Next(Milliseconds wait) {
    std::unique_lock lock(m_state->mutex);
    m_state->ready.wait_for(lock, wait, [&] { return !m_state->lines.empty() || m_state->ended; });
    if (m_state->lines.empty()) return std::nullopt;
    std::string line = std::move(m_state->lines.front());
    m_state->lines.pop_front();
    return line;
  }
  bool ended() {
    std::lock_guard lock(m_state->mutex);
    return m_state->ended && m_state->lines.empty();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::string> lines;
    bool ended = false;
    bool stop = false;  // the session is over: read no more
  };
  std::shared_ptr<State> m_state;
  const bool m_join;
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
