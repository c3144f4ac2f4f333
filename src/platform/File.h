#pragma once
// Plain file I/O on descriptors: the few calls the file streams need. Each function is a thin
// wrapper over one or two Linux calls that retries interrupted and partial transfers, so a
// false or empty result is a real failure; GetLastErrorCode (System.h) then tells which, and
// GetErrorMessage turns it into text.
//
// Files are opened shared (no locks), in binary, with close-on-exec set.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

namespace KORVAN::Platform {

// Opens an existing file for reading; the descriptor, or -1.
int OpenFileForReading(const std::string& path);

// Opens a file for writing, creating it (permission 0666 less the umask) when it is missing.
// An existing file keeps its content; the position is at the start. The descriptor, or -1.
int OpenFileForWriting(const std::string& path);

// Reads until `count` bytes have arrived or the file ends; the number read (fewer than
// `count` only at the end of the file), nullopt on a read error.
std::optional<std::size_t> ReadFile(int fd, void* buffer, std::size_t count);

// Writes all `count` bytes; false when the system stores fewer (disk full, I/O error).
bool WriteFile(int fd, const void* bytes, std::size_t count);

// Moves the position to the start of the file.
bool SeekFileToStart(int fd);

// Cuts the file at the current position: what lies beyond it goes.
bool TruncateFileAtPosition(int fd);

// Closes the descriptor; false when the system reports an error for it (a delayed write
// failure, for example). The descriptor is gone either way.
bool CloseFile(int fd);

// Whether the descriptor was opened for reading only; false also when the system cannot tell.
bool IsOpenForReadingOnly(int fd);

// Deletes the file.
bool RemoveFile(const std::string& path);

// The file's last modification time; nullopt when the system cannot tell.
std::optional<timespec> GetFileModificationTime(int fd);

// What tells whether the file at a path is still the one it was: its device, inode and last
// modification time, read without opening it; nullopt when it cannot be looked at (missing,
// no permission).
struct TFileVersion {
  std::uint64_t Device = 0;
  std::uint64_t Inode = 0;
  timespec Modified{};
  bool operator==(const TFileVersion& other) const {
    return Device == other.Device && Inode == other.Inode &&
           Modified.tv_sec == other.Modified.tv_sec && Modified.tv_nsec == other.Modified.tv_nsec;
  }
};
std::optional<TFileVersion> GetFileVersion(const std::string& path);

// Whether anything lies at the path (one look, no open); false also when it cannot be looked at.
bool PathExists(const std::string& path);

// Sets the file's last modification time (the access time is left alone).
bool SetFileModificationTime(int fd, const timespec& time);

// Grows the kernel buffer of a pipe to at least `bytes` (within the system's limit for pipes):
// a writer that produces faster than its reader then runs ahead by that much instead of
// waiting for every 64 KiB the reader takes. False, nothing changed, when the descriptor is not
// a pipe or the system refuses the size.
bool WidenPipeBuffer(int fd, std::size_t bytes);

}  // namespace KORVAN::Platform
