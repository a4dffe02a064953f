// Reads and sets the host's private state from tests.
#pragma once

#include <string>

#include "event_sink.h"
#include "host/flash_host.h"
#include "site/flash_site.h"
#include "support/fake_control.h"

struct CFlashHostTestAccess {
  // Gives the host a control as creation would leave it: the three interface fields.
  static void AttachControl(CFlashHost& host, fake::FakeControl* control) {
    host.m_pFlash = common::ComPtr<IShockwaveFlash>(static_cast<IShockwaveFlash*>(control));
    host.m_pOleObject = common::ComPtr<IOleObject>(static_cast<IOleObject*>(control));
    host.m_pWindowless = common::ComPtr<IOleInPlaceObjectWindowless>(
        static_cast<IOleInPlaceObjectWindowless*>(control));
  }
  // The host's own hold on them, as creation takes it.
  static void SetSink(CFlashHost& host, CFlashEventSink* sink, DWORD cookie) {
    host.AttachSink(common::ComPtr<CFlashEventSink>(sink));
    host.m_adviseCookie = cookie;
  }
  static void SetSite(CFlashHost& host, CFlashSite* site) {
    host.AttachSite(common::ComPtr<CFlashSite>(site));
  }
  static void SetSurface(CFlashHost& host, int width, int height, BitmapId main, BitmapId white,
                         bool transparent) {
    host.m_width = width;
    host.m_height = height;
    host.m_bitmap = main;
    host.m_bitmapWhite = white;
    host.m_transparent = transparent;
  }
  static void SetFullRedraw(CFlashHost& host, bool on) { host.m_needsFullRedraw = on; }
  // As when the control did not give its windowless object at creation.
  static void DropWindowless(CFlashHost& host) { host.m_pWindowless.reset(); }
  // Stands for the start of destruction, which silences the host's callbacks.
  static void SetCallbacks(CFlashHost& host, tagChannelCallbacks* callbacks) {
    host.m_pCallbacks = callbacks;
  }

  static CFlashSite* Site(const CFlashHost& h) { return h.m_pSite.get(); }
  static CFlashEventSink* Sink(const CFlashHost& h) { return h.m_pSink.get(); }
  static bool HasControl(const CFlashHost& h) { return static_cast<bool>(h.m_pFlash); }
  static bool HasOleObject(const CFlashHost& h) { return static_cast<bool>(h.m_pOleObject); }
  static bool HasWindowless(const CFlashHost& h) { return static_cast<bool>(h.m_pWindowless); }
  static int Width(const CFlashHost& h) { return h.m_width; }
  static int Height(const CFlashHost& h) { return h.m_height; }
  static BitmapId Bitmap(const CFlashHost& h) { return h.m_bitmap; }
  static BitmapId BitmapWhite(const CFlashHost& h) { return h.m_bitmapWhite; }
  static bool Transparent(const CFlashHost& h) { return h.m_transparent; }
  static bool NeedsFullRedraw(const CFlashHost& h) { return h.m_needsFullRedraw; }
  static bool RenderEnabled(const CFlashHost& h) { return h.m_renderEnabled; }
  static DWORD AdviseCookie(const CFlashHost& h) { return h.m_adviseCookie; }
  static DWORD VersionMS(const CFlashHost& h) { return h.m_versionMS; }
  static DWORD VersionLS(const CFlashHost& h) { return h.m_versionLS; }
  static tagChannelCallbacks* Callbacks(const CFlashHost& h) { return h.m_pCallbacks; }

  // The host's bitmaps as the bitmap library reports them when locked whole, e.g.
  // "main 8x6, white none"; "none" for an id that cannot be locked (0 included).
  static std::string BitmapSizes(const CFlashHost& h) {
    auto size = [](BitmapId id) -> std::string {
      tagBitmapBits bits{};
      if (!LockBitmapBits(id, &bits, nullptr)) return "none";
      UnlockBitmapBits(id, 0);
      return std::to_string(bits.nWidth) + "x" + std::to_string(bits.nHeight);
    };
    return "main " + size(h.m_bitmap) + ", white " + size(h.m_bitmapWhite);
  }
};
