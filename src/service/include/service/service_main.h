// The library's outer shell: the server channel registration, the factory and the entry point.
#pragma once

#include "platform/corvane.h"
#include "protocol/ids.h"

inline constexpr int FLASH_SERVER_ID = protocol::kServerId;
inline constexpr const char* kFlashChannelName = protocol::kChannelName.data();

// Registers the server channel for as long as the library is loaded. Exactly one instance
// exists, a static object of the library.
class CChannelRegistrar {
 public:
  CChannelRegistrar();
  virtual ~CChannelRegistrar();
  CChannelRegistrar(const CChannelRegistrar&) = delete;
  CChannelRegistrar& operator=(const CChannelRegistrar&) = delete;
};

// Creates one host per client connection and returns its handler table, or null when the
// host cannot be allocated.
tagHostHandlers* PLATFORM_CALL FlashHostFactory(tagChannelCallbacks* callbacks) noexcept;

extern "C" __declspec(dllexport) int __cdecl IPCServiceMain();
