// The stand-in control's movie parser on any text: it never throws; it gives a movie or a
// located error, never both; every value of a movie it accepts is inside the documented
// bounds; and a movie written back out as text parses into a movie that writes out the same.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "movie.h"

namespace {

using namespace standin;

// UTF-8 of a string the parser made: UTF-16 where wchar_t has 16 bits, code points elsewhere.
std::string Utf8(const std::wstring& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t cp = static_cast<char32_t>(text[i]);
    if constexpr (sizeof(wchar_t) == 2) {
      // Masking keeps the low 16 bits, so a wchar_t that were signed could not reach the range
      // tests below with its sign extended.
      cp &= 0xFFFF;
      // A high surrogate is joined only with a low one right after it: 0xD83D 0xDE00 gives 0x10000
      // + 0xF400 + 0x200 = 0x1F600. The size test keeps a high one at the end of the text from
      // reading past it.
      if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size()) {
        const char32_t low = static_cast<char32_t>(text[i + 1]) & 0xFFFF;
        if (low >= 0xDC00 && low <= 0xDFFF) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          // The low half is used up here; without this step it would be encoded a second time on
          // its own.
          ++i;
        }
      }
    }
    // The code point's size picks one to four bytes. A surrogate left without its partner takes
    // the three-byte branch, so 0xD800 becomes ED A0 80 and is not dropped.
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      // The shift binds tighter than the or, so 0xE9 gives 0xC0 | 3 = C3 and then A9.
      out += static_cast<char>(0xC0 | cp >> 6);
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | cp >> 12);
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | cp >> 18);
      out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

std::string Quoted(const std::wstring& text) {
  std::string out = "\"";
  // Going byte by byte is enough: in UTF-8 the bytes of a longer character are all 0x80 or above,
  // so none can be mistaken for a quote, a backslash or a newline.
  for (char c : Utf8(text)) {
    if (c == '"' || c == '\\') out += '\\';
    // A raw newline would end the line of the file in the middle of the string, so it is spelled
    // as backslash and n.
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

std::string Hex(const Color& c) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out = "#";
  for (std::uint8_t v : {c.r, c.g, c.b}) {
    // High digit first and always two digits per channel: 10 gives "0a".
    out += kDigits[v >> 4];
    out += kDigits[v & 15];
  }
  return out;
}

std::string N(int value) { return std::to_string(value); }
std::string Name(const std::wstring& name) { return Utf8(name); }

std::string ActionText(const Action& a) {
  switch (a.kind) {
    case Action::Kind::FsCommand: return "fscommand " + Quoted(a.first) + " " + Quoted(a.second);
    case Action::Kind::FlashCall: return "flashcall " + Quoted(a.first);
    case Action::Kind::Goto: return "goto " + Name(a.first);
    case Action::Kind::Stop: return "stop";
    case Action::Kind::Play: return "play";
    case Action::Kind::Set: return "set " + Name(a.first) + " " + Quoted(a.second);
  }
  // Reached only by a kind the switch does not list, since each case returns.
  FUZZ_CHECK(false);
  return {};
}

// The movie as a file, every field of it, in one fixed spelling.
std::string Write(const Movie& m) {
  std::string out = "flashmovie 1\nstage " + N(m.width) + " " + N(m.height) + "\nfps " + N(m.fps) +
                    "\nbackground " + Hex(m.background) + "\nframes " + N(m.frames) +
                    "\nautoplay " + (m.autoplay ? "yes" : "no") + "\nloop " +
                    (m.loop ? "yes" : "no") + "\n";
  for (const auto& [name, frame] : m.labels) out += "label " + Name(name) + " " + N(frame) + "\n";
  for (const Element& e : m.elements) {
    // The enumerator's numeric value is the index, so these words must stand in the order of
    // ElementKind; the cursor words below depend on Cursor in the same way.
    static const char* const kKinds[] = {"rect", "ellipse", "text", "textarea", "button"};
    // Needs at least one keyframe. The element's own line carries the position of the first,
    // without its frame, which CheckMovie requires to be 0.
    const Keyframe& at = e.keys.front();
    out += std::string(kKinds[static_cast<int>(e.kind)]) + " " + Name(e.id) + " " + N(at.x) + " " +
           N(at.y) + " " + N(e.w) + " " + N(e.h) + " " + Hex(e.color) + " " + N(e.alpha);
    // Nothing is lost for the other elements: CheckMovie insists that their text size is 0 and
    // their text empty.
    if (e.IsText()) out += " " + N(e.textSize) + " " + Quoted(e.text);
    if (e.kind == ElementKind::Button) {
      static const char* const kCursors[] = {"arrow", "hand", "ibeam"};
      out += std::string(" ") + kCursors[static_cast<int>(e.cursor)] + " " + ActionText(e.click[0]);
    }
    out += "\n";
    // Starts at 1 because the first keyframe is already in the element's line; keyframes at 0, 10
    // and 20 give two move lines.
    for (std::size_t k = 1; k < e.keys.size(); ++k)
      out += "move " + Name(e.id) + " " + N(e.keys[k].frame) + " " + N(e.keys[k].x) + " " +
             N(e.keys[k].y) + "\n";
  }
  for (const auto& [name, value] : m.variables)
    out += "var " + Name(name) + " " + Quoted(value) + "\n";
  for (const auto& [name, reply] : m.replies)
    out += "reply " + Name(name) + " " + Quoted(reply) + "\n";
  for (const FrameScript& s : m.scripts)
    out += "at " + N(s.frame) + " " + ActionText(s.action) + "\n";
  return out;
}

bool InRange(int v, int lo, int hi) { return v >= lo && v <= hi; }

bool IsName(const std::wstring& name) {
  // The empty case has to leave here, before name[0] is read below.
  if (name.empty() || name.size() > kMaxNameLength) return false;
  // Spelled-out ASCII ranges keep the answer independent of the locale. "a1" is a name, "1a" is
  // not.
  auto letter = [](wchar_t c) {
    return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || c == L'_';
  };
  if (!letter(name[0])) return false;
  for (wchar_t c : name)
    if (!letter(c) && !(c >= L'0' && c <= L'9')) return false;
  return true;
}

// The bound counts UTF-8 bytes, not wchar_t units, so an "é" uses up two of them.
bool IsString(const std::wstring& text) { return Utf8(text).size() <= kMaxStringLength; }

void CheckAction(const Movie& m, const Action& a) {
  switch (a.kind) {
    case Action::Kind::FsCommand: FUZZ_CHECK(IsString(a.first) && IsString(a.second)); break;
    // ActionText does not write the second string of this kind. If one were set, the round trip
    // would lose it without the texts differing, so it is ruled out here; the same holds for goto,
    // stop and play.
    case Action::Kind::FlashCall: FUZZ_CHECK(IsString(a.first) && a.second.empty()); break;
    case Action::Kind::Goto: FUZZ_CHECK(m.LabelFrame(a.first) >= 0 && a.second.empty()); break;
    case Action::Kind::Stop:
    case Action::Kind::Play: FUZZ_CHECK(a.first.empty() && a.second.empty()); break;
    case Action::Kind::Set: FUZZ_CHECK(IsName(a.first) && IsString(a.second)); break;
  }
}

// Everything the format bounds.
void CheckMovie(const Movie& m) {
  FUZZ_CHECK(InRange(m.width, 1, kMaxStageSize) && InRange(m.height, 1, kMaxStageSize));
  FUZZ_CHECK(InRange(m.fps, 1, kMaxFps));
  FUZZ_CHECK(InRange(m.frames, 1, kMaxFrames));
  FUZZ_CHECK(m.elements.size() <= kMaxElements);
  // Summed over all elements, as the bound is on the whole movie; each element's first keyframe is
  // not counted.
  std::size_t moves = 0;
  for (std::size_t i = 0; i < m.elements.size(); ++i) {
    const Element& e = m.elements[i];
    FUZZ_CHECK(IsName(e.id));
    for (std::size_t j = 0; j < i; ++j) FUZZ_CHECK(m.elements[j].id != e.id);
    FUZZ_CHECK(InRange(e.w, 1, kMaxCoordinate) && InRange(e.h, 1, kMaxCoordinate));
    FUZZ_CHECK(!e.keys.empty() && e.keys[0].frame == 0);
    for (std::size_t k = 0; k < e.keys.size(); ++k) {
      const Keyframe& key = e.keys[k];
      FUZZ_CHECK(InRange(key.frame, 0, m.frames - 1));
      // Strictly rising frames mean no two keyframes share one, so the position expected at a
      // keyframe is unambiguous.
      FUZZ_CHECK(k == 0 || e.keys[k - 1].frame < key.frame);
      FUZZ_CHECK(InRange(key.x, -kMaxCoordinate, kMaxCoordinate));
      FUZZ_CHECK(InRange(key.y, -kMaxCoordinate, kMaxCoordinate));
      int x = 0, y = 0;
      e.PositionAt(key.frame, x, y);
      FUZZ_CHECK(x == key.x && y == key.y);
      // Between two keyframes the position stays between theirs.
      if (k > 0) {
        const Keyframe& before = e.keys[k - 1];
        // The division rounds down: frames 4 and 7 are probed at 5, while neighbours 4 and 5 are
        // probed at 4, the earlier keyframe itself. Min and max are needed because a move may go
        // either way.
        e.PositionAt((before.frame + key.frame) / 2, x, y);
        FUZZ_CHECK(InRange(x, std::min(before.x, key.x), std::max(before.x, key.x)));
        FUZZ_CHECK(InRange(y, std::min(before.y, key.y), std::max(before.y, key.y)));
      }
    }
    int x = 0, y = 0;
    // The last frame is m.frames - 1, so this lies beyond every keyframe.
    e.PositionAt(m.frames + 5, x, y);  // held after the last
    FUZZ_CHECK(x == e.keys.back().x && y == e.keys.back().y);
    moves += e.keys.size() - 1;
    if (e.IsText()) {
      FUZZ_CHECK(InRange(e.textSize, 1, kMaxTextSize) && IsString(e.text));
      FUZZ_CHECK(e.cursor == (e.kind == ElementKind::TextArea ? Cursor::IBeam : Cursor::Arrow));
    } else {
      FUZZ_CHECK(e.textSize == 0 && e.text.empty());
    }
    FUZZ_CHECK(e.click.size() == (e.kind == ElementKind::Button ? 1u : 0u));
    for (const Action& a : e.click) CheckAction(m, a);
  }
  FUZZ_CHECK(moves <= kMaxKeyframes);
  FUZZ_CHECK(m.labels.size() <= kMaxLabels);
  for (const auto& [name, frame] : m.labels) {
    FUZZ_CHECK(IsName(name) && InRange(frame, 0, m.frames - 1));
    // Two entries with the same name but different frames cannot both pass this.
    FUZZ_CHECK(m.LabelFrame(name) == frame);
    // Compares frames, not names, so labels sharing a frame pass whichever of them LabelAt gives.
    FUZZ_CHECK(m.LabelFrame(m.LabelAt(frame)) == frame);
  }
  FUZZ_CHECK(m.scripts.size() <= kMaxScripts);
  for (const FrameScript& s : m.scripts) {
    FUZZ_CHECK(InRange(s.frame, 0, m.frames - 1));
    CheckAction(m, s.action);
  }
  FUZZ_CHECK(m.variables.size() <= kMaxVariables);
  for (std::size_t i = 0; i < m.variables.size(); ++i) {
    FUZZ_CHECK(IsName(m.variables[i].first) && IsString(m.variables[i].second));
    for (std::size_t j = 0; j < i; ++j) FUZZ_CHECK(m.variables[j].first != m.variables[i].first);
  }
  FUZZ_CHECK(m.replies.size() <= kMaxReplies);
  for (const auto& [name, reply] : m.replies) FUZZ_CHECK(IsName(name) && IsString(reply));
}

bool IsLocatedError(const std::wstring& error) {
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  if (error.rfind(L"file too large", 0) == 0) return true;
  if (error.rfind(L"line ", 0) != 0) return false;
  std::size_t i = 5;
  while (i < error.size() && error[i] >= L'0' && error[i] <= L'9') ++i;
  return i > 5 && error[5] != L'0' && error.compare(i, 2, L": ") == 0 && error.size() > i + 2;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The view carries its length, so a NUL byte does not cut the input short.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  ParseResult result;
  try {
    result = ParseMovie(text);
  } catch (const std::exception& e) {
    // Printed first because the failing check aborts, and its own message would not show what was
    // thrown.
    std::fprintf(stderr, "ParseMovie threw: %s\n", e.what());
    FUZZ_CHECK(false);
  }
  // Also fails when there is neither a movie nor an error.
  FUZZ_CHECK((result.movie != nullptr) == result.error.empty());
  if (!result.movie) {
    FUZZ_CHECK(IsLocatedError(result.error));
    return 0;
  }
  // Has to come before Write, which reads the first keyframe of each element and the first click
  // action of each button without testing that they exist.
  CheckMovie(*result.movie);

  const std::string written = Write(*result.movie);
  const ParseResult again = ParseMovie(written);
  if (!again.movie)
    std::fprintf(stderr, "%s\n---\n%s\n", written.c_str(), Utf8(again.error).c_str());
  FUZZ_CHECK(again.movie != nullptr);
  // The comparison is with the first written text, not with the input, which may spell the same
  // movie differently.
  FUZZ_CHECK(Write(*again.movie) == written);
  return 0;
}
