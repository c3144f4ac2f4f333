#pragma once
// What the dump and restore tests share: SQLite databases in a test folder filled with every
// record table of the catalogue and with revisions, revisions written and read through the
// database streams, gzip files read back, and the wxWidgets log captured.

#include <gtest/gtest.h>
#include <wx/log.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "streams/CDBReadStream.h"
#include "streams/CDBWriteStream.h"
#include "streams/StreamFlags.h"
#include "vdb/CBinaryTable.h"
#include "vdb/CDatabase.h"
#include "vdb/CIterator.h"
#include "vdb/CTablePeer.h"
#include "vdb/CTransaction.h"
#include "vdb/ConnectionString.h"
#include "vdb/tables/CatalogueChecks.h"
#include "vdb/tables/RecordCatalogue.h"

namespace KORVAN::VDB::DumpTest {

// The connection string of an SQLite database at `base` (the main file is base + ".db").
inline std::string SQLiteConnection(const std::filesystem::path& base, bool legacyBinaries = false) {
  return "type=sqlite;create=1;path=" + QuoteConnectionValue(base.string()) +
         (legacyBinaries ? ";compatbinaries=1" : "");
}

inline std::unique_ptr<CDatabase> OpenSQLite(const std::filesystem::path& base,
                                             bool legacyBinaries = false) {
  return CDatabase::CreateFromConnectionString(SQLiteConnection(base, legacyBinaries));
}

// A revision's key and bytes.
struct TRevision {
  std::uint32_t FileId;
  std::uint32_t StreamId;
  std::uint32_t Revision;
  std::vector<std::uint8_t> Bytes;
};

// Bytes that do not compress: a fixed pseudo-random sequence.
inline std::vector<std::uint8_t> NoiseBytes(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> bytes(n);
  std::uint32_t state = seed * 2654435761u + 1;
  for (std::uint8_t& byte : bytes) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<std::uint8_t>(state >> 24);
  }
  return bytes;
}

inline void WriteRevision(CBinaryTable& table, CTransaction& transaction, const TRevision& revision) {
  VFH::CDBWriteStream stream;
  ASSERT_TRUE(stream.Open(std::unique_ptr<CBinWritePeer>(table.GetPeer()->CreateBinWritePeer(
                              &transaction, revision.FileId, revision.StreamId, revision.Revision)),
                          VFH::StreamFlag::kRawAccess));
  if (!revision.Bytes.empty()) {
    stream.Write(revision.Bytes.data(), static_cast<std::uint32_t>(revision.Bytes.size()));
  }
  stream.Close();
}

// The stored bytes of a revision; none when the table has no data for it.
inline std::optional<std::vector<std::uint8_t>> ReadRevision(CBinaryTable& table,
                                                             std::uint32_t fileId,
                                                             std::uint32_t streamId,
                                                             std::uint32_t revision) {
  CBinReadPeer* reader = table.GetPeer()->CreateBinReadPeer(nullptr, fileId, streamId, revision);
  if (reader == nullptr) return std::nullopt;
  VFH::CDBReadStream stream;
  EXPECT_TRUE(stream.Open(std::unique_ptr<CBinReadPeer>(reader), VFH::StreamFlag::kRawAccess));
  std::vector<std::uint8_t> bytes;
  std::uint8_t chunk[4096];
  while (const std::uint32_t n = stream.ReadRaw(chunk, sizeof chunk)) bytes.insert(bytes.end(), chunk, chunk + n);
  return bytes;
}

// The revisions every filled database holds: one over 64 KiB (two full fragments and a part),
// an empty one, and a small one.
inline std::vector<TRevision> SampleRevisions() {
  return {{7, 1, 1, NoiseBytes(150 * 1024, 1)}, {7, 1, 2, {}}, {9, 2, 1, NoiseBytes(100, 2)}};
}

// Opens every record table of the catalogue (not the views) in a transaction, so that the
// schema catalogue lists it, and adds two records to each: one with every field set and one
// with every field empty (unset dates among them); then writes the sample revisions into
// the binary table "revision".
inline void FillDatabase(CDatabase& database) {
  for (const TCatalogueEntry& entry : GetRecordTableCatalogue()) {
    const std::unique_ptr<CTable> table = entry.CreateTable(database);
    if (table->GetDescriptor().IsView || entry.CreateRecord == nullptr) continue;
    CTransaction transaction(database, CTransaction::kDefaultTimeoutMs);
    ASSERT_TRUE(table->Open({}, &transaction)) << entry.StoredName;
    const std::unique_ptr<TRecordBase> full = entry.CreateRecord();
    Test::FillEveryField(table->GetFields(), *full, 1);
    Test::TruncateDatesToSeconds(table->GetFields(), *full);
    CIterator(table.get(), 0, &transaction).Add(*full);
    const std::unique_ptr<TRecordBase> empty = entry.CreateRecord();
    CIterator(table.get(), 0, &transaction).Add(*empty);
    transaction.Commit();
  }
  CBinaryTable revisions(database);
  CTransaction transaction(database, CTransaction::kDefaultTimeoutMs);
  ASSERT_TRUE(revisions.Open("revision", &transaction));
  for (const TRevision& revision : SampleRevisions()) WriteRevision(revisions, transaction, revision);
  transaction.Commit();
}

// ---- hand-made dumps --------------------------------------------------------------------

// A table of an ID key and a String1 name, with the given RecordData elements.
inline std::string TableXml(const std::string& name, const std::string& records) {
  return "<Table Name=\"" + name +
         "\" UsesAutoInc=\"false\" NextAutoIncValue=\"0\"><Schema>"
         "<SchemaField ID=\"x-Field-0\" Name=\"ID\" Type=\"UInt32\" Options=\"0\"/>"
         "<SchemaField ID=\"x-Field-1\" Name=\"Name\" Type=\"String1\" Options=\"0\"/>"
         "</Schema><Indexes><Index FieldCount=\"1\" AllowDuplicates=\"false\">"
         "<IndexField FieldIndex=\"0\" FieldID=\"x-Field-0\"/></Index></Indexes><Data>" +
         records + "</Data></Table>";
}

inline std::string Row(int id, const std::string& name) {
  return "<RecordData><UInt32Data FieldID=\"x-Field-0\">" + std::to_string(id) +
         "</UInt32Data><String1Data FieldID=\"x-Field-1\">" + name + "</String1Data></RecordData>";
}

inline std::string Dump(const std::string& tables) {
  return "<?xml version=\"1.0\"?>\n<Korvan><Database LogSerialNo=\"3\">" + tables +
         "</Database></Korvan>\n";
}

// A revision table of one revision (file 1, stream 1, `revision`) of one fragment: `hash` is 64
// hexadecimal digits, `base64` the fragment's three bytes.
inline std::string RevTableXml(const std::string& name, int revision, const std::string& hash,
                               const std::string& base64) {
  return "<RevTable Name=\"" + name + "\"><FragRef ID=\"1\" StreamID=\"1\" Revision=\"" +
         std::to_string(revision) + "\" Fragment=\"0\" Hash=\"" + hash +
         "\" Len=\"3\"/><Fragment Hash=\"" + hash + "\" Type=\"0\" Refs=\"1\">" + base64 +
         "</Fragment></RevTable>";
}

// The whole content of a gzip file, uncompressed.
inline std::string ReadGzip(const std::filesystem::path& path) {
  std::string text;
  gzFile file = gzopen(path.c_str(), "rb");
  if (file == nullptr) return text;
  char buffer[65536];
  int n = 0;
  while ((n = gzread(file, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  gzclose(file);
  return text;
}

inline void WriteFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Captures the wxWidgets log while it lives.
class CLogCapture : public wxLog {
 public:
  CLogCapture() { m_previous = wxLog::SetActiveTarget(this); }
  ~CLogCapture() override { wxLog::SetActiveTarget(m_previous); }
  CLogCapture(const CLogCapture&) = delete;
  CLogCapture& operator=(const CLogCapture&) = delete;

  const std::vector<std::string>& Lines() const { return m_lines; }

 protected:
  void DoLogRecord(wxLogLevel, const wxString& message, const wxLogRecordInfo&) override {
    m_lines.push_back(message.utf8_string());
  }

 private:
  wxLog* m_previous = nullptr;
  std::vector<std::string> m_lines;
};

}  // namespace KORVAN::VDB::DumpTest
