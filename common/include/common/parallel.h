// Splits a pass over a large block of memory (a fill, a copy, the alpha pass of a 3840x2160
// surface) across cores. One core cannot draw the memory bandwidth that several can: a whole
// 2160p surface moves several times faster on four cores than on one.
//
// Only memory work goes to the helpers: the caller's thread does parts itself and waits for
// the others, so whatever calls the caller back (a COM object, the channel) still runs on
// the caller's thread alone, and the pass ends, with all of its stores visible, before the
// call returns. Each image (DLL or program) that includes this has its own helpers, started on
// first use and kept for the life of the process, so no frame pays for making a thread.
#pragma once

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "common/simd_copy.h"

namespace common {

namespace parallel_detail {

using PartFn = void (*)(void* context, std::size_t begin, std::size_t end);

class Helpers {
 public:
  static constexpr std::size_t kMax = 7;  // with the caller: up to 8 parts

  static Helpers& Instance() noexcept {
    // Never destroyed: at process exit the helpers are ended by the system, and a destructor
    // would wait for threads under the loader lock.
    static Helpers* const helpers = new Helpers;
    return *helpers;
  }

  // Helpers that could be started; 0 when none could, and everything then runs on the caller.
  std::size_t count() const noexcept { return m_count; }

  // False, with nothing run, when another thread is running a pass: the caller then does the
  // work alone rather than wait. The parts are taken in turn by whoever is free, the caller
  // included, so a helper the system has not scheduled yet (a busy machine) holds nothing
  // up: the caller takes its part too, and waits only for parts a helper has begun.
  bool TryRun(std::size_t parts, std::size_t count, PartFn fn, void* context) noexcept {
    if (!TryAcquireSRWLockExclusive(&m_busy)) return false;
    m_fn = fn;
    m_context = context;
    m_items = count;
    m_completed.store(0, std::memory_order_relaxed);
    // Last: a helper that takes a part from here on finds this pass's fields.
    m_next.store(std::uint64_t{parts} << 32, std::memory_order_release);
    for (std::size_t i = 1; i < parts && i <= m_count; ++i) SetEvent(m_slots[i - 1].go);
    if (!RunParts()) WaitForSingleObject(m_done, INFINITE);
    // No parts: a helper woken late, now or while the next pass is being set up, takes
    // nothing.
    m_next.store(0, std::memory_order_relaxed);
    ReleaseSRWLockExclusive(&m_busy);
    return true;
  }

  // The start of part `i` of `parts` over [0, count): parts differ by at most one item.
  static std::size_t Split(std::size_t count, std::size_t parts, std::size_t i) noexcept {
    return count / parts * i + std::min(i, count % parts);
  }

 private:
  struct Slot {
    Helpers* owner = nullptr;
    HANDLE go = nullptr;  // auto-reset: a pass to help with
  };

  Helpers() noexcept {
    m_done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!m_done) return;
    for (std::size_t i = 0; i < kMax; ++i) {
      Slot& slot = m_slots[m_count];
      slot.owner = this;
      slot.go = CreateEventW(nullptr, FALSE, FALSE, nullptr);
      HANDLE thread = slot.go ? CreateThread(nullptr, 64 * 1024, &Run, &slot,
                                             STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr)
                              : nullptr;
      if (!thread) {
        if (slot.go) CloseHandle(slot.go);
        slot = Slot{};
        break;
      }
      CloseHandle(thread);
      ++m_count;
    }
  }

  // Runs parts of the pass under way until none is left; true when this thread finished the
  // pass's last part. A helper woken late, after its pass ended, finds no part to take.
  bool RunParts() noexcept {
    bool last = false;
    for (;;) {
      // The part count travels with the index, so a part is only ever taken from the pass
      // whose fields were published with it.
      const std::uint64_t taken = m_next.fetch_add(1, std::memory_order_acq_rel);
      const std::size_t parts = static_cast<std::size_t>(taken >> 32);
      const std::size_t i = static_cast<std::size_t>(taken & 0xFFFFFFFFu);
      if (i >= parts) return last;
      const std::size_t begin = Split(m_items, parts, i), end = Split(m_items, parts, i + 1);
      m_fn(m_context, begin, end);
      last = m_completed.fetch_add(1, std::memory_order_acq_rel) + 1 == parts;
    }
  }

  static DWORD WINAPI Run(void* parameter) {
    auto* slot = static_cast<Slot*>(parameter);
    Helpers& owner = *slot->owner;
    for (;;) {
      if (WaitForSingleObject(slot->go, INFINITE) != WAIT_OBJECT_0) return 0;
      // The caller waits for the pass's last part only when a helper finished it.
      if (owner.RunParts()) SetEvent(owner.m_done);
    }
  }

  SRWLOCK m_busy = SRWLOCK_INIT;
  Slot m_slots[kMax];
  std::size_t m_count = 0;  // helpers started
  HANDLE m_done = nullptr;  // auto-reset: a helper finished a pass's last part
  // The pass under way, written by its caller before m_next is reset.
  PartFn m_fn = nullptr;
  void* m_context = nullptr;
  std::size_t m_items = 0;
  // The pass's part count (high half) and the next part to take (low half); 0: no pass.
  std::atomic<std::uint64_t> m_next{0};
  std::atomic<std::size_t> m_completed{0};
};

}  // namespace parallel_detail

// The processors this process may run on, at least 1.
inline std::size_t UsableCores() noexcept {
  DWORD_PTR process = 0, system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system) || process == 0) return 1;
  std::size_t cores = 0;
  for (; process; process &= process - 1) ++cores;
  return cores;
}

// How many parts a pass over `bytes` bytes of memory is worth splitting into. Passes up to
// those of a 1920x1080 surface (its alpha pass reads two surfaces and writes one) stay on one
// core: there the hand-over (an event per helper, tens of microseconds under Wine) and the
// caller's cache, which holds a surface it just painted and the helpers' caches do not, ate
// what the other cores gave (scripts/bench, paint_720p_warm and alpha_1080p_warm). Larger
// ones take a part per kBytesPerPart, from two to kMaxParts and the cores this process may
// use: past four parts this machine's memory bandwidth is drawn.
inline constexpr std::size_t kOneCoreBytes = std::size_t{3} * 1920 * 1080 * 4;
inline constexpr std::size_t kBytesPerPart = std::size_t{4} << 20;
inline constexpr std::size_t kMaxParts = 4;

inline std::size_t PartsFor(std::size_t bytes) noexcept {
  static const std::size_t cores = UsableCores();
  const std::size_t most = std::min(kMaxParts, cores);
  if (bytes <= kOneCoreBytes || most < 2) return 1;
  return std::clamp<std::size_t>(bytes / kBytesPerPart, 2, most);
}

// Runs work(begin, end) over [0, count) in `parts` contiguous pieces that differ in size by at
// most one item, each on whichever of the calling thread and the helpers takes it first (the
// calling thread takes at least one), and returns once all have run. With one part, no helpers, or another thread's pass under way, the calling thread
// runs work(0, count) alone. `work` must only touch memory: it may run on any thread.
template <typename Work>
void ParallelFor(std::size_t count, std::size_t parts, Work&& work) {
  if (count == 0) return;
  parts = std::min(parts, count);
  if (parts > 1) {
    auto& helpers = parallel_detail::Helpers::Instance();
    if (helpers.count() > 0) {
      using W = std::remove_reference_t<Work>;
      const parallel_detail::PartFn fn = [](void* context, std::size_t begin, std::size_t end) {
        if (begin < end) (*static_cast<W*>(context))(begin, end);
      };
      if (helpers.TryRun(parts, count, fn, const_cast<void*>(static_cast<const void*>(&work)))) {
        return;
      }
    }
  }
  work(std::size_t{0}, count);
}

// The start of part `i` of `parts` over `bytes` bytes, on a 64-byte boundary from the block's
// start, so that no two parts write the same cache line of a block that starts on one.
inline std::size_t PartStart(std::size_t bytes, std::size_t parts, std::size_t i) noexcept {
  if (i >= parts) return bytes;
  return parallel_detail::Helpers::Split(bytes / 64, parts, i) * 64;
}

// FillBytes over `parts` parts at once. The kind of store is chosen once, for the whole block.
inline void FillBytesInParts(void* to, std::uint8_t value, std::size_t bytes, Stores stores,
                             std::size_t parts) noexcept {
  if (parts <= 1 || bytes < 64 * parts) {
    FillBytes(to, value, bytes, stores);
    return;
  }
  const Stores chosen = Streams(stores, bytes) ? Stores::kStreaming : Stores::kCached;
  auto* t = static_cast<std::uint8_t*>(to);
  ParallelFor(parts, parts, [&](std::size_t first, std::size_t last) {
    const std::size_t begin = PartStart(bytes, parts, first), end = PartStart(bytes, parts, last);
    FillBytes(t + begin, value, end - begin, chosen);
  });
}

// CopyRows over `parts` bands of rows at once. The kind of store is chosen once, for the whole
// block.
inline void CopyRowsInParts(void* to, std::ptrdiff_t toStride, const void* from,
                            std::ptrdiff_t fromStride, std::size_t rowBytes, std::size_t rows,
                            Stores stores, std::size_t parts) noexcept {
  const Stores chosen = Streams(stores, rowBytes * rows) ? Stores::kStreaming : Stores::kCached;
  auto* t = static_cast<std::uint8_t*>(to);
  const auto* f = static_cast<const std::uint8_t*>(from);
  ParallelFor(rows, parts, [&](std::size_t begin, std::size_t end) {
    CopyRows(t + static_cast<std::ptrdiff_t>(begin) * toStride, toStride,
             f + static_cast<std::ptrdiff_t>(begin) * fromStride, fromStride, rowBytes,
             end - begin, chosen);
  });
}

}  // namespace common
