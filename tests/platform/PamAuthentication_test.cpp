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
    std::string detail;
    EXPECT_EQ(CheckPamPassword(c.Service, folder.Path().string(), "bob", c.Password, detail),
              c.Outcome)
        << c.Service << " " << c.Password << ": " << detail;
    EXPECT_EQ(detail.empty(), c.Outcome == PamOutcome::kAccepted) << detail;
  }
}

}  // namespace
}  // namespace KORVAN::Platform
