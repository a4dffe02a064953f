// The plain peer of the pipe round-trip baseline: started like flashsvc.exe, with the same
// pipe argument, it connects, reads the two sizes the client sends first (request and reply
// bytes, 32 bits each) and then answers every request with a reply. Nothing else runs in it.
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/command_line.h"

namespace {

bool ReadAll(HANDLE pipe, void* data, std::size_t size) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    DWORD read = 0;
    if (!ReadFile(pipe, p, static_cast<DWORD>(size), &read, nullptr)) return false;
    p += read;
    size -= read;
  }
  return true;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  const std::wstring line = GetCommandLineW();
  const auto found = protocol::FindPipeArgument(std::u16string(line.begin(), line.end()));
  if (found.status != protocol::PipeArgumentStatus::kFound) return 2;
  const std::wstring name(found.pipeName.begin(), found.pipeName.end());
  HANDLE pipe = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) return 3;
  std::uint32_t sizes[2] = {};
  if (!ReadAll(pipe, sizes, sizeof sizes) || sizes[0] > 65536 || sizes[1] > 65536) return 4;
  std::vector<char> in(sizes[0]), out(sizes[1], 'r');
  for (;;) {
    if (!ReadAll(pipe, in.data(), in.size())) return 0;  // the client is done
    DWORD written = 0;
    if (!WriteFile(pipe, out.data(), static_cast<DWORD>(out.size()), &written, nullptr)) return 0;
  }
}
