#include "host/flash_host.h"

#include <cstdint>
#include <initializer_list>
#include <tuple>
#include <type_traits>
#include <utility>

#include "channel_calls.h"
#include "event_sink.h"
#include "platform/tessary.h"
#include "site/flash_site.h"
#include "common/com.h"
#include "protocol/commands.h"

// The host's command ids are the wire contract's.
namespace command = protocol::command;
// Checked at compile time: an id changed on one side alone breaks the build instead of running
// another command.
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

// The cast back is valid because the constructor stores a CFlashHost* in the table's void*
// context.
CFlashHost* HostOf(void* host) { return static_cast<CFlashHost*>(host); }

// Deleting the host also frees the handler table, so neither may be used once this returns.
bool PLATFORM_CALL HandleDestroy(void* host) {
  if (!host) return false;
  delete HostOf(host);
  return true;
}

// False means either a null host or an id that OnMessage does not know.
bool PLATFORM_CALL HandleMessage(void* host, unsigned int messageId, void* input) {
  if (!host) return false;
  return HostOf(host)->OnMessage(messageId, input);
}

bool PLATFORM_CALL HandleResize(void* host, int width, int height) {
  if (!host) return false;
  HostOf(host)->Resize(width, height);
  return true;
}

// The site's and the sink's pointers back to their host are set and cut here alone. The
// control may keep either alive after the host has let go of it: it must not reach the host
// through it then.
template <typename T>
void LetGo(common::ComPtr<T>& held) noexcept {
  if (held) held->SetHost(nullptr);
  held.reset();
}

template <typename T>
void Hold(common::ComPtr<T>& held, common::ComPtr<T> object, CFlashHost* host) noexcept {
  LetGo(held);
  held = std::move(object);
  if (held) held->SetHost(host);
}

// The plain control commands: one IShockwaveFlash call with the values as they were read.
// Strings go to the control exactly as the channel delivered them, neither copied nor freed.
template <typename Call>
void WithFlash(CFlashHost& host, Call call) {
  // This extra reference keeps the control alive until the call is over, even if the call
  // re-enters the host. Without a control the command is dropped, yet OnMessage still answers
  // true.
  common::ComPtr<IShockwaveFlash> flash;
  if (!host.GetFlash(flash.put())) return;
  call(flash.get());
}

}  // namespace

// The initialiser follows the field order of tagHostHandlers. No control exists yet; that waits
// for the create command.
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
  LetGo(m_pSite);
  LetGo(m_pSink);
  if (m_pOleObject) m_pOleObject->Close(OLECLOSE_NOSAVE);
  DeleteSurface();
  m_pWindowless.reset();
  m_pOleObject.reset();
  m_pFlash.reset();
}

void CFlashHost::AttachSite(common::ComPtr<CFlashSite> site) noexcept {
  Hold(m_pSite, std::move(site), this);
}

void CFlashHost::AttachSink(common::ComPtr<CFlashEventSink> sink) noexcept {
  Hold(m_pSink, std::move(sink), this);
}

// On true the caller owns the new reference and must release it; on false the output is left as it
// was.
bool CFlashHost::GetFlash(IShockwaveFlash** flash) {
  if (!m_pFlash) return false;
  m_pFlash.copy_to(flash);
  return true;
}

// One handler per command row (protocol/commands.h). Each takes the command's values as its
// parameters, read in order by their types; a value that does not read is 0 (a null string),
// and the command runs anyway. The table is checked against the rows when it is compiled.
struct CFlashHostCommands {
  static void WindowMessage(CFlashHost& host, unsigned long message, unsigned int wParam,
                            long lParam) {
    host.ForwardWindowMessage(static_cast<unsigned int>(message), wParam, lParam);
  }
  static void Create(CFlashHost& host, tagSIZE size, int transparent) {
    if (!host.Create(transparent != 0, size.cx, size.cy)) NotifyCreateFailed(host.m_pCallbacks);
  }
  static void SetMovie(CFlashHost& host, wchar_t* url) {
    if (host.m_pFlash) {
      // Set first, so that a repaint the control asks for inside put_Movie is already full.
      host.m_needsFullRedraw = true;
      host.m_pFlash->put_Movie(url);
      host.UpdateCursor();
    }
    Util::Sys::MinimzeMemory();
  }
  static void SetTransparent(CFlashHost& host, int on) { host.SetTransparent(on != 0); }
  static void Play(CFlashHost& host) { WithFlash(host, [](IShockwaveFlash* f) { f->Play(); }); }
  static void Stop(CFlashHost& host) { WithFlash(host, [](IShockwaveFlash* f) { f->Stop(); }); }
  static void LoadMovie(CFlashHost& host, int layer, wchar_t* url) {
    WithFlash(host, [&](IShockwaveFlash* f) { f->LoadMovie(layer, url); });
  }
  static void GotoLabel(CFlashHost& host, wchar_t* target, wchar_t* label) {
    WithFlash(host, [&](IShockwaveFlash* f) { f->TGotoLabel(target, label); });
  }
  static void PlayTarget(CFlashHost& host, wchar_t* target) {
    WithFlash(host, [&](IShockwaveFlash* f) { f->TPlay(target); });
  }
  static void SetVariable(CFlashHost& host, wchar_t* name, wchar_t* value) {
    WithFlash(host, [&](IShockwaveFlash* f) { f->SetVariable(name, value); });
  }
  static void CallFunction(CFlashHost& host, wchar_t* request) {
    WithFlash(host, [&](IShockwaveFlash* f) {
      // The holder frees whatever the control returns; the response goes nowhere.
      CZRBSTR response;
      f->CallFunction(request, &response);
    });
  }
  static void SetScale(CFlashHost& host, wchar_t* scale) {
    WithFlash(host, [&](IShockwaveFlash* f) { f->put_Scale(scale); });
  }
  static void SetAlign(CFlashHost& host, wchar_t* align) {
    WithFlash(host, [&](IShockwaveFlash* f) { f->put_SAlign(align); });
  }
  static void SetRenderEnabled(CFlashHost& host, int on) { host.SetRenderEnabled(on != 0); }
  static void SetScriptAccess(CFlashHost& host, wchar_t* access) {
    WithFlash(host, [&](IShockwaveFlash* f) { f->put_AllowScriptAccess(access); });
  }
  static void SetNetworking(CFlashHost& host, wchar_t* networking) {
    WithFlash(host, [&](IShockwaveFlash* f) { f->put_AllowNetworking(networking); });
  }
};

namespace {

// The wire kind each parameter type of a handler is read as (ReadSerialize's overloads).
template <typename T>
constexpr protocol::ValueTag TagOf() {
  if constexpr (std::is_same_v<T, int>) return protocol::ValueTag::kInt32;
  else if constexpr (std::is_same_v<T, unsigned int>) return protocol::ValueTag::kUInt32;
  else if constexpr (std::is_same_v<T, long>) return protocol::ValueTag::kLong32;
  else if constexpr (std::is_same_v<T, unsigned long>) return protocol::ValueTag::kULong32;
  else if constexpr (std::is_same_v<T, wchar_t*>) return protocol::ValueTag::kString;
  else if constexpr (std::is_same_v<T, tagSIZE>) return protocol::ValueTag::kSize;
  else static_assert(sizeof(T) == 0, "a handler's parameter must be a type ReadSerialize reads");
}

using Handle = void (*)(CFlashHost& host, void* input);
struct CommandHandler {
  std::uint32_t id;
  Handle handle;
};

template <auto Handler>
struct Invoke;
template <typename... Args, void (*Handler)(CFlashHost&, Args...)>
struct Invoke<Handler> {
  static void Run(CFlashHost& host, void* input) {
    std::tuple<Args...> values{};
    // The braces read the values in order.
    std::apply([&](Args&... v) { (void)std::initializer_list<bool>{ReadSerialize(input, v)...}; },
               values);
    std::apply([&](Args&... v) { Handler(host, v...); }, values);
  }
  template <std::size_t... I>
  static constexpr bool Reads(const protocol::Command& row, std::index_sequence<I...>) {
    return row.argCount == sizeof...(Args) &&
           ((protocol::WireTag(row.args[I].kind) == TagOf<Args>()) && ...);
  }
  static constexpr bool Reads(const protocol::Command& row) {
    return Reads(row, std::index_sequence_for<Args...>());
  }
};

template <std::uint32_t Id, auto Handler>
constexpr CommandHandler On() {
  static_assert(Invoke<Handler>::Reads(protocol::CommandRow(Id)),
                "the handler's parameters are the command row's arguments, in order");
  return {Id, &Invoke<Handler>::Run};
}

using H = CFlashHostCommands;
constexpr CommandHandler kCommandHandlers[] = {
    On<command::kWindowMessage, &H::WindowMessage>(),
    On<command::kCreate, &H::Create>(),
    On<command::kSetMovie, &H::SetMovie>(),
    On<command::kSetTransparent, &H::SetTransparent>(),
    On<command::kPlay, &H::Play>(),
    On<command::kStop, &H::Stop>(),
    On<command::kLoadMovie, &H::LoadMovie>(),
    On<command::kGotoLabel, &H::GotoLabel>(),
    On<command::kPlayTarget, &H::PlayTarget>(),
    On<command::kSetVariable, &H::SetVariable>(),
    On<command::kCallFunction, &H::CallFunction>(),
    On<command::kSetScale, &H::SetScale>(),
    On<command::kSetAlign, &H::SetAlign>(),
    On<command::kSetRenderEnabled, &H::SetRenderEnabled>(),
    On<command::kSetScriptAccess, &H::SetScriptAccess>(),
    On<command::kSetNetworking, &H::SetNetworking>(),
};

// Every row has its handler, and only one.
constexpr bool EveryRowHandledOnce() {
  for (const protocol::Command& row : protocol::kCommands) {
    int handlers = 0;
    for (const CommandHandler& h : kCommandHandlers) handlers += h.id == row.id;
    if (handlers != 1) return false;
  }
  return std::size(kCommandHandlers) == std::size(protocol::kCommands);
}
static_assert(EveryRowHandledOnce(), "each command row has exactly one handler");

}  // namespace

bool CFlashHost::OnMessage(unsigned int messageId, void* input) {
  for (const CommandHandler& handler : kCommandHandlers) {
    if (handler.id == messageId) {
      handler.handle(*this, input);
      return true;
    }
  }
  return false;
}
