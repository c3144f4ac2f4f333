/*
 * Keeps bytes in a temporary file whose name is already removed and gives them back by positioned
 * calls or through a shared map. All transfers work on one descriptor and carry their own offset,
 * so the file position is never used. MappedAt and ReserveAndMap keep separate maps in separate
 * fields, and the destructor drops both before it closes the descriptor.
 */
#include "platform/CSpillFile.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <vector>

namespace KORVAN::Platform {

namespace {

// Holds back the catchable signals that end a process while it lives (see CSpillFile.h).
class CHeldEndingSignals {
 public:
  // The mask is the calling thread's own: a signal blocked in it stays pending and can be
  // delivered once the destructor restores the mask.
  CHeldEndingSignals() {
    sigset_t held;
    sigemptyset(&held);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2})
      sigaddset(&held, signal);
    m_held = ::pthread_sigmask(SIG_BLOCK, &held, &m_previous) == 0;
  }
  // Puts the saved mask back instead of unblocking the eight signals, so one that the caller had
  // already blocked stays blocked.
  ~CHeldEndingSignals() {
    if (m_held) ::pthread_sigmask(SIG_SETMASK, &m_previous, nullptr);
  }
  CHeldEndingSignals(const CHeldEndingSignals&) = delete;
  CHeldEndingSignals& operator=(const CHeldEndingSignals&) = delete;

 private:
  sigset_t m_previous{};
  bool m_held = false;
};

}  // namespace

std::unique_ptr<CSpillFile> CSpillFile::Create(const std::string& folder, const char* name) {
  std::string path = (folder.empty() ? std::string("/tmp") : folder) + "/korvan-spill-XXXXXX";
  const CHeldEndingSignals held;
  // mkdtemp replaces the six X's inside the string itself, so the file path built afterwards names
  // the real folder.
  if (::mkdtemp(path.data()) == nullptr) return nullptr;
  const std::string file = path + "/" + name;
  const int descriptor =
      ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  // rmdir runs also after a failed open and may change errno, so the reason open gave is kept
  // aside.
  const int error = errno;
  if (descriptor >= 0) ::unlink(file.c_str());
  ::rmdir(path.c_str());
  if (descriptor < 0) {
    errno = error;
    return nullptr;
  }
  return std::make_unique<CSpillFile>(descriptor);
}

CSpillFile::~CSpillFile() {
  if (m_builtMap != nullptr) ::munmap(m_builtMap, m_builtMapSize);
  if (m_map != nullptr) ::munmap(const_cast<std::uint8_t*>(m_map), m_mapRoom);
  if (m_descriptor >= 0) ::close(m_descriptor);
}

bool CSpillFile::WriteAt(std::uint64_t offset, std::span<const TPiece> pieces) {
  // At most IOV_MAX pieces a call; a partial write goes on from the first byte not written.
  constexpr std::size_t kMostPieces = IOV_MAX < 1024 ? IOV_MAX : 1024;
  iovec vector[kMostPieces];
  std::size_t next = 0;         // the first piece not wholly written
  std::size_t nextWritten = 0;  // of which this many bytes are written
  while (next < pieces.size()) {
    std::size_t count = 0;
    for (std::size_t i = next; i < pieces.size() && count < kMostPieces; ++i, ++count) {
      const std::size_t skip = i == next ? nextWritten : 0;
      vector[count].iov_base =
          const_cast<std::uint8_t*>(static_cast<const std::uint8_t*>(pieces[i].Data) + skip);
      vector[count].iov_len = pieces[i].Size - skip;
    }
    const ssize_t written =
        ::pwritev(m_descriptor, vector, static_cast<int>(count), static_cast<off_t>(offset));
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Zero is normal when the whole batch is empty pieces, and the loop below then steps past
    // them; with bytes still outstanding, trying again could repeat forever.
    if (written == 0) {
      bool empty = true;
      for (std::size_t i = 0; i < count; ++i) empty = empty && vector[i].iov_len == 0;
      if (!empty) {
        errno = ENOSPC;
        return false;
      }
    }
    offset += static_cast<std::uint64_t>(written);
    auto left = static_cast<std::size_t>(written);
    // Pieces of 10 and 20 bytes with 15 written: the first is passed, left falls to 5, and the
    // next call starts 5 bytes into the second.
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t rest = vector[i].iov_len;
      if (left < rest) {
        // Added, not assigned, because the same piece can be cut short by several calls in a row.
        nextWritten += left;
        break;
      }
      left -= rest;
      ++next;
      nextWritten = 0;
    }
  }
  return true;
}

bool CSpillFile::ReadAt(std::uint64_t offset, void* buffer, std::size_t count) {
  auto* at = static_cast<std::uint8_t*>(buffer);
  while (count > 0) {
    const ssize_t got = ::pread(m_descriptor, at, count, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) {
      errno = EIO;  // the file ends before: it was cut short
      return false;
    }
    at += got;
    offset += static_cast<std::uint64_t>(got);
    count -= static_cast<std::size_t>(got);
  }
  return true;
}

const std::uint8_t* CSpillFile::MappedAt(std::uint64_t offset, std::size_t count) {
  // Compared by subtraction so that offset + count cannot wrap: with end 100 and offset 90, a
  // count of 10 fits and 11 does not.
  const auto within = [&](std::uint64_t end) { return offset <= end && count <= end - offset; };
  if (within(m_mapReadable)) return m_map + offset;
  if (!m_mapReads) return nullptr;
  const std::int64_t size = GetSize();
  if (size < 0 || !within(static_cast<std::uint64_t>(size))) return nullptr;
  const auto length = static_cast<std::uint64_t>(size);
  if (!within(m_mapRoom)) {
    if (m_map != nullptr) ::munmap(const_cast<std::uint8_t*>(m_map), m_mapRoom);
    m_map = nullptr;
    m_mapRoom = m_mapReadable = 0;
    const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    // A 100 MiB file gets 200 MiB of room, a 10 MiB file the 64 MiB minimum.
    const std::uint64_t room = (std::max(2 * length, kLeastMapRoom) + page - 1) / page * page;
    void* map = room > std::numeric_limits<std::size_t>::max()
                    ? MAP_FAILED
                    : ::mmap(nullptr, room, PROT_READ, MAP_SHARED, m_descriptor, 0);
    if (map == MAP_FAILED) {
      // What kept it from being made (the address room, a file that cannot be mapped) would
      // keep the next one from it too.
      m_mapReads = false;
      return nullptr;
    }
    m_map = static_cast<const std::uint8_t*>(map);
    m_mapRoom = room;
  }
  // Growth inside the room, say from 10 to 30 MiB in 64, only moves this bound and keeps the map.
  m_mapReadable = std::min(length, m_mapRoom);
  return m_map + offset;
}

std::int64_t CSpillFile::GetSize() const {
  struct stat status {};
  if (::fstat(m_descriptor, &status) != 0) return -1;
  return status.st_size;
}

// ---- a table built in place ----------------------------------------------------------------

std::uint8_t* CSpillFile::ReserveAndMap(std::uint64_t size) {
  // mmap refuses a length of 0, and the upper limit keeps the casts to off_t and size_t from
  // losing bits.
  if (m_builtMap != nullptr || size == 0 || size > static_cast<std::uint64_t>(PTRDIFF_MAX)) {
    errno = EINVAL;
    return nullptr;
  }
  // Reports its error as its result, not in errno.
  const int reserved = ::posix_fallocate(m_descriptor, 0, static_cast<off_t>(size));
  if (reserved != 0) {
    errno = reserved;
    return nullptr;
  }
  const auto length = static_cast<std::size_t>(size);
  void* map = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, m_descriptor, 0);
  if (map == MAP_FAILED) return nullptr;
  m_builtMap = map;
  m_builtMapSize = length;
  return static_cast<std::uint8_t*>(map);
}

}  // namespace KORVAN::Platform
