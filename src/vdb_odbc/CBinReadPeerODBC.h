#pragma once
// CBinReadPeerODBC: reader of one revision's data in an ODBC binary table.
//
// Rows of the revision, in fragment order (tables in CFragmentStoreODBC.h), from the read
// procedure (SQL Server) or the plain query:
//   fragment layout  1 sha256 (32 bytes), 2 data, 3 type, 4 fragment, and on plain SQL 5 refs;
//                    every row of the revision comes, also one whose fragment is missing (type
//                    NULL: "Data fragment missing"), so the data never reads back short. The
//                    stored bytes are decoded by type (RevisionFragments) and checked against
//                    the hash before any is delivered;
//   legacy layout    1 data: consecutive pieces of the data as they are.
//
// States:
//   made (statement taken or prepared, bound) --ExecuteQuery--> first row fetched (not decoded)
//   --Read--> rows decoded one at a time --no row left--> ended (Read answers 0)
//   any --Rewind--> cursor closed: the next Read runs the query again from the first row
//   destruction: the statement goes back to the database's cache.
// Invariants:
//   1. The decoded bytes of a fragment are handed out only after its hash matched.
//   2. Fragments are delivered in the order 0, 1, 2, ... without gaps; a gap is an error.
//      A row that failed its checks stays current: every later Read fails again.
//   3. The reader counts among the calling owner's live ODBC peers for its whole life.

#include <cstdint>

#include "vcm/CByteBuffer.h"
#include "vdb/CBinReadPeer.h"
#include "vdb_odbc/CBinPeerContextODBC.h"
#include "vdb_odbc/CODBCStatement.h"

namespace KORVAN::VDB {

class CBinReadPeerODBC : public CBinReadPeer, private CBinPeerContextODBC {
 public:
  // Buffers of this capacity or more are freed when they empty.
  static constexpr std::uint32_t kKeepBufferLimit = 256 * 1024;

  // Takes the query from the database's statement cache (or prepares it) on the connection of
  // the transaction, or of the calling owner without one, and binds the triple.
  CBinReadPeerODBC(CTablePeerODBC& table, CTransaction* transaction, std::uint32_t fileId,
                   std::uint32_t streamId, std::uint32_t revision);
  ~CBinReadPeerODBC() override;
  // Runs the revision's query and fetches its first row; false when the revision has none.
  bool ExecuteQuery();

  std::uint32_t Read(void* buffer, std::uint32_t maximum) override;
  void Rewind() override;

 private:
  // Fetches the next row unless the first query already did; false when none is left. A
  // fetched row is counted.
  bool FetchRow();
  // The statement's next row; outside a transaction a query whose connection is lost before
  // its first row runs once more on a new connection.
  bool FetchStatement();
  // Decodes the current row (either layout) into the decoded buffer, from offset 0.
  void DecodeRow();
  void DecodeFragmentRow();
  // Column `column` as an integer; false for NULL.
  bool GetNullableInt(std::int32_t column, std::int64_t& value);
  // Column `column` read whole into the statement's long-data buffer; false for NULL.
  bool GetBinary(std::int32_t column);
  void EmptyDecoded();

  CODBCStatement m_statement;
  // The current fragment's bytes; those before m_decodedOffset were delivered already.
  VCM::CByteBuffer m_decoded;
  std::uint32_t m_decodedOffset = 0;
  std::int64_t m_expectedFragment = 0;
  // A row is fetched but not yet decoded (by the first query, or its decoding failed).
  bool m_rowFetched = false;
  bool m_ended = false;
  // No row came yet from a query outside a transaction.
  bool m_mayRetry = false;
};

}  // namespace KORVAN::VDB
