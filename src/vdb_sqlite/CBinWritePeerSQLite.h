#pragma once
// CBinWritePeerSQLite: writer of one revision's data in a SQLite binary table.
//
// The data is cut into pieces of at most kPieceSize bytes. Fragment layout (tables in
// CTablePeerSQLite.h), per piece:
//   - the row (fileid, streamid, revision, fragment, sha256 of the piece, its length);
//   - refs + 1 on the piece's hash in "<name>_frags"; when no such fragment exists yet, its
//     stored bytes go to the blob file under the hash (the table peer's WriteFragment) and
//     the fragment is added with refs 1. Stored bytes are the raw snappy form (type 1) when
//     that is strictly shorter than the piece, else the piece itself (type 0). A fragment that
//     exists without bytes in the blob file (the blob file commits before the main file, so a
//     collection cut between the two leaves such fragments behind) gets the piece's stored
//     bytes and their type anew.
// Legacy layout: one row (fileid, streamid, revision, fragment, data) per piece, the data as it
// is, or its snappy form after Prepare.
//
// The row goes in before the reference changes, so a second write of a triple fails with
// EDuplicateKey and leaves every reference count as it was. Removing a revision lowers each
// fragment's refs by the number of the revision's rows that name it; fragments reaching 0 stay
// until the table peer's CollectFragments.
//
// States:  fresh --Write--> writing (pieces stored as they fill) --Finish--> finished
//          any --DeleteRevision / DeleteAllRevisions--> deleted (Finish then stores nothing)
// Invariants:
//   1. Fragments of a revision are numbered 0, 1, 2, ... in the order of their bytes.
//   2. A Finish after at least one Write stores at least one row (an empty revision: one row
//      of length 0).
//   3. refs of every fragment equals the number of rows naming its hash, whenever the
//      writer's statements have run to completion.
//   4. The writer counts among the database's active readers for its whole life.

#include <cstdint>
#include <span>
#include <string>

#include "vcm/CByteBuffer.h"
#include "vdb/CBinWritePeer.h"
#include "vdb/CPieceCutter.h"
#include "vdb_sqlite/CBinPeerContextSQLite.h"
#include "vdb_sqlite/CSQLiteStatement.h"
#include "vdb_sqlite/StatementKind.h"

struct sqlite3;

namespace KORVAN::VDB {

class CTablePeerSQLite;
class CTransaction;

class CBinWritePeerSQLite : public CBinWritePeer, private CBinPeerContextSQLite {
 public:
  static constexpr std::uint32_t kPieceSize = 65536;

  // Nothing is prepared or run until the first Write.
  CBinWritePeerSQLite(CTablePeerSQLite& table, CTransaction* transaction, std::uint32_t fileId,
                      std::uint32_t streamId, std::uint32_t revision);
  // Pending bytes are dropped; statements go back to the database's cache.
  ~CBinWritePeerSQLite() override;

  void Write(const void* data, std::uint32_t length) override;
  void Finish() override;
  bool Exists() override;
  void DeleteRevision() override;
  void DeleteAllRevisions() override;
  // Legacy layout: rows are stored in their snappy form.
  void Prepare() override { m_prepared = true; }

 private:
  // Stores the bytes as the next fragments (at least one, also for no bytes).
  void FlushFragments(std::span<const std::uint8_t> bytes);
  void StoreFragment(std::span<const std::uint8_t> piece);
  // The stored type of the fragment of the hash: snappy or plain.
  void SetStoredType(std::span<const std::uint8_t> hash, bool compressed);
  // Stores the bytes as the next legacy row.
  void FlushLegacy(std::span<const std::uint8_t> bytes);
  void Flush(std::span<const std::uint8_t> bytes);
  // The raw snappy form of `bytes`, in the calling thread's compression buffer: valid until the
  // thread's next Compress.
  std::span<const std::uint8_t> Compress(std::span<const std::uint8_t> bytes);
  void InsertRow(std::span<const std::uint8_t> hash, std::span<const std::uint8_t> data,
                 std::uint32_t length);
  // A statement kept for the writer's life: unless it holds one already, the cached one, or
  // `format` (one %s: `name`) prepared, counted as an insert statement prepared.
  void Acquire(CSQLiteStatement& statement, StatementKind kind, const char* format,
               const std::string& name);
  // Runs a statement of the writer's triple (parameters 1 to 3) taken from the cache, or
  // prepared from `sql` and counted as a delete statement prepared; gives it back.
  void RunForTriple(StatementKind kind, const std::string& sql);
  void BindTriple(CSQLiteStatement& statement);
  sqlite3* Handle();

  std::uint32_t m_nextFragment = 0;
  CSQLiteStatement m_rowInsert;
  CSQLiteStatement m_refsIncrement;
  CSQLiteStatement m_fragmentInsert;
  sqlite3* m_handle = nullptr;
  // Cuts the written bytes into pieces; bytes not yet stored wait in it.
  CPieceCutter m_pieces;
  bool m_deleted = false;
  bool m_prepared = false;
};

}  // namespace KORVAN::VDB
