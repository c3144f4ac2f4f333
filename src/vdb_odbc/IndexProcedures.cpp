/*
 * Builds, as plain strings, the name and the CREATE PROCEDURE text of one procedure index; no
 * statement is run here. The text builder takes the procedure's name ready made, so the two are
 * joined only by their caller.
 */
#include "vdb_odbc/IndexProcedures.h"

#include "vcm/Assert.h"

namespace KORVAN::VDB {

namespace {

// The parameter's declaration, trailing space included where the procedure text has one.
std::string ParameterDeclaration(std::int32_t number, FieldType type) {
  const std::string name = "@p" + std::to_string(number);
  switch (type) {
    case FieldType::Bool:
    case FieldType::UInt8:
    case FieldType::UInt16:
    case FieldType::UInt32:
      return name + " INT ";
    case FieldType::String1:
    case FieldType::String2:
    case FieldType::String4:
      return name + " VARCHAR(256)";
    case FieldType::Timestamp:
      return name + " DATETIME ";
    default:
      VCM_BUG("stored-procedure index over a field without a parameter type");
  }
}

}  // namespace

std::string BuildIndexProcedureName(const std::string& tableName, const std::string& prefix,
                                    const TIndexEntry& index) {
  VCM_ASSERT(IsStoredProcedureIndex(index));
  return "S_" + (tableName.empty() ? prefix : tableName) + index.ProcedureSuffix;
}

std::string BuildIndexProcedureText(const std::string& schema, const std::string& procedureName,
                                    const TFieldEntry* fields, const TIndexEntry& index,
                                    const std::string& prefix) {
  // The body must not be null, since a std::string is constructed from it below.
  VCM_ASSERT(IsStoredProcedureIndex(index) && index.SqlServerBody != nullptr);
  std::string text = "CREATE PROCEDURE " + schema + "." + procedureName + " ";
  for (std::int32_t k = 0; k < index.FieldCount; ++k) {
    if (k > 0) text += ",";
    // Parameters are numbered by position in the key, not by field: key fields 4 and 2 become @p1
    // and @p2, typed from fields[4] and fields[2].
    text += ParameterDeclaration(k + 1, fields[index.Fields[k]].Type);
  }
  text += " AS\nBEGIN\nSET NOCOUNT ON;\n";
  const std::string body = index.SqlServerBody;
  const std::string marker = "@prefix";
  std::size_t from = 0;
  for (std::size_t at = body.find(marker); at != std::string::npos;
       at = body.find(marker, from)) {
    text.append(body, from, at - from);
    text += prefix;
    // The search resumes in the body behind the marker, so inserted text is never scanned again:
    // with prefix "kv_", "@prefixRev" gives "kv_Rev".
    from = at + marker.size();
  }
  // Without a marker, from is still 0 and this copies the whole body.
  text.append(body, from, std::string::npos);
  return text + "\nEND\n";
}

}  // namespace KORVAN::VDB
