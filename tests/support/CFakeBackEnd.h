#pragma once
// CFakeBackEnd: a small in-memory database back end, the reference the real back ends (native,
// SQLite, ODBC) are checked against by the back-end contract suite (BackEndContract.h).
//
// Storage, per table:
//   rows     primary key bytes -> the row: the record encoded field by field with
//            VCM::CRecordBuffer, and its key bytes in every ordinary index
//   entries  one ordered map per ordinary index: entry key -> primary key. The entry key is
//            the index key, followed by the primary key when the index allows duplicates (so
//            equal keys are kept apart and ordered by primary key). Maps order their keys as
//            unsigned bytes.
// Key bytes, field by field in key order:
//   types 0, 1       1 byte              type 8          4-byte length, then the bytes
//   type 2           2 bytes big-endian  types 9, 14     the 20 bytes
//   type 3           4 bytes big-endian  type 11         8 bytes big-endian of the milliseconds
//   types 4, 5, 6    the UTF-8 bytes up                  with the sign bit flipped, so the
//                    to the first zero,                  unset date sorts first
//                    then one zero byte  other types     no bytes
// Each field's bytes are prefix-free, so "the first n key fields equal" is "the entry key
// starts with the filter key".
//
// Transactions: a transaction reads and writes its own copy of each table it writes (made at
// its first write) and notes, per primary key it changed, whether the key had a row then and
// the row it ends with. PreCommit applies those changes to copies of the committed tables (a
// key that clashes there with rows committed meanwhile throws EDuplicateKey); CommitPhase2
// installs the copies and then runs the commit functor once. Abort, or deleting an uncommitted
// transaction, discards everything. Reads without a transaction see committed rows only.
// Writes need a transaction. Add, Update and Delete find the row by the record's primary key.
//
// Auto-increment ids come from a per-table sequence outside the transactions (an abort leaves a
// gap); a table opened to keep supplied ids moves the sequence past every id it stores.
//
// The fake has no revision data, no stored procedures (Execute answers false), no dump export
// or import, and ignores lock flags.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "support/CStubDatabase.h"

namespace KORVAN::VDB::Test {

class CFakeBackEnd : public CStubDatabase {
 public:
  CFakeBackEnd();
  ~CFakeBackEnd() override;

  // A new open fake; the folder is not used. Fits the contract suite's factory signature.
  static std::unique_ptr<CDatabase> OpenInFolder(const std::filesystem::path& folder);

  // Committed rows of a table; -1 when it does not exist.
  std::int32_t CountRows(std::string_view table) const;

  bool IsOpen() const override { return m_open; }
  bool HasActiveTransactions() const override;
  bool Open(const CConnectionSettings& settings) override;
  CTablePeer* CreateTablePeer(CTable& table) override;
  CTransactionPeer* CreateTransactionPeer(std::uint32_t timeoutMs) override;

  // The committed tables and the count of open transactions; defined with the peers.
  struct State;

 private:
  std::unique_ptr<State> m_state;
  bool m_open = false;
};

}  // namespace KORVAN::VDB::Test
