#pragma once
// A private PAM configuration for the Unix logon's tests: a service file in a folder of the
// test's own, whose authentication runs a shell script through pam_exec that accepts exactly one
// password (pam_exec hands the password over on standard input, ending in a NUL byte), and
// whose account check passes.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace KORVAN::Test {

inline constexpr char kPamTestService[] = "korvan-test";

// Writes the service file and its script into `folder`; the folder is the configuration folder
// to start PAM with.
inline void WritePamTestService(const std::filesystem::path& folder, const std::string& accepted) {
  const std::filesystem::path script = folder / "check-password.sh";
  {
    std::ofstream out(script);
    out << "#!/bin/sh\n"
        << "password=$(tr -d '\\000')\n"
        << "[ \"$password\" = '" << accepted << "' ]\n";
  }
  ::chmod(script.c_str(), 0700);
  std::ofstream service(folder / kPamTestService);
  service << "auth required pam_exec.so expose_authtok quiet " << script.string() << "\n"
          << "account required pam_permit.so\n";
}

}  // namespace KORVAN::Test
