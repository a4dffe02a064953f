/*
 * Gathers the log lines that the service and its channel write during one run and prints them with
 * a label. The constructor has to run before the service starts, because it sets the variables the
 * service inherits and notes each file's size. Report prints what lies beyond that size and must
 * come before the destructor, which deletes the files made here.
 */
#include "diagnostics.h"

#include <windows.h>

#include <fstream>
#include <sstream>

#include "common/text.h"

namespace flashplay {
namespace {

unsigned long long FileSize(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return 0;
  // Widened before the shift, which would be undefined on a 32-bit value: high 1 and low 5 give
  // 4294967301.
  return (static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

std::wstring Variable(const wchar_t* name) {
  wchar_t value[MAX_PATH];
  const DWORD length = GetEnvironmentVariableW(name, value, MAX_PATH);
  // When the buffer is too small the call returns the size needed, so a length of MAX_PATH or more
  // means `value` holds no usable text.
  return length > 0 && length < MAX_PATH ? std::wstring(value, length) : std::wstring();
}

}  // namespace

ServiceDiagnostics::ServiceDiagnostics() {
  wchar_t temp[MAX_PATH];
  const DWORD tempLength = GetTempPathW(MAX_PATH, temp);
  const std::wstring stem = std::wstring(temp, tempLength < MAX_PATH ? tempLength : 0) +
                            L"flashplay-" + std::to_wstring(GetCurrentProcessId()) + L"-";
  const struct {
    const wchar_t* variable;
    const char* label;
    const wchar_t* file;
  } kSources[] = {
      {L"FLASHHOST_LOG", "service log", L"service.log"},
      {L"CORVANE_LOG", "channel log", L"channel.log"},
      {L"CORVANE_STATS", "channel figures", L"channel-figures.txt"},
  };
  for (const auto& source : kSources) {
    Source s{source.variable, source.label, Variable(source.variable)};
    if (s.path.empty()) {
      s.path = stem + source.file;
      s.ours = true;
      DeleteFileW(s.path.c_str());  // a file of an earlier process with this id
      SetEnvironmentVariableW(source.variable, s.path.c_str());
    }
    // Taken after the deletion above. A file that held 5000 bytes is shown from byte 5000, a new
    // one from 0.
    s.from = FileSize(s.path);
    m_sources.push_back(std::move(s));
  }
}

ServiceDiagnostics::~ServiceDiagnostics() {
  for (const Source& source : m_sources) {
    if (!source.ours) continue;
    DeleteFileW(source.path.c_str());
    SetEnvironmentVariableW(source.variable, nullptr);
  }
}

void ServiceDiagnostics::Report(std::ostream& out) const {
  for (const Source& source : m_sources) {
    std::ifstream in(source.path.c_str(), std::ios::binary);
    if (!in) continue;
    in.seekg(static_cast<std::streamoff>(source.from));
    for (std::string line; std::getline(in, line);) {
      // Binary mode keeps the carriage return of a Windows line ending, so it is removed here.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty()) out << "flashplay: " << source.label << ": " << line << "\n";
    }
  }
  out.flush();
}

}  // namespace flashplay
