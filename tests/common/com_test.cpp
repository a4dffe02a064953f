// QueryFaces, the QueryInterface of the project's objects: the rows are compared in order, the
// first match hands out its face with one new reference, and every failure leaves *ppv null
// and the count as it was.
#include <gtest/gtest.h>

#include <windows.h>
#include <unknwn.h>

#include "common/com.h"
#include "common/ref_counted.h"

namespace {

struct IFirstFace : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE First() = 0;
};
// Both interfaces derive from IUnknown on their own, so a class with both as bases holds two
// IUnknown parts at two addresses. That difference is what lets the tests tell which face came
// out.
struct ISecondFace : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Second() = 0;
};

// The four ids differ only in their first field and their last byte, so an id matches a row only
// if the right constant is compared.
constexpr IID kFirstId = {
    0x5d1c0a01, 0x7e21, 0x4c3b, {0x9a, 0x10, 0x21, 0x43, 0x65, 0x87, 0xa9, 0x01}};
constexpr IID kSecondId = {
    0x5d1c0a02, 0x7e21, 0x4c3b, {0x9a, 0x10, 0x21, 0x43, 0x65, 0x87, 0xa9, 0x02}};
// Answered by two rows: the first one, the first face, must win.
constexpr IID kTwiceId = {
    0x5d1c0a03, 0x7e21, 0x4c3b, {0x9a, 0x10, 0x21, 0x43, 0x65, 0x87, 0xa9, 0x03}};
constexpr IID kNobodysId = {
    0x5d1c0a04, 0x7e21, 0x4c3b, {0x9a, 0x10, 0x21, 0x43, 0x65, 0x87, 0xa9, 0x04}};

class TwoFaces final : public common::RefCounted<IFirstFace, ISecondFace> {
 public:
  explicit TwoFaces(HRESULT missing) : m_missing(missing) {}

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    // The conversions must happen here, while the type of this is known, because each one moves
    // the pointer to its own base. IUnknown gets a face by name, since converting straight to it
    // would be ambiguous between the two bases.
    IFirstFace* first = this;
    ISecondFace* second = this;
    return common::QueryFaces(riid, ppv,
                              {{IID_IUnknown, first},
                               {kFirstId, first},
                               {kSecondId, second},
                               {kTwiceId, first},
                               {kTwiceId, second}},
                              m_missing);
  }
  STDMETHODIMP First() override { return S_OK; }
  // Differs from First's S_OK, so the result of a call shows which table it went through.
  STDMETHODIMP Second() override { return S_FALSE; }

  void* first() { return static_cast<IFirstFace*>(this); }
  void* second() { return static_cast<ISecondFace*>(this); }

 private:
  HRESULT m_missing;
};

enum class Face { kNone, kFirst, kSecond };

TEST(QueryFaces, AnswersEachIdWithItsRowsFaceAndOneReference) {
  static const struct {
    const char* name;
    const IID& iid;
    HRESULT missing;
    HRESULT expected;
    Face face;
  } cases[] = {
      {"IUnknown", IID_IUnknown, E_NOINTERFACE, S_OK, Face::kFirst},
      {"first", kFirstId, E_NOINTERFACE, S_OK, Face::kFirst},
      {"second", kSecondId, E_NOINTERFACE, S_OK, Face::kSecond},
      {"two rows", kTwiceId, E_NOINTERFACE, S_OK, Face::kFirst},
      {"no row", kNobodysId, E_NOINTERFACE, E_NOINTERFACE, Face::kNone},
      {"no row, the object's own answer", kNobodysId, E_NOTIMPL, E_NOTIMPL, Face::kNone},
  };
  for (const auto& c : cases) {
    auto* object = new TwoFaces(c.missing);
    // The count starts at 0. With this reference held, releasing the queried face below leaves 1,
    // and the object lives until the last Release.
    object->AddRef();
    void* out = reinterpret_cast<void*>(0x1234);  // a stale value the call must not leave
    EXPECT_EQ(object->QueryInterface(c.iid, &out), c.expected) << c.name;
    void* expected = c.face == Face::kFirst    ? object->first()
                     : c.face == Face::kSecond ? object->second()
                                               : nullptr;
    EXPECT_EQ(out, expected) << c.name;
    // A hit gives 2, the creator's reference plus the new one. A miss must leave 1.
    EXPECT_EQ(object->m_refCount.Value(), c.face == Face::kNone ? 1 : 2) << c.name;
    if (c.face == Face::kFirst) {
      EXPECT_EQ(static_cast<IFirstFace*>(out)->First(), S_OK) << c.name;
    } else if (c.face == Face::kSecond) {
      EXPECT_EQ(static_cast<ISecondFace*>(out)->Second(), S_FALSE) << c.name;
    }
    // Either face begins with its own IUnknown, so this cast from void* holds for both. Without
    // this Release the last one would return 1.
    if (out) static_cast<IUnknown*>(out)->Release();
    EXPECT_EQ(object->Release(), 0u) << c.name;
  }
}

TEST(QueryFaces, ANullOutPointerIsRefusedWithoutAReference) {
  auto* object = new TwoFaces(E_NOINTERFACE);
  object->AddRef();
  // With no place to store a face the call must fail even though kFirstId has a row, and the count
  // stays 1.
  EXPECT_EQ(object->QueryInterface(kFirstId, nullptr), E_POINTER);
  EXPECT_EQ(object->m_refCount.Value(), 1);
  EXPECT_EQ(object->Release(), 0u);
}

}  // namespace
