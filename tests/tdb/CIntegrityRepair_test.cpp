/*
 * Checks what the integrity checker changes when repair is on, and that it leaves the database
 * usable afterwards. The usual path is to build a table, damage it through PatchPage, a raw write
 * or a broken chain, run Check with repair, then reopen and check again so that the result is read
 * back from the files. The later tests cover the transaction side: a repair that throws must
 * release what it holds, a repair must wait for running writers and hold off new ones, and a plain
 * check must do neither. Tests that write to the files directly close the database first.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "tdb/CIntegrityCheck.h"
#include "tdb/IntegrityTestSupport.h"
#include "tdb/RawFile.h"
#include "vcm/Exceptions.h"

namespace KORVAN::TDB {
namespace {

using Fakes::Buffer;
using Fakes::Format;
using Fakes::NumberKey;

using IntegrityRepairTest = Fakes::CIntegrityTest;

// Sets or clears the in-use bit of one page in a bitset page. Numbers start at 1: page 300 is bit
// 3 of byte 37 after the header. Passing 0 would wrap the unsigned subtraction and write far
// outside the page. The result is cast back because the bit operators widen to int.
void SetBitsetBit(std::uint8_t* page, std::uint32_t number, bool used) {
  std::uint8_t& byte = page[kPageHeaderSize + (number - 1) / 8];
  const auto bit = static_cast<std::uint8_t>(1u << ((number - 1) % 8));
  byte = static_cast<std::uint8_t>(used ? byte | bit : byte & ~bit);
}

TEST_F(IntegrityRepairTest, RepairedFindingsLeaveNothingForASecondCheck) {
  const std::uint32_t root = BuildItems();
  const std::vector<std::uint32_t> leaves = Children(root);
  ASSERT_GE(leaves.size(), 4u);
  struct TCase {
    const char* what;
    std::uint32_t page;  // the page to corrupt
    std::function<void(std::uint8_t*)> corrupt;
    std::string found;  // the error line without " (fixed)"
  };
  // The cases run one after another on the same database, so each relies on the one before being
  // fully repaired. For the two in-use cases the page to corrupt is the bitset page, not the page
  // whose bit is cleared.
  const TCase cases[] = {
      {"previous link", leaves[2],
       [&](std::uint8_t* page) { Store32BE(page + kPagePreviousOffset, leaves[0]); },
       Format("Page %u's actual previous page of %u differs from %u", leaves[2], leaves[0],
              leaves[1])},
      {"parent link", leaves[1],
       [&](std::uint8_t* page) { Store32BE(page + kPageParentOffset, leaves[3]); },
       Format("Page %u's actual parent page of %u differs from %u", leaves[1], leaves[3], root)},
      {"root flag", root,
       [](std::uint8_t* page) { page[kPageFlagsOffset + 1] &= ~kPageFlagRoot; },
       "Root page not marked as root node!"},
      {"leaf not in use", kFirstBitsetPage,
       [&](std::uint8_t* page) { SetBitsetBit(page, leaves[3], false); },
       Format("Page %u referenced but not marked in use!", leaves[3])},
      {"root not in use", kFirstBitsetPage,
       [&](std::uint8_t* page) { SetBitsetBit(page, root, false); },
       "Root page not marked as being in use!"},
  };
  for (const TCase& c : cases) {
    // Read before the damage, so that the comparison at the end of the loop shows whether
    // restoring the root bit disturbed any of the other flags.
    const std::uint16_t rootFlags = Load16BE(PageBytes(root).data() + kPageFlagsOffset);
    PatchPage(c.page, c.corrupt);
    const Fakes::TCheckResult found = Check();
    EXPECT_TRUE(found.HasError(c.found)) << c.what << "\n" << found.report;

    const Fakes::TCheckResult repaired = Check(true);
    EXPECT_TRUE(repaired.HasError(c.found + " (fixed)")) << c.what << "\n" << repaired.report;
    // HasError must match to the end of the line for this to hold, since the fixed line begins
    // with the same text. It shows that the finding is not also reported as unfixed.
    EXPECT_FALSE(repaired.HasError(c.found)) << c.what;
    // Reopening makes the next check read what the repair committed, not pages still held in
    // memory.
    Reopen();
    const Fakes::TCheckResult again = Check();
    EXPECT_EQ(again.errors, 0) << c.what << "\n" << again.report;
    // The root keeps its other flags.
    EXPECT_EQ(Load16BE(PageBytes(root).data() + kPageFlagsOffset), rootFlags) << c.what;
  }
  EXPECT_EQ(Load32BE(PageBytes(leaves[2]).data() + kPagePreviousOffset), leaves[1]);
}

TEST_F(IntegrityRepairTest, PreviousLinksAreExpectedAtTheirOwnLevelAcrossParents) {
  // Keys of 120 bytes: about 20 children per index page, a root over two index levels.
  auto transaction = CTransaction::Begin(*database);
  // 1200 entries of at least 121 bytes are about 145,000 bytes, so at least 36 leaves of 4 KB.
  // That is more than the 20 or so children one index page takes, which forces a second index
  // level.
  for (std::uint32_t i = 0; i < 1200; ++i) {
    Add(*transaction, "$wide", Buffer(NumberKey(i) + std::string(116, 'k')), Buffer("v"));
  }
  const std::uint32_t root = database->FindTable("$wide", transaction.get());
  CommitAndReopen(transaction);
  const std::vector<std::uint32_t> indexes = Children(root);
  ASSERT_GE(indexes.size(), 2u);
  // The second child of the root must itself be an index page; otherwise the tree has one level
  // too few and Children below would be applied to a leaf.
  ASSERT_FALSE(PageBytes(indexes[1])[kPageFlagsOffset + 1] & kPageFlagLeaf);
  const std::vector<std::uint32_t> firstLeaves = Children(indexes[0]);
  const std::uint32_t lastLeafOfFirst = firstLeaves.back();
  const std::uint32_t firstLeafOfSecond = Children(indexes[1]).front();
  ASSERT_EQ(Check().errors, 0);
  struct TCase {
    std::uint32_t page;
    std::uint32_t expected;  // the page met last before it at its level
  };
  // The second case crosses a parent boundary. In tree order indexes[1] comes between the last
  // leaf of the first index page and the first leaf of the second, so remembering just one
  // previous page for the whole walk would expect an index page as a leaf's neighbour.
  for (const TCase c : {TCase{indexes[1], indexes[0]}, TCase{firstLeafOfSecond, lastLeafOfFirst}}) {
    // The root is a real page but never a sibling of either page, so the link is wrong at both
    // levels.
    PatchPage(c.page, [&](std::uint8_t* page) { Store32BE(page + kPagePreviousOffset, root); });
    const std::string finding =
        Format("Page %u's actual previous page of %u differs from %u", c.page, root, c.expected);
    EXPECT_TRUE(Check().HasError(finding)) << c.page;
    EXPECT_TRUE(Check(true).HasError(finding + " (fixed)")) << c.page;
    Reopen();
    EXPECT_EQ(Load32BE(PageBytes(c.page).data() + kPagePreviousOffset), c.expected);
    EXPECT_EQ(Check().errors, 0) << c.page;
  }
}

TEST_F(IntegrityRepairTest, OrphanedPagesAreFreedAndZeroed) {
  PatchPage(kFirstBitsetPage, [](std::uint8_t* page) {
    for (std::uint32_t n = 300; n < 450; ++n) SetBitsetBit(page, n, true);
  });
  const Fakes::TCheckResult result = Check(true);
  std::string expected = "-- Orphaned Pages --\r\n";
  for (std::uint32_t n = 300; n < 400; ++n) expected += Format("  Page %u (fixed)\r\n", n);
  expected += "[Truncated list at 100 orphan pages]\r\n\r\n-- Completed (0 errors) -- \r\n";
  EXPECT_TRUE(result.EndsWith(expected)) << result.report;
  // Fixed orphans are not counted as errors, unlike in a plain check, where each listed one adds
  // one.
  EXPECT_EQ(result.errors, 0);

  Reopen();
  // The loop covers all 150 pages, not just the 100 listed: the limit shortens the report, not the
  // repair.
  for (std::uint32_t n = 300; n < 450; ++n) {
    EXPECT_FALSE(database->IsPageUsed(n)) << n;
    // Page n starts at (n - 1) * kPageSize in the data file. Reading the raw bytes avoids loading
    // a freed page through the database.
    const std::vector<std::uint8_t> page = Fakes::ReadRaw(DataFile(), (n - 1) * kPageSize,
                                                          kPageSize);
    ASSERT_EQ(page.size(), kPageSize);
    // The first four bytes of the page are left out of the comparison; everything after them must
    // be zero.
    EXPECT_TRUE(std::all_of(page.begin() + 4, page.end(), [](std::uint8_t b) { return b == 0; }))
        << n;
  }
  EXPECT_EQ(Check().errors, 0);
}

// A root failing its checksum hides every page below it from the walk. Those pages look
// orphaned but hold the table: a repair lists them and leaves every one as it was, and the
// page it could not read does not stop its commit.
TEST_F(IntegrityRepairTest, AnUnreadableRootLeavesThePagesBelowItAsTheyWere) {
  const std::uint32_t root = BuildItems();
  const std::vector<std::uint32_t> leaves = Children(root);
  ASSERT_GE(leaves.size(), 4u);
  std::vector<std::vector<std::uint8_t>> before;
  for (const std::uint32_t leaf : leaves) before.push_back(PageBytes(leaf));
  database.reset();
  // PatchPage would not do here, because pages changed through it still load. The raw write alters
  // a byte just after the root's header and leaves the stored checksum alone, so the load fails.
  // The offset is computed in 64 bits.
  Fakes::PatchRaw(DataFile(), std::uint64_t{root - 1} * kPageSize + kPageHeaderSize + 1, 0x40);
  Reopen();

  Fakes::TCheckResult repaired;
  ASSERT_NO_THROW(repaired = Check(true));
  EXPECT_TRUE(repaired.HasError(Format("Handled exception whilst loading root page %u!", root)))
      << repaired.report;
  std::string orphans =
      "-- Orphaned Pages --\r\n"
      "  Not repaired: pages that could not be read may refer to these\r\n";
  // The leaves are expected without " (fixed)" directly below the notice, in child order.
  for (const std::uint32_t leaf : leaves) orphans += Format("  Page %u\r\n", leaf);
  EXPECT_NE(repaired.report.find(orphans), std::string::npos) << repaired.report;
  EXPECT_EQ(repaired.report.find("(fixed)"), std::string::npos) << repaired.report;

  Reopen();
  for (std::size_t i = 0; i < leaves.size(); ++i) {
    EXPECT_TRUE(database->IsPageUsed(leaves[i])) << leaves[i];
    EXPECT_EQ(PageBytes(leaves[i]), before[i]) << leaves[i];
  }
  // Nothing of the repair transaction is left holding a page.
  auto transaction = CTransaction::Begin(*database);
  Add(*transaction, "other", Buffer("k"), Buffer("v"));
  EXPECT_NO_THROW(transaction->Commit());
}

// Remove invalid revisions is on; the parameter is the repair setting.
class IntegrityRevisionRemovalTest : public Fakes::CIntegrityTest,
                                     public testing::WithParamInterface<bool> {};

TEST_P(IntegrityRevisionRemovalTest, BrokenRevisionsAreRemovedOnlyWithRepair) {
  const bool repair = GetParam();
  const char* lineStart = repair ? "Will remove invalid revision" : "Invalid revision";
  const TRevisions built = BuildRevisions(1, 700);
  const std::uint64_t truncated = built.truncated;
  const std::uint64_t invalid = built.last;
  const std::uint32_t leaf = built.leaf;
  // The one page of the third chain names a next page beyond the end of the binary file.
  database.reset();
  {
    // The binary file is opened on its own while the database is closed, and the enclosing block
    // destroys it before Reopen. ReadPage's result is moved into WritePage, so page must not be
    // used after that call.
    CBinaryFile binary(Environment());
    ASSERT_TRUE(binary.Open(Base(), 0));
    auto page = binary.ReadPage(invalid, false);
    // The value is 4886718345 in decimal, as in the expected message. It needs more than 32 bits:
    // cut to 32 it would be 0x23456789, so the message also shows that the full pointer was read.
    CBinaryFile::SetNextPage(*page, 0x123456789ull);
    binary.WritePage(std::move(page));
    binary.Flush(true);
  }
  Reopen();

  const Fakes::TCheckResult result = Check(repair, true);
  // The bad pointer gives two errors, one for the pointer itself and one because the chain cannot
  // be followed to its end and counts as truncated.
  EXPECT_TRUE(result.HasError("Invalid next page pointer in binary page 4886718345"))
      << result.report;
  EXPECT_TRUE(result.HasError(Format("Truncated revision starting at page %llu",
                                     static_cast<unsigned long long>(truncated))));
  EXPECT_TRUE(result.HasError(Format("Truncated revision starting at page %llu",
                                     static_cast<unsigned long long>(invalid))));
  EXPECT_TRUE(result.Has(Format("%s (4,5,6) starting at page %llu (index leaf %u)", lineStart,
                                static_cast<unsigned long long>(truncated), leaf)))
      << result.report;
  EXPECT_TRUE(result.Has(Format("%s (7,8,9) starting at page %llu (index leaf %u)", lineStart,
                                static_cast<unsigned long long>(invalid), leaf)));
  // The comparison with npos gives a bool that must equal repair, so the removal lines have to be
  // present with repair and absent without it, although removal is requested in both runs.
  EXPECT_EQ(result.report.find("\tTable revisions has 3 records\r\n"
                               "-- Attempting to remove invalid revisions!\r\n"
                               "-- Finished removing invalid revisions!\r\n") !=
                std::string::npos,
            repair)
      << result.report;

  Reopen();
  Fakes::TTableInTransaction revisions(*database, "revisions", Fakes::kRevisionTable);
  const auto has = [&](std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    return revisions.Find(CBTreeTable::kSeekEqual, Fakes::Text(Fakes::RevisionKey(a, b, c)));
  };
  // The intact revision must survive in both runs. The other two rows disappear only when repair
  // is on, which shows that the removal setting alone changes nothing.
  EXPECT_TRUE(has(1, 2, 3));
  EXPECT_EQ(has(4, 5, 6), !repair);
  EXPECT_EQ(has(7, 8, 9), !repair);
  revisions.Commit();
  if (repair) {
    // The removed revisions' pages stay allocated until a later repair frees them as orphans.
    const Fakes::TCheckResult after = Check();
    EXPECT_EQ(after.errors, 3) << after.report;
    EXPECT_TRUE(after.Has(Format("  Page %llu", static_cast<unsigned long long>(invalid))));
  }
}

// testing::Bool() runs the test with false and with true, each time on a new fixture object.
INSTANTIATE_TEST_SUITE_P(RepairSetting, IntegrityRevisionRemovalTest, testing::Bool());

TEST_F(IntegrityRepairTest, RevisionPageFailingItsChecksumIsRestamped) {
  auto transaction = CTransaction::Begin(*database);
  const std::uint64_t first = WriteChain(*transaction, 2);
  AddRevision(*transaction, "revisions", 1, 2, 3, first, 900);
  CommitAndReopen(transaction);
  database.reset();
  const std::string binaryFile = Base() + ".tbf";
  // Binary pages are numbered from 1, so page first begins at (first - 1) * kBinaryPageSize and
  // first * kBinaryPageSize is the start of the page after it. With first = 2, byte 100 of page 3
  // is changed.
  Fakes::PatchRaw(binaryFile, first * kBinaryPageSize + 100, 0x40);  // the second page's data
  Reopen();
  const std::string failure =
      Format("[TDB1056] Data page checksum doesn't match (%s:)", binaryFile.c_str());

  const Fakes::TCheckResult found = Check();
  EXPECT_TRUE(found.Has("  [Error]: Handled exception whilst processing revision data (" +
                        failure + ")"))
      << found.report;
  EXPECT_TRUE(found.Has("Invalid revision (1,2,3) starting at page 2 (index leaf 3)"));
  EXPECT_EQ(found.errors, 1);

  const Fakes::TCheckResult repaired = Check(true);
  EXPECT_TRUE(repaired.Has("  [Error]: Handled exception whilst processing revision data (" +
                           failure + "). Updated page checksum."))
      << repaired.report;
  // The repair still counts the error, because a new checksum makes the page readable without
  // bringing back its old data. The altered byte stays, and the next check finds nothing wrong.
  EXPECT_EQ(repaired.errors, 1);
  Reopen();
  EXPECT_EQ(Check().errors, 0);
}

TEST_F(IntegrityRepairTest, RunEndingWithAnExceptionAbortsTheRepairTransaction) {
  auto transaction = CTransaction::Begin(*database);
  Add(*transaction, "alpha", Buffer("k"), Buffer("v"));
  // A directory row too short for its root page and options ends the run.
  CBTreeTable directory(*database);
  CTablePosition position(directory, transaction.get());
  VCM::CRecordBuffer key;
  // "broken" sorts after "alpha", so the walk has already been through a good table when the
  // three-byte row makes it throw. That leaves the repair transaction with something to release.
  key.WriteKeyString("broken");
  VCM::CRecordBuffer data = Buffer("abc");
  directory.AddRecord(&position, position.page, key, data, false);
  // The page is released before the commit so that this hand-made directory position does not keep
  // hold of it.
  position.page.Release();
  CommitAndReopen(transaction);

  CIntegrityCheck check;
  check.SetOutputMode(0);
  check.SetRepair(true);
  EXPECT_THROW(check.Run(*database), VCM::EDataCorruption);
  EXPECT_EQ(database->GetTransactionCount(), 0u);

  // "alpha" (walked before the broken row) is free for a writer at once: no page lock and no
  // exclusive use is left behind (either would make the writer wait out its 60 s).
  std::atomic<bool> done{false};
  // Starts at -1 so that a writer that never stored a result cannot pass as 0. A plain integer is
  // enough, because the test reads it only after join.
  std::int32_t code = -1;
  std::thread writer([&] {
    code = Fakes::ErrorCodeOf([&] {
      auto other = CTransaction::Begin(*database);
      Add(*other, "alpha", Buffer("k2"), Buffer("v2"));
      other->Commit();
    });
    done = true;
  });
  AdvanceUntil(done);
  writer.join();
  EXPECT_EQ(code, 0);
}

TEST_F(IntegrityRepairTest, RepairWaitsForRunningWritersAndHoldsNewOnesOff) {
  auto setup = CTransaction::Begin(*database);
  AddRevision(*setup, "revisions", 1, 1, 1, WriteChain(*setup, 2), 900);
  Add(*setup, "$other", Buffer("early"), Buffer("v"));
  CommitAndReopen(setup);

  // A writer has allocated and written a chain it has not linked to any row yet: to a repair
  // running now those pages would look orphaned.
  auto writer = CTransaction::Begin(*database);
  // The order matters: the chain has to exist without a row while the repair is asking to run, and
  // the row is added only after the repair is known to be waiting.
  const std::uint64_t chain = WriteChain(*writer, 2);
  // Another commit writes the allocation bitsets, the writer's new pages included.
  auto other = CTransaction::Begin(*database);
  Add(*other, "$other", Buffer("other"), Buffer("v"));
  other->Commit();
  other.reset();
  std::atomic<bool> repairDone{false};
  Fakes::TCheckResult repair;
  std::thread repairer([&] {
    repair = Check(true);
    repairDone = true;
  });
  // The repair waits until it runs alone, and new transactions wait for it.
  while (!repairDone && !database->AreTransactionsBlocked()) std::this_thread::yield();
  // Started only once transactions are blocked, so its Begin comes while the repair is pending and
  // its row must be added after the repair ends.
  std::thread late([&] {
    auto transaction = CTransaction::Begin(*database);
    Add(*transaction, "$other", Buffer("late"), Buffer("v"));
    transaction->Commit();
  });
  EXPECT_FALSE(repairDone);
  AddRevision(*writer, "revisions", 2, 2, 2, chain, 1000);
  writer->Commit();
  writer.reset();
  // The writer has to be finished before this join, since the repair waits for it and joining
  // earlier would never return. The join also makes repair readable here without a lock, and both
  // threads must be done before Reopen replaces the database they use.
  repairer.join();
  late.join();

  EXPECT_EQ(repair.errors, 0) << repair.report;
  EXPECT_EQ(repair.report.find("Orphaned"), std::string::npos) << repair.report;
  Reopen();
  const Fakes::TCheckResult after = Check();
  EXPECT_EQ(after.errors, 0) << after.report;
  EXPECT_TRUE(after.Has("\tTable revisions has 2 records"));
  // The rows are "early", "other" and "late": the late writer was delayed, not refused.
  EXPECT_TRUE(after.Has("\tTable $other has 3 records"));
}

TEST_F(IntegrityRepairTest, CheckWithoutRepairRunsBesideAWriter) {
  auto setup = CTransaction::Begin(*database);
  Add(*setup, "$other", Buffer("early"), Buffer("v"));
  CommitAndReopen(setup);
  auto writer = CTransaction::Begin(*database);
  Add(*writer, "$other", Buffer("late"), Buffer("v"));
  // The check reads the committed pages and does not wait for the writer.
  const Fakes::TCheckResult during = Check();
  EXPECT_TRUE(during.Has("\tTable $other has 1 records")) << during.report;
  writer->Commit();
  writer.reset();
  Reopen();
  EXPECT_TRUE(Check().Has("\tTable $other has 2 records"));
}

}  // namespace
}  // namespace KORVAN::TDB
