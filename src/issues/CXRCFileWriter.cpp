/*
 * Writes the XRC elements of a wxWidgets dialog through a libxml2 text writer. Panels, notebooks,
 * sizers and sizer items are left open after their own settings, so the caller can nest content in
 * them and must call EndElement for each; windows such as text boxes and buttons are closed by
 * their own method. The write methods return nothing: refused attribute text is remembered in
 * m_refusedText, and output errors show up when the document is finished.
 */
#include "issues/CXRCFileWriter.h"

#include <string>

#include "vcm/LibXml2Calls.h"
#include "vcm/XmlText.h"

namespace KORVAN::VSR {

namespace {

// The numbers 0 and 2 give "0,2". An empty list gives an empty text, which makes WriteOptional
// leave the element out.
std::string JoinNumbers(const std::vector<std::int32_t>& numbers) {
  std::string text;
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    if (i != 0) text += ',';
    text += std::to_string(numbers[i]);
  }
  return text;
}

}  // namespace

CXRCFileWriter::~CXRCFileWriter() = default;

void CXRCFileWriter::WriteUtf8Attribute(const char* name, const std::string& text) {
  xmlTextWriterPtr writer = GetTextWriter();
  // Refused text drops the whole attribute and sets the flag, so writing goes on and the document
  // can be rejected at the end.
  if (writer == nullptr || !VCM::IsXmlText(text)) {
    m_refusedText = true;
    return;
  }
  const std::string escaped = VCM::EscapeXmlAttribute(text);
  // Errors of the output are seen again by Close.
  xmlTextWriterStartAttribute(writer, BAD_CAST name);
  // Written raw because the text is escaped already; the normal string call would escape its
  // ampersands a second time.
  xmlTextWriterWriteRaw(writer, BAD_CAST escaped.c_str());
  xmlTextWriterEndAttribute(writer);
}

// Closes the innermost open element, whichever method opened it, so one call too many ends an
// element of the caller.
void CXRCFileWriter::EndElement() {
  // An error of the output is seen again by Close and by the flush of the converter.
  if (GetTextWriter() != nullptr) xmlTextWriterEndElement(GetTextWriter());
}

// The attributes follow the start at once, because libxml2 accepts them only until the element
// gets text or a child. Objects without a name, such as sizers, get no name attribute.
void CXRCFileWriter::StartObject(const char* className, const std::string& name) {
  StartElement("object");
  WriteUtf8Attribute("class", className);
  if (!name.empty()) WriteUtf8Attribute("name", name);
}

// Writes the element even when the text is empty, whereas WriteOptional leaves it out.
void CXRCFileWriter::WriteTextElement(const char* element, const std::string& text) {
  StartElement(element);
  if (!text.empty()) WriteText(text);
  EndElement();
}

void CXRCFileWriter::WriteOptional(const char* element, const std::string& text) {
  if (!text.empty()) WriteTextElement(element, text);
}

void CXRCFileWriter::WriteBoxSizer() {
  StartObject("wxBoxSizer", {});
  WriteTextElement("orient", "wxVERTICAL");
}

// The item stays open for the window or sizer it holds. Option 0 is omitted, as it is the default
// in wxWidgets.
void CXRCFileWriter::WriteSizerItem(const std::string& flag, std::int32_t border,
                                    std::int32_t option) {
  StartObject("sizeritem", {});
  WriteTextElement("flag", flag);
  WriteTextElement("border", std::to_string(border));
  if (option != 0) WriteTextElement("option", std::to_string(option));
}

void CXRCFileWriter::WritePanel(const std::string& name, const std::string& style,
                                const std::string& tooltip, const std::string& bg) {
  StartObject("wxPanel", name);
  WriteOptional("tooltip", tooltip);
  WriteOptional("style", style);
  WriteOptional("bg", bg);
}

void CXRCFileWriter::WriteNotebook(const std::string& name, const std::string& style,
                                   const std::string& tooltip, const std::string& bg) {
  StartObject("wxNotebook", name);
  WriteOptional("tooltip", tooltip);
  WriteOptional("style", style);
  WriteOptional("bg", bg);
}

// The grid stays open, and its sizer items fill it row by row in the order written. Growable
// columns and rows are numbered from 0.
void CXRCFileWriter::WriteFlexGridSizer(std::int32_t cols,
                                        const std::vector<std::int32_t>& growableCols,
                                        const std::vector<std::int32_t>& growableRows) {
  StartObject("wxFlexGridSizer", {});
  WriteTextElement("cols", std::to_string(cols));
  WriteOptional("growablecols", JoinNumbers(growableCols));
  WriteOptional("growablerows", JoinNumbers(growableRows));
}

void CXRCFileWriter::WriteStaticText(const std::string& name, const std::string& label,
                                     const std::string& tooltip, const std::string& bg) {
  StartObject("wxStaticText", name);
  WriteOptional("tooltip", tooltip);
  WriteTextElement("label", label);
  WriteOptional("bg", bg);
  EndElement();
}

void CXRCFileWriter::WriteTextCtrl(const std::string& name, const std::string& style,
                                   const std::string& value, const std::string& tooltip,
                                   const std::string& bg, std::int32_t width, std::int32_t height) {
  StartObject("wxTextCtrl", name);
  WriteOptional("tooltip", tooltip);
  WriteOptional("style", style);
  WriteOptional("value", value);
  WriteOptional("bg", bg);
  WriteSize(width, height);
  EndElement();
}

// The name gets a prefix, so Save becomes btn:Save, and a lookup by name has to use that form.
void CXRCFileWriter::WriteButton(const std::string& name, const std::string& label,
                                 const std::string& style, const std::string& tooltip,
                                 const std::string& bg, std::int32_t width, std::int32_t height) {
  StartObject("wxButton", "btn:" + name);
  WriteOptional("label", label);
  WriteOptional("tooltip", tooltip);
  WriteOptional("style", style);
  WriteOptional("bg", bg);
  WriteSize(width, height);
  EndElement();
}

// Style and initial state are fixed: a two-state box that starts unchecked. The label is written
// even when empty, unlike that of a button.
void CXRCFileWriter::WriteCheckBox(const std::string& name, const std::string& label,
                                   const std::string& tooltip, const std::string& bg,
                                   std::int32_t width, std::int32_t height) {
  StartObject("wxCheckBox", name);
  WriteOptional("tooltip", tooltip);
  WriteTextElement("style", "wxCHK_2STATE");
  WriteTextElement("label", label);
  WriteTextElement("checked", "0");
  WriteOptional("bg", bg);
  WriteSize(width, height);
  EndElement();
}

void CXRCFileWriter::WriteComboBox(const std::string& name, const std::string& style,
                                   const std::string& tooltip, const std::string& bg,
                                   std::int32_t width, std::int32_t height) {
  StartObject("wxComboBox", name);
  WriteOptional("tooltip", tooltip);
  WriteOptional("style", style);
  WriteOptional("bg", bg);
  WriteSize(width, height);
  EndElement();
}

void CXRCFileWriter::WriteDatePicker(const std::string& name, const std::string& style,
                                     const std::string& tooltip, const std::string& bg,
                                     std::int32_t width, std::int32_t height) {
  StartObject("wxDatePickerCtrl", name);
  WriteOptional("style", style);
  WriteOptional("tooltip", tooltip);
  WriteOptional("bg", bg);
  WriteSize(width, height);
  EndElement();
}

// A width and height of -1 give "-1,-1", which wxWidgets takes as the default size.
void CXRCFileWriter::WriteSize(std::int32_t width, std::int32_t height) {
  WriteTextElement("size", std::to_string(width) + "," + std::to_string(height));
}

// The class "unknown" is the wxWidgets placeholder for a window that the program attaches under
// this name at run time. Placeholder and sizer item are both closed here, so the caller's depth
// does not change.
void CXRCFileWriter::WriteForeignItem(const char* name) {
  WriteSizerItem(kNotebookItemFlag, kNotebookItemBorder, kNotebookItemOption);
  StartObject("unknown", name);
  EndElement();
  EndElement();
}

void CXRCFileWriter::WriteForeignFilesItem() { WriteForeignItem("ID_FOREIGN_FILES"); }

void CXRCFileWriter::WriteForeignHistoryItem() { WriteForeignItem("ID_FOREIGN_HISTORY"); }

}  // namespace KORVAN::VSR
