/*
 * Tests what a database still holds after its writer lost power or was killed. A seeded workload
 * runs one transaction per step, each changing a binary revision and the record that names it.
 * CheckAfterCrash then reopens the folder and compares both with the state that the committed
 * steps must have left. Steps and contents follow from the seed alone, so the checker computes
 * them again and needs nothing from the writer but the number of commits. RunPowerLoss rebuilds
 * the files at chosen points of a recorded event log, while RunKilled stops a child process that
 * runs RunWriter.
 */
#include "BackEndCrash.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>

#include <sqlite3.h>

#include "support/CManualClock.h"
#include "support/CPowerLossFileSystem.h"
#include "support/CPowerLossLog.h"
#include "support/ContractTable.h"
#include "tdb/CIntegrityCheck.h"
#include "vcm/CSHA256Hash.h"
#include "vcm/EBaseException.h"
#include "vdb/CBinReadPeer.h"
#include "vdb/CBinWritePeer.h"
#include "vdb/CBinaryTable.h"
#include "vdb/CIterator.h"
#include "vdb/CTablePeer.h"
#include "vdb/CTransaction.h"
#include "vdb/ConnectionString.h"
#include "vdb_native/CDatabaseNative.h"
#include "vdb_sqlite/CDatabaseSQLite.h"
#include "vdb_sqlite/CPowerLossVfs.h"

namespace KORVAN::VDB::CrashTest {

namespace {

using Test::CContractTable;
using Test::TContractRecord;
using Digest = VCM::CSHA256Hash::Digest;

// All revisions belong to this one file and stream, so the revision number alone tells them apart.
constexpr std::uint32_t kFileId = 3;
constexpr std::uint32_t kStreamId = 1;
constexpr std::uint32_t kBlock = 4096;
// Revisions written after a reopen, above every revision of the workload.
constexpr std::uint32_t kAfterReopen = 1000000;

Digest DigestOf(const std::uint8_t* bytes, std::size_t size) {
  VCM::CSHA256Hash hash;
  hash.Update(bytes, size);
  return hash.Finish();
}

std::string Hex(const Digest& digest) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < 6; ++i) {
    text += kDigits[digest[i] >> 4];
    text += kDigits[digest[i] & 15];
  }
  return text;
}

// The name ties a record to its revision: the record of revision 12 is looked up as "r12".
std::string RecordName(std::uint32_t revision) { return "r" + std::to_string(revision); }

// A store: the database in a folder with the binary table "revision" and the record table open.
class CStore {
 public:
  // A database or table that reports failure does not raise an error here: the constructor returns
  // early with m_binary null, which IsOpen reports, and the other methods must not be used then.
  // Exceptions of the back end pass through to the caller.
  CStore(BackEnd backEnd, const std::filesystem::path& folder, bool create,
         Platform::IFileSystem* fileSystem)
      : m_backEnd(backEnd) {
    // The path is quoted because the connection string itself uses semicolons and equals signs as
    // separators.
    const std::string base = QuoteConnectionValue((folder / "x").string());
    const std::string flags = create ? ";create=1" : "";
    CConnectionSettings settings;
    if (backEnd == BackEnd::SQLite) {
      ParseConnectionString("type=sqlite;path=" + base + flags, settings);
      // The fileSystem argument plays no part on this branch; it reaches only the native back end.
      m_database = std::make_unique<CDatabaseSQLite>(m_clock);
    } else {
      ParseConnectionString("type=native;path=" + base + flags, settings);
      TDB::TEnvironment environment;
      // Without a file system from the caller the environment keeps its default one.
      if (fileSystem != nullptr) environment.fileSystem = fileSystem;
      m_database = std::make_unique<CDatabaseNative>(environment);
    }
    if (!m_database->Open(settings)) {
      m_database.reset();
      return;
    }
    m_binary = std::make_unique<CBinaryTable>(*m_database);
    m_records = std::make_unique<CContractTable>(*m_database);
    // Both tables are opened in one transaction, which is committed only when both have succeeded.
    CTransaction transaction(*m_database, CTransaction::kDefaultTimeoutMs);
    if (!m_binary->Open("revision", &transaction) || !m_records->Open({}, &transaction)) {
      m_binary.reset();
      return;
    }
    transaction.Commit();
  }
  // The tables refer to the database they were built on, so they have to go before it.
  ~CStore() {
    m_records.reset();
    m_binary.reset();
  }

  bool IsOpen() const { return m_binary != nullptr; }
  CDatabase& Database() { return *m_database; }

  void Write(CTransaction& transaction, std::uint32_t revision, const Bytes& bytes) {
    // The peer comes back as a plain pointer that the caller owns, so it is wrapped at once.
    const std::unique_ptr<CBinWritePeer> writer(Writer(transaction, revision));
    // The bytes go out in blocks with a shorter last one: 5000 bytes are written as 4096 and 904.
    // For an empty revision the loop does not run and Finish alone creates it.
    for (std::size_t at = 0; at < bytes.size(); at += kBlock)
      writer->Write(bytes.data() + at,
                    static_cast<std::uint32_t>(std::min<std::size_t>(kBlock, bytes.size() - at)));
    writer->Finish();
  }
  void Delete(CTransaction& transaction, std::uint32_t revision) {
    const std::unique_ptr<CBinWritePeer> writer(Writer(transaction, revision));
    writer->DeleteRevision();
  }
  // The revision's bytes; none when it has no data.
  std::optional<Bytes> Read(std::uint32_t revision) {
    // The null stands for no transaction. A null reader means that the revision has no data, which
    // is kept apart from a revision of zero bytes: that one gives an empty list.
    const std::unique_ptr<CBinReadPeer> reader(
        m_binary->GetPeer()->CreateBinReadPeer(nullptr, kFileId, kStreamId, revision));
    if (reader == nullptr) return std::nullopt;
    Bytes bytes;
    std::vector<std::uint8_t> buffer(kBlock);
    while (const std::uint32_t n = reader->Read(buffer.data(), kBlock))
      bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + n);
    return bytes;
  }

  // The record naming a revision: Group holds the step that wrote it, Data the digest.
  void AddRecord(CTransaction& transaction, std::uint32_t revision, std::size_t step,
                 const Digest& digest) {
    CIterator iterator(m_records.get(), Test::kIndexId, &transaction);
    TContractRecord record;
    record.Group = static_cast<std::uint32_t>(step);
    record.Name = RecordName(revision);
    record.Data.SetData(digest.data(), static_cast<std::uint32_t>(digest.size()));
    iterator.Add(record);
  }
  void UpdateRecord(CTransaction& transaction, std::uint32_t revision, std::size_t step,
                    const Digest& digest) {
    CIterator iterator(m_records.get(), Test::kIndexName, &transaction);
    TContractRecord record;
    record.Name = RecordName(revision);
    // A record missing while the workload still runs is no finding about a crash, so it ends the
    // run with an exception.
    if (!iterator.GetEqual(record, true)) throw std::runtime_error("no record " + record.Name);
    // GetEqual has filled the record from the table, so only the step and the digest are replaced
    // before it is written back.
    record.Group = static_cast<std::uint32_t>(step);
    record.Data.SetData(digest.data(), static_cast<std::uint32_t>(digest.size()));
    iterator.Update(record);
  }
  void DeleteRecord(CTransaction& transaction, std::uint32_t revision) {
    CIterator iterator(m_records.get(), Test::kIndexName, &transaction);
    TContractRecord record;
    record.Name = RecordName(revision);
    if (!iterator.GetEqual(record, true)) throw std::runtime_error("no record " + record.Name);
    iterator.Delete(record);
  }
  std::optional<TContractRecord> FindRecord(std::uint32_t revision) {
    CIterator iterator(m_records.get(), Test::kIndexName, nullptr);
    TContractRecord record;
    record.Name = RecordName(revision);
    if (!iterator.GetEqual(record)) return std::nullopt;
    return record;
  }

  // The back end's own integrity check: its findings, none when clean.
  std::vector<std::string> IntegrityProblems() {
    std::vector<std::string> problems;
    if (m_backEnd == BackEnd::Native) {
      TDB::CIntegrityCheck check;
      check.SetOutputMode(0);
      // The cast is right because the constructor picked the database class by the same m_backEnd.
      auto* engine = static_cast<CDatabaseNative&>(*m_database).GetEngine();
      if (check.Run(*engine) != 0) {
        // Errors carry their mark; orphaned pages count as errors too, listed page by page
        // under their section's heading.
        std::istringstream report(check.GetReport());
        std::string section;
        for (std::string line; std::getline(report, line);) {
          // getline splits at the line feed only, so a report with carriage returns would keep one
          // at the end of each line.
          if (!line.empty() && line.back() == '\r') line.pop_back();
          // The latest heading is remembered because the lines of orphaned pages carry no error
          // mark and are recognised only by the section they stand in.
          if (line.rfind("--", 0) == 0) section = line;
          if (line.find("[Error]") != std::string::npos)
            problems.push_back(line);
          else if (section.find("Orphaned") != std::string::npos && line.rfind("  Page", 0) == 0)
            problems.push_back(section + line.substr(1));
        }
        // The check failed but no line was recognised. The whole report is returned, so that a
        // failed check never looks like an empty list of findings.
        if (problems.empty()) problems.push_back(check.GetReport());
      }
      return problems;
    }
    auto& sqlite = static_cast<CDatabaseSQLite&>(*m_database);
    // The database is open through two connections, one of them for blobs, and the check runs on
    // each.
    for (sqlite3* handle : {sqlite.GetConnection(), sqlite.GetBlobConnection(nullptr)}) {
      sqlite3_stmt* statement = nullptr;
      sqlite3_prepare_v2(handle, "PRAGMA integrity_check", -1, &statement, nullptr);
      while (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        // SQLite answers with the single row "ok" when it finds nothing; other rows each hold text
        // about a problem.
        if (text != nullptr && std::string(text) != "ok") problems.push_back(text);
      }
      sqlite3_finalize(statement);
    }
    return problems;
  }

 private:
  CBinWritePeer* Writer(CTransaction& transaction, std::uint32_t revision) {
    return m_binary->GetPeer()->CreateBinWritePeer(&transaction, kFileId, kStreamId, revision);
  }

  BackEnd m_backEnd;
  // Declared before the database, and so destroyed after it, because the SQLite database is
  // constructed on this clock.
  KORVAN::Test::CManualClock m_clock;
  std::unique_ptr<CDatabase> m_database;
  std::unique_ptr<CBinaryTable> m_binary;
  std::unique_ptr<CContractTable> m_records;
};

// Carries out one step in one transaction, so the revision's bytes and its record must appear or
// vanish together. The index goes into the record, which lets the checker tell later which step it
// shows.
void ApplyStep(CStore& store, const TStep& step, std::size_t index) {
  CTransaction transaction(store.Database(), CTransaction::kDefaultTimeoutMs);
  // A replacement is a deletion followed by a write of the same revision, so both kinds other than
  // Write begin here.
  if (step.kind != TStep::Write) store.Delete(transaction, step.revision);
  if (step.kind == TStep::Delete) {
    store.DeleteRecord(transaction, step.revision);
  } else {
    const Bytes bytes = ContentOf(step);
    store.Write(transaction, step.revision, bytes);
    const Digest digest = DigestOf(bytes.data(), bytes.size());
    if (step.kind == TStep::Write)
      store.AddRecord(transaction, step.revision, index, digest);
    else
      store.UpdateRecord(transaction, step.revision, index, digest);
  }
  // An exception before this line leaves the step uncommitted.
  transaction.Commit();
}

// The step whose content each revision holds after the first `steps` steps (none: no data).
std::map<std::uint32_t, std::optional<std::size_t>> StateAfter(const TWorkload& workload,
                                                               std::size_t steps) {
  std::map<std::uint32_t, std::optional<std::size_t>> state;
  // Every revision gets an entry, even one first written after these steps, so the caller's
  // lookups with at() cannot fail.
  for (const std::uint32_t revision : workload.revisions) state[revision] = std::nullopt;
  // The second bound matters because the caller also asks for one step more than were committed,
  // which after the last step does not exist. Example: with write 1, write 2, delete 1, two steps
  // give revision 1 from step 0 and revision 2 from step 1; three or more give no data for
  // revision 1.
  for (std::size_t i = 0; i < steps && i < workload.steps.size(); ++i) {
    const TStep& step = workload.steps[i];
    if (step.kind == TStep::Delete)
      state[step.revision] = std::nullopt;
    else
      state[step.revision] = i;
  }
  return state;
}

std::string Expected(const TWorkload& workload, const std::optional<std::size_t>& step) {
  if (!step) return "no data";
  return "the bytes of " + Describe(workload.steps[*step], *step);
}

// The problems of the revisions and their records in an open store.
void CheckRevisions(CStore& store, const TWorkload& workload, std::size_t committed,
                    const std::string& when, std::vector<std::string>& problems) {
  const auto before = StateAfter(workload, committed);
  // The step after the last reported commit may have become durable before it could be reported,
  // so its outcome is accepted as well. When every step is committed, both states are the same.
  const auto after = StateAfter(workload, committed + 1);
  for (const std::uint32_t revision : workload.revisions) {
    const std::optional<std::size_t>& wanted = before.at(revision);
    const std::optional<std::size_t>& inFlight = after.at(revision);
    const auto allowed = [&](const std::optional<std::size_t>& step) {
      return step == wanted || step == inFlight;
    };
    const std::string name =
        when + "revision " + std::to_string(revision) + " (" + std::to_string(committed) +
        " steps committed, expected " + Expected(workload, wanted) +
        (inFlight != wanted ? " or " + Expected(workload, inFlight) : "") + "): ";
    // The data: matched against the content of every step that may show.
    try {
      const std::optional<Bytes> read = store.Read(revision);
      if (!read) {
        // Missing data is right when the revision has none in at least one of the two accepted
        // states.
        if (!allowed(std::nullopt)) problems.push_back(name + "missing");
      } else {
        const Digest digest = DigestOf(read->data(), read->size());
        bool matched = false;
        // A state without data has no content to compare. If neither state has any, nothing
        // matches, and data that can still be read is reported.
        for (const auto& step : {wanted, inFlight}) {
          // The temporary content lives until the end of the full expression, so its pointer stays
          // valid while DigestOf reads it.
          if (step && DigestOf(ContentOf(workload.steps[*step]).data(),
                               workload.steps[*step].size) == digest)
            matched = true;
        }
        if (!matched) {
          // Whose bytes were read, if any step's of the workload.
          std::string whose = "bytes of no step";
          for (std::size_t i = 0; i < workload.steps.size(); ++i) {
            const TStep& other = workload.steps[i];
            // The size is compared first, which spares generating the content of steps that cannot
            // match.
            if (other.kind != TStep::Delete && other.size == read->size() &&
                DigestOf(ContentOf(other).data(), other.size) == digest) {
              whose = "the bytes of " + Describe(other, i);
              break;
            }
          }
          problems.push_back(name + "read " + std::to_string(read->size()) + " bytes, " + whose +
                             (wanted || inFlight ? "" : " (uncommitted data visible)"));
        }
      }
    } catch (const EBaseException& error) {
      // Caught for each revision, so that one unreadable revision does not hide the state of its
      // record or of the others.
      problems.push_back(name + "reading failed: " + error.GetMessageText());
    }
    // The record.
    try {
      const std::optional<TContractRecord> record = store.FindRecord(revision);
      std::optional<std::size_t> shown;
      if (record) shown = record->Group;
      // No record counts as no data, so a revision that should exist needs its record, and a
      // deleted one must have none.
      if (!allowed(shown)) {
        problems.push_back(
            name + "its record " +
            (record ? "names step " + std::to_string(record->Group) : std::string("is missing")));
      } else if (record) {
        // Group comes from the store, but it is a valid index here: the test above let it through
        // only as one of the two accepted steps. Neither of these is a deletion, so there is
        // content to compute.
        const Bytes content = ContentOf(workload.steps[record->Group]);
        const Digest digest = DigestOf(content.data(), content.size());
        // The length is compared first because std::equal reads as many bytes from the record as
        // the digest has.
        if (record->Data.GetLength() != digest.size() ||
            !std::equal(digest.begin(), digest.end(), record->Data.GetData()))
          problems.push_back(name + "its record holds another digest");
      }
    } catch (const EBaseException& error) {
      problems.push_back(name + "reading its record failed: " + error.GetMessageText());
    }
  }
}

// The files of a folder with their sizes, for a store that did not open.
std::string FilesIn(const std::filesystem::path& folder) {
  std::vector<std::string> files;
  // With an error code the iterator does not throw on a folder it cannot open; the list stays
  // empty and the text becomes "none".
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error))
    files.push_back(entry.path().filename().string() + " " +
                    std::to_string(entry.file_size(error)) + " bytes");
  // Directory order is not specified, so sorting keeps messages comparable between runs.
  std::sort(files.begin(), files.end());
  std::string text;
  for (const std::string& file : files) text += (text.empty() ? "" : ", ") + file;
  return text.empty() ? "none" : text;
}

}  // namespace

const char* NameOf(BackEnd backEnd) { return backEnd == BackEnd::SQLite ? "sqlite" : "native"; }

// An unknown text leaves backEnd as it was.
bool ParseBackEnd(const std::string& text, BackEnd& backEnd) {
  if (text == "sqlite" || text == "native") {
    backEnd = text == "sqlite" ? BackEnd::SQLite : BackEnd::Native;
    return true;
  }
  return false;
}

// Builds the same steps for the same arguments, which lets the checker and a writer in another
// process agree without exchanging them. The order of the random draws is part of the result: one
// more draw changes all that follows.
TWorkload MakeWorkload(std::uint32_t steps, std::uint32_t seed, std::uint32_t largeEvery,
                       std::uint32_t largeSize) {
  std::mt19937 random(seed);
  TWorkload workload;
  // The revisions that have data at this point; only these can be deleted or replaced.
  std::vector<std::uint32_t> live;
  std::uint32_t next = 1;
  for (std::uint32_t i = 0; i < steps; ++i) {
    TStep step{TStep::Write, 0, 0, static_cast<std::uint32_t>(random())};
    const std::uint32_t choice = random() % 4;
    // Choices 0 and 1 write a new revision, 2 deletes and 3 replaces. With nothing live a write is
    // the only possible step. Numbers are never used again after a deletion, since next only
    // grows.
    if (live.empty() || choice < 2) {
      step.revision = next++;
      live.push_back(step.revision);
    } else {
      const std::size_t at = random() % live.size();
      step.revision = live[at];
      step.kind = choice == 2 ? TStep::Delete : TStep::Replace;
      if (step.kind == TStep::Delete) live.erase(live.begin() + static_cast<long>(at));
    }
    if (step.kind != TStep::Delete) {
      // With largeEvery 10 the large steps are 2, 12, 22 and so on, unless such a step happens to
      // be a deletion. Zero means no large steps, and it is tested first so that the remainder is
      // never taken by zero.
      const bool large = largeEvery != 0 && i >= 2 && (i - 2) % largeEvery == 0;
      // About one in three of the other steps has 5000 to 64999 bytes, the rest 0 to 2999, so
      // empty revisions can occur too.
      step.size =
          large ? largeSize : (random() % 3 == 0 ? 5000 + random() % 60000 : random() % 3000);
    }
    workload.steps.push_back(step);
  }
  // The numbers run from 1 without gaps and include deleted revisions, which must be checked for
  // staying away.
  for (std::uint32_t revision = 1; revision < next; ++revision)
    workload.revisions.push_back(revision);
  return workload;
}

// The result depends on the seed and size of the step alone, not on the steps before it, so one
// step's bytes can be computed without replaying the others.
Bytes ContentOf(const TStep& step) {
  // Text that compresses for even seeds, random bytes for odd ones.
  std::mt19937 random(step.seed);
  Bytes bytes(step.size);
  const bool text = step.seed % 2 == 0;
  for (auto& byte : bytes)
    byte =
        text ? static_cast<std::uint8_t>('a' + random() % 4) : static_cast<std::uint8_t>(random());
  return bytes;
}

std::string Describe(const TStep& step, std::size_t index) {
  // Indexed by the kind, so the words must stand in the order of the enumeration's values.
  static const char* const kKinds[] = {"write", "delete", "replace"};
  std::string text = "step " + std::to_string(index) + " (" + kKinds[step.kind] + " revision " +
                     std::to_string(step.revision);
  if (step.kind != TStep::Delete) text += ", " + std::to_string(step.size) + " bytes";
  return text + ")";
}

// Creates the store and runs every step in order, closing the store on return. onCreated may be
// empty and is called once both tables are committed; onCommit is required and gets the step's
// index, counted from zero, after its commit has returned. A store that does not open and a step
// that fails both end the run with an exception.
void RunWorkload(BackEnd backEnd, const std::filesystem::path& folder, const TWorkload& workload,
                 const std::function<void(std::size_t)>& onCommit,
                 Platform::IFileSystem* fileSystem, const std::function<void()>& onCreated) {
  std::filesystem::create_directories(folder);
  CStore store(backEnd, folder, true, fileSystem);
  if (!store.IsOpen()) throw std::runtime_error("the new store did not open");
  if (onCreated) onCreated();
  for (std::size_t i = 0; i < workload.steps.size(); ++i) {
    ApplyStep(store, workload.steps[i], i);
    onCommit(i);
  }
}

// Opens what the crash left and returns the problems, none when all is as it must be. The folder
// is changed in the process, because two new revisions are written to it. With created false, a
// store that does not open is accepted, since its creation may not have been finished.
std::vector<std::string> CheckAfterCrash(BackEnd backEnd, const std::filesystem::path& folder,
                                         const TWorkload& workload, std::size_t committed,
                                         bool created) {
  std::vector<std::string> problems;
  // Nothing of a check need be durable: its syncs go to a log that is thrown away.
  KORVAN::Test::CPowerLossLog scratch;
  KORVAN::Test::CPowerLossFileSystem noSyncs(scratch);
  // Declared after the file system it uses, so the store is destroyed first.
  std::unique_ptr<CStore> opened;
  try {
    opened = std::make_unique<CStore>(backEnd, folder, false, &noSyncs);
  } catch (const EBaseException& error) {
    if (!created) return {};
    return {error.GetMessageText() + " (opening; files: " + FilesIn(folder) + ")"};
  }
  try {
    CStore& store = *opened;
    if (!store.IsOpen()) {
      if (!created) return {};
      return {"the store did not open without a word; its files: " + FilesIn(folder)};
    }
    CheckRevisions(store, workload, committed, "", problems);
    const std::vector<std::string> integrity = store.IntegrityProblems();
    if (!integrity.empty()) {
      std::string line = "integrity check: " + std::to_string(integrity.size()) + " errors";
      // Only the first three findings are quoted; the count before them covers all.
      for (std::size_t i = 0; i < integrity.size() && i < 3; ++i) line += "; " + integrity[i];
      problems.push_back(line);
    }
    // New revisions must take pages nothing committed holds: write two, then read everything
    // again.
    std::vector<Bytes> added;
    {
      CTransaction transaction(store.Database(), CTransaction::kDefaultTimeoutMs);
      for (std::uint32_t i = 0; i < 2; ++i) {
        // Seeds 7 and 8 give one revision of random bytes and one of compressible text. At 40000
        // bytes each takes ten writes.
        added.push_back(ContentOf({TStep::Write, 0, 40000, 7 + i}));
        store.Write(transaction, kAfterReopen + i, added.back());
      }
      transaction.Commit();
    }
    for (std::uint32_t i = 0; i < 2; ++i) {
      const std::optional<Bytes> read = store.Read(kAfterReopen + i);
      // A revision that is missing altogether also compares unequal to the bytes written.
      if (read != added[i])
        problems.push_back("a revision written after the reopen reads back wrong");
    }
    CheckRevisions(store, workload, committed, "after new revisions: ", problems);
  } catch (const EBaseException& error) {
    problems.push_back(error.GetMessageText() + " (files: " + FilesIn(folder) + ")");
  } catch (const std::exception& error) {
    problems.push_back(error.what());
  }
  return problems;
}

// Records one complete run and then checks the files as a power loss would have left them at many
// points of it. Each chosen point is tried with several seeds; a sample of 0 means every point.
TPowerLossResult RunPowerLoss(BackEnd backEnd, const std::filesystem::path& folder,
                              const TWorkload& workload, std::size_t sample, std::uint32_t seeds) {
  TPowerLossResult result;
  // For each step, the number of events in the log when its commit was reported. The numbers never
  // fall, which the search below relies on.
  std::vector<std::size_t> committedAt;
  std::size_t createdAt = 0;
  std::unique_ptr<KORVAN::Test::CPowerLossLog::CReplay> replay;
  std::vector<std::size_t> points;
  {
    std::unique_ptr<SQLiteTest::CPowerLossVfs> vfs;
    KORVAN::Test::CPowerLossLog nativeLog;
    KORVAN::Test::CPowerLossFileSystem fileSystem(nativeLog);
    KORVAN::Test::CPowerLossLog* log = &nativeLog;
    if (backEnd == BackEnd::SQLite) {
      vfs = std::make_unique<SQLiteTest::CPowerLossVfs>();
      // The VFS is itself the log for SQLite; the native back end writes its events through the
      // file system instead.
      log = vfs.get();
    }
    RunWorkload(
        backEnd, folder / "run", workload,
        [&](std::size_t) { committedAt.push_back(log->EventCount()); }, &fileSystem,
        [&] { createdAt = log->EventCount(); });
    // Taken after RunWorkload has returned, so the syncs made while closing the store are
    // included. The moments right after each commit are added, because that is where a commit that
    // is not yet durable would show.
    points = log->SyncPoints();
    points.insert(points.end(), committedAt.begin(), committedAt.end());
    // The replay is used below, when the log and the file systems of this block are gone.
    replay = std::make_unique<KORVAN::Test::CPowerLossLog::CReplay>(*log);
  }
  // std::unique removes only neighbours, so the points have to be sorted first.
  std::sort(points.begin(), points.end());
  points.erase(std::unique(points.begin(), points.end()), points.end());
  result.points = points.size();
  // An even spread over the run, the last point (everything committed) always among them.
  std::vector<std::size_t> chosen;
  if (sample == 0 || sample >= points.size()) {
    chosen = points;
  } else {
    // With 10 points and a sample of 4 this picks the indexes 1, 4, 6 and 9.
    for (std::size_t i = 1; i <= sample; ++i)
      chosen.push_back(points[i * points.size() / sample - 1]);
    chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
  }
  // The SQLite files are checked with the VFS that never syncs.
  std::unique_ptr<SQLiteTest::CPowerLossVfs> noSyncs;
  if (backEnd == BackEnd::SQLite) noSyncs = std::make_unique<SQLiteTest::CPowerLossVfs>(true);
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    const std::size_t point = chosen[i];
    // Counts the commits reported at or before the point. With commits at events 12, 20 and 31,
    // point 20 gives 2 and point 19 gives 1.
    const auto committed = static_cast<std::size_t>(
        std::upper_bound(committedAt.begin(), committedAt.end(), point) - committedAt.begin());
    for (std::uint32_t seed = 0; seed < seeds; ++seed) {
      const std::filesystem::path crash = folder / "crash";
      // Follows from the point and the seed, so a failure can be repeated from its message. Point
      // 3 with seed 1 gives 23758.
      const auto coin = static_cast<std::uint32_t>(point * 7919 + seed);
      // All checks share one folder, and the check before wrote revisions of its own into it, so
      // the files have to be laid out again each time.
      replay->Materialise(point, coin, crash, true);
      // Before createdAt the new store had not been reported open, and failing to open is no
      // problem then.
      const std::vector<std::string> problems =
          CheckAfterCrash(backEnd, crash, workload, committed, point >= createdAt);
      ++result.checked;
      if (problems.empty()) continue;
      std::string line = std::string(NameOf(backEnd)) + ": power loss at event " +
                         std::to_string(point) + " of " + std::to_string(points.back()) +
                         " (seed " + std::to_string(coin) + ", " + std::to_string(committed) +
                         " steps committed): " + std::to_string(problems.size()) + " problems";
      for (std::size_t p = 0; p < problems.size() && p < 3; ++p) line += "\n    " + problems[p];
      result.failures.push_back(line);
    }
  }
  return result;
}

// The child's side of RunKilled: it reports each commit on standard output as a count, so the
// first step prints "committed 1".
int RunWriter(BackEnd backEnd, const std::filesystem::path& folder, std::uint32_t steps,
              std::uint32_t seed, std::uint32_t largeEvery, std::uint32_t largeSize) {
  const TWorkload workload = MakeWorkload(steps, seed, largeEvery, largeSize);
  try {
    RunWorkload(backEnd, folder, workload, [](std::size_t step) {
      std::printf("committed %zu\n", step + 1);
      // Standard output to a pipe is buffered in full. Without the flush the reports would arrive
      // late, and those still in the buffer would be lost with the kill.
      std::fflush(stdout);
    });
  } catch (const EBaseException& error) {
    std::fprintf(stderr, "writer: %s\n", error.GetMessageText().c_str());
    // The code is not zero, so RunKilled can tell a writer that failed from one that finished.
    return 2;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "writer: %s\n", error.what());
    return 2;
  }
  return 0;
}

// Starts the writer as a child process, kills it once enough commits are reported and checks its
// folder. What the child had already handed to the system survives its death, so this tests an
// interrupted process and not lost syncs.
std::vector<std::string> RunKilled(BackEnd backEnd, const std::string& writer,
                                   const std::filesystem::path& folder, std::uint32_t steps,
                                   std::uint32_t seed, std::uint32_t largeEvery,
                                   std::uint32_t largeSize, std::uint32_t killAfter) {
  std::vector<std::string> arguments = {writer,
                                        "writer",
                                        NameOf(backEnd),
                                        folder.string(),
                                        std::to_string(steps),
                                        std::to_string(seed),
                                        std::to_string(largeEvery),
                                        std::to_string(largeSize)};
  // execv wants pointers to writable text with a null at the end. They point into the strings
  // above, which must stay unchanged until the call.
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  int channel[2];
  if (pipe(channel) != 0) return {"no pipe"};
  const pid_t pid = fork();
  if (pid == 0) {
    // The child's standard output becomes the pipe, after which the two original descriptors are
    // no longer needed.
    dup2(channel[1], 1);
    close(channel[0]);
    close(channel[1]);
    execv(argv[0], argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and the buffered output that
    // the child has copied from its parent.
    _exit(127);
  }
  // The parent must give up its own writing end, or the reading loop would never see the end of
  // the pipe after the child is gone.
  close(channel[1]);
  if (pid < 0) {
    close(channel[0]);
    return {"no child process"};
  }
  // Commits reported; the kill follows the report of the chosen one at once, wherever the
  // writer is by then.
  FILE* reports = fdopen(channel[0], "r");
  std::size_t committed = 0;
  bool killed = false;
  char line[64];
  while (std::fgets(line, sizeof line, reports) != nullptr) {
    std::size_t n = 0;
    // The loop goes on after the kill, because reports may still wait in the pipe. Those commits
    // did happen, so they count, and the number may end above killAfter.
    if (std::sscanf(line, "committed %zu", &n) == 1) committed = std::max(committed, n);
    if (!killed && committed >= killAfter) {
      kill(pid, SIGKILL);
      killed = true;
    }
  }
  // This also closes the reading end of the pipe, which the stream has taken over.
  std::fclose(reports);
  int status = 0;
  waitpid(pid, &status, 0);
  // The writer may be done before the kill reaches it, for instance when killAfter exceeds the
  // number of steps. Its complete result is then checked like the others.
  const bool finished = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  // Other endings, such as exit code 2 or 127 or a different signal, mean that the writer itself
  // failed, so its folder is not judged.
  if (!finished && !(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL))
    return {"the writer failed (status " + std::to_string(status) + ")"};
  // The same arguments that the child received, so this is the workload it ran.
  const TWorkload workload = MakeWorkload(steps, seed, largeEvery, largeSize);
  std::vector<std::string> problems = CheckAfterCrash(backEnd, folder, workload, committed);
  for (std::string& problem : problems)
    problem = std::string(NameOf(backEnd)) + ": killed after " + std::to_string(committed) +
              " commits (seed " + std::to_string(seed) + "): " + problem;
  return problems;
}

}  // namespace KORVAN::VDB::CrashTest
