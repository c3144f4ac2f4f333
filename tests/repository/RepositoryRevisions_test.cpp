#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <tuple>
#include <vector>

#include "platform/CSpillFile.h"
#include "repository/CRepository.h"
#include "repository/RepositoryTestSupport.h"
#include "repository/RevisionChainBuilder.h"
#include "streams/CReadStream.h"
#include "streams/CWriteStream.h"
#include "streams/StreamFlags.h"
#include "support/TempDir.h"
#include "vcm/CByteBuffer.h"
#include "vdb/CDatabaseAbstractCached.h"
#include "vdb/CIterator.h"
#include "vdb/CTableStatistics.h"
#include "vdb/CTransaction.h"

namespace KORVAN::VSM::Test {
namespace {

Bytes FromText(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Revision texts of a small source file, each an edit of the one before.
std::vector<Bytes> EditedTexts(std::uint32_t count) {
  std::vector<Bytes> texts;
  std::string text;
  for (std::uint32_t i = 0; i < 40; ++i) text += "line " + std::to_string(i) + " of the file\n";
  for (std::uint32_t r = 1; r <= count; ++r) {
    const std::size_t at = (r * 97) % text.size();
    text.insert(at, "edit " + std::to_string(r) + "\n");
    if (r % 3 == 0) text.erase(text.size() / 2, 12);
    texts.push_back(FromText(text));
  }
  return texts;
}

Bytes ReadStreamBytes(VFH::CReadStream& stream) {
  VCM::CByteBuffer buffer;
  buffer.AppendFromStream(stream, 0);
  return Bytes(buffer.GetData(), buffer.GetData() + buffer.GetLength());
}

// The ways a revision is read: as a stream, or whole into buffers a caller keeps, with or
// without the texts of rebuilt chains kept for later reads.
enum class EReadPath { kStream, kBuffers, kBuffersKeepingChains };

class RepositoryRevisionsTest : public RepositoryTest,
                                public ::testing::WithParamInterface<EReadPath> {
 protected:
  void SetUp() override {
    RepositoryTest::SetUp();
    m_repository = MakeNew("revs");
    SetFileTypes({{"text/plain", ""},
                  {"application/generic", "A"},
                  {"application/octet-stream", "b"},
                  {"text/lines", "L"},
                  {"text/head-only", "H"}});
    m_events.clear();
  }
  void TearDown() override {
    m_repository.reset();
    RepositoryTest::TearDown();
  }

  // Makes the file types of the repository exactly these (name, Flags): the server's and the
  // repository's type tables are emptied, the types added to the repository's, and the cache
  // reloaded.
  void SetFileTypes(const std::vector<std::pair<std::string, std::string>>& types) {
    for (VDB::CTable* table : {static_cast<VDB::CTable*>(m_application->GetMIMETable()),
                               static_cast<VDB::CTable*>(m_repository->GetMIMETable())}) {
      VDB::CTransaction transaction(table->GetDatabase(), VDB::CTransaction::kDefaultTimeoutMs);
      VDB::CIterator iterator(table, 0, &transaction);
      VDB::TMIMERecord record;
      while (iterator.GetFirst(record)) iterator.Delete(record);
      if (table == m_repository->GetMIMETable()) {
        for (const auto& [type, flags] : types) {
          record = VDB::TMIMERecord();
          record.Type = type;
          record.Flags = flags;
          iterator.Add(record);
        }
      }
      iterator.Close();
      transaction.Commit();
    }
    m_repository->LoadMIMECache(nullptr, nullptr);
  }

  // Reads revision n of the file in the stream without a transaction, on the test's read
  // path (the buffers are the fixture's, kept from read to read); the content, or nullopt when
  // the repository delivers none.
  std::optional<Bytes> Read(const VDB::TFileRecord& file, const VDB::TStreamRecord& stream,
                            std::uint32_t n, VCM::CSHA1Hash::Digest* hash = nullptr,
                            VDB::CTransaction* transaction = nullptr) {
    VDB::CIterator revisions(m_repository->GetFileRevTable(), 0, transaction);
    if (GetParam() != EReadPath::kStream) {
      if (GetParam() == EReadPath::kBuffersKeepingChains && !m_buffers.Chains)
        m_buffers.Chains = std::make_unique<CRevisionTextCache>(1 << 20);
      if (!m_repository->ReadRevision(file, stream, n, revisions, m_buffers, hash)) {
        EXPECT_EQ(m_buffers.Text.GetLength(), 0u);
        return std::nullopt;
      }
      return Bytes(m_buffers.Text.GetData(), m_buffers.Text.GetData() + m_buffers.Text.GetLength());
    }
    auto text = m_repository->OpenRevisionStream(file, stream, n, revisions, hash);
    if (!text) return std::nullopt;
    return ReadStreamBytes(*text);
  }

  // Replaces the stored data of a revision (its full text, or its reverse delta); without
  // bytes the data is only removed.
  void ReplaceData(const VDB::TFileRevRecord& record, bool delta,
                   const std::optional<Bytes>& bytes) {
    VDB::CTransaction transaction(*m_repository->GetDatabase(),
                                  VDB::CTransaction::kDefaultTimeoutMs);
    m_repository->CreateRevisionWriteStream(&transaction, record, delta, false)->Abort();
    if (bytes) {
      auto out = m_repository->CreateRevisionWriteStream(&transaction, record, delta, false);
      out->Write(bytes->data(), static_cast<std::uint32_t>(bytes->size()));
      out->Close();
    }
    transaction.Commit();
  }

  VDB::TFileRevRecord ReadRecord(std::uint32_t file, std::uint32_t stream,
                                 std::uint32_t revision) {
    VDB::CIterator revisions(m_repository->GetFileRevTable(), 0);
    VDB::TFileRevRecord record;
    record.ID = file;
    record.StreamID = stream;
    record.Revision = revision;
    EXPECT_TRUE(revisions.GetEqual(record));
    return record;
  }

  // The lookups of one row (or of one revision's rows) in the table so far: one read from the
  // database counts its statement (taken from the cache, or prepared) and its query; one that
  // the record cache answers counts as such.
  std::uint32_t Lookups(VDB::CTable& table) {
    auto* database = dynamic_cast<VDB::CDatabaseAbstractCached*>(m_repository->GetDatabase());
    VDB::CTableStatistics::Counters counters{};
    if (database == nullptr || !database->GetTableStatistics(*table.GetPeer(), counters)) {
      ADD_FAILURE() << "the database keeps no statistics of the table";
      return 0;
    }
    return (counters[VDB::kStatGetEqualReads] + counters[VDB::kStatGetEqualPrepares]) / 2 +
           counters[VDB::kStatGetEqualCacheHits];
  }
  // The reverse deltas read from the repository so far: each opens a reader of "revdelta".
  std::uint32_t DeltaReads() { return Lookups(*m_repository->GetRevDeltaTable()); }
  // The file revision records looked up so far.
  std::uint32_t RecordLookups() { return Lookups(*m_repository->GetFileRevTable()); }

  // Reads the file's revisions oldest first through `buffers`, each against its text.
  void ReadOldestFirst(const VDB::TFileRecord& file, const VDB::TStreamRecord& stream,
                       const std::vector<Bytes>& texts, CRepository::TRevisionBuffers& buffers) {
    VDB::CIterator revisions(m_repository->GetFileRevTable(), 0);
    for (std::uint32_t r = 1; r <= texts.size(); ++r) {
      ASSERT_TRUE(m_repository->ReadRevision(file, stream, r, revisions, buffers)) << r;
      ASSERT_EQ(Bytes(buffers.Text.GetData(), buffers.Text.GetData() + buffers.Text.GetLength()),
                texts[r - 1])
          << r;
    }
  }

  // One file's chain of EditedTexts in stream "main", stored whole only at its head.
  struct TEditedChain {
    VDB::TStreamRecord Stream;
    VDB::TFileRecord File;
    std::vector<Bytes> Texts;
    std::size_t Longest = 0;
    std::size_t Shortest = SIZE_MAX;
  };
  // Files with the same chain of EditedTexts in stream "main", stored whole only at its head,
  // one after the other.
  struct TEditedChains {
    VDB::TStreamRecord Stream;
    std::vector<VDB::TFileRecord> Files;
    std::vector<Bytes> Texts;
  };
  TEditedChains AddEditedChains(std::uint32_t revisions, std::size_t files) {
    TEditedChains chains;
    chains.Texts = EditedTexts(revisions);
    CRevisionChainBuilder builder(*m_repository);
    chains.Stream = builder.AddStream("main");
    for (std::size_t i = 0; i < files; ++i) {
      chains.Files.push_back(builder.AddFile({{chains.Stream.ID, revisions}}));
      builder.AddChain(chains.Files.back().ID, chains.Stream.ID, chains.Texts);
    }
    builder.Commit();
    return chains;
  }
  TEditedChain AddEditedChain(std::uint32_t revisions) {
    const TEditedChains chains = AddEditedChains(revisions, 1);
    TEditedChain chain{chains.Stream, chains.Files[0], chains.Texts};
    for (const Bytes& text : chain.Texts) {
      chain.Longest = std::max(chain.Longest, text.size());
      chain.Shortest = std::min(chain.Shortest, text.size());
    }
    return chain;
  }

  std::unique_ptr<CRepository> m_repository;
  CRepository::TRevisionBuffers m_buffers;
};

// ---- chains ---------------------------------------------------------------------------------

// Revisions 1..9 with full texts at 9 (the head) and 4: every revision reads back byte-exact
// with its stored hash, whether the full texts are stored compressed or not.
TEST_P(RepositoryRevisionsTest, EveryRevisionOfAChainReadsBackExactly) {
  const std::vector<Bytes> texts = EditedTexts(9);
  CRevisionChainBuilder builder(*m_repository);
  const VDB::TStreamRecord main = builder.AddStream("main");
  std::vector<VDB::TFileRecord> files;
  for (const std::uint32_t options : {0u, CRevisionChainBuilder::kUncompressed}) {
    files.push_back(builder.AddFile({{main.ID, 9}}));
    builder.AddChain(files.back().ID, main.ID, texts, {4}, options);
  }
  builder.Commit();

  for (const VDB::TFileRecord& file : files) {
    for (std::uint32_t r = 1; r <= 9; ++r) {
      SCOPED_TRACE("file " + std::to_string(file.ID) + " revision " + std::to_string(r));
      VCM::CSHA1Hash::Digest hash{};
      const std::optional<Bytes> text = Read(file, main, r, &hash);
      ASSERT_TRUE(text.has_value());
      EXPECT_EQ(*text, texts[r - 1]);
      EXPECT_EQ(hash, Sha1(texts[r - 1]));
    }
  }
  EXPECT_EQ(Codes(), std::vector<std::string>{});
}

// Reading a chain oldest first with its texts kept: the texts between the revision read and the
// full text above it, and that full text, are kept, and the reads of those revisions take them,
// each once (shown here by removing their stored bytes after the first read: they still read
// back, checked against their own hashes, and fail once taken). Texts rebuilt from a base whose
// check failed are not kept, nor is that base.
TEST_F(RepositoryRevisionsTest, KeptChainTextsServeTheNewerRevisionsOnce) {
  const std::vector<Bytes> texts = EditedTexts(6);
  CRevisionChainBuilder builder(*m_repository);
  const VDB::TStreamRecord main = builder.AddStream("main");
  const VDB::TFileRecord file = builder.AddFile({{main.ID, 6}});
  builder.AddChain(file.ID, main.ID, texts, {}, 0);
  const VDB::TFileRecord wrongHash = builder.AddFile({{main.ID, 3}});
  builder.AddRevision(wrongHash.ID, main.ID, 3, CRevisionChainBuilder::kFullText, Sha1(texts[0]),
                      texts[2]);
  builder.AddRevision(wrongHash.ID, main.ID, 2, 0, Sha1(texts[1]), MakeDelta(texts[2], texts[1]));
  builder.AddRevision(wrongHash.ID, main.ID, 1, 0, Sha1(texts[0]), MakeDelta(texts[1], texts[0]));
  builder.Commit();
  CRepository::TRevisionBuffers buffers;
  buffers.Chains = std::make_unique<CRevisionTextCache>(1 << 20);
  VDB::CIterator revisions(m_repository->GetFileRevTable(), 0);
  const auto read = [&](const VDB::TFileRecord& f, std::uint32_t r) -> std::optional<Bytes> {
    if (!m_repository->ReadRevision(f, main, r, revisions, buffers)) return std::nullopt;
    return Bytes(buffers.Text.GetData(), buffers.Text.GetData() + buffers.Text.GetLength());
  };

  EXPECT_EQ(read(file, 2), texts[1]);
  EXPECT_EQ(buffers.Chains->GetCount(), 4u);  // revisions 3, 4 and 5, and the full text 6
  for (std::uint32_t r = 3; r <= 5; ++r) ReplaceData(ReadRecord(file.ID, main.ID, r), true, {});
  ReplaceData(ReadRecord(file.ID, main.ID, 6), false, {});
  for (std::uint32_t r = 3; r <= 6; ++r) EXPECT_EQ(read(file, r), texts[r - 1]) << r;
  EXPECT_EQ(buffers.Chains->GetCount(), 0u);
  EXPECT_EQ(buffers.Chains->GetBytes(), 0u);
  EXPECT_EQ(Codes(), std::vector<std::string>{});
  // Nothing is kept any more, and the stored bytes are gone.
  EXPECT_FALSE(read(file, 4).has_value());
  EXPECT_EQ(Codes(), std::vector<std::string>{"E0063"});
  EXPECT_FALSE(read(file, 6).has_value());

  m_events.clear();
  EXPECT_EQ(read(wrongHash, 1), texts[0]);
  EXPECT_EQ(Codes(), std::vector<std::string>{"E0064"});
  EXPECT_EQ(buffers.Chains->GetCount(), 0u);
}

// A long chain (400 revisions, only the newest stored whole) read oldest first, with room for
// about two dozen texts: each revision is rebuilt from a text kept near above it, not from the
// full text whenever the texts right above it are gone. Keeping every text of a walk, the room
// holds only the two dozen right above the revision read, and every two dozen reads walk down
// from the full text again: about 1,900 deltas in all. With the spacing, about 2.5 a revision.
TEST_F(RepositoryRevisionsTest, ALongChainReadOldestFirstTakesAFewDeltasARevision) {
  constexpr std::uint32_t kRevisions = 400;
  const TEditedChain chain = AddEditedChain(kRevisions);
  const std::vector<Bytes>& texts = chain.Texts;
  const VDB::TStreamRecord& main = chain.Stream;
  const VDB::TFileRecord& file = chain.File;
  const std::size_t longest = chain.Longest;
  CRepository::TRevisionBuffers buffers;
  buffers.Chains = std::make_unique<CRevisionTextCache>(24 * longest);
  const std::uint32_t before = DeltaReads();

  ASSERT_NO_FATAL_FAILURE(ReadOldestFirst(file, main, texts, buffers));
  EXPECT_LE(DeltaReads() - before, 3 * kRevisions);
  EXPECT_LE(buffers.Chains->GetBytes(), 24 * longest);
  EXPECT_EQ(Codes(), std::vector<std::string>{});
}

// A chain of large texts (each above an eighth of the room, none above a third), read oldest
// first: the walk down keeps the texts right above the revision read as far as the room goes, so
// most reads are lookups. Keeping none of them, every read walks down from the full text again:
// 276 deltas for 24 revisions.
TEST_F(RepositoryRevisionsTest, AChainOfLargeTextsReadOldestFirstKeepsTheNextTexts) {
  constexpr std::uint32_t kRevisions = 24;
  const TEditedChain chain = AddEditedChain(kRevisions);
  const std::size_t room = 4 * chain.Longest;
  ASSERT_GT(chain.Shortest, room / 8);
  CRepository::TRevisionBuffers buffers;
  buffers.Chains = std::make_unique<CRevisionTextCache>(room, 1);
  const std::uint32_t before = DeltaReads();

  ASSERT_NO_FATAL_FAILURE(ReadOldestFirst(chain.File, chain.Stream, chain.Texts, buffers));
  EXPECT_LE(DeltaReads() - before, 4 * kRevisions);
  EXPECT_LE(buffers.Chains->GetBytes(), room);
  EXPECT_EQ(Codes(), std::vector<std::string>{});
}

// A file stored whole every eighth revision, read oldest first with no room for texts, as a file
// edited seldom is read in a long history: every read walks down from the full text above it.
// The first walk through a stretch reads the records of its revisions on the way up; the later
// ones know them for delta revisions and look up only the record of the full text. Without
// that, the stretch's records are looked up again on every walk, nearly twice as many lookups.
TEST_F(RepositoryRevisionsTest, WalksThroughAStretchLookUpItsRecordsOnce) {
  constexpr std::uint32_t kStretch = 8;
  constexpr std::uint32_t kRevisions = 2 * kStretch;
  const std::vector<Bytes> texts = EditedTexts(kRevisions);
  CRevisionChainBuilder builder(*m_repository);
  const VDB::TStreamRecord main = builder.AddStream("main");
  const VDB::TFileRecord file = builder.AddFile({{main.ID, kRevisions}});
  builder.AddChain(file.ID, main.ID, texts, {kStretch});
  builder.Commit();
  CRepository::TRevisionBuffers buffers;
  buffers.Chains = std::make_unique<CRevisionTextCache>(1);  // keeps no text
  const std::uint32_t before = RecordLookups();

  ASSERT_NO_FATAL_FAILURE(ReadOldestFirst(file, main, texts, buffers));
  EXPECT_EQ(buffers.Chains->GetCount(), 0u);
  // Each read looks up its own record and, walking, the full text's; the first walk of each
  // stretch also the records of the stretch's other delta revisions.
  const std::uint32_t walks = kRevisions - 2;
  EXPECT_LE(RecordLookups() - before, kRevisions + walks + 2 * (kStretch - 2));
  EXPECT_TRUE(buffers.Chains->IsDeltaRevision({file.ID, main.ID, kStretch + 2}));
  EXPECT_FALSE(buffers.Chains->IsDeltaRevision({file.ID, main.ID, kStretch}));
  EXPECT_EQ(Codes(), std::vector<std::string>{});
}

// Many files of a few revisions each, read as an export of a wide history reads them: the
// first revision of every file, then the second of every file, and so on, with a room that
// holds the texts of two files' walks. Without a spill, the texts the first walk of a file kept
// are gone by its next read, and nearly every read walks down from the full text again. With a
// spill, each file's chain is walked once (its first read) and every later revision comes back
// from the spill; a spill that refuses its writes leaves the reads as without one. Every text
// reads back exactly in each case.
TEST_F(RepositoryRevisionsTest, TextsTheRoomLetsGoOfComeBackFromTheSpill) {
  constexpr std::uint32_t kFiles = 30;
  constexpr std::uint32_t kRevisions = 6;
  const std::vector<Bytes> texts = EditedTexts(kRevisions);
  std::size_t longest = 0;
  for (const Bytes& text : texts) longest = std::max(longest, text.size());
  CRevisionChainBuilder builder(*m_repository);
  const VDB::TStreamRecord main = builder.AddStream("main");
  std::vector<VDB::TFileRecord> files;
  for (std::uint32_t f = 0; f < kFiles; ++f) {
    files.push_back(builder.AddFile({{main.ID, kRevisions}}));
    builder.AddChain(files.back().ID, main.ID, texts);
  }
  builder.Commit();
  const std::uint32_t firstWalks = kFiles * (kRevisions - 1);

  enum class ESpill { kNone, kFile, kRefusingWrites };
  const struct {
    const char* name;
    ESpill spill;
  } cases[] = {{"no spill", ESpill::kNone},
               {"spill", ESpill::kFile},
               {"spill refusing writes", ESpill::kRefusingWrites}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KORVAN::Test::TempDir temp;
    const std::size_t room = 2 * kRevisions * (longest + 64);
    CRepository::TRevisionBuffers buffers;
    buffers.Chains = std::make_unique<CRevisionTextCache>(room, 64, true);
    if (c.spill == ESpill::kFile) {
      std::unique_ptr<Platform::CSpillFile> spill = Platform::CSpillFile::Create(temp.Path());
      ASSERT_TRUE(spill);
      buffers.Chains->SetSpill(std::move(spill), std::uint64_t{1} << 30);
    } else if (c.spill == ESpill::kRefusingWrites) {
      buffers.Chains->SetSpill(
          std::make_unique<Platform::CSpillFile>(::open("/dev/null", O_RDONLY | O_CLOEXEC)),
          std::uint64_t{1} << 30);
    }
    VDB::CIterator revisions(m_repository->GetFileRevTable(), 0);
    const std::uint32_t before = DeltaReads();
    for (std::uint32_t r = 1; r <= kRevisions; ++r) {
      for (const VDB::TFileRecord& file : files) {
        ASSERT_TRUE(m_repository->ReadRevision(file, main, r, revisions, buffers)) << r;
        ASSERT_EQ(Bytes(buffers.Text.GetData(), buffers.Text.GetData() + buffers.Text.GetLength()),
                  texts[r - 1])
            << "file " << file.ID << " revision " << r;
        ASSERT_LE(buffers.Chains->GetBytes(), room);
      }
    }
    const std::uint32_t deltas = DeltaReads() - before;
    if (c.spill == ESpill::kFile) {
      EXPECT_EQ(deltas, firstWalks);
      EXPECT_GT(buffers.Chains->GetSpillEnd(), 0u);
      EXPECT_EQ(buffers.Chains->GetSpilledCount(), 0u);  // every spilled text was taken
      EXPECT_FALSE(buffers.Chains->HasSpillFailed());
    } else {
      EXPECT_GT(deltas, 2 * firstWalks);
      EXPECT_EQ(buffers.Chains->HasSpillFailed(), c.spill == ESpill::kRefusingWrites);
    }
    // The spill's file has no name in the temporary folder.
    EXPECT_TRUE(std::filesystem::is_empty(temp.Path()));
  }
  EXPECT_EQ(Codes(), std::vector<std::string>{});
}

// A chain is rebuilt in the text's buffer and the scratch buffer by turns, and the two change
// places. After a large file (1.5 MB) has been read, the block it grew must stay with the text
// when a small chain is rebuilt afterwards: else the scratch buffer keeps it, the next read of
// the large file grows a second one, and the memory kept follows how large and small reads
// interleave instead of the largest file.
TEST_F(RepositoryRevisionsTest, TheBlockOfTheLargestTextStaysWithTheText) {
  std::string large;
  for (std::uint32_t line = 0; large.size() < (3u << 19); ++line)
    large += "line " + std::to_string(line * 7919 % 100003) + " of a large file\n";
  const std::vector<Bytes> small = EditedTexts(3);
  CRevisionChainBuilder builder(*m_repository);
  const VDB::TStreamRecord main = builder.AddStream("main");
  const VDB::TFileRecord largeFile = builder.AddFile({{main.ID, 1}});
  builder.AddChain(largeFile.ID, main.ID, {FromText(large)});
  const VDB::TFileRecord smallFile = builder.AddFile({{main.ID, 3}});
  builder.AddChain(smallFile.ID, main.ID, small);
  builder.Commit();
  CRepository::TRevisionBuffers buffers;
  VDB::CIterator revisions(m_repository->GetFileRevTable(), 0);

  for (int turn = 0; turn < 2; ++turn) {
    for (const auto& [file, revision, expected] :
         {std::tuple(largeFile, 1u, FromText(large)), std::tuple(smallFile, 1u, small[0]),
          std::tuple(smallFile, 2u, small[1])}) {
      SCOPED_TRACE("turn " + std::to_string(turn) + " file " + std::to_string(file.ID) +
                   " revision " + std::to_string(revision));
      ASSERT_TRUE(m_repository->ReadRevision(file, main, revision, revisions, buffers));
      EXPECT_EQ(Bytes(buffers.Text.GetData(), buffers.Text.GetData() + buffers.Text.GetLength()),
                expected);
      EXPECT_GE(buffers.Text.GetCapacity(), large.size());
      EXPECT_LT(buffers.Older.GetCapacity(), large.size());
    }
  }
  EXPECT_EQ(Codes(), std::vector<std::string>{});
}

// A full text opens as the stored bytes, raw, in the mode its Options choose, with the text bit
// for a type that is not binary and line-end detection for a type with "L"; a rebuilt revision
// is a memory stream of mode 0.
TEST_P(RepositoryRevisionsTest, StreamModesFollowOptionsAndFileType) {
  struct Case {
    std::uint32_t options;
    const char* type;
    VFH::StreamFlags mode;
  };
  const Case cases[] = {
      {0, "text/plain", 0x0043},
      {0, "application/octet-stream", 0x0042},
      {0, "text/lines", 0x1043},
      {CRevisionChainBuilder::kUncompressed, "text/plain", 0x0041},
      {0x100, "text/plain", 0x2041},
      {0x100 | CRevisionChainBuilder::kUncompressed, "application/octet-stream", 0x2040},
  };
  const std::vector<Bytes> texts = EditedTexts(2);
  CRevisionChainBuilder builder(*m_repository);
  const VDB::TStreamRecord main = builder.AddStream("main");
  std::vector<VDB::TFileRecord> files;
  for (const Case& c : cases) {
    files.push_back(builder.AddFile({{main.ID, 2}}));
    builder.AddChain(files.back().ID, main.ID, texts, {}, c.options, c.type);
  }
  builder.Commit();

  VDB::CIterator revisions(m_repository->GetFileRevTable(), 0);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].mode);
    auto head = m_repository->OpenRevisionStream(files[i], main, 2, revisions);
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head->GetMode(), cases[i].mode);
    EXPECT_EQ(ReadStreamBytes(*head), texts[1]);
    auto older = m_repository->OpenRevisionStream(files[i], main, 1, revisions);
    ASSERT_NE(older, nullptr);
    EXPECT_EQ(older->GetMode(), 0);
    EXPECT_EQ(ReadStreamBytes(*older), texts[0]);
  }
  EXPECT_EQ(Codes(), std::vector<std::string>{});
}

// A type with "H" keeps only its head: every revision reads as the head.
TEST_P(RepositoryRevisionsTest, AHeadOnlyTypeAnswersWithTheHead) {
  const std::vector<Bytes> texts = EditedTexts(3);
  CRevisionChainBuilder builder(*m_repository);
  const VDB::TStreamRecord main = builder.AddStream("main");
  const VDB::TFileRecord file = builder.AddFile({{main.ID, 3}});
  builder.AddChain(file.ID, main.ID, texts, {}, 0, "text/head-only");
  builder.Commit();
  VCM::CSHA1Hash::Digest hash{};
  EXPECT_EQ(Read(file, main, 1, &hash), texts[2]);
  EXPECT_EQ(hash, Sha1(texts[2]));
}

TEST_P(RepositoryRevisionsTest, UnknownFileTypesFallBackToTheGenericType) {
  EXPECT_EQ(m_repository->GetMIMERecord("text/lines").Flags, "L");
  EXPECT_EQ(m_repository->GetMIMERecord("Text/Lines").Type, "application/generic");
  EXPECT_EQ(Codes(), std::vector<std::string>{"E0072"});
  EXPECT_EQ(m_events[0].Text, "Unknown file type Text/Lines.");

  SetFileTypes({{"text/plain", ""}});
  m_events.clear();
  const VDB::TMIMERecord fallback = m_repository->GetMIMERecord("image/png");
  EXPECT_EQ(fallback.Type, "");
  EXPECT_EQ(fallback.Flags, "A");
  ASSERT_EQ(Codes(), (std::vector<std::string>{"E0072", "E0072"}));
  EXPECT_EQ(m_events[0].Text, "Unknown file type image/png.");
  EXPECT_EQ(m_events[1].Text, "Unknown file type application/generic.");
}

TEST_P(RepositoryRevisionsTest, RevisionsOutsideTheChainAreReported) {
  CRevisionChainBuilder builder(*m_repository);
  const VDB::TStreamRecord main = builder.AddStream("main");
  const VDB::TStreamRecord child = builder.AddStream("child", {main.ID});
  const VDB::TStreamRecord other = builder.AddStream("other");
  const VDB::TFileRecord file = builder.AddFile({{main.ID, 3}});
  const std::vector<Bytes> texts = EditedTexts(3);
  builder.AddChain(file.ID, main.ID, texts);
  builder.Commit();
  ASSERT_EQ(file.ID, 1u);
  ASSERT_EQ(child.ID, 2u);

  struct Case {
    const VDB::TStreamRecord* stream;
    std::uint32_t revision;
    const char* code;
    const char* text;
  };
  const Case cases[] = {
      {&main, 0, "E0059", "Request for invalid revision 0 for file 1 in stream 1."},
      {&main, 4, "E0059", "Request for invalid revision 4 for file 1 in stream 1."},
      {&child, 2, "E0058", "Request for invalid revision 2 for file 1 in stream 2."},
      {&other, 1, "E0070", "Unable to locate stream information for file 1 in stream other."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    m_events.clear();
    EXPECT_FALSE(Read(file, *c.stream, c.revision).has_value());
    ASSERT_EQ(Codes(), std::vector<std::string>{c.code});
    EXPECT_EQ(m_events[0].Text, c.text);
  }
  // Never changed in the child stream: its revision 1 is the base stream's head.
  m_events.clear();
  EXPECT_EQ(Read(file, child, 1), texts[2]);
  EXPECT_EQ(Codes(), std::vector<std::string>{});
}

// A walk up a chain to its full text takes each record after the first as the next one in key
// order where it can: a revision without its record is reported as missing, never passed over
// for the next revision's record, and the records of the file that follows in key order are not
// taken for the chain's. The revisions above the gap read as before.
TEST_P(RepositoryRevisionsTest, AWalkUpAChainReportsARevisionWithoutARecord) {
  const TEditedChains chains = AddEditedChains(5, 2);
  const VDB::TStreamRecord& main = chains.Stream;
  const VDB::TFileRecord& gap = chains.Files[0];
  const VDB::TFileRecord& next = chains.Files[1];
  const std::vector<Bytes>& texts = chains.Texts;
  ASSERT_EQ(gap.ID, 1u);
  {
    VDB::CTransaction transaction(*m_repository->GetDatabase(),
                                  VDB::CTransaction::kDefaultTimeoutMs);
    VDB::CIterator revisions(m_repository->GetFileRevTable(), 0, &transaction);
    VDB::TFileRevRecord record = ReadRecord(gap.ID, main.ID, 3);
    revisions.Delete(record);
    revisions.Close();
    transaction.Commit();
  }
  m_events.clear();

  EXPECT_EQ(Read(gap, main, 4), texts[3]);
  EXPECT_FALSE(Read(gap, main, 1).has_value());
  ASSERT_EQ(Codes(), std::vector<std::string>{"E0063"});
  EXPECT_EQ(m_events[0].Text, "Unable to read revision 3 of file 1 in stream main.");
  m_events.clear();
  for (std::uint32_t r = 1; r <= 5; ++r) EXPECT_EQ(Read(next, main, r), texts[r - 1]) << r;
  EXPECT_EQ(Codes(), std::vector<std::string>{});
}

// Revision 2 of the file in the child stream was taken over from revision 2 in main (a delta
// revision there); revision 1 of a second file in the child is revision 1 of the first file.
TEST_P(RepositoryRevisionsTest, IntegrationRevisionsReadTheirOrigin) {
  CRevisionChainBuilder builder(*m_repository);
  const VDB::TStreamRecord main = builder.AddStream("main");
  const VDB::TStreamRecord child = builder.AddStream("child", {main.ID});
  const std::vector<Bytes> texts = EditedTexts(3);
  const VDB::TFileRecord file = builder.AddFile({{main.ID, 3}, {child.ID, 2}});
  const VDB::TFileRecord copy = builder.AddFile({{child.ID, 1}});
  builder.AddChain(file.ID, main.ID, texts);
  builder.AddRevision(file.ID, child.ID, 1, CRevisionChainBuilder::kFullText, Sha1(texts[0]),
                      texts[0]);
  VDB::CIterator revisions(m_repository->GetFileRevTable(), 0, &builder.Transaction());
  VDB::TFileRevRecord taken;
  taken.ID = file.ID;
  taken.StreamID = main.ID;
  taken.Revision = 2;
  VDB::TFileRevRecord integrated = builder.AddRevision(
      file.ID, child.ID, 2, CRevisionChainBuilder::kIntegration, Sha1(texts[1]), {});
  integrated.Integrations.Add(VDB::MakeIntegration(taken));
  revisions.Update(integrated);
  VDB::TFileRevRecord fromOtherFile = builder.AddRevision(
      copy.ID, child.ID, 1, CRevisionChainBuilder::kIntegration, Sha1(texts[0]), {});
  VCM::TIntegration entry;
  entry.Stream = main.ID;
  entry.File = file.ID;
  entry.Revisions.Add(1);  // no base revision: the first integrated one counts
  fromOtherFile.Integrations.Add(entry);
  revisions.Update(fromOtherFile);
  revisions.Close();
  builder.Commit();

  VCM::CSHA1Hash::Digest hash{};
  EXPECT_EQ(Read(file, child, 2, &hash), texts[1]);
  EXPECT_EQ(hash, Sha1(texts[1]));
  EXPECT_EQ(Read(copy, child, 1), texts[0]);
  EXPECT_EQ(Codes(), std::vector<std::string>{});
}

// An integration revision that names itself is damaged data: reported, not followed until the
// stack runs out.
TEST_P(RepositoryRevisionsTest, AnIntegrationCycleIsReportedNotFollowedForever) {
  CRevisionChainBuilder builder(*m_repository);
  const VDB::TStreamRecord main = builder.AddStream("main");
  const VDB::TFileRecord file = builder.AddFile({{main.ID, 1}});
  VDB::TFileRevRecord self =
      builder.AddRevision(file.ID, main.ID, 1, CRevisionChainBuilder::kIntegration, {}, {});
  self.Integrations.Add(VDB::MakeIntegration(self));
  VDB::CIterator(m_repository->GetFileRevTable(), 0, &builder.Transaction()).Update(self);
  builder.Commit();

  EXPECT_FALSE(Read(file, main, 1).has_value());
  EXPECT_EQ(Codes(), std::vector<std::string>{"E0069"});
  EXPECT_EQ(TextOf("E0069"), "Unable to retrieve file revision 1,1,1.");
}

// ---- damage ---------------------------------------------------------------------------------

// Revisions 1..4 of two files; the reverse delta of revision 2 is damaged in the first and
// missing in the second. Revision 3 still reads; revision 1, which needs that delta, is
// reported and not delivered.
TEST_P(RepositoryRevisionsTest, DamagedOrMissingDeltasAreReportedWithoutACrash) {
  const TEditedChains chains = AddEditedChains(4, 2);
  const VDB::TStreamRecord& main = chains.Stream;
  const VDB::TFileRecord& damaged = chains.Files[0];
  const VDB::TFileRecord& missing = chains.Files[1];
  const std::vector<Bytes>& texts = chains.Texts;
  Bytes delta = MakeDelta(texts[2], texts[1]);
  delta[delta.size() / 2] ^= 0x04;
  ReplaceData(ReadRecord(damaged.ID, main.ID, 2), true, delta);
  ReplaceData(ReadRecord(missing.ID, main.ID, 2), true, std::nullopt);

  struct Case {
    const VDB::TFileRecord* file;
    const char* code;
    const char* text;
  };
  const Case cases[] = {
      {&damaged, "E0066", "Unable to apply reverse delta (-3) for revision 2 of file 1 in stream main."},
      {&missing, "E0065", "Unable to read reverse delta for revision 2 of file 2 in stream main."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    m_events.clear();
    EXPECT_EQ(Read(*c.file, main, 3), texts[2]);
    EXPECT_FALSE(Read(*c.file, main, 1).has_value());
    ASSERT_EQ(Codes(), std::vector<std::string>{c.code});
    EXPECT_EQ(m_events[0].Text, c.text);
  }
}

// A base text whose hash does not match is reported (711) and its stored hash stays as it is,
// also when the read runs in a transaction: writing the hash of the data that failed would hide
// the damage from every later reader. The rebuild goes on; what it delivers must still match
// the requested revision's own hash.
TEST_P(RepositoryRevisionsTest, ABaseThatFailsItsHashIsReportedAndItsHashKept) {
  const std::vector<Bytes> texts = EditedTexts(3);
  CRevisionChainBuilder builder(*m_repository);
  const VDB::TStreamRecord main = builder.AddStream("main");
  // File 1: the stored base text is damaged. File 2: the text is sound, its stored hash not.
  const VDB::TFileRecord damagedText = builder.AddFile({{main.ID, 3}});
  builder.AddChain(damagedText.ID, main.ID, texts, {}, CRevisionChainBuilder::kUncompressed);
  const VDB::TFileRecord wrongHash = builder.AddFile({{main.ID, 3}});
  builder.AddRevision(wrongHash.ID, main.ID, 3,
                      CRevisionChainBuilder::kFullText | CRevisionChainBuilder::kUncompressed,
                      Sha1(texts[0]), texts[2]);
  builder.AddRevision(wrongHash.ID, main.ID, 2, 0, Sha1(texts[1]), MakeDelta(texts[2], texts[1]));
  builder.Commit();
  // Every byte damaged, so that the delta cannot avoid the damage.
  Bytes damaged = texts[2];
  for (auto& b : damaged) b ^= 0x01;
  const VDB::TFileRevRecord base = ReadRecord(damagedText.ID, main.ID, 3);
  ReplaceData(base, false, damaged);

  VDB::CTransaction transaction(*m_repository->GetDatabase(),
                                VDB::CTransaction::kDefaultTimeoutMs);
  EXPECT_FALSE(Read(damagedText, main, 2, nullptr, &transaction).has_value());
  ASSERT_EQ(Codes(), (std::vector<std::string>{"E0064", "E0066"}));
  EXPECT_EQ(m_events[0].Text, "Revision 3 of file 1 in stream main doesn't match hash.");

  m_events.clear();
  EXPECT_EQ(Read(wrongHash, main, 2, nullptr, &transaction), texts[1]);
  EXPECT_EQ(Codes(), std::vector<std::string>{"E0064"});
  EXPECT_EQ(m_events[0].Text, "Revision 3 of file 2 in stream main doesn't match hash.");
  transaction.Commit();

  EXPECT_EQ(CountCode("W0518"), 0);
  EXPECT_EQ(ReadRecord(damagedText.ID, main.ID, 3).RevHash, Sha1(texts[2]));
  EXPECT_EQ(ReadRecord(wrongHash.ID, main.ID, 3).RevHash, Sha1(texts[0]));
}

// Full texts and rebuilt texts are checked against their own stored hash before they are handed
// out; a revision without a recorded hash (all zero) is delivered unchecked.
TEST_P(RepositoryRevisionsTest, ATextThatDoesNotMatchItsHashIsNotDelivered) {
  const std::vector<Bytes> texts = EditedTexts(2);
  CRevisionChainBuilder builder(*m_repository);
  const VDB::TStreamRecord main = builder.AddStream("main");
  const VDB::TFileRecord file = builder.AddFile({{main.ID, 2}});
  builder.AddRevision(file.ID, main.ID, 2, CRevisionChainBuilder::kFullText, Sha1(texts[0]),
                      texts[1]);
  builder.AddRevision(file.ID, main.ID, 1, 0, Sha1(texts[1]), MakeDelta(texts[1], texts[0]));
  const VDB::TFileRecord unhashed = builder.AddFile({{main.ID, 1}});
  builder.AddRevision(unhashed.ID, main.ID, 1, CRevisionChainBuilder::kFullText, {}, texts[0]);
  builder.Commit();

  EXPECT_FALSE(Read(file, main, 2).has_value());
  EXPECT_EQ(Codes(), std::vector<std::string>{"E0064"});
  EXPECT_EQ(m_events[0].Text, "Revision 2 of file 1 in stream main doesn't match hash.");
  m_events.clear();
  EXPECT_FALSE(Read(file, main, 1).has_value());
  EXPECT_EQ(TextOf("E0064"), "Revision 1 of file 1 in stream main doesn't match hash.");
  m_events.clear();
  EXPECT_EQ(Read(unhashed, main, 1), texts[0]);
  EXPECT_EQ(Codes(), std::vector<std::string>{});
}

// ---- change items and attachments -----------------------------------------------------------

TEST_P(RepositoryRevisionsTest, ChangeItemsWholeAndAsForwardDeltas) {
  const std::vector<Bytes> texts = EditedTexts(3);
  CRevisionChainBuilder builder(*m_repository);
  const VDB::TStreamRecord main = builder.AddStream("main");
  const VDB::TFileRecord file = builder.AddFile({{main.ID, 2}});
  builder.AddChain(file.ID, main.ID, {texts[0], texts[1]});
  builder.Commit();

  const auto upload = [&](const VDB::TWSChangeItemRecord& item, const Bytes& data) {
    VDB::CTransaction transaction(*m_repository->GetDatabase(),
                                  VDB::CTransaction::kDefaultTimeoutMs);
    auto out = m_repository->CreateChangeItemWriteStream(&transaction, item);
    ASSERT_NE(out, nullptr);
    out->Write(data.data(), static_cast<std::uint32_t>(data.size()));
    out->Close();
    transaction.Commit();
  };
  const auto read = [&](const VDB::TWSChangeItemRecord& item) -> std::optional<Bytes> {
    auto in = m_repository->OpenChangeItemStream(nullptr, item);
    if (!in) return std::nullopt;
    return ReadStreamBytes(*in);
  };

  VDB::TWSChangeItemRecord whole;
  whole.ID = 100;
  upload(whole, FromText("a first upload that is longer than the second one"));
  upload(whole, texts[2]);  // replaces the first
  EXPECT_EQ(read(whole), texts[2]);

  VDB::TWSChangeItemRecord delta;
  delta.ID = 101;
  delta.IsFwdDelta = 1;
  delta.File = file.ID;
  delta.Stream = main.ID;
  delta.IntegratedRev = 1;
  upload(delta, MakeDelta(texts[0], texts[2]));  // from revision 1 to the new text
  EXPECT_EQ(read(delta), texts[2]);
  delta.IntegratedRev = 2;  // another base: the delta does not apply
  EXPECT_FALSE(read(delta).has_value());
  EXPECT_EQ(Codes(), std::vector<std::string>{});
}

TEST_P(RepositoryRevisionsTest, AttachmentsWriteReadAndDelete) {
  for (const bool isTask : {false, true}) {
    SCOPED_TRACE(isTask);
    const Bytes data = FromText(isTask ? "task attachment" : "issue attachment");
    {
      VDB::CTransaction transaction(*m_repository->GetDatabase(),
                                    VDB::CTransaction::kDefaultTimeoutMs);
      auto out = m_repository->CreateAttachmentWriteStream(&transaction, 5, isTask);
      ASSERT_NE(out, nullptr);
      out->Write(data.data(), static_cast<std::uint32_t>(data.size()));
      out->Close();
      transaction.Commit();
    }
    auto in = m_repository->OpenAttachmentStream(5, isTask);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(ReadStreamBytes(*in), data);

    VDB::CTransaction transaction(*m_repository->GetDatabase(),
                                  VDB::CTransaction::kDefaultTimeoutMs);
    EXPECT_TRUE(m_repository->DeleteAttachmentData(&transaction, 5, isTask));
    EXPECT_TRUE(m_repository->DeleteAttachmentData(&transaction, 6, isTask));  // nothing there
    transaction.Commit();
    m_events.clear();
    EXPECT_EQ(m_repository->OpenAttachmentStream(5, isTask), nullptr);
    EXPECT_EQ(Codes(), std::vector<std::string>{"W0442"});
    EXPECT_EQ(m_events[0].Text,
              "Failed to read issue attachment file with id '5'. Failed to get cursor for "
              "transaction.");
  }
}

INSTANTIATE_TEST_SUITE_P(ReadPaths, RepositoryRevisionsTest,
                         ::testing::Values(EReadPath::kStream, EReadPath::kBuffers,
                                           EReadPath::kBuffersKeepingChains),
                         [](const ::testing::TestParamInfo<EReadPath>& path) {
                           return path.param == EReadPath::kStream    ? "Stream"
                                  : path.param == EReadPath::kBuffers ? "Buffers"
                                                                      : "BuffersKeepingChains";
                         });

}  // namespace
}  // namespace KORVAN::VSM::Test
