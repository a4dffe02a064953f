// The live preview: a window on a thread of its own that shows a view's repaints as they come,
// over a checkerboard or a background, and hands back what the person does in it (mouse,
// keys, focus, a new size, the close) as the window messages the control expects, in view
// coordinates. It is a client of the SDK's frames like any other; nothing in it runs on the
// thread that reads the channel except the copy of what changed (Present) and the queues.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/status.h"
#include "frame_exchange.h"

namespace flashplay::preview {

// What a transparent movie is shown over.
struct Background {
  enum class Kind { kChecker, kColour, kImage } kind = Kind::kChecker;
  std::uint32_t colour = 0;  // kColour: 0xRRGGBB
  // kImage: opaque BGRA rows top-down, tiled from the top left.
  int width = 0, height = 0;
  std::vector<std::uint8_t> bgra;
};

// The checkerboard's two greys and its square's side, which the tests compose with too.
inline constexpr std::uint8_t kCheckerLight = 0xCC, kCheckerDark = 0x99;
inline constexpr int kCheckerSquare = 8;

struct WindowOptions {
  std::wstring title;  // the movie's name
  Background background;
  // Writes the view's pixels (premultiplied BGRA) as a PNG: the snapshot key's.
  std::function<common::Status(const std::wstring& path, const Pixels& pixels)> writeSnapshot;
  std::wstring snapshotFolder;  // empty: the current folder
  // A layered window without a frame: its transparent parts show what is behind it (on a
  // desktop that composes windows, blended), as an overlay looks over video.
  bool layered = false;
};

// What the person did, for the reader's thread to carry out.
struct Input {
  enum class Kind {
    kMessage,   // a window message for the control
    kResize,    // the view wants this size
    kSnapshot,  // a snapshot was written (`text` its path) or failed (`failed`, `text` why)
    kClosed,    // the window was closed
  } kind = Kind::kMessage;
  std::uint32_t message = 0, wParam = 0;
  std::int32_t lParam = 0;
  int width = 0, height = 0;
  bool failed = false;
  std::string text;
};

// The window's figures, for its summary.
struct WindowFigures {
  std::uint64_t presented = 0;  // repaints drawn in the window
  std::uint64_t replaced = 0;   // repaints a newer one replaced before the window drew them
  double seconds = 0;           // since the window opened
  // From the window's opening to its first and its last repaint drawn.
  double firstPresented = 0, lastPresented = 0;
};

class Window {
 public:
  // Opens the window at the view's size; null, with the reason in *error, when no window can
  // be shown (no display).
  static std::unique_ptr<Window> Open(WindowOptions options, int width, int height,
                                      std::string* error);
  ~Window();  // closes the window if it is open and waits for its thread
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // The reader's thread: a repaint of the view (what changed is copied; the window draws it
  // on its own thread). `opaque`: the view is not transparent, and its alpha bytes mean
  // nothing. `skippedTotal`: the SDK's count of repaints the view never presented.
  void Present(const std::uint8_t* pixels, int width, int height, std::size_t stride, Area dirty,
               std::uint32_t paint, bool opaque, std::uint64_t skippedTotal);
  // The cursor the control reported (the wire's value: a system cursor's id, or 0 for another).
  void SetCursor(std::int32_t cursor);
  // The service is gone: the window says so and why, and stays until it is closed.
  void ShowLoss(const std::string& why);
  // What the person did since the last call, in order.
  std::vector<Input> TakeInput();
  bool closed() const;
  // Signalled once the window is closed (by the person or by the destructor).
  HANDLE closedEvent() const;
  WindowFigures figures() const;

  class Impl;

 private:
  explicit Window(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> m_impl;
};

// Whether a window can be shown here; if not, *why says so for people.
bool CanShowWindows(std::string* why);

// Wine's null graphics driver creates windows that no one can see: the window refuses it as
// it refuses no display at all. True when the prefix's graphics driver is the null driver.
bool NullGraphicsDriver();

}  // namespace flashplay::preview
