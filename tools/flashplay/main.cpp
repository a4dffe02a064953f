// flashplay MOVIE [options] | flashplay --script FILE | flashplay --version: see --help.
#include <windows.h>
#include <shellapi.h>

#include <fstream>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "options.h"
#include "script.h"
#include "session.h"
#include "version.h"

namespace {

int Run() {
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
  if (!options.script.empty()) {
    if (options.script == L"-") return flashplay::RunScript(options, std::cin, std::cout);
    std::ifstream file(options.script.c_str(), std::ios::binary);
    if (!file) {
      std::cerr << "flashplay: cannot read the script " << flashplay::Narrow(options.script)
                << "\n";
      return flashplay::kExitUsage;
    }
    return flashplay::RunScript(options, file, std::cout);
  }
  return flashplay::RunMovie(options, std::cout, std::cerr);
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
