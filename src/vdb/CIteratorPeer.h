#pragma once
// CIteratorPeer: a back end's cursor on one index of one table, behind a CIterator handle that
// owns it. It keeps its position, key filter and record limit between calls.
//
// "record" is a record of the table's record class; "lock" reads with intent to update. Reads
// answer false at the end of the index or when nothing matches; they do not throw for that.
//
// Key filters (KeyFilterMode), over the first n key fields of the iterated index taken from a
// record:
//   None      no restriction
//   Prefix    records whose first n key fields equal the filter's
//   Upward    records from the filter key upward, read in ascending key order
//   Downward  records from the filter key downward, read in descending key order (GetFirst
//             gives the greatest key at or below the filter, GetNext the next smaller one)

#include <cstdint>

namespace KORVAN::VDB {

class CTable;
class TRecordBase;

enum class KeyFilterMode : std::int32_t {
  None = 0,
  Prefix = 1,
  Upward = 2,
  Downward = 3,
};

class CIteratorPeer {
 public:
  virtual ~CIteratorPeer() = default;

  virtual CTable& GetTable() const = 0;
  // The next Update inserts its record instead (native: also clears the key filter).
  virtual void SetAddOnUpdate() = 0;
  // The first record of the index under the key filter.
  virtual bool GetFirst(TRecordBase& record, bool lock) = 0;
  virtual bool GetLast(TRecordBase& record, bool lock) = 0;
  virtual bool GetNext(TRecordBase& record, bool lock) = 0;
  virtual bool GetPrev(TRecordBase& record, bool lock) = 0;
  // The record whose index key equals that of `record`; with `orGreater` the first one at or
  // above it.
  virtual bool GetEqual(TRecordBase& record, bool lock, bool orGreater) = 0;
  // Runs a stored-procedure index and reads its first row (SQL back ends); native: false.
  virtual bool Execute(TRecordBase& record, std::int32_t parameters) = 0;
  virtual void SetKeyFilter(const TRecordBase& record, std::int32_t fieldCount,
                            KeyFilterMode mode) = 0;
  virtual void ClearKeyFilter() = 0;
  // At most n records are returned by the following reads; 0 means no limit.
  virtual void SetMaxRecords(std::uint32_t n) = 0;
  // The last record whose key is at or below that of `record`.
  virtual bool GetLessEqual(TRecordBase& record, bool lock) = 0;
  // Inserts the record and its index entries; an auto-increment table writes the new id into
  // the record's first field.
  virtual void Add(TRecordBase& record, bool lock) = 0;
  // Deletes the current record and its index entries.
  virtual void Delete(const TRecordBase& record) = 0;
  // Rewrites the current record and moves the index entries whose keys changed. `fromCache` is
  // set only by the cached back ends' write-back and forces the write.
  virtual void Update(TRecordBase& record, bool lock, bool fromCache) = 0;
  // Gives every member of the record its empty value.
  virtual void ClearRecord(TRecordBase& record) = 0;

 protected:
  CIteratorPeer() = default;
  CIteratorPeer(const CIteratorPeer&) = delete;
  CIteratorPeer& operator=(const CIteratorPeer&) = delete;
};

}  // namespace KORVAN::VDB
