#include "vdb/CSQLGenerator.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "vcm/Assert.h"
#include "vcm/TextUtils.h"
#include "vcm/Utf8.h"
#include "vdb/CTable.h"
#include "vdb/CTablePeer.h"
#include "vdb/DatabaseExceptions.h"
#include "vdb/Messages.h"

namespace KORVAN::VDB {

namespace {

// Catalogue statements: the schema prefix (empty, or the quoted schema and "."), then the
// table's catalogue name inside a string literal.
constexpr const char kSelectSchemaTable[] =
    "SELECT * FROM %skorvan_schema_tables WHERE lower(name)=lower('%s');";
constexpr const char kDeleteSchemaTable[] =
    "DELETE FROM %skorvan_schema_tables WHERE lower(name)=lower('%s')";
constexpr const char kDeleteSchemaFields[] =
    "DELETE FROM %skorvan_schema_fields WHERE lower(tbname)=lower('%s')";
constexpr const char kDeleteSchemaIndexes[] =
    "DELETE FROM %skorvan_schema_indexes WHERE lower(tbname)=lower('%s')";
constexpr const char kCountSchemaFields[] =
    "SELECT COUNT(*) FROM %skorvan_schema_fields WHERE lower(tbname)=lower('%s')";
constexpr const char kCountSchemaIndexes[] =
    "SELECT COUNT(*) FROM %skorvan_schema_indexes WHERE lower(tbname)=lower('%s')";
constexpr const char kInsertSchemaTable[] = "INSERT INTO %skorvan_schema_tables VALUES (?,?,?)";
constexpr const char kInsertSchemaField[] = "INSERT INTO %skorvan_schema_fields VALUES (?,?,?,?,?)";
constexpr const char kInsertSchemaIndex[] =
    "INSERT INTO %skorvan_schema_indexes VALUES (?,?,?,?,?,?,?,?,?,?,?,?)";

// The columns of a revision-data table before its data columns, and its key.
constexpr const char kRevisionKeyColumns[] =
    " (fileid INTEGER NOT NULL,streamid INTEGER NOT NULL,revision INTEGER NOT NULL,"
    "fragment INTEGER NOT NULL,";
constexpr const char kRevisionKey[] = "fileid,streamid,revision,fragment))";

// Names written into statements from outside the constant schemas.
constexpr std::size_t kMaxNameLength = 128;
// How much of a refused name its error shows.
constexpr std::size_t kShownNameLength = 64;
// A stored-procedure call binds at most this many parameters.
constexpr std::int32_t kMaxProcedureParameters = 3;

bool IsNameCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$';
}

bool IsValidName(std::string_view name) {
  return !name.empty() && name.size() <= kMaxNameLength &&
         std::all_of(name.begin(), name.end(), IsNameCharacter);
}

// A refused name as its error shows it: printable ASCII only, cut short.
std::string ShownName(std::string_view name) {
  std::string shown;
  for (const char c : name.substr(0, kShownNameLength)) {
    shown += c >= 0x20 && c < 0x7F ? c : '?';
  }
  if (name.size() > kShownNameLength) shown += "...";
  return shown;
}

[[noreturn]] void RefuseName(std::string_view name) {
  std::string message;
  VCM::Printf(message, Messages::kSqlNameNotAllowed, ShownName(name));
  throw EDatabaseError(static_cast<const CTable*>(nullptr), std::move(message));
}

void RequireName(std::string_view name) {
  if (!IsValidName(name)) RefuseName(name);
}

// The parts of a qualified name ("dbo.change"); a name without "." is one part.
std::vector<std::string_view> SplitAtDots(std::string_view name) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  std::size_t dot;
  while ((dot = name.find('.', start)) != std::string_view::npos) {
    parts.push_back(name.substr(start, dot - start));
    start = dot + 1;
  }
  parts.push_back(name.substr(start));
  return parts;
}

// A table name as a peer reports it: one name, or names joined by "." ("dbo.change").
void RequireQualifiedName(std::string_view name) {
  for (const std::string_view part : SplitAtDots(name)) {
    if (!IsValidName(part)) RefuseName(name);
  }
}

// "?,?,...": `count` parameters.
std::string Parameters(std::int32_t count) {
  std::string text;
  for (std::int32_t i = 0; i < count; ++i) text += i == 0 ? "?" : ",?";
  return text;
}

// `open`, then `name` with every `close` doubled, then `close`.
std::string Quoted(std::string_view name, char open, char close) {
  std::string text(1, open);
  for (const char c : name) {
    text += c;
    if (c == close) text += close;
  }
  text += close;
  return text;
}

void ReplaceAll(std::string& text, std::string_view what, std::string_view with) {
  std::size_t at = 0;
  while ((at = text.find(what, at)) != std::string::npos) {
    text.replace(at, what.size(), with);
    at += with.size();
  }
}

// The type part of a column definition; null for a type that has no column.
const char* ColumnType(SqlDialect dialect, FieldType type, bool autoIncrementKey) {
  const bool sqlServer = dialect == SqlDialect::SQLServer;
  switch (type) {
    case FieldType::Bool: return "char(1) NOT NULL";
    case FieldType::UInt8:
      return dialect == SqlDialect::MySQL ? "TINYINT UNSIGNED NOT NULL" : "TINYINT NOT NULL";
    case FieldType::UInt16: return "SMALLINT NOT NULL";
    case FieldType::UInt32:
      if (!autoIncrementKey) return "INTEGER NOT NULL";
      switch (dialect) {
        case SqlDialect::SQLite: return "INTEGER PRIMARY KEY AUTOINCREMENT";
        case SqlDialect::SQLServer: return "INTEGER IDENTITY(1,1)";
        case SqlDialect::ODBC:
        case SqlDialect::MySQL: break;
      }
      return "INTEGER AUTO_INCREMENT PRIMARY KEY";
    case FieldType::String1:
    case FieldType::FilePath: return sqlServer ? "NVARCHAR(256) NOT NULL" : "VARCHAR(256) NOT NULL";
    case FieldType::String2:
    case FieldType::String4:
      if (dialect == SqlDialect::SQLite) return "VARCHAR(256) NOT NULL";
      // MySQL's TEXT and BLOB hold 64 KiB only; the other engines' types take any length.
      if (dialect == SqlDialect::MySQL) return "LONGTEXT NOT NULL";
      return sqlServer ? "NVARCHAR(max) NOT NULL" : "TEXT NOT NULL";
    case FieldType::SHA1:
    case FieldType::Identity: return "BINARY(20)";
    case FieldType::Timestamp: return dialect == SqlDialect::SQLite ? "VARCHAR(32)" : "DATETIME";
    case FieldType::UInt32Array:
    case FieldType::Binary:
    case FieldType::Directory:
    case FieldType::Properties:
    case FieldType::Integrations:
    case FieldType::Directory2:
      if (dialect == SqlDialect::MySQL) return "LONGBLOB";
      return sqlServer ? "VARBINARY(max)" : "BLOB";
    case FieldType::Reserved17:
    case FieldType::Reserved18: break;
  }
  return nullptr;
}

// The data column of a revision-data row (older layout) or of a fragment-store row. SQLite
// keeps fragment data in its separate store, so its fragment store has no data column (null).
const char* RevisionDataType(SqlDialect dialect, bool fragmentStore) {
  switch (dialect) {
    case SqlDialect::SQLite: return fragmentStore ? nullptr : "VARBINARY(1024)";
    case SqlDialect::SQLServer: return "VARBINARY(MAX)";
    case SqlDialect::ODBC: return "BLOB";
    case SqlDialect::MySQL:
      // A fragment holds up to 64 KiB compressed, more than a MySQL BLOB takes.
      return "LONGBLOB";
  }
  return "BLOB";
}

// Field names made distinct without regard to case: for each field in turn, every other field
// whose current name equals its current name gains "_".
void MakeNamesDistinct(CArray<TSchemaField>& fields) {
  const std::int32_t count = fields.GetCount();
  for (std::int32_t i = 0; i < count; ++i) {
    for (std::int32_t j = 0; j < count; ++j) {
      if (j != i && VCM::CompareNoCase(fields[j].Name, fields[i].Name) == 0) {
        fields[j].Name += '_';
      }
    }
  }
}

}  // namespace

// What both kinds of table creation make a table from.
struct CSQLGenerator::TTableShape {
  struct TIndex {
    std::int32_t Number;
    bool Duplicates;
    std::vector<std::string> Fields;
  };
  std::string Target;   // the quoted, schema-prefixed table name
  std::string KeyName;  // makes the names PK_<key> and IX_<key>_<number>
  std::vector<std::pair<std::string, FieldType>> Columns;
  std::vector<std::string> PrimaryKey;    // the fields of index 0; empty: no key
  std::int32_t AutoIncrementColumn = -1;  // the auto-increment key's column, or -1
  std::vector<TIndex> Indexes;            // the CREATE INDEX statements to make
};

CSQLGenerator::~CSQLGenerator() = default;

const std::string& CSQLGenerator::Keep(std::string statement) {
  m_statement = std::move(statement);
  return m_statement;
}

// ---- names ----------------------------------------------------------------------------------

std::string CSQLGenerator::QuoteName(std::string_view name) const {
  if (m_dialect == SqlDialect::MySQL) return Quoted(name, '`', '`');
  // SQLite reads a bracketed name up to the first "]"; there is no way to escape one.
  if (m_dialect == SqlDialect::SQLite && name.find(']') != std::string_view::npos) {
    RefuseName(name);
  }
  std::string text;
  for (const std::string_view part : SplitAtDots(name)) {
    if (!text.empty()) text += '.';
    text += Quoted(part, '[', ']');
  }
  return text;
}

std::string CSQLGenerator::SchemaPrefix(std::string_view schema) const {
  if (schema.empty()) return std::string();
  RequireName(schema);
  return QuoteName(schema) + ".";
}

std::string CSQLGenerator::BuildColumnDefinition(std::string_view fieldName, FieldType type,
                                                 bool autoIncrementKey) const {
  const char* columnType = ColumnType(m_dialect, type, autoIncrementKey);
  if (columnType == nullptr) return std::string();
  return QuoteName(fieldName) + " " + columnType;
}

// ---- catalogue --------------------------------------------------------------------------------

std::string CSQLGenerator::CatalogueStatement(const char* format, std::string_view tableName,
                                              std::string_view schema) const {
  RequireName(tableName);
  std::string text;
  return VCM::Printf(text, format, SchemaPrefix(schema), std::string(tableName));
}

std::string CSQLGenerator::CatalogueInsert(const char* format, std::string_view schema) const {
  std::string text;
  return VCM::Printf(text, format, SchemaPrefix(schema));
}

std::string CSQLGenerator::BuildSelectSchemaTable(std::string_view tableName,
                                                  std::string_view schema) const {
  return CatalogueStatement(kSelectSchemaTable, tableName, schema);
}

std::string CSQLGenerator::BuildDeleteSchemaTable(std::string_view tableName,
                                                  std::string_view schema) const {
  return CatalogueStatement(kDeleteSchemaTable, tableName, schema);
}

std::string CSQLGenerator::BuildDeleteSchemaFields(std::string_view tableName,
                                                   std::string_view schema) const {
  return CatalogueStatement(kDeleteSchemaFields, tableName, schema);
}

std::string CSQLGenerator::BuildDeleteSchemaIndexes(std::string_view tableName,
                                                    std::string_view schema) const {
  return CatalogueStatement(kDeleteSchemaIndexes, tableName, schema);
}

std::string CSQLGenerator::BuildCountSchemaFields(std::string_view tableName,
                                                  std::string_view schema) const {
  return CatalogueStatement(kCountSchemaFields, tableName, schema);
}

std::string CSQLGenerator::BuildCountSchemaIndexes(std::string_view tableName,
                                                   std::string_view schema) const {
  return CatalogueStatement(kCountSchemaIndexes, tableName, schema);
}

std::string CSQLGenerator::BuildInsertSchemaTable(std::string_view schema) const {
  return CatalogueInsert(kInsertSchemaTable, schema);
}

std::string CSQLGenerator::BuildInsertSchemaField(std::string_view schema) const {
  return CatalogueInsert(kInsertSchemaField, schema);
}

std::string CSQLGenerator::BuildInsertSchemaIndex(std::string_view schema) const {
  return CatalogueInsert(kInsertSchemaIndex, schema);
}

// ---- table creation ---------------------------------------------------------------------------

std::string CSQLGenerator::QuotedList(const std::vector<std::string>& names,
                                      std::string_view suffix, std::string_view separator) const {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += separator;
    text += QuoteName(names[i]);
    text += suffix;
  }
  return text;
}

// CREATE TABLE <target> (<columns>,CONSTRAINT PK_<key> PRIMARY KEY (<key fields>))
// An auto-increment key column carries its own key clause except on SQL Server, where an
// IDENTITY column still needs the (clustered) constraint.
std::string CSQLGenerator::BuildCreateFromShape(const TTableShape& shape,
                                                std::vector<std::string>& extraStatements) const {
  std::string text = "CREATE TABLE " + shape.Target + " (";
  bool keyInColumn = false;
  for (std::size_t i = 0; i < shape.Columns.size(); ++i) {
    const auto& [name, type] = shape.Columns[i];
    const bool autoIncrementKey = static_cast<std::int32_t>(i) == shape.AutoIncrementColumn;
    if (i > 0) text += ",";
    text += BuildColumnDefinition(name, type, autoIncrementKey);
    keyInColumn = keyInColumn || (autoIncrementKey && type == FieldType::UInt32 &&
                                  m_dialect != SqlDialect::SQLServer);
  }
  if (keyInColumn || shape.PrimaryKey.empty()) {
    text += ")";
  } else {
    text += ",CONSTRAINT PK_" + shape.KeyName;
    text += m_dialect == SqlDialect::SQLServer ? " PRIMARY KEY CLUSTERED (" : " PRIMARY KEY (";
    text += QuotedList(shape.PrimaryKey, " ", ",") + "))";
  }
  for (const TTableShape::TIndex& index : shape.Indexes) {
    std::string statement = index.Duplicates ? "CREATE INDEX IX_" : "CREATE UNIQUE INDEX IX_";
    statement += shape.KeyName + "_" + std::to_string(index.Number) + " ON " + shape.Target + " (" +
                 QuotedList(index.Fields, " ", ",") + ")";
    extraStatements.push_back(std::move(statement));
  }
  return text;
}

std::string CSQLGenerator::BuildCreateTable(const CTable& table, std::string_view name,
                                            std::string_view keyName,
                                            std::vector<std::string>& extraStatements) {
  const TTableDescriptor& descriptor = table.GetDescriptor();
  const std::string tableName(name.empty() ? std::string_view(descriptor.Name) : name);
  const std::string key(keyName.empty() ? std::string_view(tableName) : keyName);
  RequireQualifiedName(tableName);
  RequireName(key);

  TTableShape shape;
  shape.Target = QuoteName(tableName);
  shape.KeyName = key;
  const TFieldEntry* fields = table.GetFields();
  const std::int32_t fieldCount = CountFields(fields);
  for (std::int32_t i = 0; i < fieldCount; ++i) {
    shape.Columns.emplace_back(fields[i].Name, fields[i].Type);
  }

  const TIndexEntry* indexes = table.GetIndexes();
  const std::int32_t indexCount = CountOrdinaryIndexes(indexes);
  for (std::int32_t i = 0; i < indexCount; ++i) {
    const TIndexEntry& entry = indexes[i];
    std::vector<std::string> keyFields;
    for (std::int32_t k = 0; k < entry.FieldCount; ++k) {
      VCM_ASSERT(entry.Fields[k] < fieldCount);
      keyFields.emplace_back(fields[entry.Fields[k]].Name);
    }
    if (i == 0) {
      shape.PrimaryKey = std::move(keyFields);
      if (descriptor.AutoIncrement) shape.AutoIncrementColumn = entry.Fields[0];
    } else {
      shape.Indexes.push_back({i, entry.Duplicates != 0, std::move(keyFields)});
    }
  }
  return Keep(BuildCreateFromShape(shape, extraStatements));
}

std::string CSQLGenerator::BuildCreateTableFromSchema(
    std::string_view name, CArray<TSchemaField>& fields, const CArray<TSchemaIndex>& indexes,
    bool autoIncrement, std::vector<std::string>& extraStatements, std::string_view schema) {
  MakeNamesDistinct(fields);
  RequireName(name);
  for (const TSchemaField& field : fields) RequireName(field.Name);

  TTableShape shape;
  shape.Target = SchemaPrefix(schema) + QuoteName(name);
  shape.KeyName = std::string(name);
  for (const TSchemaField& field : fields) shape.Columns.emplace_back(field.Name, field.Type);

  // Like the constant lists, the ordinary indexes end at the first entry without fields or
  // with a procedure suffix.
  for (std::int32_t i = 0; i < indexes.GetCount(); ++i) {
    const TSchemaIndex& entry = indexes[i];
    if (entry.Fields.IsEmpty() || !entry.ProcedureSuffix.empty()) break;
    std::vector<std::string> keyFields;
    for (const std::uint16_t field : entry.Fields) {
      if (field >= fields.GetCount()) {
        std::string message;
        VCM::Printf(message, Messages::kSchemaIndexField, i, static_cast<int>(field));
        throw EDatabaseError(std::string(name), std::move(message));
      }
      keyFields.push_back(fields[field].Name);
    }
    if (i == 0) {
      shape.PrimaryKey = keyFields;
      if (autoIncrement) shape.AutoIncrementColumn = entry.Fields[0];
    }
    if (i > 0 || !autoIncrement) {
      shape.Indexes.push_back({i, entry.Duplicates != 0, std::move(keyFields)});
    }
  }
  return Keep(BuildCreateFromShape(shape, extraStatements));
}

std::string CSQLGenerator::BuildCreateBinaryTable(std::string_view name, bool fragments,
                                                  std::string_view schema) {
  RequireName(name);
  std::string text = "CREATE TABLE " + SchemaPrefix(schema) + QuoteName(name) + kRevisionKeyColumns;
  if (fragments) {
    text += "sha256 BINARY(32) NOT NULL, len INTEGER NOT NULL,";
  } else {
    text += "data ";
    text += RevisionDataType(m_dialect, false);
    text += ",";
  }
  text += "CONSTRAINT PK_" + std::string(name);
  text += m_dialect == SqlDialect::SQLServer ? " PRIMARY KEY CLUSTERED(" : " PRIMARY KEY (";
  text += kRevisionKey;
  if (fragments) text += ";";
  return Keep(std::move(text));
}

std::string CSQLGenerator::BuildCreateFragmentTable(std::string_view name,
                                                    std::string_view schema) {
  RequireName(name);
  const std::string store = std::string(name) + "_frags";
  std::string text =
      "CREATE TABLE " + SchemaPrefix(schema) + QuoteName(store) + " (sha256 BINARY(32) NOT NULL,";
  if (const char* dataType = RevisionDataType(m_dialect, true)) {
    text += " data ";
    text += dataType;
    text += ",type INTEGER NOT NULL,";
  } else {
    text += " type INTEGER NOT NULL,";
  }
  text += " refs INTEGER NOT NULL,CONSTRAINT PK_" + store;
  text += m_dialect == SqlDialect::SQLServer ? " PRIMARY KEY CLUSTERED(sha256));"
                                             : " PRIMARY KEY (sha256));";
  return Keep(std::move(text));
}

std::string CSQLGenerator::BuildCreateBlobTable(std::string_view name) {
  RequireName(name);
  return Keep("CREATE TABLE " + QuoteName(name) +
              " (sha256 BINARY(32) NOT NULL, data BLOB,CONSTRAINT PK_" + std::string(name) +
              " PRIMARY KEY (sha256));");
}

// ---- row statements ---------------------------------------------------------------------------

std::string CSQLGenerator::BuildProcedureCall(const CTable& table, const TIndexEntry& index) const {
  if (m_dialect == SqlDialect::SQLite) {
    // The query itself, its named parameters turned into numbered ones; SQLite tables carry
    // no name prefix.
    const char* source = index.SqliteBody != nullptr ? index.SqliteBody : index.SqlServerBody;
    std::string body = source != nullptr ? source : "";
    ReplaceAll(body, "@prefix", "");
    ReplaceAll(body, "@p1", "?1");
    ReplaceAll(body, "@p2", "?2");
    ReplaceAll(body, "@p3", "?3");
    ReplaceAll(body, "@p4", "?4");
    return body;
  }
  if (index.FieldCount > kMaxProcedureParameters) {
    throw EDatabaseError(&table, Messages::kStoredProcedureParameters);
  }
  if (m_dialect == SqlDialect::MySQL) return BuildProcedureStatements(table, index).back().Text;
  // The schema prefix is empty or a schema name followed by ".".
  const std::string prefix = table.GetSchemaPrefix();
  if (!prefix.empty()) {
    if (prefix.back() != '.') RefuseName(prefix);
    RequireName(std::string_view(prefix).substr(0, prefix.size() - 1));
  }
  const std::string tableName = table.GetTableName();
  RequireName(tableName);
  std::string text = "{CALL " + prefix + "S_" + tableName + index.ProcedureSuffix;
  if (index.FieldCount > 0) text += "(" + Parameters(index.FieldCount) + ")";
  return text + "}";
}

namespace {

bool EqualsIgnoringCase(std::string_view word, std::string_view lower) {
  return word.size() == lower.size() &&
         std::equal(word.begin(), word.end(), lower.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

// Functions MySQL knows only when "(" follows their name at once.
bool IsAggregateName(std::string_view word) {
  for (const std::string_view name : {"max", "min", "count", "sum", "avg"}) {
    if (EqualsIgnoringCase(word, name)) return true;
  }
  return false;
}

bool IsLike(std::string_view word) { return EqualsIgnoringCase(word, "like"); }

// The name prefix of a table: its name without the base name at the end.
std::string NamePrefix(const CTable& table) {
  const std::string name = table.GetTableName();
  const std::string_view base = table.GetDescriptor().Name;
  if (name.size() < base.size() || std::string_view(name).substr(name.size() - base.size()) != base)
    RefuseName(name);
  return name.substr(0, name.size() - base.size());
}

}  // namespace

std::vector<CSQLGenerator::TProcedureStatement> CSQLGenerator::BuildProcedureStatements(
    const CTable& table, const TIndexEntry& index) const {
  VCM_ASSERT(m_dialect == SqlDialect::MySQL);
  // SQLite's text where there is one that names its tables with the prefix: it uses none of
  // SQL Server's functions. Otherwise SQL Server's, whose TOP (n) becomes a LIMIT.
  const char* source =
      index.SqliteBody != nullptr &&
              std::string_view(index.SqliteBody).find("@prefix") != std::string_view::npos
          ? index.SqliteBody
          : index.SqlServerBody;
  VCM_ASSERT(source != nullptr);
  const std::string prefix = NamePrefix(table);
  const std::string_view text = source;
  constexpr std::string_view kPrefix = "@prefix";

  std::vector<TProcedureStatement> statements;
  TProcedureStatement current;
  std::string limit;  // the statement's TOP (n), put at its end as LIMIT n
  std::int32_t limitParameter = -1;
  std::size_t operandStart = 0;  // where the last operand begins and ends in current.Text
  std::size_t operandEnd = 0;
  auto finish = [&] {
    if (current.Text.find_first_not_of(" \t\r\n") != std::string::npos) {
      if (!limit.empty()) {
        current.Text.erase(current.Text.find_last_not_of(" \t\r\n") + 1);
        current.Text += " LIMIT " + limit;
        if (limitParameter >= 0) current.Parameters.push_back(limitParameter);
      }
      statements.push_back(std::move(current));
    }
    current = {};
    limit.clear();
    limitParameter = -1;
    operandStart = operandEnd = 0;
  };
  bool likePattern = false;  // the next operand is a LIKE pattern
  // Appends an operand; a LIKE pattern is folded to lower case, and its "|" doubled so that
  // "|" can be the escape character (MySQL's LIKE has no form without one, and "\\" is its
  // default).
  auto operand = [&](const std::string& token) {
    operandStart = current.Text.size();
    if (likePattern) {
      current.Text += "REPLACE(LOWER(" + token + "),'|','||') ESCAPE '|'";
      likePattern = false;
    } else {
      current.Text += token;
    }
    operandEnd = current.Text.size();
  };
  auto quotedName = [&](std::string name) {
    ReplaceAll(name, kPrefix, prefix);
    RequireName(name);
    operand(Quoted(name, '`', '`'));
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\'') {
      // A string literal; a backslash is an escape in MySQL's literals, so it is doubled.
      std::string literal = "'";
      for (++i; i < text.size(); ++i) {
        if (text[i] == '\'') {
          if (i + 1 < text.size() && text[i + 1] == '\'') {
            literal += "''";
            ++i;
            continue;
          }
          break;
        }
        literal += text[i];
        if (text[i] == '\\') literal += '\\';
      }
      ++i;
      operand(literal + "'");
    } else if (c == '[') {
      const std::size_t close = text.find(']', i);
      if (close == std::string_view::npos) RefuseName(text.substr(i));
      quotedName(std::string(text.substr(i + 1, close - i - 1)));
      i = close + 1;
    } else if (text.substr(i, kPrefix.size()) == kPrefix) {
      std::size_t end = i + kPrefix.size();
      while (end < text.size() && IsNameCharacter(text[end])) ++end;
      quotedName(std::string(text.substr(i, end - i)));
      i = end;
    } else if (c == '@' && i + 2 < text.size() && text[i + 1] == 'p' &&
               std::isdigit(static_cast<unsigned char>(text[i + 2])) != 0) {
      const std::int32_t number = text[i + 2] - '0';
      if (number < 1 || number > index.FieldCount) {
        throw EDatabaseError(&table, Messages::kStoredProcedureParameters);
      }
      current.Parameters.push_back(number - 1);
      operand("?");
      i += 3;
    } else if (c == ';') {
      finish();
      ++i;
    } else if (IsNameCharacter(c)) {
      std::size_t end = i;
      while (end < text.size() && (IsNameCharacter(text[end]) || text[end] == '.')) ++end;
      const std::string_view word = text.substr(i, end - i);
      i = end;
      const std::size_t argument = text.find_first_not_of(' ', i);
      if (EqualsIgnoringCase(word, "length") && argument != std::string_view::npos &&
          text.substr(argument, 3) == "(@p" && argument + 4 < text.size() &&
          text[argument + 3] >= '1' && text[argument + 3] <= '9' && text[argument + 4] == ')') {
        // An empty text is bound as one NUL character (drivers take an empty value for NULL):
        // the length of a parameter is measured without it.
        const std::int32_t number = text[argument + 3] - '0';
        if (number > index.FieldCount) {
          throw EDatabaseError(&table, Messages::kStoredProcedureParameters);
        }
        current.Parameters.push_back(number - 1);
        operand("CHAR_LENGTH(REPLACE(?,CHAR(0),''))");
        i = argument + 5;
      } else if (EqualsIgnoringCase(word, "top") && argument != std::string_view::npos &&
                 text[argument] == '(') {
        const std::size_t close = text.find(')', argument);
        VCM_ASSERT(close != std::string_view::npos);
        const std::string_view count = text.substr(argument + 1, close - argument - 1);
        if (count.size() == 3 && count.substr(0, 2) == "@p" && count[2] >= '1' &&
            count[2] <= '0' + index.FieldCount) {
          limit = "?";
          limitParameter = count[2] - '1';
        } else {
          VCM_ASSERT(!count.empty() && std::all_of(count.begin(), count.end(), [](char digit) {
            return std::isdigit(static_cast<unsigned char>(digit)) != 0;
          }));
          limit = std::string(count);
        }
        i = text.find_first_not_of(' ', close + 1);
        if (i == std::string_view::npos) i = text.size();
      } else if (IsLike(word)) {
        current.Text.insert(operandEnd, ")");
        current.Text.insert(operandStart, "LOWER(");
        current.Text += "LIKE";
        likePattern = true;
      } else if (EqualsIgnoringCase(word, "not")) {
        current.Text += word;
      } else if (IsAggregateName(word)) {
        current.Text += word;
        while (i < text.size() && text[i] == ' ') ++i;
      } else {
        operand(std::string(word));
      }
    } else {
      current.Text += c;
      ++i;
    }
  }
  finish();
  VCM_ASSERT(!statements.empty());
  return statements;
}

bool CSQLGenerator::IsWholeKeyComparison(SeekMode mode, KeyFilterMode filterKind,
                                         std::int32_t conditions) {
  const bool position = mode == SeekMode::Above || mode == SeekMode::AtOrAbove ||
                        mode == SeekMode::Below || mode == SeekMode::AtOrBelow ||
                        (mode == SeekMode::KeyFilter && (filterKind == KeyFilterMode::Upward ||
                                                         filterKind == KeyFilterMode::Downward));
  return position && conditions > 1;
}

std::vector<std::int32_t> CSQLGenerator::KeyParameterFields(SeekMode mode,
                                                            KeyFilterMode filterKind,
                                                            std::int32_t conditions) const {
  std::vector<std::int32_t> order;
  if (m_dialect == SqlDialect::SQLServer && IsWholeKeyComparison(mode, filterKind, conditions)) {
    for (std::int32_t i = 0; i < conditions; ++i) {
      for (std::int32_t j = 0; j <= i; ++j) order.push_back(j);
    }
    return order;
  }
  for (std::int32_t i = 0; i < conditions; ++i) order.push_back(i);
  return order;
}

std::string CSQLGenerator::BuildSelect(const CTable& table, SeekMode mode, std::int32_t index,
                                       std::uint32_t rowLimit, KeyFilterMode filterKind,
                                       std::int32_t filterFieldCount, bool updateLock,
                                       bool reverseOrder) {
  const TIndexEntry* indexes = table.GetIndexes();
  VCM_ASSERT(index >= 0 && index < CountIndexEntries(indexes));
  const TIndexEntry& entry = indexes[index];
  if (IsStoredProcedureIndex(entry)) return Keep(BuildProcedureCall(table, entry));

  const std::string tableName = table.GetName();
  RequireQualifiedName(tableName);
  const bool sqlServer = m_dialect == SqlDialect::SQLServer;
  std::string text = "SELECT ";
  if (sqlServer && rowLimit > 0) text += "TOP " + std::to_string(rowLimit) + " ";
  text += "* FROM " + QuoteName(tableName);
  if (sqlServer && updateLock) text += " WITH (UPDLOCK,HOLDLOCK)";

  // Conditions over the first `conditions` key fields: `compare` for each but the last, which
  // takes `lastCompare`.
  std::int32_t conditions = 0;
  const char* compare = "=";
  const char* lastCompare = "=";
  switch (mode) {
    case SeekMode::Equal: conditions = entry.FieldCount; break;
    case SeekMode::Above:
      conditions = entry.FieldCount;
      compare = lastCompare = ">";
      break;
    case SeekMode::AtOrAbove:
      conditions = entry.FieldCount;
      compare = lastCompare = ">=";
      break;
    case SeekMode::Below:
      conditions = entry.FieldCount;
      compare = lastCompare = "<";
      break;
    case SeekMode::AtOrBelow:
      conditions = entry.FieldCount;
      lastCompare = "<=";
      break;
    case SeekMode::KeyFilter:
      conditions = std::clamp<std::int32_t>(filterFieldCount, 0, entry.FieldCount);
      if (filterKind == KeyFilterMode::Upward) lastCompare = ">=";
      if (filterKind == KeyFilterMode::Downward) lastCompare = "<=";
      break;
    case SeekMode::None:
    case SeekMode::AllUpward:
    case SeekMode::AllDownward: break;
  }
  const TFieldEntry* fields = table.GetFields();
  std::vector<std::string> keyFields;
  for (std::int32_t i = 0; i < entry.FieldCount; ++i)
    keyFields.emplace_back(fields[entry.Fields[i]].Name);
  // Positions above or below a key of several fields compare the key as a whole, in key order:
  // (1,5) is below (2,3). So do the upward and downward key filters over their fields. SQLite,
  // MySQL and generic ODBC compare row values so; SQL Server, which has no row values, spells
  // the comparison out field by field (KeyParameterFields gives the order of its parameters).
  const bool wholeKey = IsWholeKeyComparison(mode, filterKind, conditions);
  if (wholeKey && m_dialect == SqlDialect::SQLServer) {
    // (k0 < ?) OR (k0 = ? AND k1 < ?) OR ... OR (k0 = ? AND ... AND kn <= ?)
    const std::string strict = lastCompare[0] == '>' ? ">" : "<";
    text += " WHERE (";
    for (std::int32_t i = 0; i < conditions; ++i) {
      if (i > 0) text += " OR ";
      text += "(";
      for (std::int32_t j = 0; j < i; ++j) {
        text += QuoteName(keyFields[static_cast<std::size_t>(j)]) + "=? AND ";
      }
      text += QuoteName(keyFields[static_cast<std::size_t>(i)]);
      text += i == conditions - 1 ? std::string(lastCompare) : strict;
      text += "?)";
    }
    text += ")";
    conditions = 0;
  } else if (wholeKey) {
    const std::vector<std::string> compared(keyFields.begin(), keyFields.begin() + conditions);
    text += " WHERE (" + QuotedList(compared, "", ",") + ")" + lastCompare + "(" +
            Parameters(conditions) + ")";
    conditions = 0;
  }
  for (std::int32_t i = 0; i < conditions; ++i) {
    text += i == 0 ? " WHERE " : " AND ";
    text += QuoteName(keyFields[static_cast<std::size_t>(i)]);
    text += i == conditions - 1 ? lastCompare : compare;
    text += "?";
  }

  bool descending = mode == SeekMode::AllDownward || mode == SeekMode::AtOrBelow ||
                    (mode == SeekMode::KeyFilter && filterKind == KeyFilterMode::Downward);
  if (mode == SeekMode::KeyFilter && reverseOrder) descending = !descending;
  text += " ORDER BY " + QuotedList(keyFields, descending ? " DESC" : "", ",");
  if (!sqlServer && rowLimit > 0) text += " LIMIT " + std::to_string(rowLimit);
  // A read for update locks what it reads until the transaction ends, so that two
  // transactions that read a record to change it (a counter, the next change number) take
  // turns. SQL Server's hint comes after the table; MySQL's clause ends the statement.
  if (m_dialect == SqlDialect::MySQL && updateLock) text += " FOR UPDATE";
  return Keep(std::move(text));
}

namespace {

// The field numbers of the table's primary key in key order; none without ordinary indexes.
std::vector<std::int32_t> PrimaryKeyFields(const CTable& table) {
  const TIndexEntry* indexes = table.GetIndexes();
  if (CountOrdinaryIndexes(indexes) == 0) return {};
  return std::vector<std::int32_t>(indexes[0].Fields, indexes[0].Fields + indexes[0].FieldCount);
}

// The open table's name for statements, checked, and its column names by field number.
struct TRowTable {
  explicit TRowTable(const CTable& table) : Name(table.GetName()) {
    RequireQualifiedName(Name);
    // A table with a name has a peer.
    VCM_ASSERT(table.GetPeer() != nullptr);
    const std::int32_t count = CountFields(table.GetFields());
    for (std::int32_t i = 0; i < count; ++i) Columns.push_back(table.GetPeer()->GetFieldName(i));
  }
  std::vector<std::string> ColumnsOf(const std::vector<std::int32_t>& fields) const {
    std::vector<std::string> names;
    for (const std::int32_t field : fields)
      names.push_back(Columns[static_cast<std::size_t>(field)]);
    return names;
  }

  std::string Name;
  std::vector<std::string> Columns;
};

}  // namespace

std::string CSQLGenerator::BuildInsert(const CTable& table, bool leaveOutId) {
  return BuildRowInsert(table, leaveOutId, false);
}

std::string CSQLGenerator::BuildInsertReturningId(const CTable& table) {
  return BuildRowInsert(table, true, true);
}

std::string CSQLGenerator::BuildRowInsert(const CTable& table, bool leaveOutId, bool returningId) {
  const TRowTable row(table);
  std::vector<std::string> columns = row.Columns;
  std::string tail;
  if (leaveOutId) {
    tail = returningId && !columns.empty() ? " RETURNING " + QuoteName(columns.front())
                                           : "; SELECT @@IDENTITY;";
    if (!columns.empty()) columns.erase(columns.begin());
  }
  return Keep("INSERT INTO " + QuoteName(row.Name) + " (" + QuotedList(columns, "", ",") +
              ") VALUES (" + Parameters(static_cast<std::int32_t>(columns.size())) + ")" + tail);
}

std::string CSQLGenerator::BuildImportInsert(std::string_view name,
                                             const CArray<TSchemaField>& fields) {
  RequireName(name);
  std::vector<std::string> columns;
  for (const TSchemaField& field : fields) {
    RequireName(field.Name);
    columns.push_back(field.Name);
  }
  return Keep("INSERT INTO " + QuoteName(name) + " (" + QuotedList(columns, "", ",") + ") VALUES (" +
              Parameters(fields.GetCount()) + ")");
}

std::string CSQLGenerator::BuildUpdate(const CTable& table) {
  const TRowTable row(table);
  const std::vector<std::int32_t> key = PrimaryKeyFields(table);
  std::vector<std::string> values;
  for (std::size_t i = 0; i < row.Columns.size(); ++i) {
    if (std::find(key.begin(), key.end(), static_cast<std::int32_t>(i)) == key.end()) {
      values.push_back(row.Columns[i]);
    }
  }
  return Keep("UPDATE " + QuoteName(row.Name) + " SET " + QuotedList(values, "=?", ",") +
              " WHERE " + QuotedList(row.ColumnsOf(key), "=?", " AND "));
}

std::string CSQLGenerator::BuildDelete(const CTable& table) {
  const TRowTable row(table);
  return Keep("DELETE FROM " + QuoteName(row.Name) + " WHERE " +
              QuotedList(row.ColumnsOf(PrimaryKeyFields(table)), "=?", " AND "));
}

}  // namespace KORVAN::VDB
