/*
 * Checks the tables that hold files, folders, their revisions and permissions, and matching line
 * blocks. Part of the tests hand the group's catalogue to shared checks, which create the records
 * and compare fields, copies and round trips; the rest fill single records by hand and call their
 * methods. Copying is the main theme: a folder revision's ordinary copy leaves its property list
 * out, while the copy driven by a table's field list keeps it. The other hand-written tests cover
 * stream head lookup, blocks split over parallel arrays, the index list and integration entries.
 * Tests that need a table open it on a fake back end, and each test builds its own records, so
 * they share no state.
 */
#include "vdb/tables/FileTables.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "support/CFakeBackEnd.h"
#include "vdb/tables/CatalogueChecks.h"
#include "vdb/tables/StreamTables.h"

namespace KORVAN::VDB::Test {
namespace {

using Names = std::vector<std::string>;

// Adds the values one by one, so array positions match the order of the list. Tests of parallel
// arrays depend on that order, and an empty list gives an empty array.
CArray<std::uint32_t> Numbers(std::initializer_list<std::uint32_t> values) {
  CArray<std::uint32_t> array;
  for (std::uint32_t value : values) array.Add(value);
  return array;
}

// Copies into a std::vector so that an assertion can compare the whole array with a literal and
// print both on failure.
std::vector<std::uint32_t> Values(const CArray<std::uint32_t>& array) {
  return std::vector<std::uint32_t>(array.begin(), array.end());
}

TEST(FileTablesTest, CatalogueListsTheGroupInOrder) {
  constexpr auto kRepository = CatalogueDatabase::Repository;
  // The rows stand in the order the catalogue must have. Of the seven tables, folder_permissions
  // alone is expected in both databases.
  const TExpectedCatalogueEntry expected[] = {
      {"file", "CFileTable", "TFileRecord", kRepository, &IsRecordOf<TFileRecord>, true, false},
      {"filerev", "CFileRevTable", "TFileRevRecord", kRepository, &IsRecordOf<TFileRevRecord>,
       false, false},
      {"folder", "CFolderTable", "TFolderRecord", kRepository, &IsRecordOf<TFolderRecord>, true,
       false},
      {"folder_rev", "CFolderRevTable", "TFolderRevRecord", kRepository,
       &IsRecordOf<TFolderRevRecord>, false, false},
      {"file_permissions", "CFilePermissionsTable", "TFilePermissionsRecord", kRepository,
       &IsRecordOf<TFilePermissionsRecord>, false, false},
      {"folder_permissions", "CFolderPermissionsTable", "TFolderPermissionsRecord",
       CatalogueDatabase::Both, &IsRecordOf<TFolderPermissionsRecord>, false, false},
      {"RevisionLCS", "CAnnotateLCSTable", "TAnnotateLCSRecord", kRepository,
       &IsRecordOf<TAnnotateLCSRecord>, false, false},
  };
  ExpectCatalogueEntries(GetFileTableCatalogue(), expected);
}

TEST(FileTablesTest, NewRecordsHoldEmptyValues) {
  for (const TCatalogueEntry& entry : GetFileTableCatalogue())
    EXPECT_EQ(FieldsDifferingFromEmpty(entry), Names{}) << entry.StoredName;
  const TFileRevRecord revision;
  // The date is compared as unsigned because the literal is. 0x8000000000000000 is the bit pattern
  // of the smallest signed 64-bit number, so a new record's date differs from a stored time of 0
  // milliseconds.
  EXPECT_EQ(static_cast<std::uint64_t>(DateToMilliseconds(revision.Timestamp)),
            0x8000000000000000u);
  EXPECT_EQ(revision.RevHash, VCM::CSHA1Hash::Digest{});
}

TEST(FileTablesTest, OnlyTheFolderRevisionCopyLeavesItsPropertiesBehind) {
  for (const TCatalogueEntry& entry : GetFileTableCatalogue()) {
    // The conversion to std::string makes this a comparison of text; two char pointers would be
    // compared by address.
    const bool folderRev = std::string(entry.StoredName) == "folder_rev";
    EXPECT_EQ(FieldsLostByClone(entry), folderRev ? Names{"Props"} : Names{}) << entry.StoredName;
  }
}

// The complete copy, used wherever a record is kept to be written again, must not lose the
// folder revision's property list the way the ordinary copy does.
TEST(FileTablesTest, CompleteCopyKeepsTheFolderRevisionProperties) {
  for (const TCatalogueEntry& entry : GetFileTableCatalogue())
    EXPECT_EQ(FieldsLostByCompleteClone(entry), Names{}) << entry.StoredName;

  CFakeBackEnd database;
  const CFolderRevTable table(database);
  TFolderRevRecord source;
  source.ID = 4;
  source.Props.SetUInt32(1, 77);
  TFolderRevRecord target;
  // The target starts with an item 2 that the source lacks. The lists can be equal afterwards only
  // if the copy replaces the target's list; a merge would leave item 2 behind and fail.
  target.Props.SetString(2, "target's own");
  CopyRecordFields(table.GetFields(), source, target);
  EXPECT_FALSE(target.Props.Differs(source.Props));
  EXPECT_EQ(target.ID, 4u);
}

TEST(FileTablesTest, FolderRevisionCopiesAsTheFolderTreeExpects) {
  TFolderRevRecord source;
  source.ID = 1;
  source.Stream = 2;
  source.Revision = 3;
  source.ChangeRef = 4;
  source.ChangeItem = 5;
  source.SubFolders.Add("sub", 10);
  source.Files.Add("file.txt", 11);
  source.DeletedSubFolders.Add("gone", 12);
  source.DeletedFiles.Add("old.txt", 13);
  source.Props.SetUInt32(1, 1);

  // Copy construction starts with an empty property list, even though the source has an item. The
  // plain fields, such as ChangeItem, are carried.
  const TFolderRevRecord constructed(source);
  EXPECT_EQ(constructed.Props.GetLength(), 0);
  EXPECT_EQ(constructed.ChangeItem, 5u);

  TFolderRevRecord assigned;
  // Assignment treats the list differently from construction: the target keeps the list it had, so
  // item 9 must still be readable after the source's fields have been taken over.
  assigned.Props.SetString(9, "kept");
  assigned = source;
  std::string text;
  EXPECT_TRUE(assigned.Props.GetString(9, text));
  EXPECT_EQ(text, "kept");
  std::uint32_t id = 0;
  // The entry was added as "old.txt", so finding it as "OLD.TXT" also shows that the name lookup
  // ignores case in the copied list.
  EXPECT_TRUE(assigned.DeletedFiles.Find("OLD.TXT", id));
  EXPECT_EQ(id, 13u);

  // Going through a reference keeps the self-assignment from being flagged by compilers that warn
  // about it.
  TFolderRevRecord& alias = source;
  source = alias;
  // The single 32-bit item takes 8 bytes: 2 for its id, 2 for its length and 4 for its value. A
  // self-assignment that cleared the list first would give 0.
  EXPECT_EQ(source.Props.GetLength(), 8);
  EXPECT_EQ(source.Revision, 3u);
}

TEST(FileTablesTest, FindStreamHeadPrefersTheOwnStreamThenTheFirstBaseStream) {
  struct Case {
    const char* what;
    // Streams and heads are parallel: the head revision at a position belongs to the stream at
    // that position.
    std::initializer_list<std::uint32_t> streams;
    std::initializer_list<std::uint32_t> heads;
    std::initializer_list<std::uint32_t> bases;  // of stream 5, nearest first
    std::int32_t position;
    std::uint32_t streamID;  // expected outputs; 99 = untouched
    std::uint32_t revision;
  };
  // The search order comes from the stream and its bases, not from the order of the file's
  // entries. With streams {1, 3} and bases {3, 1}, stream 3 is nearer, so position 1 with head 30
  // wins although stream 1 stands earlier. A file known only in streams 7 and 8 gives -1.
  const Case cases[] = {
      {"own entry only", {5}, {40}, {3, 1}, 0, 5, 40},
      {"own entry after a base entry", {3, 5}, {30, 50}, {3, 1}, 1, 5, 50},
      {"own entry before a base entry", {5, 3}, {50, 30}, {3, 1}, 0, 5, 50},
      {"only the second base stream", {7, 1}, {70, 10}, {3, 1}, 1, 1, 10},
      {"first base wins over an earlier second", {1, 3}, {10, 30}, {3, 1}, 1, 3, 30},
      {"no stream on the path", {7, 8}, {70, 80}, {3, 1}, -1, 99, 99},
      {"no streams at all", {}, {}, {3, 1}, -1, 99, 99},
      {"no base streams", {3}, {30}, {}, -1, 99, 99},
  };
  for (const Case& c : cases) {
    TFileRecord file;
    file.Streams = Numbers(c.streams);
    file.HeadRevisions = Numbers(c.heads);
    TStreamRecord stream;
    stream.ID = 5;
    stream.BaseStreams = Numbers(c.bases);
    // No case uses 99 as a stream or a head revision, so finding it afterwards proves that a
    // failed search wrote nothing to the outputs.
    std::uint32_t streamID = 99;
    std::uint32_t revision = 99;
    EXPECT_EQ(file.FindStreamHead(stream, streamID, revision), c.position) << c.what;
    EXPECT_EQ(streamID, c.streamID) << c.what;
    EXPECT_EQ(revision, c.revision) << c.what;
  }
}

TEST(FileTablesTest, FindStreamHeadWithoutAMatchingHeadRevisionThrows) {
  TFileRecord file;
  // Stream 5 is found at position 1, but the head array has just position 0, so reading the head
  // throws. Both outputs must still be 99, which means neither may be written before the head has
  // been read.
  file.Streams = Numbers({2, 5});
  file.HeadRevisions = Numbers({20});
  TStreamRecord stream;
  stream.ID = 5;
  std::uint32_t streamID = 99;
  std::uint32_t revision = 99;
  EXPECT_THROW(file.FindStreamHead(stream, streamID, revision), EArrayIndexOutOfRange);
  EXPECT_EQ(streamID, 99u);
  EXPECT_EQ(revision, 99u);
}

TEST(FileTablesTest, AbsentFromStreamLooksOnlyAtTheStreamItself) {
  TFileRecord file;
  // A file without stream entries is absent even from stream 0; zero gets no special treatment.
  EXPECT_TRUE(file.IsAbsentFromStream(0));
  file.Streams = Numbers({4, 9});
  EXPECT_FALSE(file.IsAbsentFromStream(4));
  EXPECT_FALSE(file.IsAbsentFromStream(9));
  EXPECT_TRUE(file.IsAbsentFromStream(5));
}

TEST(FileTablesTest, BlocksAreStoredAsThreeParallelArrays) {
  CArray<VCM::TLCSBlock> blocks;
  blocks.Add({0, 0, 3});
  blocks.Add({5, 4, 2});
  blocks.Add({-1, 9, 1});  // stored as 0xFFFFFFFF
  TAnnotateLCSRecord record;
  record.StartLines1 = Numbers({100});  // replaced, not appended to
  record.SetBlocks(blocks);
  EXPECT_EQ(Values(record.StartLines1), (std::vector<std::uint32_t>{0, 5, 0xFFFFFFFF}));
  EXPECT_EQ(Values(record.StartLines2), (std::vector<std::uint32_t>{0, 4, 9}));
  EXPECT_EQ(Values(record.LinesCounts), (std::vector<std::uint32_t>{3, 2, 1}));

  CArray<VCM::TLCSBlock> read;
  read.Add({7, 7, 7});  // emptied first
  record.GetBlocks(read);
  ASSERT_EQ(read.GetCount(), 3);
  // The comparison includes the block that starts at -1, so the stored 0xFFFFFFFF has to turn back
  // into the signed value.
  for (std::int32_t i = 0; i < 3; ++i) EXPECT_EQ(read[i], blocks[i]) << i;

  // Setting no blocks must empty all three arrays, and the following read must also drop the three
  // blocks still held from the earlier one.
  record.SetBlocks(CArray<VCM::TLCSBlock>());
  EXPECT_TRUE(record.StartLines1.IsEmpty());
  EXPECT_TRUE(record.StartLines2.IsEmpty());
  EXPECT_TRUE(record.LinesCounts.IsEmpty());
  record.GetBlocks(read);
  EXPECT_EQ(read.GetCount(), 0);
}

// Arrays of unequal length come from a damaged row: reading stops with EArrayIndexOutOfRange at
// the first block that cannot be completed, keeping those before it.
TEST(FileTablesTest, BlocksFromShortArraysThrowAndKeepWhatWasRead) {
  struct Case {
    const char* what;
    std::initializer_list<std::uint32_t> starts2;
    std::initializer_list<std::uint32_t> counts;
    std::int32_t blocksKept;
  };
  const Case cases[] = {
      {"second starts short", {1}, {1, 2, 3}, 1},
      {"counts short", {1, 2, 3}, {1, 2}, 2},
      {"both empty", {}, {}, 0},
  };
  for (const Case& c : cases) {
    TAnnotateLCSRecord record;
    // Three first starts make the reader attempt three blocks. With second starts {1}, block 0 is
    // complete and block 1 fails, so one block is kept; with counts {1, 2} the failure comes at
    // block 2 and two are kept.
    record.StartLines1 = Numbers({10, 20, 30});
    record.StartLines2 = Numbers(c.starts2);
    record.LinesCounts = Numbers(c.counts);
    CArray<VCM::TLCSBlock> blocks;
    EXPECT_THROW(record.GetBlocks(blocks), EArrayIndexOutOfRange) << c.what;
    EXPECT_EQ(blocks.GetCount(), c.blocksKept) << c.what;
  }
  // Longer second and count arrays are not an error: StartLines1 sets the number of blocks.
  TAnnotateLCSRecord record;
  record.StartLines1 = Numbers({1});
  record.StartLines2 = Numbers({2, 3});
  record.LinesCounts = Numbers({4, 5});
  CArray<VCM::TLCSBlock> blocks;
  record.GetBlocks(blocks);
  ASSERT_EQ(blocks.GetCount(), 1);
  // The block takes position 0 of each array, giving {1, 2, 4}; the surplus 3 and 5 are ignored.
  EXPECT_EQ(blocks[0], (VCM::TLCSBlock{1, 2, 4}));
}

TEST(FileTablesTest, FileRevisionProceduresFollowTheOrdinaryIndex) {
  CFakeBackEnd database;
  CFileRevTable table(database);
  ASSERT_TRUE(table.Open());
  EXPECT_EQ(table.GetIndexCount(), CFileRevTable::kIndexCount);
  const TIndexEntry* indexes = table.GetIndexes();
  // The constants are positions in the index list, so adding or moving an entry without adjusting
  // them makes these lookups hit the wrong procedure.
  EXPECT_STREQ(indexes[CFileRevTable::kProcedureCopyRevisions].ProcedureSuffix,
               "_findcopyofintegrevs");
  EXPECT_EQ(indexes[CFileRevTable::kProcedureCopyRevisions].FieldCount, 0);
  EXPECT_STREQ(indexes[CFileRevTable::kProcedureStreamFileIntegrations].ProcedureSuffix,
               "_streamfileintegrevs");
  EXPECT_STREQ(indexes[CFileRevTable::kProcedureDeleteStreamRevisions].ProcedureSuffix,
               "_delstreamrevs");
  EXPECT_EQ(indexes[CFileRevTable::kProcedureDeleteStreamRevisions].SqliteBody, nullptr);
  // The end marker must directly follow the delete procedure, which therefore has to stay the last
  // entry.
  EXPECT_TRUE(IsIndexListEnd(indexes[CFileRevTable::kProcedureDeleteStreamRevisions + 1]));
}

TEST(FileTablesTest, EveryTableRoundTripsOverTheFakeBackEnd) {
  ExpectCatalogueRoundTrips(GetFileTableCatalogue());
}

TEST(FileTablesTest, AFileRevisionNamesItselfAsAnIntegrationEntry) {
  TFileRevRecord revision;
  // The three numbers differ so that a swap of file, stream and revision would show up in the
  // entry.
  revision.ID = 12;
  revision.StreamID = 3;
  revision.Revision = 7;
  const VCM::TIntegration entry = MakeIntegration(revision);
  EXPECT_EQ(entry.Stream, 3u);
  EXPECT_EQ(entry.File, 12u);
  EXPECT_EQ(entry.BaseRevision, 7u);
  EXPECT_EQ(entry.Revisions.GetCount(), 0);
  EXPECT_EQ(entry.Value, 0u);

  // The value lookup goes by the revision's stream and file.
  CArray<VCM::TIntegration> list;
  VCM::TIntegration recorded = entry;
  recorded.Value = 40;
  list.Add(recorded);
  EXPECT_EQ(FindIntegrationValue(list, revision, nullptr), 40u);
  // Changing the stream alone is enough to lose the match in the list, and a lookup without a
  // match gives 0.
  revision.StreamID = 4;
  EXPECT_EQ(FindIntegrationValue(list, revision, nullptr), 0u);
  CArray<VCM::TIntegration> other;
  VCM::TIntegration elsewhere = entry;
  elsewhere.Value = 9;
  other.Add(elsewhere);
  EXPECT_EQ(FindIntegrationValue(list, revision, &other), 9u);
}

}  // namespace
}  // namespace KORVAN::VDB::Test
