/*
 * Drives the XML parser in its two modes, events through callbacks and a libxml2 tree through a
 * root node, with input from files, streams and strings. RecordingParser turns the callbacks into
 * a list of lines that can be compared whole, and LogCapture collects the wxWidgets log, since a
 * refusal has to show both in the result and in an error record. Much of the code feeds documents
 * that must be refused, such as those declaring entities or exceeding the tree size limit, and
 * checks that no content leaks through. The last test joins the parser with the file writer and
 * expects the written document back.
 */
#include "vcm/CXMLParser.h"

#include <gtest/gtest.h>
#include <libxml/tree.h>
#include <wx/log.h>
#include <wx/mstream.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/TempDir.h"
#include "vcm/CXMLFileWriter.h"
#include "vcm/Messages.h"
#include "vcm/TextUtils.h"

namespace KORVAN::VCM {
namespace {

// Collects what the parser sends to the wxWidgets log while it lives.
class LogCapture : public wxLog {
 public:
  struct Record {
    wxLogLevel level;
    std::string text;
  };
  // SetActiveTarget returns the target it replaces. The destructor puts that one back, so captures
  // must end in the reverse order of their start, as block scope ensures.
  LogCapture() { m_previous = wxLog::SetActiveTarget(this); }
  ~LogCapture() override { wxLog::SetActiveTarget(m_previous); }

  bool HasError(const std::string& part) const {
    for (const auto& r : records) {
      if (r.level == wxLOG_Error && r.text.find(part) != std::string::npos) return true;
    }
    return false;
  }
  // An empty string is found at position 0 of any text, so this matches whatever error record
  // there is.
  bool HasAnyError() const { return HasError(""); }

  std::vector<Record> records;

 protected:
  // Overriding this level of wxLog keeps the severity next to the text, which HasError needs to
  // tell errors from lesser messages.
  void DoLogRecord(wxLogLevel level, const wxString& message, const wxLogRecordInfo&) override {
    records.push_back({level, message.utf8_string()});
  }

 private:
  wxLog* m_previous = nullptr;
};

// Records every event as one line: "<name a=1 b=2", "text", ">".
class RecordingParser : public CXMLParser {
 public:
  void OnStartElement(const std::string& name, const std::vector<std::string>& names,
                      const std::vector<std::string>& values) override {
    // Names and values are parallel lists: the loop below reads values at the index of the name.
    EXPECT_EQ(names.size(), values.size());
    std::string line = "<" + name;
    for (std::size_t i = 0; i < names.size(); ++i) line += " " + names[i] + "=" + values[i];
    events.push_back(line);
    lastWasText = false;
    // The event is recorded before the flag is set, so the failing element itself still appears in
    // the list.
    if (name == failOn) SetErrorFlag(true);
  }
  void OnText(std::string_view text) override {
    // Counts raw calls, while events merges them; the difference shows how the parser splits text.
    ++textCalls;
    allText.append(text);
    // Consecutive pieces of one run of text make one event.
    if (!events.empty() && lastWasText) {
      events.back().append(text);
    } else {
      events.emplace_back(text);
    }
    lastWasText = true;
  }
  void OnEndElement() override {
    events.push_back(">");
    lastWasText = false;
  }

  // Events without the text runs that hold only blanks and line breaks (indentation).
  std::vector<std::string> Structure() const {
    // Works on merged runs, so blanks next to real text survive, and only a run made up of nothing
    // else is dropped. Tag events contain "<" or ">" and are kept.
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (e.find_first_not_of(" \t\r\n") != std::string::npos) out.push_back(e);
    }
    return out;
  }
  // The parser keeps its error flag from one parse to the next, so a test that goes on after a
  // failure has to reset it.
  void ClearFlag() { SetErrorFlag(false); }

  std::vector<std::string> events;
  std::string allText;
  int textCalls = 0;
  // Name of the element that raises the error flag. Empty by default, which matches no element.
  std::string failOn;

 private:
  // True while the last event is text. Start and end tags reset it, so text before and after a
  // child element gives two events.
  bool lastWasText = false;
};

// Parses a text through ParseSource.
bool ParseText(CXMLParser& parser, const std::string& text) {
  // The stream reads straight from the string without copying it; that works because the parse
  // finishes before this function returns.
  wxMemoryInputStream stream(text.data(), text.size());
  return parser.ParseSource(stream);
}

void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  // A failing ASSERT leaves this helper only, not the calling test, and it requires a function
  // that returns void.
  ASSERT_TRUE(out.good());
}

TEST(CXMLParserTest, ReportsElementsAttributesAndTextInDocumentOrder) {
  RecordingParser parser;
  ASSERT_TRUE(ParseText(parser, "<r a=\"1\" b=\"two\" c=\"&lt;3\"><x>hi</x><y/></r>"));
  // The empty element <y/> gives a start and an end like any other, and the attribute value
  // arrives with &lt; already resolved.
  const std::vector<std::string> expected = {"<r a=1 b=two c=<3", "<x", "hi", ">", "<y", ">", ">"};
  EXPECT_EQ(parser.events, expected);
}

TEST(CXMLParserTest, EntityInTheMiddleOfTextArrivesInSeveralCalls) {
  RecordingParser parser;
  ASSERT_TRUE(ParseText(parser, "<r>a&amp;b</r>"));
  EXPECT_EQ(parser.allText, "a&b");
  // An override of OnText therefore has to append; one that assigned would keep only the last
  // piece of "a&b".
  EXPECT_GT(parser.textCalls, 1);
}

TEST(CXMLParserTest, PredefinedEntitiesAndCharacterReferencesResolve) {
  // &#38; is "&" and &#x41; is "A" by number, beside the named entities. Event and tree mode must
  // both resolve them to the same text.
  const std::string doc = "<r v=\"&amp;|&#38;|&lt;|&#x41;|&quot;\">a&amp;b&#x42;&gt;</r>";
  RecordingParser parser;
  ASSERT_TRUE(ParseText(parser, doc));
  const std::vector<std::string> expected = {"<r v=&|&|<|A|\"", "a&bB>", ">"};
  EXPECT_EQ(parser.events, expected);

  xmlNodePtr root = nullptr;
  ASSERT_TRUE(parser.LoadDocumentFromText(doc, root));
  // libxml2 returns an allocated copy here and from xmlGetProp, to be released with xmlFree. The
  // root node itself is not freed by the caller.
  xmlChar* content = xmlNodeGetContent(root);
  EXPECT_STREQ(reinterpret_cast<const char*>(content), "a&bB>");
  xmlFree(content);
  xmlChar* attribute = xmlGetProp(root, BAD_CAST "v");
  EXPECT_STREQ(reinterpret_cast<const char*>(attribute), "&|&|<|A|\"");
  xmlFree(attribute);
}

// The four ways into the parser, each expected to refuse `document` with an error
// holding `message`, and to report no element of it.
void ExpectRefusedEverywhere(const std::string& document, const std::string& message) {
  KORVAN::Test::TempDir dir;
  WriteFile(dir / "doc.xml", document);
  const std::string path = (dir / "doc.xml").string();
  struct Mode {
    const char* name;
    std::function<bool(RecordingParser&)> parse;
  };
  // The lambdas hold document and path by reference, which is sound because they run before this
  // function returns.
  const Mode modes[] = {
      {"event, text", [&](RecordingParser& p) { return ParseText(p, document); }},
      {"event, file", [&](RecordingParser& p) { return p.ParseFile(path); }},
      {"tree, text",
       [&](RecordingParser& p) {
         xmlNodePtr root = nullptr;
         const bool ok = p.LoadDocumentFromText(document, root);
         // The root pointer has to agree with the result: set on success, still null on failure.
         EXPECT_EQ(ok, root != nullptr);
         return ok;
       }},
      {"tree, file",
       [&](RecordingParser& p) {
         xmlNodePtr root = nullptr;
         const bool ok = p.LoadDocument(path, root);
         EXPECT_EQ(ok, root != nullptr);
         return ok;
       }},
  };
  for (const Mode& mode : modes) {
    // A fresh log and parser for each mode, so that an error from one cannot satisfy the check of
    // the next.
    LogCapture log;
    RecordingParser parser;
    EXPECT_FALSE(mode.parse(parser)) << mode.name;
    EXPECT_TRUE(log.HasError(message)) << mode.name;
    EXPECT_TRUE(parser.events.empty()) << mode.name;
  }
}

// The program's documents never declare entities; one that does is refused at its first
// declaration, in event and tree mode, whatever the entity and whether it is used.
TEST(CXMLParserTest, DocumentsThatDeclareEntitiesAreRefused) {
  struct Case {
    const char* document;
    const char* message;
  };
  // In order: an entity used in text, one used in an attribute, one not used, a parameter entity
  // that would declare another, and an unparsed entity tied to a notation. The fourth must be
  // refused at p, before q can come into being.
  const Case cases[] = {
      {"<!DOCTYPE r [<!ENTITY e \"in&amp;line\">]><r>a&e;b</r>",
       "XML document declares entity 'e'; documents that declare entities are refused"},
      {"<!DOCTYPE r [<!ENTITY e \"v\">]><r k=\"&e;\"/>",
       "XML document declares entity 'e'; documents that declare entities are refused"},
      {"<!DOCTYPE r [<!ENTITY unused \"v\">]><r/>",
       "XML document declares entity 'unused'; documents that declare entities are refused"},
      {"<!DOCTYPE r [<!ENTITY % p \"<!ENTITY q 'v'>\"> %p;]><r>&q;</r>",
       "XML document declares entity 'p'; documents that declare entities are refused"},
      {"<!DOCTYPE r [<!NOTATION n SYSTEM \"n\"><!ENTITY u SYSTEM \"u.bin\" NDATA n>]><r/>",
       "XML document declares entity 'u'; documents that declare entities are refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    ExpectRefusedEverywhere(c.document, c.message);
  }
}

// Internal entities nested a few levels and used in attributes: a document of tens of
// kilobytes used to take seconds to minutes and hundreds of megabytes.
TEST(CXMLParserTest, NestedEntitiesInAttributesAreRefusedQuickly) {
  // 49,152 and 122,880 bytes: small files whose cost lies in the expansion.
  for (const std::size_t size : {std::size_t{48} << 10, std::size_t{120} << 10}) {
    // a1 expands to 64 KB; every attribute stays within libxml2's expansion ratio once a few
    // kilobytes are read, so each is expanded whole.
    std::string doc = "<!DOCTYPE r [<!ENTITY a0 \"" + std::string(4096, 'x') + "\"><!ENTITY a1 \"";
    // 16 references to 4,096 characters make the 65,536 of a1.
    for (int k = 0; k < 16; ++k) doc += "&a0;";
    // The comment is the padding that raises the count of bytes read. The elements added after it
    // take 13 bytes each, so the 48 KB document holds about 3,100 of them, worth nearly 200 MB if
    // expanded.
    doc += "\">]><r><!--" + std::string(4096, '.') + "-->";
    while (doc.size() < size) doc += "<i v=\"&a1;\"/>";
    doc += "</r>";
    SCOPED_TRACE(size);
    // The error names a0, the first declaration, so parsing stopped before a1 was declared and
    // before any attribute was reached.
    ExpectRefusedEverywhere(
        doc, "XML document declares entity 'a0'; documents that declare entities are refused");
  }
}

// `bytes` compressed as one gzip member.
std::string Gzip(const std::string& bytes) {
  z_stream stream{};
  // Adding 16 to the window size of 15 bits makes zlib write a gzip header and trailer in place of
  // its own.
  EXPECT_EQ(deflateInit2(&stream, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound gives the largest size the output can have, so a single deflate call with
  // Z_FINISH must reach Z_STREAM_END.
  std::string out(deflateBound(&stream, bytes.size()), '\0');
  // The cast drops const because the field is not declared const; deflate only reads its input.
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  // Cuts the buffer from the upper bound to the bytes really produced; a tail of zeros would
  // otherwise follow the gzip member.
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// Tree mode loads a document of exactly the limit and refuses one byte more, plain, compressed
// (counted after decompression) or from memory, with the limit in the error.
TEST(CXMLParserTest, TreeModeLoadsAtMostTheSizeLimit) {
  KORVAN::Test::TempDir dir;
  // 3 + 1000 + 4 = 1007 bytes, so the limits tried below are 1007, which fits, and 1006, which
  // does not.
  const std::string document = "<r>" + std::string(1000, 'x') + "</r>";
  WriteFile(dir / "plain.xml", document);
  WriteFile(dir / "packed.xml.gz", Gzip(document));
  // The empty name stands for loading from memory, where there is no path.
  for (const char* file : {"plain.xml", "packed.xml.gz", ""}) {
    const std::string path = *file ? (dir / file).string() : std::string();
    const auto load = [&](CXMLParser& parser, xmlNodePtr& root) {
      return *file ? parser.LoadDocument(path, root) : parser.LoadDocumentFromText(document, root);
    };
    for (const std::uint64_t limit :
         {std::uint64_t{document.size()}, std::uint64_t{document.size() - 1}}) {
      const bool fits = limit == document.size();
      SCOPED_TRACE(std::string(file) + " limit " + std::to_string(limit));
      LogCapture log;
      CXMLParser parser;
      parser.SetTreeSizeLimit(limit);
      xmlNodePtr root = nullptr;
      EXPECT_EQ(load(parser, root), fits);
      EXPECT_EQ(root != nullptr, fits);
      // A document loaded from text has no file name and is reported as "text.xml".
      const std::string message = "XML document '" + (*file ? path : std::string("text.xml")) +
                                  "' is larger than " + std::to_string(limit) +
                                  " bytes, the most that is loaded whole";
      // Works both ways: the message must appear on refusal and must be absent when the document
      // fits.
      EXPECT_EQ(log.HasError(message), !fits);
    }
  }
  // The default is 256 * 1,048,576 = 268,435,456 bytes.
  EXPECT_EQ(CXMLParser().GetTreeSizeLimit(), std::uint64_t{256} << 20);
}

// A small gzip file that inflates to gigabytes is refused once the limit is read, not after.
TEST(CXMLParserTest, GzipBombIsRefusedAtTheLimit) {
  KORVAN::Test::TempDir dir;
  // 32 MB of empty elements: 32 KB on disk, and as a tree many times the 32 MB.
  std::string elements = "<r>";
  elements.reserve(std::size_t{32} << 20);
  while (elements.size() < (std::size_t{32} << 20)) elements += "<a/>";
  WriteFile(dir / "bomb.xml.gz", Gzip(elements));
  LogCapture log;
  CXMLParser parser;
  // 65,536 bytes, a 512th of the unpacked document. The same number is expected in the error
  // below.
  parser.SetTreeSizeLimit(std::uint64_t{64} << 10);
  xmlNodePtr root = nullptr;
  EXPECT_FALSE(parser.LoadDocument((dir / "bomb.xml.gz").string(), root));
  EXPECT_EQ(root, nullptr);
  EXPECT_TRUE(log.HasError("is larger than 65536 bytes"));
}

TEST(CXMLParserTest, MissingFileFailsAndLogsAnError) {
  KORVAN::Test::TempDir dir;
  const std::string path = (dir / "absent.xml").string();
  LogCapture log;
  RecordingParser parser;
  EXPECT_FALSE(parser.ParseFile(path));
  std::string expected;
  // Printf fills expected with the message for this path as well as returning it, and the check
  // after the tree load uses that text again.
  EXPECT_TRUE(log.HasError(Printf(expected, Messages::kXmlFileUnreadable, path)));
  EXPECT_TRUE(parser.events.empty());

  // Without this the record left by ParseFile would satisfy the check for LoadDocument.
  log.records.clear();
  xmlNodePtr root = nullptr;
  EXPECT_FALSE(parser.LoadDocument(path, root));
  EXPECT_EQ(root, nullptr);
  EXPECT_TRUE(log.HasError(expected));
}

TEST(CXMLParserTest, MalformedDocumentsFailWithTheParserMessageAtErrorLevel) {
  struct Case {
    const char* text;
    const char* message;
  };
  // One case for each kind of damage: crossed tags, an unclosed element, a second root, an
  // unquoted attribute value, an undeclared entity and empty input.
  const Case cases[] = {
      {"<a><b></a>", "Opening and ending tag mismatch"},          {"<a>", "Premature end of data"},
      {"<a/><b/>", "Extra content at the end of the document"},   {"<a x=1/>", "AttValue"},
      {"<a>&undeclared;</a>", "Entity 'undeclared' not defined"}, {"", "Document is empty"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    RecordingParser parser;
    EXPECT_FALSE(ParseText(parser, c.text)) << c.text;
    EXPECT_TRUE(log.HasError(c.message)) << c.text;
    for (const auto& r : log.records) {
      // libxml2 ends its messages with a line break, which must be gone from the record; the
      // length limit keeps a log entry to one short line.
      EXPECT_EQ(r.text.find('\n'), std::string::npos) << r.text;
      EXPECT_LT(r.text.size(), 256u);
    }
    xmlNodePtr root = nullptr;
    EXPECT_FALSE(parser.LoadDocumentFromText(c.text, root)) << c.text;
    EXPECT_EQ(root, nullptr);
  }
}

TEST(CXMLParserTest, ErrorFlagFailsTheParseAndBlocksLaterParsesUntilCleared) {
  KORVAN::Test::TempDir dir;
  WriteFile(dir / "a.xml", "<r><bad/><ok/></r>");
  const std::string path = (dir / "a.xml").string();

  RecordingParser parser;
  parser.failOn = "bad";
  EXPECT_FALSE(parser.ParseFile(path));
  EXPECT_TRUE(parser.GetErrorFlag());
  // The six are "<r", "<bad", ">", "<ok", ">" and ">": raising the flag fails the parse but does
  // not stop it.
  EXPECT_EQ(parser.events.size(), 6u);  // the rest of the document is still reported

  parser.events.clear();
  // With failOn empty nothing raises the flag again, so the two failures below come from the flag
  // left set by the first parse. The empty event list shows that they did not report any content.
  parser.failOn.clear();
  EXPECT_FALSE(parser.ParseFile(path));
  EXPECT_FALSE(ParseText(parser, "<r/>"));
  EXPECT_TRUE(parser.events.empty());

  parser.ClearFlag();
  EXPECT_TRUE(parser.ParseFile(path));
  EXPECT_EQ(parser.events.size(), 6u);
}

// An external entity must never be read: the parse is refused at its declaration, the file's
// content never reaches the caller, in event and in tree mode.
TEST(CXMLParserTest, ExternalEntitiesAreRefusedNotExpanded) {
  KORVAN::Test::TempDir dir;
  const std::string secret = "TOP-SECRET-CONTENT";
  WriteFile(dir / "secret.txt", secret);
  const std::string uri = "file://" + (dir / "secret.txt").string();

  struct Case {
    std::string document;
    std::string entity;
  };
  // System and public identifiers, absolute and relative, used in the root or in a child. In the
  // last case x is declared before w, so x is the name in the error.
  const Case cases[] = {
      {"<!DOCTYPE r [<!ENTITY x SYSTEM \"" + uri + "\">]><r>a&x;b</r>", "x"},
      {"<!DOCTYPE r [<!ENTITY y SYSTEM \"secret.txt\">]><r>&y;</r>", "y"},
      {"<!DOCTYPE r [<!ENTITY z PUBLIC \"-//K//x\" \"" + uri + "\">]><r><i>&z;</i></r>", "z"},
      // Through an internal entity.
      {"<!DOCTYPE r [<!ENTITY x SYSTEM \"" + uri + "\"><!ENTITY w \"[&x;]\">]><r>&w;</r>", "x"},
  };
  for (const auto& c : cases) {
    WriteFile(dir / "doc.xml", c.document);
    // Only the start of the message is compared, up to the name of the entity.
    const std::string refused = "XML document declares entity '" + c.entity + "'";

    {
      LogCapture log;
      RecordingParser parser;
      EXPECT_FALSE(parser.ParseFile((dir / "doc.xml").string())) << c.document;
      EXPECT_TRUE(log.HasError(refused)) << c.document;
      // Looks at the joined text rather than at single events, so content split over several calls
      // would be found too.
      EXPECT_EQ(parser.allText.find(secret), std::string::npos) << c.document;
    }
    {
      LogCapture log;
      RecordingParser parser;
      EXPECT_FALSE(ParseText(parser, c.document)) << c.document;
      EXPECT_TRUE(log.HasError(refused)) << c.document;
      EXPECT_EQ(parser.allText.find(secret), std::string::npos) << c.document;
    }
    {
      LogCapture log;
      CXMLParser parser;
      xmlNodePtr root = nullptr;
      EXPECT_FALSE(parser.LoadDocument((dir / "doc.xml").string(), root)) << c.document;
      EXPECT_EQ(root, nullptr);
      EXPECT_TRUE(log.HasError(refused)) << c.document;
    }
  }
}

// External DTDs and external parameter entities are not loaded either: what they declare stays
// unknown.
TEST(CXMLParserTest, ExternalSubsetsAndParameterEntitiesAreNotLoaded) {
  KORVAN::Test::TempDir dir;
  const std::string secret = "TOP-SECRET-CONTENT";
  WriteFile(dir / "secret.dtd", "<!ENTITY s \"" + secret + "\">");
  // The DTD is named once as the external subset and once through a parameter entity. Its relative
  // name is resolved against the directory of doc.xml, where both files lie.
  const std::string documents[] = {
      "<!DOCTYPE r SYSTEM \"secret.dtd\"><r>&s;</r>",
      "<!DOCTYPE r [<!ENTITY % p SYSTEM \"secret.dtd\"> %p;]><r>&s;</r>",
  };
  for (const auto& document : documents) {
    WriteFile(dir / "doc.xml", document);
    LogCapture log;
    // Control: a parse that loads DTDs and substitutes entities would deliver the secret.
    xmlDocPtr unsafe = xmlReadFile((dir / "doc.xml").c_str(), nullptr,
                                   XML_PARSE_DTDLOAD | XML_PARSE_NOENT | XML_PARSE_NOERROR);
    // The control shows that the DTD can be found and does deliver the text; otherwise a wrong
    // path would make the checks below pass for the wrong reason.
    ASSERT_NE(unsafe, nullptr);
    xmlChar* leaked = xmlNodeGetContent(xmlDocGetRootElement(unsafe));
    EXPECT_STREQ(reinterpret_cast<const char*>(leaked), secret.c_str());
    xmlFree(leaked);
    xmlFreeDoc(unsafe);

    RecordingParser parser;
    // The result is ignored on purpose: what counts for both documents is that the text of the DTD
    // does not arrive.
    parser.ParseFile((dir / "doc.xml").string());
    EXPECT_EQ(parser.allText.find(secret), std::string::npos) << document;

    xmlNodePtr root = nullptr;
    // The tree is inspected only if the load succeeds, because root is not set otherwise.
    if (parser.LoadDocument((dir / "doc.xml").string(), root)) {
      xmlChar* content = xmlNodeGetContent(root);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(content)).find(secret), std::string::npos)
          << document;
      xmlFree(content);
    }
  }
}

TEST(CXMLParserTest, LoadDocumentFromTextParsesMultiByteTextWhole) {
  // The content is 10 characters but 14 bytes, so a length counted in characters would cut off the
  // end of the document.
  const std::string text =
      "<r k=\"\xC3\xA9t\xC3\xA9\">\xC3\xA4\xC3\xB6\xC3\xBC \xE2\x82\xAC end</r>";
  CXMLParser parser;
  xmlNodePtr root = nullptr;
  ASSERT_TRUE(parser.LoadDocumentFromText(text, root));
  ASSERT_NE(root, nullptr);
  EXPECT_STREQ(reinterpret_cast<const char*>(root->name), "r");
  // The document carries the name that the size limit error also uses for text from memory.
  EXPECT_STREQ(reinterpret_cast<const char*>(root->doc->URL), "text.xml");
  xmlChar* content = xmlNodeGetContent(root);
  EXPECT_STREQ(reinterpret_cast<const char*>(content), "\xC3\xA4\xC3\xB6\xC3\xBC \xE2\x82\xAC end");
  xmlFree(content);
  xmlChar* attribute = xmlGetProp(root, BAD_CAST "k");
  EXPECT_STREQ(reinterpret_cast<const char*>(attribute), "\xC3\xA9t\xC3\xA9");
  xmlFree(attribute);
}

TEST(CXMLParserTest, EachLoadReplacesTheEarlierDocument) {
  KORVAN::Test::TempDir dir;
  WriteFile(dir / "one.xml", "<one><child/></one>");
  CXMLParser parser;
  xmlNodePtr first = nullptr;
  ASSERT_TRUE(parser.LoadDocument((dir / "one.xml").string(), first));
  EXPECT_STREQ(reinterpret_cast<const char*>(first->name), "one");
  ASSERT_NE(first->children, nullptr);

  xmlNodePtr second = nullptr;
  // This load replaces the document that first points into, so first is not read from here on.
  ASSERT_TRUE(parser.LoadDocumentFromText("<two/>", second));
  EXPECT_STREQ(reinterpret_cast<const char*>(second->name), "two");

  xmlNodePtr none = nullptr;
  // An XML declaration without a root element is no document: the load fails, and the earlier root
  // is not handed out again.
  EXPECT_FALSE(parser.LoadDocumentFromText("<?xml version=\"1.0\"?>", none));
  EXPECT_EQ(none, nullptr);
}

// A stream that delivers some bytes and then fails.
class FailingStream : public wxInputStream {
 public:
  explicit FailingStream(std::string head) : m_head(std::move(head)) {}

 protected:
  size_t OnSysRead(void* buffer, size_t size) override {
    if (m_offset < m_head.size()) {
      // Copies no more than the caller's buffer holds and moves the offset on, so the head may be
      // taken in several reads.
      const size_t n = std::min(size, m_head.size() - m_offset);
      std::memcpy(buffer, m_head.data() + m_offset, n);
      m_offset += n;
      return n;
    }
    // Returning 0 alone could pass for the end of the stream; the error code is what marks it as a
    // failed read. It is set only once the whole head has been delivered.
    m_lasterror = wxSTREAM_READ_ERROR;
    return 0;
  }

 private:
  std::string m_head;
  size_t m_offset = 0;
};

TEST(CXMLParserTest, ReadErrorOfTheSourceFailsTheParse) {
  LogCapture log;
  RecordingParser parser;
  FailingStream stream("<r><a>text");
  EXPECT_FALSE(parser.ParseSource(stream));
  EXPECT_TRUE(log.HasAnyError());
}

// Parsers are destroyed while others are busy (a restore inside a restore, or on another
// thread): destroying one must leave libxml2's global state to the others.
TEST(CXMLParserTest, DestroyingAParserLeavesAnotherParseIntact) {
  class NestingParser : public RecordingParser {
   public:
    void OnStartElement(const std::string& name, const std::vector<std::string>& names,
                        const std::vector<std::string>& values) override {
      // The base class records the outer event first, so the comparison at the end covers the
      // outer document alone.
      RecordingParser::OnStartElement(name, names, values);
      auto inner = std::make_unique<RecordingParser>();
      // Once an inner parse has failed, the short circuit keeps innerOk false, so a later success
      // cannot hide it.
      innerOk = innerOk && ParseText(*inner, "<inner a=\"1\">x</inner>");
      // Destroys the inner parser while the outer one is still inside its callback. This happens
      // three times, for r, a and b.
      inner.reset();
    }
    bool innerOk = true;
  };
  NestingParser parser;
  ASSERT_TRUE(ParseText(parser, "<r><a>t&amp;u</a><b/></r>"));
  EXPECT_TRUE(parser.innerOk);
  // The &amp; inside a is resolved after two inner parsers have been destroyed, so the outer parse
  // depends on libxml2 still being intact.
  const std::vector<std::string> expected = {"<r", "<a", "t&u", ">", "<b", ">", ">"};
  EXPECT_EQ(parser.events, expected);
}

// What the file writer produces the parser reports back in order, plain or compressed,
// indented or not.
TEST(CXMLParserTest, RoundTripFromTheFileWriter) {
  KORVAN::Test::TempDir dir;
  for (const bool gzip : {false, true}) {
    for (const bool indent : {false, true}) {
      // The flags become digits, so each round has its own file: gzip off and indent on gives
      // "doc01.xml".
      const auto base = dir / ("doc" + std::to_string(gzip) + std::to_string(indent) + ".xml");
      CXMLFileWriter writer;
      ASSERT_TRUE(writer.Open(base.string(), indent, gzip));
      writer.StartElement("Database");
      // Above 2,147,483,647, so a signed 32-bit step on the way would change the number.
      writer.WriteUIntAttribute("Serial", 4000000000u);
      writer.WriteAttribute("Name", "a<b & \"c\" 'd' \xC3\xA9");
      writer.StartElement("Table");
      writer.WriteFieldAttribute("Key", "files", 3);
      writer.WriteText("x < y && z > \xE2\x82\xAC");
      xmlTextWriterEndElement(writer.GetTextWriter());
      writer.StartElement("Empty");
      xmlTextWriterEndElement(writer.GetTextWriter());
      writer.StartElement("Number");
      writer.WriteInt8Text(-128);
      // Ends Number and Database, which are still open, and must come before the parser opens the
      // file.
      ASSERT_TRUE(writer.Close());

      // The writer adds ".gz" to the name it was given, so the parser has to be pointed at the
      // longer one.
      const std::string path = base.string() + (gzip ? ".gz" : "");
      RecordingParser parser;
      ASSERT_TRUE(parser.ParseFile(path)) << path;
      const std::vector<std::string> expected = {
          "<Database Serial=4000000000 Name=a<b & \"c\" 'd' \xC3\xA9",
          "<Table Key=files-Field-3",
          "x < y && z > \xE2\x82\xAC",
          ">",
          "<Empty",
          ">",
          "<Number",
          "-128",
          ">",
          ">"};
      // Structure drops the runs that hold only indentation, which lets one expected list serve
      // the indented and the flat file.
      EXPECT_EQ(parser.Structure(), expected) << path;
    }
  }
}

}  // namespace
}  // namespace KORVAN::VCM
