#include "vdb_xml/CXMLImportBase.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <span>

#include <wx/log.h>

#include "vcm/EBaseException.h"
#include "vcm/TextUtils.h"
#include "vdb_xml/Messages.h"

namespace KORVAN::VDB {

using namespace XMLNames;

namespace {

// True when every attribute was read. Every read is made, whether or not an earlier one failed
// (each reports its own missing or malformed attribute).
template <typename... Read>
bool AllRead(Read... read) {
  return (read && ...);
}

// The allowed children of an element, by its id.
std::span<const ElementId> Children(ElementId parent) {
  static constexpr ElementId kRootChildren[] = {kIdRoot};
  static constexpr ElementId kKorvanChildren[] = {kIdDatabase};
  static constexpr ElementId kDatabaseChildren[] = {kIdTable, kIdRevTable};
  static constexpr ElementId kTableChildren[] = {kIdSchema, kIdIndexes, kIdData};
  static constexpr ElementId kSchemaChildren[] = {kIdSchemaField};
  static constexpr ElementId kIndexesChildren[] = {kIdIndex};
  static constexpr ElementId kIndexChildren[] = {kIdIndexField};
  static constexpr ElementId kDataChildren[] = {kIdRecordData};
  static constexpr ElementId kValueChildren[] = {
      kIdInt8Data,       kIdUInt8Data,       kIdUInt16Data,    kIdUInt32Data,
      kIdString1Data,    kIdString2Data,     kIdString4Data,   kIdUInt32ArrayData,
      kIdBinaryData,     kIdSHA1Data,        kIdDirectoryData, kIdDirectory2Data,
      kIdTimestampData,  kIdFilePathData,    kIdPropertiesData, kIdIdentityData,
      kIdIntegrationsData};
  static constexpr ElementId kArrayChildren[] = {kIdUInt32ArrayElementData};
  static constexpr ElementId kDirectoryChildren[] = {kIdDirectoryElementData};
  static constexpr ElementId kDirectory2Children[] = {kIdDirectory2ElementData};
  static constexpr ElementId kPropertiesChildren[] = {kIdPropertiesElementData};
  static constexpr ElementId kIntegrationsChildren[] = {kIdIntegrationData};
  static constexpr ElementId kIntegrationChildren[] = {kIdIntegrationRevisionData};
  static constexpr ElementId kRevTableChildren[] = {kIdRecord, kIdFragRef, kIdFragment};
  auto list = [](const auto& array) { return std::span<const ElementId>(array); };
  switch (parent) {
    case kIdNone: return list(kRootChildren);
    case kIdRoot: return list(kKorvanChildren);
    case kIdDatabase: return list(kDatabaseChildren);
    case kIdTable: return list(kTableChildren);
    case kIdSchema: return list(kSchemaChildren);
    case kIdIndexes: return list(kIndexesChildren);
    case kIdIndex: return list(kIndexChildren);
    case kIdData: return list(kDataChildren);
    case kIdRecordData: return list(kValueChildren);
    case kIdUInt32ArrayData: return list(kArrayChildren);
    case kIdDirectoryData: return list(kDirectoryChildren);
    case kIdDirectory2Data: return list(kDirectory2Children);
    case kIdPropertiesData: return list(kPropertiesChildren);
    case kIdIntegrationsData: return list(kIntegrationsChildren);
    case kIdIntegrationData: return list(kIntegrationChildren);
    case kIdRevTable: return list(kRevTableChildren);
    default: return {};
  }
}

// Whether the element's value is its text, gathered whole.
bool IsTextValue(ElementId element) {
  switch (element) {
    case kIdInt8Data:
    case kIdUInt8Data:
    case kIdUInt16Data:
    case kIdUInt32Data:
    case kIdString1Data:
    case kIdString2Data:
    case kIdString4Data:
    case kIdTimestampData:
    case kIdFilePathData:
    case kIdUInt32ArrayElementData:
    case kIdIntegrationRevisionData: return true;
    default: return false;
  }
}

// Whether the element's text is base64 decoded into the byte buffer.
bool IsBase64Value(ElementId element) {
  switch (element) {
    case kIdBinaryData:
    case kIdSHA1Data:
    case kIdIdentityData:
    case kIdPropertiesElementData:
    case kIdFragment: return true;
    default: return false;
  }
}

// The element id of a name, in any case; kIdNone for an unknown name.
ElementId FindElement(const std::string& name) {
  for (std::size_t i = 0; i < kElements.size(); ++i) {
    if (strcasecmp(kElements[i], name.c_str()) == 0) return static_cast<ElementId>(i);
  }
  return kIdNone;
}

// A text that is entirely an unsigned decimal number of 32 bits; 0 otherwise.
std::uint32_t UnsignedValue(const std::string& text) {
  if (text.empty() || text.size() > 10 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return 0;
  }
  const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
  return value <= 0xFFFFFFFFull ? static_cast<std::uint32_t>(value) : 0;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

CXMLImportBase::CXMLImportBase() : m_stack{kIdNone} {}

CXMLImportBase::~CXMLImportBase() = default;

void CXMLImportBase::ResetReader() {
  m_stack.assign(1, kIdNone);
  SetErrorFlag(false);
  m_readerSkipped = 0;
}

void CXMLImportBase::Abort() {
  SetErrorFlag(true);
  m_stack.clear();
}

void CXMLImportBase::Stop(const EBaseException& error) {
  // Exceptions never cross the XML library: the reading ends here, reported.
  std::string message;
  wxLogError("%s", wxString::FromUTF8(
                       VCM::Printf(message, XMLMessages::kImportAborted, error.GetMessageText())));
  Abort();
}

// ---- attributes ---------------------------------------------------------------------------

const std::string* CXMLImportBase::TAttributes::Find(const char* name) const {
  for (std::size_t i = 0; i < Names.size() && i < Values.size(); ++i) {
    if (strcasecmp(Names[i].c_str(), name) == 0) return &Values[i];
  }
  return nullptr;
}

bool CXMLImportBase::Text(const TAttributes& attributes, const char* name, std::string& value) {
  const std::string* found = attributes.Find(name);
  if (found == nullptr) {
    SetErrorFlag(true);
    return false;
  }
  value = *found;
  return true;
}

bool CXMLImportBase::Integer(const TAttributes& attributes, const char* name,
                             std::int64_t& value) {
  const std::string* found = attributes.Find(name);
  if (found == nullptr) {
    SetErrorFlag(true);
    return false;
  }
  // The leading digits (with a sign); 0 when there are none.
  value = std::strtoll(found->c_str(), nullptr, 10);
  return true;
}

bool CXMLImportBase::UInt32(const TAttributes& attributes, const char* name,
                            std::uint32_t& value) {
  std::int64_t read = 0;
  if (!Integer(attributes, name, read)) return false;
  value = static_cast<std::uint32_t>(read);
  return true;
}

bool CXMLImportBase::Flag(const TAttributes& attributes, const char* name, bool& value) {
  const std::string* found = attributes.Find(name);
  if (found == nullptr) {
    SetErrorFlag(true);
    return false;
  }
  value = strcasecmp(found->c_str(), "true") == 0;
  return true;
}

bool CXMLImportBase::Hash(const TAttributes& attributes, VCM::CSHA256Hash::Digest& hash) {
  std::string text;
  if (!Text(attributes, "Hash", text)) return false;
  bool valid = text.size() == 2 * hash.size();
  for (std::size_t i = 0; valid && i < hash.size(); ++i) {
    const int high = HexDigit(text[2 * i]);
    const int low = HexDigit(text[2 * i + 1]);
    valid = high >= 0 && low >= 0;
    if (valid) hash[i] = static_cast<std::uint8_t>((high << 4) | low);
  }
  if (!valid) SetErrorFlag(true);
  return valid;
}

// ---- events -------------------------------------------------------------------------------

void CXMLImportBase::OnStartElement(const std::string& name, const std::vector<std::string>& names,
                                    const std::vector<std::string>& values) {
  if (m_stack.empty()) return;
  const ElementId element = FindElement(name);
  const std::span<const ElementId> children = Children(m_stack.back());
  if (element == kIdNone ||
      std::find(children.begin(), children.end(), element) == children.end()) {
    Abort();
    return;
  }
  m_stack.push_back(element);
  const TAttributes attributes{names, values};
  try {
    Start(element, attributes);
  } catch (const EBaseException& error) {
    Stop(error);
  }
}

void CXMLImportBase::OnText(std::string_view text) {
  if (m_stack.empty()) return;
  const ElementId element = m_stack.back();
  try {
    TakeText(element, text);
  } catch (const EBaseException& error) {
    Stop(error);
  }
}

void CXMLImportBase::TakeText(ElementId element, std::string_view text) {
  if (IsTextValue(element)) {
    m_text.append(text);
  } else if (element == kIdDirectoryElementData) {
    m_entryName.append(text);
  } else if (IsBase64Value(element)) {
    m_decoder.Decode(text.data(), static_cast<std::uint32_t>(text.size()));
  } else if (element == kIdRecord) {
    // Each piece is handed on as it decodes; a group it leaves incomplete waits for the next.
    m_decoder.DiscardOutput();
    m_decoder.Decode(text.data(), static_cast<std::uint32_t>(text.size()));
    if (m_decoder.GetLength() > 0) ProcessRevRecordData(m_decoder.GetData(), m_decoder.GetLength());
  }
}

void CXMLImportBase::OnEndElement() {
  if (m_stack.empty()) return;
  const ElementId element = m_stack.back();
  try {
    End(element);
  } catch (const EBaseException& error) {
    Stop(error);
  }
  // The end handler may have ended the reading.
  if (!m_stack.empty()) m_stack.pop_back();
}

void CXMLImportBase::StartBase64() {
  m_decoder.Reset();
  m_bytes.SetLength(0);
}

const VCM::CByteBuffer& CXMLImportBase::DecodedBytes() {
  m_bytes.SetData(m_decoder.GetData(), m_decoder.GetLength());
  return m_bytes;
}

bool CXMLImportBase::Encoded(const TAttributes& attributes) {
  const std::string* encoding = attributes.Find(kEncodingAttribute);
  if (encoding == nullptr) return false;
  if (strcasecmp(encoding->c_str(), kBase64Encoding) == 0) return true;
  SetErrorFlag(true);  // a form this reader does not know: the text is taken as it stands
  return false;
}

std::string CXMLImportBase::DecodeText(const std::string& text) {
  VFH::CBase64Decoder decoder;
  decoder.Decode(text.data(), static_cast<std::uint32_t>(text.size()));
  return std::string(reinterpret_cast<const char*>(decoder.GetData()), decoder.GetLength());
}

void CXMLImportBase::Start(ElementId element, const TAttributes& attributes) {
  if (IsTextValue(element)) {
    m_text.clear();
    m_textEncoded = Encoded(attributes);
  }
  switch (element) {
    case kIdDatabase: {
      const std::string* serial = attributes.Find("LogSerialNo");
      SetLogSerialNo(serial != nullptr
                         ? static_cast<std::uint32_t>(std::strtoll(serial->c_str(), nullptr, 10))
                         : 0);
      break;
    }
    case kIdTable: {
      std::string name;
      bool autoInc = false;
      std::uint32_t next = 0;
      const bool haveName = Text(attributes, "Name", name);
      const bool haveFlag = Flag(attributes, "UsesAutoInc", autoInc);
      const bool haveNext = UInt32(attributes, "NextAutoIncValue", next);
      if (haveName && haveFlag && haveNext) BeginTable(name, autoInc, next);
      break;
    }
    case kIdSchemaField: {
      std::string id;
      std::string name;
      std::string type;
      std::uint32_t options = 0;
      const bool complete =
          AllRead(Text(attributes, "ID", id), Text(attributes, "Name", name),
                  Text(attributes, "Type", type), UInt32(attributes, "Options", options));
      if (!complete) break;
      // "SHA256" and "UInt64" name the reserved codes 18 and 17.
      const auto found = std::find_if(kTypeNames.begin(), kTypeNames.end(), [&](const char* known) {
        return strcasecmp(known, type.c_str()) == 0;
      });
      if (found == kTypeNames.end()) {
        SetErrorFlag(true);
        break;
      }
      AddSchemaField(name, static_cast<FieldType>(found - kTypeNames.begin()), options);
      break;
    }
    case kIdIndex:
      m_indexFields.RemoveAll();
      m_indexDuplicates = false;
      Flag(attributes, "AllowDuplicates", m_indexDuplicates);
      break;
    case kIdIndexField: {
      std::uint32_t field = 0;
      if (UInt32(attributes, "FieldIndex", field)) {
        m_indexFields.Add(static_cast<std::uint16_t>(field));
      }
      break;
    }
    case kIdRecordData: BeginProcessRecordData(); break;
    case kIdUInt32ArrayData: m_values.RemoveAll(); break;
    case kIdBinaryData:
    case kIdSHA1Data:
    case kIdIdentityData: StartBase64(); break;
    case kIdDirectoryData: m_directory.Clear(); break;
    case kIdDirectoryElementData: {
      const std::string* name = attributes.Find("Name");
      m_entryName = name != nullptr ? *name : std::string();
      m_textEncoded = Encoded(attributes);
      m_entryId = 0;
      UInt32(attributes, "ID", m_entryId);
      break;
    }
    case kIdDirectory2Data: m_directory2 = VCM::CDirectoryData2(); break;
    case kIdDirectory2ElementData: {
      std::string name;
      std::uint32_t id = 0;
      std::uint32_t revision = 0;
      std::uint32_t syncLevel = 0;
      const bool complete = AllRead(Text(attributes, "Name", name), UInt32(attributes, "ID", id),
                                    UInt32(attributes, "Revision", revision),
                                    UInt32(attributes, "SyncLevel", syncLevel));
      if (Encoded(attributes)) name = DecodeText(name);
      if (complete) m_directory2.Add(name, id, revision, syncLevel);
      break;
    }
    case kIdPropertiesData: m_properties = VCM::CPropertyList(); break;
    case kIdPropertiesElementData: {
      StartBase64();
      std::uint32_t key = 0;
      m_propertyKeyRead = UInt32(attributes, "Key", key);
      m_propertyKey = static_cast<std::uint16_t>(key);
      break;
    }
    case kIdIntegrationsData: m_integrations.RemoveAll(); break;
    case kIdIntegrationData:
      m_integration = VCM::TIntegration();
      UInt32(attributes, "Stream", m_integration.Stream);
      UInt32(attributes, "File", m_integration.File);
      UInt32(attributes, "BaseRevision", m_integration.BaseRevision);
      break;
    case kIdRevTable: {
      std::string name;
      if (Text(attributes, "Name", name)) BeginRevTable(name);
      break;
    }
    case kIdRecord: {
      // A new value: a group left over from elsewhere must not reach this revision.
      m_decoder.Reset();
      std::uint32_t fileId = 0;
      std::uint32_t streamId = 0;
      std::uint32_t revision = 0;
      const bool complete =
          AllRead(UInt32(attributes, "ID", fileId), UInt32(attributes, "StreamID", streamId),
                  UInt32(attributes, "Revision", revision));
      if (complete) BeginProcessRevRecord(fileId, streamId, revision);
      break;
    }
    case kIdFragRef: {
      std::uint32_t fileId = 0;
      std::uint32_t streamId = 0;
      std::uint32_t revision = 0;
      std::uint32_t fragment = 0;
      std::uint32_t length = 0;
      VCM::CSHA256Hash::Digest hash{};
      const bool complete =
          AllRead(UInt32(attributes, "ID", fileId), UInt32(attributes, "StreamID", streamId),
                  UInt32(attributes, "Revision", revision),
                  UInt32(attributes, "Fragment", fragment), UInt32(attributes, "Len", length));
      const bool hashValid = Hash(attributes, hash);
      if (complete && hashValid) {
        ProcessFragRefRecord(fileId, streamId, revision, fragment, hash, length);
      } else {
        ++m_readerSkipped;
      }
      break;
    }
    case kIdFragment: {
      StartBase64();
      const bool complete = UInt32(attributes, "Refs", m_fragmentRefs);
      std::uint32_t type = 0;
      const bool haveType = UInt32(attributes, "Type", type);
      m_fragmentType = static_cast<std::uint16_t>(type);
      // A hash that does not decode leaves no hash at all: never the previous fragment's.
      m_fragmentValid = Hash(attributes, m_fragmentHash) && complete && haveType;
      break;
    }
    default: break;
  }
}

void CXMLImportBase::End(ElementId element) {
  if (m_textEncoded && (IsTextValue(element) || element == kIdDirectoryElementData)) {
    std::string& text = element == kIdDirectoryElementData ? m_entryName : m_text;
    text = DecodeText(text);
    m_textEncoded = false;
  }
  switch (element) {
    case kIdTable: EndTable(); break;
    case kIdIndex: AddIndex(m_indexFields, m_indexDuplicates); break;
    case kIdRecordData: EndProcessRecordData(); break;
    case kIdInt8Data:
    case kIdUInt8Data:
    case kIdUInt16Data:
    case kIdUInt32Data:
    case kIdString1Data:
    case kIdString2Data:
    case kIdString4Data:
    case kIdTimestampData:
    case kIdFilePathData: ProcessDataValue(element, m_text); break;
    case kIdUInt32ArrayData: ProcessArrayValue(m_values); break;
    case kIdUInt32ArrayElementData: m_values.Add(UnsignedValue(m_text)); break;
    case kIdBinaryData:
    case kIdSHA1Data:
    case kIdIdentityData: ProcessBinaryValue(element, DecodedBytes()); break;
    case kIdDirectoryData: ProcessDirectoryValue(m_directory); break;
    case kIdDirectoryElementData: m_directory.Add(m_entryName, m_entryId); break;
    case kIdDirectory2Data: ProcessDirectory2Value(m_directory2); break;
    case kIdPropertiesData: ProcessPropertiesValue(m_properties); break;
    case kIdPropertiesElementData: {
      if (!m_propertyKeyRead) break;
      const VCM::CByteBuffer& value = DecodedBytes();
      if (!m_properties.ReplaceProperty(m_propertyKey, value.GetData(), value.GetLength())) {
        m_properties.AddProperty(m_propertyKey, value.GetData(), value.GetLength());
      }
      break;
    }
    case kIdIntegrationsData: ProcessIntegrationsValue(m_integrations); break;
    case kIdIntegrationData: m_integrations.Add(m_integration); break;
    case kIdIntegrationRevisionData:
      m_integration.Revisions.Add(
          static_cast<std::uint32_t>(std::strtol(m_text.c_str(), nullptr, 10)));
      break;
    case kIdRevTable: EndRevTable(); break;
    case kIdRecord: EndProcessRevRecord(); break;
    case kIdFragment:
      if (m_fragmentValid) {
        ProcessFragment(m_fragmentHash, m_fragmentType, m_fragmentRefs, DecodedBytes());
      } else {
        ++m_readerSkipped;
      }
      break;
    default: break;
  }
}

}  // namespace KORVAN::VDB
