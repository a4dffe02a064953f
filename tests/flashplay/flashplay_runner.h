// Runs flashplay.exe as a user does, from the tests beside it.
#pragma once

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <stb/stb_image.h>

#include "common/exe_folder.h"
#include "image/image.h"
#include "standin_versions.h"

namespace flashplay_test {

// This test exe's folder, without the trailing backslash.
inline std::wstring Here() {
  std::wstring folder = common::ExeFolder();
  if (!folder.empty()) folder.pop_back();
  return folder;
}
inline std::wstring Sample(const wchar_t* name) {
  return std::wstring(kStandinSamplesDir) + L"\\" + name;
}

// A folder of the test's own, removed with everything in it when the test ends.
class TempFolder {
 public:
  explicit TempFolder(const wchar_t* name) {
    wchar_t dir[MAX_PATH];
    GetTempPathW(MAX_PATH, dir);
    m_path = std::wstring(dir) + L"flashplay-test-" + std::to_wstring(GetCurrentProcessId()) +
             L"-" + name;
    CreateDirectoryW(m_path.c_str(), nullptr);
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
  }
  operator const std::wstring&() const { return m_path; }
  std::wstring operator+(const wchar_t* tail) const { return m_path + tail; }

 private:
  std::wstring m_path;
};

inline std::string ReadAll(const std::wstring& path) {
  std::ifstream in(path.c_str(), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A PNG file decoded to RGBA, or an empty image when it is missing or no PNG.
inline flashplay::Image ReadPng(const std::wstring& path) {
  const std::string bytes = ReadAll(path);
  int w = 0, h = 0, n = 0;
  unsigned char* data = stbi_load_from_memory(reinterpret_cast<const unsigned char*>(bytes.data()),
                                              static_cast<int>(bytes.size()), &w, &h, &n, 4);
  flashplay::Image image;
  if (!data) return image;
  image.width = w;
  image.height = h;
  image.rgba.assign(data, data + static_cast<std::size_t>(w) * h * 4);
  stbi_image_free(data);
  return image;
}

// The files a failing check writes, named after one prefix: `folder`\frame_0003.KIND.png for
// frame 3 of a capture (KIND: actual, golden or diff).
inline std::wstring CheckFile(const std::wstring& folder, int index, const wchar_t* kind) {
  wchar_t name[48];
  _snwprintf(name, 48, L"\\frame_%04d.%ls.png", index, kind);
  return folder + name;
}
inline std::wstring DiffFile(const std::wstring& folder, int index) {
  return CheckFile(folder, index, L"diff");
}

// Every non-empty line of a run's standard output as JSON (a line that is none throws, which
// fails the test), the C runtime's carriage returns dropped.
inline std::vector<nlohmann::json> JsonLines(const std::string& out) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(nlohmann::json::parse(line));
  }
  return lines;
}

// The first line at or after `from` whose fields include all of `fields`; -1 when none.
inline int FindLine(const std::vector<nlohmann::json>& lines, const nlohmann::json& fields,
                    int from = 0) {
  for (int i = from; i < static_cast<int>(lines.size()); ++i) {
    bool all = true;
    for (const auto& [key, value] : fields.items()) {
      if (!lines[i].contains(key) || lines[i][key] != value) all = false;
    }
    if (all) return i;
  }
  return -1;
}

struct RunResult {
  DWORD exitCode = 0xFFFFFFFF;
  std::string out, err;
};

// Runs flashplay.exe with these arguments (quoted as the Windows rules want), output to files.
// `input`, when given, is written to a file that becomes the tool's standard input.
// `outDevice`, when given, is a device (e.g. NUL) that becomes its standard output instead.
inline RunResult Flashplay(const std::vector<std::wstring>& args, const std::wstring& work,
                           const std::string* input = nullptr, const wchar_t* outDevice = nullptr) {
  std::wstring line = L"\"" + Here() + L"\\flashplay.exe\"";
  for (const auto& a : args) line += L" \"" + a + L"\"";
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  // Files of this run alone: a service process of the run before may still hold that run's
  // files open for a moment after the tool has ended, and its output must not be read as ours.
  static int runs = 0;
  const std::wstring number = std::to_wstring(++runs);
  std::wstring outPath = work + L"\\stdout-" + number + L".txt",
               errPath = work + L"\\stderr-" + number + L".txt";
  HANDLE out = outDevice ? CreateFileW(outDevice, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       &inherit, OPEN_EXISTING, 0, nullptr)
                         : CreateFileW(outPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                                       CREATE_ALWAYS, 0, nullptr);
  HANDLE err = CreateFileW(errPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                           0, nullptr);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  HANDLE in = INVALID_HANDLE_VALUE;
  if (input) {
    std::wstring inPath = work + L"\\stdin-" + number + L".txt";
    std::ofstream(inPath.c_str(), std::ios::binary) << *input;
    in = CreateFileW(inPath.c_str(), GENERIC_READ, FILE_SHARE_READ, &inherit, OPEN_EXISTING, 0,
                     nullptr);
  }
  si.hStdInput = in;
  si.hStdOutput = out;
  si.hStdError = err;
  PROCESS_INFORMATION pi{};
  RunResult run;
  if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, work.c_str(), &si,
                     &pi)) {
    if (WaitForSingleObject(pi.hProcess, 60000) != WAIT_OBJECT_0)
      TerminateProcess(pi.hProcess, 999);
    GetExitCodeProcess(pi.hProcess, &run.exitCode);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
  CloseHandle(out);
  CloseHandle(err);
  if (in != INVALID_HANDLE_VALUE) CloseHandle(in);
  run.out = ReadAll(outPath);
  run.err = ReadAll(errPath);
  return run;
}

}  // namespace flashplay_test
