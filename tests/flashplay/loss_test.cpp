// flashplay when its service goes: an end the service did not announce reads as unexpected,
// whatever exit code its process reports (a stand-in service shows what Wine cannot: under
// Wine a killed process reports 0, like a clean exit), one it announced reads as ordered; both
// exit with code 3, and a script line after the loss gets the documented error.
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
using flashplay_test::Here;
using flashplay_test::RunResult;
using flashplay_test::Sample;
using flashplay_test::TempFolder;
using nlohmann::json;

std::vector<json> Lines(const std::string& out) {
  std::vector<json> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] == '{') lines.push_back(json::parse(line));
  }
  return lines;
}

const json* FindEvent(const std::vector<json>& lines, const char* kind) {
  for (const json& l : lines)
    if (l["event"] == kind) return &l;
  return nullptr;
}

// Sets an environment variable for the processes started while it lives.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const wchar_t* name, const wchar_t* value) : m_name(name) {
    SetEnvironmentVariableW(name, value);
  }
  ~ScopedEnvironment() { SetEnvironmentVariableW(m_name, nullptr); }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  const wchar_t* m_name;
};

// The stand-in service ends when it is given a movie, as the row says, reporting exit code 0.
struct Ending {
  const char* name;
  const wchar_t* end;
  const char* reason;  // of the service_lost event
  const char* says;    // part of its message and of flashplay's own
};
const Ending kEndings[] = {
    {"gone without a word, as a killed service", L"abruptly", "ended_unexpectedly",
     "the service ended unexpectedly, without closing its connection"},
    {"its connection closed in order", L"in_order", "service_closed",
     "the service closed its connection in order"},
};

TEST(ServiceLoss, AScriptSaysHowTheServiceEndedAndRefusesTheNextLine) {
  TempFolder work(L"loss-script");
  const std::string script = R"({"cmd":"create","width":64,"height":48})"
                             "\n"
                             // A location flashplay leaves to the control: no local file
                             // is looked for, and the movie reaches the service.
                             R"({"cmd":"movie","url":"fake:ends the service"})"
                             "\n"
                             R"({"cmd":"wait","for":"service_lost","timeout":20000})"
                             "\n"
                             R"({"cmd":"play"})"
                             "\n";
  for (const Ending& row : kEndings) {
    SCOPED_TRACE(row.name);
    ScopedEnvironment ending(L"FAKE_SERVICE_END", row.end);
    RunResult run =
        Flashplay({L"--service", Here() + L"\\fake_service.exe", L"--script", L"-"}, work, &script);
    EXPECT_EQ(run.exitCode, static_cast<DWORD>(flashplay::kExitServiceFailed)) << run.out;
    const std::vector<json> lines = Lines(run.out);
    const json* lost = FindEvent(lines, "service_lost");
    ASSERT_TRUE(lost) << run.out;
    EXPECT_EQ((*lost)["reason"], std::string(row.reason)) << lost->dump();
    EXPECT_NE((*lost)["message"].get<std::string>().find(row.says), std::string::npos)
        << lost->dump();
    EXPECT_EQ(lost->value("exit_code", -1), 0) << "the code, as a detail: " << lost->dump();
    EXPECT_EQ(FindEvent(lines, "wait_timeout"), nullptr) << run.out;
    const json* refused = FindEvent(lines, "script_error");
    ASSERT_TRUE(refused) << run.out;
    EXPECT_EQ((*refused)["line"], 4) << refused->dump();
    const std::string message = (*refused)["message"];
    EXPECT_EQ(message.rfind("the service was lost, no command can be carried out: ", 0), 0u)
        << message;
    EXPECT_NE(message.find(row.says), std::string::npos) << message;
    // A lost service outranks the line that failed after it, and the summary says both.
    EXPECT_NE(run.err.find("flashplay: 4 lines, 1 failed (line 4), 0 timed out, "),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("; exit code 3"), std::string::npos) << run.err;
  }
}

// A service that fails as the session closes it (a control that fails as it is destroyed)
// once reported "0 failures; exit code 0": the summary and the exit code now say so.
TEST(ServiceLoss, AServiceThatFailsAsTheScriptEndsIsReported) {
  TempFolder work(L"loss-at-close");
  const std::string script = R"({"cmd":"create","width":64,"height":48})"
                             "\n"
                             R"({"cmd":"close_view"})"
                             "\n";
  const struct {
    const char* name;
    const wchar_t* exitCode;  // the service's, once the pipe is closed
    DWORD expected;           // flashplay's
    const char* says;         // in the summary, or null for no loss
  } cases[] = {
      {"ends with exit code 3", L"3", flashplay::kExitServiceFailed,
       "; the service was lost: the service failed as its connection closed: its process ended "
       "with exit code 3; exit code 3"},
      {"ends with exit code 0", L"0", flashplay::kExitOk, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnvironment ending(L"FAKE_SERVICE_CLOSE_EXIT", c.exitCode);
    RunResult run =
        Flashplay({L"--service", Here() + L"\\fake_service.exe", L"--script", L"-"}, work, &script);
    EXPECT_EQ(run.exitCode, c.expected) << run.err;
    const std::vector<json> lines = Lines(run.out);
    const json* lost = FindEvent(lines, "service_lost");
    if (!c.says) {
      EXPECT_EQ(lost, nullptr) << run.out;
      EXPECT_NE(run.err.find("; exit code 0\n"), std::string::npos) << run.err;
      continue;
    }
    ASSERT_TRUE(lost) << run.out;
    EXPECT_EQ((*lost)["reason"], "ended_failing") << lost->dump();
    EXPECT_EQ(lost->value("exit_code", -1), 3) << lost->dump();
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
  }
}

TEST(ServiceLoss, MovieModeSaysHowTheServiceEnded) {
  TempFolder work(L"loss-movie");
  for (const Ending& row : kEndings) {
    SCOPED_TRACE(row.name);
    ScopedEnvironment ending(L"FAKE_SERVICE_END", row.end);
    RunResult run =
        Flashplay({Sample(L"bounce.movie"), L"--service", Here() + L"\\fake_service.exe", L"--out",
                   work + L"\\frames", L"--events", L"--quiet"},
                  work);
    EXPECT_EQ(run.exitCode, static_cast<DWORD>(flashplay::kExitServiceFailed)) << run.err;
    EXPECT_NE(run.err.find(std::string("flashplay: the service was lost: ") + row.says),
              std::string::npos)
        << run.err;
    const std::vector<json> lines = Lines(run.out);
    const json* lost = FindEvent(lines, "service_lost");
    ASSERT_TRUE(lost) << run.out;
    EXPECT_EQ((*lost)["reason"], std::string(row.reason)) << lost->dump();
    const json* end = FindEvent(lines, "capture_end");
    ASSERT_TRUE(end) << run.out;
    EXPECT_EQ((*end)["ended"], "service_lost") << end->dump();
    EXPECT_EQ((*end)["exit_code"], flashplay::kExitServiceFailed) << end->dump();
  }
}

}  // namespace
