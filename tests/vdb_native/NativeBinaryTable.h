#pragma once
// A native engine database in a test's folder with one revision-data table ("revision") open
// on the engine level, for the tests of the native binary peers and of the database streams
// over them. Writers share one engine transaction, begun on demand; readers read outside any
// transaction, so they see what is committed.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tdb/CBTreeTable.h"
#include "tdb/CDatabase.h"
#include "tdb/CTablePosition.h"
#include "tdb/CTransaction.h"
#include "vdb_native/CBinReadPeerNative.h"
#include "vdb_native/CBinWritePeerNative.h"

namespace KORVAN::VDB::Test {

class CNativeBinaryTable {
 public:
  static constexpr const char* kTableName = "revision";

  // `options`: engine options besides kOpenCreate.
  // `environment`: the file system and clock the engine runs on.
  explicit CNativeBinaryTable(const std::filesystem::path& folder, std::uint32_t options = 0,
                              const TDB::TEnvironment& environment = {})
      : m_database(std::make_unique<TDB::CDatabase>(environment)) {
    const bool opened = m_database->Init((folder / "db").string(), options | TDB::kOpenCreate);
    EXPECT_TRUE(opened);
    if (!opened) return;
    m_table = std::make_unique<TDB::CBTreeTable>(*m_database, kTableName,
                                                 TDB::CBTreeTable::kNoAddOperation);
    m_table->Open(&Transaction());
    Commit();
  }
  ~CNativeBinaryTable() {
    if (m_transaction) m_transaction->Abort();
  }

  TDB::CDatabase& Database() { return *m_database; }
  TDB::CBinaryFile& File() { return *m_database->GetBinaryFile(); }
  TDB::CBTreeTable& Table() { return *m_table; }
  TDB::CTransaction& Transaction() {
    if (!m_transaction) m_transaction = TDB::CTransaction::Begin(*m_database);
    return *m_transaction;
  }
  void Commit() {
    if (!m_transaction) return;
    m_transaction->Commit();
    m_transaction.reset();
  }
  void Abort() {
    if (!m_transaction) return;
    m_transaction->Abort();
    m_transaction.reset();
  }

  std::unique_ptr<CBinWritePeerNative> Writer(std::uint32_t fileId, std::uint32_t streamId,
                                              std::uint32_t revision) {
    return std::make_unique<CBinWritePeerNative>(*m_table, Transaction(), fileId, streamId,
                                                 revision);
  }
  // A reader outside any transaction; null when the triple has no row.
  std::unique_ptr<CBinReadPeerNative> Reader(std::uint32_t fileId, std::uint32_t streamId,
                                             std::uint32_t revision) {
    return CBinReadPeerNative::Open(*m_table, nullptr, fileId, streamId, revision);
  }

  // Writes the bytes as the triple's revision in one Write and commits.
  void Store(std::uint32_t fileId, std::uint32_t streamId, std::uint32_t revision,
             const std::string& bytes) {
    auto writer = Writer(fileId, streamId, revision);
    writer->Write(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    writer->Finish();
    writer.reset();
    Commit();
  }
  // The committed bytes of the triple, read with reads of `maximum` bytes.
  std::string ReadAll(std::uint32_t fileId, std::uint32_t streamId, std::uint32_t revision,
                      std::uint32_t maximum = 512) {
    auto reader = Reader(fileId, streamId, revision);
    EXPECT_NE(reader, nullptr);
    if (!reader) return {};
    std::string bytes;
    std::string buffer(maximum, '\0');
    while (const std::uint32_t n = reader->Read(buffer.data(), maximum)) bytes.append(buffer, 0, n);
    return bytes;
  }

  // The committed row of a key as stored: its data bytes; false when there is none.
  bool StoredRow(const std::string& key, std::string& data) {
    TDB::CTablePosition position(*m_table, nullptr);
    VCM::CRecordBuffer keyBuffer;
    keyBuffer.SetData(key.data(), static_cast<std::uint32_t>(key.size()));
    VCM::CRecordBuffer dataBuffer;
    if (!m_table->Find(TDB::CBTreeTable::kSeekEqual, &position, position.page, keyBuffer,
                       dataBuffer, false)) {
      return false;
    }
    data.assign(reinterpret_cast<const char*>(dataBuffer.GetData()), dataBuffer.GetLength());
    return true;
  }
  // Adds a row with any key and data bytes (damage the writers never make) and commits.
  void PutRow(const std::string& key, const std::string& data) {
    TDB::CTablePosition position(*m_table, &Transaction());
    VCM::CRecordBuffer keyBuffer;
    keyBuffer.SetData(key.data(), static_cast<std::uint32_t>(key.size()));
    VCM::CRecordBuffer dataBuffer;
    dataBuffer.SetData(data.data(), static_cast<std::uint32_t>(data.size()));
    m_table->AddRecord(&position, position.page, keyBuffer, dataBuffer, false);
    position.page.Release();
    Commit();
  }

  // The 512 bytes of a binary-file page as the file holds them.
  std::string Page(std::uint64_t page) {
    std::unique_ptr<TDB::CBinaryPage> handle = File().ReadPage(page, false);
    std::string bytes(reinterpret_cast<const char*>(handle->Data()), TDB::kBinaryPageSize);
    File().ReleasePage(std::move(handle));
    return bytes;
  }
  // The pages of the first bitset group in use, but for the bitset page itself.
  std::vector<std::uint64_t> UsedPages() {
    std::vector<std::uint64_t> used;
    const std::uint64_t last = std::min<std::uint64_t>(File().GetPageCount(),
                                                       TDB::kBinaryPagesPerBitset);
    for (std::uint64_t page = 2; page <= last; ++page) {
      if (File().IsPageUsed(page)) used.push_back(page);
    }
    return used;
  }

 private:
  std::unique_ptr<TDB::CDatabase> m_database;
  std::unique_ptr<TDB::CBTreeTable> m_table;
  std::unique_ptr<TDB::CTransaction> m_transaction;
};

}  // namespace KORVAN::VDB::Test
