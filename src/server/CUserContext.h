#pragma once
// CUserContext: the logged-on user of a connection (a copy of the user's record; an empty
// record, ID 0, means no user) and the salt of the last password logon step. It also defines
// the server's password digest, the value every user record keeps in PwdHash:
//
//   PwdHash = SHA-1(user name bytes || password bytes)      20 bytes, no separator
//
// The bytes are the UTF-8 form of each text. Servers that ran on Windows took each text in the
// Windows-1252 code page, one byte per UTF-16 unit (characters outside the code page became
// "?", and a form shorter than the unit count was filled with zero bytes); such digests are
// accepted only where the "LegacyPasswordDigest" setting allows it.
//
// A password logon proves the password without sending it: the client answers the salt it
// was given with
//
//   proof = HMAC-SHA-256(key = PwdHash (20 bytes), message = salt bytes)      32 bytes
//
// A salt serves one proof only (TakeSalt), so a proof seen on the wire cannot be replayed.

#include <array>
#include <cstdint>
#include <string_view>

#include "vcm/CByteBuffer.h"
#include "vcm/CSHA1Hash.h"
#include "vcm/CSHA256Hash.h"
#include "vdb/tables/ServerTables.h"

namespace KORVAN::Platform {
class IClock;
}

namespace KORVAN::VSM {

class CUserContext {
 public:
  using Digest = VCM::CSHA1Hash::Digest;

  CUserContext() = default;
  virtual ~CUserContext() = default;

  VDB::TUserRecord& GetRecord() { return m_record; }
  const VDB::TUserRecord& GetRecord() const { return m_record; }

  // Stores the digest of the record's UserName and the password as the record's PwdHash (the
  // record in memory only). Always true: the hash needs no system provider here.
  bool HashPassword(std::string_view password);

  // Fills the salt with 8 + (seconds since 1970 mod 32) random bytes and answers it. When the
  // system cannot supply random bytes the salt is left empty: a logon must never hand out a
  // salt the generator did not fill.
  const VCM::CByteBuffer& MakeSalt(Platform::IClock& clock);
  const VCM::CByteBuffer& GetSalt() const { return m_salt; }
  // Hands the salt over and leaves none: each salt checks one proof at most.
  VCM::CByteBuffer TakeSalt();

  // The proof of a digest over a salt (see above).
  static VCM::CSHA256Hash::Digest ComputeProof(const VCM::CByteBuffer& digest,
                                               const VCM::CByteBuffer& salt);
  // Whether the proof is that of the record's PwdHash over the salt. False without a salt or
  // a 20-byte digest; the comparison takes the same time wherever the bytes differ.
  bool VerifyProof(const VCM::CByteBuffer& salt, const VCM::CByteBuffer& proof) const;

  // The digest over the UTF-8 bytes of name and password.
  static Digest ComputeDigest(std::string_view userName, std::string_view password);
  // The digest an older server stored: over the Windows-1252 bytes of each text.
  static Digest ComputeLegacyDigest(std::string_view userName, std::string_view password);
  // Whether the stored digest is that of the name and the password (compared byte by byte);
  // with acceptLegacy also when it is the older server's digest.
  static bool MatchesPassword(const VCM::CByteBuffer& stored, std::string_view userName,
                              std::string_view password, bool acceptLegacy);

 private:
  VDB::TUserRecord m_record;
  VCM::CByteBuffer m_salt;
};

}  // namespace KORVAN::VSM
