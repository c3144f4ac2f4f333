#pragma once
// CXMLParser: the program's XML reader over libxml2.
//
// Event mode (ParseFile, ParseSource): a subclass receives element starts with their
// attribute lists, character data and element ends through OnStartElement, OnText and
// OnEndElement, in document order. Tree mode (LoadDocument, LoadDocumentFromText): the whole
// document is loaded and its root node handed out; the document stays owned by the parser until
// the next load or the destructor.
//
// Every parse runs without network access and without loading external DTDs. The program's own
// documents never declare entities, and entity declarations are what expansion bombs and
// external-entity reads are made of: a document that declares any entity (general or
// parameter, internal or external) is refused at the declaration with an error in the log, so
// nothing it declares is ever expanded. Predefined entities (&amp; ...) and character
// references resolve. libxml2's default size limits stay in force.
//
// Tree mode holds the whole document in memory, so it loads at most the tree size limit of
// bytes (counted after gzip decompression): a larger document fails with an error in the log
// before more is read. Event mode streams and has no such limit (dumps are large).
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

  // The most bytes of a document LoadDocument and LoadDocumentFromText accept.
  static constexpr std::uint64_t kDefaultTreeSizeLimit = std::uint64_t{256} << 20;
  void SetTreeSizeLimit(std::uint64_t bytes) { m_treeSizeLimit = bytes; }
  std::uint64_t GetTreeSizeLimit() const { return m_treeSizeLimit; }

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
  // Logs that the document named `name` is over the tree size limit.
  void LogTooLarge(const std::string& name) const;
  void FreeDocument();

  // libxml2 callbacks. The context's user data is the parser context itself (libxml2's own
  // SAX2 entity functions need it); this object sits in the context's _private field.
  static void StartElementCB(void* ctx, const xmlChar* name, const xmlChar** attributes);
  static void CharactersCB(void* ctx, const xmlChar* text, int length);
  static void EndElementCB(void* ctx, const xmlChar* name);
  static xmlEntityPtr GetEntityCB(void* ctx, const xmlChar* name);
  static void EntityDeclCB(void* ctx, const xmlChar* name, int type, const xmlChar* publicId,
                           const xmlChar* systemId, xmlChar* content);
  static void UnparsedEntityDeclCB(void* ctx, const xmlChar* name, const xmlChar* publicId,
                                   const xmlChar* systemId, const xmlChar* notationName);
  static void WarningCB(void* ctx, const char* format, ...);
  static void ErrorCB(void* ctx, const char* format, ...);
  static void FatalErrorCB(void* ctx, const char* format, ...);

  static int ReadSourceCB(void* ctx, char* buffer, int length);
  static int CloseSourceCB(void* ctx);
  static int CountedReadCB(void* ctx, char* buffer, int length);
  static int CountedCloseCB(void* ctx);

  // The file reader of a tree load, wrapped to count the bytes it delivers.
  struct CountedRead {
    xmlInputReadCallback read = nullptr;
    xmlInputCloseCallback close = nullptr;
    void* context = nullptr;
    std::uint64_t count = 0;
    std::uint64_t limit = 0;
    bool exceeded = false;
  };

  xmlSAXHandler m_handler;
  xmlDocPtr m_document = nullptr;
  // The reader of the data-source parse in progress; empty otherwise.
  std::function<int(char*, int)> m_reader;
  bool m_errorFlag = false;
  std::uint64_t m_treeSizeLimit = kDefaultTreeSizeLimit;
  CountedRead m_countedRead;
  // Scratch lists of the element start in progress.
  std::vector<std::string> m_attributeNames;
  std::vector<std::string> m_attributeValues;
};

}  // namespace KORVAN::VCM
