/*
 * Puts byte spans in front of libsodium's hashing, HMAC and comparison and GnuTLS's HKDF, and
 * draws random bytes through the platform layer. The incremental classes are built, updated with
 * each part in order, and finished once; the one-shot hash is that same chain on a temporary.
 * Where HKDF or the random source fails, the thread is stopped, so callers get no error to check.
 */
#include "orv-net/net/crypto.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <fmt/format.h>

#include "orv-platform/random.hpp"
#include "orv-platform/thread.hpp"
#include "orv-proto/identity.hpp"

namespace orv::net {
namespace {

const unsigned char* uc(ByteView b) { return reinterpret_cast<const unsigned char*>(b.data()); }
unsigned char* uc(std::span<std::byte> b) { return reinterpret_cast<unsigned char*>(b.data()); }

gnutls_datum_t datum(ByteView b) {
  // GnuTLS takes the pointer as non-const but only reads through it.
  return gnutls_datum_t{const_cast<unsigned char*>(uc(b)), static_cast<unsigned int>(b.size())};
}

}  // namespace

void ensure_sodium() {
  // A static local is initialised once even when several threads arrive together. sodium_init
  // returns 1 when the library was already set up, so that counts as ready too.
  static const bool ready = sodium_init() >= 0;
  if (!ready) platform::stop_thread("random source unavailable: libsodium could not be initialised");
}

Sha256::Sha256() { crypto_hash_sha256_init(&state_); }

Sha256& Sha256::update(ByteView bytes) {
  crypto_hash_sha256_update(&state_, uc(bytes), bytes.size());
  return *this;
}

Digest32 Sha256::finish() {
  Digest32 out;
  // The span is spelled out because a plain array would convert to the argument of either uc
  // overload and make the call ambiguous.
  crypto_hash_sha256_final(&state_, uc(std::span<std::byte>(out)));
  return out;
}

Digest32 sha256(ByteView bytes) { return Sha256().update(bytes).finish(); }

HmacSha256::HmacSha256(ByteView key) { crypto_auth_hmacsha256_init(&state_, uc(key), key.size()); }

// The state is derived from the key, so it is wiped with a call the compiler may not optimise
// away.
HmacSha256::~HmacSha256() { sodium_memzero(&state_, sizeof state_); }

HmacSha256& HmacSha256::update(ByteView bytes) {
  crypto_auth_hmacsha256_update(&state_, uc(bytes), bytes.size());
  return *this;
}

Digest32 HmacSha256::finish() {
  Digest32 out;
  crypto_auth_hmacsha256_final(&state_, uc(std::span<std::byte>(out)));
  return out;
}

Bytes hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::size_t length) {
  Digest32 prk;
  gnutls_datum_t key = datum(ikm);
  gnutls_datum_t salt_d = datum(salt);
  if (gnutls_hkdf_extract(GNUTLS_MAC_SHA256, &key, &salt_d, prk.data()) < 0) {
    platform::stop_thread("hkdf-sha256: extract failed");
  }
  Bytes out(length);
  gnutls_datum_t prk_d = datum(prk);
  gnutls_datum_t info_d = datum(info);
  // Output is made in blocks of 32 bytes and the last one is cut: a length of 48 takes two blocks
  // and drops 16 bytes.
  int rc = gnutls_hkdf_expand(GNUTLS_MAC_SHA256, &prk_d, &info_d, out.data(), out.size());
  // Wiped before the result is looked at, so the intermediate key is gone on the failing path too.
  sodium_memzero(prk.data(), prk.size());
  if (rc < 0) platform::stop_thread("hkdf-sha256: expand failed");
  return out;
}

bool constant_time_equal(ByteView a, ByteView b) {
  // Leaving early here reveals only that the lengths differ, and sodium_memcmp needs one length
  // for both.
  if (a.size() != b.size()) return false;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

void random_bytes(std::span<std::byte> out) {
  // The system's source rather than the crypto library's generator, which
  // aborts the process when the source fails.
  if (auto drawn = platform::fill_random(out); !drawn) {
    platform::stop_thread(fmt::format("{}: {}", proto::kRandomSourceFailed, drawn.error().message));
  }
}

}  // namespace orv::net
