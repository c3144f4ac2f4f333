// The ODBC revision-data peers and fragment store on the MariaDB test server (the fragment
// layout in plain statements, and the legacy layout under "compatbinaries"), and the SQL Server
// procedures as text.

#include "vdb_odbc/CBinReadPeerODBC.h"
#include "vdb_odbc/CBinWritePeerODBC.h"
#include "vdb_odbc/CFragmentStoreODBC.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "vcm/CSHA256Hash.h"
#include "vcm/TextUtils.h"
#include "vdb/CTableStatistics.h"
#include "vdb/CTransaction.h"
#include "vdb/DatabaseExceptions.h"
#include "vdb/IIntegReport.h"
#include "support/FragmentTestData.h"
#include "vdb_odbc/MariaDBBinaryTable.h"

namespace KORVAN::VDB {
namespace {

using Test::Bytes;
using Test::Triple;
using Test::RandomBytes;
using Test::SnappyAsLongAsData;
using Test::CompressibleBytes;
using Test::Concat;
using Test::Sha256Hex;
using Test::RowText;
using Test::FailureOf;

// Key shared by most tests: file 1, stream 2, revision 3. Tests that need a neighbour mostly take
// {1, 2, 4}, the next revision of the same stream.
constexpr Triple kTriple{1, 2, 3};
// The largest fragment, in bytes: 65536 bytes make one fragment, 65537 make two, the second of a
// single byte.
constexpr std::uint32_t kPiece = 65536;

std::string Hex(const Bytes& bytes) { return VCM::ToHexString(bytes.data(), bytes.size()); }

// Fixture that gives each test its own table object and short ways to write, read and inspect it
// with plain SQL. Several tests count all rows of both tables, so they depend on starting with
// empty ones.
class BinPeersODBCTest : public ::testing::Test {
 protected:
  // The table is built here and not in a constructor because Settings() is virtual: at this point
  // the call reaches the override of a derived fixture. The server check comes first, before
  // anything needs a connection.
  void SetUp() override {
    KORVAN_REQUIRE_MARIADB();
    m_table = std::make_unique<ODBCTest::CMariaDBBinaryTable>(Settings());
  }
  // Extra connection settings, written with a leading semicolon as in ";compatbinaries=1"; empty
  // for the fragment layout.
  virtual std::string Settings() const { return ""; }

  CTablePeerODBC& Peer() { return m_table->Peer(); }
  CDatabaseODBC& Database() { return m_table->Database(); }
  std::string RowsTable() const { return m_table->Rows(); }
  std::string FragsTable() const { return m_table->Frags(); }
  void Execute(const std::string& sql) { m_table->Execute(sql); }
  std::int64_t QueryInt(const std::string& sql) { return m_table->QueryInt(sql); }

  // Takes ownership of the raw pointer that the peer returns. With a null transaction the writer
  // works outside any transaction of the test.
  std::unique_ptr<CBinWritePeer> Writer(Triple key, CTransaction* transaction = nullptr) {
    return std::unique_ptr<CBinWritePeer>(
        Peer().CreateBinWritePeer(transaction, key.file, key.stream, key.revision));
  }
  // The result is null when the triple has no rows, which the tests use as the sign that a
  // revision is absent. A revision of no bytes still has a row and so gets a reader.
  std::unique_ptr<CBinReadPeer> Reader(Triple key, CTransaction* transaction = nullptr) {
    return std::unique_ptr<CBinReadPeer>(
        Peer().CreateBinReadPeer(transaction, key.file, key.stream, key.revision));
  }

  // Writes the bytes through one writer in Writes of `piece` bytes (0: one Write), finishes.
  void Store(Triple key, const Bytes& data, std::uint32_t piece = 0,
             CTransaction* transaction = nullptr) {
    auto writer = Writer(key, transaction);
    // The lower limit of 1 matters for empty data with `piece` 0. Together with the do-while it
    // gives exactly one Write of 0 bytes, which stores an empty fragment, whereas a writer that is
    // never written to stores nothing. Example: 70000 bytes with `piece` 4096 go out as 17 Writes
    // of 4096 and one of 368.
    const std::size_t step = piece == 0 ? std::max<std::size_t>(data.size(), 1) : piece;
    std::size_t at = 0;
    do {
      const std::size_t n = std::min(step, data.size() - at);
      writer->Write(data.data() + at, static_cast<std::uint32_t>(n));
      at += n;
    } while (at < data.size());
    // The bytes still pending in the writer, less than a full fragment, reach the table here, so
    // leaving this out would lose the tail of the data.
    writer->Finish();
  }
  void StoreCommitted(Triple key, const Bytes& data) {
    // Store finishes and destroys its writer before it returns, so the commit covers the pending
    // tail too and no writer is left on the transaction.
    CTransaction transaction(Database(), CTransaction::kDefaultTimeoutMs);
    Store(key, data, 0, &transaction);
    transaction.Commit();
  }

  Bytes ReadAll(CBinReadPeer& reader, std::uint32_t maximum = 4096) {
    Bytes all;
    Bytes buffer(maximum);
    // Only a Read of 0 ends the loop. A short Read is normal, since a reader stops at the end of a
    // fragment even when the buffer has room left.
    while (const std::uint32_t n = reader.Read(buffer.data(), maximum))
      all.insert(all.end(), buffer.begin(), buffer.begin() + n);
    return all;
  }
  Bytes ReadAll(Triple key) {
    auto reader = Reader(key);
    // ASSERT_NE cannot be used in a function that returns a value, so the failure is recorded by
    // hand. The empty result could otherwise be taken for an empty revision.
    if (!reader) {
      ADD_FAILURE() << "no reader";
      return {};
    }
    return ReadAll(*reader);
  }

  // Starts with a space so that it can follow a table name directly. The ids are printed unsigned
  // while the table holds signed values, so this suits ids up to 0x7FFFFFFF: 0x80000001 is printed
  // as 2147483649 but stored as -2147483647.
  std::string KeyCondition(Triple key) {
    return " WHERE fileid=" + std::to_string(key.file) + " AND streamid=" +
           std::to_string(key.stream) + " AND revision=" + std::to_string(key.revision);
  }
  // One text per row, "fragment len sha256" with the hash in lower case, ordered by fragment
  // number so that the result can be compared with a list built from RowText.
  std::vector<std::string> Rows(Triple key) {
    return m_table->Rows("SELECT CONCAT(fragment,' ',len,' ',LOWER(HEX(sha256))) FROM " +
                         RowsTable() + KeyCondition(key) + " ORDER BY fragment");
  }
  // "refs type" of the fragment of the bytes; "" when there is none.
  std::string Fragment(const Bytes& piece) {
    // The lookup hashes the plain bytes, also for a fragment stored compressed, because the key is
    // the hash of the data before compression. A fragment with no references left still gives "0
    // 0" or "0 1", which differs from the "" of one that is gone.
    const auto texts = m_table->Rows("SELECT CONCAT(refs,' ',type) FROM " + FragsTable() +
                                     " WHERE sha256=UNHEX('" + Sha256Hex(piece) + "')");
    return texts.empty() ? "" : texts.front();
  }
  // Length of the bytes as stored, after any compression, for the fragment found by the hash of
  // the plain bytes.
  std::int64_t StoredLength(const Bytes& piece) {
    return QueryInt("SELECT LENGTH(data) FROM " + FragsTable() + " WHERE sha256=UNHEX('" +
                    Sha256Hex(piece) + "')");
  }
  // Every fragment's refs equals the number of rows naming its hash, and every hash a row
  // names has a fragment.
  void ExpectCountsMatchRows() {
    // Goes through the fragments: four rows naming one hash need refs 4. A fragment with refs 0
    // and no rows passes, so the check also holds between a removal and the collection.
    EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM " + FragsTable() +
                       " f WHERE refs <> (SELECT COUNT(*) FROM " + RowsTable() +
                       " r WHERE r.sha256=f.sha256)"),
              0);
    // Goes through the rows, since a row whose fragment is gone would not show up in the query
    // above.
    EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM " + RowsTable() + " r WHERE NOT EXISTS (SELECT 1 FROM " +
                       FragsTable() + " f WHERE f.sha256=r.sha256)"),
              0);
  }

  // Null until SetUp has run; the helpers use it without checking.
  std::unique_ptr<ODBCTest::CMariaDBBinaryTable> m_table;
};

// ---- opening ----

TEST_F(BinPeersODBCTest, OpenCreatesBothTablesAndABinaryCatalogueRow) {
  EXPECT_TRUE(Peer().HasFragments());
  // The six columns are fileid, streamid, revision, fragment, sha256 and len.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM information_schema.columns WHERE "
                     "table_schema=DATABASE() AND table_name='" + RowsTable() + "'"),
            6);
  // Checks the order of the columns as well as their names, because the list is built by ordinal
  // position.
  EXPECT_EQ(ODBCTest::QueryText(Database().GetConnection(),
                                "SELECT GROUP_CONCAT(column_name ORDER BY ordinal_position) FROM "
                                "information_schema.columns WHERE table_schema=DATABASE() AND "
                                "table_name='" + FragsTable() + "'"),
            "sha256,data,type,refs");
  // The catalogue marks the table as binary, and the next check expects no field rows for it.
  EXPECT_EQ(QueryInt("SELECT isbinary FROM korvan_schema_tables WHERE name='" + RowsTable() + "'"),
            1);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM korvan_schema_fields WHERE tbname='" + RowsTable() + "'"),
            0);
  // A second table object on the same tables opens them as they are.
  CBinaryTable again(Database());
  EXPECT_TRUE(again.Open(ODBCTest::CMariaDBBinaryTable::kTableName));
  // Opening again must not add a second catalogue row.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM korvan_schema_tables WHERE name='" + RowsTable() + "'"),
            1);
}

TEST_F(BinPeersODBCTest, NameOutsideTheAllowedSetIsRefusedBeforeAnythingIsMade) {
  CBinaryTable table(Database());
  // The backtick would end a quoted MariaDB name and the rest would be read as SQL, so Open has to
  // throw before it builds any statement. The query after it looks for a table starting with "rev"
  // in case one was made first.
  EXPECT_THROW(table.Open("rev`; DROP TABLE x; --"), EDatabaseError);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM information_schema.tables WHERE "
                     "table_schema=DATABASE() AND table_name LIKE 'rev%'"),
            0);
}

// ---- the integrity checker's fragment check ----

// This store leaves its fragments to the SQL server's own tools: the repository checker writes
// its headings over it and nothing else, even when a reference count is wrong.
TEST_F(BinPeersODBCTest, FragmentCheckReportsNothingEvenOverAWrongCount) {
  const Bytes data = RandomBytes(100, 5);
  Store({1, 1, 1}, data);
  Execute("UPDATE " + FragsTable() + " SET refs = refs + 5");
  // The count goes from 1 to 6. The space in "6 " keeps a count such as 60 from matching, and the
  // stored type is left out of the comparison.
  ASSERT_EQ(Fragment(data).substr(0, 2), "6 ");

  // Info and Error lines go to the same list, so output of either kind fails the test.
  struct CLines final : IIntegReport {
    std::vector<std::string> lines;
    void Info(const std::string& line) override { lines.push_back(line); }
    void Error(const std::string& line) override { lines.push_back(line); }
  } report;
  Peer().CheckFragments(report, nullptr);
  EXPECT_TRUE(report.lines.empty());
}

// ---- writing: how data becomes fragments ----

TEST_F(BinPeersODBCTest, DataIsCutIntoFragmentsOfAtMost65536Bytes) {
  // 131077 bytes, as long as the longest case. The cases each store a prefix of it, so their first
  // fragment is the same one and its count reaches 4 by the end.
  const Bytes data = RandomBytes(2 * kPiece + 5, 1);
  const struct {
    const char* name;
    std::vector<std::uint32_t> writes;  // sizes of the Writes, in order
    std::vector<std::uint32_t> fragments;
  } cases[] = {
      {"65537 bytes at once", {kPiece + 1}, {kPiece, 1}},
      {"65537 bytes in blocks of 4096", {4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096,
                                         4096, 4096, 4096, 4096, 4096, 4096, 4096, 1},
       {kPiece, 1}},
      {"a large block cut from the caller's bytes", {2 * kPiece + 5}, {kPiece, kPiece, 5}},
      {"a large block after pending bytes", {100, 70000}, {kPiece, 70100 - kPiece}},
  };
  std::uint32_t revision = 1;
  // In the second case 16 Writes of 4096 fill the first fragment exactly and the last byte starts
  // another. In the last case the 100 pending bytes are topped up with 65436 of the 70000, which
  // leaves 4564 for the second fragment.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Triple key{1, 1, revision++};
    auto writer = Writer(key);
    std::size_t total = 0;
    for (const std::uint32_t n : c.writes) {
      writer->Write(data.data() + total, n);
      total += n;
    }
    // Writes the remainder that did not fill a fragment; the rows are complete only after this.
    writer->Finish();
    writer.reset();

    std::vector<std::string> expected;
    std::size_t at = 0;
    for (std::uint32_t i = 0; i < c.fragments.size(); ++i) {
      expected.push_back(RowText(i, data, at, c.fragments[i]));
      at += c.fragments[i];
    }
    // Checks the case itself: the fragment sizes must add up to the sizes of the Writes.
    EXPECT_EQ(at, total);
    EXPECT_EQ(Rows(key), expected);
    EXPECT_EQ(ReadAll(key), Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(total)));
  }
  ExpectCountsMatchRows();
}

TEST_F(BinPeersODBCTest, EmptyRevisionIsOneEmptyFragmentAndReadsAsNothing) {
  // One Write of 0 bytes, which is what makes the row; compare the writer at the end of this test,
  // which gets no Write.
  Store(kTriple, {});
  // SHA-256 of no bytes.
  const std::string empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  EXPECT_EQ(Rows(kTriple), std::vector<std::string>{"0 0 " + empty});
  EXPECT_EQ(Fragment({}), "1 0");

  auto reader = Reader(kTriple);
  ASSERT_NE(reader, nullptr);
  std::uint8_t buffer[16];
  // The reader exists because there is a row, yet the first Read already reports the end.
  EXPECT_EQ(reader->Read(buffer, sizeof buffer), 0u);

  Writer({1, 2, 4})->Finish();  // never written to: nothing
  EXPECT_EQ(Reader({1, 2, 4}), nullptr);
}

TEST_F(BinPeersODBCTest, StoredTypeIsSnappyOnlyWhenThatIsShorter) {
  // Type 0 is the plain bytes and type 1 is snappy. The third case is the boundary: when both
  // forms are equally long the plain one is kept, so compression has to save at least one byte.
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
    if (c.storedShorter) {
      EXPECT_LT(StoredLength(c.piece), static_cast<std::int64_t>(c.piece.size()));
    } else {
      EXPECT_EQ(StoredLength(c.piece), static_cast<std::int64_t>(c.piece.size()));
    }
    // Reads back the plain bytes whichever form was stored.
    EXPECT_EQ(ReadAll(key), c.piece);
  }
}

// ---- sharing and reference counts ----

TEST_F(BinPeersODBCTest, SameDataUnderTwoRevisionsSharesFragments) {
  // Exactly one fragment long, so that `second` starts at a fragment boundary and can be found by
  // its own hash.
  const Bytes first = RandomBytes(kPiece, 3);
  const Bytes second = CompressibleBytes(1000);
  const Bytes data = Concat({first, second});
  const Triple other{9, 2, 3};
  StoreCommitted(kTriple, data);
  StoreCommitted(other, data);
  EXPECT_EQ(Fragment(first), "2 0");
  EXPECT_EQ(Fragment(second), "2 1");
  // Four rows name these two fragments; the second revision added references and no data.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM " + FragsTable()), 2);

  // Removal lowers the counts from 2 to 1 and leaves the fragments for the other revision.
  Writer(kTriple)->DeleteRevision();
  EXPECT_EQ(Fragment(first), "1 0");
  EXPECT_EQ(Fragment(second), "1 1");
  EXPECT_EQ(Reader(kTriple), nullptr);
  EXPECT_EQ(ReadAll(other), data);
  ExpectCountsMatchRows();
}

// A small piece goes to the server with its fragment's insert at once, new or known: two
// statements per piece (its row, its fragment), where asking first took three for a new one. A
// large piece is asked for first, so that its bytes are not sent for a fragment already there.
TEST_F(BinPeersODBCTest, SmallPiecesAreSentWithTheirInsertAndLargeOnesAskedForFirst) {
  // Expected statement counts for one piece stored twice. A small piece costs its row and one
  // fragment insert both times. A large one costs its row and an attempt to raise the count, and
  // then the fragment insert only when no fragment was there: 3 when new, 2 when known.
  struct TCase {
    Bytes Piece;
    std::int64_t NewStatements;    // on the server, for the piece under its first triple
    std::int64_t KnownStatements;  // ... under a second triple
  };
  // The second piece is one byte over the limit for sending at once, the smallest size that is
  // asked for first.
  const TCase cases[] = {
      {CompressibleBytes(1000), 2, 2},
      {RandomBytes(CBinWritePeerODBC::kSentAtOnceBytes + 1, 31), 3, 2},
  };
  std::uint32_t file = 20;
  for (const TCase& item : cases) {
    std::vector<std::int64_t> statements;
    // Stream 1 stores the piece when it is new, stream 2 when its fragment is already known.
    for (const std::uint32_t stream : {1u, 2u}) {
      CTransaction transaction(Database(), CTransaction::kDefaultTimeoutMs);
      // The status value counts per session, so it has to be read on the connection that the
      // transaction itself uses.
      const OdbcHandle connection = Database().GetHandle(&transaction);
      // Reads the number of prepared statements executed so far in this session. The reading is
      // such an execution too, which is why one is subtracted from the difference below.
      const auto executed = [&] {
        return std::stoll(ODBCTest::QueryText(
            connection, "SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS WHERE "
                        "VARIABLE_NAME = 'COM_STMT_EXECUTE'"));
      };
      const std::int64_t before = executed();
      Store({file, stream, 1}, item.Piece, 0, &transaction);
      // The reading executes once itself.
      statements.push_back(executed() - before - 1);
      transaction.Commit();
    }
    EXPECT_EQ(statements, (std::vector<std::int64_t>{item.NewStatements, item.KnownStatements}))
        << item.Piece.size();
    // One reference for each of the two streams; the type depends on the piece and is ignored.
    EXPECT_EQ(Fragment(item.Piece).substr(0, 2), "2 ") << item.Piece.size();
    EXPECT_EQ(ReadAll({file, 2, 1}), item.Piece);
    ++file;
  }
  ExpectCountsMatchRows();
}

// A piece repeated within a revision is one fragment named by several rows: every path counts
// its references per row, so removal never takes a fragment to 0 while rows still name it.
TEST_F(BinPeersODBCTest, RepeatedPiecesKeepCountsThroughFastCopyRemovalAndCollection) {
  const Bytes piece = RandomBytes(kPiece, 4);
  // Four fragments with one hash: four rows, but a single stored fragment.
  const Bytes data = Concat({piece, piece, piece, piece});
  const Triple copy{1, 2, 4};
  StoreCommitted(kTriple, data);
  EXPECT_EQ(Rows(kTriple).size(), 4u);
  EXPECT_EQ(Fragment(piece), "4 0");

  {
    // The copy makes new rows that name the same hashes. It must add one reference per row, 4 + 4
    // = 8; adding one per distinct hash would give 5, and removing both revisions would then take
    // the count below zero.
    CTransaction transaction(Database(), CTransaction::kDefaultTimeoutMs);
    Peer().FastCopyRevision(&transaction, kTriple.file, kTriple.stream, kTriple.revision,
                            copy.file, copy.stream, copy.revision);
    transaction.Commit();
  }
  EXPECT_EQ(Fragment(piece), "8 0");
  ExpectCountsMatchRows();
  EXPECT_EQ(ReadAll(copy), data);
  // The source 7, 7, 7 has no rows, and that is reported as an error instead of making an empty
  // copy.
  EXPECT_EQ(FailureOf([&] { Peer().FastCopyRevision(nullptr, 7, 7, 7, 8, 8, 8); }),
            RowsTable() + ": Fast copy error");

  // The copy's removal leaves the source whole; collection keeps what rows still name.
  Writer(copy)->DeleteRevision();
  ExpectCountsMatchRows();
  Peer().CollectFragments(nullptr);
  EXPECT_EQ(ReadAll(kTriple), data);

  Writer(kTriple)->DeleteRevision();
  ExpectCountsMatchRows();
  // Removal takes away 4 references and leaves the fragment at 0. Only the collection that follows
  // deletes it.
  EXPECT_EQ(Fragment(piece), "0 0");
  Peer().CollectFragments(nullptr);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM " + FragsTable()), 0);
}

// A count written wrong elsewhere (0 while a row still names the hash) does not make the
// clean-up delete data that a revision needs.
TEST_F(BinPeersODBCTest, CollectionKeepsAFragmentThatARowStillNames) {
  const Bytes named = RandomBytes(1000, 21);
  const Bytes unnamed = RandomBytes(1000, 22);
  StoreCommitted(kTriple, named);
  StoreCommitted({1, 2, 4}, unnamed);
  Writer({1, 2, 4})->DeleteRevision();
  // Sets the count to 0 while the row of kTriple still names the hash, so that both fragments look
  // unused by their count alone.
  Execute("UPDATE " + FragsTable() + " SET refs=0 WHERE sha256=UNHEX('" + Sha256Hex(named) + "')");
  Peer().CollectFragments(nullptr);
  EXPECT_EQ(Fragment(unnamed), "");
  // The fragment is kept but its count is not repaired: it still reads 0.
  EXPECT_EQ(Fragment(named), "0 0");
  EXPECT_EQ(StoredLength(named), 1000);
}

TEST_F(BinPeersODBCTest, DeleteAllRevisionsRemovesEveryRowOfTheFileAndStream) {
  const Bytes first = RandomBytes(kPiece, 5);
  const Bytes second = RandomBytes(100, 6);
  const Bytes data = Concat({first, second});
  for (std::uint32_t revision = 1; revision <= 3; ++revision) StoreCommitted({5, 1, revision}, data);
  StoreCommitted({5, 2, 1}, data);  // another stream of the file
  StoreCommitted({6, 1, 1}, data);  // another file in the stream
  // Three revisions of file 5, stream 1, plus the other stream and the other file.
  EXPECT_EQ(Fragment(first), "5 0");

  CTransaction transaction(Database(), CTransaction::kDefaultTimeoutMs);
  // Revision 99 was never stored; DeleteAllRevisions goes by the file and stream of the writer and
  // does not need its revision to exist.
  auto writer = Writer({5, 1, 99}, &transaction);
  writer->DeleteAllRevisions();
  writer->Finish();  // nothing: the writer deleted
  writer.reset();
  transaction.Commit();

  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM " + RowsTable() + " WHERE fileid=5 AND streamid=1"), 0);
  // The two remaining revisions have two rows each, and their references come to 5 - 3 = 2 per
  // fragment.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM " + RowsTable()), 4);
  EXPECT_EQ(Fragment(first), "2 0");
  EXPECT_EQ(Fragment(second), "2 0");
  ExpectCountsMatchRows();
}

TEST_F(BinPeersODBCTest, SecondWriteOfATripleFailsWithoutChangingAnyCount) {
  const Bytes data = RandomBytes(kPiece + 10, 7);
  Store(kTriple, data);
  // The same data again would show a count raised before the duplicate row was noticed; the new
  // data on the next line would show a third fragment left behind. Neither call has a transaction
  // that could undo such a change.
  EXPECT_THROW(Store(kTriple, data), EDuplicateKey);
  EXPECT_THROW(Store(kTriple, RandomBytes(10, 8)), EDuplicateKey);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM " + FragsTable()), 2);
  ExpectCountsMatchRows();
  EXPECT_EQ(ReadAll(kTriple), data);
}

TEST_F(BinPeersODBCTest, FinishAfterDeleteRevisionWritesNothing) {
  StoreCommitted(kTriple, RandomBytes(300, 9));
  auto writer = Writer(kTriple);
  // One byte short of a full fragment, so it is all still pending in the writer when
  // DeleteRevision is called and must be dropped, not written by Finish.
  const Bytes pending = RandomBytes(kPiece - 1, 10);
  writer->Write(pending.data(), static_cast<std::uint32_t>(pending.size()));
  writer->DeleteRevision();
  writer->Finish();
  writer.reset();
  EXPECT_EQ(Reader(kTriple), nullptr);
  EXPECT_EQ(Fragment(pending), "");
  ExpectCountsMatchRows();
}

TEST_F(BinPeersODBCTest, AbortedTransactionLeavesNoRowOrFragment) {
  {
    // The blocks of 4096 fill three whole fragments, so data reaches the server during the Writes
    // as well as at Finish, and the abort has to undo all of it.
    CTransaction transaction(Database(), CTransaction::kDefaultTimeoutMs);
    Store(kTriple, RandomBytes(3 * kPiece, 11), 4096, &transaction);
    // Inside the transaction the revision is there.
    auto reader = Reader(kTriple, &transaction);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(ReadAll(*reader).size(), 3 * kPiece);
    // The reader works on this transaction, so it is let go before the transaction ends.
    reader.reset();
    transaction.Abort();
  }
  EXPECT_EQ(Reader(kTriple), nullptr);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM " + FragsTable()), 0);
}

TEST_F(BinPeersODBCTest, ExistsAnswersForTheWritersTriple) {
  StoreCommitted(kTriple, RandomBytes(10, 12));
  EXPECT_TRUE(Writer(kTriple)->Exists());
  EXPECT_FALSE(Writer({1, 2, 4})->Exists());
  // Ids beyond the signed range are stored and found as their signed values.
  const Triple high{0x80000001u, 0xFFFFFFFFu, 7};
  // The file id 0x80000001 is stored as -2147483647 and the stream id 0xFFFFFFFF as -1. Writing,
  // Exists and reading must convert in the same way or the revision is not found.
  StoreCommitted(high, RandomBytes(10, 13));
  EXPECT_TRUE(Writer(high)->Exists());
  EXPECT_EQ(ReadAll(high), RandomBytes(10, 13));
}

// ---- reading ----

TEST_F(BinPeersODBCTest, RewindDeliversTheDataAgainFromTheFirstByte) {
  const Bytes data = RandomBytes(kPiece + 3000, 16);
  Store(kTriple, data);
  auto reader = Reader(kTriple);
  ASSERT_NE(reader, nullptr);
  // Ten bytes more than a fragment, to show that one Read does not run on into the next fragment.
  Bytes buffer(kPiece + 10);
  ASSERT_EQ(reader->Read(buffer.data(), kPiece + 10), kPiece);  // stops at the fragment end
  reader->Rewind();
  EXPECT_EQ(ReadAll(*reader, 4096), data);
  reader->Rewind();
  // 7 does not divide 65536: after 9362 Reads, 2 bytes of the first fragment are left, so one Read
  // comes back short in the middle of the data.
  EXPECT_EQ(ReadAll(*reader, 7), data);
  const std::uint8_t* piece = nullptr;
  std::uint32_t length = 0;
  EXPECT_FALSE(reader->GetChunk(piece, length));
}

// Damage done to a stored revision of three fragments (random, text, random), and what reading
// it must raise. (A hash of other than 32 bytes cannot be stored here: BINARY(32) pads it.)
TEST_F(BinPeersODBCTest, DamagedFragmentsRaiseTheirErrors) {
  const Bytes plain = RandomBytes(kPiece, 17);
  const Bytes text = CompressibleBytes(kPiece);
  const Bytes tail = RandomBytes(500, 18);
  const Bytes data = Concat({plain, text, tail});
  // One bit changed and the length kept, so only the comparison of hashes can notice it.
  Bytes flipped = plain;
  flipped[1234] ^= 0x01;
  // Finds a fragment by the hash of its undamaged bytes, which stays its key whatever is done to
  // the other columns.
  const auto where = [&](const Bytes& piece) {
    return " WHERE sha256=UNHEX('" + Sha256Hex(piece) + "')";
  };
  const std::string frags = FragsTable();
  const std::string rows = RowsTable();

  // `failure` is the message without the leading table name. `deliveredFirst` follows from the
  // position: 0 for damage to the first fragment, 65536 for the second, 131072 for the third. The
  // false snappy length of 262144 is four times the largest fragment.
  const struct {
    const char* name;
    std::string damage;
    std::string failure;
    std::size_t deliveredFirst;  // bytes read before the failure
  } cases[] = {
      {"a stored byte altered", "UPDATE " + frags + " SET data=UNHEX('" + Hex(flipped) + "')" +
                                    where(plain),
       "Data fragment hash mismatch", 0},
      {"snappy bytes cut short",
       "UPDATE " + frags + " SET data=LEFT(data, LENGTH(data) DIV 2)" + where(text),
       "Decompression Error", kPiece},
      // A snappy length of 262144 (varint 80 80 10), then a literal.
      {"snappy length of 262144", "UPDATE " + frags + " SET data=UNHEX('8080100041')" + where(text),
       "Decompression Error", kPiece},
      {"unknown stored type", "UPDATE " + frags + " SET type=2" + where(text),
       "Unknown compress type for fragment in table '" + rows + "'", kPiece},
      {"no references left", "UPDATE " + frags + " SET refs=0" + where(text),
       "Zero ref fragment encountered for hash (" + Sha256Hex(text) + ")", kPiece},
      {"middle row missing", "DELETE FROM " + rows + " WHERE fragment=1",
       "Data fragment possibly missing", kPiece},
      {"first row missing", "DELETE FROM " + rows + " WHERE fragment=0",
       "Data fragment possibly missing", 0},
      {"middle fragment missing", "DELETE FROM " + frags + where(text), "Data fragment missing",
       kPiece},
      // The last fragment lost: the data must not simply read as shorter.
      {"last fragment missing", "DELETE FROM " + frags + where(tail), "Data fragment missing",
       2 * kPiece},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both tables are cleared for each case; with the old rows left in place the next Store would
    // fail with EDuplicateKey.
    Execute("DELETE FROM " + rows);
    Execute("DELETE FROM " + frags);
    Store(kTriple, data);
    Execute(c.damage);

    // The reader can be made even when the first row is missing; the damage is reported by Read,
    // not when the reader is opened.
    auto reader = Reader(kTriple);
    ASSERT_NE(reader, nullptr);
    Bytes delivered;
    Bytes buffer(4096);
    // `delivered` is filled through the reference, so it keeps what was read before the exception.
    // 4096 divides 65536, so a whole fragment arrives in 16 full Reads.
    const std::string failure = FailureOf([&] {
      while (const std::uint32_t n = reader->Read(buffer.data(), 4096))
        delivered.insert(delivered.end(), buffer.begin(), buffer.begin() + n);
    });
    EXPECT_EQ(failure, rows + ": " + c.failure);
    EXPECT_EQ(delivered.size(), c.deliveredFirst);
    // Nothing of the damaged fragment is handed out afterwards either.
    EXPECT_NE(FailureOf([&] { reader->Read(buffer.data(), 4096); }), "");
  }
}

// ---- statistics ----

TEST_F(BinPeersODBCTest, PeersCountStatementsAndRowsAndReuseCachedStatements) {
  // Two fragments, so each Store inserts two rows.
  const Bytes data = RandomBytes(kPiece + 1, 19);
  CTableStatistics::Counters counters{};
  // Refreshes `counters`. The values are totals since the start and not differences, which is why
  // the expected inserts go from 2 to 4.
  const auto statistics = [&] {
    EXPECT_TRUE(Database().GetTableStatistics(Peer(), counters));
  };
  Store(kTriple, data);
  statistics();
  EXPECT_EQ(counters[kStatInserts], 2u);
  EXPECT_EQ(counters[kStatInsertPrepares], 3u);  // row insert, refs + 1, fragment insert
  Store({1, 2, 4}, data);  // the statements come from the cache; both fragments are known
  statistics();
  EXPECT_EQ(counters[kStatInserts], 4u);
  EXPECT_EQ(counters[kStatInsertPrepares], 3u);

  // The first pass prepares the query and the second finds it in the cache, so the number of
  // prepares stays at 1.
  for (int pass = 0; pass < 2; ++pass) EXPECT_EQ(ReadAll(kTriple), data);
  statistics();
  // Made: prepared once, then from the cache (+1); each first query +1; the first rows came
  // with the queries, one further row each.
  EXPECT_EQ(counters[kStatGetEqualPrepares], 1u);
  EXPECT_EQ(counters[kStatGetEqualReads], 3u);
  EXPECT_EQ(counters[kStatGetEqualRows], 4u);
}

// ---- the legacy layout ----

class LegacyBinPeersODBCTest : public BinPeersODBCTest {
 protected:
  // Picked up by SetUp of the base fixture, so the same helpers work on a table whose rows hold
  // the data themselves.
  std::string Settings() const override { return ";compatbinaries=1"; }
};

TEST_F(LegacyBinPeersODBCTest, RowsCarryThePiecesAsTheyAre) {
  EXPECT_FALSE(Peer().HasFragments());
  EXPECT_EQ(Peer().GetFragmentStore().GetRowDataSize(), kPiece);  // a LONGBLOB column
  const Bytes data = RandomBytes(70000, 20);
  // `piece` also makes the revision number: one Write gives revision 1, blocks of 4096 give
  // revision 4097. Both must be cut alike, into 65536 and 4464 bytes.
  for (const std::uint32_t piece : {0u, 4096u}) {
    const Triple key{1, 1, piece + 1};
    Store(key, data, piece);
    EXPECT_EQ(m_table->Rows("SELECT LENGTH(data) FROM " + RowsTable() + KeyCondition(key) +
                            " ORDER BY fragment"),
              (std::vector<std::string>{"65536", "4464"}));
    EXPECT_EQ(ReadAll(key), data);
  }
  Store({1, 1, 9}, {});
  // An empty revision has a reader here too; without one ReadAll would record a failure.
  EXPECT_EQ(ReadAll({1, 1, 9}), Bytes{});
  Writer({1, 1, 1})->DeleteRevision();
  EXPECT_EQ(Reader({1, 1, 1}), nullptr);
  EXPECT_EQ(ReadAll({1, 1, 4097}), data);
  // Nothing to collect or copy by reference.
  Peer().CollectFragments(nullptr);
  // Unlike in the fragment layout this does not throw, and it makes no rows: the destination stays
  // absent although the source exists.
  Peer().FastCopyRevision(nullptr, 1, 1, 4097, 2, 2, 2);
  EXPECT_EQ(Reader({2, 2, 2}), nullptr);
}

// ---- SQL Server, as text ----

TEST(FragmentStoreSQLServerTest, ProceduresCountReferencesPerRowSetNoCountAndQuoteTheirNames) {
  // The statements are only built and compared as text, so this test needs no server and no
  // fixture.
  const CSQLGenerator sqlServer(SqlDialect::SQLServer);
  const std::vector<std::string> texts =
      CFragmentStoreODBC::BuildProcedureStatements(sqlServer, "dbo", "r_revision");
  // An assertion that stops the test, because the list is indexed below: insert, read, remove,
  // fast copy.
  ASSERT_EQ(texts.size(), 4u);
  // The UPDATE tries to add a reference, and the fragment is inserted with refs 1 only if no row
  // was changed. @@ROWCOUNT describes the statement just before it, so nothing may come between
  // the two; NOCOUNT does not affect it. The INSERTs name no columns and so depend on the column
  // order of the tables.
  EXPECT_EQ(texts[0],
            "CREATE PROCEDURE [dbo].[S_r_revision_ins2] (@fileid int, @streamid int, @revision "
            "int, @fragment int, @type int, @sha256 BINARY(32), @fragdata varbinary(MAX),@fraglen "
            "int) AS BEGIN\n"
            "  SET NOCOUNT ON;\n"
            "  INSERT INTO [dbo].[r_revision] VALUES "
            "(@fileid,@streamid,@revision,@fragment,@sha256,@fraglen);\n"
            "  UPDATE [dbo].[r_revision_frags] SET refs=refs+1 WHERE sha256=@sha256;\n"
            "  IF @@ROWCOUNT = 0\n"
            "  BEGIN\n"
            "    INSERT INTO [dbo].[r_revision_frags] VALUES (@sha256,@fragdata,@type,1)\n"
            "  END\n"
            "END");
  // The LEFT JOIN keeps a row whose fragment is gone, with nulls in place of the data, so that a
  // reader can notice the loss. An inner join would drop the row, and a lost last fragment would
  // pass as shorter data.
  EXPECT_EQ(texts[1],
            "CREATE PROCEDURE [dbo].[S_r_revision_read2] (@fileid int, @streamid int, @revision "
            "int) AS BEGIN SET NOCOUNT ON; SELECT r.sha256,f.[data],f.[type],r.fragment FROM "
            "[dbo].[r_revision] "
            "AS r LEFT JOIN [dbo].[r_revision_frags] AS f ON f.sha256=r.sha256 WHERE "
            "r.fileid=@fileid AND r.streamid=@streamid AND r.revision=@revision ORDER BY "
            "r.fragment; END");
  // The rows are counted before they are deleted, since afterwards there is nothing left to count.
  // The grouping is needed because such an UPDATE changes a fragment once even if several rows
  // match: with four rows of one hash, a plain join would take off 1 instead of 4.
  EXPECT_EQ(texts[2],
            "CREATE PROCEDURE [dbo].[S_r_revision_rmdata2] (@fileid int, @streamid int, "
            "@revision int) AS BEGIN\n"
            "  SET NOCOUNT ON;\n"
            "  UPDATE f SET refs=f.refs-c.n FROM [dbo].[r_revision_frags] AS f INNER JOIN (SELECT "
            "sha256,COUNT(*) AS n FROM [dbo].[r_revision] WHERE fileid=@fileid AND "
            "streamid=@streamid AND revision=@revision GROUP BY sha256) AS c ON "
            "c.sha256=f.sha256;\n"
            "  DELETE FROM [dbo].[r_revision] WHERE fileid=@fileid AND streamid=@streamid AND "
            "revision=@revision;\n"
            "END");
  // Counts the source rows per hash in the same way, so four rows of one hash add 4 references.
  // The new rows take over fragment number, hash and length, and no data is moved.
  EXPECT_EQ(texts[3],
            "CREATE PROCEDURE [dbo].[S_r_revision_fastcopy2] (@srcfileid int, @srcstreamid int, "
            "@srcrevision int, @destfileid int, @deststreamid int, @destrevision int) AS BEGIN\n"
            "  SET NOCOUNT ON;\n"
            "  UPDATE f SET refs=f.refs+c.n FROM [dbo].[r_revision_frags] AS f INNER JOIN (SELECT "
            "sha256,COUNT(*) AS n FROM [dbo].[r_revision] WHERE fileid=@srcfileid AND "
            "streamid=@srcstreamid AND revision=@srcrevision GROUP BY sha256) AS c ON "
            "c.sha256=f.sha256;\n"
            "  INSERT INTO [dbo].[r_revision] SELECT "
            "@destfileid,@deststreamid,@destrevision,fragment,sha256,len FROM [dbo].[r_revision] "
            "WHERE fileid=@srcfileid AND streamid=@srcstreamid AND revision=@srcrevision;\n"
            "END");
  // In the legacy layout the rows carry the data, so there are no counts to lower and one DELETE
  // is enough. The name ends in "rmdata", without the 2 of the fragment procedures.
  EXPECT_EQ(CFragmentStoreODBC::BuildLegacyRemoveProcedure(sqlServer, "dbo", "r_revision"),
            "CREATE PROCEDURE [dbo].[S_r_revision_rmdata] (@fileid int, @streamid int, @revision "
            "int) AS BEGIN SET NOCOUNT ON; DELETE FROM [dbo].[r_revision] WHERE fileid=@fileid AND "
            "streamid=@streamid AND revision=@revision; END");
}

}  // namespace
}  // namespace KORVAN::VDB
