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

// The delay a service asks for after a failure is handed to the caller, not waited out: ten
// minutes here, which a check that slept would not survive.
TEST(PamAuthenticationTest, TheFailureDelayIsHandedOverNotWaitedOut) {
  constexpr unsigned kDelayMicroseconds = 600u * 1000 * 1000;
  KORVAN::Test::TempDir folder;
  KORVAN::Test::WritePamTestService(folder.Path(), "s3cret", {}, kDelayMicroseconds);
  TPamFailure failure;
  ASSERT_EQ(CheckPamPassword(KORVAN::Test::kPamTestService, folder.Path().string(), "bob", "other",
                             failure),
            PamOutcome::kRejected);
  EXPECT_GE(failure.DelayMs, kDelayMicroseconds / 1000 / 2);
  EXPECT_LE(failure.DelayMs, kDelayMicroseconds / 1000 * 3 / 2);
  // A check that passes has no delay to hand over.
  TPamFailure none;
  EXPECT_EQ(CheckPamPassword(KORVAN::Test::kPamTestService, folder.Path().string(), "bob", "s3cret",
                             none),
            PamOutcome::kAccepted);
  EXPECT_EQ(none.DelayMs, 0u);
}

}  // namespace
}  // namespace KORVAN::Platform
