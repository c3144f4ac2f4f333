/*
 * Checks the schema and the opening of the binary table, and the default behaviour of a binary
 * reader peer. The recording database writes down what the table asks of its peer, so the tests
 * compare log lines instead of stored data. The log also shows peers being destroyed, which is how
 * ownership is checked on both the successful and the failed path.
 */
#include "vdb/CBinaryTable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "vdb/CBinReadPeer.h"
#include "vdb/CBinWritePeer.h"
#include "vdb/CTransaction.h"
#include "vdb/RecordingPeers.h"

namespace KORVAN::VDB {
namespace {

using Test::CRecordingDatabase;
using Test::EventLog;

TEST(CBinaryTableTest, SchemaHasNoFieldsAndOneUniqueIndex) {
  CRecordingDatabase database;
  const CBinaryTable table(database);
  EXPECT_STREQ(table.GetDescriptor().Name, "binary");
  EXPECT_FALSE(table.GetDescriptor().AutoIncrement);
  EXPECT_FALSE(table.GetDescriptor().IsView);
  EXPECT_EQ(CountFields(table.GetFields()), 0);

  const TIndexEntry* indexes = table.GetIndexes();
  EXPECT_EQ(CountIndexEntries(indexes), 1);
  EXPECT_EQ(CountOrdinaryIndexes(indexes), 1);
  // No duplicates are allowed, which makes the index unique. It covers numbers 0 and 1 although
  // the field list above is empty.
  EXPECT_EQ(indexes[0].Duplicates, 0);
  ASSERT_EQ(indexes[0].FieldCount, 2);
  EXPECT_EQ(indexes[0].Fields[0], 0);
  EXPECT_EQ(indexes[0].Fields[1], 1);
  EXPECT_EQ(indexes[0].ProcedureSuffix, nullptr);
}

TEST(CBinaryTableTest, OpensItsPeerWithTheUnloggedFlagSet) {
  CRecordingDatabase database;
  {
    CBinaryTable table(database);
    EXPECT_FALSE(table.IsOpen());
    CTransaction transaction(database, CTransaction::kDefaultTimeoutMs);
    ASSERT_TRUE(table.Open("revdelta", &transaction));
    EXPECT_EQ(database.log.back(), "table open revdelta keep=0 unlogged=1");
    EXPECT_EQ(table.GetName(), "revdelta");
    EXPECT_EQ(table.GetIndexCount(), 1);
    EXPECT_EQ(table.GetFieldCount(), 0);
    transaction.Commit();

    CBinaryTable unnamed(database);
    ASSERT_TRUE(unnamed.Open());
    EXPECT_EQ(database.log.back(), "table open - keep=0 unlogged=1");
    // Clearing the log just before the block ends leaves only what the destructors write.
    database.log.clear();
  }
  // Each table deletes the peer it holds.
  EXPECT_EQ(database.log, (EventLog{"table destroyed", "table destroyed"}));
}

TEST(CBinaryTableTest, FailedOpenLeavesTheTableClosed) {
  CRecordingDatabase database;
  // The peer is still created and asked to open, but it refuses; the table must then delete it, as
  // the second log entry shows.
  database.tablePeersOpen = false;
  CBinaryTable table(database);
  EXPECT_FALSE(table.Open("revision"));
  EXPECT_FALSE(table.IsOpen());
  EXPECT_EQ(database.log, (EventLog{"table open revision keep=0 unlogged=1", "table destroyed"}));
}

// A reader that gives its bytes once and overrides nothing optional.
class CPlainReader : public CBinReadPeer {
 public:
  // The counter is held by reference so that it can still be read after the reader has been
  // deleted.
  CPlainReader(std::string data, int& destroyed)
      : m_data(std::move(data)), m_destroyed(destroyed) {}
  ~CPlainReader() override { ++m_destroyed; }
  std::uint32_t Read(void* buffer, std::uint32_t maximum) override {
    // Gives at most what is left: with "abc" a request for 4 returns 3, and the next one returns 0
    // until Rewind is called.
    const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(maximum, m_data.size() - m_at));
    std::memcpy(buffer, m_data.data() + m_at, n);
    m_at += n;
    return n;
  }
  void Rewind() override { m_at = 0; }

 private:
  std::string m_data;
  std::size_t m_at = 0;
  int& m_destroyed;
};

TEST(CBinaryPeerTest, ReaderDefaultsOfferNoChunksPrepareNothingAndReleaseDeletes) {
  int destroyed = 0;
  auto* reader = new CPlainReader("abc", destroyed);
  reader->Prepare();
  const std::uint8_t* data = nullptr;
  std::uint32_t length = 7;
  EXPECT_FALSE(reader->GetChunk(data, length));
  // A refused chunk leaves the data pointer as it was, so the caller goes on with Read.
  EXPECT_EQ(data, nullptr);
  char buffer[4] = {};
  EXPECT_EQ(reader->Read(buffer, 4), 3u);
  EXPECT_EQ(std::string(buffer, 3), "abc");
  // Release deletes the reader, so it must be the last use of this pointer and no delete may
  // follow.
  reader->Release();
  EXPECT_EQ(destroyed, 1);
}

}  // namespace
}  // namespace KORVAN::VDB
