#pragma once
// CStoredQuery: runs the C++ form of a stored-procedure index (TIndexEntry::Query) in one
// database, in a transaction or without one. It reads and deletes only through the database's
// ordinary tables and iterators, so it serves every back end; the native back end answers
// Execute with it. The query functions, written beside the SQL bodies in the table files, read
// with the walks below and hand each row they yield to Yield; Run gives back the rows in order.
//
// What the functions reproduce of the SQLite bodies:
//   - Rows and their order. Where the SQL leaves the order open, SQLite yields the order of the
//     index its plan walks (ties, and a plain scan, in rowid order; rowid order is primary-key
//     order for rows stored in key order and for an auto-increment id). A function walks the
//     same index, or sorts explicitly where a walk here could break ties otherwise.
//   - SQLite's values: 32-bit unsigned fields are stored as the signed value of the same bits
//     (Signed), dates as ISO texts compared as texts (DateText), LIKE and lower() fold ASCII
//     letters only (Like, EqualsIgnoringAsciiCase).
//   - Deletes, made with the iterators' Delete in the caller's transaction (without one the
//     back end refuses the first delete, as it refuses any write).
// The row limit and key filter of the iterator do not apply to a procedure, as on SQLite.
//
// Lifetime: one object per Run; the tables it opens are closed when it ends.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "vdb/CIterator.h"
#include "vdb/CTable.h"
#include "vdb/TRecordBase.h"

class wxDateTime;

namespace KORVAN::VDB {

class CDatabase;
class CTransaction;

class CStoredQuery {
 public:
  using Rows = std::vector<std::unique_ptr<TRecordBase>>;

  // Runs stored-procedure index `index` of the open table with the key fields of `parameters`
  // (a record of the table's class) and answers the rows, records of the table's class. Throws
  // EDatabaseError when the entry is no stored-procedure index or has no C++ form.
  static Rows Run(CTable& table, std::int32_t index, const TRecordBase& parameters,
                  CTransaction* transaction);

  // ---- for the query functions ----

  // Calls `visit(const Record&)` for each record of Table in the order of ordinary index
  // `index`; a visitor that answers bool stops the walk with false.
  template <typename Table, typename Record, typename Visit>
  void Walk(std::int32_t index, Visit&& visit) {
    CIterator rows(&OpenTable<Table>(), index, m_transaction);
    WalkRows<Record>(rows, false, visit);
  }
  // The same from the last record of index `index` to the first.
  template <typename Table, typename Record, typename Visit>
  void WalkBackward(std::int32_t index, Visit&& visit) {
    CIterator rows(&OpenTable<Table>(), index, m_transaction);
    WalkRows<Record>(rows, true, visit);
  }
  // The records of index `index` whose first `fields` key fields equal those of `key`, in
  // index order.
  template <typename Table, typename Record, typename Visit>
  void WalkPrefix(std::int32_t index, const Record& key, std::int32_t fields, Visit&& visit) {
    CIterator rows(&OpenTable<Table>(), index, m_transaction);
    rows.SetKeyFilter(key, fields, KeyFilterMode::Prefix);
    WalkRows<Record>(rows, false, visit);
  }
  // Deletes every record of Table that `match(const Record&)` accepts.
  template <typename Table, typename Record, typename Match>
  void DeleteWhere(Match&& match) {
    CTable& table = OpenTable<Table>();
    Rows doomed;
    Walk<Table, Record>(0, [&](const Record& record) {
      if (match(record)) doomed.push_back(CloneRecordComplete(table.GetFields(), record));
    });
    DeleteRecords(table, doomed);
  }
  // Removes the data of every revision of the file in the stream from the binary table `store`.
  void DeleteRevisions(std::string_view store, std::uint32_t fileId, std::uint32_t streamId);

  // Adds a copy of the row (a record of the procedure's table's class, every field copied).
  void Yield(const TRecordBase& row);

  // SQLite's forms of values and its text functions.
  static std::int32_t Signed(std::uint32_t value) { return static_cast<std::int32_t>(value); }
  // The text a date is stored as; dates compare as these texts.
  static std::string DateText(const wxDateTime& date);
  // A text column read as a date: a text that is no date of a record's years is the unset date.
  static wxDateTime DateOfText(const std::string& text);
  // LIKE without ESCAPE: "%" any run of characters, "_" one character (UTF-8), ASCII letters
  // equal to their other case.
  static bool Like(std::string_view text, std::string_view pattern);
  // lower(a) = lower(b): equal once ASCII letters are folded.
  static bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b);

 private:
  CStoredQuery(CTable& table, CTransaction* transaction);

  template <typename Table>
  CTable& OpenTable() {
    for (const std::unique_ptr<CTable>& open : m_tables) {
      if (dynamic_cast<Table*>(open.get()) != nullptr) return *open;
    }
    // A table that does not open (missing, read without a transaction) stays closed: its
    // iterators have no peer and find nothing.
    auto table = std::make_unique<Table>(m_database);
    table->Open({}, m_transaction);
    m_tables.push_back(std::move(table));
    return *m_tables.back();
  }

  template <typename Record, typename Visit>
  static void WalkRows(CIterator& rows, bool backward, Visit& visit) {
    Record record;
    bool found = backward ? rows.GetLast(record) : rows.GetFirst(record);
    for (; found; found = backward ? rows.GetPrev(record) : rows.GetNext(record)) {
      if constexpr (std::is_same_v<decltype(visit(record)), bool>) {
        if (!visit(record)) return;
      } else {
        visit(record);
      }
    }
  }

  void DeleteRecords(CTable& table, const Rows& records);

  CTable& m_table;
  CDatabase& m_database;
  CTransaction* m_transaction;
  std::vector<std::unique_ptr<CTable>> m_tables;
  Rows m_rows;
};

}  // namespace KORVAN::VDB
