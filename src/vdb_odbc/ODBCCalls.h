#pragma once

// The driver manager's calls, and small helpers every ODBC peer uses around them. Every file of
// the back end that calls ODBC includes this header after every ODBC header.
//
// unixODBC is loaded on first use (platform/LazyLibrary.h): libodbc.so.2 is opened when the
// first database is, so programs that never reach an ODBC server never map it.

#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>
// wxWidgets defines UNICODE, and sqlucode.h included after a wxWidgets header then maps ANSI
// names onto their wide forms. The back end names the wide calls it makes (SQLPrepareW, ...); a
// name without a suffix is the function of that name, whatever the order of the includes.
#undef SQLSetConnectAttr
#undef SQLGetConnectAttr

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/LazyLibrary.h"
#include "vcm/CTrace.h"
#include "vcm/MessageHeader.h"
#include "vcm/Utf8.h"
#include "vdb/DatabaseExceptions.h"
#include "vdb/DatabaseTrace.h"
#include "vdb/Messages.h"

// The driver manager's functions the back end calls.
#define KORVAN_LIBODBC_SYMBOLS(X) \
  X(SQLAllocHandle)               \
  X(SQLBindParameter)             \
  X(SQLColumnsW)                  \
  X(SQLDisconnect)                \
  X(SQLDriverConnectW)            \
  X(SQLDriversA)                  \
  X(SQLEndTran)                   \
  X(SQLExecDirectW)               \
  X(SQLExecute)                   \
  X(SQLFetch)                     \
  X(SQLFreeHandle)                \
  X(SQLFreeStmt)                  \
  X(SQLGetConnectAttrW)           \
  X(SQLGetData)                   \
  X(SQLGetDiagRecW)               \
  X(SQLGetInfoW)                  \
  X(SQLMoreResults)               \
  X(SQLPrepareW)                  \
  X(SQLRowCount)                  \
  X(SQLSetConnectAttr)            \
  X(SQLSetEnvAttr)                \
  X(SQLSetStmtAttrW)              \
  X(SQLTablesW)

namespace KORVAN::VDB::ODBC {

KORVAN_LAZY_LIBRARY(TLibOdbc, LibOdbc, "libodbc.so.2", KORVAN_LIBODBC_SYMBOLS)

// Loads the driver manager if it is not loaded yet. The back end's first ODBC calls come after
// this, so that a driver manager that cannot be loaded fails the open with the database's error,
// as any other failure to reach the server does.
inline void LoadDriverManager() {
  try {
    LibOdbc();
  } catch (const Platform::ELibraryLoadError& failure) {
    throw EDatabaseError(VDB::Messages::kNoTableName, failure.what());
  }
}

static_assert(sizeof(SQLWCHAR) == sizeof(char16_t));

// Where the fields of a record buffer begin.
inline constexpr std::int32_t kHeaderSize = VCM::MessageHeader::kSize;

// The database trace the peers write their calls to.
inline const VCM::CTrace& Trace() { return DatabaseTrace(); }

// The least column size given for a binary parameter.
inline constexpr SQLULEN kLeastBinarySize = 16;

inline bool Succeeded(SQLRETURN result) {
  return result == SQL_SUCCESS || result == SQL_SUCCESS_WITH_INFO;
}

// Texts reaching the driver are checked UTF-8; anything else is sent as its bytes widened.
inline std::u16string Wide(std::string_view text) {
  return VCM::ToUtf16(text).value_or(std::u16string(text.begin(), text.end()));
}

inline SQLWCHAR* WidePointer(std::u16string& text) {
  return reinterpret_cast<SQLWCHAR*>(text.data());
}

}  // namespace KORVAN::VDB::ODBC

#define KORVAN_LIBODBC(name) (::KORVAN::VDB::ODBC::LibOdbc().name)

// clang-format off
#define SQLAllocHandle KORVAN_LIBODBC(SQLAllocHandle)
#define SQLBindParameter KORVAN_LIBODBC(SQLBindParameter)
#define SQLColumnsW KORVAN_LIBODBC(SQLColumnsW)
#define SQLDisconnect KORVAN_LIBODBC(SQLDisconnect)
#define SQLDriverConnectW KORVAN_LIBODBC(SQLDriverConnectW)
#define SQLDriversA KORVAN_LIBODBC(SQLDriversA)
#define SQLEndTran KORVAN_LIBODBC(SQLEndTran)
#define SQLExecDirectW KORVAN_LIBODBC(SQLExecDirectW)
#define SQLExecute KORVAN_LIBODBC(SQLExecute)
#define SQLFetch KORVAN_LIBODBC(SQLFetch)
#define SQLFreeHandle KORVAN_LIBODBC(SQLFreeHandle)
#define SQLFreeStmt KORVAN_LIBODBC(SQLFreeStmt)
#define SQLGetConnectAttrW KORVAN_LIBODBC(SQLGetConnectAttrW)
#define SQLGetData KORVAN_LIBODBC(SQLGetData)
#define SQLGetDiagRecW KORVAN_LIBODBC(SQLGetDiagRecW)
#define SQLGetInfoW KORVAN_LIBODBC(SQLGetInfoW)
#define SQLMoreResults KORVAN_LIBODBC(SQLMoreResults)
#define SQLPrepareW KORVAN_LIBODBC(SQLPrepareW)
#define SQLRowCount KORVAN_LIBODBC(SQLRowCount)
#define SQLSetConnectAttr KORVAN_LIBODBC(SQLSetConnectAttr)
#define SQLSetEnvAttr KORVAN_LIBODBC(SQLSetEnvAttr)
#define SQLSetStmtAttrW KORVAN_LIBODBC(SQLSetStmtAttrW)
#define SQLTablesW KORVAN_LIBODBC(SQLTablesW)
// clang-format on
