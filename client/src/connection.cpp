#include "connection.h"

#include <new>

#include "protocol/service_frames.h"
#include "protocol/values.h"
#include "error.h"

namespace flashclient::detail {
using protocol::FrameKind;

namespace {

std::wstring ToWide(std::u16string_view text) { return std::wstring(text.begin(), text.end()); }

std::wstring ToWide(const protocol::StringValue& value) {
  std::wstring text(value.size(), L'\0');
  value.CopyTo(text.data());
  return text;
}

// Reads one of the four integer kinds into the Value of that kind.
template <typename Word>
bool ReadWord(protocol::Reader& reader, bool (protocol::Reader::*read)(Word&) noexcept,
              Value (*make)(Word), Value& value) {
  Word word = 0;
  const bool ok = (reader.*read)(word);
  value = make(word);
  return ok;
}

// What one read asks the pipe for.
using protocol::kReadBytes;

// A section the service duplicated into this process for a view of this connection that the
// SDK no longer keeps: nobody else will close it.
void CloseOrphanSection(const protocol::Frame& frame) {
  if (frame.kind != FrameKind::kSurfaceResized) return;
  protocol::SurfaceResizedPayload resized;
  (void)protocol::Decode(frame.payload, resized);
  if (const std::uint32_t handle = resized.sectionHandle)
    CloseHandle(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(handle)));
}

// Checked before every callback: the one before may have destroyed the View.
bool Live(const ViewState& view) { return !view.detached; }

// ---- Notifications, by id: each reads what it knows and calls its typed callback ----------

void OnFrameReady(ViewState& view, protocol::Reader& reader) {
  protocol::Size32 size;
  reader.ReadSize(size);
  if (Live(view) && view.callbacks.onFrameReady) view.callbacks.onFrameReady(size.cx, size.cy);
}

void OnFsCommand(ViewState& view, protocol::Reader& reader) {
  protocol::StringValue command, args;
  reader.ReadString(command);
  reader.ReadString(args);
  if (Live(view) && view.callbacks.onFsCommand)
    view.callbacks.onFsCommand(ToWide(command), ToWide(args));
}

void OnFlashCall(ViewState& view, protocol::Reader& reader) {
  protocol::StringValue request;
  reader.ReadString(request);
  if (Live(view) && view.callbacks.onFlashCall) view.callbacks.onFlashCall(ToWide(request));
}

void OnCursor(ViewState& view, protocol::Reader& reader) {
  std::int32_t cursor = 0;
  reader.ReadLong32(cursor);
  if (Live(view) && view.callbacks.onCursor) view.callbacks.onCursor(cursor);
}

struct NotificationHandler {
  std::uint32_t id;
  void (*handle)(ViewState& view, protocol::Reader& reader);
};
constexpr NotificationHandler kNotifications[] = {
    {notification::kFrameReady, OnFrameReady},
    {notification::kFsCommand, OnFsCommand},
    {notification::kFlashCall, OnFlashCall},
    {notification::kCursor, OnCursor},
};

// One value of a notification's list, of the kind its tag says; false for an unknown tag or a
// truncated value.
bool ReadValue(protocol::Reader& reader, protocol::ValueTag tag, Value& value) {
  switch (tag) {
    case protocol::ValueTag::kInt32:
      return ReadWord(reader, &protocol::Reader::ReadInt32, &Value::Int, value);
    case protocol::ValueTag::kUInt32:
      return ReadWord(reader, &protocol::Reader::ReadUInt32, &Value::UInt, value);
    case protocol::ValueTag::kLong32:
      return ReadWord(reader, &protocol::Reader::ReadLong32, &Value::Long, value);
    case protocol::ValueTag::kULong32:
      return ReadWord(reader, &protocol::Reader::ReadULong32, &Value::ULong, value);
    case protocol::ValueTag::kString:
    case protocol::ValueTag::kNullString: {
      protocol::StringValue v;
      const bool ok = reader.ReadString(v);
      value = v.isNull() ? Value::NullString() : Value::String(ToWide(v));
      return ok;
    }
    case protocol::ValueTag::kSize: {
      protocol::Size32 v;
      const bool ok = reader.ReadSize(v);
      value = Value::Size(v.cx, v.cy);
      return ok;
    }
  }
  return false;
}

// The values after the id, decoded again from the start: the typed callback read only what it
// knows. An unknown tag or a truncated value ends the list there.
std::vector<Value> NotificationValues(std::span<const std::uint8_t> payload) {
  protocol::Reader all(payload);
  std::uint32_t ignored = 0;
  all.ReadUInt32(ignored);
  std::vector<Value> values;
  protocol::ValueTag tag{};
  for (Value value; all.PeekTag(tag) && ReadValue(all, tag, value);) {
    values.push_back(std::move(value));
  }
  return values;
}

void DispatchNotification(ViewState& view, std::span<const std::uint8_t> payload) {
  protocol::Reader reader(payload);
  std::uint32_t id = 0;
  reader.ReadUInt32(id);
  for (const NotificationHandler& handler : kNotifications) {
    if (handler.id == id) {
      handler.handle(view, reader);
      break;
    }
  }
  if (Live(view) && view.callbacks.onNotification)
    view.callbacks.onNotification(id, NotificationValues(payload));
}

// ---- Frames for a view, by kind -------------------------------------------------------------

void OnViewOpened(Connection&, ViewState& view, const protocol::Frame&) {
  view.opened = true;
  if (Live(view) && view.callbacks.onOpened) view.callbacks.onOpened();
}

void OnViewClosed(Connection& connection, ViewState& view, const protocol::Frame& frame) {
  // The last frame of the view: its state, and the section it maps, go once the dispatch is
  // over.
  view.ended = true;
  view.closing = false;
  connection.ForgetView(frame.viewId);
  if (Live(view) && view.callbacks.onClosed) view.callbacks.onClosed();
}

void OnViewError(Connection& connection, ViewState& view, const protocol::Frame& frame) {
  protocol::ErrorPayload error;
  (void)protocol::Decode(frame.payload, error);
  const std::wstring message = ToWide(error.text);
  if (!view.opened) {
    // Refused open: the view never existed in the service.
    view.ended = true;
    view.refusal = Failure(ErrorKind::kRefused, message);
    connection.ForgetView(frame.viewId);
  }
  ViewCallbacks& on = view.callbacks;
  if (Live(view) && on.onError) on.onError(error.code, message);
  if (view.ended && Live(view) && on.onClosed) on.onClosed();
}

void OnCreateFailed(Connection&, ViewState& view, const protocol::Frame&) {
  if (Live(view) && view.callbacks.onCreateFailed) view.callbacks.onCreateFailed();
}

void OnNotHandled(Connection&, ViewState& view, const protocol::Frame& frame) {
  protocol::NotHandledPayload notHandled;
  (void)protocol::Decode(frame.payload, notHandled);
  if (Live(view) && view.callbacks.onNotHandled) view.callbacks.onNotHandled(notHandled.messageId);
}

void OnSurfaceResized(Connection&, ViewState& view, const protocol::Frame& frame) {
  protocol::SurfaceResizedPayload resized;
  (void)protocol::Decode(frame.payload, resized);
  const std::int32_t width = resized.width, height = resized.height;
  // A section that does not map leaves the view without pixels until the next size, as
  // Present shows: its frames still come, with null pixels. The view is not told more,
  // because a section that is not there is also how the service reports a surface it
  // could not share (with its own error frame) or a size of nothing (with none).
  [[maybe_unused]] const common::Status mapped =
      view.surface.Resize(width, height, resized.sectionHandle, resized.sectionBytes,
                          resized.generation);
  if (Live(view) && view.callbacks.onSurfaceSize) view.callbacks.onSurfaceSize(width, height);
}

void OnFramePainted(Connection&, ViewState& view, const protocol::Frame& frame) {
  protocol::FramePaintedPayload p;
  (void)protocol::Decode(frame.payload, p);
  FrameView shown = view.surface.Present(p.generation, p.paintNumber, p.frameNumber,
                                         Rect{p.left, p.top, p.right, p.bottom});
  shown.bitmapId = p.bitmapId;
  if (Live(view) && view.callbacks.onFrame) view.callbacks.onFrame(shown);
}

void OnNotification(Connection&, ViewState& view, const protocol::Frame& frame) {
  DispatchNotification(view, frame.payload);
}

struct ViewFrameHandler {
  FrameKind kind;
  void (*handle)(Connection& connection, ViewState& view, const protocol::Frame& frame);
};
// Frames of other kinds are passed over.
constexpr ViewFrameHandler kViewFrames[] = {
    {FrameKind::kViewOpened, OnViewOpened},     {FrameKind::kViewClosed, OnViewClosed},
    {FrameKind::kError, OnViewError},           {FrameKind::kCreateFailed, OnCreateFailed},
    {FrameKind::kNotHandled, OnNotHandled},     {FrameKind::kSurfaceResized, OnSurfaceResized},
    {FrameKind::kFramePainted, OnFramePainted}, {FrameKind::kNotification, OnNotification},
};

}  // namespace

Connection::Connection(Launched launched, const ServiceOptions& options, std::unique_ptr<PipeIo> io)
    : m_options(options),
      m_io(std::move(io)),
      m_pipe(std::move(launched.pipe)),
      m_process(std::move(launched.process)),
      m_processId(launched.processId),
      m_readEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      m_writeEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

Connection::~Connection() { Shutdown(); }

void Connection::Shutdown() noexcept {
  if (m_shutDown) return;
  m_shutDown = true;
  if (m_pipe) {
    m_io->Cancel(m_pipe.get(), nullptr);
    if (m_readPending) {
      DWORD ignored = 0;
      m_io->Result(m_pipe.get(), &m_readOverlapped, &ignored, TRUE);
      m_readPending = false;
    }
    // The service sees the pipe break, destroys its views and exits.
    m_pipe.reset();
  }
  if (m_process && WaitForSingleObject(m_process.get(), ExitWaitMs()) != WAIT_OBJECT_0) {
    TerminateProcess(m_process.get(), 1);
    WaitForSingleObject(m_process.get(), ExitWaitMs());
  }
}

void Connection::Lose(ServiceLost::Reason reason, std::wstring message) {
  if (m_lost || m_pendingLoss || m_shutDown) return;
  ServiceLost lost;
  lost.reason = reason;
  lost.message = std::move(message);
  // A process closes its pipe while it exits: a short wait lets the loss name the exit code.
  if (m_process && WaitForSingleObject(m_process.get(), ExitWaitMs()) == WAIT_OBJECT_0) {
    GetExitCodeProcess(m_process.get(), &lost.exitCode);
    const std::wstring code = std::to_wstring(lost.exitCode);
    if (reason == ServiceLost::Reason::kPipeBroken) {
      // The service said nothing before its pipe broke: it did not choose to end. The code
      // is no help in telling a kill from a clean exit (Wine reports 0 for a killed process).
      lost.reason = ServiceLost::Reason::kEndedUnexpectedly;
      lost.message =
          L"the service ended unexpectedly, without closing its connection (its "
          L"process reports exit code " +
          code + L")";
    } else if (reason == ServiceLost::Reason::kServiceClosed) {
      lost.message += L" (exit code " + code + L")";
    }
  }
  m_pendingLoss = std::move(lost);
}

Error Connection::Send(FrameKind kind, std::uint32_t viewId,
                       std::span<const std::uint8_t> payload) {
  // A lost service stays lost after Restart shut its connection down.
  if (lost()) return Failure(ErrorKind::kServiceLost, L"the service is lost");
  if (m_shutDown) return Failure(ErrorKind::kClosed, L"the service connection is closed");
  m_out.clear();
  if (!protocol::AppendFrame(m_out, kind, viewId, payload))
    return Failure(ErrorKind::kInvalidArgument, L"the command is too large");
  const DWORD size = static_cast<DWORD>(m_out.size());
  OVERLAPPED overlapped{};
  overlapped.hEvent = m_writeEvent.get();
  common::PipeWriteResult written;
  if (m_io->Write(m_pipe.get(), m_out.data(), size, &overlapped)) {
    DWORD done = 0;
    if (!m_io->Result(m_pipe.get(), &overlapped, &done, TRUE)) {
      written.error = GetLastError();
    } else if (done != size) {
      written.error = ERROR_WRITE_FAULT;
    }
  } else if (GetLastError() == ERROR_IO_PENDING) {
    written = AwaitWrite(overlapped, size, static_cast<DWORD>(m_options.writeTimeout.count()));
  } else {
    written.error = GetLastError();
  }
  // Part of the frame may have gone: whatever the cancellation left, the stream is lost.
  if (written.timedOut) {
    Lose(ServiceLost::Reason::kWriteFailed, L"a send timed out");
    return Failure(ErrorKind::kTimeout, L"the service took in nothing within the write timeout");
  }
  if (!written.ok()) {
    std::wstring why = L"a send failed with error " + std::to_wstring(written.error);
    if (written.peerClosed()) {
      // The service closed its end, but what it wrote before is still in the pipe, perhaps
      // with its closing frame: the read side says how it ended, once that has been
      // dispatched. Nothing more goes out meanwhile.
      m_brokenSend = BrokenSend{std::move(why), GetTickCount64() + ExitWaitMs()};
    } else {
      Lose(ServiceLost::Reason::kWriteFailed, std::move(why));
    }
    return Failure(ErrorKind::kServiceLost, L"the send failed", written.error);
  }
  return {};
}

common::PipeWriteResult Connection::AwaitWrite(OVERLAPPED& overlapped, DWORD size,
                                               DWORD timeoutMs) {
  common::PipeWriteResult result;
  const ULONGLONG deadline = GetTickCount64() + timeoutMs;
  for (;;) {
    // The service may be waiting for its own write to be taken before it reads again: take in
    // what it writes, for the next Poll to dispatch, so that neither side waits for good.
    const bool reading = !m_pendingLoss && !m_readEnd && StartRead();
    const HANDLE handles[] = {m_writeEvent.get(), m_readEvent.get()};
    const ULONGLONG now = GetTickCount64();
    const DWORD wait = now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
    const DWORD woke = WaitForMultipleObjects(reading ? 2 : 1, handles, FALSE, wait);
    if (woke == WAIT_OBJECT_0 + 1) {
      DWORD read = 0;
      static_cast<void>(TakeRead(read));
      continue;
    }
    if (woke != WAIT_OBJECT_0) {
      result.timedOut = true;
      m_io->Cancel(m_pipe.get(), &overlapped);
    }
    break;
  }
  DWORD written = 0;
  if (!m_io->Result(m_pipe.get(), &overlapped, &written, TRUE)) {
    result.error = GetLastError();
  } else if (written != size) {
    result.error = ERROR_WRITE_FAULT;
  }
  return result;
}

bool Connection::StartRead() {
  if (m_readPending) return true;
  if (m_readEnd) return false;
  try {
    m_incoming.resize(kReadBytes);
  } catch (const std::bad_alloc&) {
    Lose(ServiceLost::Reason::kPipeBroken, L"no memory to read from the pipe");
    return false;
  }
  m_readOverlapped = OVERLAPPED{};
  m_readOverlapped.hEvent = m_readEvent.get();
  if (!m_io->Read(m_pipe.get(), m_incoming.data(), static_cast<DWORD>(kReadBytes),
                  &m_readOverlapped) &&
      GetLastError() != ERROR_IO_PENDING && GetLastError() != ERROR_MORE_DATA) {
    ReadEnded(GetLastError());
    return false;
  }
  m_readPending = true;
  return true;
}

bool Connection::TakeRead(DWORD& read) {
  m_readPending = false;
  read = 0;
  if (!m_io->Result(m_pipe.get(), &m_readOverlapped, &read, FALSE) &&
      GetLastError() != ERROR_MORE_DATA) {
    ReadEnded(GetLastError());
    return false;
  }
  m_incoming.resize(read);
  // The parser takes the buffer over when it holds nothing, and gives storage back for the
  // next read; a failure shows in Next.
  static_cast<void>(m_parser.Feed(std::move(m_incoming)));
  return true;
}

void Connection::ReadEnded(DWORD code) {
  if (!m_readEnd) m_readEnd = L"the pipe broke (error " + std::to_wstring(code) + L")";
}

Error Connection::SendMessage(std::uint32_t viewId, std::uint32_t messageId,
                              std::span<const Value> values) {
  protocol::Writer writer;
  writer.WriteUInt32(messageId);
  for (const Value& value : values) {
    switch (value.kind) {
      case Value::Kind::kInt: writer.WriteInt32(static_cast<std::int32_t>(value.word)); break;
      case Value::Kind::kUInt: writer.WriteUInt32(value.word); break;
      case Value::Kind::kLong: writer.WriteLong32(static_cast<std::int32_t>(value.word)); break;
      case Value::Kind::kULong: writer.WriteULong32(value.word); break;
      case Value::Kind::kString: writer.WriteString(value.text.data(), value.text.size()); break;
      case Value::Kind::kNullString: writer.WriteNullString(); break;
      case Value::Kind::kSize: writer.WriteSize({value.size.cx, value.size.cy}); break;
    }
  }
  if (writer.failed()) return Failure(ErrorKind::kInvalidArgument, L"a value is too large");
  return Send(FrameKind::kMessage, viewId, writer.bytes());
}

std::pair<std::uint32_t, std::shared_ptr<ViewState>> Connection::AddView(ViewCallbacks callbacks) {
  auto state = std::make_shared<ViewState>();
  state->callbacks = std::move(callbacks);
  const std::uint32_t id = m_nextViewId++;
  m_views.emplace(id, state);
  return {id, state};
}

std::shared_ptr<ViewState> Connection::FindView(std::uint32_t id) const {
  const auto found = m_views.find(id);
  return found == m_views.end() ? nullptr : found->second;
}

void Connection::ForgetView(std::uint32_t id) { m_views.erase(id); }

int Connection::Poll(Milliseconds timeout, const ServiceCallbacks& callbacks) {
  const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(timeout.count());
  int dispatched = 0;
  bool shortRead = false;
  for (;;) {
    if (m_shutDown || m_lost) return dispatched;
    // What the service sent before its end comes before the loss, its closing frame among
    // it: a frame a send took in, and what the last read brought. Only a send that failed
    // on its own side is reported at once: part of a frame may have gone.
    const bool writeFailed =
        m_pendingLoss && m_pendingLoss->reason == ServiceLost::Reason::kWriteFailed;
    if (!writeFailed && !DispatchParsed(callbacks, dispatched)) return dispatched;
    // The pipe ended without a closing frame before it.
    if (!m_pendingLoss && m_readEnd) Lose(ServiceLost::Reason::kPipeBroken, *m_readEnd);
    if (m_pendingLoss) {
      ServiceLost lost = std::move(*m_pendingLoss);
      m_pendingLoss.reset();
      m_lost = true;
      for (auto& [id, view] : m_views) view->ended = true;
      if (callbacks.onLost) callbacks.onLost(lost);
      return dispatched + 1;
    }
    // A short read took everything the pipe held: the answer is back without another call
    // into the system; the next Poll starts the next read. Once a send found the service's
    // end closed, reading goes on to the break, which says how the service ended.
    if (dispatched && shortRead && !m_brokenSend) return dispatched;
    if (!StartRead()) continue;
    const ULONGLONG now = GetTickCount64();
    // Once something was dispatched, only what has already arrived is taken.
    const ULONGLONG until = m_brokenSend ? m_brokenSend->deadline : dispatched ? now : deadline;
    const DWORD wait = now >= until ? 0 : static_cast<DWORD>(until - now);
    if (WaitForSingleObject(m_readEvent.get(), wait) != WAIT_OBJECT_0) {
      if (!m_brokenSend) return dispatched;
      // The read side never showed the break the send found: the send's finding decides.
      Lose(ServiceLost::Reason::kPipeBroken, m_brokenSend->why);
      continue;
    }
    DWORD read = 0;
    if (!TakeRead(read)) continue;
    shortRead = read < kReadBytes;
  }
}

bool Connection::DispatchParsed(const ServiceCallbacks& callbacks, int& dispatched) {
  protocol::Frame frame;
  for (;;) {
    const auto status = m_parser.Next(frame);
    if (status == protocol::FrameParser::Parsed::kNeedMore) return true;
    if (status == protocol::FrameParser::Parsed::kError) {
      const std::string why = m_parser.error();
      Lose(ServiceLost::Reason::kBrokenFraming,
           L"the service sent a broken frame: " + std::wstring(why.begin(), why.end()));
      return true;
    }
    Dispatch(frame, callbacks);
    ++dispatched;
    if (m_shutDown) return false;
  }
}

void Connection::Dispatch(const protocol::Frame& frame, const ServiceCallbacks& callbacks) {
  if (frame.viewId == 0) {
    DispatchToService(frame, callbacks);
    return;
  }
  // Held for the call: a callback may close its own view.
  std::shared_ptr<ViewState> view = FindView(frame.viewId);
  if (!view) {
    if (frame.viewId < m_nextViewId) CloseOrphanSection(frame);
    return;
  }
  ++view->dispatching;
  DispatchToView(*view, frame);
  --view->dispatching;
}

void Connection::DispatchToService(const protocol::Frame& frame, const ServiceCallbacks& callbacks) {
  if (frame.kind == FrameKind::kError && callbacks.onError) {
    protocol::ErrorPayload error;
    (void)protocol::Decode(frame.payload, error);
    callbacks.onError(error.code, ToWide(error.text));
  } else if (frame.kind == FrameKind::kClosing) {
    protocol::ClosingPayload closing;
    (void)protocol::Decode(frame.payload, closing);
    Lose(ServiceLost::Reason::kServiceClosed,
         L"the service closed its connection in order: " + ToWide(closing.why));
  }
}

void Connection::DispatchToView(ViewState& view, const protocol::Frame& frame) {
  for (const ViewFrameHandler& handler : kViewFrames) {
    if (handler.kind == frame.kind) {
      handler.handle(*this, view, frame);
      return;
    }
  }
}

}  // namespace flashclient::detail
