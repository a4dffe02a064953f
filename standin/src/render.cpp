#include "render.h"

#include <algorithm>
#include <cmath>
#include <cwctype>

#include "common/rect.h"

namespace standin {

bool ParseScaleMode(const std::wstring& text, ScaleMode& mode) {
  std::wstring lower;
  for (wchar_t c : text) lower += wchar_t(std::towlower(c));
  static const struct {
    const wchar_t* name;
    ScaleMode mode;
  } kModes[] = {{L"showall", ScaleMode::ShowAll},
                {L"noborder", ScaleMode::NoBorder},
                {L"exactfit", ScaleMode::ExactFit},
                {L"noscale", ScaleMode::NoScale}};
  for (const auto& m : kModes) {
    if (lower == m.name) {
      mode = m.mode;
      return true;
    }
  }
  return false;
}

const wchar_t* ScaleModeName(ScaleMode mode) {
  switch (mode) {
    case ScaleMode::ShowAll: return L"showall";
    case ScaleMode::NoBorder: return L"noborder";
    case ScaleMode::ExactFit: return L"exactfit";
    case ScaleMode::NoScale: return L"noscale";
  }
  return L"showall";
}

bool ParseAlign(const std::wstring& text, int& edges) {
  if (text.size() > 2) return false;
  int result = 0;
  for (wchar_t c : text) {
    int edge = 0;
    switch (std::towupper(c)) {
      case L'L': edge = kAlignLeft; break;
      case L'R': edge = kAlignRight; break;
      case L'T': edge = kAlignTop; break;
      case L'B': edge = kAlignBottom; break;
      default: return false;
    }
    if (result & edge) return false;
    result |= edge;
  }
  if ((result & kAlignLeft) && (result & kAlignRight)) return false;
  if ((result & kAlignTop) && (result & kAlignBottom)) return false;
  edges = result;
  return true;
}

std::wstring AlignName(int edges) {
  std::wstring name;
  if (edges & kAlignTop) name += L'T';
  if (edges & kAlignBottom) name += L'B';
  if (edges & kAlignLeft) name += L'L';
  if (edges & kAlignRight) name += L'R';
  return name;
}

RECT Placement::Map(int x, int y, int w, int h) const {
  // Each edge is rounded on its own, so that shapes that touch on the stage touch on the
  // device too.
  return RECT{LONG(std::lround(ox + x * sx)), LONG(std::lround(oy + y * sy)),
              LONG(std::lround(ox + (x + w) * sx)), LONG(std::lround(oy + (y + h) * sy))};
}

void Placement::Unmap(int px, int py, double& x, double& y) const {
  x = sx > 0 ? (px + 0.5 - ox) / sx : 0;
  y = sy > 0 ? (py + 0.5 - oy) / sy : 0;
}

Placement PlaceStage(const RECT& object, int stageWidth, int stageHeight, ScaleMode mode,
                     int align) {
  Placement p;
  double tw = object.right - object.left, th = object.bottom - object.top;
  if (stageWidth <= 0 || stageHeight <= 0 || tw <= 0 || th <= 0) {
    p.ox = object.left;
    p.oy = object.top;
    p.sx = p.sy = 0;
    return p;
  }
  double fx = tw / stageWidth, fy = th / stageHeight;
  switch (mode) {
    case ScaleMode::ShowAll: p.sx = p.sy = std::min(fx, fy); break;
    case ScaleMode::NoBorder: p.sx = p.sy = std::max(fx, fy); break;
    case ScaleMode::ExactFit:
      p.sx = fx;
      p.sy = fy;
      break;
    case ScaleMode::NoScale: p.sx = p.sy = 1; break;
  }
  double sw = stageWidth * p.sx, sh = stageHeight * p.sy;
  double dx = (align & kAlignLeft) ? 0 : (align & kAlignRight) ? tw - sw : (tw - sw) / 2;
  double dy = (align & kAlignTop) ? 0 : (align & kAlignBottom) ? th - sh : (th - sh) / 2;
  p.ox = object.left + dx;
  p.oy = object.top + dy;
  return p;
}

std::vector<SceneItem> BuildScene(const Player& player, const Placement& placement) {
  std::vector<SceneItem> scene;
  for (const auto& [level, layer] : player.layers()) {
    if (!layer.visible) continue;
    const Movie& movie = *layer.movie;
    for (size_t i = 0; i < movie.elements.size(); ++i) {
      const Element& e = movie.elements[i];
      int x = 0, y = 0;
      e.PositionAt(layer.frame, x, y);
      SceneItem item;
      item.level = level;
      item.index = i;
      item.element = &e;
      item.movie = layer.movie;
      item.rect = placement.Map(x, y, e.w, e.h);
      if (e.IsText()) item.text = player.Resolve(e.text);
      scene.push_back(std::move(item));
    }
  }
  return scene;
}

namespace {

using common::IsEmpty;
using common::Union;

RECT Intersect(const RECT& a, const RECT& b) {
  RECT r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
         std::min(a.bottom, b.bottom)};
  return IsEmpty(r) ? RECT{} : r;
}

bool Overlap(const RECT& a, const RECT& b) {
  return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

bool Same(const RECT& a, const RECT& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

const SceneItem* FindItem(const std::vector<SceneItem>& scene, const SceneItem& like) {
  for (const SceneItem& s : scene)
    if (s.level == like.level && s.index == like.index && s.element == like.element) return &s;
  return nullptr;
}

}  // namespace

std::vector<RECT> ChangedAreas(const std::vector<SceneItem>& before,
                               const std::vector<SceneItem>& after, const RECT& clip) {
  std::vector<RECT> areas;
  auto add = [&](RECT r) {
    r = Intersect(r, clip);
    if (!IsEmpty(r)) areas.push_back(r);
  };
  for (const SceneItem& old : before) {
    const SceneItem* now = FindItem(after, old);
    if (!now)
      add(old.rect);
    else if (!Same(old.rect, now->rect) || old.text != now->text)
      add(Union(old.rect, now->rect));
  }
  for (const SceneItem& now : after)
    if (!FindItem(before, now)) add(now.rect);
  // Merge until no two areas overlap; a merged box may swallow a third one, so start over.
  for (bool merged = true; merged;) {
    merged = false;
    for (size_t i = 0; i < areas.size() && !merged; ++i) {
      for (size_t j = i + 1; j < areas.size(); ++j) {
        if (Overlap(areas[i], areas[j])) {
          areas[i] = Union(areas[i], areas[j]);
          areas.erase(areas.begin() + std::ptrdiff_t(j));
          merged = true;
          break;
        }
      }
    }
  }
  return areas;
}

const SceneItem* HitTest(const std::vector<SceneItem>& scene, int x, int y) {
  for (auto it = scene.rbegin(); it != scene.rend(); ++it) {
    ElementKind kind = it->element->kind;
    if (kind != ElementKind::Button && kind != ElementKind::TextArea) continue;
    const RECT& r = it->rect;
    if (x >= r.left && x < r.right && y >= r.top && y < r.bottom) return &*it;
  }
  return nullptr;
}

namespace {

HBITMAP CreateCanvasBitmap(const RECT& area, uint32_t** bits) {
  *bits = nullptr;
  int w = area.right - area.left, h = area.bottom - area.top;
  if (w <= 0 || h <= 0) return nullptr;
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(info.bmiHeader);
  info.bmiHeader.biWidth = w;
  info.bmiHeader.biHeight = -h;  // top-down
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* pixels = nullptr;
  HBITMAP bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &pixels, nullptr, 0);
  if (!bitmap) return nullptr;
  *bits = static_cast<uint32_t*>(pixels);
  return bitmap;
}

// x / 255 rounded to nearest, exact for 0 <= x <= 255 * 255.
inline unsigned Div255(unsigned x) { return (x + 128 + ((x + 128) >> 8)) >> 8; }

}  // namespace

Canvas::Canvas(const RECT& area)
    : m_area(area),
      m_dc(CreateCompatibleDC(nullptr)),
      m_bitmap(CreateCanvasBitmap(area, &m_bits)),
      m_select(m_dc.get(), m_bitmap.get()) {
  if (!m_dc || !m_bitmap) {
    m_bits = nullptr;
    return;
  }
  std::fill(m_bits, m_bits + size_t(width()) * size_t(height()), 0u);
}

void Canvas::Fill(Color color) {
  if (!m_bits) return;
  uint32_t pixel = 0xFF000000u | (uint32_t(color.r) << 16) | (uint32_t(color.g) << 8) | color.b;
  std::fill(m_bits, m_bits + size_t(width()) * size_t(height()), pixel);
}

void Canvas::Blend(uint32_t& pixel, Color color, unsigned alpha) {
  // Premultiplied source-over: dst = src + dst * (1 - src alpha).
  unsigned keep = 255 - alpha;
  unsigned b = Div255(color.b * alpha) + Div255((pixel & 0xFF) * keep);
  unsigned g = Div255(color.g * alpha) + Div255(((pixel >> 8) & 0xFF) * keep);
  unsigned r = Div255(color.r * alpha) + Div255(((pixel >> 16) & 0xFF) * keep);
  unsigned a = alpha + Div255((pixel >> 24) * keep);
  pixel = (std::min(a, 255u) << 24) | (std::min(r, 255u) << 16) | (std::min(g, 255u) << 8) |
          std::min(b, 255u);
}

void Canvas::FillRect(const RECT& rect, Color color, uint8_t alpha) {
  if (!m_bits || alpha == 0) return;
  RECT r = Intersect(rect, m_area);
  for (LONG y = r.top; y < r.bottom; ++y) {
    uint32_t* row = m_bits + size_t(y - m_area.top) * size_t(width());
    for (LONG x = r.left; x < r.right; ++x) Blend(row[x - m_area.left], color, alpha);
  }
}

void Canvas::FillEllipse(const RECT& rect, Color color, uint8_t alpha) {
  if (!m_bits || alpha == 0 || IsEmpty(rect)) return;
  double cx = (rect.left + rect.right) / 2.0, cy = (rect.top + rect.bottom) / 2.0;
  double rx = (rect.right - rect.left) / 2.0, ry = (rect.bottom - rect.top) / 2.0;
  RECT r = Intersect(rect, m_area);
  for (LONG y = r.top; y < r.bottom; ++y) {
    uint32_t* row = m_bits + size_t(y - m_area.top) * size_t(width());
    double dy = (y + 0.5 - cy) / ry;
    for (LONG x = r.left; x < r.right; ++x) {
      double dx = (x + 0.5 - cx) / rx;
      if (dx * dx + dy * dy <= 1.0) Blend(row[x - m_area.left], color, alpha);
    }
  }
}

void Canvas::DrawText(const RECT& rect, const std::wstring& text, int pixelHeight, Color color,
                      uint8_t alpha) {
  RECT r = Intersect(rect, m_area);
  if (!m_bits || alpha == 0 || text.empty() || IsEmpty(r) || pixelHeight <= 0) return;
  // The text is drawn white on black into a mask of its own; the mask's red channel is the
  // coverage. GDI cannot draw into premultiplied pixels with alpha itself.
  Canvas mask(r);
  if (!mask.valid()) return;
  common::UniqueGdiObject font(CreateFontW(-pixelHeight, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE,
                                           DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                                           NONANTIALIASED_QUALITY, DEFAULT_PITCH, L"Tahoma"));
  common::ScopedSelectObject selectFont(mask.dc(), font.get());
  SetBkMode(mask.dc(), TRANSPARENT);
  SetTextColor(mask.dc(), RGB(255, 255, 255));
  RECT local{rect.left - r.left, rect.top - r.top, rect.right - r.left, rect.bottom - r.top};
  ::DrawTextW(mask.dc(), text.c_str(), int(text.size()), &local,
              DT_LEFT | DT_TOP | DT_WORDBREAK | DT_NOPREFIX);
  GdiFlush();
  for (LONG y = r.top; y < r.bottom; ++y) {
    const uint32_t* maskRow = mask.bits() + size_t(y - r.top) * size_t(mask.width());
    uint32_t* row = m_bits + size_t(y - m_area.top) * size_t(width());
    for (LONG x = r.left; x < r.right; ++x) {
      unsigned coverage = (maskRow[x - r.left] >> 16) & 0xFF;
      if (coverage) Blend(row[x - m_area.left], color, Div255(alpha * coverage));
    }
  }
}

void Canvas::Draw(const SceneItem& item, double scaleY) {
  const Element& e = *item.element;
  switch (e.kind) {
    case ElementKind::Rect:
    case ElementKind::Button: FillRect(item.rect, e.color, e.alpha); break;
    case ElementKind::Ellipse: FillEllipse(item.rect, e.color, e.alpha); break;
    case ElementKind::Text:
    case ElementKind::TextArea:
      DrawText(item.rect, item.text, int(std::lround(e.textSize * scaleY)), e.color, e.alpha);
      break;
  }
}

}  // namespace standin
