/*
 * Keeps idle zlib contexts in two linked lists so that streams can reuse them. Acquire pops the
 * head or makes a new entry, and Release resets the context and pushes it back. Both do their
 * costly work (allocation, reset, deletion) outside the lock, which covers only the list and its
 * count.
 */
#include "streams/CompressionPools.h"

#include <type_traits>

#include "streams/StreamExceptions.h"
#include "vcm/Assert.h"
#include "vcm/CCriticalSection.h"
#include "vcm/CCriticalSectionGuard.h"

namespace KORVAN::VFH {
namespace {

// One pool: the list, its count and its lock. The two pools differ only in their context.
template <typename Context>
class CZStreamPool {
 public:
  using Entry = TZStreamEntry<Context>;

  explicit CZStreamPool(int level = 0) : m_level(level) {}

  Entry* Acquire() {
    {
      VCM::CCriticalSectionGuard guard(m_lock);
      if (Entry* entry = m_head) {
        m_head = entry->next;
        if (m_head) m_head->previous = nullptr;
        --m_count;
        // The head's previous is null already, so clearing next is enough to meet the assertion in
        // Release.
        entry->next = nullptr;
        return entry;
      }
    }
    return NewEntry();
  }

  void Release(Entry* entry) noexcept {
    if (!entry) return;
    VCM_ASSERT(entry->next == nullptr && entry->previous == nullptr);
    if (!entry->context.IsInitialised() || !ResetForReuse(*entry)) {
      delete entry;
      return;
    }
    VCM::CCriticalSectionGuard guard(m_lock);
    // With 16 entries pooled, this one is freed; the lock is dropped first so that ending the
    // context does not hold up other threads.
    if (m_count >= kMaxPooledContexts) {
      guard.Unlock();
      delete entry;  // the context's destructor ends it
      return;
    }
    entry->next = m_head;
    if (m_head) m_head->previous = entry;
    m_head = entry;
    ++m_count;
  }

  void Free() {
    Entry* entry = m_head;
    m_head = nullptr;
    m_count = 0;
    while (entry) {
      Entry* next = entry->next;
      delete entry;
      entry = next;
    }
  }

  std::size_t Count() {
    VCM::CCriticalSectionGuard guard(m_lock);
    return m_count;
  }

 private:
  Entry* NewEntry() const {
    // Only CDeflater is built with a level, so the inflater pool's m_level of 0 is never used.
    if constexpr (std::is_same_v<Context, CDeflater>) {
      return new Entry(m_level);
    } else {
      return new Entry();
    }
  }

  // Resets the context for its next stream; false when zlib refuses, and the entry is not
  // to be pooled.
  static bool ResetForReuse(Entry& entry) noexcept {
    // Release is noexcept, so a refused reset has to come back as a result and not as an
    // exception.
    try {
      entry.context.Reset();
      return true;
    } catch (const EZlibException&) {
      return false;
    }
  }

  VCM::CCriticalSection m_lock;
  Entry* m_head = nullptr;
  std::size_t m_count = 0;
  const int m_level;
};

CZStreamPool<CInflater> g_inflaters;
CZStreamPool<CDeflater> g_deflaters(kRevisionDeflateLevel);

}  // namespace

TInflaterEntry* AcquireInflater() { return g_inflaters.Acquire(); }
void ReleaseInflater(TInflaterEntry* entry) noexcept { g_inflaters.Release(entry); }
void FreeInflaterPool() { g_inflaters.Free(); }
std::size_t GetInflaterPoolCount() { return g_inflaters.Count(); }

TDeflaterEntry* AcquireDeflater() { return g_deflaters.Acquire(); }
void ReleaseDeflater(TDeflaterEntry* entry) noexcept { g_deflaters.Release(entry); }
void FreeDeflaterPool() { g_deflaters.Free(); }
std::size_t GetDeflaterPoolCount() { return g_deflaters.Count(); }

}  // namespace KORVAN::VFH
