#pragma once
// The issue tracker's tables. The server database holds the issue schema, shared by every
// repository: issue types, their fields, workflow states, actions, form pages and form controls
// (and the dialog resources built from the forms, xrc_table). Each repository database holds the
// issues themselves: issues, their attachments, parent/child links, links to changes, access
// lists of saved views, per-stream issue permissions and the per-repository numbering counters
// of each issue type. The history and saved-view tables and xrc_table are declared, and listed
// in the record catalogue, with IssueHistoryTables.h; the issue tracker's readers of their items
// are here.
//
// Logical user codes: where a field or list holds a user (an issue's owner, the user lists of
// actions and child-issue rules), 0 and -1 to -4 are not user ids (see LogicalUser).
//
// Copies. The ordinary copies (copy construction behind Clone, assignment behind Assign) of
// the action, field, state, form, form-control, issue-permission and type-counter records do not
// carry Properties: a copy starts with an empty list and an assignment leaves the target's list
// as it was. An issue type's copy does not carry xxxNextIssueNo (a copied type holds 0 there).
// The schema code relies on these copies, so they stay; anything that keeps a record to write it
// back later copies it with CloneRecordComplete / CopyRecordFields (TRecordBase.h) instead. Moves
// carry every field and are noexcept, so that containers growing their storage move records
// instead of copying them and never lose a field on the way (a property list moves by copy: a
// failed allocation there ends the process).

#include <cstdint>
#include <string>

#include "vdb/CTable.h"
#include "vdb/TRecordBase.h"
#include "vdb/tables/IssueHistoryTables.h"

namespace KORVAN::VDB {

// Values of a user field or user list that are not user ids.
namespace LogicalUser {
inline constexpr std::uint32_t kAll = 0;  // anyone
inline constexpr std::uint32_t kActionPerformer = static_cast<std::uint32_t>(-1);
inline constexpr std::uint32_t kIssueOwner = static_cast<std::uint32_t>(-2);
inline constexpr std::uint32_t kNone = static_cast<std::uint32_t>(-3);  // unassigned
inline constexpr std::uint32_t kUnnamed = static_cast<std::uint32_t>(-4);
}  // namespace LogicalUser

// ---- server database ------------------------------------------------------------------------

// issue_type: the issue types. In repository databases of the old schema (before the schema
// moved to the server) xxxNextIssueNo, the two child-issue lists and Props items 2 to 5 held the
// per-repository counters; only issue migration reads them there.
struct TIssueTypeRecord : TRecord<TIssueTypeRecord> {
  enum Field : std::int32_t {
    kID,
    kName,
    kCreationAction,
    kDisplayField,
    kIssueRefFormat,
    kxxxNextIssueNo,
    kValidChildIssueUsers,
    kValidChildIssueTypes,
    kProps,
    kFieldCount,
  };
  // Props items.
  static constexpr std::uint16_t kPropDefaultSubmissionAction = 6;  // u32; 0 when absent
  static constexpr std::uint16_t kPropNextIssueNo = 7;              // u32; 1 when absent
  static constexpr std::uint16_t kPropXRCOutOfDate = 8;             // one byte; set when absent

  std::uint32_t ID = 0;
  std::string Name;
  std::uint32_t CreationAction = 0;  // issue action creating issues of the type; 0 none
  std::uint32_t DisplayField = 0;    // issue field shown as the issue's title
  std::string IssueRefFormat;
  std::uint32_t xxxNextIssueNo = 0;            // 0 in the server database; not carried by copies
  CArray<std::uint32_t> ValidChildIssueUsers;  // logical codes, users and groups, in order
  CArray<std::uint32_t> ValidChildIssueTypes;  // empty admits none
  VCM::CPropertyList Props;

  TIssueTypeRecord() = default;
  TIssueTypeRecord(const TIssueTypeRecord& other);
  TIssueTypeRecord& operator=(const TIssueTypeRecord& other);
  TIssueTypeRecord(TIssueTypeRecord&&) noexcept = default;
  TIssueTypeRecord& operator=(TIssueTypeRecord&&) noexcept = default;

  std::uint32_t GetDefaultSubmissionAction() const;
  void SetDefaultSubmissionAction(std::uint32_t action);
  // The type's server-wide next issue number (the "G" reference directive).
  std::uint32_t GetNextIssueNo() const;
  void SetNextIssueNo(std::uint32_t number);
  // The stored dialog resources no longer match the type's forms.
  bool IsXRCOutOfDate() const;
  void SetXRCOutOfDate(bool outOfDate);

  using TRecordBase::GetFieldAddress;
  void* GetFieldAddress(std::int32_t field) override;
};

class CIssueTypeTable : public CTable {
 public:
  static constexpr const char* kName = "issue_type";
  enum Index : std::int32_t { kIndexID, kIndexName, kIndexCount };

  using CTable::CTable;
  const TTableDescriptor& GetDescriptor() const override;
  const TFieldEntry* GetFields() const override;
  const TIndexEntry* GetIndexes() const override;
};

// issue_field: the fields of the issue types.
struct TIssueFieldRecord : TRecord<TIssueFieldRecord> {
  enum Field : std::int32_t {
    kID,
    kType,
    kName,
    kLabel,
    kDefault,
    kValueType,
    kMultiLine,
    kMaxChars,
    kMinValue,
    kMaxValue,
    kValues,
    kProperties,
    kFieldCount,
  };
  // ValueType codes; 3 and 5 are both enumerations and are treated alike.
  enum ValueTypeCode : std::uint8_t {
    kValueString = 0,
    kValueInteger = 1,
    kValueBool = 2,
    kValueEnum = 3,
    kValueDate = 4,
    kValueEnum2 = 5,
  };
  // Properties items 0 and 1: texts the field administration reads and writes whole.
  static constexpr std::uint16_t kPropText0 = 0;
  static constexpr std::uint16_t kPropText1 = 1;

  std::uint32_t ID = 0;    // also the item id of the field's value in an issue's FieldValues
  std::uint32_t Type = 0;  // issue type
  std::string Name;
  std::string Label;
  // The default value as text; for an enumeration the index of the default value in decimal,
  // negative for none.
  std::string Default;
  std::uint8_t ValueType = 0;
  bool MultiLine = false;
  std::uint32_t MaxChars = 0;
  std::uint32_t MinValue = 0;
  std::uint32_t MaxValue = 0;
  std::string Values;             // an enumeration's values separated by ";"
  VCM::CPropertyList Properties;  // not carried by copies

  TIssueFieldRecord() = default;
  TIssueFieldRecord(const TIssueFieldRecord& other);
  TIssueFieldRecord& operator=(const TIssueFieldRecord& other);
  TIssueFieldRecord(TIssueFieldRecord&&) noexcept = default;
  TIssueFieldRecord& operator=(TIssueFieldRecord&&) noexcept = default;

  std::string GetTextProperty0() const;
  std::string GetTextProperty1() const;

  using TRecordBase::GetFieldAddress;
  void* GetFieldAddress(std::int32_t field) override;
};

class CIssueFieldTable : public CTable {
 public:
  static constexpr const char* kName = "issue_field";
  enum Index : std::int32_t { kIndexID, kIndexType, kIndexCount };

  using CTable::CTable;
  const TTableDescriptor& GetDescriptor() const override;
  const TFieldEntry* GetFields() const override;
  const TIndexEntry* GetIndexes() const override;
};

// issue_state: the workflow states of each type.
struct TIssueStateRecord : TRecord<TIssueStateRecord> {
  enum Field : std::int32_t {
    kID,
    kIssueTypeID,
    kName,
    kLabel,
    kImage,
    kModifiableFields,
    kValidActions,
    kProperties,
    kFieldCount,
  };
  // Properties items.
  static constexpr std::uint16_t kPropIsActiveState = 0;        // one byte; true when absent
  static constexpr std::uint16_t kPropIsChangeAcceptState = 1;  // one byte; true when absent
  static constexpr std::uint16_t kPropActivationActionRef = 3;  // u32 action id; 0 none

  std::uint32_t ID = 0;
  std::uint32_t IssueTypeID = 0;
  std::string Name;
  std::string Label;
  std::uint8_t Image = 0;
  CArray<std::uint32_t> ModifiableFields;  // issue fields changeable in this state
  CArray<std::uint32_t> ValidActions;      // issue actions performable in this state
  VCM::CPropertyList Properties;           // not carried by copies

  TIssueStateRecord() = default;
  TIssueStateRecord(const TIssueStateRecord& other);
  TIssueStateRecord& operator=(const TIssueStateRecord& other);
  TIssueStateRecord(TIssueStateRecord&&) noexcept = default;
  TIssueStateRecord& operator=(TIssueStateRecord&&) noexcept = default;

  bool IsActiveState() const;
  void SetActiveState(bool active);
  bool IsChangeAcceptState() const;
  void SetChangeAcceptState(bool accepts);
  void SetActivationAction(std::uint32_t action);

  using TRecordBase::GetFieldAddress;
  void* GetFieldAddress(std::int32_t field) override;
};

class CIssueStateTable : public CTable {
 public:
  static constexpr const char* kName = "issue_state";
  enum Index : std::int32_t { kIndexID, kIndexIssueTypeID, kIndexCount };

  using CTable::CTable;
  const TTableDescriptor& GetDescriptor() const override;
  const TFieldEntry* GetFields() const override;
  const TIndexEntry* GetIndexes() const override;
};

// issue_action: the workflow actions of each type.
struct TIssueActionRecord : TRecord<TIssueActionRecord> {
  enum Field : std::int32_t {
    kID,
    kType,
    kName,
    kLabel,
    kNeedsDescription,
    kEndUserType,
    kEndState,
    kInvalidEndUsers,
    kInvalidOperators,
    kMandatoryFields,
    kNotifiedUsers,
    kProperties,
    kFieldCount,
  };
  // EndUserType: the kind of new owner the action admits.
  enum EndUserTypeCode : std::uint8_t { kUserOrGroup = 0, kGroup = 1, kUser = 2 };
  // Properties items, each one byte 1 when set and absent when not.
  static constexpr std::uint16_t kPropIsChangeRejectAction = 0;
  static constexpr std::uint16_t kPropRequiresChangeset = 1;
  static constexpr std::uint16_t kPropRequiresTime = 2;

  std::uint32_t ID = 0;
  std::uint32_t Type = 0;  // issue type
  std::string Name;
  std::string Label;
  bool NeedsDescription = false;  // "RequiresDescription"
  std::uint8_t EndUserType = 0;
  std::uint32_t EndState = 0;  // the state an issue is in after the action
  // Despite the names, both lists admit: the action is performed only when the new owner is
  // in InvalidEndUsers and the operator in InvalidOperators. Logical codes allowed.
  CArray<std::uint32_t> InvalidEndUsers;
  CArray<std::uint32_t> InvalidOperators;
  CArray<std::uint32_t> MandatoryFields;  // issue fields that must have a value afterwards
  CArray<std::uint32_t> NotifiedUsers;
  VCM::CPropertyList Properties;  // not carried by copies

  TIssueActionRecord() = default;
  TIssueActionRecord(const TIssueActionRecord& other);
  TIssueActionRecord& operator=(const TIssueActionRecord& other);
  TIssueActionRecord(TIssueActionRecord&&) noexcept = default;
  TIssueActionRecord& operator=(TIssueActionRecord&&) noexcept = default;

  bool IsChangeRejectAction() const;
  void SetChangeRejectAction(bool reject);
  bool RequiresChangeset() const;
  void SetRequiresChangeset(bool required);
  bool RequiresTime() const;
  void SetRequiresTime(bool required);

  using TRecordBase::GetFieldAddress;
  void* GetFieldAddress(std::int32_t field) override;
};

class CIssueActionTable : public CTable {
 public:
  static constexpr const char* kName = "issue_action";
  enum Index : std::int32_t { kIndexID, kIndexType, kIndexCount };

  using CTable::CTable;
  const TTableDescriptor& GetDescriptor() const override;
  const TFieldEntry* GetFields() const override;
  const TIndexEntry* GetIndexes() const override;
};

// issue_form: the pages of a type's issue dialog. Properties holds no item.
struct TIssueFormRecord : TRecord<TIssueFormRecord> {
  enum Field : std::int32_t {
    kID,
    kType,
    kTitle,
    kPageNo,
    kCreation,
    kWidth,
    kHeight,
    kSetBgCol,
    kBgColR,
    kBgColG,
    kBgColB,
    kProperties,
    kFieldCount,
  };

  std::uint32_t ID = 0;
  std::uint32_t Type = 0;  // issue type
  std::string Title;
  std::uint16_t PageNo = 0;
  bool Creation = false;
  std::uint16_t Width = 0;
  std::uint16_t Height = 0;
  bool SetBgCol = false;
  std::uint8_t BgColR = 0;
  std::uint8_t BgColG = 0;
  std::uint8_t BgColB = 0;
  VCM::CPropertyList Properties;  // not carried by copies

  TIssueFormRecord() = default;
  TIssueFormRecord(const TIssueFormRecord& other);
  TIssueFormRecord& operator=(const TIssueFormRecord& other);
  TIssueFormRecord(TIssueFormRecord&&) noexcept = default;
  TIssueFormRecord& operator=(TIssueFormRecord&&) noexcept = default;

  using TRecordBase::GetFieldAddress;
  void* GetFieldAddress(std::int32_t field) override;
};

class CIssueFormTable : public CTable {
 public:
  static constexpr const char* kName = "issue_form";
  enum Index : std::int32_t { kIndexID, kIndexTypeCreation, kIndexCount };

  using CTable::CTable;
  const TTableDescriptor& GetDescriptor() const override;
  const TFieldEntry* GetFields() const override;
  const TIndexEntry* GetIndexes() const override;
};

// issue_form_ctrl: the controls of a form page. The top bit of X, Y, Width and Height is a flag
// of the dialog-resource builder.
struct TIssueFormCtrlRecord : TRecord<TIssueFormCtrlRecord> {
  enum Field : std::int32_t {
    kID,
    kFormID,
    kTabOrder,
    kMappedField,
    kName,
    kLabel,
    kX,
    kY,
    kWidth,
    kHeight,
    kType,
    kSetFgCol,
    kFgR,
    kFgG,
    kFgB,
    kSetBgCol,
    kBgR,
    kBgG,
    kBgB,
    kSetFont,
    kFontSize,
    kFontFamily,
    kFontStyle,
    kFontWeight,
    kStyles,
    kProperties,
    kFieldCount,
  };
  // Properties item 0: one byte sent by clients of 2006.1 and later; when set, the geometry is
  // sent to older clients divided by 10.
  static constexpr std::uint16_t kPropClientFlag = 0;

  std::uint32_t ID = 0;
  std::uint32_t FormID = 0;
  std::uint16_t TabOrder = 0;
  std::uint32_t MappedField = 0;  // issue field the control edits; 0 none
  std::string Name;
  std::string Label;
  std::uint16_t X = 0;
  std::uint16_t Y = 0;
  std::uint16_t Width = 0;
  std::uint16_t Height = 0;
  std::uint8_t Type = 0;  // kind of control
  bool SetFgCol = false;
  std::uint8_t FgR = 0;
  std::uint8_t FgG = 0;
  std::uint8_t FgB = 0;
  bool SetBgCol = false;
  std::uint8_t BgR = 0;
  std::uint8_t BgG = 0;
  std::uint8_t BgB = 0;
  bool SetFont = false;
  std::uint8_t FontSize = 0;
  std::string FontFamily;
  std::uint8_t FontStyle = 0;
  std::uint8_t FontWeight = 0;
  std::uint32_t Styles = 0;
  VCM::CPropertyList Properties;  // not carried by copies

  TIssueFormCtrlRecord() = default;
  TIssueFormCtrlRecord(const TIssueFormCtrlRecord& other);
  TIssueFormCtrlRecord& operator=(const TIssueFormCtrlRecord& other);
  TIssueFormCtrlRecord(TIssueFormCtrlRecord&&) noexcept = default;
  TIssueFormCtrlRecord& operator=(TIssueFormCtrlRecord&&) noexcept = default;

  void SetClientFlag(bool set);

  using TRecordBase::GetFieldAddress;
  void* GetFieldAddress(std::int32_t field) override;
};

class CIssueFormCtrlTable : public CTable {
 public:
  static constexpr const char* kName = "issue_form_ctrl";
  enum Index : std::int32_t { kIndexID, kIndexFormIDTabOrder, kIndexCount };

  using CTable::CTable;
  const TTableDescriptor& GetDescriptor() const override;
  const TFieldEntry* GetFields() const override;
  const TIndexEntry* GetIndexes() const override;
};

// ---- repository databases -------------------------------------------------------------------

// issue: the issues. Field values are texts whatever the field's ValueType: integers in decimal,
// truth values "0" for false and any other text for true, dates as text.
struct TIssueRecord : TRecord<TIssueRecord> {
  enum Field : std::int32_t {
    kID,
    kRef,
    kType,
    kState,
    kUser,
    kFieldValues,
    kPrevFieldValues,
    kProperties,
    kFieldCount,
  };
  // Properties item 0: u32, the change under review for the issue.
  static constexpr std::uint16_t kPropReviewChangeRef = 0;

  std::uint32_t ID = 0;
  std::string Ref;  // made from the type's IssueRefFormat when the issue is created
  std::uint32_t Type = 0;
  std::uint32_t State = 0;
  std::uint32_t User = 0;  // current owner: a user id or a logical code
  // One item per issue field that has a value: id = the field's ID, value = NUL-terminated UTF-8.
  VCM::CPropertyList FieldValues;
  VCM::CPropertyList PrevFieldValues;  // FieldValues before the last action changed them
  VCM::CPropertyList Properties;

  // 0 when absent or negative.
  std::uint32_t GetReviewChange() const;
  void SetReviewChange(std::uint32_t change);

  using TRecordBase::GetFieldAddress;
  void* GetFieldAddress(std::int32_t field) override;
};

class CIssueTable : public CTable {
 public:
  static constexpr const char* kName = "issue";
  enum Index : std::int32_t {
    kIndexID,
    kIndexRef,
    kIndexType,
    kIndexTypeUser,
    kIndexTypeState,
    kIndexCount,
  };

  using CTable::CTable;
  const TTableDescriptor& GetDescriptor() const override;
  const TFieldEntry* GetFields() const override;
  const TIndexEntry* GetIndexes() const override;
};

// issue_files: the attachments of issues (also the record of the task-file table, opened under
// another name). The contents lie in the issue file data table. Properties holds no item.
struct TIssueFileRecord : TRecord<TIssueFileRecord> {
  enum Field : std::int32_t { kID, kIssueID, kName, kName_, kProperties, kFieldCount };

  std::uint32_t ID = 0;
  std::uint32_t IssueID = 0;
  std::string Name;
  std::string Name_;
  VCM::CPropertyList Properties;

  using TRecordBase::GetFieldAddress;
  void* GetFieldAddress(std::int32_t field) override;
};

class CIssueFileTable : public CTable {
 public:
  static constexpr const char* kName = "issue_files";
  enum Index : std::int32_t { kIndexID, kIndexIssueIDID, kIndexCount };

  using CTable::CTable;
  const TTableDescriptor& GetDescriptor() const override;
  const TFieldEntry* GetFields() const override;
  const TIndexEntry* GetIndexes() const override;
};

// issue_child: parent/child links between issues. Props holds no item.
struct TIssueChildRecord : TRecord<TIssueChildRecord> {
  enum Field : std::int32_t { kParentID, kChildID, kProps, kFieldCount };

  std::uint32_t ParentID = 0;
  std::uint32_t ChildID = 0;
  VCM::CPropertyList Props;

  using TRecordBase::GetFieldAddress;
  void* GetFieldAddress(std::int32_t field) override;
};

class CIssueChildTable : public CTable {
 public:
  static constexpr const char* kName = "issue_child";
  enum Index : std::int32_t { kIndexParentIDChildID, kIndexChildIDParentID, kIndexCount };

  using CTable::CTable;
  const TTableDescriptor& GetDescriptor() const override;
  const TFieldEntry* GetFields() const override;
  const TIndexEntry* GetIndexes() const override;
};

// ixref: links between issues and changes. Props holds no item.
struct TIssueXRefRecord : TRecord<TIssueXRefRecord> {
  enum Field : std::int32_t { kIssueID, kChangeID, kIssueHistoryID, kProps, kFieldCount };

  std::uint32_t IssueID = 0;
  std::uint32_t ChangeID = 0;
  std::uint32_t IssueHistoryID = 0;  // the history entry that made the link
  VCM::CPropertyList Props;

  using TRecordBase::GetFieldAddress;
  void* GetFieldAddress(std::int32_t field) override;
};

class CIssueXRefTable : public CTable {
 public:
  static constexpr const char* kName = "ixref";
  enum Index : std::int32_t { kIndexIssueIDChangeID, kIndexChangeIDIssueID, kIndexCount };

  using CTable::CTable;
  const TTableDescriptor& GetDescriptor() const override;
  const TFieldEntry* GetFields() const override;
  const TIndexEntry* GetIndexes() const override;
};

// issue_view_permissions: the access list of a saved view or folder.
struct TIssueViewPermissionsRecord : TRecord<TIssueViewPermissionsRecord> {
  enum Field : std::int32_t { kIssueViewID, kAccessUsers, kAccessPermissions, kFieldCount };

  std::uint32_t IssueViewID = 0;
  CArray<std::uint32_t> AccessUsers;        // user or group ids, 0 everyone
  CArray<std::uint32_t> AccessPermissions;  // permission bits, one per AccessUsers entry

  using TRecordBase::GetFieldAddress;
  void* GetFieldAddress(std::int32_t field) override;
};

class CIssueViewPermissionsTable : public CTable {
 public:
  static constexpr const char* kName = "issue_view_permissions";
  enum Index : std::int32_t { kIndexIssueViewID, kIndexCount };

  using CTable::CTable;
  const TTableDescriptor& GetDescriptor() const override;
  const TFieldEntry* GetFields() const override;
  const TIndexEntry* GetIndexes() const override;
};

// issue_permission: the issue types a user may use in a stream. Properties holds no item.
struct TIssuePermissionRecord : TRecord<TIssuePermissionRecord> {
  enum Field : std::int32_t { kStreamID, kUserID, kTypeIDs, kProperties, kFieldCount };

  std::uint32_t StreamID = 0;
  std::uint32_t UserID = 0;
  CArray<std::uint32_t> TypeIDs;
  VCM::CPropertyList Properties;  // not carried by copies

  TIssuePermissionRecord() = default;
  TIssuePermissionRecord(const TIssuePermissionRecord& other);
  TIssuePermissionRecord& operator=(const TIssuePermissionRecord& other);
  TIssuePermissionRecord(TIssuePermissionRecord&&) noexcept = default;
  TIssuePermissionRecord& operator=(TIssuePermissionRecord&&) noexcept = default;

  using TRecordBase::GetFieldAddress;
  void* GetFieldAddress(std::int32_t field) override;
};

class CIssuePermissionTable : public CTable {
 public:
  static constexpr const char* kName = "issue_permission";
  enum Index : std::int32_t { kIndexStreamIDUserID, kIndexCount };

  using CTable::CTable;
  const TTableDescriptor& GetDescriptor() const override;
  const TFieldEntry* GetFields() const override;
  const TIndexEntry* GetIndexes() const override;
};

// issue_type_repos: a repository's numbering counters of one issue type (ID = the type's id),
// used and advanced when issue references are formatted. Properties holds no item.
struct TIssueTypeReposRecord : TRecord<TIssueTypeReposRecord> {
  enum Field : std::int32_t {
    kID,
    kNextIssueNo,
    kLastChangeNo,
    kLastChangeYear,
    kLastChangeMonth,
    kLastChangeDay,
    kanNextIssueUser,
    kanNextIssueNo,
    kProperties,
    kFieldCount,
  };

  std::uint32_t ID = 0;
  std::uint32_t NextIssueNo = 0;     // next number of the "n" directive
  std::uint32_t LastChangeNo = 0;    // next number within the day of the "N" directive
  std::uint16_t LastChangeYear = 0;  // the day of that counter
  std::uint16_t LastChangeMonth = 0;
  std::uint16_t LastChangeDay = 0;
  CArray<std::uint32_t> anNextIssueUser;  // users with a counter of the "U" directive
  CArray<std::uint32_t> anNextIssueNo;    // each such user's next number, same position
  VCM::CPropertyList Properties;          // not carried by copies

  TIssueTypeReposRecord() = default;
  TIssueTypeReposRecord(const TIssueTypeReposRecord& other);
  TIssueTypeReposRecord& operator=(const TIssueTypeReposRecord& other);
  TIssueTypeReposRecord(TIssueTypeReposRecord&&) noexcept = default;
  TIssueTypeReposRecord& operator=(TIssueTypeReposRecord&&) noexcept = default;

  using TRecordBase::GetFieldAddress;
  void* GetFieldAddress(std::int32_t field) override;
};

class CIssueTypeReposTable : public CTable {
 public:
  static constexpr const char* kName = "issue_type_repos";
  enum Index : std::int32_t { kIndexID, kIndexCount };

  using CTable::CTable;
  const TTableDescriptor& GetDescriptor() const override;
  const TFieldEntry* GetFields() const override;
  const TIndexEntry* GetIndexes() const override;
};

// ---- readers of the history and saved-view records -----------------------------------------

// The completion time of a history entry: Properties item 1 (text, written by the performer of
// an action) when present, else item 0 (u32, read only) as signed decimal text, else an empty
// text (not "0": older clients read "no number" from it).
std::string GetCompletionTime(const TIssueHistoryRecord& record);
// The condition tag text of a saved view for an issue type: the Filters item of that id; empty
// when absent.
std::string GetFilter(const TIssueViewRecord& record, std::uint32_t typeId);

// ---- property-item helpers of the issue records ---------------------------------------------

// A one-byte item read as a flag: non-zero is true; `absent` when the item is missing or has
// another length.
bool GetFlagProperty(const VCM::CPropertyList& list, std::uint16_t id, bool absent);
// Stores the flag as the one byte 1 or 0, replacing the item or appending it.
void SetFlagProperty(VCM::CPropertyList& list, std::uint16_t id, bool value);

}  // namespace KORVAN::VDB
