#pragma once
// The TLS channel of a connection: one TLS session over whatever carries the connection's
// bytes, and the check of the certificate the peer presented, which names the certificate
// logon's user.
//
// A server channel names a peer certificate by its subject's common name; a client channel
// presents a certificate of its own and names the peer's certificate by its e-mail name.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/TlsSession.h"

namespace KORVAN::VSM {

class CTLSChannel {
 public:
  enum class Mode { kServer, kClient };

  // Results of VerifyCredentials.
  static constexpr int kAccepted = 0;
  static constexpr int kOutsideValidity = 1;  // now is outside the certificate's period
  static constexpr int kRefused = 2;          // no certificate, or its chain does not pass

  // The mode follows the context's role. Throws Platform::ETlsError when no session can be made.
  explicit CTLSChannel(std::shared_ptr<const Platform::CTlsContext> context);

  Mode GetMode() const { return m_mode; }
  Platform::CTlsSession& GetSession() { return m_session; }
  bool IsEstablished() const { return m_session.IsEstablished(); }

  // Checks the peer's certificate. `name` is the certificate's name whenever there is a
  // certificate; `reasonCode` and `reasonText` are set only when the chain check names a
  // reason (they stay empty for kOutsideValidity and for a refusal without one).
  int VerifyCredentials(std::string& name, std::string& reasonText, std::string& reasonCode) const;

 private:
  Mode m_mode;
  bool m_hasOwnCertificate;
  Platform::CTlsSession m_session;
};

}  // namespace KORVAN::VSM
