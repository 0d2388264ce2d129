#pragma once
// TLS 1.3 for QUIC connections, authenticated by ed25519 keys alone.
//
// Each endpoint presents a self-signed certificate around its own ed25519
// key; nobody's signature on it matters. Both sides require the other's
// certificate, and the handshake's CertificateVerify proves that the peer
// holds the private half of the key inside it. The dialer then compares that
// key with the PeerId it dialed; the acceptor takes it as the remote id.
// Session resumption is off: a resumed session carries no certificate, so
// it would skip that check.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "orv-net/net/peer_addr.hpp"

namespace orv::net::detail {

// What a connection does with the certificate its peer presented. The
// session's pointer is the connection's ngtcp2_crypto_conn_ref, whose
// user_data points to a PeerCheck.
class PeerCheck {
 public:
  virtual ~PeerCheck() = default;
  // True to go on with the handshake.
  virtual bool on_peer_key(std::expected<PeerId, std::string> key) = 0;
};

class TlsIdentity {
 public:
  // Credentials from the 32-byte ed25519 secret (seed).
  static std::expected<std::unique_ptr<TlsIdentity>, std::string> create(std::span<const std::byte, 32> secret);
  ~TlsIdentity();
  TlsIdentity(const TlsIdentity&) = delete;
  TlsIdentity& operator=(const TlsIdentity&) = delete;

  const PeerId& id() const { return id_; }

  // A session ready for ngtcp2: the client offers `alpn` alone; the server
  // serves `alpns` and refuses any other.
  std::expected<gnutls_session_t, std::string> client_session(std::string_view alpn, ngtcp2_crypto_conn_ref* ref) const;
  std::expected<gnutls_session_t, std::string> server_session(const std::vector<std::string>& alpns,
                                                              ngtcp2_crypto_conn_ref* ref) const;

 private:
  TlsIdentity() = default;
  gnutls_certificate_credentials_t cred_ = nullptr;
  PeerId id_;
};

// The protocol the handshake settled on.
std::optional<std::string> negotiated_alpn(gnutls_session_t session);

// "no_application_protocol" and friends, for error texts.
std::string_view tls_alert_name(unsigned alert);

}  // namespace orv::net::detail
