// The host's calls through the channel's callback table. Each is skipped while the table is
// null (teardown) or the channel left the entry empty; their results are not used.
#pragma once

#include <windows.h>

#include "platform/channel_msg.h"
#include "platform/corvane.h"
#include "platform/pixolan.h"

// Hands one message to the channel.
inline void SendNotification(tagChannelCallbacks* callbacks, CChannelMsg& message) {
  if (callbacks && callbacks->pfnSend) callbacks->pfnSend(callbacks->pContext, &message);
}

// The surface was rebuilt at this size.
inline void NotifySurfaceResized(tagChannelCallbacks* callbacks, int width, int height) {
  if (callbacks && callbacks->pfnOnSurfaceResized) {
    callbacks->pfnOnSurfaceResized(callbacks->pContext, width, height);
  }
}

// The rectangle of this bitmap was just painted.
inline void NotifyFramePainted(tagChannelCallbacks* callbacks, BitmapId bitmap, const RECT& rect) {
  if (callbacks && callbacks->pfnOnFramePainted) {
    callbacks->pfnOnFramePainted(callbacks->pContext, bitmap, rect.left, rect.top, rect.right,
                                 rect.bottom);
  }
}

// The control could not be created: the only failure the client is told of.
inline void NotifyCreateFailed(tagChannelCallbacks* callbacks) {
  if (callbacks && callbacks->pfnOnCreateFailed) callbacks->pfnOnCreateFailed(callbacks->pContext);
}
