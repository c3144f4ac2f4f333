#pragma once
// CTablePeer: a back end's side of one open table (CTable). The table owns its peer; the peer
// makes the iterator peers of its table and the readers and writers of revision data.
//
// Names: an empty name argument means "none": the table's descriptor name is used.

#include <cstdint>
#include <string>
#include <string_view>

namespace KORVAN::VDB {

class CBinReadPeer;
class CBinWritePeer;
class CIteratorPeer;
class CTable;
class CTransaction;
class IIntegReport;

class CTablePeer {
 public:
  virtual ~CTablePeer() = default;

  // Opens the table, creating it and its catalogue entries when missing (the SQL back ends
  // also bring an existing table's columns and indexes up to the schema). With
  // `keepSuppliedIds` an auto-increment table keeps the ids the records carry. `unlogged` asks
  // for the revision-data form of the table. True on success.
  virtual bool Open(std::string_view name, CTransaction* transaction, bool keepSuppliedIds,
                    bool unlogged) = 0;
  // Releases what the open table holds (the cached back ends also drop its cache and
  // statistics).
  virtual void Close() = 0;
  // Deletes the table's rows, indexes and catalogue entries.
  virtual void Drop(CTransaction* transaction) = 0;
  virtual bool Exists(CTransaction* transaction, std::string_view name) = 0;
  // Native only; the SQL back ends do nothing.
  virtual void SetNextAutoIncValue(CTransaction* transaction, std::uint32_t value) = 0;
  // A new iterator peer on ordinary index `index`, in the transaction or without one; owned by
  // the caller.
  virtual CIteratorPeer* CreateIteratorPeer(std::int32_t index, CTransaction* transaction) = 0;
  // A reader of one revision's data, owned by the caller; null when the revision has no row.
  virtual CBinReadPeer* CreateBinReadPeer(CTransaction* transaction, std::uint32_t fileId,
                                          std::uint32_t streamId, std::uint32_t revision) = 0;
  // A writer of one revision's data, owned by the caller.
  virtual CBinWritePeer* CreateBinWritePeer(CTransaction* transaction, std::uint32_t fileId,
                                            std::uint32_t streamId, std::uint32_t revision) = 0;
  // The table's name as the back end uses it in its storage and statements.
  virtual std::string GetName() const = 0;
  // The table's name as recorded in the schema catalogue (native: GetName).
  virtual std::string GetTableName() const = 0;
  // Put before procedure names: the schema name and "." on SQL Server, empty elsewhere.
  virtual std::string GetSchemaPrefix() const = 0;
  // The column name of a field as the back end stores it.
  virtual std::string GetFieldName(std::int32_t field) const = 0;
  // Bit 0x1: record cache for a primary key of one to three type-3 fields; bit 0x2: the shared
  // cache may be marked current. Native: nothing.
  virtual void SetCacheMode(std::uint32_t flags) = 0;
  virtual CTable& GetTable() const = 0;
  // True while the table's shared cache may answer reads. Native: false.
  virtual bool IsCacheCurrent() const = 0;
  // SQL revision-data tables: true when the data is held as fragment rows. Native: false.
  virtual bool HasFragments() const = 0;
  // Checks a revision-data table's fragment store against the fragment rows and sends each
  // finding to `report` as an error line. With a transaction it also repairs, inside it, what
  // nothing can reference any more; without one it changes nothing. SQLite only; others
  // nothing.
  virtual void CheckFragments(IIntegReport& report, CTransaction* transaction) = 0;
  // Removes fragments whose reference count is 0 or less (SQL back ends), in the transaction or
  // on the connection of the calling context.
  virtual void CollectFragments(CTransaction* transaction) = 0;
  // Makes the destination key share the source key's stored data by reference, in the
  // transaction or on the connection of the calling context (SQL back ends).
  virtual void FastCopyRevision(CTransaction* transaction, std::uint32_t sourceFileId,
                                std::uint32_t sourceStreamId, std::uint32_t sourceRevision,
                                std::uint32_t destinationFileId, std::uint32_t destinationStreamId,
                                std::uint32_t destinationRevision) = 0;

 protected:
  CTablePeer() = default;
  CTablePeer(const CTablePeer&) = delete;
  CTablePeer& operator=(const CTablePeer&) = delete;
};

}  // namespace KORVAN::VDB
