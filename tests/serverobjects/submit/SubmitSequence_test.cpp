// The submit sequence's frame: construction, the small operations, and the failure of a stored
// change whose stream is gone.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/EventRows.h"
#include "serverobjects/ViewTestSupport.h"
#include "serverobjects/submit/CSubmitSequence.h"

namespace KORVAN::VSO::Test {
namespace {

// Checks a submit sequence through its public fields, with a null handler passed to every
// constructor. The fixture sends the greeting and opens one view, and each test then builds its
// own sequences on that view and the shared connection. Tests set the mode and the change records
// by hand before calling an operation, since the results depend on those fields. The last test
// starts from a stored change record instead and reads the events reported on the way.
class SubmitSequenceTest : public ViewTest {
 protected:
  void SetUp() override {
    ViewTest::SetUp();
    Hello(2011, 1);
    m_view = NewView();
  }
  CReposView* m_view = nullptr;
};

TEST_F(SubmitSequenceTest, ConstructionAndTheTransactionItOwns) {
  // The null third argument stands for the transaction, so the sequence must open its own and say
  // so in OwnsTransaction.
  CSubmitSequence own(m_view, nullptr, nullptr, m_connection.get(), false, false);
  EXPECT_EQ(own.Mode, CSubmitSequence::kModeDirect);
  EXPECT_TRUE(own.IsFwdDelta);
  EXPECT_TRUE(own.OwnsTransaction);
  EXPECT_FALSE(own.Failed);
  EXPECT_EQ(own.ItemState, CSubmitSequence::kItemIdle);
  EXPECT_EQ(own.FileItemCount, 0u);
  EXPECT_EQ(own.NextReviewItem, 0u);
  EXPECT_FALSE(own.AlwaysLinkIntegrations);

  VDB::CTransaction transaction(*m_repository->GetDatabase(), 60000);
  {
    CSubmitSequence borrowed(m_view, nullptr, &transaction, m_connection.get(), true, true);
    EXPECT_FALSE(borrowed.OwnsTransaction);
    EXPECT_EQ(borrowed.Transaction, &transaction);
    EXPECT_TRUE(borrowed.Quiet);
    EXPECT_TRUE(borrowed.SkipIssueCheck);
  }
  // The borrowed transaction outlives the sequence and is still the driver's to commit.
  transaction.Commit();
}

TEST_F(SubmitSequenceTest, ChangeReferenceIssuesAndANullHandlerInEveryMode) {
  CSubmitSequence sequence(m_view, nullptr, nullptr, m_connection.get(), false, false);
  sequence.ReviewChange.ID = 305;
  sequence.Change.ChangeID = "alice@box-12";
  // Both ReviewChange.ID and Change.ChangeID are set above, so picking the wrong one shows. Review
  // mode builds "review/" plus the number, here review/305, and the other two modes return
  // ChangeID as it is.
  const std::vector<std::pair<std::uint32_t, std::string>> references = {
      {CSubmitSequence::kModeDirect, "alice@box-12"},
      {CSubmitSequence::kModeReview, "review/305"},
      {CSubmitSequence::kModeStoredChange, "alice@box-12"},
  };
  for (const auto& [mode, reference] : references) {
    sequence.Mode = mode;
    // The flag is cleared each round because MarkFailed leaves it true, and the check below would
    // then pass without testing this mode.
    sequence.Failed = false;
    EXPECT_EQ(sequence.GetChangeReference(), reference);
    EXPECT_FALSE(sequence.ShouldNotifyHandler());
    // With no handler to notify, MarkFailed still has to set the flag and must not call through
    // the null pointer.
    sequence.MarkFailed();
    EXPECT_TRUE(sequence.Failed);
  }

  VCM::CPropertyList fields;
  fields.SetString(1, "x");
  // The arguments are spread over parallel lists. In the third call, 3 becomes the issue's ID, 12
  // and 102 go to the action lists, "e" and "f" to the two text lists, and 3 and 8 become State
  // and User.
  sequence.AddIssue(1, 10, 100, "a", "b", "BUG-1", 4, 2, 7, fields);
  sequence.AddIssue(2, 11, 101, "c", "d", "BUG-2", 5, 2, 7, fields);
  sequence.AddIssue(3, 12, 102, "e", "f", "BUG-3", 4, 3, 8, fields);
  ASSERT_EQ(sequence.Issues.GetCount(), 3);
  EXPECT_EQ(sequence.Issues[2].ID, 3u);
  EXPECT_EQ(sequence.Issues[2].Ref, "BUG-3");
  EXPECT_EQ(sequence.Issues[2].State, 3u);
  EXPECT_EQ(sequence.Issues[2].User, 8u);
  std::string field;
  EXPECT_TRUE(sequence.Issues[1].FieldValues.GetString(1, field));
  EXPECT_EQ(field, "x");
  EXPECT_EQ(
      std::vector<std::uint32_t>(sequence.IssueActionIds.begin(), sequence.IssueActionIds.end()),
      (std::vector<std::uint32_t>{10, 11, 12}));
  EXPECT_EQ(sequence.IssueActionArgs[1], 101u);
  EXPECT_EQ(sequence.IssueTexts1[2], "e");
  EXPECT_EQ(sequence.IssueTexts2[0], "b");
  // Types are kept once each, unlike the action ids, which get one entry per issue: the calls pass
  // 4, 5 and 4, and the list holds 4 and 5.
  EXPECT_EQ(std::vector<std::uint32_t>(sequence.IssueTypes.begin(), sequence.IssueTypes.end()),
            (std::vector<std::uint32_t>{4, 5}));
}

// A stored change whose stream is gone: E0210 with the stream id, the submit failed, nothing
// left open.
TEST_F(SubmitSequenceTest, StoredChangeOfAMissingStreamFails) {
  CSubmitSequence sequence(m_view, nullptr, nullptr, m_connection.get(), false, false);
  VDB::TWSChangeRecord stored;
  stored.StreamID = 4321;
  VDB::TChangeRecord change;
  // A marker value shows that a failed InitFromWSChange leaves the caller's record alone.
  change.ChangeID = "untouched";
  EXPECT_FALSE(sequence.InitFromWSChange(stored, &change));
  EXPECT_TRUE(sequence.Failed);
  EXPECT_EQ(change.ChangeID, "untouched");
  ASSERT_EQ(ReportedEvents().size(), 1u);
  EXPECT_EQ(ReportedEvents()[0].Row, VSM::Event::E0210);
  EXPECT_EQ(ReportedEvents()[0].P1, "4321");
  // Finish is called after the failed start too, so it has to cope with a sequence that never got
  // a stream.
  sequence.Finish();
}

}  // namespace
}  // namespace KORVAN::VSO::Test
