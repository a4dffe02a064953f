#include "window.h"

#include <windowsx.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <deque>
#include <optional>

#include "common/text.h"
#include "common/win.h"

namespace flashplay::preview {
namespace {

using Clock = std::chrono::steady_clock;

// Posted to the window's thread. A present is posted once until the window has taken it, so
// that a reader faster than the window cannot flood its queue.
constexpr UINT kPresentMessage = WM_APP + 1;
constexpr UINT kCursorMessage = WM_APP + 2;
constexpr UINT kLossMessage = WM_APP + 3;
constexpr UINT kCloseMessage = WM_APP + 4;
constexpr UINT_PTR kTitleTimer = 1;

// The window's own keys; every other key is the movie's.
constexpr UINT kSnapshotKey = VK_F2;
constexpr UINT kCounterKey = VK_F3;

const wchar_t kClassName[] = L"flashplay.preview";

// x / 255, rounded, for x up to 255 * 255.
inline unsigned Div255(unsigned x) {
  x += 128;
  return (x + (x >> 8)) >> 8;
}

std::wstring FileName(const std::wstring& path) {
  const std::size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool NullGraphicsDriver() {
  wchar_t driver[64] = L"";
  DWORD bytes = sizeof driver;
  if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\Wine\\Drivers", L"Graphics", RRF_RT_REG_SZ,
                   nullptr, driver, &bytes) != ERROR_SUCCESS)
    return false;
  // The value lists drivers to try in order; the first that loads is used.
  return _wcsnicmp(driver, L"null", 4) == 0;
}

class Window::Impl {
 public:
  Impl(WindowOptions options, int width, int height)
      : m_options(std::move(options)), m_width(width), m_height(height) {
    m_closedEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }
  ~Impl() {
    if (m_thread.joinable()) {
      if (HWND hwnd = m_hwnd.load()) PostMessageW(hwnd, kCloseMessage, 0, 0);
      m_thread.join();
    }
    if (m_closedEvent) CloseHandle(m_closedEvent);
  }

  bool Start(std::string* error) {
    common::UniqueHandle started(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    m_thread = std::thread([this, &started] { Run(started.get()); });
    WaitForSingleObject(started.get(), INFINITE);
    if (m_hwnd.load()) return true;
    m_thread.join();
    if (error) *error = m_startError;
    return false;
  }

  // --- the reader's thread ----------------------------------------------------------------

  void Present(const std::uint8_t* pixels, int width, int height, std::size_t stride, Area dirty,
               std::uint32_t paint, bool opaque, std::uint64_t skippedTotal) {
    if (m_closed.load()) return;
    m_exchange.Put(pixels, width, height, stride, dirty, paint);
    m_opaque.store(opaque);
    m_sdkSkipped.store(skippedTotal);
    // A null window would post to this thread's own queue.
    HWND hwnd = m_hwnd.load();
    if (hwnd && !m_presentPosted.exchange(true)) PostMessageW(hwnd, kPresentMessage, 0, 0);
  }

  void SetCursor(std::int32_t cursor) {
    m_cursorValue.store(cursor);
    if (HWND hwnd = m_hwnd.load()) PostMessageW(hwnd, kCursorMessage, 0, 0);
  }

  void ShowLoss(const std::string& why) {
    {
      std::lock_guard<std::mutex> hold(m_lock);
      m_loss = common::Widen(why);
    }
    if (HWND hwnd = m_hwnd.load()) PostMessageW(hwnd, kLossMessage, 0, 0);
  }

  std::vector<Input> TakeInput() {
    std::lock_guard<std::mutex> hold(m_lock);
    return std::exchange(m_input, {});
  }

  bool closed() const { return m_closed.load(); }
  HANDLE closedEvent() const { return m_closedEvent; }

  WindowFigures figures() const {
    WindowFigures f;
    f.presented = m_presented.load();
    f.replaced = m_exchange.replaced();
    f.seconds = std::chrono::duration<double>(Clock::now() - m_opened).count();
    f.firstPresented = m_firstPresented.load();
    f.lastPresented = m_lastPresented.load();
    return f;
  }

 private:
  // --- the window's thread ----------------------------------------------------------------

  void Run(HANDLE started) {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.style = CS_DBLCLKS;  // the control takes double clicks
    wc.lpfnWndProc = &Impl::Proc;
    wc.hInstance = instance;
    wc.hCursor = nullptr;  // the control's cursor, set on every WM_SETCURSOR
    wc.lpszClassName = kClassName;
    RegisterClassExW(&wc);  // a second window of the process finds it registered
    m_arrow = LoadCursorW(nullptr, IDC_ARROW);
    m_hand = LoadCursorW(nullptr, IDC_HAND);
    m_ibeam = LoadCursorW(nullptr, IDC_IBEAM);
    m_cursor = m_arrow;
    const DWORD style = m_options.layered ? WS_POPUP : WS_OVERLAPPEDWINDOW;
    const DWORD extended = m_options.layered ? WS_EX_LAYERED : 0;
    RECT frame{0, 0, m_width, m_height};
    AdjustWindowRectEx(&frame, style, FALSE, extended);
    // The window's first size is the view's: nothing to ask of the service.
    m_fitting = true;
    // A popup has no default place: the top left, as the overlay goes over a screen.
    const int at = m_options.layered ? 0 : CW_USEDEFAULT;
    HWND hwnd = CreateWindowExW(extended, kClassName, m_options.title.c_str(), style, at, at,
                                frame.right - frame.left, frame.bottom - frame.top, nullptr,
                                nullptr, instance, this);
    if (!hwnd) {
      m_startError = "no window can be shown (is there a display? under Wine: DISPLAY set, and "
                     "the prefix's graphics driver not the null one): CreateWindow failed with " +
                     std::to_string(GetLastError());
      SetEvent(started);
      return;
    }
    m_secondStart = m_opened;
    SetTimer(hwnd, kTitleTimer, 1000, nullptr);
    UpdateTitle();
    ShowWindow(hwnd, SW_SHOWNORMAL);
    UpdateWindow(hwnd);
    m_fitting = false;
    SetForegroundWindow(hwnd);
    SetFocus(hwnd);
    m_hwnd.store(hwnd);
    SetEvent(started);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    FreeSurface();
  }

  static LRESULT CALLBACK Proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
      auto* self = static_cast<Impl*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
      self->m_window = hwnd;
    }
    auto* self = reinterpret_cast<Impl*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!self) return DefWindowProcW(hwnd, message, wParam, lParam);
    return self->Handle(message, wParam, lParam);
  }

  void Queue(Input input) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_input.push_back(std::move(input));
  }
  void QueueMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    Input input;
    input.message = message;
    input.wParam = static_cast<std::uint32_t>(wParam);
    input.lParam = static_cast<std::int32_t>(lParam);
    Queue(std::move(input));
  }

  LRESULT Handle(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
      case kPresentMessage:
        m_presentPosted.store(false);
        TakeAndDraw();
        return 0;
      case kCursorMessage: {
        const std::int32_t value = m_cursorValue.load();
        // The wire names the arrow and the hand; any other cursor a movie sets is shown as
        // the I-beam, the one its text fields set.
        m_cursor = value == 32512 ? m_arrow : value == 32649 ? m_hand : m_ibeam;
        POINT at;
        RECT client;
        GetCursorPos(&at);
        ScreenToClient(m_window, &at);
        GetClientRect(m_window, &client);
        if (PtInRect(&client, at)) ::SetCursor(m_cursor);
        return 0;
      }
      case kLossMessage:
        UpdateTitle();
        RedrawAll();
        return 0;
      case kCloseMessage: DestroyWindow(m_window); return 0;
      case WM_TIMER:
        if (wParam == kTitleTimer) UpdateTitle();
        return 0;
      case WM_SETCURSOR:
        if (LOWORD(lParam) == HTCLIENT) {
          ::SetCursor(m_cursor);
          // The control sets its cursor as it handles this too, and reports it back.
          QueueMessage(WM_SETCURSOR, 0, lParam);
          return TRUE;
        }
        break;
      case WM_MOUSEMOVE:
      case WM_LBUTTONUP:
      case WM_RBUTTONUP:
      case WM_MBUTTONUP:
      case WM_LBUTTONDBLCLK:
      case WM_RBUTTONDBLCLK:
        if (message != WM_MOUSEMOVE && GetCapture() == m_window && !(wParam & MK_LBUTTON) &&
            !(wParam & MK_RBUTTON) && !(wParam & MK_MBUTTON))
          ReleaseCapture();
        // Client coordinates are view coordinates: the view has the client area's size.
        QueueMessage(message, wParam, lParam);
        return 0;
      case WM_LBUTTONDOWN:
      case WM_RBUTTONDOWN:
      case WM_MBUTTONDOWN:
        // A release outside the window still reaches the control, as a drag's would.
        SetCapture(m_window);
        SetFocus(m_window);
        QueueMessage(message, wParam, lParam);
        return 0;
      case WM_MOUSEWHEEL: {
        // The wheel comes in screen coordinates; the control's are the view's.
        POINT at{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
        ScreenToClient(m_window, &at);
        QueueMessage(message, wParam, MAKELPARAM(at.x, at.y));
        return 0;
      }
      case WM_KEYDOWN:
        if (wParam == kSnapshotKey) {
          Snapshot();
          return 0;
        }
        if (wParam == kCounterKey) {
          m_counter = !m_counter;
          RedrawAll();
          return 0;
        }
        QueueMessage(message, wParam, lParam);
        return 0;
      case WM_KEYUP:
        if (wParam == kSnapshotKey || wParam == kCounterKey) return 0;
        QueueMessage(message, wParam, lParam);
        return 0;
      case WM_CHAR:
        QueueMessage(message, wParam, lParam);
        return 0;
      case WM_SETFOCUS:
      case WM_KILLFOCUS:
        // The window handle in wParam means nothing in the service's process.
        QueueMessage(message, 0, 0);
        return 0;
      case WM_SIZE: {
        const int width = LOWORD(lParam), height = HIWORD(lParam);
        if (wParam == SIZE_MINIMIZED || width == 0 || height == 0) return 0;
        ResizeSurface(width, height);
        if (m_fitting) return 0;
        m_asked.emplace_back(width, height);
        if (m_asked.size() > 64) m_asked.pop_front();
        Input input;
        input.kind = Input::Kind::kResize;
        input.width = width;
        input.height = height;
        Queue(std::move(input));
        return 0;
      }
      case WM_ERASEBKGND: return 1;  // the surface covers the whole client area
      case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(m_window, &ps);
        if (m_surfaceDc)
          BitBlt(dc, ps.rcPaint.left, ps.rcPaint.top, ps.rcPaint.right - ps.rcPaint.left,
                 ps.rcPaint.bottom - ps.rcPaint.top, m_surfaceDc, ps.rcPaint.left,
                 ps.rcPaint.top, SRCCOPY);
        EndPaint(m_window, &ps);
        return 0;
      }
      case WM_CLOSE: {
        Input input;
        input.kind = Input::Kind::kClosed;
        Queue(std::move(input));
        DestroyWindow(m_window);
        return 0;
      }
      case WM_DESTROY:
        KillTimer(m_window, kTitleTimer);
        m_closed.store(true);
        SetEvent(m_closedEvent);
        m_hwnd.store(nullptr);
        PostQuitMessage(0);
        return 0;
      default: break;
    }
    return DefWindowProcW(m_window, message, wParam, lParam);
  }

  // The client area's own copy of what it shows: the view's pixels over the background,
  // composed only where something changed. Declared in the order that frees it: the bitmap
  // is taken out of the DC before either goes.
  struct Surface {
    common::UniqueGdiObject bitmap;
    common::UniqueMemoryDc dc;
    std::optional<common::ScopedSelectObject> selected;
  };

  void ResizeSurface(int width, int height) {
    if (width == m_surfaceWidth && height == m_surfaceHeight) return;
    FreeSurface();
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = width;
    bi.bmiHeader.biHeight = -height;  // rows top-down, as the view's
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    HDC screen = GetDC(m_window);
    void* bits = nullptr;
    auto surface = std::make_unique<Surface>();
    surface->bitmap.reset(CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0));
    surface->dc.reset(CreateCompatibleDC(screen));
    ReleaseDC(m_window, screen);
    if (!surface->bitmap || !surface->dc) return;  // nothing shown until a size that fits
    surface->selected.emplace(surface->dc.get(), surface->bitmap.get());
    m_surface = std::move(surface);
    m_surfaceDc = m_surface->dc.get();
    m_bits = static_cast<std::uint8_t*>(bits);
    m_surfaceWidth = width;
    m_surfaceHeight = height;
    MakeBackdrop();
    Compose({0, 0, width, height});
    InvalidateRect(m_window, nullptr, FALSE);
  }

  void FitTo(int width, int height) {
    RECT frame{0, 0, width, height};
    AdjustWindowRectEx(&frame, static_cast<DWORD>(GetWindowLongPtrW(m_window, GWL_STYLE)), FALSE,
                       0);
    m_fitting = true;
    SetWindowPos(m_window, nullptr, 0, 0, frame.right - frame.left, frame.bottom - frame.top,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    m_fitting = false;
  }

  void FreeSurface() {
    m_surface.reset();
    m_surfaceDc = nullptr;
    m_bits = nullptr;
    m_surfaceWidth = m_surfaceHeight = 0;
  }

  void MakeBackdrop() {
    const int w = m_surfaceWidth, h = m_surfaceHeight;
    m_backdrop.resize(static_cast<std::size_t>(w) * h * 4);
    const Background& b = m_options.background;
    if (m_options.layered) {
      // Nothing behind the view's pixels but what is behind the window.
      std::fill(m_backdrop.begin(), m_backdrop.end(), std::uint8_t{0});
      return;
    }
    for (int y = 0; y < h; ++y) {
      std::uint8_t* row = m_backdrop.data() + static_cast<std::size_t>(y) * w * 4;
      for (int x = 0; x < w; ++x) {
        std::uint8_t* px = row + x * 4;
        switch (b.kind) {
          case Background::Kind::kChecker: {
            const bool light = ((x / kCheckerSquare) + (y / kCheckerSquare)) % 2 == 0;
            px[0] = px[1] = px[2] = light ? kCheckerLight : kCheckerDark;
            break;
          }
          case Background::Kind::kColour:
            px[0] = static_cast<std::uint8_t>(b.colour);
            px[1] = static_cast<std::uint8_t>(b.colour >> 8);
            px[2] = static_cast<std::uint8_t>(b.colour >> 16);
            break;
          case Background::Kind::kImage: {
            const std::uint8_t* from =
                b.bgra.data() + (static_cast<std::size_t>(y % b.height) * b.width + x % b.width) * 4;
            px[0] = from[0];
            px[1] = from[1];
            px[2] = from[2];
            break;
          }
        }
        px[3] = 255;
      }
    }
  }

  // The view's pixels over the backdrop in `area` of the surface; outside the view's picture
  // (a window larger than the view until the view has its new size) the backdrop alone.
  void Compose(Area area) {
    area = area.Clipped(m_surfaceWidth, m_surfaceHeight);
    if (area.empty() || !m_bits) return;
    const std::size_t row = static_cast<std::size_t>(m_surfaceWidth) * 4;
    const Pixels* p = m_shown;
    const bool opaque = m_opaque.load();
    for (int y = area.top; y < area.bottom; ++y) {
      std::uint8_t* to = m_bits + y * row;
      const std::uint8_t* back = m_backdrop.data() + y * row;
      int x = area.left;
      if (p && y < p->height) {
        const std::uint8_t* from = p->bgra.data() + static_cast<std::size_t>(y) * p->width * 4;
        const int end = std::min(area.right, p->width);
        for (; x < end; ++x) {
          const std::uint8_t* s = from + x * 4;
          const std::uint8_t* b = back + x * 4;
          std::uint8_t* d = to + x * 4;
          const unsigned a = opaque ? 255 : s[3];
          if (m_options.layered) {
            // The window's own pixels are premultiplied, as the view's.
            d[0] = s[0], d[1] = s[1], d[2] = s[2], d[3] = static_cast<std::uint8_t>(a);
            continue;
          }
          if (a == 255) {
            d[0] = s[0], d[1] = s[1], d[2] = s[2];
          } else {
            // Premultiplied: the colour is already weighted by its alpha.
            const unsigned rest = 255 - a;
            d[0] = static_cast<std::uint8_t>(std::min(255u, s[0] + Div255(b[0] * rest)));
            d[1] = static_cast<std::uint8_t>(std::min(255u, s[1] + Div255(b[1] * rest)));
            d[2] = static_cast<std::uint8_t>(std::min(255u, s[2] + Div255(b[2] * rest)));
          }
          d[3] = 255;
        }
      }
      if (x < area.right)
        std::memcpy(to + x * 4, back + x * 4, static_cast<std::size_t>(area.right - x) * 4);
    }
  }

  void TakeAndDraw() {
    Area changed;
    const Pixels* taken = m_exchange.Take(&changed);
    if (!taken) return;
    // The copy shown before is the reader's again now: only its size, kept here, is read.
    const bool resized = !m_shown || taken->width != m_shownWidth || taken->height != m_shownHeight;
    m_shown = taken;
    m_shownWidth = taken->width;
    m_shownHeight = taken->height;
    if (resized) {
      // A view that got a new size the person did not ask for (a script's create or resize)
      // gets a window of its size.
      // A size of a burst the person made comes after the window has the last one: it is
      // no reason to size the window back.
      const auto asked = std::find(m_asked.begin(), m_asked.end(),
                                   std::make_pair(taken->width, taken->height));
      if (asked != m_asked.end())
        m_asked.erase(m_asked.begin(), asked + 1);
      else if (taken->width != m_surfaceWidth || taken->height != m_surfaceHeight)
        FitTo(taken->width, taken->height);
      changed = {0, 0, std::max(taken->width, m_surfaceWidth),
                 std::max(taken->height, m_surfaceHeight)};
    }
    const double at = std::chrono::duration<double>(Clock::now() - m_opened).count();
    if (m_presented.load() == 0) m_firstPresented.store(at);
    m_lastPresented.store(at);
    ++m_presented;
    ++m_presentedThisSecond;
    Compose(changed);
    Area drawn = changed;
    if (m_counter) drawn.Add(DrawCounter());
    if (!m_lossShown.empty()) drawn.Add(DrawLoss());
    Blit(drawn);
  }

  void RedrawAll() {
    {
      std::lock_guard<std::mutex> hold(m_lock);
      m_lossShown = m_loss;
    }
    Area all{0, 0, m_surfaceWidth, m_surfaceHeight};
    Compose(all);
    if (m_counter) DrawCounter();
    if (!m_lossShown.empty()) DrawLoss();
    Blit(all);
  }

  void Blit(Area area) {
    area = area.Clipped(m_surfaceWidth, m_surfaceHeight);
    if (area.empty() || !m_surfaceDc) return;
    GdiFlush();  // the surface's pixels were written directly
    if (m_options.layered) {
      SIZE size{m_surfaceWidth, m_surfaceHeight};
      POINT origin{0, 0};
      BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
      RECT dirty{area.left, area.top, area.right, area.bottom};
      UPDATELAYEREDWINDOWINFO info{};
      info.cbSize = sizeof info;
      info.psize = &size;
      info.hdcSrc = m_surfaceDc;
      info.pptSrc = &origin;
      info.pblend = &blend;
      info.dwFlags = ULW_ALPHA;
      info.prcDirty = &dirty;
      UpdateLayeredWindowIndirect(m_window, &info);
      return;
    }
    HDC dc = GetDC(m_window);
    BitBlt(dc, area.left, area.top, area.right - area.left, area.bottom - area.top, m_surfaceDc,
           area.left, area.top, SRCCOPY);
    ReleaseDC(m_window, dc);
  }

  // A box at the top left with the repaint shown and the count a second; recomposed under it
  // on every repaint, so that the last count leaves nothing behind.
  Area DrawCounter() {
    wchar_t text[96];
    _snwprintf(text, 96, L" repaint %u  %u/s ", m_shown ? m_shown->paint : 0u, m_lastRate);
    text[95] = 0;
    return DrawBox(text, RGB(255, 255, 255), RGB(0, 0, 0), /*top=*/true);
  }
  Area DrawLoss() {
    return DrawBox((L" service lost: " + m_lossShown + L" ").c_str(), RGB(255, 255, 255),
                   RGB(160, 0, 0), /*top=*/false);
  }
  Area DrawBox(const wchar_t* text, COLORREF ink, COLORREF paper, bool top) {
    if (!m_surfaceDc) return {};
    RECT box{0, 0, m_surfaceWidth, 0};
    DrawTextW(m_surfaceDc, text, -1, &box, DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX);
    box.right = top ? std::min<LONG>(box.right, m_surfaceWidth) : m_surfaceWidth;
    const LONG height = box.bottom - box.top;
    if (!top) box.top = m_surfaceHeight - height, box.bottom = m_surfaceHeight;
    // Recomposed first, so that a shorter text leaves none of a longer one.
    Compose({0, static_cast<int>(box.top), m_surfaceWidth, static_cast<int>(box.bottom)});
    const common::UniqueGdiObject brush(CreateSolidBrush(paper));
    FillRect(m_surfaceDc, &box, static_cast<HBRUSH>(brush.get()));
    SetTextColor(m_surfaceDc, ink);
    SetBkMode(m_surfaceDc, TRANSPARENT);
    DrawTextW(m_surfaceDc, text, -1, &box, DT_WORDBREAK | DT_NOPREFIX);
    GdiFlush();
    // GDI leaves alpha 0 behind, which a layered window would show as a hole.
    if (m_options.layered)
      for (LONG y = std::max<LONG>(box.top, 0); y < std::min<LONG>(box.bottom, m_surfaceHeight); ++y)
        for (int x = 0; x < m_surfaceWidth; ++x)
          m_bits[(static_cast<std::size_t>(y) * m_surfaceWidth + x) * 4 + 3] = 255;
    return {0, static_cast<int>(box.top), m_surfaceWidth, static_cast<int>(box.bottom)};
  }

  void UpdateTitle() {
    const auto now = Clock::now();
    const double seconds = std::chrono::duration<double>(now - m_secondStart).count();
    if (seconds >= 0.5) {
      m_lastRate = static_cast<unsigned>(m_presentedThisSecond / seconds + 0.5);
      m_presentedThisSecond = 0;
      m_secondStart = now;
    }
    std::wstring loss;
    {
      std::lock_guard<std::mutex> hold(m_lock);
      loss = m_loss;
    }
    const int w = m_shown ? m_shownWidth : m_width, h = m_shown ? m_shownHeight : m_height;
    const unsigned long long skipped = m_sdkSkipped.load() + m_exchange.replaced();
    wchar_t figures[160];
    _snwprintf(figures, 160, L" - %dx%d - %u repaints/s - %llu skipped", w, h, m_lastRate, skipped);
    figures[159] = 0;
    std::wstring title = L"flashplay - " + FileName(m_options.title) + figures;
    if (!loss.empty()) title += L" - service lost";
    SetWindowTextW(m_window, title.c_str());
  }

  void Snapshot() {
    Input input;
    input.kind = Input::Kind::kSnapshot;
    if (!m_shown || !m_options.writeSnapshot) {
      input.failed = true;
      input.text = "no picture to write yet";
      Queue(std::move(input));
      return;
    }
    // The first free name, so that no snapshot replaces another.
    std::wstring path;
    for (int n = 1; n < 100000; ++n) {
      wchar_t name[40];
      _snwprintf(name, 40, L"flashplay_snapshot_%04d.png", n);
      name[39] = 0;
      path = m_options.snapshotFolder.empty() ? name : m_options.snapshotFolder + L"\\" + name;
      if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) break;
    }
    Pixels picture = *m_shown;
    if (m_opaque.load())
      for (std::size_t i = 3; i < picture.bgra.size(); i += 4) picture.bgra[i] = 255;
    if (const common::Status failed = m_options.writeSnapshot(path, picture)) {
      input.failed = true;
      input.text = failed.message;
    } else {
      input.text = common::Narrow(path);
    }
    Queue(std::move(input));
  }

  const WindowOptions m_options;
  const int m_width, m_height;  // the view's size when the window opened
  const Clock::time_point m_opened = Clock::now();
  std::thread m_thread;
  std::string m_startError;
  std::atomic<HWND> m_hwnd{nullptr};
  std::atomic<bool> m_closed{false};
  HANDLE m_closedEvent = nullptr;

  FrameExchange m_exchange;
  std::atomic<bool> m_presentPosted{false};
  std::atomic<bool> m_opaque{false};
  std::atomic<std::uint64_t> m_sdkSkipped{0};
  std::atomic<std::int32_t> m_cursorValue{0};
  std::atomic<std::uint64_t> m_presented{0};
  std::atomic<double> m_firstPresented{0}, m_lastPresented{0};

  mutable std::mutex m_lock;  // guards m_input and m_loss
  std::vector<Input> m_input;
  std::wstring m_loss;

  // The window's thread alone.
  HWND m_window = nullptr;
  Clock::time_point m_secondStart;
  unsigned m_presentedThisSecond = 0, m_lastRate = 0;
  HCURSOR m_arrow = nullptr, m_hand = nullptr, m_ibeam = nullptr, m_cursor = nullptr;
  std::unique_ptr<Surface> m_surface;
  HDC m_surfaceDc = nullptr;  // m_surface's
  std::uint8_t* m_bits = nullptr;
  int m_surfaceWidth = 0, m_surfaceHeight = 0;
  std::vector<std::uint8_t> m_backdrop;
  const Pixels* m_shown = nullptr;  // the exchange's copy the window took last
  int m_shownWidth = 0, m_shownHeight = 0;
  // The sizes the person gave the window, oldest first, until the view's picture has them.
  std::deque<std::pair<int, int>> m_asked;
  bool m_fitting = false;                   // the window is being sized to the view's
  bool m_counter = false;
  std::wstring m_lossShown;
};

bool CanShowWindows(std::string* why) {
  if (NullGraphicsDriver()) {
    if (why)
      *why =
          "no window can be shown: the Wine prefix uses the null graphics driver "
          "(HKCU\\Software\\Wine\\Drivers, Graphics=null), which shows nothing; use a prefix "
          "with the X11 driver and a display";
    return false;
  }
  // A top-level window needs a display driver that loaded: without a display none is made.
  HWND probe = CreateWindowExW(0, L"STATIC", L"", WS_OVERLAPPED, 0, 0, 1, 1, nullptr, nullptr,
                               GetModuleHandleW(nullptr), nullptr);
  if (!probe) {
    if (why)
      // Wine's desktop belongs to the prefix's Wine server: one started without a display
      // (by a headless command a moment before) shows no window for anyone until it ends.
      *why = "no window can be shown: there is no display (under Wine: is DISPLAY set to a "
             "running X server, and was the prefix's Wine server started with it? wineserver -k "
             "ends one that was not)";
    return false;
  }
  DestroyWindow(probe);
  return true;
}

std::unique_ptr<Window> Window::Open(WindowOptions options, int width, int height,
                                     std::string* error) {
  if (!CanShowWindows(error)) return nullptr;
  auto impl = std::make_unique<Impl>(std::move(options), width, height);
  if (!impl->Start(error)) return nullptr;
  return std::unique_ptr<Window>(new Window(std::move(impl)));
}

Window::Window(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
Window::~Window() = default;

void Window::Present(const std::uint8_t* pixels, int width, int height, std::size_t stride,
                     Area dirty, std::uint32_t paint, bool opaque, std::uint64_t skippedTotal) {
  m_impl->Present(pixels, width, height, stride, dirty, paint, opaque, skippedTotal);
}
void Window::SetCursor(std::int32_t cursor) { m_impl->SetCursor(cursor); }
void Window::ShowLoss(const std::string& why) { m_impl->ShowLoss(why); }
std::vector<Input> Window::TakeInput() { return m_impl->TakeInput(); }
bool Window::closed() const { return m_impl->closed(); }
HANDLE Window::closedEvent() const { return m_impl->closedEvent(); }
WindowFigures Window::figures() const { return m_impl->figures(); }

}  // namespace flashplay::preview
