#pragma once
// Scoped holder of a CCriticalSection; it can release before its scope ends.

#include "vcm/CCriticalSection.h"

namespace KORVAN::VCM {

class CCriticalSectionGuard {
 public:
  explicit CCriticalSectionGuard(CCriticalSection& lock) : m_lock(lock) {
    m_lock.Lock();
    m_held = true;
  }
  ~CCriticalSectionGuard() {
    if (m_held) m_lock.Unlock();
  }
  CCriticalSectionGuard(const CCriticalSectionGuard&) = delete;
  CCriticalSectionGuard& operator=(const CCriticalSectionGuard&) = delete;

  // Releases now; the destructor then releases nothing.
  void Unlock() {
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
