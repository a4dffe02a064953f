// Shared by the surface tests: a host with a recording channel and an in-test control, pixel
// access to the real bitmap library's bitmaps, painters, and recorders of the calls the host
// makes into the bitmap library and GDI (through the test program's import table).
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/flash_host.h"
#include "platform/pixolan.h"
#include "notifications.h"
#include "support/channel_recorder.h"
#include "support/dib.h"
#include "support/fake_control.h"
#include "support/host_access.h"
#include "support/host_fixture.h"
#include "support/iat_patch.h"
#include "support/pixels.h"
#include "common/win.h"

namespace surface_test {

using Access = CFlashHostTestAccess;

using testing_support::Bgra;
using testing_support::Inside;
using testing_support::RectCase;
constexpr uint8_t RedOf(uint32_t p) { return static_cast<uint8_t>(p >> 16); }
constexpr uint8_t AlphaOf(uint32_t p) { return static_cast<uint8_t>(p >> 24); }
constexpr uint32_t ColourOf(uint32_t p) { return p & 0x00FFFFFF; }

// A whole bitmap's pixels, row after row, and the bytes of its row padding.
struct Pixels {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> values;
  uint32_t at(int x, int y) const { return values[static_cast<size_t>(y) * width + x]; }
  uint32_t& at(int x, int y) { return values[static_cast<size_t>(y) * width + x]; }
};

inline Pixels ReadPixels(BitmapId id) {
  Pixels p;
  tagBitmapBits bits{};
  if (!LockBitmapBits(id, &bits, nullptr)) {
    ADD_FAILURE() << "bitmap " << id << " cannot be locked";
    return p;
  }
  p.width = bits.nWidth;
  p.height = bits.nHeight;
  for (int y = 0; y < bits.nHeight; ++y) {
    auto* row = reinterpret_cast<const uint32_t*>(bits.pBits + y * bits.nStride);
    p.values.insert(p.values.end(), row, row + bits.nWidth);
  }
  UnlockBitmapBits(id, 0);
  return p;
}

inline void WritePixels(BitmapId id, const Pixels& p) {
  tagBitmapBits bits{};
  ASSERT_TRUE(LockBitmapBits(id, &bits, nullptr)) << "bitmap " << id;
  ASSERT_EQ(bits.nWidth, p.width);
  ASSERT_EQ(bits.nHeight, p.height);
  for (int y = 0; y < p.height; ++y) {
    auto* row = reinterpret_cast<uint32_t*>(bits.pBits + y * bits.nStride);
    for (int x = 0; x < p.width; ++x) row[x] = p.at(x, y);
  }
  UnlockBitmapBits(id, 0);
}

// A pattern that differs from pixel to pixel in every byte, alpha included.
inline Pixels Pattern(int width, int height, uint32_t seed) {
  Pixels p{width, height, {}};
  uint32_t v = seed * 2654435761u + 1;
  for (int i = 0; i < width * height; ++i) {
    v = v * 1664525u + 1013904223u;
    p.values.push_back(v);
  }
  return p;
}

// What the channel saw, one line per callback or message.
inline std::vector<std::string> Trace(const fake::ChannelRecorder& channel) {
  std::vector<std::string> lines;
  for (const fake::Event& e : channel.events) {
    switch (e.type) {
      case fake::Event::CreateFailed: lines.push_back("create failed"); break;
      case fake::Event::SurfaceResized:
        lines.push_back("resized " + std::to_string(e.a) + " " + std::to_string(e.b));
        break;
      case fake::Event::FramePainted:
        lines.push_back("painted #" + std::to_string(e.bitmap) + " " + std::to_string(e.a) + " " +
                        std::to_string(e.b) + " " + std::to_string(e.c) + " " +
                        std::to_string(e.d));
        break;
      case fake::Event::Send:
        if (e.writes.size() == 2 && e.writes[0].kind == fake::Kind::UInt &&
            e.writes[0].number == NTF_FRAME_READY && e.writes[1].kind == fake::Kind::Size) {
          lines.push_back("ready " + std::to_string(e.writes[1].size.cx) + "x" +
                          std::to_string(e.writes[1].size.cy));
        } else {
          lines.push_back("sent another message of " + std::to_string(e.writes.size()) + " values");
        }
        break;
    }
  }
  return lines;
}

inline std::string Painted(BitmapId id, const RECT& r) {
  return "painted #" + std::to_string(id) + " " + std::to_string(r.left) + " " +
         std::to_string(r.top) + " " + std::to_string(r.right) + " " + std::to_string(r.bottom);
}
inline std::string Ready(int width, int height) {
  return "ready " + std::to_string(width) + "x" + std::to_string(height);
}
// The call the control records for one IViewObject::Draw.
inline std::string DrawCall(DWORD aspect, const RECT& r) {
  return "Draw(" + std::to_string(aspect) + ",-1," + std::to_string(r.left) + " " +
         std::to_string(r.top) + " " + std::to_string(r.right) + " " + std::to_string(r.bottom) +
         ")";
}
inline std::vector<std::string> DrawCalls(const fake::FakeControl& control) {
  std::vector<std::string> draws;
  for (const std::string& c : control.calls)
    if (c.rfind("Draw(", 0) == 0) draws.push_back(c);
  return draws;
}

// A host as the factory makes it, with the recording channel and, on request, a control.
struct HostFixture : testing_support::HostFixture {
  // Bitmaps of the current mode at this size, as creation leaves them; the full-repaint mark
  // as asked.
  void MakeSurface(int width, int height, bool transparent, bool fullRedraw = false) {
    BitmapId main = CreateSystemBitmap(width, height);
    BitmapId white = transparent ? CreateSystemBitmap(width, height) : 0;
    ASSERT_NE(main, 0u);
    if (transparent) {
      ASSERT_NE(white, 0u);
    }
    Access::SetSurface(*host, width, height, main, white, transparent);
    Access::SetFullRedraw(*host, fullRedraw);
  }
  BitmapId Main() const { return Access::Bitmap(*host); }
  BitmapId White() const { return Access::BitmapWhite(*host); }
};

// A premultiplied 32 bpp image in a memory DC, drawn 1:1 at the origin with AlphaBlend, as a
// control with per-pixel transparency paints.
class PremultipliedImage {
 public:
  PremultipliedImage(int width, int height, const std::vector<uint32_t>& pixels)
      : m_width(width), m_height(height) {
    void* bits = nullptr;
    m_dib.reset(testing_support::CreateTopDownDib32(width, height, &bits));
    m_dc.reset(CreateCompatibleDC(nullptr));
    if (!m_dib || !m_dc || !bits) throw std::runtime_error("cannot make the source image");
    auto* out = static_cast<uint32_t*>(bits);
    for (int i = 0; i < width * height; ++i) out[i] = pixels[i % pixels.size()];
    m_old = SelectObject(m_dc.get(), m_dib.get());
  }
  ~PremultipliedImage() { SelectObject(m_dc.get(), m_old); }
  PremultipliedImage(const PremultipliedImage&) = delete;
  PremultipliedImage& operator=(const PremultipliedImage&) = delete;

  uint32_t at(int x, int y, const std::vector<uint32_t>& pixels) const {
    return pixels[(static_cast<size_t>(y) * m_width + x) % pixels.size()];
  }
  void DrawTo(HDC dc) const {
    BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
    AlphaBlend(dc, 0, 0, m_width, m_height, m_dc.get(), 0, 0, m_width, m_height, blend);
  }

 private:
  int m_width;
  int m_height;
  common::UniqueGdiObject m_dib;  // declared before the DC: deleted after the DC lets go of it
  common::UniqueMemoryDc m_dc;
  HGDIOBJ m_old = nullptr;
};

// Fills the whole DC (the host's clip decides what lands) with one colour per call: the first
// call's colour for the first Draw, the second's for the second, and so on round.
inline std::function<void(HDC, DWORD, const RECTL*)> SolidPainter(std::vector<COLORREF> colours,
                                                                  int width, int height) {
  auto calls = std::make_shared<size_t>(0);
  return [colours, width, height, calls](HDC dc, DWORD, const RECTL*) {
    common::UniqueGdiObject brush(CreateSolidBrush(colours[(*calls)++ % colours.size()]));
    RECT all{0, 0, width, height};
    FillRect(dc, &all, static_cast<HBRUSH>(brush.get()));
  };
}

// Records the host's calls into the bitmap library, and lets a test change what a lock
// reports. One recorder at a time.
class PixolanRecorder {
 public:
  PixolanRecorder() { s_active = this; }
  ~PixolanRecorder() { s_active = nullptr; }
  PixolanRecorder(const PixolanRecorder&) = delete;
  PixolanRecorder& operator=(const PixolanRecorder&) = delete;

  // "create 8 4 -> 5", "delete 5", "lock 5 whole", "lock 5 1 2 3 4", "lock 5 ... failed",
  // "unlock 5".
  std::vector<std::string> log;
  // Called after every successful lock, e.g. to shrink the reported block.
  std::function<void(BitmapId, tagBitmapBits&)> afterLock;
  std::set<BitmapId> created;  // ids created and not deleted since the recorder started
  int locks = 0;               // successful locks minus unlocks
  int creates = 0;
  int deletes = 0;

  std::vector<std::string> Matching(const std::string& prefix) const {
    std::vector<std::string> lines;
    for (const std::string& l : log)
      if (l.rfind(prefix, 0) == 0) lines.push_back(l);
    return lines;
  }

 private:
  using CreateFn = BitmapId(PLATFORM_CALL*)(int, int);
  using DeleteFn = BOOL(PLATFORM_CALL*)(BitmapId);
  using LockFn = BOOL(PLATFORM_CALL*)(BitmapId, tagBitmapBits*, const RECT*);
  using UnlockFn = BOOL(PLATFORM_CALL*)(BitmapId, int);

  static BitmapId PLATFORM_CALL Create(int width, int height) {
    PixolanRecorder& r = *s_active;
    BitmapId id = r.m_create.original<CreateFn>()(width, height);
    r.log.push_back("create " + std::to_string(width) + " " + std::to_string(height) + " -> " +
                    std::to_string(id));
    ++r.creates;
    if (id) r.created.insert(id);
    return id;
  }
  static BOOL PLATFORM_CALL Delete(BitmapId id) {
    PixolanRecorder& r = *s_active;
    r.log.push_back("delete " + std::to_string(id));
    ++r.deletes;
    r.created.erase(id);
    return r.m_delete.original<DeleteFn>()(id);
  }
  static BOOL PLATFORM_CALL Lock(BitmapId id, tagBitmapBits* bits, const RECT* rect) {
    PixolanRecorder& r = *s_active;
    BOOL ok = r.m_lock.original<LockFn>()(id, bits, rect);
    std::string line = "lock " + std::to_string(id);
    if (rect) {
      line += " " + std::to_string(rect->left) + " " + std::to_string(rect->top) + " " +
              std::to_string(rect->right) + " " + std::to_string(rect->bottom);
    } else {
      line += " whole";
    }
    if (!ok) line += " failed";
    r.log.push_back(line);
    if (ok) {
      ++r.locks;
      if (r.afterLock) r.afterLock(id, *bits);
    }
    return ok;
  }
  static BOOL PLATFORM_CALL Unlock(BitmapId id, int reserved) {
    PixolanRecorder& r = *s_active;
    r.log.push_back("unlock " + std::to_string(id) +
                    (reserved != 0 ? " reserved " + std::to_string(reserved) : ""));
    --r.locks;
    return r.m_unlock.original<UnlockFn>()(id, reserved);
  }

  static inline PixolanRecorder* s_active = nullptr;
  testing_support::IatPatch m_create{"pixolan.dll", "_Z18CreateSystemBitmapii",
                                     reinterpret_cast<void*>(&Create)};
  testing_support::IatPatch m_delete{"pixolan.dll", "_Z12DeleteBitmapj",
                                     reinterpret_cast<void*>(&Delete)};
  testing_support::IatPatch m_lock{"pixolan.dll", "_Z14LockBitmapBitsjP13tagBitmapBitsPK7tagRECT",
                                   reinterpret_cast<void*>(&Lock)};
  testing_support::IatPatch m_unlock{"pixolan.dll", "_Z16UnlockBitmapBitsji",
                                     reinterpret_cast<void*>(&Unlock)};
};

// Accounts for the memory DCs made in the test program while it lives: which are still alive,
// and which were deleted with a bitmap other than their own still selected (a selection that
// was never undone).
class DcRecorder {
 public:
  DcRecorder() { s_active = this; }
  ~DcRecorder() { s_active = nullptr; }
  DcRecorder(const DcRecorder&) = delete;
  DcRecorder& operator=(const DcRecorder&) = delete;

  int created = 0;
  int deleted = 0;
  int deletedWithSelection = 0;
  std::map<HDC, HGDIOBJ> live;  // DC -> the bitmap it was made with

 private:
  using CreateFn = HDC(WINAPI*)(HDC);
  using DeleteFn = BOOL(WINAPI*)(HDC);

  static HDC WINAPI Create(HDC reference) {
    DcRecorder& r = *s_active;
    HDC dc = r.m_create.original<CreateFn>()(reference);
    if (dc) {
      ++r.created;
      r.live[dc] = GetCurrentObject(dc, OBJ_BITMAP);
    }
    return dc;
  }
  static BOOL WINAPI Delete(HDC dc) {
    DcRecorder& r = *s_active;
    auto it = r.live.find(dc);
    if (it != r.live.end()) {
      ++r.deleted;
      if (GetCurrentObject(dc, OBJ_BITMAP) != it->second) ++r.deletedWithSelection;
      r.live.erase(it);
    }
    return r.m_delete.original<DeleteFn>()(dc);
  }

  static inline DcRecorder* s_active = nullptr;
  testing_support::IatPatch m_create{"gdi32.dll", "CreateCompatibleDC",
                                     reinterpret_cast<void*>(&Create)};
  testing_support::IatPatch m_delete{"gdi32.dll", "DeleteDC", reinterpret_cast<void*>(&Delete)};
};

}  // namespace surface_test
