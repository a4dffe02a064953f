// The log front end: fills the record the base library's logger reads and forwards the line.
#pragma once

#include <windows.h>

#include <cstdarg>

#include "platform/tessary.h"

void WriteLog(const wchar_t* file, int line, const wchar_t* function, int level,
              const wchar_t* module, const wchar_t* format, ...);
void WriteLogV(const wchar_t* file, int line, const wchar_t* function, int level,
               const wchar_t* module, const wchar_t* format, va_list args);

// 100-ns intervals since 1601-01-01 to milliseconds since 1970-01-01, truncated toward zero.
long long FileTimeToUnixMs(FILETIME time);
