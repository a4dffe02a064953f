// The stand-in's latency ring, as the benchmarks read it. When the environment variable
// FLASHCTL_LATENCY_RING names a file mapping (made by the benchmark, laid out as Header), every
// invalidation of a control in this process is recorded there with its QueryPerformanceCounter
// value and the root level's frame, so the benchmark can time each frame from the control's
// invalidation to the client presenting it. QPC is one clock for every process of a machine
// (also under Wine), so the two ends compare directly.
#pragma once

#include <cstdint>

namespace standin::latency_ring {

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

}  // namespace standin::latency_ring
