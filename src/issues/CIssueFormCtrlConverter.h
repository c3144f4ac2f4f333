#pragma once
// CIssueFormCtrlConverter: builds the XRC dialog resource of an issue type from its forms (one
// notebook page per form, in PageNo order) and their controls, and stores it in xrc_table
// (DialogType 0, Language 0). The document is kept as the UTF-8 text the XML writer produced.
//
// Layout of a page: the controls are sorted by Y and cut into rows (a control joins the row
// while its Y is not below the row's bottom so far); each row is sorted by X; consecutive rows
// with the same number of controls share one flex grid sizer of that many columns. The top bit
// of X, Y, Width and Height is a flag that the layout ignores when it measures rows, though it
// still orders the sort by Y and X.

#include <cstdint>
#include <string>
#include <vector>

#include "vdb/tables/IssueTables.h"

namespace KORVAN::VDB {
class CDatabase;
class CIterator;
class CTable;
class CTransaction;
}  // namespace KORVAN::VDB

namespace KORVAN::VSR {

class CXRCFileWriter;

class CIssueFormCtrlConverter {
 public:
  // Control kinds (issue_form_ctrl Type) that produce a window.
  enum ControlKind : std::uint8_t {
    kStaticText = 1,
    kTextBox = 2,
    kButton = 3,
    kCheckBox = 4,
    kComboBox = 5,
    kDatePicker = 7,
  };
  // Control style bits (issue_form_ctrl Styles).
  static constexpr std::uint32_t kStyleReadOnly = 0x10;
  static constexpr std::uint32_t kStyleMultiLine = 0x20;
  static constexpr std::uint32_t kStyleProcessTab = 0x40;
  static constexpr std::uint32_t kStylePassword = 0x800;

  // Rebuilds the resource of every issue type inside the caller's server transaction: adds one
  // xrc_table record per type (the table is expected to hold none for it) and clears each
  // type's XRCOutOfDate flag. False when a document could not be produced; what was written for
  // earlier types stays in the transaction, whose fate is the caller's.
  static bool ConvertAllIssueTypes(VDB::CTransaction& transaction);
  // Rebuilds the resource of one issue type (only the record's ID is used) in a transaction of
  // its own on the server database. False, with nothing written, when the type does not exist
  // or the document could not be produced. Leaves the type's XRCOutOfDate flag to the caller.
  static bool ConvertIssueType(VDB::TIssueTypeRecord type, VDB::CDatabase& serverDatabase);

  // The XRC document of one type; false when the writer failed. `forms` iterates issue_form on
  // index 1, `controls` issue_form_ctrl on index 1, `fields` is the issue_field table, read in
  // the controls' transaction.
  static bool BuildDocument(const VDB::TIssueTypeRecord& type, VDB::CIterator& forms,
                            VDB::CIterator& controls, VDB::CTable& fields, std::string& xrc);

  // The rows and grids of one form's controls.
  static void WriteFormControls(std::uint32_t formId, CXRCFileWriter& writer,
                                VDB::CIterator& controls, VDB::CTable& fields);
  // The window of one control; the name is the mapped issue field's Name where the control
  // maps an existing field (static texts keep their own Name).
  static void WriteControl(VDB::CTransaction* transaction, VDB::CTable& fields,
                           CXRCFileWriter& writer, const VDB::TIssueFormCtrlRecord& control);
  static std::string GetSizerItemFlag(const VDB::TIssueFormCtrlRecord& control);
  // The first of multi-line, password, read-only and process-tab that the control has.
  static std::string GetTextCtrlStyle(const VDB::TIssueFormCtrlRecord& control);
  static void WriteFilesAndHistoryPages(CXRCFileWriter& writer);

 private:
  // Rows of controls in Y order, each sorted by X.
  static std::vector<std::vector<VDB::TIssueFormCtrlRecord>> FormRows(
      std::vector<VDB::TIssueFormCtrlRecord> controls);
};

}  // namespace KORVAN::VSR
