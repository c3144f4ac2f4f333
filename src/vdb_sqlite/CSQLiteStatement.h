#pragma once
// CSQLiteStatement: one prepared SQLite statement of the SQLite back end. Every SQL statement
// of the back end goes through this class. It
//   - prepares and steps with bounded retries while the database is busy or locked (results 5,
//     6 and 262 are retried every 100 ms until the retry timeout, 15000 ms unless the owner
//     sets another, has passed on the statement's clock; then they are ETimoutError, which
//     callers take as a lock wait that timed out);
//   - moves values between result columns / parameters and record members by field type;
//   - turns SQLite failures into EDatabaseError (the statement's table, SQLite's message) and a
//     constraint violation into EDuplicateKey.
//
// Storage of the field types in SQLite columns (GetColumn and BindParameter alike):
//   0, 1, 2, 3   bool, 8-, 16-, 32-bit      integer (type 3 bound as a signed 32-bit value)
//   4, 5, 6      text                       UTF-8 text
//   7            CArray<uint32>             blob: 8 zero bytes, 32-bit count, big-endian values
//   8            CByteBuffer                blob of its bytes
//   9, 14        SHA-1 hash, identity       blob of exactly 20 bytes
//   10, 16       directory data             blob: 8 zero bytes, 32-bit length, the bytes
//   11           date and time              text "%Y-%m-%dT%H:%M:%S" in UTC (a date alone reads)
//   12           file path                  UTF-8 text joined with '\'
//   13           property list              blob of its bytes
//   15           CArray<TIntegration>       blob: 8 zero bytes, then the integration list
//   17           64-bit integer             integer (no record member: BindInt64 / ColumnInt64)
//   18           SHA-256 hash               blob of exactly 32 bytes (BindBlob / ColumnBlob)
// The 8 leading bytes of the blob-encoded types are an empty message header (zeros); readers
// skip them. That keeps the column bytes those of the message-buffer encoding.
//
// States:  empty --Prepare--> prepared --Step--> stepped (row or done) --Reset--> prepared
//          any --Finalize / destruction--> empty
// A statement is used by one thread at a time (its connection context's or its transaction's).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/Clock.h"
#include "vcm/CBuffer.h"
#include "vdb/TableSchema.h"

struct sqlite3;
struct sqlite3_stmt;

namespace KORVAN::VDB {

class CTable;
class TRecordBase;

class CSQLiteStatement {
 public:
  static constexpr std::uint32_t kDefaultRetryTimeoutMs = 15000;
  static constexpr std::uint32_t kRetrySleepMs = 100;

  explicit CSQLiteStatement(Platform::IClock& clock = Platform::GetSystemClock());
  CSQLiteStatement(const CSQLiteStatement&) = delete;
  CSQLiteStatement& operator=(const CSQLiteStatement&) = delete;
  // Finalises a statement still held.
  ~CSQLiteStatement();

  // Finalises a statement still held, then prepares `sql` (the whole text) on `handle` with
  // retries. Errors name `table` ("<none>" when null).
  void Prepare(const CTable* table, sqlite3* handle, const std::string& sql);
  // One step with retries: true for a row, false when done (the done flag is set). Throws
  // EDuplicateKey for a constraint violation, ETimoutError when still busy or locked after the
  // retry timeout, EDatabaseError otherwise.
  bool Step();
  // sqlite3_reset when stepped; clears the stepped and done flags. Bindings stay.
  void Reset();
  // Finalises the statement (nothing when none); the statement becomes empty.
  void Finalize();

  // Takes over an already prepared statement (from the statement cache) on its handle; a
  // statement still held is finalised first.
  void Attach(const CTable* table, sqlite3_stmt* statement);
  // Gives up the prepared statement without finalising it (to the statement cache); null when
  // empty. The caller resets it first.
  sqlite3_stmt* Detach();

  // The field's member of `record` from result column `column` (from 0), by `type`.
  void GetColumn(int column, FieldType type, TRecordBase& record, std::int32_t field);
  // Binds the field's member of `record` as parameter `parameter` (from 1); a null record binds
  // NULL. A type above 18, or 17 and 18 (which have no member), throws "Invalid column type for
  // parameter".
  void BindParameter(int parameter, FieldType type, const TRecordBase* record, std::int32_t field);

  // Plain values, for statements that are not about record fields.
  void BindNull(int parameter);
  void BindInt(int parameter, std::int32_t value);
  void BindInt64(int parameter, std::int64_t value);
  void BindText(int parameter, const std::string& value);
  // A transient copy of the bytes; a null pointer with length 0 binds an empty blob.
  void BindBlob(int parameter, const void* data, std::size_t length);
  std::int32_t ColumnInt(int column);
  std::int64_t ColumnInt64(int column);
  std::string ColumnText(int column);
  // The same text in place; valid until the next step, reset or finalisation.
  std::string_view ColumnTextView(int column);
  bool ColumnIsNull(int column);
  // The blob of the current row's column; valid until the next step, reset or finalisation.
  std::span<const std::uint8_t> ColumnBlob(int column);
  // The blob of column 0 by reference; false when SQLite reports a negative length.
  bool GetFirstColumnBlob(const std::uint8_t*& data, std::int32_t& length);
  // The bytes of a column of a row of a table of the statement's handle ("main"), read through
  // an incremental blob in pieces of kPieceBytes: each piece takes the table's shared cache (and
  // the lock that every handle of it waits for) only for its own copy, so that a value of
  // megabytes does not hold every other reader of the database for the whole of it, as a
  // step that loads it into its row does. Read in the statement's read transaction when it has
  // one open. A row that holds no value of its own for the column (older than the column)
  // gives the column's default through a plain query. Errors as the statement's.
  std::string ReadValueInPieces(const char* table, const char* column, std::int64_t rowid);
  static constexpr int kPieceBytes = 65536;

  void SetRetryTimeout(std::uint32_t milliseconds) { m_retryTimeoutMs = milliseconds; }
  std::uint32_t GetRetryTimeout() const { return m_retryTimeoutMs; }
  void SetTable(const CTable* table) { m_table = table; }
  const CTable* GetTable() const { return m_table; }
  sqlite3* GetHandle() const { return m_handle; }
  sqlite3_stmt* GetStatement() const { return m_statement; }
  bool IsPrepared() const { return m_statement != nullptr; }
  bool IsStepped() const { return m_stepped; }
  bool IsDone() const { return m_done; }
  Platform::IClock& GetClock() const { return *m_clock; }

  // Throws EDatabaseError with `table` and the handle's sqlite3_errmsg (ThrowHotJournal's text
  // for a hot journal).
  [[noreturn]] static void ThrowError(const CTable* table, sqlite3* handle);
  // Throws EDatabaseError for a file that a read-only handle cannot read because of a hot
  // journal (SQLITE_READONLY_ROLLBACK), naming the file.
  [[noreturn]] static void ThrowHotJournal(const CTable* table, const std::string& path);

 private:
  Platform::IClock* m_clock;
  const CTable* m_table = nullptr;
  sqlite3* m_handle = nullptr;
  sqlite3_stmt* m_statement = nullptr;
  VCM::CBuffer m_scratch;
  std::uint32_t m_retryTimeoutMs = kDefaultRetryTimeoutMs;
  bool m_stepped = false;
  bool m_done = false;
};

// Runs one statement text on a handle through a CSQLiteStatement (prepare, step until done,
// finalise) with the given retry timeout. Errors as the statement's.
void ExecuteSQLite(sqlite3* handle, const std::string& sql, const CTable* table = nullptr,
                   Platform::IClock& clock = Platform::GetSystemClock(),
                   std::uint32_t retryTimeoutMs = CSQLiteStatement::kDefaultRetryTimeoutMs);

}  // namespace KORVAN::VDB
