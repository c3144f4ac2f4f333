/*
 * Models one client's folder without keeping file bytes, and judges the server's listings against
 * that model. MakeChange works on a copy of m_files and returns it in the pending change, so
 * m_files stays the state before. Apply then makes that copy the new state; until it runs, Resolve
 * can compare a listing with both. Reordering the random draws changes what a given seed produces.
 */
#include "soak/CSoakFolder.h"

#include <algorithm>
#include <set>

#include "support/CHistoryModel.h"
#include "support/GitBlobId.h"

namespace KORVAN::Test {

namespace {

// Names the model keeps of files the folder held before: enough for reads of deleted paths.
constexpr std::size_t kGoneKept = 32;
// The folder grows to at least this many files before anything is deleted, and adds stop
// above the other bound.
constexpr std::size_t kFewFiles = 3;
constexpr std::size_t kManyFiles = 24;
// Binary contents are made of blocks; a revision replaces about one block in eight of the
// file's first content, and a text revision about one line in eight.
constexpr std::uint32_t kBlock = 512;
constexpr std::uint64_t kReplacedOneIn = 8;

// SplitMix64: one well-mixed value per (seed, index).
std::uint64_t Mix(std::uint64_t seed, std::uint64_t index) {
  std::uint64_t z = seed + 0x9E3779B97F4A7C15ull * (index + 1);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Both ends are included: a raw draw of 37 for 0 to 9 gives 37 % 10 = 7. low must not exceed high.
std::uint32_t Between(std::mt19937_64& random, std::uint32_t low, std::uint32_t high) {
  return low + static_cast<std::uint32_t>(random() % (high - low + 1));
}

// Sizes of new files: mostly small, some of tens of kilobytes, a few of hundreds (more than the
// store's blocks and the upload's chunks).
std::uint32_t DrawSize(std::mt19937_64& random) {
  const std::uint32_t kind = Between(random, 0, 9);
  if (kind < 6) return Between(random, 40, 2000);
  if (kind < 9) return Between(random, 2001, 40000);
  return Between(random, 70000, 300000);
}

const std::string& Extension(bool binary) {
  static const std::string kText = ".txt";
  static const std::string kBinary = ".bin";
  return binary ? kBinary : kText;
}

}  // namespace

CSoakFolder::CSoakFolder(std::string name, std::uint64_t seed)
    : m_name(std::move(name)), m_seed(seed) {}

// Blob ids outlive the bytes, so the seeds, the size and Binary must not change once a revision
// exists.
std::string CSoakFolder::MakeContent(const TSoakFile& file, const TSoakRevision& revision) {
  std::string content;
  content.reserve(revision.Size + 64);
  if (file.Binary) {
    for (std::uint64_t block = 0; content.size() < revision.Size; ++block) {
      // The revision's seed picks which blocks it replaces; the others come from the file's seed
      // and are the same in every revision. Two revisions therefore share a block with a chance of
      // about 7/8 * 7/8, or 77 percent.
      const bool replaced = Mix(revision.Seed, block) % kReplacedOneIn == 0;
      const std::uint64_t seed = Mix(replaced ? revision.Seed : file.Seed, block);
      // Each block opens with a NUL, so that no binary content passes for text.
      content.push_back('\0');
      for (std::uint32_t i = 1; i < kBlock; i += 8) {
        const std::uint64_t bytes = Mix(seed, i);
        for (int b = 0; b < 8; ++b) content.push_back(static_cast<char>(bytes >> (8 * b)));
      }
    }
  } else {
    static const char kDigits[] = "0123456789abcdef";
    for (std::uint64_t line = 0; content.size() < revision.Size; ++line) {
      const bool replaced = Mix(revision.Seed, line) % kReplacedOneIn == 0;
      const std::uint64_t value = Mix(replaced ? revision.Seed : file.Seed, line);
      content += "line " + std::to_string(line) + (replaced ? " edited " : " ");
      // Writes 4 to 43 hex digits, lowest first. Adding n * 7 keeps the digits varying once the
      // divisions have used up the 16 digits of a 64-bit value.
      for (std::uint64_t v = value, n = 4 + value % 40; n > 0; --n, v = v / 16 + n * 7)
        content.push_back(kDigits[v % 16]);
      content.push_back('\n');
    }
  }
  content.resize(revision.Size);
  // The cut may fall inside a line, so the last byte is overwritten; appending a newline instead
  // would break the exact size.
  if (!file.Binary && !content.empty()) content.back() = '\n';
  return content;
}

TSoakRevision CSoakFolder::MakeRevision(const TSoakFile& file, std::mt19937_64& random) const {
  TSoakRevision revision;
  revision.Seed = Mix(m_seed, random());
  if (file.Revisions.empty()) {
    revision.Size = DrawSize(random);
  } else {
    const std::uint32_t last = file.Revisions.back().Size;
    // With last = 1000 the step is 100 and the new size lies in 900 to 1100. The floor of 16 keeps
    // last - step from wrapping: at 16 the step is 8, and the lowest result, 8, is raised to 16.
    const std::uint32_t step = std::max<std::uint32_t>(8, last / 10);
    revision.Size = std::max<std::uint32_t>(16, last - step + Between(random, 0, 2 * step));
  }
  revision.BlobId = GitBlobId(MakeContent(file, revision));
  return revision;
}

void CSoakFolder::RecordCreation(const std::string& description) {
  m_changes.push_back({description, {}});
}

TSoakPending CSoakFolder::MakeChange(std::mt19937_64& random, const std::string& description) {
  TSoakPending change;
  change.Description = description;
  change.After = m_files;
  std::set<std::string> touched;
  const auto pathOf = [&](const std::string& name) { return m_name + "/" + name; };
  const auto pick = [&]() -> std::optional<std::string> {
    std::vector<std::string> names;
    for (const auto& [name, file] : change.After)
      if (touched.count(name) == 0) names.push_back(name);
    if (names.empty()) return std::nullopt;
    return names[random() % names.size()];
  };
  const std::uint32_t items = Between(random, 1, 3);
  for (std::uint32_t i = 0; i < items; ++i) {
    enum { kAdd, kEdit, kRename, kDelete } what = kAdd;
    const std::uint32_t draw = Between(random, 0, 99);
    const std::size_t count = change.After.size();
    // Under three files the draw is ignored and an add results. Otherwise it splits into 30
    // percent adds, 35 edits, 15 renames and 20 deletes; a draw of 70, say, renames.
    if (count >= kFewFiles)
      what = draw < 30 ? kAdd : draw < 65 ? kEdit : draw < 80 ? kRename : kDelete;
    // The bound is tested before each item, so an add at 24 files still goes in and makes 25; from
    // there adds turn into deletes.
    if (count > kManyFiles && what == kAdd) what = kDelete;
    const std::optional<std::string> existing = what == kAdd ? std::nullopt : pick();
    if (!existing) what = kAdd;

    if (what == kAdd) {
      TSoakFile file;
      file.Seed = Mix(m_seed, random());
      file.Binary = Between(random, 0, 2) == 0;
      file.Revisions.push_back(MakeRevision(file, random));
      // The counter is shared by adds and renames and never goes back, so a name in the gone list
      // cannot come to stand for another file.
      const std::string name = "f" + std::to_string(m_nextFile++) + Extension(file.Binary);
      const std::string content = MakeContent(file, file.Revisions.back());
      change.Items.push_back({TWireItem::Kind::kAddFile, pathOf(name), "", content,
                              CHistoryModel::FileTypeOf(content)});
      change.After[name] = std::move(file);
      touched.insert(name);
      continue;
    }
    TSoakFile& file = change.After.at(*existing);
    touched.insert(*existing);
    if (what == kDelete) {
      change.Gone.push_back(
          {*existing, file.Id, static_cast<std::uint32_t>(file.Revisions.size())});
      change.Items.push_back({TWireItem::Kind::kDeleteFile, pathOf(*existing), "", "", ""});
      change.After.erase(*existing);
      continue;
    }
    file.Revisions.push_back(MakeRevision(file, random));
    const std::string content = MakeContent(file, file.Revisions.back());
    const std::string type = CHistoryModel::FileTypeOf(content);
    if (what == kEdit) {
      change.Items.push_back({TWireItem::Kind::kEditFile, pathOf(*existing), "", content, type});
      continue;
    }
    const std::string renamed = "r" + std::to_string(m_nextFile++) + Extension(file.Binary);
    // The new revision is already in the list, hence the - 1: a file renamed at revision 3 now has
    // 4, and 3 is the last one under the old name.
    change.Gone.push_back(
        {*existing, file.Id, static_cast<std::uint32_t>(file.Revisions.size() - 1)});
    change.Items.push_back(
        {TWireItem::Kind::kEditFile, pathOf(*existing), pathOf(renamed), content, type});
    // Inserting into a std::map leaves references valid, so file can still be moved from here; the
    // old entry goes only afterwards.
    change.After[renamed] = std::move(file);
    change.After.erase(*existing);
    touched.insert(renamed);
  }
  return change;
}

void CSoakFolder::Apply(TSoakPending change, const std::map<std::string, std::uint32_t>& addedIds) {
  TSoakChange record;
  record.Description = change.Description;
  for (const auto& [name, file] : m_files)
    if (change.After.count(name) == 0) record.Tree.emplace_back(m_name + "/" + name, "");
  for (auto& [name, file] : change.After) {
    const std::string path = m_name + "/" + name;
    // A change that Resolve found whole has its ids already. An id missing from the map stays 0,
    // which CompareListing reports.
    if (file.Id == 0) {
      const auto found = addedIds.find(path);
      if (found != addedIds.end()) file.Id = found->second;
    }
    const auto before = m_files.find(name);
    // Edits and renames append a revision, so a differing count marks a changed file; unchanged
    // ones stay out of the tree.
    if (before == m_files.end() || before->second.Revisions.size() != file.Revisions.size())
      record.Tree.emplace_back(path, file.Revisions.back().BlobId);
  }
  m_changes.push_back(std::move(record));
  m_files = std::move(change.After);
  for (TSoakGone& gone : change.Gone) m_gone.push_back(std::move(gone));
  if (m_gone.size() > kGoneKept)
    m_gone.erase(m_gone.begin(),
                 m_gone.begin() + static_cast<std::ptrdiff_t>(m_gone.size() - kGoneKept));
}

// Crosses off each listed file that the model expects, so what remains in listed is unexpected.
// With addedIds given, a file with id 0 has the server's id collected, by bare name; without it,
// the missing id is itself a difference.
std::string CSoakFolder::Compare(const std::vector<TWireFolderFile>& listing,
                                 const std::map<std::string, TSoakFile>& files,
                                 std::map<std::string, std::uint32_t>* addedIds) {
  std::map<std::string, const TWireFolderFile*> listed;
  std::string difference;
  for (const TWireFolderFile& entry : listing)
    if (!listed.emplace(entry.Name, &entry).second) difference += " " + entry.Name + " twice;";
  for (const auto& [name, file] : files) {
    const auto found = listed.find(name);
    if (found == listed.end()) {
      difference += " " + name + " missing;";
      continue;
    }
    const TWireFolderFile& entry = *found->second;
    listed.erase(found);
    const auto revision = static_cast<std::uint32_t>(file.Revisions.size());
    if (file.Id == 0 && addedIds != nullptr) (*addedIds)[name] = entry.Id;
    if (file.Id != 0 && entry.Id != file.Id)
      difference += " " + name + " is file " + std::to_string(entry.Id) + ", not " +
                    std::to_string(file.Id) + ";";
    if (file.Id == 0 && addedIds == nullptr) difference += " " + name + " has no id;";
    if (entry.Revision != revision)
      difference += " " + name + " at revision " + std::to_string(entry.Revision) + ", not " +
                    std::to_string(revision) + ";";
  }
  for (const auto& [name, entry] : listed) difference += " " + name + " not expected;";
  return difference;
}

std::string CSoakFolder::CompareListing(const std::vector<TWireFolderFile>& listing) const {
  return Compare(listing, m_files, nullptr);
}

// The states before and after cannot both match, because each item adds, removes or revises a
// file. change is written only for kAfter and difference only for kNeither.
CSoakFolder::EListing CSoakFolder::Resolve(const std::vector<TWireFolderFile>& listing,
                                           TSoakPending& change, std::string& difference) const {
  const std::string before = Compare(listing, m_files, nullptr);
  if (before.empty()) return EListing::kBefore;
  std::map<std::string, std::uint32_t> addedIds;  // by name
  const std::string after = Compare(listing, change.After, &addedIds);
  if (after.empty()) {
    // at cannot throw here: an empty after means each file was listed, and those with id 0 were
    // collected.
    for (auto& [name, file] : change.After)
      if (file.Id == 0) file.Id = addedIds.at(name);
    return EListing::kAfter;
  }
  difference = "against the state before:" + before + " against the state after:" + after;
  return EListing::kNeither;
}

}  // namespace KORVAN::Test
