#pragma once
// Scoped holder of a CCriticalSection; it can release before its scope ends. A scoped
// capability for clang's thread-safety analysis: the lock counts as held from construction to
// Unlock or the end of the scope.

#include "vcm/CCriticalSection.h"

namespace KORVAN::VCM {

class KORVAN_SCOPED_CAPABILITY CCriticalSectionGuard {
 public:
  // The bodies hold the lock through the member, which the analysis cannot tie to `lock`.
  explicit CCriticalSectionGuard(CCriticalSection& lock)
      KORVAN_ACQUIRE(lock) KORVAN_NO_THREAD_SAFETY_ANALYSIS : m_lock(lock) {
    m_lock.Lock();
    m_held = true;
  }
  ~CCriticalSectionGuard() KORVAN_RELEASE() KORVAN_NO_THREAD_SAFETY_ANALYSIS {
    if (m_held) m_lock.Unlock();
  }
  CCriticalSectionGuard(const CCriticalSectionGuard&) = delete;
  CCriticalSectionGuard& operator=(const CCriticalSectionGuard&) = delete;

  // Releases now; the destructor then releases nothing.
  void Unlock() KORVAN_RELEASE() KORVAN_NO_THREAD_SAFETY_ANALYSIS {
    if (m_held) {
      m_lock.Unlock();
      m_held = false;
    }
  }
  bool IsHeld() const { return m_held; }

 private:
  CCriticalSection& m_lock;
  bool m_held = false;
};

}  // namespace KORVAN::VCM
