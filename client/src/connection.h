// One service process and its pipe, as the SDK's Service and Views share it.
#pragma once

#include <windows.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/pipe_writer.h"
#include "protocol/frame.h"
#include "flashclient/flashclient.h"
#include "flashclient/detail/launch.h"
#include "pipe_io.h"
#include "surface_reader.h"

namespace flashclient::detail {

struct ViewState {
  ViewCallbacks callbacks;
  SurfaceReader surface;
  bool opened = false;
  bool ended = false;     // closed by the service or refused
  bool closing = false;   // the client asked for the close; the service has not confirmed it
  bool detached = false;  // the View is gone: its callbacks run no more
  int dispatching = 0;    // callbacks of this view running now (they may destroy the View)
  std::optional<Error> refusal;
};

class Connection {
 public:
  // `io` stands in for the system's pipe calls in tests.
  Connection(Launched launched, const ServiceOptions& options,
             std::unique_ptr<PipeIo> io = std::make_unique<SystemPipeIo>());
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Writes one frame; a failure or timeout ends the connection (reported by the next Poll).
  // A send that finds the service's end closed fails too, and so does every send after it,
  // but the loss is what the read side finds once everything before the break is dispatched:
  // a closing frame, or none.
  // While the pipe does not take the frame at once, what the service writes meanwhile is
  // taken in (and dispatched by the next Poll): a service may be waiting for this side to
  // read before it reads again.
  [[nodiscard]] Error Send(protocol::FrameKind kind, std::uint32_t viewId,
                           std::span<const std::uint8_t> payload);
  [[nodiscard]] Error SendMessage(std::uint32_t viewId, std::uint32_t messageId,
                                  std::span<const Value> values);

  int Poll(Milliseconds timeout, const ServiceCallbacks& callbacks);

  std::pair<std::uint32_t, std::shared_ptr<ViewState>> AddView(ViewCallbacks callbacks);
  std::shared_ptr<ViewState> FindView(std::uint32_t id) const;
  void ForgetView(std::uint32_t id);

  // Closes the pipe and ends the process without reporting a loss; the connection is unusable.
  void Shutdown() noexcept;

  // Lost, or known to be: the loss may still wait for what the service sent before it.
  bool lost() const noexcept { return m_lost || m_pendingLoss || m_brokenSend || m_readEnd; }
  // Nothing more is dispatched: the loss has been reported, or the connection shut down.
  bool ended() const noexcept { return m_lost || m_shutDown; }
  bool shutDown() const noexcept { return m_shutDown; }
  DWORD processId() const noexcept { return m_processId; }
  HANDLE process() const noexcept { return m_process.get(); }

 private:
  void Lose(ServiceLost::Reason reason, std::wstring message);
  // The read side met the break: nothing follows what the parser holds.
  void ReadEnded(DWORD code);
  // Issues the next read unless one is pending; false (and the end recorded) when the pipe
  // gives no more.
  bool StartRead();
  // Takes the completed read into the parser; false (and the end recorded) when it failed.
  bool TakeRead(DWORD& read);
  // Dispatches the whole frames the parser holds; false when a callback shut the connection
  // down.
  bool DispatchParsed(const ServiceCallbacks& callbacks, int& dispatched);
  // Waits for a pending write, taking in reads meanwhile.
  common::PipeWriteResult AwaitWrite(OVERLAPPED& overlapped, DWORD size, DWORD timeoutMs);
  DWORD ExitWaitMs() const noexcept { return static_cast<DWORD>(m_options.exitTimeout.count()); }
  // A frame to the connection (view 0), to a view it keeps, or to one it has let go of, whose
  // section it closes.
  void Dispatch(const protocol::Frame& frame, const ServiceCallbacks& callbacks);
  void DispatchToService(const protocol::Frame& frame, const ServiceCallbacks& callbacks);
  void DispatchToView(ViewState& view, const protocol::Frame& frame);

  ServiceOptions m_options;
  std::unique_ptr<PipeIo> m_io;
  common::UniqueFileHandle m_pipe;
  common::UniqueHandle m_process;
  DWORD m_processId = 0;
  common::UniqueHandle m_readEvent;
  common::UniqueHandle m_writeEvent;
  OVERLAPPED m_readOverlapped{};
  bool m_readPending = false;
  protocol::ByteBuffer m_incoming;  // what the pending read fills
  protocol::FrameParser m_parser{protocol::FrameDirection::kToClient};
  std::vector<std::uint8_t> m_out;
  std::map<std::uint32_t, std::shared_ptr<ViewState>> m_views;
  std::uint32_t m_nextViewId = 1;
  std::optional<ServiceLost> m_pendingLoss;  // recorded during a send, reported by Poll
  std::optional<std::wstring> m_readEnd;     // why the pipe gave no more
  // A send found the service's end closed: the loss is the read side's to decide, by the
  // deadline at the latest.
  struct BrokenSend {
    std::wstring why;
    ULONGLONG deadline;
  };
  std::optional<BrokenSend> m_brokenSend;
  bool m_lost = false;                       // reported
  bool m_shutDown = false;
};

}  // namespace flashclient::detail
