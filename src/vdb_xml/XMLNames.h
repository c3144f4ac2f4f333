#pragma once
// The names of the database dump: its elements (with the ids the reader's state machine uses),
// the value element and the type name of each field type, and the root's fixed attribute
// values. The dump writer (CXMLExport) and the reader (CXMLImportBase) share them.

#include <array>
#include <cstdint>
#include <string_view>

#include "vcm/XmlText.h"
#include "vdb/TableSchema.h"

namespace KORVAN::VDB::XMLNames {

// Element ids, in the order of kElements.
enum ElementId : std::int32_t {
  kIdRoot = 0,
  kIdDatabase,
  kIdTable,
  kIdSchema,
  kIdSchemaField,
  kIdIndexes,
  kIdIndex,
  kIdIndexField,
  kIdData,
  kIdRecordData,
  kIdInt8Data,  // 10
  kIdUInt8Data,
  kIdUInt16Data,
  kIdUInt32Data,
  kIdString1Data,
  kIdString2Data,
  kIdString4Data,
  kIdUInt32ArrayData,
  kIdUInt32ArrayElementData,
  kIdBinaryData,
  kIdSHA1Data,  // 20
  kIdDirectoryData,
  kIdDirectoryElementData,
  kIdDirectory2Data,
  kIdDirectory2ElementData,
  kIdTimestampData,
  kIdFilePathData,
  kIdPropertiesData,
  kIdPropertiesElementData,
  kIdIdentityData,
  kIdIntegrationsData,  // 30
  kIdIntegrationData,
  kIdIntegrationRevisionData,
  kIdRevTable,
  kIdRecord,
  kIdFragRef,
  kIdFragment,
  kIdNone,  // 37: the end of a child list, and the id below the root
};

inline constexpr std::array<const char*, kIdNone> kElements = {
    "Korvan",        "Database",
    "Table",         "Schema",
    "SchemaField",   "Indexes",
    "Index",         "IndexField",
    "Data",          "RecordData",
    "Int8Data",      "UInt8Data",
    "UInt16Data",    "UInt32Data",
    "String1Data",   "String2Data",
    "String4Data",   "UInt32ArrayData",
    "UInt32ArrayElementData", "BinaryData",
    "SHA1Data",      "DirectoryData",
    "DirectoryElementData", "Directory2Data",
    "Directory2ElementData", "TimestampData",
    "FilePathData",  "PropertiesData",
    "PropertiesElementData", "IdentityData",
    "IntegrationsData", "IntegrationData",
    "IntegrationRevisionData", "RevTable",
    "Record",        "FragRef",
    "Fragment",
};

inline constexpr const char* kRoot = kElements[kIdRoot];
inline constexpr const char* kDatabase = kElements[kIdDatabase];
inline constexpr const char* kTable = kElements[kIdTable];
inline constexpr const char* kSchema = kElements[kIdSchema];
inline constexpr const char* kSchemaField = kElements[kIdSchemaField];
inline constexpr const char* kIndexes = kElements[kIdIndexes];
inline constexpr const char* kIndex = kElements[kIdIndex];
inline constexpr const char* kIndexField = kElements[kIdIndexField];
inline constexpr const char* kData = kElements[kIdData];
inline constexpr const char* kRecordData = kElements[kIdRecordData];
inline constexpr const char* kUInt32ArrayElement = kElements[kIdUInt32ArrayElementData];
inline constexpr const char* kDirectoryElement = kElements[kIdDirectoryElementData];
inline constexpr const char* kDirectory2Element = kElements[kIdDirectory2ElementData];
inline constexpr const char* kPropertiesElement = kElements[kIdPropertiesElementData];
inline constexpr const char* kIntegration = kElements[kIdIntegrationData];
inline constexpr const char* kIntegrationRevision = kElements[kIdIntegrationRevisionData];
inline constexpr const char* kRevTable = kElements[kIdRevTable];
inline constexpr const char* kRecord = kElements[kIdRecord];
inline constexpr const char* kFragRef = kElements[kIdFragRef];
inline constexpr const char* kFragment = kElements[kIdFragment];

inline constexpr const char kSchemaInstance[] = "http://www.w3.org/2001/XMLSchema-instance";
inline constexpr const char kSchemaLocation[] = "C:\\Korvan\\database.xsd";

// A text that XML cannot carry (it holds a control character other than tab, line feed and
// carriage return, or U+FFFE / U+FFFF) is written as base64 of its UTF-8 bytes, and its element
// gets the attribute Encoding="base64": the value elements of strings and paths and
// DirectoryElementData (their text), Directory2ElementData (its Name). Without the attribute a
// text is taken as it stands, as in every dump written before this form existed.
inline constexpr const char* kEncodingAttribute = VCM::kXmlEncodingAttribute;
inline constexpr const char* kBase64Encoding = VCM::kXmlBase64Encoding;

// Type names of SchemaField "Type", by type code. The reserved codes 17 and 18 are written with
// the names the reader maps back to them, so that a dump of such a field can be restored.
inline constexpr std::array<const char*, 19> kTypeNames = {
    "Int8",   "UInt8",     "UInt16",     "UInt32",   "String1", "String2",   "String4",
    "UInt32Array", "Binary", "SHA1",     "Directory", "Timestamp", "FilePath", "Properties",
    "Identity", "Integrations", "Directory2", "UInt64", "SHA256"};

inline const char* TypeName(FieldType type) {
  const auto code = static_cast<std::size_t>(type);
  return code < kTypeNames.size() ? kTypeNames[code] : "";
}

// The value element of a field type; null for the types that store nothing (17, 18, unknown).
inline const char* ValueElement(FieldType type) {
  static constexpr std::array<ElementId, 17> kValueElements = {
      kIdInt8Data,        kIdUInt8Data,     kIdUInt16Data,       kIdUInt32Data,
      kIdString1Data,     kIdString2Data,   kIdString4Data,      kIdUInt32ArrayData,
      kIdBinaryData,      kIdSHA1Data,      kIdDirectoryData,    kIdTimestampData,
      kIdFilePathData,    kIdPropertiesData, kIdIdentityData,    kIdIntegrationsData,
      kIdDirectory2Data};
  const auto code = static_cast<std::size_t>(type);
  return code < kValueElements.size() ? kElements[kValueElements[code]] : nullptr;
}

}  // namespace KORVAN::VDB::XMLNames
