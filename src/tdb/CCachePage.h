#pragma once
// CCachePage: one 4096-byte page buffer of the page pool, with the bookkeeping of the list and
// the page cache that hold it. A buffer sits in at most one list at a time (the pool's free
// list or a cache's clean or dirty list); `list` says which. TPageList is that intrusive
// doubly linked list.
//
// A buffer's layout stamp names the arrangement of the entries in its image: every change that
// may move an entry (an insert, a removal, a resize, a new used length) gives the buffer a
// stamp no buffer had before, and a buffer loaded as a copy of another takes that one's stamp.
// A page handle that remembers the stamp under which it found its entry knows from an unequal
// stamp that the entry may have moved (CPageRef::HasMoved).

#include <atomic>
#include <cstdint>

#include "tdb/DataPage.h"
#include "vcm/Assert.h"

namespace KORVAN::TDB {

class CPageCache;

// A layout stamp no buffer has carried before (0 is never given out).
inline std::uint64_t NewLayoutStamp() {
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

enum class PageListId : std::uint8_t { kNone, kPoolFree, kClean, kDirty };

struct CCachePage {
  alignas(8) std::uint8_t data[kPageSize] = {};
  CCachePage* next = nullptr;
  CCachePage* previous = nullptr;
  PageListId list = PageListId::kNone;
  CPageCache* owner = nullptr;
  std::uint32_t pageNumber = 0;
  std::uint32_t ageStamp = 0;  // pool clock when a cache last reused the buffer; 0 = never
  std::uint64_t layout = 0;    // layout stamp of the image
  std::uint16_t pinCount = 0;
  // State flags of the page cache.
  bool isNew = false;       // the caller fills the page; nothing is read
  bool needsRead = false;   // the image is not loaded yet
  bool isPrivate = false;   // made by a cache (or a database), not the pool; freed by it
  bool writeCopy = false;   // the buffer is a write version
  // An old committed version still pinned after a commit; set under the cache's lock, read
  // without it by the handles that pin the buffer (CPageRef::IsSuperseded).
  std::atomic<bool> superseded{false};
  bool dirty = false;       // modified since read
  bool readFailed = false;  // loading the image failed
};

class TPageList {
 public:
  explicit TPageList(PageListId id) : m_id(id) {}

  CCachePage* Head() const { return m_head; }
  CCachePage* Tail() const { return m_tail; }
  std::uint32_t Count() const { return m_count; }
  bool Contains(const CCachePage* page) const { return page->list == m_id; }

  void Append(CCachePage* page) {
    VCM_ASSERT(page->list == PageListId::kNone);
    page->list = m_id;
    page->next = nullptr;
    page->previous = m_tail;
    (m_tail ? m_tail->next : m_head) = page;
    m_tail = page;
    ++m_count;
  }
  void PushFront(CCachePage* page) {
    VCM_ASSERT(page->list == PageListId::kNone);
    page->list = m_id;
    page->previous = nullptr;
    page->next = m_head;
    (m_head ? m_head->previous : m_tail) = page;
    m_head = page;
    ++m_count;
  }
  // Unlinks the page when it is in this list; nothing otherwise.
  void Remove(CCachePage* page) {
    if (page->list != m_id) return;
    (page->previous ? page->previous->next : m_head) = page->next;
    (page->next ? page->next->previous : m_tail) = page->previous;
    page->next = page->previous = nullptr;
    page->list = PageListId::kNone;
    --m_count;
  }

 private:
  PageListId m_id;
  CCachePage* m_head = nullptr;
  CCachePage* m_tail = nullptr;
  std::uint32_t m_count = 0;
};

}  // namespace KORVAN::TDB
