// flashclient: the client SDK of the Flash hosting service.
//
// A client application starts a service process (flashsvc.exe) with Service::Start, opens one
// or more views in it with Service::OpenView (one view = one hosted Flash control), sends
// commands through the View, and receives what the service reports through callbacks.
//
//   flashclient::ServiceCallbacks serviceEvents;
//   serviceEvents.onLost = [&](const flashclient::ServiceLost& lost) { Report(lost.message); };
//   auto [service, error] = flashclient::Service::Start({}, serviceEvents);
//   if (error) return Report(error.message);
//   flashclient::ViewCallbacks events;
//   events.onFrame = [&](const flashclient::FrameView& frame) { Show(frame); };  // frame.pixels
//   auto [view, refused] = service->OpenView(events);
//   if (refused) return Report(refused.message);
//   // Every call returns an Error, true when it failed; Start and OpenView return what they
//   // made beside it (a Result).
//   if (flashclient::Error failed = view->Create(640, 480, /*transparent=*/true))
//     return Report(failed.message);
//   if (flashclient::Error failed = view->SetMovie(L"C:\\movies\\intro.movie"))
//     return Report(failed.message);
//   if (flashclient::Error failed = view->Play()) return Report(failed.message);
//   while (running) service->Poll(std::chrono::milliseconds(50));
//
// examples/client (in the source tree and in an installed folder) is a whole program of this
// kind with its CMakeLists.txt, which finds the installed SDK with find_package(flashhost).
//
// Threads. A Service and its Views belong to the thread that created them and are not
// thread-safe. Every callback runs on that thread, inside Poll or PollUntil (and inside
// OpenView, which polls while it waits); nothing runs behind the caller's back. Callbacks may
// call into the SDK, including destroying the View they are called for and restarting the
// Service (from onLost, say), but must not destroy the Service whose Poll runs them. Poll
// regularly: what the service sends waits in the pipe and then in the service's queue until
// then, and a service whose client takes in nothing for 10 s, or leaves 16 MiB unread for
// 10 s, takes the client for gone (docs/protocol.md). A send that the pipe does not take at
// once takes in what the service writes meanwhile, for the next Poll, so a client that sends
// many commands before it polls does not wait for the service while the service waits for it.
//
// Blocking. Nothing waits longer than a timeout the caller controls: starting waits at most
// ServiceOptions::startTimeout, every send at most ServiceOptions::writeTimeout (a send that
// times out ends the connection, since a partly written frame cannot be taken back), Poll
// and OpenView take their own timeouts, and a Poll that finds the service gone waits up to
// ServiceOptions::exitTimeout more for its exit code (after a send that found it gone, once
// more as long for the rest of what it sent).
//
// Pixels. Frames arrive through shared memory, never through the pipe
// (OpenOptions::keepEveryRepaint chooses whether every repaint waits for the client or the
// newest wins). A FrameView shows the whole surface as premultiplied BGRA, rows top-down; all
// its pixels are from one repaint (the service never writes a buffer the SDK presents). The
// pixels are read-only, and mapped so: a write into them faults, since the service completes its
// next frame from the one it showed last. They stay valid until the next frame or surface size
// of the same view is dispatched, its onClosed returns, or the View is destroyed; copy what must
// live longer or be changed.
//
// Closing a view. View::Close ends a view the way the service ends a connection: everything
// the service sent for the view before it confirmed the close is still delivered, in order,
// and onClosed follows once the service reports the view and its control gone. Destroying
// the View closes it too, but silently: no callback of it runs afterwards. Either way the SDK
// keeps what the service still shares with the view (a surface section announced after the
// close) only until the close is confirmed, and frees it then.
//
// Consoles. The service ignores a console's Ctrl-C, which is the client's to handle: it ends
// the service in order when it is ready to (closing it, or exiting).
//
// Loss. When the service process dies or the pipe breaks, ServiceCallbacks::onLost is called
// once (inside Poll) with the reason, every View of it becomes inert (its sends fail with
// ErrorKind::kServiceLost), and Restart starts a fresh service; the client opens its views again.
// A service that ends the connection itself says so first (a closing frame,
// docs/protocol.md): that reads as kServiceClosed. Any other end of the process reads as
// kEndedUnexpectedly, whatever its exit code: under Wine a process killed from
// Linux reports exit code 0, like a clean exit. A send that finds the service gone fails at
// once (ErrorKind::kServiceLost), and lost() is true from then on; the loss itself comes from
// the next Poll, after everything the service sent before it went.
//
// Linking: the static library flashclient (CMake target), with no DLL of its own at run time;
// it needs flashsvc.exe and flashhost.dll (with corvane.dll, tessary.dll, pixolan.dll) in one
// folder, by default the client exe's own.
#pragma once

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "flashclient/ids.h"

namespace flashclient {

using Milliseconds = std::chrono::milliseconds;

enum class ErrorKind {
  kOk,
  kInvalidArgument,  // a value the SDK refuses before sending (e.g. a negative size)
  kStartFailed,      // the service process did not start or did not connect
  kTimeout,          // a wait ran out
  kServiceLost,      // the service is gone (see ServiceLost)
  kRefused,          // the service refused the request (error frame)
  kClosed,           // the view is closed
};

// What every call of the SDK that can fail returns: true when it failed. A call that makes
// something (Service::Start, Service::OpenView) returns it beside its Error, in a Result.
struct [[nodiscard]] Error {
  ErrorKind kind = ErrorKind::kOk;
  DWORD win32 = 0;       // the Windows error behind it, when there is one
  std::wstring message;  // for people
  bool ok() const noexcept { return kind == ErrorKind::kOk; }
  explicit operator bool() const noexcept { return !ok(); }
};

// What a call that makes something returns: the thing (empty when the call failed) and the
// call's Error, as every other call returns it.
//   auto [service, error] = flashclient::Service::Start({}, events);
//   if (error) return Report(error.message);
template <typename T>
struct [[nodiscard]] Result {
  T value{};
  Error error;
};

// Error codes of the service's error frames, the wire's own (protocol/ids.h).
using ServiceError = protocol::ErrorCode;

struct Rect {
  int left = 0, top = 0, right = 0, bottom = 0;
  bool empty() const noexcept { return left >= right || top >= bottom; }
  friend bool operator==(const Rect&, const Rect&) = default;
};

// One repaint as the client sees it.
struct FrameView {
  int width = 0;
  int height = 0;
  std::size_t stride = 0;                // bytes per row (width * 4)
  const std::uint8_t* pixels = nullptr;  // premultiplied BGRA, top-down; null: no pixels shared
  // What changed since the pixels this view presented last (the whole surface when the
  // pixels are newer than the repaints the SDK has been told of).
  Rect dirty;
  // The rectangle the service reported for this repaint.
  Rect painted;
  std::uint32_t paintNumber = 0;  // counts the view's repaints, from 1
  std::uint32_t frameNumber = 0;  // the repaint whose pixels these are (>= the notified one)
  std::uint32_t bitmapId = 0;     // the service's bitmap that this repaint was painted into
  // Frames the service published that this view never presented: it published again before
  // the view took one. `skipped` counts those since the pixels presented before these,
  // `skippedTotal` those of the view's whole life.
  std::uint32_t skipped = 0;
  std::uint64_t skippedTotal = 0;
};

struct ServiceLost {
  enum class Reason {
    // The process ended without closing the connection in order: it crashed or was killed.
    // exitCode is only what the system reports (0 under Wine for a process killed from Linux).
    kEndedUnexpectedly,
    kPipeBroken,     // the pipe broke, without the service closing it, while the process still ran
    kWriteFailed,    // a send failed or timed out
    kBrokenFraming,  // the service sent bytes the SDK cannot frame
    kServiceClosed,  // the service ended the connection in order; message says why
  };
  Reason reason = Reason::kPipeBroken;
  DWORD exitCode = STILL_ACTIVE;  // STILL_ACTIVE when the process did not end (in time)
  std::wstring message;           // for people; says whether the end was expected
};

struct ServiceCallbacks {
  std::function<void(const ServiceLost&)> onLost;
  // Error frames about the connection itself (view id 0).
  std::function<void(ServiceError code, std::wstring_view text)> onError;
};

// One typed value of a command (View::SendRaw) or of a notification (onNotification).
struct SizeValue {
  std::int32_t cx = 0, cy = 0;
};
struct Value {
  enum class Kind { kInt, kUInt, kLong, kULong, kString, kNullString, kSize };
  Kind kind = Kind::kInt;
  std::uint32_t word = 0;  // the 32 bits of the four integer kinds
  std::wstring text;
  SizeValue size;

  static Value Int(std::int32_t v) { return {Kind::kInt, static_cast<std::uint32_t>(v), {}, {}}; }
  static Value UInt(std::uint32_t v) { return {Kind::kUInt, v, {}, {}}; }
  static Value Long(std::int32_t v) { return {Kind::kLong, static_cast<std::uint32_t>(v), {}, {}}; }
  static Value ULong(std::uint32_t v) { return {Kind::kULong, v, {}, {}}; }
  static Value String(std::wstring_view v) { return {Kind::kString, 0, std::wstring(v), {}}; }
  static Value NullString() { return {Kind::kNullString, 0, {}, {}}; }
  static Value Size(std::int32_t cx, std::int32_t cy) { return {Kind::kSize, 0, {}, {cx, cy}}; }
};

// What a view reports. Any entry may be empty. String views are valid during the call only.
struct ViewCallbacks {
  std::function<void()> onOpened;
  std::function<void(int width, int height)> onSurfaceSize;
  std::function<void(const FrameView&)> onFrame;
  std::function<void(int width, int height)> onFrameReady;  // the notification after a repaint
  std::function<void(std::wstring_view command, std::wstring_view args)> onFsCommand;
  std::function<void(std::wstring_view request)> onFlashCall;
  std::function<void(long cursor)> onCursor;
  std::function<void()> onCreateFailed;
  std::function<void(std::uint32_t messageId)> onNotHandled;
  std::function<void(ServiceError code, std::wstring_view text)> onError;
  // The service confirmed the close (View::Close; after every event it sent for the view
  // before), or refused the open. Not called for a destroyed View or after a loss.
  std::function<void()> onClosed;
  // Every notification, after its typed callback above (if any), with all its values after
  // the id as they arrived; ids the SDK does not know come only here.
  std::function<void(std::uint32_t id, std::span<const Value> values)> onNotification;
};

struct ServiceOptions {
  // flashsvc.exe to start; empty: the one beside the client's exe.
  std::wstring servicePath;
  // From CreateProcess to a connected pipe.
  Milliseconds startTimeout{10000};
  // Each send; one that runs out ends the connection.
  Milliseconds writeTimeout{5000};
  // How long to wait for the process to end: when the Service is destroyed, before it is
  // terminated (and again for the termination); when the pipe breaks, to learn its exit code.
  Milliseconds exitTimeout{2000};
};

struct OpenOptions {
  std::wstring channel{protocol::kChannelName.begin(), protocol::kChannelName.end()};
  std::int32_t serverId = protocol::kServerId;
  Milliseconds timeout{5000};
  // Every repaint reaches onFrame with its own pixels, in order, however close together the
  // repaints come and however busy the machine: the service keeps each repaint this view has
  // not taken yet in a ring of buffers in shared memory, and the SDK gives each back as the
  // next frame is dispatched. The ring holds 16 buffers, or as many as fit in 256 MiB but at
  // least 3 (16 at 1920x1080: 127 MiB; 8 at 3840x2160: 253 MiB; 4 at 4096x4096), in the
  // service and mapped here; 2 of them are the service's buffer and the one onFrame shows, so
  // 14 repaints at most wait (over 100 ms at 120 repaints a second). The service never waits
  // for the client: a repaint that finds the ring full is skipped and counted
  // (FrameView::skipped), and the next frame that fits shows the picture whole again.
  // Off (the default): a triple buffer of 3 buffers, where the newest picture wins and the
  // repaints the client was too late for are skipped: what a real-time consumer wants.
  bool keepEveryRepaint = false;
};

namespace detail {
class Connection;
}

class View;

class Service {
 public:
  // Starts flashsvc.exe with a fresh pipe and waits for it to connect. The service, or null
  // and why not.
  static Result<std::unique_ptr<Service>> Start(const ServiceOptions& options,
                                                ServiceCallbacks callbacks);
  // Closes the pipe; the service destroys its views and exits (or is terminated after
  // ServiceOptions::exitTimeout).
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Opens a view and waits (polling, so callbacks may run) until the service confirms it.
  // Null, and why, when the service refuses it, is lost, or the timeout runs out.
  Result<std::unique_ptr<View>> OpenView(ViewCallbacks callbacks, const OpenOptions& options = {});

  // Waits up to `timeout` for something from the service and dispatches everything that has
  // arrived; returns the number of frames dispatched (0 on timeout or once lost).
  int Poll(Milliseconds timeout);
  // Polls until done() returns true (checked after every dispatch) or the timeout runs out;
  // returns done().
  bool PollUntil(const std::function<bool()>& done, Milliseconds timeout);

  // After a loss (or at any time): ends the current service, if any, and starts a new one.
  // Views of the old one stay inert; open new ones.
  [[nodiscard]] Error Restart();

  bool lost() const noexcept;
  DWORD processId() const noexcept;
  // The service process, for the caller's own waits; owned by the Service.
  HANDLE process() const noexcept;

 private:
  Service(ServiceOptions options, ServiceCallbacks callbacks);

  ServiceOptions m_options;
  ServiceCallbacks m_callbacks;
  std::shared_ptr<detail::Connection> m_connection;
};

// One hosted control. Destroying it closes the view in the service (pfnDestroy there), with no
// callback of it running afterwards. Every send returns at once after the frame is written;
// what it causes arrives later through the callbacks.
class View {
 public:
  ~View();
  View(const View&) = delete;
  View& operator=(const View&) = delete;

  std::uint32_t id() const noexcept { return m_id; }

  [[nodiscard]] Error Create(int width, int height, bool transparent);
  [[nodiscard]] Error SetMovie(std::wstring_view url);
  [[nodiscard]] Error SetTransparent(bool transparent);
  [[nodiscard]] Error Play();
  [[nodiscard]] Error Stop();
  [[nodiscard]] Error LoadMovie(int layer, std::wstring_view url);
  [[nodiscard]] Error GotoLabel(std::wstring_view target, std::wstring_view label);
  [[nodiscard]] Error PlayTarget(std::wstring_view target);
  [[nodiscard]] Error SetVariable(std::wstring_view name, std::wstring_view value);
  // The response of the call is not returned by the service.
  [[nodiscard]] Error CallFunction(std::wstring_view request);
  [[nodiscard]] Error SetScale(std::wstring_view scale);
  [[nodiscard]] Error SetAlign(std::wstring_view align);
  [[nodiscard]] Error SetRenderEnabled(bool enabled);
  [[nodiscard]] Error SetScriptAccess(std::wstring_view access);
  [[nodiscard]] Error SetNetworking(std::wstring_view networking);
  // A mouse or keyboard message for the control, coordinates in surface pixels.
  [[nodiscard]] Error WindowMessage(std::uint32_t message, std::uint32_t wParam,
                                    std::int32_t lParam);
  [[nodiscard]] Error Resize(int width, int height);
  // Any command id with any values, as given: for tests and for commands this SDK does not
  // know yet.
  [[nodiscard]] Error SendRaw(std::uint32_t messageId, std::span<const Value> values);
  // Closes the view in order: later sends fail with kClosed, the events the service sent for
  // the view before it confirmed the close still arrive, then onClosed (see "Closing a view").
  void Close();

 private:
  friend class Service;
  View(std::shared_ptr<detail::Connection> connection, std::uint32_t id) noexcept
      : m_connection(std::move(connection)), m_id(id) {}
  // `deliver`: the view's callbacks still run until the close is confirmed.
  void CloseView(bool deliver);

  std::shared_ptr<detail::Connection> m_connection;
  std::uint32_t m_id;
  bool m_closed = false;
};

}  // namespace flashclient
