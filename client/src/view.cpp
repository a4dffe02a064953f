#include "connection.h"
#include "error.h"
#include "protocol/values.h"
#include "flashclient/flashclient.h"

namespace flashclient {
namespace {

using detail::Connection;
using detail::Failure;

Error Closed() { return Failure(Status::kClosed, L"the view is closed"); }
Error NegativeSize() { return Failure(Status::kInvalidArgument, L"negative size"); }

}  // namespace

View::~View() { CloseView(/*deliver=*/false); }

void View::Close() { CloseView(/*deliver=*/true); }

void View::CloseView(bool deliver) {
  std::shared_ptr<detail::ViewState> state = m_connection->FindView(m_id);
  if (state && !deliver) {
    state->detached = true;
    // What the callbacks hold goes now, unless one of them is running (and destroying this).
    if (state->dispatching == 0) state->callbacks = {};
  }
  if (m_closed) return;
  m_closed = true;
  if (!state) return;
  // A view the service already ended, or a lost service, has nothing to close.
  if (state->ended || m_connection->ended()) {
    m_connection->ForgetView(m_id);
    return;
  }
  // Kept until the service confirms: what it sent before (events, a section for the view)
  // is still on its way, and is delivered or freed as it comes. A failed close is the
  // connection's loss, which Poll reports.
  state->closing = true;
  // A service known to be gone takes no close, but what it sent before it went is still
  // delivered; the loss ends the view.
  if (m_connection->lost()) return;
  if (m_connection->Send(protocol::FrameKind::kCloseView, m_id, {}))
    m_connection->ForgetView(m_id);
}

#define FLASHCLIENT_SEND(id, ...)                       \
  do {                                                  \
    if (m_closed) return Closed();                      \
    const Value values[] = {__VA_ARGS__};               \
    return m_connection->SendMessage(m_id, id, values); \
  } while (false)

Error View::Create(int width, int height, bool transparent) {
  if (width < 0 || height < 0) return NegativeSize();
  FLASHCLIENT_SEND(command::kCreate, Value::Size(width, height), Value::Int(transparent ? 1 : 0));
}
Error View::SetMovie(std::wstring_view url) {
  FLASHCLIENT_SEND(command::kSetMovie, Value::String(url));
}
Error View::SetTransparent(bool transparent) {
  FLASHCLIENT_SEND(command::kSetTransparent, Value::Int(transparent ? 1 : 0));
}
Error View::Play() { return SendRaw(command::kPlay, {}); }
Error View::Stop() { return SendRaw(command::kStop, {}); }
Error View::LoadMovie(int layer, std::wstring_view url) {
  FLASHCLIENT_SEND(command::kLoadMovie, Value::Int(layer), Value::String(url));
}
Error View::GotoLabel(std::wstring_view target, std::wstring_view label) {
  FLASHCLIENT_SEND(command::kGotoLabel, Value::String(target), Value::String(label));
}
Error View::PlayTarget(std::wstring_view target) {
  FLASHCLIENT_SEND(command::kPlayTarget, Value::String(target));
}
Error View::SetVariable(std::wstring_view name, std::wstring_view value) {
  FLASHCLIENT_SEND(command::kSetVariable, Value::String(name), Value::String(value));
}
Error View::CallFunction(std::wstring_view request) {
  FLASHCLIENT_SEND(command::kCallFunction, Value::String(request));
}
Error View::SetScale(std::wstring_view scale) {
  FLASHCLIENT_SEND(command::kSetScale, Value::String(scale));
}
Error View::SetAlign(std::wstring_view align) {
  FLASHCLIENT_SEND(command::kSetAlign, Value::String(align));
}
Error View::SetRenderEnabled(bool enabled) {
  FLASHCLIENT_SEND(command::kSetRenderEnabled, Value::Int(enabled ? 1 : 0));
}
Error View::SetScriptAccess(std::wstring_view access) {
  FLASHCLIENT_SEND(command::kSetScriptAccess, Value::String(access));
}
Error View::SetNetworking(std::wstring_view networking) {
  FLASHCLIENT_SEND(command::kSetNetworking, Value::String(networking));
}
Error View::WindowMessage(std::uint32_t message, std::uint32_t wParam, std::int32_t lParam) {
  // The host reads the message as unsigned long, wParam as unsigned int, lParam as long.
  FLASHCLIENT_SEND(command::kWindowMessage, Value::ULong(message), Value::UInt(wParam),
                   Value::Long(lParam));
}

#undef FLASHCLIENT_SEND

Error View::Resize(int width, int height) {
  if (m_closed) return Closed();
  if (width < 0 || height < 0) return NegativeSize();
  protocol::Writer payload;
  payload.WriteSize({width, height});
  return m_connection->Send(protocol::FrameKind::kResize, m_id, payload.bytes());
}

Error View::SendRaw(std::uint32_t messageId, std::span<const Value> values) {
  if (m_closed) return Closed();
  return m_connection->SendMessage(m_id, messageId, values);
}

}  // namespace flashclient
