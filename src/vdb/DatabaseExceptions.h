#pragma once
// The exceptions of the database abstraction. Back ends report their failures with these
// (the native engine also passes its own family through); all are thrown by value and caught by
// reference, and carry only texts and numbers.
//
//   EBaseException
//   +-- EDatabaseError        "Database error: Table:[%s] Error: %s"
//   |   +-- EDuplicateKey     message "Constraint violation (duplicate key?)"
//   |   +-- ETimoutError      the back end's time-out text (the name is spelled so)
//   |   +-- EBackEndUnavailable
//   |                         the driver's text: the back end cannot be reached as configured
//   |   +-- EConnectionLost   the driver's text: the connection to the database server is gone
//   |   +-- EStringFieldTooLong
//   |                         "String data for field '%s' in table '%s' was %d characters when a
//   |                          maximum of %d applies"
//   +-- ERefIntegrityError    "Referential integrity error in table %s"
//   +-- EIteratorError        "Iterator not initialised"
//
// A catcher that retries tests for ETimoutError or EDuplicateKey first; both are also
// EDatabaseError.

#include <cstdint>
#include <string>

#include "vcm/EBaseException.h"

namespace KORVAN::VDB {

class CTable;

class EDatabaseError : public EBaseException {
 public:
  // The table name is the table's GetName, or "<none>" without a table.
  EDatabaseError(const CTable* table, std::string message);
  EDatabaseError(std::string tableName, std::string message);

  const std::string& GetTableName() const { return m_tableName; }
  const std::string& GetMessage() const { return m_message; }
  std::string GetMessageText() const override;

 private:
  std::string m_tableName;
  std::string m_message;
};

// An insert or update would give a unique index a second entry with the same key.
class EDuplicateKey : public EDatabaseError {
 public:
  explicit EDuplicateKey(const CTable* table);
};

// The back end's statement or lock waited past its time limit.
class ETimoutError : public EDatabaseError {
 public:
  ETimoutError(const CTable* table, std::string message);
  ETimoutError(std::string tableName, std::string message);
};

// The back end cannot be reached as it is configured (its driver is not installed or does not
// load): unlike a refused connection, this does not pass, so a caller never tries again.
class EBackEndUnavailable : public EDatabaseError {
 public:
  EBackEndUnavailable(std::string tableName, std::string message);
};

// The connection a statement ran on is gone (the database server restarted, the network
// dropped it): nothing more runs on it. What ran in a transaction on it is rolled back; a read
// outside a transaction may be tried again on a new connection.
class EConnectionLost : public EDatabaseError {
 public:
  EConnectionLost(const CTable* table, std::string message);
  EConnectionLost(std::string tableName, std::string message);
};

// A text longer than its column allows. Lengths are in characters; the base's message is empty.
class EStringFieldTooLong : public EDatabaseError {
 public:
  static constexpr std::int32_t kDefaultMaximum = 256;

  EStringFieldTooLong(const CTable* table, std::string fieldName, std::int32_t maximum,
                      std::int32_t actual);
  // With the default maximum of 256.
  EStringFieldTooLong(std::string tableName, std::string fieldName, std::int32_t actual);
  EStringFieldTooLong(std::string tableName, std::string fieldName, std::int32_t maximum,
                      std::int32_t actual);

  const std::string& GetFieldName() const { return m_fieldName; }
  std::int32_t GetMaximum() const { return m_maximum; }
  std::int32_t GetActual() const { return m_actual; }
  std::string GetMessageText() const override;

 private:
  std::string m_fieldName;
  std::int32_t m_maximum;
  std::int32_t m_actual;
};

// An index entry points at a record that is not there.
class ERefIntegrityError : public EBaseException {
 public:
  explicit ERefIntegrityError(std::string tableName);

  const std::string& GetTableName() const { return m_tableName; }
  std::string GetMessageText() const override;

 private:
  std::string m_tableName;
};

// An iterator peer used after it lost its table.
class EIteratorError : public EBaseException {
 public:
  std::string GetMessageText() const override;
};

}  // namespace KORVAN::VDB
