// The directory of server channels, through the exported calls and the internal lookup.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "corvane/channel_directory.h"
#include "platform/corvane.h"
#include "common/win.h"

namespace corvane {
namespace {

tagHostHandlers* PLATFORM_CALL FactoryA(tagChannelCallbacks*) { return nullptr; }
tagHostHandlers* PLATFORM_CALL FactoryB(tagChannelCallbacks*) { return nullptr; }

// Ids used by these tests; the fixture leaves none of them registered, whatever failed.
constexpr int kIds[] = {2, 3, 4, -1, 0};

class ChannelDirectoryCalls : public ::testing::Test {
 protected:
  void SetUp() override { Clear(); }
  void TearDown() override { Clear(); }
  static void Clear() {
    for (int id : kIds) DestroyServerChannel(id);
  }
};

TEST_F(ChannelDirectoryCalls, ScriptOfRegistrations) {
  enum Op { kCreate, kDestroy };
  const struct {
    const char* step;
    Op op;
    const char* name;
    int id;
    PFN_HOST_FACTORY factory;
    bool result;
  } steps[] = {
      {"register Vorlane under 2", kCreate, "Vorlane", 2, FactoryA, true},
      {"same id again, same everything", kCreate, "Vorlane", 2, FactoryA, false},
      {"same id, another name and factory", kCreate, "Other", 2, FactoryB, false},
      {"same name, another id", kCreate, "Vorlane", 3, FactoryB, false},
      {"another name and id", kCreate, "Other", 3, FactoryB, true},
      {"negative id", kCreate, "Negative", -1, FactoryA, true},
      {"id 0", kCreate, "Zero", 0, FactoryA, true},
      {"null name", kCreate, nullptr, 4, FactoryA, false},
      {"empty name", kCreate, "", 4, FactoryA, false},
      {"null factory", kCreate, "Fine", 4, nullptr, false},
      {"control character in the name", kCreate, "Tab\tName", 4, FactoryA, false},
      {"non-ASCII byte in the name", kCreate, "Caf\xC3\xA9", 4, FactoryA, false},
      {"name of 64 characters", kCreate,
       "0123456789012345678901234567890123456789012345678901234567890123", 4, FactoryA, false},
      {"destroy an unknown id", kDestroy, nullptr, 4, nullptr, false},
      {"destroy 3", kDestroy, nullptr, 3, nullptr, true},
      {"destroy 3 again", kDestroy, nullptr, 3, nullptr, false},
      {"name is free again after destroy", kCreate, "Other", 4, FactoryB, true},
      {"name of 63 characters", kCreate,
       "012345678901234567890123456789012345678901234567890123456789012", 3, FactoryA, true},
  };
  for (const auto& s : steps) {
    const bool result =
        s.op == kCreate ? CreateServerChannel(s.name, s.id, s.factory) : DestroyServerChannel(s.id);
    EXPECT_EQ(result, s.result) << s.step;
  }

  const struct {
    const char* name;
    int id;
    PFN_HOST_FACTORY factory;
  } lookups[] = {
      {"Vorlane", 2, FactoryA},  // the first registration was kept
      {"Other", 4, FactoryB},
      {"Other", 3, nullptr},  // the name lives under 4 now
      {"Vorlane", 3, nullptr},
      {"vorlane", 2, nullptr},  // names compare exactly
      {"Vorlane ", 2, nullptr},
      {"Vorlan", 2, nullptr},
      {nullptr, 2, nullptr},
      {"Negative", -1, FactoryA},
      {"Zero", 0, FactoryA},
      {"012345678901234567890123456789012345678901234567890123456789012", 3, FactoryA},
      {"0123456789012345678901234567890123456789012345678901234567890123", 3, nullptr},
  };
  for (const auto& l : lookups) {
    EXPECT_EQ(FindServerChannel(l.name, l.id), l.factory)
        << (l.name ? l.name : "(null)") << " under " << l.id;
  }
  EXPECT_EQ(Directory().FindById(2), FactoryA);
  EXPECT_EQ(Directory().FindById(5), nullptr);
  EXPECT_EQ(Directory().size(), 5u);
}

TEST(ChannelDirectoryTable, FullTableRefusesUntilASlotIsFree) {
  ChannelDirectory registry;
  for (std::size_t i = 0; i < kMaxServerChannels; ++i) {
    const std::string name = "channel" + std::to_string(i);
    EXPECT_TRUE(registry.Add(name.c_str(), static_cast<int>(i), FactoryA)) << name;
  }
  EXPECT_EQ(registry.size(), kMaxServerChannels);
  EXPECT_FALSE(registry.Add("one more", 100, FactoryB));
  EXPECT_EQ(registry.Find("one more", 100), nullptr);
  EXPECT_TRUE(registry.Remove(3));
  EXPECT_TRUE(registry.Add("one more", 100, FactoryB));
  EXPECT_EQ(registry.Find("one more", 100), FactoryB);
  EXPECT_EQ(registry.Find("channel3", 3), nullptr);
  EXPECT_EQ(registry.Find("channel4", 4), FactoryA);
}

// Registration from a library's static constructor and removal from its static destructor,
// both under the loader lock, as the service library does it.
TEST(ChannelDirectoryLoaderLock, RegistersFromStaticConstructorAndUnregistersAtUnload) {
  constexpr int kProbeId = 0x7E57;
  ASSERT_EQ(Directory().FindById(kProbeId), nullptr);
  common::UniqueLibrary probe(LoadLibraryW(L"corvane_loader_probe.dll"));
  ASSERT_TRUE(probe) << "LoadLibrary error " << GetLastError();
  using Fn = PFN_HOST_FACTORY (*)();
  using Flag = bool (*)();
  const auto factory = reinterpret_cast<Fn>(
      reinterpret_cast<void*>(GetProcAddress(probe.get(), "ProbeFactoryAddress")));
  const auto registered = reinterpret_cast<Flag>(
      reinterpret_cast<void*>(GetProcAddress(probe.get(), "ProbeRegistered")));
  ASSERT_NE(factory, nullptr);
  ASSERT_NE(registered, nullptr);
  EXPECT_TRUE(registered());
  EXPECT_EQ(FindServerChannel("corvane-probe", kProbeId), factory());
  probe.reset();
  EXPECT_EQ(Directory().FindById(kProbeId), nullptr) << "the unload did not unregister";
}

}  // namespace
}  // namespace corvane
