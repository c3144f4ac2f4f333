/*
 * Reads and writes the records of one table through a chosen index, where tree 0 holds the packed
 * records under their primary keys and the further trees hold primary keys under index keys. A
 * read seeks in the chosen tree, tests the found key against the filter, then fetches the record
 * from tree 0 and unpacks it. A write needs an engine transaction and changes tree 0 before the
 * other trees. Both sides share the tree positions, the key buffers and m_hasCurrent: a locked
 * read saves the record's index keys, and a later Update compares against them to find the entries
 * to replace.
 */
#include "vdb_native/CIteratorPeerNative.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "tdb/CBTreeTable.h"
#include "tdb/CTablePosition.h"
#include "tdb/EDatabaseError.h"
#include "vcm/Assert.h"
#include "vcm/Endian.h"
#include "vdb/CTable.h"
#include "vdb/DatabaseExceptions.h"
#include "vdb/Messages.h"
#include "vdb/TRecordBase.h"
#include "vdb_native/NativeRecordLayout.h"

namespace KORVAN::VDB {

namespace {

using TDB::CBTreeTable;

// Bounds for the four-byte suffix that follows a key in a duplicates index. Key plus zeros sorts
// no later than the key's first entry, and key plus 0xFF bytes no earlier than its last.
constexpr std::uint8_t kZeroSuffix[4] = {0, 0, 0, 0};
constexpr std::uint8_t kHighSuffix[4] = {0xFF, 0xFF, 0xFF, 0xFF};

// The length test comes first, so memcmp never reads past a found key that is shorter than the
// prefix.
bool StartsWith(const VCM::CRecordBuffer& bytes, const VCM::CRecordBuffer& prefix) {
  return bytes.GetLength() >= prefix.GetLength() &&
         std::memcmp(bytes.GetData(), prefix.GetData(), prefix.GetLength()) == 0;
}

// Replaces the content of `to`. With n = 0 the tail is not touched, so callers pass nullptr for a
// plain copy.
void CopyWith(VCM::CRecordBuffer& to, const VCM::CRecordBuffer& from, const std::uint8_t* tail,
              std::uint32_t n) {
  to.SetData(from.GetData(), from.GetLength());
  if (n > 0) to.Append(tail, n);
}

// The first bytes of the collision form of `key`: its first bytes and the 0 byte.
void CollisionPrefix(const VCM::CRecordBuffer& key, VCM::CRecordBuffer& prefix) {
  // The cut means that different long keys can share one prefix, so an entry found by prefix must
  // still be checked by its fields or its data. A four-byte number follows the prefix in a stored
  // entry.
  prefix.SetData(key.GetData(),
                 std::min(key.GetLength(), CIteratorPeerNative::kCollisionPrefixMax));
  prefix.Append(kZeroSuffix, 1);
}

}  // namespace

CIteratorPeerNative::CIteratorPeerNative(CTablePeerNative& table, std::int32_t index,
                                         CTransaction* transaction)
    : m_table(&table), m_transaction(transaction), m_index(index) {
  // The bound is the number of index entries, not of B-trees: an index without a tree is accepted
  // here, and its reads return false through HasBTree.
  VCM_ASSERT(index >= 0 && index < CountIndexEntries(table.GetIndexes()));
  m_data.SetAttachMode(true);
}

CIteratorPeerNative::~CIteratorPeerNative() = default;

// Tells whether two different sets of key fields may give the same key bytes. If so, a byte match
// is just a candidate and the fields must be compared as well.
bool CIteratorPeerNative::KeyMayCollide(const TFieldEntry* fields, const TIndexEntry& index,
                                        const VCM::CRecordBuffer& key) {
  if (key.GetLength() >= kMaxKeyLength) return true;
  // The last field is left out because nothing follows it that its text could run into. With three
  // fields, fields 0 and 1 are tested; with one field the loop does not run.
  for (std::int32_t i = 0; i + 1 < index.FieldCount; ++i) {
    if (IsTextType(fields[index.Fields[i]].Type)) return true;
  }
  return false;
}

CTablePeerNative& CIteratorPeerNative::Table() const {
  if (m_table == nullptr) throw EIteratorError();
  return *m_table;
}

// Null when there is no engine transaction: reads then drop their lock request, and writes are
// refused by RequireTransaction.
TDB::CTransaction* CIteratorPeerNative::EngineTransaction() const {
  return CTablePeerNative::EngineTransaction(m_transaction);
}

const TIndexEntry& CIteratorPeerNative::IndexEntry(std::int32_t index) const {
  return Table().GetIndexes()[index];
}

bool CIteratorPeerNative::IsDuplicatesIndex(std::int32_t index) const {
  return IndexEntry(index).Duplicates != 0;
}

// A position is made at the first use of its tree and then kept, which is what lets a later seek
// for the next or previous entry go on from the last one. Each tree has its own, so work in one
// index does not move another.
TDB::CTablePosition& CIteratorPeerNative::Position(std::int32_t index) {
  auto& position = m_positions[static_cast<std::size_t>(index)];
  if (!position) {
    position =
        std::make_unique<TDB::CTablePosition>(Table().GetBTree(index), EngineTransaction());
  }
  return *position;
}

bool CIteratorPeerNative::HasBTree() const { return m_index < Table().GetBTreeCount(); }

// Looks at the slot directly, since Position would create the missing object. A position whose
// page is empty counts as none.
bool CIteratorPeerNative::HasPosition() const {
  const auto& position = m_positions[static_cast<std::size_t>(m_index)];
  return position && !position->page.IsEmpty();
}

// The buffer works both ways: callers put the search key in it before a seek by key, and the seek
// leaves the found key there. For an index above 0 it is also that index's stored-key slot.
VCM::CRecordBuffer& CIteratorPeerNative::KeyOf(std::int32_t index) {
  return index == 0 ? m_primaryKey : m_storedKeys[static_cast<std::size_t>(index)];
}

// The data of an entry in tree 0 is the record itself; in the other trees it is the primary key.
// Sending the latter to m_primaryKey prepares the second lookup that ReadCurrent makes.
bool CIteratorPeerNative::Seek(std::int32_t mode, bool lock) {
  TDB::CTablePosition& position = Position(m_index);
  return Table().GetBTree(m_index).Find(mode, &position, position.page, KeyOf(m_index),
                                        m_index == 0 ? m_data : m_primaryKey, lock);
}

int CIteratorPeerNative::ForwardStep() const {
  return m_filterMode == KeyFilterMode::Downward ? CBTreeTable::kSeekPrevious
                                                 : CBTreeTable::kSeekNext;
}

CTable& CIteratorPeerNative::GetTable() const { return Table().GetTable(); }

void CIteratorPeerNative::ThrowTimeout(const TDB::ELockTimeout& error) const {
  // Callers retry on the database layer's time-out, whatever the back end.
  throw ETimoutError(m_table ? &m_table->GetTable() : nullptr, error.GetMessageText());
}

// --- reading ------------------------------------------------------------------------------

void CIteratorPeerNative::ReadCurrent(TRecordBase& record, bool lock) {
  // An index entry leads to a primary key, so the record takes a second lookup in tree 0. This
  // also puts the tree 0 position on the record, where Update and Delete write. An entry without a
  // record means the index and the table disagree.
  if (m_index > 0) {
    TDB::CTablePosition& primary = Position(0);
    if (!Table().GetBTree(0).Find(CBTreeTable::kSeekEqual, &primary, primary.page, m_primaryKey,
                                  m_data, lock)) {
      throw ERefIntegrityError(Table().GetName());
    }
  }
  UnpackRecord(Table().GetFields(), m_data, record);
  // The index keys are saved while the record still has its stored values; once the caller has
  // changed it, the old entries could no longer be derived from it.
  if (lock) RebuildStoredKeys(record);
}

void CIteratorPeerNative::RebuildStoredKeys(const TRecordBase& record) {
  for (std::int32_t i = 1; i < Table().GetBTreeCount(); ++i) {
    VCM::CRecordBuffer& stored = m_storedKeys[static_cast<std::size_t>(i)];
    // A record without an entry in the index keeps an empty stored key.
    if (!BuildKey(Table().GetFields(), IndexEntry(i), false, record, kAllKeyFields, stored)) {
      stored.Allocate(0);
    }
  }
}

bool CIteratorPeerNative::PassesFilter() {
  // A limit of 0 means no limit. With a limit of 2, the calls that see counts 0 and 1 go on and
  // the one that sees 2 stops the walk.
  if (m_limit > 0 && m_count++ >= m_limit) return false;
  if (m_filterMode == KeyFilterMode::None) return true;
  const VCM::CRecordBuffer& found = KeyOf(m_index);
  const std::uint32_t shorter = std::min(m_filterKey.GetLength(), found.GetLength());
  // The sign is that of filter key against found key: negative when the filter key sorts first, so
  // an upward filter accepts order <= 0 and a downward one order >= 0.
  int order = std::memcmp(m_filterKey.GetData(), found.GetData(), shorter);
  // A found key that goes on past the whole filter key (further key fields, a duplicates
  // suffix) holds the filter's fields: it belongs to a downward filter as to the others.
  if (order == 0 && m_filterMode == KeyFilterMode::Downward &&
      m_filterKey.GetLength() <= found.GetLength()) {
    return true;
  }
  // When the shared bytes are equal, the shorter key sorts first. Filter "abc" against found "ab"
  // gives 1: outside an upward filter, inside a downward one. Prefix mode skips this, and Deliver
  // compares the key fields instead.
  if (order == 0 && m_filterMode != KeyFilterMode::Prefix) {
    order = m_filterKey.GetLength() < found.GetLength()   ? -1
            : m_filterKey.GetLength() > found.GetLength() ? 1
                                                          : 0;
  }
  switch (m_filterMode) {
    case KeyFilterMode::Prefix: return order == 0;
    case KeyFilterMode::Upward: return order <= 0;
    case KeyFilterMode::Downward: return order >= 0;
    case KeyFilterMode::None: break;
  }
  return true;
}

// Turns the result of a first seek into a delivered record. `lock` applies to reading the record,
// `indexLock` to further seeks in the index; `step` must keep the direction of the first seek.
// With `check` false, neither the filter nor the limit applies.
bool CIteratorPeerNative::Deliver(bool found, TRecordBase& record, bool lock, bool indexLock,
                                  int step, bool check) {
  // Cleared first, so a read that fails or throws leaves no record current for Update or Delete to
  // act on.
  m_hasCurrent = false;
  for (;;) {
    if (!found) return false;
    // Tested before the record is read, because it needs the key the seek found: a locked read
    // rebuilds the stored keys and so overwrites that buffer for an index above 0.
    if (check && !PassesFilter()) return false;
    ReadCurrent(record, lock);
    if (!check || m_filterMode != KeyFilterMode::Prefix ||
        KeyFieldsMatch(Table().GetFields(), IndexEntry(m_index), record, *m_filterRecord,
                       m_filterFields)) {
      m_hasCurrent = true;
      return true;
    }
    // Same bytes, other key fields: not a record of the filter, and not counted.
    if (m_limit > 0) --m_count;
    found = Seek(step, indexLock);
  }
}

// An upward filter has no upper end, so its highest record is the last of the index. For filter
// key "ab", the seek at or below "ab" plus four 0xFF bytes lands on "abz" rather than "ac". It may
// also land below the filter, which PassesFilter then rejects.
bool CIteratorPeerNative::SeekHighestInside(bool indexLock) {
  switch (m_filterMode) {
    case KeyFilterMode::None:
    case KeyFilterMode::Upward: return Seek(CBTreeTable::kSeekLast, indexLock);
    case KeyFilterMode::Prefix:
    case KeyFilterMode::Downward:
      // Past every key that goes on from the filter key (UTF-8 text never holds 0xFF).
      CopyWith(KeyOf(m_index), m_filterKey, kHighSuffix, sizeof kHighSuffix);
      return Seek(CBTreeTable::kSeekLessEqual, indexLock);
  }
  return false;
}

void CIteratorPeerNative::CheckInvariants() const {
  VCM_DEBUG_ASSERT(m_filterMode == KeyFilterMode::None || m_filterRecord != nullptr);  // 1
  // A current record needs a held page in tree 0, because Update and Delete write through that
  // position without seeking again.
  VCM_DEBUG_ASSERT(!m_hasCurrent || (m_positions[0] && !m_positions[0]->page.IsEmpty()));  // 2
  VCM_DEBUG_ASSERT(m_limit > 0 || m_count == 0);  // 3
}

// Common start of the reads. It withdraws a pending add-on-update and may turn the caller's `lock`
// off, since without an engine transaction no lock is requested; callers must therefore derive
// indexLock after this call. False means the index has no tree to read.
bool CIteratorPeerNative::StartRead(bool& lock) {
  CheckInvariants();
  m_addOnUpdate = false;
  m_hasCurrent = false;
  lock = lock && EngineTransaction() != nullptr;
  return HasBTree();
}

bool CIteratorPeerNative::GetFirst(TRecordBase& record, bool lock) try {
  if (!StartRead(lock)) return false;
  bool found = false;
  switch (m_filterMode) {
    case KeyFilterMode::None:
      // The first record of the whole index is not counted against the limit.
      return Deliver(Seek(CBTreeTable::kSeekFirst, lock), record, lock, lock,
                     CBTreeTable::kSeekNext, false);
    // A downward walk begins at its upper end. The high suffix takes in keys that go on from the
    // filter key, which count as inside the filter.
    case KeyFilterMode::Downward:
      CopyWith(KeyOf(m_index), m_filterKey, kHighSuffix, sizeof kHighSuffix);
      found = Seek(CBTreeTable::kSeekLessEqual, lock);
      break;
    // A plain copy is enough here: the filter key sorts before each longer key that begins with
    // it, so the seek finds the lowest match.
    case KeyFilterMode::Prefix:
    case KeyFilterMode::Upward:
      CopyWith(KeyOf(m_index), m_filterKey, nullptr, 0);
      found = Seek(CBTreeTable::kSeekGreaterEqual, lock);
      break;
  }
  return Deliver(found, record, lock, lock, ForwardStep(), true);
} catch (const TDB::ELockTimeout& error) {
  ThrowTimeout(error);
}

bool CIteratorPeerNative::GetLast(TRecordBase& record, bool lock) try {
  if (!StartRead(lock)) return false;
  // Filters that are open at one end have no last record here; the walk to their far end goes
  // through GetNext.
  if (m_filterMode == KeyFilterMode::Upward || m_filterMode == KeyFilterMode::Downward) {
    return false;
  }
  return Deliver(SeekHighestInside(lock), record, lock, lock, CBTreeTable::kSeekPrevious,
                 m_filterMode != KeyFilterMode::None);
} catch (const TDB::ELockTimeout& error) {
  ThrowTimeout(error);
}

bool CIteratorPeerNative::GetNext(TRecordBase& record, bool lock) try {
  // The first call on a fresh iterator acts as GetFirst. HasBTree is asked first so that an index
  // without a tree falls through to StartRead and returns false.
  if (HasBTree() && !HasPosition()) return GetFirst(record, lock);
  if (!StartRead(lock)) return false;
  // When stepping through an index above 0, the lock is asked for the record in tree 0 and not for
  // the index entry; in tree 0 the two are the same.
  const bool indexLock = m_index == 0 && lock;
  const int step = ForwardStep();
  return Deliver(Seek(step, indexLock), record, lock, indexLock, step, true);
} catch (const TDB::ELockTimeout& error) {
  ThrowTimeout(error);
}

bool CIteratorPeerNative::GetPrev(TRecordBase& record, bool lock) try {
  if (!StartRead(lock)) return false;
  const bool indexLock = m_index == 0 && lock;
  // Without a position yet, the walk backwards starts at the filter's highest record.
  const bool found =
      HasPosition() ? Seek(CBTreeTable::kSeekPrevious, indexLock) : SeekHighestInside(indexLock);
  return Deliver(found, record, lock, indexLock, CBTreeTable::kSeekPrevious, true);
} catch (const TDB::ELockTimeout& error) {
  ThrowTimeout(error);
}

bool CIteratorPeerNative::GetEqual(TRecordBase& record, bool lock, bool orGreater) try {
  // The filter is dropped, not suspended: a GetNext after this lookup walks on through the whole
  // index.
  m_filterMode = KeyFilterMode::None;
  if (!StartRead(lock)) return false;
  const bool indexLock = m_index == 0 && lock;
  const TFieldEntry* fields = Table().GetFields();
  const TIndexEntry& index = IndexEntry(m_index);
  if (!BuildKey(fields, index, m_index == 0, record, kAllKeyFields, m_lookupKey)) return false;
  // In a duplicates index the zero suffix starts the seek at the first entry of the key, so the
  // record found is the lowest of its duplicates.
  if (orGreater) {
    CopyWith(KeyOf(m_index), m_lookupKey, kZeroSuffix,
             IsDuplicatesIndex(m_index) ? sizeof kZeroSuffix : 0);
    return Deliver(Seek(CBTreeTable::kSeekGreaterEqual, indexLock), record, lock, indexLock,
                   CBTreeTable::kSeekNext, false);
  }
  VCM::CRecordBuffer& foundKey = KeyOf(m_index);
  VCM::CRecordBuffer& foundData = m_index == 0 ? m_data : m_primaryKey;
  bool found = false;
  if (!KeyMayCollide(fields, index, m_lookupKey)) {
    // Equal bytes of such a key mean equal key fields: the candidates are the record's.
    found = WalkCandidates(m_index, m_lookupKey, foundKey, foundData, indexLock, [&] {
      ReadCurrent(record, lock);
      return true;
    });
  } else {
    // The requested key fields, kept while candidates are read into `record`.
    const std::unique_ptr<TRecordBase> requested = CloneRecordComplete(fields, record);
    found = WalkCandidates(m_index, m_lookupKey, foundKey, foundData, indexLock, [&] {
      ReadCurrent(record, lock);
      return KeyFieldsMatch(fields, index, record, *requested, kAllKeyFields);
    });
    if (!found) CopyRecordFields(fields, *requested, record);
  }
  m_hasCurrent = found;
  return found;
} catch (const TDB::ELockTimeout& error) {
  ThrowTimeout(error);
}

bool CIteratorPeerNative::GetLessEqual(TRecordBase& record, bool lock) try {
  if (!StartRead(lock)) return false;
  const bool indexLock = m_index == 0 && lock;
  if (!BuildKey(Table().GetFields(), IndexEntry(m_index), m_index == 0, record, kAllKeyFields,
                m_lookupKey)) {
    return false;
  }
  // In a duplicates index the high suffix leads to the last entry of the key. A filter that is set
  // stays set but is not applied to this read.
  CopyWith(KeyOf(m_index), m_lookupKey, kHighSuffix,
           IsDuplicatesIndex(m_index) ? sizeof kHighSuffix : 0);
  return Deliver(Seek(CBTreeTable::kSeekLessEqual, indexLock), record, lock, indexLock,
                 CBTreeTable::kSeekPrevious, false);
} catch (const TDB::ELockTimeout& error) {
  ThrowTimeout(error);
}

// An ordinary index runs no procedure. The table peer gives a stored-procedure index a
// CStoredQueryPeer instead, whose Execute runs the index's C++ form.
bool CIteratorPeerNative::Execute(TRecordBase& /*record*/, std::int32_t /*parameters*/) {
  return false;
}

// The filter takes effect at the next read and leaves the tree positions alone, so GetFirst starts
// at the filter while GetNext goes on from where the iterator stands.
void CIteratorPeerNative::SetKeyFilter(const TRecordBase& record, std::int32_t fieldCount,
                                       KeyFilterMode mode) {
  const TFieldEntry* fields = Table().GetFields();
  const TIndexEntry& index = IndexEntry(m_index);
  // Asking for 3 fields of a two-field index gives 2; if the second field cannot be built, the
  // filter shrinks to the first.
  std::int32_t built = std::min<std::int32_t>(fieldCount, index.FieldCount);
  // A field that cannot be built ends the filter key before it.
  while (built > 0 && !BuildKey(fields, index, m_index == 0, record, built, m_filterKey)) {
    --built;
  }
  if (built == 0) BuildKey(fields, index, m_index == 0, record, 0, m_filterKey);
  m_filterFields = built;
  // A copy, so the caller may reuse its record, even as the target of the filtered reads.
  m_filterRecord = CloneRecordComplete(fields, record);
  m_filterMode = mode;
  // Setting a filter removes the limit, so SetMaxRecords has to come after SetKeyFilter.
  m_limit = 0;
  m_count = 0;
}

void CIteratorPeerNative::ClearKeyFilter() { m_filterMode = KeyFilterMode::None; }

void CIteratorPeerNative::SetMaxRecords(std::uint32_t n) {
  m_limit = n;
  m_count = 0;
}

// Makes the next Update an Add. A read started in between cancels this through StartRead.
void CIteratorPeerNative::SetAddOnUpdate() {
  m_addOnUpdate = true;
  m_filterMode = KeyFilterMode::None;
}

void CIteratorPeerNative::ClearRecord(TRecordBase& record) {
  ClearRecordFields(Table().GetFields(), record);
}

// --- entries of one key -------------------------------------------------------------------

bool CIteratorPeerNative::WalkCandidates(std::int32_t index, const VCM::CRecordBuffer& key,
                                         VCM::CRecordBuffer& found, VCM::CRecordBuffer& data,
                                         bool lock, const std::function<bool()>& accept) {
  // `found` is overwritten by each seek while `key` is still being compared, so they must be
  // different buffers. When accept returns true, the position stays on that entry and the caller
  // can delete it there.
  VCM_ASSERT(&found != &key);
  TDB::CTablePosition& position = Position(index);
  CBTreeTable& btree = Table().GetBTree(index);
  const auto seek = [&](int mode) {
    return btree.Find(mode, &position, position.page, found, data, lock);
  };
  const bool mayCollide = KeyMayCollide(Table().GetFields(), IndexEntry(index), key);
  if (IsDuplicatesIndex(index)) {
    // Every entry of the key is the key and the engine's suffix; a key that cannot collide
    // also passes over longer keys that merely begin with it.
    CopyWith(found, key, kZeroSuffix, sizeof kZeroSuffix);
    for (bool hit = seek(CBTreeTable::kSeekGreaterEqual); hit && StartsWith(found, key);
         hit = seek(CBTreeTable::kSeekNext)) {
      // For a key of 5 bytes that cannot collide, entries of 9 bytes are its own; a longer entry
      // belongs to another key that begins with the same bytes.
      if (!mayCollide && found.GetLength() != key.GetLength() + sizeof kZeroSuffix) continue;
      if (accept()) return true;
    }
    return false;
  }
  CopyWith(found, key, nullptr, 0);
  // A unique index holds a key under its plain bytes, or under a collision form when other fields
  // had taken those bytes. The plain form is tried first, and the prefix walk is needed just for
  // keys that can collide.
  if (seek(CBTreeTable::kSeekEqual) && accept()) return true;
  if (!mayCollide) return false;
  CollisionPrefix(key, m_collisionPrefix);
  CopyWith(found, m_collisionPrefix, nullptr, 0);
  for (bool hit = seek(CBTreeTable::kSeekGreaterEqual); hit && StartsWith(found, m_collisionPrefix);
       hit = seek(CBTreeTable::kSeekNext)) {
    if (found.GetLength() == m_collisionPrefix.GetLength() + 4 && accept()) return true;
  }
  return false;
}

// Entries with equal key bytes may belong to different records, so the entry is recognised by its
// data, the primary key in m_primaryKey. That buffer must be right before the call. The entry is
// locked because the callers delete it.
bool CIteratorPeerNative::FindOwnEntry(std::int32_t index, const VCM::CRecordBuffer& key) {
  return WalkCandidates(index, key, m_searchKey, m_entryData, true,
                        [&] { return m_entryData.Matches(m_primaryKey); });
}

bool CIteratorPeerNative::HasExactEntry(std::int32_t index, const VCM::CRecordBuffer& key) {
  TDB::CTablePosition& position = Position(index);
  CopyWith(m_searchKey, key, nullptr, 0);
  return Table().GetBTree(index).Find(CBTreeTable::kSeekEqual, &position, position.page,
                                      m_searchKey, m_entryData, false);
}

// There are three results. False: insert under the plain key, leaving a duplicate to be caught by
// AddRecord. An exception: a record with the same key fields exists. True: the plain bytes belong
// to other key fields, so the new entry needs the collision form.
bool CIteratorPeerNative::CheckUniqueKey(std::int32_t index, const VCM::CRecordBuffer& key,
                                         const TRecordBase& record) {
  if (!KeyMayCollide(Table().GetFields(), IndexEntry(index), key)) return false;
  // A probe of its own, so this peer's positions stay where the write left them.
  CIteratorPeerNative probe(Table(), index, m_transaction);
  // GetEqual writes candidates into the record it is given, so the probe works on a copy.
  const std::unique_ptr<TRecordBase> copy = CloneRecordComplete(Table().GetFields(), record);
  if (probe.GetEqual(*copy, false, false)) throw EDuplicateKey(&GetTable());
  return probe.HasExactEntry(index, key);
}

// `key` is changed to the form actually stored. Add relies on this for tree 0, as the other
// indexes must refer to the record by that final primary key.
void CIteratorPeerNative::InsertEntry(std::int32_t index, VCM::CRecordBuffer& key,
                                      const VCM::CRecordBuffer& data, bool lock,
                                      bool collisionForm) {
  TDB::CTablePosition& position = Position(index);
  CBTreeTable& btree = Table().GetBTree(index);
  if (collisionForm) {
    CollisionPrefix(key, m_collisionPrefix);
    std::uint8_t number[4];
    // Big-endian storage makes byte order follow number order. A short key "abc" with number 7
    // becomes "abc", 00, 00 00 00 07.
    VCM::Store32BE(number, btree.NextSequence(&position));
    CopyWith(key, m_collisionPrefix, number, sizeof number);
  }
  try {
    btree.AddRecord(&position, position.page, key, data, lock);
  } catch (const TDB::EDuplicateKey&) {
    // Reported as every back end reports a unique key taken twice.
    throw EDuplicateKey(&GetTable());
  }
}

void CIteratorPeerNative::RequireTransaction(const char* message) const {
  if (EngineTransaction() == nullptr) throw EDatabaseError(&GetTable(), message);
}

// --- writing ------------------------------------------------------------------------------

void CIteratorPeerNative::Add(TRecordBase& record, bool lock) try {
  RequireTransaction(Messages::kNeedTransactionAdd);
  m_addOnUpdate = false;
  m_filterMode = KeyFilterMode::None;
  const TFieldEntry* fields = Table().GetFields();
  CBTreeTable& primary = Table().GetBTree(0);
  // In this case the tree supplies the primary key, so there is no caller's key to check for
  // uniqueness.
  const bool numbered = (primary.GetOptions() & CBTreeTable::kAutoNumber) != 0 &&
                        (primary.GetOptions() & CBTreeTable::kCallerKey) == 0;
  BuildKey(fields, IndexEntry(0), true, record, kAllKeyFields, m_primaryKey);
  PackRecord(fields, record, m_data);
  const bool primaryCollides = !numbered && CheckUniqueKey(0, m_primaryKey, record);
  InsertEntry(0, m_primaryKey, m_data, lock, primaryCollides);
  // The assigned number goes back into the record before the other index keys are built, since
  // they may include that field.
  if (numbered) {
    GetFieldMember<FieldType::UInt32>(record, IndexEntry(0).Fields[0]) =
        VCM::Load32BE(m_primaryKey.GetData());
  }
  for (std::int32_t i = 1; i < Table().GetBTreeCount(); ++i) {
    // A record whose key cannot be built for an index gets no entry there.
    if (!BuildKey(fields, IndexEntry(i), false, record, kAllKeyFields, m_insertKey)) continue;
    const bool collides = !IsDuplicatesIndex(i) && CheckUniqueKey(i, m_insertKey, record);
    InsertEntry(i, m_insertKey, m_primaryKey, lock, collides);
  }
  if (lock) RebuildStoredKeys(record);
  m_hasCurrent = true;
  CheckInvariants();
} catch (const TDB::ELockTimeout& error) {
  ThrowTimeout(error);
}

bool CIteratorPeerNative::LocateCurrent(const TRecordBase& record) {
  if (m_hasCurrent) return true;
  // No record is current: look it up by its primary key with a write lock, and take the stored
  // keys from the stored record, as a read with the lock flag would have.
  const TFieldEntry* fields = Table().GetFields();
  BuildKey(fields, IndexEntry(0), true, record, kAllKeyFields, m_lookupKey);
  // The stored record is unpacked into a copy, because `record` may hold new values that Update
  // has yet to write.
  const std::unique_ptr<TRecordBase> stored = CloneRecordComplete(fields, record);
  TDB::CTablePosition& position = Position(0);
  const bool found = WalkCandidates(0, m_lookupKey, m_primaryKey, m_data, true, [&] {
    UnpackRecord(fields, m_data, *stored);
    return KeyFieldsMatch(fields, IndexEntry(0), *stored, record, kAllKeyFields);
  });
  if (!found) {
    // Gives up the page reached by the failed search, so the position does not count as standing
    // on a record.
    position.page.Release();
    return false;
  }
  RebuildStoredKeys(*stored);
  m_hasCurrent = true;
  return true;
}

void CIteratorPeerNative::Delete(const TRecordBase& record) try {
  RequireTransaction(Messages::kNeedTransactionDelete);
  m_addOnUpdate = false;
  // A record looked up here has its entries' keys taken from the stored record.
  const bool looked = !m_hasCurrent;
  // `looked` has to be read before this call, which sets m_hasCurrent when it finds the record.
  if (!LocateCurrent(record)) return;
  m_hasCurrent = false;
  TDB::CTablePosition& primary = Position(0);
  Table().GetBTree(0).DeleteRecord(&primary, primary.page, true);
  for (std::int32_t i = 1; i < Table().GetBTreeCount(); ++i) {
    // For a record that was already current, the keys are built from the caller's record, so its
    // indexed fields must still hold the stored values. Otherwise an entry is not found and the
    // deletion ends in ERefIntegrityError.
    if (looked) {
      CopyWith(m_newKey, m_storedKeys[static_cast<std::size_t>(i)], nullptr, 0);
      if (m_newKey.GetLength() == 0) continue;
    } else if (!BuildKey(Table().GetFields(), IndexEntry(i), false, record, kAllKeyFields,
                         m_newKey)) {
      continue;
    }
    if (!FindOwnEntry(i, m_newKey)) throw ERefIntegrityError(Table().GetName());
    TDB::CTablePosition& position = Position(i);
    Table().GetBTree(i).DeleteRecord(&position, position.page, true);
  }
} catch (const TDB::ELockTimeout& error) {
  ThrowTimeout(error);
}

void CIteratorPeerNative::Update(TRecordBase& record, bool lock, bool /*fromCache*/) try {
  if (m_addOnUpdate) {
    m_addOnUpdate = false;
    Add(record, lock);
    return;
  }
  RequireTransaction(Messages::kNeedTransactionUpdate);
  if (!LocateCurrent(record)) return;
  const TFieldEntry* fields = Table().GetFields();
  PackRecord(fields, record, m_data);
  TDB::CTablePosition& primary = Position(0);
  // The record is rewritten in place at the current position; its primary key is not rebuilt.
  Table().GetBTree(0).UpdateRecord(&primary, primary.page, m_data, lock);
  for (std::int32_t i = 1; i < Table().GetBTreeCount(); ++i) {
    VCM::CRecordBuffer& stored = m_storedKeys[static_cast<std::size_t>(i)];
    const bool built = BuildKey(fields, IndexEntry(i), false, record, kAllKeyFields, m_newKey);
    // An empty key stands for no entry, as in the stored keys. Two empty keys compare equal and
    // nothing is done.
    if (!built) m_newKey.Allocate(0);
    if (m_newKey.Differs(stored)) {
      // A missing old entry is not an error here.
      if (stored.GetLength() > 0 && FindOwnEntry(i, stored)) {
        TDB::CTablePosition& position = Position(i);
        Table().GetBTree(i).DeleteRecord(&position, position.page, true);
      }
      if (built) {
        const bool collides = !IsDuplicatesIndex(i) && CheckUniqueKey(i, m_newKey, record);
        // InsertEntry may turn its key into the collision form. The copy keeps m_newKey as built,
        // which is the form the stored key must have for a later comparison or search.
        CopyWith(m_insertKey, m_newKey, nullptr, 0);
        InsertEntry(i, m_insertKey, m_primaryKey, lock, collides);
      }
      // Keeps the stored key in step with the index, so a second Update without a new read finds
      // the entry just written.
      CopyWith(stored, m_newKey, nullptr, 0);
    } else if (!lock) {
      // An unchanged key causes no write that would apply the caller's choice of no lock, so a
      // page still held in write mode is relocked here. The slot is read directly to avoid
      // creating a position for an index that was not used.
      auto& position = m_positions[static_cast<std::size_t>(i)];
      if (position && !position->page.IsEmpty() && position->page.IsWriteMode()) {
        Table().GetBTree(i).Relock(position->page, position.get(), false);
      }
    }
  }
} catch (const TDB::ELockTimeout& error) {
  ThrowTimeout(error);
}

}  // namespace KORVAN::VDB
