// The stand-in control's movies: the model of a parsed movie file and its strict parser.
// The text format is described in standin/MOVIE_FORMAT.md.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace standin {

// Limits that keep a hostile or broken file from costing unbounded memory or time.
inline constexpr size_t kMaxFileBytes = 1 << 20;
inline constexpr size_t kMaxLineLength = 1000;
inline constexpr size_t kMaxElements = 256;
inline constexpr int kMaxFrames = 10000;
inline constexpr size_t kMaxKeyframes = 10000;
inline constexpr size_t kMaxLabels = 256;
inline constexpr size_t kMaxScripts = 1024;
inline constexpr size_t kMaxVariables = 256;
inline constexpr size_t kMaxReplies = 64;
inline constexpr size_t kMaxStringLength = 256;
inline constexpr size_t kMaxNameLength = 32;
inline constexpr int kMaxStageSize = 4000;
inline constexpr int kMaxFps = 120;
inline constexpr int kMaxCoordinate = 10000;
inline constexpr int kMaxTextSize = 500;

struct Color {
  uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Color&) const = default;
};

enum class ElementKind { Rect, Ellipse, Text, TextArea, Button };
enum class Cursor { Arrow, Hand, IBeam };

struct Action {
  enum class Kind { FsCommand, FlashCall, Goto, Stop, Play, Set };
  Kind kind = Kind::Stop;
  std::wstring first;   // command, request, label or variable name
  std::wstring second;  // FSCommand arguments or the variable's value
  bool operator==(const Action&) const = default;
};

struct Keyframe {
  int frame = 0;
  int x = 0, y = 0;
};

struct Element {
  std::wstring id;
  ElementKind kind = ElementKind::Rect;
  int w = 0, h = 0;
  Color color;
  uint8_t alpha = 255;
  int textSize = 0;   // text and text areas: character height in stage pixels
  std::wstring text;  // "$name" shows the variable name
  Cursor cursor = Cursor::Arrow;
  std::vector<Action> click;  // buttons
  // Sorted by frame; the first is always frame 0, the element's declared position.
  std::vector<Keyframe> keys;

  // Position at a frame: linear between keyframes, held after the last one.
  void PositionAt(int frame, int& x, int& y) const;
  bool IsText() const { return kind == ElementKind::Text || kind == ElementKind::TextArea; }
};

struct FrameScript {
  int frame = 0;
  Action action;
};

struct Movie {
  int width = 0, height = 0;
  int fps = 0;
  int frames = 0;
  Color background;
  bool autoplay = false;
  bool loop = false;
  std::vector<Element> elements;  // in drawing order, the last on top
  std::map<std::wstring, int> labels;
  std::vector<FrameScript> scripts;  // in file order
  std::vector<std::pair<std::wstring, std::wstring>> variables;
  std::map<std::wstring, std::wstring> replies;  // CallFunction answers by function name

  // The frame of a label, or -1.
  int LabelFrame(const std::wstring& label) const;
  // The label at the frame or the nearest one before it, or empty.
  std::wstring LabelAt(int frame) const;
};

struct ParseResult {
  std::shared_ptr<const Movie> movie;  // null on failure
  std::wstring error;                  // "line N: reason" on failure
};

// Parses the text of a movie file (UTF-8). Never throws for bad input.
ParseResult ParseMovie(std::string_view text);

#ifdef _WIN32
// Reads and parses a movie file; a missing or unreadable file is an error like a bad line.
ParseResult LoadMovieFile(const std::wstring& path);
#endif

}  // namespace standin
