#pragma once
// IWriteAheadLog: what the allocation bitsets of the data file and the binary file ask the log
// before they go to their files. A bit that a transaction set may reach its file only once the
// record that logged the page is durable: recovery frees the pages of an unfinished transaction
// from those records, so a bit on disk without its record would keep a page allocated that
// nothing uses, for good.
//
// Marks count the records logged so far; they grow for as long as the log object lives. A
// database writes its bitset pages before it closes or replaces its log, so no mark outlives
// the log it was taken from.

#include <cstdint>

namespace KORVAN::TDB {

class IWriteAheadLog {
 public:
  virtual ~IWriteAheadLog() = default;
  // The mark of every record logged so far.
  virtual std::uint64_t GetLogMark() = 0;
  // Whether every record up to `mark` is durable, and named durable by the log's header.
  virtual bool IsDurable(std::uint64_t mark) = 0;
  // Makes every record up to `mark` durable (a log sync unless they are already).
  virtual void MakeDurable(std::uint64_t mark) = 0;
};

// Whether bitset pages changed so far may be written: every record `log` holds is durable (no
// log: nothing to wait for). With `makeDurable` they are made so; otherwise false leaves the
// pages for a later write. The caller holds the lock that keeps pages from being allocated, so
// no bit changes between the question and the write.
inline bool MayWriteBitsets(IWriteAheadLog* log, bool makeDurable) {
  if (log == nullptr) return true;
  const std::uint64_t mark = log->GetLogMark();
  if (log->IsDurable(mark)) return true;
  if (!makeDurable) return false;
  log->MakeDurable(mark);
  return true;
}

}  // namespace KORVAN::TDB
