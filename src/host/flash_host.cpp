#include "host/flash_host.h"

#include "host/channel_calls.h"
#include "host/event_sink.h"
#include "platform/tessary.h"
#include "site/flash_site.h"
#include "common/com.h"
#include "protocol/ids.h"

// The host's command ids are the wire contract's.
namespace command = protocol::command;
static_assert(CMD_WINDOW_MESSAGE == command::kWindowMessage);
static_assert(CMD_FLASH_CREATE == command::kCreate);
static_assert(CMD_FLASH_SET_MOVIE == command::kSetMovie);
static_assert(CMD_FLASH_SET_TRANSPARENT == command::kSetTransparent);
static_assert(CMD_FLASH_PLAY == command::kPlay);
static_assert(CMD_FLASH_STOP == command::kStop);
static_assert(CMD_FLASH_LOAD_MOVIE == command::kLoadMovie);
static_assert(CMD_FLASH_GOTO_LABEL == command::kGotoLabel);
static_assert(CMD_FLASH_PLAY_TARGET == command::kPlayTarget);
static_assert(CMD_FLASH_SET_VARIABLE == command::kSetVariable);
static_assert(CMD_FLASH_CALL_FUNCTION == command::kCallFunction);
static_assert(CMD_FLASH_SET_SCALE == command::kSetScale);
static_assert(CMD_FLASH_SET_ALIGN == command::kSetAlign);
static_assert(CMD_FLASH_SET_RENDER_ENABLED == command::kSetRenderEnabled);
static_assert(CMD_FLASH_SET_SCRIPT_ACCESS == command::kSetScriptAccess);
static_assert(CMD_FLASH_SET_NETWORKING == command::kSetNetworking);

namespace {

CFlashHost* HostOf(void* host) { return static_cast<CFlashHost*>(host); }

bool PLATFORM_CALL HandleDestroy(void* host) {
  if (!host) return false;
  delete HostOf(host);
  return true;
}

bool PLATFORM_CALL HandleMessage(void* host, unsigned int messageId, void* input) {
  if (!host) return false;
  return HostOf(host)->OnMessage(messageId, input);
}

bool PLATFORM_CALL HandleResize(void* host, int width, int height) {
  if (!host) return false;
  HostOf(host)->Resize(width, height);
  return true;
}

// The plain control commands: one IShockwaveFlash call with the values as they were read.
// Strings go to the control exactly as the channel delivered them, neither copied nor freed.
template <typename Call>
void WithFlash(CFlashHost& host, Call call) {
  common::ComPtr<IShockwaveFlash> flash;
  if (!host.GetFlash(flash.put())) return;
  call(flash.get());
}

}  // namespace

CFlashHost::CFlashHost(tagChannelCallbacks* callbacks)
    : m_pHandlers(new tagHostHandlers{&HandleDestroy, &HandleMessage, &HandleResize, this}),
      m_pCallbacks(callbacks) {}

CFlashHost::~CFlashHost() {
  // From here on nothing reaches the channel, even when the control calls back into the site
  // or the sink during the steps below.
  delete m_pHandlers;
  m_pHandlers = nullptr;
  m_pCallbacks = nullptr;

  if (m_pFlash) m_pFlash->Stop();
  if (m_adviseCookie != 0) UnadviseFlashEvents(m_pOleObject.get(), m_adviseCookie);
  // The control may keep the site and the sink alive after the host is gone: they must not
  // reach it through their back-pointers.
  if (m_pSite) {
    m_pSite->m_pHost = nullptr;
    m_pSite->Release();
    m_pSite = nullptr;
  }
  if (m_pSink) {
    m_pSink->m_pHost = nullptr;
    m_pSink->Release();
    m_pSink = nullptr;
  }
  if (m_pOleObject) m_pOleObject->Close(OLECLOSE_NOSAVE);
  DeleteSurface();
  m_pWindowless.reset();
  m_pOleObject.reset();
  m_pFlash.reset();
}

bool CFlashHost::GetFlash(IShockwaveFlash** flash) {
  if (!m_pFlash) return false;
  m_pFlash.copy_to(flash);
  return true;
}

bool CFlashHost::OnMessage(unsigned int messageId, void* input) {
  switch (messageId) {
    case CMD_WINDOW_MESSAGE: {
      unsigned long message = 0;
      unsigned int wParam = 0;
      long lParam = 0;
      ReadSerialize(input, message);
      ReadSerialize(input, wParam);
      ReadSerialize(input, lParam);
      ForwardWindowMessage(static_cast<unsigned int>(message), wParam, lParam);
      return true;
    }
    case CMD_FLASH_CREATE: {
      tagSIZE size{0, 0};
      int transparent = 0;
      ReadSerialize(input, size);
      ReadSerialize(input, transparent);
      if (!Create(transparent != 0, size.cx, size.cy)) NotifyCreateFailed(m_pCallbacks);
      return true;
    }
    case CMD_FLASH_SET_MOVIE: {
      wchar_t* url = nullptr;
      ReadSerialize(input, url);
      if (m_pFlash) {
        // Set first, so that a repaint the control asks for inside put_Movie is already full.
        m_needsFullRedraw = true;
        m_pFlash->put_Movie(url);
        UpdateCursor();
      }
      Util::Sys::MinimzeMemory();
      return true;
    }
    case CMD_FLASH_SET_TRANSPARENT: {
      int transparent = 0;
      ReadSerialize(input, transparent);
      SetTransparent(transparent != 0);
      return true;
    }
    case CMD_FLASH_PLAY: WithFlash(*this, [](IShockwaveFlash* f) { f->Play(); }); return true;
    case CMD_FLASH_STOP: WithFlash(*this, [](IShockwaveFlash* f) { f->Stop(); }); return true;
    case CMD_FLASH_LOAD_MOVIE: {
      int layer = 0;
      wchar_t* url = nullptr;
      ReadSerialize(input, layer);
      ReadSerialize(input, url);
      WithFlash(*this, [&](IShockwaveFlash* f) { f->LoadMovie(layer, url); });
      return true;
    }
    case CMD_FLASH_GOTO_LABEL: {
      wchar_t* target = nullptr;
      wchar_t* label = nullptr;
      ReadSerialize(input, target);
      ReadSerialize(input, label);
      WithFlash(*this, [&](IShockwaveFlash* f) { f->TGotoLabel(target, label); });
      return true;
    }
    case CMD_FLASH_PLAY_TARGET: {
      wchar_t* target = nullptr;
      ReadSerialize(input, target);
      WithFlash(*this, [&](IShockwaveFlash* f) { f->TPlay(target); });
      return true;
    }
    case CMD_FLASH_SET_VARIABLE: {
      wchar_t* name = nullptr;
      wchar_t* value = nullptr;
      ReadSerialize(input, name);
      ReadSerialize(input, value);
      WithFlash(*this, [&](IShockwaveFlash* f) { f->SetVariable(name, value); });
      return true;
    }
    case CMD_FLASH_CALL_FUNCTION: {
      wchar_t* request = nullptr;
      ReadSerialize(input, request);
      WithFlash(*this, [&](IShockwaveFlash* f) {
        // The holder frees whatever the control returns; the response goes nowhere.
        CZRBSTR response;
        f->CallFunction(request, &response);
      });
      return true;
    }
    case CMD_FLASH_SET_SCALE: {
      wchar_t* scale = nullptr;
      ReadSerialize(input, scale);
      WithFlash(*this, [&](IShockwaveFlash* f) { f->put_Scale(scale); });
      return true;
    }
    case CMD_FLASH_SET_ALIGN: {
      wchar_t* align = nullptr;
      ReadSerialize(input, align);
      WithFlash(*this, [&](IShockwaveFlash* f) { f->put_SAlign(align); });
      return true;
    }
    case CMD_FLASH_SET_RENDER_ENABLED: {
      int enabled = 0;
      ReadSerialize(input, enabled);
      SetRenderEnabled(enabled != 0);
      return true;
    }
    case CMD_FLASH_SET_SCRIPT_ACCESS: {
      wchar_t* access = nullptr;
      ReadSerialize(input, access);
      WithFlash(*this, [&](IShockwaveFlash* f) { f->put_AllowScriptAccess(access); });
      return true;
    }
    case CMD_FLASH_SET_NETWORKING: {
      wchar_t* networking = nullptr;
      ReadSerialize(input, networking);
      WithFlash(*this, [&](IShockwaveFlash* f) { f->put_AllowNetworking(networking); });
      return true;
    }
    default: return false;
  }
}
