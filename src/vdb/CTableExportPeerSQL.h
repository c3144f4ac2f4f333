#pragma once
// CTableExportPeerSQL: what the export peers of the SQL back ends (SQLite, ODBC) share. A back
// end supplies its statements (run, fetch, read a column); this class builds the query texts,
// turns each row into the engine-neutral record form field by field, opens the binary table and
// hands out revisions and fragment rows.
//
// Record tables: one forward query over the rows in primary-key order ("SELECT * FROM t
// ORDER BY k1,k2,...", names quoted for the dialect); result column i is field i of the
// catalogue. Each row becomes a VCM::CRecordBuffer:
//
//   type          column read by the back end             record field
//   0, 1          integer                                 one byte
//   2, 3          integer                                 16-bit, 32-bit
//   4, 5, 6       text                                    String1, String2, String4
//   7, 15         encoded list (LoadEncoded)              parsed, then written again
//   8, 13         bytes                                   byte buffer, property list
//   9, 14         bytes, exactly 20                       the 20 bytes
//   10, 16        encoded listing (LoadEncoded)           parsed, then written again
//   11            date and time (ColumnTimestamp)         packed date; invalid for none
//   12            text, '\' or '/' separated              path
//   17, 18        not read                                nothing
//
// Binary tables: "SELECT DISTINCT fileid,streamid,revision FROM t ORDER BY ..." with one read
// stream per row (legacy layout), or the fragment rows "SELECT fileid,streamid,revision,
// fragment,sha256,len FROM t ORDER BY fileid,streamid,revision,fragment" and the fragment store
// (fragment layout; the fragment store's query is the back end's own). The binary table object
// is opened on first use, so that making the peer touches nothing.
//
// Statements are prepared on first use: a record table without a key throws
// EArrayIndexOutOfRange (index 0) at its first row. One peer serves one pass.

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <wx/datetime.h>

#include "vcm/CArray.h"
#include "vdb/CTableExportPeer.h"
#include "vdb/TableSchema.h"

namespace KORVAN::VCM {
class CBuffer;
}

namespace KORVAN::VDB {

class CBinaryTable;
class CDatabase;
class CSQLGenerator;
class CTable;
class CTablePeer;

class CTableExportPeerSQL : public CTableExportPeer {
 public:
  // The texts of the size checks; back ends word them differently.
  struct TSizeMessages {
    const char* Sha1;
    const char* Identity;
    const char* Sha256;
  };

  ~CTableExportPeerSQL() override;

  bool GetFirstRow(VCM::CRecordBuffer& row) override { return GetNextRow(row); }
  bool GetNextRow(VCM::CRecordBuffer& row) override;
  // A row whose data cannot be opened gives true with a null stream.
  bool GetFirstRevision(std::uint32_t& fileId, std::uint32_t& streamId, std::uint32_t& revision,
                        VFH::CReadStream*& stream) override {
    return GetNextRevision(fileId, streamId, revision, stream);
  }
  bool GetNextRevision(std::uint32_t& fileId, std::uint32_t& streamId, std::uint32_t& revision,
                       VFH::CReadStream*& stream) override;
  bool UsesAutoInc() override { return m_usesAutoInc; }
  std::uint32_t GetNextAutoIncValue() override { return m_highestKey; }
  bool HasFragments() override;
  // The length carries all 32 bits: a full fragment holds 65536 bytes.
  bool GetNextFragmentRow(std::uint32_t& fileId, std::uint32_t& streamId, std::uint32_t& revision,
                          std::uint32_t& fragment, VCM::CSHA256Hash::Digest& hash,
                          std::uint32_t& length) override;

  // The text of the record-table query (throws EArrayIndexOutOfRange for a missing key).
  std::string BuildRowQuery() const;

 protected:
  // The peer's statements.
  enum class Query { Rows, FragmentRows, Fragments };

  // `tableName`: the catalogue's name (errors name it); `queryName`: the name statements
  // address (qualified where the dialect needs it). `keyFields`: the field numbers of index 0;
  // `highestKey`: the highest value of the first field, given for auto-increment tables.
  CTableExportPeerSQL(CDatabase& database, const CSQLGenerator& names, std::string tableName,
                      std::string queryName, bool binary, const CArray<TSchemaField>& fields,
                      const CArray<std::uint16_t>& keyFields, bool usesAutoInc,
                      std::uint32_t highestKey, const TSizeMessages& messages);

  // Statements: prepared once (with the table errors name, or none), then fetched row by row.
  virtual bool IsPrepared(Query query) const = 0;
  virtual void Prepare(Query query, const CTable* table, const std::string& sql) = 0;
  // The next row; false after the last.
  virtual bool Fetch(Query query) = 0;
  // Columns of the current row, numbered from 0. A NULL integer reads 0, a NULL text "".
  virtual std::int64_t ColumnInt(Query query, int column) = 0;
  virtual std::string ColumnText(Query query, int column) = 0;
  // The bytes of a binary column, valid until the next read; false for NULL.
  virtual bool ColumnBytes(Query query, int column, std::span<const std::uint8_t>& bytes) = 0;
  // A row column holding an encoded list or listing, loaded into `buffer` with its read
  // position on the value; false for NULL.
  virtual bool LoadEncoded(int column, VCM::CBuffer& buffer) = 0;
  // A row column of date and time; the invalid time for NULL or a value that does not read.
  virtual wxDateTime ColumnTimestamp(int column) = 0;
  // Whether a NULL SHA-1 column reads as 20 zero bytes (else it fails the size check).
  virtual bool NullHashReadsZero() const { return false; }

  // The binary table's peer, the table opened on first use; null when it does not open.
  CTablePeer* BinaryPeer();
  // The 32 bytes of a hash column; the SHA-256 size message for another size.
  void ReadHash(Query query, int column, VCM::CSHA256Hash::Digest& hash);
  std::string Quote(const std::string& name) const;
  const std::string& GetTableName() const { return m_tableName; }
  CDatabase& GetDatabase() const { return m_database; }

 private:
  void AppendField(std::int32_t field, VCM::CRecordBuffer& row);

  CDatabase& m_database;
  const CSQLGenerator& m_names;
  std::string m_tableName;
  std::string m_queryName;
  CArray<TSchemaField> m_fields;
  CArray<std::uint16_t> m_keyFields;
  bool m_usesAutoInc;
  std::uint32_t m_highestKey;
  TSizeMessages m_messages;
  std::unique_ptr<CBinaryTable> m_binaryTable;
  bool m_binaryTableTried = false;
  std::unique_ptr<VCM::CBuffer> m_scratch;
};

}  // namespace KORVAN::VDB
