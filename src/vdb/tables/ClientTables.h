#pragma once
// Client identities, file types and reports.
//
// "clientidentity" names the client machines and users that submit changes (a change's
// ClientID); "client" is its older form, kept only so that the repository start-up can convert
// it. "MIME" lists the file types with their handling letters and file-name patterns, in the
// server database and in every repository database. "reports" and "report_permissions" hold a
// repository's saved reports and who may run them.

#include <cstddef>
#include <cstdint>
#include <string>

#include "vdb/CTable.h"
#include "vdb/TRecordBase.h"

namespace KORVAN::VDB {

// ---- client identities ("clientidentity") ----------------------------------------------------

struct TClientIdentityRecord : TRecord<TClientIdentityRecord> {
  enum Field : std::int32_t {
    kID,
    kIdentity,
    kHostName,
    kUserName,
    kUserID,
    kProperties,
  };

  std::uint32_t ID = 0;     // the ClientID of changes
  VCM::TIdentity Identity;  // what the client presents
  std::string HostName;
  std::string UserName;  // user name on that machine
  std::uint32_t UserID = 0;
  VCM::CPropertyList Properties;

  using TRecordBase::GetFieldAddress;
  void* GetFieldAddress(std::int32_t field) override;
};

class CClientIdentityTable : public CTable {
 public:
  enum Index : std::int32_t {
    kIndexID,
    kIndexIdentity,
    kIndexHostUser,  // HostName, UserName
    kIndexCount,
  };

  static constexpr const char* kName = "clientidentity";

  using CTable::CTable;
  const TTableDescriptor& GetDescriptor() const override;
  const TFieldEntry* GetFields() const override;
  const TIndexEntry* GetIndexes() const override;
};

// ---- older client table ("client") -----------------------------------------------------------

struct TClientRecord : TRecord<TClientRecord> {
  enum Field : std::int32_t {
    kID,
    kClientName,
    kUserName,
    kOptions,
    kUserID,
  };

  std::uint32_t ID = 0;
  std::string ClientName;  // becomes HostName of "clientidentity"
  std::string UserName;
  std::uint32_t Options = 0;
  std::uint32_t UserID = 0;

  using TRecordBase::GetFieldAddress;
  void* GetFieldAddress(std::int32_t field) override;
};

class CClientTable : public CTable {
 public:
  enum Index : std::int32_t {
    kIndexID,
    kIndexClientUser,  // ClientName, UserName
    kIndexCount,
  };

  static constexpr const char* kName = "client";

  using CTable::CTable;
  const TTableDescriptor& GetDescriptor() const override;
  const TFieldEntry* GetFields() const override;
  const TIndexEntry* GetIndexes() const override;
};

// ---- file types ("MIME") ---------------------------------------------------------------------

// Flags holds handling letters, looked for anywhere in the text, case mattering:
//   u  text in UTF-8 (file-type code 0)      t  the modification time is kept per revision
//   U  text in UTF-16 (code 1)               k  keywords are expanded
//   i  code 5                                l  files are locked automatically
//   A  automatic detection (code 6), default L  revision read streams get mode bit 0x1000
//   b  binary (code 4)                       H  integrity checks read the head revision
// With none of u, A, i, U, b the type is text in the system code page (code 3).
struct TMIMERecord : TRecord<TMIMERecord> {
  enum Field : std::int32_t {
    kType,
    kDescription,
    kFilters,
    kFlags,
    kProperties,
  };

  // File-type codes, as the revision store and the merge code read them.
  enum FileTypeCode : std::uint32_t {
    kFileTypeUtf8 = 0,
    kFileTypeUtf16 = 1,
    kFileTypeSystemText = 3,
    kFileTypeBinary = 4,
    kFileTypeLetterI = 5,
    kFileTypeAutoDetect = 6,
  };

  std::string Type;  // the MIMEType of revisions and change items
  std::string Description;
  std::string Filters;  // file-name patterns separated by ","
  std::string Flags = "A";
  VCM::CPropertyList Properties;

  // The first letter found in this order decides: u 0, A 6, i 5, U 1, b 4; none of them 3.
  FileTypeCode GetFileType() const;
  // For quick merges: b 4, else A 6, else 0.
  FileTypeCode GetBasicFileType() const;
  // Flags holds "t".
  bool PreservesFileTime() const;
  // Flags holds "H".
  bool HasFlagH() const;
  // The four texts equal (case-sensitive) and the property lists hold the same bytes.
  bool IsEqual(const TMIMERecord& other) const;

  // Walk the patterns of Filters: call GetFirstFilter once, then GetNextFilter while the answer
  // is true. `position` is a byte offset into Filters that the two keep between calls. An empty
  // pattern (a leading comma, or two commas in a row) ends the walk; a trailing comma ends it
  // after the pattern before it. On false the pattern and position are left as they were.
  bool GetFirstFilter(std::size_t& position, std::string& pattern) const;
  bool GetNextFilter(std::size_t& position, std::string& pattern) const;

  using TRecordBase::GetFieldAddress;
  void* GetFieldAddress(std::int32_t field) override;
};

class CMIMETable : public CTable {
 public:
  enum Index : std::int32_t {
    kIndexType,
    kIndexCount,
  };

  static constexpr const char* kName = "MIME";

  using CTable::CTable;
  const TTableDescriptor& GetDescriptor() const override;
  const TFieldEntry* GetFields() const override;
  const TIndexEntry* GetIndexes() const override;
};

// ---- reports ("reports") ---------------------------------------------------------------------

struct TReportRecord : TRecord<TReportRecord> {
  enum Field : std::int32_t {
    kID,
    kParentID,
    kIsFolder,
    kName,
    kDescription,
    kStreamID,
    kIssueViewID,
    kFlags,
    kParamType,
    kParamFlags,
    kXSLT,
    kIntermediaryXSLT,
    kParams,
    kFileExtension,
    kProps,
  };

  // Property of Props (u32): the project item whose name the report shows.
  static constexpr std::uint16_t kPropProjectID = 106;

  std::uint32_t ID = 0;
  std::uint32_t ParentID = 0;  // the report folder holding the entry
  std::uint8_t IsFolder = 0;
  std::string Name;
  std::string Description;
  std::uint32_t StreamID = 0;
  std::uint32_t IssueViewID = 0;
  std::uint32_t Flags = 0;
  std::uint16_t ParamType = 0;
  std::uint32_t ParamFlags = 0;
  std::string XSLT;
  std::string IntermediaryXSLT;  // applied before XSLT
  std::string Params;
  std::string FileExtension;  // output file filter text
  VCM::CPropertyList Props;

  // Property 106; 0 when absent.
  std::uint32_t GetProjectID() const;

  using TRecordBase::GetFieldAddress;
  void* GetFieldAddress(std::int32_t field) override;
};

class CReportTable : public CTable {
 public:
  enum Index : std::int32_t {
    kIndexID,
    kIndexCount,
  };

  static constexpr const char* kName = "reports";

  using CTable::CTable;
  const TTableDescriptor& GetDescriptor() const override;
  const TFieldEntry* GetFields() const override;
  const TIndexEntry* GetIndexes() const override;
};

// ---- report permissions ("report_permissions") -----------------------------------------------

struct TReportPermissionsRecord : TRecord<TReportPermissionsRecord> {
  enum Field : std::int32_t {
    kReportID,
    kAccessUsers,
    kAccessPermissions,
  };

  std::uint32_t ReportID = 0;
  CArray<std::uint32_t> AccessUsers;  // user or group ids
  // The permission word of the id at the same position of AccessUsers.
  CArray<std::uint32_t> AccessPermissions;

  using TRecordBase::GetFieldAddress;
  void* GetFieldAddress(std::int32_t field) override;
};

class CReportPermissionsTable : public CTable {
 public:
  enum Index : std::int32_t {
    kIndexReportID,
    kIndexCount,
  };

  static constexpr const char* kName = "report_permissions";

  using CTable::CTable;
  const TTableDescriptor& GetDescriptor() const override;
  const TFieldEntry* GetFields() const override;
  const TIndexEntry* GetIndexes() const override;
};

}  // namespace KORVAN::VDB
