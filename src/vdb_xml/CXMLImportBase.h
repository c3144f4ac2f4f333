#pragma once
// CXMLImportBase: reads a database dump (the format of CXMLExport.h) as a stream of parser
// events and turns it into calls of the abstract operations below, which the restore
// (CXMLImport) implements on a target database.
//
// Grammar. A stack of element ids, starting with kIdNone (the state below the root, which
// allows only "Korvan"); each element must be an allowed child of the element on top:
//   Korvan: Database          Database: Table, RevTable      Table: Schema, Indexes, Data
//   Schema: SchemaField       Indexes: Index                 Index: IndexField
//   Data: RecordData          RecordData: every value element
//   UInt32ArrayData: UInt32ArrayElementData   DirectoryData: DirectoryElementData
//   Directory2Data: Directory2ElementData      PropertiesData: PropertiesElementData
//   IntegrationsData: IntegrationData          IntegrationData: IntegrationRevisionData
//   RevTable: Record, FragRef, Fragment
// Element and attribute names match without regard to case. An unknown or misplaced element
// sets the error flag and empties the stack: every later event is ignored (Abort does the same
// for the restore's own failures). After a complete, grammatical document the stack holds the
// state below the root again.
//
// Attributes: a missing required attribute, an unknown type name, or a hash that is not 64
// hexadecimal digits sets the error flag and reading goes on; the element whose values are
// incomplete is not handed on (a FragRef or Fragment with a bad hash is skipped and counted).
//
// A text that XML cannot carry arrives as base64 with Encoding="base64" on its element
// (XMLNames.h) and is decoded at the element's end (a Directory2ElementData name at its start).
//
// Texts may arrive in several pieces: values are gathered whole and converted at the element's
// end; base64 values keep an incomplete 4-digit group across pieces (the decoder is reset only
// at the element's start). A revision's bytes are handed on piece by piece as they decode.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "streams/CBase64Decoder.h"
#include "vcm/CArray.h"
#include "vcm/CByteBuffer.h"
#include "vcm/CDirectoryData.h"
#include "vcm/CDirectoryData2.h"
#include "vcm/CPropertyList.h"
#include "vcm/CSHA256Hash.h"
#include "vcm/CXMLParser.h"
#include "vcm/EBaseException.h"
#include "vcm/TIntegration.h"
#include "vdb/TableSchema.h"
#include "vdb_xml/XMLNames.h"

namespace KORVAN::VDB {

class CXMLImportBase : public VCM::CXMLParser {
 public:
  CXMLImportBase();
  ~CXMLImportBase() override;

  void OnStartElement(const std::string& name, const std::vector<std::string>& names,
                      const std::vector<std::string>& values) override;
  void OnText(std::string_view text) override;
  void OnEndElement() override;

  // True while the stack is not empty (no grammar error, no abort).
  bool IsReading() const { return !m_stack.empty(); }
  // True when the stack holds only the state below the root (a whole document was read).
  bool IsAtRoot() const { return m_stack.size() == 1 && m_stack[0] == XMLNames::kIdNone; }
  // Elements the reader itself dropped (fragments with a bad hash).
  std::uint32_t GetReaderSkipped() const { return m_readerSkipped; }

 protected:
  // Makes the reader ready for a new document: stack at the state below the root, error flag
  // clear, nothing counted.
  void ResetReader();
  // Ends the reading: error flag set, stack emptied.
  void Abort();
  // Logs the exception ("XML Import stopped: %s") and aborts.
  void Stop(const EBaseException& error);

  virtual void SetLogSerialNo(std::uint32_t serial) = 0;
  virtual void BeginTable(const std::string& name, bool usesAutoInc,
                          std::uint32_t nextAutoIncValue) = 0;
  virtual void EndTable() = 0;
  virtual void AddSchemaField(const std::string& name, FieldType type, std::uint32_t options) = 0;
  virtual void AddIndex(const CArray<std::uint16_t>& fields, bool duplicates) = 0;
  virtual void BeginProcessRecordData() = 0;
  virtual void EndProcessRecordData() = 0;
  virtual void ProcessDataValue(XMLNames::ElementId element, const std::string& text) = 0;
  virtual void ProcessBinaryValue(XMLNames::ElementId element, const VCM::CByteBuffer& bytes) = 0;
  virtual void ProcessArrayValue(const CArray<std::uint32_t>& values) = 0;
  virtual void ProcessDirectoryValue(VCM::CDirectoryData& directory) = 0;
  virtual void ProcessDirectory2Value(VCM::CDirectoryData2& directory) = 0;
  virtual void ProcessPropertiesValue(const VCM::CPropertyList& properties) = 0;
  virtual void ProcessIntegrationsValue(const CArray<VCM::TIntegration>& integrations) = 0;
  virtual void BeginRevTable(const std::string& name) = 0;
  virtual void EndRevTable() = 0;
  virtual void BeginProcessRevRecord(std::uint32_t fileId, std::uint32_t streamId,
                                     std::uint32_t revision) = 0;
  virtual void ProcessRevRecordData(const std::uint8_t* bytes, std::uint32_t count) = 0;
  virtual void EndProcessRevRecord() = 0;
  virtual void ProcessFragRefRecord(std::uint32_t fileId, std::uint32_t streamId,
                                    std::uint32_t revision, std::uint32_t fragment,
                                    const VCM::CSHA256Hash::Digest& hash,
                                    std::uint32_t length) = 0;
  virtual void ProcessFragment(const VCM::CSHA256Hash::Digest& hash, std::uint16_t type,
                               std::uint32_t referenceCount, const VCM::CByteBuffer& data) = 0;

 private:
  // The attributes of the element being started.
  struct TAttributes {
    const std::vector<std::string>& Names;
    const std::vector<std::string>& Values;
    // The first value of the name; null when absent.
    const std::string* Find(const char* name) const;
  };
  // Readers of a required attribute: false (and the error flag) when it is absent.
  bool Text(const TAttributes& attributes, const char* name, std::string& value);
  bool Integer(const TAttributes& attributes, const char* name, std::int64_t& value);
  bool UInt32(const TAttributes& attributes, const char* name, std::uint32_t& value);
  bool Flag(const TAttributes& attributes, const char* name, bool& value);
  // The 32 bytes of a hash attribute; false (and the error flag) unless 64 hex digits.
  bool Hash(const TAttributes& attributes, VCM::CSHA256Hash::Digest& hash);

  // Whether the element's text is encoded (Encoding="base64"); an unknown encoding sets the
  // error flag.
  bool Encoded(const TAttributes& attributes);
  // The text an encoded text stands for.
  static std::string DecodeText(const std::string& text);

  void Start(XMLNames::ElementId element, const TAttributes& attributes);
  void TakeText(XMLNames::ElementId element, std::string_view text);
  void End(XMLNames::ElementId element);
  // Starts a base64 value: the decoder and its output are emptied.
  void StartBase64();
  const VCM::CByteBuffer& DecodedBytes();

  std::vector<XMLNames::ElementId> m_stack;
  std::string m_text;  // the text of the innermost text-valued element
  bool m_textEncoded = false;  // m_text (or the directory entry's name) is base64
  VFH::CBase64Decoder m_decoder;
  VCM::CByteBuffer m_bytes;
  CArray<std::uint32_t> m_values;
  VCM::CDirectoryData m_directory;
  VCM::CDirectoryData2 m_directory2;
  std::string m_entryName;
  std::uint32_t m_entryId = 0;
  VCM::CPropertyList m_properties;
  std::uint16_t m_propertyKey = 0;
  bool m_propertyKeyRead = false;
  CArray<VCM::TIntegration> m_integrations;
  VCM::TIntegration m_integration;
  CArray<std::uint16_t> m_indexFields;
  bool m_indexDuplicates = false;
  VCM::CSHA256Hash::Digest m_fragmentHash{};
  std::uint16_t m_fragmentType = 0;
  std::uint32_t m_fragmentRefs = 0;
  bool m_fragmentValid = false;
  std::uint32_t m_readerSkipped = 0;
};

}  // namespace KORVAN::VDB
