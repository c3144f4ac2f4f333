// Checks every table of the record catalogue against schemas.txt, a second, separately kept copy
// of the schemas: stored name, flags, class names, database, every field and every index entry
// with its procedure texts. Each difference is reported with the table and the field or index.

#include "vdb/tables/RecordCatalogue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/CFakeBackEnd.h"

#ifndef KORVAN_RECORD_SCHEMAS_FILE
#error "KORVAN_RECORD_SCHEMAS_FILE must name tests/vdb/tables/schemas.txt"
#endif

namespace KORVAN::VDB::Test {
namespace {

// The file holds the 47 tables of the catalogue table plus the 13 issue tables that only issue
// tracking describes ("issue_history", "issue_view" and "xrc_table" are among the 47).
constexpr std::size_t kTablesInFile = 60;

// Bounds for walking a catalogue list whose end entry is missing.
constexpr std::int32_t kMaxFieldsWalked = 256;
constexpr std::int32_t kMaxIndexesWalked = 64;

// One "field" line of the file. Its position in TExpectedTable::Fields is the field number the
// catalogue list must use for it, so the order of the lines counts.
struct TExpectedField {
  std::string Name;
  std::vector<std::uint32_t> Types;  // any of these codes is accepted
  std::uint32_t Options = 0;
};

// One "index" line. A suffix marks a procedure index and none an ordinary one. A missing body and
// an empty one are kept apart: "sqlserver=-" gives none, "sqlserver=" gives an empty string, and
// CompareText treats the two as different.
struct TExpectedIndex {
  bool Duplicates = false;
  std::vector<std::string> Keys;
  std::optional<std::string> Suffix;
  std::optional<std::string> SqlServerBody;
  std::optional<std::string> SqliteBody;
};

// One block from its "table" line to its "end" line. RecordClass is none for a table the catalogue
// makes no record for.
struct TExpectedTable {
  int Line = 0;
  std::string Name;
  std::string TableClass;
  std::optional<std::string> RecordClass;
  std::string Database;
  bool AutoIncrement = false;
  bool IsView = false;
  std::vector<TExpectedField> Fields;
  std::vector<TExpectedIndex> Indexes;
};

struct TSchemaFile {
  std::vector<TExpectedTable> Tables;
  std::vector<std::string> Errors;  // malformed lines, with their numbers
};

// Empty parts are kept: "a,,b" gives "a", "" and "b", and an empty text gives one empty part. A
// doubled space in a line therefore adds an empty word and breaks the word counts the parsers
// check.
std::vector<std::string> SplitOn(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(separator, start);
    parts.emplace_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// "-" stands for none.
std::optional<std::string> OrNone(const std::string& text) {
  if (text == "-") return std::nullopt;
  return text;
}

// A body as the file writes it: \n for a line break, \\ for a backslash.
std::optional<std::string> DecodeBody(std::string_view text) {
  // Pairs are consumed from left to right, so two backslashes followed by n decode to one
  // backslash and the letter n, not to a line break. A lone backslash at the end or before another
  // character makes the whole body malformed, which is answered as none.
  std::string body;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      body += text[i];
      continue;
    }
    if (i + 1 == text.size()) return std::nullopt;
    const char escaped = text[++i];
    if (escaped == 'n') {
      body += '\n';
    } else if (escaped == '\\') {
      body += '\\';
    } else {
      return std::nullopt;
    }
  }
  return body;
}

std::optional<std::uint32_t> ParseNumber(const std::string& text, int base) {
  if (text.empty()) return std::nullopt;
  std::size_t used = 0;
  try {
    // stoul throws when there are no digits to read or the value does not fit unsigned long; the
    // catch turns both into none. It stops quietly at the first character that is not a digit,
    // which is why used is compared with the length: "12x" leaves used at 2 of 3.
    const unsigned long value = std::stoul(text, &used, base);
    if (used != text.size() || value > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(value);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<bool> ParseFlag(const std::string& text) {
  if (text == "0") return false;
  if (text == "1") return true;
  return std::nullopt;
}

// The key=value words of a line from word `first` on, the keys in the given order; false when
// a word does not start with its key and "=", or the count differs.
bool ReadKeys(const std::vector<std::string>& words, std::size_t first,
              const std::vector<std::string>& keys, std::map<std::string, std::string>& values) {
  // The exact count comes first: it keeps words[first + i] inside the vector and refuses
  // additional words at the end of the line.
  if (words.size() != first + keys.size()) return false;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::string& word = words[first + i];
    const std::string prefix = keys[i] + "=";
    // A word shorter than the prefix compares unequal here, so substr below starts at most at the
    // end of the word. For "db=both" the prefix is "db=" and the stored value "both"; "db=" alone
    // stores an empty value.
    if (word.compare(0, prefix.size(), prefix) != 0) return false;
    values[keys[i]] = word.substr(prefix.size());
  }
  return true;
}

// Takes exactly seven words: "table", the name and five key=value words. On false the table may be
// partly filled, and ReadSchemaFile keeps it all the same.
bool ParseTableLine(const std::string& line, TExpectedTable& table) {
  const std::vector<std::string> words = SplitOn(line, ' ');
  std::map<std::string, std::string> values;
  if (!ReadKeys(words, 2, {"class", "record", "db", "autoinc", "view"}, values)) return false;
  table.Name = words[1];
  table.TableClass = values["class"];
  table.RecordClass = OrNone(values["record"]);
  table.Database = values["db"];
  const std::optional<bool> autoIncrement = ParseFlag(values["autoinc"]);
  const std::optional<bool> view = ParseFlag(values["view"]);
  if (!autoIncrement || !view || table.Name.empty() || table.TableClass.empty()) return false;
  if (table.Database != "server" && table.Database != "repository" && table.Database != "both") {
    return false;
  }
  table.AutoIncrement = *autoIncrement;
  table.IsView = *view;
  return true;
}

// Takes "field", the name, the type codes and the options in hexadecimal, as in "field Name 3|7
// 0x10", which gives Types {3, 7} and Options 16.
bool ParseFieldLine(const std::string& line, TExpectedField& field) {
  const std::vector<std::string> words = SplitOn(line, ' ');
  if (words.size() != 4 || words[1].empty() || words[3].compare(0, 2, "0x") != 0) return false;
  field.Name = words[1];
  for (const std::string& code : SplitOn(words[2], '|')) {
    const std::optional<std::uint32_t> type = ParseNumber(code, 10);
    if (!type) return false;
    field.Types.push_back(*type);
  }
  const std::optional<std::uint32_t> options = ParseNumber(words[3].substr(2), 16);
  if (!options) return false;
  field.Options = *options;
  return true;
}

// The bodies may hold spaces, so the line cannot be split into words as a whole. It is cut at the
// first " sqlserver=" and the last " sqlite=", and only the part before them goes to ReadKeys. A
// SQL Server body may thus contain " sqlite=", but a SQLite body must not.
bool ParseIndexLine(const std::string& line, TExpectedIndex& index) {
  const std::size_t sqlServerAt = line.find(" sqlserver=");
  const std::size_t sqliteAt = line.rfind(" sqlite=");
  if (sqlServerAt == std::string::npos || sqliteAt == std::string::npos || sqliteAt < sqlServerAt) {
    return false;
  }
  std::map<std::string, std::string> values;
  if (!ReadKeys(SplitOn(line.substr(0, sqlServerAt), ' '), 1, {"dup", "keys", "suffix"}, values)) {
    return false;
  }
  const std::optional<bool> duplicates = ParseFlag(values["dup"]);
  if (!duplicates) return false;
  index.Duplicates = *duplicates;
  // The "-" has to be caught before the split, which would otherwise produce one key named "-".
  if (values["keys"] != "-") index.Keys = SplitOn(values["keys"], ',');
  index.Suffix = OrNone(values["suffix"]);
  const std::size_t sqlServerStart = sqlServerAt + std::string_view(" sqlserver=").size();
  const std::size_t sqliteStart = sqliteAt + std::string_view(" sqlite=").size();
  // The length cannot wrap below zero: the only space in " sqlserver=" is its first character, so
  // a later " sqlite=" begins at sqlServerStart or after it.
  const std::optional<std::string> sqlServer =
      OrNone(line.substr(sqlServerStart, sqliteAt - sqlServerStart));
  const std::optional<std::string> sqlite = OrNone(line.substr(sqliteStart));
  // DecodeBody answers none for a malformed body, and the file writes none as "-". Testing for "-"
  // before decoding keeps an absent body, which is accepted, apart from a broken one, which fails
  // the line.
  if (sqlServer) {
    index.SqlServerBody = DecodeBody(*sqlServer);
    if (!index.SqlServerBody) return false;
  }
  if (sqlite) {
    index.SqliteBody = DecodeBody(*sqlite);
    if (!index.SqliteBody) return false;
  }
  return true;
}

// Reads line by line with at most one open table: "table" opens it, "field" and "index" lines add
// to it, "end" moves it into Tables. A malformed line is recorded and reading goes on.
TSchemaFile ReadSchemaFile(const char* path) {
  TSchemaFile file;
  std::ifstream input(path);
  if (!input) {
    file.Errors.push_back(std::string("cannot read ") + path);
    return file;
  }
  std::optional<TExpectedTable> table;
  std::string line;
  for (int number = 1; std::getline(input, line); ++number) {
    const auto fail = [&](const char* why) {
      file.Errors.push_back("line " + std::to_string(number) + ": " + why + ": " + line);
    };
    if (line.empty() || line[0] == '#') continue;
    const std::string word = line.substr(0, line.find(' '));
    if (word == "table") {
      if (table) fail("table inside a table");
      table.emplace();
      table->Line = number;
      // The table stays open even when its line is malformed, so that its field and index lines
      // are not each reported as outside a table.
      if (!ParseTableLine(line, *table)) fail("malformed table line");
    } else if (word == "end") {
      if (!table) {
        fail("end outside a table");
        continue;
      }
      file.Tables.push_back(std::move(*table));
      // Moving the value out leaves the optional engaged. Without the reset, the next "table" line
      // would be reported as nested and a stray "end" would be accepted.
      table.reset();
    } else if (!table) {
      fail("line outside a table");
    } else if (word == "field") {
      // The entry is appended before it is parsed, so a malformed line still takes its place and
      // the fields after it keep their numbers.
      if (!ParseFieldLine(line, table->Fields.emplace_back())) fail("malformed field line");
    } else if (word == "index") {
      if (!ParseIndexLine(line, table->Indexes.emplace_back())) fail("malformed index line");
    } else {
      fail("unknown line");
    }
  }
  if (table) file.Errors.push_back("table " + table->Name + " has no end line");
  return file;
}

// The file is read on the first call and shared by the tests after that; pointers and references
// into it stay valid while the tests run.
const TSchemaFile& SchemaFile() {
  static const TSchemaFile file = ReadSchemaFile(KORVAN_RECORD_SCHEMAS_FILE);
  return file;
}

const char* DatabaseText(CatalogueDatabase database) {
  switch (database) {
    case CatalogueDatabase::Server: return "server";
    case CatalogueDatabase::Repository: return "repository";
    case CatalogueDatabase::Both: return "both";
  }
  return "?";
}

std::string Hex(std::uint32_t value) {
  std::ostringstream text;
  text << "0x" << std::hex << value;
  return text.str();
}

std::string Quoted(const std::optional<std::string>& text) {
  return text ? "\"" + *text + "\"" : std::string("none");
}

std::string TypesText(const std::vector<std::uint32_t>& types) {
  std::string text;
  for (const std::uint32_t type : types)
    text += (text.empty() ? "" : " or ") + std::to_string(type);
  return text;
}

std::string JoinNames(const std::vector<std::string>& names) {
  if (names.empty()) return "(none)";
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ",") + name;
  return text;
}

// Turns a null pointer into none, which lets null and text be compared with one operator; building
// a std::string from null is undefined.
std::optional<std::string> TextOrNone(const char* text) {
  if (text == nullptr) return std::nullopt;
  return std::string(text);
}

// Collects the differences between one catalogue entry and its expected schema.
class CTableComparison {
 public:
  // Both arguments are kept by reference and must outlive the object.
  CTableComparison(const TCatalogueEntry& entry, const TExpectedTable& expected)
      : m_entry(entry), m_expected(expected) {}

  // The entry is compared first because that needs no table object. The fields actually found are
  // then handed on: index keys are numbers into that list, and the record is checked against its
  // length, not the expected one.
  std::vector<std::string> Run() {
    CompareEntry();
    // Declared before the table, so it is destroyed after the table that was created on it.
    CFakeBackEnd database;
    const std::unique_ptr<CTable> table = m_entry.CreateTable(database);
    if (!table) {
      Report("the catalogue makes no table object");
      return m_differences;
    }
    CompareDescriptor(table->GetDescriptor());
    const std::vector<const TFieldEntry*> fields = WalkFields(table->GetFields());
    CompareFields(fields);
    CompareIndexes(WalkIndexes(table->GetIndexes()), fields);
    CompareOpenedTable(*table);
    CompareRecord(fields.size());
    return m_differences;
  }

 private:
  void Report(const std::string& text) {
    m_differences.push_back("table \"" + m_expected.Name + "\": " + text);
  }

  void CompareEntry() {
    // The null test has to come first, because comparing a std::string with a null pointer is
    // undefined.
    if (m_entry.TableClass == nullptr || m_expected.TableClass != m_entry.TableClass) {
      Report("table class " + Quoted(TextOrNone(m_entry.TableClass)) + ", expected \"" +
             m_expected.TableClass + "\"");
    }
    if (TextOrNone(m_entry.RecordClass) != m_expected.RecordClass) {
      Report("record class " + Quoted(TextOrNone(m_entry.RecordClass)) + ", expected " +
             Quoted(m_expected.RecordClass));
    }
    if (m_expected.Database != DatabaseText(m_entry.Database)) {
      Report(std::string("database ") + DatabaseText(m_entry.Database) + ", expected " +
             m_expected.Database);
    }
  }

  void CompareDescriptor(const TTableDescriptor& descriptor) {
    if (TextOrNone(descriptor.Name) != m_expected.Name) {
      Report("descriptor name " + Quoted(TextOrNone(descriptor.Name)));
    }
    if (descriptor.AutoIncrement != m_expected.AutoIncrement) {
      Report(std::string("auto-increment flag ") + (descriptor.AutoIncrement ? "set" : "clear") +
             ", expected " + (m_expected.AutoIncrement ? "set" : "clear"));
    }
    if (descriptor.IsView != m_expected.IsView) {
      Report(std::string("view flag ") + (descriptor.IsView ? "set" : "clear") + ", expected " +
             (m_expected.IsView ? "set" : "clear"));
    }
  }

  // Collects pointers into the catalogue's own list up to the entry with a null name; the entries
  // are not copied. A missing list is reported and gives an empty result, so the later comparisons
  // still run.
  std::vector<const TFieldEntry*> WalkFields(const TFieldEntry* list) {
    std::vector<const TFieldEntry*> fields;
    if (list == nullptr) {
      Report("no field list");
      return fields;
    }
    for (std::int32_t n = 0; list[n].Name != nullptr; ++n) {
      // Reached only when entry n has a name. A list of exactly 256 fields ends at entry 256 and
      // passes; with a 257th named entry the walk stops here, keeping the first 256.
      if (n == kMaxFieldsWalked) {
        Report("field list without an end entry");
        break;
      }
      fields.push_back(&list[n]);
    }
    return fields;
  }

  std::vector<const TIndexEntry*> WalkIndexes(const TIndexEntry* list) {
    std::vector<const TIndexEntry*> indexes;
    if (list == nullptr) {
      Report("no index list");
      return indexes;
    }
    for (std::int32_t n = 0; !IsIndexListEnd(list[n]); ++n) {
      if (n == kMaxIndexesWalked) {
        Report("index list without an end entry");
        break;
      }
      indexes.push_back(&list[n]);
    }
    return indexes;
  }

  // Fields are matched by position, not by name, since the number of a field is its place in the
  // list. One field left out shifts the rest: with A, B, C expected and A, C found, field 1 is
  // reported as named C instead of B, and field 2, C, as missing.
  void CompareFields(const std::vector<const TFieldEntry*>& fields) {
    const std::size_t count = std::max(fields.size(), m_expected.Fields.size());
    for (std::size_t n = 0; n < count; ++n) {
      const std::string where = "field " + std::to_string(n);
      if (n >= fields.size()) {
        Report(where + " \"" + m_expected.Fields[n].Name + "\" is missing");
        continue;
      }
      const TFieldEntry& actual = *fields[n];
      if (n >= m_expected.Fields.size()) {
        Report(where + " \"" + actual.Name + "\" is not expected");
        continue;
      }
      const TExpectedField& expected = m_expected.Fields[n];
      if (expected.Name != actual.Name) {
        Report(where + " is named \"" + actual.Name + "\", expected \"" + expected.Name + "\"");
      }
      const auto type = static_cast<std::uint32_t>(actual.Type);
      bool typeMatches = false;
      for (const std::uint32_t code : expected.Types) typeMatches = typeMatches || code == type;
      if (!typeMatches) {
        Report(where + " \"" + expected.Name + "\": type " + std::to_string(type) + ", expected " +
               TypesText(expected.Types));
      }
      if (actual.Options != expected.Options) {
        Report(where + " \"" + expected.Name + "\": options " + Hex(actual.Options) +
               ", expected " + Hex(expected.Options));
      }
    }
  }

  void CompareIndexes(const std::vector<const TIndexEntry*>& indexes,
                      const std::vector<const TFieldEntry*>& fields) {
    const std::size_t count = std::max(indexes.size(), m_expected.Indexes.size());
    for (std::size_t n = 0; n < count; ++n) {
      const std::string where = "index " + std::to_string(n);
      if (n >= indexes.size()) {
        Report(where + " (" + JoinNames(m_expected.Indexes[n].Keys) + ") is missing");
        continue;
      }
      const TIndexEntry& actual = *indexes[n];
      std::vector<std::string> keys;
      // With a count above the limit the key numbers are not read at all; keys stays empty and is
      // compared that way below.
      if (actual.FieldCount > kMaxIndexFields) {
        Report(where + ": " + std::to_string(actual.FieldCount) + " key fields, more than " +
               std::to_string(kMaxIndexFields));
      } else {
        for (std::uint16_t k = 0; k < actual.FieldCount; ++k) {
          const std::uint16_t field = actual.Fields[k];
          // A number outside the field list cannot be looked up and is shown as such: 40 in a list
          // of 12 fields gives "#40?".
          keys.push_back(field < fields.size() ? std::string(fields[field]->Name)
                                               : "#" + std::to_string(field) + "?");
        }
      }
      if (n >= m_expected.Indexes.size()) {
        Report(where + " (" + JoinNames(keys) + ") is not expected");
        continue;
      }
      const TExpectedIndex& expected = m_expected.Indexes[n];
      if (keys != expected.Keys) {
        Report(where + ": key fields " + JoinNames(keys) + ", expected " +
               JoinNames(expected.Keys));
      }
      if ((actual.Duplicates != 0) != expected.Duplicates) {
        Report(where + " (" + JoinNames(expected.Keys) + "): duplicates " +
               (actual.Duplicates != 0 ? "allowed" : "refused") + ", expected " +
               (expected.Duplicates ? "allowed" : "refused"));
      }
      CompareText(where + " (" + JoinNames(expected.Keys) + ") procedure suffix",
                  TextOrNone(actual.ProcedureSuffix), expected.Suffix);
      CompareText(where + " (" + JoinNames(expected.Keys) + ") SQL Server body",
                  TextOrNone(actual.SqlServerBody), expected.SqlServerBody);
      CompareText(where + " (" + JoinNames(expected.Keys) + ") SQLite body",
                  TextOrNone(actual.SqliteBody), expected.SqliteBody);
    }
  }

  void CompareText(const std::string& what, const std::optional<std::string>& actual,
                   const std::optional<std::string>& expected) {
    if (actual == expected) return;
    std::string text = what + " differs: " + Quoted(actual) + ", expected " + Quoted(expected);
    if (actual && expected) {
      // The position counts from 0 in the decoded text, where a line break is one character. When
      // one text is the beginning of the other, it is the length of the shorter: "abc" against
      // "abcd" gives 3.
      std::size_t at = 0;
      while (at < actual->size() && at < expected->size() && (*actual)[at] == (*expected)[at]) {
        ++at;
      }
      text += " (first difference at character " + std::to_string(at) + ")";
    }
    Report(text);
  }

  // Opening the table on the fake back end: the peer names it by the descriptor, and the table
  // counts the fields and the ordinary indexes (those before the first procedure index).
  void CompareOpenedTable(CTable& table) {
    if (!table.Open()) {
      Report("does not open on the fake back end");
      return;
    }
    if (table.GetName() != m_expected.Name) {
      Report("opens under the name \"" + table.GetName() + "\"");
    }
    if (table.GetFieldCount() != static_cast<std::int32_t>(m_expected.Fields.size())) {
      Report("counts " + std::to_string(table.GetFieldCount()) + " fields on opening, expected " +
             std::to_string(m_expected.Fields.size()));
    }
    std::int32_t ordinary = 0;
    for (const TExpectedIndex& index : m_expected.Indexes) {
      // Counting ends at the first index with a suffix or without keys, so two ordinary indexes
      // followed by a procedure index give 2.
      if (index.Keys.empty() || index.Suffix) break;
      ++ordinary;
    }
    if (table.GetIndexCount() != ordinary) {
      Report("counts " + std::to_string(table.GetIndexCount()) +
             " ordinary indexes on opening, expected " + std::to_string(ordinary));
    }
    table.Close();
  }

  // A record class holds one member per field: each field number reaches its own member, and
  // the numbers outside the list (the one after the last, and -1) reach none.
  void CompareRecord(std::size_t fieldCount) {
    // A missing factory is right only when the schema writes the record class as "-".
    if (m_entry.CreateRecord == nullptr) {
      if (m_expected.RecordClass) Report("the catalogue makes no record");
      return;
    }
    if (!m_expected.RecordClass) {
      Report("the catalogue makes a record for a table without a record class");
      return;
    }
    const std::unique_ptr<TRecordBase> record = m_entry.CreateRecord();
    if (!record) {
      Report("the record factory answers no record");
      return;
    }
    std::set<const void*> members;
    for (std::size_t n = 0; n < fieldCount; ++n) {
      const void* address = record->GetFieldAddress(static_cast<std::int32_t>(n));
      if (address == nullptr) {
        Report("the record has no member for field " + std::to_string(n));
      } else if (!members.insert(address).second) {
        Report("the record answers field " + std::to_string(n) +
               " with the member of an earlier field");
      }
    }
    if (record->GetFieldAddress(static_cast<std::int32_t>(fieldCount)) != nullptr) {
      Report("the record has a member for field " + std::to_string(fieldCount) +
             ", past the field list");
    }
    if (record->GetFieldAddress(-1) != nullptr) Report("the record has a member for field -1");
  }

  const TCatalogueEntry& m_entry;
  const TExpectedTable& m_expected;
  std::vector<std::string> m_differences;
};

// Checks the schema file by itself, because the other two tests take it as the expected side and
// would blame the catalogue for a mistake in it.
TEST(RecordCatalogueTest, SchemaFileReadsWholeAndConsistent) {
  const TSchemaFile& file = SchemaFile();
  for (const std::string& error : file.Errors) ADD_FAILURE() << error;
  EXPECT_EQ(file.Tables.size(), kTablesInFile);
  std::set<std::string> names;
  for (const TExpectedTable& table : file.Tables) {
    // Names must be unique: the comparison test maps tables by name, and a second table of the
    // same name would replace the first unnoticed.
    EXPECT_TRUE(names.insert(table.Name).second) << "table " << table.Name << " written twice";
    EXPECT_FALSE(table.Fields.empty()) << "table " << table.Name << " has no fields";
    std::set<std::string> fieldNames;
    for (const TExpectedField& field : table.Fields) {
      EXPECT_TRUE(fieldNames.insert(field.Name).second)
          << "table " << table.Name << ": field " << field.Name << " written twice";
    }
    // Ordinary indexes must precede the procedure indexes, because CompareOpenedTable stops
    // counting at the first index with a suffix; one placed later would not be counted.
    bool procedureSeen = false;
    for (const TExpectedIndex& index : table.Indexes) {
      for (const std::string& key : index.Keys) {
        EXPECT_TRUE(fieldNames.count(key) == 1)
            << "table " << table.Name << ": key field " << key << " is not a field";
      }
      EXPECT_LE(index.Keys.size(), static_cast<std::size_t>(kMaxIndexFields)) << table.Name;
      const bool isProcedure = index.Suffix.has_value();
      EXPECT_TRUE(isProcedure || !index.Keys.empty())
          << "table " << table.Name << ": an index without keys and suffix ends the list";
      EXPECT_TRUE(isProcedure || !procedureSeen)
          << "table " << table.Name << ": an ordinary index after a procedure index";
      EXPECT_TRUE(isProcedure || (!index.SqlServerBody && !index.SqliteBody))
          << "table " << table.Name << ": procedure text on an ordinary index";
      procedureSeen = procedureSeen || isProcedure;
    }
  }
}

// Compares the two sets of names in both directions: the loop over the catalogue finds additional
// and repeated tables, the loop over the expected names finds missing ones.
TEST(RecordCatalogueTest, CatalogueHoldsExactlyTheTablesOfTheSchemaFile) {
  std::set<std::string> expected;
  for (const TExpectedTable& table : SchemaFile().Tables) expected.insert(table.Name);
  std::set<std::string> listed;
  for (const TCatalogueEntry& entry : GetRecordTableCatalogue()) {
    if (entry.StoredName == nullptr) {
      ADD_FAILURE() << "a catalogue entry without a stored name (class "
                    << Quoted(TextOrNone(entry.TableClass)) << ")";
      continue;
    }
    EXPECT_TRUE(listed.insert(entry.StoredName).second)
        << "table \"" << entry.StoredName << "\" is in the catalogue twice";
    EXPECT_TRUE(expected.count(entry.StoredName) == 1)
        << "table \"" << entry.StoredName << "\" is in the catalogue but not in the schema file";
  }
  for (const std::string& name : expected) {
    EXPECT_TRUE(listed.count(name) == 1)
        << "table \"" << name << "\" is in the schema file but not in the catalogue";
  }
}

TEST(RecordCatalogueTest, EveryCatalogueTableMatchesTheSchemaFile) {
  std::map<std::string, const TExpectedTable*> expected;
  for (const TExpectedTable& table : SchemaFile().Tables) expected[table.Name] = &table;
  // Without expected tables the loop would find nothing to compare and the test would pass.
  ASSERT_FALSE(expected.empty());
  // Tables missing on either side are reported by the test above.
  for (const TCatalogueEntry& entry : GetRecordTableCatalogue()) {
    if (entry.StoredName == nullptr) continue;
    const auto found = expected.find(entry.StoredName);
    if (found == expected.end()) continue;
    // Run answers its list by value, so the loop does not depend on the temporary comparison
    // object.
    for (const std::string& difference : CTableComparison(entry, *found->second).Run()) {
      ADD_FAILURE() << difference;
    }
  }
}

}  // namespace
}  // namespace KORVAN::VDB::Test
