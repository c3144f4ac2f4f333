#pragma once
// CXMLExport: writes a whole database, of any back end, as one gzip-compressed XML document
// (the database dump). The restore (CXMLImport) reads it back; template databases are shipped
// in it.
//
// Document (no indentation; attributes in the order given; libxml2 escapes texts):
//   Korvan  xmlns:xsi, xsi:noNamespaceSchemaLocation
//     Database  LogSerialNo
//       Table  Name, UsesAutoInc ("true"/"false"), NextAutoIncValue          (record tables)
//         Schema
//           SchemaField  ID ("<table>-Field-<n>"), Name, Type (type name), Options (low 16 bits)
//         Indexes                                    (only when the table has index definitions)
//           Index  FieldCount, AllowDuplicates
//             IndexField  FieldIndex, FieldID
//         Data
//           RecordData  one value element per field, in field order, each with FieldID first
//       RevTable  Name                                                       (revision data)
//         FragRef  ID, StreamID, Revision, Fragment, Hash (64 hex digits), Len  ...then
//         Fragment  Hash, Type, Refs; base64 of the stored bytes             or only
//         Record  ID, StreamID, Revision; base64 of the revision's bytes
// Value elements by field type: Int8Data "%d", UInt8Data / UInt16Data / UInt32Data "%u",
// String1Data / String2Data / String4Data the text, UInt32ArrayData (ElementCount; children
// UInt32ArrayElementData), BinaryData / SHA1Data / IdentityData base64, DirectoryData (children
// DirectoryElementData: ID, the name as text), TimestampData "%Y-%m-%dT%H:%M:%S" UTC (unset:
// "0070-01-01T00:00:00"), FilePathData components joined with "/", PropertiesData (children
// PropertiesElementData: Key, base64 of the value; empty values left out), IntegrationsData
// (IntegrationCount; children IntegrationData: Stream, File, BaseRevision, RevisionCount, with
// children IntegrationRevisionData), Directory2Data (empty children Directory2ElementData:
// Name, ID, Revision, SyncLevel); types 17 and 18 write nothing.
// A text holding characters XML cannot carry is written as base64 with Encoding="base64" on its
// element (XMLNames.h).
// Base64 text: standard alphabet with "=" padding, a CR LF after every 72 characters of one
// value (none after the last line); a value's bytes may arrive in any number of pieces.
//
// Completeness: a revision whose data cannot be opened and a fragment whose fetch fails are left
// out and counted; Run then reports failure with the count (GetSkippedCount), so that a dump
// with holes is never taken for a backup.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vcm/CArray.h"
#include "vcm/CByteBuffer.h"
#include "vcm/CSHA256Hash.h"
#include "vcm/CXMLFileWriter.h"
#include "vdb/TableSchema.h"

namespace KORVAN::VCM {
class CRecordBuffer;
}

namespace KORVAN::VDB {

class CDatabase;
class CTableExportPeer;

class CXMLExport {
 public:
  // Failed fetches of one fragment tolerated before the table's fragment list is ended.
  static constexpr std::uint32_t kMaxFragmentFailures = 50;
  // Bytes read from a revision stream at a time (a multiple of 3: the pieces join into one
  // continuous base64 text).
  static constexpr std::uint32_t kRevisionChunk = 72;
  // Base64 characters per line.
  static constexpr std::uint32_t kBase64LineLength = 72;

  explicit CXMLExport(CDatabase& database);
  ~CXMLExport();
  CXMLExport(const CXMLExport&) = delete;
  CXMLExport& operator=(const CXMLExport&) = delete;

  // Writes the dump to `outputPath` (".gz" appended unless present). `tablePatterns`: wildcard
  // patterns ('*', '?') separated by ',' or ';'; an empty text writes every table. True when the
  // whole database was written and nothing was left out.
  bool Run(const std::string& outputPath, const std::string& tablePatterns);
  // Revisions and fragments the last Run left out.
  std::uint32_t GetSkippedCount() const { return m_skipped; }

 private:
  bool Selected(const std::string& name) const;
  void WriteTable(const std::string& name, CTableExportPeer& peer);
  void WriteRevTable(const std::string& name, CTableExportPeer& peer);
  void WriteRecord(const std::string& name, VCM::CRecordBuffer& row);
  void WriteValue(const std::string& name, std::int32_t field, FieldType type,
                  VCM::CRecordBuffer& row);
  // The next stored fragment with a tolerated number of failed fetches; false at the end.
  bool GetNextDataFragment(CTableExportPeer& peer, VCM::CSHA256Hash::Digest& hash,
                           VCM::CByteBuffer& data, std::uint16_t& type,
                           std::int32_t& referenceCount);
  void StartElement(const char* name) { m_writer.StartElement(name); }
  void EndElement();
  void WriteRaw(const std::string& text);
  // The text of a string, path or directory entry: as it stands, or base64 with the encoding
  // attribute when XML cannot carry it. The element is open and has no content yet.
  void WriteTextValue(const std::string& text);
  // Base64 text of one value; the pieces of one value continue one another.
  void WriteBase64(const std::uint8_t* data, std::uint32_t length);
  void EndBase64();

  CDatabase& m_database;
  VCM::CXMLFileWriter m_writer;
  CArray<TSchemaField> m_fields;
  CArray<TSchemaIndex> m_indexes;
  std::vector<std::string> m_patterns;
  std::uint32_t m_skipped = 0;
  bool m_writeFailed = false;  // an element end or base64 text the writer refused
  // Base64 state of the value being written.
  std::uint8_t m_pending[3] = {};
  std::uint32_t m_pendingCount = 0;
  std::uint32_t m_lineLength = 0;
  std::string m_base64;
};

}  // namespace KORVAN::VDB
