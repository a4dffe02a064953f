// A library that registers a channel from its static constructor and unregisters it from its
// static destructor, as the service library does: both then run under the loader lock.
#include "platform/corvane.h"

namespace {

constexpr int kProbeServerId = 0x7E57;

tagHostHandlers* PLATFORM_CALL ProbeFactory(tagChannelCallbacks*) { return nullptr; }

bool g_registered = false;

struct Registrar {
  Registrar() { g_registered = CreateServerChannel("corvane-probe", kProbeServerId, ProbeFactory); }
  ~Registrar() { DestroyServerChannel(kProbeServerId); }
} g_registrar;

}  // namespace

extern "C" __declspec(dllexport) PFN_HOST_FACTORY ProbeFactoryAddress() { return ProbeFactory; }
extern "C" __declspec(dllexport) bool ProbeRegistered() { return g_registered; }
