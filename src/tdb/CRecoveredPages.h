#pragma once
// CRecoveredPages: what recovery would write back into a database's files, kept for a reader
// that writes nothing (CDatabase opened with kOpenReadOnly). Recovery of a log finds, for every
// data page and binary page that a completing transaction changed, the newest image it logged
// (CLogFile::Recover); a writer writes those images into the data and binary files, a reader
// notes where each one lies and reads it from there whenever the page is read, in place of the
// bytes its file holds. The reader holds the log and the pre-image file under their shared
// header locks while it is open, so no writer changes them meanwhile.
//
// Where an image lies:
//   data page, carried in the log     4096 bytes in the data of the kind-20 records after its
//                                     kind-10 record: segments (log file offset, length)
//   data page, in a pre-image slot    4096 bytes at the slot's offset in the pre-image file
//                                     (logs of earlier versions)
//   binary page                       the 512 bytes its kind-26 record carries in the log
// A data image is checked against the CRC-32 of its kind-10 record whenever it is read (1079).
// Memory grows with the number of pages recovered, not with their bytes.
//
// Invariants:
//   1. Every data image's segments add up to 4096 bytes.
//   2. The highest pages are the highest keys of the two maps (0 when empty).

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tdb/CDatabaseFile.h"

namespace KORVAN::TDB {

class CRecoveredPages {
 public:
  struct TSegment {
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
  };

  // Images are read from `log` (segments, binary pages) and `preImages` (slots); both must stay
  // open as long as this object is read.
  CRecoveredPages(CDatabaseFile& log, CDatabaseFile& preImages, std::string logName);
  CRecoveredPages(const CRecoveredPages&) = delete;
  CRecoveredPages& operator=(const CRecoveredPages&) = delete;

  // A later image of the same page replaces an earlier one.
  void AddLogImage(std::uint32_t page, std::uint32_t crc, std::vector<TSegment> segments);
  void AddSlotImage(std::uint32_t page, std::uint32_t crc, std::uint64_t slot);
  void AddBinaryPage(std::uint64_t page, std::uint64_t offset);

  bool IsEmpty() const { return m_dataPages.empty() && m_binaryPages.empty(); }
  // Fills `buffer` (4096 bytes) with the recovered image of `page`; false, with the buffer
  // untouched, when recovery leaves the page as its file holds it.
  bool ReadDataPage(std::uint32_t page, std::uint8_t* buffer) const;
  // Lays every recovered binary page among the `count` pages from `first` over `pages` (512
  // bytes a page).
  void OverlayBinaryPages(std::uint64_t first, std::size_t count, std::uint8_t* pages) const;
  std::uint32_t GetHighestDataPage() const;
  std::uint64_t GetHighestBinaryPage() const;

 private:
  struct TDataImage {
    std::uint32_t crc = 0;
    std::uint64_t slot = 0;  // 0: the image is carried in the log, in `segments`
    std::vector<TSegment> segments;
  };

  // Reads exactly `count` bytes of the log at `offset`; a log that ends before is damage.
  void ReadFromLog(std::uint64_t offset, std::uint8_t* buffer, std::size_t count) const;

  CDatabaseFile& m_log;
  CDatabaseFile& m_preImages;
  std::string m_logName;
  std::map<std::uint32_t, TDataImage> m_dataPages;
  std::map<std::uint64_t, std::uint64_t> m_binaryPages;  // page -> offset of its bytes in the log
};

}  // namespace KORVAN::TDB
