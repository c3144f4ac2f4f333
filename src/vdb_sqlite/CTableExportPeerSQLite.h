#pragma once
// CTableExportPeerSQLite: reads one table of an SQLite database for the database dump, as the
// catalogue walk (CDatabaseSQLite::GetNextExportTable) describes it. Every statement runs on
// the calling connection context's handle, outside any transaction.
//
// Record tables: one forward query over the rows in primary-key order ("SELECT * FROM [t]
// ORDER BY [k1],[k2],..."); result column i is field i of the catalogue. Each row is turned
// into the engine-neutral record form (VCM::CRecordBuffer) field by field:
//
//   type          column                                   record field
//   0, 1          integer                                  one byte
//   2, 3          integer                                  16-bit, 32-bit
//   4, 5, 6       UTF-8 text                               String1, String2, String4
//   7, 15         blob: 8-byte empty header, then the list  parsed, then written again
//   8, 13         blob                                     byte buffer, property list
//   9, 14         blob of exactly 20 bytes                 the 20 bytes
//   10, 16        blob: 8-byte empty header, then the data  parsed, then written again
//   11            text "%Y-%m-%dT%H:%M:%S" (a date alone reads) packed date; invalid when the
//                                                          text does not parse
//   12            UTF-8 text, '\' or '/' separated         path
//   17, 18        not read                                 nothing
//
// Binary tables: either their revisions (legacy layout: one read stream per distinct key
// triple, from the installed revision stream factory) or, in the fragment layout, their
// fragment rows and the fragments of "<name>_frags" with the data from the blob file.
//
// Statements are prepared on first use, so that making the peer touches nothing: a record table
// without a key throws EArrayIndexOutOfRange (index 0) at its first row, and the binary table
// object is opened only when its rows are asked for. One peer serves one pass.

#include <cstdint>
#include <memory>
#include <string>

#include "vcm/CArray.h"
#include "vdb/CTableExportPeer.h"
#include "vdb/TableSchema.h"
#include "vdb_sqlite/CSQLiteStatement.h"

namespace KORVAN::VDB {

class CBinaryTable;
class CDatabaseSQLite;
class CTablePeerSQLite;

class CTableExportPeerSQLite : public CTableExportPeer {
 public:
  // `keyFields`: the field numbers of index 0 (the primary key); `highestKey`: the highest value
  // of the first field, given for auto-increment tables.
  CTableExportPeerSQLite(CDatabaseSQLite& database, std::string tableName, bool binary,
                         const CArray<TSchemaField>& fields, const CArray<std::uint16_t>& keyFields,
                         bool usesAutoInc, std::uint32_t highestKey);
  ~CTableExportPeerSQLite() override;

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
  bool GetNextFragmentRow(std::uint32_t& fileId, std::uint32_t& streamId, std::uint32_t& revision,
                          std::uint32_t& fragment, VCM::CSHA256Hash::Digest& hash,
                          std::uint32_t& length) override;
  bool GetNextFragment(VCM::CSHA256Hash::Digest& hash, VCM::CByteBuffer& data,
                       std::uint16_t& type, std::int32_t& referenceCount) override;

 private:
  // Appends field `field` of the current row (result column `field`) to the record.
  void AppendField(std::int32_t field, VCM::CRecordBuffer& row);
  // The blob of a column holding an 8-byte header and a message-form value, loaded into the
  // scratch buffer with its read position on the value; false for a NULL column.
  bool LoadScratch(std::int32_t column);
  // The binary table's peer, the table opened on first use; null when it does not open.
  CTablePeerSQLite* BinaryPeer();
  // The 32 bytes of a hash column; "Invalid data size for SHA-256 column" for another size.
  void ReadHash(CSQLiteStatement& statement, int column, VCM::CSHA256Hash::Digest& hash);

  CDatabaseSQLite& m_database;
  std::string m_tableName;
  bool m_binary;
  CArray<TSchemaField> m_fields;
  CArray<std::uint16_t> m_keyFields;
  bool m_usesAutoInc;
  std::uint32_t m_highestKey;
  CSQLiteStatement m_rowQuery;
  CSQLiteStatement m_fragmentRowQuery;
  CSQLiteStatement m_fragmentQuery;
  std::unique_ptr<CBinaryTable> m_binaryTable;
  bool m_binaryTableTried = false;
  VCM::CBuffer m_scratch;
};

}  // namespace KORVAN::VDB
