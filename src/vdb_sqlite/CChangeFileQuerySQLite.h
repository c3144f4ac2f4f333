#pragma once
// CChangeFileQuerySQLite: the files of one change in one query, for a reader of a read-only
// SQLite database (the exporter): every change item of the change in Item order, each with the
// file record it names and the file revision record it made in a given stream, where those
// exist. Read item by item, the same takes a lookup of the file and one of the revision per
// item besides the walk of the items; here each item is one step of one statement.
//
//   SELECT <change item fields>, <file fields>, <file revision fields>
//   FROM [citems]
//   LEFT JOIN [file] ON [citems].[Type] IN (0,1) AND [file].[ID] = [citems].[FileID]
//   LEFT JOIN [filerev] ON [citems].[Type] IN (0,1) AND [filerev].[ID] = [citems].[FileID]
//        AND [filerev].[StreamID] = ?2
//        AND [filerev].[Revision] = korvan_item_revision([citems].[Props])
//   WHERE [citems].[ChangeID] = ?1 ORDER BY [citems].[Item]
//
// Only items of a file added or edited (types 0 and 1, the items that made a revision) have
// their records joined. Columns: the item's fields from column 0, then the file's, then the
// revision's, each table's field i at its block's start + i (the tables' own columns, named).
// A file or revision the row lacks (a NULL key column), or one whose columns do not decode, is
// not handed out: the caller then looks it up by its key as before, so a missing or damaged
// record is met, and reported, exactly as on the item-by-item path.
//
// korvan_item_revision(props): the revision property of a change item's property list (what
// TChangeItemRecord::GetUIntProp2 reads), as the revision column stores it; NULL when the list
// has none. It is defined on the connection before the statement is first prepared there.
//
// States:
//   made (statement taken from the database's statement cache, or prepared, and bound)
//   --Next--> rows read one at a time --no row left--> ended (statement reset; Next false)
//   destruction: the statement is reset and goes back to the cache.
// A query is made for one change and lives no longer than the read of that change's files.
//
// Used outside a transaction, by one thread: the calling context's connection.

#include <cstdint>
#include <optional>

#include "vdb/tables/ChangeTables.h"
#include "vdb/tables/FileTables.h"
#include "vdb_sqlite/CSQLiteStatement.h"

namespace KORVAN::VDB {

class CDatabaseSQLite;
class CTable;
class CTablePeerSQLite;

class CChangeFileQuerySQLite {
 public:
  // What a row held beside its change item.
  struct TFound {
    bool File = false;
    bool Revision = false;
  };

  // Whether the query can read these tables: open SQLite tables of one read-only database whose
  // columns the query names (a database from before a column was added cannot be read so,
  // and is read item by item). Prepares the query once on the calling context's connection.
  static bool IsAvailable(CTable& items, CTable& files, CTable& revisions);

  // The query of the change's items, with revisions looked for in `streamId`. The tables must
  // be those IsAvailable accepted.
  CChangeFileQuerySQLite(CTable& items, CTable& files, CTable& revisions, std::uint32_t changeId,
                         std::uint32_t streamId);
  ~CChangeFileQuerySQLite();
  CChangeFileQuerySQLite(const CChangeFileQuerySQLite&) = delete;
  CChangeFileQuerySQLite& operator=(const CChangeFileQuerySQLite&) = delete;

  // The next item; `file` and `revision` are filled where the row holds them (what they held
  // is left otherwise). None when the change has no further item.
  std::optional<TFound> Next(TChangeItemRecord& item, TFileRecord& file, TFileRevRecord& revision);

 private:
  CTablePeerSQLite& m_items;
  CTable& m_files;
  CTable& m_revisions;
  CDatabaseSQLite& m_database;
  CSQLiteStatement m_statement;
  bool m_ended = false;
};

}  // namespace KORVAN::VDB
