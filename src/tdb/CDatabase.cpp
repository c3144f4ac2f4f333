#include "tdb/CDatabase.h"

#include <wx/log.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

#include "tdb/CBTreeTable.h"
#include "tdb/CLogWorkerThread.h"
#include "tdb/CTransaction.h"
#include "tdb/EDatabaseError.h"
#include "tdb/LogArchive.h"
#include "tdb/TdbEndian.h"
#include "vcm/RequestOwner.h"

namespace KORVAN::TDB {

using Guard = std::lock_guard<CReentrantLock>;

CDatabase::CDatabase(const TEnvironment& environment)
    : CDatabaseFile(environment),
      m_lastExtension(environment.clock->MonotonicMilliseconds() - kGrowthWindowMilliseconds -
                      1000) {
  CLogFile::CWorkerThread::CancelDetach(this);
}

CDatabase::~CDatabase() {
  CLogFile::CWorkerThread::CancelDetach(this);
  // The log header is stored while the binary file is still open: storing it writes the bitset
  // pages and syncs the data and binary files first.
  if (m_logging && m_initialised && m_log && !IsSharedReader()) {
    try {
      StoreLogHeader(true);
    } catch (const EBaseException& error) {
      wxLogError("Cannot store the log header of '%s' (%s)", m_dataFileName.c_str(),
                 error.GetMessageText().c_str());
    }
  }
  ReleaseBitsetPages();
  m_binaryFile.reset();
  m_recovered.reset();
  m_log.reset();
  m_cache.reset();
}

bool CDatabase::OpenLog(std::uint32_t minimumSerial, std::uint32_t minimumBackupNumber) {
  auto log = std::make_unique<CLogFile>(GetEnvironment());
  if (!log->Open(*this, m_logBaseName, minimumSerial, minimumBackupNumber)) return false;
  m_log = std::move(log);
  return true;
}

void CDatabase::StoreLogHeader(bool writeNow) {
  // The records of the bitset pages' changes are retired with the rest: the pages go first.
  FlushBitsetPages(true);
  m_log->UpdateHeader((m_options & kOpenResetLog) != 0, true, writeNow);
}

bool CDatabase::Init(const std::string& path, std::uint32_t options,
                     const std::optional<std::string>& logPath) {
  Guard guard(m_lock);
  m_options = options;
  if (m_initialised) {
    if (IsDetached()) return Attach();
    ThrowError(1074, path, Messages::kUnknown);
  }
  const bool readOnly = (options & kOpenReadOnly) != 0;
  m_cache = std::make_unique<CPageCache>(*this, *GetEnvironment().clock);
  if (readOnly) {
    m_cache->SetAgeTicks(CPageCache::kReaderAgeTicks);
    m_cache->ServeReadersOnly();
  }
  m_dataFileName = path + ".tdf";
  m_logBaseName = logPath.value_or(path);
  Platform::IFileSystem& files = *GetEnvironment().fileSystem;
  const bool existed = files.Exists(m_dataFileName);
  if (!existed) {
    if (!(options & kOpenCreate) || readOnly) return false;
    if (!CreateDataFile()) return false;
  }
  if (readOnly) {
    InitForReading(path);
    return true;
  }
  if (!Open(m_dataFileName, true) || !Lock()) {
    Close();
    return false;
  }
  m_pageCount = static_cast<std::uint32_t>(GetSize() / kPageSize);
  // Every data file holds pages 1 and 2 from its creation on (it gets its name only once they
  // are durable). One without them beside a binary file or a log that holds anything has lost
  // its pages: opened as a new database it would hide what the other files still serve.
  const std::string binaryName = path + ".tbf";
  const auto holdsBytes = [&](const std::string& name) {
    const auto file = files.Open(name, true);
    return file != nullptr && file->GetSize() > 0;
  };
  bool fresh = !existed;
  if (m_pageCount < kDirectoryRootPage) {
    if (holdsBytes(binaryName) || holdsBytes(m_logBaseName + ".tlf")) {
      Close();
      ThrowError(1009, m_dataFileName, "page " + std::to_string(m_pageCount + 1));
    }
    Format();  // a lone file left empty by an older engine's cut-short creation
    fresh = true;
  }
  if (!(options & kOpenNoBinaryFile)) {
    // Without the create option a missing binary file is not made anew: the data file's records
    // may refer to revision data that was in it.
    if (!fresh && !(options & kOpenCreate) && !files.Exists(binaryName)) {
      Close();
      ThrowFileError(1058, binaryName, ENOENT);
    }
    m_binaryBaseName = path;
    m_binaryFile = std::make_unique<CBinaryFile>(GetEnvironment());
    // A binary file that exists but cannot be opened or locked fails the open: going on
    // without it would lose the revision data of every record that refers to it.
    if (!m_binaryFile->Open(m_binaryBaseName, options)) {
      m_binaryFile.reset();
      Close();
      return false;
    }
  }
  if (!(options & kOpenNoLog)) {
    if (!OpenLog(1, 1)) {
      m_logging = false;
      m_binaryFile.reset();
      Close();
      return false;
    }
    if (fresh) SetLogSerial(m_log->GetLogSerial());
  }
  m_pageCount = static_cast<std::uint32_t>(GetSize() / kPageSize);
  m_initialised = true;
  return true;
}

void CDatabase::InitForReading(const std::string& path) {
  // Every file is opened for reading only and held shared: nothing is created, formatted,
  // recovered in place or stored. What recovery would write back is read from where the log
  // keeps it (CRecoveredPages), so a reader sees the database as its writer's next open would
  // leave it. On an exception the object keeps what it opened until it is destroyed.
  OpenShared(m_dataFileName);
  MapForReading();
  m_pageCount = static_cast<std::uint32_t>(GetSize() / kPageSize);
  // A data file without its first pages: its writer would format it (or refuse it beside files
  // that hold anything); there is nothing here a reader could read.
  if (m_pageCount < kDirectoryRootPage) {
    ThrowError(1009, m_dataFileName, "page " + std::to_string(m_pageCount + 1));
  }
  if (!(m_options & kOpenNoBinaryFile)) {
    m_binaryBaseName = path;
    m_binaryFile = std::make_unique<CBinaryFile>(GetEnvironment());
    m_binaryFile->OpenForReading(m_binaryBaseName);
  }
  if (!(m_options & kOpenNoLog)) {
    m_log = std::make_unique<CLogFile>(GetEnvironment());
    m_recovered = m_log->OpenForReading(*this, m_logBaseName);
    if (m_recovered) {
      // Pages recovery writes back may lie past the end of a file whose growth was lost.
      m_pageCount = std::max(m_pageCount, m_recovered->GetHighestDataPage());
      if (m_binaryFile) m_binaryFile->SetRecoveredPages(m_recovered.get());
    }
  }
  m_initialised = true;
}

bool CDatabase::CreateDataFile() {
  // Built under a temporary name and renamed once its pages are durable, so that a crash never
  // leaves a data file without them under the real name. The header lock on the temporary file
  // keeps a second creator out; a leftover of a cut-short creation is formatted over.
  const std::string building = m_dataFileName + ".new";
  if (!Open(building, false) || !Lock()) {
    Close();
    return false;
  }
  if (GetEnvironment().fileSystem->Exists(m_dataFileName)) {  // another creator came first
    Close();
    return true;
  }
  m_pageCount = 0;
  Format();
  Close();
  if (!GetEnvironment().fileSystem->Rename(building, m_dataFileName)) {
    ThrowFileError(1054, m_dataFileName, errno);
  }
  SyncFolderOf(*GetEnvironment().fileSystem, m_dataFileName);
  return true;
}

void CDatabase::Format() {
  // Written straight to the file: page 1 the first bitset page with pages 1 and 2 in use,
  // page 2 the empty root leaf of the table directory (log serial 0).
  CCachePage bitset;
  FormatBitsetPage(bitset.data);
  bitset.data[kPageHeaderSize] = 0x03;
  bitset.pageNumber = kFirstBitsetPage;
  bitset.isNew = true;
  WritePage(&bitset, kPageSize);

  CCachePage directory;
  Store16BE(directory.data + kPageFlagsOffset, kPageFlagLeaf | kPageFlagRoot);
  Store16BE(directory.data + kPageUsedOffset, static_cast<std::uint16_t>(kPageHeaderSize));
  directory.pageNumber = kDirectoryRootPage;
  directory.isNew = true;
  WritePage(&directory, kPageHeaderSize);
  Sync();
}

// --- pages through the cache ------------------------------------------------------------

CCachePage* CDatabase::GetPage(const IPageRequester* requester, std::uint32_t page, bool write) {
  if (HasFailedCommit()) ThrowError(1052, m_dataFileName, Messages::kUnknown);
  // A transaction inside an operation is never idle, however long ago the operation began.
  if (requester != nullptr) {
    if (auto* transaction = dynamic_cast<CTransaction*>(requester->GetTransaction())) {
      RestartIdleClock(*transaction);
    }
  }
  if (!m_cache) {
    ThrowError(1096, m_dataFileName, requester ? requester->GetTableName() : Messages::kUnknown);
  }
  return m_cache->GetPage(requester, page, write);
}

CCachePage* CDatabase::GetNewPage(const IPageRequester* requester, std::uint32_t page) {
  if (HasFailedCommit()) ThrowError(1052, m_dataFileName, Messages::kUnknown);
  if (!m_cache) {
    ThrowError(1096, m_dataFileName, requester ? requester->GetTableName() : Messages::kUnknown);
  }
  return m_cache->GetNewPage(requester, page);
}

void CDatabase::AddPageReference(std::uint32_t page, bool transactionHold) {
  if (m_cache) m_cache->AddPageReference(page, transactionHold);
}

bool CDatabase::IsSingleLocked(const CCachePage* buffer) {
  return m_cache && m_cache->IsSingleLocked(buffer);
}

void CDatabase::SetPreImageSlot(std::uint32_t page, std::uint64_t slot) {
  if (m_cache) m_cache->SetPreImageSlot(page, slot);
}

// Without the database's lock: the log worker calls it holding its own lock, which comes first.
void CDatabase::TakeOfflineAfterFailure() {
  m_failedCommit = true;
  m_logging = false;
}

bool CDatabase::HasFailedCommit() { return m_failedCommit; }

void CDatabase::RefuseAfterFailedCommit() {
  // The log holds the transaction that recovery must complete: archiving it, or storing its
  // header as a clean close does, would leave half of the transaction in the data file.
  if (HasFailedCommit()) ThrowError(1050, m_dataFileName, Messages::kFailedCommitPending);
}

// --- table directory --------------------------------------------------------------------

namespace {

VCM::CRecordBuffer DirectoryKey(const std::string& name) {
  VCM::CRecordBuffer key;
  if (name.empty()) {
    key.WriteUInt8(0);
  } else {
    key.WriteKeyString(name);
  }
  return key;
}

}  // namespace

std::uint32_t CDatabase::FindTable(const std::string& name, CTransaction* transaction) {
  CBTreeTable directory(*this);
  CTablePosition position(directory, transaction);
  VCM::CRecordBuffer key = DirectoryKey(name);
  VCM::CRecordBuffer data;
  if (!directory.Find(CBTreeTable::kSeekEqual, &position, position.page, key, data, false)) {
    return 0;
  }
  if (data.GetLength() < 4) ThrowError(1041, m_dataFileName, name);
  return Load32BE(data.GetData());
}

void CDatabase::AddTable(CTransaction* transaction, const CBTreeTable& table) {
  CBTreeTable directory(*this);
  CTablePosition position(directory, transaction);
  VCM::CRecordBuffer key = DirectoryKey(table.GetName());
  VCM::CRecordBuffer data;
  data.WriteUInt32(table.GetRootPage());
  data.WriteUInt16(static_cast<std::uint16_t>(table.GetOptions() & ~CBTreeTable::kCallerKey));
  directory.AddRecord(&position, position.page, key, data, false);
}

// --- page transfer ----------------------------------------------------------------------

void CDatabase::ReadPage(std::uint32_t page, std::uint8_t* buffer) {
  const CPageReadScope reading(*this);
  if (!IsOpen() || IsReleased()) ThrowError(1052);
  // A reader's recovered pages stand in for what the file holds, stamped as WritePageAt stamps
  // the images recovery writes back.
  if (m_recovered && m_recovered->ReadDataPage(page, buffer)) {
    StampPageCrc(buffer, kPageSize);
    return;
  }
  const std::size_t got = Read(std::uint64_t{page - 1} * kPageSize, buffer, kPageSize);
  std::memset(buffer + got, 0, kPageSize - got);
}

void CDatabase::CopyBinaryPage(std::uint64_t page, std::uint8_t* out) {
  // Inside the read gate: taking the database offline waits for this copy to end, and the
  // binary file it closes and later replaces is never used after that.
  const CPageReadScope reading(*this);
  if (!m_binaryFile) ThrowError(1050, m_dataFileName, Messages::kUnknown);
  std::unique_ptr<CBinaryPage> handle = m_binaryFile->ReadPage(page, false);
  std::memcpy(out, handle->Data(), kBinaryPageSize);
  m_binaryFile->ReleasePage(std::move(handle));
}

std::size_t CDatabase::CopyBinaryRun(std::uint64_t first, std::size_t maximum, std::uint8_t* out) {
  const CPageReadScope reading(*this);
  if (!m_binaryFile) ThrowError(1050, m_dataFileName, Messages::kUnknown);
  return m_binaryFile->ReadRun(first, maximum, out);
}

void CDatabase::WritePage(CCachePage* buffer, std::size_t length) {
  if (buffer->isNew) ExtendFile(buffer->pageNumber);
  WritePageAt(buffer->pageNumber, buffer->data, length);
}

void CDatabase::WritePageAt(std::uint32_t page, std::uint8_t* data, std::size_t length) {
  VCM_ASSERT(page != 0 && length >= kPageHeaderSize && length <= kPageSize);
  StampPageCrc(data, length);
  Write(std::uint64_t{page - 1} * kPageSize, data, length);
}

std::uint32_t CDatabase::GetLogSerial() {
  std::uint8_t page[kPageSize];
  ReadPage(kDirectoryRootPage, page);
  const std::uint32_t serial = Load32BE(page + kPageParentOffset);
  return serial == 0 ? 1 : serial;
}

void CDatabase::SetLogSerial(std::uint32_t serial) {
  CCachePage page;
  ReadPage(kDirectoryRootPage, page.data);
  Store32BE(page.data + kPageParentOffset, serial);
  page.pageNumber = kDirectoryRootPage;
  // The table directory's root is page 2 too: a cached copy with the old serial would go back to
  // the file with the next table created or dropped.
  if (m_cache)
    m_cache->PatchPage(kDirectoryRootPage, kPageParentOffset, page.data + kPageParentOffset, 4);
  WritePage(&page, Load16BE(page.data + kPageUsedOffset));
  // Durable before any log that carries the serial can be: a log newer than its data file is
  // refused (1078).
  Sync();
}

// --- allocation -------------------------------------------------------------------------

CCachePage* CDatabase::GetBitsetPage(std::size_t index) {
  while (m_bitsetPages.size() <= index) {
    const std::uint32_t number =
        static_cast<std::uint32_t>(m_bitsetPages.size()) * kPagesPerBitset + 1;
    auto buffer = std::make_unique<CCachePage>();
    buffer->isPrivate = true;
    buffer->writeCopy = true;
    buffer->pinCount = 1;
    buffer->pageNumber = number;
    if (m_pageCount < number) {
      // A new group: its bitset page, owning only its own bit, is durable before any page of
      // the group can reach the file past it (pages are written back without a sync of their
      // own, and the disk may keep them in any order): a power loss must never leave such a
      // page beside a group whose bitset page the disk does not hold.
      FormatBitsetPage(buffer->data);
      WritePageAt(number, buffer->data, kPageSize);
      Sync();
    } else {
      ReadPage(number, buffer->data);
    }
    m_bitsetPages.push_back(buffer.release());
  }
  return m_bitsetPages[index];
}

std::uint32_t CDatabase::AllocatePage(ITransaction* transaction) {
  Guard guard(m_lock);
  for (std::size_t index = m_allocationHint;; index = ++m_allocationHint) {
    CCachePage* bitset = GetBitsetPage(index);
    std::uint8_t* data = bitset->data;
    if (!(Load16BE(data + kPageFlagsOffset) & kPageFlagBitset)) ThrowError(1014);
    std::size_t byte = kPageHeaderSize;
    while (byte + 4 <= kPageSize && Load32BE(data + byte) == 0xFFFFFFFFu) byte += 4;
    for (; byte < kPageSize; ++byte) {
      if (data[byte] == 0xFF) continue;
      int bit = 0;
      while (data[byte] & (1u << bit)) ++bit;
      data[byte] = static_cast<std::uint8_t>(data[byte] | (1u << bit));
      bitset->dirty = true;
      const std::uint32_t page = bitset->pageNumber +
                                 static_cast<std::uint32_t>((byte - kPageHeaderSize) * 8) +
                                 static_cast<std::uint32_t>(bit);
      if (transaction) transaction->LogPageAllocation(page);
      return page;
    }
  }
}

CCachePage* CDatabase::BitsetFor(std::uint32_t page, std::int32_t code, std::uint32_t& bit) {
  VCM_ASSERT(page != 0);
  const std::size_t index = (page - 1) / kPagesPerBitset;
  CCachePage* bitset = GetBitsetPage(index);
  if (!(Load16BE(bitset->data + kPageFlagsOffset) & kPageFlagBitset)) ThrowError(code);
  bit = page - bitset->pageNumber;
  return bitset;
}

void CDatabase::FreePage(std::uint32_t page) {
  Guard guard(m_lock);
  std::uint32_t bit = 0;
  CCachePage* bitset = BitsetFor(page, 1015, bit);
  if (bit / 8 < kBitsetBytes) {
    std::uint8_t& byte = bitset->data[kPageHeaderSize + bit / 8];
    byte = static_cast<std::uint8_t>(byte & ~(1u << (bit % 8)));
  }
  bitset->dirty = true;
  if (m_cache) m_cache->DiscardPage(page);
  m_allocationHint = 0;
}

void CDatabase::MarkPageUsed(std::uint32_t page) {
  Guard guard(m_lock);
  std::uint32_t bit = 0;
  CCachePage* bitset = BitsetFor(page, 1015, bit);
  if (bit / 8 < kBitsetBytes) {
    std::uint8_t& byte = bitset->data[kPageHeaderSize + bit / 8];
    byte = static_cast<std::uint8_t>(byte | (1u << (bit % 8)));
  }
  bitset->dirty = true;
}

bool CDatabase::IsPageUsed(std::uint32_t page) {
  Guard guard(m_lock);
  std::uint32_t bit = 0;
  const CCachePage* bitset = BitsetFor(page, 1015, bit);
  if (bit / 8 >= kBitsetBytes) return false;
  return (bitset->data[kPageHeaderSize + bit / 8] >> (bit % 8)) & 1;
}

void CDatabase::FlushBitsetPages(bool makeDurable) {
  IWriteAheadLog* log = nullptr;
  {
    // Under the lock no page is allocated, so no bit changes while the log is asked.
    Guard guard(m_lock);
    if (m_failedCommit) return;
    log = m_logging ? m_log.get() : nullptr;
    const bool dirty = std::any_of(m_bitsetPages.begin(), m_bitsetPages.end(),
                                   [](const CCachePage* bitset) { return bitset->dirty; });
    if (dirty && MayWriteBitsets(log, makeDurable)) {
      for (CCachePage* bitset : m_bitsetPages) {
        if (!bitset->dirty) continue;
        WritePage(bitset, kPageSize);
        bitset->dirty = false;
      }
    }
  }
  if (m_binaryFile) m_binaryFile->FlushBitsets(log, makeDurable);
}

void CDatabase::ExtendFile(std::uint32_t page) {
  Guard guard(m_lock);
  if (m_pageCount >= page) return;
  const std::int64_t now = GetEnvironment().clock->MonotonicMilliseconds();
  if (now - m_lastExtension >= kGrowthWindowMilliseconds || m_growthStep == 0) {
    m_growthStep = kFirstGrowthStep;
  } else if (m_growthStep < kLargestGrowthStep) {
    m_growthStep *= 2;
  }
  std::uint32_t size = page + (m_growthStep - page % m_growthStep);
  const std::uint32_t groupEnd = ((page - 1) / kPagesPerBitset + 1) * kPagesPerBitset;
  if (size > groupEnd) size = groupEnd;
  if (size != page) {
    std::uint8_t zero[kPageSize] = {};
    WritePageAt(size, zero, kPageSize);
  }
  m_pageCount = size;
  m_lastExtension = now;
}

std::uint32_t CDatabase::GetPageCount() {
  Guard guard(m_lock);
  return m_pageCount;
}

std::uint32_t CDatabase::GetPageLimit() {
  Guard guard(m_lock);
  const std::uint64_t described = std::uint64_t{m_bitsetPages.size()} * kPagesPerBitset;
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(std::max<std::uint64_t>(m_pageCount, described), UINT32_MAX));
}

std::uint32_t CDatabase::GetGrowthStep() {
  Guard guard(m_lock);
  return m_growthStep;
}

void CDatabase::WriteBitsetsForLogSwitch() {
  // The log is archived or dropped, its records never replayed: the bitset pages they describe
  // must be durable first.
  FlushBitsetPages(true);
  SyncFiles();
}

void CDatabase::ReleaseBitsetPages() {
  Guard guard(m_lock);
  for (CCachePage* bitset : m_bitsetPages) delete bitset;
  m_bitsetPages.clear();
  m_allocationHint = 0;
}

// --- read gate --------------------------------------------------------------------------

void CDatabase::BeginPageRead() {
  std::unique_lock<std::mutex> guard(m_gateMutex);
  if (++m_activeReads == 1) m_readsActive = true;
  const Platform::CStopwatch stopwatch(*GetEnvironment().clock);
  if (!m_readsAllowed.WaitWhile(guard, stopwatch, kGateTimeoutMilliseconds,
                                [&] { return m_readsBlocked; })) {
    if (--m_activeReads == 0 && m_readsActive) {
      m_readsActive = false;
      m_readsDrained.Signal();
    }
    ThrowError(1007);
  }
}

void CDatabase::EndPageRead() {
  std::lock_guard<std::mutex> guard(m_gateMutex);
  if (m_activeReads > 0) --m_activeReads;
  if (m_activeReads == 0 && m_readsActive) {
    m_readsActive = false;
    m_readsDrained.Signal();
  }
}

bool CDatabase::BlockReads() {
  std::unique_lock<std::mutex> guard(m_gateMutex);
  if (m_readsBlocked) return false;
  m_readsBlocked = true;
  const Platform::CStopwatch stopwatch(*GetEnvironment().clock);
  if (!m_readsDrained.WaitWhile(guard, stopwatch, kGateTimeoutMilliseconds,
                                [&] { return m_activeReads > 0; })) {
    // Readers already waiting keep waiting until their own limit.
    m_readsBlocked = false;
    return false;
  }
  return true;
}

void CDatabase::UnblockReads() {
  std::lock_guard<std::mutex> guard(m_gateMutex);
  m_readsBlocked = false;
  m_readsAllowed.Signal();
}

// --- transactions and the transaction gate ---------------------------------------------

std::uint32_t CDatabase::TakeTransactionId() {
  Guard guard(m_lock);
  return m_nextTransactionId++;
}

void CDatabase::SetNextTransactionId(std::uint32_t id) {
  Guard guard(m_lock);
  m_nextTransactionId = id;
}

void CDatabase::SyncFiles() {
  if (IsOpen()) Sync();
  if (m_binaryFile && m_binaryFile->IsOpen()) m_binaryFile->Sync();
}

void CDatabase::SyncBinaryFile() {
  if (m_binaryFile && m_binaryFile->IsOpen()) m_binaryFile->SyncUnloggedPages();
}

void CDatabase::AddTransaction(ITransaction* transaction) {
  {
    Guard guard(m_lock);
    if (!IsOpen() || IsDetached() || m_failedCommit) ThrowError(1050);
  }
  std::unique_lock<std::mutex> gate(m_gateMutex);
  WaitTransactionsAllowed(gate, kGateTimeoutMilliseconds);
  m_transactions.push_back(transaction);
}

void CDatabase::WaitTransactionsAllowed(std::unique_lock<std::mutex>& gate, std::int64_t timeout) {
  // Blocked for the current request owner: only its own later requests could lift the block.
  if (m_transactionsBlocked && VCM::IsOwnHold(m_exclusiveOwner)) ThrowError(1006);
  const Platform::CStopwatch stopwatch(*GetEnvironment().clock);
  const std::int64_t limit = timeout == 0 ? CWaitEvent::kNoLimit : timeout;
  if (!m_transactionsAllowed.WaitWhile(gate, stopwatch, limit,
                                       [&] { return m_transactionsBlocked; })) {
    ThrowError(1006);
  }
}

void CDatabase::RemoveTransaction(ITransaction* transaction) {
  std::lock_guard<std::mutex> gate(m_gateMutex);
  const auto it = std::find(m_transactions.begin(), m_transactions.end(), transaction);
  if (it == m_transactions.end()) return;
  m_transactions.erase(it);
  // One left may be the transaction that waits for exclusive use (BeginExclusive with itself).
  if (m_transactions.size() <= 1) m_noTransactions.Signal();
}

void CDatabase::RestartIdleClock(CTransaction& transaction) {
  Guard guard(m_lock);
  transaction.RestartIdleClock();
}

std::int32_t CDatabase::AbortIdleTransactions(wxDateTime& startTime) {
  Guard guard(m_lock);
  std::vector<ITransaction*> transactions;
  {
    std::lock_guard<std::mutex> gate(m_gateMutex);
    transactions = m_transactions;
  }
  std::int32_t count = 0;
  for (ITransaction* entry : transactions) {
    auto* transaction = dynamic_cast<CTransaction*>(entry);
    if (transaction == nullptr) continue;
    try {
      if (!transaction->AbortIfIdle(kIdleAbortMilliseconds)) continue;
    } catch (const EBaseException& error) {
      // One transaction that cannot be rolled back must not keep the others alive.
      wxLogError("Cannot abort idle transaction of '%s' (%s)", m_dataFileName.c_str(),
                 error.GetMessageText().c_str());
      continue;
    }
    ++count;
    startTime = transaction->GetStartTime();
  }
  return count;
}

std::size_t CDatabase::GetTransactionCount() {
  std::lock_guard<std::mutex> gate(m_gateMutex);
  return m_transactions.size();
}

bool CDatabase::BeginExclusive(ITransaction* self, std::int64_t timeout) {
  std::unique_lock<std::mutex> gate(m_gateMutex);
  if (m_transactionsBlocked) return false;
  m_transactionsBlocked = true;
  m_exclusiveOwner = VCM::CurrentRequestOwner();
  const auto othersRun = [&] {
    return !(m_transactions.empty() || (m_transactions.size() == 1 && m_transactions[0] == self));
  };
  const Platform::CStopwatch stopwatch(*GetEnvironment().clock);
  const std::int64_t limit = timeout == 0 ? CWaitEvent::kNoLimit : timeout;
  if (!m_noTransactions.WaitWhile(gate, stopwatch, limit, othersRun)) {
    // Lifting the block also wakes the creators that waited for it, so none of them waits on
    // for a gate that is open.
    m_transactionsBlocked = false;
    m_transactionsAllowed.Signal();
    return false;
  }
  return true;
}

bool CDatabase::BeginExclusiveWhenIdle(std::int64_t timeout) {
  std::unique_lock<std::mutex> gate(m_gateMutex);
  // Both the end of the last transaction and the end of another's exclusive use signal it.
  const Platform::CStopwatch stopwatch(*GetEnvironment().clock);
  ++m_idleWaiters;
  const bool idle = m_noTransactions.WaitWhile(
      gate, stopwatch, timeout, [&] { return m_transactionsBlocked || !m_transactions.empty(); });
  --m_idleWaiters;
  if (!idle) return false;
  m_transactionsBlocked = true;
  m_exclusiveOwner = VCM::CurrentRequestOwner();
  return true;
}

std::size_t CDatabase::GetIdleWaiterCount() {
  std::lock_guard<std::mutex> gate(m_gateMutex);
  return m_idleWaiters;
}

bool CDatabase::AreTransactionsBlocked() {
  std::lock_guard<std::mutex> gate(m_gateMutex);
  return m_transactionsBlocked;
}

void CDatabase::EndExclusive() {
  std::lock_guard<std::mutex> gate(m_gateMutex);
  m_transactionsBlocked = false;
  m_transactionsAllowed.Signal();
  m_noTransactions.Signal();  // a BeginExclusiveWhenIdle that waited for it
}

// --- detach and attach ------------------------------------------------------------------

bool CDatabase::IsDetached() {
  Guard guard(m_lock);
  return m_detachRequested || IsReleased();
}

void CDatabase::RequestDetach() {
  Guard guard(m_lock);
  if (IsDetached()) ThrowError(1076);
  // A reader keeps its shared locks until it is closed: a detach would store the log's header.
  if (IsSharedReader()) return;
  // The log worker performs the detach later (DoDetach); the request is kept until then.
  // Without a worker nothing would ever perform it: the database stays attached.
  if (!m_detachRequested && CLogFile::CWorkerThread::QueueDetach(this)) m_detachRequested = true;
}

bool CDatabase::DoDetach() {
  std::unique_lock<CReentrantLock> guard(m_lock, std::try_to_lock);
  if (!guard.owns_lock()) return false;
  if (IsReleased()) return true;
  if (!m_detachRequested) return false;
  // The worker runs this under its lock, which a transaction that allocates a binary page takes
  // (to wake it) under the binary file's bitset lock; storing the log header flushes the bitsets
  // under that lock. So it is only tried, as the database's lock is: a busy one means later.
  CBinaryFile* const binary = m_binaryFile.get();
  if (binary != nullptr && !binary->TryLockBitsets()) return false;
  struct TUnlockBitsets {
    CBinaryFile* binary;
    ~TUnlockBitsets() {
      if (binary != nullptr) binary->UnlockBitsets();
    }
  } unlockBitsets{binary};
  bool done = false;
  try {
    if (m_binaryFile) m_binaryFile->ReleaseHeaderLock();
    if (m_logging && m_log) {
      StoreLogHeader(false);
      m_log->FlushAndUnlock();
    }
    Unlock();
    done = true;
  } catch (const EBaseException& error) {
    wxLogError("Unhandled exception detaching database '%s' (%s)", m_dataFileName.c_str(),
               error.GetMessageText().c_str());
  } catch (const std::exception&) {
    wxLogError("Unhandled exception detaching database '%s'", m_dataFileName.c_str());
  }
  m_detachRequested = false;
  return done;
}

bool CDatabase::Attach() {
  Guard guard(m_lock);
  m_detachRequested = false;
  CLogFile::CWorkerThread::CancelDetach(this);
  if (!IsReleased()) return true;
  if (!Lock()) return false;
  if (m_log) {
    m_log->Relock();
    if (m_log->HasHeaderChanged()) {
      // Another process changed the database meanwhile: nothing cached here is trusted.
      ReleaseBitsetPages();
      m_cache = std::make_unique<CPageCache>(*this, *GetEnvironment().clock);
      m_pageCount = static_cast<std::uint32_t>(GetSize() / kPageSize);
      m_allocationHint = 0;
      bool ok = true;
      if (m_binaryFile) {
        auto binaryFile = std::make_unique<CBinaryFile>(GetEnvironment());
        m_binaryFile.reset();
        if (binaryFile->Open(m_binaryBaseName, m_options)) {
          m_binaryFile = std::move(binaryFile);
        } else {
          ok = false;
        }
      }
      m_log.reset();
      return OpenLog(1, 1) && ok;
    }
  }
  if (m_binaryFile) {
    m_binaryFile->RelockIfReleased();
    if (m_binaryFile->IsReleased()) return false;
  }
  return true;
}

// --- offline for backup -----------------------------------------------------------------

bool CDatabase::TakeOffline() {
  RefuseAfterFailedCommit();
  if (!BeginExclusive(nullptr, kGateTimeoutMilliseconds)) return false;
  if (!BlockReads()) {
    EndExclusive();
    return false;
  }
  Guard guard(m_lock);
  if (m_logging && m_log) {
    StoreLogHeader(true);
    m_log->FlushAndUnlock();
  }
  Close();
  if (m_log) m_log->Close();
  if (m_binaryFile) m_binaryFile->Close();
  return true;
}

bool CDatabase::BringOnline() {
  Guard guard(m_lock);
  if (IsOpen()) return true;
  // The data file is claimed again under its header lock: a database online without it could
  // be opened by a second process at the same time.
  if (!Open(m_dataFileName, false) || !Lock()) {
    Close();
    return false;
  }
  if (!(m_options & kOpenNoBinaryFile)) {
    auto binaryFile = std::make_unique<CBinaryFile>(GetEnvironment());
    if (!binaryFile->Open(m_binaryBaseName, m_options)) {
      Close();
      return false;
    }
    m_binaryFile = std::move(binaryFile);
  }
  // Whether the database runs with a log is the open options' to say: a log object that a
  // failed earlier attempt dropped must not bring the database online unlogged.
  if (!(m_options & kOpenNoLog)) {
    m_log.reset();
    UnblockReads();  // recovery reads pages
    bool opened = false;
    try {
      opened = OpenLog(1, 1);
    } catch (...) {
      BlockReads();
      m_binaryFile.reset();
      Close();
      throw;
    }
    if (!BlockReads() || !opened) {
      m_binaryFile.reset();
      Close();
      return false;
    }
  }
  EndExclusive();
  UnblockReads();
  return true;
}

// --- log rotation -----------------------------------------------------------------------

bool CDatabase::RotateLog(std::uint32_t keep) {
  RefuseAfterFailedCommit();
  {
    Guard guard(m_lock);
    if (!m_log) return false;
  }
  if (!BeginExclusive(nullptr, kGateTimeoutMilliseconds)) return false;
  return RotateLogExclusive(keep);
}

std::optional<bool> CDatabase::RotateLogWhenIdle(std::uint32_t keep, std::int64_t idleWaitMs) {
  RefuseAfterFailedCommit();
  {
    Guard guard(m_lock);
    if (!m_log) return false;
  }
  if (!BeginExclusiveWhenIdle(idleWaitMs)) return std::nullopt;
  return RotateLogExclusive(keep);
}

bool CDatabase::RotateLogExclusive(std::uint32_t keep) {
  // The transactions waiting at the gate go on whatever happens below.
  struct TEndExclusive {
    CDatabase& database;
    ~TEndExclusive() { database.EndExclusive(); }
  } endExclusive{*this};
  Guard guard(m_lock);
  if (!m_log) return false;  // a failed backup's reopen dropped it meanwhile
  const std::uint32_t serial = m_log->GetLogSerial();
  const std::uint32_t backup = m_log->GetBackupNumber();
  bool renamed = false;
  bool reopened = false;
  try {
    WriteBitsetsForLogSwitch();
    m_log->Close();
    m_log.reset();
    renamed = RenameLogFile(keep);
    reopened = OpenLog(serial + 1, backup);
  } catch (...) {
    // Half a switch: a transaction admitted now would run on a log that is closed, or on none,
    // and a crash would take its commit with it. The next open recovers whatever log stands.
    TakeOfflineAfterFailure();
    throw;
  }
  if (!reopened) TakeOfflineAfterFailure();
  return renamed && reopened;
}

bool CDatabase::IsLogTruncationDue() {
  // Under the lock: a rotation or a backup replaces the log object.
  Guard guard(m_lock);
  return m_log != nullptr && m_log->IsTruncationDue();
}

void CDatabase::CloseLog() {
  Guard guard(m_lock);
  if (!m_log) return;
  WriteBitsetsForLogSwitch();
  m_log->Close();
  m_log.reset();
}

bool CDatabase::ReopenLog(std::uint32_t minimumSerial, std::uint32_t minimumBackupNumber) {
  Guard guard(m_lock);
  m_log.reset();
  return OpenLog(minimumSerial, minimumBackupNumber);
}

bool CDatabase::RenameLogFile(std::uint32_t keep) {
  Guard guard(m_lock);
  RefuseAfterFailedCommit();
  const std::string current = m_logBaseName + ".tlf";
  if (!GetEnvironment().fileSystem->Exists(current)) return false;
  std::uint32_t serial = 0;
  if (!ReadLogSerial(*GetEnvironment().fileSystem, current, serial)) return false;
  if (!ArchiveLogFile(*GetEnvironment().fileSystem, m_logBaseName, serial)) return false;
  SetLogSerial(serial + 1);
  PruneLogArchives(*GetEnvironment().fileSystem, m_logBaseName, serial, keep);
  return true;
}

// --- pre-image file (the log's) --------------------------------------------------------

void CDatabase::WritePreImage(std::uint32_t, const std::uint8_t* data, std::uint64_t& slot) {
  if (!m_log) VCM_BUG("pre-image write on a database without a log");
  m_log->WritePreImage(slot, data);
}

void CDatabase::ReadPreImage(std::uint64_t slot, std::uint8_t* data) {
  if (!m_log) VCM_BUG("pre-image read on a database without a log");
  m_log->ReadPreImage(slot, data);
}

void CDatabase::CheckInvariants() {
#ifndef NDEBUG
  Guard guard(m_lock);
  for (std::size_t k = 0; k < m_bitsetPages.size(); ++k) {
    VCM_ASSERT(m_bitsetPages[k]->pageNumber == k * kPagesPerBitset + 1);
  }
  VCM_ASSERT(m_allocationHint <= m_bitsetPages.size());
  std::lock_guard<std::mutex> gate(m_gateMutex);
  VCM_ASSERT(m_activeReads >= 0);
#endif
}

}  // namespace KORVAN::TDB
