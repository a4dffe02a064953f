// The bitmap library: 32 bpp off-screen bitmaps named by 32-bit ids (0 = none). An ABI.
#pragma once

#include <windows.h>

#include <cstddef>

#include "platform/abi.h"

#ifdef PIXOLAN_BUILD
#define PIXOLAN_API __declspec(dllexport)
#else
#define PIXOLAN_API
#endif

// windowsx.h defines DeleteBitmap as a macro for DeleteObject; ours is a function.
#ifdef DeleteBitmap
#undef DeleteBitmap
#endif

using BitmapId = unsigned int;

// Filled by LockBitmapBits: one block of pixels, rows nStride bytes apart, B G R A per pixel.
struct tagBitmapBits {
  DWORD dwReserved0;  // 0: the library's own
  LONG nWidth;        // 4
  LONG nHeight;       // 8
  LONG nStride;       // 12
  DWORD dwReserved4;  // 16: the library's own
  BYTE* pBits;        // 20
};

#if defined(_WIN32) && !defined(_WIN64)
static_assert(sizeof(tagBitmapBits) == 24);
static_assert(offsetof(tagBitmapBits, nWidth) == 4);
static_assert(offsetof(tagBitmapBits, nHeight) == 8);
static_assert(offsetof(tagBitmapBits, nStride) == 12);
static_assert(offsetof(tagBitmapBits, pBits) == 20);
#endif

PIXOLAN_API BitmapId PLATFORM_CALL CreateSystemBitmap(int width, int height);
PIXOLAN_API BOOL PLATFORM_CALL DeleteBitmap(BitmapId id);
PIXOLAN_API BOOL PLATFORM_CALL LockBitmapBits(BitmapId id, tagBitmapBits* bits, const RECT* rect);
PIXOLAN_API BOOL PLATFORM_CALL UnlockBitmapBits(BitmapId id, int reserved);
PIXOLAN_API HBITMAP PLATFORM_CALL GetBitmapHandle(BitmapId id);
