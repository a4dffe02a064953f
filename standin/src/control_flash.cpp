// IShockwaveFlash of the stand-in control: the properties it only keeps from one table, the
// other methods in the interface's slot order. Every call is recorded for the probe with its
// arguments.
#include <cwctype>

#include "control.h"
#include "module.h"

namespace standin {
namespace {

// Reads up to the first NUL, so a BSTR with an embedded NUL is cut there, and a null pointer gives
// an empty string.
std::wstring Text(const wchar_t* s) { return s ? s : L""; }

// Folds one character at a time by the C library's current locale. Null gives an empty string,
// which callers then treat like any other value they don't know.
std::wstring Lower(const wchar_t* s) {
  std::wstring out;
  for (; s && *s; ++s) out += wchar_t(std::towlower(*s));
  return out;
}

// VARIANT_TRUE is -1, not 1, so a plain cast of a bool would hand out the wrong value.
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
  // The highest number accepted as a property. Numbers up to it without a case in PropertyOf, such
  // as 14 or 16, get E_NOTIMPL, while those beyond it get E_INVALIDARG.
  kLastProperty = 21,
};

std::wstring LevelName(int level) { return L"_level" + std::to_wstring(level); }

// %g keeps six significant digits: 100 becomes "100", and a seven-digit value such as 1234567 is
// rounded and written with an exponent.
std::wstring Number(double value) {
  wchar_t buffer[32];
  _snwprintf(buffer, 32, L"%g", value);
  // _snwprintf writes no terminator when the text fills the buffer, so the last place is always
  // closed by hand.
  buffer[31] = 0;
  return buffer;
}

// The value of a property of a level: text always, and a number where it is one.
HRESULT PropertyOf(const Layer& layer, int level, int property, std::wstring& text,
                   double* number) {
  // Checked ahead of the switch so that a number out of range and a number without support give
  // different errors.
  if (property < 0 || property > kLastProperty) return E_INVALIDARG;
  double value = 0;
  bool isNumber = true;
  switch (property) {
    // Position, rotation, scale and alpha are fixed answers, not read from the layer.
    case kX:
    case kY:
    case kRotation: value = 0; break;
    case kXScale:
    case kYScale:
    case kAlpha: value = 100; break;
    // layer.frame counts from 0, so frame 4 reads as 5 here, while TCurrentFrame returns 4 for the
    // same layer.
    case kCurrentFrame: value = layer.frame + 1; break;  // Flash counts these from 1
    // Both counts are the movie's full length, in line with PercentLoaded, which knows only 0 and
    // 100.
    case kTotalFrames:
    case kFramesLoaded: value = layer.movie->frames; break;
    case kVisible: value = layer.visible ? 1 : 0; break;
    case kWidth: value = layer.movie->width; break;
    case kHeight: value = layer.movie->height; break;
    case kTarget:
      // Level 0 gives "/", level 3 gives "/_level3".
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
  // A null number means that the caller wants text, which every supported property has.
  if (isNumber) {
    text = Number(value);
    if (number) *number = value;
  } else if (number) {
    // The caller asked for a number but the property is text. *number is left alone, so the caller
    // must have set it beforehand, as TargetNumber does.
    return DISP_E_TYPEMISMATCH;
  }
  return S_OK;
}

// Variables may be named with a path in front ("/:name", "_level0:name"); the table is
// shared by all levels, so only the name counts.
std::wstring VariableName(const wchar_t* name) {
  // The last colon decides: "/:score" and "_level0:score" both give "score", a name without a
  // colon stays whole, and "/:" gives an empty name, which SetVariable refuses.
  std::wstring n = Text(name);
  size_t colon = n.rfind(L':');
  return colon == std::wstring::npos ? n : n.substr(colon + 1);
}

// A kept value handed out, as the interface's out-parameter wants it.
template <typename Number>
HRESULT Give(Number value, Number* out) {
  // The value and the pointed-to type must be exactly the same for the template to match, which is
  // why callers write long(...), 0L or int(m_scale).
  if (!out) return E_POINTER;
  *out = value;
  return S_OK;
}
// A bool with a VARIANT_BOOL pointer can't match the template, as the two arguments deduce
// different types. This overload converts first, and the inner call then uses the template.
HRESULT Give(bool value, VARIANT_BOOL* out) { return Give(Bool(value), out); }
HRESULT Give(const std::wstring& value, BSTR* out) { return ReturnString(value, out); }

// A value taken in: flags as true or false whatever non-zero value came, strings copied (a
// null BSTR as the empty string).
template <typename Number>
void Keep(Number& kept, Number value) {
  kept = value;
}
// Comparing with VARIANT_FALSE lets a client pass 1 as well as the proper -1.
void Keep(bool& kept, VARIANT_BOOL value) { kept = value != VARIANT_FALSE; }
void Keep(std::wstring& kept, BSTR value) { kept = Text(value); }

}  // namespace

// The properties whose get and put do nothing but hand out and keep a value (Get: a get
// only), with the member that holds it. Every call is recorded, a put with its argument.
// FlashVars is applied when the next root movie loads; AllowNetworking is kept only, since
// the control has no network at all and refuses every non-file location whatever it says.
#define STANDIN_KEPT_PROPERTIES(X)                            \
  X(ReadyState, long, m_readyState, Get)                      \
  X(Quality, int, m_quality, GetPut)                          \
  X(Loop, VARIANT_BOOL, m_player.loopAllowed, GetPut)         \
  X(Movie, BSTR, m_movieUrl, Get)                             \
  X(WMode, BSTR, m_wmode, Get)                                \
  X(Menu, VARIANT_BOOL, m_menu, GetPut)                       \
  X(Base, BSTR, m_base, GetPut)                               \
  X(DeviceFont, VARIANT_BOOL, m_deviceFont, GetPut)           \
  X(EmbedMovie, VARIANT_BOOL, m_embedMovie, GetPut)           \
  X(Quality2, BSTR, m_quality2, GetPut)                       \
  X(SWRemote, BSTR, m_swRemote, GetPut)                       \
  X(FlashVars, BSTR, m_flashVars, GetPut)                     \
  X(AllowScriptAccess, BSTR, m_allowScriptAccess, GetPut)     \
  X(MovieData, BSTR, m_movieData, GetPut)                     \
  X(SeamlessTabbing, VARIANT_BOOL, m_seamlessTabbing, GetPut) \
  X(Profile, VARIANT_BOOL, m_profile, GetPut)                 \
  X(ProfileAddress, BSTR, m_profileAddress, GetPut)           \
  X(ProfilePort, long, m_profilePort, GetPut)                 \
  X(AllowNetworking, BSTR, m_allowNetworking, GetPut)         \
  X(AllowFullScreen, BSTR, m_allowFullScreen, GetPut)

// The call is recorded before the pointer is checked, so a get that fails with E_POINTER still
// shows in the log.
#define STANDIN_GET(name, type, member)         \
  STDMETHODIMP Control::get_##name(type* out) { \
    Record(L"get_" #name);                      \
    return Give(member, out);                   \
  }
// Keep just assigns: nothing is repainted and the clock isn't touched. A property whose change
// must show needs a put of its own that uses ChangeShown, as put_Scale does.
#define STANDIN_PUT(name, type, member)          \
  STDMETHODIMP Control::put_##name(type value) { \
    Record(Call(L"put_" #name, value));          \
    Keep(member, value);                         \
    return S_OK;                                 \
  }
// The last column of the table is pasted onto STANDIN_ACCESS_, so its text must be exactly Get or
// GetPut. Any other word names a macro that doesn't exist and fails to compile.
#define STANDIN_ACCESS_Get(name, type, member) STANDIN_GET(name, type, member)
#define STANDIN_ACCESS_GetPut(name, type, member) \
  STANDIN_GET(name, type, member)                 \
  STANDIN_PUT(name, type, member)
#define STANDIN_KEPT_PROPERTY(name, type, member, access) \
  STANDIN_ACCESS_##access(name, type, member)

// Defines the methods themselves: the Loop row, for example, becomes get_Loop and put_Loop on
// m_player.loopAllowed, and the ReadyState row only get_ReadyState.
STANDIN_KEPT_PROPERTIES(STANDIN_KEPT_PROPERTY)

#undef STANDIN_KEPT_PROPERTY
#undef STANDIN_ACCESS_GetPut
#undef STANDIN_ACCESS_Get
#undef STANDIN_PUT
#undef STANDIN_GET
#undef STANDIN_KEPT_PROPERTIES

// ---- The rest, in slot order --------------------------------------------------------------

STDMETHODIMP Control::get_TotalFrames(long* frames) {
  Record(L"get_TotalFrames");
  // Without a root movie the answer is 0 frames and success, not an error.
  const Layer* root = m_player.Find(0);
  return Give(root ? long(root->movie->frames) : 0L, frames);
}

STDMETHODIMP Control::get_Playing(VARIANT_BOOL* playing) {
  Record(L"get_Playing");
  return RootPlaying(playing);
}

STDMETHODIMP Control::put_Playing(VARIANT_BOOL playing) {
  Record(Call(L"put_Playing", playing));
  return SetRootPlaying(playing != VARIANT_FALSE);
}

STDMETHODIMP Control::get_ScaleMode(int* mode) {
  Record(L"get_ScaleMode");
  return Give(int(m_scale), mode);
}

STDMETHODIMP Control::put_ScaleMode(int mode) {
  Record(Call(L"put_ScaleMode", mode));
  // The range is checked on the int, before the cast to ScaleMode. It relies on NoScale being the
  // highest enumerator and on the values having no gaps.
  if (mode < 0 || mode > int(ScaleMode::NoScale)) return E_INVALIDARG;
  // ChangeShown returns early when the value is the one already held. Otherwise it marks a full
  // repaint for the next tick and updates the clock.
  ChangeShown(m_scale, ScaleMode(mode));
  return S_OK;
}

STDMETHODIMP Control::get_AlignMode(int* mode) {
  Record(L"get_AlignMode");
  return Give(m_align, mode);
}

STDMETHODIMP Control::put_AlignMode(int mode) {
  Record(Call(L"put_AlignMode", mode));
  // Opposite edges exclude each other: left with top is accepted, left with right is not, and
  // neither is a bit outside these four. Zero, no edge at all, passes.
  int all = kAlignLeft | kAlignRight | kAlignTop | kAlignBottom;
  if ((mode & ~all) || ((mode & kAlignLeft) && (mode & kAlignRight)) ||
      ((mode & kAlignTop) && (mode & kAlignBottom)))
    return E_INVALIDARG;
  ChangeShown(m_align, mode);
  return S_OK;
}

STDMETHODIMP Control::get_BackgroundColor(long* color) {
  Record(L"get_BackgroundColor");
  if (!color) return E_POINTER;
  // An override is returned as it was set. Without one the channels are packed as 0xRRGGBB: r
  // 0x12, g 0x34 and b 0x56 give 0x123456.
  Color c = Background();
  *color = m_backgroundOverride >= 0 ? m_backgroundOverride
                                     : (long(c.r) << 16) | (long(c.g) << 8) | long(c.b);
  return S_OK;
}

STDMETHODIMP Control::put_BackgroundColor(long color) {
  Record(Call(L"put_BackgroundColor", color));
  // 0xRRGGBB; -1 goes back to the movie's own colour.
  if (color < -1 || color > 0xFFFFFF) return E_INVALIDARG;
  // -1 is stored like any colour, so going back to the movie's own repaints only if an override
  // was in force.
  ChangeShown(m_backgroundOverride, color);
  return S_OK;
}

STDMETHODIMP Control::put_Movie(BSTR movie) {
  Record(Call(L"put_Movie", movie));
  // Kept before the load starts, and not taken back here when LoadInto fails.
  m_movieUrl = Text(movie);
  return LoadInto(0, movie);
}

STDMETHODIMP Control::get_FrameNum(long* frame) {
  Record(L"get_FrameNum");
  return RootFrame(frame);
}

STDMETHODIMP Control::put_FrameNum(long frame) {
  Record(Call(L"put_FrameNum", frame));
  return GotoRootFrame(frame);
}

// Zooming and panning are refused and change nothing, but the log still shows them with their
// arguments.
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
  return SetRootPlaying(true);
}

STDMETHODIMP Control::Stop() {
  Record(L"Stop");
  return SetRootPlaying(false);
}

STDMETHODIMP Control::Back() {
  Record(L"Back");
  // From frame 3 this goes to 2. At frame 0 it returns -1, so the root stops without moving. The
  // lambdas passed to StopRootAt must capture nothing, as it takes a plain function pointer.
  return StopRootAt([](const Layer& root) { return root.frame > 0 ? root.frame - 1 : -1; });
}

STDMETHODIMP Control::Forward() {
  Record(L"Forward");
  // In a movie of 10 frames, frame 8 goes to 9, and frame 9 gives -1 and stays: stepping doesn't
  // wrap round to the start.
  return StopRootAt(
      [](const Layer& root) { return root.frame + 1 < root.movie->frames ? root.frame + 1 : -1; });
}

STDMETHODIMP Control::Rewind() {
  Record(L"Rewind");
  return StopRootAt([](const Layer&) { return 0; });
}

STDMETHODIMP Control::StopPlay() {
  Record(L"StopPlay");
  return SetRootPlaying(false);
}

STDMETHODIMP Control::GotoFrame(long frame) {
  Record(Call(L"GotoFrame", frame));
  return GotoRootFrame(frame);
}

STDMETHODIMP Control::CurrentFrame(long* frame) {
  Record(L"CurrentFrame");
  return RootFrame(frame);
}

STDMETHODIMP Control::IsPlaying(VARIANT_BOOL* playing) {
  Record(L"IsPlaying");
  return RootPlaying(playing);
}

STDMETHODIMP Control::PercentLoaded(long* percent) {
  Record(L"PercentLoaded");
  // There is no partial progress: a root movie that is present counts as 100 percent.
  return Give(m_player.Find(0) ? 100L : 0L, percent);
}

STDMETHODIMP Control::FrameLoaded(long frame, VARIANT_BOOL* loaded) {
  Record(Call(L"FrameLoaded", frame));
  const Layer* root = m_player.Find(0);
  // Frames count from 0 here, so a movie of 10 frames answers true for 0 to 9. No root movie gives
  // false with S_OK.
  return Give(root && frame >= 0 && frame < root->movie->frames, loaded);
}

STDMETHODIMP Control::FlashVersion(long* version) {
  Record(L"FlashVersion");
  if (!version) return E_POINTER;
  DWORD ms = 0, ls = 0;
  // The low half of the version, ls, is fetched but is no part of the answer.
  ModuleVersion(ms, ls);
  *version = long(ms);  // major << 16 | minor, as dwFileVersionMS holds them
  return S_OK;
}

STDMETHODIMP Control::put_WMode(BSTR mode) {
  Record(Call(L"put_WMode", mode));
  // The folded text is what gets stored, so "Transparent" is read back as "transparent". A null
  // mode becomes empty and is refused.
  std::wstring m = Lower(mode);
  if (m != L"window" && m != L"opaque" && m != L"transparent") return E_INVALIDARG;
  // The next tick repaints: a container switching modes is usually still changing its
  // surfaces when it tells the control.
  ChangeShown(m_wmode, std::move(m));
  return S_OK;
}

STDMETHODIMP Control::get_SAlign(BSTR* align) {
  Record(L"get_SAlign");
  // The text form of the value that get_AlignMode gives as a number. Both puts write m_align, so a
  // change through one is seen through the other.
  return ReturnString(AlignName(m_align), align);
}

STDMETHODIMP Control::put_SAlign(BSTR align) {
  Record(Call(L"put_SAlign", align));
  int edges = 0;
  if (!ParseAlign(Text(align), edges)) return E_INVALIDARG;
  ChangeShown(m_align, edges);
  return S_OK;
}

STDMETHODIMP Control::get_Scale(BSTR* scale) {
  Record(L"get_Scale");
  return ReturnString(ScaleModeName(m_scale), scale);
}

STDMETHODIMP Control::put_Scale(BSTR scale) {
  Record(Call(L"put_Scale", scale));
  // Has no value until ParseScaleMode succeeds, so it must not be read on the failure path.
  ScaleMode mode;
  if (!ParseScaleMode(Text(scale), mode)) return E_INVALIDARG;
  ChangeShown(m_scale, mode);
  return S_OK;
}

STDMETHODIMP Control::get_BGColor(BSTR* color) {
  Record(L"get_BGColor");
  // An empty string says that no override is set. get_BackgroundColor answers with the actual
  // colour in that case.
  if (m_backgroundOverride < 0) return ReturnString(L"", color);
  wchar_t text[8];
  // Eight places hold "#", six digits and the terminator. Six digits are enough because the puts
  // keep the override at or below 0xFFFFFF, and the padding turns 0x00FF00 into "#00FF00".
  _snwprintf(text, 8, L"#%06lX", static_cast<unsigned long>(m_backgroundOverride));
  text[7] = 0;
  return ReturnString(text, color);
}

STDMETHODIMP Control::put_BGColor(BSTR color) {
  Record(Call(L"put_BGColor", color));
  std::wstring c = Text(color);
  // Goes through the public method, so the log gets a put_BackgroundColor entry after the
  // put_BGColor one.
  if (c.empty()) return put_BackgroundColor(-1);
  // The "#" is optional: "#FF8000" and "FF8000" mean the same. Exactly six digits must remain, so
  // short forms such as "#F80" are refused.
  if (c[0] == L'#') c.erase(0, 1);
  if (c.size() != 6) return E_INVALIDARG;
  long value = 0;
  for (wchar_t ch : c) {
    int digit = std::iswdigit(ch) ? ch - L'0'
                : (std::towlower(ch) >= L'a' && std::towlower(ch) <= L'f')
                    ? std::towlower(ch) - L'a' + 10
                    : -1;
    // The override is still untouched at this point, so a bad digit leaves the old colour in
    // force.
    if (digit < 0) return E_INVALIDARG;
    // Shifts by one hex digit: "1A" goes from 1 to 1 * 16 + 10 = 26. Six digits reach 0xFFFFFF at
    // most, which fits a long.
    value = value * 16 + digit;
  }
  ChangeShown(m_backgroundOverride, value);
  return S_OK;
}

STDMETHODIMP Control::LoadMovie(int layer, BSTR url) {
  Record(Call(L"LoadMovie", layer, url));
  if (layer < 0 || layer > 9999) return E_INVALIDARG;
  // The Movie property describes level 0 alone, so loads into higher levels leave it as it is.
  if (layer == 0) m_movieUrl = Text(url);
  return LoadInto(layer, url);
}

STDMETHODIMP Control::TGotoFrame(BSTR target, long frame) {
  Record(Call(L"TGotoFrame", target, frame));
  return JumpTo(target, nullptr, frame, &Player::Goto);
}

STDMETHODIMP Control::TGotoLabel(BSTR target, BSTR label) {
  Record(Call(L"TGotoLabel", target, label));
  // A null label becomes an empty string and its address is still passed, so JumpTo looks up a
  // label and doesn't fall back to the frame number.
  const std::wstring name = Text(label);
  return JumpTo(target, &name, 0, &Player::Goto);
}

STDMETHODIMP Control::TCurrentFrame(BSTR target, long* frame) {
  Record(Call(L"TCurrentFrame", target));
  if (!frame) return E_POINTER;
  *frame = -1;
  // The output already holds -1 here, so a target that isn't found leaves a defined value that
  // can't be mistaken for a frame.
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
  // The caller gets a null BSTR along with the error, which it may free without harm.
  if (!layer) return E_INVALIDARG;
  return ReturnString(layer->movie->LabelAt(layer->frame), label);
}

STDMETHODIMP Control::TPlay(BSTR target) {
  Record(Call(L"TPlay", target));
  return SetTargetPlaying(target, true);
}

STDMETHODIMP Control::TStopPlay(BSTR target) {
  Record(Call(L"TStopPlay", target));
  return SetTargetPlaying(target, false);
}

STDMETHODIMP Control::SetVariable(BSTR name, BSTR value) {
  Record(Call(L"SetVariable", name, value));
  std::wstring n = VariableName(name);
  if (n.empty()) return E_INVALIDARG;
  // Bounded like a movie's own strings, so that a client cannot grow the table without end.
  if (Text(value).size() > 65536) return E_INVALIDARG;
  std::wstring old;
  // The limit of 4096 applies to new names only: with a full table, a variable that exists can
  // still be given a new value. `old` serves just for this test.
  if (!m_player.GetVariable(n, old) && m_player.VariableCount() >= 4096) return E_OUTOFMEMORY;
  // The scene must be taken before the change, since Commit finds the areas to repaint by
  // comparing it with the scene afterwards.
  std::vector<SceneItem> before = Scene();
  m_player.SetVariable(n, Text(value));
  // Comes last because it fires events, and the container's handlers may call back into the
  // control.
  Commit(before);
  return S_OK;
}

STDMETHODIMP Control::GetVariable(BSTR name, BSTR* value) {
  Record(Call(L"GetVariable", name));
  if (!value) return E_POINTER;
  *value = nullptr;
  std::wstring v;
  // An unknown variable is a failure with a null string, which sets it apart from a variable that
  // holds an empty one.
  if (!m_player.GetVariable(VariableName(name), v)) return E_FAIL;
  return ReturnString(v, value);
}

STDMETHODIMP Control::TSetProperty(BSTR target, int property, BSTR value) {
  Record(Call(L"TSetProperty", target, property, value));
  // "0", "false" in any case, an empty string and null hide the level. Any other text shows it,
  // even "no" or "0.0".
  std::wstring v = Lower(value);
  return SetTargetVisible(target, property, !(v == L"0" || v == L"false" || v.empty()));
}

STDMETHODIMP Control::TGetProperty(BSTR target, int property, BSTR* value) {
  Record(Call(L"TGetProperty", target, property));
  if (!value) return E_POINTER;
  *value = nullptr;
  const Layer* layer = Target(target);
  if (!layer) return E_INVALIDARG;
  std::wstring text;
  // With no number asked for, numeric properties come back as text too, such as "100" for alpha.
  HRESULT hr = PropertyOf(*layer, TargetLevel(target), property, text, nullptr);
  if (FAILED(hr)) return hr;
  return ReturnString(text, value);
}

STDMETHODIMP Control::TCallFrame(BSTR target, int frame) {
  Record(Call(L"TCallFrame", target, frame));
  return JumpTo(target, nullptr, frame, &Player::CallFrame);
}

STDMETHODIMP Control::TCallLabel(BSTR target, BSTR label) {
  Record(Call(L"TCallLabel", target, label));
  const std::wstring name = Text(label);
  return JumpTo(target, &name, 0, &Player::CallFrame);
}

STDMETHODIMP Control::TSetPropertyNum(BSTR target, int property, double value) {
  Record(Call(L"TSetPropertyNum", target, property, value));
  // Zero hides and any other number shows, so 0.5 counts as visible.
  return SetTargetVisible(target, property, value != 0);
}

STDMETHODIMP Control::TGetPropertyNum(BSTR target, int property, double* value) {
  Record(Call(L"TGetPropertyNum", target, property));
  return TargetNumber(target, property, value);
}

STDMETHODIMP Control::TGetPropertyAsNumber(BSTR target, int property, double* value) {
  Record(Call(L"TGetPropertyAsNumber", target, property));
  return TargetNumber(target, property, value);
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

// Recorded and answered with S_OK, as is DisableLocalSecurity. Neither changes any state of the
// control.
STDMETHODIMP Control::EnforceLocalSecurity() {
  Record(L"EnforceLocalSecurity");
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
  // A plain text search, not an XML parse: the first name=" anywhere in the request is taken, and
  // the name is used as written, without decoding entities.
  size_t at = text.find(L"name=\"");
  if (at != std::wstring::npos) {
    size_t end = text.find(L'"', at + 6);
    if (end != std::wstring::npos) name = text.substr(at + 6, end - at - 6);
  }
  // The first level, in the order layers() yields them, whose movie has a reply for the name
  // answers for all.
  for (const auto& [level, layer] : m_player.layers()) {
    auto reply = layer.movie->replies.find(name);
    if (!name.empty() && reply != layer.movie->replies.end())
      return ReturnString(reply->second, response);
  }
  // Reached when no name was found or no movie has a reply for it. The whole request is put in as
  // it came.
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

// ---- Steps several methods share ----------------------------------------------------------

HRESULT Control::RootPlaying(VARIANT_BOOL* playing) const {
  const Layer* root = m_player.Find(0);
  return Give(root && root->playing, playing);
}

HRESULT Control::SetRootPlaying(bool playing) {
  // Without a root movie, playing and stopping succeed and do nothing. Otherwise only the clock
  // needs updating, since the flag alone changes no pixel.
  if (Layer* root = m_player.Find(0)) {
    root->playing = playing;
    UpdateClock();
  }
  return S_OK;
}

HRESULT Control::RootFrame(long* frame) const {
  const Layer* root = m_player.Find(0);
  // -1 means no movie, as 0 is a real frame.
  return Give(root ? long(root->frame) : -1L, frame);
}

HRESULT Control::GotoRootFrame(long frame) {
  const Layer* root = m_player.Find(0);
  if (!root) return E_FAIL;
  // Checked while still a long, so the cast to int below can't cut a large value down to a valid
  // frame.
  if (frame < 0 || frame >= root->movie->frames) return E_INVALIDARG;
  std::vector<SceneItem> before = Scene();
  m_player.Goto(0, int(frame));
  Commit(before);
  return S_OK;
}

HRESULT Control::StopRootAt(int (*frameOf)(const Layer& root)) {
  Layer* root = m_player.Find(0);
  // Stepping and rewinding without a movie succeed quietly, unlike GotoRootFrame, which returns
  // E_FAIL.
  if (!root) return S_OK;
  std::vector<SceneItem> before = Scene();
  // Cleared before Commit, which sets the clock to match. Commit also runs when frameOf gives -1,
  // because stopping may by itself mean that the clock is no longer needed.
  root->playing = false;
  const int frame = frameOf(*root);
  if (frame >= 0) m_player.Goto(0, frame);
  Commit(before);
  return S_OK;
}

HRESULT Control::JumpTo(BSTR target, const std::wstring* label, long frame,
                        void (Player::*jump)(int, int)) {
  // May be -1 for a malformed target, so it is used only once Target has found a layer.
  int level = TargetLevel(target);
  Layer* layer = Target(target);
  if (!layer) return E_INVALIDARG;
  if (label) {
    // The label's frame replaces the `frame` argument. A negative result means the movie has no
    // such label, and nothing has been changed yet.
    frame = layer->movie->LabelFrame(*label);
    if (frame < 0) return E_INVALIDARG;
  } else if (frame < 0 || frame >= layer->movie->frames) {
    return E_INVALIDARG;
  }
  std::vector<SceneItem> before = Scene();
  (m_player.*jump)(level, int(frame));
  Commit(before);
  return S_OK;
}

HRESULT Control::SetTargetPlaying(BSTR target, bool playing) {
  Layer* layer = Target(target);
  if (!layer) return E_INVALIDARG;
  layer->playing = playing;
  UpdateClock();
  return S_OK;
}

HRESULT Control::SetTargetVisible(BSTR target, int property, bool visible) {
  Layer* layer = Target(target);
  if (!layer) return E_INVALIDARG;
  if (property < 0 || property > kLastProperty) return E_INVALIDARG;
  // Visibility is the one property that can be set. The others in range can at most be read, and a
  // bad target or number has already been reported as E_INVALIDARG.
  if (property != kVisible) return E_NOTIMPL;
  std::vector<SceneItem> before = Scene();
  layer->visible = visible;
  Commit(before);
  return S_OK;
}

HRESULT Control::TargetNumber(BSTR target, int property, double* value) {
  if (!value) return E_POINTER;
  *value = 0;
  const Layer* layer = Target(target);
  if (!layer) return E_INVALIDARG;
  // Needed by PropertyOf but dropped here. For a text property such as kUrl the caller gets
  // DISP_E_TYPEMISMATCH and the 0 set above.
  std::wstring text;
  return PropertyOf(*layer, TargetLevel(target), property, text, value);
}

}  // namespace standin
