#include "vcm/CXMLParser.h"

#include <gtest/gtest.h>
#include <libxml/tree.h>
#include <wx/log.h>
#include <wx/mstream.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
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
  LogCapture() { m_previous = wxLog::SetActiveTarget(this); }
  ~LogCapture() override { wxLog::SetActiveTarget(m_previous); }

  bool HasError(const std::string& part) const {
    for (const auto& r : records) {
      if (r.level == wxLOG_Error && r.text.find(part) != std::string::npos) return true;
    }
    return false;
  }
  bool HasAnyError() const { return HasError(""); }

  std::vector<Record> records;

 protected:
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
    EXPECT_EQ(names.size(), values.size());
    std::string line = "<" + name;
    for (std::size_t i = 0; i < names.size(); ++i) line += " " + names[i] + "=" + values[i];
    events.push_back(line);
    lastWasText = false;
    if (name == failOn) SetErrorFlag(true);
  }
  void OnText(std::string_view text) override {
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
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (e.find_first_not_of(" \t\r\n") != std::string::npos) out.push_back(e);
    }
    return out;
  }
  void ClearFlag() { SetErrorFlag(false); }

  std::vector<std::string> events;
  std::string allText;
  int textCalls = 0;
  std::string failOn;

 private:
  bool lastWasText = false;
};

// Parses a text through ParseSource.
bool ParseText(CXMLParser& parser, const std::string& text) {
  wxMemoryInputStream stream(text.data(), text.size());
  return parser.ParseSource(stream);
}

void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  ASSERT_TRUE(out.good());
}

TEST(CXMLParserTest, ReportsElementsAttributesAndTextInDocumentOrder) {
  RecordingParser parser;
  ASSERT_TRUE(ParseText(parser, "<r a=\"1\" b=\"two\" c=\"&lt;3\"><x>hi</x><y/></r>"));
  const std::vector<std::string> expected = {"<r a=1 b=two c=<3", "<x", "hi", ">", "<y", ">", ">"};
  EXPECT_EQ(parser.events, expected);
}

TEST(CXMLParserTest, EntityInTheMiddleOfTextArrivesInSeveralCalls) {
  RecordingParser parser;
  ASSERT_TRUE(ParseText(parser, "<r>a&amp;b</r>"));
  EXPECT_EQ(parser.allText, "a&b");
  EXPECT_GT(parser.textCalls, 1);
}

TEST(CXMLParserTest, InlineDeclaredEntitiesResolveInTextAndAttributes) {
  const std::string doc =
      "<!DOCTYPE r [<!ENTITY e \"in&amp;line\"><!ENTITY m \"<i k='&e;'>&e;</i>\">]>"
      "<r v=\"&e;|&amp;|&#38;|&lt;|&#x41;\">a&e;b&e;&m;</r>";
  RecordingParser parser;
  ASSERT_TRUE(ParseText(parser, doc));
  const std::vector<std::string> expected = {"<r v=in&line|&|&|<|A", "ain&linebin&line",
                                             "<i k=in&line", "in&line", ">", ">"};
  EXPECT_EQ(parser.events, expected);

  xmlNodePtr root = nullptr;
  ASSERT_TRUE(parser.LoadDocumentFromText(doc, root));
  xmlChar* content = xmlNodeGetContent(root);
  EXPECT_STREQ(reinterpret_cast<const char*>(content), "ain&linebin&linein&line");
  xmlFree(content);
}

// Entities that expand to each other exponentially are stopped by libxml2's limits.
TEST(CXMLParserTest, EntityExpansionBombFails) {
  std::string doc = "<!DOCTYPE r [<!ENTITY a0 \"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\">";
  for (int i = 1; i <= 12; ++i) {
    doc += "<!ENTITY a" + std::to_string(i) + " \"";
    for (int k = 0; k < 10; ++k) doc += "&a" + std::to_string(i - 1) + ";";
    doc += "\">";
  }
  LogCapture log;
  for (const std::string& body : {std::string("<r>&a12;</r>"), std::string("<r v=\"&a12;\"/>")}) {
    RecordingParser parser;
    EXPECT_FALSE(ParseText(parser, doc + "]>" + body)) << body;
    EXPECT_LT(parser.allText.size(), 100000000u);
    xmlNodePtr root = nullptr;
    EXPECT_FALSE(parser.LoadDocumentFromText(doc + "]>" + body, root)) << body;
  }
  EXPECT_TRUE(log.HasAnyError());
}

TEST(CXMLParserTest, MissingFileFailsAndLogsAnError) {
  KORVAN::Test::TempDir dir;
  const std::string path = (dir / "absent.xml").string();
  LogCapture log;
  RecordingParser parser;
  EXPECT_FALSE(parser.ParseFile(path));
  std::string expected;
  EXPECT_TRUE(log.HasError(Printf(expected, Messages::kXmlFileUnreadable, path)));
  EXPECT_TRUE(parser.events.empty());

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
  const Case cases[] = {
      {"<a><b></a>", "Opening and ending tag mismatch"},
      {"<a>", "Premature end of data"},
      {"<a/><b/>", "Extra content at the end of the document"},
      {"<a x=1/>", "AttValue"},
      {"<a>&undeclared;</a>", "Entity 'undeclared' not defined"},
      {"", "Document is empty"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    RecordingParser parser;
    EXPECT_FALSE(ParseText(parser, c.text)) << c.text;
    EXPECT_TRUE(log.HasError(c.message)) << c.text;
    for (const auto& r : log.records) {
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
  EXPECT_EQ(parser.events.size(), 6u);  // the rest of the document is still reported

  parser.events.clear();
  parser.failOn.clear();
  EXPECT_FALSE(parser.ParseFile(path));
  EXPECT_FALSE(ParseText(parser, "<r/>"));
  EXPECT_TRUE(parser.events.empty());

  parser.ClearFlag();
  EXPECT_TRUE(parser.ParseFile(path));
  EXPECT_EQ(parser.events.size(), 6u);
}

// An external entity must never be read: the parse is refused through the error callback, the
// file's content never reaches the caller, in event and in tree mode.
TEST(CXMLParserTest, ExternalEntitiesAreRefusedNotExpanded) {
  KORVAN::Test::TempDir dir;
  const std::string secret = "TOP-SECRET-CONTENT";
  WriteFile(dir / "secret.txt", secret);
  const std::string uri = "file://" + (dir / "secret.txt").string();

  struct Case {
    std::string document;
    std::string entity;
  };
  const Case cases[] = {
      {"<!DOCTYPE r [<!ENTITY x SYSTEM \"" + uri + "\">]><r>a&x;b</r>", "x"},
      {"<!DOCTYPE r [<!ENTITY y SYSTEM \"secret.txt\">]><r>&y;</r>", "y"},
      {"<!DOCTYPE r [<!ENTITY z PUBLIC \"-//K//x\" \"" + uri + "\">]><r><i>&z;</i></r>", "z"},
      // Through an internal entity.
      {"<!DOCTYPE r [<!ENTITY x SYSTEM \"" + uri + "\"><!ENTITY w \"[&x;]\">]><r>&w;</r>", "x"},
  };
  for (const auto& c : cases) {
    WriteFile(dir / "doc.xml", c.document);
    std::string refused;
    Printf(refused, Messages::kXmlExternalEntityRefused, c.entity);

    {
      LogCapture log;
      RecordingParser parser;
      EXPECT_FALSE(parser.ParseFile((dir / "doc.xml").string())) << c.document;
      EXPECT_TRUE(log.HasError(refused)) << c.document;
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
    ASSERT_NE(unsafe, nullptr);
    xmlChar* leaked = xmlNodeGetContent(xmlDocGetRootElement(unsafe));
    EXPECT_STREQ(reinterpret_cast<const char*>(leaked), secret.c_str());
    xmlFree(leaked);
    xmlFreeDoc(unsafe);

    RecordingParser parser;
    parser.ParseFile((dir / "doc.xml").string());
    EXPECT_EQ(parser.allText.find(secret), std::string::npos) << document;

    xmlNodePtr root = nullptr;
    if (parser.LoadDocument((dir / "doc.xml").string(), root)) {
      xmlChar* content = xmlNodeGetContent(root);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(content)).find(secret),
                std::string::npos)
          << document;
      xmlFree(content);
    }
  }
}

TEST(CXMLParserTest, LoadDocumentFromTextParsesMultiByteTextWhole) {
  const std::string text = "<r k=\"\xC3\xA9t\xC3\xA9\">\xC3\xA4\xC3\xB6\xC3\xBC \xE2\x82\xAC end</r>";
  CXMLParser parser;
  xmlNodePtr root = nullptr;
  ASSERT_TRUE(parser.LoadDocumentFromText(text, root));
  ASSERT_NE(root, nullptr);
  EXPECT_STREQ(reinterpret_cast<const char*>(root->name), "r");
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
  ASSERT_TRUE(parser.LoadDocumentFromText("<two/>", second));
  EXPECT_STREQ(reinterpret_cast<const char*>(second->name), "two");

  xmlNodePtr none = nullptr;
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
      const size_t n = std::min(size, m_head.size() - m_offset);
      std::memcpy(buffer, m_head.data() + m_offset, n);
      m_offset += n;
      return n;
    }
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
      RecordingParser::OnStartElement(name, names, values);
      auto inner = std::make_unique<RecordingParser>();
      innerOk = innerOk && ParseText(*inner, "<inner a=\"1\">x</inner>");
      inner.reset();
    }
    bool innerOk = true;
  };
  NestingParser parser;
  ASSERT_TRUE(ParseText(parser, "<r><a>t&amp;u</a><b/></r>"));
  EXPECT_TRUE(parser.innerOk);
  const std::vector<std::string> expected = {"<r", "<a", "t&u", ">", "<b", ">", ">"};
  EXPECT_EQ(parser.events, expected);
}

// What the file writer produces the parser reports back in order, plain or compressed,
// indented or not.
TEST(CXMLParserTest, RoundTripFromTheFileWriter) {
  KORVAN::Test::TempDir dir;
  for (const bool gzip : {false, true}) {
    for (const bool indent : {false, true}) {
      const auto base = dir / ("doc" + std::to_string(gzip) + std::to_string(indent) + ".xml");
      CXMLFileWriter writer;
      ASSERT_TRUE(writer.Open(base.string(), indent, gzip));
      writer.StartElement("Database");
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
      ASSERT_TRUE(writer.Close());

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
      EXPECT_EQ(parser.Structure(), expected) << path;
    }
  }
}

}  // namespace
}  // namespace KORVAN::VCM
