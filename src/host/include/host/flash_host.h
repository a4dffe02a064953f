// CFlashHost: the object that serves one client connection. It owns the hosted control, its
// site and event sink, the drawing surface, and dispatches the client's commands.
#pragma once

#include <windows.h>
#include <ocidl.h>

#include "platform/corvane.h"
#include "platform/flash_control.h"
#include "platform/pixolan.h"
#include "common/com.h"
#include "site/site_host.h"

class CFlashSite;
class CFlashEventSink;

// Inbound command ids.
enum : unsigned int {
  CMD_WINDOW_MESSAGE = 0x1024,
  CMD_FLASH_CREATE = 0x10008,
  CMD_FLASH_SET_MOVIE = 0x10009,
  CMD_FLASH_SET_TRANSPARENT = 0x1000A,
  CMD_FLASH_PLAY = 0x1000B,
  CMD_FLASH_STOP = 0x1000C,
  CMD_FLASH_LOAD_MOVIE = 0x1000D,
  CMD_FLASH_GOTO_LABEL = 0x1000E,
  CMD_FLASH_PLAY_TARGET = 0x1000F,
  CMD_FLASH_SET_VARIABLE = 0x10010,
  CMD_FLASH_CALL_FUNCTION = 0x10011,
  CMD_FLASH_SET_SCALE = 0x10012,
  CMD_FLASH_SET_ALIGN = 0x10013,
  CMD_FLASH_SET_RENDER_ENABLED = 0x10014,
  CMD_FLASH_SET_SCRIPT_ACCESS = 0x10015,
  CMD_FLASH_SET_NETWORKING = 0x10016,
};

// Cursor values carried by the cursor notification.
enum : long {
  FLASH_CURSOR_OTHER = 0,
  FLASH_CURSOR_ARROW = 32512,  // IDC_ARROW
  FLASH_CURSOR_HAND = 32649,   // IDC_HAND
};

class CFlashHost : public SiteHost {
 public:
  explicit CFlashHost(tagChannelCallbacks* callbacks);
  virtual ~CFlashHost();
  CFlashHost(const CFlashHost&) = delete;
  CFlashHost& operator=(const CFlashHost&) = delete;

  tagHostHandlers* Handlers() const noexcept { return m_pHandlers; }

  // Command dispatch: true for the ids of the command rows (protocol/commands.h), false
  // (nothing read) for any other.
  [[nodiscard]] bool OnMessage(unsigned int messageId, void* input);
  // Hands out the control's IShockwaveFlash with one new reference; false without a control.
  [[nodiscard]] bool GetFlash(IShockwaveFlash** flash);

  // Creation of the control.
  [[nodiscard]] bool Create(bool transparent, int width, int height);
  [[nodiscard]] bool CreateFlashObject();
  [[nodiscard]] bool FindFlashControl(wchar_t (&path)[MAX_PATH]);

  // Surface and rendering.
  void Resize(int width, int height);
  void SetTransparent(bool on);
  void SetRenderEnabled(bool on);
  void Invalidate(const RECT* rect) override;
  bool Draw(const RECT& rect);
  void ComposeAlpha(BitmapId main, BitmapId white, const RECT& rect);

  // Input and cursor.
  void ForwardWindowMessage(unsigned int message, unsigned int wParam, long lParam);
  void UpdateCursor();

  // Read by the site for the control's rectangles.
  int Width() const noexcept override { return m_width; }
  int Height() const noexcept override { return m_height; }
  // The channel's callbacks, null once destruction has begun; read by the event sink.
  tagChannelCallbacks* Callbacks() const noexcept { return m_pCallbacks; }

 private:
  friend struct CFlashHostTestAccess;
  friend struct CFlashHostCommands;  // the command handlers (flash_host.cpp)

  // The surface's bitmaps, made and deleted in the one order that Create, Resize, SetTransparent
  // and the destructor share: the main bitmap first, then the white-background one.
  void DeleteSurface() noexcept;
  void CreateSurface(int width, int height, bool transparent) noexcept;
  void DeleteWhiteBitmap() noexcept;
  void CreateWhiteBitmap(int width, int height) noexcept;

  // The site and the sink that the control is handed: each points back at this host, without
  // a count, for as long as the host holds it. The one held before is let go of, its pointer
  // back cut.
  void AttachSite(common::ComPtr<CFlashSite> site) noexcept;
  void AttachSink(common::ComPtr<CFlashEventSink> sink) noexcept;

  tagHostHandlers* m_pHandlers;
  tagChannelCallbacks* m_pCallbacks;
  common::ComPtr<CFlashSite> m_pSite;
  common::ComPtr<CFlashEventSink> m_pSink;
  common::ComPtr<IShockwaveFlash> m_pFlash;
  common::ComPtr<IOleObject> m_pOleObject;
  common::ComPtr<IOleInPlaceObjectWindowless> m_pWindowless;
  int m_width = 0;
  int m_height = 0;
  DWORD m_adviseCookie = 0;
  BitmapId m_bitmap = 0;
  BitmapId m_bitmapWhite = 0;
  bool m_transparent = false;
  bool m_needsFullRedraw = true;
  bool m_renderEnabled = true;
  DWORD m_versionLS = 0;
  DWORD m_versionMS = 0;
};
