#include "script_line/script_line.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <vector>

#include "base/suggest.h"
#include "protocol/commands.h"

namespace flashplay {
namespace {

using common::Status;
using nlohmann::json;
using Kind = ScriptValue::Kind;

ScriptValue Word(Kind kind, std::uint32_t word) { return {kind, word, {}, 0, 0}; }

// JSON null is the null string.
Status StringValue(const json& v, const char* field, ScriptValue* value) {
  if (v.is_null()) {
    *value = {Kind::kNullString, 0, {}, 0, 0};
    return {};
  }
  if (!v.is_string())
    return Status::Failure(std::string("\"") + field + "\" must be a string or null");
  *value = {Kind::kString, 0, v.get<std::string>(), 0, 0};
  return {};
}

// The raw command's values, each an object of one kind: {"int":2}, {"uint":3}, {"long":-1},
// {"ulong":4}, {"str":"x"}, {"null_str":true} or {"size":[w,h]}.
Status RawValue(const json& v, ScriptValue* value) {
  if (!v.is_object() || v.size() != 1)
    return Status::Failure("each value is an object with one kind");
  const auto only = v.begin();
  const std::string kind = only.key();
  const json& x = only.value();
  if (kind == "str") return StringValue(x, "str", value);
  if (kind == "null_str") {
    *value = {Kind::kNullString, 0, {}, 0, 0};
    return {};
  }
  if (kind == "size") {
    if (!x.is_array() || x.size() != 2 || !x[0].is_number_integer() || !x[1].is_number_integer())
      return Status::Failure("\"size\" wants [width, height]");
    long long cx = 0, cy = 0;
    if (Status failed = IntegerValue(x[0], "size", kInt32Min, kInt32Max, &cx)) return failed;
    if (Status failed = IntegerValue(x[1], "size", kInt32Min, kInt32Max, &cy)) return failed;
    *value = {Kind::kSize, 0, {}, static_cast<std::int32_t>(cx), static_cast<std::int32_t>(cy)};
    return {};
  }
  // The signed kinds take a signed 32-bit number, the unsigned ones an unsigned one.
  static constexpr struct {
    const char* name;
    Kind kind;
    long long lowest, highest;
  } kWords[] = {{"int", Kind::kInt, kInt32Min, kInt32Max},
                {"uint", Kind::kUInt, 0, kUInt32Max},
                {"long", Kind::kLong, kInt32Min, kInt32Max},
                {"ulong", Kind::kULong, 0, kUInt32Max}};
  for (const auto& word : kWords) {
    if (kind != word.name) continue;
    if (!x.is_number_integer()) return Status::Failure("\"" + kind + "\" wants an integer");
    long long number = 0;
    if (Status failed = IntegerValue(x, kind, word.lowest, word.highest, &number)) return failed;
    *value = Word(word.kind, static_cast<std::uint32_t>(number));
    return {};
  }
  return Status::Failure("unknown value kind \"" + kind + "\"");
}

Status RawValues(const json& values, std::vector<ScriptValue>* out) {
  if (!values.is_array()) return Status::Failure("\"values\" must be an array");
  std::vector<ScriptValue> read(values.size());
  for (std::size_t i = 0; i < values.size(); ++i)
    if (Status failed = RawValue(values[i], &read[i])) return failed;
  *out = std::move(read);
  return {};
}

Status MessageIdOf(const json& v, std::uint32_t* id) {
  if (v.is_number_integer()) {
    long long number = 0;
    if (Status failed = IntegerValue(v, "msg", 0, kUInt32Max, &number)) return failed;
    *id = static_cast<std::uint32_t>(number);
    return {};
  }
  if (v.is_string()) {
    for (const auto& m : kWindowMessageNames) {
      if (v.get<std::string>() == m.name) {
        *id = m.id;
        return {};
      }
    }
  }
  return Status::Failure("\"msg\" must be a message id or a name such as \"WM_MOUSEMOVE\"");
}

// A host command's values, read from the line's fields as its row (protocol/commands.h) says,
// in the row's order, so that a line missing several fields names the first of them.
std::vector<ScriptValue> ValuesOf(const protocol::Command& row, LineFields& line) {
  using protocol::ArgKind;
  std::vector<ScriptValue> values;
  for (const protocol::Arg& arg : row.arguments()) {
    const std::string name(arg.field);
    const char* field = name.c_str();
    // A field a script may leave out is 0, or off.
    const std::optional<long long> fallback =
        arg.optional ? std::optional<long long>(0) : std::nullopt;
    switch (arg.kind) {
      case ArgKind::kString: values.push_back(line.String(field)); break;
      case ArgKind::kSwitch: {
        // The host receives a switch as 1 or 0.
        const bool on = line.Switch(field, arg.optional ? std::optional<bool>(false) : std::nullopt);
        values.push_back(Word(Kind::kInt, on ? 1 : 0));
        break;
      }
      case ArgKind::kInt32:
        values.push_back(Word(Kind::kInt, static_cast<std::uint32_t>(line.Integer(field, fallback))));
        break;
      case ArgKind::kUInt32:
        values.push_back(Word(Kind::kUInt, static_cast<std::uint32_t>(
                                               line.Integer(field, fallback, 0, kUInt32Max))));
        break;
      case ArgKind::kLong32:
        // A long is often two packed halves (an lParam is y << 16 | x): it may be written
        // signed or unsigned.
        values.push_back(Word(Kind::kLong, static_cast<std::uint32_t>(line.Integer(
                                               field, fallback, kInt32Min, kUInt32Max))));
        break;
      case ArgKind::kULong32:
        // A window message may be given by its name.
        values.push_back(Word(Kind::kULong, arg.field == "msg"
                                                ? line.MessageId(field)
                                                : static_cast<std::uint32_t>(line.Integer(
                                                      field, fallback, 0, kUInt32Max))));
        break;
      case ArgKind::kSize: {
        // The height is read first: a line with neither names the height, as it always has.
        // A negative size is refused, as resize refuses one.
        const auto height = static_cast<std::int32_t>(line.Integer("height", {}, 0, kInt32Max));
        const auto width = static_cast<std::int32_t>(line.Integer("width", {}, 0, kInt32Max));
        values.push_back({Kind::kSize, 0, {}, width, height});
        break;
      }
    }
  }
  return values;
}

// flashplay's own commands and the fields each reads besides "cmd", in the order of
// docs/scripting.md. The host's commands take the fields of their rows (HostCommandFields).
struct CommandFields {
  const char* cmd;
  std::initializer_list<const char*> fields;
};
constexpr CommandFields kCommandFields[] = {
    {"open_view", {"view", "window"}},
    {"close_view", {"view"}},
    {"resize", {"view", "width", "height"}},
    {"raw", {"view", "id", "values"}},
    {"wait", {"ms", "for", "timeout", "view"}},
    {"sync", {"timeout", "tag"}},
    {"snapshot", {"view", "file", "opaque", "format"}},
    {"compare", {"view", "golden", "tolerance", "max_pixels", "max_share", "out"}},
    {"quit", {}},
};

// A command row may not take a name that flashplay keeps for one of its own.
constexpr bool NoRowTakesAnOwnName() {
  for (const CommandFields& own : kCommandFields)
    if (protocol::FindCommand(std::string_view(own.cmd))) return false;
  return true;
}
static_assert(NoRowTakesAnOwnName(), "a host command is named like one of flashplay's own");

// A host command's fields: "view", then its arguments' (a size's are width and height).
std::vector<std::string_view> HostCommandFields(const protocol::Command& row) {
  std::vector<std::string_view> fields{"view"};
  for (const protocol::Arg& arg : row.arguments()) {
    if (arg.kind == protocol::ArgKind::kSize) {
      fields.push_back("width");
      fields.push_back("height");
    } else {
      fields.push_back(arg.field);
    }
  }
  return fields;
}


// The JSON grammar (RFC 8259), walked without building anything, so that a line the parser
// refuses is described at the character where it stops being JSON. Iterative: a line may
// open a million brackets.
class SyntaxWalker {
 public:
  explicit SyntaxWalker(std::string_view text) : m_s(text) {}

  std::optional<SyntaxError> Walk() {
    if (m_s.substr(0, 3) == "\xEF\xBB\xBF") m_i = 3;  // a UTF-8 byte order mark, as JSON allows
    std::vector<char> open;                           // '{' or '[' of each container being read
    enum class Next { kValue, kName, kAfterValue } next = Next::kValue;
    for (;;) {
      Space();
      switch (next) {
        case Next::kName:
          if (End())
            return Error("the line ended inside an object: a name in double quotes was expected");
          if (m_s[m_i] != '"') return Error("a name in double quotes was expected");
          if (auto bad = String()) return bad;
          Space();
          if (End() || m_s[m_i] != ':') return Error("a ':' was expected after the name");
          ++m_i;
          next = Next::kValue;
          break;
        case Next::kValue: {
          if (End()) return Error("the line ended where a value was expected");
          const char c = m_s[m_i];
          if (c == '{' || c == '[') {
            // The values a line holds are copied and printed by recursion, which a value
            // nested without bound would take past the end of the stack.
            if (open.size() >= kMaxNesting)
              return Error("the value is nested deeper than " + std::to_string(kMaxNesting) +
                           " lists and objects, the most a line may hold");
            ++m_i;
            Space();
            const char close = c == '{' ? '}' : ']';
            if (!End() && m_s[m_i] == close) {
              ++m_i;
              next = Next::kAfterValue;
            } else {
              open.push_back(c);
              next = c == '{' ? Next::kName : Next::kValue;
            }
            break;
          }
          std::optional<SyntaxError> bad;
          if (c == '"')
            bad = String();
          else if (c == '-' || (c >= '0' && c <= '9'))
            bad = Number();
          else
            bad = Word();
          if (bad) return bad;
          next = Next::kAfterValue;
          break;
        }
        case Next::kAfterValue: {
          if (open.empty()) {
            if (!End()) return Error("the JSON value ended before this: nothing may follow it");
            return std::nullopt;
          }
          const bool object = open.back() == '{';
          const char* expected = object ? "a ',' or '}' was expected after the value"
                                        : "a ',' or ']' was expected after the value";
          if (End())
            return Error(std::string("the line ended inside ") +
                         (object ? "an object: " : "a list: ") + expected);
          const char c = m_s[m_i];
          if (c == ',') {
            ++m_i;
            next = object ? Next::kName : Next::kValue;
          } else if (c == (object ? '}' : ']')) {
            ++m_i;
            open.pop_back();
          } else {
            return Error(expected);
          }
          break;
        }
      }
    }
  }

 private:
  bool End() const { return m_i >= m_s.size(); }
  void Space() {
    while (!End() && (m_s[m_i] == ' ' || m_s[m_i] == '\t' || m_s[m_i] == '\r' || m_s[m_i] == '\n'))
      ++m_i;
  }
  SyntaxError Error(std::string why) const { return {m_i, std::move(why)}; }
  // A hex digit's value, or -1.
  static int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  // The 16 bits of the \u escape at m_i (the backslash), or nullopt when it has not four hex
  // digits.
  std::optional<unsigned> Escape() const {
    if (m_i + 6 > m_s.size() || m_s[m_i + 1] != 'u') return std::nullopt;
    unsigned value = 0;
    for (std::size_t k = m_i + 2; k < m_i + 6; ++k) {
      const int digit = Hex(m_s[k]);
      if (digit < 0) return std::nullopt;
      value = value * 16 + static_cast<unsigned>(digit);
    }
    return value;
  }
  std::optional<SyntaxError> String() {
    const std::size_t start = m_i++;
    for (;;) {
      if (End()) return SyntaxError{start, "the string that starts here has no closing '\"'"};
      const unsigned char c = static_cast<unsigned char>(m_s[m_i]);
      if (c == '"') {
        ++m_i;
        return std::nullopt;
      }
      if (c < 0x20)
        return Error(
            "a control character in a string must be written as an escape (\\n, \\t, \\u0001)");
      if (c != '\\') {
        ++m_i;
        continue;
      }
      if (m_i + 1 >= m_s.size()) return Error("the line ended inside an escape");
      const char e = m_s[m_i + 1];
      if (e != 'u') {
        if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          // The whole character after the backslash, so that the words stay UTF-8.
          const unsigned char lead = static_cast<unsigned char>(e);
          const std::size_t size = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
          return Error("\\" + std::string(m_s.substr(m_i + 1, size)) +
                       " is no escape of JSON (\\\" \\\\ \\/ \\b \\f \\n \\r \\t \\uXXXX)");
        }
        m_i += 2;
        continue;
      }
      const std::optional<unsigned> unit = Escape();
      if (!unit) return Error("a \\u escape needs four hex digits");
      if (*unit >= 0xDC00 && *unit <= 0xDFFF)
        return Error("a \\u escape of a low surrogate must follow one of a high surrogate");
      m_i += 6;
      if (*unit >= 0xD800 && *unit <= 0xDBFF) {
        const std::optional<unsigned> low = End() || m_s[m_i] != '\\' ? std::nullopt : Escape();
        if (!low || *low < 0xDC00 || *low > 0xDFFF)
          return Error(
              "a \\u escape of a high surrogate must be followed by one of a low surrogate");
        m_i += 6;
      }
    }
  }
  std::optional<SyntaxError> Digits() {
    if (End() || m_s[m_i] < '0' || m_s[m_i] > '9')
      return Error("a digit was expected in the number");
    while (!End() && m_s[m_i] >= '0' && m_s[m_i] <= '9') ++m_i;
    return std::nullopt;
  }
  std::optional<SyntaxError> Number() {
    const std::size_t start = m_i;
    if (m_s[m_i] == '-') ++m_i;
    if (!End() && m_s[m_i] == '0')
      ++m_i;  // no digits may follow a leading 0
    else if (auto bad = Digits())
      return bad;
    if (!End() && m_s[m_i] == '.') {
      ++m_i;
      if (auto bad = Digits()) return bad;
    }
    if (!End() && (m_s[m_i] == 'e' || m_s[m_i] == 'E')) {
      ++m_i;
      if (!End() && (m_s[m_i] == '+' || m_s[m_i] == '-')) ++m_i;
      if (auto bad = Digits()) return bad;
    }
    // The parser reads a number that is no 64-bit integer as a double, and refuses one
    // beyond the largest double in its own words. Only an exponent or 309 digits reach it.
    const std::string_view token = m_s.substr(start, m_i - start);
    if (token.find_first_of("eE") != std::string_view::npos || token.size() > 308) {
      if (std::isinf(std::strtod(std::string(token).c_str(), nullptr)))
        return SyntaxError{start,
                           "the number is too large: a number lies between -1.8e308 and 1.8e308"};
    }
    return std::nullopt;
  }
  std::optional<SyntaxError> Word() {
    for (const std::string_view word : {"true", "false", "null"}) {
      if (m_s.substr(m_i, word.size()) == word) {
        m_i += word.size();
        return std::nullopt;
      }
    }
    return Error(
        "a value was expected: a string in double quotes, a number, true, false, null, an "
        "object or a list");
  }

  std::string_view m_s;
  std::size_t m_i = 0;
};

// The column (in characters, from 1) of byte `at` of a UTF-8 line.
std::size_t ColumnOf(std::string_view text, std::size_t at) {
  std::size_t column = 1;
  const std::size_t start = text.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
  for (std::size_t i = start; i < at && i < text.size(); ++i)
    column += (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
  return column;
}

}  // namespace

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
    i += 2 + more;
  }
  return std::string_view::npos;
}

Status ParseLine(std::string_view text, std::uint64_t number, json* parsed) {
  auto at = [](std::size_t i) { return "byte " + std::to_string(i + 1); };
  if (text.size() >= 2 &&
      ((text[0] == '\xFF' && text[1] == '\xFE') || (text[0] == '\xFE' && text[1] == '\xFF'))) {
    return Status::Failure(
        "the script is UTF-16 (the line starts with its byte order mark): write "
        "it as UTF-8");
  }
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return Status::Failure("a NUL byte at " + at(nul) +
                           ": a line is UTF-8 text without NUL bytes (is the script UTF-16?)");
  }
  if (const std::size_t bad = InvalidUtf8At(text); bad != std::string_view::npos) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02X", static_cast<unsigned char>(text[bad]));
    return Status::Failure("not UTF-8: " + at(bad) + " (" + hex +
                           ") is not part of a UTF-8 character");
  }
  // The grammar walked first: it says in the script's words where the line stops being JSON,
  // and it refuses what the parser would take but the session could not hold (a value
  // nested too deep) or the parser would refuse in its own words (a number beyond a double).
  const std::string where = "not JSON: line " + std::to_string(number) + ", column ";
  if (const std::optional<SyntaxError> bad = FindSyntaxError(text))
    return Status::Failure(where + std::to_string(ColumnOf(text, bad->at)) + ": " + bad->why);
  // The parser refuses by exception: it is caught here, where it arises, and becomes the
  // line's failure.
  try {
    *parsed = json::parse(text.begin(), text.end());
    return {};
  } catch (const json::exception& e) {
    // JSON by the grammar that the parser still refuses: its words then. They quote what it read last, which may end inside a character: only
    // a valid start of them is kept.
    std::string why = e.what();
    if (why.size() > 300) why.resize(300);
    if (const std::size_t cut = InvalidUtf8At(why); cut != std::string::npos) why.resize(cut);
    const auto* parse = dynamic_cast<const json::parse_error*>(&e);
    const std::size_t column = parse && parse->byte > 0 ? ColumnOf(text, parse->byte - 1) : 1;
    return Status::Failure(where + std::to_string(column) + ": " + why);
  }
}

std::optional<SyntaxError> FindSyntaxError(std::string_view text) {
  return SyntaxWalker(text).Walk();
}

Status CheckFields(const std::string& cmd, const json& line) {
  std::vector<std::string_view> known;
  bool found = false;
  for (const CommandFields& c : kCommandFields) {
    if (cmd != c.cmd) continue;
    known.assign(c.fields.begin(), c.fields.end());
    found = true;
  }
  if (const protocol::Command* row = protocol::FindCommand(std::string_view(cmd))) {
    known = HostCommandFields(*row);
    found = true;
  }
  if (!found) return Status::Failure("unknown command \"" + cmd + "\"");
  for (const auto& [name, value] : line.items()) {
    if (name == "cmd") continue;
    if (std::find(known.begin(), known.end(), name) != known.end()) continue;
    std::string_view closest;
    std::size_t distance = 0;
    for (std::string_view field : known) {
      const std::size_t d = EditDistance(name, field);
      if (closest.empty() || d < distance) closest = field, distance = d;
    }
    std::string message = "unknown field " +
                          json(name).dump(-1, ' ', false, json::error_handler_t::replace) +
                          " for " + cmd;
    // Close enough to be a slip of the keyboard: at most a third of the name changed.
    if (!closest.empty() && distance <= std::max<std::size_t>(1, name.size() / 3))
      message += " (did you mean \"" + std::string(closest) + "\"?)";
    else if (known.empty())
      message += ", which takes none";
    return Status::Failure(message);
  }
  return {};
}

Status Field(const json& line, const char* field, const json** value) {
  auto it = line.find(field);
  if (it == line.end()) return Status::Failure(std::string("missing \"") + field + "\"");
  *value = &*it;
  return {};
}

Status IntegerValue(const json& value, const std::string& what, long long lowest, long long highest,
                    long long* number) {
  if (value.is_boolean()) {
    *number = value.get<bool>() ? 1 : 0;
    return {};
  }
  if (!value.is_number_integer()) return Status::Failure("\"" + what + "\" must be an integer");
  const bool tooBig = value.is_number_unsigned() &&
                      value.get<std::uint64_t>() > static_cast<std::uint64_t>(highest);
  const long long read = tooBig ? highest : value.get<long long>();
  if (tooBig || read < lowest || read > highest) {
    return Status::Failure("\"" + what + "\" must be from " + std::to_string(lowest) + " to " +
                           std::to_string(highest) + ", not " + value.dump());
  }
  *number = read;
  return {};
}

Status Integer(const json& line, const char* field, long long* value,
               std::optional<long long> fallback, long long lowest, long long highest) {
  auto it = line.find(field);
  if (it == line.end()) {
    if (!fallback) return Status::Failure(std::string("missing \"") + field + "\"");
    *value = *fallback;
    return {};
  }
  return IntegerValue(*it, field, lowest, highest, value);
}

Status Switch(const json& line, const char* field, bool* on, std::optional<bool> fallback) {
  auto it = line.find(field);
  if (it == line.end() && fallback) {
    *on = *fallback;
    return {};
  }
  if (it != line.end() && it->is_number_integer()) {
    *on = it->is_number_unsigned() ? it->get<std::uint64_t>() != 0 : it->get<long long>() != 0;
    return {};
  }
  long long number = 0;  // booleans, and the errors of a missing or odd field
  if (Status failed = Integer(line, field, &number)) return failed;
  *on = number != 0;
  return {};
}

Status Text(const json& line, const char* field, const char* what, std::string* text) {
  const json* value = nullptr;
  if (Status failed = Field(line, field, &value)) return failed;
  if (!value->is_string()) return Status::Failure(std::string("\"") + field + "\" must be " + what);
  *text = value->get<std::string>();
  return {};
}

long long LineFields::Integer(const char* field, std::optional<long long> fallback,
                              long long lowest, long long highest) {
  return Read<long long>([&](long long* value) {
    return flashplay::Integer(m_line, field, value, fallback, lowest, highest);
  });
}

bool LineFields::Switch(const char* field, std::optional<bool> fallback) {
  return Read<bool>([&](bool* on) { return flashplay::Switch(m_line, field, on, fallback); });
}

std::string LineFields::Text(const char* field, const char* what) {
  return Read<std::string>(
      [&](std::string* text) { return flashplay::Text(m_line, field, what, text); });
}

ScriptValue LineFields::String(const char* field) {
  return Read<ScriptValue>([&](ScriptValue* value) {
    const json* v = nullptr;
    if (Status failed = Field(m_line, field, &v)) return failed;
    return StringValue(*v, field, value);
  });
}

std::uint32_t LineFields::MessageId(const char* field) {
  return Read<std::uint32_t>([&](std::uint32_t* id) {
    const json* v = nullptr;
    if (Status failed = Field(m_line, field, &v)) return failed;
    return MessageIdOf(*v, id);
  });
}

bool IsMessageCommand(const std::string& cmd) {
  return cmd == "raw" || protocol::FindCommand(std::string_view(cmd)) != nullptr;
}

Status MessageOf(const std::string& cmd, const json& line, ScriptMessage* message) {
  ScriptMessage made;
  if (cmd == "raw") {
    long long id = 0;
    if (Status failed = Integer(line, "id", &id, {}, 0, kUInt32Max)) return failed;
    made.id = static_cast<std::uint32_t>(id);
    if (line.contains("values")) {
      if (Status failed = RawValues(line["values"], &made.values)) return failed;
    }
  } else {
    const protocol::Command* row = protocol::FindCommand(std::string_view(cmd));
    if (!row) return Status::Failure("unknown command \"" + cmd + "\"");
    LineFields fields(line);
    made = {row->id, ValuesOf(*row, fields)};
    if (const Status& failed = fields.status()) return failed;
  }
  *message = std::move(made);
  return {};
}

}  // namespace flashplay
