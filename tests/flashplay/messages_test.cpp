// Messages that name a Windows error get the system's words for it, whichever way the SDK or
// the channel named the code, once, and on one line.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "base/files.h"

namespace {

// The expected texts are built from what SystemMessage returns on the running system, so the rows
// hold whatever language Windows speaks. WithSystemMessage must put those words before the
// bracketed code: "a send failed with error 109" becomes "a send failed: <words> (error 109)".
TEST(Messages, AWindowsErrorGetsTheSystemsWords) {
  const std::string denied = flashplay::SystemMessage(ERROR_ACCESS_DENIED);
  const std::string broken = flashplay::SystemMessage(ERROR_BROKEN_PIPE);
  // A bare "error 5" here would mean that no words were found, and the rows built on them would
  // prove nothing, so the test stops.
  ASSERT_NE(denied, "error 5") << "the system has words for error 5";
  const struct {
    const char* name;
    std::string message;
    // The code handed over beside the message; 0 stands for none, and then only the text can name
    // one.
    DWORD win32;
    std::string expected;
  } cases[] = {
      {"a code in brackets", "cannot start x.exe (error 5)", 0,
       "cannot start x.exe: " + denied + " (error 5)"},
      {"a code after with", "a send failed with error 109", 0,
       "a send failed: " + broken + " (error 109)"},
      {"text after the code", "the pipe broke (error 109) at once", 0,
       "the pipe broke: " + broken + " (error 109) at once"},
      {"only the code beside it", "cannot map the surface", 5,
       "cannot map the surface: " + denied + " (error 5)"},
      {"the words there already", "cannot start x.exe: " + denied + " (error 5)", 5,
       "cannot start x.exe: " + denied + " (error 5)"},
      {"no code at all", "the view was refused", 0, "the view was refused"},
      {"a code the system has no words for", "odd (error 1234567)", 0, "odd (error 1234567)"},
      {"brackets that are no code", "frame (error margin) small", 0, "frame (error margin) small"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(flashplay::WithSystemMessage(c.message, c.win32), c.expected) << c.name;
  }
  // Windows ends many of its messages with a full stop and a line break, which would split a
  // sentence they are put into.
  for (DWORD code : {ERROR_ACCESS_DENIED, ERROR_BAD_EXE_FORMAT, ERROR_BROKEN_PIPE}) {
    const std::string words = flashplay::SystemMessage(code);
    EXPECT_EQ(words.find_first_of("\r\n"), std::string::npos) << code;
    // Calling back() on an empty string is undefined, so this check has to be fatal and come
    // first.
    ASSERT_FALSE(words.empty());
    EXPECT_NE(words.back(), '.') << code;
    EXPECT_NE(words.back(), ' ') << code;
  }
}

}  // namespace
