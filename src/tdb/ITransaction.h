#pragma once
// What the page cache and page allocation use of a native transaction and of a table position
// (the requester of a page). The native transaction and table position implement these; tests
// use small fakes.

#include <cstdint>
#include <string>

namespace KORVAN::TDB {

class ITransaction {
 public:
  // States the cache looks at; a holder in one of 1-4 keeps its page locks to the end.
  enum State : int {
    kActive = 0,
    kPreCommitting = 1,
    kPreCommitted = 2,
    kCommitting = 3,
    kAborting = 4,
  };

  virtual ~ITransaction() = default;
  // The transaction whose page lock this one waits for, or null.
  virtual ITransaction* GetWaitingFor() const = 0;
  virtual void SetWaitingFor(ITransaction* holder) = 0;
  virtual int GetState() const = 0;
  // Records a page write-locked for this transaction; when the page is new in its list, the
  // transaction adds its own hold (CDatabase::AddPageReference with a hold).
  virtual void AddPageLock(std::uint32_t page) = 0;
  // Ends the transaction's hold of a page early (it leaves the list; the cache discards the
  // page's write version).
  virtual void ReleasePageLock(std::uint32_t page) = 0;
  // Logs a data-file page allocation (log record kind 6).
  virtual void LogPageAllocation(std::uint32_t page) = 0;
  // Logs a binary-file page allocation (log record kind 8).
  virtual void LogBinaryPageAllocation(std::uint64_t page) = 0;
  // Logs the 512 bytes written to a binary-file page the transaction allocated (kind 26);
  // false when the transaction has no log to hold them.
  virtual bool LogBinaryPageWrite(std::uint64_t page, const std::uint8_t* bytes) = 0;
};

// A table position asking for pages: its transaction owns the locks, its table names the
// context of lock errors.
class IPageRequester {
 public:
  virtual ~IPageRequester() = default;
  virtual ITransaction* GetTransaction() const = 0;
  virtual const std::string& GetTableName() const = 0;
};

}  // namespace KORVAN::TDB
