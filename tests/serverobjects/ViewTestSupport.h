#pragma once
// What the repository view and stream list tests share: a started application, one SQLite
// repository opened and initialised as the application opens one, an in-process connection
// whose output the tests read frame by frame, and builders for records and expected frames.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ServerObjectsTestSupport.h"
#include "repository/CRepository.h"
#include "server/ConnectionTestSupport.h"
#include "serverobjects/view/CReposView.h"
#include "vcm/CBuffer.h"
#include "vdb/CDatabase.h"
#include "vdb/CIterator.h"
#include "vdb/CTransaction.h"
#include "vdb/ConnectionString.h"
#include "vdb/tables/FileTables.h"
#include "vdb/tables/IssueTables.h"
#include "vdb/tables/ServerTables.h"
#include "vdb/tables/StreamTables.h"

namespace KORVAN::VSO::Test {

inline constexpr std::uint32_t kRepositoryId = 3;
inline constexpr std::uint32_t kUserId = 7;

// The frame of a message as the connection writes it: u16 length of what follows, u32 request
// tag 0, u16 target id, u16 message id, the body.
inline Bytes ExpectedFrame(std::uint16_t target, std::uint16_t message, const Bytes& body = {}) {
  const std::size_t length = 8 + body.size();
  Bytes frame = {static_cast<std::uint8_t>(length >> 8),
                 static_cast<std::uint8_t>(length),
                 0,
                 0,
                 0,
                 0,
                 static_cast<std::uint8_t>(target >> 8),
                 static_cast<std::uint8_t>(target),
                 static_cast<std::uint8_t>(message >> 8),
                 static_cast<std::uint8_t>(message)};
  frame.insert(frame.end(), body.begin(), body.end());
  return frame;
}

inline Bytes U16(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}
inline Bytes U32(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
          static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}
inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

inline VDB::TFolderPermissionsRecord FolderPermissions(std::uint32_t stream, std::uint32_t folder,
                                                       const std::vector<std::uint32_t>& users,
                                                       const std::vector<std::uint32_t>& rights) {
  VDB::TFolderPermissionsRecord record;
  record.StreamID = stream;
  record.FolderID = folder;
  for (std::uint32_t id : users) record.AccessUsers.Add(id);
  for (std::uint32_t bits : rights) record.AccessPermissions.Add(bits);
  return record;
}

// Writes the record over the stored one with its key (index 0), in a transaction of its own.
template <typename Record>
void RewriteRecord(VDB::CDatabase& database, VDB::CTable* table, Record record) {
  VDB::CTransaction transaction(database, 60000);
  VDB::CIterator iterator(table, 0, &transaction);
  Record current = record;
  ASSERT_TRUE(iterator.GetEqual(current, true));
  iterator.Update(record);
  iterator.Close();
  transaction.Commit();
}

// An integer issue field of the type, added to the server database in a transaction of its own;
// the record carries the ID the table gave.
inline VDB::TIssueFieldRecord AddIntegerField(VDB::CDatabase& server, std::uint32_t type,
                                              const std::string& name) {
  VDB::CIssueFieldTable fields(server);
  EXPECT_TRUE(fields.Open());
  VDB::TIssueFieldRecord field;
  field.Type = type;
  field.Name = name;
  field.ValueType = VDB::TIssueFieldRecord::kValueInteger;
  VDB::CTransaction transaction(server, 60000);
  VDB::CIterator iterator(&fields, 0, &transaction);
  iterator.Add(field);
  iterator.Close();
  transaction.Commit();
  return field;
}

// One call of the application's event reporting.
struct TEventCall {
  std::uint32_t User = 0;
  std::uint32_t Repository = 0;
  std::uint32_t ClientID = 0;
  VSM::TEventRow Row{0};
  std::string P1;
  std::string P4;
};

// The rows of the events, in the order reported.
inline std::vector<std::uint32_t> RowsOf(const std::vector<TEventCall>& calls) {
  std::vector<std::uint32_t> rows;
  for (const TEventCall& call : calls) rows.push_back(call.Row);
  return rows;
}

// An application that keeps the values every event was reported with.
class CRecordingApplication : public VSM::CApplication {
 public:
  using CApplication::CApplication;
  void ReportEvent(std::uint32_t userId, std::uint32_t repositoryId, std::uint32_t clientId,
                   VSM::TEventRow row, std::string_view p1 = {}, std::string_view p2 = {},
                   std::string_view p3 = {}, std::string_view p4 = {}) override {
    if (OutOfMemoryOn && *OutOfMemoryOn == row) throw std::bad_alloc();
    {
      // Sessions on several threads report at once.
      const std::lock_guard<std::mutex> guard(m_callsLock);
      Calls.push_back({userId, repositoryId, clientId, row, std::string(p1), std::string(p4)});
    }
    CApplication::ReportEvent(userId, repositoryId, clientId, row, p1, p2, p3, p4);
  }
  std::vector<TEventCall> Calls;
  // Reporting this row runs out of memory (std::bad_alloc), as any allocation in a request may.
  std::optional<VSM::TEventRow> OutOfMemoryOn;

 private:
  std::mutex m_callsLock;
};

class ViewTest : public VSM::Test::ConnectionTest {
 protected:
  void SetUp() override {
    ConnectionTest::SetUp();
    // The same application as the fixture's, recording the reported values.
    m_connection.reset();
    auto application = std::make_unique<CRecordingApplication>(m_clock);
    application->SetBasePath(m_base.string());
    application->SetDataPath((m_base / "data").string());
    application->SetLogPath((m_base / "log").string());
    application->SetSnapshotPath((m_base / "snapshots").string());
    application->SetEventLogSink(
        [this](const VSM::TEventCatalogueRow& row, const std::string& text) {
          m_events.push_back({row.Code, text});
        });
    m_recorder = application.get();
    m_application = std::move(application);
    m_connection = MakeInProcess();
    ASSERT_TRUE(m_application->OnStart());
    VDB::TRepositoryRecord record;
    record.ID = kRepositoryId;
    record.Name = "Alpha";
    m_repository = std::make_unique<VSM::CRepository>(*m_application, record);
    ASSERT_TRUE(m_repository->CreateDatabase());
    ASSERT_TRUE(m_repository->Initialise(nullptr));
    // What the start reported (the built-in password warnings, ...) is not the tests' concern.
    m_events.clear();
    m_recorder->Calls.clear();
  }
  void TearDown() override {
    // The connection deletes the targets still registered with it (the views among them).
    m_connection.reset();
    m_repository.reset();
  }

  // The client's hello, then the logon as user kUserId.
  void Hello(std::uint16_t major, std::uint8_t minor, const VCM::TIdentity& identity = {}) {
    Request(7, HelloBody(major, minor, 0, identity));
    LogOn();
    m_connection->GetUserContext().GetRecord().ID = kUserId;
  }

  // A view on the fixture's connection; the connection owns it.
  CReposView* NewView() { return new CReposView(m_connection.get(), *m_repository); }

  // The whole frames written since the last call, as bytes.
  std::vector<Bytes> FrameBytes() {
    std::vector<Bytes> frames;
    for (const KORVAN::Test::TFrame& frame : Output()) frames.push_back(frame.Bytes);
    return frames;
  }

  // Adds the records in order; the answer holds them as added (with the ids the table gave).
  template <typename Record>
  std::vector<Record> AddRecords(VDB::CTable* table, std::vector<Record> records) {
    VDB::CTransaction transaction(*m_repository->GetDatabase(), 60000);
    VDB::CIterator iterator(table, 0, &transaction);
    for (Record& record : records) iterator.Add(record);
    iterator.Close();
    transaction.Commit();
    return records;
  }
  template <typename Record>
  void UpdateRecord(VDB::CTable* table, Record record) {
    RewriteRecord(*m_repository->GetDatabase(), table, std::move(record));
  }
  // Adds a stream (the table gives its id) and empties the stream cache.
  std::uint32_t AddStream(std::uint32_t parent, std::uint32_t root, const std::string& name) {
    VDB::TStreamRecord stream;
    stream.ParentID = parent;
    stream.RootFolderID = root;
    stream.IsFolder = root == 0 ? 1 : 0;
    stream.Name = name;
    const std::uint32_t id = AddRecords(m_repository->GetStreamTable(), std::vector{stream})[0].ID;
    m_repository->ClearStreamCache();
    return id;
  }
  template <typename Record>
  void DeleteAll(VDB::CTable* table) {
    VDB::CTransaction transaction(*m_repository->GetDatabase(), 60000);
    VDB::CIterator iterator(table, 0, &transaction);
    Record record;
    while (iterator.GetFirst(record, true)) iterator.Delete(record);
    iterator.Close();
    transaction.Commit();
  }

  static VDB::TFolderPermissionsRecord Permissions(std::uint32_t stream, std::uint32_t folder,
                                                   std::vector<std::uint32_t> users,
                                                   std::vector<std::uint32_t> rights) {
    return FolderPermissions(stream, folder, users, rights);
  }

  // Sets policy 13 "Developer User" for the user at server level.
  void SetDeveloperUser(bool on) { SetServerPolicy(13, on); }

  // Sets a policy (13 "Developer User", 15 for other workspaces' changes, ...) on or off for the
  // user at server level, in one policy set of the user made by the first call.
  void SetServerPolicy(std::uint32_t policy, bool on) {
    VDB::CTransaction transaction(*m_application->GetDatabase(), 60000);
    VDB::CIterator iterator(m_application->GetPolicySetTable(), 0, &transaction);
    VDB::TPolicySetRecord set;
    set.ID = m_userPolicySetId;
    const bool exists = m_userPolicySetId != 0 && iterator.GetEqual(set, true);
    set.User = kUserId;
    set.PolicySet.RemoveProperty(policy);
    const std::uint8_t value = on ? 1 : 0;
    set.PolicySet.AddProperty(policy, &value, 1);
    if (exists) {
      iterator.Update(set);
    } else {
      iterator.Add(set);
      m_userPolicySetId = set.ID;
    }
    iterator.Close();
    transaction.Commit();
    m_application->InvalidatePolicySets();
  }

  // Puts a new native repository database in the place of the fixture's SQLite one and opens
  // the repository on it.
  void ReplaceWithNativeRepository() {
    m_repository.reset();
    const std::string base = m_application->GetDataPath() + "r_Alpha";
    const std::string logBase = m_application->GetLogPath() + "r_Alpha";
    ASSERT_TRUE(std::filesystem::remove(base + ".db"));
    ASSERT_NE(VDB::CDatabase::CreateFromConnectionString(
                  "type=native;path=" + VDB::QuoteConnectionValue(base) + ";logpath=" +
                  VDB::QuoteConnectionValue(logBase) + ";logtableops=1;logbindata=1;create=1"),
              nullptr);
    VDB::TRepositoryRecord record;
    record.ID = kRepositoryId;
    record.Name = "Alpha";
    m_repository = std::make_unique<VSM::CRepository>(*m_application, record);
    ASSERT_TRUE(m_repository->OpenDatabase());
    ASSERT_TRUE(m_repository->Initialise(nullptr));
    ASSERT_TRUE(std::filesystem::exists(base + ".tdf"));
    ASSERT_FALSE(std::filesystem::exists(base + ".db"));
  }

  // The values of the events reported since the set-up.
  const std::vector<TEventCall>& ReportedEvents() const { return m_recorder->Calls; }

  std::unique_ptr<VSM::CRepository> m_repository;
  CRecordingApplication* m_recorder = nullptr;
  std::uint32_t m_userPolicySetId = 0;
};

}  // namespace KORVAN::VSO::Test
