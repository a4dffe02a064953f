// flashplay.exe's command line as a user meets it, beside the real service: outputs that exist
// are replaced or kept (-y, -n), lines end in \n alone, a mistyped option is named with the one
// meant, a Windows failure says what the system calls it, and -v shows what the service and its
// channel reported, on standard error only.
#include <gtest/gtest.h>

#include <windows.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "base/files.h"
#include "flashplay_runner.h"
#include "options/options.h"

namespace {

using namespace flashplay_test;

bool Exists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::vector<std::wstring> Capture(std::vector<std::wstring> more) {
  std::vector<std::wstring> args = {
      Sample(L"buttons.movie"), L"--size", L"64x48", L"--frames", L"1", L"--quiet"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// Each command-line output that is there before the run: the default and -y replace it, -n
// keeps it byte for byte and ends the run before anything is written.
TEST(FlashplayCommandLine, OutputsThatExistAreReplacedUnlessNoOverwrite) {
  TempFolder work(L"overwrite");
  const struct {
    const char* name;
    std::vector<std::wstring> args;
    const wchar_t* existing;  // the file that is there before, relative to the work folder
    const char* says;         // what -n says about it
  } outputs[] = {
      {"the frame folder",
       {L"--out", L"f"},
       L"\\f\\frame_0001.png",
       "the frame folder f holds frames"},
      {"the contact sheet",
       {L"--sheet", L"s.png", L"--no-frames"},
       L"\\s.png",
       "the contact sheet s.png exists"},
      {"the animated PNG", {L"--video", L"v.png"}, L"\\v.png", "the animated PNG v.png exists"},
      {"the raw file", {L"--raw", L"r.raw"}, L"\\r.raw", "the raw file r.raw exists"},
  };
  const struct {
    const char* name;
    const wchar_t* flag;  // null: none
    bool replaces;
  } modes[] = {{"the default", nullptr, true},
               {"-y", L"-y", true},
               {"--overwrite", L"--overwrite", true},
               {"-n", L"-n", false},
               {"--no-overwrite", L"--no-overwrite", false}};
  const std::string old = "an earlier run's bytes";
  CreateDirectoryW((work + L"\\f").c_str(), nullptr);
  for (const auto& output : outputs) {
    for (const auto& mode : modes) {
      SCOPED_TRACE(std::string(output.name) + ", " + mode.name);
      const std::wstring existing = work + output.existing;
      std::ofstream(existing.c_str(), std::ios::binary) << old;
      auto args = Capture(output.args);
      if (mode.flag) args.push_back(mode.flag);
      RunResult run = Flashplay(args, work);
      if (mode.replaces) {
        EXPECT_EQ(run.exitCode, DWORD(flashplay::kExitOk)) << run.err;
        if (output.args[0] == L"--raw") {
          EXPECT_EQ(ReadAll(existing).size(), 64u * 48 * 4) << "not this run's one frame";
        } else {
          EXPECT_FALSE(ReadPng(existing).rgba.empty()) << "not this run's PNG";
        }
      } else {
        EXPECT_EQ(run.exitCode, DWORD(flashplay::kExitFailure)) << run.err;
        EXPECT_NE(run.err.find(output.says), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("-n/--no-overwrite keeps it"), std::string::npos) << run.err;
        EXPECT_EQ(ReadAll(existing), old) << "-n replaced it";
      }
    }
  }
  // Nothing there yet: -n writes as any run does, and a folder without frames holds none.
  const std::wstring fresh = work + L"\\fresh";
  CreateDirectoryW(fresh.c_str(), nullptr);
  std::ofstream((fresh + L"\\notes.txt").c_str()) << "not a frame";
  RunResult run = Flashplay(Capture({L"--out", L"fresh", L"--video", L"new.png", L"-n"}), work);
  EXPECT_EQ(run.exitCode, DWORD(flashplay::kExitOk)) << run.err;
  EXPECT_TRUE(Exists(fresh + L"\\frame_0001.png"));
  EXPECT_TRUE(Exists(work + L"\\new.png"));
}

// Difference images are an output of --compare too: -n refuses a diffs folder that holds some.
TEST(FlashplayCommandLine, NoOverwriteKeepsDifferenceImages) {
  TempFolder work(L"overwrite-diffs");
  RunResult golden = Flashplay(Capture({L"--out", L"gold"}), work);
  ASSERT_EQ(golden.exitCode, DWORD(flashplay::kExitOk)) << golden.err;
  CreateDirectoryW((work + L"\\d").c_str(), nullptr);
  std::ofstream((work + L"\\d\\diff_0001.png").c_str(), std::ios::binary) << "old";
  RunResult kept = Flashplay(Capture({L"--compare", L"gold", L"--diffs", L"d", L"-n"}), work);
  EXPECT_EQ(kept.exitCode, DWORD(flashplay::kExitFailure)) << kept.err;
  EXPECT_NE(kept.err.find("the diffs folder d holds difference images"), std::string::npos)
      << kept.err;
  RunResult compared = Flashplay(Capture({L"--compare", L"gold", L"--diffs", L"d"}), work);
  EXPECT_EQ(compared.exitCode, DWORD(flashplay::kExitOk)) << compared.err;
}

// What scripts read: every line of standard output and standard error ends in \n, never \r\n,
// in each mode and for each kind of text (events, help, versions, errors, the summary).
TEST(FlashplayCommandLine, LinesEndInANewlineAlone) {
  TempFolder work(L"newlines");
  const std::string script =
      "{\"cmd\":\"open_view\",\"view\":1}\n{\"cmd\":\"bogus\"}\n{\"cmd\":\"quit\"}\n";
  const struct {
    const char* name;
    std::vector<std::wstring> args;
    const std::string* input;
    bool outLines, errLines;  // which streams must hold lines
  } cases[] = {
      {"events and the summary",
       {Sample(L"buttons.movie"), L"--size", L"64x48", L"--frames", L"2", L"--no-frames",
        L"--events"},
       nullptr,
       true,
       true},
      {"a script", {L"--script", L"-"}, &script, true, false},
      {"the help", {L"--help"}, nullptr, true, false},
      {"the versions", {L"--version"}, nullptr, true, false},
      {"a usage error", {L"m", L"--fly"}, nullptr, false, true},
      {"verbose",
       {Sample(L"buttons.movie"), L"--size", L"64x48", L"--frames", L"1", L"--no-frames", L"-v"},
       nullptr,
       false,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult run = Flashplay(c.args, work, c.input);
    EXPECT_EQ(run.out.find('\r'), std::string::npos) << run.out;
    EXPECT_EQ(run.err.find('\r'), std::string::npos) << run.err;
    if (c.outLines) {
      ASSERT_FALSE(run.out.empty());
      EXPECT_EQ(run.out.back(), '\n');
    }
    if (c.errLines) {
      ASSERT_FALSE(run.err.empty());
      EXPECT_EQ(run.err.back(), '\n');
    }
  }
}

TEST(FlashplayCommandLine, UsageErrorsSayWhatWasMeant) {
  TempFolder work(L"usage");
  const struct {
    const char* name;
    std::vector<std::wstring> args;
    const char* says;
  } cases[] = {
      {"a mistyped flag",
       {L"m", L"--tranparent"},
       "unknown option --tranparent (did you mean --transparent?)"},
      {"a video that is no PNG", {L"m", L"--video", L"v.mp4"}, "ending in .png or .apng"},
      {"-y and -n", {L"m", L"-y", L"-n"}, "-y/--overwrite excludes -n/--no-overwrite"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult run = Flashplay(c.args, work);
    EXPECT_EQ(run.exitCode, DWORD(flashplay::kExitUsage)) << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    EXPECT_TRUE(run.out.empty()) << run.out;
  }
}

// A service that is no program fails with the system's words for its error, on one line and
// without the message's own full stop, in the message and in the event alike.
TEST(FlashplayCommandLine, AWindowsFailureSaysWhatTheSystemCallsIt) {
  TempFolder work(L"win32-words");
  std::ofstream((work + L"\\notaprogram.exe").c_str(), std::ios::binary) << "plain text";
  RunResult run = Flashplay({Sample(L"buttons.movie"), L"--no-frames", L"--events", L"--service",
                             work + L"\\notaprogram.exe"},
                            work);
  EXPECT_EQ(run.exitCode, DWORD(flashplay::kExitServiceFailed)) << run.err;
  // The words come between the step that failed and the code: "...: <words> (error 193)".
  const std::regex withWords(
      R"(flashplay: the service did not start: [^\n]*notaprogram\.exe: [^\n.]*[^\n. ] \(error 193\)\n)");
  EXPECT_TRUE(std::regex_search(run.err, withWords)) << run.err;
  const auto lines = JsonLines(run.out);
  const int failed = FindLine(lines, {{"event", "service_failed"}});
  ASSERT_GE(failed, 0) << run.out;
  const std::string message = lines[failed]["message"];
  EXPECT_NE(run.err.find(message), std::string::npos) << message;
}

// A script that cannot be read says why in the system's words (or ours, for a folder), never
// with the words of no error at all.
TEST(FlashplayCommandLine, AScriptThatCannotBeReadSaysWhy) {
  TempFolder work(L"script-unreadable");
  CreateDirectoryW((work + L"\\scripts").c_str(), nullptr);
  const std::string noError = flashplay::SystemMessage(ERROR_SUCCESS);
  const struct {
    const char* name;
    std::wstring script;
    std::string says;
  } cases[] = {
      {"a missing file", work + L"\\missing.jsonl",
       "missing.jsonl: " + flashplay::SystemMessage(ERROR_FILE_NOT_FOUND) + "\n"},
      {"a folder", work + L"\\scripts", "scripts: it is a folder, not a file\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult run = Flashplay({L"--script", c.script}, work);
    EXPECT_EQ(run.exitCode, DWORD(flashplay::kExitUsage)) << run.err;
    EXPECT_NE(run.err.find("flashplay: cannot read the script "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find(noError), std::string::npos) << run.err;
  }
}

// -v: the channel's figures and log lines on standard error; standard output holds the events
// and nothing else, and without -v none of it shows.
TEST(FlashplayCommandLine, VerboseShowsTheServiceAndChannelOnStandardError) {
  TempFolder work(L"verbose");
  const std::vector<std::wstring> capture = {
      Sample(L"buttons.movie"), L"--size",  L"64x48", L"--frames", L"2",
      L"--no-frames",           L"--events"};
  auto verbose = capture;
  verbose.push_back(L"-v");
  RunResult run = Flashplay(verbose, work);
  ASSERT_EQ(run.exitCode, DWORD(flashplay::kExitOk)) << run.err;
  std::smatch figures;
  ASSERT_TRUE(std::regex_search(
      run.err, figures,
      std::regex(
          R"(flashplay: channel figures: frames_received=(\d+) [^\n]*out_queue_peak_bytes=(\d+))")))
      << run.err;
  // At least the view's open, create and movie reached the service, and frames went back.
  EXPECT_GE(std::stoi(figures[1]), 3) << run.err;
  EXPECT_GT(std::stoll(figures[2]), 0) << run.err;
  EXPECT_NE(run.err.find("flashplay: channel log: "), std::string::npos) << run.err;
  const auto lines = JsonLines(run.out);  // every line is an event
  EXPECT_GE(FindLine(lines, {{"event", "capture_end"}}), 0);
  EXPECT_EQ(run.out.find("channel"), std::string::npos) << run.out;

  RunResult quiet = Flashplay(capture, work);
  ASSERT_EQ(quiet.exitCode, DWORD(flashplay::kExitOk)) << quiet.err;
  EXPECT_EQ(quiet.err.find("channel"), std::string::npos) << quiet.err;
}

}  // namespace
