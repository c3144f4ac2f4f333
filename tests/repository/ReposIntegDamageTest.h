#pragma once
// The integrity checker on a history built through the server (SQLite and native), damaged
// record by record afterwards; what its repairs leave is judged by reading every revision as the
// exporter reads it and by exporting the repository, git fast-import taking the stream.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "fastexport/FastExportTestSupport.h"
#include "repository/BuiltRepositoryTest.h"
#include "repository/CReposIntegTests.h"
#include "support/ProgramRuns.h"
#include "tools/fastexport/FastExporter.h"
#include "vdb/CIterator.h"
#include "vdb/tables/ChangeTables.h"
#include "vdb/tables/FileTables.h"
#include "vdb/tables/StreamTables.h"

namespace KORVAN::VSM::Test {

using VDB::CReposIntegTests;

// Files a, d/b and c with several revisions each (the older ones stored as reverse deltas, the
// first and the newest as full texts), and a child stream that changes a.
inline constexpr const char* kReposIntegDamageHistory = R"(user alice
stream Main
change Main alice 2024-01-01T00:00:00Z first
  add a "alpha 1\nalpha 2\nalpha 3\nalpha 4\nalpha 5\nalpha 6\nalpha 7\nalpha 8\n"
  add d/b "beta 1\nbeta 2\nbeta 3\nbeta 4\nbeta 5\nbeta 6\n"
  add c "gamma 1\ngamma 2\ngamma 3\ngamma 4\ngamma 5\ngamma 6\n"
end
change Main alice 2024-01-02T00:00:00Z second
  edit a "alpha 1\nalpha two\nalpha 3\nalpha 4\nalpha 5\nalpha 6\nalpha 7\nalpha 8\n"
  edit d/b "beta 1\nbeta two\nbeta 3\nbeta 4\nbeta 5\nbeta 6\n"
  edit c "gamma 1\ngamma two\ngamma 3\ngamma 4\ngamma 5\ngamma 6\n"
end
change Main alice 2024-01-03T00:00:00Z third
  edit a "alpha 1\nalpha two\nalpha 3\nalpha 4\nalpha 5\nalpha 6\nalpha 7\nalpha 8\nalpha 9\n"
  edit d/b "beta 1\nbeta two\nbeta 3\nbeta four\nbeta 5\nbeta 6\n"
  edit c "gamma 1\ngamma two\ngamma 3\ngamma four\ngamma 5\ngamma 6\n"
end
change Main alice 2024-01-04T00:00:00Z fourth
  edit a "alpha 1\nalpha two\nalpha 3\nalpha 4\nalpha five\nalpha 6\nalpha 7\nalpha 8\nalpha 9\n"
  edit c "gamma 1\ngamma two\ngamma 3\ngamma four\ngamma 5\ngamma six\n"
end
change Main alice 2024-01-05T00:00:00Z fifth
  edit a "alpha two\nalpha 3\nalpha 4\nalpha five\nalpha 6\nalpha 7\nalpha 8\nalpha 9\n"
end
stream Child base Main
change Child alice 2024-01-06T00:00:00Z sixth
  edit a "alpha two\nalpha three\nalpha 4\nalpha five\nalpha 6\nalpha 7\nalpha 8\nalpha 9\n"
end
)";

class ReposIntegDamageTest : public BuiltRepositoryTest {
 protected:
  std::string Script() const override { return kReposIntegDamageHistory; }

  void SetUp() override {
    BuiltRepositoryTest::SetUp();
    ASSERT_TRUE(Open());
  }

  struct TRun {
    std::vector<std::string> Errors;  // the error lines, without their prefix
    std::vector<std::string> Lines;   // every line
    std::int32_t ErrorCount = 0;
  };
  // A whole check; `setup` sets its options.
  TRun Check(const std::function<void(CReposIntegTests&)>& setup = {}) {
    CReposIntegTests checker(Database(), m_application->GetDatabase());
    checker.OutputMode = CReposIntegTests::kOutputCollect;
    if (setup) setup(checker);
    checker.Run();
    TRun run;
    const std::string text = checker.GetReportText();
    std::size_t start = 0;
    for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
      run.Lines.push_back(text.substr(start, end - start));
      if (run.Lines.back().rfind("\t[Error]: ", 0) == 0) run.Errors.push_back(run.Lines.back());
    }
    run.ErrorCount = checker.ErrorCount;
    return run;
  }
  static std::string Show(const TRun& run) {
    std::string text;
    for (const std::string& line : run.Lines) text += line + "\n";
    return text;
  }

  std::uint32_t StreamId(const std::string& name) const {
    const VDB::TStreamRecord* stream = Model().FindStream({name});
    return stream != nullptr ? stream->ID : 0;
  }
  std::uint32_t FileId(const std::string& path) const {
    std::vector<std::string> components;
    for (std::size_t start = 0, end; start <= path.size(); start = end + 1) {
      end = std::min(path.find('/', start), path.size());
      components.push_back(path.substr(start, end - start));
    }
    return Model().FindFile(*Model().FindStream({"Main"}), components);
  }

  // Rewrites (or, when `mutate` answers false, deletes) every stored record of a table that
  // `select` picks; the number of records it picked.
  template <typename Table, typename Record>
  int Damage(const std::function<bool(const Record&)>& select,
             const std::function<bool(Record&)>& mutate) {
    int picked = 0;
    InTransaction([&](VDB::CTransaction& transaction) {
      Table table(Database());
      ASSERT_TRUE(table.Open({}, &transaction));
      std::vector<Record> chosen;
      {
        VDB::CIterator walk(&table, 0, &transaction);
        Record record;
        for (bool more = walk.GetFirst(record); more; more = walk.GetNext(record))
          if (select(record)) chosen.push_back(record);
      }
      VDB::CIterator write(&table, 0, &transaction);
      for (Record record : chosen) {
        ++picked;
        Record stored = record;
        ASSERT_TRUE(write.GetEqual(stored, true));
        if (mutate(stored))
          write.Update(stored);
        else
          write.Delete(stored);
      }
    });
    return picked;
  }
  int DamageRevisions(const std::function<bool(const VDB::TFileRevRecord&)>& select,
                      const std::function<bool(VDB::TFileRevRecord&)>& mutate) {
    return Damage<VDB::CFileRevTable, VDB::TFileRevRecord>(select, mutate);
  }
  static std::function<bool(const VDB::TFileRevRecord&)> Revision(std::uint32_t file,
                                                                  std::uint32_t stream,
                                                                  std::uint32_t revision) {
    return [=](const VDB::TFileRevRecord& r) {
      return r.ID == file && r.StreamID == stream && r.Revision == revision;
    };
  }

  // The stored file revision record (ID 0 when there is none).
  VDB::TFileRevRecord StoredRevision(std::uint32_t file, std::uint32_t stream,
                                     std::uint32_t revision) {
    VDB::CFileRevTable table(Database());
    EXPECT_TRUE(table.Open());
    VDB::CIterator revisions(&table, 0);
    VDB::TFileRevRecord record;
    record.ID = file, record.StreamID = stream, record.Revision = revision;
    if (!revisions.GetEqual(record)) record.ID = 0;
    return record;
  }
  // How many records of a table `select` picks.
  template <typename Table, typename Record>
  int Count(const std::function<bool(const Record&)>& select) {
    Table table(Database());
    EXPECT_TRUE(table.Open());
    VDB::CIterator walk(&table, 0);
    Record record;
    int count = 0;
    for (bool more = walk.GetFirst(record); more; more = walk.GetNext(record))
      if (select(record)) ++count;
    return count;
  }
  static std::size_t CountLines(const TRun& run, const std::string& line) {
    return static_cast<std::size_t>(std::count(run.Lines.begin(), run.Lines.end(), line));
  }
  // Every repair option but the one that replaces stored hashes.
  static void AllButFixHashes(CReposIntegTests& c) {
    c.Repair = c.RecoverDamagedRevisions = c.DeleteOrphans = c.RemoveMissingEntries =
        c.RecreateFiles = true;
  }

  // Every revision the builder wrote reads, as the exporter reads it, as the builder wrote it;
  // but `unchecked`.
  void ExpectEveryRevisionReads(const std::vector<KORVAN::Test::RevisionKey>& unchecked = {}) {
    ASSERT_TRUE(Open());
    VDB::CIterator files(Repository().GetFileTable(), 0);
    VDB::CIterator streams(Repository().GetStreamTable(), 0);
    VDB::CIterator revisions(Repository().GetFileRevTable(), 0);
    CRepository::TRevisionBuffers buffers;
    for (const auto& [key, content] : Model().GetContents()) {
      if (std::find(unchecked.begin(), unchecked.end(), key) != unchecked.end()) continue;
      const auto [id, streamId, number] = key;
      VDB::TFileRecord file;
      file.ID = id;
      ASSERT_TRUE(files.GetEqual(file)) << "file " << id;
      VDB::TStreamRecord stream;
      stream.ID = streamId;
      ASSERT_TRUE(streams.GetEqual(stream)) << "stream " << streamId;
      ASSERT_TRUE(Repository().ReadRevision(file, stream, number, revisions, buffers))
          << id << "/" << streamId << "/" << number;
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffers.Text.GetData()),
                            buffers.Text.GetLength()),
                content)
          << id << "/" << streamId << "/" << number;
    }
  }

  // The repository exported as the exporter program exports it, from the trunk stream: the
  // fast-import stream, the exporter's diagnostics and whether the run succeeded.
  struct TExport {
    bool Done = false;
    std::string Stream;
    std::string Diagnostics;
  };
  TExport Export(const std::string& trunk = "Main") {
    TExport result;
    EXPECT_TRUE(Open());
    FastExport::Test::CCapture out;
    FastExport::Test::CCapture err;
    {
      FastExport::FastExporter exporter(out.File(), err.File());
      result.Done = exporter.Export(
          FastExport::FastExporter::SourceOf(Repository(), m_application->GetUserTable()), trunk);
    }
    result.Stream = out.Text();
    result.Diagnostics = err.Text();
    return result;
  }
  // The export of a whole run, imported into a new git repository `name` that git fsck
  // --strict then checks; the import's path.
  std::filesystem::path Import(const TExport& run, const std::string& name) {
    EXPECT_TRUE(run.Done) << run.Diagnostics;
    return KORVAN::Test::ImportInto(m_temp.Path(), run.Stream, name);
  }
  static std::size_t CountCommits(const TExport& run) {
    std::size_t commits = 0;
    for (std::size_t at = 0; (at = run.Stream.find("\ncommit ", at)) != std::string::npos; ++at)
      ++commits;
    return commits;
  }
};

// A file of nine revisions: 1 and 9 stored whole, 2 to 8 as reverse deltas on 9.
class ReposIntegWrongBaseHashTest : public ReposIntegDamageTest {
 protected:
  std::string Script() const override {
    std::string script =
        "user alice\n"
        "stream Main\n";
    std::string text;
    for (int line = 1; line <= 12; ++line) text += "line " + std::to_string(line) + "\\n";
    for (int r = 1; r <= 9; ++r) {
      const std::string day = std::to_string(r);
      script += "change Main alice 2024-01-0" + day + "T00:00:00Z change" + day + "\n";
      // Each revision changes a line of its own.
      const std::string at = "line " + std::to_string(r) + "\\n";
      text.replace(text.find(at), at.size(),
                   "line " + std::to_string(r) + " of revision " + day + "\\n");
      script += std::string("  ") + (r == 1 ? "add" : "edit") + " f \"" + text + "\"\nend\n";
    }
    return script;
  }
};

}  // namespace KORVAN::VSM::Test
