// Where the stage lands in the object rectangle, what is on it at the current frames, and the
// premultiplied 32 bpp canvas the control paints into before it blends onto the caller's DC.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "movie.h"
#include "player.h"
#include "common/win.h"

namespace standin {

enum class ScaleMode { ShowAll = 0, NoBorder = 1, ExactFit = 2, NoScale = 3 };

// Alignment is a set of edges; none means centred on that axis.
enum AlignEdges : int { kAlignLeft = 1, kAlignRight = 2, kAlignTop = 4, kAlignBottom = 8 };

// Parses "showall", "noborder", "exactfit", "noscale" (any case). False for anything else.
bool ParseScaleMode(const std::wstring& text, ScaleMode& mode);
const wchar_t* ScaleModeName(ScaleMode mode);
// Parses "", "L", "R", "T", "B" and their two-letter combinations in either order ("TL" and
// "LT"), any case. False for unknown letters, repeats, or opposite edges together.
bool ParseAlign(const std::wstring& text, int& edges);
std::wstring AlignName(int edges);  // "", "L", ..., "TL", "BR"

// Stage to device mapping: device = origin + stage * scale.
struct Placement {
  double sx = 1, sy = 1;
  double ox = 0, oy = 0;

  RECT Map(int x, int y, int w, int h) const;
  // Device point to stage point.
  void Unmap(int px, int py, double& x, double& y) const;
};

Placement PlaceStage(const RECT& object, int stageWidth, int stageHeight, ScaleMode mode,
                     int align);

// One visible element at its place on the device at the current frame.
struct SceneItem {
  int level = 0;
  size_t index = 0;
  const Element* element = nullptr;
  // Keeps the element alive while an older scene is compared with a newer one.
  std::shared_ptr<const Movie> movie;
  RECT rect{};
  std::wstring text;  // resolved content of texts
};

// Everything visible, bottom first: levels ascending, each in its movie's drawing order.
std::vector<SceneItem> BuildScene(const Player& player, const Placement& placement);

// The areas that differ between two scenes: for every item that moved, changed its text,
// appeared or went away, the union of its old and new rectangles. Overlapping areas are
// merged, so the result is a set of disjoint rectangles, each clipped to `clip`.
std::vector<RECT> ChangedAreas(const std::vector<SceneItem>& before,
                               const std::vector<SceneItem>& after, const RECT& clip);

// The interactive item under a device point (buttons and text areas), topmost first, or null.
const SceneItem* HitTest(const std::vector<SceneItem>& scene, int x, int y);

// Source-over of a colour with alpha (0..255) onto `count` premultiplied BGRA pixels:
// dst = Div255(colour * alpha) + Div255(dst * (255 - alpha)) per channel, alpha + Div255(dst
// alpha * (255 - alpha)) for alpha, each saturated at 255, where Div255 is x / 255 rounded to
// nearest.
void BlendRow(uint32_t* row, size_t count, Color color, unsigned alpha);

// Source-over of premultiplied BGRA pixels onto any 32 bpp pixels, bit for bit as msimg32
// AlphaBlend computes it (measured under Wine) with SourceConstantAlpha 255 and AC_SRC_ALPHA:
// dst = src + (dst * (255 - src alpha) + 127) / 255 per channel, alpha included (with every
// colour byte at most the alpha, the sum never passes 255).
void BlendPremultipliedRow(uint32_t* dst, const uint32_t* src, size_t count);

// The same blend of `src` (rows `srcStride` pixels apart) onto the rectangle `dest` of a DC,
// written straight into the bits of the DIB section selected into it. False, with nothing
// drawn, unless that is exactly what AlphaBlend would do there: a memory DC holding a 32 bpp
// DIB section, with identity mapping, no mirroring and a clip of at most one rectangle.
bool BlendIntoDibSection(HDC dc, const RECT& dest, const uint32_t* src, size_t srcStride);

// A top-down 32 bpp DIB section whose pixels are premultiplied BGRA, covering `area` of the
// device from the bitmap's top left corner. Starts fully transparent.
class Canvas {
 public:
  // A bitmap of exactly the area's size.
  explicit Canvas(const RECT& area);
  // A bitmap of `room` (at least the area's size), so that later areas up to that size fit
  // it too (Reshape).
  Canvas(const RECT& area, SIZE room);
  Canvas(const Canvas&) = delete;
  Canvas& operator=(const Canvas&) = delete;
  bool valid() const { return m_bits != nullptr; }
  const RECT& area() const { return m_area; }
  int width() const { return m_area.right - m_area.left; }
  int height() const { return m_area.bottom - m_area.top; }
  // The bitmap's size, and so the largest area it can cover.
  SIZE room() const { return m_room; }
  // Pixels from the start of one row to the next.
  size_t stride() const { return size_t(m_room.cx); }
  uint32_t* bits() const { return m_bits; }
  HDC dc() const { return m_dc.get(); }

  // Puts the same pixels over another part of the device: the size stays, the pixels stay.
  void MoveTo(LONG left, LONG top);
  // Covers another area of the same bitmap; what it then shows is undefined until it is
  // cleared or filled. False, with nothing changed, when the area does not fit the bitmap.
  bool Reshape(const RECT& area);
  // Fully transparent again.
  void Clear();
  // Opaque fill of the whole canvas.
  void Fill(Color color);
  // Source-over of a colour with alpha, in the shape of the element, clipped to the canvas.
  void FillRect(const RECT& rect, Color color, uint8_t alpha);
  void FillEllipse(const RECT& rect, Color color, uint8_t alpha);
  // GDI text (not antialiased, so coverage is all or nothing) drawn in `rect`, word-wrapped.
  void DrawText(const RECT& rect, const std::wstring& text, int pixelHeight, Color color,
                uint8_t alpha);
  void Draw(const SceneItem& item, double scaleY);

 private:
  void FillArea(uint32_t pixel);

  // Declared so that the selection ends before the bitmap and then the DC are deleted.
  RECT m_area{};
  SIZE m_room{};
  uint32_t* m_bits = nullptr;
  common::UniqueMemoryDc m_dc;
  common::UniqueGdiObject m_bitmap;
  common::ScopedSelectObject m_select;
};

}  // namespace standin
