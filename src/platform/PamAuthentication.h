#pragma once
// The password check of the Unix logon: a PAM transaction for one user name, whose
// conversation answers every password prompt with the password given, followed by the account
// check (expiry, access rules) of the same service.
//
// The delay PAM's modules ask for after a failed authentication (pam_unix's two seconds,
// pam_faildelay's setting) is not waited out on the calling thread: the check hands it to its
// caller (TPamFailure::DelayMs), which holds the client it serves that long. A thread that
// serves checks for many clients is thus never held by one client's failure.

#include <cstdint>
#include <string>

namespace KORVAN::Platform {

enum class PamOutcome {
  kAccepted,     // authentication and account check passed
  kRejected,     // the service refused the password or the account
  kStartFailed,  // no PAM transaction could be started for the service
};

// Why a check did not pass: PAM's status code and its text.
struct TPamFailure {
  int Status = 0;
  std::string Text;
  // The failure delay the service asked for, in milliseconds; 0 when it asked for none.
  std::uint32_t DelayMs = 0;
};

// `service` names the file of the PAM configuration; `configDir` is the folder that holds it,
// empty for the system's own configuration. `failure` is filled unless the check passes.
PamOutcome CheckPamPassword(const std::string& service, const std::string& configDir,
                            const std::string& userName, const std::string& password,
                            TPamFailure& failure);

}  // namespace KORVAN::Platform
