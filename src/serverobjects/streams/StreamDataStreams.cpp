// The data streams and stream folders of project items. A Version, Feature or Release may own a
// data stream (link mask kLinkOwnStream); a Project or Folder owns a stream folder
// (kLinkStreamFolder). A Version keeps in its keyed properties 1000 + k the folders of its own
// stream (k = 1) and of the streams of its features (2), tasks (3) and releases (4):
//
//   project folder (Project record's StreamID)
//     version folder (Version 1001)         named after the version
//       version stream (Version StreamID)
//       "Features" (Version 1002)           one per version; "Features_1" when the name is taken
//         feature streams
//       "Releases" (Version 1004)
//
// Everything is written in the caller's transaction; an item tied to a new stream gets its
// StreamID, a history entry and its "streamxref" row in the same transaction.

#include <string>

#include "repository/CRepository.h"
#include "server/CApplication.h"
#include "server/EventRows.h"
#include "serverobjects/streams/CStreamCacheInvalidator.h"
#include "serverobjects/streams/CStreamDataEnum.h"
#include "serverobjects/view/AccessList.h"
#include "serverobjects/view/CReposView.h"
#include "serverobjects/view/CSight.h"
#include "serverobjects/view/ReadRights.h"
#include "vcm/EBaseException.h"
#include "vcm/Utf8.h"
#include "vdb/CTransaction.h"
#include "vdb/tables/ChangeTables.h"
#include "vdb/tables/FileTables.h"
#include "vdb/tables/ServerTables.h"
#include "vdb/tables/StreamTables.h"

namespace KORVAN::VSO {
namespace Event = VSM::Event;
using Item = VDB::TStreamDataRecord;

namespace {

// Longest name before the "_N" suffix: leaves the suffix room under the stream name limit.
constexpr std::size_t kMaxStreamNameChars = 252;
// The access rights a Release folder grants (folder access bits).
constexpr std::uint32_t kReleaseReadAccess = 0x3;
// Holds both bits of the read mask plus 0x20 (0x23 = 0x20 | 0x3), so whoever gets this mask needs
// no separate read entry.
constexpr std::uint32_t kReleaseAdminAccess = 0x23;
const char* const kAdministratorsGroup = "Administrators";
// Given to the transactions of RunItemStreamRequest and LinkItemChangeset, so the requests here
// wait under one limit.
constexpr std::uint32_t kStreamRequestTimeout = 60000;

// One common bit is enough: a mask of several link bits asks for "one of these", not for all of
// them.
bool TypeHas(std::uint32_t type, std::uint32_t linkBits) {
  return (VRO::GetStreamDataType(type).LinkMask & linkBits) != 0;
}

// The record is reset to a fresh one with this ID first, so no field of an earlier read survives
// in a reused variable. Pass lock = true when the record is going to be changed and written back.
bool ReadItemRecord(VDB::CIterator& items, std::uint32_t id, Item& record, bool lock = false) {
  record = Item(id);
  return items.GetEqual(record, lock);
}

// The item a request names, when it is there and in the user's sight: one out of his sight is
// answered as one that is not there.
bool ReadNamedItem(CReposView& view, VDB::CIterator& items, std::uint32_t id, Item& record) {
  // The record is filled before the sight check, so after a false result it may hold an item the
  // user may not see. Callers must then report the requested ID only, never the name or another
  // field.
  return ReadItemRecord(items, id, record) && CSight(view).MaySeeItem(record);
}

// Reads through the caller's transaction, because the stream asked about may have been created
// earlier in the same request and not be committed yet.
bool StreamExists(VDB::CTransaction& transaction, CReposView& view, std::uint32_t streamId) {
  VDB::CIterator streams(view.GetRepository().GetStreamTable(), VDB::CStreamTable::kIndexID,
                         &transaction);
  VDB::TStreamRecord stream;
  stream.ID = streamId;
  return streams.GetEqual(stream);
}

// The first `count` characters (code points) of a UTF-8 text.
std::string FirstChars(const std::string& text, std::size_t count) {
  // DecodeUtf8 moves p past one whole character, so the cut never falls inside a multi-byte
  // sequence: with count = 1, a text starting with a two-byte character keeps two bytes. A text
  // shorter than count comes back whole.
  const char* p = text.data();
  const char* const end = p + text.size();
  for (std::size_t n = 0; n < count && p < end; ++n) {
    if (!VCM::DecodeUtf8(p, end)) return text;  // not UTF-8: left as it is
  }
  return std::string(text.data(), static_cast<std::size_t>(p - text.data()));
}

// Ties the stored item to the stream: StreamID set, CreateNewStream (and, for a data stream,
// CreateFromID) cleared, a history entry against the old record, the "streamxref" row of the
// item set or added. False when the item record is missing.
bool TieItemToStream(std::uint32_t itemId, std::uint32_t streamId, bool clearCreateFrom,
                     VDB::CIterator& items, CReposView& view, VDB::CTransaction& transaction) {
  Item record;
  // Locked, because the same record is written back at the end of this method.
  if (!ReadItemRecord(items, itemId, record, true)) return false;
  // The copy must be taken before the first assignment below; the history entry is made from the
  // old and the new state, and without the copy both would be the same.
  const Item old = record;
  record.StreamID = streamId;
  // The folder path passes false here, so a Project or Folder keeps its CreateFromID, while an
  // item given a data stream loses it.
  if (clearCreateFrom) record.CreateFromID = 0;
  record.CreateNewStream = 0;
  VSM::CRepository& repository = view.GetRepository();
  VDB::TStreamDataHistoryRecord history =
      VRO::MakeStreamDataHistory(record, view.GetUser().ID, old);
  VDB::CIterator histories(repository.GetStreamDataHistoryTable(), 0, &transaction);
  histories.Add(history);
  VDB::CIterator links(repository.GetStreamXRefTable(), VDB::CStreamXRefTable::kIndexStreamDataID,
                       &transaction);
  SetItemStreamLink(links, itemId, streamId);
  items.Update(record);
  return true;
}

}  // namespace

// Finds the stream an item works in. The base item (CreateFromID, else the parent) gets its stream
// first, by recursion if need be; then the item either shares that stream or gets a new one
// derived from it. For a Feature under a Version with stream 40: with CreateNewStream clear,
// streamId becomes 40 and the Feature's record is not written; with it set, a new stream based on
// 40 is made in the version's folder and tied to the Feature. Returns 0 on success, and 1 after an
// event, with streamId left as it was.
std::uint8_t CreateItemStream(const VRO::TStreamData& item, VDB::CIterator& items, CReposView& view,
                              CStreamProxy& proxy, VDB::CTransaction& transaction,
                              std::uint32_t& streamId, std::uint32_t baseChange) {
  try {
    // Without a version there is no record to keep the folder IDs in. The one item allowed to have
    // VersionID 0 is a Version that is already stored, since it serves as its own version.
    if (item.VersionID == 0 && !(item.Type == Item::kTypeVersion && item.ID != 0)) {
      view.ReportEvent(Event::W0459, item.GetTypeName(), item.Name);
      return 1;
    }
    Item base;
    if (!ReadItemRecord(items, item.CreateFromID != 0 ? item.CreateFromID : item.ParentID, base)) {
      view.ReportEvent(Event::E0482, std::to_string(item.ParentID), item.Name);
      return 1;
    }
    // Stays 0 when the base is of a type without a data stream. The StreamID of a Project or
    // Folder is a stream folder and must not become the base of a data stream.
    std::uint32_t baseStream = 0;
    if (TypeHas(base.Type, VRO::kLinkOwnStream)) {
      baseStream = base.StreamID;
      // The base gets its stream in the same transaction, so both are kept or dropped together. It
      // is passed baseChange 0, because the caller's change applies to the requested item's stream
      // alone.
      if (baseStream == 0 && CreateItemStream(VRO::TStreamData(base), items, view, proxy,
                                              transaction, baseStream, 0) != 0)
        return 1;
    }
    // Sharing needs a stream to share: when the base has none, a new stream is made even though
    // CreateNewStream is clear.
    if (!item.CreateNewStream && baseStream != 0) {
      streamId = baseStream;
      return 0;
    }
    // This counts as success although no stream is made, and streamId can be 0 here. A caller that
    // needs a stream must check streamId as well as the result.
    if (!TypeHas(item.Type, VRO::kLinkOwnStream)) {
      view.ReportEvent(Event::W0420, item.Name, item.GetTypeName());
      streamId = baseStream;
      return 0;
    }
    std::uint32_t folder = 0;
    // The folder comes before the name, because a name has to be unique only among the streams of
    // that folder.
    if (CreateItemStreamFolder(item, items, view, proxy, transaction, folder) != 0) return 1;
    std::string name;
    if (MakeUniqueStreamName(item.Name, folder, view, transaction, name) != 0) {
      view.ReportEvent(Event::E0541, item.Name);
      return 1;
    }
    // Read afresh, since making the folder may have changed the stored record: for a Version, the
    // folder's ID has just been written to its keyed properties.
    Item stored;
    ReadItemRecord(items, item.ID, stored);
    TNewStream request;
    request.ParentID = folder;
    request.BaseStreamID = baseStream;
    request.BaseChange = baseChange;
    request.Name = name;
    request.Description = item.Description;
    request.KeepLinks = item.Type != Item::kTypeVersion;
    // The request keeps a pointer to the local record, so stored must stay alive and in place
    // until CreateStream returns.
    request.Item = &stored;
    std::uint32_t created = 0;
    if (proxy.CreateStream(transaction, request, {}, {}, created) != StreamProxyResult::kCreated) {
      view.ReportEvent(Event::E0483, item.Name);
      return 1;
    }
    if (!TieItemToStream(item.ID, created, true, items, view, transaction)) {
      view.ReportEvent(Event::E0495, item.Name, std::to_string(item.ID));
      return 1;
    }
    streamId = created;
    return 0;
  } catch (const EBaseException& e) {
    // Turned into result 1 instead of being passed on, so a recursive caller stops in the normal
    // way and RunItemStreamRequest does not commit.
    view.ReportEvent(Event::E0496, item.Name, e.GetMessageText());
    return 1;
  }
}

// Finds or makes the folder that holds streams of this item's type within its version. The item's
// type is the key under which the version record keeps the folder's ID. For a Feature, value 2 is
// looked up; if it names a live stream, that is the answer, otherwise the version's own folder
// (value 1) is found or made, a "Features" folder is created in it and its ID is stored as value
// 2.
std::uint8_t CreateItemStreamFolder(const VRO::TStreamData& item, VDB::CIterator& items,
                                    CReposView& view, CStreamProxy& proxy,
                                    VDB::CTransaction& transaction, std::uint32_t& folderId) {
  try {
    // An item without a parent stands in for it, so the search for the project's folder can start
    // from the item itself.
    std::uint32_t container = 0;
    if (EnsureContainerFolder(container, item.ParentID != 0 ? item.ParentID : item.ID, items, view,
                              transaction, proxy) != 0)
      return 1;
    // A Version looks itself up by its own ID; the other types go through VersionID.
    const bool isVersion = item.Type == Item::kTypeVersion;
    const std::uint32_t versionId = isVersion ? item.ID : item.VersionID;
    Item version;
    if (!ReadItemRecord(items, versionId, version)) {
      view.ReportEvent(Event::E0554, item.GetTypeName(), item.Name, std::to_string(versionId));
      return 1;
    }
    const auto key = static_cast<std::uint8_t>(item.Type);
    std::uint32_t folder = 0;
    version.GetKeyedValue(key, folder);
    // A recorded ID alone is not enough: if its stream no longer exists, a new folder is made and
    // the ID is replaced below.
    if (folder != 0 && StreamExists(transaction, view, folder)) {
      folderId = folder;
      return 0;
    }
    // The container is the parent of a version's own folder; folders for the other types go one
    // level lower, inside the version folder. The recursive call passes the Version, which skips
    // this branch, so it goes one level deep.
    std::uint32_t parent = container;
    if (!isVersion) {
      version.GetKeyedValue(VRO::kFolderKeyVersion, parent);
      if (parent == 0 && CreateItemStreamFolder(VRO::TStreamData(version), items, view, proxy,
                                                transaction, parent) != 0)
        return 1;
    }
    if (!TypeHas(item.Type, VRO::kLinkOwnStream)) {
      view.ReportEvent(Event::E0501, item.GetTypeName(), item.Name);
      return 1;
    }
    std::string name = item.Name;
    std::string description = item.Description;
    // Types with this link bit share one folder per version, so it is named after the type and not
    // after the item that happened to need it first. Other types, without the bit, use the item's
    // own name and description.
    if (TypeHas(item.Type, VRO::kLinkVersionTypeFolder)) {
      name = item.GetTypeNamePlural();
      description = "Folder for streams of type '" + item.GetTypeName() + "'.";
    }
    std::string unique;
    if (MakeUniqueStreamName(name, parent, view, transaction, unique) != 0) {
      view.ReportEvent(Event::E0553, item.GetTypeName(), item.Name);
      return 1;
    }
    if (CreateFolderStream(view, proxy, transaction, VRO::GetStreamDataType(item.Type), parent,
                           unique, description, folder) != 0) {
      view.ReportEvent(Event::E0500, item.GetTypeName(), item.Name);
      return 1;
    }
    // The version record is read again: making its own folder above may have changed it.
    if (ReadItemRecord(items, item.GetVersionID(), version, true)) {
      // For a Feature, the recursive call may just have stored value 1. Setting value 2 on the
      // copy read at the start and writing that back would lose it.
      version.SetKeyedValue(key, folder);
      items.Update(version);
    }
    folderId = folder;
    return 0;
  } catch (const EBaseException& e) {
    view.ReportEvent(Event::E0502, item.Name, e.GetMessageText());
    return 1;
  }
}

// Picks the item whose stream folder is to hold the new one: the item itself when its type owns a
// stream folder, otherwise its project. A Version given as the parent of a Feature therefore leads
// to the project's folder. Works in turn with CreateItemFolders, which calls back here for each
// parent.
std::uint8_t EnsureContainerFolder(std::uint32_t& folderId, std::uint32_t itemId,
                                   VDB::CIterator& items, CReposView& view,
                                   VDB::CTransaction& transaction, CStreamProxy& proxy) {
  Item record;
  if (!ReadItemRecord(items, itemId, record)) {
    view.ReportEvent(Event::E0622, std::to_string(itemId));
    return 1;
  }
  if (TypeHas(record.Type, VRO::kLinkStreamFolder))
    return CreateItemFolders(folderId, record, items, view, transaction, proxy);
  Item project;
  if (!ReadItemRecord(items, record.ProjectID, project)) {
    view.ReportEvent(Event::E0656, std::to_string(record.ProjectID));
    return 1;
  }
  return CreateItemFolders(folderId, project, items, view, transaction, proxy);
}

// Gives a Project or Folder its stream folder, making the missing ones above it first. For a
// Folder inside a Project, the call climbs to the Project, creates or finds that folder, then
// creates the Folder's below it. The climb ends at a record whose stream exists or whose ParentID
// is 0.
std::uint8_t CreateItemFolders(std::uint32_t& folderId, const VDB::TStreamDataRecord& record,
                               VDB::CIterator& items, CReposView& view,
                               VDB::CTransaction& transaction, CStreamProxy& proxy) {
  const VRO::TStreamData value(record);
  if (!TypeHas(record.Type, VRO::kLinkStreamFolder)) {
    view.ReportEvent(Event::E0532, record.Name);
    return 1;
  }
  // A StreamID pointing to a stream that is gone is treated like no StreamID: a new folder is made
  // and the item is tied to it.
  if (record.StreamID != 0 && StreamExists(transaction, view, record.StreamID)) {
    folderId = record.StreamID;
    return 0;
  }
  // A parent that cannot get a folder does not fail the request. The value goes back to 0, the
  // same as for a record without a parent, and the folder is created there.
  std::uint32_t parent = 0;
  if (record.ParentID != 0 &&
      EnsureContainerFolder(parent, record.ParentID, items, view, transaction, proxy) != 0)
    parent = 0;
  std::string name;
  if (MakeUniqueStreamName(record.Name, parent, view, transaction, name) != 0) {
    view.ReportEvent(Event::E0559, value.GetTypeName(), record.Name);
    return 1;
  }
  std::uint32_t folder = 0;
  if (CreateFolderStream(view, proxy, transaction, VRO::GetStreamDataType(record.Type), parent,
                         name, record.Description, folder) != 0) {
    view.ReportEvent(Event::E0497, value.GetTypeName(), record.Name);
    return 1;
  }
  // Without this step the next request would find no StreamID on the item and make a second
  // folder, with a "_1" name beside the first.
  if (!TieItemToStream(record.ID, folder, false, items, view, transaction)) {
    view.ReportEvent(Event::E0498, value.GetTypeName(), record.Name, std::to_string(record.ID));
    return 1;
  }
  folderId = folder;
  return 0;
}

// Turns an item name into one that no stream under parentId has yet. With "Features" and
// "Features_1" both taken, the passes try "Features", "Features_1" and then return "Features_2".
// Nothing is reserved, so the stream should be created in the same transaction straight after.
// Returns 1 when MakeValidName refuses the name or a read throws.
std::uint8_t MakeUniqueStreamName(const std::string& name, std::uint32_t parentId, CReposView& view,
                                  VDB::CTransaction& transaction, std::string& unique) {
  try {
    std::string valid = name;
    if (!VDB::TStreamRecord::MakeValidName(valid)) return 1;
    // Cut after MakeValidName, which works on the string in place, so the limit applies to the
    // text that is really used.
    valid = FirstChars(valid, kMaxStreamNameChars);
    VDB::CIterator streams(view.GetRepository().GetStreamTable(),
                           VDB::CStreamTable::kIndexParentIDName, &transaction);
    std::string candidate = valid;
    for (std::uint32_t suffix = 1;; ++suffix) {
      // A new key for each pass, because GetEqual reads into the record it is given.
      VDB::TStreamRecord key;
      key.ParentID = parentId;
      key.Name = candidate;
      if (!streams.GetEqual(key)) break;
      // Built from the plain name each time, not from the last candidate; otherwise the third try
      // would be "Features_1_2" and the name would grow with each pass.
      candidate = valid + "_" + std::to_string(suffix);
    }
    unique = candidate;
    return 0;
  } catch (const EBaseException& e) {
    view.ReportEvent(Event::E0542, name, e.GetMessageText());
    return 1;
  }
}

// Creates a stream folder whose merge path options and root access follow from the link mask of
// the item type. It does not check the name, so callers pass one from MakeUniqueStreamName for the
// same parent.
std::uint8_t CreateFolderStream(CReposView& view, CStreamProxy& proxy,
                                VDB::CTransaction& transaction,
                                const VRO::TStreamDataTypeEntry& type, std::uint32_t parentId,
                                const std::string& name, const std::string& description,
                                std::uint32_t& folderId) {
  struct TOption {
    std::uint32_t LinkBit;
    std::uint32_t Options;
  };
  static constexpr TOption kOptions[] = {{VRO::kLinkAccess1, 0x1},
                                         {VRO::kLinkAccess12, 0x12},
                                         {VRO::kLinkAccessA, 0xA},
                                         {VRO::kLinkAccess4, 0x4},
                                         {VRO::kLinkAccess84, 0x84}};
  // The options of all matching link bits are combined: a type with kLinkAccess1 and kLinkAccess4
  // adds 0x1 | 0x4 = 0x5.
  TNewStream request;
  for (const TOption& option : kOptions)
    if ((type.LinkMask & option.LinkBit) != 0) request.MergePathOptions |= option.Options;
  TAccessList rootAccess;
  if ((type.LinkMask & VRO::kLinkExplicitPermissions) != 0) {
    // Users and Permissions are filled in step and must end up equally long. With the
    // administrators group found, they are {0, group ID} and {0x3, 0x23}; without it, {0} and
    // {0x23}. Moving one of the Add calls would pair a user with the wrong mask.
    rootAccess.Users.Add(0);
    VDB::CIterator users(view.GetApplication().GetUserTable(), VDB::CUserTable::kIndexUserName);
    VDB::TUserRecord group;
    group.UserName = kAdministratorsGroup;
    // The name is compared again after the lookup, so only a group spelled exactly like the
    // constant counts, and only when bit 0x1 of nAccess is set.
    if (users.GetEqual(group) && group.UserName == kAdministratorsGroup &&
        (group.nAccess & 0x1) != 0) {
      rootAccess.Permissions.Add(kReleaseReadAccess);
      rootAccess.Users.Add(group.ID);
    }
    rootAccess.Permissions.Add(kReleaseAdminAccess);
  }
  request.IsFolder = true;
  request.ParentID = parentId;
  request.Name = name;
  request.Description = description;
  request.ForceMergePathOptions = true;
  // For types without kLinkExplicitPermissions rootAccess is still empty here, so no explicit
  // rights are asked for.
  return proxy.CreateStream(transaction, request, rootAccess, {}, folderId) ==
                 StreamProxyResult::kCreated
             ? 0
             : 1;
}

// Serves event texts. A missing stream, a hidden one and a failed read of the stream all give
// "Unknown", so a message does not reveal that a hidden stream exists.
std::string GetStreamName(std::uint32_t streamId, CReposView& view) {
  try {
    VDB::CIterator streams(view.GetRepository().GetStreamTable(), VDB::CStreamTable::kIndexID);
    VDB::TStreamRecord stream;
    stream.ID = streamId;
    // The events of the user's requests name no stream out of his sight.
    return streams.GetEqual(stream) && !IsHiddenStream(view, streamId) ? stream.Name : "Unknown";
  } catch (const EBaseException& e) {
    view.ReportEvent(Event::E0546, std::to_string(streamId), e.GetMessageText());
    return "Unknown";
  }
}

// ---- the requests for an item's data stream, its folders and a changeset link ------------------

std::uint8_t RunItemStreamRequest(CReposView& view, const ItemStreamRequestBody& body,
                                  const std::function<void(const std::string&)>& reportException) {
  // The common frame of the stream requests: it opens one transaction, lets body do the work with
  // an iterator and a proxy bound to the request, and commits only on result 0. Any other result,
  // or an exception, leaves the block without a commit, so helpers can simply return 1 after part
  // of the work is written.
  VSM::CRepository& repository = view.GetRepository();
  std::uint8_t result = 1;
  try {
    // Declared before the iterator and the proxy, so that it is destroyed after them.
    VDB::CTransaction transaction(*repository.GetDatabase(), kStreamRequestTimeout);
    VDB::CIterator items(repository.GetStreamDataTable(), 0, &transaction);
    CStreamProxy proxy(view);
    result = body(items, proxy, transaction);
    if (result == 0) {
      // The iterator works inside the transaction, so it is closed before the commit.
      items.Close();
      transaction.Commit();
    }
  } catch (const EBaseException& e) {
    reportException(e.GetMessageText());
    result = 1;
  }
  // A consolidation moves streams below new folders without the caches; the proxy's records
  // reach them with the commit.
  ClearRepositoryCaches(repository);
  return result;
}

// Creates the data stream of one item at a user's request. CreateItemStream sets streamId before
// the commit, and the commit can still fail, so the value counts only when the result is 0.
std::uint8_t CreateItemDataStream(CReposView& view, std::uint32_t itemId, std::uint32_t& streamId,
                                  std::uint32_t baseChange) {
  return RunItemStreamRequest(
      view,
      [&](VDB::CIterator& items, CStreamProxy& proxy, VDB::CTransaction& transaction) {
        Item record;
        Item project;
        if (!ReadNamedItem(view, items, itemId, record)) {
          view.ReportEvent(Event::E0490, std::to_string(itemId));
          return std::uint8_t{1};
        }
        // This check belongs here because CreateItemStream does not look at the item's own
        // StreamID; without it, a second request could make another stream and tie the item to
        // that one.
        if (record.StreamID != 0) {
          view.ReportEvent(Event::W0419, record.Name, GetStreamName(record.StreamID, view));
          return std::uint8_t{1};
        }
        const VRO::TStreamData item(record);
        if (!item.IsValid()) {
          view.ReportEvent(Event::E0480, record.Name, std::to_string(itemId));
          return std::uint8_t{1};
        }
        // The project's fields are not used; the read makes a missing project fail with its own
        // event before anything is written.
        if (!ReadItemRecord(items, record.ProjectID, project)) {
          view.ReportEvent(Event::E0481, record.Name, std::to_string(record.ProjectID));
          return std::uint8_t{1};
        }
        const std::uint8_t result =
            CreateItemStream(item, items, view, proxy, transaction, streamId, baseChange);
        // Added to the event of the step that failed, which may name a base item or a version
        // instead of the item the user asked for.
        if (result != 0) view.ReportEvent(Event::W0421, record.Name);
        return result;
      },
      [&](const std::string& failure) {
        view.ReportEvent(Event::E0479, std::to_string(itemId), failure);
      });
}

// Calls CreateItemFolders directly and not EnsureContainerFolder, so an item whose type owns no
// stream folder is refused with an event instead of being replaced by its project.
std::uint8_t CreateItemFolderStreams(CReposView& view, std::uint32_t itemId) {
  return RunItemStreamRequest(
      view,
      [&](VDB::CIterator& items, CStreamProxy& proxy, VDB::CTransaction& transaction) {
        Item record;
        if (!ReadNamedItem(view, items, itemId, record)) {
          view.ReportEvent(Event::E0503, std::to_string(itemId));
          return std::uint8_t{1};
        }
        // The ID is not handed back; the caller finds it as the StreamID of the item after the
        // commit.
        std::uint32_t folder = 0;
        const std::uint8_t result =
            CreateItemFolders(folder, record, items, view, transaction, proxy);
        if (result != 0)
          view.ReportEvent(Event::W0422, VRO::GetStreamDataType(record.Type).Name, record.Name);
        return result;
      },
      [&](const std::string& failure) {
        view.ReportEvent(Event::E0504, std::to_string(itemId), failure);
      });
}

// Records a changeset on an item by adding a history entry; the item record and the streams stay
// as they are. That is why it does not go through RunItemStreamRequest, which would also clear the
// repository's caches.
std::uint8_t LinkItemChangeset(CReposView& view, std::uint32_t itemId, std::uint32_t changeRef) {
  // Both texts are made outside the try block so that the catch handler can still use them.
  const std::string itemText = std::to_string(itemId);
  const std::string changeText = std::to_string(changeRef);
  try {
    VSM::CRepository& repository = view.GetRepository();
    VDB::CIterator items(repository.GetStreamDataTable(), 0);
    Item record;
    if (!ReadNamedItem(view, items, itemId, record)) {
      view.ReportEvent(Event::E0551, itemText, changeText);
      return 1;
    }
    const VRO::TStreamData item(record);
    if (!item.IsValid()) {
      view.ReportEvent(Event::E0550, itemText, changeText);
      return 1;
    }
    // The right to modify depends on the item's type and owner, and a session without an item user
    // (UserID 0) is refused before it is asked for.
    const VRO::TStreamDataUser user = GetSessionItemUser(view);
    if (record.Type == Item::kTypeNone || user.UserID == 0 ||
        !user.IsAllowed(record.Type, record.OwnerID, VRO::kActionModify)) {
      view.ReportEvent(Event::W0457, item.GetTypeName(), record.Name);
      return 1;
    }
    // A change out of the user's sight is linked to nothing, as one that is not there.
    VDB::TChangeRecord change;
    if (!CSight(view).ReadChange(changeRef, change)) {
      view.ReportEvent(Event::E0549, item.GetTypeName(), record.Name, changeText);
      return 1;
    }
    // Opened only after all checks have passed, so a refused request never starts a transaction.
    VDB::CTransaction transaction(*repository.GetDatabase(), kStreamRequestTimeout);
    VDB::CIterator history(repository.GetStreamDataHistoryTable(), 0, &transaction);
    VDB::TStreamDataHistoryRecord entry = VRO::MakeStreamDataChangesetHistory(
        changeRef, change.StreamID, user.UserID, VRO::kChangeChangeset, record);
    history.Add(entry);
    history.Close();
    transaction.Commit();
    return 0;
  } catch (const EBaseException& e) {
    view.ReportEvent(Event::E0507, itemText, changeText, e.GetMessageText());
    return 1;
  }
}

// Tells whether the stream an item would be created from is known to be empty. It follows
// CreateFromID until it reaches an item with a stream, then looks at that stream's root folder.
// Anything missing, hidden or unreadable on the way gives false, so true can be relied on as a
// positive finding.
bool IsItemSourceEmpty(CReposView& view, std::uint32_t itemId) {
  try {
    VSM::CRepository& repository = view.GetRepository();
    VDB::CIterator items(repository.GetStreamDataTable(), 0);
    Item item;
    for (bool first = true;; first = false) {
      // An item out of the user's sight, named or reached, is one that is not there.
      if (!ReadNamedItem(view, items, itemId, item)) return false;
      if (item.StreamID == 0) {
        // The chain ends without a stream. If the named item itself has no CreateFromID, it has no
        // source and the answer is false. If item 9 comes from item 5, and 5 has neither a stream
        // nor a CreateFromID, there is nothing to copy and the answer is true.
        if (item.CreateFromID == 0) return !first;
        itemId = item.CreateFromID;
        continue;
      }
      // An item that already has its own stream is no longer waiting for a source.
      if (first) return false;
      // The source is the base item's stream: empty when its root folder holds nothing. Of a
      // stream out of the user's sight nothing is told.
      if (IsHiddenStream(view, item.StreamID)) return false;
      VDB::CIterator streams(repository.GetStreamTable(), VDB::CStreamTable::kIndexID);
      VDB::TStreamRecord stream;
      stream.ID = item.StreamID;
      if (!streams.GetEqual(stream)) return false;
      VDB::CIterator folders(repository.GetFolderTable(), 0);
      VDB::TFolderRecord folder;
      folder.ID = stream.RootFolderID;
      if (!folders.GetEqual(folder)) return false;
      // The revision's key has three parts: the folder ID set here, and the stream and revision
      // number that FindStreamHead fills in. A negative result means no head was found for this
      // stream.
      VDB::TFolderRevRecord revision;
      revision.ID = folder.ID;
      if (folder.FindStreamHead(stream, revision.Stream, revision.Revision) < 0) return false;
      VDB::CIterator revisions(repository.GetFolderRevTable(), 0);
      if (!revisions.GetEqual(revision)) return false;
      // Only the top level counts: a root folder with a single empty subfolder is not empty.
      return revision.SubFolders.GetFirst() == 0 && revision.Files.GetFirst() == 0;
    }
  } catch (const EBaseException&) {
    // A source that cannot be read is not known to be empty.
    return false;
  }
}

}  // namespace KORVAN::VSO
