#pragma once
// CDatabaseFile: the random-access file under every file of the native engine (data file,
// binary file, log). It owns one open file, claims it for one process by an exclusive lock on
// its header bytes, and offers positioned reads and writes that any thread may call.
//
//   OFFSET SIZE DESCRIPTION
//      0  1024  header lock range: held (an OFD lock) while this object owns the file
//
// Header lock: an OFD lock, so a second process, or a second open of the same file in this
// process, is refused. `Lock` tries 10 times with a pause of 500 ms on the environment's clock.
//
// Transfer range locks: a transfer that starts past the header (offset > 1024 or >= 4 GiB) or
// happens while the header lock is released takes a range lock for its duration. Only this
// process's own bookkeeping backs them (counted for tests): the header lock already keeps
// other processes out, and a released file is reopened only after it is locked again.
//
// A reader's file (OpenShared) is opened for reading only and held under a shared header lock
// beside other readers, never beside a writer; it is never written. After MapForReading its
// reads copy from a read-only shared map of the file (the system's cached pages of it, no
// memory of the process's own) instead of calling pread: a read past the map's end maps the
// file again when it has grown, and goes to pread when it has not (the end of the file) or the
// file cannot be mapped. A file cut short under the map ends the process with one line naming
// it (Platform::CMappedFileScope, held while the map lives) instead of handing out bytes that
// are gone. The map is only read under this object's lock, so mapping again never frees one
// that is being read.
//
// Every failure raises EDatabaseError with the system's error text; the first context is the
// file's name, the second is empty. A write that stores fewer bytes than asked is continued
// until every byte is stored; a write that stores nothing (a full disk) or fails raises 1054.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/MappedReads.h"
#include "platform/RandomAccessFile.h"
#include "tdb/TEnvironment.h"
#include "vcm/CCriticalSection.h"

namespace KORVAN::TDB {

// Makes the entries of the folder holding `path` durable: a file created, renamed or removed
// there survives a power loss only after this. A failure raises 1054 naming the folder.
void SyncFolderOf(Platform::IFileSystem& fileSystem, const std::string& path);

class CDatabaseFile {
 public:
  static constexpr std::uint64_t kHeaderLockOffset = 0;
  static constexpr std::uint64_t kHeaderLockLength = 1024;
  static constexpr int kLockTries = 10;
  static constexpr std::uint32_t kLockPauseMilliseconds = 500;
  static constexpr std::uint64_t kTruncatedSize = 65536;

  explicit CDatabaseFile(const TEnvironment& environment = {});
  ~CDatabaseFile();
  CDatabaseFile(const CDatabaseFile&) = delete;
  CDatabaseFile& operator=(const CDatabaseFile&) = delete;

  // Closes any open file and opens `name` for reading and writing (only an existing file with
  // `existingOnly`, otherwise created when missing). The name is kept also on failure. Takes
  // no header lock.
  bool Open(const std::string& name, bool existingOnly);
  // For a reader: closes any open file, opens the existing file `name` for reading only and
  // takes its header lock shared, in one try (a writer holds its files for as long as it runs:
  // waiting would serve nothing). Raises 1063 with the system's text when the file cannot be
  // opened (missing, or not readable by this user), 1077 when a writer holds it, 1051 when the
  // lock fails otherwise.
  void OpenShared(const std::string& name);
  // Takes the header lock (exclusive), opening the kept name (existing only) first when no file
  // is open.
  bool Lock();
  // One try at the exclusive header lock, without waiting.
  bool TryLock();
  // Whether the file is a reader's (OpenShared). A file held shared is never written: Write and
  // Truncate refuse (1054, 1061) and Sync has nothing to do.
  bool HasSharedLock();
  // For a reader's file (OpenShared): reads copy from a map of the file from now on, where it
  // can be mapped (see above); where it cannot, they go on with pread. Reopening or closing the
  // file drops the map.
  void MapForReading();
  // Gives up the header lock; 1051 when it is not held. Without an open file nothing happens.
  void Unlock();
  bool IsReleased();
  bool IsOpen();
  // Closes the file (the header lock goes with it).
  void Close();

  void Write(std::uint64_t offset, const void* bytes, std::size_t count);
  // The number of bytes read: fewer than `count` at the end of the file, 0 past it.
  std::size_t Read(std::uint64_t offset, void* buffer, std::size_t count);
  bool HasOffset(std::uint64_t offset);
  std::uint64_t GetSize();
  // Sets the end of the file at byte 65536, cutting or extending it.
  void Truncate();
  // Makes every write so far durable (fdatasync); a failure raises 1054. A file this object has
  // neither written nor resized since its last successful sync is not synced again: the system
  // would have nothing to store, and a barrier on an untouched file (the binary file of a
  // commit that only changed records) costs a flush of the disk's cache all the same.
  void Sync();

  // Whether this object wrote or resized the file since it opened it.
  bool IsWrittenSinceOpen();

  const std::string& GetFileName() const { return m_fileName; }
  const TEnvironment& GetEnvironment() const { return m_environment; }
  // Transfers that took a range lock so far.
  std::uint64_t GetRangeLockCountForTesting() const { return m_rangeLocks; }
  // Whether reads copy from a map of the file now.
  bool IsMapped();
  // Reads served from the map so far.
  std::uint64_t GetMappedReadCountForTesting() const { return m_mappedReads; }

 private:
  bool TakesRangeLock(std::uint64_t offset) const;
  // True when [offset, offset + count) can be copied from the map, mapping the grown file again
  // when the range lies past the map's end and within the file. Under m_lock.
  bool MapCovers(std::uint64_t offset, std::size_t count);
  void DropMap();

  TEnvironment m_environment;
  std::string m_fileName;
  std::unique_ptr<Platform::IRandomAccessFile> m_file;
  // A reader's map of the file (MapForReading), and the registration that turns a SIGBUS of a
  // cut-short file into a clear end of the process; both null when the file is read with pread.
  std::unique_ptr<Platform::CReadOnlyFileMap> m_map;
  std::unique_ptr<Platform::CMappedFileScope> m_mapScope;
  VCM::CCriticalSection m_lock;
  bool m_released = false;
  bool m_headerLocked = false;
  bool m_sharedLock = false;
  // Written or resized since the last successful sync; set when a file is opened, since what an
  // earlier owner left unsynced is not known.
  bool m_unsynced = true;
  bool m_written = false;
  std::uint64_t m_rangeLocks = 0;
  std::uint64_t m_mappedReads = 0;
};

}  // namespace KORVAN::TDB
