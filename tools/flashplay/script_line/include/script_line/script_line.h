// The lines of flashplay --script as far as they make a message for the host: the command's
// id and its values. Plain C++, JSON and common::Status (whose one Windows type the native
// build defines), no SDK, so that it also builds natively (fuzzing); script.cpp runs the
// session around it and sends what this makes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"
#include "flashclient/ids.h"

namespace flashplay {

// A script line that cannot be carried out is a failed common::Status, whose message the
// script_error event carries; the session goes on. Every reader of a line returns one and
// hands what it read through a pointer, which it leaves untouched when it fails; so does
// every command handler of the session, without the pointer. A caller hands a failure on at
// once:
//   if (common::Status failed = Integer(line, "ms", &ms)) return failed;
// A handler that reads several fields in a row reads them through LineFields, which keeps
// the first failure, and checks its status() once, before it acts on what it read. Nothing
// of ours throws; only the libraries do, and their exceptions become a Status where a line
// meets them (the parser's in ParseLine, nlohmann's type errors in RunScript).

// The most bytes a line may hold: one message on the channel carries no more, so a longer
// line could never be sent, and holding it would cost memory without bound.
inline constexpr std::size_t kMaxLineBytes = std::size_t{16} << 20;
// The deepest a line's lists and objects may nest: the session copies and prints what it
// keeps by recursion, which a deeper value would take past the end of the stack.
inline constexpr std::size_t kMaxNesting = 256;

// A script's bytes cut into lines as they arrive, in pieces of any size: split at '\n', a
// '\r' before it dropped, numbered from 1. Blank lines (spaces and tabs only) are counted
// but not handed on, so that they cost no more than reading them. A line longer than
// kMaxLineBytes is handed on as too long, without its text, and never held whole.
class LineSplitter {
 public:
  struct Line {
    std::uint64_t number = 0;
    std::string text;
    bool tooLong = false;
  };

  // Hands every line completed by `bytes` to take(Line&&), which returns false to stop;
  // false when it did.
  template <class Take>
  bool Feed(std::string_view bytes, Take&& take) {
    while (!bytes.empty()) {
      const std::size_t end = bytes.find('\n');
      const std::string_view piece = bytes.substr(0, end);
      // One byte more than the bound may be the '\r' of a "\r\n".
      if (!m_tooLong && m_text.size() + piece.size() > kMaxLineBytes + 1) {
        m_tooLong = true;
        std::string().swap(m_text);
      }
      if (!m_tooLong) m_text.append(piece);
      if (end == std::string_view::npos) return true;
      bytes.remove_prefix(end + 1);
      if (!Complete(take)) return false;
    }
    return true;
  }
  // The input ended: hands on its last line when no '\n' ended it.
  template <class Take>
  bool Finish(Take&& take) {
    if (m_text.empty() && !m_tooLong) return true;
    return Complete(take);
  }
  // The lines completed so far, blank ones too: the number of the last.
  std::uint64_t lines() const { return m_number; }

 private:
  template <class Take>
  bool Complete(Take& take) {
    ++m_number;
    if (!m_text.empty() && m_text.back() == '\r') m_text.pop_back();
    if (m_text.size() > kMaxLineBytes) m_tooLong = true;
    if (!m_tooLong && m_text.find_first_not_of(" \t") == std::string::npos) {
      m_text.clear();  // keeps its room for the next line
      return true;
    }
    Line line{m_number, m_tooLong ? std::string() : std::move(m_text), m_tooLong};
    m_text.clear();
    m_tooLong = false;
    return take(std::move(line));
  }

  std::string m_text;  // the line so far
  bool m_tooLong = false;
  std::uint64_t m_number = 0;
};

// One line of a script as JSON: UTF-8 text without NUL bytes (JSON would end at a NUL and
// drop what follows) that parses, into *parsed. A failure otherwise, naming what is wrong and
// where (for JSON that is none: line `number`, and the column in characters from 1), in words
// that are UTF-8 themselves.
common::Status ParseLine(std::string_view text, std::uint64_t number, nlohmann::json* parsed);
// Where `text` stops being JSON and why, in the script's words: the byte (from 0) and a
// sentence; nullopt when it is JSON as far as this check goes.
struct SyntaxError {
  std::size_t at = 0;
  std::string why;
};
std::optional<SyntaxError> FindSyntaxError(std::string_view text);

// Refuses a line whose command is unknown or that has a field its command does not read: a
// misspelt field would otherwise be ignored and its default taken without a word.
common::Status CheckFields(const std::string& cmd, const nlohmann::json& line);
// The position (from 0) of the first byte of `text` that is not part of a valid UTF-8
// character (RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF), or npos.
std::size_t InvalidUtf8At(std::string_view text);

// One value of a message. Strings stay UTF-8, as the line had them: the session widens them
// for the channel.
struct ScriptValue {
  enum class Kind { kInt, kUInt, kLong, kULong, kString, kNullString, kSize };
  Kind kind = Kind::kInt;
  std::uint32_t word = 0;  // the 32 bits of the four integer kinds
  std::string text;
  std::int32_t cx = 0, cy = 0;
  friend bool operator==(const ScriptValue&, const ScriptValue&) = default;
};

struct ScriptMessage {
  std::uint32_t id = 0;
  std::vector<ScriptValue> values;
};

// The window messages a "window_message" line may name instead of giving the number. The
// numbers are the system's; script.cpp holds them to windows.h.
struct WindowMessageName {
  const char* name;
  std::uint32_t id;
};
inline constexpr WindowMessageName kWindowMessageNames[] = {
    {"WM_MOUSEMOVE", 0x0200},   {"WM_LBUTTONDOWN", 0x0201},   {"WM_LBUTTONUP", 0x0202},
    {"WM_RBUTTONDOWN", 0x0204}, {"WM_RBUTTONUP", 0x0205},     {"WM_MOUSEWHEEL", 0x020A},
    {"WM_SETCURSOR", 0x0020},   {"WM_KEYDOWN", 0x0100},       {"WM_KEYUP", 0x0101},
    {"WM_CHAR", 0x0102},        {"WM_LBUTTONDBLCLK", 0x0203},
};

// The field of a line, or a failure "missing ...".
common::Status Field(const nlohmann::json& line, const char* field, const nlohmann::json** value);
// The ranges of the channel's integers.
inline constexpr long long kInt32Min = -2147483648LL, kInt32Max = 2147483647LL,
                           kUInt32Max = 4294967295LL;

// An integer field; true and false count as 1 and 0. `fallback` when the field is missing,
// otherwise a missing field is an error like one of another type; a number outside
// [lowest, highest] is an error too, never cut down to the bits that fit.
common::Status Integer(const nlohmann::json& line, const char* field, long long* value,
                       std::optional<long long> fallback = {}, long long lowest = kInt32Min,
                       long long highest = kInt32Max);
// An integer JSON value within [lowest, highest], named `what` in the error.
common::Status IntegerValue(const nlohmann::json& value, const std::string& what, long long lowest,
                            long long highest, long long* number);
// A switch: true or false, or a number (not 0 is on). `fallback` when the field is missing.
common::Status Switch(const nlohmann::json& line, const char* field, bool* on,
                      std::optional<bool> fallback = {});
// A string field that must be a JSON string, "a path" say in `what`'s words.
common::Status Text(const nlohmann::json& line, const char* field, const char* what,
                    std::string* text);

// The fields of one line read in a row, keeping the first failure: once a read has failed,
// nothing more is read and every read gives 0, false or nothing, which the handler never uses,
// since it checks status() before it acts.
class LineFields {
 public:
  explicit LineFields(const nlohmann::json& line) : m_line(line) {}

  long long Integer(const char* field, std::optional<long long> fallback = {},
                    long long lowest = kInt32Min, long long highest = kInt32Max);
  bool Switch(const char* field, std::optional<bool> fallback = {});
  std::string Text(const char* field, const char* what);
  // A string of a message; JSON null is the null string.
  ScriptValue String(const char* field);
  // A window message: its number, or one of kWindowMessageNames.
  std::uint32_t MessageId(const char* field);

  const common::Status& status() const { return m_status; }

 private:
  // Runs read(&value) unless a read failed before; its failure is kept.
  template <class T, class Reader>
  T Read(Reader&& read) {
    T value{};
    if (m_status.ok()) m_status = read(&value);
    return value;
  }

  const nlohmann::json& m_line;
  common::Status m_status;
};

// Whether `cmd` sends one message to the host: one of the host's commands, or "raw".
bool IsMessageCommand(const std::string& cmd);
// The message a line with such a command sends, into *message; a failure when its fields do
// not make one.
common::Status MessageOf(const std::string& cmd, const nlohmann::json& line,
                         ScriptMessage* message);

}  // namespace flashplay
