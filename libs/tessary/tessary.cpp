// Stand-in for the closed base library: the BSTR holder and the memory trimmer. The logger
// lives in zrlog.cpp.
#include "platform/tessary.h"

#include <oleauto.h>

#include <new>
#include <vector>

CZRBSTR::CZRBSTR() : m_bstr(nullptr) {}

// SysAllocString(nullptr) already gives null; the check says so for the reader.
CZRBSTR::CZRBSTR(const wchar_t* text) : m_bstr(text ? SysAllocString(text) : nullptr) {}

CZRBSTR::~CZRBSTR() { SysFreeString(m_bstr); }

CZRBSTR::operator wchar_t*() const { return m_bstr; }

// A callee that fills an out-parameter overwrites it without freeing what was there, so the
// held string is freed first; otherwise reusing a holder for a second call would leak.
wchar_t** CZRBSTR::operator&() {
  SysFreeString(m_bstr);
  m_bstr = nullptr;
  return &m_bstr;
}

namespace Util::Sys {

namespace {

void CompactHeaps(const HANDLE* heaps, DWORD count) {
  for (DWORD i = 0; i < count; ++i) HeapCompact(heaps[i], 0);
}

}  // namespace

void PLATFORM_CALL MinimzeMemory() {
  // Trimming is a courtesy: it must not change what the caller sees in GetLastError.
  const DWORD error = GetLastError();

  // Compacting first decommits the heaps' free blocks, so the trim below has more to drop.
  // Most processes have a handful of heaps; the fixed array avoids allocating for them.
  HANDLE fixed[64];
  DWORD count = GetProcessHeaps(ARRAYSIZE(fixed), fixed);
  if (count <= ARRAYSIZE(fixed)) {
    CompactHeaps(fixed, count);
  } else {
    try {
      // Heaps may come and go meanwhile; a few tries settle it, and failing just skips it.
      std::vector<HANDLE> heaps;
      for (int attempt = 0; attempt < 4 && count > heaps.size(); ++attempt) {
        heaps.resize(count + 8);
        count = GetProcessHeaps(static_cast<DWORD>(heaps.size()), heaps.data());
      }
      if (count <= heaps.size()) CompactHeaps(heaps.data(), count);
    } catch (const std::bad_alloc&) {
    }
  }

  // (SIZE_T)-1 for both bounds asks the system to take out as many pages as it can.
  SetProcessWorkingSetSize(GetCurrentProcess(), static_cast<SIZE_T>(-1), static_cast<SIZE_T>(-1));
  SetLastError(error);
}

}  // namespace Util::Sys
