/*
 * Walks the tables of a database and writes each selected one to a compressed XML file. Run drives
 * the walk: record tables go through WriteTable, which decodes each row field by field, and
 * revision tables through WriteRevTable, which writes either fragments or whole revisions.
 * Decoding relies on the record's read position, so fields have to be taken in schema order.
 * Binary values pass through WriteBase64 in one or more pieces and need a closing EndBase64 before
 * the next value. Exceptions, refused writes (m_writeFailed) and left-out data (m_skipped) are
 * recorded separately, and each of them makes Run return false.
 */
#include "vdb_xml/CXMLExport.h"

#include <wx/filefn.h>
#include <wx/log.h>

#include <algorithm>
#include <array>
#include <utility>

#include "streams/CReadStream.h"
#include "streams/StreamFlags.h"
#include "vcm/CDirectoryData.h"
#include "vcm/CDirectoryData2.h"
#include "vcm/CFilePath.h"
#include "vcm/CPropertyList.h"
#include "vcm/CRecordBuffer.h"
#include "vcm/DateTime.h"
#include "vcm/EBaseException.h"
#include "vcm/Exceptions.h"
#include "vcm/LibXml2Calls.h"
#include "vcm/TIntegration.h"
#include "vcm/TextUtils.h"
#include "vcm/Utf8.h"
#include "vcm/XmlText.h"
#include "vdb/CDatabase.h"
#include "vdb/CTableExportPeer.h"
#include "vdb_xml/CDBRevisionStreams.h"
#include "vdb_xml/Messages.h"
#include "vdb_xml/XMLNames.h"

namespace KORVAN::VDB {

namespace {

// Written raw into the element text. An XML parser turns this pair into a single line feed on
// reading, so a decoder has to skip either form.
constexpr char kLineBreak[] = "\r\n";

// The next n bytes of the record at its read position; EDataCorruption when fewer remain.
const std::uint8_t* TakeBytes(VCM::CRecordBuffer& row, std::uint32_t n) {
  const std::uint32_t position = row.GetReadPosition();
  // The position is tested first because the subtraction is unsigned: with length 10 and position
  // 12 it would wrap to a huge number and pass. Comparing the remainder with n also avoids an
  // overflow in position + n. With length 10, position 8 and n 4, the remainder 2 is too small and
  // the call throws.
  if (position > row.GetLength() || row.GetLength() - position < n) throw VCM::EDataCorruption();
  row.SetReadPosition(position + n);
  // Points into the record's own buffer, so it has to be used before the next row is loaded.
  return row.GetData() + position;
}

// A field of a 32-bit byte count and the bytes.
std::pair<const std::uint8_t*, std::uint32_t> TakeCounted(VCM::CRecordBuffer& row) {
  // The count comes from the record itself; one larger than the bytes left makes TakeBytes throw.
  const std::uint32_t n = row.ReadUInt32();
  return {TakeBytes(row, n), n};
}

const char* BoolText(bool value) { return value ? "true" : "false"; }

// Whether a text goes into the dump as base64: valid UTF-8 that XML cannot carry. Other invalid
// UTF-8 is left to the writer, which refuses it (records never hold it).
bool NeedsEncoding(const std::string& text) {
  // A text with the byte 0x01 is valid UTF-8 but not allowed in XML, so it is encoded; one with
  // the byte 0xFF is not UTF-8 and gives false.
  return !VCM::IsXmlText(text) && VCM::IsValidUtf8(text);
}

}  // namespace

// Only a reference is kept, so the database has to outlive this object's use.
CXMLExport::CXMLExport(CDatabase& database) : m_database(database) {}

CXMLExport::~CXMLExport() = default;

bool CXMLExport::Selected(const std::string& name) const {
  // No patterns means no filter. Run keeps at least one piece for a non-empty pattern text, so
  // even "," does not turn into a request for every table.
  if (m_patterns.empty()) return true;
  const wxString text = wxString::FromUTF8(name);
  for (const std::string& pattern : m_patterns) {
    // One matching pattern is enough. The false turns off the special treatment of a leading dot,
    // so "*" also matches a name that begins with one.
    if (wxMatchWild(wxString::FromUTF8(pattern), text, false)) return true;
  }
  return false;
}

bool CXMLExport::Run(const std::string& outputPath, const std::string& tablePatterns) {
  // An object can run more than once; a count left from an earlier run would make this one fail.
  m_skipped = 0;
  m_writeFailed = false;
  m_patterns.clear();
  if (!tablePatterns.empty()) {
    // Empty pieces between separators are kept (they match only an empty name).
    std::string piece;
    for (const char c : tablePatterns) {
      if (c == ',' || c == ';') {
        m_patterns.push_back(std::move(piece));
        // A moved-from string has an unspecified value, so it is cleared before the next piece is
        // collected.
        piece.clear();
      } else {
        piece += c;
      }
    }
    // The last piece has no separator after it: "a,b;c*" stores "a" and "b" in the loop and "c*"
    // here.
    m_patterns.push_back(std::move(piece));
  }
  if (!m_writer.Open(outputPath, false, true)) return false;
  // Has to come before the walk, since the revision streams read in WriteRevTable are to be made
  // by this factory.
  CDBRevisionStreams::Install();

  // The back end's cursor for the walk. It starts as null and is passed unchanged to each call; a
  // value still set after the try block means the walk was cut short.
  void* state = nullptr;
  bool ok = true;
  try {
    StartElement(XMLNames::kRoot);
    m_writer.WriteAttribute("xmlns:xsi", XMLNames::kSchemaInstance);
    m_writer.WriteAttribute("xsi:noNamespaceSchemaLocation", XMLNames::kSchemaLocation);
    StartElement(XMLNames::kDatabase);
    m_writer.WriteUIntAttribute("LogSerialNo", m_database.GetLogSerialNo());

    std::string name;
    bool revisionTable = false;
    CTableExportPeer* peer = nullptr;
    // Each call refills m_fields and m_indexes, so they describe the current table only and have
    // to be used before the next call.
    while (m_database.GetNextExportTable(state, name, revisionTable, peer, m_fields, m_indexes)) {
      // Takes the peer over before any test, so that tables passed over by the continue below free
      // theirs as well.
      const std::unique_ptr<CTableExportPeer> owned(peer);
      if (owned == nullptr || !Selected(name)) continue;
      if (revisionTable) {
        WriteRevTable(name, *owned);
      } else if (!m_fields.IsEmpty()) {
        // Rows can be decoded only with field definitions; a record table without them is passed
        // over and does not count as skipped.
        WriteTable(name, *owned);
      }
    }
    EndElement();  // Database
    EndElement();  // Korvan
  } catch (const EBaseException& error) {
    std::string message;
    // The text is passed as an argument to "%s" so that percent signs in an error message or a
    // table name are not read as placeholders.
    wxLogError("%s", wxString::FromUTF8(
                         VCM::Printf(message, XMLMessages::kExportException,
                                     error.GetMessageText())));
    ok = false;
  }
  // A walk ended by an error is run to its end, so that the back end frees its state.
  while (state != nullptr) {
    std::string name;
    bool revisionTable = false;
    CTableExportPeer* peer = nullptr;
    try {
      // A false result ends the loop even if the state is still set, so it cannot spin on a
      // finished walk.
      if (!m_database.GetNextExportTable(state, name, revisionTable, peer, m_fields, m_indexes)) {
        break;
      }
    } catch (const EBaseException&) {
      break;  // already failed; the walk cannot go on
    }
    // Nothing more is written at this point, but each peer handed out still has to be freed.
    delete peer;
  }
  // A failed close (a full disk, a gzip trailer not written) loses the file.
  if (!m_writer.Close() || m_writeFailed) ok = false;
  // Reported only if nothing else failed. The document is complete apart from the counted gaps,
  // yet the result turns to false.
  if (ok && m_skipped > 0) {
    std::string message;
    wxLogError("%s", wxString::FromUTF8(VCM::Printf(message, XMLMessages::kExportSkipped,
                                                    static_cast<unsigned>(m_skipped))));
    ok = false;
  }
  return ok;
}

void CXMLExport::EndElement() {
  // libxml2 reports an error as a negative value. It is only noted here; the walk goes on and Run
  // looks at the flag after closing the file.
  if (xmlTextWriterEndElement(m_writer.GetTextWriter()) < 0) m_writeFailed = true;
}

void CXMLExport::WriteRaw(const std::string& text) {
  // Empty text is normal: a piece of one or two bytes may complete no base64 group, and EndBase64
  // often has nothing left to add.
  if (text.empty()) return;
  // Raw output is not escaped. Base64 has no character that needs it, and the escaping call would
  // turn the CR of each line break into a character reference.
  if (xmlTextWriterWriteRaw(m_writer.GetTextWriter(),
                            reinterpret_cast<const xmlChar*>(text.c_str())) < 0) {
    m_writeFailed = true;
  }
}

// ---- record tables ------------------------------------------------------------------------

void CXMLExport::WriteTable(const std::string& name, CTableExportPeer& peer) {
  const bool autoInc = peer.UsesAutoInc();
  StartElement(XMLNames::kTable);
  m_writer.WriteAttribute("Name", name);
  m_writer.WriteAttribute("UsesAutoInc", BoolText(autoInc));
  // The next value is asked for only when the table uses one; otherwise 0 is written.
  m_writer.WriteUIntAttribute("NextAutoIncValue", autoInc ? peer.GetNextAutoIncValue() : 0);

  StartElement(XMLNames::kSchema);
  for (std::int32_t field = 0; field < m_fields.GetCount(); ++field) {
    StartElement(XMLNames::kSchemaField);
    m_writer.WriteFieldAttribute("ID", name, field);
    m_writer.WriteAttribute("Name", m_fields[field].Name);
    m_writer.WriteAttribute("Type", XMLNames::TypeName(m_fields[field].Type));
    // Keeps the low 16 bits: 0x12345 is written as 0x2345.
    m_writer.WriteUInt16Attribute("Options", static_cast<std::uint16_t>(m_fields[field].Options));
    EndElement();
  }
  EndElement();

  if (!m_indexes.IsEmpty()) {
    StartElement(XMLNames::kIndexes);
    for (const TSchemaIndex& index : m_indexes) {
      StartElement(XMLNames::kIndex);
      m_writer.WriteUIntAttribute("FieldCount", static_cast<std::uint32_t>(index.Fields.GetCount()));
      m_writer.WriteAttribute("AllowDuplicates", BoolText(index.Duplicates != 0));
      for (const std::uint16_t field : index.Fields) {
        StartElement(XMLNames::kIndexField);
        m_writer.WriteUIntAttribute("FieldIndex", field);
        // Names the same field as FieldIndex, in the form SchemaField uses for its ID: index 2 of
        // table T gives "T-Field-2".
        m_writer.WriteFieldAttribute("FieldID", name, field);
        EndElement();
      }
      EndElement();
    }
    EndElement();
  }

  StartElement(XMLNames::kData);
  VCM::CRecordBuffer row;
  // One buffer serves all rows, so a large table is written without being held in memory.
  for (bool more = peer.GetFirstRow(row); more; more = peer.GetNextRow(row)) {
    // The fields are decoded from the read position onward, so each row has to start at 0.
    row.SetReadPosition(0);
    WriteRecord(name, row);
  }
  EndElement();  // Data
  EndElement();  // Table
}

void CXMLExport::WriteRecord(const std::string& name, VCM::CRecordBuffer& row) {
  StartElement(XMLNames::kRecordData);
  for (std::int32_t field = 0; field < m_fields.GetCount(); ++field) {
    // Each call must consume exactly the bytes of its field, because the next field starts where
    // it stops. A wrong length would garble the rest of the row.
    WriteValue(name, field, m_fields[field].Type, row);
  }
  EndElement();
}

void CXMLExport::WriteValue(const std::string& name, std::int32_t field, FieldType type,
                            VCM::CRecordBuffer& row) {
  const char* element = XMLNames::ValueElement(type);
  if (element == nullptr) return;  // 17, 18: nothing is stored for the field
  // From here on the element is open, so a case has to leave by break and reach the EndElement at
  // the bottom; a return would unbalance the document.
  StartElement(element);
  // Attributes have to precede all content in libxml2's text writer. Cases that add a count or an
  // encoding therefore do so before any text or child element.
  m_writer.WriteFieldAttribute("FieldID", name, field);
  switch (type) {
    // The stored byte is written as a signed number and not reduced to 0 or 1: 0xFF becomes -1.
    case FieldType::Bool: m_writer.WriteInt8Text(static_cast<std::int8_t>(*TakeBytes(row, 1))); break;
    case FieldType::UInt8: m_writer.WriteUInt8Text(*TakeBytes(row, 1)); break;
    case FieldType::UInt16: {
      const std::uint8_t* p = TakeBytes(row, 2);
      // Stored with the high byte first: 01 02 gives 258.
      m_writer.WriteUInt16Text(static_cast<std::uint16_t>((p[0] << 8) | p[1]));
      break;
    }
    case FieldType::UInt32: m_writer.WriteUInt32Text(row.ReadUInt32()); break;
    case FieldType::String1: WriteTextValue(row.ReadString1()); break;
    case FieldType::String2: WriteTextValue(row.ReadString2()); break;
    case FieldType::String4: WriteTextValue(row.ReadString4()); break;
    case FieldType::UInt32Array: {
      CArray<std::uint32_t> values;
      row.ReadUInt32Array(values);
      m_writer.WriteUIntAttribute("ElementCount", static_cast<std::uint32_t>(values.GetCount()));
      for (const std::uint32_t value : values) {
        StartElement(XMLNames::kUInt32ArrayElement);
        m_writer.WriteUInt32Text(value);
        EndElement();
      }
      break;
    }
    case FieldType::Binary: {
      const auto [bytes, n] = TakeCounted(row);
      WriteBase64(bytes, n);
      // Needed even after a single piece: of 4 bytes, WriteBase64 writes the first 3 as a group
      // and keeps the last one pending.
      EndBase64();
      break;
    }
    case FieldType::SHA1:
    case FieldType::Identity:
      // Both types have a fixed size, so no byte count precedes them in the record.
      WriteBase64(TakeBytes(row, VCM::RecordField::kSha1Size), VCM::RecordField::kSha1Size);
      EndBase64();
      break;
    case FieldType::Directory: {
      const auto [bytes, n] = TakeCounted(row);
      VCM::CDirectoryData directory;
      directory.SetData(bytes, n);
      std::string entryName;
      std::uint32_t id = 0;
      // GetNext moves the position on, and 0 marks the end. As the position is tested before the
      // call, an entry whose reading brings it to 0 is still written, and an empty directory
      // writes none.
      for (std::uint32_t position = directory.GetFirst();
           position != 0 && directory.GetNext(position, entryName, id);) {
        StartElement(XMLNames::kDirectoryElement);
        m_writer.WriteUIntAttribute("ID", id);
        WriteTextValue(entryName);
        EndElement();
      }
      break;
    }
    case FieldType::Timestamp:
      m_writer.WriteText(VCM::FormatISODateTimeUTC(VCM::ReadDateTimeFromRecord(row)));
      break;
    case FieldType::FilePath: {
      VCM::CFilePath path;
      row.ReadFilePath(path);
      WriteTextValue(path.GetPath(false));
      break;
    }
    case FieldType::Properties: {
      VCM::CPropertyList properties;
      row.ReadPropertyList(properties);
      std::int32_t offset = 0;
      for (VCM::TPropertyItem item; properties.NextItem(offset, item);) {
        if (item.Length == 0) continue;
        StartElement(XMLNames::kPropertiesElement);
        m_writer.WriteUInt16Attribute("Key", item.Id);
        WriteBase64(item.Value, item.Length);
        EndBase64();
        EndElement();
      }
      break;
    }
    case FieldType::Integrations: {
      CArray<VCM::TIntegration> list;
      row.ReadIntegrations(list);
      m_writer.WriteUIntAttribute("IntegrationCount", static_cast<std::uint32_t>(list.GetCount()));
      for (const VCM::TIntegration& entry : list) {
        StartElement(XMLNames::kIntegration);
        m_writer.WriteUIntAttribute("Stream", entry.Stream);
        m_writer.WriteUIntAttribute("File", entry.File);
        m_writer.WriteUIntAttribute("BaseRevision", entry.BaseRevision);
        m_writer.WriteUIntAttribute("RevisionCount",
                                    static_cast<std::uint32_t>(entry.Revisions.GetCount()));
        for (const std::uint32_t revision : entry.Revisions) {
          StartElement(XMLNames::kIntegrationRevision);
          m_writer.WriteUInt32Text(revision);
          EndElement();
        }
        EndElement();
      }
      break;
    }
    case FieldType::Directory2: {
      const auto [bytes, n] = TakeCounted(row);
      VCM::CDirectoryData2 directory;
      directory.SetData(bytes, n);
      std::string entryName;
      std::uint32_t id = 0;
      std::uint32_t revision = 0;
      std::uint32_t syncLevel = 0;
      std::uint64_t extra = 0;
      for (std::uint32_t position = directory.GetFirst();
           position != 0 &&
           directory.GetNext(position, entryName, id, revision, syncLevel, extra);) {
        StartElement(XMLNames::kDirectory2Element);
        const bool encoded = NeedsEncoding(entryName);
        // The name is an attribute here, so WriteTextValue, which writes element content, cannot
        // be used. Encoding on this element refers to Name.
        m_writer.WriteAttribute("Name", encoded ? VCM::Base64Text(entryName) : entryName);
        m_writer.WriteUIntAttribute("ID", id);
        m_writer.WriteUIntAttribute("Revision", revision);
        m_writer.WriteUIntAttribute("SyncLevel", syncLevel);
        if (encoded)
          m_writer.WriteAttribute(XMLNames::kEncodingAttribute, XMLNames::kBase64Encoding);
        EndElement();
      }
      break;
    }
    default: break;
  }
  EndElement();
}

// ---- revision data ------------------------------------------------------------------------

void CXMLExport::WriteRevTable(const std::string& name, CTableExportPeer& peer) {
  StartElement(XMLNames::kRevTable);
  m_writer.WriteAttribute("Name", name);
  // The table has one of two layouts. With fragments, the references of all revisions come first
  // and each stored fragment follows once, however many revisions share it.
  if (peer.HasFragments()) {
    std::uint32_t fileId = 0;
    std::uint32_t streamId = 0;
    std::uint32_t revision = 0;
    std::uint32_t fragment = 0;
    std::uint32_t length = 0;
    VCM::CSHA256Hash::Digest hash{};
    while (peer.GetNextFragmentRow(fileId, streamId, revision, fragment, hash, length)) {
      StartElement(XMLNames::kFragRef);
      m_writer.WriteUIntAttribute("ID", fileId);
      m_writer.WriteUIntAttribute("StreamID", streamId);
      m_writer.WriteUIntAttribute("Revision", revision);
      m_writer.WriteUIntAttribute("Fragment", fragment);
      m_writer.WriteHashAttribute(hash);
      m_writer.WriteUIntAttribute("Len", length);
      EndElement();
    }
    VCM::CByteBuffer data;
    std::uint16_t type = 0;
    std::int32_t referenceCount = 0;
    while (GetNextDataFragment(peer, hash, data, type, referenceCount)) {
      // A fragment nothing references is garbage waiting for collection.
      if (referenceCount == 0) continue;
      StartElement(XMLNames::kFragment);
      m_writer.WriteHashAttribute(hash);
      m_writer.WriteUInt16Attribute("Type", type);
      m_writer.WriteUIntAttribute("Refs", static_cast<std::uint32_t>(referenceCount));
      WriteBase64(data.GetData(), data.GetLength());
      EndBase64();
      EndElement();
    }
  } else {
    std::uint32_t fileId = 0;
    std::uint32_t streamId = 0;
    std::uint32_t revision = 0;
    VFH::CReadStream* opened = nullptr;
    std::array<std::uint8_t, kRevisionChunk> chunk{};
    for (bool more = peer.GetFirstRevision(fileId, streamId, revision, opened); more;
         more = peer.GetNextRevision(fileId, streamId, revision, opened)) {
      // Owned before the null test and freed at the end of each round, so only one revision's
      // stream is open in this loop at a time.
      const std::unique_ptr<VFH::CReadStream> stream(opened);
      // Tested before the Record element is started; otherwise an unreadable revision would look
      // like an empty one in the dump.
      if (stream == nullptr) {
        ++m_skipped;
        std::string message;
        wxLogWarning("%s", wxString::FromUTF8(VCM::Printf(
                               message, XMLMessages::kRevisionUnreadable, revision, fileId,
                               streamId, name)));
        continue;
      }
      StartElement(XMLNames::kRecord);
      m_writer.WriteUIntAttribute("ID", fileId);
      m_writer.WriteUIntAttribute("StreamID", streamId);
      m_writer.WriteUIntAttribute("Revision", revision);
      // Text mode converts; otherwise the stored bytes as they are.
      const bool converting = stream->NeedsConversion();
      for (;;) {
        const std::uint32_t n = converting ? stream->ReadConverted(chunk.data(), kRevisionChunk)
                                           : stream->ReadRaw(chunk.data(), kRevisionChunk);
        // Only 0 ends the revision. A short read of 50 bytes is valid: 48 make whole groups and 2
        // wait in m_pending for the next piece.
        if (n == 0) break;
        // A full chunk of 72 bytes gives 96 characters, so the line is broken inside it and
        // m_lineLength carries the remaining 24 into the next call.
        WriteBase64(chunk.data(), n);
      }
      // Called once after the loop; calling it for each chunk could put padding in the middle of
      // the text and would restart the line count.
      EndBase64();
      EndElement();
    }
  }
  EndElement();  // RevTable
}

bool CXMLExport::GetNextDataFragment(CTableExportPeer& peer, VCM::CSHA256Hash::Digest& hash,
                                     VCM::CByteBuffer& data, std::uint16_t& type,
                                     std::int32_t& referenceCount) {
  // The counter belongs to one call, so a successful fetch gives the next fragment the full
  // allowance again.
  for (std::uint32_t failures = 0;;) {
    try {
      return peer.GetNextFragment(hash, data, type, referenceCount);
    } catch (const EBaseException& error) {
      // The fragment that failed is left out of the dump.
      ++failures;
      ++m_skipped;
      std::string message;
      // Failures 1 to 49 are logged and the fetch is tried again; the 50th gives up.
      if (failures >= kMaxFragmentFailures) {
        wxLogWarning("%s", wxString::FromUTF8(VCM::Printf(
                               message, XMLMessages::kFragmentBailingOut, error.GetMessageText())));
        // To the caller this looks like the ordinary end of the fragments, so the table is closed
        // properly and the export goes on. The failures counted in m_skipped still make Run return
        // false.
        return false;
      }
      wxLogWarning("%s", wxString::FromUTF8(VCM::Printf(message, XMLMessages::kFragmentIgnored,
                                                        error.GetMessageText())));
    }
  }
}

// ---- base64 -------------------------------------------------------------------------------

void CXMLExport::WriteTextValue(const std::string& text) {
  if (!NeedsEncoding(text)) {
    m_writer.WriteText(text);
    return;
  }
  // Has to come before the base64 text, which closes the start tag.
  m_writer.WriteAttribute(XMLNames::kEncodingAttribute, XMLNames::kBase64Encoding);
  WriteBase64(reinterpret_cast<const std::uint8_t*>(text.data()),
              static_cast<std::uint32_t>(text.size()));
  EndBase64();
}

void CXMLExport::WriteBase64(const std::uint8_t* data, std::uint32_t length) {
  // Holds the output of this call only; bytes that do not fill a group stay in m_pending.
  m_base64.clear();
  // Writes one 24-bit group as four characters, the first `digits` of them from the alphabet and
  // the rest as "=". The bytes 4D 61 6E give "TWFu".
  auto put = [&](std::uint32_t bits, int digits) {
    for (int i = 0; i < 4; ++i) {
      // The break goes before the character that starts a new line, not after the 72nd. A value of
      // 54 bytes fills exactly one line and gets no break; a 55th byte brings one.
      if (m_lineLength == kBase64LineLength) {
        m_base64 += kLineBreak;
        m_lineLength = 0;
      }
      m_base64 += i < digits ? VCM::kBase64Alphabet[(bits >> (18 - 6 * i)) & 0x3F] : '=';
      ++m_lineLength;
    }
  };
  std::uint32_t i = 0;
  while (i < length) {
    // Completes a group begun by an earlier piece. With 1 byte pending and 9 new ones, 2 fill that
    // group, 6 go out below as two groups and the last one stays pending.
    m_pending[m_pendingCount++] = data[i++];
    if (m_pendingCount == 3) {
      put((m_pending[0] << 16) | (m_pending[1] << 8) | m_pending[2], 4);
      m_pendingCount = 0;
    }
    if (m_pendingCount == 0) {
      // Whole groups straight from the data.
      for (; length - i >= 3; i += 3) put((data[i] << 16) | (data[i + 1] << 8) | data[i + 2], 4);
    }
  }
  WriteRaw(m_base64);
}

void CXMLExport::EndBase64() {
  m_base64.clear();
  if (m_pendingCount > 0) {
    // Missing bytes count as zero bits. A single 4D becomes 0x4D0000 and is written as "TQ=="; 4D
    // 61 becomes "TWE=".
    const std::uint32_t bits =
        (m_pending[0] << 16) | (m_pendingCount > 1 ? m_pending[1] << 8 : 0);
    // One test before the group is enough, because the line length of 72 is a multiple of 4 and no
    // group spans two lines.
    if (m_lineLength == kBase64LineLength) m_base64 += kLineBreak;
    for (std::uint32_t i = 0; i < 4; ++i) {
      m_base64 += i <= m_pendingCount ? VCM::kBase64Alphabet[(bits >> (18 - 6 * i)) & 0x3F] : '=';
    }
  }
  // Reset even when nothing was pending, so that the next value starts with an empty group and a
  // fresh line.
  m_pendingCount = 0;
  m_lineLength = 0;
  WriteRaw(m_base64);
}

}  // namespace KORVAN::VDB
