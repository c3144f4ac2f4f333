#pragma once
// A private PAM configuration for the Unix logon's tests: a service file in a folder of the
// test's own, whose authentication runs a shell script through pam_exec that accepts exactly one
// password (pam_exec hands the password over on standard input, ending in a NUL byte), and
// whose account check passes. With a failure delay, pam_faildelay asks PAM to wait that long
// after a failed authentication, as pam_unix asks for two seconds.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace KORVAN::Test {

inline constexpr char kPamTestService[] = "korvan-test";

// Writes the service file and its script into `folder`; the folder is the configuration folder
// to start PAM with. With a gate (the path of a FIFO, see CPamGate), a check waits while the
// FIFO exists and is held open for writing. A failure delay is in microseconds (PAM makes it
// anything from half to one and a half times as long).
inline void WritePamTestService(const std::filesystem::path& folder, const std::string& accepted,
                                const std::filesystem::path& gate = {},
                                unsigned failureDelayMicroseconds = 0) {
  const std::filesystem::path script = folder / "check-password.sh";
  {
    std::ofstream out(script);
    out << "#!/bin/sh\n"
        << "password=$(tr -d '\\000')\n";
    if (!gate.empty())
      out << "if [ -p '" << gate.string() << "' ]; then cat '" << gate.string()
          << "' >/dev/null; fi\n";
    out << "[ \"$password\" = '" << accepted << "' ]\n";
  }
  ::chmod(script.c_str(), 0700);
  std::ofstream service(folder / kPamTestService);
  if (failureDelayMicroseconds != 0)
    service << "auth optional pam_faildelay.so delay=" << failureDelayMicroseconds << "\n";
  service << "auth required pam_exec.so expose_authtok quiet " << script.string() << "\n"
          << "account required pam_permit.so\n";
}

// The gate of the checks: closed while it lives or until Open, which lets every waiting check
// go on and every later one pass without waiting.
class CPamGate {
 public:
  explicit CPamGate(std::filesystem::path path) : m_path(std::move(path)) {
    ::mkfifo(m_path.c_str(), 0600);
    // Read and write, so that opening does not wait for a reader.
    m_descriptor = ::open(m_path.c_str(), O_RDWR);
  }
  ~CPamGate() { Open(); }
  CPamGate(const CPamGate&) = delete;
  CPamGate& operator=(const CPamGate&) = delete;
  void Open() {
    if (m_descriptor < 0) return;
    ::unlink(m_path.c_str());
    ::close(m_descriptor);
    m_descriptor = -1;
  }
  const std::filesystem::path& Path() const { return m_path; }

 private:
  std::filesystem::path m_path;
  int m_descriptor = -1;
};

}  // namespace KORVAN::Test
