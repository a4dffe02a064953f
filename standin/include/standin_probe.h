// The stand-in Flash control's private test interface. Tests that drive the stand-in (its own
// and the host's end-to-end tests) query the control for it to see what was done to it.
#pragma once

#include <windows.h>
#include <unknwn.h>
#include <oleauto.h>

// {7D3C1E52-8A4B-4F6E-9C2D-5B1A0E3F4C71}
inline constexpr IID IID_IStandinProbe = {
    0x7D3C1E52, 0x8A4B, 0x4F6E, {0x9C, 0x2D, 0x5B, 0x1A, 0x0E, 0x3F, 0x4C, 0x71}};

// Where the control's ticks come from.
enum StandinTimerSource : long {
  STANDIN_TIMER_NONE = 0,  // not ticking: no movie, nothing playing, or not in-place active
  STANDIN_TIMER_HOST = 1,  // an ITimer from the site's ITimerService
  STANDIN_TIMER_OWN = 2,   // its own thread timer (SetTimer without a window)
};

struct IStandinProbe : public IUnknown {
  // The calls made on the control, oldest first, one per line, e.g. `put_Movie("a.movie")`,
  // `TGotoLabel("/","intro")`, `LoadMovie(1,"b.movie")`, `DoVerb(-5)`, `Advise`,
  // `Unadvise(1)`, `Close(1)`; calls without arguments by their bare name. Strings
  // are quoted with \" \\ \n escaped; a null BSTR shows as null. At most the latest 4096.
  virtual HRESULT STDMETHODCALLTYPE GetCalls(BSTR* calls) = 0;
  // The answers the control got from its site, in order, one per line, e.g.
  // "CanWindowlessActivate=0x0", "QueryService(ITimerService)=0x80004001",
  // "GetWindowContext=0,0,640,480". At most the latest 4096.
  virtual HRESULT STDMETHODCALLTYPE GetSiteAnswers(BSTR* answers) = 0;
  virtual HRESULT STDMETHODCALLTYPE ClearLogs() = 0;
  // One of StandinTimerSource, and the tick interval in milliseconds (0 when not ticking).
  virtual HRESULT STDMETHODCALLTYPE GetTimerSource(long* source, long* intervalMs) = 0;
  // The current frame of a level (0 is the root movie); E_INVALIDARG for an empty level.
  virtual HRESULT STDMETHODCALLTYPE GetLevelFrame(long level, long* frame) = 0;
  // Runs one tick now, exactly as a timer firing would.
  virtual HRESULT STDMETHODCALLTYPE ForceTick() = 0;
  // Ticks received from either timer source since the control was created.
  virtual HRESULT STDMETHODCALLTYPE GetTickCount(long* ticks) = 0;
  // The reason the last movie load failed, or an empty string.
  virtual HRESULT STDMETHODCALLTYPE GetLoadError(BSTR* error) = 0;
  // The device rectangle where the stage lands inside the object rectangle.
  virtual HRESULT STDMETHODCALLTYPE GetStageRect(RECT* rect) = 0;
  // Event sinks advised on the control's connection point.
  virtual HRESULT STDMETHODCALLTYPE GetSinkCount(long* count) = 0;
  // InvalidateRect and InvalidateRgn calls made on the site since the control was created.
  virtual HRESULT STDMETHODCALLTYPE GetInvalidateCounts(long* rects, long* regions) = 0;
};
