// Blob-encoded field types (7, 10, 15, 16) in a SQLite column:
//
//   OFFSET SIZE DESCRIPTION
//      0     8  empty message header: written as zeros, skipped by readers
//      8     …  the value as the message buffer writes it (CBuffer::WriteUInt32Array,
//               WriteDirectoryData or WriteIntegrations)
//
// Fixed-size blobs: SHA-1 hashes and identities are exactly 20 bytes, SHA-256 hashes 32.

#include "vdb_sqlite/CSQLiteStatement.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <type_traits>

#include "vcm/Assert.h"
#include "vcm/CTrace.h"
#include "vcm/DateTime.h"
#include "vcm/MessageHeader.h"
#include "vcm/TextUtils.h"
#include "vdb/DatabaseExceptions.h"
#include "vdb/DatabaseTrace.h"
#include "vdb/TRecordBase.h"
#include "vdb_sqlite/Messages.h"

namespace KORVAN::VDB {

namespace {

// The leading empty message header of a blob-encoded value.
constexpr std::int32_t kBlobHeaderOffset = 0;
constexpr std::int32_t kBlobHeaderSize = 8;
[[maybe_unused]] constexpr std::int32_t kBlobValueOffset = kBlobHeaderOffset + kBlobHeaderSize;
static_assert(kBlobHeaderSize == VCM::MessageHeader::kSize);

constexpr std::size_t kSha1Size = 20;
constexpr std::size_t kIdentitySize = VCM::TIdentity::kLength;
static_assert(sizeof(FieldMemberType<FieldType::SHA1>) == kSha1Size);

// False for every tag: a type code that reaches the end of a chain of cases was forgotten.
template <typename Tag>
[[maybe_unused]] inline constexpr bool kNoMember = false;

bool IsRetryable(int result) {
  return result == SQLITE_BUSY || result == SQLITE_LOCKED || result == SQLITE_LOCKED_SHAREDCACHE;
}

// Runs `attempt` until it answers something other than busy or locked, or until the retry
// timeout has passed on the clock (then the last busy or locked result is answered). The
// timeout runs from the first busy or locked answer: the clock is read only once a retry may
// follow, not for every step of a reader that meets no writer.
template <typename Attempt>
int RunWithRetries(Platform::IClock& clock, std::uint32_t timeoutMs, const char* retryText,
                   const char* exceededText, Attempt&& attempt) {
  int result = attempt();
  if (!IsRetryable(result)) return result;
  const Platform::CStopwatch stopwatch(clock);
  for (;;) {
    if (stopwatch.ElapsedMilliseconds() >= static_cast<std::int64_t>(timeoutMs)) {
      DatabaseTrace().Printf(exceededText, result);
      return result;
    }
    DatabaseTrace().Printf(retryText, result);
    clock.Sleep(CSQLiteStatement::kRetrySleepMs);
    result = attempt();
    if (!IsRetryable(result)) return result;
  }
}

// The form every date column is written in, "YYYY-MM-DDTHH:MM:SS", read without taking the text
// apart into pieces first; false for any other form (VCM::ParseISODateTime reads those). The
// fields are checked as there: a date that does not exist is the unset date.
bool ParseStoredDate(std::string_view text, wxDateTime& date) {
  constexpr std::string_view kForm = "0000-00-00T00:00:00";
  if (text.size() != kForm.size()) return false;
  for (std::size_t i = 0; i < kForm.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kForm[i] == '0' ? !digit : text[i] != kForm[i]) return false;
  }
  const auto number = [text](std::size_t at, std::size_t digits) {
    int value = 0;
    for (std::size_t i = at; i < at + digits; ++i) value = value * 10 + (text[i] - '0');
    return value;
  };
  date = VCM::MakeDateTimeUTC(number(0, 4), number(5, 2), number(8, 2), number(11, 2),
                              number(14, 2), number(17, 2), 0);
  return true;
}

// The date of a date column. A text that is no date (or NULL) reads as the unset date, never as
// whatever the member held before; so does a year outside the years a record can hold, which
// is how the unset date comes back ("0070-01-01T00:00:00" is its text form).
wxDateTime ParseColumnDate(std::string_view text) {
  // The years a record can hold, as their first and last moment: the parsed value is compared
  // with them rather than taken apart again into its year.
  using VCM::MakeDateTimeUTC;
  using VCM::PackedDateTime;
  static const std::int64_t kFirst =
      DateToMilliseconds(MakeDateTimeUTC(PackedDateTime::kFirstRecordYear, 1, 1, 0, 0, 0, 0));
  static const std::int64_t kLast =
      DateToMilliseconds(MakeDateTimeUTC(PackedDateTime::kLastRecordYear, 12, 31, 23, 59, 59, 999));
  wxDateTime date;
  if (!ParseStoredDate(text, date) && !VCM::ParseISODateTime(text, true, date)) return wxDateTime();
  const std::int64_t value = DateToMilliseconds(date);
  if (value < kFirst || value > kLast) return wxDateTime();
  return date;
}

}  // namespace

CSQLiteStatement::CSQLiteStatement(Platform::IClock& clock) : m_clock(&clock) {}

CSQLiteStatement::~CSQLiteStatement() { Finalize(); }

void CSQLiteStatement::Prepare(const CTable* table, sqlite3* handle, const std::string& sql) {
  Finalize();
  m_handle = handle;
  const int result = RunWithRetries(*m_clock, m_retryTimeoutMs, SQLiteMessages::kRetryPrepare,
                                    SQLiteMessages::kRetriesExceededPrepare, [&] {
                                      sqlite3_stmt* statement = nullptr;
                                      const int code = sqlite3_prepare_v2(
                                          handle, sql.c_str(), static_cast<int>(sql.size()) + 1,
                                          &statement, nullptr);
                                      m_statement = statement;
                                      return code;
                                    });
  if (result != SQLITE_OK) {
    Finalize();
    m_handle = handle;
    DatabaseTrace().Printf(SQLiteMessages::kPrepareError, result, sqlite3_errmsg(handle));
    if (IsRetryable(result)) throw ETimoutError(table, sqlite3_errmsg(handle));
    ThrowError(table, handle);
  }
  m_table = table;
  m_stepped = false;
  m_done = false;
}

bool CSQLiteStatement::Step() {
  if (m_statement == nullptr) {  // an empty text prepares no statement: nothing to run
    m_stepped = true;
    m_done = true;
    return false;
  }
  const int result = RunWithRetries(*m_clock, m_retryTimeoutMs, SQLiteMessages::kRetryStep,
                                    SQLiteMessages::kRetriesExceededStep,
                                    [&] { return sqlite3_step(m_statement); });
  m_stepped = true;
  if (result == SQLITE_OK || result == SQLITE_ROW) return true;
  if (result == SQLITE_DONE) {
    m_done = true;
    return false;
  }
  if ((result & 0xFF) == SQLITE_CONSTRAINT) throw EDuplicateKey(m_table);
  DatabaseTrace().Printf(
      IsRetryable(result) ? SQLiteMessages::kStepLockingError : SQLiteMessages::kStepError, result,
      sqlite3_errmsg(m_handle));
  // Still busy or locked once the retries are spent: the lock wait timed out.
  if (IsRetryable(result)) throw ETimoutError(m_table, sqlite3_errmsg(m_handle));
  ThrowError(m_table, m_handle);
}

void CSQLiteStatement::Reset() {
  if (m_stepped && m_statement != nullptr) sqlite3_reset(m_statement);
  m_stepped = false;
  m_done = false;
}

void CSQLiteStatement::Finalize() {
  if (m_statement != nullptr) sqlite3_finalize(m_statement);
  m_statement = nullptr;
  m_stepped = false;
  m_done = false;
}

void CSQLiteStatement::Attach(const CTable* table, sqlite3_stmt* statement) {
  Finalize();
  m_table = table;
  m_statement = statement;
  m_handle = statement != nullptr ? sqlite3_db_handle(statement) : nullptr;
}

sqlite3_stmt* CSQLiteStatement::Detach() {
  sqlite3_stmt* statement = m_statement;
  m_statement = nullptr;
  m_stepped = false;
  m_done = false;
  return statement;
}

void CSQLiteStatement::ThrowError(const CTable* table, sqlite3* handle) {
  // SQLite's text for it ("attempt to write a readonly database") would hide the cause.
  if (sqlite3_extended_errcode(handle) == SQLITE_READONLY_ROLLBACK) {
    const char* file = sqlite3_db_filename(handle, "main");
    ThrowHotJournal(table, file != nullptr ? file : "");
  }
  throw EDatabaseError(table, sqlite3_errmsg(handle));
}

void CSQLiteStatement::ThrowHotJournal(const CTable* table, const std::string& path) {
  std::string text;
  throw EDatabaseError(table, VCM::Printf(text, SQLiteMessages::kHotJournal, path));
}

// ---- columns ------------------------------------------------------------------------------

std::int32_t CSQLiteStatement::ColumnInt(int column) {
  VCM_ASSERT(m_statement != nullptr);
  return sqlite3_column_int(m_statement, column);
}

std::int64_t CSQLiteStatement::ColumnInt64(int column) {
  VCM_ASSERT(m_statement != nullptr);
  return sqlite3_column_int64(m_statement, column);
}

std::string CSQLiteStatement::ColumnText(int column) { return std::string(ColumnTextView(column)); }

std::string_view CSQLiteStatement::ColumnTextView(int column) {
  VCM_ASSERT(m_statement != nullptr);
  const unsigned char* text = sqlite3_column_text(m_statement, column);
  const int length = sqlite3_column_bytes(m_statement, column);
  if (text == nullptr || length <= 0) return {};
  return {reinterpret_cast<const char*>(text), static_cast<std::size_t>(length)};
}

bool CSQLiteStatement::ColumnIsNull(int column) {
  VCM_ASSERT(m_statement != nullptr);
  return sqlite3_column_type(m_statement, column) == SQLITE_NULL;
}

std::span<const std::uint8_t> CSQLiteStatement::ColumnBlob(int column) {
  VCM_ASSERT(m_statement != nullptr);
  // sqlite3_column_blob first, then the byte count of that form.
  const void* data = sqlite3_column_blob(m_statement, column);
  const int length = sqlite3_column_bytes(m_statement, column);
  if (data == nullptr || length <= 0) return {};
  return {static_cast<const std::uint8_t*>(data), static_cast<std::size_t>(length)};
}

std::string CSQLiteStatement::ReadValueInPieces(const char* table, const char* column,
                                                std::int64_t rowid) {
  VCM_ASSERT(m_statement != nullptr);
  sqlite3* handle = sqlite3_db_handle(m_statement);
  sqlite3_blob* blob = nullptr;
  int result = RunWithRetries(*m_clock, m_retryTimeoutMs, SQLiteMessages::kRetryBlobOpen,
                              SQLiteMessages::kRetriesExceededBlobOpen, [&] {
                                if (blob != nullptr) sqlite3_blob_close(blob);
                                blob = nullptr;
                                return sqlite3_blob_open(handle, "main", table, column, rowid, 0,
                                                         &blob);
                              });
  if (result == SQLITE_ERROR) {
    // The row holds no value of its own (it is older than the column, which a later schema
    // added): the column's default, small, is read as any value.
    CSQLiteStatement plain(*m_clock);
    plain.SetRetryTimeout(m_retryTimeoutMs);
    plain.Prepare(m_table, handle,
                  std::string("SELECT [") + column + "] FROM [" + table + "] WHERE _rowid_=?");
    plain.BindInt64(1, rowid);
    return plain.Step() ? plain.ColumnText(0) : std::string();
  }
  std::string value;
  if (result == SQLITE_OK) {
    value.resize(static_cast<std::size_t>(sqlite3_blob_bytes(blob)));
    for (std::size_t at = 0; at < value.size() && result == SQLITE_OK; at += kPieceBytes) {
      const auto piece = static_cast<int>(std::min<std::size_t>(kPieceBytes, value.size() - at));
      result = sqlite3_blob_read(blob, value.data() + at, piece, static_cast<int>(at));
    }
  }
  if (result != SQLITE_OK) {
    // The handle's message is that of the failed open or read; closing keeps it only when
    // the blob is gone first.
    const std::string message = sqlite3_errmsg(handle);
    if (blob != nullptr) sqlite3_blob_close(blob);
    if (IsRetryable(result)) throw ETimoutError(m_table, message);
    throw EDatabaseError(m_table, message);
  }
  sqlite3_blob_close(blob);
  return value;
}

bool CSQLiteStatement::GetFirstColumnBlob(const std::uint8_t*& data, std::int32_t& length) {
  VCM_ASSERT(m_statement != nullptr);
  const void* blob = sqlite3_column_blob(m_statement, 0);
  length = sqlite3_column_bytes(m_statement, 0);
  data = static_cast<const std::uint8_t*>(blob);
  return length >= 0;
}

void CSQLiteStatement::GetColumn(int column, FieldType type, TRecordBase& record,
                                 std::int32_t field) {
  VCM_ASSERT(m_statement != nullptr);
  // The scratch buffer gets the whole blob; decoding starts after the empty header. A NULL
  // column (a row older than the column) holds no value to decode: the member stays empty.
  auto loadScratch = [&]() -> bool {
    if (ColumnIsNull(column)) return false;
    const std::span<const std::uint8_t> blob = ColumnBlob(column);
    std::uint8_t* bytes = m_scratch.Allocate(static_cast<std::int32_t>(blob.size()));
    if (!blob.empty()) std::memcpy(bytes, blob.data(), blob.size());
    return true;
  };
  const bool known = VisitField(record, field, type, [&](auto tag, auto& member) {
    constexpr FieldType kType = decltype(tag)::kType;
    using Member = std::remove_reference_t<decltype(member)>;
    if constexpr (kType == FieldType::Bool) {
      member = sqlite3_column_int(m_statement, column) != 0;
    } else if constexpr (std::is_integral_v<Member>) {
      member = static_cast<Member>(sqlite3_column_int(m_statement, column));
    } else if constexpr (kType == FieldType::String1 || kType == FieldType::String2 ||
                         kType == FieldType::String4) {
      // Into the member's own storage: a record read row after row keeps its capacity.
      member.assign(ColumnTextView(column));
    } else if constexpr (kType == FieldType::UInt32Array) {
      if (loadScratch())
        m_scratch.ReadUInt32Array(member);
      else
        member.RemoveAll(false);
    } else if constexpr (kType == FieldType::Binary) {
      const std::span<const std::uint8_t> blob = ColumnBlob(column);
      member.SetData(blob.data(), static_cast<std::uint32_t>(blob.size()));
    } else if constexpr (kType == FieldType::SHA1) {
      const std::span<const std::uint8_t> blob = ColumnBlob(column);
      if (blob.size() != kSha1Size) throw EDatabaseError(m_table, SQLiteMessages::kInvalidSHA1Size);
      std::memcpy(member.data(), blob.data(), kSha1Size);
    } else if constexpr (kType == FieldType::Directory || kType == FieldType::Directory2) {
      if (loadScratch())
        m_scratch.ReadDirectoryData(member);
      else
        member = Member();
    } else if constexpr (kType == FieldType::Timestamp) {
      member = ParseColumnDate(ColumnTextView(column));
    } else if constexpr (kType == FieldType::FilePath) {
      member.SetPath(ColumnTextView(column));
    } else if constexpr (kType == FieldType::Properties) {
      const std::span<const std::uint8_t> blob = ColumnBlob(column);
      std::uint8_t* bytes = member.Resize(static_cast<std::int32_t>(blob.size()));
      if (!blob.empty()) std::memcpy(bytes, blob.data(), blob.size());
    } else if constexpr (kType == FieldType::Identity) {
      const std::span<const std::uint8_t> blob = ColumnBlob(column);
      if (blob.size() != kIdentitySize) {
        throw EDatabaseError(m_table, SQLiteMessages::kInvalidIdentitySize);
      }
      member = VCM::TIdentity(blob.data());
    } else if constexpr (kType == FieldType::Integrations) {
      if (loadScratch())
        m_scratch.ReadIntegrations(member);
      else
        member.RemoveAll(false);
    } else {
      static_assert(kNoMember<decltype(tag)>, "every field type with a member is stored");
    }
  });
  if (!known) throw EDatabaseError(m_table, SQLiteMessages::kInvalidColumnType);
}

// ---- parameters ---------------------------------------------------------------------------

namespace {

void CheckBind(int result, const CTable* table, sqlite3* handle) {
  if (result != SQLITE_OK) CSQLiteStatement::ThrowError(table, handle);
}

}  // namespace

void CSQLiteStatement::BindNull(int parameter) {
  VCM_ASSERT(m_statement != nullptr);
  CheckBind(sqlite3_bind_null(m_statement, parameter), m_table, m_handle);
}

void CSQLiteStatement::BindInt(int parameter, std::int32_t value) {
  VCM_ASSERT(m_statement != nullptr);
  CheckBind(sqlite3_bind_int(m_statement, parameter, value), m_table, m_handle);
}

void CSQLiteStatement::BindInt64(int parameter, std::int64_t value) {
  VCM_ASSERT(m_statement != nullptr);
  CheckBind(sqlite3_bind_int64(m_statement, parameter, value), m_table, m_handle);
}

void CSQLiteStatement::BindText(int parameter, const std::string& value) {
  VCM_ASSERT(m_statement != nullptr);
  CheckBind(sqlite3_bind_text64(m_statement, parameter, value.data(), value.size(),
                                SQLITE_TRANSIENT, SQLITE_UTF8),
            m_table, m_handle);
}

void CSQLiteStatement::BindBlob(int parameter, const void* data, std::size_t length) {
  VCM_ASSERT(m_statement != nullptr);
  // SQLite binds NULL for a null pointer; an empty value is an empty blob.
  static const std::uint8_t kEmpty = 0;
  if (data == nullptr) {
    VCM_ASSERT(length == 0);
    data = &kEmpty;
  }
  CheckBind(sqlite3_bind_blob64(m_statement, parameter, data, length, SQLITE_TRANSIENT), m_table,
            m_handle);
}

void CSQLiteStatement::BindParameter(int parameter, FieldType type, const TRecordBase* record,
                                     std::int32_t field) {
  VCM_ASSERT(m_statement != nullptr);
  if (record == nullptr) {
    BindNull(parameter);
    return;
  }
  // Starts the scratch buffer over with the empty (zero) header; the value is written after it.
  auto startScratch = [&] {
    std::uint8_t* bytes = m_scratch.Allocate(kBlobHeaderSize);
    std::memset(bytes + kBlobHeaderOffset, 0, kBlobHeaderSize);
  };
  auto bindScratch = [&] {
    BindBlob(parameter, m_scratch.GetData(), static_cast<std::size_t>(m_scratch.GetLength()));
  };
  const bool known = VisitField(*record, field, type, [&](auto tag, const auto& member) {
    constexpr FieldType kType = decltype(tag)::kType;
    using Member = std::remove_cvref_t<decltype(member)>;
    if constexpr (std::is_integral_v<Member>) {
      // bool, 8- and 16-bit widened; 32-bit unsigned as the signed value of the same bits.
      BindInt(parameter, static_cast<std::int32_t>(member));
    } else if constexpr (kType == FieldType::String1 || kType == FieldType::String2 ||
                         kType == FieldType::String4) {
      BindText(parameter, member);
    } else if constexpr (kType == FieldType::UInt32Array) {
      startScratch();
      m_scratch.WriteUInt32Array(member);
      bindScratch();
    } else if constexpr (kType == FieldType::Binary) {
      BindBlob(parameter, member.GetData(), member.GetLength());
    } else if constexpr (kType == FieldType::SHA1) {
      BindBlob(parameter, member.data(), kSha1Size);
    } else if constexpr (kType == FieldType::Directory || kType == FieldType::Directory2) {
      startScratch();
      // The listing serialises pending changes when asked for its bytes; its value is unchanged.
      m_scratch.WriteDirectoryData(const_cast<Member&>(member));
      bindScratch();
    } else if constexpr (kType == FieldType::Timestamp) {
      BindText(parameter, VCM::FormatISODateTimeUTC(member));
    } else if constexpr (kType == FieldType::FilePath) {
      BindText(parameter, member.ToWindowsString());
    } else if constexpr (kType == FieldType::Properties) {
      BindBlob(parameter, member.GetData(), static_cast<std::size_t>(member.GetLength()));
    } else if constexpr (kType == FieldType::Identity) {
      BindBlob(parameter, member.GetData(), kIdentitySize);
    } else if constexpr (kType == FieldType::Integrations) {
      startScratch();
      m_scratch.WriteIntegrations(member);
      bindScratch();
    } else {
      static_assert(kNoMember<decltype(tag)>, "every field type with a member is bound");
    }
  });
  if (!known) throw EDatabaseError(m_table, SQLiteMessages::kInvalidParameterType);
}

void ExecuteSQLite(sqlite3* handle, const std::string& sql, const CTable* table,
                   Platform::IClock& clock, std::uint32_t retryTimeoutMs) {
  CSQLiteStatement statement(clock);
  statement.SetRetryTimeout(retryTimeoutMs);
  statement.Prepare(table, handle, sql);
  while (statement.Step()) {
  }
}

}  // namespace KORVAN::VDB
