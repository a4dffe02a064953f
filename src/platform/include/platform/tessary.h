// The base library: memory trimming, the BSTR holder and the logger. An ABI.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "platform/abi.h"

#ifdef TESSARY_BUILD
#define TESSARY_API __declspec(dllexport)
#else
#define TESSARY_API
#endif

namespace Util::Sys {
// Shrinks the process's memory use: trims the working set and compacts the heaps.
TESSARY_API void PLATFORM_CALL MinimzeMemory();
}  // namespace Util::Sys

// Holds one BSTR and frees it. Not copyable: two holders of one BSTR would free it twice.
class TESSARY_API CZRBSTR {
 public:
  CZRBSTR();
  CZRBSTR(const wchar_t* text);  // NOLINT(google-explicit-constructor): used as a conversion
  ~CZRBSTR();
  CZRBSTR(const CZRBSTR&) = delete;
  CZRBSTR& operator=(const CZRBSTR&) = delete;

  operator wchar_t*() const;  // the held BSTR, for an in-parameter
  wchar_t** operator&();      // the held BSTR's address, for an out-parameter the callee fills

 private:
  wchar_t* m_bstr;
};

// The record the logger reads; its layout is fixed by the library (offsets in the comments).
struct tagLogObj {
  DWORD dwReserved0;           // 0: not written by the front end
  int nLevel;                  // 4
  int nLine;                   // 8
  DWORD dwReserved1;           // 12
  DWORD dwThreadId;            // 16
  DWORD dwTickCount;           // 20
  DWORD dwReserved2;           // 24
  DWORD dwUnused28;            // 28: not written by the front end
  long long llTimeMs;          // 32: milliseconds since 1970-01-01 UTC
  long long llPerfCounter;     // 40: set for levels of 4 and above
  DWORD dwReserved3;           // 48
  const wchar_t* pszFile;      // 52
  const wchar_t* pszFunction;  // 56
  DWORD dwReserved4;           // 60
};

#if defined(_WIN32) && !defined(_WIN64)
static_assert(sizeof(tagLogObj) == 64);
static_assert(offsetof(tagLogObj, nLevel) == 4);
static_assert(offsetof(tagLogObj, nLine) == 8);
static_assert(offsetof(tagLogObj, dwReserved1) == 12);
static_assert(offsetof(tagLogObj, dwThreadId) == 16);
static_assert(offsetof(tagLogObj, dwTickCount) == 20);
static_assert(offsetof(tagLogObj, dwReserved2) == 24);
static_assert(offsetof(tagLogObj, llTimeMs) == 32);
static_assert(offsetof(tagLogObj, llPerfCounter) == 40);
static_assert(offsetof(tagLogObj, dwReserved3) == 48);
static_assert(offsetof(tagLogObj, pszFile) == 52);
static_assert(offsetof(tagLogObj, pszFunction) == 56);
static_assert(offsetof(tagLogObj, dwReserved4) == 60);
#endif

// Formats one line (printf-style wide format, %s = wide string) and writes it. Keeps no
// pointer into the record after it returns.
TESSARY_API void PLATFORM_CALL ZRLog_DoZRLogVW(tagLogObj* record, const wchar_t* module,
                                               const wchar_t* format, char* args);
