// The stored-query contract (see the header). The reference side is the C++ form of every
// index over SQLite's tables; the side under test runs Execute on the back end's own fixture.

#include "support/StoredQueryContract.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/TempDir.h"
#include "vcm/DateTime.h"
#include "vdb/CBinReadPeer.h"
#include "vdb/CBinWritePeer.h"
#include "vdb/CBinaryTable.h"
#include "vdb/CDatabase.h"
#include "vdb/CIterator.h"
#include "vdb/CStoredQuery.h"
#include "vdb/CTablePeer.h"
#include "vdb/CTransaction.h"
#include "vdb/ConnectionString.h"
#include "vdb/DatabaseExceptions.h"
#include "vdb/tables/ChangeTables.h"
#include "vdb/tables/FileTables.h"
#include "vdb/tables/RecordCatalogue.h"
#include "vdb/tables/ServerTables.h"
#include "vdb/tables/StreamDataTables.h"
#include "vdb/tables/StreamTables.h"
#include "vdb/tables/WorkspaceTables.h"

namespace KORVAN::VDB::Test {

GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(StoredQueryContractTest);

std::string StoredQueryContractName(const ::testing::TestParamInfo<StoredQueryBackEnd>& info) {
  return info.param.name;
}

void StoredQueryContractTest::SetUp() {
  if (GetParam().unavailable != nullptr) {
    if (const char* reason = GetParam().unavailable()) GTEST_SKIP() << reason;
  }
}

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kTimeoutMs = 5000;

// ---- rows as text -----------------------------------------------------------------------------

std::string Hex(const std::uint8_t* data, std::size_t length) {
  std::string text;
  char pair[3];
  for (std::size_t i = 0; i < length; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", data[i]);
    text += pair;
  }
  return text;
}

// Every field of the record by name and value, so that two rows compare field by field.
std::string Describe(const TFieldEntry* fields, const TRecordBase& record) {
  std::string text;
  for (std::int32_t field = 0; fields[field].Name != nullptr; ++field) {
    text += fields[field].Name;
    text += '=';
    VisitField(record, field, fields[field].Type, [&](auto tag, const auto& member) {
      constexpr FieldType kType = decltype(tag)::kType;
      using Member = std::remove_cvref_t<decltype(member)>;
      if constexpr (std::is_integral_v<Member>) {
        text += std::to_string(member);
      } else if constexpr (std::is_same_v<Member, std::string>) {
        text += '"' + member + '"';
      } else if constexpr (kType == FieldType::Timestamp) {
        text += std::to_string(DateToMilliseconds(member));
      } else if constexpr (kType == FieldType::Properties) {
        text += Hex(member.GetData(), static_cast<std::size_t>(member.GetLength()));
      } else if constexpr (kType == FieldType::UInt32Array) {
        for (const std::uint32_t value : member) text += std::to_string(value) + ',';
      } else if constexpr (kType == FieldType::Integrations) {
        for (const VCM::TIntegration& entry : member) {
          text += std::to_string(entry.Stream) + '/' + std::to_string(entry.File) + '/' +
                  std::to_string(entry.BaseRevision) + ',';
        }
      } else if constexpr (kType == FieldType::SHA1) {
        text += Hex(member.data(), member.size());
      } else if constexpr (kType == FieldType::Identity) {
        text += Hex(member.GetData(), VCM::TIdentity::kLength);
      } else if constexpr (kType == FieldType::FilePath) {
        text += member.ToWindowsString();
      } else {
        text += '?';
      }
    });
    text += ';';
  }
  return text;
}

// ---- databases --------------------------------------------------------------------------------

std::unique_ptr<CDatabase> OpenSQLite(const fs::path& folder) {
  return CDatabase::CreateFromConnectionString(
      "type=sqlite;path=" + QuoteConnectionValue((folder / "x").string()) + ";create=1");
}

// Adds records to one table in a transaction, keeping the ids they carry.
template <typename Table>
class CRows {
 public:
  CRows(CDatabase& database, CTransaction& transaction) : m_table(database) {
    EXPECT_TRUE(m_table.Open({}, &transaction, true));
    m_rows.Open(&m_table, 0, &transaction);
  }
  template <typename Record>
  void Add(Record record) {
    m_rows.Add(record, true);
  }

 private:
  Table m_table;
  CIterator m_rows;
};

VCM::CPropertyList Props(std::uint8_t value) {
  VCM::CPropertyList props;
  props.AddProperty(7, &value, 1);
  return props;
}

wxDateTime Date(int year, int month, int day) {
  return VCM::MakeDateTimeUTC(year, month, day, 12, 0, 0, 0);
}

// The revision data the fixture stores: (store, file, stream, revision).
struct TRevisionData {
  const char* Store;
  std::uint32_t File;
  std::uint32_t Stream;
  std::uint32_t Revision;
};
constexpr TRevisionData kRevisionData[] = {
    {"revision", 100, 1, 1}, {"revision", 100, 2, 1}, {"revdelta", 101, 2, 2},
    {"fwddelta", 101, 2, 1}, {"fwddelta", 101, 1, 1},
};

// The tables the fixture fills; the stored-procedure indexes read and delete in them.
constexpr const char* kFixtureTables[] = {
    // clang-format off
    "stream", "streamdata", "streamdatahistory", "streamdata_stats2", "mergepathchanges",
    "workspace_changeitemaction", "event", "change", "citems", "filerev",
    // clang-format on
};

void AddStreams(CDatabase& database, CTransaction& transaction) {
  CRows<CStreamTable> rows(database, transaction);
  const std::pair<const char*, std::uint8_t> streams[] = {
      {"main", 0},
      {"\\pendingdeletion$$7", 0},
      {"\\PENDINGDELETION$$8", 0},   // LIKE ignores the case of ASCII letters
      {"\\pendingdeletion$$9", 1},   // a folder
      {"x\\pendingdeletion$$1", 0},  // the prefix not at the start
      {"pendingdeletion$$2", 0},     // no backslash
  };
  std::uint32_t id = 0;
  for (const auto& [name, folder] : streams) {
    TStreamRecord stream;
    stream.ID = ++id;
    stream.Name = name;
    stream.IsFolder = folder;
    stream.Props = Props(static_cast<std::uint8_t>(id));
    rows.Add(stream);
  }
}

void AddStreamData(CDatabase& database, CTransaction& transaction) {
  struct TItem {
    std::uint32_t ID, StreamID, ParentID;
    const char* Name;
    std::uint8_t Type;
    std::uint32_t ProjectID, OwnerID;
    std::uint8_t Priority;
    std::uint32_t State;
  };
  constexpr TItem kItems[] = {
      {1, 1, 0, "Proj", 0, 0, 7, 0, 0},      // project 1
      {2, 2, 1, "V1", 1, 1, 7, 3, 0},        // its versions
      {3, 3, 1, "V2", 1, 1, 7, 1, 0},        //
      {4, 4, 1, "V3", 1, 1, 7, 2, 1},        //   completed
      {5, 0, 1, "V4", 1, 1, 7, 4, 0},        //   without a stream
      {6, 1, 1, "alpha", 2, 1, 7, 5, 0},     // a feature
      {7, 1, 1, "ALPHA", 3, 1, 8, 2, 0},     // a task
      {8, 1, 1, "Alphabet", 2, 1, 7, 1, 2},  // a closed feature
      {9, 2, 3, "alpha", 4, 1, 7, 0, 0},     // a release under a version
      {10, 5, 1, "folder", 5, 1, 8, 5, 3},   // a rejected folder
      {11, 6, 0, "Other", 0, 0, 7, 0, 0},    // project 11
      {12, 6, 11, "OV", 1, 11, 7, 0, 0},     //   its version
      {13, 7, 1, "V5", 1, 1, 7, 1, 0},       // a version of 1 without statistics
  };
  CRows<CStreamDataTable> rows(database, transaction);
  for (const TItem& item : kItems) {
    TStreamDataRecord record(item.ID);
    record.StreamID = item.StreamID;
    record.ParentID = item.ParentID;
    record.Name = item.Name;
    record.Type = item.Type;
    record.ProjectID = item.ProjectID;
    record.OwnerID = item.OwnerID;
    record.Priority = item.Priority;
    record.State = item.State;
    record.Props = Props(static_cast<std::uint8_t>(item.ID));
    rows.Add(record);
  }

  struct TEntry {
    std::uint32_t ID;
    wxDateTime Timestamp;
    std::uint32_t ChangeRef, StreamDataID;
  };
  const TEntry entries[] = {
      {1, Date(2024, 1, 5), 0, 6},       {2, Date(2024, 1, 3), 4, 6},
      {3, Date(2024, 1, 4), 5, 7},       {4, Date(2024, 1, 3), 0, 8},  // the same time as entry 2
      {5, Date(2024, 1, 1), 9, 8},                                     // before the time asked for
      {6, wxDateTime(), 0x80000001u, 7},  // a change SQLite holds as negative; no time
  };
  CRows<CStreamDataHistoryTable> history(database, transaction);
  for (const TEntry& entry : entries) {
    TStreamDataHistoryRecord record;
    record.ID = entry.ID;
    record.Timestamp = entry.Timestamp;
    record.ChangeRef = entry.ChangeRef;
    record.StreamDataID = entry.StreamDataID;
    record.Name = "h" + std::to_string(entry.ID);
    history.Add(record);
  }

  const std::pair<std::uint32_t, const char*> stats[] = {
      {1, "2024-01-02"},  {1, "2024-03-01"}, {2, "2024-02-01"},  {2, "2024-04-01"},
      {2, "2024-03-15"},  {3, "2024-01-01"}, {4, "2024-05-01"},  {5, "2024-05-01"},
      {12, "2024-05-01"}, {6, "2024-05-01"}, {99, "2024-01-01"},
  };
  CRows<CStreamDataStatsTable> statistics(database, transaction);
  std::uint32_t id = 0;
  for (const auto& [item, date] : stats) {
    TStreamDataStatsRecord record;
    record.ID = ++id;
    record.ProjectOrVersionID = item;
    record.Date = date;
    record.nOpenFeatures = id * 10;
    record.nMovedOutTasksFromHere = id;
    record.Props = Props(static_cast<std::uint8_t>(100 + id));
    statistics.Add(record);
  }
}

void AddWorkspaceRows(CDatabase& database, CTransaction& transaction) {
  struct TChange {
    std::uint32_t ID, ChangeRef, Src, Dst;
    std::uint16_t State;
  };
  constexpr TChange kChanges[] = {
      {1, 5, 3, 1, 1}, {2, 2, 2, 1, 1}, {3, 7, 2, 1, 0}, {4, 1, 1, 2, 1}, {5, 3, 2, 1, 1},
  };
  CRows<CMergePathChangeTable> merges(database, transaction);
  for (const TChange& change : kChanges) {
    TMergePathChangeRecord record;
    record.ID = change.ID;
    record.ChangeRef = change.ChangeRef;
    record.SrcStreamID = change.Src;
    record.DstStreamID = change.Dst;
    record.State = change.State;
    merges.Add(record);
  }

  CRows<CWSChangeItemActionTable> actions(database, transaction);
  for (const auto& [id, stream] : {std::pair<std::uint32_t, std::uint32_t>{1, 5}, {2, 6}, {3, 5}}) {
    TWSChangeItemActionRecord record;
    record.ID = id;
    record.Stream = stream;
    record.File = 10 * id;
    record.Properties = Props(static_cast<std::uint8_t>(id));
    actions.Add(record);
  }

  CRows<CEventTable> events(database, transaction);
  for (std::uint32_t id = 1; id <= 3; ++id) {
    TEventRecord record;
    record.ID = id;
    record.MsgID = 40 + id;
    record.Param1 = "p" + std::to_string(id);
    events.Add(record);
  }
}

void AddChanges(CDatabase& database, CTransaction& transaction) {
  struct TChange {
    std::uint32_t ID;
    const char* ChangeID;
    std::uint32_t RefNo, StreamID;
    const char* Description;
    const char* Client;
  };
  constexpr TChange kChanges[] = {
      {1, "c-1", 1, 1, "fix the parser", "alice"},
      {2, "c-2", 2, 1, "Add feature", "bob"},
      {3, "c-3", 3, 2, "parser cleanup", "carol"},
      {4, "c-4", 5, 1, "docs", "PARSE-bot"},
      {5, "c-5", 4, 1,
       "\xC3\xBCn\xC3\xAF"
       "code parser",
       "dave"},
  };
  CRows<CChangeTable> changes(database, transaction);
  for (const TChange& change : kChanges) {
    TChangeRecord record;
    record.ID = change.ID;
    record.ChangeID = change.ChangeID;
    record.RefNo = change.RefNo;
    record.StreamID = change.StreamID;
    record.Description = change.Description;
    record.Client = change.Client;
    changes.Add(record);
  }

  struct TItem {
    std::uint32_t ChangeID, Item;
    std::uint16_t Type;
    std::uint32_t FileID;
  };
  constexpr TItem kItems[] = {
      {1, 1, 1, 100},                  // change RefNo 1: below the RefNo asked for
      {2, 1, 1, 101},                  // file 101 changes again in change 4
      {2, 2, 3, 102}, {2, 3, 2, 103},  // type 2 is left out
      {3, 1, 1, 104},                  // stream 2
      {3, 2, 1, 106}, {4, 1, 3, 101}, {4, 2, 1, 105}, {5, 1, 1, 106}, {5, 2, 1, 107},
  };
  CRows<CChangeItemTable> items(database, transaction);
  for (const TItem& item : kItems) {
    TChangeItemRecord record;
    record.ChangeID = item.ChangeID;
    record.Item = item.Item;
    record.Type = item.Type;
    record.FileID = item.FileID;
    items.Add(record);
  }
}

void AddFileRevisions(CDatabase& database, CTransaction& transaction, bool withData) {
  struct TRevision {
    std::uint32_t ID, StreamID, Revision, Options;
    bool Integrated;
  };
  constexpr TRevision kRevisions[] = {
      {100, 1, 1, 0x10, true}, {100, 1, 2, 0, false},    {100, 2, 1, 0x11, true},
      {100, 3, 1, 0, false},   {101, 2, 1, 0x10, false}, {101, 2, 2, 0, false},
  };
  CRows<CFileRevTable> revisions(database, transaction);
  for (const TRevision& revision : kRevisions) {
    TFileRevRecord record;
    record.ID = revision.ID;
    record.StreamID = revision.StreamID;
    record.Revision = revision.Revision;
    record.Options = revision.Options;
    if (revision.Integrated) {
      VCM::TIntegration entry;
      entry.Stream = 9;
      entry.File = revision.ID;
      entry.BaseRevision = 1;
      record.Integrations.Add(entry);
    }
    revisions.Add(record);
  }
  if (!withData) return;
  for (const TRevisionData& data : kRevisionData) {
    CBinaryTable store(database);
    ASSERT_TRUE(store.Open(data.Store, &transaction));
    std::unique_ptr<CBinWritePeer> writer(
        store.GetPeer()->CreateBinWritePeer(&transaction, data.File, data.Stream, data.Revision));
    writer->Write("data", 4);
    writer->Finish();
  }
}

// Whether the back end stores revision data yet (the native binary peers come later).
bool StoresRevisionData(CDatabase& database) {
  CTransaction transaction(database, kTimeoutMs);
  CBinaryTable store(database);
  bool stores = store.Open("revision", &transaction);
  try {
    if (stores) delete store.GetPeer()->CreateBinWritePeer(&transaction, 1, 1, 1);
  } catch (const EDatabaseError&) {
    stores = false;
  }
  transaction.Abort();
  return stores;
}

void Populate(CDatabase& database, bool withRevisionData) {
  CTransaction transaction(database, kTimeoutMs);
  AddStreams(database, transaction);
  AddStreamData(database, transaction);
  AddWorkspaceRows(database, transaction);
  AddChanges(database, transaction);
  AddFileRevisions(database, transaction, withRevisionData);
  transaction.Commit();
}

const TCatalogueEntry& CatalogueEntry(const std::string& name) {
  static const std::vector<TCatalogueEntry> catalogue = GetRecordTableCatalogue();
  for (const TCatalogueEntry& entry : catalogue) {
    if (entry.StoredName == name) return entry;
  }
  ADD_FAILURE() << "no table " << name;
  return catalogue.front();
}

// Every fixture table's rows.
std::vector<std::string> Snapshot(CDatabase& database) {
  std::vector<std::string> lines;
  for (const char* name : kFixtureTables) {
    const TCatalogueEntry& entry = CatalogueEntry(name);
    std::unique_ptr<CTable> table = entry.CreateTable(database);
    EXPECT_TRUE(table->Open());
    std::unique_ptr<TRecordBase> record = entry.CreateRecord();
    CIterator rows(table.get(), 0);
    for (bool found = rows.GetFirst(*record); found; found = rows.GetNext(*record))
      lines.push_back(std::string(name) + ": " + Describe(table->GetFields(), *record));
  }
  return lines;
}

// Which of the fixture's revision data remain, one line each.
std::vector<std::string> RevisionLines(const std::function<bool(const TRevisionData&)>& kept) {
  std::vector<std::string> lines;
  for (const TRevisionData& data : kRevisionData) {
    lines.push_back(std::string(data.Store) + " " + std::to_string(data.File) + "/" +
                    std::to_string(data.Stream) + "/" + std::to_string(data.Revision) +
                    (kept(data) ? " kept" : " gone"));
  }
  return lines;
}

std::vector<std::string> RevisionSnapshot(CDatabase& database) {
  return RevisionLines([&](const TRevisionData& data) {
    CBinaryTable store(database);
    EXPECT_TRUE(store.Open(data.Store));
    CBinReadPeer* reader =
        store.GetPeer()->CreateBinReadPeer(nullptr, data.File, data.Stream, data.Revision);
    if (reader == nullptr) return false;
    reader->Release();
    return true;
  });
}

// ---- the procedures -------------------------------------------------------------------------

struct TQueryCase {
  const char* Label;
  const char* Table;   // the stored name of the table or view
  std::int32_t Index;  // its stored-procedure index
  // Puts the parameters into the key fields of a record of the table.
  std::function<void(TRecordBase&)> SetParameters;
  // The rows the fixture gives, worked out by hand from the fixture.
  std::size_t ExpectedRows;
  // The stream whose revision data the procedure deletes; 0 for none.
  std::uint32_t DeletesRevisionsOf = 0;
  // Where the SQLite body is known to be wrong: the rows it gives instead (the others are
  // then compared with the C++ form on SQLite).
  std::optional<std::size_t> SQLiteBodyRows = std::nullopt;
  // Where a back end that folds the case of every letter gives other rows: their number.
  std::optional<std::size_t> FoldedRows = std::nullopt;
};

template <typename Record>
std::function<void(TRecordBase&)> With(std::function<void(Record&)> set) {
  return [set](TRecordBase& record) { set(dynamic_cast<Record&>(record)); };
}
const std::function<void(TRecordBase&)> kNoParameters = [](TRecordBase&) {};

const std::vector<TQueryCase>& Cases() {
  static const std::vector<TQueryCase> cases = {
      {"copy revisions", "filerev", CFileRevTable::kProcedureCopyRevisions, kNoParameters, 3},
      {"integrated revisions of a file in other streams", "filerev",
       CFileRevTable::kProcedureStreamFileIntegrations, With<TFileRevRecord>([](auto& r) {
         r.ID = 100;
         r.StreamID = 1;
       }),
       1, 0, 2},  // SQLite's "length(Integrations) > 4" also takes the revision without any
      {"delete a stream's revisions", "filerev", CFileRevTable::kProcedureDeleteStreamRevisions,
       With<TFileRevRecord>([](auto& r) { r.StreamID = 2; }), 0, 2},
      {"items by parent and name", "streamdata", CStreamDataTable::kProcedureParentName,
       With<TStreamDataRecord>([](auto& r) {
         r.ParentID = 1;
         r.Name = "Alpha";
       }),
       2},
      {"items of a stream", "streamdata", CStreamDataTable::kProcedureStreamID,
       With<TStreamDataRecord>([](auto& r) { r.StreamID = 1; }), 3},
      {"history from a time", "streamdatahistory", CStreamDataHistoryTable::kProcedureFromTime,
       With<TStreamDataHistoryRecord>([](auto& r) { r.Timestamp = Date(2024, 1, 2); }), 4},
      {"history view: open features and tasks", "streamdatahistview",
       CStreamDataHistViewTable::kProcedureItems, With<TStreamDataHistView>([](auto& r) {
         r.ParentID = 1;
         r.FilterType = 1 | 2 | 960;
       }),
       4},
      {"history view: rejected folders of owner 8", "streamdatahistview",
       CStreamDataHistViewTable::kProcedureItems, With<TStreamDataHistView>([](auto& r) {
         r.ParentID = 1;
         r.FilterOwnerID = 8;
         r.FilterType = 1 | 32768 | 4096;
       }),
       1},
      {"history view: open and completed versions", "streamdatahistview",
       CStreamDataHistViewTable::kProcedureItems, With<TStreamDataHistView>([](auto& r) {
         r.ParentID = 1;
         r.FilterType = 16 | 960 | 1024;
       }),
       5},
      {"statistics: latest of a project", "streamdata_statsschildview",
       CStreamDataStatsChildView::kProcedureLatest,
       With<TStreamDataStatsChildView>([](auto& r) { r.ParentID = 1; }), 3},
      {"statistics: two newest rows of an item", "streamdata_statsschildview",
       CStreamDataStatsChildView::kProcedureRows, With<TStreamDataStatsChildView>([](auto& r) {
         r.ProjectOrVersionID = 2;
         r.Type = 2;
       }),
       2},
      {"statistics: rows of a missing item", "streamdata_statsschildview",
       CStreamDataStatsChildView::kProcedureRows, With<TStreamDataStatsChildView>([](auto& r) {
         r.ProjectOrVersionID = 99;
         r.Type = 5;
       }),
       0},
      {"streams pending deletion", "stream", CStreamTable::kProcedureFindPendingDeletion,
       kNoParameters, 2},
      {"stream view", "streamview", CStreamViewTable::kProcedureShow, kNoParameters, 19},
      {"actions of a stream", "workspace_changeitemaction",
       CWSChangeItemActionTable::kProcedureActionsForStream,
       With<TWSChangeItemActionRecord>([](auto& r) { r.Stream = 5; }), 2},
      {"delete all actions", "workspace_changeitemaction",
       CWSChangeItemActionTable::kProcedureDeleteAllActions, kNoParameters, 0},
      {"merge path changes in a state", "mergepathchanges", CMergePathChangeTable::kProcedureState,
       With<TMergePathChangeRecord>([](auto& r) { r.State = 1; }), 4},
      {"merge path changes by source, destination and state", "mergepathchanges",
       CMergePathChangeTable::kProcedureSrcDstState, With<TMergePathChangeRecord>([](auto& r) {
         r.SrcStreamID = 2;
         r.DstStreamID = 1;
         r.State = 1;
       }),
       2},
      {"merge path changes by destination and state", "mergepathchanges",
       CMergePathChangeTable::kProcedureDstState, With<TMergePathChangeRecord>([](auto& r) {
         r.DstStreamID = 1;
         r.State = 1;
       }),
       3},
      {"delete events", "event", CEventTable::kProcedureDeleteEvents, kNoParameters, 0},
      {"all changes", "change", CChangeTable::kProcedureAllChanges, kNoParameters, 5},
      {"changes like a pattern", "change", CChangeTable::kProcedureAllChanges,
       With<TChangeRecord>([](auto& r) { r.Description = "%parse%"; }), 4},
      {"changes like a one-character wildcard", "change", CChangeTable::kProcedureAllChanges,
       With<TChangeRecord>([](auto& r) { r.Description = "_-2"; }), 1},
      {"changes like a pattern in other case outside ASCII", "change",
       CChangeTable::kProcedureAllChanges, With<TChangeRecord>([](auto& r) {
         r.Description =
             "%\xC3\x9C"
             "N%";
       }),
       0, 0, std::nullopt, 1},
      {"latest file changes of a stream", "citems_fileidvw",
       CChangeItemFileIDView::kProcedureStreamFiles, With<TChangeItemFileIDRec>([](auto& r) {
         r.StreamID = 1;
         r.ChangeRef = 2;
       }),
       5},
  };
  return cases;
}

// Two lists of lines equal; a difference is shown as the first lines that differ.
void ExpectSameLines(const std::vector<std::string>& actual,
                     const std::vector<std::string>& expected) {
  EXPECT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < std::min(actual.size(), expected.size()); ++i) {
    if (actual[i] != expected[i]) {
      ADD_FAILURE() << "line " << i << ":\n  " << actual[i] << "\nexpected\n  " << expected[i];
      return;
    }
  }
}

struct TOutcome {
  std::vector<std::string> Rows;
  std::vector<std::string> Tables;     // what the fixture tables hold afterwards
  std::vector<std::string> Revisions;  // and the revision data; empty where none are stored
  bool Skipped = false;
};

enum class Runner { Execute, StoredQuery };

// A back end and how the procedures run on it, with the fixture databases it uses.
class CRunSide {
 public:
  CRunSide(const StoredQueryBackEnd& backEnd, Runner runner, fs::path folder)
      : m_backEnd(backEnd), m_runner(runner), m_folder(std::move(folder)) {}
  // Runs the case in a transaction that then commits: a procedure that deletes in a fresh
  // fixture database, the others in one fixture they share (they change nothing). A view that
  // cannot open on the back end runs its C++ form unopened (CStoredQuery needs only its lists).
  TOutcome Run(const TQueryCase& test) {
    TOutcome outcome;
    const TCatalogueEntry& entry = CatalogueEntry(test.Table);
    std::unique_ptr<CTable> table = entry.CreateTable(*m_shared.first);
    const char* body = table->GetIndexes()[test.Index].SqlServerBody;
    std::pair<std::unique_ptr<CDatabase>, bool> fresh;
    if (std::string_view(body).find("DELETE") != std::string_view::npos) fresh = Fixture();
    auto& [database, withRevisionData] = fresh.first != nullptr ? fresh : m_shared;
    if (database == nullptr) return outcome;
    // A back end that stores no revision data yet cannot delete them.
    outcome.Skipped = test.DeletesRevisionsOf != 0 && !withRevisionData;
    if (outcome.Skipped) return outcome;
    table = entry.CreateTable(*database);
    {
      CTransaction transaction(*database, kTimeoutMs);
      Runner runner = m_runner;
      if (m_backEnd.viewsUnopened && table->GetDescriptor().IsView) {
        runner = Runner::StoredQuery;
      } else {
        EXPECT_TRUE(table->Open({}, &transaction));
      }
      std::unique_ptr<TRecordBase> parameters = entry.CreateRecord();
      test.SetParameters(*parameters);
      const TFieldEntry* fields = table->GetFields();
      if (runner == Runner::Execute) {
        CIterator rows(table.get(), test.Index, &transaction);
        const std::int32_t count = table->GetIndexes()[test.Index].FieldCount;
        for (bool found = rows.Execute(*parameters, count); found;
             found = rows.GetNext(*parameters))
          outcome.Rows.push_back(Describe(fields, *parameters));
      } else {
        for (const auto& row : CStoredQuery::Run(*table, test.Index, *parameters, &transaction))
          outcome.Rows.push_back(Describe(fields, *row));
      }
      transaction.Commit();
    }
    table.reset();
    outcome.Tables = Snapshot(*database);
    if (withRevisionData) outcome.Revisions = RevisionSnapshot(*database);
    return outcome;
  }

  void Start() { m_shared = Fixture(); }

 private:
  // A new database with the fixture rows, and whether it holds revision data.
  std::pair<std::unique_ptr<CDatabase>, bool> Fixture() {
    const fs::path folder = m_folder / std::to_string(++m_databases);
    fs::create_directories(folder);
    std::unique_ptr<CDatabase> database = m_backEnd.open(folder);
    if (database == nullptr) {
      ADD_FAILURE() << "no database in " << m_folder;
      return {};
    }
    const bool withRevisionData = StoresRevisionData(*database);
    Populate(*database, withRevisionData);
    return {std::move(database), withRevisionData};
  }

  StoredQueryBackEnd m_backEnd;
  Runner m_runner;
  fs::path m_folder;
  std::int32_t m_databases = 0;
  std::pair<std::unique_ptr<CDatabase>, bool> m_shared;
};

// The revision data a case leaves, worked out from the fixture.
std::vector<std::string> ExpectedRevisions(const TQueryCase& test) {
  return RevisionLines(
      [&](const TRevisionData& data) { return data.Stream != test.DeletesRevisionsOf; });
}

// The rows a case gives on the back end: the hand-worked number, or where the back end's text
// is known to differ by design, the number it gives instead.
std::size_t ExpectedRowsOn(const StoredQueryBackEnd& backEnd, const TQueryCase& test) {
  if (backEnd.runsSQLiteFirstStatement && test.SQLiteBodyRows) return *test.SQLiteBodyRows;
  if (backEnd.foldsCaseOutsideAscii && test.FoldedRows) return *test.FoldedRows;
  return test.ExpectedRows;
}

// Whether the index's query asks for an order of its rows.
bool AsksForOrder(const TQueryCase& test) {
  KORVAN::Test::TempDir dir;
  const std::unique_ptr<CDatabase> database = OpenSQLite(dir.Path());
  const std::unique_ptr<CTable> table = CatalogueEntry(test.Table).CreateTable(*database);
  const TIndexEntry& index = table->GetIndexes()[test.Index];
  for (const char* text : {index.SqlServerBody, index.SqliteBody}) {
    if (text != nullptr && std::string_view(text).find("ORDER BY") != std::string_view::npos)
      return true;
  }
  return false;
}

std::vector<std::string> Sorted(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

}  // namespace

// Every procedure through Execute on the back end against the C++ form through SQLite's tables:
// the same rows in the same order, the same tables left behind. SQLite runs only the first
// statement of a text, so "_delstreamrevs" leaves the revision data there; every other back
// end deletes them, which is compared with the fixture. Where a case knows the back end's text
// to give other rows by design, only their number is compared.
TEST_P(StoredQueryContractTest, EveryProcedureYieldsTheRowsOfItsQuery) {
  KORVAN::Test::TempDir dir;
  const StoredQueryBackEnd reference{"SQLite", &OpenSQLite};
  CRunSide query(reference, Runner::StoredQuery, dir / "cpp");
  CRunSide side(GetParam(), Runner::Execute, dir / "side");
  query.Start();
  side.Start();
  for (const TQueryCase& test : Cases()) {
    SCOPED_TRACE(test.Label);
    const TOutcome expected = query.Run(test);
    EXPECT_EQ(expected.Rows.size(), test.ExpectedRows);
    const TOutcome outcome = side.Run(test);
    if (outcome.Skipped) {
      std::printf("[ SKIPPED  ] %s: no revision data on this back end yet\n", test.Label);
      continue;
    }
    const std::size_t rows = ExpectedRowsOn(GetParam(), test);
    EXPECT_EQ(outcome.Rows.size(), rows);
    if (rows == test.ExpectedRows) {
      if (GetParam().ordersOnlyAsAsked && !AsksForOrder(test)) {
        ExpectSameLines(Sorted(outcome.Rows), Sorted(expected.Rows));
      } else {
        ExpectSameLines(outcome.Rows, expected.Rows);
      }
    }
    ExpectSameLines(outcome.Tables, expected.Tables);
    if (!outcome.Revisions.empty() && !GetParam().runsSQLiteFirstStatement) {
      ExpectSameLines(outcome.Revisions, ExpectedRevisions(test));
    }
  }
}

// The reading rules of a procedure index: Execute gives every row whatever the row limit and
// key filter; GetLast finds nothing.
TEST_P(StoredQueryContractTest, ProcedureIndexesIgnoreLimitsAndFilters) {
  KORVAN::Test::TempDir dir;
  std::unique_ptr<CDatabase> database = GetParam().open(dir.Path());
  ASSERT_NE(database, nullptr);
  Populate(*database, StoresRevisionData(*database));
  CMergePathChangeTable table(*database);
  ASSERT_TRUE(table.Open());
  CIterator rows(&table, CMergePathChangeTable::kProcedureState);
  TMergePathChangeRecord record;
  auto countRows = [&] {
    record.State = 1;
    std::int32_t count = 0;
    for (bool found = rows.Execute(record, 1); found; found = rows.GetNext(record)) ++count;
    return count;
  };
  rows.SetMaxRecords(1);
  EXPECT_EQ(countRows(), 4);
  record.State = 0;
  rows.SetKeyFilter(record, 1, KeyFilterMode::Prefix);
  EXPECT_EQ(countRows(), 4);

  EXPECT_FALSE(rows.GetLast(record));
}

// Every stored-procedure index of the catalogue has its C++ form and a case above.
TEST_P(StoredQueryContractTest, EveryStoredProcedureIndexHasAQueryAndACase) {
  KORVAN::Test::TempDir dir;
  std::unique_ptr<CDatabase> database = GetParam().open(dir.Path());
  ASSERT_NE(database, nullptr);
  std::set<std::pair<std::string, std::int32_t>> covered;
  for (const TQueryCase& test : Cases()) covered.emplace(test.Table, test.Index);
  std::int32_t procedures = 0;
  for (const TCatalogueEntry& entry : GetRecordTableCatalogue()) {
    const std::unique_ptr<CTable> table = entry.CreateTable(*database);
    const TIndexEntry* indexes = table->GetIndexes();
    for (std::int32_t i = 0; i < CountIndexEntries(indexes); ++i) {
      if (!IsStoredProcedureIndex(indexes[i])) continue;
      ++procedures;
      SCOPED_TRACE(std::string(entry.StoredName) + " " + indexes[i].ProcedureSuffix);
      EXPECT_NE(indexes[i].Query, nullptr);
      EXPECT_TRUE(covered.count({entry.StoredName, i}) == 1);
    }
  }
  // No case names an index that is no procedure.
  EXPECT_EQ(static_cast<std::size_t>(procedures), covered.size());
}

}  // namespace KORVAN::VDB::Test
