// The real flashhost.dll, loaded beside the recording channel library: registration at load,
// unregistration at unload, and the entry point's message loop.
#include <gtest/gtest.h>

#include "support/channel_recorder.h"
#include "support/fake_channel.h"

namespace {

using fake::CallKind;
using ServiceMain = int(__cdecl*)();

// Holds the DLL for one scope. Unloading it is itself recorded as a DestroyServerChannel call, and
// anything that points into the DLL, such as a host or its factory, must be done with before this
// object goes.
struct Library {
  HMODULE module = LoadLibraryW(L"flashhost.dll");
  ~Library() {
    if (module) FreeLibrary(module);
  }
  ServiceMain entry() const {
    return reinterpret_cast<ServiceMain>(GetProcAddress(module, "IPCServiceMain"));
  }
};

bool InsideModule(const void* address, HMODULE module) {
  HMODULE owner = nullptr;
  // The unchanged-refcount flag keeps this lookup from adding a reference, which would stop the
  // test's FreeLibrary from unloading the DLL. If the lookup fails, owner stays null and the
  // result is false for a loaded module.
  GetModuleHandleExW(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      static_cast<LPCWSTR>(address), &owner);
  return owner == module;
}

// The call log and the hook outlive a test, so both are reset before each one.
struct DllFixture : ::testing::Test {
  void SetUp() override {
    fake::ClearCalls();
    fake::SetInitHook(nullptr);
  }
  void TearDown() override { fake::SetInitHook(nullptr); }
};

// Loads by hand rather than through Library, because the unload has to happen in the middle of the
// test.
TEST_F(DllFixture, LoadingRegistersTheChannelAndUnloadingUnregistersIt) {
  HMODULE module = LoadLibraryW(L"flashhost.dll");
  ASSERT_NE(module, nullptr) << GetLastError();
  ASSERT_EQ(fake::Calls().size(), 1u);
  const fake::Call& registration = fake::Calls()[0];
  EXPECT_EQ(registration.kind, CallKind::CreateServerChannel);
  EXPECT_EQ(registration.channelName, "Vorlane");
  EXPECT_EQ(registration.serverId, 2);
  ASSERT_NE(registration.factory, nullptr);
  EXPECT_TRUE(InsideModule(reinterpret_cast<void*>(registration.factory), module));

  ASSERT_TRUE(FreeLibrary(module));
  ASSERT_EQ(fake::Calls().size(), 2u);
  EXPECT_EQ(fake::Calls()[1].kind, CallKind::DestroyServerChannel);
  EXPECT_EQ(fake::Calls()[1].serverId, 2);
}

TEST_F(DllFixture, ExportsTheEntryPointUndecorated) {
  Library lib;
  ASSERT_NE(lib.module, nullptr);
  EXPECT_NE(lib.entry(), nullptr);
  EXPECT_EQ(GetProcAddress(lib.module, "_IPCServiceMain"), nullptr);
  EXPECT_EQ(GetProcAddress(lib.module, "IPCServiceMain@0"), nullptr);
}

TEST_F(DllFixture, AFailedInitReturnsAtOnceWithTheWholeCommandLine) {
  {
    // No init hook is set, which is the failing case here; the inner block unloads the DLL before
    // the last check.
    Library lib;
    ASSERT_NE(lib.entry(), nullptr);
    // A queued quit would end a loop that should not run at all; it must still be there after.
    PostThreadMessageW(GetCurrentThreadId(), WM_APP, 0, 0);
    EXPECT_EQ(lib.entry()(), 0);
    MSG msg;
    EXPECT_TRUE(PeekMessageW(&msg, nullptr, WM_APP, WM_APP, PM_REMOVE)) << "no loop ran";
    ASSERT_EQ(fake::Calls().size(), 2u);
    const fake::Call& init = fake::Calls()[1];
    EXPECT_EQ(init.kind, CallKind::InitServerByCommandLine);
    EXPECT_EQ(init.serverId, 2);
    EXPECT_EQ(init.commandLine, std::wstring(GetCommandLineW()));
  }
  EXPECT_EQ(fake::Calls().back().kind, CallKind::DestroyServerChannel)
      << "still unregistered at unload";
}

int g_ticks = 0;
void CALLBACK QuitOnSecondTick(HWND, UINT, UINT_PTR id, DWORD) {
  if (++g_ticks == 2) {
    // Stops the timer so that it does not tick on in later tests on this thread.
    KillTimer(nullptr, id);
    PostQuitMessage(0);
  }
}

TEST_F(DllFixture, TheLoopDispatchesThreadMessagesUntilQuit) {
  Library lib;
  g_ticks = 0;
  // The hook has to run on the thread that then enters the loop, as a thread timer delivers to the
  // thread that set it. Two ticks show that the loop goes on after its first message.
  fake::SetInitHook([](int, const wchar_t*) {
    // A thread timer has no window: its messages reach the proc only through the loop.
    SetTimer(nullptr, 0, 10, &QuitOnSecondTick);
    return true;
  });
  EXPECT_EQ(lib.entry()(), 0);
  EXPECT_EQ(g_ticks, 2);
}

TEST_F(DllFixture, AQuitAlreadyQueuedEndsTheLoopAndASecondCallRunsAgain) {
  Library lib;
  // Each call posts its own quit before the loop starts and the loop consumes it, so none is left
  // over for the next call.
  fake::SetInitHook([](int, const wchar_t*) {
    PostQuitMessage(0);
    return true;
  });
  EXPECT_EQ(lib.entry()(), 0);
  EXPECT_EQ(lib.entry()(), 0);
  int inits = 0;
  for (const fake::Call& c : fake::Calls()) inits += c.kind == CallKind::InitServerByCommandLine;
  EXPECT_EQ(inits, 2);
}

TEST_F(DllFixture, TheRegisteredFactoryMakesWorkingHosts) {
  Library lib;
  PFN_HOST_FACTORY factory = fake::RegisteredFactory("Vorlane", 2);
  ASSERT_NE(factory, nullptr);
  fake::ChannelRecorder channel;
  tagHostHandlers* handlers = factory(channel.table());
  ASSERT_NE(handlers, nullptr);
  ASSERT_NE(handlers->pHost, nullptr);
  fake::InputStream in({fake::Value::Int(1)});
  EXPECT_FALSE(handlers->pfnOnMessage(handlers->pHost, 0x10017, &in));
  EXPECT_TRUE(handlers->pfnOnMessage(handlers->pHost, 0x1000B, &in));  // play, no control
  EXPECT_TRUE(handlers->pfnOnResize(handlers->pHost, 0, 0));
  // Destroys the host while the DLL that holds its code is still loaded; handlers is not used
  // afterwards.
  EXPECT_TRUE(handlers->pfnDestroy(handlers->pHost));
  EXPECT_TRUE(channel.events.empty());
}

}  // namespace
