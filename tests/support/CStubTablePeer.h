#pragma once
// CStubTablePeer: a table peer whose operations do nothing and answer their neutral values (no
// iterator, no revision data, empty names, no cache, no fragments). Test doubles derive from it
// and override what they exercise; it serves the table it was made for.

#include <cstdint>
#include <string>
#include <string_view>

#include "vdb/CTablePeer.h"

namespace KORVAN::VDB::Test {

class CStubTablePeer : public CTablePeer {
 public:
  explicit CStubTablePeer(CTable& table) : m_table(table) {}

  bool Open(std::string_view, CTransaction*, bool, bool) override { return true; }
  void Close() override {}
  void Drop(CTransaction*) override {}
  bool Exists(CTransaction*, std::string_view) override { return false; }
  void SetNextAutoIncValue(CTransaction*, std::uint32_t) override {}
  CIteratorPeer* CreateIteratorPeer(std::int32_t, CTransaction*) override { return nullptr; }
  CBinReadPeer* CreateBinReadPeer(CTransaction*, std::uint32_t, std::uint32_t,
                                  std::uint32_t) override {
    return nullptr;
  }
  CBinWritePeer* CreateBinWritePeer(CTransaction*, std::uint32_t, std::uint32_t,
                                    std::uint32_t) override {
    return nullptr;
  }
  std::string GetName() const override { return std::string(); }
  std::string GetTableName() const override { return GetName(); }
  std::string GetSchemaPrefix() const override { return std::string(); }
  std::string GetFieldName(std::int32_t) const override { return std::string(); }
  void SetCacheMode(std::uint32_t) override {}
  CTable& GetTable() const override { return m_table; }
  bool IsCacheCurrent() const override { return false; }
  bool HasFragments() const override { return false; }
  void CheckFragments(IIntegReport&, CTransaction*) override {}
  void CollectFragments(CTransaction*) override {}
  void FastCopyRevision(CTransaction*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                        std::uint32_t, std::uint32_t) override {}

 private:
  CTable& m_table;
};

}  // namespace KORVAN::VDB::Test
