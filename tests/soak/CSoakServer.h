#pragma once
// CSoakServer: the soak's control of the built server: it starts the program, stops it with
// SIGTERM and starts it again, kills it with SIGKILL at random moments, watches its memory and
// descriptors, and answers the clients' reports of requests that went wrong.
//
// The controller thread alone drives the program (Supervise, Stop); client threads only read
// where the server listens and report. Each client remembers the epoch under which it
// connected. The epoch grows twice around every end of the program: when the controller
// decides to end it (before the signal) and when it has ended. A request that fails under an
// epoch that has grown since lost its answer to a stop or a kill; one that fails under the
// current epoch did so on a server nobody touched:
//
//   time-out                  a stall: the server's threads are dumped (gdb, else the
//                             kernel's stacks), the stall is counted, the program killed and
//                             started again
//   connection ended          the program crashed (it ended by itself) or ended the
//                             connection while running: a failure either way
//
// State of the program: kUp (started, ready) -> kGoingDown (epoch + 1, signal sent) ->
// kDown (ended, epoch + 1) -> kUp (Start). A client that finds the program down tries the port
// of the last run meanwhile: a program starting on it meets clients connecting while it
// starts, as after any restart of a busy server.
//
// Per run the report gives how it ended, its memory (VmRSS) and open descriptors at the first
// sample, at the peak and at the last, the size of the data folder after it, and every event
// of Error severity it printed ("Error E....: ..." on the console). No Error event is expected,
// also not after a kill (a recovery is no error), but for E0059: each read past a file's head
// is reported so.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "soak/CSoakLog.h"
#include "support/CServerProgram.h"

namespace KORVAN::Test {

struct TSoakAccess {
  std::uint16_t Port = 0;
  std::uint64_t Epoch = 0;
  bool Up = false;
};

class CSoakServer {
 public:
  CSoakServer(CServerProgram& program, CSoakLog& log, std::filesystem::path dataFolder,
              std::filesystem::path workFolder, std::chrono::seconds stallBound);

  // ---- the clients' side ----
  // Where the server listens and the epoch, once it is up or the wait has passed.
  TSoakAccess WaitForServer(std::chrono::milliseconds wait);
  bool IsCurrent(std::uint64_t epoch) const;
  // A request made under the epoch got no answer within the bound / found its connection
  // ended; returns once the controller has dealt with it.
  void ReportStall(std::uint64_t epoch, const std::string& what);
  void ReportEnd(std::uint64_t epoch, const std::string& what);
  // True once the load is to end.
  bool IsFinishing() const;

  // ---- the controller ----
  // Starts the program; false (with the failure logged) when it does not get ready.
  bool Start();
  // Runs until the time: the stops and kills (the first a SIGTERM restart, the second a SIGKILL,
  // then a SIGKILL with the probability, else a SIGTERM restart), one every `every` at a moment
  // drawn from the random source between half of it and all of it; samples the program and
  // deals with the clients' reports. False when the program could not be started again.
  bool Supervise(std::chrono::steady_clock::time_point end, std::chrono::seconds every,
                 double killProbability, std::mt19937_64& random);
  // Ends the load: client threads see IsFinishing.
  void Finish();
  // Stops the program with SIGTERM as the run's last; false when it stalled or ended with a
  // status other than 0.
  bool Stop();
  // Makes sure the program runs (after Finish, for the final checks).
  bool EnsureUp();

  // Every Error event is a failure, but for E0059 (a request for an invalid revision), which
  // each read past a head causes: fails when there are more of them than reads answered nothing.
  void CheckExpectedEvents();
  // The runs (how each ended, memory, descriptors, data size) and the Error events of them.
  std::string Report() const;

 private:
  struct TRun {
    int Number = 0;
    std::string Ended = "running";
    double Started = 0;
    double Seconds = 0;
    long RssFirst = -1, RssPeak = -1, RssLast = -1;  // KiB
    long FdsFirst = -1, FdsPeak = -1, FdsLast = -1;
    std::uintmax_t DataBytes = 0;
  };
  struct TReport {
    bool Stall = false;
    std::uint64_t Epoch = 0;
    std::string What;
    std::uint64_t Ticket = 0;
  };

  void Submit(TReport report);
  // Deals with the reports that wait, oldest first, and wakes the clients that made them.
  void HandleReports();
  void Handle(const TReport& report);
  // Ends the running program: the signal, then a wait of the bound (a stall when the signal
  // was not SIGKILL and it still runs: dumped, then killed). The epoch grows before and after.
  // The program's exit status; -1 when it stalled.
  int TakeDown(int signal, const std::string& how);
  // The end of a program that ended by itself.
  void Ended(int status, const std::string& how);
  // Dumps the threads of the running program into a file of the work folder; its path.
  std::string DumpThreads(const std::string& why);
  void Sample();
  void CloseRun(const std::string& how, int status);
  void ScanEvents(int run);

  CServerProgram& m_program;
  CSoakLog& m_log;
  const std::filesystem::path m_data;
  const std::filesystem::path m_work;
  const std::chrono::seconds m_stallBound;

  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  TSoakAccess m_access;
  bool m_finishing = false;
  std::deque<TReport> m_reports;
  std::uint64_t m_nextTicket = 1;
  std::uint64_t m_handled = 0;

  // The controller's own.
  std::vector<TRun> m_runs;
  std::vector<std::string> m_errorEvents;
  std::uint64_t m_pastHeadEvents = 0;
  int m_events = 0;
  int m_dumps = 0;
};

}  // namespace KORVAN::Test
