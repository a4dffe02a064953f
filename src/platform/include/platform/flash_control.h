// The Flash control's binary interface: identities, IShockwaveFlash in vtable order, event ids.
#pragma once

#include <windows.h>
#include <oaidl.h>
#include <ocidl.h>

// {D27CDB6E-AE6D-11cf-96B8-444553540000}
inline constexpr CLSID CLSID_ShockwaveFlash = {
    0xD27CDB6E, 0xAE6D, 0x11CF, {0x96, 0xB8, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
// {D27CDB6C-AE6D-11CF-96B8-444553540000}
inline constexpr IID IID_IShockwaveFlash = {
    0xD27CDB6C, 0xAE6D, 0x11CF, {0x96, 0xB8, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
// {D27CDB6D-AE6D-11CF-96B8-444553540000}: the control's event dispinterface. The host learns it
// at run time through IProvideClassInfo2; only the stand-in control and tests use this constant.
inline constexpr IID DIID_ShockwaveFlashEvents = {
    0xD27CDB6D, 0xAE6D, 0x11CF, {0x96, 0xB8, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
// {D27CDB6B-AE6D-11CF-96B8-444553540000}
inline constexpr GUID LIBID_ShockwaveFlashObjects = {
    0xD27CDB6B, 0xAE6D, 0x11CF, {0x96, 0xB8, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};

// The version-independent name, without a trailing version number. It is an alternative to the
// CLSID for finding the class by name.
inline constexpr wchar_t kShockwaveFlashProgId[] = L"ShockwaveFlash.ShockwaveFlash";

// Event DISPIDs of the control's default source dispinterface.
enum : DISPID {
  // The standard COM id for a ready state change; negative DISPIDs are reserved for such common
  // meanings, while the positive ones below are the control's own.
  DISPID_FLASH_READYSTATECHANGE = -609,
  DISPID_FLASH_PROGRESS = 1958,
  // Carries two strings, the command and its arguments. IDispatch passes arguments in reverse, so
  // in Invoke the command is rgvarg[1] and its arguments are rgvarg[0].
  DISPID_FLASH_FSCOMMAND = 150,
  // Raised when the movie calls out through ExternalInterface, with the request as one XML string.
  // The answer, if there is one, goes back through SetReturnValue while the event is still being
  // handled.
  DISPID_FLASH_FLASHCALL = 197,
};

// A dual interface: IUnknown (3 slots) and IDispatch (4 slots) come first, so Play is slot 28.
struct IShockwaveFlash : public IDispatch {
  // The seven inherited slots are 0 to 6, so the first own method is slot 7, at byte 28 of the
  // vtable with 4-byte pointers. A call finds its method by position alone: a method that nobody
  // calls must still stay, because removing or moving it would shift the ones after it onto the
  // wrong functions.
  virtual HRESULT STDMETHODCALLTYPE get_ReadyState(long* pState) = 0;         // 7
  virtual HRESULT STDMETHODCALLTYPE get_TotalFrames(long* pFrames) = 0;       // 8
  // VARIANT_BOOL is 16 bits wide and its true value is -1, not 1. Compare the result with
  // VARIANT_FALSE instead of testing for 1.
  virtual HRESULT STDMETHODCALLTYPE get_Playing(VARIANT_BOOL* pPlaying) = 0;  // 9
  // Pass VARIANT_TRUE or VARIANT_FALSE; a C++ true would arrive as 1.
  virtual HRESULT STDMETHODCALLTYPE put_Playing(VARIANT_BOOL playing) = 0;    // 10
  // The numeric form of the quality setting; slots 56 and 57 carry the same setting as text.
  virtual HRESULT STDMETHODCALLTYPE get_Quality(int* pQuality) = 0;           // 11
  virtual HRESULT STDMETHODCALLTYPE put_Quality(int quality) = 0;             // 12
  virtual HRESULT STDMETHODCALLTYPE get_ScaleMode(int* pMode) = 0;            // 13
  // The numeric form of the scale setting. The host's scale command uses the text form, put_Scale
  // in slot 49.
  virtual HRESULT STDMETHODCALLTYPE put_ScaleMode(int mode) = 0;              // 14
  virtual HRESULT STDMETHODCALLTYPE get_AlignMode(int* pMode) = 0;            // 15
  // The numeric form of the alignment, whose text form is put_SAlign in slot 43, the one the
  // host's align command uses.
  virtual HRESULT STDMETHODCALLTYPE put_AlignMode(int mode) = 0;              // 16
  virtual HRESULT STDMETHODCALLTYPE get_BackgroundColor(long* pColor) = 0;    // 17
  // Takes the colour as a number, while put_BGColor in slot 55 takes it as text.
  virtual HRESULT STDMETHODCALLTYPE put_BackgroundColor(long color) = 0;      // 18
  virtual HRESULT STDMETHODCALLTYPE get_Loop(VARIANT_BOOL* pLoop) = 0;        // 19
  virtual HRESULT STDMETHODCALLTYPE put_Loop(VARIANT_BOOL loop) = 0;          // 20
  // As with the other BSTR getters here, the string handed out belongs to the caller, who frees it
  // with SysFreeString.
  virtual HRESULT STDMETHODCALLTYPE get_Movie(BSTR* pMovie) = 0;              // 21
  // Expects a real BSTR, with its length stored in front of the characters, so a plain wide
  // literal will not do. The strings the channel delivers already are BSTRs, which is why
  // OnMessage can pass them straight on. The control may ask for a repaint before this returns.
  virtual HRESULT STDMETHODCALLTYPE put_Movie(BSTR movie) = 0;                // 22
  virtual HRESULT STDMETHODCALLTYPE get_FrameNum(long* pFrame) = 0;           // 23
  virtual HRESULT STDMETHODCALLTYPE put_FrameNum(long frame) = 0;             // 24
  // The coordinates are in twips, 1440 to the inch. At 96 dots per inch a pixel is 15 twips, so a
  // view 100 pixels wide spans 1500.
  virtual HRESULT STDMETHODCALLTYPE SetZoomRect(long left, long top, long right,
                                                long bottom) = 0;                             // 25
  // A relative percentage that works on the size of the view, not of the picture: 50 shows half as
  // much and so doubles the objects, 200 halves them. 0 returns to the full view.
  virtual HRESULT STDMETHODCALLTYPE Zoom(int factor) = 0;                                     // 26
  // mode picks the unit of x and y: 0 for pixels, 1 for a percentage of the window.
  virtual HRESULT STDMETHODCALLTYPE Pan(long x, long y, int mode) = 0;                        // 27
  // Worked check of the numbering: slot 28 lies at byte 112 with 4-byte pointers, and at byte 224
  // with 8-byte ones.
  virtual HRESULT STDMETHODCALLTYPE Play() = 0;                                               // 28
  // Besides serving the stop command, this is the first call the host's destructor makes on the
  // control, while the site and the sink are still attached.
  virtual HRESULT STDMETHODCALLTYPE Stop() = 0;                                               // 29
  virtual HRESULT STDMETHODCALLTYPE Back() = 0;                                               // 30
  virtual HRESULT STDMETHODCALLTYPE Forward() = 0;                                            // 31
  virtual HRESULT STDMETHODCALLTYPE Rewind() = 0;                                             // 32
  // A separate method from Stop in slot 29. The signatures are identical, so the compiler would
  // not notice if the two were exchanged.
  virtual HRESULT STDMETHODCALLTYPE StopPlay() = 0;                                           // 33
  // Acts on the main timeline; TGotoFrame in slot 59 does the same for a named target.
  virtual HRESULT STDMETHODCALLTYPE GotoFrame(long frame) = 0;                                // 34
  // A method rather than a property, hence no get_ prefix. The frame comes back through the
  // pointer and the return value is only the HRESULT, as for the other queries that follow.
  virtual HRESULT STDMETHODCALLTYPE CurrentFrame(long* pFrame) = 0;                           // 35
  virtual HRESULT STDMETHODCALLTYPE IsPlaying(VARIANT_BOOL* pPlaying) = 0;                    // 36
  // Ranges from 0 to 100, and can be polled while a movie is still arriving.
  virtual HRESULT STDMETHODCALLTYPE PercentLoaded(long* pPercent) = 0;                        // 37
  // Lets a caller ask whether a frame has arrived before jumping to it with GotoFrame.
  virtual HRESULT STDMETHODCALLTYPE FrameLoaded(long frame, VARIANT_BOOL* pLoaded) = 0;       // 38
  // The major version sits in the high 16 bits: 0x000B0000 shifted right by 16 gives 11.
  virtual HRESULT STDMETHODCALLTYPE FlashVersion(long* pVersion) = 0;                         // 39
  virtual HRESULT STDMETHODCALLTYPE get_WMode(BSTR* pMode) = 0;                               // 40
  // SetTransparent passes "transparent" or "opaque" here. The mode has to agree with the host's
  // own flag, because Draw picks its drawing aspect from that flag and paints a second,
  // white-backed bitmap only in transparent mode.
  virtual HRESULT STDMETHODCALLTYPE put_WMode(BSTR mode) = 0;                                 // 41
  virtual HRESULT STDMETHODCALLTYPE get_SAlign(BSTR* pAlign) = 0;                             // 42
  // Text made of edge letters, such as "TL" for top left. The host hands over the client's string
  // unchanged.
  virtual HRESULT STDMETHODCALLTYPE put_SAlign(BSTR align) = 0;                               // 43
  virtual HRESULT STDMETHODCALLTYPE get_Menu(VARIANT_BOOL* pMenu) = 0;                        // 44
  virtual HRESULT STDMETHODCALLTYPE put_Menu(VARIANT_BOOL menu) = 0;                          // 45
  virtual HRESULT STDMETHODCALLTYPE get_Base(BSTR* pBase) = 0;                                // 46
  // The base against which relative addresses inside the movie are resolved.
  virtual HRESULT STDMETHODCALLTYPE put_Base(BSTR base) = 0;                                  // 47
  virtual HRESULT STDMETHODCALLTYPE get_Scale(BSTR* pScale) = 0;                              // 48
  // Takes names such as "showall", "noborder" or "exactfit". The host does not check the client's
  // string against them.
  virtual HRESULT STDMETHODCALLTYPE put_Scale(BSTR scale) = 0;                                // 49
  virtual HRESULT STDMETHODCALLTYPE get_DeviceFont(VARIANT_BOOL* pDeviceFont) = 0;            // 50
  virtual HRESULT STDMETHODCALLTYPE put_DeviceFont(VARIANT_BOOL deviceFont) = 0;              // 51
  virtual HRESULT STDMETHODCALLTYPE get_EmbedMovie(VARIANT_BOOL* pEmbed) = 0;                 // 52
  // Decides whether the movie's data is saved along with the control's own state or only referred
  // to by its address.
  virtual HRESULT STDMETHODCALLTYPE put_EmbedMovie(VARIANT_BOOL embed) = 0;                   // 53
  virtual HRESULT STDMETHODCALLTYPE get_BGColor(BSTR* pColor) = 0;                            // 54
  // Six hexadecimal digits in the order red, green, blue: "FF0000" is pure red.
  virtual HRESULT STDMETHODCALLTYPE put_BGColor(BSTR color) = 0;                              // 55
  // Named differently from get_Quality on purpose of layout: overloads sharing one name may be
  // grouped together in a vtable, which would break the slot order.
  virtual HRESULT STDMETHODCALLTYPE get_Quality2(BSTR* pQuality) = 0;                         // 56
  virtual HRESULT STDMETHODCALLTYPE put_Quality2(BSTR quality) = 0;                           // 57
  // Layers stack: 0 is the bottom movie and higher numbers lie above it, so one movie can be
  // loaded over another. The host reads layer and url in this same order.
  virtual HRESULT STDMETHODCALLTYPE LoadMovie(int layer, BSTR url) = 0;                       // 58
  // The methods starting with T take the path of a movie clip first, and act on that clip's
  // timeline; "/" is the main one.
  virtual HRESULT STDMETHODCALLTYPE TGotoFrame(BSTR target, long frame) = 0;                  // 59
  // Both parameters are BSTRs, so the compiler cannot catch an exchange. The target comes first,
  // as in the command's wire order.
  virtual HRESULT STDMETHODCALLTYPE TGotoLabel(BSTR target, BSTR label) = 0;                  // 60
  virtual HRESULT STDMETHODCALLTYPE TCurrentFrame(BSTR target, long* pFrame) = 0;             // 61
  // The label handed out is a new string that the caller has to free.
  virtual HRESULT STDMETHODCALLTYPE TCurrentLabel(BSTR target, BSTR* pLabel) = 0;             // 62
  virtual HRESULT STDMETHODCALLTYPE TPlay(BSTR target) = 0;                                   // 63
  virtual HRESULT STDMETHODCALLTYPE TStopPlay(BSTR target) = 0;                               // 64
  // The value travels as text whatever the script does with it, so a number has to be written out
  // first, 42 as "42".
  virtual HRESULT STDMETHODCALLTYPE SetVariable(BSTR name, BSTR value) = 0;                   // 65
  virtual HRESULT STDMETHODCALLTYPE GetVariable(BSTR name, BSTR* pValue) = 0;                 // 66
  // property is a numeric index, not a name, and the value is text. TSetPropertyNum in slot 71
  // takes a double instead and spares the conversion.
  virtual HRESULT STDMETHODCALLTYPE TSetProperty(BSTR target, int property, BSTR value) = 0;  // 67
  virtual HRESULT STDMETHODCALLTYPE TGetProperty(BSTR target, int property,
                                                 BSTR* pValue) = 0;           // 68
  // Runs the actions of the given frame without moving the clip's playhead there, unlike
  // TGotoFrame.
  virtual HRESULT STDMETHODCALLTYPE TCallFrame(BSTR target, int frame) = 0;   // 69
  virtual HRESULT STDMETHODCALLTYPE TCallLabel(BSTR target, BSTR label) = 0;  // 70
  virtual HRESULT STDMETHODCALLTYPE TSetPropertyNum(BSTR target, int property,
                                                    double value) = 0;  // 71
  // Has the same signature as TGetPropertyAsNumber in the next slot. Exchanging the two would
  // still compile, so only the slot number tells them apart.
  virtual HRESULT STDMETHODCALLTYPE TGetPropertyNum(BSTR target, int property,
                                                    double* pValue) = 0;  // 72
  virtual HRESULT STDMETHODCALLTYPE TGetPropertyAsNumber(BSTR target, int property,
                                                         double* pValue) = 0;          // 73
  virtual HRESULT STDMETHODCALLTYPE get_SWRemote(BSTR* pRemote) = 0;                   // 74
  virtual HRESULT STDMETHODCALLTYPE put_SWRemote(BSTR remote) = 0;                     // 75
  virtual HRESULT STDMETHODCALLTYPE get_FlashVars(BSTR* pVars) = 0;                    // 76
  // Variables as name=value pairs joined by &, for example "a=1&b=2"; special characters in a
  // value must be URL-encoded. Set them before the movie loads, so that it finds them when it
  // starts.
  virtual HRESULT STDMETHODCALLTYPE put_FlashVars(BSTR vars) = 0;                      // 77
  virtual HRESULT STDMETHODCALLTYPE get_AllowScriptAccess(BSTR* pAccess) = 0;          // 78
  // Governs whether the movie may call script in its container; the known values are "always",
  // "sameDomain" and "never". The host forwards the client's choice unchanged.
  virtual HRESULT STDMETHODCALLTYPE put_AllowScriptAccess(BSTR access) = 0;            // 79
  virtual HRESULT STDMETHODCALLTYPE get_MovieData(BSTR* pData) = 0;                    // 80
  virtual HRESULT STDMETHODCALLTYPE put_MovieData(BSTR data) = 0;                      // 81
  // Hands out a COM interface, not a string: the caller owns one reference and ends it with
  // Release.
  virtual HRESULT STDMETHODCALLTYPE get_InlineData(IUnknown** ppData) = 0;             // 82
  virtual HRESULT STDMETHODCALLTYPE put_InlineData(IUnknown* pData) = 0;               // 83
  virtual HRESULT STDMETHODCALLTYPE get_SeamlessTabbing(VARIANT_BOOL* pSeamless) = 0;  // 84
  virtual HRESULT STDMETHODCALLTYPE put_SeamlessTabbing(VARIANT_BOOL seamless) = 0;    // 85
  // Its opposite, DisableLocalSecurity, is not the next entry but stands nine slots further on, in
  // slot 95.
  virtual HRESULT STDMETHODCALLTYPE EnforceLocalSecurity() = 0;                        // 86
  virtual HRESULT STDMETHODCALLTYPE get_Profile(VARIANT_BOOL* pProfile) = 0;           // 87
  // Switches profiling on or off; the address and port in slots 89 to 92 say where the profiler
  // listens.
  virtual HRESULT STDMETHODCALLTYPE put_Profile(VARIANT_BOOL profile) = 0;             // 88
  virtual HRESULT STDMETHODCALLTYPE get_ProfileAddress(BSTR* pAddress) = 0;            // 89
  virtual HRESULT STDMETHODCALLTYPE put_ProfileAddress(BSTR address) = 0;              // 90
  virtual HRESULT STDMETHODCALLTYPE get_ProfilePort(long* pPort) = 0;                  // 91
  virtual HRESULT STDMETHODCALLTYPE put_ProfilePort(long port) = 0;                    // 92
  // The request is XML that names the function and lists its arguments, and the response comes
  // back as XML too. The caller owns the response; in OnMessage a CZRBSTR takes it and frees it.
  virtual HRESULT STDMETHODCALLTYPE CallFunction(BSTR request, BSTR* pResponse) = 0;   // 93
  // The reply half of the FlashCall event. The value uses the same XML form as the arguments, so a
  // string is wrapped in a string element.
  virtual HRESULT STDMETHODCALLTYPE SetReturnValue(BSTR value) = 0;                    // 94
  virtual HRESULT STDMETHODCALLTYPE DisableLocalSecurity() = 0;                        // 95
  virtual HRESULT STDMETHODCALLTYPE get_AllowNetworking(BSTR* pNetworking) = 0;        // 96
  // Limits the movie's network and browser calls; the known values are "all", "internal" and
  // "none".
  virtual HRESULT STDMETHODCALLTYPE put_AllowNetworking(BSTR networking) = 0;          // 97
  virtual HRESULT STDMETHODCALLTYPE get_AllowFullScreen(BSTR* pFullScreen) = 0;        // 98
  // The last entry: slots 0 to 99 make 100 pointers, or 400 bytes with 4-byte pointers. A further
  // method can only be appended here, with a matching line at the end of the macro below.
  virtual HRESULT STDMETHODCALLTYPE put_AllowFullScreen(BSTR fullScreen) = 0;          // 99
};

// Every method with its slot, for the slot test and the stand-in control's dispatch table.
#define SHOCKWAVE_FLASH_METHODS(X)                                         \
  X(7, get_ReadyState, (long* pState))                                     \
  X(8, get_TotalFrames, (long* pFrames))                                   \
  X(9, get_Playing, (VARIANT_BOOL * pPlaying))                             \
  X(10, put_Playing, (VARIANT_BOOL playing))                               \
  X(11, get_Quality, (int* pQuality))                                      \
  X(12, put_Quality, (int quality))                                        \
  X(13, get_ScaleMode, (int* pMode))                                       \
  X(14, put_ScaleMode, (int mode))                                         \
  X(15, get_AlignMode, (int* pMode))                                       \
  X(16, put_AlignMode, (int mode))                                         \
  X(17, get_BackgroundColor, (long* pColor))                               \
  X(18, put_BackgroundColor, (long color))                                 \
  X(19, get_Loop, (VARIANT_BOOL * pLoop))                                  \
  X(20, put_Loop, (VARIANT_BOOL loop))                                     \
  X(21, get_Movie, (BSTR * pMovie))                                        \
  X(22, put_Movie, (BSTR movie))                                           \
  X(23, get_FrameNum, (long* pFrame))                                      \
  X(24, put_FrameNum, (long frame))                                        \
  X(25, SetZoomRect, (long left, long top, long right, long bottom))       \
  X(26, Zoom, (int factor))                                                \
  X(27, Pan, (long x, long y, int mode))                                   \
  X(28, Play, ())                                                          \
  X(29, Stop, ())                                                          \
  X(30, Back, ())                                                          \
  X(31, Forward, ())                                                       \
  X(32, Rewind, ())                                                        \
  X(33, StopPlay, ())                                                      \
  X(34, GotoFrame, (long frame))                                           \
  X(35, CurrentFrame, (long* pFrame))                                      \
  X(36, IsPlaying, (VARIANT_BOOL * pPlaying))                              \
  X(37, PercentLoaded, (long* pPercent))                                   \
  X(38, FrameLoaded, (long frame, VARIANT_BOOL* pLoaded))                  \
  X(39, FlashVersion, (long* pVersion))                                    \
  X(40, get_WMode, (BSTR * pMode))                                         \
  X(41, put_WMode, (BSTR mode))                                            \
  X(42, get_SAlign, (BSTR * pAlign))                                       \
  X(43, put_SAlign, (BSTR align))                                          \
  X(44, get_Menu, (VARIANT_BOOL * pMenu))                                  \
  X(45, put_Menu, (VARIANT_BOOL menu))                                     \
  X(46, get_Base, (BSTR * pBase))                                          \
  X(47, put_Base, (BSTR base))                                             \
  X(48, get_Scale, (BSTR * pScale))                                        \
  X(49, put_Scale, (BSTR scale))                                           \
  X(50, get_DeviceFont, (VARIANT_BOOL * pDeviceFont))                      \
  X(51, put_DeviceFont, (VARIANT_BOOL deviceFont))                         \
  X(52, get_EmbedMovie, (VARIANT_BOOL * pEmbed))                           \
  X(53, put_EmbedMovie, (VARIANT_BOOL embed))                              \
  X(54, get_BGColor, (BSTR * pColor))                                      \
  X(55, put_BGColor, (BSTR color))                                         \
  X(56, get_Quality2, (BSTR * pQuality))                                   \
  X(57, put_Quality2, (BSTR quality))                                      \
  X(58, LoadMovie, (int layer, BSTR url))                                  \
  X(59, TGotoFrame, (BSTR target, long frame))                             \
  X(60, TGotoLabel, (BSTR target, BSTR label))                             \
  X(61, TCurrentFrame, (BSTR target, long* pFrame))                        \
  X(62, TCurrentLabel, (BSTR target, BSTR * pLabel))                       \
  X(63, TPlay, (BSTR target))                                              \
  X(64, TStopPlay, (BSTR target))                                          \
  X(65, SetVariable, (BSTR name, BSTR value))                              \
  X(66, GetVariable, (BSTR name, BSTR * pValue))                           \
  X(67, TSetProperty, (BSTR target, int property, BSTR value))             \
  X(68, TGetProperty, (BSTR target, int property, BSTR* pValue))           \
  X(69, TCallFrame, (BSTR target, int frame))                              \
  X(70, TCallLabel, (BSTR target, BSTR label))                             \
  X(71, TSetPropertyNum, (BSTR target, int property, double value))        \
  X(72, TGetPropertyNum, (BSTR target, int property, double* pValue))      \
  X(73, TGetPropertyAsNumber, (BSTR target, int property, double* pValue)) \
  X(74, get_SWRemote, (BSTR * pRemote))                                    \
  X(75, put_SWRemote, (BSTR remote))                                       \
  X(76, get_FlashVars, (BSTR * pVars))                                     \
  X(77, put_FlashVars, (BSTR vars))                                        \
  X(78, get_AllowScriptAccess, (BSTR * pAccess))                           \
  X(79, put_AllowScriptAccess, (BSTR access))                              \
  X(80, get_MovieData, (BSTR * pData))                                     \
  X(81, put_MovieData, (BSTR data))                                        \
  X(82, get_InlineData, (IUnknown * *ppData))                              \
  X(83, put_InlineData, (IUnknown * pData))                                \
  X(84, get_SeamlessTabbing, (VARIANT_BOOL * pSeamless))                   \
  X(85, put_SeamlessTabbing, (VARIANT_BOOL seamless))                      \
  X(86, EnforceLocalSecurity, ())                                          \
  X(87, get_Profile, (VARIANT_BOOL * pProfile))                            \
  X(88, put_Profile, (VARIANT_BOOL profile))                               \
  X(89, get_ProfileAddress, (BSTR * pAddress))                             \
  X(90, put_ProfileAddress, (BSTR address))                                \
  X(91, get_ProfilePort, (long* pPort))                                    \
  X(92, put_ProfilePort, (long port))                                      \
  X(93, CallFunction, (BSTR request, BSTR * pResponse))                    \
  X(94, SetReturnValue, (BSTR value))                                      \
  X(95, DisableLocalSecurity, ())                                          \
  X(96, get_AllowNetworking, (BSTR * pNetworking))                         \
  X(97, put_AllowNetworking, (BSTR networking))                            \
  X(98, get_AllowFullScreen, (BSTR * pFullScreen))                         \
  X(99, put_AllowFullScreen, (BSTR fullScreen))
