#pragma once
// Peers that only record what the handles ask of them, in one event log, so the tests of
// CTable, CIterator and CTransaction can check the calls and their order. CRecordingDatabase
// hands them out.

#include <cstdint>
#include <string>
#include <vector>

#include "support/CStubTablePeer.h"
#include "vdb/CFakeDatabase.h"
#include "vdb/CIteratorPeer.h"
#include "vdb/CTransactionPeer.h"

namespace KORVAN::VDB::Test {

using EventLog = std::vector<std::string>;

// Which commit phase throws (an EDatabaseError).
enum class CommitFailure { None, PreCommit, CommitPhase2 };

class CRecordingTransactionPeer : public CTransactionPeer {
 public:
  CRecordingTransactionPeer(EventLog& log, CommitFailure failure);
  // Logs "destroyed" after a commit or abort, else "destroyed: abort".
  ~CRecordingTransactionPeer() override;

  CTransaction* GetOwner() const override { return m_owner; }
  void SetOwner(CTransaction* owner) override;
  CEngineTransaction* GetEngineTransaction() const override { return nullptr; }
  bool SetExclusive(bool, std::uint32_t) override { return true; }
  void Commit(bool deferWrites, CCommitFunctor* functor) override;
  void PreCommit(CCommitFunctor* functor) override;
  // Runs the functor, as the native and SQLite back ends do.
  void CommitPhase2(bool deferWrites, CCommitFunctor* functor) override;
  void Abort() override;

 private:
  EventLog& m_log;
  CommitFailure m_failure;
  CTransaction* m_owner = nullptr;
  bool m_finished = false;
};

// Logs "iterator <n> created on <index>", "iterator <n> destroyed"; reads find nothing.
class CRecordingIteratorPeer : public CIteratorPeer {
 public:
  CRecordingIteratorPeer(EventLog& log, CTable& table, int serial, std::int32_t index,
                         CTransaction* transaction);
  ~CRecordingIteratorPeer() override;

  int GetSerial() const { return m_serial; }
  std::int32_t GetIndex() const { return m_index; }
  CTransaction* GetTransaction() const { return m_transaction; }

  CTable& GetTable() const override { return m_table; }
  void SetAddOnUpdate() override {}
  bool GetFirst(TRecordBase&, bool) override { return false; }
  bool GetLast(TRecordBase&, bool) override { return false; }
  bool GetNext(TRecordBase&, bool) override { return false; }
  bool GetPrev(TRecordBase&, bool) override { return false; }
  bool GetEqual(TRecordBase&, bool, bool) override { return false; }
  bool Execute(TRecordBase&, std::int32_t) override { return false; }
  void SetKeyFilter(const TRecordBase&, std::int32_t, KeyFilterMode) override {}
  void ClearKeyFilter() override {}
  void SetMaxRecords(std::uint32_t) override {}
  bool GetLessEqual(TRecordBase&, bool) override { return false; }
  void Add(TRecordBase&, bool) override;
  void Delete(const TRecordBase&) override {}
  void Update(TRecordBase&, bool, bool) override {}
  void ClearRecord(TRecordBase&) override {}

 private:
  EventLog& m_log;
  CTable& m_table;
  int m_serial;
  std::int32_t m_index;
  CTransaction* m_transaction;
};

// Logs "table open <name|-> keep=<0|1> unlogged=<0|1>" and "table destroyed".
class CRecordingTablePeer : public CStubTablePeer {
 public:
  CRecordingTablePeer(EventLog& log, CTable& table, bool opens, int& iteratorSerial);
  ~CRecordingTablePeer() override;

  bool Open(std::string_view name, CTransaction* transaction, bool keepSuppliedIds,
            bool unlogged) override;
  CIteratorPeer* CreateIteratorPeer(std::int32_t index, CTransaction* transaction) override;
  std::string GetName() const override { return m_name; }
  std::string GetTableName() const override { return "catalogue:" + m_name; }
  std::string GetSchemaPrefix() const override { return "dbo."; }

 private:
  EventLog& m_log;
  bool m_opens;
  int& m_iteratorSerial;
  std::string m_name;
};

class CRecordingDatabase : public CFakeDatabase {
 public:
  CTablePeer* CreateTablePeer(CTable& table) override;
  // Logs "begin <timeout>".
  CTransactionPeer* CreateTransactionPeer(std::uint32_t timeoutMs) override;

  EventLog log;
  bool tablePeersOpen = true;
  CommitFailure commitFailure = CommitFailure::None;
  int iteratorSerial = 0;
};

}  // namespace KORVAN::VDB::Test
