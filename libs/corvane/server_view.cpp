#include "corvane/server_view.h"

#include <cstdio>
#include <string>

#include "protocol/frame.h"
#include "protocol/service_frames.h"
#include "protocol/values.h"
#include "corvane/server.h"
#include "corvane/streams.h"
#include "platform/channel_msg.h"

namespace corvane {

using protocol::FrameKind;

ServerView::ServerView(Server& server, std::uint32_t viewId, protocol::SurfaceMode mode) noexcept
    : m_server(&server), m_viewId(viewId), m_surface(mode) {
  m_callbacks.pfnOnCreateFailed = &OnCreateFailed;
  m_callbacks.pfnSend = &Send;
  m_callbacks.pfnOnSurfaceResized = &OnSurfaceResized;
  m_callbacks.pfnOnFramePainted = &OnFramePainted;
  m_callbacks.pContext = this;
}

bool ServerView::OnMessage(unsigned int messageId, void* input) {
  return m_handlers && m_handlers->pfnOnMessage &&
         m_handlers->pfnOnMessage(m_handlers->pHost, messageId, input);
}

bool ServerView::OnResize(int width, int height) {
  return m_handlers && m_handlers->pfnOnResize &&
         m_handlers->pfnOnResize(m_handlers->pHost, width, height);
}

void ServerView::Destroy() {
  // The table is freed by pfnDestroy: forget it first, so nothing can reach it afterwards.
  tagHostHandlers* handlers = m_handlers;
  m_handlers = nullptr;
  if (handlers && handlers->pfnDestroy) handlers->pfnDestroy(handlers->pHost);
}

void ServerView::Detach() noexcept {
  m_server = nullptr;
  m_handlers = nullptr;
  m_surface.Release();
}

void PLATFORM_CALL ServerView::OnCreateFailed(void* context) {
  auto* view = static_cast<ServerView*>(context);
  if (!view->m_server) return;
  view->m_server->SendFrame(FrameKind::kCreateFailed, view->m_viewId, {});
}

void PLATFORM_CALL ServerView::Send(void* context, CChannelMsg* message) {
  auto* view = static_cast<ServerView*>(context);
  if (!message || !view->m_server) return;
  OutputStream output;
  message->Serialize(&output);
  // A message with a value missing in the middle would be misread; it is dropped instead,
  // and the client told which, so that it does not wait for it.
  if (output.failed()) {
    Log(L"an outbound message could not be serialised and was dropped");
    std::uint32_t id = 0;
    protocol::Reader written(output.bytes());
    char what[40] = "a notification";
    if (written.ReadUInt32(id)) std::snprintf(what, sizeof what, "notification 0x%X", id);
    view->m_server->SendError(
        view->m_viewId, protocol::ErrorCode::kNotificationDropped,
        std::string(what) + " was dropped: its values do not fit a frame (a string holds at most " +
            std::to_string(protocol::kMaxStringUnits) + " UTF-16 units)");
    return;
  }
  // While the surface cannot be shared, the notification that follows each repaint goes with
  // the repaint's report: a client must not be told of frames it cannot see.
  if (!view->m_surface.shared() && protocol::IsFrameReadyNotification(output.bytes())) return;
  view->m_server->SendFrame(FrameKind::kNotification, view->m_viewId, output.bytes());
}

void PLATFORM_CALL ServerView::OnSurfaceResized(void* context, int width, int height) {
  auto* view = static_cast<ServerView*>(context);
  if (!view->m_server) return;
  SurfaceWriter::Shared shared;
  const common::Status resized =
      view->m_surface.Resize(width, height, view->m_server->clientProcess(), shared);
  protocol::Writer payload;
  protocol::Encode(protocol::SurfaceResizedPayload{shared.width, shared.height,
                                                   shared.clientHandle, shared.sectionBytes,
                                                   shared.generation},
                   payload);
  view->m_server->SendFrame(FrameKind::kSurfaceResized, view->m_viewId, payload.bytes());
  if (!resized.ok()) {
    Log(L"surface: " + std::wstring(resized.message.begin(), resized.message.end()));
    view->m_server->SendError(view->m_viewId, protocol::ErrorCode::kSurface, resized.message);
  }
}

void PLATFORM_CALL ServerView::OnFramePainted(void* context, unsigned int bitmapId, int left,
                                              int top, int right, int bottom) {
  auto* view = static_cast<ServerView*>(context);
  // No section, no frames: the surface's error was sent once, with the size.
  if (!view->m_server || !view->m_surface.shared()) return;
  const SurfaceWriter::Painted painted =
      view->m_surface.Paint(bitmapId, RECT{left, top, right, bottom});
  protocol::Writer payload;
  protocol::Encode(protocol::FramePaintedPayload{painted.generation, painted.paintNumber,
                                                 painted.frameNumber, painted.rect.left,
                                                 painted.rect.top, painted.rect.right,
                                                 painted.rect.bottom, bitmapId},
                   payload);
  view->m_server->SendFrame(FrameKind::kFramePainted, view->m_viewId, payload.bytes());
}

}  // namespace corvane
