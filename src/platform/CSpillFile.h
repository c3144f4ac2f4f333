#pragma once
// CSpillFile: a scratch file of a process's own that holds bytes it let go of in memory and may
// want back later (the exporter's chain texts). Positioned writes of several pieces at once and
// positioned reads; what it holds lives as long as the object.
//
// Create makes a folder only the user can enter (0700, mkdtemp) in the given temporary folder,
// creates the file in it (O_CREAT|O_EXCL|O_NOFOLLOW, 0600), and at once removes the file's name
// and the folder: the file is reached through its descriptor alone, nobody else can open it, and
// nothing is left behind however the process ends (a fatal signal, SIGKILL, a crash), since the
// system frees the file with its last descriptor. The signals that end a process and can be
// caught are held back for the few calls between the creation and the removal, so that none of
// them ends the process with the names in place. Its pages are the file's (the page cache, or
// the memory of a tmpfs), not the process's heap.
//
// Results follow the system's calls: false with errno set (GetLastErrorCode, System.h).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace KORVAN::Platform {

class CSpillFile {
 public:
  // One piece of a gathered write.
  struct TPiece {
    const void* Data;
    std::size_t Size;
  };

  // A new spill file in a private folder in `folder` (see above); null with errno set when the
  // folder or the file cannot be made.
  // `name` is the file's name in its folder while it has one, which the process's descriptors
  // show ("<folder>/korvan-spill-XXXXXX/<name> (deleted)"): what the file holds.
  static std::unique_ptr<CSpillFile> Create(const std::string& folder,
                                            const char* name = "texts");
  // A spill file on a descriptor the object takes over (tests hand in one that refuses writes).
  // Without `mapReads` it is read with calls alone, as one that cannot be mapped.
  explicit CSpillFile(int descriptor, bool mapReads = true)
      : m_descriptor(descriptor), m_mapReads(mapReads) {}
  ~CSpillFile();
  CSpillFile(const CSpillFile&) = delete;
  CSpillFile& operator=(const CSpillFile&) = delete;

  // Writes the pieces one after the other from `offset` (pwritev, partial writes continued);
  // false when not all of them could be written (a full disk, a size limit).
  bool WriteAt(std::uint64_t offset, std::span<const TPiece> pieces);
  // Reads exactly `count` bytes at `offset`; false when the file ends before or the read fails.
  bool ReadAt(std::uint64_t offset, void* buffer, std::size_t count);
  // The file's size in bytes, or -1.
  std::int64_t GetSize() const;

  // ---- a table built in place (the file as one writable map) ----
  // Sets the file's size to `size` bytes with every block of it reserved first (posix_fallocate),
  // so that a store through the map cannot meet a full disk (which would end the process with
  // SIGBUS), and maps the whole file shared, readable and writable. Null with errno set when the
  // room or the map is refused, or a map was made before. The map lives as long as the object.
  std::uint8_t* ReserveAndMap(std::uint64_t size);

  // ---- reads through a map ------------------------------------------------------------------
  // The `count` bytes at `offset` where they lie in a read-only shared map of the file (PROT_READ,
  // MAP_SHARED: the file's own pages), to be copied from without a call; valid until the next
  // call or the object's end. Null when they lie beyond the file's end or no map of it can be
  // made: the caller reads them with ReadAt then. The file grows as it is written, and a map of
  // it at its length would have to be made again for every read of what was written since (each
  // time its pages mapped anew): the map spans room for the file to grow to twice its length (at
  // least kLeastMapRoom), pages beyond the file's end never touched, and is made again only when
  // a read lies beyond that room. The file has no name and only this object's descriptor, and its
  // writes never cut it short: no page read through the map is ever beyond the file's end.
  static constexpr std::uint64_t kLeastMapRoom = std::uint64_t{64} << 20;
  const std::uint8_t* MappedAt(std::uint64_t offset, std::size_t count);

 private:
  int m_descriptor;
  // The map ReserveAndMap made, and its length.
  void* m_builtMap = nullptr;
  std::size_t m_builtMapSize = 0;
  // The map (see above): whether one is to be tried, where it lies, the room it spans, and what
  // of it lies within the file (its length when last looked at).
  bool m_mapReads;
  const std::uint8_t* m_map = nullptr;
  std::uint64_t m_mapRoom = 0;
  std::uint64_t m_mapReadable = 0;
};

}  // namespace KORVAN::Platform
