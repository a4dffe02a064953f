// flashplay --script: a session that drives every command of the host against the stand-in
// control, and the lines it writes back.
#include <gtest/gtest.h>

#include <windows.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "flashplay_runner.h"
#include "options/options.h"

namespace {

using flashplay_test::Flashplay;
using flashplay_test::RunResult;
using flashplay_test::Sample;
using flashplay_test::TempFolder;
using nlohmann::json;

// Runs the flashplay program on whole scripts and judges it by its exit code, the JSON lines it
// prints and the files it leaves. JsonPath returns a path already quoted and escaped, so the
// scripts paste it in without quotes of their own. Lines parses the output and Find searches it
// for a line with given fields, returning its index or -1. Order is checked by starting each
// search just after the last match. Script errors are matched by the number of the script line,
// counted from 1.
std::string JsonPath(const std::wstring& path) { return json(flashplay::Narrow(path)).dump(); }

std::vector<json> Lines(const std::string& out) { return flashplay_test::JsonLines(out); }

int Find(const std::vector<json>& lines, const json& fields, int from = 0) {
  return flashplay_test::FindLine(lines, fields, from);
}

// lparam of a mouse message at x, y.
long long At(int x, int y) { return (static_cast<long long>(y) << 16) | x; }

TEST(Script, EveryCommandRunsAgainstTheControlAndIsReportedInOrder) {
  // The folder is this run's working directory and also takes snap.png, so the file found at the
  // end comes from this run.
  TempFolder work(L"script");
  std::string buttons = JsonPath(Sample(L"buttons.movie"));
  std::string overlay = JsonPath(Sample(L"overlay.movie"));
  std::string snapshot = JsonPath(work + L"\\snap.png");
  std::string script =
      "{\"cmd\":\"open_view\"}\n"
      "{\"cmd\":\"create\",\"width\":320,\"height\":200,\"transparent\":false}\n"
      "{\"cmd\":\"wait\",\"for\":\"surface\",\"timeout\":5000}\n"
      "{\"cmd\":\"scale\",\"scale\":\"noscale\"}\n"
      "{\"cmd\":\"align\",\"align\":\"TL\"}\n"
      "{\"cmd\":\"movie\",\"url\":" +
      buttons +
      "}\n"
      "{\"cmd\":\"wait\",\"for\":\"fscommand\",\"timeout\":5000}\n"
      "{\"cmd\":\"wait\",\"for\":\"frame\",\"timeout\":5000}\n"
      "{\"cmd\":\"stop\"}\n"
      "{\"cmd\":\"goto_label\",\"target\":\"/\",\"label\":\"start\"}\n"
      "{\"cmd\":\"play_target\",\"target\":\"/\"}\n"
      "{\"cmd\":\"play\"}\n"
      "{\"cmd\":\"set_variable\",\"name\":\"status\",\"value\":\"h\\u00e9llo \\u4e16\\u754c\"}\n"
      "{\"cmd\":\"call_function\",\"request\":\"<invoke name=\\\"getStatus\\\"/>\"}\n"
      "{\"cmd\":\"script_access\",\"access\":\"always\"}\n"
      "{\"cmd\":\"networking\",\"networking\":\"none\"}\n"
      "{\"cmd\":\"window_message\",\"msg\":\"WM_MOUSEMOVE\",\"lparam\":" +
      std::to_string(At(80, 80)) +
      "}\n"
      "{\"cmd\":\"window_message\",\"msg\":\"WM_LBUTTONDOWN\",\"wparam\":1,\"lparam\":" +
      std::to_string(At(80, 80)) +
      "}\n"
      "{\"cmd\":\"window_message\",\"msg\":514,\"lparam\":" +
      std::to_string(At(80, 80)) +
      "}\n"
      "{\"cmd\":\"wait\",\"for\":\"flashcall\",\"timeout\":3000}\n"
      "{\"cmd\":\"load_movie\",\"layer\":1,\"url\":" +
      overlay +
      "}\n"
      "{\"cmd\":\"transparent\",\"on\":true}\n"
      "{\"cmd\":\"render\",\"on\":false}\n"
      "{\"cmd\":\"render\",\"on\":true}\n"
      "{\"cmd\":\"wait\",\"for\":\"frame_ready\",\"timeout\":3000}\n"
      "{\"cmd\":\"resize\",\"width\":160,\"height\":100}\n"
      "{\"cmd\":\"wait\",\"for\":\"surface\",\"timeout\":3000}\n"
      "{\"cmd\":\"wait\",\"for\":\"frame\",\"timeout\":3000}\n"
      "{\"cmd\":\"snapshot\",\"file\":" +
      snapshot +
      "}\n"
      "{\"cmd\":\"raw\",\"id\":65559,\"values\":[{\"int\":2},{\"str\":\"x\"},{\"null_str\":true}]}"
      "\n"
      "{\"cmd\":\"wait\",\"for\":\"not_handled\",\"timeout\":3000}\n"
      "{\"cmd\":\"open_view\"}\n"
      "{\"cmd\":\"create\",\"view\":2,\"width\":64,\"height\":48}\n"
      "{\"cmd\":\"wait\",\"for\":\"surface\",\"view\":2,\"timeout\":3000}\n"
      "{\"cmd\":\"movie\",\"view\":2,\"url\":null}\n"
      "{\"cmd\":\"close_view\",\"view\":2}\n"
      "{\"cmd\":\"fly\"}\n"
      "not json\n"
      "{\"cmd\":\"create\",\"width\":\"wide\",\"height\":1}\n"
      "{\"cmd\":\"quit\"}\n"
      "{\"cmd\":\"play\"}\n";
  RunResult run = Flashplay({L"--script", L"-"}, work, &script);
  // The three bad lines do not end the session. They are reported one after another, and the exit
  // code shows the failure once the script is over.
  EXPECT_EQ(run.exitCode, static_cast<DWORD>(flashplay::kExitFailure))
      << "the bad lines make the exit code non-zero\n"
      << run.err;
  std::vector<json> lines = Lines(run.out);
  ASSERT_FALSE(lines.empty()) << run.err;
  // Holds for every line, errors included, and comes first so that the searches below work on
  // lines known to have an event.
  for (const json& l : lines) ASSERT_TRUE(l.contains("t") && l.contains("event")) << l.dump();

  // The fields are the part of a line that has to match; a line may hold more, as the frame lines
  // do with their bitmap. The name serves the failure text alone.
  struct Step {
    const char* name;
    json fields;
  } steps[] = {
      {"opened", {{"event", "view_opened"}, {"view", 1}}},
      {"surface", {{"event", "surface"}, {"view", 1}, {"width", 320}, {"height", 200}}},
      {"frame-start script", {{"event", "fscommand"}, {"command", "ready"}, {"args", "buttons"}}},
      {"painted", {{"event", "frame"}, {"view", 1}}},
      {"hand over the button", {{"event", "cursor"}, {"cursor", 32649}}},
      {"click",
       {{"event", "flashcall"},
        {"request", "<invoke name=\"ok\" returntype=\"xml\"><arguments></arguments></invoke>"}}},
      {"ready after rendering on", {{"event", "frame_ready"}, {"width", 320}, {"height", 200}}},
      {"resized", {{"event", "surface"}, {"width", 160}, {"height", 100}}},
      {"snapshot", {{"event", "snapshot"}, {"width", 160}, {"height", 100}}},
      {"unknown id", {{"event", "not_handled"}, {"id", 65559}, {"view", 1}}},
      {"second view", {{"event", "view_opened"}, {"view", 2}}},
      {"its surface", {{"event", "surface"}, {"view", 2}, {"width", 64}, {"height", 48}}},
      {"closed", {{"event", "view_closed"}, {"view", 2}}},
      {"unknown command", {{"event", "script_error"}, {"line", 37}}},
      {"not JSON", {{"event", "script_error"}, {"line", 38}}},
      {"bad field", {{"event", "script_error"}, {"line", 39}}},
  };
  // The index at which the next search starts. Other events may stand between two steps, but a
  // step's line has to come after the line of the step before.
  int at = 0;
  for (const Step& s : steps) {
    int found = Find(lines, s.fields, at);
    // Stops at the first missing step. Going on with found at -1 would set the start back to 0,
    // and later steps could then match lines from before.
    ASSERT_GE(found, 0) << s.name << ": no " << s.fields.dump() << " after line " << at << "\n"
                        << run.out;
    // One past the match, so a line cannot serve two steps: the surface of 160 by 100 must be a
    // later line than the one of 320 by 200.
    at = found + 1;
  }
  EXPECT_EQ(Find(lines, {{"event", "script_error"}, {"line", 41}}), -1) << "nothing after quit";
  // The waits pace the script, and one that ran out would let the commands after it run too early.
  EXPECT_EQ(Find(lines, {{"event", "wait_timeout"}}), -1) << run.out;
  EXPECT_NE(GetFileAttributesW((work + L"\\snap.png").c_str()), INVALID_FILE_ATTRIBUTES);
  // Searched from the start, so this is the first frame written. It belongs to view 1 before the
  // resize to 160 by 100, hence the 320 by 200 expected below.
  int painted = Find(lines, {{"event", "frame"}});
  ASSERT_GE(painted, 0);
  // The default of 0 makes a frame without a bitmap field fail here in the same way as one whose
  // id is 0.
  EXPECT_GT(lines[painted].value("bitmap", 0), 0) << "the host's bitmap id travels with the frame";
  EXPECT_EQ(lines[painted]["width"], 320) << lines[painted].dump();
  EXPECT_EQ(lines[painted]["height"], 200) << lines[painted].dump();
}

TEST(Script, AnUnmetWaitAndAMissingScriptAreReported) {
  TempFolder work(L"script-wait");
  // The first line names an event that cannot come, as no movie is loaded, and gives up after 200
  // ms. The second waits for something the session does not know. Both must be reported, so a wait
  // that runs out does not end the script.
  std::string script =
      "{\"cmd\":\"wait\",\"for\":\"flashcall\",\"timeout\":200}\n"
      "{\"cmd\":\"wait\",\"for\":\"weather\"}\n";
  RunResult run = Flashplay({L"--script", L"-"}, work, &script);
  EXPECT_EQ(run.exitCode, static_cast<DWORD>(flashplay::kExitFailure));
  std::vector<json> lines = Lines(run.out);
  EXPECT_GE(Find(lines, {{"event", "wait_timeout"}, {"for", "flashcall"}}), 0) << run.out;
  EXPECT_GE(Find(lines, {{"event", "script_error"}, {"line", 2}}), 0) << run.out;

  // A script that cannot be read is a usage error, with its own exit code and a text on standard
  // error, unlike a bad line inside a script, which becomes a script_error among the events.
  RunResult missing = Flashplay({L"--script", work + L"\\none.jsonl"}, work);
  EXPECT_EQ(missing.exitCode, static_cast<DWORD>(flashplay::kExitUsage));
  EXPECT_NE(missing.err.find("cannot read"), std::string::npos) << missing.err;
}

}  // namespace

namespace {

TEST(Script, TextsTravelExactlyBothWays) {
  TempFolder work(L"script-texts");
  // A movie whose first frame raises an FSCommand with non-ASCII text and an empty argument.
  {
    // Binary mode keeps the line ends and the UTF-8 bytes as written. The block around it closes
    // the stream, and so flushes the file, before flashplay opens it.
    std::ofstream movie((work + L"\\texts.movie").c_str(), std::ios::binary);
    movie << "flashmovie 1\nstage 40 30\nfps 20\nbackground #000000\nframes 2\nautoplay yes\n"
             "loop no\nrect r 0 0 10 10 #FF0000 255\n"
             "at 0 fscommand \"h\xC3\xA9llo \xE4\xB8\x96\xE7\x95\x8C\" \"\"\n";
  }
  std::string movie = JsonPath(work + L"\\texts.movie");
  std::string script =
      "{\"cmd\":\"create\",\"width\":40,\"height\":30}\n"
      "{\"cmd\":\"movie\",\"url\":" +
      movie +
      "}\n"
      "{\"cmd\":\"wait\",\"for\":\"fscommand\",\"timeout\":5000}\n";
  RunResult run = Flashplay({L"--script", L"-"}, work, &script);
  EXPECT_EQ(run.exitCode, 0u) << run.out << run.err;
  std::vector<json> lines = Lines(run.out);
  // The search compares the whole decoded text, so a character lost or converted on the way from
  // the movie to the output leaves no match and gives -1.
  int texts =
      Find(lines, {{"event", "fscommand"}, {"command", "h\xC3\xA9llo \xE4\xB8\x96\xE7\x95\x8C"}});
  ASSERT_GE(texts, 0) << run.out;
  // Tells an empty text from a null one. Were the field missing, the lookup on this non-const line
  // would create it as null, and that fails here too.
  EXPECT_TRUE(lines[texts]["args"].is_string());
  EXPECT_EQ(lines[texts]["args"], "") << "an empty string stays empty, not null";
}

}  // namespace

namespace {

// Lines the session refuses as script errors, and a view numbered 0 whose every event says so.
TEST(Script, StrictLinesAndViewZero) {
  TempFolder work(L"script-strict");
  const std::string movie = JsonPath(Sample(L"buttons.movie"));
  // The table is both the script and its expectations: row n becomes script line n + 1, so a row
  // must stay a single line. The rows also build on each other, since view 0 is opened first, used
  // in between and closed last.
  const struct {
    const char* line;
    const char* says;  // in the script_error; null: carried out
  } cases[] = {
      {R"({"cmd":"open_view","view":0})", nullptr},
      {R"({"cmd":"create","view":0,"width":-1,"height":10})", "\"width\" must be from 0"},
      {R"({"cmd":"create","view":0,"width":64,"height":48})", nullptr},
      {R"({"cmd":"wait","for":"surface","view":0,"timeout":5000})", nullptr},
      {R"({"cmd":"wait","ms":-5})", "\"ms\" must be from 0"},
      {R"({"cmd":"wait","for":"frame","timeout":-1})", "\"timeout\" must be from 0"},
      {R"({"cmd":"wait","for":"frame_painted"})", "a repaint is \"frame\""},
      {R"({"cmd":"raw","view":0,"id":65559,"values":[{"int":1099511627776}]})",
       "\"int\" must be from"},
      {R"({"cmd":"transparent","view":0,"on":"yes"})", "\"on\" must be an integer"},
      {R"({"cmd":"resize","view":0,"width":-3,"height":5})", "\"width\" must be from 0"},
      {R"({"cmd":"play","view":-1})", "\"view\" must be from 0"},
      {R"({"cmd":"raw","view":0,"id":65559})", nullptr},
      {R"({"cmd":"wait","for":"not_handled","view":0,"timeout":5000})", nullptr},
      {R"({"cmd":"close_view","view":0})", nullptr},
  };
  std::string script;
  for (const auto& c : cases) script += std::string(c.line) + "\n";
  RunResult run = Flashplay({L"--script", L"-"}, work, &script);
  // One refused line is enough for this code, yet the session goes on: the last row, which closes
  // view 0, must still be carried out.
  EXPECT_EQ(run.exitCode, static_cast<DWORD>(flashplay::kExitFailure)) << run.err;
  const std::vector<json> lines = Lines(run.out);
  for (std::size_t row = 0; row < std::size(cases); ++row) {
    SCOPED_TRACE("line " + std::to_string(row + 1) + ": " + cases[row].line);
    const int error = Find(lines, {{"event", "script_error"}, {"line", row + 1}});
    if (!cases[row].says) {
      // The text after the check is evaluated only if the check fails, and error is then a real
      // index. On success error is -1 and lines[error] is never reached.
      EXPECT_EQ(error, -1) << lines[error].dump();
      continue;
    }
    // Has to stop the test, because the next check uses error as an index.
    ASSERT_GE(error, 0) << run.out;
    EXPECT_NE(lines[error]["message"].get<std::string>().find(cases[row].says), std::string::npos)
        << lines[error].dump();
  }
  EXPECT_EQ(Find(lines, {{"event", "wait_timeout"}}), -1) << run.out;
  // Every event of view 0 names it; the service's own events and script errors name none.
  int ofViewZero = 0;
  for (const json& l : lines) {
    const std::string kind = l["event"];
    if (kind == "script_error" || kind == "service_lost" || kind == "service_failed") {
      EXPECT_FALSE(l.contains("view")) << l.dump();
      continue;
    }
    // Zero is a valid view number, so an event that dropped the field because it is 0 would fail
    // here.
    ASSERT_TRUE(l.contains("view")) << l.dump();
    EXPECT_EQ(l["view"], 0) << l.dump();
    ++ofViewZero;
  }
  for (const char* kind : {"view_opened", "surface", "frame", "not_handled", "view_closed"})
    EXPECT_GE(Find(lines, {{"event", kind}, {"view", 0}}), 0) << kind << "\n" << run.out;
  // Follows from the five kinds searched for above, each of which is at least one counted line. It
  // shows that the loop did check events and did not skip them all.
  EXPECT_GE(ofViewZero, 5);
}

}  // namespace
