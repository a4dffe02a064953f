// The script lines of flashplay --script, on any bytes: cut into lines as the reader cuts
// them, whatever the pieces the bytes come in; a line with a NUL byte or with what is no
// UTF-8 is refused with a failed Status, and so is one that is no JSON; a line that does not
// make a message is refused with a failed Status and nothing else, and one that does sends the
// command's id with the values its fields give, each of the kind the command takes, strings
// exactly as written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "script_line/script_line.h"

namespace {

using flashplay::ScriptValue;
using nlohmann::json;
using Kind = ScriptValue::Kind;
namespace command = flashclient::command;

// The kinds each host command sends, in order (docs/scripting.md), and its string fields.
struct Signature {
  const char* cmd;
  std::uint32_t id;
  std::vector<Kind> kinds;
  std::vector<const char*> strings;  // the fields of the string values, in order
};

const std::vector<Signature>& Signatures() {
  namespace id = flashclient::command;
  static const std::vector<Signature> kSignatures = {
      {"create", id::kCreate, {Kind::kSize, Kind::kInt}, {}},
      {"movie", id::kSetMovie, {Kind::kString}, {"url"}},
      {"play", id::kPlay, {}, {}},
      {"stop", id::kStop, {}, {}},
      {"load_movie", id::kLoadMovie, {Kind::kInt, Kind::kString}, {"url"}},
      {"goto_label", id::kGotoLabel, {Kind::kString, Kind::kString}, {"target", "label"}},
      {"play_target", id::kPlayTarget, {Kind::kString}, {"target"}},
      {"set_variable", id::kSetVariable, {Kind::kString, Kind::kString}, {"name", "value"}},
      {"call_function", id::kCallFunction, {Kind::kString}, {"request"}},
      {"scale", id::kSetScale, {Kind::kString}, {"scale"}},
      {"align", id::kSetAlign, {Kind::kString}, {"align"}},
      {"transparent", id::kSetTransparent, {Kind::kInt}, {}},
      {"render", id::kSetRenderEnabled, {Kind::kInt}, {}},
      {"script_access", id::kSetScriptAccess, {Kind::kString}, {"access"}},
      {"networking", id::kSetNetworking, {Kind::kString}, {"networking"}},
      {"window_message", id::kWindowMessage, {Kind::kULong, Kind::kUInt, Kind::kLong}, {}},
  };
  return kSignatures;
}

// What an integer field gives as 32 bits: booleans count as 0 and 1, absent as `absent`. A
// line that was not refused had the number in its field's range, so nothing is cut here.
std::uint32_t Word(const json& line, const char* field, std::uint32_t absent) {
  if (!line.contains(field)) return absent;
  const json& v = line.at(field);
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  return static_cast<std::uint32_t>(v.get<long long>());
}
// A switch: off for false, 0 or absent, on for any other number or true.
std::uint32_t On(const json& line, const char* field) {
  if (!line.contains(field)) return 0;
  const json& v = line.at(field);
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() != 0 ? 1 : 0;
  return v.get<long long>() != 0 ? 1 : 0;
}
// Whether an integer field (absent: its fallback) lies in [lowest, highest].
bool InRange(const json& line, const char* field, long long lowest, long long highest) {
  if (!line.contains(field)) return true;
  const json& v = line.at(field);
  if (v.is_boolean()) return true;
  if (v.is_number_unsigned() && v.get<std::uint64_t>() > 0x7FFFFFFFFFFFFFFFULL) return false;
  return v.get<long long>() >= lowest && v.get<long long>() <= highest;
}

void CheckString(const ScriptValue& value, const json& field) {
  if (field.is_null()) {
    FUZZ_CHECK(value.kind == Kind::kNullString && value.text.empty());
  } else {
    FUZZ_CHECK(value.kind == Kind::kString);
    FUZZ_CHECK(value.text == field.get<std::string>());
  }
}

void CheckHostCommand(const Signature& s, const json& line, const flashplay::ScriptMessage& m) {
  FUZZ_CHECK(m.id == s.id);
  FUZZ_CHECK(m.values.size() == s.kinds.size());
  std::size_t nextString = 0;
  for (std::size_t i = 0; i < m.values.size(); ++i) {
    const Kind kind = s.kinds[i];
    const ScriptValue& v = m.values[i];
    if (kind == Kind::kString) {
      CheckString(v, line.at(s.strings[nextString++]));
    } else {
      FUZZ_CHECK(v.kind == kind);
      FUZZ_CHECK(v.text.empty());
      if (kind != Kind::kSize) FUZZ_CHECK(v.cx == 0 && v.cy == 0);
    }
  }
  FUZZ_CHECK(nextString == s.strings.size());
  const std::string cmd = s.cmd;
  if (cmd == "create") {
    FUZZ_CHECK(InRange(line, "width", 0, 0x7FFFFFFF) && InRange(line, "height", 0, 0x7FFFFFFF));
    FUZZ_CHECK(m.values[0].cx == static_cast<std::int32_t>(Word(line, "width", 0)));
    FUZZ_CHECK(m.values[0].cy == static_cast<std::int32_t>(Word(line, "height", 0)));
    FUZZ_CHECK(m.values[1].word == On(line, "transparent"));
  } else if (cmd == "load_movie") {
    FUZZ_CHECK(InRange(line, "layer", -0x80000000LL, 0x7FFFFFFF));
    FUZZ_CHECK(m.values[0].word == Word(line, "layer", 0));
  } else if (cmd == "transparent" || cmd == "render") {
    FUZZ_CHECK(m.values[0].word == On(line, "on"));
  } else if (cmd == "window_message") {
    FUZZ_CHECK(InRange(line, "wparam", 0, 0xFFFFFFFFLL));
    FUZZ_CHECK(InRange(line, "lparam", -0x80000000LL, 0xFFFFFFFFLL));
    const json& msg = line.at("msg");
    if (msg.is_string()) {
      bool named = false;
      for (const auto& n : flashplay::kWindowMessageNames)
        if (msg.get<std::string>() == n.name) named = m.values[0].word == n.id;
      FUZZ_CHECK(named);
    } else {
      FUZZ_CHECK(m.values[0].word == static_cast<std::uint32_t>(msg.get<long long>()));
    }
    FUZZ_CHECK(m.values[1].word == Word(line, "wparam", 0));
    FUZZ_CHECK(m.values[2].word == Word(line, "lparam", 0));
  }
}

void CheckRaw(const json& line, const flashplay::ScriptMessage& m) {
  const json& id = line.at("id");
  FUZZ_CHECK(m.id == (id.is_boolean() ? (id.get<bool>() ? 1u : 0u) : id.get<std::uint32_t>()));
  if (!id.is_boolean()) FUZZ_CHECK(id.get<long long>() >= 0 && id.get<long long>() <= 0xFFFFFFFFLL);
  const json values = line.contains("values") ? line.at("values") : json::array();
  FUZZ_CHECK(m.values.size() == values.size());
  for (std::size_t i = 0; i < m.values.size(); ++i) {
    const ScriptValue& v = m.values[i];
    FUZZ_CHECK(values[i].size() == 1);
    const std::string kind = values[i].begin().key();
    const json& x = values[i].begin().value();
    if (kind == "str") {
      CheckString(v, x);
    } else if (kind == "null_str") {
      FUZZ_CHECK(v.kind == Kind::kNullString);
    } else if (kind == "size") {
      FUZZ_CHECK(v.kind == Kind::kSize && v.cx == x[0].get<std::int32_t>() &&
                 v.cy == x[1].get<std::int32_t>());
    } else {
      const Kind expected = kind == "int"    ? Kind::kInt
                            : kind == "uint" ? Kind::kUInt
                            : kind == "long" ? Kind::kLong
                                             : Kind::kULong;
      FUZZ_CHECK(kind == "int" || kind == "uint" || kind == "long" || kind == "ulong");
      FUZZ_CHECK(v.kind == expected);
      // The number fits the kind: signed 32 bits for int and long, unsigned for the others.
      const long long n = x.get<long long>();
      if (kind == "int" || kind == "long")
        FUZZ_CHECK(!x.is_number_unsigned() || x.get<std::uint64_t>() <= 0x7FFFFFFF);
      FUZZ_CHECK(kind == "int" || kind == "long" ? n >= -0x80000000LL && n <= 0x7FFFFFFF
                                                 : n >= 0 && n <= 0xFFFFFFFFLL);
      FUZZ_CHECK(v.word == static_cast<std::uint32_t>(n));
    }
  }
}

// The lines the reader hands on, fed in two pieces cut at `cut`, against the plain reading:
// split at '\n', one '\r' before it dropped, blank lines (spaces and tabs) left out, numbered
// from 1 whether blank or not.
void CheckSplit(std::string_view bytes, std::size_t cut) {
  std::vector<flashplay::LineSplitter::Line> got;
  flashplay::LineSplitter splitter;
  auto take = [&](flashplay::LineSplitter::Line&& line) {
    got.push_back(std::move(line));
    return true;
  };
  FUZZ_CHECK(splitter.Feed(bytes.substr(0, cut), take));
  FUZZ_CHECK(splitter.Feed(bytes.substr(cut), take));
  FUZZ_CHECK(splitter.Finish(take));
  std::vector<flashplay::LineSplitter::Line> expected;
  std::uint64_t number = 0;
  for (std::size_t at = 0; at < bytes.size();) {
    std::size_t end = bytes.find('\n', at);
    const bool last = end == std::string_view::npos;
    if (last) end = bytes.size();
    std::string text(bytes.substr(at, end - at));
    if (!text.empty() && text.back() == '\r') text.pop_back();
    ++number;
    if (text.find_first_not_of(" \t") != std::string::npos)
      expected.push_back({number, text, false});
    at = end + 1;
  }
  FUZZ_CHECK(got.size() == expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    FUZZ_CHECK(got[i].number == expected[i].number);
    FUZZ_CHECK(got[i].text == expected[i].text);
    FUZZ_CHECK(!got[i].tooLong);  // no fuzz input comes near the bound
  }
  FUZZ_CHECK(splitter.lines() == number);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  CheckSplit(bytes, size == 0 ? 0 : data[0] % (size + 1));

  // Whether the serializer, which checks UTF-8 on its own, takes the bytes as a string.
  bool utf8 = true;
  try {
    (void)json(std::string(bytes)).dump();
  } catch (const json::type_error&) {
    utf8 = false;
  }
  // The session's own first steps: the line read as JSON, one object with a string "cmd".
  json line;
  common::Status parsed;
  try {
    parsed = flashplay::ParseLine(bytes, 1, &line);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "thrown, not a failed Status: %s\n", e.what());
    FUZZ_CHECK(false);
  }
  if (parsed) {
    const std::string& why = parsed.message;
    // A refused line leaves nothing behind.
    FUZZ_CHECK(line.is_null());
    // Its words are UTF-8 themselves: an event can carry them.
    FUZZ_CHECK(!why.empty());
    FUZZ_CHECK(flashplay::InvalidUtf8At(why) == std::string_view::npos);
    const bool utf16 =
        size >= 2 && ((data[0] == 0xFF && data[1] == 0xFE) || (data[0] == 0xFE && data[1] == 0xFF));
    const bool nul = bytes.find('\0') != std::string_view::npos;
    if (why.rfind("not UTF-8", 0) == 0) FUZZ_CHECK(!utf8 && !nul && !utf16);
    if (why.rfind("a NUL byte", 0) == 0) FUZZ_CHECK(nul && !utf16);
    // Text the reader takes is refused only when it is no JSON.
    if (utf8 && !nul && !utf16) {
      FUZZ_CHECK(why.rfind("not JSON: line 1, column ", 0) == 0);
      FUZZ_CHECK(json::parse(bytes.begin(), bytes.end(), nullptr, false).is_discarded());
      // The column is a character of the line, or just after its end.
      const std::size_t column = std::strtoull(why.c_str() + 25, nullptr, 10);
      FUZZ_CHECK(column >= 1 && column <= bytes.size() + 1);
    }
    return 0;
  }
  // Taken: no NUL, which would have ended the JSON early, and UTF-8 throughout, as the
  // serializer's own check (which throws on anything else) agrees.
  FUZZ_CHECK(bytes.find('\0') == std::string_view::npos);
  FUZZ_CHECK(flashplay::InvalidUtf8At(bytes) == std::string_view::npos && utf8);
  FUZZ_CHECK(line == json::parse(bytes.begin(), bytes.end(), nullptr, false));
  // The walk that words the parser's refusals never refuses a line the parser takes.
  FUZZ_CHECK(!flashplay::FindSyntaxError(bytes));
  if (!line.is_object()) return 0;
  const auto cmd = line.find("cmd");
  if (cmd == line.end() || !cmd->is_string()) return 0;
  const std::string name = cmd->get<std::string>();

  const Signature* signature = nullptr;
  for (const Signature& s : Signatures())
    if (name == s.cmd) signature = &s;
  FUZZ_CHECK(flashplay::IsMessageCommand(name) == (signature != nullptr || name == "raw"));
  if (!flashplay::IsMessageCommand(name)) return 0;

  flashplay::ScriptMessage message;
  common::Status made;
  try {
    made = flashplay::MessageOf(name, line, &message);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "thrown, not a failed Status: %s\n", e.what());
    FUZZ_CHECK(false);
  }
  if (made) {
    FUZZ_CHECK(!made.message.empty());
    // A refused line makes no message.
    FUZZ_CHECK(message.id == 0 && message.values.empty());
    return 0;
  }
  if (signature)
    CheckHostCommand(*signature, line, message);
  else
    CheckRaw(line, message);
  return 0;
}
