#pragma once
// CXMLImport: restores a database dump (CXMLExport.h) into a new or emptied database of any
// back end, through the back end's import peers.
//
// States of one ImportFile:
//   no database --ImportFile: database made, transaction begun--> between tables
//   between tables --BeginTable / BeginRevTable--> in a table (peer made at the first record,
//     at the revision table's start, or at the table's end)
//   in a table --EndTable: WriteSchema, commit (unless one transaction), new one--> between
//   in a revision table --EndRevTable: WriteSchema (committed with the next table)--> between
//   any --document end, nothing skipped: tables put in place, commit, log serial number
//   set--> done; any failure --> aborted, and the target left as it was
//
// The target's tables stay as they were until the whole dump is in, as the back end's restore
// scope allows (CDatabase::RestoreScope): SQLite and SQL Server restore in one transaction that
// a failure rolls back; MySQL, where creating a table commits, restores each table under its
// staging name and puts them all in place at the end, or drops them after a failure. The native
// back end commits table by table (its import peer empties each table it writes), so a failed
// import there keeps the tables completed before it.
//
// Tolerance: a value or record that cannot be stored is logged (warning level, preceded once
// per table by "--- Table Context: <table> ---") and skipped, and the import goes on; every
// skipped record, revision, fragment row and fragment is counted, and ImportFile then answers
// false with the count in GetSkippedCount, keeping nothing of the dump (committed table by
// table, it keeps what it wrote). A malformed document, or a failure to make a peer, write a
// schema or commit, ends the import with false.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vcm/CArray.h"
#include "vdb/CDatabase.h"
#include "vdb/TableSchema.h"
#include "vdb_xml/CXMLImportBase.h"

namespace KORVAN::VFH {
class CWriteStream;
}

namespace KORVAN::VDB {

class CTableImportPeer;
class CTransaction;

class CXMLImport : public CXMLImportBase {
 public:
  static constexpr std::uint32_t kTransactionTimeoutMs = 60000;

  CXMLImport();
  ~CXMLImport() override;

  // Restores the dump at `dumpPath` into `target`: a connection string (it holds "type="), or
  // else the path of an SQLite database; the database is created when missing. True when the
  // whole dump was read and committed and nothing was skipped.
  bool ImportFile(const std::string& dumpPath, const std::string& target);
  // Records, revisions, fragment rows and fragments the last ImportFile skipped.
  std::uint32_t GetSkippedCount() const { return m_skipped + GetReaderSkipped(); }

 protected:
  void SetLogSerialNo(std::uint32_t serial) override { m_logSerialNo = serial; }
  void BeginTable(const std::string& name, bool usesAutoInc,
                  std::uint32_t nextAutoIncValue) override;
  void EndTable() override;
  void AddSchemaField(const std::string& name, FieldType type, std::uint32_t options) override;
  void AddIndex(const CArray<std::uint16_t>& fields, bool duplicates) override;
  void BeginProcessRecordData() override;
  void EndProcessRecordData() override;
  void ProcessDataValue(XMLNames::ElementId element, const std::string& text) override;
  void ProcessBinaryValue(XMLNames::ElementId element, const VCM::CByteBuffer& bytes) override;
  void ProcessArrayValue(const CArray<std::uint32_t>& values) override;
  void ProcessDirectoryValue(VCM::CDirectoryData& directory) override;
  void ProcessDirectory2Value(VCM::CDirectoryData2& directory) override;
  void ProcessPropertiesValue(const VCM::CPropertyList& properties) override;
  void ProcessIntegrationsValue(const CArray<VCM::TIntegration>& integrations) override;
  void BeginRevTable(const std::string& name) override;
  void EndRevTable() override;
  void BeginProcessRevRecord(std::uint32_t fileId, std::uint32_t streamId,
                             std::uint32_t revision) override;
  void ProcessRevRecordData(const std::uint8_t* bytes, std::uint32_t count) override;
  void EndProcessRevRecord() override;
  void ProcessFragRefRecord(std::uint32_t fileId, std::uint32_t streamId, std::uint32_t revision,
                            std::uint32_t fragment, const VCM::CSHA256Hash::Digest& hash,
                            std::uint32_t length) override;
  void ProcessFragment(const VCM::CSHA256Hash::Digest& hash, std::uint16_t type,
                       std::uint32_t referenceCount, const VCM::CByteBuffer& data) override;

 private:
  // Makes the import peer of the current table when there is none; false (import aborted)
  // when the back end refuses.
  bool MakePeer(bool revisionTable);
  // Puts one value through `put`; a failure skips the record.
  template <typename Put>
  void PutValue(Put&& put);
  // Logs a warning of the current table, preceded by its context line the first time.
  void Warn(const std::string& message);
  void Skip(const char* format, const EBaseException& error);
  // Commits the current transaction and begins the next.
  void CommitTable();
  // Ends the import after a failure that cannot be skipped.
  void Fail(const EBaseException& error);
  void DropRevisionStream();
  // Drops the stream and the peer, aborts an open transaction and closes the database.
  void ReleaseAll();
  // After a failed staged restore: drops the staged tables, leaving the target as it was.
  void DropStagedTables();

  std::unique_ptr<CDatabase> m_database;
  std::unique_ptr<CTransaction> m_transaction;
  std::unique_ptr<CTableImportPeer> m_peer;
  CDatabase::RestoreScope m_scope = CDatabase::RestoreScope::TableByTable;
  std::vector<std::string> m_stagedNames;  // the dump's names of the tables staged so far
  std::string m_tableName;
  bool m_usesAutoInc = false;
  std::uint32_t m_nextAutoIncValue = 0;
  CArray<TSchemaField> m_fields;
  CArray<TSchemaIndex> m_indexes;
  std::uint32_t m_logSerialNo = 0;
  std::unique_ptr<VFH::CWriteStream> m_revisionStream;
  bool m_revisionFailed = false;  // the revision in progress is already counted as skipped
  bool m_tableContext = false;    // the table name is still to be logged
  bool m_skipRecord = false;
  std::uint32_t m_skipped = 0;
};

}  // namespace KORVAN::VDB
