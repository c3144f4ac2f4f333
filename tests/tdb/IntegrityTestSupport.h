#pragma once
// Fixtures of the integrity check tests: a native database (no log, with a binary file) built
// through the engine, tables with their "$schema" and "$indexes" rows, revision rows with
// binary chains, and corruptions written straight into the closed data file through the
// engine's file layer (CDatabaseFile), each page restamped with a valid CRC.

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tdb/BTreeTestSupport.h"
#include "tdb/CBinaryFile.h"
#include "tdb/CIntegrityCheck.h"
#include "tdb/DataPage.h"
#include "tdb/TdbEndian.h"

namespace KORVAN::TDB::Fakes {

// Field type codes of the schema rows.
inline constexpr std::uint32_t kFieldUInt32 = 3;
inline constexpr std::uint32_t kFieldString1 = 4;
inline constexpr std::uint32_t kFieldString2 = 5;
// The directory option bit of a revision-data table.
inline constexpr std::uint16_t kRevisionTable = 0x8;

// printf into a std::string, for expected report lines built from literal formats.
inline std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline std::string Format(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

inline VCM::CRecordBuffer RevisionKey(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  VCM::CRecordBuffer key;
  key.WriteUInt32(a);
  key.WriteUInt32(b);
  key.WriteUInt32(c);
  return key;
}

struct TCheckResult {
  std::int32_t errors = 0;
  std::string report;
  bool Has(const std::string& line) const {
    return report.find(line + "\r\n") != std::string::npos;
  }
  bool HasError(const std::string& text) const { return Has("\t[Error]: " + text); }
  bool EndsWith(const std::string& tail) const {
    return report.size() >= tail.size() && report.compare(report.size() - tail.size(),
                                                          tail.size(), tail) == 0;
  }
};

class CIntegrityTest : public CBTreeTest {
 protected:
  static constexpr std::uint32_t kOptions = kOpenNoLog;

  void SetUp() override {
    database = OpenDatabase(kOptions);
    ASSERT_NE(database, nullptr);
  }
  void Reopen() {
    database.reset();
    database = OpenDatabase(kOptions);
    ASSERT_NE(database, nullptr);
  }

  void CommitAndReopen(std::unique_ptr<CTransaction>& transaction) {
    transaction->Commit();
    transaction.reset();
    Reopen();
  }

  TCheckResult Check(bool repair = false, bool removeInvalidRevisions = false) {
    CIntegrityCheck check;
    check.SetOutputMode(0);
    check.SetRepair(repair);
    check.SetRemoveInvalidRevisions(removeInvalidRevisions);
    TCheckResult result;
    result.errors = check.Run(*database);
    result.report = check.GetReport();
    return result;
  }

  // Creates `name` with one schema row per field and a unique index on field 0 (keys: table
  // root, u32 number from 0); answers its root page.
  std::uint32_t CreateTable(CTransaction& transaction, const std::string& name,
                            const std::vector<std::pair<std::string, std::uint32_t>>& fields,
                            std::uint16_t options = 0) {
    CBTreeTable table(*database, name, options);
    const std::uint32_t root = table.Open(&transaction);
    for (std::size_t i = 0; i < fields.size(); ++i) {
      VCM::CRecordBuffer key;
      key.WriteUInt32(root);
      key.WriteUInt32(static_cast<std::uint32_t>(i));
      VCM::CRecordBuffer data;
      data.WriteUInt8(static_cast<std::uint8_t>(fields[i].first.size()));
      data.Append(fields[i].first.data(), static_cast<std::uint32_t>(fields[i].first.size()));
      data.WriteUInt32(fields[i].second);
      data.WriteUInt16(0);
      Add(transaction, "$schema", key, data);
    }
    if (!fields.empty()) {
      VCM::CRecordBuffer key;
      key.WriteUInt32(root);
      key.WriteUInt32(0);
      VCM::CRecordBuffer data;
      data.WriteUInt16(1);
      data.WriteUInt8(0);
      data.WriteUInt16(0);
      Add(transaction, "$indexes", key, data);
    }
    return root;
  }

  void Add(CTransaction& transaction, const std::string& name, VCM::CRecordBuffer key,
           const VCM::CRecordBuffer& data, std::uint16_t options = 0) {
    CBTreeTable table(*database, name, options);
    table.Open(&transaction);
    CTablePosition position(table, &transaction);
    table.AddRecord(&position, position.page, key, data, false);
  }

  // Writes a chain of `pages` binary pages and answers the first.
  std::uint64_t WriteChain(CTransaction& transaction, std::size_t pages) {
    CBinaryFile* binary = database->GetBinaryFile();
    std::vector<std::unique_ptr<CBinaryPage>> chain;
    for (std::size_t i = 0; i < pages; ++i) chain.push_back(binary->NewPage(&transaction));
    const std::uint64_t first = chain.front()->GetPageNumber();
    for (std::size_t i = 0; i < pages; ++i) {
      std::fill(chain[i]->Data() + kBinaryDataOffset, chain[i]->Data() + kBinaryPageSize,
                static_cast<std::uint8_t>('a' + i));
      CBinaryFile::SetNextPage(*chain[i], i + 1 < pages ? chain[i + 1]->GetPageNumber() : 0);
      binary->WritePage(std::move(chain[i]));
    }
    return first;
  }

  // Adds the revision row (a, b, c) -> {first page, length} to the revision table `name`.
  void AddRevision(CTransaction& transaction, const std::string& name, std::uint32_t a,
                   std::uint32_t b, std::uint32_t c, std::uint64_t first, std::uint32_t length) {
    VCM::CRecordBuffer data;
    data.WriteUInt64(first);
    data.WriteUInt32(length);
    Add(transaction, name, RevisionKey(a, b, c), data, kRevisionTable);
  }

  // "items": id (u32) and name (short text); 400 rows of 68 bytes fill several leaves under
  // an index root. Answers the root.
  std::uint32_t BuildItems() {
    auto transaction = CTransaction::Begin(*database);
    const std::uint32_t root =
        CreateTable(*transaction, "items", {{"id", kFieldUInt32}, {"name", kFieldString1}});
    for (std::uint32_t i = 1; i <= 400; ++i) {
      VCM::CRecordBuffer data;
      data.WriteUInt32(i);
      data.WriteString1(std::string(60, 'n'));
      Add(*transaction, "items", Buffer(NumberKey(i)), data);
    }
    CommitAndReopen(transaction);
    return root;
  }

  struct TRevisions {
    std::uint64_t whole = 0;
    std::uint64_t truncated = 0;
    std::uint64_t last = 0;
    std::uint32_t leaf = 0;  // the table's root leaf
  };
  // "revisions": (1,2,3) a sound chain of 2 pages for 900 bytes, (4,5,6) 2 pages for 1200
  // bytes (truncated) and (7,8,9) a chain of `lastPages` pages for `lastLength` bytes.
  TRevisions BuildRevisions(std::size_t lastPages, std::uint32_t lastLength) {
    auto transaction = CTransaction::Begin(*database);
    TRevisions revisions;
    revisions.whole = WriteChain(*transaction, 2);
    revisions.truncated = WriteChain(*transaction, 2);
    revisions.last = WriteChain(*transaction, lastPages);
    AddRevision(*transaction, "revisions", 1, 2, 3, revisions.whole, 900);
    AddRevision(*transaction, "revisions", 4, 5, 6, revisions.truncated, 1200);
    AddRevision(*transaction, "revisions", 7, 8, 9, revisions.last, lastLength);
    revisions.leaf = database->FindTable("revisions", transaction.get());
    CommitAndReopen(transaction);
    return revisions;
  }

  std::string DataFile() const { return Base() + ".tdf"; }

  // Closes the database, changes page `number` of its data file, restamps the page's CRC and
  // opens the database again.
  void PatchPage(std::uint32_t number, const std::function<void(std::uint8_t*)>& change) {
    database.reset();
    {
      CDatabaseFile file(Environment());
      ASSERT_TRUE(file.Open(DataFile(), true));
      std::uint8_t page[kPageSize] = {};
      file.Read(std::uint64_t{number - 1} * kPageSize, page, kPageSize);
      change(page);
      const std::uint16_t used = Load16BE(page + kPageUsedOffset);
      StampPageCrc(page, used >= kPageHeaderSize && used <= kPageSize ? used : kPageSize);
      file.Write(std::uint64_t{number - 1} * kPageSize, page, kPageSize);
    }
    Reopen();
  }

  // Page `number` of the data file as stored.
  std::vector<std::uint8_t> PageBytes(std::uint32_t number) {
    std::vector<std::uint8_t> page(kPageSize);
    database->Read(std::uint64_t{number - 1} * kPageSize, page.data(), kPageSize);
    return page;
  }

  // The children of the index page `number`, in order.
  std::vector<std::uint32_t> Children(std::uint32_t number) {
    const std::vector<std::uint8_t> page = PageBytes(number);
    const std::uint16_t used = Load16BE(page.data() + kPageUsedOffset);
    std::vector<std::uint32_t> children{Load32BE(page.data() + kPageHeaderSize)};
    for (std::size_t at = kFirstSeparatorOffset; at < used; at += 1 + page[at] + 4) {
      children.push_back(Load32BE(page.data() + at + 1 + page[at]));
    }
    return children;
  }

  std::unique_ptr<CDatabase> database;
};

}  // namespace KORVAN::TDB::Fakes
