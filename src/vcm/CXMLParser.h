#pragma once
// CXMLParser: the program's XML reader over libxml2.
//
// Event mode (ParseFile, ParseSource): a subclass receives element starts with their
// attribute lists, character data and element ends through OnStartElement, OnText and
// OnEndElement, in document order. Tree mode (LoadDocument, LoadDocumentFromText): the whole
// document is loaded and its root node handed out; the document stays owned by the parser until
// the next load or the destructor.
//
// Every parse runs without network access, without loading external DTDs and without external
// entities: a reference to an external entity is reported through the error callback and stops
// the parse, which then fails. Predefined entities and entities declared inline with a literal
// value resolve. libxml2's default size limits stay in force.
//
// Diagnostics (warnings, errors, fatal errors) go to the wxWidgets log.
//
// A parser belongs to one thread. The error flag is set by subclasses whose grammar the content
// breaks; once set, every parse result counts as failed until the subclass clears it.

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

class wxInputStream;

namespace KORVAN::VCM {

class CXMLParser {
 public:
  CXMLParser();
  virtual ~CXMLParser();
  CXMLParser(const CXMLParser&) = delete;
  CXMLParser& operator=(const CXMLParser&) = delete;

  // Parses a file (plain or gzip-compressed) in event mode. False at once when the error flag
  // is set; otherwise true when the document is well formed and the error flag is still clear.
  virtual bool ParseFile(const std::string& path);
  // Parses the bytes of an input stream (UTF-8) in event mode; results as ParseFile.
  virtual bool ParseSource(wxInputStream& source);
  // Parses UTF-8 bytes delivered by `read` in event mode; results as ParseFile. `read` fills up
  // to `length` bytes and answers how many, 0 at the end, -1 on a read error. The streams
  // library parses its read streams through this.
  bool ParseReader(const std::function<int(char* buffer, int length)>& read);

  // Frees an earlier document and loads the file into a tree. False when the file cannot be
  // read, is not well formed or has no root; root is then null.
  virtual bool LoadDocument(const std::string& path, xmlNodePtr& root);
  // As LoadDocument for a text held in memory; its document name is "text.xml".
  virtual bool LoadDocumentFromText(std::string_view text, xmlNodePtr& root);

  // Called for each element start with the attribute names and values in document order (two
  // lists of equal length).
  virtual void OnStartElement(const std::string& name, const std::vector<std::string>& names,
                              const std::vector<std::string>& values);
  // Called for character data (UTF-8); one run of text may arrive in several calls.
  virtual void OnText(std::string_view text);
  // Called for each element end.
  virtual void OnEndElement();

  bool GetErrorFlag() const { return m_errorFlag; }

 protected:
  void SetErrorFlag(bool set) { m_errorFlag = set; }

 private:
  // A parser context with this object's callbacks and the safe options: in event mode the
  // whole handler block is this object's; in tree mode libxml2 builds the tree and only the
  // entity lookup and the diagnostics are this object's.
  xmlParserCtxtPtr NewContext(bool eventMode);
  // Parse the input through the context, then free the context (and the input).
  bool RunEventParse(xmlParserCtxtPtr context, xmlParserInputPtr input);
  bool RunTreeLoad(xmlParserCtxtPtr context, xmlParserInputPtr input, xmlNodePtr& root);
  void FreeDocument();

  // libxml2 callbacks. The context's user data is the parser context itself (libxml2's own
  // SAX2 entity functions need it); this object sits in the context's _private field.
  static void StartElementCB(void* ctx, const xmlChar* name, const xmlChar** attributes);
  static void CharactersCB(void* ctx, const xmlChar* text, int length);
  static void EndElementCB(void* ctx, const xmlChar* name);
  static xmlEntityPtr GetEntityCB(void* ctx, const xmlChar* name);
  static void WarningCB(void* ctx, const char* format, ...);
  static void ErrorCB(void* ctx, const char* format, ...);
  static void FatalErrorCB(void* ctx, const char* format, ...);

  static int ReadSourceCB(void* ctx, char* buffer, int length);
  static int CloseSourceCB(void* ctx);

  xmlSAXHandler m_handler;
  xmlDocPtr m_document = nullptr;
  // The reader of the data-source parse in progress; empty otherwise.
  std::function<int(char*, int)> m_reader;
  bool m_errorFlag = false;
  // Scratch lists of the element start in progress.
  std::vector<std::string> m_attributeNames;
  std::vector<std::string> m_attributeValues;
};

}  // namespace KORVAN::VCM
