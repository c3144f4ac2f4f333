#pragma once
// CReportTemplate: one report template file, a kind of report that clients offer to build: its
// name, description, filter, parameter and export settings, output file type and XSLT texts.
//
// The file is a wxFileConfig text: one "key=value" line per key, all keys at the root, values
// escaped by wxFileConfig so that a text of several lines (an XSLT) stays on one line and reads
// back unchanged; numbers as decimal text. Environment variables are not expanded on reading:
// XSLT refers to its variables as "$name". The encoding is detected on reading (wxConvAuto);
// files are written in UTF-8. Keys, in the order they are written:
//
//   KEY               KIND    READ DEFAULT
//   ID                number  0 (a file without an id, or with 0, is no valid template)
//   Type              number  0 (passed on as a byte)
//   Name              text    empty
//   Description       text    empty
//   Filters           number  0
//   ParamType         number  0
//   ParamFlags        number  0
//   FileExtension     text    kDefaultFileExtension when missing or empty
//   ExportType        number  1 when the file has IntermediaryXSLT, else 0
//   MajorVersion      number  0 (written as kMajorVersion)
//   MinorVersion      number  0 (written as kMinorVersion)
//   XSLT              text    empty; stored with its header variables emptied
//   IntermediaryXSLT  text    absent unless given; stored with its header variables emptied
//
// Reading happens on construction. Nothing is written back implicitly (the object is made from
// the file's bytes, not bound to the file): WriteFile writes it and tells whether that worked.

#include <wx/fileconf.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace KORVAN::VSO {

namespace ReportTemplateKey {
inline constexpr const char kID[] = "ID";
inline constexpr const char kType[] = "Type";
inline constexpr const char kName[] = "Name";
inline constexpr const char kDescription[] = "Description";
inline constexpr const char kFilters[] = "Filters";
inline constexpr const char kParamType[] = "ParamType";
inline constexpr const char kParamFlags[] = "ParamFlags";
inline constexpr const char kFileExtension[] = "FileExtension";
inline constexpr const char kExportType[] = "ExportType";
inline constexpr const char kMajorVersion[] = "MajorVersion";
inline constexpr const char kMinorVersion[] = "MinorVersion";
inline constexpr const char kXSLT[] = "XSLT";
inline constexpr const char kIntermediaryXSLT[] = "IntermediaryXSLT";
}  // namespace ReportTemplateKey

// The values a client gives for a new template.
struct TReportTemplateValues {
  std::uint32_t ID = 0;
  std::uint8_t Type = 0;
  std::string Name;
  std::string Description;
  std::uint32_t Filters = 0;
  std::uint32_t ParamType = 0;
  std::uint32_t ParamFlags = 0;
  std::uint8_t ExportType = 0;
  std::string FileExtension;
  std::string XSLT;
  std::string IntermediaryXSLT;
};

class CReportTemplate : public wxFileConfig {
 public:
  static constexpr const char kDefaultFileExtension[] = "HTML Files (*.html)|*.html";
  // The format version this server writes.
  static constexpr std::uint16_t kMajorVersion = 2016;
  static constexpr std::uint8_t kMinorVersion = 1;

  // Reads the file when it exists; a missing file is an empty template.
  explicit CReportTemplate(const std::string& path);
  ~CReportTemplate() override;

  // A number key; `fallback` when missing or not a number.
  std::int64_t ReadNumber(const char* key, std::int64_t fallback = 0) const;
  // A text key; empty when missing.
  std::string ReadText(const char* key) const;

  std::string GetName() const { return ReadText(ReportTemplateKey::kName); }
  std::string GetDescription() const { return ReadText(ReportTemplateKey::kDescription); }
  std::string GetFileExtension() const;
  std::uint8_t GetExportType() const;
  // The stored texts with the report name and parameters put into their empty variables
  // (escaped as XML character data); empty when the key is missing.
  std::string GetXSLT(std::string_view name, std::string_view params) const;
  std::string GetIntermediaryXSLT(std::string_view name, std::string_view params) const;

  // Sets every key from the values (the XSLT texts with their header variables emptied, or as
  // given when a text lacks them). False at the first key that cannot be set.
  bool WriteTemplate(const TReportTemplateValues& values);
  // Writes the file; false when it could not be written (the file is then as it was before).
  bool WriteFile();

 private:
  bool WriteText(const char* key, std::string_view value);
  bool WriteNumber(const char* key, std::int64_t value);
  bool WriteStripped(const char* key, const std::string& text, bool intermediary);

  std::string m_path;
};

}  // namespace KORVAN::VSO
