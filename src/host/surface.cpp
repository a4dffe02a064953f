// The drawing surface: the off-screen bitmaps the windowless control paints into, and the
// paint of one dirty rectangle (twice, over black and over white, in transparent mode).
#include <ole2.h>

#include <cstdint>

#include "alpha.h"
#include "channel_calls.h"
#include "host/flash_host.h"
#include "platform/pixolan.h"
#include "platform/tessary.h"
#include "notifications.h"
#include "common/com.h"
#include "common/parallel.h"
#include "common/simd_copy.h"
#include "common/win.h"

namespace {

// One lock of a bitmap's pixels, ended when the owner goes out of scope. Owners declared one
// after the other unlock in reverse order.
class BitmapLock {
 public:
  BitmapLock(BitmapId id, const RECT* rect) noexcept
      : m_id(id), m_locked(LockBitmapBits(id, &m_bits, rect) != 0) {}
  ~BitmapLock() {
    if (m_locked) UnlockBitmapBits(m_id, 0);
  }
  BitmapLock(const BitmapLock&) = delete;
  BitmapLock& operator=(const BitmapLock&) = delete;

  explicit operator bool() const noexcept { return m_locked; }
  const tagBitmapBits& bits() const noexcept { return m_bits; }

 private:
  BitmapId m_id;
  tagBitmapBits m_bits{};  // declared before m_locked: the lock fills it in the initialiser
  bool m_locked;
};

// Sets every byte of a whole bitmap, row padding included, to one value. A bitmap that cannot
// be locked keeps what it holds.
void FillBitmap(BitmapId id, uint8_t value) noexcept {
  BitmapLock lock(id, nullptr);
  if (!lock) return;
  const tagBitmapBits& bits = lock.bits();
  if (!bits.pBits || bits.nHeight <= 0 || bits.nStride <= 0) return;
  // Whole pixels only: the count is rounded down to a multiple of 4.
  uint64_t bytes =
      (uint64_t{static_cast<uint32_t>(bits.nHeight)} * static_cast<uint32_t>(bits.nStride)) &
      ~uint64_t{3};
  if (bytes > SIZE_MAX) return;
  // Every transparent paint clears both surfaces whole, so this is most of a frame's memory
  // traffic; the C runtime's memset runs at a fraction of what the vector fill reaches, and
  // a large surface is filled on several cores at once.
  const size_t count = static_cast<size_t>(bytes);
  common::FillBytesInParts(bits.pBits, value, count, common::Stores::kAuto,
                           common::PartsFor(count));
}

// Hands one DC to the control. A DC that could not be made is not passed on: the control
// would be asked to paint into nothing.
void PaintInto(IViewObjectEx* view, DWORD aspect, HDC dc, const RECT& bounds) noexcept {
  if (dc) OleDraw(view, aspect, dc, &bounds);
}

void ClipTo(HDC dc, const RECT& rect) noexcept {
  if (dc) IntersectClipRect(dc, rect.left, rect.top, rect.right, rect.bottom);
}

}  // namespace

// Both ids go to the library, main first, also when they are 0: an id 0 is the library's to
// ignore, so no call depends on what the surface held.
void CFlashHost::DeleteSurface() noexcept {
  DeleteBitmap(m_bitmap);
  m_bitmap = 0;
  DeleteWhiteBitmap();
}

void CFlashHost::DeleteWhiteBitmap() noexcept {
  DeleteBitmap(m_bitmapWhite);
  m_bitmapWhite = 0;
}

// The ids are stored unchecked: a creation that failed leaves whatever the library returned.
void CFlashHost::CreateSurface(int width, int height, bool transparent) noexcept {
  m_bitmap = CreateSystemBitmap(width, height);
  if (transparent) CreateWhiteBitmap(width, height);
}

void CFlashHost::CreateWhiteBitmap(int width, int height) noexcept {
  m_bitmapWhite = CreateSystemBitmap(width, height);
}

void CFlashHost::Resize(int width, int height) {
  if (width == m_width && height == m_height) return;
  m_width = width;
  m_height = height;
  m_needsFullRedraw = true;

  if (m_pOleObject) {
    common::ComPtr<IOleInPlaceObject> inPlace;
    if (SUCCEEDED(m_pOleObject.query(IID_IOleInPlaceObject, inPlace)) && inPlace) {
      const RECT rect{0, 0, width, height};
      inPlace->SetObjectRects(&rect, &rect);
    }
  }

  DeleteSurface();
  CreateSurface(width, height, m_transparent);
  NotifySurfaceResized(m_pCallbacks, width, height);
}

void CFlashHost::SetTransparent(bool on) {
  if (on == m_transparent || !m_pFlash) return;
  m_needsFullRedraw = true;
  m_transparent = on;
  {
    CZRBSTR mode(on ? L"transparent" : L"opaque");
    m_pFlash->put_WMode(mode);
  }
  if (on) {
    CreateWhiteBitmap(m_width, m_height);
  } else {
    DeleteWhiteBitmap();
  }
}

void CFlashHost::SetRenderEnabled(bool on) {
  m_renderEnabled = on;
  // Invalidations that came while rendering was off were dropped, so switching on repaints
  // everything, also when rendering was on already.
  if (on) Invalidate(nullptr);
}

void CFlashHost::Invalidate(const RECT* rect) {
  if (!m_pCallbacks || !m_renderEnabled || m_width <= 0 || m_height <= 0) return;

  const RECT dirty = (!rect || m_needsFullRedraw) ? RECT{0, 0, m_width, m_height} : *rect;
  // Not clipped: a rectangle that reaches outside the surface is dropped whole, and the
  // full-repaint mark waits for the next pass.
  if (dirty.left < 0 || dirty.top < 0 || dirty.right > m_width || dirty.bottom > m_height) {
    return;
  }

  Draw(dirty);

  // The paint runs the control, which may have reached back into the host: look again.
  if (m_pCallbacks && m_renderEnabled) {
    CFrameReadyMsg ready(SIZE{m_width, m_height});
    SendNotification(m_pCallbacks, ready);
  }
  m_needsFullRedraw = false;
}

bool CFlashHost::Draw(const RECT& rect) {
  if (!m_pFlash) return false;
  common::ComPtr<IViewObjectEx> view;
  if (FAILED(m_pFlash.query(IID_IViewObjectEx, view)) || !view) return false;

  // From the origin to the dirty rectangle's far edges, not to the surface size.
  const RECT bounds{0, 0, rect.right, rect.bottom};

  if (m_transparent) {
    // Cleared whole, whatever the rectangle: outside it the frame then holds nothing.
    FillBitmap(m_bitmap, 0x00);
    FillBitmap(m_bitmapWhite, 0xFF);
    {
      // Declaration order makes the exit order: both selections undone, then both DCs deleted.
      common::UniqueMemoryDc black(CreateCompatibleDC(nullptr));
      common::UniqueMemoryDc white(CreateCompatibleDC(nullptr));
      common::ScopedSelectObject blackSelection(black.get(), GetBitmapHandle(m_bitmap));
      common::ScopedSelectObject whiteSelection(white.get(), GetBitmapHandle(m_bitmapWhite));
      ClipTo(black.get(), rect);
      ClipTo(white.get(), rect);
      PaintInto(view.get(), DVASPECT_TRANSPARENT, black.get(), bounds);
      PaintInto(view.get(), DVASPECT_TRANSPARENT, white.get(), bounds);
    }
    ComposeAlpha(m_bitmap, m_bitmapWhite, rect);
  } else {
    // Not cleared: outside the rectangle the pixels keep what earlier paints left there.
    common::UniqueMemoryDc dc(CreateCompatibleDC(nullptr));
    common::ScopedSelectObject selection(dc.get(), GetBitmapHandle(m_bitmap));
    ClipTo(dc.get(), rect);
    PaintInto(view.get(), DVASPECT_OPAQUE, dc.get(), bounds);
  }

  NotifyFramePainted(m_pCallbacks, m_bitmap, rect);
  return true;
}

void CFlashHost::ComposeAlpha(BitmapId main, BitmapId white, const RECT& rect) {
  BitmapLock mainLock(main, &rect);
  if (!mainLock) return;
  BitmapLock whiteLock(white, &rect);  // released before mainLock: white, then main
  if (!whiteLock) return;

  const tagBitmapBits& m = mainLock.bits();
  const tagBitmapBits& w = whiteLock.bits();
  if (m.nWidth != w.nWidth || m.nHeight != w.nHeight) return;
  if (m.nWidth <= 0 || m.nHeight <= 0 || !m.pBits || !w.pBits) return;
  // The pass reads two blocks and writes one: a large one goes on several cores at once.
  const size_t bytes = size_t{3} * static_cast<size_t>(m.nWidth) * static_cast<size_t>(m.nHeight) * 4;
  alpha::ComposeInParts(m.pBits, m.nStride, w.pBits, w.nStride, m.nWidth, m.nHeight,
                        common::PartsFor(bytes));
}
