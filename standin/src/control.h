// The stand-in Shockwave Flash control: a windowless ActiveX control that plays the text
// movies of MOVIE_FORMAT.md, paints them with real per-pixel alpha, animates on a timer,
// raises the control's script events and answers mouse input.
#pragma once

#include <windows.h>
#include <ocidl.h>
#include <ocmm.h>

#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "call_log.h"
#include "events.h"
#include "platform/flash_control.h"
#include "player.h"
#include "render.h"
#include "standin_probe.h"
#include "ticker.h"
#include "common/com.h"
#include "common/ref_counted.h"

namespace standin {

// A string answer of the control: a new BSTR the caller frees.
HRESULT ReturnString(const std::wstring& text, BSTR* out);

class Control final
    : public common::RefCounted<IShockwaveFlash, IOleObject, IOleInPlaceObjectWindowless,
                                IViewObjectEx, IProvideClassInfo2, IConnectionPointContainer,
                                IStandinProbe>,
      private TickTarget {
 public:
  Control();

  // IUnknown: one identity for every face; the one count is RefCounted's.
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;

  // IDispatch of IShockwaveFlash: the control has no type library, so late binding is refused.
  STDMETHODIMP GetTypeInfoCount(UINT* count) override;
  STDMETHODIMP GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) override;
  STDMETHODIMP GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid,
                             DISPID* ids) override;
  STDMETHODIMP Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params,
                      VARIANT* result, EXCEPINFO* excepInfo, UINT* argErr) override;

  // IShockwaveFlash, every method of the interface (control_flash.cpp).
#define STANDIN_FLASH_METHOD(slot, name, params) STDMETHODIMP name params override;
  SHOCKWAVE_FLASH_METHODS(STANDIN_FLASH_METHOD)
#undef STANDIN_FLASH_METHOD

  // IOleObject
  STDMETHODIMP SetClientSite(IOleClientSite* site) override;
  STDMETHODIMP GetClientSite(IOleClientSite** site) override;
  STDMETHODIMP SetHostNames(LPCOLESTR app, LPCOLESTR object) override;
  STDMETHODIMP Close(DWORD saveOption) override;
  STDMETHODIMP SetMoniker(DWORD which, IMoniker* moniker) override;
  STDMETHODIMP GetMoniker(DWORD assign, DWORD which, IMoniker** moniker) override;
  STDMETHODIMP InitFromData(IDataObject* data, BOOL creation, DWORD reserved) override;
  STDMETHODIMP GetClipboardData(DWORD reserved, IDataObject** data) override;
  STDMETHODIMP DoVerb(LONG verb, LPMSG msg, IOleClientSite* activeSite, LONG lindex, HWND parent,
                      LPCRECT posRect) override;
  STDMETHODIMP EnumVerbs(IEnumOLEVERB** verbs) override;
  STDMETHODIMP Update() override;
  STDMETHODIMP IsUpToDate() override;
  STDMETHODIMP GetUserClassID(CLSID* clsid) override;
  STDMETHODIMP GetUserType(DWORD form, LPOLESTR* type) override;
  STDMETHODIMP SetExtent(DWORD aspect, SIZEL* size) override;
  STDMETHODIMP GetExtent(DWORD aspect, SIZEL* size) override;
  STDMETHODIMP Advise(IAdviseSink* sink, DWORD* connection) override;
  STDMETHODIMP Unadvise(DWORD connection) override;
  STDMETHODIMP EnumAdvise(IEnumSTATDATA** advise) override;
  STDMETHODIMP GetMiscStatus(DWORD aspect, DWORD* status) override;
  STDMETHODIMP SetColorScheme(LOGPALETTE* palette) override;

  // IOleWindow, IOleInPlaceObject, IOleInPlaceObjectWindowless
  STDMETHODIMP GetWindow(HWND* hwnd) override;
  STDMETHODIMP ContextSensitiveHelp(BOOL enter) override;
  STDMETHODIMP InPlaceDeactivate() override;
  STDMETHODIMP UIDeactivate() override;
  STDMETHODIMP SetObjectRects(LPCRECT posRect, LPCRECT clipRect) override;
  STDMETHODIMP ReactivateAndUndo() override;
  STDMETHODIMP OnWindowMessage(UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result) override;
  STDMETHODIMP GetDropTarget(IDropTarget** target) override;

  // IViewObject, IViewObject2, IViewObjectEx
  STDMETHODIMP Draw(DWORD aspect, LONG lindex, void* pvAspect, DVTARGETDEVICE* ptd,
                    HDC hdcTargetDev, HDC hdcDraw, LPCRECTL bounds, LPCRECTL wBounds,
                    WINBOOL(STDMETHODCALLTYPE* pfnContinue)(ULONG_PTR),
                    ULONG_PTR dwContinue) override;
  STDMETHODIMP GetColorSet(DWORD aspect, LONG lindex, void* pvAspect, DVTARGETDEVICE* ptd,
                           HDC hicTargetDev, LOGPALETTE** colorSet) override;
  STDMETHODIMP Freeze(DWORD aspect, LONG lindex, void* pvAspect, DWORD* freeze) override;
  STDMETHODIMP Unfreeze(DWORD freeze) override;
  STDMETHODIMP SetAdvise(DWORD aspects, DWORD advf, IAdviseSink* sink) override;
  STDMETHODIMP GetAdvise(DWORD* aspects, DWORD* advf, IAdviseSink** sink) override;
  STDMETHODIMP GetExtent(DWORD aspect, LONG lindex, DVTARGETDEVICE* ptd, LPSIZEL size) override;
  STDMETHODIMP GetRect(DWORD aspect, LPRECTL rect) override;
  STDMETHODIMP GetViewStatus(DWORD* status) override;
  STDMETHODIMP QueryHitPoint(DWORD aspect, LPCRECT bounds, POINT location, LONG closeHint,
                             DWORD* hitResult) override;
  STDMETHODIMP QueryHitRect(DWORD aspect, LPCRECT bounds, LPCRECT location, LONG closeHint,
                            DWORD* hitResult) override;
  STDMETHODIMP GetNaturalExtent(DWORD aspect, LONG lindex, DVTARGETDEVICE* ptd, HDC hicTargetDev,
                                DVEXTENTINFO* extentInfo, LPSIZEL size) override;

  // IProvideClassInfo, IProvideClassInfo2
  STDMETHODIMP GetClassInfo(ITypeInfo** info) override;
  STDMETHODIMP GetGUID(DWORD kind, GUID* guid) override;

  // IConnectionPointContainer
  STDMETHODIMP EnumConnectionPoints(IEnumConnectionPoints** points) override;
  STDMETHODIMP FindConnectionPoint(REFIID riid, IConnectionPoint** point) override;

  // IStandinProbe
  STDMETHODIMP GetCalls(BSTR* calls) override;
  STDMETHODIMP GetSiteAnswers(BSTR* answers) override;
  STDMETHODIMP ClearLogs() override;
  STDMETHODIMP GetTimerSource(long* source, long* intervalMs) override;
  STDMETHODIMP GetLevelFrame(long level, long* frame) override;
  STDMETHODIMP ForceTick() override;
  STDMETHODIMP GetTickCount(long* ticks) override;
  STDMETHODIMP GetLoadError(BSTR* error) override;
  STDMETHODIMP GetStageRect(RECT* rect) override;
  STDMETHODIMP GetSinkCount(long* count) override;
  STDMETHODIMP GetInvalidateCounts(long* rects, long* regions) override;

 private:
  ~Control() override;

  // TickTarget
  void OnTick() override;

  // Layout: the rectangle the movie is laid out in, and the stage's place in it.
  RECT ObjectRect() const;
  Placement Layout(const RECT& object) const;
  std::vector<SceneItem> Scene() const;
  Color Background() const;
  bool TransparentMode() const;

  // A change to what is shown: invalidates what differs from `before` (or everything), starts
  // or stops the clock to match, then fires the events the movie raised.
  void Commit(const std::vector<SceneItem>& before, bool everything = false);
  void InvalidateAll();
  void InvalidateAreas(const std::vector<RECT>& areas);
  void UpdateClock();
  void FireEffects();
  void FireFsCommand(const std::wstring& command, const std::wstring& args);
  void FireFlashCall(const std::wstring& request);
  void FireLong(DISPID id, long value);

  // Movie loading: a file path or file: URL into a level; failures raise FSCommand("error").
  HRESULT LoadInto(int level, const wchar_t* url);
  void LoadFailed(int level, HRESULT hr, const std::wstring& reason);
  void SetReadyState(long state);

  // Targets name a level: "", "/", "_root", "_level0" are level 0, "_levelN" is level N.
  Layer* Target(const wchar_t* target);
  int TargetLevel(const wchar_t* target) const;  // -1 when malformed

  // Steps that several IShockwaveFlash methods share (control_flash.cpp). A property that
  // changes the picture takes a new value: the next tick repaints everything.
  template <typename T>
  void ChangeShown(T& property, std::type_identity_t<T> value) {
    if (value == property) return;
    property = std::move(value);
    m_fullPending = true;
    UpdateClock();
  }
  HRESULT RootPlaying(VARIANT_BOOL* playing) const;
  HRESULT SetRootPlaying(bool playing);
  HRESULT RootFrame(long* frame) const;
  HRESULT GotoRootFrame(long frame);
  // Stops the root and goes to the frame frameOf names (-1: stays where it is).
  HRESULT StopRootAt(int (*frameOf)(const Layer& root));
  // Goto or CallFrame of a target's level, at the label's frame when there is a label, else at
  // `frame`.
  HRESULT JumpTo(BSTR target, const std::wstring* label, long frame,
                 void (Player::*jump)(int, int));
  HRESULT SetTargetPlaying(BSTR target, bool playing);
  HRESULT SetTargetVisible(BSTR target, int property, bool visible);
  HRESULT TargetNumber(BSTR target, int property, double* value);

  HRESULT Activate(IOleClientSite* activeSite, LPCRECT posRect);
  void Deactivate();

  // The cursor of what is under a point of the scene: the hit item's, or the arrow.
  void SetCursorFor(const SceneItem* hit);

  void Record(std::wstring call) { m_calls.Add(std::move(call)); }
  void Answer(std::wstring answer) { m_answers.Add(std::move(answer)); }

  CallLog m_calls;
  CallLog m_answers;
  EventPoint m_events;
  Ticker m_ticker;

  // Embedding.
  common::ComPtr<IOleClientSite> m_clientSite;
  common::ComPtr<IOleInPlaceSiteWindowless> m_inPlaceSite;  // set while in-place active
  common::ComPtr<IAdviseSink> m_viewSink;
  DWORD m_viewAspects = 0, m_viewAdvf = 0;
  bool m_haveRects = false;
  RECT m_posRect{}, m_clipRect{};
  SIZEL m_extent{};            // HIMETRIC
  bool m_fullPending = false;  // the next tick repaints everything

  // Movie.
  Player m_player;
  std::wstring m_movieUrl;
  std::wstring m_loadError;
  long m_readyState = 0;
  unsigned m_generation = 0;  // counts loads and unloads, so stale events are not fired

  // Properties.
  std::wstring m_wmode = L"window";
  ScaleMode m_scale = ScaleMode::ShowAll;
  int m_align = 0;
  long m_backgroundOverride = -1;  // 0xRRGGBB, or -1 for the movie's own
  int m_quality = 1;
  std::wstring m_quality2 = L"High";
  bool m_menu = true;
  bool m_deviceFont = false;
  bool m_embedMovie = false;
  bool m_seamlessTabbing = true;
  bool m_profile = false;
  long m_profilePort = 0;
  std::wstring m_base, m_swRemote, m_flashVars, m_movieData, m_profileAddress;
  std::wstring m_allowScriptAccess = L"sameDomain";
  std::wstring m_allowNetworking = L"all";
  std::wstring m_allowFullScreen = L"false";
  std::wstring m_returnValue;

  // Drawing. The canvas is kept between draws and made again only when the size changes.
  // What it holds is remembered, so that a draw of the same picture (the container's second
  // pass of a transparent frame) only blends it again.
  struct CanvasContent {
    bool valid = false;
    bool transparent = false;
    Color background{};
    double scaleY = 0;
    RECT drawn{};  // where the items are, within the canvas: outside it nothing is drawn
    std::vector<SceneItem> scene;  // holds the movies, so an element's address is not reused

    // Whether the two give the same pixels.
    bool SamePicture(const CanvasContent& other) const;
  };
  // Draw's steps: the rectangles it lays out in and draws into (false: nothing to lay out
  // in), the canvas for an area, the picture painted on it, the canvas put on the DC.
  bool DrawRects(HDC dc, LPCRECTL bounds, RECT* object, RECT* area) const;
  Canvas* CanvasFor(const RECT& area);
  void Paint(Canvas& canvas, const RECT& area, CanvasContent content);
  HRESULT Present(HDC dc, Canvas& canvas, const RECT& area) const;
  std::unique_ptr<Canvas> m_canvas;
  CanvasContent m_canvasContent;

  // Input.
  POINT m_mouse{};
  bool m_haveMouse = false;
  bool m_pressed = false;
  SceneItem m_pressedItem;
  // The variable that typed characters go to: the one a text area clicked last shows.
  std::wstring m_typingInto;

  // Counters for the probe.
  long m_ticks = 0;
  long m_invalidRects = 0, m_invalidRegions = 0;
};

}  // namespace standin
