#pragma once
// Test doubles for the cached abstract database:
//   CCachedTestDatabase  a CDatabaseAbstractCached with a clock the test moves, a settable path,
//                        and recording transaction peers (RecordingPeers.h);
//   CCacheTablePeer      a table peer of the user table with a settable name and
//                        IsCacheCurrent, whose iterator peers record each Update into a shared
//                        list and can be told to fail at the n-th one.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/CStubTablePeer.h"
#include "vdb/CDatabaseAbstractCached.h"
#include "vdb/DatabaseExceptions.h"
#include "vdb/RecordingPeers.h"
#include "vdb/tables/ServerTables.h"

namespace KORVAN::VDB::Test {

// One Update a write-back made.
struct TWriteBack {
  std::uint32_t id = 0;
  std::string description;
  bool lock = true;
  bool fromCache = false;
  CTransaction* transaction = nullptr;
  int iterator = 0;  // serial of the iterator peer that wrote it
};

struct WriteBackLog {
  std::vector<TWriteBack> writes;
  EventLog events;  // iterator peers made and destroyed
  int iteratorSerial = 0;
  // The Update with this number (1-based, counted over the log) throws EDatabaseError.
  int failAt = 0;
  int updates = 0;
};

class CWriteBackIteratorPeer : public CRecordingIteratorPeer {
 public:
  CWriteBackIteratorPeer(WriteBackLog& log, CTable& table, std::int32_t index,
                         CTransaction* transaction)
      : CRecordingIteratorPeer(log.events, table, ++log.iteratorSerial, index, transaction),
        m_log(log) {}

  void Update(TRecordBase& record, bool lock, bool fromCache) override {
    if (++m_log.updates == m_log.failAt) throw EDatabaseError(nullptr, "update failed");
    const auto& user = dynamic_cast<const TUserRecord&>(record);
    m_log.writes.push_back(
        {user.ID, user.Description, lock, fromCache, GetTransaction(), GetSerial()});
  }

 private:
  WriteBackLog& m_log;
};

class CCacheTablePeer : public CStubTablePeer {
 public:
  CCacheTablePeer(CTable& table, WriteBackLog& log, std::string name = "user")
      : CStubTablePeer(table), m_log(log), m_name(std::move(name)) {}

  CIteratorPeer* CreateIteratorPeer(std::int32_t index, CTransaction* transaction) override {
    return new CWriteBackIteratorPeer(m_log, GetTable(), index, transaction);
  }
  std::string GetName() const override { return m_name; }
  bool IsCacheCurrent() const override { return cacheCurrent; }

  bool cacheCurrent = false;

 private:
  WriteBackLog& m_log;
  std::string m_name;
};

// The clock the test moves: seconds, starting at 1000. A base of the database so that it is
// ready before the database's constructor reads it.
struct TManualClock {
  std::int64_t now = 1000;
};

class CCachedTestDatabase : public TManualClock, public CDatabaseAbstractCached {
 public:
  CCachedTestDatabase() : CDatabaseAbstractCached([this] { return now; }) {}

  std::string path = "/srv/korvan/server.db";
  EventLog transactionEvents;

  std::uint32_t GetChangeCounter() override { return 0; }
  bool IsOpen() const override { return true; }
  bool IsDetached() const override { return false; }
  bool ReAttach() override { return true; }
  void Detach() override {}
  std::int32_t AbortIdleTransactions(wxDateTime&) override { return 0; }
  bool BeginBackup() override { return false; }
  bool EndBackup() override { return false; }
  bool IsBackupActive() const override { return false; }
  bool HasActiveTransactions() const override { return false; }
  bool IsLogTruncationDue() const override { return false; }
  bool TruncateLog(std::int32_t) override { return false; }
  std::string GetPath() const override { return path; }
  bool IsLogDisabled() const override { return false; }
  bool IsClient() const override { return false; }
  bool Backup(const std::string&, std::int32_t, std::int32_t) override { return false; }
  bool GetNextExportTable(void*& state, std::string&, bool&, CTableExportPeer*&,
                          CArray<TSchemaField>&, CArray<TSchemaIndex>&) override {
    state = nullptr;
    return false;
  }
  CTableImportPeer* CreateImportPeer(CTransaction*, const std::string&, bool,
                                     const CArray<TSchemaField>&, const CArray<TSchemaIndex>&,
                                     bool, std::uint32_t) override {
    return nullptr;
  }
  std::uint32_t GetLogSerialNo() override { return 1; }
  void SetLogSerialNo(std::uint32_t) override {}
  bool GetFileTime(timespec&) override { return false; }
  void DropTable(CTransaction*) override {}
  void ReleaseOwner(std::uint64_t) override {}
  void ReportStatistics(VSM::CMsgTarget&, std::int32_t) override {}
  bool Open(const CConnectionSettings&) override { return true; }
  CTablePeer* CreateTablePeer(CTable&) override { return nullptr; }
  CTransactionPeer* CreateTransactionPeer(std::uint32_t) override {
    return new CRecordingTransactionPeer(transactionEvents, CommitFailure::None);
  }
};

}  // namespace KORVAN::VDB::Test
