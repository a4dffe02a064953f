// Stand-in for the closed bitmap library: 32 bpp top-down DIB sections named by 32-bit ids.
//
// Decisions the ABI leaves open, fixed here (tests/pixolan pins each of them):
// - Bounds: each side 1..kMaxSide (16384) pixels and at most kMaxBytes (512 MiB) of pixels.
//   Anything else, and a failing CreateDIBSection, gives id 0 and one debug-output line.
// - Ids count up from 1 and are never reused while the library is loaded; after 2^32 - 1
//   creations CreateSystemBitmap gives 0 rather than wrap.
// - Locks nest: every successful LockBitmapBits adds one to the bitmap's lock count and
//   UnlockBitmapBits takes one away; unlocking an unlocked or unknown id does nothing and
//   returns FALSE. A DIB section's bits are always mapped, so a lock is bookkeeping plus a
//   GdiFlush; it does not keep GDI out. DeleteBitmap of a locked bitmap still frees it (the
//   caller's pointers then dangle) and says so on the debug output.
// - A rectangle must satisfy 0 <= left <= right <= width and 0 <= top <= bottom <= height.
//   An empty rectangle that does so succeeds with a 0-wide or 0-high block whose pBits is
//   the rectangle's top-left (possibly one past a row's last pixel; never dereferenceable)
//   and counts as a lock. Any other rectangle, an unknown id or a null record fails.
// - A failing LockBitmapBits zeroes the record (when there is one), so that a caller who
//   ignores the result finds a null pBits instead of stale pixels. A successful one puts the
//   id into the first reserved field and 0 into the second.
#include "platform/pixolan.h"

#include <climits>
#include <cstdint>
#include <cstdarg>
#include <cwchar>
#include <new>
#include <unordered_map>
#include <utility>

#include "common/locks.h"

namespace {

constexpr int kMaxSide = 16384;
constexpr unsigned long long kMaxBytes = 512ULL * 1024 * 1024;
constexpr LONG kBytesPerPixel = 4;

// Debug output only: the bitmap library must not depend on the base library's logger.
void Trace(const wchar_t* format, ...) {
  wchar_t line[256];
  va_list args;
  va_start(args, format);
  // _vsnwprintf has the Microsoft meaning of %s; vswprintf under MinGW would not. It does
  // not terminate a line that fills the buffer, hence the reserved last character.
  _vsnwprintf(line, 255, format, args);
  va_end(args);
  line[255] = L'\0';
  OutputDebugStringW(line);
}

// Owns one DIB section; the pixel pointer belongs to it and dies with it.
class Bitmap {
 public:
  Bitmap(HBITMAP handle, BYTE* bits, LONG width, LONG height) noexcept
      : m_handle(handle), m_bits(bits), m_width(width), m_height(height) {}
  Bitmap(Bitmap&& other) noexcept
      : m_handle(std::exchange(other.m_handle, nullptr)),
        m_bits(std::exchange(other.m_bits, nullptr)),
        m_width(other.m_width),
        m_height(other.m_height),
        m_locks(other.m_locks) {}
  Bitmap& operator=(Bitmap&&) = delete;
  Bitmap(const Bitmap&) = delete;
  Bitmap& operator=(const Bitmap&) = delete;
  ~Bitmap() {
    if (m_handle) DeleteObject(m_handle);
  }

  HBITMAP handle() const noexcept { return m_handle; }
  BYTE* bits() const noexcept { return m_bits; }
  LONG width() const noexcept { return m_width; }
  LONG height() const noexcept { return m_height; }
  // 32 bpp rows are always DWORD-aligned, so the DIB's row pitch is exactly 4 × width.
  LONG stride() const noexcept { return m_width * kBytesPerPixel; }
  unsigned locks() const noexcept { return m_locks; }
  void AddLock() noexcept { ++m_locks; }
  bool RemoveLock() noexcept {
    if (m_locks == 0) return false;
    --m_locks;
    return true;
  }

 private:
  HBITMAP m_handle;
  BYTE* m_bits;
  LONG m_width;
  LONG m_height;
  unsigned m_locks = 0;
};

// All bitmaps of the process. The library may be called from any thread; g_lock guards
// g_bitmaps and g_lastId, and is never taken twice by one thread. GDI work (creating,
// deleting) happens outside the lock.
SRWLOCK g_lock = SRWLOCK_INIT;
std::unordered_map<BitmapId, Bitmap> g_bitmaps;
BitmapId g_lastId = 0;

// Call with g_lock held; the pointer is good until the lock is released.
Bitmap* Find(BitmapId id) {
  auto it = g_bitmaps.find(id);
  return it == g_bitmaps.end() ? nullptr : &it->second;
}

bool SizeAllowed(int width, int height) {
  if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) return false;
  // In 64 bits: in 32 bits a byte count such as 32768 × 32768 × 4 would wrap to 0.
  unsigned long long bytes =
      1ULL * static_cast<unsigned>(width) * static_cast<unsigned>(height) * kBytesPerPixel;
  return bytes <= kMaxBytes;
}

}  // namespace

BitmapId PLATFORM_CALL CreateSystemBitmap(int width, int height) {
  if (!SizeAllowed(width, height)) {
    Trace(
        L"pixolan: CreateSystemBitmap(%d, %d) refused: each side must be 1..%d and the "
        L"pixels at most %u MiB\n",
        width, height, kMaxSide, static_cast<unsigned>(kMaxBytes >> 20));
    return 0;
  }

  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(info.bmiHeader);
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;  // negative: top-down, row 0 is the top row
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP handle = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (!handle || !bits) {
    Trace(L"pixolan: CreateDIBSection(%d, %d) failed, error %lu\n", width, height, GetLastError());
    if (handle) DeleteObject(handle);
    return 0;
  }
  Bitmap bitmap(handle, static_cast<BYTE*>(bits), width, height);

  try {
    common::ExclusiveLock guard(g_lock);
    if (g_lastId == UINT_MAX) {
      Trace(L"pixolan: CreateSystemBitmap: all ids are used up\n");
      return 0;  // bitmap frees the DIB
    }
    BitmapId id = g_lastId + 1;
    g_bitmaps.emplace(id, std::move(bitmap));
    g_lastId = id;
    return id;
  } catch (const std::bad_alloc&) {
    Trace(L"pixolan: CreateSystemBitmap(%d, %d): out of memory\n", width, height);
    return 0;
  }
}

BOOL PLATFORM_CALL DeleteBitmap(BitmapId id) {
  if (id == 0) return FALSE;
  // The node leaves the map under the lock; its DIB is deleted after the lock is released.
  std::unordered_map<BitmapId, Bitmap>::node_type node;
  {
    common::ExclusiveLock guard(g_lock);
    node = g_bitmaps.extract(id);
  }
  if (!node) return FALSE;
  if (node.mapped().locks() != 0) {
    Trace(L"pixolan: DeleteBitmap(%u) while locked %u time(s)\n", id, node.mapped().locks());
  }
  return TRUE;
}

BOOL PLATFORM_CALL LockBitmapBits(BitmapId id, tagBitmapBits* bits, const RECT* rect) {
  if (!bits) return FALSE;
  *bits = tagBitmapBits{};
  common::ExclusiveLock guard(g_lock);
  Bitmap* found = Find(id);
  if (!found) return FALSE;
  Bitmap& bitmap = *found;

  RECT block{0, 0, bitmap.width(), bitmap.height()};
  if (rect) {
    if (rect->left < 0 || rect->top < 0 || rect->left > rect->right || rect->top > rect->bottom ||
        rect->right > bitmap.width() || rect->bottom > bitmap.height()) {
      return FALSE;
    }
    block = *rect;
  }

  // GDI may still hold batched drawing for this bitmap; the caller must see it.
  GdiFlush();
  bitmap.AddLock();
  bits->dwReserved0 = id;
  bits->nWidth = block.right - block.left;
  bits->nHeight = block.bottom - block.top;
  bits->nStride = bitmap.stride();
  bits->dwReserved4 = 0;
  bits->pBits = bitmap.bits() + static_cast<size_t>(block.top) * bitmap.stride() +
                static_cast<size_t>(block.left) * kBytesPerPixel;
  return TRUE;
}

BOOL PLATFORM_CALL UnlockBitmapBits(BitmapId id, int /*reserved*/) {
  common::ExclusiveLock guard(g_lock);
  Bitmap* bitmap = Find(id);
  return bitmap && bitmap->RemoveLock() ? TRUE : FALSE;
}

HBITMAP PLATFORM_CALL GetBitmapHandle(BitmapId id) {
  common::ExclusiveLock guard(g_lock);
  const Bitmap* bitmap = Find(id);
  return bitmap ? bitmap->handle() : nullptr;
}
