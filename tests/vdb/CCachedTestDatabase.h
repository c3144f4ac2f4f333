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

#include "support/CStubDatabase.h"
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

class CCachedTestDatabase : public TManualClock, public CStubDatabaseOn<CDatabaseAbstractCached> {
 public:
  CCachedTestDatabase() : CStubDatabaseOn<CDatabaseAbstractCached>([this] { return now; }) {}

  std::string path = "/srv/korvan/server.db";
  EventLog transactionEvents;

  std::uint32_t GetChangeCounter() override { return 0; }
  bool IsOpen() const override { return true; }
  std::string GetPath() const override { return path; }
  bool Open(const CConnectionSettings&) override { return true; }
  CTransactionPeer* CreateTransactionPeer(std::uint32_t) override {
    return new CRecordingTransactionPeer(transactionEvents, CommitFailure::None);
  }
};

}  // namespace KORVAN::VDB::Test
