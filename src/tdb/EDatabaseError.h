#pragma once
// Errors of the native database engine. Every failure inside the engine is an EDatabaseError
// or one of its subclasses, carrying a code of 1000-1096, the code's fixed message and two
// contexts: usually the file concerned and the table's name, "unknown" when nothing was at
// hand. Printed as "[TDB1000] Page lock timeout (unknown:unknown)".
//
// The subclass of each code is fixed by one table (EDatabaseError.cpp); ThrowError picks it, so
// callers name only the code. Callers catch a subclass to react to it (a lock timeout, a
// deadlock) and EDatabaseError or EBaseException for the rest.

#include <cstdint>
#include <string>

#include "tdb/Messages.h"
#include "vcm/EBaseException.h"

namespace KORVAN::TDB {

class EDatabaseError : public EBaseException {
 public:
  EDatabaseError(std::int32_t code, std::string message, std::string firstContext,
                 std::string secondContext)
      : m_first(std::move(firstContext)),
        m_second(std::move(secondContext)),
        m_message(std::move(message)),
        m_code(code) {}

  std::int32_t GetCode() const { return m_code; }
  const std::string& GetMessage() const { return m_message; }
  const std::string& GetFirstContext() const { return m_first; }
  const std::string& GetSecondContext() const { return m_second; }
  std::string GetMessageText() const override;

 private:
  std::string m_first;
  std::string m_second;
  std::string m_message;
  std::int32_t m_code;
};

// Each subclass is built from a complete EDatabaseError and adds nothing.
#define KORVAN_TDB_ERROR_SUBCLASS(Name)                                   \
  class Name : public EDatabaseError {                                    \
   public:                                                                \
    explicit Name(const EDatabaseError& error) : EDatabaseError(error) {} \
  }
KORVAN_TDB_ERROR_SUBCLASS(EBinaryFileError);
KORVAN_TDB_ERROR_SUBCLASS(ELockTimeout);
KORVAN_TDB_ERROR_SUBCLASS(EDeadlock);
KORVAN_TDB_ERROR_SUBCLASS(ELockConflict);
KORVAN_TDB_ERROR_SUBCLASS(EDuplicateKey);
#undef KORVAN_TDB_ERROR_SUBCLASS

// The fixed message (or message format) of a code; VCM_BUG for a code that is not in use.
const char* GetErrorMessage(std::int32_t code);

// Throws the exception class of `code` with its fixed message and the two contexts; without
// contexts both read "unknown".
[[noreturn]] void ThrowError(std::int32_t code,
                             const std::string& firstContext = Messages::kUnknown,
                             const std::string& secondContext = Messages::kUnknown);

// A file failure: the code's format filled with the system's text for `errorCode` (an errno
// value); the first context is the file's name, the second is empty.
[[noreturn]] void ThrowFileError(std::int32_t code, const std::string& fileName, int errorCode);

}  // namespace KORVAN::TDB
