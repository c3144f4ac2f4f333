#include "vcm/CXMLParser.h"

#include <wx/log.h>
#include <wx/stream.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "vcm/LibXml2Calls.h"
#include "vcm/Messages.h"
#include "vcm/TextUtils.h"
#include "vcm/Utf8.h"

namespace KORVAN::VCM {

namespace {

// No network access, no external DTD, no entity substitution by libxml2 (entity declarations
// are refused in EntityDeclCB), libxml2's default size limits.
constexpr int kParseOptions = XML_PARSE_NONET;

// Diagnostics are formatted into this many bytes; longer ones are cut.
constexpr std::size_t kMessageSize = 256;

// The log wants valid UTF-8: a message cut in the middle of a character, or quoting bytes of a
// broken document, has its invalid bytes replaced by '?'. A trailing line break is dropped.
wxString ToLogText(const char* message) {
  std::string_view bytes(message);
  while (!bytes.empty() && (bytes.back() == '\n' || bytes.back() == '\r')) bytes.remove_suffix(1);
  std::string text;
  text.reserve(bytes.size());
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  while (p < end) {
    const char* start = p;
    if (DecodeUtf8(p, end)) {
      text.append(start, p);
    } else {
      text.push_back('?');
      ++p;
    }
  }
  return wxString::FromUTF8(text.data(), text.size());
}

enum class Severity { kWarning, kError };

void LogDiagnostic(Severity severity, const char* format, va_list args) {
  char message[kMessageSize];
  if (std::vsnprintf(message, sizeof message, format, args) < 0) return;
  if (severity == Severity::kWarning) {
    wxLogWarning("%s", ToLogText(message));
  } else {
    wxLogError("%s", ToLogText(message));
  }
}

// Parses the whole input through the context, which takes the input over; true when the
// document is well formed.
bool ParseInput(xmlParserCtxtPtr context, xmlParserInputPtr input) {
  if (inputPush(context, input) < 0) {
    xmlFreeInputStream(input);
    return false;
  }
  xmlParseDocument(context);
  return context->wellFormed != 0;
}

void LogFileUnreadable(const std::string& path) {
  std::string message;
  wxLogError("%s", ToLogText(Printf(message, Messages::kXmlFileUnreadable, path).c_str()));
}

// The input of a file, read through libxml2's loader (which also reads gzip-compressed files
// and, with the context's options, refuses network addresses); null, and an error logged, when
// the file cannot be read.
xmlParserInputPtr OpenFileInput(xmlParserCtxtPtr context, const std::string& path) {
  xmlParserInputPtr input = xmlLoadExternalEntity(path.c_str(), nullptr, context);
  if (input == nullptr) LogFileUnreadable(path);
  return input;
}

CXMLParser* ParserOf(void* ctx) {
  return static_cast<CXMLParser*>(static_cast<xmlParserCtxtPtr>(ctx)->_private);
}

// Without entity substitution libxml2 hands attribute values over with every '&' kept as the
// reference "&#38;" and references to declared entities unexpanded (its tree builder decodes
// them later). The event consumer wants the value itself: decode it here, through the same
// guarded entity lookup as the rest of the document.
std::string AttributeValue(void* ctx, const xmlChar* value) {
  if (value == nullptr) return {};
  const char* text = reinterpret_cast<const char*>(value);
  if (std::strchr(text, '&') == nullptr) return text;
  xmlChar* decoded = xmlStringDecodeEntities(static_cast<xmlParserCtxtPtr>(ctx), value,
                                             XML_SUBSTITUTE_REF, 0, 0, 0);
  if (decoded == nullptr) return text;
  std::string result(reinterpret_cast<const char*>(decoded));
  xmlFree(decoded);
  return result;
}

}  // namespace

CXMLParser::CXMLParser() {
  // Every entry stays empty except those set here. The block is marked as a SAX1 handler, so
  // libxml2 delivers elements in SAX1 form: the qualified name and a list of name/value pairs
  // (a block marked SAX2 would be driven through the empty namespace callbacks). The document,
  // and internal subset are recorded by libxml2's own SAX2 functions; an entity declaration
  // stops the parse.
  std::memset(&m_handler, 0, sizeof m_handler);
  m_handler.initialized = 1;
  m_handler.startDocument = xmlSAX2StartDocument;
  m_handler.internalSubset = xmlSAX2InternalSubset;
  m_handler.entityDecl = EntityDeclCB;
  m_handler.unparsedEntityDecl = UnparsedEntityDeclCB;
  m_handler.getEntity = GetEntityCB;
  m_handler.startElement = StartElementCB;
  m_handler.endElement = EndElementCB;
  m_handler.characters = CharactersCB;
  m_handler.warning = WarningCB;
  m_handler.error = ErrorCB;
  m_handler.fatalError = FatalErrorCB;
}

// libxml2's global state is deliberately left alone: xmlCleanupParser here would pull it from
// under any other parser or XML writer still working in the process.
CXMLParser::~CXMLParser() { FreeDocument(); }

void CXMLParser::OnStartElement(const std::string& /*name*/,
                                const std::vector<std::string>& /*names*/,
                                const std::vector<std::string>& /*values*/) {}

void CXMLParser::OnText(std::string_view /*text*/) {}

void CXMLParser::OnEndElement() {}

bool CXMLParser::ParseFile(const std::string& path) {
  if (m_errorFlag) return false;
  xmlParserCtxtPtr context = NewContext(true);
  if (context == nullptr) return false;
  xmlParserInputPtr input = OpenFileInput(context, path);
  if (input == nullptr) {
    xmlFreeParserCtxt(context);
    return false;
  }
  return RunEventParse(context, input);
}

bool CXMLParser::ParseSource(wxInputStream& source) {
  return ParseReader([&source](char* buffer, int length) {
    source.Read(buffer, static_cast<std::size_t>(length));
    if (source.GetLastError() == wxSTREAM_READ_ERROR) return -1;
    return static_cast<int>(source.LastRead());
  });
}

bool CXMLParser::ParseReader(const std::function<int(char* buffer, int length)>& read) {
  if (m_errorFlag) return false;
  xmlParserCtxtPtr context = NewContext(true);
  if (context == nullptr) return false;
  m_reader = read;
  xmlParserInputBufferPtr buffer =
      xmlParserInputBufferCreateIO(ReadSourceCB, CloseSourceCB, this, XML_CHAR_ENCODING_UTF8);
  xmlParserInputPtr input =
      buffer ? xmlNewIOInputStream(context, buffer, XML_CHAR_ENCODING_UTF8) : nullptr;
  if (input == nullptr) {
    if (buffer != nullptr) xmlFreeParserInputBuffer(buffer);
    xmlFreeParserCtxt(context);
    m_reader = nullptr;
    return false;
  }
  const bool result = RunEventParse(context, input);
  m_reader = nullptr;
  return result;
}

bool CXMLParser::LoadDocument(const std::string& path, xmlNodePtr& root) {
  root = nullptr;
  FreeDocument();
  xmlParserCtxtPtr context = NewContext(false);
  if (context == nullptr) return false;
  xmlParserInputPtr input = OpenFileInput(context, path);
  if (input == nullptr) {
    xmlFreeParserCtxt(context);
    return false;
  }
  // The file's reader (plain or gzip) is wrapped so that it stops at the limit: a small
  // compressed file may hold gigabytes.
  xmlParserInputBufferPtr buffer = input->buf;
  if (buffer == nullptr || buffer->readcallback == nullptr) {
    // Not a reader that can be counted: refused rather than loaded without a limit.
    xmlFreeInputStream(input);
    xmlFreeParserCtxt(context);
    LogFileUnreadable(path);
    return false;
  }
  m_countedRead = CountedRead{
      buffer->readcallback, buffer->closecallback, buffer->context, 0, m_treeSizeLimit, false};
  buffer->readcallback = CountedReadCB;
  buffer->closecallback = CountedCloseCB;
  buffer->context = &m_countedRead;
  const bool loaded = RunTreeLoad(context, input, root);
  if (m_countedRead.exceeded) {
    LogTooLarge(path);
    FreeDocument();
    root = nullptr;
    return false;
  }
  return loaded;
}

bool CXMLParser::LoadDocumentFromText(std::string_view text, xmlNodePtr& root) {
  root = nullptr;
  FreeDocument();
  if (text.size() > m_treeSizeLimit) {
    LogTooLarge("text.xml");
    return false;
  }
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return false;
  xmlParserCtxtPtr context = NewContext(false);
  if (context == nullptr) return false;
  xmlParserInputBufferPtr buffer = xmlParserInputBufferCreateMem(
      text.data(), static_cast<int>(text.size()), XML_CHAR_ENCODING_NONE);
  xmlParserInputPtr input =
      buffer ? xmlNewIOInputStream(context, buffer, XML_CHAR_ENCODING_NONE) : nullptr;
  if (input == nullptr) {
    if (buffer != nullptr) xmlFreeParserInputBuffer(buffer);
    xmlFreeParserCtxt(context);
    return false;
  }
  input->filename = reinterpret_cast<const char*>(xmlStrdup(BAD_CAST "text.xml"));
  return RunTreeLoad(context, input, root);
}

xmlParserCtxtPtr CXMLParser::NewContext(bool eventMode) {
  xmlParserCtxtPtr context = xmlNewParserCtxt();
  if (context == nullptr) return nullptr;
  // The context owns its handler block; the event handler is copied into it. The user data
  // stays the context itself, which libxml2's SAX2 functions require.
  if (eventMode) {
    *context->sax = m_handler;
  } else {
    context->sax->getEntity = GetEntityCB;
    context->sax->entityDecl = EntityDeclCB;
    context->sax->unparsedEntityDecl = UnparsedEntityDeclCB;
    context->sax->warning = WarningCB;
    context->sax->error = ErrorCB;
    context->sax->fatalError = FatalErrorCB;
  }
  context->userData = context;
  context->_private = this;
  context->linenumbers = 1;
  xmlCtxtUseOptions(context, kParseOptions);
  if (eventMode) context->sax2 = 0;
  return context;
}

bool CXMLParser::RunEventParse(xmlParserCtxtPtr context, xmlParserInputPtr input) {
  const bool wellFormed = ParseInput(context, input);
  // The document holds no more than the internal subset; it is not kept.
  if (context->myDoc != nullptr) {
    xmlFreeDoc(context->myDoc);
    context->myDoc = nullptr;
  }
  xmlFreeParserCtxt(context);
  m_attributeNames.clear();
  m_attributeValues.clear();
  return wellFormed && !m_errorFlag;
}

bool CXMLParser::RunTreeLoad(xmlParserCtxtPtr context, xmlParserInputPtr input, xmlNodePtr& root) {
  const bool wellFormed = ParseInput(context, input);
  xmlDocPtr document = context->myDoc;
  context->myDoc = nullptr;
  xmlFreeParserCtxt(context);
  if (!wellFormed) {
    if (document != nullptr) xmlFreeDoc(document);
    return false;
  }
  m_document = document;
  root = m_document ? xmlDocGetRootElement(m_document) : nullptr;
  return root != nullptr;
}

void CXMLParser::LogTooLarge(const std::string& name) const {
  std::string message;
  Printf(message, Messages::kXmlDocumentTooLarge, name,
         static_cast<unsigned long long>(m_treeSizeLimit));
  wxLogError("%s", ToLogText(message.c_str()));
}

void CXMLParser::FreeDocument() {
  if (m_document != nullptr) {
    xmlFreeDoc(m_document);
    m_document = nullptr;
  }
}

void CXMLParser::StartElementCB(void* ctx, const xmlChar* name, const xmlChar** attributes) {
  CXMLParser* self = ParserOf(ctx);
  self->m_attributeNames.clear();
  self->m_attributeValues.clear();
  if (attributes != nullptr) {
    for (const xmlChar** pair = attributes; pair[0] != nullptr; pair += 2) {
      self->m_attributeNames.emplace_back(reinterpret_cast<const char*>(pair[0]));
      self->m_attributeValues.push_back(AttributeValue(ctx, pair[1]));
    }
  }
  self->OnStartElement(reinterpret_cast<const char*>(name), self->m_attributeNames,
                       self->m_attributeValues);
}

void CXMLParser::CharactersCB(void* ctx, const xmlChar* text, int length) {
  if (length <= 0) return;
  ParserOf(ctx)->OnText(
      std::string_view(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length)));
}

void CXMLParser::EndElementCB(void* ctx, const xmlChar* /*name*/) { ParserOf(ctx)->OnEndElement(); }

// Entity lookup: predefined entities and those the document declares, except that an external
// entity is refused. Handing one back would make libxml2 read the file or URL it names and
// deliver its content as document text.
// The lookup is done here rather than through xmlSAX2GetEntity, which fetches an external entity
// itself in some parser modes.
xmlEntityPtr CXMLParser::GetEntityCB(void* ctx, const xmlChar* name) {
  auto* context = static_cast<xmlParserCtxtPtr>(ctx);
  xmlEntityPtr entity = context->inSubset == 0 ? xmlGetPredefinedEntity(name) : nullptr;
  if (entity == nullptr) entity = xmlGetDocEntity(context->myDoc, name);
  if (entity != nullptr && (entity->etype == XML_EXTERNAL_GENERAL_PARSED_ENTITY ||
                            entity->etype == XML_EXTERNAL_GENERAL_UNPARSED_ENTITY)) {
    std::string message;
    Printf(message, Messages::kXmlExternalEntityRefused, reinterpret_cast<const char*>(name));
    wxLogError("%s", ToLogText(message.c_str()));
    context->wellFormed = 0;
    xmlStopParser(context);
    return nullptr;
  }
  return entity;
}

void CXMLParser::EntityDeclCB(void* ctx, const xmlChar* name, int /*type*/,
                              const xmlChar* /*publicId*/, const xmlChar* /*systemId*/,
                              xmlChar* /*content*/) {
  auto* context = static_cast<xmlParserCtxtPtr>(ctx);
  std::string message;
  Printf(message, Messages::kXmlEntityDeclarationRefused,
         name ? reinterpret_cast<const char*>(name) : "");
  wxLogError("%s", ToLogText(message.c_str()));
  context->wellFormed = 0;
  xmlStopParser(context);
}

void CXMLParser::UnparsedEntityDeclCB(void* ctx, const xmlChar* name, const xmlChar* publicId,
                                      const xmlChar* systemId, const xmlChar* /*notationName*/) {
  EntityDeclCB(ctx, name, XML_EXTERNAL_GENERAL_UNPARSED_ENTITY, publicId, systemId, nullptr);
}

void CXMLParser::WarningCB(void* /*ctx*/, const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogDiagnostic(Severity::kWarning, format, args);
  va_end(args);
}

void CXMLParser::ErrorCB(void* /*ctx*/, const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogDiagnostic(Severity::kError, format, args);
  va_end(args);
}

void CXMLParser::FatalErrorCB(void* /*ctx*/, const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogDiagnostic(Severity::kError, format, args);
  va_end(args);
}

int CXMLParser::ReadSourceCB(void* ctx, char* buffer, int length) {
  auto* self = static_cast<CXMLParser*>(ctx);
  if (!self->m_reader || length < 0) return -1;
  return self->m_reader(buffer, length);
}

int CXMLParser::CloseSourceCB(void* /*ctx*/) { return 0; }

// Passes the wrapped reader's bytes on until they would take the total over the limit; then
// answers a read error, which ends the parse.
int CXMLParser::CountedReadCB(void* ctx, char* buffer, int length) {
  auto* counted = static_cast<CountedRead*>(ctx);
  if (counted->exceeded) return -1;
  const int got = counted->read(counted->context, buffer, length);
  if (got <= 0) return got;
  counted->count += static_cast<std::uint64_t>(got);
  if (counted->count > counted->limit) {
    counted->exceeded = true;
    return -1;
  }
  return got;
}

int CXMLParser::CountedCloseCB(void* ctx) {
  auto* counted = static_cast<CountedRead*>(ctx);
  return counted->close ? counted->close(counted->context) : 0;
}

}  // namespace KORVAN::VCM
