/*
 * Builds a readable text about the running process from /proc and a stack capture, and separately
 * stores a text as a gzip file. The two steps share no state, so the caller passes the text from
 * one to the other. A /proc file that cannot be read contributes an empty string instead of
 * stopping the snapshot.
 */
#include "platform/ProcessSnapshot.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/StackTrace.h"
#include "platform/Thread.h"

namespace KORVAN::Platform {

namespace {

constexpr int kSnapshotStackDepth = 64;

std::string ReadText(const std::filesystem::path& path) {
  std::ifstream input(path);
  std::ostringstream text;
  text << input.rdbuf();
  return text.str();
}

std::string TrimLine(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// The state letter of a /proc/<pid>/task/<tid>/stat line: the field after the name, which is
// in parentheses and may itself hold blanks and parentheses.
char StateOf(const std::string& stat) {
  // The last parenthesis ends the name: in "12 (a) b) S 1" it is at index 8, so the state is at
  // 10. A thread that has already ended gives empty text and '?'.
  const std::size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
}

}  // namespace

std::string MakeProcessSnapshot() {
  std::ostringstream text;
  text << "Process " << ::getpid() << "\n" << ReadText("/proc/self/status");
  text << "Threads\n";
  std::error_code error;
  // If the folder cannot be opened, this overload yields an empty range and the section has no
  // lines.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
    text << entry.path().filename().string() << " " << TrimLine(ReadText(entry.path() / "comm"))
         << " " << StateOf(ReadText(entry.path() / "stat")) << "\n";
  }
  const std::string self = std::to_string(CurrentThreadId());
  text << "Stack of thread " << self << " "
       << TrimLine(ReadText(std::filesystem::path("/proc/self/task") / self / "comm")) << "\n";
  for (const StackFrame& frame : CaptureStack(0, kSnapshotStackDepth)) {
    char address[32];
    std::snprintf(address, sizeof address, "%p", frame.address);
    text << "#" << frame.level << " " << address << " "
         << (frame.function.empty() ? "?" : frame.function) << " (" << frame.module << ")\n";
  }
  return text.str();
}

bool WriteGzipFile(const std::string& path, const std::string& text, int level) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string mode = "wb" + std::to_string(level);
  gzFile file = ::gzdopen(fd, mode.c_str());
  // A failed gzdopen leaves the descriptor open, so it is closed here.
  if (file == nullptr) {
    ::close(fd);
    ::unlink(path.c_str());
    return false;
  }
  bool ok = true;
  std::size_t done = 0;
  while (ok && done < text.size()) {
    // gzwrite takes an unsigned length but returns an int, so the text goes in pieces of at most 1
    // MiB.
    const unsigned part = static_cast<unsigned>(std::min<std::size_t>(text.size() - done, 1 << 20));
    ok = ::gzwrite(file, text.data() + done, part) == static_cast<int>(part);
    done += part;
  }
  // gzclose stands first so that it runs even after a failed write; it also flushes the remaining
  // data, so a full disk may show only here.
  ok = (::gzclose(file) == Z_OK) && ok;
  if (!ok) ::unlink(path.c_str());
  return ok;
}

}  // namespace KORVAN::Platform
