/*
 * Turns the platform's verdict on a peer certificate into one of three logon results, with a short
 * code and a readable text where the chain check gives a cause. The constructor fixes the mode
 * from the context's role, and VerifyCredentials passes it on to choose how the peer is named. No
 * result is kept: each call overwrites the caller's three strings.
 */
#include "server/CTLSChannel.h"

#include <cstdio>
#include <utility>

#include "server/Messages.h"

namespace KORVAN::VSM {

namespace {

struct TReason {
  Platform::PeerCheck Check;
  const char* Code;
  const char* Text;
};

// A check that has neither a row here nor a case in VerifyCredentials ends in the default there:
// refused, with both reason strings empty.
constexpr TReason kReasons[] = {
    {Platform::PeerCheck::kRevoked, "cert-revoked", Text::kCertRevoked},
    {Platform::PeerCheck::kBadSignature, "sig-not-verified", Text::kCertSignatureNotVerified},
    {Platform::PeerCheck::kIssuerExpired, "cert-expired", Text::kCertExpired},
    {Platform::PeerCheck::kUntrustedRoot, "untrusted-root", Text::kCertUntrustedRoot},
    {Platform::PeerCheck::kWrongUsage, "wrong-usage", Text::kCertWrongUsage},
};

// `format` must take one unsigned long: status 26 under "unknown-%lx" gives "unknown-1a". Longer
// results are cut at 95 characters.
std::string FormatStatus(const char* format, long status) {
  char text[96];
  std::snprintf(text, sizeof text, format, static_cast<unsigned long>(status));
  return text;
}

}  // namespace

// The context is moved into the session, so the mode and the certificate flag must be read first.
// Members are initialised in the order the class declares them, which is why m_session stays last
// there.
CTLSChannel::CTLSChannel(std::shared_ptr<const Platform::CTlsContext> context)
    : m_mode(context->GetRole() == Platform::CTlsContext::Role::kServer ? Mode::kServer
                                                                        : Mode::kClient),
      m_hasOwnCertificate(context->HasCertificate()),
      m_session(std::move(context)) {}

int CTLSChannel::VerifyCredentials(std::string& name, std::string& reasonText,
                                   std::string& reasonCode) const {
  name.clear();
  reasonText.clear();
  reasonCode.clear();
  // A client with nothing of its own to present is refused before the peer is looked at, so `name`
  // stays empty too.
  if (m_mode == Mode::kClient && !m_hasOwnCertificate) return kRefused;
  const Platform::TPeerVerification result = m_session.VerifyPeer(m_mode == Mode::kClient);
  // Set before the verdict is judged, so that the caller can name a refused certificate in its
  // event.
  name = result.Name;
  switch (result.Check) {
    case Platform::PeerCheck::kAccepted: return kAccepted;
    case Platform::PeerCheck::kOutsideValidity: return kOutsideValidity;
    case Platform::PeerCheck::kNoCertificate:
    case Platform::PeerCheck::kCheckFailed: return kRefused;
    case Platform::PeerCheck::kOther:
      reasonCode = FormatStatus("unknown-%lx", result.Status);
      reasonText = FormatStatus(Text::kCertUnexpectedStatus, result.Status);
      return kRefused;
    default:
      for (const TReason& reason : kReasons) {
        if (reason.Check == result.Check) {
          reasonCode = reason.Code;
          reasonText = reason.Text;
        }
      }
      return kRefused;
  }
}

}  // namespace KORVAN::VSM
