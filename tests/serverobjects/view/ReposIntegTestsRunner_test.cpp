// The integrity check runner on a repository view: every report line goes out as message 12 of
// the view, and the reply carries the error count.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "server/EventRows.h"
#include "serverobjects/ViewTestSupport.h"
#include "serverobjects/view/CReposIntegTestsRunner.h"

namespace KORVAN::VSO::Test {
namespace {

class ReposIntegTestsRunnerTest : public ViewTest {
 protected:
  // A view with its announcements read, for a user with or without policy 17.
  CReposView* View(bool mayRun) {
    Hello(2011, 1);
    SetDeveloperUser(false);
    SetServerPolicy(CReposIntegTestsRunner::kBackupAdministrationPolicy, mayRun);
    CReposView* view = NewView();
    Output();
    return view;
  }
  // The reply body the request gives, and the report lines the view sent meanwhile.
  Bytes Run(CReposView& view, std::vector<std::string>& lines) {
    VCM::CBuffer reply;
    CReposIntegTestsRunner::Answer(view, reply);
    for (const KORVAN::Test::TFrame& frame : Output()) {
      EXPECT_EQ(frame.Target, view.GetTargetId());
      EXPECT_EQ(frame.Message, 12);
      VCM::CBuffer message = frame.AsBuffer();
      lines.push_back(message.ReadString());
      EXPECT_EQ(message.GetReadPosition(), message.GetLength());
    }
    return Bytes(reply.GetData() + 8, reply.GetData() + reply.GetLength());
  }
};

TEST_F(ReposIntegTestsRunnerTest, CleanRepositorySendsTheReportAndZeroErrors) {
  CReposView* view = View(true);
  std::vector<std::string> lines;
  EXPECT_EQ(Run(*view, lines), Cat({{0}, U32(0)}));
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "Korvan Repository Checks");
  EXPECT_EQ(lines[1], std::string(61, '='));
  EXPECT_EQ(lines[2], "Checking stream validity...");
  EXPECT_EQ(lines[lines.size() - 2], "");
  EXPECT_EQ(lines.back(), "Tests completed (0 errors)");
  EXPECT_TRUE(ReportedEvents().empty());
}

// Each error line adds one to the count; info lines add nothing. Lines go out without a prefix.
// The two streams name a missing parent and a root folder (1) that does not exist either.
TEST_F(ReposIntegTestsRunnerTest, ErrorLinesAreCounted) {
  CReposView* view = View(true);
  const std::uint32_t orphan = AddStream(777, 1, "Orphan");
  const std::uint32_t lost = AddStream(777, 1, "Lost");
  std::vector<std::string> lines;
  EXPECT_EQ(Run(*view, lines), Cat({{0}, U32(4)}));
  const std::vector<std::string> expected = {
      "Checking stream validity...",
      "Stream " + std::to_string(orphan) + " has a missing parent stream 777",
      "Stream " + std::to_string(lost) + " has a missing parent stream 777",
  };
  ASSERT_GE(lines.size(), 2 + expected.size());
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.begin() + 5), expected);
  const auto referenced =
      std::find(lines.begin(), lines.end(), "Checking referenced files/folders...");
  ASSERT_NE(referenced, lines.end());
  EXPECT_EQ(std::vector<std::string>(referenced + 1, referenced + 3),
            (std::vector<std::string>{
                "Stream " + std::to_string(orphan) + " has a missing root folder 1",
                "Stream " + std::to_string(lost) + " has a missing root folder 1"}));
  EXPECT_EQ(lines.back(), "Tests completed (4 errors)");
}

TEST_F(ReposIntegTestsRunnerTest, WithoutBackupPolicyNothingRuns) {
  CReposView* view = View(false);
  std::vector<std::string> lines;
  EXPECT_EQ(Run(*view, lines), Bytes{4});
  EXPECT_TRUE(lines.empty());
  ASSERT_EQ(ReportedEvents().size(), 1u);
  EXPECT_EQ(ReportedEvents()[0].Row, VSM::Event::W0510);
}

}  // namespace
}  // namespace KORVAN::VSO::Test
