// Revision data through the SQLite back end's fragment store (64 KB fragments keyed by SHA-256,
// snappy when that is shorter, bytes in the blob file) against the same bytes stored as plain
// SQLite BLOB rows, side by side in one run.
//
// Workload (fixed seed): 1000 revisions of 1 KB to 1 MB, sizes log-uniform, half of them text
// that compresses well and half random bytes. Each side writes the revisions in transactions of
// the benchmark's argument (1000: one transaction; 10: a hundred commits), in 4096-byte blocks as
// the database streams hand them over, then reads each back in 4096-byte reads.
//
// The fragment store runs in the same run as it is ("after") and with its durability settings
// switched off ("before": the blob file's commits not made durable against a power loss), four
// times each, taking turns, best time of each kept, to show what the folder sync after every
// blob commit costs.
//
// Counters: MB/s (10^6 bytes) of each side for writing and reading, and the ratios
// fragment store / plain BLOB (above 1: the fragment store is faster): write_ratio and
// read_ratio for the store as it is, write_ratio_before for the store without the durability
// settings; durability_write_cost is the store's write time with the settings over without.
// write_ratio_same_durability compares with plain BLOB rows in one file at synchronous=EXTRA,
// which syncs one log per commit where the store must sync two files and run the passive
// checkpoint after every commit. write_ratio_direct is the honest one: the same work (pieces,
// hashes, snappy, rows, references, data in the blob file, checkpoint) written by direct SQLite
// code into the same two files at the same durability, best of four rounds taken in turn with
// the store's. read_ratio_limit compares the read with its required steps done directly (the
// stored pieces as plain BLOB rows, snappy and the SHA-256 check), also best of four rounds;
// read_ratio_direct with the same read done by direct SQLite code on the same two-file layout
// (the rows joined with their fragments, the blob file held per revision, a lookup by hash per
// piece), which is what the layout itself costs beyond the required steps.

#include <benchmark/benchmark.h>
#include <snappy.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "support/RevisionWorkload.h"
#include "vcm/CSHA256Hash.h"
#include "vcm/EBaseException.h"
#include "vdb/CBinReadPeer.h"
#include "vdb/CBinWritePeer.h"
#include "vdb/CBinaryTable.h"
#include "vdb/CTransaction.h"
#include "vdb_sqlite/CDatabaseSQLite.h"
#include "vdb_sqlite/CTablePeerSQLite.h"
#include "vdb_sqlite/DurabilityPragmas.h"

namespace {

using namespace KORVAN;
using Bench::Check;
using Bench::CScratchFolder;
using Bench::CTimer;

using Bench::Bytes;
using Bench::kBlock;
using Bench::KeepBest;
using Bench::MakeRevisions;
using Bench::TTimes;
constexpr std::uint32_t kFileId = 1;
constexpr std::uint32_t kStreamId = 1;

// Durability settings on or off for the stores opened while it lives.
class CDurabilitySettings {
 public:
  explicit CDurabilitySettings(bool enabled) { VDB::SetDurabilityPragmasEnabled(enabled); }
  ~CDurabilitySettings() { VDB::SetDurabilityPragmasEnabled(true); }
  CDurabilitySettings(const CDurabilitySettings&) = delete;
  CDurabilitySettings& operator=(const CDurabilitySettings&) = delete;
};

TTimes RunFragmentStore(const std::filesystem::path& folder, const std::string& name,
                        const std::vector<Bytes>& revisions, std::uint32_t perTransaction) {
  VDB::CDatabaseSQLite database;
  VDB::CConnectionSettings settings;
  settings.SetAt("path", (folder / name).string());
  settings.SetAt("create", "1");
  Check(database.Open(settings), "the SQLite database did not open");
  VDB::CBinaryTable table(database);
  Check(table.Open("revision"), "the binary table did not open");
  auto& peer = *static_cast<VDB::CTablePeerSQLite*>(table.GetPeer());
  Check(peer.HasFragments(), "the binary table is not in the fragment layout");
  return Bench::RunBinaryTable(database, peer, revisions, perTransaction);
}

class CPlainDatabase {
 public:
  explicit CPlainDatabase(const std::filesystem::path& path) {
    Check(sqlite3_open_v2(path.c_str(), &m_handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                          nullptr) == SQLITE_OK,
          "the plain database did not open");
  }
  ~CPlainDatabase() {
    for (sqlite3_stmt* statement : m_statements) sqlite3_finalize(statement);
    sqlite3_close(m_handle);
  }
  void Execute(const char* sql) {
    Check(sqlite3_exec(m_handle, sql, nullptr, nullptr, nullptr) == SQLITE_OK,
          sqlite3_errmsg(m_handle));
  }
  sqlite3_stmt* Prepare(const char* sql) {
    sqlite3_stmt* statement = nullptr;
    Check(sqlite3_prepare_v2(m_handle, sql, -1, &statement, nullptr) == SQLITE_OK,
          sqlite3_errmsg(m_handle));
    m_statements.push_back(statement);
    return statement;
  }
  const char* Error() const { return sqlite3_errmsg(m_handle); }
  sqlite3* Handle() const { return m_handle; }

 private:
  sqlite3* m_handle = nullptr;
  std::vector<sqlite3_stmt*> m_statements;
};

// The same bytes as one BLOB row per revision, in a write-ahead-logged file as the back end's
// main file is.
TTimes RunPlainBlobs(const std::filesystem::path& folder, const std::vector<Bytes>& revisions,
                     std::uint32_t perTransaction, bool durable) {
  CPlainDatabase database(folder / "plain.db");
  database.Execute("PRAGMA journal_mode=WAL");
  if (durable) database.Execute("PRAGMA synchronous=EXTRA");
  database.Execute(
      "CREATE TABLE blobs (fileid INTEGER NOT NULL, streamid INTEGER NOT NULL, revision INTEGER "
      "NOT NULL, data BLOB, PRIMARY KEY (fileid, streamid, revision))");
  sqlite3_stmt* insert = database.Prepare("INSERT INTO blobs VALUES (?,?,?,?)");
  sqlite3_stmt* select =
      database.Prepare("SELECT data FROM blobs WHERE fileid=? AND streamid=? AND revision=?");

  TTimes times;
  {
    const CTimer timer;
    for (std::uint32_t revision = 0; revision < revisions.size(); ++revision) {
      if (revision % perTransaction == 0) database.Execute("BEGIN IMMEDIATE TRANSACTION");
      const Bytes& bytes = revisions[revision];
      sqlite3_bind_int(insert, 1, kFileId);
      sqlite3_bind_int(insert, 2, kStreamId);
      sqlite3_bind_int(insert, 3, static_cast<int>(revision));
      sqlite3_bind_blob64(insert, 4, bytes.data(), bytes.size(), SQLITE_STATIC);
      Check(sqlite3_step(insert) == SQLITE_DONE, database.Error());
      sqlite3_reset(insert);
      if ((revision + 1) % perTransaction == 0 || revision + 1 == revisions.size())
        database.Execute("COMMIT TRANSACTION");
    }
    times.writeSeconds = timer.Seconds();
  }
  {
    const CTimer timer;
    std::vector<std::uint8_t> copy;
    for (std::uint32_t revision = 0; revision < revisions.size(); ++revision) {
      sqlite3_bind_int(select, 1, kFileId);
      sqlite3_bind_int(select, 2, kStreamId);
      sqlite3_bind_int(select, 3, static_cast<int>(revision));
      Check(sqlite3_step(select) == SQLITE_ROW, "a plain revision is missing");
      const auto length = static_cast<std::size_t>(sqlite3_column_bytes(select, 0));
      copy.resize(length);
      if (length > 0) std::memcpy(copy.data(), sqlite3_column_blob(select, 0), length);
      Check(length == revisions[revision].size(), "a plain revision read back with another length");
      sqlite3_reset(select);
    }
    times.readSeconds = timer.Seconds();
  }
  return times;
}

// The stored piece in column `column` of the statement's row made plain again in `piece`
// (uncompressed when it is stored as snappy); its length.
std::size_t UnpackPiece(bool snappyForm, sqlite3_stmt* statement, int column,
                        std::vector<std::uint8_t>& piece) {
  const auto* stored = static_cast<const char*>(sqlite3_column_blob(statement, column));
  const auto length = static_cast<std::size_t>(sqlite3_column_bytes(statement, column));
  std::size_t n = length;
  if (snappyForm) {
    Check(snappy::GetUncompressedLength(stored, length, &n) && n <= piece.size() &&
              snappy::RawUncompress(stored, length, reinterpret_cast<char*>(piece.data())),
          "a snappy piece did not decode");
  } else {
    Check(n <= piece.size(), "a stored piece is too long");
    std::memcpy(piece.data(), stored, n);
  }
  return n;
}

// The SHA-256 of the piece's first `n` bytes, which are then handed over in kBlock copies.
VCM::CSHA256Hash::Digest HashAndHandOver(const std::vector<std::uint8_t>& piece, std::size_t n,
                                         std::vector<std::uint8_t>& out) {
  VCM::CSHA256Hash digest;
  digest.Update(piece.data(), n);
  for (std::size_t at = 0; at < n; at += kBlock)
    std::memcpy(out.data(), piece.data() + at, std::min<std::size_t>(kBlock, n - at));
  return digest.Finish();
}

// The same work as the fragment store's write, done directly on SQLite, snappy and SHA-256: the
// same pieces, hashes and stored forms into the same two files at the same durability. The main
// file in write-ahead-log mode holds the fragment rows and the reference counts, the blob file
// in SQLite's default rollback journal the stored bytes by hash; both synchronous=EXTRA. Per
// transaction the blob file commits first, then the main file, then a passive checkpoint of the
// log runs, as the store's commit does. Then the same read as the store's, directly: per revision
// the rows joined with their fragments in fragment order, the blob file held in one read
// transaction, each piece looked up by hash, uncompressed when stored as snappy, checked against
// its SHA-256 and handed over in kBlock copies. The write and read times.
TTimes RunDirectFragments(const std::filesystem::path& folder, const std::vector<Bytes>& revisions,
                          std::uint32_t perTransaction) {
  constexpr std::size_t kPiece = 65536;
  CPlainDatabase main(folder / "direct.db");
  main.Execute("PRAGMA synchronous=EXTRA");
  main.Execute("PRAGMA journal_mode=WAL");
  main.Execute(
      "CREATE TABLE revision (fileid INTEGER NOT NULL, streamid INTEGER NOT NULL, revision "
      "INTEGER NOT NULL, fragment INTEGER NOT NULL, sha256 BINARY(32) NOT NULL, len INTEGER NOT "
      "NULL, PRIMARY KEY (fileid, streamid, revision, fragment))");
  main.Execute(
      "CREATE TABLE revision_frags (sha256 BINARY(32) NOT NULL, type INTEGER NOT NULL, refs "
      "INTEGER NOT NULL, PRIMARY KEY (sha256))");
  CPlainDatabase blob(folder / "direct_blob.db");
  blob.Execute("PRAGMA synchronous=EXTRA");
  blob.Execute(
      "CREATE TABLE revision (sha256 BINARY(32) NOT NULL, data BLOB, PRIMARY KEY (sha256))");
  sqlite3_stmt* insertRow = main.Prepare("INSERT INTO revision VALUES (?,?,?,?,?,?)");
  sqlite3_stmt* addReference =
      main.Prepare("UPDATE revision_frags SET refs=refs+1 WHERE sha256=?");
  sqlite3_stmt* insertFragment = main.Prepare("INSERT INTO revision_frags VALUES (?,?,1)");
  sqlite3_stmt* hasData = blob.Prepare("SELECT 1 FROM revision WHERE sha256=? AND data IS NOT NULL");
  sqlite3_stmt* insertData = blob.Prepare("INSERT OR REPLACE INTO revision VALUES (?,?)");
  const auto step = [](CPlainDatabase& database, sqlite3_stmt* statement) {
    const int result = sqlite3_step(statement);
    Check(result == SQLITE_DONE || result == SQLITE_ROW, database.Error());
    sqlite3_reset(statement);
    return result == SQLITE_ROW;
  };

  TTimes times;
  const CTimer timer;
  std::vector<char> compressed(snappy::MaxCompressedLength(kPiece));
  // The bytes come in kBlock blocks, as they come to the store, and are gathered into pieces.
  std::vector<std::uint8_t> gathered(kPiece);
  for (std::uint32_t first = 0; first < revisions.size(); first += perTransaction) {
    main.Execute("BEGIN IMMEDIATE TRANSACTION");
    blob.Execute("BEGIN IMMEDIATE TRANSACTION");
    const auto end = std::min<std::size_t>(first + perTransaction, revisions.size());
    for (std::uint32_t revision = first; revision < end; ++revision) {
      const Bytes& bytes = revisions[revision];
      std::size_t at = 0;
      int fragment = 0;
      do {
        const std::size_t n = std::min(kPiece, bytes.size() - at);
        for (std::size_t block = 0; block < n; block += kBlock)
          std::memcpy(gathered.data() + block, bytes.data() + at + block,
                      std::min<std::size_t>(kBlock, n - block));
        const std::uint8_t* piece = gathered.data();
        VCM::CSHA256Hash digest;
        digest.Update(piece, n);
        const VCM::CSHA256Hash::Digest& hash = digest.Finish();
        std::size_t length = 0;
        snappy::RawCompress(reinterpret_cast<const char*>(piece), n, compressed.data(), &length);
        const bool shorter = length < n;
        sqlite3_bind_int(insertRow, 1, kFileId);
        sqlite3_bind_int(insertRow, 2, kStreamId);
        sqlite3_bind_int(insertRow, 3, static_cast<int>(revision));
        sqlite3_bind_int(insertRow, 4, fragment);
        sqlite3_bind_blob(insertRow, 5, hash.data(), static_cast<int>(hash.size()), SQLITE_STATIC);
        sqlite3_bind_int(insertRow, 6, static_cast<int>(n));
        step(main, insertRow);
        sqlite3_bind_blob(addReference, 1, hash.data(), static_cast<int>(hash.size()),
                          SQLITE_STATIC);
        step(main, addReference);
        const bool known = sqlite3_changes(main.Handle()) > 0;
        if (known) {
          sqlite3_bind_blob(hasData, 1, hash.data(), static_cast<int>(hash.size()), SQLITE_STATIC);
          Check(step(blob, hasData), "a known fragment has no data");
        } else {
          sqlite3_bind_blob(insertData, 1, hash.data(), static_cast<int>(hash.size()),
                            SQLITE_STATIC);
          if (shorter)
            sqlite3_bind_blob(insertData, 2, compressed.data(), static_cast<int>(length),
                              SQLITE_STATIC);
          else
            sqlite3_bind_blob(insertData, 2, piece, static_cast<int>(n), SQLITE_STATIC);
          step(blob, insertData);
          sqlite3_bind_blob(insertFragment, 1, hash.data(), static_cast<int>(hash.size()),
                            SQLITE_STATIC);
          sqlite3_bind_int(insertFragment, 2, shorter ? 1 : 0);
          step(main, insertFragment);
        }
        at += n;
        ++fragment;
      } while (at < bytes.size());
    }
    blob.Execute("COMMIT TRANSACTION");
    main.Execute("COMMIT TRANSACTION");
    Check(sqlite3_wal_checkpoint_v2(main.Handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                    nullptr) == SQLITE_OK,
          main.Error());
  }
  times.writeSeconds = timer.Seconds();

  sqlite3_stmt* rows = main.Prepare(
      "SELECT revision.sha256,revision_frags.type,fragment,refs FROM revision LEFT JOIN "
      "revision_frags ON revision_frags.sha256=revision.sha256 WHERE fileid=? AND streamid=? AND "
      "revision=? ORDER BY fragment");
  sqlite3_stmt* data = blob.Prepare("SELECT data FROM revision WHERE sha256=?");
  const CTimer readTimer;
  std::vector<std::uint8_t> piece(kPiece);
  std::vector<std::uint8_t> out(kBlock);
  for (std::uint32_t revision = 0; revision < revisions.size(); ++revision) {
    blob.Execute("BEGIN DEFERRED TRANSACTION");
    sqlite3_bind_int(rows, 1, kFileId);
    sqlite3_bind_int(rows, 2, kStreamId);
    sqlite3_bind_int(rows, 3, static_cast<int>(revision));
    std::size_t total = 0;
    while (sqlite3_step(rows) == SQLITE_ROW) {
      Check(sqlite3_column_bytes(rows, 0) == 32 && sqlite3_column_int64(rows, 3) > 0,
            "a direct row without its fragment");
      sqlite3_bind_blob(data, 1, sqlite3_column_blob(rows, 0), 32, SQLITE_TRANSIENT);
      Check(sqlite3_step(data) == SQLITE_ROW, "a direct piece is missing");
      const std::size_t n = UnpackPiece(sqlite3_column_int(rows, 1) == 1, data, 0, piece);
      sqlite3_reset(data);
      Check(
          std::memcmp(HashAndHandOver(piece, n, out).data(), sqlite3_column_blob(rows, 0), 32) == 0,
          "a direct piece does not match its hash");
      total += n;
    }
    sqlite3_reset(rows);
    blob.Execute("COMMIT TRANSACTION");
    Check(total == revisions[revision].size(), "a direct revision read back with another length");
  }
  times.readSeconds = readTimer.Seconds();
  return times;
}

// The steps every read of the fragment store must take, done directly: the pieces in their
// stored form as plain BLOB rows (written untimed), each read, uncompressed when stored as
// snappy, its SHA-256 computed, and its bytes handed over in kBlock copies. The read time.
double RunRequiredSteps(const std::filesystem::path& folder, const std::vector<Bytes>& revisions) {
  constexpr std::size_t kPiece = 65536;
  CPlainDatabase database(folder / "limit.db");
  database.Execute("PRAGMA journal_mode=WAL");
  database.Execute(
      "CREATE TABLE pieces (revision INTEGER NOT NULL, piece INTEGER NOT NULL, snappy INTEGER, "
      "data BLOB, PRIMARY KEY (revision, piece))");
  sqlite3_stmt* insert = database.Prepare("INSERT INTO pieces VALUES (?,?,?,?)");
  sqlite3_stmt* select =
      database.Prepare("SELECT snappy, data FROM pieces WHERE revision=? ORDER BY piece");
  database.Execute("BEGIN IMMEDIATE TRANSACTION");
  std::string compressed;
  for (std::uint32_t revision = 0; revision < revisions.size(); ++revision) {
    const Bytes& bytes = revisions[revision];
    for (std::size_t at = 0, piece = 0; at < bytes.size(); at += kPiece, ++piece) {
      const std::size_t n = std::min(kPiece, bytes.size() - at);
      snappy::Compress(reinterpret_cast<const char*>(bytes.data() + at), n, &compressed);
      const bool shorter = compressed.size() < n;
      sqlite3_bind_int(insert, 1, static_cast<int>(revision));
      sqlite3_bind_int(insert, 2, static_cast<int>(piece));
      sqlite3_bind_int(insert, 3, shorter ? 1 : 0);
      if (shorter)
        sqlite3_bind_blob64(insert, 4, compressed.data(), compressed.size(), SQLITE_STATIC);
      else
        sqlite3_bind_blob64(insert, 4, bytes.data() + at, n, SQLITE_STATIC);
      Check(sqlite3_step(insert) == SQLITE_DONE, database.Error());
      sqlite3_reset(insert);
    }
  }
  database.Execute("COMMIT TRANSACTION");

  const CTimer timer;
  std::vector<std::uint8_t> piece(kPiece);
  std::vector<std::uint8_t> out(kBlock);
  for (std::uint32_t revision = 0; revision < revisions.size(); ++revision) {
    sqlite3_bind_int(select, 1, static_cast<int>(revision));
    std::size_t total = 0;
    while (sqlite3_step(select) == SQLITE_ROW) {
      const std::size_t n = UnpackPiece(sqlite3_column_int(select, 0) == 1, select, 1, piece);
      benchmark::DoNotOptimize(HashAndHandOver(piece, n, out));
      total += n;
    }
    sqlite3_reset(select);
    Check(total == revisions[revision].size(), "a limit revision read back with another length");
  }
  return timer.Seconds();
}

// Rounds of the fragment store with and without its durability settings.
constexpr std::uint32_t kStoreRounds = 4;

void BM_FragmentStoreAgainstPlainBlobs(benchmark::State& state) {
  const std::vector<Bytes> revisions = MakeRevisions();
  double megabytes = 0;
  for (const Bytes& bytes : revisions) megabytes += static_cast<double>(bytes.size()) / 1e6;

  const auto perTransaction = static_cast<std::uint32_t>(state.range(0));
  TTimes store;
  TTimes before;
  TTimes plain;
  TTimes plainDurable;
  double limitReadSeconds = 0;
  TTimes direct;
  for (auto _ : state) {
    const bool ran = Bench::RunOrSkip(state, [&] {
      // The two stores take turns, each in a fresh folder, and each keeps its best times, so
      // that neither gains from running second on a warm machine.
      for (std::uint32_t round = 0; round < kStoreRounds; ++round) {
        for (const bool durable : {round % 2 == 1, round % 2 == 0}) {
          const CScratchFolder folder;
          const CDurabilitySettings settings(durable);
          KeepBest(durable ? store : before,
                   RunFragmentStore(folder.Path(), "store", revisions, perTransaction));
        }
        // The direct code of the same work, and the required steps of the read, take their
        // turns in every round as well, each keeping its best time.
        const CScratchFolder folder;
        KeepBest(direct, RunDirectFragments(folder.Path(), revisions, perTransaction));
        const CScratchFolder limitFolder;
        const double limitSeconds = RunRequiredSteps(limitFolder.Path(), revisions);
        if (limitReadSeconds == 0 || limitSeconds < limitReadSeconds)
          limitReadSeconds = limitSeconds;
      }
      const CScratchFolder folder;
      plain = RunPlainBlobs(folder.Path(), revisions, perTransaction, false);
      const CScratchFolder durableFolder;
      plainDurable = RunPlainBlobs(durableFolder.Path(), revisions, perTransaction, true);
    });
    if (!ran) return;
    state.SetIterationTime(store.writeSeconds + store.readSeconds);
  }
  state.counters["MB"] = megabytes;
  state.counters["write_MBps"] = megabytes / store.writeSeconds;
  state.counters["read_MBps"] = megabytes / store.readSeconds;
  state.counters["plain_write_MBps"] = megabytes / plain.writeSeconds;
  state.counters["plain_read_MBps"] = megabytes / plain.readSeconds;
  state.counters["write_MBps_before"] = megabytes / before.writeSeconds;
  state.counters["write_ratio"] = plain.writeSeconds / store.writeSeconds;
  state.counters["write_ratio_before"] = plain.writeSeconds / before.writeSeconds;
  state.counters["durability_write_cost"] = store.writeSeconds / before.writeSeconds;
  state.counters["read_ratio"] = plain.readSeconds / store.readSeconds;
  state.counters["write_ratio_same_durability"] = plainDurable.writeSeconds / store.writeSeconds;
  state.counters["read_ratio_limit"] = limitReadSeconds / store.readSeconds;
  state.counters["direct_write_MBps"] = megabytes / direct.writeSeconds;
  state.counters["write_ratio_direct"] = direct.writeSeconds / store.writeSeconds;
  state.counters["direct_read_MBps"] = megabytes / direct.readSeconds;
  state.counters["read_ratio_direct"] = direct.readSeconds / store.readSeconds;
}

BENCHMARK(BM_FragmentStoreAgainstPlainBlobs)
    ->ArgName("per_transaction")
    ->Arg(1000)
    ->Arg(10)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
