#include "latency_probe.h"

#include <windows.h>

#include "player.h"

namespace standin::latency_probe {
namespace {

latency_ring::Header* OpenRing() {
  wchar_t name[256];
  const DWORD length = GetEnvironmentVariableW(latency_ring::kVariable, name, 256);
  if (length == 0 || length >= 256) return nullptr;
  HANDLE mapping = OpenFileMappingW(FILE_MAP_WRITE | FILE_MAP_READ, FALSE, name);
  if (!mapping) return nullptr;
  void* view =
      MapViewOfFile(mapping, FILE_MAP_WRITE | FILE_MAP_READ, 0, 0, sizeof(latency_ring::Header));
  // The view keeps the section alive; both live as long as the process.
  CloseHandle(mapping);
  auto* header = static_cast<latency_ring::Header*>(view);
  if (header &&
      (header->magic != latency_ring::kMagic || header->capacity != latency_ring::kCapacity)) {
    UnmapViewOfFile(view);
    return nullptr;
  }
  return header;
}

}  // namespace

void Invalidated(const Player& player) {
  // Looked up once per process: the benchmark sets the variable before starting the service.
  static latency_ring::Header* const ring = OpenRing();
  if (!ring) return;
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  const Layer* root = player.Find(0);
  const long index = InterlockedIncrement(&ring->next) - 1;
  latency_ring::Entry& entry =
      ring->entries[static_cast<std::uint32_t>(index) % latency_ring::kCapacity];
  entry.qpc = now.QuadPart;
  entry.frame = root ? root->frame : -1;
  // The interlocked store is a full barrier, so a reader that sees the sequence sees the rest.
  InterlockedExchange(reinterpret_cast<volatile LONG*>(&entry.sequence),
                      static_cast<LONG>(index + 1));
}

}  // namespace standin::latency_probe
