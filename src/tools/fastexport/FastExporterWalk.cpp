// The change walk of an export: one stream's changes in RefNo order, the children that branch
// off after each change, the root's initial commit (the stream's folder tree as it began) and
// the committer of each commit.

#include <algorithm>
#include <limits>

#include "tools/fastexport/FastExporter.h"
#include "tools/fastexport/FastImportText.h"
#include "tools/fastexport/Messages.h"
#include "vcm/CFilePath.h"
#include "vcm/EBaseException.h"
#include "vcm/TextUtils.h"
#include "vdb/CRevisionReadHold.h"
#include "vdb/tables/ClientTables.h"
#include "vdb/tables/ServerTables.h"
#include "vdb_sqlite/CChangeFileQuerySQLite.h"

namespace KORVAN::FastExport {

namespace {

// A path the walk cannot write: it ends the walk (Export reports it and fails the run).
class EUnwritablePath : public EBaseException {
 public:
  explicit EUnwritablePath(std::string path) : m_path(std::move(path)) {}
  std::string GetMessageText() const override {
    std::string text;
    return VCM::Printf(text, Messages::kPathUnwritable, m_path);
  }

 private:
  std::string m_path;
};

// The items of one change with the file records the walk needs: from one query per change
// where the back end has one (the file and revision records come with each item), item by item
// otherwise (the file is looked up by its key, the revision by the reader). A record the query
// did not hand out is looked up as on the item-by-item path, so both meet a missing or damaged
// record the same way.
class CChangeFiles {
 public:
  CChangeFiles(const TExportSource& source, bool joined, std::uint32_t changeId,
               std::uint32_t streamId, VDB::CIterator& items, VDB::CIterator& files)
      : m_items(items), m_files(files) {
    if (joined) {
      m_query.emplace(*source.ChangeItems, *source.Files, *source.FileRevisions, changeId,
                      streamId);
      return;
    }
    VDB::TChangeItemRecord item;
    item.ChangeID = changeId;
    m_items.SetKeyFilter(item, 1, VDB::KeyFilterMode::Prefix);
  }

  // The next item of the change; false after the last.
  bool Next(VDB::TChangeItemRecord& item) {
    if (m_query) {
      const std::optional<VDB::CChangeFileQuerySQLite::TFound> found =
          m_query->Next(item, m_file, m_revision);
      m_found = found.value_or(VDB::CChangeFileQuerySQLite::TFound());
      return found.has_value();
    }
    const bool found = m_started ? m_items.GetNext(item) : m_items.GetFirst(item);
    m_started = true;
    return found;
  }
  // The file record of the item; none when there is none.
  const VDB::TFileRecord* File(const VDB::TChangeItemRecord& item) {
    if (m_found.File) return &m_file;
    m_file.ID = item.FileID;
    return m_files.GetEqual(m_file) ? &m_file : nullptr;
  }
  // The revision record read with the item, when the query gave one.
  const VDB::TFileRevRecord* KnownRevision() const {
    return m_found.Revision ? &m_revision : nullptr;
  }

 private:
  VDB::CIterator& m_items;
  VDB::CIterator& m_files;
  std::optional<VDB::CChangeFileQuerySQLite> m_query;
  bool m_started = false;
  VDB::CChangeFileQuerySQLite::TFound m_found;
  VDB::TFileRecord m_file;
  VDB::TFileRevRecord m_revision;
};

}  // namespace

// ---- committer ------------------------------------------------------------------------------

std::string FastExporter::LookupUserIdentity(const VDB::TChangeRecord& change) {
  if (change.ClientID == 0) return {};
  if (auto cached = m_userCache.find(change.ClientID); cached != m_userCache.end())
    return cached->second;
  VDB::TClientIdentityRecord identity;
  identity.ID = change.ClientID;
  if (!m_clientIdentityIterator.GetEqual(identity)) return {};
  VDB::TUserRecord user;
  user.ID = identity.UserID;
  if (!m_userIterator.GetEqual(user)) return {};
  m_userCache[change.ClientID] = user.EMailAddress;
  return user.EMailAddress;
}

std::string FastExporter::CommitterIdentity(const VDB::TChangeRecord& change) {
  // The address stands as the name too; what fast-import cannot take in an ident is dropped.
  std::string text = CleanIdentText(LookupUserIdentity(change));
  // An address of blanks alone is no address.
  if (text.find_first_not_of(" \t") == std::string::npos) text = CleanIdentText(m_placeholder);
  return text + " <" + text + ">";
}

std::int64_t FastExporter::ChangeSeconds(const VDB::TChangeRecord& change) {
  if (!change.Timestamp.IsValid()) return 0;
  const std::int64_t ms = change.Timestamp.GetValue().GetValue();
  if (ms < 0) {
    // fast-import takes no time before 1970.
    std::string text;
    Diagnostic(VCM::Printf(text, Messages::kDateBefore1970, change.RefNo));
    return 0;
  }
  return ms / 1000;
}

// ---- walk -----------------------------------------------------------------------------------

void FastExporter::NoteBranchNameUsed(StreamEntry& entry) {
  if (entry.NameNote.empty()) return;
  Diagnostic(entry.NameNote);
  entry.NameNote.clear();
}

std::string FastExporter::GitPath(const VCM::CFilePath& path) {
  std::string original = path.GetPath(false);
  // A file at the empty path would be the root of the tree itself.
  if (path.GetCount() == 0) throw EUnwritablePath(original);
  // GetPath has checked every component: they are read as stored. Their names are the path's
  // names between its slashes, so a path none of whose names git reserves stays as it is.
  bool reserved = false;
  for (std::uint32_t i = 0; i < path.GetCount(); ++i) {
    const std::string_view name = path.GetStoredComponent(i);
    if (IsGitUnwritableName(name)) throw EUnwritablePath(original);
    reserved = reserved || IsGitReservedName(name);
  }
  if (!reserved) return original;
  std::string safe = SafeGitPath(original);
  if (safe != original && m_renamedPaths.insert(original).second) {
    std::string text;
    Diagnostic(VCM::Printf(text, Messages::kPathRenamed, original, safe));
  }
  return safe;
}

std::string FastExporter::CommitMessage(const VDB::TChangeRecord& change) {
  if (change.Description.find('\0') == std::string::npos) return change.Description;
  std::string message = change.Description;
  message.erase(std::remove(message.begin(), message.end(), '\0'), message.end());
  if (m_cleanedChanges.insert(change.ID).second) {
    std::string text;
    Diagnostic(VCM::Printf(text, Messages::kNulDropped, change.RefNo));
  }
  return message;
}

std::string FastExporter::EffectiveBranch(const StreamEntry& entry) const {
  return entry.Mainline ? Messages::kMasterBranch : entry.BranchName;
}

void FastExporter::ChooseMainline(StreamEntry& entry) {
  // The trunk hands the mainline on; below it a child continues the mainline only where its
  // parent is on it.
  const bool handsOn = entry.Mainline || &entry == m_root.get();
  if (!handsOn)
    for (auto& child : entry.Children) child->Mainline = false;
  if (entry.Children.size() < 2) return;
  StreamEntry* chosen = nullptr;
  std::uint32_t largest = 0;
  bool forcedFound = false;
  for (auto& child : entry.Children) {
    if (!forcedFound) {
      if (m_forced.count(child->Stream.ID)) {
        chosen = child.get();
        forcedFound = true;
      } else if (child->BranchPoint > largest) {
        largest = child->BranchPoint;
        chosen = child.get();
      }
    }
    child->Mainline = false;
  }
  if (chosen != nullptr && handsOn) chosen->Mainline = true;
}

void FastExporter::ExportChanges(StreamEntry& entry) {
  VDB::CIterator changes = m_source.Changes->OpenIterator3(nullptr);
  VDB::TChangeRecord change;
  change.StreamID = entry.Stream.ID;
  changes.SetKeyFilter(change, 1, VDB::KeyFilterMode::Prefix);
  VDB::CIterator items(m_source.ChangeItems, VDB::CChangeItemTable::kIndexChangeItem);

  ChooseMainline(entry);
  // An entry off the mainline writes its own branch; a mainline one only a tag, if anything.
  if (!entry.Mainline) NoteBranchNameUsed(entry);
  std::int32_t count = 0;
  VDB::TChangeRecord last;  // the change the entry's branch is at; empty before the first
  for (bool found = changes.GetFirst(change); found; found = changes.GetNext(change)) {
    // The root's tree as it began comes first: its own items are not in that tree.
    if (entry.InitialCommit) WriteInitialCommit(entry, change);
    // Children made before this change (a branch point below its number) start from the
    // state before it.
    if (change.RefNo > 0) {
      if (const StreamEntry* successor = HandleBranchPoints(entry, change.RefNo - 1, last, count)) {
        ReportDroppedChanges(entry, *successor, changes, true);
        return;
      }
    }
    ++count;
    if (!WriteChange(entry, change, items)) return;
    last = change;
    if (const StreamEntry* successor = HandleBranchPoints(entry, change.RefNo, change, count)) {
      ReportDroppedChanges(entry, *successor, changes, false);
      return;
    }
  }
  // Children of a stream without changes start at the state the stream began with.
  if (count == 0) HandleBranchPoints(entry, std::numeric_limits<std::uint32_t>::max(), last, count);
}

void FastExporter::ReportDroppedChanges(const StreamEntry& entry, const StreamEntry& successor,
                                        VDB::CIterator& changes, bool current) {
  std::uint32_t dropped = current ? 1 : 0;
  VDB::TChangeRecord change;
  while (changes.GetNext(change)) ++dropped;
  if (dropped == 0) return;
  std::string text;
  Diagnostic(VCM::Printf(text, Messages::kChangesNotExported, dropped, entry.BranchName,
                         successor.BranchName));
}

bool FastExporter::WriteChange(StreamEntry& entry, const VDB::TChangeRecord& change,
                               VDB::CIterator& items) {
  m_writer.BeginCommit(EffectiveBranch(entry), CommitMessage(change), ChangeSeconds(change),
                       CommitterIdentity(change));
  // The revision data is held for the change's files together, not taken file by file; the
  // hold ends with the change, so that a writer of that data never waits longer than one
  // change takes to export.
  VDB::CRevisionReadHold hold(m_source.FileRevisions->GetDatabase());
  CChangeFiles files(m_source, m_joinedChangeFiles, change.ID, entry.Stream.ID, items,
                     m_fileIterator);
  VDB::TChangeItemRecord item;
  while (files.Next(item)) {
    if (item.Type == 0 || item.Type == 1) {
      const VDB::TFileRecord* file = files.File(item);
      if (file == nullptr) {
        std::string text;
        Fail(VCM::Printf(text, Messages::kUnableToLoadFileRecord, item.FileID));
        return false;
      }
      std::string path = GitPath(item.Path);
      if (item.RenamePath.GetCount() > 0) {
        std::string newPath = GitPath(item.RenamePath);
        m_writer.WriteRename(path, newPath);
        path = std::move(newPath);
      }
      // The preview lists what is written; it reads no file data.
      if (m_writer.IsPreview()) {
        m_writer.WriteCommitHeader();
        continue;
      }
      const std::uint32_t revision = item.GetUIntProp2();
      if (!WriteFile(path, ReadRevision(*file, entry.Stream, revision, files.KnownRevision()))) {
        std::string text;
        Fail(VCM::Printf(text, Messages::kGeneratingEmptyRevision, item.FileID, revision));
      }
    } else if (item.Type == 3) {
      m_writer.WriteDelete(GitPath(item.Path));
    }
  }
  // What the change read is whole only while no writer changed the files meanwhile; an export
  // that fails here ends without "done", and git fast-import keeps none of it.
  hold.Check();
  if (m_writer.HeaderWritten()) entry.HeadMark = m_writer.LastMark();
  return true;
}

void FastExporter::WriteInitialCommit(StreamEntry& entry, const VDB::TChangeRecord& change) {
  m_writer.BeginCommit(EffectiveBranch(entry), Messages::kInitialCommitMessage,
                       ChangeSeconds(change), CommitterIdentity(VDB::TChangeRecord()));
  entry.InitialCommit = false;
  {
    VDB::CRevisionReadHold hold(m_source.FileRevisions->GetDatabase());
    CopyBaseStream(entry, entry.Stream.RootFolderID, VCM::CFilePath());
    hold.Check();
  }
  if (m_writer.HeaderWritten()) entry.HeadMark = m_writer.LastMark();
}

FastExporter::StreamEntry* FastExporter::HandleBranchPoints(StreamEntry& entry, std::uint32_t upTo,
                                                            const VDB::TChangeRecord& last,
                                                            std::int32_t count) {
  StreamEntry* successor = nullptr;
  for (auto& child : entry.Children) {
    if (child->Handled || child->BranchPoint > upTo) continue;
    child->Handled = true;
    m_writer.SetCommitter(CommitterIdentity(last));
    if (m_writer.IsPreview()) {
      std::string text;
      m_writer.WritePreviewLine(
          VCM::Printf(text, Messages::kPreviewProcessed, count, entry.BranchName));
    }
    // Every child starts at the entry's commit of this point, whatever a sibling that took
    // the mainline has written to "master" since.
    child->HeadMark = entry.HeadMark;
    if (entry.Mainline && child->Mainline) {
      // The child continues the mainline: the parent's name marks where it left it.
      m_writer.SetTime(ChangeSeconds(last));
      if (entry.HeadMark > 0) NoteBranchNameUsed(entry);
      m_writer.WriteTag(entry.HeadMark, Messages::kMasterBranch, entry.BranchName);
      successor = child.get();
    } else {
      m_writer.SetMessage(CommitMessage(last));
      m_writer.SetTime(ChangeSeconds(last));
      m_writer.WriteBranchCreate(entry.HeadMark, EffectiveBranch(entry), EffectiveBranch(*child));
    }
    m_writer.Indent(2);
    ExportChanges(*child);
    m_writer.Indent(-2);
  }
  return successor;
}

bool FastExporter::FindStartRevision(const StreamEntry& entry, const VDB::TFileRecord& lists,
                                     const char* noHeadFormat, std::uint32_t& streamId,
                                     std::uint32_t& revision) {
  std::uint32_t head = 0;
  if (lists.FindStreamHead(entry.Stream, streamId, head) < 0) {
    std::string text;
    Fail(VCM::Printf(text, noHeadFormat, lists.ID));
    return false;
  }
  // The stream's own revision 1 is its start; a base stream's tree is taken at its head.
  revision = streamId == entry.Stream.ID ? 1 : head;
  return true;
}

bool FastExporter::CopyBaseStream(StreamEntry& entry, std::uint32_t folderId,
                                  const VCM::CFilePath& path) {
  std::string text;
  VDB::TFolderRecord folder;
  folder.ID = folderId;
  if (!m_folderIterator.GetEqual(folder)) {
    Fail(VCM::Printf(text, Messages::kUnableToLoadFolderRecord, folderId));
    return false;
  }
  // A folder's stream entries have the layout of a file's.
  VDB::TFileRecord lists;
  lists.ID = folderId;
  lists.Streams = folder.Streams;
  lists.HeadRevisions = folder.HeadRevisions;
  VDB::TFolderRevRecord revision;
  revision.ID = folderId;
  if (!FindStartRevision(entry, lists, Messages::kNoBaseFolderStream, revision.Stream,
                         revision.Revision))
    return false;
  const std::uint32_t streamId = revision.Stream;
  const std::uint32_t wanted = revision.Revision;
  if (!m_folderRevIterator.GetEqual(revision)) {
    Fail(VCM::Printf(text, Messages::kUnableToLoadFolderRevision, folderId, streamId, wanted));
    return false;
  }
  std::string name;
  std::uint32_t id = 0;
  for (std::uint32_t at = revision.SubFolders.GetFirst();
       at != 0 && revision.SubFolders.GetNext(at, name, id);) {
    VCM::CFilePath child(path);
    child.AppendComponent(name);
    if (!CopyBaseStream(entry, id, child)) return false;
  }
  for (std::uint32_t at = revision.Files.GetFirst();
       at != 0 && revision.Files.GetNext(at, name, id);) {
    VCM::CFilePath child(path);
    child.AppendComponent(name);
    if (!ExportFileRevision(entry, id, child)) return false;
  }
  return true;
}

bool FastExporter::ExportFileRevision(StreamEntry& entry, std::uint32_t fileId,
                                      const VCM::CFilePath& path) {
  std::string text;
  VDB::TFileRecord file;
  file.ID = fileId;
  if (!m_fileIterator.GetEqual(file)) {
    Fail(VCM::Printf(text, Messages::kUnableToLoadFileRecord, fileId));
    return false;
  }
  VDB::TFileRevRecord revision;
  revision.ID = fileId;
  if (!FindStartRevision(entry, file, Messages::kNoBaseFileStream, revision.StreamID,
                         revision.Revision))
    return false;
  const std::uint32_t streamId = revision.StreamID;
  const std::uint32_t wanted = revision.Revision;
  if (!m_fileRevIterator.GetEqual(revision)) {
    Fail(VCM::Printf(text, Messages::kUnableToLoadFileRevision, fileId, streamId, wanted));
    return false;
  }
  if (m_writer.IsPreview()) {
    m_writer.WriteCommitHeader();
    return true;
  }
  if (!WriteFile(GitPath(path), ReadRevision(file, entry.Stream, 1)))
    Fail(VCM::Printf(text, Messages::kGeneratingEmptyBaseRevision, fileId, streamId, wanted));
  return true;
}

std::optional<std::string_view> FastExporter::ReadRevision(const VDB::TFileRecord& file,
                                                           const VDB::TStreamRecord& stream,
                                                           std::uint32_t revision,
                                                           const VDB::TFileRevRecord* known) {
  // Every way out returns a value of its own: a failed read answers a fresh "none", never a
  // result variable set before the read and assigned inside the try. g++ 12 at -O2 builds such
  // a variable in the caller's memory and drops its first value as overwritten, so after a
  // caught exception it held whatever was there: an earlier file's bytes, or a length and an
  // address that were none (wrong files with exit 0, a crash, heap bytes in the stream).
  std::string failure;
  try {
    if (const std::optional<std::string_view> text =
            m_source.ReadRevision(file, stream, revision, m_fileRevIterator, known))
      return text;
  } catch (const EBaseException& error) {
    failure = error.GetMessageText();
  }
  // A read that failed beside a writer of the files failed for that: the run ends with that
  // one reason, not with what the mixed states made of the data.
  m_source.FileRevisions->GetDatabase().CheckRevisionReads();
  if (!failure.empty()) Diagnostic("** " + failure + "\n");
  return std::nullopt;
}

bool FastExporter::WriteFile(const std::string& path, std::optional<std::string_view> bytes) {
  // An unreadable revision is written as an empty file so that the stream stays whole; the run
  // fails all the same (the caller says which revision).
  m_writer.WriteBlob(path, bytes.value_or(std::string_view()));
  return bytes.has_value();
}

}  // namespace KORVAN::FastExport
