// The one session engine of flashplay: a service, the views opened in it and the commands of
// docs/scripting.md, with every callback of the service written by one event writer in the
// schema of docs/flashplay.md. `--script` feeds it the lines it reads; movie mode
// (capture/movie.h) feeds it the commands its options make, and a capture listens to its view.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/status.h"
#include "flashclient/flashclient.h"
#include "options/options.h"
#include "window.h"

namespace flashplay {

// Every event line goes through here: it adds "t" (milliseconds since the session started)
// and, for an event of a view, "view", whatever the view's number. Outputs report from threads
// of their own, so lines are written whole, one at a time.
class EventWriter {
 public:
  // `out` null: events are counted by the session but printed nowhere.
  explicit EventWriter(std::ostream* out) : m_out(out) {}
  void Write(nlohmann::json line, std::optional<int> view = {});
  double ElapsedSeconds() const;

 private:
  std::ostream* m_out;
  std::mutex m_lock;  // guards m_out
  const std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
};

// What a capture hears from its view, after the session has written the event.
struct ViewListener {
  std::function<void(const flashclient::FrameView&)> onFrame;
  std::function<void(const std::string& command, const std::string& args)> onFsCommand;
  std::function<void()> onCreateFailed;
};

// What a script's lines came to, for its exit code and its summary: counts, and the numbers
// of the first few lines of each kind (a script of any length keeps its memory).
struct LineTally {
  static constexpr std::size_t kNamed = 5;
  std::uint64_t count = 0;
  std::vector<std::uint64_t> first;  // at most kNamed line numbers
  std::vector<std::string> kinds;    // beside `first`, for the service's failures
  void Add(std::uint64_t line, std::string kind = {});
};
struct SessionTally {
  std::uint64_t lines = 0;    // lines read (blank ones aside), carried out or not
  LineTally failed;           // lines refused (script_error)
  LineTally timedOut;         // waits and syncs that ran out
  LineTally compareFailed;    // compares whose picture was not the golden one
  LineTally serviceFailures;  // create_failed and error events, at the line read last
};

class Session {
 public:
  // `keepPixels`: copy every frame's pixels so that a later snapshot can write them (scripts;
  // a capture keeps its own copy).
  Session(const Options& options, EventWriter& events, bool keepPixels);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Starts the service; false (with `service_failed` written and the reason in *error) when
  // it does not start.
  bool Start(std::string* error);
  // A script's line `number` is read: the events it causes name it, and the tally counts it.
  // Movie mode's own commands come from no line.
  void BeginLine(std::uint64_t number);
  // Carries out one command line; a failure when it cannot (script_line.h tells how lines
  // fail). Service loss, create failures and the like arrive as events, not as failures.
  common::Status Execute(const nlohmann::json& line);
  // Movie mode's commands, typed: what open_view, create and the host's other commands do
  // for a line, without one. OpenView opens view `number`; Create and Command send to an open
  // view through the SDK's own calls (Create also keeps what the view's window shows by).
  common::Status OpenView(int number, bool window = false);
  common::Status Create(int view, int width, int height, bool transparent);
  common::Status Command(int view,
                         const std::function<flashclient::Error(flashclient::View&)>& send);
  // Waits until the service has handled every command sent to `view` so far, so that the
  // frames dispatched before it returns are all the ones those commands painted. False when
  // the answer did not come in time.
  bool Settle(int view, flashclient::Milliseconds timeout);
  // The same for every command of the session, whatever its view, closes included.
  bool SettleAll(flashclient::Milliseconds timeout);
  void Poll(flashclient::Milliseconds timeout);
  void Listen(int view, ViewListener listener);
  void Emit(nlohmann::json line, std::optional<int> view = {});
  // Waits (briefly) for the views being closed to be confirmed, so that their view_closed is
  // written, then closes every other view and the service.
  void End();

  // Windows (--window, open_view's "window"): whether one was closed by the person, whether
  // one is open, and a wait until every one is closed (a lost service's, which shows the loss).
  bool windowClosed() const { return m_windowClosed; }
  bool HasWindow() const;
  // `stop` is asked every 100 ms: true ends the wait early (Ctrl-C, say).
  void WaitForWindowsClosed(const std::function<bool()>& stop);

  bool lost() const { return m_lost; }
  const std::string& lostWhy() const { return m_lostWhy; }  // for people
  bool quit() const { return m_quit; }
  bool failed() const { return m_failed; }  // a line failed, a wait ran out, a compare failed
  void MarkFailed() { m_failed = true; }
  // A script's movie and load_movie lines fail, as movie mode does, for a local file that is
  // missing or cannot be read and for a movie the control refuses to load: each waits for
  // the service's answer to see whether the control refused it.
  void RefuseFailedMovies() { m_refuseFailedMovies = true; }
  const SessionTally& tally() const { return m_tally; }

 private:
  struct ViewState;
  using Clock = std::chrono::steady_clock;
  static constexpr int kAnyView = -1;  // views are numbered from 0

  // The open view a command concerns; a failure for one that is not open (or is closing).
  common::Status ViewNumber(const nlohmann::json& line, int* number);
  // The view a wait names: any view opened in this session, also one closed since.
  common::Status WaitedView(const nlohmann::json& line, int* number);
  // Carries out what the views' windows were asked for since the last call.
  void PumpWindows();
  // The SDK's PollUntil, in short slices while a window is open, so that the person's input
  // reaches the movie while a line waits.
  bool PollUntil(const std::function<bool()>& done, flashclient::Milliseconds timeout);
  common::Status CloseView(int number);
  common::Status Sync(const nlohmann::json& line);
  bool Closing() const;                 // some view's close is not confirmed yet
  std::optional<int> LastOpen() const;  // the open view numbered highest
  void NotificationOf(int number, std::uint32_t id, std::span<const flashclient::Value> values);
  common::Status Wait(const nlohmann::json& line);
  void MarkAll();
  common::Status Snapshot(const nlohmann::json& line);
  common::Status Compare(const nlohmann::json& line);
  common::Status Resize(int view, const nlohmann::json& line);
  // One of the host's commands or "raw", as the message it makes.
  common::Status Send(int view, const std::string& cmd, const nlohmann::json& line);
  // After a movie or load_movie was sent: the control's refusal of it, as the line's failure.
  common::Status MovieRefusal(int view, int errorsBefore);
  // What a command that needs the service says once it is lost.
  common::Status LostFailure() const;
  // Emits an event the current line caused, naming the line.
  void EmitOfLine(nlohmann::json event, std::optional<int> view = {});
  int NextNumber() const;

  const Options& m_options;
  EventWriter& m_events;
  const bool m_keepPixels;
  std::unique_ptr<flashclient::Service> m_service;
  // Open views and views being closed; a view leaves once the service confirms its close.
  std::map<int, std::unique_ptr<ViewState>> m_views;
  // Events seen, by view and kind: a view's stay after it closed, for the waits.
  std::map<int, std::map<std::string, int>> m_counts;
  std::map<std::string, int> m_anyCounts;
  std::map<std::pair<int, std::string>, int> m_marks;  // counts at the last command
  std::optional<int> m_current;
  bool m_openedAny = false;  // a view was opened in this session, by itself or by open_view
  bool m_failed = false;
  bool m_lost = false;
  bool m_quit = false;
  bool m_windowClosed = false;
  bool m_refuseFailedMovies = false;
  std::string m_lostWhy;
  std::uint64_t m_line = 0;  // the script line being carried out, or carried out last
  SessionTally m_tally;
};

}  // namespace flashplay
