#pragma once
// What the integrity checker's files share: the change item types they test, the int form its
// report lines print ids in, the read of a file revision by its key, and the guard of repairs
// that write more than once.

#include <cstdint>
#include <exception>

#include "vdb/CIterator.h"
#include "vdb/tables/FileTables.h"

namespace KORVAN::VDB::Integ {

// Change item types.
inline constexpr std::uint16_t kItemFileAdd = 0;
inline constexpr std::uint16_t kItemFileEdit = 1;
inline constexpr std::uint16_t kItemFolderAdd = 2;
inline constexpr std::uint16_t kItemFileDelete = 3;
inline constexpr std::uint16_t kItemFolderDelete = 4;  // the highest valid type

// Ids are printed with %d, as the report has always shown them.
inline int AsInt(std::uint32_t value) { return static_cast<int>(value); }

// Reads the file revision {file, stream, revision} through the iterator into a cleared record;
// `lock` for an update.
inline bool ReadRevisionKey(CIterator& revisions, TFileRevRecord& record, std::uint32_t file,
                            std::uint32_t stream, std::uint32_t revision, bool lock) {
  record = TFileRevRecord();
  record.ID = file;
  record.StreamID = stream;
  record.Revision = revision;
  return revisions.GetEqual(record, lock);
}

// Marks the run's repairs for rollback when an exception leaves the scope: what the scope
// writes may then be half done, and CloseTables discards the repair transaction instead of
// committing it.
class CRewriteScope {
 public:
  explicit CRewriteScope(bool& failed)
      : m_failed(failed), m_exceptions(std::uncaught_exceptions()) {}
  ~CRewriteScope() {
    if (std::uncaught_exceptions() > m_exceptions) m_failed = true;
  }
  CRewriteScope(const CRewriteScope&) = delete;
  CRewriteScope& operator=(const CRewriteScope&) = delete;

 private:
  bool& m_failed;
  int m_exceptions;
};

}  // namespace KORVAN::VDB::Integ
