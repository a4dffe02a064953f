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

// Reads an option's text (once for each time a list option is given) into the options: its
// own check, with its own message; empty when the text is good.
using Reader = std::string (*)(const char* name, const std::string& text, Options* o);

template <auto member, long long lowest, long long highest>
std::string ReadWhole(const char* name, const std::string& text, Options* o) {
  long long value = 0;
  if (!ParseWhole(text, lowest, highest, &value)) {
    return std::string(name) + " wants a whole number from " + std::to_string(lowest) + " to " +
           std::to_string(highest) + ", not '" + text + "'";
  }
  o->*member = static_cast<int>(value);
  return {};
}

template <auto member>
std::string ReadPath(const char*, const std::string& text, Options* o) {
  o->*member = Widen(text);
  return {};
}

std::string ReadSize(const char*, const std::string& text, Options* o) {
  std::smatch m;
  if (!std::regex_match(text, m, std::regex(R"((\d{1,5})x(\d{1,5}))")))
    return "--size wants WxH, e.g. 640x480, not '" + text + "'";
  o->width = std::stoi(m[1]);
  o->height = std::stoi(m[2]);
  if (o->width < 1 || o->height < 1 || o->width > 8192 || o->height > 8192)
    return "--size: each side must be 1 to 8192 pixels";
  // The service shares three buffers of the surface with flashplay, and they must fit the
  // section it can map: a larger surface would only fail once the movie is set.
  if (protocol::SurfaceSectionBytes(o->width, o->height) == 0) {
    return "--size " + text + " is too large to share: at most " +
           std::to_string(kMaxSurfacePixels / 1000000) + " million pixels (e.g. 8192x5400)";
  }
  return {};
}

std::string ReadSeconds(const char*, const std::string& text, Options* o) {
  double value = 0;
  if (!ParseNumber(text, 0.01, 3600, &value))
    return "--seconds wants a number of seconds from 0.01 to 3600, e.g. 2.5, not '" + text + "'";
  o->seconds = value;
  return {};
}

std::string ReadFps(const char*, const std::string& text, Options* o) {
  double value = 0;
  if (!ParseNumber(text, 0.1, 1000, &value))
    return "--fps wants frames per second from 0.1 to 1000, e.g. 25, not '" + text + "'";
  o->fps = value;
  return {};
}

std::string ReadIdle(const char*, const std::string& text, Options* o) {
  if (!ParseNumber(text, 0, 3600, &o->idleSeconds) || (o->idleSeconds > 0 && o->idleSeconds < 0.1))
    return "--idle wants a number of seconds from 0.1 to 3600, or 0 for never, not '" + text + "'";
  return {};
}

std::string ReadVideo(const char*, const std::string& text, Options* o) {
  const std::wstring video = Widen(text);
  auto endsWith = [&](const wchar_t* tail) {
    const std::size_t n = wcslen(tail);
    return video.size() > n &&
           CompareStringOrdinal(video.c_str() + video.size() - n, -1, tail, -1, TRUE) == CSTR_EQUAL;
  };
  // Players and browsers know an animated PNG by its name: any other would be misread.
  if (!endsWith(L".png") && !endsWith(L".apng"))
    return "--video writes an animated PNG: give it a name ending in .png or .apng, not '" + text +
           "'";
  o->video = video;
  return {};
}

std::string ReadMaxDiffering(const char*, const std::string& text, Options* o) {
  double share = 0;
  long long pixels = 0;
  if (!text.empty() && text.back() == '%' &&
      ParseNumber(text.substr(0, text.size() - 1), 0, 100, &share)) {
    o->maxDifferingShare = share / 100;
  } else if (ParseWhole(text, 0, static_cast<long long>(kMaxSurfacePixels), &pixels)) {
    o->maxDifferingPixels = static_cast<std::uint64_t>(pixels);
  } else {
    return "--max-differing wants a number of pixels (e.g. 40) or a percentage of a "
           "frame's pixels from 0% to 100% (e.g. 0.5%), not '" +
           text + "'";
  }
  return {};
}

std::string ReadBackground(const char*, const std::string& text, Options* o) {
  if (text == "checker") return {};  // the default
  if (std::smatch colour; std::regex_match(text, colour, std::regex(R"(#([0-9A-Fa-f]{6}))"))) {
    o->backgroundColour = static_cast<std::uint32_t>(std::stoul(colour[1], nullptr, 16));
    return {};
  }
  const DWORD attributes = GetFileAttributesW(Widen(text).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY))
    return "--background is checker, a colour #RRGGBB or a PNG file, not '" + text + "'";
  o->backgroundImage = Widen(text);
  return {};
}

// Whether it lies inside the surface is checked once the size is known.
std::string ReadClick(const char*, const std::string& text, Options* o) {
  std::smatch m;
  if (!std::regex_match(text, m, std::regex(R"((\d{1,5}),(\d{1,5})@(\d{1,7}))")))
    return "--click wants X,Y@T, e.g. 120,80@500, not '" + text + "'";
  o->clicks.push_back({std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3])});
  return {};
}

std::string ReadSet(const char*, const std::string& text, Options* o) {
  const auto eq = text.find('=');
  if (eq == std::string::npos || eq == 0) return "--set wants NAME=VALUE, not '" + text + "'";
  o->variables.emplace_back(Widen(text.substr(0, eq)), Widen(text.substr(eq + 1)));
  return {};
}

std::string ReadCall(const char*, const std::string& text, Options* o) {
  o->calls.push_back(Widen(text));
  return {};
}

template <const auto& names>
bool OneOf(const std::string& value) {
  for (const char* name : names)
    if (value == name) return true;
  return false;
}

std::string ReadScale(const char*, const std::string& text, Options* o) {
  if (!OneOf<kScaleModes>(text))
    return "--scale is showall, noborder, exactfit or noscale, not '" + text + "'";
  o->scale = Widen(text);
  return {};
}

std::string ReadAlign(const char*, const std::string& text, Options* o) {
  if (!OneOf<kAlignments>(text))
    return "--align is L, R, T, B, TL, TR, BL or BR, not '" + text + "'";
  o->align = Widen(text);
  return {};
}

// One row of the command line: its names, the word its argument is shown as (null for a
// flag), its help line, the member of Written its text goes to (or that it sets), and how
// it reaches the options: the reader of its text, or the switch a flag turns on. A list
// option may be given more than once; any other only once.
struct OptionRow {
  const char* name;
  char shortName;
  const char* argument;
  const char* help;
  bool Written::*flag;
  std::string Written::*text;
  std::vector<std::string> Written::*list;
  Reader read;
  bool Options::*option;

  void Take(Written& written, const std::string& value) const {
    if (flag) written.*flag = true;
    if (text) written.*text = value;
    if (list) (written.*list).push_back(value);
  }
};
// A flag that is no switch of the options (help, and those read with others) has no `option`.
constexpr OptionRow Flag(const char* name, char shortName, const char* help, bool Written::*flag,
                         bool Options::*option = nullptr) {
  return {name, shortName, nullptr, help, flag, nullptr, nullptr, nullptr, option};
}
constexpr OptionRow Text(const char* name, const char* argument, const char* help,
                         std::string Written::*text, Reader read, char shortName = 0) {
  return {name, shortName, argument, help, nullptr, text, nullptr, read, nullptr};
}
constexpr OptionRow List(const char* name, const char* argument, const char* help,
                         std::vector<std::string> Written::*list, Reader read) {
  return {name, 0, argument, help, nullptr, nullptr, list, read, nullptr};
}

const OptionRow kOptions[] = {
    Flag("--help", 'h', "print this help and exit", &Written::help),
    Flag("--version", 0,
         "print the versions of flashplay, the service, the libraries and the registered control",
         &Written::version, &Options::version),
    Text("--script", "FILE",
         "run a session from JSON lines in FILE (- for standard input); see docs/scripting.md",
         &Written::script, ReadPath<&Options::script>),
    // The short forms are ffmpeg's letters for the same things, which its users type.
    Text("--size", "WxH", "surface size in pixels (default 640x480)", &Written::size, ReadSize,
         's'),
    Flag("--transparent", 0, "transparent mode: frames carry alpha", &Written::transparent,
         &Options::transparent),
    Text("--frames", "N", "stop after N frames (1 to 1000000)", &Written::frames,
         ReadWhole<&Options::frames, 1, 1000000>),
    Text("--seconds", "S", "stop after S seconds (default 2), 0.01 to 3600", &Written::seconds,
         ReadSeconds, 't'),
    Text("--fps", "N",
         "sample the picture N times a second (0.1 to 1000), repeating it when nothing changed; "
         "default: every repaint is a frame",
         &Written::fps, ReadFps, 'r'),
    Flag("--allow-late", 0,
         "with --fps: keep a capture with frames taken late or repaints skipped (exit 0) "
         "instead of failing it (exit code 9)",
         &Written::allowLate, &Options::allowLate),
    Text("--idle", "S",
         "end a capture by repaints when none comes for S seconds (default 5; 0: never); exit "
         "code 6",
         &Written::idle, ReadIdle),
    Flag("--activation-frame", 0,
         "also capture the control's paint at activation, before the movie",
         &Written::activationFrame, &Options::activationFrame),
    Text("--out", "DIR",
         "folder for the frame PNGs (default frames, unless --video, --raw or --compare is given: "
         "then only with --out)",
         &Written::out, ReadPath<&Options::outDir>),
    Flag("--no-frames", 0, "write no frame PNGs", &Written::noFrames),
    Text("--sheet", "FILE", "also write a contact sheet of frames over a checkerboard",
         &Written::sheet, ReadPath<&Options::sheet>),
    Text("--sheet-columns", "N", "columns of the contact sheet (1 to 64, default 4)",
         &Written::sheetColumns, ReadWhole<&Options::sheetColumns, 1, 64>),
    Text("--sheet-frames", "N", "frames on the contact sheet, chosen evenly (1 to 256, default 12)",
         &Written::sheetFrames, ReadWhole<&Options::sheetFrames, 1, 256>),
    Text("--video", "FILE.png", "also write the frames as an animated PNG (.png or .apng)",
         &Written::video, ReadVideo),
    Text("--raw", "FILE|-",
         "also write raw BGRA frames (straight alpha) to FILE, or to standard output with -",
         &Written::raw, ReadPath<&Options::raw>),
    Text("--compare", "DIR",
         "compare the frames with the golden frames in DIR (frame_0001.png, ...); exit code 7 when "
         "they differ",
         &Written::compare, ReadPath<&Options::compare>),
    Text("--tolerance", "N", "with --compare: how much a channel may differ (0 to 255, default 0)",
         &Written::tolerance, ReadWhole<&Options::tolerance, 0, 255>),
    Text("--max-differing", "N|P%",
         "with --compare: a frame passes while at most N of its pixels (or P percent of them) "
         "differ",
         &Written::maxDiffering, ReadMaxDiffering),
    Text("--diffs", "DIR", "with --compare: folder for the difference images (default diffs)",
         &Written::diffs, ReadPath<&Options::diffs>),
    Flag("--update-golden", 0,
         "with --compare: write the captured frames as DIR's golden frames instead of comparing",
         &Written::updateGolden, &Options::updateGolden),
    Flag("--window", 0,
         "also show the view live in a window, with its input, cursor and size; plays until the "
         "window is closed unless --frames, --seconds or --idle say otherwise (docs/window.md)",
         &Written::window, &Options::window),
    Text("--background", "checker|#RRGGBB|FILE.png",
         "with --window: what a transparent movie is shown over (default checker)",
         &Written::background, ReadBackground),
    Flag("--overlay", 0,
         "with --window: a layered window without a frame, the movie's transparent parts showing "
         "the desktop behind it",
         &Written::overlay, &Options::overlay),
    Flag("--events", 0, "print every event as a JSON line on standard output", &Written::events,
         &Options::events),
    List("--click", "X,Y@T", "click at X,Y after T milliseconds, inside the surface; repeatable",
         &Written::clicks, ReadClick),
    List("--set", "NAME=VALUE", "set a movie variable; repeatable", &Written::sets, ReadSet),
    List("--call", "REQUEST", "call an external-interface function; repeatable", &Written::calls,
         ReadCall),
    Text("--scale", "MODE", "scale mode: showall, noborder, exactfit or noscale", &Written::scale,
         ReadScale),
    Text("--align", "EDGE", "alignment: L, R, T, B, TL, TR, BL or BR", &Written::align, ReadAlign),
    Text("--service", "FILE", "the flashsvc.exe to start (default: beside flashplay)",
         &Written::service, ReadPath<&Options::servicePath>),
    Flag("--overwrite", 'y', "replace outputs that exist (the default)", &Written::overwrite),
    Flag("--no-overwrite", 'n',
         "refuse to start when an output (frame folder with frames, sheet, video, raw file, "
         "difference images) exists",
         &Written::noOverwrite),
    Flag("--quiet", 'q', "no progress line and no summary", &Written::quiet, &Options::quiet),
    Flag("--verbose", 'v',
         "also show the service's log lines and the channel's figures (standard error)",
         &Written::verbose, &Options::verbose),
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

namespace {

// Walks the arguments into what was written: the options by their rows, the rest as
// positional words. Empty, or what is wrong with the command line's form.
std::string WalkArguments(const std::vector<std::string>& args, Written* w,
                          std::vector<std::string>* positional) {
  bool optionsEnd = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Paths may start with a slash (Unix paths under Wine): only '-' starts an option, and
    // "-" alone is standard input or output.
    if (optionsEnd || arg.size() < 2 || arg[0] != '-') {
      positional->push_back(arg);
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
      return "unknown option " + word + (closest.empty() ? "" : " (did you mean " + closest + "?)");
    }
    if (!row->list && row->argument && w->Given(row->name))
      return NamesOf(*row) + " is given more than once";
    if (row->argument && !inline_) {
      if (i + 1 >= args.size()) return NamesOf(*row) + " needs " + row->argument;
      value = args[++i];
    } else if (!row->argument && inline_) {
      return NamesOf(*row) + " takes no value";
    }
    w->given.push_back(row->name);
    row->Take(*w, value);
  }
  return {};
}

// What the command line asks for, before any option's value is read: a movie or a script,
// and options that exclude or need each other.
std::string CheckWhatIsAsked(const Written& w) {
  if (!w.version) {
    if (w.movie.empty() && w.script.empty()) return "MOVIE is required (or --script FILE)";
    if (!w.movie.empty() && !w.script.empty()) return "give MOVIE or --script, not both";
  }
  if (w.Given("--frames") && w.Given("--seconds")) return "--seconds excludes --frames";
  if (w.overwrite && w.noOverwrite) return "-y/--overwrite excludes -n/--no-overwrite";
  if (w.Given("--background") && !w.window) return "--background goes with --window";
  if (w.overlay && !w.window) return "--overlay goes with --window";
  if (w.overlay && w.Given("--background"))
    return "--overlay shows the desktop behind the movie: it takes no --background";
  return {};
}

// Every option given, through its row: a flag's switch, a value's reader.
std::string ReadGiven(const Written& w, Options* o) {
  for (const OptionRow& row : kOptions) {
    if (row.flag && row.option && w.*row.flag) o->*row.option = true;
    if (!row.read) continue;
    if (row.list) {
      for (const std::string& text : w.*row.list)
        if (std::string why = row.read(row.name, text, o); !why.empty()) return why;
    } else if (w.Given(row.name)) {
      if (std::string why = row.read(row.name, w.*row.text, o); !why.empty()) return why;
    }
  }
  return {};
}

// What needs the values of others: clicks inside the surface, the outputs' conflicts.
std::string CheckTogether(const Written& w, const Options& o) {
  for (std::size_t i = 0; i < o.clicks.size(); ++i) {
    if (o.clicks[i].x >= o.width || o.clicks[i].y >= o.height) {
      return "--click " + w.clicks[i] + " is outside the " + std::to_string(o.width) + "x" +
             std::to_string(o.height) + " surface";
    }
  }
  if (w.raw == "-" && o.events)
    return "--raw - and --events both write to standard output: give --raw a file";
  // By repaint there is no time a frame could be late for.
  if (w.allowLate && !w.Given("--fps")) return "--allow-late goes with --fps N";
  for (const char* needsCompare : {"--update-golden", "--max-differing"}) {
    if (w.Given(needsCompare) && !w.Given("--compare"))
      return std::string(needsCompare) + " goes with --compare DIR";
  }
  if (o.writeFrames && o.outDir.empty()) return "--out wants a folder (or give --no-frames)";
  return {};
}

// Two outputs at one path would fail only once the movie plays (a file that another output
// holds open, a file where a folder is wanted) or overwrite each other; frames written into
// the golden folder would overwrite the golden frames they are compared with.
std::string CheckOutputPaths(const Written& w, const Options& o) {
  const std::string out = w.Given("--out") ? w.out : "frames";
  const std::string diffs = w.Given("--diffs") ? w.diffs : "diffs";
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
  if (w.Given("--compare")) {
    named.push_back({"--compare", w.compare, true});
    named.push_back({w.Given("--diffs") ? "--diffs" : "the default --diffs", diffs, true});
  }
  for (std::size_t i = 0; i < named.size(); ++i) {
    for (std::size_t j = i + 1; j < named.size(); ++j) {
      const Named& a = named[i];
      const Named& b = named[j];
      if (!SamePath(Widen(a.path), Widen(b.path))) continue;
      if (a.option == "--out" && b.option == "--compare") {
        return "--out and --compare name the same folder: the frames would overwrite the "
               "golden frames (give --out another folder, or --no-frames)";
      }
      const char* what = a.folder && b.folder ? "folder" : !a.folder && !b.folder ? "file" : "path";
      return a.option + " and " + b.option + " name the same " + what + " (" +
             (a.path == b.path ? a.path : a.path + " and " + b.path) +
             "): give each output a path of its own";
    }
  }
  return {};
}

// A click the capture has ended before would show in no frame. Clicks count from the
// movie's setting and the capture from its first repaint, which comes after: a click
// within the capture's length is always in it.
std::string CheckClicksInCapture(const Written& w, const Options& o) {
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
      return "--click " + w.clicks[i] + " comes after the capture ends: " + lengthWhy +
             " ends it " + ms + " ms after the movie's first repaint (give a longer capture)";
    }
  }
  return {};
}

// The options as the command line sets them, or what is wrong with it.
std::string MakeOptions(const Written& w, Options* o) {
  if (std::string why = CheckWhatIsAsked(w); !why.empty()) return why;
  o->movie = Widen(w.movie);
  o->overwrite = !w.noOverwrite;
  if (std::string why = ReadGiven(w, o); !why.empty()) return why;
  // Another output is what the user asked for: frames only when named too.
  const bool otherOutput = !w.video.empty() || !w.raw.empty() || w.Given("--compare") || w.window;
  o->writeFrames = !w.noFrames && (w.Given("--out") || !otherOutput);
  if (std::string why = CheckTogether(w, *o); !why.empty()) return why;
  if (std::string why = CheckOutputPaths(w, *o); !why.empty()) return why;
  // A window plays until it is closed unless the command line sets an end.
  o->untilClosed = o->window && !o->frames && !o->seconds;
  if (o->untilClosed && !w.Given("--idle")) o->idleSeconds = 0;
  if (!o->frames && !o->seconds) o->seconds = 2.0;
  return CheckClicksInCapture(w, *o);
}

}  // namespace

ParseResult ParseOptions(const std::vector<std::string>& args) {
  ParseResult result;
  auto fail = [&](const std::string& why) {
    result.exitCode = kExitUsage;
    result.toStderr = true;
    result.output = "flashplay: " + why + "\nRun with --help for more.\n";
    return result;
  };
  Written w;
  std::vector<std::string> positional;
  if (std::string why = WalkArguments(args, &w, &positional); !why.empty()) return fail(why);
  if (w.help) {
    result.output = Help();
    return result;
  }
  if (positional.size() > 1) return fail("one MOVIE only, not also '" + positional[1] + "'");
  if (!positional.empty()) w.movie = positional[0];
  Options o;
  if (std::string why = MakeOptions(w, &o); !why.empty()) return fail(why);
  result.options = std::move(o);
  return result;
}

}  // namespace flashplay
