#pragma once
// Programs run side by side by the benchmarks that compare a program of ours with git: each
// run's wall time, CPU time and the peak resident memory of every process in it, one program or
// two joined by a pipe (and, sampled, the first program's peak private memory and the bytes it
// keeps in a folder); and the numbers of a
// series of paired turns (median, minimum, maximum).

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace KORVAN::Bench {

using Command = std::vector<std::string>;

// What one run took: wall seconds, the processes' CPU seconds (user and system) and the
// largest peak resident size of its processes (KiB).
struct TProcessRun {
  double Seconds = 0;
  double CpuSeconds = 0;
  long PeakKiB = 0;
  // Sampled while the run lasts (every kSampleMilliseconds), of the first program: its largest
  // private resident memory (RssAnon: heap and other anonymous memory, not the files it maps),
  // and the largest number of bytes in the files under the folder watched, those it holds open
  // after their names were removed included (none: 0).
  long PeakPrivateKiB = 0;
  std::uintmax_t PeakFolderBytes = 0;
};

inline constexpr int kSampleMilliseconds = 5;

namespace Processes {

[[noreturn]] inline void Fail(const std::string& what) {
  std::fprintf(stderr, "failed: %s\n", what.c_str());
  std::exit(1);
}

inline std::string Text(const Command& command) {
  std::string text;
  for (const std::string& word : command) text += (text.empty() ? "" : " ") + word;
  return text;
}

// A process started through /usr/bin/time, which reports its peak resident size into a file of
// its own. (The peak that wait4 gives for a process spawned from here would count this
// program's own peak as well: the kernel carries the peak of the memory image an exec replaces
// over into the new program's.)
struct TStarted {
  pid_t Pid = 0;
  std::string Report;
};

// Starts `command` with its standard input and output on the given descriptors (standard
// error goes to /dev/null); every other descriptor in `close` is closed in the child.
inline TStarted Start(const Command& command, int in, int out, const std::vector<int>& close) {
  TStarted started;
  std::string report =
      (std::filesystem::temp_directory_path() / "korvan-bench-peak-XXXXXX").string();
  const int reportFd = ::mkstemp(report.data());
  if (reportFd < 0) Fail("mkstemp");
  ::close(reportFd);
  started.Report = report;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in, 0);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  for (const int fd : close) posix_spawn_file_actions_addclose(&actions, fd);
  Command timed = {"/usr/bin/time", "-f", "%M", "-o", report};
  timed.insert(timed.end(), command.begin(), command.end());
  std::vector<char*> argv;
  for (const std::string& word : timed) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  const int error = posix_spawn(&started.Pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) Fail(Text(command));
  return started;
}

// Waits for the process; its peak resident size in KiB, and its CPU seconds added to `cpu`. A
// failed run ends the benchmark.
inline long Wait(const TStarted& started, const Command& command, double& cpu) {
  int status = 0;
  rusage usage{};
  if (wait4(started.Pid, &status, 0, &usage) != started.Pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0)
    Fail(Text(command));
  // The report's last line (time reports a signal or an exit status on a line before it).
  std::ifstream report(started.Report);
  std::string line, last;
  while (std::getline(report, line))
    if (!line.empty()) last = line;
  std::remove(started.Report.c_str());
  cpu += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         1e-6 * static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
  return std::atol(last.c_str());
}

inline int OpenFile(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
  if (fd < 0) Fail("open " + path);
  return fd;
}

}  // namespace Processes

namespace Processes {

// Samples a run on a thread of its own while the run lasts: the program that /usr/bin/time
// (`timePid`) started, and the files under `folder` (empty: none).
class CSampler {
 public:
  CSampler(pid_t timePid, std::string folder)
      : m_timePid(timePid), m_folder(std::move(folder)), m_thread([this] { Loop(); }) {}
  ~CSampler() { Stop(); }
  CSampler(const CSampler&) = delete;
  CSampler& operator=(const CSampler&) = delete;
  void Stop() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
  }
  void Into(TProcessRun& run) {
    Stop();
    run.PeakPrivateKiB = m_peakPrivateKiB;
    run.PeakFolderBytes = m_peakFolderBytes;
  }

 private:
  void Loop() {
    while (!m_stop) {
      Sample();
      std::this_thread::sleep_for(std::chrono::milliseconds(kSampleMilliseconds));
    }
  }
  void Sample() {
    const std::string task = "/proc/" + std::to_string(m_timePid) + "/task/" +
                             std::to_string(m_timePid) + "/children";
    long child = 0;
    if (std::ifstream(task) >> child) {
      std::ifstream status("/proc/" + std::to_string(child) + "/status");
      for (std::string line; std::getline(status, line);) {
        if (line.rfind("RssAnon:", 0) != 0) continue;
        m_peakPrivateKiB = std::max(m_peakPrivateKiB, std::atol(line.c_str() + 8));
        break;
      }
    }
    if (m_folder.empty()) return;
    std::uintmax_t bytes = child > 0 ? OpenFilesWithoutName(child) : 0;
    std::error_code error;
    for (auto at = std::filesystem::recursive_directory_iterator(m_folder, error);
         !error && at != std::filesystem::recursive_directory_iterator(); at.increment(error)) {
      std::error_code sizeError;
      // Only what the program keeps in folders of its own: /usr/bin/time's report lies at the
      // top (it goes to the temporary folder too).
      if (at.depth() > 0 && at->is_regular_file(sizeError)) {
        const std::uintmax_t size = at->file_size(sizeError);
        if (!sizeError) bytes += size;
      }
    }
    m_peakFolderBytes = std::max(m_peakFolderBytes, bytes);
  }

  // The bytes of the files under the folder that the program holds open and that have no name
  // any more (a spill file removed as soon as it was made): the folder's walk does not see them.
  std::uintmax_t OpenFilesWithoutName(long child) const {
    constexpr std::string_view kRemoved = " (deleted)";
    std::uintmax_t bytes = 0;
    std::error_code error;
    const std::string descriptors = "/proc/" + std::to_string(child) + "/fd";
    for (auto at = std::filesystem::directory_iterator(descriptors, error);
         !error && at != std::filesystem::directory_iterator(); at.increment(error)) {
      std::error_code linkError;
      const std::string target = std::filesystem::read_symlink(at->path(), linkError).string();
      if (linkError || target.rfind(m_folder + "/", 0) != 0 || target.size() < kRemoved.size() ||
          target.compare(target.size() - kRemoved.size(), kRemoved.size(), kRemoved) != 0)
        continue;
      struct stat status {};
      if (::stat(at->path().c_str(), &status) == 0 && S_ISREG(status.st_mode))
        bytes += static_cast<std::uintmax_t>(status.st_size);
    }
    return bytes;
  }

  pid_t m_timePid;
  std::string m_folder;
  std::atomic<bool> m_stop{false};
  long m_peakPrivateKiB = 0;
  std::uintmax_t m_peakFolderBytes = 0;
  std::thread m_thread;
};

}  // namespace Processes

// `command` < input > output (paths; "/dev/null" for none); `watched`: a folder whose files are
// sampled (TProcessRun::PeakFolderBytes).
inline TProcessRun RunProgram(const Command& command, const std::string& input,
                              const std::string& output, const std::string& watched = {}) {
  const int in = Processes::OpenFile(input, O_RDONLY);
  const int out = Processes::OpenFile(output, O_WRONLY | O_CREAT | O_TRUNC);
  const auto start = std::chrono::steady_clock::now();
  const Processes::TStarted started = Processes::Start(command, in, out, {});
  Processes::CSampler sampler(started.Pid, watched);
  TProcessRun run;
  run.PeakKiB = Processes::Wait(started, command, run.CpuSeconds);
  sampler.Into(run);
  run.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::close(in);
  ::close(out);
  return run;
}

// `first | second`, output to /dev/null; the peaks of each side.
inline TProcessRun RunPipeline(const Command& first, const Command& second, long& firstPeakKiB,
                               long& secondPeakKiB) {
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) Processes::Fail("pipe");
  const int in = Processes::OpenFile("/dev/null", O_RDONLY);
  const int out = Processes::OpenFile("/dev/null", O_WRONLY);
  const auto start = std::chrono::steady_clock::now();
  const Processes::TStarted writer = Processes::Start(first, in, pipe[1], {pipe[0]});
  const Processes::TStarted reader = Processes::Start(second, pipe[0], out, {pipe[1]});
  ::close(pipe[0]);
  ::close(pipe[1]);
  Processes::CSampler sampler(writer.Pid, {});
  TProcessRun run;
  firstPeakKiB = Processes::Wait(writer, first, run.CpuSeconds);
  sampler.Into(run);
  secondPeakKiB = Processes::Wait(reader, second, run.CpuSeconds);
  run.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.PeakKiB = std::max(firstPeakKiB, secondPeakKiB);
  ::close(in);
  ::close(out);
  return run;
}

// The values of a series of turns.
struct TSpread {
  double Median = 0, Min = 0, Max = 0;
};

inline TSpread SpreadOf(std::vector<double> values) {
  TSpread spread;
  if (values.empty()) return spread;
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  spread.Median =
      values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
  spread.Min = values.front();
  spread.Max = values.back();
  return spread;
}

// One row of a table of turns: the name, then the median, minimum and maximum.
inline void PrintSpreadRow(const char* name, const std::vector<double>& values) {
  const TSpread spread = SpreadOf(values);
  std::printf("  %-26s %8.3f %8.3f %8.3f", name, spread.Median, spread.Min, spread.Max);
}

// The machine's load averages over 1, 5 and 15 minutes, as a text.
inline std::string LoadText() {
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) != 3) return "unknown";
  char text[64];
  std::snprintf(text, sizeof text, "%.2f %.2f %.2f", load[0], load[1], load[2]);
  return text;
}

}  // namespace KORVAN::Bench
