// The process's one table of host timers: each thread-timer id with the sink it must call.
#pragma once

#include <windows.h>
#include <ocmm.h>

#include <map>

class CHostTimer;

struct tagTimerEntry {
  DWORD dwTimeMin;         // as Advise received it
  DWORD dwTimeMax;         // as Advise received it
  ITimerSink* pTimerSink;  // one counted reference, or null
  CHostTimer* pTimer;      // not counted; read for the freeze test only
};

using HostTimerTable = std::map<UINT_PTR, tagTimerEntry>;

// Made on first use and destroyed with the library's other static objects, in the reverse
// order of their making: whatever must still end timers as it is destroyed (the channel, and
// the hosts it owns) calls this before it is made itself.
HostTimerTable& HostTimers() noexcept;
