/*
 * Moves issue type definitions from a repository database to the server database and renumbers
 * what refers to them. MigrateIssues drives it: each old type is either matched with a server type
 * of the same name or copied, and both ways fill one shared CIssueConverterData with old id to new
 * id maps. Only when the maps cover the old types are the repository's own records rewritten
 * through them, and the old definition tables are dropped last. Two transactions are in play, one
 * per database, and this code commits neither.
 */
#include "issues/CIssueConverter.h"

#include <algorithm>
#include <memory>
#include <string_view>

#include "issues/CIssuePropBag.h"
#include "issues/IExpression.h"
#include "issues/IssueSchemaTables.h"
#include "server/CAppBase.h"
#include "server/EventRows.h"
#include "vcm/EBaseException.h"
#include "vdb/CDatabase.h"
#include "vdb/CIterator.h"
#include "vdb/CTablePeer.h"
#include "vdb/CTransaction.h"
#include "vdb/tables/ClientTables.h"
#include "vdb/tables/IssueHistoryTables.h"

namespace KORVAN::VSO {

namespace {

using VDB::CIterator;
using VDB::KeyFilterMode;

// Logical user codes that id lists keep unmapped.
constexpr std::uint32_t kAll = VDB::LogicalUser::kAll;
constexpr std::uint32_t kPerformer = VDB::LogicalUser::kActionPerformer;
constexpr std::uint32_t kOwner = VDB::LogicalUser::kIssueOwner;
// Kept in the lists of invalid end users and operators, but not in NotifiedUsers, where it stays
// only if the user map has it.
constexpr std::uint32_t kNone = VDB::LogicalUser::kNone;

// Old issue_type Props items holding the repository's counters.
constexpr std::uint16_t kPropLastChangeYear = 2;
constexpr std::uint16_t kPropLastChangeMonth = 3;
constexpr std::uint16_t kPropLastChangeDay = 4;
// Read as a 32-bit value, while the year, month and day items above are read as 16-bit ones.
constexpr std::uint16_t kPropLastChangeNo = 5;

using TSchemaTables = TIssueSchemaTables;

// Calls fn(record) for each record whose first key field equals the key record's, reading for
// update when asked; fn returns false to stop.
template <typename Record, typename Fn>
void ForEachOf(VDB::CTable& table, std::int32_t index, VDB::CTransaction& transaction,
               const Record& key, bool lock, Fn fn) {
  // The iterator is handed to fn as well, so that a callback can update the record it was just
  // given. That needs lock to be true; the callers that only read or copy pass false.
  CIterator iterator(&table, index, &transaction);
  // The 1 is the number of key fields compared, so a caller fills in only the first key field of
  // the key record and may leave the rest at their defaults.
  iterator.SetKeyFilter(key, 1, KeyFilterMode::Prefix);
  Record record;
  for (bool found = iterator.GetFirst(record, lock); found;
       found = iterator.GetNext(record, lock)) {
    if (!fn(record, iterator)) return;
  }
}

// Every record of the table in primary-key order, read for update.
template <typename Record, typename Fn>
void ForEachRecord(VDB::CTable& table, VDB::CTransaction& transaction, Fn fn) {
  // Index 0 is walked without a filter, and the callback has no way to stop early.
  CIterator iterator(&table, 0, &transaction);
  Record record;
  for (bool found = iterator.GetFirst(record, true); found; found = iterator.GetNext(record, true))
    fn(record, iterator);
}

// Adds a copy of each source record under the key (first key field of index 1), with the
// new parent set by setParent and a new id; records old id -> new id in the map, if any.
template <typename Record, typename SetParent>
void CopyRecords(VDB::CTable& from, VDB::CTransaction& sourceTransaction, const Record& key,
                 VDB::CTable& to, VDB::CTransaction& serverTransaction, IdMap* map,
                 SetParent setParent) {
  // The target has its own iterator on the server transaction, apart from the one that walks the
  // source.
  CIterator added(&to, 0, &serverTransaction);
  ForEachOf(from, 1, sourceTransaction, key, false, [&](Record& record, CIterator&) {
    // The old id must be saved before it is cleared: Add puts the new id into the same record, and
    // the map needs both. An old id 7 added as 12 gives the entry 7 to 12.
    const std::uint32_t oldId = record.ID;
    record.ID = 0;
    setParent(record);
    added.Add(record);
    if (map != nullptr) map->SetAt(oldId, record.ID);
    return true;
  });
}

// An id that the map lacks comes back unchanged: with the single entry 7 to 12, 7 gives 12 and 9
// gives 9. An empty map therefore changes nothing.
std::uint32_t Mapped(const IdMap& map, std::uint32_t id) {
  std::uint32_t mapped = 0;
  return map.Lookup(id, mapped) ? mapped : id;
}

// Each id through the map, in place; ids absent from the map stay.
void MapInPlace(const IdMap& map, CArray<std::uint32_t>& ids) {
  for (std::uint32_t& id : ids) id = Mapped(map, id);
}

// The ids that the map knows, mapped; the special ids kept; others dropped.
CArray<std::uint32_t> MapOrDrop(const IdMap& map, const CArray<std::uint32_t>& ids,
                                std::initializer_list<std::uint32_t> special = {}) {
  // The special codes are tested first, so they survive even if the map has an entry of the same
  // number. With the entry 7 to 12 and kAll as special, the list 7, 9, kAll becomes 12, kAll.
  // Order is kept and duplicates are not removed.
  CArray<std::uint32_t> result;
  for (const std::uint32_t id : ids) {
    std::uint32_t mapped = 0;
    if (std::find(special.begin(), special.end(), id) != special.end())
      result.Add(id);
    else if (map.Lookup(id, mapped))
      result.Add(mapped);
  }
  return result;
}

// A field-value list with each item's id through the field map; empty items are dropped.
VCM::CPropertyList MapFieldValues(const VCM::CPropertyList& values, const IdMap& fieldMap) {
  // The list is built anew rather than changed in place, as the item ids themselves change. The
  // values are copied byte for byte.
  VCM::CPropertyList result;
  std::int32_t offset = 0;
  for (VCM::TPropertyItem item; values.NextItem(offset, item);) {
    if (item.Length == 0) continue;
    result.AppendItem(static_cast<std::uint16_t>(Mapped(fieldMap, item.Id)), item.Value,
                      item.Length);
  }
  return result;
}

// A missing item counts as 0. The result is widened to 32 bits, so callers cast it back for 16-bit
// fields.
std::uint32_t GetUInt16Or0(const VCM::CPropertyList& props, std::uint16_t id) {
  std::uint16_t value = 0;
  return props.GetUInt16(id, value) ? value : 0;
}

std::uint32_t GetUInt32Or0(const VCM::CPropertyList& props, std::uint16_t id) {
  std::uint32_t value = 0;
  return props.GetUInt32(id, value) ? value : 0;
}

bool TableExists(VDB::CDatabase& database, VDB::CTable& table, VDB::CTransaction& transaction) {
  // A peer made just for this question and owned here, so the table object need not be opened
  // first. If the database gives no peer, the table counts as absent.
  std::unique_ptr<VDB::CTablePeer> peer(database.CreateTablePeer(table));
  return peer != nullptr && peer->Exists(&transaction, {});
}

// Rewrites every "<prefix><number>" of the text through the map.
std::string RewriteNumbers(const std::string& text, const std::string& prefix, const IdMap& map) {
  // Works in one pass from left to right and copies the text between the numbers as it is. The
  // search resumes behind each replaced number, so a new number is never mapped again: with 3 to 5
  // and 5 to 9 in the map, a 3 ends as 5. The prefix must not be empty, or the search would not
  // move on.
  std::string out;
  std::size_t position = 0;
  for (std::size_t found = text.find(prefix); found != std::string::npos;
       found = text.find(prefix, position)) {
    const std::size_t numberStart = found + prefix.size();
    std::size_t end = numberStart;
    // A sign belongs to the number, since ids are written as signed decimals. An id with the top
    // bit set appears negative and is found in the map by its unsigned value.
    if (end < text.size() && (text[end] == '-' || text[end] == '+')) ++end;
    // Marks where digits must begin; if end does not move past it, there was no number, even if a
    // sign was read.
    const std::size_t digits = end;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    std::uint32_t mapped = 0;
    if (end == digits ||
        !map.Lookup(static_cast<std::uint32_t>(VCE::IExpression::ParseDecimal(
                        std::string_view(text).substr(numberStart, end - numberStart))),
                    mapped)) {
      // No number, or one the map lacks: the text stays as it is.
      out.append(text, position, numberStart - position);
      // Resumes right behind the prefix, so the digits that were left alone go out with the next
      // piece of text.
      position = numberStart;
      continue;
    }
    out.append(text, position, numberStart - position);
    out += std::to_string(static_cast<std::int32_t>(mapped));
    position = end;
  }
  out.append(text, position, std::string::npos);
  return out;
}

// The condition texts of a saved view, renumbered; stored as UTF-8 with a terminating zero.
VCM::CPropertyList ConvertFilters(const VCM::CPropertyList& filters,
                                  const CIssueConverterData& data) {
  // The parser needs a property bag, but the condition is only built and printed here, never
  // evaluated, so an empty record will do.
  VDB::TIssueRecord empty;
  VDB::CIssuePropBag bag(empty);
  VCM::CPropertyList result;
  std::int32_t offset = 0;
  for (VCM::TPropertyItem item; filters.NextItem(offset, item);) {
    // Filters are UTF-8 texts up to their terminating zero.
    std::string text(reinterpret_cast<const char*>(item.Value), item.Length);
    // Without a zero in the text, find gives npos and min keeps the full length.
    text.resize(std::min(text.size(), text.find('\0')));
    // The maps are applied while parsing, so GetTagText already prints new ids. A text that gives
    // no condition is kept as it was.
    if (auto condition = VCE::IExpression::CreateFromText(text, &bag, &data.TypeMap, &data.FieldMap,
                                                          &data.StateMap))
      text = condition->GetTagText();
    // The item id is itself an issue type id, so it goes through the type map too.
    result.SetString(static_cast<std::uint16_t>(Mapped(data.TypeMap, item.Id)), text);
  }
  return result;
}

// Finds the record of `name` among the records of one type of the server; false when none.
template <typename Record>
bool FindByName(VDB::CTable& table, VDB::CTransaction& transaction, const Record& key,
                const std::string& name, Record& found) {
  // Stops at the first record with the name in index order. When there is none, found is left
  // untouched, so the caller must look at the result before using it.
  bool any = false;
  ForEachOf(table, 1, transaction, key, false, [&](const Record& record, CIterator&) {
    if (record.Name != name) return true;
    found = record;
    any = true;
    return false;
  });
  return any;
}

// Counts by walking the records of one type on index 1, with the same key as FindByName.
template <typename Record>
std::int32_t CountOf(VDB::CTable& table, VDB::CTransaction& transaction, const Record& key) {
  std::int32_t count = 0;
  ForEachOf(table, 1, transaction, key, false, [&](const Record&, CIterator&) {
    ++count;
    return true;
  });
  return count;
}

// Matches the old type's records of one kind (fields, states or actions) with the server
// type's by name; `same` compares what else must agree. Records the map.
template <typename Record, typename Same>
bool MatchRecords(VDB::CTable& oldTable, VDB::CTransaction& sourceTransaction,
                  VDB::CTable& serverTable, VDB::CTransaction& serverTransaction,
                  const Record& oldKey, const Record& serverKey, IdMap& map, Same same) {
  // Each old record must have a server record of the same name that same accepts; the first miss
  // ends the walk. Entries already put into the map stay there after a failure.
  bool matched = true;
  std::int32_t count = 0;
  ForEachOf(oldTable, 1, sourceTransaction, oldKey, false, [&](const Record& old, CIterator&) {
    ++count;
    Record server;
    if (!FindByName(serverTable, serverTransaction, serverKey, old.Name, server) ||
        !same(old, server)) {
      matched = false;
      return false;
    }
    map.SetAt(old.ID, server.ID);
    return true;
  });
  // The counts catch extra server records: three old fields that are all found among four server
  // fields are still no match.
  return matched && CountOf(serverTable, serverTransaction, serverKey) == count;
}

}  // namespace

// ---- matching and copying -------------------------------------------------------------------

bool CIssueConverter::MatchIssueType(const VDB::TIssueTypeRecord& oldType,
                                     CIssueConverterData& data, VDB::CDatabase& source,
                                     VDB::CTransaction& sourceTransaction,
                                     VDB::CTransaction& serverTransaction) {
  // Decides whether the server already has an equal type, so that nothing needs copying. It
  // compares fields, states and actions, but not forms or their controls. After a false result
  // data may hold some entries for this type; CopyIssueType then sets the same old ids again with
  // its new ones.
  TSchemaTables server(serverTransaction.GetDatabase());
  server.Open(serverTransaction);
  TSchemaTables old(source);
  old.Open(sourceTransaction);

  VDB::TIssueTypeRecord serverType;
  bool found = false;
  {
    CIterator types(&server.Types, VDB::CIssueTypeTable::kIndexID, &serverTransaction);
    for (bool more = types.GetFirst(serverType); more; more = types.GetNext(serverType)) {
      // Only the first server type with this name is considered; if its records differ, no further
      // type is tried.
      if (serverType.Name != oldType.Name) continue;
      found = true;
      break;
    }
  }
  if (!found) return false;
  // Set before the details are compared, as a match by name alone is not yet a match of the type.
  data.TypeMap.SetAt(oldType.ID, serverType.ID);

  VDB::TIssueFieldRecord oldField, serverField;
  oldField.Type = oldType.ID;
  serverField.Type = serverType.ID;
  if (!MatchRecords(old.Fields, sourceTransaction, server.Fields, serverTransaction, oldField,
                    serverField, data.FieldMap,
                    [](const auto& a, const auto& b) { return a.Values == b.Values; }))
    return false;
  VDB::TIssueStateRecord oldState, serverState;
  oldState.IssueTypeID = oldType.ID;
  serverState.IssueTypeID = serverType.ID;
  // States and actions need to agree by name only, whereas fields above must also have equal
  // Values.
  const auto anyOther = [](const auto&, const auto&) { return true; };
  if (!MatchRecords(old.States, sourceTransaction, server.States, serverTransaction, oldState,
                    serverState, data.StateMap, anyOther))
    return false;
  VDB::TIssueActionRecord oldAction, serverAction;
  oldAction.Type = oldType.ID;
  serverAction.Type = serverType.ID;
  return MatchRecords(old.Actions, sourceTransaction, server.Actions, serverTransaction, oldAction,
                      serverAction, data.ActionMap, anyOther);
}

// Copies one type with its records to the server and returns the new type id, or 0 after a
// failure. The order matters: the type comes first because its id is the parent of the rest,
// fields and forms come before the controls that refer to both, and the references are remapped
// last, when the maps are complete.
std::uint32_t CIssueConverter::CopyIssueType(const std::string& name,
                                             const std::string& issueRefFormat,
                                             std::uint32_t sourceTypeId, VDB::CDatabase& source,
                                             VDB::CTransaction& sourceTransaction,
                                             VDB::CTransaction& serverTransaction,
                                             CIssueConverterData& data, VSM::CAppBase& events) {
  TSchemaTables server(serverTransaction.GetDatabase());
  server.Open(serverTransaction);
  TSchemaTables old(source);
  old.Open(sourceTransaction);

  VDB::TIssueTypeRecord type;
  {
    CIterator types(&old.Types, VDB::CIssueTypeTable::kIndexID, &sourceTransaction);
    type.ID = sourceTypeId;
    if (!types.GetEqual(type) || type.ID != sourceTypeId) {
      events.ReportEvent(0, 0, 0, VSM::Event::W0199, std::to_string(sourceTypeId));
      return 0;
    }
  }
  // Kept because type.Name is overwritten below, and the dialog resource still contains the old
  // name.
  const std::string sourceName = type.Name;

  // The first of name, name_2, name_3, ... that no server type has.
  std::string newName = name;
  {
    CIterator types(&server.Types, VDB::CIssueTypeTable::kIndexID, &serverTransaction);
    // Every candidate is checked against the server types from the start again. If Bug and Bug_2
    // are taken, the loop ends with Bug_3.
    for (std::int32_t counter = 2;; ++counter) {
      bool taken = false;
      VDB::TIssueTypeRecord other;
      for (bool more = types.GetFirst(other); more && !taken; more = types.GetNext(other))
        taken = other.Name == newName;
      if (!taken) break;
      newName = name + "_" + std::to_string(counter);
    }
  }

  // The record read from the source is reused, so fields not set here carry over. CreationAction
  // and DisplayField still hold old ids until RemapIssueTypeReferences runs.
  type.ID = 0;
  type.Name = newName;
  type.IssueRefFormat = issueRefFormat;
  type.xxxNextIssueNo = 0;  // the repository's counter; issue_type_repos keeps it
  {
    CIterator types(&server.Types, VDB::CIssueTypeTable::kIndexID, &serverTransaction);
    types.Add(type);
  }
  const std::uint32_t newId = type.ID;
  data.TypeMap.SetAt(sourceTypeId, newId);

  // Fields, states, actions and forms, each record as read (all its fields) with the new type;
  // then the controls of each form with the new form and field ids.
  VDB::TIssueFieldRecord fieldKey;
  fieldKey.Type = sourceTypeId;
  CopyRecords(old.Fields, sourceTransaction, fieldKey, server.Fields, serverTransaction,
              &data.FieldMap, [&](VDB::TIssueFieldRecord& field) { field.Type = newId; });
  VDB::TIssueStateRecord stateKey;
  stateKey.IssueTypeID = sourceTypeId;
  CopyRecords(old.States, sourceTransaction, stateKey, server.States, serverTransaction,
              &data.StateMap, [&](VDB::TIssueStateRecord& state) { state.IssueTypeID = newId; });
  VDB::TIssueActionRecord actionKey;
  actionKey.Type = sourceTypeId;
  CopyRecords(old.Actions, sourceTransaction, actionKey, server.Actions, serverTransaction,
              &data.ActionMap, [&](VDB::TIssueActionRecord& action) { action.Type = newId; });
  VDB::TIssueFormRecord formKey;
  formKey.Type = sourceTypeId;
  CopyRecords(old.Forms, sourceTransaction, formKey, server.Forms, serverTransaction, &data.FormMap,
              [&](VDB::TIssueFormRecord& form) { form.Type = newId; });
  // The forms are walked a second time because a control needs the new id of its form, which
  // FormMap has only after the copy above. No map is kept for the controls' own ids.
  ForEachOf(old.Forms, 1, sourceTransaction, formKey, false,
            [&](const VDB::TIssueFormRecord& form, CIterator&) {
              VDB::TIssueFormCtrlRecord controlKey;
              controlKey.FormID = form.ID;
              const std::uint32_t newForm = Mapped(data.FormMap, form.ID);
              CopyRecords(old.Controls, sourceTransaction, controlKey, server.Controls,
                          serverTransaction, nullptr, [&](VDB::TIssueFormCtrlRecord& control) {
                            control.FormID = newForm;
                            // A field id that is not in the map stays as it is.
                            control.MappedField = Mapped(data.FieldMap, control.MappedField);
                          });
              return true;
            });
  // The dialog resource, renamed.
  VDB::CXRCIssueTable oldResources(source);
  // The resource is optional: without the table, or without a record for this type, the type is
  // copied without it. Once there is a resource to copy, however, a server table that cannot be
  // opened throws.
  if (TableExists(source, oldResources, sourceTransaction) &&
      oldResources.Open({}, &sourceTransaction)) {
    CIterator resources(&oldResources, VDB::CXRCIssueTable::kIndexDialog, &sourceTransaction);
    VDB::TXRCIssueRecord resource;
    resource.Type = sourceTypeId;
    if (resources.GetEqual(resource) && resource.Type == sourceTypeId && resource.DialogType == 0 &&
        resource.Language == 0) {
      // Replaces the source name by the name finally chosen, which may carry a number such as _2.
      resource.ReplaceInXRC(sourceName, newName);
      resource.Type = newId;
      VDB::CXRCIssueTable serverResources(serverTransaction.GetDatabase());
      if (!serverResources.Open({}, &serverTransaction))
        throw TSchemaTables::ETableUnavailable(VDB::CXRCIssueTable::kName);
      CIterator added(&serverResources, VDB::CXRCIssueTable::kIndexDialog, &serverTransaction);
      added.Add(resource);
    }
  }
  // True means failure here, unlike the other bool methods of this class. No user map is passed,
  // so the user lists of the actions are copied unchanged.
  if (RemapIssueTypeReferences(newId, data, nullptr, serverTransaction, events)) return 0;
  return newId;
}

// Second step of a copy: the new type, state and action records still refer to old ids, and this
// replaces them. It must run just once for a type, as ids already replaced would be looked up
// again as old ones. Returns true when the type is not found, false when done.
bool CIssueConverter::RemapIssueTypeReferences(std::uint32_t typeId,
                                               const CIssueConverterData& data,
                                               const IdMap* userMap,
                                               VDB::CTransaction& serverTransaction,
                                               VSM::CAppBase& events) {
  TSchemaTables server(serverTransaction.GetDatabase());
  server.Open(serverTransaction);
  {
    CIterator types(&server.Types, VDB::CIssueTypeTable::kIndexID, &serverTransaction);
    VDB::TIssueTypeRecord type;
    type.ID = typeId;
    if (!types.GetEqual(type, true) || type.ID != typeId) {
      events.ReportEvent(0, 0, 0, VSM::Event::W0200, std::to_string(typeId));
      return true;
    }
    if (!data.ActionMap.IsEmpty())
      type.CreationAction = Mapped(data.ActionMap, type.CreationAction);
    if (!data.FieldMap.IsEmpty()) type.DisplayField = Mapped(data.FieldMap, type.DisplayField);
    types.Update(type);
  }
  VDB::TIssueStateRecord stateKey;
  stateKey.IssueTypeID = typeId;
  ForEachOf(
      server.States, 1, serverTransaction, stateKey, true,
      [&](VDB::TIssueStateRecord& state, CIterator& iterator) {
        // The check for an empty map is essential here: MapOrDrop drops what the map lacks, so an
        // empty map would clear the whole list.
        if (!data.FieldMap.IsEmpty())
          state.ModifiableFields = MapOrDrop(data.FieldMap, state.ModifiableFields);
        if (!data.ActionMap.IsEmpty()) {
          state.ValidActions = MapOrDrop(data.ActionMap, state.ValidActions);
          // An activation action that the map lacks becomes 0, whereas CreationAction above keeps
          // an unknown id. A state without the property reads as 0 and has it written afterwards.
          std::uint32_t activation = 0;
          const std::uint32_t old =
              GetUInt32Or0(state.Properties, VDB::TIssueStateRecord::kPropActivationActionRef);
          if (!data.ActionMap.Lookup(old, activation)) activation = 0;
          state.Properties.SetUInt32(VDB::TIssueStateRecord::kPropActivationActionRef, activation);
        }
        iterator.Update(state);
        return true;
      });
  VDB::TIssueActionRecord actionKey;
  actionKey.Type = typeId;
  ForEachOf(server.Actions, 1, serverTransaction, actionKey, true,
            [&](VDB::TIssueActionRecord& action, CIterator& iterator) {
              if (!data.StateMap.IsEmpty())
                action.EndState = Mapped(data.StateMap, action.EndState);
              // Without a user map the three user lists stay as they are. With one, unknown users
              // are dropped, but the logical codes named in each call are kept.
              if (userMap != nullptr) {
                action.InvalidEndUsers =
                    MapOrDrop(*userMap, action.InvalidEndUsers, {kAll, kPerformer, kOwner, kNone});
                action.InvalidOperators =
                    MapOrDrop(*userMap, action.InvalidOperators, {kAll, kPerformer, kOwner, kNone});
              }
              if (!data.FieldMap.IsEmpty())
                action.MandatoryFields = MapOrDrop(data.FieldMap, action.MandatoryFields);
              if (userMap != nullptr)
                action.NotifiedUsers =
                    MapOrDrop(*userMap, action.NotifiedUsers, {kAll, kPerformer, kOwner});
              iterator.Update(action);
              return true;
            });
  return false;
}

// ---- the repository's records ---------------------------------------------------------------

std::string CIssueConverter::RewriteReportParams(const std::string& params,
                                                 const CIssueConverterData& data) {
  // Two passes, one for each prefix; the second cannot touch numbers that the first wrote, as they
  // follow the other prefix. With type 3 mapped to 8, issuetype-3 becomes issuetype-8.
  return RewriteNumbers(RewriteNumbers(params, "issuetype-", data.TypeMap), "issuefield-",
                        data.FieldMap);
}

// Rewrites the repository's records through the finished maps, so it must run after the last type
// was matched or copied, and only once, since a new id could equal another old one. It also reads
// the old type records and therefore has to come before DropOldIssueTables.
void CIssueConverter::ConvertRepositoryIssues(VDB::CDatabase& repository,
                                              VDB::CTransaction& transaction,
                                              const CIssueConverterData& data) {
  VDB::CIssueTypeTable oldTypes(repository);
  VDB::CIssueTypeReposTable counters(repository);
  VDB::CIssueTable issues(repository);
  VDB::CIssueHistoryTable history(repository);
  VDB::CIssuePermissionTable permissions(repository);
  VDB::CIssueViewTable views(repository);
  VDB::CReportTable reports(repository);
  VDB::CTable* const tables[] = {&oldTypes,    &counters, &issues, &history,
                                 &permissions, &views,    &reports};
  // The tables are opened before the first record is changed, so a missing one throws while the
  // records are still untouched.
  for (VDB::CTable* table : tables)
    if (!table->Open({}, &transaction))
      throw TSchemaTables::ETableUnavailable(table->GetDescriptor().Name);

  {
    CIterator added(&counters, 0, &transaction);
    // Saves what belongs to this repository from each old type record under the type's new id, as
    // the server's copy of the type starts with a zero counter.
    ForEachRecord<VDB::TIssueTypeRecord>(oldTypes, transaction, [&](auto& type, CIterator&) {
      VDB::TIssueTypeReposRecord record;
      record.ID = Mapped(data.TypeMap, type.ID);
      record.NextIssueNo = type.xxxNextIssueNo;
      // A counter item missing from Props is stored as 0.
      record.LastChangeNo = GetUInt32Or0(type.Props, kPropLastChangeNo);
      record.LastChangeYear =
          static_cast<std::uint16_t>(GetUInt16Or0(type.Props, kPropLastChangeYear));
      record.LastChangeMonth =
          static_cast<std::uint16_t>(GetUInt16Or0(type.Props, kPropLastChangeMonth));
      record.LastChangeDay =
          static_cast<std::uint16_t>(GetUInt16Or0(type.Props, kPropLastChangeDay));
      // Both lists are carried over as they are, without going through a map.
      record.anNextIssueUser = type.ValidChildIssueUsers;
      record.anNextIssueNo = type.ValidChildIssueTypes;
      added.Add(record);
    });
  }
  ForEachRecord<VDB::TIssueRecord>(issues, transaction, [&](auto& issue, CIterator& iterator) {
    if (!data.TypeMap.IsEmpty()) issue.Type = Mapped(data.TypeMap, issue.Type);
    if (!data.StateMap.IsEmpty()) issue.State = Mapped(data.StateMap, issue.State);
    // Runs even with an empty field map; the ids then stay, but items of length 0 are still left
    // out.
    issue.FieldValues = MapFieldValues(issue.FieldValues, data.FieldMap);
    issue.PrevFieldValues = MapFieldValues(issue.PrevFieldValues, data.FieldMap);
    iterator.Update(issue);
  });
  ForEachRecord<VDB::TIssueHistoryRecord>(history, transaction, [&](auto& entry, CIterator& it) {
    if (!data.ActionMap.IsEmpty()) entry.ActionID = Mapped(data.ActionMap, entry.ActionID);
    it.Update(entry);
  });
  ForEachRecord<VDB::TIssuePermissionRecord>(permissions, transaction,
                                             [&](auto& permission, CIterator& iterator) {
                                               // Type ids without an entry are kept, so a
                                               // permission does not lose any of its types here.
                                               if (!data.TypeMap.IsEmpty())
                                                 MapInPlace(data.TypeMap, permission.TypeIDs);
                                               iterator.Update(permission);
                                             });
  // With all three maps empty, the views' filters are not parsed and printed again, and their text
  // stays exactly as stored.
  const bool anyMap =
      !data.TypeMap.IsEmpty() || !data.StateMap.IsEmpty() || !data.FieldMap.IsEmpty();
  ForEachRecord<VDB::TIssueViewRecord>(views, transaction, [&](auto& view, CIterator& iterator) {
    // Views of type 0 keep their types and filters unchanged.
    if (view.ViewType != 0 && anyMap) {
      MapInPlace(data.TypeMap, view.FilterTypes);
      view.Filters = ConvertFilters(view.Filters, data);
    }
    iterator.Update(view);
  });
  ForEachRecord<VDB::TReportRecord>(reports, transaction, [&](auto& report, CIterator& iterator) {
    // The parameters are plain text, so the ids in them are found by their prefixes rather than by
    // parsing.
    report.Params = RewriteReportParams(report.Params, data);
    iterator.Update(report);
  });
}

void CIssueConverter::DropOldIssueTables(VDB::CDatabase& repository,
                                         VDB::CTransaction& transaction) {
  // The six definition tables are opened first because the drop goes through each table's peer.
  // The issue_type_repos counters and the dialog resources are not among them.
  TSchemaTables old(repository);
  old.Open(transaction);
  VDB::CTable* const tables[] = {&old.Types,   &old.Fields, &old.States,
                                 &old.Actions, &old.Forms,  &old.Controls};
  for (VDB::CTable* table : tables) table->GetPeer()->Drop(&transaction);
}

// The entry point for one repository. It returns false when a type cannot be copied, and throws
// when a table cannot be opened. Types already copied to the server are not undone here, so the
// caller has to settle both transactions together.
bool CIssueConverter::MigrateIssues(VDB::CDatabase& repository,
                                    VDB::CTransaction& repositoryTransaction,
                                    VDB::CTransaction& serverTransaction, VSM::CAppBase& events) {
  // One set of maps serves all types of the repository, because the issues, views and reports
  // converted later may refer to any of them.
  CIssueConverterData data;
  {
    VDB::CIssueTypeTable oldTypes(repository);
    if (!oldTypes.Open({}, &repositoryTransaction))
      throw TSchemaTables::ETableUnavailable(VDB::CIssueTypeTable::kName);
    CIterator types(&oldTypes, VDB::CIssueTypeTable::kIndexID, &repositoryTransaction);
    VDB::TIssueTypeRecord type;
    for (bool found = types.GetFirst(type); found; found = types.GetNext(type)) {
      // Copying is the fallback: a type of the same name with different records gets a numbered
      // name on the server instead of changing the existing type.
      if (MatchIssueType(type, data, repository, repositoryTransaction, serverTransaction))
        continue;
      if (CopyIssueType(type.Name, type.IssueRefFormat, type.ID, repository, repositoryTransaction,
                        serverTransaction, data, events) == 0)
        return false;
    }
  }
  // Reached only when each old type has its entry in the maps. The drop must stay behind the
  // conversion, which still reads the old type table for the counters.
  ConvertRepositoryIssues(repository, repositoryTransaction, data);
  DropOldIssueTables(repository, repositoryTransaction);
  return true;
}

}  // namespace KORVAN::VSO
