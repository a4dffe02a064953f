/*
 * Turns one line of a script into the message it sends to the host, without keeping state between
 * lines. ParseLine first checks the bytes and parses them to JSON; MessageOf then looks the
 * command up in a constant table, whose row gives the message id and a function that builds the
 * values from the line's fields. "raw" has no row and takes its id and typed values from the line
 * itself. The readers of single fields check type and range, and refuse bad input by throwing
 * ScriptError with text that names the field.
 */
#include "script_line.h"

#include <cstdio>

namespace flashplay {
namespace {

using nlohmann::json;
using Kind = ScriptValue::Kind;
namespace command = flashclient::command;

// Fields a kind does not use stay empty or zero, so that the == of ScriptValue, which compares all
// of them, sees only real differences.
ScriptValue Word(Kind kind, std::uint32_t word) { return {kind, word, {}, 0, 0}; }

// JSON null is the null string.
ScriptValue StringValue(const json& v, const char* field) {
  if (v.is_null()) return {Kind::kNullString, 0, {}, 0, 0};
  if (!v.is_string()) throw ScriptError(std::string("\"") + field + "\" must be a string or null");
  return {Kind::kString, 0, v.get<std::string>(), 0, 0};
}

// The raw command's values: [{"int":2},{"uint":3},{"long":-1},{"ulong":4},{"str":"x"},
// {"null_str":true},{"size":[w,h]}].
std::vector<ScriptValue> RawValues(const json& values) {
  if (!values.is_array()) throw ScriptError("\"values\" must be an array");
  std::vector<ScriptValue> out;
  for (const json& v : values) {
    // Exactly one member, so begin() below is valid and there is no question which kind is meant.
    if (!v.is_object() || v.size() != 1) throw ScriptError("each value is an object with one kind");
    const auto only = v.begin();
    const std::string kind = only.key();
    const json& x = only.value();
    // The signed kinds take a signed 32-bit number, the unsigned ones an unsigned one.
    auto word = [&](bool isSigned) -> std::uint32_t {
      // Checked here because IntegerValue alone would let true and false through as 1 and 0.
      if (!x.is_number_integer()) throw ScriptError("\"" + kind + "\" wants an integer");
      // The cast keeps the two's complement bits: {"int":-1} becomes the word 0xFFFFFFFF, while
      // {"uint":-1} is refused by its lower bound of 0.
      return static_cast<std::uint32_t>(isSigned ? IntegerValue(x, kind, kInt32Min, kInt32Max)
                                                 : IntegerValue(x, kind, 0, kUInt32Max));
    };
    if (kind == "int")
      out.push_back(Word(Kind::kInt, word(true)));
    else if (kind == "uint")
      out.push_back(Word(Kind::kUInt, word(false)));
    else if (kind == "long")
      out.push_back(Word(Kind::kLong, word(true)));
    else if (kind == "ulong")
      out.push_back(Word(Kind::kULong, word(false)));
    else if (kind == "str")
      out.push_back(StringValue(x, "str"));
    else if (kind == "null_str")
      out.push_back({Kind::kNullString, 0, {}, 0, 0});
    else if (kind == "size") {
      if (!x.is_array() || x.size() != 2 || !x[0].is_number_integer() || !x[1].is_number_integer())
        throw ScriptError("\"size\" wants [width, height]");
      out.push_back({Kind::kSize,
                     0,
                     {},
                     static_cast<std::int32_t>(IntegerValue(x[0], "size", kInt32Min, kInt32Max)),
                     static_cast<std::int32_t>(IntegerValue(x[1], "size", kInt32Min, kInt32Max))});
    } else {
      throw ScriptError("unknown value kind \"" + kind + "\"");
    }
  }
  return out;
}

// Names match exactly, case included: "WM_MOUSEMOVE" gives 0x0200, "wm_mousemove" ends in the
// error.
std::uint32_t MessageId(const json& v) {
  if (v.is_number_integer())
    return static_cast<std::uint32_t>(IntegerValue(v, "msg", 0, kUInt32Max));
  if (v.is_string()) {
    for (const auto& m : kWindowMessageNames)
      if (v.get<std::string>() == m.name) return m.id;
  }
  throw ScriptError("\"msg\" must be a message id or a name such as \"WM_MOUSEMOVE\"");
}

// One command of the host's table: its id and how its values come from the line.
struct HostCommand {
  const char* name;
  std::uint32_t id;
  std::vector<ScriptValue> (*values)(const json& line);
};
std::vector<ScriptValue> None(const json&) { return {}; }
// The field's name is a template argument, so each instance is a plain function that fits
// HostCommand::values, which has no room for a capture.
template <const char* F>
std::vector<ScriptValue> OneString(const json& line) {
  return {StringValue(Field(line, F), F)};
}
// A switch: true or false, or a number (not 0 is on); the host receives 1 or 0.
bool Switch(const json& line, const char* field, std::optional<bool> fallback = {}) {
  // A number is tested here and not by Integer, whose default range would refuse 4294967296, a
  // value that counts as on.
  auto it = line.find(field);
  if (it == line.end() && fallback) return *fallback;
  if (it != line.end() && it->is_number_integer())
    return it->is_number_unsigned() ? it->get<std::uint64_t>() != 0 : it->get<long long>() != 0;
  return Integer(line, field) != 0;  // booleans, and the errors of a missing or odd field
}
std::vector<ScriptValue> Flag(const json& line) {
  return {Word(Kind::kInt, Switch(line, "on") ? 1 : 0)};
}
// Named arrays because a string literal cannot be a template argument of OneString.
constexpr char kUrl[] = "url", kTarget[] = "target", kRequest[] = "request", kScale[] = "scale",
               kAlign[] = "align", kAccess[] = "access", kNetworking[] = "networking";
// In each row the order of the values is their order in the message. Braced lists are evaluated
// left to right, so it also decides which of several bad fields is reported.
const HostCommand kHostCommands[] = {
    {"create", command::kCreate,
     [](const json& l) -> std::vector<ScriptValue> {
       // The height is read first: a line with neither names the height, as it always has.
       // A negative size is refused, as resize refuses one.
       const auto height = static_cast<std::int32_t>(Integer(l, "height", {}, 0, kInt32Max));
       const auto width = static_cast<std::int32_t>(Integer(l, "width", {}, 0, kInt32Max));
       const bool transparent = Switch(l, "transparent", false);
       // {"width":550,"height":400} gives a size with cx 550 and cy 400, then the integer 0, since
       // a missing "transparent" counts as off.
       return {{Kind::kSize, 0, {}, width, height}, Word(Kind::kInt, transparent ? 1 : 0)};
     }},
    {"movie", command::kSetMovie, &OneString<kUrl>},
    {"play", command::kPlay, &None},
    {"stop", command::kStop, &None},
    {"load_movie", command::kLoadMovie,
     [](const json& l) -> std::vector<ScriptValue> {
       return {Word(Kind::kInt, static_cast<std::uint32_t>(Integer(l, "layer"))),
               StringValue(Field(l, "url"), "url")};
     }},
    {"goto_label", command::kGotoLabel,
     [](const json& l) -> std::vector<ScriptValue> {
       return {StringValue(Field(l, "target"), "target"), StringValue(Field(l, "label"), "label")};
     }},
    {"play_target", command::kPlayTarget, &OneString<kTarget>},
    {"set_variable", command::kSetVariable,
     [](const json& l) -> std::vector<ScriptValue> {
       return {StringValue(Field(l, "name"), "name"), StringValue(Field(l, "value"), "value")};
     }},
    {"call_function", command::kCallFunction, &OneString<kRequest>},
    {"scale", command::kSetScale, &OneString<kScale>},
    {"align", command::kSetAlign, &OneString<kAlign>},
    {"transparent", command::kSetTransparent, &Flag},
    {"render", command::kSetRenderEnabled, &Flag},
    {"script_access", command::kSetScriptAccess, &OneString<kAccess>},
    {"networking", command::kSetNetworking, &OneString<kNetworking>},
    {"window_message", command::kWindowMessage,
     [](const json& l) -> std::vector<ScriptValue> {
       // With y 10 and x 20, lparam is 10 * 65536 + 20 = 655380; -1 and 4294967295 both give the
       // word 0xFFFFFFFF. wparam is taken unsigned only, so a wheel step of -120 in its high half
       // is written 4287102976.
       return {
           Word(Kind::kULong, MessageId(Field(l, "msg"))),
           Word(Kind::kUInt, static_cast<std::uint32_t>(Integer(l, "wparam", 0, 0, kUInt32Max))),
           // lParam as Windows packs it (y << 16 | x) may be written signed or unsigned.
           Word(Kind::kLong,
                static_cast<std::uint32_t>(Integer(l, "lparam", 0, kInt32Min, kUInt32Max)))};
     }},
};

const HostCommand* FindHostCommand(const std::string& cmd) {
  for (const HostCommand& c : kHostCommands)
    if (cmd == c.name) return &c;
  return nullptr;
}

}  // namespace

// Gives the index of the lead byte of a bad character, not of the byte that broke it: "a" followed
// by a lone C3 gives 1. Empty text gives npos.
std::size_t InvalidUtf8At(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char lead = p[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    // The range of the byte after the lead, and how many bytes of 80..BF follow that one.
    unsigned char low = 0x80, high = 0xBF;
    int more = 0;
    // C0 and C1 could only start overlong forms, and 80 to BF cannot start a character, so they
    // fall to the last branch.
    if (lead >= 0xC2 && lead <= 0xDF) {
      more = 0;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      more = 1;
      if (lead == 0xE0) low = 0xA0;   // overlong below
      if (lead == 0xED) high = 0x9F;  // the surrogates above
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      more = 2;
      if (lead == 0xF0) low = 0x90;   // overlong below
      if (lead == 0xF4) high = 0x8F;  // beyond U+10FFFF above
    } else {
      return i;
    }
    if (i + 1 >= n || p[i + 1] < low || p[i + 1] > high) return i;
    for (int k = 0; k < more; ++k) {
      if (i + 2 + k >= n || p[i + 2 + k] < 0x80 || p[i + 2 + k] > 0xBF) return i;
    }
    // The lead, the byte after it and the rest: E2 82 AC has more = 1 and moves i on by 3.
    i += 2 + more;
  }
  return std::string_view::npos;
}

json ParseLine(std::string_view text) {
  auto at = [](std::size_t i) { return "byte " + std::to_string(i + 1); };
  // Tested first because UTF-16 text would also fail one of the checks below, with a less helpful
  // message. FF and FE never occur in UTF-8, so no valid line is refused.
  if (text.size() >= 2 &&
      ((text[0] == '\xFF' && text[1] == '\xFE') || (text[0] == '\xFE' && text[1] == '\xFF'))) {
    throw ScriptError(
        "the script is UTF-16 (the line starts with its byte order mark): write "
        "it as UTF-8");
  }
  // NUL is valid UTF-8, so InvalidUtf8At would let it pass. An unmarked little-endian UTF-16 "{"
  // is 7B 00 and is reported at byte 2.
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    throw ScriptError("a NUL byte at " + at(nul) +
                      ": a line is UTF-8 text without NUL bytes (is the script UTF-16?)");
  }
  if (const std::size_t bad = InvalidUtf8At(text); bad != std::string_view::npos) {
    char hex[8];
    // Without the cast a signed char would be sign-extended, and FF would print as 0xFFFFFFFF and
    // be cut off by the buffer.
    std::snprintf(hex, sizeof hex, "0x%02X", static_cast<unsigned char>(text[bad]));
    throw ScriptError("not UTF-8: " + at(bad) + " (" + hex + ") is not part of a UTF-8 character");
  }
  try {
    // Any JSON value passes, not just an object; on a list or a number, Field then finds nothing
    // and reports the field as missing.
    return json::parse(text.begin(), text.end());
  } catch (const json::exception& e) {
    // The parser quotes what it read last, which may be most of a long line and may end
    // inside a character: only a valid start of it is kept.
    std::string why = e.what();
    if (why.size() > 300) why.resize(300);
    if (const std::size_t cut = InvalidUtf8At(why); cut != std::string::npos) why.resize(cut);
    throw ScriptError("not a JSON object: " + why);
  }
}

// The reference points into `line` and lives no longer than it. A field that is null counts as
// present.
const json& Field(const json& line, const char* field) {
  auto it = line.find(field);
  if (it == line.end()) throw ScriptError(std::string("missing \"") + field + "\"");
  return *it;
}

long long IntegerValue(const json& value, const std::string& what, long long lowest,
                       long long highest) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (!value.is_number_integer()) throw ScriptError("\"" + what + "\" must be an integer");
  // A value above the signed 64-bit range would turn negative in long long: 18446744073709551615
  // would read as -1 and could pass. It is compared unsigned first, which needs `highest` to be 0
  // or more.
  const bool tooBig = value.is_number_unsigned() &&
                      value.get<std::uint64_t>() > static_cast<std::uint64_t>(highest);
  const long long number = tooBig ? highest : value.get<long long>();
  if (tooBig || number < lowest || number > highest) {
    throw ScriptError("\"" + what + "\" must be from " + std::to_string(lowest) + " to " +
                      std::to_string(highest) + ", not " + value.dump());
  }
  return number;
}

long long Integer(const json& line, const char* field, std::optional<long long> fallback,
                  long long lowest, long long highest) {
  auto it = line.find(field);
  if (it == line.end()) {
    // The fallback is returned as it is, without the range check.
    if (fallback) return *fallback;
    throw ScriptError(std::string("missing \"") + field + "\"");
  }
  return IntegerValue(*it, field, lowest, highest);
}

bool IsMessageCommand(const std::string& cmd) {
  return cmd == "raw" || FindHostCommand(cmd) != nullptr;
}

ScriptMessage MessageOf(const std::string& cmd, const json& line) {
  if (cmd == "raw") {
    auto id = Integer(line, "id", {}, 0, kUInt32Max);
    // The const operator[] must not be used with a key that is absent, hence contains() first.
    // Without "values" the message simply carries none.
    return {static_cast<std::uint32_t>(id),
            line.contains("values") ? RawValues(line["values"]) : std::vector<ScriptValue>{}};
  }
  const HostCommand* command = FindHostCommand(cmd);
  if (!command) throw ScriptError("unknown command \"" + cmd + "\"");
  return {command->id, command->values(line)};
}

}  // namespace flashplay
