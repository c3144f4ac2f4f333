#pragma once
// The change tables of a repository database: the committed history.
//
//   "change"           one row per change (changeset); the id is given by the auto-increment
//   "citems"           one row per change item (a file or folder added, edited, renamed, deleted)
//   "citems_fileidvw"  a view, answered by the SQL back ends only: the files whose latest change
//                      item in the whole repository is an edit or delete in a stream's changes
//                      from a given change number on
//   "cxref"            links a change to an earlier change whose file changes it integrates
//   "prechange"        older layout of changes awaiting review; converted into the workspace
//   "precitems"        change tables and dropped when a repository starts
//
// Each record class holds one member per field, in field order; the numbers of the fields are
// the record's Field enumerators, the numbers of the ordinary indexes the table's Index ones.

#include <cstdint>
#include <string>

#include "vdb/CTable.h"
#include "vdb/TRecordBase.h"
#include "vdb/tables/RecordCatalogue.h"

namespace KORVAN::VDB {

// ---- change ----------------------------------------------------------------------------------

// Property list: id 5, one byte, 1 when a merge made the change.
struct TChangeRecord : TRecord<TChangeRecord> {
  enum Field : std::int32_t {
    kID,
    kChangeID,
    kRefNo,
    kParentRefNo,
    kStreamID,
    kClientID,
    kMappingID,
    kNextItem,
    kTimestamp,
    kDescription,
    kClient,
    kProps,
    kFieldCount,
  };

  std::uint32_t ID = 0;
  std::string ChangeID;
  std::uint32_t RefNo = 0;
  std::uint32_t ParentRefNo = 0;
  std::uint32_t StreamID = 0;
  std::uint32_t ClientID = 0;
  std::uint32_t MappingID = 0;
  // Items are numbered from 1: a new change hands out 1 first.
  std::uint32_t NextItem = 1;
  wxDateTime Timestamp;
  std::string Description;
  std::string Client;
  VCM::CPropertyList Props;

  using TRecordBase::GetFieldAddress;
  void* GetFieldAddress(std::int32_t field) override;
};

class CChangeTable : public CTable {
 public:
  enum Index : std::int32_t {
    kIndexID,
    kIndexChangeID,
    kIndexRefNo,
    kIndexStreamRefNo,  // the exporter walks a stream's changes in order through it
    kIndexParentRefNo,
    kIndexCount,  // ordinary indexes; index 5 is the stored procedure "allchanges_v2"
  };
  // The procedure index: newest 1000 changes whose Client, Description or ChangeID matches the
  // LIKE pattern passed in Description (all of them for an empty pattern).
  static constexpr std::int32_t kProcedureAllChanges = kIndexCount;

  using CTable::CTable;
  const TTableDescriptor& GetDescriptor() const override;
  const TFieldEntry* GetFields() const override;
  const TIndexEntry* GetIndexes() const override;
};

// ---- citems ----------------------------------------------------------------------------------

// Property ids of a change item's property list.
namespace ChangeItemProperty {
// One byte, 1 or 0: stored by the file-edit step of a submit from the client's request.
inline constexpr std::uint16_t kEditFlag = 0;
// 32 bits: the revision number of the file that the item made.
inline constexpr std::uint16_t kRevision = 2;
}  // namespace ChangeItemProperty

struct TChangeItemRecord : TRecord<TChangeItemRecord> {
  enum Field : std::int32_t {
    kChangeID,
    kItem,
    kOptions,
    kType,
    kFolderID,
    kFileID,
    kPath,
    kRenamePath,
    kProps,
    kMIMEType,
    kPartialIntegs,
    kFieldCount,
  };

  std::uint32_t ChangeID = 0;
  std::uint32_t Item = 0;
  std::uint32_t Options = 0;
  // 0 file added, 1 file edited or renamed, 2 folder added, 3 file deleted, 4 folder deleted
  std::uint16_t Type = 0;
  std::uint32_t FolderID = 0;
  std::uint32_t FileID = 0;
  VCM::CFilePath Path;
  VCM::CFilePath RenamePath;  // the new path when the item renames the file
  VCM::CPropertyList Props;
  std::string MIMEType;
  CArray<VCM::TIntegration> PartialIntegs;

  // The revision the item made (property 2); 0 when absent or not 32 bits wide.
  std::uint32_t GetUIntProp2() const;
  // Stores property 0 as one byte, 1 for true and 0 for false, replacing an existing item.
  void SetBoolProp0(bool flag);

  using TRecordBase::GetFieldAddress;
  void* GetFieldAddress(std::int32_t field) override;
};

class CChangeItemTable : public CTable {
 public:
  enum Index : std::int32_t {
    kIndexChangeItem,
    kIndexCount,
  };

  using CTable::CTable;
  const TTableDescriptor& GetDescriptor() const override;
  const TFieldEntry* GetFields() const override;
  const TIndexEntry* GetIndexes() const override;
};

// ---- citems_fileidvw (view) ------------------------------------------------------------------

struct TChangeItemFileIDRec : TRecord<TChangeItemFileIDRec> {
  enum Field : std::int32_t {
    kStreamID,
    kChangeRef,
    kFileID,
    kFieldCount,
  };

  std::uint32_t StreamID = 0;
  std::uint32_t ChangeRef = 0;  // RefNo of the change
  std::uint32_t FileID = 0;

  using TRecordBase::GetFieldAddress;
  void* GetFieldAddress(std::int32_t field) override;
};

// A view with no stored rows: its only index is the procedure "citems_fileidvw_1" (stream,
// first change number), which the SQL back ends run.
class CChangeItemFileIDView : public CTable {
 public:
  static constexpr std::int32_t kProcedureStreamFiles = 0;

  using CTable::CTable;
  const TTableDescriptor& GetDescriptor() const override;
  const TFieldEntry* GetFields() const override;
  const TIndexEntry* GetIndexes() const override;
};

// ---- cxref -----------------------------------------------------------------------------------

struct TChangeXRefRecord : TRecord<TChangeXRefRecord> {
  enum Field : std::int32_t {
    kChangeID,
    kLinkChangeID,
    kIntegFileChanges,
    kProps,
    kFieldCount,
  };

  std::uint32_t ChangeID = 0;
  std::uint32_t LinkChangeID = 0;
  // How many of the linked change's file changes the change integrates.
  std::uint32_t IntegFileChanges = 0;
  VCM::CPropertyList Props;

  using TRecordBase::GetFieldAddress;
  void* GetFieldAddress(std::int32_t field) override;
};

class CChangeXRefTable : public CTable {
 public:
  enum Index : std::int32_t {
    kIndexChangeLink,
    kIndexLinkChange,
    kIndexCount,
  };

  using CTable::CTable;
  const TTableDescriptor& GetDescriptor() const override;
  const TFieldEntry* GetFields() const override;
  const TIndexEntry* GetIndexes() const override;
};

// ---- prechange (older layout) ----------------------------------------------------------------

// Property ids of a pre-change's property list, as the conversion into workspace changes reads
// them. The two texts become properties 4 and 5 of the workspace change, where the review code
// reads them as the review action's description and the review issue's reference.
namespace PreChangeProperty {
inline constexpr std::uint16_t kActionDescription = 2;  // UTF-8 text
inline constexpr std::uint16_t kReviewIssueRef = 3;     // UTF-8 text
inline constexpr std::uint16_t kWorkspace = 5;          // 20-byte workspace identity
// Ids 10000 + n (n = 0, 1, 2 ... up to the first absent one) hold 32-bit values that the
// conversion copies unchanged (WSChangeProperty::kFirstConvertedValue).
}  // namespace PreChangeProperty

struct TPreChangeRecord : TRecord<TPreChangeRecord> {
  enum Field : std::int32_t {
    kID,
    kStreamID,
    kClientID,
    kMappingID,
    kNextItem,
    kTimestamp,
    kDescription,
    kClient,
    kProps,
    kAssocIssues,
    kRootPath,
    kState,
    kFieldCount,
  };

  std::uint32_t ID = 0;
  std::uint32_t StreamID = 0;
  std::uint32_t ClientID = 0;
  std::uint32_t MappingID = 0;
  std::uint32_t NextItem = 0;
  wxDateTime Timestamp;
  std::string Description;
  std::string Client;
  VCM::CPropertyList Props;
  CArray<std::uint32_t> AssocIssues;
  VCM::CFilePath RootPath;
  std::uint32_t State = 0;

  // The review action's description (property 2) and the review issue's reference (property
  // 3) as text; empty when absent.
  std::string GetStringProp2() const;
  std::string GetStringProp3() const;
  // Property 5 when it holds exactly 20 bytes, else the null identity (twenty zero bytes).
  VCM::TIdentity GetIdentityProp5() const;

  using TRecordBase::GetFieldAddress;
  void* GetFieldAddress(std::int32_t field) override;
};

class CPreChangeTable : public CTable {
 public:
  enum Index : std::int32_t {
    kIndexID,
    kIndexClientMappingID,
    kIndexStreamID,
    kIndexCount,
  };

  using CTable::CTable;
  const TTableDescriptor& GetDescriptor() const override;
  const TFieldEntry* GetFields() const override;
  const TIndexEntry* GetIndexes() const override;
};

// ---- precitems (older layout) ----------------------------------------------------------------

// Fields 0 to 10 are those of "citems".
struct TPreChangeItemRecord : TRecord<TPreChangeItemRecord> {
  enum Field : std::int32_t {
    kChangeID,
    kItem,
    kOptions,
    kType,
    kFolderID,
    kFileID,
    kPath,
    kRenamePath,
    kProps,
    kMIMEType,
    kPartialIntegs,
    kTimestamp,
    kRevHash,
    kFieldCount,
  };

  std::uint32_t ChangeID = 0;  // ID of the "prechange" row
  std::uint32_t Item = 0;
  std::uint32_t Options = 0;
  std::uint16_t Type = 0;
  std::uint32_t FolderID = 0;
  std::uint32_t FileID = 0;
  VCM::CFilePath Path;
  VCM::CFilePath RenamePath;
  VCM::CPropertyList Props;
  std::string MIMEType;
  CArray<VCM::TIntegration> PartialIntegs;
  wxDateTime Timestamp;
  VCM::CSHA1Hash::Digest RevHash{};

  using TRecordBase::GetFieldAddress;
  void* GetFieldAddress(std::int32_t field) override;
};

class CPreChangeItemTable : public CTable {
 public:
  enum Index : std::int32_t {
    kIndexChangeItem,
    kIndexCount,
  };

  using CTable::CTable;
  const TTableDescriptor& GetDescriptor() const override;
  const TFieldEntry* GetFields() const override;
  const TIndexEntry* GetIndexes() const override;
};

}  // namespace KORVAN::VDB
