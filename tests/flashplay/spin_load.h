// A busy machine of the test's own making: one spinning thread per processor while it lives,
// so that the load is bounded by the run it surrounds.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace flashplay_test {

class SpinLoad {
 public:
  explicit SpinLoad(unsigned threads = Processors()) {
    for (unsigned i = 0; i < threads; ++i) {
      m_threads.emplace_back([this] {
        volatile std::uint64_t n = 0;
        while (!m_stop.load(std::memory_order_relaxed)) n = n + 1;
      });
    }
  }
  ~SpinLoad() {
    m_stop = true;
    for (auto& t : m_threads) t.join();
  }
  SpinLoad(const SpinLoad&) = delete;
  SpinLoad& operator=(const SpinLoad&) = delete;

  static unsigned Processors() { return std::max(1u, std::thread::hardware_concurrency()); }

 private:
  std::atomic<bool> m_stop{false};
  std::vector<std::thread> m_threads;
};

}  // namespace flashplay_test
