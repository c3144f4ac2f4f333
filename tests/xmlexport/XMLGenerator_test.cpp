// The XML export target on the in-process connection: the options message by client version,
// the policy check, the document in chunks paced by the connection's output, restarts and the
// events of bad requests.

#include "serverobjects/CXMLGenerator.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "ExportFixture.h"
#include "serverobjects/ServerObjectsTestSupport.h"
#include "vdb_sqlite/CDatabaseSQLite.h"

namespace KORVAN::VSO::Test {
namespace {

class XMLGeneratorTest : public ExportFixture {
 protected:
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

// A step that fails (here the read of a client identity stored with a damaged identity) reports
// E0254 with the error's text and sends message 1 after the chunks already sent; the export
// stops there.
TEST_P(XMLGeneratorTest, AFailingStepEndsTheExport) {
  sqlite3* handle =
      dynamic_cast<VDB::CDatabaseSQLite&>(*m_repository->GetDatabase()).GetHandle(nullptr);
  ASSERT_EQ(sqlite3_exec(handle, "UPDATE clientidentity SET Identity = x'00';", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  ASSERT_GT(sqlite3_changes(handle), 0);
  const TReceived received = ExportThroughTarget(kAllParts);
  EXPECT_EQ(received.Ends, std::vector<std::uint16_t>{XMLGeneratorMessage::kFailed});
  const std::string text = Joined(received);
  // The chunks before the failure arrive; the clients are read at the step that writes their
  // element.
  EXPECT_NE(text.find("<Files>"), std::string::npos);
  EXPECT_EQ(text.find("<Clients>"), std::string::npos);
  EXPECT_EQ(m_connection->GetIdleTarget(), nullptr);
  ASSERT_EQ(ReportedEvents().size(), 1u);
  EXPECT_EQ(ReportedEvents()[0].Row, VSM::Event::E0254);
  EXPECT_FALSE(ReportedEvents()[0].P1.empty());
}

// A stored text that is not UTF-8 (here an issue reference) is written with U+FFFD in place of
// its bad byte, and W0463 names the element and the issue; the export is complete.
TEST_P(XMLGeneratorTest, AStoredTextThatIsNotUtf8IsMendedWithAWarning) {
  std::uint32_t issueId = 0;
  {
    VDB::CTransaction transaction(*m_repository->GetDatabase(), 60000);
    VDB::CIterator issues(m_repository->GetIssueTable(), 0, &transaction);
    VDB::TIssueRecord issue;
    ASSERT_TRUE(issues.GetFirst(issue, true));
    issue.Ref = "BUG-\xff";
    issues.Update(issue);
    issueId = issue.ID;
    issues.Close();
    transaction.Commit();
  }
  const TReceived received = ExportThroughTarget(kAllParts);
  EXPECT_EQ(received.Ends, std::vector<std::uint16_t>{XMLGeneratorMessage::kComplete});
  EXPECT_NE(Joined(received).find("<Reference>BUG-\xEF\xBF\xBD</Reference>"), std::string::npos);
  ASSERT_EQ(ReportedEvents().size(), 1u);
  EXPECT_EQ(ReportedEvents()[0].Row, VSM::Event::W0463);
  EXPECT_EQ(ReportedEvents()[0].P1, "Reference");
  EXPECT_EQ(m_events.back().Text, "Failed to send 'Reference' for item with id 'issue-" +
                                      std::to_string(issueId) + "'. The record is invalid.");
  EXPECT_EQ(VSM::EventCatalogue[VSM::Event::W0463].Message,
            std::string("Failed to send '%1' for item with id '%2'. The record is invalid."));
}

// The protocol is the same over every back end; the document tests cover both.
INSTANTIATE_TEST_SUITE_P(SQLite, XMLGeneratorTest,
                         ::testing::Values(CRepositoryBuilder::EBackEnd::kSQLite), BackEndName);

}  // namespace
}  // namespace KORVAN::VSO::Test
