#include "vdb_sqlite/CBinReadPeerSQLite.h"
#include "vdb_sqlite/CBinWritePeerSQLite.h"

#include <gtest/gtest.h>
#include <snappy.h>

#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "SQLiteBinaryTable.h"
#include "support/FragmentTestData.h"
#include "support/TempDir.h"
#include "vcm/CSHA256Hash.h"
#include "vcm/TextUtils.h"
#include "vdb/CDatabase.h"
#include "vdb/CRevisionReadHold.h"
#include "vdb/CTransaction.h"
#include "vdb/DatabaseExceptions.h"
#include "vdb/DatabaseRegistry.h"
#include "vdb_sqlite/Messages.h"

namespace KORVAN::VDB {
namespace {

using Test::BinaryLayout;
using Test::Bytes;
using Test::CompressibleBytes;
using Test::Concat;
using Test::CSQLiteBinaryTable;
using Test::FailureOf;
using Test::RandomBytes;
using Test::RowText;
using Test::Sha256;
using Test::SnappyAsLongAsData;
using Test::TReadOnlyStore;
using Test::Triple;

constexpr Triple kTriple{1, 2, 3};
constexpr std::uint32_t kPiece = CBinWritePeerSQLite::kPieceSize;

class BinPeersSQLiteTest : public ::testing::Test {
 protected:
  explicit BinPeersSQLiteTest(BinaryLayout layout = BinaryLayout::Fragments)
      : m_table(m_folder.Path(), layout) {}

  CTablePeerSQLite& Peer() { return m_table.Peer(); }
  sqlite3* Main() { return m_table.Main(); }
  sqlite3* Blob() { return m_table.Blob(); }

  std::unique_ptr<CBinWritePeer> Writer(Triple key, CTransaction* transaction = nullptr) {
    return std::unique_ptr<CBinWritePeer>(
        Peer().CreateBinWritePeer(transaction, key.file, key.stream, key.revision));
  }
  std::unique_ptr<CBinReadPeer> Reader(Triple key, CTransaction* transaction = nullptr) {
    return std::unique_ptr<CBinReadPeer>(
        Peer().CreateBinReadPeer(transaction, key.file, key.stream, key.revision));
  }

  // Writes the bytes through one writer in Writes of `piece` bytes (0: one Write), finishes.
  void Store(Triple key, const Bytes& data, std::uint32_t piece = 0,
             CTransaction* transaction = nullptr, bool prepare = false) {
    auto writer = Writer(key, transaction);
    if (prepare) writer->Prepare();
    const std::size_t step = piece == 0 ? std::max<std::size_t>(data.size(), 1) : piece;
    std::size_t at = 0;
    do {
      const std::size_t n = std::min(step, data.size() - at);
      writer->Write(data.data() + at, static_cast<std::uint32_t>(n));
      at += n;
    } while (at < data.size());
    writer->Finish();
  }
  // Removes every row, count and fragment of the table, from both files.
  void EmptyTheStore() {
    SQLiteTest::Execute(Main(), "DELETE FROM revision");
    SQLiteTest::Execute(Main(), "DELETE FROM revision_frags");
    SQLiteTest::Execute(Blob(), "DELETE FROM revision");
  }
  // Stores the bytes in a transaction of their own.
  void StoreCommitted(Triple key, const Bytes& data) {
    CTransaction transaction(m_table.Database(), CTransaction::kDefaultTimeoutMs);
    Store(key, data, 0, &transaction);
    transaction.Commit();
  }

  // Reads the revision to its end with Reads of `maximum` bytes.
  Bytes ReadAll(CBinReadPeer& reader, std::uint32_t maximum = 512) {
    Bytes all;
    Bytes buffer(maximum);
    while (const std::uint32_t n = reader.Read(buffer.data(), maximum))
      all.insert(all.end(), buffer.begin(), buffer.begin() + n);
    return all;
  }
  Bytes ReadAll(Triple key, bool prepare = false) {
    auto reader = Reader(key);
    if (!reader) {
      ADD_FAILURE() << "no reader";
      return {};
    }
    if (prepare) reader->Prepare();
    return ReadAll(*reader);
  }

  std::vector<std::string> Rows(Triple key) {
    return SQLiteTest::Rows(
        Main(), "SELECT fragment||' '||len||' '||lower(hex(sha256)) FROM revision WHERE fileid=" +
                    std::to_string(key.file) + " AND streamid=" + std::to_string(key.stream) +
                    " AND revision=" + std::to_string(key.revision) + " ORDER BY fragment");
  }
  // "refs type" of the fragment of the bytes; "" when there is none.
  std::string Fragment(const Bytes& piece) {
    const auto hash = Sha256(piece);
    const auto texts = SQLiteTest::Rows(
        Main(), "SELECT refs||' '||type FROM revision_frags WHERE lower(hex(sha256))='" +
                    VCM::ToHexString(hash.data(), hash.size()) + "'");
    return texts.empty() ? "" : texts.front();
  }
  // Every fragment's refs equals the number of rows naming its hash, and every hash a row
  // names has a fragment.
  void ExpectCountsMatchRows() {
    EXPECT_EQ(SQLiteTest::QueryInt(Main(),
                                   "SELECT COUNT(*) FROM revision_frags f WHERE refs <> "
                                   "(SELECT COUNT(*) FROM revision r WHERE r.sha256=f.sha256)"),
              0);
    EXPECT_EQ(SQLiteTest::QueryInt(Main(),
                                   "SELECT COUNT(*) FROM revision r WHERE NOT EXISTS "
                                   "(SELECT 1 FROM revision_frags f WHERE f.sha256=r.sha256)"),
              0);
  }

  // The store's committed state, copied into `into` without a log beside it: a read-only
  // database opens the copy as immutable, as the exporter opens files that no writer has open.
  void CopyCommitted(const std::filesystem::path& into) {
    for (const std::string file : {"x.db", "x_blob.db"}) {
      // The file with its log; the last connection to close puts the log into the file and
      // removes it.
      for (const char* suffix : {"", "-wal"})
        if (std::filesystem::exists(m_folder / (file + suffix)))
          std::filesystem::copy_file(m_folder / (file + suffix), into / (file + suffix));
      SQLiteTest::CPlainConnection(into / file).Execute("PRAGMA wal_checkpoint(TRUNCATE)");
      EXPECT_FALSE(std::filesystem::exists(into / (file + "-wal")));
    }
  }
  // The row directory of the read-only database's binary table (null when it has none).
  static const CRevisionRowDirectory* RowDirectoryOf(TReadOnlyStore& store) {
    return static_cast<CTablePeerSQLite*>(store.table->GetPeer())
        ->GetFragmentStore()
        .GetRowDirectory();
  }
  // The revision read whole by the read-only database's reader in Reads of `maximum` bytes;
  // `found` says whether it had a reader for it.
  static Bytes ReadOnlyRead(TReadOnlyStore& store, Triple key, std::uint32_t maximum,
                            bool& found) {
    const std::unique_ptr<CBinReadPeer> reader(
        store.table->GetPeer()->CreateBinReadPeer(nullptr, key.file, key.stream, key.revision));
    found = reader != nullptr;
    Bytes all;
    if (reader) {
      Bytes buffer(maximum);
      while (const std::uint32_t n = reader->Read(buffer.data(), maximum))
        all.insert(all.end(), buffer.begin(), buffer.begin() + n);
    }
    return all;
  }

  KORVAN::Test::TempDir m_folder;
  CSQLiteBinaryTable m_table;
};

// ---- writing: how data becomes fragments ----

TEST_F(BinPeersSQLiteTest, DataIsCutIntoFragmentsOfAtMost65536Bytes) {
  const Bytes data = RandomBytes(2 * kPiece + 5, 1);
  const struct {
    const char* name;
    std::vector<std::uint32_t> writes;  // sizes of the Writes, in order
    std::vector<std::uint32_t> fragments;
  } cases[] = {
      {"65537 bytes at once", {kPiece + 1}, {kPiece, 1}},
      {"65537 bytes in blocks of 4096", std::vector<std::uint32_t>(16, 4096), {}},
      {"exactly one piece", {kPiece}, {kPiece}},
      {"a large block cut from the caller's bytes", {2 * kPiece + 5}, {kPiece, kPiece, 5}},
      {"a large block after pending bytes", {100, 70000}, {kPiece, 70100 - kPiece}},
  };
  std::uint32_t revision = 1;
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    if (c.fragments.empty()) {
      c.writes.push_back(1);  // 16 * 4096 + 1
      c.fragments = {kPiece, 1};
    }
    const Triple key{1, 1, revision++};
    auto writer = Writer(key);
    std::size_t total = 0;
    for (const std::uint32_t n : c.writes) {
      writer->Write(data.data() + total, n);
      total += n;
    }
    writer->Finish();
    writer.reset();

    std::vector<std::string> expected;
    std::size_t at = 0;
    for (std::uint32_t i = 0; i < c.fragments.size(); ++i) {
      expected.push_back(RowText(i, data, at, c.fragments[i]));
      at += c.fragments[i];
    }
    EXPECT_EQ(at, total);
    EXPECT_EQ(Rows(key), expected);
    EXPECT_EQ(ReadAll(key), Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(total)));
  }
  ExpectCountsMatchRows();
}

TEST_F(BinPeersSQLiteTest, EmptyRevisionIsOneEmptyFragmentAndReadsAsNothing) {
  Store(kTriple, {});
  // SHA-256 of no bytes.
  const std::string empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  EXPECT_EQ(Rows(kTriple), std::vector<std::string>{"0 0 " + empty});
  EXPECT_EQ(Fragment({}), "1 0");
  EXPECT_EQ(SQLiteTest::QueryInt(Blob(), "SELECT length(data) FROM revision"), 0);

  auto reader = Reader(kTriple);
  ASSERT_NE(reader, nullptr);
  std::uint8_t buffer[16];
  EXPECT_EQ(reader->Read(buffer, sizeof buffer), 0u);
}

TEST_F(BinPeersSQLiteTest, FinishWithoutAnyWriteStoresNothing) {
  Writer(kTriple)->Finish();
  EXPECT_EQ(Reader(kTriple), nullptr);
}

TEST_F(BinPeersSQLiteTest, StoredTypeIsSnappyOnlyWhenThatIsShorter) {
  const struct {
    const char* name;
    Bytes piece;
    const char* fragment;  // "refs type"
    bool storedShorter;
  } cases[] = {
      {"random bytes", RandomBytes(kPiece, 2), "1 0", false},
      {"one byte", {0x41}, "1 0", false},
      {"snappy exactly as long", SnappyAsLongAsData(), "1 0", false},
      {"text", CompressibleBytes(kPiece), "1 1", true},
  };
  std::uint32_t revision = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Triple key{1, 1, revision++};
    Store(key, c.piece);
    EXPECT_EQ(Fragment(c.piece), c.fragment);
    const auto hash = Sha256(c.piece);
    const std::int64_t stored =
        SQLiteTest::QueryInt(Blob(), "SELECT length(data) FROM revision WHERE sha256=?1",
                             {std::span<const std::uint8_t>(hash)});
    if (c.storedShorter) {
      EXPECT_LT(stored, static_cast<std::int64_t>(c.piece.size()));
    } else {
      EXPECT_EQ(stored, static_cast<std::int64_t>(c.piece.size()));
    }
    EXPECT_EQ(ReadAll(key), c.piece);
  }
}

// ---- sharing and reference counts ----

TEST_F(BinPeersSQLiteTest, SameDataUnderTwoRevisionsSharesFragments) {
  const Bytes data = Concat({RandomBytes(kPiece, 3), CompressibleBytes(1000)});
  const Bytes first(data.begin(), data.begin() + kPiece);
  const Bytes second(data.begin() + kPiece, data.end());
  const Triple other{9, 2, 3};
  StoreCommitted(kTriple, data);
  StoreCommitted(other, data);
  EXPECT_EQ(Fragment(first), "2 0");
  EXPECT_EQ(Fragment(second), "2 1");
  EXPECT_EQ(SQLiteTest::QueryInt(Main(), "SELECT COUNT(*) FROM revision_frags"), 2);
  EXPECT_EQ(SQLiteTest::QueryInt(Blob(), "SELECT COUNT(*) FROM revision"), 2);

  Writer(kTriple)->DeleteRevision();
  EXPECT_EQ(Fragment(first), "1 0");
  EXPECT_EQ(Fragment(second), "1 1");
  EXPECT_EQ(Reader(kTriple), nullptr);
  EXPECT_EQ(ReadAll(other), data);
  ExpectCountsMatchRows();
}

TEST_F(BinPeersSQLiteTest, RepeatedPiecesKeepCountsThroughFastCopyRemovalAndCollection) {
  const Bytes piece = RandomBytes(kPiece, 4);
  const Bytes data = Concat({piece, piece, piece, piece});
  const Triple copy{1, 2, 4};
  StoreCommitted(kTriple, data);
  EXPECT_EQ(Rows(kTriple).size(), 4u);
  EXPECT_EQ(Fragment(piece), "4 0");

  CDatabaseSQLite& database = m_table.Database();
  {
    CTransaction transaction(database, CTransaction::kDefaultTimeoutMs);
    Peer().FastCopyRevision(&transaction, kTriple.file, kTriple.stream, kTriple.revision, copy.file,
                            copy.stream, copy.revision);
    transaction.Commit();
  }
  EXPECT_EQ(Fragment(piece), "8 0");
  ExpectCountsMatchRows();
  EXPECT_EQ(ReadAll(copy), data);

  for (const Triple key : {copy, kTriple}) {
    CTransaction transaction(database, CTransaction::kDefaultTimeoutMs);
    Writer(key, &transaction)->DeleteRevision();
    transaction.Commit();
    ExpectCountsMatchRows();
  }
  EXPECT_EQ(Fragment(piece), "0 0");
  // The data stays until the collection, which then leaves no orphan behind.
  EXPECT_EQ(SQLiteTest::QueryInt(Blob(), "SELECT COUNT(*) FROM revision"), 1);
  {
    CTransaction transaction(database, CTransaction::kDefaultTimeoutMs);
    Peer().CollectFragments(&transaction);
    transaction.Commit();
  }
  EXPECT_EQ(SQLiteTest::QueryInt(Main(), "SELECT COUNT(*) FROM revision_frags"), 0);
  EXPECT_EQ(SQLiteTest::QueryInt(Blob(), "SELECT COUNT(*) FROM revision"), 0);
}

// The blob file commits just before the main file: a main commit that fails (or a crash between
// the two) leaves fragment data without its reference row. Writing that piece again stores it
// anew instead of failing on the leftover row for ever.
TEST_F(BinPeersSQLiteTest, LeftoverFragmentDataWithoutReferenceRowIsReplacedByTheNextWrite) {
  const Bytes data = RandomBytes(1000, 11);
  const auto hash = Sha256(data);
  SQLiteTest::Execute(Blob(), "INSERT INTO revision VALUES(X'" +
                                  VCM::ToHexString(hash.data(), hash.size()) + "', X'00')");
  StoreCommitted(kTriple, data);
  EXPECT_EQ(ReadAll(kTriple), data);
  EXPECT_EQ(Fragment(data), "1 0");
  EXPECT_EQ(SQLiteTest::QueryInt(Blob(), "SELECT COUNT(*) FROM revision"), 1);
  ExpectCountsMatchRows();
}

// Where a process may die while a transaction that touched both files ends: before either
// commit, between the blob file's commit and the main file's (the blob file commits first), or
// after both.
enum class Cut { BeforeCommits, BetweenCommits, AfterCommits };

// Runs `work` in a transaction and leaves the files as a process killed at `cut` would. Between
// the commits: a commit hook on the main connection turns its COMMIT into a rollback after the
// blob file has committed, which is what the main file's journal does on the next open.
void RunUntilCut(CDatabaseSQLite& database, Cut cut,
                 const std::function<void(CTransaction&)>& work) {
  CTransaction transaction(database, CTransaction::kDefaultTimeoutMs);
  work(transaction);
  switch (cut) {
    case Cut::BeforeCommits: transaction.Abort(); break;
    case Cut::BetweenCommits: {
      sqlite3* main = database.GetHandle(&transaction);
      sqlite3_commit_hook(
          main, [](void*) { return 1; }, nullptr);
      EXPECT_THROW(transaction.Commit(), EBaseException);
      sqlite3_commit_hook(main, nullptr, nullptr);
      break;  // the handle's destruction ends what is left
    }
    case Cut::AfterCommits: transaction.Commit(); break;
  }
}

// A cut at any point of a write, a delete or a collection leaves every committed revision
// readable in whole, and the same content can be written (and collected) again afterwards. A
// collection cut between its commits leaves fragments with refs 0 whose bytes are gone: the
// next write of such a piece stores its bytes again.
TEST_F(BinPeersSQLiteTest, ACutAtAnyCommitPointLeavesCommittedRevisionsWholeAndWritable) {
  const Bytes shared = RandomBytes(kPiece, 21);
  const Bytes first = Concat({shared, RandomBytes(1000, 22)});
  const Bytes second = Concat({CompressibleBytes(kPiece), RandomBytes(300, 23)});
  const Bytes written = Concat({shared, RandomBytes(2000, 24)});
  constexpr Triple kFirst{1, 1, 1};
  constexpr Triple kSecond{1, 1, 2};
  constexpr Triple kWritten{1, 1, 3};
  constexpr Triple kAgain{9, 9, 9};
  CDatabaseSQLite& database = m_table.Database();

  const struct {
    const char* operation;
    bool secondDeletedBefore;  // the second revision is deleted (and committed) first
    std::function<void(CTransaction&)> work;
    const Bytes& content;  // written again after the cut
  } operations[] = {
      {"write", false, [&](CTransaction& t) { Store(kWritten, written, 4096, &t); }, written},
      {"delete", false, [&](CTransaction& t) { Writer(kSecond, &t)->DeleteRevision(); }, second},
      {"collect", true, [&](CTransaction& t) { Peer().CollectFragments(&t); }, second},
  };
  for (const auto& operation : operations) {
    for (const Cut cut : {Cut::BeforeCommits, Cut::BetweenCommits, Cut::AfterCommits}) {
      SCOPED_TRACE(std::string(operation.operation) + " cut " +
                   std::to_string(static_cast<int>(cut)));
      EmptyTheStore();
      StoreCommitted(kFirst, first);
      StoreCommitted(kSecond, second);
      if (operation.secondDeletedBefore) {
        RunUntilCut(database, Cut::AfterCommits,
                    [&](CTransaction& t) { Writer(kSecond, &t)->DeleteRevision(); });
      }

      RunUntilCut(database, cut, operation.work);

      const bool done = cut == Cut::AfterCommits;
      const bool secondThere =
          !operation.secondDeletedBefore && !(done && std::string(operation.operation) == "delete");
      const bool writtenThere = done && std::string(operation.operation) == "write";
      EXPECT_EQ(ReadAll(kFirst), first);
      if (secondThere) {
        EXPECT_EQ(ReadAll(kSecond), second);
      } else {
        EXPECT_EQ(Reader(kSecond), nullptr);
      }
      if (writtenThere) {
        EXPECT_EQ(ReadAll(kWritten), written);
      } else {
        EXPECT_EQ(Reader(kWritten), nullptr);
      }
      ExpectCountsMatchRows();

      EXPECT_EQ(FailureOf([&] { StoreCommitted(kAgain, operation.content); }), "");
      EXPECT_EQ(ReadAll(kAgain), operation.content);
      EXPECT_EQ(FailureOf([&] {
                  CTransaction transaction(database, CTransaction::kDefaultTimeoutMs);
                  Peer().CollectFragments(&transaction);
                  transaction.Commit();
                }),
                "");
      EXPECT_EQ(ReadAll(kAgain), operation.content);
      EXPECT_EQ(ReadAll(kFirst), first);
      ExpectCountsMatchRows();
    }
  }
}

TEST_F(BinPeersSQLiteTest, DeleteAllRevisionsRemovesEveryRowOfTheFileAndStream) {
  const Bytes first = RandomBytes(kPiece, 5);
  const Bytes second = RandomBytes(100, 6);
  const Bytes data = Concat({first, second});
  for (std::uint32_t revision = 1; revision <= 3; ++revision)
    StoreCommitted({5, 1, revision}, data);
  StoreCommitted({5, 2, 1}, data);  // another stream of the file
  StoreCommitted({6, 1, 1}, data);  // another file in the stream
  EXPECT_EQ(Fragment(first), "5 0");

  CTransaction transaction(m_table.Database(), CTransaction::kDefaultTimeoutMs);
  auto writer = Writer({5, 1, 99}, &transaction);
  writer->DeleteAllRevisions();
  writer->Finish();  // nothing: the writer deleted
  writer.reset();
  transaction.Commit();

  EXPECT_EQ(
      SQLiteTest::QueryInt(Main(), "SELECT COUNT(*) FROM revision WHERE fileid=5 AND streamid=1"),
      0);
  EXPECT_EQ(SQLiteTest::QueryInt(Main(), "SELECT COUNT(*) FROM revision"), 4);
  EXPECT_EQ(Fragment(first), "2 0");
  EXPECT_EQ(Fragment(second), "2 0");
  ExpectCountsMatchRows();
}

TEST_F(BinPeersSQLiteTest, SecondWriteOfATripleFailsWithoutChangingAnyCount) {
  const Bytes data = RandomBytes(kPiece + 10, 7);
  Store(kTriple, data);
  EXPECT_THROW(Store(kTriple, data), EDuplicateKey);
  EXPECT_THROW(Store(kTriple, RandomBytes(10, 8)), EDuplicateKey);
  EXPECT_EQ(SQLiteTest::QueryInt(Main(), "SELECT COUNT(*) FROM revision_frags"), 2);
  ExpectCountsMatchRows();
  EXPECT_EQ(ReadAll(kTriple), data);
}

TEST_F(BinPeersSQLiteTest, FinishAfterDeleteRevisionWritesNothing) {
  StoreCommitted(kTriple, RandomBytes(300, 9));
  auto writer = Writer(kTriple);
  const Bytes pending = RandomBytes(kPiece - 1, 10);
  writer->Write(pending.data(), static_cast<std::uint32_t>(pending.size()));
  writer->DeleteRevision();
  writer->Finish();
  writer.reset();
  EXPECT_EQ(Reader(kTriple), nullptr);
  EXPECT_EQ(Fragment(pending), "");
  ExpectCountsMatchRows();
}

TEST_F(BinPeersSQLiteTest, AbortedTransactionLeavesNoRowFragmentOrData) {
  {
    CTransaction transaction(m_table.Database(), CTransaction::kDefaultTimeoutMs);
    Store(kTriple, RandomBytes(3 * kPiece, 11), 4096, &transaction);
    // Inside the transaction the revision is there.
    auto reader = Reader(kTriple, &transaction);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(ReadAll(*reader).size(), 3 * kPiece);
    reader.reset();
    transaction.Abort();
  }
  EXPECT_EQ(Reader(kTriple), nullptr);
  EXPECT_EQ(SQLiteTest::QueryInt(Main(), "SELECT COUNT(*) FROM revision_frags"), 0);
  EXPECT_EQ(SQLiteTest::QueryInt(Blob(), "SELECT COUNT(*) FROM revision"), 0);
}

TEST_F(BinPeersSQLiteTest, ExistsAnswersForTheWritersTriple) {
  StoreCommitted(kTriple, RandomBytes(10, 12));
  EXPECT_TRUE(Writer(kTriple)->Exists());
  EXPECT_FALSE(Writer({1, 2, 4})->Exists());
  // Ids beyond the signed range are stored and found as their signed values.
  const Triple high{0x80000001u, 0xFFFFFFFFu, 7};
  StoreCommitted(high, RandomBytes(10, 13));
  EXPECT_TRUE(Writer(high)->Exists());
  EXPECT_EQ(ReadAll(high), RandomBytes(10, 13));
}

// ---- reading ----

TEST_F(BinPeersSQLiteTest, ChunksAreTheFragmentsAndContinueAfterAPartialRead) {
  const Bytes data =
      Concat({RandomBytes(kPiece, 14), CompressibleBytes(kPiece), RandomBytes(9, 15)});
  Store(kTriple, data);
  auto reader = Reader(kTriple);
  ASSERT_NE(reader, nullptr);
  std::uint8_t start[100];
  ASSERT_EQ(reader->Read(start, sizeof start), 100u);
  std::vector<std::uint32_t> lengths;
  Bytes all(start, start + 100);
  const std::uint8_t* piece = nullptr;
  std::uint32_t length = 0;
  while (reader->GetChunk(piece, length)) {
    lengths.push_back(length);
    all.insert(all.end(), piece, piece + length);
  }
  EXPECT_EQ(lengths, (std::vector<std::uint32_t>{kPiece - 100, kPiece, 9}));
  EXPECT_EQ(all, data);
  EXPECT_EQ(reader->Read(start, sizeof start), 0u);
}

TEST_F(BinPeersSQLiteTest, RewindDeliversTheDataAgainFromTheFirstByte) {
  const Bytes data = RandomBytes(kPiece + 3000, 16);
  Store(kTriple, data);
  auto reader = Reader(kTriple);
  ASSERT_NE(reader, nullptr);
  Bytes buffer(kPiece + 10);
  ASSERT_EQ(reader->Read(buffer.data(), kPiece + 10), kPiece);  // stops at the fragment end
  reader->Rewind();
  EXPECT_EQ(ReadAll(*reader, 4096), data);
  reader->Rewind();
  EXPECT_EQ(ReadAll(*reader, 7), data);
}

// Damage done to a stored revision of three fragments (random, text, random), and what reading
// it must raise.
TEST_F(BinPeersSQLiteTest, DamagedFragmentsRaiseTheirErrors) {
  const Bytes plain = RandomBytes(kPiece, 17);
  const Bytes text = CompressibleBytes(kPiece);
  const Bytes tail = RandomBytes(500, 18);
  const Bytes data = Concat({plain, text, tail});
  const auto plainHash = Sha256(plain);
  const auto textHash = Sha256(text);
  const auto tailHash = Sha256(tail);
  const std::string textHex = VCM::ToHexString(textHash.data(), textHash.size());
  using Span = std::span<const std::uint8_t>;
  Bytes flipped = plain;
  flipped[1234] ^= 0x01;
  // A snappy length of 262144 (varint 80 80 10), then a literal.
  const Bytes tooLong = {0x80, 0x80, 0x10, 0x00, 0x41};

  const struct {
    const char* name;
    std::function<void(sqlite3* main, sqlite3* blob)> damage;
    std::string failure;
    std::size_t deliveredFirst;  // bytes read before the failure
  } cases[] = {
      {"a stored byte altered",
       [&](sqlite3*, sqlite3* blob) {
         SQLiteTest::Execute(blob, "UPDATE revision SET data=?1 WHERE sha256=?2",
                             {Span(flipped), Span(plainHash)});
       },
       "Data fragment hash mismatch", 0},
      {"snappy bytes cut short",
       [&](sqlite3*, sqlite3* blob) {
         SQLiteTest::Execute(
             blob, "UPDATE revision SET data=substr(data,1,length(data)/2) WHERE sha256=?1",
             {Span(textHash)});
       },
       "Decompression Error", kPiece},
      {"snappy length of 262144",
       [&](sqlite3*, sqlite3* blob) {
         SQLiteTest::Execute(blob, "UPDATE revision SET data=?1 WHERE sha256=?2",
                             {Span(tooLong), Span(textHash)});
       },
       "Decompression Error", kPiece},
      {"unknown stored type",
       [&](sqlite3* main, sqlite3*) {
         SQLiteTest::Execute(main, "UPDATE revision_frags SET type=2 WHERE sha256=?1",
                             {Span(textHash)});
       },
       "Unknown compress type for fragment in table 'revision'", kPiece},
      {"no references left",
       [&](sqlite3* main, sqlite3*) {
         SQLiteTest::Execute(main, "UPDATE revision_frags SET refs=0 WHERE sha256=?1",
                             {Span(textHash)});
       },
       "Zero ref fragment encountered for hash (" + textHex + ")", kPiece},
      {"middle row missing",
       [&](sqlite3* main, sqlite3*) {
         SQLiteTest::Execute(main, "DELETE FROM revision WHERE fragment=1");
       },
       "Data fragment possibly missing", kPiece},
      {"first row missing",
       [&](sqlite3* main, sqlite3*) {
         SQLiteTest::Execute(main, "DELETE FROM revision WHERE fragment=0");
       },
       "Data fragment possibly missing", 0},
      {"hash of 31 bytes",
       [&](sqlite3* main, sqlite3*) {
         SQLiteTest::Execute(main,
                             "UPDATE revision SET sha256=substr(sha256,1,31) WHERE "
                             "fragment=0");
         SQLiteTest::Execute(main,
                             "UPDATE revision_frags SET sha256=substr(sha256,1,31) "
                             "WHERE sha256=?1",
                             {Span(plainHash)});
       },
       "Invalid data size for SHA-256 column", 0},
      {"fragment data missing",
       [&](sqlite3*, sqlite3* blob) {
         SQLiteTest::Execute(blob, "DELETE FROM revision WHERE sha256=?1", {Span(textHash)});
       },
       "Data fragment missing", kPiece},
      // The last fragment lost: the data must not simply read as shorter.
      {"last fragment's data missing",
       [&](sqlite3*, sqlite3* blob) {
         SQLiteTest::Execute(blob, "DELETE FROM revision WHERE sha256=?1", {Span(tailHash)});
       },
       "Data fragment missing", 2 * kPiece},
      {"last fragment's reference row missing",
       [&](sqlite3* main, sqlite3*) {
         SQLiteTest::Execute(main, "DELETE FROM revision_frags WHERE sha256=?1", {Span(tailHash)});
       },
       "Data fragment missing", 2 * kPiece},
      {"last fragment's reference row and data missing",
       [&](sqlite3* main, sqlite3* blob) {
         SQLiteTest::Execute(main, "DELETE FROM revision_frags WHERE sha256=?1", {Span(tailHash)});
         SQLiteTest::Execute(blob, "DELETE FROM revision WHERE sha256=?1", {Span(tailHash)});
       },
       "Data fragment missing", 2 * kPiece},
      {"middle fragment's reference row missing",
       [&](sqlite3* main, sqlite3*) {
         SQLiteTest::Execute(main, "DELETE FROM revision_frags WHERE sha256=?1", {Span(textHash)});
       },
       "Data fragment missing", kPiece},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EmptyTheStore();
    Store(kTriple, data);
    c.damage(Main(), Blob());

    auto reader = Reader(kTriple);
    ASSERT_NE(reader, nullptr);
    Bytes delivered;
    Bytes buffer(4096);
    const std::string failure = FailureOf([&] {
      while (const std::uint32_t n = reader->Read(buffer.data(), 4096))
        delivered.insert(delivered.end(), buffer.begin(), buffer.begin() + n);
    });
    EXPECT_EQ(failure, std::string("revision: ") + c.failure);
    EXPECT_EQ(delivered.size(), c.deliveredFirst);
    // Nothing of the damaged fragment is handed out afterwards either.
    EXPECT_NE(FailureOf([&] { reader->Read(buffer.data(), 4096); }), "");
    // GetChunk checks as Read does.
    auto chunks = Reader(kTriple);
    const std::uint8_t* piece = nullptr;
    std::uint32_t length = 0;
    EXPECT_EQ(FailureOf([&] {
                while (chunks->GetChunk(piece, length)) {
                }
              }),
              std::string("revision: ") + c.failure);
    // A read-only database's reader (the exporter's), which finds the fragments through the
    // store's directory, hands out as much and fails alike; so does that of a database that no
    // writer can change, which finds the rows in its row directory (one whose rows do not all
    // decode has none, and queries them).
    const auto expectReadOnlyReaderFails = [&](TReadOnlyStore& readOnly) {
      ASSERT_EQ(readOnly.refusal, "");
      const std::unique_ptr<CBinReadPeer> exporter(readOnly.table->GetPeer()->CreateBinReadPeer(
          nullptr, kTriple.file, kTriple.stream, kTriple.revision));
      ASSERT_NE(exporter, nullptr);
      Bytes exported;
      EXPECT_EQ(FailureOf([&] {
                  while (const std::uint32_t n = exporter->Read(buffer.data(), 4096))
                    exported.insert(exported.end(), buffer.begin(), buffer.begin() + n);
                }),
                std::string("revision: ") + c.failure);
      EXPECT_EQ(exported.size(), c.deliveredFirst);
      EXPECT_NE(FailureOf([&] { exporter->Read(buffer.data(), 4096); }), "");
    };
    TReadOnlyStore readOnly(m_folder.Path());
    expectReadOnlyReaderFails(readOnly);
    KORVAN::Test::TempDir copy;
    CopyCommitted(copy.Path());
    TReadOnlyStore immutable(copy.Path());
    expectReadOnlyReaderFails(immutable);
    EXPECT_EQ(RowDirectoryOf(immutable) != nullptr,
              c.failure != "Invalid data size for SHA-256 column");
  }
}

// A database that no writer can change reads every revision of a history through its row
// directory as the query reads it: several files, streams and revisions, fragments shared
// between revisions, an empty revision; a revision without rows has no reader. Where the
// directory's file cannot be made (a temporary folder that cannot be written), the readers
// query their rows and read the same.
TEST_F(BinPeersSQLiteTest, ADatabaseNoWriterCanChangeReadsItsRowsFromTheRowDirectory) {
  const Bytes shared = RandomBytes(kPiece, 41);
  const struct {
    Triple key;
    Bytes data;
  } history[] = {
      {{1, 1, 1}, Concat({shared, CompressibleBytes(kPiece), RandomBytes(300, 42)})},
      {{1, 1, 2}, Concat({shared, RandomBytes(kPiece, 43)})},
      {{1, 2, 1}, CompressibleBytes(2 * kPiece + 17)},
      {{2, 1, 1}, {}},
      {{7, 1, 1}, RandomBytes(900, 44)},
      {{0x80000001u, 1, 5}, Concat({RandomBytes(kPiece, 45), shared})},
  };
  // Written in an order other than their keys', so that the rows lie out of order.
  for (auto it = std::rbegin(history); it != std::rend(history); ++it) Store(it->key, it->data);
  const Triple absent[] = {{1, 1, 3}, {1, 3, 1}, {3, 1, 1}, {0, 0, 0}, {0x80000001u, 1, 4}};

  KORVAN::Test::TempDir copy;
  CopyCommitted(copy.Path());
  const auto readEverything = [&](TReadOnlyStore& store) {
    for (const auto& revision : history) {
      SCOPED_TRACE(revision.key.revision);
      EXPECT_EQ(ReadAll(revision.key), revision.data);
      for (const std::uint32_t maximum : {1u, 4096u, 3u * kPiece}) {
        bool found = false;
        EXPECT_EQ(ReadOnlyRead(store, revision.key, maximum, found), revision.data);
        EXPECT_TRUE(found);
      }
    }
    for (const Triple& key : absent) {
      EXPECT_EQ(Reader(key), nullptr);
      bool found = true;
      ReadOnlyRead(store, key, 4096, found);
      EXPECT_FALSE(found);
    }
  };
  {
    TReadOnlyStore immutable(copy.Path());
    ASSERT_EQ(immutable.refusal, "");
    const CRevisionRowDirectory* rows = RowDirectoryOf(immutable);
    ASSERT_NE(rows, nullptr);
    EXPECT_EQ(rows->GetCount(),
              static_cast<std::uint64_t>(SQLiteTest::QueryInt(Main(), "SELECT count(*) FROM revision")));
    readEverything(immutable);
    // Chunks and a rewind step through the directory's rows as through the query's.
    const std::unique_ptr<CBinReadPeer> reader(
        immutable.table->GetPeer()->CreateBinReadPeer(nullptr, 1, 1, 1));
    ASSERT_NE(reader, nullptr);
    Bytes chunks;
    const std::uint8_t* piece = nullptr;
    std::uint32_t length = 0;
    ASSERT_TRUE(reader->GetChunk(piece, length));
    reader->Rewind();
    while (reader->GetChunk(piece, length)) chunks.insert(chunks.end(), piece, piece + length);
    EXPECT_EQ(chunks, history[0].data);
  }
  // A database whose files a writer may have open queries its rows.
  {
    TReadOnlyStore open(m_folder.Path());
    ASSERT_EQ(open.refusal, "");
    EXPECT_EQ(RowDirectoryOf(open), nullptr);
  }
  // The temporary folder is a path below a plain file: no folder can be made there.
  const char* previous = std::getenv("TMPDIR");
  const std::string saved = previous != nullptr ? previous : "";
  const std::filesystem::path plainFile = copy / "x.db";
  ::setenv("TMPDIR", (plainFile / "below").c_str(), 1);
  {
    TReadOnlyStore immutable(copy.Path());
    ASSERT_EQ(immutable.refusal, "");
    EXPECT_EQ(RowDirectoryOf(immutable), nullptr);
    readEverything(immutable);
  }
  if (previous != nullptr)
    ::setenv("TMPDIR", saved.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
}

// A read-only database's readers find each fragment at the blob row the directory read at their
// first read names; bytes that have moved to other rows since (the blob file is not held
// between revisions, and a writer may rewrite it) are found by their hash, whole. Rows numbered
// far beyond their count (as a tool may set them) cost the directory no more room than the file
// bounds.
TEST_F(BinPeersSQLiteTest, AReadOnlyReaderFindsFragmentsThatMovedToOtherRows) {
  const Bytes data =
      Concat({RandomBytes(kPiece, 31), CompressibleBytes(kPiece), RandomBytes(700, 32)});
  const struct {
    const char* name;
    const char* move;
    bool beforeTheFirstRead;
  } cases[] = {
      {"every row to a new number", "UPDATE revision SET rowid = rowid + 100", false},
      {"the rows in reverse order, on the numbers of others",
       "UPDATE revision SET rowid = -rowid; UPDATE revision SET rowid = 4 + rowid", false},
      {"rows numbered far beyond their count", "UPDATE revision SET rowid = rowid + 1000000000000",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EmptyTheStore();
    Store(kTriple, data);
    if (c.beforeTheFirstRead) SQLiteTest::Execute(Blob(), c.move);
    TReadOnlyStore readOnly(m_folder.Path());
    ASSERT_EQ(readOnly.refusal, "");
    const auto read = [&] {
      std::unique_ptr<CBinReadPeer> reader(readOnly.table->GetPeer()->CreateBinReadPeer(
          nullptr, kTriple.file, kTriple.stream, kTriple.revision));
      return reader ? ReadAll(*reader, 4096) : Bytes();
    };
    EXPECT_EQ(read(), data);
    if (!c.beforeTheFirstRead) SQLiteTest::Execute(Blob(), c.move);
    EXPECT_EQ(read(), data);
  }
}

// ---- the blob file while a revision is read ----

// Whether another connection (as another process would) can take the blob file for writing now.
bool OthersCanWrite(sqlite3* blob) {
  const int result = sqlite3_exec(blob, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr);
  if (result == SQLITE_OK) SQLiteTest::Execute(blob, "ROLLBACK");
  return result == SQLITE_OK;
}

constexpr const char* kMissing = "revision: Data fragment missing";

// The fragment data of the blob file, taken away by another connection, as another process
// would, and put back.
class CFragmentData {
 public:
  explicit CFragmentData(sqlite3* blob) : m_blob(blob) {
    SQLiteTest::Execute(m_blob, "CREATE TEMP TABLE saved AS SELECT * FROM revision");
  }
  // The writer never waits for a reader: the file is a write-ahead log.
  void Delete() {
    EXPECT_TRUE(OthersCanWrite(m_blob));
    SQLiteTest::Execute(m_blob, "DELETE FROM revision");
  }
  void Restore() {
    SQLiteTest::Execute(m_blob, "DELETE FROM revision;INSERT INTO revision SELECT * FROM saved");
  }

 private:
  sqlite3* m_blob;
};

// A reader outside a transaction reads its fragments from one state of the blob file, from its
// first fragment to its last, which no writer waits for: data deleted meanwhile is still read
// whole, and a second reader of the same context reads that state too. Once the reader has read
// its last fragment, is rewound or goes, reads see the file as it is.
TEST_F(BinPeersSQLiteTest, AReaderOutsideATransactionReadsOneStateOfTheBlobFile) {
  const Bytes data =
      Concat({RandomBytes(kPiece, 21), CompressibleBytes(kPiece), RandomBytes(9, 22)});
  StoreCommitted(kTriple, data);
  CFragmentData fragments(Blob());
  const auto readAgain = [&] { return FailureOf([&] { ReadAll(kTriple); }); };
  Bytes start(10);
  {
    auto first = Reader(kTriple);
    ASSERT_EQ(first->Read(start.data(), 10), 10u);
    fragments.Delete();  // between the reads of one revision
    // A second reader of the same context reads the file as it is, not the first one's state.
    EXPECT_EQ(readAgain(), kMissing);
    Bytes all = start;
    const Bytes rest = ReadAll(*first, 4096);
    all.insert(all.end(), rest.begin(), rest.end());
    EXPECT_EQ(all, data);
    // Every fragment read: the data is the caller's, and the file is read as it is.
    EXPECT_EQ(readAgain(), kMissing);
    fragments.Restore();
    // Read again from the start, the file is held again from there.
    first->Rewind();
    ASSERT_EQ(first->Read(start.data(), 10), 10u);
    fragments.Delete();
    EXPECT_EQ(ReadAll(*first, 4096).size(), data.size() - 10);
  }
  EXPECT_EQ(readAgain(), kMissing);
  fragments.Restore();

  // A reader that goes on another thread gives up the hold it took here.
  {
    auto reader = Reader(kTriple);
    ASSERT_EQ(reader->Read(start.data(), 10), 10u);
    std::thread([&reader] { reader.reset(); }).join();
  }
  fragments.Delete();
  EXPECT_EQ(readAgain(), kMissing);
  fragments.Restore();

  // A reader inside a transaction reads on the transaction's own blob handle.
  CTransaction transaction(m_table.Database(), CTransaction::kDefaultTimeoutMs);
  auto inside = Reader(kTriple, &transaction);
  EXPECT_EQ(ReadAll(*inside, 4096), data);
}

// Of a writable database, only a reader's own hold serves it: a revision committed after one
// reader of the context began its hold is read whole by a second reader of that context, and by
// a reader that goes on on a thread whose hold is older than its rows.
TEST_F(BinPeersSQLiteTest, AReaderReadsFragmentsCommittedAfterAnotherReadersHoldBegan) {
  const Bytes older = RandomBytes(2 * kPiece + 7, 40);
  const Bytes newer = RandomBytes(2 * kPiece + 9, 41);
  StoreCommitted(kTriple, older);
  const Triple later{1, 2, 4};
  Bytes start(10);

  auto first = Reader(kTriple);
  ASSERT_EQ(first->Read(start.data(), 10), 10u);  // the context holds the file from here
  std::thread([&] { StoreCommitted(later, newer); }).join();
  EXPECT_EQ(FailureOf([&] { EXPECT_EQ(ReadAll(later), newer); }), "");
  EXPECT_EQ(ReadAll(*first, 4096).size(), older.size() - 10);

  // A reader begun on another thread after the commit goes on here, where an older hold stands.
  const Triple latest{1, 2, 5};
  auto held = Reader(kTriple);
  ASSERT_EQ(held->Read(start.data(), 10), 10u);
  std::unique_ptr<CBinReadPeer> moved;
  std::thread([&] {
    StoreCommitted(latest, newer);
    moved = Reader(latest);
    ASSERT_EQ(moved->Read(start.data(), 10), 10u);
  }).join();
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(FailureOf([&] { EXPECT_EQ(ReadAll(*moved, 4096).size(), newer.size() - 10); }), "");
  std::thread([&moved] { moved.reset(); }).join();
}

// A hold of a read-only database's revision data (the exporter's, across the files of a change)
// reads the revisions of the hold from one state of the blob file, which no writer waits for;
// holds nest. A writable database holds nothing across revisions.
TEST_F(BinPeersSQLiteTest, ARevisionReadHoldReadsOneStateOfTheBlobFileAcrossRevisions) {
  const Bytes first = RandomBytes(kPiece + 3, 30);
  const Bytes second = RandomBytes(kPiece - 5, 31);
  StoreCommitted(kTriple, first);
  StoreCommitted({1, 2, 4}, second);
  EXPECT_FALSE(CRevisionReadHold(m_table.Database()).IsHeld());

  std::unique_ptr<CDatabase> readOnly = CDatabase::CreateFromConnectionString(
      SQLiteTest::ConnectionText(m_folder.Path(), ";readonly=1"));
  ASSERT_NE(readOnly, nullptr);
  CBinaryTable table(*readOnly);
  ASSERT_TRUE(table.Open(CSQLiteBinaryTable::kTableName));
  const auto read = [&](Triple key) {
    const std::unique_ptr<CBinReadPeer> reader(
        table.GetPeer()->CreateBinReadPeer(nullptr, key.file, key.stream, key.revision));
    EXPECT_NE(reader, nullptr);
    return reader != nullptr ? ReadAll(*reader) : Bytes();
  };
  CFragmentData fragments(Blob());
  {
    const CRevisionReadHold hold(*readOnly);
    ASSERT_TRUE(hold.IsHeld());
    EXPECT_EQ(read(kTriple), first);
    fragments.Delete();  // between two revisions
    {
      const CRevisionReadHold inner(*readOnly);
      EXPECT_TRUE(inner.IsHeld());
      EXPECT_EQ(read({1, 2, 4}), second);
    }
    EXPECT_EQ(read(kTriple), first);  // the outer hold still stands
  }
  // Outside a hold every revision is read from the file as it is.
  EXPECT_EQ(FailureOf([&] { read(kTriple); }), kMissing);
}

TEST_F(BinPeersSQLiteTest, TheReadersOwnContextWritesAndCreatesTablesWhileItReads) {
  const Bytes data = Concat({RandomBytes(kPiece, 23), RandomBytes(kPiece, 24), RandomBytes(7, 25)});
  StoreCommitted(kTriple, data);
  auto reader = Reader(kTriple);
  Bytes all(100);
  ASSERT_EQ(reader->Read(all.data(), 100), 100u);

  // Revision data of the same table, in a transaction and without one, and a new binary table
  // (a change of the blob file's schema), all from the context that is reading.
  // (The changes without a transaction come first: once another connection has committed, the
  // context's main-file handle, whose read of the revision's rows is older, may not write.)
  const Bytes other = RandomBytes(kPiece + 5, 26);
  Store({1, 2, 5}, other);
  CBinaryTable second(m_table.Database());
  ASSERT_TRUE(second.Open("second"));
  StoreCommitted({1, 2, 4}, other);

  const Bytes rest = ReadAll(*reader, 4096);
  all.insert(all.end(), rest.begin(), rest.end());
  EXPECT_EQ(all, data);
  reader.reset();
  EXPECT_EQ(ReadAll({1, 2, 4}), other);
  EXPECT_EQ(ReadAll({1, 2, 5}), other);
  EXPECT_TRUE(OthersCanWrite(Blob()));
}

TEST_F(BinPeersSQLiteTest, TheHeldBlobFileSurvivesHandleRotationsAndEndsWithItsOwner) {
  const Bytes data = Concat({RandomBytes(kPiece, 27), RandomBytes(kPiece, 28), RandomBytes(3, 29)});
  StoreCommitted(kTriple, data);
  const auto readAfter = [&](const std::function<void()>& meanwhile) {
    auto reader = Reader(kTriple);
    Bytes all(10);
    EXPECT_EQ(reader->Read(all.data(), 10), 10u);
    meanwhile();
    const Bytes rest = ReadAll(*reader, 4096);
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
  };

  // Three rotations would close a handle left unused; the held one stays, and so does the state
  // of the file the reader reads: data deleted meanwhile is still read.
  CFragmentData fragments(Blob());
  EXPECT_EQ(readAfter([&] {
              for (int i = 0; i < 3; ++i) {
                m_table.Clock().Advance(CDatabaseSQLite::kGenerationMs);
                m_table.Database().Housekeeping();
              }
              fragments.Delete();
            }),
            data);
  fragments.Restore();

  // Releasing the connection owner closes its handles, the hold's with them; the reader goes on
  // with a new handle and ends without a hold to give up.
  EXPECT_EQ(readAfter([&] { CDatabase::ReleaseConnectionOwner(GetOwnerThreadId()); }), data);
  EXPECT_TRUE(OthersCanWrite(Blob()));
}

// ---- statistics and lifetime ----

TEST_F(BinPeersSQLiteTest, PeersCountStatementsRowsAndLiveness) {
  CDatabaseSQLite& database = m_table.Database();
  const Bytes data = RandomBytes(kPiece + 1, 19);
  CTableStatistics::Counters counters{};
  auto statistics = [&] {
    EXPECT_TRUE(database.GetTableStatistics(Peer(), counters));
    return counters;
  };

  const std::int32_t before = database.GetActiveReaders();
  {
    auto writer = Writer(kTriple);
    EXPECT_EQ(database.GetActiveReaders(), before + 1);
    writer->Write(data.data(), static_cast<std::uint32_t>(data.size()));
    writer->Finish();
  }
  EXPECT_EQ(database.GetActiveReaders(), before);
  statistics();
  EXPECT_EQ(counters[kStatInserts], 2u);
  EXPECT_EQ(counters[kStatInsertPrepares], 3u);  // row insert, refs + 1, fragment insert

  Store({1, 2, 4}, data);  // the statements come from the cache; both fragments are known
  statistics();
  EXPECT_EQ(counters[kStatInserts], 4u);
  EXPECT_EQ(counters[kStatInsertPrepares], 3u);

  for (int pass = 0; pass < 2; ++pass) {
    auto reader = Reader(kTriple);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(database.GetActiveReaders(), before + 1);
    ReadAll(*reader);
  }
  EXPECT_EQ(database.GetActiveReaders(), before);
  statistics();
  // Made: prepared once, then from the cache (+1); each first query +1; the first rows came
  // with the queries, one further row each.
  EXPECT_EQ(counters[kStatGetEqualPrepares], 1u);
  EXPECT_EQ(counters[kStatGetEqualReads], 3u);
  EXPECT_EQ(counters[kStatGetEqualRows], 4u);

  {
    auto reader = Reader(kTriple);
    const std::uint8_t* piece = nullptr;
    std::uint32_t length = 0;
    while (reader->GetChunk(piece, length)) {
    }
  }
  statistics();
  EXPECT_EQ(counters[kStatFilterRows], 2u);

  Writer(kTriple)->Exists();
  Writer(kTriple)->DeleteRevision();
  statistics();
  EXPECT_EQ(counters[kStatGetEqualPrepares], 2u);
  EXPECT_EQ(counters[kStatDeletes], 1u);
  EXPECT_EQ(counters[kStatDeletePrepares], 2u);  // refs decrement, row delete
}

// ---- the legacy layout ----

class LegacyBinPeersSQLiteTest : public BinPeersSQLiteTest {
 protected:
  LegacyBinPeersSQLiteTest() : BinPeersSQLiteTest(BinaryLayout::Legacy) {}

  std::vector<std::int64_t> RowLengths(Triple key) {
    std::vector<std::int64_t> lengths;
    for (const std::string& text : SQLiteTest::Rows(
             Main(), "SELECT length(data) FROM revision WHERE fileid=" + std::to_string(key.file) +
                         " AND streamid=" + std::to_string(key.stream) +
                         " AND revision=" + std::to_string(key.revision) + " ORDER BY fragment"))
      lengths.push_back(std::stoll(text));
    return lengths;
  }
};

TEST_F(LegacyBinPeersSQLiteTest, RowsCarryThePiecesAsTheyAre) {
  EXPECT_FALSE(Peer().HasFragments());
  const Bytes data = RandomBytes(70000, 20);
  const struct {
    const char* name;
    std::uint32_t piece;
    std::vector<std::int64_t> rows;
  } cases[] = {
      {"in one Write", 0, {70000}},
      {"in blocks of 4096", 4096, {kPiece, 70000 - kPiece}},
  };
  std::uint32_t revision = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Triple key{1, 1, revision++};
    Store(key, data, c.piece);
    EXPECT_EQ(RowLengths(key), c.rows);
    EXPECT_EQ(ReadAll(key), data);
  }
  Store({1, 1, 9}, {});
  EXPECT_EQ(RowLengths({1, 1, 9}), std::vector<std::int64_t>{0});
  EXPECT_EQ(ReadAll({1, 1, 9}), Bytes{});

  Writer({1, 1, 1})->DeleteRevision();
  EXPECT_EQ(Reader({1, 1, 1}), nullptr);
  EXPECT_EQ(ReadAll({1, 1, 2}), data);
}

TEST_F(LegacyBinPeersSQLiteTest, PreparedPeersStoreSnappyRowsAndReadTheDataBack) {
  const Bytes data = CompressibleBytes(100000);
  Store(kTriple, data, 4096, nullptr, true);
  const std::vector<std::int64_t> rows = RowLengths(kTriple);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_LT(rows[0], kPiece);
  EXPECT_LT(rows[1], 100000 - kPiece);

  EXPECT_EQ(ReadAll(kTriple, true), data);
  auto reader = Reader(kTriple);
  reader->Prepare();
  Bytes chunks;
  const std::uint8_t* piece = nullptr;
  std::uint32_t length = 0;
  while (reader->GetChunk(piece, length)) chunks.insert(chunks.end(), piece, piece + length);
  EXPECT_EQ(chunks, data);

  // A row that is not snappy data is an error, not the end of the data.
  SQLiteTest::Execute(Main(), "UPDATE revision SET data=x'808010' WHERE fragment=1");
  reader = Reader(kTriple);
  reader->Prepare();
  EXPECT_EQ(FailureOf([&] { ReadAll(*reader); }), "revision: Decompression Error");
  reader = Reader(kTriple);
  reader->Prepare();
  EXPECT_EQ(FailureOf([&] {
              while (reader->GetChunk(piece, length)) {
              }
            }),
            "revision: Decompression Error");
}

}  // namespace
}  // namespace KORVAN::VDB
