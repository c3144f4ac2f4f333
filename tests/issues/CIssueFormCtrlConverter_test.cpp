/*
 * Builds issue types, forms and controls in a fresh SQLite database, runs the converter and reads
 * the stored dialog resource back as XML. A test adds a type with its forms first, then fields and
 * controls, which need the IDs those steps hand out, and converts last. XPath queries check the
 * resulting tree: a panel with a notebook, a page per form followed by two fixed pages, and
 * controls laid out in grids by their position. Further cases cover style and flag texts,
 * non-ASCII and unusable names, and converting a type twice.
 */
#include "issues/CIssueFormCtrlConverter.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "issues/IssueTestSupport.h"
#include "support/TempDir.h"
#include "vdb/CDatabase.h"
#include "vdb/tables/IssueHistoryTables.h"

namespace KORVAN::Issues::Test {
namespace {

using VSR::CIssueFormCtrlConverter;

// Position, height and kind decide the layout, so they are parameters; the width is the same for
// all controls made here. The label is derived from the name, "c0" giving "c0 label", which lets a
// test tell whether a label or a name was written.
VDB::TIssueFormCtrlRecord Control(std::uint32_t form, std::uint8_t kind, std::uint16_t x,
                                  std::uint16_t y, std::uint16_t height, const std::string& name,
                                  std::uint32_t styles = 0) {
  VDB::TIssueFormCtrlRecord control;
  control.FormID = form;
  control.Type = kind;
  control.X = x;
  control.Y = y;
  control.Width = 80;
  control.Height = height;
  control.Name = name;
  control.Label = name + " label";
  control.Styles = styles;
  return control;
}

class IssueFormConverterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_database = VDB::CDatabase::CreateFromConnectionString(
        "type=sqlite;path='" + (m_temp.Path() / "server").string() + "';create=1");
    // A fatal failure in SetUp keeps googletest from running the test body, so the tests can use
    // m_database without checking it.
    ASSERT_NE(m_database, nullptr);
    // The server's schema tables exist before any conversion.
    std::vector<VDB::TIssueFormCtrlRecord> none;
    // Adding an empty list stores no record; the call is made for the table itself. The type and
    // form tables are left to AddType, which each converting test calls first.
    AddRecords<VDB::CIssueFormCtrlTable>(*m_database, none);
    std::vector<VDB::TIssueFieldRecord> noFields;
    AddRecords<VDB::CIssueFieldTable>(*m_database, noFields);
    std::vector<VDB::TXRCIssueRecord> noResources;
    AddRecords<VDB::CXRCIssueTable>(*m_database, noResources);
  }

  // Adds a type with one form per title (PageNo as given) and returns the type.
  VDB::TIssueTypeRecord AddType(const std::string& name,
                                const std::vector<std::pair<std::string, std::uint16_t>>& forms) {
    std::vector<VDB::TIssueTypeRecord> types(1);
    types[0].Name = name;
    // Storing fills in the ID, which the forms below refer to, so the type has to go in before
    // them.
    AddRecords<VDB::CIssueTypeTable>(*m_database, types);
    std::vector<VDB::TIssueFormRecord> records;
    for (const auto& [title, page] : forms) {
      VDB::TIssueFormRecord form;
      form.Type = types[0].ID;
      form.Title = title;
      form.PageNo = page;
      records.push_back(form);
    }
    AddRecords<VDB::CIssueFormTable>(*m_database, records);
    // The IDs of an earlier type are dropped, so a test with several types must use m_formIds
    // before it adds the next one.
    m_formIds.clear();
    for (const auto& form : records) m_formIds.push_back(form.ID);
    return types[0];
  }
  std::uint32_t AddField(std::uint32_t type, const std::string& name) {
    std::vector<VDB::TIssueFieldRecord> fields(1);
    fields[0].Type = type;
    fields[0].Name = name;
    AddRecords<VDB::CIssueFieldTable>(*m_database, fields);
    return fields[0].ID;
  }
  // The list is taken by value so that the tab order can be written into it. Tab order follows the
  // order of the list, starting at 0, and not the position on the form.
  void AddControls(std::vector<VDB::TIssueFormCtrlRecord> controls) {
    std::uint16_t tab = 0;
    for (auto& control : controls) control.TabOrder = tab++;
    AddRecords<VDB::CIssueFormCtrlTable>(*m_database, controls);
  }
  // Converts the type and answers its stored XRC text.
  std::string Convert(const VDB::TIssueTypeRecord& type) {
    // EXPECT is used because the ASSERT macros need a function returning void. After a failed
    // conversion the search below goes on and may answer an empty text, which is no XML document
    // and so stops the callers at their IsParsed check.
    EXPECT_TRUE(CIssueFormCtrlConverter::ConvertIssueType(type, *m_database));
    for (const auto& record : ReadRecords<VDB::CXRCIssueTable, VDB::TXRCIssueRecord>(*m_database))
      if (record.Type == type.ID) return record.XRC;
    return {};
  }

  // Declared before m_database, so it is destroyed after it: the database is closed before its
  // directory goes away.
  KORVAN::Test::TempDir m_temp;
  std::unique_ptr<VDB::CDatabase> m_database;
  // IDs of the forms of the last AddType call, in the order they were passed and not in page
  // order.
  std::vector<std::uint32_t> m_formIds;
};

// The x: prefix stands in each step because in XPath a name without a prefix matches just elements
// that have no namespace.
constexpr const char kDialog[] = "/x:resource/x:object[@class='wxPanel']";
// This path and the next repeat the ones before them in full, so a change in the nesting has to be
// made in all three.
constexpr const char kNotebookItem[] =
    "/x:resource/x:object[@class='wxPanel']/x:object[@class='wxBoxSizer']"
    "/x:object[@class='sizeritem']";
constexpr const char kNotebook[] =
    "/x:resource/x:object[@class='wxPanel']/x:object[@class='wxBoxSizer']"
    "/x:object[@class='sizeritem']/x:object[@class='wxNotebook']";

TEST_F(IssueFormConverterTest, ExampleFormGivesOneRowInOneGrid) {
  const auto type = AddType("Bug", {{"Main", 0}});
  const std::uint32_t title = AddField(type.ID, "Title");
  // The text box starts at Y 12, inside the label's span of 10 to 30, so the two make one row
  // although their Y values differ.
  auto text = Control(m_formIds[0], 2, 100, 12, 20, "edTitle");
  // With a mapped field the control is named after the field, so "edTitle" must not show up as its
  // name.
  text.MappedField = title;
  AddControls({Control(m_formIds[0], 1, 10, 10, 20, "lblTitle"), text});

  const std::string xrc = Convert(type);
  CXrcDocument document(xrc);
  ASSERT_TRUE(document.IsParsed()) << xrc;
  EXPECT_EQ(document.Text("/x:resource/@version"), "2.3.0.1");
  EXPECT_EQ(document.Text(std::string(kDialog) + "/@name"), "ID_DIALOG_BUG");
  EXPECT_EQ(document.Text(std::string(kDialog) + "/x:object[@class='wxBoxSizer']/x:orient"),
            "wxVERTICAL");
  EXPECT_EQ(document.Text(std::string(kNotebookItem) + "/x:flag"), "wxGROW|wxALL");
  EXPECT_EQ(document.Text(std::string(kNotebookItem) + "/x:border"), "5");
  EXPECT_EQ(document.Text(std::string(kNotebookItem) + "/x:option"), "1");
  EXPECT_EQ(document.Text(std::string(kNotebook) + "/@name"), "ID_NOTEBOOK_BUG");
  // The form gives the first page; Files and History are added behind the forms and have no form
  // record.
  EXPECT_EQ(document.Texts(std::string(kNotebook) + "/x:object[@class='notebookpage']/x:label"),
            (std::vector<std::string>{"Main", "Files", "History"}));

  const std::string page =
      std::string(kNotebook) + "/x:object[@class='notebookpage'][1]/x:object[@class='wxPanel']";
  EXPECT_EQ(document.Text(page + "/@name"), "ID_PANEL_MAIN");
  const std::string gridItem = page + "/x:object[@class='wxBoxSizer']/x:object[@class='sizeritem']";
  EXPECT_EQ(document.Count(gridItem), 1);
  EXPECT_EQ(document.Text(gridItem + "/x:flag"), "wxGROW|wxALL");
  EXPECT_EQ(document.Text(gridItem + "/x:border"), "5");
  // No row of this grid can grow in height, so its item takes no share of spare space.
  EXPECT_EQ(document.Count(gridItem + "/x:option"), 0);
  const std::string grid = gridItem + "/x:object[@class='wxFlexGridSizer']";
  EXPECT_EQ(document.Text(grid + "/x:cols"), "2");
  // Columns count from zero: 1 is the text box, at X 100, to the right of the label at X 10.
  EXPECT_EQ(document.Text(grid + "/x:growablecols"), "1");
  EXPECT_EQ(document.Count(grid + "/x:growablerows"), 0);
  // The texts come in document order, the label's cell first and the edit's second.
  EXPECT_EQ(document.Texts(grid + "/x:object[@class='sizeritem']/x:flag"),
            (std::vector<std::string>{"wxALIGN_LEFT|wxALIGN_CENTER_VERTICAL|wxADJUST_MINSIZE",
                                      "wxGROW|wxALIGN_CENTER_VERTICAL|wxALL"}));
  EXPECT_EQ(document.Texts(grid + "/x:object[@class='sizeritem']/x:border"),
            (std::vector<std::string>{"5", "5"}));
  const std::string label = grid + "/x:object/x:object[@class='wxStaticText']";
  EXPECT_EQ(document.Text(label + "/@name"), "lblTitle");
  EXPECT_EQ(document.Text(label + "/x:label"), "lblTitle label");
  const std::string edit = grid + "/x:object/x:object[@class='wxTextCtrl']";
  EXPECT_EQ(document.Text(edit + "/@name"), "Title");  // the mapped field's name
  EXPECT_EQ(document.Text(edit + "/x:size"), "-1,-1");
  EXPECT_EQ(document.Count(edit + "/x:style"), 0);

  const std::string files =
      std::string(kNotebook) + "/x:object[@class='notebookpage'][2]/x:object[@class='wxPanel']";
  EXPECT_EQ(document.Text(files + "/@name"), "ID_PANEL_FILES");
  // For the class "unknown" the wxWidgets resource loader creates a placeholder, to which a
  // program attaches its own window by this name. A changed name would leave that window without
  // its place.
  EXPECT_EQ(document.Text(files + "/x:object/x:object/x:object[@class='unknown']/@name"),
            "ID_FOREIGN_FILES");
  EXPECT_EQ(document.Text(files + "/x:object/x:object[@class='sizeritem']/x:flag"), "wxGROW|wxALL");
  const std::string history =
      std::string(kNotebook) + "/x:object[@class='notebookpage'][3]/x:object[@class='wxPanel']";
  EXPECT_EQ(document.Text(history + "/@name"), "ID_PANEL_HISTORY");
  EXPECT_EQ(document.Text(history + "/x:object/x:object/x:object[@class='unknown']/@name"),
            "ID_FOREIGN_HISTORY");
  // A line break after the root element is allowed but not required.
  EXPECT_TRUE(xrc.ends_with("</resource>\n") || xrc.ends_with("</resource>")) << xrc;
}

TEST_F(IssueFormConverterTest, RowsOfEqualCountShareOneGrid) {
  // The forms are passed out of page order on purpose: the notebook must follow PageNo 1, 2, 3.
  const auto type = AddType("Task", {{"Second", 2}, {"First", 1}, {"Empty", 3}});
  // Index 0 is "Second", the form passed first, which becomes notebook page 2.
  const std::uint32_t form = m_formIds[0];
  // "a1" starts at Y 30, which equals 10 + 20, and still belongs to row 0, so the lower edge
  // counts as inside. "a2" is listed before "a1", giving it the lower tab order, while its X is
  // greater; the cells expected below follow X.
  AddControls({
      // Row 0 (Y 10..30): three controls; the third starts exactly at the bottom.
      Control(form, 1, 10, 10, 20, "a0"),
      Control(form, 5, 200, 10, 20, "a2"),
      Control(form, 6, 100, 30, 20, "a1"),
      // Row 1: a multi-line text box makes this row and its column growable.
      Control(form, 1, 10, 100, 20, "b0"),
      Control(form, 2, 100, 100, 60, "b1", 0x30),
      Control(form, 4, 200, 100, 20, "b2"),
      // Row 2: two controls, a grid of its own.
      Control(form, 3, 10, 200, 20, "c0"),
      Control(form, 7, 100, 200, 20, "c1"),
  });
  CXrcDocument document(Convert(type));
  ASSERT_TRUE(document.IsParsed());
  EXPECT_EQ(document.Texts(std::string(kNotebook) + "/x:object[@class='notebookpage']/x:label"),
            (std::vector<std::string>{"First", "Second", "Empty", "Files", "History"}));
  const std::string page = std::string(kNotebook) +
                           "/x:object[@class='notebookpage'][2]/x:object[@class='wxPanel']"
                           "/x:object[@class='wxBoxSizer']";
  const std::string items = page + "/x:object[@class='sizeritem']";
  // Three rows give two grids, because neighbouring rows with the same number of controls are
  // merged: rows 0 and 1 with three controls each, then row 2 with two.
  EXPECT_EQ(document.Count(items), 2);
  EXPECT_EQ(document.Texts(items + "/x:object[@class='wxFlexGridSizer']/x:cols"),
            (std::vector<std::string>{"3", "2"}));
  EXPECT_EQ(document.Text(items + "[1]/x:flag"), "wxGROW|wxALL");
  EXPECT_EQ(document.Text(items + "[1]/x:option"), "1");
  // Zero-based and in the order of discovery, not sorted: column 2 comes from the combo box "a2"
  // in row 0, column 1 from the multi-line "b1" in row 1.
  EXPECT_EQ(document.Text(items + "[1]/x:object/x:growablecols"), "2,1");
  // "b1" stands in the second row, index 1. A growing row is also what gives the grid its option
  // of 1 above.
  EXPECT_EQ(document.Text(items + "[1]/x:object/x:growablerows"), "1");
  // Neither the button nor the date picker makes a column grow, so the grid is centred instead of
  // stretched.
  EXPECT_EQ(document.Text(items + "[2]/x:flag"), "wxALIGN_CENTER_HORIZONTAL|wxALL");
  EXPECT_EQ(document.Count(items + "[2]/x:option"), 0);
  EXPECT_EQ(document.Count(items + "[2]/x:object/x:growablecols"), 0);
  // Row 0 in X order: the static text, the kind-6 control (an empty item), the combo box.
  const std::string first = items + "[1]/x:object/x:object[@class='sizeritem']";
  // Two rows of three cells, filled row by row: items 1 to 3 are row 0 and items 4 to 6 are row 1,
  // so "b1" is item 5 and "b2" item 6. XPath positions start at 1.
  EXPECT_EQ(document.Count(first), 6);
  // The cell of the kind-6 control has to exist, with an empty flag and no window, or the combo
  // box would slide into column 1 and all later cells would shift with it.
  EXPECT_EQ(document.Text(first + "[2]/x:flag"), "");
  EXPECT_EQ(document.Count(first + "[2]/x:flag"), 1);
  EXPECT_EQ(document.Count(first + "[2]/x:object"), 0);
  EXPECT_EQ(document.Text(first + "[3]/x:object/@class"), "wxComboBox");
  EXPECT_EQ(document.Text(first + "[3]/x:object/x:style"), "wxCB_READONLY|wxCB_SORT");
  EXPECT_EQ(document.Text(first + "[5]/x:object/x:style"), "wxTE_MULTILINE");
  EXPECT_EQ(document.Text(first + "[5]/x:flag"), "wxGROW|wxGROW|wxALL");
  EXPECT_EQ(document.Text(first + "[6]/x:object/@class"), "wxCheckBox");
  EXPECT_EQ(document.Text(first + "[6]/x:object/x:style"), "wxCHK_2STATE");
  EXPECT_EQ(document.Text(first + "[6]/x:object/x:checked"), "0");
  const std::string second = items + "[2]/x:object/x:object[@class='sizeritem']";
  // The button gets a prefix before its name, while its label stays as stored.
  EXPECT_EQ(document.Text(second + "[1]/x:object/@name"), "btn:c0");
  EXPECT_EQ(document.Text(second + "[1]/x:object/x:label"), "c0 label");
  EXPECT_EQ(document.Text(second + "[2]/x:object/@class"), "wxDatePickerCtrl");
  EXPECT_EQ(document.Text(second + "[2]/x:object/x:style"), "wxDP_DEFAULT|wxDB_DROPDOWN");
  // A form without controls keeps an empty box sizer.
  EXPECT_EQ(document.Count(std::string(kNotebook) +
                           "/x:object[@class='notebookpage'][3]/x:object/x:object/*"),
            1);  // only "orient"
}

TEST_F(IssueFormConverterTest, TextBoxStylesAndItemFlags) {
  // The style text depends on the bits alone and the flag on the kind as well: kind 1 with 0x20 is
  // multi-line in style but keeps the flag of a label. When several bits are set a single style
  // comes out. For example 0x40 alone gives wxTE_PROCESS_TAB, but 0x50 gives wxTE_READONLY.
  const struct {
    std::uint8_t Kind;
    std::uint32_t Styles;
    const char* Style;
    const char* Flag;
  } kCases[] = {
      {2, 0x30, "wxTE_MULTILINE", "wxGROW|wxGROW|wxALL"},
      {2, 0x810, "wxTE_PASSWORD", "wxGROW|wxALIGN_CENTER_VERTICAL|wxALL"},
      {2, 0x50, "wxTE_READONLY", "wxGROW|wxALIGN_CENTER_VERTICAL|wxALL"},
      {2, 0x40, "wxTE_PROCESS_TAB", "wxGROW|wxALIGN_CENTER_VERTICAL|wxALL"},
      {2, 0, "", "wxGROW|wxALIGN_CENTER_VERTICAL|wxALL"},
      {5, 0, "", "wxGROW|wxGROW|wxALL"},
      {1, 0x20, "wxTE_MULTILINE", "wxALIGN_LEFT|wxALIGN_CENTER_VERTICAL|wxADJUST_MINSIZE"},
      {3, 0, "", ""},
      {0, 0, "", ""},
  };
  for (const auto& c : kCases) {
    // Both functions work on the record alone, so nothing has to be stored in the database.
    VDB::TIssueFormCtrlRecord control;
    control.Type = c.Kind;
    control.Styles = c.Styles;
    EXPECT_EQ(CIssueFormCtrlConverter::GetTextCtrlStyle(control), c.Style) << int(c.Kind);
    EXPECT_EQ(CIssueFormCtrlConverter::GetSizerItemFlag(control), c.Flag) << int(c.Kind);
  }
}

TEST_F(IssueFormConverterTest, NonAsciiNamesAreStoredAsUtf8) {
  // The second title holds characters that XML must escape, inside an attribute as well as in
  // element text.
  const auto type = AddType("Café", {{"Übersicht", 0}, {"R&D \"<1>\"", 1}});
  const std::string xrc = Convert(type);
  // UTF-8 once: "É" is C3 89, never the double-encoded C3 83 C2 89.
  EXPECT_NE(xrc.find("ID_DIALOG_CAF\xC3\x89\""), std::string::npos) << xrc;
  // É and Ü both begin with C3, and C3 encoded a second time begins with C3 83, so this one search
  // covers both names.
  EXPECT_EQ(xrc.find("\xC3\x83"), std::string::npos);
  CXrcDocument document(xrc);
  ASSERT_TRUE(document.IsParsed());
  EXPECT_EQ(document.Text(std::string(kNotebook) + "/@name"), "ID_NOTEBOOK_CAF\xC3\x89");
  // The label keeps the case of the title, while the panel name below is in upper case, beyond
  // ASCII too. The literals are split because a following b or B would be read as part of the hex
  // escape.
  EXPECT_EQ(document.Text(std::string(kNotebook) + "/x:object[1]/x:label"),
            "\xC3\x9C"
            "bersicht");
  EXPECT_EQ(document.Text(std::string(kNotebook) + "/x:object[1]/x:object/@name"),
            "ID_PANEL_\xC3\x9C"
            "BERSICHT");
  // The parser has undone the escaping, so the text equals the plain title.
  EXPECT_EQ(document.Text(std::string(kNotebook) + "/x:object[2]/x:object/@name"),
            "ID_PANEL_R&D \"<1>\"");
}

// A name XML cannot carry (a control character; it goes into an attribute) fails the
// conversion as a label does (element text): no resource that no parser reads is stored.
TEST_F(IssueFormConverterTest, ANameXmlCannotCarryFailsTheConversion) {
  // The second name ends in U+FFFF, which is well-formed UTF-8 but is not among the characters XML
  // 1.0 allows, so a check of the encoding alone would let it pass.
  for (const char* name : {"Bug\x01", "Bug\xEF\xBF\xBF"}) {
    const auto type = AddType(name, {{"Main", 0}});
    EXPECT_FALSE(CIssueFormCtrlConverter::ConvertIssueType(type, *m_database)) << name;
    // The refusal has to come before anything is stored for the type, not just show in the result.
    for (const auto& record : ReadRecords<VDB::CXRCIssueTable, VDB::TXRCIssueRecord>(*m_database))
      EXPECT_NE(record.Type, type.ID) << name;
  }
}

TEST_F(IssueFormConverterTest, ConvertingAgainReplacesTheRecordAndAMissingTypeFails) {
  // A type without forms converts as well, which gives a resource to compare with the later one.
  const auto type = AddType("Bug", {});
  const std::string before = Convert(type);
  {
    // The form is added directly, since AddType would create a second type along with it.
    std::vector<VDB::TIssueFormRecord> forms(1);
    forms[0].Type = type.ID;
    forms[0].Title = "Later";
    AddRecords<VDB::CIssueFormTable>(*m_database, forms);
  }
  const std::string after = Convert(type);
  EXPECT_EQ(before.find("ID_PANEL_LATER"), std::string::npos);
  EXPECT_NE(after.find("ID_PANEL_LATER"), std::string::npos);
  // One record after two conversions: the second replaced the first instead of adding to it.
  EXPECT_EQ((ReadRecords<VDB::CXRCIssueTable, VDB::TXRCIssueRecord>(*m_database).size()), 1u);

  VDB::TIssueTypeRecord missing;
  // The database holds a single type, so an ID ten higher belongs to none.
  missing.ID = type.ID + 10;
  EXPECT_FALSE(CIssueFormCtrlConverter::ConvertIssueType(missing, *m_database));
  // The failed call has neither added a resource nor removed the one of the existing type.
  EXPECT_EQ((ReadRecords<VDB::CXRCIssueTable, VDB::TXRCIssueRecord>(*m_database).size()), 1u);
}

}  // namespace
}  // namespace KORVAN::Issues::Test
