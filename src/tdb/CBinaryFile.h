#pragma once
// CBinaryFile: the native database's store for large binary values (revision data), the file
// "<path>.tbf" of 512-byte pages chained into lists. Page n lies at byte (n - 1) x 512, page
// numbers are 64-bit from 1 (0 = none). All fields big-endian.
//
// Chain page:
//   OFFSET SIZE DESCRIPTION
//      0     4  CRC: zlib crc32 (initial 0) of bytes 4..511
//      4     8  next page of the chain; 0 at the end
//     12   500  data
//
// Bitset page k is page k x 4064 + 1 and covers pages k x 4064 + 1 .. (k + 1) x 4064:
//   OFFSET SIZE DESCRIPTION
//      0     4  unused (zero); bitset pages carry no CRC
//      4   508  one bit per page of the group: bit b in byte 4 + b / 8 under 1 << (b mod 8),
//               1 = in use; bit 0 is the bitset page itself
//
// Pages are read and written through a cache of 4096-byte blocks (pages 1-8, 9-16, ...) that
// collects changes and writes each dirty block from its first dirty page to its end in one
// write; a dirty block waits for 8 further block loads before it is written unless the flush
// is forced; a block unused for 64 reads is let go (a reader's file, never dirty, looks for such
// blocks once every 8 reads; one reading through a map of the file copies its runs straight
// from the map instead, past the cache). A bitset page is always the first page of its block (4064
// is a multiple of 8), and Flush leaves it out: bitset pages go to the file through FlushBitsets
// only, once the log holds the records of their changes durably (write-ahead order,
// IWriteAheadLog.h). A new group's bitset page, owning only its own bit, is written and synced
// when it is made, before any page of the group can reach the file past it. A chain page
// written by a logged transaction has its bytes in the log (kind 26), from which recovery writes
// it again; the file needs a sync before a committing mark only for pages written without
// (SyncUnloggedPages). See docs/formats/native-binary-file.md.
//
// Locks: the bitset lock (allocation) before the block lock (the block cache), never the other
// way.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "tdb/CDatabaseFile.h"
#include "tdb/ITransaction.h"
#include "tdb/IWriteAheadLog.h"
#include "vcm/CCriticalSection.h"

namespace KORVAN::TDB {

inline constexpr std::size_t kBinaryPageSize = 512;
inline constexpr std::size_t kBinaryCrcOffset = 0;
inline constexpr std::size_t kBinaryNextOffset = 4;
inline constexpr std::size_t kBinaryDataOffset = 12;
inline constexpr std::size_t kBinaryDataSize = kBinaryPageSize - kBinaryDataOffset;
static_assert(kBinaryDataOffset + kBinaryDataSize == kBinaryPageSize && kBinaryDataSize == 500);
inline constexpr std::size_t kBinaryBitsetOffset = 4;
inline constexpr std::size_t kBinaryBitsetBytes = kBinaryPageSize - kBinaryBitsetOffset;
inline constexpr std::uint64_t kBinaryPagesPerBitset = kBinaryBitsetBytes * 8;
static_assert(kBinaryPagesPerBitset == 4064);
inline constexpr std::size_t kBinaryBlockPages = 8;
inline constexpr std::size_t kBinaryBlockSize = kBinaryBlockPages * kBinaryPageSize;

class CBinaryFile;
class CRecoveredPages;
struct TBinaryBlock;  // one cached block (CBinaryFile.cpp)

// A handle on one page inside its block; valid until written or released.
class CBinaryPage {
 public:
  std::uint8_t* Data() const { return m_data; }
  std::uint64_t GetPageNumber() const { return m_page; }

 private:
  friend class CBinaryFile;
  TBinaryBlock* m_block = nullptr;
  std::uint8_t* m_data = nullptr;
  std::uint64_t m_page = 0;
  ITransaction* m_writer = nullptr;  // the transaction that allocated the page (NewPage)
};

class CBinaryFile : public CDatabaseFile {
 public:
  static constexpr std::uint32_t kFirstGrowthStep = 512;
  static constexpr std::uint32_t kLargestGrowthStep = 8192;
  static constexpr std::int64_t kGrowthWindowMilliseconds = 30000;
  static constexpr std::uint32_t kLoadsBeforeWrite = 8;
  static constexpr std::uint32_t kBlocksBeforeFlush = 8;
  static constexpr std::uint32_t kIdleUses = 64;
  static constexpr std::uint32_t kReaderSweepUses = kIdleUses / 8;

  explicit CBinaryFile(const TEnvironment& environment = {});
  ~CBinaryFile();

  // Opens "<path>.tbf" under its header lock; a missing file is created only with the create
  // option (0x1) and then gets its first bitset page at once.
  bool Open(const std::string& path, std::uint32_t options);
  // For a reader: the existing "<path>.tbf" for reading only under a shared header lock
  // (CDatabaseFile::OpenShared raises the cause); it is never formatted or written.
  void OpenForReading(const std::string& path);
  // A reader's pages that recovery would write back: read in place of the file's bytes, also
  // past its end. The object must outlive the reads.
  void SetRecoveredPages(const CRecoveredPages* recovered);
  void RelockIfReleased();
  void ReleaseHeaderLock();

  // A checked page. With `repair`, a page failing its CRC is restamped (and listed in the
  // restamped pages) instead of raising 1056.
  std::unique_ptr<CBinaryPage> ReadPage(std::uint64_t page, bool repair);
  // Copies a run of chain pages, starting with `first`, into `out` (512 bytes a page, at most
  // `maximum` pages): each page is checked as ReadPage checks it (1055, 1056; a damaged page
  // after the first ends the run instead), and the run goes on while a page's next page is the
  // one after it in the file. Cached blocks are taken from the cache (they may hold changes not
  // written yet). A run within one block is loaded into the cache as ReadPage loads it; a
  // longer one comes with one read and stays out of the cache, so a long chain read once does
  // not push out the blocks in use; a reader whose file is mapped (MapForReading) reads every
  // run so. Answers the pages copied, at least 1.
  std::size_t ReadRun(std::uint64_t first, std::size_t maximum, std::uint8_t* out);
  std::unique_ptr<CBinaryPage> NewPage(ITransaction* transaction);
  // Stamps the page's CRC and leaves it to the block cache; a page from NewPage has its bytes
  // logged by its transaction first.
  void WritePage(std::unique_ptr<CBinaryPage> handle);
  // Recovery: the bytes of a page as a completed transaction wrote them, through the block
  // cache (the next forced Flush writes them). 1064 for page 0 or a bitset page.
  void RestorePage(std::uint64_t page, const std::uint8_t* bytes);
  void ReleasePage(std::unique_ptr<CBinaryPage> handle);
  static std::uint64_t GetNextPage(const CBinaryPage& handle);
  static void SetNextPage(CBinaryPage& handle, std::uint64_t next);

  std::uint64_t AllocatePage(ITransaction* transaction);
  void FreePage(std::uint64_t page);
  void MarkPageUsed(std::uint64_t page);
  bool IsPageUsed(std::uint64_t page);
  void ReleaseCachedBitset();
  // Writes dirty blocks (forced: all of them), bitset pages left out.
  void Flush(bool force);
  // The bitset lock without waiting (false: another thread holds it), and the release of one
  // taken so. For the log worker's detach, which runs under the worker's lock: a transaction
  // that allocates a page wakes the worker under the bitset lock.
  bool TryLockBitsets();
  void UnlockBitsets();
  // Writes the dirty bitset pages (the cached one released first) once every record `log` holds
  // is durable; no log: at once. With `makeDurable` the log is made durable when it is not;
  // without, the pages stay dirty for a later call.
  void FlushBitsets(IWriteAheadLog* log, bool makeDurable);
  // Syncs the file when Flush wrote chain pages whose bytes the log does not hold since the
  // last call; logged pages and bitset pages wait for the next Sync.
  void SyncUnloggedPages();

  std::uint64_t GetPageCount();
  // Pages whose CRC a repairing read restamped since the last call; each is also reported to
  // the log, because the restamped data may well be corrupt.
  std::vector<std::uint64_t> TakeRestampedPages();

 private:
  struct TBitsetHandle;
  struct TBlockList;

  TBinaryBlock* GetBlock(std::uint64_t page, bool zeroBeyondEnd);
  // ReadRun past the cache: the file's blocks with one read, cached blocks over them.
  std::size_t ReadLongRun(std::uint64_t first, std::size_t maximum, std::uint8_t* out);
  // Checks the copied pages in run order: how many of the `available` ones the run takes.
  std::size_t TakeRun(std::uint64_t first, std::size_t available, const std::uint8_t* pages);
  std::unique_ptr<CBinaryPage> MakeHandle(TBinaryBlock* block, std::uint64_t page);
  void DropPin(TBinaryBlock* block);
  std::unique_ptr<TBitsetHandle> MakeBitsetHandle(std::uint64_t bitsetPage);
  void ReleaseBitset(std::unique_ptr<TBitsetHandle> handle);
  std::uint64_t FindFreeBit(TBitsetHandle& handle);
  // The bitset handle covering `page` (cached), and the page's bit number in it.
  TBitsetHandle& BitsetFor(std::uint64_t page, std::uint64_t& bit);
  void ExtendFile(std::uint64_t page);

  std::uint32_t m_options = 0;
  const CRecoveredPages* m_recovered = nullptr;
  VCM::CCriticalSection m_bitsetLock;
  std::unique_ptr<TBitsetHandle> m_cachedBitset;
  std::int64_t m_lastExtension;
  std::uint32_t m_growthStep = kFirstGrowthStep;
  std::uint64_t m_pageCount = 0;
  VCM::CCriticalSection m_blockLock;
  std::unique_ptr<TBlockList> m_inUse;
  // The blocks of m_inUse by their first page: a lookup touches one block, not every one.
  std::unordered_map<std::uint64_t, TBinaryBlock*> m_blockIndex;
  std::unique_ptr<TBlockList> m_freeBlocks;
  std::uint32_t m_loadCounter = 0;
  std::uint32_t m_useClock = 0;
  // A reader's file (OpenForReading) has no dirty blocks: an unforced flush only lets idle
  // blocks go, at most once every kReaderSweepUses uses (m_useClock when it last did).
  bool m_reader = false;
  std::uint32_t m_lastSweep = 0;
  std::vector<std::uint64_t> m_restamped;
  bool m_unloggedWritten = false;  // Flush wrote an unlogged page since SyncUnloggedPages
};

}  // namespace KORVAN::TDB
