#pragma once
// CCachePage: one 4096-byte page buffer of the page pool, with the bookkeeping of the list and
// the page cache that hold it. A buffer sits in at most one list at a time (the pool's free
// list or one of a cache's lists of unpinned buffers); `list` says which. TPageList is that
// intrusive doubly linked list. A buffer a cache reused lately is also in that cache's age queue
// (TAgeQueue, links of its own), whatever list it is in.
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

enum class PageListId : std::uint8_t {
  kNone,
  kPoolFree,
  kClean,
  kCleanMatured,
  kCleanYoung,
  kDirty,
  kDirtyYoung
};

struct CCachePage {
  alignas(8) std::uint8_t data[kPageSize] = {};
  CCachePage* next = nullptr;
  CCachePage* previous = nullptr;
  CCachePage* ageNext = nullptr;  // the owning cache's age queue
  CCachePage* agePrevious = nullptr;
  PageListId list = PageListId::kNone;
  bool inAgeQueue = false;
  CPageCache* owner = nullptr;
  std::uint32_t pageNumber = 0;
  std::uint32_t ageStamp = 0;  // pool clock when a cache last reused the buffer; 0 = never
  std::uint64_t layout = 0;    // layout stamp of the image
  std::uint64_t listedAt = 0;  // the owning cache's count of unpinned listings when last listed
  std::uint16_t pinCount = 0;
  // State flags of the page cache.
  bool isNew = false;      // the caller fills the page; nothing is read
  bool needsRead = false;  // the image is not loaded yet
  bool isPrivate = false;  // made by a cache (or a database), not the pool; freed by it
  bool writeCopy = false;  // the buffer is a write version
  // An old committed version still pinned after a commit; set under the cache's lock, read
  // without it by the handles that pin the buffer (CPageRef::IsSuperseded).
  std::atomic<bool> superseded{false};
  bool dirty = false;       // modified since read
  bool readFailed = false;  // loading the image failed
};

// A doubly linked list of buffers through one pair of their links.
template <CCachePage* CCachePage::*Next, CCachePage* CCachePage::*Previous>
class TLinkedPages {
 public:
  CCachePage* Head() const { return m_head; }
  CCachePage* Tail() const { return m_tail; }
  std::uint32_t Count() const { return m_count; }

 protected:
  void LinkAtTail(CCachePage* page) {
    page->*Next = nullptr;
    page->*Previous = m_tail;
    (m_tail ? m_tail->*Next : m_head) = page;
    m_tail = page;
    ++m_count;
  }
  void LinkAtHead(CCachePage* page) {
    page->*Previous = nullptr;
    page->*Next = m_head;
    (m_head ? m_head->*Previous : m_tail) = page;
    m_head = page;
    ++m_count;
  }
  void Unlink(CCachePage* page) {
    (page->*Previous ? page->*Previous->*Next : m_head) = page->*Next;
    (page->*Next ? page->*Next->*Previous : m_tail) = page->*Previous;
    page->*Next = page->*Previous = nullptr;
    --m_count;
  }

 private:
  CCachePage* m_head = nullptr;
  CCachePage* m_tail = nullptr;
  std::uint32_t m_count = 0;
};

class TPageList : public TLinkedPages<&CCachePage::next, &CCachePage::previous> {
 public:
  explicit TPageList(PageListId id) : m_id(id) {}

  bool Contains(const CCachePage* page) const { return page->list == m_id; }

  void Append(CCachePage* page) {
    VCM_ASSERT(page->list == PageListId::kNone);
    page->list = m_id;
    LinkAtTail(page);
  }
  void PushFront(CCachePage* page) {
    VCM_ASSERT(page->list == PageListId::kNone);
    page->list = m_id;
    LinkAtHead(page);
  }
  // Unlinks the page when it is in this list; nothing otherwise.
  void Remove(CCachePage* page) {
    if (page->list != m_id) return;
    Unlink(page);
    page->list = PageListId::kNone;
  }

 private:
  PageListId m_id;
};

// The buffers a cache reused, in the order it reused them (so in the order of their age stamps):
// through the age links, beside whatever list a buffer is in.
class TAgeQueue : public TLinkedPages<&CCachePage::ageNext, &CCachePage::agePrevious> {
 public:
  void Append(CCachePage* page) {
    VCM_ASSERT(!page->inAgeQueue);
    page->inAgeQueue = true;
    LinkAtTail(page);
  }
  // Unlinks the page when it is in the queue; nothing otherwise.
  void Remove(CCachePage* page) {
    if (!page->inAgeQueue) return;
    Unlink(page);
    page->inAgeQueue = false;
  }
};

}  // namespace KORVAN::TDB
