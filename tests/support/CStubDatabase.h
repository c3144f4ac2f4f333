#pragma once
// CStubDatabase: a database that does nothing. Every operation answers its neutral value (not
// open, no tables, no peers, serial 1); test doubles derive from it and override only what
// they exercise.

#include <cstdint>
#include <string>

#include "vdb/CDatabase.h"

namespace KORVAN::VDB::Test {

// The neutral answers on any database base class (CDatabase, or a base such as the cached one
// that already supplies some operations itself).
template <typename Base>
class CStubDatabaseOn : public Base {
 public:
  using Base::Base;

  bool IsOpen() const override { return false; }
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
  std::string GetPath() const override { return std::string(); }
  bool IsLogDisabled() const override { return false; }
  bool IsClient() const override { return false; }
  bool Backup(const std::string&, std::int32_t, std::int32_t) override { return false; }
  bool GetNextExportTable(void*& state, std::string&, bool&, CTableExportPeer*&,
                          CArray<TSchemaField>&, CArray<TSchemaIndex>&) override {
    state = nullptr;
    return false;
  }
  CTableImportPeer* CreateImportPeer(CTransaction*, const std::string&, bool,
                                     const CArray<TSchemaField>&, const CArray<TSchemaIndex>&, bool,
                                     std::uint32_t) override {
    return nullptr;
  }
  std::uint32_t GetLogSerialNo() override { return 1; }
  void SetLogSerialNo(std::uint32_t) override {}
  bool GetFileTime(timespec&) override { return false; }
  void DropTable(CTransaction*) override {}
  void ReleaseOwner(std::uint64_t) override {}
  bool Open(const CConnectionSettings&) override { return false; }
  CTablePeer* CreateTablePeer(CTable&) override { return nullptr; }
  CTransactionPeer* CreateTransactionPeer(std::uint32_t) override { return nullptr; }
};

class CStubDatabase : public CStubDatabaseOn<CDatabase> {
 public:
  void Housekeeping() override {}
  void ReportStatistics(const StatisticsMessageSink&, std::int32_t) override {}
  void ResetStatistics() override {}
};

}  // namespace KORVAN::VDB::Test
