// The channel library: registration of server channels, the server connection and the typed
// value codec. An ABI: record layouts and signatures must not change.
#pragma once

#include <windows.h>

#include "platform/abi.h"

#ifdef CORVANE_BUILD
#define CORVANE_API __declspec(dllexport)
#else
#define CORVANE_API
#endif

class CChannelMsg;

// Supplied by the channel library for each host; valid until the host's pfnDestroy returns.
struct tagChannelCallbacks {
  void(PLATFORM_CALL* pfnOnCreateFailed)(void* pContext);
  void(PLATFORM_CALL* pfnSend)(void* pContext, CChannelMsg* message);
  void* pfnReserved2;  // never called by the host
  void* pfnReserved3;  // never called by the host
  void(PLATFORM_CALL* pfnOnSurfaceResized)(void* pContext, int width, int height);
  void(PLATFORM_CALL* pfnOnFramePainted)(void* pContext, unsigned int bitmapId, int left, int top,
                                         int right, int bottom);
  void* pContext;
};

// Returned by the factory and owned by the host; freed by pfnDestroy.
struct tagHostHandlers {
  bool(PLATFORM_CALL* pfnDestroy)(void* pHost);
  bool(PLATFORM_CALL* pfnOnMessage)(void* pHost, unsigned int messageId, void* input);
  bool(PLATFORM_CALL* pfnOnResize)(void* pHost, int width, int height);
  void* pHost;
};

static_assert(sizeof(void*) != 4 || sizeof(tagChannelCallbacks) == 7 * 4);
static_assert(sizeof(void*) != 4 || sizeof(tagHostHandlers) == 4 * 4);

using PFN_HOST_FACTORY = tagHostHandlers*(PLATFORM_CALL*)(tagChannelCallbacks* callbacks);

CORVANE_API bool PLATFORM_CALL InitServerByCommandLine(int serverId, const wchar_t* commandLine);
CORVANE_API bool PLATFORM_CALL CreateServerChannel(const char* channelName, int serverId,
                                                   PFN_HOST_FACTORY factory);
CORVANE_API bool PLATFORM_CALL DestroyServerChannel(int serverId);

// Reads the next value of an inbound message. A read of the wrong kind, or past the end of the
// message, fails and leaves zero (a null string). Strings are BSTRs owned by the library until
// the handler that received the stream returns.
CORVANE_API bool PLATFORM_CALL ReadSerialize(void* input, int& value);
CORVANE_API bool PLATFORM_CALL ReadSerialize(void* input, unsigned int& value);
CORVANE_API bool PLATFORM_CALL ReadSerialize(void* input, long& value);
CORVANE_API bool PLATFORM_CALL ReadSerialize(void* input, unsigned long& value);
CORVANE_API bool PLATFORM_CALL ReadSerialize(void* input, wchar_t*& value);
CORVANE_API bool PLATFORM_CALL ReadSerialize(void* input, tagSIZE& value);

// Appends the next value of an outbound message. A null string is carried as null.
CORVANE_API bool PLATFORM_CALL WriteSerialize(void* output, unsigned int value);
CORVANE_API bool PLATFORM_CALL WriteSerialize(void* output, long value);
CORVANE_API bool PLATFORM_CALL WriteSerialize(void* output, const wchar_t* value);
CORVANE_API bool PLATFORM_CALL WriteSerialize(void* output, const tagSIZE& value);
