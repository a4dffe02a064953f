// Runs `flashplay --script -` with its standard input and output on pipes, so that a test can
// look at the world (a file the control writes, say) at the moment an event is printed.
#pragma once

#include <windows.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/win.h"
#include "flashplay_runner.h"

namespace flashplay_test {

class LiveScript {
 public:
  explicit LiveScript(const std::wstring& work) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    common::UniqueHandle childIn, childOut;
    if (!CreatePipe(childIn.put(), m_in.put(), &inherit, 0) ||
        !CreatePipe(m_out.put(), childOut.put(), &inherit, 0))
      return;
    SetHandleInformation(m_in.get(), HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(m_out.get(), HANDLE_FLAG_INHERIT, 0);
    common::UniqueHandle err(
        CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = childIn.get();
    si.hStdOutput = childOut.get();
    si.hStdError = err.get();
    std::wstring line = L"\"" + Here() + L"\\flashplay.exe\" --script -";
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, work.c_str(), &si,
                        &pi))
      return;
    m_process.reset(pi.hProcess);
    CloseHandle(pi.hThread);
  }
  ~LiveScript() {
    if (m_process && WaitForSingleObject(m_process.get(), 0) != WAIT_OBJECT_0)
      TerminateProcess(m_process.get(), 999);
  }
  LiveScript(const LiveScript&) = delete;
  LiveScript& operator=(const LiveScript&) = delete;

  bool started() const { return static_cast<bool>(m_process); }

  bool Send(const std::string& line) {
    const std::string text = line + "\n";
    DWORD written = 0;
    return WriteFile(m_in.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
           written == text.size();
  }

  // The next event line, or nullopt when flashplay's output ended or nothing came in time.
  std::optional<nlohmann::json> Next(DWORD timeoutMs = 30000) {
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    for (;;) {
      const auto end = m_pending.find('\n');
      if (end != std::string::npos) {
        std::string line = m_pending.substr(0, end);
        m_pending.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        return nlohmann::json::parse(line);
      }
      DWORD available = 0;
      if (!PeekNamedPipe(m_out.get(), nullptr, 0, nullptr, &available, nullptr))
        return std::nullopt;  // flashplay ended and its output with it
      if (available == 0) {
        if (GetTickCount64() >= deadline) return std::nullopt;
        Sleep(5);
        continue;
      }
      char buffer[4096];
      DWORD read = 0;
      if (!ReadFile(m_out.get(), buffer, sizeof buffer, &read, nullptr) || read == 0)
        return std::nullopt;
      m_pending.append(buffer, read);
    }
  }

  // Ends the input and waits for flashplay's exit code; what it still prints is dropped.
  DWORD Finish() {
    m_in.reset();
    while (Next(60000)) {
    }
    DWORD code = 0xFFFFFFFF;
    if (m_process && WaitForSingleObject(m_process.get(), 60000) == WAIT_OBJECT_0)
      GetExitCodeProcess(m_process.get(), &code);
    return code;
  }

 private:
  common::UniqueHandle m_in, m_out, m_process;
  std::string m_pending;
};

}  // namespace flashplay_test
