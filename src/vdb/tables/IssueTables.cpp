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

#include "vdb/SchemaEntries.h"
#include "vdb/tables/RecordCatalogue.h"

namespace KORVAN::VDB {

namespace {

// ---- issue_type -----------------------------------------------------------------------------

using TypeRec = TIssueTypeRecord;
// Each table section builds three constants that the class methods further down hand out: a
// descriptor, a field list and an index list. They are constexpr at namespace scope, so they exist
// for the whole run and the methods can return references and pointers to them without any
// ownership. The first flag after the name is true for the eight tables from issue_type to
// issue_files and false for the five from issue_child on.
constexpr TTableDescriptor kIssueTypeDescriptor{CIssueTypeTable::kName, true, false};
// Each entry ties a record member to its field number, its stored name and its field type. The
// same list serves three users: GetFields, GetFieldAddress and the record copies, so a change to
// an entry reaches all of them at once. xxxNextIssueNo has to stay listed although copies skip it,
// because the list describes the stored record and not only what a copy carries.
constexpr auto kIssueTypeFields = MakeFieldList<TypeRec>(
    Field<&TypeRec::ID>(TypeRec::kID, "ID", FieldType::UInt32),
    Field<&TypeRec::Name>(TypeRec::kName, "Name", FieldType::String1),
    Field<&TypeRec::CreationAction>(TypeRec::kCreationAction, "CreationAction", FieldType::UInt32),
    Field<&TypeRec::DisplayField>(TypeRec::kDisplayField, "DisplayField", FieldType::UInt32),
    Field<&TypeRec::IssueRefFormat>(TypeRec::kIssueRefFormat, "IssueRefFormat", FieldType::String1),
    Field<&TypeRec::xxxNextIssueNo>(TypeRec::kxxxNextIssueNo, "xxxNextIssueNo", FieldType::UInt32),
    Field<&TypeRec::ValidChildIssueUsers>(TypeRec::kValidChildIssueUsers, "ValidChildIssueUsers",
                                          FieldType::UInt32Array),
    Field<&TypeRec::ValidChildIssueTypes>(TypeRec::kValidChildIssueTypes, "ValidChildIssueTypes",
                                          FieldType::UInt32Array),
    Field<&TypeRec::Props>(TypeRec::kProps, "Props", FieldType::Properties));
// Stops the build when a field is added to the record's numbering but not to the list, or the
// other way round. It compares counts only, so two entries with swapped names would still pass.
static_assert(kIssueTypeFields.kCount == TypeRec::kFieldCount);
// In each index entry of this file the second number equals the count of field numbers in the
// braces, for example 1 for {kID} and 2 for {kType, kCreation}. Change both together.
// kIndexListEnd must stay last, because GetIndexes returns a bare pointer with no length.
constexpr TIndexEntry kIssueTypeIndexes[] = {
    {0, 1, {TypeRec::kID}, nullptr, nullptr, nullptr},
    {0, 1, {TypeRec::kName}, nullptr, nullptr, nullptr},
    kIndexListEnd,
};
// Ties the index list to the count the table class publishes, so adding or dropping an index here
// without changing kIndexCount does not compile.
static_assert(CountOrdinaryIndexes(kIssueTypeIndexes) == CIssueTypeTable::kIndexCount);

// ---- issue_field ----------------------------------------------------------------------------

using FieldRec = TIssueFieldRecord;
constexpr TTableDescriptor kIssueFieldDescriptor{CIssueFieldTable::kName, true, false};
// Values is the one text in these tables entered as String4; the other texts, including Label and
// Default beside it, are String1. Take care not to copy a neighbouring line when adding a text
// field, since the type is part of the stored form.
constexpr auto kIssueFieldFields = MakeFieldList<FieldRec>(
    Field<&FieldRec::ID>(FieldRec::kID, "ID", FieldType::UInt32),
    Field<&FieldRec::Type>(FieldRec::kType, "Type", FieldType::UInt32),
    Field<&FieldRec::Name>(FieldRec::kName, "Name", FieldType::String1),
    Field<&FieldRec::Label>(FieldRec::kLabel, "Label", FieldType::String1),
    Field<&FieldRec::Default>(FieldRec::kDefault, "Default", FieldType::String1),
    Field<&FieldRec::ValueType>(FieldRec::kValueType, "ValueType", FieldType::UInt8),
    Field<&FieldRec::MultiLine>(FieldRec::kMultiLine, "MultiLine", FieldType::Bool),
    Field<&FieldRec::MaxChars>(FieldRec::kMaxChars, "MaxChars", FieldType::UInt32),
    Field<&FieldRec::MinValue>(FieldRec::kMinValue, "MinValue", FieldType::UInt32),
    Field<&FieldRec::MaxValue>(FieldRec::kMaxValue, "MaxValue", FieldType::UInt32),
    Field<&FieldRec::Values>(FieldRec::kValues, "Values", FieldType::String4),
    Field<&FieldRec::Properties>(FieldRec::kProperties, "Properties", FieldType::Properties));
static_assert(kIssueFieldFields.kCount == FieldRec::kFieldCount);
// Besides its own ID, a field is indexed by Type alone, so the fields of one issue type can be
// looked up without knowing their IDs. The leading number differs between the two entries (0 for
// ID, 1 for Type), as it does in the state and action tables.
constexpr TIndexEntry kIssueFieldIndexes[] = {
    {0, 1, {FieldRec::kID}, nullptr, nullptr, nullptr},
    {1, 1, {FieldRec::kType}, nullptr, nullptr, nullptr},
    kIndexListEnd,
};
static_assert(CountOrdinaryIndexes(kIssueFieldIndexes) == CIssueFieldTable::kIndexCount);

// ---- issue_state ----------------------------------------------------------------------------

using StateRec = TIssueStateRecord;
constexpr TTableDescriptor kIssueStateDescriptor{CIssueStateTable::kName, true, false};
// The active and change-accept flags have no fields of their own here. They live as items inside
// Properties, which is why the accessors for them go through the property helpers and why an
// ordinary copy does not bring them along.
constexpr auto kIssueStateFields = MakeFieldList<StateRec>(
    Field<&StateRec::ID>(StateRec::kID, "ID", FieldType::UInt32),
    Field<&StateRec::IssueTypeID>(StateRec::kIssueTypeID, "IssueTypeID", FieldType::UInt32),
    Field<&StateRec::Name>(StateRec::kName, "Name", FieldType::String1),
    Field<&StateRec::Label>(StateRec::kLabel, "Label", FieldType::String1),
    Field<&StateRec::Image>(StateRec::kImage, "Image", FieldType::UInt8),
    Field<&StateRec::ModifiableFields>(StateRec::kModifiableFields, "ModifiableFields",
                                       FieldType::UInt32Array),
    Field<&StateRec::ValidActions>(StateRec::kValidActions, "ValidActions", FieldType::UInt32Array),
    Field<&StateRec::Properties>(StateRec::kProperties, "Properties", FieldType::Properties));
static_assert(kIssueStateFields.kCount == StateRec::kFieldCount);
// The owning type is called IssueTypeID in this record, where the field, action and form records
// call the corresponding member Type. The index has the same shape as theirs.
constexpr TIndexEntry kIssueStateIndexes[] = {
    {0, 1, {StateRec::kID}, nullptr, nullptr, nullptr},
    {1, 1, {StateRec::kIssueTypeID}, nullptr, nullptr, nullptr},
    kIndexListEnd,
};
static_assert(CountOrdinaryIndexes(kIssueStateIndexes) == CIssueStateTable::kIndexCount);

// ---- issue_action ---------------------------------------------------------------------------

using ActionRec = TIssueActionRecord;
constexpr TTableDescriptor kIssueActionDescriptor{CIssueActionTable::kName, true, false};
// NeedsDescription is a real field, while the reject, changeset and time flags are items in
// Properties. The first is therefore carried by an ordinary copy and the other three are not.
constexpr auto kIssueActionFields = MakeFieldList<ActionRec>(
    Field<&ActionRec::ID>(ActionRec::kID, "ID", FieldType::UInt32),
    Field<&ActionRec::Type>(ActionRec::kType, "Type", FieldType::UInt32),
    Field<&ActionRec::Name>(ActionRec::kName, "Name", FieldType::String1),
    Field<&ActionRec::Label>(ActionRec::kLabel, "Label", FieldType::String1),
    Field<&ActionRec::NeedsDescription>(ActionRec::kNeedsDescription, "NeedsDescription",
                                        FieldType::Bool),
    Field<&ActionRec::EndUserType>(ActionRec::kEndUserType, "EndUserType", FieldType::UInt8),
    Field<&ActionRec::EndState>(ActionRec::kEndState, "EndState", FieldType::UInt32),
    Field<&ActionRec::InvalidEndUsers>(ActionRec::kInvalidEndUsers, "InvalidEndUsers",
                                       FieldType::UInt32Array),
    Field<&ActionRec::InvalidOperators>(ActionRec::kInvalidOperators, "InvalidOperators",
                                        FieldType::UInt32Array),
    Field<&ActionRec::MandatoryFields>(ActionRec::kMandatoryFields, "MandatoryFields",
                                       FieldType::UInt32Array),
    Field<&ActionRec::NotifiedUsers>(ActionRec::kNotifiedUsers, "NotifiedUsers",
                                     FieldType::UInt32Array),
    Field<&ActionRec::Properties>(ActionRec::kProperties, "Properties", FieldType::Properties));
static_assert(kIssueActionFields.kCount == ActionRec::kFieldCount);
constexpr TIndexEntry kIssueActionIndexes[] = {
    {0, 1, {ActionRec::kID}, nullptr, nullptr, nullptr},
    {1, 1, {ActionRec::kType}, nullptr, nullptr, nullptr},
    kIndexListEnd,
};
static_assert(CountOrdinaryIndexes(kIssueActionIndexes) == CIssueActionTable::kIndexCount);

// ---- issue_form -----------------------------------------------------------------------------

using FormRec = TIssueFormRecord;
constexpr TTableDescriptor kIssueFormDescriptor{CIssueFormTable::kName, true, false};
// PageNo, Width and Height are 16-bit fields, and the background colour is three separate bytes
// with SetBgCol as a flag of its own, so the colour bytes are stored whether or not the flag is
// set.
constexpr auto kIssueFormFields = MakeFieldList<FormRec>(
    Field<&FormRec::ID>(FormRec::kID, "ID", FieldType::UInt32),
    Field<&FormRec::Type>(FormRec::kType, "Type", FieldType::UInt32),
    Field<&FormRec::Title>(FormRec::kTitle, "Title", FieldType::String1),
    Field<&FormRec::PageNo>(FormRec::kPageNo, "PageNo", FieldType::UInt16),
    Field<&FormRec::Creation>(FormRec::kCreation, "Creation", FieldType::Bool),
    Field<&FormRec::Width>(FormRec::kWidth, "Width", FieldType::UInt16),
    Field<&FormRec::Height>(FormRec::kHeight, "Height", FieldType::UInt16),
    Field<&FormRec::SetBgCol>(FormRec::kSetBgCol, "SetBgCol", FieldType::Bool),
    Field<&FormRec::BgColR>(FormRec::kBgColR, "BgColR", FieldType::UInt8),
    Field<&FormRec::BgColG>(FormRec::kBgColG, "BgColG", FieldType::UInt8),
    Field<&FormRec::BgColB>(FormRec::kBgColB, "BgColB", FieldType::UInt8),
    Field<&FormRec::Properties>(FormRec::kProperties, "Properties", FieldType::Properties));
static_assert(kIssueFormFields.kCount == FormRec::kFieldCount);
// The second index has a two-part key with Type first and Creation second. The order of the
// numbers in the braces is the order of the key parts, so swapping them makes a different index
// although the counts and the assertion below would still agree.
constexpr TIndexEntry kIssueFormIndexes[] = {
    {0, 1, {FormRec::kID}, nullptr, nullptr, nullptr},
    {1, 2, {FormRec::kType, FormRec::kCreation}, nullptr, nullptr, nullptr},
    kIndexListEnd,
};
static_assert(CountOrdinaryIndexes(kIssueFormIndexes) == CIssueFormTable::kIndexCount);

// ---- issue_form_ctrl ------------------------------------------------------------------------

using CtrlRec = TIssueFormCtrlRecord;
constexpr TTableDescriptor kIssueFormCtrlDescriptor{CIssueFormCtrlTable::kName, true, false};
// Colours and font follow the form table's pattern: a Bool field stands beside the value fields it
// goes with. The client flag is not among these fields; SetClientFlag writes it into Properties.
constexpr auto kIssueFormCtrlFields = MakeFieldList<CtrlRec>(
    Field<&CtrlRec::ID>(CtrlRec::kID, "ID", FieldType::UInt32),
    Field<&CtrlRec::FormID>(CtrlRec::kFormID, "FormID", FieldType::UInt32),
    Field<&CtrlRec::TabOrder>(CtrlRec::kTabOrder, "TabOrder", FieldType::UInt16),
    Field<&CtrlRec::MappedField>(CtrlRec::kMappedField, "MappedField", FieldType::UInt32),
    Field<&CtrlRec::Name>(CtrlRec::kName, "Name", FieldType::String1),
    Field<&CtrlRec::Label>(CtrlRec::kLabel, "Label", FieldType::String1),
    Field<&CtrlRec::X>(CtrlRec::kX, "X", FieldType::UInt16),
    Field<&CtrlRec::Y>(CtrlRec::kY, "Y", FieldType::UInt16),
    Field<&CtrlRec::Width>(CtrlRec::kWidth, "Width", FieldType::UInt16),
    Field<&CtrlRec::Height>(CtrlRec::kHeight, "Height", FieldType::UInt16),
    Field<&CtrlRec::Type>(CtrlRec::kType, "Type", FieldType::UInt8),
    Field<&CtrlRec::SetFgCol>(CtrlRec::kSetFgCol, "SetFgCol", FieldType::Bool),
    Field<&CtrlRec::FgR>(CtrlRec::kFgR, "FgR", FieldType::UInt8),
    Field<&CtrlRec::FgG>(CtrlRec::kFgG, "FgG", FieldType::UInt8),
    Field<&CtrlRec::FgB>(CtrlRec::kFgB, "FgB", FieldType::UInt8),
    Field<&CtrlRec::SetBgCol>(CtrlRec::kSetBgCol, "SetBgCol", FieldType::Bool),
    Field<&CtrlRec::BgR>(CtrlRec::kBgR, "BgR", FieldType::UInt8),
    Field<&CtrlRec::BgG>(CtrlRec::kBgG, "BgG", FieldType::UInt8),
    Field<&CtrlRec::BgB>(CtrlRec::kBgB, "BgB", FieldType::UInt8),
    Field<&CtrlRec::SetFont>(CtrlRec::kSetFont, "SetFont", FieldType::Bool),
    Field<&CtrlRec::FontSize>(CtrlRec::kFontSize, "FontSize", FieldType::UInt8),
    Field<&CtrlRec::FontFamily>(CtrlRec::kFontFamily, "FontFamily", FieldType::String1),
    Field<&CtrlRec::FontStyle>(CtrlRec::kFontStyle, "FontStyle", FieldType::UInt8),
    Field<&CtrlRec::FontWeight>(CtrlRec::kFontWeight, "FontWeight", FieldType::UInt8),
    Field<&CtrlRec::Styles>(CtrlRec::kStyles, "Styles", FieldType::UInt32),
    Field<&CtrlRec::Properties>(CtrlRec::kProperties, "Properties", FieldType::Properties));
static_assert(kIssueFormCtrlFields.kCount == CtrlRec::kFieldCount);
// Controls are keyed by their form first and by TabOrder second. MappedField is not indexed, so
// finding the controls that show a given field cannot start from an index of this table.
constexpr TIndexEntry kIssueFormCtrlIndexes[] = {
    {0, 1, {CtrlRec::kID}, nullptr, nullptr, nullptr},
    {1, 2, {CtrlRec::kFormID, CtrlRec::kTabOrder}, nullptr, nullptr, nullptr},
    kIndexListEnd,
};
static_assert(CountOrdinaryIndexes(kIssueFormCtrlIndexes) == CIssueFormCtrlTable::kIndexCount);

// ---- issue ----------------------------------------------------------------------------------

using IssueRec = TIssueRecord;
constexpr TTableDescriptor kIssueDescriptor{CIssueTable::kName, true, false};
// An issue holds three separate property lists. The review change accessors below use Properties
// only and never touch FieldValues or PrevFieldValues, so item ids in one list say nothing about
// the others.
constexpr auto kIssueFields = MakeFieldList<IssueRec>(
    Field<&IssueRec::ID>(IssueRec::kID, "ID", FieldType::UInt32),
    Field<&IssueRec::Ref>(IssueRec::kRef, "Ref", FieldType::String1),
    Field<&IssueRec::Type>(IssueRec::kType, "Type", FieldType::UInt32),
    Field<&IssueRec::State>(IssueRec::kState, "State", FieldType::UInt32),
    Field<&IssueRec::User>(IssueRec::kUser, "User", FieldType::UInt32),
    Field<&IssueRec::FieldValues>(IssueRec::kFieldValues, "FieldValues", FieldType::Properties),
    Field<&IssueRec::PrevFieldValues>(IssueRec::kPrevFieldValues, "PrevFieldValues",
                                      FieldType::Properties),
    Field<&IssueRec::Properties>(IssueRec::kProperties, "Properties", FieldType::Properties));
static_assert(kIssueFields.kCount == IssueRec::kFieldCount);
// Type appears in three indexes: alone, with User and with State. In both pairs Type is the
// leading part, so a lookup by user or by state through them needs the issue type as well.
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
// Name and Name_ are two distinct fields with their own numbers and stored names. The trailing
// underscore is part of the stored name, so neither may be renamed to tidy it up.
constexpr auto kIssueFileFields = MakeFieldList<FileRec>(
    Field<&FileRec::ID>(FileRec::kID, "ID", FieldType::UInt32),
    Field<&FileRec::IssueID>(FileRec::kIssueID, "IssueID", FieldType::UInt32),
    Field<&FileRec::Name>(FileRec::kName, "Name", FieldType::String1),
    Field<&FileRec::Name_>(FileRec::kName_, "Name_", FieldType::String1),
    Field<&FileRec::Properties>(FileRec::kProperties, "Properties", FieldType::Properties));
static_assert(kIssueFileFields.kCount == FileRec::kFieldCount);
// The second key puts IssueID before ID. Several files can belong to one issue, and the ID part
// keeps their keys apart: files 7 and 9 of issue 3 give the keys (3, 7) and (3, 9).
constexpr TIndexEntry kIssueFileIndexes[] = {
    {0, 1, {FileRec::kID}, nullptr, nullptr, nullptr},
    {0, 2, {FileRec::kIssueID, FileRec::kID}, nullptr, nullptr, nullptr},
    kIndexListEnd,
};
static_assert(CountOrdinaryIndexes(kIssueFileIndexes) == CIssueFileTable::kIndexCount);

// ---- issue_child ----------------------------------------------------------------------------

using ChildRec = TIssueChildRecord;
constexpr TTableDescriptor kIssueChildDescriptor{CIssueChildTable::kName, false, false};
// A link record has no ID of its own; the parent and child numbers together identify it, and both
// are also the parts of each key below.
constexpr auto kIssueChildFields = MakeFieldList<ChildRec>(
    Field<&ChildRec::ParentID>(ChildRec::kParentID, "ParentID", FieldType::UInt32),
    Field<&ChildRec::ChildID>(ChildRec::kChildID, "ChildID", FieldType::UInt32),
    Field<&ChildRec::Props>(ChildRec::kProps, "Props", FieldType::Properties));
static_assert(kIssueChildFields.kCount == ChildRec::kFieldCount);
// The same pair is indexed in both directions. The first key starts from the parent and finds its
// children, the second starts from the child and finds its parents; dropping either leaves one
// direction without an index that begins with the known number.
constexpr TIndexEntry kIssueChildIndexes[] = {
    {0, 2, {ChildRec::kParentID, ChildRec::kChildID}, nullptr, nullptr, nullptr},
    {0, 2, {ChildRec::kChildID, ChildRec::kParentID}, nullptr, nullptr, nullptr},
    kIndexListEnd,
};
static_assert(CountOrdinaryIndexes(kIssueChildIndexes) == CIssueChildTable::kIndexCount);

// ---- ixref ----------------------------------------------------------------------------------

using XRefRec = TIssueXRefRecord;
constexpr TTableDescriptor kIssueXRefDescriptor{CIssueXRefTable::kName, false, false};
// IssueHistoryID is stored with the link but is in neither index, so a link is reached through its
// issue or its change and not through the history entry.
constexpr auto kIssueXRefFields = MakeFieldList<XRefRec>(
    Field<&XRefRec::IssueID>(XRefRec::kIssueID, "IssueID", FieldType::UInt32),
    Field<&XRefRec::ChangeID>(XRefRec::kChangeID, "ChangeID", FieldType::UInt32),
    Field<&XRefRec::IssueHistoryID>(XRefRec::kIssueHistoryID, "IssueHistoryID", FieldType::UInt32),
    Field<&XRefRec::Props>(XRefRec::kProps, "Props", FieldType::Properties));
static_assert(kIssueXRefFields.kCount == XRefRec::kFieldCount);
// As in issue_child, the pair is keyed in both orders: from an issue to its changes, and from a
// change to its issues.
constexpr TIndexEntry kIssueXRefIndexes[] = {
    {0, 2, {XRefRec::kIssueID, XRefRec::kChangeID}, nullptr, nullptr, nullptr},
    {0, 2, {XRefRec::kChangeID, XRefRec::kIssueID}, nullptr, nullptr, nullptr},
    kIndexListEnd,
};
static_assert(CountOrdinaryIndexes(kIssueXRefIndexes) == CIssueXRefTable::kIndexCount);

// ---- issue_view_permissions -----------------------------------------------------------------

using ViewPermRec = TIssueViewPermissionsRecord;
constexpr TTableDescriptor kIssueViewPermissionsDescriptor{CIssueViewPermissionsTable::kName, false,
                                                           false};
// This record has no property list, so there is no member to leave out and no special copy is
// written for it below. The two arrays are separate fields, each stored on its own.
constexpr auto kIssueViewPermissionsFields = MakeFieldList<ViewPermRec>(
    Field<&ViewPermRec::IssueViewID>(ViewPermRec::kIssueViewID, "IssueViewID", FieldType::UInt32),
    Field<&ViewPermRec::AccessUsers>(ViewPermRec::kAccessUsers, "AccessUsers",
                                     FieldType::UInt32Array),
    Field<&ViewPermRec::AccessPermissions>(ViewPermRec::kAccessPermissions, "AccessPermissions",
                                           FieldType::UInt32Array));
static_assert(kIssueViewPermissionsFields.kCount == ViewPermRec::kFieldCount);
constexpr TIndexEntry kIssueViewPermissionsIndexes[] = {
    {0, 1, {ViewPermRec::kIssueViewID}, nullptr, nullptr, nullptr},
    kIndexListEnd,
};
static_assert(CountOrdinaryIndexes(kIssueViewPermissionsIndexes) ==
              CIssueViewPermissionsTable::kIndexCount);

// ---- issue_permission -----------------------------------------------------------------------

using PermRec = TIssuePermissionRecord;
constexpr TTableDescriptor kIssuePermissionDescriptor{CIssuePermissionTable::kName, false, false};
// TypeIDs is an ordinary array field and goes along with a copy. Only Properties is left behind by
// the copy operations below.
constexpr auto kIssuePermissionFields = MakeFieldList<PermRec>(
    Field<&PermRec::StreamID>(PermRec::kStreamID, "StreamID", FieldType::UInt32),
    Field<&PermRec::UserID>(PermRec::kUserID, "UserID", FieldType::UInt32),
    Field<&PermRec::TypeIDs>(PermRec::kTypeIDs, "TypeIDs", FieldType::UInt32Array),
    Field<&PermRec::Properties>(PermRec::kProperties, "Properties", FieldType::Properties));
static_assert(kIssuePermissionFields.kCount == PermRec::kFieldCount);
// The one index needs stream and user together, stream first. There is no index that starts from
// the user.
constexpr TIndexEntry kIssuePermissionIndexes[] = {
    {0, 2, {PermRec::kStreamID, PermRec::kUserID}, nullptr, nullptr, nullptr},
    kIndexListEnd,
};
static_assert(CountOrdinaryIndexes(kIssuePermissionIndexes) == CIssuePermissionTable::kIndexCount);

// ---- issue_type_repos -----------------------------------------------------------------------

using TypeReposRec = TIssueTypeReposRecord;
// The first flag is false here although the record has a field named ID, unlike issue_type and the
// other tables above whose records have one. Do not derive the flag from the presence of an ID
// field.
constexpr TTableDescriptor kIssueTypeReposDescriptor{CIssueTypeReposTable::kName, false, false};
// NextIssueNo here is a plain field of the per-repository record. It is separate from the item
// that TIssueTypeRecord::GetNextIssueNo reads out of the type's Props, so changing one does not
// change the other.
constexpr auto kIssueTypeReposFields = MakeFieldList<TypeReposRec>(
    Field<&TypeReposRec::ID>(TypeReposRec::kID, "ID", FieldType::UInt32),
    Field<&TypeReposRec::NextIssueNo>(TypeReposRec::kNextIssueNo, "NextIssueNo", FieldType::UInt32),
    Field<&TypeReposRec::LastChangeNo>(TypeReposRec::kLastChangeNo, "LastChangeNo",
                                       FieldType::UInt32),
    Field<&TypeReposRec::LastChangeYear>(TypeReposRec::kLastChangeYear, "LastChangeYear",
                                         FieldType::UInt16),
    Field<&TypeReposRec::LastChangeMonth>(TypeReposRec::kLastChangeMonth, "LastChangeMonth",
                                          FieldType::UInt16),
    Field<&TypeReposRec::LastChangeDay>(TypeReposRec::kLastChangeDay, "LastChangeDay",
                                        FieldType::UInt16),
    Field<&TypeReposRec::anNextIssueUser>(TypeReposRec::kanNextIssueUser, "anNextIssueUser",
                                          FieldType::UInt32Array),
    Field<&TypeReposRec::anNextIssueNo>(TypeReposRec::kanNextIssueNo, "anNextIssueNo",
                                        FieldType::UInt32Array),
    Field<&TypeReposRec::Properties>(TypeReposRec::kProperties, "Properties",
                                     FieldType::Properties));
static_assert(kIssueTypeReposFields.kCount == TypeReposRec::kFieldCount);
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
  // The member is saved first because CopyRecordFields works from the whole field table and would
  // overwrite it. This reads the member before anything in a new record has been assigned, so the
  // member has to have a value from its own initialisation. For a property list the saving and
  // restoring are full copies of the list.
  Member saved = to.*kept;
  CopyRecordFields(fields, from, to);
  to.*kept = saved;
}

}  // namespace

// ---- property-item helpers ------------------------------------------------------------------

bool GetFlagProperty(const VCM::CPropertyList& list, std::uint16_t id, bool absent) {
  // An item whose length is not 1 counts as missing too, so the caller's default also covers an
  // item of the wrong size. A present item always wins over the default: a stored 0 gives false
  // even when absent is true, and any non-zero byte gives true.
  std::uint8_t value = 0;
  if (!list.GetProperty(id, &value, 1)) return absent;
  return value != 0;
}

void SetFlagProperty(VCM::CPropertyList& list, std::uint16_t id, bool value) {
  // Writes exactly 0 or 1, although the reader accepts any non-zero byte as set. Clearing a flag
  // stores a 0 byte and keeps the item, which matters for flags whose absence reads as true.
  const std::uint8_t byte = value ? 1 : 0;
  // An existing item is replaced first and a new one is added only when that fails. This order
  // lets a repeated set update the flag in place and not pile up items with the same id.
  if (!list.ReplaceProperty(id, &byte, 1)) list.AddProperty(id, &byte, 1);
}

// ---- issue_type -----------------------------------------------------------------------------

// xxxNextIssueNo is not carried: in the server database it holds 0 (the counter lives in Props
// item 7), and only issue migration reads it, from old repository records it reads directly.
TIssueTypeRecord::TIssueTypeRecord(const TIssueTypeRecord& other) : TRecord(other) {
  // Props is carried, unlike Properties in the schema records that follow, so the default
  // submission action, the next issue number and the out-of-date flag all survive a copy of a
  // type.
  CopyAllBut(kIssueTypeFields.GetEntries(), other, *this, &TIssueTypeRecord::xxxNextIssueNo);
}
TIssueTypeRecord& TIssueTypeRecord::operator=(const TIssueTypeRecord& other) {
  // Copying a record onto itself would change nothing, so it is skipped. On assignment
  // xxxNextIssueNo keeps the value the target already had, not zero: a target holding 12 still
  // holds 12 afterwards, whatever the source holds.
  if (this != &other)
    CopyAllBut(kIssueTypeFields.GetEntries(), other, *this, &TIssueTypeRecord::xxxNextIssueNo);
  return *this;
}

std::uint32_t TIssueTypeRecord::GetDefaultSubmissionAction() const {
  std::uint32_t action = 0;
  // A missing item and a stored 0 both come back as 0, so callers cannot tell the two apart and
  // should treat 0 as no action chosen.
  return Props.GetUInt32(kPropDefaultSubmissionAction, action) ? action : 0;
}
void TIssueTypeRecord::SetDefaultSubmissionAction(std::uint32_t action) {
  Props.SetUInt32(kPropDefaultSubmissionAction, action);
}
std::uint32_t TIssueTypeRecord::GetNextIssueNo() const {
  std::uint32_t number = 0;
  // Numbering starts at 1: a type without the item gives 1. Only a missing item gets this default;
  // a stored 0 is returned as 0. The method just reads, so whoever uses the number must store the
  // following one with SetNextIssueNo.
  return Props.GetUInt32(kPropNextIssueNo, number) ? number : 1;
}
void TIssueTypeRecord::SetNextIssueNo(std::uint32_t number) {
  Props.SetUInt32(kPropNextIssueNo, number);
}
bool TIssueTypeRecord::IsXRCOutOfDate() const {
  // A type without the item counts as out of date, so a record on which the flag was never written
  // is treated as needing an update. Only a stored 0 byte says it is current.
  return GetFlagProperty(Props, kPropXRCOutOfDate, true);
}
void TIssueTypeRecord::SetXRCOutOfDate(bool outOfDate) {
  // Marking the type as current has to write a 0 byte. Removing the item would make IsXRCOutOfDate
  // return true again, so SetOrRemoveFlag must not be used here.
  SetFlagProperty(Props, kPropXRCOutOfDate, outOfDate);
}

void* TIssueTypeRecord::GetFieldAddress(std::int32_t field) {
  // Turns a field number into the address of the matching member of this very record, using the
  // same list that GetFields publishes, so the two cannot disagree. The pointer is untyped: the
  // caller has to take the type from the field's entry, and it is valid only while the record
  // lives.
  return kIssueTypeFields.GetAddress(*this, field);
}

const TTableDescriptor& CIssueTypeTable::GetDescriptor() const { return kIssueTypeDescriptor; }
const TFieldEntry* CIssueTypeTable::GetFields() const { return kIssueTypeFields.GetEntries(); }
// The result is a bare pointer to the first entry. A reader walks it up to kIndexListEnd and must
// not free or change it.
const TIndexEntry* CIssueTypeTable::GetIndexes() const { return kIssueTypeIndexes; }

// ---- issue_field ----------------------------------------------------------------------------

// The schema records below (and the permission and type-counter records) do not carry
// Properties in their ordinary copies; code built on them may rely on a copy starting with an
// empty list, so the complete copy is a separate operation (CopyRecordFields).
TIssueFieldRecord::TIssueFieldRecord(const TIssueFieldRecord& other) : TRecord(other) {
  // A new copy starts with an empty property list, so GetTextProperty0 and GetTextProperty1 find
  // nothing in it, even when the source has both texts. Use CopyRecordFields where they have to
  // come along.
  CopyAllBut(kIssueFieldFields.GetEntries(), other, *this, &TIssueFieldRecord::Properties);
}
TIssueFieldRecord& TIssueFieldRecord::operator=(const TIssueFieldRecord& other) {
  // Assignment differs from construction: the target keeps the property list it already had, so
  // its old text items stay next to the newly copied Name, Label and Values.
  if (this != &other)
    CopyAllBut(kIssueFieldFields.GetEntries(), other, *this, &TIssueFieldRecord::Properties);
  return *this;
}

std::string TIssueFieldRecord::GetTextProperty0() const {
  std::string text;
  // The result of GetString is not passed on, and text starts out empty, so a caller gets no sign
  // of whether the item was there. Code that needs to know has to ask the property list itself.
  Properties.GetString(kPropText0, text);
  return text;
}
std::string TIssueFieldRecord::GetTextProperty1() const {
  std::string text;
  Properties.GetString(kPropText1, text);
  return text;
}

void* TIssueFieldRecord::GetFieldAddress(std::int32_t field) {
  return kIssueFieldFields.GetAddress(*this, field);
}

const TTableDescriptor& CIssueFieldTable::GetDescriptor() const { return kIssueFieldDescriptor; }
const TFieldEntry* CIssueFieldTable::GetFields() const { return kIssueFieldFields.GetEntries(); }
const TIndexEntry* CIssueFieldTable::GetIndexes() const { return kIssueFieldIndexes; }

// ---- issue_state ----------------------------------------------------------------------------

TIssueStateRecord::TIssueStateRecord(const TIssueStateRecord& other) : TRecord(other) {
  // The flags are lost along with the list. A source with SetActiveState(false) reads as inactive,
  // but its fresh copy has no item and IsActiveState gives true for it.
  CopyAllBut(kIssueStateFields.GetEntries(), other, *this, &TIssueStateRecord::Properties);
}
TIssueStateRecord& TIssueStateRecord::operator=(const TIssueStateRecord& other) {
  // The target's own state flags stay as they were, since they are in the list that is kept. Code
  // that reuses a state record for another state must set them again.
  if (this != &other)
    CopyAllBut(kIssueStateFields.GetEntries(), other, *this, &TIssueStateRecord::Properties);
  return *this;
}

bool TIssueStateRecord::IsActiveState() const {
  // Missing means active, so a state stored without the item behaves as an active one. This
  // default has to match SetActiveState, which writes a 0 byte for false and does not remove the
  // item.
  return GetFlagProperty(Properties, kPropIsActiveState, true);
}
void TIssueStateRecord::SetActiveState(bool active) {
  SetFlagProperty(Properties, kPropIsActiveState, active);
}
bool TIssueStateRecord::IsChangeAcceptState() const {
  // This has the same default as the active flag: without the item the state accepts changes, and
  // only a stored 0 byte turns that off.
  return GetFlagProperty(Properties, kPropIsChangeAcceptState, true);
}
void TIssueStateRecord::SetChangeAcceptState(bool accepts) {
  SetFlagProperty(Properties, kPropIsChangeAcceptState, accepts);
}
void TIssueStateRecord::SetActivationAction(std::uint32_t action) {
  // Stored as a 32-bit item, unlike the one-byte flags of the same list. Passing 0 still writes an
  // item and does not remove one.
  Properties.SetUInt32(kPropActivationActionRef, action);
}

void* TIssueStateRecord::GetFieldAddress(std::int32_t field) {
  return kIssueStateFields.GetAddress(*this, field);
}

const TTableDescriptor& CIssueStateTable::GetDescriptor() const { return kIssueStateDescriptor; }
const TFieldEntry* CIssueStateTable::GetFields() const { return kIssueStateFields.GetEntries(); }
const TIndexEntry* CIssueStateTable::GetIndexes() const { return kIssueStateIndexes; }

// ---- issue_action ---------------------------------------------------------------------------

TIssueActionRecord::TIssueActionRecord(const TIssueActionRecord& other) : TRecord(other) {
  // A new copy has none of the three flag items, and since these flags default to false, it reads
  // as an action with no flag set, whatever the source had.
  CopyAllBut(kIssueActionFields.GetEntries(), other, *this, &TIssueActionRecord::Properties);
}
TIssueActionRecord& TIssueActionRecord::operator=(const TIssueActionRecord& other) {
  // Reusing a record keeps its old flags: if the target required a changeset before the
  // assignment, it still does afterwards, even if the source does not.
  if (this != &other)
    CopyAllBut(kIssueActionFields.GetEntries(), other, *this, &TIssueActionRecord::Properties);
  return *this;
}

// The flags are stored as the byte 1 when set and left out when clear, so an action with no
// flag set has an empty list.
bool TIssueActionRecord::IsChangeRejectAction() const {
  // The default is false, the opposite of the state flags, because SetOrRemoveFlag leaves a clear
  // flag out of the list. An item that holds a 0 byte also reads as false, so either form of a
  // clear flag is understood.
  return GetFlagProperty(Properties, kPropIsChangeRejectAction, false);
}
bool TIssueActionRecord::RequiresChangeset() const {
  return GetFlagProperty(Properties, kPropRequiresChangeset, false);
}
bool TIssueActionRecord::RequiresTime() const {
  return GetFlagProperty(Properties, kPropRequiresTime, false);
}

namespace {
// Suits only flags whose reader treats a missing item as false. With a flag such as the active
// state, clearing it this way would remove the item and the reader would then return true. Setting
// goes through SetFlagProperty, so setting twice updates the same item.
void SetOrRemoveFlag(VCM::CPropertyList& list, std::uint16_t id, bool set) {
  if (set)
    SetFlagProperty(list, id, true);
  else
    list.RemoveProperty(id);
}
}  // namespace

void TIssueActionRecord::SetChangeRejectAction(bool reject) {
  // After SetChangeRejectAction(true) the list holds the item with byte 1; after a following false
  // the item is gone and the list is as short as before. The other two setters work the same way.
  SetOrRemoveFlag(Properties, kPropIsChangeRejectAction, reject);
}
void TIssueActionRecord::SetRequiresChangeset(bool required) {
  SetOrRemoveFlag(Properties, kPropRequiresChangeset, required);
}
void TIssueActionRecord::SetRequiresTime(bool required) {
  SetOrRemoveFlag(Properties, kPropRequiresTime, required);
}

void* TIssueActionRecord::GetFieldAddress(std::int32_t field) {
  return kIssueActionFields.GetAddress(*this, field);
}

const TTableDescriptor& CIssueActionTable::GetDescriptor() const { return kIssueActionDescriptor; }
const TFieldEntry* CIssueActionTable::GetFields() const { return kIssueActionFields.GetEntries(); }
const TIndexEntry* CIssueActionTable::GetIndexes() const { return kIssueActionIndexes; }

// ---- issue_form -----------------------------------------------------------------------------

TIssueFormRecord::TIssueFormRecord(const TIssueFormRecord& other) : TRecord(other) {
  // A new form copy carries its size, title and colours, which are fields, but begins with an
  // empty Properties list.
  CopyAllBut(kIssueFormFields.GetEntries(), other, *this, &TIssueFormRecord::Properties);
}
TIssueFormRecord& TIssueFormRecord::operator=(const TIssueFormRecord& other) {
  if (this != &other)
    CopyAllBut(kIssueFormFields.GetEntries(), other, *this, &TIssueFormRecord::Properties);
  return *this;
}

void* TIssueFormRecord::GetFieldAddress(std::int32_t field) {
  return kIssueFormFields.GetAddress(*this, field);
}

const TTableDescriptor& CIssueFormTable::GetDescriptor() const { return kIssueFormDescriptor; }
const TFieldEntry* CIssueFormTable::GetFields() const { return kIssueFormFields.GetEntries(); }
const TIndexEntry* CIssueFormTable::GetIndexes() const { return kIssueFormIndexes; }

// ---- issue_form_ctrl ------------------------------------------------------------------------

TIssueFormCtrlRecord::TIssueFormCtrlRecord(const TIssueFormCtrlRecord& other) : TRecord(other) {
  // The client flag does not reach a new copy, because it is kept in Properties. A control built
  // from another one needs SetClientFlag called again.
  CopyAllBut(kIssueFormCtrlFields.GetEntries(), other, *this, &TIssueFormCtrlRecord::Properties);
}
TIssueFormCtrlRecord& TIssueFormCtrlRecord::operator=(const TIssueFormCtrlRecord& other) {
  if (this != &other)
    CopyAllBut(kIssueFormCtrlFields.GetEntries(), other, *this, &TIssueFormCtrlRecord::Properties);
  return *this;
}

void TIssueFormCtrlRecord::SetClientFlag(bool set) {
  // Unlike the action flags, a cleared client flag stays in the list as an item with byte 0, so a
  // list on which false was set is not empty.
  SetFlagProperty(Properties, kPropClientFlag, set);
}

void* TIssueFormCtrlRecord::GetFieldAddress(std::int32_t field) {
  return kIssueFormCtrlFields.GetAddress(*this, field);
}

const TTableDescriptor& CIssueFormCtrlTable::GetDescriptor() const {
  return kIssueFormCtrlDescriptor;
}
const TFieldEntry* CIssueFormCtrlTable::GetFields() const {
  return kIssueFormCtrlFields.GetEntries();
}
const TIndexEntry* CIssueFormCtrlTable::GetIndexes() const { return kIssueFormCtrlIndexes; }

// ---- issue ----------------------------------------------------------------------------------

std::uint32_t TIssueRecord::GetReviewChange() const {
  std::uint32_t change = 0;
  // A missing item, or one that is not four bytes long, means no review change, given as 0.
  if (!Properties.GetUInt32(kPropReviewChangeRef, change)) return 0;
  // Numbers with the top bit set are negative when read as signed and are also reported as none.
  // 0xFFFFFFFF is -1 and gives 0, while 0x7FFFFFFF is 2147483647 and is returned unchanged.
  return static_cast<std::int32_t>(change) < 0 ? 0 : change;
}
void TIssueRecord::SetReviewChange(std::uint32_t change) {
  // The number is stored as given, without the check the getter makes, so 0x80000000 can be
  // written but reads back as 0. Passing 0 leaves an item holding 0, which the getter reports just
  // like a missing one.
  Properties.SetUInt32(kPropReviewChangeRef, change);
}

void* TIssueRecord::GetFieldAddress(std::int32_t field) {
  return kIssueFields.GetAddress(*this, field);
}

const TTableDescriptor& CIssueTable::GetDescriptor() const { return kIssueDescriptor; }
const TFieldEntry* CIssueTable::GetFields() const { return kIssueFields.GetEntries(); }
const TIndexEntry* CIssueTable::GetIndexes() const { return kIssueIndexes; }

// ---- issue_files ----------------------------------------------------------------------------

void* TIssueFileRecord::GetFieldAddress(std::int32_t field) {
  return kIssueFileFields.GetAddress(*this, field);
}

const TTableDescriptor& CIssueFileTable::GetDescriptor() const { return kIssueFileDescriptor; }
const TFieldEntry* CIssueFileTable::GetFields() const { return kIssueFileFields.GetEntries(); }
const TIndexEntry* CIssueFileTable::GetIndexes() const { return kIssueFileIndexes; }

// ---- issue_child ----------------------------------------------------------------------------

void* TIssueChildRecord::GetFieldAddress(std::int32_t field) {
  return kIssueChildFields.GetAddress(*this, field);
}

const TTableDescriptor& CIssueChildTable::GetDescriptor() const { return kIssueChildDescriptor; }
const TFieldEntry* CIssueChildTable::GetFields() const { return kIssueChildFields.GetEntries(); }
const TIndexEntry* CIssueChildTable::GetIndexes() const { return kIssueChildIndexes; }

// ---- ixref ----------------------------------------------------------------------------------

void* TIssueXRefRecord::GetFieldAddress(std::int32_t field) {
  return kIssueXRefFields.GetAddress(*this, field);
}

const TTableDescriptor& CIssueXRefTable::GetDescriptor() const { return kIssueXRefDescriptor; }
const TFieldEntry* CIssueXRefTable::GetFields() const { return kIssueXRefFields.GetEntries(); }
const TIndexEntry* CIssueXRefTable::GetIndexes() const { return kIssueXRefIndexes; }

// ---- issue_view_permissions -----------------------------------------------------------------

void* TIssueViewPermissionsRecord::GetFieldAddress(std::int32_t field) {
  return kIssueViewPermissionsFields.GetAddress(*this, field);
}

const TTableDescriptor& CIssueViewPermissionsTable::GetDescriptor() const {
  return kIssueViewPermissionsDescriptor;
}
const TFieldEntry* CIssueViewPermissionsTable::GetFields() const {
  return kIssueViewPermissionsFields.GetEntries();
}
const TIndexEntry* CIssueViewPermissionsTable::GetIndexes() const {
  return kIssueViewPermissionsIndexes;
}

// ---- issue_permission -----------------------------------------------------------------------

TIssuePermissionRecord::TIssuePermissionRecord(const TIssuePermissionRecord& other)
    : TRecord(other) {
  // A new permission record made from another keeps the stream, the user and the type ids but
  // starts without property items.
  CopyAllBut(kIssuePermissionFields.GetEntries(), other, *this,
             &TIssuePermissionRecord::Properties);
}
TIssuePermissionRecord& TIssuePermissionRecord::operator=(const TIssuePermissionRecord& other) {
  // The target takes over the stream and user of the source while its own Properties stay, so
  // those items then sit under a different stream and user unless the caller clears them.
  if (this != &other)
    CopyAllBut(kIssuePermissionFields.GetEntries(), other, *this,
               &TIssuePermissionRecord::Properties);
  return *this;
}

void* TIssuePermissionRecord::GetFieldAddress(std::int32_t field) {
  return kIssuePermissionFields.GetAddress(*this, field);
}

const TTableDescriptor& CIssuePermissionTable::GetDescriptor() const {
  return kIssuePermissionDescriptor;
}
const TFieldEntry* CIssuePermissionTable::GetFields() const {
  return kIssuePermissionFields.GetEntries();
}
const TIndexEntry* CIssuePermissionTable::GetIndexes() const { return kIssuePermissionIndexes; }

// ---- issue_type_repos -----------------------------------------------------------------------

TIssueTypeReposRecord::TIssueTypeReposRecord(const TIssueTypeReposRecord& other) : TRecord(other) {
  // The issue counters, the last change number and its date are fields and are copied. A copy is a
  // snapshot: raising a number in one record does not move the other.
  CopyAllBut(kIssueTypeReposFields.GetEntries(), other, *this, &TIssueTypeReposRecord::Properties);
}
TIssueTypeReposRecord& TIssueTypeReposRecord::operator=(const TIssueTypeReposRecord& other) {
  // On assignment the counters are overwritten but the target's Properties survive, as in the
  // other records that leave this member out.
  if (this != &other)
    CopyAllBut(kIssueTypeReposFields.GetEntries(), other, *this,
               &TIssueTypeReposRecord::Properties);
  return *this;
}

void* TIssueTypeReposRecord::GetFieldAddress(std::int32_t field) {
  return kIssueTypeReposFields.GetAddress(*this, field);
}

const TTableDescriptor& CIssueTypeReposTable::GetDescriptor() const {
  return kIssueTypeReposDescriptor;
}
const TFieldEntry* CIssueTypeReposTable::GetFields() const {
  return kIssueTypeReposFields.GetEntries();
}
const TIndexEntry* CIssueTypeReposTable::GetIndexes() const { return kIssueTypeReposIndexes; }

// ---- history and saved views ----------------------------------------------------------------

namespace {
// These ids count only within the Properties of a history record. The same numbers in another
// record's list stand for other items, so they are kept local to this file.
constexpr std::uint16_t kHistoryPropCompletionNumber = 0;  // u32
constexpr std::uint16_t kHistoryPropCompletionText = 1;    // NUL-terminated UTF-8
}  // namespace

std::string GetCompletionTime(const TIssueHistoryRecord& record) {
  std::string text;
  const std::uint8_t* value = nullptr;
  std::uint16_t length = 0;
  // The text takes precedence over the number, and its mere presence decides. FindProperty is used
  // only for that test; value and length are not read afterwards. Once the item exists the
  // function returns from here, even with an empty text, and does not fall back to the number.
  if (record.Properties.FindProperty(kHistoryPropCompletionText, value, length)) {
    record.Properties.GetString(kHistoryPropCompletionText, text);
    return text;
  }
  std::uint32_t number = 0;
  if (record.Properties.GetUInt32(kHistoryPropCompletionNumber, number)) {
    char digits[16];
    // The number is printed as signed, so a stored 0xFFFFFFFF comes out as "-1" and 1700000000 as
    // "1700000000". The longest result, "-2147483648", takes 11 characters and a zero byte, which
    // fits the 16-byte buffer.
    std::snprintf(digits, sizeof digits, "%d", static_cast<int>(static_cast<std::int32_t>(number)));
    text = digits;
  }
  // With neither item in the record this is the empty text, so callers must expect it and not
  // parse the result unchecked.
  return text;
}

// A view keeps its filters in a property list where the issue type's id itself is the item id, so
// one view holds at most one readable filter per type. The range check keeps the narrowing cast
// from changing the number: without it, type 65537 would become 1 and get the filter of type 1.
std::string GetFilter(const TIssueViewRecord& record, std::uint32_t typeId) {
  std::string text;
  // Item ids are 16 bits wide; a type id beyond them has no item.
  if (typeId <= 0xFFFF) record.Filters.GetString(static_cast<std::uint16_t>(typeId), text);
  return text;
}

// ---- catalogue ------------------------------------------------------------------------------

namespace {

// Short names for the database each catalogue entry belongs to. The six schema tables up to
// issue_form_ctrl use the server's, and the seven from issue on use the repository's.
constexpr auto kServer = CatalogueDatabase::Server;
constexpr auto kRepository = CatalogueDatabase::Repository;

// The schema in the server database, then the issues in each repository's. "xrc_table",
// "issue_history" and "issue_view" come between them in the same order but are listed with their
// classes' own group (IssueHistoryTables.h): the record catalogue holds each table once.
const TCatalogueEntry kIssueCatalogue[] = {
    Entry<CIssueTypeTable, TIssueTypeRecord>("issue_type", "CIssueTypeTable", "TIssueTypeRecord",
                                             kServer),
    Entry<CIssueFieldTable, TIssueFieldRecord>("issue_field", "CIssueFieldTable",
                                               "TIssueFieldRecord", kServer),
    Entry<CIssueStateTable, TIssueStateRecord>("issue_state", "CIssueStateTable",
                                               "TIssueStateRecord", kServer),
    Entry<CIssueActionTable, TIssueActionRecord>("issue_action", "CIssueActionTable",
                                                 "TIssueActionRecord", kServer),
    Entry<CIssueFormTable, TIssueFormRecord>("issue_form", "CIssueFormTable", "TIssueFormRecord",
                                             kServer),
    Entry<CIssueFormCtrlTable, TIssueFormCtrlRecord>("issue_form_ctrl", "CIssueFormCtrlTable",
                                                     "TIssueFormCtrlRecord", kServer),
    Entry<CIssueTable, TIssueRecord>("issue", "CIssueTable", "TIssueRecord", kRepository),
    Entry<CIssueFileTable, TIssueFileRecord>("issue_files", "CIssueFileTable", "TIssueFileRecord",
                                             kRepository),
    Entry<CIssueChildTable, TIssueChildRecord>("issue_child", "CIssueChildTable",
                                               "TIssueChildRecord", kRepository),
    Entry<CIssueXRefTable, TIssueXRefRecord>("ixref", "CIssueXRefTable", "TIssueXRefRecord",
                                             kRepository),
    Entry<CIssueViewPermissionsTable, TIssueViewPermissionsRecord>(
        "issue_view_permissions", "CIssueViewPermissionsTable", "TIssueViewPermissionsRecord",
        kRepository),
    Entry<CIssuePermissionTable, TIssuePermissionRecord>(
        "issue_permission", "CIssuePermissionTable", "TIssuePermissionRecord", kRepository),
    Entry<CIssueTypeReposTable, TIssueTypeReposRecord>("issue_type_repos", "CIssueTypeReposTable",
                                                       "TIssueTypeReposRecord", kRepository),
};

}  // namespace

// The span covers the constant array above, which lives as long as the program, so callers may
// keep it. A new table of this group has to be added to that array to show up here; defining its
// class and constants is not enough.
std::span<const TCatalogueEntry> GetIssueTableCatalogue() { return kIssueCatalogue; }

}  // namespace KORVAN::VDB
