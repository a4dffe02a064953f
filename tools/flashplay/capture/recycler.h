// Objects of one kind kept for reuse, from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace flashplay {

// Objects kept for reuse once their last owner lets them go. A surface-sized buffer allocated
// afresh for every frame would cost a page fault for every 4 KiB of it, which under Wine is
// 11-21 ms for a 1920x1080 surface.
template <class T>
class Recycler {
 public:
  explicit Recycler(std::size_t keep) : m_home(std::make_shared<Home>()) { m_home->keep = keep; }

  std::shared_ptr<T> Get() {
    std::unique_ptr<T> item;
    {
      std::lock_guard<std::mutex> hold(m_home->lock);
      if (!m_home->free.empty()) {
        item = std::move(m_home->free.back());
        m_home->free.pop_back();
      }
    }
    if (!item) item = std::make_unique<T>();
    // Weak: items that outlive the recycler are simply freed.
    std::weak_ptr<Home> home = m_home;
    return std::shared_ptr<T>(item.release(), [home](T* released) {
      std::unique_ptr<T> owned(released);
      if (auto h = home.lock()) h->Keep(std::move(owned));
    });
  }

 private:
  struct Home {
    std::mutex lock;  // guards free
    std::vector<std::unique_ptr<T>> free;
    std::size_t keep = 0;
    void Keep(std::unique_ptr<T> item) {
      std::lock_guard<std::mutex> hold(lock);
      if (free.size() < keep) free.push_back(std::move(item));
    }
  };
  std::shared_ptr<Home> m_home;
};

}  // namespace flashplay
