// The Unix logon's password check against a private PAM configuration.

#include "platform/PamAuthentication.h"

#include <gtest/gtest.h>

#include <string>

#include "support/PamTestService.h"
#include "support/TempDir.h"

// libpam keeps a block of its own when a transaction fails to start (the handle it frees is
// not all it allocated); leak checking leaves out what libpam itself allocated.
extern "C" const char* __lsan_default_suppressions() { return "leak:libpam.so\n"; }

namespace KORVAN::Platform {
namespace {

TEST(PamAuthenticationTest, OnlyThePasswordTheServiceAcceptsPasses) {
  KORVAN::Test::TempDir folder;
  KORVAN::Test::WritePamTestService(folder.Path(), "s3cret");
  struct Case {
    std::string Service;
    std::string Password;
    PamOutcome Outcome;
  };
  const Case cases[] = {
      {KORVAN::Test::kPamTestService, "s3cret", PamOutcome::kAccepted},
      {KORVAN::Test::kPamTestService, "other", PamOutcome::kRejected},
      {KORVAN::Test::kPamTestService, "", PamOutcome::kRejected},
      // A service without a configuration file in the folder (and no "other" service) has no
      // transaction to start.
      {"no-such-service", "s3cret", PamOutcome::kStartFailed},
  };
  for (const Case& c : cases) {
    TPamFailure failure;
    EXPECT_EQ(CheckPamPassword(c.Service, folder.Path().string(), "bob", c.Password, failure),
              c.Outcome)
        << c.Service << " " << c.Password << ": " << failure.Text;
    // A failure carries PAM's status (never PAM_SUCCESS, 0) and its text.
    EXPECT_EQ(failure.Status == 0, c.Outcome == PamOutcome::kAccepted) << failure.Status;
    EXPECT_EQ(failure.Text.empty(), c.Outcome == PamOutcome::kAccepted) << failure.Text;
  }
}

}  // namespace
}  // namespace KORVAN::Platform
