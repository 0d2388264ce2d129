#pragma once
// The published primitives the peer network's formats are built from:
// SHA-256, HMAC-SHA-256 and HKDF-SHA-256, comparison in constant time, and
// the system's random source. Thin wrappers: the work is libsodium's and
// GnuTLS's.

#include <array>
#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include <sodium.h>

#include "orv-net/net/bytes.hpp"

namespace orv::net {

using Digest32 = std::array<std::byte, 32>;

// Prepares libsodium once per process; a library that cannot start stops
// the calling thread, since no key or nonce could be trusted after it.
void ensure_sodium();

// An incremental SHA-256, for inputs assembled from several parts.
class Sha256 {
 public:
  Sha256();
  Sha256& update(ByteView bytes);
  Sha256& update(std::string_view text) { return update(text_bytes(text)); }
  Digest32 finish();

 private:
  crypto_hash_sha256_state state_;
};

Digest32 sha256(ByteView bytes);

// An incremental HMAC-SHA-256; the key may have any length.
class HmacSha256 {
 public:
  explicit HmacSha256(ByteView key);
  ~HmacSha256();
  HmacSha256(const HmacSha256&) = delete;
  HmacSha256& operator=(const HmacSha256&) = delete;
  HmacSha256& update(ByteView bytes);
  HmacSha256& update(std::string_view text) { return update(text_bytes(text)); }
  Digest32 finish();

 private:
  crypto_auth_hmacsha256_state state_;
};

// RFC 5869. An empty salt is the all-zero salt of the RFC's "not provided".
// `length` is at most 255 * 32; a longer request stops the calling thread.
Bytes hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::size_t length);

// Whether the two are equal, in time that depends only on their lengths.
// Different lengths never match.
bool constant_time_equal(ByteView a, ByteView b);

// Fills `out` from the operating system's random source; a source that fails
// stops the calling thread.
void random_bytes(std::span<std::byte> out);

}  // namespace orv::net
