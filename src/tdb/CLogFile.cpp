#include "tdb/CLogFile.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include "tdb/CDatabase.h"
#include "tdb/CLogWorkerThread.h"
#include "tdb/Crc32.h"
#include "tdb/TdbEndian.h"
#include "vcm/Assert.h"

namespace KORVAN::TDB {

namespace {

// The next multiple of `step` above `size`.
std::uint64_t NextMultiple(std::uint64_t size, std::uint64_t step) {
  return size + step - (size % step);
}

std::atomic<std::uint64_t> g_truncationSize{CLogFile::kTruncationSize};

}  // namespace

CLogFile::CLogFile(const TEnvironment& environment)
    : CDatabaseFile(environment), m_preImageFile(environment) {
  const std::int64_t now = environment.clock->MonotonicMilliseconds();
  m_logGrowthTime = now - 31000;
  m_preImageGrowthTime = now - 31000;
}

CLogFile::~CLogFile() {
  if (m_registered) {
    m_registered = false;
    CWorkerThread::Unregister(this);
  }
  m_preImageFile.Close();
  CDatabaseFile::Close();
}

// --- header --------------------------------------------------------------------------

std::uint64_t CLogFile::GetStartPosition() const {
  const std::uint64_t start = std::uint64_t{Load32BE(m_header + kStartLowOffset)} |
                              (std::uint64_t{Load32BE(m_header + kStartHighOffset)} << 32);
  return std::max<std::uint64_t>(start, kHeaderSize);
}

void CLogFile::SetStartPosition(std::uint64_t position) {
  Store32BE(m_header + kStartLowOffset, static_cast<std::uint32_t>(position));
  Store32BE(m_header + kStartHighOffset, static_cast<std::uint32_t>(position >> 32));
}

std::uint64_t CLogFile::GetSyncedEnd() const {
  return std::uint64_t{Load32BE(m_header + kSyncedEndLowOffset)} |
         (std::uint64_t{Load32BE(m_header + kSyncedEndHighOffset)} << 32);
}

void CLogFile::SetSyncedEnd(std::uint64_t position) {
  Store32BE(m_header + kSyncedEndLowOffset, static_cast<std::uint32_t>(position));
  Store32BE(m_header + kSyncedEndHighOffset, static_cast<std::uint32_t>(position >> 32));
}

void CLogFile::SyncLogFile() {
  if (m_syncBarriers) Sync();
  m_rewrittenMarks.clear();
}

std::uint32_t CLogFile::GetGeneration() const { return Load32BE(m_header + kGenerationOffset); }

void CLogFile::TakeNewGeneration() {
  std::uint32_t next = GetGeneration() + 1;
  if (next == 0) next = 1;  // 0 stands for the logs of earlier versions
  Store32BE(m_header + kGenerationOffset, next);
}

void CLogFile::StoreNewGeneration() {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  // Pages written from now on carry a generation no page in the file has, so recovery, reading
  // on past the synced end, never takes a page left from an earlier run for one of them. The
  // header is durable before any of them is written.
  TakeNewGeneration();
  SetSyncedEnd(m_pagePosition);
  StampHeader();
  Write(0, m_header, kHeaderSize);
  m_headerWritePending = false;
  SyncLogFile();
  m_newGenerationDue = false;
}

void CLogFile::SyncLog() {
  // The header goes out after the sync below, naming what it made durable.
  m_headerWritePending = false;
  if (m_page.HasRecords()) Flush(true);
  const std::uint64_t end = m_pagePosition;
  const std::uint64_t records = m_loggedRecords;
  SyncLogFile();
  m_durableRecords = std::max(m_durableRecords, records);
  // The pages are durable: the header may name them now. It reaches the disk with the next sync
  // of the log; until then a recovery finds them by reading on past the synced end the disk
  // holds, while its pages are whole under this generation (ReadLogPage). No page past the
  // synced end was ever written under it but once (pages are appended, and a mark rewritten in
  // place is a torn mark at worst), and every page an earlier run left there fails its CRC
  // under it: the log read so is exactly what was written, up to the first page a power loss
  // took or tore, and every page a sync made durable lies before that one.
  SetSyncedEnd(end);
  StampHeader();
  Write(0, m_header, kHeaderSize);
}

bool CLogFile::HasSyncedEnd() const { return GetSyncedEnd() >= kHeaderSize; }

bool CLogFile::MayEndAt(std::uint64_t position) const {
  return m_recovering && GetGeneration() != 0 && HasSyncedEnd() && position >= GetSyncedEnd();
}

void CLogFile::ThrowLogCutShort() const {
  ThrowError(1086, m_logName, Messages::kLogCutShort);
}

bool CLogFile::HeaderCrcHolds(const std::uint8_t* header) {
  return Load32BE(header + kCrcOffset) == Crc32(header + 4, kHeaderSize - 4);
}

void CLogFile::StampHeader() {
  m_header[kHasContentOffset] = 1;
  Store32BE(m_header + kChangeCounterOffset, m_changeCounter);
  Store32BE(m_header + kCrcOffset, Crc32(m_header + 4, kHeaderSize - 4));
}

std::uint32_t CLogFile::GetLogSerial() {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  return Load32BE(m_header + kSerialOffset);
}

std::uint32_t CLogFile::GetBackupNumber() {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  return Load32BE(m_header + kBackupNumberOffset);
}

// --- open and close ------------------------------------------------------------------

bool CLogFile::Open(CDatabase& database, const std::string& basePath, std::uint32_t minimumSerial,
                    std::uint32_t minimumBackupNumber) {
  {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_database = &database;
    m_logName = basePath + ".tlf";
    m_preImageName = basePath + ".tpf";
    const bool exists = GetEnvironment().fileSystem->Exists(m_logName);
    std::uint32_t serial = minimumSerial;
    std::uint32_t dataSerial = 0;
    if (exists) {
      dataSerial = database.GetLogSerial();
      serial = std::max(serial, dataSerial);
    }
    if (serial == 0) serial = 1;
    m_openTime = GetEnvironment().clock->MonotonicMilliseconds();

    const bool preImageExisted = GetEnvironment().fileSystem->Exists(m_preImageName);
    if (!CDatabaseFile::Open(m_logName, false) || !Lock()) return false;
    if (!m_preImageFile.Open(m_preImageName, false) || !m_preImageFile.Lock()) return false;

    if (!exists) {
      std::memset(m_header, 0, sizeof(m_header));
      Store32BE(m_header + kSerialOffset, serial);
      Store32BE(m_header + kBackupNumberOffset, minimumBackupNumber);
      SetSyncedEnd(kHeaderSize);
      TakeNewGeneration();
      StampHeader();
      Write(0, m_header, kHeaderSize);
      // A log whose header a power loss took away could never be opened again.
      if (m_syncBarriers) Sync();
    } else {
      const std::size_t got = Read(0, m_header, kHeaderSize);
      if (got != kHeaderSize || !HeaderCrcHolds(m_header)) {
        ThrowError(1017, database.GetDataFileName());
      }
      if (dataSerial < Load32BE(m_header + kSerialOffset)) {
        ThrowError(1078, database.GetDataFileName());
      }
      if (Load32BE(m_header + kSerialOffset) < serial) {
        Store32BE(m_header + kSerialOffset, serial);
        m_headerDirty = true;
      }
      if (Load32BE(m_header + kBackupNumberOffset) < minimumBackupNumber) {
        Store32BE(m_header + kBackupNumberOffset, minimumBackupNumber);
        m_headerDirty = true;
      }
      if (Load32BE(m_header + kSerialOffset) != dataSerial) {
        database.SetLogSerial(Load32BE(m_header + kSerialOffset));
      }
    }
    // A new log (or pre-image file) whose folder entry a power loss took away would leave the
    // data file naming a serial no log carries, or recovery without its images.
    if (m_syncBarriers && (!exists || !preImageExisted)) {
      SyncFolderOf(*GetEnvironment().fileSystem, m_logName);
    }
    m_logSize = CDatabaseFile::GetSize();
    m_preImageSize = m_preImageFile.GetSize();
    m_pagePosition = GetStartPosition();
    m_zerosEnd = 0;
    m_changeCounter = Load32BE(m_header + kChangeCounterOffset);
    m_loggedRecords = 0;
    m_durableRecords = 0;
    m_nextSlot = 0;
    m_page.Clear();
  }
  // Let go before recovery, which takes locks that come before the log's (the binary file's
  // bitset lock, the page cache's); Recover holds it only where it reads and sets the log's own
  // state.
  if (!Recover(database)) return false;
  if (!m_useWorker) return true;
  {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_registered = true;
  }
  if (!CWorkerThread::Register(this, GetEnvironment())) {
    m_registered = false;
    return false;
  }
  bool dirty = false;
  {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    dirty = m_headerDirty || m_headerWritePending;
  }
  if (dirty) WakeWorker();
  return true;
}

void CLogFile::Close() {
  // A log closed with marks still at 3 would be replayed at the next open, or archived without
  // its transactions' pages durable.
  WriteCommittedMarks();
  UpdateHeader(false, false, false);
  Flush(true);
  if (m_registered) {
    m_registered = false;
    CWorkerThread::Unregister(this);
  }
  m_preImageFile.Close();
  CDatabaseFile::Close();
}

// Only a registered log is queued: a log still recovering inside Open could otherwise be left
// in the worker's queue when its Open fails and the object goes away.
void CLogFile::WakeWorker() {
  if (m_useWorker && m_registered) CWorkerThread::Wake(this);
}

void CLogFile::SyncDataFiles() {
  if (m_syncBarriers && m_database != nullptr) m_database->SyncFiles();
}

void CLogFile::UpdateHeader(bool reset, bool storePosition, bool writeNow) {
  std::unique_lock<std::recursive_mutex> guard(m_lock);
  if (!m_headerDirty && !writeNow && !(reset && m_pagePosition != kHeaderSize)) return;
  if (!IsOpen() || IsReleased() || m_logName.empty()) return;
  // Emptying the log or moving its start retires records: what they describe must be durable
  // in the data and binary files first.
  const bool retires = reset || storePosition;
  if (retires) {
    SyncDataFiles();
    // The transactions whose marks waited for this sync are retired with the rest.
    m_unwrittenMarks.clear();
  }
  if (reset) {
    m_pagePosition = kHeaderSize;
    if (storePosition) SetStartPosition(kHeaderSize);
    // Pages are written from the start again, none of them synced yet, under a generation of
    // their own: the pages of the emptied log fail their CRCs under it. This header is durable
    // before any of them is written (below).
    SetSyncedEnd(kHeaderSize);
    TakeNewGeneration();
  } else if (storePosition) {
    SetStartPosition(m_pagePosition);
  }
  // A header whose start is its synced end names no page, whatever the disk holds.
  if (writeNow && retires) SetSyncedEnd(m_pagePosition);
  StampHeader();
  // The header that empties the log is durable before the log is cut: the old header, naming
  // the pages before its synced end, must not meet them zeroed or truncated.
  if (writeNow || reset) {
    Write(0, m_header, kHeaderSize);
    m_headerWritePending = false;
    if (retires) SyncLogFile();
  } else {
    m_headerWritePending = true;
    guard.unlock();
    WakeWorker();
    guard.lock();
  }
  if (reset) {
    const std::uint8_t zero[4] = {};
    Write(kHeaderSize, zero, sizeof(zero));
    if (!writeNow && m_logSize > kHeaderSize && m_pagePosition == kHeaderSize) {
      if (CDatabaseFile::GetSize() > kTruncatedSize) Truncate();
      if (m_preImageFile.GetSize() > kTruncatedSize) m_preImageFile.Truncate();
      m_logSize = kTruncatedSize;
      m_preImageSize = kTruncatedSize;
      m_logStep = kFirstStep;
      m_preImageStep = kFirstStep;
      m_pagePosition = kHeaderSize;
      m_nextSlot = 0;
      m_zerosEnd = std::min(m_zerosEnd, kTruncatedSize);
      m_logGrowthTime = GetEnvironment().clock->MonotonicMilliseconds();
      m_preImageGrowthTime = m_logGrowthTime;
    }
  }
  m_headerDirty = false;
}

// --- page writing and reading --------------------------------------------------------

bool CLogFile::Flush(bool force) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  if (m_headerWritePending) {
    // Fields changed since the header was stamped (the commit count of a later commit) must be
    // covered by its CRC: a header that fails it makes the log unopenable (1017).
    StampHeader();
    Write(0, m_header, kHeaderSize);
    m_headerWritePending = false;
  }
  if (!m_page.HasRecords()) return force;
  if (!force && m_page.GetUsed() < kFlushThreshold) return false;
  WriteLogPage(m_pagePosition, m_page, true);
  m_pagePosition += kPageSize;
  return true;
}

void CLogFile::WriteLogPage(std::uint64_t position, CLogPage& page, bool withEndMarker) {
  if (m_newGenerationDue) StoreNewGeneration();
  VCM_ASSERT(GetGeneration() != 0);  // a log of an earlier version takes one before any page
  page.Stamp(GetGeneration());
  const std::uint64_t length = kPageSize + (withEndMarker ? CLogPage::kEndMarkerSize : 0);
  EnsureLogSpace(position, length);
  WriteZerosAhead(position + length);
  Write(position, page.Data(), length);
  page.Clear();
}

void CLogFile::EnsureLogSpace(std::uint64_t position, std::uint64_t length) {
  if (position + length <= m_logSize) return;
  const std::int64_t now = GetEnvironment().clock->MonotonicMilliseconds();
  m_logStep = now - m_logGrowthTime < kGrowthWindowMilliseconds ? m_logStep * 2 : kFirstStep;
  const std::uint64_t newSize = NextMultiple(m_logSize, m_logStep);
  const std::uint8_t zero = 0;
  Write(newSize - 1, &zero, 1);
  m_logSize = newSize;
  m_logGrowthTime = now;
}

// A page appended into a hole (the file grows by a single byte at its new end) costs its sync
// a block allocation and a commit of the file system's journal, about as much again as the
// page itself; the blocks of a file extended with fallocate are no better on ext4, whose
// unwritten extents are converted at the first write just the same. So the blocks ahead are
// written with zeros a stretch at a time, and the sync that follows makes them durable once.
// Nothing at or past the page position is log content: the zeros never reach a page that
// recovery or a reader would take (only the end marker, zero already, or older pages past it).
void CLogFile::WriteZerosAhead(std::uint64_t end) {
  if (end <= m_zerosEnd) return;
  const std::uint64_t from = std::max({m_zerosEnd, end, m_pagePosition});
  const std::uint64_t to = std::min(m_logSize, from + kZerosAhead);
  static const std::vector<std::uint8_t> zeros(kZerosAhead);
  if (from < to) Write(from, zeros.data(), static_cast<std::size_t>(to - from));
  m_zerosEnd = std::max(to, end);
}

bool CLogFile::ReadLogPage(std::uint64_t position, CLogPage& page) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  // The current page is read from memory: it may not have reached the file yet, which may not
  // even be long enough to hold it.
  if (position == m_pagePosition && m_page.HasRecords()) {
    std::memcpy(page.Data(), m_page.Data(), kPageSize);
    page.SetUsed(m_page.GetUsed());
    page.Stamp(GetGeneration());
    return true;
  }
  // Recovery of a log whose header names its synced end reads the pages before it strictly:
  // each of them was durable before that header was written. Past it, a log of an earlier
  // version (generation 0) holds nothing recovery may read; one with a generation is read on
  // while its pages are whole under it, and the first that is not (torn, never written, or
  // left from an earlier run) ends the log (SyncLog).
  const bool onward = MayEndAt(position);
  const bool required = m_recovering && HasSyncedEnd() && !onward;
  if (required && position >= GetSyncedEnd()) return false;
  if (position >= m_logSize) {
    if (required) ThrowLogCutShort();
    return false;
  }
  if (!m_recovering && position > m_pagePosition) return false;
  page.Clear();
  if (Read(position, page.Data(), kPageSize) != kPageSize || page.GetStoredCrc() == 0) {
    if (required) ThrowLogCutShort();
    return false;
  }
  const std::uint16_t used = Load16BE(page.Data() + CLogPage::kUsedOffset);
  const bool usedHolds = used >= CLogPage::kRecordsOffset && used <= kPageSize;
  if (usedHolds) page.SetUsed(used);
  const bool whole = page.GetStoredCrc() == CLogPage::ComputeCrc(page.Data(), GetGeneration()) ||
                     (m_recovering && usedHolds && RecoverTornMark(page));
  if (!whole && onward) return false;
  if (!usedHolds || !whole) ThrowError(1084, m_logName);
  return true;
}

bool CLogFile::RecoverTornMark(CLogPage& page) {
  std::vector<std::size_t> marks;
  try {
    std::size_t offset = CLogPage::kRecordsOffset;
    TLogRecord record;
    for (std::size_t at = offset; page.ReadRecord(offset, record, m_logName); at = offset) {
      if (record.kind <= kLogAborted) marks.push_back(at);
    }
  } catch (const EDatabaseError&) {
    return false;  // its records do not even parse: damage, not a torn mark
  }
  const std::uint32_t stored = page.GetStoredCrc();
  std::uint8_t* bytes = page.Data();
  for (const std::size_t at : marks) {
    const std::uint8_t kind = bytes[at];
    for (std::uint8_t state = kLogTransactionStarted; state <= kLogAborted; ++state) {
      bytes[at] = state;
      if (state != kind && CLogPage::ComputeCrc(bytes, GetGeneration()) == stored) return true;
    }
    bytes[at] = kind;
  }
  return false;
}

bool CLogFile::NextLogPage(std::uint64_t& position, CLogPage& page) {
  if (position == 0) position = kHeaderSize;
  if (!ReadLogPage(position, page) || page.GetStoredCrc() == 0) return false;
  position += kPageSize;
  return true;
}

bool CLogFile::IsTruncationDue() {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  if (m_pagePosition <= kHeaderSize) return false;
  if (m_openTime) {
    const int hour = GetEnvironment().clock->Now().GetHour();
    const std::int64_t now = GetEnvironment().clock->MonotonicMilliseconds();
    if (hour < 6 && now - m_logGrowthTime > std::int64_t{24} * 3600 * 1000) return true;
  }
  return m_pagePosition > GetTruncationSize();
}

std::uint64_t CLogFile::GetTruncationSize() { return g_truncationSize.load(); }

void CLogFile::SetTruncationSizeForTesting(std::uint64_t bytes) { g_truncationSize.store(bytes); }

// --- pre-image slots -----------------------------------------------------------------

std::uint64_t CLogFile::ReservePreImageSlot() {
  m_nextSlot = m_nextSlot - (m_nextSlot % kPageSize) + kPageSize;
  if (m_nextSlot + kPageSize > m_preImageSize) {
    const std::int64_t now = GetEnvironment().clock->MonotonicMilliseconds();
    if (now - m_preImageGrowthTime < kGrowthWindowMilliseconds) {
      if (m_preImageStep < kLargestPreImageStep) m_preImageStep *= 2;
    } else {
      m_preImageStep = kFirstStep;
    }
    const std::uint64_t newSize = NextMultiple(m_preImageSize, m_preImageStep);
    const std::uint8_t zero = 0;
    m_preImageFile.Write(newSize - 1, &zero, 1);
    m_preImageSize = newSize;
    m_preImageGrowthTime = now;
  }
  const std::uint64_t slot = m_nextSlot;
  m_nextSlot += kPageSize;
  return slot;
}

void CLogFile::WritePreImage(std::uint64_t& slot, const std::uint8_t* image) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  if (slot == 0) slot = ReservePreImageSlot();
  m_preImageFile.Write(slot, image, kPageSize);
}

void CLogFile::ReadPreImage(std::uint64_t slot, std::uint8_t* buffer) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  const std::size_t got = m_preImageFile.Read(slot, buffer, kPageSize);
  std::memset(buffer + got, 0, kPageSize - got);
}

// --- detach and re-attach ------------------------------------------------------------

bool CLogFile::HasHeaderChanged() {
  std::uint8_t header[kHeaderSize];
  const std::size_t got = Read(0, header, kHeaderSize);
  if (got != kHeaderSize || !HeaderCrcHolds(header)) ThrowError(1094);
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  std::memcpy(m_header, header, kHeaderSize);
  return Load32BE(m_header + kChangeCounterOffset) != m_changeCounter;
}

void CLogFile::Relock() {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  if (IsReleased() && Lock()) m_preImageFile.Lock();
}

void CLogFile::FlushAndUnlock() {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  WriteCommittedMarks();
  if (m_headerWritePending || m_page.HasRecords()) Flush(true);
  Unlock();
  m_preImageFile.Unlock();
}

// --- record writers ------------------------------------------------------------------

template <typename F>
void CLogFile::AppendRecord(F append) {
  while (!append(m_page)) {
    VCM_ASSERT(m_page.HasRecords());  // a record always fits an empty page
    Flush(true);
  }
  ++m_loggedRecords;
}

void CLogFile::NoteTransactionActive() {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  if (!m_recovering) ++m_activeTransactions;
}

void CLogFile::NoteTransactionInactive() {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  if (!m_recovering) TransactionEnded();
}

TLogPosition CLogFile::LogTransactionStart(std::uint32_t transaction, bool alreadyActive) {
  TLogPosition start;
  {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (m_recovering) return start;
    if (!alreadyActive) ++m_activeTransactions;
    AppendRecord([&](CLogPage& page) {
      start.offset = page.GetUsed();
      return page.AppendTransactionRecord(kLogTransactionStarted, transaction);
    });
    start.page = m_pagePosition;
  }
  WakeWorker();
  return start;
}

template <typename F>
void CLogFile::WriteRecord(F append) {
  {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (m_recovering) return;
    AppendRecord(append);
  }
  WakeWorker();
}

void CLogFile::LogPageAllocated(std::uint32_t transaction, std::uint32_t page) {
  WriteRecord(
      [&](CLogPage& p) { return p.AppendPageRecord(kLogPageAllocated, transaction, page); });
}

void CLogFile::LogPageFreed(std::uint32_t transaction, std::uint32_t page) {
  WriteRecord([&](CLogPage& p) { return p.AppendPageRecord(kLogPageFreed, transaction, page); });
}

void CLogFile::LogBinaryPageAllocated(std::uint32_t transaction, std::uint64_t page) {
  WriteRecord([&](CLogPage& p) {
    return p.AppendPageRecord64(kLogBinaryPageAllocated, transaction, page);
  });
}

void CLogFile::LogBinaryPageFreed(std::uint32_t transaction, std::uint64_t page) {
  WriteRecord(
      [&](CLogPage& p) { return p.AppendPageRecord64(kLogBinaryPageFreed, transaction, page); });
}

void CLogFile::LogPreImage(std::uint64_t& slot, std::uint32_t transaction, std::uint32_t page,
                           const std::uint8_t* image) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  if (m_recovering) return;
  // The slot keeps the page's version for the page cache. Recovery takes the image from the
  // log, which carries it whole after a kind-10 record naming slot 0, in kind-20 records: the
  // log's own syncs make it durable, before the mark that lets recovery replay it, and the
  // pre-image file needs no sync of its own. Under the lock no sync falls between the record
  // and its continuations (a synced end never cuts them apart).
  if (slot == 0) slot = ReservePreImageSlot();
  m_preImageFile.Write(slot, image, kPageSize);
  const std::uint32_t crc = Crc32(image, kPageSize);
  AppendRecord([&](CLogPage& p) { return p.AppendPageImage(transaction, page, 0, crc); });
  for (std::size_t offset = 0; offset < kPageSize; offset += CLogPage::kInlineData) {
    AppendRecord([&](CLogPage& p) { return p.AppendContinuation(image, kPageSize, offset); });
  }
}

void CLogFile::LogBinaryPageWritten(std::uint32_t transaction, std::uint64_t page,
                                    const std::uint8_t* bytes) {
  WriteRecord(
      [&](CLogPage& p) { return p.AppendBinaryPageWritten(transaction, page, bytes); });
}

void CLogFile::LogTableOperation(std::uint32_t transaction, std::uint8_t kind,
                                 const std::string& name, bool flag, const std::string& key,
                                 const std::string& data) {
  {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (m_recovering) return;
    AppendRecord([&](CLogPage& p) {
      return p.AppendTableOperation(transaction, kind, name, flag, key, data);
    });
    for (std::size_t offset = CLogPage::kInlineData; offset < data.size();
         offset += CLogPage::kInlineData) {
      AppendRecord([&](CLogPage& p) { return p.AppendContinuation(data, offset); });
    }
  }
  WakeWorker();
}

std::uint32_t CLogFile::LogBinaryRecordStart(std::uint32_t transaction, const std::string& name,
                                             std::uint32_t value1, std::uint32_t value2,
                                             std::uint32_t value3) {
  std::uint32_t sequence = 0;
  {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (m_recovering) return 0;
    sequence = m_binarySequence++;
    AppendRecord([&](CLogPage& p) {
      return p.AppendBinaryRecordStart(transaction, name, value1, value2, value3, sequence);
    });
  }
  WakeWorker();
  return sequence;
}

void CLogFile::LogBinaryData(std::uint32_t transaction, std::uint32_t sequence,
                             const std::uint8_t* bytes, std::uint16_t length) {
  WriteRecord(
      [&](CLogPage& p) { return p.AppendBinaryData(transaction, sequence, bytes, length); });
}

void CLogFile::LogBinaryRecordEnd(std::uint32_t transaction, std::uint32_t sequence) {
  WriteRecord([&](CLogPage& p) { return p.AppendBinaryRecordEnd(transaction, sequence); });
}

// --- transaction marks ---------------------------------------------------------------

void CLogFile::RecordFailure(const EDatabaseError& error) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  if (!m_failure) m_failure = error;
}

void CLogFile::TakeDatabaseOffline() {
  if (m_database != nullptr) m_database->TakeOfflineAfterFailure();
}

bool CLogFile::HasRecordedFailure() {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  return m_failure.has_value();
}

void CLogFile::ThrowRecordedFailure() {
  if (!m_failure) return;
  const EDatabaseError error = *m_failure;
  m_failure.reset();
  throw error;
}

void CLogFile::ChangeKindByte(const TLogPosition& start, std::uint8_t from1, std::uint8_t from2,
                              std::uint8_t to, std::int32_t errorCode) {
  const auto change = [&](CLogPage& page) {
    if (start.offset < CLogPage::kRecordsOffset || start.offset >= page.GetUsed()) return;
    std::uint8_t& kind = page.Data()[start.offset];
    if (kind == from1 || kind == from2) kind = to;
  };
  if (start.page == m_pagePosition && m_page.HasRecords()) {
    change(m_page);
    Flush(true);
    return;
  }
  CLogPage page;
  if (!ReadLogPage(start.page, page)) ThrowError(errorCode, m_logName);
  change(page);
  // One mark per page between syncs: a power loss then leaves a page that differs from a version
  // the disk could hold in that one byte at most (RecoverTornMark).
  const auto pending = m_rewrittenMarks.find(start.page);
  if (pending != m_rewrittenMarks.end() && pending->second != start.offset) SyncLogFile();
  WriteLogPage(start.page, page, false);
  m_rewrittenMarks[start.page] = start.offset;
}

void CLogFile::MarkPreCommitted(const TLogPosition& start) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  ThrowRecordedFailure();
  if (m_recovering) return;
  ++m_changeCounter;
  m_headerDirty = true;
  ChangeKindByte(start, kLogTransactionStarted, kLogTransactionStarted, kLogPreCommitted, 1080);
}

void CLogFile::MarkCommitting(const TLogPosition& start) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  ThrowRecordedFailure();
  if (m_recovering) return;
  // Every image must be durable before the mark that lets recovery replay it, and the mark
  // before the data file is touched. The images are records of the log (LogPreImage).
  // Recovery completes a committing transaction from the log alone: the binary pages it wrote
  // are in the log too (kind 26), and only those written without their bytes logged must be
  // durable in the binary file before the mark.
  if (m_syncBarriers && m_database != nullptr) m_database->SyncBinaryFile();
  // The mark is a kind-27 record appended after every record it stands for, and one log sync
  // makes them durable together: recovery reads the log in order and ends it at the first page
  // that is not whole, so it never finds the mark without them (SyncLog). Only then may the data
  // file change. The transaction must be pre-committed.
  CLogPage page;
  const bool current = start.page == m_pagePosition && m_page.HasRecords();
  if (!current && !ReadLogPage(start.page, page)) ThrowError(1081, m_logName);
  const CLogPage& holder = current ? m_page : page;
  if (start.offset < CLogPage::kRecordsOffset || start.offset + 5u > holder.GetUsed() ||
      holder.Data()[start.offset] != kLogPreCommitted) {
    ThrowError(1081, m_logName);
  }
  const std::uint32_t transaction = Load32BE(holder.Data() + start.offset + 1);
  AppendRecord(
      [&](CLogPage& p) { return p.AppendTransactionRecord(kLogCommittingRecord, transaction); });
  SyncLog();
}

void CLogFile::TransactionEnded() {
  if (m_activeTransactions > 0) --m_activeTransactions;
  // Numbering starts again: no slot is in use, and recovery reads none of those written since
  // the log was opened (the images it replays are in the log).
  if (m_activeTransactions == 0) m_nextSlot = 0;
}

void CLogFile::MarkCommitted(const TLogPosition& start) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  ThrowRecordedFailure();
  if (m_recovering) return;
  // Once the byte reads 4 recovery no longer replays the images: the pages must be durable
  // first. The byte waits for a sync that covers a run of commits; until then recovery would
  // write back what the data and binary files already hold.
  m_unwrittenMarks.push_back(start);
  TransactionEnded();
  Store32BE(m_header + kCommitCountOffset, Load32BE(m_header + kCommitCountOffset) + 1);
  m_headerDirty = true;
  if (m_unwrittenMarks.size() >= kCommitsPerDataSync) WriteCommittedMarks();
}

void CLogFile::WriteCommittedMarks() {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  if (m_unwrittenMarks.empty()) return;
  SyncDataFiles();
  // A start record reads 2 with its committing mark appended (3 in a log of an earlier version,
  // which recovery retires before anything is committed here).
  for (const TLogPosition& start : m_unwrittenMarks) {
    ChangeKindByte(start, kLogPreCommitted, kLogCommitting, kLogCommitted, 1082);
  }
  m_unwrittenMarks.clear();
  Flush(true);
}

void CLogFile::MarkAborted(const TLogPosition& start) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  ThrowRecordedFailure();
  if (m_recovering) return;
  ++m_changeCounter;
  TransactionEnded();
  m_headerDirty = true;
  ChangeKindByte(start, kLogTransactionStarted, kLogPreCommitted, kLogAborted, 1083);
}

// --- write-ahead order of the bitsets --------------------------------------------------

std::uint64_t CLogFile::GetLogMark() {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  return m_loggedRecords;
}

bool CLogFile::IsDurable(std::uint64_t mark) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  return mark <= m_durableRecords;
}

void CLogFile::MakeDurable(std::uint64_t mark) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  if (mark <= m_durableRecords) return;
  SyncLog();
}

// --- recovery ------------------------------------------------------------------------

void CLogFile::RestorePreImage(CDatabase& database, const TLogRecord& record,
                               const std::vector<std::uint8_t>* carried) {
  std::uint8_t image[kPageSize];
  if (carried != nullptr) {
    std::memcpy(image, carried->data(), kPageSize);
  } else {
    ReadPreImage(record.slot, image);
  }
  if (Crc32(image, kPageSize) != record.crc) ThrowError(1079, m_logName);
  database.WritePageAt(record.page, image, kPageSize);
}

bool CLogFile::ValidateLog(std::uint64_t start) {
  bool result = true;
  std::uint64_t position = start;
  CLogPage page;
  while (result && NextLogPage(position, page)) {
    std::size_t offset = CLogPage::kRecordsOffset;
    TLogRecord record;
    while (page.ReadRecord(offset, record, m_logName)) {
      if (record.kind == kLogContinuation) {
        result = false;
        continue;
      }
      std::uint64_t missing = 0;
      if (record.kind >= kLogRecordAddedOrDeleted && record.kind <= kLogTableOperation) {
        missing = record.dataLength - record.data.size();
      } else if (record.kind == kLogPageImage && record.slot == 0) {
        missing = kPageSize;  // the image the log carries
      }
      while (missing > 0) {
        TLogRecord more;
        if (!page.ReadRecord(offset, more, m_logName)) {
          if (!NextLogPage(position, page)) {
            // Past the synced end a power loss may have cut the record: the log ends before it,
            // and the transaction it belongs to never reached its committing mark.
            if (MayEndAt(position)) return result;
            ThrowError(1085, m_logName);
          }
          offset = CLogPage::kRecordsOffset;
          if (!page.ReadRecord(offset, more, m_logName)) ThrowError(1085, m_logName);
        }
        if (more.kind != kLogContinuation) ThrowError(1085, m_logName);
        // A carried image is exactly its 4096 bytes.
        if (record.kind == kLogPageImage && more.data.size() > missing) {
          ThrowError(1085, m_logName);
        }
        missing -= std::min<std::uint64_t>(missing, more.data.size());
      }
    }
  }
  return result;
}

namespace {

void ClearReadOnly(const std::filesystem::path& path) {
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  if (error) return;
  if ((status.permissions() & std::filesystem::perms::owner_write) ==
      std::filesystem::perms::none) {
    std::filesystem::permissions(path, std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::add, error);
  }
}

// Removes the folder, or else every empty folder below it; files are never deleted here.
void RemoveFolderTree(const std::filesystem::path& path) {
  std::error_code error;
  if (std::filesystem::remove(path, error) || !std::filesystem::is_directory(path, error)) return;
  for (const auto& entry : std::filesystem::directory_iterator(path, error)) {
    if (entry.is_directory(error)) RemoveFolderTree(entry.path());
  }
  std::filesystem::remove(path, error);
}

}  // namespace

// Failures of file operations are ignored: recovery must go on with the pages.
void CLogFile::ApplyFileOperation(const TLogRecord& record, bool completing) {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::path path1(record.path1);
  const fs::path path2(record.path2);
  switch (record.kind) {
    case kLogFileReplaced:
      if (completing) {
        ClearReadOnly(path2);
        fs::remove(path2, error);
        fs::rename(path1, path2, error);
      } else {
        ClearReadOnly(path1);
        fs::remove(path1, error);
      }
      break;
    case kLogFileRenamed:
      if (!completing) break;
      ClearReadOnly(path2);
      fs::remove(path2, error);
      fs::rename(path1, path2, error);
      break;
    case kLogFileDeleted:
      if (!completing || !fs::exists(path1, error)) break;
      ClearReadOnly(path1);
      if (fs::is_directory(path1, error)) {
        RemoveFolderTree(path1);
      } else {
        fs::remove(path1, error);
      }
      break;
    case kLogReadOnlySet:
    case kLogReadOnlyCleared:
      if (!completing || !fs::exists(path1, error)) break;
      fs::permissions(
          path1, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
          record.kind == kLogReadOnlySet ? fs::perm_options::remove : fs::perm_options::add, error);
      break;
    case kLogFolderCreated:
      if (completing) fs::create_directory(path1, error);
      break;
    case kLogFolderRemoved:
      if (completing) RemoveFolderTree(path1);
      break;
    default: break;
  }
}

template <typename F>
bool CLogFile::ForEachLogRecord(std::uint64_t& position, F visit) {
  bool read = false;
  CLogPage page;
  for (std::uint64_t at = position; NextLogPage(position, page); at = position) {
    read = true;
    std::size_t offset = CLogPage::kRecordsOffset;
    TLogRecord record;
    for (std::size_t start = offset; page.ReadRecord(offset, record, m_logName); start = offset) {
      visit(record, at + start);
    }
  }
  return read;
}

// What recovery finds in the log before it applies anything. Of every page only the newest
// image that a transaction at 3 or 4 logged is written back, named by the ordinal of its record
// among the image records: an older transaction at 3 whose mark 4 a power loss cut off must not
// undo a later one's durable change of the same page. The same holds for the binary pages logged
// with their bytes (kind 26), counted apart. The state each transaction reached is the kind byte
// of its start record, or 3 (committing) for one at 1 or 2 whose committing mark (kind 27)
// follows its records.
struct CLogFile::TRecoveryPlan {
  std::map<std::uint32_t, std::uint8_t> states;
  std::uint32_t highest = 0;
  std::map<std::uint32_t, std::uint64_t> newestImage;
  std::map<std::uint64_t, std::uint64_t> newestBinaryPage;

  std::uint8_t StateOf(std::uint32_t transaction) const {
    const auto state = states.find(transaction);
    return state == states.end() ? 0 : state->second;
  }
  // State 3 or 4: its allocations and releases stand.
  bool Stands(std::uint32_t transaction) const {
    const std::uint8_t state = StateOf(transaction);
    return state == kLogCommitting || state == kLogCommitted;
  }
  // State 3: recovery completes it.
  bool Completes(std::uint32_t transaction) const { return StateOf(transaction) == kLogCommitting; }
};

CLogFile::TRecoveryPlan CLogFile::PlanRecovery(std::uint64_t position) {
  TRecoveryPlan plan;
  {
    std::uint64_t scan = position;
    ForEachLogRecord(scan, [&](const TLogRecord& record, std::uint64_t) {
      if (record.kind <= kLogAborted) {
        plan.states[record.transaction] = static_cast<std::uint8_t>(record.kind);
        plan.highest = std::max(plan.highest, record.transaction);
      } else if (record.kind == kLogCommittingRecord) {
        const auto state = plan.states.find(record.transaction);
        if (state != plan.states.end() && state->second <= kLogPreCommitted) {
          state->second = kLogCommitting;
        }
      }
    });
  }
  std::uint64_t ordinal = 0;
  std::uint64_t binaryOrdinal = 0;
  std::uint64_t scan = position;
  ForEachLogRecord(scan, [&](const TLogRecord& record, std::uint64_t) {
    const bool stands = plan.Stands(record.transaction);
    if (record.kind == kLogPageImage) {
      ++ordinal;
      if (stands) plan.newestImage[record.page] = ordinal;
    } else if (record.kind == kLogBinaryPageWritten) {
      ++binaryOrdinal;
      if (stands) plan.newestBinaryPage[record.binaryPage] = binaryOrdinal;
    }
  });
  return plan;
}

// What the walk of recovery hands on: the writer writes it back (Recover), a reader notes where
// it lies (OpenForReading).
struct CLogFile::TRecoverySink {
  // The newest image of a data page that a transaction recovery completes logged: carried in the
  // log (its bytes, and the segments of the log they lie in), or named by its slot in the
  // pre-image file (both empty).
  std::function<void(const TLogRecord& image, const std::vector<std::uint8_t>& bytes,
                     const std::vector<CRecoveredPages::TSegment>& segments)>
      Image;
  // The newest bytes of a binary page that such a transaction logged, and the offset in the log
  // where they lie.
  std::function<void(const TLogRecord& record, std::uint64_t offset)> BinaryPage;
  // Every record of the other kinds (marks, allocations, releases, file operations); whether
  // recovery completes its transaction.
  std::function<void(const TLogRecord& record, bool completing)> Other;
};

bool CLogFile::WalkRecovery(const TRecoveryPlan& plan, std::uint64_t& position,
                            const TRecoverySink& sink) {
  std::uint64_t imageOrdinal = 0;
  std::uint64_t binaryOrdinal = 0;
  // An image the log carries: its record, whether it is handed on, and the bytes of the kind-20
  // records read after it so far, with where they lie.
  std::optional<TLogRecord> carried;
  bool carriedRestored = false;
  std::vector<std::uint8_t> carriedBytes;
  std::vector<CRecoveredPages::TSegment> segments;
  return ForEachLogRecord(position, [&](const TLogRecord& record, std::uint64_t at) {
    const bool completing = plan.Completes(record.transaction);
    if (carried && record.kind != kLogContinuation) ThrowError(1085, m_logName);
    switch (record.kind) {
      case kLogPageImage: {
        ++imageOrdinal;
        const auto newest = plan.newestImage.find(record.page);
        const bool restore =
            completing && newest != plan.newestImage.end() && newest->second == imageOrdinal;
        if (record.slot == 0) {
          carried = record;
          carriedRestored = restore;
          carriedBytes.clear();
          segments.clear();
        } else if (restore) {
          sink.Image(record, {}, {});
        }
        break;
      }
      case kLogContinuation:
        if (!carried) break;  // of a table operation
        carriedBytes.insert(carriedBytes.end(), record.data.begin(), record.data.end());
        segments.push_back({at + CLogPage::kContinuationDataOffset,
                            static_cast<std::uint32_t>(record.data.size())});
        if (carriedBytes.size() < kPageSize) break;
        if (carriedRestored) sink.Image(*carried, carriedBytes, segments);
        carried.reset();
        break;
      case kLogBinaryPageWritten: {
        ++binaryOrdinal;
        const auto newest = plan.newestBinaryPage.find(record.binaryPage);
        if (completing && newest != plan.newestBinaryPage.end() &&
            newest->second == binaryOrdinal) {
          sink.BinaryPage(record, at + CLogPage::kBinaryPageBytesOffset);
        }
        break;
      }
      default: sink.Other(record, completing); break;
    }
  });
}

bool CLogFile::Recover(CDatabase& database) {
  std::unique_lock<std::recursive_mutex> guard(m_lock);
  std::uint64_t position = m_pagePosition;
  if (m_header[kHasContentOffset] == 0) {
    guard.unlock();
    UpdateHeader(true, false, false);
    // A header of an earlier version that held no content has no generation either.
    if (GetGeneration() == 0) m_newGenerationDue = true;
    return true;
  }
  m_recovering = true;
  struct TClear {
    bool& flag;
    ~TClear() { flag = false; }
  } clear{m_recovering};
  if (!ValidateLog(position)) ThrowError(1086, m_logName);
  const TRecoveryPlan plan = PlanRecovery(position);

  std::map<std::uint32_t, std::uint32_t> allocatedPages;
  std::map<std::uint64_t, std::uint32_t> allocatedBinaryPages;
  CBinaryFile* binary = database.GetBinaryFile();
  TRecoverySink sink;
  sink.Image = [&](const TLogRecord& image, const std::vector<std::uint8_t>& bytes,
                   const std::vector<CRecoveredPages::TSegment>&) {
    RestorePreImage(database, image, image.slot == 0 ? &bytes : nullptr);
  };
  sink.BinaryPage = [&](const TLogRecord& record, std::uint64_t) {
    if (binary != nullptr) binary->RestorePage(record.binaryPage, record.bytes.data());
  };
  sink.Other = [&](const TLogRecord& record, bool completing) {
    const std::uint32_t t = record.transaction;
    const bool inA = plan.Stands(t);
    switch (record.kind) {
      case kLogPageAllocated:
        if (inA) {
          database.MarkPageUsed(record.page);
        } else {
          database.FreePage(record.page);
        }
        allocatedPages[record.page] = t;
        break;
      case kLogPageFreed: {
        const auto it = allocatedPages.find(record.page);
        if (inA) {
          database.FreePage(record.page);
        } else if (it == allocatedPages.end() || it->second != t) {
          database.MarkPageUsed(record.page);
        }
        break;
      }
      case kLogBinaryPageAllocated:
        if (binary == nullptr) break;
        if (inA) {
          binary->MarkPageUsed(record.binaryPage);
        } else {
          binary->FreePage(record.binaryPage);
        }
        allocatedBinaryPages[record.binaryPage] = t;
        break;
      case kLogBinaryPageFreed: {
        if (binary == nullptr) break;
        const auto it = allocatedBinaryPages.find(record.binaryPage);
        if (inA) {
          binary->FreePage(record.binaryPage);
        } else if (it == allocatedBinaryPages.end() || it->second != t) {
          binary->MarkPageUsed(record.binaryPage);
        }
        break;
      }
      default:
        if (CLogPage::IsFileOperation(record.kind)) ApplyFileOperation(record, completing);
        break;
    }
  };
  // The walk's steps take the locks of the database's page cache and of its binary file's
  // bitsets, which come before the log's: it runs with the log's lock let go. Nothing else
  // reaches the log meanwhile: recovery runs inside Open, before the log is registered with the
  // worker or handed to its database.
  guard.unlock();
  const bool replayed = WalkRecovery(plan, position, sink);
  guard.lock();
  m_pagePosition = position;
  m_recovering = false;
  guard.unlock();

  // The bitsets as the log left them are written before the log is retired below (their
  // records are the durable ones just read: nothing to wait for).
  database.FlushBitsetPages(true);
  database.SetNextTransactionId(plan.highest + 1);
  if (binary != nullptr) binary->Flush(true);
  // Retire what was replayed: once the data file holds it durably, the log starts afresh, so a
  // second recovery never writes these images over pages that later transactions change.
  // A log that held nothing to replay goes on under a new generation: pages an earlier run left
  // past the position it goes on from, written but never made durable, are not taken for its own.
  // It is stored before the first page is written (WriteLogPage): a reader that writes nothing
  // leaves the files as they were.
  if (replayed) {
    UpdateHeader(true, true, true);
  } else {
    std::lock_guard<std::recursive_mutex> relock(m_lock);
    m_newGenerationDue = true;
  }
  return true;
}

// --- reading without writing -----------------------------------------------------------

std::unique_ptr<CRecoveredPages> CLogFile::OpenForReading(CDatabase& database,
                                                          const std::string& basePath) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  m_database = &database;
  m_logName = basePath + ".tlf";
  m_preImageName = basePath + ".tpf";
  Platform::IFileSystem& files = *GetEnvironment().fileSystem;
  // A writer makes a missing log anew and takes the data file as it stands; a reader cannot
  // tell whether the data file lacks what only the missing log held.
  if (!files.Exists(m_logName)) ThrowError(1087, m_logName, Messages::kUnknown);
  OpenShared(m_logName);
  // The pre-image file serves only the images of logs of earlier versions.
  if (files.Exists(m_preImageName)) m_preImageFile.OpenShared(m_preImageName);
  m_openTime = GetEnvironment().clock->MonotonicMilliseconds();

  // The header as the writer's Open checks it; what it would raise in it (the serial) is the
  // data file's already or changes nothing that recovery reads.
  if (Read(0, m_header, kHeaderSize) != kHeaderSize || !HeaderCrcHolds(m_header)) {
    ThrowError(1017, database.GetDataFileName());
  }
  if (database.GetLogSerial() < Load32BE(m_header + kSerialOffset)) {
    ThrowError(1078, database.GetDataFileName());
  }
  m_logSize = CDatabaseFile::GetSize();
  m_preImageSize = m_preImageFile.IsOpen() ? m_preImageFile.GetSize() : 0;
  m_pagePosition = GetStartPosition();
  m_changeCounter = Load32BE(m_header + kChangeCounterOffset);
  m_page.Clear();
  if (m_header[kHasContentOffset] == 0) return nullptr;

  m_recovering = true;
  struct TClear {
    bool& flag;
    ~TClear() { flag = false; }
  } clear{m_recovering};
  const std::uint64_t start = m_pagePosition;
  if (!ValidateLog(start)) ThrowError(1086, m_logName);
  const TRecoveryPlan plan = PlanRecovery(start);

  // The walk of Recover, noting where each image it would write back lies instead of writing
  // it, after the same checks. Allocations are left alone: a reader allocates nothing, and the
  // bitsets serve no read.
  auto recovered = std::make_unique<CRecoveredPages>(*this, m_preImageFile, m_logName);
  TRecoverySink sink;
  sink.Image = [&](const TLogRecord& image, const std::vector<std::uint8_t>& bytes,
                   const std::vector<CRecoveredPages::TSegment>& segments) {
    if (image.slot == 0) {
      if (Crc32(bytes.data(), bytes.size()) != image.crc) ThrowError(1079, m_logName);
      recovered->AddLogImage(image.page, image.crc, segments);
      return;
    }
    if (!m_preImageFile.IsOpen()) ThrowFileError(1063, m_preImageName, ENOENT);
    recovered->AddSlotImage(image.page, image.crc, image.slot);
    std::uint8_t bytesInSlot[kPageSize];
    recovered->ReadDataPage(image.page, bytesInSlot);  // checks them as RestorePreImage does
  };
  sink.BinaryPage = [&](const TLogRecord& record, std::uint64_t offset) {
    if (database.GetBinaryFile() != nullptr) recovered->AddBinaryPage(record.binaryPage, offset);
  };
  sink.Other = [&](const TLogRecord& record, bool completing) {
    // A file operation that recovery would complete changes files outside the database.
    if (completing && CLogPage::IsFileOperation(record.kind)) ThrowError(1088, m_logName);
  };
  std::uint64_t position = start;
  WalkRecovery(plan, position, sink);
  if (recovered->IsEmpty()) return nullptr;
  return recovered;
}

std::uint64_t CLogFile::GetPagePosition() {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  return m_pagePosition;
}

std::uint64_t CLogFile::GetLogSize() {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  return m_logSize;
}

std::uint64_t CLogFile::GetPreImageSize() {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  return m_preImageSize;
}

std::uint16_t CLogFile::GetCurrentPageUsed() {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  return m_page.GetUsed();
}

void CLogFile::CheckInvariants() {
#ifndef NDEBUG
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  VCM_ASSERT(m_pagePosition >= kHeaderSize && (m_pagePosition - kHeaderSize) % kPageSize == 0);
  VCM_ASSERT(m_nextSlot % kPageSize == 0);
  VCM_ASSERT(m_page.GetUsed() >= CLogPage::kRecordsOffset && m_page.GetUsed() <= kPageSize);
#endif
}

}  // namespace KORVAN::TDB
