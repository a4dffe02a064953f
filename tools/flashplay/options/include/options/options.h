// flashplay's command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/exit_codes.h"
#include "base/text.h"

namespace flashplay {

struct Click {
  int x = 0, y = 0;
  int atMs = 0;  // after the movie was set
};

struct Options {
  std::wstring movie;
  int width = 640, height = 480;
  bool transparent = false;
  std::optional<int> frames;      // stop after this many frames
  std::optional<double> seconds;  // or after this long
  std::optional<double> fps;      // sample the picture at this rate; empty: every repaint
  // --allow-late: with --fps, frames taken late and repaints skipped are accepted (exit 0)
  // rather than fail the capture.
  bool allowLate = false;
  double idleSeconds = 5;         // end a capture that got no repaint for this long; 0: never
  bool activationFrame = false;   // capture the control's paint at activation too
  std::wstring outDir = L"frames";
  bool writeFrames = true;  // --out given, or no other output asked for
  int outputThreads = 0;    // threads for the outputs; 0: one for every core
  std::wstring sheet;       // contact sheet file, empty for none
  int sheetColumns = 4;
  int sheetFrames = 12;
  std::wstring video;    // animated PNG, empty for none
  std::wstring raw;      // raw frames: a file, "-" for standard output, empty for none
  std::wstring compare;  // golden frames to compare with, empty for none
  int tolerance = 0;
  std::wstring diffs = L"diffs";
  // --update-golden: with --compare, the run writes the golden frames instead of comparing.
  bool updateGolden = false;
  // --max-differing N or P%: with --compare, a frame passes while at most this many of its
  // pixels (or this share of them, 0 to 1) differ beyond the tolerance.
  std::optional<std::uint64_t> maxDifferingPixels;
  std::optional<double> maxDifferingShare;
  bool events = false;
  // --window: the view shown live in a window; with no --frames or --seconds the run lasts
  // until the window is closed.
  bool window = false;
  bool untilClosed = false;
  std::optional<std::uint32_t> backgroundColour;  // --background #RRGGBB
  std::wstring backgroundImage;                   // --background FILE.png
  bool overlay = false;  // --overlay: the window is a layered one over the desktop
  std::vector<Click> clicks;
  std::vector<std::pair<std::wstring, std::wstring>> variables;
  std::vector<std::wstring> calls;
  std::wstring scale, align;
  std::wstring servicePath;
  bool quiet = false;
  // -y (the default) replaces outputs that exist; -n refuses to start when one does.
  bool overwrite = true;
  bool verbose = false;  // -v: the service's log lines and the channel's figures on stderr
  std::wstring script;   // --script FILE ("-" for standard input): a scripted session
  bool version = false;
};

struct ParseResult {
  std::optional<Options> options;  // empty: exit with `exitCode` after printing `output`
  int exitCode = kExitOk;
  std::string output;  // help or an error, UTF-8
  bool toStderr = false;
};

// Arguments without the program name, UTF-8.
ParseResult ParseOptions(const std::vector<std::string>& args);

// The option closest to a mistyped one (by edit distance), or empty when none is close.
std::string SuggestOption(const std::string& typed);

}  // namespace flashplay
