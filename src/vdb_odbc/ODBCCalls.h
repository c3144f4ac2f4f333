#pragma once

// Small helpers every ODBC peer uses around the driver's calls.

#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "vcm/CTrace.h"
#include "vcm/MessageHeader.h"
#include "vcm/Utf8.h"
#include "vdb/DatabaseTrace.h"

namespace KORVAN::VDB::ODBC {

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
