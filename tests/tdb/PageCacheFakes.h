#pragma once
// Small fakes for page cache tests: a data file in memory (with an optional pre-image file),
// transactions that keep a page-lock list and a waiting-for field, and table positions.

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "tdb/CPageCache.h"
#include "tdb/DataPage.h"
#include "tdb/TdbEndian.h"

namespace KORVAN::TDB::Fakes {

using TPageImage = std::array<std::uint8_t, kPageSize>;

// A page with the given header fields and body byte; the CRC covers `crcLength` bytes
// (0 = the used length).
inline TPageImage MakePage(std::uint16_t used, std::uint16_t flags, std::uint8_t fill = 0x5a,
                           std::size_t crcLength = 0) {
  TPageImage page{};
  std::memset(page.data() + kPageHeaderSize, fill, kPageSize - kPageHeaderSize);
  Store16BE(page.data() + kPageFlagsOffset, flags);
  Store16BE(page.data() + kPageUsedOffset, used);
  // A leaf's body is one entry with an empty key, so that its entries fill it.
  if ((flags & kPageFlagLeaf) != 0 && used > kPageHeaderSize + 3 && used <= kPageSize) {
    page[kPageHeaderSize] = 0;
    Store16BE(page.data() + kPageHeaderSize + 1,
              static_cast<std::uint16_t>(used - kPageHeaderSize - 3));
  }
  Store32BE(page.data(), ComputePageCrc(page.data(), crcLength ? crcLength : used));
  return page;
}

class CFakeStore final : public IPageStore {
 public:
  void ReadPage(std::uint32_t page, std::uint8_t* buffer) override {
    ++reads;
    if (onRead) onRead(page);
    const auto it = pages.find(page);
    if (it == pages.end()) {
      std::memset(buffer, 0, kPageSize);
    } else {
      std::memcpy(buffer, it->second.data(), kPageSize);
    }
  }
  const std::string& GetDataFileName() const override { return name; }
  bool HasPreImageFile() const override { return preImageFile; }
  void WritePreImage(std::uint32_t, const std::uint8_t* data, std::uint64_t& slot) override {
    if (slot == 0) slot = (preImages.size() + 1) * kPageSize;
    std::memcpy(preImages[slot].data(), data, kPageSize);
  }
  void ReadPreImage(std::uint64_t slot, std::uint8_t* data) override {
    std::memcpy(data, preImages.at(slot).data(), kPageSize);
  }

  std::map<std::uint32_t, TPageImage> pages;
  std::map<std::uint64_t, TPageImage> preImages;
  std::atomic<int> reads{0};
  std::function<void(std::uint32_t page)> onRead;  // runs in the reading thread, cache unlocked
  bool preImageFile = false;
  std::string name = "db.tdf";
};

class CFakeTransaction final : public ITransaction {
 public:
  explicit CFakeTransaction(CPageCache& cache) : m_cache(cache) {}
  ITransaction* GetWaitingFor() const override { return m_waitingFor.load(); }
  void SetWaitingFor(ITransaction* holder) override { m_waitingFor = holder; }
  int GetState() const override { return state; }
  void AddPageLock(std::uint32_t page) override {
    if (pageLocks.insert(page).second) m_cache.AddPageReference(page, true);
  }
  void ReleasePageLock(std::uint32_t page) override {
    if (pageLocks.erase(page)) m_cache.UnlockPage(page, true);
  }
  void LogPageAllocation(std::uint32_t page) override { allocations.insert(page); }
  void LogBinaryPageAllocation(std::uint64_t page) override { binaryAllocations.insert(page); }
  bool LogBinaryPageWrite(std::uint64_t, const std::uint8_t*) override { return false; }
  // Commit: every page's write version becomes its read version.
  void Commit() {
    for (std::uint32_t page : pageLocks) m_cache.UnlockPage(page, false);
    pageLocks.clear();
  }

  std::set<std::uint32_t> pageLocks;
  std::set<std::uint32_t> allocations;
  std::set<std::uint64_t> binaryAllocations;
  int state = kActive;

 private:
  CPageCache& m_cache;
  std::atomic<ITransaction*> m_waitingFor{nullptr};
};

class CFakePosition final : public IPageRequester {
 public:
  CFakePosition(ITransaction* transaction, std::string table)
      : m_transaction(transaction), m_table(std::move(table)) {}
  ITransaction* GetTransaction() const override { return m_transaction; }
  const std::string& GetTableName() const override { return m_table; }

 private:
  ITransaction* m_transaction;
  std::string m_table;
};

}  // namespace KORVAN::TDB::Fakes
