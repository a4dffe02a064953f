// The declarations shared with the libraries and the control are an ABI: slots and layouts.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/corvane.h"
#include "platform/flash_control.h"
#include "platform/pixolan.h"
#include "platform/tessary.h"

namespace {

// A pointer to a virtual member holds 1 + the byte offset of its vtable entry.
template <typename M>
int SlotOf(M member) {
  // This is the two-word member pointer of the Itanium C++ ABI: ptr holds the odd value described
  // above for a virtual member, adj the adjustment of this. The bytes are copied out because the
  // language offers no conversion to an integer. With 4-byte pointers, Play in slot 28 has ptr
  // 113, and (113 - 1) / 4 = 28.
  struct Raw {
    uintptr_t ptr;
    ptrdiff_t adj;
  } raw;
  // A compiler whose member pointers have another size stops the build here instead of giving
  // wrong slots.
  static_assert(sizeof(M) == sizeof(Raw));
  std::memcpy(&raw, &member, sizeof raw);
  return static_cast<int>((raw.ptr - 1) / sizeof(void*));
}

// Each row pairs the slot number written in the method list with the place the compiler gave the
// method, so a misplaced method shows up by name.
TEST(ControlAbi, EveryMethodOfTheControlSitsInItsSlot) {
  struct Row {
    int slot;
    const char* name;
    int actual;
  } rows[] = {
#define ROW(slot, name, params) {slot, #name, SlotOf(&IShockwaveFlash::name)},
      SHOCKWAVE_FLASH_METHODS(ROW)
#undef ROW
  };
  for (const Row& r : rows) EXPECT_EQ(r.actual, r.slot) << r.name;
  // 99 - 7 + 1 = 93; slots 0 to 6 belong to IUnknown and IDispatch.
  EXPECT_EQ(sizeof rows / sizeof rows[0], 93u) << "slots 7 to 99";
}

// The slots are written out again here, independent of the list: if numbers and declarations
// shifted together, the test above would still pass and this one fail.
TEST(ControlAbi, MethodsTheHostCallsSitInTheirSlots) {
  struct {
    const char* name;
    int slot;
    int actual;
  } rows[] = {
      {"Play", 28, SlotOf(&IShockwaveFlash::Play)},
      {"Stop", 29, SlotOf(&IShockwaveFlash::Stop)},
      {"put_Movie", 22, SlotOf(&IShockwaveFlash::put_Movie)},
      {"put_WMode", 41, SlotOf(&IShockwaveFlash::put_WMode)},
      {"put_SAlign", 43, SlotOf(&IShockwaveFlash::put_SAlign)},
      {"put_Scale", 49, SlotOf(&IShockwaveFlash::put_Scale)},
      {"LoadMovie", 58, SlotOf(&IShockwaveFlash::LoadMovie)},
      {"TGotoLabel", 60, SlotOf(&IShockwaveFlash::TGotoLabel)},
      {"TPlay", 63, SlotOf(&IShockwaveFlash::TPlay)},
      {"SetVariable", 65, SlotOf(&IShockwaveFlash::SetVariable)},
      {"put_AllowScriptAccess", 79, SlotOf(&IShockwaveFlash::put_AllowScriptAccess)},
      {"CallFunction", 93, SlotOf(&IShockwaveFlash::CallFunction)},
      {"put_AllowNetworking", 97, SlotOf(&IShockwaveFlash::put_AllowNetworking)},
      // The IDispatch slots come first.
      {"Invoke", 6, SlotOf(&IShockwaveFlash::Invoke)},
  };
  for (const auto& r : rows) EXPECT_EQ(r.actual, r.slot) << r.name;
}

TEST(ControlAbi, Identities) {
  CLSID clsid;
  ASSERT_EQ(CLSIDFromString(L"{D27CDB6E-AE6D-11cf-96B8-444553540000}", &clsid), S_OK);
  EXPECT_TRUE(IsEqualCLSID(clsid, CLSID_ShockwaveFlash));
  IID iid;
  ASSERT_EQ(IIDFromString(L"{D27CDB6C-AE6D-11CF-96B8-444553540000}", &iid), S_OK);
  EXPECT_TRUE(IsEqualIID(iid, IID_IShockwaveFlash));
}

// The offsets assume 4-byte pointers, 6 x 4 = 24 and 3 x 4 = 12, so they hold in a 32-bit build
// alone.
TEST(LibraryAbi, RecordLayouts) {
  // Entry 6 of the callback table is the context; entry 3 of the handler table is the host.
  EXPECT_EQ(offsetof(tagChannelCallbacks, pfnOnCreateFailed), 0u);
  EXPECT_EQ(offsetof(tagChannelCallbacks, pfnSend), 4u);
  EXPECT_EQ(offsetof(tagChannelCallbacks, pfnOnSurfaceResized), 16u);
  EXPECT_EQ(offsetof(tagChannelCallbacks, pfnOnFramePainted), 20u);
  EXPECT_EQ(offsetof(tagChannelCallbacks, pContext), 24u);
  EXPECT_EQ(offsetof(tagHostHandlers, pfnDestroy), 0u);
  EXPECT_EQ(offsetof(tagHostHandlers, pfnOnMessage), 4u);
  EXPECT_EQ(offsetof(tagHostHandlers, pfnOnResize), 8u);
  EXPECT_EQ(offsetof(tagHostHandlers, pHost), 12u);
  EXPECT_EQ(sizeof(tagBitmapBits), 24u);
  EXPECT_EQ(sizeof(tagLogObj), 64u);
  EXPECT_EQ(sizeof(tagSIZE), 8u);
  EXPECT_EQ(sizeof(long), 4u);
  EXPECT_EQ(sizeof(wchar_t), 2u);
}

}  // namespace
