#pragma once
// What a page cache needs of its database: the data file's pages, the data file's name for
// messages, and the pre-image file that takes uncommitted write versions the cache must evict.

#include <cstdint>
#include <string>

namespace KORVAN::TDB {

class IPageStore {
 public:
  virtual ~IPageStore() = default;
  // Reads the 4096 bytes of `page` from the data file (no checks).
  virtual void ReadPage(std::uint32_t page, std::uint8_t* buffer) = 0;
  virtual const std::string& GetDataFileName() const = 0;
  // False without a log: then uncommitted write versions are never evicted.
  virtual bool HasPreImageFile() const = 0;
  // Saves a write version; `slot` is reserved on first use (0 = none yet).
  virtual void WritePreImage(std::uint32_t page, const std::uint8_t* data, std::uint64_t& slot) = 0;
  virtual void ReadPreImage(std::uint64_t slot, std::uint8_t* data) = 0;
};

}  // namespace KORVAN::TDB
