// The stream tree of an export: stream paths, the tree below the trunk and branch names.

#include <algorithm>
#include <map>
#include <string_view>
#include <utility>

#include "tools/fastexport/FastExporter.h"
#include "tools/fastexport/FastImportText.h"
#include "tools/fastexport/Messages.h"
#include "vcm/CFilePath.h"
#include "vcm/TextUtils.h"
#include "vcm/Utf8.h"

namespace KORVAN::FastExport {

namespace {

// Longest branch name, in characters, before it is made unique.
constexpr std::size_t kMaxBranchNameCharacters = 32;

bool IsNamed(std::string_view name, std::string_view word) {
  return VCM::CompareNoCase(name, word) == 0;
}

}  // namespace

void FastExporter::ParseStreamList(const std::string& list, std::set<std::uint32_t>& set) {
  set.clear();
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = list.find(';', start);
    const std::string piece = list.substr(start, end == std::string::npos ? end : end - start);
    if (const std::uint32_t id = FindStreamByPath(piece); id != 0) set.insert(id);
    if (end == std::string::npos) break;
    start = end + 1;
  }
}

std::uint32_t FastExporter::FindStreamByPath(const std::string& text, std::string* why) {
  std::string line;
  const auto fail = [&](std::string reason) {
    if (why != nullptr) *why = std::move(reason);
    return 0u;
  };
  VCM::CFilePath path;
  try {
    if (!path.SetPath(text)) return fail(VCM::Printf(line, Messages::kStreamPathInvalid, text));
  } catch (const EBaseException&) {
    // A text that is not UTF-8 names no stream.
    return fail(VCM::Printf(line, Messages::kStreamPathInvalid, text));
  }
  if (path.GetCount() == 0) return fail(VCM::Printf(line, Messages::kStreamPathInvalid, text));
  VDB::CIterator byName(m_source.Streams, VDB::CStreamTable::kIndexParentIDName);
  std::uint32_t parent = 0;
  std::string walked;  // the components found so far, joined by "/"
  for (std::uint32_t i = 0; i < path.GetCount(); ++i) {
    VDB::TStreamRecord stream;
    stream.ParentID = parent;
    stream.Name = path.GetComponent(i);
    if (!byName.GetEqual(stream)) {
      const std::string where = walked.empty() ? Messages::kTopLevel : "'" + walked + "'";
      return fail(VCM::Printf(line, Messages::kStreamNotFound, path.GetComponent(i), where));
    }
    walked += (walked.empty() ? "" : "/") + stream.Name;
    const bool last = i + 1 == path.GetCount();
    if (last && stream.IsFolder != 0)
      return fail(VCM::Printf(line, Messages::kStreamIsFolder, walked));
    if (!last && stream.IsFolder == 0)
      return fail(VCM::Printf(line, Messages::kStreamIsNoFolder, walked));
    parent = stream.ID;
  }
  return parent;
}

bool FastExporter::LoadStreams(const std::string& trunkPath, std::string& why) {
  const std::uint32_t id = FindStreamByPath(trunkPath, &why);
  if (id == 0) return false;
  auto root = std::make_unique<StreamEntry>();
  root->InitialCommit = true;
  if (!BuildStreamTree(id, *root)) {
    // Its record was found by its path: only a name the export leaves out makes no branch.
    if (root->BranchName.empty() && !root->Stream.Name.empty()) why = Messages::kStreamExcluded;
    return false;
  }
  std::set<std::string> taken{Messages::kMasterBranch};
  MakeBranchNamesUnique(*root, taken);
  m_root = std::move(root);
  return true;
}

bool FastExporter::BuildStreamTree(std::uint32_t streamId, StreamEntry& entry) {
  entry.Stream.ID = streamId;
  m_visited.insert(streamId);
  if (!m_streamIterator.GetEqual(entry.Stream)) return false;
  entry.BranchName = BranchNameForStream(entry, entry.Stream);
  if (entry.BranchName.empty()) return false;
  for (const std::uint32_t childId : entry.Stream.ChildStreams) {
    if (m_visited.count(childId) || m_ignored.count(childId)) continue;
    VDB::TStreamRecord child;
    child.ID = childId;
    if (!m_streamIterator.GetEqual(child)) {
      m_lostChildren.insert(childId);
      continue;
    }
    // Folder streams listed as children, streams based elsewhere and streams on their way out
    // are not branches of this stream.
    if (child.BaseStreams.GetCount() == 0 || child.BaseStreams[0] != entry.Stream.ID) continue;
    if (child.IsPendingDeletion()) continue;
    m_visited.insert(childId);
    auto childEntry = std::make_unique<StreamEntry>();
    if (!BuildStreamTree(childId, *childEntry)) continue;
    childEntry->BranchPoint = child.BaseChangeRefNo;
    entry.Children.push_back(std::move(childEntry));
  }
  return true;
}

std::string FastExporter::BranchNameForStream(StreamEntry& entry,
                                              const VDB::TStreamRecord& stream) {
  std::string name = stream.Name;
  bool excluded = false;
  std::set<std::uint32_t> seen;  // ParentIDs that loop end the walk
  for (std::uint32_t current = stream.ParentID; current != 0 && seen.insert(current).second;) {
    VDB::TStreamRecord ancestor;
    ancestor.ID = current;
    // A top-level folder takes no part in the name.
    if (!m_streamIterator.GetEqual(ancestor) || ancestor.ParentID == 0) break;
    if (IsNamed(ancestor.Name, "releases") || IsNamed(ancestor.Name, "release") ||
        IsNamed(ancestor.Name, "archive") || IsNamed(ancestor.Name, "features")) {
      excluded = true;
    } else {
      name = ancestor.Name + "_" + name;
    }
    current = ancestor.ParentID;
  }
  if (excluded || name.empty()) return {};
  if (m_flatten) entry.Mainline = true;
  std::string cut = CutCharacters(name, kMaxBranchNameCharacters);
  std::string refName = MakeRefName(cut);
  // Blanks become '_' without a word; any other change is said.
  std::replace(cut.begin(), cut.end(), ' ', '_');
  if (refName != cut) {
    std::string text;
    Diagnostic(VCM::Printf(text, Messages::kBranchRenamed, stream.Name, refName));
  }
  return refName;
}

void FastExporter::MakeBranchNamesUnique(StreamEntry& entry, std::set<std::string>& taken) {
  if (taken.count(entry.BranchName)) {
    std::string unique;
    for (int n = 2;; ++n) {
      unique = entry.BranchName + "_" + std::to_string(n);
      if (!taken.count(unique)) break;
    }
    // Said once the walk writes the name: a mainline stream's name may never be.
    VCM::Printf(entry.NameNote, Messages::kBranchNameTaken, entry.BranchName, entry.Stream.ID,
                unique);
    entry.BranchName = unique;
  }
  taken.insert(entry.BranchName);
  for (auto& child : entry.Children) MakeBranchNamesUnique(*child, taken);
}

void FastExporter::ReportLostStreams() {
  // Per stream id: whether it has a record, and what names it when it has none.
  struct TNamed {
    bool Known = false;
    std::uint32_t Changes = 0;
    std::uint32_t Revisions = 0;
  };
  std::map<std::uint32_t, TNamed> streams;
  const auto find = [&](std::uint32_t id) -> TNamed& {
    auto [at, added] = streams.try_emplace(id);
    if (added) {
      VDB::TStreamRecord stream;
      stream.ID = id;
      at->second.Known = m_streamIterator.GetEqual(stream);
    }
    return at->second;
  };
  for (const std::uint32_t id : m_lostChildren) find(id);
  // The changes' stream ids, one look-up per stream: each known stream is stepped over whole.
  VDB::CIterator changes = m_source.Changes->OpenIterator3(nullptr);
  VDB::TChangeRecord change;
  change.StreamID = 0;
  change.RefNo = 0;
  for (bool found = changes.GetEqual(change, false, true); found;) {
    TNamed& named = find(change.StreamID);
    if (named.Known) {
      if (change.StreamID == UINT32_MAX) break;
      const std::uint32_t next = change.StreamID + 1;
      change = VDB::TChangeRecord();
      change.StreamID = next;
      change.RefNo = 0;
      found = changes.GetEqual(change, false, true);
      continue;
    }
    ++named.Changes;
    found = changes.GetNext(change);
  }
  // A file's stream list counts its revisions in each stream (the head revision).
  VDB::CIterator files(m_source.Files, 0);
  VDB::TFileRecord file;
  for (bool found = files.GetFirst(file); found; found = files.GetNext(file)) {
    const std::int32_t count = std::min(file.Streams.GetCount(), file.HeadRevisions.GetCount());
    for (std::int32_t i = 0; i < count; ++i) {
      TNamed& named = find(file.Streams[i]);
      if (!named.Known) named.Revisions += file.HeadRevisions[i];
    }
  }
  for (const auto& [id, named] : streams) {
    if (named.Known) continue;
    std::string text;
    Fail(VCM::Printf(text, Messages::kLostStream, id, named.Changes, named.Revisions));
  }
}

}  // namespace KORVAN::FastExport
