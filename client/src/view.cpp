#include <array>
#include <cstddef>
#include <type_traits>
#include <utility>

#include "connection.h"
#include "error.h"
#include "protocol/commands.h"
#include "protocol/service_frames.h"
#include "protocol/values.h"
#include "flashclient/flashclient.h"

namespace flashclient {
namespace {

using detail::Connection;
using detail::Failure;

Error Closed() { return Failure(ErrorKind::kClosed, L"the view is closed"); }
Error NegativeSize() { return Failure(ErrorKind::kInvalidArgument, L"negative size"); }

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

namespace {

// One argument's value, of the kind its command row says: the row, not the method, decides
// how each argument travels, and an argument that does not fit its row's kind fails the build.
template <protocol::ArgKind Kind, typename T>
Value EncodeArg(const T& v) {
  using protocol::ArgKind;
  if constexpr (Kind == ArgKind::kSwitch) {
    static_assert(std::is_same_v<T, bool>, "a switch is a bool");
    return Value::Int(v ? 1 : 0);
  } else if constexpr (Kind == ArgKind::kString) {
    static_assert(std::is_convertible_v<T, std::wstring_view>, "a string argument is text");
    return Value::String(v);
  } else if constexpr (Kind == ArgKind::kSize) {
    static_assert(std::is_same_v<T, protocol::Size32>, "a size argument is a Size32");
    return Value::Size(v.cx, v.cy);
  } else {
    static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool> && sizeof(T) == 4,
                  "an integer argument is a 32-bit integer");
    if constexpr (Kind == ArgKind::kInt32)
      return Value::Int(static_cast<std::int32_t>(v));
    else if constexpr (Kind == ArgKind::kUInt32)
      return Value::UInt(static_cast<std::uint32_t>(v));
    else if constexpr (Kind == ArgKind::kLong32)
      return Value::Long(static_cast<std::int32_t>(v));
    else
      return Value::ULong(static_cast<std::uint32_t>(v));
  }
}

template <std::uint32_t Id, std::size_t... I, typename... A>
std::array<Value, sizeof...(A)> EncodeRow(std::index_sequence<I...>, const A&... args) {
  constexpr const protocol::Command& row = protocol::CommandRow(Id);
  static_assert(row.argCount == sizeof...(A), "a method passes every argument of its row");
  return {EncodeArg<row.args[I].kind>(args)...};
}

// The values of command Id's message, from its row.
template <std::uint32_t Id, typename... A>
std::array<Value, sizeof...(A)> Encode(const A&... args) {
  return EncodeRow<Id>(std::index_sequence_for<A...>(), args...);
}

// Sends command Id with these arguments, encoded from its row.
template <std::uint32_t Id, typename... A>
Error Send(View& view, const A&... args) {
  const auto values = Encode<Id>(args...);
  return view.SendRaw(Id, values);
}

}  // namespace

Error View::Create(int width, int height, bool transparent) {
  if (width < 0 || height < 0) return NegativeSize();
  return Send<command::kCreate>(*this, protocol::Size32{width, height}, transparent);
}
Error View::SetMovie(std::wstring_view url) { return Send<command::kSetMovie>(*this, url); }
Error View::SetTransparent(bool transparent) {
  return Send<command::kSetTransparent>(*this, transparent);
}
Error View::Play() { return Send<command::kPlay>(*this); }
Error View::Stop() { return Send<command::kStop>(*this); }
Error View::LoadMovie(int layer, std::wstring_view url) {
  return Send<command::kLoadMovie>(*this, layer, url);
}
Error View::GotoLabel(std::wstring_view target, std::wstring_view label) {
  return Send<command::kGotoLabel>(*this, target, label);
}
Error View::PlayTarget(std::wstring_view target) {
  return Send<command::kPlayTarget>(*this, target);
}
Error View::SetVariable(std::wstring_view name, std::wstring_view value) {
  return Send<command::kSetVariable>(*this, name, value);
}
Error View::CallFunction(std::wstring_view request) {
  return Send<command::kCallFunction>(*this, request);
}
Error View::SetScale(std::wstring_view scale) { return Send<command::kSetScale>(*this, scale); }
Error View::SetAlign(std::wstring_view align) { return Send<command::kSetAlign>(*this, align); }
Error View::SetRenderEnabled(bool enabled) {
  return Send<command::kSetRenderEnabled>(*this, enabled);
}
Error View::SetScriptAccess(std::wstring_view access) {
  return Send<command::kSetScriptAccess>(*this, access);
}
Error View::SetNetworking(std::wstring_view networking) {
  return Send<command::kSetNetworking>(*this, networking);
}
Error View::WindowMessage(std::uint32_t message, std::uint32_t wParam, std::int32_t lParam) {
  return Send<command::kWindowMessage>(*this, message, wParam, lParam);
}

Error View::Resize(int width, int height) {
  if (m_closed) return Closed();
  if (width < 0 || height < 0) return NegativeSize();
  protocol::Writer payload;
  protocol::Encode(protocol::ResizePayload{{width, height}}, payload);
  return m_connection->Send(protocol::FrameKind::kResize, m_id, payload.bytes());
}

Error View::SendRaw(std::uint32_t messageId, std::span<const Value> values) {
  if (m_closed) return Closed();
  return m_connection->SendMessage(m_id, messageId, values);
}

}  // namespace flashclient
