// The factory when memory runs out: a host that cannot be built whole is refused with no
// handler table, and whatever was allocated on the way is given back. This program replaces
// the global operator new to refuse a chosen allocation, so it runs apart from the others.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "service/service_main.h"
#include "support/channel_recorder.h"

namespace {

// What the replaced allocator does while a test watches: the allocation numbered failing
// (1 = the first one after the watch starts; 0 = none) throws, and the blocks handed out are
// tracked until freed. Fixed storage, so that the bookkeeping allocates nothing itself.
struct Watch {
  bool on = false;
  int failing = 0;
  int made = 0;  // allocations asked for while on, the refused one included
  static constexpr int kSlots = 64;
  void* live[kSlots] = {};
  int overflow = 0;  // blocks that found no slot

  int Live() const {
    int n = 0;
    for (void* p : live) n += p != nullptr;
    return n;
  }
  void Remember(void* p) {
    for (void*& slot : live) {
      if (!slot) {
        slot = p;
        return;
      }
    }
    ++overflow;
  }
  void Forget(void* p) {
    for (void*& slot : live) {
      if (slot == p) slot = nullptr;
    }
  }
} g_watch;

// Watches the allocations of one call; ends the watch also when the call throws.
class Watching {
 public:
  explicit Watching(int failing) {
    g_watch.failing = failing;
    g_watch.made = 0;
    g_watch.on = true;
  }
  ~Watching() { g_watch.on = false; }
  Watching(const Watching&) = delete;
  Watching& operator=(const Watching&) = delete;
};

}  // namespace

// Not inlined into the callers: GCC would then take the free of a block from operator new for
// a mismatch.
[[gnu::noinline]] void* operator new(std::size_t size) {
  if (g_watch.on && ++g_watch.made == g_watch.failing) throw std::bad_alloc();
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  if (g_watch.on) g_watch.Remember(p);
  return p;
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
  if (!p) return;
  g_watch.Forget(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

// Every allocation the factory makes is refused in turn, until one run needs no more than it
// was given: each refused run answers with no table and leaves nothing allocated.
TEST(Factory, ARefusedAllocationGivesNoTableAndLeaksNothing) {
  fake::ChannelRecorder channel;
  int failing = 1;
  for (;; ++failing) {
    SCOPED_TRACE("allocation " + std::to_string(failing) + " refused");
    ASSERT_LT(failing, 20) << "the factory never got past its refused allocations";
    tagHostHandlers* handlers = nullptr;
    try {
      Watching watch(failing);
      handlers = FlashHostFactory(channel.table());
    } catch (const std::bad_alloc&) {
      // Out of the C factory this would end the service.
      ADD_FAILURE() << "bad_alloc escaped from the factory";
      continue;
    }
    if (g_watch.made < failing) {
      // Nothing was refused: a whole host, whose destruction gives back all it took.
      ASSERT_NE(handlers, nullptr);
      EXPECT_NE(handlers->pHost, nullptr);
      EXPECT_GT(g_watch.Live(), 0);
      EXPECT_TRUE(handlers->pfnDestroy(handlers->pHost));
      EXPECT_EQ(g_watch.Live(), 0) << "the destroyed host left blocks behind";
      break;
    }
    EXPECT_EQ(handlers, nullptr);
    EXPECT_EQ(g_watch.Live(), 0) << "blocks left behind by a refused host";
    if (handlers) handlers->pfnDestroy(handlers->pHost);
  }
  EXPECT_EQ(g_watch.overflow, 0);
  // Both the host and its handler table are separate allocations, and each was refused once.
  EXPECT_GE(failing, 3);
  EXPECT_TRUE(channel.events.empty()) << "a refused host tells the channel nothing";
}

}  // namespace
