// A latency probe for benchmarks. When the environment variable FLASHCTL_LATENCY_RING names a
// file mapping (made by the benchmark, laid out as latency_ring::Header), every invalidation
// of a control in this process is recorded there with its QueryPerformanceCounter value and
// the root level's frame, so the benchmark can time each frame from the control's
// invalidation to the client presenting it. QPC is one clock for every process of a machine
// (also under Wine), so the two ends compare directly. Nothing is written to disk and nothing
// is sent per frame; without the variable a call costs one test of a pointer.
#pragma once

#include <cstdint>

namespace standin {

class Player;

namespace latency_ring {

inline constexpr wchar_t kVariable[] = L"FLASHCTL_LATENCY_RING";
inline constexpr std::uint32_t kMagic = 0x4C545052;
inline constexpr std::uint32_t kCapacity = 8192;  // entries

struct Entry {
  std::int64_t qpc;                 // QueryPerformanceCounter at the invalidation
  std::int32_t frame;               // the root level's frame then, -1 without a movie
  volatile std::uint32_t sequence;  // index + 1, stored last: the entry is whole when it matches
};

// Written by the controls, read by the benchmark once the controls are idle.
struct Header {
  std::uint32_t magic;     // kMagic, set by the benchmark
  std::uint32_t capacity;  // kCapacity, set by the benchmark
  volatile long next;      // entries written so far; entry i lives at i % capacity
  std::uint32_t reserved;
  Entry entries[kCapacity];
};

}  // namespace latency_ring

namespace latency_probe {

// Records one invalidation; `player` says which frame it shows.
void Invalidated(const Player& player);

}  // namespace latency_probe
}  // namespace standin
