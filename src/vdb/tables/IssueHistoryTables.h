#pragma once
// The issue-tracking tables whose records belong to the database layer: "issue_history" (one
// entry per action performed on an issue) and "issue_view" (saved issue queries and their
// folders) in each repository database, and "xrc_table" (the dialog resources built from the
// issue forms) in the server database.
//
// Properties of an issue history entry (Properties):
//   id 0  u32   the completion time as a number
//   id 1  text  the completion time as text

#include <cstdint>
#include <string>
#include <string_view>

#include "vdb/CTable.h"
#include "vdb/TRecordBase.h"

namespace KORVAN::VDB {

// ---- issue history ("issue_history") ---------------------------------------------------------

struct TIssueHistoryRecord : TRecord<TIssueHistoryRecord> {
  enum Field : std::int32_t {
    kID,
    kIssueID,
    kChangeRef,
    kActionID,
    kOperatorID,
    kUserID,
    kRevDelta,
    kDescription,
    kTimeStamp,
    kProperties,
  };

  std::uint32_t ID = 0;
  std::uint32_t IssueID = 0;
  std::uint32_t ChangeRef = 0;
  std::uint32_t ActionID = 0;
  std::uint32_t OperatorID = 0;  // who performed the action
  std::uint32_t UserID = 0;
  VCM::CByteBuffer RevDelta;  // delta of the issue's values; its layout is issue tracking's
  std::string Description;
  wxDateTime TimeStamp;
  VCM::CPropertyList Properties;

  using TRecordBase::GetFieldAddress;
  void* GetFieldAddress(std::int32_t field) override;
};

class CIssueHistoryTable : public CTable {
 public:
  enum Index : std::int32_t {
    kIndexID,
    kIndexIssueID,
    kIndexChangeRef,
    kIndexCount,
  };

  static constexpr const char* kName = "issue_history";

  using CTable::CTable;
  const TTableDescriptor& GetDescriptor() const override;
  const TFieldEntry* GetFields() const override;
  const TIndexEntry* GetIndexes() const override;
};

// ---- saved issue views ("issue_view") --------------------------------------------------------

struct TIssueViewRecord : TRecord<TIssueViewRecord> {
  enum Field : std::int32_t {
    kID,
    kParent,
    kName,
    kxxx,
    kViewType,
    kFilterTypes,
    kFilters,
    kProperties,
  };

  std::uint32_t ID = 0;
  std::uint32_t Parent = 0;
  std::string Name;
  std::uint32_t xxx = 0;  // spare
  std::uint8_t ViewType = 0;
  CArray<std::uint32_t> FilterTypes;  // issue types the view has conditions for
  // One condition tag text per issue type: property id = issue type id.
  VCM::CPropertyList Filters;
  VCM::CPropertyList Properties;

  using TRecordBase::GetFieldAddress;
  void* GetFieldAddress(std::int32_t field) override;
};

class CIssueViewTable : public CTable {
 public:
  enum Index : std::int32_t {
    kIndexID,
    kIndexCount,
  };

  static constexpr const char* kName = "issue_view";

  using CTable::CTable;
  const TTableDescriptor& GetDescriptor() const override;
  const TFieldEntry* GetFields() const override;
  const TIndexEntry* GetIndexes() const override;
};

// ---- dialog resources ("xrc_table") ----------------------------------------------------------

// One dialog resource (XRC text) per issue type, dialog kind and language; the issue forms use
// dialog kind 0 and language 0.
struct TXRCIssueRecord : TRecord<TXRCIssueRecord> {
  enum Field : std::int32_t {
    kType,
    kDialogType,
    kLanguage,
    kXRC,
    kProperties,
  };

  std::uint32_t Type = 0;  // issue type id
  std::uint32_t DialogType = 0;
  std::uint32_t Language = 0;
  std::string XRC;
  VCM::CPropertyList Properties;

  TXRCIssueRecord() = default;
  // The ordinary copies carry the three ids and XRC but not Properties: a copy starts with an
  // empty property list, and assignment leaves the target's list as it was. Callers may rely on
  // that. Anything that keeps a record to write it back copies it with CloneRecordComplete or
  // CopyRecordFields instead, which keep Properties.
  TXRCIssueRecord(const TXRCIssueRecord& other);
  TXRCIssueRecord& operator=(const TXRCIssueRecord& other);

  // Renames the dialog's own objects in XRC: an attribute value that is exactly
  // "ID_DIALOG_<old name>" or "ID_NOTEBOOK_<old name>" (names upper-cased and escaped as the
  // resource writer writes them, in either quote) gets the new name. Everything else stays,
  // even where it holds the old name (a style "wxALL", another object "ID_FOREIGN_FILES").
  void ReplaceInXRC(std::string_view oldName, std::string_view newName);

  using TRecordBase::GetFieldAddress;
  void* GetFieldAddress(std::int32_t field) override;
};

class CXRCIssueTable : public CTable {
 public:
  enum Index : std::int32_t {
    kIndexDialog,  // Type, DialogType, Language
    kIndexCount,
  };

  static constexpr const char* kName = "xrc_table";

  using CTable::CTable;
  const TTableDescriptor& GetDescriptor() const override;
  const TFieldEntry* GetFields() const override;
  const TIndexEntry* GetIndexes() const override;
};

}  // namespace KORVAN::VDB
