/*
 * Keeps a whole database in memory behind the peer interfaces of the vdb layer: tables are ordered
 * maps of byte strings, and nothing is written to disk. A record is encoded to bytes when stored
 * and decoded when delivered, while its index keys are built so that plain byte comparison gives
 * the index order. Table, transaction and iterator peers share one State, which holds the
 * committed tables and the id sequences. Reads go to the committed tables or, once a transaction
 * has written to a table, to that transaction's own copy. Writes change the copy and note the
 * final row per primary key; committing replays those notes on the tables as they are by then. A
 * table must be opened before iterators are made on it, and writing through an iterator needs an
 * unfinished transaction.
 */
#include "support/CFakeBackEnd.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/CStubTablePeer.h"
#include "vcm/CRecordBuffer.h"
#include "vdb/CCommitFunctor.h"
#include "vdb/CIteratorPeer.h"
#include "vdb/CTable.h"
#include "vdb/CTablePeer.h"
#include "vdb/CTransaction.h"
#include "vdb/CTransactionPeer.h"
#include "vdb/DatabaseExceptions.h"
#include "vdb/Messages.h"
#include "vdb/TRecordBase.h"

namespace KORVAN::VDB::Test {

namespace {

// Key and row bytes. std::string orders its characters as unsigned bytes.
using Bytes = std::string;

// compare() clips the count to the bytes present, so a string shorter than the prefix compares
// unequal, and an empty prefix matches everything.
bool StartsWith(const Bytes& bytes, const Bytes& prefix) {
  return bytes.compare(0, prefix.size(), prefix) == 0;
}

// Most significant byte first, so that numbers of the same width sort as bytes the way they sort
// as values. With size 2, 258 gives the bytes 1 and 2, which come after 0 and 255 for 255.
void AppendBigEndian(Bytes& out, std::uint64_t value, int size) {
  for (int shift = 8 * (size - 1); shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

// ---- records <-> bytes -------------------------------------------------------------------

// Takes n bytes at the read position, or throws EDataCorruption.
const std::uint8_t* TakeBytes(VCM::CRecordBuffer& buffer, std::uint32_t n) {
  const std::uint32_t at = buffer.GetReadPosition();
  // The position is compared first because the lengths are unsigned: with the position past the
  // end, the subtraction would wrap to a huge number and let the read through.
  if (at > buffer.GetLength() || buffer.GetLength() - at < n) throw VCM::EDataCorruption();
  buffer.SetReadPosition(at + n);
  // Points into the buffer's own storage, so the bytes have to be used or copied while the buffer
  // is alive and unchanged.
  return buffer.GetData() + at;
}

// Undoes the big-endian layout one byte at a time: the bytes 1 and 2 give 1, then 1 * 256 + 2 =
// 258. More than eight bytes would push the first ones out of the value.
std::uint64_t TakeBigEndian(VCM::CRecordBuffer& buffer, std::uint32_t size) {
  const std::uint8_t* p = TakeBytes(buffer, size);
  std::uint64_t value = 0;
  for (std::uint32_t i = 0; i < size; ++i) value = (value << 8) | p[i];
  return value;
}

template <typename Listing>
void WriteListing(VCM::CRecordBuffer& buffer, const Listing& listing) {
  Listing copy(listing);  // the writer serialises pending changes, so it needs its own object
  buffer.WriteDirectoryData(copy);
}

template <typename Listing>
void ReadListing(VCM::CRecordBuffer& buffer, Listing& listing) {
  // The length comes first, as four big-endian bytes; TakeBytes then refuses a length that runs
  // past the end of the row.
  const auto n = static_cast<std::uint32_t>(TakeBigEndian(buffer, 4));
  listing.SetData(TakeBytes(buffer, n), n);
}

// Writes the fields in table order without names or type marks, so the bytes can be read only with
// the same field table. DecodeRecord mirrors this chain: a change to one branch here needs the
// same change there.
Bytes EncodeRecord(const CTable& table, const TRecordBase& record) {
  VCM::CRecordBuffer buffer;
  const TFieldEntry* fields = table.GetFields();
  // The field table has no count; an entry with a null Name ends it.
  for (std::int32_t field = 0; fields[field].Name != nullptr; ++field) {
    VisitField(record, field, fields[field].Type, [&](auto tag, const auto& member) {
      constexpr FieldType kType = decltype(tag)::kType;
      if constexpr (kType == FieldType::Bool) {
        buffer.WriteUInt8(member ? 1 : 0);
      } else if constexpr (kType == FieldType::UInt8) {
        buffer.WriteUInt8(member);
      } else if constexpr (kType == FieldType::UInt16) {
        buffer.WriteUInt16(member);
      } else if constexpr (kType == FieldType::UInt32) {
        buffer.WriteUInt32(member);
      } else if constexpr (kType == FieldType::String1) {
        buffer.WriteString1(member);
      } else if constexpr (kType == FieldType::String2) {
        buffer.WriteString2(member);
      } else if constexpr (kType == FieldType::String4) {
        buffer.WriteString4(member);
      } else if constexpr (kType == FieldType::UInt32Array) {
        // The count goes in front because nothing else in the row tells where the array stops.
        buffer.WriteUInt32(static_cast<std::uint32_t>(member.GetCount()));
        for (std::uint32_t value : member) buffer.WriteUInt32(value);
      } else if constexpr (kType == FieldType::Binary) {
        buffer.WriteByteBuffer(member);
      } else if constexpr (kType == FieldType::SHA1) {
        buffer.WriteSHA1(member);
      } else if constexpr (kType == FieldType::Directory || kType == FieldType::Directory2) {
        WriteListing(buffer, member);
      } else if constexpr (kType == FieldType::Timestamp) {
        // A negative time passes through the unsigned cast with its bits unchanged, and the
        // opposite cast in DecodeRecord brings it back.
        buffer.WriteUInt64(static_cast<std::uint64_t>(DateToMilliseconds(member)));
      } else if constexpr (kType == FieldType::FilePath) {
        buffer.WriteFilePath(member);
      } else if constexpr (kType == FieldType::Properties) {
        buffer.WritePropertyList(member);
      } else if constexpr (kType == FieldType::Identity) {
        buffer.WriteSHA1(member.GetBytes());
      } else if constexpr (kType == FieldType::Integrations) {
        // Two nested counted lists: the number of entries, then for each entry three numbers, the
        // count of its revisions and the revisions. An entry with two revisions takes 12 + 4 + 8 =
        // 24 bytes.
        buffer.WriteUInt32(static_cast<std::uint32_t>(member.GetCount()));
        for (const VCM::TIntegration& entry : member) {
          buffer.WriteUInt32(entry.Stream);
          buffer.WriteUInt32(entry.File);
          buffer.WriteUInt32(entry.BaseRevision);
          buffer.WriteUInt32(static_cast<std::uint32_t>(entry.Revisions.GetCount()));
          for (std::uint32_t revision : entry.Revisions) buffer.WriteUInt32(revision);
        }
      }
    });
  }
  // The length is passed explicitly because the encoded bytes can contain NULs, which would
  // otherwise end the string early.
  return Bytes(reinterpret_cast<const char*>(buffer.GetData()), buffer.GetLength());
}

// Reads the fields back in the order EncodeRecord wrote them, straight into the caller's record.
// If a read throws part way, the fields before it already hold the new values.
void DecodeRecord(const CTable& table, const Bytes& row, TRecordBase& record) {
  VCM::CRecordBuffer buffer;
  buffer.SetData(row.data(), static_cast<std::uint32_t>(row.size()));
  buffer.SetReadPosition(0);
  const TFieldEntry* fields = table.GetFields();
  for (std::int32_t field = 0; fields[field].Name != nullptr; ++field) {
    VisitField(record, field, fields[field].Type, [&](auto tag, auto& member) {
      constexpr FieldType kType = decltype(tag)::kType;
      if constexpr (kType == FieldType::Bool) {
        member = TakeBigEndian(buffer, 1) != 0;
      } else if constexpr (kType == FieldType::UInt8) {
        member = static_cast<std::uint8_t>(TakeBigEndian(buffer, 1));
      } else if constexpr (kType == FieldType::UInt16) {
        member = static_cast<std::uint16_t>(TakeBigEndian(buffer, 2));
      } else if constexpr (kType == FieldType::UInt32) {
        member = buffer.ReadUInt32();
      } else if constexpr (kType == FieldType::String1) {
        member = buffer.ReadString1();
      } else if constexpr (kType == FieldType::String2) {
        member = buffer.ReadString2();
      } else if constexpr (kType == FieldType::String4) {
        member = buffer.ReadString4();
      } else if constexpr (kType == FieldType::UInt32Array) {
        buffer.ReadUInt32Array(member);
      } else if constexpr (kType == FieldType::Binary) {
        const auto n = static_cast<std::uint32_t>(TakeBigEndian(buffer, 4));
        member.SetData(TakeBytes(buffer, n), n);
      } else if constexpr (kType == FieldType::SHA1) {
        // No length is stored for a hash; the fixed size of the member says how many bytes to
        // take.
        const std::uint8_t* p = TakeBytes(buffer, static_cast<std::uint32_t>(member.size()));
        std::copy(p, p + member.size(), member.begin());
      } else if constexpr (kType == FieldType::Directory || kType == FieldType::Directory2) {
        ReadListing(buffer, member);
      } else if constexpr (kType == FieldType::Timestamp) {
        member = DateFromMilliseconds(static_cast<std::int64_t>(buffer.ReadUInt64()));
      } else if constexpr (kType == FieldType::FilePath) {
        buffer.ReadFilePath(member);
      } else if constexpr (kType == FieldType::Properties) {
        buffer.ReadPropertyList(member);
      } else if constexpr (kType == FieldType::Identity) {
        member = VCM::TIdentity(TakeBytes(buffer, VCM::TIdentity::kLength));
      } else if constexpr (kType == FieldType::Integrations) {
        buffer.ReadIntegrations(member);
      }
    });
  }
}

// The key bytes of the first `fieldCount` key fields of index `index` (see the header).
Bytes BuildKey(const CTable& table, const TRecordBase& record, std::int32_t index,
               std::int32_t fieldCount) {
  const TIndexEntry& entry = table.GetIndexes()[index];
  const TFieldEntry* fields = table.GetFields();
  // The count is clipped to what the index really has, so callers pass kMaxIndexFields to get the
  // full key and a smaller number to get a prefix of it.
  const std::int32_t count =
      std::min({fieldCount, static_cast<std::int32_t>(entry.FieldCount), kMaxIndexFields});
  Bytes key;
  for (std::int32_t i = 0; i < count; ++i) {
    const std::int32_t field = entry.Fields[i];
    VisitField(record, field, fields[field].Type, [&](auto tag, const auto& member) {
      constexpr FieldType kType = decltype(tag)::kType;
      if constexpr (kType == FieldType::Bool) {
        AppendBigEndian(key, member ? 1 : 0, 1);
      } else if constexpr (kType == FieldType::UInt8) {
        AppendBigEndian(key, member, 1);
      } else if constexpr (kType == FieldType::UInt16) {
        AppendBigEndian(key, member, 2);
      } else if constexpr (kType == FieldType::UInt32) {
        AppendBigEndian(key, member, 4);
      } else if constexpr (kType == FieldType::String1 || kType == FieldType::String2 ||
                           kType == FieldType::String4) {
        // The text stops at its first NUL and gets one NUL as terminator. That makes "ab" sort
        // before "abc", keeps the next field from running into this one, and lets a filter on "ab"
        // match only that whole value, since "abc" has a "c" where the filter has the NUL.
        key.append(member.substr(0, member.find('\0')));
        key.push_back('\0');
      } else if constexpr (kType == FieldType::Binary) {
        // The length leads, so binary values sort by length first and by content only among equal
        // lengths. It also marks where the next key field begins.
        AppendBigEndian(key, member.GetLength(), 4);
        key.append(reinterpret_cast<const char*>(member.GetData()), member.GetLength());
      } else if constexpr (kType == FieldType::SHA1) {
        key.append(reinterpret_cast<const char*>(member.data()), member.size());
      } else if constexpr (kType == FieldType::Identity) {
        key.append(reinterpret_cast<const char*>(member.GetData()), member.GetLength());
      } else if constexpr (kType == FieldType::Timestamp) {
        // Flipping the sign bit puts negative times before positive ones in unsigned byte order:
        // -1 becomes 7F FF ... FF and 0 becomes 80 00 ... 00.
        constexpr std::uint64_t kSignBit = std::uint64_t{1} << 63;
        AppendBigEndian(key, static_cast<std::uint64_t>(DateToMilliseconds(member)) ^ kSignBit, 8);
      }
    });
  }
  return key;
}

// ---- tables -------------------------------------------------------------------------------

struct FakeRow {
  Bytes data;               // the encoded record
  std::vector<Bytes> keys;  // its key in every ordinary index; keys[0] is the primary key
};

// Computes all keys up front, so that a FakeTable can later insert, move or erase the row without
// the record it came from.
FakeRow MakeRow(const CTable& table, const TRecordBase& record) {
  FakeRow row;
  row.data = EncodeRecord(table, record);
  const std::int32_t indexes = CountOrdinaryIndexes(table.GetIndexes());
  for (std::int32_t index = 0; index < indexes; ++index)
    row.keys.push_back(BuildKey(table, record, index, kMaxIndexFields));
  return row;
}

// The rows of one table with its ordinary indexes. Each row has exactly one entry in each index,
// and Insert and Erase keep it so; code that changes rows directly has to change entries as well.
// A copy is fully independent, which is what transactions build on.
struct FakeTable {
  std::vector<bool> duplicates;                 // per ordinary index; the primary is unique
  std::map<Bytes, FakeRow> rows;                // by primary key
  std::vector<std::map<Bytes, Bytes>> entries;  // per ordinary index: entry key -> primary key

  explicit FakeTable(const CTable& table) {
    const TIndexEntry* indexes = table.GetIndexes();
    const std::int32_t count = CountOrdinaryIndexes(indexes);
    // Index 0 counts as unique whatever its Duplicates flag says, because rows is keyed by it.
    for (std::int32_t index = 0; index < count; ++index)
      duplicates.push_back(index != 0 && indexes[index].Duplicates != 0);
    entries.resize(static_cast<std::size_t>(count));
  }

  // An index with duplicates gets the primary key appended, so that equal index keys become
  // distinct map keys, ordered by primary key. Two rows with "red" and ids 1 and 2 are stored as
  // "red", NUL, then the bytes of 1 or 2. The index key stays a prefix of the entry key, which the
  // searches in the iterator rely on.
  Bytes EntryKey(std::size_t index, const FakeRow& row) const {
    return duplicates[index] ? row.keys[index] + row.keys[0] : row.keys[index];
  }

  // The pointer leads into the map and is good only until that row is erased or the table is
  // replaced.
  const FakeRow* Find(const Bytes& primaryKey) const {
    auto it = rows.find(primaryKey);
    return it == rows.end() ? nullptr : &it->second;
  }

  // Adds the row and its entries, or throws EDuplicateKey, changing nothing, when the primary
  // key or a unique index key is taken.
  void Insert(const FakeRow& row, const CTable* table) {
    if (rows.contains(row.keys[0])) throw EDuplicateKey(table);
    for (std::size_t index = 1; index < entries.size(); ++index)
      if (!duplicates[index] && entries[index].contains(row.keys[index]))
        throw EDuplicateKey(table);
    // All checks are done before the first change, so a refused row leaves no entries behind.
    for (std::size_t index = 0; index < entries.size(); ++index)
      entries[index].emplace(EntryKey(index, row), row.keys[0]);
    rows.emplace(row.keys[0], row);
  }

  // Finds the index entries through the keys saved in the stored row, not through a caller's
  // record, whose index fields may have changed since. The row itself goes last because those keys
  // live in it. An unknown key is ignored.
  void Erase(const Bytes& primaryKey) {
    auto it = rows.find(primaryKey);
    if (it == rows.end()) return;
    for (std::size_t index = 0; index < entries.size(); ++index)
      entries[index].erase(EntryKey(index, it->second));
    rows.erase(it);
  }
};

using TableMap = std::map<std::string, FakeTable, std::less<>>;

}  // namespace

// The peers hold references to this object, so it has to outlive them.
struct CFakeBackEnd::State {
  TableMap tables;  // committed
  // The next auto-increment id per table: a sequence outside the transactions, so concurrent
  // transactions never hand out the same id and an abort leaves a gap.
  std::map<std::string, std::uint32_t, std::less<>> nextIds;
  std::int32_t openTransactions = 0;

  // Returns null for an unknown table. The pointer does not survive a Drop of that table.
  FakeTable* Find(std::string_view name) {
    auto it = tables.find(name);
    return it == tables.end() ? nullptr : &it->second;
  }
};

namespace {

using State = CFakeBackEnd::State;

// ---- transaction peer ----------------------------------------------------------------------

class CFakeTransactionPeer : public CTransactionPeer {
 public:
  // A transaction counts as open from its construction until Finish, whether or not it writes.
  explicit CFakeTransactionPeer(State& state) : m_state(state) { ++m_state.openTransactions; }
  // Destroying a peer that neither committed nor aborted drops its work, just as Abort does.
  ~CFakeTransactionPeer() override { Finish(); }

  // The table as this transaction sees it; null when it does not exist.
  const FakeTable* TableForRead(std::string_view name) {
    // Until its first write to a table, a transaction sees what others commit there in the
    // meantime. From then on it reads its own copy, which holds its uncommitted changes and no
    // later ones from others.
    auto it = m_working.find(name);
    return it != m_working.end() ? &it->second : m_state.Find(name);
  }

  // This transaction's own copy of the table, made at the first write.
  FakeTable& TableForWrite(std::string_view name, const CTable& table) {
    auto it = m_working.find(name);
    if (it != m_working.end()) return it->second;
    const FakeTable* committed = m_state.Find(name);
    // The whole table is copied, or an empty one is laid out from the definition when none is
    // committed. References to map elements stay valid when more tables are added, so callers can
    // hold on to the result until the transaction finishes.
    return m_working.emplace(std::string(name), committed ? *committed : FakeTable(table))
        .first->second;
  }

  // Notes the row a primary key ends with (none: deleted), and at its first change whether
  // the key had a row before this transaction touched it.
  void NoteChange(std::string_view name, const Bytes& primaryKey, bool hadRow,
                  std::optional<FakeRow> row) {
    auto& changes = m_changes[std::string(name)];
    // try_emplace keeps the hadRow of the first change; only the final row is overwritten.
    // Deleting a committed row and adding its key again leaves hadRow true with the new row, so
    // commit replaces it. Adding a new key and deleting it leaves false and no row, so commit does
    // nothing for it.
    auto it = changes.try_emplace(primaryKey, Change{hadRow, std::nullopt}).first;
    it->second.row = std::move(row);
  }

  CTransaction* GetOwner() const override { return m_owner; }
  void SetOwner(CTransaction* owner) override { m_owner = owner; }
  CEngineTransaction* GetEngineTransaction() const override { return nullptr; }
  bool SetExclusive(bool, std::uint32_t) override { return true; }

  // Runs both phases in one go. If the first one throws, no committed table has changed and the
  // transaction is still open, so it can be aborted.
  void Commit(bool deferWrites, CCommitFunctor* functor) override {
    PreCommit(nullptr);
    CommitPhase2(deferWrites, functor);
  }

  // Applies the changes to copies of the committed tables: the rows this transaction found
  // and changed are removed first, then the final rows go in, so rows that swap unique keys do
  // not clash. A row another transaction committed meanwhile under a key this one inserted, or
  // with a unique key it also used, throws EDuplicateKey.
  void PreCommit(CCommitFunctor*) override {
    if (m_finished) return;
    TableMap prepared;
    for (const auto& [name, changes] : m_changes) {
      // The lookup cannot fail: the iterator calls TableForWrite before NoteChange, so a table
      // with changes has a working copy.
      const FakeTable& working = m_working.at(name);
      const FakeTable* committed = m_state.Find(name);
      FakeTable table = committed ? *committed : working;
      // With no committed table, the working copy only lends its index layout; its rows are
      // cleared because the noted changes put them in again below.
      if (!committed) {
        table.rows.clear();
        for (auto& entries : table.entries) entries.clear();
      }
      // Erase ignores a key that is gone, so a row deleted by another transaction meanwhile is no
      // error here, and if this one updated it, the row comes back. If both updated it, the later
      // commit wins.
      for (const auto& [primaryKey, change] : changes)
        if (change.hadRow) table.Erase(primaryKey);
      for (const auto& [primaryKey, change] : changes)
        if (change.row) table.Insert(*change.row, nullptr);
      prepared.emplace(name, std::move(table));
    }
    // Stored only when all tables went through, so a clash leaves no half-prepared set.
    m_prepared = std::move(prepared);
  }

  // Replaces the changed tables whole with the prepared ones. This relies on no other transaction
  // committing to the same tables between the two phases. On a finished transaction it does
  // nothing and does not run the functor.
  void CommitPhase2(bool, CCommitFunctor* functor) override {
    if (m_finished) return;
    if (!m_prepared) PreCommit(nullptr);
    for (auto& [name, table] : *m_prepared) m_state.tables.insert_or_assign(name, std::move(table));
    // The transaction ends before the functor runs, so the functor finds the new tables in place
    // and this transaction no longer counted as open.
    Finish();
    if (functor) functor->Run();
  }

  void Abort() override { Finish(); }

 private:
  // Drops the staged work; the transaction is over.
  void Finish() {
    // Commit, Abort and the destructor all end here; the flag makes sure the open count drops only
    // once.
    if (m_finished) return;
    m_finished = true;
    m_working.clear();
    m_changes.clear();
    m_prepared.reset();
    --m_state.openTransactions;
  }

  struct Change {
    bool hadRow;                 // the key had a row when this transaction first changed it
    std::optional<FakeRow> row;  // the row it ends with; none: deleted
  };

  State& m_state;
  CTransaction* m_owner = nullptr;
  bool m_finished = false;
  // Full copies of the tables this transaction has written to, for its own reads and writes.
  TableMap m_working;
  // Kept beside the working copies because commit must not put those back whole: they were taken
  // at the first write and lack what others have committed since.
  std::map<std::string, std::map<Bytes, Change>, std::less<>> m_changes;
  // Has a value once PreCommit has succeeded, which tells CommitPhase2 that it need not prepare
  // again.
  std::optional<TableMap> m_prepared;
};

// The fake transaction behind a handle; null without a handle or once it has committed.
CFakeTransactionPeer* FakePeerOf(CTransaction* transaction) {
  // Null means "no transaction" to the callers: ReadTable falls back to the committed tables, and
  // WriteTransaction refuses.
  if (!transaction || !transaction->GetPeer()) return nullptr;
  auto* peer = dynamic_cast<CFakeTransactionPeer*>(transaction->GetPeer());
  if (!peer) throw EDatabaseError(std::string(), "transaction of another back end");
  return peer;
}

// ---- iterator peer -------------------------------------------------------------------------

class CFakeIteratorPeer : public CIteratorPeer {
 public:
  CFakeIteratorPeer(State& state, std::string name, CTable& table, bool keepSuppliedIds,
                    std::int32_t index, CTransaction* transaction)
      : m_state(state),
        m_name(std::move(name)),
        m_table(table),
        m_keepSuppliedIds(keepSuppliedIds),
        m_index(static_cast<std::size_t>(index)),
        m_transaction(transaction) {}

  CTable& GetTable() const override { return m_table; }
  // Turns the following Update into an Add. A read, an Add or a Delete in between cancels it.
  void SetAddOnUpdate() override { m_addOnUpdate = true; }

  // Reading order decides what comes first: under a downward filter that is the highest key in
  // range. When nothing is found, the record and the position stay as they were.
  bool GetFirst(TRecordBase& record, bool) override {
    StartRead();
    const Entries* entries = ReadEntries();
    if (!entries) return false;
    return Deliver(
        *entries,
        m_mode == KeyFilterMode::Downward ? HighestInside(*entries) : LowestInside(*entries),
        record);
  }

  // Under an upward or downward filter there is no last record to give.
  bool GetLast(TRecordBase& record, bool) override {
    StartRead();
    const Entries* entries = ReadEntries();
    if (!entries || m_mode == KeyFilterMode::Upward || m_mode == KeyFilterMode::Downward)
      return false;
    return Deliver(*entries, HighestInside(*entries), record);
  }

  // Next in reading order: descending under a downward filter. With no position yet, the
  // first record.
  bool GetNext(TRecordBase& record, bool lock) override {
    if (!m_position) return GetFirst(record, lock);
    // Unlike StartRead, this leaves the count alone, so steps keep using up the record limit.
    m_addOnUpdate = false;
    const Entries* entries = ReadEntries();
    if (!entries) return false;
    return Deliver(*entries, m_mode == KeyFilterMode::Downward ? Below(*entries) : Above(*entries),
                   record);
  }

  // The next smaller key in every mode. With no position yet, the highest record.
  bool GetPrev(TRecordBase& record, bool) override {
    m_addOnUpdate = false;
    const Entries* entries = ReadEntries();
    if (!entries) return false;
    if (!m_position) {
      StartRead();
      return Deliver(*entries, HighestInside(*entries), record);
    }
    return Deliver(*entries, Below(*entries), record);
  }

  // Clears the key filter.
  bool GetEqual(TRecordBase& record, bool, bool orGreater) override {
    // Without a filter, a later GetNext walks on past the matching records to the end of the
    // index.
    m_mode = KeyFilterMode::None;
    StartRead();
    const Entries* entries = ReadEntries();
    if (!entries) return false;
    const Bytes key = BuildKey(m_table, record, Index(), kMaxIndexFields);
    // The sought key is a prefix of the entry keys in an index with duplicates, so lower_bound
    // lands on the first of several equal records. For an exact search StartsWith then accepts it
    // despite the appended primary key; with orGreater the next higher entry will do as well.
    auto it = entries->lower_bound(key);
    if (!orGreater && it != entries->end() && !StartsWith(it->first, key)) it = entries->end();
    return Deliver(*entries, it, record);
  }

  bool Execute(TRecordBase&, std::int32_t) override { return false; }

  void SetKeyFilter(const TRecordBase& record, std::int32_t fieldCount,
                    KeyFilterMode mode) override {
    m_filter = BuildKey(m_table, record, Index(), fieldCount);
    m_mode = mode;
    // A new filter also lifts the record limit, so SetMaxRecords has to be called after
    // SetKeyFilter. The position is kept: GetFirst is what moves into the new range.
    m_limit = 0;
    m_count = 0;
  }

  void ClearKeyFilter() override { m_mode = KeyFilterMode::None; }

  void SetMaxRecords(std::uint32_t n) override {
    // Zero means no limit. The allowance starts anew from here without moving the position.
    m_limit = n;
    m_count = 0;
  }

  // Not bound by the key filter.
  bool GetLessEqual(TRecordBase& record, bool) override {
    StartRead();
    const Entries* entries = ReadEntries();
    if (!entries) return false;
    const Bytes key = BuildKey(m_table, record, Index(), kMaxIndexFields);
    // Steps over all entries equal to the key and then one back, which gives the last of several
    // duplicates. With keys 3, 5, 5, 8, both 5 and 6 find the second 5, while 2 stops at the
    // beginning and finds nothing.
    auto it = entries->lower_bound(key);
    while (it != entries->end() && StartsWith(it->first, key)) ++it;
    if (it == entries->begin()) return false;
    return Deliver(*entries, std::prev(it), record);
  }

  // On an auto-increment table the record's first key field gets the next id, unless the
  // table was opened to keep supplied ids.
  void Add(TRecordBase& record, bool) override {
    m_addOnUpdate = false;
    CFakeTransactionPeer& transaction = WriteTransaction(Messages::kNeedTransactionAdd);
    FakeTable& table = transaction.TableForWrite(m_name, m_table);
    std::uint32_t* id = nullptr;
    if (m_table.GetDescriptor().AutoIncrement)
      id = &GetFieldMember<FieldType::UInt32>(record, m_table.GetIndexes()[0].Fields[0]);
    // The sequence starts at 1 on the first Add to a table.
    std::uint32_t& nextId = m_state.nextIds.try_emplace(m_name, 1).first->second;
    const std::uint32_t suppliedId = id ? *id : 0;
    if (id && !m_keepSuppliedIds) *id = nextId;
    FakeRow row;
    try {
      row = MakeRow(m_table, record);
      table.Insert(row, &m_table);
    } catch (...) {
      if (id) *id = suppliedId;  // a failed insert leaves the record as it was
      throw;
    }
    // Moves on only after a successful insert, so a refused row uses up no id. A supplied id can
    // push the sequence forward but not back: with 4 next, a supplied 10 makes it 11 and a
    // supplied 2 leaves it at 4. The highest value is kept as it is because adding 1 would wrap to
    // 0.
    if (id) nextId = std::max(nextId, *id == UINT32_MAX ? *id : *id + 1);
    // Insert has just shown that the key was free in this transaction's view, hence false; if the
    // key was changed earlier, NoteChange keeps the first answer.
    transaction.NoteChange(m_name, row.keys[0], false, row);
    m_position = table.EntryKey(m_index, row);
  }

  // The row with the record's primary key; nothing when there is none.
  void Delete(const TRecordBase& record) override {
    m_addOnUpdate = false;
    CFakeTransactionPeer& transaction = WriteTransaction(Messages::kNeedTransactionDelete);
    FakeTable& table = transaction.TableForWrite(m_name, m_table);
    // Uses the primary key whichever index the iterator reads by. The position is left alone, so
    // GetNext continues behind the deleted row.
    const Bytes primaryKey = BuildKey(m_table, record, 0, kMaxIndexFields);
    if (!table.Find(primaryKey)) return;
    table.Erase(primaryKey);
    transaction.NoteChange(m_name, primaryKey, true, std::nullopt);
  }

  // Rewrites the row with the record's primary key and moves its entries; nothing when there
  // is none. A clash with a unique key throws EDuplicateKey and leaves the old row.
  void Update(TRecordBase& record, bool lock, bool) override {
    if (m_addOnUpdate) {
      Add(record, lock);
      return;
    }
    CFakeTransactionPeer& transaction = WriteTransaction(Messages::kNeedTransactionUpdate);
    FakeTable& table = transaction.TableForWrite(m_name, m_table);
    const FakeRow row = MakeRow(m_table, record);
    const FakeRow* current = table.Find(row.keys[0]);
    if (!current) return;
    // A copy, because Erase destroys the row that current points to, and the old row is needed if
    // the insert fails.
    const FakeRow old = *current;
    // The old row has to go first, or the new one would clash with its own primary key.
    table.Erase(old.keys[0]);
    try {
      table.Insert(row, &m_table);
    } catch (...) {
      // Cannot clash: the failed insert changed nothing, so the table is just as it was before,
      // minus this row.
      table.Insert(old, &m_table);
      throw;
    }
    transaction.NoteChange(m_name, row.keys[0], true, row);
    // If the update changed the key of the index being read, the position moves with the row, and
    // GetNext goes on from the new place.
    m_position = table.EntryKey(m_index, row);
  }

  void ClearRecord(TRecordBase& record) override { ClearRecordFields(m_table.GetFields(), record); }

 private:
  using Entries = std::map<Bytes, Bytes>;
  using Position = Entries::const_iterator;

  // Where an entry key lies relative to the key filter's range, which is contiguous in key
  // order.
  enum class Side { Below, Inside, Above };

  std::int32_t Index() const { return static_cast<std::int32_t>(m_index); }

  // The prefix test is needed beside the comparison. A longer key that starts with the filter
  // compares greater than it, yet belongs to a downward range; a key equal to the filter is not
  // greater, yet belongs to an upward one. For a prefix filter on the number 5, keys starting with
  // 4 are Below and those with 6 Above.
  Side Locate(const Bytes& key) const {
    const bool matches = StartsWith(key, m_filter);
    switch (m_mode) {
      case KeyFilterMode::None: return Side::Inside;
      case KeyFilterMode::Prefix:
        return matches ? Side::Inside : (key < m_filter ? Side::Below : Side::Above);
      case KeyFilterMode::Upward: return matches || key > m_filter ? Side::Inside : Side::Below;
      case KeyFilterMode::Downward: return matches || key < m_filter ? Side::Inside : Side::Above;
    }
    return Side::Inside;
  }

  Position LowestInside(const Entries& entries) const {
    const bool bounded = m_mode == KeyFilterMode::Prefix || m_mode == KeyFilterMode::Upward;
    Position it = bounded ? entries.lower_bound(m_filter) : entries.begin();
    // lower_bound may land behind the range when nothing matches a prefix filter; Locate turns
    // that into end(), which stands for "nothing found".
    return it != entries.end() && Locate(it->first) == Side::Inside ? it : entries.end();
  }

  // Looks for the first entry behind the range and steps one back. Without an upper bound that is
  // the end of the index; otherwise the loop first passes the entries that start with the filter,
  // since lower_bound stops at the first of them.
  Position HighestInside(const Entries& entries) const {
    Position it = entries.end();
    if (m_mode == KeyFilterMode::Prefix || m_mode == KeyFilterMode::Downward) {
      it = entries.lower_bound(m_filter);
      while (it != entries.end() && StartsWith(it->first, m_filter)) ++it;
    }
    if (it == entries.begin()) return entries.end();
    --it;
    return Locate(it->first) == Side::Inside ? it : entries.end();
  }

  // The entries after and before the position, when inside the filter's range.
  Position Above(const Entries& entries) const {
    // Searches by key, so it works even when the entry at the position has been deleted meanwhile.
    // The position must be set.
    Position it = entries.upper_bound(*m_position);
    return it != entries.end() && Locate(it->first) == Side::Inside ? it : entries.end();
  }
  Position Below(const Entries& entries) const {
    Position it = entries.lower_bound(*m_position);
    if (it == entries.begin()) return entries.end();
    --it;
    return Locate(it->first) == Side::Inside ? it : entries.end();
  }

  // A read that positions afresh: the record limit counts from here.
  void StartRead() {
    m_addOnUpdate = false;
    m_count = 0;
  }

  // Reads the row of the entry into the record, within the record limit.
  bool Deliver(const Entries& entries, Position it, TRecordBase& record) {
    if (it == entries.end()) return false;
    // With a limit of 2, GetFirst and one GetNext deliver; the next GetNext finds a count of 2 and
    // returns false.
    if (m_limit > 0 && m_count >= m_limit) return false;
    const FakeTable* table = ReadTable();
    const FakeRow* row = table ? table->Find(it->second) : nullptr;
    // An index entry without its row means that rows and entries have come apart.
    if (!row) throw ERefIntegrityError(m_name);
    // Decoding comes before the count and position change, so if it throws, the iterator stays
    // where it was.
    DecodeRecord(m_table, row->data, record);
    ++m_count;
    m_position = it->first;
    return true;
  }

  const FakeTable* ReadTable() const {
    // Looked up at each read because the transaction may finish while the iterator lives on;
    // without its peer, reads go to the committed tables.
    if (CFakeTransactionPeer* transaction = FakePeerOf(m_transaction))
      return transaction->TableForRead(m_name);
    return m_state.Find(m_name);
  }

  // Null when the table does not exist. The result must not be kept between calls: a first write
  // switches to the transaction's copy, and a commit replaces the committed table.
  const Entries* ReadEntries() const {
    const FakeTable* table = ReadTable();
    return table && m_index < table->entries.size() ? &table->entries[m_index] : nullptr;
  }

  CFakeTransactionPeer& WriteTransaction(const char* refusal) const {
    CFakeTransactionPeer* transaction = FakePeerOf(m_transaction);
    if (!transaction) throw EDatabaseError(&m_table, refusal);
    return *transaction;
  }

  State& m_state;
  const std::string m_name;
  CTable& m_table;
  const bool m_keepSuppliedIds;
  const std::size_t m_index;
  CTransaction* const m_transaction;

  // A key and not a map iterator, because the map behind it changes when a transaction makes its
  // copy or commits. No value means that nothing has been read or written yet.
  std::optional<Bytes> m_position;  // entry key of the current record
  // Has a meaning only while m_mode is not None.
  Bytes m_filter;
  KeyFilterMode m_mode = KeyFilterMode::None;
  std::uint32_t m_limit = 0;
  std::uint32_t m_count = 0;  // records delivered since the last fresh read
  bool m_addOnUpdate = false;
};

// ---- table peer ----------------------------------------------------------------------------

class CFakeTablePeer : public CStubTablePeer {
 public:
  CFakeTablePeer(State& state, CTable& table) : CStubTablePeer(table), m_state(state) {}

  bool Open(std::string_view name, CTransaction*, bool keepSuppliedIds, bool) override {
    m_name = name.empty() ? std::string(GetTable().GetDescriptor().Name) : std::string(name);
    m_keepSuppliedIds = keepSuppliedIds;
    // A missing table is created among the committed ones at once, outside the given transaction,
    // so an abort does not remove it. Opening an existing table keeps its rows.
    if (!m_state.Find(m_name)) m_state.tables.emplace(m_name, FakeTable(GetTable()));
    return true;
  }
  // Takes effect immediately and is not undone by an abort. The id sequence goes too, so a table
  // created again under this name starts at 1.
  void Drop(CTransaction*) override {
    m_state.tables.erase(m_name);
    m_state.nextIds.erase(m_name);
  }
  bool Exists(CTransaction*, std::string_view name) override {
    return m_state.Find(name.empty() ? std::string_view(m_name) : name) != nullptr;
  }

  // Null for a number outside the ordinary indexes.
  CIteratorPeer* CreateIteratorPeer(std::int32_t index, CTransaction* transaction) override {
    // The iterator takes the name and the id setting as they are now, so Open has to come first.
    if (index < 0 || index >= CountOrdinaryIndexes(GetTable().GetIndexes())) return nullptr;
    return new CFakeIteratorPeer(m_state, m_name, GetTable(), m_keepSuppliedIds, index,
                                 transaction);
  }
  std::string GetName() const override { return m_name; }
  std::string GetFieldName(std::int32_t field) const override {
    const TFieldEntry* fields = GetTable().GetFields();
    return field >= 0 && field < CountFields(fields) ? fields[field].Name : std::string();
  }

 private:
  State& m_state;
  std::string m_name;
  bool m_keepSuppliedIds = false;
};

}  // namespace

CFakeBackEnd::CFakeBackEnd() : m_state(std::make_unique<State>()) {}

// Defined here, where State is complete, because destroying the unique_ptr needs the full type.
CFakeBackEnd::~CFakeBackEnd() = default;

// The folder is ignored: each call gives a new, empty database that shares nothing with earlier
// ones.
std::unique_ptr<CDatabase> CFakeBackEnd::OpenInFolder(const std::filesystem::path&) {
  auto database = std::make_unique<CFakeBackEnd>();
  database->Open(CConnectionSettings());
  return database;
}

// Counts committed rows only. -1 tells a table that does not exist from an empty one, which gives
// 0.
std::int32_t CFakeBackEnd::CountRows(std::string_view table) const {
  const FakeTable* data = m_state->Find(table);
  return data ? static_cast<std::int32_t>(data->rows.size()) : -1;
}

bool CFakeBackEnd::HasActiveTransactions() const { return m_state->openTransactions > 0; }

bool CFakeBackEnd::Open(const CConnectionSettings&) {
  m_open = true;
  return true;
}

CTablePeer* CFakeBackEnd::CreateTablePeer(CTable& table) {
  return new CFakeTablePeer(*m_state, table);
}

CTransactionPeer* CFakeBackEnd::CreateTransactionPeer(std::uint32_t) {
  return new CFakeTransactionPeer(*m_state);
}

}  // namespace KORVAN::VDB::Test
