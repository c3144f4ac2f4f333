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
  explicit CSpillFile(int descriptor) : m_descriptor(descriptor) {}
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

 private:
  int m_descriptor;
  // The map ReserveAndMap made, and its length.
  void* m_builtMap = nullptr;
  std::size_t m_builtMapSize = 0;
};

}  // namespace KORVAN::Platform
