// Functions and classes that corvane.dll exports for its own use across the library's parts
// and for its tests, beside the public declarations in platform/corvane.h. The host never
// sees them.
#pragma once

#ifdef CORVANE_BUILD
#define CORVANE_INTERNAL __declspec(dllexport)
#else
#define CORVANE_INTERNAL __declspec(dllimport)
#endif
