#pragma once
// CXRCFileWriter: the XML writer of the issue dialogs' XRC resources (wxWidgets dialog
// resources). Each operation writes one XRC object kind. An operation named after a container
// (panel, notebook, sizer, sizer item) opens an "object" element and leaves it open for its
// children; the caller ends it with EndElement. The window operations (static text, text box,
// button, check box, combo box, date picker) write their object whole.
//
// Optional elements (tooltip, style, value, bg and a button's label) are written only when
// their text is not empty. All texts, attribute values included, are UTF-8 and are stored as
// such: libxml2's text writer would put a character reference for every non-ASCII character of
// an attribute, which a search for the upper-cased type name in the stored text (the rename of
// a copied type) would no longer find, so attributes are escaped here and written raw.

#include <cstdint>
#include <string>
#include <vector>

#include "vcm/CXMLFileWriter.h"

namespace KORVAN::VSR {

class CXRCFileWriter : public VCM::CXMLFileWriter {
 public:
  // The XRC namespace of wxWidgets.
  static constexpr const char* kNamespace = "http://www.wxwindows.org/wxxrc";

  CXRCFileWriter() = default;
  ~CXRCFileWriter() override;

  // Ends the innermost open element.
  void EndElement();
  // Writes an attribute of the open element: the text UTF-8, with only the XML specials
  // escaped. A text that is not UTF-8, or holds a character XML cannot carry (XmlText.h), is not
  // written and marks the writer failed.
  void WriteUtf8Attribute(const char* name, const std::string& text);
  // Whether a text was refused since the writer was made.
  bool HasRefusedText() const { return m_refusedText; }

  // "object" class "wxBoxSizer" with orient wxVERTICAL; left open.
  void WriteBoxSizer();
  // "object" class "sizeritem" with flag (always, may be empty), border and, when not 0,
  // option; left open.
  void WriteSizerItem(const std::string& flag, std::int32_t border, std::int32_t option);
  // "object" class "wxPanel" named `name`; left open.
  void WritePanel(const std::string& name, const std::string& style, const std::string& tooltip,
                  const std::string& bg);
  // "object" class "wxNotebook" named `name`; left open.
  void WriteNotebook(const std::string& name, const std::string& style, const std::string& tooltip,
                     const std::string& bg);
  // "object" class "wxFlexGridSizer" with cols and the growable column and row lists
  // ("1,3": decimal, comma-separated, no blanks), each only when not empty; left open.
  void WriteFlexGridSizer(std::int32_t cols, const std::vector<std::int32_t>& growableCols,
                          const std::vector<std::int32_t>& growableRows);

  void WriteStaticText(const std::string& name, const std::string& label,
                       const std::string& tooltip, const std::string& bg);
  void WriteTextCtrl(const std::string& name, const std::string& style, const std::string& value,
                     const std::string& tooltip, const std::string& bg, std::int32_t width,
                     std::int32_t height);
  // Named "btn:" followed by `name`.
  void WriteButton(const std::string& name, const std::string& label, const std::string& style,
                   const std::string& tooltip, const std::string& bg, std::int32_t width,
                   std::int32_t height);
  void WriteCheckBox(const std::string& name, const std::string& label, const std::string& tooltip,
                     const std::string& bg, std::int32_t width, std::int32_t height);
  void WriteComboBox(const std::string& name, const std::string& style, const std::string& tooltip,
                     const std::string& bg, std::int32_t width, std::int32_t height);
  void WriteDatePicker(const std::string& name, const std::string& style,
                       const std::string& tooltip, const std::string& bg, std::int32_t width,
                       std::int32_t height);
  // Element "size" holding "width,height".
  void WriteSize(std::int32_t width, std::int32_t height);

  // A sizer item (flag wxGROW|wxALL, border 5, option 1) holding an empty "unknown" object
  // named ID_FOREIGN_FILES (ID_FOREIGN_HISTORY), where the client puts its own window; both
  // ended.
  void WriteForeignFilesItem();
  void WriteForeignHistoryItem();

  // The flag, border and option of the sizer item around the dialog's notebook, which the
  // foreign items repeat.
  static constexpr const char* kNotebookItemFlag = "wxGROW|wxALL";
  static constexpr std::int32_t kNotebookItemBorder = 5;
  static constexpr std::int32_t kNotebookItemOption = 1;

 private:
  // Starts "object" with attribute class and, when not empty, name.
  void StartObject(const char* className, const std::string& name);
  // A child element holding the text.
  void WriteTextElement(const char* element, const std::string& text);
  void WriteOptional(const char* element, const std::string& text);
  void WriteForeignItem(const char* name);

  bool m_refusedText = false;
};

}  // namespace KORVAN::VSR
