// The issue tables' constant schemas, member maps, copies, property accessors and catalogue.
//
// The property accessors read and write items of the records' property lists
// (VCM::CPropertyList). Each item:
//
//   OFFSET SIZE DESCRIPTION
//      0     2  id, big-endian
//      2     2  value length n, big-endian
//      4     n  value bytes
//
// (offsets VCM::PropertyItem::kIdOffset, kLengthOffset, kValueOffset). Integers are stored
// big-endian at their exact width, flags as one byte, texts as UTF-8 and one zero byte; an item
// of another length reads as absent.

#include "vdb/tables/IssueTables.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "vdb/tables/RecordCatalogue.h"

namespace KORVAN::VDB {

namespace {

constexpr TIndexEntry kIndexListEnd{0, 0, {}, nullptr, nullptr, nullptr};

// ---- issue_type -----------------------------------------------------------------------------

using TypeRec = TIssueTypeRecord;
constexpr TTableDescriptor kIssueTypeDescriptor{CIssueTypeTable::kName, true, false};
constexpr TFieldEntry kIssueTypeFields[] = {
    {"ID", FieldType::UInt32, 0},
    {"Name", FieldType::String1, 0},
    {"CreationAction", FieldType::UInt32, 0},
    {"DisplayField", FieldType::UInt32, 0},
    {"IssueRefFormat", FieldType::String1, 0},
    {"xxxNextIssueNo", FieldType::UInt32, 0},
    {"ValidChildIssueUsers", FieldType::UInt32Array, 0},
    {"ValidChildIssueTypes", FieldType::UInt32Array, 0},
    {"Props", FieldType::Properties, 0},
    {nullptr, FieldType::Bool, 0},
};
static_assert(CountFields(kIssueTypeFields) == TypeRec::kFieldCount);
constexpr TIndexEntry kIssueTypeIndexes[] = {
    {0, 1, {TypeRec::kID}, nullptr, nullptr, nullptr},
    {0, 1, {TypeRec::kName}, nullptr, nullptr, nullptr},
    kIndexListEnd,
};
static_assert(CountOrdinaryIndexes(kIssueTypeIndexes) == CIssueTypeTable::kIndexCount);

// ---- issue_field ----------------------------------------------------------------------------

using FieldRec = TIssueFieldRecord;
constexpr TTableDescriptor kIssueFieldDescriptor{CIssueFieldTable::kName, true, false};
constexpr TFieldEntry kIssueFieldFields[] = {
    {"ID", FieldType::UInt32, 0},
    {"Type", FieldType::UInt32, 0},
    {"Name", FieldType::String1, 0},
    {"Label", FieldType::String1, 0},
    {"Default", FieldType::String1, 0},
    {"ValueType", FieldType::UInt8, 0},
    {"MultiLine", FieldType::Bool, 0},
    {"MaxChars", FieldType::UInt32, 0},
    {"MinValue", FieldType::UInt32, 0},
    {"MaxValue", FieldType::UInt32, 0},
    {"Values", FieldType::String4, 0},
    {"Properties", FieldType::Properties, 0},
    {nullptr, FieldType::Bool, 0},
};
static_assert(CountFields(kIssueFieldFields) == FieldRec::kFieldCount);
constexpr TIndexEntry kIssueFieldIndexes[] = {
    {0, 1, {FieldRec::kID}, nullptr, nullptr, nullptr},
    {1, 1, {FieldRec::kType}, nullptr, nullptr, nullptr},
    kIndexListEnd,
};
static_assert(CountOrdinaryIndexes(kIssueFieldIndexes) == CIssueFieldTable::kIndexCount);

// ---- issue_state ----------------------------------------------------------------------------

using StateRec = TIssueStateRecord;
constexpr TTableDescriptor kIssueStateDescriptor{CIssueStateTable::kName, true, false};
constexpr TFieldEntry kIssueStateFields[] = {
    {"ID", FieldType::UInt32, 0},
    {"IssueTypeID", FieldType::UInt32, 0},
    {"Name", FieldType::String1, 0},
    {"Label", FieldType::String1, 0},
    {"Image", FieldType::UInt8, 0},
    {"ModifiableFields", FieldType::UInt32Array, 0},
    {"ValidActions", FieldType::UInt32Array, 0},
    {"Properties", FieldType::Properties, 0},
    {nullptr, FieldType::Bool, 0},
};
static_assert(CountFields(kIssueStateFields) == StateRec::kFieldCount);
constexpr TIndexEntry kIssueStateIndexes[] = {
    {0, 1, {StateRec::kID}, nullptr, nullptr, nullptr},
    {1, 1, {StateRec::kIssueTypeID}, nullptr, nullptr, nullptr},
    kIndexListEnd,
};
static_assert(CountOrdinaryIndexes(kIssueStateIndexes) == CIssueStateTable::kIndexCount);

// ---- issue_action ---------------------------------------------------------------------------

using ActionRec = TIssueActionRecord;
constexpr TTableDescriptor kIssueActionDescriptor{CIssueActionTable::kName, true, false};
constexpr TFieldEntry kIssueActionFields[] = {
    {"ID", FieldType::UInt32, 0},
    {"Type", FieldType::UInt32, 0},
    {"Name", FieldType::String1, 0},
    {"Label", FieldType::String1, 0},
    {"NeedsDescription", FieldType::Bool, 0},
    {"EndUserType", FieldType::UInt8, 0},
    {"EndState", FieldType::UInt32, 0},
    {"InvalidEndUsers", FieldType::UInt32Array, 0},
    {"InvalidOperators", FieldType::UInt32Array, 0},
    {"MandatoryFields", FieldType::UInt32Array, 0},
    {"NotifiedUsers", FieldType::UInt32Array, 0},
    {"Properties", FieldType::Properties, 0},
    {nullptr, FieldType::Bool, 0},
};
static_assert(CountFields(kIssueActionFields) == ActionRec::kFieldCount);
constexpr TIndexEntry kIssueActionIndexes[] = {
    {0, 1, {ActionRec::kID}, nullptr, nullptr, nullptr},
    {1, 1, {ActionRec::kType}, nullptr, nullptr, nullptr},
    kIndexListEnd,
};
static_assert(CountOrdinaryIndexes(kIssueActionIndexes) == CIssueActionTable::kIndexCount);

// ---- issue_form -----------------------------------------------------------------------------

using FormRec = TIssueFormRecord;
constexpr TTableDescriptor kIssueFormDescriptor{CIssueFormTable::kName, true, false};
constexpr TFieldEntry kIssueFormFields[] = {
    {"ID", FieldType::UInt32, 0},
    {"Type", FieldType::UInt32, 0},
    {"Title", FieldType::String1, 0},
    {"PageNo", FieldType::UInt16, 0},
    {"Creation", FieldType::Bool, 0},
    {"Width", FieldType::UInt16, 0},
    {"Height", FieldType::UInt16, 0},
    {"SetBgCol", FieldType::Bool, 0},
    {"BgColR", FieldType::UInt8, 0},
    {"BgColG", FieldType::UInt8, 0},
    {"BgColB", FieldType::UInt8, 0},
    {"Properties", FieldType::Properties, 0},
    {nullptr, FieldType::Bool, 0},
};
static_assert(CountFields(kIssueFormFields) == FormRec::kFieldCount);
constexpr TIndexEntry kIssueFormIndexes[] = {
    {0, 1, {FormRec::kID}, nullptr, nullptr, nullptr},
    {1, 2, {FormRec::kType, FormRec::kCreation}, nullptr, nullptr, nullptr},
    kIndexListEnd,
};
static_assert(CountOrdinaryIndexes(kIssueFormIndexes) == CIssueFormTable::kIndexCount);

// ---- issue_form_ctrl ------------------------------------------------------------------------

using CtrlRec = TIssueFormCtrlRecord;
constexpr TTableDescriptor kIssueFormCtrlDescriptor{CIssueFormCtrlTable::kName, true, false};
constexpr TFieldEntry kIssueFormCtrlFields[] = {
    {"ID", FieldType::UInt32, 0},
    {"FormID", FieldType::UInt32, 0},
    {"TabOrder", FieldType::UInt16, 0},
    {"MappedField", FieldType::UInt32, 0},
    {"Name", FieldType::String1, 0},
    {"Label", FieldType::String1, 0},
    {"X", FieldType::UInt16, 0},
    {"Y", FieldType::UInt16, 0},
    {"Width", FieldType::UInt16, 0},
    {"Height", FieldType::UInt16, 0},
    {"Type", FieldType::UInt8, 0},
    {"SetFgCol", FieldType::Bool, 0},
    {"FgR", FieldType::UInt8, 0},
    {"FgG", FieldType::UInt8, 0},
    {"FgB", FieldType::UInt8, 0},
    {"SetBgCol", FieldType::Bool, 0},
    {"BgR", FieldType::UInt8, 0},
    {"BgG", FieldType::UInt8, 0},
    {"BgB", FieldType::UInt8, 0},
    {"SetFont", FieldType::Bool, 0},
    {"FontSize", FieldType::UInt8, 0},
    {"FontFamily", FieldType::String1, 0},
    {"FontStyle", FieldType::UInt8, 0},
    {"FontWeight", FieldType::UInt8, 0},
    {"Styles", FieldType::UInt32, 0},
    {"Properties", FieldType::Properties, 0},
    {nullptr, FieldType::Bool, 0},
};
static_assert(CountFields(kIssueFormCtrlFields) == CtrlRec::kFieldCount);
constexpr TIndexEntry kIssueFormCtrlIndexes[] = {
    {0, 1, {CtrlRec::kID}, nullptr, nullptr, nullptr},
    {1, 2, {CtrlRec::kFormID, CtrlRec::kTabOrder}, nullptr, nullptr, nullptr},
    kIndexListEnd,
};
static_assert(CountOrdinaryIndexes(kIssueFormCtrlIndexes) == CIssueFormCtrlTable::kIndexCount);

// ---- issue ----------------------------------------------------------------------------------

using IssueRec = TIssueRecord;
constexpr TTableDescriptor kIssueDescriptor{CIssueTable::kName, true, false};
constexpr TFieldEntry kIssueFields[] = {
    {"ID", FieldType::UInt32, 0},
    {"Ref", FieldType::String1, 0},
    {"Type", FieldType::UInt32, 0},
    {"State", FieldType::UInt32, 0},
    {"User", FieldType::UInt32, 0},
    {"FieldValues", FieldType::Properties, 0},
    {"PrevFieldValues", FieldType::Properties, 0},
    {"Properties", FieldType::Properties, 0},
    {nullptr, FieldType::Bool, 0},
};
static_assert(CountFields(kIssueFields) == IssueRec::kFieldCount);
constexpr TIndexEntry kIssueIndexes[] = {
    {0, 1, {IssueRec::kID}, nullptr, nullptr, nullptr},
    {1, 1, {IssueRec::kRef}, nullptr, nullptr, nullptr},
    {1, 1, {IssueRec::kType}, nullptr, nullptr, nullptr},
    {1, 2, {IssueRec::kType, IssueRec::kUser}, nullptr, nullptr, nullptr},
    {1, 2, {IssueRec::kType, IssueRec::kState}, nullptr, nullptr, nullptr},
    kIndexListEnd,
};
static_assert(CountOrdinaryIndexes(kIssueIndexes) == CIssueTable::kIndexCount);

// ---- issue_files ----------------------------------------------------------------------------

using FileRec = TIssueFileRecord;
constexpr TTableDescriptor kIssueFileDescriptor{CIssueFileTable::kName, true, false};
constexpr TFieldEntry kIssueFileFields[] = {
    {"ID", FieldType::UInt32, 0},
    {"IssueID", FieldType::UInt32, 0},
    {"Name", FieldType::String1, 0},
    {"Name_", FieldType::String1, 0},
    {"Properties", FieldType::Properties, 0},
    {nullptr, FieldType::Bool, 0},
};
static_assert(CountFields(kIssueFileFields) == FileRec::kFieldCount);
constexpr TIndexEntry kIssueFileIndexes[] = {
    {0, 1, {FileRec::kID}, nullptr, nullptr, nullptr},
    {0, 2, {FileRec::kIssueID, FileRec::kID}, nullptr, nullptr, nullptr},
    kIndexListEnd,
};
static_assert(CountOrdinaryIndexes(kIssueFileIndexes) == CIssueFileTable::kIndexCount);

// ---- issue_child ----------------------------------------------------------------------------

using ChildRec = TIssueChildRecord;
constexpr TTableDescriptor kIssueChildDescriptor{CIssueChildTable::kName, false, false};
constexpr TFieldEntry kIssueChildFields[] = {
    {"ParentID", FieldType::UInt32, 0},
    {"ChildID", FieldType::UInt32, 0},
    {"Props", FieldType::Properties, 0},
    {nullptr, FieldType::Bool, 0},
};
static_assert(CountFields(kIssueChildFields) == ChildRec::kFieldCount);
constexpr TIndexEntry kIssueChildIndexes[] = {
    {0, 2, {ChildRec::kParentID, ChildRec::kChildID}, nullptr, nullptr, nullptr},
    {0, 2, {ChildRec::kChildID, ChildRec::kParentID}, nullptr, nullptr, nullptr},
    kIndexListEnd,
};
static_assert(CountOrdinaryIndexes(kIssueChildIndexes) == CIssueChildTable::kIndexCount);

// ---- ixref ----------------------------------------------------------------------------------

using XRefRec = TIssueXRefRecord;
constexpr TTableDescriptor kIssueXRefDescriptor{CIssueXRefTable::kName, false, false};
constexpr TFieldEntry kIssueXRefFields[] = {
    {"IssueID", FieldType::UInt32, 0},
    {"ChangeID", FieldType::UInt32, 0},
    {"IssueHistoryID", FieldType::UInt32, 0},
    {"Props", FieldType::Properties, 0},
    {nullptr, FieldType::Bool, 0},
};
static_assert(CountFields(kIssueXRefFields) == XRefRec::kFieldCount);
constexpr TIndexEntry kIssueXRefIndexes[] = {
    {0, 2, {XRefRec::kIssueID, XRefRec::kChangeID}, nullptr, nullptr, nullptr},
    {0, 2, {XRefRec::kChangeID, XRefRec::kIssueID}, nullptr, nullptr, nullptr},
    kIndexListEnd,
};
static_assert(CountOrdinaryIndexes(kIssueXRefIndexes) == CIssueXRefTable::kIndexCount);

// ---- issue_view_permissions -----------------------------------------------------------------

using ViewPermRec = TIssueViewPermissionsRecord;
constexpr TTableDescriptor kIssueViewPermissionsDescriptor{CIssueViewPermissionsTable::kName,
                                                           false, false};
constexpr TFieldEntry kIssueViewPermissionsFields[] = {
    {"IssueViewID", FieldType::UInt32, 0},
    {"AccessUsers", FieldType::UInt32Array, 0},
    {"AccessPermissions", FieldType::UInt32Array, 0},
    {nullptr, FieldType::Bool, 0},
};
static_assert(CountFields(kIssueViewPermissionsFields) == ViewPermRec::kFieldCount);
constexpr TIndexEntry kIssueViewPermissionsIndexes[] = {
    {0, 1, {ViewPermRec::kIssueViewID}, nullptr, nullptr, nullptr},
    kIndexListEnd,
};
static_assert(CountOrdinaryIndexes(kIssueViewPermissionsIndexes) ==
              CIssueViewPermissionsTable::kIndexCount);

// ---- issue_permission -----------------------------------------------------------------------

using PermRec = TIssuePermissionRecord;
constexpr TTableDescriptor kIssuePermissionDescriptor{CIssuePermissionTable::kName, false, false};
constexpr TFieldEntry kIssuePermissionFields[] = {
    {"StreamID", FieldType::UInt32, 0},
    {"UserID", FieldType::UInt32, 0},
    {"TypeIDs", FieldType::UInt32Array, 0},
    {"Properties", FieldType::Properties, 0},
    {nullptr, FieldType::Bool, 0},
};
static_assert(CountFields(kIssuePermissionFields) == PermRec::kFieldCount);
constexpr TIndexEntry kIssuePermissionIndexes[] = {
    {0, 2, {PermRec::kStreamID, PermRec::kUserID}, nullptr, nullptr, nullptr},
    kIndexListEnd,
};
static_assert(CountOrdinaryIndexes(kIssuePermissionIndexes) == CIssuePermissionTable::kIndexCount);

// ---- issue_type_repos -----------------------------------------------------------------------

using TypeReposRec = TIssueTypeReposRecord;
constexpr TTableDescriptor kIssueTypeReposDescriptor{CIssueTypeReposTable::kName, false, false};
constexpr TFieldEntry kIssueTypeReposFields[] = {
    {"ID", FieldType::UInt32, 0},
    {"NextIssueNo", FieldType::UInt32, 0},
    {"LastChangeNo", FieldType::UInt32, 0},
    {"LastChangeYear", FieldType::UInt16, 0},
    {"LastChangeMonth", FieldType::UInt16, 0},
    {"LastChangeDay", FieldType::UInt16, 0},
    {"anNextIssueUser", FieldType::UInt32Array, 0},
    {"anNextIssueNo", FieldType::UInt32Array, 0},
    {"Properties", FieldType::Properties, 0},
    {nullptr, FieldType::Bool, 0},
};
static_assert(CountFields(kIssueTypeReposFields) == TypeReposRec::kFieldCount);
constexpr TIndexEntry kIssueTypeReposIndexes[] = {
    {0, 1, {TypeReposRec::kID}, nullptr, nullptr, nullptr},
    kIndexListEnd,
};
static_assert(CountOrdinaryIndexes(kIssueTypeReposIndexes) == CIssueTypeReposTable::kIndexCount);

// ---- copies ---------------------------------------------------------------------------------

// The ordinary copy of a record class that does not carry one member: every field of the
// table is copied except that member, which keeps the target's value (empty in a new copy).
template <typename Record, typename Member>
void CopyAllBut(const TFieldEntry* fields, const Record& from, Record& to, Member Record::*kept) {
  Member saved = to.*kept;
  CopyRecordFields(fields, from, to);
  to.*kept = saved;
}

}  // namespace

// ---- property-item helpers ------------------------------------------------------------------

bool GetFlagProperty(const VCM::CPropertyList& list, std::uint16_t id, bool absent) {
  std::uint8_t value = 0;
  if (!list.GetProperty(id, &value, 1)) return absent;
  return value != 0;
}

void SetFlagProperty(VCM::CPropertyList& list, std::uint16_t id, bool value) {
  const std::uint8_t byte = value ? 1 : 0;
  if (!list.ReplaceProperty(id, &byte, 1)) list.AddProperty(id, &byte, 1);
}

// ---- issue_type -----------------------------------------------------------------------------

// xxxNextIssueNo is not carried: in the server database it holds 0 (the counter lives in Props
// item 7), and only issue migration reads it, from old repository records it reads directly.
TIssueTypeRecord::TIssueTypeRecord(const TIssueTypeRecord& other) : TRecord(other) {
  CopyAllBut(kIssueTypeFields, other, *this, &TIssueTypeRecord::xxxNextIssueNo);
}
TIssueTypeRecord& TIssueTypeRecord::operator=(const TIssueTypeRecord& other) {
  if (this != &other) CopyAllBut(kIssueTypeFields, other, *this, &TIssueTypeRecord::xxxNextIssueNo);
  return *this;
}

std::uint32_t TIssueTypeRecord::GetDefaultSubmissionAction() const {
  std::uint32_t action = 0;
  return Props.GetUInt32(kPropDefaultSubmissionAction, action) ? action : 0;
}
void TIssueTypeRecord::SetDefaultSubmissionAction(std::uint32_t action) {
  Props.SetUInt32(kPropDefaultSubmissionAction, action);
}
std::uint32_t TIssueTypeRecord::GetNextIssueNo() const {
  std::uint32_t number = 0;
  return Props.GetUInt32(kPropNextIssueNo, number) ? number : 1;
}
void TIssueTypeRecord::SetNextIssueNo(std::uint32_t number) {
  Props.SetUInt32(kPropNextIssueNo, number);
}
bool TIssueTypeRecord::IsXRCOutOfDate() const {
  return GetFlagProperty(Props, kPropXRCOutOfDate, true);
}
void TIssueTypeRecord::SetXRCOutOfDate(bool outOfDate) {
  SetFlagProperty(Props, kPropXRCOutOfDate, outOfDate);
}

void* TIssueTypeRecord::GetFieldAddress(std::int32_t field) {
  switch (field) {
    case kID: return &ID;
    case kName: return &Name;
    case kCreationAction: return &CreationAction;
    case kDisplayField: return &DisplayField;
    case kIssueRefFormat: return &IssueRefFormat;
    case kxxxNextIssueNo: return &xxxNextIssueNo;
    case kValidChildIssueUsers: return &ValidChildIssueUsers;
    case kValidChildIssueTypes: return &ValidChildIssueTypes;
    case kProps: return &Props;
    default: return nullptr;
  }
}

const TTableDescriptor& CIssueTypeTable::GetDescriptor() const { return kIssueTypeDescriptor; }
const TFieldEntry* CIssueTypeTable::GetFields() const { return kIssueTypeFields; }
const TIndexEntry* CIssueTypeTable::GetIndexes() const { return kIssueTypeIndexes; }

// ---- issue_field ----------------------------------------------------------------------------

// The schema records below (and the permission and type-counter records) do not carry
// Properties in their ordinary copies; code built on them may rely on a copy starting with an
// empty list, so the complete copy is a separate operation (CopyRecordFields).
TIssueFieldRecord::TIssueFieldRecord(const TIssueFieldRecord& other) : TRecord(other) {
  CopyAllBut(kIssueFieldFields, other, *this, &TIssueFieldRecord::Properties);
}
TIssueFieldRecord& TIssueFieldRecord::operator=(const TIssueFieldRecord& other) {
  if (this != &other) CopyAllBut(kIssueFieldFields, other, *this, &TIssueFieldRecord::Properties);
  return *this;
}

std::string TIssueFieldRecord::GetTextProperty0() const {
  std::string text;
  Properties.GetString(kPropText0, text);
  return text;
}
std::string TIssueFieldRecord::GetTextProperty1() const {
  std::string text;
  Properties.GetString(kPropText1, text);
  return text;
}

void* TIssueFieldRecord::GetFieldAddress(std::int32_t field) {
  switch (field) {
    case kID: return &ID;
    case kType: return &Type;
    case kName: return &Name;
    case kLabel: return &Label;
    case kDefault: return &Default;
    case kValueType: return &ValueType;
    case kMultiLine: return &MultiLine;
    case kMaxChars: return &MaxChars;
    case kMinValue: return &MinValue;
    case kMaxValue: return &MaxValue;
    case kValues: return &Values;
    case kProperties: return &Properties;
    default: return nullptr;
  }
}

const TTableDescriptor& CIssueFieldTable::GetDescriptor() const { return kIssueFieldDescriptor; }
const TFieldEntry* CIssueFieldTable::GetFields() const { return kIssueFieldFields; }
const TIndexEntry* CIssueFieldTable::GetIndexes() const { return kIssueFieldIndexes; }

// ---- issue_state ----------------------------------------------------------------------------

TIssueStateRecord::TIssueStateRecord(const TIssueStateRecord& other) : TRecord(other) {
  CopyAllBut(kIssueStateFields, other, *this, &TIssueStateRecord::Properties);
}
TIssueStateRecord& TIssueStateRecord::operator=(const TIssueStateRecord& other) {
  if (this != &other) CopyAllBut(kIssueStateFields, other, *this, &TIssueStateRecord::Properties);
  return *this;
}

bool TIssueStateRecord::IsActiveState() const {
  return GetFlagProperty(Properties, kPropIsActiveState, true);
}
void TIssueStateRecord::SetActiveState(bool active) {
  SetFlagProperty(Properties, kPropIsActiveState, active);
}
bool TIssueStateRecord::IsChangeAcceptState() const {
  return GetFlagProperty(Properties, kPropIsChangeAcceptState, true);
}
void TIssueStateRecord::SetChangeAcceptState(bool accepts) {
  SetFlagProperty(Properties, kPropIsChangeAcceptState, accepts);
}
void TIssueStateRecord::SetActivationAction(std::uint32_t action) {
  Properties.SetUInt32(kPropActivationActionRef, action);
}

void* TIssueStateRecord::GetFieldAddress(std::int32_t field) {
  switch (field) {
    case kID: return &ID;
    case kIssueTypeID: return &IssueTypeID;
    case kName: return &Name;
    case kLabel: return &Label;
    case kImage: return &Image;
    case kModifiableFields: return &ModifiableFields;
    case kValidActions: return &ValidActions;
    case kProperties: return &Properties;
    default: return nullptr;
  }
}

const TTableDescriptor& CIssueStateTable::GetDescriptor() const { return kIssueStateDescriptor; }
const TFieldEntry* CIssueStateTable::GetFields() const { return kIssueStateFields; }
const TIndexEntry* CIssueStateTable::GetIndexes() const { return kIssueStateIndexes; }

// ---- issue_action ---------------------------------------------------------------------------

TIssueActionRecord::TIssueActionRecord(const TIssueActionRecord& other) : TRecord(other) {
  CopyAllBut(kIssueActionFields, other, *this, &TIssueActionRecord::Properties);
}
TIssueActionRecord& TIssueActionRecord::operator=(const TIssueActionRecord& other) {
  if (this != &other) CopyAllBut(kIssueActionFields, other, *this, &TIssueActionRecord::Properties);
  return *this;
}

// The flags are stored as the byte 1 when set and left out when clear, so an action with no
// flag set has an empty list.
bool TIssueActionRecord::IsChangeRejectAction() const {
  return GetFlagProperty(Properties, kPropIsChangeRejectAction, false);
}
bool TIssueActionRecord::RequiresChangeset() const {
  return GetFlagProperty(Properties, kPropRequiresChangeset, false);
}
bool TIssueActionRecord::RequiresTime() const {
  return GetFlagProperty(Properties, kPropRequiresTime, false);
}

namespace {
void SetOrRemoveFlag(VCM::CPropertyList& list, std::uint16_t id, bool set) {
  if (set)
    SetFlagProperty(list, id, true);
  else
    list.RemoveProperty(id);
}
}  // namespace

void TIssueActionRecord::SetChangeRejectAction(bool reject) {
  SetOrRemoveFlag(Properties, kPropIsChangeRejectAction, reject);
}
void TIssueActionRecord::SetRequiresChangeset(bool required) {
  SetOrRemoveFlag(Properties, kPropRequiresChangeset, required);
}
void TIssueActionRecord::SetRequiresTime(bool required) {
  SetOrRemoveFlag(Properties, kPropRequiresTime, required);
}

void* TIssueActionRecord::GetFieldAddress(std::int32_t field) {
  switch (field) {
    case kID: return &ID;
    case kType: return &Type;
    case kName: return &Name;
    case kLabel: return &Label;
    case kNeedsDescription: return &NeedsDescription;
    case kEndUserType: return &EndUserType;
    case kEndState: return &EndState;
    case kInvalidEndUsers: return &InvalidEndUsers;
    case kInvalidOperators: return &InvalidOperators;
    case kMandatoryFields: return &MandatoryFields;
    case kNotifiedUsers: return &NotifiedUsers;
    case kProperties: return &Properties;
    default: return nullptr;
  }
}

const TTableDescriptor& CIssueActionTable::GetDescriptor() const { return kIssueActionDescriptor; }
const TFieldEntry* CIssueActionTable::GetFields() const { return kIssueActionFields; }
const TIndexEntry* CIssueActionTable::GetIndexes() const { return kIssueActionIndexes; }

// ---- issue_form -----------------------------------------------------------------------------

TIssueFormRecord::TIssueFormRecord(const TIssueFormRecord& other) : TRecord(other) {
  CopyAllBut(kIssueFormFields, other, *this, &TIssueFormRecord::Properties);
}
TIssueFormRecord& TIssueFormRecord::operator=(const TIssueFormRecord& other) {
  if (this != &other) CopyAllBut(kIssueFormFields, other, *this, &TIssueFormRecord::Properties);
  return *this;
}

void* TIssueFormRecord::GetFieldAddress(std::int32_t field) {
  switch (field) {
    case kID: return &ID;
    case kType: return &Type;
    case kTitle: return &Title;
    case kPageNo: return &PageNo;
    case kCreation: return &Creation;
    case kWidth: return &Width;
    case kHeight: return &Height;
    case kSetBgCol: return &SetBgCol;
    case kBgColR: return &BgColR;
    case kBgColG: return &BgColG;
    case kBgColB: return &BgColB;
    case kProperties: return &Properties;
    default: return nullptr;
  }
}

const TTableDescriptor& CIssueFormTable::GetDescriptor() const { return kIssueFormDescriptor; }
const TFieldEntry* CIssueFormTable::GetFields() const { return kIssueFormFields; }
const TIndexEntry* CIssueFormTable::GetIndexes() const { return kIssueFormIndexes; }

// ---- issue_form_ctrl ------------------------------------------------------------------------

TIssueFormCtrlRecord::TIssueFormCtrlRecord(const TIssueFormCtrlRecord& other) : TRecord(other) {
  CopyAllBut(kIssueFormCtrlFields, other, *this, &TIssueFormCtrlRecord::Properties);
}
TIssueFormCtrlRecord& TIssueFormCtrlRecord::operator=(const TIssueFormCtrlRecord& other) {
  if (this != &other)
    CopyAllBut(kIssueFormCtrlFields, other, *this, &TIssueFormCtrlRecord::Properties);
  return *this;
}

void TIssueFormCtrlRecord::SetClientFlag(bool set) {
  SetFlagProperty(Properties, kPropClientFlag, set);
}

void* TIssueFormCtrlRecord::GetFieldAddress(std::int32_t field) {
  switch (field) {
    case kID: return &ID;
    case kFormID: return &FormID;
    case kTabOrder: return &TabOrder;
    case kMappedField: return &MappedField;
    case kName: return &Name;
    case kLabel: return &Label;
    case kX: return &X;
    case kY: return &Y;
    case kWidth: return &Width;
    case kHeight: return &Height;
    case kType: return &Type;
    case kSetFgCol: return &SetFgCol;
    case kFgR: return &FgR;
    case kFgG: return &FgG;
    case kFgB: return &FgB;
    case kSetBgCol: return &SetBgCol;
    case kBgR: return &BgR;
    case kBgG: return &BgG;
    case kBgB: return &BgB;
    case kSetFont: return &SetFont;
    case kFontSize: return &FontSize;
    case kFontFamily: return &FontFamily;
    case kFontStyle: return &FontStyle;
    case kFontWeight: return &FontWeight;
    case kStyles: return &Styles;
    case kProperties: return &Properties;
    default: return nullptr;
  }
}

const TTableDescriptor& CIssueFormCtrlTable::GetDescriptor() const {
  return kIssueFormCtrlDescriptor;
}
const TFieldEntry* CIssueFormCtrlTable::GetFields() const { return kIssueFormCtrlFields; }
const TIndexEntry* CIssueFormCtrlTable::GetIndexes() const { return kIssueFormCtrlIndexes; }

// ---- issue ----------------------------------------------------------------------------------

std::uint32_t TIssueRecord::GetReviewChange() const {
  std::uint32_t change = 0;
  if (!Properties.GetUInt32(kPropReviewChangeRef, change)) return 0;
  return static_cast<std::int32_t>(change) < 0 ? 0 : change;
}
void TIssueRecord::SetReviewChange(std::uint32_t change) {
  Properties.SetUInt32(kPropReviewChangeRef, change);
}

void* TIssueRecord::GetFieldAddress(std::int32_t field) {
  switch (field) {
    case kID: return &ID;
    case kRef: return &Ref;
    case kType: return &Type;
    case kState: return &State;
    case kUser: return &User;
    case kFieldValues: return &FieldValues;
    case kPrevFieldValues: return &PrevFieldValues;
    case kProperties: return &Properties;
    default: return nullptr;
  }
}

const TTableDescriptor& CIssueTable::GetDescriptor() const { return kIssueDescriptor; }
const TFieldEntry* CIssueTable::GetFields() const { return kIssueFields; }
const TIndexEntry* CIssueTable::GetIndexes() const { return kIssueIndexes; }

// ---- issue_files ----------------------------------------------------------------------------

void* TIssueFileRecord::GetFieldAddress(std::int32_t field) {
  switch (field) {
    case kID: return &ID;
    case kIssueID: return &IssueID;
    case kName: return &Name;
    case kName_: return &Name_;
    case kProperties: return &Properties;
    default: return nullptr;
  }
}

const TTableDescriptor& CIssueFileTable::GetDescriptor() const { return kIssueFileDescriptor; }
const TFieldEntry* CIssueFileTable::GetFields() const { return kIssueFileFields; }
const TIndexEntry* CIssueFileTable::GetIndexes() const { return kIssueFileIndexes; }

// ---- issue_child ----------------------------------------------------------------------------

void* TIssueChildRecord::GetFieldAddress(std::int32_t field) {
  switch (field) {
    case kParentID: return &ParentID;
    case kChildID: return &ChildID;
    case kProps: return &Props;
    default: return nullptr;
  }
}

const TTableDescriptor& CIssueChildTable::GetDescriptor() const { return kIssueChildDescriptor; }
const TFieldEntry* CIssueChildTable::GetFields() const { return kIssueChildFields; }
const TIndexEntry* CIssueChildTable::GetIndexes() const { return kIssueChildIndexes; }

// ---- ixref ----------------------------------------------------------------------------------

void* TIssueXRefRecord::GetFieldAddress(std::int32_t field) {
  switch (field) {
    case kIssueID: return &IssueID;
    case kChangeID: return &ChangeID;
    case kIssueHistoryID: return &IssueHistoryID;
    case kProps: return &Props;
    default: return nullptr;
  }
}

const TTableDescriptor& CIssueXRefTable::GetDescriptor() const { return kIssueXRefDescriptor; }
const TFieldEntry* CIssueXRefTable::GetFields() const { return kIssueXRefFields; }
const TIndexEntry* CIssueXRefTable::GetIndexes() const { return kIssueXRefIndexes; }

// ---- issue_view_permissions -----------------------------------------------------------------

void* TIssueViewPermissionsRecord::GetFieldAddress(std::int32_t field) {
  switch (field) {
    case kIssueViewID: return &IssueViewID;
    case kAccessUsers: return &AccessUsers;
    case kAccessPermissions: return &AccessPermissions;
    default: return nullptr;
  }
}

const TTableDescriptor& CIssueViewPermissionsTable::GetDescriptor() const {
  return kIssueViewPermissionsDescriptor;
}
const TFieldEntry* CIssueViewPermissionsTable::GetFields() const {
  return kIssueViewPermissionsFields;
}
const TIndexEntry* CIssueViewPermissionsTable::GetIndexes() const {
  return kIssueViewPermissionsIndexes;
}

// ---- issue_permission -----------------------------------------------------------------------

TIssuePermissionRecord::TIssuePermissionRecord(const TIssuePermissionRecord& other)
    : TRecord(other) {
  CopyAllBut(kIssuePermissionFields, other, *this, &TIssuePermissionRecord::Properties);
}
TIssuePermissionRecord& TIssuePermissionRecord::operator=(const TIssuePermissionRecord& other) {
  if (this != &other)
    CopyAllBut(kIssuePermissionFields, other, *this, &TIssuePermissionRecord::Properties);
  return *this;
}

void* TIssuePermissionRecord::GetFieldAddress(std::int32_t field) {
  switch (field) {
    case kStreamID: return &StreamID;
    case kUserID: return &UserID;
    case kTypeIDs: return &TypeIDs;
    case kProperties: return &Properties;
    default: return nullptr;
  }
}

const TTableDescriptor& CIssuePermissionTable::GetDescriptor() const {
  return kIssuePermissionDescriptor;
}
const TFieldEntry* CIssuePermissionTable::GetFields() const { return kIssuePermissionFields; }
const TIndexEntry* CIssuePermissionTable::GetIndexes() const { return kIssuePermissionIndexes; }

// ---- issue_type_repos -----------------------------------------------------------------------

TIssueTypeReposRecord::TIssueTypeReposRecord(const TIssueTypeReposRecord& other)
    : TRecord(other) {
  CopyAllBut(kIssueTypeReposFields, other, *this, &TIssueTypeReposRecord::Properties);
}
TIssueTypeReposRecord& TIssueTypeReposRecord::operator=(const TIssueTypeReposRecord& other) {
  if (this != &other)
    CopyAllBut(kIssueTypeReposFields, other, *this, &TIssueTypeReposRecord::Properties);
  return *this;
}

void* TIssueTypeReposRecord::GetFieldAddress(std::int32_t field) {
  switch (field) {
    case kID: return &ID;
    case kNextIssueNo: return &NextIssueNo;
    case kLastChangeNo: return &LastChangeNo;
    case kLastChangeYear: return &LastChangeYear;
    case kLastChangeMonth: return &LastChangeMonth;
    case kLastChangeDay: return &LastChangeDay;
    case kanNextIssueUser: return &anNextIssueUser;
    case kanNextIssueNo: return &anNextIssueNo;
    case kProperties: return &Properties;
    default: return nullptr;
  }
}

const TTableDescriptor& CIssueTypeReposTable::GetDescriptor() const {
  return kIssueTypeReposDescriptor;
}
const TFieldEntry* CIssueTypeReposTable::GetFields() const { return kIssueTypeReposFields; }
const TIndexEntry* CIssueTypeReposTable::GetIndexes() const { return kIssueTypeReposIndexes; }

// ---- history and saved views ----------------------------------------------------------------

namespace {
constexpr std::uint16_t kHistoryPropCompletionNumber = 0;  // u32
constexpr std::uint16_t kHistoryPropCompletionText = 1;    // NUL-terminated UTF-8
}  // namespace

std::string GetCompletionTime(const TIssueHistoryRecord& record) {
  std::string text;
  const std::uint8_t* value = nullptr;
  std::uint16_t length = 0;
  if (record.Properties.FindProperty(kHistoryPropCompletionText, value, length)) {
    record.Properties.GetString(kHistoryPropCompletionText, text);
    return text;
  }
  std::uint32_t number = 0;
  if (record.Properties.GetUInt32(kHistoryPropCompletionNumber, number)) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%d", static_cast<int>(static_cast<std::int32_t>(number)));
    text = digits;
  }
  return text;
}

std::string GetFilter(const TIssueViewRecord& record, std::uint32_t typeId) {
  std::string text;
  // Item ids are 16 bits wide; a type id beyond them has no item.
  if (typeId <= 0xFFFF) record.Filters.GetString(static_cast<std::uint16_t>(typeId), text);
  return text;
}

// ---- catalogue ------------------------------------------------------------------------------

namespace {

template <typename Table, typename Record>
constexpr TCatalogueEntry Entry(const char* storedName, const char* tableClass,
                                const char* recordClass, CatalogueDatabase database) {
  return {storedName, tableClass, recordClass, database, &MakeCatalogueTable<Table>,
          &MakeCatalogueRecord<Record>};
}

constexpr auto kServer = CatalogueDatabase::Server;
constexpr auto kRepository = CatalogueDatabase::Repository;

// The schema in the server database, then the issues in each repository's. "xrc_table",
// "issue_history" and "issue_view" come between them in the same order but are listed with their
// classes' own group (IssueHistoryTables.h): the record catalogue holds each table once.
const TCatalogueEntry kIssueCatalogue[] = {
    Entry<CIssueTypeTable, TIssueTypeRecord>(
        "issue_type", "CIssueTypeTable", "TIssueTypeRecord", kServer),
    Entry<CIssueFieldTable, TIssueFieldRecord>(
        "issue_field", "CIssueFieldTable", "TIssueFieldRecord", kServer),
    Entry<CIssueStateTable, TIssueStateRecord>(
        "issue_state", "CIssueStateTable", "TIssueStateRecord", kServer),
    Entry<CIssueActionTable, TIssueActionRecord>(
        "issue_action", "CIssueActionTable", "TIssueActionRecord", kServer),
    Entry<CIssueFormTable, TIssueFormRecord>(
        "issue_form", "CIssueFormTable", "TIssueFormRecord", kServer),
    Entry<CIssueFormCtrlTable, TIssueFormCtrlRecord>(
        "issue_form_ctrl", "CIssueFormCtrlTable", "TIssueFormCtrlRecord", kServer),
    Entry<CIssueTable, TIssueRecord>(
        "issue", "CIssueTable", "TIssueRecord", kRepository),
    Entry<CIssueFileTable, TIssueFileRecord>(
        "issue_files", "CIssueFileTable", "TIssueFileRecord", kRepository),
    Entry<CIssueChildTable, TIssueChildRecord>(
        "issue_child", "CIssueChildTable", "TIssueChildRecord", kRepository),
    Entry<CIssueXRefTable, TIssueXRefRecord>(
        "ixref", "CIssueXRefTable", "TIssueXRefRecord", kRepository),
    Entry<CIssueViewPermissionsTable, TIssueViewPermissionsRecord>(
        "issue_view_permissions", "CIssueViewPermissionsTable", "TIssueViewPermissionsRecord",
        kRepository),
    Entry<CIssuePermissionTable, TIssuePermissionRecord>(
        "issue_permission", "CIssuePermissionTable", "TIssuePermissionRecord", kRepository),
    Entry<CIssueTypeReposTable, TIssueTypeReposRecord>(
        "issue_type_repos", "CIssueTypeReposTable", "TIssueTypeReposRecord", kRepository),
};

}  // namespace

std::span<const TCatalogueEntry> GetIssueTableCatalogue() { return kIssueCatalogue; }

}  // namespace KORVAN::VDB
