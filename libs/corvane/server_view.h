// One view of a connection: one host made by the channel's factory, the callback table the
// host talks back through, and the view's shared surface.
#pragma once

#include <windows.h>

#include <cstdint>

#include "corvane/surface_writer.h"
#include "platform/corvane.h"

namespace corvane {

class Server;

class ServerView {
 public:
  ServerView(Server& server, std::uint32_t viewId, protocol::SurfaceMode mode) noexcept;
  ~ServerView() = default;
  ServerView(const ServerView&) = delete;
  ServerView& operator=(const ServerView&) = delete;

  // The table handed to the factory; its address must not change while the host lives.
  tagChannelCallbacks* callbacks() noexcept { return &m_callbacks; }
  void Attach(tagHostHandlers* handlers) noexcept { m_handlers = handlers; }

  // The host's handlers; each returns the handler's result (false without a host).
  bool OnMessage(unsigned int messageId, void* input);
  bool OnResize(int width, int height);
  // pfnDestroy; the host and its handler table are gone afterwards.
  void Destroy();
  // The connection goes without the host (it could not be called): the callback table stays
  // valid and does nothing from now on, and the surface is let go.
  void Detach() noexcept;

 private:
  static void PLATFORM_CALL OnCreateFailed(void* context);
  static void PLATFORM_CALL Send(void* context, CChannelMsg* message);
  static void PLATFORM_CALL OnSurfaceResized(void* context, int width, int height);
  static void PLATFORM_CALL OnFramePainted(void* context, unsigned int bitmapId, int left, int top,
                                           int right, int bottom);

  Server* m_server;  // null once detached
  std::uint32_t m_viewId;
  tagChannelCallbacks m_callbacks{};
  tagHostHandlers* m_handlers = nullptr;
  SurfaceWriter m_surface;
};

}  // namespace corvane
