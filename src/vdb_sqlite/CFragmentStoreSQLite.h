#pragma once
// CFragmentStoreSQLite: the fragment store of one SQLite binary table in the fragment layout:
// the data of each distinct piece, stored once under its SHA-256 in the blob file, and its
// reference count in "<name>_frags" of the main file.
//
//   main file  "<name>"        fileid, streamid, revision, fragment, sha256, len (fragment rows)
//              "<name>_frags"  sha256, type, refs
//   blob file  "<name>"        sha256, data
//
// Invariants every path here keeps:
//   1. a fragment's refs equals the number of fragment rows that name its hash;
//   2. a fragment's data is deleted only when no row names its hash any more.
// Counts written under an older rule break 1; a repairing Check restores it.
//
// The table peer opens the tables and owns this store; statements are cached under the peer.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vcm/CArray.h"
#include "vcm/CByteBuffer.h"
#include "vdb_sqlite/CFragmentDirectory.h"
#include "vdb_sqlite/CRevisionRowDirectory.h"

struct sqlite3;

namespace KORVAN::VDB {

class CDatabaseSQLite;
class CTable;
class CTablePeerSQLite;
class CTransaction;
class IIntegReport;

class CFragmentStoreSQLite {
 public:
  static constexpr std::size_t kHashSize = 32;
  using THash = std::array<std::uint8_t, kHashSize>;

  explicit CFragmentStoreSQLite(CTablePeerSQLite& peer);
  CFragmentStoreSQLite(const CFragmentStoreSQLite&) = delete;
  CFragmentStoreSQLite& operator=(const CFragmentStoreSQLite&) = delete;

  // Fragment data in the blob file, on the transaction's blob handle (the context's without
  // one). A null hash or data binds NULL.
  void WriteFragment(CTransaction* transaction, const std::uint8_t* sha256,
                     std::span<const std::uint8_t> data, bool nullData = false);
  // Throws EDatabaseError "Data fragment missing" when no data is stored for the hash.
  void ReadFragment(CTransaction* transaction, const std::uint8_t* sha256, VCM::CByteBuffer& data);
  // The same, handing `use` the stored bytes in place (valid only during the call), so that a
  // reader decodes them without a copy first.
  // `throughHold`: read on the context's hold of the blob file, if it has one
  // (CDatabaseSQLite::GetBlobReadConnection).
  void ReadFragment(CTransaction* transaction, const std::uint8_t* sha256,
                    const std::function<void(std::span<const std::uint8_t>)>& use,
                    bool throughHold = true);
  // A read-only database's readers, outside a transaction: where the store's fragments lie
  // (CFragmentDirectory), read from both files on the first call; null for a writable
  // database, the legacy layout, or files whose indexes could not be read whole (readers then
  // look every hash up).
  const CFragmentDirectory* GetDirectory();
  // The readers, outside a transaction, of a database that no writer can change (read-only, its
  // main file read as immutable): every fragment row of the table by revision, with where its
  // fragment lies (CRevisionRowDirectory), read on the first call; null for any other database,
  // without a fragment directory, or when the rows could not be read whole or given room
  // (readers then query each revision's rows).
  const CRevisionRowDirectory* GetRowDirectory();
  // The stored type and reference count of the hash, from "<name>_frags" (the main file); none
  // when the hash has no row there.
  struct TFragmentCount {
    std::int32_t Type = 0;
    std::int64_t Refs = 0;
  };
  std::optional<TFragmentCount> ReadFragmentCount(CTransaction* transaction,
                                                  const std::uint8_t* sha256);
  // Hands `use` the stored bytes of blob row `row` when that row holds `sha256`; false (nothing
  // handed) when it holds another hash or is gone.
  bool ReadFragmentAt(CTransaction* transaction, std::int64_t row, const std::uint8_t* sha256,
                      const std::function<void(std::span<const std::uint8_t>)>& use,
                      bool throughHold = true);
  // True when data (not NULL) is stored for the hash.
  bool HasFragmentData(CTransaction* transaction, const std::uint8_t* sha256);

  // Reports counts that differ from the rows, references without data and data without
  // references; with a transaction also repairs what can be repaired safely (counts set to the
  // rows, and rows that nothing can name any more deleted), each such line ending " (fixed)".
  void Check(IIntegReport& report, CTransaction* transaction);
  // Removes fragments of 0 references or less that no row names; one that rows still name is
  // traced and left.
  void Collect(CTransaction* transaction);
  // Copies a revision's fragment rows under another triple, each hash gaining one reference
  // per copied row. Throws "Fast copy error" when the source has no rows.
  void FastCopyRevision(CTransaction* transaction, std::uint32_t sourceFileId,
                        std::uint32_t sourceStreamId, std::uint32_t sourceRevision,
                        std::uint32_t destinationFileId, std::uint32_t destinationStreamId,
                        std::uint32_t destinationRevision);

 private:
  using THashList = std::vector<THash>;
  // The hashes in column 0 of every row of `sql` (each must be kHashSize bytes), and column 1
  // as an integer into `column1` when given.
  THashList ReadHashes(sqlite3* handle, const std::string& sql, CArray<std::int32_t>* column1);
  CDatabaseSQLite& Database() const;
  CTable& Table() const;
  std::string QuotedRowTable() const;
  std::string QuotedFragmentTable() const;
  // Throws EDatabaseError naming the table.
  [[noreturn]] void Fail(std::string message) const;

  // Reads both files' indexes into a new directory; null when they cannot be read whole.
  std::unique_ptr<CFragmentDirectory> BuildDirectory();
  // Scans the rows table into a new row directory in the temporary folder; null when any row
  // does not decode, or the directory's file cannot be had.
  std::unique_ptr<CRevisionRowDirectory> BuildRowDirectory(const CFragmentDirectory& fragments);

  CTablePeerSQLite& m_peer;
  std::once_flag m_directoryBuilt;
  std::unique_ptr<CFragmentDirectory> m_directory;
  std::once_flag m_rowDirectoryBuilt;
  std::unique_ptr<CRevisionRowDirectory> m_rowDirectory;
};

}  // namespace KORVAN::VDB
