#include "options/options.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <regex>
#include <vector>

#include "base/files.h"
#include "base/suggest.h"
#include "protocol/surface_layout.h"

namespace flashplay {
namespace {

// The most pixels a surface the service can share may have (its three buffers within the
// section's bound), for the message.
constexpr std::uint64_t kMaxSurfacePixels =
    (protocol::kMaxSurfaceSectionBytes - protocol::kSurfaceHeaderBytes) /
    protocol::kSurfaceBuffers / 4;

// Whether two paths name the same file or folder, as Windows compares them: made absolute
// (which also turns '/' into '\\' and resolves "." and ".."), without a trailing separator,
// case-insensitively.
bool SamePath(const std::wstring& a, const std::wstring& b) {
  auto full = [](const std::wstring& path) {
    std::wstring result = FullPath(path);
    while (result.size() > 3 && (result.back() == L'\\' || result.back() == L'/'))
      result.pop_back();
    return result;
  };
  return CompareStringOrdinal(full(a).c_str(), -1, full(b).c_str(), -1, TRUE) == CSTR_EQUAL;
}

// A number as the user wrote it: digits with an optional fraction, nothing else (no sign, no
// exponent), so that a word or "-1" is refused with the option's own message.
bool ParseNumber(const std::string& text, double lowest, double highest, double* value) {
  static const std::regex kNumber(R"(\d{1,9}(\.\d{0,9})?|\.\d{1,9})");
  if (!std::regex_match(text, kNumber)) return false;
  *value = std::stod(text);
  return *value >= lowest && *value <= highest;
}
bool ParseWhole(const std::string& text, long long lowest, long long highest, long long* value) {
  static const std::regex kWhole(R"(\d{1,12})");
  if (!std::regex_match(text, kWhole)) return false;
  *value = std::stoll(text);
  return *value >= lowest && *value <= highest;
}

const char* const kScaleModes[] = {"showall", "noborder", "exactfit", "noscale"};
const char* const kAlignments[] = {"L", "R", "T", "B", "TL", "TR", "BL", "BR"};

// The command line as written: every option's text, checked once all of them are read, since
// some checks need others (a click inside --size, --diffs only with --compare).
struct Written {
  std::string movie, script, size, out, sheet, sheetColumns, sheetFrames, video, raw, compare;
  std::string tolerance, diffs, maxDiffering, scale, align, service, frames, seconds, fps, idle;
  std::string background;
  bool window = false, overlay = false;
  std::vector<std::string> clicks, sets, calls;
  bool help = false, version = false, transparent = false, activationFrame = false;
  bool noFrames = false, events = false, quiet = false, verbose = false, updateGolden = false;
  bool overwrite = false, noOverwrite = false, allowLate = false;
  std::vector<std::string> given;  // the options given, as the table names them
  bool Given(const char* name) const {
    return std::find(given.begin(), given.end(), name) != given.end();
  }
};

// One row of the command line: its names, the word its argument is shown as (null for a
// flag), its help line, and the member of Written its text goes to (or that it sets). A list
// option may be given more than once; any other only once.
struct OptionRow {
  const char* name;
  char shortName;
  const char* argument;
  const char* help;
  bool Written::*flag;
  std::string Written::*text;
  std::vector<std::string> Written::*list;

  void Take(Written& written, const std::string& value) const {
    if (flag) written.*flag = true;
    if (text) written.*text = value;
    if (list) (written.*list).push_back(value);
  }
};
constexpr OptionRow Flag(const char* name, char shortName, const char* help, bool Written::*flag) {
  return {name, shortName, nullptr, help, flag, nullptr, nullptr};
}
constexpr OptionRow Text(const char* name, const char* argument, const char* help,
                         std::string Written::*text, char shortName = 0) {
  return {name, shortName, argument, help, nullptr, text, nullptr};
}
constexpr OptionRow List(const char* name, const char* argument, const char* help,
                         std::vector<std::string> Written::*list) {
  return {name, 0, argument, help, nullptr, nullptr, list};
}

const OptionRow kOptions[] = {
    Flag("--help", 'h', "print this help and exit", &Written::help),
    Flag("--version", 0,
         "print the versions of flashplay, the service, the libraries and the registered control",
         &Written::version),
    Text("--script", "FILE",
         "run a session from JSON lines in FILE (- for standard input); see docs/scripting.md",
         &Written::script),
    // The short forms are ffmpeg's letters for the same things, which its users type.
    Text("--size", "WxH", "surface size in pixels (default 640x480)", &Written::size, 's'),
    Flag("--transparent", 0, "transparent mode: frames carry alpha", &Written::transparent),
    Text("--frames", "N", "stop after N frames (1 to 1000000)", &Written::frames),
    Text("--seconds", "S", "stop after S seconds (default 2), 0.01 to 3600", &Written::seconds,
         't'),
    Text("--fps", "N",
         "sample the picture N times a second (0.1 to 1000), repeating it when nothing changed; "
         "default: every repaint is a frame",
         &Written::fps, 'r'),
    Flag("--allow-late", 0,
         "with --fps: keep a capture with frames taken late or repaints skipped (exit 0) "
         "instead of failing it (exit code 9)",
         &Written::allowLate),
    Text("--idle", "S",
         "end a capture by repaints when none comes for S seconds (default 5; 0: never); exit "
         "code 6",
         &Written::idle),
    Flag("--activation-frame", 0,
         "also capture the control's paint at activation, before the movie",
         &Written::activationFrame),
    Text("--out", "DIR",
         "folder for the frame PNGs (default frames, unless --video, --raw or --compare is given: "
         "then only with --out)",
         &Written::out),
    Flag("--no-frames", 0, "write no frame PNGs", &Written::noFrames),
    Text("--sheet", "FILE", "also write a contact sheet of frames over a checkerboard",
         &Written::sheet),
    Text("--sheet-columns", "N", "columns of the contact sheet (1 to 64, default 4)",
         &Written::sheetColumns),
    Text("--sheet-frames", "N", "frames on the contact sheet, chosen evenly (1 to 256, default 12)",
         &Written::sheetFrames),
    Text("--video", "FILE.png", "also write the frames as an animated PNG (.png or .apng)",
         &Written::video),
    Text("--raw", "FILE|-",
         "also write raw BGRA frames (straight alpha) to FILE, or to standard output with -",
         &Written::raw),
    Text("--compare", "DIR",
         "compare the frames with the golden frames in DIR (frame_0001.png, ...); exit code 7 when "
         "they differ",
         &Written::compare),
    Text("--tolerance", "N", "with --compare: how much a channel may differ (0 to 255, default 0)",
         &Written::tolerance),
    Text("--max-differing", "N|P%",
         "with --compare: a frame passes while at most N of its pixels (or P percent of them) "
         "differ",
         &Written::maxDiffering),
    Text("--diffs", "DIR", "with --compare: folder for the difference images (default diffs)",
         &Written::diffs),
    Flag("--update-golden", 0,
         "with --compare: write the captured frames as DIR's golden frames instead of comparing",
         &Written::updateGolden),
    Flag("--window", 0,
         "also show the view live in a window, with its input, cursor and size; plays until the "
         "window is closed unless --frames, --seconds or --idle say otherwise (docs/window.md)",
         &Written::window),
    Text("--background", "checker|#RRGGBB|FILE.png",
         "with --window: what a transparent movie is shown over (default checker)",
         &Written::background),
    Flag("--overlay", 0,
         "with --window: a layered window without a frame, the movie's transparent parts showing "
         "the desktop behind it",
         &Written::overlay),
    Flag("--events", 0, "print every event as a JSON line on standard output", &Written::events),
    List("--click", "X,Y@T", "click at X,Y after T milliseconds, inside the surface; repeatable",
         &Written::clicks),
    List("--set", "NAME=VALUE", "set a movie variable; repeatable", &Written::sets),
    List("--call", "REQUEST", "call an external-interface function; repeatable", &Written::calls),
    Text("--scale", "MODE", "scale mode: showall, noborder, exactfit or noscale", &Written::scale),
    Text("--align", "EDGE", "alignment: L, R, T, B, TL, TR, BL or BR", &Written::align),
    Text("--service", "FILE", "the flashsvc.exe to start (default: beside flashplay)",
         &Written::service),
    Flag("--overwrite", 'y', "replace outputs that exist (the default)", &Written::overwrite),
    Flag("--no-overwrite", 'n',
         "refuse to start when an output (frame folder with frames, sheet, video, raw file, "
         "difference images) exists",
         &Written::noOverwrite),
    Flag("--quiet", 'q', "no progress line and no summary", &Written::quiet),
    Flag("--verbose", 'v',
         "also show the service's log lines and the channel's figures (standard error)",
         &Written::verbose),
};

const OptionRow* FindOption(const std::string& word) {
  for (const OptionRow& row : kOptions) {
    if (word == row.name) return &row;
    if (row.shortName && word.size() == 2 && word[0] == '-' && word[1] == row.shortName)
      return &row;
  }
  return nullptr;
}

std::string NamesOf(const OptionRow& row) {
  std::string names;
  if (row.shortName) names = std::string("-") + row.shortName + "/";
  return names + row.name;
}

const char kExitCodesHelp[] =
    "Exit codes: 0 done; 1 an output could not be written (or exists, with -n), or a script "
    "line failed; 2 bad command line; 3 the service did not start or was lost; 4 the control "
    "could not be created; 5 the movie is missing, failed to load or showed no frame; 6 the movie "
    "stopped "
    "repainting (--idle) and the capture ended with what it had; 7 captured frames differ from "
    "the golden frames (--compare); 8 flashplay itself failed (e.g. out of memory); 9 the "
    "capture fell behind real time (the outputs, or with --fps a frame taken late or a repaint "
    "skipped, or a reader of the output) and its outputs were removed; 10 every line of a script "
    "succeeded but the service reported a failure; 11 --window and no window can be shown (no "
    "display); 130 interrupted (Ctrl-C).";

std::string Help() {
  std::string help =
      "Plays a movie in the Flash hosting service and writes its frames as PNG files.\n"
      "Usage: flashplay MOVIE [options]\n"
      "       flashplay --script FILE [--service FILE] [-v]\n"
      "       flashplay --version\n\n"
      "MOVIE: the movie, a file path or a URL.\n\nOptions:\n";
  for (const OptionRow& row : kOptions) {
    std::string left = "  " + NamesOf(row);
    if (row.shortName) left.replace(left.find('/'), 1, ", ");
    if (row.argument) left += std::string(" ") + row.argument;
    left.resize(std::max<std::size_t>(left.size() + 1, 28), ' ');
    help += left + row.help + "\n";
  }
  return help + "\n" + kExitCodesHelp + "\nSee docs/flashplay.md.\n";
}

}  // namespace

std::string SuggestOption(const std::string& typed) {
  // Close enough to be a slip of the keys: about one edit for every four characters.
  const std::size_t allowed = std::clamp<std::size_t>(typed.size() / 4, 1, 3);
  const OptionRow* best = nullptr;
  std::size_t bestDistance = allowed + 1;
  for (const OptionRow& row : kOptions) {
    const std::size_t distance = EditDistance(typed, row.name);
    if (distance < bestDistance) best = &row, bestDistance = distance;
  }
  return best ? best->name : "";
}

ParseResult ParseOptions(const std::vector<std::string>& args) {
  ParseResult result;
  auto fail = [&](const std::string& why) {
    result.exitCode = kExitUsage;
    result.toStderr = true;
    result.output = "flashplay: " + why + "\nRun with --help for more.\n";
    return result;
  };

  Written w;
  bool optionsEnd = false;
  std::vector<std::string> positional;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Paths may start with a slash (Unix paths under Wine): only '-' starts an option, and
    // "-" alone is standard input or output.
    if (optionsEnd || arg.size() < 2 || arg[0] != '-') {
      positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnd = true;
      continue;
    }
    std::string word = arg, value;
    const std::size_t equals = arg.find('=');
    const bool inline_ = arg.rfind("--", 0) == 0 && equals != std::string::npos;
    if (inline_) word = arg.substr(0, equals), value = arg.substr(equals + 1);
    const OptionRow* row = FindOption(word);
    if (!row) {
      const std::string closest = SuggestOption(word);
      return fail("unknown option " + word +
                  (closest.empty() ? "" : " (did you mean " + closest + "?)"));
    }
    if (!row->list && row->argument && w.Given(row->name))
      return fail(NamesOf(*row) + " is given more than once");
    if (row->argument && !inline_) {
      if (i + 1 >= args.size()) return fail(NamesOf(*row) + " needs " + row->argument);
      value = args[++i];
    } else if (!row->argument && inline_) {
      return fail(NamesOf(*row) + " takes no value");
    }
    w.given.push_back(row->name);
    row->Take(w, value);
  }
  if (w.help) {
    result.output = Help();
    return result;
  }
  if (positional.size() > 1) return fail("one MOVIE only, not also '" + positional[1] + "'");
  if (!positional.empty()) w.movie = positional[0];

  Options o;
  o.version = w.version;
  if (!o.version) {
    if (w.movie.empty() && w.script.empty()) return fail("MOVIE is required (or --script FILE)");
    if (!w.movie.empty() && !w.script.empty()) return fail("give MOVIE or --script, not both");
  }
  o.script = Widen(w.script);
  if (w.Given("--frames") && w.Given("--seconds")) return fail("--seconds excludes --frames");
  if (w.overwrite && w.noOverwrite) return fail("-y/--overwrite excludes -n/--no-overwrite");
  o.overwrite = !w.noOverwrite;
  o.transparent = w.transparent;
  o.activationFrame = w.activationFrame;
  o.events = w.events;
  o.quiet = w.quiet;
  o.allowLate = w.allowLate;
  o.verbose = w.verbose;
  o.window = w.window;
  if (w.Given("--background") && !w.window) return fail("--background goes with --window");
  if (w.overlay && !w.window) return fail("--overlay goes with --window");
  if (w.overlay && w.Given("--background"))
    return fail("--overlay shows the desktop behind the movie: it takes no --background");
  o.overlay = w.overlay;
  if (w.Given("--background")) {
    if (w.background == "checker") {
      // the default
    } else if (std::smatch colour;
               std::regex_match(w.background, colour, std::regex(R"(#([0-9A-Fa-f]{6}))"))) {
      o.backgroundColour = static_cast<std::uint32_t>(std::stoul(colour[1], nullptr, 16));
    } else {
      const DWORD attributes = GetFileAttributesW(Widen(w.background).c_str());
      if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY))
        return fail("--background is checker, a colour #RRGGBB or a PNG file, not '" +
                    w.background + "'");
      o.backgroundImage = Widen(w.background);
    }
  }

  const std::string size = w.Given("--size") ? w.size : "640x480";
  std::smatch m;
  if (!std::regex_match(size, m, std::regex(R"((\d{1,5})x(\d{1,5}))"))) {
    return fail("--size wants WxH, e.g. 640x480, not '" + size + "'");
  }
  o.width = std::stoi(m[1]);
  o.height = std::stoi(m[2]);
  if (o.width < 1 || o.height < 1 || o.width > 8192 || o.height > 8192) {
    return fail("--size: each side must be 1 to 8192 pixels");
  }
  // The service shares three buffers of the surface with flashplay, and they must fit the
  // section it can map: a larger surface would only fail once the movie is set.
  if (protocol::SurfaceSectionBytes(o.width, o.height) == 0) {
    return fail("--size " + size + " is too large to share: at most " +
                std::to_string(kMaxSurfacePixels / 1000000) + " million pixels (e.g. 8192x5400)");
  }
  // A whole number in a range, for the options that take one.
  auto whole = [&](const char* name, const std::string& text, long long lowest, long long highest,
                   auto* target) {
    long long value = 0;
    if (!w.Given(name)) return true;
    if (!ParseWhole(text, lowest, highest, &value)) {
      fail(std::string(name) + " wants a whole number from " + std::to_string(lowest) + " to " +
           std::to_string(highest) + ", not '" + text + "'");
      return false;
    }
    *target = static_cast<std::remove_pointer_t<decltype(target)>>(value);
    return true;
  };
  int frames = 0;
  if (!whole("--frames", w.frames, 1, 1000000, &frames) ||
      !whole("--sheet-columns", w.sheetColumns, 1, 64, &o.sheetColumns) ||
      !whole("--sheet-frames", w.sheetFrames, 1, 256, &o.sheetFrames) ||
      !whole("--tolerance", w.tolerance, 0, 255, &o.tolerance)) {
    return result;
  }
  if (w.Given("--frames")) o.frames = frames;
  if (w.Given("--seconds")) {
    double value = 0;
    if (!ParseNumber(w.seconds, 0.01, 3600, &value)) {
      return fail("--seconds wants a number of seconds from 0.01 to 3600, e.g. 2.5, not '" +
                  w.seconds + "'");
    }
    o.seconds = value;
  }
  if (w.Given("--fps")) {
    double value = 0;
    if (!ParseNumber(w.fps, 0.1, 1000, &value)) {
      return fail("--fps wants frames per second from 0.1 to 1000, e.g. 25, not '" + w.fps + "'");
    }
    o.fps = value;
  }
  if (w.Given("--idle") && (!ParseNumber(w.idle, 0, 3600, &o.idleSeconds) ||
                            (o.idleSeconds > 0 && o.idleSeconds < 0.1))) {
    return fail("--idle wants a number of seconds from 0.1 to 3600, or 0 for never, not '" +
                w.idle + "'");
  }
  for (const std::string& c : w.clicks) {
    if (!std::regex_match(c, m, std::regex(R"((\d{1,5}),(\d{1,5})@(\d{1,7}))"))) {
      return fail("--click wants X,Y@T, e.g. 120,80@500, not '" + c + "'");
    }
    Click click{std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3])};
    if (click.x >= o.width || click.y >= o.height) {
      return fail("--click " + c + " is outside the " + std::to_string(o.width) + "x" +
                  std::to_string(o.height) + " surface");
    }
    o.clicks.push_back(click);
  }
  for (const std::string& s : w.sets) {
    auto eq = s.find('=');
    if (eq == std::string::npos || eq == 0) return fail("--set wants NAME=VALUE, not '" + s + "'");
    o.variables.emplace_back(Widen(s.substr(0, eq)), Widen(s.substr(eq + 1)));
  }
  auto oneOf = [](const std::string& value, const auto& names) {
    for (const char* name : names)
      if (value == name) return true;
    return false;
  };
  if (w.Given("--scale") && !oneOf(w.scale, kScaleModes)) {
    return fail("--scale is showall, noborder, exactfit or noscale, not '" + w.scale + "'");
  }
  if (w.Given("--align") && !oneOf(w.align, kAlignments)) {
    return fail("--align is L, R, T, B, TL, TR, BL or BR, not '" + w.align + "'");
  }
  if (w.raw == "-" && o.events) {
    return fail("--raw - and --events both write to standard output: give --raw a file");
  }
  if (w.Given("--video")) {
    const std::wstring video = Widen(w.video);
    auto endsWith = [&](const wchar_t* tail) {
      const std::size_t n = wcslen(tail);
      return video.size() > n && CompareStringOrdinal(video.c_str() + video.size() - n, -1, tail,
                                                      -1, TRUE) == CSTR_EQUAL;
    };
    // Players and browsers know an animated PNG by its name: any other would be misread.
    if (!endsWith(L".png") && !endsWith(L".apng")) {
      return fail("--video writes an animated PNG: give it a name ending in .png or .apng, not '" +
                  w.video + "'");
    }
  }
  // By repaint there is no time a frame could be late for.
  if (w.allowLate && !w.Given("--fps")) return fail("--allow-late goes with --fps N");
  const bool comparing = w.Given("--compare");
  for (const char* needsCompare : {"--update-golden", "--max-differing"}) {
    if (w.Given(needsCompare) && !comparing)
      return fail(std::string(needsCompare) + " goes with --compare DIR");
  }
  o.updateGolden = w.updateGolden;
  if (w.Given("--max-differing")) {
    const std::string& text = w.maxDiffering;
    double share = 0;
    long long pixels = 0;
    if (!text.empty() && text.back() == '%' &&
        ParseNumber(text.substr(0, text.size() - 1), 0, 100, &share)) {
      o.maxDifferingShare = share / 100;
    } else if (ParseWhole(text, 0, static_cast<long long>(kMaxSurfacePixels), &pixels)) {
      o.maxDifferingPixels = static_cast<std::uint64_t>(pixels);
    } else {
      return fail(
          "--max-differing wants a number of pixels (e.g. 40) or a percentage of a "
          "frame's pixels from 0% to 100% (e.g. 0.5%), not '" +
          text + "'");
    }
  }
  for (const std::string& c : w.calls) o.calls.push_back(Widen(c));
  o.movie = Widen(w.movie);
  const std::string out = w.Given("--out") ? w.out : "frames";
  const std::string diffs = w.Given("--diffs") ? w.diffs : "diffs";
  o.outDir = Widen(out);
  // Another output is what the user asked for: frames only when named too.
  const bool otherOutput = !w.video.empty() || !w.raw.empty() || comparing || w.window;
  o.writeFrames = !w.noFrames && (w.Given("--out") || !otherOutput);
  if (o.writeFrames && out.empty()) return fail("--out wants a folder (or give --no-frames)");
  // Two outputs at one path would fail only once the movie plays (a file that another output
  // holds open, a file where a folder is wanted) or overwrite each other; frames written into
  // the golden folder would overwrite the golden frames they are compared with.
  struct Named {
    std::string option;  // as the message names it
    const std::string& path;
    bool folder;
  };
  std::vector<Named> named;
  if (o.writeFrames) named.push_back({w.Given("--out") ? "--out" : "the default --out", out, true});
  if (!w.sheet.empty()) named.push_back({"--sheet", w.sheet, false});
  if (!w.video.empty()) named.push_back({"--video", w.video, false});
  if (!w.raw.empty() && w.raw != "-") named.push_back({"--raw", w.raw, false});
  if (comparing) {
    named.push_back({"--compare", w.compare, true});
    named.push_back({w.Given("--diffs") ? "--diffs" : "the default --diffs", diffs, true});
  }
  for (std::size_t i = 0; i < named.size(); ++i) {
    for (std::size_t j = i + 1; j < named.size(); ++j) {
      const Named& a = named[i];
      const Named& b = named[j];
      if (!SamePath(Widen(a.path), Widen(b.path))) continue;
      if (a.option == "--out" && b.option == "--compare") {
        return fail(
            "--out and --compare name the same folder: the frames would overwrite the "
            "golden frames (give --out another folder, or --no-frames)");
      }
      const char* what = a.folder && b.folder ? "folder" : !a.folder && !b.folder ? "file" : "path";
      return fail(a.option + " and " + b.option + " name the same " + what + " (" +
                  (a.path == b.path ? a.path : a.path + " and " + b.path) +
                  "): give each output a path of its own");
    }
  }
  o.sheet = Widen(w.sheet);
  o.video = Widen(w.video);
  o.raw = Widen(w.raw);
  o.compare = Widen(w.compare);
  o.diffs = Widen(diffs);
  o.scale = Widen(w.scale);
  o.align = Widen(w.align);
  o.servicePath = Widen(w.service);
  // A window plays until it is closed unless the command line sets an end.
  o.untilClosed = o.window && !o.frames && !o.seconds;
  if (o.untilClosed && !w.Given("--idle")) o.idleSeconds = 0;
  if (!o.frames && !o.seconds) o.seconds = 2.0;
  // A click the capture has ended before would show in no frame. Clicks count from the
  // movie's setting and the capture from its first repaint, which comes after: a click
  // within the capture's length is always in it.
  std::optional<double> length;  // seconds; unknown for N repaints
  std::string lengthWhy;
  if (o.seconds) {
    length = *o.seconds;
    lengthWhy = w.Given("--seconds") ? "--seconds " + w.seconds : "the default --seconds 2";
  } else if (o.frames && o.fps) {
    length = *o.frames / *o.fps;
    lengthWhy = "--frames " + w.frames + " at --fps " + w.fps;
  }
  for (std::size_t i = 0; length && i < o.clicks.size(); ++i) {
    if (o.clicks[i].atMs > *length * 1000) {
      char ms[32];
      std::snprintf(ms, sizeof ms, "%.0f", *length * 1000);
      return fail("--click " + w.clicks[i] + " comes after the capture ends: " + lengthWhy +
                  " ends it " + ms + " ms after the movie's first repaint (give a longer capture)");
    }
  }
  result.options = std::move(o);
  return result;
}

}  // namespace flashplay
