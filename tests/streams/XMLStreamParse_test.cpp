#include "streams/XMLStreamParse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "StreamTestSupport.h"
#include "streams/StreamFlags.h"
#include "vcm/SystemEncoding.h"

namespace KORVAN::VFH {
namespace {

using TestSupport::MemStream;
using TestSupport::Utf16;

// Records the events as one line each.
class RecordingParser : public VCM::CXMLParser {
 public:
  std::vector<std::string> events;

 protected:
  void OnStartElement(const std::string& name, const std::vector<std::string>& names,
                      const std::vector<std::string>& values) override {
    std::string line = "<" + name;
    for (std::size_t i = 0; i < names.size(); ++i) line += " " + names[i] + "=" + values[i];
    events.push_back(line);
  }
  void OnText(std::string_view text) override {
    if (!text.empty()) events.push_back("text " + std::string(text));
  }
  void OnEndElement() override { events.push_back(">"); }
};

const std::vector<std::string> kExpected = {"<dump v=2", "<t", "text \xC3\xA9t\xC3\xA9", ">", ">"};

TEST(XMLStreamParseTest, TextStreamIsParsedAsUtf8WhateverItsEncoding) {
  // A UTF-16LE document with its mark, read in text mode: the parser sees UTF-8.
  const std::string document = Utf16(u"\xFEFF<dump v='2'><t>\u00E9t\u00E9</t></dump>");
  auto stream = MemStream(document, StreamFlag::kTextMode, kEncodingUtf16LE, kEncodingUtf16LE);
  RecordingParser parser;
  ASSERT_TRUE(ParseXMLStream(parser, *stream));
  EXPECT_EQ(parser.events, kExpected);
  // The stream's own in-memory encoding is back.
  EXPECT_EQ(stream->GetTargetEncoding(), kEncodingUtf16LE);
}

TEST(XMLStreamParseTest, RawStreamIsReadAsItsBytes) {
  auto stream = MemStream("<dump v=\"2\"><t>\xC3\xA9t\xC3\xA9</t></dump>", 0, kEncodingUtf8,
                          kEncodingCodePage);
  RecordingParser parser;
  ASSERT_TRUE(ParseXMLStream(parser, *stream));
  EXPECT_EQ(parser.events, kExpected);
  // A system-code-page setting resolves as the stream resolves it: UTF-8 here.
  EXPECT_EQ(stream->GetTargetEncoding(), GetSystemEncoding());
}

TEST(XMLStreamParseTest, MalformedDocumentAndUnreadableTextFail) {
  RecordingParser malformed;
  auto broken = MemStream("<a><b></a>", 0, kEncodingUtf8, kEncodingUtf8);
  EXPECT_FALSE(ParseXMLStream(malformed, *broken));

  // Invalid UTF-8 in a converting stream is a stream failure, reported as a failed parse.
  RecordingParser unreadable;
  auto invalid =
      MemStream("<a>\xFF\xFE\xFD</a>", StreamFlag::kTextMode | StreamFlag::kForceConversion,
                kEncodingUtf8, kEncodingUtf16LE);
  EXPECT_FALSE(ParseXMLStream(unreadable, *invalid));
  EXPECT_EQ(invalid->GetTargetEncoding(), kEncodingUtf16LE);
}

}  // namespace
}  // namespace KORVAN::VFH
