#pragma once
// CBinReadPeerSQLite: reader of one revision's data in a SQLite binary table.
//
// Rows of the revision, in fragment order (layouts in CTablePeerSQLite.h):
//   fragment layout  SELECT [t].sha256, [t_frags].[type], fragment, refs, every row of the
//                    revision joined on the hash (a row whose hash has no fragment, or no bytes,
//                    fails "Data fragment missing", so the data never reads back short); each
//                    row's bytes come from the blob file by hash (the table peer's
//                    ReadFragment) and are checked against the hash before any is delivered;
//                    of a read-only database, outside a transaction: SELECT sha256, fragment,
//                    the type and count from the store's directory (CFragmentDirectory) and the
//                    bytes by the blob row it names, by hash wherever it cannot tell (the same
//                    checks, the same failures); of a database that no writer can change, the
//                    rows come from the table's row directory (CRevisionRowDirectory) instead
//                    of the query, with where each fragment lies;
//   legacy layout    SELECT [data]: the rows carry consecutive pieces of the data as they are
//                    (after Prepare: the snappy form of each piece).
// Stored fragment bytes, by the type column of "<name>_frags":
//   0  the bytes as they are
//   1  raw snappy; the uncompressed length must be below kMaxDecodedLength
//
// States:
//   made (statement taken or prepared, bound; or the revision's rows found in the row directory)
//   --ExecuteQuery--> first row fetched (not decoded)
//   --Read / GetChunk--> rows decoded one at a time --no row left--> ended (Read answers 0)
//   any --Rewind--> statement (or row directory rows) reset: the next Read fetches the first row
//   again
//   destruction / Release: the statement is reset and goes back to the database's cache.
// Invariants:
//   1. The decoded bytes of a fragment are handed out only after its hash matched.
//   2. Fragments are delivered in the order 0, 1, 2, ... without gaps; a gap is an error.
//      A row that failed its checks stays current: every later Read or GetChunk fails again.
//   3. The reader counts among the database's active readers for its whole life.
//   4. Outside a transaction, the reader holds the blob file for its context
//      (CDatabaseSQLite::BeginBlobReadHold) from its first fragment until it finds no further
//      row, is rewound, or goes.
//   5. A writable database's reader outside a transaction reads its rows on a main-file handle
//      of its own, so that a reader left between its rows holds no other read to its state.
//   6. Of a read-only database, the end of the data is reported only while the files read
//      without locks are as they were (CDatabaseSQLite::CheckImmutableFiles), unless the
//      context defers that check (a revision read hold, whose holder checks for all its reads).

#include <cstdint>
#include <optional>
#include <span>

#include "vcm/CByteBuffer.h"
#include "vdb/CBinReadPeer.h"
#include "vdb/RevisionFragments.h"
#include "vdb_sqlite/CBinPeerContextSQLite.h"
#include "vdb_sqlite/CFragmentDirectory.h"
#include "vdb_sqlite/CRevisionRowDirectory.h"
#include "vdb_sqlite/CSQLiteStatement.h"
#include "vdb_sqlite/StatementKind.h"

namespace KORVAN::VDB {

class CTablePeerSQLite;
class CTransaction;

class CBinReadPeerSQLite : public CBinReadPeer, private CBinPeerContextSQLite {
 public:
  // Stored fragment types.
  static constexpr std::int32_t kStoredPlain = RevisionFragments::kStoredPlain;
  static constexpr std::int32_t kStoredSnappy = RevisionFragments::kStoredSnappy;
  // A snappy fragment must decode to fewer bytes than this.
  static constexpr std::uint32_t kMaxDecodedLength = RevisionFragments::kMaxDecodedLength;
  // Buffers of this capacity or more are freed when they empty.
  static constexpr std::uint32_t kKeepBufferLimit = 256 * 1024;

  // Takes the query from the database's statement cache (or prepares it) on the connection of
  // the transaction, or of the calling context without one, and binds the triple.
  CBinReadPeerSQLite(CTablePeerSQLite& table, CTransaction* transaction, std::uint32_t fileId,
                     std::uint32_t streamId, std::uint32_t revision);
  ~CBinReadPeerSQLite() override;
  // Runs the revision's query and fetches its first row; false when the revision has none.
  bool ExecuteQuery();

  std::uint32_t Read(void* buffer, std::uint32_t maximum) override;
  bool GetChunk(const std::uint8_t*& data, std::uint32_t& length) override;
  void Rewind() override;
  // Legacy layout: the rows hold the snappy form of their piece (written by a prepared writer).
  void Prepare() override { m_prepared = true; }

 private:
  // The next row of the query or of the row directory; false (and done) when none is left.
  bool StepRow();
  // Whether the rows have been stepped past their last.
  bool AreRowsDone() const;
  // Fetches the next row unless the first query already did; false when none is left. A
  // fetched row is counted.
  bool FetchRow();
  // Checks the current fragment-layout row and fills the decoded buffer with its bytes.
  void DecodeFragmentRow();
  // The snappy bytes uncompressed into `into`; throws "Decompression Error" for a length that
  // cannot be read, one of kMaxDecodedLength or more, or a damaged body.
  void Uncompress(const std::uint8_t* data, std::uint32_t length, VCM::CByteBuffer& into) const;
  // Decodes the current row (either layout) into the decoded buffer, from offset 0.
  void DecodeRow();
  void EmptyDecoded();
  // Gives up the hold of the blob file this reader has, if any.
  void EndBlobReadHold();

  // The kind the query is cached under (one per query text).
  StatementKind QueryKind() const;

  // A read-only database's: where the table's fragments lie; null when every row's fragment is
  // looked up by hash (joined to its count in the query).
  const CFragmentDirectory* m_directory = nullptr;
  CSQLiteStatement m_statement;
  // Of a database that no writer can change: the revision's rows in the table's row directory,
  // read instead of the statement's (which then holds none); this many of them stepped, the
  // last of them the current row.
  bool m_byRowDirectory = false;
  std::span<const CRevisionRowDirectory::TRow> m_rows;
  std::size_t m_rowsStepped = 0;
  bool m_rowsDone = false;
  // The handle of the reader's own that m_statement reads on (a writable database's reader
  // outside a transaction), given back when the reader goes; null when it reads on its
  // context's or its transaction's handle.
  sqlite3* m_ownHandle = nullptr;
  // The current fragment's bytes; those before m_decodedOffset were delivered already.
  VCM::CByteBuffer m_decoded;
  std::uint32_t m_decodedOffset = 0;
  std::int64_t m_expectedFragment = 0;
  // A row is fetched but not yet decoded (by the first query, or its decoding failed).
  bool m_rowFetched = false;
  bool m_prepared = false;
  // The context whose blob-file read lock this reader holds (CDatabaseSQLite), once asked for.
  std::optional<std::uint64_t> m_blobReadHold;
  bool m_blobReadHoldAsked = false;
};

}  // namespace KORVAN::VDB
