// Every command a scripted session sends reaches the control, in order, however the session
// ends right after it, and so do the ones movie mode's options make: the stand-in control
// writes its calls to FLASHCTL_CALL_LOG as it ends.
#include <gtest/gtest.h>

#include <windows.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "flashplay_runner.h"
#include "options/options.h"

namespace {

using flashplay_test::Flashplay;
using flashplay_test::ReadAll;
using flashplay_test::RunResult;
using flashplay_test::TempFolder;
using nlohmann::json;

// Every text on the stage shows the variable, so each command also repaints and the service
// writes frames to a client that may be gone already.
constexpr char kMovie[] =
    "flashmovie 1\nstage 160 60\nfps 30\nbackground #000000\nframes 2\nautoplay yes\n"
    "loop yes\ntext shown 0 0 160 60 #FFFFFF 255 14 \"$v\"\n";

// The values of the SetVariable("v", ...) calls in a call log, in order.
std::vector<std::string> SetValues(const std::string& log) {
  std::vector<std::string> values;
  std::istringstream in(log);
  std::string line;
  const std::string prefix = "SetVariable(\"v\",\"";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) != 0 || line.size() < prefix.size() + 2) continue;
    values.push_back(line.substr(prefix.size(), line.size() - prefix.size() - 2));
  }
  return values;
}

TEST(ScriptedCommands, EveryCommandReachesTheControlHoweverTheSessionEnds) {
  constexpr int kCommands = 200;
  constexpr int kRuns = 3;
  const struct {
    const char* name;
    const char* ending;  // the script's last line, empty for none
  } endings[] = {
      {"quit", "{\"cmd\":\"quit\"}\n"},
      {"end of input", ""},
      {"close_view", "{\"cmd\":\"close_view\"}\n"},
  };
  TempFolder work(L"commands");
  const std::wstring moviePath = work + L"\\shown.movie";
  std::ofstream(moviePath.c_str(), std::ios::binary) << kMovie;
  const std::wstring log = work + L"\\calls.txt";
  ASSERT_TRUE(SetEnvironmentVariableW(L"FLASHCTL_CALL_LOG", log.c_str()));

  for (const auto& e : endings) {
    for (int run = 0; run < kRuns; ++run) {
      SCOPED_TRACE(std::string(e.name) + ", run " + std::to_string(run));
      DeleteFileW(log.c_str());
      std::string script =
          "{\"cmd\":\"open_view\"}\n"
          "{\"cmd\":\"create\",\"width\":160,\"height\":60,\"transparent\":true}\n"
          "{\"cmd\":\"movie\",\"url\":" +
          json(flashplay::Narrow(moviePath)).dump() + "}\n";
      for (int i = 0; i < kCommands; ++i) {
        script +=
            "{\"cmd\":\"set_variable\",\"name\":\"v\",\"value\":\"" + std::to_string(i) + "\"}\n";
      }
      script += e.ending;
      const RunResult result = Flashplay({L"--script", L"-"}, work, &script);
      EXPECT_EQ(result.exitCode, 0u) << result.out << result.err;

      const std::string calls = ReadAll(log);
      ASSERT_NE(calls.find("control ended"), std::string::npos)
          << "the control never ended, or wrote no log";
      const std::vector<std::string> values = SetValues(calls);
      ASSERT_EQ(values.size(), std::size_t{kCommands});
      for (int i = 0; i < kCommands; ++i) ASSERT_EQ(values[i], std::to_string(i)) << "call " << i;
    }
  }
  SetEnvironmentVariableW(L"FLASHCTL_CALL_LOG", nullptr);
}

// The control's log of calls is bounded in characters, not only in lines: long values once
// took the service past a gigabyte, and it failed as the control ended. The latest calls stay.
TEST(ScriptedCommands, TheControlsCallLogIsBoundedInCharacters) {
  constexpr std::size_t kBound = std::size_t{1} << 20;  // the log's, in characters
  const struct {
    const char* name;
    int calls;
    std::size_t valueLength;
    bool firstKept;  // the first SetVariable is still in the log
    bool cut;        // its lines are cut to their start, and say so
  } cases[] = {
      {"many long values", 60, 100000, false, true},
      {"one value past a line's bound", 1, 300000, true, true},
      {"short values", 50, 1000, true, false},
  };
  TempFolder work(L"call-log-bound");
  const std::wstring log = work + L"\\calls.txt";
  ASSERT_TRUE(SetEnvironmentVariableW(L"FLASHCTL_CALL_LOG", log.c_str()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeleteFileW(log.c_str());
    std::string script = "{\"cmd\":\"create\",\"width\":32,\"height\":32}\n";
    for (int i = 0; i < c.calls; ++i) {
      script += "{\"cmd\":\"set_variable\",\"name\":\"v" + std::to_string(i) +
                "\",\"value\":\"" + std::string(c.valueLength, 'x') + "\"}\n";
    }
    script += "{\"cmd\":\"close_view\"}\n";
    const RunResult result = Flashplay({L"--script", L"-"}, work, &script);
    EXPECT_EQ(result.exitCode, 0u) << result.err;
    const std::string calls = ReadAll(log);
    ASSERT_NE(calls.find("control ended"), std::string::npos) << result.err;
    // ASCII: a character is a byte. Each line's end and cut mark come on top of the bound.
    EXPECT_LE(calls.size(), kBound + 64 * 1024) << "the log is not bounded";
    const std::string last = "SetVariable(\"v" + std::to_string(c.calls - 1) + "\",\"";
    EXPECT_NE(calls.find(last), std::string::npos) << "the latest call was dropped";
    EXPECT_EQ(calls.find("SetVariable(\"v0\",\"") != std::string::npos, c.firstKept);
    EXPECT_EQ(calls.find("x... (cut: ") != std::string::npos, c.cut);
  }
  SetEnvironmentVariableW(L"FLASHCTL_CALL_LOG", nullptr);
}

// Movie mode sends what its options ask for, in its order: the surface's mode and size, the
// scale and alignment before the movie, the variables and calls after it, and each click as
// a move, a press (the left button down) and a release at the point.
TEST(MovieModeCommands, EveryOptionReachesTheControlInOrder) {
  TempFolder work(L"movie-commands");
  const std::wstring moviePath = work + L"\\moving.movie";
  std::ofstream(moviePath.c_str(), std::ios::binary)
      << "flashmovie 1\nstage 160 60\nfps 30\nbackground #000000\nframes 30\nautoplay yes\n"
         "loop yes\nrect box 0 0 10 10 #FF0000 255\nmove box 29 150 0\n";
  const std::wstring log = work + L"\\calls.txt";
  ASSERT_TRUE(SetEnvironmentVariableW(L"FLASHCTL_CALL_LOG", log.c_str()));
  const RunResult result = Flashplay({moviePath,      L"--size",
                                      L"200x100",     L"--transparent",
                                      L"--scale",     L"exactfit",
                                      L"--align",     L"TL",
                                      L"--set",       L"v=hello",
                                      L"--set",       L"w=",
                                      L"--call",      L"<invoke name='f'/>",
                                      L"--click",     L"10,20@0",
                                      L"--frames",    L"3",
                                      L"--no-frames", L"--quiet"},
                                     work);
  SetEnvironmentVariableW(L"FLASHCTL_CALL_LOG", nullptr);
  EXPECT_EQ(result.exitCode, 0u) << result.err;
  const std::string calls = ReadAll(log);
  ASSERT_NE(calls.find("control ended"), std::string::npos) << result.err;
  const std::string expected[] = {
      "put_WMode(\"transparent\")",
      "SetObjectRects(0,0,200,100,",
      "put_Scale(\"exactfit\")",
      "put_SAlign(\"TL\")",
      "put_Movie(" + json(flashplay::Narrow(moviePath)).dump() + ")",
      "SetVariable(\"v\",\"hello\")",
      "SetVariable(\"w\",\"\")",
      "CallFunction(\"<invoke name='f'/>\")",
      // The click at 10,20: lParam is y << 16 | x.
      "OnWindowMessage(512,0,1310730)",
      "OnWindowMessage(513,1,1310730)",
      "OnWindowMessage(514,0,1310730)",
  };
  std::size_t at = 0;
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const std::size_t found = calls.find("\n" + expected[i], at);
    ASSERT_NE(found, std::string::npos)
        << "call " << i << " (" << expected[i] << ") missing or out of order in:\n"
        << calls;
    at = found + 1;
  }
}

}  // namespace
