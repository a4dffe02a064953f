// The reference count of the project's COM objects, written once: a class lists its interfaces
// and gets one AddRef and one Release for all of them.
#pragma once

#include <windows.h>
#include <unknwn.h>

namespace common {

template <typename... Interfaces>
class RefCounted;

// The 32-bit count of a RefCounted object. Anyone may read it (tests watch it); only the
// object's AddRef and Release change it, so no class grows a second, hand-written count.
class RefCount {
 public:
  LONG Value() const noexcept { return m_value; }

 private:
  template <typename... Interfaces>
  friend class RefCounted;

  volatile LONG m_value = 0;
};

// A COM object with one reference count shared by all its interfaces.
//
//   class CHostTimer : public common::RefCounted<ITimer> { ... QueryInterface ... };
//
// AddRef and Release here override the IUnknown methods of every listed interface at once, so
// each face of a multi-interface object counts on the same m_refCount; they are final so that
// no class writes its own again. QueryInterface is left to the class: which faces answer, and
// with what, differs per object.
//
// The count starts at 0 and the creator takes the first reference. The virtual destructor is
// declared right after the first interface's methods, so it lands in the primary face's table
// just after them, and Release at 0 destroys the most derived object through it.
template <typename... Interfaces>
class RefCounted : public Interfaces... {
 public:
  RefCounted(const RefCounted&) = delete;
  RefCounted& operator=(const RefCounted&) = delete;

  STDMETHODIMP_(ULONG) AddRef() final {
    return static_cast<ULONG>(InterlockedIncrement(&m_refCount.m_value));
  }

  STDMETHODIMP_(ULONG) Release() final {
    const ULONG count = static_cast<ULONG>(InterlockedDecrement(&m_refCount.m_value));
    // The object is gone after this: only the local count is touched.
    if (count == 0) delete this;
    return count;
  }

  RefCount m_refCount;

 protected:
  RefCounted() = default;
  virtual ~RefCounted() = default;
};

}  // namespace common
