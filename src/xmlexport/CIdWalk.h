#pragma once
// CIdWalk: the records an export writes of one kind, either every record of the table (primary
// index order) or the records whose ids were referenced (CIdSet, ascending; ids without a
// record are passed over). Records are keyed by their ID member (field 0, primary index 0).
//
// The referenced walk resumes after the last id it returned, so ids referenced while the walk
// runs are still met when they sort after it.

#include <algorithm>
#include <cstdint>

#include "vdb/CIterator.h"
#include "xmlexport/CIdSet.h"

namespace KORVAN::VSX {

class CIdWalk {
 public:
  explicit CIdWalk(VDB::CTable* table) : m_iterator(table, 0) {}

  template <typename Record>
  bool First(bool all, CIdSet& referenced, Record& record) {
    Start(all, referenced);
    if (all) return m_iterator.GetFirst(record);
    return Next(record);
  }

  template <typename Record>
  bool Next(Record& record) {
    if (m_all) return m_iterator.GetNext(record);
    std::uint32_t id = 0;
    while (NextId(id)) {
      record.ID = id;
      if (m_iterator.GetEqual(record)) return true;
    }
    return false;
  }

  // The referenced walk by id, for callers that treat missing records themselves: Start, then
  // NextId for each id and Find for its record.
  void Start(bool all, CIdSet& referenced) {
    m_all = all;
    m_referenced = &referenced;
    m_started = false;
  }
  bool NextId(std::uint32_t& id) {
    if (m_referenced == nullptr) return false;
    const CArray<std::uint32_t>& ids = m_referenced->Sorted();
    const std::uint32_t* at =
        m_started ? std::upper_bound(ids.begin(), ids.end(), m_lastId) : ids.begin();
    if (at == ids.end()) return false;
    m_started = true;
    m_lastId = id = *at;
    return true;
  }
  template <typename Record>
  bool Find(Record& record) {
    return m_iterator.GetEqual(record);
  }

 private:
  VDB::CIterator m_iterator;
  bool m_all = false;
  CIdSet* m_referenced = nullptr;
  bool m_started = false;
  std::uint32_t m_lastId = 0;
};

}  // namespace KORVAN::VSX
