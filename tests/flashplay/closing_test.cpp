// flashplay --script closing views: every event the service sent for a view before it
// confirmed the close is written, in order, then view_closed, once the control is gone; and a
// wait can wait for that view_closed.
#include <gtest/gtest.h>

#include <windows.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "flashplay_runner.h"
#include "live_runner.h"
#include "options/options.h"

namespace {

using flashplay_test::Flashplay;
using flashplay_test::LiveScript;
using flashplay_test::RunResult;
using flashplay_test::TempFolder;
using nlohmann::json;

std::vector<json> Lines(const std::string& out) { return flashplay_test::JsonLines(out); }

// Each jump to the label fires an FSCommand; each new value of v repaints the text.
void WriteFiringMovie(const std::wstring& path) {
  std::ofstream(path.c_str(), std::ios::binary)
      << "flashmovie 1\nstage 200 100\nfps 20\nbackground #000000\nframes 2\nautoplay no\n"
         "loop no\ntext value 10 10 180 30 #FFFFFF 255 12 \"$v\"\nlabel fire 1\n"
         "at 1 fscommand \"fired\" \"\"\n";
}

constexpr int kCommands = 20;

// The control, its movie, then a command no host knows, whose answer tells that the paints
// before are in; then the commands that fire events, sent at once.
std::string BusyView(const std::wstring& movie) {
  std::string script = R"({"cmd":"create","width":200,"height":100})"
                       "\n"
                       R"({"cmd":"movie","url":)" +
                       json(flashplay::Narrow(movie)).dump() +
                       "}\n"
                       R"({"cmd":"raw","id":65559})"
                       "\n"
                       R"({"cmd":"wait","for":"not_handled","timeout":10000})"
                       "\n";
  for (int i = 0; i < kCommands; ++i) {
    script += R"({"cmd":"goto_label","target":"/","label":"fire"})"
              "\n"
              R"({"cmd":"set_variable","name":"v","value":"n)" +
              std::to_string(i) + "\"}\n";
  }
  return script;
}

TEST(ClosingAView, EveryEventTheServiceSentBeforeTheCloseIsWrittenThenViewClosed) {
  const struct {
    const char* name;
    const char* lines;  // after the busy view's commands
    bool reopened;      // view 1 is opened again after the close
  } rows[] = {
      {"named, and waited for by name",
       R"({"cmd":"close_view","view":1})"
       "\n"
       R"({"cmd":"wait","for":"view_closed","view":1,"timeout":10000})",
       false},
      {"the view opened last, waited for in any view",
       R"({"cmd":"close_view"})"
       "\n"
       R"({"cmd":"wait","for":"view_closed","timeout":10000})",
       false},
      {"closed as the session ends",
       R"({"cmd":"close_view"})"
       "\n"
       R"({"cmd":"quit"})",
       false},
      {"its number opened again at once",
       R"({"cmd":"close_view"})"
       "\n"
       R"({"cmd":"open_view","view":1})",
       true},
  };
  TempFolder work(L"closing");
  const std::wstring movie = work + L"\\firing.movie";
  WriteFiringMovie(movie);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string script = BusyView(movie) + row.lines + "\n";
    RunResult run = Flashplay({L"--script", L"-"}, work, &script);
    EXPECT_EQ(run.exitCode, 0u) << run.out << run.err;
    const std::vector<json> lines = Lines(run.out);
    int barrier = -1, closed = -1, reopened = -1;
    for (int i = 0; i < static_cast<int>(lines.size()); ++i) {
      const json& l = lines[i];
      EXPECT_NE(l["event"], std::string("script_error")) << l.dump();
      EXPECT_NE(l["event"], std::string("wait_timeout")) << l.dump();
      if (l.value("view", 0) != 1) continue;
      if (l["event"] == "not_handled" && barrier < 0) barrier = i;
      if (l["event"] == "view_closed" && closed < 0) closed = i;
      if (l["event"] == "view_opened" && closed >= 0) reopened = i;
    }
    ASSERT_GE(barrier, 0) << run.out;
    ASSERT_GT(closed, barrier) << "no view_closed\n" << run.out;
    int fired = 0, frames = 0;
    for (int i = barrier; i < closed; ++i) {
      fired += lines[i]["event"] == "fscommand" && lines[i]["command"] == "fired";
      frames += lines[i]["event"] == "frame";
    }
    EXPECT_EQ(fired, kCommands) << "FSCommands of the view before its view_closed\n" << run.out;
    EXPECT_EQ(frames, kCommands) << "repaints of the view before its view_closed\n" << run.out;
    // After view_closed nothing more of the old view; the new one begins with its view_opened.
    const int lastOfOld = row.reopened ? reopened : static_cast<int>(lines.size());
    if (row.reopened) EXPECT_EQ(reopened, closed + 1) << run.out;
    for (int i = closed + 1; i < lastOfOld; ++i)
      EXPECT_NE(lines[i].value("view", 0), 1) << "after view_closed: " << lines[i].dump();
  }
}

TEST(ClosingAView, ViewClosedIsWrittenOnceTheControlIsGone) {
  TempFolder work(L"closing-control");
  const std::wstring movie = work + L"\\firing.movie";
  WriteFiringMovie(movie);
  const std::wstring calls = work + L"\\calls.txt";
  // Inherited by flashplay and its service: the control appends its calls there as it ends.
  ASSERT_TRUE(SetEnvironmentVariableW(L"FLASHCTL_CALL_LOG", calls.c_str()));
  LiveScript live(work);
  SetEnvironmentVariableW(L"FLASHCTL_CALL_LOG", nullptr);
  ASSERT_TRUE(live.started());
  // Large surfaces, each made and painted whole, keep the service busy after the lines are
  // sent: a view_closed written before the service got to the close would show here.
  std::string script = BusyView(movie);
  for (int side : {3000, 3100, 3000, 3100})
    script += R"({"cmd":"resize","width":)" + std::to_string(side) + R"(,"height":)" +
              std::to_string(side) + "}\n";
  std::istringstream lines(script + R"({"cmd":"close_view","view":1})");
  for (std::string line; std::getline(lines, line);) ASSERT_TRUE(live.Send(line));
  std::optional<json> event;
  while ((event = live.Next()) && (*event)["event"] != "view_closed") {
  }
  ASSERT_TRUE(event) << "no view_closed";
  const std::string log = flashplay_test::ReadAll(calls);
  EXPECT_NE(log.find("control ended"), std::string::npos)
      << "view_closed came before the control was destroyed";
  ASSERT_TRUE(live.Send(R"({"cmd":"quit"})"));
  EXPECT_EQ(live.Finish(), 0u);
}

}  // namespace
