#pragma once
// CServerProgram: the built korvan-server run as a console server (--debug) for tests, on a
// settings file of its own, with what it writes kept in files of a work folder.
//
// Start writes [Server] BasePath, DataPath, LogPath and PortNo into the settings file, starts
// the program with KORVAN_SETTINGS naming it and NOTIFY_SOCKET naming a datagram socket of the
// work folder, and waits until the program says READY=1 there (it listens then) or ends. The
// port is not probed beforehand, which another process could take in between: the program
// binds it, and when it ends reporting that it cannot listen (event E0159, "Address already in
// use" from a busy machine) the next port of a fixed sequence is tried.
//
// The program gets the test's environment, with the variables SetEnvironment gave in place of
// the test's own.
//
// Stop sends SIGINT, as Control-C in the console, and waits for the end; Signal and Wait send
// another signal (SIGTERM, as a service manager stops a service) and wait apart, so that a
// caller can look at a program that does not end; Kill ends it with SIGKILL at once. Every wait
// is bounded; a program still running when the object goes is killed.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

namespace KORVAN::Test {

struct TServerFolders {
  std::filesystem::path Base;
  std::filesystem::path Data;
  std::filesystem::path Log;
};

class CServerProgram {
 public:
  static constexpr std::chrono::seconds kWait{60};
  // Ports tried before Start gives up.
  static constexpr int kPortAttempts = 20;

  CServerProgram(std::filesystem::path program, std::filesystem::path workFolder,
                 TServerFolders folders);
  ~CServerProgram();
  CServerProgram(const CServerProgram&) = delete;
  CServerProgram& operator=(const CServerProgram&) = delete;

  // The port Start tries at the attempt (0 first): a fixed sequence through the ports below
  // the kernel's ephemeral range, different for each test process.
  static std::uint16_t CandidatePort(int attempt);
  // Starts the program and answers the port it listens on; throws std::runtime_error (with
  // what the program wrote) when it does not get ready.
  std::uint16_t Start();
  // Stops the running program; its exit status (128 + the signal for a signal's end), -1 when
  // it did not end within the wait (it is killed then).
  int Stop();
  // Sends the signal to the running program; false when none runs.
  bool Signal(int signal);
  // Waits up to `wait` for the end of the running program: its exit status as Stop's, -1 while
  // it still runs (and when none runs). A wait of 0 asks whether it has ended by itself.
  int Wait(std::chrono::milliseconds wait);
  // Ends the running program with SIGKILL, as a crash would end it; its exit status (137), -1
  // when it did not end within the wait.
  int Kill();

  // An environment variable of the next runs, in place of the test's own.
  void SetEnvironment(const std::string& name, const std::string& value) {
    m_environment[name] = value;
  }
  // Leak suppressions (LeakSanitizer's lines, "leak:libpython3\n") for the next runs of a
  // sanitizer build: written into the work folder and named in LSAN_OPTIONS after the test's own.
  void SetLeakSuppressions(const std::string& lines);
  // The process of the running program; -1 when none runs.
  pid_t GetProcessId() const { return m_pid; }

  // What the last run wrote on standard output and standard error.
  std::string GetOutput() const;
  std::string GetErrors() const;
  // Runs started so far (1 after the first Start), and what a run of them wrote on standard
  // error (the console's event lines).
  int GetRunCount() const { return m_runs; }
  std::string GetErrors(int run) const;
  const std::filesystem::path& GetSettingsFile() const { return m_settings; }
  // The running program's process id; -1 when none runs.
  pid_t GetPid() const { return m_pid; }

 private:
  // One start on the port: true when ready; false when the program ended because the port is
  // taken; throws for any other end.
  bool StartOn(std::uint16_t port);
  // Waits for the end of the program; its status, or -1 after the wait.
  int WaitForEnd(std::chrono::steady_clock::time_point deadline);
  void CloseProcess();

  std::filesystem::path m_program;
  std::filesystem::path m_work;
  TServerFolders m_folders;
  std::filesystem::path m_settings;
  std::filesystem::path m_notifyPath;
  std::map<std::string, std::string> m_environment;
  int m_notify = -1;
  pid_t m_pid = -1;
  int m_pidDescriptor = -1;
  int m_runs = 0;
};

}  // namespace KORVAN::Test
