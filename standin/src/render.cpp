#include "render.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cwctype>

#include "common/parallel.h"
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

HBITMAP CreateCanvasBitmap(SIZE size, uint32_t** bits) {
  *bits = nullptr;
  const int w = size.cx, h = size.cy;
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

// Wine's C runtime fills at about a quarter of what this loop reaches.
void FillPixels(uint32_t* to, size_t count, uint32_t pixel) {
  const __m128i value = _mm_set1_epi32(int(pixel));
  size_t i = 0;
  for (; i + 4 <= count; i += 4) _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i), value);
  for (; i < count; ++i) to[i] = pixel;
}

// The blend of one pixel, exactly as BlendRow's vector lanes compute it. `premultiplied` holds
// Div255(channel * alpha) in the colour bytes and alpha in the top byte.
inline uint32_t BlendPixel(uint32_t pixel, uint32_t premultiplied, unsigned keep) {
  uint32_t out = 0;
  for (int shift = 0; shift < 32; shift += 8) {
    unsigned v = ((premultiplied >> shift) & 0xFF) + Div255(((pixel >> shift) & 0xFF) * keep);
    out |= uint32_t(std::min(v, 255u)) << shift;
  }
  return out;
}

}  // namespace

void BlendRow(uint32_t* row, size_t count, Color color, unsigned alpha) {
  // Premultiplied source-over: dst = src + dst * (1 - src alpha), each product rounded on its
  // own and the sum saturated at 255.
  if (alpha == 0 || count == 0) return;
  const unsigned sb = Div255(color.b * alpha), sg = Div255(color.g * alpha),
                 sr = Div255(color.r * alpha);
  const uint32_t premultiplied = (uint32_t(alpha) << 24) | (sr << 16) | (sg << 8) | sb;
  // Nothing of the destination is kept: Div255(x * 0) is 0 in every channel.
  if (alpha == 255) return FillPixels(row, count, premultiplied);
  const unsigned keep = 255 - alpha;
  // Sixteen-bit lanes hold every intermediate: d * keep + 128 + its high byte stays below
  // 65536 for keep <= 254, and the saturating pack does the clamp at 255.
  const __m128i source = _mm_set_epi16(short(alpha), short(sr), short(sg), short(sb), short(alpha),
                                       short(sr), short(sg), short(sb));
  const __m128i keep16 = _mm_set1_epi16(short(keep));
  const __m128i half = _mm_set1_epi16(128);
  const __m128i zero = _mm_setzero_si128();
  auto blend = [&](__m128i channels) {
    __m128i t = _mm_add_epi16(_mm_mullo_epi16(channels, keep16), half);
    t = _mm_srli_epi16(_mm_add_epi16(t, _mm_srli_epi16(t, 8)), 8);
    return _mm_add_epi16(t, source);
  };
  size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    __m128i* at = reinterpret_cast<__m128i*>(row + i);
    const __m128i pixels = _mm_loadu_si128(at);
    const __m128i low = blend(_mm_unpacklo_epi8(pixels, zero));
    const __m128i high = blend(_mm_unpackhi_epi8(pixels, zero));
    _mm_storeu_si128(at, _mm_packus_epi16(low, high));
  }
  for (; i < count; ++i) row[i] = BlendPixel(row[i], premultiplied, keep);
}

namespace {

// AlphaBlend's per-channel step, x = dst * (255 - src alpha), so 0 <= x <= 255 * 255.
inline unsigned AlphaBlendDiv255(unsigned x) { return (x + 127) / 255; }

inline uint32_t BlendPremultipliedPixel(uint32_t dst, uint32_t src) {
  const unsigned keep = 255 - (src >> 24);
  uint32_t out = 0;
  for (int shift = 0; shift < 32; shift += 8)
    out |= (((src >> shift) & 0xFF) + AlphaBlendDiv255(((dst >> shift) & 0xFF) * keep)) << shift;
  return out;
}

}  // namespace

void BlendPremultipliedRow(uint32_t* dst, const uint32_t* src, size_t count) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i alphaBits = _mm_set1_epi32(int(0xFF000000u));
  const __m128i all255 = _mm_set1_epi32(255);
  const __m128i bias = _mm_set1_epi16(127);
  const __m128i one = _mm_set1_epi16(1);
  size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    const __m128i alpha = _mm_and_si128(s, alphaBits);
    // Most of a movie's canvas is either empty or opaque: those leave the destination as it
    // is, or replace it.
    if (_mm_movemask_epi8(_mm_cmpeq_epi32(alpha, zero)) == 0xFFFF) continue;
    __m128i* at = reinterpret_cast<__m128i*>(dst + i);
    if (_mm_movemask_epi8(_mm_cmpeq_epi32(alpha, alphaBits)) == 0xFFFF) {
      _mm_storeu_si128(at, s);
      continue;
    }
    // 255 - alpha in both 16-bit halves of each pixel's lane, then spread over its channels.
    __m128i keep = _mm_sub_epi32(all255, _mm_srli_epi32(s, 24));
    keep = _mm_or_si128(keep, _mm_slli_epi32(keep, 16));
    const __m128i d = _mm_loadu_si128(at);
    // (x + 127) / 255 as (t + 1 + (t >> 8)) >> 8 with t = x + 127: exact for t < 65535, and
    // t stays below 65153, so every step fits a 16-bit lane.
    auto blend = [&](__m128i channels, __m128i keep16, __m128i source) {
      __m128i t = _mm_add_epi16(_mm_mullo_epi16(channels, keep16), bias);
      t = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(t, one), _mm_srli_epi16(t, 8)), 8);
      return _mm_add_epi16(t, source);
    };
    const __m128i low = blend(_mm_unpacklo_epi8(d, zero), _mm_unpacklo_epi32(keep, keep),
                              _mm_unpacklo_epi8(s, zero));
    const __m128i high = blend(_mm_unpackhi_epi8(d, zero), _mm_unpackhi_epi32(keep, keep),
                               _mm_unpackhi_epi8(s, zero));
    _mm_storeu_si128(at, _mm_packus_epi16(low, high));
  }
  for (; i < count; ++i) dst[i] = BlendPremultipliedPixel(dst[i], src[i]);
}

bool BlendIntoDibSection(HDC dc, const RECT& dest, const uint32_t* src, size_t srcStride) {
  // Logical coordinates must be device coordinates, as AlphaBlend would map them otherwise.
  if (GetObjectType(dc) != OBJ_MEMDC || GetMapMode(dc) != MM_TEXT || GetLayout(dc) != 0)
    return false;
  XFORM world{};
  if (!GetWorldTransform(dc, &world) || world.eM11 != 1.0f || world.eM12 != 0.0f ||
      world.eM21 != 0.0f || world.eM22 != 1.0f || world.eDx != 0.0f || world.eDy != 0.0f)
    return false;
  POINT viewport{}, window{};
  if (!GetViewportOrgEx(dc, &viewport) || !GetWindowOrgEx(dc, &window) || viewport.x ||
      viewport.y || window.x || window.y)
    return false;

  DIBSECTION dib{};
  HGDIOBJ bitmap = GetCurrentObject(dc, OBJ_BITMAP);
  if (!bitmap || GetObjectW(bitmap, sizeof(dib), &dib) != int(sizeof(dib))) return false;
  if (dib.dsBm.bmBitsPixel != 32 || !dib.dsBm.bmBits || dib.dsBm.bmWidth <= 0 ||
      dib.dsBm.bmHeight <= 0)
    return false;
  if (dib.dsBmih.biCompression != BI_RGB &&
      !(dib.dsBmih.biCompression == BI_BITFIELDS && dib.dsBitfields[0] == 0xFF0000u &&
        dib.dsBitfields[1] == 0xFF00u && dib.dsBitfields[2] == 0xFFu))
    return false;

  // The clip box is the whole clip only when it is one rectangle.
  RECT clip{};
  const int kind = GetClipBox(dc, &clip);
  if (kind == NULLREGION) return true;
  if (kind != SIMPLEREGION) return false;
  RECT r = Intersect(Intersect(dest, clip), RECT{0, 0, dib.dsBm.bmWidth, dib.dsBm.bmHeight});
  if (IsEmpty(r)) return true;

  // GDI may still be drawing into the bits.
  GdiFlush();
  const size_t stride = size_t(dib.dsBm.bmWidthBytes) / sizeof(uint32_t);
  uint32_t* bits = static_cast<uint32_t*>(dib.dsBm.bmBits);
  const LONG height = dib.dsBm.bmHeight;
  bool topDown = true;
  // GetObject reports the height without its sign, so the row order is found by asking GDI
  // for a pixel whose two possible places in memory hold different colours. A row whose two
  // places are the same row needs no answer.
  LONG probeY = r.top;
  if (height - 1 - probeY == probeY) ++probeY;
  if (probeY < r.bottom) {
    uint32_t* asTopDown = bits + size_t(probeY) * stride + r.left;
    const uint32_t asBottomUp = bits[size_t(height - 1 - probeY) * stride + r.left];
    const uint32_t saved = *asTopDown;
    *asTopDown = asBottomUp ^ 0x00FFFFFFu;
    const COLORREF seen = GetPixel(dc, r.left, probeY);
    const uint32_t shown = *asTopDown;
    *asTopDown = saved;
    auto rgb = [](uint32_t p) { return RGB((p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF); };
    if (seen == rgb(shown))
      topDown = true;
    else if (seen == rgb(asBottomUp))
      topDown = false;
    else
      return false;
  }
  const size_t width = size_t(r.right - r.left);
  const size_t rows = size_t(r.bottom - r.top);
  // A stage-sized blend reads two pictures and writes one: on several cores when large.
  common::ParallelFor(rows, common::PartsFor(3 * 4 * width * rows), [&](size_t begin, size_t end) {
    for (LONG y = r.top + LONG(begin); y < r.top + LONG(end); ++y) {
      const size_t row = topDown ? size_t(y) : size_t(height - 1 - y);
      BlendPremultipliedRow(bits + row * stride + r.left,
                            src + size_t(y - dest.top) * srcStride + (r.left - dest.left), width);
    }
  });
  return true;
}

Canvas::Canvas(const RECT& area)
    : Canvas(area, SIZE{area.right - area.left, area.bottom - area.top}) {}

Canvas::Canvas(const RECT& area, SIZE room)
    : m_area(area),
      m_room{std::max(room.cx, area.right - area.left), std::max(room.cy, area.bottom - area.top)},
      m_dc(CreateCompatibleDC(nullptr)),
      m_bitmap(CreateCanvasBitmap(m_room, &m_bits)),
      m_select(m_dc.get(), m_bitmap.get()) {
  if (!m_dc || !m_bitmap) {
    m_bits = nullptr;
    return;
  }
  Clear();
}

void Canvas::MoveTo(LONG left, LONG top) {
  m_area = RECT{left, top, left + width(), top + height()};
}

bool Canvas::Reshape(const RECT& area) {
  const LONG w = area.right - area.left, h = area.bottom - area.top;
  if (w <= 0 || h <= 0 || w > m_room.cx || h > m_room.cy) return false;
  m_area = area;
  return true;
}

void Canvas::FillArea(uint32_t pixel) {
  if (!m_bits) return;
  // Rows that follow each other without a gap are one run.
  const size_t rows = size_t(height()), count = size_t(width());
  common::ParallelFor(rows, common::PartsFor(4 * count * rows), [&](size_t begin, size_t end) {
    if (count == stride()) {
      FillPixels(m_bits + begin * count, count * (end - begin), pixel);
      return;
    }
    for (size_t y = begin; y < end; ++y) FillPixels(m_bits + y * stride(), count, pixel);
  });
}

void Canvas::Clear() { FillArea(0u); }

void Canvas::Fill(Color color) {
  FillArea(0xFF000000u | (uint32_t(color.r) << 16) | (uint32_t(color.g) << 8) | color.b);
}

void Canvas::FillRect(const RECT& rect, Color color, uint8_t alpha) {
  if (!m_bits || alpha == 0) return;
  RECT r = Intersect(rect, m_area);
  if (IsEmpty(r)) return;
  const size_t rows = size_t(r.bottom - r.top), count = size_t(r.right - r.left);
  common::ParallelFor(rows, common::PartsFor(2 * 4 * count * rows), [&](size_t begin, size_t end) {
    for (LONG y = r.top + LONG(begin); y < r.top + LONG(end); ++y) {
      uint32_t* row = m_bits + size_t(y - m_area.top) * stride();
      BlendRow(row + (r.left - m_area.left), count, color, alpha);
    }
  });
}

void Canvas::FillEllipse(const RECT& rect, Color color, uint8_t alpha) {
  if (!m_bits || alpha == 0 || IsEmpty(rect)) return;
  double cx = (rect.left + rect.right) / 2.0, cy = (rect.top + rect.bottom) / 2.0;
  double rx = (rect.right - rect.left) / 2.0, ry = (rect.bottom - rect.top) / 2.0;
  RECT r = Intersect(rect, m_area);
  if (IsEmpty(r)) return;
  for (LONG y = r.top; y < r.bottom; ++y) {
    double dy = (y + 0.5 - cy) / ry;
    // The pixel test of every column, unchanged. x + 0.5 - cx is exact and mirrors around the
    // centre, and every later step is monotonic, so the columns it accepts are one run around
    // the centre: found from an estimate of its ends, then settled with the test itself.
    auto inside = [&](LONG x) {
      double dx = (x + 0.5 - cx) / rx;
      return dx * dx + dy * dy <= 1.0;
    };
    const LONG middle = LONG(std::floor(cx));  // the column nearest the centre, or one of two
    LONG first = middle, last = middle;
    if (!inside(middle) && !inside(middle - 1)) continue;
    if (!inside(middle)) first = last = middle - 1;
    const double reach = 1.0 - dy * dy;
    const double half = reach > 0 ? rx * std::sqrt(reach) : 0;
    LONG guess = std::min(first, std::max(rect.left, LONG(std::lround(cx - half - 0.5))));
    if (inside(guess)) {
      first = guess;
      while (first > rect.left && inside(first - 1)) --first;
    } else {
      for (first = guess + 1; !inside(first);) ++first;
    }
    guess = std::max(last, std::min(rect.right - 1, LONG(std::lround(cx + half - 0.5))));
    if (inside(guess)) {
      last = guess;
      while (last < rect.right - 1 && inside(last + 1)) ++last;
    } else {
      for (last = guess - 1; !inside(last);) --last;
    }
    first = std::max(first, r.left);
    last = std::min(last, r.right - 1);
    if (first > last) continue;
    uint32_t* row = m_bits + size_t(y - m_area.top) * stride();
    BlendRow(row + (first - m_area.left), size_t(last - first + 1), color, alpha);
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
  const int w = mask.width();
  for (LONG y = r.top; y < r.bottom; ++y) {
    const uint32_t* maskRow = mask.bits() + size_t(y - r.top) * mask.stride();
    uint32_t* row = m_bits + size_t(y - m_area.top) * stride() + (r.left - m_area.left);
    // Runs of one coverage blend as one row; the text is not antialiased, so runs are long.
    for (int x = 0; x < w;) {
      const unsigned coverage = (maskRow[x] >> 16) & 0xFF;
      int end = x + 1;
      while (end < w && ((maskRow[end] >> 16) & 0xFF) == coverage) ++end;
      if (coverage) BlendRow(row + x, size_t(end - x), color, Div255(alpha * coverage));
      x = end;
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
