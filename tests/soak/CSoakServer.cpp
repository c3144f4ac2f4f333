/*
 * Runs the server program through starts, stops, kills and crashes while clients load it, and
 * collects what each run leaves behind. Client threads wait for access, check its epoch and queue
 * reports; the controller's methods start, supervise and end the runs and use m_runs and the event
 * counts without the lock, so they belong on one thread. Both sides share m_access, the report
 * queue and the ticket numbers under m_mutex and wake each other through m_changed. Each end of a
 * run moves the epoch by two, which tells a connection to an ended run from a current one.
 */
#include "soak/CSoakServer.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

namespace KORVAN::Test {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kTick{200};
constexpr std::chrono::seconds kSampleEvery{1};
// How long a program whose client found its connection ended may take to end by itself (a
// sanitizer's report of a crash takes a while) before the end counts as the running program's.
constexpr std::chrono::seconds kCrashGrace{10};
// Lines of a crashed program's standard error shown in the failure.
constexpr std::size_t kCrashLines = 40;
constexpr char kPastHeadEvent[] = "Error E0059: Request for invalid revision ";

// Gives the resident size in kB from the VmRSS line, or -1 when the process or the line is gone;
// the 6 skips the label.
long ReadRss(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

long CountDescriptors(pid_t pid) {
  std::error_code error;
  long count = 0;
  for (std::filesystem::directory_iterator entry("/proc/" + std::to_string(pid) + "/fd", error);
       !error && entry != std::filesystem::directory_iterator(); entry.increment(error))
    ++count;
  return error ? -1 : count;
}

std::uintmax_t FolderBytes(const std::filesystem::path& folder) {
  std::uintmax_t bytes = 0;
  std::error_code error;
  for (std::filesystem::recursive_directory_iterator entry(folder, error);
       !error && entry != std::filesystem::recursive_directory_iterator(); entry.increment(error)) {
    std::error_code sizeError;
    if (entry->is_regular_file(sizeError)) bytes += entry->file_size(sizeError);
  }
  return bytes;
}

// Stops at newline count + 1 from the end, because the first one found normally ends the last
// line. For lines a, b, c, each ended, and a count of 2 the result is b and c, behind the newline
// that ended a.
std::string LastLines(const std::string& text, std::size_t count) {
  std::size_t at = text.size();
  for (std::size_t lines = 0; at > 0 && lines <= count; --at)
    if (text[at - 1] == '\n') ++lines;
  return text.substr(at);
}

std::string Seconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", seconds);
  return text;
}

}  // namespace

CSoakServer::CSoakServer(CServerProgram& program, CSoakLog& log, std::filesystem::path dataFolder,
                         std::filesystem::path workFolder, std::chrono::seconds stallBound)
    : m_program(program),
      m_log(log),
      m_data(std::move(dataFolder)),
      m_work(std::move(workFolder)),
      m_stallBound(stallBound) {}

// ---- the clients' side ----------------------------------------------------------------------

TSoakAccess CSoakServer::WaitForServer(std::chrono::milliseconds wait) {
  // The result is a copy and may have Up false, when the wait ran out or the load is finishing, so
  // the caller has to look at it.
  std::unique_lock<std::mutex> lock(m_mutex);
  m_changed.wait_for(lock, wait, [&] { return m_access.Up || m_finishing; });
  return m_access;
}

bool CSoakServer::IsCurrent(std::uint64_t epoch) const {
  const std::lock_guard<std::mutex> lock(m_mutex);
  // False from the moment TakeDown begins, before the signal goes out, so a client can tell a
  // planned end from an unplanned one. A crash changes the epoch only when the controller notices
  // it.
  return m_access.Epoch == epoch;
}

bool CSoakServer::IsFinishing() const {
  const std::lock_guard<std::mutex> lock(m_mutex);
  return m_finishing;
}

void CSoakServer::ReportStall(std::uint64_t epoch, const std::string& what) {
  Submit({true, epoch, what, 0});
}

void CSoakServer::ReportEnd(std::uint64_t epoch, const std::string& what) {
  Submit({false, epoch, what, 0});
}

void CSoakServer::Submit(TReport report) {
  std::unique_lock<std::mutex> lock(m_mutex);
  // Numbered and queued under one lock, so the queue is in ticket order and m_handled >= ticket
  // means this report is done.
  report.Ticket = m_nextTicket++;
  const std::uint64_t ticket = report.Ticket;
  m_reports.push_back(std::move(report));
  m_changed.notify_all();
  // The controller deals with it within a stall bound, a dump and a start; after Finish the
  // final checks deal with it themselves.
  m_changed.wait_for(lock, 4 * m_stallBound, [&] { return m_handled >= ticket || m_finishing; });
}

// ---- the controller -------------------------------------------------------------------------

bool CSoakServer::Start() {
  std::uint16_t port = 0;
  try {
    port = m_program.Start();
  } catch (const std::runtime_error& failed) {
    m_log.Failure("start", std::string("the server did not start: ") + failed.what());
    return false;
  }
  TRun run;
  run.Number = m_program.GetRunCount();
  run.Started = m_log.Elapsed();
  m_runs.push_back(run);
  // Taken before clients are let in, so the run's first figures show the server without their
  // load. It writes to m_runs.back(), so the run must be in the list by now.
  Sample();
  {
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_access.Port = port;
    m_access.Up = true;
  }
  m_changed.notify_all();
  m_log.Note("run " + std::to_string(run.Number) + " started on port " + std::to_string(port) +
             " (pid " + std::to_string(m_program.GetPid()) + ")");
  return true;
}

bool CSoakServer::Supervise(Clock::time_point end, std::chrono::seconds every,
                            double killProbability, std::mt19937_64& random) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  // Draws the next event at half to all of every: with 60 s, 30 to 60 s from now.
  const auto draw = [&] {
    return Clock::now() +
           std::chrono::duration_cast<Clock::duration>(every * (0.5 + 0.5 * unit(random)));
  };
  Clock::time_point next = draw();
  Clock::time_point sampled = Clock::now();
  while (Clock::now() < end) {
    HandleReports();
    // Handle ignores a failed start, so the server may be down here; this second try decides
    // whether the supervision goes on.
    if (!m_access.Up && !Start()) return false;
    const int status = m_program.Wait(std::chrono::milliseconds(0));
    if (status != -1) {
      Ended(status, "ended by itself");
      if (!Start()) return false;
    }
    if (Clock::now() - sampled >= kSampleEvery) {
      Sample();
      sampled = Clock::now();
    }
    if (Clock::now() >= next && Clock::now() < end) {
      // The first event is a SIGTERM and the second a SIGKILL whatever the probability, so two
      // events are enough to cover both; chance decides from the third on.
      const bool kill = m_events == 1 || (m_events > 1 && unit(random) < killProbability);
      ++m_events;
      if (kill) {
        m_log.Count(ESoakCount::kKills);
        TakeDown(SIGKILL, "SIGKILL");
      } else {
        m_log.Count(ESoakCount::kRestarts);
        TakeDown(SIGTERM, "SIGTERM restart");
      }
      if (!Start()) return false;
      next = draw();
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait_for(lock, kTick, [&] { return !m_reports.empty(); });
  }
  return true;
}

void CSoakServer::Finish() {
  {
    const std::lock_guard<std::mutex> lock(m_mutex);
    // Releases the clients waiting in WaitForServer and Submit, whose conditions test this flag.
    m_finishing = true;
  }
  m_changed.notify_all();
}

bool CSoakServer::EnsureUp() {
  HandleReports();
  const int status = m_program.Wait(std::chrono::milliseconds(0));
  if (status != -1) Ended(status, "ended by itself");
  return m_access.Up || Start();
}

// A stop that stalls leaves the status at -1, so it counts as failed just like a nonzero exit or a
// server that is already down.
bool CSoakServer::Stop() { return m_access.Up && TakeDown(SIGTERM, "final SIGTERM stop") == 0; }

void CSoakServer::HandleReports() {
  for (;;) {
    TReport report;
    {
      const std::lock_guard<std::mutex> lock(m_mutex);
      if (m_reports.empty()) return;
      report = std::move(m_reports.front());
      m_reports.pop_front();
    }
    // Runs without the lock, which Handle and TakeDown take themselves. m_handled moves only
    // afterwards, so the reporting client goes on once the server has been dealt with.
    Handle(report);
    {
      const std::lock_guard<std::mutex> lock(m_mutex);
      m_handled = report.Ticket;
    }
    m_changed.notify_all();
  }
}

// When several clients report one stall, the first report ends the run and moves the epoch, and
// the rest no longer match, so the stall is counted and dumped once.
void CSoakServer::Handle(const TReport& report) {
  {
    const std::lock_guard<std::mutex> lock(m_mutex);
    // A report of a run that has ended since is the end's consequence.
    if (report.Epoch != m_access.Epoch || !m_access.Up) return;
  }
  if (report.Stall) {
    m_log.Count(ESoakCount::kStalls);
    // The dump needs the stuck process alive, so it precedes the kill.
    const std::string dump = DumpThreads(report.What);
    m_log.Failure("stall", report.What + " had no answer within " +
                               std::to_string(m_stallBound.count()) +
                               " s; the server's threads are in " + dump);
    TakeDown(SIGKILL, "SIGKILL after a stall");
    Start();
    return;
  }
  const int status = m_program.Wait(kCrashGrace);
  if (status != -1) {
    Ended(status, "ended by itself");
    Start();
    return;
  }
  m_log.Failure("connection ended", report.What + ": the running server ended the connection");
}

int CSoakServer::TakeDown(int signal, const std::string& how) {
  {
    const std::lock_guard<std::mutex> lock(m_mutex);
    // The epoch moves before the signal: clients cut off by it must already find their epoch
    // outdated. From 4 it goes to 5 here and to 6 once the process is gone; Start leaves it alone.
    m_access.Up = false;
    ++m_access.Epoch;
  }
  Sample();
  int status = -1;
  std::string ended = how;
  if (signal == SIGKILL) {
    status = m_program.Kill();
  } else {
    m_program.Signal(signal);
    status = m_program.Wait(m_stallBound);
    if (status == -1) {
      m_log.Count(ESoakCount::kStalls);
      const std::string dump = DumpThreads(how);
      m_log.Failure("stall", "the server did not end within " +
                                 std::to_string(m_stallBound.count()) + " s of a " + how +
                                 "; its threads are in " + dump);
      m_program.Kill();
      ended += " (stalled, killed)";
    }
  }
  CloseRun(ended, status);
  {
    const std::lock_guard<std::mutex> lock(m_mutex);
    ++m_access.Epoch;
  }
  m_changed.notify_all();
  return status;
}

void CSoakServer::Ended(int status, const std::string& how) {
  {
    // The process is already gone, so both epoch steps of TakeDown are made at once.
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_access.Up = false;
    m_access.Epoch += 2;
  }
  m_log.Failure("crash", "run " + std::to_string(m_program.GetRunCount()) + " " + how +
                             " with status " + std::to_string(status) + "; its last lines:\n" +
                             LastLines(m_program.GetErrors(), kCrashLines));
  CloseRun(how, status);
  m_changed.notify_all();
}

std::string CSoakServer::DumpThreads(const std::string& why) {
  const pid_t pid = m_program.GetPid();
  const std::filesystem::path file = m_work / ("stall" + std::to_string(++m_dumps) + ".txt");
  {
    // The inner scope closes the file before gdb appends to it.
    std::ofstream out(file);
    out << "why: " << why << "\npid " << pid << "\n";
    // The kernel's view of every thread: where it sleeps.
    std::error_code error;
    for (std::filesystem::directory_iterator task("/proc/" + std::to_string(pid) + "/task", error);
         !error && task != std::filesystem::directory_iterator(); task.increment(error)) {
      std::ifstream comm(task->path() / "comm");
      std::ifstream wchan(task->path() / "wchan");
      std::string name;
      std::string channel;
      std::getline(comm, name);
      std::getline(wchan, channel);
      out << "thread " << task->path().filename().string() << " " << name << " wchan " << channel
          << "\n";
      std::ifstream stack(task->path() / "stack");
      out << stack.rdbuf() << "\n";
    }
  }
  // The threads' stacks as the debugger sees them, when there is one.
  if (std::system("command -v gdb >/dev/null 2>&1") == 0) {
    // The limit of 300 s keeps a hanging debugger from blocking the controller forever.
    const std::string command = "timeout 300 gdb -p " + std::to_string(pid) +
                                " -batch -ex 'thread apply all bt' >>'" + file.string() + "' 2>&1";
    if (std::system(command.c_str()) != 0) m_log.Note("gdb could not dump " + std::to_string(pid));
  }
  return file.string();
}

void CSoakServer::Sample() {
  const pid_t pid = m_program.GetPid();
  if (pid <= 0 || m_runs.empty()) return;
  TRun& run = m_runs.back();
  const long rss = ReadRss(pid);
  const long fds = CountDescriptors(pid);
  // Half a sample is dropped, so memory and descriptor figures come from the same moments.
  if (rss < 0 || fds < 0) return;
  if (run.RssFirst < 0) {
    run.RssFirst = rss;
    run.FdsFirst = fds;
  }
  run.RssPeak = std::max(run.RssPeak, rss);
  run.FdsPeak = std::max(run.FdsPeak, fds);
  run.RssLast = rss;
  run.FdsLast = fds;
}

void CSoakServer::CloseRun(const std::string& how, int status) {
  if (m_runs.empty()) return;
  TRun& run = m_runs.back();
  run.Ended = how + ", status " + std::to_string(status);
  run.Seconds = m_log.Elapsed() - run.Started;
  // The program has ended by now, so it no longer changes the folder, and ScanEvents below reads
  // its finished output.
  run.DataBytes = FolderBytes(m_data);
  m_log.Note("run " + std::to_string(run.Number) + " ended (" + run.Ended + ") after " +
             Seconds(run.Seconds) + " s");
  ScanEvents(run.Number);
}

void CSoakServer::ScanEvents(int run) {
  std::istringstream lines(m_program.GetErrors(run));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Error ", 0) != 0) continue;
    // A read of the revision after a file's head, which the clients make on purpose, is
    // reported as an invalid revision.
    if (line.rfind(kPastHeadEvent, 0) == 0) {
      ++m_pastHeadEvents;
      continue;
    }
    const std::string event = "run " + std::to_string(run) + ": " + line;
    m_errorEvents.push_back(event);
    m_log.Failure("error event", event);
  }
}

// The empty reads are only an upper bound, as they include reads of names a file left; 5 events
// for 3 such reads fail. Call it after the last run is closed, since ScanEvents counts a run's
// events only then.
void CSoakServer::CheckExpectedEvents() {
  const std::uint64_t reads = m_log.Get(ESoakCount::kEmptyReads);
  if (m_pastHeadEvents > reads)
    m_log.Failure("error event", std::to_string(m_pastHeadEvents) +
                                     " events E0059 (invalid revision) for " +
                                     std::to_string(reads) + " reads answered nothing");
}

std::string CSoakServer::Report() const {
  std::ostringstream out;
  out << "runs (RSS in MiB and open descriptors: first sample / peak / last; data folder "
         "after the run):\n";
  char line[256];
  for (const TRun& run : m_runs) {
    // RSS is kept in kB, so 51200 prints as 50.0 MiB.
    std::snprintf(line, sizeof line,
                  "  run %3d %8.1f s  RSS %6.1f /%6.1f /%6.1f  fds %4ld /%4ld /%4ld  data %8.1f MiB"
                  "  %s\n",
                  run.Number, run.Seconds, run.RssFirst / 1024.0, run.RssPeak / 1024.0,
                  run.RssLast / 1024.0, run.FdsFirst, run.FdsPeak, run.FdsLast,
                  static_cast<double>(run.DataBytes) / (1024.0 * 1024.0), run.Ended.c_str());
    out << line;
  }
  out << "events of Error severity: " << m_errorEvents.size() << " (and " << m_pastHeadEvents
      << " E0059 of the reads past a head)\n";
  for (const std::string& event : m_errorEvents) out << "  " << event << "\n";
  return out.str();
}

}  // namespace KORVAN::Test
