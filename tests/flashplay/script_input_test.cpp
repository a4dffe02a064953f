// flashplay --script as a user feeds it: lines that are no text, no UTF-8 or no JSON are
// script errors of their own, naming their line, and the session goes on; the input is read
// in bounded memory however much of it there is; only the first command opens a view by
// itself.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "flashplay_runner.h"
#include "options/options.h"

namespace {

using flashplay_test::Flashplay;
using flashplay_test::RunResult;
using flashplay_test::TempFolder;
using nlohmann::json;

// Every line of the output as JSON; a line that is not fails the test.
std::vector<json> Events(const std::string& out) {
  std::vector<json> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    json parsed = json::parse(line, nullptr, /*allow_exceptions=*/false);
    EXPECT_FALSE(parsed.is_discarded()) << "not JSON: " << line;
    if (!parsed.is_discarded()) lines.push_back(std::move(parsed));
  }
  return lines;
}

// The events that have all of `fields`.
std::vector<json> Having(const std::vector<json>& lines, const json& fields) {
  std::vector<json> found;
  for (const json& l : lines) {
    bool all = true;
    for (const auto& [key, value] : fields.items()) all &= l.contains(key) && l[key] == value;
    if (all) found.push_back(l);
  }
  return found;
}

std::string Message(const json& event) { return event.value("message", std::string()); }

TEST(ScriptInput, ABadLineIsAScriptErrorOfItsLineAndTheSessionGoesOn) {
  TempFolder work(L"script-bad-lines");
  const struct {
    const char* name;
    std::string line;
    std::string says;  // in the line's script_error
  } cases[] = {
      {"a byte that is no UTF-8, in a string",
       std::string(R"({"cmd":"set_variable","name":"a","value":")") + "\xFF" + "\"}",
       "(0xFF) is not part of a UTF-8 character"},
      {"a byte that is no UTF-8, before the object", "\xC3" + std::string(R"({"cmd":"play"})"),
       "not UTF-8: byte 1 (0xC3)"},
      {"an overlong form",
       std::string(R"({"cmd":"set_variable","name":")") + "\xC0\xAF" + R"(","value":""})",
       "(0xC0)"},
      {"a surrogate written as UTF-8",
       std::string(R"({"cmd":"movie","url":")") + "\xED\xA0\x80" + "\"}", "(0xED)"},
      {"beyond U+10FFFF", std::string(R"({"cmd":"movie","url":")") + "\xF4\x90\x80\x80" + "\"}",
       "(0xF4)"},
      {"a line that ends inside a character", std::string(R"({"cmd":"play"})") + "\xE2\x82",
       "(0xE2)"},
      // Valid UTF-8, but the parser stops inside its last character and quotes what it read.
      {"text the parser stops inside a character of", "tru\xE2\x82\xAC",
       "not JSON: line 20, column 1: a value was expected"},
      {"a NUL byte after a command",
       std::string(R"({"cmd":"raw","id":69999})") + '\0' + R"({"cmd":"fly"})",
       "a NUL byte at byte 25"},
      {"a NUL byte in a string",
       std::string(R"({"cmd":"set_variable","name":"a)") + '\0' + R"(b","value":""})",
       "a NUL byte at byte 32"},
      {"a line of UTF-16", std::string("\xFF\xFE{\0}\0", 6), "the script is UTF-16"},
      // Its tag was copied and printed by recursion, past the end of the stack: a crash with
      // exit code 0 and no summary. The line's object and 255 brackets are 256: the
      // 256th bracket, at byte 276, is one too deep.
      {"a sync tag nested 20,000 deep",
       R"({"cmd":"sync","tag":)" + std::string(20000, '[') + std::string(20000, ']') + "}",
       "column 276: the value is nested deeper than 256 lists and objects"},
      {"a value nested 256 deep is refused only for its command's reasons",
       R"({"cmd":"movie","url":)" + std::string(255, '[') + std::string(255, ']') + "}",
       "\"url\" must be a string or null"},
      // The parser refused it in its own words, at column 1: our words, at the number.
      {"a number beyond a double", R"({"cmd":"create","width":1e400,"height":10})",
       "column 25: the number is too large: a number lies between -1.8e308 and 1.8e308"},
      {"a whole number of 400 digits",
       R"({"cmd":"create","width":5,"height":)" + std::string(400, '9') + "}",
       "column 36: the number is too large"},
  };
  // Each bad line is followed by a command whose answer shows that the session went on, and
  // a wait for that answer.
  std::string script = "{\"cmd\":\"open_view\"}\n";
  for (std::size_t row = 0; row < std::size(cases); ++row) {
    script += cases[row].line + "\n";
    script += "{\"cmd\":\"raw\",\"id\":" + std::to_string(70000 + row) + "}\n";
    script += "{\"cmd\":\"wait\",\"for\":\"not_handled\",\"timeout\":10000}\n";
  }
  RunResult run = Flashplay({L"--script", L"-"}, work, &script);
  EXPECT_EQ(run.exitCode, static_cast<DWORD>(flashplay::kExitFailure)) << run.err;
  EXPECT_EQ(run.err.find("internal failure"), std::string::npos) << run.err;
  const std::vector<json> lines = Events(run.out);
  for (std::size_t row = 0; row < std::size(cases); ++row) {
    const auto& c = cases[row];
    SCOPED_TRACE(std::string("row ") + std::to_string(row) + ": " + c.name);
    const std::size_t number = 2 + 3 * row;
    const auto errors = Having(lines, {{"event", "script_error"}, {"line", number}});
    EXPECT_EQ(errors.size(), 1u) << run.out << run.err;
    if (errors.size() == 1) {
      EXPECT_NE(Message(errors[0]).find(c.says), std::string::npos) << errors[0].dump();
    }
    EXPECT_EQ(Having(lines, {{"event", "script_error"}, {"line", number + 1}}).size(), 0u);
    EXPECT_EQ(Having(lines, {{"event", "not_handled"}, {"id", 70000 + row}}).size(), 1u)
        << "the line after it was carried out\n"
        << run.out;
  }
  EXPECT_TRUE(Having(lines, {{"event", "not_handled"}, {"id", 69999}}).empty())
      << "a line with a NUL is not carried out up to the NUL";
  EXPECT_TRUE(Having(lines, {{"event", "wait_timeout"}}).empty()) << run.out;
}

// The lines a script holds as the reader counts them: split at '\n', one '\r' before it
// dropped; the numbers of those that are not blank.
std::vector<std::size_t> NonBlankLines(const std::string& bytes) {
  std::vector<std::size_t> numbers;
  std::size_t number = 0;
  for (std::size_t at = 0; at < bytes.size();) {
    std::size_t end = bytes.find('\n', at);
    if (end == std::string::npos) end = bytes.size();
    std::string text = bytes.substr(at, end - at);
    if (!text.empty() && text.back() == '\r') text.pop_back();
    ++number;
    if (text.find_first_not_of(" \t") != std::string::npos) numbers.push_back(number);
    at = end + 1;
  }
  return numbers;
}

std::string Utf16(const std::string& ascii, bool bigEndian) {
  std::string out = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
  for (char c : ascii) {
    if (bigEndian) out += '\0';
    out += c;
    if (!bigEndian) out += '\0';
  }
  return out;
}

TEST(ScriptInput, UTF16AndBinaryScriptsFailLineByLine) {
  TempFolder work(L"script-not-utf8");
  const std::string commands = "{\"cmd\":\"open_view\"}\r\n{\"cmd\":\"raw\",\"id\":65560}\r\n";
  std::string binary;
  for (int round = 0; round < 4; ++round)
    for (int b = 0; b < 256; ++b) binary += static_cast<char>((b * 7 + round) & 0xFF);
  const struct {
    const char* name;
    std::string bytes;
    const char* firstSays;  // in the first line's script_error
  } cases[] = {
      {"UTF-16, little-endian", Utf16(commands, false), "the script is UTF-16"},
      {"UTF-16, big-endian", Utf16(commands, true), "the script is UTF-16"},
      {"UTF-16 without its byte order mark", Utf16(commands, false).substr(2), "a NUL byte"},
      {"binary", binary, "a NUL byte"},
  };
  for (std::size_t row = 0; row < std::size(cases); ++row) {
    const auto& c = cases[row];
    SCOPED_TRACE(std::string("row ") + std::to_string(row) + ": " + c.name);
    const std::wstring file = work + (L"\\script-" + std::to_wstring(row) + L".jsonl").c_str();
    std::ofstream(file.c_str(), std::ios::binary) << c.bytes;
    RunResult run = Flashplay({L"--script", file}, work);
    EXPECT_EQ(run.exitCode, static_cast<DWORD>(flashplay::kExitFailure)) << run.err;
    EXPECT_EQ(run.err.find("internal failure"), std::string::npos) << run.err;
    const std::vector<json> lines = Events(run.out);
    // Nothing was carried out: every line is an error of its own, in the order of the file.
    std::vector<std::size_t> numbers;
    for (const json& l : lines) {
      EXPECT_EQ(l["event"], "script_error") << l.dump();
      numbers.push_back(l.value("line", std::size_t{0}));
    }
    EXPECT_EQ(numbers, NonBlankLines(c.bytes)) << run.out;
    if (!lines.empty()) {
      EXPECT_NE(Message(lines[0]).find(c.firstSays), std::string::npos) << lines[0].dump();
    }
  }
}

// A hundred million blank lines once grew the process past what it can hold; a line longer
// than one command can carry is refused without being held.
TEST(ScriptInput, HugeInputsRunInBoundedMemory) {
  TempFolder work(L"script-huge");
  constexpr std::size_t kBlank = 100000000;
  std::string script = "{\"cmd\":\"open_view\"}\n";
  script.append(kBlank, '\n');
  script += "{\"cmd\":\"set_variable\",\"name\":\"v\",\"value\":\"";
  script.append(std::size_t{17} << 20, 'x');
  script += "\"}\n";
  script += "{\"cmd\":\"raw\",\"id\":65562}\n";
  script += "{\"cmd\":\"wait\",\"for\":\"not_handled\",\"timeout\":10000}\n";
  RunResult run = Flashplay({L"--script", L"-"}, work, &script);
  script.clear();
  EXPECT_EQ(run.exitCode, static_cast<DWORD>(flashplay::kExitFailure)) << run.err;
  EXPECT_EQ(run.err.find("internal failure"), std::string::npos) << run.err;
  const std::vector<json> lines = Events(run.out);
  const auto errors = Having(lines, {{"event", "script_error"}});
  ASSERT_EQ(errors.size(), 1u) << run.out;
  EXPECT_EQ(errors[0]["line"], kBlank + 2) << errors[0].dump();
  EXPECT_NE(Message(errors[0]).find("longer than 16 MiB"), std::string::npos) << errors[0].dump();
  EXPECT_EQ(Having(lines, {{"event", "not_handled"}, {"id", 65562}}).size(), 1u) << run.out;
  EXPECT_EQ(Having(lines, {{"event", "view_opened"}}).size(), 1u) << run.out;
}

TEST(ScriptInput, OnlyTheFirstCommandOpensAViewByItself) {
  TempFolder work(L"script-views");
  const struct {
    const char* name;
    std::vector<std::string> lines;
    std::vector<std::pair<std::size_t, const char*>> errors;  // line, what its error says
    std::size_t opened;                                       // view_opened events
  } cases[] = {
      {"close_view with no view open", {R"({"cmd":"close_view"})"}, {{1, "no open view"}}, 0},
      {"the first command opens view 1", {R"({"cmd":"play"})"}, {}, 1},
      {"a command after the only view was closed",
       {R"({"cmd":"open_view"})", R"({"cmd":"close_view"})", R"({"cmd":"play"})"},
       {{3, "no open view"}},
       1},
      {"close_view after the only view was closed",
       {R"({"cmd":"open_view"})", R"({"cmd":"close_view"})", R"({"cmd":"close_view"})"},
       {{3, "no open view"}},
       1},
      {"a view the first command opened, closed, then a snapshot",
       {R"({"cmd":"create","width":8,"height":8})", R"({"cmd":"close_view"})",
        R"({"cmd":"snapshot","file":"never.png"})"},
       {{3, "no open view"}},
       1},
      {"a first command for a view not open opens none",
       {R"({"cmd":"play","view":4})", R"({"cmd":"stop"})"},
       {{1, "no open view 4"}},
       1},
  };
  for (std::size_t row = 0; row < std::size(cases); ++row) {
    const auto& c = cases[row];
    SCOPED_TRACE(std::string("row ") + std::to_string(row) + ": " + c.name);
    std::string script;
    for (const std::string& line : c.lines) script += line + "\n";
    RunResult run = Flashplay({L"--script", L"-"}, work, &script);
    EXPECT_EQ(run.exitCode, c.errors.empty() ? 0u : static_cast<DWORD>(flashplay::kExitFailure))
        << run.out << run.err;
    const std::vector<json> lines = Events(run.out);
    const auto errors = Having(lines, {{"event", "script_error"}});
    EXPECT_EQ(errors.size(), c.errors.size()) << run.out;
    for (std::size_t i = 0; i < std::min(errors.size(), c.errors.size()); ++i) {
      EXPECT_EQ(errors[i]["line"], c.errors[i].first) << errors[i].dump();
      EXPECT_NE(Message(errors[i]).find(c.errors[i].second), std::string::npos) << errors[i].dump();
    }
    EXPECT_EQ(Having(lines, {{"event", "view_opened"}}).size(), c.opened) << run.out;
  }
}

}  // namespace
