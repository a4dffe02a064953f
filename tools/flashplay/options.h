// flashplay's command line.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "exit_codes.h"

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
  std::wstring outDir = L"frames";
  bool writeFrames = true;
  std::wstring sheet;  // contact sheet file, empty for none
  int sheetColumns = 4;
  int sheetFrames = 12;
  bool events = false;
  std::vector<Click> clicks;
  std::vector<std::pair<std::wstring, std::wstring>> variables;
  std::vector<std::wstring> calls;
  std::wstring scale, align;
  std::wstring servicePath;
  bool quiet = false;
  std::wstring script;  // --script FILE ("-" for standard input): a scripted session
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

std::wstring Widen(const std::string& utf8);
std::string Narrow(const std::wstring& text);

}  // namespace flashplay
