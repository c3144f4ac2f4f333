/*
 * Replays a build script in memory and keeps the result as database records: users, streams,
 * changes, folder listings and file revisions. Apply runs the commands in order; ApplyChange opens
 * a change and ApplyItem sends its items to the file and folder routines, which write through
 * PrepareFolderRevision and AddRevision. A stream made from a base sees the base's heads until it
 * writes something itself, and then gets its own copies. Record ids are vector positions plus one,
 * so records must be appended and not removed or reordered. StoreRevisions comes after Apply and
 * settles how the texts are stored.
 */
#include "support/CHistoryModel.h"

#include <algorithm>
#include <cstdio>
#include <type_traits>
#include <variant>

#include "vcm/CSHA1Hash.h"
#include "vcm/DateTime.h"
#include "vcm/TIdentity.h"
#include "vcm/Utf8.h"

namespace KORVAN::Test {

namespace {

// Written as the type of a change item. A rename and a reinstated file both carry the edit number,
// and a reinstated folder carries the folder-add number; the reinstate flag tells those apart from
// the plain cases.
constexpr std::uint16_t kItemAdd = 0;
constexpr std::uint16_t kItemEdit = 1;
constexpr std::uint16_t kItemFolderAdd = 2;
constexpr std::uint16_t kItemDelete = 3;
constexpr std::uint16_t kItemFolderDelete = 4;

// Change item properties: 0 the reinstate flag (one byte), 1 the base revision, 2 the new one.
[[maybe_unused]] constexpr std::uint16_t kItemPropReinstate = 0;
constexpr std::uint16_t kItemPropBaseRevision = 1;
constexpr std::uint16_t kItemPropRevision = 2;
// Change properties written by a submit.
constexpr std::uint16_t kChangePropMerged = 5;
constexpr std::uint16_t kChangePropFileItems = 6;
constexpr std::uint16_t kChangePropWorkspace = 12;
constexpr std::uint16_t kChangePropQuiet = 13;

// Uploads of this size or more keep the previous revision's full text.
constexpr std::size_t kMaxEditDeltaUpload = 2000000;
// Deleted contents below this size get a delete delta.
constexpr std::size_t kMaxDeleteDelta = 500000;
// Every eighth revision keeps its full text: 1, 9, 17, ...
constexpr std::uint32_t kCheckpointInterval = 8;

const std::string kTextType = "text/plain";
const std::string kBinaryType = "application/octet-stream";

VCM::CSHA1Hash::Digest HashOf(const std::string& content) {
  VCM::CSHA1Hash hash;
  hash.Update(reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
  return hash.Finish();
}

// Equal text gives an equal identity, so repeated runs of a script agree. The prefixes the callers
// put before a user name keep that user's client identity and workspace identity different.
VCM::TIdentity IdentityOf(const std::string& text) { return VCM::TIdentity(HashOf(text).data()); }

VCM::CFilePath MakePath(const std::vector<std::string>& components) {
  VCM::CFilePath path;
  for (const std::string& part : components) path.AppendComponent(part);
  return path;
}

std::vector<std::string> ParentOf(const std::vector<std::string>& path) {
  return std::vector<std::string>(path.begin(), path.end() - 1);
}

// The head of a file or folder for a stream (both records keep Streams and HeadRevisions).
template <typename Record>
bool FindHead(const Record& record, const VDB::TStreamRecord& stream, std::uint32_t& headStream,
              std::uint32_t& headRevision, std::int32_t* position = nullptr) {
  // The head search is a member of the file record, so a folder's two lists are copied into a
  // temporary file record to use it as well. The position found also fits the caller's own lists,
  // because the copies have the same order.
  VDB::TFileRecord lookup;
  lookup.Streams = record.Streams;
  lookup.HeadRevisions = record.HeadRevisions;
  const std::int32_t found = lookup.FindStreamHead(stream, headStream, headRevision);
  if (position != nullptr) *position = found;
  return found >= 0;
}

}  // namespace

// One zero byte makes the content binary, even where it is otherwise valid UTF-8. The reference
// returned is to a constant of this namespace, so it may outlive the content passed in.
const std::string& CHistoryModel::FileTypeOf(const std::string& content) {
  return content.find('\0') == std::string::npos && VCM::IsValidUtf8(content) ? kTextType
                                                                              : kBinaryType;
}

std::vector<VDB::TMIMERecord> CHistoryModel::GetFileTypes() {
  VDB::TMIMERecord text;
  text.Type = kTextType;
  text.Description = "Text file";
  text.Flags = "A";
  VDB::TMIMERecord binary;
  binary.Type = kBinaryType;
  binary.Description = "Binary file";
  binary.Flags = "b";
  return {text, binary};
}

// What the items of one change share. Change and Stream point into vectors, so no change or stream
// may be appended while items are applied. FileItemCount is raised by file items but not by folder
// items, and ends up as a property of the change.
struct CHistoryModel::TChangeState {
  VDB::TChangeRecord* Change = nullptr;  // into m_changes; stable while the change runs
  std::uint32_t ChangeIndex = 0;
  VDB::TStreamRecord* Stream = nullptr;
  std::uint32_t FileItemCount = 0;
  std::string FileType;
  std::int64_t Time = 0;
};

CHistoryModel::CHistoryModel(std::string repositoryName, std::uint32_t storeOptions)
    : m_repositoryName(std::move(repositoryName)), m_storeOptions(storeOptions) {
  // The configuration a new repository starts with.
  m_config.ID = 1;
  m_config.ChangeRefFormat = m_repositoryName + "/$n";
  m_config.NextChangeNo = 1;
  // NewChange hands out this number and then raises it, so the first change of the model gets
  // reference number 1, whichever stream it belongs to.
  m_config.NextChangeRef = 1;
  m_config.LastIntegChangeRef = 0;
  m_config.SetCurrentUpgradeLevel();
  m_config.Props.SetString(VDB::ReposConfigProperty::kItemChangeRefFormat, "$p/$v/$t");
}

// Has to be called before Apply, since AddUser looks the ids up while it runs. A user missing from
// the map gets its place in the declaration order instead.
void CHistoryModel::SetServerUserIds(std::map<std::string, std::uint32_t> ids) {
  m_serverUserIds = std::move(ids);
}

void CHistoryModel::Apply(const TBuildScript& script) {
  // Streams made before the first change are made at its time.
  for (const TScriptCommand& command : script.Commands)
    if (const auto* change = std::get_if<TScriptChange>(&command)) {
      // The first change still passes the time check in ApplyChange afterwards, because a time
      // equal to the last one is accepted.
      m_lastTime = change->Time;
      break;
    }
  for (const TScriptCommand& command : script.Commands) {
    std::visit(
        [this](const auto& value) {
          // Errors raised further down take their line from this member. ApplyChange moves it on
          // to the item being applied, so a converted exception also names the item's line.
          m_line = value.Line;
          using T = std::decay_t<decltype(value)>;
          try {
            if constexpr (std::is_same_v<T, TScriptUser>) AddUser(value);
            if constexpr (std::is_same_v<T, TScriptStream>) AddStream(value);
            if constexpr (std::is_same_v<T, TScriptChange>) ApplyChange(value);
          } catch (const EBuildScriptError&) {
            // Already carries its script line, so it must pass unchanged; the next handler would
            // wrap it a second time if it also matched.
            throw;
          } catch (const EBaseException& error) {
            // A name the listings or paths refuse (not UTF-8, too long).
            throw EBuildScriptError(m_line, error.GetMessageText());
          }
        },
        command);
  }
}

const TModelUser* CHistoryModel::FindUser(const std::string& name) const {
  for (const TModelUser& user : m_users)
    if (user.Name == name) return &user;
  return nullptr;
}

// Identities and users grow together, so the client id is also the user's place in both lists. The
// user id may differ: the third user declared gets client id 3, and user id 3 unless the server
// map gives another.
void CHistoryModel::AddUser(const TScriptUser& command) {
  if (FindUser(command.Name) != nullptr)
    throw EBuildScriptError(m_line, "user '" + command.Name + "' declared twice");
  TModelUser user{command.Name, command.EMail, 0};
  VDB::TClientIdentityRecord identity;
  identity.ID = static_cast<std::uint32_t>(m_identities.size() + 1);
  identity.Identity = IdentityOf("clientidentity:" + command.Name);
  identity.HostName = kHostName;
  identity.UserName = command.Name;
  const auto known = m_serverUserIds.find(command.Name);
  identity.UserID = known != m_serverUserIds.end() ? known->second
                                                   : static_cast<std::uint32_t>(m_users.size() + 1);
  user.ClientID = identity.ID;
  user.UserID = identity.UserID;
  m_identities.push_back(identity);
  m_users.push_back(user);
}

// Walks down from parent 0, one name per level. An empty path gives null, and so does a name
// missing at its level.
const VDB::TStreamRecord* CHistoryModel::FindStream(const std::vector<std::string>& path) const {
  std::uint32_t parent = 0;
  const VDB::TStreamRecord* found = nullptr;
  for (std::size_t i = 0; i < path.size(); ++i) {
    found = nullptr;
    for (const VDB::TStreamRecord& stream : m_streams)
      if (stream.ParentID == parent && stream.Name == path[i]) found = &stream;
    if (found == nullptr) return nullptr;
    const bool last = i + 1 == path.size();
    // Refuses a folder in the last place and a stream in any earlier one. For "a/b", a must be a
    // folder stream and b an ordinary one; the result is therefore never a folder stream.
    if ((found->IsFolder != 0) == last) return nullptr;
    parent = found->ID;
  }
  return found;
}

std::string CHistoryModel::StreamPath(const VDB::TStreamRecord& stream) const {
  std::string path = stream.Name;
  for (std::uint32_t parent = stream.ParentID; parent != 0;) {
    // Stream ids are positions plus one, which makes the parent directly addressable. The climb
    // ends at parent id 0, the top level.
    const VDB::TStreamRecord& up = m_streams[parent - 1];
    path = up.Name + "/" + path;
    parent = up.ParentID;
  }
  return path;
}

void CHistoryModel::AddStream(const TScriptStream& command) {
  if (m_users.empty()) throw EBuildScriptError(m_line, "a stream needs a user declared before it");
  if (FindStream(command.Path) != nullptr)
    throw EBuildScriptError(m_line, "stream '" + JoinScriptPath(command.Path) + "' exists");
  // The base is remembered by id and not by pointer: the appends to m_streams below can move the
  // records.
  std::uint32_t baseId = 0;
  if (!command.Base.empty()) {
    const VDB::TStreamRecord* base = FindStream(command.Base);
    if (base == nullptr)
      throw EBuildScriptError(m_line, "no stream '" + JoinScriptPath(command.Base) + "'");
    baseId = base->ID;
  }
  // Folder streams of the path, made as needed.
  std::uint32_t parent = 0;
  for (std::size_t i = 0; i + 1 < command.Path.size(); ++i) {
    std::uint32_t next = 0;
    for (const VDB::TStreamRecord& stream : m_streams)
      if (stream.ParentID == parent && stream.Name == command.Path[i]) next = stream.ID;
    // A missing folder stream becomes a record of its own, without a root folder or a creation
    // change. With path "a/b/c", a and b may be made here while c is made below.
    if (next == 0) {
      VDB::TStreamRecord folder;
      folder.ID = static_cast<std::uint32_t>(m_streams.size() + 1);
      folder.ParentID = parent;
      folder.Name = command.Path[i];
      folder.IsFolder = 1;
      if (!VDB::TStreamRecord::IsValidName(folder.Name))
        throw EBuildScriptError(m_line, "invalid stream name '" + folder.Name + "'");
      m_streams.push_back(folder);
      next = folder.ID;
    } else if (m_streams[next - 1].IsFolder == 0) {
      throw EBuildScriptError(m_line, "'" + command.Path[i] + "' is a stream, not a folder");
    }
    parent = next;
  }

  VDB::TStreamRecord stream;
  stream.ID = static_cast<std::uint32_t>(m_streams.size() + 1);
  stream.ParentID = parent;
  stream.Name = command.Path.back();
  if (!VDB::TStreamRecord::IsValidName(stream.Name) || stream.Name.size() > 128)
    throw EBuildScriptError(m_line, "invalid stream name '" + stream.Name + "'");
  std::uint32_t baseChange = 0;
  // A derived stream shares the root folder of its base, so it starts with the base's tree and no
  // listings of its own. It notes the base together with the base's own bases, and the base's
  // latest change as the point where it branched.
  if (baseId != 0) {
    const VDB::TStreamRecord& base = Stream(baseId);
    stream.RootFolderID = base.RootFolderID;
    stream.BaseStreams.Add(base.ID);
    for (std::uint32_t id : base.BaseStreams) stream.BaseStreams.Add(id);
    baseChange = base.LastChangeRefNo;
  }
  m_streams.push_back(stream);
  VDB::TStreamRecord& created = m_streams.back();
  // Without a base there is nothing to see through, so the stream gets a new root folder with an
  // empty listing as revision 1. Later path lookups in the stream start from this folder.
  if (baseId == 0) {
    VDB::TFolderRecord root;
    root.ID = static_cast<std::uint32_t>(m_folders.size() + 1);
    root.Streams.Add(created.ID);
    root.HeadRevisions.Add(1);
    m_folders.push_back(root);
    VDB::TFolderRevRecord revision;
    revision.ID = root.ID;
    revision.Stream = created.ID;
    revision.Revision = 1;
    m_folderRevs[{root.ID, created.ID, 1}] = revision;
    created.RootFolderID = root.ID;
  }

  // The creation change, by the first user declared, at the time of the latest change.
  char description[160];
  std::snprintf(description, sizeof description, kCreatedStreamFormat, created.Name.c_str());
  // Called after the stream is in m_streams, because the change takes the stream's id and a "$S"
  // format makes NewChange look up its parents. NewChange appends changes but no streams, so the
  // reference to the new stream stays good.
  const VDB::TChangeRecord& change = NewChange(created, m_users.front(), m_lastTime, description);
  created.BaseChangeRefNo = baseChange;
  created.LastChangeRefNo = change.RefNo;
  // Copies made for this stream later, of listings or files it saw through a base, are dated with
  // its creation change and not with the change that caused the copying.
  created.Props.SetUInt32(VDB::TStreamRecord::kPropCreateChangeRefNo, change.RefNo);
  // The new stream is registered with its whole chain of bases, not just the nearest. With main,
  // dev from main and rel from dev, a write in main must look after both dev and rel.
  for (std::uint32_t id : created.BaseStreams) Stream(id).ChildStreams.Add(created.ID);
}

VDB::TChangeRecord& CHistoryModel::NewChange(VDB::TStreamRecord& stream, const TModelUser& user,
                                             std::int64_t time, std::string description) {
  // The reference: the configuration's format with the stream's change counter, which then
  // grows; a reference already taken gets "-1", "-2", ... appended.
  const std::uint32_t counter = stream.GetChangeCounter();
  // Formatting gets the script's time instead of the present one, which keeps references the same
  // from run to run.
  auto clock = [time]() { return VCM::MakeDateTime(time); };
  const bool pathInFormat = m_config.ChangeRefFormat.find("$S") != std::string::npos;
  const std::string reference =
      m_config.FormatChangeRef(user.Name, kHostName, user.UserID, stream.Name,
                               pathInFormat ? StreamPath(stream) : "", counter, clock);
  stream.Props.SetUInt32(VDB::TStreamRecord::kPropChangeCounter, counter + 1);
  auto taken = [this](const std::string& id) {
    return std::any_of(m_changes.begin(), m_changes.end(),
                       [&id](const VDB::TChangeRecord& change) { return change.ChangeID == id; });
  };
  VDB::TChangeRecord change;
  change.ChangeID = reference;
  // Counters belong to streams, so two streams can format the same reference when the format does
  // not name the stream. If "r/5" and "r/5-1" are taken, the next change gets "r/5-2".
  for (int n = 1; taken(change.ChangeID); ++n)
    change.ChangeID = reference + "-" + std::to_string(n);
  change.ID = static_cast<std::uint32_t>(m_changes.size() + 1);
  change.StreamID = stream.ID;
  change.Description = std::move(description);
  change.Client = user.Name + "@" + kHostName;
  change.Timestamp = VCM::MakeDateTime(time);
  // Reference numbers run across streams and rise with each change. The child stream updates
  // depend on this when they compare a revision's change with a branch point.
  change.RefNo = m_config.NextChangeRef++;
  change.ClientID = user.ClientID;
  stream.LastChangeRefNo = change.RefNo;
  m_changes.push_back(change);
  // The reference holds until the next change is appended.
  return m_changes.back();
}

void CHistoryModel::ApplyChange(const TScriptChange& command) {
  const VDB::TStreamRecord* found = FindStream(command.Stream);
  if (found == nullptr)
    throw EBuildScriptError(m_line, "no stream '" + JoinScriptPath(command.Stream) + "'");
  const TModelUser* user = FindUser(command.User);
  if (user == nullptr) throw EBuildScriptError(m_line, "no user '" + command.User + "'");
  if (command.Items.empty()) throw EBuildScriptError(m_line, "a change without items");
  // Equal times pass, so several changes may share one second. Going backwards is refused, since
  // the script order is also the order of the reference numbers.
  if (command.Time < m_lastTime)
    throw EBuildScriptError(m_line, "time before the previous change's");
  m_lastTime = command.Time;

  // FindStream returns a read-only record; this fetches the writable one by id. It is taken after
  // the checks, so a refused change leaves no record and does not advance the stream's counter.
  VDB::TStreamRecord& stream = Stream(found->ID);
  NewChange(stream, *user, command.Time, command.Message);
  VDB::TChangeRecord& change = m_changes.back();
  const VCM::TIdentity workspace = IdentityOf("workspace:" + user->Name);
  change.Props.AddProperty(kChangePropWorkspace, workspace.GetData(),
                           static_cast<std::uint32_t>(VCM::TIdentity::kLength));

  // The submit's Begin prepares item 1 of every change; the items proper follow it.
  change.NextItem = 2;

  TChangeState state;
  state.ChangeIndex = static_cast<std::uint32_t>(m_changes.size() - 1);
  state.Change = &m_changes.back();
  state.Stream = &stream;
  state.Time = command.Time;
  for (const TScriptItem& item : command.Items) {
    // Errors within an item report the item's own line; the change's line is put back after the
    // loop.
    m_line = item.Line;
    ApplyItem(state, item);
  }
  m_line = command.Line;

  const std::uint8_t quiet = 0;
  const std::uint8_t merged = 0;
  state.Change->Props.AddProperty(kChangePropQuiet, &quiet, 1);
  // Written after the loop because the count is complete only then.
  state.Change->Props.SetUInt32(kChangePropFileItems, state.FileItemCount);
  state.Change->Props.AddProperty(kChangePropMerged, &merged, 1);
}

void CHistoryModel::ApplyItem(TChangeState& change, const TScriptItem& item) {
  const VDB::TStreamRecord& stream = *change.Stream;
  switch (item.Kind) {
    case ScriptItemKind::Add: {
      // Creates missing folders first, so the parent lookup below yields a real folder and the
      // listing can be used without a null check.
      EnsureParentFolders(change, item.Path);
      const std::uint32_t parent = FindParentFolder(stream, item.Path);
      VDB::TFolderRevRecord* listing = SeenFolderRevision(parent, stream);
      std::uint32_t id = 0;
      // A deleted file comes back under its old id only when this stream has its own listing of
      // the folder. A deletion noted in a base's listing is passed over, and the add makes a new
      // file with a new id.
      if (listing->Stream == stream.ID && listing->DeletedFiles.Find(item.Path.back(), id)) {
        EditFile(change, item.Path, nullptr, &*item.Content, true);
        return;
      }
      AddFile(change, item.Path, *item.Content);
      return;
    }
    case ScriptItemKind::Edit: EditFile(change, item.Path, nullptr, &*item.Content, false); return;
    case ScriptItemKind::Rename: {
      // The new name may differ from the old one in case only; any other file or a folder
      // there refuses the rename.
      const std::uint32_t existing = FindFile(stream, item.NewPath);
      if (existing != 0 && existing != FindFile(stream, item.Path))
        throw EBuildScriptError(m_line, "'" + JoinScriptPath(item.NewPath) + "' exists");
      EnsureParentFolders(change, item.NewPath);
      std::uint32_t folder = 0;
      if (SeenFolderRevision(FindParentFolder(stream, item.NewPath), stream)
              ->SubFolders.Find(item.NewPath.back(), folder))
        throw EBuildScriptError(m_line, "'" + JoinScriptPath(item.NewPath) + "' is a folder");
      // A null content means a pure rename: EditFile then writes a new revision with the old text.
      EditFile(change, item.Path, &item.NewPath, item.Content ? &*item.Content : nullptr, false);
      return;
    }
    case ScriptItemKind::Delete: DeleteFile(change, item.Path); return;
    case ScriptItemKind::Folder:
      EnsureParentFolders(change, item.Path);
      if (!AddFolder(change, item.Path))
        throw EBuildScriptError(m_line, "folder '" + JoinScriptPath(item.Path) + "' exists");
      return;
    case ScriptItemKind::RemoveFolder: DeleteFolder(change, item.Path); return;
  }
}

// ---- lookups ---------------------------------------------------------------------------------

VDB::TFolderRevRecord* CHistoryModel::SeenFolderRevision(std::uint32_t folderId,
                                                         const VDB::TStreamRecord& stream) {
  // Id 0 is FindParentFolder's answer for a missing folder, so its result can be passed straight
  // in. Null also comes back when the stream sees no head of the folder.
  if (folderId == 0) return nullptr;
  std::uint32_t headStream = 0;
  std::uint32_t headRevision = 0;
  if (!FindHead(Folder(folderId), stream, headStream, headRevision)) return nullptr;
  // The head may belong to a base stream, so the listing found must not be changed directly;
  // PrepareFolderRevision supplies one that may be.
  const auto found = m_folderRevs.find({folderId, headStream, headRevision});
  return found == m_folderRevs.end() ? nullptr : &found->second;
}

// Resolves the path up to, but not including, its last name: "a/b/c.txt" gives the id of b, and a
// single name gives the root folder. The last name need not exist. A missing folder on the way
// gives 0.
std::uint32_t CHistoryModel::FindParentFolder(const VDB::TStreamRecord& stream,
                                              const std::vector<std::string>& path) const {
  // The lookup used here is not const because it returns a writable listing. Nothing is changed
  // through it in this method.
  auto* self = const_cast<CHistoryModel*>(this);
  std::uint32_t folder = stream.RootFolderID;
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    VDB::TFolderRevRecord* revision = self->SeenFolderRevision(folder, stream);
    std::uint32_t next = 0;
    if (revision == nullptr || !revision->SubFolders.Find(path[i], next)) return 0;
    folder = next;
  }
  return folder;
}

// Finds the file as the stream sees it, through its bases if need be. Deleted files are listed
// apart and so count as absent, with 0 as the answer.
std::uint32_t CHistoryModel::FindFile(const VDB::TStreamRecord& stream,
                                      const std::vector<std::string>& path) const {
  const std::uint32_t parent = FindParentFolder(stream, path);
  if (parent == 0) return 0;
  VDB::TFolderRevRecord* revision =
      const_cast<CHistoryModel*>(this)->SeenFolderRevision(parent, stream);
  std::uint32_t id = 0;
  if (revision == nullptr || !revision->Files.Find(path.back(), id)) return 0;
  return id;
}

// ---- revisions of folders ------------------------------------------------------------------

VDB::TFolderRevRecord& CHistoryModel::PrepareFolderRevision(TChangeState& change,
                                                            std::uint32_t folderId) {
  // Copy on write for listings: callers must edit the returned record and not the one they looked
  // the name up in.
  VDB::TStreamRecord& stream = *change.Stream;
  VDB::TFolderRevRecord* seen = SeenFolderRevision(folderId, stream);
  if (seen == nullptr) throw EBuildScriptError(m_line, "folder without a revision");
  // One change makes at most one new revision of a folder. Two files added to the same folder
  // share it, and a folder created by the change goes on using its revision 1.
  if (seen->Stream == stream.ID && seen->ChangeRef == change.Change->RefNo) return *seen;

  // Comes before the head moves, while child streams can still be given the old listing. It can
  // also append to the folder's stream list, so the position is looked up after it.
  UpdateFolderInChildStreams(stream, folderId);
  VDB::TFolderRecord& folder = Folder(folderId);
  std::uint32_t headStream = 0;
  std::uint32_t headRevision = 0;
  std::int32_t position = -1;
  FindHead(folder, stream, headStream, headRevision, &position);
  VDB::TFolderRevRecord revision = *seen;
  // With the stream's own head at revision 4, the copy becomes 5 and the head entry is
  // overwritten. Otherwise the stream has no entry yet, and one is added in both lists, which must
  // stay parallel.
  if (headStream == stream.ID) {
    revision.Revision = headRevision + 1;
    folder.HeadRevisions[position] = revision.Revision;
  } else {
    // The stream's own copy of the listing it saw through its base, then its revision 2.
    revision.Stream = stream.ID;
    revision.Revision = 1;
    // Deletions recorded in the base's listing are not carried over; the copy starts with none of
    // its own.
    revision.DeletedFiles.Clear();
    revision.DeletedSubFolders.Clear();
    revision.ChangeRef = stream.GetCreateChangeRefNo();
    revision.ChangeItem = 0;
    m_folderRevs[{folderId, stream.ID, 1}] = revision;
    revision.Revision = 2;
    folder.Streams.Add(stream.ID);
    folder.HeadRevisions.Add(2);
  }
  revision.ChangeRef = change.Change->RefNo;
  revision.ChangeItem = 0;
  return m_folderRevs[{folderId, revision.Stream, revision.Revision}] = revision;
}

// Freezes a folder for streams that still see it through this stream or its bases. Such a child
// gets the current listing as its own revision 1, so the write about to happen does not show up in
// it.
void CHistoryModel::UpdateFolderInChildStreams(const VDB::TStreamRecord& stream,
                                               std::uint32_t folderId) {
  for (std::uint32_t childId : stream.ChildStreams) {
    VDB::TFolderRecord& folder = Folder(folderId);
    // A child with an entry of its own no longer looks through its bases and needs nothing.
    if (folder.Streams.Contains(childId)) continue;
    const VDB::TStreamRecord& child = Stream(childId);
    std::uint32_t headStream = 0;
    std::uint32_t headRevision = 0;
    if (!FindHead(folder, child, headStream, headRevision)) continue;
    if (headStream == childId ||
        (headStream != stream.ID && !stream.BaseStreams.Contains(headStream)))
      continue;
    const auto source = m_folderRevs.find({folderId, headStream, headRevision});
    // A listing newer than the branch point was not part of what the child started from. For a
    // child that branched at change 10, a listing from change 8 is copied and one from change 12
    // is not.
    if (source == m_folderRevs.end() || source->second.ChangeRef > child.BaseChangeRefNo) continue;
    VDB::TFolderRevRecord pinned = source->second;
    pinned.Stream = childId;
    pinned.Revision = 1;
    pinned.ChangeRef = child.GetCreateChangeRefNo();
    pinned.ChangeItem = 0;
    pinned.DeletedFiles.Clear();
    pinned.DeletedSubFolders.Clear();
    m_folderRevs[{folderId, childId, 1}] = pinned;
    folder.Streams.Add(childId);
    folder.HeadRevisions.Add(1);
  }
}

// ---- revisions of files --------------------------------------------------------------------

void CHistoryModel::CopyRevision(const VDB::TFileRevRecord& source,
                                 const VDB::TStreamRecord& stream, std::uint32_t changeRef) {
  // Gives the stream a revision 1 with the source's text, and one integration record naming the
  // stream and revision it came from. The head lists of the file are left alone; registering the
  // copy is up to the caller.
  const RevisionKey from{source.ID, source.StreamID, source.Revision};
  VDB::TFileRevRecord copy = source;
  copy.StreamID = stream.ID;
  copy.Revision = 1;
  copy.ChangeRef = changeRef;
  copy.ChangeItem = 0;
  copy.Integrations.RemoveAll();
  VCM::TIntegration origin;
  origin.Stream = source.StreamID;
  origin.File = source.ID;
  origin.BaseRevision = source.Revision;
  copy.Integrations.Add(origin);
  // Without shared fragments the copy is a mere reference to its source. With them it is marked as
  // full text, keeping two option bits of a full-text source or taking the store options
  // otherwise.
  if ((m_storeOptions & RevisionOption::kSharedFragments) == 0) {
    copy.Options = RevisionOption::kReference;
  } else if ((source.Options & RevisionOption::kFullText) != 0) {
    copy.Options = (source.Options & 0x180) | RevisionOption::kFullText;
  } else {
    copy.Options = m_storeOptions | RevisionOption::kFullText;
  }
  const RevisionKey to{source.ID, stream.ID, 1};
  m_fileRevs[to] = copy;
  // The text is kept for references as well. Edits, deletes and StoreRevisions read contents by
  // key with at(), which throws when the entry is missing.
  m_contents[to] = m_contents.at(from);
}

// The file counterpart of UpdateFolderInChildStreams, with the same tests. It has to run before
// the new revision becomes the head, or children would miss the revision they were seeing.
void CHistoryModel::UpdateFileInChildStreams(const VDB::TStreamRecord& stream,
                                             std::uint32_t fileId) {
  for (std::uint32_t childId : stream.ChildStreams) {
    if (File(fileId).Streams.Contains(childId)) continue;
    const VDB::TStreamRecord& child = Stream(childId);
    std::uint32_t headStream = 0;
    std::uint32_t headRevision = 0;
    if (!FindHead(File(fileId), child, headStream, headRevision)) continue;
    if (headStream == childId ||
        (headStream != stream.ID && !stream.BaseStreams.Contains(headStream)))
      continue;
    const auto source = m_fileRevs.find({fileId, headStream, headRevision});
    // Compares with the branch point: a revision from a change after it is not copied to the
    // child.
    if (source == m_fileRevs.end() || source->second.ChangeRef > child.BaseChangeRefNo) continue;
    CopyRevision(source->second, child, child.GetCreateChangeRefNo());
    File(fileId).Streams.Add(childId);
    File(fileId).HeadRevisions.Add(1);
  }
}

// Records the text and its description as a full-text revision; StoreRevisions may turn it into a
// delta later. The file's head is not moved here, so a caller has to do that itself.
VDB::TFileRevRecord& CHistoryModel::AddRevision(std::uint32_t fileId, std::uint32_t streamId,
                                                std::uint32_t revision, TChangeState& change,
                                                std::uint32_t item, const std::string& content) {
  VDB::TFileRevRecord record;
  record.ID = fileId;
  record.StreamID = streamId;
  record.Revision = revision;
  record.ChangeRef = change.Change->RefNo;
  record.ChangeItem = item;
  record.Options = RevisionOption::kFullText | (m_storeOptions & 0xFFFF);
  record.Timestamp = VCM::MakeDateTime(change.Time);
  record.RevHash = HashOf(content);
  record.MIMEType = FileTypeOf(content);
  const RevisionKey key{fileId, streamId, revision};
  m_contents[key] = content;
  return m_fileRevs[key] = record;
}

VDB::TChangeItemRecord& CHistoryModel::NewItem(TChangeState& change, std::uint16_t type,
                                               const std::vector<std::string>& path) {
  VDB::TChangeItemRecord item;
  item.ChangeID = change.Change->ID;
  // Numbers go up in script order. As ApplyChange sets the counter to 2, the first item of a
  // change is number 2 and the next is 3.
  item.Item = change.Change->NextItem++;
  item.Type = type;
  item.Path = MakePath(path);
  m_items.push_back(item);
  // The reference holds until the next item is appended, so the callers fill the record in right
  // away.
  return m_items.back();
}

void CHistoryModel::AddFile(TChangeState& change, const std::vector<std::string>& path,
                            const std::string& content) {
  const VDB::TStreamRecord& stream = *change.Stream;
  const std::uint32_t parent = FindParentFolder(stream, path);
  VDB::TFolderRevRecord* listing = SeenFolderRevision(parent, stream);
  std::uint32_t id = 0;
  // A name may stand for a file or a subfolder, not both, so both lists are searched before
  // anything is created.
  if (listing->Files.Find(path.back(), id) || listing->SubFolders.Find(path.back(), id))
    throw EBuildScriptError(m_line, "'" + JoinScriptPath(path) + "' exists");

  VDB::TFileRecord file;
  file.ID = static_cast<std::uint32_t>(m_files.size() + 1);
  file.Streams.Add(stream.ID);
  file.HeadRevisions.Add(1);
  m_files.push_back(file);

  VDB::TChangeItemRecord& item = NewItem(change, kItemAdd, path);
  item.FolderID = parent;
  item.FileID = file.ID;
  item.MIMEType = FileTypeOf(content);
  item.Props.SetUInt32(kItemPropBaseRevision, 0);
  item.Props.SetUInt32(kItemPropRevision, 1);
  const std::uint32_t itemNumber = item.Item;

  // The listing searched above may belong to a base stream or an earlier change, so the name goes
  // into the change's own revision of the folder.
  PrepareFolderRevision(change, parent).Files.Add(path.back(), file.ID);
  AddRevision(file.ID, stream.ID, 1, change, itemNumber, content);
  ++change.FileItemCount;
}

// Serves edits, renames and reinstatements. A null newPath keeps the name, a null content keeps
// the text, and reinstate searches the deleted files instead of the present ones. In each case the
// file gains one revision.
void CHistoryModel::EditFile(TChangeState& change, const std::vector<std::string>& path,
                             const std::vector<std::string>* newPath, const std::string* content,
                             bool reinstate) {
  const VDB::TStreamRecord& stream = *change.Stream;
  const std::uint32_t parent = FindParentFolder(stream, path);
  VDB::TFolderRevRecord* listing = SeenFolderRevision(parent, stream);
  std::uint32_t fileId = 0;
  if (listing == nullptr ||
      !(reinstate ? listing->DeletedFiles : listing->Files).Find(path.back(), fileId))
    throw EBuildScriptError(m_line, "no file '" + JoinScriptPath(path) + "'");

  std::uint32_t headStream = 0;
  std::uint32_t headRevision = 0;
  FindHead(File(fileId), stream, headStream, headRevision);
  // Child streams are served first, while the head is still the revision they see.
  UpdateFileInChildStreams(stream, fileId);
  // Taken by value: the head's fields are needed after more revisions have been stored.
  const VDB::TFileRevRecord head = m_fileRevs.at({fileId, headStream, headRevision});
  const std::string text =
      content != nullptr ? *content : m_contents.at({fileId, headStream, headRevision});

  // A plain edit leaves the folder listing as it is, so it makes no new folder revision.
  if (newPath != nullptr || reinstate) {
    VDB::TFolderRevRecord& source = PrepareFolderRevision(change, parent);
    if (reinstate) {
      source.DeletedFiles.Remove(fileId);
      source.Files.Add(path.back(), fileId);
    } else {
      source.Files.Remove(fileId);
      const VCM::CFilePath from = MakePath(path);
      // Renaming "a/x" to "a/y" swaps the name within one listing. Moving it to "b/x" removes it
      // from a and adds it to b, which gives both folders a revision in this change.
      if (from.IsSameFolder(MakePath(*newPath))) {
        source.Files.Add(newPath->back(), fileId);
      } else {
        const std::uint32_t destination = FindParentFolder(stream, *newPath);
        PrepareFolderRevision(change, destination).Files.Add(newPath->back(), fileId);
      }
    }
  }

  VDB::TChangeItemRecord& item = NewItem(change, kItemEdit, path);
  item.FolderID = parent;
  item.FileID = fileId;
  if (newPath != nullptr) item.RenamePath = MakePath(*newPath);
  item.SetBoolProp0(reinstate);
  const std::string& type = FileTypeOf(text);
  // The item names a type only when it changes, for example when a text file gets a zero byte.
  if (type != head.MIMEType) item.MIMEType = type;
  const std::uint32_t itemNumber = item.Item;

  std::uint32_t previous = headRevision;
  // The first write to a file seen through a base. If the base's head is revision 5, the stream
  // gets that text as its revision 1 and the edit becomes revision 2, so the item records 1 and 2.
  if (headStream != stream.ID) {
    CopyRevision(head, stream, stream.GetCreateChangeRefNo());
    previous = 1;
  }
  item.Props.SetUInt32(kItemPropBaseRevision, previous);
  item.Props.SetUInt32(kItemPropRevision, previous + 1);

  AddRevision(fileId, stream.ID, previous + 1, change, itemNumber, text);
  // The rule is attached to the older revision, because deltas run backwards: the older text is
  // rebuilt from the newer. At 2000000 bytes or more no rule is set and the older text stays
  // whole.
  if (text.size() < kMaxEditDeltaUpload)
    m_deltaRules[{fileId, stream.ID, previous}] = DeltaRule::kEdit;

  VDB::TFileRecord& file = File(fileId);
  std::int32_t position = -1;
  // Searched again because serving the children may have added entries. A copy made above is not
  // yet registered, so in that case the head is still the base's and the stream gets its first
  // entry here.
  FindHead(file, stream, headStream, headRevision, &position);
  if (headStream == stream.ID) {
    file.HeadRevisions[position] = previous + 1;
  } else {
    file.Streams.Add(stream.ID);
    file.HeadRevisions.Add(previous + 1);
  }
  ++change.FileItemCount;
}

// A delete adds a revision too, with the text of the one before it. The file keeps its id and
// moves to the listing's deleted files, where a later add in the same stream can find it.
void CHistoryModel::DeleteFile(TChangeState& change, const std::vector<std::string>& path) {
  const VDB::TStreamRecord& stream = *change.Stream;
  const std::uint32_t parent = FindParentFolder(stream, path);
  VDB::TFolderRevRecord* listing = SeenFolderRevision(parent, stream);
  std::uint32_t fileId = 0;
  if (listing == nullptr || !listing->Files.Find(path.back(), fileId))
    throw EBuildScriptError(m_line, "no file '" + JoinScriptPath(path) + "'");

  std::uint32_t headStream = 0;
  std::uint32_t headRevision = 0;
  FindHead(File(fileId), stream, headStream, headRevision);
  VDB::TFolderRevRecord& folder = PrepareFolderRevision(change, parent);
  const std::string content = m_contents.at({fileId, headStream, headRevision});

  std::uint32_t previous = headRevision;
  if (headStream != stream.ID) {
    CopyRevision(m_fileRevs.at({fileId, headStream, headRevision}), stream,
                 stream.GetCreateChangeRefNo());
    // Unlike in EditFile, the copy is registered as head at once, so the code below can count on
    // the stream having its own entry.
    File(fileId).Streams.Add(stream.ID);
    File(fileId).HeadRevisions.Add(1);
    previous = 1;
  }
  // Runs after the stream's own copy exists, so children look for their head with that copy in
  // place. It still precedes the delete revision.
  UpdateFileInChildStreams(stream, fileId);
  if (content.size() < kMaxDeleteDelta)
    m_deltaRules[{fileId, stream.ID, previous}] = DeltaRule::kDelete;

  // The delete revision is the previous head carried on: its time stays the head's.
  const wxDateTime headTime = m_fileRevs.at({fileId, stream.ID, previous}).Timestamp;
  // Reads the next item number without using it up. NewItem below takes the same number, so no
  // other item may be created in between.
  AddRevision(fileId, stream.ID, previous + 1, change, change.Change->NextItem, content).Timestamp =
      headTime;
  std::int32_t position = -1;
  FindHead(File(fileId), stream, headStream, headRevision, &position);
  File(fileId).HeadRevisions[position] = previous + 1;

  folder.Files.Remove(fileId);
  folder.DeletedFiles.Add(path.back(), fileId);

  VDB::TChangeItemRecord& item = NewItem(change, kItemDelete, path);
  item.FolderID = parent;
  item.FileID = fileId;
  item.Props.SetUInt32(kItemPropBaseRevision, previous);
  item.Props.SetUInt32(kItemPropRevision, previous + 1);
  ++change.FileItemCount;
}

// Answers false, with nothing changed, when the folder is already there; a file of that name
// throws. A folder found among the deleted ones keeps its id and listing, and a new one starts
// with an empty revision 1.
bool CHistoryModel::AddFolder(TChangeState& change, const std::vector<std::string>& path) {
  const VDB::TStreamRecord& stream = *change.Stream;
  const std::uint32_t parent = FindParentFolder(stream, path);
  VDB::TFolderRevRecord* listing = SeenFolderRevision(parent, stream);
  std::uint32_t id = 0;
  if (listing->SubFolders.Find(path.back(), id)) return false;
  if (listing->Files.Find(path.back(), id))
    throw EBuildScriptError(m_line, "'" + JoinScriptPath(path) + "' is a file");
  const bool reinstate = listing->DeletedSubFolders.Find(path.back(), id);
  if (!reinstate) {
    VDB::TFolderRecord folder;
    folder.ID = static_cast<std::uint32_t>(m_folders.size() + 1);
    folder.Streams.Add(stream.ID);
    folder.HeadRevisions.Add(1);
    m_folders.push_back(folder);
    id = folder.ID;
  }
  VDB::TFolderRevRecord& parentRevision = PrepareFolderRevision(change, parent);
  if (reinstate) parentRevision.DeletedSubFolders.Remove(id);
  parentRevision.SubFolders.Add(path.back(), id);
  if (!reinstate) {
    VDB::TFolderRevRecord revision;
    revision.ID = id;
    revision.Stream = stream.ID;
    revision.Revision = 1;
    revision.ChangeRef = change.Change->RefNo;
    // The number the item below will get: it is read here, before NewItem raises the counter.
    revision.ChangeItem = change.Change->NextItem;
    m_folderRevs[{id, stream.ID, 1}] = revision;
  }
  VDB::TChangeItemRecord& item = NewItem(change, kItemFolderAdd, path);
  item.FolderID = parent;
  item.FileID = id;
  item.SetBoolProp0(reinstate);
  return true;
}

void CHistoryModel::DeleteFolder(TChangeState& change, const std::vector<std::string>& path) {
  const VDB::TStreamRecord& stream = *change.Stream;
  const std::uint32_t parent = FindParentFolder(stream, path);
  VDB::TFolderRevRecord* listing = SeenFolderRevision(parent, stream);
  std::uint32_t folderId = 0;
  if (listing == nullptr || !listing->SubFolders.Find(path.back(), folderId))
    throw EBuildScriptError(m_line, "no folder '" + JoinScriptPath(path) + "'");
  // The folder must be empty as this stream sees it. Deleted files and subfolders are in separate
  // lists and do not stand in the way.
  VDB::TFolderRevRecord* contents = SeenFolderRevision(folderId, stream);
  std::uint32_t position = 0;
  std::string name;
  std::uint32_t id = 0;
  position = contents->Files.GetFirst();
  // The first step through a list tells whether it has an entry; the name and id it returns are
  // not used.
  const bool hasFiles = contents->Files.GetNext(position, name, id);
  position = contents->SubFolders.GetFirst();
  const bool hasFolders = contents->SubFolders.GetNext(position, name, id);
  if (hasFiles || hasFolders)
    throw EBuildScriptError(m_line, "folder '" + JoinScriptPath(path) + "' is not empty");

  // The parent's listing alone records the removal. The folder itself gets no new revision, so its
  // last listing is there if the folder is reinstated.
  VDB::TFolderRevRecord& folder = PrepareFolderRevision(change, parent);
  folder.SubFolders.Remove(folderId);
  folder.DeletedSubFolders.Add(path.back(), folderId);
  VDB::TChangeItemRecord& item = NewItem(change, kItemFolderDelete, path);
  item.FolderID = parent;
  item.FileID = folderId;
}

// For "a/b/c.txt" this checks a, then a/b. The order matters, since a/b can be looked up or
// created only once a exists.
void CHistoryModel::EnsureParentFolders(TChangeState& change,
                                        const std::vector<std::string>& path) {
  for (std::size_t n = 1; n < path.size(); ++n) {
    const std::vector<std::string> folder(path.begin(), path.begin() + n);
    if (FindParentFolder(*change.Stream, folder) == 0)
      throw EBuildScriptError(m_line, "no folder for '" + JoinScriptPath(folder) + "'");
    // FindParentFolder ignores the last name, so a dummy name is appended to ask whether the
    // folder itself exists. Nothing called "x" has to be there.
    std::vector<std::string> probe = folder;
    probe.push_back("x");
    // A folder made this way gets a change item like one the script asks for, numbered before the
    // item that needed it.
    if (FindParentFolder(*change.Stream, probe) == 0) AddFolder(change, folder);
  }
}

// ---- stored forms ----------------------------------------------------------------------------

void CHistoryModel::StoreRevisions(const DeltaMaker& makeDelta) {
  // Works on the finished history: a rule needs the revision after it, and without a rule a
  // revision is not made a delta here. The newest revision has none yet, so its text stays whole
  // if it is marked full text.
  m_stored.clear();
  for (auto& [key, revision] : m_fileRevs) {
    const auto rule = m_deltaRules.find(key);
    // The same file and stream, one revision on. It exists wherever a rule does, because the rules
    // are set together with the revision that follows.
    const RevisionKey next{std::get<0>(key), std::get<1>(key), std::get<2>(key) + 1};
    const std::string& text = m_contents.at(key);
    if (rule != m_deltaRules.end() && rule->second == DeltaRule::kDelete) {
      // The delete delta rebuilds this revision from the next one, which holds the same text.
      const std::optional<std::string> delta = makeDelta(text, text);
      if (!delta) throw EBuildScriptError(0, "the delta kit failed");
      revision.Options =
          (revision.Options & ~RevisionOption::kFullText) | RevisionOption::kReverseDelta;
      // True marks a delta and false a full text.
      m_stored[key] = {true, *delta};
      continue;
    }
    // A delta is tried when this revision and the next are both marked full text, which leaves out
    // reference copies. After nine edits of a new file, revisions 1 and 9 stay whole as
    // checkpoints and 10 because it has no rule; 2 to 8 may become deltas.
    if (rule != m_deltaRules.end() && rule->second == DeltaRule::kEdit &&
        (revision.Options & RevisionOption::kFullText) != 0 &&
        (m_fileRevs.at(next).Options & RevisionOption::kFullText) != 0 &&
        revision.Revision % kCheckpointInterval != 1) {
      const std::optional<std::string> delta = makeDelta(m_contents.at(next), text);
      if (!delta) throw EBuildScriptError(0, "the delta kit failed");
      // Worth storing only when below 4/3 of the text.
      if (delta->size() < static_cast<std::uint64_t>(text.size()) * 100 / 75) {
        revision.Options =
            (revision.Options & ~RevisionOption::kFullText) | RevisionOption::kReverseDelta;
        m_stored[key] = {true, *delta};
        continue;
      }
    }
    // Reached without a rule, at a checkpoint, or when the delta was too large. A revision not
    // marked full text gets no stored form here.
    if ((revision.Options & RevisionOption::kFullText) != 0) m_stored[key] = {false, text};
  }
}

}  // namespace KORVAN::Test
