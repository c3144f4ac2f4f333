#pragma once
// CHistoryModel: the records a repository holds after the history of a build script, worked
// out in memory the way the server writes them by stream creation and submits: the expected
// model of what the repository builder (CRepositoryBuilder.h) makes through the server.
//
// What each script command becomes:
//   user      a server "user" row and the repository "clientidentity" row that changes point to
//   stream    folder streams for the folders of its path; the stream with its creation change
//             ("Created stream NAME"). Without a base it gets a root folder with revision 1.
//             With a base it starts on the base's root folder at the base's latest change:
//             BaseStreams = base then the base's own BaseStreams, BaseChangeRefNo = that
//             change, and it is appended to the ChildStreams of every stream in BaseStreams.
//   change    a change record (RefNo from the configuration's NextChangeRef, ChangeID from its
//             ChangeRefFormat, the stream's change counter in property 2) and one change item
//             per line, numbered from 2 (the submit's Begin takes item 1 for the item it
//             prepares):
//     add     type 0; a file record, revision 1 with the full text, the parent folder revised
//     edit    type 1; the next revision with the full text; the one before becomes a reverse
//             delta (not revisions 1, 9, 17, ...; not when the delta is not below 4/3 of the
//             text; not after an upload of 2,000,000 bytes or more)
//     rename  type 1 with RenamePath; the source and destination folders revised
//     delete  type 3; a new revision holding the last content, the one before becomes a
//             reverse delta when the content is below 500,000 bytes; the name moves to the
//             folder's DeletedFiles
//     folder  type 2; a folder record with its revision 1 and the parent revised
//     rmfolder type 4 for an empty folder; the name moves to the parent's DeletedSubFolders
//   add of a name that the stream deleted reinstates the file (type 1, property 0 = 1), and
//   folder of a deleted folder name reinstates the folder (property 0 = 1). Folders missing on
//   the path of an add or of a rename's destination are added first, as a client would send
//   them, each with its own folder item.
//
// A folder or file that a stream changes while a child stream still sees it through that
// stream is first pinned in the child: the child gets its own revision 1 of it (folders: a
// copy of the listing; files: a copy of the content, or a reference with Options 0x10 when the
// revision store keeps no shared fragments). A stream changing an item it sees through a base
// does the same for itself before its own revision 2.
//
// Record ids are handed out from 1 in creation order, table by table, as an empty repository's
// auto-increment keys would. Every failure of a script line (unknown stream or user, a file
// that exists or is missing, a non-empty folder, a name the listing refuses) throws
// EBuildScriptError with the line.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "support/BuildScript.h"
#include "vdb/tables/ChangeTables.h"
#include "vdb/tables/ClientTables.h"
#include "vdb/tables/FileTables.h"
#include "vdb/tables/ReposConfigTables.h"
#include "vdb/tables/StreamTables.h"

namespace KORVAN::Test {

// File revision Options bits.
namespace RevisionOption {
inline constexpr std::uint32_t kFullText = 0x2;
inline constexpr std::uint32_t kReverseDelta = 0x4;
inline constexpr std::uint32_t kReference = 0x10;
inline constexpr std::uint32_t kSharedFragments = 0x100;
}  // namespace RevisionOption

// (id, stream, revision): the key of a file or folder revision.
using RevisionKey = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>;

// The delta kit as the model uses it: the delta that rebuilds `target` from `reference`, or
// none when the kit fails.
using DeltaMaker = std::function<std::optional<std::string>(const std::string& reference,
                                                            const std::string& target)>;

struct TModelUser {
  std::string Name;
  std::string EMail;
  std::uint32_t UserID = 0;    // its server "user" row
  std::uint32_t ClientID = 0;  // its "clientidentity" row
};

// What the revision stores hold for one file revision.
struct TStoredRevision {
  bool Delta = false;  // "revdelta" when true, else "revision"
  std::string Bytes;
};

class CHistoryModel {
 public:
  // The text "Created stream %s" names the stream.
  static constexpr const char* kCreatedStreamFormat = "Created stream %s";
  // The host name recorded in the client identities of script users.
  static constexpr const char* kHostName = "korvan-build-repo";

  // `repositoryName` fills the default change reference format ("NAME/$n"); `storeOptions`
  // are the revision store's option bits for new revisions (0x100: shared fragments).
  CHistoryModel(std::string repositoryName, std::uint32_t storeOptions);

  // The server user ids of script users that exist (or will be made) before the build; a user
  // not listed gets the id of its position among the script's users, from 1.
  void SetServerUserIds(std::map<std::string, std::uint32_t> ids);

  // Carries out every command; EBuildScriptError for the first line that cannot be.
  void Apply(const TBuildScript& script);
  // Decides the stored form of every revision: reverse deltas are made with the kit where the
  // rules allow them, everything else keeps its full text. Call once, after Apply.
  void StoreRevisions(const DeltaMaker& makeDelta);

  // The file types of the revisions: "text/plain" for contents without NUL that are UTF-8,
  // "application/octet-stream" (binary) for all others. A repository must know them.
  static std::vector<VDB::TMIMERecord> GetFileTypes();
  // The file type of a content, one of GetFileTypes.
  static const std::string& FileTypeOf(const std::string& content);

  // ---- the records ----
  const VDB::TReposConfigRecord& GetConfig() const { return m_config; }
  const std::vector<TModelUser>& GetUsers() const { return m_users; }
  const std::vector<VDB::TClientIdentityRecord>& GetClientIdentities() const {
    return m_identities;
  }
  const std::vector<VDB::TStreamRecord>& GetStreams() const { return m_streams; }
  const std::vector<VDB::TFolderRecord>& GetFolders() const { return m_folders; }
  const std::map<RevisionKey, VDB::TFolderRevRecord>& GetFolderRevisions() const {
    return m_folderRevs;
  }
  const std::vector<VDB::TFileRecord>& GetFiles() const { return m_files; }
  const std::map<RevisionKey, VDB::TFileRevRecord>& GetFileRevisions() const { return m_fileRevs; }
  const std::vector<VDB::TChangeRecord>& GetChanges() const { return m_changes; }
  const std::vector<VDB::TChangeItemRecord>& GetChangeItems() const { return m_items; }
  // The content every file revision has (what reading it must give).
  const std::map<RevisionKey, std::string>& GetContents() const { return m_contents; }
  // What the revision stores hold, after StoreRevisions; revisions by reference hold nothing.
  const std::map<RevisionKey, TStoredRevision>& GetStoredRevisions() const { return m_stored; }

  // The stream with the path, or none.
  const VDB::TStreamRecord* FindStream(const std::vector<std::string>& path) const;
  // The id of the file at the path as the stream sees it now; 0 when there is none.
  std::uint32_t FindFile(const VDB::TStreamRecord& stream,
                         const std::vector<std::string>& path) const;

 private:
  // Why a revision may turn into a reverse delta once the next one exists.
  enum class DeltaRule { kNone, kEdit, kDelete };

  struct TChangeState;  // the change being applied

  void AddUser(const TScriptUser& user);
  void AddStream(const TScriptStream& command);
  void ApplyChange(const TScriptChange& command);
  void ApplyItem(TChangeState& change, const TScriptItem& item);
  // A change record of the stream, with its reference and RefNo drawn from the configuration;
  // the stream's LastChangeRefNo becomes its RefNo.
  VDB::TChangeRecord& NewChange(VDB::TStreamRecord& stream, const TModelUser& user,
                                std::int64_t time, std::string description);

  // ---- the operations of a submit ----
  void AddFile(TChangeState& change, const std::vector<std::string>& path,
               const std::string& content);
  void EditFile(TChangeState& change, const std::vector<std::string>& path,
                const std::vector<std::string>* newPath, const std::string* content,
                bool reinstate);
  void DeleteFile(TChangeState& change, const std::vector<std::string>& path);
  // Adds the folder (reinstating a deleted one); false when it exists.
  bool AddFolder(TChangeState& change, const std::vector<std::string>& path);
  void DeleteFolder(TChangeState& change, const std::vector<std::string>& path);
  // Adds every folder on the path (all components but the last) that the stream lacks.
  void EnsureParentFolders(TChangeState& change, const std::vector<std::string>& path);

  // ---- lookups as a stream sees the tree ----
  // The revision of a folder that the stream sees; none when no stream on its path holds it.
  VDB::TFolderRevRecord* SeenFolderRevision(std::uint32_t folderId,
                                            const VDB::TStreamRecord& stream);
  // The folder that holds the path's last component; 0 when a folder on the way is missing.
  std::uint32_t FindParentFolder(const VDB::TStreamRecord& stream,
                                 const std::vector<std::string>& path) const;
  // Gives the folder its revision of this change in the stream (the folder revision to
  // change); revisions 1 and 2 when the stream saw it through a base.
  VDB::TFolderRevRecord& PrepareFolderRevision(TChangeState& change, std::uint32_t folderId);
  void UpdateFolderInChildStreams(const VDB::TStreamRecord& stream, std::uint32_t folderId);
  void UpdateFileInChildStreams(const VDB::TStreamRecord& stream, std::uint32_t fileId);
  // Writes revision 1 of the file in `stream` as a copy of `source` (a fast copy).
  void CopyRevision(const VDB::TFileRevRecord& source, const VDB::TStreamRecord& stream,
                    std::uint32_t changeRef);
  // A new file revision with its full text.
  VDB::TFileRevRecord& AddRevision(std::uint32_t fileId, std::uint32_t streamId,
                                   std::uint32_t revision, TChangeState& change, std::uint32_t item,
                                   const std::string& content);
  VDB::TChangeItemRecord& NewItem(TChangeState& change, std::uint16_t type,
                                  const std::vector<std::string>& path);

  VDB::TStreamRecord& Stream(std::uint32_t id) { return m_streams[id - 1]; }
  VDB::TFolderRecord& Folder(std::uint32_t id) { return m_folders[id - 1]; }
  VDB::TFileRecord& File(std::uint32_t id) { return m_files[id - 1]; }
  const TModelUser* FindUser(const std::string& name) const;
  std::string StreamPath(const VDB::TStreamRecord& stream) const;

  std::string m_repositoryName;
  std::uint32_t m_storeOptions;
  std::map<std::string, std::uint32_t> m_serverUserIds;
  int m_line = 0;               // the script line being carried out
  std::int64_t m_lastTime = 0;  // time of the latest change, for stream creation changes

  VDB::TReposConfigRecord m_config;
  std::vector<TModelUser> m_users;
  std::vector<VDB::TClientIdentityRecord> m_identities;
  std::vector<VDB::TStreamRecord> m_streams;
  std::vector<VDB::TFolderRecord> m_folders;
  std::map<RevisionKey, VDB::TFolderRevRecord> m_folderRevs;
  std::vector<VDB::TFileRecord> m_files;
  std::map<RevisionKey, VDB::TFileRevRecord> m_fileRevs;
  std::vector<VDB::TChangeRecord> m_changes;
  std::vector<VDB::TChangeItemRecord> m_items;
  std::map<RevisionKey, std::string> m_contents;
  std::map<RevisionKey, DeltaRule> m_deltaRules;
  std::map<RevisionKey, TStoredRevision> m_stored;
};

}  // namespace KORVAN::Test
