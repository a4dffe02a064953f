// IShockwaveFlash of the stand-in control, in the interface's slot order. Every call is
// recorded for the probe with its arguments.
#include <cwctype>

#include "control.h"
#include "module.h"

namespace standin {
namespace {

std::wstring Text(const wchar_t* s) { return s ? s : L""; }

std::wstring Lower(const wchar_t* s) {
  std::wstring out;
  for (; s && *s; ++s) out += wchar_t(std::towlower(*s));
  return out;
}

VARIANT_BOOL Bool(bool value) { return value ? VARIANT_TRUE : VARIANT_FALSE; }

// Flash's numbered movie-clip properties that the stand-in knows.
enum Property {
  kX = 0,
  kY = 1,
  kXScale = 2,
  kYScale = 3,
  kCurrentFrame = 4,
  kTotalFrames = 5,
  kAlpha = 6,
  kVisible = 7,
  kWidth = 8,
  kHeight = 9,
  kRotation = 10,
  kTarget = 11,
  kFramesLoaded = 12,
  kName = 13,
  kUrl = 15,
  kLastProperty = 21,
};

std::wstring LevelName(int level) { return L"_level" + std::to_wstring(level); }

std::wstring Number(double value) {
  wchar_t buffer[32];
  _snwprintf(buffer, 32, L"%g", value);
  buffer[31] = 0;
  return buffer;
}

// The value of a property of a level: text always, and a number where it is one.
HRESULT PropertyOf(const Layer& layer, int level, int property, std::wstring& text,
                   double* number) {
  if (property < 0 || property > kLastProperty) return E_INVALIDARG;
  double value = 0;
  bool isNumber = true;
  switch (property) {
    case kX:
    case kY:
    case kRotation: value = 0; break;
    case kXScale:
    case kYScale:
    case kAlpha: value = 100; break;
    case kCurrentFrame: value = layer.frame + 1; break;  // Flash counts these from 1
    case kTotalFrames:
    case kFramesLoaded: value = layer.movie->frames; break;
    case kVisible: value = layer.visible ? 1 : 0; break;
    case kWidth: value = layer.movie->width; break;
    case kHeight: value = layer.movie->height; break;
    case kTarget:
      text = level == 0 ? L"/" : L"/" + LevelName(level);
      isNumber = false;
      break;
    case kName:
      text = level == 0 ? L"" : LevelName(level);
      isNumber = false;
      break;
    case kUrl:
      text = layer.url;
      isNumber = false;
      break;
    default: return E_NOTIMPL;
  }
  if (isNumber) {
    text = Number(value);
    if (number) *number = value;
  } else if (number) {
    return DISP_E_TYPEMISMATCH;
  }
  return S_OK;
}

// Variables may be named with a path in front ("/:name", "_level0:name"); the table is
// shared by all levels, so only the name counts.
std::wstring VariableName(const wchar_t* name) {
  std::wstring n = Text(name);
  size_t colon = n.rfind(L':');
  return colon == std::wstring::npos ? n : n.substr(colon + 1);
}

}  // namespace

STDMETHODIMP Control::get_ReadyState(long* state) {
  Record(L"get_ReadyState");
  if (!state) return E_POINTER;
  *state = m_readyState;
  return S_OK;
}

STDMETHODIMP Control::get_TotalFrames(long* frames) {
  Record(L"get_TotalFrames");
  if (!frames) return E_POINTER;
  const Layer* root = m_player.Find(0);
  *frames = root ? root->movie->frames : 0;
  return S_OK;
}

STDMETHODIMP Control::get_Playing(VARIANT_BOOL* playing) {
  Record(L"get_Playing");
  if (!playing) return E_POINTER;
  const Layer* root = m_player.Find(0);
  *playing = Bool(root && root->playing);
  return S_OK;
}

STDMETHODIMP Control::put_Playing(VARIANT_BOOL playing) {
  Record(Call(L"put_Playing", playing));
  Layer* root = m_player.Find(0);
  if (!root) return S_OK;
  root->playing = playing != VARIANT_FALSE;
  UpdateClock();
  return S_OK;
}

STDMETHODIMP Control::get_Quality(int* quality) {
  Record(L"get_Quality");
  if (!quality) return E_POINTER;
  *quality = m_quality;
  return S_OK;
}

STDMETHODIMP Control::put_Quality(int quality) {
  Record(Call(L"put_Quality", quality));
  m_quality = quality;
  return S_OK;
}

STDMETHODIMP Control::get_ScaleMode(int* mode) {
  Record(L"get_ScaleMode");
  if (!mode) return E_POINTER;
  *mode = int(m_scale);
  return S_OK;
}

STDMETHODIMP Control::put_ScaleMode(int mode) {
  Record(Call(L"put_ScaleMode", mode));
  if (mode < 0 || mode > int(ScaleMode::NoScale)) return E_INVALIDARG;
  if (ScaleMode(mode) != m_scale) {
    m_scale = ScaleMode(mode);
    m_fullPending = true;
    UpdateClock();
  }
  return S_OK;
}

STDMETHODIMP Control::get_AlignMode(int* mode) {
  Record(L"get_AlignMode");
  if (!mode) return E_POINTER;
  *mode = m_align;
  return S_OK;
}

STDMETHODIMP Control::put_AlignMode(int mode) {
  Record(Call(L"put_AlignMode", mode));
  int all = kAlignLeft | kAlignRight | kAlignTop | kAlignBottom;
  if ((mode & ~all) || ((mode & kAlignLeft) && (mode & kAlignRight)) ||
      ((mode & kAlignTop) && (mode & kAlignBottom)))
    return E_INVALIDARG;
  if (mode != m_align) {
    m_align = mode;
    m_fullPending = true;
    UpdateClock();
  }
  return S_OK;
}

STDMETHODIMP Control::get_BackgroundColor(long* color) {
  Record(L"get_BackgroundColor");
  if (!color) return E_POINTER;
  Color c = Background();
  *color = m_backgroundOverride >= 0 ? m_backgroundOverride
                                     : (long(c.r) << 16) | (long(c.g) << 8) | long(c.b);
  return S_OK;
}

STDMETHODIMP Control::put_BackgroundColor(long color) {
  Record(Call(L"put_BackgroundColor", color));
  // 0xRRGGBB; -1 goes back to the movie's own colour.
  if (color < -1 || color > 0xFFFFFF) return E_INVALIDARG;
  if (color != m_backgroundOverride) {
    m_backgroundOverride = color;
    m_fullPending = true;
    UpdateClock();
  }
  return S_OK;
}

STDMETHODIMP Control::get_Loop(VARIANT_BOOL* loop) {
  Record(L"get_Loop");
  if (!loop) return E_POINTER;
  *loop = Bool(m_player.loopAllowed);
  return S_OK;
}

STDMETHODIMP Control::put_Loop(VARIANT_BOOL loop) {
  Record(Call(L"put_Loop", loop));
  m_player.loopAllowed = loop != VARIANT_FALSE;
  return S_OK;
}

STDMETHODIMP Control::get_Movie(BSTR* movie) {
  Record(L"get_Movie");
  return ReturnString(m_movieUrl, movie);
}

STDMETHODIMP Control::put_Movie(BSTR movie) {
  Record(Call(L"put_Movie", movie));
  m_movieUrl = Text(movie);
  return LoadInto(0, movie);
}

STDMETHODIMP Control::get_FrameNum(long* frame) {
  Record(L"get_FrameNum");
  if (!frame) return E_POINTER;
  const Layer* root = m_player.Find(0);
  *frame = root ? root->frame : -1;
  return S_OK;
}

STDMETHODIMP Control::put_FrameNum(long frame) {
  Record(Call(L"put_FrameNum", frame));
  const Layer* root = m_player.Find(0);
  if (!root) return E_FAIL;
  if (frame < 0 || frame >= root->movie->frames) return E_INVALIDARG;
  std::vector<SceneItem> before = Scene();
  m_player.Goto(0, int(frame));
  Commit(before);
  return S_OK;
}

STDMETHODIMP Control::SetZoomRect(long left, long top, long right, long bottom) {
  Record(Call(L"SetZoomRect", left, top, right, bottom));
  return E_NOTIMPL;
}

STDMETHODIMP Control::Zoom(int factor) {
  Record(Call(L"Zoom", factor));
  return E_NOTIMPL;
}

STDMETHODIMP Control::Pan(long x, long y, int mode) {
  Record(Call(L"Pan", x, y, mode));
  return E_NOTIMPL;
}

STDMETHODIMP Control::Play() {
  Record(L"Play");
  if (Layer* root = m_player.Find(0)) {
    root->playing = true;
    UpdateClock();
  }
  return S_OK;
}

STDMETHODIMP Control::Stop() {
  Record(L"Stop");
  if (Layer* root = m_player.Find(0)) {
    root->playing = false;
    UpdateClock();
  }
  return S_OK;
}

STDMETHODIMP Control::Back() {
  Record(L"Back");
  Layer* root = m_player.Find(0);
  if (!root) return S_OK;
  std::vector<SceneItem> before = Scene();
  root->playing = false;
  if (root->frame > 0) m_player.Goto(0, root->frame - 1);
  Commit(before);
  return S_OK;
}

STDMETHODIMP Control::Forward() {
  Record(L"Forward");
  Layer* root = m_player.Find(0);
  if (!root) return S_OK;
  std::vector<SceneItem> before = Scene();
  root->playing = false;
  if (root->frame + 1 < root->movie->frames) m_player.Goto(0, root->frame + 1);
  Commit(before);
  return S_OK;
}

STDMETHODIMP Control::Rewind() {
  Record(L"Rewind");
  Layer* root = m_player.Find(0);
  if (!root) return S_OK;
  std::vector<SceneItem> before = Scene();
  root->playing = false;
  m_player.Goto(0, 0);
  Commit(before);
  return S_OK;
}

STDMETHODIMP Control::StopPlay() {
  Record(L"StopPlay");
  if (Layer* root = m_player.Find(0)) {
    root->playing = false;
    UpdateClock();
  }
  return S_OK;
}

STDMETHODIMP Control::GotoFrame(long frame) {
  Record(Call(L"GotoFrame", frame));
  const Layer* root = m_player.Find(0);
  if (!root) return E_FAIL;
  if (frame < 0 || frame >= root->movie->frames) return E_INVALIDARG;
  std::vector<SceneItem> before = Scene();
  m_player.Goto(0, int(frame));
  Commit(before);
  return S_OK;
}

STDMETHODIMP Control::CurrentFrame(long* frame) {
  Record(L"CurrentFrame");
  if (!frame) return E_POINTER;
  const Layer* root = m_player.Find(0);
  *frame = root ? root->frame : -1;
  return S_OK;
}

STDMETHODIMP Control::IsPlaying(VARIANT_BOOL* playing) {
  Record(L"IsPlaying");
  if (!playing) return E_POINTER;
  const Layer* root = m_player.Find(0);
  *playing = Bool(root && root->playing);
  return S_OK;
}

STDMETHODIMP Control::PercentLoaded(long* percent) {
  Record(L"PercentLoaded");
  if (!percent) return E_POINTER;
  *percent = m_player.Find(0) ? 100 : 0;
  return S_OK;
}

STDMETHODIMP Control::FrameLoaded(long frame, VARIANT_BOOL* loaded) {
  Record(Call(L"FrameLoaded", frame));
  if (!loaded) return E_POINTER;
  const Layer* root = m_player.Find(0);
  *loaded = Bool(root && frame >= 0 && frame < root->movie->frames);
  return S_OK;
}

STDMETHODIMP Control::FlashVersion(long* version) {
  Record(L"FlashVersion");
  if (!version) return E_POINTER;
  DWORD ms = 0, ls = 0;
  ModuleVersion(ms, ls);
  *version = long(ms);  // major << 16 | minor, as dwFileVersionMS holds them
  return S_OK;
}

STDMETHODIMP Control::get_WMode(BSTR* mode) {
  Record(L"get_WMode");
  return ReturnString(m_wmode, mode);
}

STDMETHODIMP Control::put_WMode(BSTR mode) {
  Record(Call(L"put_WMode", mode));
  std::wstring m = Lower(mode);
  if (m != L"window" && m != L"opaque" && m != L"transparent") return E_INVALIDARG;
  if (m != m_wmode) {
    m_wmode = m;
    // The next tick repaints: a container switching modes is usually still changing its
    // surfaces when it tells the control.
    m_fullPending = true;
    UpdateClock();
  }
  return S_OK;
}

STDMETHODIMP Control::get_SAlign(BSTR* align) {
  Record(L"get_SAlign");
  return ReturnString(AlignName(m_align), align);
}

STDMETHODIMP Control::put_SAlign(BSTR align) {
  Record(Call(L"put_SAlign", align));
  int edges = 0;
  if (!ParseAlign(Text(align), edges)) return E_INVALIDARG;
  if (edges != m_align) {
    m_align = edges;
    m_fullPending = true;
    UpdateClock();
  }
  return S_OK;
}

STDMETHODIMP Control::get_Menu(VARIANT_BOOL* menu) {
  Record(L"get_Menu");
  if (!menu) return E_POINTER;
  *menu = m_menu;
  return S_OK;
}

STDMETHODIMP Control::put_Menu(VARIANT_BOOL menu) {
  Record(Call(L"put_Menu", menu));
  m_menu = Bool(menu != VARIANT_FALSE);
  return S_OK;
}

STDMETHODIMP Control::get_Base(BSTR* base) {
  Record(L"get_Base");
  return ReturnString(m_base, base);
}

STDMETHODIMP Control::put_Base(BSTR base) {
  Record(Call(L"put_Base", base));
  m_base = Text(base);
  return S_OK;
}

STDMETHODIMP Control::get_Scale(BSTR* scale) {
  Record(L"get_Scale");
  return ReturnString(ScaleModeName(m_scale), scale);
}

STDMETHODIMP Control::put_Scale(BSTR scale) {
  Record(Call(L"put_Scale", scale));
  ScaleMode mode;
  if (!ParseScaleMode(Text(scale), mode)) return E_INVALIDARG;
  if (mode != m_scale) {
    m_scale = mode;
    m_fullPending = true;
    UpdateClock();
  }
  return S_OK;
}

STDMETHODIMP Control::get_DeviceFont(VARIANT_BOOL* deviceFont) {
  Record(L"get_DeviceFont");
  if (!deviceFont) return E_POINTER;
  *deviceFont = m_deviceFont;
  return S_OK;
}

STDMETHODIMP Control::put_DeviceFont(VARIANT_BOOL deviceFont) {
  Record(Call(L"put_DeviceFont", deviceFont));
  m_deviceFont = Bool(deviceFont != VARIANT_FALSE);
  return S_OK;
}

STDMETHODIMP Control::get_EmbedMovie(VARIANT_BOOL* embed) {
  Record(L"get_EmbedMovie");
  if (!embed) return E_POINTER;
  *embed = m_embedMovie;
  return S_OK;
}

STDMETHODIMP Control::put_EmbedMovie(VARIANT_BOOL embed) {
  Record(Call(L"put_EmbedMovie", embed));
  m_embedMovie = Bool(embed != VARIANT_FALSE);
  return S_OK;
}

STDMETHODIMP Control::get_BGColor(BSTR* color) {
  Record(L"get_BGColor");
  if (m_backgroundOverride < 0) return ReturnString(L"", color);
  wchar_t text[8];
  _snwprintf(text, 8, L"#%06lX", static_cast<unsigned long>(m_backgroundOverride));
  text[7] = 0;
  return ReturnString(text, color);
}

STDMETHODIMP Control::put_BGColor(BSTR color) {
  Record(Call(L"put_BGColor", color));
  std::wstring c = Text(color);
  if (c.empty()) return put_BackgroundColor(-1);
  if (c[0] == L'#') c.erase(0, 1);
  if (c.size() != 6) return E_INVALIDARG;
  long value = 0;
  for (wchar_t ch : c) {
    int digit = std::iswdigit(ch) ? ch - L'0'
                : (std::towlower(ch) >= L'a' && std::towlower(ch) <= L'f')
                    ? std::towlower(ch) - L'a' + 10
                    : -1;
    if (digit < 0) return E_INVALIDARG;
    value = value * 16 + digit;
  }
  if (value != m_backgroundOverride) {
    m_backgroundOverride = value;
    m_fullPending = true;
    UpdateClock();
  }
  return S_OK;
}

STDMETHODIMP Control::get_Quality2(BSTR* quality) {
  Record(L"get_Quality2");
  return ReturnString(m_quality2, quality);
}

STDMETHODIMP Control::put_Quality2(BSTR quality) {
  Record(Call(L"put_Quality2", quality));
  m_quality2 = Text(quality);
  return S_OK;
}

STDMETHODIMP Control::LoadMovie(int layer, BSTR url) {
  Record(Call(L"LoadMovie", layer, url));
  if (layer < 0 || layer > 9999) return E_INVALIDARG;
  if (layer == 0) m_movieUrl = Text(url);
  return LoadInto(layer, url);
}

STDMETHODIMP Control::TGotoFrame(BSTR target, long frame) {
  Record(Call(L"TGotoFrame", target, frame));
  int level = TargetLevel(target);
  Layer* layer = Target(target);
  if (!layer) return E_INVALIDARG;
  if (frame < 0 || frame >= layer->movie->frames) return E_INVALIDARG;
  std::vector<SceneItem> before = Scene();
  m_player.Goto(level, int(frame));
  Commit(before);
  return S_OK;
}

STDMETHODIMP Control::TGotoLabel(BSTR target, BSTR label) {
  Record(Call(L"TGotoLabel", target, label));
  int level = TargetLevel(target);
  Layer* layer = Target(target);
  if (!layer) return E_INVALIDARG;
  int frame = layer->movie->LabelFrame(Text(label));
  if (frame < 0) return E_INVALIDARG;
  std::vector<SceneItem> before = Scene();
  m_player.Goto(level, frame);
  Commit(before);
  return S_OK;
}

STDMETHODIMP Control::TCurrentFrame(BSTR target, long* frame) {
  Record(Call(L"TCurrentFrame", target));
  if (!frame) return E_POINTER;
  *frame = -1;
  const Layer* layer = Target(target);
  if (!layer) return E_INVALIDARG;
  *frame = layer->frame;
  return S_OK;
}

STDMETHODIMP Control::TCurrentLabel(BSTR target, BSTR* label) {
  Record(Call(L"TCurrentLabel", target));
  if (!label) return E_POINTER;
  *label = nullptr;
  const Layer* layer = Target(target);
  if (!layer) return E_INVALIDARG;
  return ReturnString(layer->movie->LabelAt(layer->frame), label);
}

STDMETHODIMP Control::TPlay(BSTR target) {
  Record(Call(L"TPlay", target));
  Layer* layer = Target(target);
  if (!layer) return E_INVALIDARG;
  layer->playing = true;
  UpdateClock();
  return S_OK;
}

STDMETHODIMP Control::TStopPlay(BSTR target) {
  Record(Call(L"TStopPlay", target));
  Layer* layer = Target(target);
  if (!layer) return E_INVALIDARG;
  layer->playing = false;
  UpdateClock();
  return S_OK;
}

STDMETHODIMP Control::SetVariable(BSTR name, BSTR value) {
  Record(Call(L"SetVariable", name, value));
  std::wstring n = VariableName(name);
  if (n.empty()) return E_INVALIDARG;
  // Bounded like a movie's own strings, so that a client cannot grow the table without end.
  if (Text(value).size() > 65536) return E_INVALIDARG;
  std::wstring old;
  if (!m_player.GetVariable(n, old) && m_player.VariableCount() >= 4096) return E_OUTOFMEMORY;
  std::vector<SceneItem> before = Scene();
  m_player.SetVariable(n, Text(value));
  Commit(before);
  return S_OK;
}

STDMETHODIMP Control::GetVariable(BSTR name, BSTR* value) {
  Record(Call(L"GetVariable", name));
  if (!value) return E_POINTER;
  *value = nullptr;
  std::wstring v;
  if (!m_player.GetVariable(VariableName(name), v)) return E_FAIL;
  return ReturnString(v, value);
}

STDMETHODIMP Control::TSetProperty(BSTR target, int property, BSTR value) {
  Record(Call(L"TSetProperty", target, property, value));
  Layer* layer = Target(target);
  if (!layer) return E_INVALIDARG;
  if (property < 0 || property > kLastProperty) return E_INVALIDARG;
  if (property != kVisible) return E_NOTIMPL;
  std::wstring v = Lower(value);
  bool visible = !(v == L"0" || v == L"false" || v.empty());
  std::vector<SceneItem> before = Scene();
  layer->visible = visible;
  Commit(before);
  return S_OK;
}

STDMETHODIMP Control::TGetProperty(BSTR target, int property, BSTR* value) {
  Record(Call(L"TGetProperty", target, property));
  if (!value) return E_POINTER;
  *value = nullptr;
  const Layer* layer = Target(target);
  if (!layer) return E_INVALIDARG;
  std::wstring text;
  HRESULT hr = PropertyOf(*layer, TargetLevel(target), property, text, nullptr);
  if (FAILED(hr)) return hr;
  return ReturnString(text, value);
}

STDMETHODIMP Control::TCallFrame(BSTR target, int frame) {
  Record(Call(L"TCallFrame", target, frame));
  int level = TargetLevel(target);
  Layer* layer = Target(target);
  if (!layer) return E_INVALIDARG;
  if (frame < 0 || frame >= layer->movie->frames) return E_INVALIDARG;
  std::vector<SceneItem> before = Scene();
  m_player.CallFrame(level, frame);
  Commit(before);
  return S_OK;
}

STDMETHODIMP Control::TCallLabel(BSTR target, BSTR label) {
  Record(Call(L"TCallLabel", target, label));
  int level = TargetLevel(target);
  Layer* layer = Target(target);
  if (!layer) return E_INVALIDARG;
  int frame = layer->movie->LabelFrame(Text(label));
  if (frame < 0) return E_INVALIDARG;
  std::vector<SceneItem> before = Scene();
  m_player.CallFrame(level, frame);
  Commit(before);
  return S_OK;
}

STDMETHODIMP Control::TSetPropertyNum(BSTR target, int property, double value) {
  Record(Call(L"TSetPropertyNum", target, property, value));
  Layer* layer = Target(target);
  if (!layer) return E_INVALIDARG;
  if (property < 0 || property > kLastProperty) return E_INVALIDARG;
  if (property != kVisible) return E_NOTIMPL;
  std::vector<SceneItem> before = Scene();
  layer->visible = value != 0;
  Commit(before);
  return S_OK;
}

STDMETHODIMP Control::TGetPropertyNum(BSTR target, int property, double* value) {
  Record(Call(L"TGetPropertyNum", target, property));
  if (!value) return E_POINTER;
  *value = 0;
  const Layer* layer = Target(target);
  if (!layer) return E_INVALIDARG;
  std::wstring text;
  return PropertyOf(*layer, TargetLevel(target), property, text, value);
}

STDMETHODIMP Control::TGetPropertyAsNumber(BSTR target, int property, double* value) {
  Record(Call(L"TGetPropertyAsNumber", target, property));
  if (!value) return E_POINTER;
  *value = 0;
  const Layer* layer = Target(target);
  if (!layer) return E_INVALIDARG;
  std::wstring text;
  return PropertyOf(*layer, TargetLevel(target), property, text, value);
}

STDMETHODIMP Control::get_SWRemote(BSTR* remote) {
  Record(L"get_SWRemote");
  return ReturnString(m_swRemote, remote);
}

STDMETHODIMP Control::put_SWRemote(BSTR remote) {
  Record(Call(L"put_SWRemote", remote));
  m_swRemote = Text(remote);
  return S_OK;
}

STDMETHODIMP Control::get_FlashVars(BSTR* vars) {
  Record(L"get_FlashVars");
  return ReturnString(m_flashVars, vars);
}

STDMETHODIMP Control::put_FlashVars(BSTR vars) {
  Record(Call(L"put_FlashVars", vars));
  m_flashVars = Text(vars);  // applied when the next root movie loads
  return S_OK;
}

STDMETHODIMP Control::get_AllowScriptAccess(BSTR* access) {
  Record(L"get_AllowScriptAccess");
  return ReturnString(m_allowScriptAccess, access);
}

STDMETHODIMP Control::put_AllowScriptAccess(BSTR access) {
  Record(Call(L"put_AllowScriptAccess", access));
  m_allowScriptAccess = Text(access);
  return S_OK;
}

STDMETHODIMP Control::get_MovieData(BSTR* data) {
  Record(L"get_MovieData");
  return ReturnString(m_movieData, data);
}

STDMETHODIMP Control::put_MovieData(BSTR data) {
  Record(Call(L"put_MovieData", data));
  m_movieData = Text(data);
  return S_OK;
}

STDMETHODIMP Control::get_InlineData(IUnknown** data) {
  Record(L"get_InlineData");
  if (!data) return E_POINTER;
  *data = nullptr;
  return E_NOTIMPL;
}

STDMETHODIMP Control::put_InlineData(IUnknown*) {
  Record(L"put_InlineData");
  return E_NOTIMPL;
}

STDMETHODIMP Control::get_SeamlessTabbing(VARIANT_BOOL* seamless) {
  Record(L"get_SeamlessTabbing");
  if (!seamless) return E_POINTER;
  *seamless = m_seamlessTabbing;
  return S_OK;
}

STDMETHODIMP Control::put_SeamlessTabbing(VARIANT_BOOL seamless) {
  Record(Call(L"put_SeamlessTabbing", seamless));
  m_seamlessTabbing = Bool(seamless != VARIANT_FALSE);
  return S_OK;
}

STDMETHODIMP Control::EnforceLocalSecurity() {
  Record(L"EnforceLocalSecurity");
  return S_OK;
}

STDMETHODIMP Control::get_Profile(VARIANT_BOOL* profile) {
  Record(L"get_Profile");
  if (!profile) return E_POINTER;
  *profile = m_profile;
  return S_OK;
}

STDMETHODIMP Control::put_Profile(VARIANT_BOOL profile) {
  Record(Call(L"put_Profile", profile));
  m_profile = Bool(profile != VARIANT_FALSE);
  return S_OK;
}

STDMETHODIMP Control::get_ProfileAddress(BSTR* address) {
  Record(L"get_ProfileAddress");
  return ReturnString(m_profileAddress, address);
}

STDMETHODIMP Control::put_ProfileAddress(BSTR address) {
  Record(Call(L"put_ProfileAddress", address));
  m_profileAddress = Text(address);
  return S_OK;
}

STDMETHODIMP Control::get_ProfilePort(long* port) {
  Record(L"get_ProfilePort");
  if (!port) return E_POINTER;
  *port = m_profilePort;
  return S_OK;
}

STDMETHODIMP Control::put_ProfilePort(long port) {
  Record(Call(L"put_ProfilePort", port));
  m_profilePort = port;
  return S_OK;
}

STDMETHODIMP Control::CallFunction(BSTR request, BSTR* response) {
  Record(Call(L"CallFunction", request));
  if (!response) return E_POINTER;
  *response = nullptr;
  // Without a movie there is nothing to answer external calls.
  if (!m_player.HasMovie()) return E_FAIL;
  std::wstring text = Text(request);
  // <invoke name="f" ...>: a movie that defines a reply for f answers with it.
  std::wstring name;
  size_t at = text.find(L"name=\"");
  if (at != std::wstring::npos) {
    size_t end = text.find(L'"', at + 6);
    if (end != std::wstring::npos) name = text.substr(at + 6, end - at - 6);
  }
  for (const auto& [level, layer] : m_player.layers()) {
    auto reply = layer.movie->replies.find(name);
    if (!name.empty() && reply != layer.movie->replies.end())
      return ReturnString(reply->second, response);
  }
  return ReturnString(L"<string>echo:" + text + L"</string>", response);
}

STDMETHODIMP Control::SetReturnValue(BSTR value) {
  Record(Call(L"SetReturnValue", value));
  m_returnValue = Text(value);
  return S_OK;
}

STDMETHODIMP Control::DisableLocalSecurity() {
  Record(L"DisableLocalSecurity");
  return S_OK;
}

STDMETHODIMP Control::get_AllowNetworking(BSTR* networking) {
  Record(L"get_AllowNetworking");
  return ReturnString(m_allowNetworking, networking);
}

STDMETHODIMP Control::put_AllowNetworking(BSTR networking) {
  Record(Call(L"put_AllowNetworking", networking));
  // Stored only: the control has no network at all, so every non-file location is refused
  // whatever this says.
  m_allowNetworking = Text(networking);
  return S_OK;
}

STDMETHODIMP Control::get_AllowFullScreen(BSTR* fullScreen) {
  Record(L"get_AllowFullScreen");
  return ReturnString(m_allowFullScreen, fullScreen);
}

STDMETHODIMP Control::put_AllowFullScreen(BSTR fullScreen) {
  Record(Call(L"put_AllowFullScreen", fullScreen));
  m_allowFullScreen = Text(fullScreen);
  return S_OK;
}

}  // namespace standin
