// Redirects one imported function of a module for the life of the object, by rewriting the
// module's import address table. Lets a test see the calls that the code under test makes
// into Windows or into the three libraries, and decide what they return.
#pragma once

#include <windows.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace testing_support {

class IatPatch {
 public:
  IatPatch(HMODULE module, const char* dll, const char* function, void* replacement)
      : m_slot(FindSlot(module, dll, function)) {
    if (!m_slot) {
      throw std::runtime_error(std::string("no import of ") + dll + "!" + function);
    }
    m_original = Write(replacement);
  }
  // Patches the test program itself, where the objects under test are linked.
  IatPatch(const char* dll, const char* function, void* replacement)
      : IatPatch(GetModuleHandleW(nullptr), dll, function, replacement) {}
  ~IatPatch() { Write(m_original); }
  IatPatch(const IatPatch&) = delete;
  IatPatch& operator=(const IatPatch&) = delete;

  template <typename F>
  F original() const {
    return reinterpret_cast<F>(m_original);
  }

 private:
  static void** FindSlot(HMODULE module, const char* dll, const char* function) {
    auto* base = reinterpret_cast<BYTE*>(module);
    auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
    auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& dir =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (dir.VirtualAddress == 0) return nullptr;
    for (auto* desc = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress);
         desc->Name != 0; ++desc) {
      if (_stricmp(reinterpret_cast<char*>(base + desc->Name), dll) != 0) continue;
      auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(
          base + (desc->OriginalFirstThunk ? desc->OriginalFirstThunk : desc->FirstThunk));
      auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + desc->FirstThunk);
      for (; names->u1.AddressOfData != 0; ++names, ++slots) {
        if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
        auto* byName = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
        if (std::strcmp(reinterpret_cast<char*>(byName->Name), function) == 0) {
          return reinterpret_cast<void**>(&slots->u1.Function);
        }
      }
    }
    return nullptr;
  }

  void* Write(void* value) {
    DWORD old = 0;
    VirtualProtect(m_slot, sizeof(void*), PAGE_READWRITE, &old);
    void* previous = *m_slot;
    *m_slot = value;
    VirtualProtect(m_slot, sizeof(void*), old, &old);
    return previous;
  }

  void** m_slot;
  void* m_original = nullptr;
};

}  // namespace testing_support
