// The XML export target on the in-process connection: the options message by client version,
// the policy check, the document in chunks paced by the connection's output, restarts and the
// events of bad requests.

#include "serverobjects/CXMLGenerator.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ExportFixture.h"
#include "serverobjects/ServerObjectsTestSupport.h"

namespace KORVAN::VSO::Test {
namespace {

struct TReceived {
  std::vector<std::string> Chunks;  // the texts of message 0, in order
  std::vector<std::uint16_t> Ends;  // messages 1 and 2
};

class XMLGeneratorTest : public ExportFixture {
 protected:
  // The client's hello of that version; the session stays the fixture's user.
  void Hello(std::uint16_t major, std::uint8_t minor) {
    const std::uint32_t user = m_connection->GetUserContext().GetRecord().ID;
    Request(7, HelloBody(major, minor, 0, {}));
    m_connection->GetUserContext().GetRecord().ID = user;
    Output();
  }
  CXMLGenerator& NewGenerator() {
    auto* generator = new CXMLGenerator(*m_view);  // the connection deletes it
    Output();
    return *generator;
  }
  // The options message as a client of 2005.4 or later (bag) or before (extra word).
  void SendOptions(CXMLGenerator& target, std::uint32_t issueView, std::uint32_t flags,
                   const VCM::CPropertyList* bag) {
    VCM::CBuffer body;
    body.WriteString("korvan.xsd");
    if (bag == nullptr) body.WriteUInt32(0xDEADBEEF);
    body.WriteUInt32(issueView);
    body.WriteUInt32(flags);
    if (bag != nullptr) body.WritePropertyList(*bag);
    const std::uint8_t* bytes = body.GetData() + 8;
    Request(XMLGeneratorRequest::kOptions,
            std::vector<std::uint8_t>(bytes, bytes + body.GetLength() - 8), target.GetTargetId());
  }
  void Start(CXMLGenerator& target) {
    Request(XMLGeneratorRequest::kStart, {}, target.GetTargetId());
  }
  // Lets the connection serve the target until the output stops it, then reads what arrived;
  // `rounds` times at most, or until message 1 or 2.
  TReceived Receive(CXMLGenerator& target, int rounds = 10000) {
    TReceived received;
    for (int round = 0; round < rounds && received.Ends.empty(); ++round) {
      m_connection->ServeIdleTarget();
      for (const KORVAN::Test::TFrame& frame : Output()) {
        EXPECT_EQ(frame.Target, target.GetTargetId());
        EXPECT_EQ(frame.Tag, 0u);
        if (frame.Message == XMLGeneratorMessage::kChunk) {
          const std::vector<std::uint8_t> body = frame.Body();
          received.Chunks.emplace_back(body.begin(), body.end());
        } else {
          received.Ends.push_back(frame.Message);
          EXPECT_TRUE(frame.Body().empty());
        }
      }
      // What the client read frees its room (the queue keeps its fill level until then).
      m_connection->GetOutputQueue().Compact();
    }
    return received;
  }
  static std::string Joined(const TReceived& received) {
    std::string text;
    for (const std::string& chunk : received.Chunks) text += chunk;
    return text;
  }
  std::string Golden() const {
    std::ifstream in(
        std::string(KORVAN_XMLEXPORT_TEST_DATA "/export.") +
            (GetParam() == CRepositoryBuilder::EBackEnd::kSQLite ? "sqlite" : "native") + ".xml",
        std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
};

// The golden document arrives in chunks of at least 1016 bytes of text each but the last, then
// message 2. The export goes on only while the connection's output is below half its mark: a
// client that reads after each pause still receives the whole document.
TEST_P(XMLGeneratorTest, TheDocumentInChunksPacedByTheOutput) {
  Hello(2007, 3);
  CXMLGenerator& target = NewGenerator();
  const VCM::CPropertyList bag;
  SendOptions(target, m_issueView, kAllParts, &bag);
  Start(target);
  EXPECT_EQ(m_connection->GetIdleTarget(), &target);

  m_connection->ServeIdleTarget();
  EXPECT_GE(m_connection->GetOutputQueue().GetFillLevel(), 2);
  EXPECT_TRUE(target.IsRunning());

  const TReceived received = Receive(target);
  EXPECT_EQ(received.Ends, std::vector<std::uint16_t>{XMLGeneratorMessage::kComplete});
  ASSERT_GE(received.Chunks.size(), 10u);
  for (std::size_t i = 0; i + 1 < received.Chunks.size(); ++i)
    EXPECT_GE(received.Chunks[i].size(), 1016u) << i;
  EXPECT_EQ(Joined(received), Golden());
  EXPECT_FALSE(target.IsRunning());
  EXPECT_EQ(m_connection->GetIdleTarget(), nullptr);

  // A start after the end begins anew with the stored options; request 2 changes nothing.
  Request(XMLGeneratorRequest::kIgnored, {}, target.GetTargetId());
  Start(target);
  EXPECT_EQ(Joined(Receive(target)), Golden());
  EXPECT_TRUE(ReportedEvents().empty());
}

// A client before 2005.4 sends a word before the issue view id and no option bag; the bag of an
// earlier options message stays.
TEST_P(XMLGeneratorTest, OptionsByClientVersion) {
  const std::uint32_t flags = ExportFlag::kChangesets | ExportFlag::kIssueView;
  VCM::CPropertyList bag;
  bag.SetUInt32(ExportOption::kStream, Stream("Dev").ID);

  Hello(2005, 4);
  CXMLGenerator& target = NewGenerator();
  SendOptions(target, m_issueView, flags, &bag);
  Hello(2005, 3);
  SendOptions(target, m_issueView, flags | ExportFlag::kIssueTypeDetails, nullptr);
  Start(target);
  EXPECT_EQ(Joined(Receive(target)),
            Export(flags | ExportFlag::kIssueTypeDetails, bag, m_issueView));
  EXPECT_TRUE(ReportedEvents().empty());

  // Without any options message: empty schema location, no flags, no bag.
  CXMLGenerator& fresh = NewGenerator();
  Start(fresh);
  const std::string bare = Joined(Receive(fresh));
  EXPECT_EQ(bare.find("<Korvan xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
                      "xsi:noNamespaceSchemaLocation=\"\">\n\t<Repositories>\n"),
            0u);
  EXPECT_EQ(bare.find("<Changeset "), std::string::npos);
}

// A second start while an export runs starts the document again from its root element.
TEST_P(XMLGeneratorTest, ASecondStartRestarts) {
  Hello(2007, 3);
  CXMLGenerator& target = NewGenerator();
  const VCM::CPropertyList bag;
  SendOptions(target, m_issueView, kAllParts, &bag);
  Start(target);
  const TReceived first = Receive(target, 1);
  ASSERT_FALSE(first.Chunks.empty());
  ASSERT_TRUE(first.Ends.empty());
  Start(target);
  const TReceived second = Receive(target);
  EXPECT_EQ(second.Ends, std::vector<std::uint16_t>{XMLGeneratorMessage::kComplete});
  const std::string text = Joined(first) + Joined(second);
  const std::string golden = Golden();
  ASSERT_GT(text.size(), golden.size());
  EXPECT_EQ(text.substr(text.size() - golden.size()), golden);
  EXPECT_EQ(golden.compare(0, text.size() - golden.size(), text, 0, text.size() - golden.size()),
            0);
}

// Refusals and bad requests: without policy 46 W0438 and message 1 alone; an unknown request
// E0252 with its id; a short options message E0253, keeping the fields read before the end.
TEST_P(XMLGeneratorTest, RefusalsAndBadRequests) {
  Hello(2007, 3);
  CXMLGenerator& target = NewGenerator();
  SetPolicies({{CXMLGenerator::kPolicyReports, false}});
  Start(target);
  const TReceived refused = Receive(target);
  EXPECT_TRUE(refused.Chunks.empty());
  EXPECT_EQ(refused.Ends, std::vector<std::uint16_t>{XMLGeneratorMessage::kFailed});
  EXPECT_FALSE(target.IsRunning());
  ASSERT_EQ(ReportedEvents().size(), 1u);
  EXPECT_EQ(ReportedEvents()[0].Row, VSM::Event::W0438);
  EXPECT_EQ(ReportedEvents()[0].Repository, m_repository->GetRecord().ID);
  EXPECT_EQ(VSM::EventCatalogue[VSM::Event::W0438].Message,
            std::string("Failed to generate xml.  The user does not have the 'Enable Reports' "
                        "policy enabled."));

  m_recorder->Calls.clear();
  Request(9, {}, target.GetTargetId());
  ASSERT_EQ(ReportedEvents().size(), 1u);
  EXPECT_EQ(ReportedEvents()[0].Row, VSM::Event::E0252);
  EXPECT_EQ(ReportedEvents()[0].P1, "9");

  m_recorder->Calls.clear();
  Request(XMLGeneratorRequest::kOptions, {0, 1, 'x', 0, 0}, target.GetTargetId());
  ASSERT_EQ(ReportedEvents().size(), 1u);
  EXPECT_EQ(ReportedEvents()[0].Row, VSM::Event::E0253);
  EXPECT_TRUE(Output().empty());
}

// A step that fails (here an issue reference that is not UTF-8) reports E0254 with the error's
// text and sends message 1 after the chunks already sent; the export stops there.
TEST_P(XMLGeneratorTest, AFailingStepEndsTheExport) {
  {
    VDB::CTransaction transaction(*m_repository->GetDatabase(), 60000);
    VDB::CIterator issues(m_repository->GetIssueTable(), 0, &transaction);
    VDB::TIssueRecord issue;
    ASSERT_TRUE(issues.GetFirst(issue, true));
    issue.Ref = "BUG-\xff";
    issues.Update(issue);
    issues.Close();
    transaction.Commit();
  }
  Hello(2007, 3);
  CXMLGenerator& target = NewGenerator();
  const VCM::CPropertyList bag;
  SendOptions(target, m_issueView, kAllParts, &bag);
  Start(target);
  const TReceived received = Receive(target);
  EXPECT_EQ(received.Ends, std::vector<std::uint16_t>{XMLGeneratorMessage::kFailed});
  EXPECT_EQ(Joined(received).find("<Reference>"), std::string::npos);
  EXPECT_EQ(m_connection->GetIdleTarget(), nullptr);
  ASSERT_EQ(ReportedEvents().size(), 1u);
  EXPECT_EQ(ReportedEvents()[0].Row, VSM::Event::E0254);
  EXPECT_FALSE(ReportedEvents()[0].P1.empty());
}

// The protocol is the same over every back end; the document tests cover both.
INSTANTIATE_TEST_SUITE_P(SQLite, XMLGeneratorTest,
                         ::testing::Values(CRepositoryBuilder::EBackEnd::kSQLite), BackEndName);

}  // namespace
}  // namespace KORVAN::VSO::Test
