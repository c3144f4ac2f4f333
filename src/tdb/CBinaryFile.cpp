#include "tdb/CBinaryFile.h"

#include <wx/log.h>

#include <algorithm>
#include <cstring>

#include "tdb/CRecoveredPages.h"
#include "tdb/Crc32.h"
#include "tdb/EDatabaseError.h"
#include "tdb/TdbEndian.h"
#include "vcm/CCriticalSectionGuard.h"

namespace KORVAN::TDB {

struct TBinaryBlock {
  std::uint64_t start = 0;  // first page of the block's eight
  std::int32_t pins = 0;
  std::uint32_t loadStamp = 0;
  std::uint32_t useStamp = 0;
  std::uint8_t data[kBinaryBlockSize] = {};
  bool pageDirty[kBinaryBlockPages] = {};
  bool pageUnlogged[kBinaryBlockPages] = {};  // dirty, and its bytes are not in the log
  bool dirty = false;
  bool beyondEnd = false;  // past the end of the file: zero-filled, not read
  TBinaryBlock* next = nullptr;
  TBinaryBlock* previous = nullptr;
};

struct CBinaryFile::TBlockList {
  TBinaryBlock* head = nullptr;
  TBinaryBlock* tail = nullptr;
  std::uint32_t count = 0;

  void Append(TBinaryBlock* block) {
    block->next = nullptr;
    block->previous = tail;
    (tail ? tail->next : head) = block;
    tail = block;
    ++count;
  }
  void PushFront(TBinaryBlock* block) {
    block->previous = nullptr;
    block->next = head;
    (head ? head->previous : tail) = block;
    head = block;
    ++count;
  }
  void Remove(TBinaryBlock* block) {
    (block->previous ? block->previous->next : head) = block->next;
    (block->next ? block->next->previous : tail) = block->previous;
    block->next = block->previous = nullptr;
    --count;
  }
  void DeleteAll() {
    while (TBinaryBlock* block = head) {
      Remove(block);
      delete block;
    }
  }
};

struct CBinaryFile::TBitsetHandle {
  std::unique_ptr<CBinaryPage> page;
  std::size_t search = kBinaryBitsetOffset;
  bool dirty = false;
};

namespace {

std::uint32_t BinaryPageCrc(const std::uint8_t* page) {
  return Crc32(page + kBinaryCrcOffset + 4, kBinaryPageSize - kBinaryCrcOffset - 4);
}

std::uint64_t BitsetPageOf(std::uint64_t page) {
  return (page - 1) / kBinaryPagesPerBitset * kBinaryPagesPerBitset + 1;
}

// Whether the block's first page is a bitset page (the only place one can be).
bool HoldsBitsetPage(const TBinaryBlock& block) {
  static_assert(kBinaryPagesPerBitset % kBinaryBlockPages == 0);
  return BitsetPageOf(block.start) == block.start;
}

}  // namespace

CBinaryFile::CBinaryFile(const TEnvironment& environment)
    : CDatabaseFile(environment),
      m_lastExtension(environment.clock->MonotonicMilliseconds() - kGrowthWindowMilliseconds -
                      1000),
      m_inUse(std::make_unique<TBlockList>()),
      m_freeBlocks(std::make_unique<TBlockList>()) {}

CBinaryFile::~CBinaryFile() {
  // Unwritten blocks are lost on purpose: the transaction code forces a flush at commit.
  m_cachedBitset.reset();
  m_blockIndex.clear();
  m_inUse->DeleteAll();
  m_freeBlocks->DeleteAll();
}

bool CBinaryFile::Open(const std::string& path, std::uint32_t options) {
  m_options = options;
  const std::string name = path + ".tbf";
  const bool existed = GetEnvironment().fileSystem->Exists(name);
  if (!existed && !(options & 0x1)) return false;
  if (!CDatabaseFile::Open(name, false) || !Lock()) return false;
  m_pageCount = GetSize() / kBinaryPageSize;
  if (!existed || m_pageCount == 0) {  // new, or created without its first page
    {
      VCM::CCriticalSectionGuard bitsetGuard(m_bitsetLock);
      ReleaseBitset(MakeBitsetHandle(1));
    }
    FlushBitsets(nullptr, true);
    Sync();  // a new file is durable before anything refers to it
    if (!existed) SyncFolderOf(*GetEnvironment().fileSystem, name);
  }
  m_pageCount = GetSize() / kBinaryPageSize;
  return true;
}

void CBinaryFile::OpenForReading(const std::string& path) {
  OpenShared(path + ".tbf");
  MapForReading();
  m_reader = true;
  m_pageCount = GetSize() / kBinaryPageSize;
}

void CBinaryFile::SetRecoveredPages(const CRecoveredPages* recovered) {
  VCM::CCriticalSectionGuard guard(m_blockLock);
  m_recovered = recovered;
  if (m_recovered) m_pageCount = std::max(m_pageCount, m_recovered->GetHighestBinaryPage());
}

void CBinaryFile::RelockIfReleased() {
  if (IsReleased()) Lock();
}

void CBinaryFile::ReleaseHeaderLock() {
  if (IsOpen() && !IsReleased()) Unlock();
}

TBinaryBlock* CBinaryFile::GetBlock(std::uint64_t page, bool zeroBeyondEnd) {
  const std::uint64_t start = page - ((page - 1) % kBinaryBlockPages);
  if (const auto found = m_blockIndex.find(start); found != m_blockIndex.end()) {
    return found->second;
  }
  const bool beyond = (start >> 32) != 0 || start > m_pageCount;
  if (beyond && !zeroBeyondEnd) ThrowError(1055, GetFileName(), std::string());
  TBinaryBlock* block = m_freeBlocks->head;
  if (block) {
    m_freeBlocks->Remove(block);
  } else {
    block = new TBinaryBlock();
  }
  block->start = start;
  block->pins = 0;
  std::memset(block->pageDirty, 0, sizeof block->pageDirty);
  std::memset(block->pageUnlogged, 0, sizeof block->pageUnlogged);
  block->dirty = false;
  block->beyondEnd = beyond;
  if (beyond) {
    std::memset(block->data, 0, kBinaryBlockSize);
  } else {
    try {
      const std::size_t got = Read((start - 1) * kBinaryPageSize, block->data, kBinaryBlockSize);
      std::memset(block->data + got, 0, kBinaryBlockSize - got);
      if (m_recovered) m_recovered->OverlayBinaryPages(start, kBinaryBlockPages, block->data);
    } catch (const EBaseException&) {
      m_freeBlocks->PushFront(block);
      throw;
    }
    block->loadStamp = m_loadCounter++;
  }
  m_inUse->Append(block);
  m_blockIndex[start] = block;
  return block;
}

std::unique_ptr<CBinaryPage> CBinaryFile::MakeHandle(TBinaryBlock* block, std::uint64_t page) {
  auto handle = std::make_unique<CBinaryPage>();
  handle->m_block = block;
  handle->m_page = page;
  handle->m_data = block->data + (page - block->start) * kBinaryPageSize;
  ++block->pins;
  block->useStamp = m_useClock++;
  return handle;
}

std::unique_ptr<CBinaryPage> CBinaryFile::ReadPage(std::uint64_t page, bool repair) {
  VCM::CCriticalSectionGuard guard(m_blockLock);
  auto handle = MakeHandle(GetBlock(page, false), page);
  if (BinaryPageCrc(handle->Data()) == Load32BE(handle->Data())) return handle;
  if (repair) {
    // Restamping makes the page readable again; the revision hashes above still catch data
    // that was corrupt, and the page is reported so the repair can say so.
    wxLogWarning("Binary page %llu of '%s' failed its checksum and was restamped",
                 static_cast<unsigned long long>(page), GetFileName().c_str());
    m_restamped.push_back(page);
    TBinaryBlock* block = handle->m_block;
    WritePage(std::move(handle));
    handle = MakeHandle(block, page);
    if (BinaryPageCrc(handle->Data()) == Load32BE(handle->Data())) return handle;
  }
  DropPin(handle->m_block);
  ThrowError(1056, GetFileName(), std::string());
}

std::size_t CBinaryFile::ReadRun(std::uint64_t first, std::size_t maximum, std::uint8_t* out) {
  const std::uint64_t blockStart = first - ((first - 1) % kBinaryBlockPages);
  // A reader whose file is mapped copies every run straight from the map: loading the block
  // would copy eight pages to keep what is in memory already, and walk the cache for idle ones.
  if (first + maximum > blockStart + kBinaryBlockPages || (m_reader && IsMapped())) {
    return ReadLongRun(first, maximum, out);
  }
  // A run inside one block goes through the cache as ReadPage does: short revisions read again
  // and again stay in memory.
  {
    VCM::CCriticalSectionGuard guard(m_blockLock);
    TBinaryBlock* block = GetBlock(first, false);
    block->useStamp = m_useClock++;
    std::memcpy(out, block->data + (first - blockStart) * kBinaryPageSize,
                maximum * kBinaryPageSize);
  }
  Flush(false);
  return TakeRun(first, maximum, out);
}

std::size_t CBinaryFile::TakeRun(std::uint64_t first, std::size_t available,
                                 const std::uint8_t* pages) {
  std::size_t taken = 0;
  while (taken < available) {
    const std::uint8_t* page = pages + taken * kBinaryPageSize;
    if (BinaryPageCrc(page) != Load32BE(page)) {
      // A damaged page fails the read that reaches it, not one that ends before it: the run
      // stops short of it, and the next one, which starts there, raises the error.
      if (taken > 0) break;
      ThrowError(1056, GetFileName(), std::string());
    }
    ++taken;
    if (Load64BE(page + kBinaryNextOffset) != first + taken) break;
  }
  return taken;
}

std::size_t CBinaryFile::ReadLongRun(std::uint64_t first, std::size_t maximum, std::uint8_t* out) {
  VCM::CCriticalSectionGuard guard(m_blockLock);
  // The pages of the blocks the file holds, as GetBlock would load them: zeros past its end.
  const std::uint64_t lastInFile =
      m_pageCount == 0 ? 0 : m_pageCount - ((m_pageCount - 1) % kBinaryBlockPages) + 7;
  std::size_t fromFile = 0;
  if (first <= lastInFile && (first >> 32) == 0) {
    fromFile = static_cast<std::size_t>(std::min<std::uint64_t>(maximum, lastInFile - first + 1));
    const std::size_t length = fromFile * kBinaryPageSize;
    const std::size_t got = Read((first - 1) * kBinaryPageSize, out, length);
    std::memset(out + got, 0, length - got);
    if (m_recovered) m_recovered->OverlayBinaryPages(first, fromFile, out);
  }
  // Cached blocks win; past the file's blocks the run goes on only through cached ones.
  std::size_t available = fromFile;
  for (bool extended = true; extended;) {
    extended = false;
    for (TBinaryBlock* block = m_inUse->head; block; block = block->next) {
      const std::uint64_t from = std::max(first, block->start);
      const std::uint64_t to = std::min(first + maximum, block->start + kBinaryBlockPages);
      if (from >= to || from > first + available) continue;
      std::memcpy(out + (from - first) * kBinaryPageSize,
                  block->data + (from - block->start) * kBinaryPageSize,
                  (to - from) * kBinaryPageSize);
      if (to > first + available) {
        available = static_cast<std::size_t>(to - first);
        extended = true;
      }
    }
  }
  if (available == 0) ThrowError(1055, GetFileName(), std::string());
  return TakeRun(first, available, out);
}

std::unique_ptr<CBinaryPage> CBinaryFile::NewPage(ITransaction* transaction) {
  const std::uint64_t page = AllocatePage(transaction);
  VCM::CCriticalSectionGuard guard(m_blockLock);
  auto handle = MakeHandle(GetBlock(page, true), page);
  handle->m_writer = transaction;
  return handle;
}

void CBinaryFile::WritePage(std::unique_ptr<CBinaryPage> handle) {
  Store32BE(handle->Data() + kBinaryCrcOffset, BinaryPageCrc(handle->Data()));
  // Logged before the block lock is taken: the log's lock comes first (a committing mark syncs
  // this file under it).
  const bool logged =
      handle->m_writer != nullptr && handle->m_writer->LogBinaryPageWrite(handle->m_page,
                                                                          handle->Data());
  {
    VCM::CCriticalSectionGuard guard(m_blockLock);
    TBinaryBlock* block = handle->m_block;
    block->pageDirty[handle->m_page - block->start] = true;
    block->pageUnlogged[handle->m_page - block->start] = !logged;
    block->dirty = true;
    --block->pins;
  }
  handle.reset();
  Flush(false);
}

void CBinaryFile::RestorePage(std::uint64_t page, const std::uint8_t* bytes) {
  if (page == 0 || BitsetPageOf(page) == page) ThrowError(1064, GetFileName(), std::string());
  VCM::CCriticalSectionGuard guard(m_blockLock);
  TBinaryBlock* block = GetBlock(page, true);
  std::memcpy(block->data + (page - block->start) * kBinaryPageSize, bytes, kBinaryPageSize);
  block->pageDirty[page - block->start] = true;
  block->dirty = true;
}

void CBinaryFile::ReleasePage(std::unique_ptr<CBinaryPage> handle) {
  DropPin(handle->m_block);
  handle.reset();
  Flush(false);
}

void CBinaryFile::DropPin(TBinaryBlock* block) {
  VCM::CCriticalSectionGuard guard(m_blockLock);
  --block->pins;
}

std::uint64_t CBinaryFile::GetNextPage(const CBinaryPage& handle) {
  return Load64BE(handle.Data() + kBinaryNextOffset);
}

void CBinaryFile::SetNextPage(CBinaryPage& handle, std::uint64_t next) {
  Store64BE(handle.Data() + kBinaryNextOffset, next);
}

// --- allocation -------------------------------------------------------------------------

std::unique_ptr<CBinaryFile::TBitsetHandle> CBinaryFile::MakeBitsetHandle(
    std::uint64_t bitsetPage) {
  VCM::CCriticalSectionGuard guard(m_blockLock);
  auto handle = std::make_unique<TBitsetHandle>();
  TBinaryBlock* block = GetBlock(bitsetPage, true);
  handle->page = MakeHandle(block, bitsetPage);
  if (block->beyondEnd) {
    // A bitset page past the end of the file is new: it owns its own bit. It goes to the file
    // at once and is durable before any page of its group can reach the file past it: a power
    // loss that kept such a page and lost this one would leave a zero page where the group's
    // bitset belongs, whose bit 0 is clear (the bitset page itself free). With no other bit set
    // it describes no allocation: no log record need come first.
    handle->page->Data()[kBinaryBitsetOffset] |= 0x01;
    Write((bitsetPage - 1) * kBinaryPageSize, handle->page->Data(), kBinaryPageSize);
    Sync();
    m_pageCount = std::max(m_pageCount, bitsetPage);
    ExtendFile(block->start + kBinaryBlockPages - 1);
    block->beyondEnd = false;
  }
  return handle;
}

void CBinaryFile::ReleaseBitset(std::unique_ptr<TBitsetHandle> handle) {
  {
    VCM::CCriticalSectionGuard guard(m_blockLock);
    TBinaryBlock* block = handle->page->m_block;
    if (handle->dirty) {
      block->pageDirty[handle->page->m_page - block->start] = true;
      block->dirty = true;
    }
    --block->pins;
  }
  handle.reset();
  Flush(false);
}

std::uint64_t CBinaryFile::FindFreeBit(TBitsetHandle& handle) {
  std::uint8_t* data = handle.page->Data();
  while (handle.search + 4 <= kBinaryPageSize && Load32BE(data + handle.search) == 0xFFFFFFFFu) {
    handle.search += 4;
  }
  if (handle.search >= kBinaryPageSize) return 0;
  for (std::size_t byte = handle.search; byte < handle.search + 4 && byte < kBinaryPageSize;
       ++byte) {
    for (int bit = 0; bit < 8; ++bit) {
      if (data[byte] & (1u << bit)) continue;
      data[byte] = static_cast<std::uint8_t>(data[byte] | (1u << bit));
      handle.dirty = true;
      return (byte - kBinaryBitsetOffset) * 8 + static_cast<std::uint64_t>(bit);
    }
  }
  return 0;  // not reached: the word had a clear bit
}

std::uint64_t CBinaryFile::AllocatePage(ITransaction* transaction) {
  VCM::CCriticalSectionGuard guard(m_bitsetLock);
  std::uint64_t bitsetPage = m_cachedBitset ? m_cachedBitset->page->m_page : 1;
  for (;;) {
    if (!m_cachedBitset) m_cachedBitset = MakeBitsetHandle(bitsetPage);
    const std::uint64_t bit = FindFreeBit(*m_cachedBitset);
    if (bit != 0) {
      const std::uint64_t page = bitsetPage + bit;
      if (transaction) transaction->LogBinaryPageAllocation(page);
      return page;
    }
    ReleaseBitset(std::move(m_cachedBitset));
    bitsetPage += kBinaryPagesPerBitset;
  }
}

CBinaryFile::TBitsetHandle& CBinaryFile::BitsetFor(std::uint64_t page, std::uint64_t& bit) {
  const std::uint64_t bitsetPage = BitsetPageOf(page);
  if (m_cachedBitset && m_cachedBitset->page->m_page != bitsetPage) {
    ReleaseBitset(std::move(m_cachedBitset));
  }
  if (!m_cachedBitset) m_cachedBitset = MakeBitsetHandle(bitsetPage);
  bit = page - bitsetPage;
  return *m_cachedBitset;
}

void CBinaryFile::FreePage(std::uint64_t page) {
  VCM::CCriticalSectionGuard guard(m_bitsetLock);
  std::uint64_t bit = 0;
  TBitsetHandle& handle = BitsetFor(page, bit);
  if (bit / 8 < kBinaryBitsetBytes) {
    std::uint8_t& byte = handle.page->Data()[kBinaryBitsetOffset + bit / 8];
    byte = static_cast<std::uint8_t>(byte & ~(1u << (bit % 8)));
  }
  handle.search = kBinaryBitsetOffset;
  handle.dirty = true;
}

void CBinaryFile::MarkPageUsed(std::uint64_t page) {
  VCM::CCriticalSectionGuard guard(m_bitsetLock);
  std::uint64_t bit = 0;
  TBitsetHandle& handle = BitsetFor(page, bit);
  if (bit >= kBinaryPagesPerBitset) ThrowError(1064);
  std::uint8_t& byte = handle.page->Data()[kBinaryBitsetOffset + bit / 8];
  byte = static_cast<std::uint8_t>(byte | (1u << (bit % 8)));
  handle.search = kBinaryBitsetOffset;
  handle.dirty = true;
}

bool CBinaryFile::IsPageUsed(std::uint64_t page) {
  VCM::CCriticalSectionGuard guard(m_bitsetLock);
  std::uint64_t bit = 0;
  TBitsetHandle& handle = BitsetFor(page, bit);
  if (bit / 8 >= kBinaryBitsetBytes) ThrowError(1070);
  return (handle.page->Data()[kBinaryBitsetOffset + bit / 8] >> (bit % 8)) & 1;
}

void CBinaryFile::ReleaseCachedBitset() {
  VCM::CCriticalSectionGuard guard(m_bitsetLock);
  if (m_cachedBitset) ReleaseBitset(std::move(m_cachedBitset));
}

// --- writing back -----------------------------------------------------------------------

void CBinaryFile::Flush(bool force) {
  VCM::CCriticalSectionGuard guard(m_blockLock);
  if (!force && m_inUse->count < kBlocksBeforeFlush) return;
  if (!force && m_reader) {
    // Nothing to write: the walk only finds idle blocks, and a block kept kReaderSweepUses
    // uses longer costs less than walking every block after every read.
    if (m_useClock - m_lastSweep < kReaderSweepUses) return;
    m_lastSweep = m_useClock;
  }
  TBinaryBlock* block = m_inUse->head;
  while (block) {
    TBinaryBlock* next = block->next;
    if (block->pins == 0) {
      if (block->dirty && (force || m_loadCounter - block->loadStamp >= kLoadsBeforeWrite)) {
        if (block->beyondEnd) ExtendFile(block->start + kBinaryBlockPages - 1);
        const bool bitset = HoldsBitsetPage(*block);
        std::size_t first = bitset ? 1 : 0;
        while (first < kBinaryBlockPages && !block->pageDirty[first]) ++first;
        if (first < kBinaryBlockPages) {
          Write((block->start - 1 + first) * kBinaryPageSize, block->data + first * kBinaryPageSize,
                kBinaryBlockSize - first * kBinaryPageSize);
          for (std::size_t k = first; k < kBinaryBlockPages; ++k) {
            if (block->pageUnlogged[k]) m_unloggedWritten = true;
          }
        }
        std::memset(block->pageUnlogged, 0, sizeof block->pageUnlogged);
        // A dirty bitset page waits for FlushBitsets.
        const bool bitsetDirty = bitset && block->pageDirty[0];
        std::memset(block->pageDirty, 0, sizeof block->pageDirty);
        block->pageDirty[0] = bitsetDirty;
        block->loadStamp = 0;
        block->dirty = bitsetDirty;
        block->beyondEnd = false;
      } else if (!block->dirty && m_inUse->count > kBlocksBeforeFlush &&
                 m_useClock - block->useStamp >= kIdleUses) {
        m_inUse->Remove(block);
        m_blockIndex.erase(block->start);
        m_freeBlocks->PushFront(block);
      }
    }
    block = next;
  }
}

bool CBinaryFile::TryLockBitsets() KORVAN_NO_THREAD_SAFETY_ANALYSIS {
  return m_bitsetLock.TryLock();
}

void CBinaryFile::UnlockBitsets() KORVAN_NO_THREAD_SAFETY_ANALYSIS { m_bitsetLock.Unlock(); }

void CBinaryFile::FlushBitsets(IWriteAheadLog* log, bool makeDurable) {
  // Under the bitset lock no page is allocated, so no bit changes, while the log is asked.
  VCM::CCriticalSectionGuard bitsetGuard(m_bitsetLock);
  if (m_cachedBitset) ReleaseBitset(std::move(m_cachedBitset));
  const auto anyDirty = [&] {
    VCM::CCriticalSectionGuard guard(m_blockLock);
    for (TBinaryBlock* block = m_inUse->head; block; block = block->next) {
      if (HoldsBitsetPage(*block) && block->pageDirty[0]) return true;
    }
    return false;
  };
  if (!anyDirty() || !MayWriteBitsets(log, makeDurable)) return;
  VCM::CCriticalSectionGuard guard(m_blockLock);
  for (TBinaryBlock* block = m_inUse->head; block; block = block->next) {
    if (!HoldsBitsetPage(*block) || !block->pageDirty[0]) continue;
    // Only the bitset page is written: handles on the block's other pages may be out, and the
    // bitset page changes only under the bitset lock held here.
    if (block->beyondEnd) {
      ExtendFile(block->start + kBinaryBlockPages - 1);
      block->beyondEnd = false;
    }
    Write((block->start - 1) * kBinaryPageSize, block->data, kBinaryPageSize);
    block->pageDirty[0] = false;
    block->dirty = std::find(std::begin(block->pageDirty), std::end(block->pageDirty), true) !=
                   std::end(block->pageDirty);
  }
}

void CBinaryFile::SyncUnloggedPages() {
  VCM::CCriticalSectionGuard guard(m_blockLock);
  // A sync since the flag was set made the pages durable already: Sync then costs nothing.
  if (!m_unloggedWritten) return;
  Sync();
  m_unloggedWritten = false;
}

void CBinaryFile::ExtendFile(std::uint64_t page) {
  if (page <= m_pageCount) return;
  const std::int64_t now = GetEnvironment().clock->MonotonicMilliseconds();
  const bool paused = now - m_lastExtension >= kGrowthWindowMilliseconds;
  if (paused) {
    m_growthStep = kFirstGrowthStep;
  } else if (m_growthStep < kLargestGrowthStep) {
    m_growthStep *= 2;
  }
  std::uint64_t target = page + m_growthStep - (page % m_growthStep);
  const std::uint64_t groupEnd = BitsetPageOf(page) - 1 + kBinaryPagesPerBitset;
  if (target > groupEnd) target = groupEnd;
  if (target != page) {
    const std::uint8_t zeros[kBinaryPageSize] = {};
    Write((target - 1) * kBinaryPageSize, zeros, kBinaryPageSize);
  }
  m_pageCount = target;
  m_lastExtension = now;
}

std::uint64_t CBinaryFile::GetPageCount() {
  VCM::CCriticalSectionGuard guard(m_blockLock);
  return m_pageCount;
}

std::vector<std::uint64_t> CBinaryFile::TakeRestampedPages() {
  VCM::CCriticalSectionGuard guard(m_blockLock);
  std::vector<std::uint64_t> pages;
  pages.swap(m_restamped);
  return pages;
}

}  // namespace KORVAN::TDB
