/*
 * Sets up the TLS part of QUIC connections in which a peer is known by its ed25519 key.
 * TlsIdentity::create turns a 32-byte seed into a key pair, signs a certificate with that same key
 * and keeps both in one credentials object, which client and server sessions then share. During a
 * handshake GnuTLS calls verify_peer, which reads the key from the peer's certificate and leaves
 * the verdict to the PeerCheck reached through the session's pointer. That pointer is set when the
 * session is made, so what it leads to must be in place before the handshake runs.
 */
#include "orv-net/net/quic_tls.hpp"

#include <algorithm>
#include <array>
#include <ctime>

#include <fmt/format.h>
#include <gnutls/abstract.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include "orv-net/net/crypto.hpp"

namespace orv::net::detail {

namespace {

// TLS 1.3 only, no middlebox compatibility records (QUIC has none),
// ed25519 as the one signature scheme (both sides present ed25519 keys) and
// X25519 as the one key exchange, so a dialer computes one key share only.
constexpr const char* kPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
    "+CHACHA20-POLY1305:-GROUP-ALL:+GROUP-X25519:-SIGN-ALL:+SIGN-EDDSA-ED25519";

std::string gnutls_failure(std::string_view step, int rv) {
  return fmt::format("{}: {}", step, gnutls_strerror(rv));
}

// Reads the key from the first certificate of the list, the peer's own. Names, dates and issuer
// play no part in the result.
std::expected<PeerId, std::string> presented_key(gnutls_session_t session) {
  if (gnutls_certificate_type_get(session) != GNUTLS_CRT_X509) {
    return std::unexpected("peer presented no X.509 certificate");
  }
  unsigned count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  if (certs == nullptr || count == 0) return std::unexpected("peer presented no certificate");
  gnutls_x509_crt_t crt = nullptr;
  if (gnutls_x509_crt_init(&crt) < 0) return std::unexpected("out of memory");
  // Starts as the answer for a certificate that parses but has another key type or curve. The
  // branches below replace it, so crt is released at one place.
  std::expected<PeerId, std::string> out = std::unexpected("peer certificate holds no ed25519 key");
  if (gnutls_x509_crt_import(crt, &certs[0], GNUTLS_X509_FMT_DER) < 0) {
    out = std::unexpected("peer certificate cannot be read");
  } else if (gnutls_x509_crt_get_pk_algorithm(crt, nullptr) == GNUTLS_PK_EDDSA_ED25519) {
    gnutls_ecc_curve_t curve{};
    gnutls_datum_t x{}, y{};
    // The call allocates x and y for the caller to free. For Ed25519 x is the whole 32-byte key
    // and y stays null, which gnutls_free accepts.
    if (gnutls_x509_crt_get_pk_ecc_raw(crt, &curve, &x, &y) >= 0) {
      if (curve == GNUTLS_ECC_CURVE_ED25519 && x.size == 32) {
        out = PeerId::from_bytes(std::span<const std::byte, 32>(reinterpret_cast<const std::byte*>(x.data), 32));
      }
      gnutls_free(x.data);
      gnutls_free(y.data);
    }
  }
  gnutls_x509_crt_deinit(crt);
  return out;
}

// Hands on the reason when no key could be read, so the check hears of failures too. Any result
// but 0 ends the handshake. The cast from void* adjusts nothing: user_data must have been stored
// as a PeerCheck pointer, not as one to a derived class.
int verify_peer(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto* check = static_cast<PeerCheck*>(ref->user_data);
  return check->on_peer_key(presented_key(session)) ? 0 : GNUTLS_E_CERTIFICATE_ERROR;
}

// Refuses a client that offered none of the protocols this side serves,
// whether or not the library already did.
int check_client_alpn(gnutls_session_t session, unsigned, unsigned, unsigned, const gnutls_datum_t*) {
  gnutls_datum_t selected{};
  if (gnutls_alpn_get_selected_protocol(session, &selected) != 0 || selected.size == 0) {
    return GNUTLS_E_NO_APPLICATION_PROTOCOL;
  }
  return 0;
}

// The datums borrow the strings' bytes, so alpns must stay unchanged while they are in use.
std::vector<gnutls_datum_t> alpn_datums(const std::vector<std::string>& alpns) {
  std::vector<gnutls_datum_t> out;
  for (const auto& a : alpns) {
    out.push_back(gnutls_datum_t{reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())),
                                 static_cast<unsigned>(a.size())});
  }
  return out;
}

// On failure the session is already released; on success it belongs to the caller, who ends it
// with gnutls_deinit.
std::expected<gnutls_session_t, std::string> new_session(unsigned flags, gnutls_certificate_credentials_t cred,
                                                         ngtcp2_crypto_conn_ref* ref, bool server) {
  gnutls_session_t session = nullptr;
  // A resumed handshake would skip the certificates verify_peer depends on, so no tickets are
  // used. QUIC has no EndOfEarlyData message.
  int rv = gnutls_init(&session, flags | GNUTLS_NO_TICKETS | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rv != 0) return std::unexpected(gnutls_failure("tls session", rv));
  int configured = server ? ngtcp2_crypto_gnutls_configure_server_session(session)
                          : ngtcp2_crypto_gnutls_configure_client_session(session);
  if (configured != 0) {
    gnutls_deinit(session);
    return std::unexpected("tls session: QUIC set-up failed");
  }
  if ((rv = gnutls_priority_set_direct(session, kPriority, nullptr)) != 0 ||
      (rv = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, cred)) != 0) {
    gnutls_deinit(session);
    return std::unexpected(gnutls_failure("tls session", rv));
  }
  // Kept as a bare pointer, so ref must outlive the session. ngtcp2's GnuTLS helpers read it from
  // here as well and expect this very type.
  gnutls_session_set_ptr(session, ref);
  return session;
}

}  // namespace

std::expected<std::unique_ptr<TlsIdentity>, std::string> TlsIdentity::create(std::span<const std::byte, 32> secret) {
  if (sodium_init() < 0) return std::unexpected("libsodium cannot start");
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
  std::array<unsigned char, 32> seed{};
  std::copy(secret.begin(), secret.end(), reinterpret_cast<std::byte*>(seed.data()));
  // libsodium's secret key is the seed followed by the public key. GnuTLS takes the seed alone, so
  // sk is wiped at once.
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  sodium_memzero(sk.data(), sk.size());

  std::unique_ptr<TlsIdentity> self(new TlsIdentity());
  self->id_ = PeerId::from_bytes(std::span<const std::byte, 32>(reinterpret_cast<const std::byte*>(pk.data()), 32));

  gnutls_privkey_t key = nullptr;
  gnutls_pubkey_t pub = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  // Runs on success and on failure. The null checks let it run after any step, however few objects
  // exist by then.
  auto cleanup = [&] {
    sodium_memzero(seed.data(), seed.size());
    if (key != nullptr) gnutls_privkey_deinit(key);
    if (pub != nullptr) gnutls_pubkey_deinit(pub);
    if (crt != nullptr) gnutls_x509_crt_deinit(crt);
  };
  auto fail = [&](std::string_view step, int rv) {
    cleanup();
    return std::unexpected(gnutls_failure(step, rv));
  };

  int rv = gnutls_privkey_init(&key);
  if (rv < 0) return fail("private key", rv);
  gnutls_datum_t x{pk.data(), static_cast<unsigned>(pk.size())};
  gnutls_datum_t k{seed.data(), static_cast<unsigned>(seed.size())};
  if ((rv = gnutls_privkey_import_ecc_raw(key, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k)) < 0) {
    return fail("private key", rv);
  }
  if ((rv = gnutls_pubkey_init(&pub)) < 0 || (rv = gnutls_pubkey_import_privkey(pub, key, 0, 0)) < 0) {
    return fail("public key", rv);
  }

  std::array<unsigned char, 16> serial{};
  random_bytes(std::as_writable_bytes(std::span(serial)));
  // For example 0x80 becomes 0x01 and 0xff becomes 0x7f, so the serial keeps its 16 bytes.
  serial[0] = static_cast<unsigned char>((serial[0] & 0x7f) | 0x01);  // positive, no leading zero
  std::string cn = self->id_.to_hex();
  std::time_t now = std::time(nullptr);
  // Each step runs only if those before it succeeded, so rv holds the first failure. Validity
  // starts 24 * 3600 = 86400 seconds back, for peers whose clock is up to a day slow. Signing
  // comes last because the signature covers the fields set before it; crt is its own issuer.
  if ((rv = gnutls_x509_crt_init(&crt)) < 0 || (rv = gnutls_x509_crt_set_version(crt, 3)) < 0 ||
      (rv = gnutls_x509_crt_set_serial(crt, serial.data(), serial.size())) < 0 ||
      (rv = gnutls_x509_crt_set_activation_time(crt, now - 24 * 3600)) < 0 ||
      (rv = gnutls_x509_crt_set_expiration_time(crt, GNUTLS_X509_NO_WELL_DEFINED_EXPIRATION)) < 0 ||
      (rv = gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, cn.data(),
                                          static_cast<unsigned>(cn.size()))) < 0 ||
      (rv = gnutls_x509_crt_set_pubkey(crt, pub)) < 0 ||
      (rv = gnutls_x509_crt_privkey_sign(crt, crt, key, GNUTLS_DIG_SHA512, 0)) < 0) {
    return fail("certificate", rv);
  }

  // Held by self from here on, so a later failure frees it through the destructor.
  if ((rv = gnutls_certificate_allocate_credentials(&self->cred_)) < 0) return fail("credentials", rv);
  gnutls_pcert_st pcert{};
  if ((rv = gnutls_pcert_import_x509(&pcert, crt, 0)) < 0) return fail("certificate", rv);
  // The credentials take over the certificate and the key.
  rv = gnutls_certificate_set_key(self->cred_, nullptr, 0, &pcert, 1, key);
  // On failure nothing was taken over: pcert is released here and the key by cleanup.
  if (rv < 0) {
    gnutls_pcert_deinit(&pcert);
    return fail("credentials", rv);
  }
  // Keeps cleanup from releasing the key the credentials now own. The seed is still wiped, and pub
  // and crt are freed.
  key = nullptr;
  gnutls_certificate_set_verify_function(self->cred_, verify_peer);
  cleanup();
  return self;
}

// GnuTLS sessions keep only a pointer to the credentials, so the identity must outlive its
// sessions.
TlsIdentity::~TlsIdentity() {
  if (cred_ != nullptr) gnutls_certificate_free_credentials(cred_);
}

// Offers exactly one protocol; the handshake fails if the server does not agree to it.
std::expected<gnutls_session_t, std::string> TlsIdentity::client_session(std::string_view alpn,
                                                                         ngtcp2_crypto_conn_ref* ref) const {
  auto session = new_session(GNUTLS_CLIENT, cred_, ref, false);
  if (!session) return session;
  gnutls_datum_t proto{reinterpret_cast<unsigned char*>(const_cast<char*>(alpn.data())),
                       static_cast<unsigned>(alpn.size())};
  if (int rv = gnutls_alpn_set_protocols(*session, &proto, 1, GNUTLS_ALPN_MANDATORY); rv != 0) {
    gnutls_deinit(*session);
    return std::unexpected(gnutls_failure("alpn", rv));
  }
  return session;
}

// The order of alpns is the preference: with "a", "b" here and a client offering "b", "a", the
// result is "a".
std::expected<gnutls_session_t, std::string> TlsIdentity::server_session(const std::vector<std::string>& alpns,
                                                                         ngtcp2_crypto_conn_ref* ref) const {
  auto session = new_session(GNUTLS_SERVER, cred_, ref, true);
  if (!session) return session;
  auto protos = alpn_datums(alpns);
  int rv = gnutls_alpn_set_protocols(*session, protos.data(), static_cast<unsigned>(protos.size()),
                                     GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE);
  if (rv != 0) {
    gnutls_deinit(*session);
    return std::unexpected(gnutls_failure("alpn", rv));
  }
  // Called after the client hello was processed, when the protocol choice is already made.
  gnutls_handshake_set_hook_function(*session, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST, check_client_alpn);
  // A server gets a client's certificate only by asking; without one there would be no key to
  // check, so the handshake then fails.
  gnutls_certificate_server_set_request(*session, GNUTLS_CERT_REQUIRE);
  return session;
}

// Copies the name, since the datum points into memory of the session. Empty while no protocol is
// agreed.
std::optional<std::string> negotiated_alpn(gnutls_session_t session) {
  gnutls_datum_t selected{};
  if (gnutls_alpn_get_selected_protocol(session, &selected) != 0) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(selected.data), selected.size);
}

// Takes the bare TLS alert number. QUIC reports it as 0x100 plus the alert, so 0x178 has to be
// passed as 0x78 = 120 to give "no_application_protocol".
std::string_view tls_alert_name(unsigned alert) {
  switch (alert) {
    case 10: return "unexpected_message";
    case 20: return "bad_record_mac";
    case 40: return "handshake_failure";
    case 42: return "bad_certificate";
    case 43: return "unsupported_certificate";
    case 46: return "certificate_unknown";
    case 48: return "unknown_ca";
    case 50: return "decode_error";
    case 51: return "decrypt_error";
    case 70: return "protocol_version";
    case 80: return "internal_error";
    case 109: return "missing_extension";
    case 110: return "unsupported_extension";
    case 116: return "certificate_required";
    case 120: return "no_application_protocol";
    default: return "unknown alert";
  }
}

}  // namespace orv::net::detail
