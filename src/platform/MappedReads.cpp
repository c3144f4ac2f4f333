/*
 * Turns the SIGBUS of a shortened mapped file into a message and an orderly exit status.
 * CMappedFileScope publishes a file's name in a fixed table of slots and raises a count, both of
 * which the signal handler reads without a lock. Scopes serialize among themselves on a mutex.
 * CReadOnlyFileMap makes the map itself but registers nothing, so a scope must be alive while its
 * bytes are read.
 */
#include "platform/MappedReads.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>

namespace KORVAN::Platform {

namespace {

// Room for the terminator included: a longer path is cut to its first 1023 bytes.
constexpr std::size_t kPathBytes = 1024;

// A slot names one registered file; `used` is set after the name is written and read before it
// is, so the handler sees whole names only.
struct TSlot {
  std::atomic<bool> used{false};
  char path[kPathBytes] = {};
};

TSlot g_slots[kMaxMappedFiles];
// Counts scopes, not slots, so the handler still acts for a file that found no free slot.
std::atomic<int> g_registered{0};
std::mutex g_mutex;  // registration and installation; never taken by the handler
// The action in place before ours, filled by sigaction at installation; the handler passes foreign
// faults on to it.
struct sigaction g_previous {};
bool g_installed = false;

constexpr char kPrefix[] =
    "** A file read through a memory map was cut short by another program meanwhile, so the rest "
    "of it cannot be read; files read so:";

void Write(const char* text, std::size_t length) {
  while (length > 0) {
    const ssize_t n = ::write(STDERR_FILENO, text, length);
    if (n <= 0) return;
    text += n;
    length -= static_cast<std::size_t>(n);
  }
}

// Only async-signal-safe calls.
void OnBusError(int signal, siginfo_t* info, void* context) {
  // BUS_ADRERR is the code the kernel gives for touching a mapped page beyond the file's end; a
  // SIGBUS sent by kill carries another code and is passed on.
  if (info != nullptr && info->si_code == BUS_ADRERR && g_registered.load() > 0) {
    Write(kPrefix, sizeof kPrefix - 1);
    for (TSlot& slot : g_slots) {
      if (!slot.used.load(std::memory_order_acquire)) continue;
      Write(" '", 2);
      Write(slot.path, ::strnlen(slot.path, kPathBytes));
      Write("'", 1);
    }
    Write("\n", 1);
    ::_exit(kMappedReadFailureStatus);
  }
  // The flag tells which of the two handler members is valid; they may share storage, so the other
  // must not be read.
  if (g_previous.sa_flags & SA_SIGINFO) {
    if (g_previous.sa_sigaction != nullptr) {
      g_previous.sa_sigaction(signal, info, context);
      return;
    }
  } else if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN &&
             g_previous.sa_handler != nullptr) {
    g_previous.sa_handler(signal);
    return;
  }
  // The default action: with it restored, the faulting access runs again and ends the process.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  ::sigaction(signal, &dfl, nullptr);
}

void InstallLocked() {
  // Runs with g_mutex held. If sigaction fails, g_installed stays false and the next registration
  // tries again.
  if (g_installed) return;
  struct sigaction action {};
  action.sa_sigaction = &OnBusError;
  action.sa_flags = SA_SIGINFO;
  ::sigemptyset(&action.sa_mask);
  g_installed = ::sigaction(SIGBUS, &action, &g_previous) == 0;
}

}  // namespace

CMappedFileScope::CMappedFileScope(const std::string& path) {
  // Held throughout, so two threads cannot find and claim the same free slot.
  std::lock_guard<std::mutex> guard(g_mutex);
  InstallLocked();
  for (int i = 0; i < kMaxMappedFiles; ++i) {
    TSlot& slot = g_slots[i];
    if (slot.used.load()) continue;
    const std::size_t length = std::min(path.size(), kPathBytes - 1);
    std::memcpy(slot.path, path.data(), length);
    slot.path[length] = '\0';
    // Pairs with the handler's acquire load: whoever sees true also sees the complete name.
    slot.used.store(true, std::memory_order_release);
    m_slot = i;
    break;
  }
  g_registered.fetch_add(1);
}

CMappedFileScope::~CMappedFileScope() {
  std::lock_guard<std::mutex> guard(g_mutex);
  g_registered.fetch_sub(1);
  // The name stays in the slot; the next scope to claim it overwrites it before setting the flag
  // again.
  if (m_slot >= 0) g_slots[m_slot].used.store(false, std::memory_order_release);
}

std::unique_ptr<CReadOnlyFileMap> CReadOnlyFileMap::Map(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return nullptr;
  // mmap rejects a length of zero with EINVAL too, so the caller sees the same error either way.
  if (st.st_size <= 0) {
    errno = EINVAL;  // nothing to map
    return nullptr;
  }
  const auto length = static_cast<std::uint64_t>(st.st_size);
  // Matters where size_t is 32 bits: a 5 GiB length would otherwise be truncated to 1 GiB by the
  // cast below.
  if (length > std::numeric_limits<std::size_t>::max()) {
    errno = ENOMEM;  // more than the address room
    return nullptr;
  }
  // The map keeps its own reference to the file, so it stays valid after fd is closed.
  void* data = ::mmap(nullptr, static_cast<std::size_t>(length), PROT_READ, MAP_SHARED, fd, 0);
  if (data == MAP_FAILED) return nullptr;
  // The constructor is private, which std::make_unique could not call.
  return std::unique_ptr<CReadOnlyFileMap>(
      new CReadOnlyFileMap(static_cast<const std::uint8_t*>(data), length));
}

CReadOnlyFileMap::~CReadOnlyFileMap() {
  ::munmap(const_cast<std::uint8_t*>(m_data), static_cast<std::size_t>(m_length));
}

}  // namespace KORVAN::Platform
