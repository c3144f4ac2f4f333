/*
 * Checks the password digests and the salts of a user context. A digest is the SHA-1 over the user
 * name followed directly by the password, and the fixed hex values pin its bytes, because digests
 * stored in existing databases must go on matching. The salt takes its length from the clock, so
 * that test drives a manual clock.
 */
#include <gtest/gtest.h>

#include "server/CUserContext.h"
#include "support/CManualClock.h"
#include "vcm/TextUtils.h"

namespace KORVAN::VSM {
namespace {

std::string Hex(const CUserContext::Digest& digest) {
  return VCM::ToHexString(digest.data(), digest.size());
}

TEST(CUserContextTest, DigestOfNameAndEmptyPasswordIsTheNamesSHA1) {
  CUserContext context;
  // The name has to be set before HashPassword, which takes it from the record and stores the
  // digest there.
  context.GetRecord().UserName = "admin";
  EXPECT_TRUE(context.HashPassword(""));
  const VCM::CByteBuffer& stored = context.GetRecord().PwdHash;
  ASSERT_EQ(stored.GetLength(), 20u);
  EXPECT_EQ(VCM::ToHexString(stored.GetData(), stored.GetLength()),
            "d033e22ae348aeb5660fc2140aec35850c4da997");
}

TEST(CUserContextTest, NothingSeparatesNameAndPassword) {
  // Both calls hash the same text, "adminsample".
  EXPECT_EQ(CUserContext::ComputeDigest("adminsam", "ple"),
            CUserContext::ComputeDigest("admin", "sample"));
  EXPECT_NE(CUserContext::ComputeDigest("admim", "sample"),
            CUserContext::ComputeDigest("admin", "sample"));
  EXPECT_EQ(Hex(CUserContext::ComputeDigest("admin", "sample")),
            "72e2b76d16d8f1bf82700fd38b75e2741eea2d97");
  // The two names differ in their last character alone, so a digest that ignored the end of long
  // names would make them equal.
  const std::string longName(300, 'n');
  EXPECT_NE(CUserContext::ComputeDigest(longName, ""),
            CUserContext::ComputeDigest(longName.substr(0, 299), ""));
}

// Text is UTF-8 here; an older server's digest over Windows-1252 bytes is accepted only when
// the setting allows it.
TEST(CUserContextTest, LegacyDigestsNeedTheSetting) {
  EXPECT_EQ(Hex(CUserContext::ComputeDigest("José", "pässwörd€")),
            "1fd56faed4e4d2397a7ef20bf8acce8e5a97eb14");
  // The encodings give different bytes: "é" is C3 A9 in UTF-8 but E9 in Windows-1252, and "€" is
  // E2 82 AC against 80.
  const CUserContext::Digest legacy = CUserContext::ComputeLegacyDigest("José", "pässwörd€");
  EXPECT_EQ(Hex(legacy), "aaf921b072dc397c04419cb33600337a3fe78bec");
  VCM::CByteBuffer stored;
  stored.SetData(legacy.data(), 20);
  EXPECT_FALSE(CUserContext::MatchesPassword(stored, "José", "pässwörd€", false));
  EXPECT_TRUE(CUserContext::MatchesPassword(stored, "José", "pässwörd€", true));
  // The setting admits another encoding, not another password.
  EXPECT_FALSE(CUserContext::MatchesPassword(stored, "José", "other", true));
  // ASCII texts have the same bytes both ways.
  EXPECT_EQ(CUserContext::ComputeLegacyDigest("admin", "sample"),
            CUserContext::ComputeDigest("admin", "sample"));
}

TEST(CUserContextTest, SaltLengthFollowsTheSecond) {
  KORVAN::Test::CManualClock clock;
  // The manual clock's Now() starts 1000 s after its wall start: s mod 32 = 30.
  clock.SetWallStart(wxDateTime(static_cast<time_t>(1000 * 32 + 30 - 1000)));
  CUserContext context;
  EXPECT_EQ(context.MakeSalt(clock).GetLength(), 38u);
  // Kept as a separate object, because the next MakeSalt replaces the salt held by the context.
  const VCM::CByteBuffer first = context.GetSalt();
  EXPECT_EQ(context.MakeSalt(clock).GetLength(), 38u);
  EXPECT_FALSE(first.IsEqual(context.GetSalt()));  // fresh random bytes
  clock.Advance(1000);
  EXPECT_EQ(context.MakeSalt(clock).GetLength(), 39u);
  clock.Advance(1000);  // wraps from 39 to 8 bytes
  EXPECT_EQ(context.MakeSalt(clock).GetLength(), 8u);
}

}  // namespace
}  // namespace KORVAN::VSM
