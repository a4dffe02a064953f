// The vector copy and fill against memcpy and memset: every size from nothing to a few wide
// steps, at every offset of source and destination within 16 bytes, with both kinds of store,
// and a few blocks large enough to stream on their own. Guard bytes on both sides of the
// destination show that nothing is written outside the block.
#include "common/simd_copy.h"

#include "common/parallel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace {

using common::Stores;

constexpr std::size_t kGuard = 64;
constexpr std::uint8_t kGuardByte = 0xA5;

const struct {
  const char* name;
  Stores stores;
} kStores[] = {
    {"cached", Stores::kCached},
    {"streaming", Stores::kStreaming},
    {"chosen by size", Stores::kAuto},
};

std::vector<std::uint8_t> Noise(std::size_t bytes, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<std::uint8_t> out(bytes);
  for (auto& b : out) b = static_cast<std::uint8_t>(random());
  return out;
}

// A 16-byte-aligned start inside `v` plus `offset`, with kGuard bytes before it.
std::uint8_t* At(std::vector<std::uint8_t>& v, std::size_t offset) {
  auto base = reinterpret_cast<std::uintptr_t>(v.data()) + kGuard;
  base = (base + 15) & ~std::uintptr_t{15};
  return reinterpret_cast<std::uint8_t*>(base) + offset;
}

// The block at `offset` with the guards on both sides, as bytes: two vectors of the same
// size may be aligned differently, so their blocks are compared, not the vectors.
std::vector<std::uint8_t> Window(std::vector<std::uint8_t>& v, std::size_t offset,
                                 std::size_t bytes) {
  const std::uint8_t* at = At(v, offset);
  return std::vector<std::uint8_t>(at - kGuard, at + bytes + kGuard);
}

// The sizes: all small ones (heads, tails and the 16- and 64-byte steps, each with every
// remainder), some odd mid-sized ones, and blocks on both sides of the streaming threshold.
std::vector<std::size_t> Sizes() {
  std::vector<std::size_t> sizes;
  for (std::size_t n = 0; n <= 200; ++n) sizes.push_back(n);
  for (std::size_t n : {255u, 256u, 257u, 1023u, 4097u, 65535u}) sizes.push_back(n);
  return sizes;
}

void ExpectCopyLikeMemcpy(std::size_t bytes, std::size_t fromOffset, std::size_t toOffset,
                          Stores stores, const char* storesName) {
  std::vector<std::uint8_t> source = Noise(bytes + 2 * kGuard + 32, std::uint32_t(bytes) + 1);
  std::vector<std::uint8_t> ours(bytes + 2 * kGuard + 32, kGuardByte);
  std::vector<std::uint8_t> theirs = ours;
  const std::uint8_t* from = At(source, fromOffset);
  common::CopyBytes(At(ours, toOffset), from, bytes, stores);
  std::memcpy(At(theirs, toOffset), from, bytes);
  ASSERT_TRUE(Window(ours, toOffset, bytes) == Window(theirs, toOffset, bytes))
      << storesName << ": " << bytes << " bytes from offset " << fromOffset << " to offset "
      << toOffset;
}

void ExpectFillLikeMemset(std::size_t bytes, std::size_t toOffset, std::uint8_t value,
                          Stores stores, const char* storesName) {
  std::vector<std::uint8_t> ours(bytes + 2 * kGuard + 32, kGuardByte);
  std::vector<std::uint8_t> theirs = ours;
  common::FillBytes(At(ours, toOffset), value, bytes, stores);
  std::memset(At(theirs, toOffset), value, bytes);
  ASSERT_TRUE(Window(ours, toOffset, bytes) == Window(theirs, toOffset, bytes))
      << storesName << ": " << bytes << " bytes of " << int(value) << " at offset " << toOffset;
}

TEST(SimdCopy, CopiesLikeMemcpyAtEverySizeAndOffset) {
  for (const auto& s : kStores) {
    for (std::size_t bytes : Sizes()) {
      for (std::size_t from = 0; from < 16; ++from) {
        for (std::size_t to = 0; to < 16; ++to) {
          ExpectCopyLikeMemcpy(bytes, from, to, s.stores, s.name);
          if (HasFatalFailure()) return;
        }
      }
    }
  }
}

TEST(SimdCopy, CopiesLargeBlocksLikeMemcpy) {
  // Below, at and above the size from which the stores stream when the kind is chosen.
  const std::size_t t = common::kStreamingBytes;
  for (const auto& s : kStores) {
    for (std::size_t bytes : {t - 4, t, t + 13, 3 * t + 7}) {
      for (std::size_t offset : {0u, 3u, 4u, 15u}) {
        ExpectCopyLikeMemcpy(bytes, offset, (offset * 5) % 16, s.stores, s.name);
        if (HasFatalFailure()) return;
      }
    }
  }
}

TEST(SimdCopy, FillsLikeMemsetAtEverySizeAndOffset) {
  for (const auto& s : kStores) {
    for (std::uint8_t value : {std::uint8_t{0x00}, std::uint8_t{0xFF}, std::uint8_t{0x5A}}) {
      for (std::size_t bytes : Sizes()) {
        for (std::size_t to = 0; to < 16; ++to) {
          ExpectFillLikeMemset(bytes, to, value, s.stores, s.name);
          if (HasFatalFailure()) return;
        }
      }
    }
  }
}

TEST(SimdCopy, FillsLargeBlocksLikeMemset) {
  const std::size_t t = common::kStreamingBytes;
  for (const auto& s : kStores) {
    for (std::size_t bytes : {t - 4, t, t + 13, 3 * t + 7}) {
      for (std::size_t offset : {0u, 1u, 4u, 12u}) {
        ExpectFillLikeMemset(bytes, offset, 0xC3, s.stores, s.name);
        if (HasFatalFailure()) return;
      }
    }
  }
}

// Rows of a rectangle between blocks of different strides, bottom-up sources and packed rows
// (copied as one block) included; the destination's padding between rows stays as it was.
TEST(SimdCopy, CopiesRowsLikeOneMemcpyPerRow) {
  const struct {
    const char* name;
    std::size_t rowBytes;
    std::size_t rows;
    std::ptrdiff_t fromStride;
    std::ptrdiff_t toStride;
    std::size_t fromOffset;
    std::size_t toOffset;
  } rows[] = {
      {"one pixel", 4, 1, 4, 4, 0, 0},
      {"a narrow column", 4, 37, 64, 4000, 4, 12},
      {"odd widths and offsets", 52, 9, 100, 76, 3, 9},
      {"packed rows on both sides", 1280 * 4, 20, 1280 * 4, 1280 * 4, 0, 0},
      {"packed rows, unaligned", 4 * 33, 50, 4 * 33, 4 * 33, 4, 8},
      {"bottom-up source", 4 * 19, 11, -4 * 32, 4 * 20, 0, 4},
      {"wide rectangle inside a larger surface", 4 * 700, 400, 4 * 1280, 4 * 1280, 4 * 13, 4 * 13},
  };
  for (const auto& s : kStores) {
    for (std::size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
      const auto& r = rows[i];
      const std::size_t fromSpan = std::size_t(std::abs(r.fromStride)) * r.rows + 64;
      const std::size_t toSpan = std::size_t(r.toStride) * r.rows;
      std::vector<std::uint8_t> source = Noise(fromSpan + 2 * kGuard + 32, std::uint32_t(i) + 7);
      std::vector<std::uint8_t> ours(toSpan + 2 * kGuard + 32, kGuardByte);
      std::vector<std::uint8_t> theirs = ours;
      // A bottom-up source starts at its last row in memory.
      const std::uint8_t* from =
          At(source, r.fromOffset) + (r.fromStride < 0 ? -r.fromStride * (r.rows - 1) : 0);
      common::CopyRows(At(ours, r.toOffset), r.toStride, from, r.fromStride, r.rowBytes, r.rows,
                       s.stores);
      for (std::size_t y = 0; y < r.rows; ++y) {
        std::memcpy(At(theirs, r.toOffset) + y * r.toStride,
                    from + std::ptrdiff_t(y) * r.fromStride, r.rowBytes);
      }
      EXPECT_TRUE(Window(ours, r.toOffset, toSpan) == Window(theirs, r.toOffset, toSpan))
          << s.name << ", row " << i << " (" << r.name << ")";
    }
  }
}

// The same fills and copies split over several cores: every split gives the one-core result,
// with blocks that do not divide evenly, that start off a cache line, and that have fewer
// rows (or 64-byte pieces) than parts; the bytes at the parts' seams and past the block's
// ends are the ones a wrong split would get wrong.
const std::size_t kParts[] = {1, 2, 3, 4, 7, 8, 13};

TEST(SimdCopyInParts, FillsLikeMemsetWhateverTheSplit) {
  for (const auto& s : kStores) {
    for (std::size_t parts : kParts) {
      for (std::size_t bytes : {std::size_t{0}, std::size_t{1}, std::size_t{63}, std::size_t{64},
                                std::size_t{64 * 7 + 5}, std::size_t{64 * 13}, std::size_t{100003},
                                common::kStreamingBytes + 36}) {
        for (std::size_t offset : {0u, 4u, 13u}) {
          std::vector<std::uint8_t> ours(bytes + 2 * kGuard + 32, kGuardByte);
          std::vector<std::uint8_t> theirs = ours;
          common::FillBytesInParts(At(ours, offset), 0x3C, bytes, s.stores, parts);
          std::memset(At(theirs, offset), 0x3C, bytes);
          ASSERT_TRUE(Window(ours, offset, bytes) == Window(theirs, offset, bytes))
              << s.name << ": " << bytes << " bytes at offset " << offset << " in " << parts
              << " parts";
        }
      }
    }
  }
}

TEST(SimdCopyInParts, CopiesRowsLikeOneMemcpyPerRowWhateverTheSplit) {
  const struct {
    const char* name;
    std::size_t rowBytes, rows;
    std::ptrdiff_t fromStride, toStride;
  } rows[] = {
      {"one pixel", 4, 1, 4, 4},
      {"one row", 4 * 3840, 1, 4 * 3840, 4 * 3840},
      {"fewer rows than parts", 4 * 31, 5, 4 * 40, 4 * 33},
      {"odd rows, gaps on both sides", 4 * 17, 97, 4 * 19, 4 * 21},
      {"packed rows", 4 * 640, 211, 4 * 640, 4 * 640},
      {"bottom-up source", 4 * 19, 23, -4 * 32, 4 * 20},
  };
  for (const auto& s : kStores) {
    for (std::size_t parts : kParts) {
      for (std::size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
        const auto& r = rows[i];
        const std::size_t fromSpan = std::size_t(std::abs(r.fromStride)) * r.rows + 64;
        const std::size_t toSpan = std::size_t(r.toStride) * r.rows;
        std::vector<std::uint8_t> source = Noise(fromSpan + 2 * kGuard + 32, std::uint32_t(i) + 3);
        std::vector<std::uint8_t> ours(toSpan + 2 * kGuard + 32, kGuardByte);
        std::vector<std::uint8_t> theirs = ours;
        const std::uint8_t* from =
            At(source, 4) + (r.fromStride < 0 ? -r.fromStride * std::ptrdiff_t(r.rows - 1) : 0);
        common::CopyRowsInParts(At(ours, 8), r.toStride, from, r.fromStride, r.rowBytes, r.rows,
                                s.stores, parts);
        for (std::size_t y = 0; y < r.rows; ++y) {
          std::memcpy(At(theirs, 8) + y * r.toStride, from + std::ptrdiff_t(y) * r.fromStride,
                      r.rowBytes);
        }
        EXPECT_TRUE(Window(ours, 8, toSpan) == Window(theirs, 8, toSpan))
            << s.name << ", " << r.name << ", " << parts << " parts";
      }
    }
  }
}

// The helpers run the parts at once: a part that waits for all the others to have started
// ends only when as many parts as there are run side by side, the caller's among them.
TEST(SimdCopyInParts, PartsRunOnHelpersAtOnce) {
  const std::size_t parts = 4;
  std::atomic<int> started{0};
  std::atomic<bool> timedOut{false};
  const DWORD caller = GetCurrentThreadId();
  std::vector<DWORD> threads(parts);
  common::ParallelFor(parts, parts, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) threads[i] = GetCurrentThreadId();
    ++started;
    const ULONGLONG until = GetTickCount64() + 10000;
    while (started.load() < int(parts)) {
      if (GetTickCount64() > until) {
        timedOut = true;
        break;
      }
      Sleep(0);
    }
  });
  EXPECT_FALSE(timedOut) << "the parts did not all run at once";
  EXPECT_NE(std::find(threads.begin(), threads.end(), caller), threads.end())
      << "the calling thread runs one of the parts";
  std::sort(threads.begin(), threads.end());
  EXPECT_EQ(std::unique(threads.begin(), threads.end()) - threads.begin(), std::ptrdiff_t(parts));
}

}  // namespace
