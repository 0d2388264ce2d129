#pragma once
// ed25519 identities of daemons, peers and rendezvous endpoints, the lowercase
// hex in which records name a public key, and the EVENT element that carries a
// command to a hosted shell.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orv::proto {

// A 32-byte key, secret or nonce.
using KeyBytes = std::array<std::byte, 32>;

class IdentityError {
 public:
  enum class Kind { BadHex, BadLength, BadPublicKey };

  static IdentityError bad_hex() { return IdentityError(Kind::BadHex, 0, 0); }
  static IdentityError bad_length(std::uint64_t expected, std::uint64_t got) {
    return IdentityError(Kind::BadLength, expected, got);
  }
  static IdentityError bad_public_key() { return IdentityError(Kind::BadPublicKey, 0, 0); }

  Kind kind() const { return kind_; }
  std::uint64_t expected() const { return expected_; }
  std::uint64_t got() const { return got_; }

  // "invalid hex", "bad length: expected 32 bytes, got 31",
  // "invalid ed25519 public key".
  std::string display() const;
  // "BadHex", "BadLength { expected: 32, got: 31 }", "BadPublicKey".
  std::string debug() const;

  bool operator==(const IdentityError&) const = default;

 private:
  IdentityError(Kind kind, std::uint64_t expected, std::uint64_t got) : kind_(kind), expected_(expected), got_(got) {}
  Kind kind_;
  std::uint64_t expected_;
  std::uint64_t got_;
};

// An ed25519 public key, held in the compressed form it was made from. Only
// an encoding of a curve point becomes a PublicKey.
class PublicKey {
 public:
  KeyBytes to_bytes() const { return bytes_; }
  bool operator==(const PublicKey&) const = default;

 private:
  friend class SigningIdentity;
  friend std::expected<PublicKey, IdentityError> parse_public_key(const KeyBytes& bytes);
  explicit PublicKey(const KeyBytes& bytes) : bytes_(bytes) {}
  KeyBytes bytes_;
};

inline constexpr std::string_view kRandomSourceFailed = "random source failed";

// An ed25519 key pair. The secret is the 32-byte seed of RFC 8032; it is
// overwritten with zeros when the identity goes away.
class SigningIdentity {
 public:
  // 32 bytes from the system's random source. A source that cannot be used
  // stops the calling thread, with kRandomSourceFailed and the system's error.
  static SigningIdentity generate();
  // Deterministic: the same secret gives the same key everywhere.
  static SigningIdentity from_secret(const KeyBytes& secret);

  SigningIdentity(const SigningIdentity&) = default;
  SigningIdentity& operator=(const SigningIdentity&) = default;
  ~SigningIdentity();

  PublicKey public_key() const { return public_; }
  KeyBytes secret_bytes() const { return secret_; }

 private:
  SigningIdentity(const KeyBytes& secret, const PublicKey& pub) : secret_(secret), public_(pub) {}
  KeyBytes secret_;
  PublicKey public_;
};

// Accepts every encoding of a curve point, the neutral point and the other
// points of small order included; refuses a y with no x on the curve and the
// encodings RFC 8032 calls non-canonical (y not below the field prime, or x
// zero with its sign bit set).
std::expected<PublicKey, IdentityError> parse_public_key(const KeyBytes& bytes);

// Lowercase, two digits a byte, nothing else.
std::string hex_encode(std::span<const std::byte> bytes);

// 64 lowercase hex digits.
std::string public_key_hex(const PublicKey& key);

// ---------------------------------------------------------------------------
// The EVENT element: <EVENT type="t" k="v">body</EVENT>, on one line.

using EventAttrs = std::vector<std::pair<std::string, std::string>>;

// Escapes & < > and the double quote; nothing else.
std::string escape_attr(std::string_view text);
// As escape_attr, then every line break (CR LF, lone CR, lone LF) becomes
// "<br>".
std::string escape_body(std::string_view text);
// Keys are written as given; the type and the values go through escape_attr.
std::string format_event(std::string_view type, const EventAttrs& attrs, std::string_view body);

}  // namespace orv::proto
