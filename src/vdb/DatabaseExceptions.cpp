/*
 * Builds the database exceptions and their message texts. The constructors store the names,
 * messages and lengths, and GetMessageText formats them when it is called. A table pointer is read
 * during construction alone, so an exception can outlive the table it names.
 */
#include "vdb/DatabaseExceptions.h"

#include <utility>

#include "vcm/TextUtils.h"
#include "vdb/CTable.h"
#include "vdb/Messages.h"

namespace KORVAN::VDB {

namespace {

std::string TableNameOf(const CTable* table) {
  return table ? table->GetName() : std::string(Messages::kNoTableName);
}

}  // namespace

EDatabaseError::EDatabaseError(const CTable* table, std::string message)
    : m_tableName(TableNameOf(table)), m_message(std::move(message)) {}

// The name is taken as it comes: an empty one stays empty and does not become the placeholder used
// for a null table.
EDatabaseError::EDatabaseError(std::string tableName, std::string message)
    : m_tableName(std::move(tableName)), m_message(std::move(message)) {}

std::string EDatabaseError::GetMessageText() const {
  std::string text;
  return VCM::Printf(text, Messages::kDatabaseError, m_tableName, m_message);
}

EDuplicateKey::EDuplicateKey(const CTable* table)
    : EDatabaseError(table, Messages::kDuplicateKey) {}

// Adds no data or text format of its own; a catcher knows it by type alone, so a handler for
// EDatabaseError placed first would take it.
ETimoutError::ETimoutError(const CTable* table, std::string message)
    : EDatabaseError(table, std::move(message)) {}

ETimoutError::ETimoutError(std::string tableName, std::string message)
    : EDatabaseError(std::move(tableName), std::move(message)) {}

EBackEndUnavailable::EBackEndUnavailable(std::string tableName, std::string message)
    : EDatabaseError(std::move(tableName), std::move(message)) {}

EConnectionLost::EConnectionLost(const CTable* table, std::string message)
    : EDatabaseError(table, std::move(message)) {}

EConnectionLost::EConnectionLost(std::string tableName, std::string message)
    : EDatabaseError(std::move(tableName), std::move(message)) {}

EStringFieldTooLong::EStringFieldTooLong(const CTable* table, std::string fieldName,
                                         std::int32_t maximum, std::int32_t actual)
    : EDatabaseError(table, std::string()),
      m_fieldName(std::move(fieldName)),
      m_maximum(maximum),
      m_actual(actual) {}

// The last number is the actual length, not the maximum: ("orders", "note", 300) reports 300
// characters against a maximum of 256.
EStringFieldTooLong::EStringFieldTooLong(std::string tableName, std::string fieldName,
                                         std::int32_t actual)
    : EDatabaseError(std::move(tableName), std::string()),
      m_fieldName(std::move(fieldName)),
      m_maximum(kDefaultMaximum),
      m_actual(actual) {}

EStringFieldTooLong::EStringFieldTooLong(std::string tableName, std::string fieldName,
                                         std::int32_t maximum, std::int32_t actual)
    : EDatabaseError(std::move(tableName), std::string()),
      m_fieldName(std::move(fieldName)),
      m_maximum(maximum),
      m_actual(actual) {}

// The actual length goes before the maximum, the reverse of the constructors' order; both are
// integers, so a swap would compile and print a wrong text.
std::string EStringFieldTooLong::GetMessageText() const {
  std::string text;
  return VCM::Printf(text, Messages::kStringFieldTooLong, m_fieldName, GetTableName(),
                     static_cast<int>(m_actual), static_cast<int>(m_maximum));
}

// Derives from EBaseException directly and keeps its own table name, so a handler for
// EDatabaseError does not catch it.
ERefIntegrityError::ERefIntegrityError(std::string tableName) : m_tableName(std::move(tableName)) {}

std::string ERefIntegrityError::GetMessageText() const {
  std::string text;
  return VCM::Printf(text, Messages::kRefIntegrityError, m_tableName);
}

std::string EIteratorError::GetMessageText() const { return Messages::kIteratorError; }

}  // namespace KORVAN::VDB
