#pragma once
// CIntegrityCheck: reads a whole native database and reports every inconsistency it finds: the
// allocation bitsets of the data file and of the binary file against the pages actually
// reachable, each table's B-tree (links, parents, roots, key order, empty pages, kinds of child
// pages), each record's stored data against the table's schema rows, the continuation chains of
// long records, the binary chains of revision data, and the pages allocated but reachable from
// nowhere (orphans). It writes a line-oriented report, counts the errors and returns the count.
//
// With repair on, it mends what it can while it walks (CIntegrityRepair.cpp): B-tree pages are
// then taken with their write locks in one repair transaction committed at the end of the run,
// bitset changes go straight to the bitset pages. A repair frees orphans, and a page that a
// running transaction has allocated but not yet linked looks orphaned, so a repair run takes
// exclusive use of the database (no other transaction runs) from its start to its end; when
// the run ends with an exception the repair transaction is aborted, releasing its page locks.
// A check without repair reads through the page cache beside other transactions (pages they
// change meanwhile may give findings that are not real).
//
// Report lines: output mode 1 prints each line as "%s\n" (errors "\t[Error]: %s\n"); output
// mode 0 appends it to the report followed by "\r\n" (errors prefixed by "\t[Error]: "); any
// other mode drops the lines. Every error line counts one error whatever the mode.
//
// Bit sets are arrays of u32 words: page n is bit n mod 32 of word n / 32.
//
// Page layouts: DataPage.h (header, bitset pages), CPageRef.h (B-tree pages and entries),
// CBinaryFile.h (binary chains and bitsets). Rows read besides, all integers big-endian:
//
//   "$schema" (key: u32 table root, u32 field number), data:
//   OFFSET SIZE DESCRIPTION
//      0   1+n  field name: byte count n, UTF-8
//    1+n     4  type code
//    5+n     2  options
//   "$indexes" (key: u32 table root, u32 index number), data:
//      0     2  key field count n
//      2     1  1 when duplicates are allowed
//      3    2n  field numbers
//   revision row (table option 0x8): key {u32 a, u32 b, u32 c}, data:
//      0     8  first binary page
//      8     4  byte length
//
// Lifecycle: construct, set the options, Run once, GetReport, destroy. A repairing Run:
//   BeginRepair (transaction begun, exclusive use) --walk--> CommitRepair (committed, bitsets
//   written, exclusive use ended); an exception on the way --> EndRepair (aborted, ended).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tdb/CBTreeTable.h"
#include "tdb/CPageRef.h"
#include "tdb/CTablePosition.h"
#include "vcm/CArray.h"
#include "vcm/CRecordBuffer.h"
#include "vcm/TextUtils.h"

namespace KORVAN::TDB {

class CBinaryPage;
class CDatabase;
class CTransaction;

class CIntegrityCheck {
 public:
  // A revision table's option bit in the table directory.
  static constexpr std::uint16_t kRevisionTableOption = 0x8;
  static constexpr std::uint32_t kOrphanListLimit = 100;

  CIntegrityCheck();
  ~CIntegrityCheck();
  CIntegrityCheck(const CIntegrityCheck&) = delete;
  CIntegrityCheck& operator=(const CIntegrityCheck&) = delete;

  // 1 (default) standard output, 0 the report text, other values nowhere.
  void SetOutputMode(int mode) { m_outputMode = mode; }
  void SetRepair(bool repair) { m_repair = repair; }
  // Effective only together with repair: deletes the rows of broken revisions.
  void SetRemoveInvalidRevisions(bool remove) { m_removeInvalidRevisions = remove; }

  // Checks (and with repair mends) `database`; answers the error count.
  std::int32_t Run(CDatabase& database);
  std::string GetReport() const { return m_report; }

 private:
  struct TStatistics {
    std::uint64_t pagesVisited = 0;
    std::uint64_t indexUsed = 0;
    std::uint64_t indexAllocated = 0;
    std::uint64_t leafUsed = 0;
    std::uint64_t leafAllocated = 0;
    std::uint64_t continuationUsed = 0;
    std::uint64_t continuationAllocated = 0;
    std::uint64_t binaryUsed = 0;
    std::uint64_t binaryAllocated = 0;
    std::int32_t depth = 0;
    std::int32_t deepest = 0;
  };
  struct TSchemaField {
    std::string name;
    std::uint32_t type = 0;
    std::uint16_t options = 0;
  };
  struct TSchemaIndex {
    std::uint16_t fieldCount = 0;
    std::uint8_t duplicates = 0;
    std::vector<std::uint16_t> fields;
  };
  struct TRevisionKey {
    std::uint32_t a = 0;
    std::uint32_t b = 0;
    std::uint32_t c = 0;
  };
  // A key bound of a leaf; `present` false means none.
  struct TKeyBound {
    bool present = false;
    VCM::CRecordBuffer key;
  };
  // The walk's state of one table: its object, the position that reads for it (in the repair
  // transaction, if any), and the page last met at each level.
  struct TTableWalk {
    TTableWalk(CDatabase& database, const std::string& name, std::uint32_t root,
               std::uint16_t options, CTransaction* transaction)
        : table(database, name, root, options), position(table, transaction) {}

    CBTreeTable table;
    CTablePosition position;
    bool revisionTable = false;
    // The index page met last at each depth (1 = the root's children), and the leaf met last.
    std::vector<std::uint32_t> lastIndexAtDepth;
    std::uint32_t lastLeaf = 0;
  };
  // The children of an index page and the separator before each (empty before child 0).
  struct TChildren {
    std::vector<std::uint32_t> children;
    std::vector<VCM::CRecordBuffer> separators;
  };
  using BitSet = CArray<std::uint32_t>;

  // Steps of Run, in order.
  void LoadPageBitmaps();
  void LoadBinaryBitmaps();
  void CheckTables();
  void CheckTable(const std::string& name, std::uint32_t root, std::uint16_t options);
  void LoadTableSchema(TTableWalk& walk, const std::string& name, std::uint32_t root);
  void CheckIndexPage(TTableWalk& walk, CPageRef& page, std::uint32_t expectedParent,
                      std::uint32_t expectedPrevious);
  void CheckLeafPage(TTableWalk& walk, CPageRef& page, std::uint32_t expectedParent,
                     std::uint32_t expectedPrevious, const TKeyBound& lower,
                     const TKeyBound& upper);
  void CheckLeafEntry(TTableWalk& walk, std::uint32_t leaf, const VCM::CRecordBuffer& key,
                      const VCM::CRecordBuffer& stored, std::uint16_t lengthWord);
  // Decodes a whole record field by field with the readers of the schema's type codes.
  void CheckRecordData(VCM::CRecordBuffer& record);
  void CheckContinuationChain(TTableWalk& walk, std::uint32_t first);
  bool CheckBinaryChain(std::uint64_t first, std::uint64_t length);
  bool MarkPageReferenced(std::uint32_t page);
  bool MarkBinaryPageReferenced(std::uint64_t page);
  void ReportOrphanedPages();
  void ReportOrphanedBinaryPages();
  void ReportOrphans(const BitSet& unreferenced, const char* header, const char* truncated,
                     bool binary);
  // Marks the pages of the table directory below its root referenced.
  void MarkDirectoryPages(TTableWalk& walk, std::uint32_t page);
  // EDataCorruption when a separator runs past the used length.
  static TChildren ReadChildren(const CPageRef& page);
  // Whether the page lies inside the data file (page 0 does not).
  bool IsInFile(std::uint32_t page);
  bool IsBinaryMarkedInUse(std::uint64_t page);
  void RecordChainPage(const CPageRef& page);

  // Shared checks of index and leaf pages: the root flag, the parent and the previous link,
  // and the link from the previous page's next back to this page.
  void CheckRootFlag(const CPageRef& page);
  void CheckParent(CPageRef& page, std::uint32_t expectedParent);
  void CheckPrevious(CPageRef& page, std::uint32_t expectedPrevious);
  // Reads `neighbour`, the next (isNext) or previous page of page `number`, and reports when
  // it does not link back (`contradicts`: number, neighbour, neighbour, its link) or cannot be
  // read (`loadFailed` with the neighbour first or second).
  void CheckNeighbour(TTableWalk& walk, std::uint32_t number, std::uint32_t neighbour,
                      bool isNext, const char* contradicts, const char* loadFailed,
                      bool neighbourFirst);
  // Reads `number` through the table's position (write-locked when repairing).
  void ReadPage(TTableWalk& walk, CPageRef& handle, std::uint32_t number);
  void RecordLeafStatistics(const CPageRef& page);

  // Repair (CIntegrityRepair.cpp).
  void BeginRepair();
  void CommitRepair();
  // Aborts a repair transaction still open and ends exclusive use; never throws.
  void EndRepair() noexcept;
  void RepairRootNotInUse(std::uint32_t root);
  void RepairRootFlag(CPageRef& root);
  void RepairPageNotInUse(std::uint32_t page);
  void RepairBinaryPageNotInUse(std::uint64_t page);
  std::unique_ptr<CBinaryPage> RereadBinaryPage(std::uint64_t page,
                                                      const std::string& firstFailure);
  void RemoveInvalidRevisions(TTableWalk& walk);
  // Frees an orphaned data page and overwrites it with zeros.
  void FreeOrphanedPage(std::uint32_t page);

  // Report lines.
  void Line(const std::string& text);
  void Error(const std::string& text);
  template <typename... Args>
  void LineF(const char* format, const Args&... args) {
    std::string text;
    VCM::Printf(text, format, args...);
    Line(text);
  }
  template <typename... Args>
  void ErrorF(const char* format, const Args&... args) {
    std::string text;
    VCM::Printf(text, format, args...);
    Error(text);
  }
  // A plain line carrying its own "  [Error]: " prefix: counted, but not prefixed again.
  template <typename... Args>
  void CountedLineF(const char* format, const Args&... args) {
    ++m_errors;
    LineF(format, args...);
  }
  static std::string FormatSize(std::uint64_t bytes);
  void PrintStatistics();

  static void SetBit(BitSet& set, std::uint64_t bit);
  static void ClearBit(BitSet& set, std::uint64_t bit);
  static bool TestBit(const BitSet& set, std::uint64_t bit);

  BitSet m_allocated;
  BitSet m_unreferenced;
  BitSet m_referenced;
  BitSet m_allocatedBinary;
  BitSet m_unreferencedBinary;
  BitSet m_referencedBinary;
  CDatabase* m_database = nullptr;
  std::unique_ptr<CTransaction> m_repairTransaction;
  bool m_exclusive = false;
  std::string m_report;
  TStatistics m_statistics;
  std::int32_t m_errors = 0;
  int m_outputMode = 1;
  bool m_repair = false;
  bool m_rootSeen = false;
  bool m_removeInvalidRevisions = false;
  // Some data or binary page could not be read: the pages below it were never reached, so
  // the orphans found are reported but not freed.
  bool m_pageUnreadable = false;
  std::vector<TSchemaField> m_schemaFields;
  std::vector<TSchemaIndex> m_schemaIndexes;
  std::uint32_t m_recordCount = 0;
  std::vector<TRevisionKey> m_invalidRevisions;
};

}  // namespace KORVAN::TDB
