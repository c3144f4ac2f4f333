#pragma once
// CSoakFolder: the model of one soak client's folder in one stream: the files the folder holds
// with every revision each was given, the files it held before (deleted, or renamed away), and
// the list of changes that made it, each with what it did to the folder's tree.
//
// Only the client owning the folder writes to it, so the model is exact whatever the other
// clients do: every change the server acknowledged is applied at once, and a change whose
// answer was lost (the server stopped or was killed meanwhile) stays pending until a later
// connection resolves it. A pending change is either wholly in the server's listing of the
// folder (every file at the name and revision the change gives it) or wholly absent (the
// listing is the folder's state before it); anything else is a half change.
//
// Contents are not kept: a revision keeps the seed and size it was made from and git's blob id
// of it, and MakeContent makes the same bytes again. A text revision keeps most lines of the
// file's first text (so that stored deltas stay small); a binary one holds NUL bytes and bytes
// that are no UTF-8, in blocks most of which it shares with the file's other revisions.

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "support/CWireClient.h"

namespace KORVAN::Test {

struct TSoakRevision {
  std::uint64_t Seed = 0;
  std::uint32_t Size = 0;
  std::string BlobId;
};

struct TSoakFile {
  std::uint32_t Id = 0;  // 0 until the server named it (an add whose answer was lost)
  std::uint64_t Seed = 0;
  bool Binary = false;
  std::vector<TSoakRevision> Revisions;  // revision r at r - 1
};

// A name the folder no longer holds for the file (the file was deleted or renamed away): a
// read of the file at that name finds nothing.
struct TSoakGone {
  std::string Name;
  std::uint32_t Id = 0;
  std::uint32_t Revision = 0;
};

// One change as the export must show it: its description and, per path below the stream's
// root, the blob id the path holds after it ("" where the change removed the path).
struct TSoakChange {
  std::string Description;
  std::vector<std::pair<std::string, std::string>> Tree;
};

// A change made and sent, its answer not yet seen.
struct TSoakPending {
  std::string Description;
  std::vector<TWireItem> Items;
  std::map<std::string, TSoakFile> After;  // the folder's files by name once it is in
  std::vector<TSoakGone> Gone;             // names it takes away
};

class CSoakFolder {
 public:
  // The folder `name` (one path component) of a stream; `seed` makes its files' contents.
  CSoakFolder(std::string name, std::uint64_t seed);

  const std::string& GetName() const { return m_name; }
  const std::map<std::string, TSoakFile>& GetFiles() const { return m_files; }
  const std::vector<TSoakGone>& GetGone() const { return m_gone; }
  const std::vector<TSoakChange>& GetChanges() const { return m_changes; }

  // The bytes of a revision of a file.
  static std::string MakeContent(const TSoakFile& file, const TSoakRevision& revision);

  // Records the change that made the folder (it holds nothing then).
  void RecordCreation(const std::string& description);
  // Draws the next change: one to three items (adds of text and binary files, some larger than
  // a block of the store, edits, edits that rename, deletes) that keep the folder between a
  // few files and a few dozen.
  TSoakPending MakeChange(std::mt19937_64& random, const std::string& description);
  // Applies an acknowledged change; the ids the server gave the files it added, by path.
  void Apply(TSoakPending change, const std::map<std::string, std::uint32_t>& addedIds);

  // How the server's listing of the folder stands to a pending change: kBefore (the change is
  // absent), kAfter (it is whole; the ids of its added files are filled in from the listing),
  // or kNeither with what differs.
  enum class EListing { kBefore, kAfter, kNeither };
  EListing Resolve(const std::vector<TWireFolderFile>& listing, TSoakPending& change,
                   std::string& difference) const;
  // What differs between the listing and the folder's files ("" when nothing).
  std::string CompareListing(const std::vector<TWireFolderFile>& listing) const;

 private:
  static std::string Compare(const std::vector<TWireFolderFile>& listing,
                             const std::map<std::string, TSoakFile>& files,
                             std::map<std::string, std::uint32_t>* addedIds);
  TSoakRevision MakeRevision(const TSoakFile& file, std::mt19937_64& random) const;

  std::string m_name;
  std::uint64_t m_seed;
  std::uint64_t m_nextFile = 1;
  std::map<std::string, TSoakFile> m_files;
  std::vector<TSoakGone> m_gone;
  std::vector<TSoakChange> m_changes;
};

}  // namespace KORVAN::Test
