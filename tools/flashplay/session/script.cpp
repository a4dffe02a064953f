#include "session/script.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "base/console.h"
#include "base/files.h"
#include "script_line/script_line.h"
#include "session/session.h"

namespace flashplay {
namespace {

using flashclient::Milliseconds;
using nlohmann::json;

// A line read, or why the line of that number could not be.
struct ReadLine {
  std::uint64_t number = 0;
  std::string text;
  std::string failure;  // not empty: the line cannot be carried out, for this reason
};

// Lines of the script, read on a thread of their own so that a script on standard input can
// arrive while the service's events are dispatched. The reader keeps only a few lines ahead
// of the session: when they are waiting it stops reading, so that memory stays bounded and a
// program writing into a pipe is slowed down to the pace of the session.
class LineSource {
 public:
  // Lines that may wait to be carried out, and the bytes they may hold together (one line
  // always may, however long).
  static constexpr std::size_t kAheadLines = 64;
  static constexpr std::size_t kAheadBytes = std::size_t{1} << 20;

  // `joinable`: a read from `input` ends quickly (a file), so the reader is waited for at
  // the end; one blocked on standard input cannot be cut short, and is left to the process's
  // end instead.
  LineSource(HANDLE input, bool joinable)
      : m_state(std::make_shared<State>()),
        m_join(joinable),
        m_thread([state = m_state, input] { Read(*state, input); }) {}
  ~LineSource() {
    {
      std::lock_guard lock(m_state->mutex);
      m_state->stop = true;
    }
    m_state->room.notify_all();
    // The reader holds the state too, so a detached one never touches freed memory.
    if (m_join)
      m_thread.join();
    else
      m_thread.detach();
  }
  LineSource(const LineSource&) = delete;
  LineSource& operator=(const LineSource&) = delete;

  // The next line if one is there within the wait; nullopt otherwise. ended() tells the rest.
  std::optional<ReadLine> Next(Milliseconds wait) {
    std::unique_lock lock(m_state->mutex);
    m_state->ready.wait_for(lock, wait, [&] { return !m_state->lines.empty() || m_state->ended; });
    if (m_state->lines.empty()) return std::nullopt;
    ReadLine line = std::move(m_state->lines.front());
    m_state->lines.pop_front();
    m_state->bytes -= line.text.size();
    lock.unlock();
    m_state->room.notify_one();
    return line;
  }
  bool ended() {
    std::lock_guard lock(m_state->mutex);
    return m_state->ended && m_state->lines.empty();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable ready;  // a line came, or the input ended
    std::condition_variable room;   // the session took a line, or stopped
    std::deque<ReadLine> lines;
    std::size_t bytes = 0;  // the text of `lines`
    bool ended = false;
    bool stop = false;  // the session is over: read no more
  };

  // Waits until the line may join the others; false when the session stopped meanwhile.
  static bool Hand(State& state, ReadLine line) {
    std::unique_lock lock(state.mutex);
    state.room.wait(lock, [&] {
      return state.stop || state.lines.empty() ||
             (state.lines.size() < kAheadLines && state.bytes + line.text.size() <= kAheadBytes);
    });
    if (state.stop) return false;
    state.bytes += line.text.size();
    state.lines.push_back(std::move(line));
    lock.unlock();
    state.ready.notify_one();
    return true;
  }

  static void Read(State& state, HANDLE input) {
    LineSplitter splitter;
    auto take = [&](LineSplitter::Line&& line) {
      ReadLine read{line.number, std::move(line.text), {}};
      if (line.tooLong) {
        read.failure = "the line is longer than " + std::to_string(kMaxLineBytes >> 20) +
                       " MiB, the most one command can carry";
      }
      return Hand(state, std::move(read));
    };
    // Whatever stops the reading is the end of the input, and a failure is the next line's.
    std::string failure;
    try {
      std::vector<char> chunk(64 * 1024);
      // No standard input at all is an empty script.
      bool more = input != nullptr && input != INVALID_HANDLE_VALUE;
      while (more) {
        DWORD got = 0;
        if (!ReadFile(input, chunk.data(), static_cast<DWORD>(chunk.size()), &got, nullptr)) {
          const DWORD code = GetLastError();
          // The writer's end of a pipe closed: the input ended, as a file's does.
          if (code != ERROR_BROKEN_PIPE && code != ERROR_HANDLE_EOF && code != ERROR_NO_DATA)
            failure = "cannot read the script: " + SystemMessage(code);
          break;
        }
        if (got == 0) break;
        more = splitter.Feed(std::string_view(chunk.data(), got), take);
      }
      if (failure.empty()) splitter.Finish(take);
    } catch (const std::bad_alloc&) {
      failure = "cannot read the script: out of memory";
    }
    if (!failure.empty()) Hand(state, {splitter.lines() + 1, {}, failure});
    {
      std::lock_guard lock(state.mutex);
      state.ended = true;
    }
    state.ready.notify_all();
  }

  std::shared_ptr<State> m_state;
  const bool m_join;
  std::thread m_thread;
};

}  // namespace

namespace {

// Reads one line as JSON and carries it out. A field of another type than the command reads
// it as can still show as nlohmann's type error, the one exception a line raises: it is
// caught here, where the session meets the library, and becomes the line's failure.
common::Status CarryOut(Session& session, const ReadLine& line) {
  try {
    json parsed;
    if (common::Status failed = ParseLine(line.text, line.number, &parsed)) return failed;
    return session.Execute(parsed);
  } catch (const json::exception& e) {
    return common::Status::Failure(std::string("a field of the wrong type: ") + e.what());
  }
}

// "1 failed (line 7)", "3 timed out (lines 2, 5, 9)", "7 failed (lines 1, 2, 3, 4, 5, ...)".
std::string Counted(const LineTally& tally, const std::string& what) {
  std::string s = std::to_string(tally.count) + " " + what;
  if (tally.count == 0) return s;
  s += tally.first.size() == 1 && tally.count == 1 ? " (line " : " (lines ";
  for (std::size_t i = 0; i < tally.first.size(); ++i)
    s += (i ? ", " : "") + std::to_string(tally.first[i]);
  return s + (tally.count > tally.first.size() ? ", ...)" : ")");
}

}  // namespace

std::string ScriptSummary(const SessionTally& tally, int exitCode, const std::string& lostWhy) {
  std::string s = std::to_string(tally.lines) + (tally.lines == 1 ? " line, " : " lines, ") +
                  Counted(tally.failed, "failed") + ", " + Counted(tally.timedOut, "timed out");
  if (tally.compareFailed.count)
    s += ", " + Counted(tally.compareFailed,
                        tally.compareFailed.count == 1 ? "compare failed" : "compares failed");
  const LineTally& service = tally.serviceFailures;
  s += ", the service reported " + std::to_string(service.count) +
       (service.count == 1 ? " failure" : " failures");
  if (service.count) {
    s += " (";
    for (std::size_t i = 0; i < service.first.size(); ++i) {
      s += (i ? ", " : "") + service.kinds[i];
      // An event that came before the first line was read belongs to no line.
      if (service.first[i]) s += " at line " + std::to_string(service.first[i]);
    }
    s += service.count > service.first.size() ? ", ...)" : ")";
  }
  if (!lostWhy.empty()) s += "; the service was lost: " + lostWhy;
  return s + "; exit code " + std::to_string(exitCode);
}

int RunScript(const Options& options, HANDLE input, bool joinable, std::ostream& out,
              std::ostream& messages, Console* console) {
  EventWriter events(&out);
  Session session(options, events, /*keepPixels=*/true);
  session.RefuseFailedMovies();
  std::string why;
  if (!session.Start(&why)) return kExitServiceFailed;

  LineSource lines(input, joinable);
  // Events a reader does not take wait in the console's bounded queue; a full one ends the
  // session rather than let it run on unheard.
  std::optional<Console::Stream> behind;
  while (!session.quit() && !(console && (behind = console->overflowed()))) {
    session.Poll(Milliseconds(0));
    std::optional<ReadLine> line = lines.Next(Milliseconds(10));
    if (!line) {
      if (lines.ended()) break;
      continue;
    }
    session.BeginLine(line->number);
    std::string failure = std::move(line->failure);
    if (failure.empty()) {
      if (const common::Status failed = CarryOut(session, *line)) failure = failed.message;
    }
    if (!failure.empty()) {
      session.MarkFailed();
      session.Emit({{"event", "script_error"}, {"line", line->number}, {"message", failure}});
    }
  }
  session.End();
  int code = kExitOk;
  if (behind) {
    code = kExitFellBehind;
    messages << "flashplay: standard " << (*behind == Console::Stream::kOut ? "output" : "error")
             << " fell behind: over " << console->queueBound() / 1024
             << " KiB of lines were waiting for its reader, so the session stopped\n";
  } else if (session.lost())
    code = kExitServiceFailed;
  else if (session.failed())
    code = kExitFailure;
  else if (session.tally().serviceFailures.count)
    code = kExitServiceReported;
  if (!options.quiet) {
    const std::string lostWhy = session.lost() ? session.lostWhy() : std::string();
    messages << "flashplay: " << ScriptSummary(session.tally(), code, lostWhy) << "\n";
  }
  return code;
}

}  // namespace flashplay
