// RefCounted: the count every COM object of the project is built on. It starts at 0, AddRef and
// Release return the new count, every face counts on the one count, the change is interlocked,
// and the object is destroyed through its virtual destructor exactly when the count reaches 0.
#include <gtest/gtest.h>

#include <windows.h>
#include <unknwn.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/ref_counted.h"

namespace {

// Two unrelated interfaces of our own, so that the object has two faces with two tables.
struct IFirstFace : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE First() = 0;
};
struct ISecondFace : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Second() = 0;
};

// What the destruction left behind, outside the object that is gone.
struct Destruction {
  int derived = 0;       // the most derived destructor ran
  int member = 0;        // a member of the most derived class was destroyed
  LONG countAtEnd = -1;  // the count the destructor saw
};

class Member {
 public:
  explicit Member(int* destroyed) : m_destroyed(destroyed) {}
  ~Member() { ++*m_destroyed; }

 private:
  int* m_destroyed;
};

class TwoFaces : public common::RefCounted<IFirstFace, ISecondFace> {
 public:
  explicit TwoFaces(Destruction* record) : m_record(record), m_member(&record->member) {}

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (!IsEqualIID(riid, IID_IUnknown)) return E_NOINTERFACE;
    *ppv = static_cast<IFirstFace*>(this);
    AddRef();
    return S_OK;
  }
  STDMETHODIMP First() override { return S_OK; }
  STDMETHODIMP Second() override { return S_OK; }

 protected:
  ~TwoFaces() override {
    ++m_record->derived;
    m_record->countAtEnd = m_refCount.Value();
  }

 private:
  Destruction* m_record;
  Member m_member;
};

// A class derived once more: Release, written in the base, must still reach this destructor.
class Derived final : public TwoFaces {
 public:
  Derived(Destruction* record, int* destroyed) : TwoFaces(record), m_destroyed(destroyed) {}

 private:
  ~Derived() override { ++*m_destroyed; }

  int* m_destroyed;
};

IUnknown* FirstFace(TwoFaces* o) { return static_cast<IFirstFace*>(o); }
IUnknown* SecondFace(TwoFaces* o) { return static_cast<ISecondFace*>(o); }

TEST(RefCounted, StartsAtZeroAndTheCreatorTakesTheFirstReference) {
  Destruction record;
  auto* object = new TwoFaces(&record);
  EXPECT_EQ(object->m_refCount.Value(), 0) << "no reference before the creator's";
  EXPECT_EQ(object->AddRef(), 1u);
  EXPECT_EQ(object->m_refCount.Value(), 1);
  EXPECT_EQ(record.derived, 0);
  EXPECT_EQ(object->Release(), 0u);
  EXPECT_EQ(record.derived, 1);
}

// Each row takes or drops a reference through one face; the count they all see is one.
TEST(RefCounted, EveryFaceCountsOnOneCount) {
  static const struct {
    IUnknown* (*face)(TwoFaces*);
    bool add;
    ULONG expected;
  } steps[] = {
      {FirstFace, true, 1},  {SecondFace, true, 2}, {FirstFace, true, 3},   {SecondFace, false, 2},
      {FirstFace, false, 1}, {SecondFace, true, 2}, {SecondFace, false, 1}, {SecondFace, false, 0},
  };
  Destruction record;
  auto* object = new TwoFaces(&record);
  ASSERT_NE(static_cast<void*>(FirstFace(object)), static_cast<void*>(SecondFace(object)))
      << "the two faces must be two tables for this to show anything";
  for (size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
    IUnknown* face = steps[i].face(object);
    const ULONG count = steps[i].add ? face->AddRef() : face->Release();
    EXPECT_EQ(count, steps[i].expected) << "step " << i;
    const bool last = i + 1 == sizeof steps / sizeof steps[0];
    EXPECT_EQ(record.derived, last ? 1 : 0) << "step " << i;
    if (!last) {
      EXPECT_EQ(object->m_refCount.Value(), LONG(steps[i].expected)) << "step " << i;
    }
  }
}

// Released through either face, the object dies exactly at 0, through the most derived
// destructor, with its members, once.
TEST(RefCounted, DestroysThroughTheVirtualDestructorExactlyAtZero) {
  static const struct {
    const char* name;
    IUnknown* (*face)(TwoFaces*);
  } faces[] = {{"first face", FirstFace}, {"second face", SecondFace}};
  for (const auto& row : faces) {
    Destruction record;
    int derivedDestroyed = 0;
    TwoFaces* object = new Derived(&record, &derivedDestroyed);
    IUnknown* face = row.face(object);
    EXPECT_EQ(face->AddRef(), 1u) << row.name;
    EXPECT_EQ(face->AddRef(), 2u) << row.name;
    EXPECT_EQ(face->AddRef(), 3u) << row.name;
    EXPECT_EQ(face->Release(), 2u) << row.name;
    EXPECT_EQ(face->Release(), 1u) << row.name;
    EXPECT_EQ(derivedDestroyed, 0) << row.name << ": destroyed while a reference was left";
    EXPECT_EQ(face->Release(), 0u) << row.name;
    EXPECT_EQ(derivedDestroyed, 1) << row.name;
    EXPECT_EQ(record.derived, 1) << row.name;
    EXPECT_EQ(record.member, 1) << row.name;
    EXPECT_EQ(record.countAtEnd, 0) << row.name;
  }
}

// Threads that add and drop references all at once lose none of them: an increment that is
// not interlocked drops some under this load, and the count then ends wrong or reaches 0 early.
// The threads wait for one another before they start, so that they really do overlap.
TEST(RefCounted, CountsInterlockedAcrossThreads) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 1000000;
  Destruction record;
  auto* object = new TwoFaces(&record);
  object->AddRef();

  auto runAll = [object](bool add) {
    std::atomic<int> waiting{kThreads};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      IUnknown* face = t % 2 ? FirstFace(object) : SecondFace(object);
      threads.emplace_back([&waiting, face, add] {
        waiting.fetch_sub(1);
        while (waiting.load() > 0) std::this_thread::yield();
        for (int i = 0; i < kPerThread; ++i) add ? face->AddRef() : face->Release();
      });
    }
    for (std::thread& t : threads) t.join();
  };

  runAll(true);
  // Stops here when increments were lost: the releases would then free the object while the
  // threads still use it, and a crash on a worker thread does not fail the program under Wine.
  ASSERT_EQ(object->m_refCount.Value(), 1 + kThreads * kPerThread);
  runAll(false);
  EXPECT_EQ(record.derived, 0) << "the count reached 0 while the creator's reference was held";
  EXPECT_EQ(object->m_refCount.Value(), 1);
  EXPECT_EQ(object->Release(), 0u);
  EXPECT_EQ(record.derived, 1);
}

}  // namespace
