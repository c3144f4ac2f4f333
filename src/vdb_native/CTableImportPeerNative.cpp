/*
 * Loads one table of a native database inside the caller's transaction, after removing what the
 * table held before. For an ordinary table the constructor opens one B-tree per usable index and
 * empties it; each row is then BeginRecord, one Put call per schema field in schema order, and
 * EndRecord. The Put calls pack the values into one buffer and note where each starts, and
 * EndRecord builds every index key from those offsets. For a revision table no B-trees are held
 * here: the old revisions are deleted through the table peer, and CreateRevisionStream gives a
 * write stream per revision.
 */
#include "vdb_native/CTableImportPeerNative.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "tdb/CDatabase.h"
#include "tdb/CTransaction.h"
#include "vcm/Assert.h"
#include "vcm/CByteBuffer.h"
#include "vcm/CDirectoryData.h"
#include "vcm/CDirectoryData2.h"
#include "vcm/CFilePath.h"
#include "vcm/CPropertyList.h"
#include "vcm/DateTime.h"
#include "vcm/Endian.h"
#include "vcm/Exceptions.h"
#include "vcm/TIntegration.h"
#include "vcm/Utf8.h"
#include "vdb/CBinWritePeer.h"
#include "vdb/CBinaryTable.h"
#include "vdb/CTablePeer.h"
#include "vdb/CTransaction.h"
#include "vdb/CTransactionPeer.h"
#include "vdb/RevisionStreamFactory.h"
#include "vdb/tables/RecordCatalogue.h"
#include "vdb_native/CDatabaseNative.h"
#include "vdb_native/CTablePeerNative.h"
#include "vdb_native/CTransactionPeerNative.h"
#include "vdb_native/NativeCatalogue.h"
#include "vdb_native/NativeRecordLayout.h"

namespace KORVAN::VDB {

namespace {

// The `size` bytes of a value at `offset`; EDataCorruption when they run past the data.
const std::uint8_t* ValueAt(const VCM::CRecordBuffer& data, std::uint64_t offset,
                            std::uint64_t size) {
  // The sum is taken in 64 bits, so a large 32-bit offset plus a 32-bit size cannot wrap round and
  // pass the check. A value that ends exactly at the end of the data is accepted.
  if (offset + size > data.GetLength()) throw VCM::EDataCorruption();
  return data.GetData() + offset;
}

// Deletes every record of a B-tree, with write locks. Each delete seeks the first record
// afresh: a delete may merge the leaf away.
void DeleteAllRecords(TDB::CBTreeTable& table, TDB::CTablePosition& position) {
  VCM::CRecordBuffer key;
  VCM::CRecordBuffer data;
  while (table.Find(TDB::CBTreeTable::kSeekFirst, &position, position.page, key, data, true)) {
    table.DeleteRecord(&position, position.page, true);
  }
}

}  // namespace

// The two kinds of table exclude each other: m_btrees is filled only for an ordinary table and
// m_binaryTable only for a revision table. The other methods test these members to tell which kind
// they serve.
CTableImportPeerNative::CTableImportPeerNative(
    CDatabaseNative& database, CTransaction* transaction, const std::string& tableName,
    bool revisionTable, const CArray<TSchemaField>& fields, const CArray<TSchemaIndex>& indexes,
    bool usesAutoIncrement, std::uint32_t nextAutoIncValue)
    : m_database(database),
      m_engine(*database.GetEngine()),
      m_transaction(transaction),
      m_engineTransaction(nullptr),
      m_fields(fields),
      m_indexes(indexes),
      m_autoIncrement(usesAutoIncrement),
      m_nextAutoIncValue(nextAutoIncValue) {
  // The restore imports inside one transaction.
  VCM_ASSERT(transaction != nullptr && transaction->GetPeer() != nullptr);
  // Set here and not in the initializer list, because the assertion above must first establish
  // that the transaction and its peer exist.
  m_engineTransaction = EngineTransactionOf(transaction->GetPeer()->GetEngineTransaction());
  VCM_ASSERT(m_engineTransaction != nullptr);
  if (revisionTable) {
    OpenRevisionTable(tableName);
  } else {
    OpenBTrees(tableName, usesAutoIncrement, nextAutoIncValue);
  }
}

// The positions release their pages before their tables go (TBTree's member order).
CTableImportPeerNative::~CTableImportPeerNative() = default;

// On either early return m_binaryTable stays null, which is the state CreateRevisionStream tests
// for. The member is assigned only once the table is open and the binary file is there.
void CTableImportPeerNative::OpenRevisionTable(const std::string& tableName) {
  auto binaryTable = std::make_unique<CBinaryTable>(m_database);
  if (!binaryTable->Open(tableName, m_transaction)) return;
  // Without the binary file no revision can be stored: the peer hands out no streams.
  if (m_engine.GetBinaryFile() == nullptr) return;
  m_binaryTable = std::move(binaryTable);
  auto& peer = static_cast<CTablePeerNative&>(*m_binaryTable->GetPeer());
  // The triples first, then their deletes: deleting moves the rows under a walking position.
  std::vector<std::array<std::uint32_t, 3>> revisions;
  {
    // The inner block ends the life of the walking position, and with it its hold on a page,
    // before the first revision is deleted.
    TDB::CBTreeTable& btree = peer.GetBTree(0);
    TDB::CTablePosition position(btree, m_engineTransaction);
    VCM::CRecordBuffer key;
    VCM::CRecordBuffer data;
    for (int mode = TDB::CBTreeTable::kSeekFirst;
         btree.Find(mode, &position, position.page, key, data, false);
         mode = TDB::CBTreeTable::kSeekNext) {
      // The three loads below read fixed offsets within kRevisionKeySize bytes, so a shorter key
      // must be refused before they run.
      if (key.GetLength() < kRevisionKeySize) throw VCM::EDataCorruption();
      const std::uint8_t* bytes = key.GetData();
      revisions.push_back({VCM::Load32BE(bytes + kRevisionKeyFileOffset),
                           VCM::Load32BE(bytes + kRevisionKeyStreamOffset),
                           VCM::Load32BE(bytes + kRevisionKeyRevisionOffset)});
    }
  }
  for (const auto& [fileId, streamId, revision] : revisions) {
    const std::unique_ptr<CBinWritePeer> writer(
        peer.CreateBinWritePeer(m_transaction, fileId, streamId, revision));
    if (writer != nullptr) writer->DeleteRevision();
  }
}

// Opens and empties B-tree i for index i, the primary one being number 0. With a table named T and
// three counted indexes the names are T, T_1 and T_2; if only the second index allows duplicates,
// only T_1 gets the unique suffix option.
void CTableImportPeerNative::OpenBTrees(const std::string& tableName, bool usesAutoIncrement,
                                        std::uint32_t nextAutoIncValue) {
  // B-tree 0 even without index definitions: EndRecord then reports the missing primary key.
  const std::int32_t count = std::max<std::int32_t>(CountIndexBTrees(m_database, tableName, m_indexes), 1);
  for (std::int32_t i = 0; i < count; ++i) {
    std::uint16_t options = TDB::CBTreeTable::kCallerKey;
    if (i == 0 && usesAutoIncrement) options |= TDB::CBTreeTable::kAutoNumber;
    if (i < m_indexes.GetCount() && m_indexes[i].Duplicates != 0) {
      options |= TDB::CBTreeTable::kUniqueSuffix;
    }
    const std::string name = i == 0 ? tableName : tableName + "_" + std::to_string(i);
    TBTree btree;
    btree.table = std::make_unique<TDB::CBTreeTable>(m_engine, name, options);
    btree.table->Open(m_engineTransaction);
    btree.position = std::make_unique<TDB::CTablePosition>(*btree.table, m_engineTransaction);
    // Only B-tree 0 carries the auto-increment counter, so the given next value is set there and
    // nowhere else.
    if (i == 0 && usesAutoIncrement) {
      btree.table->SetSequence(btree.position.get(), nextAutoIncValue);
    }
    DeleteAllRecords(*btree.table, *btree.position);
    m_btrees.push_back(std::move(btree));
  }
  // The root page of B-tree 0 serves as the table's id, under which WriteSchema files the
  // catalogue rows. The count is at least 1, so element 0 exists.
  m_tableId = m_btrees[0].table->GetRootPage();
  // One key buffer per B-tree, at the same number, so EndRecord can use a single index for both.
  m_keys.resize(static_cast<std::size_t>(count));
}

std::int32_t CTableImportPeerNative::CountIndexBTrees(CDatabase& database,
                                                      const std::string& tableName,
                                                      const CArray<TSchemaIndex>& indexes) {
  // A table of the system's schemas: its ordinary indexes, as the table peer opens them.
  for (const TCatalogueEntry& entry : GetRecordTableCatalogue()) {
    if (tableName != entry.StoredName) continue;
    const std::int32_t ordinary = CountOrdinaryIndexes(entry.CreateTable(database)->GetIndexes());
    // The smaller count wins, so neither a definition missing from the input nor one beyond the
    // system table's ordinary indexes gets a B-tree.
    return std::min(ordinary, indexes.GetCount());
  }
  // Any other table: the definitions before the first without key fields.
  std::int32_t count = 0;
  while (count < indexes.GetCount() && !indexes[count].Fields.IsEmpty()) ++count;
  return count;
}

void CTableImportPeerNative::WriteSchema() {
  // A revision-data table's catalogue rows come from its table peer, which made it.
  if (m_btrees.empty()) return;
  WriteCatalogueRows(m_engine, *m_engineTransaction, m_tableId, m_fields, m_indexes);
}

// Must come before the first Put call of each row. Offsets left from the previous row would shift
// the numbering, and key fields would be read from the wrong places.
void CTableImportPeerNative::BeginRecord() {
  m_data.Allocate(0);
  m_data.SetReadPosition(0);
  m_offsets.RemoveAll(false);
  for (VCM::CRecordBuffer& key : m_keys) key.Allocate(0);
}

// Must run before the value is written, since the current length is where the value will start.
// Entry n belongs to schema field n, so each field needs exactly one Put call, in order. A UInt32,
// a UInt8 and a String1 in a fresh record give the offsets 0, 4 and 5.
void CTableImportPeerNative::NoteOffset() { m_offsets.Add(m_data.GetLength()); }

void CTableImportPeerNative::PutInt8(std::int8_t value) {
  NoteOffset();
  // The cast keeps the bit pattern: -1 is stored as 0xFF.
  m_data.WriteUInt8(static_cast<std::uint8_t>(value));
}

void CTableImportPeerNative::PutUInt8(std::uint8_t value) {
  NoteOffset();
  m_data.WriteUInt8(value);
}

void CTableImportPeerNative::PutUInt16(std::uint16_t value) {
  NoteOffset();
  m_data.WriteUInt16(value);
}

void CTableImportPeerNative::PutUInt32(std::uint32_t value) {
  NoteOffset();
  m_data.WriteUInt32(value);
}

void CTableImportPeerNative::PutString1(std::string_view text) {
  NoteOffset();
  // BuildImportKey reads this form back as one length byte followed by the text.
  m_data.WriteString1(text);
}

void CTableImportPeerNative::PutString2(std::string_view text) {
  NoteOffset();
  m_data.WriteString2(text);
}

void CTableImportPeerNative::PutString4(std::string_view text) {
  NoteOffset();
  m_data.WriteString4(text);
}

void CTableImportPeerNative::PutTimestamp(const wxDateTime& value) {
  NoteOffset();
  VCM::WriteDateTimeToRecord(value, m_data);
}

void CTableImportPeerNative::PutFilePath(const VCM::CFilePath& value) {
  NoteOffset();
  m_data.WriteFilePath(value);
}

void CTableImportPeerNative::PutBinary(const VCM::CByteBuffer& value) {
  NoteOffset();
  m_data.WriteByteBuffer(value);
}

void CTableImportPeerNative::PutHash20(std::span<const std::uint8_t, kHash20Size> value) {
  NoteOffset();
  // The hash goes in without a length, as its size is fixed; BuildImportKey relies on that when it
  // takes a hash field straight from its offset.
  m_data.Append(value.data(), static_cast<std::uint32_t>(value.size()));
}

// The whole array is one field and notes one offset. The values 7 and 9 are stored as the three
// words 2, 7, 9; an empty array is the single word 0.
void CTableImportPeerNative::PutUInt32Array(const CArray<std::uint32_t>& values) {
  NoteOffset();
  m_data.WriteUInt32(static_cast<std::uint32_t>(values.GetCount()));
  for (const std::uint32_t value : values) m_data.WriteUInt32(value);
}

void CTableImportPeerNative::PutDirectoryData(VCM::CDirectoryData& value) {
  NoteOffset();
  m_data.WriteDirectoryData(value);
}

void CTableImportPeerNative::PutDirectoryData2(VCM::CDirectoryData2& value) {
  NoteOffset();
  m_data.WriteDirectoryData(value);
}

void CTableImportPeerNative::PutProperties(const VCM::CPropertyList& value) {
  NoteOffset();
  m_data.WritePropertyList(value);
}

// The nested list is still one field with one offset. Each entry is four words, the last being its
// revision count, followed by that many revisions, so an entry with two revisions takes 24 bytes.
void CTableImportPeerNative::PutIntegrations(const CArray<VCM::TIntegration>& value) {
  NoteOffset();
  m_data.WriteUInt32(static_cast<std::uint32_t>(value.GetCount()));
  for (const VCM::TIntegration& entry : value) {
    m_data.WriteUInt32(entry.Stream);
    m_data.WriteUInt32(entry.File);
    m_data.WriteUInt32(entry.BaseRevision);
    m_data.WriteUInt32(static_cast<std::uint32_t>(entry.Revisions.GetCount()));
    for (const std::uint32_t revision : entry.Revisions) m_data.WriteUInt32(revision);
  }
}

// Builds the key of one index from the packed record, taking the fields in the index's order, not
// the record's. False means that the record gets no entry in this index; the key may then hold the
// fields before the empty one and must not be used.
bool CTableImportPeerNative::BuildImportKey(const CArray<TSchemaField>& fields,
                                            const TSchemaIndex& index, bool primary,
                                            const VCM::CRecordBuffer& data,
                                            const CArray<std::uint32_t>& offsets,
                                            VCM::CRecordBuffer& key) {
  key.Allocate(0);
  key.SetReadPosition(0);
  for (std::int32_t j = 0; j < index.Fields.GetCount(); ++j) {
    const std::int32_t number = index.Fields[j];
    const TSchemaField& field = fields[number];
    const std::uint64_t offset = offsets[number];
    // The primary key ignores the option, since every record needs a primary entry; for it the
    // function never answers false.
    const bool emptyStops = !primary && (field.Options & kFieldOptionNoEmptyKeys) != 0;
    bool empty = false;
    // The bytes of the value that go into the key unchanged, if any.
    const std::uint8_t* bytes = nullptr;
    std::uint32_t size = 0;
    switch (field.Type) {
      case FieldType::Bool:
      case FieldType::UInt8:
      case FieldType::UInt16:
      case FieldType::UInt32: {
        size = field.Type == FieldType::UInt16 ? 2 : field.Type == FieldType::UInt32 ? 4 : 1;
        bytes = ValueAt(data, offset, size);
        empty = VCM::LoadBE(bytes, size) == 0;
        break;
      }
      case FieldType::String1: {
        const std::uint32_t length = *ValueAt(data, offset, 1);
        // The length byte is skipped, so only the text reaches the key. Case folding below affects
        // the key alone; the record keeps the text as given.
        const std::string_view text(reinterpret_cast<const char*>(ValueAt(data, offset + 1, length)),
                                    length);
        if (emptyStops && text.empty()) return false;
        if ((field.Options & kFieldOptionLowerCaseKey) != 0) {
          key.WriteKeyString(VCM::FoldCaseText(text));
        } else {
          key.WriteKeyString(text);
        }
        // The text is already in the key, so the shared append after the switch must be passed
        // over.
        continue;
      }
      case FieldType::Binary: {
        const std::uint32_t length = VCM::Load32BE(ValueAt(data, offset, 4));
        // Unlike text, a binary value takes its 4-byte length into the key: 3 bytes of content add
        // 7 bytes. An empty value adds just the length, unless the option stops the key.
        size = 4 + length;
        bytes = ValueAt(data, offset, size);
        empty = length == 0;
        break;
      }
      // A hash has no empty form here, so the option for empty keys never stops on one.
      case FieldType::SHA1:
      case FieldType::Identity:
        size = VCM::RecordField::kSha1Size;
        bytes = ValueAt(data, offset, size);
        break;
      case FieldType::Timestamp: {
        size = VCM::PackedDateTime::kSize;
        bytes = ValueAt(data, offset, size);
        // Decoding serves only the null test and works on a copy; the key receives the packed
        // bytes unchanged.
        VCM::CRecordBuffer packed;
        packed.SetData(bytes, size);
        empty = VCM::IsNullDateTime(VCM::ReadDateTimeFromRecord(packed));
        break;
      }
      default: continue;  // not part of keys
    }
    if (emptyStops && empty) return false;
    key.Append(bytes, size);
  }
  // The cut comes after all fields are read, so an empty field can still stop the key even when it
  // lies beyond the part that is kept.
  if (key.GetLength() > kMaxKeyLength) {
    // The copy is needed because SetData would otherwise be given a source inside the very buffer
    // it is changing.
    const VCM::CRecordBuffer whole = key;
    key.SetData(whole.GetData(), kMaxKeyLength);
  }
  return true;
}

// Adds the finished record to every B-tree. The primary one must come first: it stores the record
// itself, while each secondary entry stores the primary key from m_keys[0] as its data.
void CTableImportPeerNative::EndRecord() {
  VCM_ASSERT(!m_btrees.empty());  // rows belong to ordinary tables
  // Without index definitions m_indexes[0] raises EArrayIndexOutOfRange.
  for (std::int32_t i = 0; i < static_cast<std::int32_t>(m_btrees.size()); ++i) {
    const bool primary = i == 0;
    VCM::CRecordBuffer& key = m_keys[static_cast<std::size_t>(i)];
    const bool built = BuildImportKey(m_fields, m_indexes[i], primary, m_data, m_offsets, key);
    TBTree& btree = m_btrees[static_cast<std::size_t>(i)];
    if (primary) {
      btree.table->AddRecord(btree.position.get(), btree.position->page, key, m_data, false);
      // A unique suffix draws from the auto-increment counter: it is put back to the value
      // given, whatever the rows drew.
      if (m_autoIncrement && (btree.table->GetOptions() & TDB::CBTreeTable::kUniqueSuffix) != 0) {
        btree.table->SetSequence(btree.position.get(), m_nextAutoIncValue);
      }
    } else if (built) {
      // A key that was not built leaves the record out of this index only; the remaining indexes
      // still get their entries.
      btree.table->AddRecord(btree.position.get(), btree.position->page, key, m_keys[0], false);
    }
  }
}

// Answers null when the revision table did not open, when there is no binary file, or when the
// peer makes no writer, so the caller must be ready for a missing stream.
VFH::CWriteStream* CTableImportPeerNative::CreateRevisionStream(std::uint32_t fileId,
                                                                std::uint32_t streamId,
                                                                std::uint32_t revision) {
  if (m_binaryTable == nullptr) return nullptr;
  // Held as a plain pointer because ownership passes to the factory below; nothing between the two
  // calls may return without releasing it.
  CBinWritePeer* writer =
      m_binaryTable->GetPeer()->CreateBinWritePeer(m_transaction, fileId, streamId, revision);
  if (writer == nullptr) return nullptr;
  IRevisionStreamFactory* factory = GetRevisionStreamFactory();
  VCM_ASSERT(factory != nullptr);  // the restore installs it before it makes peers
  // The factory takes the writer over and deletes it when the stream does not open.
  return factory->OpenWriteStream(writer);
}

}  // namespace KORVAN::VDB
