/*
 * Turns the program's arguments into checked settings, or into a message and an exit code that
 * main prints before it stops. CLI11 gathers the words, mostly as plain UTF-8 strings; the code
 * after it checks them one by one, and the first failure ends the parse. The order matters: the
 * surface size is settled before clicks are held against it, and which outputs are written is
 * settled before their paths are compared. Text becomes UTF-16 only when it is stored or two paths
 * are compared, so messages can quote the user's own spelling.
 */
#include "options.h"

#include <windows.h>

#include <CLI/CLI.hpp>

#include <regex>
#include <vector>

#include "protocol/surface_layout.h"
#include "files.h"

namespace flashplay {

// Converts in two calls: the first measures, the second fills a string of exactly that length. The
// empty case returns early because the API treats a length of zero as an error. Passing the length
// instead of -1 keeps a terminator out of the result: the two bytes C3 A9 give n = 1.
std::wstring Widen(const std::string& utf8) {
  if (utf8.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

// The reverse of Widen, with the same measure-then-fill steps. main passes each argument through
// it, which is why ParseOptions can work on UTF-8 throughout.
std::string Narrow(const std::wstring& text) {
  if (text.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

namespace {

// The most pixels a surface the service can share may have (its three buffers within the
// section's bound), for the message.
constexpr std::uint64_t kMaxSurfacePixels =
    (corvane::codec::kMaxSurfaceSectionBytes - corvane::codec::kSurfaceHeaderBytes) /
    corvane::codec::kSurfaceBuffers / 4;

// Whether two paths name the same file or folder, as Windows compares them: made absolute
// (which also turns '/' into '\\' and resolves "." and ".."), without a trailing separator,
// case-insensitively.
bool SamePath(const std::wstring& a, const std::wstring& b) {
  auto full = [](const std::wstring& path) {
    std::wstring result = FullPath(path);
    // Stops at three characters so that a drive root keeps its separator: "C:\out\" becomes
    // "C:\out", but "C:\" stays as it is.
    while (result.size() > 3 && (result.back() == L'\\' || result.back() == L'/'))
      result.pop_back();
    return result;
  };
  // The result must be compared with CSTR_EQUAL, since "less" and "greater" are nonzero too. TRUE
  // asks for the comparison that ignores case.
  return CompareStringOrdinal(full(a).c_str(), -1, full(b).c_str(), -1, TRUE) == CSTR_EQUAL;
}

// A number of seconds or a rate as the user wrote it, checked here rather than by CLI11, whose
// message for a word that is no number speaks of a range.
bool ParseNumber(const std::string& text, double lowest, double highest, double* value) {
  // Admits no sign, exponent, "nan" or "inf": "2.5", "5." and ".5" pass, "-1", "1e3" and "." do
  // not. The limit of nine digits on either side keeps std::stod from throwing on a number out of
  // range.
  static const std::regex kNumber(R"(\d{1,9}(\.\d{0,9})?|\.\d{1,9})");
  if (!std::regex_match(text, kNumber)) return false;
  *value = std::stod(text);
  // The number is stored before its range is checked, so after a false result *value may hold one
  // outside the limits and must not be used.
  return *value >= lowest && *value <= highest;
}

// Matched exactly, case included. The help texts and error messages below spell these names out
// again, so a new mode or alignment has to be added there as well.
const char* const kScaleModes[] = {"showall", "noborder", "exactfit", "noscale"};
const char* const kAlignments[] = {"L", "R", "T", "B", "TL", "TR", "BL", "BR"};

}  // namespace

// These numbers are plain text, so a changed exit code constant has to be changed here by hand.
const char kExitCodesHelp[] =
    "Exit codes: 0 done; 1 an output could not be written, or a script line failed; 2 bad "
    "command line; 3 the service did not start or was lost; 4 the control could not be "
    "created; 5 the movie is missing, failed to load or showed no frame; 6 the movie stopped "
    "repainting (--idle) and the capture ended with what it had; 7 captured frames differ from "
    "the golden frames (--compare); 8 flashplay itself failed (e.g. out of memory); 9 the "
    "outputs fell behind real time and the capture stopped; 130 interrupted (Ctrl-C).";

// Expects the arguments without the program's name. result.options is set only at the very end, so
// a caller can take its absence to mean help or an error, with the text in output and its stream
// chosen by toStderr.
ParseResult ParseOptions(const std::vector<std::string>& args) {
  CLI::App app{"Plays a movie in the Flash hosting service and writes its frames as PNG files."};
  // Named by hand because the parse below receives no program name to take it from.
  app.name("flashplay");
  // Paths may start with a slash (Unix paths under Wine): no /option syntax.
  app.allow_windows_style_options(false);
  app.footer(std::string(kExitCodesHelp) + "\nSee docs/flashplay.md.");

  Options o;
  // Options that need a check or a conversion of their own land in these strings first. An empty
  // one means "not given"; size, out and diffs start with a default, so emptiness cannot show that
  // for them, and out and diffs ask CLI11 for a count instead.
  std::string movie, size = "640x480", out = "frames", sheet, scale, align, service;
  std::string seconds, fps, idle, video, raw, compare, diffs = "diffs";
  std::vector<std::string> clicks, sets, calls;
  std::optional<int> frames;
  bool noFrames = false;

  std::string script;
  // Not marked as required, because --script or --version can stand in its place; the check
  // follows after the parse.
  app.add_option("MOVIE", movie, "the movie: a file path or a URL")->option_text(" ");
  app.add_option("--script", script,
                 "run a session from JSON lines in FILE (- for standard input); see "
                 "docs/scripting.md")
      ->option_text("FILE");
  app.add_flag("--version", o.version,
               "print the versions of flashplay, the service, the "
               "libraries and the registered control");
  app.add_option("--size", size, "surface size in pixels (default 640x480)")->option_text("WxH");
  app.add_flag("--transparent", o.transparent, "transparent mode: frames carry alpha");
  auto* framesOption = app.add_option("--frames", frames, "stop after N frames (1 to 1000000)")
                           ->check(CLI::Range(1, 1000000))
                           ->option_text("N");
  app.add_option("--seconds", seconds, "stop after S seconds (default 2), 0.01 to 3600")
      ->option_text("S")
      ->excludes(framesOption);
  app.add_option("--fps", fps,
                 "sample the picture N times a second (0.1 to 1000), repeating it when nothing "
                 "changed; default: every repaint is a frame")
      ->option_text("N");
  app.add_option("--idle", idle,
                 "end a capture by repaints when none comes for S seconds (default 5; 0: "
                 "never); exit code 6")
      ->option_text("S");
  app.add_flag("--activation-frame", o.activationFrame,
               "also capture the control's paint at activation, before the movie");
  auto* outOption =
      app.add_option("--out", out,
                     "folder for the frame PNGs (default frames, unless --video, --raw or "
                     "--compare is given: then only with --out)")
          ->option_text("DIR");
  app.add_flag("--no-frames", noFrames, "write no frame PNGs");
  app.add_option("--sheet", sheet, "also write a contact sheet of frames over a checkerboard")
      ->option_text("FILE");
  app.add_option("--sheet-columns", o.sheetColumns,
                 "columns of the contact sheet (1 to 64, default 4)")
      ->check(CLI::Range(1, 64))
      ->option_text("N");
  app.add_option("--sheet-frames", o.sheetFrames,
                 "frames on the contact sheet, chosen evenly (1 to 256, default 12)")
      ->check(CLI::Range(1, 256))
      ->option_text("N");
  app.add_option("--video", video, "also write the frames as an animated PNG")
      ->option_text("FILE.png");
  app.add_option("--raw", raw,
                 "also write raw BGRA frames (straight alpha) to FILE, or to standard output "
                 "with -")
      ->option_text("FILE|-");
  app.add_option("--compare", compare,
                 "compare the frames with the golden frames in DIR (frame_0001.png, ...); exit "
                 "code 7 when they differ")
      ->option_text("DIR");
  app.add_option("--tolerance", o.tolerance,
                 "with --compare: how much a channel may differ (0 to 255, default 0)")
      ->check(CLI::Range(0, 255))
      ->option_text("N");
  auto* diffsOption =
      app.add_option("--diffs", diffs,
                     "with --compare: folder for the difference images (default diffs)")
          ->option_text("DIR");
  app.add_flag("--events", o.events, "print every event as a JSON line on standard output");
  // One value for each --click, with repeats gathered in order. Without expected(1) a vector
  // option would go on taking the words after it, and in "--click 1,2@3 a.swf" would swallow the
  // movie.
  app.add_option("--click", clicks,
                 "click at X,Y after T milliseconds, inside the surface; repeatable")
      ->option_text("X,Y@T")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app.add_option("--set", sets, "set a movie variable; repeatable")
      ->option_text("NAME=VALUE")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app.add_option("--call", calls, "call an external-interface function; repeatable")
      ->option_text("REQUEST")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app.add_option("--scale", scale, "scale mode: showall, noborder, exactfit or noscale")
      ->option_text("MODE");
  app.add_option("--align", align, "alignment: L, R, T, B, TL, TR, BL or BR")->option_text("EDGE");
  app.add_option("--service", service, "the flashsvc.exe to start (default: beside flashplay)")
      ->option_text("FILE");
  app.add_flag("--quiet", o.quiet, "no progress bar and no summary");

  ParseResult result;
  // CLI11 takes a vector's arguments from the back, so they go in reversed: "a.swf --fps 25" is
  // passed as "25", "--fps", "a.swf".
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    // CallForHelp derives from ParseError, so its handler must come first or --help would end as a
    // usage error. The exit code and stream keep their defaults here.
    result.output = app.help();
    return result;
  } catch (const CLI::ParseError& e) {
    result.exitCode = kExitUsage;
    result.toStderr = true;
    result.output = std::string("flashplay: ") + e.what() + "\nRun with --help for more.\n";
    return result;
  }

  // Fills the shared result and returns a copy of it, so each check can end the parse in one
  // statement.
  auto fail = [&](const std::string& why) {
    result.exitCode = kExitUsage;
    result.toStderr = true;
    result.output = "flashplay: " + why + "\nRun with --help for more.\n";
    return result;
  };
  // --version needs neither a movie nor a script, but the checks below still apply to it:
  // "--version --size 0x0" is refused.
  if (!o.version) {
    if (movie.empty() && script.empty()) return fail("MOVIE is required (or --script FILE)");
    if (!movie.empty() && !script.empty()) return fail("give MOVIE or --script, not both");
  }
  o.script = Widen(script);
  std::smatch m;
  // Five digits at most keep std::stoi within an int; zero and sides beyond 8192 match here and
  // are refused below.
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
  if (corvane::codec::SurfaceSectionBytes(o.width, o.height) == 0) {
    // The whole-number division rounds the limit down, so the message never names more millions
    // than fit. Its example, 8192x5400, is 44,236,800 pixels.
    return fail("--size " + size + " is too large to share: at most " +
                std::to_string(kMaxSurfacePixels / 1000000) + " million pixels (e.g. 8192x5400)");
  }
  if (!seconds.empty()) {
    double value = 0;
    if (!ParseNumber(seconds, 0.01, 3600, &value)) {
      return fail("--seconds wants a number of seconds from 0.01 to 3600, e.g. 2.5, not '" +
                  seconds + "'");
    }
    o.seconds = value;
  }
  if (!fps.empty()) {
    double value = 0;
    if (!ParseNumber(fps, 0.1, 1000, &value)) {
      return fail("--fps wants frames per second from 0.1 to 1000, e.g. 25, not '" + fps + "'");
    }
    o.fps = value;
  }
  // The range has a gap that ParseNumber cannot express: 0 passes and means never, 0.05 is
  // refused, 0.1 passes. Without --idle the default in idleSeconds is left untouched.
  if (!idle.empty() &&
      (!ParseNumber(idle, 0, 3600, &o.idleSeconds) || (o.idleSeconds > 0 && o.idleSeconds < 0.1))) {
    return fail("--idle wants a number of seconds from 0.1 to 3600, or 0 for never, not '" + idle +
                "'");
  }
  for (const std::string& c : clicks) {
    // The pattern has no sign, so negative positions never get through and only the upper edges
    // need a check.
    if (!std::regex_match(c, m, std::regex(R"((\d{1,5}),(\d{1,5})@(\d{1,7}))"))) {
      return fail("--click wants X,Y@T, e.g. 120,80@500, not '" + c + "'");
    }
    Click click{std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3])};
    // Positions count from 0: on a surface 640 wide, x = 639 is the last one accepted.
    if (click.x >= o.width || click.y >= o.height) {
      return fail("--click " + c + " is outside the " + std::to_string(o.width) + "x" +
                  std::to_string(o.height) + " surface");
    }
    o.clicks.push_back(click);
  }
  for (const std::string& s : sets) {
    // Splits at the first '=', so the value may contain more of them: "url=a?b=c" sets url to
    // "a?b=c". "x=" gives an empty value, while "=x" has no name and is refused.
    auto eq = s.find('=');
    if (eq == std::string::npos || eq == 0) return fail("--set wants NAME=VALUE, not '" + s + "'");
    o.variables.emplace_back(Widen(s.substr(0, eq)), Widen(s.substr(eq + 1)));
  }
  // The list is taken by reference so that it stays an array the loop can walk, whatever its
  // length.
  auto oneOf = [](const std::string& value, const auto& names) {
    for (const char* name : names)
      if (value == name) return true;
    return false;
  };
  if (!scale.empty() && !oneOf(scale, kScaleModes)) {
    return fail("--scale is showall, noborder, exactfit or noscale, not '" + scale + "'");
  }
  if (!align.empty() && !oneOf(align, kAlignments)) {
    return fail("--align is L, R, T, B, TL, TR, BL or BR, not '" + align + "'");
  }
  if (raw == "-" && o.events) {
    return fail("--raw - and --events both write to standard output: give --raw a file");
  }
  for (const std::string& c : calls) o.calls.push_back(Widen(c));
  o.movie = Widen(movie);
  o.outDir = Widen(out);
  // Another output is what the user asked for: frames only when named too.
  const bool otherOutput = !video.empty() || !raw.empty() || !compare.empty();
  // With no other output the PNGs go to "frames"; "--video a.png" alone turns them off, and adding
  // --out brings them back. --no-frames wins over both. --sheet does not count as another output,
  // so it leaves the default folder on.
  o.writeFrames = !noFrames && (outOption->count() > 0 || !otherOutput);
  if (o.writeFrames && out.empty()) return fail("--out wants a folder (or give --no-frames)");
  // Two outputs at one path would fail only once the movie plays (a file that another output
  // holds open, a file where a folder is wanted) or overwrite each other; frames written into
  // the golden folder would overwrite the golden frames they are compared with.
  struct Named {
    std::string option;  // as the message names it
    // Refers to the strings above rather than copying them, so they must stay unchanged while the
    // list is in use.
    const std::string& path;
    bool folder;
  };
  std::vector<Named> named;
  if (o.writeFrames)
    named.push_back({outOption->count() > 0 ? "--out" : "the default --out", out, true});
  if (!sheet.empty()) named.push_back({"--sheet", sheet, false});
  if (!video.empty()) named.push_back({"--video", video, false});
  // "-" is standard output, not a path, so it cannot clash with a file.
  if (!raw.empty() && raw != "-") named.push_back({"--raw", raw, false});
  // The golden folder is read, not written, but is listed so that no output lands on it. The
  // difference folder matters only with --compare, so its default cannot cause a clash otherwise.
  if (!compare.empty()) {
    named.push_back({"--compare", compare, true});
    named.push_back({diffsOption->count() > 0 ? "--diffs" : "the default --diffs", diffs, true});
  }
  for (std::size_t i = 0; i < named.size(); ++i) {
    // Starting after i compares each pair once, and a is always the entry added earlier.
    for (std::size_t j = i + 1; j < named.size(); ++j) {
      const Named& a = named[i];
      const Named& b = named[j];
      if (!SamePath(Widen(a.path), Widen(b.path))) continue;
      // One order is enough, as --out is added before --compare. The default folder needs no case
      // here: --compare turns it off unless --out is given.
      if (a.option == "--out" && b.option == "--compare") {
        return fail(
            "--out and --compare name the same folder: the frames would overwrite the "
            "golden frames (give --out another folder, or --no-frames)");
      }
      // A folder and a file at one place are called a "path", as neither word fits both. The
      // message shows both spellings when they differ, such as "a.png" and ".\A.png".
      const char* what = a.folder && b.folder ? "folder" : !a.folder && !b.folder ? "file" : "path";
      return fail(a.option + " and " + b.option + " name the same " + what + " (" +
                  (a.path == b.path ? a.path : a.path + " and " + b.path) +
                  "): give each output a path of its own");
    }
  }
  o.sheet = Widen(sheet);
  o.video = Widen(video);
  o.raw = Widen(raw);
  o.compare = Widen(compare);
  o.diffs = Widen(diffs);
  o.scale = Widen(scale);
  o.align = Widen(align);
  o.servicePath = Widen(service);
  o.frames = frames;
  // Two seconds apply only when neither limit was given; --frames 10 alone sets no time limit
  // here.
  if (!o.frames && !o.seconds) o.seconds = 2.0;
  result.options = std::move(o);
  return result;
}

}  // namespace flashplay
