#include "service/service_main.h"

#include <windows.h>

#include <new>

#include "host/flash_host.h"
#include "site/host_timers.h"

static CChannelRegistrar g_channelRegistrar;

// The host timer table is made before the channel is registered, so that it is destroyed after
// the channel is unregistered: the hosts that go with the channel still end their timers.
CChannelRegistrar::CChannelRegistrar() {
  HostTimers();
  CreateServerChannel(kFlashChannelName, FLASH_SERVER_ID, &FlashHostFactory);
}

CChannelRegistrar::~CChannelRegistrar() { DestroyServerChannel(FLASH_SERVER_ID); }

tagHostHandlers* PLATFORM_CALL FlashHostFactory(tagChannelCallbacks* callbacks) noexcept {
  // A host that cannot be built, the object or its handler table, is answered with no table:
  // the channel refuses this one client instead of the exception ending the service. A
  // constructor that throws has its object's memory given back by the new-expression.
  try {
    return (new CFlashHost(callbacks))->Handlers();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

extern "C" __declspec(dllexport) int __cdecl IPCServiceMain() {
  if (!InitServerByCommandLine(FLASH_SERVER_ID, GetCommandLineW())) return 0;
  MSG msg;
  // -1 (an error) does not end the loop: only WM_QUIT does.
  while (GetMessageW(&msg, nullptr, 0, 0) != 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return 0;
}
