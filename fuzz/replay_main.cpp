// Runs every file of the folders on the command line once through a fuzz target, as libFuzzer
// does with a corpus, without libFuzzer: the tests build the targets with MinGW and replay
// their seed corpora under Wine, so that a finding fixed once stays fixed. A folder that is
// missing or holds no file is a failure, so that a replay of nothing cannot pass.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
// As the tests' main does: Wine now and then crashes a process while tearing it down, so the
// result is left where scripts/wine-run finds it and the process ends itself.
[[noreturn]] void Exit(int result) {
  std::fflush(stdout);
  std::fflush(stderr);
  wchar_t path[MAX_PATH];
  DWORD n = GetEnvironmentVariableW(L"FLASHHOST_EXIT_NOTE", path, MAX_PATH);
  if (n > 0 && n < MAX_PATH) {
    HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      std::string text = std::to_string(result);
      DWORD written = 0;
      WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
      FlushFileBuffers(file);
      CloseHandle(file);
    }
  }
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(result));
  std::_Exit(result);
}
#else
[[noreturn]] void Exit(int result) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(result);
}
#endif

// The files of a folder, in name order so that a failure reproduces in the same place.
std::vector<fs::path> CorpusFiles(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code error;
  if (!fs::is_directory(folder, error)) return files;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, error))
    if (entry.is_regular_file(error)) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  return files;
}

// For messages, in UTF-8 whatever the path holds.
std::string Show(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

bool ReadFile(const fs::path& file, std::vector<std::uint8_t>& bytes) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

int Replay(const std::vector<fs::path>& folders) {
  if (folders.empty()) {
    std::fprintf(stderr, "usage: replay FOLDER...\n");
    return 2;
  }
  std::size_t inputs = 0;
  for (const fs::path& folder : folders) {
    const std::vector<fs::path> files = CorpusFiles(folder);
    if (files.empty()) {
      std::fprintf(stderr, "replay: %s is missing or holds no file\n", Show(folder).c_str());
      return 1;
    }
    for (const fs::path& file : files) {
      std::vector<std::uint8_t> bytes;
      if (!ReadFile(file, bytes)) {
        std::fprintf(stderr, "replay: cannot read %s\n", Show(file).c_str());
        return 1;
      }
      // Named before it runs: a failed check aborts the process.
      std::fprintf(stderr, "replay: %s (%zu bytes)\n", Show(file).c_str(), bytes.size());
      std::fflush(stderr);
      // A buffer of exactly the input's size, so that a read past its end is a read past an
      // allocation, as under libFuzzer.
      auto copy = std::make_unique<std::uint8_t[]>(bytes.size());
      std::copy(bytes.begin(), bytes.end(), copy.get());
      int result = 0;
      try {
        result = LLVMFuzzerTestOneInput(copy.get(), bytes.size());
      } catch (const std::exception& e) {
        std::fprintf(stderr, "replay: %s threw: %s\n", Show(file).c_str(), e.what());
        return 1;
      } catch (...) {
        std::fprintf(stderr, "replay: %s threw\n", Show(file).c_str());
        return 1;
      }
      // libFuzzer's contract: 0, or -1 for an input the target does not want in its corpus.
      if (result != 0 && result != -1) {
        std::fprintf(stderr, "replay: %s returned %d\n", Show(file).c_str(), result);
        return 1;
      }
      ++inputs;
    }
  }
  std::printf("replay: %zu inputs passed\n", inputs);
  return 0;
}

}  // namespace

#ifdef _WIN32
// Wide arguments, so that a corpus under any path is found.
int wmain(int argc, wchar_t** argv) {
  std::vector<fs::path> folders(argv + 1, argv + argc);
  Exit(Replay(folders));
}
#else
int main(int argc, char** argv) {
  std::vector<fs::path> folders(argv + 1, argv + argc);
  Exit(Replay(folders));
}
#endif
