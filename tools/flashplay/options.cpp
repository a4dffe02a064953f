#include "options.h"

#include <windows.h>

#include <CLI/CLI.hpp>

#include <regex>

namespace flashplay {

std::wstring Widen(const std::string& utf8) {
  if (utf8.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string Narrow(const std::wstring& text) {
  if (text.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

ParseResult ParseOptions(const std::vector<std::string>& args) {
  CLI::App app{"Plays a movie in the Flash hosting service and writes its frames as PNG files."};
  app.name("flashplay");
  // Paths may start with a slash (Unix paths under Wine): no /option syntax.
  app.allow_windows_style_options(false);
  app.footer(
      "Exit codes: 0 done; 1 other failure; 2 bad command line; 3 the service did not start or "
      "was lost; 4 the control could not be created; 5 the movie is missing, failed to load or "
      "showed no frame.");

  Options o;
  std::string movie, size = "640x480", out = "frames", sheet, scale, align, service;
  std::vector<std::string> clicks, sets, calls;
  std::optional<int> frames;
  std::optional<double> seconds;
  bool noFrames = false;

  std::string script;
  app.add_option("MOVIE", movie, "the movie: a file path or a URL");
  app.add_option("--script", script,
                 "run a session from JSON lines in FILE (- for standard input); see "
                 "docs/scripting.md");
  app.add_flag("--version", o.version,
               "print the versions of flashplay, the service, the "
               "libraries and the registered control");
  app.add_option("--size", size, "surface size in pixels, WxH")->capture_default_str();
  app.add_flag("--transparent", o.transparent, "transparent mode: frames carry alpha");
  auto* framesOption =
      app.add_option("--frames", frames, "stop after N frames")->check(CLI::Range(1, 100000));
  app.add_option("--seconds", seconds, "stop after S seconds")
      ->check(CLI::Range(0.01, 3600.0))
      ->excludes(framesOption);
  app.add_option("--out", out, "folder for the frame PNGs")->capture_default_str();
  app.add_flag("--no-frames", noFrames, "write no frame PNGs");
  app.add_option("--sheet", sheet, "also write a contact sheet of frames over a checkerboard");
  app.add_option("--sheet-columns", o.sheetColumns, "columns of the contact sheet")
      ->check(CLI::Range(1, 64))
      ->capture_default_str();
  app.add_option("--sheet-frames", o.sheetFrames, "frames on the contact sheet")
      ->check(CLI::Range(1, 256))
      ->capture_default_str();
  app.add_flag("--events", o.events, "print every event as a JSON line on standard output");
  app.add_option("--click", clicks, "click at X,Y after T milliseconds (X,Y@T); repeatable")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app.add_option("--set", sets, "set a movie variable (NAME=VALUE); repeatable")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app.add_option("--call", calls, "call an external-interface function (REQUEST); repeatable")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app.add_option("--scale", scale, "scale mode (showall, noborder, exactfit, noscale)");
  app.add_option("--align", align, "alignment (L, R, T, B, TL, TR, BL, BR)");
  app.add_option("--service", service, "the flashsvc.exe to start (default: beside flashplay)");
  app.add_flag("--quiet", o.quiet, "no progress bar and no summary");

  ParseResult result;
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    result.output = app.help();
    return result;
  } catch (const CLI::ParseError& e) {
    result.exitCode = kExitUsage;
    result.toStderr = true;
    result.output = std::string("flashplay: ") + e.what() + "\nRun with --help for more.\n";
    return result;
  }

  auto fail = [&](const std::string& why) {
    result.exitCode = kExitUsage;
    result.toStderr = true;
    result.output = "flashplay: " + why + "\nRun with --help for more.\n";
    return result;
  };
  if (!o.version) {
    if (movie.empty() && script.empty()) return fail("MOVIE is required (or --script FILE)");
    if (!movie.empty() && !script.empty()) return fail("give MOVIE or --script, not both");
  }
  o.script = Widen(script);
  std::smatch m;
  if (!std::regex_match(size, m, std::regex(R"((\d{1,5})x(\d{1,5}))"))) {
    return fail("--size wants WxH, e.g. 640x480, not '" + size + "'");
  }
  o.width = std::stoi(m[1]);
  o.height = std::stoi(m[2]);
  if (o.width < 1 || o.height < 1 || o.width > 8192 || o.height > 8192) {
    return fail("--size: each side must be 1 to 8192 pixels");
  }
  for (const std::string& c : clicks) {
    if (!std::regex_match(c, m, std::regex(R"((\d{1,5}),(\d{1,5})@(\d{1,7}))"))) {
      return fail("--click wants X,Y@T, e.g. 120,80@500, not '" + c + "'");
    }
    o.clicks.push_back({std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3])});
  }
  for (const std::string& s : sets) {
    auto eq = s.find('=');
    if (eq == std::string::npos || eq == 0) return fail("--set wants NAME=VALUE, not '" + s + "'");
    o.variables.emplace_back(Widen(s.substr(0, eq)), Widen(s.substr(eq + 1)));
  }
  for (const std::string& c : calls) o.calls.push_back(Widen(c));
  o.movie = Widen(movie);
  o.outDir = Widen(out);
  o.writeFrames = !noFrames;
  o.sheet = Widen(sheet);
  o.scale = Widen(scale);
  o.align = Widen(align);
  o.servicePath = Widen(service);
  o.frames = frames;
  o.seconds = seconds;
  if (!o.frames && !o.seconds) o.seconds = 2.0;
  result.options = std::move(o);
  return result;
}

}  // namespace flashplay
