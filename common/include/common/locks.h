// Scoped holds on an SRW lock: the lock kind that needs no creation and no destruction, so
// it can guard state that is used under the loader lock.
#pragma once

#include <windows.h>

namespace common {

class ExclusiveLock {
 public:
  explicit ExclusiveLock(SRWLOCK& lock) noexcept : m_lock(lock) {
    AcquireSRWLockExclusive(&m_lock);
  }
  ~ExclusiveLock() { ReleaseSRWLockExclusive(&m_lock); }
  ExclusiveLock(const ExclusiveLock&) = delete;
  ExclusiveLock& operator=(const ExclusiveLock&) = delete;

 private:
  SRWLOCK& m_lock;
};

class SharedLock {
 public:
  explicit SharedLock(SRWLOCK& lock) noexcept : m_lock(lock) { AcquireSRWLockShared(&m_lock); }
  ~SharedLock() { ReleaseSRWLockShared(&m_lock); }
  SharedLock(const SharedLock&) = delete;
  SharedLock& operator=(const SharedLock&) = delete;

 private:
  SRWLOCK& m_lock;
};

}  // namespace common
