// flashplay MOVIE [options] | flashplay --script FILE | flashplay --version: see --help.
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>
#include <iostream>
#include <optional>
#include <new>
#include <string>
#include <vector>

#include "base/console.h"
#include "base/files.h"
#include "capture/movie.h"
#include "common/win.h"
#include "diagnostics.h"
#include "options/options.h"
#include "session/script.h"
#include "version/version.h"

namespace {

// The script or the movie, with the service's and the channel's own words after it under -v.
// Everything they print goes through the console's own thread.
int RunSession(const flashplay::Options& options) {
  std::optional<flashplay::ServiceDiagnostics> diagnostics;
  if (options.verbose) diagnostics.emplace();
  std::cout.flush();
  std::cerr.flush();
  flashplay::Console console;
  std::ostream& out = console.out();
  std::ostream& err = console.err();
  const int code = [&] {
    if (options.script.empty()) return flashplay::RunMovie(options, out, err, &console);
    // A file's reads end quickly, so its reader is waited for; a pipe's or a console's may
    // block for as long as the writer likes.
    auto joinable = [](HANDLE input) { return GetFileType(input) == FILE_TYPE_DISK; };
    if (options.script == L"-") {
      HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
      return flashplay::RunScript(options, input, joinable(input), out, err, &console);
    }
    common::UniqueFileHandle file(
        CreateFileW(options.script.c_str(), GENERIC_READ,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
      // The code first: what runs before it is read (the path's conversion) may change it.
      const DWORD code = GetLastError();
      const std::string why = flashplay::IsFolder(options.script)
                                  ? std::string("it is a folder, not a file")
                                  : flashplay::SystemMessage(code);
      err << "flashplay: cannot read the script " << flashplay::Narrow(options.script) << ": "
          << why << "\n";
      return static_cast<int>(flashplay::kExitUsage);
    }
    return flashplay::RunScript(options, file.get(), joinable(file.get()), out, err, &console);
  }();
  if (diagnostics) diagnostics->Report(err);
  console.Flush();
  return code;
}

int Run() {
  // Lines end in \n alone, as they do for every other tool a script reads: in text mode the C
  // runtime would write \r\n. (The raw stream needs binary output anyway.)
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  // The wide command line, so that paths and texts outside the ANSI code page survive.
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::string> args;
  for (int i = 1; argv && i < argc; ++i) args.push_back(flashplay::Narrow(argv[i]));
  LocalFree(argv);

  flashplay::ParseResult parsed = flashplay::ParseOptions(args);
  if (!parsed.options) {
    (parsed.toStderr ? std::cerr : std::cout) << parsed.output;
    return parsed.exitCode;
  }
  const flashplay::Options& options = *parsed.options;
  if (options.version) {
    std::cout << flashplay::VersionReport();
    return flashplay::kExitOk;
  }
  return RunSession(options);
}

}  // namespace

int wmain() {
  // What the sessions do not catch themselves is flashplay's own failure, never a lost service.
  try {
    return Run();
  } catch (const std::bad_alloc&) {
    std::cerr << "flashplay: internal failure: out of memory\n";
  } catch (const std::exception& e) {
    std::cerr << "flashplay: internal failure: " << e.what() << "\n";
  }
  return flashplay::kExitInternal;
}
