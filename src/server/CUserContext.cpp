/*
 * Computes and checks password digests (SHA-1 over name and password) and logon proofs (HMAC over
 * a salt). In a password logon MakeSalt fills m_salt, TakeSalt hands it out when the answer
 * arrives, and VerifyProof recomputes the proof from the record's PwdHash and that salt.
 * HashPassword reads the record's UserName, so the name must be set first; changing it later
 * leaves a digest that no longer fits.
 */
#include "server/CUserContext.h"

#include <algorithm>
#include <string>

#include <cryptopp/hmac.h>
#include <cryptopp/misc.h>

#include "platform/Clock.h"
#include "platform/System.h"
#include "vcm/Utf8.h"

namespace KORVAN::VSM {

namespace {

// Windows-1252 bytes 0x80 to 0x9F; 0 where the code page has no character.
constexpr std::array<char16_t, 32> kHighControlRange = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Index i of the table stands for byte 0x80 + i: the euro sign U+20AC, at index 0, becomes 0x80.
// The code points U+0080 to U+009F are not in the table and become '?'.
std::uint8_t ToWindows1252(char32_t c) {
  if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return static_cast<std::uint8_t>(c);
  for (std::size_t i = 0; i < kHighControlRange.size(); ++i)
    if (kHighControlRange[i] != 0 && kHighControlRange[i] == c)
      return static_cast<std::uint8_t>(0x80 + i);
  return '?';
}

// The older server's bytes of a text: one Windows-1252 byte per character, the whole padded
// with zero bytes to the text's UTF-16 length. Bytes that are not UTF-8 count one unit each.
std::string LegacyBytes(std::string_view text) {
  std::string bytes;
  std::size_t units = 0;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    const std::optional<char32_t> c = VCM::DecodeUtf8(p, end);
    // A decoded character moves p itself; after a failure this step does, so that the loop goes
    // on.
    if (!c) {
      ++p;
      ++units;
      bytes.push_back('?');
      continue;
    }
    // A character above U+FFFF is two UTF-16 units but one byte here: "a" followed by U+1F600
    // counts 3 units and gives "a?", so the resize below adds one zero byte.
    units += *c > 0xFFFF ? 2 : 1;
    bytes.push_back(static_cast<char>(ToWindows1252(*c)));
  }
  bytes.resize(std::max(bytes.size(), units), '\0');
  return bytes;
}

// The order of the two updates is part of the stored format: with the password first, stored
// digests would stop matching.
CUserContext::Digest HashTexts(std::string_view a, std::string_view b) {
  VCM::CSHA1Hash hash;
  hash.Update(reinterpret_cast<const std::uint8_t*>(a.data()), a.size());
  hash.Update(reinterpret_cast<const std::uint8_t*>(b.data()), b.size());
  return hash.Finish();
}

// The length is compared first because std::equal reads a whole digest from the stored buffer. An
// empty PwdHash thus matches no password.
bool Equals(const VCM::CByteBuffer& stored, const CUserContext::Digest& digest) {
  return stored.GetLength() == digest.size() &&
         std::equal(digest.begin(), digest.end(), stored.GetData());
}

}  // namespace

CUserContext::Digest CUserContext::ComputeDigest(std::string_view userName,
                                                 std::string_view password) {
  return HashTexts(userName, password);
}

// Each text is padded by itself, so the name's zero bytes stand before the password. For ASCII
// texts the result equals ComputeDigest.
CUserContext::Digest CUserContext::ComputeLegacyDigest(std::string_view userName,
                                                       std::string_view password) {
  return HashTexts(LegacyBytes(userName), LegacyBytes(password));
}

bool CUserContext::MatchesPassword(const VCM::CByteBuffer& stored, std::string_view userName,
                                   std::string_view password, bool acceptLegacy) {
  if (Equals(stored, ComputeDigest(userName, password))) return true;
  return acceptLegacy && Equals(stored, ComputeLegacyDigest(userName, password));
}

bool CUserContext::HashPassword(std::string_view password) {
  const Digest digest = ComputeDigest(m_record.UserName, password);
  m_record.PwdHash.SetData(digest.data(), static_cast<std::uint32_t>(digest.size()));
  return true;
}

const VCM::CByteBuffer& CUserContext::MakeSalt(Platform::IClock& clock) {
  const std::int64_t seconds = clock.Now().GetValue().GetValue() / 1000;
  // The length runs from 8 to 39: second 100 gives 8 + 4 = 12. The second modulo keeps a clock
  // before 1970 in range, where -1 gives 31 and so 39 bytes.
  const std::uint32_t length = 8 + static_cast<std::uint32_t>(((seconds % 32) + 32) % 32);
  std::uint8_t* bytes = m_salt.Resize(length, false);
  std::fill(bytes, bytes + length, 0);
  // With the length at 0, VerifyProof refuses whatever proof comes back, so no logon rests on the
  // zero fill above.
  if (!Platform::GetRandomBytes(bytes, length)) m_salt.SetLength(0);
  return m_salt;
}

// A second call returns an empty buffer, which VerifyProof refuses. A new logon attempt also calls
// this just to drop the old salt.
VCM::CByteBuffer CUserContext::TakeSalt() {
  VCM::CByteBuffer salt;
  salt.SetData(m_salt.GetData(), m_salt.GetLength());
  m_salt.SetLength(0);
  return salt;
}

VCM::CSHA256Hash::Digest CUserContext::ComputeProof(const VCM::CByteBuffer& digest,
                                                    const VCM::CByteBuffer& salt) {
  CryptoPP::HMAC<CryptoPP::SHA256> mac(digest.GetData(), digest.GetLength());
  mac.Update(salt.GetData(), salt.GetLength());
  VCM::CSHA256Hash::Digest proof{};
  mac.Final(proof.data());
  return proof;
}

bool CUserContext::VerifyProof(const VCM::CByteBuffer& salt, const VCM::CByteBuffer& proof) const {
  // An account without a password has an empty PwdHash. Its proof would be an HMAC under an empty
  // key, which anyone holding the salt could compute.
  if (salt.GetLength() == 0 || m_record.PwdHash.GetLength() != std::tuple_size_v<Digest>)
    return false;
  // The comparison below reads 32 bytes from both buffers, so a proof of another length must end
  // here.
  if (proof.GetLength() != VCM::CSHA256Hash::kDigestSize) return false;
  const VCM::CSHA256Hash::Digest expected = ComputeProof(m_record.PwdHash, salt);
  return CryptoPP::VerifyBufsEqual(expected.data(), proof.GetData(), expected.size());
}

}  // namespace KORVAN::VSM
