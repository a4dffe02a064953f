// flashplay's exit codes, also listed in --help and docs/flashplay.md.
#pragma once

namespace flashplay {

enum ExitCode : int {
  kExitOk = 0,
  kExitFailure = 1,        // an output could not be written, or a script line failed
  kExitUsage = 2,          // a bad command line
  kExitServiceFailed = 3,  // the service did not start, or was lost while playing
  kExitCreateFailed = 4,   // the control could not be created
  kExitMovieFailed = 5,    // the movie is missing, failed to load, or showed no frame
  kExitIdle = 6,           // the movie stopped repainting: the capture ended with what it had
  kExitCompareFailed = 7,  // captured frames differ from the golden frames
  kExitInternal = 8,       // flashplay itself failed (e.g. out of memory)
  kExitFellBehind = 9,     // the outputs fell behind real time: the capture stopped
  // A script whose every line succeeded, in a session where the service reported a failure
  // (create_failed or error events).
  kExitServiceReported = 10,
  kExitNoDisplay = 11,  // --window (or a script's window) and no window can be shown
  kExitInterrupted = 130,  // Ctrl-C, Ctrl-Break or the console closing (as shells count it)
};

// What a step of a run hands back: go on with the next step, or end the run with an exit
// code (the step has already said why). True in a condition when the run ends, so that a
// caller reads `if (const Outcome end = Step()) return end.exitCode();`.
class [[nodiscard]] Outcome {
 public:
  [[nodiscard]] static constexpr Outcome GoOn() noexcept { return Outcome(false, kExitOk); }
  [[nodiscard]] static constexpr Outcome Exit(int code) noexcept { return Outcome(true, code); }

  constexpr bool ends() const noexcept { return m_ends; }
  explicit constexpr operator bool() const noexcept { return m_ends; }
  // The code to exit with; only meaningful when the run ends.
  constexpr int exitCode() const noexcept { return m_code; }

 private:
  constexpr Outcome(bool ends, int code) noexcept : m_ends(ends), m_code(code) {}
  bool m_ends;
  int m_code;
};

}  // namespace flashplay
