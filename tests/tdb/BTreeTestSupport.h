#pragma once
// Shared pieces of the B-tree and transaction tests: record buffers from text and numbers, a
// fixture that opens a native database in a private folder, and a table with its own
// transaction.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tdb/CBTreeTable.h"
#include "tdb/CDatabase.h"
#include "tdb/CLogFile.h"
#include "tdb/CPageRef.h"
#include "tdb/CTransaction.h"
#include "tdb/EngineTestSupport.h"
#include "vcm/CRecordBuffer.h"

namespace KORVAN::TDB::Fakes {

// Opens a database with neither a log nor a binary file.
inline constexpr std::uint32_t kNoLog = kOpenNoLog | kOpenNoBinaryFile;

inline VCM::CRecordBuffer Buffer(const std::string& bytes) {
  VCM::CRecordBuffer buffer;
  buffer.SetData(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  return buffer;
}

inline std::string Text(const VCM::CRecordBuffer& buffer) {
  return std::string(reinterpret_cast<const char*>(buffer.GetData()), buffer.GetLength());
}

// A 4-byte big-endian key: numeric order is key order.
inline std::string NumberKey(std::uint32_t n) {
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 8), static_cast<char>(n)};
}

inline std::uint32_t KeyNumber(const VCM::CRecordBuffer& key) {
  const std::uint8_t* b = key.GetData();
  return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
}

// Every record of the log, in order.
inline std::vector<TLogRecord> LogRecords(CLogFile& log) {
  std::vector<TLogRecord> records;
  std::uint64_t position = 0;
  CLogPage page;
  while (log.NextLogPage(position, page)) {
    std::size_t offset = CLogPage::kRecordsOffset;
    TLogRecord record;
    while (page.ReadRecord(offset, record, log.GetLogName())) records.push_back(record);
  }
  return records;
}

class CBTreeTest : public CEngineFileTest {
 protected:
  std::string Base() const { return (dir / "db").string(); }
  std::unique_ptr<CDatabase> OpenDatabase(std::uint32_t options) {
    auto database = std::make_unique<CDatabase>(Environment());
    if (!database->Init(Base(), options | kOpenCreate)) return nullptr;
    return database;
  }
};

// A table inside a transaction of its own, with one position for its changes.
struct TTableInTransaction {
  TTableInTransaction(CDatabase& database, const std::string& name, std::uint16_t options = 0)
      : transaction(CTransaction::Begin(database)), table(database, name, options) {
    table.Open(transaction.get());
    position = std::make_unique<CTablePosition>(table, transaction.get());
  }
  void Add(const std::string& key, const std::string& data) {
    m_key.SetData(key.data(), static_cast<std::uint32_t>(key.size()));
    m_data.SetData(data.data(), static_cast<std::uint32_t>(data.size()));
    table.AddRecord(position.get(), position->page, m_key, m_data, false);
  }
  bool Find(int mode, const std::string& key, std::string* foundKey = nullptr,
            std::string* foundData = nullptr, bool write = false) {
    m_key.SetData(key.data(), static_cast<std::uint32_t>(key.size()));
    const bool found = table.Find(mode, position.get(), position->page, m_key, m_data, write);
    if (found && foundKey) *foundKey = Text(m_key);
    if (found && foundData) *foundData = Text(m_data);
    return found;
  }
  bool Delete(const std::string& key) {
    if (!Find(CBTreeTable::kSeekEqual, key, nullptr, nullptr, true)) return false;
    table.DeleteRecord(position.get(), position->page, true);
    return true;
  }
  // The continuation pages of the long record at the position, in chain order.
  std::vector<std::uint32_t> ChainAtPosition() {
    std::vector<std::uint32_t> pages;
    CPageRef link;
    for (std::uint32_t next = position->page.GetCurrentContinuation(); next != 0;
         next = link.GetNext()) {
      pages.push_back(next);
      table.GetPageRef(position.get(), link, next, false, false);
    }
    link.Release();
    return pages;
  }
  std::string Check(std::uint64_t* records = nullptr) {
    std::uint64_t count = 0;
    std::string problem = table.CheckStructure(position.get(), count);
    if (records) *records = count;
    return problem;
  }
  void Commit() {
    position->page.Release();
    transaction->Commit();
  }

  std::unique_ptr<CTransaction> transaction;
  CBTreeTable table;
  std::unique_ptr<CTablePosition> position;

 private:
  // Reused by every call: a table of 100000 records is searched many times.
  VCM::CRecordBuffer m_key;
  VCM::CRecordBuffer m_data;
};

}  // namespace KORVAN::TDB::Fakes
