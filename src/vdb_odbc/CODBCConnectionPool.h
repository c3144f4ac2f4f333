#pragma once
// CODBCConnectionPool: what every ODBC database of the process opened with the same ODBC
// connection string shares: one connection per owner, and the statement cache.
//
// Statement cache: prepared statement handles outlive the statements that used them. They are
// kept in two generations, newer and older; a released handle goes to the head of the newer
// one, and a lookup searches the newer one from its head, then the older one, and takes the
// first entry equal in connection and every key value out of the cache (a handle is never in
// the cache and in use at once). Releasing into a newer generation of more than kRotateAt - 1
// entries rotates first: every handle of the older generation is freed, the newer becomes the
// older, and the released handle starts a new newer one. So each generation holds at most
// kRotateAt entries; housekeeping also rotates when more than a minute has passed since the
// last rotation, so a handle nobody takes again is freed after at most two rotations. A handle
// the cache lets go whose connection is lent to an open transaction is not freed by the thread
// that lets it go, but by the transaction when it gives its connection back (Deferred).
//
// Transaction connections: a transaction has a connection of its own, outside the owner map.
// On MySQL and MariaDB, whose session the back end can set back as a new connection has it,
// the connection of an ended transaction (committed, or rolled back) is kept, at most
// kKeptLimit of them, and the next transaction takes the one kept last: it is given the
// session a new connection has (isolation and the session settings, SetUpConnection, in one
// statement that also tells whether it is still there; autocommit off) before the transaction
// uses it; one found gone is freed and the next tried, then a new one made. What the ended
// transaction's peers still hold on it is freed before it is kept (CODBCStatement: held
// handles); its cached statements stay with it, so that a transaction prepares the statements
// it repeats once per connection. A connection whose commit or rollback failed is not kept.
// Other databases make a connection per transaction and free it at its end (their driver
// manager pools them). No other connection (an owner's, the server lock's) is ever kept.
//
// Lost connections: the database server may restart or the network drop a connection, and a
// connection does not mend. An owner's connection is checked with the driver (which asks the
// server) before it is handed out when the process has seen a lost connection since it was last
// known alive, or when it was idle for kIdleCheckMs; one that is gone is retired and a new one
// made. A retired connection's cached statements are freed at once; statements that peers still
// hold may still be freed on it, so the handle itself is freed only when its owner is released
// or the pool ends. Reachability: after the first connection was made, the first failure to
// reach the server (a connection found gone, or refused) is an outage, and the next connection
// made ends it; each is reported once (VDB::ReportReachability).

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "vcm/CCriticalSection.h"
#include "vdb_odbc/CODBCStatement.h"

namespace KORVAN::VDB {

class CDatabaseODBC;

// What a cached statement is for: with its connection, the key of the cache.
struct TStatementKey {
  std::uint32_t Kind = 0;           // what the statement does (the iterator peer's kinds)
  std::int32_t Index = 0;           // index of the table the statement reads
  std::int32_t ValueCount = 0;      // number of key or filter values
  std::uint32_t RowLimit = 0;       // 0 for none
  const void* TablePeer = nullptr;  // the table peer the statement was made for
  std::uint8_t Flag = 0;            // the lock flag it was prepared with

  bool operator==(const TStatementKey&) const = default;
};

struct TCachedStatement {
  OdbcHandle Connection;
  OdbcHandle Statement;
  TStatementKey Key;
};

// An owner's connection and what is known of its health.
struct TOwnerConnection {
  OdbcHandle Handle = nullptr;
  std::int64_t UsedAtMs = 0;        // when it was last handed out, on the databases' clock
  std::uint64_t LossesSeen = 0;     // ConnectionLossCount() when it was last known alive
  std::uint64_t Outages = 0;        // the pool's outage count when it was made
};

struct CODBCConnectionPool {
  static constexpr std::size_t kRotateAt = 33;
  // Connections of ended transactions kept for the next ones.
  static constexpr std::size_t kKeptLimit = 8;
  // An owner's connection idle for longer is checked before it is handed out again.
  static constexpr std::int64_t kIdleCheckMs = 5000;

  explicit CODBCConnectionPool(std::string connectionString, std::int64_t now)
      : ConnectionString(std::move(connectionString)), LastRotation(now) {}

  // Found by case-sensitive equality of this text.
  const std::string ConnectionString;
  // Guards everything below and the transaction-lock members of the pool's databases.
  VCM::CCriticalSection Lock;
  std::map<std::uint64_t, TOwnerConnection> Connections;  // owner id to connection
  std::multimap<std::uint64_t, OdbcHandle> Retired;      // owner id to its lost connections
  std::vector<OdbcHandle> Kept;  // connections of ended transactions, the last kept last
  std::vector<OdbcHandle> Lent;  // connections of open transactions
  // Statements the cache let go (rotation, a table peer's end) whose connection is lent: a
  // statement handle is freed by the driver only with its connection to itself, which a
  // transaction may hold for as long as one of its statements waits for a row lock, so the
  // transaction frees them when it gives the connection back. Connection to statement.
  std::multimap<OdbcHandle, OdbcHandle> Deferred;
  std::vector<CDatabaseODBC*> Users;                // guarded by the registry lock
  std::list<TCachedStatement> Newer;
  std::list<TCachedStatement> Older;
  std::int64_t LastRotation;  // seconds on the databases' clock
  bool InsertReturnsId = false;  // the server answers INSERT ... RETURNING (MariaDB 10.5 on)
  bool Reached = false;       // a connection was made once
  bool Outage = false;        // the server could not be reached since the last connection made
  std::uint64_t Outages = 0;  // outages so far; a connection made before the last one began
                              // and found gone later belongs to that one
};

}  // namespace KORVAN::VDB
