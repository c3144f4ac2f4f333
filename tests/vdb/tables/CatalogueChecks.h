#pragma once
// Checks shared by the tests of the record-table groups, driven by a group's catalogue entries
// and each table's field list:
//   ExpectCatalogueEntries     the group's entries, in order: names, classes, database, flags
//                              (ExpectEachCatalogueEntry with ExpectCatalogueEntryNames or
//                              ExpectCatalogueEntryFactories checks one side of that)
//   FieldsDifferingFromEmpty   which fields a new record starts with a value other than empty
//   FieldsLostByClone          which fields the record's ordinary Clone does not carry
//   ExpectCatalogueRoundTrips  every table that is not a view is created on a back end (the fake
//                              one unless a factory is given), a record with every field set is
//                              added and committed, read back as the table's only row, and each
//                              ordinary index finds it again from its key fields alone

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "support/CFakeBackEnd.h"
#include "vdb/CIterator.h"
#include "vdb/CTransaction.h"
#include "vdb/tables/RecordCatalogue.h"

namespace KORVAN::VDB::Test {

// Class checks for TExpectedCatalogueEntry: IsRecordOf and IsTableOf accept the class or one
// derived from it, the Exact forms only the class itself.
template <typename Record>
bool IsRecordOf(const TRecordBase& record) {
  return dynamic_cast<const Record*>(&record) != nullptr;
}
template <typename Record>
bool IsExactRecordOf(const TRecordBase& record) {
  return typeid(record) == typeid(Record);
}
template <typename Table>
bool IsTableOf(const CTable& table) {
  return dynamic_cast<const Table*>(&table) != nullptr;
}
template <typename Table>
bool IsExactTableOf(const CTable& table) {
  return typeid(table) == typeid(Table);
}

struct TExpectedCatalogueEntry {
  const char* StoredName;
  const char* TableClass;
  const char* RecordClass;  // null for a table without a record class
  CatalogueDatabase Database;
  // IsRecordOf or IsExactRecordOf the record class; null: the entry has no record factory.
  bool (*IsRecordClass)(const TRecordBase&);
  std::optional<bool> AutoIncrement;  // unset: the flag is not checked
  std::optional<bool> IsView;         // unset: the flag is not checked
  // IsTableOf or IsExactTableOf the table class; null: the table's class is not checked.
  bool (*IsTableClass)(const CTable&) = nullptr;
};

// The entry's stored name, class names and database.
inline void ExpectCatalogueEntryNames(const TCatalogueEntry& entry,
                                      const TExpectedCatalogueEntry& expected) {
  EXPECT_STREQ(entry.StoredName, expected.StoredName);
  EXPECT_STREQ(entry.TableClass, expected.TableClass);
  EXPECT_STREQ(entry.RecordClass, expected.RecordClass);
  EXPECT_EQ(entry.Database, expected.Database);
}

// The entry's factories make a table with the expected stored name, class and flags, and a
// record of the expected class (or there is no record factory).
inline void ExpectCatalogueEntryFactories(const TCatalogueEntry& entry,
                                          const TExpectedCatalogueEntry& expected) {
  CFakeBackEnd database;
  const std::unique_ptr<CTable> table = entry.CreateTable(database);
  EXPECT_STREQ(table->GetDescriptor().Name, expected.StoredName);
  if (expected.IsTableClass != nullptr) {
    EXPECT_TRUE(expected.IsTableClass(*table));
  }
  if (expected.AutoIncrement.has_value()) {
    EXPECT_EQ(table->GetDescriptor().AutoIncrement, *expected.AutoIncrement);
  }
  if (expected.IsView.has_value()) {
    EXPECT_EQ(table->GetDescriptor().IsView, *expected.IsView);
  }
  if (expected.IsRecordClass == nullptr) {
    EXPECT_EQ(entry.CreateRecord, nullptr);
  } else if (entry.CreateRecord == nullptr) {
    ADD_FAILURE() << "no record factory";
  } else {
    EXPECT_TRUE(expected.IsRecordClass(*entry.CreateRecord()));
  }
}

// The group lists exactly the expected entries in order, and `check` holds for each entry with
// its expected one.
template <typename Check>
void ExpectEachCatalogueEntry(std::span<const TCatalogueEntry> catalogue,
                              std::span<const TExpectedCatalogueEntry> expected, Check check) {
  ASSERT_EQ(catalogue.size(), expected.size());
  for (std::size_t i = 0; i < catalogue.size(); ++i) {
    SCOPED_TRACE(expected[i].StoredName);
    check(catalogue[i], expected[i]);
  }
}

// The group lists exactly the expected entries in order, with their names, database, classes
// and flags.
inline void ExpectCatalogueEntries(std::span<const TCatalogueEntry> catalogue,
                                   std::span<const TExpectedCatalogueEntry> expected) {
  ExpectEachCatalogueEntry(catalogue, expected,
                           [](const TCatalogueEntry& entry, const TExpectedCatalogueEntry& e) {
                             ExpectCatalogueEntryNames(entry, e);
                             ExpectCatalogueEntryFactories(entry, e);
                           });
}

// Gives every field of the list a value that differs from its empty one and from the values of
// other seeds.
inline void FillEveryField(const TFieldEntry* fields, TRecordBase& record, std::uint32_t seed) {
  for (std::int32_t field = 0; fields[field].Name != nullptr; ++field) {
    const std::uint32_t value = seed * 100 + static_cast<std::uint32_t>(field) + 1;
    const std::string text = std::string(fields[field].Name) + "-" + std::to_string(value);
    VisitField(record, field, fields[field].Type, [&](auto tag, auto& member) {
      constexpr FieldType kType = decltype(tag)::kType;
      if constexpr (kType == FieldType::Bool) {
        member = true;
      } else if constexpr (kType == FieldType::UInt8 || kType == FieldType::UInt16 ||
                           kType == FieldType::UInt32) {
        member = static_cast<std::remove_cvref_t<decltype(member)>>(value);
      } else if constexpr (kType == FieldType::String1 || kType == FieldType::String2 ||
                           kType == FieldType::String4) {
        member = text;
      } else if constexpr (kType == FieldType::UInt32Array) {
        member.Add(value);
        member.Add(value + 7);
      } else if constexpr (kType == FieldType::Binary) {
        member.SetData(text.data(), static_cast<std::uint32_t>(text.size()));
      } else if constexpr (kType == FieldType::SHA1) {
        for (std::size_t i = 0; i < member.size(); ++i)
          member[i] = static_cast<std::uint8_t>(value + i);
      } else if constexpr (kType == FieldType::Identity) {
        std::uint8_t bytes[VCM::TIdentity::GetLength()];
        for (std::size_t i = 0; i < sizeof bytes; ++i)
          bytes[i] = static_cast<std::uint8_t>(value + i);
        member = VCM::TIdentity(bytes);
      } else if constexpr (kType == FieldType::Directory) {
        member.Add(text, value);
      } else if constexpr (kType == FieldType::Directory2) {
        member.Add(text, value, value + 1, value + 2);
      } else if constexpr (kType == FieldType::Timestamp) {
        member = DateFromMilliseconds(1'600'000'000'000 + value);
      } else if constexpr (kType == FieldType::FilePath) {
        member.SetPath("folder/" + text);
      } else if constexpr (kType == FieldType::Properties) {
        member.SetUInt32(7, value);
        member.SetString(8, text);
      } else if constexpr (kType == FieldType::Integrations) {
        VCM::TIntegration entry;
        entry.Stream = value;
        entry.File = value + 1;
        entry.BaseRevision = 3;
        entry.Revisions.Add(5);
        member.Add(entry);
      }
    });
  }
}

// Drops the milliseconds of every set date field, for back ends that keep dates to the second.
inline void TruncateDatesToSeconds(const TFieldEntry* fields, TRecordBase& record) {
  for (std::int32_t field = 0; fields[field].Name != nullptr; ++field) {
    if (fields[field].Type != FieldType::Timestamp) continue;
    wxDateTime& date = GetFieldMember<FieldType::Timestamp>(record, field);
    if (!date.IsValid()) continue;
    const std::int64_t milliseconds = DateToMilliseconds(date);
    date = DateFromMilliseconds(milliseconds - ((milliseconds % 1000) + 1000) % 1000);
  }
}

// Copies one field from a record to another of the same class.
inline void CopyField(const TFieldEntry* fields, std::int32_t field, const TRecordBase& from,
                      TRecordBase& to) {
  VisitField(to, field, fields[field].Type, [&](auto tag, auto& member) {
    member = GetFieldMember<decltype(tag)::kType>(from, field);
  });
}

// Whether field `field` holds the same value in both records.
inline bool SameField(const TFieldEntry* fields, std::int32_t field, const TRecordBase& a,
                      const TRecordBase& b) {
  bool same = false;
  VisitField(a, field, fields[field].Type, [&](auto tag, const auto& left) {
    constexpr FieldType kType = decltype(tag)::kType;
    const auto& right = GetFieldMember<kType>(b, field);
    if constexpr (kType == FieldType::UInt32Array) {
      same = left.GetCount() == right.GetCount();
      for (std::int32_t i = 0; same && i < left.GetCount(); ++i) same = left[i] == right[i];
    } else if constexpr (kType == FieldType::Binary) {
      same = left.IsEqual(right);
    } else if constexpr (kType == FieldType::Directory || kType == FieldType::Directory2) {
      auto x = left;  // a listing serialises itself on demand, so its bytes need a mutable copy
      auto y = right;
      same = x.GetLength() == y.GetLength() &&
             (x.GetLength() == 0 || std::memcmp(x.GetData(), y.GetData(), x.GetLength()) == 0);
    } else if constexpr (kType == FieldType::Timestamp) {
      same = DateToMilliseconds(left) == DateToMilliseconds(right);
    } else if constexpr (kType == FieldType::FilePath) {
      same = left.IsEqual(right, true);
    } else if constexpr (kType == FieldType::Properties) {
      same = !left.Differs(right);
    } else if constexpr (kType == FieldType::Integrations) {
      same = left.GetCount() == right.GetCount();
      for (std::int32_t i = 0; same && i < left.GetCount(); ++i) {
        same = left[i].Stream == right[i].Stream && left[i].File == right[i].File &&
               left[i].BaseRevision == right[i].BaseRevision &&
               left[i].Revisions.GetCount() == right[i].Revisions.GetCount();
        for (std::int32_t r = 0; same && r < left[i].Revisions.GetCount(); ++r)
          same = left[i].Revisions[r] == right[i].Revisions[r];
      }
    } else {
      same = left == right;
    }
  });
  return same;
}

inline void ExpectSameFields(const TFieldEntry* fields, const TRecordBase& expected,
                             const TRecordBase& actual, const std::string& where) {
  for (std::int32_t field = 0; fields[field].Name != nullptr; ++field)
    EXPECT_TRUE(SameField(fields, field, expected, actual))
        << where << ", field " << fields[field].Name;
}

// The names of the fields in which a new record of the entry differs from the empty value.
inline std::vector<std::string> FieldsDifferingFromEmpty(const TCatalogueEntry& entry) {
  CFakeBackEnd database;
  const TFieldEntry* fields = entry.CreateTable(database)->GetFields();
  const std::unique_ptr<TRecordBase> fresh = entry.CreateRecord();
  const std::unique_ptr<TRecordBase> empty = entry.CreateRecord();
  ClearRecordFields(fields, *empty);
  std::vector<std::string> names;
  for (std::int32_t field = 0; fields[field].Name != nullptr; ++field)
    if (!SameField(fields, field, *empty, *fresh)) names.emplace_back(fields[field].Name);
  return names;
}

// The names of the fields that a copy made by `copy` does not carry from a record with every
// field set.
template <typename Copy>
std::vector<std::string> FieldsLostByCopy(const TCatalogueEntry& entry, Copy copy) {
  CFakeBackEnd database;
  const TFieldEntry* fields = entry.CreateTable(database)->GetFields();
  const std::unique_ptr<TRecordBase> original = entry.CreateRecord();
  FillEveryField(fields, *original, 3);
  const std::unique_ptr<TRecordBase> copied = copy(fields, *original);
  std::vector<std::string> names;
  for (std::int32_t field = 0; fields[field].Name != nullptr; ++field)
    if (!SameField(fields, field, *original, *copied)) names.emplace_back(fields[field].Name);
  return names;
}
inline std::vector<std::string> FieldsLostByClone(const TCatalogueEntry& entry) {
  return FieldsLostByCopy(entry,
                          [](const TFieldEntry*, const TRecordBase& r) { return r.Clone(); });
}
inline std::vector<std::string> FieldsLostByCompleteClone(const TCatalogueEntry& entry) {
  return FieldsLostByCopy(entry, [](const TFieldEntry* fields, const TRecordBase& r) {
    return CloneRecordComplete(fields, r);
  });
}

// Makes a new, open, empty database of the back end under test.
using DatabaseFactory = std::unique_ptr<CDatabase> (*)();
inline std::unique_ptr<CDatabase> MakeFakeDatabase() { return std::make_unique<CFakeBackEnd>(); }

// Adds, in a committed transaction, a record of the entry with every field set (seed 1; dates
// to the whole second when asked); answers it as written.
inline std::unique_ptr<TRecordBase> AddFilledRecord(CDatabase& database, CTable& table,
                                                    const TCatalogueEntry& entry,
                                                    bool wholeSecondDates) {
  const TFieldEntry* fields = table.GetFields();
  std::unique_ptr<TRecordBase> written = entry.CreateRecord();
  FillEveryField(fields, *written, 1);
  if (wholeSecondDates) TruncateDatesToSeconds(fields, *written);
  CTransaction transaction(database, CTransaction::kDefaultTimeoutMs);
  CIterator(&table, 0, &transaction).Add(*written);
  transaction.Commit();
  return written;
}

// Runs the round trip for each table of the catalogue that is not a view and has a record
// class, each on a fresh database from `makeDatabase`. Every back end runs this same check over
// the whole catalogue; one that keeps dates to the whole second (SQLite) passes
// `wholeSecondDates`, and the dates written are whole seconds then.
// Opens the table inside a committed transaction: a back end that creates tables only inside
// one (native) can then create it.
inline bool OpenInTransaction(CDatabase& database, CTable& table) {
  CTransaction transaction(database, CTransaction::kDefaultTimeoutMs);
  if (!table.Open({}, &transaction)) return false;
  transaction.Commit();
  return true;
}

inline void ExpectCatalogueRoundTrips(std::span<const TCatalogueEntry> catalogue,
                                      DatabaseFactory makeDatabase = &MakeFakeDatabase,
                                      bool wholeSecondDates = false) {
  for (const TCatalogueEntry& entry : catalogue) {
    const std::unique_ptr<CDatabase> database = makeDatabase();
    const std::unique_ptr<CTable> table = entry.CreateTable(*database);
    if (table->GetDescriptor().IsView || entry.CreateRecord == nullptr) continue;
    ASSERT_TRUE(OpenInTransaction(*database, *table)) << entry.StoredName;
    const TFieldEntry* fields = table->GetFields();

    const std::unique_ptr<TRecordBase> written =
        AddFilledRecord(*database, *table, entry, wholeSecondDates);
    // Exactly one row, read back whole through the primary key's walk.
    {
      const std::unique_ptr<TRecordBase> row = entry.CreateRecord();
      CIterator walk(table.get(), 0);
      ASSERT_TRUE(walk.GetFirst(*row)) << entry.StoredName;
      ExpectSameFields(fields, *written, *row, std::string(entry.StoredName) + " walk");
      EXPECT_FALSE(walk.GetNext(*row)) << entry.StoredName;
    }

    ASSERT_GT(table->GetIndexCount(), 0) << entry.StoredName;
    for (std::int32_t index = 0; index < table->GetIndexCount(); ++index) {
      const TIndexEntry& key = table->GetIndexes()[index];
      const std::unique_ptr<TRecordBase> found = entry.CreateRecord();
      for (std::int32_t i = 0; i < key.FieldCount; ++i)
        CopyField(fields, key.Fields[i], *written, *found);
      const std::string where = std::string(entry.StoredName) + " index " + std::to_string(index);
      ASSERT_TRUE(CIterator(table.get(), index).GetEqual(*found)) << where;
      ExpectSameFields(fields, *written, *found, where);
    }
  }
}

// Gives `to` the values of `from` in the primary key's fields.
inline void CopyPrimaryKey(const CTable& table, const TRecordBase& from, TRecordBase& to) {
  const TIndexEntry& key = table.GetIndexes()[0];
  for (std::int32_t i = 0; i < key.FieldCount; ++i)
    CopyField(table.GetFields(), key.Fields[i], from, to);
}

// A new record of the entry holding `from`'s values of the primary key's fields.
inline std::unique_ptr<TRecordBase> WithPrimaryKeyOf(const TCatalogueEntry& entry,
                                                     const CTable& table,
                                                     const TRecordBase& from) {
  std::unique_ptr<TRecordBase> record = entry.CreateRecord();
  CopyPrimaryKey(table, from, *record);
  return record;
}

// Carries the round trip on through Update and Delete of every table's record, each table on a
// fresh database from `makeDatabase`.
inline void ExpectCatalogueUpdatesAndDeletes(std::span<const TCatalogueEntry> catalogue,
                                             DatabaseFactory makeDatabase,
                                             bool wholeSecondDates = false) {
  for (const TCatalogueEntry& entry : catalogue) {
    SCOPED_TRACE(entry.StoredName);
    const std::unique_ptr<CDatabase> database = makeDatabase();
    ASSERT_NE(database, nullptr);
    const std::unique_ptr<CTable> table = entry.CreateTable(*database);
    if (table->GetDescriptor().IsView || entry.CreateRecord == nullptr) continue;
    ASSERT_TRUE(OpenInTransaction(*database, *table));
    const TFieldEntry* fields = table->GetFields();

    const std::unique_ptr<TRecordBase> written =
        AddFilledRecord(*database, *table, entry, wholeSecondDates);

    // Every field but the primary key's takes another value.
    const std::unique_ptr<TRecordBase> changed = entry.CreateRecord();
    FillEveryField(fields, *changed, 2);
    if (wholeSecondDates) TruncateDatesToSeconds(fields, *changed);
    CopyPrimaryKey(*table, *written, *changed);
    {
      CTransaction transaction(*database, CTransaction::kDefaultTimeoutMs);
      CIterator(table.get(), 0, &transaction).Update(*changed);
      transaction.Commit();
    }
    const std::unique_ptr<TRecordBase> read = WithPrimaryKeyOf(entry, *table, *written);
    ASSERT_TRUE(CIterator(table.get(), 0).GetEqual(*read));
    ExpectSameFields(fields, *changed, *read, std::string(entry.StoredName) + " update");

    {
      CTransaction transaction(*database, CTransaction::kDefaultTimeoutMs);
      CIterator(table.get(), 0, &transaction).Delete(*changed);
      transaction.Commit();
    }
    const std::unique_ptr<TRecordBase> gone = WithPrimaryKeyOf(entry, *table, *written);
    EXPECT_FALSE(CIterator(table.get(), 0).GetEqual(*gone));
    EXPECT_FALSE(CIterator(table.get(), 0).GetFirst(*gone));
  }
}

}  // namespace KORVAN::VDB::Test
