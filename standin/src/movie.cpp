/*
 * Turns the text of a movie into a shared, read-only Movie or into one error message, and answers
 * position and label questions about the result. LoadMovieFile reads a file whole and hands its
 * bytes to ParseMovie, which runs a Parser once over them. Run cuts the text into lines, Tokenize
 * cuts a line into tokens, and Line passes them to the header or body reader that fills the movie.
 * A reader that meets bad input throws ParseError, and Run catches it, adds the line number and
 * drops the half-built movie. The order is fixed: the version line first, then the complete
 * header, then the body. Only goto targets wait until the end, because a label may be defined
 * after the goto that names it.
 */
#include "movie.h"

// The parser itself is portable, so that it also builds natively (fuzzing); only reading a
// file and the UTF-8 conversion use Windows.
#ifdef _WIN32
#include <windows.h>
#endif

#include <algorithm>
#include <cctype>
#include <cmath>
#include <optional>
#include <set>

#ifdef _WIN32
#include "common/text.h"
#include "common/win.h"
#endif

namespace standin {

// Needs at least one key and keys in rising frame order, which Shape and Move provide. The
// position moves in a straight line between the keys around `frame` and stays at the last key
// after it. With x = 10 at frame 0 and x = 20 at frame 10, frame 4 gives t = 0.4 and x = 14.
void Element::PositionAt(int frame, int& x, int& y) const {
  const Keyframe* before = &keys.front();
  for (const Keyframe& k : keys) {
    // A key exactly on `frame` is not taken here but becomes `before`, so t is then 0 and its own
    // position comes out. As long as `frame` is not ahead of the first key, the divisor below is
    // at least 1.
    if (k.frame > frame) {
      double t = double(frame - before->frame) / double(k.frame - before->frame);
      x = int(std::lround(before->x + (k.x - before->x) * t));
      y = int(std::lround(before->y + (k.y - before->y) * t));
      return;
    }
    before = &k;
  }
  x = before->x;
  y = before->y;
}

// Frames count from 0, so -1 cannot be mistaken for a label's frame.
int Movie::LabelFrame(const std::wstring& label) const {
  auto it = labels.find(label);
  return it == labels.end() ? -1 : it->second;
}

// Finds the label in force at a frame: the one with the highest frame not past it. With labels at
// 0, 10 and 20, frame 15 gives the one at 10. The answer is empty when no label has been reached
// yet.
std::wstring Movie::LabelAt(int frame) const {
  std::wstring best;
  int bestFrame = -1;
  for (const auto& [name, f] : labels) {
    // Starting from -1 lets a label at frame 0 win. The strict comparison means that of two labels
    // on one frame the first one iterated is kept.
    if (f <= frame && f > bestFrame) {
      best = name;
      bestFrame = f;
    }
  }
  return best;
}

namespace {

// A movie's UTF-8 text as this platform's wchar_t string, whatever its width: UTF-16 on
// Windows, through the system as everywhere in the project; whole code points elsewhere,
// where the movie parser is fuzzed natively.
#ifdef _WIN32
std::wstring Utf8ToWchar(std::string_view text) { return common::Widen(text); }

bool IsUtf8(std::string_view text) {
  // The call fails for a length of 0, so empty text is answered first. With no output buffer it
  // only measures, and the flag makes it fail on a bad sequence instead of replacing it.
  return text.empty() || MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                             int(text.size()), nullptr, 0) != 0;
}
#else
// Elsewhere wchar_t holds whole code points. Like Windows, a byte that does not continue a
// well-formed sequence (no overlong forms, no surrogates, nothing above U+10FFFF) ends the
// sequence it is in, which becomes one U+FFFD.
bool DecodeUtf8(std::string_view text, std::wstring* out) {
  // `out` may be null, when only the verdict is wanted. Decoding goes on after an error, so the
  // output covers the whole text even when the answer is false.
  bool valid = true;
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i++]);
    if (lead < 0x80) {
      if (out) out->push_back(wchar_t(lead));
      continue;
    }
    // `more` stays 0 for a byte that cannot lead a sequence: a stray continuation byte, C0, C1, or
    // F5 and above. That alone makes the sequence incomplete further down.
    size_t more = 0;
    char32_t cp = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the range of the first continuation byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      more = 1, cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      more = 2, cp = lead & 0x0F;
      // The narrower range refuses longer spellings of small code points: E0 9F BF would give
      // U+07FF, which fits in two bytes. The other three limits keep out surrogates (ED), long
      // forms below U+10000 (F0) and values past U+10FFFF (F4).
      if (lead == 0xE0) lo = 0xA0;
      if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      more = 3, cp = lead & 0x07;
      if (lead == 0xF0) lo = 0x90;
      if (lead == 0xF4) hi = 0x8F;
    }
    bool complete = more > 0;
    for (size_t k = 0; complete && k < more; ++k) {
      // Past the end of the text the 0 lies below both ranges, so a cut-off sequence fails like a
      // wrong byte.
      const auto c = i < text.size() ? static_cast<unsigned char>(text[i]) : 0;
      if (c < (k == 0 ? lo : 0x80) || c > (k == 0 ? hi : 0xBF)) {
        complete = false;
        // The offending byte is not consumed and is read again as a lead: E2 41 gives U+FFFD and
        // then 'A'.
        break;
      }
      // Each continuation byte adds six bits: E2 82 AC goes from 2 to 0x82 to 0x20AC.
      cp = (cp << 6) | (c & 0x3F);
      ++i;
    }
    if (!complete) valid = false;
    if (out) out->push_back(complete ? wchar_t(cp) : L'\uFFFD');
  }
  return valid;
}

std::wstring Utf8ToWchar(std::string_view text) {
  std::wstring out;
  DecodeUtf8(text, &out);
  return out;
}

bool IsUtf8(std::string_view text) { return DecodeUtf8(text, nullptr); }
#endif

// `quoted` keeps 5 and "5" apart after the quotes are gone, since numbers, names and keywords must
// be bare and strings must be quoted. An empty `text` can only come from "".
struct Token {
  std::string text;
  bool quoted = false;
};

// A parse failure carries its message up to the line loop, which adds the line number.
struct ParseError {
  std::string message;
};

// Splits a line at spaces and tabs, with quoted strings kept whole and their escapes resolved. A
// blank line would give no tokens, but Run skips those, and Line counts on that when it reads
// tokens[0].
std::vector<Token> Tokenize(std::string_view line) {
  std::vector<Token> tokens;
  size_t i = 0;
  while (i < line.size()) {
    char c = line[i];
    if (c == ' ' || c == '\t') {
      ++i;
      continue;
    }
    Token t;
    if (c == '"') {
      t.quoted = true;
      ++i;
      bool closed = false;
      while (i < line.size()) {
        char q = line[i++];
        if (q == '"') {
          closed = true;
          break;
        }
        if (q == '\\') {
          // A backslash that ends the line leaves the string unclosed, so it is reported as
          // unterminated and nothing is read past the end.
          if (i == line.size()) break;
          char e = line[i++];
          if (e == 'n')
            t.text += '\n';
          else if (e == '"' || e == '\\')
            t.text += e;
          else
            throw ParseError{std::string("unknown escape '\\") + e + "' in a string"};
        } else {
          t.text += q;
        }
      }
      if (!closed) throw ParseError{"unterminated string"};
      // Without this check "a"b would silently become two tokens.
      if (i < line.size() && line[i] != ' ' && line[i] != '\t')
        throw ParseError{"text right after a closing quote"};
    } else {
      while (i < line.size() && line[i] != ' ' && line[i] != '\t') {
        // Catches a forgotten space, as in 12"Hello", which would otherwise become one odd word.
        if (line[i] == '"') throw ParseError{"a quote inside a word"};
        t.text += line[i++];
      }
    }
    tokens.push_back(std::move(t));
  }
  return tokens;
}

// Good for one run: Run advances the text and moves the finished movie out. The readers share
// m_movie and m_line, and they leave by throwing, so none of them returns a status.
class Parser {
 public:
  explicit Parser(std::string_view text) : m_text(text) {}

  ParseResult Run();

 private:
  void Line(std::vector<Token>& tokens);
  void Header(const std::string& key, std::vector<Token>& tokens);
  void Body(const std::string& key, std::vector<Token>& tokens);
  // The body's lines, one reader each (Body checks the keyword and the header first).
  void Shape(const std::string& key, std::vector<Token>& tokens);
  void Move(const std::string& key, std::vector<Token>& tokens);
  void Label(const std::string& key, std::vector<Token>& tokens);
  void At(const std::string& key, std::vector<Token>& tokens);
  void Var(const std::string& key, std::vector<Token>& tokens);
  void Reply(const std::string& key, std::vector<Token>& tokens);
  // A text's size and string, a button's cursor and action: what follows a shape's colour.
  void ShapeExtras(Element& e, std::vector<Token>& tokens);
  void Finish();

  // Token readers: each names what it reads so that an error tells which value is wrong.
  int Number(const Token& t, const char* what, int lo, int hi);
  Color ColorValue(const Token& t);
  bool YesNo(const Token& t, const char* what);
  std::string Name(const Token& t, const char* what);
  std::wstring String(const Token& t, const char* what);
  int FrameNumber(const Token& t);
  Action ParseAction(std::vector<Token>& tokens, size_t first);
  Element& FindElement(const Token& t);
  void Expect(const std::vector<Token>& tokens, size_t count, const std::string& key);

  const char* MissingHeader() const;

  // Only a view: the caller's text must stay alive until Run returns.
  std::string_view m_text;
  Movie m_movie;
  // Counts from 1 and includes blank and comment lines, so that it matches what an editor shows.
  // Finish sets it back when the fault lies on an earlier line.
  int m_line = 0;
  bool m_magic = false;
  // Serves two checks: a key already in it is a repeat, and a key absent from it is still missing.
  std::set<std::string> m_headerSeen;
  // Moves of all shapes together; the position on a shape's own line is not counted.
  size_t m_moves = 0;
  // Gotos are checked once every label is known; each remembers its line for the error.
  std::vector<std::pair<int, std::wstring>> m_gotos;
};

// Used both to recognise header lines and to find gaps. A key added here becomes mandatory and
// also needs its branch in Header. When several are missing, the error names the first in this
// order.
const char* const kHeaderKeys[] = {"stage", "fps", "background", "frames", "autoplay", "loop"};

const char* Parser::MissingHeader() const {
  for (const char* key : kHeaderKeys)
    if (!m_headerSeen.count(key)) return key;
  return nullptr;
}

// The result holds either a movie or an error text, not both. The size limit is checked before any
// line exists, so that message has no line number.
ParseResult Parser::Run() {
  if (m_text.size() > kMaxFileBytes)
    return {nullptr, L"file too large (more than " + std::to_wstring(kMaxFileBytes) + L" bytes)"};
  // A UTF-8 byte order mark is allowed in front of the first line.
  if (m_text.substr(0, 3) == "\xEF\xBB\xBF") m_text.remove_prefix(3);
  size_t pos = 0;
  try {
    while (pos < m_text.size()) {
      size_t end = m_text.find('\n', pos);
      if (end == std::string_view::npos) end = m_text.size();
      std::string_view line = m_text.substr(pos, end - pos);
      // For a last line without a newline this lands past the end and stops the loop. A newline at
      // the very end does not start another, empty line.
      pos = end + 1;
      ++m_line;
      // Files with CRLF line ends read the same. The length is measured after this, so the limit
      // does not depend on the kind of line end.
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.size() > kMaxLineLength)
        throw ParseError{"line too long (more than " + std::to_string(kMaxLineLength) +
                         " characters)"};
      // Both this check and the length check come before the comment test, so they hold for
      // comment lines too.
      if (line.find('\0') != std::string_view::npos) throw ParseError{"a NUL character"};
      // Comments are whole lines and may hold anything, quotes included.
      size_t first = line.find_first_not_of(" \t");
      if (first == std::string_view::npos || line[first] == '#') continue;
      std::vector<Token> tokens = Tokenize(line);
      Line(tokens);
    }
    if (m_line == 0) m_line = 1;
    Finish();
  } catch (const ParseError& e) {
    // The number is that of the line being read when the reader threw, or the one Finish put back
    // for a bad goto.
    return {nullptr, L"line " + std::to_wstring(m_line) + L": " + Utf8ToWchar(e.message)};
  }
  return {std::make_shared<const Movie>(std::move(m_movie)), {}};
}

// `count` leaves out the keyword itself: 'stage' asks for 2 and needs three tokens.
void Parser::Expect(const std::vector<Token>& tokens, size_t count, const std::string& key) {
  if (tokens.size() != count + 1)
    throw ParseError{"'" + key + "' takes " + std::to_string(count) + " value" +
                     (count == 1 ? "" : "s") + ", got " + std::to_string(tokens.size() - 1)};
}

// Chooses the reader by what has been seen so far. Until the version line has been accepted,
// nothing but blank and comment lines may come before it.
void Parser::Line(std::vector<Token>& tokens) {
  if (tokens[0].quoted) throw ParseError{"a line must start with a keyword"};
  const std::string key = tokens[0].text;
  if (!m_magic) {
    if (key != "flashmovie") throw ParseError{"the first line must be 'flashmovie 1'"};
    Expect(tokens, 1, key);
    // Compared as text, not as a number, so 01 is refused as well.
    if (tokens[1].text != "1" || tokens[1].quoted)
      throw ParseError{"unsupported format version '" + tokens[1].text + "'"};
    m_magic = true;
    return;
  }
  if (std::find(std::begin(kHeaderKeys), std::end(kHeaderKeys), key) != std::end(kHeaderKeys)) {
    Header(key, tokens);
    return;
  }
  if (key == "flashmovie") throw ParseError{"'flashmovie' appears twice"};
  Body(key, tokens);
}

// The keys may come in any order. Number, ColorValue and YesNo check each value before it is
// stored, so the body readers can use the header without checking it again.
void Parser::Header(const std::string& key, std::vector<Token>& tokens) {
  // Body lines need the whole header (frame numbers are checked as they are read), so a
  // header key after the body is always a repeat.
  if (m_headerSeen.count(key)) throw ParseError{"'" + key + "' appears twice"};
  if (key == "stage") {
    Expect(tokens, 2, key);
    m_movie.width = Number(tokens[1], "the stage width", 1, kMaxStageSize);
    m_movie.height = Number(tokens[2], "the stage height", 1, kMaxStageSize);
  } else if (key == "fps") {
    Expect(tokens, 1, key);
    m_movie.fps = Number(tokens[1], "fps", 1, kMaxFps);
  } else if (key == "background") {
    Expect(tokens, 1, key);
    m_movie.background = ColorValue(tokens[1]);
  } else if (key == "frames") {
    Expect(tokens, 1, key);
    m_movie.frames = Number(tokens[1], "the frame count", 1, kMaxFrames);
  } else if (key == "autoplay") {
    Expect(tokens, 1, key);
    m_movie.autoplay = YesNo(tokens[1], "autoplay");
  } else if (key == "loop") {
    Expect(tokens, 1, key);
    m_movie.loop = YesNo(tokens[1], "loop");
  }
  m_headerSeen.insert(key);
}

void Parser::Body(const std::string& key, std::vector<Token>& tokens) {
  using Reader = void (Parser::*)(const std::string& key, std::vector<Token>& tokens);
  // A new body keyword needs a row here. One that is read by Shape also needs its kind there,
  // because Shape treats whatever it does not recognise as a button.
  static const struct {
    const char* key;
    Reader read;
  } kBodyLines[] = {{"rect", &Parser::Shape},   {"ellipse", &Parser::Shape},
                    {"text", &Parser::Shape},   {"textarea", &Parser::Shape},
                    {"button", &Parser::Shape}, {"move", &Parser::Move},
                    {"label", &Parser::Label},  {"at", &Parser::At},
                    {"var", &Parser::Var},      {"reply", &Parser::Reply}};
  const auto row = std::find_if(std::begin(kBodyLines), std::end(kBodyLines),
                                [&](const auto& r) { return key == r.key; });
  // Tested before the header check, so that a misspelt header key such as 'fsp' is reported as
  // unknown and not as a body line that came too early.
  if (row == std::end(kBodyLines)) throw ParseError{"unknown keyword '" + key + "'"};
  // FrameNumber takes its upper limit from the header's frame count, so no body line may be read
  // before that is known.
  if (const char* missing = MissingHeader())
    throw ParseError{"'" + key + "' before the header is complete (no '" + missing + "' yet)"};
  (this->*row->read)(key, tokens);
}

// Reads the seven values that all shapes share (id, x, y, width, height, colour, alpha) and leaves
// the rest to ShapeExtras. The token count is checked first, because everything after it indexes
// `tokens` directly.
void Parser::Shape(const std::string& key, std::vector<Token>& tokens) {
  const bool isText = key == "text" || key == "textarea";
  if (key == "button") {
    // Ten tokens make sure that tokens[8], the cursor, and tokens[9], the action's verb, exist.
    // ParseAction counts what follows the verb.
    if (tokens.size() < 10)
      throw ParseError{"'button' takes 9 values and an action, got " +
                       std::to_string(tokens.size() - 1)};
  } else {
    Expect(tokens, isText ? 9 : 7, key);
  }
  if (m_movie.elements.size() >= kMaxElements)
    throw ParseError{"too many shapes (at most " + std::to_string(kMaxElements) + ")"};
  Element e;
  e.kind = key == "rect"       ? ElementKind::Rect
           : key == "ellipse"  ? ElementKind::Ellipse
           : key == "text"     ? ElementKind::Text
           : key == "textarea" ? ElementKind::TextArea
                               : ElementKind::Button;
  std::string id = Name(tokens[1], "shape id");
  e.id = Utf8ToWchar(id);
  // Ids must be unique because 'move' finds its shape by id and takes the first match.
  for (const Element& other : m_movie.elements)
    if (other.id == e.id) throw ParseError{"shape '" + id + "' defined twice"};
  Keyframe first;
  first.x = Number(tokens[2], "x", -kMaxCoordinate, kMaxCoordinate);
  first.y = Number(tokens[3], "y", -kMaxCoordinate, kMaxCoordinate);
  // Every shape gets its starting position as a key here, which is why PositionAt may take the
  // front key without looking.
  e.keys.push_back(first);
  e.w = Number(tokens[4], "the width", 1, kMaxCoordinate);
  e.h = Number(tokens[5], "the height", 1, kMaxCoordinate);
  e.color = ColorValue(tokens[6]);
  // The range 0 to 255 is enforced first, so the cast loses nothing.
  e.alpha = uint8_t(Number(tokens[7], "alpha", 0, 255));
  ShapeExtras(e, tokens);
  m_movie.elements.push_back(std::move(e));
}

// Relies on Shape having checked the token count for this kind. Rectangles and ellipses have no
// extras and pass through unchanged.
void Parser::ShapeExtras(Element& e, std::vector<Token>& tokens) {
  if (e.kind == ElementKind::Text || e.kind == ElementKind::TextArea) {
    e.textSize = Number(tokens[8], "the text size", 1, kMaxTextSize);
    e.text = String(tokens[9], "the text");
    e.cursor = e.kind == ElementKind::TextArea ? Cursor::IBeam : Cursor::Arrow;
  }
  if (e.kind == ElementKind::Button) {
    const std::string& c = tokens[8].text;
    if (tokens[8].quoted || (c != "hand" && c != "arrow" && c != "ibeam"))
      throw ParseError{"bad cursor '" + c + "' (hand, arrow or ibeam)"};
    e.cursor = c == "hand" ? Cursor::Hand : c == "arrow" ? Cursor::Arrow : Cursor::IBeam;
    e.click.push_back(ParseAction(tokens, 9));
  }
}

// Adds a position to a shape that an earlier line has defined. The moves of one shape may stand in
// any order in the file.
void Parser::Move(const std::string& key, std::vector<Token>& tokens) {
  Expect(tokens, 4, key);
  Element& e = FindElement(tokens[1]);
  Keyframe k;
  k.frame = FrameNumber(tokens[2]);
  k.x = Number(tokens[3], "x", -kMaxCoordinate, kMaxCoordinate);
  k.y = Number(tokens[4], "y", -kMaxCoordinate, kMaxCoordinate);
  if (m_moves >= kMaxKeyframes)
    throw ParseError{"too many moves (at most " + std::to_string(kMaxKeyframes) + ")"};
  // Finds the first key not before the new frame, and inserting there keeps the order that
  // PositionAt needs: with keys at 5 and 20, frame 10 goes in front of 20. If that key has the
  // same frame, the shape would have two positions at once, so the line is refused.
  auto at = std::lower_bound(e.keys.begin(), e.keys.end(), k.frame,
                             [](const Keyframe& a, int f) { return a.frame < f; });
  if (at != e.keys.end() && at->frame == k.frame)
    throw ParseError{"shape '" + tokens[1].text + "' already has a position at frame " +
                     tokens[2].text};
  e.keys.insert(at, k);
  ++m_moves;
}

// A label name may be used once, but several labels may share a frame.
void Parser::Label(const std::string& key, std::vector<Token>& tokens) {
  Expect(tokens, 2, key);
  std::wstring name = Utf8ToWchar(Name(tokens[1], "label"));
  int frame = FrameNumber(tokens[2]);
  if (m_movie.labels.size() >= kMaxLabels)
    throw ParseError{"too many labels (at most " + std::to_string(kMaxLabels) + ")"};
  // emplace leaves an existing entry alone and reports false, so one lookup both stores the label
  // and detects a repeat.
  if (!m_movie.labels.emplace(name, frame).second)
    throw ParseError{"label '" + tokens[1].text + "' defined twice"};
}

// Each line holds one action. Several lines may name the same frame, and they are kept in file
// order.
void Parser::At(const std::string&, std::vector<Token>& tokens) {
  if (tokens.size() < 3)
    throw ParseError{"'at' takes a frame and an action, got " + std::to_string(tokens.size() - 1) +
                     " values"};
  if (m_movie.scripts.size() >= kMaxScripts)
    throw ParseError{"too many frame scripts (at most " + std::to_string(kMaxScripts) + ")"};
  FrameScript s;
  s.frame = FrameNumber(tokens[1]);
  s.action = ParseAction(tokens, 2);
  m_movie.scripts.push_back(std::move(s));
}

// Variables stay in the order of the file. Since that is a plain list, repeats are looked for by
// hand.
void Parser::Var(const std::string& key, std::vector<Token>& tokens) {
  Expect(tokens, 2, key);
  if (m_movie.variables.size() >= kMaxVariables)
    throw ParseError{"too many variables (at most " + std::to_string(kMaxVariables) + ")"};
  std::wstring name = Utf8ToWchar(Name(tokens[1], "variable name"));
  for (const auto& v : m_movie.variables)
    if (v.first == name) throw ParseError{"variable '" + tokens[1].text + "' set twice"};
  m_movie.variables.emplace_back(name, String(tokens[2], "the value"));
}

// Stores one fixed answer for each function name.
void Parser::Reply(const std::string& key, std::vector<Token>& tokens) {
  Expect(tokens, 2, key);
  if (m_movie.replies.size() >= kMaxReplies)
    throw ParseError{"too many replies (at most " + std::to_string(kMaxReplies) + ")"};
  std::wstring name = Utf8ToWchar(Name(tokens[1], "function name"));
  if (!m_movie.replies.emplace(name, String(tokens[2], "the reply")).second)
    throw ParseError{"reply for '" + tokens[1].text + "' defined twice"};
}

// Reads the action that starts at index `first` and runs to the end of the line: 2 for 'at', 9 for
// a button. In 'at 5 goto intro' there are four tokens, so args is 4 - 2 - 1 = 1. The count must
// match exactly, so nothing may trail an action.
Action Parser::ParseAction(std::vector<Token>& tokens, size_t first) {
  if (first >= tokens.size()) throw ParseError{"an action is missing"};
  const Token& verb = tokens[first];
  size_t args = tokens.size() - first - 1;
  auto want = [&](size_t n) {
    if (args != n)
      throw ParseError{"action '" + verb.text + "' takes " + std::to_string(n) + " value" +
                       (n == 1 ? "" : "s") + ", got " + std::to_string(args)};
  };
  Action a;
  if (verb.quoted) throw ParseError{"an action must start with a keyword"};
  if (verb.text == "fscommand") {
    want(2);
    a.kind = Action::Kind::FsCommand;
    a.first = String(tokens[first + 1], "the command");
    a.second = String(tokens[first + 2], "the arguments");
  } else if (verb.text == "flashcall") {
    want(1);
    a.kind = Action::Kind::FlashCall;
    a.first = String(tokens[first + 1], "the request");
  } else if (verb.text == "goto") {
    want(1);
    a.kind = Action::Kind::Goto;
    a.first = Utf8ToWchar(Name(tokens[first + 1], "label"));
    // The label may not be defined yet, so only its name and the line are noted; Finish does the
    // lookup.
    m_gotos.emplace_back(m_line, a.first);
  } else if (verb.text == "stop") {
    want(0);
    a.kind = Action::Kind::Stop;
  } else if (verb.text == "play") {
    want(0);
    a.kind = Action::Kind::Play;
  } else if (verb.text == "set") {
    want(2);
    a.kind = Action::Kind::Set;
    a.first = Utf8ToWchar(Name(tokens[first + 1], "variable name"));
    a.second = String(tokens[first + 2], "the value");
  } else {
    throw ParseError{"unknown action '" + verb.text + "'"};
  }
  return a;
}

// Checks what only the end of the text can show. It also covers text that has no body, or nothing
// but comments, where Line or Body never got to complain.
void Parser::Finish() {
  if (!m_magic) throw ParseError{"the first line must be 'flashmovie 1'"};
  if (const char* missing = MissingHeader())
    throw ParseError{std::string("the header has no '") + missing + "'"};
  for (const auto& [line, label] : m_gotos) {
    if (!m_movie.labels.count(label)) {
      // By now m_line stands at the last line. Run builds the message from it, so it is moved back
      // to the line of the goto.
      m_line = line;
      std::string narrow(label.begin(), label.end());  // names are ASCII
      throw ParseError{"goto to unknown label '" + narrow + "'"};
    }
  }
}

// Accepts decimal digits with an optional minus sign, and neither a plus sign nor blanks. The
// value is built up from the digits and then held against lo and hi, both inclusive, so the final
// cast to int cannot lose anything.
int Parser::Number(const Token& t, const char* what, int lo, int hi) {
  const std::string& s = t.text;
  bool ok = !t.quoted && !s.empty();
  size_t i = 0;
  bool negative = ok && s[0] == '-';
  if (negative) i = 1;
  // Refuses a lone minus sign as well as an empty token.
  if (i == s.size()) ok = false;
  long long value = 0;
  for (; ok && i < s.size(); ++i) {
    // The size test comes before the multiplication, so the value never passes 1,000,000,009
    // however many digits follow, and cannot overflow.
    if (s[i] < '0' || s[i] > '9' || value > 100000000) {
      ok = false;
      break;
    }
    value = value * 10 + (s[i] - '0');
  }
  if (!ok) throw ParseError{"bad number '" + s + "' for " + what};
  if (negative) value = -value;
  if (value < lo || value > hi)
    throw ParseError{std::string(what) + " " + s + " out of range " + std::to_string(lo) + ".." +
                     std::to_string(hi)};
  return int(value);
}

// Frames count from 0: a movie of 10 frames accepts 0 to 9.
int Parser::FrameNumber(const Token& t) { return Number(t, "the frame", 0, m_movie.frames - 1); }

// Takes exactly a # and six hex digits, in either case: #FF8000 gives 255, 128, 0. The # does not
// clash with comments, which are recognised only at the start of a line.
Color Parser::ColorValue(const Token& t) {
  const std::string& s = t.text;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  bool ok = !t.quoted && s.size() == 7 && s[0] == '#';
  for (size_t i = 1; ok && i < 7; ++i) ok = hex(s[i]) >= 0;
  if (!ok) throw ParseError{"bad colour '" + s + "' (#RRGGBB)"};
  return Color{uint8_t(hex(s[1]) * 16 + hex(s[2])), uint8_t(hex(s[3]) * 16 + hex(s[4])),
               uint8_t(hex(s[5]) * 16 + hex(s[6]))};
}

// Only the bare lower-case words count; "yes" in quotes or Yes is an error.
bool Parser::YesNo(const Token& t, const char* what) {
  if (!t.quoted && t.text == "yes") return true;
  if (!t.quoted && t.text == "no") return false;
  throw ParseError{"bad value '" + t.text + "' for " + what + " (yes or no)"};
}

// A name starts with a letter or underscore and goes on with letters, digits or underscores. The
// casts matter: a byte above 0x7F may be a negative char, which the character tests must not be
// given.
std::string Parser::Name(const Token& t, const char* what) {
  const std::string& s = t.text;
  bool ok = !t.quoted && !s.empty() && s.size() <= kMaxNameLength &&
            (std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_');
  for (char c : s) ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '_');
  if (!ok) throw ParseError{"bad " + std::string(what) + " '" + s + "'"};
  return s;
}

// The limit counts UTF-8 bytes after escapes are resolved, so \n counts as one and an accented
// letter usually as two.
std::wstring Parser::String(const Token& t, const char* what) {
  if (!t.quoted) throw ParseError{std::string(what) + " must be a quoted string"};
  if (t.text.size() > kMaxStringLength)
    throw ParseError{std::string(what) + " is longer than " + std::to_string(kMaxStringLength) +
                     " bytes"};
  // Reject bytes that are not UTF-8 rather than show replacement characters.
  if (!IsUtf8(t.text)) throw ParseError{std::string(what) + " is not UTF-8"};
  return Utf8ToWchar(t.text);
}

// Sees only the shapes defined so far. The reference points into the element list, so it must not
// be kept once another shape is added.
Element& Parser::FindElement(const Token& t) {
  std::wstring id = Utf8ToWchar(t.text);
  for (Element& e : m_movie.elements)
    if (e.id == id) return e;
  throw ParseError{"unknown shape '" + t.text + "'"};
}

}  // namespace

// The movie keeps copies of everything it needs, so `text` may go as soon as this returns.
ParseResult ParseMovie(std::string_view text) { return Parser(text).Run(); }

#ifdef _WIN32
// Sharing for reading only means the open fails while another program is writing the file, and
// nobody can change it during the read. These failures carry the path in place of a line number.
ParseResult LoadMovieFile(const std::wstring& path) {
  common::UniqueFileHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    // Taken before the message is built, since other calls may overwrite the last error.
    DWORD error = GetLastError();
    return {nullptr, L"cannot open '" + path + L"' (error " + std::to_wstring(error) + L")"};
  }
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file.get(), &size))
    return {nullptr,
            L"cannot read '" + path + L"' (error " + std::to_wstring(GetLastError()) + L")"};
  // Checked before the buffer is allocated, so an oversized file costs no memory. The parser
  // repeats the limit for text that does not come from a file.
  if (size.QuadPart > LONGLONG(kMaxFileBytes))
    return {nullptr, L"'" + path + L"' is too large (more than " + std::to_wstring(kMaxFileBytes) +
                         L" bytes)"};
  std::string text(size_t(size.QuadPart), '\0');
  DWORD read = 0;
  // An empty file skips the read and goes to the parser, which reports the missing first line.
  // Fewer bytes than the measured size count as a failure, so a truncated text is not parsed.
  if (!text.empty() && (!ReadFile(file.get(), text.data(), DWORD(text.size()), &read, nullptr) ||
                        read != text.size()))
    return {nullptr,
            L"cannot read '" + path + L"' (error " + std::to_wstring(GetLastError()) + L")"};
  return ParseMovie(text);
}
#endif

}  // namespace standin
