// Owners for the Win32 resources the system touches, so that no early return leaks one.
#pragma once

#include <windows.h>
#include <oleauto.h>

#include <utility>

namespace common {

// A move-only owner parameterised by how to close and what is invalid.
template <typename Traits>
class UniqueResource {
 public:
  using Handle = typename Traits::Handle;

  UniqueResource() noexcept = default;
  explicit UniqueResource(Handle h) noexcept : m_h(h) {}
  UniqueResource(UniqueResource&& other) noexcept : m_h(other.take()) {}
  UniqueResource& operator=(UniqueResource&& other) noexcept {
    reset(other.take());
    return *this;
  }
  UniqueResource(const UniqueResource&) = delete;
  UniqueResource& operator=(const UniqueResource&) = delete;
  ~UniqueResource() { reset(); }

  // Closing keeps the caller's last error, so that an owner going out of scope does not
  // hide the error of the call that failed.
  void reset(Handle h = Traits::Invalid()) noexcept {
    if (Traits::IsValid(m_h)) {
      DWORD error = GetLastError();
      Traits::Close(m_h);
      SetLastError(error);
    }
    m_h = h;
  }
  [[nodiscard]] Handle take() noexcept { return std::exchange(m_h, Traits::Invalid()); }
  Handle get() const noexcept { return m_h; }
  Handle* put() noexcept {
    reset();
    return &m_h;
  }
  bool valid() const noexcept { return Traits::IsValid(m_h); }
  explicit operator bool() const noexcept { return valid(); }

 private:
  Handle m_h = Traits::Invalid();
};

struct KernelHandleTraits {
  using Handle = HANDLE;
  static Handle Invalid() noexcept { return nullptr; }
  static bool IsValid(Handle h) noexcept { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static void Close(Handle h) noexcept { CloseHandle(h); }
};
// For APIs that report failure as INVALID_HANDLE_VALUE (CreateFileW, CreateNamedPipeW).
struct FileHandleTraits : KernelHandleTraits {
  static Handle Invalid() noexcept { return INVALID_HANDLE_VALUE; }
};
struct RegKeyTraits {
  using Handle = HKEY;
  static Handle Invalid() noexcept { return nullptr; }
  static bool IsValid(Handle h) noexcept { return h != nullptr; }
  static void Close(Handle h) noexcept { RegCloseKey(h); }
};
struct MemoryDcTraits {
  using Handle = HDC;
  static Handle Invalid() noexcept { return nullptr; }
  static bool IsValid(Handle h) noexcept { return h != nullptr; }
  static void Close(Handle h) noexcept { DeleteDC(h); }
};
struct GdiObjectTraits {
  using Handle = HGDIOBJ;
  static Handle Invalid() noexcept { return nullptr; }
  static bool IsValid(Handle h) noexcept { return h != nullptr; }
  static void Close(Handle h) noexcept { DeleteObject(h); }
};
struct BstrTraits {
  using Handle = BSTR;
  static Handle Invalid() noexcept { return nullptr; }
  static bool IsValid(Handle h) noexcept { return h != nullptr; }
  static void Close(Handle h) noexcept { SysFreeString(h); }
};
struct LibraryTraits {
  using Handle = HMODULE;
  static Handle Invalid() noexcept { return nullptr; }
  static bool IsValid(Handle h) noexcept { return h != nullptr; }
  static void Close(Handle h) noexcept { FreeLibrary(h); }
};

// A view of a file mapping (MapViewOfFile).
struct MappedViewTraits {
  using Handle = void*;
  static Handle Invalid() noexcept { return nullptr; }
  static bool IsValid(Handle h) noexcept { return h != nullptr; }
  static void Close(Handle h) noexcept { UnmapViewOfFile(h); }
};

using UniqueHandle = UniqueResource<KernelHandleTraits>;
using UniqueFileHandle = UniqueResource<FileHandleTraits>;
using UniqueHkey = UniqueResource<RegKeyTraits>;
using UniqueMemoryDc = UniqueResource<MemoryDcTraits>;
using UniqueGdiObject = UniqueResource<GdiObjectTraits>;
using UniqueBstr = UniqueResource<BstrTraits>;
using UniqueLibrary = UniqueResource<LibraryTraits>;
using UniqueMappedView = UniqueResource<MappedViewTraits>;

// Selects an object into a DC and selects the replaced object back on scope exit.
class ScopedSelectObject {
 public:
  ScopedSelectObject(HDC dc, HGDIOBJ object) noexcept
      : m_dc(dc), m_old(dc && object ? SelectObject(dc, object) : nullptr) {}
  ~ScopedSelectObject() {
    if (m_dc && m_old) SelectObject(m_dc, m_old);
  }
  ScopedSelectObject(const ScopedSelectObject&) = delete;
  ScopedSelectObject& operator=(const ScopedSelectObject&) = delete;

 private:
  HDC m_dc;
  HGDIOBJ m_old;
};

}  // namespace common
