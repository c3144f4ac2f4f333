/*
 * Runs a server executable as a child process and follows it through two descriptors: a bound
 * datagram socket on which the child reports that it is ready, and a pidfd that turns readable
 * when the child ends. The constructor prepares folder, socket and settings; Start walks a port
 * sequence, and StartOn spawns the child and polls both descriptors until one of them decides the
 * outcome. Stop, Wait, Kill and a failed start end in WaitForEnd, which reaps the child and clears
 * m_pid and the pidfd together, so a positive m_pid means a child not yet reaped.
 */
#include "support/CServerProgram.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "platform/SettingsWriter.h"
#include "support/Sanitizers.h"

extern char** environ;

namespace KORVAN::Test {

namespace {

using Clock = std::chrono::steady_clock;

// Ports are taken below the kernel's range of ephemeral ports (32768 on), where the outgoing
// connections and the port-0 listeners of other tests live.
constexpr std::uint32_t kFirstPort = 20000;
// The highest port is 20000 + 12767 = 32767, the last one below the ephemeral range.
constexpr std::uint32_t kPortRange = 12768;
constexpr std::uint32_t kPortStep = 7919;  // prime: the sequence visits every port of the range
// What the console shows when the port cannot be bound: event E0159.
constexpr char kCannotListen[] = "E0159";
constexpr char kReady[] = "READY=1";

// A file that cannot be opened reads as an empty string, so asking for the output before any run
// gives no error.
std::string ReadText(const std::filesystem::path& path) {
  std::ifstream input(path, std::ios::binary);
  std::ostringstream text;
  text << input.rdbuf();
  return text.str();
}

// Clamped at 0 because poll takes a negative time-out as a wait without end; a deadline already
// past thus becomes a single look at the descriptors.
int MillisecondsLeft(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Follows the shell's convention: exit code 3 gives 3, an end by SIGKILL gives 128 + 9 = 137.
int StatusOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

CServerProgram::CServerProgram(std::filesystem::path program, std::filesystem::path workFolder,
                               TServerFolders folders)
    : m_program(std::move(program)),
      m_work(std::move(workFolder)),
      m_folders(std::move(folders)),
      m_settings(m_work / "korvan.ini"),
      m_notifyPath(m_work / "notify.sock") {
  std::filesystem::create_directories(m_work);
  m_notify = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = m_notifyPath.string();
  // A path exactly as long as sun_path is refused too, since the copy below takes the terminating
  // null along. A deep work folder can reach this limit.
  if (m_notify < 0 || path.size() >= sizeof address.sun_path)
    throw std::runtime_error("no notify socket at " + path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (::bind(m_notify, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    throw std::runtime_error("cannot bind " + path + ": " + std::strerror(errno));
  // These three stay the same for the object's life and are written once; PortNo changes with each
  // attempt and is written by StartOn.
  const std::pair<const char*, const std::filesystem::path*> values[] = {
      {"BasePath", &m_folders.Base}, {"DataPath", &m_folders.Data}, {"LogPath", &m_folders.Log}};
  for (const auto& [name, folder] : values)
    if (!Platform::WriteSettingText(m_settings.string(), "Server", name, folder->string()))
      throw std::runtime_error("cannot write " + m_settings.string());
}

CServerProgram::~CServerProgram() {
  // The wait here has no deadline, as SIGKILL cannot be caught, and it keeps the child from
  // staying behind as a zombie.
  if (m_pid > 0) {
    ::kill(m_pid, SIGKILL);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
  }
  CloseProcess();
  if (m_notify >= 0) ::close(m_notify);
}

std::string CServerProgram::GetOutput() const {
  return ReadText(m_work / ("run" + std::to_string(m_runs) + ".out"));
}

void CServerProgram::SetLeakSuppressions(const std::string& lines) {
  const std::filesystem::path file = m_work / "lsan-suppressions";
  std::ofstream(file) << lines;
  // Reads the test's own variable and not m_environment, so a second call replaces the first one's
  // entry instead of adding to it. With "verbosity=1" set, the result is
  // "verbosity=1:suppressions=" and the file's path.
  const char* earlier = std::getenv("LSAN_OPTIONS");
  SetEnvironment("LSAN_OPTIONS",
                 (earlier != nullptr && earlier[0] != '\0' ? std::string(earlier) + ":"
                                                             : std::string()) +
                     "suppressions=" + file.string());
}

std::string CServerProgram::GetErrors() const { return GetErrors(m_runs); }

std::string CServerProgram::GetErrors(int run) const {
  return ReadText(m_work / ("run" + std::to_string(run) + ".err"));
}

// For process 1000 the seed is 131000, which is 3320 modulo 12768: attempt 0 gives port 23320,
// attempt 1 gives 31239, and attempt 2 wraps round to 26390.
std::uint16_t CServerProgram::CandidatePort(int attempt) {
  const std::uint32_t seed = static_cast<std::uint32_t>(::getpid()) * 131u;
  return static_cast<std::uint16_t>(
      kFirstPort + (seed + static_cast<std::uint32_t>(attempt) * kPortStep) % kPortRange);
}

std::uint16_t CServerProgram::Start() {
  // A child that ended by itself still counts as running until Wait, Stop or Kill has reaped it.
  if (m_pid > 0) throw std::runtime_error("the server runs already");
  for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
    const std::uint16_t port = CandidatePort(attempt);
    // False stands for a taken port alone; every other failure leaves StartOn as an exception and
    // ends the attempts.
    if (StartOn(port)) return port;
  }
  throw std::runtime_error("no port of " + std::to_string(kPortAttempts) + " tried was free");
}

bool CServerProgram::StartOn(std::uint16_t port) {
  if (!Platform::WriteSettingNumber(m_settings.string(), "Server", "PortNo", port))
    throw std::runtime_error("cannot write " + m_settings.string());
  // What an earlier run said (its stop) is not this run's.
  std::array<char, 4096> stale{};
  while (::recv(m_notify, stale.data(), stale.size(), MSG_DONTWAIT) > 0) {
  }
  // Counted before the spawn, so that each attempt has its own pair of files and GetErrors reads
  // this attempt's text when a message is put together below.
  ++m_runs;
  const std::string out = (m_work / ("run" + std::to_string(m_runs) + ".out")).string();
  const std::string err = (m_work / ("run" + std::to_string(m_runs) + ".err")).string();

  std::map<std::string, std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const std::size_t equals = text.find('=');
    if (equals != std::string::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
  }
  // A sanitizer's dlopen interceptor makes every library the program opens look opened by the
  // runtime, which has no RUNPATH: the program's own ("$ORIGIN") does not find the scripting
  // bridge beside it. Such a build gets the program's folder on the library path instead.
  if (kSanitizerOpensLibraries) {
    std::string& path = variables["LD_LIBRARY_PATH"];
    // The colon is added only before an existing value, because the loader takes an empty entry as
    // the current directory.
    path = m_program.parent_path().string() + (path.empty() ? "" : ":" + path);
  }
  // The order sets the precedence: the caller's values replace inherited ones and the library path
  // above, and the two variables set last cannot be replaced by either.
  for (const auto& [name, value] : m_environment) variables[name] = value;
  variables["KORVAN_SETTINGS"] = m_settings.string();
  variables["NOTIFY_SOCKET"] = m_notifyPath.string();
  std::vector<std::string> environment;
  for (const auto& [name, value] : variables) environment.push_back(name + "=" + value);
  std::vector<char*> envp;
  // The pointers refer into the strings of environment, so that vector has to be complete before
  // the first is taken and must outlive the spawn.
  for (std::string& text : environment) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::string program = m_program.string();
  std::string debug = "--debug";
  std::array<char*, 3> argv{program.data(), debug.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The test's own blocked signals would stay blocked in the program: it starts with none.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  const int spawned =
      ::posix_spawn(&m_pid, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawn returns the error number itself instead of setting errno. m_pid is reset because
  // its value is unspecified after a failure, and the destructor would signal it.
  if (spawned != 0) {
    m_pid = -1;
    throw std::runtime_error("cannot start " + program + ": " + std::strerror(spawned));
  }
  m_pidDescriptor = static_cast<int>(::syscall(SYS_pidfd_open, m_pid, 0));
  if (m_pidDescriptor < 0)
    throw std::runtime_error(std::string("pidfd_open: ") + std::strerror(errno));

  // One deadline covers the whole loop, so datagrams that do not report readiness cannot prolong
  // the wait.
  const Clock::time_point deadline = Clock::now() + kWait;
  for (;;) {
    std::array<pollfd, 2> polled{pollfd{m_notify, POLLIN, 0}, pollfd{m_pidDescriptor, POLLIN, 0}};
    const int ready = ::poll(polled.data(), polled.size(), MillisecondsLeft(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      // The child is ended before its error file is read, so that the message holds what it wrote
      // while stopping as well.
      Stop();
      throw std::runtime_error("the server did not get ready:\n" + GetErrors());
    }
    if ((polled[0].revents & POLLIN) != 0) {
      std::array<char, 4096> datagram{};
      const ssize_t n = ::recv(m_notify, datagram.data(), datagram.size() - 1, 0);
      if (n > 0 && std::string(datagram.data(), static_cast<std::size_t>(n)).find(kReady) !=
                       std::string::npos)
        return true;
      continue;
    }
    // The program ended before it was ready.
    const int status = WaitForEnd(deadline);
    const std::string errors = GetErrors();
    // Both signs are required: a run that ended with status 1 for another reason must not be
    // retried on the next port.
    if (status == 1 && errors.find(kCannotListen) != std::string::npos) return false;
    throw std::runtime_error("the server ended with " + std::to_string(status) +
                             " before it was ready:\n" + errors);
  }
}

int CServerProgram::Stop() {
  if (!Signal(SIGINT)) return -1;
  const int status = WaitForEnd(Clock::now() + kWait);
  // Stop still answers -1 after a successful kill, which tells the caller that SIGINT was not
  // enough. The two waits together can last twice kWait.
  if (status == -1) Kill();
  return status;
}

bool CServerProgram::Signal(int signal) { return m_pid > 0 && ::kill(m_pid, signal) == 0; }

int CServerProgram::Wait(std::chrono::milliseconds wait) {
  if (m_pid <= 0) return -1;
  return WaitForEnd(Clock::now() + wait);
}

int CServerProgram::Kill() {
  if (m_pid <= 0) return -1;
  ::kill(m_pid, SIGKILL);
  return WaitForEnd(Clock::now() + kWait);
}

int CServerProgram::WaitForEnd(Clock::time_point deadline) {
  for (;;) {
    pollfd polled{m_pidDescriptor, POLLIN, 0};
    const int ready = ::poll(&polled, 1, MillisecondsLeft(deadline));
    if (ready < 0 && errno == EINTR) continue;
    // On a time-out m_pid and the descriptor are left as they are, so the caller can wait again or
    // kill.
    if (ready <= 0) return -1;
    int status = 0;
    if (::waitpid(m_pid, &status, 0) != m_pid) return -1;
    // Once reaped, the number may be given to another process; clearing it keeps Signal and the
    // destructor from hitting that one.
    m_pid = -1;
    CloseProcess();
    return StatusOf(status);
  }
}

void CServerProgram::CloseProcess() {
  if (m_pidDescriptor >= 0) ::close(m_pidDescriptor);
  m_pidDescriptor = -1;
}

}  // namespace KORVAN::Test
