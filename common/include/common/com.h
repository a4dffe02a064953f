// The owning interface pointer of the project and the QueryInterface of its objects; the
// reference count every COM object shares is common::RefCounted (ref_counted.h).
#pragma once

#include <windows.h>
#include <unknwn.h>

#include <initializer_list>
#include <utility>

namespace common {

// Owns one reference to an interface.
template <typename T>
class ComPtr {
 public:
  ComPtr() noexcept = default;
  ComPtr(std::nullptr_t) noexcept {}
  // Takes a new reference to p.
  explicit ComPtr(T* p) noexcept : m_p(p) {
    if (m_p) m_p->AddRef();
  }
  ComPtr(const ComPtr& other) noexcept : ComPtr(other.m_p) {}
  ComPtr(ComPtr&& other) noexcept : m_p(std::exchange(other.m_p, nullptr)) {}
  ~ComPtr() { reset(); }

  ComPtr& operator=(const ComPtr& other) noexcept {
    ComPtr(other).swap(*this);
    return *this;
  }
  ComPtr& operator=(ComPtr&& other) noexcept {
    ComPtr(std::move(other)).swap(*this);
    return *this;
  }
  ComPtr& operator=(std::nullptr_t) noexcept {
    reset();
    return *this;
  }

  void swap(ComPtr& other) noexcept { std::swap(m_p, other.m_p); }

  // Releases the held interface; the old pointer is cleared before Release runs, so a
  // re-entrant call through this owner sees it empty.
  void reset() noexcept {
    if (T* old = std::exchange(m_p, nullptr)) old->Release();
  }
  // Takes over a reference the caller already owns.
  void attach(T* p) noexcept {
    reset();
    m_p = p;
  }
  [[nodiscard]] T* detach() noexcept { return std::exchange(m_p, nullptr); }
  // Releases first, then gives the address for an out-parameter that the callee fills.
  T** put() noexcept {
    reset();
    return &m_p;
  }
  void** put_void() noexcept { return reinterpret_cast<void**>(put()); }
  // Hands out a new reference.
  void copy_to(T** out) const noexcept {
    *out = m_p;
    if (m_p) m_p->AddRef();
  }

  template <typename U>
  HRESULT query(REFIID iid, ComPtr<U>& out) const noexcept {
    if (!m_p) return E_POINTER;
    return m_p->QueryInterface(iid, out.put_void());
  }

  T* get() const noexcept { return m_p; }
  T* operator->() const noexcept { return m_p; }
  explicit operator bool() const noexcept { return m_p != nullptr; }

 private:
  T* m_p = nullptr;
};

// One row of a QueryInterface table: an interface id and the face of the object that answers
// it. Every face of a COM interface starts with its IUnknown, so the face is also what the
// caller gets.
struct InterfaceRow {
  const IID& iid;
  IUnknown* face;
};

// QueryInterface as its table reads: the rows are compared in order, and the first whose id
// matches hands out its face with a new reference. On every failure *ppv is null; `missing` is
// the answer when no row matches, E_NOINTERFACE unless the object's peer expects another.
[[nodiscard]] inline HRESULT QueryFaces(REFIID riid, void** ppv,
                                        std::initializer_list<InterfaceRow> rows,
                                        HRESULT missing = E_NOINTERFACE) noexcept {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  for (const InterfaceRow& row : rows) {
    if (IsEqualIID(riid, row.iid)) {
      *ppv = row.face;
      row.face->AddRef();
      return S_OK;
    }
  }
  return missing;
}

}  // namespace common
