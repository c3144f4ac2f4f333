/*
 * Walks a database's data file and binary file, checks that page links, key order and records
 * agree, and reports what does not. Run loads the allocation bitsets first, then descends from the
 * table directory through each tree's index pages to its leaves, entries and page chains. The
 * loaders put allocated pages into the unreferenced sets, and the walk takes out each page it
 * reaches; what remains is an orphan, so orphans are judged only after it. With m_repair the walk
 * corrects some findings in one transaction, committed last. An unreadable page sets
 * m_pageUnreadable, which stops orphans from being freed.
 */
#include "tdb/CIntegrityCheck.h"

#include <algorithm>
#include <cstdio>

#include "tdb/CBTreeTable.h"
#include "tdb/CBinaryFile.h"
#include "tdb/CDatabase.h"
#include "tdb/CTablePosition.h"
#include "tdb/CTransaction.h"
#include "tdb/EDatabaseError.h"
#include "tdb/Messages.h"
#include "vcm/CDirectoryData.h"
#include "vcm/CDirectoryData2.h"
#include "vcm/CFilePath.h"
#include "vcm/CPropertyList.h"
#include "vcm/DateTime.h"
#include "vcm/Exceptions.h"
#include "vcm/TIntegration.h"
#include "vcm/TextUtils.h"

namespace KORVAN::TDB {

namespace {

// Field type codes of the schema rows.
enum : std::uint32_t {
  // LoadTableSchema reads these numbers from the stored $schema rows and CheckRecordData switches
  // on them, so a value must keep its number: renumbering would decode existing records with the
  // wrong field types.
  kTypeBool = 0,
  kTypeUInt8 = 1,
  kTypeUInt16 = 2,
  kTypeUInt32 = 3,
  kTypeString1 = 4,
  kTypeString2 = 5,
  kTypeString4 = 6,
  kTypeUInt32Array = 7,
  kTypeBinary = 8,
  kTypeSha1 = 9,
  kTypeDirectory = 10,
  kTypeDateTime = 11,
  kTypeFilePath = 12,
  kTypeProperties = 13,
  kTypeIdentity = 14,
  kTypeIntegrations = 15,
  kTypeDirectory2 = 16,
};

// kTypeSha1 and kTypeIdentity values are stored as 20 plain bytes with no length in front of them.
constexpr std::uint32_t kTwentyByteValue = 20;

// Moves the read position over n bytes; EDataCorruption when fewer remain.
void Skip(VCM::CRecordBuffer& record, std::uint64_t n) {
  // The sum is taken in 64 bits because n may come from a damaged length field. Position 8 plus n
  // = 4294967295 gives 4294967303 and is refused; in 32 bits it would wrap to 7 and pass the test.
  const std::uint64_t end = std::uint64_t{record.GetReadPosition()} + n;
  if (end > record.GetLength()) throw VCM::EDataCorruption();
  record.SetReadPosition(static_cast<std::uint32_t>(end));
}

// A counted byte field: its length (u32) and a pointer to its bytes, which are passed over.
const std::uint8_t* ReadCounted(VCM::CRecordBuffer& record, std::uint32_t& n) {
  n = record.ReadUInt32();
  // The pointer is taken after the length has been read and before the bytes are passed over. Skip
  // then proves that n bytes are there, so the caller gets a pointer only to a complete field. It
  // points into the record's own buffer and is good only while that buffer is unchanged.
  const std::uint8_t* bytes = record.GetData() + record.GetReadPosition();
  Skip(record, n);
  return bytes;
}

// Characters below 0x20 other than tab, line feed and carriage return never occur in text.
bool HasControlCharacter(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up are negative and would count as below 0x20. Without
    // the cast any UTF-8 letter outside ASCII would be reported as a control character.
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 && u != '\t' && u != '\n' && u != '\r';
  });
}

}  // namespace

CIntegrityCheck::CIntegrityCheck() = default;

// Run's own guard has already called EndRepair, also for runs without a repair, so EndRepair must
// accept being called when no repair is open.
CIntegrityCheck::~CIntegrityCheck() { EndRepair(); }

// --- run --------------------------------------------------------------------------------

std::int32_t CIntegrityCheck::Run(CDatabase& database) {
  // Kept as a plain pointer for the other methods and not owned: the database must outlive the
  // run.
  m_database = &database;
  // Whatever ends the run, a repair transaction still open is aborted (its page locks go with
  // it) and exclusive use ends.
  struct TEndRepair {
    CIntegrityCheck* check;
    ~TEndRepair() { check->EndRepair(); }
  } endRepair{this};
  // Has to come before the walk, because CheckTables hands m_repairTransaction to every position
  // it creates.
  if (m_repair) BeginRepair();
  LoadPageBitmaps();
  LoadBinaryBitmaps();
  CheckTables();
  // Must follow CheckTables. Before the walk the unreferenced sets hold nearly all allocated
  // pages, and a repair would free pages that are in use.
  ReportOrphanedPages();
  ReportOrphanedBinaryPages();
  // An exception anywhere above skips the commit, and the guard then ends the repair uncommitted.
  if (m_repair) CommitRepair();
  Line("");
  LineF(Messages::kIntegCompleted, m_errors);
  return m_errors;
}

// --- bit sets ---------------------------------------------------------------------------

void CIntegrityCheck::SetBit(BitSet& set, std::uint64_t bit) {
  // Bits are packed 32 to a word, lowest bit first: page 70 is bit 6 of word 2. The array grows to
  // the largest page set, so callers keep numbers from damaged links out of it.
  const auto word = static_cast<std::int32_t>(bit / 32);
  if (word >= set.GetCount()) set.SetAtGrow(word, 0);
  set[word] |= 1u << (bit % 32);
}

void CIntegrityCheck::ClearBit(BitSet& set, std::uint64_t bit) {
  const auto word = static_cast<std::int32_t>(bit / 32);
  // A word past the end of the array counts as zero (TestBit reads it the same way), so there is
  // nothing to clear and no reason to grow.
  if (word < set.GetCount()) set[word] &= ~(1u << (bit % 32));
}

bool CIntegrityCheck::TestBit(const BitSet& set, std::uint64_t bit) {
  const auto word = static_cast<std::int32_t>(bit / 32);
  return word < set.GetCount() && ((set[word] >> (bit % 32)) & 1u) != 0;
}

bool CIntegrityCheck::IsInFile(std::uint32_t page) {
  // Pages are numbered from 1; 0 in a link field means that there is no page.
  return page != 0 && page <= m_database->GetPageCount();
}

bool CIntegrityCheck::IsBinaryMarkedInUse(std::uint64_t page) {
  CBinaryFile* binary = m_database->GetBinaryFile();
  // The order of the tests matters: IsPageUsed is asked only for a page that lies within an
  // existing binary file.
  return binary && page != 0 && page <= binary->GetPageCount() && binary->IsPageUsed(page);
}

// --- bitsets of the files ---------------------------------------------------------------

void CIntegrityCheck::LoadPageBitmaps() {
  const std::uint64_t size = m_database->GetSize();
  std::uint8_t bitset[kPageSize];
  // The page number is 64 bits wide so that neither the byte offset nor the step to the next
  // bitset page can overflow. The loop goes on as long as a bitset page begins inside the file.
  for (std::uint64_t page = kFirstBitsetPage; size > (page - 1) * kPageSize;
       page += kPagesPerBitset) {
    m_database->ReadPage(static_cast<std::uint32_t>(page), bitset);
    for (std::size_t i = 0; i < kBitsetBytes; ++i) {
      const std::uint8_t byte = bitset[kPageHeaderSize + i];
      for (unsigned j = 0; byte != 0 && j < 8; ++j) {
        if (!((byte >> j) & 1u)) continue;
        // Bit 0 of byte 0 stands for the bitset page itself and the following bits for the pages
        // after it: byte 2, bit 3 is the page 19 further on. Both sets start out equal; the walk
        // later clears bits only in m_unreferenced.
        SetBit(m_allocated, page + 8 * i + j);
        SetBit(m_unreferenced, page + 8 * i + j);
      }
    }
    // No tree links to a bitset page, so it is marked as referenced here; otherwise it would be
    // listed as an orphan and freed by a repair.
    SetBit(m_referenced, page);
    ClearBit(m_unreferenced, page);
  }
  // MarkDirectoryPages marks only the children of the pages it visits, so the directory's root
  // needs its mark here.
  SetBit(m_referenced, kDirectoryRootPage);
  ClearBit(m_unreferenced, kDirectoryRootPage);
}

void CIntegrityCheck::LoadBinaryBitmaps() {
  CBinaryFile* binary = m_database->GetBinaryFile();
  if (!binary) return;
  const std::uint64_t size = binary->GetSize();
  std::uint8_t bitset[kBinaryPageSize];
  for (std::uint64_t page = 1; size > (page - 1) * kBinaryPageSize;
       page += kBinaryPagesPerBitset) {
    const std::size_t got = binary->Read((page - 1) * kBinaryPageSize, bitset, kBinaryPageSize);
    // The last bitset page may be cut off by the end of the file. The rest is zeroed so that its
    // pages count as free; the buffer would otherwise still hold bits of the bitset page read in
    // the round before.
    std::fill(bitset + got, bitset + kBinaryPageSize, 0);
    for (std::size_t i = 0; i < kBinaryBitsetBytes; ++i) {
      const std::uint8_t byte = bitset[kBinaryBitsetOffset + i];
      for (unsigned j = 0; byte != 0 && j < 8; ++j) {
        if (!((byte >> j) & 1u)) continue;
        SetBit(m_allocatedBinary, page + 8 * i + j);
        SetBit(m_unreferencedBinary, page + 8 * i + j);
      }
    }
    // As in the data file, a bitset page is reached by no chain and would otherwise look orphaned.
    SetBit(m_referencedBinary, page);
    ClearBit(m_unreferencedBinary, page);
  }
}

// --- tables -----------------------------------------------------------------------------

void CIntegrityCheck::CheckTables() {
  CBTreeTable directory(*m_database);
  CTablePosition position(directory, m_repairTransaction.get());
  VCM::CRecordBuffer key;
  VCM::CRecordBuffer data;
  for (bool found = directory.Find(CBTreeTable::kSeekFirst, &position, position.page, key, data,
                                   m_repair);
       found;
       found = directory.Find(CBTreeTable::kSeekNext, &position, position.page, key, data,
                              m_repair)) {
    // A directory row has the table's name as its key and {u32 root page, u16 options} as its
    // data, hence at least 6 bytes.
    if (data.GetLength() < 6) throw VCM::EDataCorruption();
    const std::string name(reinterpret_cast<const char*>(key.GetData()), key.GetLength());
    const std::uint32_t root = Load32BE(data.GetData());
    const std::uint16_t options = Load16BE(data.GetData() + 4);
    CheckTable(name, root, options);
  }
  position.page.Release();
  // The directory is no table of its own: the pages below its root are reached here, so that
  // a directory grown past one page does not look orphaned (and get freed by a repair).
  TTableWalk walk(*m_database, std::string(), kDirectoryRootPage, 0, m_repairTransaction.get());
  MarkDirectoryPages(walk, kDirectoryRootPage);
}

void CIntegrityCheck::MarkDirectoryPages(TTableWalk& walk, std::uint32_t number) {
  CPageRef page;
  ReadPage(walk, page, number);
  // Directory leaves hold the table rows that CheckTables has already read, so only index pages
  // have children to mark.
  if (page.IsLeaf()) return;
  for (const std::uint32_t child : ReadChildren(page).children) {
    // A child that was referenced before is not entered again, which also ends the recursion when
    // damaged links form a circle. A link outside the file passes the mark and then raises 1025 in
    // ReadPage.
    if (MarkPageReferenced(child)) MarkDirectoryPages(walk, child);
  }
}

void CIntegrityCheck::CheckTable(const std::string& name, std::uint32_t root,
                                 std::uint16_t options) {
  // Statistics, record count and the root flag belong to one table and start afresh here; the bit
  // sets go on across tables, which is how a page used by two tables is noticed.
  m_statistics = TStatistics{};
  m_recordCount = 0;
  m_rootSeen = false;
  LineF(Messages::kIntegProcessingTable, name, root);
  TTableWalk walk(*m_database, name, root, options, m_repairTransaction.get());
  walk.revisionTable = (options & kRevisionTableOption) != 0;

  if (!IsInFile(root)) {
    Error(Messages::kIntegRootNotInUse);
  } else {
    // The page counts as free only when the bitset loaded at the start and the database's present
    // answer both say so.
    if (!TestBit(m_allocated, root) && !m_database->IsPageUsed(root)) {
      if (m_repair) {
        RepairRootNotInUse(root);
      } else {
        Error(Messages::kIntegRootNotInUse);
      }
    }
    // A root that another tree has already reached is reported, but its table is still walked.
    if (TestBit(m_referenced, root)) Error(Messages::kIntegRootInUseElsewhere);
    SetBit(m_referenced, root);
    ClearBit(m_unreferenced, root);
  }
  // Revision tables keep the field list of the table before them. That does no harm, since
  // CheckLeafEntry handles their rows in a branch of its own and decodes no fields.
  if (!walk.revisionTable) LoadTableSchema(walk, name, root);

  CPageRef page;
  // Only reading the root is guarded. A root number outside the file ends up here as well, because
  // ReadPage raises for it, and the run goes on with the next table. Damage found later inside a
  // page's layout is not caught here and ends the whole run.
  try {
    ReadPage(walk, page, root);
  } catch (const EBaseException&) {
    m_pageUnreadable = true;
    ErrorF(Messages::kIntegRootLoadFailed, root);
    return;
  }
  if (!page.IsRoot()) {
    if (m_repair) {
      RepairRootFlag(page);
    } else {
      Error(Messages::kIntegRootNotRoot);
    }
  }
  m_invalidRevisions.clear();
  if (page.IsLeaf()) {
    // The root has no parent, no left neighbour and no key bounds, so zeros and absent bounds are
    // expected.
    CheckLeafPage(walk, page, 0, 0, TKeyBound{}, TKeyBound{});
  } else {
    CheckIndexPage(walk, page, 0, 0);
  }
  page.Release();
  LineF(Messages::kIntegTableRecords, name, m_recordCount);
  // Rows are removed only after the walk and after the root page has been released: taking them
  // out earlier would change leaves whose entries are still being stepped through.
  if (m_repair && m_removeInvalidRevisions && !m_invalidRevisions.empty()) {
    RemoveInvalidRevisions(walk);
  }
  PrintStatistics();
}

void CIntegrityCheck::LoadTableSchema(TTableWalk& walk, const std::string& name,
                                      std::uint32_t root) {
  m_schemaFields.clear();
  m_schemaIndexes.clear();
  // Catalogue tables and secondary indexes leave with an empty field list. Their entries are then
  // not decoded, and the missing schema is not an error for them.
  if (!name.empty() && name[0] == '$') return;
  const std::size_t n = name.size();
  // Secondary indexes are B-trees named "<table>_<digit>"; their entries are keys only.
  if (n >= 3 && name[n - 2] == '_' && name[n - 1] >= '0' && name[n - 1] <= '9') return;

  // Rows of a catalogue table whose key begins with the table's root page.
  const auto forEachRow = [&](const char* catalogue, const auto& onRow) {
    const std::uint32_t catalogueRoot =
        m_database->FindTable(catalogue, m_repairTransaction.get());
    if (catalogueRoot == 0) return;
    CBTreeTable table(*m_database, catalogue, catalogueRoot, 0);
    CTablePosition position(table, walk.position.GetNativeTransaction());
    VCM::CRecordBuffer key;
    VCM::CRecordBuffer data;
    // A key made of the root number alone sorts before the longer keys that begin with it, so the
    // search lands on the first row of this table. Find puts the key it found into `key`, and the
    // loop ends at the first row of another root.
    key.WriteUInt32(root);
    for (bool found = table.Find(CBTreeTable::kSeekGreaterEqual, &position, position.page, key,
                                 data, m_repair);
         found && key.GetLength() >= 4 && Load32BE(key.GetData()) == root;
         found = table.Find(CBTreeTable::kSeekNext, &position, position.page, key, data,
                            m_repair)) {
      onRow(data);
    }
  };
  forEachRow("$schema", [&](const VCM::CRecordBuffer& data) {
    // 1-byte name length, name, u32 type, u16 options.
    const std::uint8_t* bytes = data.GetData();
    // The length is tested for one byte before bytes[0] is read. A name of 4 bytes needs 1 + 4 + 6
    // = 11 bytes, with the type at offset 5 and the options at offset 9.
    if (data.GetLength() < 1 || data.GetLength() < 1u + bytes[0] + 6u) {
      throw VCM::EDataCorruption();
    }
    TSchemaField field;
    field.name.assign(reinterpret_cast<const char*>(bytes + 1), bytes[0]);
    field.type = Load32BE(bytes + 1 + bytes[0]);
    field.options = Load16BE(bytes + 5 + bytes[0]);
    m_schemaFields.push_back(std::move(field));
  });
  forEachRow("$indexes", [&](const VCM::CRecordBuffer& data) {
    // u16 field count n, 1-byte duplicates flag, n u16 field numbers.
    const std::uint8_t* bytes = data.GetData();
    if (data.GetLength() < 3) throw VCM::EDataCorruption();
    TSchemaIndex index;
    index.fieldCount = Load16BE(bytes);
    index.duplicates = bytes[2];
    // The count can be used only after the first 3 bytes are known to exist. Two fields need 3 + 4
    // = 7 bytes, with their numbers at offsets 3 and 5.
    if (data.GetLength() < 3u + 2u * index.fieldCount) throw VCM::EDataCorruption();
    for (std::uint16_t i = 0; i < index.fieldCount; ++i) {
      index.fields.push_back(Load16BE(bytes + 3 + 2 * i));
    }
    m_schemaIndexes.push_back(std::move(index));
  });
  if (m_schemaFields.empty()) Error(Messages::kIntegNoSchema);
}

// --- pages ------------------------------------------------------------------------------

void CIntegrityCheck::ReadPage(TTableWalk& walk, CPageRef& handle, std::uint32_t number) {
  // A link that leads outside the file is a finding of the caller, never a page read.
  if (!IsInFile(number)) {
    ThrowError(1025, m_database->GetDataFileName(), walk.table.GetName());
  }
  walk.table.GetPageRef(&walk.position, handle, number, false, m_repair);
}

CIntegrityCheck::TChildren CIntegrityCheck::ReadChildren(const CPageRef& page) {
  // Child 0 at offset 20, then {1-byte key length k, key, 4-byte child} pairs.
  TChildren result;
  const std::uint8_t* data = page.Data();
  // A damaged used count may exceed the page; the limit keeps the loop inside the page's bytes.
  const std::size_t used = std::min<std::size_t>(page.GetUsed(), kPageSize);
  if (used < kFirstSeparatorOffset) return result;
  result.children.push_back(Load32BE(data + kPageHeaderSize));
  // An empty entry stands in for child 0, which has no key before it. Both lists thus stay equally
  // long: separators[i] is the lowest key allowed in child i, and separators[i + 1] the first key
  // above it.
  result.separators.emplace_back();
  for (std::size_t at = kFirstSeparatorOffset; at < used;) {
    const std::size_t k = data[at];
    // Tested before the key and child are read. A key of 5 bytes makes a pair of 1 + 5 + 4 = 10
    // bytes, and the next pair starts 10 bytes further on.
    if (at + 1 + k + kChildSize > used) throw VCM::EDataCorruption();
    VCM::CRecordBuffer separator;
    separator.SetData(data + at + 1, static_cast<std::uint32_t>(k));
    result.separators.push_back(std::move(separator));
    result.children.push_back(Load32BE(data + at + 1 + k));
    at += 1 + k + kChildSize;
  }
  return result;
}

void CIntegrityCheck::CheckRootFlag(const CPageRef& page) {
  if (!page.IsRoot()) return;
  // One page in a table may carry the root flag. The walk begins at the table's root, so a correct
  // root is the first to set m_rootSeen and any flagged page below it is reported.
  if (m_rootSeen) {
    ErrorF(Messages::kIntegMarkedRoot, page.GetPageNumber());
  } else {
    m_rootSeen = true;
  }
}

void CIntegrityCheck::CheckParent(CPageRef& page, std::uint32_t expectedParent) {
  if (page.IsRoot() || page.GetParent() == expectedParent) return;
  if (!m_repair) {
    ErrorF(Messages::kIntegParentDiffers, page.GetPageNumber(), page.GetParent(), expectedParent);
    return;
  }
  // The report has to come before SetParent, because it prints the wrong parent that is still
  // stored in the page.
  ErrorF((std::string(Messages::kIntegParentDiffers) + Messages::kIntegFixed).c_str(),
         page.GetPageNumber(), page.GetParent(), expectedParent);
  page.SetParent(expectedParent);
}

void CIntegrityCheck::CheckPrevious(CPageRef& page, std::uint32_t expectedPrevious) {
  // The expected value is the page visited just before on the same level, 0 for the leftmost. A
  // repair believes the order in the index pages over the stored link; next links are compared
  // elsewhere and only reported.
  if (page.GetPrevious() == expectedPrevious) return;
  if (!m_repair) {
    ErrorF(Messages::kIntegPreviousDiffers, page.GetPageNumber(), page.GetPrevious(),
           expectedPrevious);
    return;
  }
  ErrorF((std::string(Messages::kIntegPreviousDiffers) + Messages::kIntegFixed).c_str(),
         page.GetPageNumber(), page.GetPrevious(), expectedPrevious);
  page.SetPrevious(expectedPrevious);
}

void CIntegrityCheck::CheckNeighbour(TTableWalk& walk, std::uint32_t number,
                                     std::uint32_t neighbour, bool isNext,
                                     const char* contradicts, const char* loadFailed,
                                     bool neighbourFirst) {
  try {
    CPageRef handle;
    ReadPage(walk, handle, neighbour);
    // The neighbour must point back. If page 12 names 15 as its next and page 15 names 9 as its
    // previous, the line shows 12, 15, 15 and 9. The neighbour is not marked as referenced here:
    // only a parent's link counts for that.
    const std::uint32_t back = isNext ? handle.GetPrevious() : handle.GetNext();
    if (back != number) ErrorF(contradicts, number, neighbour, neighbour, back);
  } catch (const EBaseException&) {
    // Pages reachable only through the unreadable one may now look orphaned, so this flag makes
    // ReportOrphans keep them.
    m_pageUnreadable = true;
    // The load messages for index pages name the neighbour first, those for leaves the page
    // itself.
    if (neighbourFirst) {
      ErrorF(loadFailed, neighbour, number);
    } else {
      ErrorF(loadFailed, number, neighbour);
    }
  }
}

void CIntegrityCheck::CheckIndexPage(TTableWalk& walk, CPageRef& page,
                                     std::uint32_t expectedParent,
                                     std::uint32_t expectedPrevious) {
  const std::uint32_t number = page.GetPageNumber();
  CheckRootFlag(page);
  CheckParent(page, expectedParent);
  // Runs before the neighbours are read, so that in a repair the previous page compared below is
  // the corrected one.
  CheckPrevious(page, expectedPrevious);
  if (!page.IsRoot() && (page.GetUsed() == 0 || page.GetUsed() == kPageHeaderSize)) {
    ErrorF(Messages::kIntegEmptyIndexPage, number);
  }
  // A page without a next page is not compared with its previous one here: the previous
  // page's own check covers that link.
  if (const std::uint32_t next = page.GetNext(); next != 0) {
    CheckNeighbour(walk, number, next, true, Messages::kIntegIndexNextContradicts,
                   Messages::kIntegIndexNextLoadFailed, true);
    if (const std::uint32_t previous = page.GetPrevious(); previous != 0) {
      CheckNeighbour(walk, number, previous, false, Messages::kIntegIndexPreviousContradicts,
                     Messages::kIntegIndexPreviousLoadFailed, true);
    }
  }

  ++m_statistics.pagesVisited;
  m_statistics.indexUsed += page.GetUsed();
  m_statistics.indexAllocated += kPageSize;
  // The root index page is level 1. Leaves add no level, and the count goes down again at the end
  // of this method, so `deepest` is the number of index levels.
  const std::size_t depth = static_cast<std::size_t>(++m_statistics.depth);
  m_statistics.deepest = std::max(m_statistics.deepest, m_statistics.depth);
  // Slot `depth` holds the index page last visited directly below this level, across all parents.
  // If index pages 8 and 9 lie below the root, 9 expects 8 as its previous, and the first index
  // child of 9 expects the last index child of 8.
  if (walk.lastIndexAtDepth.size() <= depth) walk.lastIndexAtDepth.resize(depth + 1, 0);

  const TChildren children = ReadChildren(page);
  bool expectLeaves = false;
  bool havePreviousNext = false;
  std::uint32_t previousChild = 0;
  std::uint32_t previousNext = 0;
  for (std::size_t i = 0; i < children.children.size(); ++i) {
    const std::uint32_t child = children.children[i];
    const VCM::CRecordBuffer& separator = children.separators[i];
    // The next link of one child must name the following child. If child 12 points to 15 while
    // this page lists 13 after it, the line shows 12, 15 and 13. The test is left out when the
    // child before was skipped or unreadable.
    if (i > 0 && havePreviousNext && previousNext != child) {
      ErrorF(Messages::kIntegChildNextContradicts, previousChild, previousNext, child);
    }
    // Separators must rise strictly, so equal ones are reported too. The comparison starts at the
    // third child because separators[0] is only a placeholder.
    if (i > 1 && separator.GetLength() != 0 && children.separators[i - 1].GetLength() != 0 &&
        separator.Compare(children.separators[i - 1]) <= 0) {
      ErrorF(Messages::kIntegIndexOutOfOrder, number);
    }
    previousChild = child;
    havePreviousNext = false;
    // Entering a page a second time would count its records twice and, with links in a circle,
    // never end. A number outside the file still goes on to ReadPage, whose exception is reported
    // below.
    if (!MarkPageReferenced(child)) continue;
    CPageRef handle;
    try {
      ReadPage(walk, handle, child);
    } catch (const EBaseException&) {
      m_pageUnreadable = true;
      ErrorF(Messages::kIntegChildLoadFailed, child);
      continue;
    }
    // Child 0 settles whether this page's children are leaves or index pages; the others are
    // compared with it.
    if (i == 0) {
      expectLeaves = handle.IsLeaf();
    } else if (handle.IsLeaf() && !expectLeaves) {
      ErrorF(Messages::kIntegIndexExpected, number, child);
    } else if (!handle.IsLeaf() && expectLeaves) {
      ErrorF(Messages::kIntegLeafExpected, number, child);
    }
    if (handle.IsLeaf()) {
      // Leaves form one chain through the whole table, so the expected previous leaf may belong to
      // another parent.
      const std::uint32_t previous = walk.lastLeaf;
      walk.lastLeaf = child;
      TKeyBound lower;
      TKeyBound upper;
      // With separators "d" and "m", child 0 holds keys below "d", child 1 keys from "d" up to but
      // not including "m", and child 2 keys from "m" on. The first child has no lower bound and
      // the last no upper bound.
      if (i > 0) lower = TKeyBound{true, separator};
      if (i + 1 < children.children.size()) upper = TKeyBound{true, children.separators[i + 1]};
      CheckLeafPage(walk, handle, number, previous, lower, upper);
    } else {
      const std::uint32_t previous = walk.lastIndexAtDepth[depth];
      walk.lastIndexAtDepth[depth] = child;
      CheckIndexPage(walk, handle, number, previous);
    }
    havePreviousNext = true;
    previousNext = handle.GetNext();
  }
  --m_statistics.depth;
}

void CIntegrityCheck::CheckLeafPage(TTableWalk& walk, CPageRef& page,
                                    std::uint32_t expectedParent,
                                    std::uint32_t expectedPrevious, const TKeyBound& lower,
                                    const TKeyBound& upper) {
  const std::uint32_t number = page.GetPageNumber();
  if (!page.IsLeaf()) ErrorF(Messages::kIntegNotLeaf, number);
  CheckRootFlag(page);
  CheckParent(page, expectedParent);
  // An empty leaf is an error only below a root: a root leaf without entries is simply an empty
  // table.
  if (!page.IsRoot() && (page.GetUsed() == 0 || page.GetUsed() == kPageHeaderSize)) {
    ErrorF(Messages::kIntegEmptyLeafPage, number);
  }
  CheckPrevious(page, expectedPrevious);
  if (const std::uint32_t next = page.GetNext(); next != 0) {
    CheckNeighbour(walk, number, next, true, Messages::kIntegLeafNextContradicts,
                   Messages::kIntegLeafNextLoadFailed, false);
  }
  if (const std::uint32_t previous = page.GetPrevious(); previous != 0) {
    CheckNeighbour(walk, number, previous, false, Messages::kIntegLeafPreviousContradicts,
                   Messages::kIntegLeafPreviousLoadFailed, false);
  }
  ++m_statistics.pagesVisited;
  m_statistics.leafUsed += page.GetUsed();
  m_statistics.leafAllocated += kPageSize;

  // Entries as stored: {1-byte key length k, key, u16 length word, n stored bytes}.
  const std::uint8_t* data = page.Data();
  const std::size_t used = std::min<std::size_t>(page.GetUsed(), kPageSize);
  bool belowReported = false;
  bool aboveReported = false;
  VCM::CRecordBuffer previousKey;
  VCM::CRecordBuffer key;
  VCM::CRecordBuffer stored;
  for (std::size_t at = kPageHeaderSize; at < used;) {
    const std::size_t k = data[at];
    // The 3 bytes are the key length and the length word. This test covers the key and the word,
    // the second one the stored bytes. An entry with k = 4 and n = 10 takes 17 bytes. A failure is
    // not a finding but an exception that ends the run, since the start of the next entry is no
    // longer known.
    if (at + 3 + k > used) throw VCM::EDataCorruption();
    const std::uint16_t word = Load16BE(data + at + 1 + k);
    // The remaining bits of the word are flags, which CheckLeafEntry needs; it is therefore passed
    // the whole word.
    const std::size_t n = word & kEntryLengthMask;
    if (at + 3 + k + n > used) throw VCM::EDataCorruption();
    key.SetData(data + at + 1, static_cast<std::uint32_t>(k));
    stored.SetData(data + at + 3 + k, static_cast<std::uint32_t>(n));
    at += 3 + k + n;

    ++m_recordCount;
    // The lower bound is inclusive and the upper one exclusive. Each is reported once per page, so
    // one misplaced leaf does not fill the report with a line for every key.
    if (lower.present && !belowReported && key.Compare(lower.key) < 0) {
      ErrorF(Messages::kIntegKeyBelowMinimum, number);
      belowReported = true;
    }
    if (upper.present && !aboveReported && key.Compare(upper.key) >= 0) {
      ErrorF(Messages::kIntegKeyAboveMaximum, number);
      aboveReported = true;
    }
    // Equal neighbouring keys are an error as well; empty keys are not compared.
    if (key.GetLength() != 0 && previousKey.GetLength() != 0 && key.Compare(previousKey) <= 0) {
      ErrorF(Messages::kIntegLeafOutOfOrder, number);
    }
    previousKey = key;
    CheckLeafEntry(walk, number, key, stored, word);
  }
}

void CIntegrityCheck::CheckLeafEntry(TTableWalk& walk, std::uint32_t leaf,
                                     const VCM::CRecordBuffer& key,
                                     const VCM::CRecordBuffer& stored, std::uint16_t lengthWord) {
  if (!walk.revisionTable) {
    // A long entry stores only the number of its first continuation page. Its chain is followed
    // and marked, but the record in it is not decoded.
    if (lengthWord & kEntryLong) {
      if (stored.GetLength() < 4) throw VCM::EDataCorruption();
      CheckContinuationChain(walk, Load32BE(stored.GetData()));
      return;
    }
    // A key-prefixed entry stores the record without its first k bytes, which equal the key
    // (the page compares bytes, not fields): the record is the key followed by the stored
    // bytes, decoded from its first field.
    VCM::CRecordBuffer record;
    if (lengthWord & kEntryKeyPrefixed) {
      // For example, key bytes "AB" and stored bytes "CDE" give the record "ABCDE".
      record.SetData(key.GetData(), key.GetLength());
      record.Append(stored.GetData(), stored.GetLength());
    } else {
      record.SetData(stored.GetData(), stored.GetLength());
    }
    CheckRecordData(record);
    return;
  }
  // Revision row: data {u64 first binary page, u32 length}, key {u32 a, u32 b, u32 c}.
  if (stored.GetLength() < 12) throw VCM::EDataCorruption();
  const std::uint64_t first = Load64BE(stored.GetData());
  const std::uint32_t length = Load32BE(stored.GetData() + 8);
  // The key is needed only to name or remove a revision whose chain is damaged, so its length is
  // tested after this return.
  if (CheckBinaryChain(first, length)) return;
  if (key.GetLength() < 12) throw VCM::EDataCorruption();
  const TRevisionKey revision{Load32BE(key.GetData()), Load32BE(key.GetData() + 4),
                              Load32BE(key.GetData() + 8)};
  const bool remove = m_repair && m_removeInvalidRevisions;
  LineF(remove ? Messages::kIntegWillRemoveRevision : Messages::kIntegInvalidRevision,
        std::uint64_t{revision.a}, std::uint64_t{revision.b}, std::uint64_t{revision.c}, first,
        std::uint64_t{leaf});
  // Only noted here; CheckTable removes the rows once the table has been walked.
  if (remove) m_invalidRevisions.push_back(revision);
}

void CIntegrityCheck::CheckRecordData(VCM::CRecordBuffer& record) {
  record.SetReadPosition(0);
  // A field that cannot be decoded is a finding about this one record: its remaining fields are
  // left unchecked and the walk goes on with the next entry. m_pageUnreadable stays as it is,
  // because the page itself was read and no links were lost.
  try {
    std::string text;
    for (std::size_t i = 0; i < m_schemaFields.size(); ++i) {
      switch (m_schemaFields[i].type) {
        case kTypeBool:
        case kTypeUInt8:
          Skip(record, 1);
          break;
        case kTypeUInt16:
          Skip(record, 2);
          break;
        case kTypeUInt32:
          Skip(record, 4);
          break;
        case kTypeString1:
        case kTypeString2:
        case kTypeString4:
          if (m_schemaFields[i].type == kTypeString1) {
            record.ReadString1(text);
          } else if (m_schemaFields[i].type == kTypeString2) {
            record.ReadString2(text);
          } else {
            record.ReadString4(text);
          }
          if (HasControlCharacter(text)) Error(Messages::kIntegInvalidString);
          break;
        case kTypeUInt32Array: {
          // The value is decoded only to test it and to move the read position to the next field;
          // the result is thrown away.
          CArray<std::uint32_t> values;
          record.ReadUInt32Array(values);
          break;
        }
        case kTypeBinary: {
          std::uint32_t n = 0;
          ReadCounted(record, n);
          break;
        }
        case kTypeSha1:
        case kTypeIdentity:
          Skip(record, kTwentyByteValue);
          break;
        case kTypeDirectory:
        case kTypeDirectory2: {
          std::uint32_t n = 0;
          const std::uint8_t* bytes = ReadCounted(record, n);
          if (m_schemaFields[i].type == kTypeDirectory) {
            VCM::CDirectoryData listing;
            // Passing over the bytes proves only that they are there. Asking the listing for its
            // first entry also makes an exception from the listing a finding of this record.
            listing.SetData(bytes, n);
            listing.GetFirst();
          } else {
            VCM::CDirectoryData2 listing;
            listing.SetData(bytes, n);
            listing.GetFirst();
          }
          break;
        }
        case kTypeDateTime:
          VCM::ReadDateTimeFromRecord(record);
          break;
        case kTypeFilePath: {
          VCM::CFilePath path;
          record.ReadFilePath(path);
          break;
        }
        case kTypeProperties: {
          VCM::CPropertyList properties;
          record.ReadPropertyList(properties);
          break;
        }
        case kTypeIntegrations: {
          CArray<VCM::TIntegration> integrations;
          record.ReadIntegrations(integrations);
          break;
        }
        // Any other unknown code also leaves the read position where it is.
        default:  // 17, 18: nothing stored
          break;
      }
    }
  } catch (const EBaseException& error) {
    ErrorF(Messages::kIntegRecordDataException, error.GetMessageText());
  }
}

void CIntegrityCheck::RecordChainPage(const CPageRef& page) {
  ++m_statistics.pagesVisited;
  m_statistics.continuationUsed += page.GetUsed();
  m_statistics.continuationAllocated += kPageSize;
}

void CIntegrityCheck::CheckContinuationChain(TTableWalk& walk, std::uint32_t first) {
  CPageRef page;
  // Here reading comes before marking, and the exception for a number outside the file is not
  // caught in this method.
  ReadPage(walk, page, first);
  if (!MarkPageReferenced(first)) return;
  if (!(page.GetFlags() & kPageFlagContinuation)) {
    CountedLineF(Messages::kIntegNotContinuation, first);
  }
  RecordChainPage(page);
  for (std::uint32_t next = page.GetNext(); next != 0; next = page.GetNext()) {
    // Stopping at a page that was already referenced also ends a chain that runs in a circle.
    if (!MarkPageReferenced(next)) return;
    ReadPage(walk, page, next);
    RecordChainPage(page);
  }
}

bool CIntegrityCheck::CheckBinaryChain(std::uint64_t first, std::uint64_t length) {
  CBinaryFile* binary = m_database->GetBinaryFile();
  bool result = true;
  std::uint64_t page = first;
  for (;;) {
    // The chain must end exactly where the bytes do. A revision of two and a half pages of data
    // needs three pages, the third with next page 0, and one of length 0 must have first page 0.
    // Each round takes at least one byte off `length`, so even a circular chain comes to an end.
    if (length == 0) {
      if (page == 0) return result;
      ErrorF(Messages::kIntegExtraBinaryPage, page);
      return false;
    }
    if (page == 0) {
      ErrorF(Messages::kIntegTruncatedRevision, first);
      return false;
    }
    if (!binary || page > binary->GetPageCount()) {
      ErrorF(Messages::kIntegInvalidNextBinaryPage, page);
      result = false;
      // With bytes still outstanding, the next round finds page 0, reports the revision as
      // truncated and returns false.
      page = 0;
      continue;
    }
    MarkBinaryPageReferenced(page);
    std::unique_ptr<CBinaryPage> handle;
    try {
      handle = binary->ReadPage(page, false);
    } catch (const EBaseException& error) {
      // In a repair the page gets a second chance, and the error text goes to RereadBinaryPage;
      // without one it is reported below.
      if (m_repair) handle = RereadBinaryPage(page, error.GetMessageText());
      if (!handle) {
        m_pageUnreadable = true;
        if (!m_repair) {
          CountedLineF(Messages::kIntegRevisionDataException, error.GetMessageText());
        }
        return false;
      }
    }
    const std::uint64_t n = std::min<std::uint64_t>(length, kBinaryDataSize);
    ++m_statistics.pagesVisited;
    // Only the revision's own bytes count as used, while the allocated total takes whole pages;
    // the difference shows the space lost in last pages.
    m_statistics.binaryUsed += n;
    m_statistics.binaryAllocated += kBinaryPageSize;
    length -= n;
    page = CBinaryFile::GetNextPage(*handle);
    binary->ReleasePage(std::move(handle));
  }
}

bool CIntegrityCheck::MarkPageReferenced(std::uint32_t page) {
  if (!IsInFile(page)) {
    // A link into nowhere: reported, kept out of the bit sets (they grow to the largest page
    // they hold), and left to fail when it is read.
    ErrorF(Messages::kIntegPageNotInUse, page);
    // False is returned only for a page that was referenced before, telling the caller not to go
    // into it again.
    return true;
  }
  if (!TestBit(m_allocated, page) && !m_database->IsPageUsed(page)) {
    if (m_repair) {
      RepairPageNotInUse(page);
    } else {
      ErrorF(Messages::kIntegPageNotInUse, page);
    }
  }
  if (TestBit(m_referenced, page)) {
    ErrorF(Messages::kIntegPageReferencedTwice, page);
    return false;
  }
  SetBit(m_referenced, page);
  ClearBit(m_unreferenced, page);
  return true;
}

bool CIntegrityCheck::MarkBinaryPageReferenced(std::uint64_t page) {
  // The caller has already checked that the page lies within the binary file, so the bit sets stay
  // within its size. A second reference is reported but does not stop the chain.
  if (!TestBit(m_allocatedBinary, page) && !IsBinaryMarkedInUse(page)) {
    if (m_repair) {
      RepairBinaryPageNotInUse(page);
    } else {
      ErrorF(Messages::kIntegBinaryPageNotInUse, page);
    }
  }
  if (TestBit(m_referencedBinary, page)) {
    ErrorF(Messages::kIntegBinaryPageReferencedTwice, page);
  } else {
    SetBit(m_referencedBinary, page);
    ClearBit(m_unreferencedBinary, page);
  }
  return true;
}

// --- orphans ----------------------------------------------------------------------------

void CIntegrityCheck::ReportOrphans(const BitSet& unreferenced, const char* header,
                                    const char* truncated, bool binary) {
  // Pages below one that could not be read look orphaned while they may well be in use:
  // freeing and zeroing them would destroy intact data.
  const bool repair = m_repair && !m_pageUnreadable;
  std::uint32_t count = 0;
  // A result of 0 means that no further bit is set, which works because page 0 does not exist.
  for (std::uint32_t page = unreferenced.FindNextSetBit(0); page != 0;
       page = unreferenced.FindNextSetBit(page)) {
    if (count == 0) {
      Line(header);
      if (m_repair && !repair) Line(Messages::kIntegOrphansKept);
    }
    if (repair) {
      // Every orphan is freed, also beyond the listed ones.
      if (binary) {
        m_database->GetBinaryFile()->FreePage(page);
      } else {
        FreeOrphanedPage(page);
      }
      // A repair goes on freeing past the limit and only stops listing.
      if (count < kOrphanListLimit) {
        LineF((std::string(Messages::kIntegOrphan) + Messages::kIntegFixed).c_str(),
              std::uint64_t{page});
      }
    } else {
      LineF(Messages::kIntegOrphan, std::uint64_t{page});
      // Only orphans left in place count as errors here. Without freeing, the loop stops at
      // kOrphanListLimit, so orphans add at most that many errors for each file.
      ++m_errors;
    }
    if (++count >= kOrphanListLimit && !repair) break;
  }
  if (count >= kOrphanListLimit) Line(truncated);
}

void CIntegrityCheck::ReportOrphanedPages() {
  ReportOrphans(m_unreferenced, Messages::kIntegOrphanedPages, Messages::kIntegOrphansTruncated,
                false);
}

void CIntegrityCheck::ReportOrphanedBinaryPages() {
  if (!m_database->GetBinaryFile()) return;
  ReportOrphans(m_unreferencedBinary, Messages::kIntegOrphanedBinaryPages,
                Messages::kIntegBinaryOrphansTruncated, true);
}

// --- report -----------------------------------------------------------------------------

void CIntegrityCheck::Line(const std::string& text) {
  // Mode 0 collects the text in m_report with CR LF line ends and mode 1 prints it. In any other
  // mode the lines are dropped, while errors are still counted.
  if (m_outputMode == 0) {
    m_report += text;
    m_report += "\r\n";
  } else if (m_outputMode == 1) {
    std::fputs(text.c_str(), stdout);
    std::fputc('\n', stdout);
  }
}

void CIntegrityCheck::Error(const std::string& text) {
  ++m_errors;
  Line(Messages::kIntegErrorPrefix + text);
}

std::string CIntegrityCheck::FormatSize(std::uint64_t bytes) {
  std::string text;
  // Megabytes are used from half a megabyte up: 524288 gives "0.50Mb", while 1536 gives "1.50Kb".
  if (bytes >= 524288) {
    VCM::Printf(text, "%0.2fMb", static_cast<double>(bytes) / 1048576.0);
  } else {
    VCM::Printf(text, "%0.2fKb", static_cast<double>(bytes) / 1024.0);
  }
  return text;
}

void CIntegrityCheck::PrintStatistics() {
  const TStatistics& s = m_statistics;
  // Whole percent of the index pages' space in use, rounded down: 6144 of 8192 bytes give 75. A
  // table whose root is a leaf has no index pages, and the test avoids dividing by zero.
  const auto fill = static_cast<std::int32_t>(
      s.indexAllocated == 0 ? 0 : s.indexUsed * 100 / s.indexAllocated);
  const auto pages = static_cast<std::int32_t>(s.pagesVisited);
  // Binary bytes are counted only by CheckBinaryChain, so tables without revision data get the
  // shorter text.
  if (s.binaryUsed != 0) {
    LineF(Messages::kIntegStatisticsBinary, s.deepest, pages, fill, FormatSize(s.indexUsed),
          FormatSize(s.indexAllocated), FormatSize(s.leafUsed), FormatSize(s.leafAllocated),
          FormatSize(s.continuationUsed), FormatSize(s.continuationAllocated),
          FormatSize(s.binaryUsed), FormatSize(s.binaryAllocated));
  } else {
    LineF(Messages::kIntegStatistics, s.deepest, pages, fill, FormatSize(s.indexUsed),
          FormatSize(s.indexAllocated), FormatSize(s.leafUsed), FormatSize(s.leafAllocated),
          FormatSize(s.continuationUsed), FormatSize(s.continuationAllocated));
  }
}

}  // namespace KORVAN::TDB
