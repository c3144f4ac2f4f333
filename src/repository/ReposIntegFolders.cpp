// The integrity checker's record steps on file and folder revisions: every revision record
// must belong to an existing file or folder and lie within its head for its stream; a file
// revision's chain of copies and reverse deltas must end in a full text; a folder revision's
// entries must name existing folders and files.
//
// Messages name a revision as "{id,stream(stream name),revision}".

#include <algorithm>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "repository/CReposIntegTests.h"
#include "repository/ReposIntegMessages.h"
#include "vcm/Utf8.h"

namespace KORVAN::VDB {

namespace {

// Links of a chain followed before it counts as a loop of integrations.
constexpr std::uint32_t kMaxChainLinks = 100000;

// The finding on a record whose owner is missing or does not reach it.
enum class EOrphan { kNone, kFolder, kStream, kStreamRev };

// The owner's head for the record's stream decides: none, another stream's, or below the
// record's revision.
template <typename Owner>
EOrphan FindOrphan(bool found, const Owner& owner, const TStreamRecord& stream,
                   std::uint32_t streamID, std::uint32_t revision) {
  if (!found) return EOrphan::kFolder;
  std::uint32_t holder = 0;
  std::uint32_t head = 0;
  if (stream.ID == 0 || owner.FindStreamHead(stream, holder, head) < 0) return EOrphan::kStream;
  if (holder != streamID || revision > head) return EOrphan::kStreamRev;
  return EOrphan::kNone;
}

// The report and repair texts of each finding.
struct TOrphanTexts {
  const char* report;
  const char* fixed;
};
constexpr TOrphanTexts kFileRevOrphans[] = {
    {nullptr, nullptr},
    {IntegMessage::kFileRevInvalidFolder, IntegMessage::kFileRevInvalidFolderFixed},
    {IntegMessage::kFileRevInvalidStream, IntegMessage::kFileRevInvalidStreamFixed},
    {IntegMessage::kFileRevInvalidStreamRev, IntegMessage::kFileRevInvalidStreamRevFixed}};
constexpr TOrphanTexts kFolderRevOrphans[] = {
    {nullptr, nullptr},
    {IntegMessage::kFolderRevInvalidFolder, IntegMessage::kFolderRevInvalidFolderFixed},
    {IntegMessage::kFolderRevInvalidStream, IntegMessage::kFolderRevInvalidStreamFixed},
    {IntegMessage::kFolderRevInvalidStreamRev, IntegMessage::kFolderRevInvalidStreamRevFixed}};

// Sets the walking iterator on the record after `key`, whatever moved it meanwhile (a delete
// through it, updates through others); false at the end.
bool SameKey(const TFileRevRecord& a, const TFileRevRecord& b) {
  return a.ID == b.ID && a.StreamID == b.StreamID && a.Revision == b.Revision;
}
bool SameKey(const TFolderRevRecord& a, const TFolderRevRecord& b) {
  return a.ID == b.ID && a.Stream == b.Stream && a.Revision == b.Revision;
}
template <typename Record>
bool StepPast(CIterator& walk, const Record& key, Record& next, bool lock) {
  next = key;
  if (!walk.GetEqual(next, lock, true)) return false;
  return SameKey(next, key) ? walk.GetNext(next, lock) : true;
}

}  // namespace

// ---- file revisions -------------------------------------------------------------------------

bool CReposIntegTests::ReportOrphanedRevision(const char* report, const char* fixed,
                                              CIterator& walk, const TRecordBase& record,
                                              std::uint32_t id, std::uint32_t stream,
                                              std::uint32_t revision) {
  const bool deleting = DeleteOrphans && Repair;
  const std::string name = GetStreamName(stream);
  if (deleting) {
    InfoF(fixed, static_cast<int>(id), static_cast<int>(stream), name, static_cast<int>(revision));
    walk.Delete(record);
  } else {
    ErrorF(report, static_cast<int>(id), static_cast<int>(stream), name,
           static_cast<int>(revision));
  }
  return deleting;
}

bool CReposIntegTests::TestRevisionChain(const TFileRevRecord& revision) {
  CIterator links(&m_fileRevisions, 0, m_transaction.get());
  TFileRevRecord link = revision;
  const std::string name = GetStreamName(revision.StreamID);
  // A link met before closes a loop, which would run on past the limit: it is reported at
  // once, with the same line.
  std::set<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> seen;
  while ((link.Options & kRevisionFullText) == 0) {
    if (!seen.emplace(link.ID, link.StreamID, link.Revision).second ||
        seen.size() > kMaxChainLinks) {
      ErrorF(IntegMessage::kFileRevRecursive, static_cast<int>(revision.ID),
             static_cast<int>(revision.StreamID), name, static_cast<int>(revision.Revision));
      return false;
    }
    bool delta = false;
    TFileRevRecord next;
    if ((link.Options & kRevisionCopy) != 0) {
      if (link.Integrations.IsEmpty()) {
        ErrorF(IntegMessage::kFileRevCopyWithoutIntegrations, static_cast<int>(link.ID),
               static_cast<int>(link.StreamID), GetStreamName(link.StreamID),
               static_cast<int>(link.Revision));
        return false;
      }
      const VCM::TIntegration& source = link.Integrations[0];
      next.ID = source.File;
      next.StreamID = source.Stream;
      next.Revision = source.GetBaseRevision();
    } else if ((link.Options & kRevisionReverseDelta) != 0) {
      delta = true;
      next.ID = link.ID;
      next.StreamID = link.StreamID;
      next.Revision = link.Revision + 1;
    } else {
      return true;  // a forward delta or no data: nothing to follow
    }
    link = next;
    if (!links.GetEqual(link)) {
      ErrorF(delta ? IntegMessage::kFileRevNextMissing : IntegMessage::kFileRevCopySourceMissing,
             static_cast<int>(next.ID), static_cast<int>(next.StreamID),
             GetStreamName(next.StreamID), static_cast<int>(next.Revision));
      return false;
    }
  }
  return true;
}

void CReposIntegTests::TestFileRevisions() {
  Info(IntegMessage::kCheckingFileRevisions);
  TFileRevRecord revision;
  const auto describe = [this](const TFileRevRecord& r) { return DescribeRevision(r); };
  for (bool more =
           WalkNext(m_fileRevisionIterator, revision, true, m_transaction != nullptr, describe);
       more;) {
    const TFileRevRecord key = revision;
    TFileRecord file;
    file.ID = revision.ID;
    const bool found = m_fileIterator.GetEqual(file, Repair);
    const TStreamRecord stream = GetStream(revision.StreamID);
    const EOrphan orphan = FindOrphan(found, file, stream, revision.StreamID, revision.Revision);
    const TOrphanTexts& texts = kFileRevOrphans[static_cast<int>(orphan)];
    bool moved = false;
    if (orphan == EOrphan::kFolder && Links().Files.count(revision.ID) != 0) {
      // A file whose record alone is lost while a folder's listing or a change item still names
      // it: its revisions are what the history reads, so they are reported and never deleted.
      ErrorF(texts.report, static_cast<int>(revision.ID), static_cast<int>(revision.StreamID),
             GetStreamName(revision.StreamID), static_cast<int>(revision.Revision));
    } else if (orphan != EOrphan::kNone && LostStreams.count(revision.StreamID) != 0) {
      // A revision of a stream whose record alone is lost: history the record put back reads.
      ErrorF(texts.report, static_cast<int>(revision.ID), static_cast<int>(revision.StreamID),
             GetStreamName(revision.StreamID), static_cast<int>(revision.Revision));
    } else if (orphan != EOrphan::kNone) {
      moved = ReportOrphanedRevision(texts.report, texts.fixed, m_fileRevisionIterator, revision,
                                     revision.ID, revision.StreamID, revision.Revision);
    }
    // The chain is followed also for an orphan: its data may still be read through others. A
    // revision whose content still rebuilds (a copy named by its property, say) is not emptied.
    if (!TestRevisionChain(key) && Repair && !(found && RebuildsContent(file, key))) {
      RecoverToEmpty(file, key);
      moved = true;
    }
    more = moved ? StepPast(m_fileRevisionIterator, key, revision, Repair)
                 : WalkNext(m_fileRevisionIterator, revision, false, Repair, describe);
  }
}

// ---- folder revisions -----------------------------------------------------------------------

bool CReposIntegTests::IsStreamRootFolder(std::uint32_t folder) const {
  for (std::int32_t at = 0; at < StreamMap.GetCount(); ++at)
    if (StreamMap.GetValueAt(at).RootFolderID == folder) return true;
  return false;
}

void CReposIntegTests::TestFolderRevisions() {
  Info(IntegMessage::kCheckingFolderRevisions);
  TFolderRevRecord revision;
  const auto describe = [this](const TFolderRevRecord& r) { return DescribeFolderRevision(r); };
  for (bool more =
           WalkNext(m_folderRevisionIterator, revision, true, m_transaction != nullptr, describe);
       more;) {
    const TFolderRevRecord key = revision;
    TFolderRecord folder;
    folder.ID = revision.ID;
    const bool found = m_folderIterator.GetEqual(folder, Repair) ||
                       (RecreateFolder(revision.ID) && m_folderIterator.GetEqual(folder, Repair));
    const TStreamRecord stream = GetStream(revision.Stream);
    const EOrphan orphan = FindOrphan(found, folder, stream, revision.Stream, revision.Revision);
    bool moved = false;  // an update of the record the walk stands on keeps its place
    if (orphan == EOrphan::kNone) {
      try {
        TestFolderEntries(revision);
      } catch (const EBaseException& e) {
        // A listing that does not decode is damage of this revision; the walk goes on.
        ReportUnreadable(e, DescribeFolderRevision(revision));
      }
    } else if (orphan == EOrphan::kFolder && IsFolderReached(revision.ID)) {
      // A folder whose record is missing while a stream's root, a parent's revision or a change
      // item still leads to it: its revisions are all that tells what its tree holds, so they
      // are reported and never deleted.
      ErrorF(IntegMessage::kFolderRevInvalidFolder, static_cast<int>(revision.ID),
             static_cast<int>(revision.Stream), GetStreamName(revision.Stream),
             static_cast<int>(revision.Revision));
    } else if (LostStreams.count(revision.Stream) != 0) {
      // A revision of a stream whose record alone is lost: reported, never deleted.
      ErrorF(kFolderRevOrphans[static_cast<int>(orphan)].report, static_cast<int>(revision.ID),
             static_cast<int>(revision.Stream), GetStreamName(revision.Stream),
             static_cast<int>(revision.Revision));
    } else {
      const TOrphanTexts& texts = kFolderRevOrphans[static_cast<int>(orphan)];
      moved = ReportOrphanedRevision(texts.report, texts.fixed, m_folderRevisionIterator, revision,
                                     revision.ID, revision.Stream, revision.Revision);
    }
    more = moved ? StepPast(m_folderRevisionIterator, key, revision, Repair)
                 : WalkNext(m_folderRevisionIterator, revision, false, Repair, describe);
  }
}

void CReposIntegTests::TestFolderEntries(TFolderRevRecord& revision) {
  const bool removing = RemoveMissingEntries && Repair;
  const std::string streamName = GetStreamName(revision.Stream);
  bool changed = false;
  // One list: each entry must name a record that `exists`; a missing one is reported with
  // `report` (none: no line when removed) and, when removing and nothing of what it names
  // survives (`survives`), taken out, and the walk begins again at the list's first entry.
  const auto check = [&](VCM::CDirectoryData& entries, const auto& exists, const auto& survives,
                         const char* report, const char* fixed) {
    std::string name;
    std::uint32_t id = 0;
    for (std::uint32_t at = entries.GetFirst(); at != 0 && entries.GetNext(at, name, id);) {
      if (exists(id)) continue;
      const bool remove = removing && !survives(id);
      const char* text = remove ? fixed : report;
      if (text != nullptr)
        ErrorF(text, static_cast<int>(revision.ID), static_cast<int>(revision.Stream), streamName,
               static_cast<int>(revision.Revision), static_cast<int>(id), name);
      if (!remove) continue;
      entries.Remove(id);
      changed = true;
      at = entries.GetFirst();
    }
  };
  // A subfolder whose record alone is lost is made again from its revisions when files are
  // re-created; otherwise its entry stays while they survive, as the only way to its tree. So
  // does the entry of a file whose revisions survive its record.
  check(
      revision.SubFolders,
      [&](std::uint32_t id) {
        TFolderRecord folder;
        folder.ID = id;
        return m_folderIterator.GetEqual(folder) || RecreateFolder(id);
      },
      [&](std::uint32_t id) { return HasFolderRevisions(id); },
      IntegMessage::kFolderRevMissingSubfolder, IntegMessage::kFolderRevMissingSubfolderFixed);
  check(
      revision.Files,
      [&](std::uint32_t id) {
        TFileRecord file;
        file.ID = id;
        return m_fileIterator.GetEqual(file);
      },
      [&](std::uint32_t id) { return HasFileRevisions(id); }, IntegMessage::kFolderRevMissingFile,
      nullptr);
  if (changed) m_folderRevisionIterator.Update(revision);

  // A name must name one entry: a path through this revision finds one of two subfolders or
  // files of a name (which compare without regard to case), and the other is lost to it. Which
  // one is meant no record tells, so a repair changes nothing here.
  std::vector<std::pair<std::string, std::uint32_t>> names;
  for (VCM::CDirectoryData* list : {&revision.SubFolders, &revision.Files}) {
    std::string name;
    std::uint32_t id = 0;
    for (std::uint32_t at = list->GetFirst(); at != 0 && list->GetNext(at, name, id);)
      names.emplace_back(name, id);
  }
  std::stable_sort(names.begin(), names.end(), [](const auto& a, const auto& b) {
    return VCM::CompareNoCase(a.first, b.first) < 0;
  });
  for (std::size_t i = 1; i < names.size(); ++i) {
    if (VCM::CompareNoCase(names[i - 1].first, names[i].first) != 0) continue;
    ErrorF(IntegMessage::kFolderRevDuplicateName, static_cast<int>(revision.ID),
           static_cast<int>(revision.Stream), streamName, static_cast<int>(revision.Revision),
           static_cast<int>(names[i - 1].second), names[i - 1].first,
           static_cast<int>(names[i].second), names[i].first);
  }
}

}  // namespace KORVAN::VDB
