#include "vdb_xml/CXMLImport.h"

#include <wx/log.h>

#include <algorithm>
#include <array>
#include <utility>

#include "streams/CWriteStream.h"
#include "vcm/CFilePath.h"
#include "vcm/DateTime.h"
#include "vcm/EBaseException.h"
#include "vcm/Exceptions.h"
#include "vcm/TextUtils.h"
#include "vdb/CDatabase.h"
#include "vdb/CTableImportPeer.h"
#include "vdb/CTransaction.h"
#include "vdb/ConnectionString.h"
#include "vdb_xml/CDBRevisionStreams.h"
#include "vdb_xml/Messages.h"

namespace KORVAN::VDB {

using namespace XMLNames;

namespace {

// The leading decimal digits of a text as an unsigned number (0 when there are none).
std::uint32_t LeadingDigits(const std::string& text) {
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') break;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return value;
}

std::int32_t SignedValue(const std::string& text) {
  return static_cast<std::int32_t>(std::strtol(text.c_str(), nullptr, 10));
}

template <typename... Args>
std::string Format(const char* format, Args&&... args) {
  std::string text;
  return VCM::Printf(text, format, std::forward<Args>(args)...);
}

}  // namespace

CXMLImport::CXMLImport() = default;

CXMLImport::~CXMLImport() { ReleaseAll(); }

void CXMLImport::ReleaseAll() {
  // Streams and peers go before the transaction and the database they work in.
  m_revisionStream.reset();
  m_peer.reset();
  if (m_transaction) {
    try {
      m_transaction->Abort();
    } catch (const EBaseException& error) {
      wxLogWarning("%s", wxString::FromUTF8(error.GetMessageText()));
    }
    m_transaction.reset();
  }
  m_database.reset();
}

bool CXMLImport::ImportFile(const std::string& dumpPath, const std::string& target) {
  ResetReader();
  m_skipped = 0;
  m_logSerialNo = 0;
  const std::string connection = target.find("type=") != std::string::npos
                                     ? target + ";create=1"
                                     : "type=sqlite;path=" + QuoteConnectionValue(target) +
                                           ";create=1";
  try {
    m_database = CDatabase::CreateFromConnectionString(connection);
  } catch (const EBaseException&) {
    m_database.reset();
  }
  if (!m_database) {
    wxLogError("%s", wxString::FromUTF8(Format(XMLMessages::kUnableToOpenDatabase, target)));
    return false;
  }
  CDBRevisionStreams::Install();

  m_scope = m_database->GetRestoreScope();
  m_stagedNames.clear();
  bool ok = false;
  try {
    m_transaction = std::make_unique<CTransaction>(*m_database, kTransactionTimeoutMs);
    // A staged restore replaces the tables only at the end.
    if (m_scope != CDatabase::RestoreScope::StagedTables) {
      m_database->DropTable(m_transaction.get());
    }
    const bool parsed = ParseFile(dumpPath) && IsReading();
    const bool skipped = parsed && GetSkippedCount() > 0;
    if (skipped) {
      wxLogError("%s", wxString::FromUTF8(Format(XMLMessages::kImportSkipped,
                                                 static_cast<unsigned>(GetSkippedCount()))));
    }
    // A restore committed table by table keeps what it wrote also when it skipped records.
    if (parsed && (!skipped || m_scope == CDatabase::RestoreScope::TableByTable)) {
      if (m_peer) {
        m_peer->WriteSchema();
        m_peer.reset();
      }
      if (m_scope == CDatabase::RestoreScope::StagedTables) {
        CommitTable();
        // From here on the staged tables may be the target's only tables: a failure leaves
        // them to the next restore rather than dropping them.
        const std::vector<std::string> staged = std::move(m_stagedNames);
        m_stagedNames.clear();
        m_database->ReplaceWithStagedTables(m_transaction.get(), staged);
      }
      m_transaction->Commit();
      m_transaction.reset();
      m_database->SetLogSerialNo(m_logSerialNo);
    }
    ok = parsed && !skipped;
  } catch (const EBaseException& error) {
    wxLogError("%s", wxString::FromUTF8(Format(XMLMessages::kImportAborted,
                                               error.GetMessageText())));
    ok = false;
  }
  if (!ok) DropStagedTables();

  // Whatever happened: the peer and an open transaction go, and the database is closed.
  ReleaseAll();
  return ok;
}

void CXMLImport::DropStagedTables() {
  if (m_scope != CDatabase::RestoreScope::StagedTables || m_stagedNames.empty()) return;
  m_revisionStream.reset();
  m_peer.reset();
  try {
    if (m_transaction) m_transaction->Abort();
    m_transaction = std::make_unique<CTransaction>(*m_database, kTransactionTimeoutMs);
    for (const std::string& name : m_stagedNames) {
      m_database->DropNamedTable(m_transaction.get(), CDatabase::RestoreStagingName(name));
    }
    m_transaction->Commit();
  } catch (const EBaseException& error) {
    // The target's own tables are untouched; only staged tables may be left, which the next
    // restore of the same tables replaces.
    wxLogError("%s",
               wxString::FromUTF8(Format(XMLMessages::kImportAborted, error.GetMessageText())));
  }
  m_transaction.reset();
  m_stagedNames.clear();
}

// ---- failures -----------------------------------------------------------------------------

void CXMLImport::Warn(const std::string& message) {
  if (m_tableContext) {
    wxLogWarning("%s", wxString::FromUTF8(Format(XMLMessages::kTableContext, m_tableName)));
    m_tableContext = false;
  }
  wxLogWarning("%s", wxString::FromUTF8(message));
}

void CXMLImport::Skip(const char* format, const EBaseException& error) {
  Warn(Format(format, error.GetMessageText()));
  ++m_skipped;
}

void CXMLImport::Fail(const EBaseException& error) {
  m_peer.reset();
  Stop(error);
}

// ---- tables -------------------------------------------------------------------------------

void CXMLImport::BeginTable(const std::string& name, bool usesAutoInc,
                            std::uint32_t nextAutoIncValue) {
  m_fields.RemoveAll();
  m_indexes.RemoveAll();
  m_tableName = name;
  m_usesAutoInc = usesAutoInc;
  m_nextAutoIncValue = nextAutoIncValue;
  m_tableContext = true;
  m_skipRecord = false;
}

void CXMLImport::AddSchemaField(const std::string& name, FieldType type, std::uint32_t options) {
  TSchemaField field;
  field.Name = name;
  field.Type = type;
  field.Options = options;
  m_fields.Add(std::move(field));
}

void CXMLImport::AddIndex(const CArray<std::uint16_t>& fields, bool duplicates) {
  TSchemaIndex index;
  index.Fields = fields;
  index.Duplicates = duplicates ? 1 : 0;
  m_indexes.Add(std::move(index));
}

bool CXMLImport::MakePeer(bool revisionTable) {
  if (m_peer) return true;
  if (!m_transaction) return false;
  try {
    std::string name = m_tableName;
    if (m_scope == CDatabase::RestoreScope::StagedTables) {
      // Recorded before the peer is made: a peer that fails half-way may leave a table.
      if (std::find(m_stagedNames.begin(), m_stagedNames.end(), name) == m_stagedNames.end()) {
        m_stagedNames.push_back(name);
      }
      name = CDatabase::RestoreStagingName(name);
    }
    m_peer.reset(m_database->CreateImportPeer(m_transaction.get(), name, revisionTable, m_fields,
                                              m_indexes, m_usesAutoInc, m_nextAutoIncValue));
  } catch (const EBaseException& error) {
    Fail(error);
    return false;
  }
  return m_peer != nullptr;
}

void CXMLImport::CommitTable() {
  // In one transaction the tables wait for the end of the dump.
  if (m_scope == CDatabase::RestoreScope::OneTransaction) return;
  m_transaction->Commit();
  m_transaction = std::make_unique<CTransaction>(*m_database, kTransactionTimeoutMs);
}

void CXMLImport::EndTable() {
  if (!MakePeer(false)) return;
  try {
    m_peer->WriteSchema();
    m_peer.reset();
    CommitTable();
  } catch (const EBaseException& error) {
    Fail(error);
    return;
  }
  m_tableName.clear();
}

void CXMLImport::BeginRevTable(const std::string& name) {
  m_tableName = name;
  m_tableContext = true;
  if (m_peer) return;
  m_fields.RemoveAll();
  m_indexes.RemoveAll();
  m_usesAutoInc = false;
  m_nextAutoIncValue = 0;
  MakePeer(true);
}

void CXMLImport::EndRevTable() {
  if (!m_peer) return;
  try {
    m_peer->WriteSchema();
  } catch (const EBaseException& error) {
    Fail(error);
    return;
  }
  // The data is committed with the next table or at the end.
  m_peer.reset();
}

// ---- records ------------------------------------------------------------------------------

void CXMLImport::BeginProcessRecordData() {
  if (!MakePeer(false)) return;
  m_skipRecord = false;
  try {
    m_peer->BeginRecord();
  } catch (const EBaseException& error) {
    Warn(Format(XMLMessages::kFieldProcessing, error.GetMessageText()));
    m_skipRecord = true;
  }
}

template <typename Put>
void CXMLImport::PutValue(Put&& put) {
  if (m_skipRecord || !m_peer) return;
  try {
    put(*m_peer);
  } catch (const EBaseException& error) {
    Warn(Format(XMLMessages::kFieldProcessing, error.GetMessageText()));
    m_skipRecord = true;
  }
}

void CXMLImport::EndProcessRecordData() {
  if (!m_peer) return;
  if (m_skipRecord) {
    ++m_skipped;
    return;
  }
  try {
    m_peer->EndRecord();
  } catch (const VCM::EDataCorruption&) {
    Warn(XMLMessages::kRecordCorruption);
    ++m_skipped;
  } catch (const EBaseException& error) {
    Skip(XMLMessages::kAddFailed, error);
  }
}

void CXMLImport::ProcessDataValue(ElementId element, const std::string& text) {
  PutValue([&](CTableImportPeer& peer) {
    switch (element) {
      case kIdInt8Data: peer.PutInt8(static_cast<std::int8_t>(SignedValue(text))); break;
      case kIdUInt8Data: peer.PutUInt8(static_cast<std::uint8_t>(SignedValue(text))); break;
      case kIdUInt16Data: peer.PutUInt16(static_cast<std::uint16_t>(LeadingDigits(text))); break;
      case kIdUInt32Data: peer.PutUInt32(LeadingDigits(text)); break;
      case kIdString1Data: peer.PutString1(text); break;
      case kIdString2Data: peer.PutString2(text); break;
      case kIdString4Data: peer.PutString4(text); break;
      case kIdTimestampData: {
        wxDateTime date;
        if (!VCM::ParseISODateTime(text, false, date)) VCM::SetInvalidDateTime(date);
        peer.PutTimestamp(date);
        break;
      }
      case kIdFilePathData: {
        VCM::CFilePath path;
        path.SetPath(text);
        peer.PutFilePath(path);
        break;
      }
      default: break;
    }
  });
}

void CXMLImport::ProcessBinaryValue(ElementId element, const VCM::CByteBuffer& bytes) {
  PutValue([&](CTableImportPeer& peer) {
    if (element == kIdBinaryData) {
      peer.PutBinary(bytes);
    } else if (element == kIdSHA1Data || element == kIdIdentityData) {
      // A value of another length than 20 bytes stores 20 zero bytes.
      std::array<std::uint8_t, CTableImportPeer::kHash20Size> value{};
      if (bytes.GetLength() == value.size()) {
        std::copy(bytes.GetData(), bytes.GetData() + value.size(), value.begin());
      }
      peer.PutHash20(value);
    }
  });
}

void CXMLImport::ProcessArrayValue(const CArray<std::uint32_t>& values) {
  PutValue([&](CTableImportPeer& peer) { peer.PutUInt32Array(values); });
}

void CXMLImport::ProcessDirectoryValue(VCM::CDirectoryData& directory) {
  PutValue([&](CTableImportPeer& peer) { peer.PutDirectoryData(directory); });
}

void CXMLImport::ProcessDirectory2Value(VCM::CDirectoryData2& directory) {
  PutValue([&](CTableImportPeer& peer) { peer.PutDirectoryData2(directory); });
}

void CXMLImport::ProcessPropertiesValue(const VCM::CPropertyList& properties) {
  PutValue([&](CTableImportPeer& peer) { peer.PutProperties(properties); });
}

void CXMLImport::ProcessIntegrationsValue(const CArray<VCM::TIntegration>& integrations) {
  PutValue([&](CTableImportPeer& peer) { peer.PutIntegrations(integrations); });
}

// ---- revision data ------------------------------------------------------------------------

void CXMLImport::DropRevisionStream() {
  if (!m_revisionStream) return;
  try {
    m_revisionStream->Abort();
  } catch (const EBaseException& error) {
    Warn(Format(XMLMessages::kAddFailed, error.GetMessageText()));
  }
  m_revisionStream.reset();
}

void CXMLImport::BeginProcessRevRecord(std::uint32_t fileId, std::uint32_t streamId,
                                       std::uint32_t revision) {
  DropRevisionStream();
  m_revisionFailed = false;
  if (!m_peer) return;
  try {
    m_revisionStream.reset(m_peer->CreateRevisionStream(fileId, streamId, revision));
  } catch (const EBaseException& error) {
    Skip(XMLMessages::kAddFailed, error);
    m_revisionFailed = true;
    return;
  }
  if (!m_revisionStream) {
    // The bytes have nowhere to go: the revision is dropped, and counted.
    Warn(Format(XMLMessages::kRevisionDropped, revision, fileId, streamId));
    ++m_skipped;
    m_revisionFailed = true;
  }
}

void CXMLImport::ProcessRevRecordData(const std::uint8_t* bytes, std::uint32_t count) {
  if (!m_revisionStream) return;
  try {
    m_revisionStream->Write(bytes, count);
  } catch (const EBaseException& error) {
    Skip(XMLMessages::kAddFailed, error);
    m_revisionFailed = true;
    DropRevisionStream();
  }
}

void CXMLImport::EndProcessRevRecord() {
  if (!m_revisionStream) return;
  try {
    m_revisionStream->Close();
  } catch (const EBaseException& error) {
    if (!m_revisionFailed) Skip(XMLMessages::kAddFailed, error);
    DropRevisionStream();
    return;
  }
  m_revisionStream.reset();
}

void CXMLImport::ProcessFragRefRecord(std::uint32_t fileId, std::uint32_t streamId,
                                      std::uint32_t revision, std::uint32_t fragment,
                                      const VCM::CSHA256Hash::Digest& hash,
                                      std::uint32_t length) {
  if (!m_peer) return;
  try {
    m_peer->AddRevisionRow(fileId, streamId, revision, fragment, hash, length);
  } catch (const EBaseException& error) {
    Skip(XMLMessages::kFragRefFailed, error);
  }
}

void CXMLImport::ProcessFragment(const VCM::CSHA256Hash::Digest& hash, std::uint16_t type,
                                 std::uint32_t referenceCount, const VCM::CByteBuffer& data) {
  if (!m_peer) return;
  try {
    m_peer->AddFragment(hash, data, type, static_cast<std::int32_t>(referenceCount));
  } catch (const EBaseException& error) {
    Skip(XMLMessages::kFragmentFailed, error);
  }
}

}  // namespace KORVAN::VDB
