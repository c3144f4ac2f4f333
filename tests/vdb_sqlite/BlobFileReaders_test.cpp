// Readers of the blob file beside its writers: a transaction that has written fragments and not
// committed keeps no reader of committed revisions waiting, however many pages it wrote.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "SQLiteBinaryTable.h"
#include "support/FragmentTestData.h"
#include "support/TempDir.h"
#include "vcm/EBaseException.h"
#include "vdb/CBinReadPeer.h"
#include "vdb/CBinWritePeer.h"
#include "vdb/CBinaryTable.h"
#include "vdb/CDatabase.h"
#include "vdb/CTransaction.h"
#include "vdb/DatabaseRegistry.h"
#include "vdb_sqlite/CBinWritePeerSQLite.h"

namespace KORVAN::VDB {
namespace {

using Test::BinaryLayout;
using Test::Bytes;
using Test::CSQLiteBinaryTable;
using Test::RandomBytes;

constexpr std::uint32_t kPiece = CBinWritePeerSQLite::kPieceSize;

// Revision r of the runs: incompressible bytes (stored as they are), one fragment.
Bytes Content(std::uint32_t revision) {
  return RandomBytes(kPiece / 8 + 3000 * revision, 100 + revision);
}

// Writes the bytes as revision (1, 1, r) of the table within the transaction, one Write.
void Write(CTablePeer& table, CTransaction& transaction, std::uint32_t revision,
           const Bytes& bytes) {
  const std::unique_ptr<CBinWritePeer> writer(
      table.CreateBinWritePeer(&transaction, 1, 1, revision));
  writer->Write(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  writer->Finish();
}

// How revision (1, 1, r) reads: "whole" (the expected bytes), "none" (no such revision),
// "other bytes", or the message of the error the read raised.
std::string Outcome(CTablePeer& table, std::uint32_t revision, const Bytes& expected,
                    CTransaction* transaction = nullptr) {
  try {
    const std::unique_ptr<CBinReadPeer> reader(
        table.CreateBinReadPeer(transaction, 1, 1, revision));
    if (reader == nullptr) return "none";
    Bytes read;
    std::uint8_t buffer[4096];
    while (const std::uint32_t n = reader->Read(buffer, sizeof buffer))
      read.insert(read.end(), buffer, buffer + n);
    return read == expected ? "whole" : "other bytes";
  } catch (const EBaseException& error) {
    return error.GetMessageText();
  }
}

// The same, read by another connection context (a thread of its own).
std::string OutcomeElsewhere(CTablePeer& table, std::uint32_t revision, const Bytes& expected) {
  std::string outcome;
  std::thread([&] {
    outcome = Outcome(table, revision, expected);
    CDatabase::ReleaseConnectionOwner(GetOwnerThreadId());
  }).join();
  return outcome;
}

// ---- a writer's open transaction ----

// A transaction that has written fragments and not committed keeps no reader of committed
// revisions waiting, in the same connection context or another: each reads at once (nothing
// sleeps on the database's clock), also once the transaction's pages outgrow its page cache (a
// rollback-journal writer would then take the file for itself until it commits). The
// transaction's own revision is its own until it commits.
TEST(BlobFileReadersTest, ReadersOfCommittedRevisionsDoNotWaitForAnOpenTransaction) {
  KORVAN::Test::TempDir folder;
  CSQLiteBinaryTable store(folder.Path(), BinaryLayout::Fragments);
  CTablePeer& table = store.Peer();
  const Bytes committed = Content(1);
  {
    CTransaction transaction(store.Database(), CTransaction::kDefaultTimeoutMs);
    Write(table, transaction, 1, committed);
    transaction.Commit();
  }
  struct TCase {
    const char* name;
    std::size_t bytes;
  };
  // A handle's page cache holds about 2 MB (SQLite's default): 48 incompressible pieces take
  // three.
  const TCase cases[] = {{"a small revision", 1000},
                         {"more than the page cache holds", 48 * std::size_t{kPiece}}};
  std::uint32_t revision = 2;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes pending = RandomBytes(c.bytes, 40 + revision);
    CTransaction transaction(store.Database(), CTransaction::kDefaultTimeoutMs);
    Write(table, transaction, revision, pending);
    const std::int64_t sleeps = store.Clock().GetSleepCount();
    EXPECT_EQ(Outcome(table, 1, committed), "whole");
    EXPECT_EQ(OutcomeElsewhere(table, 1, committed), "whole");
    EXPECT_EQ(Outcome(table, revision, pending), "none");
    EXPECT_EQ(OutcomeElsewhere(table, revision, pending), "none");
    EXPECT_EQ(store.Clock().GetSleepCount(), sleeps) << "a reader waited";
    EXPECT_EQ(Outcome(table, revision, pending, &transaction), "whole");
    transaction.Commit();
    EXPECT_EQ(OutcomeElsewhere(table, revision, pending), "whole");
    ++revision;
  }
}

}  // namespace
}  // namespace KORVAN::VDB
