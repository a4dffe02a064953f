#include "service/service_main.h"

#include <windows.h>

#include <new>

#include "host/event_sink.h"
#include "host/flash_host.h"
#include "site/host_timer.h"

// The library's static objects live in this one file so that their order is fixed: the
// registrar is constructed last, so it is destroyed first and unregisters the channel while
// the timer registry still exists.
GUID g_flashEventsIid = GUID_NULL;
TimerRegistry g_timerRegistry;
static CChannelRegistrar g_channelRegistrar;

CChannelRegistrar::CChannelRegistrar() {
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
