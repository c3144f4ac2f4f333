/*
 * Keeps, for each recovered page, only the place where its image lies, and fetches the bytes from
 * there on every read. The Add methods fill two maps ordered by page number; the read methods look
 * pages up in them and read the log or the pre-image file. Data pages pass a CRC check before they
 * reach the caller, while binary pages are read straight into the caller's buffer.
 */
#include "tdb/CRecoveredPages.h"

#include <cstring>

#include "tdb/CBinaryFile.h"
#include "tdb/CLogPage.h"
#include "tdb/Crc32.h"
#include "tdb/EDatabaseError.h"
#include "vcm/Assert.h"

namespace KORVAN::TDB {

namespace {
constexpr std::size_t kImageSize = CLogPage::kPageSize;
}  // namespace

CRecoveredPages::CRecoveredPages(CDatabaseFile& log, CDatabaseFile& preImages, std::string logName)
    : m_log(log), m_preImages(preImages), m_logName(std::move(logName)) {}

void CRecoveredPages::AddLogImage(std::uint32_t page, std::uint32_t crc,
                                  std::vector<TSegment> segments) {
  std::size_t total = 0;
  for (const TSegment& segment : segments) total += segment.length;
  VCM_ASSERT(total == kImageSize);
  // Slot 0 marks the image as carried in the log, which is how ReadDataPage chooses its source.
  m_dataPages[page] = TDataImage{crc, 0, std::move(segments)};
}

void CRecoveredPages::AddSlotImage(std::uint32_t page, std::uint32_t crc, std::uint64_t slot) {
  VCM_ASSERT(slot != 0);
  m_dataPages[page] = TDataImage{crc, slot, {}};
}

void CRecoveredPages::AddBinaryPage(std::uint64_t page, std::uint64_t offset) {
  m_binaryPages[page] = offset;
}

void CRecoveredPages::ReadFromLog(std::uint64_t offset, std::uint8_t* buffer,
                                  std::size_t count) const {
  if (m_log.Read(offset, buffer, count) != count)
    ThrowError(1086, m_logName, Messages::kLogCutShort);
}

bool CRecoveredPages::ReadDataPage(std::uint32_t page, std::uint8_t* buffer) const {
  const auto found = m_dataPages.find(page);
  if (found == m_dataPages.end()) return false;
  const TDataImage& image = found->second;
  // The image is put together here first, so the caller's buffer stays unchanged when a read or
  // the CRC check throws.
  std::uint8_t bytes[kImageSize];
  if (image.slot != 0) {
    // As the writer reads a slot: zeros past the end of the file, which the CRC then refuses.
    const std::size_t got = m_preImages.Read(image.slot, bytes, kImageSize);
    std::memset(bytes + got, 0, kImageSize - got);
  } else {
    std::size_t done = 0;
    for (const TSegment& segment : image.segments) {
      // Segments of 3000 and 1096 bytes land at 0 and 3000, and done ends at 4096.
      ReadFromLog(segment.offset, bytes + done, segment.length);
      done += segment.length;
    }
  }
  if (Crc32(bytes, kImageSize) != image.crc) ThrowError(1079, m_logName);
  std::memcpy(buffer, bytes, kImageSize);
  return true;
}

void CRecoveredPages::OverlayBinaryPages(std::uint64_t first, std::size_t count,
                                         std::uint8_t* pages) const {
  for (auto it = m_binaryPages.lower_bound(first);
       it != m_binaryPages.end() && it->first < first + count; ++it) {
    // With first = 10, page 12 lands at byte 2 * 512 = 1024.
    ReadFromLog(it->second, pages + (it->first - first) * kBinaryPageSize, kBinaryPageSize);
  }
}

std::uint32_t CRecoveredPages::GetHighestDataPage() const {
  return m_dataPages.empty() ? 0 : m_dataPages.rbegin()->first;
}

std::uint64_t CRecoveredPages::GetHighestBinaryPage() const {
  return m_binaryPages.empty() ? 0 : m_binaryPages.rbegin()->first;
}

}  // namespace KORVAN::TDB
