/*
 * Turns the stored forms of an issue type into an XRC dialog document and saves that text in
 * xrc_table. ConvertAllIssueTypes and ConvertIssueType open the schema tables, place iterators on
 * them and call BuildDocument, which writes the dialog frame, one notebook page per form and the
 * fixed Files and History pages. FormRows cuts a form's controls into rows; WriteFormControls puts
 * these into grids and calls WriteControl for each cell. All of them share one CXRCFileWriter
 * whose elements nest like a stack, so starts and ends must balance across the methods.
 */
#include "issues/CIssueFormCtrlConverter.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "issues/CXRCFileWriter.h"
#include "vcm/LibXml2Calls.h"
#include "vcm/Utf8.h"
#include "vdb/CDatabase.h"
#include "vdb/CIterator.h"
#include "vdb/CTransaction.h"
#include "vdb/tables/IssueHistoryTables.h"

namespace KORVAN::VSR {

namespace {

using VDB::TIssueFormCtrlRecord;

constexpr const char kResourceVersion[] = "2.3.0.1";
constexpr std::uint16_t kGeometryFlag = 0x8000;
constexpr std::int32_t kBorder = 5;
// Every sized control is left to size itself.
constexpr std::int32_t kDefaultSize = -1;

// Drops the flag bit, so 0x8014 measures 20 and a result never exceeds 0x7FFF. The sum of two
// results therefore cannot overflow 32 bits.
std::uint32_t Measure(std::uint16_t value) { return value & ~kGeometryFlag & 0xFFFFu; }

// The schema tables of one database, opened under their own names.
struct TSchemaTables {
  // The iterators built by the conversions point to these members, so the object has to be
  // declared before them and outlive them.
  explicit TSchemaTables(VDB::CDatabase& database)
      : Types(database), Forms(database), Controls(database), Fields(database), XRC(database) {}

  // Stops at the first table that cannot be opened; both conversions then give up before making an
  // iterator.
  bool Open(VDB::CTransaction* transaction) {
    VDB::CTable* const tables[] = {&Types, &Forms, &Controls, &Fields, &XRC};
    for (VDB::CTable* table : tables)
      if (!table->Open({}, transaction)) return false;
    return true;
  }

  VDB::CIssueTypeTable Types;
  VDB::CIssueFormTable Forms;
  VDB::CIssueFormCtrlTable Controls;
  VDB::CIssueFieldTable Fields;
  VDB::CXRCIssueTable XRC;
};

// The forms of the type in page order (forms of equal PageNo stay in index order).
std::vector<VDB::TIssueFormRecord> ReadForms(std::uint32_t typeId, VDB::CIterator& forms) {
  std::vector<VDB::TIssueFormRecord> result;
  VDB::TIssueFormRecord form;
  form.Type = typeId;
  forms.SetKeyFilter(form, 1, VDB::KeyFilterMode::Prefix);
  for (bool found = forms.GetFirst(form); found; found = forms.GetNext(form))
    result.push_back(form);
  // The same iterator serves the next type in ConvertAllIssueTypes, so the filter must not outlive
  // this walk.
  forms.ClearKeyFilter();
  std::stable_sort(result.begin(), result.end(),
                   [](const auto& a, const auto& b) { return a.PageNo < b.PageNo; });
  return result;
}

// One text or combo box is enough to make its whole grid column take up spare width.
bool IsGrowableColumn(const TIssueFormCtrlRecord& control) {
  return control.Type == CIssueFormCtrlConverter::kTextBox ||
         control.Type == CIssueFormCtrlConverter::kComboBox;
}

// Spare height is of use to a multi-line text box only; other controls leave their row as it is.
bool IsGrowableRow(const TIssueFormCtrlRecord& control) {
  return control.Type == CIssueFormCtrlConverter::kTextBox &&
         (control.Styles & CIssueFormCtrlConverter::kStyleMultiLine) != 0;
}

// Keeps first-seen order instead of sorting: if row 0 has its text box in column 1 and row 1 has
// one in column 0, the list reads 1, 0.
void AddOnce(std::vector<std::int32_t>& list, std::int32_t number) {
  if (std::find(list.begin(), list.end(), number) == list.end()) list.push_back(number);
}

}  // namespace

// ---- layout ---------------------------------------------------------------------------------

std::vector<std::vector<TIssueFormCtrlRecord>> CIssueFormCtrlConverter::FormRows(
    std::vector<TIssueFormCtrlRecord> controls) {
  // Compares raw Y values, flag included, so a control with Y 0x8005 comes after one with Y 100
  // although it measures 5. Controls of equal Y keep the order in which they were read.
  std::stable_sort(controls.begin(), controls.end(),
                   [](const auto& a, const auto& b) { return a.Y < b.Y; });
  std::vector<std::vector<TIssueFormCtrlRecord>> rows;
  std::uint32_t bottom = 0;
  for (TIssueFormCtrlRecord& control : controls) {
    const std::uint32_t top = Measure(control.Y);
    const std::uint32_t end = top + Measure(control.Height);
    // Touching counts as the same row: after a control with Y 10 and Height 20 the bottom is 30,
    // so a control at 30 joins and one at 31 starts a new row. The check for no rows is needed
    // because a first control at 0 is not below the initial bottom of 0, and rows.back() would
    // then be called on an empty vector.
    if (rows.empty() || top > bottom) {
      rows.emplace_back();
      bottom = end;
    } else {
      // A short control must not pull the bottom up: with a bottom of 30, one that ends at 15
      // leaves it at 30.
      bottom = std::max(bottom, end);
    }
    rows.back().push_back(std::move(control));
  }
  for (auto& row : rows)
    std::stable_sort(row.begin(), row.end(),
                     [](const auto& a, const auto& b) { return a.X < b.X; });
  return rows;
}

// Leaves the writer at the depth it found. A grid and its sizer item stay open while consecutive
// rows have the same number of controls, and are closed when that number changes or the rows run
// out.
void CIssueFormCtrlConverter::WriteFormControls(std::uint32_t formId, CXRCFileWriter& writer,
                                                VDB::CIterator& controls, VDB::CTable& fields) {
  std::vector<TIssueFormCtrlRecord> all;
  TIssueFormCtrlRecord control;
  control.FormID = formId;
  controls.SetKeyFilter(control, 1, VDB::KeyFilterMode::Prefix);
  for (bool found = controls.GetFirst(control); found; found = controls.GetNext(control))
    all.push_back(control);
  controls.ClearKeyFilter();
  // With no controls no grid is opened, and the two closing calls at the end would close the
  // caller's box sizer and panel instead.
  if (all.empty()) return;

  const auto rows = FormRows(std::move(all));
  std::size_t columns = 0;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const auto& row = rows[r];
    // FormRows gives no empty row, so the first row always differs from the initial 0 and opens a
    // grid. Rows of 2, 2 and 3 controls lead to two grids: one of two columns for rows 0 and 1,
    // one of three columns for row 2.
    if (row.size() != columns) {
      if (r != 0) {
        writer.EndElement();  // the grid
        writer.EndElement();  // its sizer item
      }
      columns = row.size();
      std::vector<std::int32_t> growableCols;
      std::vector<std::int32_t> growableRows;
      // The growable lists are written at the head of the grid, before its cells, so the rows that
      // will share it are scanned ahead here. Row numbers count from the grid's own first row:
      // with r = 2, row 3 is entered as 1.
      for (std::size_t g = r; g < rows.size() && rows[g].size() == columns; ++g) {
        for (std::size_t c = 0; c < columns; ++c) {
          if (IsGrowableColumn(rows[g][c])) AddOnce(growableCols, static_cast<std::int32_t>(c));
          if (IsGrowableRow(rows[g][c])) AddOnce(growableRows, static_cast<std::int32_t>(g - r));
        }
      }
      // A grid with a growable column is stretched across the page, otherwise it is centred. With
      // a growable row it also gets option 1, so that it takes spare height in the vertical box
      // sizer around it.
      writer.WriteSizerItem(
          growableCols.empty() ? "wxALIGN_CENTER_HORIZONTAL|wxALL" : "wxGROW|wxALL", kBorder,
          growableRows.empty() ? 0 : 1);
      writer.WriteFlexGridSizer(static_cast<std::int32_t>(columns), growableCols, growableRows);
    }
    for (const TIssueFormCtrlRecord& item : row) {
      writer.WriteSizerItem(GetSizerItemFlag(item), kBorder, 0);
      WriteControl(controls.GetTransaction(), fields, writer, item);
      writer.EndElement();
    }
  }
  writer.EndElement();
  writer.EndElement();
}

// Kinds without a case get an empty flag, which WriteSizerItem still writes as an empty element.
std::string CIssueFormCtrlConverter::GetSizerItemFlag(const TIssueFormCtrlRecord& control) {
  switch (control.Type) {
    case kTextBox:
      return (control.Styles & kStyleMultiLine) != 0 ? "wxGROW|wxGROW|wxALL"
                                                     : "wxGROW|wxALIGN_CENTER_VERTICAL|wxALL";
    case kComboBox: return "wxGROW|wxGROW|wxALL";
    case kStaticText: return "wxALIGN_LEFT|wxALIGN_CENTER_VERTICAL|wxADJUST_MINSIZE";
    default: return {};
  }
}

// The array order decides which style wins: Styles 0x30 has both the multi-line and the read-only
// bit and yields wxTE_MULTILINE alone.
std::string CIssueFormCtrlConverter::GetTextCtrlStyle(const TIssueFormCtrlRecord& control) {
  static constexpr std::pair<std::uint32_t, const char*> kStyles[] = {
      {kStyleMultiLine, "wxTE_MULTILINE"},
      {kStylePassword, "wxTE_PASSWORD"},
      {kStyleReadOnly, "wxTE_READONLY"},
      {kStyleProcessTab, "wxTE_PROCESS_TAB"}};
  for (const auto& [bit, style] : kStyles)
    if ((control.Styles & bit) != 0) return style;
  return {};
}

void CIssueFormCtrlConverter::WriteControl(VDB::CTransaction* transaction, VDB::CTable& fields,
                                           CXRCFileWriter& writer,
                                           const TIssueFormCtrlRecord& control) {
  std::string name = control.Name;
  {
    VDB::CIterator iterator(&fields, VDB::CIssueFieldTable::kIndexID, transaction);
    VDB::TIssueFieldRecord field;
    field.ID = control.MappedField;
    // The control's own Name stays when MappedField leads to no field. The ID is compared again
    // after the lookup, so that a record of another field cannot lend its name.
    if (iterator.GetEqual(field) && field.ID == control.MappedField) name = field.Name;
  }
  const std::string none;
  switch (control.Type) {
    case kStaticText: writer.WriteStaticText(control.Name, control.Label, none, none); break;
    case kTextBox:
      writer.WriteTextCtrl(name, GetTextCtrlStyle(control), none, none, none, kDefaultSize,
                           kDefaultSize);
      break;
    case kButton:
      writer.WriteButton(name, control.Label, none, none, none, kDefaultSize, kDefaultSize);
      break;
    case kCheckBox:
      writer.WriteCheckBox(name, control.Label, none, none, kDefaultSize, kDefaultSize);
      break;
    case kComboBox:
      writer.WriteComboBox(name, "wxCB_READONLY|wxCB_SORT", none, none, kDefaultSize, kDefaultSize);
      break;
    case kDatePicker:
      writer.WriteDatePicker(name, "wxDP_DEFAULT|wxDB_DROPDOWN", none, none, kDefaultSize,
                             kDefaultSize);
      break;
    default: break;  // no window: the sizer item stays empty
  }
}

void CIssueFormCtrlConverter::WriteFilesAndHistoryPages(CXRCFileWriter& writer) {
  static constexpr std::pair<const char*, const char*> kPages[] = {{"Files", "ID_PANEL_FILES"},
                                                                   {"History", "ID_PANEL_HISTORY"}};
  for (const auto& [label, panel] : kPages) {
    writer.StartElement("object");
    writer.WriteUtf8Attribute("class", "notebookpage");
    writer.StartElement("label");
    writer.WriteText(label);
    writer.EndElement();
    writer.WritePanel(panel, {}, {}, {});
    writer.WriteBoxSizer();
    // Compares pointers, not text: label is the pointer held in kPages, so it equals the first
    // entry's pointer on the Files page.
    if (label == kPages[0].first)
      writer.WriteForeignFilesItem();
    else
      writer.WriteForeignHistoryItem();
    // The foreign item has closed its own elements, so just the three opened for the page remain.
    writer.EndElement();  // box sizer
    writer.EndElement();  // panel
    writer.EndElement();  // page
  }
}

// ---- document -------------------------------------------------------------------------------

bool CIssueFormCtrlConverter::BuildDocument(const VDB::TIssueTypeRecord& type,
                                            VDB::CIterator& forms, VDB::CIterator& controls,
                                            VDB::CTable& fields, std::string& xrc) {
  CXRCFileWriter writer;
  if (!writer.OpenMemory(true)) return false;
  const std::string typeName = VCM::UpperCaseText(type.Name);
  writer.StartElement("resource");
  writer.WriteUtf8Attribute("version", kResourceVersion);
  writer.WriteUtf8Attribute("xmlns", CXRCFileWriter::kNamespace);
  writer.WritePanel("ID_DIALOG_" + typeName, {}, {}, {});
  writer.WriteBoxSizer();
  writer.WriteSizerItem(CXRCFileWriter::kNotebookItemFlag, CXRCFileWriter::kNotebookItemBorder,
                        CXRCFileWriter::kNotebookItemOption);
  writer.WriteNotebook("ID_NOTEBOOK_" + typeName, {}, {}, {});
  for (const VDB::TIssueFormRecord& form : ReadForms(type.ID, forms)) {
    writer.StartElement("object");
    writer.WriteUtf8Attribute("class", "notebookpage");
    writer.StartElement("label");
    // An untitled form still gets its label element, only without text.
    if (!form.Title.empty()) writer.WriteText(form.Title);
    writer.EndElement();
    writer.WritePanel("ID_PANEL_" + VCM::UpperCaseText(form.Title), {}, {}, {});
    writer.WriteBoxSizer();
    WriteFormControls(form.ID, writer, controls, fields);
    writer.EndElement();  // box sizer
    writer.EndElement();  // panel
    writer.EndElement();  // page
  }
  WriteFilesAndHistoryPages(writer);
  writer.EndElement();  // notebook
  writer.EndElement();  // its sizer item
  writer.EndElement();  // box sizer
  writer.EndElement();  // dialog panel
  writer.EndElement();  // resource

  // The text writer buffers its output, so the memory text is complete only after a flush, and the
  // five elements opened for the frame must be closed before it.
  if (xmlTextWriterFlush(writer.GetTextWriter()) < 0) return false;
  const std::string_view text = writer.MemoryText();
  if (text.empty()) return false;
  // Filled before the last check, so xrc may hold an incomplete document when the result is false;
  // both conversions discard it then.
  xrc.assign(text);
  // Close reports any write the writer refused on the way (text that is not UTF-8 among
  // them), which would have left the document incomplete.
  return writer.Close() && !writer.HasRefusedText();
}

// ---- conversions ----------------------------------------------------------------------------

bool CIssueFormCtrlConverter::ConvertAllIssueTypes(VDB::CTransaction& transaction) {
  TSchemaTables tables(transaction.GetDatabase());
  if (!tables.Open(&transaction)) return false;
  VDB::CIterator xrc(&tables.XRC, VDB::CXRCIssueTable::kIndexDialog, &transaction);
  VDB::CIterator types(&tables.Types, VDB::CIssueTypeTable::kIndexID, &transaction);
  VDB::CIterator forms(&tables.Forms, VDB::CIssueFormTable::kIndexTypeCreation, &transaction);
  VDB::CIterator controls(&tables.Controls, VDB::CIssueFormCtrlTable::kIndexFormIDTabOrder,
                          &transaction);
  VDB::TIssueTypeRecord type;
  for (bool found = types.GetFirst(type, true); found; found = types.GetNext(type, true)) {
    // A new record for each type keeps the values of one type from carrying over into the next.
    VDB::TXRCIssueRecord record;
    if (!BuildDocument(type, forms, controls, tables.Fields, record.XRC)) return false;
    record.Type = type.ID;
    xrc.Add(record);
    // The flag is cleared in the same transaction that adds the document, so the two take effect
    // together or not at all.
    type.SetXRCOutOfDate(false);
    types.Update(type);
  }
  return true;
}

bool CIssueFormCtrlConverter::ConvertIssueType(VDB::TIssueTypeRecord type,
                                               VDB::CDatabase& serverDatabase) {
  // Declared first, so it is destroyed after the tables and iterators that use it. Every early
  // return below comes before the single write, so leaving without Commit loses nothing.
  VDB::CTransaction transaction(serverDatabase, VDB::CTransaction::kDefaultTimeoutMs);
  TSchemaTables tables(serverDatabase);
  if (!tables.Open(&transaction)) return false;
  {
    // This iterator does the writing and is given the transaction; the three others only read.
    VDB::CIterator xrc(&tables.XRC, VDB::CXRCIssueTable::kIndexDialog, &transaction);
    VDB::CIterator types(&tables.Types, VDB::CIssueTypeTable::kIndexID);
    VDB::CIterator forms(&tables.Forms, VDB::CIssueFormTable::kIndexTypeCreation);
    VDB::CIterator controls(&tables.Controls, VDB::CIssueFormCtrlTable::kIndexFormIDTabOrder);
    const std::uint32_t id = type.ID;
    // The lookup fills in the rest of the record, such as the Name that BuildDocument needs, so
    // the caller's other values do not matter.
    if (!types.GetEqual(type) || type.ID != id) return false;
    std::string document;
    if (!BuildDocument(type, forms, controls, tables.Fields, document)) return false;
    VDB::TXRCIssueRecord record;
    record.Type = id;
    // An existing record is kept and merely gets a new document. Otherwise it is reset, since the
    // lookup may have left another record's values in it, and SetAddOnUpdate makes the coming
    // Update add it.
    if (!xrc.GetEqual(record, true) || record.Type != id || record.DialogType != 0 ||
        record.Language != 0) {
      record = VDB::TXRCIssueRecord();
      record.Type = id;
      xrc.SetAddOnUpdate();
    }
    record.XRC = std::move(document);
    xrc.Update(record);
  }
  transaction.Commit();
  return true;
}

}  // namespace KORVAN::VSR
